// STAND-IN, to be replaced by the shared single-instance library (cmnsingle,
// linux/server/common/single) once it is on this branch: this header and
// single_standin.cpp are the only two files to swap; the caller is
// cfchk_checkexec in cfchk_main.cpp.
#pragma once

// Whether a process other than the caller runs the executable `exe_path`:
// every all-digit entry of /proc (in alphabetical order, the caller's own pid
// left out) whose /proc/<pid>/exe link equals exe_path. A /proc that cannot
// be listed answers false (the check is skipped).
bool other_instance_running(const char *exe_path);
