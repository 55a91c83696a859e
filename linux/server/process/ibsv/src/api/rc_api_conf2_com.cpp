// Common settings of resources (code 46) and monitors (codes 48, 68), each
// with one srvsep slot per server id, and the group failover policy list.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>
#include <string>
#include <vector>

#include "rc_api.h"
#include "rc_api_conf2.h"
#include "rc_api_conf2_rows.h"
#include "rc_api_trace.h"
#include "rc_gmint.h"
#include "rc_trace.h"
#include "vtqxml.h"

using conf2::Rows;

namespace {

// Answers requests for common settings with one heap block: a fixed record followed by one 4-byte
// srvsep slot per configured server. com_request checks the input, reloads the configuration, runs
// rsccom or moncom and hands the block over only on success. Both fillers look up the object's
// type first, because the configuration paths contain it, then read the record's values and finish
// with fill_srvsep. rsccom also calls rc_gmint_get_grp_fopolicy, which serves outside callers too.
const char *const kFile = "src/api";
// Stays a macro so that __LINE__ is the line of the trace call; a function would record its own
// line. At least a format text must follow the label.
#define C2_TRACE(level, label, ...) rc_trace((level), 0, kFile, __LINE__, (label), __VA_ARGS__)

// Blocks here come from calloc, so unique_ptr has to release them with free and not with its
// default delete.
struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
using HeapBuf = std::unique_ptr<char, FreeDeleter>;
using Names = std::vector<std::string>;

// Callers get no sign of a failed reload, so none of them may depend on the values being fresh.
void reload_config(const char *label) {
    int ret = xmllib_reload_config();
    if (ret != VTQ_XMLERR_SUCCESS) C2_TRACE(1, label, "xmllib_reload_config() failed(%d).", ret);
}

// Meant for results other than ok. Everything except alloc, none included, becomes RC_ERROR_XML,
// so a caller that accepts a missing list has to test for none first.
int list_result(gmint::ListResult r) { return r == gmint::ListResult::alloc ? RC_ERROR_ALLOC : RC_ERROR_XML; }

// A list that must exist.
int must_list(const char *label, const std::string &path, Names &out) {
    // A missing list ends as RC_ERROR_XML, like every failure other than an allocation failure;
    // the caller cannot tell them apart by the code.
    auto r = gmint::list_names(label, path, out);
    if (r == gmint::ListResult::ok) return 0;
    if (r == gmint::ListResult::none)
        C2_TRACE(1, label, "xmllib_enum_value(%s) failed(%#x).", path.c_str(), VTQ_XMLERR_NOTEXIST_PATH);
    return list_result(r);
}

// A list that may be absent: 0 and *present.
int may_list(const char *label, const std::string &path, Names &out, bool *present) {
    // *present is also false when the call fails, so callers test the result first and only then
    // take false to mean an absent list.
    auto r = gmint::list_names(label, path, out);
    *present = r == gmint::ListResult::ok;
    if (r == gmint::ListResult::ok || r == gmint::ListResult::none) return 0;
    return list_result(r);
}

bool contains(const Names &v, const std::string &s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// srvsep per server id: 2 outside the restriction, else 1 in the object's
// server list, 0 not.
int fill_srvsep(const Names &servers, const Names &own, const Names *restrict_to, unsigned *srvsep,
                RcApiTraceBlock &blk) {
    // Example: servers s1, s2, s3 with ids 0, 1, 2, own list {s1, s3} and restriction {s1, s2}
    // give the slots 1, 0, 2. s3 is in the own list, but lies outside the restriction, which is
    // tested first.
    for (const auto &s : servers) {
        int id = 0;
        int ret = rc_gmint_chgsrvid(s.c_str(), &id);
        if (ret != 0) return ret;
        // The id indexes srvsep, which the callers size to servers.size() slots, so an id outside
        // that range must stop here, before the write. With 3 servers, 2 is the highest id
        // accepted.
        if (id < 0 || static_cast<size_t>(id) >= servers.size()) return RC_ERROR_XML;
        // A null restrict_to means no restriction at all, whereas an empty list would give every
        // server a 2.
        unsigned v = restrict_to != nullptr && !contains(*restrict_to, s) ? 2 : contains(own, s) ? 1 : 0;
        srvsep[id] = v;
    }
    // Traced in a loop of its own because the one above follows the server list, whose order need
    // not match the ids.
    for (size_t i = 0; i < servers.size(); ++i) blk.out("  [o] srvsep[%d]: %d", static_cast<int>(i), static_cast<int>(srvsep[i]));
    return 0;
}

// The group's policy list, read as the restriction list; traces when absent.
int group_restriction(const char *label, const std::string &grp, Names &out, bool *present) {
    std::string path = "/root/group@" + grp + "/policy";
    int ret = may_list(label, path, out, present);
    if (ret == 0 && !*present) {
        C2_TRACE(8, label, "xmllib_enum_value(%s) failed(%#x).", path.c_str(), VTQ_XMLERR_NOTEXIST_PATH);
        C2_TRACE(8, label, "policy is all servers.");
    }
    return ret;
}

// *id is written only on success.
int server_id(const std::string &s, unsigned *id) {
    int v = 0;
    int ret = rc_gmint_chgsrvid(s.c_str(), &v);
    if (ret == 0) *id = static_cast<unsigned>(v);
    return ret;
}

// Each failing step returns its code at once and may leave a partly filled block in reply, which
// com_request then frees instead of sending. The order matters: type and group come first because
// the paths need them, then the server list because it sets the block size.
int rsccom(const char *label, const std::string &name, HeapBuf &reply, int *size, RcApiTraceBlock &blk) {
    char type[RC_GMINT_OBJNAME_MAX] = {}, grp[RC_GMINT_OBJNAME_MAX] = {};
    int ret = rc_gmint_chgrsctype(name.c_str(), type, grp);
    if (ret != 0) return ret;
    Names servers;
    ret = must_list(label, "/root/server", servers);
    if (ret != 0) return ret;
    // 4 is the size of one srvsep slot, so 3 servers add 12 bytes. fill_srvsep later gets the same
    // list, which keeps its bound check in step with this size.
    size_t total = sizeof(VTQ_RSC_COMMON) + 4 * servers.size();
    // The zero fill is part of the result: slots that are never written, as for a resource without
    // a server list, must read 0.
    reply.reset(static_cast<char *>(std::calloc(1, total)));
    if (!reply) {
        C2_TRACE(1, label, "calloc(%d) failed(%d).", static_cast<int>(total), errno);
        return RC_ERROR_ALLOC;
    }
    *size = static_cast<int>(total);
    auto *h = reinterpret_cast<VTQ_RSC_COMMON *>(reply.get());
    auto *srvsep = reinterpret_cast<unsigned *>(reply.get() + sizeof(VTQ_RSC_COMMON));
    conf2::put(h->name, sizeof h->name, name);
    conf2::put(h->type, sizeof h->type, type);
    // For type disk and name d1, b is /root/resource/disk@d1/ and t is /root/disk/. Title, icon
    // and class are read from t, so they belong to the type and not to the single resource.
    const std::string o = std::string("/root/resource/") + type + "@" + name, b = o + "/",
                      t = std::string("/root/") + type + "/";
    // These five go through int locals because i32 takes the address of an int-sized value, while
    // the record's fields are narrower. The locals must live until r.read() has returned.
    int pre = 0, predeact = 0, post = 0, postdeact = 0, start = 0;
    Rows r;
    r.str(b + "comment", h->comment, sizeof h->comment, "");
    r.i32(b + "act/action", &h->actaction);
    r.i32(b + "act/timeout", &h->actto);
    r.i32(b + "act/retry", &h->actretry);
    r.i32(b + "act/fo", &h->actfo);
    r.i32(b + "deact/action", &h->deactaction);
    r.i32(b + "deact/timeout", &h->deactto);
    r.i32(b + "deact/retry", &h->deactretry);
    r.str(t + "title", h->title, sizeof h->title, "");
    r.i32(t + "icon", &h->icon, "128");
    r.i32(t + "class", &h->class_, "9");
    r.i32(b + "paramnum", &h->paramnum, "0");
    r.i32(b + "exctrl", &h->ctlcmd);
    r.i32(b + "act/preaction/use", &h->actscriptflag, "0");
    r.i32(b + "deact/preaction/use", &h->deactscriptflag, "0");
    r.i32(b + "preact/use", &pre, "0");
    r.i32(b + "predeact/use", &predeact, "0");
    r.i32(b + "postact/use", &post, "0");
    r.i32(b + "postdeact/use", &postdeact, "0");
    r.i32(b + "start", &start, "1");
    ret = r.read();
    if (ret != 0) return ret;
    // The casts keep the low 8 bits of the flags and the low 16 bits of start; values such as 0
    // and 1 pass unchanged.
    h->preactflg = static_cast<unsigned char>(pre);
    h->predeactflg = static_cast<unsigned char>(predeact);
    h->postactflg = static_cast<unsigned char>(post);
    h->postdeactflg = static_cast<unsigned char>(postdeact);
    h->start = static_cast<unsigned short>(start);

    char *depend = nullptr;
    ret = rc_api_get_rsc_depend(grp, name.c_str(), &depend);
    if (ret == 0) conf2::put(h->depends, sizeof h->depends, conf2::join_list(depend, sizeof h->depends - 1));
    // Freed before ret is tested, so that both outcomes release the list. On failure it is NULL,
    // which free accepts.
    std::free(depend);
    if (ret != 0) return ret;

    // failover policy: the resource's own list, else the group's, else all servers
    Names policy;
    bool present = false;
    ret = may_list(label, b + "policy", policy, &present);
    if (ret != 0) return ret;
    // The ids are collected outside the record first, since their number is known only after the
    // chosen list has been walked and the array in the record is fixed.
    std::vector<unsigned> ids;
    if (present) {
        // List order is kept as policy order: a list of s2 (id 1), then s1 (id 0), gives policy[0]
        // = 1 and policy[1] = 0.
        for (const auto &s : policy) {
            unsigned id = 0;
            ret = server_id(s, &id);
            if (ret != 0) return ret;
            ids.push_back(id);
        }
    } else {
        Names gpol;
        // This read only settles whether the group has a list; the names used come from
        // rc_gmint_get_grp_fopolicy below.
        ret = may_list(label, std::string("/root/group@") + grp + "/policy", gpol, &present);
        if (ret != 0) return ret;
        if (!present) {
            for (const auto &s : servers) {
                unsigned id = 0;
                ret = server_id(s, &id);
                if (ret != 0) return ret;
                ids.push_back(id);
            }
        } else {
            int num = 0;
            char *list = nullptr;
            ret = rc_gmint_get_grp_fopolicy(grp, &num, &list);
            if (ret != 0) {
                C2_TRACE(1, label, "rc_gmint_get_grp_fopolicy() failed(%#x).", ret);
                return ret;
            }
            // Takes over the malloc'd list at once, so that the early return inside the loop frees
            // it too.
            HeapBuf hold(list);
            for (int k = 0; k < num; ++k) {
                std::string entry = conf2::field(list + 256 * k, 256);
                unsigned id = 0;
                if (contains(servers, entry)) {
                    ret = server_id(entry, &id);
                    if (ret != 0) return ret;
                }
                ids.push_back(id);
            }
        }
    }
    // The record holds 32 policy slots: a longer list cannot be answered.
    if (ids.size() > VTQ_RSC_POLICY_MAX) {
        C2_TRACE(1, label, "policy is too many. (%d)", static_cast<int>(ids.size()));
        return RC_ERROR_XML;
    }
    h->policynum = static_cast<int>(ids.size());
    // std::copy has no bound of its own, so it must stay behind the size check above.
    std::copy(ids.begin(), ids.end(), h->policy);

    blk.out("  [o] name: %s", h->name);
    blk.out("  [o] type: %s", h->type);
    blk.out("  [o] comment: %s", h->comment);
    blk.out("  [o] actaction: %u", h->actaction);
    blk.out("  [o] actto: %u", h->actto);
    blk.out("  [o] actretry: %u", h->actretry);
    blk.out("  [o] actfo: %d", h->actfo);
    blk.out("  [o] deactaction: %u", h->deactaction);
    blk.out("  [o] deactto: %u", h->deactto);
    blk.out("  [o] deactretry: %u", h->deactretry);
    blk.out("  [o] depends: %s", h->depends);
    blk.out("  [o] title: %s", h->title);
    blk.out("  [o] icon: %u", h->icon);
    blk.out("  [o] class: %u", h->class_);
    blk.out("  [o] paramnum: %u", h->paramnum);
    blk.out("  [o] ctlcmd: %u", h->ctlcmd);
    blk.out("  [o] start: %u", static_cast<unsigned>(h->start));
    for (int k = 0; k < h->policynum; ++k) blk.out("  [o] policy[%d]: %d", k, static_cast<int>(h->policy[k]));
    blk.out("  [o] policynum: %d", h->policynum);

    Names own;
    // From here on present speaks of the resource's server list and no longer of a policy.
    ret = may_list(label, b + "server", own, &present);
    if (ret != 0 || !present) return ret;  // no server list: every slot 0
    Names restriction;
    // The restriction is the group's policy even when the resource has a policy list of its own,
    // which filled h->policy above.
    ret = group_restriction(label, grp, restriction, &present);
    if (ret != 0) return ret;
    return fill_srvsep(servers, own, present ? &restriction : nullptr, srvsep, blk);
}

template <class Rec>
int moncom(const char *label, const std::string &name, HeapBuf &reply, int *size, RcApiTraceBlock &blk, bool ex) {
    // One body serves both monitor replies. Rec decides the block size, the offset of the srvsep
    // slots and whether the additional rows are read. As in rsccom, a failure leaves the block for
    // com_request to free.
    char type[RC_GMINT_OBJNAME_MAX] = {};
    int ret = rc_gmint_chgmontype(name.c_str(), type);
    if (ret != 0) return ret;
    Names servers;
    ret = must_list(label, "/root/server", servers);
    if (ret != 0) return ret;
    size_t total = sizeof(Rec) + 4 * servers.size();
    reply.reset(static_cast<char *>(std::calloc(1, total)));
    if (!reply) {
        C2_TRACE(1, label, "calloc(%d) failed(%d).", static_cast<int>(total), errno);
        return RC_ERROR_ALLOC;
    }
    *size = static_cast<int>(total);
    auto *h = reinterpret_cast<Rec *>(reply.get());
    auto *srvsep = reinterpret_cast<unsigned *>(reply.get() + sizeof(Rec));
    conf2::put(h->name, sizeof h->name, name);
    conf2::put(h->type, sizeof h->type, type);
    const std::string b = std::string("/root/monitor/") + type + "@" + name + "/", t = std::string("/root/") + type + "/";
    Rows r;
    r.str(b + "comment", h->comment, sizeof h->comment, "");
    r.str(b + "target", h->target, sizeof h->target);
    r.i32(b + "polling/timing", &h->timing);
    r.i32(b + "polling/interval", &h->interval);
    r.i32(b + "polling/timeout", &h->timeout);
    r.i32(b + "polling/reconfirmation", &h->reconfirmation);
    r.str(b + "relation/type", h->reltype, sizeof h->reltype);
    r.str(b + "relation/name", h->relname, sizeof h->relname);
    r.i32(b + "emergency/action", &h->action);
    r.i32(b + "emergency/threshold/restart", &h->retry);
    r.i32(b + "emergency/threshold/fo", &h->threshold);
    r.i32(b + "paramnum", &h->paramnum, "0");
    r.i32(b + "firstmonwait", &h->startmonwait);
    r.str(t + "title", h->title, sizeof h->title, "");
    r.i32(t + "icon", &h->icon, "6");
    r.i32(t + "class", &h->class_, "9");
    r.i32(b + "exctrl", &h->ctlcmd);
    r.i32(b + "proctrl/priority", &h->nice);
    r.i32(b + "emergency/preaction/use", &h->actscriptflag, "0");
    r.i32(b + "emergency/dumpcollect/use", &h->getdumpflag, "0");
    r.i32(b + "emergency/prefailover/migration", &h->actmigflag, "0");
    // if constexpr drops this branch when Rec is the other record, so these members need to exist
    // only in VTQ_MON_COMMON_EX.
    if constexpr (std::is_same_v<Rec, VTQ_MON_COMMON_EX>) {
        r.i32(b + "emergency/threshold/script", &h->scrptthreshold, "0");
        r.i32(b + "emergency/preaction/userestart", &h->rstscriptflag, "0");
        r.i32(b + "emergency/preaction/usefailover", &h->foscriptflag, "0");
        r.i32(b + "setsimu", &h->simuflag, "0");
        r.i32(b + "emergency/timeout/notreconfirmation/use", &h->tonoreconfirmationflag, "0");
        r.i32(b + "emergency/timeout/notrecovery/use", &h->tonorecoveryflag, "0");
        r.i32(b + "perf/metrics/use", &h->metricsuse, "0");
    }
    (void)ex;
    ret = r.read();
    if (ret != 0) return ret;
    // Has to follow r.read(), since it tests two values that were just read. An empty name is
    // replaced only for relation type grp; with another type it stays empty.
    if (std::strcmp(h->reltype, "grp") == 0 && h->relname[0] == '\0') conf2::put(h->relname, sizeof h->relname, "[All Groups]");
    blk.out("  [o] name: %s", h->name);
    blk.out("  [o] type: %s", h->type);
    blk.out("  [o] comment: %s", h->comment);
    blk.out("  [o] target: %s", h->target);
    blk.out("  [o] timing: %u", h->timing);
    blk.out("  [o] interval: %u", h->interval);
    blk.out("  [o] timeout: %u", h->timeout);
    blk.out("  [o] reconfirmation: %u", h->reconfirmation);
    blk.out("  [o] reltype: %s", h->reltype);
    blk.out("  [o] relname: %s", h->relname);
    blk.out("  [o] action: %u", h->action);
    blk.out("  [o] retry: %u", h->retry);
    blk.out("  [o] threshold: %d", h->threshold);
    blk.out("  [o] startmonwait: %u", h->startmonwait);
    blk.out("  [o] nice: %d", h->nice);
    blk.out("  [o] title: %s", h->title);
    blk.out("  [o] icon: %u", h->icon);
    blk.out("  [o] class: %u", h->class_);
    blk.out("  [o] paramnum: %u", h->paramnum);
    blk.out("  [o] ctlcmd: %u", h->ctlcmd);

    Names own;
    bool present = false;
    ret = may_list(label, b + "server", own, &present);
    // Without a server list the reply is complete as it stands, with every slot 0, and
    // polling/servers is not read.
    if (ret != 0 || !present) return ret;
    Names keys, restriction;
    // Unlike a policy list, whose entries are the server names themselves, polling/servers holds
    // keys with the name one level below. For key 0 the name is read from polling/servers@0/name.
    std::string ppath = b + "polling/servers";
    ret = may_list(label, ppath, keys, &present);
    if (ret != 0) return ret;
    if (!present) {
        C2_TRACE(8, label, "xmllib_enum_value(%s) failed(%#x).", ppath.c_str(), VTQ_XMLERR_NOTEXIST_PATH);
        C2_TRACE(8, label, "policy is all servers.");
    }
    for (const auto &k : keys) {
        char srv[256] = {};
        int s = sizeof srv;
        std::string key = ppath + "@" + k + "/name";
        int xr = xmllib_get_value(key.c_str(), VTQ_XMLTYPE_STRING, srv, &s);
        if (xr != VTQ_XMLERR_SUCCESS) {
            C2_TRACE(1, label, "xmllib_get_value(%s) failed(%#x).", key.c_str(), xr);
            // One unreadable name fails the whole request. Skipping it would make the restriction
            // too short and report that server as 2.
            return RC_ERROR_XML;
        }
        restriction.emplace_back(srv);
    }
    // present still tells whether polling/servers exists; if it does not, null is passed and no
    // slot becomes 2.
    return fill_srvsep(servers, own, present ? &restriction : nullptr, srvsep, blk);
}

using ComFn = int (*)(const char *, const std::string &, HeapBuf &, int *, RcApiTraceBlock &);

// Frame shared by the three handlers. The outputs are cleared before any check, so each early
// return leaves no reply. The block stays with the HeapBuf until fn has returned 0; only then does
// it pass to the caller.
int com_request(const char *func, const char *label, ComFn fn, int minsize, void *idata, int idatasize, void **odata,
                int *odatasize) {
    *odata = nullptr;
    *odatasize = 0;
    // The callers' minimum sizes are 544 and 288, so the 256 name bytes read below lie within the
    // input.
    if (idata == nullptr || idatasize < minsize) return RC_ERROR_OTHER;
    reload_config(label);
    std::string name = conf2::field(static_cast<const char *>(idata), 256);
    RcApiTraceBlock blk(kFile, func, label);
    blk.in("  [i] name: %s", name.c_str());
    HeapBuf reply;
    int size = 0;
    int ret = fn(label, name, reply, &size, blk);
    if (ret == 0) {
        *odata = reply.release();
        *odatasize = size;
    }
    blk.write(ret, __LINE__);
    return ret;
}

}  // namespace

// Returns the group's policy names in list order or, without a policy, the names of all servers.
// Two names give a 512-byte block with the second at offset 256. After the parameter check,
// failures leave the count 0 and the list NULL.
int rc_gmint_get_grp_fopolicy(const char *grpname, int *policylistnum, char **policylist) {
    static const char *const label = "gi_get_grp_fopolicy";
    // Must come before the outputs are cleared, since that writes through these pointers.
    if (grpname == nullptr || policylistnum == nullptr || policylist == nullptr) {
        C2_TRACE(1, label, "invalid param.");
        return RC_ERROR_PARAM;
    }
    *policylistnum = 0;
    *policylist = nullptr;
    reload_config(label);
    // The name becomes part of a configuration path, so it is checked before group_restriction
    // builds that path.
    if (rc_gmint_check_name(grpname) != 0) return RC_ERROR_NAME;
    Names list;
    bool present = false;
    int ret = group_restriction(label, grpname, list, &present);
    if (ret != 0) return ret;
    if (!present) {
        ret = must_list(label, "/root/server", list);
        if (ret != 0) return ret;
    }
    // An empty list still gets one slot: calloc with a count of 0 may return NULL, which would be
    // mistaken for lack of memory.
    char *out = static_cast<char *>(std::calloc(list.empty() ? 1 : list.size(), 256));
    if (out == nullptr) {
        C2_TRACE(1, label, "malloc(%d) failed(%d).", static_cast<int>(256 * list.size()), errno);
        return RC_ERROR_ALLOC;
    }
    for (size_t k = 0; k < list.size(); ++k) conf2::put(out + 256 * k, 256, list[k]);
    *policylist = out;
    *policylistnum = static_cast<int>(list.size());
    return 0;
}

int rc_api_get_rsccom(void *idata, int idatasize, void **odata, int *odatasize) {
    return com_request(__func__, "rc_api_get_rsccom", rsccom, 544, idata, idatasize, odata, odatasize);
}

int rc_api_get_moncom(void *idata, int idatasize, void **odata, int *odatasize) {
    // The lambda captures nothing, so it converts to the plain pointer ComFn while fixing the
    // record type of moncom.
    return com_request(
        __func__, "rc_api_get_moncom",
        [](const char *l, const std::string &n, HeapBuf &r, int *s, RcApiTraceBlock &b) {
            return moncom<VTQ_MON_COMMON>(l, n, r, s, b, false);
        },
        288, idata, idatasize, odata, odatasize);
}

// Takes the same input as rc_api_get_moncom, but the srvsep slots start behind VTQ_MON_COMMON_EX,
// so a client must know which of the two it asked for to find them.
int rc_api_get_moncom_ex(void *idata, int idatasize, void **odata, int *odatasize) {
    return com_request(
        __func__, "rc_api_get_moncom_ex",
        [](const char *l, const std::string &n, HeapBuf &r, int *s, RcApiTraceBlock &b) {
            return moncom<VTQ_MON_COMMON_EX>(l, n, r, s, b, true);
        },
        288, idata, idatasize, odata, odatasize);
}
