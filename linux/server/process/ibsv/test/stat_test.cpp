// Group elapsed-time statistics over performance-file fixtures, the talk-48
// answer, and the colour rules of the heartbeat and network-partition
// replies as tables.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "rc_api.h"
#include "rc_gmint_elapsed.h"
#include "rc_gmint_talk.h"
#include "rc_trace.h"
#include "vtq_testtree.h"
#include "vtqapi_color.h"
#include "vtqxml.h"

namespace {

using vtq::test::InstallTree;
namespace rccolor = vtq::api::color;

// A performance line as the log library writes it.
std::string line(const std::string &grp, const std::string &kind, const std::string &result, const std::string &ms) {
    return "\"2026/01/01 00:00:00.000\",\"" + grp + "\",\"" + kind + "\",\"" + result + "\",\"0\",\"2026/01/01\",\"" + ms +
           "\"\n";
}

// Keeps a configuration and the trace open for the length of a test. A test that needs other
// settings calls unload() and then load() with its own text. Performance files can be written at
// any point before the calculation that reads them.
class ElapsedTime : public ::testing::Test {
protected:
    void SetUp() override { load(""); }
    void TearDown() override { unload(); }
    // The argument is placed inside the ibsv element, beside the log settings, so it must be
    // complete child elements or empty. The function has to return void because ASSERT_EQ leaves
    // by a bare return; that return ends load() only, not the test that called it.
    void load(const std::string &ibsv) {
        // One group name is a prefix of the other, so samples of g10 would show up in g1's figures
        // if names were compared by prefix.
        tree_.write_config("<ibsv><log><level>63</level><size>4000000</size></log>" + ibsv +
                           "</ibsv><server name=\"s1\"><priority>0</priority></server>"
                           "<group name=\"g1\"/><group name=\"g10\"/>");
        ASSERT_EQ(xmllib_init("VTQ_TYPE_IBSV"), 0);
        ASSERT_EQ(xmllib_load_config(), 0);
        ASSERT_EQ(rc_trace_open_forib(), 0);
        // Set only once the three steps above have succeeded; unload() does nothing until then.
        loaded_ = true;
    }
    // Closes in the reverse order of load(). Clearing the flag lets a test unload by hand and
    // TearDown call this again without a second release.
    void unload() {
        if (!loaded_) return;
        rc_trace_close_forib();
        xmllib_unload_config();
        xmllib_term();
        loaded_ = false;
    }
    void perf(const std::string &file, const std::string &text) { tree_.write_file("perf/cluster/group/" + file, text); }

    InstallTree tree_;
    bool loaded_ = false;
};

// The median of an even count is the mean of the two middle samples: 10, 20, 30, 40 gives (20 +
// 30) / 2 = 25. Three samples of 2000000000 add up to 6000000000, more than 32 unsigned bits hold,
// so the sum needs a wider type. The last row's sum, 4294967292, fits unsigned but not signed 32
// bits.
TEST(ElapsedSort, StatisticsOfTheSamples) {
    struct Case {
        std::vector<int> samples;  // padded with -1 to 8 entries
        uint32_t max, med, min, avg;
    } cases[] = {
        {{30, 10, 20, 40}, 40, 25, 10, 25},
        {{5, 1, 3}, 5, 3, 1, 3},
        {{}, 0, 0, 0, 0},
        {{7}, 7, 7, 7, 7},
        {{4, 1}, 4, 2, 1, 2},                          // (1 + 4) / 2 rounded down
        {{8, 2, -5, 100}, 8, 5, 2, 5},                 // a negative sample ends the series
        {{2000000000, 2000000000, 2000000000}, 2000000000, 2000000000, 2000000000, 2000000000},  // no 32-bit overflow
        {{2147483647, 2147483645}, 2147483647, 2147483646, 2147483645, 2147483646},
    };
    for (const auto &c : cases) {
        std::vector<int> a = c.samples;
        // The empty row becomes eight times -1, a series that ends before its first sample, and
        // must give four zeros.
        a.resize(8, -1);
        // Zeroed first, so that a start field still 0 after the call shows that the stop
        // statistics did not spill into it.
        PERF_INFO_GRP p{};
        rc_gmint_sort_elapsedtime_grp(a.data(), RC_PERF_STAT_STOP, 8, &p);
        EXPECT_EQ(p.stopmaxelpsd, c.max) << c.samples.size();
        EXPECT_EQ(p.stopmdlelpsd, c.med);
        EXPECT_EQ(p.stopminelpsd, c.min);
        EXPECT_EQ(p.stopavgelpsd, c.avg);
        EXPECT_EQ(p.startmaxelpsd, 0u);  // only the kind asked is written
    }
    // an array full of samples (no terminator) is read to its length only
    int full[3] = {3, 1, 2};
    PERF_INFO_GRP p{};
    rc_gmint_sort_elapsedtime_grp(full, RC_PERF_STAT_START, 3, &p);
    EXPECT_EQ(p.startmaxelpsd, 3u);
    EXPECT_EQ(p.startavgelpsd, 2u);
}

// Targets are passed with their quotation marks, which is what keeps "g1" from matching "g10" and
// "Start" from matching "Started". A null result accepts either outcome. The function returns 0
// for a match, and lines with too few fields count as no match.
TEST(ElapsedLine, WholeFieldsMatch) {
    struct Case {
        std::string line;
        const char *target, *kind, *result;
        bool match;
    } cases[] = {
        {line("g1", "Start", "Success", "10"), "\"g1\"", "\"Start\"", "\"Success\"", true},
        {line("g1", "Stop", "Success", "10"), "\"g1\"", "\"Start\"", "\"Success\"", false},
        {line("g1", "Start", "Failure", "10"), "\"g1\"", "\"Start\"", "\"Success\"", false},
        {line("g1", "Start", "Failure", "10"), "\"g1\"", "\"Start\"", nullptr, true},
        {line("g10", "Start", "Success", "10"), "\"g1\"", "\"Start\"", "\"Success\"", false},  // not a prefix match
        {line("g1", "Started", "Success", "10"), "\"g1\"", "\"Start\"", "\"Success\"", false},
        {"\"t\",\"g1\",\"Start\",\"Success\"", "\"g1\"", "\"Start\"", "\"Success\"", false},  // nothing after field 4
        {"no comma here", "\"g1\"", "\"Start\"", nullptr, false},
        {"\"t\",\"g1\"", "\"g1\"", "\"Start\"", nullptr, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(rc_gmint_check_elapsedtime_grp(c.line.c_str(), c.target, c.kind, c.result) == 0, c.match) << c.line;
}

TEST(ElapsedLine, TimeOfTheLastField) {
    struct Case {
        std::string line;
        int ret, value;
    } cases[] = {
        {line("g1", "Start", "Success", "1234"), 0, 1234},
        {line("g1", "Start", "Success", ""), 0, 0},  // an empty time is 0
        {line("g1", "Start", "Success", "-3"), 0, -3},
        {line("g1", "Start", "Success", "12a"), RC_ERROR_OTHER, 0},
        {line("g1", "Start", "Success", std::string(31, '1')), RC_ERROR_OTHER, 0},  // beyond an int
        {line("g1", "Start", "Success", std::string(32, '1')), RC_ERROR_OTHER, 0},  // too long
        {"\"a\",\"b\",1234", RC_ERROR_OTHER, 0},                                      // no quotes
        {"\"a\",\"b\",\"12", RC_ERROR_OTHER, 0},                                      // one quote
    };
    for (const auto &c : cases) {
        int v = 0;
        EXPECT_EQ(rc_gmint_get_perfinfo_grp(c.line.c_str(), &v), c.ret) << c.line;
        // The value is compared only after success; what a failed call leaves in it is not part of
        // the contract tested here.
        if (c.ret == 0) EXPECT_EQ(v, c.value) << c.line;
    }
}

// With num at 3, g1's start samples are 4 and 5 from the current file plus the newest of the
// previous one, 3; samples 1 and 2 fall out. The failed start (999), the other group's line and
// the garbage line take up no place. The average is (4 + 5 + 3) / 3 = 4. Stops have just two
// samples, 100 and 300, so fewer than num is accepted.
TEST_F(ElapsedTime, LastSamplesOfBothFilesPreviousFirst) {
    // SetUp has already loaded a configuration without the perf element, so it is released before
    // the one with num is loaded.
    unload();
    load("<perf><num>3</num></perf>");
    perf("group.pre", line("g1", "Start", "Success", "1") + line("g1", "Start", "Success", "2") +
                          line("g1", "Start", "Success", "3") + line("g1", "Stop", "Success", "100"));
    perf("group.cur", line("g1", "Start", "Success", "4") + line("g1", "Start", "Failure", "999") +
                          line("g10", "Start", "Success", "777") + "garbage line\n" +
                          line("g1", "Start", "Success", "5") + line("g1", "Stop", "Success", "300"));
    PERF_INFO_GRP p{};
    ASSERT_EQ(rc_gmint_calc_elapsedtime_grp("g1", &p), 0);
    EXPECT_EQ(p.startmaxelpsd, 5u);  // samples 4, 5, 3
    EXPECT_EQ(p.startminelpsd, 3u);
    EXPECT_EQ(p.startmdlelpsd, 4u);
    EXPECT_EQ(p.startavgelpsd, 4u);
    EXPECT_EQ(p.stopmaxelpsd, 300u);
    EXPECT_EQ(p.stopminelpsd, 100u);
    EXPECT_EQ(p.stopmdlelpsd, 200u);
    EXPECT_EQ(p.stopavgelpsd, 200u);
    // The record still holds g1's figures. g10 has no stop line, so its stop maximum must go from
    // 300 back to 0, which shows that a call overwrites old statistics.
    ASSERT_EQ(rc_gmint_calc_elapsedtime_grp("g10", &p), 0);
    EXPECT_EQ(p.startmaxelpsd, 777u);
    EXPECT_EQ(p.stopmaxelpsd, 0u);
}

TEST_F(ElapsedTime, NoFilesGiveZeros) {
    PERF_INFO_GRP p;
    // Filled with ones so that any statistic the call fails to write reads as 0xffffffff instead
    // of passing as zero.
    std::memset(&p, 0xff, sizeof p);
    ASSERT_EQ(rc_gmint_calc_elapsedtime_grp("g1", &p), 0);
    // Views the record as eight consecutive 32-bit words, the four start and four stop statistics,
    // so the loop depends on that layout.
    const uint32_t *w = reinterpret_cast<const uint32_t *>(&p);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(w[i], 0u) << i;
    // only the current file: read alone
    perf("group.cur", line("g1", "Stop", "Success", "42"));
    ASSERT_EQ(rc_gmint_calc_elapsedtime_grp("g1", &p), 0);
    EXPECT_EQ(p.stopavgelpsd, 42u);
}

TEST_F(ElapsedTime, TalkAnswerHasOneItemPerGroupAsked) {
    perf("group.cur", line("g1", "Start", "Success", "10") + line("g10", "Start", "Success", "20"));
    // The buffer goes in by address with its size, because the answer outgrows the 4 bytes
    // supplied and both are updated by the call. It is heap memory from calloc, released here with
    // free after the bytes are copied out.
    auto answer = [](const char *grp, std::vector<unsigned char> &bytes) {
        void *o = std::calloc(1, 4);
        int size = 4;
        int r = rc_gmint_get_grp_elapsedtime(grp, &o, &size);
        bytes.assign(static_cast<unsigned char *>(o), static_cast<unsigned char *>(o) + size);
        std::free(o);
        return r;
    };
    // Copies the word instead of casting, which avoids alignment trouble, and reads it in host
    // byte order: the answer is inspected before any conversion for the wire.
    auto u32 = [](const std::vector<unsigned char> &b, size_t off) {
        uint32_t v;
        std::memcpy(&v, b.data() + off, 4);
        return v;
    };
    std::vector<unsigned char> b;
    ASSERT_EQ(answer("", b), 0);
    // An empty name asks for every configured group. The answer is a 4-byte count followed by
    // items of 288 bytes, a 256-byte name field and eight 4-byte statistics: 4 + 2 * 288 = 580.
    ASSERT_EQ(b.size(), 4u + 2 * 288);
    EXPECT_EQ(u32(b, 0), 2u);
    // groups in name order: g1, g10; start maximum at +256 of each item
    EXPECT_STREQ(reinterpret_cast<const char *>(b.data() + 4), "g1");
    EXPECT_EQ(u32(b, 4 + 256), 10u);
    EXPECT_STREQ(reinterpret_cast<const char *>(b.data() + 4 + 288), "g10");
    // The second item starts at 4 + 288 = 292, so its start maximum lies at 292 + 256 = 548.
    EXPECT_EQ(u32(b, 4 + 288 + 256), 20u);
    ASSERT_EQ(answer("g10", b), 0);
    ASSERT_EQ(b.size(), 4u + 288);
    EXPECT_EQ(u32(b, 4 + 256 + 12), 20u);  // start average
    // a name that is no group: one zero item
    ASSERT_EQ(answer("nosuch", b), 0);
    ASSERT_EQ(b.size(), 4u + 288);
    // The name field is empty too: the unknown name is not echoed, and the call still succeeds.
    EXPECT_EQ(b[4], 0);
    EXPECT_EQ(u32(b, 4 + 256), 0u);
}

// Rule order matters when nothing is online. In the first row active, errors and unused are all 0,
// yet the all-offline rule wins; in the second the error rule wins over the unused rule, though
// both counts equal active. When no rule applies, the starting colour is returned.
TEST(StatColor, HeartbeatRow) {
    struct Case {
        unsigned start;
        rccolor::HbCounts c;  // servers, active, offline, errors, unused
        unsigned want;
    } cases[] = {
        {0, {3, 0, 3, 0, 0}, 2},   // all offline
        {0, {3, 0, 2, 0, 0}, 4},   // none online, not all offline (errors == active == 0)
        {3, {3, 3, 0, 3, 0}, 4},   // every online server in error
        {0, {3, 2, 1, 0, 2}, 15},  // every online server unused
        {3, {3, 3, 0, 1, 0}, 3},   // some errors: caution stays
        {0, {3, 3, 0, 0, 0}, 0},   // all online and well: stays normal
    };
    for (const auto &c : cases) EXPECT_EQ(rccolor::hb_color(c.start, c.c), c.want);
}

// Both functions get the same cells but weigh them differently: 2 with 2 gives 2 for the single
// row and 4 for the whole. Position counts for np_color_each, where 9, 1 gives 0 but 1, 9 gives 4,
// while np_color_all gives 3 for both.
TEST(StatColor, PartitionRows) {
    struct Case {
        std::vector<unsigned> cells;
        unsigned each, all;
    } cases[] = {
        {{9, 1}, 0, 3},
        {{1, 9}, 4, 3},
        {{1, 2}, 4, 3},
        {{15, 15}, 15, 15},
        {{2, 15}, 15, 4},
        {{2, 2}, 2, 4},
        {{1, 1}, 0, 0},
        {{1, 15}, 15, 0},
        {{9, 9}, 4, 4},
        {{5, 5}, 4, 9},  // values with no rule
    };
    for (const auto &c : cases) {
        EXPECT_EQ(rccolor::np_color_each(c.cells), c.each) << c.cells[0] << "," << c.cells[1];
        EXPECT_EQ(rccolor::np_color_all(c.cells), c.all) << c.cells[0] << "," << c.cells[1];
    }
    // Here 1 and 15 have results of their own, while 2 and 9 both end at 4.
    EXPECT_EQ(rccolor::own_cell_color(1), 0u);
    EXPECT_EQ(rccolor::own_cell_color(15), 15u);
    EXPECT_EQ(rccolor::own_cell_color(2), 4u);
    EXPECT_EQ(rccolor::own_cell_color(9), 4u);
}

}  // namespace
