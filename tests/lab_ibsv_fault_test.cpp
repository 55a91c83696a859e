// Status of the information base server while a peer fails, on three lab
// servers with networks of their own and short time-outs (talk 2 s, connect
// 1 s, back-off 8 s): a frozen, cut off or killed s3 never holds up answers
// about others, a wait on it ends at the talk time-out from the daemon's
// start on, callers asking at once share one wait, the back-off answers at
// once, and s3 is asked again on the first talk after the window.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "lab_ibsv.h"

namespace {

using namespace lab_ibsv;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kTalkTimeout = 2s;
constexpr auto kBackoff = 8s;

// One lab for the whole program (its network takes a while to make); the
// daemons are started afresh for every test.
class LabIbsvFault : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (geteuid() != 0 || vtq::test::shell("ip netns list").status != 0) return;
        lab_ = new vtq::test::TestLab;
        if (!lab_->create("vtqlabibsvft", "cluster c\nnetwork netns\nserver s1\nserver s2\nserver s3\n"
                                          "heartbeat lankhb hb1\ngroup g1\nset /root/cluster/heartbeat/timeout 5000\n"
                                          "set /root/cluster/api/timeout 2\nset /root/ibsv/apiconnto 1\n"
                                          "set /root/ibsv/backoff 8\nset /root/ibsv/log/level 63\n"))
            error_ = lab_->error();
    }
    static void TearDownTestSuite() {
        delete lab_;
        lab_ = nullptr;
    }
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the lab needs root for its namespaces";
        if (lab_ == nullptr) GTEST_SKIP() << "iproute2 with network namespaces is missing";
        ASSERT_TRUE(error_.empty()) << error_;
        for (const char *on_ : {"s1", "s2", "s3"})
            for (const char *s : {"s1", "s2", "s3"}) shm(on_, std::string("set server ") + s + " state 1");
        for (const char *s : {"s1", "s2", "s3"}) {
            std::filesystem::remove(lab_->tree(s) + "/log/ibsv.log");
            ASSERT_NO_FATAL_FAILURE(start(s));
        }
        // s1 talks to s3 once, so that it holds a connection to it.
        EXPECT_TRUE(eventually([&] { return state_of("s1", "s3").first == 1u; })) << log("s1");
        ASSERT_EQ(request("s1", 88).result, 0u);  // and holds nothing cached
    }
    void TearDown() override {
        if (lab_ == nullptr) return;
        if (runs_.count("s3") != 0) vtq::test::signal_child(runs_["s3"]->program_pid(), SIGCONT);
        if (cut_) cut("s3", true);
        for (auto &r : runs_) r.second->kill_program();
        runs_.clear();
    }

    void start(const std::string &s) {
        auto run = std::make_unique<vtq::test::LabRun>();
        ASSERT_TRUE(run->start(*lab_, s, {"vtqibsv"})) << "vtqibsv did not start on " << s << ": " << run->output();
        runs_[s] = std::move(run);
    }
    bool signal_daemon(const std::string &s, int sig) {
        auto it = runs_.find(s);
        return it != runs_.end() && vtq::test::signal_child(it->second->program_pid(), sig);
    }
    void kill_daemon(const std::string &s) {
        auto it = runs_.find(s);
        if (it == runs_.end()) return;
        it->second->kill_program();
        runs_.erase(it);
    }
    void shm(const std::string &s, const std::string &args) {
        auto r = lab_->exec(s, "vtqshm " + args);
        ASSERT_EQ(r.status, 0) << args << ": " << r.output;
    }
    // One request on a server through the raw client; result and reply.
    Reply request(const std::string &s, int code, const Bytes &in = {}) {
        static std::atomic<int> n{0};
        const std::string of = lab_->base() + "/reply" + std::to_string(++n);
        std::string cmd = "vtqapiraw -q -e -o " + of + " " + std::to_string(code);
        if (!in.empty()) cmd += " " + hex(in);
        auto r = lab_->exec(s, cmd);
        Reply out;
        out.out = r.output;
        auto at = r.output.find("result: 0x");
        if (r.status == 0 && at != std::string::npos) out.result = std::stoul(r.output.substr(at + 10, 8), nullptr, 16);
        const std::string d = file_text(of);
        out.data.assign(d.begin(), d.end());
        std::filesystem::remove(of);
        return out;
    }
    // Request 23 about one server on `on`: its state (0xffffffff when the
    // request failed) and how long the daemon took to answer (as the raw
    // client measured it, so that starting the client does not count).
    std::pair<uint32_t, Clock::duration> state_of(const std::string &on, const std::string &srv) {
        Reply r = request(on, 23, text(srv, 256));
        Clock::duration took = 1h;
        auto at = r.out.find("elapsed: ");
        if (at != std::string::npos) took = std::chrono::milliseconds(std::stol(r.out.substr(at + 9)));
        if (r.result != 0 || r.data.size() != 4 + 568) return {0xffffffff, took};
        return {host32(r.data, 4 + 564), took};
    }
    std::string log(const std::string &s) { return file_text(lab_->tree(s) + "/log/ibsv.log"); }
    int count(const std::string &s, const std::string &what) {
        const std::string l = log(s);
        int k = 0;
        for (size_t at = l.find(what); at != std::string::npos; at = l.find(what, at + 1)) ++k;
        return k;
    }
    void cut(const std::string &s, bool restore) {
        auto r = vtq::test::shell(lab_->bin() + "/vtqlab " + (restore ? "restore " : "cut ") + lab_->dir() + " " + s,
                                  vtq::test::kSlowCommandLimit);
        ASSERT_EQ(r.status, 0) << r.output;
        cut_ = !restore;
    }
    template <typename F>
    bool eventually(F f) {
        for (int i = 0; i < 100; ++i) {
            if (f()) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    static vtq::test::TestLab *lab_;
    static std::string error_;
    std::map<std::string, std::unique_ptr<vtq::test::LabRun>> runs_;
    bool cut_ = false;
};

vtq::test::TestLab *LabIbsvFault::lab_ = nullptr;
std::string LabIbsvFault::error_;

// Right after the start (no rebuild, no refresh yet), a talk to a frozen s3
// ends at the configured time-out, and a request about s2 made meanwhile is
// answered at once.
TEST_F(LabIbsvFault, FrozenPeerIsBoundedFromTheStartAndHoldsUpNobodyElse) {
    ASSERT_TRUE(signal_daemon("s3", SIGSTOP));
    auto slow = std::async(std::launch::async, [&] { return state_of("s1", "s3"); });
    std::this_thread::sleep_for(300ms);
    auto [s2, s2_took] = state_of("s1", "s2");
    EXPECT_EQ(s2, 1u);
    EXPECT_LT(s2_took, 1000ms) << "held up by the talk to s3";
    ASSERT_EQ(slow.wait_for(30s), std::future_status::ready);
    auto [s3, s3_took] = slow.get();
    EXPECT_EQ(s3, 9u) << log("s1");
    EXPECT_GE(s3_took, kTalkTimeout - 200ms);
    EXPECT_LT(s3_took, kTalkTimeout + 1000ms);
}

// Eight callers at once during a freeze all answer within the time-out (one
// shared wait, not eight in a row); then, for the back-off window, s3 is
// answered at once without being asked; after SIGCONT and the window, the
// next talk asks it again.
TEST_F(LabIbsvFault, ConcurrentCallersShareOneWaitThenBackOffThenRecovery) {
    ASSERT_TRUE(signal_daemon("s3", SIGSTOP));
    std::vector<std::future<std::pair<uint32_t, Clock::duration>>> asks;
    for (int i = 0; i < 8; ++i) asks.push_back(std::async(std::launch::async, [&] { return state_of("s1", "s3"); }));
    for (auto &a : asks) {
        ASSERT_EQ(a.wait_for(60s), std::future_status::ready);
        auto [st, took] = a.get();
        EXPECT_EQ(st, 9u);
        EXPECT_LT(took, kTalkTimeout + 1000ms) << "a caller waited for another's talk, then its own";
    }

    const int held = count("s1", "is in its back-off window");
    auto [st, took] = state_of("s1", "s3");
    EXPECT_EQ(st, 9u);
    EXPECT_LT(took, 1000ms);
    EXPECT_GT(count("s1", "is in its back-off window"), held) << "s3 was asked in its window";

    ASSERT_TRUE(signal_daemon("s3", SIGCONT));
    std::this_thread::sleep_for(kBackoff + 300ms);
    EXPECT_EQ(state_of("s1", "s3").first, 1u) << log("s1");
    EXPECT_NE(count("s1", "talks to s3 go through again"), 0);
}

// A cut link: the wait ends at the time-out, the window answers at once, and
// the restored link brings s3 back after the window. Answers about s2 stay
// quick throughout.
TEST_F(LabIbsvFault, CutLinkThenRestore) {
    ASSERT_NO_FATAL_FAILURE(cut("s3", false));
    auto [st, took] = state_of("s1", "s3");
    EXPECT_EQ(st, 9u);
    EXPECT_LT(took, kTalkTimeout + 1000ms);
    auto [s2, s2_took] = state_of("s1", "s2");
    EXPECT_EQ(s2, 1u);
    EXPECT_LT(s2_took, 1000ms);
    auto [again, again_took] = state_of("s1", "s3");
    EXPECT_EQ(again, 9u);
    EXPECT_LT(again_took, 1000ms);
    ASSERT_NO_FATAL_FAILURE(cut("s3", true));
    std::this_thread::sleep_for(kBackoff + 300ms);
    EXPECT_TRUE(eventually([&] { return state_of("s1", "s3").first == 1u; })) << log("s1");
}

// A killed peer answers at once as before; its failed talks are logged once,
// not once per request.
TEST_F(LabIbsvFault, KilledPeerAnswersAtOnceAndItsFailuresAreLoggedOnce) {
    const int before = count("s1", "rc_apiclw_rc_talk(s3");
    kill_daemon("s3");
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(request("s1", 88).result, 0u);  // nothing cached: every request talks
        auto [st, took] = state_of("s1", "s3");
        EXPECT_EQ(st, 9u);
        EXPECT_LT(took, 1000ms);
    }
    EXPECT_EQ(count("s1", "rc_apiclw_rc_talk(s3") - before, 1) << log("s1");
}

}  // namespace
