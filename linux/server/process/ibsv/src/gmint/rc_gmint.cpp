// Configuration access layer: name checks, server ids, lists, value tables
// with defaults, the name record.
#include "rc_gmint.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "rc_confmemo.h"
#include "rc_trace.h"
#include "vtqxml.h"

namespace {

// A macro rather than a function, so that __LINE__ records the failing call site. At least one
// argument must follow the label: the format text.
#define GI_TRACE(label, ...) rc_trace(1, 0, RC_GMINT_FILE, __LINE__, (label), __VA_ARGS__)

// Lets a unique_ptr own memory that came from calloc, which must go back through free and not
// delete.
struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};

// Copies `src` into a field of `size` bytes, NUL-terminated.
void copy_field(char *dst, size_t size, const std::string &src) {
    // One byte is held back for the NUL, so a field of 32 takes at most 31 bytes and cuts the rest
    // without a sign. Callers for which a cut name would be wrong check the length first. The size
    // must be at least 1, since size - 1 would wrap around at 0.
    size_t n = src.size() < size - 1 ? src.size() : size - 1;
    std::memcpy(dst, src.data(), n);
    dst[n] = '\0';
}

// The members of the typed name check family.
struct Kind {
    // The trace label is the first argument of each trace line written for this kind, including
    // those written by list_names and listed on its behalf.
    const char *label;
    const char *root;  // e.g. "/root/monitor"
    const char *what;  // "monitor", "interconnect", ...
    bool typed;        // listed per type word under <root>/types
    // Counted so that the terminating NUL still fits: with a limit of 32 a name of 31 bytes passes
    // and one of 32 is refused.
    size_t limit;      // a name must be shorter
};

// Servers and groups are plain lists, so find_object looks straight under their root. The typed
// kinds below take one more step through their type words. Servers alone have the longer name
// limit.
const Kind kSrv{"gi_chgsrvtype", "/root/server", "server", false, RC_GMINT_SRVNAME_MAX};
const Kind kGrp{"gi_chggrptype", "/root/group", "group", false, RC_GMINT_OBJNAME_MAX};
const Kind kRsc{"gi_chgrsctype", "/root/resource", "resource", true, RC_GMINT_OBJNAME_MAX};
const Kind kMon{"gi_chgmontype", "/root/monitor", "monitor", true, RC_GMINT_OBJNAME_MAX};
const Kind kIc{"gi_chgictype", "/root/heartbeat", "interconnect", true, RC_GMINT_OBJNAME_MAX};
const Kind kNp{"gi_chgnptype", "/root/networkpartition", "resolution", true, RC_GMINT_OBJNAME_MAX};

// Whether the list under `path` holds `name`, by a direct lookup that answers
// as the listing would (policy fallback and templates included), so a check
// of one object does not copy every name of its kind.
enum class Listed { yes, no, xml };
Listed listed(const char *label, const std::string &path, const char *name) {
    int ret = xmllib_find_name(path.c_str(), name);
    if (ret == VTQ_XMLERR_SUCCESS) return Listed::yes;
    // A missing path counts as a plain no: a type word or group with nothing listed under it must
    // not stop the caller's search through the remaining ones.
    if (ret == VTQ_XMLERR_NOTEXIST_VALUE || ret == VTQ_XMLERR_NOTEXIST_PATH) return Listed::no;
    GI_TRACE(label, "xmllib_enum_value(%s) failed(%#x).", path.c_str(), ret);
    return Listed::xml;
}

// Finds `name` among the objects of kind `k`; on success `type` holds the
// type word it is listed under ("" for plain lists).
int find_object(const Kind &k, const char *name, std::string &type) {
    // The tests run from cheapest to dearest, and all of them come before the first lookup.
    // Callers rely on this: once find_object has succeeded, they put the name into further paths
    // or into a "type@name" entry without checking it again.
    if (name == nullptr) {
        GI_TRACE(k.label, "%s name is NULL.", k.what);
        return RC_ERROR_NAME;
    }
    if (std::strlen(name) >= k.limit) {
        GI_TRACE(k.label, "%s name is too long. (%s)", k.what, name);
        return RC_ERROR_NAME;
    }
    if (rc_gmint_check_name(name) != 0) {
        GI_TRACE(k.label, "%s name is invalid. (%s)", k.what, name);
        return RC_ERROR_NAME;
    }
    std::vector<std::string> types;
    if (k.typed) {
        switch (gmint::list_names(k.label, std::string(k.root) + "/types", types)) {
            case gmint::ListResult::ok: break;
            case gmint::ListResult::none:
                // No type words at all means no object of this kind exists, so the name is what is
                // wrong and not the configuration. list_names is silent for this outcome, so the
                // line is written here.
                GI_TRACE(k.label, "%s name is invalid. (%s)", k.what, name);
                return RC_ERROR_NAME;
            case gmint::ListResult::xml: return RC_ERROR_XML;
            case gmint::ListResult::alloc: return RC_ERROR_ALLOC;
        }
    } else {
        // The single empty word makes the loop below run exactly once for a plain list, with the
        // root itself as the path and "" as the resulting type.
        types.emplace_back();  // one plain list under the root itself
    }
    for (const auto &t : types) {
        std::string path = k.typed ? std::string(k.root) + "/" + t : std::string(k.root);
        // Inside this switch, break only leaves the switch and goes on to accept the type, while
        // continue moves the for loop to the next type word. The first type that lists the name
        // wins, so the order of the type list matters when two types hold the same name.
        switch (listed(k.label, path, name)) {
            case Listed::yes: break;
            case Listed::no: continue;
            case Listed::xml: return RC_ERROR_XML;
        }
        // Refused here so that the later copy into a 32 byte field can't cut the type word into a
        // different one.
        if (t.size() >= RC_GMINT_OBJNAME_MAX) {
            GI_TRACE(k.label, "%s type is too long. (%s)", k.what, t.c_str());
            return RC_ERROR_XML;
        }
        type = t;
        return 0;
    }
    GI_TRACE(k.label, "%s name is invalid. (%s)", k.what, name);
    return RC_ERROR_NAME;
}

// The shared body of the monitor, interconnect and resolution checks. The output is written only
// on success, and a null output turns the call into a pure existence check.
int typed_check(const Kind &k, const char *name, char *out) {
    std::string type;
    int ret = find_object(k, name, type);
    if (ret == 0 && out != nullptr) copy_field(out, RC_GMINT_OBJNAME_MAX, type);
    return ret;
}

// Reads an int key; 0 or RC_ERROR_XML (traced under `label`).
int read_int(const char *label, const std::string &path, int *value) {
    // The library takes the size by address, so it needs a variable of its own. A path that is not
    // configured is a failure here like any other: keys read this way have no default.
    int size = sizeof *value;
    int ret = xmllib_get_value(path.c_str(), VTQ_XMLTYPE_INT, value, &size);
    if (ret != VTQ_XMLERR_SUCCESS) {
        GI_TRACE(label, "xmllib_get_value(%s) failed(%#x).", path.c_str(), ret);
        return RC_ERROR_XML;
    }
    return 0;
}

// Number of names under `path` by a size query; 0 or RC_ERROR_XML.
int count_names(const char *label, const std::string &path, int *count) {
    int size = 0;
    int ret = xmllib_enum_value(path.c_str(), nullptr, &size);
    // With no buffer given, NOTENOUGH_SIZE is the expected answer and carries the bytes needed.
    // Names come in slots of fixed width, so three names report three slots and the division gives
    // 3. A path with nothing configured ends up here as a failure, unlike in list_names.
    if (ret != VTQ_XMLERR_NOTENOUGH_SIZE) {
        GI_TRACE(label, "xmllib_enum_value(%s) failed(%#x).", path.c_str(), ret);
        return RC_ERROR_XML;
    }
    *count = size / VTQ_XML_ENUM_SLOT;
    return 0;
}

}  // namespace

namespace gmint {

// Works in two passes, a size query and then the read. The last library result is left in xmlret
// when given, which lets a caller that treats a missing path as an error trace the code itself,
// since the outcome none writes no line.
ListResult list_names(const char *label, const std::string &path, std::vector<std::string> &names, int *xmlret) {
    // Cleared before anything can fail, so a failed call never leaves names from an earlier use of
    // the vector.
    names.clear();
    int size = 0;
    int ret = xmllib_enum_value(path.c_str(), nullptr, &size);
    if (xmlret != nullptr) *xmlret = ret;
    if (ret == VTQ_XMLERR_NOTEXIST_PATH) return ListResult::none;
    if (ret != VTQ_XMLERR_NOTENOUGH_SIZE) {
        GI_TRACE(label, "xmllib_enum_value(%s) failed(%#x).", path.c_str(), ret);
        return ListResult::xml;
    }
    if (size <= 0) return ListResult::ok;
    std::unique_ptr<char, FreeDeleter> buf(static_cast<char *>(std::calloc(1, static_cast<size_t>(size))));
    if (!buf) {
        GI_TRACE(label, "malloc(%d) failed(%d).", size, errno);
        return ListResult::alloc;
    }
    ret = xmllib_enum_value(path.c_str(), buf.get(), &size);
    if (xmlret != nullptr) *xmlret = ret;
    // Anything but success is a failure at this point, even a missing path: none is answered only
    // when the size query already found nothing.
    if (ret != VTQ_XMLERR_SUCCESS) {
        GI_TRACE(label, "xmllib_enum_value(%s) failed(%#x).", path.c_str(), ret);
        return ListResult::xml;
    }
    // Counts by the size as it stands after the second call, which received it by address, not by
    // the first answer.
    for (int i = 0; i < size / VTQ_XML_ENUM_SLOT; ++i) {
        const char *slot = buf.get() + static_cast<size_t>(i) * VTQ_XML_ENUM_SLOT;
        // The length is bounded by the slot, so a name that fills its slot without a NUL does not
        // run on into the next one.
        names.emplace_back(slot, strnlen(slot, VTQ_XML_ENUM_SLOT));
    }
    return ListResult::ok;
}

}  // namespace gmint

int rc_gmint_check_name(const char *name) {
    if (name == nullptr || *name == '\0') return RC_ERROR_NAME;
    for (const char *p = name; *p; ++p) {
        // iscntrl is undefined for negative values, which a plain char can give for bytes from
        // 0x80 up, as in UTF-8 names. The cast keeps those bytes in range.
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '/' || c == '@' || std::iscntrl(c)) return RC_ERROR_NAME;
    }
    return 0;
}

int rc_gmint_chgsrvtype(const char *srvname, char *srvtype) {
    std::string type;
    int ret = find_object(kSrv, srvname, type);
    // Only the first byte is written, so the caller's buffer needs no particular size beyond one
    // byte.
    if (ret == 0 && srvtype != nullptr) srvtype[0] = '\0';
    return ret;
}

int rc_gmint_chggrptype(const char *grpname, char *grptype) {
    std::string type;
    // Establishes that the group exists before its type is read. Without it a missing type key
    // could not be told from a missing group, as both would look like a path that does not exist.
    int ret = find_object(kGrp, grpname, type);
    if (ret != 0) return ret;
    char buf[RC_GMINT_OBJNAME_MAX] = "";
    int size = sizeof buf;
    std::string path = std::string("/root/group@") + grpname + "/type";
    ret = xmllib_get_value(path.c_str(), VTQ_XMLTYPE_STRING, buf, &size);
    // A group without a type is a group all the same (the cache load and the
    // enumeration take it with an empty type).
    if (ret != VTQ_XMLERR_SUCCESS && ret != VTQ_XMLERR_NOTEXIST_PATH) {
        GI_TRACE(kGrp.label, "xmllib_get_value(%s) failed(%#x).", path.c_str(), ret);
        return RC_ERROR_XML;
    }
    if (ret == VTQ_XMLERR_NOTEXIST_PATH) buf[0] = '\0';
    // Copies all 32 bytes and not just the text, so grptype must really be that large. Reading
    // into a local buffer first leaves grptype untouched on failure.
    if (grptype != nullptr) std::memcpy(grptype, buf, sizeof buf);
    return 0;
}

int rc_gmint_chgrsctype(const char *rscname, char *rsctype, char *grpname) {
    // Asked for every resource of every status request: the answer is kept
    // while the configuration stays the same.
    struct TypeGroup {
        std::string type, group;
    };
    static auto *memo = new ConfMemo<TypeGroup>;  // never destroyed: threads may still ask at exit
    // Read before any lookup, and handed to put at the end. If a reload moves the serial in
    // between, put drops the answer. Reading it later could file an answer from the old trees
    // under the new serial.
    const unsigned long serial = xmllib_config_serial();
    TypeGroup known;
    // The null test comes first because a std::string key can't be built from a null pointer;
    // find_object then reports the null name. A hit skips the name checks, which holds because
    // only names that passed find_object are ever stored.
    if (rscname != nullptr && memo->get(serial, rscname, &known)) {
        if (rsctype != nullptr) copy_field(rsctype, RC_GMINT_OBJNAME_MAX, known.type);
        if (grpname != nullptr) copy_field(grpname, RC_GMINT_OBJNAME_MAX, known.group);
        return 0;
    }
    std::string type;
    int ret = find_object(kRsc, rscname, type);
    if (ret != 0) return ret;
    // Written before the group search, so a call that fails further down can still have filled
    // rsctype.
    if (rsctype != nullptr) copy_field(rsctype, RC_GMINT_OBJNAME_MAX, type);
    std::vector<std::string> groups;
    int xret = 0;
    switch (gmint::list_names(kRsc.label, "/root/group", groups, &xret)) {
        case gmint::ListResult::ok: break;
        // For a resource, having no groups at all is a configuration failure, as it must belong to
        // one. The code kept in xret is traced here because list_names wrote nothing.
        case gmint::ListResult::none:
            GI_TRACE(kRsc.label, "xmllib_enum_value(%s) failed(%#x).", "/root/group", xret);
            return RC_ERROR_XML;
        case gmint::ListResult::xml: return RC_ERROR_XML;
        case gmint::ListResult::alloc: return RC_ERROR_ALLOC;
    }
    // Groups list their resources by type and name together, so a resource r1 of type disk is
    // looked up as "disk@r1" under each group.
    const std::string entry = type + "@" + rscname;
    // The first group in list order that holds the entry is the answer, and the search ends there.
    for (const auto &g : groups) {
        switch (listed(kRsc.label, "/root/group@" + g + "/resource", entry.c_str())) {
            case Listed::yes: break;
            case Listed::no: continue;
            case Listed::xml: return RC_ERROR_XML;
        }
        if (g.size() >= RC_GMINT_OBJNAME_MAX) {
            GI_TRACE(kRsc.label, "group name is too long. (%s)", g.c_str());
            return RC_ERROR_XML;
        }
        if (grpname != nullptr) copy_field(grpname, RC_GMINT_OBJNAME_MAX, g);
        // Only a complete answer is kept, with both type and group, whichever outputs this caller
        // asked for; a later caller may want the other one. Failures are not kept, so an unknown
        // name is searched for and traced on each call.
        memo->put(serial, rscname, TypeGroup{type, g});
        return 0;
    }
    GI_TRACE(kRsc.label, "resource name is not found.(rsc:%s,type:%s)", rscname, type.c_str());
    return RC_ERROR_XML;
}

int rc_gmint_checkrsc_policy(const char *rscname, const char *rsctype, const char *srvname, int *rscstartable) {
    static const char label[] = "rc_gmint_checkrsc_policy";
    // The names become selectors of a configuration path.
    if (rc_gmint_check_name(rscname) != 0 || rc_gmint_check_name(rsctype) != 0 ||
        rc_gmint_check_name(srvname) != 0 || rscstartable == nullptr) {
        // Each name may be the null one that caused the refusal, and %s must not be given a null
        // pointer.
        GI_TRACE(label, "invalid parameter. (rsc:%s,type:%s,srv:%s)", rscname != nullptr ? rscname : "(null)",
                 rsctype != nullptr ? rsctype : "(null)", srvname != nullptr ? srvname : "(null)");
        return RC_ERROR_PARAM;
    }
    // Comes before the listing so that the answer reflects the configuration as it is now. A
    // failed reload ends the call rather than answering from the trees read earlier.
    int ret = xmllib_reload_config();
    if (ret != VTQ_XMLERR_SUCCESS) {
        GI_TRACE(label, "xmllib_reload_config() failed(%#x).", ret);
        return RC_ERROR_XML;
    }
    const std::string path = std::string("/root/resource/") + rsctype + "@" + rscname + "/policy";
    std::vector<std::string> servers;
    switch (gmint::list_names(label, path, servers)) {
        case gmint::ListResult::ok: break;
        // A missing policy path and an empty policy list mean the same thing, and both go on to
        // the test for an empty list below.
        case gmint::ListResult::none: servers.clear(); break;
        case gmint::ListResult::xml: return RC_ERROR_XML;
        case gmint::ListResult::alloc: return RC_ERROR_ALLOC;
    }
    if (servers.empty()) {
        rc_trace(8, 0, RC_GMINT_FILE, __LINE__, label, "policy is all servers startable by the group.");
        *rscstartable = 1;
        return 0;
    }
    *rscstartable = 0;
    // Server names are compared whole and byte for byte. With a policy of s1 and s2, s2 gives 1
    // and s3 leaves the 0 set above; both are successful answers, so callers must look at the
    // value and not just the return code.
    for (const auto &s : servers)
        if (s == srvname) *rscstartable = 1;
    return 0;
}

int rc_gmint_chgmontype(const char *monname, char *montype) { return typed_check(kMon, monname, montype); }
int rc_gmint_chgictype(const char *icname, char *ictype) { return typed_check(kIc, icname, ictype); }
int rc_gmint_chgnptype(const char *npname, char *nptype) { return typed_check(kNp, npname, nptype); }

int rc_gmint_chgsrvid(const char *name, int *id) {
    static const char *const label = "gi_chgsrvid";
    if (rc_gmint_check_name(name) != 0) {
        GI_TRACE(label, "server name is invalid. (%s)", name ? name : "(null)");
        return RC_ERROR_NAME;
    }
    int count = 0;
    // The number of configured servers sets the upper bound for the id: with three servers, 0, 1
    // and 2 are accepted and 3 is refused.
    int ret = count_names(label, "/root/server", &count);
    if (ret != 0) return ret;
    std::string path = std::string("/root/server@") + name + "/priority";
    if ((ret = read_int(label, path, id)) != 0) return ret;
    if (*id < 0 || *id >= count) {
        GI_TRACE(label, "%s is invalid. (%d)", path.c_str(), *id);
        return RC_ERROR_XML;
    }
    return 0;
}

// The reverse of rc_gmint_chgsrvid. There is no index by id, so it reads the priority of one
// server after another until one matches.
int rc_gmint_chgsrvname(int id, char *name) {
    static const char *const label = "gi_chgsrvname";
    std::vector<std::string> servers;
    int xret = 0;
    switch (gmint::list_names(label, "/root/server", servers, &xret)) {
        case gmint::ListResult::ok: break;
        case gmint::ListResult::none:
            GI_TRACE(label, "xmllib_enum_value(%s) failed(%#x).", "/root/server", xret);
            return RC_ERROR_XML;
        case gmint::ListResult::xml: return RC_ERROR_XML;
        case gmint::ListResult::alloc: return RC_ERROR_ALLOC;
    }
    const int count = static_cast<int>(servers.size());
    for (const auto &s : servers) {
        int prio = 0;
        // An unreadable priority ends the whole search, even if a later server would have matched.
        // If two servers share a priority, the first in list order is returned.
        if (read_int(label, "/root/server@" + s + "/priority", &prio) != 0) return RC_ERROR_XML;
        if (prio != id) continue;
        // The range is tested only after a match. With three servers, an id of 3 fails even if
        // some server has priority 3, which agrees with what rc_gmint_chgsrvid accepts. The break
        // leaves the loop and reaches the common trace line.
        if (id < 0 || id >= count) break;
        copy_field(name, RC_GMINT_SRVNAME_MAX, s);
        return 0;
    }
    GI_TRACE(label, "id is invalid. (%d)", id);
    return RC_ERROR_XML;
}

int rc_gmint_chgsrvgrp_srvid(const char *name, const char *srvgrpname, int *id) {
    static const char *const label = "gi_chgsrvgrp_srvid";
    if (rc_gmint_check_name(name) != 0 || rc_gmint_check_name(srvgrpname) != 0) {
        GI_TRACE(label, "name is invalid. (%s, %s)", srvgrpname ? srvgrpname : "(null)", name ? name : "(null)");
        return RC_ERROR_NAME;
    }
    int members = 0;
    // This base serves twice: its entries are counted for the upper bound, then it is extended by
    // the server's own entry, as in /root/servergroup@g1/policy@s1/order.
    std::string base = std::string("/root/servergroup@") + srvgrpname + "/policy";
    int ret = count_names(label, base, &members);
    if (ret != 0) return ret;
    std::string path = base + "@" + name + "/order";
    if ((ret = read_int(label, path, id)) != 0) return ret;
    // The bound is the group's own member count, not the number of servers in the cluster: in a
    // group of two, only 0 and 1 are valid orders.
    if (*id < 0 || *id >= members) {
        GI_TRACE(label, "%s is invalid. (%d)", path.c_str(), *id);
        return RC_ERROR_XML;
    }
    return 0;
}

int rc_xmllib_enumvalue(const char *path, char *buffp, int *sizep) {
    static const char *const label = "rc_xmllib_enumvalue";
    if (path == nullptr || sizep == nullptr) return VTQ_XMLERR_OTHER;
    std::vector<std::string> names;
    int xret = 0;
    switch (gmint::list_names(label, path, names, &xret)) {
        case gmint::ListResult::ok: break;
        case gmint::ListResult::none:
        // Both outcomes hand back the library's own code, which is how callers see
        // VTQ_XMLERR_NOTEXIST_PATH for an unconfigured path.
        case gmint::ListResult::xml: return xret;
        case gmint::ListResult::alloc: return VTQ_XMLERR_OTHER;
    }
    // Starts at 1 for the closing NUL. The names "ab" and "c" need 1 + 3 + 2 = 6 bytes, laid out
    // as ab, NUL, c, NUL, NUL.
    int needed = 1;
    for (const auto &n : names) needed += static_cast<int>(n.size()) + 1;
    if (names.empty()) needed = 2;  // the empty list
    if (buffp == nullptr) {
        *sizep = needed;
        return 0;
    }
    if (*sizep < needed) {
        GI_TRACE(label, "buffer is too small. (%d<%d)", *sizep, needed);
        *sizep = needed;
        return VTQ_XMLERR_OTHER;
    }
    // the double-NUL list: each name with its NUL, then one more NUL
    size_t pos = 0;
    for (const auto &n : names) {
        std::memcpy(buffp + pos, n.c_str(), n.size() + 1);
        pos += n.size() + 1;
    }
    buffp[pos] = '\0';
    // With no names the loop wrote nothing, so the second NUL of the empty list is added here.
    // This is why an empty list asks for 2 bytes above.
    if (pos == 0) buffp[1] = '\0';
    return 0;
}

int rc_xmllib_getvalues(RC_XMLGETVALS *prop) {
    static const char *const label = "rc_xmllib_getvalues";
    if (prop == nullptr) return RC_ERROR_XML;
    // The table has no count, so the row with an empty path must be present or the loop runs past
    // the end.
    for (RC_XMLGETVALS *row = prop; row->path[0] != '\0'; ++row) {
        int ret = xmllib_get_value(row->path, row->type, row->buff, &row->size);
        if (ret == VTQ_XMLERR_SUCCESS) continue;
        if (ret == VTQ_XMLERR_NOTENOUGH_SIZE) {
            // For a row without a buffer this result is the answer, with the size left in the row.
            // With a buffer it means the configured value is too large, and the default is not
            // used in its place.
            if (row->buff == nullptr) continue;  // a size query
            return RC_ERROR_XML;                 // never cut a configured value short
        }
        // Only an absent path falls back to the default. Other library failures are reported even
        // when a default is given, so a broken read can't pass for an unset value.
        if (ret != VTQ_XMLERR_NOTEXIST_PATH || row->defv == nullptr) {
            GI_TRACE(label, "xmllib_get_value(%s) failed(%#x).", row->path, ret);
            return RC_ERROR_XML;
        }
        if (row->buff == nullptr) continue;  // a size query of a path with a default
        if (row->type == VTQ_XMLTYPE_STRING) {
            size_t n = std::strlen(row->defv);
            // The NUL must fit too: a buffer of 4 takes the default "abc" but refuses "abcd". The
            // test for a size of 0 or less comes first because the cast would turn a negative size
            // into a huge one.
            if (row->size <= 0 || n >= static_cast<size_t>(row->size)) {
                GI_TRACE(label, "xmllib_get_value(%s) failed (default does not fit (%d)).", row->path, row->size);
                return RC_ERROR_XML;
            }
            std::memcpy(row->buff, row->defv, n + 1);
        } else if (row->type == VTQ_XMLTYPE_INT) {
            errno = 0;
            char *end = nullptr;
            long long v = std::strtoll(row->defv, &end, 10);
            // Catches three cases: a value out of range sets errno, a text without digits leaves
            // end at its start, and "12x" stops with end at the x.
            if (errno != 0 || end == row->defv || *end != '\0') {
                int err = errno;
                GI_TRACE(label, "xmllib_get_value(%s) failed (strtol (src=%s err=%d)).", row->path, row->defv, err);
                return RC_ERROR_XML;
            }
            int iv = static_cast<int>(v);
            // Copied as bytes, so the untyped destination need not be aligned for an int.
            std::memcpy(row->buff, &iv, sizeof iv);
        } else {
            GI_TRACE(label, "xmllib_get_value(%s) failed (invalid buffer type(%d)).", row->path, row->type);
            return RC_ERROR_XML;
        }
    }
    return 0;
}

int rc_xmllib_getvtqname(const char *path, const char *name, VTQ_NAME *vtqname) {
    static const char *const label = "rc_xmllib_getvtqname";
    struct Class {
        const char *prefix;
        bool whole;
        size_t limit;
        const char *what;
    };
    // The class decides the length limit and the word used in traces. Paths marked whole must
    // match entirely, which keeps /root/servergroup from being taken for a server with its longer
    // name limit. The entries ending in a slash expect a type word after it.
    static const Class classes[] = {
        {"/root/server", true, RC_GMINT_SRVNAME_MAX, "server"},
        {"/root/group", true, RC_GMINT_OBJNAME_MAX, "group"},
        {"/root/resource/", false, RC_GMINT_OBJNAME_MAX, "resource"},
        {"/root/monitor/", false, RC_GMINT_OBJNAME_MAX, "monitor"},
        {"/root/heartbeat/", false, RC_GMINT_OBJNAME_MAX, "interconnect"},
        {"/root/networkpartition/", false, RC_GMINT_OBJNAME_MAX, "resolution"},
        {"/root/servergroup", false, RC_GMINT_OBJNAME_MAX, "servergroup"},
        {"/root/xclrule", false, RC_GMINT_OBJNAME_MAX, "xclrule"},
    };
    if (path == nullptr || name == nullptr || vtqname == nullptr) {
        GI_TRACE(label, "unknown error. (%s)", path ? path : "(null)");
        return RC_ERROR_OTHER;
    }
    const Class *cls = nullptr;
    for (const auto &c : classes) {
        bool match = c.whole ? std::strcmp(path, c.prefix) == 0
                             : std::strncmp(path, c.prefix, std::strlen(c.prefix)) == 0;
        if (match) {
            cls = &c;
            break;
        }
    }
    if (cls == nullptr) {
        GI_TRACE(label, "unknown error. (%s)", path);
        return RC_ERROR_OTHER;
    }
    // Tested before the characters, and with a different code: a long name gives RC_ERROR_XML even
    // if it also holds a forbidden character, which alone gives RC_ERROR_NAME.
    if (std::strlen(name) >= cls->limit) {
        GI_TRACE(label, "%s name is too long. (%s)", cls->what, name);
        return RC_ERROR_XML;
    }
    if (rc_gmint_check_name(name) != 0) {
        GI_TRACE(label, "%s name is invalid. (%s)", cls->what, name);
        return RC_ERROR_NAME;
    }
    std::memset(vtqname, 0, sizeof *vtqname);
    copy_field(vtqname->name, sizeof vtqname->name, name);
    const std::string base = std::string(path) + "@" + name;
    // At most three rows are filled (comment, type and order), so one zeroed row is always left,
    // and its empty path ends the table. Another add call that can run together with these three
    // needs a larger array.
    RC_XMLGETVALS rows[4];
    std::memset(rows, 0, sizeof rows);
    int n = 0;
    // Appends a row without checking for room. The buffers point straight into vtqname, so the
    // values land there as rc_xmllib_getvalues reads them.
    auto add = [&](const std::string &p, int type, void *buff, int size, const char *defv) {
        copy_field(rows[n].path, sizeof rows[n].path, p);
        rows[n].type = type;
        rows[n].buff = buff;
        rows[n].size = size;
        rows[n].defv = defv;
        ++n;
    };
    // The default "" is what makes this key optional; the order row below passes no default, so an
    // exclusion rule without an order fails the whole call.
    add(base + "/comment", VTQ_XMLTYPE_STRING, vtqname->comment, sizeof vtqname->comment, "");
    if (std::strcmp(path, "/root/server") != 0 && std::strcmp(path, "/root/servergroup") != 0)
        add(base + "/type", VTQ_XMLTYPE_STRING, vtqname->type, sizeof vtqname->type, "");
    if (std::strcmp(path, "/root/xclrule") == 0)
        add(base + "/order", VTQ_XMLTYPE_INT, &vtqname->priority, sizeof vtqname->priority, nullptr);
    return rc_xmllib_getvalues(rows);
}

int rc_xmllib_sortvtqname(const void *pcomp1, const void *pcomp2) {
    const auto *a = static_cast<const VTQ_NAME *>(pcomp1);
    const auto *b = static_cast<const VTQ_NAME *>(pcomp2);
    // Bounded by the field, so a name that fills it without a NUL is still compared within its own
    // record.
    return std::strncmp(a->name, b->name, sizeof a->name);
}

int rc_xmllib_sortmdwork(const void *pcomp1, const void *pcomp2) {
    int a = 0, b = 0;
    // The records are known only by their leading int, so it is copied out instead of read through
    // a cast pointer, whatever the record's type or alignment.
    std::memcpy(&a, pcomp1, sizeof a);
    std::memcpy(&b, pcomp2, sizeof b);
    // Gives -1, 0 or 1 without subtracting the values. A plain a - b would overflow for the
    // smallest int against 1, where this form yields 0 - 1 = -1.
    return (a > b) - (a < b);
}
