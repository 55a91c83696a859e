// The table-free parts of vtqnpsimu: flags of -s, the registry value, the
// words of -v and the notice retries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "npsimu_core.h"

using namespace npsimu;

TEST(NpsimuCore, MarkServers) {
    const std::vector<Server> ab{{"A", 0}, {"B", 1}};
    const std::vector<Server> three{{"s1", 2}, {"s2", 0}, {"s3", 1}};
    struct Case {
        std::vector<Server> servers;
        std::vector<std::string> given;
        int result;
        std::vector<int> flags;  // checked on success
    } cases[] = {
        {ab, {"A"}, 0, {1, 0}},
        {ab, {"B", "A"}, 0, {1, 1}},
        {three, {"s3"}, 0, {0, 1, 0}},        // flags by priority, not by order
        {ab, {"A", "A"}, NPSIMU_ERR_SERVER, {}},  // repeated
        {ab, {"C"}, NPSIMU_ERR_SERVER, {}},       // unknown
        {ab, {"a"}, NPSIMU_ERR_SERVER, {}},       // names are exact
        {ab, {"A", "C"}, NPSIMU_ERR_SERVER, {}},
        {{{"A", 0}, {"B", 2}}, {"A"}, NPSIMU_ERR_INTERNAL, {}},   // priority beyond the table
        {{{"A", -1}, {"B", 1}}, {"B"}, NPSIMU_ERR_INTERNAL, {}},  // and before it
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.given));
        std::vector<int> flags;
        EXPECT_EQ(mark_servers(c.servers, c.given, &flags), c.result);
        if (c.result == 0) {
            EXPECT_EQ(flags, c.flags);
        }
    }
}

TEST(NpsimuCore, RegistryValue) {
    char buf[1024];
    ASSERT_EQ(format_value(1, {1, 0}, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "1 2 1 0");
    ASSERT_EQ(format_value(1, {0, 1, 0}, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "1 3 0 1 0");
    ASSERT_EQ(format_value(0, {}, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "0 0");
    // Exactly filling the buffer fits; one byte more does not.
    char small[8];
    EXPECT_EQ(format_value(1, {1, 0}, small, sizeof small), 0);  // "1 2 1 0" + NUL
    EXPECT_EQ(format_value(1, {1, 0, 0}, small, sizeof small), -1);
    // 512 servers need more than 1024 bytes.
    EXPECT_EQ(format_value(1, std::vector<int>(512, 1), buf, sizeof buf), -1);
}

TEST(NpsimuCore, StateWords) {
    EXPECT_STREQ(state_word(0, 0, 2), "NORMAL");
    EXPECT_STREQ(state_word(1, 1, 2), "NP");
    EXPECT_STREQ(state_word(7, 1, 2), "UNKNOWN");
    EXPECT_STREQ(state_word(1, 2, 2), "NONE");
    EXPECT_STREQ(state_word(1, -1, 2), "NONE");
}

namespace {
int g_calls = 0;
int g_fail_first = 0;  // this many attempts fail
std::vector<unsigned> g_pauses;
int notice() { return ++g_calls <= g_fail_first ? 8 : 0; }
unsigned pause(unsigned s) {
    g_pauses.push_back(s);
    return 0;
}
}  // namespace

TEST(NpsimuCore, NoticeRetries) {
    struct Case {
        int retries, fail_first, result, calls;
    } cases[] = {
        {3, 0, 0, 1},
        {3, 2, 0, 3},
        {3, 3, 0, 4},
        {3, 100, NPSIMU_ERR_INTERNAL, 4},  // 1 + 3 attempts, then 255
        {0, 100, NPSIMU_ERR_INTERNAL, 1},
    };
    for (const auto &c : cases) {
        g_calls = 0;
        g_fail_first = c.fail_first;
        g_pauses.clear();
        EXPECT_EQ(npsimu_nmnotice(c.retries, notice, pause), c.result);
        EXPECT_EQ(g_calls, c.calls);
        // One second before each retry, none before the first attempt.
        EXPECT_EQ(g_pauses, std::vector<unsigned>(static_cast<size_t>(c.calls - 1), 1u));
    }
}
