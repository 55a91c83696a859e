// Telemetry participation: counted per module word, marked by a pid file.
#include "vtqtelem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "vtq_base.h"

namespace {

std::mutex g_mutex;
std::map<std::string, int> g_count;

bool plain_word(const char *w) {
    if (w == nullptr) return false;
    size_t n = std::strlen(w);
    if (n == 0 || n > 63) return false;
    for (size_t i = 0; i < n; ++i) {
        char c = w[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '-';
        if (!ok) return false;
    }
    return true;
}

bool make_dir(const std::string &dir) {
    if (mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST) {
        struct stat st {};
        return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    return false;
}

int write_pid_file(const std::string &dir, const std::string &module) {
    std::string file = dir + "/" + module + ".pid";
    std::string tmp = dir + "/." + module + ".pid." + std::to_string(getpid());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return TELEM_ERR_IO;
    std::string text = std::to_string(getpid()) + "\n";
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = (close(fd) == 0) && ok;
    if (!ok || rename(tmp.c_str(), file.c_str()) != 0) {
        unlink(tmp.c_str());
        return TELEM_ERR_IO;
    }
    return TELEM_SUCCESS;
}

void remove_own_pid_file(const std::string &file) {
    char buf[32] = {0};
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n > 0 && std::atol(buf) == static_cast<long>(getpid())) unlink(file.c_str());
}

}  // namespace

extern "C" int telem_init(const char *module) {
    if (!plain_word(module)) return TELEM_ERR_PARAM;
    std::lock_guard<std::mutex> lock(g_mutex);
    int &count = g_count[module];
    if (count > 0) {
        ++count;
        return TELEM_SUCCESS;
    }
    std::string inst = vtq::install_dir();
    if (inst.empty()) {
        g_count.erase(module);
        return TELEM_ERR_INSTALL;
    }
    std::string dir = inst + "/work/telem";
    if (!make_dir(inst + "/work") || !make_dir(dir)) {
        g_count.erase(module);
        return TELEM_ERR_IO;
    }
    int ret = write_pid_file(dir, module);
    if (ret != TELEM_SUCCESS) {
        g_count.erase(module);
        return ret;
    }
    count = 1;
    return TELEM_SUCCESS;
}

extern "C" int telem_term(const char *module) {
    if (!plain_word(module)) return TELEM_ERR_PARAM;
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_count.find(module);
    if (it == g_count.end() || it->second <= 0) return TELEM_ERR_NOTINIT;
    if (--it->second > 0) return TELEM_SUCCESS;
    g_count.erase(it);
    std::string inst = vtq::install_dir();
    if (!inst.empty()) remove_own_pid_file(inst + "/work/telem/" + module + ".pid");
    return TELEM_SUCCESS;
}

int telem_mtrc_get_grp_uptime(const char *, TELEM_MTRC_UPTIME_INFO *, int *size) {
    if (size != nullptr) *size = 0;
    return TELEM_ERR_IO;
}

int telem_mtrc_get_applytime(char *text) {
    if (text != nullptr) text[0] = '\0';
    return TELEM_ERR_IO;
}
