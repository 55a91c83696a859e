// Timestamp texts and their arithmetic (vtqtime.h).
#include "vtqtime.h"

#include <errno.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Turns fixed-position timestamp texts into seconds plus milliseconds and back. Parsing and
// correction both go through parts_of and mktime, so their results depend on process-wide state:
// the TZ variable and the daylight-saving flag. A zone passed to one call stays in force for later
// calls that pass none. The _s variants check the layout first, while the plain ones check just
// the length and accept whatever digits they find.
const vtqtime_timestr_range TIMESTR_RANGES[7] = {{0, 4}, {5, 7}, {8, 10}, {11, 13}, {14, 16}, {17, 19}, {20, 23}};

namespace {

int g_isdst = -1;
// "TZ=<zone>", handed to putenv: it stays in the environment.
char g_tzname[256];

// Reads the half-open range [start, end): "07" gives 7, "1x" gives 1 and "x1" gives 0.
int digits_at(const char *text, unsigned start, unsigned end) {
    int v = 0;
    for (unsigned i = start; i < end; ++i) {
        char c = text[i];
        if (c >= '0' && c <= '9') v = v * 10 + (c - '0');
        else break;  // as atoi stops
    }
    return v;
}

// The broken-down time of a text of at least 23 characters.
struct tm parts_of(const char *text, int *msec) {
    struct tm tm;
    std::memset(&tm, 0, sizeof tm);
    // struct tm counts years from 1900 and months from 0, so 2026/01 is stored as 126 and 0.
    // mktime normalises values beyond their range: month 13 becomes January of the next year.
    tm.tm_year = digits_at(text, 0, 4) - 1900;
    tm.tm_mon = digits_at(text, 5, 7) - 1;
    tm.tm_mday = digits_at(text, 8, 10);
    tm.tm_hour = digits_at(text, 11, 13);
    tm.tm_min = digits_at(text, 14, 16);
    tm.tm_sec = digits_at(text, 17, 19);
    tm.tm_wday = 0;
    tm.tm_yday = 0;
    tm.tm_isdst = g_isdst;
    *msec = digits_at(text, 20, 23);
    return tm;
}

}  // namespace

int vtqtime_is_invalid_timeformat(const char *text) {
    if (text == nullptr) return 21;
    // Has to precede the separator test, which indexes up to position 19.
    if (strnlen(text, VTQTIME_TEXT_LEN) < VTQTIME_TEXT_LEN) return 22;
    if (text[4] != '/' || text[7] != '/' || text[10] != ' ' || text[13] != ':' || text[16] != ':' || text[19] != '.')
        return 23;
    for (const auto &r : TIMESTR_RANGES)
        for (unsigned i = r.start; i < r.end; ++i)
            if (text[i] < '0' || text[i] > '9') return 24;
    return 0;
}

void vtqtime_set_dst(int flag) { g_isdst = flag; }
int vtqtime_get_dst() { return g_isdst; }

int vtqtime_set_tzname(const char *zone) {
    if (zone == nullptr) return 1;
    // 252 characters, the three of "TZ=" and the end byte fill the 256-byte buffer exactly.
    if (std::strlen(zone) > 252) return 3;
    std::snprintf(g_tzname, sizeof g_tzname, "TZ=%s", zone);
    if (putenv(g_tzname) != 0) return 8;
    // localtime_r is not required to read TZ itself, so the new zone is loaded here.
    tzset();
    return 0;
}

int vtqtime_get_from_str(vtqtime *out, const char *text, const char *zone) {
    if (out == nullptr || text == nullptr) return 1;
    if (strnlen(text, VTQTIME_TEXT_LEN) < VTQTIME_TEXT_LEN) return 2;
    if (zone != nullptr) {
        int rc = vtqtime_set_tzname(zone);
        if (rc != 0) return rc;
    }
    int msec = 0;
    struct tm tm = parts_of(text, &msec);
    time_t t = mktime(&tm);
    if (t == static_cast<time_t>(-1)) return 5;
    out->datetime = t;
    out->msec = msec;
    return 0;
}

int vtqtime_get_from_str_s(vtqtime *out, const char *text, const char *zone) {
    int rc = vtqtime_is_invalid_timeformat(text);
    if (rc != 0) return rc;
    return vtqtime_get_from_str(out, text, zone);
}

int vtqtime_diff(int *out, const vtqtime *start, const vtqtime *end) {
    if (out == nullptr || start == nullptr || end == nullptr) return 1;
    errno = 0;
    double seconds = difftime(end->datetime, start->datetime);
    if (seconds == 0 && errno != 0) return errno;
    // The millisecond part may be negative: from 10.900 to 12.100 it is -800, plus 2000 gives
    // 1200.
    double total = static_cast<double>(end->msec - start->msec) + seconds * 1000.0;
    // Tested while still a double, because converting an out-of-range double to int is undefined.
    if (total < -2147483648.0 || total > 2147483647.0) return 4;
    *out = static_cast<int>(total);
    return 0;
}

int vtqtime_correct(char *out, size_t size, const char *text, int offset, const char *zone) {
    if (out == nullptr || text == nullptr || size == 0) return 1;
    if (offset == 0) {
        std::snprintf(out, size, "%s", text);
        return 0;
    }
    if (strnlen(text, VTQTIME_TEXT_LEN) < VTQTIME_TEXT_LEN) return 2;
    if (zone != nullptr) {
        int rc = vtqtime_set_tzname(zone);
        if (rc != 0) return rc;
    }
    int msec = 0;
    struct tm tm = parts_of(text, &msec);
    time_t secs = mktime(&tm);
    if (secs == static_cast<time_t>(-1)) return 5;
    long long ms = msec;
    long long s = secs;
    if (offset < 0) {
        // borrow whole seconds first, so that ms + offset is never negative
        long long borrow = std::llabs(static_cast<long long>(offset / 1000)) + 1;
        // For 0 ms and offset -1500, borrow is 2: ms becomes 2000, total 500, and the time ends
        // two seconds lower plus 500 ms.
        s -= borrow;
        ms += borrow * 1000;
    }
    long long total = ms + offset;
    s += total / 1000;
    ms = total % 1000;
    time_t t = static_cast<time_t>(s);
    struct tm lt;
    if (localtime_r(&t, &lt) == nullptr) return 6;
    std::snprintf(out, size, "%04d/%02d/%02d %02d:%02d:%02d.%03d", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday,
                  lt.tm_hour, lt.tm_min, lt.tm_sec, static_cast<int>(ms));
    return 0;
}

// Rejects a malformed text even for offset 0, where vtqtime_correct would copy it.
int vtqtime_correct_s(char *out, size_t size, const char *text, int offset, const char *zone) {
    int rc = vtqtime_is_invalid_timeformat(text);
    if (rc != 0) return rc;
    return vtqtime_correct(out, size, text, offset, zone);
}
