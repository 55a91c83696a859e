// vtqrstuid: the REST front end's uid lookups, one process per front end,
// started by it with pipes for standard input and output. Each input line
// is one lookup (rstduid::answer_line); the answers go out in the order of
// the lines. The program ends at the end of its input, and with the front
// end (a parent-death signal). Nothing is logged: the front end logs what
// it could not learn.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "rstd_uid.h"

namespace {

constexpr size_t kLineMax = 256;

bool write_all(const std::string &out) {
    size_t off = 0;
    while (off < out.size()) {
        ssize_t n = write(1, out.data() + off, out.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

int main() {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    signal(SIGPIPE, SIG_DFL);
    std::string line;
    bool skipping = false;  // within a line longer than kLineMax: dropped
    char buf[16384];
    for (;;) {
        ssize_t n = read(0, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;
        std::string out;
        for (ssize_t i = 0; i < n; ++i) {
            char c = buf[i];
            if (c == '\n') {
                if (!skipping) {
                    std::string a = rstduid::answer_line(line);
                    if (!a.empty()) out += a + "\n";
                }
                line.clear();
                skipping = false;
            } else if (!skipping) {
                line += c;
                if (line.size() > kLineMax) {
                    line.clear();
                    skipping = true;
                }
            }
        }
        if (!out.empty() && !write_all(out)) return 1;
    }
}
