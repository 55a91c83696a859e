// Answering routines of the talk server that build lists, the CPU
// frequency level, and the directory emptying of the time information.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cpuctrl.h"
#include "ibsv.h"
#include "ibsv_cachectrl.h"
#include "rc_api.h"
#include "rc_gmint.h"
#include "rc_gmint_talk.h"
#include "rc_trace.h"
#include "vtqipc.h"

namespace {

// Here the function name comes before the level; rc_trace itself takes the level first.
#define GI_TRACE(func, level, ...) rc_trace((level), 0, RC_GMINT_FILE, __LINE__, (func), __VA_ARGS__)

// The group names, as the group enumeration lists them.
struct Names {
    // The block is owned by this structure and freed by its destructor, so each early return in
    // the callers releases it. A copy of the structure would free the same block twice.
    RC_DAT_ENUM_GRP_OUT *list = nullptr;
    int size = 0;
    ~Names() { std::free(list); }
    unsigned num() const { return list != nullptr ? list->num : 0; }
};

int enum_groups(Names &n) {
    RC_DAT_ENUM_GRP_IN in{};
    void *out = nullptr;
    int ret = rc_api_enum_grp(&in, sizeof in, &out, &n.size);
    // Stored before the result is looked at, so a block handed back together with an error is
    // freed too.
    n.list = static_cast<RC_DAT_ENUM_GRP_OUT *>(out);
    return ret;
}

// Grows the reply to `size` bytes, zero-filled.
int grow(void **odata, int *odatasize, size_t size, const char *func) {
    // The caller's pointer and size change only on success; after a failure the old block is still
    // valid and still the caller's.
    void *p = std::realloc(*odata, size);
    if (p == nullptr) {
        GI_TRACE(func, 1, "realloc(%d) failed(%d).", static_cast<int>(size), errno);
        return RC_ERROR_ALLOC;
    }
    // The whole block is cleared, not just the added part, so nothing written to the reply before
    // this call survives. The callers rely on the zeros for string ends and for spotting unused
    // items.
    std::memset(p, 0, size);
    *odata = p;
    *odatasize = static_cast<int>(size);
    return 0;
}

}  // namespace

int rc_gmint_getallgrp_stat(void **odata, int *odatasize) {
    const char *func = "gi_getallgrp_stat";
    Names groups;
    int ret = enum_groups(groups);
    if (ret != 0) return ret;
    const unsigned n = groups.num();
    // With no groups the reply keeps the size it came with and just receives the count, so the
    // buffer passed in must already have room for it.
    if (n > 0) {
        ret = grow(odata, odatasize, sizeof(RC_TALKDAT_GET_ALLGRP_STAT_OUT) + n * sizeof(VTQ_GRP_STAT), func);
        if (ret != 0) return ret;
    }
    auto *out = static_cast<RC_TALKDAT_GET_ALLGRP_STAT_OUT *>(*odata);
    out->num = n;
    for (unsigned i = 0; i < n; ++i) {
        const char *name = groups.list->names[i].name;
        // Copies a fixed width rather than up to the terminator; the last byte of the field stays
        // 0 from the fill in grow.
        std::memcpy(out->stat[i].name, name, sizeof out->stat[i].name - 1);
        int stat = 0;
        int r = shmrm_getgrpstat(name, &stat);
        if (r != 0) {
            GI_TRACE(func, 1, "shmrm_getgrpstat() failed(%#x).", r);
            // One unreadable group ends the whole request. The partly filled reply is left to the
            // caller, and the destructor frees the group list.
            return RC_ERROR_SHM;
        }
        out->stat[i].stat = static_cast<unsigned>(stat);
    }
    return 0;
}

int rc_gmint_getallgrp_srv(void **odata, int *odatasize) {
    const char *func = "gi_getallgrp_stat";
    Names groups;
    int ret = enum_groups(groups);
    if (ret != 0) return ret;
    const unsigned n = groups.num();
    ret = grow(odata, odatasize, sizeof(RC_TALKDAT_GET_ALLGRP_SRV_OUT) + n * sizeof(RC_TALKDAT_GRPSRV), func);
    if (ret != 0) return ret;
    auto *out = static_cast<RC_TALKDAT_GET_ALLGRP_SRV_OUT *>(*odata);
    for (unsigned i = 0; i < n; ++i) {
        const char *name = groups.list->names[i].name;
        std::memcpy(out->grpsrvs[i].grpname, name, sizeof out->grpsrvs[i].grpname - 1);
        // The initialiser zeroes all 256 bytes, and it does so anew for each group, so the
        // fixed-width copy below carries neither undefined bytes nor the rest of a previous server
        // name.
        char srv[256] = "";
        int r = shmrm_getgrpsv(name, srv);
        if (r != 0) {
            GI_TRACE(func, 1, "shmrm_getgrpsv() failed(%#x).", r);
            return RC_ERROR_SHM;
        }
        std::memcpy(out->grpsrvs[i].cursrvname, srv, sizeof srv - 1);
    }
    return 0;
}

// The items are placed by server id, not in the order of the listing: if the second server listed
// has id 0, it goes to item 0.
int rc_gmint_get_icrscsvstat(const char *icname, void **odata, int *odatasize) {
    const char *func = "rc_gmint_get_icrscsvstat";
    void *list = nullptr;
    int size = 0;
    int ret = rc_api_enum_srv(nullptr, 0, &list, &size);
    if (ret != 0) {
        GI_TRACE(func, 1, "rc_api_enum_srv() failed(%#x).", ret);
        return ret;
    }
    auto *servers = static_cast<RC_DAT_ENUM_SRV_OUT *>(list);
    const unsigned n = servers->num;
    ret = grow(odata, odatasize, sizeof(RC_TALKDAT_GET_ICRSCSVSTAT_OUT) + n * sizeof(RC_TALKDAT_ICINFO), func);
    if (ret == 0) {
        auto *out = static_cast<RC_TALKDAT_GET_ICRSCSVSTAT_OUT *>(*odata);
        out->srvnum = n;
        for (unsigned i = 0; i < n && ret == 0; ++i) {
            int id = 0;
            ret = rc_gmint_chgsrvid(servers->names[i].name, &id);
            // Errors inside the loop break instead of returning, so that the server list is freed
            // at the common exit.
            if (ret != 0) break;
            // The ids are 0 to n - 1; one outside is refused, never written.
            if (id < 0 || static_cast<unsigned>(id) >= n) {
                GI_TRACE(func, 1, "id is invalid. (%d)", id);
                ret = RC_ERROR_XML;
                break;
            }
            RC_TALKDAT_ICINFO &item = out->icinfo[id];
            // The zero fill makes an empty name mean a free slot. Because there are as many slots
            // as servers, ids that are in range and distinct fill them all.
            if (item.srvname[0] != '\0') {
                GI_TRACE(func, 1, "id dup(%d).", id);
                ret = RC_ERROR_XML;
                break;
            }
            std::memcpy(item.srvname, servers->names[i].name, sizeof item.srvname - 1);
            int stat = 0;
            int r = ibsv_shmnm_getrscsvstat(nullptr, icname, id, &stat);
            if (r != 0) {
                GI_TRACE(func, 1, "shmnm_gethbrscsvstat() failed(%#x) icname=%s.", r, icname);
                // A state that cannot be read does not fail the request: 9 is reported for this
                // server and the loop goes on, which is why the result is kept in r and not in
                // ret.
                stat = 9;
            }
            item.stat = static_cast<unsigned>(stat);
        }
    }
    std::free(list);
    return ret;
}

// A null pointer is the one case answered with an error; when the level cannot be read, that is
// logged and the result is still 0.
int rc_gmint_get_cpufreq(char *plevel) {
    const char *func = "gi_get_cpufreq";
    if (plevel == nullptr) {
        GI_TRACE(func, 1, "invalid param.");
        return RC_ERROR_PARAM;
    }
    int ret = cpuctrl_getlevel(plevel);
    if (ret != 0) GI_TRACE(func, 1, "cpuctrl_getlevel() failed(ret:%d)", ret);
    return 0;
}

namespace {

// Empties the directory open as `dfd` (shown as `path` in log lines): every
// entry is examined where it is (fstatat without following links), a
// directory is opened below `dfd` with O_NOFOLLOW, so a link swapped in for a
// directory is never followed out of the tree; a link itself is unlinked.
int emptydir_at(int dfd, const std::string &path) {
    const char *func = "rc_gmint_emptydir";
    // fdopendir takes over the descriptor it is given and closedir closes it. The duplicate keeps
    // dfd usable for the calls relative to it further down; closing dfd itself is left to the
    // caller.
    int lfd = dup(dfd);
    DIR *dir = lfd >= 0 ? fdopendir(lfd) : nullptr;
    if (dir == nullptr) {
        // Saved first, because close may change errno before it is logged.
        int err = errno;
        if (lfd >= 0) close(lfd);
        GI_TRACE(func, 2, "scandir(ret=%d,errno=%d)", -1, err);
        // An unlistable directory is no error at this level. If it is a nested one that still has
        // entries, the caller's attempt to remove it fails and reports the error there.
        return 0;
    }
    // All names are collected before anything is removed, so the removals cannot disturb readdir,
    // and no directory stream stays open during the recursion.
    std::vector<std::string> names;
    errno = 0;
    while (struct dirent *de = readdir(dir)) {
        if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0) continue;
        names.emplace_back(de->d_name);
    }
    closedir(dir);
    // Gives a fixed order of removal, and so of the log lines, whatever order the file system
    // lists.
    std::sort(names.begin(), names.end());
    for (const auto &name : names) {
        const std::string sub = path + "/" + name;
        struct stat st {};
        if (fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;  // gone meanwhile
            GI_TRACE(func, 1, "unlink(%s) failed(errno:%d)", sub.c_str(), errno);
            return RC_ERROR_OTHER;
        }
        if (S_ISDIR(st.st_mode)) {
            // The entry may have changed since fstatat looked at it. If it has become a link or a
            // plain file, the open fails and the walk ends with an error; if it has vanished, it
            // is passed over.
            int cfd = openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (cfd < 0) {
                if (errno == ENOENT) continue;
                GI_TRACE(func, 1, "rm_emptydir(%s) failed(ret:%d)", sub.c_str(), RC_ERROR_OTHER);
                return RC_ERROR_OTHER;
            }
            int ret = emptydir_at(cfd, sub);
            // Closed before the result is checked, so an error deep in the tree leaves no
            // descriptor open on the way up.
            close(cfd);
            if (ret != 0) {
                GI_TRACE(func, 1, "rm_emptydir(%s) failed(ret:%d)", sub.c_str(), ret);
                return ret;
            }
            // A directory can be removed only when empty, so this has to follow the recursion. The
            // flag is required as well: without it unlinkat refuses directories.
            if (unlinkat(dfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
                GI_TRACE(func, 1, "rm_emptydir(%s) failed(ret:%d)", sub.c_str(), RC_ERROR_OTHER);
                return RC_ERROR_OTHER;
            }
        } else if (unlinkat(dfd, name.c_str(), 0) != 0 && errno != ENOENT) {
            GI_TRACE(func, 1, "unlink(%s) failed(errno:%d)", sub.c_str(), errno);
            return RC_ERROR_OTHER;
        }
    }
    return 0;
}

}  // namespace

int rc_gmint_emptydir(const char *path) {
    const char *func = "rc_gmint_emptydir";
    struct stat st {};
    // lstat describes a link itself rather than its target, so a link to a directory is turned
    // away by the type check below.
    if (path == nullptr || lstat(path, &st) != 0) {
        GI_TRACE(func, 1, "%s does not exist", path != nullptr ? path : "(null)");
        return RC_ERROR_PARAM;
    }
    if (!S_ISDIR(st.st_mode)) {
        GI_TRACE(func, 1, "%s is not directory", path);
        return RC_ERROR_PARAM;
    }
    // O_NOFOLLOW repeats the link check at the moment of opening, since the path may have changed
    // after lstat. From here on the work goes through the descriptor, and the path serves for log
    // lines.
    int dfd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) {
        GI_TRACE(func, 2, "scandir(ret=%d,errno=%d)", -1, errno);
        return 0;
    }
    int ret = emptydir_at(dfd, path);
    close(dfd);
    return ret;
}

// Matches the way scandir allocates: one block per entry and one for the array. The list is
// unusable afterwards; a null list is accepted.
int rc_free_scandir(struct dirent **list, int num) {
    if (list == nullptr) return 0;
    for (int i = 0; i < num; ++i) std::free(list[i]);
    std::free(list);
    return 0;
}

int rc_gmint_getsrvflg(const char *srvname, int unused, int *isolated, int *waitstat, int *holdstat) {
    (void)unused;
    const char *func = "rc_gmint_getsrvflg";
    int iso = 0, wait = 0, hold = 0;
    // For the local server just the wait state is looked up; isolated and hold keep their initial
    // 0.
    if (std::strcmp(srvname, rc_localsrvname) == 0) {
        int ret = ibsv_shmnm_getwaitstat(&wait);
        if (ret != 0) {
            GI_TRACE(func, 1, "shmnm_getwaitstat() failed(%#x).", ret);
            return RC_ERROR_SHM;
        }
    } else {
        int node = 0;
        // Only the success of this lookup counts, the state it returns is not used: a server that
        // is not known is answered with the error before any talk is tried.
        int ret = ibsv_shmnm_getnodestat(srvname, &node);
        if (ret != 0) {
            GI_TRACE(func, 1, "shmnm_getnodestat(%s) failed(%#x).", srvname, ret);
            return ret;
        }
        RC_TALKDAT in{RC_TALKCTL_GET_SRV_FLG};
        RC_TALKDAT_GET_SRV_FLG_OUT out{};
        int osize = sizeof out;
        ret = rc_apiclw_rc_talk(srvname, &in, sizeof in, &out, &osize);
        if (ret == 0) {
            wait = out.bootwait;
            iso = out.isolated;
            hold = out.holdstat;
        } else {
            // These two results are left out of the log, but they give the same substitute values
            // as other failures.
            if (ret != 0x1000009 && ret != 0x1000011) GI_TRACE(func, 1, "GET_SRV_FLG failed(%#x)", ret);
            iso = 0;
            wait = -1;
            hold = 0;
        }
    }
    // The outputs are written at the very end, so after an error return the caller's variables are
    // unchanged.
    if (isolated != nullptr) *isolated = iso;
    if (waitstat != nullptr) *waitstat = wait;
    if (holdstat != nullptr) *holdstat = hold;
    return 0;
}
