// Log utility of the system-resource programs (vtqsrmkconf, vtqsraadmin):
// a plain-text trace log with an optional second file (the local syslog),
// size-based archiving of a log file into time-stamped tar.gz archives, and
// a runner for shell commands with a time limit. Each program links its own
// copy; the state is one per process and single-threaded.
//
// Files (type given to lcom_log_init):
//   type 0 (generator, daemon)  <dir>srm_trace.log and <dir>srm_syslog.log
//   type 1 (admin command)      <dir>hasrm_srmadmin.log, no local syslog
// The default directory is <install>/log/ha/sra/. The folders are part of the
// install tree; the utility does not make them (a missing one makes the log
// silent).
//
// Trace line: "<ctime text> <ident>: <message>\n" (ctime without its newline).
// Levels of lcom_putlog: 1 debug (only after lcom_log_debug), 2 trace log
// only, 3 and above trace log and local syslog; 0 and below are not written.
// Every call opens and closes the files, so nothing stays open.
//
// Archives: <file>.YYYYMMDDhhmmss (local time) packed to
// <file>.YYYYMMDDhhmmss.tar.gz by tar; the packed file is removed only once
// its archive exists.
//
// Event messages of module "sra" (ids 104, 109, 110, 128, 129, 137, 138 and
// the value setters' 130 to 136) go through `phandle` when a host has opened
// it with log_init; vtqsrmkconf and vtqsraadmin do not, so they write none.
#pragma once

#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

// Size of the path buffers (a path of up to 562 characters).
#define SRM_LOG_PATH_SIZE 563
// Command time-out the runner uses while srm_util_cmd_timeout is 0 or less:
// without a positive limit it would not wait for its command at all.
#define SRM_UTIL_CMD_TIMEOUT_DEFAULT 60

// Module state.
extern char log_ident[20];                            // identifier in every line
extern char srm_race_log_path[SRM_LOG_PATH_SIZE];     // trace log
extern char srm_local_syslog_path[SRM_LOG_PATH_SIZE]; // local syslog, "" for none
extern int srm_com_debug;                             // level-1 lines wanted
extern int srm_util_cmd_timeout;                      // runner limit, seconds
extern void *phandle;                                 // event log of "sra", or NULL

// Sets the identifier (cut to 19 characters) and the file paths for the
// type, in `dir` (ending with '/') when it is usable, else the default
// directory, and writes "**** TRACE START (<ident>) ****". A NULL dir keeps
// the defaults with "LOG_FILE_PATH is nothing."; a dir of 0 or 512 and more
// characters, a missing one or a non-directory keeps them with a level-5 line.
void lcom_log_init(const char *dir, const char *ident, int type);
// One trace line (format and arguments as printf; callers pass outside text
// as arguments, never as the format). Silent when a file cannot be opened.
void lcom_putlog(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Does nothing.
void lcom_log_fini(void);
// Turns on level-1 lines.
void lcom_log_debug(void);

// Archives `file` when it is larger than `size` bytes, and keeps at most
// `maxfnum` archives by deleting the one whose name sorts first (at most one
// per call). Archives left unpacked by an earlier call are packed first.
// *movetime: set to now when 0, and to the time of the archiving when one
// is made. size 0: nothing is done. interval and type are not used.
// When the archive name of this second is taken already, the file is left
// for a later call (an archive is never overwritten).
// 0, or -1 on a failure (file missing, rename, packing, delete).
int srm_com_logctl(const char *file, time_t *movetime, long size, int maxfnum, int interval, int type);
// tar -czf '<file>.tar.gz' '<file>', then removes file.
// 0 archived and removed, 1 archived but not removed, -1 not archived.
int srm_util_compress(const char *file);
// Runs `cmd` with /bin/sh -c and waits at most srm_util_cmd_timeout seconds
// (SRM_UTIL_CMD_TIMEOUT_DEFAULT while that is 0 or less). 0 it exited with 0;
// 99 it exited with 30, 32 or 33 (a shared-memory access error of the result
// writer); -1 otherwise (another code, a signal, a stop, the time-out, which
// leaves the command running). SIGCHLD is ignored afterwards, so a command
// left running is reaped by the system.
int srm_util_cmd_exec(const char *cmd);
// Generations of the statistics file <install>/perf/system/<name>.cur: when
// it is larger than `size` bytes it becomes <name>.pre, .pre becomes .pre1,
// and so on; the generation number - 2 (counting .pre as 0) is deleted
// instead of moved, so at most number - 1 old generations stay (with number
// 1 or less only .pre, which is replaced). Every step is logged (level 2);
// a failed step is logged and the others still run. A missing .cur file is
// logged ("File is none. ...") and is no failure. 0, or 1 when the install
// directory cannot be read. No program of this system calls it.
int sra_com_statfilectl(const char *name, long size, int number);
// 0 when every character is a decimal digit (an empty text too), -1
// otherwise or for NULL.
int srm_util_check_digit(const char *text);

#ifdef __cplusplus
}

#include <string>
namespace sra {
// A value quoted for /bin/sh: in single quotes, an inner ' as '\''.
std::string shell_quote(const std::string &value);
}  // namespace sra
#endif
