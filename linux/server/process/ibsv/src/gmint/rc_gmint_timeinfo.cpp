// Answers of the start and stop time talks (34 to 36): the local server's
// recorded times, read through the registry library.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ibsv.h"
#include "rc_api.h"
#include "rc_gmint.h"
#include "rc_gmint_talk.h"
#include "rc_gmint_timeinfo.h"
#include "rc_talk.h"
#include "rc_trace.h"
#include "vtqreg.h"
#include "vtqxml.h"

namespace {

// For traces under this file's own name; rc_timeinfo_grp_entries calls rc_trace directly because
// it logs under the file and function its caller names.
#define TI_TRACE(func, level, ...) rc_trace((level), 0, RC_GMINT_FILE, __LINE__, (func), __VA_ARGS__)

// A time file name (32 bytes) from the configuration: 0 or RC_ERROR_XML.
int time_file(const char *func, const char *path, std::string &out) {
    char buf[32] = {};
    int size = sizeof buf;
    int ret = xmllib_get_value(path, VTQ_XMLTYPE_STRING, buf, &size);
    if (ret != VTQ_XMLERR_SUCCESS) {
        TI_TRACE(func, 1, "xmllib_get_value(%s) failed(%#x).", path, static_cast<unsigned>(ret));
        return RC_ERROR_XML;
    }
    // strnlen bounds the length because a value that fills all 32 bytes may have no terminator.
    out.assign(buf, strnlen(buf, sizeof buf));
    return 0;
}

// Text that is too long is cut: a width of 64 keeps at most 63 bytes and a final 0. The rest of
// the field is zeroed. The width must be at least 1, since width - 1 would wrap around at 0.
void copy_text(char *field, size_t width, const std::string &s) {
    std::memset(field, 0, width);
    std::memcpy(field, s.data(), std::min(s.size(), width - 1));
}

}  // namespace

// Lists servers (11), groups (12), resources (13) or, for other codes, monitors. On a failed
// listing names keeps its former content, because it is cleared only after the result is known.
int rc_timeinfo_enum(int code, const char *grpname, std::vector<std::string> &names) {
    RC_DAT_ENUM_RSC_IN in{};  // the largest input; the others read its head
    if (grpname != nullptr) std::strncpy(in.grpname, grpname, sizeof in.grpname - 1);
    void *out = nullptr;
    int outsize = 0;
    int ret;
    switch (code) {
        case 11: ret = rc_api_enum_srv(nullptr, 0, &out, &outsize); break;
        case 12: ret = rc_api_enum_grp(&in, sizeof(RC_DAT_ENUM_GRP_IN), &out, &outsize); break;
        case 13: ret = rc_api_enum_rsc(&in, sizeof in, &out, &outsize); break;
        default: ret = rc_api_enum_mon(&in, sizeof(RC_DAT_ENUM_MON_IN), &out, &outsize); break;
    }
    if (ret != 0) return ret;
    names.clear();
    if (out != nullptr && outsize >= 4) {
        // The four listings are read through the server type, which works as long as each is a
        // count followed by names of the same fixed width.
        auto *list = static_cast<RC_DAT_ENUM_SRV_OUT *>(out);
        // The count alone is not relied on: name i is read only if a list of i + 1 names fits into
        // the returned size, so a count that is too large ends at the last whole name.
        for (unsigned i = 0; i < list->num && rc_dat_list_size(i + 1, sizeof(VTQ_NAME)) <= static_cast<size_t>(outsize);
             ++i)
            names.emplace_back(list->names[i].name, strnlen(list->names[i].name, sizeof list->names[i].name));
    }
    std::free(out);
    return 0;
}

// Plans which times are wanted without reading any. Type 8 for group G with resources R1 and R2
// gives six entries: G with times 1 and 2, then R1 with 3 and 4, then R2 with 3 and 4. The last
// member is 1 for a group and 2 for a resource.
int rc_timeinfo_grp_entries(int type, const std::vector<std::string> &groups, std::vector<RcTimeEntry> &out,
                            const char *pfile, const char *pfunc) {
    out.clear();
    const bool grp = type == 1 || type == 2 || type == 6 || type == 8;
    const bool rsc = type == 3 || type == 4 || type == 7 || type == 8;
    // Checked before the loop, so a bad type is refused even when there are no groups.
    if (!grp && !rsc) {
        rc_trace(1, 0, pfile, __LINE__, pfunc, "invalid type(%d).", type);
        return RC_ERROR_PARAM;
    }
    for (const auto &g : groups) {
        if (type == 1 || type == 2) out.push_back({g, type, 1});
        if (type == 6 || type == 8) {
            out.push_back({g, 1, 1});
            out.push_back({g, 2, 1});
        }
        if (!rsc) continue;
        std::vector<std::string> rscs;
        int ret = rc_timeinfo_enum(13, g.c_str(), rscs);
        if (ret != 0) {
            rc_trace(1, 0, pfile, __LINE__, pfunc, "rc_api_enum_rsc(%s) failed(%#x).", g.c_str(),
                     static_cast<unsigned>(ret));
            // The entries gathered so far remain in out; the caller must not use them after an
            // error.
            return ret;
        }
        for (const auto &r : rscs) {
            if (type == 3 || type == 4) out.push_back({r, type, 2});
            if (type == 7 || type == 8) {
                out.push_back({r, 3, 2});
                out.push_back({r, 4, 2});
            }
        }
    }
    return 0;
}

// Each table row ties a wanted time to its configuration path and to its field in the caller's
// structure. Start is handled before stop, so with type 8 a failing stop leaves the start time
// already stored.
int rc_gmint_getevttime_srv(int type, RC_TALKDAT_GET_TIMEINFO_SRV_OUT *out) {
    const char *func = "rc_gmint_getevttime_srv";
    struct Kind {
        bool wanted;
        const char *path;
        char *dest;
        const char *what;
    } kinds[] = {
        {type == 1 || type == 8, "/root/reg/server/srvstart_t/file", out->starttime, "reg_get_localtime(%s:start) failed(%#x)."},
        {type == 2 || type == 8, "/root/reg/server/srvstop_t/file", out->stoptime, "reg_get_localtime(%s:stop) failed(%#x)."},
    };
    for (const auto &k : kinds) {
        if (!k.wanted) continue;
        std::string file;
        int ret = time_file(func, k.path, file);
        if (ret != 0) return ret;
        char tbuf[REG_TIME_LEN] = {};
        ret = reg_get_localtime("server", rc_localsrvname, file.c_str(), tbuf);
        if (ret != REG_SUCCESS) {
            // The row's text is the format string itself, so each must take a string and then an
            // unsigned number.
            TI_TRACE(func, 1, k.what, "server", static_cast<unsigned>(ret));
            return RC_ERROR_REGTIME;
        }
        // The width is written out because dest is a pointer, whose sizeof would not be that of
        // the field; it must not exceed the size of starttime and stoptime.
        copy_text(k.dest, 64, tbuf);
    }
    return 0;
}

int rc_gmint_getevttime_grp(int type, const char *grpname, void **odata, int *odatasize) {
    const char *func = "rc_gmint_getevttime_grp";
    // The order group start, group stop, resource start, resource stop is what the index
    // calculation further down depends on.
    const char *paths[4] = {"/root/reg/group/grpstart_t/file", "/root/reg/group/grpstop_t/file",
                            "/root/reg/resource/rscstart_t/file", "/root/reg/resource/rscstop_t/file"};
    std::string files[4];
    // All four names are read whatever the type, so one missing setting fails even a request that
    // would not use it.
    for (int i = 0; i < 4; ++i) {
        int ret = time_file(func, paths[i], files[i]);
        if (ret != 0) return ret;
    }
    std::vector<std::string> groups;
    if (grpname != nullptr && grpname[0] != '\0') {
        // A given name is taken as it is, without looking it up in the listing.
        groups.emplace_back(grpname);
    } else {
        int ret = rc_timeinfo_enum(12, nullptr, groups);
        if (ret != 0) {
            TI_TRACE(func, 1, "rc_api_enum_grp() failed(%#x).", static_cast<unsigned>(ret));
            return ret;
        }
    }
    std::vector<RcTimeEntry> entries;
    // Runs before the test for an empty group list, so a bad type gets its error also on a server
    // without groups.
    int ret = rc_timeinfo_grp_entries(type, groups, entries, RC_GMINT_FILE, func);
    if (ret != 0) return ret;
    if (groups.empty()) {
        TI_TRACE(func, 8, "group not entry.");
        return 0;
    }
    // There can be groups but no entries, for example type 3 when no group has a resource; the
    // reply then has room for the count alone, which stays 0.
    const size_t size = rc_dat_list_size(entries.size(), sizeof(RC_TALKDAT_TIMEINFO_GRP));
    void *buf = std::realloc(*odata, size);
    if (buf == nullptr) {
        TI_TRACE(func, 1, "realloc(%d) failed(%d).", static_cast<int>(size), errno);
        return RC_ERROR_ALLOC;
    }
    std::memset(buf, 0, size);
    *odata = buf;
    *odatasize = static_cast<int>(size);
    // The items begin directly behind the 4-byte count.
    auto *items = reinterpret_cast<RC_TALKDAT_TIMEINFO_GRP *>(static_cast<char *>(buf) + 4);
    for (size_t i = 0; i < entries.size(); ++i) {
        const RcTimeEntry &e = entries[i];
        items[i].timetype = e.timetype;
        items[i].type = e.type;
        copy_text(items[i].name, sizeof items[i].name, e.name);
        char tbuf[REG_TIME_LEN] = {};
        // Even time types mean stop. A resource with time type 4 uses file 2 + 1 = 3, a group with
        // time type 1 uses file 0 + 0 = 0.
        ret = reg_get_localtime(e.type == 1 ? "group" : "resource", e.name.c_str(),
                                files[(e.type == 1 ? 0 : 2) + ((e.timetype % 2) == 0 ? 1 : 0)].c_str(), tbuf);
        if (ret != REG_SUCCESS) {
            TI_TRACE(func, 1, "reg_get_localtime(%s) failed(%#x).", e.name.c_str(), static_cast<unsigned>(ret));
            return RC_ERROR_REGTIME;
        }
        copy_text(items[i].time, sizeof items[i].time, tbuf);
    }
    const unsigned num = static_cast<unsigned>(entries.size());
    // The count is written last, so a reply abandoned halfway still says 0 entries, from the zero
    // fill.
    std::memcpy(buf, &num, 4);
    return 0;
}

// The checks run in a fixed order: the time file name, then the listing, then the type. A bad type
// is therefore reported only when the first two succeeded.
int rc_gmint_getevttime_mon(int type, const char *monname, void **odata, int *odatasize) {
    const char *func = "rc_gmint_getevttime_mon";
    std::string file;
    int ret = time_file(func, "/root/reg/monitor/monitor_t/file", file);
    if (ret != 0) return ret;
    std::vector<std::string> mons;
    if (monname != nullptr && monname[0] != '\0') {
        mons.emplace_back(monname);
    } else if ((ret = rc_timeinfo_enum(14, nullptr, mons)) != 0) {
        TI_TRACE(func, 1, "rc_api_enum_mon() failed(%#x).", static_cast<unsigned>(ret));
        return ret;
    }
    if (type != 5) {
        TI_TRACE(func, 1, "invalid type(%d).", type);
        return RC_ERROR_PARAM;
    }
    // Reached only when the listing was empty, since a given name always makes one entry. The
    // caller's buffer and size stay untouched.
    if (mons.empty()) {
        TI_TRACE(func, 8, "monitor no entry.");
        return 0;
    }
    const size_t size = rc_dat_list_size(mons.size(), sizeof(RC_TALKDAT_TIMEINFO_MON));
    void *buf = std::realloc(*odata, size);
    if (buf == nullptr) {
        TI_TRACE(func, 1, "realloc(%d) failed(%d).", static_cast<int>(size), errno);
        return RC_ERROR_ALLOC;
    }
    std::memset(buf, 0, size);
    *odata = buf;
    *odatasize = static_cast<int>(size);
    auto *items = reinterpret_cast<RC_TALKDAT_TIMEINFO_MON *>(static_cast<char *>(buf) + 4);
    for (size_t i = 0; i < mons.size(); ++i) {
        items[i].timetype = 5;
        copy_text(items[i].name, sizeof items[i].name, mons[i]);
        char tbuf[REG_TIME_LEN] = {};
        // The first monitor whose time cannot be read ends the request; the grown reply stays with
        // the caller, its count still 0.
        ret = reg_get_localtime("monitor", mons[i].c_str(), file.c_str(), tbuf);
        if (ret != REG_SUCCESS) {
            TI_TRACE(func, 1, "reg_get_localtime(%s) failed(%#x).", mons[i].c_str(), static_cast<unsigned>(ret));
            return RC_ERROR_REGTIME;
        }
        copy_text(items[i].time, sizeof items[i].time, tbuf);
    }
    const unsigned num = static_cast<unsigned>(mons.size());
    std::memcpy(buf, &num, 4);
    return 0;
}
