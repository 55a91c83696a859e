#include "vtq_base.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string find_installdir() {
    const char *env = std::getenv("VTQ_INSTALL_DIR");
    if (env != nullptr && *env != '\0') {
        std::string dir(env);
        while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
        return dir;
    }
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0) return {};
    exe[n] = '\0';
    std::string path(exe);
    // strip "/<program>" and then "/bin"
    for (int i = 0; i < 2; ++i) {
        auto pos = path.rfind('/');
        if (pos == std::string::npos) return {};
        path.erase(pos);
    }
    return path.empty() ? std::string("/") : path;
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

}  // namespace vtq
