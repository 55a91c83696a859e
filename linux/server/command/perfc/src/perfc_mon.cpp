// Reader of the monitor performance files (see perfc_mon.h).
#include "perfc_mon.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "vtqlog.h"

#define MLOG(h, lv, ...) log_write((h), (lv), 0, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace perfc {

namespace {

constexpr size_t kLineMax = 511;

struct FileCloser {
    void operator()(FILE *f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Next line without its end; false at the end of the file. A line longer
// than kLineMax is handed back marked too long.
bool next_line(FILE *f, std::string &line, bool &too_long) {
    line.clear();
    int c;
    bool any = false;
    while ((c = std::getc(f)) != EOF) {
        any = true;
        if (c == '\n') break;
        line.push_back(static_cast<char>(c));
    }
    if (!any) return false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    too_long = line.size() > kLineMax;
    return true;
}

// Date of a counted line: the text between the first double quote and the
// first ".", its first blank replaced by "T".
void line_date(const char *line, char *date, size_t size) {
    const char *q = std::strchr(line, '"');
    const char *dot = std::strchr(line, '.');
    date[0] = '\0';
    if (q == nullptr || dot == nullptr || dot <= q) return;
    size_t n = static_cast<size_t>(dot - q - 1);
    if (n >= size) n = size - 1;
    std::memcpy(date, q + 1, n);
    date[n] = '\0';
    if (char *b = std::strchr(date, ' ')) *b = 'T';
}

}  // namespace

bool line_time(const char *line, long long *ms) {
    const char *dot = std::strchr(line, '.');
    if (dot == nullptr || line[0] == '\0') return false;
    size_t n = static_cast<size_t>(dot - line);
    if (n > 31 || n < 2) return false;
    char head[32];
    std::memcpy(head, line + 1, n - 1);
    head[n - 1] = '\0';
    struct tm tm {};
    int consumed = 0;
    if (std::sscanf(head, "%d/%d/%d %d:%d:%d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                    &tm.tm_sec, &consumed) != 6)
        return false;
    // Only the written form's ranges: out-of-range fields would be moved
    // into another day by mktime, and a year far out overflows the sums
    // below.
    if (tm.tm_year < 1900 || tm.tm_year > 9999 || tm.tm_mon < 1 || tm.tm_mon > 12 || tm.tm_mday < 1 ||
        tm.tm_mday > 31 || tm.tm_hour < 0 || tm.tm_hour > 23 || tm.tm_min < 0 || tm.tm_min > 59 || tm.tm_sec < 0 ||
        tm.tm_sec > 60)
        return false;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    // The writer stamps local time as the clock showed it: let mktime find
    // whether daylight saving was in force then.
    tm.tm_isdst = -1;
    time_t t = std::mktime(&tm);
    if (t == static_cast<time_t>(-1)) return false;
    long long milli = 0;
    for (int i = 1; i <= 3; ++i) {
        char c = dot[i];
        if (c < '0' || c > '9') break;
        milli = milli * 10 + (c - '0');
        if (i == 3) break;
    }
    *ms = static_cast<long long>(t) * 1000 + milli;
    return true;
}

bool line_value(const char *line, long *value) {
    const char *comma = std::strrchr(line, ',');
    if (comma == nullptr) return false;
    std::string f(comma + 1);
    if (f.size() >= 2 && f.front() == '"' && f.back() == '"') f = f.substr(1, f.size() - 2);
    else return false;
    if (f.empty() || f.size() >= 32) return false;
    size_t i = (f[0] == '-') ? 1 : 0;
    if (i == f.size()) return false;
    for (; i < f.size(); ++i)
        if (f[i] < '0' || f[i] > '9') return false;
    errno = 0;
    long v = std::strtol(f.c_str(), nullptr, 10);
    if (errno != 0) return false;
    *value = v;
    return true;
}

bool line_is(const char *line, const std::string &quoted) {
    const char *c1 = std::strchr(line, ',');
    if (c1 == nullptr) return false;
    const char *c2 = std::strchr(c1 + 1, ',');
    if (c2 == nullptr) return false;
    return static_cast<size_t>(c2 - c1 - 1) == quoted.size() && std::memcmp(c1 + 1, quoted.data(), quoted.size()) == 0;
}

int read_window(void *hlog, const std::string &cur, const std::string &pre, const std::string &name,
                long long base_ms, std::atomic<int> &flag, PERFC_MON_STATISTICS *out) {
    const std::string quoted = "\"" + name + "\"";
    // Each sample may be any long: the sum is kept wide enough for all.
    __int128 total = 0;
    long long newest = 0;
    int count = 0;
    char date[32] = "";
    bool want_pre = true;
    int result = 0;

    auto count_line = [&](const std::string &l, long long t) {
        long v;
        if (!line_value(l.c_str(), &v)) return;
        total += v;
        ++count;
        if (count == 1 || t >= newest) {
            newest = t;
            line_date(l.c_str(), date, sizeof date);
        }
    };

    for (int k = 0; k < 2 && result == 0; ++k) {
        if (k == 1 && !want_pre) break;
        if (flag.load() == PERFC_FLAG_TIMEOUT) break;
        const std::string &path = k == 0 ? cur : pre;
        File f(std::fopen(path.c_str(), "re"));
        if (!f) {
            if (errno == ENOENT) {
                MLOG(hlog, 4, "file(%s) does not exist.", path.c_str());
                break;
            }
            MLOG(hlog, 1, "fopen(%s) failed. (errno=%d)", path.c_str(), errno);
            result = 6;
            break;
        }
        std::string line;
        bool too_long = false;
        if (!next_line(f.get(), line, too_long)) continue;
        long long t = 0;
        bool has = !too_long && line_time(line.c_str(), &t);
        if (!has && (too_long || std::strchr(line.c_str(), '.') == nullptr)) {
            // a header line: the first sample is the next line
            if (!next_line(f.get(), line, too_long)) {
                MLOG(hlog, 2, "%s", "no found timeinfo.");
                continue;
            }
            has = !too_long && line_time(line.c_str(), &t);
        }
        if (!has) {
            MLOG(hlog, 2, "%s", "no found timeinfo.");
            continue;
        }
        if (t < base_ms) want_pre = false;
        else if (line_is(line.c_str(), quoted)) count_line(line, t);
        while (flag.load() != PERFC_FLAG_TIMEOUT && next_line(f.get(), line, too_long)) {
            if (too_long || !line_is(line.c_str(), quoted)) continue;
            if (!line_time(line.c_str(), &t) || t < base_ms) continue;
            count_line(line, t);
        }
    }
    if (count > 0) {
        out->responsetime = static_cast<long>(total / count);  // within the samples' range
        std::snprintf(out->responsedate, sizeof out->responsedate, "%s", date);
        MLOG(hlog, 4, "num:%d ave:%ld", count, out->responsetime);
    } else {
        out->responsetime = 0;
        out->responsedate[0] = '\0';
        MLOG(hlog, 4, "%s", "num:0");
    }
    return result;
}

int utc_offset(time_t t, char *buf, size_t size) {
    struct tm tm {};
    if (localtime_r(&t, &tm) == nullptr) return 6;
    long off = tm.tm_gmtoff;
    long a = off < 0 ? -off : off;
    // minutes are kept: an offset such as +05:45 is not rounded to +0530
    std::snprintf(buf, size, "%c%02ld%02ld", off < 0 ? '-' : '+', a / 3600, a % 3600 / 60);
    return 0;
}

}  // namespace perfc
