// Telemetry participation: counted per module word, marked by a pid file.
#include "vtqtelem.h"

#include "uptimes.h"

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
#include <vector>

#include "vtq_base.h"

namespace {

std::mutex g_mutex;
// Open inits per module word, guarded by g_mutex. An entry stays only while its count is above 0:
// failed inits and the last term erase it.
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

// Unlike ensure_dir in ecap.cpp this uses stat, so a link that leads to a folder is accepted. The
// check is needed because EEXIST is also given for a plain file.
bool make_dir(const std::string &dir) {
    if (mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST) {
        struct stat st {};
        return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    return false;
}

// Writes to a hidden name that carries the pid, then renames it over the module's file, so a
// reader finds the old content or the new, not a part. A short write counts as failure, and the
// temporary file is removed.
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

// Another process may have replaced the file since our init, so it is removed only if its number
// is our pid. The zeroed buffer is read one byte short, which keeps a NUL for atol: "4711\n" gives
// 4711.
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
    // Creates the entry with 0 when the word is new, which is why each failure below erases it
    // again. Two inits give 1, then 2; only the first touches the disk.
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
    // The count goes before the file is looked at, so the module's part ends even when the install
    // directory is unknown or the file cannot be removed.
    g_count.erase(it);
    std::string inst = vtq::install_dir();
    if (!inst.empty()) remove_own_pid_file(inst + "/work/telem/" + module + ".pid");
    return TELEM_SUCCESS;
}

namespace {

// Largest metric file read (far beyond any cluster's groups).
constexpr size_t kMaxMetricFile = 16u << 20;

// Reads a whole metric file; false with `missing` set when there is none.
bool read_metric_file(const std::string &name, std::string &text, bool &missing, int &err) {
    // Tells a file that does not exist apart from other failures, since telem_mtrc_get_grp_uptime
    // treats it as an empty list. err is set in both cases, so telem_mtrc_get_applytime can return
    // it as it is.
    missing = false;
    std::string inst = vtq::install_dir();
    if (inst.empty()) {
        err = TELEM_ERR_INSTALL;
        return false;
    }
    // Non-blocking open and a regular file only: a FIFO in its place does
    // not hang the caller; the size is bounded.
    int fd = open((inst + "/work/telem/" + name).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        missing = errno == ENOENT;
        err = missing ? TELEM_ERR_NOTFOUND : TELEM_ERR_IO;
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        err = TELEM_ERR_IO;
        return false;
    }
    text.clear();
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            err = TELEM_ERR_IO;
            return false;
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
        // Tested after each append, so text grows at most one buffer past the limit. A file of
        // exactly 16777216 bytes passes, one byte more is a format error.
        if (text.size() > kMaxMetricFile) {
            close(fd);
            err = TELEM_ERR_FORMAT;
            return false;
        }
    }
    close(fd);
    return true;
}

}  // namespace

extern "C" int telem_mtrc_get_grp_uptime(const char *name, TELEM_MTRC_UPTIME_INFO *buf, int *size) {
    if (size == nullptr || (buf != nullptr && *size < 0)) return TELEM_ERR_PARAM;
    if (name == nullptr) name = "";
    if (strnlen(name, 256) >= 256) return TELEM_ERR_PARAM;
    std::string text;
    bool missing = false;
    int err = 0;
    std::vector<TELEM_MTRC_UPTIME_INFO> recs;
    if (!read_metric_file("grp_uptime", text, missing, err)) {
        // With no file, recs stays empty and the call goes on: asking for all groups gives size 0,
        // a named group ends in TELEM_ERR_NOTFOUND.
        if (!missing) return err;
    } else if (!vtq::telem::parse_uptimes(text, recs)) {
        return TELEM_ERR_FORMAT;
    }
    if (name[0] != '\0') {
        std::vector<TELEM_MTRC_UPTIME_INFO> one;
        for (const auto &r : recs)
            if (std::strcmp(r.grpname, name) == 0) {
                // The first record in file order wins if a group appears twice.
                one.push_back(r);
                break;
            }
        if (one.empty()) return TELEM_ERR_NOTFOUND;
        recs.swap(one);
    }
    const size_t need = recs.size() * sizeof(TELEM_MTRC_UPTIME_INFO);
    // Keeps the casts to int below in range.
    if (need > 2147483647u) return TELEM_ERR_FORMAT;
    if (buf == nullptr) {
        *size = static_cast<int>(need);
        return TELEM_SUCCESS;
    }
    // All or nothing: three records need 1548 bytes, so a capacity of 1547 returns
    // TELEM_ERR_BUFFER with 1548 in *size and leaves buf untouched.
    if (static_cast<size_t>(*size) < need) {
        *size = static_cast<int>(need);
        return TELEM_ERR_BUFFER;
    }
    if (need > 0) std::memcpy(buf, recs.data(), need);
    *size = static_cast<int>(need);
    return TELEM_SUCCESS;
}

extern "C" int telem_mtrc_get_applytime(char *text) {
    if (text == nullptr) return TELEM_ERR_PARAM;
    // Set before anything can fail; text is not written again until all checks have passed, so
    // each later error leaves "".
    text[0] = '\0';
    std::string content;
    bool missing = false;
    int err = 0;
    if (!read_metric_file("applytime", content, missing, err)) return err;
    // Only the first line counts. Without a newline find gives npos and substr takes the whole
    // content.
    std::string line = content.substr(0, content.find('\n'));
    if (line.empty()) return TELEM_ERR_NOTFOUND;
    if (line.size() > 25) return TELEM_ERR_FORMAT;
    // unsigned char keeps bytes from 0x80 up from turning negative and failing the test, so UTF-8
    // text passes. A line ending in "\r\n" is refused, as the '\r' remains in it.
    for (unsigned char c : line)
        if (c < 0x20 || c == 0x7f) return TELEM_ERR_FORMAT;
    std::memcpy(text, line.data(), line.size());
    text[line.size()] = '\0';
    return TELEM_SUCCESS;
}
