#include "vtq_base.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// <dir>/etc/vtq.conf is a regular file (or a link to one).
bool holds_config(const std::string &dir) {
    struct stat st{};
    std::string conf = dir + "/" + VTQ_INSTALL_MARK;
    return stat(conf.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string exe_path() {
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0) return {};
    exe[n] = '\0';
    return std::string(exe);
}

// The walk's answer once found: the executable does not move while it runs.
// Kept in a pointer swapped in once (no lock, so a forked child never waits
// on one); the loser of a race frees its copy.
std::atomic<const std::string *> g_found{nullptr};

std::string find_from_exe() {
    if (const std::string *f = g_found.load(std::memory_order_acquire)) return *f;
    std::string path = exe_path();
    if (path.empty() || path.front() != '/') return {};
    std::string dir = path.substr(0, path.rfind('/'));
    std::string found = vtq::install_dir_above(dir);
    if (found.empty()) {
        // No configuration above the program (a fresh tree or a build
        // folder): the folder above its bin/, as before.
        auto pos = dir.rfind('/');
        if (pos == std::string::npos) return {};
        return pos == 0 ? std::string("/") : dir.substr(0, pos);
    }
    auto *keep = new std::string(found);
    const std::string *expected = nullptr;
    if (!g_found.compare_exchange_strong(expected, keep, std::memory_order_acq_rel)) delete keep;
    return found;
}

std::string find_installdir() {
    const char *env = std::getenv("VTQ_INSTALL_DIR");
    if (env != nullptr && *env != '\0') {
        std::string dir(env);
        while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
        return dir;
    }
    return find_from_exe();
}

}  // namespace

extern "C" int vtq_get_installdir(char *buf, size_t size) {
    std::string dir = find_installdir();
    if (dir.empty() || buf == nullptr || dir.size() + 1 > size) return -1;
    std::memcpy(buf, dir.c_str(), dir.size() + 1);
    return 0;
}

extern "C" long vtq_clk_tck(void) {
    long t = sysconf(_SC_CLK_TCK);
    return t > 0 ? t : 100;
}

namespace vtq {

std::string install_dir() { return find_installdir(); }

std::string install_path(const std::string &rel) {
    std::string dir = find_installdir();
    if (dir.empty()) return {};
    if (!rel.empty() && rel.front() == '/') return dir + rel;
    return dir + "/" + rel;
}

std::string install_dir_above(const std::string &start) {
    if (start.empty() || start.front() != '/') return {};
    std::string dir = start;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    // The root folder itself is never taken for an install tree.
    while (dir.size() > 1) {
        if (holds_config(dir)) return dir;
        auto pos = dir.rfind('/');
        if (pos == std::string::npos || pos == 0) break;
        dir.erase(pos);
    }
    return {};
}

}  // namespace vtq
