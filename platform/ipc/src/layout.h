// Layout of the shared-memory segments (one per table). Every segment starts
// with a Head (224 bytes) and the table's fixed part; the arrays follow at the
// offsets the fixed part records, so an attacher needs no configuration.
// docs/ipc.md documents the same offsets; tests decode dumps from there.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "vtqipc.h"

namespace vtqipc {

constexpr uint32_t kMagic = 0x49515456;  // bytes "VTQI"
constexpr uint32_t kLayoutVersion = 2;

enum Kind : uint32_t { KIND_CM = 1, KIND_NM = 2, KIND_RM = 3, KIND_EVT = 4, KIND_OSM = 5, KIND_ECAP = 6 };

// A process-shared robust mutex in a fixed 64-byte slot (its size differs
// between architectures).
struct LockSlot {
    union {
        pthread_mutex_t m;
        char pad[64];
    };
};
static_assert(sizeof(pthread_mutex_t) <= 64, "mutex fits its slot");
static_assert(sizeof(LockSlot) == 64, "lock slot is 64 bytes");

struct Head {
    uint32_t magic;    // 0: kMagic, written last when the segment is ready
    uint32_t version;  // 4
    uint32_t kind;     // 8
    uint32_t size;     // 12: bytes of the whole segment
    uint64_t keydev;   // 16: identity of the key file
    uint64_t keyino;   // 24
    vtqipc_limits limits;  // 32: the limits the table was made with (36 bytes)
    uint32_t undo_off;     // 68: undo area (UndoEntry[kUndoEntries], then its data)
    uint32_t undo_size;    // 72: bytes of undo data
    uint32_t undo_count;   // 76: ranges kept by the call in progress (0: none)
    int32_t reserved[20];  // 80
    LockSlot lock;         // 160
};
static_assert(offsetof(Head, limits) == 32, "limits at 32");
static_assert(offsetof(Head, undo_off) == 68, "undo area at 68");
static_assert(offsetof(Head, lock) == 160, "lock at 160");
static_assert(sizeof(Head) == 224, "head is 224 bytes");
constexpr size_t kBodyOff = sizeof(Head);

// Old content of one range of the table that the call in progress changes:
// `len` bytes at `off` from the segment start, kept at `pos` of the undo data.
struct UndoEntry {
    uint32_t off;
    uint32_t len;
    uint32_t pos;
    uint32_t reserve;
};
static_assert(sizeof(UndoEntry) == 16, "undo entry");
constexpr uint32_t kUndoEntries = 8;
constexpr uint32_t kUndoData = 1024;  // node table: plus 4 bytes per server

// ------------------------------------------------------------ common table
struct HealthClock {
    char type[16];
    int64_t clock;
};
static_assert(sizeof(HealthClock) == 24, "health clock");
constexpr int kHealthSlots = 8;

struct CmBody {
    int32_t action;       // 0
    int32_t actstat;      // 4
    char acttype[32];     // 8
    char actname[32];     // 40
    int32_t ratio;        // 72
    int32_t period;       // 76
    int32_t restperiod;   // 80
    int32_t reserve;      // 84
    char edition[16];     // 88
    char version[16];     // 104
    HealthClock health[kHealthSlots];  // 120
};
static_assert(offsetof(CmBody, ratio) == 72, "ratio at 72");
static_assert(offsetof(CmBody, health) == 120, "health at 120");
static_assert(sizeof(CmBody) == 312, "common body");

// ------------------------------------------------------------ node table
struct NmServer {
    char name[256];
    int32_t used;
    int32_t priority;  // server id
    int32_t state;
    int32_t downnotify;  // 0 none, 1 down notice, 2 dying notice
};
static_assert(offsetof(NmServer, priority) == 260, "server id at 260");
static_assert(sizeof(NmServer) == 272, "server record");

struct NmRsc {  // heartbeat and network-partition resources
    char type[32];
    char name[32];
    int32_t used;
    int32_t priority;
    int32_t state;
    int32_t reserve;
};
static_assert(offsetof(NmRsc, state) == 72, "state at 72");
static_assert(sizeof(NmRsc) == 80, "resource record");

struct NmSvStat {  // one (heartbeat resource, server id)
    int32_t stat;
    int32_t stat_nw;
};
static_assert(sizeof(NmSvStat) == 8, "per-server status");

struct NmFst {
    char type[32];
    char name[32];
    int32_t used;
    int32_t state;
};
static_assert(sizeof(NmFst) == 72, "forced-stop record");

struct NmFstPid {
    char target[256];
    int32_t used;
    int32_t mode;
    int32_t pid;
    int32_t reserve;
    int64_t start;
};
static_assert(offsetof(NmFstPid, start) == 272, "start at 272");
static_assert(sizeof(NmFstPid) == 280, "forced-stop script record");

struct NmBody {
    int32_t waitstat;     // 0
    int32_t bwflag;       // 4
    int32_t clstat;       // 8
    int32_t nppid;        // 12
    int64_t nmhealth;     // 16
    int32_t npsimuflag;   // 24
    int32_t reserve1;     // 28
    char fstdescript[64];   // 32: forced-stop description, 63 characters and NUL
    char reserve2[64];      // 96: unused
    uint32_t n_server;    // 160: capacities
    uint32_t n_hb;        // 164: hbr + bmchbr
    uint32_t n_np;        // 168
    uint32_t n_fst;       // 172
    uint32_t n_fstpid;    // 176
    uint32_t off_server;  // 180: offsets from the segment start
    uint32_t off_hb;      // 184
    uint32_t off_hbsv;    // 188: NmSvStat[n_hb * n_server], index rsc * n_server + svid
    uint32_t off_np;      // 192
    uint32_t off_npsv;    // 196: int32[n_np * n_server]
    uint32_t off_fst;     // 200
    uint32_t off_fstpid;  // 204
    uint32_t off_npsimu;  // 208: int32[n_server]
    int32_t reserve;      // 212
};
static_assert(offsetof(NmBody, fstdescript) == 32 && sizeof(NmBody::fstdescript) == 64, "forced-stop description");
static_assert(offsetof(NmBody, n_server) == 160, "capacities at 160");
static_assert(offsetof(NmBody, off_server) == 180, "offsets at 180");
static_assert(offsetof(NmBody, off_npsimu) == 208, "last offset at 208");
static_assert(sizeof(NmBody) == 216, "node body");

// ------------------------------------------------------------ resource table
struct RmGroup {
    char name[32];
    int32_t used;
    int32_t state;
    int32_t flag;
    int32_t reserve;
    char cursrv[256];
};
static_assert(offsetof(RmGroup, cursrv) == 48, "current server at 48");
static_assert(sizeof(RmGroup) == 304, "group record");

struct RmRsc {
    char group[32];
    char type[32];
    char name[32];
    int32_t used;
    int32_t state;
    int32_t cursv;  // current server id, -1 none
    int32_t focnt;
    int32_t targetpid;
    int32_t reserve;
    char freearea[128];
    char descript[128];
};
static_assert(offsetof(RmRsc, freearea) == 120, "free area at 120");
static_assert(offsetof(RmRsc, descript) == 248, "resource text at 248");
static_assert(sizeof(RmRsc) == 376, "resource record");

struct RmMon {
    char type[32];
    char name[32];
    int32_t used;        // 64
    int32_t state;       // 68
    int32_t simuflag;    // 72
    int32_t ret;         // 76
    int32_t progress;    // 80
    int32_t pid;         // 84
    int32_t focnt;       // 88
    int32_t errinfocnt;  // 92
    int32_t targetpid;   // 96
    int32_t reserve;     // 100
    int64_t alive;       // 104
    char descript[128];  // 112
};
static_assert(offsetof(RmMon, alive) == 104, "alive at 104");
static_assert(offsetof(RmMon, descript) == 112, "monitor text at 112");
static_assert(sizeof(RmMon) == 240, "monitor record");

struct RmBody {
    uint32_t n_grp;
    uint32_t n_rsc;
    uint32_t n_mon;
    uint32_t off_grp;
    uint32_t off_rsc;
    uint32_t off_mon;
};
static_assert(sizeof(RmBody) == 24, "resource body");

// ------------------------------------------------------------ event table
struct EvtBody {
    uint32_t count;     // running count of events added
    uint32_t capacity;  // power of two
    uint32_t off_rec;   // shm_evt_info[capacity]; event n at slot n & (capacity - 1)
    uint32_t reserve;
};
static_assert(sizeof(EvtBody) == 16, "event body");

// ------------------------------------------------------------ osm table
struct OsmEntry {
    int32_t used;
    int32_t reserve;
    shm_osm_info info;
};
static_assert(sizeof(OsmEntry) == 440, "osm entry");

struct OsmBody {
    uint32_t capacity;
    uint32_t off_rec;
};
static_assert(sizeof(OsmBody) == 8, "osm body");
constexpr uint32_t kOsmCapacity = 256;

// ------------------------------------------------------------ log-capture list
struct EcapBody {
    uint32_t count;     // running count of records added
    uint32_t capacity;  // power of two
    uint32_t off_rec;   // shm_ecap_info[capacity]
    uint32_t reserve;
    LockSlot listlock;  // shmecap_lock / shmecap_unlock
};
static_assert(sizeof(EcapBody) == 80, "ecap body");
constexpr uint32_t kEcapCapacity = 256;

}  // namespace vtqipc
