// Group, resource and monitor status requests (codes 24, 25, 26, 65, 61, 74,
// 81, 91). 24, 25, 26, 65 and 91 hold the cache lock for their whole run
// and store what they resolve (a 9 is stored but not marked cached, so it
// is asked again); 61, 74 and 81 with a name read the tables afresh.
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
#include "rc_gmint_talk.h"
#include "rc_talk.h"
#include "vtqipc.h"
#include "vtqxml.h"

using namespace rcstat;

namespace {

// Selects the table path, the talk code and the cache used by collect and resolve. mon and monex
// share one monitor cache and one path; they differ in the talk code, in the reply head and in
// whether offline-pending may reach the caller.
enum class Kind { grp, rsc, mon, monex };

// One single-word talk (2, 3, 4, 30: name; 31: name and type).
int talk_word(const std::string &srv, int code, const std::string &name, const char *type, unsigned *state) {
    int ret;
    int answer = 0;
    int osize = sizeof answer;
    // This is the one branch that reads type, so callers of the other codes may pass nullptr for
    // it.
    if (code == RC_TALKCTL_GET_MON_STAT_EX) {
        RC_TALKDAT_GET_MON_STAT_EX_IN in{};
        in.cmn.code = code;
        // The structure starts zeroed and at most size - 1 bytes are copied, so a name that is too
        // long is cut but still ends in a zero byte.
        std::strncpy(in.name, name.c_str(), sizeof in.name - 1);
        std::strncpy(in.type, type, sizeof in.type - 1);
        ret = rc_apiclw_rc_talk(srv.c_str(), &in, sizeof in, &answer, &osize);
    } else {
        RC_TALKDAT_NAME_IN in{};
        in.cmn.code = code;
        std::strncpy(in.name, name.c_str(), sizeof in.name - 1);
        ret = rc_apiclw_rc_talk(srv.c_str(), &in, sizeof in, &answer, &osize);
    }
    // The state is written on success alone. After a failure the caller's own value stands, so
    // callers either preset it or replace it by a fallback.
    if (ret == 0) *state = static_cast<unsigned>(answer);
    return ret;
}

// Node state of a server in this server's table: 2 when it says offline,
// else 9 (what a server that cannot be asked shows).
unsigned offline_or_unknown(const char *label, const std::string &srv, const char *fmt_with_name) {
    // Called once a talk has failed, so a node the table shows as online still ends as unknown:
    // the table can confirm that a server is down, but it cannot supply the state that was asked
    // for.
    int node = 0;
    int ret = ibsv_shmnm_getnodestat(srv.c_str(), &node);
    if (ret != 0) {
        // fmt_with_name is not used as a format. Being non-null just picks the trace line that
        // names the server.
        if (fmt_with_name != nullptr) ST_TRACE(label, 1, "shmnm_getnodestat(%s) failed(%#x).", srv.c_str(), ret);
        else ST_TRACE(label, 1, "shmnm_getnodestat() failed(%#x).", ret);
        return kUnknown;
    }
    return node == static_cast<int>(kOffline) ? kOffline : kUnknown;
}

// Finds one server's state after a cache miss. It has no error return: a failed read or talk is
// folded into offline or unknown, so one bad server does not fail the whole request. suspend
// matters for monitors of the local server alone.
unsigned resolve(Kind kind, const char *label, const std::string &srv, const std::string &name, const char *type,
                 int suspend) {
    unsigned st = kUnknown;
    switch (kind) {
        // The node state is read before the talk, unlike for resources, which ask first. If the
        // table cannot be read the group is unknown and the server is not asked at all.
        case Kind::grp: {
            int node = 0;
            int ret = ibsv_shmnm_getnodestat(srv.c_str(), &node);
            if (ret != 0) {
                ST_TRACE(label, 1, "shmnm_getnodestat() failed(%#x).", ret);
                return kUnknown;
            }
            // The node state read above only chooses the fallback. With a node marked offline, a
            // successful talk still wins; a failed one gives 2, and for a node in another state it
            // gives 9.
            if (talk_word(srv, RC_TALKCTL_GET_GRP_STAT, name, nullptr, &st) != 0)
                st = node == static_cast<int>(kOffline) ? kOffline : kUnknown;
            return st;
        }
        case Kind::rsc: {
            int ret = talk_word(srv, RC_TALKCTL_GET_RSC_STAT, name, nullptr, &st);
            if (ret == 0) return st;
            // rc_apiclw_fail_line decides only whether the failure is traced; the state returned
            // is the same either way.
            if (rc_apiclw_fail_line(srv.c_str(), label)) ST_TRACE(label, talk_level(ret), "rc_apiclw_rc_talk(%s) failed(%#x).", srv.c_str(), ret);
            return offline_or_unknown(label, srv, "named");
        }
        case Kind::mon:
        case Kind::monex: {
            // Another server is asked by talk, while the local one is read from the shared tables
            // in the branch below, without a talk to itself.
            if (!is_local(srv)) {
                int code = kind == Kind::mon ? RC_TALKCTL_GET_MON_STAT : RC_TALKCTL_GET_MON_STAT_EX;
                if (talk_word(srv, code, name, type, &st) != 0) st = offline_or_unknown(label, srv, nullptr);
            } else {
                int node = 0;
                int ret = ibsv_shmnm_getnodestat(srv.c_str(), &node);
                if (ret != 0) {
                    ST_TRACE(label, 1, "shmnm_getnodestat() failed(%#x).", ret);
                    st = kUnknown;
                } else {
                    int ms = 0;
                    ret = ibsv_shmrm_getmonstat(type, name.c_str(), &ms);
                    st = static_cast<unsigned>(ms);
                    // The monitor state is copied to st before the return code is looked at, so
                    // this check must follow to replace it when the read failed.
                    if (ret != 0) {
                        ST_TRACE(label, 1, "shmrm_getmonstat(%s) failed(%#x).", name.c_str(), ret);
                        st = kUnknown;
                    }
                    int flag = 0;
                    ret = ibsv_shmrm_getmonsimuflag(type, name.c_str(), &flag);
                    // A failed flag read makes the state unknown even when the monitor state
                    // itself was read. The flag is cleared so that no dummy-failure bit is added
                    // to it.
                    if (ret != 0) {
                        ST_TRACE(label, 1, "shmrm_getmonsimuflag(%s) failed(%#x).", name.c_str(), ret);
                        st = kUnknown;
                        flag = 0;
                    }
                    if (flag != 0) st |= kDummyFailure;
                    // The whole word is compared, after the flag was merged in, so a state to
                    // which the flag added bits does not match. A plain offline-pending becomes
                    // offline when monitoring is suspended (suspend is 1) or the node is offline;
                    // otherwise 65 reports it as pending.
                    if ((suspend == 1 || node == static_cast<int>(kOffline)) && st == kOfflinePending) st = kOffline;
                }
            }
            // 26 turns each remaining offline-pending into offline, whether it came from the
            // tables or from a talk. This happens before collect stores the state.
            if (kind == Kind::mon && st == kOfflinePending) st = kOffline;
            return st;
        }
    }
    // Each case above returns, so only a value outside Kind gets here, and it yields unknown.
    return st;
}

// Requests 24, 25, 26 and 65.
int collect(Kind kind, const char *label, const char *func, void *idata, int idatasize, void **odata,
            int *odatasize) {
    // The lambda below validates, allocates and fills the reply; the code after it traces and then
    // hands over or frees the buffer. With that single exit, a step inside may return an error at
    // any point, even with the reply half filled.
    RcApiTraceBlock blk(kFile, func, label);
    const std::string name = field(idata, idatasize, 0, 256);
    blk.in("  [i] name: %s", name.c_str());
    const bool ex = kind == Kind::monex;
    // head is the byte offset of the server items. Groups, resources and monitors of 26 use the
    // offset of the group layout, so these layouts must stay alike; the 65 reply has its own
    // because it also carries norecovery.
    const size_t head = ex ? offsetof(RC_DAT_GET_MONSTAT_EX_OUT, stats) : offsetof(RC_DAT_GET_GRPSTAT_OUT, stats);
    // Read once before the lock is taken, so all servers in one reply are judged by the same
    // value. Groups and resources get 0, as resolve does not use it for them.
    const int suspend = (kind == Kind::mon || kind == Kind::monex) ? suspended(label) : 0;
    unsigned char *out = nullptr;
    size_t num = 0;
    // Filled by the name check for resources and monitors, then used in the XML path. For a group
    // it stays empty.
    char type[32] = {};
    // Captures out and num's surroundings by reference, so it follows the buffer allocated later,
    // but it must not be called before that allocation. The index is not checked here.
    auto item = [&](size_t i) { return reinterpret_cast<RC_DAT_SRVITEM *>(out + head + i * sizeof(RC_DAT_SRVITEM)); };
    int ret = [&]() -> int {
        // Lives as long as the lambda, so the cache lock is released before the trace lines are
        // written.
        CacheLock lock;
        int r;
        std::string path;
        switch (kind) {
            case Kind::grp:
                r = rc_gmint_chggrptype(name.c_str(), nullptr);
                path = "/root/group";
                break;
            case Kind::rsc:
                r = rc_gmint_chgrsctype(name.c_str(), type, nullptr);
                path = std::string("/root/resource/") + type;
                break;
            default:
                r = rc_gmint_chgmontype(name.c_str(), type);
                path = std::string("/root/monitor/") + type;
        }
        // A name that fails its check ends the request before anything is allocated; out is still
        // null then.
        if (r != 0) return r;
        std::vector<std::string> servers;
        r = list_servers(label, servers);
        if (r != 0) return r;
        num = servers.size();
        // One item is reserved for each server. The duplicate check below takes an empty server
        // name as a free slot, so it depends on this memory being zeroed.
        out = static_cast<unsigned char *>(zalloc(label, head + num * sizeof(RC_DAT_SRVITEM)));
        if (out == nullptr) return RC_ERROR_ALLOC;
        if (ex) {
            int norec = 0;
            int size = sizeof norec;
            const char *key = "/root/rm/errordetect/norecovery";
            int x = xmllib_get_value(key, VTQ_XMLTYPE_INT, &norec, &size);
            // Any result but success, a missing key included, fails the whole 65 request instead
            // of falling back to a default.
            if (x != VTQ_XMLERR_SUCCESS) {
                ST_TRACE(label, 1, "xmllib_get_value(%s) failed(%#x).", key, x);
                return RC_ERROR_XML;
            }
            reinterpret_cast<RC_DAT_GET_MONSTAT_EX_OUT *>(out)->norecovery = static_cast<unsigned>(norec);
        }
        // The name record is written at the very start of the buffer, so it must be the first
        // member of all the reply layouts used here.
        r = rc_xmllib_getvtqname(path.c_str(), name.c_str(), reinterpret_cast<VTQ_NAME *>(out));
        if (r != 0) return r;
        // The cast is applied to 65 as well, so num has to lie at the same offset in both layouts.
        reinterpret_cast<RC_DAT_GET_GRPSTAT_OUT *>(out)->num = static_cast<unsigned>(num);
        for (const auto &s : servers) {
            int id = 0;
            r = rc_gmint_chgsrvid(s.c_str(), &id);
            if (r != 0) return r;
            // The id is the slot number, so items are ordered by id and not by list order. With
            // three servers the ids must be 0, 1 and 2: an id of 3, or a second server with id 1,
            // gives RC_ERROR_XML. Passing this check for every server therefore leaves no slot
            // empty.
            if (id < 0 || static_cast<size_t>(id) >= num || item(static_cast<size_t>(id))->srvname.name[0] != '\0') {
                ST_TRACE(label, 1, "id dup(%d).", id);
                return RC_ERROR_XML;
            }
            RC_DAT_SRVITEM *it = item(static_cast<size_t>(id));
            // Besides giving the caller the name, this marks the slot as taken for the duplicate
            // check of the servers that follow.
            r = rc_xmllib_getvtqname("/root/server", s.c_str(), &it->srvname);
            if (r != 0) return r;
            unsigned st = 0;
            bool hit;
            // The group and resource getters are handed the whole reply, while the monitor getter
            // returns a bare state that is copied into the item here. A miss leaves the state to
            // resolve.
            if (kind == Kind::grp)
                hit = ibsv_get_grp_stat_cache(id, name.c_str(), reinterpret_cast<RC_DAT_GET_GRPSTAT_OUT *>(out)) ==
                      IBSV_CACHE_HIT;
            else if (kind == Kind::rsc)
                hit = ibsv_get_rsc_stat_cache(id, name.c_str(), reinterpret_cast<RC_DAT_GET_RSCSTAT_OUT *>(out)) ==
                      IBSV_CACHE_HIT;
            else if ((hit = ibsv_get_mon_stat_cache(id, name.c_str(), &st) == IBSV_CACHE_HIT))
                it->stat = st;
            if (hit) {
                // 26 never answers offline-pending, also not one that 65 cached
                if (kind == Kind::mon && it->stat == kOfflinePending) it->stat = kOffline;
                continue;
            }
            // Runs on a miss alone, with the lock still held, so another request that takes the
            // same lock cannot resolve and store this cell in between.
            st = resolve(kind, label, s, name, type, suspend);
            it->stat = st;
            if (kind == Kind::grp) {
                ibsv_set_grp_stat_cache(id, name.c_str(), st);
            } else if (kind == Kind::rsc) {
                // A failed store is traced but does not fail the request, since the item already
                // has its state.
                int c = ibsv_set_rsc_stat_cache(id, name.c_str(), st);
                if (c != 0) ST_TRACE(label, 1, "ibsv_set_rsc_stat_cache(%s) failed(%d). id=%d", name.c_str(), c, id);
            } else {
                ibsv_set_mon_stat_cache(id, name.c_str(), st);
            }
        }
        return 0;
    }();
    // The output pointers are set only on success, so a caller finds them untouched after an
    // error.
    if (ret == 0) {
        const VTQ_NAME *n = reinterpret_cast<const VTQ_NAME *>(out);
        blk.out("  [o] name.name: %s", n->name);
        blk.out("  [o] name.type: %s", n->type);
        blk.out("  [o] name.comment: %s", n->comment);
        const char *word = kind == Kind::grp ? "grpstat" : kind == Kind::rsc ? "rscstat" : "monstat";
        // Walks the slots by id, so the trace shows the items in the order in which the caller
        // will read them.
        for (size_t i = 0; i < num; ++i) {
            const RC_DAT_SRVITEM *it = item(i);
            int k = static_cast<int>(i);
            blk.out("  [o] stats[%d].srvname.name: %s", k, it->srvname.name);
            blk.out("  [o] stats[%d].srvname.type: %s", k, it->srvname.type);
            blk.out("  [o] stats[%d].srvname.comment: %s", k, it->srvname.comment);
            blk.out("  [o] stats[%d].%s: %d", k, word, static_cast<int>(it->stat));
        }
        *odata = out;
        *odatasize = static_cast<int>(head + num * sizeof(RC_DAT_SRVITEM));
    } else {
        // out is null if the request failed before the allocation, which free accepts.
        std::free(out);
    }
    blk.write(ret, __LINE__);
    return ret;
}

}  // namespace

// The four entry points that follow differ in the kind and the label. __func__ is passed on so
// that the trace names the entry point and not the shared collect.
int rc_api_get_grp_stat(void *idata, int idatasize, void **odata, int *odatasize) {
    return collect(Kind::grp, "api_get_grp_stat", __func__, idata, idatasize, odata, odatasize);
}
int rc_api_get_rsc_stat(void *idata, int idatasize, void **odata, int *odatasize) {
    return collect(Kind::rsc, "api_get_rsc_stat", __func__, idata, idatasize, odata, odatasize);
}
int rc_api_get_mon_stat(void *idata, int idatasize, void **odata, int *odatasize) {
    return collect(Kind::mon, "api_get_mon_stat", __func__, idata, idatasize, odata, odatasize);
}
// Unlike 26, this reply may show offline-pending, and it carries the norecovery setting as well.
int rc_api_get_mon_stat_ex(void *idata, int idatasize, void **odata, int *odatasize) {
    return collect(Kind::monex, "api_get_mon_stat_ex", __func__, idata, idatasize, odata, odatasize);
}

// Asks each server that is not offline for its result of one monitor. A server that cannot be read
// or asked keeps its row with a substitute result; only a bad name, a bad id, a failed server list
// or a failed allocation ends the request with an error.
int rc_api_get_mon_ret(void *idata, int idatasize, void **odata, int *odatasize) {
    const char *label = "api_get_mon_ret";
    RcApiTraceBlock blk(kFile, __func__, label);
    const std::string name = field(idata, idatasize, 0, 256);
    blk.in("  [i] name: %s", name.c_str());
    RC_DAT_GET_MONRET_OUT *out = nullptr;
    size_t num = 0;
    int ret = [&]() -> int {
        char type[32] = {};
        // Called to check that the monitor exists; the type it returns is not used further here.
        int r = rc_gmint_chgmontype(name.c_str(), type);
        if (r != 0) return r;
        std::vector<std::string> servers;
        r = list_servers(label, servers);
        if (r != 0) return r;
        num = servers.size();
        // The same size expression is used again when odatasize is set, so the two must be changed
        // together.
        out = static_cast<RC_DAT_GET_MONRET_OUT *>(zalloc(label, rc_dat_list_size(num, sizeof(VTQ_RESULT))));
        if (out == nullptr) return RC_ERROR_ALLOC;
        out->num = static_cast<unsigned>(num);
        for (const auto &s : servers) {
            int id = 0;
            r = rc_gmint_chgsrvid(s.c_str(), &id);
            if (r != 0) return r;
            // The id indexes stats directly, so it has to be below the number of servers: with two
            // servers, 0 and 1 pass and 2 fails.
            if (id < 0 || static_cast<size_t>(id) >= num) return RC_ERROR_XML;
            VTQ_RESULT &it = out->stats[id];
            // Clears the slot first, so the name copied next, at most size - 1 bytes, is
            // terminated.
            std::memset(&it, 0, sizeof it);
            std::strncpy(it.name, s.c_str(), sizeof it.name - 1);
            int node = 0;
            r = shmnm_getnodestat(s.c_str(), &node);
            if (r != 0) {
                ST_TRACE(label, 1, "shmnm_getnodestat() failed(%#x).", r);
                it.status = static_cast<int>(kUnknown);
                // 256 is the result of a row for which no answer was obtained: node state
                // unreadable, node offline or talk failed.
                it.result = 256;
                continue;
            }
            it.status = node;
            it.result = 256;
            // An offline server is not asked. Its row keeps the offline status and the 256 set
            // just above.
            if (node == static_cast<int>(kOffline)) continue;
            unsigned res = 0;
            // A failed talk leaves the 256 in place and the node status as read, so a row can show
            // an online server without a monitor result.
            if (talk_word(s, RC_TALKCTL_GET_MON_RET, name, nullptr, &res) == 0) it.result = static_cast<int>(res);
        }
        return 0;
    }();
    if (ret == 0) {
        // Only name and result are traced; the status goes to the caller without a trace line.
        for (size_t i = 0; i < num; ++i) {
            int k = static_cast<int>(i);
            blk.out("  [o] stats[%d].srvname: %s", k, out->stats[i].name);
            blk.out("  [o] stats[%d].monret : %d", k, out->stats[i].result);
        }
        *odata = out;
        *odatasize = static_cast<int>(rc_dat_list_size(num, sizeof(VTQ_RESULT)));
    } else {
        std::free(out);
    }
    blk.write(ret, __LINE__);
    return ret;
}

// Reads this server's own result from the shared table, with no talk and no separate check of the
// name.
int rc_api_get_mon_ret_ex(void *idata, int idatasize, void **odata, int *odatasize) {
    const char *label = "api_get_mon_ret_ex";
    RcApiTraceBlock blk(kFile, __func__, label);
    const std::string name = field(idata, idatasize, 0, 256);
    blk.in("  [i] name: %s", name.c_str());
    auto *out = static_cast<RC_DAT_GET_MONRET_MON_OUT *>(zalloc(label, sizeof(RC_DAT_GET_MONRET_MON_OUT)));
    int ret = 0;
    if (out == nullptr) {
        ret = RC_ERROR_ALLOC;
    } else {
        // Whatever the reason for a failed read, the caller sees RC_ERROR_SHM; the real code
        // appears in the trace alone.
        int r = shmrm_getmonret(nullptr, name.c_str(), &out->result);
        if (r != 0) {
            ST_TRACE(label, 1, "shmrm_getmonret(%s) failed(%#x).", name.c_str(), r);
            ret = RC_ERROR_SHM;
        }
    }
    if (ret == 0) {
        blk.out("  [o] stats.result : %d", out->result);
        *odata = out;
        *odatasize = sizeof *out;
    } else {
        std::free(out);
    }
    blk.write(ret, __LINE__);
    return ret;
}

// Works in two modes. Without input it returns all groups and keeps the local cache slots in step;
// with a name it reads that one group from the shared table and neither takes the lock nor touches
// the cache.
int rc_api_get_grp_stat_local(void *idata, int idatasize, void **odata, int *odatasize) {
    const char *label = "api_get_grp_stat_local";
    RcApiTraceBlock blk(kFile, __func__, label);
    if (idata == nullptr || idatasize <= 0) {
        // Every group: the talk-43 record; states cached in the local slots
        // answer, fetched ones are stored there.
        void *out = std::calloc(1, sizeof(RC_TALKDAT_GET_ALLGRP_STAT_OUT));
        // Goes in as the size of the buffer and is passed by address, so the value after the call
        // is the one reported to the caller.
        int size = static_cast<int>(sizeof(RC_TALKDAT_GET_ALLGRP_STAT_OUT));
        int ret = 0;
        if (out == nullptr) {
            ST_TRACE(label, 1, "calloc(%d) failed(%d).", size, errno);
            ret = RC_ERROR_ALLOC;
        } else {
            // The lock covers the fetch and the cache merge and ends with this block, before the
            // tracing.
            CacheLock lock;
            // The buffer is also passed by address, so out must be cast to the record type after
            // this call and not before it.
            ret = rc_gmint_getallgrp_stat(&out, &size);
            if (ret != 0) {
                ST_TRACE(label, 1, "rc_gmint_getallgrp_stat() failed(%#x).", ret);
            } else {
                auto *all = static_cast<RC_TALKDAT_GET_ALLGRP_STAT_OUT *>(out);
                for (unsigned i = 0; i < all->num; ++i) {
                    unsigned cached = 0;
                    // A cached state wins over the one just fetched: with 1 in the record and 2 in
                    // the cache, the reply says 2. On a miss the fetched state is stored, so reply
                    // and cache agree either way.
                    if (ibsv_get_grp_stat_cache_local(all->stat[i].name, &cached) == IBSV_CACHE_HIT) {
                        all->stat[i].stat = cached;
                    } else {
                        unsigned st = all->stat[i].stat;
                        ibsv_set_grp_stat_cache_local(all->stat[i].name, &st);
                    }
                }
            }
        }
        if (ret == 0) {
            auto *all = static_cast<RC_TALKDAT_GET_ALLGRP_STAT_OUT *>(out);
            for (unsigned i = 0; i < all->num; ++i) {
                blk.out("  [o] stat[%d].name: %s", static_cast<int>(i), all->stat[i].name);
                blk.out("  [o] stat[%d].stat: %d", static_cast<int>(i), static_cast<int>(all->stat[i].stat));
            }
            *odata = out;
            *odatasize = size;
        } else {
            std::free(out);
        }
        blk.write(ret, __LINE__);
        return ret;
    }
    const std::string name = field(idata, idatasize, 0, 256);
    blk.in("  [i] name: %s", name.c_str());
    // Room for the fixed part and exactly one item, because just the local server's state is
    // returned.
    const size_t size = offsetof(RC_DAT_GET_GRPSTAT_OUT, stats) + sizeof(RC_DAT_SRVITEM);
    auto *out = static_cast<RC_DAT_GET_GRPSTAT_OUT *>(zalloc(label, size));
    // The name lookup comes before the state is read, so a group that fails it ends here with the
    // lookup's error and not with RC_ERROR_SHM.
    int ret = out == nullptr ? RC_ERROR_ALLOC : rc_xmllib_getvtqname("/root/group", name.c_str(), &out->name);
    if (ret == 0) {
        int st = 0;
        int r = shmrm_getgrpstat(name.c_str(), &st);
        if (r != 0) {
            ST_TRACE(label, 1, "shmrm_getgrpstat(%s) failed(%#x).", name.c_str(), r);
            ret = RC_ERROR_SHM;
        } else {
            // Only the state of the item is set; its server name is not filled in this mode.
            out->stats[0].grpstat = static_cast<unsigned>(st);
        }
    }
    if (ret == 0) {
        blk.out("  [o] name.name: %s", out->name.name);
        blk.out("  [o] name.type: %s", out->name.type);
        blk.out("  [o] name.comment: %s", out->name.comment);
        blk.out("  [o] stats.grpstat: %d", static_cast<int>(out->stats[0].grpstat));
        *odata = out;
        *odatasize = static_cast<int>(size);
    } else {
        std::free(out);
    }
    blk.write(ret, __LINE__);
    return ret;
}

// Finds the server on which each group is running now. The cache answers if it knows all the
// groups asked for; otherwise the servers are asked in turn for all their group states until each
// group is placed.
int rc_api_get_grp_cursrv(void *idata, int idatasize, void **odata, int *odatasize) {
    const char *label = "rc_api_get_grp_cursrv";
    RcApiTraceBlock blk(kFile, __func__, label);
    blk.no_input();
    // An empty name means all groups.
    const std::string name = field(idata, idatasize, 0, 32);
    RC_DAT_GET_GRP_CURSRV_OUT *out = nullptr;
    size_t n = 0;
    void *list = nullptr;
    int ret = [&]() -> int {
        CacheLock lock;
        int lsize = 0;
        RC_DAT_ENUM_GRP_IN gin{};
        // Needed even when one group is named, because its count also sizes the talk buffer
        // further down.
        int r = rc_api_enum_grp(&gin, sizeof gin, &list, &lsize);
        if (r != 0) {
            ST_TRACE(label, 1, "rc_api_enum_grp() failed(%#x).", r);
            return r;
        }
        auto *groups = static_cast<RC_DAT_ENUM_GRP_OUT *>(list);
        const bool one = !name.empty();
        if (one) {
            // A named group must exist; it then forms a reply of one entry.
            r = rc_gmint_chggrptype(name.c_str(), nullptr);
            if (r != 0) return r;
            n = 1;
        } else {
            n = groups->num;
            // Having no groups is a success: the caller gets a null pointer and a size of 0.
            if (n == 0) {
                ST_TRACE(label, 8, "Group is not set.");
                return 0;
            }
        }
        out = static_cast<RC_DAT_GET_GRP_CURSRV_OUT *>(zalloc(label, rc_dat_list_size(n, sizeof(VTQ_GRP_CURSRV_ENUM))));
        if (out == nullptr) return RC_ERROR_ALLOC;
        out->num = static_cast<unsigned>(n);
        bool all_hit = true;
        // The names go in first because both the cache lookup and the matching of answers below
        // read them from the reply.
        for (size_t i = 0; i < n; ++i)
            std::strncpy(out->info[i].name, one ? name.c_str() : groups->names[i].name, sizeof out->info[i].name - 1);
        // The cache is used for all groups or for none. If the second of three groups misses, the
        // server already found for the first is dropped as well and the servers are asked about
        // all three.
        for (size_t i = 0; i < n; ++i) {
            if (ibsv_get_grp_cursrv_cache(out->info[i].name, out->info[i].cursrv) != IBSV_CACHE_HIT) {
                all_hit = false;
                break;
            }
        }
        if (all_hit) return 0;
        // Wipes what the cache lookups wrote, so a group that no server claims ends with an empty
        // server name.
        for (size_t i = 0; i < n; ++i) std::memset(out->info[i].cursrv, 0, sizeof out->info[i].cursrv);
        std::vector<std::string> servers;
        r = list_servers(label, servers);
        if (r != 0) return r;
        // Counts all configured groups even if one was named, since the answer of this talk lists
        // a server's groups without regard to the request.
        const size_t gcount = groups->num;
        const size_t bsize = offsetof(RC_TALKDAT_GET_ALLGRP_STAT_OUT, stat) + gcount * sizeof(VTQ_GRP_STAT);
        std::vector<unsigned char> buf;
        // Turns an allocation failure into a return code like the other errors here, so no
        // exception leaves the request.
        try {
            buf.resize(bsize);
        } catch (const std::bad_alloc &) {
            ST_TRACE(label, 1, "malloc(%d) failed(%d).", static_cast<int>(bsize), ENOMEM);
            return RC_ERROR_ALLOC;
        }
        // Each entry is counted once, so the servers are asked until every
        // group has its current server (or none is left).
        std::vector<bool> found(n, false);
        size_t nfound = 0;
        for (const auto &s : servers) {
            if (nfound >= n) break;
            unsigned sst = 0;
            // A server is skipped only when the cache knows it to be offline. On a miss it is
            // asked, and sst is not looked at.
            if (ibsv_get_srv_stat_cache(s.c_str(), &sst) == IBSV_CACHE_HIT && sst == kOffline) continue;
            // The buffer is reused for each server; clearing it keeps entries of the previous
            // server from being read as part of a shorter answer.
            std::fill(buf.begin(), buf.end(), 0);
            RC_TALKDAT in{RC_TALKCTL_GET_ALLGRP_STAT};
            int osize = static_cast<int>(bsize);
            r = rc_apiclw_rc_talk(s.c_str(), &in, sizeof in, buf.data(), &osize);
            // A server that does not answer is passed over; its groups may still be found on a
            // later one.
            if (r != 0) {
                if (rc_apiclw_fail_line(s.c_str(), label)) ST_TRACE(label, talk_level(r), "rc_apiclw_rc_talk(%s) failed(%#x).", s.c_str(), r);
                continue;
            }
            const auto *ans = reinterpret_cast<const RC_TALKDAT_GET_ALLGRP_STAT_OUT *>(buf.data());
            size_t items = ans->num;
            // Number of whole entries in the bytes received: a head plus two and a half entries
            // gives 2. An answer no longer than the head gives 0, which also avoids a wrap-around
            // in the unsigned subtraction.
            size_t room = osize > static_cast<int>(offsetof(RC_TALKDAT_GET_ALLGRP_STAT_OUT, stat))
                              ? (static_cast<size_t>(osize) - offsetof(RC_TALKDAT_GET_ALLGRP_STAT_OUT, stat)) /
                                    sizeof(VTQ_GRP_STAT)
                              : 0;
            // The claimed count is limited by the bytes received and then by the buffer's
            // capacity: a count of 10 with room for 4 and 6 configured groups reads 4 entries.
            if (items > room) items = room;
            if (items > gcount) items = gcount;
            for (size_t j = 0; j < items && nfound < n; ++j) {
                const VTQ_GRP_STAT &g = ans->stat[j];
                // The name is a fixed-width field that may fill its whole width, so its length is
                // bounded here before the comparison.
                const std::string gname(g.name, strnlen(g.name, sizeof g.name));
                // These are the states in which a server counts as holding the group; entries in
                // other states are passed over.
                if (!(g.stat == kOnline || g.stat == 4 || g.stat == kOnlinePending || g.stat == kOfflinePending))
                    continue;
                for (size_t k = 0; k < n; ++k) {
                    if (gname != out->info[k].name) continue;
                    // found guards the count and not this write, so if a second server also
                    // reports the group while the search goes on, its name replaces the first one
                    // in both the reply and the cache.
                    std::memset(out->info[k].cursrv, 0, sizeof out->info[k].cursrv);
                    std::strncpy(out->info[k].cursrv, s.c_str(), sizeof out->info[k].cursrv - 1);
                    ibsv_set_grp_cursrv_cache(out->info[k].name, out->info[k].cursrv);
                    if (!found[k]) {
                        found[k] = true;
                        ++nfound;
                    }
                    break;
                }
            }
        }
        // Groups that no server claimed have an empty server name, and nothing was stored for them
        // in this run.
        return 0;
    }();
    // groups points into this list, so it may be released only after the lambda is done. The reply
    // holds its own copies of the names.
    std::free(list);
    if (ret == 0) {
        // out is null when no group is set, hence the test here and the size of 0 below.
        for (size_t i = 0; i < n && out != nullptr; ++i) {
            blk.out("  [o] info[%d].name: %s", static_cast<int>(i), out->info[i].name);
            blk.out("  [o] info[%d].cursrv: %s", static_cast<int>(i), out->info[i].cursrv);
        }
        *odata = out;
        *odatasize = out != nullptr ? static_cast<int>(rc_dat_list_size(n, sizeof(VTQ_GRP_CURSRV_ENUM))) : 0;
    } else {
        std::free(out);
    }
    blk.write(ret, __LINE__);
    return ret;
}
