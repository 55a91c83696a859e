// Event capture: files of a failed action copied below the telemetry folder.
#include "vtqtelem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "vtq_base.h"

namespace {

// Held during a whole collect, so telem_ecap_term cannot end the capture, nor a second collect
// reuse the temporary name, while files are being written.
std::mutex g_ecap_mutex;
std::string g_ecap_dir;  // folder of the open capture; empty: none open

// With '/' and '.' refused, a name such as ".." or "a/b" cannot lead the path built in
// telem_ecap_init out of the ecap folder.
bool ecap_word(const char *w) {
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

// EEXIST may also mean a plain file, so lstat decides; as it does not follow links, a link to a
// folder fails too. Only the last component is made, so callers go from parent to child.
bool ensure_dir(const std::string &dir, mode_t mode) {
    if (mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return false;
    struct stat st {};
    return lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// write may take less than asked: of 65536 bytes it may accept 4096, and the loop goes on with the
// remaining 61440.
bool write_all(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Copies the open regular file `in` to <dst>/<name> through a temporary file
// and a rename, so that a reader never sees half a file.
bool copy_into(int in, const std::string &dst, const char *name) {
    std::string file = dst + "/" + name;
    // In the same folder as the target, so rename can replace it in one step. One name per process
    // is enough because the caller holds g_ecap_mutex.
    std::string tmp = dst + "/.ecap." + std::to_string(getpid()) + ".tmp";
    int out = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out < 0) return false;
    bool ok = true;
    char buf[65536];
    for (;;) {
        ssize_t r = read(in, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            ok = false;
            break;
        }
        if (r == 0) break;
        if (!write_all(out, buf, static_cast<size_t>(r))) {
            ok = false;
            break;
        }
    }
    // close comes first in the expression so that it runs even after a failed copy; its own error
    // also counts as a failure.
    ok = (close(out) == 0) && ok;
    if (!ok || rename(tmp.c_str(), file.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

}  // namespace

extern "C" int telem_ecap_init(const char *name) {
    if (!ecap_word(name)) return TELEM_ERR_PARAM;
    std::lock_guard<std::mutex> lock(g_ecap_mutex);
    if (!g_ecap_dir.empty()) return TELEM_ERR_BUSY;
    std::string inst = vtq::install_dir();
    if (inst.empty()) return TELEM_ERR_INSTALL;
    std::string dir = inst + "/work/telem/ecap/" + name;
    if (!ensure_dir(inst + "/work", 0755) || !ensure_dir(inst + "/work/telem", 0755) ||
        !ensure_dir(inst + "/work/telem/ecap", 0700) || !ensure_dir(dir, 0700))
        return TELEM_ERR_IO;
    // Set only once every folder exists, so a failed init leaves no capture open.
    g_ecap_dir = dir;
    return TELEM_SUCCESS;
}

extern "C" int telem_ecap_collect_directory(const char *dir) {
    if (dir == nullptr || dir[0] == '\0') return TELEM_ERR_PARAM;
    std::lock_guard<std::mutex> lock(g_ecap_mutex);
    if (g_ecap_dir.empty()) return TELEM_ERR_NOTINIT;
    int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) return TELEM_ERR_IO;
    // On success the stream owns dfd and closedir closes it; only on failure must it be closed
    // here.
    DIR *d = fdopendir(dfd);
    if (d == nullptr) {
        close(dfd);
        return TELEM_ERR_IO;
    }
    int ret = TELEM_SUCCESS;
    while (struct dirent *e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        // O_NOFOLLOW refuses a link; O_NONBLOCK keeps a FIFO from blocking
        // the open; only what fstat shows to be a regular file is read.
        int fd = openat(dfd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            // ELOOP is how O_NOFOLLOW reports a link, which is a skip and not an error. Other
            // failures are remembered in ret while the loop goes on.
            if (errno != ELOOP) ret = TELEM_ERR_IO;
            continue;
        }
        struct stat st {};
        // Sub-folders open without error under O_RDONLY, so this test is what skips them.
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            if (!copy_into(fd, g_ecap_dir, e->d_name)) ret = TELEM_ERR_IO;
        }
        close(fd);
    }
    closedir(d);
    return ret;
}

extern "C" int telem_ecap_term(void) {
    std::lock_guard<std::mutex> lock(g_ecap_mutex);
    if (g_ecap_dir.empty()) return TELEM_ERR_NOTINIT;
    g_ecap_dir.clear();
    return TELEM_SUCCESS;
}
