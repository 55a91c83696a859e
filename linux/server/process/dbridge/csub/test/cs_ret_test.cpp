// One program may include both cs headers, in either order, and both give
// the results the same values.
#include "cs_hostname.h"
#include "cs_dir.h"

#include <gtest/gtest.h>

#include <vector>

#include "cs_ret_values.h"

static_assert(CS_RET_SUCCESS == 0 && CS_RET_FAIL_EXIST == 2 && CS_RET_FAIL_UNKOWN == 6, "cs results");

namespace {

TEST(CsResults, BothHeadersGiveTheSameValues) {
    std::vector<int> want;
    for (int i = 0; i <= 14; ++i) want.push_back(i);
    EXPECT_EQ(cs_ret_values_of_cs_dir_h(), want);
    EXPECT_EQ(cs_ret_values_of_cs_hostname_h(), want);
}

TEST(CsResults, BothHelpersAnswerTheSharedCodes) {
    EXPECT_EQ(cs_gethostname(nullptr, 16, CS_FLAG_ON, nullptr), CS_RET_FAIL_UNKOWN);
    EXPECT_EQ(cs_mkdir(nullptr, nullptr), CS_RET_FAIL_UNKOWN);
    char host[256];
    EXPECT_EQ(cs_gethostname(host, sizeof host, CS_FLAG_OFF, nullptr), CS_RET_SUCCESS);
}

}  // namespace
