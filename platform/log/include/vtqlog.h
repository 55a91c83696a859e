// Log library: per-module trace logs, event messages, command messages,
// rotating plain logs and performance logs.
// Every call is thread-safe; a NULL handle makes writes harmless no-ops.
//
// Files (<install> is the install directory, vtq_get_installdir):
//   <install>/log/<module>.log         trace log of a module (log_init)
//   <install>/log/<module>.log.1       its previous generation
//   <install>/log/event.log            event messages of every module (+ .1)
//   <install>/log/alert.log            log_cmdwrite destination "alert" (+ .1)
//   <install>/log/userlog.log.cur      the user log: log_cmdwrite "userlog";
//   <install>/log/userlog.log.pre      its previous generation
//   <install>/work/cmdlog/mail.spool   log_cmdwrite "mail", read by the event service
//   <install>/work/cmdlog/trap.spool   log_cmdwrite "trap", read by the event service
//   <install>/work/logparam/<type>     log_chg_param request for the event service
//   <dir>/<name>, <name>.1 .. .N       rotating plain log (log_util_init)
//   <install>/perf/cluster/<kind>/<type>.cur   performance log (log_util_perf_init)
//   <install>/perf/cluster/<kind>/<type>.pre   its previous generation
//   <dir>/.<file>.lock                 lock file beside each rotated file
//
// Trace record (one line, one write(2)):
//   YYYY/MM/DD hh:mm:ss.mmm [<pid>:<tid>] <LEVEL> <file>:<line> <func>: <text>
// LEVEL is ERROR, WARN, INFO, DETAIL, TRACE, FINE (levels 1..32), EVENT
// (0x8000) or Lxxxx (hex) for any other bit; a NULL file or func shows "-".
// A file given as an absolute path (__FILE__) shows by its last component
// ("hbdev.cpp"); any other file text is written as given ("src/api").
// An event record's text is "[<eid>] <catalogue text>". Carriage returns and
// line feeds inside a text become blanks (trailing ones are dropped), so each
// record stays one line. The text is cut at 4095 bytes.
//
// Event log record (event.log):
//   YYYY/MM/DD hh:mm:ss.mmm [<pid>:<tid>] <module> <eid>: <catalogue text>
//
// User-log line (userlog.log.cur; the log bridge parses it with
// "%d/%d/%d %d:%d:%d.%d %*s %*s %5s [%31s"):
//   YYYY/MM/DD hh:mm:ss.mmm <host> <eid> <LEVEL> [<module>] <text>
// host: the short host name (up to the first dot); eid: the event id; LEVEL
// from the caller's level word by its first three letters, case ignored:
// "err", "cri", "ale", "eme" give ERROR, "war" WARN, "deb" DEBUG, anything
// else INFO; module: the handle's module cut to 31 characters, "-" without a
// handle.
//
// Performance line (<type>.cur), every field in double quotes (an inner '"'
// doubled), never cut (short of the file's own size limit):
//   "<end>","<name>","<instruction>","<result text>","<result>","<start>","<elapsed ms>"
// written by log_util_perf_end, start and end as YYYY/MM/DD hh:mm:ss.mmm, so
// the time of the sample is field 1, the group or monitor name field 2 (the
// group readers find "Start"/"Stop" in field 3 and "Success" in field 4) and
// the elapsed milliseconds the last field. log_util_write on a performance
// handle writes "<now>",<text>. Names holding a comma cannot be told apart
// by those readers, which split at every comma.
//
// Rotation: before a record is appended, when the file is not empty and the
// record would take it past its size limit, <f>.<N-1> .. <f>.1 move one
// generation up, <f> becomes <f>.1 (a .cur file becomes .pre, replacing the
// older one) and a new <f> is started; a file thus never grows past its
// limit (a record longer than the limit is cut to it).
// Writers of all processes serialise the size check, the rotation and the
// append with flock(2) on the lock file <dir>/.<file>.lock, and threads of a
// process with a mutex per handle. Files are opened O_APPEND and each record
// is one write(2). A target that is not a regular file (a device, a FIFO) is
// written to as it is: never rotated, no lock file.
//
// fork(): handlers registered with pthread_atfork make fork() wait until no
// thread of the process is inside a call of this library (and keep new calls
// out until fork returns), so the child starts with no log lock held and can
// log. A handle carried into a child reopens its files there on first use.
// Still, log in the parent: between fork and exec only async-signal-safe
// calls belong (docs/processes.md).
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
// which the log command uses as exit codes of its own, and of 99.
#define LOG_SUCCESS 0
#define LOG_ERR_PARAM 1    // bad argument, NULL handle, unknown destination
#define LOG_ERR_IO 12      // a file or folder could not be made, opened or written
#define LOG_ERR_INSTALL 13 // the install directory is not known
#define LOG_ERR_NOMEM 14   // memory ran out
#define LOG_ERR_SERVICE 5  // log_cmdwrite: the event service's spool is not usable

// Defaults.
#define LOG_DEFAULT_SIZE 1000000     // size limit when 0 or less is given
#define LOG_MIN_SIZE 1024            // smaller limits are raised to this
#define LOG_TEXT_MAX 4095            // longest trace / event text
#define LOG_UTIL_RECORD_MAX 481      // log_util_write stores at most this much text
                                     // (plain logs only; performance lines are whole)
#define LOG_USERLOG_MODMAX 31        // longest module name in a user-log line

// Kinds of performance logs (log_util_perf_init) and their folders.
#define LOG_PERF_KIND_GROUP 0x10003      // <install>/perf/cluster/group/<type>.cur
#define LOG_PERF_KIND_RESOURCE 0x20003   // <install>/perf/cluster/resource/<type>.cur
#define LOG_PERF_KIND_MONITOR 0x30003    // <install>/perf/cluster/monitor/<type>.cur
#define LOG_PERF_KIND_HEARTBEAT 0x40003  // <install>/perf/cluster/heartbeat/<type>.cur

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
// Results, *handle set only on 0 and NULL otherwise: 0; 1 handle NULL or a
// module that is no plain word; 12 the folder cannot be made or the file not
// opened; 13 the install directory is not known (path NULL, "" or relative);
// 14 out of memory.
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
// Results: 0 written, or filtered out by the level; 1 NULL (or no trace)
// handle, or a NULL fmt on a plain record; 12 not written (an event record:
// either file not written); 14 out of memory. errno is left unchanged.
int log_write(void *handle, int level, int eid, const char *file, int line, const char *func,
              const char *fmt, ...);
// log_write with the format's arguments (or an event's parameters) in `ap`:
// same arguments, same record, same results; log_write is this call. It lets
// a program's own variadic trace call hand its caller's format and arguments
// on without formatting them into a buffer first:
//     va_list ap;
//     va_start(ap, fmt);
//     log_vwrite(handle, level, 0, file, line, func, fmt, ap);
//     va_end(ap);
// fmt must then be the program's own format (a literal at the call site),
// never text from outside. As with vprintf, `ap` is read by the call and may
// not be read again by the caller (va_copy first to read it twice); va_end
// stays the caller's.
int log_vwrite(void *handle, int level, int eid, const char *file, int line, const char *func,
               const char *fmt, va_list ap);
// 1 when a plain record of `level` would be written through `handle`, else
// 0 (also for a NULL or other handle): lets a caller skip working out text
// that the level filters out anyway.
int log_level_on(void *handle, int level);
// Closes the log and frees the handle. 0, or 1 for NULL (or no trace handle).
int log_term(void *handle);

// Hands one message to each named destination: "syslog" (syslog(3), priority
// from the level word: err, war, inf, notice, emerg, alert, crit, debug),
// "alert" (an alert record, see "the alert log" below), "userlog" (a
// user-log line, see above, appended to <install>/log/userlog.log.cur),
// "mail" and "trap" (a record appended to <install>/work/cmdlog/<dest>.spool,
// which the outside event service delivers). Record of syslog, mail and
// trap: "YYYY/MM/DD hh:mm:ss.mmm <level> <eid> <module>: <msg>" (syslog
// without the time; module "-" without a handle); line breaks in msg become
// blanks. The alert record: server the short host name, level "1" for the
// error words (err, cri, ale, eme), "2" for war, "3" otherwise, event id the
// eid as text (cut to 7 characters), module the handle's (cut to 31, "-"
// without a handle), write and server time now, the message as given. handle may be NULL; with one, each delivery is traced (level 8, a
// failure at level 1) in its log.
// Results:
//   0  delivered to every destination;
//   1  (LOG_ERR_PARAM) no destination, an unknown or unterminated destination
//      name, a level word over 7 or a message over 511 characters, a NULL
//      dest, level or msg - nothing is delivered;
//   5  (LOG_ERR_SERVICE) "mail" or "trap" asked for and <install>/work/cmdlog
//      is missing and cannot be made, is no folder, or is not writable (the
//      event service is taken to be stopped) - nothing is delivered;
//   12 (LOG_ERR_IO) a destination could not be written (the others were);
//   13 (LOG_ERR_INSTALL) the install directory is not known - nothing is
//      delivered;
//   14 (LOG_ERR_NOMEM) out of memory.
int log_cmdwrite(void *handle, char dest[LOG_CMD_DESTNUM][LOG_CMD_DESTLEN], const char *level, int eid,
                 const char *msg);
// Records a requested log setting of module `type` for the outside event
// service: <install>/work/logparam/<type> holds the lines "level=<n>",
// "size=<n>" and "option=<n>" (replaced as a whole, through a temporary
// file ".<type>.tmp.<pid>" beside it). Temporary files left by writers that
// were killed mid-change (their process gone) are removed first. type: a
// plain word of 1 to 31 characters; level -1..65535; size 0 or more.
// Results: 0 recorded; 1 bad argument; 12 not written; 13 the install
// directory is not known; 14 out of memory.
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
// not used.
// Results, *handle set only on 0: 0; 1 handle NULL, name NULL, empty, ".",
// ".." or holding '/'; 12 the folder cannot be made or the file not opened;
// 13 the install directory is not known (path NULL, "" or relative); 14 out
// of memory.
int log_util_init(const char *name, void **handle, int kind, int level, int size, int gennum, int option,
                  void *reserve, const char *path);
// Appends one record "YYYY/MM/DD hh:mm:ss.mmm <text>", the text formatted by
// fmt and cut to its first LOG_UTIL_RECORD_MAX (481) bytes. On a performance
// handle the record is "\"YYYY/MM/DD hh:mm:ss.mmm\",<text>" and the text is
// never cut. Line breaks in the text become blanks.
// Results: 0 written; 1 NULL (or no plain or performance) handle, NULL fmt;
// 12 not written; 14 out of memory. errno is left unchanged.
int log_util_write(void *handle, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Closes a plain or performance log. 0, or 1 for NULL (or another handle).
int log_util_term(void *handle);

// Performance log <install>/perf/cluster/<folder>/<type>.cur, folder by kind
// (see LOG_PERF_KIND_*); rotated to <type>.pre at LOG_DEFAULT_SIZE bytes.
// Results, *handle set only on 0: 0; 1 handle NULL, an unknown kind, or a
// type that is no plain word of at most 63 characters; 12 the folder cannot
// be made or the file not opened; 13 the install directory is not known;
// 14 out of memory.
int log_util_perf_init(void **handle, const char *type, int kind);
// Notes the start time in info (and sets info->flag to 1). 0, or 1 for NULL.
int log_util_perf_start(LOG_PERF_INFO *info, int option, void *reserve);
// Appends one performance line (see above) timed from info->start to now;
// NULL texts are empty fields, an elapsed time below 0 (the clock went back)
// is 0. option and reserve are not used.
// Results: 0 written; 1 NULL (or no performance) handle or NULL info; 12 not
// written; 14 out of memory. errno is left unchanged.
int log_util_perf_end(void *handle, LOG_PERF_INFO *info, const char *name, const char *instruction,
                      const char *result_text, int result, int option, void *reserve);
// Closes a performance log: as log_util_term.
int log_util_perf_term(void *handle);

// ---- records from a signal handler ---------------------------------------------
// Writes one trace record of `text` (written as is, no format) through a
// handle of log_init, from a signal handler: async-signal-safe. No lock, no
// allocation, no rotation: the record is one write(2) on the trace file,
// opened O_APPEND for this record alone, so it lands whole beside records of
// other writers, and the file may pass its size limit by the record. The time
// is local time by the UTC offset in force when the log was opened (a
// daylight-saving change since then is not seen). The level filter of the
// handle applies; line breaks in the text become blanks; the text is cut at
// LOG_TEXT_MAX bytes. Results: 0 written or filtered out; 1 NULL (or no trace)
// handle or NULL text; 12 not written. errno is left unchanged.
int log_write_sigsafe(void *handle, int level, const char *file, int line, const char *func, const char *text);

// ---- the alert log ---------------------------------------------------------------
// <install>/log/alert.log (and its previous generation alert.log.1, rotated at
// LOG_DEFAULT_SIZE) is the cluster's one alert store. log_cmdwrite "alert"
// and the alert-log library (libvtqalertlog) append to it through
// log_alert_append, the alert-log library and the alert trace command read it
// through log_alert_read. One record a line, the fields tab-separated in
// this order:
//   <id>\t<event id>\t<level>\t<server>\t<module>\t<write time>\t<server time>\t<message>\n
// In every text field a backslash is written "\\", a tab "\t", a line feed
// "\n" and a carriage return "\r", so no text can break a record or pass for
// another field. Lines of another form (the line form of older versions)
// are skipped by the reader.
// Ids are given under the file's lock: one more than the id of the newest
// record in the store (alert.log, else alert.log.1), 1 for an empty store.
#define LOG_ALERT_RECORD_SIZE 680
typedef struct _LOG_ALERT_RECORD {
    unsigned int alert_id;
    char event_id[8];
    char level[8];
    char server[65];
    char modtype[32];
    char write_time[24];
    char server_time[24];
    char message[512];
} LOG_ALERT_RECORD;
// Appends one record: every text field must be NUL-terminated within its
// width. alert_id and write_time (now, "YYYY/MM/DD hh:mm:ss.mmm") are set by
// the call and written back into *rec.
// Results: 0 written; 1 NULL rec or an unterminated field; 12 not written
// (the folder or file cannot be made, or the store is no regular file);
// 13 the install directory is not known; 14 out of memory.
int log_alert_append(LOG_ALERT_RECORD *rec);
// Reads the store newest first: skips the `skip` newest records and copies
// the next ones into out (room records at most); *filled = records copied,
// *total = records in the store. A store that does not exist yet is empty.
// Results: 0; 1 bad argument (NULL filled/total, negative room or skip, NULL
// out with room above 0); 12 the store cannot be read (a generation that
// exists but is no readable regular file); 13 the install directory is not
// known; 14 out of memory.
int log_alert_read(LOG_ALERT_RECORD *out, int room, int skip, int *filled, int *total);

#ifdef __cplusplus
}
#endif
