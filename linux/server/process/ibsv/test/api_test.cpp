// Request entry and dispatch table: codes, minimum sizes, reply handling,
// the trace block.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "rc_api.h"
#include "rc_api_trace.h"
#include "rc_trace.h"

namespace {

// Minimum input per code as the information API defines it; -1: the code is
// never served (no handler at all).
const int kMinInput[RC_API_CODE_MAX] = {
    0,   -1,  -1,  -1,  -1,  -1,  -1,  -1,  -1,  8,    // 0-9
    8,   0,   32,  288, 32,  32,  0,   0,   1,   1,    // 10-19
    1,   1,   1,   256, 256, 256, 256, 256, 0,   0,    // 20-29
    0,   1,   1,   388, 388, 1,   0,   -1,  -1,  -1,   // 30-39
    32,  0,   1,   1,   256, 256, 544, 800, 288, 544,  // 40-49
    -1,  256, -1,  -1,  32,  256, 0,   -1,  -1,  -1,   // 50-59
    -1,  256, 288, 256, 256, 256, 0,   -1,  288, 260,  // 60-69
    516, 516, 516, 4,   256, 516, 256, -1,  432, 32,   // 70-79
    256, 0,   1,   512, 0,   4,   512, 512, 0,   1,    // 80-89
    256, 32,  -1,  -1,                                 // 90-93
};

// Runs each test with the trace log open on the fake platform, so that the lines written by the
// entry and by the trace block can be compared.
class IbsvApi : public ::testing::Test {
protected:
    void SetUp() override {
        fake::reset();
        fake::platform().ints["/root/ibsv/log/level"] = 63;
        fake::platform().ints["/root/ibsv/log/size"] = 1000;
        // Needs the two keys set above: without them the open returns -1, the trace flag stays 0
        // and no line would be recorded.
        ASSERT_EQ(rc_trace_open_forib(), 0);
    }
    void TearDown() override { rc_trace_close_forib(); }
};

TEST_F(IbsvApi, TableHoldsTheMinimumInputOfEveryServedCode) {
    for (int code = 0; code < RC_API_CODE_MAX; ++code) {
        SCOPED_TRACE(code);
        // For a code marked -1 just the missing handler is checked. For a served code it is the
        // minimum size, such as 8 for code 9 or 388 for code 33.
        if (kMinInput[code] < 0) {
            EXPECT_EQ(rc_api_ctl_callbacks[code].callback, nullptr);
        } else {
            EXPECT_EQ(rc_api_ctl_callbacks[code].idatasize, kMinInput[code]);
        }
    }
}

struct EntryCase {
    int code;
    int size;
    int ret;
    std::string line;  // the level-1 line the entry writes, "" for none
};

// The rows tell three refusals apart by their text: a code outside the table (94, -1, 1000), a
// code inside it without a handler (1, 92, 93), and a served code with too little input (9 with 7
// bytes, where 8 are needed).
TEST_F(IbsvApi, EntryRefusesUnknownUnservedAndShortRequests) {
    std::vector<char> big(4096, 'a');
    const EntryCase cases[] = {
        {94, 0, RC_ERROR_OTHER, "code failed(94) test=1504."},
        {-1, 0, RC_ERROR_OTHER, "code failed(-1) test=1504."},
        {1000, 8, RC_ERROR_OTHER, "code failed(1000) test=1504."},
        {1, 4096, RC_ERROR_OTHER, "code failed(1)."},
        {92, 0, RC_ERROR_OTHER, "code failed(92)."},
        {93, 16, RC_ERROR_OTHER, "code failed(93)."},
        {9, 7, RC_ERROR_OTHER, "idatasize failed(code:9,sz:7 isz:8)."},
        {9, 0, RC_ERROR_OTHER, "idatasize failed(code:9,sz:0 isz:8)."},
        {9, 8, RC_ERROR_OTHER, ""},  // exact minimum: the handler runs (and refuses)
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.code);
        // Drops the lines of the row before. The open flag lives in rc_trace.cpp, so the log stays
        // open across the reset.
        fake::reset();
        // Deliberately not NULL, like the 77 below: the checks after the call then prove that the
        // entry clears both outputs itself, even when it refuses the code.
        void *odata = reinterpret_cast<void *>(0x1);
        int osize = 77;
        int ret = rc_api_callback(c.code, c.size ? big.data() : nullptr, c.size, &odata, &osize);
        EXPECT_EQ(ret, c.ret);
        EXPECT_EQ(odata, nullptr);
        EXPECT_EQ(osize, 0);
        std::vector<std::string> errs;
        for (auto &l : fake::platform().lines)
            if (l.level == 1) errs.push_back(l.text);
        if (c.line.empty())
            EXPECT_TRUE(errs.empty());
        else
            EXPECT_EQ(errs, std::vector<std::string>{c.line});
        auto t = fake::texts();
        ASSERT_GE(t.size(), 2u);
        // A refused request still gets its entry line first and its exit line last; the error
        // line, if there is one, lies between them.
        EXPECT_EQ(t.front(), ">>[i] code: " + std::to_string(c.code) + ", [i] idatasize: " + std::to_string(c.size));
        char last[128];
        snprintf(last, sizeof last, "<<[o] retcode: %#x (icode: %d), [o] odatasize", c.ret, c.code);
        EXPECT_EQ(t.back(), last);
    }
}

// Handlers of a test table.
int g_calls;
// The size the handler was given. It shows that the real size is passed on, not the minimum from
// the table.
int g_seen_size;
int ok_handler(void *idata, int idatasize, void **odata, int *odatasize) {
    ++g_calls;
    g_seen_size = idatasize;
    EXPECT_EQ(*odata, nullptr);
    EXPECT_EQ(*odatasize, 0);
    // Allocated with calloc because a successful reply passes to the caller, who releases it with
    // free.
    auto *rep = static_cast<RC_DAT_LIST_HEAD *>(std::calloc(1, sizeof(RC_DAT_LIST_HEAD)));
    *odata = rep;
    *odatasize = sizeof *rep;
    return 0;
}
// Leaves a pointer to static storage behind, so the dispatcher has to reset a failed reply to NULL
// without freeing it.
int failing_handler(void *idata, int idatasize, void **odata, int *odatasize) {
    ++g_calls;
    // a handler that set its size before failing: the client must see 0
    static char scratch[8];
    *odata = scratch;
    *odatasize = 8;
    return RC_ERROR_NAME;
}

TEST_F(IbsvApi, EntryCallsTheHandlerFromTheMinimumOnAndClearsAFailedReply) {
    // Zeroed, so codes not filled in below have no handler, and none of the daemon's own handlers
    // runs.
    rc_ctl_callback table[RC_API_CODE_MAX] = {};
    table[11] = {0, ok_handler};
    table[23] = {256, ok_handler};
    table[24] = {256, failing_handler};
    std::vector<char> in(300, 0);
    struct {
        int code, size, ret, calls, osize;
    } cases[] = {
        {11, 0, 0, 1, 4},
        {23, 255, RC_ERROR_OTHER, 0, 0},
        {23, 256, 0, 1, 4},
        {23, 300, 0, 1, 4},
        {24, 256, RC_ERROR_NAME, 1, 0},
    };
    // At a minimum of 256, 255 bytes never reach the handler (calls 0), 256 do, and 300 are passed
    // on whole.
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.code << "/" << c.size);
        g_calls = 0;
        void *odata = nullptr;
        int osize = -5;
        int ret = rc_api_dispatch(table, c.code, c.size ? in.data() : nullptr, c.size, &odata, &osize);
        EXPECT_EQ(ret, c.ret);
        EXPECT_EQ(g_calls, c.calls);
        EXPECT_EQ(osize, c.osize);
        if (c.ret == 0) {
            // g_seen_size is not reset between rows, so it is read only where the handler has just
            // run.
            EXPECT_EQ(g_seen_size, c.size);
            ASSERT_NE(odata, nullptr);
            std::free(odata);
        } else {
            EXPECT_EQ(odata, nullptr);
        }
    }
}

TEST_F(IbsvApi, TraceBlockOfASuccess) {
    RcApiTraceBlock blk("src/api", "rc_api_enum_srv", "api_enum_srv");
    blk.no_input();
    blk.out("  [o] names[%d].name: %s", 0, "s1");
    blk.out("  [o] names[%d].name: %s", 1, "s%2");
    // The code 0 picks the success form: level 16 with the collected output lines. The "%2" in an
    // argument has to come out unchanged.
    blk.write(0, 10);
    std::vector<std::string> want = {"api_enum_srv (", "  [i] --", ")", "{", "  [o] names[0].name: s1",
                                     "  [o] names[1].name: s%2", "  [o] retcode: 0", "}"};
    EXPECT_EQ(fake::texts(), want);
    for (auto &l : fake::platform().lines) {
        EXPECT_EQ(l.level, 16);
        EXPECT_EQ(l.func, "rc_api_enum_srv");
    }
}

TEST_F(IbsvApi, TraceBlockOfAFailureHasNoOutputLines) {
    RcApiTraceBlock blk("src/api", "rc_api_get_grp_stat", "api_get_grp_stat");
    blk.in("  [i] name: %s", "g%d1");
    blk.out("  [o] never: %d", 1);
    // A code other than 0 picks the failure form: level 1, the input lines are kept, and the
    // collected output line is left out.
    blk.write(RC_ERROR_NAME, 10);
    std::vector<std::string> want = {"api_get_grp_stat (", "  [i] name: g%d1", ")", "{", "  [o] retcode: 0x8000040",
                                     "}"};
    EXPECT_EQ(fake::texts(), want);
    for (auto &l : fake::platform().lines) EXPECT_EQ(l.level, 1);
}

}  // namespace
