// Group information and failover policy (code 19), resource information by
// type (code 20), dependency lists (code 75 and rc_api_get_rsc_dependency).
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "rc_api.h"
#include "rc_api_conf2.h"
#include "rc_api_conf2_rows.h"
#include "rc_api_trace.h"
#include "rc_confmemo.h"
#include "rc_gmint.h"
#include "rc_trace.h"
#include "vtqxml.h"

using conf2::Rows;

namespace {

const char *const kFile = "src/api";
// Takes the place of a function so that __LINE__ names the line where the failure was met.
#define C2_TRACE(level, label, ...) rc_trace((level), 0, kFile, __LINE__, (label), __VA_ARGS__)

// Pairs with calloc: records are released to callers as plain pointers and freed there with
// free().
struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
// Holds a record while it is being filled, so each early return frees it; release() hands it on
// once it is complete.
template <class T>
using HeapPtr = std::unique_ptr<T, FreeDeleter>;

// A zero-filled record of `size` bytes; NULL after tracing the failure.
void *zalloc(const char *label, size_t size, const char *what = "calloc(%d) failed(%d).") {
    void *p = std::calloc(1, size);
    // `what` must take two ints, the size and errno in that order. grp_info_read passes its own
    // text to have "malloc" in the line.
    if (p == nullptr) C2_TRACE(1, label, what, static_cast<int>(size), errno);
    return p;
}

// Called by grp_info and rc_api_get_rsc_info at the start of their work. The type readers and the
// dependency functions do not reload; they read the configuration as they find it.
void reload_config(const char *label) {
    int ret = xmllib_reload_config();
    if (ret != VTQ_XMLERR_SUCCESS) C2_TRACE(1, label, "xmllib_reload_config() failed(%d).", ret);
}

// `none` falls under default and becomes RC_ERROR_XML. A caller for which a missing list is normal
// has to test for it first, as group_migflag and group_policy do.
int list_result(gmint::ListResult r) {
    switch (r) {
        case gmint::ListResult::ok: return 0;
        case gmint::ListResult::alloc: return RC_ERROR_ALLOC;
        default: return RC_ERROR_XML;
    }
}

// The library's own code goes to the trace line only; callers see 0 or RC_ERROR_XML.
int read_int(const char *label, const std::string &path, int *value) {
    int size = 4;
    int ret = xmllib_get_value(path.c_str(), VTQ_XMLTYPE_INT, value, &size);
    if (ret != VTQ_XMLERR_SUCCESS) {
        C2_TRACE(1, label, "xmllib_get_value(%s) failed(%#x).", path.c_str(), ret);
        return RC_ERROR_XML;
    }
    return 0;
}

// ---- group information -----------------------------------------------------------

// Virtual-machine migration flag of a group of type "virtualmachine".
int group_migflag(const char *label, const std::string &grp, unsigned *migflag) {
    *migflag = 0;
    std::vector<std::string> entries;
    auto r = gmint::list_names(label, "/root/group@" + grp + "/resource", entries);
    // A group without resources is no error; its flag stays 0.
    if (r == gmint::ListResult::none) return 0;
    if (r != gmint::ListResult::ok) return list_result(r);
    for (const auto &e : entries) {
        size_t at = e.find('@');
        if (at == std::string::npos) {
            C2_TRACE(2, label, "type failed(%s).", e.c_str());
            continue;
        }
        // Entries read "<type>@<name>", and only the exact type word counts: "vm@a" is taken,
        // "vmx@a" and "disk@a" are passed over.
        if (e.compare(0, at, "vm") != 0 || at != 2) continue;
        std::string name = e.substr(at + 1);
        // A bad name, like a value that cannot be read further down, only skips this entry: it
        // neither sets nor clears the flag and does not fail the request.
        if (name.empty() || name.size() >= RC_GMINT_OBJNAME_MAX || rc_gmint_check_name(name.c_str()) != 0) {
            C2_TRACE(2, label, "rscname failed(%s).", e.c_str());
            continue;
        }
        int migration = 0, vmtype = 0, size = 4;
        std::string p1 = "/root/resource/" + e + "/parameters/migration";
        int ret = xmllib_get_value(p1.c_str(), VTQ_XMLTYPE_INT, &migration, &size);
        if (ret != VTQ_XMLERR_SUCCESS) {
            C2_TRACE(2, label, "xmllib_get_value(%s) failed(%#x).", p1.c_str(), ret);
            continue;
        }
        std::string p2 = "/root/resource/" + e + "/parameters/vmtype";
        // Set again because the call before got its address and may have changed it.
        size = 4;
        ret = xmllib_get_value(p2.c_str(), VTQ_XMLTYPE_INT, &vmtype, &size);
        if (ret != VTQ_XMLERR_SUCCESS) {
            C2_TRACE(2, label, "xmllib_get_value(%s) failed(%#x).", p2.c_str(), ret);
            continue;
        }
        // `migration` is a set of bits indexed by vmtype. With vmtype 3 the bit is 8: a migration
        // value of 12 contains it, a value of 4 does not. The remainder keeps the shift within 0
        // to 31.
        unsigned bit = 1u << (static_cast<unsigned>(vmtype) % 32u);
        // One resource without its bit settles the answer as 0 and ends the loop, so 1 is left
        // only when every entry that could be checked has its bit.
        if ((static_cast<unsigned>(migration) & bit) == bit) {
            *migflag = 1;
        } else {
            *migflag = 0;
            break;
        }
    }
    return 0;
}

// Failover policy: priority ids of the servers in failover order.
int group_policy(const char *label, const std::string &grp, std::vector<unsigned> &policy) {
    // Takes the servers from the group's own policy list or, without one, from the list of all
    // servers. Each server's order number is then used as its index in `policy`, so the result is
    // sorted without a sort step.
    std::vector<std::string> entries;
    std::string ppath = "/root/group@" + grp + "/policy";
    int xmlret = 0;
    auto r = gmint::list_names(label, ppath, entries, &xmlret);
    bool own = false;
    if (r == gmint::ListResult::none) {
        C2_TRACE(8, label, "xmllib_enum_value(%s) failed(%#x).", ppath.c_str(), VTQ_XMLERR_NOTEXIST_PATH);
        C2_TRACE(8, label, "policy is all servers.");
    } else if (r != gmint::ListResult::ok) {
        return list_result(r);
    } else {
        // A policy node that exists but lists nothing, or starts with an empty name, counts as no
        // policy of its own.
        own = !entries.empty() && !entries.front().empty();
    }
    // The list of all servers takes over here. If that is missing too, the policy is empty and the
    // function still returns 0.
    if (!own) {
        entries.clear();
        r = gmint::list_names(label, "/root/server", entries);
        if (r == gmint::ListResult::none) entries.clear();
        else if (r != gmint::ListResult::ok) return list_result(r);
    }
    const int n = static_cast<int>(entries.size());
    // The filler marks places not yet taken, which is how a repeated order number is noticed
    // below.
    policy.assign(entries.size(), 0xFFFFFFFFu);
    for (const auto &s : entries) {
        // For server s1 and group g1 the order comes from "/root/group@g1/policy@s1/order", or
        // from "/root/server@s1/priority" when all servers are used.
        std::string key = own ? ppath + "@" + s + "/order" : "/root/server@" + s + "/priority";
        int order = 0;
        int ret = read_int(label, key, &order);
        if (ret != 0) return ret;
        // The number is about to be used as an index, so it must lie within 0 to n - 1; three
        // servers need 0, 1 and 2.
        if (order < 0 || order >= n) {
            C2_TRACE(1, label, "%s invalid(%d).", key.c_str(), order);
            return RC_ERROR_XML;
        }
        int id = 0;
        ret = rc_gmint_chgsrvid(s.c_str(), &id);
        if (ret != 0) return ret;
        // n servers with n different numbers below n leave no gap, so refusing duplicates also
        // makes sure that each place gets filled. Orders 0, 2, 0 fail at the third server.
        if (policy[static_cast<size_t>(order)] != 0xFFFFFFFFu) {
            C2_TRACE(1, label, "order(%s) dup(%d).", key.c_str(), order);
            return RC_ERROR_XML;
        }
        policy[static_cast<size_t>(order)] = static_cast<unsigned>(id);
    }
    return 0;
}

// The group's record and its failover policy, as the reply carries them.
int grp_info_read(const char *label, const std::string &name, std::vector<char> &reply) {
    // Called for its result alone: an error ends the request before anything is read. The type
    // word itself comes from the "type" row below.
    int ret = rc_gmint_chggrptype(name.c_str(), nullptr);
    if (ret != 0) return ret;
    // The record is built apart from the reply, whose full size is known only after the policy has
    // been read.
    HeapPtr<VTQ_GRP_INFO> info(static_cast<VTQ_GRP_INFO *>(zalloc(label, sizeof(VTQ_GRP_INFO), "malloc(%d) failed(%d).")));
    if (!info) return RC_ERROR_ALLOC;
    VTQ_GRP_INFO *g = info.get();
    conf2::put(g->name, sizeof g->name, name);
    const std::string base = "/root/group@" + name + "/";
    // An i32 row writes four bytes, but checksvvuse and checksvvto are only unsigned shorts, so
    // these values pass through ints first.
    int use = 0, to = 0;
    Rows rows;
    rows.str(base + "type", g->type, sizeof g->type);
    rows.str(base + "comment", g->comment, sizeof g->comment, "");
    rows.i32(base + "start", &g->start);
    rows.i32(base + "failback", &g->failback);
    rows.i32(base + "failover", &g->failover);
    rows.i32(base + "forcestart", &g->forcestart, "0");
    rows.i32(base + "checksvv/use", &use, "0");
    rows.i32(base + "checksvv/preactping/timeout", &to, "300");
    rows.i32(base + "autonomic/blacklist/use", &g->blacklistuse, "0");
    ret = rows.read();
    if (ret != 0) return ret;
    // Keeps the low 16 bits; the default timeout of 300 goes through unchanged.
    g->checksvvuse = static_cast<unsigned short>(static_cast<unsigned>(use) & 0xFFFFu);
    g->checksvvto = static_cast<unsigned short>(static_cast<unsigned>(to) & 0xFFFFu);
    // Has to follow read(), which fills g->type. Groups of another type keep the 0 from the
    // zero-filled record.
    if (std::strcmp(g->type, "virtualmachine") == 0) {
        ret = group_migflag(label, name, &g->migflag);
        if (ret != 0) return ret;
    }
    std::vector<unsigned> policy;
    ret = group_policy(label, name, policy);
    if (ret != 0) return ret;
    // No exclusion-rule list is built in this daemon: every group is of class 0.
    g->exclusive = 0;
    // The policy follows the record directly, four bytes per server: three servers add 12 bytes.
    reply.assign(sizeof(VTQ_GRP_INFO) + 4 * policy.size(), '\0');
    std::memcpy(reply.data(), info.get(), sizeof(VTQ_GRP_INFO));
    // The data pointer of an empty vector may be null, which memcpy must not be given even for 0
    // bytes.
    if (!policy.empty()) std::memcpy(reply.data() + sizeof(VTQ_GRP_INFO), policy.data(), 4 * policy.size());
    return 0;
}

// Answers from the memo when the configuration serial still matches, otherwise through
// grp_info_read. Either way the record is copied for the caller and traced from that copy, so a
// remembered answer writes the same [o] lines as a fresh one.
int grp_info(const std::string &name, void **odata, int *odatasize, RcApiTraceBlock &blk) {
    static const char *const label = "api_get_grp_info";
    reload_config(label);
    // The record comes from the configuration alone: it is kept while the
    // configuration stays the same (the group status of the REST daemon asks
    // it for every group). A virtual-machine group's is worked out every
    // time, so the lines about its resources are written with each request.
    static auto *memo = new ConfMemo<std::vector<char>>;  // never destroyed: threads may still ask at exit
    // Taken after the reload and before the reading. If the configuration changes in between, the
    // record is filed under the earlier serial, not under the new one.
    const unsigned long serial = xmllib_config_serial();
    std::vector<char> reply;
    if (!memo->get(serial, name, &reply)) {
        // An error returns before the put below, so failures are not remembered and the next
        // request reads again.
        int ret = grp_info_read(label, name, reply);
        if (ret != 0) return ret;
        if (std::strcmp(reinterpret_cast<const VTQ_GRP_INFO *>(reply.data())->type, "virtualmachine") != 0)
            memo->put(serial, name, reply);
    }
    const size_t size = reply.size();
    // The caller gets its own heap copy to free(); the memo's vector is never handed out.
    auto *out = static_cast<char *>(std::calloc(1, size));
    if (out == nullptr) {
        C2_TRACE(1, label, "malloc(%d) failed(%d).", static_cast<int>(size), errno);
        return RC_ERROR_ALLOC;
    }
    std::memcpy(out, reply.data(), size);
    const auto *g = reinterpret_cast<const VTQ_GRP_INFO *>(out);
    const auto *policy = reinterpret_cast<const unsigned *>(out + sizeof(VTQ_GRP_INFO));
    // The record has no field for the number of servers, so it is worked out from the size: 12
    // bytes behind the record mean 3 ids.
    const size_t npolicy = (size - sizeof(VTQ_GRP_INFO)) / 4;
    blk.out("  [o] name: %s", g->name);
    blk.out("  [o] type: %s", g->type);
    blk.out("  [o] comment: %s", g->comment);
    blk.out("  [o] start: %u", g->start);
    blk.out("  [o] exclusive: %u", g->exclusive);
    blk.out("  [o] failback: %u", g->failback);
    blk.out("  [o] failover: %u", g->failover);
    blk.out("  [o] forcestart: %u", g->forcestart);
    blk.out("  [o] checksvvuse: %u", static_cast<unsigned>(g->checksvvuse));
    blk.out("  [o] checksvvto: %u", static_cast<unsigned>(g->checksvvto));
    blk.out("  [o] migflag: %u", g->migflag);
    blk.out("  [o] blacklistuse: %u", g->blacklistuse);
    for (size_t k = 0; k < npolicy; ++k) {
        unsigned id = 0;
        std::memcpy(&id, policy + k, 4);
        blk.out("  [o] policy[%d]: %d", static_cast<int>(k), static_cast<int>(id));
    }
    *odata = out;
    *odatasize = static_cast<int>(size);
    return 0;
}

// ---- resource type readers ---------------------------------------------------------

// The plain readers: one record, one value table of the type's rows.
template <class Rec>
int plain_reader(const char *label, void *idata, int idatasize, void **odata, int *odatasize,
                 void (*fill)(Rows &, const std::string &, Rec *), void (*trace)(RcApiTraceBlock &, const Rec *)) {
    // Does not look up the resource's type or preset the outputs. rc_api_get_rsc_info does both
    // before it calls one of the readers built on this.
    std::string name = conf2::input_name(idata, idatasize);
    RcApiTraceBlock blk(kFile, label, label);
    blk.in("  [i] name: %s", name.c_str());
    HeapPtr<Rec> rec(static_cast<Rec *>(zalloc(label, sizeof(Rec))));
    // Preset so that a failed allocation skips the reading but still ends in a written trace
    // block.
    int ret = RC_ERROR_ALLOC;
    if (rec) {
        Rows rows;
        // `fill` only lists the rows, with pointers into the record; the values arrive in read().
        // None of the type readers gives a default for any of its rows.
        fill(rows, name, rec.get());
        ret = rows.read();
        if (ret == 0) trace(blk, rec.get());
    }
    blk.write(ret, __LINE__);
    // On an error the outputs are left untouched and the record is freed on return, so a caller
    // has to preset them.
    if (ret != 0) return ret;
    *odatasize = static_cast<int>(sizeof(Rec));
    *odata = rec.release();
    return 0;
}

// Ends with a slash, so keys are simply appended: rpath("disk", "disk1") + "fs" is
// "/root/resource/disk@disk1/fs".
std::string rpath(const char *type, const std::string &name) { return std::string("/root/resource/") + type + "@" + name + "/"; }

// Shared by the disk, nas, vxvol and md records. `Rec` needs members with exactly these names, and
// the text ones must be arrays, since sizeof gives the row its buffer size.
template <class Rec>
void mount_rows(Rows &r, const std::string &b, Rec *d) {
    r.str(b + "mount/point", d->mntpoint, sizeof d->mntpoint);
    r.str(b + "mount/option", d->mntopt, sizeof d->mntopt);
    r.i32(b + "mount/retry", &d->mntretry);
    r.i32(b + "mount/timeout", &d->mntto);
    r.i32(b + "umount/retry", &d->umntretry);
    r.i32(b + "umount/timeout", &d->umntto);
    r.str(b + "umount/action", d->umntact, sizeof d->umntact);
}
// Counterpart of mount_rows for the trace; a value added to one of them belongs in the other as
// well.
template <class Rec>
void mount_trace(RcApiTraceBlock &t, const Rec *d) {
    t.out("  [o] mntpoint: %s", d->mntpoint);
    t.out("  [o] mntopt: %s", d->mntopt);
    t.out("  [o] mntretry: %u", d->mntretry);
    t.out("  [o] mntto: %u", d->mntto);
    t.out("  [o] umntretry: %u", d->umntretry);
    t.out("  [o] umntto: %u", d->umntto);
    t.out("  [o] umntact: %s", d->umntact);
}

}  // namespace

// Only describes the rows and their trace lines; plain_reader does the work. The lambdas capture
// nothing, which lets them convert to the plain function pointers it takes.
int rc_api_get_disk_info(void *idata, int idatasize, void **odata, int *odatasize) {
    return plain_reader<VTQ_DISK_INFO>(
        "api_get_disk_info", idata, idatasize, odata, odatasize,
        [](Rows &r, const std::string &n, VTQ_DISK_INFO *d) {
            std::string b = rpath("disk", n);
            r.str(b + "device", d->device, sizeof d->device);
            r.str(b + "fs", d->fs, sizeof d->fs);
            // This is the key "disktype", not the type word of the resource, which
            // rc_api_get_rsc_info writes into the common part.
            r.str(b + "disktype", d->type, sizeof d->type);
            mount_rows(r, b, d);
            r.str(b + "fsck/option", d->fsckopt, sizeof d->fsckopt);
            r.i32(b + "fsck/timeout", &d->fsckto);
        },
        [](RcApiTraceBlock &t, const VTQ_DISK_INFO *d) {
            t.out("  [o] device: %s", d->device);
            t.out("  [o] fs: %s", d->fs);
            t.out("  [o] type: %s", d->type);
            mount_trace(t, d);
            t.out("  [o] fsckopt: %s", d->fsckopt);
            t.out("  [o] fsckto: %u", d->fsckto);
        });
}

// The two time limits sit under "timeout/start" and "timeout/stop", not beside the act and deact
// keys they belong to. The "userlog" key fills `output`.
int rc_api_get_exec_info(void *idata, int idatasize, void **odata, int *odatasize) {
    return plain_reader<VTQ_EXEC_INFO>(
        "api_get_exec_info", idata, idatasize, odata, odatasize,
        [](Rows &r, const std::string &n, VTQ_EXEC_INFO *d) {
            std::string b = rpath("exec", n);
            r.str(b + "act/path", d->actpath, sizeof d->actpath);
            r.i32(b + "act/sync", &d->actsync);
            r.i32(b + "timeout/start", &d->actto);
            r.str(b + "deact/path", d->deactpath, sizeof d->deactpath);
            r.i32(b + "deact/sync", &d->deactsync);
            r.i32(b + "timeout/stop", &d->deactto);
            r.str(b + "userlog", d->output, sizeof d->output);
        },
        [](RcApiTraceBlock &t, const VTQ_EXEC_INFO *d) {
            t.out("  [o] actpath: %s", d->actpath);
            t.out("  [o] actsync: %u", d->actsync);
            t.out("  [o] actto: %u", d->actto);
            t.out("  [o] deactpath: %s", d->deactpath);
            t.out("  [o] deactsync: %u", d->deactsync);
            t.out("  [o] deactto: %u", d->deactto);
            t.out("  [o] output: %s", d->output);
        });
}

// Uses just two rows; as in the other readers, an error from read() drops the whole record, so no
// half-filled one is returned.
int rc_api_get_fip_info(void *idata, int idatasize, void **odata, int *odatasize) {
    return plain_reader<VTQ_FIP_INFO>(
        "api_get_fip_info", idata, idatasize, odata, odatasize,
        [](Rows &r, const std::string &n, VTQ_FIP_INFO *d) {
            std::string b = rpath("fip", n);
            r.str(b + "ip", d->ip, sizeof d->ip);
            r.i32(b + "ping/timeout", &d->pingto);
        },
        [](RcApiTraceBlock &t, const VTQ_FIP_INFO *d) {
            t.out("  [o] ip: %s", d->ip);
            t.out("  [o] pingto: %u", d->pingto);
        });
}

// "server" and "share" fill `hostname` and `sharename`. The mount values come from the same helper
// as for disks, but there are no fsck rows.
int rc_api_get_nas_info(void *idata, int idatasize, void **odata, int *odatasize) {
    return plain_reader<VTQ_NAS_INFO>(
        "api_get_nas_info", idata, idatasize, odata, odatasize,
        [](Rows &r, const std::string &n, VTQ_NAS_INFO *d) {
            std::string b = rpath("nas", n);
            r.str(b + "server", d->hostname, sizeof d->hostname);
            r.str(b + "share", d->sharename, sizeof d->sharename);
            r.str(b + "fs", d->fs, sizeof d->fs);
            mount_rows(r, b, d);
            r.i32(b + "ping/timeout", &d->pingto);
        },
        [](RcApiTraceBlock &t, const VTQ_NAS_INFO *d) {
            t.out("  [o] hostname: %s", d->hostname);
            t.out("  [o] sharename: %s", d->sharename);
            t.out("  [o] fs: %s", d->fs);
            mount_trace(t, d);
            t.out("  [o] pingto: %u", d->pingto);
        });
}

// Has no file system or mount rows. As for disks, "disktype" goes into `type`.
int rc_api_get_raw_info(void *idata, int idatasize, void **odata, int *odatasize) {
    return plain_reader<VTQ_RAW_INFO>(
        "api_get_raw_info", idata, idatasize, odata, odatasize,
        [](Rows &r, const std::string &n, VTQ_RAW_INFO *d) {
            std::string b = rpath("raw", n);
            r.str(b + "device", d->device, sizeof d->device);
            r.str(b + "disktype", d->type, sizeof d->type);
            r.str(b + "rawdevice", d->rawdevice, sizeof d->rawdevice);
        },
        [](RcApiTraceBlock &t, const VTQ_RAW_INFO *d) {
            t.out("  [o] device: %s", d->device);
            t.out("  [o] rawdevice: %s", d->rawdevice);
            t.out("  [o] type: %s", d->type);
        });
}

// Both switches are read from below "cmd/import" and are passed on as numbers, without a range
// check.
int rc_api_get_vxdg_info(void *idata, int idatasize, void **odata, int *odatasize) {
    return plain_reader<VTQ_VXDG_INFO>(
        "api_get_vxdg_info", idata, idatasize, odata, odatasize,
        [](Rows &r, const std::string &n, VTQ_VXDG_INFO *d) {
            std::string b = rpath("vxdg", n);
            r.str(b + "diskgrp", d->diskgrp, sizeof d->diskgrp);
            r.i32(b + "cmd/import/clear", &d->clear);
            r.i32(b + "cmd/import/force", &d->force);
        },
        [](RcApiTraceBlock &t, const VTQ_VXDG_INFO *d) {
            t.out("  [o] diskgrp: %s", d->diskgrp);
            t.out("  [o] clear: %u", d->clear);
            t.out("  [o] force: %u", d->force);
        });
}

// Same set as the disk reader, with "rawdevice" in place of "disktype".
int rc_api_get_vxvol_info(void *idata, int idatasize, void **odata, int *odatasize) {
    return plain_reader<VTQ_VXVOL_INFO>(
        "api_get_vxvol_info", idata, idatasize, odata, odatasize,
        [](Rows &r, const std::string &n, VTQ_VXVOL_INFO *d) {
            std::string b = rpath("vxvol", n);
            r.str(b + "device", d->device, sizeof d->device);
            r.str(b + "rawdevice", d->rawdevice, sizeof d->rawdevice);
            r.str(b + "fs", d->fs, sizeof d->fs);
            mount_rows(r, b, d);
            r.str(b + "fsck/option", d->fsckopt, sizeof d->fsckopt);
            r.i32(b + "fsck/timeout", &d->fsckto);
        },
        [](RcApiTraceBlock &t, const VTQ_VXVOL_INFO *d) {
            t.out("  [o] device: %s", d->device);
            t.out("  [o] rawdevice: %s", d->rawdevice);
            t.out("  [o] fs: %s", d->fs);
            mount_trace(t, d);
            t.out("  [o] fsckopt: %s", d->fsckopt);
            t.out("  [o] fsckto: %u", d->fsckto);
        });
}

namespace {

// `priority` has to stay the first member here and in MdcSrv: both arrays are sorted with the same
// comparison function, and the leading int is all the two types have in common.
struct MdcDev {
    int priority;
    int device;
};
// The name is kept in the element itself as a plain array because qsort moves elements bytewise,
// which a std::string member would not allow.
struct MdcSrv {
    int priority;
    char server[256];
};

// The network devices of a mirror disk: each device's info on every server,
// in server priority order, joined with "|".
int md_devices(const char *label, const std::string &name, VTQ_MD_INFO *d) {
    std::string npath = "/root/resource/md@" + name + "/netdev";
    int size = 0;
    // Asked without a buffer, the library is expected to answer "not enough size" and give the
    // size needed. Each other answer, a missing netdev node included, fails the request.
    int ret = xmllib_enum_value(npath.c_str(), nullptr, &size);
    if (ret != VTQ_XMLERR_NOTENOUGH_SIZE) return RC_ERROR_XML;
    // The size is a whole number of fixed slots, so dividing by the slot length gives the number
    // of entries.
    int num = size / VTQ_XML_ENUM_SLOT;
    // Extra devices are dropped with a trace line rather than refused. The cap also keeps the
    // index into d->mdc in range, here and when the caller traces the lines.
    if (num > VTQ_MDC_MAX) {
        C2_TRACE(2, label, "number of device is over the maximum. (num=%d max=%d)", num, VTQ_MDC_MAX);
        num = VTQ_MDC_MAX;
    }
    d->mdcnum = static_cast<unsigned>(num);
    std::vector<MdcDev> devs(static_cast<size_t>(num));
    for (int k = 0; k < num; ++k) {
        // Entries are addressed by their running number from 0, as in
        // "/root/resource/md@md1/netdev@0/priority"; the names the list would give are not
        // fetched.
        std::string b = npath + "@" + std::to_string(k) + "/";
        ret = read_int(label, b + "priority", &devs[static_cast<size_t>(k)].priority);
        if (ret == 0) ret = read_int(label, b + "device", &devs[static_cast<size_t>(k)].device);
        if (ret != 0) return ret;
    }
    // Sorted before the loop below, since the place of a device in `devs` decides which d->mdc
    // line it gets. qsort must not be given the null pointer of an empty vector.
    if (!devs.empty()) std::qsort(devs.data(), devs.size(), sizeof(MdcDev), rc_xmllib_sortmdwork);
    std::vector<std::string> names;
    auto r = gmint::list_names(label, "/root/server", names);
    // Unlike in group_policy, a missing server list is an error here.
    if (r != gmint::ListResult::ok) return list_result(r);
    std::vector<MdcSrv> srvs(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        ret = read_int(label, "/root/server@" + names[i] + "/priority", &srvs[i].priority);
        if (ret != 0) return ret;
        conf2::put(srvs[i].server, sizeof srvs[i].server, names[i]);
    }
    // Sorted once for all devices, so the servers stand in the same order in each line.
    if (!srvs.empty()) std::qsort(srvs.data(), srvs.size(), sizeof(MdcSrv), rc_xmllib_sortmdwork);
    for (int k = 0; k < num; ++k) {
        std::string mdc;
        for (const auto &s : srvs) {
            // For two servers whose infos are A and B the line becomes "A|B".
            if (!mdc.empty()) mdc += '|';
            // Device number 1 on server s1 is read from "/root/server@s1/device@1/info". A server
            // without that entry fails the whole request.
            std::string key = std::string("/root/server@") + s.server + "/device@" +
                              std::to_string(devs[static_cast<size_t>(k)].device) + "/info";
            char value[VTQ_MDC_LEN] = {};
            // Set for each call, because the library gets its address and may change it.
            int vsize = sizeof value;
            ret = xmllib_get_value(key.c_str(), VTQ_XMLTYPE_STRING, value, &vsize);
            if (ret != VTQ_XMLERR_SUCCESS) {
                C2_TRACE(1, label, "xmllib_get_value(%s) failed(%#x).", key.c_str(), ret);
                return RC_ERROR_XML;
            }
            mdc += value;
            // The line has to leave room for its NUL, so a length of VTQ_MDC_LEN is already too
            // much. It is refused, not cut, and traced with the library's "not enough size" code.
            if (mdc.size() >= VTQ_MDC_LEN) {
                C2_TRACE(1, label, "xmllib_get_value(%s) failed(%#x).", key.c_str(), VTQ_XMLERR_NOTENOUGH_SIZE);
                return RC_ERROR_XML;
            }
        }
        conf2::put(d->mdc[k], VTQ_MDC_LEN, mdc);
    }
    return 0;
}

}  // namespace

// Follows the pattern of plain_reader but cannot use it: the network devices need lists, sorting
// and many single reads before the one value table can be filled.
int rc_api_get_md_info(void *idata, int idatasize, void **odata, int *odatasize) {
    static const char *const label = "api_get_md_info";
    std::string name = conf2::input_name(idata, idatasize);
    RcApiTraceBlock blk(kFile, label, label);
    blk.in("  [i] name: %s", name.c_str());
    HeapPtr<VTQ_MD_INFO> rec(static_cast<VTQ_MD_INFO *>(zalloc(label, sizeof(VTQ_MD_INFO))));
    int ret = RC_ERROR_ALLOC;
    if (rec) {
        VTQ_MD_INFO *d = rec.get();
        // Comes first and fills mdcnum and the mdc lines; if it fails, the value table is not read
        // at all.
        ret = md_devices(label, name, d);
        if (ret == 0) {
            std::string b = rpath("md", name);
            // Read as an int because the row writes four bytes and d->port is an unsigned short;
            // the low 16 bits are stored after the read.
            int port = 0;
            Rows r;
            r.i32(b + "port", &port);
            r.str(b + "fs", d->fs, sizeof d->fs);
            r.str(b + "diskdev/path", d->diskname, sizeof d->diskname);
            r.str(b + "diskdev/cppath", d->cppath, sizeof d->cppath);
            r.str(b + "diskdev/dppath", d->dppath, sizeof d->dppath);
            r.str(b + "nmppath", d->nmppath, sizeof d->nmppath);
            mount_rows(r, b, d);
            r.str(b + "fsck/option", d->fsckopt, sizeof d->fsckopt);
            r.i32(b + "fsck/timeout", &d->fsckto);
            ret = r.read();
            d->port = static_cast<unsigned short>(static_cast<unsigned>(port) & 0xFFFFu);
        }
        if (ret == 0) {
            blk.out("  [o] port: %u", static_cast<unsigned>(d->port));
            blk.out("  [o] fs: %s", d->fs);
            blk.out("  [o] diskname: %s", d->diskname);
            blk.out("  [o] cppath: %s", d->cppath);
            blk.out("  [o] dppath: %s", d->dppath);
            blk.out("  [o] nmppath: %s", d->nmppath);
            mount_trace(blk, d);
            blk.out("  [o] fsckopt: %s", d->fsckopt);
            blk.out("  [o] fsckto: %u", d->fsckto);
            blk.out("  [o] mdcnum: %d", static_cast<int>(d->mdcnum));
            // mdcnum was capped in md_devices, so the index stays inside d->mdc.
            for (unsigned k = 0; k < d->mdcnum; ++k) blk.out("  [o] mdc%d: %s", static_cast<int>(k), d->mdc[k]);
        }
    }
    blk.write(ret, __LINE__);
    if (ret != 0) return ret;
    *odatasize = static_cast<int>(sizeof(VTQ_MD_INFO));
    *odata = rec.release();
    return 0;
}

// ---- dependency lists -----------------------------------------------------------------

namespace {

// A resource name list, handed out as a malloc'd double-NUL list.
class Blk {
public:
    // Tells "no list" from "a list without names": release() gives a null pointer for the first
    // and two NUL bytes for the second.
    bool valid() const { return valid_; }
    void make_empty() { valid_ = true; }
    void append(const std::string &s) {
        valid_ = true;
        // An empty name would look like the end of the double-NUL list and hide the names behind
        // it, so it is left out. The list still counts as present.
        if (!s.empty()) names_.push_back(s);
    }
    bool contains(const char *s) const { return std::find(names_.begin(), names_.end(), s) != names_.end(); }
    const std::vector<std::string> &names() const { return names_; }
    // NULL for no list; else the double-NUL list (NULL too when memory runs out: *nomem).
    char *release(bool *nomem) const {
        *nomem = false;
        if (!valid_) return nullptr;
        // Each name takes its length plus one NUL, and two more bytes close the list: "a" and "bc"
        // need 2 + 2 + 3 = 7.
        size_t size = 2;
        for (const auto &n : names_) size += n.size() + 1;
        char *p = static_cast<char *>(std::calloc(1, size));
        if (p == nullptr) {
            *nomem = true;
            return nullptr;
        }
        char *q = p;
        for (const auto &n : names_) {
            std::memcpy(q, n.data(), n.size());
            // Steps over the NUL as well; those bytes are already zero from calloc. The names stay
            // in the object, so the list can still be traced after release().
            q += n.size() + 1;
        }
        return p;
    }

private:
    bool valid_ = false;
    std::vector<std::string> names_;
};

struct GroupRsc {
    std::string name, type;
};

// The group's resources in dependency order (code 13 with an empty type),
// each with the type word of its group entry ("<type>@<name>"). Kept while
// the configuration stays the same: every resource's record asks for it.
int group_resources_read(const char *label, const char *grpname, std::vector<GroupRsc> &out);

// Puts the memo in front of group_resources_read. `out` must come in empty, since the reader
// appends to it, and its content counts only when the result is 0.
int group_resources(const char *label, const char *grpname, std::vector<GroupRsc> &out) {
    static auto *memo = new ConfMemo<std::vector<GroupRsc>>;  // never destroyed: threads may still ask at exit
    // Read before the group is, so that resources read across a change are stored under the older
    // serial.
    const unsigned long serial = xmllib_config_serial();
    if (memo->get(serial, grpname, &out)) return 0;
    int ret = group_resources_read(label, grpname, out);
    // Failures are not kept, so a later call tries again.
    if (ret == 0) memo->put(serial, grpname, out);
    return ret;
}

int group_resources_read(const char *label, const char *grpname, std::vector<GroupRsc> &out) {
    RC_DAT_ENUM_RSC_IN in{};
    conf2::put(in.grpname, sizeof in.grpname, grpname);
    void *reply = nullptr;
    int size = 0;
    int ret = rc_api_enum_rsc(&in, sizeof in, &reply, &size);
    if (ret != 0) return ret;
    // Owns the reply from here on and frees it at each return; `list` below points into it.
    HeapPtr<char> hold(static_cast<char *>(reply));
    std::vector<std::string> entries;
    // Two sources are joined by name: rc_api_enum_rsc gives the order, the group's entries give
    // the type words. A missing entry list passes here, but then the first resource in the order
    // fails for want of a type.
    auto r = gmint::list_names(label, std::string("/root/group@") + grpname + "/resource", entries);
    if (r != gmint::ListResult::ok && r != gmint::ListResult::none) return list_result(r);
    const auto *list = static_cast<const RC_DAT_ENUM_RSC_OUT *>(reply);
    for (unsigned i = 0; i < list->num; ++i) {
        std::string name = conf2::field(list->names[i].name, VTQ_NAME_LEN), type;
        for (const auto &e : entries) {
            size_t at = e.find('@');
            // Compares what follows the first "@": the entry "disk@disk1" matches the name "disk1"
            // and gives the type "disk".
            if (at != std::string::npos && e.compare(at + 1, std::string::npos, name) == 0) {
                type = e.substr(0, at);
                break;
            }
        }
        // The type becomes part of the paths in own_list, so an order list that names a resource
        // without a matching entry is an error, not a skipped line.
        if (type.empty() || type.size() >= RC_GMINT_OBJNAME_MAX) {
            C2_TRACE(1, label, "type failed(%s).", name.c_str());
            return RC_ERROR_XML;
        }
        out.push_back({name, type});
    }
    return 0;
}

// R's own depend list.
int own_list(const char *label, const GroupRsc &r, const std::vector<GroupRsc> &group, Blk &list) {
    // An explicit "depend" list wins. Only when that path does not exist is the list derived from
    // "dependtype", which names types instead of resources.
    std::string dpath = "/root/resource/" + r.type + "@" + r.name + "/depend";
    int size = 0;
    // Called without a buffer to learn the size. This call answers success in that case, whereas
    // xmllib_get_value further down answers "not enough size".
    int ret = rc_xmllib_enumvalue(dpath.c_str(), nullptr, &size);
    if (ret == VTQ_XMLERR_SUCCESS) {
        // At least two bytes, so that an empty list still has its two NULs.
        std::vector<char> buf(static_cast<size_t>(size > 2 ? size : 2), '\0');
        ret = rc_xmllib_enumvalue(dpath.c_str(), buf.data(), &size);
        if (ret != VTQ_XMLERR_SUCCESS) {
            C2_TRACE(1, label, "rc_xmllib_enumvalue() failed(%#x).", ret);
            return RC_ERROR_XML;
        }
        // Marks the list as present even when it names nothing: an empty "depend" node means no
        // dependencies and does not lead to the type rule.
        list.make_empty();
        // Two more NULs guarantee that the walk below ends inside the buffer, whatever the library
        // wrote at its end.
        buf.push_back('\0');
        buf.push_back('\0');
        for (const char *p = buf.data(); *p != '\0'; p += std::strlen(p) + 1) list.append(p);
        return 0;
    }
    // Only a missing path leads on to "dependtype"; other errors must not be taken for "no list
    // given".
    if (ret != VTQ_XMLERR_NOTEXIST_PATH) {
        C2_TRACE(1, label, "rc_xmllib_enumvalue() failed(%#x).", ret);
        return RC_ERROR_XML;
    }
    list.make_empty();
    std::string tpath = "/root/resource/" + r.type + "@" + r.name + "/dependtype";
    size = 0;
    ret = xmllib_get_value(tpath.c_str(), VTQ_XMLTYPE_STRING, nullptr, &size);
    // "Not enough size" is the expected answer to a call without a buffer. A resource with neither
    // "depend" nor "dependtype" therefore ends here with an error.
    if (ret != VTQ_XMLERR_NOTENOUGH_SIZE || size < 0) {
        C2_TRACE(1, label, "xmllib_get_value(%s) failed(%#x).", tpath.c_str(), ret);
        return RC_ERROR_XML;
    }
    std::vector<char> value(static_cast<size_t>(size) + 1, '\0');
    int vsize = size + 1;
    ret = xmllib_get_value(tpath.c_str(), VTQ_XMLTYPE_STRING, value.data(), &vsize);
    if (ret != VTQ_XMLERR_SUCCESS) {
        C2_TRACE(1, label, "xmllib_get_value() failed(%#x).", ret);
        return RC_ERROR_XML;
    }
    // The text is a comma list of type words. With disk1 (disk), fip1 (fip) and exec1 (exec) in
    // the group, "disk, fip" gives disk1 and fip1: by word first, and in group order within each
    // word.
    std::string text(value.data());
    size_t pos = 0;
    while (true) {
        size_t comma = text.find(',', pos);
        std::string piece = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        // An empty piece ends the scan, so an empty text gives an empty list. A piece of blanks
        // only is trimmed to nothing, skipped, and the scan goes on.
        if (piece.empty()) break;
        size_t b = piece.find_first_not_of(" \t\r\n"), e = piece.find_last_not_of(" \t\r\n");
        std::string word = b == std::string::npos ? std::string() : piece.substr(b, e - b + 1);
        if (!word.empty() && word.size() < RC_GMINT_OBJNAME_MAX) {
            // Each resource of that type is added, not just the first; a word that matches no type
            // in the group adds nothing.
            for (const auto &g : group)
                if (g.type == word) list.append(g.name);
        }
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    return 0;
}

// An absent list and an empty one both show as (null) in the trace, although callers of release()
// can tell them apart.
void trace_list(RcApiTraceBlock &blk, const char *what, const Blk &list) {
    if (list.names().empty()) {
        blk.out("  [o] %s: (null)", what);
        return;
    }
    int i = 0;
    for (const auto &n : list.names()) blk.out("  [o] %s[%d]: %s", what, i++, n.c_str());
}

}  // namespace

// Needs the own list of each resource in the group, not just of the one asked for: `depended` is
// found by searching all of them for its name. If b and c both depend on a, asking for a gives an
// empty `depend` and b, c as `depended`.
int rc_api_get_rsc_dependency(const char *grpname, const char *rscname, char **depend, char **depended) {
    static const char *const label = "api_get_rsc_dependency";
    if (depend != nullptr) *depend = nullptr;
    if (depended != nullptr) *depended = nullptr;
    // Checked after the outputs have been cleared, so callers can free both pointers whatever the
    // result.
    if (grpname == nullptr || rscname == nullptr || depend == nullptr || depended == nullptr) return RC_ERROR_OTHER;
    RcApiTraceBlock blk(kFile, __func__, label);
    blk.in("  [i] grpname: %s", grpname);
    blk.in("  [i] rscname: %s", rscname);
    std::vector<GroupRsc> group;
    int ret = group_resources(label, grpname, group);
    // Sized once, because `mine` points to an element and would dangle if the vector grew. After
    // an error `group` may be half filled, but the loop then does not run.
    std::vector<Blk> lists(group.size());
    Blk theirs;
    const Blk *mine = nullptr;
    for (size_t i = 0; ret == 0 && i < group.size(); ++i) {
        ret = own_list(label, group[i], group, lists[i]);
        if (ret == 0 && mine == nullptr && group[i].name == rscname) mine = &lists[i];
    }
    if (ret == 0) {
        // `depended` is thus a valid, possibly empty list even when nobody depends on the
        // resource. `depend` stays null when the group does not hold the resource.
        theirs.make_empty();
        for (size_t i = 0; i < group.size(); ++i)
            if (lists[i].contains(rscname)) theirs.append(group[i].name);
        bool nomem1 = false, nomem2 = false;
        char *d1 = mine != nullptr ? mine->release(&nomem1) : nullptr;
        char *d2 = theirs.release(&nomem2);
        // Both lists are handed out or neither; free accepts the one that is null.
        if (nomem1 || nomem2) {
            C2_TRACE(1, label, "calloc(%d) failed(%d).", 2, ENOMEM);
            std::free(d1);
            std::free(d2);
            ret = RC_ERROR_ALLOC;
        } else {
            trace_list(blk, "depend", mine != nullptr ? *mine : Blk());
            trace_list(blk, "depended", theirs);
            *depend = d1;
            *depended = d2;
        }
    }
    blk.write(ret, __LINE__);
    return ret;
}

// The cheaper form for callers that need only one direction: it reads the list of this one
// resource and stops. It shares the label of the full function, but its block carries its own
// __func__.
int rc_api_get_rsc_depend(const char *grpname, const char *rscname, char **depend) {
    static const char *const label = "api_get_rsc_dependency";
    if (depend != nullptr) *depend = nullptr;
    if (grpname == nullptr || rscname == nullptr || depend == nullptr) return RC_ERROR_OTHER;
    RcApiTraceBlock blk(kFile, __func__, label);
    blk.in("  [i] grpname: %s", grpname);
    blk.in("  [i] rscname: %s", rscname);
    std::vector<GroupRsc> group;
    int ret = group_resources(label, grpname, group);
    // Stays without a list when the group does not hold the resource; the call then returns 0 with
    // *depend null.
    Blk mine;
    for (size_t i = 0; ret == 0 && i < group.size(); ++i)
        if (group[i].name == rscname) {
            ret = own_list(label, group[i], group, mine);
            break;
        }
    if (ret == 0) {
        bool nomem = false;
        char *d = mine.release(&nomem);
        if (nomem) {
            C2_TRACE(1, label, "calloc(%d) failed(%d).", 2, ENOMEM);
            ret = RC_ERROR_ALLOC;
        } else {
            trace_list(blk, "depend", mine);
            *depend = d;
        }
    }
    blk.write(ret, __LINE__);
    return ret;
}

// ---- handlers ---------------------------------------------------------------------------

int rc_api_get_grp_info(void *idata, int idatasize, void **odata, int *odatasize) {
    *odata = nullptr;
    *odatasize = 0;
    // Frame around grp_info, which reloads the configuration and sets the outputs only on success,
    // so after an error they stay null and 0.
    std::string name = conf2::input_name(idata, idatasize);
    RcApiTraceBlock blk(kFile, __func__, "api_get_grp_info");
    blk.in("  [i] name: %s", name.c_str());
    int ret = grp_info(name, odata, odatasize, blk);
    blk.write(ret, __LINE__);
    return ret;
}

// Finds the type from the name, lets the reader of that type build its record, then fills the
// common part of the same record from a second value table and the dependency list. The record is
// handed over only when all steps succeed.
int rc_api_get_rsc_info(void *idata, int idatasize, void **odata, int *odatasize) {
    static const char *const label = "api_get_rsc_info";
    *odata = nullptr;
    *odatasize = 0;
    reload_config(label);
    std::string name = conf2::input_name(idata, idatasize);
    char type[RC_GMINT_OBJNAME_MAX] = {}, grp[RC_GMINT_OBJNAME_MAX] = {};
    int ret = rc_gmint_chgrsctype(name.c_str(), type, grp);
    RcApiTraceBlock blk(kFile, __func__, label);
    blk.in("  [i] name: %s", name.c_str());
    if (ret != 0) {
        blk.write(ret, __LINE__);
        return ret;
    }
    // All readers share the handler signature, so the table can hold them directly. A type added
    // here needs a reader whose record can also be addressed as a VTQ_RSC_INFO, because the common
    // part is written through that type.
    static const struct {
        const char *type;
        PRCCTLCALLBACK reader;
    } readers[] = {{"disk", rc_api_get_disk_info}, {"exec", rc_api_get_exec_info}, {"fip", rc_api_get_fip_info},
                   {"nas", rc_api_get_nas_info},   {"raw", rc_api_get_raw_info},   {"md", rc_api_get_md_info},
                   {"vxdg", rc_api_get_vxdg_info}, {"vxvol", rc_api_get_vxvol_info}};
    PRCCTLCALLBACK reader = nullptr;
    for (const auto &r : readers)
        if (std::strcmp(type, r.type) == 0) reader = r.reader;
    // A resource may exist and still have no reader: "vm", which group_migflag looks for, is not
    // in the table and gets RC_ERROR_OTHER.
    if (reader == nullptr) {
        C2_TRACE(1, label, "resource type is invalid. (%s)", type);
        blk.write(RC_ERROR_OTHER, __LINE__);
        return RC_ERROR_OTHER;
    }
    void *rec = nullptr;
    int size = 0;
    // Gets the same raw input and takes the name from it again. `size` becomes that of the type's
    // full record, which is what the caller is told at the end.
    ret = reader(idata, idatasize, &rec, &size);
    // Takes over the record at once, so an error in a later step frees it. After a failed reader
    // it holds null, and the steps below are skipped.
    HeapPtr<VTQ_RSC_INFO> hold(static_cast<VTQ_RSC_INFO *>(rec));
    if (ret == 0) {
        VTQ_RSC_INFO *c = hold.get();
        conf2::put(c->name, sizeof c->name, name);
        conf2::put(c->type, sizeof c->type, type);
        // Class and icon are values of the type and come from "/root/<type>/"; the other rows
        // belong to the resource itself.
        std::string b = rpath(type, name), t = std::string("/root/") + type + "/";
        Rows r;
        r.str(b + "comment", c->comment, sizeof c->comment, "");
        r.i32(b + "act/retry", &c->actretry);
        r.i32(b + "act/fo", &c->actfo);
        r.i32(b + "act/action", &c->actaction);
        r.i32(b + "deact/retry", &c->deactretry);
        r.i32(b + "deact/action", &c->deactaction);
        r.i32(t + "class", &c->class_, "0");
        r.i32(b + "paramnum", &c->paramnum, "0");
        r.i32(t + "icon", &c->icon, "128");
        ret = r.read();
    }
    if (ret == 0) {
        char *depend = nullptr, *depended = nullptr;
        ret = rc_api_get_rsc_dependency(grp, name.c_str(), &depend, &depended);
        VTQ_RSC_INFO *c = hold.get();
        // The double-NUL list is stored as comma text and cut to the field; a null list gives an
        // empty text.
        if (ret == 0) conf2::put(c->depends, sizeof c->depends, conf2::join_list(depend, sizeof c->depends - 1));
        std::free(depend);
        std::free(depended);
    }
    if (ret == 0) {
        const VTQ_RSC_INFO *c = hold.get();
        blk.out("  [o] name: %s", c->name);
        blk.out("  [o] type: %s", c->type);
        blk.out("  [o] comment: %s", c->comment);
        blk.out("  [o] actaction: %u", c->actaction);
        blk.out("  [o] actretry: %u", c->actretry);
        blk.out("  [o] actfo: %u", c->actfo);
        blk.out("  [o] deactaction: %u", c->deactaction);
        blk.out("  [o] deactretry: %u", c->deactretry);
        blk.out("  [o] depends: %s", c->depends);
        blk.out("  [o] class: %u", c->class_);
        blk.out("  [o] paramnum: %u", c->paramnum);
        blk.out("  [o] icon: %u", c->icon);
        *odata = hold.release();
        *odatasize = size;
    }
    blk.write(ret, __LINE__);
    return ret;
}

// Turns one of the two dependency lists into a counted array. It writes no trace block of its own;
// rc_api_get_rsc_dependency writes one for the lookup.
int rc_api_get_rsc_depend_list(void *idata, int idatasize, void **odata, int *odatasize) {
    static const char *const label = "api_get_rsc_depend_list";
    *odata = nullptr;
    *odatasize = 0;
    // A shorter input is refused, since the whole record is copied from it; bytes beyond the
    // record are ignored.
    if (idata == nullptr || idatasize < static_cast<int>(sizeof(RC_DAT_GET_RSC_DEPENDENCY_IN))) return RC_ERROR_OTHER;
    RC_DAT_GET_RSC_DEPENDENCY_IN in;
    std::memcpy(&in, idata, sizeof in);
    if (in.opt >= 2) {
        C2_TRACE(1, label, "invalid opt(%d).", static_cast<int>(in.opt));
        return RC_ERROR_PARAM;
    }
    std::string grp = conf2::field(in.grpname, sizeof in.grpname);
    std::string rsc = conf2::field(in.rscname, sizeof in.rscname);
    // The group may be left out and is then looked up from the resource. A group that is given is
    // used as it stands, without a check that it holds the resource.
    if (grp.empty()) {
        char type[RC_GMINT_OBJNAME_MAX] = {}, g[RC_GMINT_OBJNAME_MAX] = {};
        int ret = rc_gmint_chgrsctype(rsc.c_str(), type, g);
        if (ret != 0) return ret;
        // The lookup can succeed for a resource that has no group; without one there is nothing to
        // search.
        if (g[0] == '\0') {
            C2_TRACE(1, label, "grpname is empty.");
            return RC_ERROR_OTHER;
        }
        grp = g;
    }
    char *depend = nullptr, *depended = nullptr;
    int ret = rc_api_get_rsc_dependency(grp.c_str(), rsc.c_str(), &depend, &depended);
    if (ret != 0) return ret;
    // Owners are set only now because after an error both pointers are null. `list` stays a plain
    // view into one of them.
    HeapPtr<char> h1(depend), h2(depended);
    // 0 asks for what the resource depends on; the other accepted value asks for what depends on
    // it.
    const char *list = in.opt == 0 ? depend : depended;
    int num = 0;
    // A first pass only counts, so that the reply can be allocated in one piece; it also copes
    // with a null list, which gives 0.
    for (const char *p = list; p != nullptr && *p != '\0'; p += std::strlen(p) + 1) ++num;
    if (num == 0) {
        // Also a resource that the named group does not hold: nothing to list.
        C2_TRACE(4, label, "no registered resource.");
        return 0;
    }
    // A four-byte count followed by one fixed record per name: two names take 4 + 2 *
    // sizeof(VTQ_NAME_INFO) bytes.
    size_t size = 4 + sizeof(VTQ_NAME_INFO) * static_cast<size_t>(num);
    auto *out = static_cast<char *>(zalloc(label, size));
    if (out == nullptr) return RC_ERROR_ALLOC;
    unsigned n = static_cast<unsigned>(num);
    std::memcpy(out, &n, 4);
    int i = 0;
    // Needs no null test, since at least one name was counted. Each name goes to the start of its
    // record, cut to 255 characters if longer; what it does not cover stays zero from zalloc.
    for (const char *p = list; *p != '\0'; p += std::strlen(p) + 1, ++i)
        conf2::put(out + 4 + sizeof(VTQ_NAME_INFO) * static_cast<size_t>(i), 256, p);
    *odata = out;
    *odatasize = static_cast<int>(size);
    return 0;
}
