// vtqlankhb worker threads and status rules: receive, send, watch,
// performance and down-packet threads; hbdata, setrscstat, hbcheck, delay
// warnings, loop times and the double-NUL list helpers.
//
// Cancellation is cooperative: usr1_recv cancels a worker through
// lankhb_cancel, and the worker notices it only at its cancel points (the
// top of its loop and its sleeps, which the cancel cuts short); it then runs
// its exit handler and ends with PTHREAD_CANCELED, as a cancelled thread
// does. Module requests, node-table writes and log lines are never
// interrupted, so a stop never leaves a request half applied or a library
// lock held (and no forced unwinding runs through C++ frames).
#include <errno.h>
#include <stdint.h>
#include <unistd.h>

#include <climits>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lankhb.h"
#include "vtqipc.h"
#include "vtqkhb_perf.h"
#include "vtqlog.h"
#include "vtqxml.h"

namespace {

// Shared return value for threads that end without being cancelled. It is static, so a joiner can
// still read it after the thread is gone, and its address differs from PTHREAD_CANCELED.
char g_thret[] = "0";

// Times are in ticks; tckconf is the number of ticks per second, so differences of two results
// must be scaled by it before they mean seconds.
clock_t now_clock() { return xmllib_times(nullptr); }

// Plain sleep that lankhb_cancel does not shorten. nanosleep writes the unslept remainder back
// into ts, so a signal only restarts it for what is left. Example: 1500 ms becomes 1 s and
// 500000000 ns.
void sleep_ms(long ms) {
    if (ms <= 0) return;
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Stop request for one worker thread. The flag is written and read only under mu, so a cancel that
// arrives between the test and the wait is not lost.
struct CancelToken {
    std::mutex mu;
    std::condition_variable cv;
    bool cancelled = false;
};
// Indexed by the LANKHB_TH_ constants. A token is not reset here once set, so a cancel issued
// before the worker reaches its first cancel point still takes effect.
CancelToken g_cancel[LANKHB_TH_COUNT];

// A cancel point: true when the thread was cancelled.
bool test_cancel(int which) {
    std::lock_guard lk(g_cancel[which].mu);
    return g_cancel[which].cancelled;
}

// A cancel point followed by a sleep that a cancel cuts short: true when
// the thread was cancelled.
bool cancellable_sleep(int which, long ms) {
    std::unique_lock lk(g_cancel[which].mu);
    // The predicate form returns at once when the flag is already set and goes back to waiting
    // after a spurious wake-up. With ms of zero or less this is just a test of the flag.
    if (ms > 0)
        g_cancel[which].cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return g_cancel[which].cancelled; });
    return g_cancel[which].cancelled;
}

// Multiplier for the heartbeat time-out. A failed read or a value below 1 gives 1, so the time-out
// can be stretched but not shrunk to zero.
int read_ratio() {
    int ratio = 1, period = 0;
    int ret = shmcm_getratio(&ratio, &period);
    if (ret != 0) {
        LKLOG(LOG_LEVEL_ERR, "shmcm_getratio() failed(ret:%d)", ret);
        ratio = 1;
    }
    return ratio < 1 ? 1 : ratio;
}

// Logs a loop time only when it beats the longest one so far. Callers start maxtime at -1, so the
// first loop is logged too: from -1, times of 12, 10 and 15 ticks log 12 and 15 and stay silent on
// 10.
void looptime(const char *what, clock_t start, long *maxtime) {
    clock_t cur = now_clock();
    long d = static_cast<long>(cur - start);
    if (d > *maxtime) {
        LKLOG(LOG_LEVEL_ERR, "CUR:0x%08lx,START:0x%08lx,DIFF:%lu(OLD:%ld)", static_cast<unsigned long>(cur),
              static_cast<unsigned long>(start), static_cast<unsigned long>(d), *maxtime);
        LKLOG(LOG_LEVEL_DETAIL, " renew max %s time(from %ld to %ld)[1sec=%ld]", what, *maxtime, d, tckconf);
        *maxtime = d;
    }
}

void thslooptime(clock_t start, long *maxtime) { looptime("sloop", start, maxtime); }
void thrlooptime(clock_t start, long *maxtime) { looptime("rloop", start, maxtime); }
void thwlooptime(clock_t start, long *maxtime) { looptime("wloop", start, maxtime); }

// Same running maximum as looptime, kept over all resources of the receive thread, plus a delay
// check on every call whether or not the maximum was beaten.
void threcvtime(const char *rsc, clock_t start, long *maxtime, int hbto) {
    clock_t cur = now_clock();
    long d = static_cast<long>(cur - start);
    if (d > *maxtime) {
        LKLOG(LOG_LEVEL_ERR, "RSC:%s,CUR:0x%08lx,START:0x%08lx,DIFF:%lu(OLD:%ld)", rsc,
              static_cast<unsigned long>(cur), static_cast<unsigned long>(start), static_cast<unsigned long>(d),
              *maxtime);
        LKLOG(LOG_LEVEL_DETAIL, " renew max recv time(from %ld to %ld)[1sec=%ld]", *maxtime, d, tckconf);
        *maxtime = d;
    }
    // Event 73 concerns the whole resource, so no server name is passed. The measured gap runs
    // from before the module request to after the last server was handled.
    delaywarn(rsc, nullptr, start, cur, hbto, 73);
}

// The status request record for resource i: every server's name, id and
// address in list order, everything else zero.
void fill_request(lankhb_list_head *plist, int i, std::vector<KHB_SVSTAT> &arr, KHB_RSCSTAT *rec) {
    lankhb_list_rsc *r = lankhb_rsc(plist, i);
    // The same vector serves one resource after another, so the previous answer must be wiped
    // first. It needs at least curnode entries, since the loop below fills one per server without
    // checking.
    std::memset(arr.data(), 0, arr.size() * sizeof(KHB_SVSTAT));
    for (int j = 0; j < plist->curnode; ++j) {
        lankhb_list_node *n = lankhb_node(plist, i, j);
        KHB_SVSTAT &e = arr[static_cast<size_t>(j)];
        std::memcpy(e.name, n->name, sizeof e.name);
        e.priority = n->priority;
        std::memcpy(e.ip, n->ip, sizeof e.ip);
    }
    std::memset(rec, 0, sizeof *rec);
    std::memcpy(rec->name, r->name, sizeof rec->name);
    rec->priority = r->priority;
    rec->cursv = plist->curnode;
    // The record only points into arr. The vector must not be resized or freed while rec is in
    // use, and the module's answer is read back from arr, not from rec.
    rec->svstat = arr.data();
}

// The entry of server j in the module's answer: same name and same id.
// `tag` names the request in the messages.
KHB_SVSTAT *match(lankhb_list_head *plist, int i, int j, std::vector<KHB_SVSTAT> &arr, const char *tag) {
    lankhb_list_rsc *r = lankhb_rsc(plist, i);
    lankhb_list_node *n = lankhb_node(plist, i, j);
    // Searches the whole answer instead of relying on position j. An entry with the right name but
    // another id is logged and skipped, so the search can still find a later one that fits.
    for (auto &e : arr) {
        if (strncmp(e.name, n->name, sizeof e.name) != 0) continue;
        if (e.priority == n->priority) return &e;
        LKLOG(LOG_LEVEL_ERR, "%s(sv:%s,invalid pri):pnode=%d,svstat=%d", tag, n->name, n->priority, e.priority);
    }
    LKLOG(LOG_LEVEL_ERR, "%s(not found):rsc=%s,sv=%s", tag, r->name, n->name);
    return nullptr;
}

// Exit handler run on both ways out of hbrecv. After a cancel this is the first attempt to stop
// receiving; after a signal stop hbrecv has already tried, so brecvhb is still set only if that
// attempt failed and this one is a second try. The flag is cleared only when the module accepts
// the request.
void recvthexit(lankhb_list_head *arg) {
    lankhb_list_head *plist = arg;
    if (plist->brecvhb) {
        if (khb_ioctl(plist, KHB_REQ_STOP_HBRECV, nullptr) != 0) {
            LKLOG(LOG_LEVEL_ERR, "STOP_HBRECV:failed(ret:%d,errno:%d)", -1, errno);
        } else {
            LKLOG(LOG_LEVEL_ERR, "STOP_HBRECV:success");
            plist->brecvhb = 0;
        }
    }
    LKLOG(LOG_LEVEL_INFO, "hbrecv() exit");
}

// Counterpart of recvthexit for hbsend, with the same rule: bsendhb stays set until a stop request
// succeeds, which makes this a second try after a signal stop.
void sendthexit(lankhb_list_head *arg) {
    lankhb_list_head *plist = arg;
    if (plist->bsendhb) {
        if (khb_ioctl(plist, KHB_REQ_STOP_HBSEND, nullptr) != 0) {
            LKLOG(LOG_LEVEL_ERR, "STOP_HBSEND:failed(ret:%d,errno:%d)", -1, errno);
        } else {
            LKLOG(LOG_LEVEL_ERR, "STOP_HBSEND:success");
            plist->bsendhb = 0;
        }
    }
    LKLOG(LOG_LEVEL_INFO, "hbsend() exit");
}

void watchthexit(lankhb_list_head *) { LKLOG(LOG_LEVEL_INFO, "hbwatch() exit"); }

// Closes what vtqhbperf_init opened at the start of hbperf, so it must run on each way out of that
// thread.
void perfthexit(lankhb_list_head *) {
    vtqhbperf_term();
    LKLOG(LOG_LEVEL_INFO, "hbperf() exit");
}

}  // namespace

// Only raises the request and wakes a sleeping worker; it does not wait for the thread to end. An
// index outside the token table returns EINVAL before anything is touched.
int lankhb_cancel(int which) {
    if (which < 0 || which >= LANKHB_TH_COUNT) return EINVAL;
    std::lock_guard lk(g_cancel[which].mu);
    g_cancel[which].cancelled = true;
    g_cancel[which].cv.notify_all();
    return 0;
}

// ------------------------------------------------------------ time-out and warnings
unsigned long lankhb_hbcl(int hbto, int ratio, long tck, int *sec) {
    // Turns the time-out from milliseconds into clock ticks. Bad ratio or tick values are replaced
    // first, as both are used as divisors below.
    if (ratio < 1) ratio = 1;
    if (tck < 1) tck = 100;
    // Rounds up to whole seconds. Example: hbto 1500 gives 2 s, ratio 3 makes it 6 s, and at 100
    // ticks per second the result is 600.
    long long s = (static_cast<long long>(hbto) + 999) / 1000;
    // The limit is tested by division before multiplying, so the product cannot exceed INT_MAX;
    // larger values are held at INT_MAX.
    if (s > INT_MAX / ratio)
        s = INT_MAX;
    else
        s *= ratio;
    // The caller gets the seconds with the ratio already applied (6 in the example above), which
    // is the value the messages show.
    if (sec != nullptr) *sec = static_cast<int>(s);
    if (s > INT_MAX / tck) return INT_MAX;
    return static_cast<unsigned long>(s * tck);
}

// Decides whether a gap deserves a warning; 0 means none. With hbcl 600 and rate 80 the threshold
// is 6 * 80 = 480: a gap of 479 is quiet and 480 to 600 returns eid. Above 600 event 73 is still
// reported, but 71 is dropped. A rate of 100 or more moves the threshold to the full time-out, and
// a negative rate counts as 0.
int lankhb_delay_event(unsigned long gap, unsigned long hbcl, int rate, int eid) {
    unsigned long threshold = rate > 99 ? hbcl : (hbcl / 100) * static_cast<unsigned long>(rate < 0 ? 0 : rate);
    if (gap < threshold) return 0;
    if (gap > hbcl) return eid == 73 ? 73 : 0;
    return eid;
}

// Measures end - start against the current time-out and logs an event if lankhb_delay_event picks
// one. The ratio is read afresh on each call, so a changed ratio applies at once. The result is 0
// whether or not a warning was written.
int delaywarn(const char *rsc, const char *sv, clock_t start, clock_t end, int hbto, int eid) {
    unsigned long gap = static_cast<unsigned long>(end - start);
    int sec = 0;
    unsigned long hbcl = lankhb_hbcl(hbto, read_ratio(), tckconf, &sec);
    int ev = lankhb_delay_event(gap, hbcl, warnrate, eid);
    if (ev == 0) return 0;
    // Ticks to milliseconds for the message: 480 ticks at 100 per second are 4800 ms.
    unsigned long gapms = gap * 1000UL / static_cast<unsigned long>(tckconf);
    // The two events take different argument lists: 71 carries the server name after the resource,
    // 73 does not. The order of arguments must stay in step with the event number.
    if (ev == 71) {
        log_write(phlankhblog, LOG_LEVEL_EVENT, 71, __FILE__, __LINE__, __func__, nullptr, rsc, sv != nullptr ? sv : "",
                  sec * 1000, gapms, warnrate);
        LKLOG(LOG_LEVEL_DETAIL, "DELAY(rate=%d,id=%d,time=%lu) : rsc=%s sv=%s", warnrate, ev, gap, rsc,
              sv != nullptr ? sv : "");
    } else {
        log_write(phlankhblog, LOG_LEVEL_EVENT, 73, __FILE__, __LINE__, __func__, nullptr, rsc, sec * 1000, gapms,
                  warnrate);
        LKLOG(LOG_LEVEL_DETAIL, "DELAY(rate=%d,id=%d,time=%lu) : rsc=%s", warnrate, ev, gap, rsc);
    }
    return 0;
}

long lankhb_dpwait_ms(int dpint, int dpretry) {
    // Multiplies in 64 bits so that two large int values do not overflow. The wait is at least one
    // second: 200 ms times 3 gives 1000, 500 ms times 5 gives 2500.
    long long total = static_cast<long long>(dpint) * dpretry;
    return total > 1000 ? total : 1000;
}

// ------------------------------------------------------------ status rules
int lankhb_rscstat_rule(lankhb_list_head *plist, int i) {
    // The loop only collects facts about the servers; the order of the tests after it ranks them.
    // UNKNOWN counts as down, just like OFFLINE.
    bool own_down = false, other_down = false, any_online = false, any_unused = false;
    for (int j = 0; j < plist->curnode; ++j) {
        lankhb_list_node *n = lankhb_node(plist, i, j);
        if (n->stat == VTQ_STATUS_OFFLINE || n->stat == VTQ_STATUS_UNKNOWN) {
            if (n->priority == plist->mypri)
                own_down = true;
            else
                other_down = true;
        } else if (n->stat == VTQ_STATUS_ONLINE) {
            any_online = true;
        } else if (n->stat == VTQ_STATUS_UNUSED) {
            any_unused = true;
        }
    }
    // The worst finding wins. If the own server is down the result is ERROR, even if others are
    // down as well; if the own server is ONLINE and one other is OFFLINE it is CAUTION. With no
    // servers in the list no test matches and the result is UNKNOWN.
    if (own_down) return VTQ_STATUS_ERROR;
    if (other_down) return VTQ_STATUS_CAUTION;
    if (any_online) return VTQ_STATUS_NORMAL;
    if (any_unused) return VTQ_STATUS_UNUSED;
    return VTQ_STATUS_UNKNOWN;
}

// Recomputes a resource's status from its node entries and publishes it. Callers must have stored
// the new node status first, because the rule reads it from the table. The worker threads reach
// this with g_statmutex held.
int setrscstat(lankhb_list_head *plist, lankhb_list_rsc *prsc) {
    int i = 0;
    while (i < plist->currsc && lankhb_rsc(plist, i) != prsc) ++i;
    // The rule works by index, so the pointer is looked up first. A resource that is not in the
    // list is ignored, and the caller still gets 0.
    if (i == plist->currsc) return 0;
    int st = lankhb_rscstat_rule(plist, i);
    static const struct {
        int st;
        const char *word;
    } words[] = {{VTQ_STATUS_ERROR, "ERROR"},
                 {VTQ_STATUS_CAUTION, "CAUTION"},
                 {VTQ_STATUS_NORMAL, "NORMAL"},
                 {VTQ_STATUS_UNUSED, "UNUSED"},
                 {VTQ_STATUS_UNKNOWN, "UNKNOWN"}};
    const char *word = "UNKNOWN";
    for (auto &w : words)
        if (w.st == st) word = w.word;
    LKLOG(LOG_LEVEL_ERR, "rsc(%s) status change to %s", prsc->name, word);
    // The local copy is set before the shared one and is kept even if the shared write fails,
    // which is only logged.
    prsc->stat = st;
    int ret = shmnm_setrscstat("lankhb", prsc->name, st);
    if (ret != 0) LKLOG(LOG_LEVEL_ERR, "shmnm_setrscstat(LANKHB,%s,%d) failed(ret:%d)", prsc->name, st, ret);
    return 0;
}

// Applies one server's answer from the module to the node table and the shared status. It handles
// three things in turn: network status, receive times, and heartbeat status, the last only while
// the global clstat is 1. hbrecv calls it with g_statmutex held. It also overwrites psv->stat with
// the status it settled on.
int hbdata(lankhb_list_head *plist, lankhb_list_rsc *prsc, lankhb_list_node *pnode, KHB_SVSTAT *psv) {
    bool change = false;
    // network status
    int tnw = VTQ_STATUS_UNKNOWN;
    int ret = shmnm_getrscsvstat_nw("lankhb", prsc->name, pnode->priority, &tnw);
    if (ret != 0) {
        LKLOG(LOG_LEVEL_ERR, "shmnm_getrscsvstat_nw(rsc:%s,nodeid:%d) failed(ret:%d)", prsc->name, pnode->priority,
              ret);
        tnw = VTQ_STATUS_UNKNOWN;
    }
    // A server that announces it is dying or down was still heard over the network, so for the
    // network status it counts as ONLINE.
    int nw = psv->stat == KHB_STAT_DYING || psv->stat == KHB_STAT_DOWN ? VTQ_STATUS_ONLINE : psv->stat;
    // Compared with the shared value just read, not with pnode->stat_nw. After a failed read tnw
    // is UNKNOWN, so a known status is written again.
    if (nw != tnw) {
        ret = shmnm_setrscsvstat_nw("lankhb", prsc->name, pnode->priority, nw);
        if (ret != 0)
            LKLOG(LOG_LEVEL_ERR, "shmnm_setrscsvstat_nw(rsc:%s,nodeid:%d) failed(ret:%d)", prsc->name,
                  pnode->priority, ret);
        pnode->stat_nw = nw;
        LKLOG(LOG_LEVEL_ERR, "rsc(%s)/node(%s(%d)) : %d -> %d (NW)", prsc->name, pnode->name, pnode->priority, tnw, nw);
        change = true;
    }
    // times
    clock_t last = 0, cur = 0;
    // A lastrecv of 0 means nothing was heard from that server since the
    // module started: it is no time, and must not count as a sign of life at
    // the clock's origin.
    if (psv->stat != VTQ_STATUS_OFFLINE && psv->lastrecv != 0) {
        last = pnode->lastrecv;
        // Converts the module's ticks to the unit of now_clock, so that hbcheck can subtract the
        // two. Example: 123450 at kernel_hz 1000 becomes 12345 at tckconf 100. The product is
        // formed in 64 bits, and a kernel_hz of 0 yields 0 instead of a division by zero.
        cur = kernel_hz == 0 ? 0
                             : static_cast<clock_t>(static_cast<uint64_t>(psv->lastrecv) *
                                                    static_cast<uint64_t>(tckconf) / static_cast<uint64_t>(kernel_hz));
        LKLOG(LOG_LEVEL_FINE, "*** lastcl=%lu (old) ==> curcl=%lu (new). ***", static_cast<unsigned long>(last),
              static_cast<unsigned long>(cur));
        if (cur != last) pnode->lastrecv = cur;
        // lastonline follows lastrecv except when the server reports clstat 2. Such a server is
        // still heard, but its heartbeat clock stops advancing, so hbcheck can time it out while
        // the network status stays ONLINE.
        if (psv->clstat != 2) pnode->lastonline = cur;
    }
    // heartbeat status
    if (clstat == 1) {
        int t = VTQ_STATUS_UNKNOWN;
        ret = shmnm_getrscsvstat("lankhb", prsc->name, pnode->priority, &t);
        if (ret != 0) {
            LKLOG(LOG_LEVEL_ERR, "shmnm_getrscsvstat(rsc:%s,nodeid:%d) failed(ret:%d)", prsc->name, pnode->priority,
                  ret);
            t = VTQ_STATUS_UNKNOWN;
        }
        int notice = 0;
        // From here st becomes the new status and t is the shared one; setting st = t means "leave
        // as it is". notice records why a server went OFFLINE: 1 for a down message, 2 for a dying
        // message.
        int st = psv->stat;
        if (st == KHB_STAT_DOWN) {
            if (t != VTQ_STATUS_OFFLINE)
                LKLOG(LOG_LEVEL_ERR, "receive down notify : rsc(%s)/node(%s)", prsc->name, pnode->name);
            st = VTQ_STATUS_OFFLINE;
            notice = 1;
        } else if (st == KHB_STAT_DYING) {
            // The lock covers the reload and both reads, so the two settings come from the same
            // load. hbrecv already holds g_statmutex here, so the lock order is g_statmutex, then
            // g_confmutex; taking them the other way round elsewhere could deadlock.
            pthread_mutex_lock(&g_confmutex);
            ret = xmllib_reload_config();
            if (ret != 0) LKLOG(LOG_LEVEL_ERR, "xmllib_reload_config() failed(ret:%d)", ret);
            int down = lankhb_get_int("/root/cluster/downnotify", 1);
            int dying = lankhb_get_int("/root/cluster/dyingnotify/use", 0);
            pthread_mutex_unlock(&g_confmutex);
            LKLOG(LOG_LEVEL_FINE, "downnotify:%d,dyingnotify:%d", down, dying);
            // A dying message takes the server OFFLINE only if both settings are non-zero.
            // Otherwise the status stays as it was.
            if (down != 0 && dying != 0) {
                if (t != VTQ_STATUS_OFFLINE)
                    LKLOG(LOG_LEVEL_ERR, "receive dying notify : rsc(%s)/node(%s)", prsc->name, pnode->name);
                st = VTQ_STATUS_OFFLINE;
                notice = 2;
            } else {
                st = t;
            }
        } else if (psv->clstat != 1) {
            // A server that is neither down nor dying changes status only while it reports clstat
            // 1; any other value leaves the shared status alone.
            st = t;
        }
        psv->stat = st;
        if (st != t) {
            ret = shmnm_setrscsvstat("lankhb", prsc->name, pnode->priority, st);
            if (ret != 0)
                LKLOG(LOG_LEVEL_ERR, "shmnm_setrscsvstat(rsc:%s,nodeid:%d) failed(ret:%d)", prsc->name,
                      pnode->priority, ret);
            // Must come before setrscstat, which derives the resource status from this field.
            pnode->stat = st;
            LKLOG(LOG_LEVEL_ERR, "rsc(%s)/node(%s(%d)) : %d -> %d", prsc->name, pnode->name, pnode->priority, t, st);
            setrscstat(plist, prsc);
            // Only an announced stop is recorded here, under the server's name without the
            // resource. Time-outs found by hbcheck do not pass this way.
            if (st == VTQ_STATUS_OFFLINE && notice != 0) {
                ret = shmnm_setdownnotifystat(pnode->name, notice);
                if (ret != 0) LKLOG(LOG_LEVEL_ERR, "shmnm_setdowntotifystat(%s) failed(ret:%d)", pnode->name, ret);
            }
            change = true;
        } else if (t == VTQ_STATUS_ONLINE && psv->clstat == 1) {
            // Server still ONLINE: warn if the time between the previous and the newest heartbeat
            // came close to the time-out. If the times were skipped above, both are 0 and the gap
            // is 0.
            delaywarn(prsc->name, pnode->name, last, cur, plist->hbto, 71);
        }
    }
    // One signal covers a network change, a heartbeat change or both.
    if (change) {
        ret = sem_set_statchange(1);
        if (ret != 0) LKLOG(LOG_LEVEL_ERR, "sem_set_statchange() failed(ret:%d)", ret);
    }
    return 0;
}

// Finds servers that have gone silent, which hbdata cannot see because it only handles what the
// module reports. hbwatch runs it, or hbrecv when there is no watch thread, in both cases under
// g_statmutex.
int hbcheck(lankhb_list_head *plist) {
    int sec = 0;
    int ratio = read_ratio();
    unsigned long hbcl = lankhb_hbcl(plist->hbto, ratio, tckconf, &sec);
    LKLOG(LOG_LEVEL_TRACE, "HBTO(sec):%d,RATIO:%d,HBCL(clock):%lu", sec, ratio, hbcl);
    bool change = false;
    for (int i = 0; i < plist->currsc; ++i) {
        lankhb_list_rsc *r = lankhb_rsc(plist, i);
        for (int j = 0; j < plist->curnode; ++j) {
            lankhb_list_node *n = lankhb_node(plist, i, j);
            clock_t now = now_clock();
            // Only entries that are ONLINE are examined, so a server that has been marked OFFLINE
            // is not reported again on the next pass.
            if (n->stat_nw == VTQ_STATUS_ONLINE) {
                unsigned long diff = static_cast<unsigned long>(now - n->lastrecv);
                // The gap must exceed the limit: with hbcl 600, a silence of 600 ticks is still
                // accepted and 601 is a time-out.
                if (diff > hbcl) {
                    LKLOG(LOG_LEVEL_ERR, "**NW_TIMEOUT(cur:0x%08lx,last:0x%08lx,diff:%lu,hbto:%d,tck:%ld/sec)",
                          static_cast<unsigned long>(now), static_cast<unsigned long>(n->lastrecv), diff, sec, tckconf);
                    int ret = shmnm_setrscsvstat_nw("lankhb", r->name, n->priority, VTQ_STATUS_OFFLINE);
                    if (ret != 0)
                        LKLOG(LOG_LEVEL_ERR, "shmnm_setrscsvstat_nw(rsc:%s,nodeid:%d) failed(ret:%d)", r->name,
                              n->priority, ret);
                    n->stat_nw = VTQ_STATUS_OFFLINE;
                    LKLOG(LOG_LEVEL_ERR, "rsc(%s)/node(%s(%d)) -> OFFLINE(NW)", r->name, n->name, n->priority);
                    change = true;
                }
            }
            if (n->stat == VTQ_STATUS_ONLINE) {
                int cs = clstat;
                // With clstat 3 the heartbeat status is frozen, however long the silence. The
                // network check above is not affected by clstat.
                if (cs == 3) {
                    LKLOG(LOG_LEVEL_TRACE, "no change rscsvstat(clstat=%d)", cs);
                } else if (cs == 2) {
                    // With clstat 2 the entry goes OFFLINE at once, without looking at the time.
                    // Only the local table changes: no shared status is written and no change is
                    // signalled.
                    n->stat = VTQ_STATUS_OFFLINE;
                    LKLOG(LOG_LEVEL_ERR, "rsc(%s)/node(%s(%d)) -> OFFLINE", r->name, n->name, n->priority);
                } else {
                    // Uses lastonline where the network check uses lastrecv, so the two statuses
                    // can time out at different moments.
                    unsigned long diff = static_cast<unsigned long>(now - n->lastonline);
                    if (diff > hbcl) {
                        LKLOG(LOG_LEVEL_ERR, "**TIMEOUT(cur:0x%08lx,last:0x%08lx,diff:%lu,hbto:%d,tck:%ld/sec)",
                              static_cast<unsigned long>(now), static_cast<unsigned long>(n->lastonline), diff, sec,
                              tckconf);
                        int ret = shmnm_setrscsvstat("lankhb", r->name, n->priority, VTQ_STATUS_OFFLINE);
                        if (ret != 0)
                            LKLOG(LOG_LEVEL_ERR, "shmnm_setrscsvstat(rsc:%s,nodeid:%d) failed(ret:%d)", r->name,
                                  n->priority, ret);
                        n->stat = VTQ_STATUS_OFFLINE;
                        LKLOG(LOG_LEVEL_ERR, "rsc(%s)/node(%s(%d)) -> OFFLINE", r->name, n->name, n->priority);
                        // Runs after n->stat was set, since the resource status is computed from
                        // it.
                        setrscstat(plist, r);
                        change = true;
                    }
                }
            }
        }
    }
    if (change) {
        int ret = sem_set_statchange(1);
        if (ret != 0) LKLOG(LOG_LEVEL_ERR, "sem_set_statchange() failed(ret:%d)", ret);
    }
    return 0;
}

// ------------------------------------------------------------ threads
void *hbrecv(void *arg) {
    auto *plist = static_cast<lankhb_list_head *>(arg);
    // A condition signal is not remembered if no thread is waiting yet. The pause gives a waiter
    // on rcond time to get there before the signal below.
    sleep_ms(100);
    int ret = pthread_mutex_lock(&rmutex);
    if (ret != 0) LKLOG(LOG_LEVEL_ERR, "pthread_mutex_lock() failed(ret:%d,errno:%d)", ret, errno);
    ret = pthread_cond_signal(&rcond);
    if (ret != 0) LKLOG(LOG_LEVEL_ERR, "pthread_cond_signal() failed(ret:%d,errno:%d)", ret, errno);
    ret = pthread_mutex_unlock(&rmutex);
    if (ret != 0) LKLOG(LOG_LEVEL_ERR, "pthread_mutex_unlock() failed(ret:%d,errno:%d)", ret, errno);
    bool canceled = false;
    // A failure here is not fatal: brecvhb stays 0 and the main loop asks again on each cycle.
    if (khb_ioctl(plist, KHB_REQ_START_HBRECV, nullptr) == 0) {
        plist->brecvhb = 1;
        LKLOG(LOG_LEVEL_ERR, "START_HBRECV:success");
    } else {
        LKLOG(LOG_LEVEL_ERR, "START_HBRECV:failed(ret:%d,errno:%d)", -1, errno);
    }
    // Both flags keep repeated failures from filling the log: the first is written at ERR, later
    // ones at DETAIL. After failed status requests the first success is written at ERR too, so the
    // recovery shows.
    bool fstart = false, prevret = false;
    long maxloop = -1, maxrsc = -1;
    std::vector<KHB_SVSTAT> arr;
    for (;;) {
        clock_t cycle = now_clock();
        if (!plist->brecvhb) {
            if (khb_ioctl(plist, KHB_REQ_START_HBRECV, nullptr) == 0) {
                plist->brecvhb = 1;
                LKLOG(LOG_LEVEL_INFO, "START_HBRECV:success");
            } else {
                LKLOG(fstart ? LOG_LEVEL_DETAIL : LOG_LEVEL_ERR, "START_HBRECV:failed(ret:%d,errno:%d)", -1, errno);
                fstart = true;
            }
        }
        // There are two ways to stop: a cancel sets canceled and leads to PTHREAD_CANCELED, while
        // bsigrecv ends the loop with the normal return value.
        if (test_cancel(LANKHB_TH_RECV)) {
            canceled = true;
            break;
        }
        if (bsigrecv) break;
        bool alloc_ok = true;
        try {
            // Sized anew on each cycle to the current curnode. If memory is short only the status
            // requests are skipped; the time-out check and the sleep below still run, so the loop
            // neither spins nor ends.
            arr.assign(static_cast<size_t>(plist->curnode), KHB_SVSTAT{});
        } catch (const std::bad_alloc &) {
            alloc_ok = false;
        }
        if (!alloc_ok) {
            LKLOG(LOG_LEVEL_ERR, "malloc(KHB_SVSTAT) failed(ret:%d,errno:%d)", -1, ENOMEM);
        } else {
            for (int i = 0; i < plist->currsc; ++i) {
                lankhb_list_rsc *r = lankhb_rsc(plist, i);
                clock_t rstart = now_clock();
                KHB_RSCSTAT rec;
                fill_request(plist, i, arr, &rec);
                LKLOG(LOG_LEVEL_FINE, "GET_RSCSTAT:start");
                if (khb_ioctl(plist, KHB_REQ_GET_RSCSTAT, &rec) != 0) {
                    LKLOG(prevret ? LOG_LEVEL_DETAIL : LOG_LEVEL_ERR, "GET_RSCSTAT:failed(ret:%d,errno:%d)", -1,
                          errno);
                    prevret = true;
                    // Goes on with the next resource. The receive time of a failed request is not
                    // measured.
                    continue;
                }
                LKLOG(prevret ? LOG_LEVEL_ERR : LOG_LEVEL_DETAIL, "GET_RSCSTAT:success");
                prevret = false;
                for (int j = 0; j < plist->curnode; ++j) {
                    KHB_SVSTAT *e = match(plist, i, j, arr, "GET_RSCSTAT");
                    if (e == nullptr) continue;
                    lankhb_list_node *n = lankhb_node(plist, i, j);
                    LKLOG(LOG_LEVEL_FINE, "hbdata:sv=%s,pri=%d", n->name, n->priority);
                    // Taken per server and not around the module request, so hbwatch is not held
                    // up while the module answers.
                    pthread_mutex_lock(&g_statmutex);
                    hbdata(plist, r, n, e);
                    pthread_mutex_unlock(&g_statmutex);
                }
                threcvtime(r->name, rstart, &maxrsc, plist->hbto);
            }
        }
        // Without a watch thread this loop has to look for time-outs itself.
        if (!bwatchth) {
            pthread_mutex_lock(&g_statmutex);
            hbcheck(plist);
            pthread_mutex_unlock(&g_statmutex);
        }
        if (cancellable_sleep(LANKHB_TH_RECV, plist->hbint)) {
            canceled = true;
            break;
        }
        // The cycle includes the sleep, so the logged maximum is normally at least hbint.
        thrlooptime(cycle, &maxloop);
    }
    // Signal stop: ask the module to stop receiving now. A cancelled thread skips this and leaves
    // the request to recvthexit.
    if (!canceled) {
        LKLOG(LOG_LEVEL_ERR, "SIGUSR1 already received");
        if (plist->brecvhb) {
            if (khb_ioctl(plist, KHB_REQ_STOP_HBRECV, nullptr) != 0) {
                LKLOG(LOG_LEVEL_ERR, "STOP_HBRECV:failed(ret:%d,errno:%d)", -1, errno);
            } else {
                LKLOG(LOG_LEVEL_ERR, "STOP_HBRECV:success");
                plist->brecvhb = 0;
            }
        }
    }
    recvthexit(plist);
    return canceled ? PTHREAD_CANCELED : g_thret;
}

void *hbsend(void *arg) {
    auto *plist = static_cast<lankhb_list_head *>(arg);
    bool canceled = false;
    for (;;) {
        // Sending does not start until bhbsend is set; it is polled once a second. On a signal the
        // thread leaves this loop uncancelled, and the main loop below then ends at its first
        // test.
        if (bhbsend) {
            LKLOG(LOG_LEVEL_ERR, "START: hbsend");
            break;
        }
        if (bsigrecv) {
            LKLOG(LOG_LEVEL_ERR, "SIGUSR1 already received");
            break;
        }
        if (cancellable_sleep(LANKHB_TH_SEND, 1000)) {
            canceled = true;
            break;
        }
    }
    bool fstart = false, prevret = false;
    long maxloop = -1;
    // A cancel during the wait above skips the loop, so the module is not asked to start sending.
    while (!canceled) {
        LKLOG(LOG_LEVEL_FINE, "hbsend:main loop");
        if (bsigrecv) break;
        clock_t cycle = now_clock();
        int ratio = read_ratio();
        // The module is told only about a changed ratio. oldratio moves on only after success, so
        // a failed request is repeated on the next cycle.
        if (ratio != oldratio) {
            KHB_TORATIO tr{};
            tr.toratio = ratio;
            if (khb_ioctl(plist, KHB_REQ_SET_TORATIO, &tr) == 0) {
                LKLOG(LOG_LEVEL_ERR, "SET_TORATIO:[%d]->[%d]", oldratio, ratio);
                oldratio = ratio;
                prevret = false;
            } else {
                LKLOG(prevret ? LOG_LEVEL_DETAIL : LOG_LEVEL_ERR, "SET_TORATIO:failed(ret:%d,errno:%d)", -1, errno);
                prevret = true;
            }
        }
        // Comes after the ratio request, so on the first cycle a new ratio is offered to the
        // module before sending starts. A failed start is tried again on each cycle.
        if (!plist->bsendhb) {
            if (khb_ioctl(plist, KHB_REQ_START_HBSEND, nullptr) == 0) {
                LKLOG(LOG_LEVEL_INFO, "START_HBSEND:success");
                plist->bsendhb = 1;
            } else {
                LKLOG(fstart ? LOG_LEVEL_DETAIL : LOG_LEVEL_ERR, "START_HBSEND:failed(ret:%d,errno:%d)", -1, errno);
                fstart = true;
            }
        }
        if (test_cancel(LANKHB_TH_SEND)) {
            canceled = true;
            break;
        }
        // Second look at the signal flag, so that a stop that came in during the requests does not
        // have to wait out the hbint sleep.
        if (bsigrecv) break;
        if (cancellable_sleep(LANKHB_TH_SEND, plist->hbint)) {
            canceled = true;
            break;
        }
        thslooptime(cycle, &maxloop);
    }
    if (!canceled) {
        LKLOG(LOG_LEVEL_ERR, "SIGUSR1 already received");
        if (plist->bsendhb) {
            if (khb_ioctl(plist, KHB_REQ_STOP_HBSEND, nullptr) != 0) {
                LKLOG(LOG_LEVEL_ERR, "STOP_HBSEND:failed(ret:%d,errno:%d)", -1, errno);
            } else {
                LKLOG(LOG_LEVEL_ERR, "STOP_HBSEND:success");
                plist->bsendhb = 0;
            }
        }
    }
    sendthexit(plist);
    return canceled ? PTHREAD_CANCELED : g_thret;
}

void *hbwatch(void *arg) {
    auto *plist = static_cast<lankhb_list_head *>(arg);
    long maxloop = -1;
    bool canceled = false;
    for (;;) {
        clock_t cycle = now_clock();
        if (test_cancel(LANKHB_TH_WATCH)) {
            canceled = true;
            break;
        }
        if (bsigrecv) {
            LKLOG(LOG_LEVEL_ERR, "SIGUSR1 already received");
            break;
        }
        // Sleeping before the check gives the receive thread one interval to record heartbeats
        // before the first verdict.
        if (cancellable_sleep(LANKHB_TH_WATCH, plist->hbint)) {
            canceled = true;
            break;
        }
        // hbrecv changes the same node entries through hbdata under this lock, so a status and its
        // time stamps must not be read halfway through an update.
        pthread_mutex_lock(&g_statmutex);
        hbcheck(plist);
        pthread_mutex_unlock(&g_statmutex);
        thwlooptime(cycle, &maxloop);
    }
    watchthexit(plist);
    return canceled ? PTHREAD_CANCELED : g_thret;
}

void *hbperf(void *arg) {
    auto *plist = static_cast<lankhb_list_head *>(arg);
    // Paired with perfthexit after the loop; the loop is left only by break, so that call is
    // reached.
    vtqhbperf_init("lankhb");
    bool canceled = false;
    {
        std::vector<KHB_SVSTAT> arr;  // kept for the thread's life
        bool prevret = false;
        for (;;) {
            if (test_cancel(LANKHB_TH_PERF)) {
                canceled = true;
                break;
            }
            if (bsigrecv) {
                LKLOG(LOG_LEVEL_ERR, "SIGUSR1 already received");
                break;
            }
            // Allocated once and then reused. After a failure the thread sleeps one perfint and
            // tries again, so memory shortage delays the figures but does not end the thread.
            if (arr.empty() && plist->curnode > 0) {
                try {
                    arr.resize(static_cast<size_t>(plist->curnode));
                } catch (const std::bad_alloc &) {
                    LKLOG(LOG_LEVEL_ERR, "malloc(KHB_SVSTAT) failed(ret:%d,errno:%d)", -1, ENOMEM);
                    if (cancellable_sleep(LANKHB_TH_PERF, plist->perfint)) {
                        canceled = true;
                        break;
                    }
                    continue;
                }
            }
            // Sleeps first, so the first request is made one perfint after the start.
            if (cancellable_sleep(LANKHB_TH_PERF, plist->perfint)) {
                canceled = true;
                break;
            }
            for (int i = 0; i < plist->currsc; ++i) {
                lankhb_list_rsc *r = lankhb_rsc(plist, i);
                KHB_RSCSTAT rec;
                // g_statmutex is not taken: this loop reads names, ids and addresses from the
                // table but no status or receive time.
                fill_request(plist, i, arr, &rec);
                LKLOG(LOG_LEVEL_FINE, "GET_RSCSTAT_ANC_CLEAR_PERF:start");
                if (khb_ioctl(plist, KHB_REQ_GET_RSCSTAT_AND_CLEAR_PERF, &rec) != 0) {
                    LKLOG(prevret ? LOG_LEVEL_DETAIL : LOG_LEVEL_ERR,
                          "GET_RSCSTAT_AND_CLEAR_PERF:failed(ret:%d,errno:%d)", -1, errno);
                    prevret = true;
                    // No figures are written for this resource in this round; the next resource is
                    // still tried.
                    continue;
                }
                LKLOG(prevret ? LOG_LEVEL_ERR : LOG_LEVEL_DETAIL, "GET_RSCSTAT_AND_CLEAR_PERF:success");
                prevret = false;
                for (int j = 0; j < plist->curnode; ++j) {
                    KHB_SVSTAT *e = match(plist, i, j, arr, "GET_RSCSTAT_AND_CLEAR_PERF");
                    if (e == nullptr) continue;
                    lankhb_list_node *n = lankhb_node(plist, i, j);
                    LKLOG(LOG_LEVEL_FINE, "vtqhbperf_write:sv=%s,pri=%d", n->name, n->priority);
                    // the own server shows only where it has an address on the resource
                    vtqhbperf_write("lankhb", r->name, r->myip[0] != '\0' ? r->myname : "", n->name,
                                    &e->perf_info.recv_data, &e->perf_info.send_data);
                }
            }
        }
    }
    perfthexit(plist);
    return canceled ? PTHREAD_CANCELED : g_thret;
}

void *dpsend(void *arg) {
    // One-shot thread: a single request hands interval and count to the module, which needs no
    // loop and no cancel point here. If the request fails the thread ends at once without waiting.
    auto *plist = static_cast<lankhb_list_head *>(arg);
    KHB_SEND_DOWNHB dp{};
    dp.interval = plist->dpint;
    dp.count = plist->dpretry;
    if (khb_ioctl(plist, KHB_REQ_SEND_DOWNHB, &dp) != 0) {
        LKLOG(LOG_LEVEL_ERR, "SEND_DOWNHB:failed(ret:%d,errno:%d)", -1, errno);
        return g_thret;
    }
    LKLOG(LOG_LEVEL_ERR, "SEND_DOWNHB:success");
    // Keeps the thread alive for the time the packets need, interval times count and at least a
    // second, so its end can be taken as the end of that period.
    sleep_ms(lankhb_dpwait_ms(plist->dpint, plist->dpretry));
    return g_thret;
}

// ------------------------------------------------------------ double-NUL lists
const char *mszfirst(const char *msz) {
    // An empty list is two NUL bytes. The second byte is read only if the first is NUL, so a
    // non-empty string is not examined any further.
    if (msz == nullptr || (msz[0] == '\0' && msz[1] == '\0')) return nullptr;
    return msz;
}

// Steps over one string and its NUL. In "a\0bc\0\0" it leads from "a" to "bc", and from "bc" to
// null, because the next byte is the closing NUL. sz must point into such a list; after a plain
// string the byte behind its end would be read.
const char *msznext(const char *sz) {
    if (sz == nullptr || (sz[0] == '\0' && sz[1] == '\0')) return nullptr;
    const char *p = sz + std::strlen(sz) + 1;
    return *p == '\0' ? nullptr : p;
}

// Size in bytes with both closing NULs, as needed to copy the list. For "a\0bc\0\0" p moves to
// offset 2, then to 5, where the closing NUL stands, and the result is 6. An empty list counts 2
// bytes, a null pointer 0.
int mszsize(const char *msz) {
    if (msz == nullptr) return 0;
    const char *p = msz;
    if (p[0] == '\0' && p[1] == '\0') return 2;
    for (;;) {
        p += std::strlen(p) + 1;
        if (*p == '\0') return static_cast<int>(p - msz) + 1;
    }
}

// Number of strings in the list, walking it as mszsize does: "a\0bc\0\0" gives 2. Null and an
// empty list both give 0 and are sorted out first, because the loop counts before it tests.
int mszstrn(const char *msz) {
    if (msz == nullptr || (msz[0] == '\0' && msz[1] == '\0')) return 0;
    int n = 0;
    const char *p = msz;
    for (;;) {
        ++n;
        p += std::strlen(p) + 1;
        if (*p == '\0') return n;
    }
}
