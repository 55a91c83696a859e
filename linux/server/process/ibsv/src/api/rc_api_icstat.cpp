// Heartbeat (27, 86, 63), network-partition (45, 87, 64) and forced-stop
// (90) status requests, and the start-up wait state (28). 86, 87 and 90
// keep each observer's row in the status cache (under the cache lock; a 9
// is stored but not marked cached, so it is asked again); the others read
// the tables afresh on every request.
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
#include "rc_talk.h"
#include "vtqapi_color.h"
#include "vtqipc.h"
#include "vtqxml.h"

using namespace rcstat;
namespace rccolor = vtq::api::color;

// The reply colours are the colour rules' values.
static_assert(RC_COLOR_NORMAL == rccolor::kNormal && RC_COLOR_OFFLINE == rccolor::kOffline &&
              RC_COLOR_CAUTION == rccolor::kCaution && RC_COLOR_ERROR == rccolor::kError &&
              RC_COLOR_UNKNOWN == rccolor::kUnknown && RC_COLOR_UNUSED == rccolor::kUnused);

namespace {

// ic and np choose the reply layout and the XML branch. fst only steers observed_row; a Row is
// never set to it, because that reply is laid out like ic.
enum class Res { ic, np, fst };

// A reply of the heartbeat or network-partition layout, seen by its parts.
struct Row {
    Res res = Res::ic;
    // There is no destructor, so each user has to end with finish, which passes the buffer on or
    // frees it.
    unsigned char *buf = nullptr;
    size_t num = 0;

    // Depends on res, so res must be set before anything below is used.
    size_t head() const { return res == Res::np ? offsetof(RC_DAT_GET_NPSTAT_OUT, stats) : offsetof(RC_DAT_GET_ICSTAT_OUT, stats); }
    size_t size() const { return head() + num * sizeof(RC_DAT_SRVITEM); }
    // In the network-partition layout the name record starts at byte 8, otherwise at byte 0. The 8
    // has to follow the structure if that ever changes.
    VTQ_NAME *name() const { return reinterpret_cast<VTQ_NAME *>(buf + (res == Res::np ? 8 : 0)); }
    // Returns a reference straight into the reply, so it is usable only once buf has been
    // allocated.
    unsigned &color() const {
        return *reinterpret_cast<unsigned *>(buf + (res == Res::np ? offsetof(RC_DAT_GET_NPSTAT_OUT, color)
                                                                   : offsetof(RC_DAT_GET_ICSTAT_OUT, color)));
    }
    unsigned &count() const {
        return *reinterpret_cast<unsigned *>(buf + (res == Res::np ? offsetof(RC_DAT_GET_NPSTAT_OUT, num)
                                                                   : offsetof(RC_DAT_GET_ICSTAT_OUT, num)));
    }
    // The index is not checked here and must be below num.
    RC_DAT_SRVITEM &item(size_t i) const { return *reinterpret_cast<RC_DAT_SRVITEM *>(buf + head() + i * sizeof(RC_DAT_SRVITEM)); }
    // The view needed by the heartbeat cache getter, which takes the whole reply; not meant for a
    // network-partition row.
    RC_DAT_GET_ICSTAT_OUT *ic() const { return reinterpret_cast<RC_DAT_GET_ICSTAT_OUT *>(buf); }
};

// Common opening: name check, servers, reply, name record.
int open_row(const char *label, Res res, const std::string &name, Row &row, std::vector<std::string> &servers,
             char *type) {
    // Anything but ic is checked as a network partition, so fst must not be passed in. type must
    // have room for the name check to write to; the callers here give 32 bytes.
    int r = res == Res::ic ? rc_gmint_chgictype(name.c_str(), type) : rc_gmint_chgnptype(name.c_str(), type);
    if (r != 0) return r;
    r = list_servers(label, servers);
    if (r != 0) return r;
    // res and num come before the allocation because size() is worked out from both.
    row.res = res;
    row.num = servers.size();
    row.buf = static_cast<unsigned char *>(zalloc(label, row.size()));
    // An error from here on can leave a buffer in row, so callers go through finish on failure
    // too.
    if (row.buf == nullptr) return RC_ERROR_ALLOC;
    // The type is the last part of the path: a heartbeat of type comhb is looked up under
    // /root/heartbeat/comhb.
    std::string path = std::string(res == Res::ic ? "/root/heartbeat/" : "/root/networkpartition/") + type;
    r = rc_xmllib_getvtqname(path.c_str(), name.c_str(), row.name());
    if (r != 0) return r;
    row.count() = static_cast<unsigned>(row.num);
    return 0;
}

// Priority id of a server with the checks a step asks for; fills its name record.
int place(const char *label, const Row &row, const std::string &srv, bool dup_check, int *id) {
    int r = rc_gmint_chgsrvid(srv.c_str(), id);
    if (r != 0) return r;
    // The id is the item's index, so with two servers an id of 2 is refused before it could reach
    // beyond the reply.
    if (*id < 0 || static_cast<size_t>(*id) >= row.num) {
        ST_TRACE(label, 1, "id too huge(srvname=[%s], id=[%d]).", srv.c_str(), *id);
        return RC_ERROR_XML;
    }
    // Takes a name already present as a sign of a second server with the same id, which works only
    // on a row that started zeroed. Without the check, a slot that has a name is simply filled
    // again.
    if (dup_check && row.item(static_cast<size_t>(*id)).srvname.name[0] != '\0') {
        ST_TRACE(label, 1, "id dup(%d).", *id);
        return RC_ERROR_XML;
    }
    // Clears only the name record, so a state already put in the item, for instance by the cache,
    // survives.
    std::memset(&row.item(static_cast<size_t>(*id)).srvname, 0, sizeof(VTQ_NAME));
    return rc_xmllib_getvtqname("/root/server", srv.c_str(), &row.item(static_cast<size_t>(*id)).srvname);
}

// A server's own state: the server-state cache or talk 52 (not stored); 9
// when it cannot be asked.
unsigned own_state(const char *label, const std::string &srv) {
    unsigned st = 0;
    // The cached state is preferred, so a talk is needed only on a miss.
    if (ibsv_get_srv_stat_cache(srv.c_str(), &st) == IBSV_CACHE_HIT) return st;
    RC_TALKDAT in{RC_TALKCTL_GET_SRV_STAT};
    int answer = 0;
    int osize = sizeof answer;
    int r = rc_apiclw_rc_talk(srv.c_str(), &in, sizeof in, &answer, &osize);
    if (r != 0) {
        if (rc_apiclw_fail_line(srv.c_str(), label)) ST_TRACE(label, talk_level(r), "rc_apiclw_rc_talk(%s) failed(%#x).", srv.c_str(), r);
        return kUnknown;
    }
    return static_cast<unsigned>(answer);
}

// Talk 26: `observer`'s cell for priority id `svid` of resolution `np`.
int talk_np(const std::string &observer, const std::string &np, int svid, unsigned *cell) {
    RC_TALKDAT_GET_NPRSCSVSTAT_IN in{};
    in.cmn.code = RC_TALKCTL_GET_NPRSCSVSTAT;
    std::strncpy(in.npname, np.c_str(), sizeof in.npname - 1);
    in.svid = svid;
    int answer = 0;
    int osize = sizeof answer;
    int r = rc_apiclw_rc_talk(observer.c_str(), &in, sizeof in, &answer, &osize);
    // cell is untouched when the talk fails; the callers then put in offline or unknown
    // themselves.
    if (r == 0) *cell = static_cast<unsigned>(answer);
    return r;
}

// Folds a failed read into unknown, so callers can compare the result with offline without
// handling an error. fmt receives the return code first and the server name second, and its
// placeholders must keep that order.
int node_of(const char *label, const std::string &srv, const char *fmt) {
    int node = 0;
    int r = ibsv_shmnm_getnodestat(srv.c_str(), &node);
    if (r != 0) {
        ST_TRACE(label, 1, fmt, r, srv.c_str());
        return static_cast<int>(kUnknown);
    }
    return node;
}

// Must run before finish, since finish gives the buffer away or frees it. The line is passed in so
// that the trace shows the caller's place.
void write_block(RcApiTraceBlock &blk, const Row &row, int ret, const char *cellword, bool fst, int line) {
    // On failure the buffer may be null or half filled, so the row is not touched and just the
    // return code is written.
    if (ret == 0) {
        const VTQ_NAME *n = row.name();
        blk.out("  [o] name.name: %s", n->name);
        // The forced-stop request fills name and comment but not type, so the type is left out of
        // its trace.
        if (!fst) blk.out("  [o] name.type: %s", n->type);
        blk.out("  [o] name.comment: %s", n->comment);
        blk.out("  [o] color: %d", static_cast<int>(row.color()));
        for (size_t i = 0; i < row.num; ++i) {
            const RC_DAT_SRVITEM &it = row.item(i);
            int k = static_cast<int>(i);
            blk.out("  [o] stats[%d].srvname.name: %s", k, it.srvname.name);
            blk.out("  [o] stats[%d].srvname.type: %s", k, it.srvname.type);
            blk.out("  [o] stats[%d].srvname.comment: %s", k, it.srvname.comment);
            blk.out("  [o] stats[%d].%s: %d", k, cellword, static_cast<int>(it.stat));
        }
    }
    blk.write(ret, line);
}

// Ends the ownership of the buffer: on success it belongs to the caller, on failure it is freed
// here and the outputs stay as they were.
int finish(int ret, Row &row, void **odata, int *odatasize) {
    if (ret == 0) {
        *odata = row.buf;
        *odatasize = static_cast<int>(row.size());
    } else {
        std::free(row.buf);
        row.buf = nullptr;
    }
    return ret;
}

// Counts one observed server into a heartbeat row by its state.
void count_state(rccolor::HbCounts &c, unsigned &color, int state, unsigned cell) {
    // An online server counts as active, and its cell then decides more: an offline or unknown
    // cell adds an error and sets caution. An online server with cell 9, for example, raises
    // active and errors by one each.
    if (state == static_cast<int>(kOnline)) {
        ++c.active;
        if (cell == kOffline || cell == kUnknown) {
            color = RC_COLOR_CAUTION;
            ++c.errors;
        } else if (cell == kUnused) {
            ++c.unused;
        }
    } else if (state == static_cast<int>(kOffline)) {
        ++c.offline;
    }
}

// An observer named by a request must be a configured server.
int check_observer(const char *label, const std::string &observer) {
    // The name comes from the request, so it is checked before it is used as a cache key or a talk
    // target.
    int r = rc_gmint_chgsrvtype(observer.c_str(), nullptr);
    if (r != 0) ST_TRACE(label, 1, "rc_gmint_chgsrvtype(%s) failed(%#x).", observer.c_str(), r);
    return r;
}

}  // namespace

// Builds the row from this server's tables alone, without cache or talk. Cells that cannot be read
// become unknown; only the name, the ids, the lookups or the allocation can fail the request.
int rc_api_get_ic_stat(void *idata, int idatasize, void **odata, int *odatasize) {
    const char *label = "api_get_ic_stat";
    RcApiTraceBlock blk(kFile, __func__, label);
    const std::string name = field(idata, idatasize, 0, 256);
    blk.in("  [i] name: %s", name.c_str());
    const int suspend = suspended(label);
    Row row;
    int ret = [&]() -> int {
        std::vector<std::string> servers;
        char type[32] = {};
        int r = open_row(label, Res::ic, name, row, servers, type);
        if (r != 0) return r;
        rccolor::HbCounts c;
        // The total includes servers whose node state cannot be read later and which therefore
        // appear in no other counter.
        c.servers = static_cast<int>(servers.size());
        unsigned color = 0;
        for (const auto &s : servers) {
            int id = 0;
            r = place(label, row, s, true, &id);
            if (r != 0) return r;
            RC_DAT_SRVITEM &it = row.item(static_cast<size_t>(id));
            // While suspended, no table is read and nothing is counted; the colour is then fixed
            // after the loop.
            if (suspend == 1) {
                it.stat = kOffline;
                continue;
            }
            int cell = 0;
            r = ibsv_shmnm_getrscsvstat(nullptr, name.c_str(), id, &cell);
            if (r != 0) {
                ST_TRACE(label, 1, "shmnm_getrscsvstat() failed(%#x) icname=%s.", r, name.c_str());
                cell = static_cast<int>(kUnknown);
            }
            it.stat = static_cast<unsigned>(cell);
            int node = 0;
            r = ibsv_shmnm_getnodestat(s.c_str(), &node);
            // The cell keeps the value read above. Only the colour shows the failure, and the
            // server is counted neither as active nor as offline.
            if (r != 0) {
                ST_TRACE(label, 1, "shmnm_getnodestat() failed(%#x) svrnames=%s.", r, s.c_str());
                color = RC_COLOR_CAUTION;
                continue;
            }
            count_state(c, color, node, it.stat);
        }
        // Takes the colour gathered so far along with the counts. Two online servers of which one
        // has cell 9 arrive here as caution, with two active and one error.
        color = rccolor::hb_color(color, c);
        // Placed after the rule so that suspension overrides whatever it gave.
        if (suspend == 1) color = RC_COLOR_OFFLINE;
        row.color() = color;
        return 0;
    }();
    write_block(blk, row, ret, "icstat", false, __LINE__);
    return finish(ret, row, odata, odatasize);
}

// Differs from 27 in that the colour is read from shared memory and not worked out from the cells,
// and in that suspension and node states are not considered.
int rc_api_get_ic_stat_old(void *idata, int idatasize, void **odata, int *odatasize) {
    const char *label = "api_get_ic_stat_old";
    RcApiTraceBlock blk(kFile, __func__, label);
    const std::string name = field(idata, idatasize, 0, 256);
    blk.in("  [i] name: %s", name.c_str());
    Row row;
    int ret = [&]() -> int {
        std::vector<std::string> servers;
        char type[32] = {};
        int r = open_row(label, Res::ic, name, row, servers, type);
        if (r != 0) return r;
        for (const auto &s : servers) {
            int id = 0;
            r = place(label, row, s, true, &id);
            if (r != 0) return r;
            int cell = 0;
            r = shmnm_getrscsvstat(nullptr, name.c_str(), id, &cell);
            if (r != 0) {
                ST_TRACE(label, 1, "shmnm_getrscsvstat() failed(%#x).", r);
                cell = static_cast<int>(kUnknown);
            }
            row.item(static_cast<size_t>(id)).stat = static_cast<unsigned>(cell);
        }
        int color = 0;
        r = shmnm_getrscstat(nullptr, name.c_str(), &color);
        // A colour that cannot be read becomes unknown and the request still succeeds, as with a
        // single cell.
        if (r != 0) {
            ST_TRACE(label, 1, "shm_getrscstat() failed(%#x).", r);
            color = RC_COLOR_UNKNOWN;
        }
        row.color() = static_cast<unsigned>(color);
        return 0;
    }();
    write_block(blk, row, ret, "icstat", false, __LINE__);
    return finish(ret, row, odata, odatasize);
}

// Shows the heartbeat as one chosen server sees it. For the local server the missing cells come
// one by one from the tables; for another server a single miss fetches its whole row by talk. Both
// ways end in the same colour rule followed by overrides.
int rc_api_get_ic_stat_ex(void *idata, int idatasize, void **odata, int *odatasize) {
    const char *label = "api_get_ic_stat_ex";
    RcApiTraceBlock blk(kFile, __func__, label);
    const std::string name = field(idata, idatasize, 0, 256);
    // The request holds two fields of 256 bytes, the resource name and then the observing server.
    const std::string observer = field(idata, idatasize, 256, 256);
    blk.in("  [i] name: %s", name.c_str());
    const int suspend = suspended(label);
    Row row;
    int ret = [&]() -> int {
        CacheLock lock;
        int r = check_observer(label, observer);
        if (r != 0) return r;
        std::vector<std::string> servers;
        char type[32] = {};
        r = open_row(label, Res::ic, name, row, servers, type);
        if (r != 0) return r;
        // The rule that an unused own cell makes the whole row unused does not apply to this type.
        const bool comhb = std::strcmp(type, "comhb") == 0;
        rccolor::HbCounts c;
        c.servers = static_cast<int>(servers.size());
        unsigned color = 0;
        const char *nodefmt = "shmnm_getnodestat() failed(%#x) svrnames=%s.";
        if (is_local(observer)) {
            bool local_offline = false, unused_here = false;
            for (const auto &s : servers) {
                int id = 0;
                r = place(label, row, s, true, &id);
                if (r != 0) return r;
                RC_DAT_SRVITEM &it = row.item(static_cast<size_t>(id));
                // On a hit the getter has put the cell into the reply, and control goes straight
                // to the counting below. On a miss the cell is read and stored first.
                if (ibsv_get_ic_stat_ex_cache(rc_localsrvname, name.c_str(), s.c_str(), row.ic()) != IBSV_CACHE_HIT) {
                    int lnode = node_of(label, rc_localsrvname, nodefmt);
                    if (lnode == static_cast<int>(kOffline)) local_offline = true;
                    // Nothing more is read for this server and it is not counted; the overrides
                    // after the loop set the colour.
                    if (lnode == static_cast<int>(kOffline) || suspend == 1) {
                        it.stat = kOffline;
                        ibsv_set_ic_stat_ex_cache(rc_localsrvname, name.c_str(), s.c_str(), it.stat);
                        continue;
                    }
                    int cell = 0;
                    r = ibsv_shmnm_getrscsvstat(nullptr, name.c_str(), id, &cell);
                    if (r != 0) {
                        ST_TRACE(label, 1, "shmnm_getrscsvstat() failed(%#x) icname=%s.", r, name.c_str());
                        cell = static_cast<int>(kUnknown);
                    }
                    it.stat = static_cast<unsigned>(cell);
                    // Stored before the other server's node state is looked at, so the cache keeps
                    // the cell as read. A cell of 1 for an offline server is stored as 1 and
                    // answered as 2.
                    ibsv_set_ic_stat_ex_cache(rc_localsrvname, name.c_str(), s.c_str(), it.stat);
                }
                // Only the local server's own cell counts here: it shows that this server does not
                // use the heartbeat.
                if (!comhb && is_local(s) && it.stat == kUnused) unused_here = true;
                int node = 0;
                r = ibsv_shmnm_getnodestat(s.c_str(), &node);
                if (r != 0) {
                    ST_TRACE(label, 1, nodefmt, r, s.c_str());
                    color = RC_COLOR_CAUTION;
                } else if (node == static_cast<int>(kOffline)) {
                    it.stat = kOffline;  // in the reply only
                    ++c.offline;
                } else {
                    count_state(c, color, node, it.stat);
                }
                // Once a miss has found the local node offline, cells of later servers that came
                // from the cache are shown as offline too.
                if (local_offline) it.stat = kOffline;
            }
            // The assignments that follow go from weak to strong, the last one that applies
            // winning: rule, unused, suspended, local node offline. Their order is part of the
            // result.
            color = rccolor::hb_color(color, c);
            if (unused_here) color = RC_COLOR_UNUSED;
            if (suspend == 1) color = RC_COLOR_OFFLINE;
            if (local_offline) color = RC_COLOR_OFFLINE;
            row.color() = color;
            return 0;
        }
        // Another observer: its whole row in one talk when any cell misses.
        int obsid = 0;
        r = rc_gmint_chgsrvid(observer.c_str(), &obsid);
        if (r != 0) return r;
        // Sized for one cell per configured server, the most that is read from the answer.
        const size_t asize = offsetof(RC_TALKDAT_GET_ICRSCSVSTAT_OUT, icinfo) + row.num * sizeof(RC_TALKDAT_ICINFO);
        std::vector<unsigned char> answer;
        // Keeps an allocation failure inside the request as a return code; the lambda's exit still
        // frees the row through finish.
        try {
            answer.assign(asize, 0);
        } catch (const std::bad_alloc &) {
            ST_TRACE(label, 1, "malloc(%d) failed(%d).", static_cast<int>(asize), ENOMEM);
            return RC_ERROR_ALLOC;
        }
        // The talk returns a full row, so the first miss settles it and the remaining cells need
        // not be looked up.
        bool miss = false;
        for (const auto &s : servers) {
            if (ibsv_get_ic_stat_ex_cache(observer.c_str(), name.c_str(), s.c_str(), row.ic()) != IBSV_CACHE_HIT) {
                miss = true;
                break;
            }
        }
        if (miss) {
            RC_TALKDAT_GET_ICRSCSVSTAT_IN in{};
            in.cmn.code = RC_TALKCTL_GET_ICRSCSVSTAT;
            std::strncpy(in.npname, name.c_str(), sizeof in.npname - 1);
            // The id sent is that of the observer, as the answer covers all of its cells at once.
            in.svid = obsid;
            int osize = static_cast<int>(asize);
            r = rc_apiclw_rc_talk(observer.c_str(), &in, sizeof in, answer.data(), &osize);
            if (r != 0) {
                if (rc_apiclw_fail_line(observer.c_str(), label)) ST_TRACE(label, talk_level(r), "rc_apiclw_rc_talk(srv=%s, icname=%s get_icrscsvstat) failed(%#x).",
                         observer.c_str(), name.c_str(), r);
                // Replaces the cells that were hits as well, so the row does not mix old and
                // missing values. Nothing is stored in the cache in this case.
                for (size_t i = 0; i < row.num; ++i) row.item(i).stat = kUnknown;
            } else {
                const auto *a = reinterpret_cast<const RC_TALKDAT_GET_ICRSCSVSTAT_OUT *>(answer.data());
                // The 4 is taken as the bytes ahead of the cells. With three servers and an answer
                // holding two whole cells, given is 2 and the third server becomes unknown; srvnum
                // can lower the number further.
                size_t given = osize > 4 ? (static_cast<size_t>(osize) - 4) / sizeof(RC_TALKDAT_ICINFO) : 0;
                if (given > a->srvnum) given = a->srvnum;
                for (size_t i = 0; i < row.num; ++i) {
                    // Cells the answer does not hold are unknown (and so not cached).
                    unsigned cell = i < given ? a->icinfo[i].stat : kUnknown;
                    row.item(i).stat = cell;
                    std::string srv;
                    // The answer is ordered by id but the cache is keyed by server name, so the
                    // name belonging to this id has to be searched. A negative id turns into a
                    // huge number in the comparison and does not match.
                    for (const auto &s : servers) {
                        int id = 0;
                        r = rc_gmint_chgsrvid(s.c_str(), &id);
                        if (r != 0) return r;
                        if (static_cast<size_t>(id) == i) {
                            srv = s;
                            break;
                        }
                    }
                    if (!srv.empty()) ibsv_set_ic_stat_ex_cache(observer.c_str(), name.c_str(), srv.c_str(), cell);
                }
            }
        }
        // This pass serves both ways here, cells from the cache and cells from the talk. It fills
        // in the server names, which the talk does not provide, and gathers the counts.
        bool unused_obs = false, obs_offline = false, obs_unknown = false;
        for (const auto &s : servers) {
            int id = 0;
            r = place(label, row, s, false, &id);
            if (r != 0) return r;
            const unsigned cell = row.item(static_cast<size_t>(id)).stat;
            // Uses the server's own state from the cache or a talk, not this server's node table
            // as the local branch does.
            const unsigned st = own_state(label, s);
            const bool is_obs = s == observer;
            if (st == kOnline) {
                if (!comhb && is_obs && cell == kUnused) unused_obs = true;
                count_state(c, color, static_cast<int>(st), cell);
            } else if (st == kOffline) {
                if (is_obs) obs_offline = true;
                ++c.offline;
            } else if (st == kUnknown) {
                if (is_obs) obs_unknown = true;
            }
        }
        // As in the local branch the last match wins, but unknown comes at the very end: an
        // observer that cannot be asked gives an unknown colour even during suspension.
        color = rccolor::hb_color(color, c);
        if (unused_obs) color = RC_COLOR_UNUSED;
        if (suspend == 1) color = RC_COLOR_OFFLINE;
        if (obs_offline) color = RC_COLOR_OFFLINE;
        if (obs_unknown) color = RC_COLOR_UNKNOWN;
        row.color() = color;
        return 0;
    }();
    write_block(blk, row, ret, "icstat", false, __LINE__);
    return finish(ret, row, odata, odatasize);
}

namespace {

// Requests 45 (fresh = false) and 64 (old = true): each server's view of itself.
int np_each(const char *label, const char *func, bool old, void *idata, int idatasize, void **odata,
            int *odatasize) {
    // Each server supplies its own cell, the local one from the tables and the others by talk. old
    // switches to the other set of table readers, ignores suspension, does not ask offline servers
    // and uses a different colour rule.
    RcApiTraceBlock blk(kFile, func, label);
    const std::string name = field(idata, idatasize, 0, 256);
    blk.in("  [i] name: %s", name.c_str());
    const int suspend = old ? 0 : suspended(label);
    Row row;
    int ret = [&]() -> int {
        std::vector<std::string> servers;
        char type[32] = {};
        int r = open_row(label, Res::np, name, row, servers, type);
        if (r != 0) return r;
        for (const auto &s : servers) {
            int id = 0;
            r = place(label, row, s, true, &id);
            if (r != 0) return r;
            // Starts as unknown, so a failed read below needs no assignment of its own.
            unsigned cell = kUnknown;
            if (is_local(s)) {
                if (!old && suspend == 1) {
                    cell = kOffline;
                } else {
                    int v = 0;
                    r = old ? shmnm_getnprscsvstat(nullptr, name.c_str(), id, &v)
                            : ibsv_shmnm_getnprscsvstat(nullptr, name.c_str(), id, &v);
                    if (r != 0) {
                        if (old) ST_TRACE(label, 1, "shmnm_getnprscsvstat() failed(%#x).", r);
                        else ST_TRACE(label, 1, "shmnm_getnprscsvstat() failed(%#x). npname=%s", r, name.c_str());
                    } else {
                        cell = static_cast<unsigned>(v);
                    }
                }
            } else {
                int node = 0;
                r = old ? shmnm_getnodestat(s.c_str(), &node) : ibsv_shmnm_getnodestat(s.c_str(), &node);
                // If the node state cannot be read the server is not asked, and the cell remains
                // unknown.
                if (r != 0) {
                    if (old) ST_TRACE(label, 1, "shmnm_getnodestat() failed(%#x).", r);
                    else ST_TRACE(label, 1, "shmnm_getnodestat() failed(%#x) srvnames=%s.", r, s.c_str());
                } else if (old && node == static_cast<int>(kOffline)) {
                    cell = kUnknown;
                } else if (talk_np(s, name, id, &cell) != 0) {
                    cell = (!old && node == static_cast<int>(kOffline)) ? kOffline : kUnknown;
                }
            }
            row.item(static_cast<size_t>(id)).stat = cell;
        }
        // The colour depends on the row as a whole, so it can be worked out only after all the
        // servers are placed.
        std::vector<unsigned> cells;
        for (size_t i = 0; i < row.num; ++i) cells.push_back(row.item(i).stat);
        row.color() = old ? rccolor::np_color_all(cells) : rccolor::np_color_each(cells);
        return 0;
    }();
    write_block(blk, row, ret, "npstat", false, __LINE__);
    return finish(ret, row, odata, odatasize);
}

}  // namespace

int rc_api_get_np_stat(void *idata, int idatasize, void **odata, int *odatasize) {
    return np_each("rc_api_get_np_stat", __func__, false, idata, idatasize, odata, odatasize);
}
int rc_api_get_np_stat_old(void *idata, int idatasize, void **odata, int *odatasize) {
    return np_each("rc_api_get_np_stat_old", __func__, true, idata, idatasize, odata, odatasize);
}

namespace {

// Requests 87 (network partition) and 90 (forced stop): the observer's row,
// one cell at a time, cached per observer.
int observed_row(Res res, const char *label, const char *func, void *idata, int idatasize, void **odata,
                 int *odatasize) {
    // Fills one observer's row, taking each cell from the cache where possible. The two requests
    // share the flow and the colour rule, and differ in how the reply is opened, which cache is
    // used and which cells are worth asking for.
    RcApiTraceBlock blk(kFile, func, label);
    const bool fst = res == Res::fst;
    const std::string name = fst ? std::string() : field(idata, idatasize, 0, 256);
    // A forced-stop request consists of the observer alone, at offset 0; a network-partition
    // request has the resource name in front of it.
    const std::string observer = field(idata, idatasize, fst ? 0 : 256, 256);
    if (fst) blk.no_input();
    else blk.in("  [i] name: %s", name.c_str());
    const int suspend = suspended(label);
    // Read once before the loop and used for a local observer only, so all its cells and the
    // colour rest on the same node state.
    const int lnode = node_of(label, rc_localsrvname, "shmnm_getnodestat() failed(%#x) srvnames=%s.");
    Row row;
    int ret = [&]() -> int {
        CacheLock lock;
        int r = check_observer(label, observer);
        if (r != 0) return r;
        std::vector<std::string> servers;
        char type[32] = {};
        std::string fstname;
        if (fst) {
            r = list_servers(label, servers);
            if (r != 0) return r;
            row.res = Res::ic;  // the forced-stop reply has the heartbeat layout
            row.num = servers.size();
            row.buf = static_cast<unsigned char *>(zalloc(label, row.size()));
            if (row.buf == nullptr) return RC_ERROR_ALLOC;
            char env[32] = {};
            int size = sizeof env;
            int x = xmllib_get_value("/root/forcestop/env", VTQ_XMLTYPE_STRING, env, &size);
            // A missing path means that no forced stop is configured. It is reported as a name
            // error, the same answer as for disabled below, while other read failures are XML
            // errors.
            if (x == VTQ_XMLERR_NOTEXIST_PATH) {
                ST_TRACE(label, 2, "xmllib_get_value(%s) failed(%#x).", "/root/forcestop/env", x);
                return RC_ERROR_NAME;
            }
            if (x != VTQ_XMLERR_SUCCESS) {
                ST_TRACE(label, 1, "xmllib_get_value(%s) failed(%#x).", "/root/forcestop/env", x);
                return RC_ERROR_XML;
            }
            if (std::strcmp(env, "disabled") == 0) {
                ST_TRACE(label, 16, "forcestop resource env(%s).", env);
                return RC_ERROR_NAME;
            }
            const char *keys[2] = {"/root/forcestop/name", "/root/forcestop/comment"};
            char *dest[2] = {row.name()->name, row.name()->comment};
            for (int k = 0; k < 2; ++k) {
                // Set anew for each key, because the size is passed by address and may have
                // changed in the previous call. The values go directly into the reply's name
                // record.
                size = 256;
                x = xmllib_get_value(keys[k], VTQ_XMLTYPE_STRING, dest[k], &size);
                if (x != VTQ_XMLERR_SUCCESS) {
                    ST_TRACE(label, 1, "xmllib_get_value(%s) failed(%#x).", keys[k], x);
                    return RC_ERROR_XML;
                }
            }
            // Kept for the trace text alone.
            fstname = row.name()->name;
            // open_row does this for network partitions; the forced-stop path does not call it and
            // has to set the count itself.
            row.count() = static_cast<unsigned>(row.num);
        } else {
            r = open_row(label, Res::np, name, row, servers, type);
            if (r != 0) return r;
        }
        // Together with set, this hides which of the two caches is in use. The forced-stop cache
        // is keyed by observer and server id alone, without a resource name.
        auto get = [&](int id, unsigned *cell) {
            return fst ? ibsv_get_fst_stat_cache(observer.c_str(), id, cell)
                       : ibsv_get_np_stat_ex_cache(observer.c_str(), name.c_str(), id, cell);
        };
        auto set = [&](int id, unsigned cell) {
            int c = fst ? ibsv_set_fst_stat_cache(observer.c_str(), id, cell)
                        : ibsv_set_np_stat_ex_cache(observer.c_str(), name.c_str(), id, cell);
            if (fst && c != 0) ST_TRACE(label, 1, "ibsv_set_fst_stat_cache() failed(%d). id=%d", c, id);
        };
        const bool local = is_local(observer);
        // A local observer is judged by lnode instead, so the 0 is a filler that is not evaluated
        // for it.
        const unsigned obs_state = local ? 0 : own_state(label, observer);
        bool obs_unknown = false;
        for (const auto &s : servers) {
            int id = 0;
            r = place(label, row, s, false, &id);
            if (r != 0) return r;
            // A reference into the reply, so the getter, the talks and the fallbacks below all
            // write the answer itself.
            unsigned &cell = row.item(static_cast<size_t>(id)).stat;
            // A hit needs neither table nor talk. Unknown cells do not count as hits, so they come
            // through the code below again and can set obs_unknown again.
            if (get(id, &cell) == IBSV_CACHE_HIT) continue;
            if (local) {
                if (suspend == 1) {
                    cell = kOffline;
                } else if (fst && !is_local(s)) {
                    cell = kOffline;
                } else {
                    int v = 0;
                    r = fst ? ibsv_shmnm_getfstrscstat(&v) : ibsv_shmnm_getnprscsvstat(nullptr, name.c_str(), id, &v);
                    if (r != 0) {
                        if (fst) ST_TRACE(label, 1, "shmnm_getfstrscstat() failed(%#x). fstname=%s", r, fstname.c_str());
                        else ST_TRACE(label, 1, "shmnm_getnprscsvstat() failed(%#x). npname=%s", r, name.c_str());
                        v = static_cast<int>(kUnknown);
                    }
                    cell = static_cast<unsigned>(v);
                    // Applied last, so an offline local node outranks the value read: a failed
                    // read gives 9 at first and then 2.
                    if (lnode == static_cast<int>(kOffline)) cell = kOffline;
                }
                set(id, cell);
                continue;
            }
            // An observer whose state is unknown is not asked cell by cell, which spares one
            // failing talk per server. The unknown cells are not handed to the cache.
            if (obs_state == kUnknown) {
                cell = kUnknown;
                obs_unknown = true;
                continue;
            }
            int node = 0;
            r = ibsv_shmnm_getnodestat(s.c_str(), &node);
            // Without the node state there would be no fallback for a failed talk, so the cell is
            // unknown and not stored. The colour is not forced to unknown by this.
            if (r != 0) {
                ST_TRACE(label, 1, "shmnm_getnodestat() failed(%#x) srvnames=%s.", r, s.c_str());
                cell = kUnknown;
                continue;
            }
            // The same rule as in the local branch: a forced-stop cell exists for the observer
            // only, so no talk is made for the others.
            if (fst && s != observer) {
                cell = kOffline;
            } else {
                int t;
                if (fst) {
                    RC_TALKDAT_GET_FSTRSCSTAT_IN in{};
                    in.cmn.code = RC_TALKCTL_GET_FSTRSCSTAT;
                    in.opt = id;
                    int answer = 0;
                    int osize = sizeof answer;
                    t = rc_apiclw_rc_talk(observer.c_str(), &in, sizeof in, &answer, &osize);
                    if (t == 0) cell = static_cast<unsigned>(answer);
                } else {
                    t = talk_np(observer, name, id, &cell);
                }
                if (t != 0) {
                    // The fallback follows the node state of the server the cell is about, not
                    // that of the observer.
                    cell = node == static_cast<int>(kOffline) ? kOffline : kUnknown;
                    // a partition cell: the observer itself not answering makes it unknown;
                    // the forced-stop cell: only an unknown answer does
                    if (fst ? cell == kUnknown : s == observer) obs_unknown = true;
                }
            }
            set(id, cell);
        }
        // Needs the finished loop, because the colour comes from the observer's own cell and that
        // cell may be filled at any turn.
        int obsid = 0;
        r = rc_gmint_chgsrvid(observer.c_str(), &obsid);
        if (r != 0) return r;
        unsigned color = rccolor::own_cell_color(row.item(static_cast<size_t>(obsid)).stat);
        const bool obs_offline = local ? lnode == static_cast<int>(kOffline) : obs_state == kOffline;
        // Offline overrides the cell's colour, and unknown then overrides offline, so these two
        // lines must stay in this order.
        if (obs_offline || suspend == 1) color = RC_COLOR_OFFLINE;
        if (obs_unknown) color = RC_COLOR_UNKNOWN;
        row.color() = color;
        return 0;
    }();
    write_block(blk, row, ret, fst ? "fststat" : "npstat", fst, __LINE__);
    return finish(ret, row, odata, odatasize);
}

}  // namespace

// Expects the resource name followed by the observer in the request data.
int rc_api_get_np_stat_ex(void *idata, int idatasize, void **odata, int *odatasize) {
    return observed_row(Res::np, "rc_api_get_np_stat_ex", __func__, idata, idatasize, odata, odatasize);
}
// Expects the observer alone, since the forced stop has no name to choose; its name is read from
// the configuration.
int rc_api_get_fst_stat(void *idata, int idatasize, void **odata, int *odatasize) {
    return observed_row(Res::fst, "rc_api_get_fst_stat", __func__, idata, idatasize, odata, odatasize);
}

// Returns a single value from shared memory. Unlike the rows above there is no unknown substitute:
// if it cannot be read, the request fails with RC_ERROR_SHM.
int rc_api_get_bootwait_stat(void *idata, int idatasize, void **odata, int *odatasize) {
    const char *label = "api_get_bootwait_stat";
    RcApiTraceBlock blk(kFile, __func__, label);
    blk.no_input();
    auto *out = static_cast<RC_DAT_GET_BOOTWAIT_STAT_OUT *>(std::calloc(1, sizeof(RC_DAT_GET_BOOTWAIT_STAT_OUT)));
    int ret = 0;
    if (out == nullptr) {
        ST_TRACE(label, 1, "malloc(%d) failed(%d).", static_cast<int>(sizeof *out), errno);
        ret = RC_ERROR_ALLOC;
    } else {
        int st = 0;
        int r = shmnm_getwaitstat(&st);
        if (r != 0) {
            ST_TRACE(label, 1, "shmnm_getwaitstat() failed(%#x).", r);
            ret = RC_ERROR_SHM;
        } else {
            out->stat = static_cast<unsigned>(st);
        }
    }
    // The buffer goes to the caller only on success; otherwise it is freed here and the outputs
    // are not set.
    if (ret == 0) {
        blk.out("  [o] stat: %d", static_cast<int>(out->stat));
        *odata = out;
        *odatasize = sizeof *out;
    } else {
        std::free(out);
    }
    blk.write(ret, __LINE__);
    return ret;
}
