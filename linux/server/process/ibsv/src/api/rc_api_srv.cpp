// Server requests: states of the servers (23, 44), their clocks (76), and
// what is passed on to every server (10, 78); 9 is refused.
#include <pthread.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ibsv.h"
#include "ibsv_cachectrl.h"
#include "rc_api.h"
#include "rc_api_trace.h"
#include "rc_gmint.h"
#include "rc_gmint_talk.h"
#include "rc_talk.h"
#include "rc_trace.h"
#include "vtqipc.h"

namespace {

const char *const kFile = "src/api";
// The trace label is an argument because helpers such as list_servers work for several requests
// and should log under the one that called them.
#define SV_TRACE(label, level, ...) rc_trace((level), 0, kFile, __LINE__, (label), __VA_ARGS__)

// States used in the answers: 2 comes from the node table or a peer, 9 stands in when a state
// cannot be found out, and 10 is set only by the extended request while the suspend check reports
// 1.
constexpr int kOffline = 2;
constexpr int kUnknown = 9;
constexpr int kSuspended = 10;

// The server name of a request: ends at its NUL or at the end of its field.
std::string name_of(const void *idata, int idatasize) {
    const char *p = static_cast<const char *>(idata);
    // The field is at most 256 bytes but may be shorter. Forty bytes without a NUL give a
    // 40-character name. An empty result makes the state and clock requests cover all configured
    // servers.
    size_t width = idatasize < 256 ? static_cast<size_t>(idatasize) : 256;
    return std::string(p, strnlen(p, width));
}

// The configured servers, in configuration order.
int list_servers(const char *label, std::vector<std::string> &servers) {
    // A configuration without servers is a success with an empty list, so callers must cope with a
    // count of 0. Failures other than lack of memory are reported as XML errors.
    auto r = gmint::list_names(label, "/root/server", servers);
    switch (r) {
        case gmint::ListResult::ok:
        case gmint::ListResult::none: return 0;
        case gmint::ListResult::alloc: return RC_ERROR_ALLOC;
        default: return RC_ERROR_XML;
    }
}

// The cache lock for a handler's whole run.
struct CacheLock {
    // Released by the destructor, so every early return in a handler's lambda gives the lock back.
    // The lock is held while other servers are asked for their state, which is why their talk
    // servers only try it and never wait.
    CacheLock() { pthread_mutex_lock(&ibsv_cachectl_mutex); }
    ~CacheLock() { pthread_mutex_unlock(&ibsv_cachectl_mutex); }
};

// Node state of a server as this server's node table holds it, then (for
// another server) that server's own answer. `last` gets the last result.
unsigned peer_state(const char *label, const char *srv, int *last, bool down_quiet) {
    int node = 0;
    int ret = ibsv_shmnm_getnodestat(srv, &node);
    if (ret != 0) {
        SV_TRACE(label, 1, "shmnm_getnodestat(%s) failed(%#x).", srv, ret);
        // An unreadable table entry does not end the search: another server is still asked
        // directly. Only for this server does the 9 become the answer.
        node = kUnknown;
    }
    *last = ret;
    // This server needs no talk; its own table entry is final, and `*last` keeps the result of
    // that read.
    if (std::strcmp(srv, rc_localsrvname) == 0) return static_cast<unsigned>(node);
    RC_TALKDAT in{RC_TALKCTL_GET_SRV_STAT};
    int state = 0;
    int osize = sizeof state;
    ret = rc_apiclw_rc_talk(srv, &in, sizeof in, &state, &osize);
    *last = ret;
    if (ret == 0) return static_cast<unsigned>(state);
    // rc_apiclw_fail_line decides whether this failure gets a line at all. With `down_quiet`,
    // result 0x1000011 is logged at level 8 instead of 1.
    if (rc_apiclw_fail_line(srv, label)) SV_TRACE(label, ret == 0x1000011 && down_quiet ? 8 : 1, "rc_apiclw_rc_talk(%s) failed(%#x).", srv, ret);
    // When the talk fails, only an offline entry in the table is believed. A table state of 1 with
    // a failed talk gives 9, since the two disagree.
    return node == kOffline ? kOffline : kUnknown;
}

// Places each configured server at the item of its priority id.
template <typename Fill>
int by_priority(const char *label, const std::vector<std::string> &servers, size_t items, Fill fill) {
    // With `items` equal to the number of servers, distinct ids within 0 to items - 1 mean that
    // every item is filled exactly once. Three servers with ids 2, 0 and 1 go to items 2, 0 and 1;
    // an id of 3 or a repeated id ends with RC_ERROR_XML.
    std::vector<bool> taken(items, false);
    for (const auto &s : servers) {
        int id = 0;
        int ret = rc_gmint_chgsrvid(s.c_str(), &id);
        if (ret != 0) return ret;
        if (id < 0 || static_cast<size_t>(id) >= items) {
            SV_TRACE(label, 1, "id dup(%d).", id);
            return RC_ERROR_XML;
        }
        if (taken[static_cast<size_t>(id)]) {
            SV_TRACE(label, 1, "id dup(%d).", id);
            return RC_ERROR_XML;
        }
        taken[static_cast<size_t>(id)] = true;
        // `fill` runs at once for each server, so a later bad id leaves the earlier items filled;
        // the caller has to discard the whole list on error.
        ret = fill(s, static_cast<size_t>(id));
        if (ret != 0) return ret;
    }
    return 0;
}

void *zalloc(const char *label, size_t size) {
    // Zeroed memory gives unset text fields an end and lets strncpy with size - 1 leave a
    // terminator. The block is released with std::free.
    void *p = std::calloc(1, size);
    if (p == nullptr) SV_TRACE(label, 1, "calloc(%d) failed(%d).", static_cast<int>(size), errno);
    return p;
}

}  // namespace

// A time-out extension for this server alone is not offered: the request is
// refused at once, without a trace block.
int rc_api_to_extend(void *idata, int idatasize, void **odata, int *odatasize) { return RC_ERROR_OTHER; }

// Reports the basic state of one named server, or of every configured one when the name is empty.
// States come from the cache where possible and otherwise from peer_state, whose answer is then
// cached.
int rc_api_get_srv_stat(void *idata, int idatasize, void **odata, int *odatasize) {
    const char *label = "api_get_srv_stat";
    RcApiTraceBlock blk(kFile, __func__, label);
    const std::string name = name_of(idata, idatasize);
    blk.in("  [i] name: %s", name.c_str());
    RC_DAT_GET_SRVSTAT_OUT *out = nullptr;
    size_t num = 0;
    // The lambda limits the cache lock to the gathering of the data and brings each error to the
    // single cleanup below. The output tracing runs without the lock.
    int ret = [&]() -> int {
        CacheLock lock;
        std::vector<std::string> servers;
        if (!name.empty()) {
            // No type is asked for; the call only serves to refuse a name it cannot resolve before
            // anything is allocated.
            int r = rc_gmint_chgsrvtype(name.c_str(), nullptr);
            if (r != 0) return r;
            servers.push_back(name);
        } else {
            int r = list_servers(label, servers);
            if (r != 0) return r;
        }
        num = servers.size();
        out = static_cast<RC_DAT_GET_SRVSTAT_OUT *>(zalloc(label, rc_dat_list_size(num, sizeof(RC_DAT_SRVSTAT))));
        if (out == nullptr) return RC_ERROR_ALLOC;
        out->num = static_cast<unsigned>(num);
        auto fill = [&](const std::string &s, size_t i) -> int {
            RC_DAT_SRVSTAT &item = out->stats[i];
            int r = rc_xmllib_getvtqname("/root/server", s.c_str(), &item.srvname);
            if (r != 0) return r;
            unsigned st = 0;
            // A miss may cost a talk to the other server. Its result is stored even when it is 9,
            // so an unreachable server need not be asked again while that entry stays valid.
            if (ibsv_get_srv_stat_cache(s.c_str(), &st) != IBSV_CACHE_HIT) {
                int last = 0;
                st = peer_state(label, s.c_str(), &last, false);
                ibsv_set_srv_stat_cache(s.c_str(), st);
            }
            item.srvstat = st;
            return 0;
        };
        // A single server goes to item 0 whatever its priority. by_priority would refuse it: with
        // one item, a server of id 2 is out of range.
        if (!name.empty()) return fill(name, 0);
        return by_priority(label, servers, num, fill);
    }();
    if (ret == 0) {
        for (size_t i = 0; i < num; ++i) {
            const auto &it = out->stats[i];
            int k = static_cast<int>(i);
            blk.out("  [o] stats[%d].srvname.name: %s", k, it.srvname.name);
            blk.out("  [o] stats[%d].srvname.type: %s", k, it.srvname.type);
            blk.out("  [o] stats[%d].srvname.comment: %s", k, it.srvname.comment);
            blk.out("  [o] stats[%d].srvstat: %d", k, static_cast<int>(it.srvstat));
        }
        *odata = out;
        *odatasize = static_cast<int>(rc_dat_list_size(num, sizeof(RC_DAT_SRVSTAT)));
    } else {
        // Covers failures before the allocation as well, when `out` is still null.
        std::free(out);
    }
    blk.write(ret, __LINE__);
    return ret;
}

namespace {

// srvstat2 from the state and the server's flags.
unsigned extended_state(unsigned state, int wait, int hold, int isolated) {
    // The tests are tried in order and the first match wins. State 1 with wait 1 gives 1, or 9 if
    // hold or isolated is set. State 1 or 2 with wait 0 gives 0x10001, and with wait 2 gives
    // 0x10002. A pair not listed, such as state 2 with wait 1, falls through to 9.
    if (state == 1 && wait == 1) return (hold == 0 && isolated == 0) ? 1 : 9;
    if (state == 2 && wait == 3) return 2;
    if (state == 9) return 9;
    if ((state == 1 || state == 2) && wait == 0) return 0x10001;
    if ((state == 1 || state == 2) && wait == 2) return 0x10002;
    if (state == 3) return 3;
    if (state == 2 && wait == -1) return 2;
    return 9;
}

}  // namespace

// Adds a second state to the basic one, worked out from the server's flags, the suspend check and
// the simulation flags. Both values are cached together. An empty name again means every
// configured server.
int rc_api_get_srv_stat_ex(void *idata, int idatasize, void **odata, int *odatasize) {
    const char *label = "rc_api_get_srv_stat_ex";
    RcApiTraceBlock blk(kFile, __func__, label);
    const std::string name = name_of(idata, idatasize);
    blk.in("  [i] name: %s", name.c_str());
    RC_DAT_GET_SRVSTAT_EX_OUT *out = nullptr;
    size_t num = 0;
    int ret = [&]() -> int {
        CacheLock lock;
        if (!name.empty()) {
            int r = rc_gmint_chgsrvtype(name.c_str(), nullptr);
            if (r != 0) {
                SV_TRACE(label, 1, "rc_gmint_chgsrvtype(%s) failed(%#x).", name.c_str(), r);
                return r;
            }
        }
        std::vector<std::string> servers;
        // The whole list is needed even for one name, because the id check and the simulation
        // array depend on the total number of servers.
        int r = list_servers(label, servers);
        if (r != 0) return r;
        const size_t count = servers.size();
        num = name.empty() ? count : 1;
        out = static_cast<RC_DAT_GET_SRVSTAT_EX_OUT *>(
            zalloc(label, rc_dat_list_size(num, sizeof(RC_DAT_SRVSTAT_EX))));
        if (out == nullptr) return RC_ERROR_ALLOC;
        out->num = static_cast<unsigned>(num);
        // At least one element, so data() points to real storage even when no server is
        // configured.
        std::vector<int> simu(count > 0 ? count : 1, 0);
        int mode = 0;
        r = ibsv_shmnm_getnpsimu(&mode, simu.data(), static_cast<int>(count));
        if (r != 0) {
            SV_TRACE(label, 1, "ibsv_shmnm_getnpsimu() failed(%d).", r);
            // Without the simulation data the request goes on and no server is marked as
            // simulated.
            mode = 0;
        }
        std::vector<bool> taken(num, false);
        for (const auto &s : servers) {
            if (!name.empty() && s != name) continue;
            int id = 0;
            r = rc_gmint_chgsrvid(s.c_str(), &id);
            if (r != 0) return r;
            // Checked against the full count and not `num`, since the id also indexes `simu`. For
            // one named server with id 2 out of three, the item is 0 but the flag is simu[2].
            if (id < 0 || static_cast<size_t>(id) >= count) return RC_ERROR_XML;
            const size_t idx = name.empty() ? static_cast<size_t>(id) : 0;
            if (taken[idx]) {
                SV_TRACE(label, 1, "id dup(%d).", id);
                return RC_ERROR_XML;
            }
            taken[idx] = true;
            RC_DAT_SRVSTAT_EX &item = out->stats[idx];
            r = rc_xmllib_getvtqname("/root/server", s.c_str(), &item.srvname);
            if (r != 0) return r;
            unsigned st = 0, st2 = 0;
            // Cached values were stored after the suspend and simulation steps below, so a hit
            // must skip them; adding the flag again would spoil the value.
            if (ibsv_get_srv_stat_ex_cache(s.c_str(), &st, &st2) == IBSV_CACHE_HIT) {
                item.srvstat = st;
                item.srvstat2 = st2;
                continue;
            }
            int last = 0;
            st = peer_state(label, s.c_str(), &last, true);
            // Offline is final only when it came from a successful read or talk. If it was merely
            // the fallback after a failed talk, the flags are tried as well.
            if (last == 0 && st == kOffline) {
                st2 = kOffline;
            } else {
                int iso = 0, wait = 0, hold = 0;
                int f = rc_gmint_getsrvflg(s.c_str(), 0, &iso, &wait, &hold);
                if (f != 0) {
                    // These two results are expected enough to go unlogged; the states are set the
                    // same way for every failure.
                    if (f != 0x1000009 && f != 0x1000011)
                        SV_TRACE(label, 1, "rc_gmint_getsrvflg(%s,CMN) failed(%#x).", s.c_str(), f);
                    // Without flags, offline stays 2 in both values and anything else becomes 9,
                    // even a state of 1 just reported by the server.
                    st = st2 = st == kOffline ? kOffline : kUnknown;
                } else {
                    st2 = extended_state(st, wait, hold, iso);
                    int suspended = 0;
                    // Suspension replaces both states with 10, but only for servers whose flags
                    // could be read. A failed check is logged and leaves the states as computed.
                    int c = ibsv_check_srvstat_suspend(&suspended);
                    if (c != 0) SV_TRACE(label, 1, "ib_check_srvstat_suspend() failed(%d).", c);
                    else if (suspended == 1) st = st2 = kSuspended;
                }
            }
            // Added last, on top of whatever state was found: 0x10001 becomes 0x110001. Only the
            // second state carries the flag.
            if (mode == 1 && simu[static_cast<size_t>(id)] == 1) st2 += 0x100000;
            item.srvstat = st;
            item.srvstat2 = st2;
            ibsv_set_srv_stat_ex_cache(s.c_str(), st, st2);
        }
        return 0;
    }();
    if (ret == 0) {
        for (size_t i = 0; i < num; ++i) {
            const auto &it = out->stats[i];
            int k = static_cast<int>(i);
            blk.out("  [o] stats[%d].srvname.name: %s", k, it.srvname.name);
            blk.out("  [o] stats[%d].srvname.type: %s", k, it.srvname.type);
            blk.out("  [o] stats[%d].srvname.comment: %s", k, it.srvname.comment);
            blk.out("  [o] stats[%d].srvstat: %#x", k, it.srvstat);
            blk.out("  [o] stats[%d].srvstat2: %#x", k, it.srvstat2);
        }
        *odata = out;
        *odatasize = static_cast<int>(rc_dat_list_size(num, sizeof(RC_DAT_SRVSTAT_EX)));
    } else {
        std::free(out);
    }
    blk.write(ret, __LINE__);
    return ret;
}

// Collects the local time text of one or all servers. It uses neither the cache nor its lock,
// since a clock reading is asked for afresh every time. Servers come in configuration order, not
// by priority id.
int rc_api_get_srvtime_info(void *idata, int idatasize, void **odata, int *odatasize) {
    const char *label = "api_get_srvtime_info";
    RcApiTraceBlock blk(kFile, __func__, label);
    blk.no_input();
    const std::string name = name_of(idata, idatasize);
    std::vector<std::string> servers;
    RC_DAT_GET_SRVTIME_INFO_OUT *out = nullptr;
    int ret = [&]() -> int {
        if (name.empty()) {
            int r = list_servers(label, servers);
            if (r != 0) return r;
        } else {
            servers.push_back(name);
        }
        SV_TRACE(label, 16, "srvnum=%d", static_cast<int>(servers.size()));
        out = static_cast<RC_DAT_GET_SRVTIME_INFO_OUT *>(
            zalloc(label, rc_dat_list_size(servers.size(), sizeof(VTQ_SRVTIME_INFO))));
        if (out == nullptr) return RC_ERROR_ALLOC;
        out->num = static_cast<unsigned>(servers.size());
        for (size_t i = 0; i < servers.size(); ++i) {
            VTQ_SRVTIME_INFO &item = out->info[i];
            std::strncpy(item.srvname, servers[i].c_str(), sizeof item.srvname - 1);
            int node = 0;
            int r = shmnm_getnodestat(servers[i].c_str(), &node);
            if (r != 0) {
                SV_TRACE(label, 1, "shmnm_getnodestat() failed(%#x).", r);
                // Unlike in the state requests, one unreadable node state fails the whole request,
                // and the times already gathered are freed.
                return RC_ERROR_SHM;
            }
            // An offline server is not contacted; "-" takes the place of its time and the loop
            // goes on.
            if (node == kOffline) {
                std::strcpy(item.datestr, "-");
                if (!name.empty()) SV_TRACE(label, 2, "target server(%s) is offline.", name.c_str());
                continue;
            }
            RC_TALKDAT in{RC_TALKCTL_GET_LOCALTIME};
            RC_TALKDAT_GET_LOCALTIME_OUT t{};
            int osize = sizeof t;
            if (rc_apiclw_rc_talk(servers[i].c_str(), &in, sizeof in, &t, &osize) == 0) {
                // The text comes from another server, so its end is forced before strcpy reads it.
                t.datestr[sizeof t.datestr - 1] = '\0';
                std::strcpy(item.datestr, t.datestr);
            } else {
                // A failed talk costs only this server's time; the request as a whole still
                // succeeds.
                std::strcpy(item.datestr, "-");
            }
        }
        return 0;
    }();
    if (ret == 0) {
        for (unsigned i = 0; i < out->num; ++i)
            blk.out("  [o] info[%d].srvname: %s", static_cast<int>(i), out->info[i].srvname);
        *odata = out;
        *odatasize = static_cast<int>(rc_dat_list_size(out->num, sizeof(VTQ_SRVTIME_INFO)));
    } else {
        std::free(out);
    }
    blk.write(ret, __LINE__);
    return ret;
}

// Sends the same ratio and time to every configured server that is not offline. One failure makes
// the result RC_ERROR_SOMEERROR, though the remaining servers are still told, so an error does not
// mean that nothing was extended.
int rc_api_allto_extend(void *idata, int idatasize, void **odata, int *odatasize) {
    const char *label = "api_to_extend";
    RcApiTraceBlock blk(kFile, __func__, label);
    RC_DAT_ALLTO_EXTEND_IN req{};
    // Copies a fixed record without looking at idatasize, so the caller must supply at least
    // sizeof req bytes.
    std::memcpy(&req, idata, sizeof req);
    blk.in("  [i] ratio: %d", static_cast<int>(req.ratio));
    blk.in("  [i] time: %d", static_cast<int>(req.time));
    std::vector<std::string> servers;
    int ret = list_servers(label, servers);
    if (ret == 0) {
        // Failures are noted in the outer `ret`, which a later success does not reset. An offline
        // server is passed over and does not count as a failure.
        auto extend = [&](const std::string &s) {
            int node = 0;
            int r = shmnm_getnodestat(s.c_str(), &node);
            if (r != 0) {
                SV_TRACE(label, 1, "shmnm_getnodestat() failed(%#x).", r);
                ret = RC_ERROR_SOMEERROR;
                return;
            }
            if (node == kOffline) return;
            RC_TALKDAT_TO_EXTEND_IN in{{RC_TALKCTL_TO_EXTEND}, static_cast<int>(req.ratio), static_cast<int>(req.time)};
            if (rc_apiclw_rc_talk(s.c_str(), &in, sizeof in, nullptr, nullptr) != 0) ret = RC_ERROR_SOMEERROR;
        };
        // The others are told first and this server last, through the same talk call; the
        // comparison keeps it from being told twice.
        for (const auto &s : servers)
            if (s != rc_localsrvname) extend(s);
        extend(rc_localsrvname);
    }
    if (ret == 0) blk.out("  [o] --");
    blk.write(ret, __LINE__);
    return ret;
}

// Hands one record to each server that is not offline and counts those that accept it. With three
// servers, one acceptance and two failed talks still give success.
int rc_api_set_ocwminfo(void *idata, int idatasize, void **odata, int *odatasize) {
    const char *label = "api_set_ocwminfo";
    RcApiTraceBlock blk(kFile, __func__, label);
    void *list = nullptr;
    int size = 0;
    // The list is allocated by the called function and belongs to this one, which frees it at the
    // end on every path.
    int ret = rc_api_enum_srv(nullptr, 0, &list, &size);
    int served = 0;
    if (ret != 0) {
        SV_TRACE(label, 1, "rc_api_enum_srv() failed(%#x).", ret);
    } else {
        auto *servers = static_cast<RC_DAT_ENUM_SRV_OUT *>(list);
        for (unsigned i = 0; i < servers->num; ++i) {
            const char *s = servers->names[i].name;
            int node = 0;
            int r = shmnm_getnodestat(s, &node);
            if (r != 0) {
                SV_TRACE(label, 1, "shmnm_getnodestat(%s) failed(%#x).", s, r);
                ret = RC_ERROR_SHM;
                // An unreadable node state stops the distribution. Servers handled before it keep
                // the record although the request reports an error.
                break;
            }
            if (node == kOffline) {
                SV_TRACE(label, 8, "server(%s) status(%#x).", s, static_cast<unsigned>(node));
                continue;
            }
            RC_TALKDAT_SET_OCWMINFO_IN in{};
            in.cmn.code = RC_TALKCTL_SET_OCWMINFO;
            // Reads a full record from `idata` without checking idatasize; the caller must supply
            // that many bytes.
            std::memcpy(&in.ocwminfo, idata, sizeof in.ocwminfo);
            r = rc_apiclw_rc_talk(s, &in, sizeof in, nullptr, nullptr);
            if (r == 0) {
                // A failed talk does not touch `ret`; it only leaves `served` unchanged. Two
                // result codes pass without a trace, the rest are logged when rc_apiclw_fail_line
                // allows it.
                ++served;
            } else if (r != 0x1000009 && r != 0x1000011) {
                if (rc_apiclw_fail_line(s, label)) SV_TRACE(label, 1, "rc_apiclw_rc_talk(%s set_ocwminfo() failed(%#x).", s, r);
            }
        }
        // Success only when some server took the record.
        if (ret == 0 && served == 0) {
            SV_TRACE(label, 1, "no server took the record.");
            ret = RC_ERROR_SOMEERROR;
        }
    }
    std::free(list);
    blk.write(ret, __LINE__);
    return ret;
}
