// Log library: per-module trace logs, event messages, command messages,
// rotating plain logs and performance logs, all under <install>/log.
// Every call is thread-safe; a NULL handle makes writes harmless no-ops.
//
// Files (<install> is the install directory, vtq_get_installdir):
//   <install>/log/<module>.log         trace log of a module (log_init)
//   <install>/log/<module>.log.1       its previous generation
//   <install>/log/event.log            event messages of every module (+ .1)
//   <install>/log/alert.log            log_cmdwrite destination "alert" (+ .1)
//   <install>/log/userlog.log          log_cmdwrite destination "userlog" (+ .1)
//   <install>/work/cmdlog/mail.spool   log_cmdwrite "mail", read by the event service
//   <install>/work/cmdlog/trap.spool   log_cmdwrite "trap", read by the event service
//   <install>/work/logparam/<type>     log_chg_param request for the event service
//   <dir>/<name>, <name>.1 .. .N       rotating plain log (log_util_init)
//   <install>/perf/<kind>/<type>.perf  performance log (log_util_perf_init)
//   <dir>/.<file>.lock                 lock file beside each rotated file
//
// Trace record (one line, one write(2)):
//   YYYY/MM/DD hh:mm:ss.mmm [<pid>:<tid>] <LEVEL> <file>:<line> <func>: <text>
// LEVEL is ERROR, WARN, INFO, DETAIL, TRACE, FINE (levels 1..32), EVENT
// (0x8000) or Lxxxx (hex) for any other bit; a NULL file or func shows "-".
// An event record's text is "[<eid>] <catalogue text>". Carriage returns and
// line feeds inside a text become blanks (trailing ones are dropped), so each
// record stays one line. The text is cut at 4095 bytes.
//
// Event log record (event.log):
//   YYYY/MM/DD hh:mm:ss.mmm [<pid>:<tid>] <module> <eid>: <catalogue text>
//
// Rotation: before a record is appended, when the file is not empty and the
// record would take it past its size limit, <f>.<N-1> .. <f>.1 move one
// generation up, <f> becomes <f>.1 and a new <f> is started; a file thus
// never grows past its limit (a record longer than the limit is cut to it).
// Writers of all processes serialise the size check, the rotation and the
// append with flock(2) on the lock file <dir>/.<file>.lock, and threads of a
// process with a mutex per handle. Files are opened O_APPEND and each record
// is one write(2). A target that is not a regular file (a device, a FIFO) is
// written to as it is: never rotated, no lock file. A handle carried into a
// child by fork() reopens its files there on first use.
#pragma once

#include <stdarg.h>
#include <sys/time.h>

#ifdef __cplusplus
extern "C" {
#endif

// Trace levels (a bit mask); LOG_LEVEL_EVENT writes an event message.
#define LOG_LEVEL_ERR 0x0001
#define LOG_LEVEL_WARN 0x0002
#define LOG_LEVEL_INFO 0x0004
#define LOG_LEVEL_DETAIL 0x0008
#define LOG_LEVEL_TRACE 0x0010
#define LOG_LEVEL_FINE 0x0020
#define LOG_LEVEL_EVENT 0x8000

// Destination slots of log_cmdwrite: nine names of 24 bytes, the list ends at
// the first empty slot.
#define LOG_CMD_DESTNUM 9
#define LOG_CMD_DESTLEN 24
// Longest level word and message of log_cmdwrite.
#define LOG_CMD_LEVELMAX 7
#define LOG_CMD_MSGMAX 511

// Results. 0 is success everywhere. The failure codes stay clear of 2 to 4,
// which the log command uses as exit codes of its own.
#define LOG_SUCCESS 0
#define LOG_ERR_PARAM 1    // bad argument, NULL handle, unknown destination
#define LOG_ERR_IO 12      // a file or folder could not be opened or written
#define LOG_ERR_INSTALL 13 // the install directory is not known
#define LOG_ERR_NOMEM 14
#define LOG_ERR_SERVICE 5  // log_cmdwrite: the event service's spool is not usable

// Defaults.
#define LOG_DEFAULT_SIZE 1000000     // size limit when 0 or less is given
#define LOG_MIN_SIZE 1024            // smaller limits are raised to this
#define LOG_TEXT_MAX 4095            // longest trace / event text
#define LOG_UTIL_RECORD_MAX 481      // log_util_write stores at most this much text

// Kinds of performance logs (log_util_perf_init) and their folders.
#define LOG_PERF_KIND_GROUP 0x10003      // <install>/perf/group/<type>.perf
#define LOG_PERF_KIND_RESOURCE 0x20003   // <install>/perf/resource/<type>.perf
#define LOG_PERF_KIND_MONITOR 0x30003    // <install>/perf/monitor/<type>.perf
#define LOG_PERF_KIND_HEARTBEAT 0x40003  // <install>/perf/heartbeat/<type>.perf

// Start record of one timing of a performance log.
typedef struct _LOG_PERF_INFO {
    struct timeval start;
    int flag;
    int reserve;
} LOG_PERF_INFO, log_perf_info;

// Opens the trace log of `module` (a plain word: letters, digits, '_', '-',
// '.', not starting with '.'; at most 63 characters).
// path NULL or "": <install>/log; otherwise the folder to use instead (a
// relative one is below <install>); the folder is made when missing. The
// event log then lies in that same folder.
// level: the configured level. A record is written when its level has a bit
// at or below the highest bit of `level`: 4 writes errors, warnings and
// information, 8 adds detail, 32 everything. 0 or less writes errors only.
// Event records (LOG_LEVEL_EVENT) are always written.
// size: limit of the trace file in bytes (0 or less: LOG_DEFAULT_SIZE); one
// previous generation <module>.log.1 is kept.
// Result 0 and *handle set, or > 0 (LOG_ERR_*) and *handle NULL.
int log_init(const char *module, void **handle, int level, int size, const char *path);
// Trace record: level, event id, source file, line, function, printf text.
// At LOG_LEVEL_EVENT: event id of the module's catalogue and its parameters
// (fmt may be NULL or a type list such as "%s%d").
// Plain records: fmt is a printf format (callers pass "%s" with text as data).
// Event records: the text comes from the library's catalogue for (module,
// eid). fmt is a type list ("%s", "%s%d", "%s%s%s%d", "" for none) telling how
// to read the parameters; with fmt NULL the catalogue's parameter types tell
// it. An id the catalogue does not know is written as "event <eid>" (with fmt
// NULL no parameter is read). The record goes to the trace file and to
// event.log, and its time is kept for log_get_lastevttime.
// Result 0 (also when the level is filtered out), LOG_ERR_PARAM for a NULL
// handle or a NULL plain fmt, LOG_ERR_IO. errno is left unchanged.
int log_write(void *handle, int level, int eid, const char *file, int line, const char *func,
              const char *fmt, ...);
// Closes the log and frees the handle. 0, or LOG_ERR_PARAM for NULL.
int log_term(void *handle);

// Hands one message to each named destination: "syslog" (syslog(3), priority
// from the level word: err, war, inf, notice, emerg, alert, crit, debug),
// "alert" and "userlog" (a record appended to <install>/log/alert.log or
// userlog.log), "mail" and "trap" (a record appended to
// <install>/work/cmdlog/<dest>.spool, which the outside event service
// delivers). Record: "YYYY/MM/DD hh:mm:ss.mmm <level> <eid> <module>: <msg>"
// (module "-" without a handle). handle may be NULL; with one, the delivery
// is traced at level 8 in its log.
// Results: 0 delivered; 1 (LOG_ERR_PARAM) no destination, an unknown
// destination, a level word over 7 or a message over 511 characters, NULL
// arguments - nothing is delivered; 5 (LOG_ERR_SERVICE) "mail" or "trap" asked
// for and <install>/work/cmdlog is missing and cannot be made, is no folder,
// or is not writable (the event service is taken to be stopped) - nothing is
// delivered; 12 (LOG_ERR_IO) a destination could not be written (the others
// were); 3 the install directory is not known.
int log_cmdwrite(void *handle, char dest[LOG_CMD_DESTNUM][LOG_CMD_DESTLEN], const char *level, int eid,
                 const char *msg);
// Records a requested log setting of module `type` for the outside event
// service: <install>/work/logparam/<type> holds the lines "level=<n>",
// "size=<n>" and "option=<n>" (replaced as a whole). type: a plain word of
// 1 to 31 characters; level -1..65535; size 0 or more.
// 0 accepted, 1 bad argument, 2 not written, 3 no install directory.
int log_chg_param(const char *type, int level, int size, int option);
// Copies the 23-character time "YYYY/MM/DD hh:mm:ss.mmm" of the last event
// record written through the handle into buf (24 bytes). 0; 1 when no event
// was written yet or handle/buf is NULL (buf, when given, gets "").
int log_get_lastevttime(void *handle, char *buf);

// Rotating plain log. name: the file name (no '/'). path NULL or "": the
// file is <install>/log/<name>; a path whose last component is `name` is the
// file itself (unless it is an existing folder); any other path is the
// folder of <name>; a relative path is
// below <install>. Missing folders are made. size: limit in bytes (0 or
// less: LOG_DEFAULT_SIZE); gennum: generations kept, <name>.1 .. <name>.<gennum>
// (1 when less, at most 99). kind, level, option and reserve are accepted and
// not used. 0, or 1 bad argument, 2 the file cannot be opened, 3 no install
// directory.
int log_util_init(const char *name, void **handle, int kind, int level, int size, int gennum, int option,
                  void *reserve, const char *path);
// Appends one record "YYYY/MM/DD hh:mm:ss.mmm <text>" (on a performance
// handle "\"YYYY/MM/DD hh:mm:ss.mmm\",<text>"), the text formatted by fmt and
// cut to its first LOG_UTIL_RECORD_MAX (481) bytes. 0, 1 NULL handle or fmt,
// 2 not written. errno is left unchanged.
int log_util_write(void *handle, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int log_util_term(void *handle);

// Performance log <install>/perf/<folder>/<type>.perf, folder by kind (see
// LOG_PERF_KIND_*); an unknown kind or a type that is no plain word gives 1.
// Rotated at LOG_DEFAULT_SIZE, one generation kept.
int log_util_perf_init(void **handle, const char *type, int kind);
// Notes the start time in info (and sets info->flag to 1). 0, or 1 for NULL.
int log_util_perf_start(LOG_PERF_INFO *info, int option, void *reserve);
// Appends one line, every field in double quotes (an inner '"' doubled):
//   "<start>","<end>","<elapsed ms>","<name>","<instruction>","<result text>","<result>"
// with start and end as YYYY/MM/DD hh:mm:ss.mmm; NULL texts are empty.
// 0, 1 NULL handle or info, 2 not written.
int log_util_perf_end(void *handle, LOG_PERF_INFO *info, const char *name, const char *instruction,
                      const char *result_text, int result, int option, void *reserve);
int log_util_perf_term(void *handle);

#ifdef __cplusplus
}
#endif
