// Trace operations: open/close by configuration keys, the caller's format
// handed to the log library with names only as arguments, errno kept.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "fake_platform.h"
#include "rc_trace.h"
#include "vtqlog.h"

namespace {

// Runs the trace functions against a fake platform, which supplies the configuration values and
// records what reaches the log library. A test sets the keys, opens a log, traces, and then reads
// the recorded lines, counters and open flags. The open state outlives a test, so SetUp and
// TearDown close the two logs that most of the tests open. SetUp resets the fake a second time
// after closing, so that leftovers from those closes do not count in the test's own numbers.
class IbsvTrace : public ::testing::Test {
protected:
    void SetUp() override {
        fake::reset();
        rc_trace_close_forib();
        rc_trace_close_ex();
        fake::reset();
    }
    void TearDown() override {
        rc_trace_close_forib();
        rc_trace_close_ex();
    }
    void configure(const char *module, int level, int size) {
        fake::platform().ints[std::string("/root/") + module + "/log/level"] = level;
        fake::platform().ints[std::string("/root/") + module + "/log/size"] = size;
    }
};

TEST_F(IbsvTrace, NothingIsWrittenWhileTheLogIsClosed) {
    rc_trace(1, 0, "src/ibsv", 1, "f", "hello");
    EXPECT_TRUE(fake::texts().empty());
}

TEST_F(IbsvTrace, OpenNeedsBothKeysAndUsesThem) {
    // The four combinations of present and missing keys; only the pair of both opens the log. With
    // a key missing the log library is not called at all, hence the expected log_inits of 0.
    struct {
        bool level, size;
        int ret;
    } cases[] = {{true, true, 0}, {false, true, -1}, {true, false, -1}, {false, false, -1}};
    for (auto &c : cases) {
        // Drops the keys of the round before, which would otherwise make a "missing key" case
        // succeed.
        fake::reset();
        if (c.level) fake::platform().ints["/root/ibsv/log/level"] = 31;
        if (c.size) fake::platform().ints["/root/ibsv/log/size"] = 123456;
        EXPECT_EQ(rc_trace_open_forib(), c.ret);
        EXPECT_EQ(fake::platform().log_inits, c.ret == 0 ? 1 : 0);
        EXPECT_EQ(rc_traceflag.load(), c.ret == 0 ? 1 : 0);
        if (c.ret == 0) {
            EXPECT_EQ(fake::platform().last_module, "ibsv");
            EXPECT_EQ(fake::platform().last_level, 31);
            EXPECT_EQ(fake::platform().last_size, 123456);
        }
        rc_trace_close_forib();
    }
}

TEST_F(IbsvTrace, FailedLogOpenAnswersMinusOne) {
    configure("ibsv", 4, 1000);
    // The library's own code 3 must not come through: the caller sees -1 and the flag stays 0.
    fake::platform().log_init_result = 3;
    EXPECT_EQ(rc_trace_open_forib(), -1);
    EXPECT_EQ(rc_traceflag.load(), 0);
}

TEST_F(IbsvTrace, CloseEndsTheLogOnlyOnce) {
    configure("ibsv", 4, 1000);
    ASSERT_EQ(rc_trace_open_forib(), 0);
    rc_trace_close_forib();
    rc_trace_close_forib();
    EXPECT_EQ(fake::platform().log_terms, 1);
}

TEST_F(IbsvTrace, OtherModulesOpenTheirOwnLogs) {
    configure("rc", 8, 2000);
    ASSERT_EQ(rc_trace_open(), 0);
    EXPECT_EQ(fake::platform().last_module, "rc");
    rc_trace_close();
    // Only the "rc" keys are set, so this open also shows that the second log takes its level and
    // size from them while naming itself "rc_ex".
    ASSERT_EQ(rc_trace_open_ex(), 0);
    EXPECT_EQ(fake::platform().last_module, "rc_ex");
    EXPECT_EQ(rc_traceflag_ex.load(), 1);
}

TEST_F(IbsvTrace, NamesReachTheLogOnlyAsArgumentsWithTheirLocation) {
    configure("ibsv", 63, 1000);
    ASSERT_EQ(rc_trace_open_forib(), 0);
    // Used as a format, this name would make the library fetch arguments nobody passed, and %n
    // would even write through one.
    const char *name = "grp%s%n%d";
    rc_trace(16, 0, "src/api", 77, "rc_api_x", "  [i] name: %s", name);
    auto &lines = fake::platform().lines;
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].fmt, "  [i] name: %s");  // the caller's literal, never the name
    EXPECT_EQ(lines[0].text, "  [i] name: grp%s%n%d");
    EXPECT_EQ(lines[0].level, 16);
    EXPECT_EQ(lines[0].eid, 0);
    EXPECT_EQ(lines[0].file, "src/api");
    EXPECT_EQ(lines[0].line, 77);
    EXPECT_EQ(lines[0].func, "rc_api_x");
}

// The text is cut at 4095 characters by the log library (LOG_TEXT_MAX, its
// own tests check the cut): rc_trace hands the arguments on whole, with no
// buffer of its own in between.
TEST_F(IbsvTrace, LongTextIsHandedOnWholeForTheLibraryToCut) {
    configure("ibsv", 63, 1000);
    ASSERT_EQ(rc_trace_open_forib(), 0);
    for (size_t len : {4094, 4095, 4096, 10000}) {
        // Clears the recorded lines, so one line is expected per length; the log itself stays open
        // across the reset.
        fake::reset();
        std::string s(len, 'n');
        rc_trace(4, 0, "src/ibsv", 1, "f", "%s", s.c_str());
        ASSERT_EQ(fake::texts().size(), 1u);
        EXPECT_EQ(fake::texts()[0], s);
    }
}

TEST_F(IbsvTrace, ErrnoIsKeptAndNullFormatWritesNothing) {
    configure("ibsv", 63, 1000);
    ASSERT_EQ(rc_trace_open_forib(), 0);
    errno = 1234;
    rc_trace(1, 0, "src/ibsv", 1, "f", "x");
    EXPECT_EQ(errno, 1234);
    rc_trace(1, 0, "src/ibsv", 1, "f", nullptr);
    EXPECT_EQ(errno, 1234);
    // Unlike the plain trace call above, an event with a null format still writes a line, since
    // its id alone carries meaning.
    rc_trace0(LOG_LEVEL_EVENT, 12, "src/rc", 1, "f", nullptr);
    rc_trace_close_forib();
    EXPECT_EQ(errno, 1234);
    EXPECT_EQ(fake::texts().size(), 2u);  // "x" and the event line
}

TEST_F(IbsvTrace, SecondLogPutsAPrefixInFront) {
    configure("rc", 63, 1000);
    ASSERT_EQ(rc_trace_open_ex(), 0);
    // The "; " is joined to the format and not to the argument, so the percent sign in "a%b" stays
    // plain text.
    rc_trace_ex(4, 0, "src/rc", 5, "rc_x", "grp %s", "a%b");
    ASSERT_EQ(fake::texts().size(), 1u);
    EXPECT_EQ(fake::texts()[0], "; grp a%b");
    EXPECT_EQ(fake::platform().lines[0].fmt, "; grp %s");
}

TEST_F(IbsvTrace, EventLinesPassParametersUnformatted) {
    configure("ibsv", 63, 1000);
    ASSERT_EQ(rc_trace_open_forib(), 0);
    rc_trace2(LOG_LEVEL_EVENT, 42, "src/rc", 9, "rc_x", "%s%s", "g1", "s1");
    auto &l = fake::platform().lines;
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].fmt, "%s%s");
    EXPECT_EQ(l[0].eid, 42);
    EXPECT_EQ(l[0].level, LOG_LEVEL_EVENT);
}

}  // namespace
