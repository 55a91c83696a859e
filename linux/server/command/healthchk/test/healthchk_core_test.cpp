// The verdict on a health clock and the meaning of the action codes.
#include <gtest/gtest.h>

#include <cstdint>

#include "healthchk_core.h"

using namespace healthchk;

TEST(HealthchkCore, LimitAndVerdict) {
    EXPECT_EQ(limit_ticks(60, 5, 100), 6500u);
    EXPECT_EQ(limit_ticks(1, 0, 250), 250u);
    const uint32_t limit = 6500;
    struct Case {
        uint32_t now, clock;
        bool stalled;
    } cases[] = {
        {100000, 100000, false},
        {100000, 100000 - 6500, false},  // exactly the limit: OK
        {100000, 100000 - 6501, true},   // one tick more: NG
        {100000, 0, true},
        // Across the 32-bit wrap: the clock was written before the counter
        // wrapped, now is after it; the age is the true one.
        {1000, 0xFFFFFFFFu - 5499, false},  // 6500 ticks old
        {1000, 0xFFFFFFFFu - 5500, true},   // 6501 ticks old
        {0, 0xFFFFFFFFu, false},            // one tick old
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.now << " " << c.clock);
        EXPECT_EQ(stalled(c.now, c.clock, limit), c.stalled);
    }
    EXPECT_EQ(clock_age(1000, 0xFFFFFFFFu - 5499), 6500u);
}

TEST(HealthchkCore, ActionCodes) {
    struct Case {
        int action;
        int waitstat;
        int result;
    } cases[] = {
        {0, 1, 0},           {0, 0, 11},          {0x1000000, 1, 0},   {0x2000000, 2, 11},
        {0x1000001, 1, 11},  {0x1000003, 1, 11},  {0x2000001, 1, 11},  {0x2000003, 1, 11},
        {0x2000008, 1, 11},  {0x100000b, 1, 11},  {0x1000012, 1, 11},  {0x200000b, 1, 11},
        {0x2000013, 1, 11},  {0x1000004, 1, 12},  {0x2000004, 1, 12},  {0x1000005, 1, 0},
        {0x1000005, 0, 12},  {0x2000005, 1, 0},   {0x2000005, 3, 12},
        // Codes outside the table.
        {0x1000006, 1, 255}, {0x1000008, 1, 255}, {0x100000a, 1, 255}, {0x1000013, 1, 255},
        {0x2000014, 1, 255}, {0x2000007, 1, 255}, {1, 1, 255},         {-1, 1, 255},
        {0x3000001, 1, 255},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.action << " wait " << c.waitstat);
        EXPECT_EQ(state_result(classify_action(c.action), c.waitstat), c.result);
    }
}
