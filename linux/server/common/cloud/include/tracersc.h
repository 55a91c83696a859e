// Resource trace module of the cloud and network programs (library
// rsctrace; the forced-stop command links rsctrace_fst, the same source
// built with VTQ_TRACE_FORCESTOP). It is not the trace module of
// linux/server/common/trace (trace.h): the function names are the same, the
// texts are not, and a program links exactly one of the two.
//
// Contract:
// - One module log per process (and a second, independent one: the _ex
//   calls). traceopen opens it through log_init only when none is open; the
//   result of log_init is not examined (a failed open leaves the handle NULL
//   and every later line is dropped). Every traceopen counts and clears the
//   name prefix; one traceclose closes the log however often it was opened.
// - tracetell sets the name prefix: the first 8 characters of the name
//   (NULL clears it). With a prefix, lines read "<prefix padded to 8>: text"
//   (trace) or "<prefix padded to 8>:   text" (trace2 and result lines).
// - trace/trace2 format the caller's printf format into 1024 bytes (a
//   longer text is cut to its first 1023 characters) and hand the result to
//   the log library as data, so '%' inside it reaches the log unchanged.
//   Nothing happens while no log is open or fmt is NULL.
// - Result lines (tracefunc, tracesys, tracexml, traceshmrm): ret 0 writes
//   "  <text> success." at level 8; otherwise level 1
//     tracefunc  "  <text> failed. (<ret %#x>)"
//     tracesys   "  <text> failed. (ret=<ret>,errno=<err>)"
//     tracexml, traceshmrm "  <text> failed. (<ret %#x> <name>)"
//   with the name from makeerrstr_xml / makeerrstr_shmrm; with a prefix the
//   two leading blanks become "<prefix>:   ".
// - Event writers pass the caller's level (0x8000), event id and type list
//   ("%s%s%s", "%s%s%s%d") with their parameters to the log library, which
//   turns the id into the module catalogue's message; no prefix is added.
// - makeerrstr_*: the name of the code into errstr (128 bytes), "??" for a
//   code outside the table.
// - The module state is not guarded: one thread per process, never called
//   from a signal handler.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define TRACERSC_TEXT_SIZE 1024   // formatted text, NUL included
#define TRACERSC_ERRSTR_SIZE 128  // name buffer of makeerrstr_*
#define TRACERSC_PREFIX_MAX 8     // characters of the name prefix used

void traceopen(const char *type, int level, int size, const char *path);
void traceclose(void);
void tracetell(const char *name);

void trace(int level, const char *pname, int line, const char *pfunc, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
void trace2(int level, const char *pname, int line, const char *pfunc, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));

#ifndef VTQ_TRACE_FORCESTOP
void tracemess(int level, int eid, const char *pname, int line, const char *pfunc, const char *fmt,
               const char *s1);
void tracemess2(int level, int eid, const char *pname, int line, const char *pfunc, const char *fmt,
                const char *s1, const char *s2);
void tracemess3(int level, int eid, const char *pname, int line, const char *pfunc, const char *fmt,
                const char *s1, const char *s2, const char *s3);
void tracemess4(int level, int eid, const char *pname, int line, const char *pfunc, const char *fmt,
                const char *s1, const char *s2, int s3);
#else
// The forced-stop command's event writers, named after their parameters.
void tracemess_c(int level, int eid, const char *pname, int line, const char *pfunc, const char *fmt,
                 const char *s1);
void tracemess_cc(int level, int eid, const char *pname, int line, const char *pfunc, const char *fmt,
                  const char *s1, const char *s2);
void tracemess_ccc(int level, int eid, const char *pname, int line, const char *pfunc, const char *fmt,
                   const char *s1, const char *s2, const char *s3);
void tracemess_cci(int level, int eid, const char *pname, int line, const char *pfunc, const char *fmt,
                   const char *s1, const char *s2, int s3);
void tracemess_ccci(int level, int eid, const char *pname, int line, const char *pfunc, const char *fmt,
                    const char *s1, const char *s2, const char *s3, int s4);
// The module log's handle: 0 and *phLog set, or 1 when phLog is NULL or no
// log is open.
int tracehandle(void **phLog);
#endif

void tracefunc(int ret, const char *filename, int line, const char *func, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
void tracesys(int ret, int err, const char *filename, int line, const char *func, const char *fmt, ...)
    __attribute__((format(printf, 6, 7)));
void tracexml(int ret, const char *filename, int line, const char *func, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
#ifndef VTQ_TRACE_FORCESTOP
void traceshmrm(int ret, const char *filename, int line, const char *func, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
#endif

// The second, independent log: traceopen_ex leaves the prefix alone;
// trace_ex uses the same prefix as trace.
void traceopen_ex(const char *type, int level, int size, const char *path);
void traceclose_ex(void);
void trace_ex(int level, const char *pname, int line, const char *pfunc, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));

#ifndef VTQ_TRACE_FORCESTOP
void makeerrstr_shmrm(int ret, char *errstr);
#endif
void makeerrstr_xml(int ret, char *errstr);

#ifdef __cplusplus
}
#endif
