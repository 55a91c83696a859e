// Heartbeat device: the requests and records between the LAN heartbeat agent
// and the heartbeat module, and the three calls through which the agent
// reaches the module (hbdev_open, hbdev_ioctl, hbdev_close).
//
// The module here is our own and runs in user space, inside the process that
// opened the device: every hbdev_open of a device node makes one module
// instance, bound to the descriptor it answers. The device node is any file
// that exists (the agent's device-node command makes it); it is opened for
// reading and writing like a real device, so a missing node fails the open
// with the system's errno. No kernel module is ever loaded.
//
// What the module does (docs/lankhb.md, "The heartbeat module"):
// - START_HBRECV binds one UDP socket per resource to the own server's
//   address on that resource and the receive port of SET_HBINFO (resources
//   sharing an address share the socket) and starts a receive thread;
//   START_HBSEND starts a send thread that every `hbint` ms sends one
//   heartbeat datagram from the own address of each resource to every other
//   server of that resource that has an address, at that server's address
//   and the same port. STOP_* end them; TERM and hbdev_close end everything.
// - A datagram is accepted only when it is well formed, names a resource and
//   a server (name and id) that SET_RSCINFO gave, is not the own server, and
//   comes from exactly that server's configured address on that resource;
//   anything else is dropped (hbdev_stats counts it).
// - Datagrams carry the cluster key (<install>/etc/cluster.key, the key of
//   the peer connections, read at INIT and at each START_*): each is signed
//   with HMAC-SHA256 under the key, and with a key a module drops unsigned,
//   wrongly signed and replayed datagrams. Replay: each module instance
//   sends under a random 64-bit session; a receiver accepts a session's
//   sequence numbers only rising (the last 16 sessions of each sender are
//   remembered, also across a restart of the receiver: in
//   <install>/work/hbdev/seen-<own server name>, read at the first
//   START_HBRECV after INIT, written at most once a second while datagrams
//   are accepted and at every stop of receiving; a file that cannot be used
//   is logged as an ERROR and protection starts afresh). Without a usable key a
//   module sends and accepts only the unsigned form and logs that
//   heartbeats are not authenticated. Dropped
//   datagrams are logged in <install>/log/hbdev.log, each reason at most
//   once a minute with the count since its last line.
// - Per server (GET_RSCSTAT): `stat` 1 while datagrams arrive, 2 when none
//   arrived for longer than hbto x toratio (and before the first one, the
//   value of SET_RSCSTAT), 14 after a down notice and 13 after a dying
//   notice until a heartbeat comes whose sender is in cluster state 1 again
//   (a server going down keeps sending with state 2; its notice must not be
//   lost between two polls); `clstat` the sender's cluster state
//   (its last SET_CLSTAT), `lastseq` its sequence number, `lastrecv` the
//   arrival time in ms of CLOCK_MONOTONIC (kernel_hz of GETVER is 1000, so
//   lastrecv x tck / 1000 is the same clock as xmllib_times). The own server
//   is reported 1 with lastrecv = now and the own cluster state while the
//   module is sending, else its SET_RSCSTAT value.
// - Statistics per server: send_data counts the heartbeats sent to it
//   (error_count the failed sendto), recv_data those received from it; the
//   per-packet value is the gap in ms since the previous one of the same
//   direction (the first packet counts with value 0).
//   GET_RSCSTAT_AND_CLEAR_PERF answers them and starts them afresh.
// - SEND_DOWNHB sends `count` down notices (at least 1) to every peer,
//   `interval` ms apart, on a thread of its own; it answers at once.
//   VTQHBDEV_SEND_DYINGHB (our own request, used by tests and tools; the
//   agent never sends it) does the same with dying notices.
//
// Datagram (integers in network byte order):
//   0 magic "VKHB"; 4 version (1 unsigned, 2 signed); 5 kind (1 heartbeat,
//   2 down, 3 dying); 6 reserved (2); 8 sender's server id (int32); 12
//   sender's cluster state (int32); 16 sequence number (uint32, per sender
//   and resource); 20 resource name char[32]; 52 sender's server name
//   char[256]; unsigned: 308 bytes in all. Signed: 308 the session (uint64),
//   316 HMAC-SHA256(key, bytes 0 to 315); 348 bytes in all.
//
// Results: hbdev_open answers a descriptor (>= 0) or -1 with errno;
// hbdev_ioctl and hbdev_close answer 0 or -1 with errno: EBADF an unknown
// descriptor, EFAULT a NULL record or array, EINVAL a request the module's
// state does not allow (any but INIT and GETVER before INIT, a count or id
// out of range), ENOENT a resource the module does not know, ENOTTY an
// unknown request, EADDRINUSE / EADDRNOTAVAIL and the like when a socket
// cannot be bound (START_HBRECV then binds nothing). Every call is
// thread-safe; requests on one descriptor are served one at a time.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Request numbers: the plain integers handed to hbdev_ioctl.
enum {
    KHB_REQ_INIT = 1,
    KHB_REQ_SET_HBINFO = 3,
    KHB_REQ_SET_SVINFO = 5,
    KHB_REQ_SET_RSCINFO = 7,
    KHB_REQ_GETVER = 9,
    KHB_REQ_GET_RSCSTAT = 11,
    KHB_REQ_SET_TORATIO = 12,
    KHB_REQ_SEND_DOWNHB = 14,
    KHB_REQ_SET_RSCSTAT = 15,
    KHB_REQ_START_HBRECV = 16,
    KHB_REQ_STOP_HBRECV = 17,
    KHB_REQ_START_HBSEND = 18,
    KHB_REQ_STOP_HBSEND = 19,
    KHB_REQ_GET_RSCSTAT_AND_CLEAR_PERF = 20,
    KHB_REQ_SET_CLSTAT = 21,
    KHB_REQ_TERM = 102,
    // Our own: dying notices, record KHB_SEND_DOWNHB.
    VTQHBDEV_SEND_DYINGHB = 200,
};

// Server states the module reports beside 1 (online) and 2 (offline).
#define KHB_STAT_DYING 13
#define KHB_STAT_DOWN 14

typedef struct _vtqhbperf_data {
    uint32_t count;
    uint32_t error_count;
    uint32_t total_value;
    uint32_t min_value;
    uint32_t max_value;
} vtqhbperf_data;

typedef struct _vtqhbperf_info {
    vtqhbperf_data send_data;
    vtqhbperf_data recv_data;
} vtqhbperf_info;

typedef struct _KHB_INIT {
    char type[32];
    char edition[16];
    char version[16];
    int32_t maxsv;
    int32_t maxhbr;
    char reserve[16];
} KHB_INIT;

typedef struct _KHB_TERM {
    char type[32];
    char reserve[16];
} KHB_TERM;

typedef struct _KHB_GETVER {
    char version[16];
    char release[16];
    uint64_t kernel_hz;
    char reserve[16];
} KHB_GETVER;

typedef struct _KHB_HBINFO {
    int32_t hbto;
    int32_t hbint;
    uint16_t hbrport;
    char reserve[16];
} KHB_HBINFO;

typedef struct _KHB_SVINFO {
    char name[256];
    int32_t priority;
    char reserve[16];
} KHB_SVINFO;

typedef struct _KHB_IPINFO {
    char name[256];
    int32_t priority;
    char ip[46];
    unsigned char bip[16];
} KHB_IPINFO;

typedef struct _KHB_RSCINFO {
    char name[32];
    int32_t priority;
    int32_t cursv;
    char reserve[16];
    KHB_IPINFO *ipinfo;
} KHB_RSCINFO;

typedef struct _KHB_SVSTAT {
    char name[256];
    int32_t priority;
    char ip[46];
    int32_t stat;
    int32_t clstat;
    uint32_t lastseq;
    uint64_t lastrecv;
    uint64_t rematk;
    unsigned char bip[16];
    vtqhbperf_info perf_info;
} KHB_SVSTAT;

typedef struct _KHB_RSCSTAT {
    char name[32];
    int32_t priority;
    int32_t cursv;
    char reserve[16];
    KHB_SVSTAT *svstat;
} KHB_RSCSTAT;

typedef struct _KHB_TORATIO {
    int32_t toratio;
    char reserve[16];
} KHB_TORATIO;

typedef struct _KHB_SEND_DOWNHB {
    int32_t interval;
    int32_t count;
    char reserve[16];
} KHB_SEND_DOWNHB;

typedef struct _KHB_CLSTAT {
    int32_t clstat;
    char reserve[16];
} KHB_CLSTAT;

#ifdef __cplusplus
#define VTQHBDEV_ASSERT(c, m) static_assert(c, m)
#else
#define VTQHBDEV_ASSERT(c, m) _Static_assert(c, m)
#endif
#define VTQHBDEV_OFF(t, f) __builtin_offsetof(t, f)
VTQHBDEV_ASSERT(sizeof(void *) == 8, "the records are laid out for 64-bit systems");
VTQHBDEV_ASSERT(sizeof(vtqhbperf_data) == 20, "vtqhbperf_data is 20 bytes");
VTQHBDEV_ASSERT(sizeof(KHB_INIT) == 88, "KHB_INIT is 88 bytes");
VTQHBDEV_ASSERT(VTQHBDEV_OFF(KHB_INIT, maxsv) == 64 && VTQHBDEV_OFF(KHB_INIT, maxhbr) == 68, "KHB_INIT counts");
VTQHBDEV_ASSERT(sizeof(KHB_TERM) == 48, "KHB_TERM is 48 bytes");
VTQHBDEV_ASSERT(sizeof(KHB_GETVER) == 56 && VTQHBDEV_OFF(KHB_GETVER, kernel_hz) == 32, "KHB_GETVER");
VTQHBDEV_ASSERT(sizeof(KHB_HBINFO) == 28 && VTQHBDEV_OFF(KHB_HBINFO, hbrport) == 8 &&
                    VTQHBDEV_OFF(KHB_HBINFO, reserve) == 10,
                "KHB_HBINFO");
VTQHBDEV_ASSERT(sizeof(KHB_SVINFO) == 276 && VTQHBDEV_OFF(KHB_SVINFO, priority) == 256, "KHB_SVINFO");
VTQHBDEV_ASSERT(sizeof(KHB_IPINFO) == 324 && VTQHBDEV_OFF(KHB_IPINFO, ip) == 260 &&
                    VTQHBDEV_OFF(KHB_IPINFO, bip) == 306,
                "KHB_IPINFO");
VTQHBDEV_ASSERT(sizeof(KHB_RSCINFO) == 64 && VTQHBDEV_OFF(KHB_RSCINFO, cursv) == 36 &&
                    VTQHBDEV_OFF(KHB_RSCINFO, ipinfo) == 56,
                "KHB_RSCINFO");
VTQHBDEV_ASSERT(sizeof(KHB_SVSTAT) == 392, "KHB_SVSTAT is 392 bytes");
VTQHBDEV_ASSERT(VTQHBDEV_OFF(KHB_SVSTAT, ip) == 260 && VTQHBDEV_OFF(KHB_SVSTAT, stat) == 308 &&
                    VTQHBDEV_OFF(KHB_SVSTAT, clstat) == 312 && VTQHBDEV_OFF(KHB_SVSTAT, lastseq) == 316 &&
                    VTQHBDEV_OFF(KHB_SVSTAT, lastrecv) == 320 && VTQHBDEV_OFF(KHB_SVSTAT, rematk) == 328 &&
                    VTQHBDEV_OFF(KHB_SVSTAT, bip) == 336 && VTQHBDEV_OFF(KHB_SVSTAT, perf_info) == 352,
                "KHB_SVSTAT offsets");
VTQHBDEV_ASSERT(VTQHBDEV_OFF(KHB_SVSTAT, perf_info.recv_data) == 372, "recv_data at 372");
VTQHBDEV_ASSERT(sizeof(KHB_RSCSTAT) == 64 && VTQHBDEV_OFF(KHB_RSCSTAT, svstat) == 56, "KHB_RSCSTAT");
VTQHBDEV_ASSERT(sizeof(KHB_TORATIO) == 20, "KHB_TORATIO is 20 bytes");
VTQHBDEV_ASSERT(sizeof(KHB_SEND_DOWNHB) == 24 && VTQHBDEV_OFF(KHB_SEND_DOWNHB, count) == 4, "KHB_SEND_DOWNHB");
VTQHBDEV_ASSERT(sizeof(KHB_CLSTAT) == 20, "KHB_CLSTAT is 20 bytes");

// Opens the device node `path` (O_RDWR) and makes a module instance for the
// descriptor. -1 with errno when the node cannot be opened.
int hbdev_open(const char *path);
// One request on an open descriptor (the record as the table above; none for
// the start and stop requests).
int hbdev_ioctl(int fd, int request, void *arg);
// Ends the instance (threads stopped, sockets closed) and closes the descriptor.
int hbdev_close(int fd);

// Counters of an instance for tests and tools: datagrams accepted and
// dropped (every reason), and of the dropped ones those without a valid
// signature (unsigned, wrongly signed, or signed while this module has no
// key) and those replayed.
typedef struct _vtqhbdev_stats {
    uint64_t accepted;
    uint64_t dropped;
    uint64_t unauthenticated;
    uint64_t replayed;
} vtqhbdev_stats;
int hbdev_stats(int fd, vtqhbdev_stats *stats);

#ifdef __cplusplus
}
#endif
