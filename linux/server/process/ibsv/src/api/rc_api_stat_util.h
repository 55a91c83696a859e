// Small helpers shared by the group, resource, monitor, heartbeat,
// network-partition, forced-stop and elapsed-time request handlers.
#pragma once

#include <pthread.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ibsv.h"
#include "rc_gmint.h"
#include "rc_trace.h"

namespace rcstat {

constexpr const char *kFile = "src/api";
#define ST_TRACE(label, level, ...) rc_trace((level), 0, rcstat::kFile, __LINE__, (label), __VA_ARGS__)

constexpr unsigned kOnline = 1;
constexpr unsigned kOffline = 2;
constexpr unsigned kUnknown = 9;
constexpr unsigned kUnused = 15;
constexpr unsigned kOnlinePending = 65537;
constexpr unsigned kOfflinePending = 65538;
constexpr unsigned kDummyFailure = 0x100000;
constexpr int kPeerDown = 0x1000011;  // AC_ERROR_DOWN

// A text field of a request: ends at its NUL or at the end of the field
// (or of the input, when shorter).
inline std::string field(const void *idata, int idatasize, size_t offset, size_t width) {
    if (idata == nullptr || idatasize <= 0 || static_cast<size_t>(idatasize) <= offset) return {};
    const char *p = static_cast<const char *>(idata) + offset;
    size_t avail = static_cast<size_t>(idatasize) - offset;
    return std::string(p, strnlen(p, avail < width ? avail : width));
}

// The cache lock for the rest of a scope.
struct CacheLock {
    CacheLock() { pthread_mutex_lock(&ibsv_cachectl_mutex); }
    ~CacheLock() { pthread_mutex_unlock(&ibsv_cachectl_mutex); }
    CacheLock(const CacheLock &) = delete;
    CacheLock &operator=(const CacheLock &) = delete;
};

// The configured servers in list order: 0, RC_ERROR_XML (nothing listed or
// a failed read, traced) or RC_ERROR_ALLOC.
inline int list_servers(const char *label, std::vector<std::string> &servers) {
    switch (gmint::list_names(label, "/root/server", servers)) {
        case gmint::ListResult::ok: return servers.empty() ? RC_ERROR_XML : 0;
        case gmint::ListResult::alloc: return RC_ERROR_ALLOC;
        case gmint::ListResult::none:
            ST_TRACE(label, 1, "xmllib_enum_value(%s) failed(%#x).", "/root/server", 4);
            return RC_ERROR_XML;
        default: return RC_ERROR_XML;
    }
}

inline void *zalloc(const char *label, size_t size) {
    void *p = std::calloc(1, size);
    if (p == nullptr) ST_TRACE(label, 1, "calloc(%d) failed(%d).", static_cast<int>(size), errno);
    return p;
}

// The suspend flag; a failed read is traced and counts as 0.
inline int suspended(const char *label) {
    int flag = 0;
    int ret = ibsv_check_srvstat_suspend(&flag);
    if (ret != 0) {
        ST_TRACE(label, 1, "ib_check_srvstat_suspend() failed(%d).", ret);
        return 0;
    }
    return flag == 1 ? 1 : 0;
}

inline bool is_local(const std::string &srv) { return srv == rc_localsrvname; }

// Level of a failed talk's line: 8 for a peer that is down, else 1.
inline int talk_level(int ret) { return ret == kPeerDown ? 8 : 1; }

}  // namespace rcstat
