// Performance logs as their readers meet them: records written through the
// performance writers are read back by small readers that take the lines
// apart the way the group statistics of the information base server and the
// statistics command do (fields split at every comma, the name in field 2,
// the elapsed milliseconds in the last field, lines of at most 511
// characters, the previous file before the current one).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "log_test_util.h"
#include "vtq_testtree.h"
#include "vtqlog.h"

using logtest::exists;
using logtest::file_size;
using logtest::read_lines;

namespace {

constexpr size_t kReaderLineMax = 511;

std::vector<std::string> comma_fields(const std::string &line) {
    std::vector<std::string> out;
    size_t from = 0;
    for (;;) {
        size_t c = line.find(',', from);
        out.push_back(line.substr(from, c == std::string::npos ? std::string::npos : c - from));
        if (c == std::string::npos) return out;
        from = c + 1;
    }
}

// The last field's number: the text between its first and last double quote,
// fewer than 32 characters, a whole decimal number.
bool last_number(const std::string &line, long &value) {
    std::string last = line.substr(line.rfind(',') + 1);
    size_t q1 = last.find('"'), q2 = last.rfind('"');
    if (q1 == std::string::npos || q2 == q1) return false;
    std::string num = last.substr(q1 + 1, q2 - q1 - 1);
    if (num.empty() || num.size() >= 32) return false;
    char *end = nullptr;
    value = std::strtol(num.c_str(), &end, 10);
    return *end == '\0';
}

// Lines of <dir>/<type>.pre and then <dir>/<type>.cur, as the readers take them.
std::vector<std::string> perf_lines(const std::string &dir, const std::string &type) {
    std::vector<std::string> all;
    for (const char *gen : {".pre", ".cur"}) {
        auto l = read_lines(dir + "/" + type + gen);
        all.insert(all.end(), l.begin(), l.end());
    }
    return all;
}

// Group reader: field 2 the quoted group, field 3 the kind, field 4 the
// result "Success", at least one field after it; the elapsed time last.
std::vector<long> group_samples(const std::vector<std::string> &lines, const std::string &group, const char *kind) {
    std::vector<long> out;
    for (const auto &line : lines) {
        auto f = comma_fields(line.substr(0, kReaderLineMax));
        if (f.size() < 5) continue;
        if (f[1] != "\"" + group + "\"" || f[2] != std::string("\"") + kind + "\"" || f[3] != "\"Success\"") continue;
        long v;
        if (last_number(line, v)) out.push_back(v);
    }
    return out;
}

struct MonitorSample {
    time_t when;
    int msec;
    long value;
};

// Monitor reader: the time stamp after the first character up to the first
// "." read as local time (daylight-saving flag 0) and three digits of
// milliseconds after it, field 2 the quoted monitor name, the last field the
// response time.
std::vector<MonitorSample> monitor_samples(const std::vector<std::string> &lines, const std::string &monitor) {
    std::vector<MonitorSample> out;
    for (const auto &line : lines) {
        std::string l = line.substr(0, kReaderLineMax);
        auto f = comma_fields(l);
        if (f.size() < 2 || f[1] != "\"" + monitor + "\"") continue;
        size_t dot = l.find('.');
        if (dot == std::string::npos || dot - 1 > 31) continue;
        struct tm tm = {};
        if (std::sscanf(l.substr(1, dot - 1).c_str(), "%d/%d/%d %d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                        &tm.tm_hour, &tm.tm_min, &tm.tm_sec) != 6)
            continue;
        tm.tm_year -= 1900;
        tm.tm_mon -= 1;
        tm.tm_isdst = 0;
        MonitorSample s{mktime(&tm), std::atoi(l.substr(dot + 1, 3).c_str()), 0};
        if (!last_number(l, s.value)) continue;
        out.push_back(s);
    }
    return out;
}

// One timed record through the writers, at least `ms` milliseconds long.
void timed(void *h, const char *name, const char *instruction, const char *result_text, int result, int ms = 0) {
    LOG_PERF_INFO info{};
    ASSERT_EQ(log_util_perf_start(&info, 0, nullptr), 0);
    EXPECT_EQ(info.flag, 1);
    if (ms > 0) usleep(static_cast<useconds_t>(ms) * 1000);
    ASSERT_EQ(log_util_perf_end(h, &info, name, instruction, result_text, result, 0, nullptr), 0);
}

struct PerfTest : ::testing::Test {
    vtq::test::InstallTree tree;
    std::vector<void *> handles;
    void *open(const char *type, int kind) {
        void *h = nullptr;
        EXPECT_EQ(log_util_perf_init(&h, type, kind), 0) << type;
        handles.push_back(h);
        return h;
    }
    void TearDown() override {
        for (void *h : handles) EXPECT_EQ(log_util_perf_term(h), 0);
    }
};

// Group starts and stops as the resource controller writes them, read back
// the way request 83 computes a group's statistics; a resource type's log
// lies beside it in its own folder.
TEST_F(PerfTest, GroupLinesReadAsTheGroupStatisticsReadThem) {
    void *g = open("group", LOG_PERF_KIND_GROUP);
    void *r = open("fip", LOG_PERF_KIND_RESOURCE);
    ASSERT_NE(g, nullptr);
    ASSERT_NE(r, nullptr);
    timed(g, "failover1", "Start", "Success", 0, 30);
    timed(g, "failover1", "Stop", "Success", 0, 10);
    timed(g, "failover1", "Start", "Failure", 5);
    timed(g, "failover10", "Start", "Success", 0);
    timed(r, "fip1", "Activate", "Success", 0);

    const std::string dir = tree.path("perf/cluster/group");
    EXPECT_TRUE(exists(dir + "/group.cur"));
    auto lines = perf_lines(dir, "group");
    ASSERT_EQ(lines.size(), 4u);
    for (const auto &l : lines) EXPECT_LE(l.size(), kReaderLineMax) << l;
    auto starts = group_samples(lines, "failover1", "Start");
    auto stops = group_samples(lines, "failover1", "Stop");
    ASSERT_EQ(starts.size(), 1u);  // the failed start is not counted
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_GE(starts[0], 30);
    EXPECT_GE(stops[0], 10);
    EXPECT_EQ(group_samples(lines, "failover10", "Start").size(), 1u);

    auto res = perf_lines(tree.path("perf/cluster/resource"), "fip");
    ASSERT_EQ(res.size(), 1u);
    EXPECT_EQ(comma_fields(res[0])[1], "\"fip1\"");
}

// Monitor samples as a monitor agent writes them, read back the way the
// statistics command averages a monitor: time, exact name, response time.
TEST_F(PerfTest, MonitorLinesReadAsTheStatisticsCommandReadsThem) {
    void *m = open("psw", LOG_PERF_KIND_MONITOR);
    ASSERT_NE(m, nullptr);
    time_t before = time(nullptr);
    timed(m, "psw1", "Monitor", "Success", 0, 20);
    timed(m, "psw10", "Monitor", "Success", 0);
    timed(m, "psw1", "Monitor", "Timeout", 200);
    timed(m, "psw1", "Monitor", "Failure", 100);
    time_t after = time(nullptr);

    auto lines = perf_lines(tree.path("perf/cluster/monitor"), "psw");
    ASSERT_EQ(lines.size(), 4u);
    auto s = monitor_samples(lines, "psw1");
    ASSERT_EQ(s.size(), 3u);  // "psw10" is another monitor
    EXPECT_GE(s[0].value, 20);
    for (const auto &x : s) {
        // local time read without daylight saving: an hour off where it applies
        long d1 = static_cast<long>(x.when - before), d2 = static_cast<long>(after - x.when);
        bool in = d1 >= -1 && d2 >= -1;
        bool in_dst = (d1 + 3600 >= -1 && d2 - 3600 >= -1) || (d1 - 3600 >= -1 && d2 + 3600 >= -1);
        EXPECT_TRUE(in || in_dst) << "sample time " << x.when << " not in " << before << ".." << after;
        EXPECT_GE(x.msec, 0);
        EXPECT_LE(x.msec, 999);
    }
    // the first field is the record's time, in the form the readers parse
    EXPECT_EQ(lines[0][0], '"');
    EXPECT_EQ(lines[0][24], '"');
    EXPECT_EQ(lines[0][20], '.');
}

// Performance lines are never cut: the heartbeat agent's 14-field line with
// server names of 255 characters, and a timed record with long texts, are
// stored whole and still split into their fields.
TEST_F(PerfTest, LongLinesAreWhole) {
    void *hb = open("lankhb", LOG_PERF_KIND_HEARTBEAT);
    ASSERT_NE(hb, nullptr);
    const std::string me(255, 'a'), peer = std::string(254, 'b') + "z";
    ASSERT_EQ(log_util_write(hb, "\"%s\",\"%s\",\"%s\",\"%s\",\"%u\",\"%u\",\"%u\",\"%u\",\"%u\",\"%u\",\"%u\",\"%u\",\"%u\",\"%u\"",
                             "lankhb1", "lankhb", me.c_str(), peer.c_str(), 10u, 1u, 2u, 9u, 5u, 11u, 0u, 3u, 8u, 6u),
              0);
    auto l = read_lines(tree.path("perf/cluster/heartbeat/lankhb.cur"));
    ASSERT_EQ(l.size(), 1u);
    EXPECT_GT(l[0].size(), 2 * 255u);
    auto f = comma_fields(l[0]);
    ASSERT_EQ(f.size(), 15u);  // the time and the 14 fields
    EXPECT_EQ(f[1], "\"lankhb1\"");
    EXPECT_EQ(f[3], "\"" + me + "\"");
    EXPECT_EQ(f[4], "\"" + peer + "\"");
    EXPECT_EQ(f[14], "\"6\"");

    void *m = open("genw", LOG_PERF_KIND_MONITOR);
    const std::string name(300, 'n'), text(400, 't');
    timed(m, name.c_str(), "Monitor", text.c_str(), 7);
    auto ml = read_lines(tree.path("perf/cluster/monitor/genw.cur"));
    ASSERT_EQ(ml.size(), 1u);
    auto mf = comma_fields(ml[0]);
    ASSERT_EQ(mf.size(), 7u);
    EXPECT_EQ(mf[1], "\"" + name + "\"");
    EXPECT_EQ(mf[3], "\"" + text + "\"");
    EXPECT_EQ(mf[4], "\"7\"");
    long v;
    EXPECT_TRUE(last_number(ml[0], v));
}

// A full file moves to .pre whole; the readers, taking .pre before .cur,
// see every sample once and in order.
TEST_F(PerfTest, RotationToPreKeepsEverySample) {
    void *g = open("group", LOG_PERF_KIND_GROUP);
    const std::string dir = tree.path("perf/cluster/group");
    int n = 0;
    while (!exists(dir + "/group.pre")) {
        ASSERT_EQ(log_util_write(g, "\"grp\",\"Start\",\"Success\",\"0\",\"%s\",\"%d\"", std::string(300, 'x').c_str(),
                                 n),
                  0);
        ASSERT_LT(++n, 100000);
    }
    ASSERT_EQ(log_util_write(g, "\"grp\",\"Start\",\"Success\",\"0\",\"-\",\"%d\"", n), 0);
    ++n;
    EXPECT_LE(file_size(dir + "/group.pre"), LOG_DEFAULT_SIZE);
    EXPECT_GT(file_size(dir + "/group.pre"), LOG_DEFAULT_SIZE - 400);
    auto samples = group_samples(perf_lines(dir, "group"), "grp", "Start");
    ASSERT_EQ(samples.size(), static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) ASSERT_EQ(samples[i], i);
}

TEST(PerfLogArgs, BadArgumentsGiveOne) {
    vtq::test::InstallTree tree;
    void *p = reinterpret_cast<void *>(1);
    EXPECT_EQ(log_util_perf_init(&p, "psw", 0x50003), LOG_ERR_PARAM);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(log_util_perf_init(&p, "../x", LOG_PERF_KIND_MONITOR), LOG_ERR_PARAM);
    EXPECT_EQ(log_util_perf_init(&p, nullptr, LOG_PERF_KIND_MONITOR), LOG_ERR_PARAM);
    EXPECT_EQ(log_util_perf_init(nullptr, "psw", LOG_PERF_KIND_MONITOR), LOG_ERR_PARAM);
    // a plain log is no performance log
    void *u = nullptr;
    ASSERT_EQ(log_util_init("plain.log", &u, 7, 4, 0, 1, 0, nullptr, ""), 0);
    LOG_PERF_INFO info{};
    log_util_perf_start(&info, 0, nullptr);
    EXPECT_EQ(log_util_perf_end(u, &info, "a", "b", "c", 0, 0, nullptr), LOG_ERR_PARAM);
    log_util_term(u);
}

}  // namespace
