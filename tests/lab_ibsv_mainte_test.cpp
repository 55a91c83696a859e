// The information base server's maintenance on lab servers: cluster events
// forwarded to every server, the process manager's notice, configuration
// rebuilds (request 84), the periodic refresh and session check, and the
// start and stop time information (requests 69 to 73).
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

// memcpy keeps the machine's own byte order, so on a little-endian machine 0x2000001 goes out as
// the bytes 01 00 00 02.
Bytes host(uint32_t v) {
    Bytes b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}

class LabIbsvMainte : public LabIbsvBase {
protected:
    // Only the root check is made here. No lab exists yet when a test body begins, so each test
    // must call make_lab before it starts daemons or touches a server's tree.
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the lab needs root for its namespaces";
    }
    // Creates the lab with the base description and `extra` lines.
    void make_lab(const std::string &extra = "") {
        // The call must name the base class: this one-argument make_lab hides the base's version,
        // and an unqualified call with two arguments would not compile.
        LabIbsvBase::make_lab("vtqlabmnt", std::string("cluster c\nserver s1\nserver s2\nserver s3\n"
                                          "group g1\nresource g1 fip fip1\nmonitor psw m1\n"
                                          "heartbeat lankhb hb1\nset /root/cluster/heartbeat/timeout 5000\n"
                                          "set /root/ibsv/log/level 31\nset /root/reg/dir reg\n"
                                          "set /root/ibsv/maintenance/startshift 0\n") + extra);
    }
    // Server s's state as server `from` answers request 23.
    uint32_t state_of(const std::string &from, const std::string &s) {
        // A server missing from the answer gives 0xffffffff, which no test expects as a state, so
        // a poll simply tries again. Without the count check, m[s] would insert a 0 that looks
        // like a real state.
        auto m = states(from);
        return m.count(s) ? m[s] : 0xffffffff;
    }
    // Searches the whole log, so a line written earlier in the same test also counts. The text
    // looked for should be one that only the awaited step writes.
    bool logged(const std::string &s, const std::string &text) { return log(s).find(text) != std::string::npos; }
    std::string tree(const std::string &s) { return lab_ + "/" + s; }
};

TEST_F(LabIbsvMainte, AnEventReachesEveryServerAndDropsWhatItConcerns) {
    make_lab();
    all_online();
    for (const char *s : {"s1", "s2", "s3"}) start(s);
    // s1 started first: its first talk to s2 may have failed and be backed
    // off for a few seconds
    ASSERT_TRUE(eventually([&] { return state_of("s1", "s2") == 1u; }));
    // The state changes in s2's shared memory with no event added, so s1 still gives the 1 it
    // cached during the wait above. That makes the later 3 proof that the event dropped the entry.
    shm("s2", "set server s2 state 3");
    EXPECT_EQ(state_of("s1", "s2"), 1u) << "answered from the cache";
    // events already in the table are not forwarded; one that comes later is
    ASSERT_TRUE(eventually([&] { return logged("s1", "event count starts at 0."); })) << log("s1");
    shm("s1", "add event 0x10000 s2 s2");
    EXPECT_TRUE(eventually([&] { return state_of("s1", "s2") == 3u; })) << log("s1");
    // s1 is in the list too: the server on which the event was added must log request 50 like its
    // peers.
    for (const char *s : {"s1", "s2", "s3"})
        EXPECT_TRUE(eventually([&] { return logged(s, ">>[i] code: 50, [i] idatasize: 796"); })) << s;
    EXPECT_TRUE(logged("s1", "pshmevtinfo->eventid(0x10000)."));
}

TEST_F(LabIbsvMainte, TheNoticeDropsTheLocalEntriesAndTellsThePeers) {
    make_lab();
    all_online();
    for (const char *s : {"s1", "s2"}) start(s);
    // Fills s2's cache with state 1. Without this request s2 would have no old answer to give
    // after the change, and the next check would prove nothing.
    ASSERT_EQ(state_of("s2", "s1"), 1u);
    shm("s1", "set server s1 state 3");
    EXPECT_EQ(state_of("s2", "s1"), 1u) << "answered from the cache";
    // Set before the notice, because the line that s1 logs for it, checked below, carries this
    // value.
    shm("s1", "set cluster actstat 4");
    shm("s1", "notice pm");
    EXPECT_TRUE(eventually([&] { return state_of("s2", "s1") == 3u; })) << log("s2");
    EXPECT_TRUE(logged("s1", "*** catch action from PM ***"));
    EXPECT_TRUE(logged("s1", "actstat(4)"));
    // request 85 with "went offline" does the same; another action only logs
    shm("s1", "set server s1 state 1");
    // The polls above left 3 cached on s2, so setting the state back to 1 shows up there only if
    // this request drops the entry again.
    ASSERT_EQ(request("s1", 85, host(0x2000001)).result, 0u);
    EXPECT_TRUE(eventually([&] { return state_of("s2", "s1") == 1u; })) << log("s2");
    // An action that is not acted on still answers 0, so only the log line tells it from the one
    // above.
    ASSERT_EQ(request("s1", 85, host(5)).result, 0u);
    EXPECT_TRUE(eventually([&] { return logged("s1", "other action(0x5)"); }));
}

TEST_F(LabIbsvMainte, ConfigurationChangeRebuildsOnceAtATimeAndABrokenOneStops) {
    make_lab();
    start("s1");
    // The reply is a four-byte count and then records of 564 bytes, each beginning with the group
    // name. A failed or short reply gives an empty list, which the poll below takes as not ready
    // yet.
    auto groups = [&] {
        std::vector<std::string> g;
        Reply r = request("s1", 12, {}, 32);
        if (r.result != 0 || r.data.size() < 4) return g;
        // The bound is the end of record i, so a count larger than the data cannot lead to a read
        // past it. Two groups need 4 + 564 * 2 = 1132 bytes.
        for (uint32_t i = 0; i < host32(r.data, 0) && 4 + 564 * (i + 1) <= r.data.size(); ++i)
            g.push_back(cstr(r.data, 4 + 564 * i, 256));
        return g;
    };
    ASSERT_EQ(groups(), std::vector<std::string>{"g1"});
    const std::string conf = tree("s1") + "/etc/vtq.conf";
    std::string text = file_text(conf);
    auto at = text.rfind("</root>");
    ASSERT_NE(at, std::string::npos);
    // The new group goes in just before the last closing root tag. The temporary stream closes at
    // the end of this statement, so the file is complete before any request 84 is sent.
    std::ofstream(conf) << text.substr(0, at) + "<group name=\"g2\"/>" + text.substr(at);

    // several at once: each answers at once, the rebuilds never overlap
    std::vector<std::future<Reply>> many;
    // The async policy gives each request its own thread; deferred ones would run one after
    // another in get() and could not overlap.
    for (int i = 0; i < 4; ++i) many.push_back(std::async(std::launch::async, [&] { return request("s1", 84, {}); }));
    for (auto &f : many) EXPECT_EQ(f.get().result, 0u);
    EXPECT_TRUE(eventually([&] { return groups() == std::vector<std::string>{"g1", "g2"}; })) << log("s1");
    EXPECT_TRUE(logged("s1", "config changed, cache recreated."));
    // every rebuild ends before the next begins: starts and ends alternate
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    {
        // One copy of the log is searched. It and the regex must outlive the iterators, which
        // refer to both.
        std::string l = log("s1");
        std::regex re("configuration rebuild start\\.|config changed, cache recreated\\.");
        int open = 0, starts = 0;
        for (auto it = std::sregex_iterator(l.begin(), l.end(), re); it != std::sregex_iterator(); ++it) {
            bool start_line = it->str().rfind("configuration", 0) == 0;
            // Alternating lines keep open at 1, 0, 1, 0. Two starts in a row would make it 2, and
            // an end without a start -1; either fails the check.
            open += start_line ? 1 : -1;
            starts += start_line;
            EXPECT_TRUE(open == 0 || open == 1) << l;
        }
        EXPECT_GE(starts, 1);
        // Fewer rebuilds than requests are accepted, so several requests may share one.
        EXPECT_LE(starts, 4);
    }

    std::ofstream(conf) << "<root><broken";
    // The request still answers 0 with a broken file; the failure shows only afterwards, when the
    // daemon ends.
    EXPECT_EQ(request("s1", 84, {}).result, 0u);
    bool ended = eventually([&] { return runs_["s1"]->exited(); });
    ASSERT_TRUE(ended) << log("s1");
    // The daemon has already ended, so no waiting time is needed. Its exit code is 0 even though
    // the configuration could not be loaded.
    EXPECT_EQ(runs_["s1"]->wait_exit(std::chrono::seconds(0)), 0);
    runs_.erase("s1");
    EXPECT_TRUE(logged("s1", "xmllib_reload_config() failed(")) << log("s1");
}

TEST_F(LabIbsvMainte, RefreshAndSessionCheckRunAtTheirIntervals) {
    make_lab("set /root/ibsv/chkcache/interval 2\nset /root/ibsv/chksession/interval 1\n");
    all_online();
    for (const char *s : {"s1", "s2"}) start(s);
    // s1 started first: its first talk to s2 may have failed and be backed
    // off for a few seconds
    ASSERT_TRUE(eventually([&] { return state_of("s1", "s2") == 1u; }));
    shm("s2", "set server s2 state 3");
    // no event, no notice: the refresh finds the new state
    EXPECT_TRUE(eventually([&] { return logged("s1", "cache update end."); })) << log("s1");
    // Polled rather than checked once, since the end line found above may belong to a refresh that
    // ran before s2's state changed.
    EXPECT_TRUE(eventually([&] { return state_of("s1", "s2") == 3u; }));
    EXPECT_TRUE(logged("s1", "cache update start."));
    EXPECT_TRUE(eventually([&] { return logged("s1", "s2 connection refreshed."); })) << log("s1");
    EXPECT_TRUE(logged("s2", ">>[i] code: 49, [i] idatasize: 4"));
}

// Time records: decode a reply of 69 to 71 from its offsets.
struct TimeRec {
    // The time stays text because it need not be a time: a server that is down gives a dash.
    std::string srv, target, time;
    // Expected pairs below: type 0 (server) and 1 (group) use timetype 1 for start and 2 for stop,
    // type 2 (resource) uses 3 and 4, and type 3 (monitor) uses 5.
    uint32_t timetype, type;
    bool operator==(const TimeRec &) const = default;
};
std::vector<TimeRec> time_recs(const Reply &r) {
    std::vector<TimeRec> v;
    if (r.data.size() < 4) return v;
    uint32_t n = host32(r.data, 0);
    // A record is three 256-byte texts and two four-byte numbers, 776 bytes, so six records make
    // 4660 with the count. A mismatch fails the test but goes on, which is why the loop checks the
    // size again.
    EXPECT_EQ(r.data.size(), 4 + 776 * size_t{n});
    for (uint32_t i = 0; i < n && 4 + 776 * (i + 1) <= r.data.size(); ++i) {
        size_t o = 4 + 776 * i;
        v.push_back({cstr(r.data, o, 256), cstr(r.data, o + 256, 256), cstr(r.data, o + 512, 256),
                     host32(r.data, o + 768), host32(r.data, o + 772)});
    }
    return v;
}

TEST_F(LabIbsvMainte, TimeRecordsComeFromEveryServerWithADashForADownOne) {
    make_lab();
    all_online();
    for (const char *s : {"s1", "s2", "s3"}) start(s);
    // Writes straight into a server's own tree, creating the parent folders first. The value ends
    // in a newline that the expected records do not have.
    auto put = [&](const std::string &s, const std::string &rel, const std::string &t) {
        fs::create_directories(fs::path(tree(s) + "/reg/" + rel).parent_path());
        std::ofstream(tree(s) + "/reg/" + rel) << t << "\n";
    };
    put("s1", "server/s1/srvstart", "2026/12/17 08:00:00.000 (UTC)");
    put("s2", "server/s2/srvstop", "2026/12/17 08:01:00.000 (UTC)");
    put("s2", "group/g1/grpstart", "G");
    put("s2", "resource/fip1/rscstop", "R");
    put("s1", "monitor/m1/monevent", "M");
    kill_daemon("s3");

    Reply r = request("s1", 69, cat({host(8), text("", 256)}));
    ASSERT_EQ(r.result, 0u) << r.out;
    std::vector<TimeRec> want = {
        {"s1", "s1", "2026/12/17 08:00:00.000 (UTC)", 1, 0}, {"s1", "s1", "", 2, 0},
        {"s2", "s2", "", 1, 0}, {"s2", "s2", "2026/12/17 08:01:00.000 (UTC)", 2, 0},
        {"s3", "s3", "-", 1, 0}, {"s3", "s3", "-", 2, 0}};
    EXPECT_EQ(time_recs(r), want);

    r = request("s1", 70, cat({host(8), text("s2", 256), text("g1", 256)}));
    ASSERT_EQ(r.result, 0u) << r.out;
    // Asking for g1 also brings its resource fip1, after the group's own records. The comparison
    // is of whole vectors, so the order counts.
    want = {{"s2", "g1", "G", 1, 1}, {"s2", "g1", "", 2, 1}, {"s2", "fip1", "", 3, 2}, {"s2", "fip1", "R", 4, 2}};
    EXPECT_EQ(time_recs(r), want);
    EXPECT_EQ(request("s1", 70, cat({host(5), text("", 256), text("", 256)})).result, 0x8000011u);

    r = request("s1", 71, cat({host(5), text("", 256), text("", 256)}));
    ASSERT_EQ(r.result, 0u) << r.out;
    want = {{"s1", "m1", "M", 5, 3}, {"s2", "m1", "", 5, 3}, {"s3", "m1", "-", 5, 3}};
    EXPECT_EQ(time_recs(r), want);
    // Request 71 refuses 1 but takes 5, while request 70 above refuses 5 but takes 8.
    EXPECT_EQ(request("s1", 71, cat({host(1), text("", 256), text("", 256)})).result, 0x8000011u);
}

TEST_F(LabIbsvMainte, ClearEmptiesTheTimeFoldersEverywhereWithoutFollowingLinks) {
    make_lab();
    all_online();
    for (const char *s : {"s1", "s2", "s3"}) start(s);
    // This folder lies outside every server's tree and is reachable from there only through the
    // links made below.
    fs::create_directories(base_ + "/outside/sub");
    std::ofstream(base_ + "/outside/sub/keep") << "k";
    for (const char *s : {"s1", "s2", "s3"}) {
        fs::create_directories(tree(s) + "/reg/resource/deep/er");
        std::ofstream(tree(s) + "/reg/resource/deep/er/x") << "x";
        // Neither this stream nor the symlink call creates parent folders, so reg/server and
        // reg/monitor must exist by now.
        std::ofstream(tree(s) + "/reg/server/" + s) << "t";
        fs::create_directory_symlink(base_ + "/outside", tree(s) + "/reg/monitor/lnk");
    }
    // Sent to s1 alone, yet all three trees are checked afterwards.
    EXPECT_EQ(request("s1", 72, cat({host(0), text("", 256), text("", 256)})).result, 0u);
    for (const char *s : {"s1", "s2", "s3"})
        for (const char *d : {"server", "group", "resource", "monitor"}) {
            // The four folders themselves must remain. Being empty means that nested folders and
            // the link in monitor are gone too, while the file behind the link must survive.
            EXPECT_TRUE(fs::is_directory(tree(s) + "/reg/" + d)) << s << d;
            EXPECT_TRUE(fs::is_empty(tree(s) + "/reg/" + d)) << s << d;
        }
    EXPECT_TRUE(fs::exists(base_ + "/outside/sub/keep"));
    // then every server was told the times changed (talk 38)
    for (const char *s : {"s1", "s2", "s3"}) EXPECT_EQ(on(s, "vtqshm wait tinfo 10").first, 0) << s;
}

}  // namespace
