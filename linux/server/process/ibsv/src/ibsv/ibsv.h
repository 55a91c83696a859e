// The information base server daemon: start-up flags, process-wide values,
// start and stop steps, shared-memory readers with defaults.
#pragma once

#include <pthread.h>

#include <atomic>

// Module word of the daemon's log lines.
#define IBSV_FILE "src/ibsv"
#define IBSV_TRACE(level, ...) rc_trace((level), 0, IBSV_FILE, __LINE__, __func__, __VA_ARGS__)

// ---- start-up flags -----------------------------------------------------------
// A flag is 1 once its step has succeeded; the stop undoes exactly those.
enum _init_type {
    XMLLIB = 0,
    ARRAY_MIN = XMLLIB,
    LOG_INIT = 1,
    GET_HOSTNAME = 2,
    LOAD_POLICY_ALL = 3,
    LOAD_POLICY_CLUSTER = 4,
    LOAD_CONFIG = 5,
    LOAD_POLICY_IBSV = 6,
    LOAD_POLICY_APISV = 7,
    LOAD_POLICY_WEBALERT = 8,
    LOAD_POLICY_WEBMGR = 9,
    LOAD_POLICY_REG = 10,
    LOAD_POLICY_HALTP = 11,
    LOAD_POLICY_RC = 12,
    LOAD_POLICY_RM = 13,
    LOAD_POLICY_JRA = 14,
    LOAD_POLICY_MDAGENT = 15,
    LOAD_POLICY_MDDRIVER = 16,
    LOAD_POLICY_FST = 17,
    LOAD_POLICY_HB = 18,
    LOAD_POLICY_NP = 19,
    LOAD_POLICY_MON = 20,
    LOAD_POLICY_RSC = 21,
    TRACE_OPEN = 22,
    SEM_ATTACH = 23,
    SHMCM_ATTACH = 24,
    SHMNM_ATTACH = 25,
    SHMRM_ATTACH = 26,
    APICL = 27,
    PREVINST = 28,
    CACHE_ALLOC = 29,
    CACHE_CREATE = 30,
    APISV = 31,
    REG = 32,
    IB_CONN = 33,
    TH_MAINTE = 34,
    ARRAY_MAX = TH_MAINTE,
};
extern std::atomic<int> init[ARRAY_MAX + 1];

// ---- process-wide values ---------------------------------------------------------
#define IBSV_PATH_LEN 1024
#define IBSV_SRVNAME_LEN 256

extern char rc_localsrvname[IBSV_SRVNAME_LEN];  // host name cut at its first '.'

typedef struct _ibsv_policy_info {
    char instpath[IBSV_PATH_LEN];  // install directory, /root/all/path
    char modpath[IBSV_PATH_LEN];   // the daemon's program path below it, /root/ibsv/path
} ibsv_policy_info;
extern ibsv_policy_info gibsvpolinfo;

// Table limits (policy "all"); the cache sizes its arrays by them.
extern int maxsrvnum, maxhbnum, maxbmchbnum, maxnpnum, maxfstnum, maxrscnum, maxgrpnum, maxmonnum;

extern int gtckconf;                         // clock ticks per second
extern int gdebug;                           // 1 in debug mode
extern int gibsvppid;                        // the parent's process id
extern std::atomic<int> gibsvtermflag;       // 1: stop
extern std::atomic<int> gibsvinvalidreq;     // 1: SIGUSR2 asked to invalidate the whole cache

// Attach flags: 1 while the table is attached; readers answer defaults at 0.
extern std::atomic<int> gsem_isattached, gshmcm_isattached, gshmnm_isattached, gshmrm_isattached;

// Peer-talk gate: the talk client counts itself in and out under the mutex
// and refuses a talk with RC_ERROR_API while the gate is 0.
extern pthread_mutex_t rc_grpint_api_cl_mutex;
extern int rc_grpint_apiclflg;  // 1 while peer talks may start
extern int rc_grpint_apiclcnt;  // peer talks in flight

extern int ibsv_hb_timeout;  // cluster heartbeat time-out, milliseconds
extern char lsbrel[256];     // operating system name probed at start

// The cache lock: one recursive mutex over the status cache, its counts and
// the peer connection handles.
extern pthread_mutex_t ibsv_cachectl_mutex;

// ---- start and stop -----------------------------------------------------------
int ibsv_get_option(int argc, char **argv);
int ibsv_rc_init(void);
int ibsv_init(void);
int ibsv_term(void);
int ibsv_load_policies(void);
int ibsv_get_allpol(void);
int ibsv_get_mypol(void);
int ibsv_dummycheck(void);
int ibsv_chk_previnst(const char *progpath);
void ibsv_get_tckconf(void);
void ibsv_sighandler(int sig);
void ibsv_signal_setup(void);
int ibsv_apisv_init(void);
int ibsv_apisv_term(void);
// The same start and stop in the resource-controller mode (CONN_MODE_RC:
// the local socket <install>/work/rcsv.sock only), answering RC_ERROR_API
// instead of 4 on failure. Nothing in the daemon calls them.
int rc_api_init(void);
int rc_api_term(void);
int ibsv_apicl_term(void);
// The two halves of ibsv_apicl_term: the drain of talks in flight (closes the
// gate) and the end of the client (closes the peers, ends the library).
void ibsv_apicl_drain(void);
int ibsv_apicl_end(void);
int ibsv_reg_init(void);
int ibsv_reg_term(void);
void ibsv_attach(void);
// Operating-system name probe into lsbrel (part of ibsv_apisv_init).
void ibsv_get_lsbrel(void);

// Category type policies (src/rc).
int rc_load_policies(const char *category);
int rc_unload_policies(const char *category);

// ---- cache, peers and maintenance -------------------------------------------
int ibsv_cache_allocate(void);
int ibsv_cache_create(void);
int ibsv_set_invalid_cachestat_all(void);
int ibsv_connect_allsrv(void);
int ibsv_disconnect_allsrv(void);

// ---- peer connections (src/ibsv/ibsv_peer.cpp) -----------------------------------
// The caller holds ibsv_cachectl_mutex. ibsv_connect_allsrv opens a
// connection to every server of the cache but the local one that has none
// (a failure is logged and leaves the handle NULL), releasing the cache lock
// while it connects; ibsv_disconnect_allsrv closes them.
// Both answer 0.
// That server's connection (possibly NULL): 0, or 11 when no cache entry
// has that name (*handle untouched).
int ibsv_get_api_handle(const char *hostname, void **handle);
// Closes and reopens one server's connection: 0 with *handle set; 16 when
// the server is down, 4 on another connect failure, 11 for an unknown name.
int ibsv_reconnect_targethost(const char *hostname, void **handle);
// The same for the talk client, which holds no cache lock while it
// connects: `failed` is the connection that failed (NULL: none); when the
// server's entry already holds another one (a concurrent talk reconnected),
// that one is answered and nothing is closed or opened.
int ibsv_peer_reconnect(const char *hostname, void *failed, void **handle);
// Puts the peer settings in force: the talk time-out /root/cluster/api/timeout
// (180 when unreadable) and the back-off window /root/ibsv/backoff in
// seconds (5 when unreadable; at most /root/ibsv/chkcache/interval). Called
// at start and by every rebuild. The result of apicl_settout.
int ibsv_peer_settings(void);
// Sends the talk "set cache invalid" about the local server to `srvname`
// (the status cache's peer notice).
int ibsv_peer_notice_invalid(const char *srvname);
void *ibsv_maintenance_cache(void *arg);

// ---- shared-memory readers with defaults ---------------------------------------
int ibsv_shmnm_getnodestat(const char *server, int *state);
int ibsv_shmnm_getrscsvstat(const char *type, const char *name, int svid, int *state);
int ibsv_shmnm_getnprscsvstat(const char *type, const char *name, int svid, int *state);
int ibsv_shmrm_getgrpstat(const char *group, int *state);
int ibsv_shmrm_getrscstat(const char *group, const char *type, const char *name, int *state);
int ibsv_shmrm_getmonstat(const char *type, const char *name, int *state);
int ibsv_shmrm_getmonsimuflag(const char *type, const char *name, int *flag);
int ibsv_shmnm_getwaitstat(int *flag);
int ibsv_shmcm_getratio(int *ratio, int *period);
int ibsv_shmcm_getaction(int *action, char *type, char *name);
int ibsv_shmnm_getfstrscstat(int *state);
int ibsv_shmnm_getnpsimu(int *flag, int *flags, int count);
int ibsv_check_srvstat_suspend(int *suspended);
