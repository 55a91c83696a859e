// The node-manager callback table copy of the agents' common frame.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common_unix.h"
#include "vtq_testlog.h"
#include "vtq_testtree.h"
#include "vtqlog.h"

namespace {

// The three stubs return different numbers, so a call through a table shows which one it holds.
int notify(const char *, int, int) { return 1; }
int fatal(const char *) { return 2; }
int other_notify(const char *, int, int) { return 3; }

class NmFunc : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(log_init("witnesshb", &g_common_loghandle, 8, 0, nullptr), 0); }
    void TearDown() override {
        log_term(g_common_loghandle);
        g_common_loghandle = nullptr;
    }
    std::vector<std::string> lines() { return vtq::test::log_texts(tree_, "witnesshb"); }
    // As a member it exists before SetUp opens the log and is still there when TearDown closes it.
    vtq::test::InstallTree tree_;
};

TEST_F(NmFunc, CopiesBothCallbacksAndNothingElse) {
    NM_FUNC_TABLE from{};
    from.Version = 7;
    from.Size = sizeof from;
    from.Func.lpNotifyStatus = notify;
    from.Func.lpFatalServer = fatal;
    // Starts with a different callback, so the test sees an overwrite and not just a filled gap.
    NM_CALLBACK_TABLE to{other_notify, nullptr};
    ASSERT_EQ(common_set_nmfunc(&from, &to), 0);
    EXPECT_EQ(to.lpNotifyStatus, &notify);
    EXPECT_EQ(to.lpFatalServer, &fatal);
    EXPECT_EQ(to.lpNotifyStatus("r", 0, 1), 1);
    EXPECT_EQ(to.lpFatalServer("s"), 2);

    // empty callbacks are copied as they are: the table is replaced, not merged
    NM_FUNC_TABLE empty{};
    ASSERT_EQ(common_set_nmfunc(&empty, &to), 0);
    EXPECT_EQ(to.lpNotifyStatus, nullptr);
    EXPECT_EQ(to.lpFatalServer, nullptr);
    // Neither successful copy logs anything.
    EXPECT_TRUE(lines().empty());
}

TEST_F(NmFunc, AMissingTableIsRefusedAndLeavesTheTargetAlone) {
    NM_FUNC_TABLE from{};
    from.Func.lpNotifyStatus = notify;
    // Both entries are filled, so even a partial write by a refused call would show.
    NM_CALLBACK_TABLE to{other_notify, fatal};
    struct {
        const NM_FUNC_TABLE *from;
        NM_CALLBACK_TABLE *to;
    } cases[] = {{nullptr, &to}, {&from, nullptr}, {nullptr, nullptr}};
    for (auto &c : cases) EXPECT_EQ(common_set_nmfunc(c.from, c.to), NM_ERR_INVALIDARG);
    EXPECT_EQ(to.lpNotifyStatus, &other_notify);
    EXPECT_EQ(to.lpFatalServer, &fatal);
    auto l = lines();
    // One line for each refused call.
    ASSERT_EQ(l.size(), 3u);
    for (auto &t : l) EXPECT_EQ(t.rfind("Invalid arg (from=", 0), 0u) << t;
    // The last case has both pointers null; glibc prints a null pointer as "(nil)" for %p.
    EXPECT_NE(l[2].find("to=(nil)"), std::string::npos) << l[2];
}

}  // namespace
