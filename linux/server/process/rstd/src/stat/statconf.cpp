// Configuration name tables of a status display: one pass over the cluster
// configuration collects servers, heartbeat and network-partition resources,
// forced-stop settings, groups with their resources and monitors; then the
// tables are sorted for display.
#include <errno.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "clsinfo.h"
#include "statdisp.h"
#include "trace.h"
#include "vtqipc.h"
#include "vtqxml.h"

namespace {

// Collects names, priorities and comments from the XML configuration into the tables of one
// CONF_NAME_INFO structure. The calls belong in a fixed order: mallocConfInfo sizes the tables
// from the maxima that getinfo loaded, getConfInfo fills them, qsortconfname sorts them and
// freeConfInfo releases them. The counters in the structure double as the next free position, and
// neither they nor the pointers are reset on the way in, so the caller must pass a zeroed
// structure. Reading stops at the first error, and what was counted until then stays in the
// tables.
constexpr int kXmlFlag = 0x3000000;
constexpr int kErrSvExist = 64;   // ERR_SV_EXIST: nothing configured where names are required
constexpr int kErrRscExist = 67;  // ERR_RSC_EXIST
constexpr int kErrInternal = 255; // ERR_INTERNAL
// Buffers are allocated in units of kSlot but indexed through Slots as 256-byte rows, so the two
// sizes must agree.
constexpr int kSlot = VTQ_XML_ENUM_SLOT;

using Slots = char (*)[256];

int leave(int ret, const char *func) {
    trace(8, __FILE_NAME__, __LINE__, func, "<<< EXIT >>> : 0x%08lx", static_cast<unsigned long>(ret));
    return ret;
}

void copy_text(char *dst, size_t size, const char *src) { std::snprintf(dst, size, "%s", src); }

// Size query of a name list: the library's answer, *count names.
int enum_size(const char *path, int *count) {
    // With a null buffer the library only reports the bytes it needs. Both 0 and NOTENOUGH_SIZE
    // count as an answer, so 768 bytes in slots of 256 make 3 names; any other code gives a count
    // of 0. The code itself is passed back for the caller to judge.
    int size = 0;
    int ret = xmllib_enum_value(path, nullptr, &size);
    *count = (ret == 0 || ret == VTQ_XMLERR_NOTENOUGH_SIZE) && size > 0 ? size / kSlot : 0;
    return ret;
}

// Leaves *value alone on failure and traces nothing, which is up to the caller.
int read_int(const std::string &path, int *value) {
    int v = 0;
    int size = 4;
    int ret = xmllib_get_value(path.c_str(), VTQ_XMLTYPE_INT, &v, &size);
    if (ret == 0) *value = v;
    return ret;
}

int read_text(const char *path, char *buf, int size) {
    int sz = size;
    return xmllib_get_value(path, VTQ_XMLTYPE_STRING, buf, &sz);
}

// Whether `count` more entries fit a table of `max` entries holding `used`.
bool fits(int used, int count, int max, const char *what, const char *path) {
    // Comparing with the room left avoids adding two counts that could overflow. With a maximum of
    // 10 and 8 used, 2 more fit and 3 do not.
    if (count <= max - used) return true;
    RSTD_TRACE(1, "%s: %d %s over the maximum %d.", path, used + count, what, max);
    return false;
}

// A group's resource entry "<type>@<name>[@...]": type and name. An entry
// without '@' is a bare name of unknown type.
void split_entry(const char *entry, std::string *rtype, std::string *name) {
    const char *at = std::strchr(entry, '@');
    if (at == nullptr) {
        rtype->clear();
        *name = entry;
        return;
    }
    rtype->assign(entry, static_cast<size_t>(at - entry));
    const char *rest = at + 1;
    const char *end = std::strchr(rest, '@');
    // "disk@sd1" gives type "disk" and name "sd1". In "disk@sd1@x" the second '@' ends the name,
    // and the rest is dropped.
    name->assign(rest, end != nullptr ? static_cast<size_t>(end - rest) : std::strlen(rest));
}

// The optional kinds of getConfInfo: a size query of the type list that may
// find nothing configured (skipped) or types to walk.
int optional_types(PCONF_NAME_INFO p, const char *list, const char *base, int kind) {
    int count = 0;
    int ret = enum_size(list, &count);
    if (ret == VTQ_XMLERR_NOTEXIST_PATH) return 0;
    if (ret == 0 && count == 0) return 0;  // configured, but no type in it
    // A list with entries is expected to answer NOTENOUGH_SIZE, since the query passes no buffer.
    // Whatever else is left at this point ends the walk as an error.
    if (ret != VTQ_XMLERR_NOTENOUGH_SIZE) {
        tracexml(ret, __FILE_NAME__, __LINE__, "getConfInfo", "xmllib_enum_value(%s)", list);
        return ret | kXmlFlag;
    }
    Slots types = nullptr;
    int num = 0;
    // Asking for the list only now matters, because getXMLenumvalue reports an empty list as an
    // error while here it is allowed.
    ret = getXMLenumvalue(list, &types, &num);
    if (ret != 0) return ret;
    for (int i = 0; i < num && ret == 0; ++i) {
        // The type serves twice: "pingnp" forms the list path /root/networkpartition/pingnp and is
        // also passed on to build the item keys, such as
        // /root/networkpartition/pingnp@np1/priority.
        const std::string path = std::string(base) + "/" + types[i];
        ret = makeConfDatafromPath(path.c_str(), p, kind, types[i]);
    }
    // Reached after a failed walk as well, since the loop ends through its condition and keeps
    // ret.
    std::free(types);
    return ret;
}

template <typename T>
T *alloc_table(int max, const char *name) {
    const size_t n = max > 0 ? static_cast<size_t>(max) : 1;  // never a zero-byte block
    // The zero fill gives unfilled entries empty strings and null pointers, which later steps
    // count on when they leave a field unset.
    auto *t = static_cast<T *>(std::calloc(n, sizeof(T)));
    if (t == nullptr)
        RSTD_TRACE(1, "malloc(%d:%s) failed.(err:%d)", static_cast<int>(n * sizeof(T)), name, errno);
    return t;
}

template <typename T>
int by_priority(const void *a, const void *b) {
    // Smaller numbers sort first. Comparing instead of subtracting avoids overflow, and because
    // qsort is not stable, entries of equal priority may come out in any order.
    const int pa = static_cast<const T *>(a)->priority;
    const int pb = static_cast<const T *>(b)->priority;
    return pa > pb ? 1 : (pa < pb ? -1 : 0);
}

}  // namespace

extern "C" {

// An unknown type leaves the comment untouched, which in a fresh table means empty. The
// destination must hold 128 bytes.
void getHbNpcomment(const char *ptype, char *comment) {
    static const struct {
        const char *type;
        const char *text;
    } kComments[] = {
        {"lanhb", "LAN Heartbeat"},
        {"lankhb", "Kernel Mode LAN Heartbeat"},
        {"bmchb", "BMC Heartbeat"},
        {"comhb", "COM Heartbeat"},
        {"diskhb", "DISK Heartbeat"},
        {"witnesshb", "Witness Heartbeat"},
        {"objhb", "Object Storage Heartbeat"},
        {"pingnp", "ping resolution"},
        {"disknp", "disk resolution"},
        {"comnp", "com resolution"},
        {"majonp", "majority resolution"},
        {"httpnp", "http resolution"},
    };
    if (ptype == nullptr || comment == nullptr) return;
    for (const auto &c : kComments)
        if (std::strcmp(c.type, ptype) == 0) {
            copy_text(comment, 128, c.text);
            return;
        }
}

// A comment that cannot be read is no error: all 128 bytes of the destination are cleared instead,
// so it must be at least that large.
void setComment(const char *path, char *comment) {
    RSTD_TRACE(8, "<<< ENTER >>>");
    char buf[128] = {0};
    if (read_text(path, buf, sizeof buf) == 0)
        copy_text(comment, 128, buf);
    else
        std::memset(comment, 0, 128);
    RSTD_TRACE(8, "<<< EXIT >>>");
}

// Asks for the size first and then fetches the names into a block that the caller must free. The
// two outputs are written only on success, so a caller has nothing to free after an error.
int getXMLenumvalue(const char *path, char (**resultValue)[256], int *num) {
    RSTD_TRACE(8, "<<< ENTER >>>");
    int count = 0;
    int ret = enum_size(path, &count);
    if (ret != 0 && ret != VTQ_XMLERR_NOTENOUGH_SIZE) {
        tracexml(ret, __FILE_NAME__, __LINE__, __func__, "xmllib_enum_value(%s)", path);
        return leave(ret | kXmlFlag, __func__);
    }
    RSTD_TRACE(8, "path=%s, num=%d", path, count);
    // An empty list is an error here; callers for which it is acceptable check the size
    // beforehand.
    if (count == 0) {
        RSTD_TRACE(4, "path=%s not exist in config.", path);
        return leave(kErrSvExist, __func__);
    }
    int size = count * kSlot;
    auto slots = static_cast<Slots>(std::calloc(static_cast<size_t>(count), kSlot));
    if (slots == nullptr) return leave(kErrInternal, __func__);
    // The size goes in as the capacity and comes back as the length of the answer, and *num is
    // derived from that rather than from the first count.
    ret = xmllib_enum_value(path, slots, &size);
    if (ret != 0) {
        std::free(slots);
        tracexml(ret, __FILE_NAME__, __LINE__, __func__, "xmllib_enum_value(%s)", path);
        return leave(ret | kXmlFlag, __func__);
    }
    *resultValue = slots;
    *num = size / kSlot;
    return leave(0, __func__);
}

// Appends the names listed under path to the table that getflag selects, together with their
// comments and, except for monitors, their priorities. A batch counts as a whole or not at all,
// because the table's counter moves only after the last entry.
int makeConfDatafromPath(const char *path, PCONF_NAME_INFO p, int getflag, const char *ptype) {
    RSTD_TRACE(8, "<<< ENTER >>>");
    // Both switches below handle monitors in their default branch, so an unknown kind has to leave
    // here or it would land in the monitor table. It is reported as success with nothing done.
    if (getflag < CONF_KIND_SERVER || getflag > CONF_KIND_MONITOR) return leave(0, __func__);
    // The type becomes part of the item keys for these kinds, and a std::string cannot be built
    // from a null pointer. Server keys do not need it.
    if ((getflag == CONF_KIND_HB || getflag == CONF_KIND_NP || getflag == CONF_KIND_MONITOR) && ptype == nullptr)
        return leave(kErrInternal, __func__);
    int count = 0;
    int ret = enum_size(path, &count);
    if (ret != 0 && ret != VTQ_XMLERR_NOTENOUGH_SIZE) {
        tracexml(ret, __FILE_NAME__, __LINE__, __func__, "xmllib_enum_value(%s)", path);
        return leave(ret | kXmlFlag, __func__);
    }
    if (count == 0) return leave(kErrSvExist, __func__);

    // The table and its room; the names never go past the allocated maximum.
    int *pnum = nullptr;
    // These are the same globals mallocConfInfo sized the tables with, so they must not change
    // between the two calls.
    int max = 0;
    const char *what = "";
    switch (getflag) {
    case CONF_KIND_SERVER: pnum = &p->srverinfo.num; max = srvmaxnum; what = "servers"; break;
    case CONF_KIND_HB: pnum = &p->hbinfo.num; max = hbrmaxnum; what = "heartbeat resources"; break;
    case CONF_KIND_NP: pnum = &p->npinfo.num; max = nprmaxnum; what = "network partition resources"; break;
    default: pnum = &p->monitorinfo.num; max = monmaxnum; what = "monitors"; break;
    }
    // Checked for the whole batch before any entry is written. With a maximum of 0 every name is
    // refused, although alloc_table still made one element.
    if (!fits(*pnum, count, max, what, path)) return leave(kErrInternal, __func__);

    int size = count * kSlot;
    auto names = static_cast<Slots>(std::calloc(static_cast<size_t>(count), kSlot));
    if (names == nullptr) {
        RSTD_TRACE(1, "malloc(%d:*value) failed.(err:%d)", size, errno);
        return leave(kErrInternal, __func__);
    }
    ret = xmllib_enum_value(path, names, &size);
    if (ret != 0) {
        std::free(names);
        tracexml(ret, __FILE_NAME__, __LINE__, __func__, "xmllib_enum_value(%s)", path);
        return leave(ret | kXmlFlag, __func__);
    }
    count = size / kSlot;
    for (int i = 0; i < count; ++i) {
        const char *name = names[i];
        // The counter stays still during the loop: with 2 entries from an earlier type, 3 new
        // names go to positions 2, 3 and 4, and the counter then becomes 5.
        const int idx = *pnum + i;
        std::string key;
        int prio = 0;
        switch (getflag) {
        case CONF_KIND_SERVER: {
            SERVER_MAP_INFO &e = p->srverinfo.pservermap[idx];
            key = std::string("/root/server@") + name + "/priority";
            ret = read_int(key, &prio);
            // This break leaves only the switch; the test after it frees the names and returns the
            // error. The priority is required, unlike the comment.
            if (ret != 0) break;
            e.priority = prio;
            setComment((std::string("/root/server@") + name + "/comment").c_str(), e.comment);
            copy_text(e.sername, sizeof e.sername, name);
            break;
        }
        case CONF_KIND_HB: {
            LANHB_MAP_INFO &e = p->hbinfo.planhbmap[idx];
            key = std::string("/root/heartbeat/") + ptype + "@" + name + "/priority";
            ret = read_int(key, &prio);
            if (ret != 0) break;
            e.priority = prio;
            // The text comes from the fixed table by type, not from the configuration.
            getHbNpcomment(ptype, e.comment);
            copy_text(e.lanhbname, sizeof e.lanhbname, name);
            break;
        }
        case CONF_KIND_NP: {
            NP_MAP_INFO &e = p->npinfo.pnpmap[idx];
            key = std::string("/root/networkpartition/") + ptype + "@" + name + "/priority";
            ret = read_int(key, &prio);
            if (ret != 0) break;
            e.priority = prio;
            getHbNpcomment(ptype, e.comment);
            copy_text(e.nphbname, sizeof e.nphbname, name);
            break;
        }
        default: {
            // No priority is read for monitors, so ret is still 0 from the list call and the test
            // below passes.
            MONITOR_MAP_INFO &e = p->monitorinfo.pmonitormap[idx];
            setComment((std::string("/root/monitor/") + ptype + "@" + name + "/comment").c_str(), e.comment);
            copy_text(e.monitorname, sizeof e.monitorname, name);
            break;
        }
        }
        // The counter has not moved yet, so entries already written for this batch stay outside
        // the counted range. The key names the item that could not be read.
        if (ret != 0) {
            std::free(names);
            tracexml(ret, __FILE_NAME__, __LINE__, __func__, "xmllib_get_value(%s)", key.c_str());
            return leave(ret | kXmlFlag, __func__);
        }
    }
    *pnum += count;
    std::free(names);
    return leave(0, __func__);
}

// Fills the resource list of the group slot at position groupnum, which the caller counts only
// after a return of 0.
int getGrpResinfo(PCONF_NAME_INFO p, const char *grpname, const char *path, const char *grpcommen) {
    (void)grpname;
    (void)grpcommen;
    RSTD_TRACE(8, "<<< ENTER >>>");
    // The group's slot must lie inside the table mallocConfInfo made.
    if (p == nullptr || path == nullptr || p->grpinfo.pgrpmap == nullptr || p->grpinfo.groupnum < 0 ||
        p->grpinfo.groupnum >= grpmaxnum) {
        RSTD_TRACE(1, "group table full or not allocated(%d/%d).", p != nullptr ? p->grpinfo.groupnum : -1,
                   grpmaxnum);
        return leave(kErrInternal, __func__);
    }
    // One position past the counted groups, which is why the check above demands groupnum below
    // the maximum.
    GROUP_MAP_INFO &g = p->grpinfo.pgrpmap[p->grpinfo.groupnum];
    // Cleared first, so that each early return below leaves the slot with an empty list and no
    // stale pointer.
    g.resinfo.presmap = nullptr;
    g.resinfo.resnum = 0;
    int size = 0;
    int ret = xmllib_enum_value(path, nullptr, &size);
    // A group without a resource path is valid and keeps its empty list.
    if (ret == VTQ_XMLERR_NOTEXIST_PATH) return leave(0, __func__);
    if (ret != 0 && ret != VTQ_XMLERR_NOTENOUGH_SIZE) {
        tracexml(ret, __FILE_NAME__, __LINE__, __func__, "xmllib_enum_value(%s)", path);
        return leave(ret | kXmlFlag, __func__);
    }
    // The path exists but holds not even one name, which is treated as an error, unlike a path
    // that does not exist.
    if (size < kSlot) {
        RSTD_TRACE(4, "%s not exist in config.", path);
        return leave(kErrRscExist, __func__);
    }
    const int count = size / kSlot;
    auto entries = static_cast<Slots>(std::calloc(static_cast<size_t>(count), kSlot));
    if (entries == nullptr) {
        RSTD_TRACE(1, "malloc(%d:*value) failed.(err:%d)", size, errno);
        return leave(kErrInternal, __func__);
    }
    size = count * kSlot;
    ret = xmllib_enum_value(path, entries, &size);
    if (ret != 0) {
        std::free(entries);
        tracexml(ret, __FILE_NAME__, __LINE__, __func__, "xmllib_enum_value(%s)", path);
        return leave(ret | kXmlFlag, __func__);
    }
    const int n = size / kSlot;
    // The block has room for one element even when the second answer holds no names, since a null
    // result of calloc is taken as a failure.
    auto res = static_cast<PRES_MAP_INFO>(std::calloc(static_cast<size_t>(n > 0 ? n : 1), sizeof(RES_MAP_INFO)));
    if (res == nullptr) {
        std::free(entries);
        RSTD_TRACE(1, "malloc(%d:presmap) failed.(err:%d)", static_cast<int>(n * sizeof(RES_MAP_INFO)), errno);
        return leave(kErrInternal, __func__);
    }
    for (int i = 0; i < n; ++i) {
        std::string rtype, name;
        split_entry(entries[i], &rtype, &name);
        // The comment key needs the type, so a bare name keeps the empty comment from the zeroed
        // block.
        if (!rtype.empty())
            setComment(("/root/resource/" + rtype + "@" + name + "/comment").c_str(), res[i].comment);
        copy_text(res[i].resname, sizeof res[i].resname, name.c_str());
    }
    std::free(entries);
    g.resinfo.presmap = res;
    g.resinfo.resnum = n;
    return leave(0, __func__);
}

// A failure leaves the tables made so far in the structure, to be released with freeConfInfo. That
// works only if the pointers were null beforehand, because the later ones have not been assigned
// yet.
int mallocConfInfo(PCONF_NAME_INFO p) {
    RSTD_TRACE(8, "<<< ENTER >>>");
    if ((p->srverinfo.pservermap = alloc_table<SERVER_MAP_INFO>(srvmaxnum, "*pservermap")) == nullptr)
        return leave(kErrInternal, __func__);
    if ((p->hbinfo.planhbmap = alloc_table<LANHB_MAP_INFO>(hbrmaxnum, "*planhbmap")) == nullptr)
        return leave(kErrInternal, __func__);
    if ((p->npinfo.pnpmap = alloc_table<NP_MAP_INFO>(nprmaxnum, "*pnpmap")) == nullptr)
        return leave(kErrInternal, __func__);
    if ((p->grpinfo.pgrpmap = alloc_table<GROUP_MAP_INFO>(grpmaxnum, "*pgrpmap")) == nullptr)
        return leave(kErrInternal, __func__);
    if ((p->monitorinfo.pmonitormap = alloc_table<MONITOR_MAP_INFO>(monmaxnum, "*pmonitormap")) == nullptr)
        return leave(kErrInternal, __func__);
    return leave(0, __func__);
}

// Each step depends on the return code of the one before, and an error ends the pass without
// undoing earlier steps. The tables must already be allocated, and they remain the caller's to
// free in either case.
int getConfInfo(PCONF_NAME_INFO p) {
    RSTD_TRACE(8, "<<< ENTER >>>");
    // 1. servers
    int ret = makeConfDatafromPath("/root/server", p, CONF_KIND_SERVER, nullptr);
    // ORing the flag in again changes nothing for codes that carry it already. Plain codes gain
    // it, so 64 for an empty server list leaves as 0x3000040.
    if (ret != 0) return leave(ret | kXmlFlag, __func__);

    // 2. heartbeat resources: at least one type is required
    Slots types = nullptr;
    int num = 0;
    // No size query comes before this call, so a missing or empty type list ends the whole pass,
    // in contrast to partitions and monitors.
    ret = getXMLenumvalue("/root/heartbeat/types", &types, &num);
    if (ret != 0) return leave(ret | kXmlFlag, __func__);
    for (int i = 0; i < num && ret == 0; ++i) {
        const std::string path = std::string("/root/heartbeat/") + types[i];
        ret = makeConfDatafromPath(path.c_str(), p, CONF_KIND_HB, types[i]);
    }
    // Freed before ret is tested, so the error path does not lose the block.
    std::free(types);
    if (ret != 0) return leave(ret | kXmlFlag, __func__);

    // 3. network-partition resources
    ret = optional_types(p, "/root/networkpartition/types", "/root/networkpartition", CONF_KIND_NP);
    if (ret != 0) return leave(ret | kXmlFlag, __func__);

    // 4. forced stop
    FST_MAP_INFO &f = p->fstinfo;
    ret = read_text("/root/forcestop/env", f.env, sizeof f.env);
    // A missing entry is stored as the word "disabled", so later code has just one value to test
    // for both cases.
    if (ret == VTQ_XMLERR_NOTEXIST_PATH) {
        copy_text(f.env, sizeof f.env, "disabled");
    } else if (ret != 0) {
        tracexml(ret, __FILE_NAME__, __LINE__, __func__, "xmllib_get_value(%s)", "/root/forcestop/env");
        return leave(ret | kXmlFlag, __func__);
    }
    if (std::strcmp(f.env, "disabled") != 0) {
        // Once forced stop is in use, both the name and the comment must be readable; here a
        // missing comment is an error.
        ret = read_text("/root/forcestop/name", f.fstname, sizeof f.fstname);
        if (ret == 0) ret = read_text("/root/forcestop/comment", f.comment, sizeof f.comment);
        if (ret != 0) {
            tracexml(ret, __FILE_NAME__, __LINE__, __func__, "xmllib_get_value(%s)", "/root/forcestop");
            return leave(ret | kXmlFlag, __func__);
        }
    }

    // 5. groups, each with its resources
    int count = 0;
    ret = enum_size("/root/group", &count);
    // NOTENOUGH_SIZE means that groups exist. A missing path or an empty list is accepted below
    // and leaves the group table empty.
    if (ret == VTQ_XMLERR_NOTENOUGH_SIZE) {
        Slots groups = nullptr;
        ret = getXMLenumvalue("/root/group", &groups, &num);
        if (ret != 0) return leave(ret | kXmlFlag, __func__);
        // The loop takes a reference to the slot at groupnum before getGrpResinfo makes its own
        // check, so the room for all groups is tested first.
        if (!fits(p->grpinfo.groupnum, num, grpmaxnum, "groups", "/root/group")) {
            std::free(groups);
            return leave(kErrInternal | kXmlFlag, __func__);
        }
        for (int i = 0; i < num && ret == 0; ++i) {
            const std::string base = std::string("/root/group@") + groups[i];
            GROUP_MAP_INFO &g = p->grpinfo.pgrpmap[p->grpinfo.groupnum];
            char comment[128];
            // setComment may write a full 128 bytes, so it gets a local buffer of that size, and
            // copy_text then cuts the text to the field's own length.
            setComment((base + "/comment").c_str(), comment);
            copy_text(g.grpname, sizeof g.grpname, groups[i]);
            copy_text(g.comment, sizeof g.comment, comment);
            ret = getGrpResinfo(p, groups[i], (base + "/resource").c_str(), comment);
            if (ret == 0) ++p->grpinfo.groupnum;
        }
        std::free(groups);
        if (ret != 0) return leave(ret | kXmlFlag, __func__);
    } else if (ret != VTQ_XMLERR_NOTEXIST_PATH && !(ret == 0 && count == 0)) {
        tracexml(ret, __FILE_NAME__, __LINE__, __func__, "xmllib_enum_value(%s)", "/root/group");
        return leave(ret | kXmlFlag, __func__);
    }

    // 6. monitors
    ret = optional_types(p, "/root/monitor/types", "/root/monitor", CONF_KIND_MONITOR);
    if (ret != 0) return leave(ret | kXmlFlag, __func__);

    // 7. recovery switch
    int norec = 0;
    // A failed read is only traced, and norecovery then becomes 0, so this step cannot make the
    // pass fail.
    ret = read_int("/root/rm/errordetect/norecovery", &norec);
    tracexml(ret, __FILE_NAME__, __LINE__, __func__, "xmllib_get_value(%s)", "/root/rm/errordetect/norecovery");
    p->norecovery = ret == 0 ? norec : 0;
    return leave(0, __func__);
}

// Despite the name, servers are ordered by priority.
int sortvtqSername(const void *a, const void *b) { return by_priority<SERVER_MAP_INFO>(a, b); }
int sortvtqhbprior(const void *a, const void *b) { return by_priority<LANHB_MAP_INFO>(a, b); }
// Partition resources are ordered by priority as well, not by name.
int sortvtqNpname(const void *a, const void *b) { return by_priority<NP_MAP_INFO>(a, b); }
int sortgrpname(const void *a, const void *b) {
    return std::strcmp(static_cast<const GROUP_MAP_INFO *>(a)->grpname, static_cast<const GROUP_MAP_INFO *>(b)->grpname);
}
int sortresname(const void *a, const void *b) {
    return std::strcmp(static_cast<const RES_MAP_INFO *>(a)->resname, static_cast<const RES_MAP_INFO *>(b)->resname);
}
int sortvtqmonitor(const void *a, const void *b) {
    return std::strcmp(static_cast<const MONITOR_MAP_INFO *>(a)->monitorname,
                       static_cast<const MONITOR_MAP_INFO *>(b)->monitorname);
}
// Takes each element as the text itself, so it suits arrays of fixed-size character slots and not
// arrays of pointers.
int sortvtqname(const void *a, const void *b) {
    return std::strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
}

void qsortconfname(PCONF_NAME_INFO p) {
    // Skips tables that were never allocated, and those with fewer than two entries, where there
    // is nothing to order.
    auto sort = [](void *base, int n, size_t size, int (*cmp)(const void *, const void *)) {
        if (base != nullptr && n > 1) std::qsort(base, static_cast<size_t>(n), size, cmp);
    };
    sort(p->srverinfo.pservermap, p->srverinfo.num, sizeof(SERVER_MAP_INFO), sortvtqSername);
    sort(p->hbinfo.planhbmap, p->hbinfo.num, sizeof(LANHB_MAP_INFO), sortvtqhbprior);
    sort(p->npinfo.pnpmap, p->npinfo.num, sizeof(NP_MAP_INFO), sortvtqNpname);
    sort(p->grpinfo.pgrpmap, p->grpinfo.groupnum, sizeof(GROUP_MAP_INFO), sortgrpname);
    // Sorting the groups moves whole records, so each presmap pointer travels with its group, and
    // the resource lists can be sorted afterwards in place.
    for (int i = 0; p->grpinfo.pgrpmap != nullptr && i < p->grpinfo.groupnum; ++i) {
        RESOURCE_INFO &r = p->grpinfo.pgrpmap[i].resinfo;
        sort(r.presmap, r.resnum, sizeof(RES_MAP_INFO), sortresname);
    }
    sort(p->monitorinfo.pmonitormap, p->monitorinfo.num, sizeof(MONITOR_MAP_INFO), sortvtqmonitor);
}

// The pointers are set to null after freeing, so a second call does nothing more. The counters
// keep their old values, which means the structure must be zeroed before it is filled again.
void freeConfInfo(PCONF_NAME_INFO p) {
    RSTD_TRACE(8, "<<< ENTER >>>");
    // The resource lists have to go first, because their pointers live inside the group table
    // freed further down.
    if (p->grpinfo.pgrpmap != nullptr) {
        // Only counted groups hold a resource array: getGrpResinfo hands one
        // over only on success, and the group is counted right after.
        for (int i = 0; i < p->grpinfo.groupnum; ++i) {
            std::free(p->grpinfo.pgrpmap[i].resinfo.presmap);
            p->grpinfo.pgrpmap[i].resinfo.presmap = nullptr;
        }
    }
    std::free(p->srverinfo.pservermap);
    p->srverinfo.pservermap = nullptr;
    std::free(p->hbinfo.planhbmap);
    p->hbinfo.planhbmap = nullptr;
    std::free(p->npinfo.pnpmap);
    p->npinfo.pnpmap = nullptr;
    std::free(p->grpinfo.pgrpmap);
    p->grpinfo.pgrpmap = nullptr;
    std::free(p->monitorinfo.pmonitormap);
    p->monitorinfo.pmonitormap = nullptr;
    RSTD_TRACE(8, "<<< EXIT >>>");
}

// Returns the first nonzero flag found among the monitors, as its own value and not as a plain 1,
// or 0 when none is set or there is no table.
int is_monitor_simulate(PMONITOR_INFO pm) {
    RSTD_TRACE(8, "<<< ENTER >>>");
    if (pm == nullptr || pm->pmonitormap == nullptr) return leave(0, __func__);
    for (int i = 0; i < pm->num; ++i) {
        // Reset for each monitor, so no value carries over from the one before.
        int flag = 0;
        int ret = shmrm_getmonsimuflag(nullptr, pm->pmonitormap[i].monitorname, &flag);
        if (ret != 0) {
            RSTD_TRACE(1, "shmrm_getmonsimuflag() failed(%d).", ret);
            // One unreadable flag does not end the search; the remaining monitors are still asked.
            continue;
        }
        if (flag != 0) return leave(flag, __func__);
    }
    return leave(0, __func__);
}

}  // extern "C"
