// Properties of resources and monitors (codes 31, 32) and single parameter
// values below them (codes 33, 34).
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "rc_api.h"
#include "rc_api_conf2.h"
#include "rc_api_conf2_rows.h"
#include "rc_api_trace.h"
#include "rc_gmint.h"
#include "rc_trace.h"
#include "vtqxml.h"

using conf2::Rows;

namespace {

// Given to rc_trace and to RcApiTraceBlock alike, so single trace lines and request blocks carry
// the same module tag.
const char *const kFile = "src/api";
// Stays a macro because __LINE__ must be the line of the failing call; inside a function it would
// always give the function's own line.
#define C2_TRACE(level, label, ...) rc_trace((level), 0, kFile, __LINE__, (label), __VA_ARGS__)

// A failed reload is traced and nothing more: the request goes on and is answered from whatever
// the library then returns.
void reload_config(const char *label) {
    int ret = xmllib_reload_config();
    if (ret != VTQ_XMLERR_SUCCESS) C2_TRACE(1, label, "xmllib_reload_config() failed(%d).", ret);
}

// Replies come from calloc and leave through release() as plain pointers, so until then they have
// to be given back with free, not delete.
struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
using HeapBuf = std::unique_ptr<char, FreeDeleter>;

// Grows a properties head into head + paramnum parameter slots and fills
// them: numbers 1 to paramnum are tried in order, each slot taking the next
// number whose six rows can all be read; a number that cannot be read is
// skipped. `paramnum` has been bounded by the caller.
int fill_params(const char *label, const std::string &objkey, size_t headsize, unsigned paramnum, HeapBuf &reply,
                int *replysize, RcApiTraceBlock &blk) {
    // With no parameters the head alone is the reply; buffer and size stay as the caller set them.
    if (paramnum == 0) return 0;
    size_t size = headsize + sizeof(VTQ_PARAMS) * paramnum;
    // Zero-filled, so slots the loop never reaches go out empty. The reply is not shortened for
    // skipped numbers: it keeps paramnum slots.
    char *grown = static_cast<char *>(std::calloc(1, size));
    if (grown == nullptr) {
        C2_TRACE(1, label, "calloc(%d) failed(%d).", static_cast<int>(size), errno);
        reply.reset();
        return RC_ERROR_ALLOC;
    }
    // The copy has to come first, because reset() frees the old head. From then on pointers a
    // caller holds into that head are dead.
    std::memcpy(grown, reply.get(), headsize);
    reply.reset(grown);
    *replysize = static_cast<int>(size);
    auto *params = reinterpret_cast<VTQ_PARAMS *>(grown + headsize);
    // Kept outside the slot loop, so each slot goes on after the number the last one took. With
    // paramnum 3 and an unreadable param2, slot 0 takes 1, slot 1 takes 3, and slot 2 finds 4 > 3
    // and stays empty.
    unsigned n = 0;
    for (unsigned k = 0; k < paramnum; ++k) {
        VTQ_PARAMS &p = params[k];
        bool ok = false;
        for (++n; n <= paramnum; ++n) {
            // Cleared on each try, since a failed read of the number before may have left some of
            // its values in this slot.
            std::memset(&p, 0, sizeof p);
            std::string b = objkey + "/param" + std::to_string(n) + "/";
            Rows r;
            r.str(b + "name", p.name, sizeof p.name);
            // The comment is the only one of the six rows given a default value.
            r.str(b + "comment", p.comment, sizeof p.comment, "");
            r.i32(b + "type", &p.type);
            r.i32(b + "size", &p.size);
            r.str(b + "path", p.path, sizeof p.path);
            r.i32(b + "display", &p.display);
            if (r.read() == 0) {
                ok = true;
                break;
            }
        }
        // The numbers are used up, so no later slot could find one either.
        if (!ok) break;
    }
    for (unsigned k = 0; k < paramnum; ++k) {
        const VTQ_PARAMS &p = params[k];
        blk.out("  [o] params[%u].name: %s", k, p.name);
        blk.out("  [o] params[%u].comment: %s", k, p.comment);
        blk.out("  [o] params[%u].type: %u", k, p.type);
        blk.out("  [o] params[%u].size: %d", k, p.size);
        blk.out("  [o] params[%u].path: %s", k, p.path);
        blk.out("  [o] params[%u].display: %u", k, p.display);
    }
    return 0;
}

// paramnum comes from the configuration and sets the size of the allocation in fill_params, so
// both property readers check it between reading it and using it. The maximum itself still passes.
int bound_paramnum(const char *label, unsigned paramnum) {
    if (paramnum > RC_API_PARAMNUM_MAX) {
        C2_TRACE(1, label, "paramnum is too many. (%u)", paramnum);
        return RC_ERROR_XML;
    }
    return 0;
}

// Builds the reply in three steps: the head from one value table, the dependency text from
// rc_api_get_rsc_dependency, the parameter slots from fill_params. An error on the way may leave
// `reply` filled; prop_request owns it and drops it.
int rsc_prop(const char *label, const std::string &name, HeapBuf &reply, int *size, RcApiTraceBlock &blk) {
    // Both come from the name: the type goes into the paths below, the group is needed only for
    // the dependency lookup.
    char type[RC_GMINT_OBJNAME_MAX] = {}, grp[RC_GMINT_OBJNAME_MAX] = {};
    int ret = rc_gmint_chgrsctype(name.c_str(), type, grp);
    if (ret != 0) return ret;
    reply.reset(static_cast<char *>(std::calloc(1, sizeof(VTQ_RSC_PROP))));
    if (!reply) {
        C2_TRACE(1, label, "calloc(%d) failed(%d).", static_cast<int>(sizeof(VTQ_RSC_PROP)), errno);
        return RC_ERROR_ALLOC;
    }
    *size = sizeof(VTQ_RSC_PROP);
    auto *h = reinterpret_cast<VTQ_RSC_PROP *>(reply.get());
    conf2::put(h->name, sizeof h->name, name);
    conf2::put(h->type, sizeof h->type, type);
    // Two places are read: the object's own node and the node of its type. For "disk1" of type
    // "disk" these are "/root/resource/disk@disk1/" and "/root/disk/"; class, title and icon come
    // from the latter.
    std::string b = std::string("/root/resource/") + type + "@" + name + "/", t = std::string("/root/") + type + "/";
    // Each row holds a pointer into the head, so the buffer must not be replaced before read() has
    // run.
    Rows r;
    r.str(b + "comment", h->comment, sizeof h->comment, "");
    r.i32(t + "class", &h->class_, "0");
    r.i32(b + "paramnum", &h->paramnum, "0");
    r.i32(b + "act/retry", &h->actretry);
    r.i32(b + "act/fo", &h->actfo);
    r.i32(b + "act/action", &h->actaction);
    r.i32(b + "deact/retry", &h->deactretry);
    r.i32(b + "deact/action", &h->deactaction);
    r.str(t + "title", h->title, sizeof h->title, "");
    r.i32(t + "icon", &h->icon, "128");
    r.i32(b + "start", &h->start, "1");
    ret = r.read();
    if (ret != 0) return ret;
    ret = bound_paramnum(label, h->paramnum);
    if (ret != 0) return ret;
    char *depend = nullptr, *depended = nullptr;
    // Only `depend` is used, but the callee refuses a null pointer for either list. The names a
    // and b end up in the field as "a,b", cut to what fits.
    ret = rc_api_get_rsc_dependency(grp, name.c_str(), &depend, &depended);
    if (ret == 0) conf2::put(h->depends, sizeof h->depends, conf2::join_list(depend, sizeof h->depends - 1));
    // Freed before the result is looked at; after a failure both are still null, which free
    // accepts.
    std::free(depend);
    std::free(depended);
    if (ret != 0) return ret;
    // The head is traced here because fill_params may move it to a new buffer, after which `h` no
    // longer points to it.
    blk.out("  [o] name: %s", h->name);
    blk.out("  [o] type: %s", h->type);
    blk.out("  [o] comment: %s", h->comment);
    blk.out("  [o] class: %u", h->class_);
    blk.out("  [o] paramnum: %u", h->paramnum);
    blk.out("  [o] icon: %u", h->icon);
    blk.out("  [o] start: %u", h->start);
    blk.out("  [o] actaction: %u", h->actaction);
    blk.out("  [o] actretry: %u", h->actretry);
    blk.out("  [o] actfo: %u", h->actfo);
    blk.out("  [o] deactaction: %u", h->deactaction);
    blk.out("  [o] deactretry: %u", h->deactretry);
    blk.out("  [o] depends: %s", h->depends);
    blk.out("  [o] title: %s", h->title);
    // The trailing slash is cut off because fill_params adds its own: "/root/resource/disk@disk1"
    // becomes "/root/resource/disk@disk1/param1/".
    return fill_params(label, b.substr(0, b.size() - 1), sizeof(VTQ_RSC_PROP), h->paramnum, reply, size, blk);
}

// Works like rsc_prop with the monitor paths, but needs no group and has no dependency step.
int mon_prop(const char *label, const std::string &name, HeapBuf &reply, int *size, RcApiTraceBlock &blk) {
    char type[RC_GMINT_OBJNAME_MAX] = {};
    int ret = rc_gmint_chgmontype(name.c_str(), type);
    if (ret != 0) return ret;
    reply.reset(static_cast<char *>(std::calloc(1, sizeof(VTQ_MON_PROP))));
    if (!reply) {
        C2_TRACE(1, label, "calloc(%d) failed(%d).", static_cast<int>(sizeof(VTQ_MON_PROP)), errno);
        return RC_ERROR_ALLOC;
    }
    *size = sizeof(VTQ_MON_PROP);
    auto *h = reinterpret_cast<VTQ_MON_PROP *>(reply.get());
    conf2::put(h->name, sizeof h->name, name);
    conf2::put(h->type, sizeof h->type, type);
    std::string b = std::string("/root/monitor/") + type + "@" + name + "/", t = std::string("/root/") + type + "/";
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
    // The field names differ from the keys here: threshold/restart fills `retry`, and threshold/fo
    // fills `threshold`.
    r.i32(b + "emergency/threshold/restart", &h->retry);
    r.i32(b + "emergency/threshold/fo", &h->threshold);
    r.i32(b + "paramnum", &h->paramnum, "0");
    r.i32(b + "firstmonwait", &h->startmonwait);
    r.str(t + "title", h->title, sizeof h->title, "");
    r.i32(b + "proctrl/priority", &h->nice);
    ret = r.read();
    if (ret != 0) return ret;
    ret = bound_paramnum(label, h->paramnum);
    if (ret != 0) return ret;
    // As in rsc_prop, traced before fill_params can free the buffer behind `h`.
    blk.out("  [o] name: %s", h->name);
    blk.out("  [o] type: %s", h->type);
    blk.out("  [o] comment: %s", h->comment);
    blk.out("  [o] paramnum: %u", h->paramnum);
    blk.out("  [o] startmonwait: %u", h->startmonwait);
    blk.out("  [o] nice: %d", h->nice);
    blk.out("  [o] target: %s", h->target);
    blk.out("  [o] timing: %u", h->timing);
    blk.out("  [o] interval: %u", h->interval);
    blk.out("  [o] timeout: %u", h->timeout);
    blk.out("  [o] reconfirmation: %u", h->reconfirmation);
    blk.out("  [o] reltype: %s", h->reltype);
    blk.out("  [o] relname: %s", h->relname);
    blk.out("  [o] action: %u", h->action);
    blk.out("  [o] retry: %u", h->retry);
    blk.out("  [o] threshold: %u", h->threshold);
    blk.out("  [o] title: %s", h->title);
    return fill_params(label, b.substr(0, b.size() - 1), sizeof(VTQ_MON_PROP), h->paramnum, reply, size, blk);
}

using PropFn = int (*)(const char *, const std::string &, HeapBuf &, int *, RcApiTraceBlock &);

// Common frame of both property requests: clear the outputs, reload, take the name, let `fn` build
// the reply, hand it over, write the trace block. The two handlers differ only in the `fn` they
// pass.
int prop_request(const char *func, const char *label, PropFn fn, void *idata, int idatasize, void **odata,
                 int *odatasize) {
    *odata = nullptr;
    *odatasize = 0;
    // Comes before `fn`, whose type lookup and value reads both use the configuration.
    reload_config(label);
    // The input needs no closing NUL. A missing input gives an empty name, which is left to the
    // type lookup in `fn` to judge.
    std::string name = conf2::input_name(idata, idatasize);
    RcApiTraceBlock blk(kFile, func, label);
    blk.in("  [i] name: %s", name.c_str());
    HeapBuf reply;
    int size = 0;
    int ret = fn(label, name, reply, &size, blk);
    // Only a complete reply is handed over, and the receiver then has to free() it. On an error
    // the outputs stay null and 0, and `reply` frees what was built.
    if (ret == 0) {
        *odata = reply.release();
        *odatasize = size;
    }
    blk.write(ret, __LINE__);
    return ret;
}

// Codes 33 and 34: the value of one key below the object.
int param_request(const char *func, const char *label, bool resource, void *idata, int idatasize, void **odata,
                  int *odatasize) {
    *odata = nullptr;
    *odatasize = 0;
    // Refused before a trace block exists, so such a call writes none. A longer input is accepted
    // and its extra bytes are ignored.
    if (idata == nullptr || idatasize < static_cast<int>(sizeof(RC_DAT_GET_PARAM_IN))) return RC_ERROR_OTHER;
    reload_config(label);
    RC_DAT_GET_PARAM_IN in;
    // Copied into a local record because `idata` promises no alignment.
    std::memcpy(&in, idata, sizeof in);
    std::string name = conf2::field(in.name, sizeof in.name);
    std::string rel = conf2::field(in.path, sizeof in.path);
    RcApiTraceBlock blk(kFile, func, label);
    blk.in("  [i] name: %s", name.c_str());
    blk.in("  [i] type: %d", static_cast<int>(in.type));
    blk.in("  [i] path: %s", rel.c_str());
    char type[RC_GMINT_OBJNAME_MAX] = {};
    // The type is looked up from the name, not taken from the request: in.type is the type of the
    // value. The resource's group is not needed, hence the null pointer.
    int ret = resource ? rc_gmint_chgrsctype(name.c_str(), type, nullptr) : rc_gmint_chgmontype(name.c_str(), type);
    // The key is relative to the object; empty and absolute ones are refused
    // (the library refuses empty, "." and ".." steps inside).
    if (ret == 0 && (rel.empty() || rel.front() == '/')) {
        C2_TRACE(1, label, "path is invalid. (%s)", rel.c_str());
        ret = RC_ERROR_XML;
    }
    std::string key;
    HeapBuf reply;
    int size = 0;
    if (ret == 0) {
        // Resource "disk1" of type "disk" with the path "fs" gives "/root/resource/disk@disk1/fs".
        key = std::string(resource ? "/root/resource/" : "/root/monitor/") + type + "@" + name + "/" + rel;
        // The second row stays zero and closes the table, as the empty row does that Rows::read()
        // adds.
        RC_XMLGETVALS rows[2] = {};
        // A key exactly as long as the field is refused too, because strcpy also writes the
        // closing NUL.
        if (key.size() >= sizeof rows[0].path) {
            ret = RC_ERROR_XML;
        } else {
            std::strcpy(rows[0].path, key.c_str());
            rows[0].type = static_cast<int>(in.type);
            // The value is read in two calls: this one without a buffer to learn the size, the
            // next with a buffer of that size.
            rows[0].buff = nullptr;
            rows[0].size = 0;
            ret = rc_xmllib_getvalues(rows);
            size = rows[0].size;
            // Accepts 1 to 1048576 bytes, so the allocation below is neither empty nor larger than
            // 1 MiB.
            if (ret == 0 && (size <= 0 || size > (1 << 20))) {
                C2_TRACE(1, label, "xmllib_get_value(%s) failed (size %d).", key.c_str(), size);
                ret = RC_ERROR_XML;
            }
            if (ret == 0) {
                reply.reset(static_cast<char *>(std::calloc(1, static_cast<size_t>(size))));
                if (!reply) {
                    C2_TRACE(1, label, "calloc(%d) failed(%d).", size, errno);
                    ret = RC_ERROR_ALLOC;
                }
            }
            if (ret == 0) {
                rows[0].buff = reply.get();
                rows[0].size = size;
                ret = rc_xmllib_getvalues(rows);
            }
        }
    }
    if (ret == 0) {
        // Masks the trace line only; the reply carries the value itself. The check looks at the
        // last step of the key, in any letter case.
        if (conf2::secret_key(key)) {
            blk.out("  [o] val: %s", conf2::kMask);
        } else if (in.type == VTQ_XMLTYPE_INT && size >= 4) {
            int v = 0;
            std::memcpy(&v, reply.get(), 4);
            blk.out("  [o] val: %d", v);
        } else {
            // Bounded by the size, so a value without a closing NUL is not read past its end.
            blk.out("  [o] val: %s", conf2::field(reply.get(), static_cast<size_t>(size)).c_str());
        }
        *odata = reply.release();
        *odatasize = size;
    }
    blk.write(ret, __LINE__);
    return ret;
}

}  // namespace

// __func__ is taken here, so the trace block names the public handler and not the shared function.
int rc_api_get_rsc_prop(void *idata, int idatasize, void **odata, int *odatasize) {
    return prop_request(__func__, "api_get_rsc_prop", rsc_prop, idata, idatasize, odata, odatasize);
}

int rc_api_get_mon_prop(void *idata, int idatasize, void **odata, int *odatasize) {
    return prop_request(__func__, "api_get_mon_prop", mon_prop, idata, idatasize, odata, odatasize);
}

int rc_api_get_rsc_params(void *idata, int idatasize, void **odata, int *odatasize) {
    return param_request(__func__, "api_get_rsc_params", true, idata, idatasize, odata, odatasize);
}

int rc_api_get_mon_params(void *idata, int idatasize, void **odata, int *odatasize) {
    return param_request(__func__, "api_get_mon_params", false, idata, idatasize, odata, odatasize);
}
