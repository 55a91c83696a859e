// Platform helpers of the alert trace command (pflinux.h).
#include "pflinux.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <pwd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cs_hostname.h"
#include "single_instance.h"
#include "vtqlog.h"
#include "vtqxml.h"

void *g_loghandle = nullptr;

namespace {

constexpr int kResultRestart = 251;
constexpr int kResultInternal = 255;

// The value goes out only on success; on failure *out keeps what it held. The zeroed buffer and
// the forced last byte keep the text terminated whatever length the library stored, so a value has
// at most 1023 characters.
bool read_text(const char *key, std::string *out) {
    char buf[1024] = {};
    int size = sizeof buf;
    int rc = xmllib_get_value(key, VTQ_XMLTYPE_STRING, buf, &size);
    if (rc != VTQ_XMLERR_SUCCESS) {
        ALT_TRACE(LOG_LEVEL_ERR, "xmllib_get_value(%s) failed(0x%08x)", key, rc);
        return false;
    }
    buf[sizeof buf - 1] = '\0';
    *out = buf;
    return true;
}

// true when file lies strictly below dir (which ends with '/').
bool below(const std::string &file, const std::string &dir) {
    // The comparison is on text alone: links and ".." are not resolved, so the path should already
    // be a real one. The ending slash keeps "/tmpfile" from matching "/tmp/", and the size test
    // excludes the folder itself.
    return !dir.empty() && file.size() > dir.size() && file.compare(0, dir.size(), dir) == 0;
}

std::string with_slash(std::string dir) {
    if (dir.empty() || dir.back() != '/') dir += '/';
    return dir;
}

// Handed to single_scan through onskip; it returns nothing and only leaves a trace of the link
// that could not be read.
void trace_skip(const char *linkpath, int err, void *) {
    ALT_TRACE(LOG_LEVEL_FINE, "readlink(%s) failed(%d). ignore", linkpath, err);
}

char g_myhostname[256];  // cached local host name, "" before the first lookup

}  // namespace

int pfspec_is_admin() {
    // The effective user id decides here, whereas pfspec_is_on_home_dir looks up the real one.
    uid_t uid = geteuid();
    if (uid == 0) return 0;
    ALT_TRACE(LOG_LEVEL_ERR, "permission(%d) denied", static_cast<int>(uid));
    return 2;
}

int pfspec_is_no_starting() {
    std::string inst, mod;
    // Both texts are needed to build the path to look for, so a missing one ends with 255 instead
    // of passing the check unexamined.
    if (!read_text("/root/all/path", &inst) || !read_text("/root/alttrace/path", &mod)) return kResultInternal;
    char check[SINGLE_PATH_SIZE];
    single_exe_path(inst.c_str(), mod.c_str(), check, sizeof check);
    ALT_TRACE(LOG_LEVEL_DETAIL, "checkpath: %s", check);
    SINGLE_SCAN scan{};
    scan.onskip = trace_skip;
    // Only the result 1 counts as a running instance; every other scan result falls through to 0.
    if (single_scan(check, &scan) == 1) {
        ALT_TRACE(LOG_LEVEL_ERR, "%s", "This command is already run");
        return kResultRestart;
    }
    return 0;
}

std::optional<std::string> pfspec_get_real_path(const char *path, int need) {
    if (path == nullptr) {
        errno = EINVAL;
        return std::nullopt;
    }
    struct stat st;
    // stat follows links, so the type test below judges the target: a link to a regular file
    // satisfies PFSPEC_FS_NEED_FILE.
    if (stat(path, &st) != 0) {
        // The trace call may change errno, so it is saved and put back. pfspec_get_normalized_path
        // depends on the value to tell a missing file from other failures.
        int e = errno;
        ALT_TRACE(LOG_LEVEL_DETAIL, "not found?(%s) or error(%d)", path, e);
        errno = e;
        return std::nullopt;
    }
    switch (need) {
    case PFSPEC_FS_NEED_ANY: break;
    case PFSPEC_FS_NEED_FILE:
        if (!S_ISREG(st.st_mode)) {
            ALT_TRACE(LOG_LEVEL_ERR, "stat(%s) not file(%#x)", path, static_cast<unsigned>(st.st_mode));
            errno = EINVAL;
            return std::nullopt;
        }
        break;
    case PFSPEC_FS_NEED_DIR:
        if (!S_ISDIR(st.st_mode)) {
            ALT_TRACE(LOG_LEVEL_ERR, "stat(%s) not dir(%#x)", path, static_cast<unsigned>(st.st_mode));
            errno = EINVAL;
            return std::nullopt;
        }
        break;
    default:
        ALT_TRACE(LOG_LEVEL_ERR, "unknown need_type(%d)", need);
        errno = EINVAL;
        return std::nullopt;
    }
    // With a null buffer realpath allocates the result itself, which is why it is copied and then
    // freed below.
    char *rp = realpath(path, nullptr);
    if (rp == nullptr) {
        int e = errno;
        ALT_TRACE(LOG_LEVEL_ERR, "rpath(%s) failed(%d)", path, e);
        errno = e;
        return std::nullopt;
    }
    std::string out(rp);
    std::free(rp);
    return out;
}

int pfspec_get_dirname_filename(const char *path, std::string *dir, std::string *base) {
    if (path == nullptr || dir == nullptr || base == nullptr) return 1;
    // dirname and basename may both modify their argument, so each gets its own writable copy,
    // terminator included. "/a/b/" gives "/a" and "b"; "x.csv" gives "." and "x.csv".
    std::vector<char> a(path, path + std::strlen(path) + 1), b(a);
    *dir = dirname(a.data());
    *base = basename(b.data());
    ALT_TRACE(LOG_LEVEL_FINE, "pdir(%s) base(%s)", dir->c_str(), base->c_str());
    return 0;
}

std::optional<std::string> pfspec_get_normalized_path(const char *path) {
    auto real = pfspec_get_real_path(path, PFSPEC_FS_NEED_FILE);
    if (real) return real;
    // Only a missing file or folder leads to the second attempt. A folder in place of the file
    // gives EINVAL and ends here.
    if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
    std::string dir, base;
    if (pfspec_get_dirname_filename(path, &dir, &base) != 0) return std::nullopt;
    auto rdir = pfspec_get_real_path(dir.c_str(), PFSPEC_FS_NEED_DIR);
    if (!rdir) return std::nullopt;
    // These last components cannot name a new file in the folder. An empty path ends here, for
    // example: stat reports ENOENT, and both its dirname and basename are ".".
    if (base.empty() || base == "/" || base == "." || base == "..") return std::nullopt;
    std::string out = *rdir;
    // The root folder already ends with a slash, so a new file there becomes "/x" and not "//x".
    if (out.empty() || out.back() != '/') out += '/';
    return out + base;
}

int pfspec_is_on_vtqinst_dir(const char *path) {
    if (path == nullptr) return 0;
    int rc = xmllib_init("alttrace");
    if (rc != VTQ_XMLERR_SUCCESS) return 0;
    // The paths are checked while the options are read, before the command
    // has loaded the configuration: load it for this read (loads are
    // counted, so a loaded one stays).
    bool loaded = xmllib_load_config() == VTQ_XMLERR_SUCCESS;
    std::string inst;
    bool ok = read_text("/root/all/path", &inst);
    // Unloads only what this call loaded, so the load count is as before for the rest of the
    // command.
    if (loaded) xmllib_unload_config();
    rc = xmllib_term();
    if (rc != VTQ_XMLERR_SUCCESS) ALT_TRACE(LOG_LEVEL_WARN, "xmllib_term() failed(0x%08x) ignore.", rc);
    // ok has to be tested first: after a failed read inst is empty, with_slash turns it into "/",
    // and every absolute path would count as below it.
    return ok && below(path, with_slash(inst)) ? 1 : 0;
}

int pfspec_is_on_home_dir(const char *path) {
    if (path == nullptr) return 0;
    std::string home;
    uid_t uid = getuid();
    // getpwuid may return NULL without setting errno when there is simply no entry; clearing it
    // keeps an older error out of the trace.
    errno = 0;
    struct passwd *pw = getpwuid(uid);
    if (pw == nullptr) {
        ALT_TRACE(LOG_LEVEL_WARN, "getpwuid(%d) failed(%d). ignore", static_cast<int>(uid), errno);
    } else if (pw->pw_dir == nullptr) {
        ALT_TRACE(LOG_LEVEL_WARN, "getpwuid(%d)->pw_dir is NULL. ignore", static_cast<int>(uid));
    } else {
        home = pw->pw_dir;
    }
    // Reached with an empty name when the user entry is missing, has no folder or has an empty
    // one; HOME is then the fallback.
    if (home.empty()) {
        const char *env = std::getenv("HOME");
        if (env == nullptr) {
            ALT_TRACE(LOG_LEVEL_WARN, "getenv(HOME) failed(%d)", errno);
            return 0;
        }
        home = env;
    }
    return below(path, with_slash(home)) ? 1 : 0;
}

int pfspec_is_on_tmp_dir(const char *path) {
    if (path == nullptr) return 0;
    return below(path, "/tmp/") || below(path, "/var/tmp/") ? 1 : 0;
}

void pfspec_ms_sleep(int ms) {
    if (ms <= 0) return;
    struct timespec ts;
    // The nanoseconds must stay below one second, hence the split: 1500 ms becomes 1 s and
    // 500000000 ns.
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    nanosleep(&ts, nullptr);
}

int pfspec_get_myhostname(char *out, size_t size) {
    if (out == nullptr) return 1;
    if (size < 256) return 2;
    // A failed lookup leaves the cache empty, so the next call tries again. The minimum size of
    // 256 checked above guarantees that the cached name fits into out.
    if (g_myhostname[0] == '\0') {
        char buf[256];
        if (cs_gethostname(buf, sizeof buf, CS_FLAG_ON, g_loghandle) != CS_RET_SUCCESS) {
            g_myhostname[0] = '\0';
            return 3;
        }
        buf[sizeof buf - 1] = '\0';
        char *dot = std::strchr(buf, '.');
        if (dot != nullptr) *dot = '\0';
        std::snprintf(g_myhostname, sizeof g_myhostname, "%s", buf);
    }
    std::snprintf(out, size, "%s", g_myhostname);
    return 0;
}

int pfspec_get_vtqlogdir(char *out, size_t size) {
    if (out == nullptr) {
        ALT_TRACE(LOG_LEVEL_ERR, "%s", "invalid parameter");
        return 1;
    }
    if (size < 1024) {
        ALT_TRACE(LOG_LEVEL_ERR, "out_size(%zd) is insufficient", static_cast<ssize_t>(size));
        return 2;
    }
    char buf[1024] = {};
    int bsize = sizeof buf;
    int rc = xmllib_get_value("/root/all/path", VTQ_XMLTYPE_STRING, buf, &bsize);
    if (rc != VTQ_XMLERR_SUCCESS) {
        ALT_TRACE(LOG_LEVEL_ERR, "xmllib_get_value(%s) failed(%d)", "/root/all/path", rc);
        return 3;
    }
    buf[sizeof buf - 1] = '\0';
    std::memset(out, 0, size);
    std::snprintf(out, size, "%s/log", buf);
    return 0;
}

int pfspec_get_utf8msg_from_ansimsg(char *out, size_t size, const char *text) {
    if (out == nullptr || size < 1 || text == nullptr) return 1;
    // The bytes are copied without conversion, and longer text is cut but still terminated: size 4
    // turns "abcdef" into "abc".
    std::snprintf(out, size, "%s", text);
    return 0;
}

FILE *pfspec_open_output_file(const char *path) {
    if (path == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    int fd = -1;
    struct stat before;
    // lstat examines the path itself, so a link is refused here even when it points to a regular
    // file.
    if (lstat(path, &before) == 0) {
        if (!S_ISREG(before.st_mode)) {
            ALT_TRACE(LOG_LEVEL_ERR, "opath(%s) is no regular file(%#x)", path, static_cast<unsigned>(before.st_mode));
            errno = EINVAL;
            return nullptr;
        }
        // No O_TRUNC, because the content must survive until the identity check. O_NONBLOCK keeps
        // the open from hanging if a FIFO has taken the path's place since the lstat.
        fd = open(path, O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    } else if (errno == ENOENT) {
        fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    }
    // fd is also still -1 when lstat failed with anything but ENOENT; errno is then the one from
    // lstat.
    if (fd < 0) {
        int e = errno;
        ALT_TRACE(LOG_LEVEL_ERR, "open(%s) failed(%d)", path, e);
        errno = e;
        return nullptr;
    }
    struct stat st;
    // Device and inode of the open file are compared with a fresh lstat of the path, which shows
    // whether both still mean the same file.
    bool same = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && lstat(path, &before) == 0 &&
                before.st_dev == st.st_dev && before.st_ino == st.st_ino;
    if (!same || ftruncate(fd, 0) != 0) {
        ALT_TRACE(LOG_LEVEL_ERR, "opath(%s) changed while it was opened", path);
        close(fd);
        errno = EINVAL;
        return nullptr;
    }
    int fl = fcntl(fd, F_GETFL);
    // Non-blocking mode was wanted for the open only; the stream should write normally.
    if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    FILE *fp = fdopen(fd, "w");
    // Without a stream the descriptor still belongs to this function and must be closed here. On
    // success the caller's fclose closes it.
    if (fp == nullptr) {
        int e = errno;
        close(fd);
        errno = e;
    }
    return fp;
}

void pfspec_free_osresource() {}
void pfspec_debug_break_if_needed() {}
