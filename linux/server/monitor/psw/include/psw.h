// vtqpsw, the process-name monitor agent: records, shared state and the
// calls of its modules.
//
//   psw_main.cpp   start-up, options, monitor lookup, signals, monitor keys,
//                  resident hand-off, final clean-up
//   psw_mon.cpp    supervision loop, check thread, shared values, wrappers
//   psw_proc.cpp   /proc reader, name matching, snapshot, binding, count mode
//   psw_pslog.cpp  the process log shared by every agent of the server
//
// Everything but main() is in the library pswcore, which the tests and the
// benchmark link.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <climits>
#include <csignal>
#include <cstddef>
#include <ctime>

#include "traceopen.h"  // before trace.h: the monitors' traceopen(char *)
#include "trace.h"

// ---------------------------------------------------------------- sizes
#define PSW_MONNAME_SIZE 33
#define PSW_TYPE_SIZE 33
#define PSW_PNAME_SIZE 1025
#define PSW_PNAME_NUM 64
#define PSW_PENT_NUM 64
#define PSW_PENT_NAME_SIZE 1028
#define PSW_CMD_SIZE 4100
#define PSW_CMDLINE_MAX 4096
#define PSW_UCOMM_MAX 15
#define PSW_PAGE_RECORDS 1000
#define PSW_RETRY 6
#define PSW_PROC_STS_BOUND 102
#define PSW_PIDLIST_EXTRA 256
#define PSW_DESCRIPT_SIZE 128

// State of a process record (pst_stat).
#define PSW_PST_SLEEP 1
#define PSW_PST_RUN 2
#define PSW_PST_ZOMBIE 4
#define PSW_PST_IDLE 5
#define PSW_PST_OTHER 6

// Kinds of the shared values (psw_get_global_var ...).
#define PSW_KIND_THREAD_STAT 1
#define PSW_KIND_ERROR_CODE 2
#define PSW_KIND_WARN_CNT 3
#define PSW_KIND_ERR_PID 4
#define PSW_KIND_ERR_PNAME 5
#define PSW_KIND_ERR_PROC_NUM 6
#define PSW_KIND_ERR_PROC_CNT 7
#define PSW_KIND_THREAD_END 8
#define PSW_KIND_PSLOG_OUTPUT 9
#define PSW_KIND_PSLOG_STATUS 10

// States of a check run (kind 1).
#define PSW_STAT_START 0
#define PSW_STAT_CHECKING 1
#define PSW_STAT_COMPLETE 2
#define PSW_STAT_ENDED 3
#define PSW_STAT_REPORTED 4

// Inner causes (kind 2) and frame results.
#define PSW_ERR_TIMEOUT 10
#define PSW_ERR_DOWN 11
#define PSW_ERR_COUNT 12
#define PSW_ERR_OPTION 13
#define PSW_ERR_NOMON 14
#define PSW_ERR_FORK 17
#define PSW_ERR_NOPROC 18
#define PSW_ERR_HANDOFF 19
#define PSW_ERR_SHMRM_INIT 20
#define PSW_ERR_SHMRM_TERM 21
#define PSW_ERR_SETDESCRIPT 22
#define PSW_ERR_SETMONRET 23
#define PSW_ERR_SETMONPID 24
#define PSW_ERR_GETDESCRIPT 25
#define PSW_ERR_GETMONRET 26
#define PSW_ERR_NOMEM 30
#define PSW_ERR_CHDIR 31
#define PSW_ERR_THREAD_CREATE 40
#define PSW_ERR_THREAD_ATTR 42
#define PSW_ERR_XML 50
#define PSW_ERR_TIMES 51

// Results written to the resource table and exit codes.
#define PSW_RET_TIMEOUT 100
#define PSW_RET_INTERNAL 101
#define PSW_EXIT_INIT 190
#define PSW_EXIT_NOTRECONF 10

// ---------------------------------------------------------------- records
typedef struct _ICD_pent ICD_pent;

typedef struct _PSW_PNAME {
    char name[PSW_PNAME_SIZE];
} PSW_PNAME;

// The agent's settings.
typedef struct _PSW_INFO {
    char monname[PSW_MONNAME_SIZE];
    int stoptimeout;
    int interval;
    int timeout;
    int reconfirmation;
    int delaywarn;
    int margin;
    int proc_count;
    int paramnum;
    int logflag;
    unsigned long pslogsize;
    int getproccnt;
    int to_notreconfirmation_use;
    PSW_PNAME pname_str[PSW_PNAME_NUM];
    ICD_pent *p_pent_str_top;
} PSW_INFO;

// One process record of the reader.
typedef struct _pst_status {
    unsigned long pst_idx;
    uid_t pst_uid;
    pid_t pst_pid;
    pid_t pst_ppid;
    time_t pst_start;
    unsigned int pst_stat;
    unsigned int pst_gid;
    char pst_cmd[PSW_CMD_SIZE];
    char pst_ucomm[PSW_UCOMM_MAX + 1];  // 15 characters and the NUL
    int lx_swapout;
} pst_status;

typedef struct _psw_timestruc {
    long tv_sec;
    long tv_nsec;
} psw_timestruc;

typedef struct _psw_lwpsinfo {
    char pr_sname;
} psw_lwpsinfo;

// The raw record of /proc/<pid>/stat and cmdline.
typedef struct _psinfo {
    int pr_pid;
    int pr_ppid;
    int pr_uid;
    int pr_gid;
    psw_timestruc pr_start;
    psw_lwpsinfo pr_lwp;
    char pr_psargs[PSW_CMD_SIZE];
    char pr_ucomm[19];
    int lx_swapout;
} psinfo;

// One node of the process snapshot. A node is allocated on its own with
// room for its own command line only: pst_cmd holds at most PSW_CMD_SIZE - 1
// characters, but only the text and its NUL are allocated, followed by the
// copy pst_cmd_option points to. So a snapshot of 10,000 processes takes a
// few megabytes of fresh memory, not 80: every page a pass touches for the
// first time costs as much as reading a process in a virtual machine.
// Nodes made elsewhere with sizeof(ICD_proc) are as good.
typedef struct _ICD_proc {
    struct _ICD_proc *next_ptr;
    pid_t pst_pid;
    pid_t pst_ppid;
    long pst_uid;
    long pst_start_time;
    long pst_stat;
    int lx_swapout;
    int target;
    int oldestYN;
    const char *pst_cmd_option;  // copy of the command line (at most PSW_CMDLINE_MAX - 1 characters)
    char pst_cmd[PSW_CMD_SIZE];  // last: allocated to the text's length
} ICD_proc;

// The check thread's resources.
typedef struct _PSW_THRDRSC {
    ICD_proc *proc_list_head_ptr;
    ICD_proc *proc_list_cur_ptr;
    int *pid_list;
} PSW_THRDRSC;

// A watched entry.
struct _ICD_pent {
    ICD_pent *next_ptr;
    char pname[PSW_PENT_NAME_SIZE];
    pid_t pid;
    int proc_sts;
    long pstart_time;
    char include_str[PSW_PNAME_SIZE];
};

// ---------------------------------------------------------------- globals
extern PSW_INFO *g_pinfo;
extern char g_type[PSW_TYPE_SIZE];
extern pst_status *g_pst_p;
extern int g_shmcmflag;
extern int g_xmlstep;
// Stop request, written only by psw_sigh.
extern std::atomic<int> g_sig;
extern std::atomic<int> g_sig_usr1_flg;
extern std::atomic<int> g_sig_other_flg;
static_assert(std::atomic<int>::is_always_lock_free, "signal flags must be lock-free");

// Trace through the trace module, never cancelled half-way (the log
// library's locks are not released by a cancelled thread).
#define PSW_TRACE(level, ...)                                        \
    do {                                                             \
        int psw_old_cancel_;                                         \
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &psw_old_cancel_); \
        trace((level), __FILE__, __LINE__, __func__, __VA_ARGS__);   \
        pthread_setcancelstate(psw_old_cancel_, nullptr);            \
    } while (0)
#define PSW_ENTER() PSW_TRACE(8, "<<< ENTER >>>")
#define PSW_EXIT(ret) psw_trace_exit(__FILE__, __LINE__, __func__, (ret))
long psw_trace_exit(const char *file, int line, const char *func, long ret);

// ---------------------------------------------------------------- psw_mon.cpp
int psw_domonitor();
void *psw_monthread(void *arg);
void psw_cleanup_handler(void *arg);
int psw_get_global_var(int kind);
void psw_set_global_var(int kind, int value);
char *psw_get_global_var_str(int kind, char *buf);
void psw_set_global_var_str(int kind, const char *text);
void psw_shmcm_getratio(int *ratio, int *period);
int psw_mutex_init();
void psw_mutex_destroy();

int xml_init(const char *module);
int xml_term();
int xml_getval(const char *path, int type, void *value, int size);
int xml_getenumsz(const char *path, int *size, int *count);
int xml_getenumval(const char *path, char **list, int *size, int *count);
int shmrm_init();
int shmrm_term();
int set_monret(const char *monitor, int result);
int set_monpid(const char *monitor);
int set_descript(const char *monitor, const char *text, int size);
int get_descript(const char *monitor, char *buf, int size);
int get_monret(const char *monitor, int *result);

// Text of a confirmed failure's cause into buf (129 bytes); its result.
int psw_cause_report(int cause, char *buf, size_t size);

// ---------------------------------------------------------------- psw_proc.cpp
// Root of the process file system ("/proc"); tests point it at a tree of
// their own. Not thread-safe against readers: set it before reading.
void psw_set_procfs_root(const char *root);
int pstat_getproc(pst_status *buf, size_t elemsize, size_t elemcount, int index);
int pstat_getproc_single_specified(pst_status *buf, size_t elemsize, size_t elemcount, int pid);
// The text of a /proc/<pid>/stat file (NUL-ended; cut into pieces): the
// pid, the name (the process chooses it: blanks and parentheses included,
// cut to PSW_UCOMM_MAX), state, parent and start time in clock ticks since
// boot. 0, or -1 when the fields are not there.
int procfs_parse_stat(char *buf, psinfo *ps, unsigned long long *start_ticks);
int procfs_readstat_wrap(const char *path, psinfo *ps);
int check_digit(const char *text);
int psw_get_pname(const char *cmd, const char *pattern);
int psw_try_create_proc_list(PSW_THRDRSC *rsc);
void psw_free_proc_list(PSW_THRDRSC *rsc);
ICD_proc *psw_get_next_proc_ptr(PSW_THRDRSC *rsc);
int psw_set_pid(ICD_pent *pent, PSW_THRDRSC *rsc);
int psw_check_pid(ICD_pent *pent);
int psw_check_pent_pid(ICD_pent *pent, pid_t pid);
int psw_create_proc_count_list(int *list, int size);
int psw_check_proc_count(int *list, int size);
int psw_set_pid_list(int *list, int size, int processnum, int *found);
int psw_check_pid_list(int *list, int size, int processnum, int *found);
char *psw_get_pname_base(const char *text);
int psw_get_word_size(const char *text);

// ---------------------------------------------------------------- psw_pslog.cpp
int psw_pslog_create_thread(pthread_t *thread);
void *psw_pslog_thread(void *arg);
void psw_pslog_cleanup_handler(void *arg);
int psw_wait_thread(int timeout);

// ---------------------------------------------------------------- psw_main.cpp
int psw_main(int argc, char **argv);
int psw_ckopt(int argc, char **argv);
int psw_monexist();
void psw_signal();
void psw_sigh(int sig);
// pthread_create with the stop signals blocked in the new thread (they are
// taken only by the thread that runs the supervision).
int psw_thread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*fn)(void *), void *arg);
int psw_getprop();
int psw_daemon(const char *monname);
void prckill(pid_t pid);
int psw_pidw(pid_t pid);
