// Status cache: allocation at the table limits, the load from the
// configuration, the zero-clear before a rebuild.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ibsv.h"
#include "ibsv_cachectrl.h"
#include "rc_gmint.h"
#include "rc_trace.h"
#include "vtqxml.h"

// Builds an in-memory status cache whose tables are sized once from the limits and then filled
// from the configuration. ibsv_cache_allocate() needs the limits at their final values, and
// ibsv_cache_free() walks the same limits, so they must not change between the two.
// ibsv_cache_create() runs the loaders in a fixed order: the servers decide the rows and cells of
// later tables, and groups must be known before their resources. Before a rebuild,
// ibsv_cache_zeroclear() has to bring the counts back to 0, because some loaders add to them. The
// mutex is recursive, so a thread holding it may lock it again.
pthread_mutex_t ibsv_cachectl_mutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

// These pointers are null before ibsv_cache_allocate() and again after ibsv_cache_free(). A table
// is indexed up to its limit, while the counts in pobjectnum say how many entries are loaded.
ibsv_cls_cache *pclscache;
ibsv_srv_cache *psrvcache;
ibsv_hb_cache *phbcache;
ibsv_np_cache *pnpcache;
ibsv_fst_cache *pfstcache;
ibsv_grp_cache *pgrpcache;
ibsv_mon_cache *pmoncache;
ibsv_object_num *pobjectnum;
long gcachesize;
int setinvalidcachestat = 1;

namespace {

// calloc of `count` records, counted in gcachesize; NULL (logged) on failure.
template <typename T>
bool alloc(T *&p, int count) {
    // A count of 0 or less still gets one record, so a null pointer means failure and not an empty
    // table.
    size_t size = static_cast<size_t>(count > 0 ? count : 1) * sizeof(T);
    p = static_cast<T *>(std::calloc(1, size));
    if (p == nullptr) {
        IBSV_TRACE(1, "malloc(%d) failed(%d).", static_cast<int>(size), errno);
        return false;
    }
    // Only successful requests are added, so after a partial failure the sum covers just the
    // blocks that exist.
    gcachesize += static_cast<long>(size);
    return true;
}

// A matrix entry's rows and their cells.
template <typename Row>
bool alloc_rows(Row *&rows) {
    // Each entry gets a square of maxsrvnum by maxsrvnum cells: with 32 servers that is 32 rows of
    // 32 cells, 1024 in all. On failure the rows already made stay attached to the entry, and
    // free_rows() releases them later.
    if (!alloc(rows, maxsrvnum)) return false;
    for (int r = 0; r < maxsrvnum; ++r)
        if (!alloc(rows[r].srvlist_local, maxsrvnum)) return false;
    return true;
}

// Copes with a half-built matrix: the rows come zeroed from calloc, so cell lists that were not
// reached are null and free() ignores them.
template <typename Row>
void free_rows(Row *rows) {
    if (rows == nullptr) return;
    for (int r = 0; r < maxsrvnum; ++r) std::free(rows[r].srvlist_local);
    std::free(rows);
}

// Cuts silently to size - 1 characters and terminates the result: with a 32-byte field, a
// 40-character name keeps its first 31. The size must be at least 1, or size - 1 would wrap around
// to a huge value.
void copy_field(char *dst, size_t size, const std::string &src) {
    size_t n = src.size() < size - 1 ? src.size() : size - 1;
    std::memcpy(dst, src.data(), n);
    dst[n] = '\0';
}

// Rows and cells of a matrix entry for the loaded servers: row k and, in
// every row, cell l carry the priority id of server k (l); status 2, not cached.
template <typename Row>
void load_rows(Row *rows) {
    // Takes its bounds and ids from the server table, so ibsv_load_nodeinfo() must have succeeded
    // first. With srvnum still 0 nothing would be written. Rows and cells from srvnum up to
    // maxsrvnum are left as they were.
    const int n = pobjectnum->srvnum;
    for (int k = 0; k < n; ++k) {
        rows[k].priorityid = psrvcache[k].priorityid;
        for (int l = 0; l < n; ++l) {
            rows[k].srvlist_local[l].priorityid = psrvcache[l].priorityid;
            rows[k].srvlist_local[l].status = IBSV_STAT_LOADED;
            rows[k].srvlist_local[l].iscached = 0;
        }
    }
}

// Refuses a count above its table: the cache never writes past a table.
bool within_limit(const char *kind, int count, int limit) {
    // A count equal to the limit still fits, because the last index used is count - 1.
    if (count <= limit) return true;
    IBSV_TRACE(1, "%s num(%d) exceeds the table limit(%d).", kind, count, limit);
    return false;
}

// Names listed under `path`; 0, 4 (nothing listed), or `failret` (logged).
int list(const char *func, const std::string &path, std::vector<std::string> &names, int failret) {
    // Turns the listing result into the loaders' int codes. An allocation failure is 1 for every
    // caller, while other failures take the code the caller chose.
    switch (gmint::list_names(func, path, names)) {
        case gmint::ListResult::ok: return 0;
        case gmint::ListResult::none: return VTQ_XMLERR_NOTEXIST_PATH;
        case gmint::ListResult::alloc: return 1;
        default: return failret;
    }
}

// The heartbeat and network-partition loads: entries per type word.
template <typename Entry>
int load_matrix_kind(const char *func, const char *kind, const char *root, Entry *table, int limit, int *count, bool none_is_error) {
    // Works in two levels: first the type words under root/types, then the names under root/type
    // for each word. Entries of all types go into one table without gaps, in listing order.
    std::vector<std::string> types;
    int ret = list(func, std::string(root) + "/types", types, 7);
    // none_is_error matters only when the type list itself is absent. A listed type without names
    // is skipped further down in either case.
    if (ret == VTQ_XMLERR_NOTEXIST_PATH) return none_is_error ? 7 : 0;
    if (ret != 0) return ret;
    for (const auto &t : types) {
        std::vector<std::string> names;
        ret = list(func, std::string(root) + "/" + t, names, 7);
        if (ret == VTQ_XMLERR_NOTEXIST_PATH) continue;
        if (ret != 0) return ret;
        // Tested for the whole type before any of its names is written. With a limit of 129 and
        // 100 entries present, a type with 30 names gives 130 and is refused, and the count stays
        // at 100.
        if (!within_limit(kind, *count + static_cast<int>(names.size()), limit)) return 7;
        for (const auto &n : names) {
            // The caller's count moves with each entry, so after a later failure it still covers
            // the entries already written.
            Entry &e = table[(*count)++];
            copy_field(e.type, sizeof e.type, t);
            copy_field(e.name, sizeof e.name, n);
        }
    }
    return 0;
}

}  // namespace

// Returns 1 at the first failed allocation and leaves the earlier blocks in place;
// ibsv_cache_free() can release such a partial cache. A second call without that release would
// overwrite the pointers and lose the old blocks.
int ibsv_cache_allocate(void) {
    if (!alloc(pclscache, 1) || !alloc(psrvcache, maxsrvnum)) return 1;
    // Both heartbeat limits share one table. ibsv_load_hbinfo() and ibsv_cache_free() use the same
    // sum, and the three must stay equal.
    if (!alloc(phbcache, maxhbnum + maxbmchbnum)) return 1;
    for (int i = 0; i < maxhbnum + maxbmchbnum; ++i)
        if (!alloc_rows(phbcache[i].hbsrvlist)) return 1;
    if (!alloc(pnpcache, maxnpnum)) return 1;
    for (int i = 0; i < maxnpnum; ++i)
        if (!alloc_rows(pnpcache[i].npsrvlist)) return 1;
    if (!alloc(pfstcache, maxfstnum)) return 1;
    for (int i = 0; i < maxfstnum; ++i)
        if (!alloc_rows(pfstcache[i].fstsrvlist)) return 1;
    if (!alloc(pgrpcache, maxgrpnum)) return 1;
    for (int g = 0; g < maxgrpnum; ++g) {
        // The lists hang off zeroed group records, so if one of them fails, the pointers of the
        // groups not reached are still null.
        if (!alloc(pgrpcache[g].grpsrvlist, maxsrvnum) || !alloc(pgrpcache[g].rsccache, maxrscnum)) return 1;
        for (int r = 0; r < maxrscnum; ++r)
            if (!alloc(pgrpcache[g].rsccache[r].rscsrvlist, maxsrvnum)) return 1;
    }
    if (!alloc(pmoncache, maxmonnum)) return 1;
    for (int m = 0; m < maxmonnum; ++m)
        if (!alloc(pmoncache[m].monsrvlist, maxsrvnum)) return 1;
    // Allocated last on purpose of order: a non-null pobjectnum tells ibsv_cache_zeroclear() and
    // ibsv_cache_create() that all tables before it exist.
    if (!alloc(pobjectnum, 1)) return 1;
    IBSV_TRACE(4, "cache size(total:%ld).", gcachesize);
    return 0;
}

// Inner lists go before the tables that hold their pointers. Each table is tested first, so this
// also works after a partial allocation or when nothing was allocated.
void ibsv_cache_free(void) {
    if (phbcache)
        for (int i = 0; i < maxhbnum + maxbmchbnum; ++i) free_rows(phbcache[i].hbsrvlist);
    if (pnpcache)
        for (int i = 0; i < maxnpnum; ++i) free_rows(pnpcache[i].npsrvlist);
    if (pfstcache)
        for (int i = 0; i < maxfstnum; ++i) free_rows(pfstcache[i].fstsrvlist);
    if (pgrpcache)
        for (int g = 0; g < maxgrpnum; ++g) {
            // A group can exist without its resource table if allocation stopped there, so the
            // table is tested before its entries are read.
            if (pgrpcache[g].rsccache)
                for (int r = 0; r < maxrscnum; ++r) std::free(pgrpcache[g].rsccache[r].rscsrvlist);
            std::free(pgrpcache[g].rsccache);
            std::free(pgrpcache[g].grpsrvlist);
        }
    if (pmoncache)
        for (int m = 0; m < maxmonnum; ++m) std::free(pmoncache[m].monsrvlist);
    std::free(pclscache);
    std::free(psrvcache);
    std::free(phbcache);
    std::free(pnpcache);
    std::free(pfstcache);
    std::free(pgrpcache);
    std::free(pmoncache);
    std::free(pobjectnum);
    // Clearing the pointers makes a repeated call harmless and lets the null tests elsewhere see
    // that the cache is gone.
    pclscache = nullptr;
    psrvcache = nullptr;
    phbcache = nullptr;
    pnpcache = nullptr;
    pfstcache = nullptr;
    pgrpcache = nullptr;
    pmoncache = nullptr;
    pobjectnum = nullptr;
    gcachesize = 0;
}

void ibsv_cache_zeroclear(void) {
    if (pobjectnum == nullptr) return;
    // Sets the counts back to 0. The heartbeat and network partition loaders append at the current
    // count and rscnum is summed up, so without this a reload of 3 heartbeats would end with 6.
    std::memset(pobjectnum, 0, sizeof *pobjectnum);
    for (int m = 0; m < maxmonnum; ++m) {
        ibsv_mon_cache &e = pmoncache[m];
        // Fields are cleared one by one because a memset over the whole entry would also wipe the
        // monsrvlist pointer, losing the list and making the next load write through null.
        std::memset(e.type, 0, sizeof e.type);
        std::memset(e.name, 0, sizeof e.name);
        std::memset(e.monsrvlist, 0, sizeof(ibsv_mon_srvlist) * static_cast<size_t>(maxsrvnum));
    }
    for (int g = 0; g < maxgrpnum; ++g) {
        ibsv_grp_cache &e = pgrpcache[g];
        for (int r = 0; r < maxrscnum; ++r) {
            // The same care applies here: the contents of rscsrvlist are cleared while the pointer
            // to it stays.
            ibsv_rsc_cache &rc = e.rsccache[r];
            std::memset(rc.type, 0, sizeof rc.type);
            std::memset(rc.name, 0, sizeof rc.name);
            std::memset(rc.rscsrvlist, 0, sizeof(ibsv_rsc_srvlist) * static_cast<size_t>(maxsrvnum));
        }
        std::memset(e.type, 0, sizeof e.type);
        std::memset(e.name, 0, sizeof e.name);
        std::memset(e.grpsrvlist, 0, sizeof(ibsv_grp_srvlist) * static_cast<size_t>(maxsrvnum));
        std::memset(e.cursrv, 0, sizeof e.cursrv);
        e.iscached_cursrv = 0;
        e.rscnum = 0;
    }
    for (int f = 0; f < maxfstnum; ++f) {
        ibsv_fst_cache &e = pfstcache[f];
        for (int r = 0; r < maxsrvnum; ++r) {
            // Clears the cells through each row's pointer, so the row is not wiped as a whole.
            std::memset(e.fstsrvlist[r].srvlist_local, 0, sizeof(ibsv_fst_srvlist_local) * static_cast<size_t>(maxsrvnum));
            e.fstsrvlist[r].priorityid = 0;
        }
        std::memset(e.env, 0, sizeof e.env);
        std::memset(e.name, 0, sizeof e.name);
    }
    // Server and cluster records own no separate blocks, so they can be cleared whole.
    std::memset(psrvcache, 0, sizeof(ibsv_srv_cache) * static_cast<size_t>(maxsrvnum));
    std::memset(pclscache, 0, sizeof *pclscache);
}

int ibsv_load_clsinfo(void) {
    int size = sizeof pclscache->name;
    int ret = xmllib_get_value("/root/cluster/name", VTQ_XMLTYPE_STRING, pclscache->name, &size);
    if (ret != VTQ_XMLERR_SUCCESS) {
        IBSV_TRACE(1, "xmllib_get_value(%s) failed(%#x).", "/root/cluster/name", ret);
        return 7;
    }
    int v = 0;
    // The size goes in by address and the call may have changed it, so it is set anew for the int.
    size = sizeof v;
    ret = xmllib_get_value("/root/cluster/heartbeat/timeout", VTQ_XMLTYPE_INT, &v, &size);
    if (ret != VTQ_XMLERR_SUCCESS) {
        IBSV_TRACE(1, "xmllib_get_value(%s) failed(%#x).", "/root/cluster/heartbeat/timeout", ret);
        return 7;
    }
    // Published only after a successful read, so a failure leaves the previous time-out in force.
    ibsv_hb_timeout = v;
    return 0;
}

int ibsv_load_nodeinfo(void) {
    std::vector<std::string> names;
    int ret = list(__func__, "/root/server", names, 3);
    // A missing path and an empty list are treated alike: at least one server is required, and the
    // result is 3.
    if (ret == VTQ_XMLERR_NOTEXIST_PATH || (ret == 0 && names.empty())) {
        IBSV_TRACE(1, "node is not exist.");
        return 3;
    }
    // Keeps 1 for an allocation failure and turns any other listing failure into 3. Code 2 is left
    // for a priority that cannot be read.
    if (ret != 0) return ret == 1 ? 1 : 3;
    if (!within_limit("node", static_cast<int>(names.size()), maxsrvnum)) return 3;
    for (size_t i = 0; i < names.size(); ++i) {
        int prio = 0;
        int size = sizeof prio;
        std::string path = "/root/server@" + names[i] + "/priority";
        ret = xmllib_get_value(path.c_str(), VTQ_XMLTYPE_INT, &prio, &size);
        if (ret != VTQ_XMLERR_SUCCESS) {
            IBSV_TRACE(1, "xmllib_get_value(%s) failed(%#x).", path.c_str(), ret);
            return 2;
        }
        // The slot is the position in the listing, not the priority. The other loaders use this
        // same index for server rows and cells.
        ibsv_srv_cache &e = psrvcache[i];
        copy_field(e.name, sizeof e.name, names[i]);
        e.priorityid = prio;
        e.status = IBSV_STAT_LOADED;
        e.iscached = 0;
        IBSV_TRACE(4, "psrvcache[%d] name(%s), priority(%d), status(%d), iscached(%d).", static_cast<int>(i), e.name,
                   e.priorityid, e.status, e.iscached);
    }
    // Set after the last server is complete, so a failure on the way does not count half-loaded
    // servers.
    pobjectnum->srvnum = static_cast<int>(names.size());
    return 0;
}

// A missing heartbeat type list is an error here (7), unlike for network partitions.
int ibsv_load_hbinfo(void) {
    int before = pobjectnum->hbnum;
    int ret = load_matrix_kind(__func__, "heartbeat", "/root/heartbeat", phbcache, maxhbnum + maxbmchbnum, &pobjectnum->hbnum,
                               true);
    // Runs even when ret reports a failure, so that every entry counted by this call also has its
    // rows filled.
    for (int i = before; i < pobjectnum->hbnum; ++i) load_rows(phbcache[i].hbsrvlist);
    return ret;
}

// A configuration without network partitions is valid: the call returns 0 and adds no entries.
int ibsv_load_npinfo(void) {
    int before = pobjectnum->npnum;
    int ret = load_matrix_kind(__func__, "network partition", "/root/networkpartition", pnpcache, maxnpnum, &pobjectnum->npnum, false);
    for (int i = before; i < pobjectnum->npnum; ++i) load_rows(pnpcache[i].npsrvlist);
    return ret;
}

int ibsv_load_fstinfo(void) {
    char env[32] = "", name[32] = "";
    struct {
        const char *path;
        char *buf;
    } keys[] = {{"/root/forcestop/env", env}, {"/root/forcestop/name", name}};
    for (auto &k : keys) {
        // read whole, kept to 31 characters
        char value[256] = "";
        int size = sizeof value;
        int ret = xmllib_get_value(k.path, VTQ_XMLTYPE_STRING, value, &size);
        // If either key is missing there is no entry to load: the table and fstnum stay untouched
        // and the result is success.
        if (ret == VTQ_XMLERR_NOTEXIST_PATH) return 0;
        if (ret != VTQ_XMLERR_SUCCESS) {
            IBSV_TRACE(1, "xmllib_get_value(%s) failed(%#x).", k.path, ret);
            return 2;
        }
        copy_field(k.buf, 32, value);
    }
    const bool disabled = std::strcmp(env, "disabled") == 0;
    // With a limit of 0 the table still has one record, but its row list was never allocated, so
    // load_rows() would write through null. A disabled setting needs no entry and passes; any
    // other one is refused with 2.
    if (maxfstnum < 1) {
        if (disabled) return 0;
        // Called only for its log line; with a limit of 0 the test 1 <= 0 always fails.
        within_limit("fst", 1, maxfstnum);
        return 2;
    }
    std::memcpy(pfstcache[0].env, env, sizeof env);
    std::memcpy(pfstcache[0].name, name, sizeof name);
    load_rows(pfstcache[0].fstsrvlist);
    // A disabled entry keeps its env, name and rows in slot 0 but is not counted.
    pobjectnum->fstnum = disabled ? 0 : 1;
    return 0;
}

int ibsv_load_grpinfo(void) {
    std::vector<std::string> names;
    int ret = list(__func__, "/root/group", names, 3);
    if (ret == VTQ_XMLERR_NOTEXIST_PATH) return 0;
    if (ret != 0) return ret;
    // Checked before grpnum is set, so the count never passes the table size.
    if (!within_limit("group", static_cast<int>(names.size()), maxgrpnum)) return 3;
    pobjectnum->grpnum = static_cast<int>(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        ibsv_grp_cache &e = pgrpcache[i];
        char type[256] = "";
        int size = sizeof type;
        std::string path = "/root/group@" + names[i] + "/type";
        ret = xmllib_get_value(path.c_str(), VTQ_XMLTYPE_STRING, type, &size);
        if (ret != VTQ_XMLERR_SUCCESS && ret != VTQ_XMLERR_NOTEXIST_PATH) {
            IBSV_TRACE(1, "xmllib_get_value(%s) failed(%#x).", path.c_str(), ret);
            return 2;
        }
        // A group without a type is accepted and gets an empty one; other read errors end the load
        // with 2.
        copy_field(e.type, sizeof e.type, ret == VTQ_XMLERR_SUCCESS ? type : "");
        copy_field(e.name, sizeof e.name, names[i]);
        e.iscached_cursrv = 0;
        for (int j = 0; j < pobjectnum->srvnum; ++j) {
            ibsv_grp_srvlist &s = e.grpsrvlist[j];
            s.priorityid = psrvcache[j].priorityid;
            s.status = IBSV_STAT_LOADED;
            s.iscached = 0;
            s.iscached_perf = 0;
        }
    }
    return 0;
}

int ibsv_load_rscinfo(void) {
    // Relies on grpnum and the group names, so ibsv_load_grpinfo() has to run first.
    for (int g = 0; g < pobjectnum->grpnum; ++g) {
        ibsv_grp_cache &e = pgrpcache[g];
        std::vector<std::string> entries;
        int ret = list(__func__, std::string("/root/group@") + e.name + "/resource", entries, 7);
        if (ret == VTQ_XMLERR_NOTEXIST_PATH) continue;
        if (ret != 0) return ret;
        std::string kind = std::string("resource of ") + e.name;
        if (!within_limit(kind.c_str(), static_cast<int>(entries.size()), maxrscnum)) return 7;
        for (size_t c = 0; c < entries.size(); ++c) {
            // Splits at the first '@': "disk@disk1" gives at = 4, type "disk" and name "disk1",
            // and "disk@a@b" gives the name "a@b". An entry without '@' ends the load with 7.
            size_t at = entries[c].find('@');
            if (at == std::string::npos) {
                IBSV_TRACE(1, "resource entry is invalid. (%s)", entries[c].c_str());
                return 7;
            }
            ibsv_rsc_cache &r = e.rsccache[c];
            copy_field(r.type, sizeof r.type, entries[c].substr(0, at));
            copy_field(r.name, sizeof r.name, entries[c].substr(at + 1));
            for (int k = 0; k < pobjectnum->srvnum; ++k) {
                r.rscsrvlist[k].priorityid = k;
                r.rscsrvlist[k].status = IBSV_STAT_LOADED;
                r.rscsrvlist[k].iscached = 0;
            }
        }
        e.rscnum = static_cast<int>(entries.size());
        // Each group has its own count, limited by maxrscnum, while pobjectnum->rscnum is the
        // total: groups with 3 and 5 resources give 8.
        pobjectnum->rscnum += e.rscnum;
    }
    return 0;
}

int ibsv_load_moninfo(void) {
    std::vector<std::string> types;
    int ret = list(__func__, "/root/monitor/types", types, 3);
    if (ret == VTQ_XMLERR_NOTEXIST_PATH) return 0;
    if (ret != 0) return ret;
    // Runs on across the types, so the monitors of all types lie in one table without gaps.
    int l = 0;
    for (const auto &t : types) {
        std::vector<std::string> names;
        ret = list(__func__, "/root/monitor/" + t, names, 3);
        if (ret == VTQ_XMLERR_NOTEXIST_PATH) continue;
        if (ret != 0) return ret;
        // Counts what is already stored: with a limit of 512, 500 monitors and a type of 20 more
        // give 520, and the load ends with 3.
        if (!within_limit("monitor", l + static_cast<int>(names.size()), maxmonnum)) return 3;
        for (const auto &n : names) {
            ibsv_mon_cache &m = pmoncache[l++];
            copy_field(m.type, sizeof m.type, t);
            copy_field(m.name, sizeof m.name, n);
            for (int k = 0; k < pobjectnum->srvnum; ++k) {
                m.monsrvlist[k].priorityid = k;
                m.monsrvlist[k].status = IBSV_STAT_LOADED;
                m.monsrvlist[k].iscached = 0;
            }
        }
    }
    // Written only at the end, so a failed load leaves the earlier count.
    pobjectnum->monnum = l;
    return 0;
}

int ibsv_cache_create(void) {
    if (pobjectnum == nullptr) {
        IBSV_TRACE(1, "cache is not allocated.");
        return 15;
    }
    struct Step {
        int (*fn)();
        const char *name;
    };
    // The order is part of the contract: servers come before everything that copies their ids or
    // loops over srvnum, and groups before resources.
    static const Step steps[] = {
        {ibsv_load_clsinfo, "ibsv_load_clsinfo"}, {ibsv_load_nodeinfo, "ibsv_load_nodeinfo"},
        {ibsv_load_hbinfo, "ibsv_load_hbinfo"},   {ibsv_load_npinfo, "ibsv_load_npinfo"},
        {ibsv_load_fstinfo, "ibsv_load_fstinfo"}, {ibsv_load_grpinfo, "ibsv_load_grpinfo"},
        {ibsv_load_rscinfo, "ibsv_load_rscinfo"}, {ibsv_load_moninfo, "ibsv_load_moninfo"},
    };
    for (const auto &s : steps) {
        // Stops at the first failure. The step's own code goes only to the log and callers see 15;
        // what earlier steps loaded stays in the tables.
        int ret = s.fn();
        if (ret != 0) {
            IBSV_TRACE(1, "%s() failed(%d).", s.name, ret);
            return 15;
        }
    }
    return 0;
}
