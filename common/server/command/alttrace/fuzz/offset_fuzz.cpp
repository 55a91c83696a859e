// Fuzz target: the -c offset text (pieces, integers and the days-hours form).
#include <cstddef>
#include <cstdint>
#include <string>

#include "alttrace_time.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    text = text.c_str();  // the command sees a C string
    if (is_invalid_time_correction_string(text.c_str()) != 0) return 0;
    for (int servers : {1, 2, 8}) {
        auto v = get_time_correction_values(text.c_str(), servers);
        if (v && (v->count < 1 || v->count > servers)) __builtin_trap();
    }
    int ms = 0;
    (void)get_total_ms_of_dhms(text.c_str(), &ms);
    return 0;
}
