// Shared frame helpers of the heartbeat agents (library cmnhb of the shared
// layer, linked by vtqwitnesshb and vtqobjhb): result codes, the trace log
// handle, the monotonic millisecond clock, time-span arithmetic, host name
// and environment access, and the steps of an agent's frame that do not
// depend on the agent (signals, trace log, process tuning, IPC).
//
// Logging: every module of the agent writes through common_log(), which
// hands its own literal format and the arguments to the log library
// (log_vwrite), so configuration values, host names and environment values
// in a line are only ever arguments and can never act as a format. Before
// the log is open (g_common_loghandle NULL) a line goes nowhere.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

// Results of the agent frame; the returned code becomes the exit code
// (modulo 256: 999 is seen as 231 by the parent).
enum {
    NM_ERR_SUCCESS = 0,
    NM_ERR_DLL_NOT_INITIALIZED = 2,
    NM_ERR_NOT_FOUND_RESOURCE = 4,
    NM_ERR_MEMALLOC_FAILED = 5,
    NM_ERR_GETVALUE = 11,
    NM_ERR_ENUMNPRSC = 28,
    NM_ERR_INVALIDARG = 39,
    NM_ERR_INVALID_PARAMETER = 43,
    NM_ERR_CREATETHREAD_FAILED = 51,
    NM_ERR_NOT_FOUND_SERVER = 52,
    NM_ERR_OTHERS = 999,
};

// Cluster status values the heartbeat agents write into the node table.
enum {
    VTQ_STATUS_NORMAL = 0,
    VTQ_STATUS_ONLINE = 1,   // server alive
    VTQ_STATUS_OFFLINE = 2,  // server down
    VTQ_STATUS_CAUTION = 3,
    VTQ_STATUS_ERROR = 4,
    VTQ_STATUS_UNKNOWN = 9,
    VTQ_STATUS_UNUSED = 15,
};

// The agent's trace log; NULL until opened and again after it is closed.
extern void *g_common_loghandle;

// Writes one trace line through log_vwrite (the text is cut at the log
// library's 4095 bytes). Only the agent's own constant formats are passed as
// `fmt`.
void common_log_at(int level, const char *file, int line, const char *func, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
#define common_log(level, ...) common_log_at((level), __FILE__, __LINE__, __func__, __VA_ARGS__)

int common_log_init(const char *modtype, void **pphandle, int level, int size, const char *path);
int common_log_term(void *phandle);
int common_load_config(void);

// gethostname; 0, or 999 after "gethostname() failed (errno=%d)". Not shortened.
int common_gethostname(char *name, size_t len);
int common_compare_hostname(const char *host1, const char *host2);

// Monotonic clock in milliseconds; 0 when the clock cannot be read.
uint64_t common_abstime(void);
void common_unix_timespec(struct timespec *ts);
void common_unix_msec2ts(uint64_t msec, struct timespec *ts);
void common_unix_ts2msec(const struct timespec *ts, uint64_t *msec);
// ts = lts - rts, or zero when lts is not later than rts.
void common_unix_tssub_or_zero(const struct timespec *lts, const struct timespec *rts, struct timespec *ts);

// Environment values at or above this length count as not set.
#define COMMON_ENV_MAX 32768
// Copies the variable into buf when its length is below size: 0. Not set, or
// too long (warning logged): 999. Nothing is copied on failure.
int common_get_env(const char *name, char *buf, size_t size);

// Node-manager callbacks that an agent may be handed by the process that
// loads it: a status notice of a heartbeat resource and the notice that a
// server has failed. The arguments are the agent's own choice of what to
// report; the table only carries the two entry points.
typedef int (*NM_NOTIFY_STATUS)(const char *rscname, int svid, int stat);
typedef int (*NM_FATAL_SERVER)(const char *srvname);

typedef struct _NM_CALLBACK_TABLE {
    NM_NOTIFY_STATUS lpNotifyStatus;
    NM_FATAL_SERVER lpFatalServer;
} NM_CALLBACK_TABLE;

// The node manager's function table: its version, its size in bytes and
// the callbacks.
typedef struct _NM_FUNC_TABLE {
    uint32_t Version;
    uint32_t Size;
    NM_CALLBACK_TABLE Func;
} NM_FUNC_TABLE;

// Copies the two callbacks of `from` into `to` (nothing else of `from` is
// looked at). 0, or NM_ERR_INVALIDARG after "Invalid arg (from=%p,to=%p)"
// (level 4) when either table is NULL. No agent of this system calls it.
int common_set_nmfunc(const NM_FUNC_TABLE *from, NM_CALLBACK_TABLE *to);

// ---- steps of an agent's frame; `kind` names the agent ("witnesshb"), whose
// settings are read under /root/<kind>/.

// Starts the configuration library for kind, loads kind's policy and the
// cluster configuration (with load_config, named load_name in the log),
// each only when its flag is 0 (the flag is set once done). 0, or 999.
int common_unix_xml_init(const char *kind, int *xml, int *pol, int *conf, int (*load_config)(void),
                         const char *load_name);
// Undoes what the flags say is done, in the reverse order, and clears them.
void common_unix_xml_term(const char *kind, int *xml, int *pol, int *conf);

// Signals 1 to 30 ignored but for ILL, ABRT, FPE, KILL, SEGV, TERM, CHLD and
// STOP (default); SIGUSR1 and SIGUSR2 blocked for the signal loop. 0, or 999.
int common_unix_signal_init(void);
// The signal loop: each SIGUSR2 (start) runs on_start, SIGUSR1 (stop) ends
// the loop. 0, or 999 when sigwait fails.
int common_unix_signal_wait(void (*on_start)(void));
// Opens the trace log with /root/<kind>/log/level and size (4 and 1000000
// when absent); nothing when it is open already. 0, or 999.
int common_unix_log_init(const char *kind);
// Closes the trace log (nothing when it is closed). 0.
int common_unix_log_term(void);
// Process tuning from /root/<kind>/: nice, schedule, priority, realtime,
// mlock and thread/stacksize; a missing key keeps its default and is
// logged, a failing setting is logged. 0.
int common_unix_os_init(const char *kind);
// Undoes the memory lock of common_unix_os_init. 0.
int common_unix_os_term(void);
// Attaches the semaphores and the two shared-memory tables, each only when
// its flag is 0 (the flag is set once attached). 0, or 999.
int common_unix_ipc_init(int *sem, int *shmcm, int *shmnm);
// Detaches what the flags say is attached and clears them.
void common_unix_ipc_term(int *sem, int *shmcm, int *shmnm);

// Status writes into the node table for the heartbeat resource rscname of
// the agent kind: skipped when *stored already holds stat and force is 0;
// *stored follows a write. 0 written, 1 not needed, -1 failed (logged).
// The status of server svid for the resource:
int common_unix_set_hbrscsvstat(const char *kind, const char *rscname, int svid, int *stored, int stat, int force);
// The resource's own status:
int common_unix_set_hbrscstat(const char *kind, const char *rscname, int *stored, int stat, int force);

// Whether a resource going online resumes (the cluster's action is a resume,
// or the cluster waits): it then takes over the statuses in the node table.
// A failed read is logged and counts as resume.
bool common_unix_resume_mode(const char *rscname);
// The stored status of server svid for the resource; VTQ_STATUS_OFFLINE when
// it cannot be read (logged).
int common_unix_get_hbrscsvstat(const char *kind, const char *rscname, int svid);
// The resource's stored status; VTQ_STATUS_UNKNOWN when it cannot be read (logged).
int common_unix_get_hbrscstat(const char *kind, const char *rscname);
