// The cluster key file (vtqapi_key.h).
#include "vtqapi_key.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "vtq_base.h"

namespace vtq::api {

// An empty result means there is no install directory; load() answers it with Missing instead of
// trying /etc/cluster.key.
std::string cluster_key_path() {
    std::string dir = vtq::install_dir();
    return dir.empty() ? "" : dir + "/etc/cluster.key";
}

ClusterKey::~ClusterKey() { clear(); }

void ClusterKey::clear() {
    // OPENSSL_cleanse is not optimized away as a memset of dying memory may be, and it wipes the
    // whole buffer whatever len_ says.
    OPENSSL_cleanse(buf_, sizeof buf_);
    len_ = 0;
}

// Missing means an empty path or ENOENT; every other failure is Unusable. *why is written only on
// failure.
KeyState ClusterKey::load(const std::string &path, std::string *why) {
    // The old key goes first, so a load that fails leaves no key behind.
    OPENSSL_cleanse(buf_, sizeof buf_);
    len_ = 0;
    if (path.empty()) {
        *why = "no install directory";
        return KeyState::Missing;
    }
    // O_NOFOLLOW makes a symlink as the last path component fail here, and O_NONBLOCK keeps a FIFO
    // from blocking the open until a writer comes.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        if (e == ENOENT) {
            *why = "no key file " + path;
            return KeyState::Missing;
        }
        *why = "key file " + path + " cannot be opened (" + std::strerror(e) + ")";
        return KeyState::Unusable;
    }
    struct stat st{};
    KeyState ks = KeyState::Unusable;
    // The checks ask the open descriptor, not the path, so they describe the very file read below
    // even if the path is replaced meanwhile.
    if (fstat(fd, &st) != 0) {
        *why = "key file " + path + " cannot be examined";
    } else if (!S_ISREG(st.st_mode)) {
        *why = "key file " + path + " is not a regular file";
    } else if (st.st_uid != 0 && st.st_uid != geteuid()) {
        *why = "key file " + path + " belongs to uid " + std::to_string(st.st_uid) + ", not root";
    } else if ((st.st_mode & 077) != 0) {
        char m[8];
        std::snprintf(m, sizeof m, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        *why = "key file " + path + " has mode " + m + "; only its owner may read it (0600 or 0400)";
    } else if (st.st_size < static_cast<off_t>(kMinKeySize) || st.st_size > static_cast<off_t>(kMaxKeySize)) {
        *why = "key file " + path + " holds " + std::to_string(st.st_size) + " bytes, not " +
               std::to_string(kMinKeySize) + " to " + std::to_string(kMaxKeySize) + " (make it of at least " +
               std::to_string(kMinKeySize) + " random bytes: head -c " + std::to_string(kMinKeySize) +
               " /dev/urandom)";
    } else {
        size_t want = static_cast<size_t>(st.st_size), got = 0;
        while (got < want) {
            ssize_t r = read(fd, buf_ + got, want - got);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            got += static_cast<size_t>(r);
        }
        // A file that shrank after fstat ends the loop with r == 0 and got < want, and the partial
        // key is wiped.
        if (got == want) {
            len_ = got;
            ks = KeyState::Ok;
        } else {
            OPENSSL_cleanse(buf_, sizeof buf_);
            *why = "key file " + path + " cannot be read";
        }
    }
    close(fd);
    return ks;
}

bool ClusterKey::assign(const void *bytes, size_t len) {
    // bytes must not point into buf_, which is wiped before the copy.
    OPENSSL_cleanse(buf_, sizeof buf_);
    len_ = 0;
    if (bytes == nullptr || len < kMinKeySize || len > kMaxKeySize) return false;
    std::memcpy(buf_, bytes, len);
    len_ = len;
    return true;
}

}  // namespace vtq::api
