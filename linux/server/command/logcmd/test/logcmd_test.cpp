// vtqlogcmd run as the operator runs it: the records the log library wrote
// for each destination are read back from the install tree (alert log, user
// log, the event service's mail and trap spools) and from the command's own
// trace log.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "vtq_testinstance.h"
#include "vtq_testlog.h"
#include "vtq_testtree.h"

namespace {

using vtq::test::InstallTree;
using vtq::test::SplitResult;

// Runs the message command in a throwaway install tree and then reads the files in which each
// destination leaves its record. The fixture's policy sends to the alert and user logs with level
// war and event id 7, so a test that gives no options sees those values. Exit status, printed text
// and written records are checked together, since a refused command must also leave nothing
// behind. Where the destination itself is hard to observe, the command's trace log shows which
// ones it chose. Tests that run the command repeatedly clear these files in between.
const std::string kUsage =
    "\nUsage: Message output\n         vtqlogcmd -m <message> [--syslog] [--alert] [--mail] [--trap]\n"
    "                                [-i eventID] [-l level]\n\n";
// Every refusal prints the same line and the usage; which rule failed is visible only in the trace
// log.
const std::string kInvalid = "\nCommand failed. Invalid option.\n" + kUsage;
const std::string kOk = "\nCommand succeeded.\n\n";

// A file that does not exist gives an empty list, so "nothing was written" needs no separate
// check.
std::vector<std::string> lines(const std::string &file) {
    std::vector<std::string> out;
    std::ifstream in(file);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// "<level> <eid> <module>: <msg>" of the one spool record of a file.
std::string spool_record(const std::string &file) {
    auto l = lines(file);
    // Any other count comes back as text, so a comparison with a record fails and shows the
    // number. The tests also use "records: 0" on purpose, to expect that nothing was sent.
    if (l.size() != 1) return "records: " + std::to_string(l.size());
    // The first 24 characters come before the level and are cut off, so that the rest can be
    // compared as fixed text.
    return l[0].size() > 24 ? l[0].substr(24) : l[0];
}

// Each test gets its own tree, so records and policies do not carry over from one test to another.
class Logcmd : public ::testing::Test {
protected:
    void SetUp() override {
        tree_.install_program("vtqlogcmd");
        tree_.write_config("<all><path>" + tree_.dir() + "</path></all>");
        // No system log by default: every destination here lands in the tree.
        tree_.write_policy("logcmd", "<logcmd><dest>alert,userlog</dest><level>war</level><eid>7</eid></logcmd>");
    }
    SplitResult logcmd(const std::vector<std::string> &args) {
        std::vector<std::string> argv{tree_.path("bin/vtqlogcmd")};
        argv.insert(argv.end(), args.begin(), args.end());
        return vtq::test::run_split(argv, {"VTQ_INSTALL_DIR=" + tree_.dir()});
    }
    std::string trap() { return spool_record(tree_.path("work/cmdlog/trap.spool")); }
    std::vector<std::string> alerts() { return lines(tree_.path("log/alert.log")); }
    // The destinations the command logged, in order.
    std::vector<std::string> logged_dests() {
        // Picks out the lines that ckopt logs for each filled slot. The prefix "dest:" with four
        // spaces is 9 characters long, which is where substr starts.
        std::vector<std::string> out;
        for (const auto &r : vtq::test::log_records(tree_.dir(), "logcmd"))
            if (r.text.rfind("dest:    ", 0) == 0) out.push_back(r.text.substr(9));
        return out;
    }
    // The trace log goes too, because logged_dests() would otherwise mix the destinations of
    // several runs.
    void clear() {
        for (const char *f : {"log/alert.log", "log/userlog.log.cur", "work/cmdlog/mail.spool",
                              "work/cmdlog/trap.spool", "log/logcmd.log"})
            unlink(tree_.path(f).c_str());
    }
    InstallTree tree_;
};

TEST_F(Logcmd, PolicyDefaults) {
    SplitResult r = logcmd({"-m", "disk full"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kOk);
    auto a = alerts();
    ASSERT_EQ(a.size(), 1u);
    // The fields are separated by tabs. The second is the event id, 7 from the policy, and the
    // third is the level as a number: 2 for war here, 3 for inf in the second half.
    EXPECT_TRUE(std::regex_match(a[0], std::regex(R"(^\d+\t7\t2\t[^\t]*\tlogcmd\t[^\t]*\t[^\t]*\tdisk full$)"))) << a[0];
    auto u = lines(tree_.path("log/userlog.log.cur"));
    ASSERT_EQ(u.size(), 1u);
    EXPECT_NE(u[0].find(" 7 WARN [logcmd] disk full"), std::string::npos) << u[0];
    EXPECT_EQ(logged_dests(), (std::vector<std::string>{"alert", "userlog"}));

    // A policy without the keys: "syslog,alert", "inf", 1.
    clear();
    tree_.write_policy("logcmd", "<logcmd/>");
    r = logcmd({"-m", "x"});
    EXPECT_EQ(r.status, 0);
    // The trace log stands in for the system log, which lies outside the tree.
    EXPECT_EQ(logged_dests(), (std::vector<std::string>{"syslog", "alert"}));
    a = alerts();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_TRUE(std::regex_match(a[0], std::regex(R"(^\d+\t1\t3\t.*\tx$)"))) << a[0];
}

TEST_F(Logcmd, FixedDestinationOrder) {
    // The options are given out of order and in mixed case; the command ignores the case and sorts
    // the destinations by its own table.
    SplitResult r = logcmd({"--TRAP", "-m", "hello", "--Mail", "--userlog"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(logged_dests(), (std::vector<std::string>{"userlog", "mail", "trap"}));
    EXPECT_EQ(trap(), "war 7 logcmd: hello");
    EXPECT_EQ(spool_record(tree_.path("work/cmdlog/mail.spool")), "war 7 logcmd: hello");
    EXPECT_TRUE(alerts().empty());  // the policy's list is not used
}

TEST_F(Logcmd, LevelAndEventId) {
    // A value that is not given comes from the policy, so the level rows keep 7 and the id rows
    // keep war. Levels are cut to three letters in the case typed. 12345678901 fails by its length
    // and 2147483648 by its range. A repeated -i and one without a value are refused as well.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string record;  // trap spool record, "" = none written
    } cases[] = {
        {{"-l", "WARNING"}, 0, "WAR 7 logcmd: m"},
        {{"-L", "notice"}, 0, "not 7 logcmd: m"},
        {{"-l", "fatal"}, 1, ""},
        {{"-l", "-err"}, 1, ""},
        {{"-i", "0x10"}, 0, "war 16 logcmd: m"},
        {{"-i", "017"}, 0, "war 15 logcmd: m"},
        {{"-i", "2147483647"}, 0, "war 2147483647 logcmd: m"},
        {{"-i", "12345678901"}, 1, ""},
        {{"-i", "2147483648"}, 1, ""},
        {{"-i", "-3"}, 1, ""},
        {{"-i", "12x"}, 1, ""},
        {{"-i", "1", "-i", "2"}, 1, ""},
        {{"-i"}, 1, ""},
    };
    for (const Case &c : cases) {
        // Without this, records of earlier rows would add up and trap() would report a count
        // instead of a record.
        clear();
        std::vector<std::string> args{"-m", "m", "--trap"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SplitResult r = logcmd(args);
        EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args);
        EXPECT_EQ(r.out, c.status == 0 ? kOk : kInvalid) << testing::PrintToString(c.args);
        EXPECT_EQ(trap(), c.record.empty() ? "records: 0" : c.record) << testing::PrintToString(c.args);
    }
}

TEST_F(Logcmd, ArgumentCountAndRefusals) {
    // Nine arguments are taken, ten refused before any is read.
    SplitResult r = logcmd({"-m", "x", "--alert", "-i", "1", "-l", "err", "--trap", "--mail"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(alerts().size(), 1u);
    clear();
    r = logcmd({"-m", "x", "--alert", "-i", "1", "-l", "err", "--trap", "--mail", "--userlog"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kInvalid);
    EXPECT_TRUE(alerts().empty());
    // A repeated option counts as unknown, whatever its case. Help needs no message and wins even
    // after a complete one, with status 0.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
    } cases[] = {
        {{"--syslog"}, 1, kInvalid},             // no message
        {{"-m"}, 1, kInvalid},                   // no value
        {{"-m", "a", "-m", "b"}, 1, kInvalid},   // repeated
        {{"-m", "a", "--alert", "--ALERT"}, 1, kInvalid},
        {{"-m", "a", "--nothing"}, 1, kInvalid},
        {{"-h"}, 0, kUsage},
        {{"-m", "a", "--HELP"}, 0, kUsage},
    };
    for (const Case &c : cases) {
        r = logcmd(c.args);
        EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args);
        EXPECT_EQ(r.out, c.out) << testing::PrintToString(c.args);
    }
    // The alert log was cleared before the refused runs, so one check at the end covers them all,
    // including the rows that ask for --alert.
    EXPECT_TRUE(alerts().empty());
}

TEST_F(Logcmd, LongMessageCutTo511) {
    // The text is longer than a message can be; the command cuts it and still reports success.
    std::string msg(600, 'q');
    SplitResult r = logcmd({"-m", msg, "--trap"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(trap(), "war 7 logcmd: " + msg.substr(0, 511));
}

TEST_F(Logcmd, PolicyListThatDoesNotFitTheSlots) {
    // Ten names: the tenth is left out; a name of 24 characters too.
    std::string dest;
    // Nine times trap fills every slot, so userlog in tenth place must not get a record.
    for (int i = 0; i < 9; ++i) dest += "trap,";
    dest += "userlog";
    tree_.write_policy("logcmd", "<logcmd><dest>" + dest + "</dest></logcmd>");
    SplitResult r = logcmd({"-m", "x"});
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(lines(tree_.path("work/cmdlog/trap.spool")).empty());
    EXPECT_TRUE(lines(tree_.path("log/userlog.log.cur")).empty());

    clear();
    // The long name is dropped without taking a slot, and alert after it is still served.
    tree_.write_policy("logcmd", "<logcmd><dest>" + std::string(24, 'a') + ",alert</dest></logcmd>");
    r = logcmd({"-m", "x"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(alerts().size(), 1u);
    bool logged = false;
    for (const auto &rec : vtq::test::log_records(tree_.dir(), "logcmd"))
        logged = logged || rec.text.find("left out") != std::string::npos;
    EXPECT_TRUE(logged);
}

TEST_F(Logcmd, SpoolFolderUnusableAndNotRoot) {
    // A plain file where the spool folder belongs makes the mail spool impossible to write.
    tree_.write_file("work/cmdlog", "not a folder");
    SplitResult r = logcmd({"-m", "x", "--mail", "--alert"});
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.out, "\nCommand failed. EventProcess stopped.\n\n");
    // The alert log could have been written, but stays empty: a delivery that cannot reach the
    // spool leaves no partial result.
    EXPECT_TRUE(alerts().empty());

    r = vtq::test::run_split({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                              vtq::test::built_bin_dir() + "/vtqlogcmd", "-m", "x"});
    if (r.status == 126 || r.status == 127) GTEST_SKIP() << "cannot run the command as user 65534: " << r.err;
    EXPECT_EQ(r.status, 2);
    // Status 2 has no text of its own in the command, so the general failure line appears.
    EXPECT_EQ(r.out, "\nCommand failed. Internal error.\n\n");
}

}  // namespace
