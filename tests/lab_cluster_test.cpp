// A lab cluster of three servers: own host names, own shared-memory tables,
// and a program on one server reaching another server's API server by name.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vtq_testproc.h"
#include "vtq_testtree.h"

namespace fs = std::filesystem;

namespace {

const std::string kBin = VTQ_BIN_DIR;

std::pair<int, std::string> sh(const std::string &cmd) {
    auto r = vtq::test::shell(cmd, vtq::test::kSlowCommandLimit);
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
        create_out_ = out;
    }
    void TearDown() override {
        if (server_) server_->stop(SIGTERM);
        server_.reset();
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
        fs::remove(out);
        vtq::test::ProcessOptions po;
        po.argv = {kBin + "/vtqlab", "run", lab_, server};
        po.argv.insert(po.argv.end(), args.begin(), args.end());
        po.out = out;
        server_ = std::make_unique<vtq::test::Process>();
        ASSERT_TRUE(server_->start(po));
        for (int i = 0; i < 1200; ++i) {
            std::ifstream in(out);
            std::string text((std::istreambuf_iterator<char>(in)), {});
            if (text.find(ready_word) != std::string::npos) return;
            if (server_->exited()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        FAIL() << args.back() << " did not come up on " << server;
    }
    // Sends SIGUSR1 to the program through its lab parent; answers its exit code.
    // -1 when no program was started (or its start failed).
    int stop() {
        int rc = server_ ? server_->stop(SIGUSR1) : -1;
        server_.reset();
        return rc;
    }
    std::string base_, lab_, create_out_;
    std::unique_ptr<vtq::test::Process> server_;  // vtqlab run of the program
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
    // a peer talk reaches the talk server: "group end" answers 1, big-endian
    auto talk = on("s1", "vtqapiraw -s s2 0 0000000f").second;
    EXPECT_NE(talk.find("result: 0x00000000"), std::string::npos) << talk;
    EXPECT_NE(talk.find("00 00 00 01"), std::string::npos) << talk;
    EXPECT_EQ(stop(), 0);
    std::ifstream in(lab_ + "/s2/log/ibsv.log");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find("initialization was completed."), std::string::npos);
    EXPECT_EQ(text.find("every peer connection will be refused"), std::string::npos) << "the lab gave it a key";
}

}  // namespace

namespace {

std::string file_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::string hex(const std::string &s) {
    static const char *d = "0123456789abcdef";
    std::string h;
    for (unsigned char c : s) {
        h += d[c >> 4];
        h += d[c & 15];
    }
    return h;
}

// Every server of a lab holds the same fresh key, root's and readable by root
// only; peers with it talk both ways, a server with another key is refused
// both ways; the key is in no file of the lab but the key files, in no
// output and on no command line.
TEST_F(LabCluster, ServersShareAFreshRootOnlyClusterKey) {
    std::string key = file_text(lab_ + "/s1/etc/cluster.key");
    ASSERT_EQ(32u, key.size());
    for (const char *s : {"s1", "s2", "s3"}) {
        std::string path = lab_ + "/" + s + "/etc/cluster.key";
        struct stat st{};
        ASSERT_EQ(0, lstat(path.c_str(), &st)) << s;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << s;
        EXPECT_EQ(0u, st.st_uid) << s;
        EXPECT_EQ(0600u, st.st_mode & 07777) << s;
        EXPECT_EQ(key, file_text(path)) << s;
        // the configuration can hold the witness password: root's alone too
        struct stat cs{};
        ASSERT_EQ(0, lstat((lab_ + "/" + s + "/etc/vtq.conf").c_str(), &cs)) << s;
        EXPECT_TRUE(S_ISREG(cs.st_mode)) << s;
        EXPECT_EQ(0u, cs.st_uid) << s;
        EXPECT_EQ(0600u, cs.st_mode & 07777) << s;
    }
    // Another lab has another key.
    std::ofstream(base_ + "/desc2") << "cluster d\nserver t1\n";
    auto [rc, out] = sh(kBin + "/vtqlab create " + base_ + "/lab2 " + base_ + "/desc2");
    ASSERT_EQ(rc, 0) << out;
    EXPECT_NE(key, file_text(base_ + "/lab2/t1/etc/cluster.key"));
    sh(kBin + "/vtqlab destroy " + base_ + "/lab2");

    vtq::test::Child s1, s3;
    ASSERT_TRUE(s3.start({kBin + "/vtqlab", "run", lab_, "s3", "--", "vtqapi_echosv", "--config"}));
    ASSERT_TRUE(s1.start({kBin + "/vtqlab", "run", lab_, "s1", "--", "vtqapi_echosv", "--config"}));
    for (auto [from, to] : {std::pair{"s1", "s3"}, std::pair{"s3", "s1"}}) {
        auto [r, o] = on(from, std::string("vtqapiraw -s ") + to + " 0 0a0b0c0d");
        EXPECT_EQ(r, 0) << from << " -> " << to << ": " << o;
        EXPECT_NE(o.find("0a 0b 0c 0d"), std::string::npos) << o;
    }

    // Nowhere but in the key files: not in the lab's files, not in what the
    // lab printed, not on the command line of any process.
    const std::string h = hex(key);
    // (bin/ holds hard links to the built programs, which cannot hold a key
    // made at lab creation; reading them all only costs time)
    for (auto it = fs::recursive_directory_iterator(lab_); it != fs::recursive_directory_iterator(); ++it) {
        const auto &e = *it;
        if (e.is_directory() && e.path().filename() == "bin") {
            it.disable_recursion_pending();
            continue;
        }
        if (!e.is_regular_file() || e.path().filename() == "cluster.key") continue;
        std::string t = file_text(e.path().string());
        EXPECT_EQ(t.find(key), std::string::npos) << e.path();
        EXPECT_EQ(t.find(h), std::string::npos) << e.path();
    }
    EXPECT_EQ(create_out_.find(h), std::string::npos);
    EXPECT_EQ(create_out_.find(key), std::string::npos);
    for (const auto &e : fs::directory_iterator("/proc")) {
        std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmd = file_text(e.path().string() + "/cmdline");
        EXPECT_EQ(cmd.find(key), std::string::npos) << "pid " << name;
        EXPECT_EQ(cmd.find(h), std::string::npos) << "pid " << name;
    }

    // s3 gets a key of its own: neither direction works any more, and s3
    // logs the refused peer.
    std::string other(32, 'x');
    std::ifstream("/dev/urandom", std::ios::binary).read(other.data(), 32);
    std::ofstream(lab_ + "/s3/etc/cluster.key", std::ios::binary | std::ios::trunc) << other;
    for (auto [from, to] : {std::pair{"s1", "s3"}, std::pair{"s3", "s1"}}) {
        auto [r, o] = on(from, std::string("vtqapiraw -s ") + to + " 0 0a0b0c0d");
        EXPECT_EQ(r, 2) << from << " -> " << to << ": " << o;
    }
    bool logged = false;
    for (int i = 0; i < 100 && !logged; ++i) {
        logged = file_text(lab_ + "/s3/log/apisv.log").find("connection from 127.0.0.1 refused: ") != std::string::npos;
        if (!logged) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(logged) << file_text(lab_ + "/s3/log/apisv.log");
    s1.stop();
    s3.stop();
}

}  // namespace

namespace {

// Programs installed deeper than bin/ (as the system-resource agent's are)
// find their server's tree: its tables and its configuration.
TEST_F(LabCluster, ProgramBelowHaSraBinUsesItsServersTree) {
    if (!fs::exists(kBin + "/vtqshm")) GTEST_SKIP() << "no table tool built";
    std::string deep = lab_ + "/s1/ha/sra/bin";
    fs::create_directories(deep);
    for (const char *p : {"vtqshm", "vtqapiraw"}) fs::create_hard_link(lab_ + "/s1/bin/" + p, deep + "/" + p);
    ASSERT_EQ(on("s1", "vtqshm set server s2 state 4").first, 0);
    EXPECT_EQ(on("s1", deep + "/vtqshm get server s2 state").second, "4\n");
    ASSERT_EQ(on("s1", deep + "/vtqshm set server s3 state 1").first, 0);
    EXPECT_EQ(on("s1", "vtqshm get server s3 state").second, "1\n");
    // s3's address and the lab's port come from s1's configuration
    start("s3", {"--", "vtqapi_echosv", "--config"}, "ready");
    auto [rc, out] = on("s1", deep + "/vtqapiraw -s s3 0 0a0b");
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("0a 0b"), std::string::npos) << out;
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
