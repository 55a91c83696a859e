// Shared fixture of the probe-port lab tests and benchmark: a lab of two
// servers with networks of their own (s1 10.99.0.1, s2 10.99.0.2), one
// probe-port resource r1 with its monitors, the agents run on a server as
// the cluster's services run them, and the shared record read back with the
// table tool and decoded from its documented offsets.
//
// The test process is a child subreaper: a listener daemon that its agent
// left running comes back to it as a child, so the fixture signals and
// reaps it by the pid in the record, never by name.
#pragma once

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "vtq_testhelp.h"
#include "vtq_testlab.h"
#include "vtq_testsignal.h"
#include "vtq_testtree.h"

namespace lab_lbpp {

using Clock = std::chrono::steady_clock;

inline constexpr const char *kS1Addr = "10.99.0.1";
inline constexpr const char *kS2Addr = "10.99.0.2";
inline constexpr const char *kPort = "34567";       // r1 (and r2: the same port)
inline constexpr const char *kBoundPort = "34568";  // r3: bound elsewhere, not listening

// r1: probe time-out 2 s (r2: the same port, 30 s); activation counter 4 (act 5 s), deactivation
// counter 2 (deact 3 s). Monitors w0..w3 watch r1 with modes 0..3; wx
// watches an unknown resource, wf a resource of another type.
inline std::string description() {
    return "cluster lbpp\n"
           "network netns\n"
           "server s1\n"
           "server s2\n"
           "set /root/resource/lbpp/act/timeout 5\n"
           "set /root/resource/lbpp/deact/timeout 3\n"
           "group g1\n"
           "resource g1 lbpp r1\n"
           "resource g1 lbpp r2\n"
           "resource g1 lbpp r3\n"
           "resource g1 fip f1\n"
           "set /root/resource/lbpp@r1/parameters/port " + std::string(kPort) + "\n"
           "set /root/resource/lbpp@r1/parameters/timeout 2\n"
           "set /root/resource/lbpp@r2/parameters/port " + std::string(kPort) + "\n"
           "set /root/resource/lbpp@r2/parameters/timeout 30\n"
           "set /root/resource/lbpp@r3/parameters/port " + std::string(kBoundPort) + "\n"
           "set /root/resource/lbpp@r3/parameters/timeout 2\n"
           // r9: configured, but no object in the resource table
           "set /root/resource/lbpp@r9/parameters/port 34569\n"
           "set /root/resource/lbpp@r9/parameters/timeout 2\n"
           "monitor lbppw w0\nmonitor lbppw w1\nmonitor lbppw w2\nmonitor lbppw w3\n"
           "monitor lbppw wx\nmonitor lbppw wf\n"
           "set /root/monitor/lbppw@w0/target r1\nset /root/monitor/lbppw@w0/parameters/mode 0\n"
           "set /root/monitor/lbppw@w1/target r1\nset /root/monitor/lbppw@w1/parameters/mode 1\n"
           "set /root/monitor/lbppw@w2/target r1\nset /root/monitor/lbppw@w2/parameters/mode 2\n"
           "set /root/monitor/lbppw@w3/target r1\nset /root/monitor/lbppw@w3/parameters/mode 3\n"
           "set /root/monitor/lbppw@wx/target nosuch\nset /root/monitor/lbppw@wx/parameters/mode 0\n"
           "set /root/monitor/lbppw@wf/target f1\nset /root/monitor/lbppw@wf/parameters/mode 0\n";
}

// The shared record as the table tool shows it (hex of the free area, up
// to its last non-zero byte),
// decoded from its offsets: tick at 0 (8 bytes), pid at 8, flag at 12, in
// the machine's byte order.
struct Record {
    bool ok = false;
    int64_t tick = 0;
    int32_t pid = 0;
    int32_t flag = 0;
};

inline Record decode(std::string hex) {
    Record r;
    size_t nl = hex.rfind('\n');  // the tool's answer is the last line
    if (nl != std::string::npos) hex = hex.substr(nl + 1);
    if (hex.size() % 2 != 0 || hex.find_first_not_of("0123456789abcdef") != std::string::npos)
        return r;
    if (hex.size() < 32) hex.append(32 - hex.size(), '0');  // the tool leaves out trailing zero bytes
    unsigned char b[16];
    for (int i = 0; i < 16; ++i) b[i] = static_cast<unsigned char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    std::memcpy(&r.tick, b + 0, 8);
    std::memcpy(&r.pid, b + 8, 4);
    std::memcpy(&r.flag, b + 12, 4);
    r.ok = true;
    return r;
}

class LabLbpp : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (geteuid() != 0) return;
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        lab_ = new vtq::test::TestLab;
        if (!lab_->create("lablbpp", description())) {
            error_ = lab_->error();
            delete lab_;
            lab_ = nullptr;
        }
    }
    static void TearDownTestSuite() {
        delete lab_;  // destroys the lab: its programs, holders and namespaces
        lab_ = nullptr;
    }
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root for the lab's namespaces";
        ASSERT_NE(lab_, nullptr) << "lab not made: " << error_;
    }

    static std::pair<int, std::string> on(const std::string &server, const std::string &cmd) {
        auto r = lab_->exec(server, cmd);
        return {r.status, r.output};
    }
    static int agent(const std::string &server, const std::string &action, const std::string &rsc = "r1") {
        return on(server, "vtqlbpp --" + action + " -r " + rsc + " -g g1").first;
    }
    static int monitor(const std::string &server, const std::string &mon) {
        return on(server, "vtqlbppw --monitor -n " + mon).first;
    }
    static Record record(const std::string &server, const std::string &rsc = "r1") {
        last_hex_ = lab_->shm_get(server, "rsc " + rsc + " free");
        return decode(last_hex_);
    }
    static std::string rsc_text(const std::string &server, const std::string &rsc = "r1") {
        return lab_->shm_get(server, "rsc " + rsc + " descript");
    }
    static std::string mon_text(const std::string &server, const std::string &mon) {
        return lab_->shm_get(server, "mon " + mon + " descript");
    }
    static std::vector<std::string> log_texts(const std::string &server, const std::string &module) {
        std::vector<std::string> out;
        for (const auto &l : vtq::test::file_lines(lab_->tree(server) + "/log/" + module + ".log")) {
            size_t p = l.find("] ");
            if (p == std::string::npos) continue;
            p = l.find(": ", l.find(' ', l.find(' ', p + 2) + 1));
            if (p != std::string::npos) out.push_back(l.substr(p + 2));
        }
        return out;
    }
    // vtqportchk run on `from` against `addr`:kPort.
    static int probe(const std::string &from, const std::string &addr, const std::string &port = kPort) {
        return on(from, "vtqportchk -h " + addr + " -p " + port + " -t 2").first;
    }
    // Waits (polling every 100 ms) until the process is gone or a zombie,
    // then reaps it when it is the test's child (it came back to the
    // subreaper). True when it is gone.
    static bool reap(pid_t pid, int seconds = 10) {
        if (pid <= 1) return true;
        auto until = Clock::now() + std::chrono::seconds(seconds);
        for (;;) {
            siginfo_t si{};
            if (waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG) == 0 && si.si_pid == pid) return true;
            if (!vtq::test::pid_exists(pid)) return true;
            if (Clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    // Stops r1's listener on a server by the pid in its record, if any.
    static void kill_listener(const std::string &server, const std::string &rsc = "r1") {
        Record r = record(server, rsc);
        if (r.ok && r.pid > 1) {
            vtq::test::signal_child(r.pid, SIGCONT);
            vtq::test::signal_child(r.pid, SIGKILL);
            reap(r.pid);
        }
    }
    // Polls the record until pred holds (every 200 ms, at most `seconds`);
    // the last record read.
    template <class P>
    static Record wait_record(const std::string &server, const std::string &rsc, P pred, int seconds) {
        auto until = Clock::now() + std::chrono::seconds(seconds);
        Record r;
        do {
            r = record(server, rsc);
            if (r.ok && pred(r)) return r;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        } while (Clock::now() < until);
        return r;
    }
    // The monitor's alive value made stale: the next run sees a moved tick.
    static void reset_alive(const std::string &server, const std::string &mon) {
        on(server, "vtqshm set mon " + mon + " alive 1");
    }

    static vtq::test::TestLab *lab_;
    static std::string error_;
    static std::string last_hex_;  // the tool's last answer, for failure messages
};
inline std::string LabLbpp::last_hex_;
inline vtq::test::TestLab *LabLbpp::lab_ = nullptr;
inline std::string LabLbpp::error_;

}  // namespace lab_lbpp
