// The reader of monitor performance files: which lines of which file count
// for a window, in the documented line form, with the window's base given.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "perfc_mon.h"
#include "vtq_testhelp.h"
#include "vtq_testtree.h"

namespace {

// ms of a UTC time of 2026/12/01 (the tests run with TZ=UTC).
long long at(int h, int m, int s, int ms = 0) {
    struct tm tm {};
    tm.tm_year = 126;
    tm.tm_mon = 11;
    tm.tm_mday = 1;
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_sec = s;
    return static_cast<long long>(timegm(&tm)) * 1000 + ms;
}

std::string line(const std::string &time, const std::string &mon, const std::string &value) {
    return "\"2026/12/01 " + time + "\",\"" + mon + "\",\"\",\"\",\"0\",\"2026/12/01 00:00:00.000\",\"" + value +
           "\"\n";
}

class PerfcMon : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
    }
    PERFC_MON_STATISTICS read(const std::string &cur, const std::string &pre, long long base, int *result = nullptr,
                              bool write_cur = true) {
        if (write_cur) tree.write_file("perf/psw.cur", cur);
        tree.write_file("perf/psw.pre", pre);
        std::atomic<int> flag{PERFC_FLAG_RUNNING};
        PERFC_MON_STATISTICS st{};
        int r = perfc::read_window(nullptr, tree.path("perf/psw.cur"), tree.path("perf/psw.pre"), "m1", base, flag,
                                   &st);
        if (result) *result = r;
        return st;
    }
    vtq::test::InstallTree tree;
};

TEST_F(PerfcMon, WindowsOfTheCurrentAndThePreviousFile) {
    struct Case {
        const char *what;
        std::string pre, cur;
        long long base;
        long average;
        std::string date;
    };
    const std::string old_pre = line("09:00:00.000", "m1", "1000");
    std::vector<Case> cases = {
        // the current file's first sample is older than the window: the
        // previous file is not read, and that first line is not counted
        {"current only", line("09:59:30.000", "m1", "7000"),
         line("09:59:00.000", "m1", "5000") + line("10:00:10.000", "m1", "10") + line("10:00:20.000", "m1", "20"),
         at(10, 0, 0), 15, "2026/12/01T10:00:20"},
        // the first sample lies inside the window: the previous file's
        // samples in the window count too, the older ones not
        {"previous too", line("09:59:00.000", "m1", "999") + line("09:59:40.000", "m1", "30"),
         line("09:59:50.000", "m1", "10") + line("10:00:20.000", "m1", "20"), at(9, 59, 30), 20,
         "2026/12/01T10:00:20"},
        // a header line without a '.': the second line is the first sample
        {"header", old_pre, "time,name,value\n" + line("09:59:00.000", "m1", "5000") + line("10:00:10.000", "m1", "8"),
         at(10, 0, 0), 8, "2026/12/01T10:00:10"},
        // a sample exactly at the base counts; one millisecond before not
        {"at the base", old_pre,
         line("09:59:59.999", "m1", "500") + line("10:00:00.000", "m1", "40") + line("10:00:01.000", "m1", "41"),
         at(10, 0, 0), 40, "2026/12/01T10:00:01"},
        // a last field that is no number is skipped, so is another monitor
        // whose name only begins with m1
        {"bad value and other names", old_pre,
         line("09:00:00.000", "m1", "1") + line("10:00:01.000", "m1", "12x") + line("10:00:02.000", "m10", "900") +
             line("10:00:03.000", "m1", "") + line("10:00:04.000", "m1", "-") + line("10:00:05.000", "m1", "30"),
         at(10, 0, 0), 30, "2026/12/01T10:00:05"},
        // nothing in the window: 0 and no date
        {"none", old_pre, line("09:00:00.000", "m1", "5") + line("09:30:00.000", "m1", "5"), at(10, 0, 0), 0, ""},
        // integer division of the total
        {"division", old_pre,
         line("09:00:00.000", "m1", "1") + line("10:00:01.000", "m1", "10") + line("10:00:02.000", "m1", "11"),
         at(10, 0, 0), 10, "2026/12/01T10:00:02"},
        // samples at the limits of long: their sum does not wrap
        {"large samples", old_pre,
         line("09:00:00.000", "m1", "1") + line("10:00:01.000", "m1", "9223372036854775807") +
             line("10:00:02.000", "m1", "9223372036854775805"),
         at(10, 0, 0), 9223372036854775806L, "2026/12/01T10:00:02"},
        {"large negative samples", old_pre,
         line("09:00:00.000", "m1", "1") + line("10:00:01.000", "m1", "-9223372036854775807") +
             line("10:00:02.000", "m1", "-9223372036854775807"),
         at(10, 0, 0), -9223372036854775807L, "2026/12/01T10:00:02"},
        // a time outside the written ranges is no sample time (a far year
        // overflowed the milliseconds; month 13 was moved into next year)
        {"times out of range", old_pre,
         line("09:00:00.000", "m1", "1") + "\"-2147483648/12/01 10:00:01.000\",\"m1\",\"5\"\n" +
             "\"2147483647/12/01 10:00:01.000\",\"m1\",\"5\"\n" + "\"2026/13/01 10:00:01.000\",\"m1\",\"5\"\n" +
             line("10:00:02.000", "m1", "7"),
         at(10, 0, 0), 7, "2026/12/01T10:00:02"},
    };
    for (const auto &c : cases) {
        int r = -1;
        PERFC_MON_STATISTICS st = read(c.cur, c.pre, c.base, &r);
        EXPECT_EQ(r, 0) << c.what;
        EXPECT_EQ(st.responsetime, c.average) << c.what;
        EXPECT_EQ(std::string(st.responsedate), c.date) << c.what;
    }
}

// A missing current file: 0, and the previous file is not read.
TEST_F(PerfcMon, AMissingCurrentFileEndsTheReading) {
    int r = -1;
    PERFC_MON_STATISTICS st = read("", line("10:00:05.000", "m1", "30"), at(10, 0, 0), &r, false);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(st.responsetime, 0);
    EXPECT_EQ(std::string(st.responsedate), "");
}

TEST_F(PerfcMon, LinesAreParsedAsDocumented) {
    long long ms = 0;
    ASSERT_TRUE(perfc::line_time(line("10:00:01.250", "m1", "1").c_str(), &ms));
    EXPECT_EQ(ms, at(10, 0, 1, 250));
    EXPECT_FALSE(perfc::line_time("no dot here", &ms));
    EXPECT_FALSE(perfc::line_time((std::string("\"") + std::string(40, '1') + ".000\"").c_str(), &ms));
    long v = 0;
    EXPECT_TRUE(perfc::line_value("\"a\",\"m1\",\"42\"", &v));
    EXPECT_EQ(v, 42);
    const std::string too_long = "\"a\",\"m1\",\"" + std::string(32, '9') + "\"";
    for (const char *bad : {"\"a\",\"m1\",\"4 2\"", "\"a\",\"m1\",42", "\"a\",\"m1\",\"\"", too_long.c_str()})
        EXPECT_FALSE(perfc::line_value(bad, &v)) << bad;
    EXPECT_TRUE(perfc::line_is("\"t\",\"m1\",\"1\"", "\"m1\""));
    EXPECT_FALSE(perfc::line_is("\"t\",\"m10\",\"1\"", "\"m1\""));
    EXPECT_FALSE(perfc::line_is("\"t\",\"m1\"", "\"m1\""));
}

// Once the flag says the caller gave up, the reader stops at the next line.
TEST_F(PerfcMon, StopsOnTheTimeoutFlag) {
    std::string cur;
    for (int i = 0; i < 100; ++i) cur += line("10:00:01.000", "m1", "10");
    tree.write_file("perf/psw.cur", cur);
    std::atomic<int> flag{PERFC_FLAG_TIMEOUT};
    PERFC_MON_STATISTICS st{};
    EXPECT_EQ(0, perfc::read_window(nullptr, tree.path("perf/psw.cur"), tree.path("perf/psw.pre"), "m1", at(10, 0, 0),
                                    flag, &st));
    EXPECT_EQ(st.responsetime, 0);
}

}  // namespace

namespace {

// The offset text under zones with whole, half and quarter hours, east and
// west, compared with what the C library's own %z gives for that zone at
// that moment (so daylight saving cannot make the test wrong).
TEST(PerfcOffset, MatchesTheCLibraryInNamedZones) {
    const time_t now = time(nullptr);
    for (const char *zone : {"Asia/Kathmandu", "Asia/Kolkata", "America/St_Johns", "Pacific/Chatham", "UTC",
                             "America/New_York"}) {
        std::string file = std::string("/usr/share/zoneinfo/") + zone;
        if (access(file.c_str(), R_OK) != 0) GTEST_SKIP() << "tzdata is not installed (" << file << ")";
        vtq::test::TimeZone in_zone(zone);
        for (time_t t : {now, now + 182 * 86400}) {
            char mine[8] = "";
            ASSERT_EQ(0, perfc::utc_offset(t, mine, sizeof mine));
            struct tm tm {};
            localtime_r(&t, &tm);
            char z[16];
            strftime(z, sizeof z, "%z", &tm);
            EXPECT_EQ(std::string(mine), z) << zone;
        }
    }
}

}  // namespace
