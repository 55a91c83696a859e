// Lines of the group performance log, as the group elapsed-time statistics
// read them: each line is matched against a group and a kind, its elapsed
// time taken, and the samples kept in a ring of the configured length and
// summed up. Nothing may crash or overflow, and the statistics of the
// samples must lie in their range.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "rc_gmint_elapsed.h"

namespace {

constexpr size_t kRing = 8;

void check_stats(const std::vector<int> &ring, int type) {
    std::vector<int> samples = ring;
    PERF_INFO_GRP p{};
    rc_gmint_sort_elapsedtime_grp(samples.data(), type, static_cast<int>(samples.size()), &p);
    int64_t lo = INT64_MAX, hi = INT64_MIN;
    for (int v : ring) {
        if (v < 0) break;  // a negative sample ends the series
        lo = v < lo ? v : lo;
        hi = v > hi ? v : hi;
    }
    const uint32_t mx = type == RC_PERF_STAT_START ? p.startmaxelpsd : p.stopmaxelpsd;
    const uint32_t md = type == RC_PERF_STAT_START ? p.startmdlelpsd : p.stopmdlelpsd;
    const uint32_t mn = type == RC_PERF_STAT_START ? p.startminelpsd : p.stopminelpsd;
    const uint32_t avg = type == RC_PERF_STAT_START ? p.startavgelpsd : p.stopavgelpsd;
    if (lo == INT64_MAX) {
        if (mx || md || mn || avg) __builtin_trap();
        return;
    }
    if (mn != lo || mx != hi) __builtin_trap();
    if (md < mn || md > mx || avg < mn || avg > mx) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    std::vector<int> start(kRing, -1), stop(kRing, -1);
    size_t spos = 0, tpos = 0;
    size_t b = 0;
    while (b <= text.size()) {
        size_t e = text.find('\n', b);
        if (e == std::string::npos) e = text.size();
        // a line as the reader hands it on: up to its first NUL
        const std::string line = text.substr(b, e - b);
        const char *l = line.c_str();
        int v = -7;
        const bool is_start = rc_gmint_check_elapsedtime_grp(l, "\"failover1\"", "\"Start\"", "\"Success\"") == 0;
        const bool is_stop = rc_gmint_check_elapsedtime_grp(l, "\"failover1\"", "\"Stop\"", "\"Success\"") == 0;
        rc_gmint_check_elapsedtime_grp(l, "\"failover1\"", "\"Start\"", nullptr);
        if (rc_gmint_get_perfinfo_grp(l, &v) == 0) {
            if (is_start) {
                start[spos] = v;
                spos = (spos + 1) % kRing;
            } else if (is_stop) {
                stop[tpos] = v;
                tpos = (tpos + 1) % kRing;
            }
        } else if (v != -7) {
            __builtin_trap();  // a line that does not parse leaves the result alone
        }
        b = e + 1;
    }
    check_stats(start, RC_PERF_STAT_START);
    check_stats(stop, RC_PERF_STAT_STOP);
    return 0;
}
