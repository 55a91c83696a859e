// Fuzz target for the /proc/<pid>/stat reader of the process monitor: the
// process chooses its own name (blanks, parentheses, a ") R 1 ..." of its
// own), so whatever the text holds the name stays inside its field and an
// accepted record has a state.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "psw.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > PSW_CMD_SIZE) return 0;
    std::vector<char> buf(data, data + size);
    buf.push_back('\0');
    psinfo ps;
    std::memset(&ps, 0, sizeof ps);
    unsigned long long ticks = 0;
    if (procfs_parse_stat(buf.data(), &ps, &ticks) != 0) return 0;
    if (strnlen(ps.pr_ucomm, sizeof ps.pr_ucomm) > PSW_UCOMM_MAX) std::abort();
    if (ps.pr_lwp.pr_sname == '\0' || ps.pr_lwp.pr_sname == ' ' || ps.pr_lwp.pr_sname == '\n') std::abort();
    return 0;
}
