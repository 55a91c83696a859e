// The maintenance thread: the process manager's notices, the cluster events
// of the event table, the session check and the full refresh of the cache
// (the peer connections are in ibsv_peer.cpp).
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ibsv.h"
#include "rc_talk.h"
#include "ibsv_cachectrl.h"
#include "ibsv_mainte.h"
#include "rc_api.h"
#include "rc_gmint_talk.h"
#include "rc_trace.h"
#include "vtqapicl.h"
#include "vtqipc.h"
#include "vtqxml.h"

// ibsv_evt_get copies the stored record into the talk structure with one memcpy, which needs equal
// sizes.
static_assert(sizeof(shm_evt_info) == sizeof(RC_TALKDAT_EVT_INFO), "the event record travels as it is stored");

namespace {

// An int setting; a failed read is logged and the default used.
int setting(const char *path, int def) {
    int v = 0;
    int size = sizeof v;
    int ret = xmllib_get_value(path, VTQ_XMLTYPE_INT, &v, &size);
    if (ret != VTQ_XMLERR_SUCCESS) {
        IBSV_TRACE(1, "xmllib_get_value(%s) failed(%#x).", path, static_cast<unsigned>(ret));
        return def;
    }
    return v;
}

long now_ticks() { return static_cast<long>(xmllib_times(nullptr)); }

// Falls back to 100 ticks a second while gtckconf is not set; 3600 seconds then give 360000 ticks.
long to_ticks(int seconds) { return static_cast<long>(seconds) * (gtckconf > 0 ? gtckconf : 100); }

// One wait on the notice: true when it actually waited (a notice or the
// time-out), false when it failed at once (no semaphores).
bool wait_notice() {
    int ret = sem_wait_ibnotice(1);
    if (ret == 0) {
        IBSV_TRACE(4, "*** catch action from PM ***");
        // The notice is handled here, before the caller goes on to events and timers, so the local
        // server's entry is already invalid when they run.
        ibsv_chgclsstat_notice();
        return true;
    }
    if (ret == SEM_ERR_TIMEOUT) {
        // A time-out is the normal quiet pass; the attach step is run again on it, as it is after
        // a failure.
        ibsv_attach();
        return true;
    }
    ibsv_attach();
    IBSV_TRACE(1, "sem_wait_ibnotice() failed(%d).", ret);
    return false;
}

// One pass's wait: without semaphores the wait fails at once, so the pass
// pauses a second rather than spin.
void pass_wait() {
    // The stop flag is tested before the pause so that a requested stop is not held up by another
    // second.
    if (!wait_notice() && gibsvtermflag.load() == 0) sleep(1);
    // invalidations the talk server handed on while the cache was busy
    rc_api_rctalk_deferred_run();
}

// A status handler of the dispatch table called as a plain function; its
// reply is dropped. A row not served by this daemon is skipped.
int call_handler(int code, void *in, int insize) {
    // The code indexes the table without a range check, so callers must pass an existing row.
    PRCCTLCALLBACK h = rc_api_ctl_callbacks[code].callback;
    if (h == nullptr) return 0;
    void *out = nullptr;
    int outsize = 0;
    int ret = h(in, insize, &out, &outsize);
    // Frees the reply on success and failure alike; out starts as null, so a handler that sets
    // nothing is fine.
    std::free(out);
    return ret;
}

// Copies a cache name (at most its field's width) into a zeroed input field.
template <size_t N>
void put_name(char *field, size_t width, const char (&name)[N]) {
    // Stops at width - 1, so the zeroed field keeps its terminator: a 256-byte field takes at most
    // 255 characters. strnlen also bounds the read for a name that fills its whole array.
    std::memcpy(field, name, std::min(strnlen(name, N), width - 1));
}

void session_check() {
    pthread_mutex_lock(&ibsv_cachectl_mutex);
    int ret = ibsv_check_ibsession();
    if (ret != 0) IBSV_TRACE(1, "ibsv_check_ibsession() failed(%#x).", static_cast<unsigned>(ret));
    for (int i = 0; pobjectnum != nullptr && i < pobjectnum->srvnum; ++i) {
        ibsv_srv_cache &e = psrvcache[i];
        if (std::strcmp(e.name, rc_localsrvname) == 0) continue;
        // Works on a copy, so the entry's handle changes only once the result is known.
        APICL_HANDLE h = e.handle;
        ret = apicl_connect_ib_refresh(e.name, &h);
        if (ret == 0) {
            e.handle = h;
            IBSV_TRACE(8, "%s connection refreshed.", e.name);
        } else {
            // A peer that is down is an expected state and is logged at level 8; other failures go
            // to level 1.
            rc_trace(ret == AC_ERROR_DOWN ? 8 : 1, 0, IBSV_FILE, __LINE__, __func__,
                     "apicl_connect_ib_refresh(%s) failed(%#x).", e.name, static_cast<unsigned>(ret));
            e.handle = nullptr;
        }
    }
    pthread_mutex_unlock(&ibsv_cachectl_mutex);
}

}  // namespace

void ibsv_mainte_read_settings(ibsv_mainte_settings *s) {
    s->chksession = setting("/root/ibsv/chksession/interval", 3600);
    s->chkcache = setting("/root/ibsv/chkcache/interval", 1800);
    s->startshift = setting("/root/ibsv/maintenance/startshift", 1);
    // The priority is kept per server, so the path is built from the local server name;
    // ibsv_maintenance_cache turns it into its start delay.
    std::string pri = std::string("/root/server@") + rc_localsrvname + "/priority";
    s->priority = setting(pri.c_str(), 32);
}

void ibsv_sem_wait_ibnotice(void) { wait_notice(); }

int ibsv_chgclsstat_notice(void) {
    int state = 0;
    int ret = shmcm_getactstat(&state);
    if (ret != 0) {
        IBSV_TRACE(1, "shmcm_getactstat() failed(%d).", ret);
        // A failed read is treated as state 0 and so takes the last branch below, which still
        // invalidates the entry.
        state = 0;
    }
    pthread_mutex_lock(&ibsv_cachectl_mutex);
    // Each branch invalidates the local server's entry; they differ in that state 4 skips the
    // attach step and an unexpected state is logged at level 1.
    if (state == 2) {
        ibsv_attach();
        ibsv_set_invalid_cachestat(rc_localsrvname, IBSV_CACHE_SRV, IBSV_INVALID_NOTIFY);
        IBSV_TRACE(4, "actstat(%d)", state);
    } else if (state == 4) {
        ibsv_set_invalid_cachestat(rc_localsrvname, IBSV_CACHE_SRV, IBSV_INVALID_NOTIFY);
        IBSV_TRACE(4, "actstat(%d)", state);
    } else {
        ibsv_attach();
        ibsv_set_invalid_cachestat(rc_localsrvname, IBSV_CACHE_SRV, IBSV_INVALID_NOTIFY);
        IBSV_TRACE(1, "other actstat(%d)", state);
    }
    pthread_mutex_unlock(&ibsv_cachectl_mutex);
    return 0;
}

int ibsv_evt_check(ibsv_evt_checkinfo *p) {
    int ret;
    // The event table is detached and attached again on every call. The flags in *p carry the
    // result to the next call, so the caller must keep the same structure between passes.
    if (p->attached) {
        if ((ret = shmevt_detach()) == 0) {
            p->attached = 0;
            p->detached = 1;
        } else {
            IBSV_TRACE(32, "shmevt_detach failed(%d).", ret);
        }
    }
    if (!p->attached) {
        if ((ret = shmevt_attach()) == 0) {
            p->attached = 1;
        } else {
            IBSV_TRACE(32, "shmevt_attach failed(%d).", ret);
            // A table that was attached before but can't be attached again makes both counts
            // restart at 0. If the next successful read then gives 3, events 0, 1 and 2 are
            // handled. A first attach that fails leaves the counts alone.
            if (p->detached) {
                p->detached = 0;
                p->evtcntreset = 1;
            }
        }
    }
    if (p->evtcntreset) {
        p->shmevtcnt_cur = 0;
        p->shmevtcnt_last = 0;
        p->evtcntreset = 0;
    }
    if ((ret = shmevt_getcurevtcnt(&p->shmevtcnt_cur)) != 0) {
        IBSV_TRACE(32, "shmevt_getcurevtcnt failed(%d).", ret);
        // shmevtcnt_last is not advanced, so events that arrive meanwhile are picked up by a later
        // pass.
        return 5;
    }
    // The first count read becomes the starting mark, so events recorded before this thread began
    // are not replayed.
    if (p->firstloop) {
        p->shmevtcnt_last = p->shmevtcnt_cur;
        p->firstloop = 0;
        IBSV_TRACE(8, "event count starts at %u.", p->shmevtcnt_cur);
        return 0;
    }
    if (p->shmevtcnt_cur == p->shmevtcnt_last) return 0;
    IBSV_TRACE(8, "pevtchkinfo->shmevtcnt_cur(%d), pevtchkinfo->shmevtcnt_last(%d).", p->shmevtcnt_cur,
               p->shmevtcnt_last);
    ret = ibsv_evt_get(p->shmevtcnt_last, p->shmevtcnt_cur);
    if (ret != 0) {
        IBSV_TRACE(1, "ibsv_evt_get(%d, %d) failed(%d).", p->shmevtcnt_last, p->shmevtcnt_cur, ret);
        // Returning before the mark moves makes the next pass try the same range again.
        return ret;
    }
    p->shmevtcnt_last = p->shmevtcnt_cur;
    return 0;
}

int ibsv_evt_get(unsigned int lastcnt, unsigned int latestcnt) {
    auto *rec = static_cast<shm_evt_info *>(std::malloc(sizeof(shm_evt_info)));
    if (rec == nullptr) {
        IBSV_TRACE(1, "malloc(%d) failed(%d).", static_cast<int>(sizeof(shm_evt_info)), errno);
        return 1;
    }
    // The range includes lastcnt and excludes latestcnt: 7 and 10 handle events 7, 8 and 9. The
    // caller then stores 10 as its new mark.
    for (unsigned int n = lastcnt; n < latestcnt; ++n) {
        std::memset(rec, 0, sizeof *rec);
        int size = sizeof *rec;
        int ret = shmevt_getevtinfo(&n, rec, &size);
        if (ret != 0) IBSV_TRACE(1, "shmevt_getevtinfo() failed(%d).", ret);
        IBSV_TRACE(8, "pshmevtinfo->eventid(%#x).", rec->eventid);
        RC_TALKDAT_EVT_INFO evt;
        std::memcpy(&evt, rec, sizeof evt);
        // Names from shared memory may fill their fields, so each is cut at its last byte before
        // it is used as a string.
        evt.srcname[sizeof evt.srcname - 1] = '\0';
        evt.srcsrv[sizeof evt.srcsrv - 1] = '\0';
        evt.dstsrv[sizeof evt.dstsrv - 1] = '\0';
        ibsv_event_notice(&evt);
        ibsv_cache_status_change(&evt);
    }
    std::free(rec);
    return 0;
}

void ibsv_cache_update(void) {
    int apito = setting("/root/ibsv/maintenance/apito", 5);
    int clsto = setting("/root/cluster/api/timeout", 180);
    // The shorter time-out wins, so that a silent peer holds up the refresh less: 5 and 180 give
    // 5, while 300 and 180 give 180.
    int tout = apito < clsto ? apito : clsto;

    // The mutex is recursive, so a handler called below can take it again on this thread.
    pthread_mutex_lock(&ibsv_cachectl_mutex);
    IBSV_TRACE(8, "cache update start.");
    int ret = rc_apiclw_settout(tout);
    if (ret != 0) IBSV_TRACE(1, "apicl_settout(%d) failed(%#x).", tout, static_cast<unsigned>(ret));
    // Invalidation comes before the handler calls, which then ask for each object's status anew. A
    // failed call is logged and the refresh goes on with the next object.
    ibsv_set_invalid_cachestat_all();

    // Without a count table all counts are 0, so the loops do nothing.
    const ibsv_object_num n = pobjectnum != nullptr ? *pobjectnum : ibsv_object_num{};
    for (int s = 0; s < n.srvnum; ++s) {
        char in[256] = {};
        put_name(in, sizeof in, psrvcache[s].name);
        if ((ret = call_handler(44, in, sizeof in)) != 0)
            IBSV_TRACE(1, "rc_api_get_srv_stat_ex(%s) failed(%#x).", psrvcache[s].name, static_cast<unsigned>(ret));
    }
    for (int s = 0; s < n.srvnum; ++s)
        for (int h = 0; h < n.hbnum; ++h) {
            char in[512] = {};
            // The input is two 256-byte fields, object name first and server name second; code 87
            // below uses the same layout.
            put_name(in, 256, phbcache[h].name);
            put_name(in + 256, 256, psrvcache[s].name);
            if ((ret = call_handler(86, in, sizeof in)) != 0)
                IBSV_TRACE(1, "rc_api_get_ic_stat_ex(srv=%s, ic=%s) failed(%#x).", psrvcache[s].name,
                           phbcache[h].name, static_cast<unsigned>(ret));
        }
    for (int s = 0; s < n.srvnum; ++s)
        for (int p = 0; p < n.npnum; ++p) {
            char in[512] = {};
            put_name(in, 256, pnpcache[p].name);
            put_name(in + 256, 256, psrvcache[s].name);
            if ((ret = call_handler(87, in, sizeof in)) != 0)
                IBSV_TRACE(1, "rc_api_get_np_stat_ex(srv=%s, np=%s) failed(%#x).", psrvcache[s].name,
                           pnpcache[p].name, static_cast<unsigned>(ret));
        }
    for (int s = 0; s < n.srvnum; ++s)
        for (int f = 0; f < n.fstnum; ++f) {
            char in[256] = {};
            put_name(in, sizeof in, psrvcache[s].name);
            if ((ret = call_handler(90, in, sizeof in)) != 0)
                IBSV_TRACE(1, "rc_api_get_fst_stat(srv=%s, fst=%s) failed(%#x).", psrvcache[s].name,
                           pfstcache[f].name, static_cast<unsigned>(ret));
        }
    {
        char in[32] = {};  // every group
        if ((ret = call_handler(91, in, 0)) != 0)
            IBSV_TRACE(1, "rc_api_get_grp_cursrv() failed(%#x).", static_cast<unsigned>(ret));
    }
    for (int s = 0; s < n.srvnum; ++s) {
        char in[512] = {};
        put_name(in, 256, psrvcache[s].name);
        if ((ret = call_handler(83, in, sizeof in)) != 0)
            IBSV_TRACE(1, "rc_api_get_elapsedtime_grp(srv=%s) failed(%#x).", psrvcache[s].name,
                       static_cast<unsigned>(ret));
    }
    for (int g = 0; g < n.grpnum; ++g) {
        const ibsv_grp_cache &grp = pgrpcache[g];
        char in[256] = {};
        put_name(in, sizeof in, grp.name);
        if ((ret = call_handler(24, in, sizeof in)) != 0)
            IBSV_TRACE(1, "rc_api_get_grp_stat(grp=%s) failed(%#x).", grp.name, static_cast<unsigned>(ret));
        for (int r = 0; r < grp.rscnum; ++r) {
            char rin[256] = {};
            // The request carries the resource name alone; the group name appears only in the log
            // line.
            put_name(rin, sizeof rin, grp.rsccache[r].name);
            if ((ret = call_handler(25, rin, sizeof rin)) != 0)
                IBSV_TRACE(1, "rc_api_get_rsc_stat(grp=%s, rsc=%s) failed(%#x).", grp.name, grp.rsccache[r].name,
                           static_cast<unsigned>(ret));
        }
    }
    for (int m = 0; m < n.monnum; ++m) {
        char in[256] = {};
        put_name(in, sizeof in, pmoncache[m].name);
        if ((ret = call_handler(65, in, sizeof in)) != 0)
            IBSV_TRACE(1, "rc_api_get_mon_stat_ex(mon=%s) failed(%#x).", pmoncache[m].name,
                       static_cast<unsigned>(ret));
    }

    // Puts the full cluster time-out back for later talks. Nothing above may return early, or the
    // short time-out would stay in force and the mutex locked.
    ret = rc_apiclw_settout(clsto);
    if (ret != 0) IBSV_TRACE(1, "apicl_settout(%d) failed(%#x).", clsto, static_cast<unsigned>(ret));
    IBSV_TRACE(8, "cache update end.");
    pthread_mutex_unlock(&ibsv_cachectl_mutex);
}

void *ibsv_maintenance_cache(void *arg) {
    (void)arg;
    // Settings are read once here, so a changed interval takes effect only when the thread starts
    // again.
    ibsv_mainte_settings set{};
    ibsv_mainte_read_settings(&set);

    if (set.startshift != 0) {
        // Ten seconds for each priority step spreads the servers' start: priority 1 waits 10 s,
        // priority 3 waits 30 s, and the default 32 waits 320 s.
        const int delay = set.priority * 10;
        IBSV_TRACE(4, "shifttime(%d).", delay);
        long last = now_ticks(), acc = 0;
        for (;;) {
            if (gibsvtermflag.load() != 0) return nullptr;
            if (delay <= 0) break;
            long now = now_ticks();
            acc += now - last;
            last = now;
            if (acc > to_ticks(delay)) break;
            // Notices from the process manager are still served during the delay; only events and
            // the two timers wait for it to end.
            pass_wait();
        }
    }

    const long session_ticks = to_ticks(set.chksession), cache_ticks = to_ticks(set.chkcache);
    // Both timers start from now, so the first session check and the first refresh come one full
    // interval later.
    long last_session = now_ticks(), last_cache = last_session, acc_session = 0, acc_cache = 0;
    ibsv_evt_checkinfo evt{};
    evt.firstloop = 1;

    while (gibsvtermflag.load() == 0) {
        pass_wait();
        // A stop may arrive during the wait; testing again avoids starting a long refresh on the
        // way out.
        if (gibsvtermflag.load() != 0) break;
        int ret = ibsv_evt_check(&evt);
        if (ret != 0) IBSV_TRACE(32, "ibsv_evt_check() failed(%d).", ret);

        long now = now_ticks();
        acc_session += now - last_session;
        acc_cache += now - last_cache;
        last_session = last_cache = now;
        if (acc_session >= session_ticks) {
            // The session check comes before the refresh, so when both are due in one pass the
            // refresh runs after the peer connections have been renewed.
            session_check();
            acc_session = 0;
            // Reading the clock again leaves the check's own duration out of the next session
            // interval. last_cache keeps the earlier time, so that duration does count towards the
            // refresh.
            last_session = now_ticks();
        }
        if (acc_cache >= cache_ticks) {
            ibsv_cache_update();
            IBSV_TRACE(32, "tick_elapsedtime_cacheupdate(%ld).", acc_cache);
            acc_cache = 0;
            last_cache = now_ticks();
        }
    }
    // ibsv_evt_check leaves the table attached between passes, so the thread detaches it on its
    // way out. The return inside the start delay needs no detach because no event check has run by
    // then.
    if (evt.attached) shmevt_detach();
    return nullptr;
}
