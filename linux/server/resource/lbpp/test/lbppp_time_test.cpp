// The listener's time left after a wait: borrow, a clock set back, a jump
// of more than 999 seconds, and the floor at 0.
#include <gtest/gtest.h>

#include "src/lbppp_time.h"

namespace {

TEST(LbpppTime, TimeLeftAfterAWait) {
    struct Case {
        const char *what;
        timeval start, now, left, expect;
    };
    const Case cases[] = {
        {"plain", {100, 0}, {103, 0}, {10, 0}, {7, 0}},
        {"borrow in elapsed", {100, 900000}, {101, 100000}, {10, 0}, {9, 800000}},
        {"borrow in left", {100, 0}, {100, 300000}, {5, 100000}, {4, 800000}},
        {"clock set back counts 1 s", {100, 0}, {50, 0}, {10, 0}, {9, 0}},
        {"over 999 s counts 1 s", {100, 0}, {1100, 0}, {10, 0}, {9, 0}},
        {"exactly 999 s", {100, 0}, {1099, 0}, {1000, 0}, {1, 0}},
        {"elapsed larger: 0", {100, 0}, {120, 0}, {10, 0}, {0, 0}},
        {"elapsed equal: 0", {100, 500}, {103, 500}, {3, 0}, {0, 0}},
    };
    for (const auto &c : cases) {
        timeval left = c.left;
        lbppp_calc_remained_time(&c.start, &c.now, &left);
        EXPECT_EQ(left.tv_sec, c.expect.tv_sec) << c.what;
        EXPECT_EQ(left.tv_usec, c.expect.tv_usec) << c.what;
    }
}

}  // namespace
