// Test harness of the monitor agents (and of every agent run the same way):
// an install tree with the agent, the shared-memory tool seeding the tables,
// the agent run as its cluster service runs it (vtq::test::Process), and the
// table and the agent's log read back.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vtq_testhelp.h"
#include "vtq_testproc.h"
#include "vtq_testtree.h"

namespace montest {

using vtq::test::InstallTree;
using vtq::test::has_text;
using vtq::test::host_name;

// Runs the shared-memory tool of the tree; its output without the last newline.
inline std::string shm(const InstallTree &tree, const std::vector<std::string> &args, int *status = nullptr) {
    std::vector<std::string> argv{tree.path("bin/vtqshm")};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = vtq::test::run_program(argv, {"VTQ_INSTALL_DIR=" + tree.dir()});
    if (status != nullptr) *status = r.status;
    std::string out = r.output;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// Seeds a field and fails the test when the tool fails.
inline void shm_ok(const InstallTree &tree, const std::vector<std::string> &args) {
    int st = -1;
    std::string out = shm(tree, args, &st);
    ASSERT_EQ(st, 0) << "vtqshm failed: " << out;
}

// Texts of the records of <install>/log/<module>.log (after "<func>: ").
inline std::vector<std::string> log_texts(const InstallTree &tree, const std::string &module) {
    std::ifstream in(tree.path("log/" + module + ".log"));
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

// How an agent is started.
struct RunOptions {
    uid_t uid = 0;               // run as this user when not 0
    bool netns = false;          // in a network namespace of its own, loopback up
    bool ignore_v4_echo = false; // ... where IPv4 echo requests get no answer
};

// An agent started as a child of the test: standard input and output on
// /dev/null, VTQ_INSTALL_DIR naming the tree, the tree as its working folder.
class Agent : public vtq::test::Process {
public:
    Agent(const InstallTree &tree, const std::string &program, const std::vector<std::string> &args,
          const RunOptions &opt = {}) {
        vtq::test::ProcessOptions po;
        po.argv = {tree.path("bin/" + program)};
        po.argv.insert(po.argv.end(), args.begin(), args.end());
        po.env = {"VTQ_INSTALL_DIR=" + tree.dir()};
        po.in = po.out = "/dev/null";
        po.dir = tree.dir();
        po.uid = opt.uid;
        po.own_network = opt.netns;
        po.ignore_v4_echo = opt.ignore_v4_echo;
        start(po);
    }

    // Waits for the end (killed after 300 s); the exit code, or -1 when it
    // did not exit normally.
    int wait() {
        int st = wait_status(std::chrono::seconds(300));
        return st != -1 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
};

inline int run_agent(const InstallTree &tree, const std::string &program, const std::vector<std::string> &args,
                     const RunOptions &opt = {}) {
    Agent a(tree, program, args, opt);
    return a.wait();
}

// True while a process exists and is not a zombie.
inline bool running(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all;
    if (!std::getline(in, all)) return false;
    size_t p = all.rfind(')');
    return p != std::string::npos && p + 2 < all.size() && all[p + 2] != 'Z';
}

// Polls cond every 20 ms for at most `seconds`.
template <class F>
bool eventually(F cond, int seconds = 20) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return cond();
}

inline std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace montest
