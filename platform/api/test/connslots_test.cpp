// Handshake slots and per-address line limits (connslots.h) on their own,
// with socket pairs standing for connections.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "connslots.h"

namespace {

using vtq::api::AddrLines;
using vtq::api::PendingSlots;

struct Pair {
    int fd[2] = {-1, -1};
    Pair() { socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd); }
    ~Pair() {
        close(fd[0]);
        close(fd[1]);
    }
    // The server's end was shut down: the client's end reads end of file.
    bool shut() const {
        pollfd p{fd[1], POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    }
};

// One address's full slots give way oldest silent first, then oldest; the
// others' slots stay; a full total refuses; what gave way leaves quietly.
TEST(PendingSlots, AFullAddressGivesWayOldestSilentFirst) {
    PendingSlots slots(5, 3);
    Pair c[8];
    auto a0 = slots.admit("a", c[0].fd[0]);
    auto a1 = slots.admit("a", c[1].fd[0]);
    auto a2 = slots.admit("a", c[2].fd[0]);
    ASSERT_TRUE(a0.id && a1.id && a2.id);
    EXPECT_FALSE(a2.displaced);
    slots.spoke(a0.id);  // the oldest is proving itself
    auto a3 = slots.admit("a", c[3].fd[0]);
    ASSERT_NE(a3.id, 0u);
    EXPECT_TRUE(a3.displaced);
    EXPECT_TRUE(a3.displaced_silent);
    EXPECT_EQ(a3.pending_source, 3);
    EXPECT_FALSE(c[0].shut());
    EXPECT_TRUE(c[1].shut()) << "the oldest silent one gives way";
    EXPECT_FALSE(slots.leave(a1.id)) << "it gave way";
    // another address: its own slots
    auto b0 = slots.admit("b", c[4].fd[0]);
    auto b1 = slots.admit("b", c[5].fd[0]);
    ASSERT_TRUE(b0.id && b1.id);
    EXPECT_EQ(slots.pending(), 5);
    // the total is full: a third address is refused, nobody gives way
    auto x = slots.admit("x", c[6].fd[0]);
    EXPECT_EQ(x.id, 0u);
    EXPECT_FALSE(c[4].shut() || c[5].shut() || c[0].shut() || c[2].shut() || c[3].shut());
    // all of "a" have spoken: the oldest of them gives way
    slots.spoke(a2.id);
    slots.spoke(a3.id);
    auto a4 = slots.admit("a", c[7].fd[0]);
    ASSERT_NE(a4.id, 0u);
    EXPECT_TRUE(a4.displaced);
    EXPECT_FALSE(a4.displaced_silent);
    EXPECT_TRUE(c[0].shut());
    EXPECT_FALSE(slots.leave(a0.id));
    EXPECT_TRUE(slots.leave(a2.id));
    EXPECT_EQ(slots.pending(), 4);
}

// The first line of an address is written, the next ones counted until the
// interval has passed; a count is also handed out on its own once due.
TEST(AddrLines, FirstLineThenACountPerInterval) {
    AddrLines lines(std::chrono::milliseconds(300));
    int held = -1;
    EXPECT_TRUE(lines.due("a", &held));
    EXPECT_EQ(held, 0);
    for (int i = 0; i < 50; ++i) EXPECT_FALSE(lines.due("a", &held));
    EXPECT_TRUE(lines.due("b", &held)) << "another address has a limit of its own";
    EXPECT_TRUE(lines.overdue().empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    EXPECT_TRUE(lines.due("a", &held));
    EXPECT_EQ(held, 50);
    EXPECT_FALSE(lines.due("a", &held));
    EXPECT_FALSE(lines.due("a", &held));
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    auto due = lines.overdue();
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].first, "a");
    EXPECT_EQ(due[0].second, 2);
}

}  // namespace
