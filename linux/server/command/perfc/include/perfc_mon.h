// Monitor statistics of vtqperfc: the average response time of one monitor
// over a window, read from its type's performance files (<type>.cur, then
// <type>.pre when the current file's first sample lies inside the window).
//
// Line form (docs/logging.md): fields split at every comma; the first is
// '"YYYY/MM/DD hh:mm:ss.mmm', the second the monitor name in double quotes,
// the last the response time as a decimal integer in double quotes. Lines
// of more than 511 characters are not samples.
//
// The reader stops at the next line once the flag reads PERFC_FLAG_TIMEOUT,
// so the caller that gave up can join it without cancelling it.
#pragma once

#include <time.h>

#include <atomic>
#include <string>

// Result of one monitor's statistics (filled by the worker).
typedef struct _PERFC_MON_STATISTICS {
    long responsetime;       // the average, ms
    char responsedate[32];   // newest sample counted, YYYY/MM/DDThh:mm:ss ("" when none)
} PERFC_MON_STATISTICS;

// The time-out flag shared by the main thread and the worker.
enum { PERFC_FLAG_RUNNING = 0, PERFC_FLAG_TIMEOUT = 1, PERFC_FLAG_DONE = 16 };

namespace perfc {

// The sample time of a line in ms since the epoch (local time, the
// daylight-saving state of that date); false when the line has none, or
// one outside the written form's ranges (year 1900-9999, month 1-12, day
// 1-31, hour 0-23, minute 0-59, second 0-60).
bool line_time(const char *line, long long *ms);
// The response time of the last field; false when it is no whole decimal number.
bool line_value(const char *line, long *value);
// True when the second field is exactly `quoted` (the name in double quotes).
bool line_is(const char *line, const std::string &quoted);

// Reads the window [base_ms, ...) of the monitor `name` from `cur` and then,
// when wanted, `pre`. Writes the average and date into *out (the average of
// any samples, also ones near the limits of long, without overflow). Answers 0, or
// 6 when a file exists but cannot be opened. hlog: trace handle (may be NULL).
int read_window(void *hlog, const std::string &cur, const std::string &pre, const std::string &name,
                long long base_ms, std::atomic<int> &flag, PERFC_MON_STATISTICS *out);

// The local UTC offset at `t` as sign, hours and minutes ("+0900",
// "-0500", "+0545", "-0330", "+0000"), as the metric time stamps carry it.
// 0, or 6 when the local time cannot be taken.
int utc_offset(time_t t, char *buf, size_t size);

}  // namespace perfc
