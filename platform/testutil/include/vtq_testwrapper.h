// Test fixture of the wrapper agents: an install tree with the agent, its
// monitor in the configuration and the resource table, a stub command at the
// agent's command path that records its arguments, its pid and PATH, and the
// test as child subreaper so that the agent's resident child becomes the
// test's child and its exit code can be read.
#pragma once

#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <utime.h>

#include <string>
#include <vector>

#include "vtq_testagent.h"
#include "vtq_testsignal.h"

namespace wraptest {

using namespace montest;

struct Call {
    std::string args;
    int pid = 0;
    std::string path;
};

class Wrapper : public ::testing::Test {
protected:
    // program: vtq_psrw / vtq_jraw; type: its monitor type; cmd: the command
    // path below the tree.
    Wrapper(std::string program, std::string type, std::string cmd)
        : program_(std::move(program)), type_(std::move(type)), cmd_(std::move(cmd)) {}

    void SetUp() override {
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        tree_.install_program(program_);
        tree_.install_program("vtqshm");
        shm_ok(tree_, {"create"});
        shm_ok(tree_, {"add", "mon", type_, "m1"});
        // The stub: records "<args>|<pid>|<PATH>", then sleeps the seconds in
        // work/stub.sleep and exits with the code in work/stub.exit.
        tree_.write_file(cmd_,
                         "#!/bin/sh\n"
                         "echo \"$*|$$|$PATH\" >> '" + tree_.path("work/calls") + "'\n"
                         "s=$(cat '" + tree_.path("work/stub.sleep") + "' 2>/dev/null)\n"
                         "[ -n \"$s\" ] && sleep \"$s\"\n"
                         "e=$(cat '" + tree_.path("work/stub.exit") + "' 2>/dev/null)\n"
                         "exit ${e:-0}\n",
                         0755);
        configure("<polling><interval>1</interval></polling>");
    }
    void TearDown() override {
        if (child_ > 0 && vtq::test::kill_tree(child_)) vtq::test::reap_within(child_, std::chrono::seconds(30));
        for (auto &c : calls())
            if (c.pid > 0 && running(c.pid)) vtq::test::signal_child(c.pid, SIGKILL);
        shm(tree_, {"remove"});
        prctl(PR_SET_CHILD_SUBREAPER, 0);
    }

    // The monitor m1 with `body` inside its element; `rest`: more of the
    // configuration.
    void configure(const std::string &body, const std::string &rest = "") {
        tree_.write_config("<all><path>" + tree_.dir() + "</path></all><monitor><types name=\"" + type_ + "\"/><" +
                           type_ + " name=\"m1\">" + body + "</" + type_ + "></monitor>" + rest);
    }
    int run(const std::vector<std::string> &a = {"--monitor", "-n", "m1"}) { return run_agent(tree_, program_, a); }
    std::string get(const std::string &field) { return shm(tree_, {"get", "mon", "m1", field}); }
    // Starts the agent; the resident child, registered in the table.
    pid_t start() {
        EXPECT_EQ(run(), 0);
        child_ = std::stoi(get("pid"));
        EXPECT_GT(child_, 0);
        return child_;
    }
    // Exit code of the child (-signal when a signal ended it; -1000 when it
    // was gone or had to be ended after 120 s).
    int wait_child() {
        int status = 0;
        bool ended = vtq::test::reap_within(child_, std::chrono::seconds(120), &status);
        child_ = -1;
        if (!ended) return -1000;  // gone already, or ended here after 120 s
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }
    std::vector<Call> calls() {
        std::vector<Call> out;
        std::ifstream in(tree_.path("work/calls"));
        for (std::string l; std::getline(in, l);) {
            Call c;
            size_t a = l.find('|'), b = l.find('|', a + 1);
            if (a == std::string::npos || b == std::string::npos) continue;
            c.args = l.substr(0, a);
            c.pid = std::stoi(l.substr(a + 1, b - a - 1));
            c.path = l.substr(b + 1);
            out.push_back(c);
        }
        return out;
    }
    size_t count(const std::string &args) {
        size_t n = 0;
        for (auto &c : calls())
            if (c.args == args) ++n;
        return n;
    }
    std::vector<std::string> texts() { return log_texts(tree_, type_); }

    InstallTree tree_;
    std::string program_, type_, cmd_;
    pid_t child_ = -1;
};

}  // namespace wraptest
