// Handshake slots and per-address line limits (connslots.h) on their own,
// with socket pairs standing for connections.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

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
// others' slots stay; what gave way leaves quietly.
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

// Which pending connection gives way to a newcomer: `before` are the pending
// connections in order of accept (address, whether it has spoken, whether
// it came from a privileged port), `gives` the index of the one that must
// give way (-1: none).
struct Pending {
    const char *who;
    bool spoke;
    bool reserved = false;
};
struct SlotCase {
    const char *what;
    int all, source, addresses;
    std::vector<Pending> before;
    const char *newcomer;
    int gives;
    bool reserved = false;  // the newcomer's
};

const SlotCase kSlotCases[] = {
    {"own address full: its oldest silent one", 8, 3, 0, {{"a", true}, {"a", false}, {"a", false}, {"b", false}}, "a", 1},
    {"own address full, all spoke: its oldest", 8, 3, 0, {{"a", true}, {"a", true}, {"a", true}}, "a", 0},
    {"all full: the address holding the most gives way to a new one", 4, 3, 0,
     {{"a", false}, {"b", false}, {"b", false}, {"c", false}}, "d", 1},
    {"all full: the most's oldest silent one", 4, 3, 0, {{"a", false}, {"b", true}, {"b", false}, {"c", false}}, "d", 2},
    {"all full: the most's oldest when all spoke", 4, 3, 0, {{"a", false}, {"b", true}, {"b", true}, {"c", false}}, "d", 1},
    {"all full, own holds as many as the most: its own gives way", 4, 3, 0,
     {{"a", false}, {"a", false}, {"b", false}, {"b", false}}, "a", 0},
    {"all full, own holds fewer: the most gives way, not own", 4, 4, 0,
     {{"a", false}, {"b", false}, {"b", false}, {"b", false}}, "a", 1},
    {"all full, never an address with fewer than the newcomer's", 5, 4, 0,
     {{"c", false}, {"a", false}, {"a", false}, {"b", false}, {"b", false}}, "a", 1},
    {"all full, two hold the most: the one whose oldest came first", 4, 3, 0,
     {{"b", false}, {"a", false}, {"a", false}, {"b", false}}, "c", 0},
    {"not full: nobody gives way", 4, 3, 0, {{"a", false}, {"b", false}, {"c", false}}, "d", -1},
    {"the cap grows to every configured address's share", 4, 2, 3,
     {{"a", false}, {"a", false}, {"b", false}, {"b", false}}, "c", -1},
    {"a cap above the addresses' shares stays", 4, 1, 3, {{"a", false}, {"b", false}, {"c", false}, {"d", false}},
     "e", 0},
    // privileged ports (at most 4 pending per address)
    {"from a privileged port: in beside full slots", 4, 2, 0, {{"a", false}, {"a", false}, {"b", false}, {"b", false}},
     "a", -1, true},
    {"privileged ones are never taken for others, though their address holds the most", 3, 3, 0,
     {{"a", false, true}, {"a", false, true}, {"a", false}, {"b", false}, {"b", false}}, "c", 3},
    {"privileged ones do not count in their address's share", 8, 2, 0, {{"a", false, true}, {"a", false, true}, {"a", false}},
     "a", -1},
    {"an address's privileged slots full: its oldest silent privileged one", 8, 3, 0,
     {{"a", true, true}, {"a", false}, {"a", false, true}, {"a", false, true}, {"a", false, true}}, "a", 2, true},
    {"an address's privileged slots full, all spoke: its oldest privileged one", 8, 3, 0,
     {{"a", false}, {"a", true, true}, {"a", true, true}, {"b", false, true}, {"a", true, true}, {"a", true, true}}, "a", 1,
     true},
};

TEST(PendingSlots, WhichPendingConnectionGivesWayToANewcomer) {
    for (const auto &tc : kSlotCases) {
        SCOPED_TRACE(tc.what);
        PendingSlots slots(tc.all, tc.source);
        slots.set_addresses(tc.addresses);
        std::vector<std::unique_ptr<Pair>> c;
        std::vector<uint64_t> ids;
        for (const auto &p : tc.before) {
            c.push_back(std::make_unique<Pair>());
            auto a = slots.admit(p.who, c.back()->fd[0], p.reserved);
            ASSERT_NE(a.id, 0u);
            ASSERT_FALSE(a.displaced);
            if (p.spoke) slots.spoke(a.id);
            ids.push_back(a.id);
        }
        Pair n;
        auto a = slots.admit(tc.newcomer, n.fd[0], tc.reserved);
        EXPECT_NE(a.id, 0u) << "the newcomer was refused";
        if (a.id == 0) continue;
        EXPECT_EQ(a.displaced, tc.gives >= 0);
        for (size_t i = 0; i < c.size(); ++i) EXPECT_EQ(c[i]->shut(), static_cast<int>(i) == tc.gives) << "connection " << i;
        if (tc.gives >= 0) {
            const Pending &g = tc.before[static_cast<size_t>(tc.gives)];
            EXPECT_EQ(a.victim, g.who);
            EXPECT_EQ(a.displaced_other, a.victim != tc.newcomer);
            EXPECT_EQ(a.displaced_silent, !g.spoke);
            EXPECT_FALSE(slots.leave(ids[static_cast<size_t>(tc.gives)])) << "it gave way";
        }
        EXPECT_EQ(slots.pending(), static_cast<int>(c.size()) + 1 - (tc.gives >= 0));
    }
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
