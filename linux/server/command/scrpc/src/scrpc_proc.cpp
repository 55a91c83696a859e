// Process lookups of vtqscrpc (scrpc_proc.h).
#include "scrpc_proc.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vtqlog.h"

// Finds parent and child pids by taking the parent field out of stat files in /proc. Both lookups
// go through read_ppid, which logs nothing and hands back a result kind and an errno, so that each
// caller picks its own level: an error for the one pid asked about, a warning for an entry met
// during the scan.
void *scrpccmdloghandle;

#define PLOG(lv, ...) \
    do { \
        if (scrpccmdloghandle) \
            log_write(scrpccmdloghandle, (lv), 0, __FILE__, __LINE__, __func__, __VA_ARGS__); \
    } while (0)

namespace {

enum class Stat { ok, open, read, parse, number };

// Reads at most 1023 bytes of a stat file and takes the parent pid from it.
// `err` is the errno of a failed open or read, or of the conversion.
Stat read_ppid(const char *path, pid_t *ppid, int *err) {
    *err = 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *err = errno;
        return Stat::open;
    }
    char buf[1024];
    ssize_t n;
    do {
        n = read(fd, buf, sizeof buf - 1);
    } while (n < 0 && errno == EINTR);
    // Saved before close, which may change errno.
    if (n < 0) *err = errno;
    close(fd);
    if (n < 0) return Stat::read;
    buf[n] = '\0';
    // pid (name) state ppid ...
    char *close_paren = std::strrchr(buf, ')');
    // Tested left to right, so a short text stops at its NUL before a later byte is looked at. In
    // "12 (a) b) S 7 " the last ')' is followed by blank, S, blank, and the number starts 4 past
    // it. An empty read has no ')' and ends here too.
    if (close_paren == nullptr || close_paren[1] != ' ' || close_paren[2] == '\0' || close_paren[3] != ' ')
        return Stat::parse;
    const char *field = close_paren + 4;
    char *end = nullptr;
    // strtol leaves errno alone on success, so an old value would look like a failed conversion.
    errno = 0;
    long v = std::strtol(field, &end, 10);
    // The upper bound keeps the cast to pid_t from changing the value where long is wider; 0 is
    // accepted, as pid 1 has that parent.
    if (errno != 0 || end == field || (*end != ' ' && *end != '\0' && *end != '\n') || v < 0 || v > INT_MAX) {
        *err = errno != 0 ? errno : EINVAL;
        return Stat::number;
    }
    *ppid = static_cast<pid_t>(v);
    return Stat::ok;
}

bool all_digits(const char *s) {
    if (*s == '\0') return false;
    for (; *s != '\0'; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

}  // namespace

int scrpc_getprcppid(pid_t pid, pid_t *ppid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    pid_t got = 0;
    int err = 0;
    switch (read_ppid(path, &got, &err)) {
    case Stat::ok:
        // Written on success only, so a failed lookup leaves the caller's value as it was.
        if (ppid != nullptr) *ppid = got;
        return 0;
    case Stat::open: PLOG(LOG_LEVEL_ERR, "open(%s) failed(err:%d).", path, err); break;
    case Stat::read: PLOG(LOG_LEVEL_ERR, "read(%s) failed(err:%d).", path, err); break;
    case Stat::parse: PLOG(LOG_LEVEL_ERR, "can't get ppid(%s).", path); break;
    case Stat::number: PLOG(LOG_LEVEL_ERR, "strtol(%s) failed(err:%d).", path, err); break;
    }
    return 2;
}

int scrpc_getprccpid(pid_t pid, pid_t *cpid) {
    struct dirent **list = nullptr;
    // Names sort as text, so of two children 9 and 10 the scan finds 10 first.
    int n = scandir("/proc", &list, nullptr, alphasort);
    if (n < 0) {
        PLOG(LOG_LEVEL_ERR, "scandir() failed. (errno=%d) ", errno);
        return 2;
    }
    char self[16];
    std::snprintf(self, sizeof self, "%d", static_cast<int>(pid));
    int ret = 3;
    for (int i = 0; i < n; ++i) {
        const char *name = list[i]->d_name;
        // ret also serves as the search state: after a match it is 0, and the loop goes on just to
        // free the remaining entries.
        if (ret == 3 && all_digits(name) && std::strcmp(name, self) != 0) {
            char path[300];
            std::snprintf(path, sizeof path, "/proc/%s/stat", name);
            pid_t parent = 0;
            int err = 0;
            switch (read_ppid(path, &parent, &err)) {
            case Stat::ok:
                if (parent == pid) {
                    if (cpid != nullptr) *cpid = static_cast<pid_t>(std::atoi(name));
                    ret = 0;
                }
                break;
            // A process may end between the listing and this open, so the scan carries on.
            case Stat::open: PLOG(LOG_LEVEL_WARN, "open(%s) failed. (errno=%d) ", path, err); break;
            case Stat::read: PLOG(LOG_LEVEL_WARN, "read(%s) failed. (errno=%d) ", path, err); break;
            default: PLOG(LOG_LEVEL_WARN, "can't get ppid(%s).", path); break;
            }
        }
        std::free(list[i]);
    }
    std::free(list);
    if (ret == 3) PLOG(LOG_LEVEL_WARN, "ppid(%d) not found. ", static_cast<int>(pid));
    return ret;
}
