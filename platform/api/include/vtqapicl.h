// API client library: connections of a process to the information base
// server of its own server or of another server, and the bridge talk.
//
// Transport (docs/api.md):
//   - the local server ("localhost" or the local host name, i.e. the host
//     name cut at its first '.') is reached over the Unix stream socket
//     <install>/work/ibsv.sock (bridge: <install>/work/dbridge.sock);
//   - another server over TCP at the address of its interconnect device
//     (/root/server@<s>/device@<id> with type "lan", the first in list order)
//     and the port /root/cluster/api/ibport (bridge: ibport + 1). The
//     connection is made from the local server's own interconnect address so
//     that the peer can check it.
// Connect time-out: apicl_set_ibconnto (3 s until set). Request time-out:
// apicl_settout (180 s until set); both are process-wide. A refused,
// unreachable, timed-out or broken connection answers AC_ERROR_DOWN and the
// handle is then dead (AC_ERROR_NOTCONN on later use; close and reconnect).
//
// Handles are opaque tokens, not pointers: a closed or unknown handle answers
// AC_ERROR_NOTCONN, also when another thread closes it during a request
// (the running request then ends at once with AC_ERROR_NOTCONN).
// One request at a time runs per handle (others wait on its mutex). The
// request time-out counts from the call, the wait for the handle included: a
// request that could not start within it answers AC_ERROR_TIMEOUT, nothing
// sent, and the handle stays usable.
// All calls return 0 on success or an AC_ERROR_* code; a non-zero result of
// the server's request handler is passed up unchanged, with no reply data.
#pragma once

#include "vtqapi_mode.h"

#ifdef __cplusplus
extern "C" {
#endif

#define AC_ERROR_OTHER 0x1000001
#define AC_ERROR_PARAM 0x1000002
#define AC_ERROR_ALLOC 0x1000003
#define AC_ERROR_LOCK 0x1000004
#define AC_ERROR_HANDLE 0x1000005
#define AC_ERROR_BUFFER 0x1000006
#define AC_ERROR_NOTFOUND 0x1000007
#define AC_ERROR_NOTINIT 0x1000008
#define AC_ERROR_NOTCONN 0x1000009
#define AC_ERROR_SELECT 0x100000a
#define AC_ERROR_RANGE 0x100000b
#define AC_ERROR_SOCK 0x100000c
#define AC_ERROR_TIMEOUT 0x100000d
#define AC_ERROR_BUSY 0x100000e
#define AC_ERROR_DISCON 0x100000f
#define AC_ERROR_XML 0x1000010
#define AC_ERROR_DOWN 0x1000011
#define AC_ERROR_NOTEVT 0x1000012
#define AC_ERROR_QUEUE 0x1000013
#define AC_ERROR_EVTWATCH 0x1000014
#define AC_ERROR_PROC 0x1000016
#define AC_ERROR_GETEXITCODE 0x1000017
#define AC_ERROR_EXECCMD 0x1000018
#define AC_ERROR_TRNCL 0x1000019
#define AC_ERROR_SEMINIT 0x100001a
#define AC_ERROR_WAITPID 0x100001b
#define AC_ERROR_PTHATTRINIT 0x100001c
#define AC_ERROR_PTHCREATE 0x100001d
#define AC_ERROR_PTHCANCEL 0x100001e

// Default time-outs in seconds.
#define APICL_DEFAULT_CONNTO 3
#define APICL_DEFAULT_TOUT 180

// A connection; NULL = not connected.
typedef void *APICL_HANDLE;

// Start and end the library for one client name ("ibsv", "rstd", ...).
// Calls nest; the last apicl_term closes every handle still open.
// apicl_term without a matching apicl_init: AC_ERROR_NOTINIT.
int apicl_init(const char *name);
int apicl_term(const char *name);

// Process-wide time-outs in seconds (> 0, else AC_ERROR_PARAM).
int apicl_set_ibconnto(int seconds);
int apicl_settout(int seconds);

// Where the library's own lines go: today the one a connection to another
// server writes when it cannot go out from a privileged source port
// ("peer connections go out from unprivileged ports (WHY): peers serve them
// without a slot of their own.", docs/api.md "Connection slots"). `fn` gets a
// level of vtqlog.h (LOG_LEVEL_WARN) and the finished text, to be written
// to the program's own log as data ("%s"). The library limits the lines per
// source address: the first is written, the next ones are counted, and at
// most once a minute a line gives their count ("N more lines about
// unprivileged source ports of ADDR held back."). NULL (the default): they
// go to standard error. Process-wide, atomic, callable at any time (before
// apicl_init too); it covers every peer connection of the process, the
// transfer client's (libvtqtrncl) included. Always 0.
typedef void (*APICL_LOGFN)(int level, const char *text);
int apicl_set_logfn(APICL_LOGFN fn);

// Opens a connection to the information base server of `server`.
// AC_ERROR_NOTINIT before apicl_init; AC_ERROR_PARAM for a NULL or malformed
// name; AC_ERROR_NOTFOUND when the server or its interconnect address is not
// configured; AC_ERROR_XML when the configuration cannot be read;
// AC_ERROR_DOWN when it cannot be reached in the connect time-out.
int apicl_connect_ib(const char *server, APICL_HANDLE *handle);
// Closes *handle (when not NULL) and connects again; on failure *handle is
// NULL and the result is that of apicl_connect_ib.
int apicl_connect_ib_refresh(const char *server, APICL_HANDLE *handle);
// Closes a handle (AC_ERROR_NOTCONN when it is NULL or already closed).
int apicl_close(APICL_HANDLE handle);

// One request: `code` with `isize` input bytes; the reply is copied into
// `out`, whose capacity is *osize on entry (out NULL or osize NULL: capacity
// 0); on success *osize is the reply size. A reply larger than the capacity:
// AC_ERROR_BUFFER with the needed size in *osize, nothing copied, and the
// connection stays usable. A server result other than 0 is returned as it is
// with *osize 0.
int apicl_request(APICL_HANDLE handle, int code, const void *in, int isize, void *out, int *osize);
// A peer talk: request code 0.
int apicl_rc_talk(APICL_HANDLE handle, const void *in, int isize, void *out, int *osize);

// One talk to the log-collection bridge of `server` (the own one included),
// where it arrives as request 0; connects, sends, copies the reply as
// apicl_request does, and closes.
int apiclw_dbridge_talk(const char *server, const void *req, int size, void *reply, int *replysize);


// ---- information getters ------------------------------------------------------
// Each getter sends one request to the information base server over `handle`
// (docs/api-getters.md maps getters to requests) and hands back the reply.
// Record layouts are those of the information base server
// (linux/server/process/ibsv/include) in host byte order, except the status
// records below, which this library builds.
//
// Buffers and sizes, for every getter: `buf` may be NULL only with *size 0;
// *size is the capacity of `buf` on entry. When the answer does not fit (a
// NULL/0 size query included) the result is AC_ERROR_BUFFER, *size is the
// size needed and nothing is written; otherwise the answer is copied and
// *size is the number of bytes written. Every size comes from the bytes
// received; a buffer is never written beyond its capacity. An empty answer
// fits any buffer (0 with *size 0, `buf` NULL included). A NULL `size`,
// a required name that is NULL or 256 bytes or longer: AC_ERROR_PARAM.
// A result of the server (RC_ERROR_*, e.g. an unknown name) is returned as
// it is with *size 0; an answer whose layout does not hold together:
// AC_ERROR_OTHER. Transport failures as for apicl_request (AC_ERROR_DOWN,
// then AC_ERROR_NOTCONN on the dead handle).
//
// Enumerations (servers, groups, resources, monitors, network-partition
// resources) answer a run of 564-byte VTQ_NAME records with nothing before
// them (count = *size / 564); none configured: 0 with *size 0. A `type`
// argument filters by type word; NULL or "" lists every one.

// Cluster information VTQ_CLS_INFO_EX (2236 bytes).
int apicl_clsinfo_get_ex(APICL_HANDLE handle, void *info, int *size);
int apicl_srv_enum(APICL_HANDLE handle, void *names, int *size);
// VTQ_SRV_INFO_EX (3140 bytes) followed by its VTQ_DEV_INFO records.
int apicl_srvinfo_get_ex(APICL_HANDLE handle, const char *server, void *info, int *size);
// VTQ_SRVADD_INFO (1136-byte head and its entries).
int apicl_srvaddinfo_get(APICL_HANDLE handle, const char *server, void *info, int *size);
int apicl_grp_enum(APICL_HANDLE handle, const char *type, void *names, int *size);
// VTQ_GRP_INFO (1600 bytes) followed by one uint32 per failover-policy server.
int apicl_grpinfo_get(APICL_HANDLE handle, const char *group, void *info, int *size);
// The resources of `group` (group NULL or "": every resource of `type`).
int apicl_rsc_enum(APICL_HANDLE handle, const char *type, const char *group, void *names, int *size);
// VTQ_RSC_COMMON (2096 bytes) followed by srvsep[], one uint32 per server.
// `type` and `group` are passed along (NULL = empty); the server finds the
// resource by its name.
int apicl_rsccom_get(APICL_HANDLE handle, const char *rsc, const char *type, const char *group, void *info,
                     int *size);
// The VTQ_VALUE chain of a resource: the common set (server NULL or "") or
// the values of `server`.
int apicl_rscvals_get(APICL_HANDLE handle, const char *rsc, const char *type, const char *group,
                      const char *server, void *vals, int *size);
int apicl_mon_enum(APICL_HANDLE handle, const char *type, void *names, int *size);
// VTQ_MON_COMMON_EX (1508 bytes) followed by srvsep[].
int apicl_moncom_get_ex(APICL_HANDLE handle, const char *mon, const char *type, void *info, int *size);
int apicl_monvals_get(APICL_HANDLE handle, const char *mon, const char *type, const char *server, void *vals,
                      int *size);
int apicl_np_enum(APICL_HANDLE handle, const char *type, void *names, int *size);
// VTQ_NP_INFO (572 bytes).
int apicl_npinfo_get(APICL_HANDLE handle, const char *np, void *info, int *size);
// VTQ_NP_PING_INFO (12248 bytes) of a "pingnp" resource; VTQ_NP_HTTP_INFO
// (2576 bytes) of an "httpnp" one. `devid` is that of its VTQ_NP_INFO.
int apicl_nppinginfo_get(APICL_HANDLE handle, const char *np, void *info, int *size, int devid);
int apicl_nphttpinfo_get(APICL_HANDLE handle, const char *np, void *info, int *size, int devid);
// VTQ_FST_INFO (3138 bytes): the forced-stop settings as seen for `server`.
int apicl_fstinfo_get(APICL_HANDLE handle, const char *server, void *info, int *size);
// Elapsed-time statistics of groups (request 83): the 1568-byte
// VTQ_GRP_ELAPSEDTIME_INFO records (rc_api_dat.h) of `server` (NULL or "":
// every server) for `group` (NULL or "": every group), without the count the
// server sends before them; the caller counts them by size / 1568.
int apicl_grp_elapsedtime_get(APICL_HANDLE handle, const char *server, const char *group, void *info, int *size);

// ---- status records built by this library ----------------------------------------
// Per-server arrays (stat[]) follow the server order of VTQ_ALLSRV_STAT_EX,
// which is the order of apicl_srv_enum and of srvsep[] (the servers'
// priority order). Status values are the cluster's status values (1 online,
// 2 offline, 3 caution, 4 error, 9 unknown, ...).

typedef struct _VTQ_CLS_STAT {
    int ver;             // 0
    int size;            // 12
    unsigned int color;  // cluster status: docs/api-getters.md says how it is derived
} VTQ_CLS_STAT;

typedef struct _VTQ_SRV_STAT_EX {
    int ver;   // 0
    int size;  // 1552
    char name[256];
    char comment[256];
    char reserve[1024];
    unsigned int stat;   // server status
    unsigned int stat2;  // as stat, or pending 0x10001 / 0x10002; + 0x100000 in a simulated partition
} VTQ_SRV_STAT_EX;

typedef struct _VTQ_ALLSRV_STAT_EX {
    int ver;   // 0
    int size;  // 28 + 1552 * servers
    char reserve[16];
    unsigned int color;  // overall server status (as VTQ_CLS_STAT's color)
    VTQ_SRV_STAT_EX stat[];
} VTQ_ALLSRV_STAT_EX;

typedef struct _VTQ_GRPSRV_STAT {
    char name[256];
    char comment[256];
    char reserve[16];
    unsigned int color;  // the group's status value
    unsigned int stat[];  // the group's status on server i
} VTQ_GRPSRV_STAT, VTQ_RSCSRV_STAT;

typedef struct _VTQ_MONSRV_STAT {
    char name[256];
    char comment[256];
    int norecovery;  // 1: recovery actions are disabled cluster-wide
    char reserve[16];
    unsigned int color;
    unsigned int stat[];
} VTQ_MONSRV_STAT;

typedef struct _VTQ_NP_STAT {
    int ver;   // 0
    int size;  // 540 + 4 * servers
    char name[256];
    char comment[256];
    char reserve[16];
    unsigned int color;
    unsigned int stat[];
} VTQ_NP_STAT;

typedef struct _VTQ_FST_STAT {
    char name[256];  // the forced-stop resource
    char comment[256];
    char reserve[1024];
    unsigned int color;
    unsigned int stat[];
} VTQ_FST_STAT;

// Status getters; buffers and sizes as for the information getters (a
// record of n servers needs its fixed part + 4 n bytes; *size is set to
// what was written).
int apicl_clsstat_get(APICL_HANDLE handle, VTQ_CLS_STAT *stat, int *size);
int apicl_srvstat_all_get_ex(APICL_HANDLE handle, VTQ_ALLSRV_STAT_EX *stat, int *size);
int apicl_grpstat_srv_get(APICL_HANDLE handle, const char *group, VTQ_GRPSRV_STAT *stat, int *size);
int apicl_rscstat_srv_get(APICL_HANDLE handle, const char *rsc, VTQ_RSCSRV_STAT *stat, int *size);
int apicl_monstat_srv_get_ex(APICL_HANDLE handle, const char *mon, VTQ_MONSRV_STAT *stat, int *size);
// The network-partition resource `np` as observed from `server`.
int apicl_npstat_get_ex(APICL_HANDLE handle, const char *np, const char *server, VTQ_NP_STAT *stat, int *size);
// The forced stop as observed from `server`.
int apicl_fststat_get(APICL_HANDLE handle, const char *server, VTQ_FST_STAT *stat, int *size);

// Every server's clock (request 76), on a connection of its own: connects to
// the information base server of `myname` (the local host name reaches the
// local one over its socket), asks for every server, closes again. Needs
// apicl_init; the request time-out is apicl_settout's. `reserve` is not
// used (callers pass 0). The answer is the run of 528-byte VTQ_SRVTIME_INFO
// records of rc_api_dat.h (srvname[256], datestr[256], reserve[16]) with
// nothing before them (count = *size / 528), in the server's order; a
// datestr is "YYYY/MM/DD hh:mm:ss.mmm (<zone>)" or "-" for a server that
// could not be asked. Buffers, sizes and results as for the getters; a
// connect failure is apicl_connect_ib's result.
int apiclw_srvtimeinfo_get(const char *myname, int reserve, void *info, int *size);

// ---- operation calls -----------------------------------------------------------
// No request of the information base server serves these. Each call is
// recorded as one line appended to <install>/work/apicl/operations.log
// (format in docs/api-getters.md; texts escaped, so a name cannot break a
// line) and answers 0. A required name that is NULL (or names NULL with a
// count above 0, or a negative count): AC_ERROR_PARAM, nothing recorded.
// The record cannot be written: AC_ERROR_OTHER. Thread-safe; no apicl_init
// needed.
int apiclw_allsrv_start(const char *myname, int action);
int apiclw_allsrv_stop(const char *myname, int action);
int apiclw_allto_extend(const char *myname, unsigned int ratio, unsigned int time);
int apiclw_srv_start(const char *myname, const char *server, int action);
int apiclw_srv_stop(const char *server, int action);
int apiclw_obj_ctrl(const char *myname, const char *server, int objtype, int action);
int apiclw_npsimu_ctrl(const char *myname, int action, char **names, int count);
int apiclw_grp_start_async(const char *server, const char *group, int flag);
int apiclw_grp_stop_async(const char *server, const char *group, int flag);
int apiclw_grp_move_async(const char *server, const char *dest, const char *group, int flag);
int apiclw_rsc_start_async(const char *server, const char *rsc, const char *type, const char *group, int flag);
int apiclw_rsc_stop_async(const char *server, const char *rsc, const char *type, const char *group, int flag);
int apiclw_mon_ctrl(const char *server, const char *type, const char *mon, int action, int flag);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <cstddef>
static_assert(sizeof(VTQ_CLS_STAT) == 12 && offsetof(VTQ_CLS_STAT, color) == 8);
static_assert(sizeof(VTQ_SRV_STAT_EX) == 1552 && offsetof(VTQ_SRV_STAT_EX, name) == 8 &&
              offsetof(VTQ_SRV_STAT_EX, comment) == 264 && offsetof(VTQ_SRV_STAT_EX, reserve) == 520 &&
              offsetof(VTQ_SRV_STAT_EX, stat) == 1544 && offsetof(VTQ_SRV_STAT_EX, stat2) == 1548);
static_assert(sizeof(VTQ_ALLSRV_STAT_EX) == 28 && offsetof(VTQ_ALLSRV_STAT_EX, color) == 24 &&
              offsetof(VTQ_ALLSRV_STAT_EX, stat) == 28);
static_assert(sizeof(VTQ_GRPSRV_STAT) == 532 && offsetof(VTQ_GRPSRV_STAT, comment) == 256 &&
              offsetof(VTQ_GRPSRV_STAT, color) == 528 && offsetof(VTQ_GRPSRV_STAT, stat) == 532);
static_assert(sizeof(VTQ_MONSRV_STAT) == 536 && offsetof(VTQ_MONSRV_STAT, norecovery) == 512 &&
              offsetof(VTQ_MONSRV_STAT, color) == 532 && offsetof(VTQ_MONSRV_STAT, stat) == 536);
static_assert(sizeof(VTQ_NP_STAT) == 540 && offsetof(VTQ_NP_STAT, name) == 8 &&
              offsetof(VTQ_NP_STAT, color) == 536 && offsetof(VTQ_NP_STAT, stat) == 540);
static_assert(sizeof(VTQ_FST_STAT) == 1540 && offsetof(VTQ_FST_STAT, reserve) == 512 &&
              offsetof(VTQ_FST_STAT, color) == 1536 && offsetof(VTQ_FST_STAT, stat) == 1540);
#endif
