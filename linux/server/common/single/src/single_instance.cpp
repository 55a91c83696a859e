// Single-instance check: another process whose executable is the given
// path (see single_instance.h).
#include "single_instance.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The listing of scandir, freed whatever way the scan ends.
struct Listing {
    dirent **list = nullptr;
    int n = -1;
    ~Listing() {
        for (int i = 0; i < n; ++i) std::free(list[i]);
        std::free(list);
    }
};

// Byte-wise order of the names ("1234" before "99"), independent of the
// collation of the caller's locale.
int by_name(const dirent **a, const dirent **b) { return std::strcmp((*a)->d_name, (*b)->d_name); }

// The pid named by an entry: its whole name decimal digits and in range.
bool pid_of(const char *name, pid_t *pid) {
    if (*name == '\0') return false;
    for (const char *p = name; *p != '\0'; ++p)
        if (*p < '0' || *p > '9') return false;
    errno = 0;
    char *end = nullptr;
    unsigned long v = std::strtoul(name, &end, 10);
    if (errno != 0 || *end != '\0' || v == 0 || v > static_cast<unsigned long>(INT_MAX)) return false;
    *pid = static_cast<pid_t>(v);
    return true;
}

}  // namespace

extern "C" int single_exe_path(const char *instpath, const char *modpath, char *buf, size_t size) {
    if (buf == nullptr || size == 0) return -1;
    int n = std::snprintf(buf, size, "%s/%s", instpath != nullptr ? instpath : "", modpath != nullptr ? modpath : "");
    return n < 0 || static_cast<size_t>(n) >= size ? -1 : 0;
}

extern "C" int single_scan(const char *exepath, SINGLE_SCAN *scan) {
    if (scan == nullptr) return 0;
    scan->listed = 0;
    scan->found = 0;
    if (exepath == nullptr || *exepath == '\0') return 0;
    const std::string dir = scan->procdir != nullptr ? scan->procdir : "/proc";
    const pid_t self = scan->self != 0 ? scan->self : getpid();

    Listing l;
    l.n = scandir(dir.c_str(), &l.list, nullptr, by_name);
    if (l.n < 0) return 0;  // no listing: the check is skipped
    scan->listed = 1;
    for (int i = 0; i < l.n; ++i) {
        pid_t pid = 0;
        if (!pid_of(l.list[i]->d_name, &pid) || pid == self) continue;
        std::string link = dir + "/" + l.list[i]->d_name + "/exe";
        char target[SINGLE_PATH_SIZE] = {0};
        ssize_t len = readlink(link.c_str(), target, sizeof target - 1);
        if (len < 0) {
            int err = errno;
            if (scan->onskip != nullptr) scan->onskip(link.c_str(), err, scan->arg);
            continue;
        }
        if (std::strcmp(target, exepath) == 0) {
            scan->found = pid;
            return 1;
        }
    }
    return 0;
}

extern "C" int single_running(const char *exepath) {
    SINGLE_SCAN scan{};
    return single_scan(exepath, &scan);
}
