// The information base server on three lab servers: the server requests
// across the cluster, the peer talks as another server sends them (raw
// records, replies decoded from their big-endian offsets), lost and
// returning peers, the simulated network partition, and two servers asking
// each other at once.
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
#include <vector>

#include "lab_ibsv.h"
#include "vtq_testtree.h"

namespace fs = std::filesystem;

namespace {

using namespace lab_ibsv;

class LabIbsv : public LabIbsvBase {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the lab needs root for its namespaces";
        make_lab("vtqlabibsv", std::string("cluster c\nserver s1\nserver s2\nserver s3\n"
                                          "group g1\nresource g1 fip fip1\nmonitor psw m1\n"
                                          "heartbeat lankhb hb1\nset /root/cluster/heartbeat/timeout 5000\n"
                                          "set /root/ibsv/log/level 31\n"
                                          "set /root/all/version 5.2.1\nset /root/all/edition X\n"
                                          "set /root/all/product P\nset /root/reg/dir reg\n"));
    }
};

TEST_F(LabIbsv, StatesOfAllServersComeFromEachServersOwnNodeTable) {
    // Each server's own table says what it is; s1's table says 1 for all.
    shm("s2", "set server s2 state 3");
    shm("s3", "set server s3 state 1");
    for (const char *s : {"s1", "s2", "s3"}) shm("s1", std::string("set server ") + s + " state 1");
    for (const char *s : {"s1", "s2", "s3"}) start(s);
    Reply r = request("s1", 23, {}, 256);
    ASSERT_EQ(r.result, 0u) << r.out;
    ASSERT_EQ(r.data.size(), 4u + 3 * 568);
    EXPECT_EQ(host32(r.data, 0), 3u);
    // placed by priority id
    const char *names[] = {"s1", "s2", "s3"};
    const uint32_t want[] = {1, 3, 1};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(cstr(r.data, 4 + 568 * i, 256), names[i]);
        EXPECT_EQ(host32(r.data, 4 + 568 * i + 564), want[i]) << names[i];
    }
    // One server by name.
    Reply one = request("s1", 23, text("s2", 256));
    ASSERT_EQ(one.result, 0u);
    ASSERT_EQ(one.data.size(), 4u + 568);
    EXPECT_EQ(host32(one.data, 568), 3u);
    // Not configured: refused.
    EXPECT_EQ(request("s1", 23, text("s9", 256)).result, 0x08000040u);

    // Request 44: s1 itself waits at start-up (wait state 0): online, pending.
    shm("s1", "set node waitstat 0");
    shm("s3", "set node waitstat 1");
    Reply ex = request("s1", 44, {}, 256);
    ASSERT_EQ(ex.result, 0u) << ex.out;
    ASSERT_EQ(ex.data.size(), 4u + 3 * 572);
    EXPECT_EQ(host32(ex.data, 4 + 564), 1u);
    EXPECT_EQ(host32(ex.data, 4 + 568), 0x10001u);
    EXPECT_EQ(host32(ex.data, 4 + 572 + 564), 3u);       // s2: caution
    EXPECT_EQ(host32(ex.data, 4 + 572 * 2 + 564), 1u);   // s3 online
    EXPECT_EQ(host32(ex.data, 4 + 572 * 2 + 568), 1u);   // and not waiting
    // the local cluster suspended: both states 10 (once the cache is invalidated)
    shm("s1", "set cluster action 0x1000004");
    EXPECT_TRUE(signal_daemon("s1", SIGUSR2));
    EXPECT_TRUE(eventually([&] {
        Reply r = request("s1", 44, text("s3", 256));
        return r.data.size() == 4 + 572 && host32(r.data, 4 + 564) == 10 && host32(r.data, 4 + 568) == 10;
    }));
    EXPECT_EQ(stop("s1"), 0);
}

TEST_F(LabIbsv, KilledPeerIsNineOrTwoAndIsReconnectedWhenBack) {
    all_online();
    for (const char *s : {"s1", "s2", "s3"}) start(s);
    // a talk that failed while s3 was not up yet is backed off for a few seconds
    EXPECT_TRUE(eventually([&] { return states("s1")["s3"] == 1u; }));
    kill_daemon("s3");
    // The cached state stands until the cache is invalidated (SIGUSR2, served
    // within a second); then s1's table still holds s3 online: unknown, and
    // an unknown state is not kept in the cache.
    EXPECT_TRUE(signal_daemon("s1", SIGUSR2));
    EXPECT_TRUE(eventually([&] { return states("s1")["s3"] == 9u; }));
    EXPECT_EQ(states("s1")["s3"], 9u);
    start("s3");
    // back on the first talk after the back-off window
    EXPECT_TRUE(eventually([&] { return states("s1")["s3"] == 1u; }));
    EXPECT_NE(log("s1").find("s3 connected."), std::string::npos);
    kill_daemon("s3");
    shm("s1", "set server s3 state 2");
    EXPECT_TRUE(signal_daemon("s1", SIGUSR2));
    EXPECT_TRUE(eventually([&] { return states("s1")["s3"] == 2u; }));
    EXPECT_EQ(stop("s1"), 0);
}

TEST_F(LabIbsv, SimulatedPartitionMakesPeersUnreachableWithoutTraffic) {
    all_online();
    // s2 (priority id 1) is cut off in s1's simulation
    shm("s1", "set node npsimu 1 0 1 0");
    for (const char *s : {"s1", "s2"}) start(s);
    Reply ex = request("s1", 44, text("s2", 256));
    ASSERT_EQ(ex.result, 0u) << ex.out;
    ASSERT_EQ(ex.data.size(), 4u + 572);
    EXPECT_EQ(host32(ex.data, 4 + 564), 9u);
    EXPECT_EQ(host32(ex.data, 4 + 568), 0x100009u);
    EXPECT_NE(log("s1").find("npsimu enabled, return AC_ERROR_DOWN."), std::string::npos);
    // not a single talk reached s2
    EXPECT_EQ(log("s2").find(">>[i] code:"), std::string::npos) << log("s2");
    // the simulation off: s2 answers again
    shm("s1", "set node npsimu 0 0 0 0");
    shm("s2", "set node waitstat 1");
    ex = request("s1", 44, text("s2", 256));
    ASSERT_EQ(ex.result, 0u);
    EXPECT_EQ(host32(ex.data, 4 + 564), 1u);
    EXPECT_EQ(host32(ex.data, 4 + 568), 1u);
    EXPECT_NE(log("s2").find(">>[i] code: 52"), std::string::npos);
}

TEST_F(LabIbsv, ServerClocksAsTextWithTheirTimeZone) {
    all_online();
    shm("s1", "set server s3 state 2");
    for (const char *s : {"s1", "s2"}) start(s);
    Reply r = request("s1", 76, {}, 256);
    ASSERT_EQ(r.result, 0u) << r.out;
    ASSERT_EQ(r.data.size(), 4u + 3 * 528);
    std::regex form(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3} \([A-Za-z0-9+-]+\))");
    for (int i = 0; i < 2; ++i) {
        std::string d = cstr(r.data, 4 + 528 * i + 256, 256);
        EXPECT_TRUE(std::regex_match(d, form)) << d;
    }
    EXPECT_EQ(cstr(r.data, 4 + 528 * 2, 256), "s3");
    EXPECT_EQ(cstr(r.data, 4 + 528 * 2 + 256, 256), "-");  // offline in s1's table
    Reply one = request("s1", 76, text("s3", 256));
    ASSERT_EQ(one.result, 0u);
    EXPECT_NE(log("s1").find("target server(s3) is offline."), std::string::npos);
    // request 9 is refused; 10 and 78 reach talks no server serves
    EXPECT_EQ(request("s1", 9, {}, 8).result, 0x08000010u);
    EXPECT_EQ(request("s1", 10, {}, 8).result, 0x08000014u);
    EXPECT_EQ(request("s1", 78, {}, 432).result, 0x08000014u);
}

// Each served talk code, sent raw as another server sends it, answered
// with its record in network byte order.
TEST_F(LabIbsv, TalkServerAnswersEveryServedCodeInNetworkOrder) {
    shm("s1", "set server s1 state 1");
    shm("s1", "set group g1 state 1");
    shm("s1", "set group g1 server s2");
    shm("s1", "set group g1 flag 5");
    shm("s1", "set rsc fip1 state 4");
    shm("s1", "set rsc fip1 focnt 7");
    shm("s1", "set mon m1 state 0x10002");
    shm("s1", "set mon m1 focnt 3");
    shm("s1", "set mon m1 ret 6");
    shm("s1", "set node waitstat 1");
    shm("s1", "set hb hb1 sv 0 1");
    shm("s1", "set hb hb1 sv 1 3");
    shm("s1", "set hb hb1 sv 2 2");
    start("s1");
    const Bytes g1 = text("g1", 32), fip1 = text("fip1", 32), m1 = text("m1", 32);
    struct Case {
        uint32_t code;
        Bytes fields;
        size_t size;
        Bytes want;
    };
    const Case cases[] = {
        {0, {}, 4, cat({text("5.2.1", 16), text("X", 16)})},
        {2, g1, 36, be32(1)},
        {3, fip1, 36, be32(4)},
        {4, m1, 36, be32(0x10002)},
        {5, fip1, 36, be32(7)},
        {6, m1, 36, be32(3)},
        {8, g1, 36, text("s2", 256)},
        {9, {}, 292, {}},
        {15, {}, 4, be32(1)},
        {17, g1, 36, be32(5)},
        {18, {}, 40, {}},
        {21, {}, 356, {}},
        {25, {}, 4, cat({be32(0), be32(1), be32(0), be32(0)})},
        {28, {}, 12, {}},
        {29, {}, 4, cat({be32(0), text("-", 32)})},
        {30, m1, 36, be32(6)},
        {31, cat({m1, text("psw", 32)}), 68, be32(0x10002)},
        {33, {}, 4, Bytes(40, 0)},
        {39, {}, 4, Bytes(8, 0)},
        {43, {}, 4, cat({be32(1), text("", 256), text("g1", 256), text("", 256), text("", 16), be32(1)})},
        {44, {}, 4, cat({text("", 256), text("g1", 32), text("s2", 256)})},
        {49, {}, 4, {}},
        {51, text("s2", 256), 260, {}},
        {52, {}, 4, be32(1)},
        {53, be32(0), 8, be32(15)},  // no forced-stop resource: the table's "unused"
        {54, cat({text("hb1", 256), be32(0)}), 264,
         cat({be32(3), text("s1", 256), be32(1), text("s2", 256), be32(3), text("s3", 256), be32(2)})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        Reply r = talk("s1", c.code, c.fields, c.size);
        ASSERT_EQ(r.result, 0u) << r.out;
        EXPECT_EQ(hex(r.data), hex(c.want));
    }
    // 19: fields at their offsets
    Reply ver = talk("s1", 19);
    ASSERT_EQ(ver.result, 0u);
    ASSERT_EQ(ver.data.size(), 1568u);
    EXPECT_EQ(cstr(ver.data, 0, 256), "P");
    EXPECT_EQ(cstr(ver.data, 256, 16), "5.2.1");
    EXPECT_EQ(cstr(ver.data, 272, 16), "X");
    EXPECT_EQ(cstr(ver.data, 544, 1024), lab_ + "/s1");
    // 32: the local time as text
    Reply t = talk("s1", 32);
    ASSERT_EQ(t.data.size(), 64u);
    EXPECT_TRUE(std::regex_match(cstr(t.data, 0, 64),
                                 std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3} \([A-Za-z0-9+-]+\))")));
    // 37 with opt 2 empties group and resource, keeps server and monitor
    for (const char *d : {"server", "group", "resource", "monitor"}) {
        fs::create_directories(lab_ + "/s1/reg/" + d);
        std::ofstream(lab_ + "/s1/reg/" + d + "/t") << "x";
    }
    EXPECT_EQ(talk("s1", 37, be32(2), 264).result, 0u);
    EXPECT_TRUE(fs::exists(lab_ + "/s1/reg/server/t"));
    EXPECT_FALSE(fs::exists(lab_ + "/s1/reg/group/t"));
    EXPECT_FALSE(fs::exists(lab_ + "/s1/reg/resource/t"));
    EXPECT_TRUE(fs::exists(lab_ + "/s1/reg/monitor/t"));
    EXPECT_EQ(talk("s1", 37, be32(7), 264).result, 0x08000011u);
    // refused records: short, beyond the codes, below a code's minimum, unserved
    EXPECT_EQ(request("s1", 0, {0, 0, 0}).result, 0x08000010u);
    EXPECT_EQ(talk("s1", 56).result, 0x08000010u);
    EXPECT_EQ(talk("s1", 2, {}, 35).result, 0x08000010u);
    for (uint32_t code : {1u, 10u, 14u, 41u, 55u}) EXPECT_EQ(talk("s1", code, {}, 800).result, 0x08000010u) << code;
    EXPECT_EQ(talk("s1", 45).result, 0x08000010u);  // unserved and shorter than its minimum
    // a monitor of a suspended cluster: 0x10002 reads 2, with the dummy-failure bit unchanged
    shm("s1", "set cluster action 0x1000004");
    EXPECT_EQ(hex(talk("s1", 4, m1, 36).data), hex(be32(2)));
    shm("s1", "set mon m1 simu 1");
    EXPECT_EQ(hex(talk("s1", 4, m1, 36).data), hex(be32(0x110002)));
}

// Two servers asking each other for the states at the same moment both
// answer: the talk server never waits on the cache lock its own requests hold.
TEST_F(LabIbsv, TwoServersAskingEachOtherAtOnceBothAnswer) {
    all_online();
    for (const char *s : {"s1", "s2"}) start(s);
    for (int round = 0; round < 10; ++round) {
        // invalidate both caches so that every round talks
        EXPECT_TRUE(signal_daemon("s1", SIGUSR2));
        EXPECT_TRUE(signal_daemon("s2", SIGUSR2));
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        auto a = std::async(std::launch::async, [&] { return request("s1", 44, {}, 256); });
        auto b = std::async(std::launch::async, [&] { return request("s2", 44, {}, 256); });
        ASSERT_EQ(a.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        ASSERT_EQ(b.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        Reply ra = a.get(), rb = b.get();
        EXPECT_EQ(ra.result, 0u) << ra.out;
        EXPECT_EQ(rb.result, 0u) << rb.out;
        EXPECT_EQ(host32(ra.data, 4 + 572 + 564), 1u);  // s1 sees s2 online
        EXPECT_EQ(host32(rb.data, 4 + 564), 1u);        // s2 sees s1 online
    }
    // invalidation notices both ways at once are answered too
    auto a = std::async(std::launch::async, [&] { return talk("s1", 51, text("s2", 256), 260); });
    auto b = std::async(std::launch::async, [&] { return talk("s2", 51, text("s1", 256), 260); });
    EXPECT_EQ(a.get().result, 0u);
    EXPECT_EQ(b.get().result, 0u);
}

}  // namespace
