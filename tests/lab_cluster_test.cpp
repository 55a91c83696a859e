// A lab cluster of three servers: own host names, own shared-memory tables,
// and a program on one server reaching another server's API server by name.
#include <gtest/gtest.h>

#include "vtq_testtree.h"
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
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
                                          "group g1\nresource g1 fip fip1\nmonitor psw m1\n"
                                          "heartbeat lankhb hb1\nset /root/cluster/heartbeat/timeout 30000\n";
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
    // Runs a program on a server in the background, as its parent would, and
    // waits until its output shows the given word.
    void start(const std::string &server, const std::vector<std::string> &args, const std::string &ready_word) {
        std::string out = base_ + "/" + server + ".out";
        server_ = fork();
        ASSERT_GE(server_, 0);
        if (server_ == 0) {
            freopen(out.c_str(), "w", stdout);
            std::vector<std::string> argv{kBin + "/vtqlab", "run", lab_, server};
            argv.insert(argv.end(), args.begin(), args.end());
            std::vector<char *> v;
            for (auto &a : argv) v.push_back(a.data());
            v.push_back(nullptr);
            execv(v[0], v.data());
            _exit(127);
        }
        for (int i = 0; i < 1200; ++i) {
            std::ifstream in(out);
            std::string text((std::istreambuf_iterator<char>(in)), {});
            if (text.find(ready_word) != std::string::npos) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        FAIL() << args.back() << " did not come up on " << server;
    }
    // Sends SIGUSR1 to the program through its lab parent; answers its exit code.
    int stop() {
        kill(server_, SIGUSR1);
        int st = 0;
        waitpid(server_, &st, 0);
        server_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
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
    start("s3", {"--", "vtqapi_echosv", "--config"}, "ready");
    auto [rc, out] = on("s1", "vtqapiraw -s s3 0 0a0b0c0d");
    ASSERT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("result: 0x00000000"), std::string::npos) << out;
    EXPECT_NE(out.find("0a 0b 0c 0d"), std::string::npos) << out;
    // s2 runs no server: asking it by name is a down peer, not a hang
    auto [rc2, out2] = on("s1", "vtqapiraw -s s2 -c 2 0 00");
    EXPECT_NE(rc2, 0);
}

}  // namespace

namespace {

// The information base server on a lab server, started as its parent would.
TEST_F(LabCluster, InformationBaseServerRunsOnALabServer) {
    start("s2", {"--ready", "USR1", "--ready-timeout", "60", "--", "vtqibsv"}, "READY");
    // an unserved code and a short input both answer RC_ERROR_OTHER with no reply
    for (const char *req : {"3", "23 00"}) {
        auto [rc, out] = on("s2", std::string("vtqapiraw ") + req);
        EXPECT_EQ(rc, 0) << out;
        EXPECT_NE(out.find("result: 0x08000010"), std::string::npos) << req << ": " << out;
    }
    // from another server only peer talks (code 0) pass: code 3 is refused by
    // the transport (AS_ERROR_PARAM) before the entry sees it
    EXPECT_NE(on("s1", "vtqapiraw -s s2 3").second.find("result: 0x02000002"), std::string::npos);
    // a peer talk reaches the entry (its handler comes later: RC_ERROR_OTHER)
    EXPECT_NE(on("s1", "vtqapiraw -s s2 0 00000000").second.find("result: 0x08000010"), std::string::npos);
    EXPECT_EQ(stop(), 0);
    std::ifstream in(lab_ + "/s2/log/ibsv.log");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find("initialization was completed."), std::string::npos);
}

}  // namespace

namespace {

// The servers' list of the information base server on a lab cluster: in
// priority-id order whatever the listing order, duplicate ids refused.
TEST_F(LabCluster, ServerListComesInPriorityIdOrder) {
    struct Case {
        const char *what;
        std::string priorities;  // "set" lines
        std::string result;      // the result line of request 11
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"ids 2, 0, 1 in listing order",
         "set /root/server@s1/priority 2\nset /root/server@s2/priority 0\nset /root/server@s3/priority 1\n",
         "result: 0x00000000", {"s2", "s3", "s1"}},
        {"two servers with id 0",
         "set /root/server@s1/priority 0\nset /root/server@s2/priority 0\nset /root/server@s3/priority 1\n",
         "result: 0x08000030", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        server_ = -1;
        if (!fs::exists(base_)) fs::create_directories(base_);
        std::ofstream(base_ + "/desc2") << "cluster c\nserver s1\nserver s2\nserver s3\nheartbeat lankhb hb1\n"
                                           "set /root/cluster/heartbeat/timeout 30000\n"
                                        << c.priorities;
        auto [rc, out] = sh(kBin + "/vtqlab create " + lab_ + " " + base_ + "/desc2");
        ASSERT_EQ(rc, 0) << out;
        start("s2", {"--ready", "USR1", "--ready-timeout", "60", "--", "vtqibsv"}, "READY");
        std::string reply = base_ + "/enum.bin";
        std::remove(reply.c_str());
        auto [rc2, out2] = on("s2", "vtqapiraw -o " + reply + " 11");
        EXPECT_EQ(rc2, 0) << out2;
        EXPECT_NE(out2.find(c.result), std::string::npos) << out2;
        std::ifstream in(reply, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        std::vector<std::string> names;
        if (bytes.size() >= 4) {
            unsigned num = 0;
            std::memcpy(&num, bytes.data(), 4);
            EXPECT_EQ(bytes.size(), 4 + 564u * num);
            for (unsigned i = 0; i < num && 4 + 564 * (i + 1) <= bytes.size(); ++i)
                names.emplace_back(bytes.data() + 4 + 564 * i);
        }
        EXPECT_EQ(names, c.names);
        EXPECT_EQ(stop(), 0);
    }
}

}  // namespace
