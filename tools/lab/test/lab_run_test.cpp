// Runs the real vtqlab: servers with their own host names and IPC
// namespaces, readiness hand-over and stop forwarding.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "vtq_testproc.h"
#include "vtq_testtree.h"

namespace fs = std::filesystem;

namespace {

std::string lab_bin() { return std::string(VTQ_BIN_DIR) + "/vtqlab"; }

std::pair<int, std::string> sh(const std::string &cmd) {
    auto r = vtq::test::shell(cmd);
    return {r.status, r.output};
}

class Lab : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the lab needs root for its namespaces";
        char templ[] = "/tmp/vtqlabtest.XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        base_ = templ;
        dir_ = base_ + "/lab";
        std::ofstream(base_ + "/desc") << "cluster t\nserver s1\nserver s2\nserver s3\n";
        auto [rc, out] = sh(lab_bin() + " create " + dir_ + " " + base_ + "/desc");
        ASSERT_EQ(rc, 0) << out;
    }
    void TearDown() override {
        if (!dir_.empty()) sh(lab_bin() + " destroy " + dir_);
        if (!base_.empty()) fs::remove_all(base_);
    }
    std::string exec(const std::string &server, const std::string &cmd) {
        return sh(lab_bin() + " exec " + dir_ + " " + server + " -- " + cmd).second;
    }
    std::string base_, dir_;
};

TEST_F(Lab, ServersHaveOwnHostNamesAndIpcNamespaces) {
    EXPECT_EQ(exec("s1", "hostname"), "s1\n");
    EXPECT_EQ(exec("s3", "hostname"), "s3\n");
    // a segment made on s2 is not seen on s1 or s3
    exec("s2", "ipcmk -M 4096");
    EXPECT_NE(exec("s2", "ipcs -m").find("4096"), std::string::npos);
    EXPECT_EQ(exec("s1", "ipcs -m").find("4096"), std::string::npos);
    EXPECT_EQ(exec("s3", "ipcs -m").find("4096"), std::string::npos);
    // every server has its own tree with its own address in the configuration
    std::ifstream conf(dir_ + "/s2/etc/vtq.conf");
    std::string text((std::istreambuf_iterator<char>(conf)), {});
    EXPECT_NE(text.find("<path>" + dir_ + "/s2</path>"), std::string::npos);
    EXPECT_NE(text.find("<info>127.0.0.2</info>"), std::string::npos);
}

TEST_F(Lab, RunTakesReadinessAndForwardsStop) {
    std::string out = base_ + "/out";
    std::string script =
        "trap 'echo stopped; exit 7' USR1; echo host=$(hostname); kill -USR1 $PPID; while :; do sleep 0.05; done";
    vtq::test::Process run;
    ASSERT_TRUE(run.start({.argv = {lab_bin(), "run", dir_, "s3", "--ready", "USR1", "--ready-file", base_ + "/ready",
                                    "--", "sh", "-c", script},
                           .out = out}));
    for (int i = 0; i < 200 && !fs::exists(base_ + "/ready"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_TRUE(fs::exists(base_ + "/ready"));
    run.signal(SIGUSR1);
    EXPECT_EQ(run.wait_exit(std::chrono::seconds(30)), 7);
    std::ifstream in(out);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find("host=s3"), std::string::npos) << text;
    EXPECT_NE(text.find("READY"), std::string::npos) << text;
    EXPECT_NE(text.find("stopped"), std::string::npos) << text;
}

TEST_F(Lab, MissingReadinessTimesOut) {
    auto [rc, out] = sh(lab_bin() + " run " + dir_ + " s1 --ready USR1 --ready-timeout 1 -- sleep 30");
    EXPECT_EQ(rc, 124) << out;
    EXPECT_NE(out.find("no readiness signal"), std::string::npos);
}

}  // namespace
