// Single-instance check of the operator commands (library cmnsingle): does
// another process run the same program? The commands vtqalttrace,
// vtqregctrl, vtqnpsimu, vtqhealthchk, vtqbwctrl and vtqcfchk call it with
// the path of their own executable, "<install>/<configured path>", and
// print, log and end with their own texts and codes; this library prints
// and logs nothing.
//
// Contract:
// - single_exe_path writes "<instpath>/<modpath>" into buf (size bytes,
//   always NUL-terminated when size > 0): 0, or -1 when the text was cut
//   (the commands format into 1024 bytes and use the cut text as it is).
// - single_scan lists the folder scan->procdir ("/proc" when NULL) in
//   byte-wise order of the names (strcmp, whatever the locale) and looks at
//   every entry whose whole name is a decimal pid (".", "..", "self" and
//   every other name are skipped) other than scan->self (getpid() when 0).
//   For each it reads the link "<procdir>/<name>/exe" (at most 1023 bytes
//   into a zeroed 1024-byte buffer: a longer target is compared by its
//   first 1023 bytes, as single_exe_path cuts the command's own path) and
//   compares it with exepath as text. The first entry that matches ends the
//   scan: scan->found is its pid and the answer 1.
//   No match: 0 and scan->found 0. A link that cannot be read (the process
//   ended meanwhile, a kernel thread, no permission) is skipped; when
//   scan->onskip is set it is called with the link's path, errno and
//   scan->arg first.
//   A folder that cannot be listed skips the check: 0 with scan->listed 0
//   (1 whenever the folder was listed). exepath NULL or empty: 0, nothing
//   listed.
// - single_running(exepath): single_scan over /proc for the calling
//   process, 1 when another process runs exepath, else 0.
// - No state, no signals sent, nothing allocated that outlives a call: safe
//   on any thread.
#pragma once

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SINGLE_PATH_SIZE 1024  // link and path buffers, NUL included

typedef struct _SINGLE_SCAN {
    // in
    const char *procdir;  // folder listed; NULL: "/proc"
    pid_t self;           // pid never taken as the other instance; 0: getpid()
    void (*onskip)(const char *linkpath, int err, void *arg);  // optional
    void *arg;
    // out
    int listed;   // 1 when the folder was listed
    pid_t found;  // pid of the other instance, 0 when none
} SINGLE_SCAN;

int single_exe_path(const char *instpath, const char *modpath, char *buf, size_t size);
int single_scan(const char *exepath, SINGLE_SCAN *scan);
int single_running(const char *exepath);

#ifdef __cplusplus
}
#endif
