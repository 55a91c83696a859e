// The status cache of the information base server: the last known status of
// every configured object as seen from every server.
//
// Model. One cluster entry; one entry per server (name, priority id, status,
// extended status, the peer connection handle); per heartbeat,
// network-partition and forced-stop entry a row per viewing server and in
// each row a cell per viewed server; per group a slot per server (status and
// the start/stop time statistics), its current server and its resources,
// each with a slot per server; per monitor a slot per server. Each value has
// a cached flag: 1 when it may answer a request.
//
// Sizing. Every array is allocated once, at start-up, at its table limit
// (maxsrvnum, maxhbnum + maxbmchbnum, maxnpnum, maxfstnum, maxgrpnum,
// maxrscnum per group, maxmonnum) and never moved or freed while the daemon
// runs. A configuration with more objects than a table holds is refused by
// the load (a level-1 line "<kind> num(n) exceeds the table limit(m)."), so
// nothing is ever written past a table. Every operation walks entries, rows,
// cells and slots only below the loaded counts (pobjectnum).
//
// Lookup. Entries are found by exact, case-sensitive name (first match);
// rows, cells and slots by the priority id they carry. Heartbeat,
// network-partition and forced-stop rows and cells and group slots carry the
// priority id of the server loaded at their position; resource and monitor
// slot k carries k.
//
// Locking. ibsv_cachectl_mutex (recursive) guards every field, the counts and
// the connection handles. The operations below take no lock: every caller
// holds it across the call. Only the first load at start-up, before any
// other thread runs, goes without it. All operations are safe (answer a miss,
// store nothing, write empty sections) before the allocation.
//
// The gets that write into a caller's per-server reply write item p only
// for 0 <= p < the number of loaded servers (the reply's size); a priority id
// outside that range (a misconfigured cluster) answers a miss instead.
//
// Results of gets: 100 hit, 101 miss (not cached, or not found), 11 unknown
// object (heartbeat, network-partition and forced-stop operations only). A
// status 9 (unknown) is stored but not marked cached, so it is asked again
// (except by ibsv_set_grp_stat_cache_local).
#pragma once

#include <pthread.h>

#include "rc_api_dat.h"

#define IBSV_CACHE_HIT 100
#define IBSV_CACHE_MISS 101
#define IBSV_CACHE_UNKNOWN 11
// Status given to every value by the load, and the status of "unknown".
#define IBSV_STAT_LOADED 2
#define IBSV_STAT_UNKNOWN 9

// Cache types of the invalidation, in cascade order.
enum {
    IBSV_CACHE_SRV = 0,
    IBSV_CACHE_HB = 1,
    IBSV_CACHE_NP = 2,
    IBSV_CACHE_FST = 3,
    IBSV_CACHE_GRP = 4,
    IBSV_CACHE_RSC = 5,
    IBSV_CACHE_MON = 6,
};
// Local flag of the invalidation: also tell every other server (when the
// server named is the local one).
#define IBSV_INVALID_NOTIFY 2

// ---- records ------------------------------------------------------------------
typedef struct _ibsv_cls_cache {
    char name[256];  // cluster name
    int status;      // not used
    int iscached;    // not used
} ibsv_cls_cache;

typedef struct _ibsv_srv_cache {
    char name[256];
    int priorityid;
    int status;
    int status_ex;
    int recoverscrflag;  // kept 0
    int iscached;
    void *handle;  // connection to the server's daemon; owned by the peer talk client
} ibsv_srv_cache;

// Viewing-by-viewed matrices: a cell is the state of the entry's object for
// the viewed server as the viewing server sees it.
typedef struct _ibsv_hb_srvlist_local {
    int priorityid;  // viewed server
    int status;
    int iscached;
} ibsv_hb_srvlist_local, ibsv_np_srvlist_local, ibsv_fst_srvlist_local;

typedef struct _ibsv_hb_srvlist {
    int priorityid;                       // viewing server
    ibsv_hb_srvlist_local *srvlist_local;  // maxsrvnum cells
} ibsv_hb_srvlist, ibsv_np_srvlist, ibsv_fst_srvlist;

typedef struct _ibsv_hb_cache {
    char type[32];
    char name[32];
    ibsv_hb_srvlist *hbsrvlist;  // maxsrvnum rows
} ibsv_hb_cache;

typedef struct _ibsv_np_cache {
    char type[32];
    char name[32];
    ibsv_np_srvlist *npsrvlist;
} ibsv_np_cache;

typedef struct _ibsv_fst_cache {
    char env[32];
    char name[32];
    ibsv_fst_srvlist *fstsrvlist;
} ibsv_fst_cache;

typedef struct _ibsv_grp_srvlist {
    int priorityid;
    int status;
    int startTime_max, startTime_min, startTime_avg, startTime_med;
    int stopTime_max, stopTime_min, stopTime_avg, stopTime_med;
    int iscached;
    int iscached_perf;
} ibsv_grp_srvlist;

typedef struct _ibsv_rsc_srvlist {
    int priorityid;
    int status;
    int iscached;
} ibsv_rsc_srvlist, ibsv_mon_srvlist;

typedef struct _ibsv_rsc_cache {
    char type[32];
    char name[32];
    ibsv_rsc_srvlist *rscsrvlist;  // maxsrvnum slots
} ibsv_rsc_cache;

typedef struct _ibsv_grp_cache {
    char type[32];  // "" when none is configured
    char name[32];
    int rscnum;
    char cursrv[256];
    int iscached_cursrv;
    ibsv_rsc_cache *rsccache;     // maxrscnum entries
    ibsv_grp_srvlist *grpsrvlist;  // maxsrvnum slots
} ibsv_grp_cache;

typedef struct _ibsv_mon_cache {
    char type[32];
    char name[32];
    ibsv_mon_srvlist *monsrvlist;  // maxsrvnum slots
} ibsv_mon_cache;

typedef struct _ibsv_object_num {
    int srvnum, hbnum, npnum, fstnum, grpnum, rscnum, monnum;
} ibsv_object_num;

// ---- anchors (set once by the allocation) -----------------------------------------------
extern ibsv_cls_cache *pclscache;
extern ibsv_srv_cache *psrvcache;
extern ibsv_hb_cache *phbcache;
extern ibsv_np_cache *pnpcache;
extern ibsv_fst_cache *pfstcache;
extern ibsv_grp_cache *pgrpcache;
extern ibsv_mon_cache *pmoncache;
extern ibsv_object_num *pobjectnum;
extern long gcachesize;        // bytes allocated for the cache
extern int setinvalidcachestat;  // 1: a stored 9 is not marked cached
extern pthread_mutex_t ibsv_cachectl_mutex;

// Releases every hold the calling thread has on ibsv_cachectl_mutex (none
// when it holds none) and answers how many there were; ibsv_cache_relock
// takes them back. Used around waits on a peer, so that no other request
// waits for the cache while this thread waits for the network. Whatever the
// caller read from the cache before may have changed when it has the lock
// again.
int ibsv_cache_unlock_all(void);
void ibsv_cache_relock(int holds);

#ifdef __cplusplus
// The cache lock released for the rest of a scope, taken back at its end.
struct IbsvCacheRelease {
    int holds;
    IbsvCacheRelease() : holds(ibsv_cache_unlock_all()) {}
    ~IbsvCacheRelease() { ibsv_cache_relock(holds); }
    IbsvCacheRelease(const IbsvCacheRelease &) = delete;
    IbsvCacheRelease &operator=(const IbsvCacheRelease &) = delete;
};
#endif

// ---- allocation and load (src/ibsv) --------------------------------------------------------
// 0, or 1 on the first failed allocation (what was allocated stays).
int ibsv_cache_allocate(void);
// Loads the configuration into the cache: 0, or 15 when a step failed (the
// step's line is logged). Needs the counts at 0 (fresh allocation or zero-clear).
int ibsv_cache_create(void);
void ibsv_cache_zeroclear(void);
void ibsv_cache_free(void);
int ibsv_load_clsinfo(void);
int ibsv_load_nodeinfo(void);
int ibsv_load_hbinfo(void);
int ibsv_load_npinfo(void);
int ibsv_load_fstinfo(void);
int ibsv_load_grpinfo(void);
int ibsv_load_rscinfo(void);
int ibsv_load_moninfo(void);

// ---- access (src/cachectrl) ------------------------------------------------------------
int ibsv_get_srv_stat_cache(const char *srvname, unsigned int *srvstat);
int ibsv_get_srv_stat_ex_cache(const char *srvname, unsigned int *srvstat, unsigned int *srvstat2);
int ibsv_get_ic_stat_ex_cache(const char *srcsrv, const char *icname, const char *srvname,
                              RC_DAT_GET_ICSTAT_OUT *statp);
int ibsv_get_np_stat_ex_cache(const char *srcsrv, const char *npname, int id, unsigned int *npstat);
int ibsv_get_fst_stat_cache(const char *srcsrv, int id, unsigned int *fststat);
int ibsv_get_grp_stat_cache(int priorityid, const char *grpname, RC_DAT_GET_GRPSTAT_OUT *statp);
int ibsv_get_grp_stat_cache_local(const char *grpname, unsigned int *grpstat);
int ibsv_get_grp_elapsedtime_cache(const char *srvname, const char *grpname, int index,
                                   RC_DAT_GET_GRP_ELAPSEDTIME_INFO_OUT *infop);
int ibsv_get_grp_cursrv_cache(const char *grpname, char *srvname);
int ibsv_get_rsc_stat_cache(int priorityid, const char *rscname, RC_DAT_GET_RSCSTAT_OUT *statp);
int ibsv_get_mon_stat_cache(int priorityid, const char *monname, unsigned int *monstat);

int ibsv_set_srv_stat_cache(const char *srvname, unsigned int srvstat);
int ibsv_set_srv_stat_ex_cache(const char *srvname, unsigned int srvstat, unsigned int srvstat2);
int ibsv_set_ic_stat_ex_cache(const char *srcsrv, const char *icname, const char *srvname, unsigned int icstat);
int ibsv_set_np_stat_ex_cache(const char *srcsrv, const char *npname, int id, unsigned int npstat);
int ibsv_set_fst_stat_cache(const char *srcsrv, int id, unsigned int fststat);
int ibsv_set_grp_stat_cache(int priorityid, const char *grpname, unsigned int grpstat);
int ibsv_set_grp_stat_cache_local(const char *grpname, unsigned int *grpstat);
int ibsv_set_grp_elapsedtime_cache(const char *srvname, const char *grpname, int index,
                                   const RC_DAT_GET_GRP_ELAPSEDTIME_INFO_OUT *infop);
int ibsv_set_grp_cursrv_cache(const char *grpname, const char *srvname);
int ibsv_set_rsc_stat_cache(int priorityid, const char *rscname, unsigned int stat);
int ibsv_set_mon_stat_cache(int priorityid, const char *monname, unsigned int stat);

// ---- invalidation and dump ------------------------------------------------------------------
// Every loaded value not cached (values stay); 0.
int ibsv_set_invalid_cachestat_all(void);
// From the level of `cachetype` down (types 4 and 5 start at the same
// level), for server `srvname`: 0, or 1 for a type outside 0 to 6. A server
// that is not loaded: everything is invalidated (logged), 0. With local flag
// 2 and the local server's name every other server is told first
// (ibsv_set_invalid_cachestat_othersrv).
int ibsv_set_invalid_cachestat(const char *srvname, int cachetype, int localflag);
// Tells every loaded server but the local one to invalidate what it holds
// about the local server (the peer talk "set cache invalid"). Until the peer
// talks are built, each server is handed to ibsv_cache_peer_notice when set.
void ibsv_set_invalid_cachestat_othersrv(void);
extern int (*ibsv_cache_peer_notice)(const char *srvname);
// Writes the cache to <install>/log/dmp.ibsv: 0, or 14 when it cannot be opened.
int ibsv_dump_cache(void);
