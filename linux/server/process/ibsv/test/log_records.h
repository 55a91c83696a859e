// Reading the daemon's trace log back in tests.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include "vtq_testtree.h"

namespace ibsvtest {

// The texts of the daemon's log records: the part after "<func>: " of
// "YYYY/MM/DD hh:mm:ss.mmm [pid:tid] LEVEL file:line func: text".
inline std::vector<std::string> log_texts(const vtq::test::InstallTree &tree) {
    std::ifstream in(tree.path("log/ibsv.log"));
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) {
        size_t p = l.find("] ");
        if (p == std::string::npos) continue;
        p = l.find(": ", p);
        if (p == std::string::npos) continue;
        out.push_back(l.substr(p + 2));
    }
    return out;
}

}  // namespace ibsvtest
