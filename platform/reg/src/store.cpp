/*
 * Does the registry's file work with POSIX calls and turns errno into REG_ERR_* codes. A value
 * passes through make_dirs for its folder, write_temp for its data and publish, which renames that
 * data into place. Removal runs through remove_tree, which renames a folder into the trash, and
 * remove_at, which empties it depth first; remove_stale_temps later finishes removals that were
 * cut short. The functions share nothing but the disk, so a name that vanishes between two steps
 * is an expected outcome and has its own answer.
 */
#include "store.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "vtqreg.h"

namespace vtqreg {

namespace {

// Closes a descriptor on every way out.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) close(fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
};

// Owns a directory stream. closedir also closes the descriptor handed to fdopendir, so callers
// close the raw descriptor themselves only when fdopendir failed.
struct Dir {
    DIR *d = nullptr;
    explicit Dir(DIR *p) : d(p) {}
    ~Dir() {
        if (d != nullptr) closedir(d);
    }
    Dir(const Dir &) = delete;
    Dir &operator=(const Dir &) = delete;
};

// write may take fewer bytes than offered: of 10 bytes with 4 taken, p moves on by 4 and n drops
// to 6 for the next turn. With n at 0 it succeeds without a call.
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

constexpr int kEmptyAttempts = 10;
// Shared by remove_tree, which names trash folders with it, and remove_stale_temps, which finds
// them by it. The leading dot keeps it apart from any name plain_word accepts.
constexpr const char *kDeletedPrefix = ".del.";

bool is_dot(const char *n) { return std::strcmp(n, ".") == 0 || std::strcmp(n, "..") == 0; }

// Removes name inside the open folder pfd; folders are emptied through
// descriptors opened with O_NOFOLLOW, so a link swapped in never leads out.
int remove_at(int pfd, const char *name, int depth) {
    // Each level holds one more directory open, so the nesting is bounded: depth 64 is still
    // handled, 65 is refused.
    if (depth > 64) return REG_ERR_DELETE;
    struct stat st;
    if (fstatat(pfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? REG_SUCCESS : REG_ERR_DELETE;
    if (!S_ISDIR(st.st_mode)) {
        if (unlinkat(pfd, name, 0) != 0 && errno != ENOENT) return REG_ERR_DELETE;
        return REG_SUCCESS;
    }
    int fd = openat(pfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? REG_SUCCESS : REG_ERR_DELETE;
    Dir d(fdopendir(fd));
    if (d.d == nullptr) {
        close(fd);
        return REG_ERR_DELETE;
    }
    // A writer that does not take the lock may put a new file in while the
    // folder is emptied: empty it again then.
    for (int attempt = 0; attempt < kEmptyAttempts; ++attempt) {
        // Names are collected before anything is removed, because readdir need not give a steady
        // listing while entries go. The rewind lets a later attempt see files that arrived since.
        std::vector<std::string> names;
        rewinddir(d.d);
        while (struct dirent *e = readdir(d.d))
            if (!is_dot(e->d_name)) names.emplace_back(e->d_name);
        for (const auto &n : names) {
            int r = remove_at(dirfd(d.d), n.c_str(), depth + 1);
            if (r != REG_SUCCESS) return r;
        }
        if (unlinkat(pfd, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return REG_SUCCESS;
        // POSIX allows either code for a folder that is not empty; only that case can get better
        // by another attempt.
        if (errno != ENOTEMPTY && errno != EEXIST) break;
    }
    return REG_ERR_DELETE;
}

}  // namespace

// The test for a leading dot covers "." and ".." as well as the store's own ".tmp." and ".del."
// names.
bool plain_word(const char *name) {
    if (name == nullptr || name[0] == '\0' || name[0] == '.') return false;
    size_t n = 0;
    // Bytes are compared unsigned, so those from 0x80 up, as in UTF-8, do not count as control
    // bytes.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p != 0; ++p, ++n) {
        if (n >= REG_NAME_MAX) return false;
        if (*p == '/' || *p < 0x20 || *p == 0x7f) return false;
    }
    return true;
}

// Extends path by one component per turn and skips empty ones: "a//b/" makes base/a, then
// base/a/b.
int make_dirs(const std::string &base, const std::string &rel) {
    std::string path = base;
    size_t pos = 0;
    while (pos <= rel.size()) {
        size_t end = rel.find('/', pos);
        if (end == std::string::npos) end = rel.size();
        if (end > pos) {
            path += "/";
            path.append(rel, pos, end - pos);
            if (mkdir(path.c_str(), 0755) != 0) {
                // ENOENT: a delete took a parent away meanwhile
                if (errno == ENOENT) return REG_ERR_NOT_EXIST;
                if (errno != EEXIST) return errno == ENOTDIR ? REG_ERR_NOT_DIR : REG_ERR_MKDIR;
                struct stat st;
                // stat follows links, so a link that leads to a folder is accepted as a component.
                if (stat(path.c_str(), &st) != 0) return errno == ENOENT ? REG_ERR_NOT_EXIST : REG_ERR_MKDIR;
                if (!S_ISDIR(st.st_mode)) return REG_ERR_NOT_DIR;
            }
        }
        pos = end + 1;
    }
    return REG_SUCCESS;
}

int write_temp(const std::string &tmpdir, std::string_view data, std::string &tmp) {
    std::string tmpl = tmpdir + "/.tmp.XXXXXX";
    // mkostemp writes the chosen name over the X's, so it needs a writable buffer ending in NUL.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    int fd = mkostemp(buf.data(), O_CLOEXEC);
    if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? REG_ERR_NOT_EXIST : REG_ERR_OPEN;
    tmp = buf.data();
    // The data must reach the disk before publish renames it, or a crash could leave the final
    // name with incomplete content.
    bool ok = write_all(fd, data.data(), data.size()) && fsync(fd) == 0;
    if (close(fd) != 0) ok = false;
    if (!ok) {
        unlink(tmp.c_str());
        return REG_ERR_WRITE;
    }
    return REG_SUCCESS;
}

// tmp and dir must lie on one file system, since rename does not cross over to another.
int publish(const std::string &tmp, const std::string &dir, const std::string &name) {
    if (rename(tmp.c_str(), (dir + "/" + name).c_str()) != 0)
        return errno == ENOENT || errno == ENOTDIR ? REG_ERR_NOT_EXIST : REG_ERR_RENAME;
    // make the new name last across a crash
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return REG_SUCCESS;
}

int remove_stale_temps(const std::string &tmpdir, time_t age) {
    int fd = open(tmpdir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? REG_SUCCESS : REG_ERR_DELETE;
    Dir d(fdopendir(fd));
    if (d.d == nullptr) {
        close(fd);
        return REG_ERR_DELETE;
    }
    time_t now = time(nullptr);
    // Trash folders are only noted during the scan and emptied after it, whatever their age.
    std::vector<std::string> deleted;
    while (struct dirent *e = readdir(d.d)) {
        struct stat st;
        if (std::strncmp(e->d_name, kDeletedPrefix, std::strlen(kDeletedPrefix)) == 0) {
            deleted.emplace_back(e->d_name);
            continue;
        }
        if (std::strncmp(e->d_name, ".tmp.", 5) != 0) continue;
        if (fstatat(dirfd(d.d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        // With an age of 3600, a file changed 7200 seconds ago goes and one changed just now
        // stays.
        if (now - st.st_mtime >= age) unlinkat(dirfd(d.d), e->d_name, 0);
    }
    // A delete at work on one of these at the same time is no harm: both
    // take a missing name as removed.
    for (const auto &n : deleted) remove_at(dirfd(d.d), n.c_str(), 0);
    return REG_SUCCESS;
}

int read_small(const std::string &path, size_t max, std::string &out) {
    Fd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return REG_ERR_NOT_EXIST;
        // O_NOFOLLOW makes open fail with ELOOP when the last component is a link.
        if (errno == ELOOP) return REG_ERR_BROKEN;
        return REG_ERR_OPEN;
    }
    struct stat st;
    if (fstat(fd.fd, &st) != 0) return REG_ERR_READ;
    if (!S_ISREG(st.st_mode)) return REG_ERR_BROKEN;
    out.clear();
    char chunk[4096];
    for (;;) {
        ssize_t n = read(fd.fd, chunk, sizeof(chunk));
        if (n < 0) {
            if (errno == EINTR) continue;
            return REG_ERR_READ;
        }
        if (n == 0) break;
        out.append(chunk, static_cast<size_t>(n));
        // Checked after every chunk, so an oversized or growing file is given up after at most one
        // chunk beyond max.
        if (out.size() > max) return REG_ERR_BROKEN;
    }
    return REG_SUCCESS;
}

int remove_tree(const std::string &parent, const std::string &name, const std::string &trash) {
    Fd pfd(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (pfd.fd < 0) return errno == ENOENT || errno == ENOTDIR ? REG_SUCCESS : REG_ERR_DELETE;
    struct stat st;
    if (fstatat(pfd.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? REG_SUCCESS : REG_ERR_DELETE;
    if (S_ISDIR(st.st_mode)) {
        // An empty folder of a unique name in the trash, replaced by the
        // folder in one rename; nothing is written below it from then on.
        std::string tmpl = trash + "/" + kDeletedPrefix + "XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) != nullptr) {
            // rename may replace a folder by a folder only if the target is empty, which the new
            // mkdtemp folder is.
            if (renameat(pfd.fd, name.c_str(), AT_FDCWD, buf.data()) == 0) {
                Fd tfd(open(trash.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                // Cuts the trash path and its slash: "/r/.tmp/.del.abc123" with a trash of
                // "/r/.tmp" leaves ".del.abc123".
                std::string moved = buf.data() + trash.size() + 1;
                return tfd.fd < 0 ? REG_ERR_DELETE : remove_at(tfd.fd, moved.c_str(), 0);
            }
            // Kept before rmdir can overwrite errno.
            int err = errno;
            rmdir(buf.data());
            if (err == ENOENT) return REG_SUCCESS;  // another delete took it first
        }
        // no trash to move it to: emptied in place
    }
    return remove_at(pfd.fd, name.c_str(), 0);
}

int remove_in_subdirs(const std::string &dir, const std::string &name) {
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? REG_SUCCESS : REG_ERR_DELETE;
    Dir d(fdopendir(fd));
    if (d.d == nullptr) {
        close(fd);
        return REG_ERR_DELETE;
    }
    // A failure is remembered while the loop goes on, so one stubborn folder does not keep the
    // name alive in the others.
    int result = REG_SUCCESS;
    while (struct dirent *e = readdir(d.d)) {
        if (is_dot(e->d_name)) continue;
        Fd sub(openat(dirfd(d.d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sub.fd < 0) continue;  // not a folder (or gone): holds no values
        if (unlinkat(sub.fd, name.c_str(), 0) != 0 && errno != ENOENT) result = REG_ERR_DELETE;
    }
    return result;
}

FileLock::~FileLock() {
    if (fd_ >= 0) close(fd_);  // releases the flock
}

// Waits without a time limit until the lock is free. If flock fails, the descriptor stays in fd_
// for the destructor to close.
int FileLock::lock(const std::string &path) {
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) return REG_ERR_LOCK;
    while (flock(fd_, LOCK_EX) != 0) {
        if (errno != EINTR) return REG_ERR_LOCK;
    }
    return REG_SUCCESS;
}

}  // namespace vtqreg
