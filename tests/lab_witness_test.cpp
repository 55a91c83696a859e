// A lab cluster of three servers that watch each other through the witness
// server of the tools: each server runs vtqwitnesshb under vtqlab as its
// parent would, all post to one vtqwitness, and each publishes in its own
// node table what the witness tells about the others.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "vtq_testlab.h"
#include "vtq_testtree.h"
#include "vtq_testsignal.h"

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;
const std::string kBin = VTQ_BIN_DIR;

// A file that can't be opened reads as an empty string, so a missing log makes a later find() fail
// instead of throwing.
std::string slurp(const std::string &path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Each agent that start() launches is kept in agents_ under its server's name until stop() or
// TearDown() ends it. Tests change the lab by signals, vtqshm commands or the witness control
// file, then poll the servers' node tables through get() and until().
class LabThroughWitness : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip leaves SetUp() but TearDown() still runs, here with agents_ empty and no lab
        // created.
        if (geteuid() != 0) GTEST_SKIP() << "the lab needs root for its namespaces";
        ASSERT_TRUE(testlab_.prepare("vtqlabwit"));
        base_ = testlab_.base();
        lab_ = testlab_.dir();
        // The witness starts between prepare() and create(): its control file lives under base_,
        // and the description below needs the port it got.
        ASSERT_TRUE(witness_.start({kBin + "/vtqwitness", "--control", base_ + "/witness.ctl"}));
        std::string k = "set /root/heartbeat/witnesshb@w1";
        // All three servers list device 300, the device of w1, so each of them takes part in this
        // heartbeat. Ten intervals of 300 fit into the time-out of 3000.
        std::string desc = "cluster c\nserver s1\nserver s2\nserver s3\nheartbeat witnesshb w1\n"
                           "set /root/cluster/heartbeat/timeout 3000\n"
                           "set /root/cluster/heartbeat/interval 300\n"
                           "set /root/cluster/delaywarn/heartbeat 80\n" +
                           k + "/device 300\n" + k + "/host 127.0.0.1\n" + k + "/port " + std::to_string(witness_.port) +
                           "\n" + k + "/requesturi /hb\n" + k + "/http_timeout 1\n" +
                           "set /root/server@s1/device@300/info 1\nset /root/server@s2/device@300/info 1\n"
                           "set /root/server@s3/device@300/info 1\n";
        ASSERT_TRUE(testlab_.create(desc)) << testlab_.error();
    }
    void TearDown() override {
        // Agents are left here only when a test ended early. They go before the tree they run in
        // is destroyed, and the witness they post to goes last.
        for (auto &[s, run] : agents_) run->stop(SIGTERM);
        agents_.clear();
        testlab_.destroy();
        witness_.stop(SIGKILL);
    }
    void start(const std::string &server) {
        vtq::test::LabRunOptions opt;
        opt.ready_signal = SIGUSR2;
        opt.ready_timeout = 60;
        auto run = std::make_unique<vtq::test::LabRun>();
        bool up = run->start(testlab_, server, {"vtqwitnesshb"}, opt);
        std::string out = run->output();
        // Stored before the assertion, which returns from this function on failure, so that
        // TearDown() also stops an agent that never became ready.
        agents_[server] = std::move(run);
        ASSERT_TRUE(up) << out;
    }
    // Returns the agent's exit code, or -1 when none is held for that server. Erasing the entry
    // keeps TearDown() from stopping it a second time.
    int stop(const std::string &server) {
        auto it = agents_.find(server);
        if (it == agents_.end()) return -1;
        int rc = it->second->stop(SIGUSR1, 60s);
        agents_.erase(it);
        return rc;
    }
    // The output keeps its trailing newline, hence "1\n" in the comparisons. The command's exit
    // status is dropped.
    std::string get(const std::string &server, const std::string &what) {
        return testlab_.exec(server, "vtqshm get " + what).output;
    }
    // Polls every 50 ms and checks once more after the deadline, so a state reached during the
    // last sleep still counts.
    bool until(const std::function<bool()> &cond, std::chrono::seconds limit = 90s) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (cond()) return true;
            std::this_thread::sleep_for(50ms);
        }
        return cond();
    }
    std::string base_, lab_;
    vtq::test::Child witness_;
    vtq::test::TestLab testlab_;
    // Members are destroyed in reverse order, so the agents go before testlab_ and witness_.
    std::map<std::string, std::unique_ptr<vtq::test::LabRun>> agents_;
};

TEST_F(LabThroughWitness, ServersWatchEachOtherAndSeeAStopAndAFailingWitness) {
    for (const char *s : {"s1", "s2", "s3"}) start(s);
    // Sent only after the loop above has waited for the readiness of all three agents.
    for (auto &[s, run] : agents_) run->signal(SIGUSR2);  // the start signal, passed on by the lab
    // every server sees every server alive
    for (const char *s : {"s1", "s2", "s3"}) {
        ASSERT_TRUE(until([&] {
            // The sv index is one less than the server's number: sv 2 is s3. All four values must
            // hold in the same round.
            return get(s, "hb w1 sv 0") == "1\n" && get(s, "hb w1 sv 1") == "1\n" && get(s, "hb w1 sv 2") == "1\n" &&
                   get(s, "hb w1 state") == "0\n";
        })) << s << ": " << slurp(lab_ + "/" + s + "/log/witnesshb.log");
    }
    // s3 stops with a down notice: the others mark it down at once
    ASSERT_EQ(testlab_.exec("s3", "vtqshm downnotify on").status, 0);
    // s3 leaves agents_ here, so only s1 and s2 are left to stop at the end.
    EXPECT_EQ(stop("s3"), 0);
    for (const char *s : {"s1", "s2"}) {
        ASSERT_TRUE(until([&] { return get(s, "hb w1 sv 2") == "2\n"; })) << s;
        // State was 0 with all three alive, is 3 with only s3 down, and becomes 4 below when none
        // counts as alive.
        EXPECT_EQ(get(s, "hb w1 state"), "3\n") << s;
        EXPECT_EQ(get(s, "hb w1 sv 0"), "1\n") << s;
        // The flag was set in s3's own table only, so seeing it here shows that it reached the
        // other servers.
        EXPECT_EQ(get(s, "server s3 downnotify"), "1\n") << s;
    }
    // the witness answers 503: one time-out later everything is down on s1,
    // with event 3 and the code
    std::ofstream(base_ + "/witness.ctl") << "answer 503\n";
    // The temporary stream above is closed at the end of its statement, so the whole command is in
    // the control file before polling starts.
    ASSERT_TRUE(until([&] { return get("s1", "hb w1 state") == "4\n"; }));
    // sv 0 is s1 itself: without an answer from the witness, a server's own entry goes down too.
    EXPECT_EQ(get("s1", "hb w1 sv 0"), "2\n");
    EXPECT_EQ(get("s1", "hb w1 sv 1"), "2\n");
    EXPECT_NE(slurp(lab_ + "/s1/log/event.log").find("witnesshb 3: Witness heartbeat w1: the witness server answered "
                                                     "with HTTP status 503."),
              std::string::npos)
        << slurp(lab_ + "/s1/log/event.log");
    // The witness still answers 503 here, and the agents must end with exit code 0 all the same.
    EXPECT_EQ(stop("s1"), 0);
    EXPECT_EQ(stop("s2"), 0);
}

}  // namespace
