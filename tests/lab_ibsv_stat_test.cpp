// The group, heartbeat and elapsed-time status requests of the information
// base server on three lab servers: states come from each server's own
// tables, what a peer answered is kept until the cache is invalidated while
// an unknown state is asked again, the current servers of the groups, and
// the elapsed times read from each server's own performance files.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "lab_ibsv.h"
#include "vtq_testtree.h"

namespace fs = std::filesystem;

namespace {

using namespace lab_ibsv;

class LabIbsvStat : public LabIbsvBase {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the lab needs root for its namespaces";
        make_lab("vtqlabibsvst", std::string("cluster c\nserver s1\nserver s2\nserver s3\n"
                                          "group g1\ngroup g2\nresource g1 fip fip1\nmonitor psw m1\n"
                                          "set /root/rm/errordetect/norecovery 1\n"
                                          "set /root/networkpartition/types@pingnp\n"
                                          "set /root/networkpartition/pingnp@np1/comment resolution\n"
                                          "shm add np pingnp np1\nshm add fst vm fst1\n"
                                          "set /root/forcestop/env vm\nset /root/forcestop/name fst1\n"
                                          "set /root/forcestop/comment forced stop\n"
                                          "heartbeat lankhb hb1\nset /root/cluster/heartbeat/timeout 5000\n"
                                          "set /root/ibsv/log/level 31\n"
                                          "set /root/all/version 5.2.1\nset /root/all/edition X\n"
                                          "set /root/all/product P\nset /root/reg/dir reg\n"));
    }
};


// The per-server states of a 24/25/26 reply (568-byte items from offset 568).
std::vector<uint32_t> item_states(const Reply &r, size_t head = 568) {
    std::vector<uint32_t> v;
    if (r.result != 0 || r.data.size() < head) return v;
    uint32_t num = host32(r.data, 564);
    EXPECT_EQ(r.data.size(), head + 568 * num);
    for (uint32_t i = 0; i < num && head + 568 * (i + 1) <= r.data.size(); ++i)
        v.push_back(host32(r.data, head + 568 * i + 564));
    return v;
}

// The performance line the log library writes for a group.
std::string perf_line(const std::string &grp, const std::string &kind, int ms) {
    return "\"2026/12/01 10:00:00.000\",\"" + grp + "\",\"" + kind + "\",\"Success\",\"0\",\"2026/12/01 09:59:59.000\",\"" +
           std::to_string(ms) + "\"\n";
}

TEST_F(LabIbsvStat, GroupStatesComeFromEachServerAndStayCachedUntilInvalidated) {
    all_online();
    shm("s1", "set group g1 state 1");
    shm("s2", "set group g1 state 2");
    shm("s3", "set group g1 state 4");
    shm("s3", "set group g2 state 1");
    shm("s1", "set group g2 state 2");
    shm("s2", "set group g2 state 2");
    start("s1");
    start("s2");
    // s3 is online in s1's node table but its daemon does not answer: 9
    Reply r = request("s1", 24, text("g1", 256));
    ASSERT_EQ(r.result, 0u) << r.out;
    EXPECT_EQ(cstr(r.data, 0, 256), "g1");
    EXPECT_EQ(cstr(r.data, 568, 256), "s1");
    EXPECT_EQ(item_states(r), (std::vector<uint32_t>{1, 2, 9}));

    // s2 changes; s1 answers what it stored until its cache is invalidated
    shm("s2", "set group g1 state 1");
    EXPECT_EQ(item_states(request("s1", 24, text("g1", 256))), (std::vector<uint32_t>{1, 2, 9}));
    // the 9 was not kept: s3 is asked again once it answers
    start("s3");
    // (after the back-off of the talk that failed while s3 was down)
    EXPECT_TRUE(eventually([&] {
        return item_states(request("s1", 24, text("g1", 256))) == std::vector<uint32_t>{1, 2, 4};
    }));
    EXPECT_TRUE(signal_daemon("s1", SIGUSR2));
    EXPECT_TRUE(eventually([&] {
        return item_states(request("s1", 24, text("g1", 256))) == std::vector<uint32_t>{1, 1, 4};
    }));

    // Request 81 on s2: its own states, in name order, read from its table.
    Reply local = request("s2", 81, {});
    ASSERT_EQ(local.result, 0u) << local.out;
    ASSERT_EQ(local.data.size(), 260u + 2 * 532);
    EXPECT_EQ(host32(local.data, 0), 2u);
    EXPECT_EQ(cstr(local.data, 260, 256), "g1");
    EXPECT_EQ(host32(local.data, 260 + 528), 1u);
    EXPECT_EQ(host32(local.data, 260 + 532 + 528), 2u);
    Reply one = request("s2", 81, text("g2", 256));
    ASSERT_EQ(one.result, 0u) << one.out;
    ASSERT_EQ(one.data.size(), 1136u);
    EXPECT_EQ(host32(one.data, 564), 0u);
    EXPECT_EQ(host32(one.data, 1132), 2u);

    // Request 91: g1 is online on s1 and s2 and in error on s3 (the last
    // server wins), g2 online only on s3, which is asked although g1 was
    // already seen twice.
    Reply cur = request("s1", 91, {}, 32);
    ASSERT_EQ(cur.result, 0u) << cur.out;
    ASSERT_EQ(cur.data.size(), 4u + 2 * 304);
    EXPECT_EQ(cstr(cur.data, 4, 32), "g1");
    EXPECT_EQ(cstr(cur.data, 4 + 32, 256), "s3");
    EXPECT_EQ(cstr(cur.data, 4 + 304, 32), "g2");
    EXPECT_EQ(cstr(cur.data, 4 + 304 + 32, 256), "s3");
    // one group by name, from the cache
    Reply cur1 = request("s1", 91, text("g2", 32));
    ASSERT_EQ(cur1.data.size(), 4u + 304);
    EXPECT_EQ(cstr(cur1.data, 4 + 32, 256), "s3");
    // names that are not configured are refused
    EXPECT_EQ(request("s1", 24, text("gx", 256)).result, 0x08000040u);
    EXPECT_EQ(request("s1", 91, text("gx", 32)).result, 0x08000040u);
    EXPECT_EQ(stop("s1"), 0);
}

TEST_F(LabIbsvStat, HeartbeatRowOfEachObserverComesFromItsOwnTable) {
    all_online();
    // hb1 cells (by priority id) as each server sees them
    for (int id = 0; id < 3; ++id) {
        shm("s1", "set hb hb1 sv " + std::to_string(id) + " 1");
        shm("s2", "set hb hb1 sv " + std::to_string(id) + (id == 2 ? " 2" : " 1"));
    }
    for (const char *s : {"s1", "s2", "s3"}) start(s);
    auto row = [&](const std::string &observer) {
        Reply r = request("s1", 86, cat({text("hb1", 256), text(observer, 256)}));
        std::vector<uint32_t> v;
        EXPECT_EQ(r.result, 0u) << r.out;
        if (r.data.size() < 572) return std::make_pair(v, 0xffffffffu);
        uint32_t num = host32(r.data, 568);
        EXPECT_EQ(r.data.size(), 572 + 568 * num);
        for (uint32_t i = 0; i < num; ++i) v.push_back(host32(r.data, 572 + 568 * i + 564));
        return std::make_pair(v, host32(r.data, 564));
    };
    auto mine = row("s1");
    EXPECT_EQ(mine.first, (std::vector<uint32_t>{1, 1, 1}));
    EXPECT_EQ(mine.second, 0u);  // all online and reached: normal
    auto theirs = row("s2");
    EXPECT_EQ(theirs.first, (std::vector<uint32_t>{1, 1, 2}));
    EXPECT_EQ(theirs.second, 3u);  // an online server not reached: caution
    // s2's row is kept until invalidated
    shm("s2", "set hb hb1 sv 2 1");
    EXPECT_EQ(row("s2").first, (std::vector<uint32_t>{1, 1, 2}));
    EXPECT_TRUE(signal_daemon("s1", SIGUSR2));
    EXPECT_TRUE(eventually([&] { return row("s2").first == std::vector<uint32_t>{1, 1, 1}; }));
    // an observer that is not configured is refused
    EXPECT_EQ(request("s1", 86, cat({text("hb1", 256), text("s9", 256)})).result, 0x08000040u);
    // s3 does not answer: its row is all 9 and its own state unknown
    kill_daemon("s3");
    auto silent = row("s3");
    EXPECT_EQ(silent.first, (std::vector<uint32_t>{9, 9, 9}));
    EXPECT_EQ(silent.second, 9u);
    // Request 28: the start-up wait state of s1's node table
    shm("s1", "set node waitstat 1");
    Reply bw = request("s1", 28, {});
    ASSERT_EQ(bw.result, 0u) << bw.out;
    ASSERT_EQ(bw.data.size(), 4u);
    EXPECT_EQ(host32(bw.data, 0), 1u);
}

TEST_F(LabIbsvStat, ElapsedTimesFromEachServersFilesZerosForASilentServer) {
    all_online();
    // s1: both files; s2: the previous file only; s3: no file, no daemon
    const std::string d1 = lab_ + "/s1/perf/cluster/group", d2 = lab_ + "/s2/perf/cluster/group";
    fs::create_directories(d1);
    fs::create_directories(d2);
    std::ofstream(d1 + "/group.pre") << perf_line("g1", "Start", 30) << perf_line("g1", "Start", 10)
                                     << perf_line("g1", "Stop", 7);
    std::ofstream(d1 + "/group.cur") << perf_line("g1", "Start", 20) << perf_line("g1", "Start", 40)
                                     << perf_line("g2", "Start", 1000);
    std::ofstream(d2 + "/group.pre") << perf_line("g2", "Stop", 5) << perf_line("g2", "Stop", 1)
                                     << perf_line("g2", "Stop", 3);
    start("s1");
    start("s2");
    // s1 started first: a talk to s2 that failed then is backed off a few seconds
    ASSERT_TRUE(eventually([&] { return states("s1")["s2"] == 1u; }));
    Reply r = request("s1", 83, {}, 512);
    ASSERT_EQ(r.result, 0u) << r.out;
    ASSERT_EQ(r.data.size(), 4u + 6 * 1568);
    EXPECT_EQ(host32(r.data, 0), 6u);
    // record (server s, group g) at 4 + 1568 * (s * 2 + g); values from +512
    auto rec = [&](int s, int g) {
        size_t off = 4 + 1568 * static_cast<size_t>(s * 2 + g);
        std::vector<uint32_t> v;
        for (int k = 0; k < 8; ++k) v.push_back(host32(r.data, off + 512 + 4 * k));
        return std::make_tuple(cstr(r.data, off, 256), cstr(r.data, off + 256, 256), v);
    };
    using V = std::vector<uint32_t>;
    EXPECT_EQ(rec(0, 0), std::make_tuple(std::string("s1"), std::string("g1"), V{40, 25, 10, 25, 7, 7, 7, 7}));
    EXPECT_EQ(rec(0, 1), std::make_tuple(std::string("s1"), std::string("g2"), V{1000, 1000, 1000, 1000, 0, 0, 0, 0}));
    EXPECT_EQ(rec(1, 0), std::make_tuple(std::string("s2"), std::string("g1"), V(8, 0)));
    EXPECT_EQ(rec(1, 1), std::make_tuple(std::string("s2"), std::string("g2"), V{0, 0, 0, 0, 5, 3, 1, 3}));
    EXPECT_EQ(rec(2, 0), std::make_tuple(std::string("s3"), std::string("g1"), V(8, 0)));
    EXPECT_EQ(rec(2, 1), std::make_tuple(std::string("s3"), std::string("g2"), V(8, 0)));

    // One server and one group.
    Reply one = request("s2", 83, cat({text("s1", 256), text("g1", 256)}));
    ASSERT_EQ(one.result, 0u) << one.out;
    ASSERT_EQ(one.data.size(), 4u + 1568);
    EXPECT_EQ(host32(one.data, 4 + 512), 40u);
    // A server that is not configured is refused.
    EXPECT_EQ(request("s1", 83, text("s9", 512)).result, 0x08000040u);

    // s1 keeps s2's answer until its cache is invalidated.
    std::ofstream(d2 + "/group.cur") << perf_line("g1", "Start", 99);
    Reply again = request("s1", 83, cat({text("s2", 256), text("g1", 256)}));
    ASSERT_EQ(again.data.size(), 4u + 1568);
    EXPECT_EQ(host32(again.data, 4 + 512), 0u);
    EXPECT_TRUE(signal_daemon("s1", SIGUSR2));
    EXPECT_TRUE(eventually([&] {
        Reply x = request("s1", 83, cat({text("s2", 256), text("g1", 256)}));
        return x.data.size() == 4 + 1568 && host32(x.data, 4 + 512) == 99;
    }));
}

// Cells of a heartbeat-layout (head 572) or partition-layout (head 580) reply.
std::vector<uint32_t> cells(const Reply &r, size_t head) {
    std::vector<uint32_t> v;
    if (r.result != 0 || r.data.size() < head) return v;
    uint32_t num = host32(r.data, head - 4);
    EXPECT_EQ(r.data.size(), head + 568 * num);
    for (uint32_t i = 0; i < num && head + 568 * (i + 1) <= r.data.size(); ++i)
        v.push_back(host32(r.data, head + 568 * i + 564));
    return v;
}

TEST_F(LabIbsvStat, ResourceMonitorPartitionAndForcedStopStates) {
    all_online();
    shm("s1", "set server s3 state 2");  // s3 is offline for s1 and has no daemon
    shm("s1", "set rsc fip1 state 1");
    shm("s2", "set rsc fip1 state 4");
    shm("s1", "set mon m1 state 0");
    shm("s1", "set mon m1 simu 1");
    shm("s1", "set mon m1 ret 3");
    shm("s2", "set mon m1 state 65538");
    shm("s2", "set mon m1 ret 7");
    for (const char *c : {"sv 0 1", "sv 1 1", "sv 2 2"}) shm("s1", std::string("set np np1 ") + c);
    for (const char *c : {"sv 0 1", "sv 1 1", "sv 2 15"}) shm("s2", std::string("set np np1 ") + c);
    shm("s1", "set node fststat 1");
    start("s1");
    start("s2");

    // 25: s3 cannot be asked and is offline in s1's table: 2
    Reply rsc = request("s1", 25, text("fip1", 256));
    ASSERT_EQ(rsc.result, 0u) << rsc.out;
    EXPECT_EQ(cstr(rsc.data, 0, 256), "fip1");
    EXPECT_EQ(item_states(rsc), (std::vector<uint32_t>{1, 4, 2}));
    // 65: the simulated failure on s1's own monitor, s2's offline-pending as is
    Reply ex = request("s1", 65, text("m1", 256));
    ASSERT_EQ(ex.result, 0u) << ex.out;
    EXPECT_EQ(host32(ex.data, 568), 1u);  // norecovery
    EXPECT_EQ(item_states(ex, 572), (std::vector<uint32_t>{0x100000, 65538, 2}));
    // 26 never answers offline-pending, also when it was cached by 65
    EXPECT_EQ(item_states(request("s1", 26, text("m1", 256))), (std::vector<uint32_t>{0x100000, 2, 2}));
    // 61: last results, 256 and node state 2 for the offline s3
    Reply ret = request("s1", 61, text("m1", 256));
    ASSERT_EQ(ret.result, 0u) << ret.out;
    ASSERT_EQ(ret.data.size(), 4u + 3 * 264);
    const int want_ret[3][2] = {{3, 1}, {7, 1}, {256, 2}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(cstr(ret.data, 4 + 264 * i, 256), "s" + std::to_string(i + 1));
        EXPECT_EQ(static_cast<int>(host32(ret.data, 4 + 264 * i + 256)), want_ret[i][0]) << i;
        EXPECT_EQ(static_cast<int>(host32(ret.data, 4 + 264 * i + 260)), want_ret[i][1]) << i;
    }
    // 74: s2's own last result
    Reply ret2 = request("s2", 74, text("m1", 256));
    ASSERT_EQ(ret2.result, 0u) << ret2.out;
    ASSERT_EQ(ret2.data.size(), 4u);
    EXPECT_EQ(host32(ret2.data, 0), 7u);
    EXPECT_EQ(request("s1", 25, text("nosuch", 256)).result, 0x08000040u);

    // 45: each server's view of itself; s3 silent and offline: 2
    Reply np = request("s1", 45, text("np1", 256));
    ASSERT_EQ(np.result, 0u) << np.out;
    EXPECT_EQ(host32(np.data, 0), 0u);  // ver
    EXPECT_EQ(host32(np.data, 4), 0u);  // size
    EXPECT_EQ(cstr(np.data, 8, 256), "np1");
    EXPECT_EQ(cells(np, 580), (std::vector<uint32_t>{1, 1, 2}));
    EXPECT_EQ(host32(np.data, 572), 4u);  // the last cell decides
    // 64: an offline server is 9 without a talk; online and unknown: caution
    Reply old = request("s1", 64, text("np1", 256));
    EXPECT_EQ(cells(old, 580), (std::vector<uint32_t>{1, 1, 9}));
    EXPECT_EQ(host32(old.data, 572), 3u);
    // 87: s2's row, from s2's table; the colour from s2's own cell
    Reply npx = request("s1", 87, cat({text("np1", 256), text("s2", 256)}));
    ASSERT_EQ(npx.result, 0u) << npx.out;
    EXPECT_EQ(cells(npx, 580), (std::vector<uint32_t>{1, 1, 15}));
    EXPECT_EQ(host32(npx.data, 572), 0u);

    // 90 seen by s1: only its own cell carries a state
    Reply fst = request("s1", 90, text("s1", 256));
    ASSERT_EQ(fst.result, 0u) << fst.out;
    EXPECT_EQ(cstr(fst.data, 0, 256), "fst1");
    EXPECT_EQ(cstr(fst.data, 256, 256), "forced stop");
    EXPECT_EQ(cells(fst, 572), (std::vector<uint32_t>{1, 2, 2}));
    EXPECT_EQ(host32(fst.data, 564), 0u);
    EXPECT_EQ(request("s1", 90, text("s9", 256)).result, 0x08000040u);
}

}  // namespace
