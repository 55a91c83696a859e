// Command messages (log_cmdwrite) and log setting requests (log_chg_param).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

// Sends messages through log_cmdwrite to the alert log, user log, mail spool, trap spool and
// syslog, then checks the files that result, and stores log settings through log_chg_param. Dest
// turns a list of names into the fixed slots the call takes, and CmdTest supplies an open handle
// in its own tree. Requests are judged by two things together: the return code, and which files
// exist afterwards. Many checks rest on a file being absent, so the order of calls inside a test
// matters. The last test puts plain files where folders belong and looks at the codes of the whole
// library.
struct Dest {
    char slot[LOG_CMD_DESTNUM][LOG_CMD_DESTLEN];
    explicit Dest(std::vector<std::string> names) {
        std::memset(slot, 0, sizeof slot);
        // Names beyond the last slot are dropped. A name as long as the slot or longer fills it
        // with no null at its end, which is how the test of bad requests builds an unterminated
        // destination.
        for (size_t i = 0; i < names.size() && i < LOG_CMD_DESTNUM; ++i)
            std::memcpy(slot[i], names[i].data(), std::min(names[i].size(), size_t(LOG_CMD_DESTLEN)));
    }
};

// The handle is opened before a test body and closed after it, while tree still exists, since
// members are destroyed after TearDown. If log_init fails, the body is skipped and TearDown passes
// a null handle, which log_term answers with an error code.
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
    // syslog has no file in the tree, so its list is empty and the return code stands for it. The
    // last case names all five destinations in one call.
    const std::vector<Case> cases = {
        {{"alert"}, {"log/alert.log"}},
        {{"userlog"}, {"log/userlog.log.cur"}},
        {{"mail"}, {"work/cmdlog/mail.spool"}},
        {{"trap"}, {"work/cmdlog/trap.spool"}},
        {{"syslog"}, {}},
        {{"syslog", "alert", "userlog", "mail", "trap"},
         {"log/alert.log", "log/userlog.log.cur", "work/cmdlog/mail.spool", "work/cmdlog/trap.spool"}},
    };
    // The "%s" in these patterns is literal: the message is sent as text and must not be taken as
    // a format. The level word differs by file: WAR as given in the spools, the number 2 in the
    // alert log and WARN in the user log.
    std::regex rec(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{3} WAR 17 logcmd: disk %s is full$)");
    std::regex alertrec(R"(^\d+\t17\t2\t[^\t]*\tlogcmd\t[0-9/ :.]{23}\t[0-9/ :.]{23}\tdisk %s is full$)");
    std::regex userrec(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \S+ 17 WARN \[logcmd\] disk %s is full$)");
    for (const auto &c : cases) {
        // Files of the previous case are removed, so one record in a file can only come from the
        // call below. A failing unlink is ignored, because a file may not have been made yet.
        for (const char *f :
             {"log/alert.log", "log/userlog.log.cur", "work/cmdlog/mail.spool", "work/cmdlog/trap.spool"})
            unlink(tree.path(f).c_str());
        Dest d(c.dests);
        EXPECT_EQ(log_cmdwrite(h, d.slot, "WAR", 17, "disk %s is full"), 0) << c.dests.front();
        for (const auto &f : c.files) {
            auto l = read_lines(tree.path(f));
            ASSERT_EQ(l.size(), 1u) << f;
            if (f == "log/alert.log")  // the alert record form (alert_test.cpp)
                EXPECT_TRUE(std::regex_match(l[0], alertrec)) << l[0];
            else
                EXPECT_TRUE(std::regex_match(l[0], f == "log/userlog.log.cur" ? userrec : rec)) << l[0];
        }
        if (c.files.empty()) {
            // Delivery to syslog must not leave an alert record as a side effect.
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
    // The longest message accepted has 511 characters, and one more is refused, not cut.
    std::string m511(511, 'm'), m512(512, 'm');
    struct Case {
        const char *what;
        std::vector<std::string> dests;
        const char *level;
        const std::string *msg;
        int expect;
    };
    std::string ok = "text";
    // The refused cases name alert as a good destination or none at all, and the two accepted ones
    // go to userlog. The absence of the alert log afterwards therefore proves that refused
    // requests delivered nothing, even where "alert" stood before the unknown "fax".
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
    auto u = read_lines(tree.path("log/userlog.log.cur"));
    // Two records, one for each accepted case and in their order, so u[0] has the long level word
    // and u[1] the long message.
    ASSERT_EQ(u.size(), 2u);
    EXPECT_NE(u[0].find(" 0 WARN [logcmd] text"), std::string::npos) << u[0];
    // The message closes the line, so its last 511 characters must be the whole text, uncut.
    EXPECT_EQ(u[1].substr(u[1].size() - 511), m511);

    Dest d({"alert"});
    EXPECT_EQ(log_cmdwrite(h, d.slot, "inf", 0, nullptr), 1);
    EXPECT_EQ(log_cmdwrite(h, d.slot, nullptr, 0, "x"), 1);
    EXPECT_EQ(log_cmdwrite(h, nullptr, "inf", 0, "x"), 1);
}

TEST_F(CmdTest, StoppedEventServiceGivesFiveForMailAndTrapOnly) {
    // a file where the spool folder should be: the service cannot be reached
    tree.write_file("work/cmdlog", "not a folder");
    // alert stands before mail on purpose. The call must find out that the spool cannot be reached
    // before it delivers anything, or the alert log would already hold a record when 5 is
    // returned.
    Dest mail({"alert", "mail"});
    EXPECT_EQ(log_cmdwrite(h, mail.slot, "err", 3, "m"), 5);
    EXPECT_FALSE(exists(tree.path("log/alert.log")));
    Dest trap({"trap"});
    EXPECT_EQ(log_cmdwrite(h, trap.slot, "err", 3, "m"), 5);
    // A request without mail or trap does not depend on the spool folder, so the same blocked path
    // does no harm here.
    Dest alert({"alert"});
    EXPECT_EQ(log_cmdwrite(h, alert.slot, "err", 3, "m"), 0);

    // a missing spool folder is made
    unlink(tree.path("work/cmdlog").c_str());
    EXPECT_EQ(log_cmdwrite(h, mail.slot, "err", 3, "m"), 0);
    // One record: the request refused with 5 was not kept for later delivery.
    EXPECT_EQ(read_lines(tree.path("work/cmdlog/mail.spool")).size(), 1u);
}

TEST_F(CmdTest, WithoutHandleAndWithLineBreaks) {
    Dest d({"userlog"});
    // Without a handle there is no module name, and the record shows "[-]" in its place. The line
    // break inside the message becomes a space, so the user log keeps one line per record.
    EXPECT_EQ(log_cmdwrite(nullptr, d.slot, "INFO", 0, "12 : line one\nline two"), 0);
    auto l = read_lines(tree.path("log/userlog.log.cur"));
    ASSERT_EQ(l.size(), 1u);
    EXPECT_NE(l[0].find(" 0 INFO [-] 12 : line one line two"), std::string::npos) << l[0];
}

TEST(ChgParam, RecordsTheRequestForTheEventService) {
    vtq::test::InstallTree tree;
    EXPECT_EQ(log_chg_param("rm", 16, 2000000, 0), 0);
    EXPECT_EQ(tree.read_file("work/logparam/rm"), "level=16\nsize=2000000\noption=0\n");
    // -1 is the lowest level accepted, as -2 is refused below. The second request leaves nothing
    // of the first: size goes back to 0 and is not kept at 2000000.
    EXPECT_EQ(log_chg_param("rm", -1, 0, 3), 0);  // replaced as a whole
    EXPECT_EQ(tree.read_file("work/logparam/rm"), "level=-1\nsize=0\noption=3\n");

    // The name becomes a file name under work/logparam, so path parts, blanks and a leading dot
    // are refused, and so are the empty name and one of 32 characters.
    for (const char *bad : {"", "../rm", "a/b", "a b", ".rm", "abcdefghijabcdefghijabcdefghijab"})
        EXPECT_NE(log_chg_param(bad, 4, 100, 0), 0) << bad;
    EXPECT_NE(log_chg_param(nullptr, 4, 100, 0), 0);
    EXPECT_NE(log_chg_param("rm", -2, 100, 0), 0);
    EXPECT_NE(log_chg_param("rm", 65536, 100, 0), 0);
    EXPECT_NE(log_chg_param("rm", 4, -5, 0), 0);
    // "../rm", taken as a path from work/logparam, would have ended up as work/rm.
    EXPECT_FALSE(exists(tree.path("work/rm")));
    EXPECT_FALSE(exists(tree.path("rm")));
}

TEST(ChgParam, TemporaryFilesOfWritersThatAreGoneAreRemoved) {
    vtq::test::InstallTree tree;
    // a process that is gone: a child of this test, ended and reaped
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(0);
    int st = 0;
    // Reaping matters: until waitpid has collected it, an ended child still holds its process id
    // and would count as existing.
    ASSERT_EQ(waitpid(child, &st, 0), child);
    const std::string dead = std::to_string(child);
    struct Case {
        std::string name;
        bool stays;
    };
    // A leftover is removed only if its name is a dot, a module, ".tmp." and the number of a
    // process that no longer exists. Process 1 is running, so its file stays. The other names miss
    // one part: digits only, a number at all, the leading dot, or the module.
    const std::vector<Case> cases = {
        {".rm.tmp." + dead, false},  // killed mid-change
        {".mm.tmp." + dead, false},  // another module's, also gone
        {".rm.tmp.1", true},         // a live writer
        {".rm.tmp." + dead + "x", true},
        {".rm.tmp.", true},
        {"rm.tmp." + dead, true},
        {"..tmp." + dead, true},
        {"mm", true},
    };
    for (const auto &c : cases) tree.write_file("work/logparam/" + c.name, "level=1\n");
    // One request for "rm" does the clearing for the whole folder, so the leftover of "mm" goes as
    // well.
    EXPECT_EQ(log_chg_param("rm", 16, 2000000, 0), 0);
    EXPECT_EQ(tree.read_file("work/logparam/rm"), "level=16\nsize=2000000\noption=0\n");
    for (const auto &c : cases) EXPECT_EQ(exists(tree.path("work/logparam/" + c.name)), c.stays) << c.name;
}

// A file where a folder of the library should be: every call says so with
// LOG_ERR_IO (12), never with the log command's own codes 2 to 4 or 99.
TEST(LogResults, AFolderThatCannotBeMadeGivesTwelve) {
    vtq::test::InstallTree tree;
    tree.write_file("blocked", "a file, not a folder");
    // rmdir works on an empty folder only, so this must run before anything is logged. The plain
    // file written next then takes the folder's name.
    ASSERT_EQ(rmdir(tree.path("log").c_str()), 0);
    tree.write_file("log", "a file, not a folder");
    tree.write_file("perf/cluster", "a file, not a folder");
    tree.write_file("work/logparam", "a file, not a folder");

    // A non-null start value shows that a failed log_init sets the handle to null itself. The
    // pointer is only compared, not followed.
    void *h = reinterpret_cast<void *>(1);
    EXPECT_EQ(log_init("rc", &h, 4, 0, nullptr), LOG_ERR_IO);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(log_init("rc", &h, 4, 0, tree.path("blocked/sub").c_str()), LOG_ERR_IO);
    EXPECT_EQ(log_util_init("u.log", &h, 7, 4, 0, 1, 0, nullptr, "blocked/u.log"), LOG_ERR_IO);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(log_util_perf_init(&h, "psw", LOG_PERF_KIND_MONITOR), LOG_ERR_IO);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(log_chg_param("rm", 4, 0, 0), LOG_ERR_IO);

    Dest user({"userlog"}), both({"syslog", "userlog"}), alert({"alert"});
    // No handle is needed to get this code: it comes from the destination's own folder, which is a
    // plain file here.
    EXPECT_EQ(log_cmdwrite(nullptr, user.slot, "err", 0, "m"), LOG_ERR_IO);
    EXPECT_EQ(log_cmdwrite(nullptr, both.slot, "err", 0, "m"), LOG_ERR_IO);  // syslog got it
    EXPECT_EQ(log_cmdwrite(nullptr, alert.slot, "err", 0, "m"), LOG_ERR_IO);
    // and bad arguments stay 1
    EXPECT_EQ(log_init(nullptr, &h, 4, 0, nullptr), LOG_ERR_PARAM);
    EXPECT_EQ(log_init("rc", nullptr, 4, 0, nullptr), LOG_ERR_PARAM);
    EXPECT_EQ(log_term(nullptr), LOG_ERR_PARAM);
    EXPECT_EQ(log_util_term(nullptr), LOG_ERR_PARAM);
    char buf[24];
    EXPECT_EQ(log_get_lastevttime(nullptr, buf), LOG_ERR_PARAM);
}

}  // namespace
