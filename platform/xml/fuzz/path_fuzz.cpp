// Key paths from anywhere: the parser must never crash, and a path it accepts
// must never reach a file or an element outside what its steps name.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vtqxml.h"
#include "xml_tree.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static std::shared_ptr<const vtq::xml::Tree> tree = [] {
        static const char doc[] =
            "<root><server name=\"s1\"><priority>1</priority></server>"
            "<server><priority>9</priority></server>"
            "<group name=\"g\"><resource name=\"fip@f\"/></group></root>";
        std::shared_ptr<const vtq::xml::Tree> t;
        std::string err;
        vtq::xml::parse_memory(doc, sizeof doc - 1, "fuzz", t, err);
        return t;
    }();
    std::string path(reinterpret_cast<const char *>(data), size);
    std::vector<vtq::xml::Step> steps;
    if (vtq::xml::parse_path(path.c_str(), steps) == VTQ_XMLERR_SUCCESS) {
        for (const auto &s : steps) {
            if (s.elem.empty() || s.elem == ".." || (s.has_sel && (s.sel.empty() || s.sel == "..")))
                __builtin_trap();
            if (s.has_sel && s.sel.find('*') != std::string::npos) __builtin_trap();
        }
        vtq::xml::find_config(*tree, steps, steps.size());
        vtq::xml::find_policy(*tree, steps, steps.size());
    }
    vtq::xml::parse_int(path);
    vtq::xml::valid_policy_name(path.c_str());
    return 0;
}
