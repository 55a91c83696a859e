// cs_mkdir and cs_rmdir: see cs_dir.h.
#include "cs_dir.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "vtqlog.h"

namespace {

// The check in remove_at uses >=, so the longest child path it accepts has 1023 characters, which
// leaves one byte for the NUL.
constexpr size_t kPathMax = 1024;  // child paths are built in this many bytes

// The attribute counts parameters from 1: fmt is the fifth and the values start at the sixth. The
// compiler can then check each CS_LOG call's values against its format.
void cs_log(void *handle, int level, int line, const char *func, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));

// The log library formats the (literal) format and keeps errno.
void cs_log(void *handle, int level, int line, const char *func, const char *fmt, ...) {
    // Leaving before va_start means there is no va_end to match on this way out.
    if (handle == nullptr) return;
    va_list ap;
    va_start(ap, fmt);
    log_vwrite(handle, level, 0, __FILE__, line, func, fmt, ap);
    va_end(ap);
}

// The macro takes loghandle from the function it is used in, so a function that logs with it needs
// a variable of exactly that name. __LINE__ and __func__ name the place of the call, not cs_log.
#define CS_LOG(level, ...) cs_log(loghandle, (level), __LINE__, __func__, __VA_ARGS__)

// Tries the path itself first and climbs only on ENOENT. For /t/a/b with only /t present, mkdir of
// b fails, the recursive call makes /t/a, and the second turn of the loop makes b. Only `copy` is
// shortened; mkdir is given the full path each time.
int mkdir_one(const char *path, void *loghandle) {
    CS_LOG(LOG_LEVEL_TRACE, "start - (path=%s loghdl=%p)", path, loghandle);
    std::string copy = path;  // cut down to make the parents
    int ret = CS_RET_FAIL_UNKOWN;
    bool parent_tried = false;
    for (;;) {
        // The process umask is taken off 0744, so under 077 the folder ends up with 0700.
        if (mkdir(path, 0744) == 0) {
            CS_LOG(LOG_LEVEL_DETAIL, "make dir. (path=%s)", path);
            ret = CS_RET_SUCCESS;
            break;
        }
        // Kept in a variable because the two tests and the log lines below all need the error of
        // this one mkdir.
        int err = errno;
        if (err == EEXIST) {
            CS_LOG(LOG_LEVEL_DETAIL, "exist dir. (path=%s)", path);
            ret = CS_RET_FAIL_EXIST;
            break;
        }
        if (err != ENOENT) {
            CS_LOG(LOG_LEVEL_ERR, "mkdir failed. (path=%s errno=%d)", path, err);
            ret = CS_RET_FAIL_UNKOWN;
            break;
        }
        // A parent is missing: make it once, then try again. When the parent
        // was made and the path still cannot be, give up instead of looping.
        while (copy.size() > 1 && copy.back() == '/') copy.pop_back();  // "a/b/" names a/b
        size_t cut = copy.rfind('/');
        // "a" has no '/' and "/a" has it at position 0, so neither leaves a parent that could be
        // made. parent_tried stops the second ENOENT.
        if (parent_tried || cut == std::string::npos || cut == 0) {
            CS_LOG(LOG_LEVEL_ERR, "mkdir failed. (path=%s errno=%d)", path, err);
            ret = CS_RET_FAIL_UNKOWN;
            break;
        }
        copy.resize(cut);
        parent_tried = true;
        int pr = mkdir_one(copy.c_str(), loghandle);
        // "Exists" is good enough for a parent, since another process may have made it in the
        // meantime. If it is not a usable folder, the next mkdir of the full path reports that.
        if (pr != CS_RET_SUCCESS && pr != CS_RET_FAIL_EXIST) {
            ret = CS_RET_FAIL_UNKOWN;
            break;
        }
    }
    // An existing entry is an ordinary answer here, so its end line stays at trace level.
    int level = ret == CS_RET_FAIL_UNKOWN ? LOG_LEVEL_ERR : LOG_LEVEL_TRACE;
    CS_LOG(level, "end - (ret=%d path=%s)", ret, copy.c_str());
    return ret;
}

// Removes `name` relative to the folder descriptor `at` (AT_FDCWD for the
// caller's path); `path` is the same entry's path, for the log lines.
int remove_at(int at, const char *name, const std::string &path, bool top, void *loghandle) {
    // Calls itself for each entry of a folder, then removes the emptied folder. The system calls
    // use `at` and `name`; `path` serves the log lines and the length limit.
    CS_LOG(LOG_LEVEL_TRACE, "start - (path=%s loghdl=%p)", path.c_str(), loghandle);
    int ret = CS_RET_SUCCESS;
    struct stat st;
    if (fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        int err = errno;
        if (err == ENOENT) {
            // A missing entry leaves ret at success. Below the top it is a warning, because
            // readdir had just listed the name and something else must have removed it.
            CS_LOG(top ? LOG_LEVEL_DETAIL : LOG_LEVEL_WARN, "not exist directory. (path=%s errno=%d)",
                   path.c_str(), err);
        } else {
            CS_LOG(LOG_LEVEL_ERR, "stat failed. (path=%s errno=%d)", path.c_str(), err);
            ret = CS_RET_FAIL_UNKOWN;
        }
    } else if (!S_ISDIR(st.st_mode)) {
        if (top)
            CS_LOG(LOG_LEVEL_WARN, "not directory. (path=%s attr=%d)", path.c_str(), static_cast<int>(st.st_mode));
        // With flags 0 unlinkat does not remove a folder, so an entry that became one after the
        // stat fails here.
        if (unlinkat(at, name, 0) != 0) {
            CS_LOG(LOG_LEVEL_ERR, "unlink failed. (path=%s errno=%d)", path.c_str(), errno);
            ret = CS_RET_FAIL_UNKOWN;
        }
    } else {
        // Opened without following a link: a folder swapped for a link after
        // the stat above fails here (ELOOP or ENOTDIR).
        int fd = openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // On success the DIR owns fd and closedir closes it. If fdopendir fails, fd is still ours
        // and is closed below.
        DIR *dir = fd >= 0 ? fdopendir(fd) : nullptr;
        if (dir == nullptr) {
            CS_LOG(LOG_LEVEL_ERR, "opendir failed. (dir=%s errno=%d)", path.c_str(), errno);
            if (fd >= 0) close(fd);
            ret = CS_RET_FAIL_UNKOWN;
        } else {
            errno = 0;
            while (struct dirent *ent = readdir(dir)) {
                const char *child = ent->d_name;
                if ((child[0] == '.' && child[1] == '\0') || (child[0] == '.' && child[1] == '.' && child[2] == '\0'))
                    continue;
                std::string child_path = path;
                // The path "/" already ends in a slash, so its child becomes "/x" and not "//x".
                if (child_path.empty() || child_path.back() != '/') child_path += '/';
                child_path += child;
                if (child_path.size() >= kPathMax) {
                    CS_LOG(LOG_LEVEL_ERR, "path too long. (dir=%s name=%s)", path.c_str(), child);
                    ret = CS_RET_FAIL_UNKOWN;
                    break;
                }
                // The first failure ends the loop, and the caller one level up sees it and stops
                // too, so later siblings stay in place. Each level keeps its folder open during
                // the call, so a deep tree holds one descriptor per level.
                if (remove_at(dirfd(dir), child, child_path, false, loghandle) != CS_RET_SUCCESS) {
                    CS_LOG(LOG_LEVEL_ERR, "remove failed. (dir=%s)", child_path.c_str());
                    ret = CS_RET_FAIL_UNKOWN;
                    break;
                }
                errno = 0;
            }
            closedir(dir);
            // Tried only after all listed entries went. An entry added meanwhile makes the folder
            // non-empty, and the call fails with 6.
            if (ret == CS_RET_SUCCESS && unlinkat(at, name, AT_REMOVEDIR) != 0) {
                CS_LOG(LOG_LEVEL_ERR, "rmdir failed. (dir=%s errno=%d)", path.c_str(), errno);
                ret = CS_RET_FAIL_UNKOWN;
            }
        }
    }
    CS_LOG(ret == CS_RET_SUCCESS ? LOG_LEVEL_TRACE : LOG_LEVEL_ERR, "end - (ret=%d)", ret);
    return ret;
}

}  // namespace

extern "C" int cs_mkdir(const char *path, void *loghandle) {
    // NULL must stop here because mkdir_one builds a std::string from the path.
    if (path == nullptr) {
        CS_LOG(LOG_LEVEL_ERR, "invalid parameter. (path=%p)", static_cast<const void *>(path));
        return CS_RET_FAIL_UNKOWN;
    }
    if (path[0] == '\0') {
        CS_LOG(LOG_LEVEL_ERR, "invalid parameter. (path=%s)", path);
        return CS_RET_FAIL_UNKOWN;
    }
    return mkdir_one(path, loghandle);
}

extern "C" int cs_rmdir(const char *path, void *loghandle) {
    if (path == nullptr || path[0] == '\0') {
        CS_LOG(LOG_LEVEL_ERR, "invalid parameter. (path=%s)", path == nullptr ? "(null)" : path);
        return CS_RET_FAIL_UNKOWN;
    }
    // The size test keeps "/" itself from being trimmed to an empty name.
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return remove_at(AT_FDCWD, p.c_str(), p, true, loghandle);
}
