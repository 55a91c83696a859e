/*
 * Writes trace lines to two logs, each kept as a handle plus an atomic flag that is 1 while that
 * log is open. A writer looks at its flag first and returns at once when it is 0; otherwise it
 * passes the handle and its arguments to the log library. An open reads level and size from the
 * configuration, so the configuration has to be loaded before it. The forib pair and the plain
 * pair work on the same handle and flag, so either close ends the log that either open started.
 */
#include "rc_trace.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "vtqlog.h"
#include "vtqxml.h"

void *rc_tracehandle = nullptr;
std::atomic<int> rc_traceflag{0};
void *rc_tracehandle_ex = nullptr;
std::atomic<int> rc_traceflag_ex{0};

namespace {

// Keeps errno unchanged across a trace call.
struct ErrnoKeeper {
    // Taken when the keeper is declared and put back by the destructor, so the caller's errno
    // survives every return path that follows the declaration.
    int saved = errno;
    ~ErrnoKeeper() { errno = saved; }
};

int read_int(const char *path, int *out) {
    int v = 0;
    int size = sizeof v;
    // The result goes through v, so *out keeps its old value when the key cannot be read.
    if (xmllib_get_value(path, VTQ_XMLTYPE_INT, &v, &size) != VTQ_XMLERR_SUCCESS) return -1;
    *out = v;
    return 0;
}

int open_log(const char *module, const char *levelkey, const char *sizekey, void **handle, std::atomic<int> &flag) {
    ErrnoKeeper keep;
    int level = 0, size = 0;
    if (read_int(levelkey, &level) != 0 || read_int(sizekey, &size) != 0) return -1;
    void *h = nullptr;
    // Opened into a local first: a failed open leaves the caller's handle and flag as they were.
    if (log_init(module, &h, level, size, nullptr) != 0) return -1;
    *handle = h;
    // Set after the handle. The store is sequentially consistent, so a thread that reads 1 here
    // also sees the handle written above.
    flag.store(1);
    return 0;
}

void close_log(void **handle, std::atomic<int> &flag) {
    ErrnoKeeper keep;
    // Read and cleared in one step, so of two closes at the same time just one gets the 1 and goes
    // on to log_term. A close without an open ends here too.
    if (flag.exchange(0) == 0) return;
    log_term(*handle);
    *handle = nullptr;
}

}  // namespace

// The caller's format (a literal of the daemon) and its arguments go to the
// log library as they are: a name is only ever an argument, so a per-cent
// sign in it is written as is. The library cuts the text at 4095 characters.
void rc_trace(int level, int eid, const char *pfile, int line, const char *pfunc, const char *fmt, ...) {
    if (rc_traceflag.load() == 0) return;
    ErrnoKeeper keep;
    if (fmt == nullptr) return;
    va_list ap;
    va_start(ap, fmt);
    log_vwrite(rc_tracehandle, level, eid, pfile, line, pfunc, fmt, ap);
    va_end(ap);
}

void rc_trace_ex(int level, int eid, const char *pfile, int line, const char *pfunc, const char *fmt, ...) {
    if (rc_traceflag_ex.load() == 0) return;
    ErrnoKeeper keep;
    if (fmt == nullptr) return;
    // The prefix "; " (no conversion in it) becomes the front of the format.
    std::string prefixed;
    // Building the string can throw when memory runs out; the line is then dropped, and no
    // exception leaves a trace call. A format "x %d" becomes "; x %d", so the arguments still
    // match.
    try {
        prefixed = std::string("; ") + fmt;
    } catch (...) {
        return;
    }
    va_list ap;
    va_start(ap, fmt);
    log_vwrite(rc_tracehandle_ex, level, eid, pfile, line, pfunc, prefixed.c_str(), ap);
    va_end(ap);
}

// No NULL check on fmt here or in the other numbered writers: NULL is an accepted parameter list
// for event lines.
void rc_trace0(int level, int eid, const char *pfile, int line, const char *pfunc, const char *fmt) {
    if (rc_traceflag.load() == 0) return;
    ErrnoKeeper keep;
    log_write(rc_tracehandle, level, eid, pfile, line, pfunc, fmt);
}

void rc_trace1(int level, int eid, const char *pfile, int line, const char *pfunc, const char *fmt, const char *p1) {
    if (rc_traceflag.load() == 0) return;
    ErrnoKeeper keep;
    log_write(rc_tracehandle, level, eid, pfile, line, pfunc, fmt, p1);
}

void rc_trace2(int level, int eid, const char *pfile, int line, const char *pfunc, const char *fmt, const char *p1,
               const char *p2) {
    if (rc_traceflag.load() == 0) return;
    ErrnoKeeper keep;
    log_write(rc_tracehandle, level, eid, pfile, line, pfunc, fmt, p1, p2);
}

void rc_trace3(int level, int eid, const char *pfile, int line, const char *pfunc, const char *fmt, const char *p1,
               const char *p2, const char *p3) {
    if (rc_traceflag.load() == 0) return;
    ErrnoKeeper keep;
    log_write(rc_tracehandle, level, eid, pfile, line, pfunc, fmt, p1, p2, p3);
}

void rc_trace4(int level, int eid, const char *pfile, int line, const char *pfunc, const char *fmt, int p1,
               const char *p2) {
    if (rc_traceflag.load() == 0) return;
    ErrnoKeeper keep;
    log_write(rc_tracehandle, level, eid, pfile, line, pfunc, fmt, p1, p2);
}

int rc_trace_open_forib(void) {
    return open_log("ibsv", "/root/ibsv/log/level", "/root/ibsv/log/size", &rc_tracehandle, rc_traceflag);
}
void rc_trace_close_forib(void) { close_log(&rc_tracehandle, rc_traceflag); }

int rc_trace_open(void) {
    return open_log("rc", "/root/rc/log/level", "/root/rc/log/size", &rc_tracehandle, rc_traceflag);
}
void rc_trace_close(void) { close_log(&rc_tracehandle, rc_traceflag); }

// Reads the same two keys as rc_trace_open, so both logs get the same level and size and differ in
// the module name.
int rc_trace_open_ex(void) {
    return open_log("rc_ex", "/root/rc/log/level", "/root/rc/log/size", &rc_tracehandle_ex, rc_traceflag_ex);
}
void rc_trace_close_ex(void) { close_log(&rc_tracehandle_ex, rc_traceflag_ex); }
