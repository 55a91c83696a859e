/*
 * Fetches settings by path from a configuration tree under /root and fills the COMMON_ structures
 * with them, and works out from the environment whether a proxy applies. The getters build a path,
 * read one typed value and, on failure, log the path with the library's code and return an NM_ERR_
 * code of their own. Enumeration instead hands back a heap block that the caller frees. The proxy
 * functions at the end do not touch the tree: they work on a COMMON_HTTP_T whose host, port and
 * ssl pointer must already be set.
 */
#include "common_xmlget.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "common_unix.h"
#include "vtq_secret.h"
#include "vtqlog.h"
#include "vtqxml.h"

namespace {

// The library takes the size by pointer, so a local copy is passed and whatever is written back to
// it is dropped. The result is the library's raw code, 0 on success.
int get_str(const std::string &path, char *buf, int size) {
    int sz = size;
    return xmllib_get_value(path.c_str(), VTQ_XMLTYPE_STRING, buf, &sz);
}

// v goes straight to the library, so callers that want a default set it again after a failure
// instead of relying on the earlier value.
int get_int(const std::string &path, int *v) {
    int sz = sizeof(int);
    return xmllib_get_value(path.c_str(), VTQ_XMLTYPE_INT, v, &sz);
}

// Copies at most size-1 bytes and terminates.
void copy(char *dst, size_t size, const char *src) {
    // size must be at least 1, as size - 1 would wrap for 0. With size 32 and a 40-character
    // source, n is 31 and the terminator lands in dst[31].
    size_t n = strnlen(src, size - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// rest brings its own leading slash: "a", "b" and "/device" give "/root/a@b/device".
std::string rsc_key(const char *substr, const char *name, const char *rest) {
    return std::string("/root/") + substr + "@" + name + rest;
}

}  // namespace

// Works in two passes: the first call learns the size, the second fills the block. *buf and *size
// are written only on success, and the caller then releases the block with free().
int common_xmlget_malloc_enum_path(char **buf, int *size, const char *path) {
    int sz = 0;
    int r = xmllib_enum_value(path, nullptr, &sz);
    // With a null buffer "not enough size" is the expected answer; any other code, even 0, counts
    // as a failure.
    if (r != VTQ_XMLERR_NOTENOUGH_SIZE) {
        common_log(LOG_LEVEL_ERR, "xmllib_enum_value(%s) failed (ret=%d)", path, r);
        return NM_ERR_ENUMNPRSC;
    }
    if (sz <= 0) {
        common_log(LOG_LEVEL_ERR, "enum value nothing");
        return NM_ERR_NOT_FOUND_RESOURCE;
    }
    // Zeroed memory, so bytes the second call does not fill read as empty names rather than
    // garbage.
    char *p = static_cast<char *>(calloc(1, static_cast<size_t>(sz)));
    if (p == nullptr) {
        common_log(LOG_LEVEL_ERR, "malloc(%d) failed (errno=%d)", sz, errno);
        return NM_ERR_MEMALLOC_FAILED;
    }
    // Kept apart from sz because the library may change it. The smaller of the two is reported, so
    // *size never exceeds the allocation.
    int got = sz;
    r = xmllib_enum_value(path, p, &got);
    if (r != 0) {
        common_log(LOG_LEVEL_ERR, "xmllib_enum_value(%s) failed (ret=%d)", path, r);
        free(p);
        return NM_ERR_ENUMNPRSC;
    }
    *buf = p;
    *size = got < sz ? got : sz;
    return 0;
}

int common_xmlget_malloc_enum_server(char **buf, int *size) {
    return common_xmlget_malloc_enum_path(buf, size, "/root/server");
}

// The path has no "@name" part, unlike those of rsc_key. Ownership of the block passes to the
// caller as in common_xmlget_malloc_enum_path.
int common_xmlget_malloc_enum_resource(char **buf, int *size, const char *substr) {
    std::string path = std::string("/root/") + substr;
    return common_xmlget_malloc_enum_path(buf, size, path.c_str());
}

// Everything is read into locals and checked first, so an error return leaves cls untouched. The
// name and the three heartbeat values are required; only the uuid may be absent.
int common_xmlget_clsinfo(COMMON_CLUSTER_T *cls) {
    char name[32] = {0};
    // Room for the 36 characters of a textual UUID and the terminator.
    char uuid[37] = {0};
    int r;
    const char *k = "/root/cluster/name";
    if ((r = get_str(k, name, sizeof name)) != 0) {
        common_log(LOG_LEVEL_ERR, "xmllib_get_value(%s) failed (ret=%d)", k, r);
        return NM_ERR_GETVALUE;
    }
    k = "/root/cluster/uuid";
    if ((r = get_str(k, uuid, sizeof uuid)) != 0) {
        common_log(LOG_LEVEL_WARN, "xmllib_get_value(%s) failed, ignore (ret=%d)", k, r);
        // A failed read may have left bytes behind; clearing them makes the tests below fall back
        // to the name.
        uuid[0] = '\0';
    }
    int hbto = 0, hbi = 0, hbdelay = 0;
    k = "/root/cluster/heartbeat/timeout";
    if ((r = get_int(k, &hbto)) != 0) {
        common_log(LOG_LEVEL_ERR, "xmllib_get_value(%s) failed (ret=%d)", k, r);
        return NM_ERR_GETVALUE;
    }
    if (hbto <= 0) {
        common_log(LOG_LEVEL_ERR, "invalid hbto(%d)", hbto);
        return NM_ERR_INVALID_PARAMETER;
    }
    k = "/root/cluster/heartbeat/interval";
    if ((r = get_int(k, &hbi)) != 0) {
        common_log(LOG_LEVEL_ERR, "xmllib_get_value(%s) failed (ret=%d)", k, r);
        return NM_ERR_GETVALUE;
    }
    if (hbi <= 0) {
        common_log(LOG_LEVEL_ERR, "invalid hbi(%d)", hbi);
        return NM_ERR_INVALID_PARAMETER;
    }
    k = "/root/cluster/delaywarn/heartbeat";
    if ((r = get_int(k, &hbdelay)) != 0) {
        common_log(LOG_LEVEL_ERR, "xmllib_get_value(%s) failed (ret=%d)", k, r);
        return NM_ERR_GETVALUE;
    }
    // Unlike the timeout and the interval, 0 is accepted here.
    if (hbdelay < 0) {
        common_log(LOG_LEVEL_ERR, "invalid hbdelay(%d)", hbdelay);
        return NM_ERR_INVALID_PARAMETER;
    }
    // A uuid takes precedence, so cls->name may hold the uuid while the log line below prints the
    // configured name.
    copy(cls->name, sizeof cls->name, uuid[0] != '\0' ? uuid : name);
    cls->hbto = hbto;
    cls->hbi = hbi;
    cls->hbdelay = hbdelay;
    common_log(LOG_LEVEL_ERR, "cls: name=%s, hbto=%d, hbi=%d, hbdelay=%d", name, hbto, hbi, hbdelay);
    if (uuid[0] != '\0') common_log(LOG_LEVEL_ERR, "     uuid=%s", uuid);
    return 0;
}

// Finds the configured server entry that matches this machine's host name and stores the entry's
// own spelling in srv->name.
int common_xmlget_hostname(COMMON_SRV_T *srv) {
    char *list = nullptr;
    int size = 0;
    int r = common_xmlget_malloc_enum_server(&list, &size);
    if (r != 0) {
        common_log(LOG_LEVEL_ERR, "common_xmlget_malloc_enum_server() failed (ret=%d)", r);
        return r;
    }
    char host[256] = {0};
    r = common_gethostname(host, sizeof host);
    if (r != 0) {
        common_log(LOG_LEVEL_ERR, "common_gethostname() failed (ret=%d)", r);
        free(list);
        return NM_ERR_OTHERS;
    }
    // Only the first label is compared: "node1.lab" becomes "node1".
    if (char *dot = strchr(host, '.')) *dot = '\0';
    int ret = NM_ERR_NOT_FOUND_SERVER;
    // The list is an array of fixed-size slots; the integer division ignores an incomplete slot at
    // the end. An empty list leaves ret at "not found".
    for (int i = 0; i < size / COMMON_NAME_SLOT; ++i) {
        const char *n = list + i * COMMON_NAME_SLOT;
        if (common_compare_hostname(n, host) == 0) {
            // n points into list, so the copy has to happen before the free below.
            copy(srv->name, sizeof srv->name, n);
            common_log(LOG_LEVEL_ERR, "hostname=%s", host);
            ret = 0;
            break;
        }
    }
    free(list);
    if (ret != 0) common_log(LOG_LEVEL_ERR, "Not found server");
    return ret;
}

int common_xmlget_srvinfo(COMMON_SRV_T *srvinfo, const char *srvname) {
    std::string k = std::string("/root/server@") + srvname + "/priority";
    int pri = 0;
    int r = get_int(k, &pri);
    if (r != 0) {
        common_log(LOG_LEVEL_ERR, "xmllib_get_value(%s) failed (ret=%d)", k.c_str(), r);
        return NM_ERR_GETVALUE;
    }
    // Written only after the read succeeded, so a failure leaves srvinfo as it was.
    srvinfo->priority = pri;
    copy(srvinfo->name, sizeof srvinfo->name, srvname);
    common_log(LOG_LEVEL_ERR, "srv: name=%s, priority=%d", srvinfo->name, pri);
    return 0;
}

// Takes two lookups: the resource names its device, then the server's entry for that device holds
// the value. Device "d1" on server "s1" leads to "/root/server@s1/device@d1/info".
int common_xmlget_devinfo(int *devinfo, const char *substr, const char *rscname, const char *srvname) {
    char device[256] = {0};
    std::string k = rsc_key(substr, rscname, "/device");
    int r = get_str(k, device, sizeof device);
    if (r != 0) {
        common_log(LOG_LEVEL_ERR, "%s: xmllib_get_value(%s) failed (ret=%d)", rscname, k.c_str(), r);
        return NM_ERR_GETVALUE;
    }
    k = std::string("/root/server@") + srvname + "/device@" + device + "/info";
    int info = 0;
    r = get_int(k, &info);
    if (r != 0) {
        common_log(LOG_LEVEL_ERR, "%s: xmllib_get_value(%s) failed (ret=%d)", rscname, k.c_str(), r);
        return NM_ERR_GETVALUE;
    }
    *devinfo = info;
    return 0;
}

// Values go directly into phttp, so when a later key fails the fields read before it stay filled.
// Callers should use the structure only after a 0 return.
int common_xmlget_http(COMMON_HTTP_T *phttp, const char *substr, const char *name) {
    struct {
        const char *key;
        char *buf;
        int size;
    } strs[] = {{"/host", phttp->host, sizeof phttp->host},
                {"/port", phttp->port, sizeof phttp->port},
                {"/requesturi", phttp->uri, sizeof phttp->uri}};
    for (auto &s : strs) {
        std::string k = rsc_key(substr, name, s.key);
        int r = get_str(k, s.buf, s.size);
        if (r != 0) {
            common_log(LOG_LEVEL_ERR, "%s: xmllib_get_value(%s) failed (ret=%d)", name, k.c_str(), r);
            return NM_ERR_GETVALUE;
        }
    }
    std::string k = rsc_key(substr, name, "/http_timeout");
    int r = get_int(k, &phttp->timeout);
    if (r != 0) {
        common_log(LOG_LEVEL_ERR, "%s: xmllib_get_value(%s) failed (ret=%d)", name, k.c_str(), r);
        return NM_ERR_GETVALUE;
    }
    common_log(LOG_LEVEL_ERR, "%s: http=%s:%s%s, timeout=%d", name, phttp->host, phttp->port, phttp->uri,
               phttp->timeout);
    return 0;
}

int common_xmlget_auth(COMMON_HTTP_AUTH_T *pauth, const char *substr, const char *name) {
    std::string k = rsc_key(substr, name, "/authentication/type");
    int type = 0;
    int r = get_int(k, &type);
    if (r != 0) {
        common_log(LOG_LEVEL_ERR, "%s: xmllib_get_value(%s) failed (ret=%d)", name, k.c_str(), r);
        return NM_ERR_GETVALUE;
    }
    // Type 0 ends here without a log line and with *pauth untouched. Callers must tell this code
    // from NM_ERR_GETVALUE, which means a read failed.
    if (type == 0) return NM_ERR_OTHERS;
    // Collected in a local so that *pauth never ends up with a user but no password.
    COMMON_HTTP_AUTH_T a{};
    a.type = type;
    k = rsc_key(substr, name, "/authentication/user");
    if ((r = get_str(k, a.user, sizeof a.user)) != 0) {
        common_log(LOG_LEVEL_ERR, "%s: xmllib_get_value(%s) failed (ret=%d)", name, k.c_str(), r);
        return NM_ERR_GETVALUE;
    }
    k = rsc_key(substr, name, "/authentication/password");
    if ((r = get_str(k, a.password, sizeof a.password)) != 0) {
        common_log(LOG_LEVEL_ERR, "%s: xmllib_get_value(%s) failed (ret=%d)", name, k.c_str(), r);
        explicit_bzero(&a, sizeof a);
        return NM_ERR_GETVALUE;
    }
    *pauth = a;
    // explicit_bzero is used because the compiler may drop a plain memset on a variable that is
    // not read again.
    explicit_bzero(&a, sizeof a);
    common_log(LOG_LEVEL_ERR, "%s: http-auth: user=%s, password=(mask)", name, pauth->user);
    // the password came from the cluster configuration: name it when others can read it
    std::string open_to_others = vtq::cluster_config_warning();
    // The text is passed through "%s" so that a percent sign in it is not taken as a format.
    if (!open_to_others.empty()) common_log(LOG_LEVEL_WARN, "%s", open_to_others.c_str());
    return 0;
}

int common_xmlget_ssl(COMMON_HTTP_SSL_T *pssl, const char *substr, const char *name) {
    std::string k = rsc_key(substr, name, "/ssl/use");
    int use = 0;
    int r = get_int(k, &use);
    if (r != 0) {
        common_log(LOG_LEVEL_ERR, "%s: xmllib_get_value(%s) failed (ret=%d)", name, k.c_str(), r);
        return NM_ERR_GETVALUE;
    }
    // As in common_xmlget_auth, "switched off" has its own code, apart from a failed read.
    if (use == 0) return NM_ERR_OTHERS;
    int cert = 0, sni = 1;
    k = rsc_key(substr, name, "/ssl/certification/type");
    if ((r = get_int(k, &cert)) != 0) {
        common_log(LOG_LEVEL_ERR, "%s: xmllib_get_value(%s) failed (ret=%d)", name, k.c_str(), r);
        return NM_ERR_GETVALUE;
    }
    k = rsc_key(substr, name, "/ssl/sni");
    if ((r = get_int(k, &sni)) != 0) {
        common_log(LOG_LEVEL_ERR, "%s: xmllib_get_value(%s) failed (ret=%d)", name, k.c_str(), r);
        // A missing sni key is not an error: the value is set to 1 again in case the failed read
        // changed it.
        sni = 1;
    }
    pssl->certtype = cert;
    pssl->sni = sni;
    common_log(LOG_LEVEL_ERR, "%s: ssl: cert=%d, sni=%d", name, cert, sni);
    return 0;
}

// The webmgr key wins, and the key under substr is tried only when that read fails. path is really
// a plain pointer, so the caller must supply the full 1024 bytes.
int common_xmlget_libssl(char path[1024], const char *substr) {
    const char *k = "/root/webmgr/server/encryption/ssllib";
    int r = get_str(k, path, 1024);
    if (r != 0) {
        common_log(LOG_LEVEL_ERR, "xmllib_get_value(%s) failed (ret=%d)", k, r);
        std::string k2 = std::string("/root/") + substr + "/ssl/library";
        r = get_str(k2, path, 1024);
        if (r != 0) {
            common_log(LOG_LEVEL_ERR, "xmllib_get_value(%s) failed (ret=%d)", k2.c_str(), r);
            return NM_ERR_GETVALUE;
        }
    }
    common_log(LOG_LEVEL_ERR, "libssl=%s", path);
    return 0;
}

int common_xmlget_libcrypto(char path[1024]) {
    const char *k = "/root/webmgr/server/encryption/cryptolib";
    int r = get_str(k, path, 1024);
    if (r != 0) {
        common_log(LOG_LEVEL_ERR, "xmllib_get_value(%s) failed (ret=%d)", k, r);
        return NM_ERR_GETVALUE;
    }
    common_log(LOG_LEVEL_ERR, "libcrypto=%s", path);
    return 0;
}

// Returns 0 even when the key cannot be read; the flag is then 1, so a missing key means disabled.
int common_xmlget_ssl_disable(int *disable, const char *substr) {
    std::string k = std::string("/root/") + substr + "/ssl/disable";
    int r = get_int(k, disable);
    if (r != 0) {
        common_log(LOG_LEVEL_ERR, "xmllib_get_value(%s) failed (ret=%d)", k.c_str(), r);
        *disable = 1;
    }
    common_log(LOG_LEVEL_ERR, "ssl_disable_flag=%#x", static_cast<unsigned>(*disable));
    return 0;
}

// ------------------------------------------------------------------ proxy rules

int common_split_host_and_port(char *value, char **host, char **port) {
    // Cuts value in place and returns pointers into it, so value must be writable and outlive both
    // results. "[::1]:80" gives host "::1" and port "80"; "[::1]" gives a null port.
    if (value[0] == '[') {
        char *end = strchr(value, ']');
        if (end == nullptr) return NM_ERR_OTHERS;
        *end = '\0';
        char *after = end + 1;
        if (*after == '\0') {
            *port = nullptr;
        } else if (*after == ':') {
            *port = after + 1;
        } else {
            return NM_ERR_OTHERS;
        }
        *host = value + 1;
        return 0;
    }
    char *first = strchr(value, ':');
    *host = value;
    // Exactly one colon separates a port: "h:80" splits, while "::1" stays whole. "h:" gives an
    // empty port, not a null one.
    if (first != nullptr && strchr(first + 1, ':') == nullptr) {
        *first = '\0';
        *port = first + 1;
    } else {
        *port = nullptr;  // none, or a bare IPv6 address
    }
    return 0;
}

// Returns 0 on a match and 1 otherwise, also for an entry that cannot be split. The host matches
// when the entry's labels are its last labels, compared whole and with case.
int common_compare_no_proxy(const char *envstr, const char *host, const char *port) {
    std::string entry(envstr);
    char *ehost = nullptr, *eport = nullptr;
    if (common_split_host_and_port(entry.data(), &ehost, &eport) != 0) return 1;
    if (strlen(host) >= 256) {
        common_log(LOG_LEVEL_ERR, "too long host. (host=%s)", host);
        return 1;
    }
    std::string e(ehost), h(host);
    if (e.empty()) return 1;  // an empty entry never matches
    // labels from the right
    for (;;) {
        if (e.empty()) break;  // every label of the entry matched
        // The entry has more labels than the host.
        if (h.empty()) return 1;
        size_t ed = e.rfind('.'), hd = h.rfind('.');
        std::string el = ed == std::string::npos ? e : e.substr(ed + 1);
        std::string hl = hd == std::string::npos ? h : h.substr(hd + 1);
        // Entry "lab.org" matches "a.lab.org" but not "xlab.org". A leading dot changes nothing,
        // since ".lab.org" is used up after "lab"; a trailing dot gives an empty label and no
        // match.
        if (el.empty() || hl.empty() || el != hl) return 1;
        e.resize(ed == std::string::npos ? 0 : ed);
        h.resize(hd == std::string::npos ? 0 : hd);
    }
    // An entry without a port matches any port; otherwise the two are compared as text.
    if (eport != nullptr && (port == nullptr || strcmp(eport, port) != 0)) return 1;
    return 0;
}

// 0 does not mean that a proxy was found: the caller must look at pproxy->scheme, which stays NONE
// when no proxy applies. NM_ERR_OTHERS means a proxy is set but its value cannot be used.
int common_envget_proxy(const COMMON_HTTP_T *phttp, COMMON_HTTP_PROXY_T *pproxy) {
    static char buf[COMMON_ENV_MAX];  // main thread only, at start-up
    pproxy->scheme = COMMON_PROXY_SCHEME_NONE;
    // The upper-case name is consulted only when the lower-case one cannot be read.
    if (common_get_env("no_proxy", buf, sizeof buf) == 0 || common_get_env("NO_PROXY", buf, sizeof buf) == 0) {
        std::string list(buf);
        size_t pos = 0;
        for (;;) {
            size_t comma = list.find(',', pos);
            std::string item = list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
            if (common_compare_no_proxy(item.c_str(), phttp->host, phttp->port) == 0) {
                common_log(LOG_LEVEL_INFO, "no_proxy matched. (%s:%s)", phttp->host, phttp->port);
                return 0;
            }
            if (comma == std::string::npos) break;
            // After a trailing comma pos equals the length, which substr accepts; the resulting
            // empty item matches nothing.
            pos = comma + 1;
        }
    }
    // The ssl pointer selects the variable, so it must be set before this call.
    const char *lower = phttp->ssl != nullptr ? "https_proxy" : "http_proxy";
    const char *upper = phttp->ssl != nullptr ? "HTTPS_PROXY" : "HTTP_PROXY";
    if (common_get_env(lower, buf, sizeof buf) != 0 && common_get_env(upper, buf, sizeof buf) != 0) return 0;
    std::string val(buf);
    // "http://" and "https://" (the scheme of the proxy link itself) are
    // taken apart the same way; any other prefix stays part of the host.
    std::string v = val;
    if (v.rfind("http://", 0) == 0)
        v.erase(0, 7);
    else if (v.rfind("https://", 0) == 0)
        v.erase(0, 8);
    size_t slash = v.rfind('/');
    if (slash != std::string::npos) v.resize(slash);
    char *host = nullptr, *port = nullptr;
    // The split writes into v, which is why val is kept for the message. *host is looked at only
    // when the split succeeded.
    if (common_split_host_and_port(v.data(), &host, &port) != 0 || *host == '\0') {
        common_log(LOG_LEVEL_WARN, "fail to split host and port. (val=%s)", val.c_str());
        return NM_ERR_OTHERS;
    }
    if (strlen(host) >= sizeof pproxy->host) {
        common_log(LOG_LEVEL_WARN, "too long host. (host=%.300s)", host);
        return NM_ERR_OTHERS;
    }
    if (port == nullptr || *port == '\0') port = const_cast<char *>("80");
    if (strlen(port) >= sizeof pproxy->port) {
        common_log(LOG_LEVEL_WARN, "too long port. (port=%.300s)", port);
        return NM_ERR_OTHERS;
    }
    copy(pproxy->host, sizeof pproxy->host, host);
    copy(pproxy->port, sizeof pproxy->port, port);
    // Set last, so this scheme implies that host and port are filled.
    pproxy->scheme = COMMON_PROXY_SCHEME_HTTP;
    return 0;
}
