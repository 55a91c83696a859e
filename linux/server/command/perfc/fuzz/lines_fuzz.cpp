// Monitor performance files as vtqperfc reads them: every line through the
// line readers (time, name, response time), then the whole input as the
// current and the previous file of a monitor, read for two windows. Nothing
// may crash or overflow; an average lies within the samples counted.
#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

#include "perfc_mon.h"
#include "vtq_fuzzfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool tz = [] {
        // a zone with daylight saving, so both sides of a change are met
        setenv("TZ", "Europe/Berlin", 1);
        tzset();
        return true;
    }();
    (void)tz;
    const std::string text(reinterpret_cast<const char *>(data), size);
    const std::string quoted = "\"psw1\"";
    long lo = LONG_MAX, hi = LONG_MIN;
    long long first_ms = 0;
    bool have_first = false;
    size_t b = 0;
    while (b <= text.size()) {
        size_t e = text.find('\n', b);
        if (e == std::string::npos) e = text.size();
        std::string line = text.substr(b, e - b);
        if (!line.empty() && line.back() == '\r') line.pop_back();  // as the reader does
        long long ms = 0;
        if (perfc::line_time(line.c_str(), &ms) && !have_first) {
            first_ms = ms;
            have_first = true;
        }
        long v = 0;
        if (perfc::line_is(line.c_str(), quoted) && perfc::line_value(line.c_str(), &v)) {
            lo = v < lo ? v : lo;
            hi = v > hi ? v : hi;
        }
        b = e + 1;
    }

    static vtq::test::FuzzFile file("perfc-fuzz");
    if (!file.write(data, size)) return 0;
    const std::string path = file.path();
    for (long long base : {LLONG_MIN, first_ms}) {
        if (base == first_ms && !have_first) continue;
        std::atomic<int> flag{PERFC_FLAG_RUNNING};
        PERFC_MON_STATISTICS st{};
        if (perfc::read_window(nullptr, path.c_str(), path.c_str(), "psw1", base, flag, &st) != 0) __builtin_trap();
        if (st.responsedate[sizeof st.responsedate - 1] != '\0') __builtin_trap();
        // lines the reader counts hold the name and a value: the average of
        // what it counted lies within the values of such lines
        if (st.responsedate[0] != '\0' && (st.responsetime < lo || st.responsetime > hi)) __builtin_trap();
    }
    return 0;
}
