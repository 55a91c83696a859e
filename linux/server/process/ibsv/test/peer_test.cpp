// The talk client's per-peer rules on their own, with a hand-moved clock:
// shared talks, the back-off window with its one try, and the rate limit of
// the failed-talk lines.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "rc_peer.h"

namespace {

using rcpeer::Clock;
using rcpeer::Outcome;
using rcpeer::PeerTalks;
using namespace std::chrono_literals;

constexpr int kDown = 0x1000011;

struct Fixture {
    PeerTalks peers;
    Clock::time_point t = Clock::time_point{} + 1000s;
    std::atomic<int> talks{0};
    Fixture() {
        peers.set_clock([this] { return t; });
        peers.set_backoff(5000ms);
        peers.set_line_interval(60000ms);
    }
    Clock::time_point limit() { return Clock::now() + 30s; }
    Outcome run(const std::string &host, Outcome answer) {
        return peers.run(host, "k", limit(), [&] {
            ++talks;
            return answer;
        });
    }
};

Outcome ok() { return Outcome{}; }
Outcome lost() {
    Outcome o;
    o.result = kDown;
    o.lost = true;
    return o;
}
Outcome refusal() {
    Outcome o;
    o.result = 0x8000010;  // the peer answered with a refusal: not lost
    return o;
}

TEST(IbsvPeer, CallersAskingTheSameShareOneTalk) {
    Fixture f;
    std::promise<void> release;
    auto gate = release.get_future().share();
    auto leader = std::async(std::launch::async, [&] {
        return f.peers.run("s3", "same", f.limit(), [&] {
            ++f.talks;
            gate.wait();
            Outcome o;
            o.reply = {1, 2, 3};
            return o;
        });
    });
    while (f.talks.load() == 0) std::this_thread::sleep_for(1ms);
    std::vector<std::future<Outcome>> followers;
    for (int i = 0; i < 3; ++i)
        followers.push_back(std::async(std::launch::async, [&] {
            return f.peers.run("s3", "same", f.limit(), [&] {
                ++f.talks;
                return Outcome{};
            });
        }));
    // Another request to the same server, and the same request to another
    // server, are talks of their own.
    auto other = f.peers.run("s3", "other", f.limit(), [&] { return Outcome{}; });
    auto elsewhere = f.peers.run("s2", "same", f.limit(), [&] { return Outcome{}; });
    EXPECT_EQ(other.result, 0);
    EXPECT_EQ(elsewhere.result, 0);
    for (int i = 0; i < 3000 && f.peers.waiters("s3") < 3; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(f.peers.waiters("s3"), 3);
    release.set_value();
    EXPECT_EQ(leader.get().reply, (std::vector<unsigned char>{1, 2, 3}));
    for (auto &fu : followers) EXPECT_EQ(fu.get().reply, (std::vector<unsigned char>{1, 2, 3}));
    EXPECT_EQ(f.talks.load(), 1);
    EXPECT_EQ(f.peers.waiters("s3"), 0);
}

TEST(IbsvPeer, AWaiterGivesUpAtItsLimit) {
    Fixture f;
    std::promise<void> release;
    auto gate = release.get_future().share();
    auto leader = std::async(std::launch::async, [&] {
        return f.peers.run("s3", "k", f.limit(), [&] {
            ++f.talks;
            gate.wait();
            return Outcome{};
        });
    });
    while (f.talks.load() == 0) std::this_thread::sleep_for(1ms);
    const auto t0 = Clock::now();
    Outcome o = f.peers.run("s3", "k", Clock::now() + 200ms, [&] { return Outcome{}; });
    EXPECT_EQ(o.result, kDown);
    EXPECT_LT(Clock::now() - t0, 10s);
    release.set_value();
    EXPECT_EQ(leader.get().result, 0);
}

// After a lost exchange: answered at once for the window, then one try;
// whatever the try gives decides the next window.
TEST(IbsvPeer, BackOffWindowAndItsOneTry) {
    struct Case {
        const char *name;
        Outcome try_outcome;
        bool window_after;
    };
    const Case cases[] = {
        {"try answered", ok(), false},
        {"try refused by the peer", refusal(), false},
        {"try lost again", lost(), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        EXPECT_EQ(f.run("s3", lost()).result, kDown);
        EXPECT_EQ(f.talks.load(), 1);
        EXPECT_TRUE(f.peers.backing_off("s3"));
        f.t += 4900ms;
        Outcome in_window = f.run("s3", ok());
        EXPECT_TRUE(in_window.refused);
        EXPECT_EQ(in_window.result, kDown);
        EXPECT_EQ(f.talks.load(), 1);
        EXPECT_EQ(f.run("s2", ok()).result, 0) << "another server is not held back";
        f.talks = 0;
        f.t += 200ms;
        // The window is over: this caller tries; while it does, the others
        // are still answered at once.
        Outcome during{};
        Outcome tried = f.peers.run("s3", "k", f.limit(), [&] {
            ++f.talks;
            during = f.run("s3", ok());
            return c.try_outcome;
        });
        EXPECT_EQ(tried.result, c.try_outcome.result);
        EXPECT_TRUE(during.refused);
        EXPECT_EQ(f.talks.load(), 1);
        EXPECT_EQ(f.peers.backing_off("s3"), c.window_after);
        f.run("s3", ok());
        EXPECT_EQ(f.talks.load(), c.window_after ? 1 : 2);
    }
}

TEST(IbsvPeer, NoWindowWhenTheBackOffIsZero) {
    Fixture f;
    f.peers.set_backoff(0ms);
    f.run("s3", lost());
    f.run("s3", lost());
    EXPECT_EQ(f.talks.load(), 2);
    EXPECT_FALSE(f.peers.backing_off("s3"));
}

TEST(IbsvPeer, ResetForgetsTheWindows) {
    Fixture f;
    f.run("s3", lost());
    f.peers.reset();
    EXPECT_FALSE(f.peers.backing_off("s3"));
    EXPECT_EQ(f.run("s3", ok()).result, 0);
    EXPECT_EQ(f.talks.load(), 2);
}

TEST(IbsvPeer, FailedTalkLinesFirstThenACountPerInterval) {
    Fixture f;
    int held = -1;
    EXPECT_TRUE(f.peers.fail_line_due("s3", &held));
    EXPECT_EQ(held, 0);
    for (int i = 0; i < 90; ++i) {
        f.t += 100ms;
        EXPECT_FALSE(f.peers.fail_line_due("s3", &held));
    }
    EXPECT_TRUE(f.peers.fail_line_due("s2", &held)) << "each peer has its own limit";
    f.t += 51s;
    EXPECT_TRUE(f.peers.fail_line_due("s3", &held));
    EXPECT_EQ(held, 90);
    EXPECT_FALSE(f.peers.fail_line_due("s3", &held));
    // A talk that goes through ends the failing state: the next failure
    // is written at once.
    EXPECT_EQ(f.peers.recovered("s3"), 1);
    EXPECT_EQ(f.peers.recovered("s3"), -1);
    EXPECT_TRUE(f.peers.fail_line_due("s3", &held));
    EXPECT_EQ(held, 0);
}

}  // namespace
