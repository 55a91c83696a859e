// The lab's own network: three servers, each in a network namespace of its
// own on the lab's bridge; a cut link is a real partition; nothing remains
// after the lab is removed.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "vtq_testtree.h"

namespace fs = std::filesystem;

namespace {

const std::string kLab = std::string(VTQ_BIN_DIR) + "/vtqlab";

vtq::test::CommandResult sh(const std::string &cmd) { return vtq::test::shell(cmd, vtq::test::kSlowCommandLimit); }

class LabNet : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the lab needs root for its namespaces";
        if (sh("ip netns list").status != 0) GTEST_SKIP() << "no iproute2 with network namespaces here";
        char templ[] = "/tmp/vtqlabnet.XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        base_ = templ;
        lab_ = base_ + "/lab";
        std::ofstream(base_ + "/desc") << "cluster n\nserver s1\nserver s2\nserver s3\nnetwork netns\n";
        auto r = sh(kLab + " create " + lab_ + " " + base_ + "/desc");
        ASSERT_EQ(r.status, 0) << r.output;
        std::ifstream in(lab_ + "/lab.net");
        std::string kw;
        in >> kw >> id_;
        ASSERT_EQ(kw, "id");
        ASSERT_EQ(id_.size(), 6u);
    }
    void TearDown() override {
        servers_.clear();
        if (!lab_.empty() && fs::exists(lab_)) sh(kLab + " destroy " + lab_);
        if (!base_.empty()) fs::remove_all(base_);
    }
    // vtqapiraw on `from` asking `to` by name: its exit code (0 answered, 2 unreachable).
    int ask(const std::string &from, const std::string &to, std::string *out = nullptr) {
        auto r = sh(kLab + " exec " + lab_ + " " + from + " -- vtqapiraw -c 2 -s " + to + " 0 0a0b0c");
        if (out) *out = r.output;
        return r.status;
    }
    // Interface and namespace names of the machine's own network that carry the lab's id.
    std::string traces_in_machine() {
        std::string found;
        for (const char *cmd : {"ip -o link show", "ip netns list"}) {
            std::istringstream in(sh(cmd).output);
            std::string line;
            while (std::getline(in, line))
                if (line.find(id_) != std::string::npos) found += line + "\n";
        }
        return found;
    }
    std::string base_, lab_, id_;
    std::vector<std::unique_ptr<vtq::test::Child>> servers_;
};

TEST_F(LabNet, SamePortOnOwnAddressesCutAndRestoreNothingLeft) {
    // every server binds the same (the policy's) port on its own address
    for (const char *s : {"s1", "s2", "s3"}) {
        servers_.push_back(std::make_unique<vtq::test::Child>());
        ASSERT_TRUE(servers_.back()->start({kLab, "run", lab_, s, "--", "vtqapi_echosv", "--config"})) << s;
        EXPECT_EQ(servers_.back()->port, servers_.front()->port) << s;
    }
    EXPECT_NE(sh(kLab + " exec " + lab_ + " s2 -- ip -o -4 addr show dev eth0").output.find("10.99.0.2/8"),
              std::string::npos);
    std::string out;
    EXPECT_EQ(ask("s1", "s2", &out), 0) << out;
    EXPECT_NE(out.find("0a 0b 0c"), std::string::npos) << out;
    EXPECT_EQ(ask("s3", "s1"), 0);
    // the lab's bridge and pairs are not in the machine's network (only the
    // lab's namespace names are listed while it lives)
    EXPECT_EQ(sh("ip -o link show").output.find(id_), std::string::npos) << traces_in_machine();

    // a cut link: s1 and the others no longer reach each other, the others still do
    auto cut = sh(kLab + " cut " + lab_ + " s1");
    ASSERT_EQ(cut.status, 0) << cut.output;
    EXPECT_EQ(ask("s1", "s2"), 2);
    EXPECT_EQ(ask("s1", "s3"), 2);
    EXPECT_EQ(ask("s2", "s1"), 2);
    EXPECT_EQ(ask("s2", "s3"), 0);

    // restored: s1 is back (its neighbours' addresses are learnt again, so
    // a first try may still fail)
    ASSERT_EQ(sh(kLab + " restore " + lab_ + " s1").status, 0);
    int rc = -1;
    for (int i = 0; i < 10 && rc != 0; ++i) rc = ask("s1", "s2");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(ask("s3", "s1"), 0);

    auto d = sh(kLab + " destroy " + lab_);
    ASSERT_EQ(d.status, 0) << d.output;
    EXPECT_FALSE(fs::exists(lab_));
    EXPECT_EQ(traces_in_machine(), "");
    // the servers were killed with the lab: their `vtqlab run` ends with
    // 128 + SIGKILL, or is killed itself when destroy reaches it first (it
    // lives in the server's namespaces too)
    for (auto &c : servers_) {
        int st = 0;
        pid_t r = 0;
        for (int i = 0; i < 300 && r == 0; ++i) {
            r = waitpid(c->pid, &st, WNOHANG);
            if (r == 0) usleep(100 * 1000);
        }
        ASSERT_EQ(r, c->pid) << "a server outlived its lab";
        c->pid = -1;
        EXPECT_TRUE((WIFEXITED(st) && WEXITSTATUS(st) == 128 + SIGKILL) ||
                    (WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL))
            << st;
    }
}

TEST_F(LabNet, UnknownServerAndLoopbackLabHaveNoLinkToCut) {
    auto r = sh(kLab + " cut " + lab_ + " s9");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("no server \"s9\""), std::string::npos) << r.output;
    std::ofstream(base_ + "/loop") << "server a\n";
    ASSERT_EQ(sh(kLab + " create " + base_ + "/loop.lab " + base_ + "/loop").status, 0);
    r = sh(kLab + " cut " + base_ + "/loop.lab a");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("no network of its own"), std::string::npos) << r.output;
    EXPECT_EQ(sh(kLab + " destroy " + base_ + "/loop.lab").status, 0);
}

}  // namespace
