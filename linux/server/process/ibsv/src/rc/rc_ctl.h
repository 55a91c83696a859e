// Resource-controller routines: a module with state of its own that the
// daemon carries but does not call (no start-up step, handler or thread of
// vtqibsv uses it; every list below stays absent for the daemon's life).
//
//   cluster termination   rc_term posts a cluster action to the common table
//                         (shmcm_setaction(action, "all", "rc")) and raises
//                         the process manager's notice.
//   cluster actions       rc_update_clsaction_params reads six settings into
//                         the flags below; rc_reload_xml re-reads the
//                         configuration and writes event 514 (disabled) or
//                         515 (enabled) when the result changed.
//   isolation flag        rc_setregterm stores 0/1 in the registry value
//                         ("cluster", /root/reg/cluster/isolate/file); the
//                         caller has started the registry (reg_init). The
//                         registry library refuses a name that is not a
//                         plain word, so the configured file name can never
//                         point outside its folder.
//   server map            rc_alloc_srvmap: one entry per configured server,
//                         at its priority id.
//   parent check          rc_check_exec: is the parent the process manager
//                         (<install>/<pm path>)?
//   server clocks         rc_print_srvtime starts one detached thread that
//                         asks every online peer of the server map for its
//                         clock (talk RC_TALKCTL_GET_LOCALTIME) and logs it.
//                         The talks go through rc_apiclw_rc_talk, so the
//                         caller has set up the API client and the peer
//                         connections of the status cache.
//   lists                 exclusion rules (g_xclrulelist, g_xclrulegrplist),
//                         failover delay (rc_fodelay_list), autonomic
//                         failover groups (g_autonomiclist, release only),
//                         previous servers of the groups (g_grpprevsrvlist).
//   fatal signals         rc_sig_handler (SA_SIGINFO) logs the signal and
//                         its sender and ends the process with exit code 100.
//   performance logs      one per resource type and one for groups.
//
// Trace lines go to the daemon's trace (rc_trace, rc_trace_ex, rc_trace0)
// under module word "src/rc" and the operation's name as label. Results are
// 0 or RC_ERROR_* (rc_api_dat.h) unless said otherwise.
//
// Locks: rc_fodelay_mutex guards the failover-delay entries' thread fields
// while threads are cancelled; the other lists and flags have none (their
// builders run on one thread). The server-time thread only reads the server
// map; a second start while one runs is refused by rc_srvtime_thflag.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <atomic>

#include "rc_api_dat.h"
#include "vtqlog.h"

#define RC_FILE "src/rc"

// Exit code of a process ended by rc_sig_handler.
#define RC_SIG_EXIT_CODE 100

// ---- module state -------------------------------------------------------------
// Cluster-action flags (0/1).
extern int rc_norecovery_rscact;
extern int rc_norecovery_rscdeact;
extern int rc_rm_norecovery;
extern int rc_disable_grpautostrt;
extern int rc_disable_grpautostrt_internal;
extern int rc_nofailover_svdown;
extern int rc_disable_all_clsaction;  // override: every cluster action disabled
extern int rc_normal_end;             // the last termination was a normal end
extern int rc_suspend;                // while set, rc_setregterm does nothing
extern char rc_fstop_env[32];         // forced-stop environment word; "disabled": off
extern int rc_thread_stacksz;         // stack size of started threads; 0 = default

#define RC_SRVNAME_LEN 256
#define RC_OBJNAME_LEN 32

typedef struct _RC_SRVSTAT {
    char srvname[RC_SRVNAME_LEN];
    int srvstat;
    int foflag;
    int fstopflag;
    int fstopsend;
    int fstopret;  // RC_ERROR_OTHER until a forced stop answered
} RC_SRVSTAT;

typedef struct _RC_SRVMAP {
    int num;         // servers
    int fstopuse;    // 1 unless rc_fstop_env is "disabled"
    int fosuppress;  // /root/forcestop/<env>/suppression when fstopuse
    RC_SRVSTAT stats[];  // num entries, index = priority id
} RC_SRVMAP;
extern RC_SRVMAP *rc_srv_map;

// Exclusion rules.
typedef struct _XCLGRP_LIST {
    char grpname[RC_OBJNAME_LEN];
} XCLGRP_LIST;

typedef struct _XCLRULE {
    VTQ_NAME names;           // name, comment, type ("normal"/"high"), priority = order
    int xclgrpnum;            // groups of the rule
    XCLGRP_LIST *xclgrplist;  // NULL when none
} XCLRULE;

typedef struct _XCLRULE_LIST {
    int highnum;
    int normalnum;
    int rulenum;
    XCLRULE rule[];  // rulenum entries in list order
} XCLRULE_LIST;

typedef struct _XCLRULE_GRP {
    char grpname[RC_OBJNAME_LEN];
    int id;  // index of the rule that holds the group; -1 for none
} XCLRULE_GRP;

typedef struct _XCLRULE_GRPLIST {
    int num;
    XCLRULE_GRP list[];
} XCLRULE_GRPLIST;

extern XCLRULE_LIST *g_xclrulelist;
extern XCLRULE_GRPLIST *g_xclrulegrplist;

// Failover delay.
typedef struct _FODELAY {
    char grpname[RC_OBJNAME_LEN];
    char downsrvname[RC_SRVNAME_LEN];
    char fosrvname[RC_SRVNAME_LEN];
    pthread_t pth;
    int bthread;  // 1 while the delay thread runs (the thread clears it)
    int bend;     // 1 once the thread was told to end
    int bneedfo;
    int resttime;
} FODELAY;

typedef struct _FODELAY_LIST {
    int grpnum;
    FODELAY list[];
} FODELAY_LIST;

extern FODELAY_LIST *rc_fodelay_list;
extern pthread_mutex_t rc_fodelay_mutex;

// Autonomic failover.
typedef struct _GRP_LIST {
    char grpname[RC_OBJNAME_LEN];
} GRP_LIST;

typedef int (*RC_AUTONOMIC_FUNC)(void *);
typedef char RC_MONNAME[RC_OBJNAME_LEN];

typedef struct _AUTONOMIC_MONGRP {
    int grpmonnum;
    RC_MONNAME *grpmonlist;
} AUTONOMIC_MONGRP;

typedef struct _AUTONOMIC_FUNC {
    int funcnum;
    RC_AUTONOMIC_FUNC *funclist;
    int blacklistuse;
    int forcefo;
    int srvgrpfo;
    int monnum;
    RC_MONNAME *monlist;
    int mongrpnum;
    AUTONOMIC_MONGRP *mongrplist;
} AUTONOMIC_FUNC;

typedef struct _AUTONOMIC_LIST {
    int grpnum;
    GRP_LIST *grplist;     // grpnum entries
    AUTONOMIC_FUNC *func;  // grpnum entries
} AUTONOMIC_LIST;
extern AUTONOMIC_LIST *g_autonomiclist;

// Previous server of every group.
typedef struct _GRPPREVSRV {
    char grpname[RC_OBJNAME_LEN];
    char srvname[RC_SRVNAME_LEN];
} GRPPREVSRV;

typedef struct _GRPPREVSRV_LIST {
    int num;
    GRPPREVSRV grpprevsrv[];
} GRPPREVSRV_LIST;
extern GRPPREVSRV_LIST *g_grpprevsrvlist;

// Performance logs: entry 0 "group", then one per resource type.
typedef struct _PERFLOG_ENTRY {
    void *handle;  // NULL when its open failed
    char type[RC_OBJNAME_LEN];
} PERFLOG_ENTRY;

typedef struct _PERFLOG_INFO {
    int typenum;
    PERFLOG_ENTRY list[];
} PERFLOG_INFO;
extern PERFLOG_INFO *g_perfloginfo;

// 1 while the server-time thread runs.
extern std::atomic<int> rc_srvtime_thflag;

// ---- operations -------------------------------------------------------------------
// Posts the cluster action of `opt` (1..5, 8..15, 51; see rc_ctl.cpp) to the
// common table, sets rc_normal_end (1 when opt2 is 256) and raises the process
// manager's notice. RC_ERROR_PARAM for another opt (nothing posted);
// RC_ERROR_SHM when the action or the notice cannot be posted.
int rc_term(int opt, int opt2);

// Cluster-action settings; see the top of this file.
int rc_reload_xml(void);
int rc_check_clsaction_disabled(void);
void rc_update_clsaction_params(void);

// Stores the isolation flag (1 when normal_end and rc_normal_end are both
// set): 0, or RC_ERROR_OTHER when the file name is not configured. A failed
// registry write is logged and not reported further.
int rc_setregterm(int normal_end);
int rc_decide_isolated(void);

// Server map: 0, or -1 on any failure (nothing handed out then).
int rc_alloc_srvmap(RC_SRVMAP **map);
void rc_free_srvmap(RC_SRVMAP *map);

// 1 when the parent process runs another program than the process manager,
// else 0 (also when a policy or key cannot be read, or the parent's link).
int rc_check_exec(void);

// Starts the server-time thread: 0 started or already running, 1 when it
// cannot be started. The thread works on a copy of the server map's names
// taken here, so the map may be freed or rebuilt while it runs.
int rc_print_srvtime(void);
// arg: the names rc_print_srvtime took (freed by the thread), or NULL to take
// them from the server map when the thread starts.
void *rc_print_srvtimeth(void *arg);

// Exclusion rules from the group list `grps` (RC_DAT_ENUM_GRP_OUT).
int rc_make_xclrulelist(const RC_DAT_ENUM_GRP_OUT *grps);
int rc_make_xclgrplist(const char *rulename, XCLGRP_LIST **list, int *num);
void rc_free_xclrulelist(void);

// Failover delay.
int rc_make_fodelaylist(const RC_DAT_ENUM_GRP_OUT *grps);
int rc_stop_fodelaythread(void);
void rc_free_fodelaylist(void);

// Groups that use autonomic failover: *list (calloc'd, the caller frees it)
// and *num; *list NULL and *num 0 when none.
int rc_make_grplist(GRP_LIST **list, int *num);
void rc_free_autonomiclist(void);

// Previous servers.
int rc_make_grpprevsrvlist(void);
int rc_set_grpprevsrv(const char *grpname, const char *srvname);
int rc_get_grpprevsrv(const char *grpname, char *srvname);  // srvname: 256 bytes
void rc_free_grpprevsrvlist(void);

// Fatal-signal logger for sigaction with SA_SIGINFO; async-signal-safe.
// Does not return: ends the process with RC_SIG_EXIT_CODE. It builds its
// lines on the stack (about 20 KB with the log call): installed with
// SA_ONSTACK, the alternate stack must hold at least 32 KB.
[[noreturn]] void rc_sig_handler(int signo, siginfo_t *info, void *context);

// Performance logs. rc_perflog_write: 0 written, RC_ERROR_PARAM for a bad
// argument, RC_ERROR_OTHER when the line could not be written (logged).
int rc_perflog_init(void);
int rc_perflog_write(const char *name, const char *type, const char *instruction, const char *result_text,
                     log_perf_info *start, int result);
void rc_perflog_term(void);
