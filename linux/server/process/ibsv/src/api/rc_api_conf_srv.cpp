// Server information (codes 18, 35, 51), server groups (54, 55, 62) and
// exclusion rules (79, 80).
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ibsv.h"
#include "rc_api.h"
#include "rc_api_conf.h"
#include "rc_talk.h"
#include "rc_trace.h"
#include "vtqipc.h"
#include "vtqxml.h"

namespace {

// Answers requests about servers, server groups and exclusion rules from the configuration tree,
// and adds live values asked from the server itself where it can be reached. The server handlers
// fill a header and a vector of device records, join them with put() into one block of bytes and
// leave through finish(), which copies the block into a reply buffer. The group and rule handlers
// collect VTQ_NAME records and pass them to confapi::name_list_reply. Each handler reloads the
// configuration before its first lookup, and no reply is built unless all required values were
// read.
const char *const kFile = "src/api";
// Kept as a macro so that __LINE__ names the traced call and not a helper.
#define CS_TRACE(label, level, ...) rc_trace((level), 0, kFile, __LINE__, (label), __VA_ARGS__)

// The node state in which requests 18 and 51 do not talk to the server, leaving the fields it
// would have supplied empty.
constexpr int kNodeDown = 2;

// A reply under construction: the header record and the device records
// behind it, put together once everything is read.
struct Reply {
    // Stays empty until put() fills it as the last step of a successful read, so a handler that
    // fails has nothing to release but this vector.
    std::vector<unsigned char> bytes;
    // Copies the finished block into memory that then belongs to the caller. On an allocation
    // failure the outputs are left alone here; finish() clears them.
    int hand_over(const char *label, void **odata, int *odatasize) {
        void *out = confapi::alloc_reply(label, bytes.size());
        if (out == nullptr) return RC_ERROR_ALLOC;
        std::memcpy(out, bytes.data(), bytes.size());
        *odata = out;
        *odatasize = static_cast<int>(bytes.size());
        return 0;
    }
};

// Copies a talk answer's text into a reply field of the same width.
void copy_field(char *dst, const char *src, size_t width) {
    size_t n = strnlen(src, width - 1);
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

// A device key as a number: base 0 ("0x" hexadecimal, leading "0" octal,
// else decimal), nothing after it. A key without a digit is no number.
bool parse_devid(const char *label, const std::string &key, long long *devid) {
    const char *s = key.c_str();
    char *end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so a stale ERANGE would
    // make a good key look out of range.
    errno = 0;
    long long v = std::strtoll(s, &end, 0);
    if (end == s || *end != '\0' || errno == ERANGE) {
        CS_TRACE(label, 1, "devid(%s) failed.", s);
        return false;
    }
    *devid = v;
    return true;
}

// The devices of server `srv`; not configured is a failure.
int list_devices(const char *label, const std::string &srv, std::vector<std::string> &keys) {
    std::string path = "/root/server@" + srv + "/device";
    int xr = 0;
    auto r = gmint::list_names(label, path, keys, &xr);
    // Requests 18 and 35 come through here and fail for a server without a device list. Request 51
    // calls gmint::list_names itself and accepts that case.
    if (r == gmint::ListResult::none) {
        CS_TRACE(label, 1, "xmllib_enum_value(%s) failed(%#x).", path.c_str(), xr);
        return RC_ERROR_XML;
    }
    return confapi::list_failure(r);
}

// One device record read under device key `key` (18 and 35: with extend).
int read_device(const std::string &srv, const std::string &key, bool extend, VTQ_DEV_INFO &dev) {
    // Clears the whole record, so that what is not read here is zero: extend when it is not asked
    // for, and devid, which the caller sets from the key.
    std::memset(&dev, 0, sizeof dev);
    std::string base = "/root/server@" + srv + "/device@" + key;
    confapi::Rows rows;
    rows.str(base + "/type", dev.type, sizeof dev.type, nullptr, "type");
    rows.str(base + "/info", dev.info, sizeof dev.info, nullptr, "info");
    if (extend) rows.str(base + "/extend", dev.extend, sizeof dev.extend, "", "extend");
    return rows.read();
}

// Devices of requests 18 and 35: every configured device in list order.
int all_devices(const char *label, const std::string &srv, std::vector<VTQ_DEV_INFO> &devs) {
    std::vector<std::string> keys;
    int ret = list_devices(label, srv, keys);
    if (ret != 0) return ret;
    for (const auto &k : keys) {
        // The device is read under the key exactly as listed, so "0x190" is looked up as "0x190".
        // Request 51 looks it up in decimal instead.
        VTQ_DEV_INFO dev;
        ret = read_device(srv, k, true, dev);
        if (ret != 0) return ret;
        long long id = 0;
        // The number is checked after the read, so a device that cannot be read reports the read
        // error even if its key is no number either. One bad key fails the whole request.
        if (!parse_devid(label, k, &id)) return RC_ERROR_OTHER;
        dev.devid = static_cast<uint32_t>(id);
        devs.push_back(dev);
    }
    return 0;
}

// Prints the records in reply order, so n in the trace is the position in the device array behind
// the header.
void trace_devices(RcApiTraceBlock &blk, const std::vector<VTQ_DEV_INFO> &devs) {
    for (size_t i = 0; i < devs.size(); ++i) {
        int n = static_cast<int>(i);
        blk.out("  [o] dev[%d].type: %s", n, devs[i].type);
        blk.out("  [o] dev[%d].devid: %d", n, static_cast<int>(devs[i].devid));
        blk.out("  [o] dev[%d].info: %s", n, devs[i].info);
        blk.out("  [o] dev[%d].extend: %s", n, devs[i].extend);
    }
}

template <typename Head>
void put(Reply &r, const Head &head, const std::vector<VTQ_DEV_INFO> &devs) {
    // The header sits at offset 0 and the devices follow without a gap: device i starts at
    // sizeof(Head) + i * sizeof(VTQ_DEV_INFO). Request 51 computes its offsets from this same
    // layout, so the two must change together. Head and device records are copied as raw bytes and
    // have to remain plain data.
    r.bytes.resize(sizeof(Head) + devs.size() * sizeof(VTQ_DEV_INFO));
    std::memcpy(r.bytes.data(), &head, sizeof(Head));
    // With no devices data() may be a null pointer, which memcpy must not be given even for a
    // length of 0.
    if (!devs.empty()) std::memcpy(r.bytes.data() + sizeof(Head), devs.data(), devs.size() * sizeof(VTQ_DEV_INFO));
}

// Ends a handler: trace block, reply handed over or nothing.
int finish(RcApiTraceBlock &blk, int ret, const char *label, Reply &r, void **odata, int *odatasize) {
    // The reply is allocated before the trace block is written, so running out of memory here
    // still shows up there as the final result.
    if (ret == 0) ret = r.hand_over(label, odata, odatasize);
    if (ret != 0) {
        *odata = nullptr;
        *odatasize = 0;
    }
    blk.write(ret, __LINE__);
    return ret;
}

}  // namespace

int rc_api_get_srv_info(void *idata, int idatasize, void **odata, int *odatasize) {
    static const char *const label = "api_get_srv_info";
    RcApiTraceBlock blk(kFile, __func__, label);
    std::string name = confapi::input_text(idata, idatasize, 0, VTQ_NAME_LEN);
    blk.in("  [i] name: %s", name.c_str());
    confapi::reload(label);
    Reply reply;
    int ret = [&]() -> int {
        // A name that does not resolve ends the request with the lookup's code, before the name is
        // built into any path.
        int r = rc_gmint_chgsrvtype(name.c_str(), nullptr);
        if (r != 0) return r;
        VTQ_SRV_INFO head{};
        copy_field(head.name, name.c_str(), sizeof head.name);
        confapi::Rows rows;
        rows.str("/root/server@" + name + "/comment", head.comment, sizeof head.comment, "", "comment");
        rows.i32("/root/server@" + name + "/priority", &head.index, nullptr, "index");
        r = rows.read();
        if (r != 0) return r;
        int state = 0;
        r = shmnm_getnodestat(name.c_str(), &state);
        // A failing state lookup fails this request with RC_ERROR_SHM. Request 51 treats the same
        // situation as a server that is down.
        if (r != 0) {
            CS_TRACE(label, 1, "shmnm_getnodestat() failed(%#x).", r);
            return RC_ERROR_SHM;
        }
        if (state != kNodeDown) {
            RC_TALKDAT in{RC_TALKCTL_GET_VER};
            RC_TALKDAT_GET_VER_OUT out{};
            int osize = sizeof out;
            // A failed talk is not an error of the request: version and edition stay empty from
            // the zeroed header, and the rest is still answered.
            if (rc_apiclw_rc_talk(name.c_str(), &in, sizeof in, &out, &osize) == 0) {
                copy_field(head.version, out.version, sizeof head.version);
                copy_field(head.edition, out.edition, sizeof head.edition);
            }
        }
        std::vector<VTQ_DEV_INFO> devs;
        r = all_devices(label, name, devs);
        if (r != 0) return r;
        // Everything has been read by now, so the reply is never built from a half-filled header.
        put(reply, head, devs);
        blk.out("  [o] name: %s", head.name);
        rows.trace(blk);
        blk.out("  [o] version: %s", head.version);
        blk.out("  [o] edition: %s", head.edition);
        trace_devices(blk, devs);
        return 0;
    }();
    return finish(blk, ret, label, reply, odata, odatasize);
}

int rc_api_get_srv_info_ex(void *idata, int idatasize, void **odata, int *odatasize) {
    static const char *const label = "api_get_srv_info_ex";
    RcApiTraceBlock blk(kFile, __func__, label);
    std::string name = confapi::input_text(idata, idatasize, 0, VTQ_NAME_LEN);
    blk.in("  [i] name: %s", name.c_str());
    confapi::reload(label);
    Reply reply;
    int ret = [&]() -> int {
        int r = rc_gmint_chgsrvtype(name.c_str(), nullptr);
        if (r != 0) return r;
        auto head = std::make_unique<VTQ_SRV_INFO_EX>();
        std::memset(head.get(), 0, sizeof *head);
        copy_field(head->name, name.c_str(), sizeof head->name);
        confapi::Rows rows;
        rows.str("/root/server@" + name + "/comment", head->comment, sizeof head->comment, "", "comment");
        rows.i32("/root/server@" + name + "/priority", &head->index, nullptr, "index");
        r = rows.read();
        if (r != 0) return r;
        // Always asked, whatever the local node table says of the server.
        RC_TALKDAT in{RC_TALKCTL_GET_VER_EX};
        auto out = std::make_unique<RC_TALKDAT_GET_VER_EX_OUT>();
        std::memset(out.get(), 0, sizeof *out);
        // The size goes in by address together with the buffer, so it has to hold the capacity of
        // *out before the call.
        int osize = sizeof *out;
        // If the server does not answer, product, version, edition, path and ostype stay empty and
        // the request carries on.
        if (rc_apiclw_rc_talk(name.c_str(), &in, sizeof in, out.get(), &osize) == 0) {
            copy_field(head->product, out->product, sizeof head->product);
            copy_field(head->version, out->version, sizeof head->version);
            copy_field(head->edition, out->edition, sizeof head->edition);
            copy_field(head->path, out->instpath, sizeof head->path);
            copy_field(head->ostype, out->ostype, sizeof head->ostype);
        }
        std::string vpath = "/root/server@" + name + "/virtual";
        int vm = 0;
        int vsize = sizeof vm;
        int xr = xmllib_get_value(vpath.c_str(), VTQ_XMLTYPE_INT, &vm, &vsize);
        // The flag is optional: any read error counts as 0 and is traced without failing the
        // request. Setting vm again drops whatever the failed call may have left in it.
        if (xr != VTQ_XMLERR_SUCCESS) {
            CS_TRACE(label, 8, "xmllib_get_value(%s) failed(%#x).", vpath.c_str(), xr);
            vm = 0;
        }
        head->vmflag = vm;
        // The device list is read first: a server without devices fails
        // before its BMC address is looked at.
        std::vector<std::string> keys;
        // The keys are kept for the loop further down, which does the work of all_devices()
        // without listing the devices a second time.
        r = list_devices(label, name, keys);
        if (r != 0) return r;
        std::string bpath = "/root/server@" + name + "/bmc/ip";
        std::vector<char> bmc(1024, '\0');
        int bsize = static_cast<int>(bmc.size());
        xr = xmllib_get_value(bpath.c_str(), VTQ_XMLTYPE_STRING, bmc.data(), &bsize);
        // The address is optional as well; on any read error bmcip stays empty.
        if (xr != VTQ_XMLERR_SUCCESS) {
            CS_TRACE(label, 8, "xmllib_get_value(%s) failed(%#x).", bpath.c_str(), xr);
        } else {
            // The std::string below is built up to the first NUL, so the buffer must end with one
            // even if the value filled it.
            bmc.back() = '\0';
            std::string ip(bmc.data());
            // An address text of 20 characters becomes 12 + 3 = 15 characters. The copy below
            // brings no NUL with it and relies on the zeroed header for the end of the text.
            if (ip.size() > 15) ip = ip.substr(0, 12) + "...";
            std::memcpy(head->bmcip, ip.data(), ip.size());
        }
        std::vector<VTQ_DEV_INFO> devs;
        for (const auto &k : keys) {
            VTQ_DEV_INFO dev;
            r = read_device(name, k, true, dev);
            if (r != 0) return r;
            long long id = 0;
            if (!parse_devid(label, k, &id)) return RC_ERROR_OTHER;
            dev.devid = static_cast<uint32_t>(id);
            devs.push_back(dev);
        }
        // The header is copied here, so a field set in *head after this point would appear in the
        // trace but not in the reply.
        put(reply, *head, devs);
        blk.out("  [o] name: %s", head->name);
        rows.trace(blk);
        blk.out("  [o] bmcip: %s", head->bmcip);
        blk.out("  [o] vmflag: %d", head->vmflag);
        blk.out("  [o] product: %s", head->product);
        blk.out("  [o] version: %s", head->version);
        blk.out("  [o] edition: %s", head->edition);
        blk.out("  [o] path: %s", head->path);
        blk.out("  [o] ostype: %s", head->ostype);
        trace_devices(blk, devs);
        return 0;
    }();
    return finish(blk, ret, label, reply, odata, odatasize);
}

namespace {

// Device classes of request 51, in the order of their runs in the reply.
struct DevClass {
    const char *word;
    // Both bounds belong to the class: 400 and 499 are "mdc", 399 and 500 are not.
    long long lo, hi;
};
// A row's position is the class index used for counts, offsets and the header fields, so
// reordering rows changes which count and offset each class gets. The order is not numeric: "ipmi"
// comes last although its range lies below that of "lockout".
const DevClass kClasses[] = {
    {"mdc", 400, 499},
    {"nwl", 20000, 20099},
    {"lockout", 21000, 21999},
    {"ipmi", 20500, 20599},
};

// Returns the row of kClasses that holds the id, or -1: 450 gives 0, 20550 gives 3, and 20150 lies
// between two ranges and gives -1. The ranges do not overlap, so at most one row can match. The
// loop bound and the arrays of request 51 are fixed at 4 and must grow with the table.
int dev_class(long long id) {
    for (int c = 0; c < 4; ++c)
        if (id >= kClasses[c].lo && id <= kClasses[c].hi) return c;
    return -1;
}

}  // namespace

int rc_api_get_srvadd_info(void *idata, int idatasize, void **odata, int *odatasize) {
    static const char *const label = "api_get_srvadd_info";
    RcApiTraceBlock blk(kFile, __func__, label);
    std::string name = confapi::input_text(idata, idatasize, 0, VTQ_NAME_LEN);
    blk.in("  [i] name: %s", name.c_str());
    confapi::reload(label);
    Reply reply;
    int ret = [&]() -> int {
        int r = rc_gmint_chgsrvtype(name.c_str(), nullptr);
        if (r != 0) return r;
        VTQ_SRVADD_INFO head{};
        int state = 0;
        r = ibsv_shmnm_getnodestat(name.c_str(), &state);
        // Here an unknown state is no reason to fail; the server is treated as down and is simply
        // not asked.
        if (r != 0) {
            CS_TRACE(label, 1, "shmnm_getnodestat() failed(%#x).", r);
            state = kNodeDown;
        }
        if (state != kNodeDown) {
            RC_TALKDAT in{RC_TALKCTL_GET_CPUFREQ};
            RC_TALKDAT_GET_CPUFREQ_OUT out{};
            int osize = sizeof out;
            if (rc_apiclw_rc_talk(name.c_str(), &in, sizeof in, &out, &osize) == 0)
                copy_field(head.cpufreqstat, out.cpufreqstat, sizeof head.cpufreqstat);
        }
        std::vector<std::string> keys;
        auto lr = gmint::list_names(label, "/root/server@" + name + "/device", keys);
        // A server without a device list is accepted, giving counts and offsets of 0 and no device
        // records.
        if (lr != gmint::ListResult::ok && lr != gmint::ListResult::none) return confapi::list_failure(lr);
        // Classify every key first (a key that is no number fails the request).
        std::vector<long long> ids;
        int counts[4] = {0, 0, 0, 0};
        for (const auto &k : keys) {
            long long id = 0;
            if (!parse_devid(label, k, &id)) return RC_ERROR_OTHER;
            ids.push_back(id);
            int c = dev_class(id);
            // Such a device is neither counted nor read, so missing values of an unclassified
            // device cannot fail the request.
            if (c < 0) continue;
            ++counts[c];
            CS_TRACE(label, 8, "%s devid = %d", kClasses[c].word, static_cast<int>(id));
        }
        std::vector<VTQ_DEV_INFO> devs;
        int offsets[4] = {0, 0, 0, 0};
        // Each class is gathered in a pass of its own, so its records form one unbroken run that a
        // count and an offset can describe. Within a run the list order is kept.
        for (int c = 0; c < 4; ++c) {
            // An empty class keeps offset 0, which cannot be mistaken for a run, as device records
            // start behind the header.
            if (counts[c] == 0) continue;
            // The offset counts from the start of the reply, and devs.size() is the number of
            // records already placed. With two "mdc" devices, no "nwl" and one "lockout",
            // mdcoffset is the header size, nwoffset is 0 and rooffset is the header size plus two
            // records.
            offsets[c] = static_cast<int>(sizeof(VTQ_SRVADD_INFO) + devs.size() * sizeof(VTQ_DEV_INFO));
            for (size_t i = 0; i < keys.size(); ++i) {
                if (dev_class(ids[i]) != c) continue;
                // Read under the number written in decimal (0x190 as 400).
                VTQ_DEV_INFO dev;
                r = read_device(name, std::to_string(ids[i]), false, dev);
                if (r != 0) return r;
                dev.devid = static_cast<uint32_t>(ids[i]);
                devs.push_back(dev);
            }
        }
        // The indexes follow the rows of kClasses: 0 is "mdc", 1 is "nwl", 2 is "lockout" and goes
        // to the ro fields, 3 is "ipmi".
        head.mdcnum = counts[0];
        head.mdcoffset = offsets[0];
        head.nwnum = counts[1];
        head.nwoffset = offsets[1];
        head.ronum = counts[2];
        head.rooffset = offsets[2];
        head.ipminum = counts[3];
        head.ipmioffset = offsets[3];
        std::string vpath = "/root/server@" + name + "/vm/type";
        char vmtype[32] = "";
        int vsize = sizeof vmtype;
        int xr = xmllib_get_value(vpath.c_str(), VTQ_XMLTYPE_STRING, vmtype, &vsize);
        if (xr == VTQ_XMLERR_SUCCESS) {
            copy_field(head.vmtype, vmtype, sizeof head.vmtype);
        } else if (xr != VTQ_XMLERR_NOTEXIST_PATH) {
            CS_TRACE(label, 1, "xmllib_get_value() failed(%#x).", xr);
            return RC_ERROR_XML;
        }
        std::string spath = "/root/server@" + name + "/survive";
        int survive = 0;
        int ssize = sizeof survive;
        xr = xmllib_get_value(spath.c_str(), VTQ_XMLTYPE_INT, &survive, &ssize);
        if (xr != VTQ_XMLERR_SUCCESS) {
            // More lenient than the type above: a read error is traced, but the request goes on
            // with 0. A missing path gives 0 without this trace line.
            if (xr != VTQ_XMLERR_NOTEXIST_PATH) CS_TRACE(label, 1, "xmllib_get_value() failed(%#x).", xr);
            survive = 0;
        }
        head.shtdwnctrl = survive;
        put(reply, head, devs);
        blk.out("  [o] nwnum: %d", head.nwnum);
        blk.out("  [o] mdcnum: %d", head.mdcnum);
        blk.out("  [o] ronum: %d", head.ronum);
        blk.out("  [o] ipminum: %d", head.ipminum);
        blk.out("  [o] cpufreqstat: %s", head.cpufreqstat);
        blk.out("  [o] vmtype: %s", head.vmtype);
        blk.out("  [o] shtdwnctrl: %d", head.shtdwnctrl);
        trace_devices(blk, devs);
        return 0;
    }();
    return finish(blk, ret, label, reply, odata, odatasize);
}

// ---- server groups and exclusion rules ---------------------------------------------------
namespace {

// A name of the input that goes into a configuration path: one that could
// select another element (see rc_gmint_check_name) is not configured.
bool usable_name(const char *label, const std::string &name) {
    if (rc_gmint_check_name(name.c_str()) == 0) return true;
    CS_TRACE(label, 8, "name is not configured. (%s)", name.c_str());
    return false;
}

// Codes 54 and 79: every object listed under `root`, in list order.
int enum_objects(const char *func, const char *label, const char *root, void **odata, int *odatasize) {
    RcApiTraceBlock blk(kFile, func, label);
    blk.no_input();
    confapi::reload(label);
    std::vector<VTQ_NAME> recs;
    int ret = [&]() -> int {
        std::vector<std::string> names;
        auto lr = gmint::list_names(label, root, names);
        if (lr != gmint::ListResult::ok) return confapi::list_failure(lr);
        for (const auto &n : names) {
            VTQ_NAME rec;
            int r = rc_xmllib_getvtqname(root, n.c_str(), &rec);
            // A single entry that fails discards the names collected so far, since the reply is
            // built only when ret is 0.
            if (r != 0) return r;
            recs.push_back(rec);
        }
        return 0;
    }();
    if (ret == 0) ret = confapi::name_list_reply(label, recs, odata, odatasize);
    if (ret == 0) confapi::trace_names(blk, recs);
    blk.write(ret, __LINE__);
    return ret;
}

}  // namespace

int rc_api_enum_srvgrp(void *, int, void **odata, int *odatasize) {
    return enum_objects(__func__, "api_enum_srvgrp", "/root/servergroup", odata, odatasize);
}

int rc_api_enum_xclrule(void *, int, void **odata, int *odatasize) {
    return enum_objects(__func__, "api_enum_xclrule", "/root/xclrule", odata, odatasize);
}

int rc_api_enum_srvgrp_srv(void *idata, int idatasize, void **odata, int *odatasize) {
    static const char *const label = "api_enum_srvgrp_srv";
    RcApiTraceBlock blk(kFile, __func__, label);
    blk.no_input();
    confapi::reload(label);
    std::string sg = confapi::input_text(idata, idatasize, 0, VTQ_NAME_LEN);
    std::vector<VTQ_NAME> recs;
    int ret = [&]() -> int {
        if (!usable_name(label, sg)) return 0;
        std::vector<std::string> names;
        auto lr = gmint::list_names(label, "/root/servergroup@" + sg + "/policy", names);
        if (lr != gmint::ListResult::ok) return confapi::list_failure(lr);
        // Each server is placed at the slot of its id, which orders the list without a sort. If
        // servers a, b and c have ids 2, 0 and 1, the reply is b, c, a with priorities 0, 1, 2.
        std::vector<std::string> slots(names.size());
        std::vector<bool> filled(names.size(), false);
        for (const auto &n : names) {
            int id = 0;
            int r = rc_gmint_chgsrvgrp_srvid(n.c_str(), sg.c_str(), &id);
            if (r != 0) return r;
            // Ids must run from 0 to the number of servers minus 1: with three servers an id of 3
            // is refused. The negative test comes first, because the cast would turn such an id
            // into a huge number.
            if (id < 0 || static_cast<size_t>(id) >= slots.size()) {
                CS_TRACE(label, 1, "id is invalid. (%d)", id);
                return RC_ERROR_XML;
            }
            // As many names as slots, all in range and none twice, means every slot is filled once
            // the loop ends. Without this check a duplicate would overwrite one server and leave
            // an empty name in another slot.
            if (filled[static_cast<size_t>(id)]) {
                CS_TRACE(label, 1, "id dup(%d).", id);
                return RC_ERROR_XML;
            }
            filled[static_cast<size_t>(id)] = true;
            slots[static_cast<size_t>(id)] = n;
        }
        for (size_t i = 0; i < slots.size(); ++i) {
            // The name must be shorter than VTQ_NAME_LEN, because only its characters are copied
            // and the zeroed record supplies the closing NUL.
            if (slots[i].size() >= VTQ_NAME_LEN) {
                CS_TRACE(label, 1, "server name is too long. (%s)", slots[i].c_str());
                return RC_ERROR_XML;
            }
            VTQ_NAME rec{};
            std::memcpy(rec.name, slots[i].data(), slots[i].size());
            rec.priority = static_cast<int>(i);
            recs.push_back(rec);
        }
        return 0;
    }();
    if (ret == 0) ret = confapi::name_list_reply(label, recs, odata, odatasize);
    if (ret == 0) confapi::trace_names(blk, recs);
    blk.write(ret, __LINE__);
    return ret;
}

int rc_api_enum_grp_srvgrp(void *idata, int idatasize, void **odata, int *odatasize) {
    static const char *const label = "api_enum_grp_srvgrp";
    RcApiTraceBlock blk(kFile, __func__, label);
    blk.no_input();
    confapi::reload(label);
    // The third argument is VTQ_TYPE_LEN here, where the other handlers pass 0, so this request's
    // input is laid out differently from a plain name.
    std::string grp = confapi::input_text(idata, idatasize, VTQ_TYPE_LEN, VTQ_NAME_LEN);
    std::vector<VTQ_NAME> recs;
    int ret = [&]() -> int {
        if (!usable_name(label, grp)) return 0;
        std::string base = "/root/group@" + grp + "/svgpolicy";
        std::vector<std::string> keys;
        auto lr = gmint::list_names(label, base, keys);
        if (lr != gmint::ListResult::ok) return confapi::list_failure(lr);
        // A group with an empty policy list is answered with an empty list and success; only a
        // warning is traced.
        if (keys.empty()) {
            CS_TRACE(label, 2, "server group not found.");
            return 0;
        }
        for (const auto &k : keys) {
            VTQ_NAME rec{};
            std::string opath = base + "@" + k + "/order";
            int size = sizeof rec.priority;
            // The order value is written straight into rec.priority. The records themselves stay
            // in key order, so a client that needs them by order has to sort on that field.
            int xr = xmllib_get_value(opath.c_str(), VTQ_XMLTYPE_INT, &rec.priority, &size);
            if (xr != VTQ_XMLERR_SUCCESS) {
                CS_TRACE(label, 1, "xmllib_get_value(%s) failed(%#x).", opath.c_str(), xr);
                return RC_ERROR_XML;
            }
            std::string npath = base + "@" + k + "/svgname";
            // The size is passed by address and was set for the integer above, so it is set anew
            // to the width of the name field.
            size = sizeof rec.name;
            xr = xmllib_get_value(npath.c_str(), VTQ_XMLTYPE_STRING, rec.name, &size);
            if (xr != VTQ_XMLERR_SUCCESS) {
                CS_TRACE(label, 1, "xmllib_get_value(%s) failed(%#x).", npath.c_str(), xr);
                return RC_ERROR_XML;
            }
            // Guarantees an end to the text if the value filled the whole field.
            rec.name[sizeof rec.name - 1] = '\0';
            recs.push_back(rec);
        }
        return 0;
    }();
    if (ret == 0) ret = confapi::name_list_reply(label, recs, odata, odatasize);
    if (ret == 0) confapi::trace_names(blk, recs);
    blk.write(ret, __LINE__);
    return ret;
}

int rc_api_enum_xclrule_grp(void *idata, int idatasize, void **odata, int *odatasize) {
    static const char *const label = "api_enum_xclrule_grp";
    RcApiTraceBlock blk(kFile, __func__, label);
    blk.no_input();
    confapi::reload(label);
    std::string rule = confapi::input_text(idata, idatasize, 0, VTQ_NAME_LEN);
    std::vector<VTQ_NAME> recs;
    int ret = [&]() -> int {
        if (!usable_name(label, rule)) return 0;
        std::vector<std::string> names;
        auto lr = gmint::list_names(label, "/root/xclrule@" + rule + "/group", names);
        if (lr != gmint::ListResult::ok) return confapi::list_failure(lr);
        for (const auto &n : names) {
            // A longer name fails the whole request instead of being cut, as a shortened name
            // could be taken for that of another group.
            if (n.size() >= VTQ_NAME_LEN) {
                CS_TRACE(label, 1, "group name is too long. (%s)", n.c_str());
                return RC_ERROR_XML;
            }
            // The listed names are the answer themselves, so nothing more is read per group and
            // priority stays 0 in each record.
            VTQ_NAME rec{};
            std::memcpy(rec.name, n.data(), n.size());
            recs.push_back(rec);
        }
        return 0;
    }();
    if (ret == 0) ret = confapi::name_list_reply(label, recs, odata, odatasize);
    if (ret == 0) confapi::trace_names(blk, recs);
    blk.write(ret, __LINE__);
    return ret;
}
