// Heartbeat information (code 22), network-partition resolutions (40, 42,
// 43, 82) and the forced-stop setting (89).
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "rc_api.h"
#include "rc_api_conf.h"
#include "rc_trace.h"
#include "vtqxml.h"

namespace {

// Answers requests for heartbeat, network-partition and forced-stop settings by reading the
// configuration tree into plain C records. Each handler opens a trace block, takes its text from
// the request and reloads the configuration before the first lookup. The single-record handlers
// then run a lambda that allocates a Fixed record, registers its fields with confapi::Rows and
// reads them together; Fixed::finish turns the result into a reply or an empty answer. The
// enumeration gathers names in a vector, sorts them and leaves the reply buffer to
// confapi::name_list_reply.
const char *const kFile = "src/api";
// This is a macro so that __LINE__ is the line of the call being traced; a function would report
// its own line every time.
#define NP_TRACE(label, level, ...) rc_trace((level), 0, kFile, __LINE__, (label), __VA_ARGS__)

// A fixed record: allocated zeroed, handed over on success, freed otherwise.
template <typename Rec>
struct Fixed {
    // Owned by this object until finish() succeeds. It is still nullptr when a handler returns
    // before make(), and free(nullptr) does nothing, so early returns need no cleanup.
    Rec *rec = nullptr;
    ~Fixed() { std::free(rec); }
    // Call it once per object, since a second call would overwrite rec and leak the first record.
    // The zeroing matters: handlers leave fields untouched on some paths and count on them being 0
    // or empty text.
    bool make(const char *label) {
        rec = static_cast<Rec *>(confapi::alloc_reply(label, sizeof(Rec), "calloc"));
        return rec != nullptr;
    }
    // Takes the result of the handler's lambda. On 0 the record goes to the caller; otherwise both
    // outputs are cleared and the destructor frees the half-filled record. A result of 0 requires
    // an earlier successful make(), which holds because the lambdas return 0 only after it.
    int finish(RcApiTraceBlock &blk, int ret, void **odata, int *odatasize) {
        blk.write(ret, __LINE__);
        if (ret != 0) {
            *odata = nullptr;
            *odatasize = 0;
            return ret;
        }
        *odata = rec;
        *odatasize = static_cast<int>(sizeof(Rec));
        // Without this the destructor would free the memory just handed to the caller.
        rec = nullptr;
        return 0;
    }
};

// Cuts the text to width - 1 bytes and always terminates it: a width of 8 and a source of 10
// characters copy 7 characters and put the NUL at dst[7]. The width must be at least 1, because it
// is unsigned and 0 - 1 would wrap to a huge length.
void copy_text(char *dst, const std::string &src, size_t width) {
    size_t n = src.size() < width - 1 ? src.size() : width - 1;
    std::memcpy(dst, src.data(), n);
    dst[n] = '\0';
}

// Lists where not configured is a failure too (request 43).
int list_strict(const char *label, const std::string &path, std::vector<std::string> &names) {
    int xr = 0;
    auto r = gmint::list_names(label, path, names, &xr);
    // Caught before list_failure() so that a missing list gives RC_ERROR_XML and leaves the xmllib
    // code in the trace. rc_api_enum_np treats the same result as nothing to list and goes on.
    if (r == gmint::ListResult::none) {
        NP_TRACE(label, 1, "xmllib_enum_value(%s) failed(%#x).", path.c_str(), xr);
        return RC_ERROR_XML;
    }
    return confapi::list_failure(r);
}

}  // namespace

int rc_api_get_ic_info(void *idata, int idatasize, void **odata, int *odatasize) {
    static const char *const label = "api_get_ic_info";
    RcApiTraceBlock blk(kFile, __func__, label);
    std::string name = confapi::input_text(idata, idatasize, 0, VTQ_NAME_LEN);
    blk.in("  [i] name: %s", name.c_str());
    confapi::reload(label);
    Fixed<VTQ_IC_INFO> f;
    confapi::Rows rows;
    // The work sits in a lambda so that every early return lands in ret and still passes through
    // f.finish(), which writes the trace block and sets both outputs.
    int ret = [&]() -> int {
        char type[VTQ_TYPE_LEN] = "";
        // The request carries only a name, but the configuration path needs type and name, so the
        // type is looked up first. A failure goes back with its own code before anything is
        // allocated.
        int r = rc_gmint_chgictype(name.c_str(), type);
        if (r != 0) return r;
        if (!f.make(label)) return RC_ERROR_ALLOC;
        VTQ_IC_INFO &rec = *f.rec;
        copy_text(rec.name, name, sizeof rec.name);
        copy_text(rec.type, type, sizeof rec.type);
        // With type "t1" and name "n1" this gives "/root/heartbeat/t1@n1", and the priority is
        // read from "/root/heartbeat/t1@n1/priority".
        std::string base = std::string("/root/heartbeat/") + type + "@" + name;
        rows.str(base + "/comment", rec.comment, sizeof rec.comment, "", "comment");
        rows.i32(base + "/priority", &rec.priority, nullptr, "priority");
        // This value is kept per type and not per heartbeat: type "t1" reads "/root/t1/useapi", so
        // heartbeats of the same type report the same value.
        rows.i32(std::string("/root/") + type + "/useapi", &rec.communicate, nullptr, "communicate");
        rows.i32(base + "/device", &rec.devid, nullptr, "devid");
        // The rows above name paths and target fields; their values are in the record once this
        // returns 0. The targets lie inside the record, so f.make() has to come before them.
        r = rows.read();
        if (r != 0) return r;
        blk.out("  [o] name: %s", rec.name);
        blk.out("  [o] type: %s", rec.type);
        rows.trace(blk);
        return 0;
    }();
    return f.finish(blk, ret, odata, odatasize);
}

// Follows the course of rc_api_get_ic_info, with the type taken from rc_gmint_chgnptype. It sets
// no condition on that type, unlike the ping and HTTP requests below, which insist on one through
// np_kind().
int rc_api_get_np_info(void *idata, int idatasize, void **odata, int *odatasize) {
    static const char *const label = "rc_api_get_np_info";
    RcApiTraceBlock blk(kFile, __func__, label);
    std::string name = confapi::input_text(idata, idatasize, 0, VTQ_NAME_LEN);
    blk.in("  [i] name: %s", name.c_str());
    confapi::reload(label);
    Fixed<VTQ_NP_INFO> f;
    confapi::Rows rows;
    int ret = [&]() -> int {
        char type[VTQ_TYPE_LEN] = "";
        int r = rc_gmint_chgnptype(name.c_str(), type);
        if (r != 0) return r;
        if (!f.make(label)) return RC_ERROR_ALLOC;
        VTQ_NP_INFO &rec = *f.rec;
        copy_text(rec.name, name, sizeof rec.name);
        copy_text(rec.type, type, sizeof rec.type);
        std::string base = std::string("/root/networkpartition/") + type + "@" + name;
        rows.str(base + "/comment", rec.comment, sizeof rec.comment, "", "comment");
        rows.i32(base + "/device", &rec.devid, nullptr, "devid");
        r = rows.read();
        if (r != 0) return r;
        blk.out("  [o] name: %s", rec.name);
        blk.out("  [o] type: %s", rec.type);
        rows.trace(blk);
        return 0;
    }();
    return f.finish(blk, ret, odata, odatasize);
}

namespace {

// The resolution's type must be `want`; else RC_ERROR_PARAM.
int np_kind(const char *label, const std::string &name, const char *want) {
    char type[VTQ_TYPE_LEN] = "";
    int r = rc_gmint_chgnptype(name.c_str(), type);
    if (r != 0) return r;
    if (std::strcmp(type, want) != 0) {
        NP_TRACE(label, 1, "resolution type is invalid. (%s)", type);
        return RC_ERROR_PARAM;
    }
    return 0;
}

}  // namespace

int rc_api_get_np_ping_info(void *idata, int idatasize, void **odata, int *odatasize) {
    static const char *const label = "rc_api_get_np_ping_info";
    RcApiTraceBlock blk(kFile, __func__, label);
    std::string name = confapi::input_text(idata, idatasize, 0, VTQ_NAME_LEN);
    blk.in("  [i] name: %s", name.c_str());
    confapi::reload(label);
    Fixed<VTQ_NP_PING_INFO> f;
    int ret = [&]() -> int {
        int r = np_kind(label, name, "pingnp");
        if (r != 0) return r;
        if (!f.make(label)) return RC_ERROR_ALLOC;
        VTQ_NP_PING_INFO &rec = *f.rec;
        std::string base = "/root/networkpartition/pingnp@" + name;
        confapi::Rows rows;
        rows.i32(base + "/timeout", &rec.timeout, nullptr, "timeout");
        rows.i32(base + "/interval", &rec.interval, nullptr, "interval");
        rows.i32(base + "/count", &rec.errornum, nullptr, "errornum");
        r = rows.read();
        if (r != 0) return r;
        std::vector<std::string> groups;
        r = list_strict(label, base + "/grp", groups);
        if (r != 0) return r;
        // The record holds 16 groups of 16 addresses; what lies beyond is
        // left out with a warning, never written past the record.
        if (groups.size() > VTQ_NP_PING_GRP_MAX) {
            NP_TRACE(label, 2, "too many address groups (%d); the first %d are answered.",
                     static_cast<int>(groups.size()), VTQ_NP_PING_GRP_MAX);
            // The cut comes before the count is stored and the loop starts, so both ipaddrlistnum
            // and the index i stay inside rec.list. With 18 groups the reply says 16, and the last
            // two are not read at all.
            groups.resize(VTQ_NP_PING_GRP_MAX);
        }
        rec.ipaddrlistnum = static_cast<int32_t>(groups.size());
        for (size_t i = 0; i < groups.size(); ++i) {
            std::string gbase = base + "/grp@" + groups[i] + "/list";
            std::vector<std::string> keys;
            // One group without an address list fails the whole request, because list_strict()
            // reports not configured as an error.
            r = list_strict(label, gbase, keys);
            if (r != 0) return r;
            if (keys.size() > VTQ_NP_PING_ADDR_MAX) {
                NP_TRACE(label, 2, "too many addresses in group %s (%d); the first %d are answered.",
                         groups[i].c_str(), static_cast<int>(keys.size()), VTQ_NP_PING_ADDR_MAX);
                keys.resize(VTQ_NP_PING_ADDR_MAX);
            }
            VTQ_NP_PING_ADDR_LIST &l = rec.list[i];
            l.ipaddrnum = static_cast<int32_t>(keys.size());
            confapi::Rows addrs;
            for (size_t j = 0; j < keys.size(); ++j)
                addrs.str(gbase + "@" + keys[j] + "/ip", l.ipaddr[j], VTQ_NP_PING_ADDR_LEN, nullptr, nullptr);
            // The addresses of a group are read as a set of their own. A failure here becomes
            // RC_ERROR_XML whatever read() returned, whereas the timing values above pass its code
            // on.
            if (addrs.read() != 0) return RC_ERROR_XML;
        }
        // Output lines are added only after the last group has been read, so a request that fails
        // halfway shows no partial values in its trace.
        rows.trace(blk);
        blk.out("  [o] ipaddrlistnum: %d", rec.ipaddrlistnum);
        for (int i = 0; i < rec.ipaddrlistnum; ++i)
            for (int j = 0; j < rec.list[i].ipaddrnum; ++j)
                blk.out("  [o] ipaddr[%d][%d]: %s", i, j, rec.list[i].ipaddr[j]);
        return 0;
    }();
    return f.finish(blk, ret, odata, odatasize);
}

int rc_api_get_np_http_info(void *idata, int idatasize, void **odata, int *odatasize) {
    static const char *const label = "rc_api_get_np_http_info";
    RcApiTraceBlock blk(kFile, __func__, label);
    std::string name = confapi::input_text(idata, idatasize, 0, VTQ_NAME_LEN);
    blk.in("  [i] name: %s", name.c_str());
    confapi::reload(label);
    Fixed<VTQ_NP_HTTP_INFO> f;
    int ret = [&]() -> int {
        int r = np_kind(label, name, "httpnp");
        if (r != 0) return r;
        if (!f.make(label)) return RC_ERROR_ALLOC;
        VTQ_NP_HTTP_INFO &rec = *f.rec;
        std::string base = "/root/networkpartition/httpnp@" + name + "/";
        // The URI is read into a buffer wider than the record's field, so that one too long for
        // the field can be recognised and marked as cut.
        std::vector<char> uri(1024, '\0');
        confapi::Rows rows;
        rows.str(base + "host", rec.hostname, sizeof rec.hostname, nullptr, "hostname");
        rows.str(base + "port", rec.port, sizeof rec.port, "80", "port");
        rows.u16(base + "witnesshb/use", &rec.witnesshbuse, "0", "witnesshbuse");
        rows.u16(base + "ssl/use", &rec.ssluse, "0", "ssluse");
        rows.i32(base + "timeout", &rec.timeout, "20", "timeout");
        rows.i32(base + "interval", &rec.interval, "5", "interval");
        rows.i32(base + "http_timeout", &rec.httpto, "10", "httpto");
        // No trace name is given, because the URI is traced by hand below, after shortening, in
        // the form the client receives.
        rows.str(base + "requesturi", uri.data(), static_cast<int>(uri.size()), "/", nullptr);
        r = rows.read();
        if (r != 0) return r;
        // Plain text: longer than 255 characters is cut to 252 and "...".
        std::string u(uri.data(), strnlen(uri.data(), uri.size()));
        // A URI of 300 characters becomes 252 + 3 = 255 characters, which with the NUL just fills
        // the field.
        if (u.size() >= sizeof rec.requesturi) u = u.substr(0, 252) + "...";
        copy_text(rec.requesturi, u, sizeof rec.requesturi);
        rows.trace(blk);
        blk.out("  [o] requesturi: %s", rec.requesturi);
        return 0;
    }();
    return f.finish(blk, ret, odata, odatasize);
}

int rc_api_get_fst_info(void *idata, int idatasize, void **odata, int *odatasize) {
    static const char *const label = "rc_api_get_fst_info";
    RcApiTraceBlock blk(kFile, __func__, label);
    blk.no_input();
    confapi::reload(label);
    std::string srv = confapi::input_text(idata, idatasize, 0, VTQ_NAME_LEN);
    Fixed<VTQ_FST_INFO> f;
    int ret = [&]() -> int {
        // The record is made before any lookup, since even a disabled forced stop is answered with
        // a record.
        if (!f.make(label)) return RC_ERROR_ALLOC;
        VTQ_FST_INFO &rec = *f.rec;
        const char *epath = "/root/forcestop/env";
        char env[32] = "";
        int size = sizeof env;
        int xr = xmllib_get_value(epath, VTQ_XMLTYPE_STRING, env, &size);
        // A missing path counts as a normal state and is answered as "disabled"; other read errors
        // fail the request.
        if (xr == VTQ_XMLERR_NOTEXIST_PATH) {
            NP_TRACE(label, 32, "xmllib_get_value(%s) failed(%#x).", epath, xr);
            std::strcpy(env, "disabled");
        } else if (xr != VTQ_XMLERR_SUCCESS) {
            NP_TRACE(label, 1, "xmllib_get_value(%s) failed(%#x).", epath, xr);
            return RC_ERROR_XML;
        }
        // Terminated before the comparisons below, in case the value filled all 32 bytes.
        env[sizeof env - 1] = '\0';
        std::memcpy(rec.env, env, sizeof rec.env);
        // Only env is set in this answer, and the remaining fields stay zero. The server name has
        // not been looked at yet, so it plays no part when forced stop is disabled.
        if (std::strcmp(env, "disabled") == 0) {
            blk.out("  [o] env: %s", rec.env);
            return 0;
        }
        struct Param {
            const char *env;
            const char *p1;  // under /root/server@<server>/ or absolute ("/...")
            const char *p2;
        };
        // Maps each accepted env word to the sources of param1 and param2; nullptr leaves that
        // field empty. A new environment needs a row here, or the request ends with
        // RC_ERROR_OTHER.
        static const Param kParams[] = {
            {"bmc", nullptr, nullptr},
            {"vcenter", "vcenter/vmname", "/root/forcestop/vcenter/parameters/method"},
            {"aws", "aws/instanceid", nullptr},
            {"azure", "azure/vmname", "/root/forcestop/azure/parameters/rscgrp"},
            {"oci", "oci/instanceid", nullptr},
            {"custom", "/root/forcestop/custom/parameters/path", nullptr},
        };
        const Param *p = nullptr;
        for (const auto &k : kParams)
            if (std::strcmp(k.env, env) == 0) p = &k;
        // From here on env is one of the table's words, which is what allows it to be built into
        // the configuration paths below.
        if (p == nullptr) {
            NP_TRACE(label, 1, "forcestop resource env is invalid. (%s)", env);
            return RC_ERROR_OTHER;
        }
        // The server name goes into configuration paths: it must be a plain
        // name that fits a server name.
        if (rc_gmint_check_name(srv.c_str()) != 0 || srv.size() >= VTQ_NAME_LEN) {
            NP_TRACE(label, 1, "server name is invalid. (%s)", srv.c_str());
            return RC_ERROR_NAME;
        }
        confapi::Rows rows;
        rows.str("/root/forcestop/type", rec.type, sizeof rec.type, nullptr, "type");
        rows.str("/root/forcestop/name", rec.name, sizeof rec.name, nullptr, "name");
        rows.str("/root/forcestop/comment", rec.comment, sizeof rec.comment, "Forced Stop", "comment");
        // The use flag is kept per server below the environment, while type, name and comment
        // exist once for forced stop as a whole.
        rows.u16(std::string("/root/forcestop/") + env + "/server@" + srv + "/use", &rec.use, "1", "use");
        rows.str(std::string("/root/forcestop/") + env + "/parameters/action", rec.action, sizeof rec.action,
                 nullptr, "action");
        if (p->p1 != nullptr) {
            // For "vcenter" and server "s1" this gives "/root/server@s1/vcenter/vmname"; the path
            // of "custom" starts with a slash and is taken as it stands.
            std::string p1 = p->p1[0] == '/' ? std::string(p->p1) : "/root/server@" + srv + "/" + p->p1;
            rows.str(p1, rec.param1, sizeof rec.param1, nullptr, "param1");
        }
        // There is no server prefix for p2, so a table entry here has to be an absolute path.
        if (p->p2 != nullptr) rows.str(p->p2, rec.param2, sizeof rec.param2, nullptr, "param2");
        int r = rows.read();
        if (r != 0) return r;
        blk.out("  [o] env: %s", rec.env);
        rows.trace(blk);
        return 0;
    }();
    return f.finish(blk, ret, odata, odatasize);
}

int rc_api_enum_np(void *idata, int idatasize, void **odata, int *odatasize) {
    static const char *const label = "rc_api_enum_np";
    RcApiTraceBlock blk(kFile, __func__, label);
    std::string filter = confapi::input_text(idata, idatasize, 0, VTQ_TYPE_LEN);
    blk.in("  [i] type: %s", filter.c_str());
    std::vector<VTQ_NAME> recs;
    int ret = [&]() -> int {
        std::vector<std::string> types;
        auto lr = gmint::list_names(label, "/root/networkpartition/types", types);
        if (lr != gmint::ListResult::ok) return confapi::list_failure(lr);
        for (const auto &t : types) {
            // An empty filter selects every type. One that matches none leaves recs empty, which
            // is still a success.
            if (!filter.empty() && t != filter) continue;
            std::string path = "/root/networkpartition/" + t;
            std::vector<std::string> names;
            lr = gmint::list_names(label, path, names);
            // A type may be listed without any resolution of that type; it adds nothing and is no
            // error.
            if (lr == gmint::ListResult::none) continue;
            if (lr != gmint::ListResult::ok) return confapi::list_failure(lr);
            for (const auto &n : names) {
                VTQ_NAME rec;
                int r = rc_xmllib_getvtqname(path.c_str(), n.c_str(), &rec);
                // One entry that cannot be turned into a record fails the whole request; a partial
                // list is never returned, as the reply is built only when ret is 0.
                if (r != 0) return r;
                recs.push_back(rec);
            }
        }
        // The records were gathered type by type, so the sort is what orders them across types.
        // qsort moves raw bytes, which requires VTQ_NAME to stay plain data.
        if (!recs.empty()) std::qsort(recs.data(), recs.size(), sizeof(VTQ_NAME), rc_xmllib_sortvtqname);
        return 0;
    }();
    // The result replaces ret, so a failure to build the reply also reaches the trace block and
    // the caller, and the names are traced only when a reply exists.
    if (ret == 0) ret = confapi::name_list_reply(label, recs, odata, odatasize);
    if (ret == 0) confapi::trace_names(blk, recs);
    blk.write(ret, __LINE__);
    return ret;
}
