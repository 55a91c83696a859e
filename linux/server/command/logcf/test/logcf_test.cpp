// vtqlogcf run as the operator runs it, in an install tree whose
// log-settings table the test makes and fills with vtqshm (playing the event
// service). The test program runs in an IPC namespace of its own, so the
// commands it starts never meet another test's table.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "vtq_testinstance.h"
#include "vtq_testlog.h"
#include "vtq_testtree.h"

namespace {

using vtq::test::InstallTree;
using vtq::test::SplitResult;

// Checks the operator's view of the log-settings command by running it as a child process and
// comparing exit status and whole output text. The fixture gives each test its own install tree,
// installs the command and the table tool there, and removes the table afterwards. A test first
// brings the table into a known state through the tool, then runs the command and compares. A
// change travels in two stages: the command leaves a request file under work/logparam, and the
// tool's apply step carries it into the table, where a later listing shows it.
const std::string kUsage =
    "\nUsage: Set\n         vtqlogcf -t <type> -l [level] -s [size]\n     : Print\n         vtqlogcf -t <type>\n"
    "     : Print all\n         vtqlogcf\n\n";
const std::string kInvalid = "\n  Invalid option.\n\n";
const std::string kHead = "\n  TYPE, LEVEL, SIZE\n";

// The tree is an ordinary member, so each test starts with fresh config, policies and requests.
// Only the skip reason is static, because the namespace is entered once for the whole suite.
class Logcf : public ::testing::Test {
protected:
    // Child processes inherit the IPC namespace, so one unshare before the first test covers every
    // command started later. The call needs privilege; without it the reason is kept and each
    // SetUp skips its test.
    static void SetUpTestSuite() {
        if (unshare(CLONE_NEWIPC) != 0) skip_why_ = std::string("no IPC namespace: ") + strerror(errno);
    }
    void SetUp() override {
        if (!skip_why_.empty()) GTEST_SKIP() << skip_why_;
        tree_.install_program("vtqlogcf");
        tree_.install_program("vtqshm");
        tree_.write_config("<all><path>" + tree_.dir() + "</path></all>");
    }
    void TearDown() override {
        // googletest calls TearDown even after SetUp has skipped, and then the tool was never
        // installed, hence the guard. The result is ignored because some tests never create a
        // table.
        if (skip_why_.empty()) shm({"remove"});
    }
    SplitResult logcf(const std::vector<std::string> &args) {
        std::vector<std::string> argv{tree_.path("bin/vtqlogcf")};
        argv.insert(argv.end(), args.begin(), args.end());
        return vtq::test::run_split(argv, {"VTQ_INSTALL_DIR=" + tree_.dir()});
    }
    SplitResult shm(const std::vector<std::string> &args) {
        std::vector<std::string> argv{tree_.path("bin/vtqshm"), "shmlog"};
        argv.insert(argv.end(), args.begin(), args.end());
        return vtq::test::run_split(argv, {"VTQ_INSTALL_DIR=" + tree_.dir()});
    }
    // The list must not be empty, since the failure text reads args[0]. A failed ASSERT here
    // leaves only this helper, not the test that called it.
    void shm_ok(const std::vector<std::string> &args) {
        SplitResult r = shm(args);
        ASSERT_EQ(r.status, 0) << args[0] << ": " << r.err;
    }
    // A table holding a hidden module first, then two shown ones.
    void fill() {
        shm_ok({"create"});
        // The values are name, level, size and log type. Level -1 is what makes nm hidden, and
        // placing it first shows that a listing skips it and goes on to the later entries.
        shm_ok({"set", "nm", "-1", "200", "0"});
        shm_ok({"set", "rm", "3", "100", "1"});
        shm_ok({"set", "Mon", "8", "500", "0"});
    }
    static std::string skip_why_;
    InstallTree tree_;
};
std::string Logcf::skip_why_;

TEST_F(Logcf, ListingsAndDump) {
    fill();
    SplitResult show = shm({"show"});
    EXPECT_EQ(show.status, 0);
    // The tool lists every entry, hidden ones too, which proves nm really is in the table before
    // the listings below leave it out.
    EXPECT_EQ(show.out, "nm -1 200 0\nrm 3 100 1\nMon 8 500 0\n");
    // Each row holds the arguments and the complete expected output. The listing has a heading, an
    // indent and a closing blank line; --dump has none of these, includes negative levels, and
    // ignores -t and -l given beside it. A type that matches nothing still succeeds with only the
    // heading and the blank line.
    struct Case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{}, kHead + "  rm, 3, 100\n  Mon, 8, 500\n\n"},
        {{"-t", "mon"}, kHead + "  Mon, 8, 500\n\n"},  // case ignored
        {{"-tRM"}, kHead + "  rm, 3, 100\n\n"},
        {{"-t", "nm"}, kHead + "\n"},  // negative level: never shown
        {{"-t", "absent"}, kHead + "\n"},
        {{"--dump"}, "nm, -1, 200\nrm, 3, 100\nMon, 8, 500\n"},
        {{"--dump", "-t", "rm", "-l", "3"}, "nm, -1, 200\nrm, 3, 100\nMon, 8, 500\n"},
    };
    for (const Case &c : cases) {
        SplitResult r = logcf(c.args);
        EXPECT_EQ(r.status, 0) << testing::PrintToString(c.args);
        EXPECT_EQ(r.out, c.out) << testing::PrintToString(c.args);
    }
}

TEST_F(Logcf, EmptyTableAndNoTable) {
    SplitResult r = logcf({});
    // With no table both modes end with 9, and only the text tells them apart.
    EXPECT_EQ(r.status, 9);
    EXPECT_EQ(r.out, "\n  Failed to print the configuration. Check if vtqevent is running.\n\n");
    r = logcf({"--dump"});
    EXPECT_EQ(r.status, 9);
    EXPECT_EQ(r.out, "\n  Failed to get cluster information.\n\n");
    // The screen text does not give the cause, so the command's own log must carry the library's
    // return code.
    bool logged = false;
    for (const auto &rec : vtq::test::log_records(tree_.dir(), "logcf"))
        logged = logged || (rec.level == "ERROR" && rec.text == "shmlog_attach() failed(ret:6)");
    EXPECT_TRUE(logged);

    shm_ok({"create"});
    r = logcf({});
    EXPECT_EQ(r.status, 0);
    // An empty table gets a placeholder row in the listing, while the dump below prints nothing at
    // all, so a reader of the dump never has to filter out a row that is no module.
    EXPECT_EQ(r.out, kHead + "  -, <default>, <default>\n\n");
    r = logcf({"--dump"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");

    // A table with only hidden modules: no heading, the closing blank line.
    shm_ok({"set", "nm", "-1", "0", "0"});
    r = logcf({});
    EXPECT_EQ(r.out, "\n");
}

// No table is created here, so these answers show that options are judged before the table is
// needed. A bad value ends with 6 and a message; an unknown or incomplete option set ends with 0
// and the usage text. The level rows sit just outside the accepted range: -2 is below -1 and 65536
// is above 65535. The type of 32 characters is one longer than the 31 a table entry can keep.
TEST_F(Logcf, OptionChecks) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
    } cases[] = {
        {{"-t", "x", "-l", "-2"}, 6, "\n  Invalid level(-2)\n" + kInvalid},
        {{"-t", "x", "-l", "65536"}, 6, "\n  Invalid level(65536)\n" + kInvalid},
        {{"-t", "x", "-l", "1x"}, 6, "\n  Invalid level(1x)\n" + kInvalid},
        {{"-t", "x", "-l", ""}, 6, "\n  Invalid level()\n" + kInvalid},
        {{"-t", "x", "-s", "0"}, 6, "\n  Invalid size(0)\n" + kInvalid},
        {{"-t", "x", "-s", "-5"}, 6, "\n  Invalid size(-5)\n" + kInvalid},
        {{"-t", "x", "-s", "big"}, 6, "\n  Invalid size(big)\n" + kInvalid},
        {{"-t", std::string(32, 't')}, 6, kInvalid},
        {{"-l", "5"}, 0, kUsage},
        {{"-s", "5"}, 0, kUsage},
        {{"-h"}, 0, kUsage},
        {{"--help", "-t", "x"}, 0, kUsage},
        {{"-x"}, 0, kUsage},
        {{"-t"}, 0, kUsage},
    };
    for (const Case &c : cases) {
        SplitResult r = logcf(c.args);
        EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args);
        EXPECT_EQ(r.out, c.out) << testing::PrintToString(c.args);
    }
    // Nothing was requested by any of them.
    struct stat st;
    // Most rows name type x, so a request file for x would mean that a refused command had still
    // asked for a change.
    EXPECT_NE(stat(tree_.path("work/logparam/x").c_str(), &st), 0);
}

TEST_F(Logcf, ChangeEndToEnd) {
    fill();
    // The steps build on each other and must stay in this order. Step one sets level 16 (0x10).
    // Step two sends size 8 (octal 010) with level 0, which means unchanged, so the dump reads "x,
    // 16, 8". The last step has no dump text because the closing listing checks Mon.
    struct Step {
        std::vector<std::string> args;
        std::string request;
        std::string dump;
    } steps[] = {
        {{"-t", "x", "-l", "0x10"}, "level=16\nsize=0\noption=0\n", "x, 16, 0\n"},
        {{"-t", "x", "-s", "010"}, "level=0\nsize=8\noption=0\n", "x, 16, 8\n"},  // octal; level kept
        {{"-t", "x", "-l", "-1", "-s", "4096"}, "level=-1\nsize=4096\noption=0\n", "x, -1, 4096\n"},
        {{"-tMon", "-l65535"}, "level=65535\nsize=0\noption=0\n", ""},
    };
    for (const Step &s : steps) {
        SplitResult r = logcf(s.args);
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out, "");
        // The last step joins the type to its option as -tMon; the others pass x as a separate
        // argument.
        std::string type = s.args[0] == "-tMon" ? "Mon" : "x";
        // The request is read before apply runs, so this checks what the command itself wrote.
        EXPECT_EQ(tree_.read_file("work/logparam/" + type), s.request);
        SplitResult a = shm({"apply"});
        ASSERT_EQ(a.status, 0) << a.err;
        SplitResult d = logcf({"--dump"});
        if (!s.dump.empty()) {
            // A search, not an equality, because the dump also holds the three entries from
            // fill().
            EXPECT_NE(d.out.find(s.dump), std::string::npos) << d.out;
        }
    }
    SplitResult r = logcf({});
    // Mon keeps its size of 500 from fill(), since its request carried size 0.
    EXPECT_EQ(r.out, kHead + "  rm, 3, 100\n  Mon, 65535, 500\n\n");  // x at -1 is hidden
}

TEST_F(Logcf, ChangeRefusedByLogLibrary) {
    // A plain file takes the folder's place, so no request file can be created below it.
    tree_.write_file("work/logparam", "not a folder");
    SplitResult r = logcf({"-t", "x", "-l", "4"});
    EXPECT_EQ(r.status, 8);
    EXPECT_EQ(r.out, "\n  Failed to change the configuration. Check if vtqevent is running.\n\n");
    r = logcf({"-t", "a/b", "-l", "4"});  // no plain module word
    EXPECT_EQ(r.status, 8);
}

TEST_F(Logcf, LogPaths) {
    const std::string d = tree_.dir();
    // The rows below name these two folders as existing archive or log paths; "missing" and
    // "/no/such" are not made, and they fall back to the defaults.
    mkdir(tree_.path("arc").c_str(), 0755);
    mkdir(tree_.path("abslog").c_str(), 0755);
    // The -p answer comes from event/local/path and the -d answer from rm/dlog/arcpath. A relative
    // value is joined to the install path and an absolute one is used as it stands. When the value
    // is missing or the folder cannot be used, the answers are log/ and work. The fourth row shows
    // that a path outside the local element does not count.
    struct Case {
        std::string event;  // body of policy "event"; "" = none
        std::string rm;     // body of policy "rm"
        std::string local;  // -p answer
        std::string ed;     // -d answer
    } cases[] = {
        {"<event><local><path>mylog/</path></local></event>", "<rm><dlog><arcpath>arc</arcpath></dlog></rm>",
         d + "/mylog/", d + "/arc"},
        {"<event><local><path>" + d + "/abslog</path></local></event>",
         "<rm><dlog><arcpath>" + d + "/abslog</arcpath></dlog></rm>", d + "/abslog", d + "/abslog"},
        {"<event><local><path>/no/such/dir</path></local></event>",
         "<rm><dlog><arcpath>missing</arcpath></dlog></rm>", d + "/log/", d + "/work"},
        {"<event><path>bin/vtqevent</path></event>", "<rm><dlog><arcpath>/no/such</arcpath></dlog></rm>",
         d + "/log/", d + "/work"},
        {"", "<rm></rm>", d + "/log/", d + "/work"},
    };
    for (const Case &c : cases) {
        // All rows share one tree, so the policy file left by the row before must be removed to
        // get the case without one.
        if (c.event.empty())
            unlink(tree_.path("etc/policy/event.xml").c_str());
        else
            tree_.write_policy("event", c.event);
        tree_.write_policy("rm", c.rm);
        SplitResult r = logcf({"-p"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.local + "\n") << c.event;
        // The level is still checked in a path mode: -9 ends with 6 although -d is given.
        r = logcf({"-t", "x", "-l", "-9", "-d"});  // the path modes need no table
        EXPECT_EQ(r.status, 6);
        r = logcf({"-t", "x", "-d"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.ed + "\n") << c.rm;
    }
    // The last of -p, -d and --dump wins.
    SplitResult r = logcf({"-d", "-p"});
    // The tree is still as the last row left it, without an event policy, so -p gives the default
    // log folder; had -d won, the answer would be work.
    EXPECT_EQ(r.out, d + "/log/\n");
}

TEST_F(Logcf, NoInstallPathAndNotRoot) {
    // The config is well formed but names no install path, and the command ends with 5 without
    // printing anything.
    tree_.write_config("<cluster/>");
    SplitResult r = logcf({});
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.out, "");

    r = vtq::test::run_split({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                              vtq::test::built_bin_dir() + "/vtqlogcf"});
    // By shell convention 126 and 127 mean that a program could not be executed or found, so they
    // say nothing about the command's own root check.
    if (r.status == 126 || r.status == 127) GTEST_SKIP() << "cannot run the command as user 65534: " << r.err;
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "\n  Log in as root.\n\n");
}

}  // namespace
