// Cluster events applied to the status cache, and the three peer notices:
// the session probe (talk 49), the forwarded event (talk 50) and "drop what
// you hold about me" (talk 51).
#include <cstring>

#include "ibsv.h"
#include "ibsv_cachectrl.h"
#include "ibsv_mainte.h"
#include "rc_api_trace.h"
#include "rc_gmint_talk.h"
#include "rc_talk.h"
#include "rc_trace.h"
#include "vtqapicl.h"

namespace {

// A name field of an event: never read past its width.
std::string evt_name(const char *p, size_t width) { return std::string(p, strnlen(p, width)); }

// One event bit and the cache level it drops.
struct EventRule {
    unsigned int bit;
    int cachetype;
};
// Tested in this order; the first bit set decides.
constexpr EventRule kRules[] = {
    {0x10000, IBSV_CACHE_SRV}, {0x100000, IBSV_CACHE_HB}, {0x200000, IBSV_CACHE_NP}, {0x400000, IBSV_CACHE_FST},
    {0x20000, IBSV_CACHE_GRP}, {0x40000, IBSV_CACHE_RSC}, {0x80000, IBSV_CACHE_MON},
};

// A failed notice to `srvname`: logged, then what is cached about that
// server is dropped without telling anyone.
void notice_failed(const char *srvname, const char *what, int ret) {
    // A peer that is down (AC_ERROR_DOWN) is logged at level 8, other failures at level 1.
    // rc_apiclw_fail_line only decides whether the line is written; the drop below happens either
    // way.
    if (rc_apiclw_fail_line(srvname, "ibsv_notice")) rc_trace(ret == AC_ERROR_DOWN ? 8 : 1, 0, IBSV_FILE, __LINE__, "ibsv_notice", "rc_apiclw_rc_talk(%s %s) failed(%#x).",
             srvname, what, static_cast<unsigned>(ret));
    ibsv_set_invalid_cachestat(srvname, IBSV_CACHE_SRV, 1);
}

}  // namespace

// Takes the cache lock itself, after the event has been decoded. A null event, or an id with no
// known bit, returns 0 without touching the cache.
int ibsv_cache_status_change(const RC_TALKDAT_EVT_INFO *evt) {
    if (evt == nullptr) return 0;
    const unsigned int id = evt->eventid;
    const EventRule *rule = nullptr;
    // An id of 0x30000 has both the server bit 0x10000 and the group bit 0x20000. The server rule
    // stands first in the table, so only the server level is dropped and the group bit has no
    // effect.
    for (const auto &r : kRules)
        if ((id & r.bit) != 0) {
            rule = &r;
            break;
        }
    if (rule == nullptr) return 0;
    // A name that fills its field has no terminating zero, so the names are copied by width into
    // strings that c_str() can end properly.
    const std::string srcname = evt_name(evt->srcname, sizeof evt->srcname);
    const std::string srcsrv = evt_name(evt->srcsrv, sizeof evt->srcsrv);
    const std::string dstsrv = evt_name(evt->dstsrv, sizeof evt->dstsrv);
    auto logged = [&](const std::string &srv) {
        ibsv_set_invalid_cachestat(srv.c_str(), rule->cachetype, IBSV_INVALID_NOTIFY);
        // This test relies on the numeric order of the IBSV_CACHE_ constants; renumbering them
        // changes which drops are logged.
        if (rule->cachetype >= IBSV_CACHE_GRP)
            IBSV_TRACE(8, "pshmevtinfo->eventid(%#x), pshmevtinfo->srcname(%s).", id, srcname.c_str());
    };
    pthread_mutex_lock(&ibsv_cachectl_mutex);
    switch (rule->cachetype) {
        // Only the server event carries its server in srcname; the other levels take it from
        // srcsrv.
        case IBSV_CACHE_SRV: ibsv_set_invalid_cachestat(srcname.c_str(), IBSV_CACHE_SRV, IBSV_INVALID_NOTIFY); break;
        case IBSV_CACHE_GRP:
            // A group can concern two servers. With srcsrv "sv1" and an empty dstsrv only sv1
            // loses its group level; with both filled each one does.
            if (!srcsrv.empty()) logged(srcsrv);
            if (!dstsrv.empty()) logged(dstsrv);
            break;
        case IBSV_CACHE_RSC:
        case IBSV_CACHE_MON: logged(srcsrv); break;
        // Heartbeat, network partition and forced stop end here: one drop for srcsrv and no trace
        // line.
        default: ibsv_set_invalid_cachestat(srcsrv.c_str(), rule->cachetype, IBSV_INVALID_NOTIFY); break;
    }
    pthread_mutex_unlock(&ibsv_cachectl_mutex);
    return 0;
}

// evt must not be null, as it is copied into each request without a test.
int ibsv_event_notice(const RC_TALKDAT_EVT_INFO *evt) {
    RcApiTraceBlock blk(IBSV_FILE, "ibsv_event_notice", "ibsv_event_notice");
    blk.no_input();
    pthread_mutex_lock(&ibsv_cachectl_mutex);
    // With no configuration loaded pobjectnum is null, so no talk is sent and the result is still
    // 0.
    for (int i = 0; pobjectnum != nullptr && i < pobjectnum->srvnum; ++i) {
        const char *srv = psrvcache[i].name;
        RC_TALKDAT_IBSV_EVENT_NOTICE_IN in{};
        in.cmn.code = RC_TALKCTL_IBSV_EVENT_NOTICE;
        in.shmevtinfo = *evt;
        int osize = 0;
        int ret = rc_apiclw_rc_talk(srv, &in, sizeof in, nullptr, &osize);
        // A failure concerns this server only; the loop goes on to the next one.
        if (ret != 0) notice_failed(srv, "event_notice", ret);
    }
    pthread_mutex_unlock(&ibsv_cachectl_mutex);
    blk.out("  [o] --");
    blk.write(0, __LINE__);
    return 0;
}

int ibsv_check_ibsession(void) {
    RcApiTraceBlock blk(IBSV_FILE, "ibsv_check_ibsession", "ibsv_check_ibsession");
    blk.no_input();
    pthread_mutex_lock(&ibsv_cachectl_mutex);
    for (int i = 0; pobjectnum != nullptr && i < pobjectnum->srvnum; ++i) {
        ibsv_srv_cache &e = psrvcache[i];
        RC_TALKDAT in{RC_TALKCTL_IBSV_CHK_SESSION};
        int osize = 0;
        int ret = rc_apiclw_rc_talk(e.name, &in, sizeof in, nullptr, &osize);
        if (ret == 0) continue;
        if (rc_apiclw_fail_line(e.name, "ibsv_check_ibsession")) rc_trace(ret == AC_ERROR_DOWN ? 8 : 1, 0, IBSV_FILE, __LINE__, "ibsv_check_ibsession",
                 "rc_apiclw_rc_talk(%s ibsv_chk_session) failed(%#x).", e.name, static_cast<unsigned>(ret));
        // The handle is cleared even when the close fails, so the entry counts as unconnected and
        // a later connect opens a new connection.
        if (e.handle != nullptr) {
            int cret = apicl_close(e.handle);
            if (cret != 0) IBSV_TRACE(1, "apicl_close(%s) failed(%#x).", e.name, static_cast<unsigned>(cret));
            e.handle = nullptr;
        }
        ibsv_set_invalid_cachestat(e.name, IBSV_CACHE_SRV, 1);
    }
    pthread_mutex_unlock(&ibsv_cachectl_mutex);
    blk.out("  [o] --");
    blk.write(0, __LINE__);
    return 0;
}

// Matches the ibsv_cache_peer_notice hook that main sets. It takes no lock of its own, yet a
// failed talk changes the cache through notice_failed, so the caller has to hold the cache lock.
int ibsv_peer_notice_invalid(const char *srvname) {
    RC_TALKDAT_IBSV_SET_CACHE_INVALID_IN in{};
    in.cmn.code = RC_TALKCTL_IBSV_SET_CACHE_INVALID;
    // The request starts zeroed and at most size-1 bytes are copied, so the name stays terminated;
    // a longer one is cut.
    std::strncpy(in.srvname, rc_localsrvname, sizeof in.srvname - 1);
    int osize = 0;
    int ret = rc_apiclw_rc_talk(srvname, &in, sizeof in, nullptr, &osize);
    if (ret != 0) notice_failed(srvname, "set_cache_invalid", ret);
    return 0;
}
