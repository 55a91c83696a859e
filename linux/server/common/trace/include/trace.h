// Trace module (library cmntrace of the shared layer): the one trace log of
// a process and its tracers, shared by the REST back end vtqrstd and by the
// commands and agents that link it.
//
// Contract:
// - traceopen opens the process's trace log through log_init of the log
//   library under the module word `type` (level, size and path go to the log
//   library as given; callers pass a NULL path). While a trace is open it
//   does nothing: to change level or size, traceclose first. The result of
//   log_init is not examined; while the handle stays NULL the plain tracers
//   write nothing.
// - traceclose ends the log (log_term) and forgets the handle; nothing when
//   none is open. tracehandle gives the handle: 0 and *phlog set, or 1 when
//   no trace is open (*phlog untouched).
// - Every tracer writes exactly one log_write record with event id 0, the
//   caller's file, line and function, and a text formatted by the caller's
//   printf format into 1024 bytes (a longer text is cut to its first 1023
//   bytes). The text goes to the log library as data ("%s" / "  %s"), so a
//   percent sign inside it reaches the log unchanged.
// - trace writes the text as it is, trace2 behind two blanks; both return at
//   once, formatting nothing, when no trace is open or fmt is NULL.
// - Result tracers (ret 0 = success): ret 0 writes "  <text> success." at
//   level 8; otherwise level 1 with
//     tracefunc  "  <text> failed. (<ret as %#x>)"
//     tracesys   "  <text> failed. (ret=<ret>,errno=<err>)"
//     the named ones "  <text> failed. (<ret as %#x> <name>)" where the name
//     comes from the family's table below;
//   traceshmosm with ret 27 (the osm table is absent) writes at level 2
//   "  <text> failed. ignore. (0x1b SHMOSM_ERR_SHMNOENT)". Result tracers
//   hand the handle to the log library unchanged (NULL before traceopen; the
//   log library then writes nothing). fmt must not be NULL.
// - Name tables: each makeerrstr_* writes the NUL-terminated name of ret
//   into errstr (128 bytes); a value outside its table gives "??", except
//   makeerrstr_trnclsvstat, whose fallback is "Failed". makestr_svstat
//   answers one static 128-byte buffer, overwritten by the next call.
// - No lock is taken: every call formats on the calling thread's stack, so
//   any thread may trace at any time; traceopen and traceclose are called
//   only while no other thread traces (at start and at exit).
// - One handle per process: the global g_hlog (a strong definition in this
//   library). The system monitor agents' one-argument traceopen(char *type)
//   (linux/server/monitor/include/traceopen.h, library montraceopen) sets the
//   same variable. A program that wants that traceopen with these tracers
//   links montraceopen ahead of cmntrace and includes traceopen.h before
//   this header: this header then leaves out its own four-argument traceopen,
//   which lives in an object of its own (src/traceopen.cpp) that the
//   linker never pulls in once traceopen is defined; both write through
//   g_hlog.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define TRACE_TEXT_SIZE 1024  // formatted text, NUL included
#define TRACE_ERRSTR_SIZE 128 // result name buffer

// The process's trace log handle (NULL while none is open).
extern void *g_hlog;

#ifndef VTQ_MONITOR_TRACEOPEN
void traceopen(const char *type, int level, int size, const char *path);
#endif
void traceclose(void);
int tracehandle(void **phlog);

void trace(int level, const char *pname, int line, const char *pfunc, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
void trace2(int level, const char *pname, int line, const char *pfunc, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));

void tracefunc(int ret, const char *filename, int line, const char *func, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
void tracesys(int ret, int err, const char *filename, int line, const char *func, const char *fmt, ...)
    __attribute__((format(printf, 6, 7)));
void tracexml(int ret, const char *filename, int line, const char *func, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
void tracetrncl(int ret, const char *filename, int line, const char *func, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
void traceapicl(int ret, const char *filename, int line, const char *func, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
void traceshmcm(int ret, const char *filename, int line, const char *func, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
void traceshmnm(int ret, const char *filename, int line, const char *func, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
void traceshmrm(int ret, const char *filename, int line, const char *func, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
void traceshmevt(int ret, const char *filename, int line, const char *func, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
void traceshmosm(int ret, const char *filename, int line, const char *func, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
void tracesem(int ret, const char *filename, int line, const char *func, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));

// Names of results: configuration library (VTQ_XMLERR_*), transfer client
// (TRNCL_RET_*), transfer response states (TRANS_RES_STAT_*), the per-server
// transfer word ("Success", "Timeout", ... "Failed"), API client (AC_/AS_/
// RC_ERROR_*), shared-memory tables and semaphores (SHM*_ERR_*, SEM_ERR_*).
void makeerrstr_xml(int ret, char *errstr);
void makeerrstr_trncl(int ret, char *errstr);
void makeerrstr_trnclstat(int ret, char *errstr);
void makeerrstr_trnclsvstat(int ret, char *errstr);
void makeerrstr_apicl(int ret, char *errstr);
void makeerrstr_shmcm(int ret, char *errstr);
void makeerrstr_shmnm(int ret, char *errstr);
void makeerrstr_shmrm(int ret, char *errstr);
void makeerrstr_shmevt(int ret, char *errstr);
void makeerrstr_shmosm(int ret, char *errstr);
void makeerrstr_sem(int ret, char *errstr);
// Cluster status value as its VTQ_STATUS_* name ("??" when unknown).
char *makestr_svstat(int ret);

#ifdef __cplusplus
}
#endif
