// The one sink of the log lines of the shared utilities (rc_utillog.h).
#include "rc_utillog.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace {
std::atomic<rc_common_logfn> g_sink{nullptr};
}

extern "C" void rc_common_set_log(rc_common_logfn fn) { g_sink.store(fn); }

void rc_common_log(int level, int line, const char *func, const char *fmt, ...) {
    rc_common_logfn fn = g_sink.load();
    if (fn == nullptr) return;
    int saved = errno;
    char text[4096];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    fn(level, line, func, text);
    errno = saved;
}
