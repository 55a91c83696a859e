// Test fixture of the bridge modules: a throw-away install tree with the
// bridge's trace log open, the configuration library started, and the
// context's server list and dictionary set up by the test.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "aw_common.h"
#include "vtq_testtree.h"

namespace dbtest {

class BridgeEnv {
public:
    BridgeEnv();
    ~BridgeEnv();
    BridgeEnv(const BridgeEnv &) = delete;
    BridgeEnv &operator=(const BridgeEnv &) = delete;

    vtq::test::InstallTree tree;

    // Fills gContext.srvnames / srvnum (index = priority).
    void set_servers(const std::vector<std::string> &names);
    // Writes etc/vtq.conf (the <root> body) and loads it; 0 or the library's result.
    int load_config(const std::string &body);
    // A dictionary made by hand: (prefix, values) per type.
    void make_dict(const std::vector<std::pair<std::string, std::vector<std::string>>> &types, int srvtype = 0);
    // The bridge's trace log so far.
    std::string log() const;

private:
    bool config_loaded_ = false;
};

}  // namespace dbtest
