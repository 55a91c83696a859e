// Child processes of the shared utilities (library cmnutil): running a
// shell command line in a child and stopping a child again, for the
// programs of the cluster that run commands this way. Log lines go to the
// sink of rc_utillog.h.
//
// Contract:
// - prcfork runs "/bin/sh -c <cmdline>" in a child that leads a new process
//   group. env: a double-NUL list (rc_blk.h) whose items become the child's
//   environment, or NULL to inherit. A list of more than RC_PRCFORK_MAXENV
//   items is refused ("too many envs(%d).", errno ENOMEM, -1). A failed
//   fork is retried rc_nomem_retry times, rc_nomem_interval ms apart.
//   Answers 0 with the child's pid in *pid, or -1.
// - Everything the child needs is prepared before the fork; between fork
//   and exec the child makes only async-signal-safe calls (fdclose, signal
//   set-up, dup2, setpgid, exec) and ends with 127 when the exec fails.
// - prcfork_siginit: as prcfork; the child also unblocks signals 1 to 30
//   and sets them to their default action.
// - prcfork_pipestderr: as prcfork; the child's standard error goes to a
//   pipe whose read end (close-on-exec) is handed out in *errfd.
// - prckill stops a child: SIGTERM, up to four looks one second apart,
//   SIGKILL, four more looks. 0 once the child has ended and is reaped,
//   else -1. A pid of 0 or less is refused (-1): no group and no "every
//   process" is ever signalled.
// - fdclose does nothing; it is the hook the fork operations call in the
//   child before the new program starts.
// - The programs with child helpers of their own under these names (the
//   monitor-wrapper framework, the process-name agent) do not take them
//   from this library: they use only the lists, whose object does not hold
//   these names.
#pragma once

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// Module settings (0 unless the program sets them).
extern int rc_nomem_retry;     // retries after a failed fork or thread start
extern int rc_nomem_interval;  // milliseconds between retries

// Maximum number of items of an environment list handed to prcfork.
#define RC_PRCFORK_MAXENV 511

void fdclose(void);
int prcfork(const char *cmdline, const char *env, pid_t *pid);
int prcfork_siginit(const char *cmdline, const char *env, pid_t *pid);
int prcfork_pipestderr(const char *cmdline, const char *env, pid_t *pid, int *errfd);
int prckill(pid_t pid);

#ifdef __cplusplus
}
#endif
