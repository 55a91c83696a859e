// Monitor information (code 21): the type reader fills the type's part of
// the record, then the head that all monitors share is read. The process-id
// monitor's reader asks the servers by peer talk where the watched resource
// is online and which process id it holds there.
#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "rc_api.h"
#include "rc_api_conf2.h"
#include "rc_api_conf2_rows.h"
#include "rc_api_trace.h"
#include "rc_gmint.h"
#include "rc_talk.h"
#include "rc_trace.h"
#include "vtqipc.h"
#include "vtqxml.h"

using conf2::Rows;

namespace {

// Builds the monitor information reply in two passes over one heap record. rc_api_get_mon_info
// derives the monitor's type from its name, picks the reader for that type from a table and lets
// it allocate and fill the record; then it writes the shared head into the same block and passes
// it on. Most readers run through the reader template, which handles allocation, trace and
// ownership, while the mtw reader does this itself because its record varies in length. The
// outputs are set only on success, and rc_api_get_mon_info depends on that.
const char *const kFile = "src/api";
// __LINE__ has to expand where the trace is made, which is why this is a macro.
#define C2_TRACE(level, label, ...) rc_trace((level), 0, kFile, __LINE__, (label), __VA_ARGS__)

// The records are allocated with calloc, so free is the matching release.
struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
template <class T>
using HeapPtr = std::unique_ptr<T, FreeDeleter>;

// Compared with the state from shmnm_getnodestat; a server in this state is not asked at all.
constexpr int kNodeOffline = 2;
// Compared with the state a server returns by peer talk; only this value leads to the second
// question, for the process id.
constexpr int kRscOnline = 1;
// Limit on the members of an mtw monitor when its maxnum cannot be read.
constexpr int kMtwMaxDefault = 64;

// Call it only once ok, and none where a missing list is acceptable, have been dealt with: none
// would come out as RC_ERROR_XML.
int list_result(gmint::ListResult r) { return r == gmint::ListResult::alloc ? RC_ERROR_ALLOC : RC_ERROR_XML; }

// Reads a string of at most size - 1 characters; 0 or RC_ERROR_XML (traced).
int read_str(const char *label, const std::string &path, char *buf, int size) {
    // The library takes the size by address, so it gets a copy.
    int s = size;
    int ret = xmllib_get_value(path.c_str(), VTQ_XMLTYPE_STRING, buf, &s);
    if (ret != VTQ_XMLERR_SUCCESS) {
        C2_TRACE(1, label, "xmllib_get_value(%s) failed(%#x).", path.c_str(), ret);
        return RC_ERROR_XML;
    }
    return 0;
}
int read_int(const char *label, const std::string &path, int *v) {
    // 4 is the size in bytes of the int behind v.
    int s = 4;
    int ret = xmllib_get_value(path.c_str(), VTQ_XMLTYPE_INT, v, &s);
    if (ret != VTQ_XMLERR_SUCCESS) {
        C2_TRACE(1, label, "xmllib_get_value(%s) failed(%#x).", path.c_str(), ret);
        return RC_ERROR_XML;
    }
    return 0;
}

// The result ends in a slash so that callers can append a key: type ipw and name ipw1 give
// /root/monitor/ipw@ipw1/, and adding list names the address list.
std::string mpath(const char *type, const std::string &name) {
    return std::string("/root/monitor/") + type + "@" + name + "/";
}

// A reader: allocates its record zero-filled, fills it with `fill` and
// writes its trace block with `trace`.
template <class Rec>
int reader(const char *label, void *idata, int idatasize, void **odata, int *odatasize,
           int (*fill)(const char *, const std::string &, Rec *), void (*trace)(RcApiTraceBlock &, const Rec *)) {
    // The steps common to the fixed-size types. fill and trace are plain function pointers, so the
    // lambdas passed in cannot capture; whatever they need comes through their arguments. Rec must
    // work as zeroed raw memory, because no constructor runs.
    std::string name = conf2::input_name(idata, idatasize);
    RcApiTraceBlock blk(kFile, label, label);
    blk.in("  [i] name: %s", name.c_str());
    HeapPtr<Rec> rec(static_cast<Rec *>(std::calloc(1, sizeof(Rec))));
    int ret;
    if (!rec) {
        C2_TRACE(1, label, "calloc(%d) failed(%d).", static_cast<int>(sizeof(Rec)), errno);
        ret = RC_ERROR_ALLOC;
    } else {
        ret = fill(label, name, rec.get());
        // The output lines are added only for a completely filled record; after a failure the
        // block holds the input and the result.
        if (ret == 0) trace(blk, rec.get());
    }
    blk.write(ret, __LINE__);
    // On failure the outputs are left as they were and the unique_ptr frees the record.
    // rc_api_get_mon_info presets its own to NULL and 0 for this reason.
    if (ret != 0) return ret;
    *odatasize = static_cast<int>(sizeof(Rec));
    *odata = rec.release();
    return 0;
}

template <class Rec>
void no_trace(RcApiTraceBlock &blk, const Rec *) {
    // For types that have no values of their own to show.
    blk.out("  [o] --");
}

// Each configured server's name sorted by ascending priority.
int servers_by_priority(const char *label, std::vector<std::string> &out) {
    // Names are appended to out, which the caller passes in empty. A missing server list is an
    // error here, and so is a single unreadable priority, since the order would then be undefined.
    std::vector<std::string> names;
    auto r = gmint::list_names(label, "/root/server", names);
    if (r != gmint::ListResult::ok) return list_result(r);
    std::vector<std::pair<int, std::string>> v;
    for (const auto &n : names) {
        int prio = 0;
        int ret = read_int(label, "/root/server@" + n + "/priority", &prio);
        if (ret != 0) return ret;
        v.emplace_back(prio, n);
    }
    // The stable sort keeps servers of equal priority in list order, so the result does not vary
    // between calls. Priorities s1 = 2, s2 = 1, s3 = 2 give s2, s1, s3.
    std::stable_sort(v.begin(), v.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    for (auto &p : v) out.push_back(p.second);
    return 0;
}

}  // namespace

// The configuration key and the field differ in one place: the value under disk goes into the
// field type.
int rc_api_get_diskw_info(void *idata, int idatasize, void **odata, int *odatasize) {
    return reader<VTQ_DISKW_INFO>(
        "api_get_diskw_info", idata, idatasize, odata, odatasize,
        [](const char *, const std::string &n, VTQ_DISKW_INFO *d) {
            std::string b = mpath("diskw", n);
            Rows r;
            r.str(b + "object", d->object, sizeof d->object);
            r.str(b + "method", d->method, sizeof d->method);
            r.i32(b + "size", &d->size);
            r.str(b + "disk", d->type, sizeof d->type);
            return r.read();
        },
        [](RcApiTraceBlock &t, const VTQ_DISKW_INFO *d) {
            t.out("  [o] type: %s", d->type);
            t.out("  [o] object: %s", d->object);
            t.out("  [o] method: %s", d->method);
            t.out("  [o] size: %u", d->size);
        });
}

int rc_api_get_ipw_info(void *idata, int idatasize, void **odata, int *odatasize) {
    return reader<VTQ_IPW_INFO>(
        "api_get_ipw_info", idata, idatasize, odata, odatasize,
        [](const char *label, const std::string &n, VTQ_IPW_INFO *d) {
            std::string lpath = mpath("ipw", n) + "list";
            std::vector<std::string> entries;
            auto r = gmint::list_names(label, lpath, entries);
            // A monitor without a list is valid: the zero-filled record goes out with num 0.
            if (r == gmint::ListResult::none) return 0;
            if (r != gmint::ListResult::ok) return list_result(r);
            // The ip array is fixed at VTQ_IPW_MAX entries, so a longer list must be refused
            // before the loop writes to it. Exactly VTQ_IPW_MAX entries still fit.
            if (entries.size() > VTQ_IPW_MAX) {
                C2_TRACE(1, label, "list(%s) is too many. (%d)", lpath.c_str(), static_cast<int>(entries.size()));
                return RC_ERROR_XML;
            }
            d->num = static_cast<unsigned>(entries.size());
            for (size_t i = 0; i < entries.size(); ++i) {
                // The address is read from below the entry, as in list@0/ip for an entry named 0.
                // One unreadable address fails the whole request, so num never counts an empty
                // slot left by a failed read.
                int ret = read_str(label, lpath + "@" + entries[i] + "/ip", d->ip[i], VTQ_IPW_IPLEN);
                if (ret != 0) return ret;
            }
            return 0;
        },
        [](RcApiTraceBlock &t, const VTQ_IPW_INFO *d) {
            for (unsigned i = 0; i < d->num; ++i) t.out("  [o] ip[%d]: %s", static_cast<int>(i), d->ip[i]);
        });
}

int rc_api_get_pidw_info(void *idata, int idatasize, void **odata, int *odatasize) {
    return reader<VTQ_PIDW_INFO>(
        "api_get_pidw_info", idata, idatasize, odata, odatasize,
        [](const char *label, const std::string &n, VTQ_PIDW_INFO *d) {
            // Finds the process id of the watched resource by asking the servers in list order and
            // stopping at the first that reports it online and returns an id. An unreadable node
            // state ends the search with RC_ERROR_SHM, while a failed talk only moves on to the
            // next server.
            char target[RC_GMINT_OBJNAME_MAX] = {};
            int ret = read_str(label, mpath("pidw", n) + "target", target, sizeof target);
            if (ret != 0) return ret;
            std::vector<std::string> servers;
            auto r = gmint::list_names(label, "/root/server", servers);
            if (r != gmint::ListResult::ok) return list_result(r);
            d->pid = 0;
            for (const auto &s : servers) {
                int node = 0;
                ret = shmnm_getnodestat(s.c_str(), &node);
                if (ret != 0) {
                    C2_TRACE(1, label, "shmnm_getnodestat() failed(%#x).", ret);
                    return RC_ERROR_SHM;
                }
                // Skipped before any talk is tried, so no request goes to a server already known
                // to be down.
                if (node == kNodeOffline) continue;
                RC_TALKDAT_GET_RSC_STAT_IN sin{};
                sin.cmn.code = RC_TALKCTL_GET_RSC_STAT;
                conf2::put(sin.name, sizeof sin.name, target);
                // osize goes in as the buffer size and comes back as the reply's length. It shares
                // one buffer size per question and is therefore set again before the second talk.
                int state = 0, osize = sizeof state;
                // A reply of another length than an int is not a state, so it counts like a failed
                // talk. The length is tested before state is looked at.
                if (rc_apiclw_rc_talk(s.c_str(), &sin, sizeof sin, &state, &osize) != 0 || osize != sizeof state ||
                    state != kRscOnline)
                    continue;
                RC_TALKDAT_GET_RSC_FREE_IN fin{};
                fin.cmn.code = RC_TALKCTL_GET_RSC_FREE;
                conf2::put(fin.name, sizeof fin.name, target);
                unsigned char freedata[128] = {};
                osize = sizeof freedata;
                // At least 4 bytes must have arrived, or the id copied below would be made up
                // partly of the zeros in freedata.
                if (rc_apiclw_rc_talk(s.c_str(), &fin, sizeof fin, freedata, &osize) != 0 || osize < 4) continue;
                uint32_t be = 0;
                // memcpy avoids reading an integer through a byte array of unknown alignment. The
                // bytes are in network order: 00 00 04 D2 becomes 1234 after ntohl, whatever the
                // byte order of this machine.
                std::memcpy(&be, freedata, sizeof be);
                d->pid = ntohl(be);
                break;
            }
            // Success even if no server had the resource online; pid is then still 0.
            return 0;
        },
        [](RcApiTraceBlock &t, const VTQ_PIDW_INFO *d) { t.out("  [o] pid: %d", static_cast<int>(d->pid)); });
}

// The fill step reads nothing and cannot fail, so the record leaves here all zero and gets its
// values from the shared head in rc_api_get_mon_info.
int rc_api_get_userw_info(void *idata, int idatasize, void **odata, int *odatasize) {
    return reader<VTQ_USERW_INFO>(
        "api_get_userw_info", idata, idatasize, odata, odatasize,
        [](const char *, const std::string &, VTQ_USERW_INFO *) { return 0; }, no_trace<VTQ_USERW_INFO>);
}

// Works like the userw reader: the record is only allocated here, at the size of its own type.
int rc_api_get_vxdw_info(void *idata, int idatasize, void **odata, int *odatasize) {
    return reader<VTQ_VXDW_INFO>(
        "api_get_vxdw_info", idata, idatasize, odata, odatasize,
        [](const char *, const std::string &, VTQ_VXDW_INFO *) { return 0; }, no_trace<VTQ_VXDW_INFO>);
}

namespace {
// Shared by mdw and miiw, whose only value of their own is object. type picks the path, so it must
// match the monitor's actual type.
int object_only(const char *type, const std::string &n, VTQ_MDW_INFO *d) {
    Rows r;
    r.str(mpath(type, n) + "object", d->object, sizeof d->object);
    return r.read();
}
void object_trace(RcApiTraceBlock &t, const VTQ_MDW_INFO *d) { t.out("  [o] object: %s", d->object); }
}  // namespace

int rc_api_get_mdw_info(void *idata, int idatasize, void **odata, int *odatasize) {
    return reader<VTQ_MDW_INFO>(
        "api_get_mdw_info", idata, idatasize, odata, odatasize,
        [](const char *, const std::string &n, VTQ_MDW_INFO *d) { return object_only("mdw", n, d); }, object_trace);
}

// object_trace is accepted for this record only because VTQ_MIIW_INFO and VTQ_MDW_INFO are the
// same type; if they become separate structs, this needs its own fill and trace.
int rc_api_get_miiw_info(void *idata, int idatasize, void **odata, int *odatasize) {
    return reader<VTQ_MIIW_INFO>(
        "api_get_miiw_info", idata, idatasize, odata, odatasize,
        [](const char *, const std::string &n, VTQ_MIIW_INFO *d) { return object_only("miiw", n, d); }, object_trace);
}

int rc_api_get_mdnw_info(void *idata, int idatasize, void **odata, int *odatasize) {
    return reader<VTQ_MDNW_INFO>(
        "api_get_mdnw_info", idata, idatasize, odata, odatasize,
        [](const char *label, const std::string &n, VTQ_MDNW_INFO *d) {
            // device is a number that selects the entry to read under every server: with device 1,
            // server s1 is asked for /root/server@s1/device@1/info.
            int device = 0;
            int ret = read_int(label, mpath("mdnw", n) + "device", &device);
            if (ret != 0) return ret;
            std::vector<std::string> servers;
            // The order of the servers decides the order of the parts in mdc, so the text follows
            // priority and not the order in the configuration.
            ret = servers_by_priority(label, servers);
            if (ret != 0) return ret;
            std::string mdc;
            for (const auto &s : servers) {
                // The separator goes in front of every part after the first: values a and b become
                // a|b, with no bar at the end.
                if (!mdc.empty()) mdc += '|';
                char value[sizeof d->mdc] = {};
                std::string key = "/root/server@" + s + "/device@" + std::to_string(device) + "/info";
                ret = read_str(label, key, value, sizeof value);
                // Every configured server must have this device entry; a single missing one fails
                // the request.
                if (ret != 0) return ret;
                mdc += value;
                // The comparison includes equality because the ending NUL needs a byte: a field of
                // 256 bytes holds at most 255 characters. Testing inside the loop stops at the
                // server whose value no longer fits, and the trace names its key.
                if (mdc.size() >= sizeof d->mdc) {
                    C2_TRACE(1, label, "xmllib_get_value(%s) failed(%#x).", key.c_str(), VTQ_XMLERR_NOTENOUGH_SIZE);
                    return RC_ERROR_XML;
                }
            }
            conf2::put(d->mdc, sizeof d->mdc, mdc);
            return 0;
        },
        [](RcApiTraceBlock &t, const VTQ_MDNW_INFO *d) { t.out("  [o] mdc: %s", d->mdc); });
}

int rc_api_get_raww_info(void *idata, int idatasize, void **odata, int *odatasize) {
    return reader<VTQ_RAWW_INFO>(
        "api_get_raww_info", idata, idatasize, odata, odatasize,
        [](const char *, const std::string &n, VTQ_RAWW_INFO *d) {
            // Unlike vxvolw, this type also has a device value, read next to object.
            std::string b = mpath("raww", n);
            Rows r;
            r.str(b + "object", d->object, sizeof d->object);
            r.str(b + "device", d->device, sizeof d->device);
            r.str(b + "method", d->method, sizeof d->method);
            r.i32(b + "size", &d->size);
            return r.read();
        },
        [](RcApiTraceBlock &t, const VTQ_RAWW_INFO *d) {
            t.out("  [o] object: %s", d->object);
            t.out("  [o] device: %s", d->device);
            t.out("  [o] method: %s", d->method);
            t.out("  [o] size: %u", d->size);
        });
}

int rc_api_get_vxvolw_info(void *idata, int idatasize, void **odata, int *odatasize) {
    return reader<VTQ_VXVOLW_INFO>(
        "api_get_vxvolw_info", idata, idatasize, odata, odatasize,
        [](const char *, const std::string &n, VTQ_VXVOLW_INFO *d) {
            std::string b = mpath("vxvolw", n);
            Rows r;
            r.str(b + "object", d->object, sizeof d->object);
            r.str(b + "method", d->method, sizeof d->method);
            r.i32(b + "size", &d->size);
            return r.read();
        },
        [](RcApiTraceBlock &t, const VTQ_VXVOLW_INFO *d) {
            t.out("  [o] object: %s", d->object);
            t.out("  [o] method: %s", d->method);
            t.out("  [o] size: %u", d->size);
        });
}

// Does not use the reader template because the record's length depends on the number of members:
// the fixed part is followed by one 32-byte name slot per member.
int rc_api_get_mtw_info(void *idata, int idatasize, void **odata, int *odatasize) {
    static const char *const label = "api_get_mtw_info";
    std::string name = conf2::input_name(idata, idatasize);
    RcApiTraceBlock blk(kFile, label, label);
    blk.in("  [i] name: %s", name.c_str());
    // The lambda gives all failures one way out, so that the trace block below is written with the
    // result in every case.
    int ret = [&]() {
        std::string b = mpath("mtw", name);
        int maxnum = 0, s = 4;
        int r0 = xmllib_get_value((b + "maxnum").c_str(), VTQ_XMLTYPE_INT, &maxnum, &s);
        if (r0 != VTQ_XMLERR_SUCCESS) {
            C2_TRACE(1, label, "xmllib_get_value(%s) failed(%#x).", (b + "maxnum").c_str(), r0);
            // An unreadable maxnum is traced but does not fail the request. The assignment also
            // replaces whatever the failed call may have left in the variable.
            maxnum = kMtwMaxDefault;
        }
        std::vector<std::string> entries;
        auto r = gmint::list_names(label, b + "list", entries);
        // An absent list is accepted and gives a record with num 0, provided maxnum is not
        // negative.
        if (r != gmint::ListResult::ok && r != gmint::ListResult::none) return list_result(r);
        // Both sides are compared as signed numbers; otherwise a negative maxnum would turn into a
        // huge limit. With maxnum 64, 64 members pass and 65 are refused.
        if (static_cast<long long>(entries.size()) > maxnum) {
            C2_TRACE(1, label, "list(%s) is too many. (%d)", (b + "list").c_str(), static_cast<int>(entries.size()));
            return RC_ERROR_XML;
        }
        // Three members add 96 bytes to the fixed part.
        size_t size = sizeof(VTQ_MTW_INFO) + 32 * entries.size();
        HeapPtr<char> rec(static_cast<char *>(std::calloc(1, size)));
        if (!rec) {
            C2_TRACE(1, label, "calloc(%d) failed(%d).", static_cast<int>(size), errno);
            return RC_ERROR_ALLOC;
        }
        auto *h = reinterpret_cast<VTQ_MTW_INFO *>(rec.get());
        h->num = static_cast<unsigned>(entries.size());
        for (size_t i = 0; i < entries.size(); ++i) {
            // Slot i begins 32 * i bytes behind the fixed part, so the third name, i = 2, is at
            // offset 64. A name has room for 31 characters and its NUL.
            char *mon = rec.get() + sizeof(VTQ_MTW_INFO) + 32 * i;
            int ret2 = read_str(label, b + "list@" + entries[i] + "/member", mon, 32);
            // rec is still owned by the unique_ptr here, so a failure halfway frees the block and
            // leaves the outputs untouched.
            if (ret2 != 0) return ret2;
            blk.out("  [o] monitor[%d]: %s", static_cast<int>(i), mon);
        }
        *odatasize = static_cast<int>(size);
        *odata = rec.release();
        return 0;
    }();
    blk.write(ret, __LINE__);
    return ret;
}

// The order of the steps matters: the name gives the type, the type gives the reader, and the
// reader allocates the block into which the head is then written. A failure at any step returns no
// reply.
int rc_api_get_mon_info(void *idata, int idatasize, void **odata, int *odatasize) {
    static const char *const label = "api_get_mon_info";
    *odata = nullptr;
    *odatasize = 0;
    int rl = xmllib_reload_config();
    if (rl != VTQ_XMLERR_SUCCESS) C2_TRACE(1, label, "xmllib_reload_config() failed(%d).", rl);
    std::string name = conf2::input_name(idata, idatasize);
    char type[RC_GMINT_OBJNAME_MAX] = {};
    int ret = rc_gmint_chgmontype(name.c_str(), type);
    RcApiTraceBlock blk(kFile, __func__, label);
    blk.in("  [i] name: %s", name.c_str());
    if (ret != 0) {
        blk.write(ret, __LINE__);
        return ret;
    }
    static const struct {
        // These strings are compared with the type found for the monitor. A new type needs a row
        // here and a reader whose record begins with the layout of VTQ_MON_INFO, because the block
        // is used through that type below.
        const char *type;
        PRCCTLCALLBACK reader;
    } readers[] = {{"diskw", rc_api_get_diskw_info}, {"ipw", rc_api_get_ipw_info},       {"pidw", rc_api_get_pidw_info},
                   {"userw", rc_api_get_userw_info}, {"mdw", rc_api_get_mdw_info},       {"mdnw", rc_api_get_mdnw_info},
                   {"raww", rc_api_get_raww_info},   {"vxdw", rc_api_get_vxdw_info},     {"vxvolw", rc_api_get_vxvolw_info},
                   {"miiw", rc_api_get_miiw_info},   {"mtw", rc_api_get_mtw_info}};
    PRCCTLCALLBACK fn = nullptr;
    for (const auto &r : readers)
        if (std::strcmp(type, r.type) == 0) fn = r.reader;
    if (fn == nullptr) {
        // The type was found for the name, but no reader handles it, so there is no record to
        // fill.
        C2_TRACE(1, label, "monitor type is invalid. (%s)", type);
        return RC_ERROR_OTHER;
    }
    void *rec = nullptr;
    int size = 0;
    // The reader gets the original input and takes the name from it again. The size it returns
    // covers the whole record, including the type's part, and is passed on unchanged.
    ret = fn(idata, idatasize, &rec, &size);
    // Takes ownership before ret is tested. After a failed reader rec is still NULL, so nothing is
    // freed; if reading the head fails later, the type's part is freed with it.
    HeapPtr<VTQ_MON_INFO> hold(static_cast<VTQ_MON_INFO *>(rec));
    if (ret == 0) {
        VTQ_MON_INFO *h = hold.get();
        // The head is written only after the reader has succeeded, since the reader allocates the
        // block.
        conf2::put(h->name, sizeof h->name, name);
        conf2::put(h->type, sizeof h->type, type);
        std::string b = mpath(type, name);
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
        r.i32(b + "proctrl/priority", &h->nice);
        // Failure here discards the record even though the type's part was read in full; a reply
        // never goes out with half a head.
        ret = r.read();
    }
    if (ret == 0) {
        // Read-only view for the trace, which has to come before release() empties hold.
        const VTQ_MON_INFO *h = hold.get();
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
        blk.out("  [o] threshold: %u", h->threshold);
        blk.out("  [o] startmonwait: %u", h->startmonwait);
        blk.out("  [o] nice: %d", h->nice);
        blk.out("  [o] paramnum: %u", h->paramnum);
        *odata = hold.release();
        *odatasize = size;
    }
    blk.write(ret, __LINE__);
    return ret;
}
