// Test fixture for the one-shot agents: a real install tree with the cluster
// configuration, the resource table holding the monitor, the agent copied
// into bin/, and runs of the agent as the cluster's monitor service starts
// it. The status text and the progress are read back from the resource
// table, the trace log from <install>/log/<module>.log.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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

    // Starts the agent; stdout/stderr to a file of the tree.
    pid_t start(const std::vector<std::string> &args, uid_t uid = 0) {
        std::vector<std::string> argv_s{prog_};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::string out = tree_.path("work/agent.out");
        pid_t pid = fork();
        if (pid == 0) {
            int o = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
            dup2(o, 1);
            dup2(o, 2);
            if (uid != 0 && (setgid(uid) != 0 || setuid(uid) != 0)) _exit(126);
            std::vector<char *> argv;
            for (auto &a : argv_s) argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(prog_.c_str(), argv.data());
            _exit(127);
        }
        return pid;
    }

    RunResult wait(pid_t pid, const std::string &monitor) {
        int st = 0;
        waitpid(pid, &st, 0);
        RunResult r;
        r.exit_code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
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
};

inline bool contains(const std::string &hay, const std::string &needle) {
    return hay.find(needle) != std::string::npos;
}

// A policy that writes every trace level.
inline std::string full_log_policy(const std::string &word) {
    return "<" + word + "><log><level>32</level><size>10000000</size></log></" + word + ">";
}

}  // namespace agenttest
