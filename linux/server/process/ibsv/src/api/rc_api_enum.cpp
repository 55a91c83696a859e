// Enumerations of the configured servers, groups, resources, monitors and
// heartbeats (codes 11 to 15).
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "rc_api.h"
#include "rc_api_trace.h"
#include "rc_confmemo.h"
#include "rc_depend.h"
#include "rc_gmint.h"
#include "rc_trace.h"
#include "vtqxml.h"

namespace {

const char *const kFile = "src/api";
// A macro and not a function, so that __LINE__ is the line of the failure being traced.
#define EN_TRACE(label, ...) rc_trace(1, 0, kFile, __LINE__, (label), __VA_ARGS__)

// A text field of `size` bytes as data for a trace line (the NUL need not be there).
std::string field_text(const char *field, size_t size) { return std::string(field, strnlen(field, size)); }

// Input fields have a fixed size, so this must hold before one is used as a C string; the search
// does not leave the field.
bool has_nul(const char *field, size_t size) { return std::memchr(field, '\0', size) != nullptr; }

// The records of one reply, collected before the reply is made.
class NameList {
public:
    // Only the pointer is kept, so the label must outlive the list; the callers in this file pass
    // string literals.
    explicit NameList(const char *label) : label_(label) {}

    // Appends the record of object `name` listed under `path`.
    int add(const std::string &path, const std::string &name) {
        // The record is appended only after the lookup succeeded. A failure code goes back
        // unchanged, and callers give up the whole listing on it.
        VTQ_NAME rec;
        int ret = rc_xmllib_getvtqname(path.c_str(), name.c_str(), &rec);
        if (ret != 0) return ret;
        recs_.push_back(rec);
        return 0;
    }
    const std::vector<VTQ_NAME> &records() const { return recs_; }
    void assign(std::vector<VTQ_NAME> recs) { recs_ = std::move(recs); }
    void sort_by_name() {
        // qsort moves records as raw bytes, so VTQ_NAME has to stay a plain struct without owning
        // members. An empty vector may have a null data pointer and is left out.
        if (!recs_.empty()) std::qsort(recs_.data(), recs_.size(), sizeof(VTQ_NAME), rc_xmllib_sortvtqname);
    }
    // Hands the records over as a malloc'd {num, names[]} reply.
    int reply(void **odata, int *odatasize) const {
        // An empty list still gives a valid reply with num 0. The output pointers are set only
        // after the allocation succeeded, and the caller then has to free the block.
        size_t size = rc_dat_list_size(recs_.size(), sizeof(VTQ_NAME));
        auto *out = static_cast<RC_DAT_ENUM_SRV_OUT *>(std::calloc(1, size));
        if (out == nullptr) {
            EN_TRACE(label_, "malloc(%d) failed(%d).", static_cast<int>(size), errno);
            return RC_ERROR_ALLOC;
        }
        out->num = static_cast<unsigned>(recs_.size());
        if (!recs_.empty()) std::memcpy(out->names, recs_.data(), recs_.size() * sizeof(VTQ_NAME));
        *odata = out;
        *odatasize = static_cast<int>(size);
        return 0;
    }
    void trace_out(RcApiTraceBlock &blk) const {
        for (size_t i = 0; i < recs_.size(); ++i) {
            blk.out("  [o] names[%d].name: %s", static_cast<int>(i), recs_[i].name);
            blk.out("  [o] names[%d].type: %s", static_cast<int>(i), recs_[i].type);
            blk.out("  [o] names[%d].comment: %s", static_cast<int>(i), recs_[i].comment);
        }
    }

private:
    const char *label_;
    std::vector<VTQ_NAME> recs_;
};

// Maps a listing outcome that is a failure to its result (0 for ok and none).
int list_failure(gmint::ListResult r) {
    // An absent listing counts as nothing configured, not as an error, so none falls under the
    // default and gives 0.
    switch (r) {
        case gmint::ListResult::xml: return RC_ERROR_XML;
        case gmint::ListResult::alloc: return RC_ERROR_ALLOC;
        default: return 0;
    }
}

// Objects listed per type word under <root>/types and <root>/<type>, all
// types or only `filter`, sorted by name.
int enum_typed(const char *label, const char *root, const char *filter, NameList &list) {
    // Walks two levels: for the root /root/monitor and a type word x found under
    // /root/monitor/types, the objects are read from /root/monitor/x. A filter that matches no
    // type word gives an empty list and 0.
    std::vector<std::string> types;
    auto r = gmint::list_names(label, std::string(root) + "/types", types);
    if (r == gmint::ListResult::none) return 0;
    if (r != gmint::ListResult::ok) return list_failure(r);
    for (const auto &t : types) {
        if (filter[0] != '\0' && t != filter) continue;
        std::vector<std::string> names;
        std::string path = std::string(root) + "/" + t;
        r = gmint::list_names(label, path, names);
        // A type word without objects is passed over so that the remaining types are still listed.
        if (r == gmint::ListResult::none) continue;
        if (r != gmint::ListResult::ok) return list_failure(r);
        for (const auto &n : names) {
            int ret = list.add(path, n);
            if (ret != 0) return ret;
        }
    }
    // Sorted once over all types together, so objects of different types are mixed by name and not
    // grouped by type.
    list.sort_by_name();
    return 0;
}

// The type filter of a 32-byte input record; "" without input. false when
// the field has no NUL.
bool type_filter(const void *idata, int idatasize, std::string &filter) {
    filter.clear();
    // Input shorter than the field counts as no filter, not as an error.
    if (idata == nullptr || idatasize < VTQ_TYPE_LEN) return true;
    const char *type = static_cast<const char *>(idata);
    // Checked before the assignment below, which reads up to the NUL and would run past the field
    // without one.
    if (!has_nul(type, VTQ_TYPE_LEN)) return false;
    filter = type;
    return true;
}

// Codes 12, 14, 15: one trace block around a typed listing.
int enum_by_type_request(const char *func, const char *logname, const char *root, void *idata, int idatasize,
                         void **odata, int *odatasize) {
    RcApiTraceBlock blk(kFile, func, logname);
    std::string filter;
    NameList list(logname);
    int ret;
    // Traced before the check, so a refused input shows up as well; field_text copes with a
    // missing NUL.
    if (idata != nullptr && idatasize >= VTQ_TYPE_LEN)
        blk.in("  [i] type: %s", field_text(static_cast<const char *>(idata), VTQ_TYPE_LEN).c_str());
    if (!type_filter(idata, idatasize, filter)) {
        ret = RC_ERROR_OTHER;
    } else {
        ret = enum_typed(logname, root, filter.c_str(), list);
        // The reply is made only from a complete listing; on any failure before it, odata and
        // odatasize keep their values.
        if (ret == 0) ret = list.reply(odata, odatasize);
    }
    if (ret == 0) list.trace_out(blk);
    blk.write(ret, __LINE__);
    return ret;
}

}  // namespace

// Lists the servers in the order of their ids, not by name as the other enumerations do. Servers
// with the ids 2, 0, 1 come out as second, third, first.
int rc_api_enum_srv(void *idata, int idatasize, void **odata, int *odatasize) {
    static const char *const label = "api_enum_srv";
    RcApiTraceBlock blk(kFile, __func__, label);
    blk.no_input();
    NameList list(label);
    int ret = [&]() -> int {
        std::vector<std::string> servers;
        auto r = gmint::list_names(label, "/root/server", servers);
        if (r == gmint::ListResult::none) return 0;
        if (r != gmint::ListResult::ok) return list_failure(r);
        std::vector<std::string> slots(servers.size());
        // Kept apart from the names so that a repeated id is noticed before it overwrites a slot.
        std::vector<bool> filled(servers.size(), false);
        for (const auto &s : servers) {
            int id = 0;
            int ret = rc_gmint_chgsrvid(s.c_str(), &id);
            if (ret != 0) return ret;
            // The cast turns a negative id into a huge number, so this one comparison refuses ids
            // on both sides of the range 0 to n-1.
            if (static_cast<size_t>(id) >= slots.size()) {  // the list changed in between
                EN_TRACE(label, "id is invalid. (%d)", id);
                return RC_ERROR_XML;
            }
            if (filled[static_cast<size_t>(id)]) {
                EN_TRACE(label, "id dup(%d).", id);
                return RC_ERROR_XML;
            }
            filled[static_cast<size_t>(id)] = true;
            slots[static_cast<size_t>(id)] = s;
        }
        // There are as many slots as servers, and each server took a different slot in range, so
        // no slot is empty here.
        for (const auto &s : slots) {
            int ret = list.add("/root/server", s);
            if (ret != 0) return ret;
        }
        return 0;
    }();
    if (ret == 0) ret = list.reply(odata, odatasize);
    if (ret == 0) list.trace_out(blk);
    blk.write(ret, __LINE__);
    return ret;
}

// Groups lie in one flat list without type words, so a type filter is compared with the type value
// configured for each group, unlike in enum_typed.
int rc_api_enum_grp(void *idata, int idatasize, void **odata, int *odatasize) {
    static const char *const label = "api_enum_grp";
    RcApiTraceBlock blk(kFile, __func__, label);
    if (idata != nullptr && idatasize >= VTQ_TYPE_LEN)
        blk.in("  [i] type: %s", field_text(static_cast<const char *>(idata), VTQ_TYPE_LEN).c_str());
    NameList list(label);
    std::string filter;
    int ret = [&]() -> int {
        if (!type_filter(idata, idatasize, filter)) return RC_ERROR_OTHER;
        std::vector<std::string> groups;
        auto r = gmint::list_names(label, "/root/group", groups);
        if (r == gmint::ListResult::none) return 0;
        if (r != gmint::ListResult::ok) return list_failure(r);
        for (const auto &g : groups) {
            // The type is looked up only when a filter is given; a plain listing does without this
            // extra read per group.
            if (!filter.empty()) {
                char type[VTQ_TYPE_LEN] = "";
                // Tells the library how large the buffer is, so it is set anew for each group.
                int size = sizeof type;
                std::string path = "/root/group@" + g + "/type";
                int xr = xmllib_get_value(path.c_str(), VTQ_XMLTYPE_STRING, type, &size);
                // A group whose type cannot be read fails the whole request; skipping it would
                // give a list that looks complete but is not.
                if (xr != VTQ_XMLERR_SUCCESS) {
                    EN_TRACE(label, "xmllib_get_value(%s) failed(%#x).", path.c_str(), xr);
                    return RC_ERROR_XML;
                }
                if (filter != type) continue;
            }
            int ret = list.add("/root/group", g);
            if (ret != 0) return ret;
        }
        list.sort_by_name();
        return 0;
    }();
    if (ret == 0) ret = list.reply(odata, odatasize);
    if (ret == 0) list.trace_out(blk);
    blk.write(ret, __LINE__);
    return ret;
}

namespace {

// Resources of one group (code 13 with a group name) into `list`; `sorted`
// tells whether they are in dependency order.
int enum_rsc_of_group(const RC_DAT_ENUM_RSC_IN *in, NameList &list, bool &depsorted) {
    static const char *const label = "api_enum_rsc_bygrpname";
    depsorted = false;
    std::vector<std::string> groups;
    auto r = gmint::list_names(label, "/root/group", groups);
    if (r == gmint::ListResult::none) return 0;
    if (r != gmint::ListResult::ok) return list_failure(r);
    bool known = false;
    // The asked name is compared with the configured groups before it becomes part of a path. An
    // unknown group gives an empty list and 0, the same as a group without resources.
    for (const auto &g : groups) known = known || g == in->grpname;
    if (!known) return 0;
    std::vector<std::string> entries;
    r = gmint::list_names(label, std::string("/root/group@") + in->grpname + "/resource", entries);
    if (r == gmint::ListResult::none) return 0;
    if (r != gmint::ListResult::ok) return list_failure(r);
    // Dependency order is worked out only for the full set of resources; with a type filter the
    // result is sorted by name.
    if (in->type[0] == '\0' && !entries.empty()) {
        // The sort works in place on an array of fixed-size slots. The zero fill ends each name
        // with a NUL, which needs entries shorter than a slot.
        std::vector<char> slots(entries.size() * VTQ_XML_ENUM_SLOT, '\0');
        for (size_t i = 0; i < entries.size(); ++i)
            std::memcpy(&slots[i * VTQ_XML_ENUM_SLOT], entries[i].data(), entries[i].size());
        // A failed sort is not an error: the entries are left as listed, depsorted stays false and
        // the order by name is used at the end.
        if (rc_sort_resource_by_dependencies(in->grpname, static_cast<int>(entries.size()), slots.data()) == 0) {
            depsorted = true;
            for (size_t i = 0; i < entries.size(); ++i) entries[i] = &slots[i * VTQ_XML_ENUM_SLOT];
        }
    }
    for (const auto &e : entries) {
        // An entry joins type and name with an @, split at the first one: disk@md1 gives the type
        // disk and the name md1, looked up under /root/resource/disk.
        size_t at = e.find('@');
        if (at == std::string::npos) {
            EN_TRACE(label, "type failed(%s).", e.c_str());
            return RC_ERROR_XML;
        }
        std::string type = e.substr(0, at), name = e.substr(at + 1);
        // A name of VTQ_OBJNAME_LEN characters or more leaves no room for the NUL in a field of
        // that length.
        if (name.size() >= VTQ_OBJNAME_LEN) {
            EN_TRACE(label, "rscname failed(%s).", e.c_str());
            return RC_ERROR_XML;
        }
        // The filter comes after the format checks, so a malformed entry fails the request even
        // when its type was not asked for.
        if (in->type[0] != '\0' && type != in->type) continue;
        int ret = list.add("/root/resource/" + type, name);
        if (ret != 0) return ret;
    }
    // Sorting by name here would destroy the dependency order gained above.
    if (!depsorted) list.sort_by_name();
    return 0;
}

// Once this returns true, the record is complete and both its text fields can be used as C
// strings; the resource requests below rely on that.
bool rsc_input_ok(const void *idata, int idatasize) {
    if (idata == nullptr || idatasize < static_cast<int>(sizeof(RC_DAT_ENUM_RSC_IN))) return false;
    const auto *in = static_cast<const RC_DAT_ENUM_RSC_IN *>(idata);
    return has_nul(in->type, sizeof in->type) && has_nul(in->grpname, sizeof in->grpname);
}

}  // namespace

int rc_api_enum_rsc_bygrpname(void *idata, int idatasize, void **odata, int *odatasize) {
    if (!rsc_input_ok(idata, idatasize)) return RC_ERROR_OTHER;
    // The listing comes from the configuration and the loaded policies
    // alone (names, dependency order, each record's configured values): it
    // is kept while they stay the same, per group and type filter. The group
    // status of the REST daemon asks it for every group with every request.
    static auto *memo = new ConfMemo<std::vector<VTQ_NAME>>;  // never destroyed: threads may still ask at exit
    const auto *in = static_cast<const RC_DAT_ENUM_RSC_IN *>(idata);
    // The separator keeps pairs apart that would join to the same text: group ab with type c and
    // group a with type bc would both be abc without it.
    const std::string key = std::string(in->grpname) + '\x01' + in->type;
    NameList list("api_enum_rsc_bygrpname");
    // Read before the listing is made. If the configuration changes meanwhile, the result is
    // stored under the old serial and is not taken for the new configuration.
    const unsigned long serial = xmllib_config_serial();
    std::vector<VTQ_NAME> kept;
    // A hit skips the whole listing, but the reply is still allocated anew, so each caller owns
    // and frees a block of its own.
    if (memo->get(serial, key, &kept)) {
        list.assign(std::move(kept));
        return list.reply(odata, odatasize);
    }
    bool depsorted = false;
    int ret = enum_rsc_of_group(in, list, depsorted);
    if (ret != 0) return ret;
    // Only a listing with records is kept: the names of groups and types
    // that list nothing come from the asker and would fill the memory.
    if (!list.records().empty()) memo->put(serial, key, list.records());
    return list.reply(odata, odatasize);
}

// The group name in the input has to be well formed but is otherwise ignored. An empty type lists
// the resources of all types.
int rc_api_enum_rsc_byrsctype(void *idata, int idatasize, void **odata, int *odatasize) {
    if (!rsc_input_ok(idata, idatasize)) return RC_ERROR_OTHER;
    static const char *const label = "api_enum_rsc_byrsctype";
    NameList list(label);
    const auto *in = static_cast<const RC_DAT_ENUM_RSC_IN *>(idata);
    int ret = enum_typed(label, "/root/resource", in->type, list);
    return ret != 0 ? ret : list.reply(odata, odatasize);
}

// Chooses the listing by the group name: when it is set, the resources of that group are returned
// and the type only narrows them; when it is empty, the type alone decides. The trace block is
// opened here because neither of the two listings writes one.
int rc_api_enum_rsc(void *idata, int idatasize, void **odata, int *odatasize) {
    RcApiTraceBlock blk(kFile, __func__, "api_enum_rsc");
    int ret;
    if (idata != nullptr && idatasize >= static_cast<int>(sizeof(RC_DAT_ENUM_RSC_IN))) {
        const auto *in = static_cast<const RC_DAT_ENUM_RSC_IN *>(idata);
        blk.in("  [i] type: %s", field_text(in->type, sizeof in->type).c_str());
        blk.in("  [i] grpname: %s", field_text(in->grpname, sizeof in->grpname).c_str());
    }
    if (!rsc_input_ok(idata, idatasize)) {
        ret = RC_ERROR_OTHER;
    } else if (static_cast<const RC_DAT_ENUM_RSC_IN *>(idata)->grpname[0] != '\0') {
        ret = rc_api_enum_rsc_bygrpname(idata, idatasize, odata, odatasize);
    } else {
        ret = rc_api_enum_rsc_byrsctype(idata, idatasize, odata, odatasize);
    }
    if (ret == 0) {
        // The records are traced from the finished reply, since the listing object that held them
        // is gone once the called function returns.
        const auto *out = static_cast<const RC_DAT_ENUM_SRV_OUT *>(*odata);
        for (unsigned i = 0; i < out->num; ++i) {
            blk.out("  [o] names[%d].name: %s", static_cast<int>(i), out->names[i].name);
            blk.out("  [o] names[%d].type: %s", static_cast<int>(i), out->names[i].type);
            blk.out("  [o] names[%d].comment: %s", static_cast<int>(i), out->names[i].comment);
        }
    }
    blk.write(ret, __LINE__);
    return ret;
}

int rc_api_enum_mon(void *idata, int idatasize, void **odata, int *odatasize) {
    // __func__ is passed along so that the trace block names this entry point and not the shared
    // helper.
    return enum_by_type_request(__func__, "api_enum_mon", "/root/monitor", idata, idatasize, odata, odatasize);
}

int rc_api_enum_ic(void *idata, int idatasize, void **odata, int *odatasize) {
    return enum_by_type_request(__func__, "api_enum_ic", "/root/heartbeat", idata, idatasize, odata, odatasize);
}
