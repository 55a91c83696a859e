// Connections to the information base servers of the other servers, kept
// in the status cache's server entries.
#include <cstring>

#include "ibsv.h"
#include "ibsv_cachectrl.h"
#include "rc_talk.h"
#include "rc_trace.h"
#include "vtqapicl.h"

namespace {

bool is_local(const ibsv_srv_cache &e) { return std::strcmp(e.name, rc_localsrvname) == 0; }

ibsv_srv_cache *find(const char *hostname) {
    if (pobjectnum == nullptr || hostname == nullptr) return nullptr;
    for (int i = 0; i < pobjectnum->srvnum; ++i)
        if (std::strcmp(psrvcache[i].name, hostname) == 0) return &psrvcache[i];
    return nullptr;
}

}  // namespace

int ibsv_connect_allsrv(void) {
    if (pobjectnum == nullptr) return 0;
    for (int i = 0; i < pobjectnum->srvnum; ++i) {
        ibsv_srv_cache &e = psrvcache[i];
        if (is_local(e)) continue;
        APICL_HANDLE h = nullptr;
        int ret = apicl_connect_ib(e.name, &h);
        if (ret != 0) {
            IBSV_TRACE(1, "apicl_connect_ib(%s) failed(%#x).", e.name, ret);
            e.handle = nullptr;
            continue;
        }
        e.handle = h;
        IBSV_TRACE(4, "%s connected.", e.name);
    }
    return 0;
}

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

int ibsv_get_api_handle(const char *hostname, void **handle) {
    ibsv_srv_cache *e = find(hostname);
    if (e == nullptr) {
        IBSV_TRACE(1, "hostname(%s) is not exist.", hostname != nullptr ? hostname : "(null)");
        return 11;
    }
    *handle = e->handle;
    return 0;
}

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
