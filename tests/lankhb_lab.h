// A lab of three servers with networks of their own (`network netns`) running
// vtqlankhb, for the lab test and the benchmark. Each tree gets recording
// scripts for the module commands, a module file for the scripted kernel
// release, and its own device node path; the agents are started by
// `vtqlab run` as their parent would.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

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

inline bool wait_for(const std::function<bool()> &cond, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return cond();
}

class Lab {
public:
    // timeout_ms / interval_ms: the heartbeat settings of the cluster.
    Lab(const std::string &bin, int timeout_ms, int interval_ms) : bin_(bin) {
        char templ[] = "/tmp/vtqlanlab.XXXXXX";
        if (mkdtemp(templ) == nullptr) return;
        base_ = templ;
        lab_ = base_ + "/lab";
        std::string desc = "cluster c\nnetwork netns\nserver s1\nserver s2\nserver s3\nheartbeat lankhb lan1\n"
                           "set /root/heartbeat/lankhb@lan1/device 0\n"
                           "set /root/cluster/heartbeat/timeout " + std::to_string(timeout_ms) + "\n"
                           "set /root/cluster/heartbeat/interval " + std::to_string(interval_ms) + "\n"
                           "set /root/cluster/dyingnotify/use 1\n"
                           "set /root/cluster/downpacket/retry 3\n";
        spit(base_ + "/desc", desc);
        auto [rc, out] = sh(bin_ + "/vtqlab create " + lab_ + " " + base_ + "/desc");
        created_ = rc == 0;
        error_ = out;
        if (!created_) return;
        for (const char *s : {"s1", "s2", "s3"}) prepare(s);
    }
    ~Lab() {
        for (auto &[name, pid] : runs_) stop_run(pid, SIGKILL);
        if (!lab_.empty()) sh(bin_ + "/vtqlab destroy " + lab_);
        if (!base_.empty()) std::filesystem::remove_all(base_);
    }
    bool created() const { return created_; }
    const std::string &error() const { return error_; }
    std::string tree(const std::string &s) const { return lab_ + "/" + s; }
    const std::string &dir() const { return lab_; }

    std::pair<int, std::string> on(const std::string &server, const std::string &cmd) {
        return sh(bin_ + "/vtqlab exec " + lab_ + " " + server + " -- " + cmd);
    }
    std::string get(const std::string &server, const std::string &what) {
        std::string v = on(server, "vtqshm get " + what).second;
        while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.pop_back();
        return v;
    }
    // Starts the agent on `server` (vtqlab run, readiness SIGUSR2); false when
    // it did not come up. agent_pid() then tells the agent's own pid.
    bool start(const std::string &server) {
        std::string out = base_ + "/" + server + ".out", ready = base_ + "/" + server + ".pid";
        std::filesystem::remove(ready);
        pid_t pid = fork();
        if (pid < 0) return false;
        if (pid == 0) {
            if (freopen(out.c_str(), "a", stdout) == nullptr || freopen(out.c_str(), "a", stderr) == nullptr) _exit(126);
            execl((bin_ + "/vtqlab").c_str(), "vtqlab", "run", lab_.c_str(), server.c_str(), "--ready", "USR2",
                  "--ready-timeout", "120", "--ready-file", ready.c_str(), "--", "vtqlankhb",
                  static_cast<char *>(nullptr));
            _exit(127);
        }
        runs_[server] = pid;
        return wait_for(
            [&] {
                int st;
                if (waitpid(pid, &st, WNOHANG) == pid) {
                    runs_.erase(server);
                    return true;  // ended: checked below
                }
                return !slurp(ready).empty();
            },
            std::chrono::seconds(150)) &&
               runs_.count(server) != 0;
    }
    pid_t agent_pid(const std::string &server) { return std::atoi(slurp(base_ + "/" + server + ".pid").c_str()); }
    // Sends a signal through vtqlab run (which passes it on).
    void signal(const std::string &server, int sig) {
        auto it = runs_.find(server);
        if (it != runs_.end()) vtq::test::signal_child(it->second, sig);
    }
    // SIGUSR1 and the exit code of vtqlab run (the agent's), -1 when none ran.
    int stop(const std::string &server, int sig = SIGUSR1) {
        auto it = runs_.find(server);
        if (it == runs_.end()) return -1;
        int rc = stop_run(it->second, sig);
        runs_.erase(it);
        return rc;
    }
    // Kills the agent itself with SIGKILL (not through vtqlab run), then reaps vtqlab run.
    // When the agent cannot be signalled, vtqlab run is killed instead, so
    // that the wait for it always ends.
    void kill_agent(const std::string &server) {
        bool killed = vtq::test::signal_child(agent_pid(server), SIGKILL);
        auto it = runs_.find(server);
        if (it == runs_.end()) return;
        if (!killed) vtq::test::signal_child(it->second, SIGKILL);
        waitpid(it->second, nullptr, 0);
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
    int stop_run(pid_t pid, int sig) {
        vtq::test::signal_child(pid, sig);
        int st = 0;
        waitpid(pid, &st, 0);
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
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

    std::string bin_, base_, lab_, error_;
    bool created_ = false;
    std::map<std::string, pid_t> runs_;
};

}  // namespace lanlab
