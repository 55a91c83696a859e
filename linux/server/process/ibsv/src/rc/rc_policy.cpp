// Type policies of one object category: every type word listed under
// /root/<category>/types.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ibsv.h"
#include "rc_trace.h"
#include "vtqxml.h"

namespace {

#define RC_TRACE_RC(level, ...) rc_trace((level), 0, "src/rc", __LINE__, __func__, __VA_ARGS__)

// The type words of a category in slot order; 0, 1 when there is no such
// key (nothing to do), or -1.
int list_types(const char *category, std::vector<std::string> &names) {
    std::string path = std::string("/root/") + category + "/types";
    int size = 0;
    // Asked without a buffer only to learn the size, so "not enough size" is the expected answer
    // here and any other code, even success, is treated as a failure.
    int ret = xmllib_enum_value(path.c_str(), nullptr, &size);
    if (ret == VTQ_XMLERR_NOTEXIST_PATH) return 1;
    if (ret != VTQ_XMLERR_NOTENOUGH_SIZE) {
        RC_TRACE_RC(1, "xmllib_enum_value(%s) failed(%#x).", path.c_str(), ret);
        return -1;
    }
    if (size <= 0) return 1;
    char *buf = static_cast<char *>(std::calloc(1, static_cast<size_t>(size)));
    if (buf == nullptr) {
        RC_TRACE_RC(1, "malloc(%d) failed(%d).", size, errno);
        return -1;
    }
    ret = xmllib_enum_value(path.c_str(), buf, &size);
    if (ret != VTQ_XMLERR_SUCCESS) {
        RC_TRACE_RC(1, "xmllib_enum_value(%s) failed(%#x).", path.c_str(), ret);
        std::free(buf);
        return -1;
    }
    // The buffer is a row of fixed-width slots; the division ignores an incomplete last one, and
    // strnlen bounds a name that fills its slot without a terminator.
    for (int i = 0; i < size / VTQ_XML_ENUM_SLOT; ++i) {
        const char *slot = buf + static_cast<size_t>(i) * VTQ_XML_ENUM_SLOT;
        names.emplace_back(slot, strnlen(slot, VTQ_XML_ENUM_SLOT));
    }
    std::free(buf);
    return 0;
}

}  // namespace

// All or nothing: 0 means every listed policy is loaded, or that there is no list.
int rc_load_policies(const char *category) {
    std::vector<std::string> names;
    int ret = list_types(category, names);
    if (ret != 0) return ret > 0 ? 0 : -1;
    for (size_t i = 0; i < names.size(); ++i) {
        ret = xmllib_load_policy(names[i].c_str());
        if (ret != VTQ_XMLERR_SUCCESS) {
            RC_TRACE_RC(1, "xmllib_load_policy(%s) failed(%#x).", names[i].c_str(), ret);
            // Undoes the loads in reverse: if names[2] fails, 1 and then 0 are unloaded. Testing
            // before decrementing keeps the unsigned index from wrapping, and for i = 0 nothing is
            // unloaded.
            for (size_t j = i; j-- > 0;) xmllib_unload_policy(names[j].c_str());
            return -1;
        }
    }
    return 0;
}

// Reads the type list afresh, so it unloads what is configured now, not a record of what was
// loaded. It stops at the first failure, leaving the later policies untouched.
int rc_unload_policies(const char *category) {
    std::vector<std::string> names;
    int ret = list_types(category, names);
    if (ret != 0) return ret > 0 ? 0 : -1;
    for (const auto &n : names) {
        ret = xmllib_unload_policy(n.c_str());
        if (ret != VTQ_XMLERR_SUCCESS) {
            RC_TRACE_RC(1, "xmllib_unload_policy(%s) failed(%#x).", n.c_str(), ret);
            return -1;
        }
    }
    return 0;
}
