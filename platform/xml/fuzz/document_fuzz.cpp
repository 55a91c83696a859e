// Configuration documents from anywhere: the parser must never crash, and
// every element of a tree it accepts must be found again by its own key
// path, through the tree lookups and through the library's calls (a value
// read equals the element's text, a name list holds what the tree holds).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "vtq_fuzzfile.h"
#include "vtqxml.h"
#include "xml_tree.h"

namespace {

using vtq::xml::Node;
using vtq::xml::Step;

// Elements visited per input, so one input stays fast.
constexpr size_t kMaxVisits = 300;

// Key paths of the forms the programs read, looked up in every document.
const char *const kPaths[] = {
    "/root/cluster/name",
    "/root/cluster/api/ibport",
    "/root/server@s1/priority",
    "/root/server@s1/device@0/info",
    "/root/group@failover1/resource@fip@fip1/parameters/ip",
    "/root/monitor/ipw@ipw1/parameters/list@0/ip",
    "/root/heartbeat/witnesshb@w1/port",
    "/root/ibsv/perf/num",
};
const char *const kEnums[] = {"/root/server", "/root/group", "/root/monitor/types", "/root/group@failover1/resource"};

// Reads one value through the library: a size query, then exactly the size
// it asked for; integers in both widths. The text read must be `want` when
// given.
void read_value(const char *path, const std::string *want) {
    int size = 0;
    int rc = xmllib_get_value(path, VTQ_XMLTYPE_STRING, nullptr, &size);
    if (rc == VTQ_XMLERR_NOTENOUGH_SIZE) {
        if (size < 1) __builtin_trap();
        std::vector<char> buf(static_cast<size_t>(size));
        if (xmllib_get_value(path, VTQ_XMLTYPE_STRING, buf.data(), &size) != VTQ_XMLERR_SUCCESS) __builtin_trap();
        if (buf.back() != '\0') __builtin_trap();
        if (want != nullptr && *want != std::string(buf.data(), buf.size() - 1)) __builtin_trap();
    } else if (want != nullptr) {
        __builtin_trap();  // an element with a value must be readable
    }
    int32_t v32 = 0;
    int s4 = 4;
    xmllib_get_value(path, VTQ_XMLTYPE_INT, &v32, &s4);
    int64_t v64 = 0;
    int s8 = 8;
    xmllib_get_value(path, VTQ_XMLTYPE_INT, &v64, &s8);
    int ssize = 0;
    xmllib_get_srvsep_value("s2", path, VTQ_XMLTYPE_STRING, nullptr, &ssize);
}

// Lists names through the library; `want`, when given, is the list the
// tree holds.
void read_enum(const char *path, const std::vector<const std::string *> *want) {
    int size = 0;
    int rc = xmllib_enum_value(path, nullptr, &size);
    if (rc != VTQ_XMLERR_NOTENOUGH_SIZE) {
        bool long_name = false;
        if (want != nullptr)
            for (const std::string *n : *want) long_name = long_name || n->size() >= VTQ_XML_ENUM_SLOT;
        if (want != nullptr && !(long_name && rc == VTQ_XMLERR_INVALID_CONTENTS)) __builtin_trap();
        return;
    }
    if (size < 0 || size % VTQ_XML_ENUM_SLOT != 0) __builtin_trap();
    std::vector<char> buf(static_cast<size_t>(size) + 1);
    if (xmllib_enum_value(path, buf.data(), &size) != VTQ_XMLERR_SUCCESS) __builtin_trap();
    if (want == nullptr) return;
    if (static_cast<size_t>(size) != want->size() * VTQ_XML_ENUM_SLOT) __builtin_trap();
    for (size_t i = 0; i < want->size(); ++i) {
        const char *slot = buf.data() + i * VTQ_XML_ENUM_SLOT;
        const std::string &n = *(*want)[i];
        if (std::memcmp(slot, n.data(), n.size()) != 0) __builtin_trap();
        for (size_t k = n.size(); k < VTQ_XML_ENUM_SLOT; ++k)
            if (slot[k] != '\0') __builtin_trap();
    }
}

// A key path string for the steps, when every name can be written in one.
bool path_text(const std::vector<Step> &steps, std::string &out) {
    out.clear();
    for (const Step &s : steps) {
        out += '/';
        out += s.elem;
        if (s.has_sel) {
            if (s.sel.find('\0') != std::string::npos || xmllib_check_name(s.sel.c_str()) != VTQ_XMLERR_SUCCESS)
                return false;
            out += '@';
            out += s.sel;
        }
    }
    return true;
}

// Walks the tree; every element must be found again by its own path. `exact`:
// the path of `n` leads to `n` itself (not to an earlier element of the
// same name), so what the library reads there must be what `n` holds.
void visit(const vtq::xml::Tree &t, const Node &n, bool exact, std::vector<Step> &steps, size_t &visits,
           bool through_lib) {
    std::string parent_text;
    const bool parent_written = through_lib && exact && !steps.empty() && path_text(steps, parent_text);
    for (const Node &c : n.children) {
        if (visits++ >= kMaxVisits) return;
        Step s;
        s.elem = c.elem;
        s.has_sel = c.named;
        s.sel = c.name;
        steps.push_back(s);
        // Below a later duplicate of an element (same name attribute) the
        // path leads into the first one, where this child may not exist.
        const Node *f = vtq::xml::find_config(t, steps, steps.size());
        const Node *p = vtq::xml::find_policy(t, steps, steps.size());
        if (exact) {
            if (f == nullptr || f->elem != c.elem || (c.named && (!f->named || f->name != c.name))) __builtin_trap();
            // where the configuration lookup finds an element, the policy
            // lookup finds the same one
            if (p != f) __builtin_trap();
        }
        const bool here = exact && f == &c;
        std::string value;
        bool has_value = vtq::xml::node_value(c, value);
        if (has_value) vtq::xml::parse_int(value);
        std::vector<const std::string *> names;
        bool any = false;
        vtq::xml::child_names(n, c.elem, names, any);
        if (!any) __builtin_trap();
        if (parent_written) {
            std::string list = parent_text + "/" + c.elem;
            std::vector<Step> ls;
            if (vtq::xml::parse_path(list.c_str(), ls) == VTQ_XMLERR_SUCCESS) read_enum(list.c_str(), &names);
        }
        std::string text;
        std::vector<Step> again;
        if (through_lib && path_text(steps, text)) {
            // A path the library accepts names the same element.
            if (vtq::xml::parse_path(text.c_str(), again) == VTQ_XMLERR_SUCCESS) {
                if (again.size() != steps.size()) __builtin_trap();
                read_value(text.c_str(), here && has_value ? &value : nullptr);
            }
        }
        visit(t, c, here, steps, visits, through_lib);
        steps.pop_back();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool started = xmllib_init("fuzz") == VTQ_XMLERR_SUCCESS;
    if (!started) __builtin_trap();

    std::shared_ptr<const vtq::xml::Tree> tree;
    std::string err;
    int rc = vtq::xml::parse_memory(reinterpret_cast<const char *>(data), size, "fuzz", tree, err);
    if (rc != VTQ_XMLERR_SUCCESS) {
        if (tree != nullptr || err.empty()) __builtin_trap();
        return 0;
    }

    // The same bytes loaded as the current configuration.
    bool loaded = false;
    XMLLIB_HANDLE h = nullptr;
    // The document as a file the library can load: a memory file, rewritten
    // for every input.
    static vtq::test::FuzzFile doc("vtqxml-fuzz");
    if (doc.write(data, size) && xmllib_load_pathconfig(doc.path().c_str(), &h) == VTQ_XMLERR_SUCCESS) {
        if (xmllib_change_config(h) != VTQ_XMLERR_SUCCESS) __builtin_trap();
        loaded = true;
    }

    std::vector<Step> steps;
    size_t visits = 0;
    visit(*tree, tree->top, true, steps, visits, loaded);

    if (loaded) {
        for (const char *p : kPaths) read_value(p, nullptr);
        for (const char *p : kEnums) read_enum(p, nullptr);
        xmllib_unload_pathconfig(h);
    }
    return 0;
}
