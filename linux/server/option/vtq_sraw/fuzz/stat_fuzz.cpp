// Fuzz target for the parent pid reader of /proc/<pid>/stat: the name before
// the fields is chosen by the process, so an accepted parent must be the
// second field behind the text's last ')' and never negative.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hamonw.h"

// The wrapper's own parts, which the framework calls and this target never
// reaches.
int hamonw_getprop(PHAMONW_INFO) { return 0; }
int hamonw_domonitor(PHAMONW_INFO) { return 0; }
void hamonw_sigh(int) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1023) return 0;
    std::vector<char> buf(data, data + size);
    buf.push_back('\0');
    const std::string text(buf.data());
    int ppid = -1;
    if (hamonw_parse_ppid(buf.data(), "fuzz", &ppid) != 0) return 0;
    if (ppid < 0) std::abort();
    // "... ) <state> <ppid> ..."
    size_t close = text.rfind(')');
    if (close == std::string::npos) std::abort();
    size_t state_end = text.find(' ', close + 2);
    if (state_end == std::string::npos) std::abort();
    size_t num_end = text.find(' ', state_end + 1);
    if (num_end == std::string::npos) std::abort();
    if (std::strtol(text.substr(state_end + 1, num_end - state_end - 1).c_str(), nullptr, 10) != ppid) std::abort();
    return 0;
}
