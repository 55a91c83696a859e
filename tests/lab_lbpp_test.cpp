// The probe-port trio on a lab of two servers with networks of their own:
// the agent vtqlbpp starts and stops the listener vtqlbppp, whose port is
// probed from the other server, and the monitor vtqlbppw judges it from the
// shared record. One lab for the whole program (registered as one test).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "lab_lbpp.h"

namespace lab_lbpp {
namespace {

// Clock ticks per second, needed to judge the record's tick differences in seconds: at 100 per
// second, a gap of 300 ticks is 3 seconds.
const long kTck = sysconf(_SC_CLK_TCK);
const std::string kP = kPort;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The kernel ends each argument in this file with a zero byte, so the last one is dropped and the
// others become spaces: "a", "-r", "r1" reads "a -r r1". A process that is gone gives an empty
// string, which then fails the comparison.
std::string cmdline(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string s((std::istreambuf_iterator<char>(in)), {});
    if (!s.empty() && s.back() == '\0') s.pop_back();
    std::replace(s.begin(), s.end(), '\0', ' ');
    return s;
}

// The cases share one lab and its ports, so a listener left by one case would make the next find
// its port in use. This class adds the cleanup between cases and the activation step they start
// from.
class Lbpp : public LabLbpp {
protected:
    // Every case leaves no listener behind, whatever failed.
    void TearDown() override {
        // GoogleTest calls TearDown even when SetUp skipped or failed, and then there may be no
        // lab to read records from.
        if (lab_ == nullptr || geteuid() != 0) return;
        for (const char *s : {"s1", "s2"})
            for (const char *r : {"r1", "r2", "r3"}) kill_listener(s, r);
    }
    // Activates r1 on s1 and answers the listener's pid (0 on failure).
    pid_t activate(const std::string &server = "s1", const std::string &rsc = "r1") {
        // The checks are EXPECT because ASSERT cannot be used in a function that returns a value.
        // A caller has to stop on 0 before it signals the pid: to kill(), 0 means the caller's own
        // process group.
        int rc = agent(server, "active", rsc);
        EXPECT_EQ(rc, 0) << rsc_text(server, rsc);
        Record r = record(server, rsc);
        return rc == 0 && r.ok && r.pid > 1 ? r.pid : 0;
    }
    static bool has(const std::vector<std::string> &texts, const std::string &t) {
        return std::find(texts.begin(), texts.end(), t) != texts.end();
    }
};

TEST_F(Lbpp, ActivationOpensThePortToTheOtherServerAndDeactivationClosesIt) {
    EXPECT_EQ(probe("s2", kS1Addr), 1) << "nothing listens before the activation";
    pid_t pid = activate();
    ASSERT_GT(pid, 1);
    EXPECT_EQ(rsc_text("s1"), "Success.");
    // The path lies in s1's own tree, so this also proves that the pid belongs to s1's listener
    // and was started with the agent's resource and group.
    EXPECT_EQ(cmdline(pid), lab_->tree("s1") + "/bin/vtqlbppp -r r1 -g g1");
    Record r = record("s1");
    EXPECT_GT(r.tick, 0);
    EXPECT_EQ(probe("s2", kS1Addr), 0);
    EXPECT_EQ(probe("s1", "127.0.0.1"), 0) << "every address of the server";

    auto texts = log_texts("s1", "lbpp");
    EXPECT_TRUE(has(texts, "r1      : Start listening. (pid=" + std::to_string(pid) + ",port=" + kP +
                               ",backlog=20)"));

    EXPECT_EQ(agent("s1", "deactive"), 0);
    EXPECT_EQ(rsc_text("s1"), "Success.");
    // The process is waited for before the record is read, so nothing it writes while ending can
    // change the values compared below.
    EXPECT_TRUE(reap(pid)) << "the listener ends on SIGUSR1";
    Record end = record("s1");
    EXPECT_GT(end.tick, 0);
    EXPECT_EQ(end.pid, 0);
    EXPECT_EQ(end.flag, 0);
    EXPECT_EQ(probe("s2", kS1Addr), 1);
    EXPECT_EQ(agent("s1", "deactive"), 0) << "pid 0: nothing to stop";
}

TEST_F(Lbpp, MissingProbeSetsTheFlagAndAConnectionClearsIt) {
    pid_t pid = activate();
    ASSERT_GT(pid, 1);
    // The probe time-out is 2 s, so 8 s leaves room for a loaded machine. If the flag never comes,
    // the last record read is returned and the next check fails.
    Record r = wait_record("s1", "r1", [](const Record &x) { return x.flag == 1; }, 8);
    EXPECT_EQ(r.flag, 1) << last_hex_;
    EXPECT_EQ(r.pid, pid);
    EXPECT_TRUE(has(log_texts("s1", "lbpp"), "r1      : Listening port " + kP + " has timed out."));
    // From the log's own times: the first time-out comes the probe time-out
    // (2 s) after the start of listening, not earlier.
    double started = -1, timed_out = -1;
    // The log also holds lines of listeners from earlier cases. The bracket and the colon keep pid
    // 123 from matching 1234 or 4123.
    const std::string pid_text = "[" + std::to_string(pid) + ":";
    for (const auto &l : vtq::test::file_lines(lab_->tree("s1") + "/log/lbpp.log")) {
        if (l.find(pid_text) == std::string::npos || l.size() < 23) continue;
        // The time of day starts at column 11 and ends at column 22, hence the minimum length of
        // 23. For example, 12:01:05.250 gives 43200 + 60 + 5.25 = 43265.25 seconds.
        double t = std::stoi(l.substr(11, 2)) * 3600 + std::stoi(l.substr(14, 2)) * 60 + std::stod(l.substr(17, 6));
        if (l.find("Start listening.") != std::string::npos) started = t;
        // Only the first time-out counts; a later one would make the measured wait too long.
        if (l.find("has timed out.") != std::string::npos && timed_out < 0) timed_out = t;
    }
    ASSERT_GE(started, 0);
    ASSERT_GE(timed_out, 0);
    EXPECT_GE(timed_out - started, 1.9);
    EXPECT_LE(timed_out - started, 4.0);

    EXPECT_EQ(probe("s2", kS1Addr), 0);
    r = record("s1");
    EXPECT_EQ(r.flag, 0) << "one connection clears it";
    EXPECT_EQ(r.pid, pid);
}

TEST_F(Lbpp, Monitor) {
    const std::string closed = "Port " + kP + " is closed.";
    const std::string failed = "Monitoring port " + kP + " failed.";
    const std::string stopped = "Monitoring port " + kP + " is stopped.";
    const std::string timedout = "Timeout of waiting port " + kP + " occurred.";

    // Sixteen zero bytes cover tick, pid and flag. An earlier case may have left the pid of a
    // killed listener, which would give a different text than "closed".
    on("s1", "vtqshm set rsc r1 freehex " + std::string(32, '0'));  // as no activation left it
    // A dead listener also gives 4 further down, so only the text tells the two states apart.
    EXPECT_EQ(monitor("s1", "w0"), 4) << "pid 0: not active here";
    EXPECT_EQ(mon_text("s1", "w0"), closed);
    EXPECT_EQ(monitor("s1", "wx"), 190) << "unknown target";
    EXPECT_EQ(mon_text("s1", "wx"), "Internal error. (status=33)");
    EXPECT_EQ(monitor("s1", "wf"), 190) << "target of another type";
    EXPECT_EQ(mon_text("s1", "wf"), "Internal error. (status=33)");

    pid_t pid = activate();
    ASSERT_GT(pid, 1);
    EXPECT_EQ(monitor("s1", "w0"), 0);
    EXPECT_EQ(mon_text("s1", "w0"), "Success.");

    // Two runs while the listener's heartbeat stands still: the second sees
    // the same tick. The listener is held stopped meanwhile (it is this
    // test's child), so no heartbeat falls between the runs however slowly
    // a loaded machine starts them; the record read before and after the
    // runs shows it.
    {
        ASSERT_TRUE(vtq::test::signal_child(pid, SIGSTOP));
        const std::string w = lab_->tree("s1") + "/bin/vtqlbppw --monitor -n w0";
        const std::string get = lab_->tree("s1") + "/bin/vtqshm get rsc r1 free";
        // One shell runs everything, so the output is the first record, then the status of the
        // second monitor run, then the record again.
        auto out = on("s1", "sh -c '" + get + "; " + w + "; " + w + "; echo rc=$?; " + get + "'").second;
        vtq::test::signal_child(pid, SIGCONT);
        size_t rc_at = out.find("rc=");
        ASSERT_NE(rc_at, std::string::npos) << out;
        // The trailing newlines must go: decode() takes what follows the last newline, and an
        // empty rest would be padded to an all-zero record that counts as ok.
        std::string last = out.substr(out.find('\n', rc_at) + 1);
        while (!last.empty() && last.back() == '\n') last.pop_back();
        Record before = decode(out.substr(0, out.find('\n')));
        Record after = decode(last);
        ASSERT_TRUE(before.ok && after.ok) << out;
        EXPECT_EQ(after.tick, before.tick) << out;
        EXPECT_EQ(std::atoi(out.c_str() + rc_at + 3), 189) << out;
        EXPECT_EQ(mon_text("s1", "w0"), stopped);
    }

    // No probe within the time-out: judged by the mode.
    Record r = wait_record("s1", "r1", [](const Record &x) { return x.flag == 1; }, 8);
    ASSERT_EQ(r.flag, 1) << last_hex_;
    struct Case {
        const char *mon;
        int code;
        std::string text;
    };
    // The same record, with flag 1, is judged four ways: mode 0 ignores the flag, modes 1 and 2
    // report the time-out with different codes, and mode 3 ends in an internal error.
    const Case cases[] = {
        {"w0", 0, "Success."},
        {"w1", 105, timedout},
        {"w2", 5, timedout},
        {"w3", 189, "Internal error. (status=99)"},
    };
    for (const auto &c : cases) {
        // Without this, a run that meets the tick already seen by the monitor's previous run would
        // report a stopped listener (189) and hide the mode's own result.
        reset_alive("s1", c.mon);
        EXPECT_EQ(monitor("s1", c.mon), c.code) << c.mon;
        EXPECT_EQ(mon_text("s1", c.mon), c.text) << c.mon;
    }

    // A stopped listener: its heartbeat stalls.
    ASSERT_TRUE(vtq::test::signal_child(pid, SIGSTOP));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The first run must see a moved tick to pass, and it then remembers the frozen one. Four
    // seconds later, more than one 3-second heartbeat, the second run finds it unchanged. Monitor
    // w0 is used because its mode ignores the time-out flag.
    reset_alive("s1", "w0");
    EXPECT_EQ(monitor("s1", "w0"), 0);
    std::this_thread::sleep_for(std::chrono::seconds(4));
    EXPECT_EQ(monitor("s1", "w0"), 189);
    EXPECT_EQ(mon_text("s1", "w0"), stopped);
    vtq::test::signal_child(pid, SIGCONT);

    // A killed listener leaves its pid behind.
    ASSERT_TRUE(vtq::test::signal_child(pid, SIGKILL));
    // A killed child keeps its pid as a zombie until it is reaped, so the monitor could otherwise
    // still find the process.
    ASSERT_TRUE(reap(pid));
    EXPECT_EQ(record("s1").pid, pid);
    EXPECT_EQ(monitor("s1", "w0"), 4);
    EXPECT_EQ(mon_text("s1", "w0"), failed);
    EXPECT_EQ(agent("s1", "deactive"), 0) << "the listener is gone already";
}

TEST_F(Lbpp, StoppedListenerIsKilledAfterTheCounter) {
    pid_t pid = activate();
    ASSERT_GT(pid, 1);
    // A stopped process cannot act on SIGUSR1, but SIGKILL ends it even so; this forces the agent
    // past its polite request.
    ASSERT_TRUE(vtq::test::signal_child(pid, SIGSTOP));
    auto t0 = Clock::now();
    EXPECT_EQ(agent("s1", "deactive"), 0);
    EXPECT_GE(since(t0), 1.5) << "SIGKILL only after the deactivation counter (2)";
    EXPECT_TRUE(reap(pid, 5));
    EXPECT_EQ(record("s1").pid, pid) << "a killed listener's pid stays until the next activation";
    auto texts = log_texts("s1", "lbpp");
    EXPECT_TRUE(has(texts, "r1      : Sent SIGKILL to vtqlbppp. (pid=" + std::to_string(pid) + ")"));
}

TEST_F(Lbpp, PortAlreadyUsed) {
    pid_t pid = activate();
    ASSERT_GT(pid, 1);
    // The agent reports 5 when the port is already served, unlike the 10 it gives when its
    // listener fails to start.
    EXPECT_EQ(agent("s1", "active", "r2"), 5);
    EXPECT_EQ(rsc_text("s1", "r2"), "Port " + kP + " is already used.");
    EXPECT_EQ(record("s1", "r2").pid, 0);
}

TEST_F(Lbpp, PortBoundButNotListening) {
    vtq::test::LabRun holder;
    vtq::test::LabRunOptions opt;
    opt.ready_signal = 0;
    opt.ready_word = "ready";
    opt.ready_timeout = 30;
    // The port must be bound before the agent runs, or the listener could take it and the
    // activation would succeed.
    ASSERT_TRUE(holder.start(*lab_, "s1", {"vtqtestport", "bind", kBoundPort}, opt)) << holder.output();
    auto t0 = Clock::now();
    EXPECT_EQ(agent("s1", "active", "r3"), 10);
    EXPECT_GE(since(t0), 3.5) << "the agent waits out its counter (4)";
    EXPECT_EQ(rsc_text("s1", "r3"), "Failed to start the port " + std::string(kBoundPort) + " control process.");
    EXPECT_EQ(record("s1", "r3").pid, 0);
    auto texts = log_texts("s1", "lbpp");
    EXPECT_TRUE(has(texts, "r3      : lbppp_listen_port() failed. (ret=6)"));
    holder.stop(SIGTERM, std::chrono::seconds(10));  // vtqlab run passes it on
}

TEST_F(Lbpp, MissingListenerFailsAtOnce) {
    namespace fs = std::filesystem;
    const std::string bin = lab_->tree("s1") + "/bin/vtqlbppp";
    fs::rename(bin, bin + ".off");
    auto t0 = Clock::now();
    int rc = agent("s1", "active");
    double secs = since(t0);
    // The program is put back before any check, because the later cases run from the same tree.
    fs::rename(bin + ".off", bin);
    EXPECT_EQ(rc, 10);
    EXPECT_LT(secs, 3.9) << "no waiting out the counter (4 s)";
    EXPECT_EQ(rsc_text("s1"), "Failed to start the port " + kP + " control process.");
    bool logged = false;
    // The pid in the message is not known here, so only the start of the text is compared; rfind
    // with position 0 matches nowhere else.
    for (const auto &t : log_texts("s1", "lbpp")) logged = logged || t.rfind("r1      : execv() failed. (pid=", 0) == 0;
    EXPECT_TRUE(logged);
}

TEST_F(Lbpp, InvalidOptions) {
    const std::string name32(32, 'r');
    // In order: no group, an unknown action, an option where the resource name is due, a missing
    // last value, and a slash in the group name.
    const char *cases[] = {
        "vtqlbpp --active -r r1",
        "vtqlbpp --start -r r1 -g g1",
        "vtqlbpp --active -r -g g1 x",
        "vtqlbpp --active -g g1 -r",
        "vtqlbpp --active -r r1 -g a/b",
    };
    for (const char *c : cases) EXPECT_EQ(on("s1", c).first, 1) << c;
    EXPECT_EQ(on("s1", "vtqlbpp --active -r " + name32 + " -g g1").first, 1) << "a name too long for its field";
    // The monitor answers bad options with 190, as it does an unknown target, while the agent uses
    // 1.
    EXPECT_EQ(on("s1", "vtqlbppw --monitor -n a/b").first, 190);
    EXPECT_EQ(on("s1", "vtqlbppw --watch -n w0").first, 190);
    EXPECT_EQ(record("s1").pid, 0) << "no listener was started";
}

TEST_F(Lbpp, RecordThatCannotBeRead) {
    for (const char *action : {"active", "deactive"}) {
        EXPECT_EQ(agent("s1", action, "r9"), 99) << action;
        bool logged = false;
        // The inner code tells which action failed: "active" begins with a and expects 45,
        // "deactive" expects 44.
        for (const auto &t : log_texts("s1", "lbpp"))
            logged = logged || t == "r9      : inner error code: " + std::string(action[0] == 'a' ? "45" : "44");
        EXPECT_TRUE(logged) << action << ": the record of a resource the table lacks";
    }
}

// The record names a pid that now runs another program: deactivation
// leaves it alone and succeeds.
TEST_F(Lbpp, DeactivationLeavesAnotherProgramAlone) {
    pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        execl("/bin/sleep", "/bin/sleep", "30", static_cast<char *>(nullptr));
        // If the exec fails, _exit ends the child without running the test program's exit
        // handlers, which belong to the parent.
        _exit(127);
    }
    char hex[33];
    const uint32_t p = static_cast<uint32_t>(other);
    // The digits follow the record's layout: tick 1 in eight bytes, the pid with its low byte
    // first, then flag 0. Pid 4660 (0x1234) becomes 34120000. The 32 digits and the closing zero
    // fill the buffer exactly.
    std::snprintf(hex, sizeof hex, "0100000000000000%02x%02x%02x%02x00000000", p & 0xff, (p >> 8) & 0xff,
                  (p >> 16) & 0xff, (p >> 24) & 0xff);
    on("s1", std::string("vtqshm set rsc r1 freehex ") + hex);
    ASSERT_EQ(record("s1").pid, other);
    EXPECT_EQ(agent("s1", "deactive"), 0);
    EXPECT_EQ(rsc_text("s1"), "Success.");
    EXPECT_TRUE(vtq::test::pid_exists(other)) << "no signal to another program";
    siginfo_t si{};
    // An ended child holds its pid until reaped, so existence alone proves little. With WNOHANG, a
    // result of 0 and an untouched si_pid of 0 mean that it has not ended.
    EXPECT_EQ(waitid(P_PID, static_cast<id_t>(other), &si, WEXITED | WNOHANG), 0);
    EXPECT_EQ(si.si_pid, 0) << "still running";
    vtq::test::signal_child(other, SIGKILL);
    waitpid(other, nullptr, 0);
    // Cleared so that TearDown finds no pid to signal; this one is free for another process by
    // now.
    on("s1", "vtqshm set rsc r1 freehex " + std::string(32, '0'));
}

TEST_F(Lbpp, MoveToTheOtherServer) {
    pid_t pid = activate("s1");
    ASSERT_GT(pid, 1);
    EXPECT_EQ(probe("s2", kS1Addr), 0);
    EXPECT_EQ(agent("s1", "deactive"), 0);
    EXPECT_TRUE(reap(pid));
    pid_t pid2 = activate("s2");
    ASSERT_GT(pid2, 1);
    EXPECT_EQ(probe("s1", kS2Addr), 0);
    EXPECT_EQ(probe("s2", kS1Addr), 1) << "s1 no longer answers";
    EXPECT_EQ(agent("s2", "deactive"), 0);
    EXPECT_TRUE(reap(pid2));
}

TEST_F(Lbpp, HeartbeatIdleAndUnderFlood) {
    pid_t pid = activate("s1", "r2");  // probe time-out 30 s: only the heartbeat writes while idle
    ASSERT_GT(pid, 1);
    // Idle: a fresh tick every 3 seconds.
    std::vector<int64_t> ticks;
    auto t0 = Clock::now();
    while (since(t0) < 7.5) {
        int64_t t = record("s1", "r2").tick;
        // Only changes are kept, so 7.5 seconds should give about three values: the start and the
        // beats near 3 and 6 seconds. The ticks are the listener's own, so the polling interval
        // does not blur their distance.
        if (ticks.empty() || ticks.back() != t) ticks.push_back(t);
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    ASSERT_GE(ticks.size(), 3u);
    for (size_t i = 2; i < ticks.size(); ++i) {  // the first step may be the start
        EXPECT_GE(ticks[i] - ticks[i - 1], 2 * kTck);
        EXPECT_LE(ticks[i] - ticks[i - 1], 4 * kTck);
    }

    // Flooded for ten seconds from s2: no two observed ticks more than six
    // seconds apart, and the heartbeat goes on after the flood.
    std::string flood_out;
    // The command blocks for the whole flood, so it runs in a thread while this one watches the
    // record. Its output may be read only after the join.
    std::thread flood([&] { flood_out = on("s2", std::string("vtqtestport flood ") + kS1Addr + " " + kPort + " 10000").second; });
    auto last_change = Clock::now();
    int64_t last = record("s1", "r2").tick;
    double longest = 0;
    auto f0 = Clock::now();
    while (since(f0) < 10.5) {
        int64_t t = record("s1", "r2").tick;
        if (t != last) {
            longest = std::max(longest, since(last_change));
            last_change = Clock::now();
            last = t;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    flood.join();
    // The gap still open at the end counts too. A tick frozen from the fourth second on would
    // never reach the update in the loop, and the limit would not notice it.
    longest = std::max(longest, since(last_change));
    EXPECT_LE(longest, 6.0);
    EXPECT_EQ(flood_out.rfind("connections ", 0), 0u) << flood_out;
    // A flood that made no connection would prove nothing about the heartbeat under load.
    EXPECT_EQ(flood_out.find("connections 0 "), std::string::npos) << flood_out;
    int64_t after = record("s1", "r2").tick;
    // Five seconds exceed the 3-second interval, so a working heartbeat must move the tick at
    // least once.
    Record r = wait_record("s1", "r2", [after](const Record &x) { return x.tick != after; }, 5);
    EXPECT_NE(r.tick, after) << "the heartbeat stopped after the flood";
    EXPECT_EQ(r.pid, pid);
    EXPECT_EQ(agent("s1", "deactive", "r2"), 0);
    EXPECT_TRUE(reap(pid));
}

}  // namespace
}  // namespace lab_lbpp
