// Command messages (log_cmdwrite) and log setting requests (log_chg_param).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "log_test_util.h"
#include "vtq_testtree.h"
#include "vtqlog.h"

using logtest::exists;
using logtest::read_lines;

namespace {

struct Dest {
    char slot[LOG_CMD_DESTNUM][LOG_CMD_DESTLEN];
    explicit Dest(std::vector<std::string> names) {
        std::memset(slot, 0, sizeof slot);
        for (size_t i = 0; i < names.size() && i < LOG_CMD_DESTNUM; ++i)
            std::memcpy(slot[i], names[i].data(), std::min(names[i].size(), size_t(LOG_CMD_DESTLEN)));
    }
};

struct CmdTest : ::testing::Test {
    vtq::test::InstallTree tree;
    void *h = nullptr;
    void SetUp() override { ASSERT_EQ(log_init("logcmd", &h, 8, 0, nullptr), 0); }
    void TearDown() override { log_term(h); }
};

TEST_F(CmdTest, EachDestinationGetsTheMessage) {
    struct Case {
        std::vector<std::string> dests;
        std::vector<std::string> files;  // files that get one record
    };
    const std::vector<Case> cases = {
        {{"alert"}, {"log/alert.log"}},
        {{"userlog"}, {"log/userlog.log"}},
        {{"mail"}, {"work/cmdlog/mail.spool"}},
        {{"trap"}, {"work/cmdlog/trap.spool"}},
        {{"syslog"}, {}},
        {{"syslog", "alert", "userlog", "mail", "trap"},
         {"log/alert.log", "log/userlog.log", "work/cmdlog/mail.spool", "work/cmdlog/trap.spool"}},
    };
    std::regex rec(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{3} WAR 17 logcmd: disk %s is full$)");
    for (const auto &c : cases) {
        for (const char *f : {"log/alert.log", "log/userlog.log", "work/cmdlog/mail.spool", "work/cmdlog/trap.spool"})
            unlink(tree.path(f).c_str());
        Dest d(c.dests);
        EXPECT_EQ(log_cmdwrite(h, d.slot, "WAR", 17, "disk %s is full"), 0) << c.dests.front();
        for (const auto &f : c.files) {
            auto l = read_lines(tree.path(f));
            ASSERT_EQ(l.size(), 1u) << f;
            EXPECT_TRUE(std::regex_match(l[0], rec)) << l[0];
        }
        if (c.files.empty()) {
            EXPECT_FALSE(exists(tree.path("log/alert.log")));
        }
    }
    // the deliveries are traced in the caller's log
    bool traced = false;
    for (const auto &line : read_lines(tree.path("log/logcmd.log")))
        if (line.find("delivered to trap") != std::string::npos) traced = true;
    EXPECT_TRUE(traced);
}

TEST_F(CmdTest, BadRequestsGiveOneAndDeliverNothing) {
    std::string m511(511, 'm'), m512(512, 'm');
    struct Case {
        const char *what;
        std::vector<std::string> dests;
        const char *level;
        const std::string *msg;
        int expect;
    };
    std::string ok = "text";
    const std::vector<Case> cases = {
        {"unknown destination after a good one", {"alert", "fax"}, "inf", &ok, 1},
        {"no destination", {}, "inf", &ok, 1},
        {"destination not ended in its slot", {std::string(24, 'a')}, "inf", &ok, 1},
        {"level word of 8 characters", {"alert"}, "WARNING1", &ok, 1},
        {"message of 512 characters", {"alert"}, "inf", &m512, 1},
        {"level word of 7 characters", {"userlog"}, "WARNING", &ok, 0},
        {"message of 511 characters", {"userlog"}, "inf", &m511, 0},
    };
    for (const auto &c : cases) {
        Dest d(c.dests);
        EXPECT_EQ(log_cmdwrite(h, d.slot, c.level, 0, c.msg->c_str()), c.expect) << c.what;
    }
    EXPECT_FALSE(exists(tree.path("log/alert.log")));
    auto u = read_lines(tree.path("log/userlog.log"));
    ASSERT_EQ(u.size(), 2u);
    EXPECT_NE(u[0].find(" WARNING 0 logcmd: text"), std::string::npos);
    EXPECT_EQ(u[1].substr(u[1].size() - 511), m511);

    Dest d({"alert"});
    EXPECT_EQ(log_cmdwrite(h, d.slot, "inf", 0, nullptr), 1);
    EXPECT_EQ(log_cmdwrite(h, d.slot, nullptr, 0, "x"), 1);
    EXPECT_EQ(log_cmdwrite(h, nullptr, "inf", 0, "x"), 1);
}

TEST_F(CmdTest, StoppedEventServiceGivesFiveForMailAndTrapOnly) {
    // a file where the spool folder should be: the service cannot be reached
    tree.write_file("work/cmdlog", "not a folder");
    Dest mail({"alert", "mail"});
    EXPECT_EQ(log_cmdwrite(h, mail.slot, "err", 3, "m"), 5);
    EXPECT_FALSE(exists(tree.path("log/alert.log")));
    Dest trap({"trap"});
    EXPECT_EQ(log_cmdwrite(h, trap.slot, "err", 3, "m"), 5);
    Dest alert({"alert"});
    EXPECT_EQ(log_cmdwrite(h, alert.slot, "err", 3, "m"), 0);

    // a missing spool folder is made
    unlink(tree.path("work/cmdlog").c_str());
    EXPECT_EQ(log_cmdwrite(h, mail.slot, "err", 3, "m"), 0);
    EXPECT_EQ(read_lines(tree.path("work/cmdlog/mail.spool")).size(), 1u);
}

TEST_F(CmdTest, WithoutHandleAndWithLineBreaks) {
    Dest d({"userlog"});
    EXPECT_EQ(log_cmdwrite(nullptr, d.slot, "INFO", 0, "12 : line one\nline two"), 0);
    auto l = read_lines(tree.path("log/userlog.log"));
    ASSERT_EQ(l.size(), 1u);
    EXPECT_NE(l[0].find(" INFO 0 -: 12 : line one line two"), std::string::npos) << l[0];
}

TEST(ChgParam, RecordsTheRequestForTheEventService) {
    vtq::test::InstallTree tree;
    EXPECT_EQ(log_chg_param("rm", 16, 2000000, 0), 0);
    EXPECT_EQ(tree.read_file("work/logparam/rm"), "level=16\nsize=2000000\noption=0\n");
    EXPECT_EQ(log_chg_param("rm", -1, 0, 3), 0);  // replaced as a whole
    EXPECT_EQ(tree.read_file("work/logparam/rm"), "level=-1\nsize=0\noption=3\n");

    for (const char *bad : {"", "../rm", "a/b", "a b", ".rm", "abcdefghijabcdefghijabcdefghijab"})
        EXPECT_NE(log_chg_param(bad, 4, 100, 0), 0) << bad;
    EXPECT_NE(log_chg_param(nullptr, 4, 100, 0), 0);
    EXPECT_NE(log_chg_param("rm", -2, 100, 0), 0);
    EXPECT_NE(log_chg_param("rm", 65536, 100, 0), 0);
    EXPECT_NE(log_chg_param("rm", 4, -5, 0), 0);
    EXPECT_FALSE(exists(tree.path("work/rm")));
    EXPECT_FALSE(exists(tree.path("rm")));
}

}  // namespace
