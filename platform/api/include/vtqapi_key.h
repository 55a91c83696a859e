// The cluster key: the secret every server of a cluster shares, the whole
// content of <install>/etc/cluster.key (docs/api.md, "The key file"). Peer
// connections prove it in their handshake and the user-space heartbeat
// module signs its datagrams with it.
//
// The file is used only when it is a regular file (no symbolic link), owned
// by root (or by the process's own user), with no permission bits for group
// or others, 32 to 4096 bytes (at least 32 random bytes: a shorter key is
// refused, it would let a guess of the key succeed). It is never logged, only
// its path is; the bytes are wiped when the holder ends.
#pragma once

#include <cstddef>
#include <string>

namespace vtq::api {

constexpr size_t kMinKeySize = 32;
constexpr size_t kMaxKeySize = 4096;

// <install>/etc/cluster.key of the install tree, "" without one.
std::string cluster_key_path();

enum class KeyState { Ok, Missing, Unusable };

// The key bytes, wiped when the object ends.
class ClusterKey {
public:
    ClusterKey() = default;
    ~ClusterKey();
    ClusterKey(const ClusterKey &) = delete;
    ClusterKey &operator=(const ClusterKey &) = delete;

    // Reads the key file; on failure *why says what is wrong (never the key).
    KeyState load(const std::string &path, std::string *why);
    // Takes a key held in memory (kMinKeySize to kMaxKeySize bytes).
    bool assign(const void *bytes, size_t len);
    // Forgets the key (wiped).
    void clear();
    const unsigned char *data() const { return buf_; }
    size_t size() const { return len_; }

private:
    unsigned char buf_[kMaxKeySize] = {};
    size_t len_ = 0;
};

}  // namespace vtq::api
