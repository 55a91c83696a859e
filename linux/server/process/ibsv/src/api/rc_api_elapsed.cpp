// Request 83: elapsed-time statistics of groups on servers, from the status
// cache or by talk 48 to each server (whose daemon reads its own files).
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ibsv.h"
#include "ibsv_cachectrl.h"
#include "rc_api.h"
#include "rc_api_stat.h"
#include "rc_api_stat_util.h"
#include "rc_api_trace.h"
#include "rc_gmint.h"
#include "rc_gmint_elapsed.h"
#include "rc_talk.h"

using namespace rcstat;

namespace {

// Names of an enumeration reply (servers or groups).
int enum_names(const char *label, bool groups, std::vector<std::string> &names) {
    void *list = nullptr;
    int size = 0;
    // The zeroed input carries an empty type, which rc_api_enum_grp takes as no filter, so all
    // groups are listed.
    RC_DAT_ENUM_GRP_IN gin{};
    int r = groups ? rc_api_enum_grp(&gin, sizeof gin, &list, &size) : rc_api_enum_srv(nullptr, 0, &list, &size);
    if (r != 0) {
        ST_TRACE(label, 1, groups ? "rc_api_enum_grp() failed(%#x)." : "rc_api_enum_srv() failed(%#x).", r);
        return r;
    }
    // Both enumerations build their reply with the same num and names layout, so one cast serves
    // servers and groups. The names are copied into the vector before the reply, which the caller
    // of the enumeration owns, is freed.
    auto *l = static_cast<RC_DAT_ENUM_SRV_OUT *>(list);
    for (unsigned i = 0; i < l->num; ++i) names.emplace_back(l->names[i].name);
    std::free(list);
    return 0;
}

// Overwrites one output record. The zeroing comes first because strncpy is given one byte less
// than the field and relies on the last byte being NUL already. With a null p the record keeps its
// two names and has 0 in all eight times.
void fill(VTQ_GRP_ELAPSEDTIME_INFO &it, const std::string &srv, const char *grp, const PERF_INFO_GRP *p) {
    std::memset(&it, 0, sizeof it);
    std::strncpy(it.srvname, srv.c_str(), sizeof it.srvname - 1);
    std::strncpy(it.grpname, grp, sizeof it.grpname - 1);
    if (p == nullptr) return;
    it.startmaxelpsd = p->startmaxelpsd;
    it.startmdlelpsd = p->startmdlelpsd;
    it.startminelpsd = p->startminelpsd;
    it.startavgelpsd = p->startavgelpsd;
    it.stopmaxelpsd = p->stopmaxelpsd;
    it.stopmdlelpsd = p->stopmdlelpsd;
    it.stopminelpsd = p->stopminelpsd;
    it.stopavgelpsd = p->stopavgelpsd;
}

}  // namespace

// Returns one record per pair of server and group, laid out as one row of G groups per server; an
// empty name in the input selects all servers or all groups. With 2 servers and 3 groups there are
// 6 records, and group 2 of server 1 is at 1 * 3 + 2 = 5.
int rc_api_get_elapsedtime_grp(void *idata, int idatasize, void **odata, int *odatasize) {
    const char *label = "rc_api_get_elapsedtime_grp";
    RcApiTraceBlock blk(kFile, __func__, label);
    blk.no_input();
    const std::string srvname = field(idata, idatasize, 0, 256);
    const std::string grpname = field(idata, idatasize, 256, 256);
    RC_DAT_GET_GRP_ELAPSEDTIME_INFO_OUT *out = nullptr;
    size_t total = 0;
    // The work runs in a lambda so that the lock is held across listing, cache and talks, and is
    // gone before the trace output. Each early return also meets the one place below that hands
    // over or frees the reply.
    int ret = [&]() -> int {
        CacheLock lock;
        std::vector<std::string> servers, groups;
        int r;
        if (!srvname.empty()) {
            // A server that is not configured is refused: a talk to it would
            // fail and flush the whole cache.
            r = rc_gmint_chgsrvtype(srvname.c_str(), nullptr);
            if (r != 0) {
                ST_TRACE(label, 1, "rc_gmint_chgsrvtype(%s) failed(%#x).", srvname.c_str(), r);
                return r;
            }
            servers.push_back(srvname);
        } else if ((r = enum_names(label, false, servers)) != 0) {
            return r;
        }
        if (!grpname.empty()) groups.push_back(grpname);
        else if ((r = enum_names(label, true, groups)) != 0) return r;
        const size_t S = servers.size(), G = groups.size();
        ST_TRACE(label, 16, "srvnum=%d grpnum=%d", static_cast<int>(S), static_cast<int>(G));
        total = S * G;
        const size_t osize = rc_dat_list_size(total, sizeof(VTQ_GRP_ELAPSEDTIME_INFO));
        out = static_cast<RC_DAT_GET_GRP_ELAPSEDTIME_INFO_OUT *>(zalloc(label, osize));
        if (out == nullptr) return RC_ERROR_ALLOC;
        out->num = static_cast<unsigned>(total);
        // One talk buffer with room for G items is enough, since it is reused for one server after
        // the other.
        const size_t tsize = offsetof(RC_TALKDAT_GET_ELAPSEDTIME_OUT, items) + G * sizeof(RC_TALKDAT_ELAPSEDTIME_GRP);
        auto *talkbuf = static_cast<RC_TALKDAT_GET_ELAPSEDTIME_OUT *>(zalloc(label, tsize));
        if (talkbuf == nullptr) return RC_ERROR_ALLOC;
        struct Free {
            void *p;
            ~Free() { std::free(p); }
        } freeit{talkbuf};
        for (size_t s = 0; s < S; ++s) {
            const size_t first = s * G;
            bool all = true;
            // Hits are written straight into the server's row. A single miss ends the search, and
            // the server is then asked for the whole row, which overwrites the hits from the start
            // of the row.
            for (size_t g = 0; g < G; ++g) {
                if (ibsv_get_grp_elapsedtime_cache(servers[s].c_str(), groups[g].c_str(), static_cast<int>(first + g),
                                                   out) != IBSV_CACHE_HIT) {
                    all = false;
                    break;
                }
            }
            if (all) continue;
            RC_TALKDAT_GET_ELAPSEDTIME_IN in{};
            in.cmn.code = RC_TALKCTL_GET_ELAPSEDTIME_GRP;
            // The name goes out as it was asked: empty when all groups are wanted, so one talk
            // covers the full row.
            std::strncpy(in.grpname, grpname.c_str(), sizeof in.grpname - 1);
            std::memset(talkbuf, 0, tsize);
            // Goes in as the capacity of the buffer and is read after the talk as the size of the
            // reply.
            int asize = static_cast<int>(tsize);
            r = rc_apiclw_rc_talk(servers[s].c_str(), &in, sizeof in, talkbuf, &asize);
            if (r == 0) {
                // The count in the reply is cut to the items that arrived and to the row: with
                // grpnum 10, 3 items received and G 5, only 3 are read. The test for more than 4
                // bytes keeps the unsigned subtraction from wrapping.
                size_t items = talkbuf->grpnum;
                size_t room = asize > 4 ? (static_cast<size_t>(asize) - 4) / sizeof(RC_TALKDAT_ELAPSEDTIME_GRP) : 0;
                if (items > room) items = room;
                if (items > G) items = G;
                for (size_t k = 0; k < items; ++k) {
                    RC_TALKDAT_ELAPSEDTIME_GRP &item = talkbuf->items[k];
                    // The name arrives from another server, so it is terminated here before fill
                    // and the cache read it as a C string.
                    item.grpname[sizeof item.grpname - 1] = '\0';
                    fill(out->info[first + k], servers[s], item.grpname, &item.perf);
                    ibsv_set_grp_elapsedtime_cache(servers[s].c_str(), item.grpname, static_cast<int>(first + k), out);
                }
                continue;
            }
            if (rc_apiclw_fail_line(servers[s].c_str(), label)) ST_TRACE(label, talk_level(r), "rc_apiclw_rc_talk(%s get_elapsedtime_grp) failed(%#x).",
                     servers[s].c_str(), r);
            // A failed talk does not fail the request. The row gets its names with zero times,
            // nothing is put in the cache for it, and the next server is tried.
            std::vector<std::string> names;
            if (!grpname.empty()) {
                names.push_back(grpname);
            } else if ((r = enum_names(label, true, names)) != 0) {
                return r;
            }
            // The groups were listed afresh, so there may be more than before. With G 3 and 4
            // names now, the fourth is dropped; it would land in the next server's row or behind
            // the end of the reply.
            for (size_t k = 0; k < names.size() && k < G; ++k)
                fill(out->info[first + k], servers[s], names[k].c_str(), nullptr);
        }
        return 0;
    }();
    if (ret == 0) {
        for (size_t i = 0; i < total; ++i) {
            const VTQ_GRP_ELAPSEDTIME_INFO &it = out->info[i];
            int k = static_cast<int>(i);
            blk.out("  [o] info[%d].srvname: %s", k, it.srvname);
            blk.out("  [o] info[%d].grpname: %s", k, it.grpname);
            blk.out("  [o] info[%d].startmaxelpsd: %d", k, static_cast<int>(it.startmaxelpsd));
            blk.out("  [o] info[%d].startmdlelpsd: %d", k, static_cast<int>(it.startmdlelpsd));
            blk.out("  [o] info[%d].startminelpsd: %d", k, static_cast<int>(it.startminelpsd));
            blk.out("  [o] info[%d].startavgelpsd: %d", k, static_cast<int>(it.startavgelpsd));
            blk.out("  [o] info[%d].stopmaxelpsd: %d", k, static_cast<int>(it.stopmaxelpsd));
            blk.out("  [o] info[%d].stopmdlelpsd: %d", k, static_cast<int>(it.stopmdlelpsd));
            blk.out("  [o] info[%d].stopminelpsd: %d", k, static_cast<int>(it.stopminelpsd));
            blk.out("  [o] info[%d].stopavgelpsd: %d", k, static_cast<int>(it.stopavgelpsd));
        }
        *odata = out;
        *odatasize = static_cast<int>(rc_dat_list_size(total, sizeof(VTQ_GRP_ELAPSEDTIME_INFO)));
    } else {
        // Still null when the failure came before the allocation, which free accepts. The caller's
        // output pointers stay untouched on failure.
        std::free(out);
    }
    blk.write(ret, __LINE__);
    return ret;
}
