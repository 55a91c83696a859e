// Connections to the information base servers of the other servers, kept
// in the status cache's server entries.
#include <cstring>
#include <string>
#include <vector>

#include "ibsv.h"
#include "ibsv_cachectrl.h"
#include "rc_talk.h"
#include "rc_trace.h"
#include "vtqapicl.h"
#include "vtqxml.h"

namespace {

bool is_local(const ibsv_srv_cache &e) { return std::strcmp(e.name, rc_localsrvname) == 0; }

// The result points into psrvcache, so it holds only as long as the cache is not rebuilt. Code
// that gives up the cache lock must look the name up again. A null name gives null, like an
// unknown one.
ibsv_srv_cache *find(const char *hostname) {
    if (pobjectnum == nullptr || hostname == nullptr) return nullptr;
    for (int i = 0; i < pobjectnum->srvnum; ++i)
        if (std::strcmp(psrvcache[i].name, hostname) == 0) return &psrvcache[i];
    return nullptr;
}

}  // namespace

// Call with the cache lock held. The result is 0 even when peers could not be connected; those
// entries keep a null handle.
int ibsv_connect_allsrv(void) {
    if (pobjectnum == nullptr) return 0;
    std::vector<std::string> names;
    // The names are copied as strings because the entries may change once the lock is released.
    for (int i = 0; i < pobjectnum->srvnum; ++i)
        if (!is_local(psrvcache[i]) && psrvcache[i].handle == nullptr) names.emplace_back(psrvcache[i].name);
    // Connecting waits on each peer up to the connect time-out: the caller's
    // cache lock is released meanwhile, so requests go on being answered.
    std::vector<APICL_HANDLE> handles(names.size(), nullptr);
    {
        // The braces bound the unlocked stretch: the lock is held again when this object goes out
        // of scope, before the entries are written below.
        IbsvCacheRelease released;
        for (size_t i = 0; i < names.size(); ++i) {
            int ret = apicl_connect_ib(names[i].c_str(), &handles[i]);
            if (ret != 0) {
                IBSV_TRACE(1, "apicl_connect_ib(%s) failed(%#x).", names[i].c_str(), ret);
                // Null marks a failed connect, whatever the library left in the slot, and makes
                // the second loop skip it.
                handles[i] = nullptr;
            }
        }
    }
    for (size_t i = 0; i < names.size(); ++i) {
        if (handles[i] == nullptr) continue;
        ibsv_srv_cache *e = find(names[i].c_str());
        if (e == nullptr || e->handle != nullptr) {  // gone, or connected by a talk meanwhile
            // Nothing else refers to this new connection, so it must be closed here or it would
            // leak.
            apicl_close(handles[i]);
            continue;
        }
        e->handle = handles[i];
        IBSV_TRACE(4, "%s connected.", e->name);
    }
    return 0;
}

// Takes no lock. ibsv_apicl_end runs it before apicl_term, so the connections are closed while the
// client library is still up. Cleared handles make a second call do nothing.
int ibsv_disconnect_allsrv(void) {
    if (pobjectnum == nullptr) return 0;
    for (int i = 0; i < pobjectnum->srvnum; ++i) {
        ibsv_srv_cache &e = psrvcache[i];
        if (e.handle == nullptr) continue;
        int ret = apicl_close(e.handle);
        if (ret != 0) IBSV_TRACE(1, "apicl_close(%s) failed(%#x).", e.name, ret);
        e.handle = nullptr;
    }
    return 0;
}

// A result of 0 only means that the server is known: the handle is null when it is not connected,
// so callers must test it.
int ibsv_get_api_handle(const char *hostname, void **handle) {
    ibsv_srv_cache *e = find(hostname);
    if (e == nullptr) {
        IBSV_TRACE(1, "hostname(%s) is not exist.", hostname != nullptr ? hostname : "(null)");
        return 11;
    }
    *handle = e->handle;
    return 0;
}

// Takes no lock and keeps the entry pointer across the connect, so the cache must not be rebuilt
// during the call. Results are 11 for an unknown server, 16 for one that is down and 4 for other
// failures; *handle is written only on success.
int ibsv_reconnect_targethost(const char *hostname, void **handle) {
    ibsv_srv_cache *e = find(hostname);
    if (e == nullptr) {
        IBSV_TRACE(1, "%s not found.", hostname != nullptr ? hostname : "(null)");
        return 11;
    }
    if (e->handle != nullptr) {
        int ret = apicl_close(e->handle);
        if (ret != 0) IBSV_TRACE(1, "apicl_close() failed(%s, %#x).", e->name, ret);
        e->handle = nullptr;
    }
    APICL_HANDLE h = nullptr;
    int ret = apicl_connect_ib(e->name, &h);
    if (ret != 0) {
        e->handle = nullptr;
        if (ret == AC_ERROR_DOWN) {
            IBSV_TRACE(8, "apicl_connect_ib(%s) failed(%#x).", e->name, ret);
            return 16;
        }
        IBSV_TRACE(1, "apicl_connect_ib(%s) failed(%#x).", e->name, ret);
        return 4;
    }
    e->handle = h;
    IBSV_TRACE(4, "%s connected.", e->name);
    *handle = h;
    return 0;
}

// `failed` is the handle on which the caller's talk broke. Suppose two talks fail on H1. The first
// clears the entry and stores H2. If the second comes after that, it sees H2 differ from H1 and
// takes it. If it comes in between, it finds null, connects too, then closes its own connection
// and uses H2.
int ibsv_peer_reconnect(const char *hostname, void *failed, void **handle) {
    void *cur = nullptr;
    {
        pthread_mutex_lock(&ibsv_cachectl_mutex);
        ibsv_srv_cache *e = find(hostname);
        if (e == nullptr) {
            pthread_mutex_unlock(&ibsv_cachectl_mutex);
            IBSV_TRACE(1, "%s not found.", hostname != nullptr ? hostname : "(null)");
            return 11;
        }
        cur = e->handle;
        if (cur != nullptr && cur != failed) {  // another talk has reconnected already
            pthread_mutex_unlock(&ibsv_cachectl_mutex);
            *handle = cur;
            return 0;
        }
        // Clearing the entry under the lock leaves this call as the one that closes the old
        // handle; a second caller finds null and closes nothing.
        e->handle = nullptr;
        pthread_mutex_unlock(&ibsv_cachectl_mutex);
    }
    // Closing and connecting run without the lock, so a slow peer does not hold up other users of
    // the cache.
    if (cur != nullptr) {
        int ret = apicl_close(cur);
        // After a failed talk the handle may already be disconnected, so AC_ERROR_NOTCONN is not
        // worth a log line.
        if (ret != 0 && ret != AC_ERROR_NOTCONN) IBSV_TRACE(1, "apicl_close() failed(%s, %#x).", hostname, ret);
    }
    APICL_HANDLE h = nullptr;
    int ret = apicl_connect_ib(hostname, &h);
    if (ret != 0) {
        if (ret == AC_ERROR_DOWN) {
            IBSV_TRACE(8, "apicl_connect_ib(%s) failed(%#x).", hostname, ret);
            return 16;
        }
        IBSV_TRACE(1, "apicl_connect_ib(%s) failed(%#x).", hostname, ret);
        return 4;
    }
    pthread_mutex_lock(&ibsv_cachectl_mutex);
    // The entry found earlier may have moved or gone while the lock was free, so it is looked up
    // again by name.
    ibsv_srv_cache *e = find(hostname);
    if (e == nullptr) {
        pthread_mutex_unlock(&ibsv_cachectl_mutex);
        apicl_close(h);
        IBSV_TRACE(1, "%s not found.", hostname);
        return 11;
    }
    if (e->handle != nullptr) {  // connected by another talk meanwhile: use that one
        *handle = e->handle;
        pthread_mutex_unlock(&ibsv_cachectl_mutex);
        apicl_close(h);
        return 0;
    }
    e->handle = h;
    *handle = h;
    pthread_mutex_unlock(&ibsv_cachectl_mutex);
    IBSV_TRACE(4, "%s connected.", hostname);
    return 0;
}

namespace {

// An int setting; a missing or unreadable one is logged and the default used.
int peer_setting(const char *path, int def) {
    int v = 0;
    int size = sizeof v;
    int ret = xmllib_get_value(path, VTQ_XMLTYPE_INT, &v, &size);
    if (ret != VTQ_XMLERR_SUCCESS) {
        IBSV_TRACE(1, "xmllib_get_value(%s) failed(%#x).", path, static_cast<unsigned>(ret));
        return def;
    }
    return v;
}

}  // namespace

// The result is that of setting the talk time-out; the back-off is set whether or not that
// succeeded.
int ibsv_peer_settings(void) {
    int tout = peer_setting("/root/cluster/api/timeout", 180);
    int ret = rc_apiclw_settout(tout);
    if (ret != 0)
        IBSV_TRACE(1, "apicl_settout(%d) failed(%#x).", tout, static_cast<unsigned>(ret));
    else
        IBSV_TRACE(4, "set talk timeout(%d).", tout);
    // The back-off window never outlasts the full refresh of the cache.
    int backoff = peer_setting("/root/ibsv/backoff", 5);
    int refresh = peer_setting("/root/ibsv/chkcache/interval", 1800);
    if (backoff < 0) backoff = 0;
    // With a refresh of 1800 a back-off of 5 stays and is passed on as 5000, while 4000 is cut to
    // 1800 and passed on as 1800000. A refresh of 0 or less sets no limit.
    if (refresh > 0 && backoff > refresh) backoff = refresh;
    rc_apiclw_set_backoff(backoff * 1000);
    IBSV_TRACE(4, "set peer backoff(%d).", backoff);
    return ret;
}
