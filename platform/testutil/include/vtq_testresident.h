// Test fixture for the resident database agents: the one-shot fixture's
// install tree and resource table, plus the monitor process. The test
// process is made a child subreaper, so the monitor process that the
// agent's first process leaves behind becomes the test's child and its exit
// code can be read.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "vtq_testagenttree.h"
#include "vtqipc.h"
#include "vtq_testsignal.h"

namespace agenttest {

class ResidentTree {
public:
    ResidentTree(std::string word, std::string program) : word_(word), t_(word, program) {
        prctl(PR_SET_CHILD_SUBREAPER, 1);

        t_.tree().write_policy(word, full_log_policy(word));
    }
    ~ResidentTree() {
        stop_monitor(SIGKILL);
        if (saved_asan_) setenv("ASAN_OPTIONS", asan_.c_str(), 1);
    }

    // For runs with a real driver manager: the SQLite driver loads and
    // unloads libodbcinst itself, so the leak check of the agent would
    // report that library's allocations from an unmapped module. Leak
    // checks of the agent stay on in the runs with the test driver manager.
    void no_leak_check_for_agent() {
        const char *old = std::getenv("ASAN_OPTIONS");
        saved_asan_ = true;
        asan_ = old ? old : "";
        setenv("ASAN_OPTIONS", (asan_.empty() ? std::string("detect_leaks=0") : asan_ + ":detect_leaks=0").c_str(), 1);
    }

    AgentTree &agent() { return t_; }
    const vtq::test::InstallTree &tree() const { return t_.tree(); }

    // The monitor's element with way/start 1 and fast polling, plus body.
    void configure(const std::string &monitor, const std::string &params, const std::string &polling,
                   const std::string &extra = "<way><start>1</start></way>") {
        t_.configure(monitor, extra + "<polling>" + polling + "</polling><parameters>" + params + "</parameters>");
    }

    // Runs the first process to its end (its exit code); the monitor pid,
    // when one stands in the table, is kept for stop_monitor.
    int start_monitor(const std::string &monitor) {
        RunResult r = t_.run(monitor);
        monitor_ = monitor;
        pid_t pid = 0;
        if (shmrm_getmonpid(nullptr, monitor.c_str(), &pid) == 0 && pid > 0) pid_ = pid;
        return r.exit_code;
    }

    pid_t monitor_pid() const { return pid_; }

    std::string descript() {
        char buf[256] = "";
        int size = sizeof buf;
        shmrm_getdescript(nullptr, word_.c_str(), monitor_.c_str(), buf, &size);
        return buf;
    }
    int monret() {
        int r = -1;
        shmrm_getmonret(word_.c_str(), monitor_.c_str(), &r);
        return r;
    }
    std::string log() const { return t_.tree().read_file("log/" + word_ + ".log"); }
    std::string events() const { return t_.tree().read_file("log/event.log"); }

    // Waits up to `seconds` for cond; true when it held.
    static bool wait_for(const std::function<bool()> &cond, int seconds = 60) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end) {
            if (cond()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return cond();
    }

    // Waits for the monitor process to end by itself (exit code, -1 if not).
    int wait_monitor_exit(int seconds = 60) {
        if (pid_ <= 0) return -1;
        int st = 0;
        if (vtq::test::wait_child_end(pid_, std::chrono::steady_clock::now() + std::chrono::seconds(seconds)) !=
                vtq::test::ChildEnd::ended ||
            waitpid(pid_, &st, 0) != pid_)
            return -1;
        pid_ = 0;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

    // The monitor process's threads other than its main thread (whose id is
    // the pid).
    std::vector<vtq::test::ThreadMask> other_threads() const {
        std::vector<vtq::test::ThreadMask> v;
        for (const auto &m : vtq::test::thread_masks(pid_))
            if (m.tid != pid_) v.push_back(m);
        return v;
    }

    // What keeps the stop signals SIGUSR1 and SIGTERM from reaching the main
    // thread of the monitor process only: a thread other than the main one
    // that does not block both, or a main thread that blocks one (one line
    // each); "" when there is none. `no threads` when the main thread is not
    // there.
    std::string stop_signal_faults() const {
        std::string out;
        bool main_seen = false;
        for (const auto &m : vtq::test::thread_masks(pid_)) {
            bool main = m.tid == pid_;
            main_seen = main_seen || main;
            for (int sig : {SIGUSR1, SIGTERM}) {
                if (main && m.blocks(sig))
                    out += "main thread blocks signal " + std::to_string(sig) + "\n";
                else if (!main && !m.blocks(sig))
                    out += "thread " + std::to_string(m.tid) + " takes signal " + std::to_string(sig) + "\n";
            }
        }
        return main_seen ? out : "no threads\n";
    }

    // Signals the monitor process and reaps it: its exit code (-1 when it
    // did not end normally or did not end within 60 s).
    int stop_monitor(int sig = SIGTERM) {
        if (pid_ <= 0) return -1;
        vtq::test::signal_child(pid_, sig);
        int rc = wait_monitor_exit(60);
        if (rc == -1 && pid_ > 0) {
            if (vtq::test::kill_tree(pid_)) vtq::test::reap_within(pid_, std::chrono::seconds(30));
            pid_ = 0;
        }
        return rc;
    }

private:
    std::string word_;
    AgentTree t_;
    std::string monitor_;
    pid_t pid_ = 0;
    bool saved_asan_ = false;
    std::string asan_;
};

inline int count_of(const std::string &hay, const std::string &needle) {
    int n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
}

}  // namespace agenttest
