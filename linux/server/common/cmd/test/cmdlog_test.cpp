// The commands' own trace log: the module's policy sets level and size, the
// formatted text is written as data, nothing is written while closed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmdlog.h"
#include "vtq_testlog.h"
#include "vtq_testtree.h"
#include "vtqxml.h"

namespace {

using vtq::test::InstallTree;
using vtq::test::log_records;

class CmdLog : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(xmllib_init("cmdlogtest"), 0); }
    // Runs after tests that have closed the log themselves and after the one whose open failed, so
    // cmd_logterm has to accept a log that is not open.
    void TearDown() override {
        cmd_logterm();
        xmllib_term();
    }
    std::vector<std::string> texts(const std::string &module) {
        std::vector<std::string> out;
        for (const auto &r : log_records(tree_.dir(), module)) out.push_back(r.level + " " + r.text);
        return out;
    }
    InstallTree tree_;
};

TEST_F(CmdLog, PolicyLevelFiltersAndTextIsData) {
    tree_.write_policy("modx", "<modx><log><level>1</level><size>5000</size></log></modx>");
    ASSERT_EQ(cmd_loginit("modx"), 0);
    EXPECT_EQ(cmd_loginit("modx"), 0);  // already open: unchanged
    // The argument contains conversions of its own; they must reach the log unchanged, which shows
    // that the finished text is not used as a format again. Of the calls here only this one leaves
    // a record: the next is above the policy's level 1, then come a null format and a closed log.
    cmdlog(1, CMDLOG_AT, "failed(%s:%d)", "50%s%n", 7);
    cmdlog(4, CMDLOG_AT, "info %d", 1);
    cmdlog(1, CMDLOG_AT, nullptr);
    cmd_logterm();
    cmdlog(1, CMDLOG_AT, "after close");
    EXPECT_EQ(texts("modx"), (std::vector<std::string>{"ERROR failed(50%s%n:7)"}));
    // The policy was unloaded again.
    EXPECT_NE(xmllib_unload_policy("modx"), 0);
}

TEST_F(CmdLog, DefaultsWithoutPolicyAndLongTextCut) {
    ASSERT_EQ(cmd_loginit("nopol"), 0);
    cmdlog(4, CMDLOG_AT, "info %d", 4);
    cmdlog(8, CMDLOG_AT, "detail not written at the default 4");
    // 6000 characters go in and 4095 come out. The overlong text is shortened, not dropped, and
    // the level word is not counted in that length.
    cmdlog(1, CMDLOG_AT, "%s", std::string(6000, 'a').c_str());
    cmd_logterm();
    auto t = texts("nopol");
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0], "INFO info 4");
    EXPECT_EQ(t[1], "ERROR " + std::string(4095, 'a'));
}

TEST_F(CmdLog, BadModuleLeavesLogClosed) {
    // A module name with a path in it is refused. The handle stays null and the cmdlog call after
    // it must simply return.
    EXPECT_NE(cmd_loginit("../x"), 0);
    EXPECT_EQ(cmd_loghandle(), nullptr);
    cmdlog(1, CMDLOG_AT, "nothing");
}

}  // namespace
