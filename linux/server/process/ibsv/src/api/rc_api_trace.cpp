#include "rc_api_trace.h"

#include <cstdarg>
#include <cstdio>

#include "rc_trace.h"
#include "vtqlog.h"

namespace {

std::string vformat(const char *fmt, va_list ap) {
    char buf[RC_TRACE_BUFSZ];
    vsnprintf(buf, sizeof buf, fmt, ap);
    return buf;
}

}  // namespace

void RcApiTraceBlock::in(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    in_.push_back(vformat(fmt, ap));
    va_end(ap);
}

void RcApiTraceBlock::out(const char *fmt, ...) {
    // Output lines go out only with a success, at level 16: not worked out
    // when that level is filtered (status requests ask for many of them).
    if (rc_traceflag.load() == 0 || log_level_on(rc_tracehandle, 16) == 0) return;
    va_list ap;
    va_start(ap, fmt);
    out_.push_back(vformat(fmt, ap));
    va_end(ap);
}

void RcApiTraceBlock::write(int ret, int line) const {
    if (rc_traceflag.load() == 0) return;
    const int level = ret == 0 ? 16 : 1;
    rc_trace(level, 0, pfile_, line, pfunc_, "%s (", logname_);
    for (const auto &s : in_) rc_trace(level, 0, pfile_, line, pfunc_, "%s", s.c_str());
    rc_trace(level, 0, pfile_, line, pfunc_, ")");
    rc_trace(level, 0, pfile_, line, pfunc_, "{");
    if (ret == 0)
        for (const auto &s : out_) rc_trace(level, 0, pfile_, line, pfunc_, "%s", s.c_str());
    rc_trace(level, 0, pfile_, line, pfunc_, "  [o] retcode: %#x", static_cast<unsigned>(ret));
    rc_trace(level, 0, pfile_, line, pfunc_, "}");
}
