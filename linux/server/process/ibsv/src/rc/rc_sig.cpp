// The fatal-signal logger. Runs as a signal handler, so it uses only
// async-signal-safe calls: its texts are built in stack buffers by hand and
// written with the log library's signal-safe record writer.
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "rc_ctl.h"
#include "rc_trace.h"
#include "vtqlog.h"

namespace {

// A text built without allocation or locale; cut at its capacity.
class SafeText {
public:
    SafeText &str(const char *s) {
        // A null pointer adds nothing.
        for (; s != nullptr && *s != '\0'; ++s) chr(*s);
        return *this;
    }
    SafeText &chr(char c) {
        // One byte is kept back for the terminator; further characters are dropped, and the text
        // stays terminated.
        if (len_ < sizeof buf_ - 1) buf_[len_++] = c;
        buf_[len_] = '\0';
        return *this;
    }
    // As printf's %d.
    SafeText &dec(long long v) {
        char d[24];
        int n = 0;
        // Negating in unsigned arithmetic also works for the smallest long long, whose positive
        // value does not fit the signed type.
        unsigned long long u = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
        do {
            d[n++] = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u != 0);
        if (v < 0) chr('-');
        while (n > 0) chr(d[--n]);
        return *this;
    }
    // As printf's %#x: "0x" and lower-case digits, plain "0" for zero.
    SafeText &althex(unsigned int v) {
        if (v == 0) return chr('0');
        str("0x");
        // Eight digits cover a 32-bit value. They come out lowest first and are appended
        // backwards: 26 yields 'a', then '1', and reads 0x1a.
        char d[8];
        int n = 0;
        while (v != 0) {
            d[n++] = "0123456789abcdef"[v & 15u];
            v >>= 4;
        }
        while (n > 0) chr(d[--n]);
        return *this;
    }
    const char *c_str() const { return buf_; }

private:
    // Holds the longest link text: 4095 bytes plus 17 for the words around it make 4112, below the
    // 4199 usable.
    char buf_[4200] = {};
    size_t len_ = 0;
};

void put(int line, const SafeText &t) {
    if (rc_traceflag.load() == 0) return;
    log_write_sigsafe(rc_tracehandle, LOG_LEVEL_ERR, RC_FILE, line, "rc_sig_handler", t.c_str());
}

}  // namespace

// Logs the signal's details and ends the process; it does not return to the interrupted code. A
// null info is logged as zeros. Each text has its own scope, so the large buffers need not all be
// live at once.
void rc_sig_handler(int signo, siginfo_t *info, void *) {
    const int err = info != nullptr ? info->si_errno : 0;
    const int code = info != nullptr ? info->si_code : 0;
    const long long pid = info != nullptr ? info->si_pid : 0;
    const long long uid = info != nullptr ? info->si_uid : 0;
    const unsigned status = info != nullptr ? static_cast<unsigned>(info->si_status) : 0;
    const long long utime = info != nullptr ? static_cast<long long>(info->si_utime) : 0;
    const long long stime = info != nullptr ? static_cast<long long>(info->si_stime) : 0;

    {
        SafeText t;
        t.str("GET SIGNAL: signo(").dec(signo).str("),errno(").dec(err).str("),code(").dec(code).str(")");
        put(__LINE__, t);
    }
    {
        SafeText t;
        t.str("          : pid(").dec(pid).str("),uid(").dec(uid).str("),status(0x").althex(status).str(")");
        put(__LINE__, t);
    }
    {
        SafeText t;
        t.str("          : utime(").dec(utime).str("),stime(").dec(stime).str(")");
        put(__LINE__, t);
    }
    {
        SafeText path;
        path.str("/proc/").dec(pid).str("/exe");
        char link[4096];
        // readlink does not terminate its result, so one byte is held back for the terminator set
        // at link[n].
        ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
        SafeText t;
        if (n >= 0) {
            link[n] = '\0';
            t.str("          : exe(").str(link).str(")");
        } else {
            t.str("readlink(").str(path.c_str()).str(") failed(errno=").dec(errno).str(").");
        }
        put(__LINE__, t);
    }
    // Unlike exit, this runs no atexit handlers and flushes no stdio buffers, neither of which may
    // be done from a signal handler.
    _exit(RC_SIG_EXIT_CODE);
}
