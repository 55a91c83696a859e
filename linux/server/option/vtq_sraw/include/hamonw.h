// Monitor-wrapper framework (library hamonw): the program frame of the
// resident wrapper agents vtq_psrw and vtq_jraw. A wrapper checks nothing
// itself: it keeps an outside agent running for its monitor and keeps the
// monitor's alive tick fresh in the resource table.
//
// Start: `<agent> --monitor -n <monitor>`. hamonw_main checks the options,
// finds the monitor's type in the configuration (g_type), checks for root,
// installs the signal handling, lets the wrapper read its settings
// (hamonw_getprop), hands off to a resident child whose pid it publishes in
// the resource table, and runs the wrapper's loop (hamonw_domonitor) there.
//
// Exit codes: first process 0 (its child's pid is in the table), 1 (the child
// did not publish its own pid within 25 seconds, or ended before it did);
// either process 190 when a start-up step failed; the child 0 after a stop
// signal, 100 (vtq_psrw) / 101 (vtq_jraw) when its loop ended on an error.
//
// Inner results (never exit codes by themselves): HAMONW_ERR_*.
//
// Everything runs on one thread per process; the signal handler only records
// the first stop signal (g_sig, g_sig_usr1_flg, g_sig_other_flg).
#pragma once

#include <sys/types.h>

#include <atomic>

// ---------------------------------------------------------------- sizes
#define HAMONW_MONNAME_SIZE 32
#define HAMONW_PATH_SIZE 1024
#define HAMONW_TYPE_SIZE 32
#define HAMONW_CMDLINE_SIZE 2048
#define HAMONW_MAXENV 512     // environment entries prcfork refuses at and above
#define HAMONW_HANDOFF_TRIES 25

// ---------------------------------------------------------------- results
#define HAMONW_ERR_NOTROOT 3
#define HAMONW_ERR_USERLOG 5
#define HAMONW_ERR_XML 4
#define HAMONW_ERR_OPTION 6
#define HAMONW_ERR_NOMON 7
#define HAMONW_ERR_FORK 8
#define HAMONW_ERR_NOPROC 9
#define HAMONW_ERR_SIGNALED 10
#define HAMONW_ERR_INSTPATH 13
#define HAMONW_ERR_PPID 14
#define HAMONW_ERR_MANYENV 20
#define HAMONW_ERR_WAITPID 21
#define HAMONW_ERR_NOMEM 23
#define HAMONW_ERR_PROC 24
#define HAMONW_ERR_CHDIR 25
#define HAMONW_ERR_ENVBLK 27
#define HAMONW_ERR_GETDESCRIPT 28
#define HAMONW_ERR_GETMONRET 29
#define HAMONW_ERR_SHMRM_INIT 30
#define HAMONW_ERR_SHMRM_TERM 31
#define HAMONW_ERR_SETMONRET 33
#define HAMONW_ERR_SETMONPID 34
#define HAMONW_ERR_TIMEOUT 36
#define HAMONW_ERR_ENUMSIZE 99

#define HAMONW_EXIT_INIT 190
#define HAMONW_EXIT_PSRW 100
#define HAMONW_EXIT_JRAW 101

// Monitor result that asks for the outside monitor to be started again.
#define HAMONW_RESTART_REQUEST 191

// Steps done by xml_init (g_xmlstep).
#define HAMONW_XMLSTEP_INIT 0x1
#define HAMONW_XMLSTEP_POLICY 0x2
#define HAMONW_XMLSTEP_CONFIG 0x10

// ---------------------------------------------------------------- records
typedef struct _HAMONW_INFO {
    char monname[HAMONW_MONNAME_SIZE];  // at most 31 characters
    char cmdpath[HAMONW_PATH_SIZE];     // the command the wrapper runs
    char userlog[HAMONW_PATH_SIZE];     // vtq_psrw: parameters/userlog
    int interval;                       // seconds between two passes
    int timeout;                        // seconds one command may run (vtq_psrw)
    int paramnum;                       // reserved
    char params[HAMONW_PATH_SIZE];      // reserved
} HAMONW_INFO, *PHAMONW_INFO;

// ---------------------------------------------------------------- state
extern char g_type[HAMONW_TYPE_SIZE];  // module word, then the monitor's type
extern int g_stopto;                   // seconds prckill waits after SIGTERM
extern pid_t g_pid;                    // kill target of the running command; 0 none
extern int g_xmlstep;
extern int g_stopsig;                  // the configured stop signal (default SIGTERM)
// The first stop signal and its kind, written only by hamonw_sigh.
extern std::atomic<int> g_sig;
extern std::atomic<int> g_sig_usr1_flg;
extern std::atomic<int> g_sig_other_flg;
static_assert(std::atomic<int>::is_always_lock_free, "signal flags must be lock-free");

// ---------------------------------------------------------------- tracing
// Lines go to the trace log opened by traceopen (module word); format
// arguments are the framework's own, outside text is only an argument.
#define HW_TRACE(level, ...) trace((level), __FILE__, __LINE__, __func__, __VA_ARGS__)
#define HW_ENTER() HW_TRACE(8, "<<< ENTER >>>")
#define HW_EXIT(ret) hamonw_trace_exit(8, __FILE__, __LINE__, __func__, (ret))
#define HW_EXIT_VOID() HW_TRACE(8, "<<< EXIT >>>")
#define HW_ENTER16() HW_TRACE(16, "<<< ENTER >>>")
#define HW_EXIT16(ret) hamonw_trace_exit(16, __FILE__, __LINE__, __func__, (ret))
int hamonw_trace_exit(int level, const char *file, int line, const char *func, int ret);

// ---------------------------------------------------------------- framework
// The whole program: start-up, hand-off, the wrapper loop, clean-up.
// module: "psrw" or "jraw". Returns the exit code.
int hamonw_main(int argc, char **argv, const char *module);
// 0 or 6; fills monname (32 bytes).
int hamonw_ckopt(int argc, char **argv, char *monname);
// 0, 7, or the enumeration's failure (4, 23, 99); sets g_type.
int hamonw_monexist(const char *monname);
void hamonw_signal(void);
// Child: 0, 4, 25 or 34. First process: 8 when fork fails; otherwise it ends
// inside (exit 0 or 1).
int hamonw_daemon(const char *monname);
// 0 when the process exists, 9 otherwise.
int hamonw_pidw(pid_t pid);
// First child of pid in /proc (alphabetical order of the names): 0, 9 none,
// 24 /proc not readable.
int hamonw_getprccpid(pid_t pid, int *cpid);
// Parent pid from /proc/<pid>/stat, read after the command name's last ')'
// (a name may hold blanks and parentheses): 0 or 14.
int hamonw_getprcppid(pid_t pid, int *ppid);
// The parent pid from the text of a /proc/<pid>/stat file (NUL-ended; cut
// into pieces), `what` naming it in the trace: 0 or 14.
int hamonw_parse_ppid(char *buf, const char *what, int *ppid);
// The process environment as a new double-NUL list whose PATH entries (name
// matched without regard to case, written "PATH=") start with the directory of
// info->cmdpath and ':'. NULL on failure; free with blkenvfree.
char *hamonw_mkenvblk(PHAMONW_INFO info);
// Stops the running command g_pid and then its parent, unless that is us.
void hamonw_kill(void);
// Closes every descriptor above 2; async-signal-safe (used between fork and exec).
void fdclose(void);
// Runs "/bin/sh -c <cmdline>" in a child leading its own process group, with
// env (a double-NUL list) as environment, or the inherited one when NULL.
// 0 with *pid set, 8 fork failed, 20 512 or more environment entries.
int prcfork(const char *cmdline, const char *env, pid_t *pid);
// SIGTERM, up to g_stopto checks one second apart, then SIGKILL.
void prckill(pid_t pid);

// Configuration accessors.
int xml_init(const char *type);
int xml_term(void);
int xml_getval(const char *path, int type, void *value, int size);
int xml_getenumsz(const char *path, int *size, int *num);
int xml_getenumval(const char *path, char **list, int *size, int *num);
// Resource-table accessors (type g_type).
int shmrm_init(void);
int shmrm_term(void);
int get_monret(const char *monname, int *ret);
int set_monret(const char *monname, int ret);
int set_monpid(const char *monname);
int get_descript(const char *monname, char *buf, int size);

// Single-quotes text for /bin/sh into out: 0, or -1 when it does not fit.
int hamonw_shquote(const char *text, char *out, size_t size);

// ---------------------------------------------------------------- the wrapper
// Supplied by each program.
int hamonw_getprop(PHAMONW_INFO info);
int hamonw_domonitor(PHAMONW_INFO info);
int hamonw_execcmd(PHAMONW_INFO info, const char *cmdline, int stopflag);
void hamonw_sigh(int sig);
