// Helpers of the tests that run vtqwitnesshb as its parent: the host name
// as the agent sees it, the agent's trace texts, and the agent process.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vtq_testdaemon.h"
#include "vtq_testhelp.h"
#include "vtq_testproc.h"
#include "vtq_testtree.h"

namespace witnesshb_test {

using namespace std::chrono_literals;
using vtq::test::InstallTree;

using vtq::test::host_name;

inline std::string read_all(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The texts of the agent's trace records ("... <func>: <text>").
inline std::vector<std::string> log_texts(const InstallTree &tree) {
    std::ifstream in(tree.path("log/witnesshb.log"));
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

inline int count_text(const std::vector<std::string> &texts, const std::string &t) {
    int n = 0;
    for (auto &x : texts) n += x == t;
    return n;
}

// Blocks the readiness signal (SIGUSR2) for Agent::wait_ready and drops a
// stale one of an earlier agent, which must not count as readiness.
inline void block_readiness_signal() { vtq::test::block_signals({SIGUSR2}); }

class Agent : public vtq::test::Process {
public:
    // hostname: run the agent in a UTS namespace of its own with this host name.
    explicit Agent(const InstallTree &tree, std::vector<std::string> env = {}, const std::string &hostname = "") {
        vtq::test::ProcessOptions po;
        po.argv = {tree.path("bin/vtqwitnesshb")};
        po.env = std::move(env);
        po.out = po.err = tree.path("work/agent.out");
        po.hostname = hostname;
        start(po);
    }
    // Waits for the agent's SIGUSR2 (up with every resource online).
    bool wait_ready(std::chrono::seconds limit) { return wait_signal(SIGUSR2, limit); }
};

}  // namespace witnesshb_test
