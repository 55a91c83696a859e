// Resource trace module: one module log (and a second one) per process,
// lines with an optional 8-character name prefix, every formatted text
// handed to the log library as data. Built twice: the forced-stop variant
// (VTQ_TRACE_FORCESTOP) names its event writers after their parameters,
// adds tracemess_ccci and tracehandle, and has no resource-table names.
#include "tracersc.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "vtqlog.h"
#ifndef VTQ_TRACE_FORCESTOP
#include "vtqipc.h"
#endif

namespace {

// init and handle are separate on purpose: after a failed log_init the count is 1 and the handle
// NULL. Further opens then only count, and log_init is tried again after a close.
struct LogState {
    int init = 0;              // times opened; 0 = closed
    void *handle = nullptr;    // NULL while none is open (or log_init failed)
};

// The log behind trace, the result lines and the event writers; g_ex serves the _ex calls alone.
// Both share g_prefix.
LogState g_main;
LogState g_ex;
char g_prefix[32] = "";  // empty = no prefix

// Only the open that finds init at 0 uses its arguments; later ones just raise the count, so their
// level, size and path are ignored.
void open_log(LogState &st, const char *type, int level, int size, const char *path) {
    if (st.init == 0) {
        void *h = nullptr;
        // The handle is forced to NULL on failure, whatever log_init left in it, since the writers
        // test nothing else.
        if (log_init(type, &h, level, size, path) != 0) h = nullptr;
        st.handle = h;
    }
    ++st.init;
}

// After three opens one close ends the log and sets the count to 0; the next two closes return at
// the first line.
void close_log(LogState &st) {
    if (st.init == 0) return;
    if (st.handle != nullptr) log_term(st.handle);
    st.handle = nullptr;
    st.init = 0;
}

// The array reference fixes the size at compile time, so sizeof text is 1024 and not the size of a
// pointer. text starts empty in case vsnprintf fails before writing.
void format_text(char (&text)[TRACERSC_TEXT_SIZE], const char *fmt, va_list ap) {
    text[0] = '\0';
    std::vsnprintf(text, sizeof text, fmt, ap);
}

// One plain line: "<text>" / "  <text>" without a prefix, "<p>: <text>" /
// "<p>:   <text>" with one.
void plain_line(void *h, bool indent, int level, const char *pname, int line, const char *pfunc,
                const char *fmt, va_list ap) {
    // Checked before formatting, so a closed log costs no printf work and a NULL fmt is never
    // read.
    if (h == nullptr || fmt == nullptr) return;
    char text[TRACERSC_TEXT_SIZE];
    format_text(text, fmt, ap);
    // The finished text is passed as an argument, not as the format, so a '%' in it is not read
    // again. With prefix "abc" and text "start" the line is "abc     : start", or "abc     :
    // start" with indent.
    if (g_prefix[0] == '\0')
        log_write(h, level, 0, pname, line, pfunc, indent ? "  %s" : "%s", text);
    else
        log_write(h, level, 0, pname, line, pfunc, indent ? "%-8s:   %s" : "%-8s: %s", g_prefix, text);
}

// Picks the tail of a failure line: the code alone, code and errno, or code and name.
enum class Kind { Func, Sys, Named };

// Shared body of the result lines; it writes to the main log only. name_fn is called for
// Kind::Named alone, so the other kinds may pass NULL, and err matters only to Kind::Sys.
void result_line(Kind kind, int ret, int err, void (*name_fn)(int, char *), const char *file, int line,
                 const char *func, const char *fmt, va_list ap) {
    void *h = g_main.handle;
    if (h == nullptr || fmt == nullptr) return;
    char text[TRACERSC_TEXT_SIZE];
    format_text(text, fmt, ap);
    const bool pre = g_prefix[0] != '\0';
    // Success looks the same for all kinds, so neither err nor name_fn is used here.
    if (ret == 0) {
        if (pre)
            log_write(h, LOG_LEVEL_DETAIL, 0, file, line, func, "%-8s:   %s success.", g_prefix, text);
        else
            log_write(h, LOG_LEVEL_DETAIL, 0, file, line, func, "  %s success.", text);
        return;
    }
    switch (kind) {
    // The code is shown in hex: 17 appears as 0x11 and -1 as 0xffffffff.
    case Kind::Func:
        if (pre)
            log_write(h, LOG_LEVEL_ERR, 0, file, line, func, "%-8s:   %s failed. (%#x)", g_prefix, text, ret);
        else
            log_write(h, LOG_LEVEL_ERR, 0, file, line, func, "  %s failed. (%#x)", text, ret);
        break;
    // Return value and errno are shown in decimal, for instance "(ret=-1,errno=2)".
    case Kind::Sys:
        if (pre)
            log_write(h, LOG_LEVEL_ERR, 0, file, line, func, "%-8s:   %s failed. (ret=%d,errno=%d)", g_prefix,
                      text, ret, err);
        else
            log_write(h, LOG_LEVEL_ERR, 0, file, line, func, "  %s failed. (ret=%d,errno=%d)", text, ret, err);
        break;
    case Kind::Named: {
        char name[TRACERSC_ERRSTR_SIZE];
        // name is not initialised, so name_fn must fill it with a NUL-ended text for each code,
        // unknown ones included.
        name_fn(ret, name);
        if (pre)
            log_write(h, LOG_LEVEL_ERR, 0, file, line, func, "%-8s:   %s failed. (%#x %s)", g_prefix, text, ret,
                      name);
        else
            log_write(h, LOG_LEVEL_ERR, 0, file, line, func, "  %s failed. (%#x %s)", text, ret, name);
        break;
    }
    }
}

void copy_name(const char *const *table, int count, int ret, char *errstr) {
    if (errstr == nullptr) return;
    const char *n = (ret >= 0 && ret < count && table[ret] != nullptr) ? table[ret] : "??";
    std::snprintf(errstr, TRACERSC_ERRSTR_SIZE, "%s", n);
}

const char *const kXmlNames[] = {
    "VTQ_XMLERR_SUCCESS",        "VTQ_XMLERR_NOT_INIT",         "VTQ_XMLERR_NOT_LOAD",
    "VTQ_XMLERR_NOTENOUGH_SIZE", "VTQ_XMLERR_NOTEXIST_PATH",    "VTQ_XMLERR_NOTEXIST_VALUE",
    "VTQ_XMLERR_INVALID_PATH",   "VTQ_XMLERR_INVALID_XML",      "VTQ_XMLERR_INVALID_HANDLE",
    "VTQ_XMLERR_INVALID_CONTENTS", "VTQ_XMLERR_OTHER",
};

}  // namespace

extern "C" {

// The prefix is cleared even when the log was already open, so tracetell has to follow the last
// traceopen to take effect.
void traceopen(const char *type, int level, int size, const char *path) {
    open_log(g_main, type, level, size, path);
    g_prefix[0] = '\0';
}

void traceclose(void) { close_log(g_main); }

// The name is copied, so the caller's buffer may change afterwards. "abcdefghij" is kept as
// "abcdefgh", and an empty name clears the prefix just as NULL does.
void tracetell(const char *name) {
    if (name == nullptr) {
        g_prefix[0] = '\0';
        return;
    }
    std::snprintf(g_prefix, TRACERSC_PREFIX_MAX + 1, "%s", name);
}

// The variadic functions here only collect their arguments into a va_list; the checks and the
// formatting are done in the shared helpers.
void trace(int level, const char *pname, int line, const char *pfunc, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    plain_line(g_main.handle, false, level, pname, line, pfunc, fmt, ap);
    va_end(ap);
}

void trace2(int level, const char *pname, int line, const char *pfunc, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    plain_line(g_main.handle, true, level, pname, line, pfunc, fmt, ap);
    va_end(ap);
}

void traceopen_ex(const char *type, int level, int size, const char *path) {
    open_log(g_ex, type, level, size, path);
}

void traceclose_ex(void) { close_log(g_ex); }

// Differs from trace in the handle alone; a name set by tracetell appears in both logs.
void trace_ex(int level, const char *pname, int line, const char *pfunc, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    plain_line(g_ex.handle, false, level, pname, line, pfunc, fmt, ap);
    va_end(ap);
}

// Event writers: the type list and the parameters go to the log library,
// which reads the parameters as data by that list.
#ifndef VTQ_TRACE_FORCESTOP
#define VTQ_EVT1 tracemess
#define VTQ_EVT2 tracemess2
#define VTQ_EVT3 tracemess3
#define VTQ_EVT4 tracemess4
#else
// The four event writers below are written once and take their names from these macros, in step
// with the declarations chosen by the same switch in the header.
#define VTQ_EVT1 tracemess_c
#define VTQ_EVT2 tracemess_cc
#define VTQ_EVT3 tracemess_ccc
#define VTQ_EVT4 tracemess_cci
#endif

// fmt is not formatted here but passed on with the parameters, so the number and types of the
// parameters must agree with it: one "%s" for this writer, two and three for the next ones.
void VTQ_EVT1(int level, int eid, const char *pname, int line, const char *pfunc, const char *fmt,
              const char *s1) {
    if (g_main.handle == nullptr) return;
    log_write(g_main.handle, level, eid, pname, line, pfunc, fmt, s1);
}

void VTQ_EVT2(int level, int eid, const char *pname, int line, const char *pfunc, const char *fmt,
              const char *s1, const char *s2) {
    if (g_main.handle == nullptr) return;
    log_write(g_main.handle, level, eid, pname, line, pfunc, fmt, s1, s2);
}

void VTQ_EVT3(int level, int eid, const char *pname, int line, const char *pfunc, const char *fmt,
              const char *s1, const char *s2, const char *s3) {
    if (g_main.handle == nullptr) return;
    log_write(g_main.handle, level, eid, pname, line, pfunc, fmt, s1, s2, s3);
}

// The last parameter is an int, so the type list has to end in "%d".
void VTQ_EVT4(int level, int eid, const char *pname, int line, const char *pfunc, const char *fmt,
              const char *s1, const char *s2, int s3) {
    if (g_main.handle == nullptr) return;
    log_write(g_main.handle, level, eid, pname, line, pfunc, fmt, s1, s2, s3);
}

#ifdef VTQ_TRACE_FORCESTOP
void tracemess_ccci(int level, int eid, const char *pname, int line, const char *pfunc, const char *fmt,
                    const char *s1, const char *s2, const char *s3, int s4) {
    if (g_main.handle == nullptr) return;
    log_write(g_main.handle, level, eid, pname, line, pfunc, fmt, s1, s2, s3, s4);
}

// Lends the handle: it stays owned by this module and is no longer valid after traceclose. When 1
// is returned nothing is stored.
int tracehandle(void **phLog) {
    if (phLog == nullptr || g_main.handle == nullptr) return 1;
    *phLog = g_main.handle;
    return 0;
}
#endif

void tracefunc(int ret, const char *filename, int line, const char *func, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    result_line(Kind::Func, ret, 0, nullptr, filename, line, func, fmt, ap);
    va_end(ap);
}

// The caller passes errno as err, which keeps the value from the failed call; errno is not read
// here.
void tracesys(int ret, int err, const char *filename, int line, const char *func, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    result_line(Kind::Sys, ret, err, nullptr, filename, line, func, fmt, ap);
    va_end(ap);
}

void tracexml(int ret, const char *filename, int line, const char *func, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    result_line(Kind::Named, ret, 0, makeerrstr_xml, filename, line, func, fmt, ap);
    va_end(ap);
}

// The count is computed from the table, so a name added at its end is found without a change here.
void makeerrstr_xml(int ret, char *errstr) {
    copy_name(kXmlNames, static_cast<int>(sizeof kXmlNames / sizeof kXmlNames[0]), ret, errstr);
}

#ifndef VTQ_TRACE_FORCESTOP
// Same line form as tracexml, with the names taken from the IPC library's table.
void traceshmrm(int ret, const char *filename, int line, const char *func, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    result_line(Kind::Named, ret, 0, makeerrstr_shmrm, filename, line, func, fmt, ap);
    va_end(ap);
}

void makeerrstr_shmrm(int ret, char *errstr) {
    if (errstr == nullptr) return;
    // The table's names come from the IPC library; 0 is no error name here.
    std::snprintf(errstr, TRACERSC_ERRSTR_SIZE, "%s", ret == 0 ? "??" : vtqipc_errname(VTQIPC_TBL_RM, ret));
}
#endif

}  // extern "C"
