// vtqshmrmset and vtqshmnmset run as an operator runs them: an install tree
// whose tables are made by vtqshm (a group g1 with a resource exec/r1, a
// monitor userw/m1); the texts read back with vtqshm.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vtq_testagent.h"
#include "vtq_testinstance.h"
#include "vtq_testlog.h"
#include "vtq_testtree.h"

namespace {

using montest::shm;
using montest::shm_ok;
using vtq::test::InstallTree;
using vtq::test::SplitResult;

// The usage texts are written out again here, not shared with the program, so a change of wording
// there fails these tests.
const std::string kRmUsage =
    "\n"
    "Usage: Group resource\n"
    "         vtqshmrmset --descript --rsc -g <groupname> -t <resourcetype> -n <resourcename> -m <message>\n"
    "     : Monitor resource\n"
    "         vtqshmrmset --descript --mon -t <resourcetype> -n <resourcename> -m <message>\n"
    "\n";
const std::string kNmUsage = "\nUsage: vtqshmnmset --descript --fst -m <message>\n\n";
const std::string kSucceeded = "\nCommand succeeded.\n\n";
const std::string kRmInvalid = "\nInvalid option.\n" + kRmUsage;
const std::string kNmInvalid = "\nInvalid option.\n" + kNmUsage;
const std::string kInternal = "\nInternal error.\n\n";

// Every test gets its own tree, configuration and tables, since GoogleTest builds a new fixture
// object for each one. The commands run as separate processes and find the tree through
// VTQ_INSTALL_DIR; what they wrote is read back with another program, vtqshm.
class ShmSet : public ::testing::Test {
protected:
    void SetUp() override {
        tree_.install_program("vtqshmrmset");
        tree_.install_program("vtqshmnmset");
        tree_.install_program("vtqshm");
        // The path is required: without it the commands stop with code 4 before they read their
        // options.
        tree_.write_config("<all><path>" + tree_.dir() + "</path><core>0</core></all>");
        shm_ok(tree_, {"create"});
        shm_ok(tree_, {"add", "group", "g1"});
        // The resource names group g1, so the group is added first.
        shm_ok(tree_, {"add", "rsc", "g1", "exec", "r1"});
        shm_ok(tree_, {"add", "mon", "userw", "m1"});
    }
    // Runs while tree_ still exists, which matters because vtqshm itself is installed in that
    // tree. GoogleTest calls it after a failed assertion in the test body too.
    void TearDown() override { shm(tree_, {"remove"}); }

    // Returns exit status and output together, so a case can check both. The program is started by
    // its full path in the tree.
    SplitResult run(const std::string &prog, const std::vector<std::string> &args) {
        std::vector<std::string> argv{tree_.path("bin/" + prog)};
        argv.insert(argv.end(), args.begin(), args.end());
        return vtq::test::run_split(argv, {"VTQ_INSTALL_DIR=" + tree_.dir()});
    }
    InstallTree tree_;
};

// The rows share one set of tables and must stay in this order: each one starts from the texts
// left by the row before. A refused row therefore repeats the previous texts, which shows that
// nothing was written.
TEST_F(ShmSet, ResourceAndMonitorTexts) {
    // Pairs on both sides of the limits: 127 characters fit the 128-byte message and 31 fit a
    // 32-byte name, while one more is refused in either case.
    const std::string m127(127, 'x'), m128(128, 'x'), n31(31, 'n'), n32(32, 'n');
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string rsc, mon;  // the texts afterwards
    } cases[] = {
        {{"--descript", "--rsc", "-g", "g1", "-t", "exec", "-n", "r1", "-m", "rsc text"}, 0, kSucceeded, "rsc text", ""},
        {{"--DESCRIPT", "--MON", "-T", "userw", "-N", "m1", "-M", "mon text"}, 0, kSucceeded, "rsc text", "mon text"},
        {{"--descript", "--mon", "-t", "userw", "-n", "m1", "-m", m127}, 0, kSucceeded, "rsc text", m127},
        {{"--descript", "--mon", "-t", "userw", "-n", "m1", "-m", m128}, 1, kRmInvalid, "rsc text", m127},
        // -g with --mon is ignored.
        {{"-g", "zz", "--mon", "--descript", "-n", "m1", "-t", "userw", "-m", "by mon"}, 0, kSucceeded, "rsc text", "by mon"},
        {{"--descript", "--rsc", "-g", "g1", "-t", "exec", "-n", "r1", "-m", ""}, 0, kSucceeded, "", "by mon"},
        // Refused options change nothing.
        {{"--descript", "--descript", "--mon", "-t", "userw", "-n", "m1", "-m", "x"}, 1, kRmInvalid, "", "by mon"},
        {{"--descript", "--rsc", "--mon", "-g", "g1", "-t", "exec", "-n", "r1", "-m", "x"}, 1, kRmInvalid, "", "by mon"},
        {{"--descript", "--rsc", "-t", "exec", "-n", "r1", "-m", "x"}, 1, kRmInvalid, "", "by mon"},  // no -g
        {{"--descript", "--mon", "-t", "userw", "-n", "m1", "-m"}, 1, kRmInvalid, "", "by mon"},    // no message
        {{"--descript", "--mon", "-t", "userw", "-n", "m1", "-m", "-x"}, 1, kRmInvalid, "", "by mon"},
        {{"--descript", "--mon", "-t", "userw", "-n", "-m", "x"}, 1, kRmInvalid, "", "by mon"},
        {{"--descript", "--mon", "-t", "userw", "-n", n32, "-m", "x"}, 1, kRmInvalid, "", "by mon"},
        {{"--descript", "--rsc", "-g", n32, "-t", "exec", "-n", "r1", "-m", "x"}, 1, kRmInvalid, "", "by mon"},
        {{"--descript", "--mon", "-t", "userw", "-t", "userw", "-n", "m1", "-m", "x"}, 1, kRmInvalid, "", "by mon"},
        {{"--descript", "--mon", "-t", "userw", "-n", "m1", "-m", "x", "extra"}, 1, kRmInvalid, "", "by mon"},
        {{}, 1, kRmInvalid, "", "by mon"},
        {{"--descript", "--HELP", "-x"}, 99, kRmUsage, "", "by mon"},
        // 31 characters pass the reader; the table holds no such monitor.
        {{"--descript", "--mon", "-t", "userw", "-n", n31, "-m", "x"}, 8, "\nSet descript failed.\n\n", "", "by mon"},
        {{"--descript", "--rsc", "-g", "g2", "-t", "exec", "-n", "r1", "-m", "x"}, 8, "\nSet descript failed.\n\n", "",
         "by mon"},
        {{"--descript", "--mon", "-t", "exec", "-n", "r1", "-m", "x"}, 8, "\nSet descript failed.\n\n", "", "by mon"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        SplitResult r = run("vtqshmrmset", c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        // Both texts are read after every row, so a text written to the wrong entry is noticed as
        // well.
        EXPECT_EQ(shm(tree_, {"get", "rsc", "r1", "descript"}), c.rsc);
        EXPECT_EQ(shm(tree_, {"get", "mon", "m1", "descript"}), c.mon);
    }
    // The three texts come from different rows: the repeated --descript, the message of 128
    // characters, and the names that passed the reader but were not found in the table.
    auto log = vtq::test::log_texts(tree_, "shmrmset");
    EXPECT_TRUE(vtq::test::has_text(log, "option is invalid.(option = --descript)"));
    EXPECT_TRUE(vtq::test::has_text(log, "message is invalid."));
    EXPECT_TRUE(vtq::test::has_text(log, "shmrmset_descript() failed. (ret=8)"));
}

// Uses the same chained rows as the test above, with the message limit of this command: 63
// characters are stored and 64 are refused, leaving the 63 in place.
TEST_F(ShmSet, ForcedStopText) {
    const std::string m63(63, 'y'), m64(64, 'y');
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, text;
    } cases[] = {
        {{"--descript", "--fst", "-m", "fst text"}, 0, kSucceeded, "fst text"},
        {{"-M", m63, "--FST", "--Descript"}, 0, kSucceeded, m63},
        {{"--descript", "--fst", "-m", m64}, 1, kNmInvalid, m63},
        {{"--descript", "--fst", "-m", ""}, 0, kSucceeded, ""},
        {{"--descript", "--fst", "--descript", "-m", "x"}, 1, kNmInvalid, ""},
        {{"--descript", "--fst", "-m"}, 1, kNmInvalid, ""},
        {{"--descript", "--fst", "-m", "-x"}, 1, kNmInvalid, ""},
        {{"--descript", "-m", "x"}, 1, kNmInvalid, ""},
        // The resource table's options are not this command's.
        {{"--descript", "--mon", "-t", "userw", "-n", "m1", "-m", "x"}, 1, kNmInvalid, ""},
        {{"--help"}, 99, kNmUsage, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        SplitResult r = run("vtqshmnmset", c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        // The refused rows after the empty message expect an empty text, so an "x" that got
        // through would show here.
        EXPECT_EQ(shm(tree_, {"get", "node", "fstdescript"}), c.text);
    }
    // The message is traced by the option reader, so this also shows that the log carries the
    // module name of this program and not that of the other one.
    EXPECT_TRUE(vtq::test::has_text(vtq::test::log_texts(tree_, "shmnmset"), "message: fst text"));
}

// Each part breaks one condition and expects the exit code of the step that depends on it. The
// order matters, as the tables and the configuration are restored in between.
TEST_F(ShmSet, FailuresAroundTheSetter) {
    const std::vector<std::string> rm{"--descript", "--mon", "-t", "userw", "-n", "m1", "-m", "x"};
    const std::vector<std::string> nm{"--descript", "--fst", "-m", "x"};
    // No tables: 7, --help included (the tables are attached first).
    shm_ok(tree_, {"remove"});
    // The --help row proves the order inside the program: attaching fails before the option reader
    // is reached, so the status is 7 and not 99.
    for (const auto &[prog, args] : {std::pair{"vtqshmrmset", rm}, {"vtqshmnmset", nm},
                                     {"vtqshmrmset", std::vector<std::string>{"--help"}}}) {
        SCOPED_TRACE(prog);
        SplitResult r = run(prog, args);
        EXPECT_EQ(r.status, 7);
        EXPECT_EQ(r.out, kInternal);
    }
    // The tables must exist again for the next check, because the install path is read after the
    // attach; without them the status would be 7 and not 4.
    shm_ok(tree_, {"create"});
    // No install path: 4; a configuration that cannot be read: 6.
    tree_.write_config("<all/>");
    EXPECT_EQ(run("vtqshmnmset", nm).status, 4);
    // The file now fails to load at all, which is an earlier step than looking up the path, hence
    // 6 and not 4.
    tree_.write_file("etc/vtq.conf", "not xml");
    SplitResult r = run("vtqshmrmset", rm);
    EXPECT_EQ(r.status, 6);
    EXPECT_EQ(r.out, kInternal);
    // A path is given again but no core value, which the program accepts and treats as leaving the
    // limit alone.
    tree_.write_config("<all><path>" + tree_.dir() + "</path></all>");
    // Not root.
    for (const auto &[prog, args] : {std::pair{"vtqshmrmset", rm}, {"vtqshmnmset", nm}}) {
        SCOPED_TRACE(prog);
        // setpriv changes the real user id, the one the program tests. No options are passed, and
        // none are needed, because that test comes before they are read.
        auto nr = vtq::test::run_split({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                        tree_.path(std::string("bin/") + prog)},
                                       {"VTQ_INSTALL_DIR=" + tree_.dir()});
        EXPECT_EQ(nr.status, 2);
        EXPECT_EQ(nr.out, "\nLog in as root.\n\n");
    }
    // With tables and configuration back, the same arguments succeed, so the failures above came
    // from the conditions and not from the options. No group or monitor has been added again, as
    // the forced-stop text does not need one.
    EXPECT_EQ(run("vtqshmnmset", nm).status, 0);
}

}  // namespace
