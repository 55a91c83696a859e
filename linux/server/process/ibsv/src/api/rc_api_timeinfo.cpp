// Requests 69 to 73: the recorded start and stop times of every server (or
// one), merged into one list, and their clearing and change notice.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ibsv.h"
#include "rc_api.h"
#include "rc_api_trace.h"
#include "rc_gmint_timeinfo.h"
#include "rc_talk.h"
#include "rc_trace.h"
#include "vtqapicl.h"
#include "vtqipc.h"

namespace {

// Collects recorded start and stop times from every configured server, or one named server, by
// talking to each in turn, and merges the answers into one counted list. The three queries share a
// path: read the request record, resolve servers and objects, then per server read the node state,
// talk and add records, and finally hand out the list. A failed talk does not fail a query; that
// server's rows carry "-" as their time. Clearing runs a similar loop without a reply, then calls
// the delivery handler to notify the servers.
constexpr const char *kFile = "src/api";
// Needs a variable named func in the calling scope. Helpers take it as a parameter so that their
// lines carry the name of the handler that called them.
#define TI_TRACE(level, ...) rc_trace((level), 0, kFile, __LINE__, func, __VA_ARGS__)

// Largest group or monitor name a talk carries (its 32-byte field).
constexpr size_t kObjNameMax = 31;

// The width bound lets a field that fills its whole width without a NUL be read correctly.
std::string field(const char *p, size_t width) { return std::string(p, strnlen(p, width)); }

// Writes no terminator, so dst must be zeroed beforehand and width at least 1. Longer text is cut
// silently: a 40-character name in a 32-byte field keeps its first 31.
void copy_text(char *dst, size_t width, const std::string &s) {
    std::memcpy(dst, s.data(), std::min(s.size(), width - 1));
}

// The servers of a request: `name` alone, or every configured server.
int servers_of(const char *func, const std::string &name, std::vector<std::string> &out) {
    // A given name is taken as it is, without being looked up in the configured list here.
    if (!name.empty()) {
        out.assign(1, name);
        return 0;
    }
    // 11 is the request code of rc_api_enum_srv in the dispatch table; 12 and 14 below likewise
    // stand for the group and monitor lists.
    int ret = rc_timeinfo_enum(11, nullptr, out);
    if (ret != 0) TI_TRACE(1, "rc_api_enum_srv() failed(%#x).", static_cast<unsigned>(ret));
    return ret;
}

// A peer that is down or not connected is an ordinary condition, so it leaves no failure line.
// Callers still treat the talk as failed.
bool quiet_failure(int ret) { return ret == AC_ERROR_NOTCONN || ret == AC_ERROR_DOWN; }

// The reply of 69 to 71 under construction.
struct TimeReply {
    // Records are gathered here first because the size of the single reply buffer depends on their
    // final number.
    std::vector<VTQ_TIME_INFO> recs;
    void add(const std::string &srv, const std::string &target, const std::string &time, int timetype, int type) {
        // The zeroed record supplies the terminators that copy_text leaves out and the padding
        // after each text.
        VTQ_TIME_INFO r{};
        copy_text(r.srvname, sizeof r.srvname, srv);
        copy_text(r.target, sizeof r.target, target);
        copy_text(r.time, sizeof r.time, time);
        r.timetype = timetype;
        r.type = type;
        recs.push_back(r);
    }
    // Hands the list out as {num, records}: 0 or RC_ERROR_ALLOC.
    int give(const char *func, void **odata, int *odatasize) const {
        const size_t size = rc_dat_list_size(recs.size(), sizeof(VTQ_TIME_INFO));
        // The buffer passes to the caller through odata and is not freed here. Both outputs are
        // set only on success.
        auto *out = static_cast<RC_DAT_GET_TIMEINFO_OUT *>(std::calloc(1, size));
        if (out == nullptr) {
            TI_TRACE(1, "calloc(%d) failed(%d).", static_cast<int>(size), errno);
            return RC_ERROR_ALLOC;
        }
        out->num = static_cast<unsigned>(recs.size());
        // With no records the reply is still handed out, with num 0; the copy is skipped because
        // data() of an empty vector may be null.
        if (!recs.empty()) std::memcpy(out->info, recs.data(), recs.size() * sizeof(VTQ_TIME_INFO));
        *odata = out;
        *odatasize = static_cast<int>(size);
        return 0;
    }
};

// The node state of a server (its value is not used): 0 or RC_ERROR_SHM.
int node_state(const char *func, const std::string &srv, int *state) {
    // Unlike a failed talk, an unreadable node state ends the whole request, and the records
    // gathered so far are not handed out.
    int ret = ibsv_shmnm_getnodestat(srv.c_str(), state);
    if (ret != 0) {
        TI_TRACE(1, "shmnm_getnodestat(%s) failed(%#x).", srv.c_str(), static_cast<unsigned>(ret));
        return RC_ERROR_SHM;
    }
    return 0;
}

}  // namespace

// Adds one or two records per server, with the server as its own target. Type 1 asks for start
// times, 2 for stop times and 8 for both, so three servers with type 8 give six records.
int rc_api_get_timeinfo_srv(void *idata, int idatasize, void **odata, int *odatasize) {
    (void)idatasize;
    const char *func = __func__;
    RcApiTraceBlock blk(kFile, func, "api_get_timeinfo_srv");
    const auto *in = static_cast<const RC_DAT_GET_TIMEINFO_SRV_IN *>(idata);
    const std::string srvname = field(in->srvname, sizeof in->srvname);
    blk.in("  [i] type: %d", in->type);
    blk.in("  [i] srvname: %s", srvname.c_str());
    int ret = 0;
    TimeReply reply;
    std::vector<std::string> servers;
    // Checked before the servers are listed, so a bad type causes no talk; the trace block is
    // still written, at failure level.
    if (in->type != 1 && in->type != 2 && in->type != 8) {
        TI_TRACE(1, "invalid type(%d).", in->type);
        ret = RC_ERROR_PARAM;
    } else {
        ret = servers_of(func, srvname, servers);
    }
    for (size_t i = 0; ret == 0 && i < servers.size(); ++i) {
        const std::string &s = servers[i];
        int state = 0;
        if ((ret = node_state(func, s, &state)) != 0) break;
        // Built afresh for each server because the talk converts the record to network order in
        // place and does not restore it; a reused one would carry swapped integers.
        RC_TALKDAT_GET_TIMEINFO_SRV_IN tin{};
        tin.cmn.code = RC_TALKCTL_GET_TIMEINFO_SRV;
        tin.type = in->type;
        RC_TALKDAT_GET_TIMEINFO_SRV_OUT tout{};
        // Goes in as the buffer's capacity and comes back as the reply's size, so it is set again
        // before each talk.
        int osize = sizeof tout;
        int tret = rc_apiclw_rc_talk(s.c_str(), &tin, sizeof tin, &tout, &osize);
        // The talk result stays apart from ret, so one failing peer does not stop the loop.
        // rc_apiclw_fail_line limits how often a lasting failure is traced.
        if (tret != 0 && !quiet_failure(tret))
            if (rc_apiclw_fail_line(s.c_str(), func)) TI_TRACE(1, "rc_apiclw_rc_talk(%s timeinfo_srv) failed(%#x).", s.c_str(), static_cast<unsigned>(tret));
        const std::string start = tret == 0 ? field(tout.starttime, sizeof tout.starttime) : "-";
        const std::string stop = tret == 0 ? field(tout.stoptime, sizeof tout.stoptime) : "-";
        // Only 1, 2 and 8 get this far, so "not 2" means start or both, and "not 1" below means
        // stop or both.
        if (in->type != 2) reply.add(s, s, start, 1, 0);
        if (in->type != 1) reply.add(s, s, stop, 2, 0);
    }
    if (ret == 0) ret = reply.give(func, odata, odatasize);
    if (ret == 0) blk.out("  [o] num: %d", static_cast<int>(reply.recs.size()));
    blk.write(ret, __LINE__);
    return ret;
}

// Works out the expected entries once, before any talk. Their count sizes every reply buffer, and
// the entries themselves stand in for a server that does not answer.
int rc_api_get_timeinfo_grp(void *idata, int idatasize, void **odata, int *odatasize) {
    (void)idatasize;
    const char *func = __func__;
    RcApiTraceBlock blk(kFile, func, "api_get_timeinfo_grp");
    const auto *in = static_cast<const RC_DAT_GET_TIMEINFO_GRP_IN *>(idata);
    const std::string srvname = field(in->srvname, sizeof in->srvname);
    const std::string name = field(in->name, sizeof in->name);
    blk.in("  [i] type: %d", in->type);
    blk.in("  [i] srvname: %s", srvname.c_str());
    blk.in("  [i] name: %s", name.c_str());
    TimeReply reply;
    std::vector<std::string> servers, groups;
    std::vector<RcTimeEntry> entries;
    int ret = servers_of(func, srvname, servers);
    // Without this check copy_text would cut the name to 31 characters and the peers would be
    // asked about a different object.
    if (ret == 0 && name.size() > kObjNameMax) {
        TI_TRACE(1, "name(%s) is too long.", name.c_str());
        ret = RC_ERROR_PARAM;
    }
    if (ret == 0) {
        if (!name.empty()) {
            groups.assign(1, name);
        } else if ((ret = rc_timeinfo_enum(12, nullptr, groups)) != 0) {
            TI_TRACE(1, "rc_api_enum_grp() failed(%#x).", static_cast<unsigned>(ret));
        }
    }
    if (ret == 0) ret = rc_timeinfo_grp_entries(in->type, groups, entries, kFile, func);
    const size_t infonum = entries.size();
    for (size_t i = 0; ret == 0 && i < servers.size(); ++i) {
        const std::string &s = servers[i];
        int state = 0;
        if ((ret = node_state(func, s, &state)) != 0) break;
        RC_TALKDAT_GET_TIMEINFO_GRP_IN tin{};
        tin.cmn.code = RC_TALKCTL_GET_TIMEINFO_GRP;
        tin.type = in->type;
        tin.num = static_cast<int>(infonum);
        // Stays empty when all groups are wanted; the local list in groups serves only to work out
        // the entries.
        copy_text(tin.name, sizeof tin.name, name);
        std::vector<char> tout(rc_dat_list_size(infonum, sizeof(RC_TALKDAT_TIMEINFO_GRP)), 0);
        int osize = static_cast<int>(tout.size());
        int tret = rc_apiclw_rc_talk(s.c_str(), &tin, sizeof tin, tout.data(), &osize);
        if (tret == 0) {
            unsigned num = 0;
            // A reply too short to hold the count leaves num at 0 and adds nothing.
            if (osize >= 4) std::memcpy(&num, tout.data(), 4);
            const auto *items = reinterpret_cast<const RC_TALKDAT_TIMEINFO_GRP *>(tout.data() + 4);
            // The peer's count is bounded by the entries asked for and by the bytes received.
            // Items of 104 bytes start at byte 4, so the second ends at byte 212 and a 212-byte
            // reply yields at most two.
            for (unsigned k = 0; k < num && k < infonum && rc_dat_list_size(k + 1, sizeof *items) <= static_cast<size_t>(osize); ++k)
                reply.add(s, field(items[k].name, sizeof items[k].name), field(items[k].time, sizeof items[k].time),
                          items[k].timetype, items[k].type);
        } else {
            if (!quiet_failure(tret))
                if (rc_apiclw_fail_line(s.c_str(), func)) TI_TRACE(1, "rc_apiclw_rc_talk(%s timeinfo_grp) failed(%#x).", s.c_str(), static_cast<unsigned>(tret));
            // One row per expected entry keeps the silent server visible in the list: with three
            // entries it still adds three rows.
            for (const auto &e : entries) reply.add(s, e.name, "-", e.timetype, e.type);
        }
    }
    if (ret == 0) ret = reply.give(func, odata, odatasize);
    if (ret == 0) blk.out("  [o] num: %d", static_cast<int>(reply.recs.size()));
    blk.write(ret, __LINE__);
    return ret;
}

// Follows the group query, but with one expected row per monitor, so the monitor list itself sizes
// the buffer and supplies the placeholder rows.
int rc_api_get_timeinfo_mon(void *idata, int idatasize, void **odata, int *odatasize) {
    (void)idatasize;
    const char *func = __func__;
    RcApiTraceBlock blk(kFile, func, "api_get_timeinfo_mon");
    const auto *in = static_cast<const RC_DAT_GET_TIMEINFO_MON_IN *>(idata);
    const std::string srvname = field(in->srvname, sizeof in->srvname);
    const std::string name = field(in->name, sizeof in->name);
    blk.in("  [i] type: %d", in->type);
    blk.in("  [i] srvname: %s", srvname.c_str());
    blk.in("  [i] name: %s", name.c_str());
    TimeReply reply;
    std::vector<std::string> servers, mons;
    int ret = servers_of(func, srvname, servers);
    if (ret == 0 && name.size() > kObjNameMax) {
        TI_TRACE(1, "name(%s) is too long.", name.c_str());
        ret = RC_ERROR_PARAM;
    }
    if (ret == 0) {
        if (!name.empty()) {
            mons.assign(1, name);
        } else if ((ret = rc_timeinfo_enum(14, nullptr, mons)) != 0) {
            TI_TRACE(1, "rc_api_enum_mon() failed(%#x).", static_cast<unsigned>(ret));
        }
    }
    // Tested after the servers and monitors are resolved, so a failure there is reported in
    // preference to a bad type.
    if (ret == 0 && in->type != 5) {
        TI_TRACE(1, "invalid type(%d).", in->type);
        ret = RC_ERROR_PARAM;
    }
    for (size_t i = 0; ret == 0 && i < servers.size(); ++i) {
        const std::string &s = servers[i];
        int state = 0;
        if ((ret = node_state(func, s, &state)) != 0) break;
        RC_TALKDAT_GET_TIMEINFO_MON_IN tin{};
        tin.cmn.code = RC_TALKCTL_GET_TIMEINFO_MON;
        tin.type = in->type;
        tin.num = static_cast<int>(mons.size());
        copy_text(tin.name, sizeof tin.name, name);
        std::vector<char> tout(rc_dat_list_size(mons.size(), sizeof(RC_TALKDAT_TIMEINFO_MON)), 0);
        int osize = static_cast<int>(tout.size());
        int tret = rc_apiclw_rc_talk(s.c_str(), &tin, sizeof tin, tout.data(), &osize);
        if (tret == 0) {
            unsigned num = 0;
            if (osize >= 4) std::memcpy(&num, tout.data(), 4);
            const auto *items = reinterpret_cast<const RC_TALKDAT_TIMEINFO_MON *>(tout.data() + 4);
            // The record type is fixed at 3 because a monitor item, unlike a group item, has no
            // type field.
            for (unsigned k = 0; k < num && k < mons.size() && rc_dat_list_size(k + 1, sizeof *items) <= static_cast<size_t>(osize); ++k)
                reply.add(s, field(items[k].name, sizeof items[k].name), field(items[k].time, sizeof items[k].time),
                          items[k].timetype, 3);
        } else {
            if (!quiet_failure(tret))
                if (rc_apiclw_fail_line(s.c_str(), func)) TI_TRACE(1, "rc_apiclw_rc_talk(%s timeinfo_mon) failed(%#x).", s.c_str(), static_cast<unsigned>(tret));
            // Time type 5 matches the only request type accepted above.
            for (const auto &m : mons) reply.add(s, m, "-", 5, 3);
        }
    }
    if (ret == 0) ret = reply.give(func, odata, odatasize);
    if (ret == 0) blk.out("  [o] num: %d", static_cast<int>(reply.recs.size()));
    blk.write(ret, __LINE__);
    return ret;
}

// The name in this request selects a server, not a group or monitor; an empty one clears the times
// on every configured server.
int rc_api_clear_timeinfo(void *idata, int idatasize, void **odata, int *odatasize) {
    (void)idatasize, (void)odata, (void)odatasize;
    const char *func = __func__;
    RcApiTraceBlock blk(kFile, func, "api_clear_timeinfo");
    const auto *in = static_cast<const RC_DAT_TIMEINFO_CLEAR_IN *>(idata);
    const std::string name = field(in->name, sizeof in->name);
    blk.in("  [i] opt: %d", static_cast<int>(in->opt));
    blk.in("  [i] name: %s", name.c_str());
    std::vector<std::string> servers;
    int ret = servers_of(func, name, servers);
    for (size_t i = 0; ret == 0 && i < servers.size(); ++i) {
        const std::string &s = servers[i];
        int state = 0;
        if ((ret = node_state(func, s, &state)) != 0) break;
        RC_TALKDAT_CLEAR_TIMEINFO_IN tin{};
        tin.cmn.code = RC_TALKCTL_CLEAR_TIMEINFO;
        tin.opt = static_cast<int>(in->opt);
        int osize = 0;
        // This talk has no reply, hence the null buffer and zero capacity. A failure is at most
        // traced, and the result stays 0.
        int tret = rc_apiclw_rc_talk(s.c_str(), &tin, sizeof tin, nullptr, &osize);
        if (tret != 0 && !quiet_failure(tret))
            if (rc_apiclw_fail_line(s.c_str(), func)) TI_TRACE(1, "rc_apiclw_rc_talk(%s timeinfo_clear) failed(%#x).", s.c_str(), static_cast<unsigned>(tret));
        TI_TRACE(8, "server(%s) status(%#x).", s.c_str(), static_cast<unsigned>(state));
    }
    if (ret == 0) {
        // Runs once after all servers were asked to clear, and reaches every configured server
        // even when only one was named. Its failure is traced but does not change the result of
        // the clearing.
        RC_DAT_TIMEINFO_DELIVER_IN din{0};
        int dret = rc_api_delivery_timeinfo(&din, sizeof din, nullptr, nullptr);
        if (dret != 0) TI_TRACE(1, "rc_api_delivery_timeinfo failed(%d).", dret);
    }
    blk.write(ret, __LINE__);
    return ret;
}

// Sends the change notice to all configured servers. The output pointers are unused, which is why
// the clearing handler can pass null for them.
int rc_api_delivery_timeinfo(void *idata, int idatasize, void **odata, int *odatasize) {
    (void)idatasize, (void)odata, (void)odatasize;
    const char *func = __func__;
    RcApiTraceBlock blk(kFile, func, "api_delivery_timeinfo");
    const auto *in = static_cast<const RC_DAT_TIMEINFO_DELIVER_IN *>(idata);
    blk.in("  [i] opt: %d", static_cast<int>(in->opt));
    std::vector<std::string> servers;
    int ret = rc_timeinfo_enum(11, nullptr, servers);
    if (ret != 0) TI_TRACE(1, "rc_api_enum_srv() failed(%#x).", static_cast<unsigned>(ret));
    for (size_t i = 0; ret == 0 && i < servers.size(); ++i) {
        const std::string &s = servers[i];
        int state = 0;
        int sret = shmnm_getnodestat(s.c_str(), &state);
        if (sret != 0) {
            TI_TRACE(1, "shmnm_getnodestat(%s) failed(%#x).", s.c_str(), static_cast<unsigned>(sret));
            // Ends the round: servers earlier in the list have already been notified, later ones
            // are not.
            ret = RC_ERROR_SHM;
            break;
        }
        // A server in state 2 is passed over without a talk and without an error, whereas the
        // clearing loop talks to it whatever its state.
        if (state == 2) {
            TI_TRACE(8, "server(%s) status(%#x).", s.c_str(), static_cast<unsigned>(state));
            continue;
        }
        RC_TALKDAT_DELIVER_TIMEINFO_IN tin{};
        tin.cmn.code = RC_TALKCTL_DELIVER_TIMEINFO;
        tin.opt = static_cast<int>(in->opt);
        int osize = 0;
        int tret = rc_apiclw_rc_talk(s.c_str(), &tin, sizeof tin, nullptr, &osize);
        if (tret != 0 && !quiet_failure(tret))
            if (rc_apiclw_fail_line(s.c_str(), func)) TI_TRACE(1, "rc_apiclw_rc_talk(%s timeinfo_deliver) failed(%#x).", s.c_str(), static_cast<unsigned>(tret));
    }
    blk.write(ret, __LINE__);
    return ret;
}
