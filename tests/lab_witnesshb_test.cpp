// The witness heartbeat agent on a lab server, started by vtqlab as its
// parent would: readiness by SIGUSR2, statuses in that server's own node
// table, stop by SIGUSR1 passed on by the lab, with and without down notices.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "vtq_testtree.h"
#include "vtq_testsignal.h"

namespace fs = std::filesystem;

namespace {

const std::string kBin = VTQ_BIN_DIR;

std::pair<int, std::string> sh(const std::string &cmd) {
    auto r = vtq::test::shell(cmd, vtq::test::kSlowCommandLimit);
    return {r.status, r.output};
}

std::string slurp(const std::string &path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

class LabWitness : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the lab needs root for its namespaces";
        char templ[] = "/tmp/vtqwitness.XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        base_ = templ;
        lab_ = base_ + "/lab";
        std::string desc = "cluster c\nserver s1\nserver s2\nserver s3\n"
                           "heartbeat witnesshb w1\nheartbeat witnesshb w2\n"
                           "set /root/cluster/heartbeat/timeout 30000\n"
                           "set /root/cluster/heartbeat/interval 3000\n"
                           "set /root/cluster/delaywarn/heartbeat 80\n";
        for (const char *r : {"w1", "w2"}) {
            std::string k = std::string("set /root/heartbeat/witnesshb@") + r;
            desc += k + "/host 127.0.0.1\n" + k + "/port 9\n" + k + "/requesturi /hb\n" + k + "/http_timeout 5\n";
        }
        desc += "set /root/heartbeat/witnesshb@w1/device 300\nset /root/heartbeat/witnesshb@w2/device 301\n"
                "set /root/server@s1/device@300/info 1\nset /root/server@s2/device@300/info 1\n"
                "set /root/server@s3/device@301/info 1\n";
        std::ofstream(base_ + "/desc") << desc;
        auto [rc, out] = sh(kBin + "/vtqlab create " + lab_ + " " + base_ + "/desc");
        ASSERT_EQ(rc, 0) << out;
    }
    void TearDown() override {
        if (agent_ > 0) {
            vtq::test::signal_child(agent_, SIGTERM);
            waitpid(agent_, nullptr, 0);
        }
        if (!lab_.empty()) sh(kBin + "/vtqlab destroy " + lab_);
        if (!base_.empty()) fs::remove_all(base_);
    }
    std::pair<int, std::string> on(const std::string &server, const std::string &cmd) {
        return sh(kBin + "/vtqlab exec " + lab_ + " " + server + " -- " + cmd);
    }
    void start(const std::string &server) {
        std::string out = base_ + "/" + server + ".out";
        agent_ = fork();
        ASSERT_GE(agent_, 0);
        if (agent_ == 0) {
            freopen(out.c_str(), "w", stdout);
            execl((kBin + "/vtqlab").c_str(), "vtqlab", "run", lab_.c_str(), server.c_str(), "--ready", "USR2",
                  "--ready-timeout", "60", "--", "vtqwitnesshb", static_cast<char *>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 2400; ++i) {
            if (slurp(out).find("READY") != std::string::npos) return;
            int st;
            if (waitpid(agent_, &st, WNOHANG) == agent_) {
                agent_ = -1;
                FAIL() << "the agent ended before its readiness: " << slurp(out);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        FAIL() << "vtqwitnesshb did not come up on " << server;
    }
    int stop() {
        if (agent_ <= 0) return -1;  // never kill(-1, ...)
        vtq::test::signal_child(agent_, SIGUSR1);
        int st = 0;
        waitpid(agent_, &st, 0);
        agent_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    std::string get(const std::string &server, const std::string &what) { return on(server, "vtqshm get " + what).second; }
    std::string base_, lab_;
    pid_t agent_ = -1;
};

TEST_F(LabWitness, NormalStartOnServerTwoThenStop) {
    ASSERT_NO_FATAL_FAILURE(start("s2"));
    // s2's table: w1 used by s1 and s2 (down until proven alive, resource
    // unknown), not by s3; w2 not used on s2 at all
    EXPECT_EQ(get("s2", "hb w1 sv 0"), "2\n");
    EXPECT_EQ(get("s2", "hb w1 sv 1"), "2\n");
    EXPECT_EQ(get("s2", "hb w1 sv 2"), "15\n");
    EXPECT_EQ(get("s2", "hb w1 state"), "9\n");
    for (const char *id : {"0", "1", "2"}) EXPECT_EQ(get("s2", std::string("hb w2 sv ") + id), "15\n") << id;
    EXPECT_EQ(get("s2", "hb w2 state"), "15\n");
    // another server's table is untouched
    EXPECT_NE(get("s1", "hb w1 state"), "9\n");
    EXPECT_EQ(stop(), 0);
    std::string log = slurp(lab_ + "/s2/log/witnesshb.log");
    EXPECT_NE(log.find("hostname=s2"), std::string::npos);
    EXPECT_NE(log.find("down_notify : NO"), std::string::npos);
}

TEST_F(LabWitness, ResumeOnAnActiveClusterAndStopWithDownNotices) {
    ASSERT_EQ(on("s1", "vtqshm set node waitstat 1").first, 0);
    ASSERT_EQ(on("s1", "vtqshm set hb w1 sv 0 1").first, 0);
    ASSERT_EQ(on("s1", "vtqshm set hb w1 state 3").first, 0);
    ASSERT_EQ(on("s1", "vtqshm downnotify on").first, 0);
    ASSERT_NO_FATAL_FAILURE(start("s1"));
    EXPECT_EQ(get("s1", "hb w1 sv 0"), "1\n");
    EXPECT_EQ(get("s1", "hb w1 state"), "3\n");
    EXPECT_EQ(stop(), 0);
    std::string log = slurp(lab_ + "/s1/log/witnesshb.log");
    EXPECT_NE(log.find("w1: RESUME mode"), std::string::npos);
    EXPECT_NE(log.find("down_notify : YES"), std::string::npos);
}

}  // namespace
