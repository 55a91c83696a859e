// Witness heartbeat agent: settings tables, going online and offline, the
// going-online rule and the status writers.
#include "witnesshb.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <string>
#include <vector>

#include "common_thread.h"
#include "common_unix.h"
#include "vtqipc.h"
#include "vtqlog.h"

COMMON_CLUSTER_T g_cls;
COMMON_SRV_T g_srv;
WITNESSHB_RSC_T *g_rsc_tbl = nullptr;
int g_rscnum = 0;
int g_send = 0;
int g_down_notify = 0;

namespace {

// Rows of g_rsc_tbl point into these tables, so they are allocated and freed together. Row i of
// the auth, ssl and proxy tables belongs to resource i; g_rscsrv_tbl is one run of entries from
// which each resource has its own slice.
WITNESSHB_SRV_T *g_rscsrv_tbl = nullptr;
COMMON_HTTP_AUTH_T *g_auth_tbl = nullptr;
COMMON_HTTP_SSL_T *g_ssl_tbl = nullptr;
COMMON_HTTP_PROXY_T *g_proxy_tbl = nullptr;

void free_tables() {
    // Clears the passwords before the memory goes back to the heap; explicit_bzero is not
    // optimised away as a memset before free could be. The length comes from g_rscnum, which
    // therefore may be reset only at the end.
    if (g_auth_tbl != nullptr) explicit_bzero(g_auth_tbl, sizeof(COMMON_HTTP_AUTH_T) * static_cast<size_t>(g_rscnum));
    free(g_rsc_tbl);
    free(g_rscsrv_tbl);
    free(g_auth_tbl);
    free(g_ssl_tbl);
    free(g_proxy_tbl);
    g_rsc_tbl = nullptr;
    g_rscsrv_tbl = nullptr;
    g_auth_tbl = nullptr;
    g_ssl_tbl = nullptr;
    g_proxy_tbl = nullptr;
    g_rscnum = 0;
}

// One resource while the tables are built.
struct Building {
    // The auth, ssl and proxy pointers inside rsc.http stay null in a kept record. The data
    // travels beside it in the members below, and the pointers are set once the final tables
    // exist.
    WITNESSHB_RSC_T rsc{};
    std::vector<WITNESSHB_SRV_T> srvs;
    bool has_auth = false, has_ssl = false, has_proxy = false;
    COMMON_HTTP_AUTH_T auth{};
    COMMON_HTTP_SSL_T ssl{};
    COMMON_HTTP_PROXY_T proxy{};
};

template <typename T>
T *alloc_array(size_t n) {
    // calloc may answer null for zero bytes, so an empty table still gets one element and null
    // means only that memory is short.
    size_t bytes = sizeof(T) * (n == 0 ? 1 : n);
    T *p = static_cast<T *>(calloc(1, bytes));
    if (p == nullptr) common_log(LOG_LEVEL_ERR, "malloc(%d) failed (errno=%d)", static_cast<int>(bytes), errno);
    return p;
}

// Appends "?cluster=<id>", or "&cluster=<id>" when the URI already has a
// query. false when the URI field has no room for it.
bool append_query(char *uri, size_t size, const char *id) {
    // The result is built aside, so the URI is unchanged when it does not fit. "/hb" with the
    // cluster name "my lab" becomes "/hb?cluster=my%20lab", and "/hb?x=1" becomes
    // "/hb?x=1&cluster=my%20lab".
    std::string u(uri);
    u += (u.find('?') == std::string::npos ? "?cluster=" : "&cluster=");
    u += witnesshb_pct_encode(id);
    if (u.size() >= size) return false;
    memcpy(uri, u.c_str(), u.size() + 1);
    return true;
}

}  // namespace

int witnesshb_use_ssl(void) {
    for (int i = 0; i < g_rscnum; ++i)
        if (g_rsc_tbl[i].http.ssl != nullptr) return 1;
    return 0;
}

int witnesshb_sethbrscsvstat(const char *rscname, WITNESSHB_SRV_T *srvinfo, int stat, int force) {
    return common_unix_set_hbrscsvstat(WITNESSHB_KIND, rscname, srvinfo->priority, &srvinfo->stat, stat, force);
}

int witnesshb_sethbrscstat(WITNESSHB_RSC_T *rscinfo, int stat, int force) {
    return common_unix_set_hbrscstat(WITNESSHB_KIND, rscinfo->name, &rscinfo->stat, stat, force);
}

// Works in two passes: the first collects the usable resources in built, the second copies them
// into tables of exactly that size. Failing to get the two name lists, the cluster data, the host
// name or memory ends the whole call with an error; a single server or resource that cannot be
// read is logged and left out.
int witnesshb_getconf_init(void) {
    char *srvlist = nullptr, *rsclist = nullptr;
    int srvsize = 0, rscsize = 0;
    int r = common_xmlget_malloc_enum_server(&srvlist, &srvsize);
    if (r != 0) {
        common_log(LOG_LEVEL_ERR, "common_xmlget_malloc_enum_server() failed (ret=%d)", r);
        return r;
    }
    r = common_xmlget_malloc_enum_resource(&rsclist, &rscsize, WITNESSHB_SUBSTR);
    if (r != 0) {
        common_log(LOG_LEVEL_ERR, "common_xmlget_malloc_enum_resource() failed (ret=%d)", r);
        free(srvlist);
        return r;
    }
    // Both lists are names packed in slots of COMMON_NAME_SLOT bytes, so the byte size gives the
    // count and entry i starts at i * COMMON_NAME_SLOT.
    const int nsrv = srvsize / COMMON_NAME_SLOT;
    const int nrsc = rscsize / COMMON_NAME_SLOT;
    std::vector<COMMON_SRV_T> servers;
    std::vector<Building> built;
    try {
        servers.reserve(static_cast<size_t>(nsrv));
        // At most nrsc records are added, so built never has to reallocate, which would leave
        // copies of the passwords in freed memory.
        built.reserve(static_cast<size_t>(nrsc));
    } catch (const std::bad_alloc &) {
        common_log(LOG_LEVEL_ERR, "malloc(%d) failed (errno=%d)", nsrv * nrsc, ENOMEM);
        free(srvlist);
        free(rsclist);
        return NM_ERR_MEMALLOC_FAILED;
    }
    auto fail = [&](int code) {
        free(srvlist);
        free(rsclist);
        return code;
    };
    if ((r = common_xmlget_clsinfo(&g_cls)) != 0) {
        common_log(LOG_LEVEL_ERR, "common_xmlget_clsinfo() failed (ret=%d)", r);
        return fail(r);
    }
    COMMON_SRV_T local{};
    if ((r = common_xmlget_hostname(&local)) != 0) {
        common_log(LOG_LEVEL_ERR, "common_xmlget_hostname() failed (ret=%d)", r);
        return fail(r);
    }
    // Stands in until the server list yields an entry with the same name, which then replaces it.
    // If no entry matches or its read fails, the host name record stays.
    g_srv = local;
    for (int i = 0; i < nsrv; ++i) {
        const char *n = srvlist + i * COMMON_NAME_SLOT;
        COMMON_SRV_T s{};
        r = common_xmlget_srvinfo(&s, n);
        if (r != 0) {
            common_log(LOG_LEVEL_ERR, "common_xmlget_srvinfo(%s) failed (ret=%d)", n, r);
            continue;
        }
        servers.push_back(s);
        if (strcmp(s.name, local.name) == 0) g_srv = s;
    }
    for (int i = 0; i < nrsc; ++i) {
        const char *name = rsclist + i * COMMON_NAME_SLOT;
        Building b;
        if (strlen(name) >= sizeof b.rsc.name) {
            common_log(LOG_LEVEL_ERR, "%s: too long resource name", name);
            continue;
        }
        strcpy(b.rsc.name, name);
        int info = 0;
        r = common_xmlget_devinfo(&info, WITNESSHB_SUBSTR, name, g_srv.name);
        if (r != 0) {
            common_log(LOG_LEVEL_ERR, "%s: common_xmlget_devinfo(%s) failed (ret=%d)", name, g_srv.name, r);
            // A failed read counts as not used on this server, so the resource is dropped below.
            info = 0;
        }
        if (info == 0) {
            // The resource does not run here: its status is forced to unused for every server read
            // and for the resource itself, and it gets no row in the tables.
            for (auto &s : servers) {
                WITNESSHB_SRV_T sv{};
                strcpy(sv.name, s.name);
                sv.priority = s.priority;
                if ((r = witnesshb_sethbrscsvstat(name, &sv, VTQ_STATUS_UNUSED, 1)) < 0)
                    common_log(LOG_LEVEL_ERR, "%s: witnesshb_sethbrscsvstat(%s) failed (ret=%d)", name, s.name, r);
            }
            if ((r = witnesshb_sethbrscstat(&b.rsc, VTQ_STATUS_UNUSED, 1)) < 0)
                common_log(LOG_LEVEL_ERR, "%s: witnesshb_sethbrscstat() failed (ret=%d)", name, r);
            common_log(LOG_LEVEL_INFO, "%s: (unused)", name);
            continue;
        }
        // Splits the servers for a resource that runs here. Those that use it go into srvs, in
        // list order, and the others only have their status forced to unused. A failed read counts
        // as unused.
        for (auto &s : servers) {
            int used = 0;
            r = common_xmlget_devinfo(&used, WITNESSHB_SUBSTR, name, s.name);
            if (r != 0) {
                common_log(LOG_LEVEL_ERR, "%s: common_xmlget_devinfo(%s) failed (ret=%d)", name, s.name, r);
                used = 0;
            }
            WITNESSHB_SRV_T sv{};
            strcpy(sv.name, s.name);
            sv.priority = s.priority;
            if (used != 0) {
                common_log(LOG_LEVEL_DETAIL, "%s: (used on %s, svid=%d)", name, s.name, s.priority);
                b.srvs.push_back(sv);
            } else {
                if ((r = witnesshb_sethbrscsvstat(name, &sv, VTQ_STATUS_UNUSED, 1)) < 0)
                    common_log(LOG_LEVEL_ERR, "%s: witnesshb_sethbrscsvstat(%s) failed (ret=%d)", name, s.name, r);
                common_log(LOG_LEVEL_DETAIL, "%s: (unused on %s)", name, s.name);
            }
        }
        if (b.srvs.empty()) {
            common_log(LOG_LEVEL_ERR, "%s: (unused on all servers)", name);
            continue;
        }
        if ((r = common_xmlget_http(&b.rsc.http, WITNESSHB_SUBSTR, name)) != 0) {
            common_log(LOG_LEVEL_ERR, "%s: common_xmlget_http() failed (ret=%d)", name, r);
            continue;
        }
        // Runs after common_xmlget_http, which fills the URI that the query is added to.
        if (!append_query(b.rsc.http.uri, sizeof b.rsc.http.uri, g_cls.name)) {
            common_log(LOG_LEVEL_ERR, "%s: too long requesturi (%s)", name, b.rsc.http.uri);
            continue;
        }
        common_log(LOG_LEVEL_INFO, "%s: query='%s'", name, b.rsc.http.uri);
        b.has_auth = common_xmlget_auth(&b.auth, WITNESSHB_SUBSTR, name) == 0;
        b.has_ssl = common_xmlget_ssl(&b.ssl, WITNESSHB_SUBSTR, name) == 0;
        if (b.has_auth && !b.has_ssl)
            common_log(LOG_LEVEL_WARN, "%s: http-auth is not sent over plain HTTP", name);
        b.rsc.http.ssl = b.has_ssl ? &b.ssl : nullptr;  // the proxy rule depends on it
        b.has_proxy = common_envget_proxy(&b.rsc.http, &b.proxy) == 0 && b.proxy.scheme != COMMON_PROXY_SCHEME_NONE;
        // b.ssl is a member of a record about to be moved, so its address must not be kept. The
        // last loop sets the pointer to the row in g_ssl_tbl.
        b.rsc.http.ssl = nullptr;
        if (b.has_proxy)
            common_log(LOG_LEVEL_INFO, "%s: proxy: %s://%s:%s", name,
                       b.proxy.scheme == COMMON_PROXY_SCHEME_HTTP ? "http" : "???", b.proxy.host, b.proxy.port);
        else
            common_log(LOG_LEVEL_INFO, "%s: proxy: none", name);
        b.rsc.srvnum = static_cast<int>(b.srvs.size());
        built.push_back(std::move(b));
        // Moving the record only copies the character arrays of auth, so the password is still in
        // b and is cleared here.
        explicit_bzero(&b.auth, sizeof b.auth);
    }
    free(srvlist);
    free(rsclist);

    // the tables, sized to the resources kept
    size_t nsv = 0;
    // Total over all kept resources, since they share one server table.
    for (auto &b : built) nsv += b.srvs.size();
    const size_t n = built.size();
    g_rsc_tbl = alloc_array<WITNESSHB_RSC_T>(n);
    g_rscsrv_tbl = alloc_array<WITNESSHB_SRV_T>(nsv);
    g_auth_tbl = alloc_array<COMMON_HTTP_AUTH_T>(n);
    g_ssl_tbl = alloc_array<COMMON_HTTP_SSL_T>(n);
    g_proxy_tbl = alloc_array<COMMON_HTTP_PROXY_T>(n);
    if (!g_rsc_tbl || !g_rscsrv_tbl || !g_auth_tbl || !g_ssl_tbl || !g_proxy_tbl) {
        // The new tables hold only zeros at this point; the credentials are still in built and
        // have to be cleared there.
        for (auto &b : built) explicit_bzero(&b.auth, sizeof b.auth);
        free_tables();
        return NM_ERR_MEMALLOC_FAILED;
    }
    size_t sv = 0;
    for (size_t i = 0; i < n; ++i) {
        Building &b = built[i];
        WITNESSHB_RSC_T &rsc = g_rsc_tbl[i];
        rsc = b.rsc;
        // sv runs on across resources: with 2 and 3 servers the slices start at entries 0 and 2,
        // and nsv is 5. The table must not be reallocated afterwards, because srv_tbl points into
        // it.
        rsc.srv_tbl = g_rscsrv_tbl + sv;
        for (auto &s : b.srvs) g_rscsrv_tbl[sv++] = s;
        // The pointer is set only when the setting was read, so null keeps its meaning of no
        // authentication, plain HTTP or no proxy.
        if (b.has_auth) {
            g_auth_tbl[i] = b.auth;
            rsc.http.auth = &g_auth_tbl[i];
        }
        if (b.has_ssl) {
            g_ssl_tbl[i] = b.ssl;
            rsc.http.ssl = &g_ssl_tbl[i];
        }
        if (b.has_proxy) {
            g_proxy_tbl[i] = b.proxy;
            rsc.http.proxy = &g_proxy_tbl[i];
        }
        explicit_bzero(&b.auth, sizeof b.auth);
    }
    // Set after the rows are complete. Loops over g_rsc_tbl and the password wipe in free_tables
    // take their length from it.
    g_rscnum = static_cast<int>(n);
    // Needs g_cls and g_srv in their final state, so it comes last.
    witnesshb_encode_names();
    return 0;
}

int witnesshb_getconf_term(void) {
    free_tables();
    return 0;
}

int witnesshb_online_rule(WITNESSHB_RSC_T *rscinfo) {
    if (common_unix_resume_mode(rscinfo->name)) {
        common_log(LOG_LEVEL_INFO, "%s: RESUME mode", rscinfo->name);
        for (int i = 0; i < rscinfo->srvnum; ++i) {
            WITNESSHB_SRV_T &s = rscinfo->srv_tbl[i];
            // Resuming only reads the stored statuses back into memory and writes nothing, so a
            // server that was online stays online until the next decision.
            s.stat = common_unix_get_hbrscsvstat(WITNESSHB_KIND, rscinfo->name, s.priority);
        }
        rscinfo->stat = common_unix_get_hbrscstat(WITNESSHB_KIND, rscinfo->name);
        return 1;
    }
    common_log(LOG_LEVEL_INFO, "%s: NORMAL mode", rscinfo->name);
    for (int i = 0; i < rscinfo->srvnum; ++i) {
        WITNESSHB_SRV_T &s = rscinfo->srv_tbl[i];
        // Set by hand when the forced write fails, so the decision starts from the same status
        // either way.
        if (witnesshb_sethbrscsvstat(rscinfo->name, &s, VTQ_STATUS_OFFLINE, 1) < 0) s.stat = VTQ_STATUS_OFFLINE;
    }
    if (witnesshb_sethbrscstat(rscinfo, VTQ_STATUS_UNKNOWN, 1) < 0) rscinfo->stat = VTQ_STATUS_UNKNOWN;
    return 0;
}

int witnesshb_send_start(void) {
    int r = common_thread_global_mutex_lock();
    if (r != 0) common_log(LOG_LEVEL_ERR, "common_thread_global_mutex_lock() failed (ret=%d)", r);
    common_log(LOG_LEVEL_INFO, "send start");
    g_send = 1;
    // Unlocks only when the lock was taken; g_send is set in both cases.
    if (r == 0 && (r = common_thread_global_mutex_unlock()) != 0)
        common_log(LOG_LEVEL_ERR, "common_thread_global_mutex_unlock() failed (ret=%d)", r);
    return 0;
}

// Asked by witnesshb_http_open before every connection, so no request leaves a resource until
// witnesshb_send_start has run.
int witnesshb_send_check(void) {
    common_thread_global_mutex_lock();
    int v = g_send;
    common_thread_global_mutex_unlock();
    return v;
}
