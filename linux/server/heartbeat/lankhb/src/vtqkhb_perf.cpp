// Heartbeat performance log (see vtqkhb_perf.h).
#include "vtqkhb_perf.h"

#include <cstdio>

#include "lankhb.h"
#include "vtqlog.h"

// Null means the log is closed. vtqhbperf_init sets the handle after a successful open,
// vtqhbperf_term clears it, and vtqhbperf_write skips the log file while it is null. Nothing here
// locks it, so these three must not overlap.
void *g_vtqhbperf_loghandle = nullptr;

namespace {
const char *or_unknown(const char *s) { return s == nullptr ? "unknown" : s; }
}  // namespace

// Changes the caller's data as well as reading it: a minimum left over from an interval without
// packets would otherwise show up in the line. The division drops the fraction, so total 10 and
// count 3 give 3.
unsigned int vtqhbperf_check_and_get_average(vtqhbperf_data *data) {
    if (data->count == 0) {
        data->min_value = 0;
        return 0;
    }
    return data->total_value / data->count;
}

std::string vtqhbperf_line(const char *kind, const char *rsc, const char *myname, const char *sv,
                           vtqhbperf_data *recv, vtqhbperf_data *send) {
    // Both averages come before the formatting below, because the calls may set min_value to 0 and
    // the line must show that value.
    unsigned int ravg = vtqhbperf_check_and_get_average(recv);
    unsigned int savg = vtqhbperf_check_and_get_average(send);
    // names are data: they go through %s, never into the format
    int n = std::snprintf(nullptr, 0, "\"%s\",\"%s\",\"%s\",\"%s\",\"%u\",\"%u\",\"%u\",\"%u\",\"%u\",\"%u\",\"%u\",\"%u\",\"%u\",\"%u\"",
                          or_unknown(rsc), or_unknown(kind), or_unknown(myname), or_unknown(sv), recv->count,
                          recv->error_count, recv->min_value, recv->max_value, ravg, send->count, send->error_count,
                          send->min_value, send->max_value, savg);
    // The first snprintf only measures: n leaves out the closing NUL. The string keeps room for
    // its own NUL, so the second call may use size() + 1. Format and arguments must stay the same
    // in both calls, or the length no longer fits.
    std::string line(static_cast<size_t>(n), '\0');
    std::snprintf(line.data(), line.size() + 1,
                  "\"%s\",\"%s\",\"%s\",\"%s\",\"%u\",\"%u\",\"%u\",\"%u\",\"%u\",\"%u\",\"%u\",\"%u\",\"%u\",\"%u\"",
                  or_unknown(rsc), or_unknown(kind), or_unknown(myname), or_unknown(sv), recv->count,
                  recv->error_count, recv->min_value, recv->max_value, ravg, send->count, send->error_count,
                  send->min_value, send->max_value, savg);
    return line;
}

#define PERFLOG(level, ...) lankhblog((level), "vtqkhb_perf", __LINE__, __func__, __VA_ARGS__)

int vtqhbperf_init(const char *kind) {
    // A second call keeps the open handle and reports success, so the first handle is not lost.
    if (g_vtqhbperf_loghandle != nullptr) {
        PERFLOG(LOG_LEVEL_WARN, "hbperf already initialized.");
        return 0;
    }
    void *h = nullptr;
    int ret = log_util_perf_init(&h, kind, LOG_PERF_KIND_HEARTBEAT);
    if (ret != 0) {
        g_vtqhbperf_loghandle = nullptr;
        PERFLOG(LOG_LEVEL_ERR, "log_util_perf_init() failed. (ret=%d)", ret);
        return ret;
    }
    g_vtqhbperf_loghandle = h;
    PERFLOG(LOG_LEVEL_INFO, "hbperf initialized.");
    return 0;
}

int vtqhbperf_write(const char *kind, const char *rsc, const char *myname, const char *sv, vtqhbperf_data *recv,
                    vtqhbperf_data *send) {
    // Built even when no log is open, because this also sets the minimum to 0 for an empty count,
    // which the detail messages below then show.
    std::string line = vtqhbperf_line(kind, rsc, myname, sv, recv, send);
    int ret = 0;
    if (g_vtqhbperf_loghandle != nullptr) {
        ret = log_util_write(g_vtqhbperf_loghandle, "%s", line.c_str());
        if (ret != 0) PERFLOG(LOG_LEVEL_ERR, "log_util_write() failed. (ret=%d)", ret);
    }
    PERFLOG(LOG_LEVEL_DETAIL, "%s@%s(recv): count=%u, error_count=%u, min=%u, max=%u, total=%u", or_unknown(rsc),
            or_unknown(sv), recv->count, recv->error_count, recv->min_value, recv->max_value, recv->total_value);
    PERFLOG(LOG_LEVEL_DETAIL, "%s@%s(send): count=%u, error_count=%u, min=%u, max=%u, total=%u", or_unknown(rsc),
            or_unknown(sv), send->count, send->error_count, send->min_value, send->max_value, send->total_value);
    return ret;
}

int vtqhbperf_term(void) {
    if (g_vtqhbperf_loghandle == nullptr) {
        PERFLOG(LOG_LEVEL_WARN, "hbperf do not initialized.");
        return 0;
    }
    int ret = log_util_perf_term(g_vtqhbperf_loghandle);
    // Cleared even when closing failed, so the old handle is not used again and a later
    // vtqhbperf_init can open a new one.
    g_vtqhbperf_loghandle = nullptr;
    if (ret != 0)
        PERFLOG(LOG_LEVEL_ERR, "log_util_perf_term() failed. (ret=%d)", ret);
    else
        PERFLOG(LOG_LEVEL_INFO, "hbperf terminated.");
    return ret;
}
