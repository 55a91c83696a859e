// Test fixture: a lab of three servers with networks of their own (`network
// netns`) running vtqlankhb, for the lab test and the benchmark. Each tree
// gets recording scripts for the module commands, a module file for the
// scripted kernel release, and its own device node path; the agents are
// started by `vtqlab run` as their parent would (vtq::test::LabRun).
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "vtq_testlab.h"
#include "vtq_testtree.h"

#include "vtq_testsignal.h"
#include "vtq_testtree.h"

namespace lanlab {

inline std::string slurp(const std::string &path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

inline void spit(const std::string &path, const std::string &text, int mode = 0644) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
}

// Runs a command line, bounded like every command of a test; its exit code and output.
inline std::pair<int, std::string> sh(const std::string &cmd) {
    auto r = vtq::test::shell(cmd, vtq::test::kSlowCommandLimit);
    return {r.status, r.output};
}

// Polls cond until it holds or limit passes (or the program is interrupted,
// vtq::test::take_interrupts).
inline bool wait_for(const std::function<bool()> &cond, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end && vtq::test::interrupted() == 0) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return cond();
}

class Lab {
public:
    // timeout_ms / interval_ms: the heartbeat settings of the cluster; bin:
    // the folder of vtqlab and the programs.
    Lab(const std::string &bin, int timeout_ms, int interval_ms) {
        std::string desc = "cluster c\nnetwork netns\nserver s1\nserver s2\nserver s3\nheartbeat lankhb lan1\n"
                           "set /root/heartbeat/lankhb@lan1/device 0\n"
                           "set /root/cluster/heartbeat/timeout " + std::to_string(timeout_ms) + "\n"
                           "set /root/cluster/heartbeat/interval " + std::to_string(interval_ms) + "\n"
                           "set /root/cluster/dyingnotify/use 1\n"
                           "set /root/cluster/downpacket/retry 3\n";
        created_ = lab_.create("vtqlanlab", desc, bin);
        if (!created_) return;
        for (const char *s : {"s1", "s2", "s3"}) prepare(s);
    }
    ~Lab() {
        runs_.clear();
        lab_.destroy();
    }
    bool created() const { return created_; }
    const std::string &error() const { return lab_.error(); }
    std::string tree(const std::string &s) const { return lab_.tree(s); }
    const std::string &dir() const { return lab_.dir(); }

    std::pair<int, std::string> on(const std::string &server, const std::string &cmd) {
        auto r = lab_.exec(server, cmd);
        return {r.status, r.output};
    }
    std::string get(const std::string &server, const std::string &what) {
        std::string v = on(server, "vtqshm get " + what).second;
        while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.pop_back();
        return v;
    }
    // Starts the agent on `server` (vtqlab run, readiness SIGUSR2); false when
    // it did not come up. agent_pid() then tells the agent's own pid.
    bool start(const std::string &server) {
        vtq::test::LabRunOptions opt;
        opt.ready_signal = SIGUSR2;
        auto run = std::make_unique<vtq::test::LabRun>();
        if (!run->start(lab_, server, {"vtqlankhb"}, opt)) return false;
        runs_[server] = std::move(run);
        return true;
    }
    pid_t agent_pid(const std::string &server) {
        auto it = runs_.find(server);
        return it == runs_.end() ? 0 : it->second->program_pid();
    }
    // Sends a signal through vtqlab run (which passes it on).
    void signal(const std::string &server, int sig) {
        auto it = runs_.find(server);
        if (it != runs_.end()) it->second->signal(sig);
    }
    // SIGUSR1 and the exit code of vtqlab run (the agent's), -1 when none ran.
    int stop(const std::string &server, int sig = SIGUSR1) {
        auto it = runs_.find(server);
        if (it == runs_.end()) return -1;
        int rc = it->second->stop(sig, std::chrono::seconds(60));
        runs_.erase(it);
        return rc;
    }
    // Kills the agent itself with SIGKILL (not through vtqlab run), then reaps vtqlab run.
    // When the agent cannot be signalled, vtqlab run is killed instead, so
    // that the wait for it always ends.
    void kill_agent(const std::string &server) {
        auto it = runs_.find(server);
        if (it == runs_.end()) return;
        it->second->kill_program();
        runs_.erase(it);
    }
    // Cluster state in the server's node table, handed over by SIGUSR2.
    bool set_clstat(const std::string &server, int v) {
        return on(server, "vtqshm set node clstat " + std::to_string(v)).first == 0;
    }
    std::string address(const std::string &server) {
        std::string conf = slurp(tree(server) + "/etc/vtq.conf");
        size_t p = conf.find("<server name=\"" + server + "\">");
        p = conf.find("<info>", p);
        size_t e = conf.find("</info>", p);
        return p == std::string::npos || e == std::string::npos ? "" : conf.substr(p + 6, e - p - 6);
    }
    std::string log(const std::string &server) { return slurp(tree(server) + "/log/lankhb.log"); }

private:
    void prepare(const std::string &s) {
        std::string t = tree(s);
        std::string rec = "#!/bin/sh\n{ printf '%s' \"$(basename \"$0\")\"; for a in \"$@\"; do printf ' [%s]' \"$a\"; "
                          "done; printf '\\n'; } >> \"" + t + "/work/cmd.log\"\n";
        spit(t + "/scripts/khb/rmmod", rec + "exit 0\n", 0755);
        spit(t + "/scripts/khb/mknod", rec + ": > \"$1\"\n", 0755);
        spit(t + "/scripts/khb/insmod", rec + "exit 0\n", 0755);
        spit(t + "/scripts/khb/uname", "#!/bin/sh\necho 6.1.0-lab\n", 0755);
        spit(t + "/drivers/khb/distribution/current/vtqkhb-6.1.0-lab.ko", "module");
        std::string conf = slurp(t + "/etc/vtq.conf");
        std::string mine = "<lankhb><log><level>8</level></log><nice>0</nice><mknod>" + t +
                           "/scripts/khb/mknod</mknod><insmod>" + t + "/scripts/khb/insmod</insmod><rmmod>" + t +
                           "/scripts/khb/rmmod</rmmod><uname>" + t + "/scripts/khb/uname</uname><khb><device>" + t +
                           "/work/vtqkhb</device></khb></lankhb>";
        size_t end = conf.rfind("</root>");
        if (end != std::string::npos) conf.insert(end, mine + "\n");
        spit(t + "/etc/vtq.conf", conf);
    }

    vtq::test::TestLab lab_;
    bool created_ = false;
    std::map<std::string, std::unique_ptr<vtq::test::LabRun>> runs_;
};

}  // namespace lanlab
