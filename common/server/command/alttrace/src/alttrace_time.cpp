// Server clocks and time correction of the alert trace command
// (alttrace_time.h).
#include "alttrace_time.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <climits>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <string>

#include "pflinux.h"
#include "vtqapicl.h"
#include "vtqlog.h"
#include "vtqtime.h"

namespace {

// Same value as CMD_ERR_OPTION, so a bad time zone list yields the command's option error.
constexpr int kResultOption = 16;
constexpr int kSrvTimeSize = 528;
// The byte count handed to the API is computed from kSrvTimeSize while the buffer is a vector of
// the struct, so the two sizes must agree or the call would be told the wrong capacity.
static_assert(sizeof(VTQ_SRVTIME_INFO) == kSrvTimeSize);

// strchr also finds the terminating zero of seps, so '\0' has to be ruled out first.
bool is_sep(char c, const char *seps) { return c != '\0' && std::strchr(seps, c) != nullptr; }

// Pieces of a text split at every run of the separators (empty pieces do
// not count).
std::vector<std::string> split(const char *text, const char *seps) {
    std::vector<std::string> out;
    std::string cur;
    for (const char *p = text; *p != '\0'; ++p) {
        if (is_sep(*p, seps)) {
            // Empty pieces are dropped, so a position cannot be skipped: "100,,200" gives two
            // pieces and 200 becomes the second one.
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
        } else {
            cur += *p;
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

// Strict decimal conversion: the whole text must be a number that fits an int. Leading blanks and
// a sign are accepted because strtoll takes them, but anything after the digits is an error. The
// nonzero codes tell the failures apart, and *out is written only on success.
int str2int(const char *text, int *out) {
    if (text == nullptr || out == nullptr) return 1;
    char *end = nullptr;
    // strtoll leaves errno alone when it succeeds, so an old value would look like a range error
    // below.
    errno = 0;
    long long v = std::strtoll(text, &end, 10);
    // Saved at once, because the trace calls may change errno.
    int e = errno;
    if (end == text) {
        ALT_TRACE(LOG_LEVEL_ERR, "strtoll(%s) failed(errno:%d, errstr:%s)", text, e, "no digits");
        return 2;
    }
    if (*end != '\0') {
        ALT_TRACE(LOG_LEVEL_ERR, "strtoll(%s) failed(errno:%d, errstr:%s)", text, e, "characters after the number");
        return 3;
    }
    if (e != 0) {
        ALT_TRACE(LOG_LEVEL_ERR, "strtoll(%s) failed(errno:%d)", text, e);
        return 4;
    }
    // strtoll works in long long, so a value such as 3000000000 passes the errno test and has to
    // be caught here.
    if (v > INT_MAX) {
        ALT_TRACE(LOG_LEVEL_ERR, "overflow detected(%s)", text);
        return 5;
    }
    if (v < INT_MIN) {
        ALT_TRACE(LOG_LEVEL_ERR, "underflow detected(%s)", text);
        return 6;
    }
    *out = static_cast<int>(v);
    return 0;
}

// Parses a signed duration such as "-1h30m" in one pass over the characters. Each run of digits
// ends at its unit letter and is stored as text; afterwards the parts are converted, multiplied
// and summed, here 3600000 + 1800000, and the sign is applied to the total, giving -5400000. Units
// may come in any order but each at most once. *out is written only on success.
int get_total_ms_of_dhms(const char *text, int *out) {
    if (text == nullptr || out == nullptr) return 1;
    if (*text == '\0') return 2;
    const std::string s(text);  // the scan runs on a copy
    int sign = 0;               // 0 none yet, 1 plus, -1 minus
    bool in_run = false;
    size_t run_start = 0;
    enum { D, H, M, S, MS, UNITS };
    std::optional<std::string> part[UNITS];
    static const char *const names[UNITS] = {"day", "hour", "minute", "second", "millisecond"};
    // Closes the current digit run at position at, storing the digits without their unit. A unit
    // that already has a value is refused instead of added, so "1h2h" fails.
    auto end_run = [&](int unit, size_t at, char c) -> bool {
        if (part[unit]) {
            ALT_TRACE(LOG_LEVEL_ERR, "already %s found(%s,%c)", names[unit], text, c);
            return false;
        }
        part[unit] = s.substr(run_start, at - run_start);
        in_run = false;
        return true;
    };
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (!in_run) {
            if (c == ' ' || c == '\t') continue;
            if (c == '+' || c == '-') {
                if (sign != 0) {
                    ALT_TRACE(LOG_LEVEL_ERR, "sign already found(%d:%d): %s", static_cast<int>(i), sign, text);
                    return 4;
                }
                sign = c == '+' ? 1 : -1;
                continue;
            }
            if (is_digit(c)) {
                in_run = true;
                run_start = i;
                // The first digit fixes the sign as plus when none was given. A later sign then
                // counts as a second one, so "1h-30m" is rejected.
                if (sign == 0) sign = 1;
                continue;
            }
            ALT_TRACE(LOG_LEVEL_ERR, "unknown char found(%c): %s", c, text);
            return 4;
        }
        if (is_digit(c)) continue;
        switch (c) {
        case 'd':
        case 'D':
            if (!end_run(D, i, c)) return 4;
            break;
        case 'h':
        case 'H':
            if (!end_run(H, i, c)) return 4;
            break;
        case 'm':
        case 'M':
        case 's':
        case 'S': {
            // One character of lookahead separates minutes from milliseconds: "5m" and "5m30s" are
            // minutes, "5ms" is milliseconds. Any other letter directly after m or s is an error,
            // so "5sec" and "5min" fail.
            const char next = i + 1 < s.size() ? s[i + 1] : '\0';
            if (is_letter(next)) {
                if (!((c == 'm' || c == 'M') && (next == 's' || next == 'S'))) {
                    ALT_TRACE(LOG_LEVEL_ERR, "invalid char found(%c,%c): %s", c, next, text);
                    return 4;
                }
                if (!end_run(MS, i, c)) return 4;
                ++i;  // the 's' of "ms"
            } else if (!end_run(c == 'm' || c == 'M' ? M : S, i, c)) {
                return 4;
            }
            break;
        }
        default:
            ALT_TRACE(LOG_LEVEL_ERR, "invalid char found(%c): %s", c, text);
            return 4;
        }
    }
    // Still zero only when the text held nothing but blanks, since a sign or a digit would have
    // set it.
    if (sign == 0) {
        ALT_TRACE(LOG_LEVEL_ERR, "invalid sign(%s)", text);
        return 5;
    }
    // Catches input with no complete number and unit pair, such as a lone "+" or "5".
    bool any = false;
    for (const auto &p : part) any = any || p.has_value();
    if (!any) {
        ALT_TRACE(LOG_LEVEL_ERR, "invalid value(%s)", text);
        return 6;
    }
    // The factors are long long so that the sum cannot overflow: even INT_MAX days is about 1.9e17
    // ms. The int range is checked once, on the total.
    static const long long factor[UNITS] = {86400000LL, 3600000LL, 60000LL, 1000LL, 1LL};
    long long total = 0;
    for (int u = 0; u < UNITS; ++u) {
        if (!part[u]) continue;
        int v = 0;
        int rc = str2int(part[u]->c_str(), &v);
        // The part holds digits only, so this fails just when the number is too large for an int.
        if (rc != 0) {
            ALT_TRACE(LOG_LEVEL_ERR, "%s str2int(%s) failed(%d)", names[u], part[u]->c_str(), rc);
            return 7;
        }
        total += static_cast<long long>(v) * factor[u];
    }
    // Negating before the range checks lets the most negative int through: "-2147483s648ms" gives
    // exactly INT_MIN. The limit is a little under 25 days, so "24d" (2073600000) fits and "25d"
    // (2160000000) returns 8.
    if (sign < 0) total = -total;
    if (total > INT_MAX) {
        ALT_TRACE(LOG_LEVEL_ERR, "total millisecond overflow(%ld)", static_cast<long>(total));
        return 8;
    }
    if (total < INT_MIN) {
        ALT_TRACE(LOG_LEVEL_ERR, "total millisecond underflow(%ld)", static_cast<long>(total));
        return 8;
    }
    *out = static_cast<int>(total);
    return 0;
}

// Checks the character set alone, not the grammar: "dd++" and an empty text both return 0, and
// real parsing is left to get_time_correction_values. A tab is refused here although
// get_total_ms_of_dhms would skip it.
int is_invalid_time_correction_string(const char *text) {
    if (text == nullptr) return 1;
    for (const char *p = text; *p != '\0'; ++p)
        if (!is_digit(*p) && std::strchr("+-:|, dDhHmMsS", *p) == nullptr) return 2;
    return 0;
}

// Starts with zero corrections and no zone names. Both vectors get exactly count entries, and the
// other functions index them by count, so the three must stay in step.
time_correction_values_ptr time_correction_values_create(int count) {
    if (count < 1) return nullptr;
    auto v = std::make_unique<time_correction_values>();
    v->count = count;
    v->values.assign(static_cast<size_t>(count), 0);
    v->tz_names.assign(static_cast<size_t>(count), std::nullopt);
    return v;
}

// Takes the pointer by reference and leaves it null, so a second call returns at once. The reset
// at the end releases everything; the lines before it only write the trace and need the object
// still alive.
void time_correction_values_free(time_correction_values_ptr &values) {
    if (!values) return;
    ALT_TRACE(LOG_LEVEL_DETAIL, "%s", "free(values) starting...");
    for (int i = 0; i < values->count; ++i)
        if (values->tz_names[static_cast<size_t>(i)]) ALT_TRACE(LOG_LEVEL_DETAIL, "free(tz_names[%d]) starting...", i);
    ALT_TRACE(LOG_LEVEL_DETAIL, "%s", "free(tz_names) starting...");
    ALT_TRACE(LOG_LEVEL_DETAIL, "%s", "free(target) starting...");
    values.reset();
}

// Compares the first count zone names. Returns 1 when none is set, 2 when all are set and equal, 0
// when they differ or only some are set, and -1 for a null object or a count outside 1 to
// values->count.
int time_correction_values_has_same_tznames(const time_correction_values *values, int count) {
    if (values == nullptr || count < 1 || count > values->count) return -1;
    bool all_none = true, all_set = true;
    for (int i = 0; i < count; ++i) {
        if (values->tz_names[static_cast<size_t>(i)]) all_none = false;
        else all_set = false;
    }
    if (all_none) return 1;
    if (!all_set) return 0;
    // Each entry below count is known to hold a name by now, so the optionals can be dereferenced.
    for (int i = 1; i < count; ++i)
        if (*values->tz_names[static_cast<size_t>(i)] != *values->tz_names[0]) return 0;
    return 2;
}

// Turns a list such as "100|-1h" into {100, -3600000}. The result's count is the number of pieces,
// which may be smaller than server_count, so callers must not assume one entry per server. A blank
// separates servers here: "1h 30m" is two corrections, not ninety minutes. Too many pieces, none
// at all, or one that cannot be read gives null.
time_correction_values_ptr get_time_correction_values(const char *text, int server_count) {
    if (text == nullptr || server_count < 1) return nullptr;
    std::vector<std::string> pieces = split(text, ":|, ");
    if (static_cast<int>(pieces.size()) > server_count) {
        ALT_TRACE(LOG_LEVEL_ERR, "time correction value too much(max: %d, actual: %d)", server_count,
                  static_cast<int>(pieces.size()));
        return nullptr;
    }
    auto v = time_correction_values_create(static_cast<int>(pieces.size()));
    if (!v) return nullptr;
    for (size_t i = 0; i < pieces.size(); ++i) {
        int ms = 0;
        // A bare number is taken as milliseconds; the unit parser is tried only when that fails.
        // For a valid piece like "1h" the trace therefore holds an error from str2int even though
        // the piece is accepted.
        int r1 = str2int(pieces[i].c_str(), &ms);
        if (r1 == 0) {
            v->values[i] = ms;
            continue;
        }
        int r2 = get_total_ms_of_dhms(pieces[i].c_str(), &ms);
        if (r2 != 0) {
            ALT_TRACE(LOG_LEVEL_ERR, "str2int(ret:%d), get_ms_from_dhms(ret:%d) failed(%s)", r1, r2,
                      pieces[i].c_str());
            return nullptr;
        }
        v->values[i] = ms;
    }
    return v;
}

// Fills in the zone names from a list split at '#', '|' and blanks. Commas and colons are not
// separators, so a POSIX rule like EST5EDT,M3.2.0,M11.1.0 stays whole. One zone goes to all
// entries; otherwise there must be exactly values->count of them, so two zones for three entries
// is an error. Names are assigned only after these checks, so a rejected list leaves the old ones
// in place.
int set_tznames_of_time_correction_values(time_correction_values *values, const char *text) {
    if (values == nullptr || text == nullptr) return kResultOption;
    std::vector<std::string> zones = split(text, "#| ");
    if (zones.empty()) {
        ALT_TRACE(LOG_LEVEL_ERR, "timezone value not found(%s)", text);
        return kResultOption;
    }
    if (static_cast<int>(zones.size()) > values->count) {
        ALT_TRACE(LOG_LEVEL_ERR, "timezone value too much(max: %d, actual: %d)", values->count,
                  static_cast<int>(zones.size()));
        return kResultOption;
    }
    if (zones.size() == 1) {
        ALT_TRACE(LOG_LEVEL_INFO, "timezone value is unique(%s). apply this value to all servers", zones[0].c_str());
        for (auto &z : values->tz_names) z = zones[0];
        return 0;
    }
    if (static_cast<int>(zones.size()) != values->count) {
        ALT_TRACE(LOG_LEVEL_ERR, "timezone value insufficient(expected:%d, actual:%d)", values->count,
                  static_cast<int>(zones.size()));
        return kResultOption;
    }
    for (size_t i = 0; i < zones.size(); ++i) values->tz_names[i] = zones[i];
    return 0;
}

// Asks the API, through this host, for the clock records of the servers. Returns null if any step
// fails, otherwise a vector of server_count records that the caller owns.
std::unique_ptr<std::vector<VTQ_SRVTIME_INFO>> get_latest_srvtimes(int server_count, int api_timeout) {
    char myname[256];
    int rc = pfspec_get_myhostname(myname, sizeof myname);
    if (rc != 0) {
        ALT_TRACE(LOG_LEVEL_ERR, "pfspec_get_myhostname() failed(%d)", rc);
        return nullptr;
    }
    ALT_TRACE(LOG_LEVEL_INFO, "myhostname: %s", myname);
    if (server_count < 1) return nullptr;
    auto recs = std::make_unique<std::vector<VTQ_SRVTIME_INFO>>(static_cast<size_t>(server_count));
    std::memset(recs->data(), 0, recs->size() * sizeof(VTQ_SRVTIME_INFO));
    rc = apicl_init("alttrace");
    if (rc != 0) {
        ALT_TRACE(LOG_LEVEL_ERR, "apicl_init(%s) failed(%d)", "alttrace", rc);
        return nullptr;
    }
    // Once apicl_init has succeeded, failures set this flag instead of returning, so that control
    // still reaches apicl_term.
    bool ok = true;
    // Zero or less skips the call and leaves the library's own timeout in force.
    if (api_timeout > 0) {
        rc = apicl_settout(api_timeout);
        if (rc != 0) {
            ALT_TRACE(LOG_LEVEL_ERR, "apicl_settout(%d) failed(%d)", api_timeout, rc);
            ok = false;
        }
    }
    if (ok) {
        // The capacity is in bytes, not records: 1584 for three servers.
        int size = server_count * kSrvTimeSize;
        rc = apiclw_srvtimeinfo_get(myname, 0, recs->data(), &size);
        if (rc != 0) {
            ALT_TRACE(LOG_LEVEL_ERR, "apiclw_srvtimeinfo_get(%s) failed(0x%08x)", myname, rc);
            ok = false;
        } else {
            // fewer records than servers: the rest stay zero-filled
            for (auto &r : *recs) {
                // Both texts are later used with strcmp and %s, which need a terminator even if a
                // field was filled to its end.
                r.srvname[sizeof r.srvname - 1] = '\0';
                r.datestr[sizeof r.datestr - 1] = '\0';
            }
        }
    }
    rc = apicl_term("alttrace");
    // A failed shutdown discards the records too, but is traced only when nothing failed earlier.
    if (rc != 0 && ok) {
        ALT_TRACE(LOG_LEVEL_ERR, "apicl_term(%s) failed(%d)", "alttrace", rc);
        ok = false;
    }
    if (!ok) return nullptr;
    return recs;
}

// Returns the first index whose srvname matches exactly, or -1. The scan is bounded by both count
// and the vector's size.
int get_srvtimes_idx(const std::vector<VTQ_SRVTIME_INFO> &records, int count, const char *name) {
    if (name == nullptr) return -1;
    for (int i = 0; i < count && i < static_cast<int>(records.size()); ++i)
        if (std::strcmp(records[static_cast<size_t>(i)].srvname, name) == 0) return i;
    return -1;
}

// Computes one correction per server from the clock records, relative to the record of this host.
// The result follows the order of names, which may differ from the order of records, so each name
// is looked up. A single server gets a zero correction without using records; with more, a name
// without a record, an unreadable time or a failed difference makes the whole result null.
time_correction_values_ptr get_latest_time_correction_values(const server_names *names,
                                                             const std::vector<VTQ_SRVTIME_INFO> *records) {
    if (names == nullptr || names->count < 1) return nullptr;
    if (names->count == 1) return time_correction_values_create(1);
    if (records == nullptr || records->empty()) return nullptr;
    const int count = names->count;
    char myname[256];
    if (pfspec_get_myhostname(myname, sizeof myname) != 0) return nullptr;
    int mine = -1, seen = 0;
    for (int i = 0; i < count && i < static_cast<int>(records->size()); ++i) {
        if (std::strcmp((*records)[static_cast<size_t>(i)].srvname, myname) == 0) {
            if (mine < 0) mine = i;
            ++seen;
        }
    }
    // This host's clock is the reference, so it must appear exactly once; with no match or several
    // there is no clear base to measure from.
    if (seen != 1) {
        ALT_TRACE(LOG_LEVEL_ERR, "myhostname is not unique(%d)", seen);
        for (int i = 0; i < count && i < static_cast<int>(records->size()); ++i)
            ALT_TRACE(LOG_LEVEL_ERR, " %s", (*records)[static_cast<size_t>(i)].srvname);
        return nullptr;
    }
    vtqtime local;
    const char *localtext = (*records)[static_cast<size_t>(mine)].datestr;
    int rc = vtqtime_get_from_str_s(&local, localtext, nullptr);
    if (rc != 0) {
        ALT_TRACE(LOG_LEVEL_ERR, "vtqtime_get_from_str_s(%s) failed(%d)", localtext, rc);
        return nullptr;
    }
    auto v = time_correction_values_create(count);
    if (!v) return nullptr;
    for (int i = 0; i < count; ++i) {
        int idx = get_srvtimes_idx(*records, count, names->names[static_cast<size_t>(i)].c_str());
        if (idx < 0) {
            ALT_TRACE(LOG_LEVEL_ERR, "range error(srvtimes_idx:%d, srvcount:%d)", idx, count);
            return nullptr;
        }
        // The reference needs no correction, and its time has already been parsed above.
        if (idx == mine) {
            v->values[static_cast<size_t>(i)] = 0;
            continue;
        }
        vtqtime server;
        const char *text = (*records)[static_cast<size_t>(idx)].datestr;
        rc = vtqtime_get_from_str_s(&server, text, nullptr);
        if (rc != 0) {
            ALT_TRACE(LOG_LEVEL_ERR, "vtqtime_get_from_str_s(%s) failed(%d)", text, rc);
            return nullptr;
        }
        int diff = 0;
        rc = vtqtime_diff(&diff, &server, &local);
        // Code 4 gets its own message because an int of milliseconds spans only about 24.8 days;
        // the outcome is null as for other errors.
        if (rc == 4) {
            ALT_TRACE(LOG_LEVEL_ERR,
                      "vtqtime_diff() failed(%d). The difference value has overflowed or underflowed. Supports "
                      "differences up to about 24 days.",
                      rc);
            return nullptr;
        }
        if (rc != 0) {
            ALT_TRACE(LOG_LEVEL_ERR, "vtqtime_diff() failed(%d)", rc);
            return nullptr;
        }
        v->values[static_cast<size_t>(i)] = diff;
    }
    return v;
}

// Fetches fresh clock records, traces them and derives the corrections from them. The records are
// needed only during the calculation and are freed on return.
time_correction_values_ptr get_latest_time_correction_values_force(const server_names *names, int api_timeout) {
    if (names == nullptr || names->count < 1) return nullptr;
    if (names->count == 1) return time_correction_values_create(1);  // no clock to ask
    auto records = get_latest_srvtimes(names->count, api_timeout);
    if (!records) return nullptr;
    log_srvtimes(*records);
    return get_latest_time_correction_values(names, records.get());
}

void log_srvtimes(const std::vector<VTQ_SRVTIME_INFO> &records) {
    for (const auto &r : records) ALT_TRACE(LOG_LEVEL_INFO, "SRVTIME: %s (%s)", r.datestr, r.srvname);
}

void log_timezone() {
    // tzset has to come first: it sets tzname, timezone and daylight from TZ, and the trace below
    // reads them.
    tzset();
    const char *tz = std::getenv("TZ");
    ALT_TRACE(LOG_LEVEL_INFO, "TZ: %s, tzname(0): %s, tzname(1): %s, timezone: %ld, daylight: %d",
              tz != nullptr ? tz : "-", tzname[0], tzname[1], static_cast<long>(timezone), daylight);
}

// Counts decimal digits: 1500 gives 4, but 0 gives 0 because the loop never runs.
int get_digit(unsigned long long n) {
    int d = 0;
    while (n > 0) {
        ++d;
        n /= 10;
    }
    return d;
}

// Spells out a correction in units, leaving out zero units except the milliseconds: 90061005
// becomes "+1 d 1 h 1 m 1 s 5 ms" and 3600000 becomes "+1 h 0 ms". Under one second either way the
// text is empty. The result lives in a static buffer that the next call overwrites, so use or copy
// it first.
const char *get_dhms_string(int ms) {
    static char buf[32];
    // Widened before negating, because -INT_MIN does not fit an int.
    long long a = ms < 0 ? -static_cast<long long>(ms) : ms;
    long long d = a / 86400000, h = a % 86400000 / 3600000, m = a % 3600000 / 60000, s = a % 60000 / 1000,
              r = a % 1000;
    buf[0] = '\0';
    if (d == 0 && h == 0 && m == 0 && s == 0) return buf;
    std::string t;
    auto add = [&t](long long v, const char *unit) {
        t += " " + std::to_string(v) + " " + unit;
    };
    if (d != 0) add(d, "d");
    if (h != 0) add(h, "h");
    if (m != 0) add(m, "m");
    if (s != 0) add(s, "s");
    add(r, "ms");
    // Each unit was added with a leading blank, so the first character is free to take the sign.
    t[0] = ms >= 0 ? '+' : '-';
    std::snprintf(buf, sizeof buf, "%s", t.c_str());
    return buf;
}

// Prints one line per server in two passes, the first measuring column widths and the second
// writing. If the two counts differ, only the entries present in both are shown.
void alttrace_print_time_correction_values(FILE *fp, const server_names *names, const time_correction_values *values) {
    if (fp == nullptr || names == nullptr || values == nullptr) return;
    std::fputs("[Time correction]\n", fp);
    size_t namew = 0;
    int valw = 1;
    const int n = std::min(names->count, values->count);
    for (int i = 0; i < n; ++i) {
        namew = std::max(namew, names->names[static_cast<size_t>(i)].size());
        int v = values->values[static_cast<size_t>(i)];
        unsigned long long a = v < 0 ? static_cast<unsigned long long>(-static_cast<long long>(v)) : v;
        // One extra column for the sign that %+ prints: with -1500 and 20 the width is 5, so +20
        // is padded on the left to line up.
        valw = std::max(valw, get_digit(a) + 1);
    }
    for (int i = 0; i < n; ++i) {
        int v = values->values[static_cast<size_t>(i)];
        std::fprintf(fp, "%-*s: %+*d ms", static_cast<int>(namew), names->names[static_cast<size_t>(i)].c_str(), valw, v);
        const char *dhms = get_dhms_string(v);
        if (*dhms != '\0') std::fprintf(fp, " (%s)", dhms);
        std::fputc('\n', fp);
    }
}
