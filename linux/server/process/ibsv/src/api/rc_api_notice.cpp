// Requests 84 (the configuration changed: reload it and rebuild the cache)
// and 85 (the local server's cluster state changed). Both answer at once and
// leave the work to a detached thread.
#include <pthread.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "ibsv.h"
#include "rc_common.h"
#include "rc_talk.h"
#include "ibsv_cachectrl.h"
#include "rc_api.h"
#include "rc_api_trace.h"
#include "rc_trace.h"
#include "vtqapicl.h"
#include "vtqxml.h"

namespace {

constexpr const char *kFile = "src/api";

// Ties the category name passed to rc_load_policies() and rc_unload_policies() to its index in
// init[], where nonzero marks the category as loaded.
struct Category {
    const char *name;
    _init_type flag;
};
// Unload order; the load runs the other way round.
constexpr Category kCategories[] = {
    {"resource", LOAD_POLICY_RSC}, {"monitor", LOAD_POLICY_MON},     {"networkpartition", LOAD_POLICY_NP},
    {"heartbeat", LOAD_POLICY_HB}, {"forcestop", LOAD_POLICY_FST},
};

// Rebuilds run one at a time: a request that comes while one runs is merged
// into one more rebuild after it (the configuration may have changed again
// after the running one read it).
std::mutex g_rebuild_mu;
// Signalled when g_rebuild_running drops to false; rc_api_chgconf_wait() sleeps on it.
std::condition_variable g_rebuild_cv;
// Guarded by g_rebuild_mu. The worker clears it under the same lock hold in which it found nothing
// pending, so a new request is either picked up by the worker's loop or starts a new thread.
bool g_rebuild_running = false;
// A flag, not a counter, also under g_rebuild_mu: three requests during one rebuild lead to a
// single further rebuild.
bool g_rebuild_pending = false;

// One rebuild: 0, or -1 when the daemon must stop (the stop flag is set).
int rebuild() {
    const char *func = "rc_chgconf_notice_thread";
    rc_trace(8, 0, kFile, __LINE__, func, "configuration rebuild start.");
    for (const auto &c : kCategories) {
        // A category that is not loaded is not unloaded, but the load loop below still loads it.
        if (!init[c.flag]) continue;
        rc_unload_policies(c.name);
        init[c.flag] = 0;
    }
    int ret = xmllib_reload_config();
    if (ret != VTQ_XMLERR_SUCCESS) {
        rc_trace(1, 0, kFile, __LINE__, func, "xmllib_reload_config() failed(%d).", ret);
        gibsvtermflag = 1;
        return -1;
    }
    // Counts from index 4 (forcestop) down to 0 (resource). If monitor fails at index 1, the three
    // categories loaded before it keep their init flag at 1, while monitor and resource stay at 0.
    for (int i = static_cast<int>(sizeof kCategories / sizeof kCategories[0]) - 1; i >= 0; --i) {
        ret = rc_load_policies(kCategories[i].name);
        if (ret != 0) {
            rc_trace(1, 0, kFile, __LINE__, func, "rc_load_policies() failed. (ret=%d type=%s)", ret,
                     kCategories[i].name);
            gibsvtermflag = 1;
            return -1;
        }
        init[kCategories[i].flag] = 1;
    }
    int result = 0;
    // Held until the peer settings are done, so rc_chgclsstat_notice_thread(), which takes the
    // same mutex, cannot mark cache entries while the cache is torn down and recreated.
    pthread_mutex_lock(&ibsv_cachectl_mutex);
    ibsv_disconnect_allsrv();
    ibsv_cache_zeroclear();
    ret = ibsv_cache_create();
    if (ret != 0) {
        rc_trace(1, 0, kFile, __LINE__, func, "ibsv_cache_create() failed(%d).", ret);
        gibsvtermflag = 1;
        // The failure is recorded rather than returned here, so that control still reaches the
        // unlock at the end.
        result = -1;
    } else {
        ibsv_connect_allsrv();
        rc_trace(4, 0, kFile, __LINE__, func, "config changed, cache recreated.");
    }
    int tout = 0;
    int size = sizeof tout;
    const char *path = "/root/cluster/api/timeout";
    ret = xmllib_get_value(path, VTQ_XMLTYPE_INT, &tout, &size);
    if (ret != VTQ_XMLERR_SUCCESS) {
        rc_trace(1, 0, kFile, __LINE__, func, "xmllib_get_value(%s) failed(%#x).", path, static_cast<unsigned>(ret));
        // An unreadable timeout does not fail the rebuild; 180 is used in its place.
        tout = 180;
    }
    ret = rc_apiclw_settout(tout);
    if (ret != 0) rc_trace(1, 0, kFile, __LINE__, func, "apicl_settout(%d) failed(%#x).", tout, static_cast<unsigned>(ret));
    // A new configuration: its back-off window, and no peer's past failure.
    rc_apiclw_reset_peers();
    ibsv_peer_settings();
    pthread_mutex_unlock(&ibsv_cachectl_mutex);
    return result;
}

void *rc_chgconf_notice_thread(void *param) {
    (void)param;
    // The requester holds this mutex while it starts the thread, so the worker waits here until
    // g_rebuild_running is true. Without that, a quick worker could clear the flag first and the
    // requester would then set it with no thread behind it.
    std::unique_lock<std::mutex> lk(g_rebuild_mu);
    while (g_rebuild_pending) {
        // Cleared before the lock is released: a request arriving during the rebuild sets it again
        // and the loop makes another pass.
        g_rebuild_pending = false;
        lk.unlock();
        // The lock is not held during the rebuild, so requests can be merged without waiting for
        // it. Once the stop flag is set, the rebuild is skipped and counts as failed.
        int ret = gibsvtermflag.load() != 0 ? -1 : rebuild();
        lk.lock();
        if (ret != 0) g_rebuild_pending = false;  // stopping: nothing more to rebuild
    }
    g_rebuild_running = false;
    g_rebuild_cv.notify_all();
    return nullptr;
}

void *rc_chgclsstat_notice_thread(void *param) {
    const char *func = "rc_chgclsstat_notice_thread";
    if (param == nullptr) {
        rc_trace(1, 0, kFile, __LINE__, func, "param is NULL.");
        return nullptr;
    }
    unsigned int action = 0;
    std::memcpy(&action, param, 4);
    pthread_mutex_lock(&ibsv_cachectl_mutex);
    // These two actions attach before the local server's cache entry is invalidated; the two
    // ending in 1 only invalidate it. Any other value is just logged.
    if (action == 0x1000000 || action == 0x2000000) {
        rc_trace(4, 0, kFile, __LINE__, func, "action(%#x)", action);
        ibsv_attach();
        ibsv_set_invalid_cachestat(rc_localsrvname, IBSV_CACHE_SRV, IBSV_INVALID_NOTIFY);
    } else if (action == 0x1000001 || action == 0x2000001) {
        ibsv_set_invalid_cachestat(rc_localsrvname, IBSV_CACHE_SRV, IBSV_INVALID_NOTIFY);
        rc_trace(4, 0, kFile, __LINE__, func, "action(%#x)", action);
    } else {
        rc_trace(4, 0, kFile, __LINE__, func, "other action(%#x)", action);
    }
    pthread_mutex_unlock(&ibsv_cachectl_mutex);
    // The thread owns the buffer that rc_api_chgclsstat_notice() allocated.
    std::free(param);
    return nullptr;
}

// Starts `fn` detached, with the start retries of rc_pthread_create:
// 0 or RC_ERROR_PTHREAD (logged).
int start_detached(void *(*fn)(void *), void *arg, const char *name, const char *func) {
    pthread_attr_t attr;
    int ret = pthread_attr_init(&attr);
    if (ret != 0) {
        rc_trace(1, 0, kFile, __LINE__, func, "pthread_attr_init() failed(%d).", ret);
        return RC_ERROR_PTHREAD;
    }
    ret = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (ret != 0) {
        rc_trace(1, 0, kFile, __LINE__, func, "pthread_attr_setdetachstate() failed(%d).", ret);
        pthread_attr_destroy(&attr);
        return RC_ERROR_PTHREAD;
    }
    pthread_t th;
    ret = rc_pthread_create(&th, &attr, fn, arg);
    // The attributes matter only while the thread is being created, so they are released whether
    // or not that succeeded.
    pthread_attr_destroy(&attr);
    if (ret != 0) {
        rc_trace(1, 0, kFile, __LINE__, func, "rc_pthread_create(%s) failed(%d).", name, ret);
        return RC_ERROR_PTHREAD;
    }
    return 0;
}

}  // namespace

int rc_api_chgconf_notice(void *idata, int idatasize, void **odata, int *odatasize) {
    (void)idata, (void)idatasize, (void)odata, (void)odatasize;
    RcApiTraceBlock blk(kFile, __func__, "api_chgconf_notice");
    int ret = 0;
    {
        std::lock_guard<std::mutex> lk(g_rebuild_mu);
        g_rebuild_pending = true;
        if (!g_rebuild_running) {
            // The result covers only the start of the thread; a rebuild that fails later shows up
            // in the trace and the stop flag, not in this reply.
            ret = start_detached(rc_chgconf_notice_thread, nullptr, "rc_chgconf_notice_thread", __func__);
            if (ret == 0)
                g_rebuild_running = true;
            else
                g_rebuild_pending = false;
        } else {
            rc_trace(8, 0, kFile, __LINE__, __func__, "rebuild running, request merged.");
        }
    }
    blk.write(ret, __LINE__);
    return ret;
}

int rc_api_chgclsstat_notice(void *idata, int idatasize, void **odata, int *odatasize) {
    (void)idatasize, (void)odata, (void)odatasize;
    RcApiTraceBlock blk(kFile, __func__, "api_chgclsstat_notice");
    unsigned int action = 0;
    std::memcpy(&action, idata, 4);
    blk.in("  [i] action: %d", static_cast<int>(action));
    int ret = 0;
    // The detached thread can outlive this call, so it gets a heap copy of the action instead of a
    // pointer to the local variable or the request data.
    void *buf = std::malloc(4);
    if (buf == nullptr) {
        rc_trace(1, 0, kFile, __LINE__, __func__, "malloc(%d) failed(%d).", 4, errno);
        ret = RC_ERROR_ALLOC;
    } else {
        std::memcpy(buf, &action, 4);
        ret = start_detached(rc_chgclsstat_notice_thread, buf, "rc_chgclsstat_notice_thread", __func__);
        // No thread took over the buffer, so it is still owned here.
        if (ret != 0) std::free(buf);
    }
    blk.write(ret, __LINE__);
    return ret;
}

void rc_api_chgconf_wait(void) {
    std::unique_lock<std::mutex> lk(g_rebuild_mu);
    // Drops a queued rebuild, but one already under way is waited for, not cancelled. With no
    // worker running, the wait returns at once.
    g_rebuild_pending = false;
    g_rebuild_cv.wait(lk, [] { return !g_rebuild_running; });
}
