// Time arithmetic of the alert trace command as tables: the -c forms, the
// offsets' days-hours text, timestamp checks and the date borrows.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

#include "alttrace_time.h"
#include "vtq_testhelp.h"
#include "vtqtime.h"

namespace {

TEST(Offsets, CorrectionTextsPerServer) {
    struct Case {
        const char *text;
        int servers;
        bool ok;
        std::vector<int> ms;
    };
    const std::vector<Case> cases = {
        {"1000:-1000", 2, true, {1000, -1000}},
        {"1d2h,-30m", 2, true, {93600000, -1800000}},
        {"-1d2h", 1, true, {-93600000}},
        {"-1d-2h", 1, false, {}},
        {"1m30s", 1, true, {90000}},
        {"1500ms", 1, true, {1500}},
        {"1MS", 1, true, {1}},
        {"1min", 1, false, {}},
        {"25d", 1, false, {}},               // 2160000000 ms: beyond 32 bits
        {"24d", 1, true, {2073600000}},
        {"-24d20h31m23s648ms", 1, true, {-2147483648}},
        {"1 d", 1, false, {}},                // two pieces for one server
        {"1 d", 2, false, {}},                // "d" is neither form
        {"5", 2, true, {5}},                  // one piece: the frame refuses the count
        {"1|2 3", 3, true, {1, 2, 3}},
        {"::1,,2::", 2, true, {1, 2}},        // runs of separators count once
        {"+5s", 1, true, {5000}},
        {"1h30", 1, true, {3600000}},         // a trailing run without unit is not counted
        {"1d1d", 1, false, {}},
        {"2147483648", 1, false, {}},         // above INT_MAX and no unit
        {"", 1, true, {}},
    };
    for (const auto &c : cases) {
        auto v = get_time_correction_values(c.text, c.servers);
        if (!c.ok) {
            EXPECT_FALSE(v) << c.text;
            continue;
        }
        if (c.ms.empty()) {
            EXPECT_FALSE(v) << c.text << ": no pieces";
            continue;
        }
        ASSERT_TRUE(v) << c.text;
        EXPECT_EQ(v->values, c.ms) << c.text;
        EXPECT_EQ(v->count, static_cast<int>(c.ms.size())) << c.text;
    }
}

TEST(Offsets, DaysHoursResults) {
    struct Case {
        const char *text;
        int rc;
        int ms;
    };
    const std::vector<Case> cases = {
        {"", 2, 0},        {"x", 4, 0},          {"1x", 4, 0},       {"-", 6, 0},         {"  ", 5, 0},
        {"--1d", 4, 0},    {"1 d", 4, 0}, {"1d 2h", 0, 93600000}, {"12", 6, 0}, {"1ms1ms", 4, 0},
        {"1mx", 4, 0},     {"1S", 0, 1000},      {"-1s500ms", 0, -1500}, {"99999999999d", 7, 0},
        {"25d", 8, 0},     {"-25d", 8, 0},
    };
    for (const auto &c : cases) {
        int ms = 0;
        EXPECT_EQ(get_total_ms_of_dhms(c.text, &ms), c.rc) << c.text;
        if (c.rc == 0) {
            EXPECT_EQ(ms, c.ms) << c.text;
        }
    }
    EXPECT_EQ(is_invalid_time_correction_string("1d,2H:3m|4s 5MS+-"), 0);
    EXPECT_EQ(is_invalid_time_correction_string("1x"), 2);
    EXPECT_EQ(is_invalid_time_correction_string(nullptr), 1);
}

TEST(Offsets, IntegerTextRule) {
    struct Case {
        const char *text;
        int rc;
        int v;
    };
    const std::vector<Case> cases = {{"42", 0, 42},        {" -7", 0, -7},         {"", 2, 0},
                                     {"abc", 2, 0},        {"12x", 3, 0},          {"2147483647", 0, 2147483647},
                                     {"2147483648", 5, 0}, {"-2147483649", 6, 0},  {"99999999999999999999", 4, 0}};
    for (const auto &c : cases) {
        int v = 0;
        EXPECT_EQ(str2int(c.text, &v), c.rc) << c.text;
        if (c.rc == 0) {
            EXPECT_EQ(v, c.v) << c.text;
        }
    }
}

TEST(Offsets, DaysHoursText) {
    struct Case {
        int ms;
        const char *text;
    };
    const std::vector<Case> cases = {{90061001, "+1 d 1 h 1 m 1 s 1 ms"}, {-3600000, "-1 h 0 ms"}, {999, ""},
                                     {-999, ""}, {0, ""}, {1000, "+1 s 0 ms"}, {-2147483647 - 1, "-24 d 20 h 31 m 23 s 648 ms"}};
    for (const auto &c : cases) EXPECT_STREQ(get_dhms_string(c.ms), c.text) << c.ms;
    EXPECT_EQ(get_digit(0), 0);
    EXPECT_EQ(get_digit(1000), 4);
}

TEST(Timestamps, FormatChecks) {
    struct Case {
        const char *text;
        int rc;
    };
    const std::vector<Case> cases = {
        {"2026/03/01 00:00:00.000", 0},   {"2026/03/01 00:00:00.000 (UTC)", 0}, {nullptr, 21},
        {"2026/03/01 00:00:00.00", 22},   {"2026-03-01 00:00:00.000", 23},      {"2026/03/01T00:00:00.000", 23},
        {"2026/03/01 00:00:00,000", 23},  {"2026/0a/01 00:00:00.000", 24},      {"0000/00/00 00:00:00.000", 0},
    };
    for (const auto &c : cases) EXPECT_EQ(vtqtime_is_invalid_timeformat(c.text), c.rc) << (c.text ? c.text : "null");
}

TEST(Timestamps, CorrectionBorrowsAcrossDays) {
    vtq::test::TimeZone utc("UTC");
    struct Case {
        const char *text;
        int offset;
        const char *want;
    };
    const std::vector<Case> cases = {
        {"2026/04/01 00:00:00.200", -1500, "2026/03/31 23:59:58.700"},
        {"2024/03/01 00:00:00.000", -1, "2024/02/29 23:59:59.999"},  // leap year
        {"2026/03/01 00:00:00.000", -1, "2026/02/28 23:59:59.999"},
        {"2026/12/31 23:59:59.999", 1, "2027/01/01 00:00:00.000"},
        {"2026/01/01 00:00:00.000", 1000, "2026/01/01 00:00:01.000"},
        {"2026/01/01 00:00:00.000", -1000, "2025/12/31 23:59:59.000"},
        {"2026/01/01 00:00:00.000", 93600000, "2026/01/02 02:00:00.000"},
        {"2026/01/01 00:00:00.000", -2147483647 - 1, "2025/12/07 03:28:36.352"},
        {"garbage text", 0, "garbage text"},  // offset 0: copied unchanged
    };
    for (const auto &c : cases) {
        char out[24];
        ASSERT_EQ(vtqtime_correct(out, sizeof out, c.text, c.offset, nullptr), 0) << c.text;
        EXPECT_STREQ(out, c.want) << c.text << " " << c.offset;
    }
    char out[24];
    EXPECT_EQ(vtqtime_correct(out, sizeof out, "short", 5, nullptr), 2);
    EXPECT_EQ(vtqtime_correct(nullptr, 24, "x", 5, nullptr), 1);
    EXPECT_EQ(vtqtime_correct(out, 0, "x", 5, nullptr), 1);
}

TEST(Timestamps, DifferencesAndTheirRange) {
    vtq::test::TimeZone utc("UTC");
    struct Case {
        const char *start;
        const char *end;
        int rc;
        int ms;
    };
    const std::vector<Case> cases = {
        {"2026/01/01 00:00:00.000", "2026/01/01 03:00:00.000", 0, 10800000},
        {"2026/01/01 03:00:00.500", "2026/01/01 00:00:00.000", 0, -10800500},
        {"2026/01/01 00:00:00.000", "2026/01/25 20:31:23.647", 0, 2147483647},
        {"2026/01/01 00:00:00.000", "2026/01/25 20:31:23.648", 4, 0},
        {"2026/01/25 20:31:23.648", "2026/01/01 00:00:00.000", 0, -2147483647 - 1},
        {"2026/01/25 20:31:23.649", "2026/01/01 00:00:00.000", 4, 0},
    };
    for (const auto &c : cases) {
        vtqtime s{}, e{};
        ASSERT_EQ(vtqtime_get_from_str_s(&s, c.start, nullptr), 0);
        ASSERT_EQ(vtqtime_get_from_str_s(&e, c.end, nullptr), 0);
        int ms = 0;
        EXPECT_EQ(vtqtime_diff(&ms, &s, &e), c.rc) << c.start << " -> " << c.end;
        if (c.rc == 0) {
            EXPECT_EQ(ms, c.ms);
        }
    }
}

TEST(Timestamps, ZonesApplyToTheCorrection) {
    vtq::test::TimeZone utc("UTC");
    char out[24];
    // the zone turns the text into a time and back: an hour's shift stays one
    ASSERT_EQ(vtqtime_correct(out, sizeof out, "2026/06/01 12:00:00.000", 3600000, "Asia/Tokyo"), 0);
    EXPECT_STREQ(out, "2026/06/01 13:00:00.000");
    // across a daylight-saving change the wall clock moves by the zone's rule
    ASSERT_EQ(vtqtime_correct(out, sizeof out, "2026/03/29 00:30:00.000", 3600000, "Europe/Berlin"), 0);
    EXPECT_STREQ(out, "2026/03/29 01:30:00.000");
    ASSERT_EQ(vtqtime_correct(out, sizeof out, "2026/03/29 01:30:00.000", 3600000, "Europe/Berlin"), 0);
    EXPECT_STREQ(out, "2026/03/29 03:30:00.000");
    EXPECT_EQ(vtqtime_set_tzname(std::string(253, 'x').c_str()), 3);
    EXPECT_EQ(vtqtime_set_tzname(nullptr), 1);
}

TEST(Zones, NamesPerServer) {
    struct Case {
        const char *text;
        int servers;
        int rc;
        std::vector<std::string> zones;
    };
    const std::vector<Case> cases = {
        {"UTC", 3, 0, {"UTC", "UTC", "UTC"}},
        {"UTC#Asia/Tokyo", 2, 0, {"UTC", "Asia/Tokyo"}},
        {"UTC|Asia/Tokyo Europe/Berlin", 3, 0, {"UTC", "Asia/Tokyo", "Europe/Berlin"}},
        {"UTC#Asia/Tokyo", 3, 16, {}},
        {"A#B#C", 2, 16, {}},
        {"##", 2, 16, {}},
        {"Local", 1, 0, {"Local"}},
    };
    for (const auto &c : cases) {
        auto v = time_correction_values_create(c.servers);
        ASSERT_TRUE(v);
        EXPECT_EQ(set_tznames_of_time_correction_values(v.get(), c.text), c.rc) << c.text;
        if (c.rc != 0) continue;
        for (size_t i = 0; i < c.zones.size(); ++i) {
            ASSERT_TRUE(v->tz_names[i].has_value());
            EXPECT_EQ(*v->tz_names[i], c.zones[i]);
        }
    }
    auto v = time_correction_values_create(2);
    EXPECT_EQ(time_correction_values_has_same_tznames(v.get(), 2), 1);
    v->tz_names[0] = "UTC";
    EXPECT_EQ(time_correction_values_has_same_tznames(v.get(), 2), 0);
    v->tz_names[1] = "UTC";
    EXPECT_EQ(time_correction_values_has_same_tznames(v.get(), 2), 2);
    v->tz_names[1] = "Asia/Tokyo";
    EXPECT_EQ(time_correction_values_has_same_tznames(v.get(), 2), 0);
    EXPECT_EQ(time_correction_values_has_same_tznames(nullptr, 2), -1);
    EXPECT_FALSE(time_correction_values_create(0));
}

}  // namespace
