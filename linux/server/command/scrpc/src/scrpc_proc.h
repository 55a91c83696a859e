// Process lookups of vtqscrpc in /proc, and the command's trace log handle
// that they (and the rest of the command) write to.
//
// A process's parent is read from /proc/<pid>/stat: the field after the
// state that follows the command name. The name is taken as everything up
// to the last ')' of the file, so a name holding blanks or parentheses does
// not shift the fields.
#pragma once

#include <sys/types.h>

// The command's trace log (log_init "scrpc"); none: nothing is logged.
extern void *scrpccmdloghandle;

// The parent of `pid` into *ppid: 0; 2 when the stat file cannot be
// opened, read or parsed (each logged).
int scrpc_getprcppid(pid_t pid, pid_t *ppid);
// The first process, in the alphabetical order of the /proc listing, whose
// parent is `pid`, into *cpid: 0; 2 when /proc cannot be listed; 3 when no
// child is found. Entries that cannot be read are logged and skipped.
int scrpc_getprccpid(pid_t pid, pid_t *cpid);
