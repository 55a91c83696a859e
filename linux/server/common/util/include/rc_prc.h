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
// - The child is started through vtqproc (vtq_proc.h) and handed over to
//   the caller, who waits for it (waitpid) or stops it with prckill. It
//   keeps only descriptors 0, 1 and 2 (and the stderr pipe below); between
//   fork and exec it makes only async-signal-safe calls. prcfork and
//   prcfork_pipestderr leave the caller's signal dispositions and mask as
//   they are (an ignored signal stays ignored in the script). When
//   /bin/sh cannot be run, the child (exit 127) is reaped already and the
//   call answers -1 ("exec(/bin/sh) failed(%d).", errno set).
// - A program whose SIGCHLD is ignored cannot start a child here (-1,
//   errno ECHILD): its children would be reaped behind the caller's back.
// - prcfork_siginit: as prcfork; the child also gets every signal (1 to 30
//   and the others) at its default action and an empty mask.
// - prcfork_pipestderr: as prcfork; the child's standard error reaches the
//   descriptor handed out in *errfd (close-on-exec, read only; a stream
//   socket). A thread of the library reads the child's stderr pipe as it
//   comes, so the child never stalls on it, also while the caller only
//   waits for the child before it reads. What the caller has not read yet
//   is kept up to RC_PRCFORK_ERRKEEP bytes (besides what the socket holds):
//   of more, the first and the last halves are kept and a line
//   "[... N bytes dropped ...]" stands between them. A caller that never
//   falls that far behind (one that reads until the end before it waits,
//   or that waits for a child that wrote no more than that) gets every
//   byte. The descriptor reaches its end
//   when the child (and whatever it left holding its stderr) has closed
//   stderr and everything kept has been read. A caller may close it at any
//   time: the rest is read and dropped, no SIGPIPE reaches the caller or
//   the child.
// - prckill stops a child: SIGTERM, up to four looks one second apart,
//   SIGKILL, four more looks. 0 once the child has ended and is reaped,
//   else -1. A pid of 0 or less is refused (-1): no group and no "every
//   process" is ever signalled.
// - fdclose does nothing; kept for callers of the module. The children
//   started here keep no other descriptor anyway.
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
// Bytes of a child's standard error that prcfork_pipestderr keeps for a
// caller that does not read them yet.
#define RC_PRCFORK_ERRKEEP (1024 * 1024)

void fdclose(void);
int prcfork(const char *cmdline, const char *env, pid_t *pid);
int prcfork_siginit(const char *cmdline, const char *env, pid_t *pid);
int prcfork_pipestderr(const char *cmdline, const char *env, pid_t *pid, int *errfd);
int prckill(pid_t pid);

#ifdef __cplusplus
}
#endif
