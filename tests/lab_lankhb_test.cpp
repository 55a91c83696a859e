// vtqlankhb on three lab servers with networks of their own: they see each
// other alive over real datagrams; a stopped agent is published down after
// the time-out and up again after its restart; a dying notice and a down
// notice reach the peers; a server whose link is cut goes down after the
// time-out and comes back when it is restored; forged heartbeat datagrams
// (unsigned, replayed) are dropped, also a recording played back after the
// receiving agent restarted.
#include <gtest/gtest.h>
#include <unistd.h>

#include "vtq_testlankhb.h"

namespace {

using namespace std::chrono_literals;
const std::string kBin = VTQ_BIN_DIR;

class LabLan : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the lab needs root for its namespaces";
        if (lanlab::sh("ip netns list").first != 0) GTEST_SKIP() << "iproute2 with network namespaces is missing";
        lab_ = std::make_unique<lanlab::Lab>(kBin, 4000, 400);
        ASSERT_TRUE(lab_->created()) << lab_->error();
    }
    void TearDown() override { lab_.reset(); }
    // Every server's view of server id `id`.
    bool all_see(const std::vector<std::string> &servers, int id, const std::string &state) {
        for (auto &s : servers)
            if (lab_->get(s, "hb lan1 sv " + std::to_string(id)) != state) return false;
        return true;
    }
    void start_all() {
        for (const char *s : {"s1", "s2", "s3"}) {
            ASSERT_TRUE(lab_->set_clstat(s, 1));
            ASSERT_TRUE(lab_->start(s)) << s;
            lab_->signal(s, SIGUSR2);
        }
    }
    std::unique_ptr<lanlab::Lab> lab_;
};

TEST_F(LabLan, ThreeServersStopRestartAndNotices) {
    ASSERT_NO_FATAL_FAILURE(start_all());
    const std::vector<std::string> all = {"s1", "s2", "s3"}, peers = {"s1", "s2"};
    // everybody online everywhere, every resource NORMAL
    for (int id = 0; id < 3; ++id)
        ASSERT_TRUE(lanlab::wait_for([&] { return all_see(all, id, "1"); }, 90s)) << id << "\n" << lab_->log("s1");
    for (auto &s : all) EXPECT_EQ(lab_->get(s, "hb lan1 state"), "0") << s;

    // forged datagrams from s3's address while s3 runs: an unsigned dying
    // notice, and a signed heartbeat sent three times (two replays); the
    // others drop them, log it, and still hear s3 through its own heartbeats
    std::string forge = "vtqhbdev_notice --port 29006 --rsc lan1 --me s3:2:" + lab_->address("s3") +
                        " --peer s1:0:" + lab_->address("s1") + " --peer s2:1:" + lab_->address("s2") +
                        " --count 3 --interval 50 --forge ";
    auto forged = lab_->on("s3", forge + "unsigned --kind dying");
    ASSERT_EQ(forged.first, 0) << forged.second;
    forged = lab_->on("s3", forge + "replay --kind heartbeat");
    ASSERT_EQ(forged.first, 0) << forged.second;
    for (auto &s : peers) {
        std::string hblog = lab_->tree(s) + "/log/hbdev.log";
        EXPECT_TRUE(lanlab::wait_for(
            [&] {
                std::string t = lanlab::slurp(hblog);
                return t.find("unsigned (the cluster key is in use)") != std::string::npos &&
                       t.find("replayed (sequence number already seen)") != std::string::npos;
            },
            30s))
            << s << ": " << lanlab::slurp(hblog);
        EXPECT_NE(lanlab::slurp(hblog).find("signed and checked with the cluster key"), std::string::npos) << s;
    }
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(all_see(all, 2, "1"));
    for (auto &s : peers) EXPECT_EQ(lab_->get(s, "server s3 downnotify"), "0") << s;
    EXPECT_NE(lanlab::slurp(lab_->tree("s2") + "/work/cmd.log").find("insmod [" + lab_->tree("s2") +
                                                                     "/drivers/khb/vtqkhb.ko] [g_major=10] [g_minor=253]"),
              std::string::npos);

    // s3's agent stops: the others publish it down after the time-out, CAUTION
    EXPECT_EQ(lab_->stop("s3"), 0);
    ASSERT_TRUE(lanlab::wait_for([&] { return all_see(peers, 2, "2"); }, 90s)) << lab_->log("s1");
    for (auto &s : peers) EXPECT_EQ(lab_->get(s, "hb lan1 state"), "3") << s;
    EXPECT_EQ(lab_->get("s1", "server s3 downnotify"), "0");  // a time-out records no notice
    // and up again after its restart
    ASSERT_TRUE(lab_->start("s3"));
    lab_->signal("s3", SIGUSR2);
    ASSERT_TRUE(lanlab::wait_for([&] { return all_see(peers, 2, "1"); }, 90s)) << lab_->log("s1");

    // a dying notice from s3 (its agent stopped first, so only the notice can do it)
    EXPECT_EQ(lab_->stop("s3"), 0);
    std::string notice = "vtqhbdev_notice --port 29006 --rsc lan1 --me s3:2:" + lab_->address("s3") +
                         " --peer s1:0:" + lab_->address("s1") + " --peer s2:1:" + lab_->address("s2") +
                         " --kind dying --count 2 --interval 50";
    auto [rc, out] = lab_->on("s3", notice);
    ASSERT_EQ(rc, 0) << out;
    ASSERT_TRUE(lanlab::wait_for([&] { return all_see(peers, 2, "2"); }, 30s)) << lab_->log("s1");
    for (auto &s : peers) EXPECT_EQ(lab_->get(s, "server s3 downnotify"), "2") << s;
    EXPECT_NE(lab_->log("s2").find("receive dying notify : rsc(lan1)/node(s3)"), std::string::npos);

    // a down notice: s3's cluster state goes to 2 with down notices wanted
    ASSERT_TRUE(lab_->start("s3"));
    lab_->signal("s3", SIGUSR2);
    ASSERT_TRUE(lanlab::wait_for([&] { return all_see(peers, 2, "1"); }, 90s)) << lab_->log("s1");
    ASSERT_EQ(lab_->on("s3", "vtqshm downnotify on").first, 0);
    ASSERT_TRUE(lab_->set_clstat("s3", 2));
    lab_->signal("s3", SIGUSR2);
    ASSERT_TRUE(lanlab::wait_for([&] { return all_see(peers, 2, "2"); }, 30s)) << lab_->log("s1");
    for (auto &s : peers) EXPECT_EQ(lab_->get(s, "server s3 downnotify"), "1") << s;
    EXPECT_NE(lab_->log("s1").find("receive down notify : rsc(lan1)/node(s3)"), std::string::npos);
    EXPECT_NE(lab_->log("s3").find("SEND_DOWNHB:success"), std::string::npos);

    // the whole server lost: its link cut, the others publish it down after the time-out
    ASSERT_TRUE(lab_->set_clstat("s3", 1));
    lab_->signal("s3", SIGUSR2);
    ASSERT_TRUE(lanlab::wait_for([&] { return all_see(peers, 2, "1"); }, 90s)) << lab_->log("s1");
    ASSERT_EQ(lanlab::sh(kBin + "/vtqlab cut " + lab_->dir() + " s3").first, 0);
    ASSERT_TRUE(lanlab::wait_for([&] { return all_see(peers, 2, "2"); }, 90s)) << lab_->log("s1");
    // and s3 sees the others down (its own time-out runs on its own clock)
    EXPECT_TRUE(lanlab::wait_for([&] { return lab_->get("s3", "hb lan1 sv 0") == "2"; }, 90s)) << lab_->log("s3");
    ASSERT_EQ(lanlab::sh(kBin + "/vtqlab restore " + lab_->dir() + " s3").first,
              0);
    ASSERT_TRUE(lanlab::wait_for([&] { return all_see(peers, 2, "1"); }, 90s)) << lab_->log("s1");

    // s3's heartbeats recorded while s1 takes them, played back after s3's
    // agent stopped and s1's restarted: s1 refuses them and keeps s3 down
    EXPECT_EQ(lab_->stop("s3"), 0);
    ASSERT_TRUE(lanlab::wait_for([&] { return all_see(peers, 2, "2"); }, 90s)) << lab_->log("s1");
    const std::string recording = "vtqhbdev_notice --port 29006 --rsc lan1 --me s3:2:" + lab_->address("s3") +
                                  " --peer s1:0:" + lab_->address("s1") +
                                  " --kind heartbeat --count 30 --interval 100 --forge sequence --session "
                                  "5e55105e55105e55";
    auto played = lab_->on("s3", recording);
    ASSERT_EQ(played.first, 0) << played.second;
    const std::string hblog = lab_->tree("s1") + "/log/hbdev.log";
    ASSERT_TRUE(lanlab::wait_for([&] { return lab_->get("s1", "hb lan1 sv 2") == "1"; }, 30s))
        << "not taken live\n" << played.second << lanlab::slurp(hblog) << lab_->log("s1");
    EXPECT_EQ(lab_->stop("s1"), 0);
    ASSERT_TRUE(lab_->start("s1"));
    lab_->signal("s1", SIGUSR2);
    ASSERT_TRUE(lanlab::wait_for([&] { return lab_->get("s1", "hb lan1 sv 1") == "1"; }, 90s)) << lab_->log("s1");
    ASSERT_TRUE(lanlab::wait_for([&] { return lab_->get("s1", "hb lan1 sv 2") == "2"; }, 90s)) << lab_->log("s1");
    auto replay_lines = [&] {
        const std::string t = lanlab::slurp(hblog);
        size_t n = 0;
        for (size_t at = t.find("replayed (sequence number already seen)"); at != std::string::npos;
             at = t.find("replayed (sequence number already seen)", at + 1))
            ++n;
        return n;
    };
    const size_t before = replay_lines();
    played = lab_->on("s3", recording);
    ASSERT_EQ(played.first, 0) << played.second;
    // within the time-out after the playback, while taken datagrams would show
    int online = 0;
    for (int i = 0; i < 15; ++i) {
        online += lab_->get("s1", "hb lan1 sv 2") != "2";
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ(online, 0) << "the recording played back showed s3 online";
    EXPECT_TRUE(lanlab::wait_for([&] { return replay_lines() > before; }, 30s)) << lanlab::slurp(hblog);
    ASSERT_TRUE(lab_->start("s3"));
    lab_->signal("s3", SIGUSR2);

    for (auto &s : all) EXPECT_EQ(lab_->stop(s), 0) << s;
}

}  // namespace
