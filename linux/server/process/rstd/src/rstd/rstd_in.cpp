// Configuration set-up and the settings record VTQRSTD_INFO.
#include <cstdio>
#include <cstring>

#include "rstd.h"
#include "trace.h"
#include "vtqxml.h"

namespace {

// Holds the settings as one whole: rstd_readconf() fills a local record and copies it here only
// once each key has been read, so a failed key leaves the earlier contents in place.
VTQRSTD_INFO g_info;
// Set after a complete rstd_readconf(), including getinfo(). While it is 0, rstd_getinfo() returns
// a null pointer rather than an unfilled record.
int _finfo = 0;

// These flags note which library steps have succeeded and are not yet undone. rstd_unload_xml()
// tests them, so it can follow a partial load or be called twice without undoing a step that is
// not in effect.
int _load_init_step = 0;
int _load_all_step = 0;
int _load_cls_step = 0;
int _load_rstd_step = 0;
int _load_webmgr_step = 0;
int _load_toratio_step = 0;
int _load_conf_step = 0;

// Ties a policy name to its flag, so the load and unload loops walk the same table and cannot
// disagree about which flag belongs to which policy.
struct PolicyStep {
    const char *name;
    int *flag;
};
// Policies are loaded and unloaded in this order. A new policy needs its own flag above and a row
// here.
const PolicyStep kPolicies[] = {
    {"all", &_load_all_step},       {"cluster", &_load_cls_step}, {"rstd", &_load_rstd_step},
    {"webmgr", &_load_webmgr_step}, {"toratio", &_load_toratio_step},
};

// One key into a text field; 0 or the library's result (traced).
int read_text(const char *path, char *buf, int size) {
    // The size is passed by address, so a local copy goes to the library.
    int sz = size;
    int ret = xmllib_get_value(path, VTQ_XMLTYPE_STRING, buf, &sz);
    if (ret != 0) RSTD_TRACE2(1, "xmllib_get_value() failed(path:%s ret:%#x).", path, ret);
    return ret;
}

// The value goes through a local, so the caller's field is written only on success.
int read_int(const char *path, int *value) {
    int sz = 4;
    int v = 0;
    int ret = xmllib_get_value(path, VTQ_XMLTYPE_INT, &v, &sz);
    if (ret != 0) {
        RSTD_TRACE2(1, "xmllib_get_value() failed(path:%s ret:%#x).", path, ret);
        return ret;
    }
    *value = v;
    return 0;
}

// Only the low 16 bits are kept: 8080 stays 8080, while 65537 would become 1.
int read_u16(const char *path, uint16_t *value) {
    int v = 0;
    int ret = read_int(path, &v);
    if (ret == 0) *value = static_cast<uint16_t>(v & 0xffff);
    return ret;
}

// The signed value is converted modulo 2^32, so -1 in the configuration becomes 4294967295.
int read_u32(const char *path, uint32_t *value) {
    int v = 0;
    int ret = read_int(path, &v);
    if (ret == 0) *value = static_cast<uint32_t>(v);
    return ret;
}

// The keys in their order; the first failure ends the read.
int read_keys(VTQRSTD_INFO &in) {
    if (read_text("/root/all/edition", in.edition, sizeof in.edition)) return 1;
    if (read_text("/root/all/version", in.version, sizeof in.version)) return 1;
    if (read_text("/root/all/path", in.instpath, sizeof in.instpath)) return 1;
    if (read_int("/root/rstd/log/level", &in.loglevel)) return 1;
    if (read_int("/root/rstd/log/size", &in.logsize)) return 1;
    if (read_text("/root/rstd/log/jslevel", in.jsloglevel, sizeof in.jsloglevel)) return 1;
    if (read_u16("/root/rstd/use", &in.usedflg)) return 1;
    if (read_u16("/root/cluster/rstd/http/port", &in.http_port)) return 1;
    if (read_u16("/root/cluster/rstd/service/port", &in.rstd_port)) return 1;
    if (read_int("/root/rstd/server/encryption/method", &in.method)) return 1;
    if (read_int("/root/rstd/security/authretry", &in.authretry)) return 1;
    if (read_int("/root/rstd/security/authrefusetime", &in.authrefusetime)) return 1;
    if (read_int("/root/rstd/communication/http/timeout", &in.authto)) return 1;
    if (read_int("/root/rstd/communication/http/connect/interval", &in.authinterval)) return 1;
    if (read_int("/root/rstd/communication/http/retry", &in.httpretry)) return 1;
    if (read_int("/root/rstd/communication/http/interval", &in.httpinterval)) return 1;
    // Needs the method read above. With a non-zero method both file keys must be readable; with 0
    // they are not looked up at all, so their absence cannot fail the read, and the fields get
    // "none".
    if (in.method != 0) {
        if (read_text("/root/webmgr/server/encryption/crtfile", in.crtfile, sizeof in.crtfile)) return 1;
        if (read_text("/root/webmgr/server/encryption/keyfile", in.keyfile, sizeof in.keyfile)) return 1;
    } else {
        std::snprintf(in.crtfile, sizeof in.crtfile, "none");
        std::snprintf(in.keyfile, sizeof in.keyfile, "none");
    }
    if (read_int("/root/all/num/server", &in.srvmaxnum)) return 1;
    if (read_int("/root/all/num/group", &in.grpmaxnum)) return 1;
    if (read_int("/root/all/num/resource", &in.rscmaxnum)) return 1;
    if (read_int("/root/all/num/monitor", &in.monmaxnum)) return 1;
    if (read_u32("/root/toratio/max/ratio", &in.maxratio)) return 1;
    if (read_u32("/root/toratio/max/time", &in.maxtime)) return 1;
    if (read_int("/root/rstd/mirror/rwait/timeout", &in.rwtststo)) return 1;
    if (read_int("/root/rstd/mirror/backup/timeout", &in.backupto)) return 1;
    if (read_int("/root/rstd/server/logopeuser/use", &in.logopeuse)) return 1;
    if (read_text("/root/rstd/server/logopeuser/path", in.logopepath, sizeof in.logopepath)) return 1;
    // The key itself must still be readable; only an empty value is turned into "none".
    if (in.logopepath[0] == '\0') std::snprintf(in.logopepath, sizeof in.logopepath, "none");
    if (read_int("/root/rstd/server/logopeuser/size", &in.logopesize)) return 1;
    if (read_text("/root/rstd/server/logopeuser/name", in.logopename, sizeof in.logopename)) return 1;
    if (read_int("/root/rstd/server/logopeuser/rotate", &in.logoperotate)) return 1;
    return 0;
}

}  // namespace

extern "C" {

// The library is initialised first, then the policies are loaded, then the configuration. Each
// flag is set right after its step, so on failure the unload call undoes just the finished ones:
// if "rstd" fails, "all" and "cluster" are unloaded and the library is terminated.
int rstd_load_xml(void) {
    if (xmllib_init("rstd") != 0) {
        rstd_unload_xml();
        return 1;
    }
    _load_init_step = 1;
    for (const auto &p : kPolicies) {
        if (xmllib_load_policy(p.name) != 0) {
            rstd_unload_xml();
            return 1;
        }
        *p.flag = 1;
    }
    if (xmllib_load_config() != 0) {
        rstd_unload_xml();
        return 1;
    }
    _load_conf_step = 1;
    return 0;
}

// A failing library call is traced but does not stop the remaining steps, and its flag is cleared
// all the same, so a second call does not repeat it.
int rstd_unload_xml(void) {
    int ret = 0;
    for (const auto &p : kPolicies) {
        if (*p.flag) {
            ret = xmllib_unload_policy(p.name);
            if (ret != 0) RSTD_TRACE2(1, "xmllib_unload_policy(%s) failed(%#x).", p.name, ret);
            *p.flag = 0;
        }
        RSTD_TRACE2(1, "xmllib_unload_policy(%s) success.", p.name);
    }
    if (_load_conf_step) {
        ret = xmllib_unload_config();
        if (ret != 0) RSTD_TRACE2(1, "xmllib_unload_config failed(%#x).", ret);
        _load_conf_step = 0;
    }
    RSTD_TRACE2(1, "xmllib_unload_config() success.");
    // Termination comes last because the unload calls above still need the initialised library.
    if (_load_init_step) {
        ret = xmllib_term();
        if (ret != 0) RSTD_TRACE2(1, "xmllib_term failed(%#x).", ret);
        _load_init_step = 0;
    }
    RSTD_TRACE2(1, "xmllib_term() success.");
    return ret;
}

// Needs a successful rstd_load_xml() beforehand.
int rstd_readconf(void) {
    if (!_load_conf_step) {
        RSTD_TRACE2(1, "load conf failed.");
        return RSTD_ERROR_XML;
    }
    VTQRSTD_INFO in;
    std::memset(&in, 0, sizeof in);
    int ret = rstd_get_hostname(in.myname);
    if (ret != 0) {
        RSTD_TRACE2(1, "rstd_get_hostname() failed(%#x).", ret);
        return RSTD_ERROR_READ_PROP;
    }
    if (read_keys(in) != 0) return RSTD_ERROR_READ_PROP;
    g_info = in;
    ret = getinfo();
    // This result gets its own error code, so a caller can tell a cluster that is not yet created
    // from a failed read.
    if (ret == 145) {
        RSTD_TRACE(4, "vtq.conf is dummy.");
        return RSTD_ERROR_NOTCREATEDCLUSTER;
    }
    if (ret != 0) {
        RSTD_TRACE2(1, "getinfo() failed(ret:%#x).", ret);
        return RSTD_ERROR_READ_PROP;
    }
    _finfo = 1;
    return 0;
}

// Hands out the shared record itself, not a copy; a later rstd_readconf() changes it under a
// pointer already held.
VTQRSTD_INFO *rstd_getinfo(void) { return _finfo ? &g_info : nullptr; }

}  // extern "C"
