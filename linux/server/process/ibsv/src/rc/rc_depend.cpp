// Dependency order of a group's resources.
#include "rc_depend.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "rc_trace.h"
#include "vtqxml.h"

namespace {

const char *const kFile = "src/rc";
// Traces under the name of the enclosing function. resolve_item and
// rc_sort_resource_by_dependencies call rc_trace directly with one shared label instead, so the
// steps of a sort appear under a single name.
#define DP_TRACE(level, ...) rc_trace((level), 0, kFile, __LINE__, __func__, __VA_ARGS__)

// src needs no terminator, as len bounds the read, and dst must have room for RC_RSC_TEXT_LEN
// bytes. Longer text is cut to RC_RSC_TEXT_LEN - 1 bytes, so the result is always terminated.
void copy_text(char *dst, const char *src, size_t len) {
    size_t n = len < RC_RSC_TEXT_LEN - 1 ? len : RC_RSC_TEXT_LEN - 1;
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

// Adds `dep` to the item's list unless it is the item itself or already there.
void add_dependent(RC_RESOURCE_ITEM *item, RC_RESOURCE_ITEM *dep) {
    if (dep == item) return;
    for (int i = 0; i < item->num_dependents; ++i)
        if (item->dependents[i] == dep) return;
    // No bounds check is needed: the list has one slot per resource of the collection, and with
    // the item itself and repeats refused above, at most num - 1 are used.
    item->dependents[item->num_dependents++] = dep;
}

// Expects an array that has already been emptied, because str is overwritten without being freed.
// With no words the array is left as it is and the result is 0.
int fill_array(RC_STRING_ARRAY *array, const std::vector<std::string> &words) {
    if (words.empty()) return 0;
    array->str = static_cast<char(*)[RC_RSC_TEXT_LEN]>(std::calloc(words.size(), RC_RSC_TEXT_LEN));
    if (array->str == nullptr) {
        DP_TRACE(1, "calloc() failed (%d).", errno);
        return VTQ_XMLERR_OTHER;
    }
    for (size_t i = 0; i < words.size(); ++i) copy_text(array->str[i], words[i].data(), words[i].size());
    array->count = static_cast<int>(words.size());
    return 0;
}

// Resolves one item's dependencies; 0 or RC_ERROR_XML.
int resolve_item(RC_RESOURCE_COLLECTION *c, RC_RESOURCE_ITEM *item) {
    static const char *const label = "rc_sort_resource_by_dependencies";
    rc_trace(32, 0, kFile, __LINE__, label, "Analyzing dependencies of resource '%s@%s'.", item->typename_,
             item->rscname);
    RC_STRING_ARRAY names{0, nullptr};
    int ret = rc_get_configured_dependents(item->typename_, item->rscname, &names);
    // Only a missing path leads to the default dependencies. Other errors end in RC_ERROR_XML
    // below, so a read failure is not mistaken for "nothing configured".
    if (ret == VTQ_XMLERR_NOTEXIST_PATH) {
        rc_trace(32, 0, kFile, __LINE__, label,
                 "Custom dependencies was not configured for this resource. Trying to get default ones.");
        RC_STRING_ARRAY types{0, nullptr};
        if (rc_get_default_dependents(item->typename_, &types) != 0) {
            rc_trace(2, 0, kFile, __LINE__, label, "Unable to get default dependencies.");
            rc_free_string_array(&types);
            return RC_ERROR_XML;
        }
        rc_trace(32, 0, kFile, __LINE__, label, "Default dependents num : %d", types.count);
        for (int t = 0; t < types.count; ++t) {
            rc_trace(32, 0, kFile, __LINE__, label,
                     "Checking whether the resource of type '%s' exists in the current group.", types.str[t]);
            bool found = false;
            for (int k = 0; k < c->count; ++k) {
                RC_RESOURCE_ITEM *other = &c->items[k];
                // A default dependency names a type, so every other resource of that type in the
                // group is added. With types "a,b" and resources a@x, a@y and b@z, an item c@w
                // gets all three.
                if (other == item || std::strcmp(other->typename_, types.str[t]) != 0) continue;
                rc_trace(32, 0, kFile, __LINE__, label, "Found a resource : %s@%s", other->typename_, other->rscname);
                add_dependent(item, other);
                found = true;
            }
            // A default type with no resource in the group is normal and adds nothing.
            if (!found) rc_trace(32, 0, kFile, __LINE__, label, "No resources found.");
        }
        rc_free_string_array(&types);
        return 0;
    }
    if (ret != 0) {
        rc_trace(1, 0, kFile, __LINE__, label, "Unable to get custom dependency settings.");
        rc_free_string_array(&names);
        return RC_ERROR_XML;
    }
    // A single blank entry is an explicit "no dependencies": it ends here without trying the
    // defaults, unlike a missing path.
    if (names.count == 1 && names.str[0][0] == '\0') {
        rc_trace(32, 0, kFile, __LINE__, label, "No dependents for this resource because of 'blank custom setting'.");
        rc_free_string_array(&names);
        return 0;
    }
    rc_trace(32, 0, kFile, __LINE__, label, "Customized dependents num : %d", names.count);
    for (int n = 0; n < names.count; ++n) {
        rc_trace(32, 0, kFile, __LINE__, label,
                 "Checking whether the resource of name '%s' exists in the current group.", names.str[n]);
        bool found = false;
        for (int k = 0; k < c->count; ++k) {
            RC_RESOURCE_ITEM *other = &c->items[k];
            // Custom entries are matched by resource name alone. If two types in the group use the
            // same name, both resources become dependencies.
            if (other == item || std::strcmp(other->rscname, names.str[n]) != 0) continue;
            rc_trace(32, 0, kFile, __LINE__, label, "Found a resource : %s@%s", other->typename_, other->rscname);
            add_dependent(item, other);
            found = true;
        }
        // An unknown name does not fail the sort, but it is logged at level 2 rather than 32
        // because it was configured for this very resource.
        if (!found) rc_trace(2, 0, kFile, __LINE__, label, "Resource '%s' was not found.", names.str[n]);
    }
    rc_free_string_array(&names);
    return 0;
}

}  // namespace

// Frees the rows but not the RC_STRING_ARRAY itself, which belongs to the caller. The reset fields
// make a second call harmless. Both getters below call this first, so an array must be
// initialised, for example to {0, nullptr}, before it is passed to them.
void rc_free_string_array(RC_STRING_ARRAY *array) {
    if (array == nullptr) return;
    std::free(array->str);
    array->str = nullptr;
    array->count = 0;
}

// entries holds num slots of RC_RSC_TEXT_LEN bytes, each "type@name". Nothing is freed here on
// failure: the caller must call rc_free_resource_collection whatever the result, as the guard in
// rc_sort_resource_by_dependencies does.
int rc_init_resource_collection(RC_RESOURCE_COLLECTION *collection, int num, const char *entries) {
    collection->count = 0;
    collection->items = nullptr;
    if (num <= 0) return 0;
    collection->items = static_cast<RC_RESOURCE_ITEM *>(std::calloc(static_cast<size_t>(num), sizeof(RC_RESOURCE_ITEM)));
    if (collection->items == nullptr) {
        DP_TRACE(1, "calloc(%d, %d) failed(%d).", num, static_cast<int>(sizeof(RC_RESOURCE_ITEM)), errno);
        return RC_ERROR_ALLOC;
    }
    // Set before the items are filled so that a failure halfway can still be cleaned up: items not
    // yet reached have a null dependents pointer from calloc, which free accepts.
    collection->count = num;
    for (int i = 0; i < num; ++i) {
        const char *entry = entries + static_cast<size_t>(i) * RC_RSC_TEXT_LEN;
        // The length is limited to the slot, so an entry without a terminator is not read beyond
        // its end.
        size_t len = strnlen(entry, RC_RSC_TEXT_LEN);
        // The first '@' separates type from name, and later ones belong to the name: "disk@a@b"
        // gives "disk" and "a@b".
        const char *at = static_cast<const char *>(std::memchr(entry, '@', len));
        if (at == nullptr) {
            DP_TRACE(1, "type failed(%.*s).", static_cast<int>(len), entry);
            return RC_ERROR_XML;
        }
        RC_RESOURCE_ITEM *item = &collection->items[i];
        copy_text(item->typename_, entry, static_cast<size_t>(at - entry));
        copy_text(item->rscname, at + 1, len - static_cast<size_t>(at - entry) - 1);
        // Room for num pointers, the bound add_dependent relies on.
        item->dependents = static_cast<RC_RESOURCE_ITEM **>(std::calloc(static_cast<size_t>(num), sizeof(void *)));
        if (item->dependents == nullptr) {
            DP_TRACE(1, "calloc(%d, %d) failed(%d).", num, 8, errno);
            return RC_ERROR_ALLOC;
        }
    }
    return 0;
}

void rc_free_resource_collection(RC_RESOURCE_COLLECTION *collection) {
    if (collection == nullptr || collection->items == nullptr) return;
    // Only the pointer lists are freed per item. Their targets are elements of items itself and go
    // with the block below.
    for (int i = 0; i < collection->count; ++i) std::free(collection->items[i].dependents);
    std::free(collection->items);
    collection->items = nullptr;
    collection->count = 0;
}

// Reads the list under a path such as "/root/resource/disk@d1/depend". The result is a VTQ_XMLERR
// code rather than an RC_ERROR one, and the caller frees the array.
int rc_get_configured_dependents(const char *resource_type, const char *resource_name, RC_STRING_ARRAY *array) {
    rc_free_string_array(array);
    std::string path = std::string("/root/resource/") + resource_type + "@" + resource_name + "/depend";
    int size = 0;
    int ret = xmllib_enum_value(path.c_str(), nullptr, &size);
    // Handed back unchanged and traced only at level 32, since resolve_item uses this code as its
    // signal to try the defaults.
    if (ret == VTQ_XMLERR_NOTEXIST_PATH) {
        DP_TRACE(32, "xpath not exists - %s", path.c_str());
        return ret;
    }
    if (ret != VTQ_XMLERR_NOTENOUGH_SIZE) {
        DP_TRACE(1, "xmllib_enum_value(%s) failed(%d).", path.c_str(), ret);
        return ret;
    }
    int count = size / VTQ_XML_ENUM_SLOT;
    // A path that exists but has no entries returns 0 with an empty array, so the resource gets no
    // dependencies and the defaults are not used.
    if (count <= 0) return 0;
    array->str = static_cast<char(*)[RC_RSC_TEXT_LEN]>(std::calloc(static_cast<size_t>(count), RC_RSC_TEXT_LEN));
    if (array->str == nullptr) {
        DP_TRACE(1, "calloc() failed (%d).", errno);
        return VTQ_XMLERR_OTHER;
    }
    // The library writes its slots straight into the rows of str. If the two widths differed,
    // every row after the first would start at the wrong byte.
    static_assert(RC_RSC_TEXT_LEN == VTQ_XML_ENUM_SLOT);
    ret = xmllib_enum_value(path.c_str(), array->str, &size);
    if (ret != VTQ_XMLERR_SUCCESS) {
        DP_TRACE(1, "xmllib_enum_value(%s) failed(%d).", path.c_str(), ret);
        rc_free_string_array(array);
        return ret;
    }
    array->count = size / VTQ_XML_ENUM_SLOT;
    // The rows are later used as C strings by strcmp and "%s", so each one is given a terminator
    // in its last byte.
    for (int i = 0; i < array->count; ++i) array->str[i][RC_RSC_TEXT_LEN - 1] = '\0';
    return 0;
}

// The defaults are in the policy of the resource type, which is loaded just for this read. A
// missing "dependtype" key is an error here, while an empty value is success with no entries.
int rc_get_default_dependents(const char *resource_type, RC_STRING_ARRAY *array) {
    rc_free_string_array(array);
    DP_TRACE(32, "type : %s", resource_type);
    int ret = xmllib_load_policy(resource_type);
    if (ret != VTQ_XMLERR_SUCCESS) {
        DP_TRACE(1, "xmllib_load_policy(%s) error (ret=%d)", resource_type, ret);
        return ret;
    }
    std::string path = std::string("/root/resource/") + resource_type + "/dependtype";
    char value[RC_RSC_TEXT_LEN] = "";
    int size = sizeof value;
    ret = xmllib_get_value(path.c_str(), VTQ_XMLTYPE_STRING, value, &size);
    // Unloaded before the result is checked, so the failure path does not leave the policy loaded.
    xmllib_unload_policy(resource_type);
    if (ret != VTQ_XMLERR_SUCCESS) {
        DP_TRACE(1, "xmllib_get_value(xpath=%s) failed(%d).", path.c_str(), ret);
        return ret;
    }
    std::vector<std::string> words;
    std::string cur;
    for (const char *p = value;; ++p) {
        // Commas and blanks both separate, and empty pieces are dropped: "a, b,,c" gives a, b and
        // c. The terminator counts as a separator too, so the last word is stored before the loop
        // ends.
        if (*p == '\0' || *p == ',' || *p == ' ') {
            if (!cur.empty()) words.push_back(cur);
            cur.clear();
            if (*p == '\0') break;
        } else {
            cur += *p;
        }
    }
    if (words.empty()) {
        DP_TRACE(32, "no entry (%s).", path.c_str());
        return 0;
    }
    ret = fill_array(array, words);
    if (ret == 0) DP_TRACE(32, "success.");
    return ret;
}

// Depth is the longest chain of dependencies below an item, 0 for one without any. If A depends on
// B and C, and C on B, then B is 0, C is 1 and A is max(0, 1) + 1 = 2. The result is kept in the
// item, so shared dependencies are worked out once.
int rc_compute_depth_of_resource(RC_RESOURCE_ITEM *item) {
    if (item->resolved) return item->depth;
    // Marked before the recursion so that a cycle ends: an item met again returns the depth stored
    // so far, 0 from calloc. If A and B depend on each other and A is asked first, B becomes 1 and
    // A becomes 2.
    item->resolved = 1;
    int depth = 0;
    for (int i = 0; i < item->num_dependents; ++i) {
        int d = rc_compute_depth_of_resource(item->dependents[i]) + 1;
        if (d > depth) depth = d;
    }
    item->depth = depth;
    return depth;
}

// Smaller depth comes first, which places a resource after those it depends on as long as there is
// no cycle. The name breaks ties because qsort does not keep the order of equal elements.
int rc_compare_resource(const void *a, const void *b) {
    const auto *x = static_cast<const RC_RESOURCE_ITEM *>(a);
    const auto *y = static_cast<const RC_RESOURCE_ITEM *>(b);
    if (x->depth != y->depth) return x->depth < y->depth ? -1 : 1;
    return std::strcmp(x->rscname, y->rscname);
}

// Sorts entries in place in four steps: split them into items, resolve each item's dependencies,
// compute depths, then order by depth and name. entries is written only by the last loop, so the
// caller's list is unchanged when an error is returned. groupname is used only for the trace.
int rc_sort_resource_by_dependencies(const char *groupname, int num, char *entries) {
    static const char *const label = "rc_sort_resource_by_dependencies";
    rc_trace(32, 0, kFile, __LINE__, label, "group : %s", groupname ? groupname : "");
    if (num <= 0 || entries == nullptr) return 0;
    RC_RESOURCE_COLLECTION c{0, nullptr};
    // Frees the collection on every return below, including when rc_init_resource_collection stops
    // halfway.
    struct Guard {
        RC_RESOURCE_COLLECTION *c;
        ~Guard() { rc_free_resource_collection(c); }
    } guard{&c};
    int ret = rc_init_resource_collection(&c, num, entries);
    if (ret != 0) return ret;
    rc_trace(32, 0, kFile, __LINE__, label, "Target resource num : %d", c.count);
    for (int i = 0; i < c.count; ++i)
        rc_trace(32, 0, kFile, __LINE__, label, "[%d]%s@%s", i, c.items[i].typename_, c.items[i].rscname);
    // All items must be resolved before the first depth is computed: the recursion follows the
    // lists of other items and keeps its result, so a list filled later would be ignored.
    for (int i = 0; i < c.count; ++i)
        if ((ret = resolve_item(&c, &c.items[i])) != 0) return ret;
    rc_trace(32, 0, kFile, __LINE__, label, "Calculating depth values.");
    for (int i = 0; i < c.count; ++i) {
        int d = rc_compute_depth_of_resource(&c.items[i]);
        rc_trace(32, 0, kFile, __LINE__, label, "[%d]%s@%s : depth = %d", i, c.items[i].typename_,
                 c.items[i].rscname, d);
    }
    // The dependents pointers are not used past this point: the items may move.
    std::qsort(c.items, static_cast<size_t>(c.count), sizeof(RC_RESOURCE_ITEM), rc_compare_resource);
    rc_trace(32, 0, kFile, __LINE__, label, "Sorting completed.");
    for (int i = 0; i < c.count; ++i) {
        char *slot = entries + static_cast<size_t>(i) * RC_RSC_TEXT_LEN;
        // Built from the item's own copies, so overwriting the slots loses nothing. Because the
        // split was at the first '@', joining the two parts restores the original entry.
        std::string entry = std::string(c.items[i].typename_) + "@" + c.items[i].rscname;
        // Cleared first so that nothing of a longer previous entry remains behind the new text.
        std::memset(slot, 0, RC_RSC_TEXT_LEN);
        copy_text(slot, entry.data(), entry.size());
    }
    return 0;
}
