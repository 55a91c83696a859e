// Reading trace records back from a module's log in the install tree.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include "vtq_testtree.h"

namespace rstdtest {

struct Record {
    std::string level;  // ERROR, WARN, INFO, DETAIL, TRACE, FINE
    std::string text;   // after "<func>: "
};

// Records of <install>/log/<module>.log (older generation first; the
// generation names ".1" and ".pre"/".cur" are both read):
// "YYYY/MM/DD hh:mm:ss.mmm [pid:tid] LEVEL file:line func: text".
inline std::vector<Record> log_records(const vtq::test::InstallTree &tree, const std::string &module) {
    std::vector<Record> out;
    for (const char *suffix : {".log.1", ".log", ".log.pre", ".log.cur"}) {
        std::ifstream in(tree.path("log/" + module + suffix));
        for (std::string l; std::getline(in, l);) {
            size_t p = l.find("] ");
            if (p == std::string::npos) continue;
            size_t lv_end = l.find(' ', p + 2);
            if (lv_end == std::string::npos) continue;
            size_t file_end = l.find(' ', lv_end + 1);
            if (file_end == std::string::npos) continue;
            size_t colon = l.find(": ", file_end + 1);
            if (colon == std::string::npos) continue;
            Record r;
            r.level = l.substr(p + 2, lv_end - p - 2);
            r.text = l.substr(colon + 2);
            out.push_back(r);
        }
    }
    return out;
}

inline std::vector<std::string> log_texts(const vtq::test::InstallTree &tree, const std::string &module) {
    std::vector<std::string> out;
    for (auto &r : log_records(tree, module)) out.push_back(r.text);
    return out;
}

}  // namespace rstdtest
