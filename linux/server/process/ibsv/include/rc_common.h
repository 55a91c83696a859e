// Small shared operations of the information base server, also linked by
// other programs (static library `ibsvcommon`):
//   - double-NUL string lists ("blocks"): items are NUL-terminated strings
//     stored back to back, one more NUL after the last item ends the list;
//     the empty list is two NUL bytes and an item is never empty;
//   - white-space trimming, a realloc that frees on failure, a thread start
//     that retries;
//   - running a shell command in a child and stopping it again;
//   - the failover reason texts.
// The list operations that write take the size of the buffer they write to
// and never write past it.
//
// Log lines of this module go to the sink set with rc_common_set_log (none
// by default), so the library needs no log library of its own.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <sys/types.h>
#include <time.h>

#include "rc_blk.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- log sink -------------------------------------------------------------
// level: 1 error, 2 warning, 4 information, 8 detail; text is plain data.
typedef void (*rc_common_logfn)(int level, int line, const char *func, const char *text);
void rc_common_set_log(rc_common_logfn fn);

// ---- module settings (0 unless the program sets them) ---------------------
extern int rc_nomem_retry;     // retries after a failed fork or thread start
extern int rc_nomem_interval;  // milliseconds between retries
extern int rc_thread_stacksz;  // thread stack size in bytes; 0 keeps the default

// ---- double-NUL lists: rc_blk.h ------------------------------------------

// ---- strings, memory, threads ---------------------------------------------
// Removes leading and trailing white space (space, \t, \n, \v, \f, \r) in
// place; only the first 1023 characters of the input are kept. Answers 0.
int rc_cutspace(char *str);
// Does nothing; called in a forked child before the new program starts.
void fdclose(void);
// realloc; on failure the old buffer is released and NULL answered, so the
// caller only drops its pointer. A size of 0 is taken as 1.
void *rc_realloc(void *buf, size_t size);
// pthread_create that retries rc_nomem_retry times, rc_nomem_interval ms
// apart; answers 0 or the thread library's last error.
int rc_pthread_create(pthread_t *th, pthread_attr_t *attr, void *(*func)(void *), void *arg);

// ---- child processes ------------------------------------------------------
// Maximum number of items of an environment list handed to prcfork.
#define RC_PRCFORK_MAXENV 511
// Runs "/bin/sh -c <cmdline>" in a child that leads a new process group.
// env: a list whose items become the child's environment, or NULL to inherit.
// Answers 0 with the child's pid, or -1.
int prcfork(const char *cmdline, const char *env, pid_t *pid);
// As prcfork; the child also unblocks signals 1 to 30 and sets them to default.
int prcfork_siginit(const char *cmdline, const char *env, pid_t *pid);
// As prcfork; the child's standard error goes to a pipe whose read end is
// handed out in *errfd.
int prcfork_pipestderr(const char *cmdline, const char *env, pid_t *pid, int *errfd);
// Stops a child: SIGTERM, up to four seconds, SIGKILL, up to four seconds.
// Answers 0 once the child has ended and is reaped, else -1.
int prckill(pid_t pid);

// ---- event-log command ---------------------------------------------------------
// Settings (0 or empty unless the program sets them).
extern char rc_elog_path[1024];     // the command's full path
extern char rc_elog_arcpath[1024];  // archive directory ("-o")
extern int rc_elog_rotate;          // number of archives ("-r")
extern int rc_elog_pattern;         // bit 1: "-l", bit 2: "-d"
extern int rc_elog_reset;           // seconds between two runs; 0 = no limit
extern long rc_tckconf;             // clock ticks per second
extern clock_t rc_elog_clock;       // clock of the last run, 0 = none yet
// Starts the event-log command on a detached thread (one run at a time):
// 0 started, 1 not started (too soon after the last run, or no thread).
int rc_cmdelog(void);
// The thread: runs the command once and waits for it.
void *rc_cmdelogth(void *arg);

// ---- failover reason texts ------------------------------------------------
void rc_make_msg_anm(int funcno, int monnum, int grpnum, int ret, int size, char *buf);

#ifdef __cplusplus
}
#endif
