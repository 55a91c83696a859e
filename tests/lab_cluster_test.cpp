// A lab cluster of three servers: own host names, own shared-memory tables,
// and a program on one server reaching another server's API server by name.
#include <gtest/gtest.h>

#include "vtq_testtree.h"
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

const std::string kBin = VTQ_BIN_DIR;

std::pair<int, std::string> sh(const std::string &cmd) {
    auto r = vtq::test::shell(cmd);
    return {r.status, r.output};
}

class LabCluster : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the lab needs root for its namespaces";
        char templ[] = "/tmp/vtqcluster.XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        base_ = templ;
        lab_ = base_ + "/lab";
        std::ofstream(base_ + "/desc") << "cluster c\nserver s1\nserver s2\nserver s3\n"
                                          "group g1\nresource g1 fip fip1\nmonitor psw m1\n";
        auto [rc, out] = sh(kBin + "/vtqlab create " + lab_ + " " + base_ + "/desc");
        ASSERT_EQ(rc, 0) << out;
    }
    void TearDown() override {
        if (server_ > 0) {
            kill(server_, SIGTERM);
            waitpid(server_, nullptr, 0);
        }
        if (!lab_.empty()) sh(kBin + "/vtqlab destroy " + lab_);
        if (!base_.empty()) fs::remove_all(base_);
    }
    std::pair<int, std::string> on(const std::string &server, const std::string &cmd) {
        return sh(kBin + "/vtqlab exec " + lab_ + " " + server + " -- " + cmd);
    }
    // Runs a program on a server in the background, as its parent would.
    void start(const std::string &server, const std::string &prog, const std::string &ready_word) {
        std::string out = base_ + "/" + server + ".out";
        server_ = fork();
        ASSERT_GE(server_, 0);
        if (server_ == 0) {
            freopen(out.c_str(), "w", stdout);
            execl((kBin + "/vtqlab").c_str(), "vtqlab", "run", lab_.c_str(), server.c_str(), "--", prog.c_str(),
                  "--config", (char *)nullptr);
            _exit(127);
        }
        for (int i = 0; i < 200; ++i) {
            std::ifstream in(out);
            std::string text((std::istreambuf_iterator<char>(in)), {});
            if (text.find(ready_word) != std::string::npos) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        FAIL() << prog << " did not come up on " << server;
    }
    std::string base_, lab_;
    pid_t server_ = -1;
};

TEST_F(LabCluster, ThreeServersThreeHostNames) {
    for (const char *s : {"s1", "s2", "s3"}) EXPECT_EQ(on(s, "hostname").second, std::string(s) + "\n");
}

TEST_F(LabCluster, EachServerHasItsOwnTables) {
    if (!fs::exists(kBin + "/vtqshm")) GTEST_SKIP() << "no table tool built";
    // the lab seeded every server's tables with the cluster's objects
    for (const char *s : {"s1", "s2", "s3"}) {
        EXPECT_EQ(on(s, "vtqshm get server s3 id").second, "2\n") << s;
        EXPECT_EQ(on(s, "vtqshm get mon m1 state").first, 0) << s;
    }
    ASSERT_EQ(on("s1", "vtqshm set server s2 state 4").first, 0);
    ASSERT_EQ(on("s3", "vtqshm set server s2 state 1").first, 0);
    EXPECT_EQ(on("s1", "vtqshm get server s2 state").second, "4\n");
    EXPECT_EQ(on("s3", "vtqshm get server s2 state").second, "1\n");
    EXPECT_NE(on("s2", "vtqshm get server s2 state").second, "4\n");
}

TEST_F(LabCluster, ServerOneReachesServerThreeByName) {
    start("s3", "vtqapi_echosv", "ready");
    auto [rc, out] = on("s1", "vtqapiraw -s s3 0 0a0b0c0d");
    ASSERT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("result: 0x00000000"), std::string::npos) << out;
    EXPECT_NE(out.find("0a 0b 0c 0d"), std::string::npos) << out;
    // s2 runs no server: asking it by name is a down peer, not a hang
    auto [rc2, out2] = on("s1", "vtqapiraw -s s2 -c 2 0 00");
    EXPECT_NE(rc2, 0);
}

}  // namespace
