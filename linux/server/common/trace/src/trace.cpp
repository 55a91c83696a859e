// Trace module: one trace-log handle per process; every call writes one
// record of the log library with the text passed as data.
#include <cstdarg>
#include <cstdio>

#include "trace.h"
#include "vtqlog.h"

// The process's trace log handle (NULL while none is open): a strong
// definition, so a program that also links the monitor agents' traceopen
// (whose g_hlog is weak) has one handle for both.
extern "C" {
void *g_hlog = nullptr;
}

namespace {

void format_text(char (&text)[TRACE_TEXT_SIZE], const char *fmt, va_list ap) {
    text[0] = '\0';
    if (fmt != nullptr) std::vsnprintf(text, sizeof text, fmt, ap);
}

// False when the log's level would drop a plain record of `level`: the text
// is then not worked out at all (a request traces many such lines).
bool written(int level) { return (level & LOG_LEVEL_EVENT) != 0 || log_level_on(g_hlog, level) != 0; }

using NameFn = void (*)(int, char *);

// One record of a result tracer: success at level 8, else the family's
// failure line with the result's name when the family has a table.
void result_record(int ret, int err, NameFn name_fn, bool is_sys, const char *file, int line,
                   const char *func, const char *fmt, va_list ap) {
    if (ret == 0 && !written(LOG_LEVEL_DETAIL)) return;
    char errstr[TRACE_ERRSTR_SIZE] = "";
    if (name_fn != nullptr) name_fn(ret, errstr);
    char text[TRACE_TEXT_SIZE];
    format_text(text, fmt, ap);
    if (ret == 0) {
        log_write(g_hlog, LOG_LEVEL_DETAIL, 0, file, line, func, "  %s success.", text);
    } else if (is_sys) {
        log_write(g_hlog, LOG_LEVEL_ERR, 0, file, line, func, "  %s failed. (ret=%d,errno=%d)", text, ret, err);
    } else if (name_fn == nullptr) {
        log_write(g_hlog, LOG_LEVEL_ERR, 0, file, line, func, "  %s failed. (%#x)", text, ret);
    } else if (name_fn == makeerrstr_shmosm && ret == 27) {
        log_write(g_hlog, LOG_LEVEL_WARN, 0, file, line, func, "  %s failed. ignore. (%#x %s)", text, ret,
                  errstr);
    } else {
        log_write(g_hlog, LOG_LEVEL_ERR, 0, file, line, func, "  %s failed. (%#x %s)", text, ret, errstr);
    }
}

}  // namespace

extern "C" {

void traceclose(void) {
    if (g_hlog == nullptr) return;
    log_term(g_hlog);
    g_hlog = nullptr;
}

int tracehandle(void **phlog) {
    if (g_hlog == nullptr) return 1;
    if (phlog != nullptr) *phlog = g_hlog;
    return 0;
}

// trace and trace2 keep their own buffer instead of handing fmt to
// log_vwrite: the module cuts every text at 1023 bytes (trace.h), shorter
// than the log library's 4095.
void trace(int level, const char *pname, int line, const char *pfunc, const char *fmt, ...) {
    if (g_hlog == nullptr || fmt == nullptr || !written(level)) return;
    char text[TRACE_TEXT_SIZE];
    va_list ap;
    va_start(ap, fmt);
    format_text(text, fmt, ap);
    va_end(ap);
    log_write(g_hlog, level, 0, pname, line, pfunc, "%s", text);
}

void trace2(int level, const char *pname, int line, const char *pfunc, const char *fmt, ...) {
    if (g_hlog == nullptr || fmt == nullptr || !written(level)) return;
    char text[TRACE_TEXT_SIZE];
    va_list ap;
    va_start(ap, fmt);
    format_text(text, fmt, ap);
    va_end(ap);
    log_write(g_hlog, level, 0, pname, line, pfunc, "  %s", text);
}

void tracesys(int ret, int err, const char *filename, int line, const char *func, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    result_record(ret, err, nullptr, true, filename, line, func, fmt, ap);
    va_end(ap);
}

#define VTQ_RESULT_TRACER(name, table)                                                        \
    void name(int ret, const char *filename, int line, const char *func, const char *fmt, ...) { \
        va_list ap;                                                                           \
        va_start(ap, fmt);                                                                    \
        result_record(ret, 0, table, false, filename, line, func, fmt, ap);                   \
        va_end(ap);                                                                           \
    }

VTQ_RESULT_TRACER(tracefunc, nullptr)
VTQ_RESULT_TRACER(tracexml, makeerrstr_xml)
VTQ_RESULT_TRACER(tracetrncl, makeerrstr_trncl)
VTQ_RESULT_TRACER(traceapicl, makeerrstr_apicl)
VTQ_RESULT_TRACER(traceshmcm, makeerrstr_shmcm)
VTQ_RESULT_TRACER(traceshmnm, makeerrstr_shmnm)
VTQ_RESULT_TRACER(traceshmrm, makeerrstr_shmrm)
VTQ_RESULT_TRACER(traceshmevt, makeerrstr_shmevt)
VTQ_RESULT_TRACER(traceshmosm, makeerrstr_shmosm)
VTQ_RESULT_TRACER(tracesem, makeerrstr_sem)

#undef VTQ_RESULT_TRACER

}  // extern "C"
