/*
 * Small helpers that the agent's other code builds on: logging through one shared handle, host
 * name and environment reads, and time arithmetic. Log calls end in common_log_at, which drops the
 * text while g_common_loghandle is null. common_abstime turns the monotonic clock into
 * milliseconds, so its values compare only with each other and not with the time of day.
 */
#include "common_unix.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "vtqlog.h"
#include "vtqxml.h"

void *g_common_loghandle = nullptr;

void common_log_at(int level, const char *file, int line, const char *func, const char *fmt, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    // The text is already formatted and cut to 1023 bytes; it goes through "%s" so that a percent
    // sign in it is not read as a format again.
    if (g_common_loghandle != nullptr) log_write(g_common_loghandle, level, 0, file, line, func, "%s", text);
}

int common_log_init(const char *modtype, void **pphandle, int level, int size, const char *path) {
    return log_init(modtype, pphandle, level, size, path);
}

int common_log_term(void *phandle) { return log_term(phandle); }

int common_load_config(void) { return xmllib_load_config(); }

int common_gethostname(char *name, size_t len) {
    if (gethostname(name, len) != 0) {
        common_log(LOG_LEVEL_INFO, "gethostname() failed (errno=%d)", errno);
        return NM_ERR_OTHERS;
    }
    // gethostname may leave a name that was cut to fit without its terminating zero.
    if (len > 0) name[len - 1] = '\0';
    return 0;
}

int common_compare_hostname(const char *host1, const char *host2) { return strcmp(host1, host2); }

void common_unix_timespec(struct timespec *ts) {
    if (clock_gettime(CLOCK_MONOTONIC, ts) != 0) {
        common_log(LOG_LEVEL_ERR, "clock_gettime() failed (errno=%d)", errno);
        // After a clock failure common_abstime answers 0.
        ts->tv_sec = 0;
        ts->tv_nsec = 0;
    }
}

uint64_t common_abstime(void) {
    struct timespec ts;
    common_unix_timespec(&ts);
    uint64_t ms = 0;
    common_unix_ts2msec(&ts, &ms);
    return ms;
}

void common_unix_msec2ts(uint64_t msec, struct timespec *ts) {
    ts->tv_sec = static_cast<time_t>(msec / 1000);
    ts->tv_nsec = static_cast<long>((msec % 1000) * 1000000);
}

void common_unix_ts2msec(const struct timespec *ts, uint64_t *msec) {
    *msec = static_cast<uint64_t>(ts->tv_sec) * 1000 + static_cast<uint64_t>(ts->tv_nsec) / 1000000;
}

void common_unix_tssub_or_zero(const struct timespec *lts, const struct timespec *rts, struct timespec *ts) {
    if (lts->tv_sec < rts->tv_sec || (lts->tv_sec == rts->tv_sec && lts->tv_nsec <= rts->tv_nsec)) {
        ts->tv_sec = 0;
        ts->tv_nsec = 0;
        return;
    }
    ts->tv_sec = lts->tv_sec - rts->tv_sec;
    ts->tv_nsec = lts->tv_nsec - rts->tv_nsec;
    // Borrows one second: 5 s 100 ns less 3 s 200 ns gives 2 s and -100 ns, which becomes 1 s
    // 999999900 ns.
    if (ts->tv_nsec < 0) {
        ts->tv_sec -= 1;
        ts->tv_nsec += 1000000000L;
    }
}

int common_get_env(const char *name, char *buf, size_t size) {
    const char *v = getenv(name);
    if (v == nullptr) return NM_ERR_OTHERS;
    size_t len = strlen(v);
    // A value of exactly size bytes is refused too, since the terminating zero needs room; buf is
    // then left untouched.
    if (len >= size) {
        common_log(LOG_LEVEL_WARN, "too long env. (name='%s', size=%zu, value='%.64s...')", name, size, v);
        return NM_ERR_OTHERS;
    }
    memcpy(buf, v, len + 1);
    return 0;
}
