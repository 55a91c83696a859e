// Trace operations of the daemon: every module writes its log through these.
// All of them leave errno as they found it and may run on any thread.
#pragma once

#include <atomic>

// Log state: the daemon's log and the second log of the "_ex" operations.
extern void *rc_tracehandle;
extern std::atomic<int> rc_traceflag;  // 1 while the log is open
extern void *rc_tracehandle_ex;
extern std::atomic<int> rc_traceflag_ex;

// Size of a formatted trace text with its NUL: rc_trace's text is cut at
// 4095 characters (by the log library, LOG_TEXT_MAX), and so are the lines
// an API trace block collects.
constexpr int RC_TRACE_BUFSZ = 4096;

// Hands fmt (always the daemon's own literal) and its arguments to the log
// library (log_vwrite), so a per-cent sign inside an argument is written as
// is. Nothing when the log is not open or fmt is NULL.
void rc_trace(int level, int eid, const char *pfile, int line, const char *pfunc, const char *fmt, ...)
    __attribute__((format(printf, 6, 7)));
// As rc_trace on the second log, with "; " in front of the text.
void rc_trace_ex(int level, int eid, const char *pfile, int line, const char *pfunc, const char *fmt, ...)
    __attribute__((format(printf, 6, 7)));
// Event lines: fmt is the log library's parameter list (may be NULL), the
// string (rc_trace4: int and string) parameters are passed on unformatted.
void rc_trace0(int level, int eid, const char *pfile, int line, const char *pfunc, const char *fmt);
void rc_trace1(int level, int eid, const char *pfile, int line, const char *pfunc, const char *fmt, const char *p1);
void rc_trace2(int level, int eid, const char *pfile, int line, const char *pfunc, const char *fmt, const char *p1,
               const char *p2);
void rc_trace3(int level, int eid, const char *pfile, int line, const char *pfunc, const char *fmt, const char *p1,
               const char *p2, const char *p3);
void rc_trace4(int level, int eid, const char *pfile, int line, const char *pfunc, const char *fmt, int p1,
               const char *p2);

// Opens: read the module's "log/level" and "log/size" keys as ints (no
// defaults) and open the log; 0, or -1 when a key is missing or the open
// fails. A close ends the log only when it is open.
int rc_trace_open_forib(void);  // module "ibsv", /root/ibsv/log/*
void rc_trace_close_forib(void);
int rc_trace_open(void);        // module "rc", /root/rc/log/*
void rc_trace_close(void);
int rc_trace_open_ex(void);     // module "rc_ex", /root/rc/log/*, second log
void rc_trace_close_ex(void);

// Shorthand for the usual plain line of a module (eid 0, this line, this function).
#define RC_TRACE(pfile, level, ...) rc_trace((level), 0, (pfile), __LINE__, __func__, __VA_ARGS__)
