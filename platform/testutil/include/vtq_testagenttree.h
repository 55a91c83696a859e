// Test fixture for the one-shot agents: a real install tree with the cluster
// configuration, the resource table holding the monitor, the agent copied
// into bin/, and runs of the agent as the cluster's monitor service starts
// it. The status text and the progress are read back from the resource
// table, the trace log from <install>/log/<module>.log.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vtq_testproc.h"
#include "vtq_testtree.h"
#include "vtqipc.h"

namespace agenttest {

struct RunResult {
    int exit_code = -1;    // -1: did not end normally
    std::string descript;  // the monitor's status text
    int progress = -1;
    std::string log;       // the agent's trace log
    std::string events;    // <install>/log/event.log
};

class AgentTree {
public:
    // word: the module word ("imap4w"); program: the agent's file name.
    AgentTree(std::string word, std::string program) : word_(std::move(word)), program_(std::move(program)) {
        tree_.write_policy("all", "<all><path>" + tree_.dir() + "</path></all>");
        prog_ = tree_.install_program(program_);
        vtqipc_limits l;
        vtqipc_default_limits(&l);
        l.event = 8;
        created_ = vtqipc_create_all(&l) == 0 && vtqipc_attach_all() == 0;
    }
    ~AgentTree() {
        vtqipc_detach_all();
        vtqipc_remove_all();
    }
    bool ok() const { return created_; }
    const vtq::test::InstallTree &tree() const { return tree_; }
    const std::string &program() const { return prog_; }

    // The monitor's element: <word name="mon"> with a relation and the body.
    void configure(const std::string &monitor, const std::string &body, bool add_to_table = true) {
        tree_.write_config("<monitor><" + word_ + " name=\"" + monitor + "\"><relation><name>grp1</name></relation>" +
                           body + "</" + word_ + "></monitor>");
        if (add_to_table) vtqipc_rm_add_mon(word_.c_str(), monitor.c_str());
    }

    // Starts the agent (vtq::test::Process); stdout/stderr to a file of
    // the tree. Its pid, for wait; -1 when it could not be started.
    pid_t start(const std::vector<std::string> &args, uid_t uid = 0) {
        vtq::test::ProcessOptions po;
        po.argv = {prog_};
        po.argv.insert(po.argv.end(), args.begin(), args.end());
        po.out = po.err = tree_.path("work/agent.out");
        po.uid = uid;
        auto p = std::make_unique<vtq::test::Process>();
        if (!p->start(po)) return -1;
        pid_t pid = p->pid();
        procs_[pid] = std::move(p);
        return pid;
    }

    // Waits for the end of an agent started by start (killed when it runs
    // longer than `limit`) and reads back what it left.
    RunResult wait(pid_t pid, const std::string &monitor, std::chrono::seconds limit = std::chrono::seconds(300)) {
        RunResult r;
        auto it = procs_.find(pid);
        if (it != procs_.end()) {
            int st = it->second->wait_status(limit);
            r.exit_code = st != -1 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            procs_.erase(it);
        }
        char buf[256] = "";
        int size = sizeof buf;
        if (shmrm_getdescript(nullptr, word_.c_str(), monitor.c_str(), buf, &size) == 0) r.descript = buf;
        vtqipc_rm_get_monprogress(word_.c_str(), monitor.c_str(), &r.progress);
        r.log = tree_.read_file("log/" + word_ + ".log");
        r.events = tree_.read_file("log/event.log");
        return r;
    }

    RunResult run(const std::string &monitor, std::vector<std::string> args = {}) {
        if (args.empty()) args = {"--monitor", "-n", monitor};
        return wait(start(args), monitor);
    }

private:
    vtq::test::InstallTree tree_;
    std::string word_, program_, prog_;
    bool created_ = false;
    std::map<pid_t, std::unique_ptr<vtq::test::Process>> procs_;  // started, not yet waited for
};

inline bool contains(const std::string &hay, const std::string &needle) {
    return hay.find(needle) != std::string::npos;
}

// A policy that writes every trace level.
inline std::string full_log_policy(const std::string &word) {
    return "<" + word + "><log><level>32</level><size>10000000</size></log></" + word + ">";
}

}  // namespace agenttest
