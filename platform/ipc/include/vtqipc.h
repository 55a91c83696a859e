// IPC library: the cluster's System V shared-memory tables and notification
// semaphores on one server (one install tree).
//
// Tables (each its own segment, see docs/ipc.md for the layouts):
//   common table   shmcm_*    cluster action, action state, time-out ratio,
//                             edition, version, daemon health clocks
//   node table     shmnm_*    servers, heartbeat / network-partition /
//                             forced-stop resources, start-up wait, cluster state
//   resource table shmrm_*    groups, resources, monitors
//   event table    shmevt_*   ring of cluster events with a running count
//   osm table      shmosm_*   per-group/server records of the object-storage service
//   log-capture    shmecap_*  list of registered log archives
//   semaphores     sem_*      notices between processes
//
// Keys: every table and the semaphore set are keyed with ftok() on a key file
// in <install>/work/ipc/ ("shmcm.key", "shmnm.key", "shmrm.key",
// "shmevt.key", "shmosm.key", "shmecap.key", "sem.key"), written by the
// creation calls, so two install trees never see each other's objects.
//
// Use: <table>_attach() before, <table>_detach() after. A call on a table that
// is not attached answers the table's NOTINIT code; detaching a table that is
// not attached answers 0. Attach answers the table's "absent" code when the
// table does not exist (common/node 7, resource/event 8, osm 27, semaphores 6).
//
// Locking: every table carries a process-shared robust mutex in its header;
// every call, readers included, holds it while it touches the table, so no
// reader ever sees a half-written record. A call killed half-way is undone by
// the next call (each table keeps the old bytes of the change in progress).
// Within a process, attach/detach and the calls are safe from any thread.
//
// Names: server names up to 255 characters, type and object names up to 31;
// a longer or empty name answers the table's INVALIDPARAM code.
// Lookups in the resource table: a monitor or resource is found by its name
// and, when a type is given (not NULL, not empty), by that type as well: a
// typed lookup never lands on an object of another type, it answers
// NOTFOUND. Without a type (as the inspector vtqshm asks) the name alone
// finds it. A resource's group, when given, must match as well.
// Heartbeat / network-partition resources of the node table are found by
// name; there the type only prefers an exact match, so a NULL type or a type
// other than the stored one still finds it.
//
// Status values are stored as they come (0 normal, 1 online, 2 offline,
// 3 caution, 4 error, 9 unknown, 15 unused, ...).
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------- results
enum {  // common table
    SHMCM_ERR_NOTINIT = 1,
    SHMCM_ERR_INVALIDPARAM = 2,
    SHMCM_ERR_NOSPACE = 3,
    SHMCM_ERR_NOTFOUND = 4,
    SHMCM_ERR_XMLINIT = 5,
    SHMCM_ERR_FTOK = 6,
    SHMCM_ERR_SHMGET = 7,  // table absent
    SHMCM_ERR_SHMAT = 8,
    SHMCM_ERR_SHMCTL = 9,
    SHMCM_ERR_NOTENOUGH = 12,  // dump buffer too small
};

enum {  // node table
    SHMNM_ERR_NOTINIT = 1,
    SHMNM_ERR_INVALIDPARAM = 2,
    SHMNM_ERR_NOTFOUND = 3,
    SHMNM_ERR_NOTENOUGH = 4,
    SHMNM_ERR_XMLINIT = 5,
    SHMNM_ERR_FTOK = 6,
    SHMNM_ERR_SHMGET = 7,  // table absent
    SHMNM_ERR_SHMAT = 8,
    SHMNM_ERR_SHMCTL = 9,
    SHMNM_ERR_MAXNODE = 10,
    SHMNM_ERR_MAXRSC = 11,
    SHMNM_ERR_LOADINFO = 12,
    SHMNM_ERR_LOADCONF = 13,
};

enum {  // resource table
    SHMRM_ERR_NOTINIT = 2,
    SHMRM_ERR_INVALIDPARAM = 3,
    SHMRM_ERR_NOTFOUND = 4,
    SHMRM_ERR_NOTENOUGH = 5,
    SHMRM_ERR_XMLINIT = 6,
    SHMRM_ERR_FTOK = 7,
    SHMRM_ERR_SHMGET = 8,  // table absent
    SHMRM_ERR_SHMAT = 9,
    SHMRM_ERR_SHMCTL = 10,
    SHMRM_ERR_MAXGRP = 11,
    SHMRM_ERR_MAXRSC = 12,
    SHMRM_ERR_MAXMON = 13,
    SHMRM_ERR_LOADINFO = 14,
    SHMRM_ERR_LOADCONF = 15,
};

enum {  // event table
    SHMEVT_ERR_NOTINIT = 2,
    SHMEVT_ERR_INVALIDPARAM = 3,
    SHMEVT_ERR_NOTFOUND = 4,
    SHMEVT_ERR_NOTENOUGH = 5,
    SHMEVT_ERR_XMLINIT = 6,
    SHMEVT_ERR_FTOK = 7,
    SHMEVT_ERR_SHMGET = 8,  // table absent
    SHMEVT_ERR_SHMAT = 9,
    SHMEVT_ERR_SHMCTL = 10,
    SHMEVT_ERR_LOADINFO = 14,
    SHMEVT_ERR_LOADCONF = 15,
    SHMEVT_ERR_LOCK = 16,
    SHMEVT_ERR_CREKEY = 17,
    SHMEVT_ERR_MKDIR = 18,
    SHMEVT_ERR_OPEN = 19,
    SHMEVT_ERR_LOADPOL = 20,
    SHMEVT_ERR_GETIPATH = 21,
    SHMEVT_ERR_BUSY = 22,
    SHMEVT_ERR_NOTCORRESPONDING = 23,
};

enum {  // osm table
    SHMOSM_ERR_NOTINIT = 1,
    SHMOSM_ERR_INVALIDPARAM = 2,
    SHMOSM_ERR_NOTFOUND = 3,
    SHMOSM_ERR_NOTENOUGH = 4,
    SHMOSM_ERR_XMLINIT = 5,
    SHMOSM_ERR_FTOK = 6,
    SHMOSM_ERR_SHMGET = 7,
    SHMOSM_ERR_SHMAT = 8,
    SHMOSM_ERR_SHMCTL = 9,
    SHMOSM_ERR_MAXMEM = 10,
    SHMOSM_ERR_MAXGRP = 11,
    SHMOSM_ERR_LOADINFO = 12,
    SHMOSM_ERR_LOADCONF = 13,
    SHMOSM_ERR_EXIST = 14,
    SHMOSM_ERR_ADDGRP = 15,
    SHMOSM_ERR_RMGRP = 16,
    SHMOSM_ERR_INVALIDID = 17,
    SHMOSM_ERR_LOCK = 18,
    SHMOSM_ERR_CREKEY = 19,
    SHMOSM_ERR_MKDIR = 20,
    SHMOSM_ERR_OPEN = 21,
    SHMOSM_ERR_LOADPOL = 22,
    SHMOSM_ERR_GETIPATH = 23,
    SHMOSM_ERR_XMLENUM = 24,
    SHMOSM_ERR_NOSPACE = 25,
    SHMOSM_ERR_ALLOC = 26,
    SHMOSM_ERR_SHMNOENT = 27,  // table absent
};

enum {  // log-capture list (this library's own family)
    SHMECAP_ERR_NOTINIT = 1,       // list absent
    SHMECAP_ERR_INVALIDPARAM = 2,
    SHMECAP_ERR_TIMEOUT = 3,       // shmecap_lock: not obtained in time
    SHMECAP_ERR_NOTLOCKED = 4,     // shmecap_unlock without the lock
    SHMECAP_ERR_FTOK = 5,
    SHMECAP_ERR_SHMAT = 6,
    SHMECAP_ERR_LOCK = 7,
    SHMECAP_ERR_NOTFOUND = 8,
};

enum {  // semaphores
    SEM_ERR_NOTINIT = 1,
    SEM_ERR_INVALIDARG = 2,
    SEM_ERR_XMLINIT = 3,
    SEM_ERR_INVALIDID = 4,
    SEM_ERR_FTOK = 5,
    SEM_ERR_SEMGET = 6,  // semaphore set absent
    SEM_ERR_SEMCTL = 7,
    SEM_ERR_SEMOP = 8,
    SEM_ERR_SEMSET = 9,
    SEM_ERR_TIMEOUT = 10,
};

enum {  // creation and removal (vtqipc_create_*, vtqipc_remove_*)
    VTQIPC_ERR_PARAM = 1,
    VTQIPC_ERR_EXIST = 2,     // the table already exists
    VTQIPC_ERR_NOTFOUND = 3,  // nothing to remove
    VTQIPC_ERR_INSTALL = 4,   // install directory not found
    VTQIPC_ERR_KEYFILE = 5,   // key file or its folder cannot be made or read
    VTQIPC_ERR_SYSTEM = 6,    // shmget/shmat/semget/semctl failed (errno kept)
};

// ---------------------------------------------------------------- records
// One cluster event as the event table keeps it (792 bytes, host order).
typedef struct _shm_evt_info {
    int ver;
    int size;
    unsigned int eventid;
    unsigned int seqno;
    char srcname[256];
    char srcsrv[256];
    char dstsrv[256];
    int reserved;
    int reserve1;
} shm_evt_info;

// Registration record of one captured log archive (88 bytes).
typedef struct _shm_ecap_info {
    char server_time[18];  // 17-digit event time
    char mod_type[32];
    char event_id[8];      // event id as decimal text
    off_t size;            // archive size in bytes
    int valid;
    int reserve1;
    int reserve2;
} shm_ecap_info;

// One record of the osm table (432 bytes, host order).
typedef struct _shm_osm_info {
    char grpname[32];
    int svid;
    int mid;
    int pubsize;
    char pubdata[256];
    char reserve1[16];
    int prisize;
    char pridata[96];
    char reserve2[16];
} shm_osm_info;

#ifdef __cplusplus
#define VTQIPC_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define VTQIPC_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif
VTQIPC_STATIC_ASSERT(sizeof(shm_evt_info) == 792, "shm_evt_info is 792 bytes");
VTQIPC_STATIC_ASSERT(__builtin_offsetof(shm_evt_info, srcname) == 16, "srcname at 16");
VTQIPC_STATIC_ASSERT(__builtin_offsetof(shm_evt_info, srcsrv) == 272, "srcsrv at 272");
VTQIPC_STATIC_ASSERT(__builtin_offsetof(shm_evt_info, dstsrv) == 528, "dstsrv at 528");
VTQIPC_STATIC_ASSERT(__builtin_offsetof(shm_evt_info, reserved) == 784, "reserved at 784");
VTQIPC_STATIC_ASSERT(sizeof(off_t) == 8, "64-bit off_t");
VTQIPC_STATIC_ASSERT(__builtin_offsetof(shm_ecap_info, size) == 64, "ecap size at 64");
VTQIPC_STATIC_ASSERT(sizeof(shm_ecap_info) == 88, "shm_ecap_info is 88 bytes");
VTQIPC_STATIC_ASSERT(__builtin_offsetof(shm_osm_info, pubdata) == 44, "pubdata at 44");
VTQIPC_STATIC_ASSERT(__builtin_offsetof(shm_osm_info, prisize) == 316, "prisize at 316");
VTQIPC_STATIC_ASSERT(sizeof(shm_osm_info) == 432, "shm_osm_info is 432 bytes");

// ---------------------------------------------------------------- semaphores
// Notice semaphores of the set (docs/ipc.md: who posts, who waits).
enum {
    VTQIPC_SEM_PMNOTICE = 0,     // process-manager notice: sem_set_pmnotice -> sem_wait_ibnotice
    VTQIPC_SEM_STATCHANGE = 1,   // status change for the node manager: sem_set_statchange
    VTQIPC_SEM_NMNOTICE = 2,     // node-manager notice: sem_set_nmnotice
    VTQIPC_SEM_TINFOCHANGE = 3,  // time-information change: sem_set_tinfochange
    VTQIPC_SEM_DOWNNOTIFY = 4,   // level (0/1): down notices wanted; sem_wait_downnotify
    VTQIPC_SEM_TINFOOPT = 5,     // value: option of the last sem_set_tinfochange
    VTQIPC_SEM_COUNT = 6,
};

int sem_attach(void);
int sem_detach(void);
// Waits at most `seconds` (0: only looks) for a process-manager notice and
// takes it with every other one raised so far: 0 on a notice,
// SEM_ERR_TIMEOUT when none came.
int sem_wait_ibnotice(int seconds);
// Raises the process-manager notice (wakes one sem_wait_ibnotice).
int sem_set_pmnotice(void);
// Raises the status-change notice for the node manager (`stat` must be >= 0).
int sem_set_statchange(int stat);
// Raises the node-manager notice.
int sem_set_nmnotice(void);
// Raises the time-information notice; `opt` (0..32767) is kept for its reader.
int sem_set_tinfochange(int opt);
// Waits at most `seconds` (0: only looks) while down notices are not wanted:
// 0 when the down-notify level is set (it stays set), SEM_ERR_TIMEOUT otherwise.
int sem_wait_downnotify(int seconds);

// ---------------------------------------------------------------- common table
int shmcm_attach(void);
int shmcm_detach(void);
// Cluster action: 0x1000000 / 0x2000000 plus n (1 stop, 2 shutdown, 3 reboot,
// 4 suspend, 5 resume, ...); type[32] out, name[32] out or NULL.
int shmcm_getaction(int *action, char *type, char *name);
int shmcm_setaction(int action, const char *type, const char *name);
int shmcm_getactstat(int *state);  // 2 online, 4 offline
int shmcm_getratio(int *ratio, int *period);
int shmcm_getedition(char *edition);  // char[16]
int shmcm_getversion(char *version);  // char[16]
// Health clock (clock ticks) of a daemon: "pm", "rc", "rm", "nm", ...
int shmcm_gethealthcheck(const char *type, clock_t *clock);
// Raw copy of the table. buf NULL: *len = bytes needed, 0. Buffer too small:
// SHMCM_ERR_NOTENOUGH with *len = bytes needed. Otherwise 0, *len = bytes copied.
int shmcm_dump(void *buf, int *len);

// ---------------------------------------------------------------- node table
int shmnm_attach(void);
int shmnm_detach(void);
int shmnm_getnodestat(const char *server, int *state);
int shmnm_getnodepri(const char *server, int *id);   // server id = priority
int shmnm_getnodename(char *name, int id);           // name[256] out
// Double-NUL list of server names in id order. buf NULL: *size = bytes needed.
int shmnm_enumnode(char *buf, int *size);
int shmnm_getwaitstat(int *state);  // 0 start-up wait, 1 active
int shmnm_getbwflag(int *flag);
int shmnm_setbwflag(int flag);
int shmnm_getclstat(int *state);
int shmnm_getnppid(int *pid);
int shmnm_gethealthcheck(const char *type, clock_t *clock);  // "nm"
int shmnm_setdownnotifystat(const char *server, int kind);   // 1 down, 2 dying
// Heartbeat resources: kind (type) NULL allowed on lookups. All status calls
// of both families use one storage per (resource, server id).
int shmnm_enumrsc(const char *kind, char *buf, int *size);  // kind NULL: all
int shmnm_getrscinfo(char *type, const char *name);         // type[32] out
int shmnm_getrscpri(const char *kind, const char *name, int *pri);
int shmnm_getrscstat(const char *kind, const char *name, int *state);
int shmnm_setrscstat(const char *kind, const char *name, int state);
int shmnm_getrscsvstat(const char *kind, const char *name, int svid, int *state);
int shmnm_setrscsvstat(const char *kind, const char *name, int svid, int state);
int shmnm_getrscsvstat_nw(const char *kind, const char *name, int svid, int *state);
int shmnm_setrscsvstat_nw(const char *kind, const char *name, int svid, int state);
int shmnm_gethbrscstat(const char *kind, const char *name, int *state);
int shmnm_sethbrscstat(const char *kind, const char *name, int state);
int shmnm_gethbrscsvstat(const char *kind, const char *name, int svid, int *state);
int shmnm_sethbrscsvstat(const char *kind, const char *name, int svid, int state);
// Network-partition resources.
int shmnm_getnprscinfo(char *type, const char *name);  // type[32] out
int shmnm_getnprscsvstat(const char *type, const char *name, int svid, int *state);
// Network-partition simulation: mode flag and one flag per server id.
// flags NULL on set: every per-server flag becomes 0; count may be below or
// above the table's server count (extra entries are ignored / read as 0).
int shmnm_getnpsimu(int *flag, int *flags, int count);
int shmnm_setnpsimu(int flag, const int *flags, int count);
// Forced stop: the resource state (15 when none), its description text and
// the script records, one per (target, mode); {0, 0} means none.
// The description holds 64 bytes: set keeps at most min(size, 64) - 1
// characters.
int shmnm_getfstrscstat(int *state);
int shmnm_setfstdescript(const char *text, int size);
int shmnm_setfstrscpid(const char *target, int mode, pid_t pid, time_t start);
int shmnm_getfstrscpid(const char *target, int mode, pid_t *pid, time_t *start);
int shmnm_dump(void *buf, int *len);  // as shmcm_dump; SHMNM_ERR_NOTENOUGH

// ---------------------------------------------------------------- resource table
int shmrm_attach(void);
int shmrm_detach(void);
int shmrm_getgrpstat(const char *group, int *state);
int shmrm_getgrpsv(const char *group, char *server);  // server[256] out, "" none
int shmrm_getgrpflag(const char *group, int *flag);
int shmrm_getrscstat(const char *group, const char *type, const char *name, int *state);
int shmrm_getrscsv(const char *group, const char *type, const char *name, int *svpri);  // -1 none
int shmrm_getrscfocnt(const char *group, const char *type, const char *name, int *count);
int shmrm_getrscinfo(char *group, char *type, const char *name);  // group[32], type[32] out
int shmrm_getrscgrp(const char *type, const char *name, char *group);  // group[32] out
// Free area (128 bytes). get: *size = capacity in, bytes copied out (at most 128).
// set: writes len (1..128) bytes from the start, the rest stays.
int shmrm_getrscfree(const char *group, const char *type, const char *name, void *buf, int *size);
int shmrm_setrscfree(const char *group, const char *type, const char *name, const void *data, int len);
// Status text (128 bytes): group NULL = a monitor, else a resource of that group.
// set: at most min(size, 128) - 1 characters are kept.
// get: *size = capacity in, bytes written with the NUL out.
int shmrm_setdescript(const char *group, const char *type, const char *name, const char *text, int size);
int shmrm_getdescript(const char *group, const char *type, const char *name, char *buf, int *size);
int shmrm_getmonstat(const char *type, const char *name, int *state);
int shmrm_getmonsimuflag(const char *type, const char *name, int *flag);
int shmrm_getmonret(const char *type, const char *name, int *result);
int shmrm_setmonret(const char *type, const char *name, int result);
int shmrm_setmonprogress(const char *type, const char *name, int progress);
int shmrm_getmonpid(const char *type, const char *name, pid_t *pid);
int shmrm_setmonpid(const char *type, const char *name, pid_t pid);
int shmrm_getmonalive(const char *type, const char *name, clock_t *alive);
int shmrm_setmonalive(const char *type, const char *name, clock_t alive);
int shmrm_getmonfo(const char *type, const char *name, int *count);
int shmrm_getmonerrinfocnt(const char *type, const char *name, int *count);
int shmrm_setmonerrinfocnt(const char *type, const char *name, int count);
int shmrm_getmoninfo(char *type, const char *name);  // type[32] out
// Pid of a process an object watches: a monitor of that name, else a resource.
int shmrm_settargetpid(const char *type, const char *name, pid_t pid);
int shmrm_dump(void *buf, int *len);  // as shmcm_dump; SHMRM_ERR_NOTENOUGH

// ---------------------------------------------------------------- event table
int shmevt_attach(void);
int shmevt_detach(void);
// Running count of events ever added (unsigned, wraps).
int shmevt_getcurevtcnt(unsigned int *count);
// Event number *index (0 .. count-1). When that event was already overwritten
// the oldest kept one is returned and *index moved to it. *size: capacity in
// (at least 792), 792 out. SHMEVT_ERR_NOTFOUND for an event not yet added.
int shmevt_getevtinfo(unsigned int *index, shm_evt_info *info, int *size);
int shmevt_dump(void *buf, int *len);  // as shmcm_dump; SHMEVT_ERR_NOTENOUGH

// ---------------------------------------------------------------- osm table
int shmosm_attach(void);
int shmosm_detach(void);
int shmosm_dump(void *buf, int *len);  // as shmcm_dump; SHMOSM_ERR_NOTENOUGH

// ---------------------------------------------------------------- log-capture list
// The list attaches itself. shmecap_lock waits at most `seconds` for the list
// lock (one holder among all processes and threads); shmecap_addfileinfo adds
// a record (under the lock or not); the list keeps the newest records.
int shmecap_lock(int seconds);
int shmecap_addfileinfo(const shm_ecap_info *info);
int shmecap_unlock(void);

// ================================================================ our own calls
// Creation, seeding and inspection for the lab, tests and tools (the core
// services normally create and fill the tables). Named vtqipc_*.

// Table limits (policy "all", /root/all/num/...). event: capacity of the event
// ring, rounded up to a power of two (not configured; default 512).
typedef struct _vtqipc_limits {
    int server;    // 32
    int hbr;       // 128
    int bmchbr;    // 1
    int npr;       // 64
    int fstr;      // 1
    int resource;  // 512
    int group;     // 128
    int monitor;   // 512
    int event;     // 512
} vtqipc_limits;

enum {
    VTQIPC_TBL_CM = 1,
    VTQIPC_TBL_NM = 2,
    VTQIPC_TBL_RM = 3,
    VTQIPC_TBL_EVT = 4,
    VTQIPC_TBL_OSM = 5,
    VTQIPC_TBL_ECAP = 6,
    VTQIPC_TBL_SEM = 7,
};

void vtqipc_default_limits(vtqipc_limits *limits);
// Reads /root/all/num/{server,hbr,bmchbr,npr,fstr,resource,group,monitor}
// through the configuration library (the caller has started it with
// xmllib_init; policy "all" is loaded and unloaded here). A key that cannot be
// read, or is not positive, keeps its default. Answers 0, or the configuration
// library's result of loading policy "all" (limits then hold the defaults).
int vtqipc_load_limits(vtqipc_limits *limits);

// Creates every table and the semaphore set of the install tree (limits NULL:
// defaults). VTQIPC_ERR_EXIST when one of them already exists (nothing made).
int vtqipc_create_all(const vtqipc_limits *limits);
// Removes every table, the semaphore set and the key files. 0 also when some
// or all were absent. Processes still attached keep their copy until detach.
int vtqipc_remove_all(void);
int vtqipc_create_table(int table, const vtqipc_limits *limits);  // VTQIPC_TBL_*
int vtqipc_remove_table(int table);  // VTQIPC_ERR_NOTFOUND when absent
// Attaches / detaches every table and the semaphores (first failure answered).
int vtqipc_attach_all(void);
void vtqipc_detach_all(void);
// Error name of a result of a table's calls ("SHMNM_ERR_NOTFOUND", "??").
const char *vtqipc_errname(int table, int result);
// Prints one table readably (the table must be attached; semaphores too).
int vtqipc_print(int table, FILE *fp);

// Common table.
int vtqipc_cm_set_actstat(int state);
int vtqipc_cm_set_ratio(int ratio, int period, int restperiod);
int vtqipc_cm_get_ratio(int *ratio, int *period, int *restperiod);
int vtqipc_cm_set_edition(const char *edition);
int vtqipc_cm_set_version(const char *version);
int vtqipc_cm_set_healthcheck(const char *type, clock_t clock);

// Node table.
int vtqipc_nm_add_server(const char *name, int priority);
int vtqipc_nm_set_nodestat(const char *server, int state);
int vtqipc_nm_get_downnotifystat(const char *server, int *kind);
// priority -1: the next free one for a new resource, the one it has for a resource added again.
int vtqipc_nm_add_hbrsc(const char *type, const char *name, int priority);
int vtqipc_nm_add_nprsc(const char *type, const char *name);
int vtqipc_nm_set_nprscsvstat(const char *type, const char *name, int svid, int state);
int vtqipc_nm_add_fstrsc(const char *type, const char *name);
int vtqipc_nm_set_fstrscstat(int state);
int vtqipc_nm_get_fstdescript(char *buf, int size);
int vtqipc_nm_set_waitstat(int state);
int vtqipc_nm_set_clstat(int state);
int vtqipc_nm_set_nppid(int pid);
int vtqipc_nm_set_healthcheck(const char *type, clock_t clock);

// Resource table.
int vtqipc_rm_add_group(const char *name);
int vtqipc_rm_add_rsc(const char *group, const char *type, const char *name);
int vtqipc_rm_add_mon(const char *type, const char *name);
int vtqipc_rm_set_grpstat(const char *group, int state);
int vtqipc_rm_set_grpsv(const char *group, const char *server);
int vtqipc_rm_set_grpflag(const char *group, int flag);
int vtqipc_rm_set_rscstat(const char *group, const char *type, const char *name, int state);
int vtqipc_rm_set_rscsv(const char *group, const char *type, const char *name, int svpri);
int vtqipc_rm_set_rscfocnt(const char *group, const char *type, const char *name, int count);
int vtqipc_rm_set_monstat(const char *type, const char *name, int state);
int vtqipc_rm_set_monsimuflag(const char *type, const char *name, int flag);
int vtqipc_rm_set_monfo(const char *type, const char *name, int count);
int vtqipc_rm_get_monprogress(const char *type, const char *name, int *progress);
int vtqipc_rm_get_targetpid(const char *type, const char *name, pid_t *pid);

// Event table.
// Appends one event (seqno becomes its event number; ver 0 becomes 1; size
// becomes 792). *number (may be NULL) receives the event number.
int vtqipc_evt_append(const shm_evt_info *info, unsigned int *number);
// Sets the running count (tests of the count's wraparound).
int vtqipc_evt_set_count(unsigned int count);
int vtqipc_evt_capacity(unsigned int *capacity);

// Osm table: a record replaces the one of the same group, svid and mid.
int vtqipc_osm_set(const shm_osm_info *info);
int vtqipc_osm_count(int *count);
int vtqipc_osm_get(int index, shm_osm_info *info);

// Log-capture list: running count and the record of number `number`
// (moved to the oldest kept one like shmevt_getevtinfo).
int vtqipc_ecap_count(unsigned int *count);
int vtqipc_ecap_get(unsigned int *number, shm_ecap_info *info);

// Semaphores.
int vtqipc_sem_post(int sem);                 // VTQIPC_SEM_* notices
int vtqipc_sem_wait(int sem, int seconds);    // takes the pending notices; SEM_ERR_TIMEOUT
int vtqipc_sem_getval(int sem, int *value);
int vtqipc_set_downnotify(int on);            // sets the down-notify level 0/1

// ---------------------------------------------------------------- monitor health
// Records the monitor's alive tick: shmrm_setmonalive(type, name, now) with
// now the clock ticks of the monotonic clock (the same count xmllib_times
// gives, equal in every process of the machine). The resource table must be
// attached (shmrm_attach). Answers shmrm_setmonalive's result, or -1 (nothing
// written) when the clock cannot be read.
int mon_notifyHealth(const char *type, const char *name);

#ifdef __cplusplus
}
#endif
