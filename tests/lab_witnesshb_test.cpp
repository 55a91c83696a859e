// The witness heartbeat agent on a lab server, started by vtqlab as its
// parent would: readiness by SIGUSR2, statuses in that server's own node
// table, stop by SIGUSR1 passed on by the lab, with and without down notices.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vtq_testlab.h"
#include "vtq_testtree.h"
#include "vtq_testsignal.h"

namespace fs = std::filesystem;

namespace {

// Gives an empty string when the file can't be opened.
std::string slurp(const std::string &path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Runs a single agent at a time on one of three servers. The fixture starts no witness server, so
// the tests look at what the agent writes to its node table at start-up and what it logs up to its
// end. Each test may seed the table with vtqshm, then calls start(), reads values with get(), and
// calls stop() before it reads the log.
class LabWitness : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the lab needs root for its namespaces";
        std::string desc = "cluster c\nserver s1\nserver s2\nserver s3\n"
                           "heartbeat witnesshb w1\nheartbeat witnesshb w2\n"
                           "set /root/cluster/heartbeat/timeout 30000\n"
                           "set /root/cluster/heartbeat/interval 3000\n"
                           "set /root/cluster/delaywarn/heartbeat 80\n";
        // Both heartbeats get the same connection settings and differ only in their device number,
        // set below.
        for (const char *r : {"w1", "w2"}) {
            std::string k = std::string("set /root/heartbeat/witnesshb@") + r;
            desc += k + "/host 127.0.0.1\n" + k + "/port 9\n" + k + "/requesturi /hb\n" + k + "/http_timeout 5\n";
        }
        // The device numbers decide who uses which heartbeat: w1 has device 300, listed by s1 and
        // s2, and w2 has device 301, listed by s3 alone.
        desc += "set /root/heartbeat/witnesshb@w1/device 300\nset /root/heartbeat/witnesshb@w2/device 301\n"
                "set /root/server@s1/device@300/info 1\nset /root/server@s2/device@300/info 1\n"
                "set /root/server@s3/device@301/info 1\n";
        ASSERT_TRUE(testlab_.create("vtqwitness", desc)) << testlab_.error();
        base_ = testlab_.base();
        lab_ = testlab_.dir();
    }
    void TearDown() override {
        // agent_ is null when no start was tried or stop() has already run. Otherwise the agent
        // must end before its tree is destroyed.
        if (agent_) agent_->stop(SIGTERM);
        agent_.reset();
        testlab_.destroy();
    }
    std::pair<int, std::string> on(const std::string &server, const std::string &cmd) {
        auto r = testlab_.exec(server, cmd);
        return {r.status, r.output};
    }
    // A failed assertion returns from this helper only, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to end the test. agent_ is set before the attempt, which lets
    // TearDown() clean up after a failed one.
    void start(const std::string &server) {
        vtq::test::LabRunOptions opt;
        opt.ready_signal = SIGUSR2;
        opt.ready_timeout = 60;
        agent_ = std::make_unique<vtq::test::LabRun>();
        ASSERT_TRUE(agent_->start(testlab_, server, {"vtqwitnesshb"}, opt))
            << "vtqwitnesshb did not come up on " << server << ": " << agent_->output();
    }
    // Without an agent the result is -1, which can't pass for the exit code 0 the tests expect.
    int stop() {
        if (!agent_) return -1;
        int rc = agent_->stop(SIGUSR1, std::chrono::seconds(60));
        agent_.reset();
        return rc;
    }
    std::string get(const std::string &server, const std::string &what) { return on(server, "vtqshm get " + what).second; }
    vtq::test::TestLab testlab_;
    std::string base_, lab_;
    std::unique_ptr<vtq::test::LabRun> agent_;
};

TEST_F(LabWitness, NormalStartOnServerTwoThenStop) {
    ASSERT_NO_FATAL_FAILURE(start("s2"));
    // s2's table: w1 used by s1 and s2 (down until proven alive, resource
    // unknown), not by s3; w2 not used on s2 at all
    EXPECT_EQ(get("s2", "hb w1 sv 0"), "2\n");
    // sv 1 is s2 itself: even the agent's own server begins as down.
    EXPECT_EQ(get("s2", "hb w1 sv 1"), "2\n");
    EXPECT_EQ(get("s2", "hb w1 sv 2"), "15\n");
    EXPECT_EQ(get("s2", "hb w1 state"), "9\n");
    // Device 301 is listed for s3 only, so on s2 each entry of w2 reads 15, the value that sv 2
    // has for w1.
    for (const char *id : {"0", "1", "2"}) EXPECT_EQ(get("s2", std::string("hb w2 sv ") + id), "15\n") << id;
    EXPECT_EQ(get("s2", "hb w2 state"), "15\n");
    // another server's table is untouched
    EXPECT_NE(get("s1", "hb w1 state"), "9\n");
    EXPECT_EQ(stop(), 0);
    // Read after stop(), so that lines written while the agent shuts down are included.
    std::string log = slurp(lab_ + "/s2/log/witnesshb.log");
    EXPECT_NE(log.find("hostname=s2"), std::string::npos);
    // This test never turns downnotify on, in contrast to the one below.
    EXPECT_NE(log.find("down_notify : NO"), std::string::npos);
}

TEST_F(LabWitness, ResumeOnAnActiveClusterAndStopWithDownNotices) {
    // The table is filled before the agent starts, because the agent picks its start mode from
    // what it finds there.
    ASSERT_EQ(on("s1", "vtqshm set node waitstat 1").first, 0);
    ASSERT_EQ(on("s1", "vtqshm set hb w1 sv 0 1").first, 0);
    ASSERT_EQ(on("s1", "vtqshm set hb w1 state 3").first, 0);
    ASSERT_EQ(on("s1", "vtqshm downnotify on").first, 0);
    ASSERT_NO_FATAL_FAILURE(start("s1"));
    // The normal start above gives 2 and 9 for these two entries, so reading 1 and 3 shows that
    // the seeded values were kept and not reset.
    EXPECT_EQ(get("s1", "hb w1 sv 0"), "1\n");
    EXPECT_EQ(get("s1", "hb w1 state"), "3\n");
    EXPECT_EQ(stop(), 0);
    std::string log = slurp(lab_ + "/s1/log/witnesshb.log");
    EXPECT_NE(log.find("w1: RESUME mode"), std::string::npos);
    // Follows from the downnotify command given before the start.
    EXPECT_NE(log.find("down_notify : YES"), std::string::npos);
}

}  // namespace
