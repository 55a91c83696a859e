// Small shared operations of the information base server (static library
// `ibsvcommon`, used by vtqibsv): white-space trimming, a realloc that frees
// on failure, a thread start that retries, the event-log command and the
// failover reason texts. It builds on the shared utilities of
// linux/server/common/util (library cmnutil), whose headers it includes:
// the double-NUL lists (rc_blk.h), the child helpers and the retry settings
// (rc_prc.h) and the log sink (rc_utillog.h).
//
// Log lines of this module go to the sink set with rc_common_set_log (none
// by default), so the library needs no log library of its own.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <sys/types.h>
#include <time.h>

#include "rc_blk.h"
#include "rc_prc.h"
#include "rc_utillog.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- log sink: rc_utillog.h; retry settings, child processes: rc_prc.h -----

// ---- module settings (0 unless the program sets them) ---------------------
extern int rc_thread_stacksz;  // thread stack size in bytes; 0 keeps the default

// ---- double-NUL lists: rc_blk.h ------------------------------------------

// ---- strings, memory, threads ---------------------------------------------
// Removes leading and trailing white space (space, \t, \n, \v, \f, \r) in
// place; only the first 1023 characters of the input are kept. Answers 0.
int rc_cutspace(char *str);
// realloc; on failure the old buffer is released and NULL answered, so the
// caller only drops its pointer. A size of 0 is taken as 1.
void *rc_realloc(void *buf, size_t size);
// pthread_create that retries rc_nomem_retry times, rc_nomem_interval ms
// apart; answers 0 or the thread library's last error.
int rc_pthread_create(pthread_t *th, pthread_attr_t *attr, void *(*func)(void *), void *arg);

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
