// vtqmtw as its cluster service runs it: member states seeded with the
// shared-memory tool, the verdict read back from the exit code and the table.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vtq_testagent.h"

namespace {

using namespace montest;

// Runs the installed agent as a separate program against a real shared table and checks three
// outputs: exit code, status text and log lines. Each test first writes the configuration, then
// sets the member states, then runs the agent, because the agent reads both once at its start. The
// fixture creates the table anew for each test and removes it afterwards, so no states or texts
// carry over between tests, though they do between runs inside one test.
class Mtw : public ::testing::Test {
protected:
    // The table has to exist before entries are added. The members are registered under type psw,
    // the same type configure() writes, because the agent looks a member up by type and name
    // together.
    void SetUp() override {
        tree_.install_program("vtqmtw");
        tree_.install_program("vtqshm");
        shm_ok(tree_, {"create"});
        shm_ok(tree_, {"add", "mon", "mtw", "mt1"});
        for (const char *m : {"a", "b", "c"}) shm_ok(tree_, {"add", "mon", "psw", m});
    }
    void TearDown() override { shm(tree_, {"remove"}); }

    // mt1 with members a, b, c (types psw) and its own thresholds
    // ("" leaves a key out); offflag and alloffflag are type-wide.
    void configure(const std::string &seterr, const std::string &errnum, const std::string &caunum, int offflag,
                   int alloffflag, const std::vector<std::string> &members = {"a", "b", "c"}) {
        std::string body = "<all><path>" + tree_.dir() + "</path></all><monitor><mtw name=\"mt1\"><parameters>";
        // The lists need names of their own (l0, l1, ...), since the agent addresses each member
        // by its list name.
        for (size_t i = 0; i < members.size(); ++i)
            body += "<list name=\"l" + std::to_string(i) + "\"><member>" + members[i] +
                    "</member><type>psw</type></list>";
        body += "<info>";
        // A key left out makes the agent use its default: 0 for seterr and caunum, 64 for errnum,
        // which is then capped at the member count.
        if (!seterr.empty()) body += "<seterr>" + seterr + "</seterr>";
        if (!errnum.empty()) body += "<errnum>" + errnum + "</errnum>";
        if (!caunum.empty()) body += "<caunum>" + caunum + "</caunum>";
        body += "</info></parameters></mtw></monitor>";
        tree_.write_config(body);
        // Written as the policy of the type, apart from the monitor's own keys, to match the paths
        // without a monitor name from which the agent reads both flags.
        tree_.write_policy("mtw", "<mtw><log><level>8</level></log></mtw><monitor><mtw><parameters><info>"
                                  "<offflag>" + std::to_string(offflag) + "</offflag>"
                                  "<alloffflag>" + std::to_string(alloffflag) + "</alloffflag>"
                                  "</info></parameters></mtw></monitor>");
    }
    // Sets all three entries even when the configuration lists fewer; the agent reads just the
    // members in its list.
    void states(int a, int b, int c) {
        shm_ok(tree_, {"set", "mon", "a", "state", std::to_string(a)});
        shm_ok(tree_, {"set", "mon", "b", "state", std::to_string(b)});
        shm_ok(tree_, {"set", "mon", "c", "state", std::to_string(c)});
    }
    std::string text() { return shm(tree_, {"get", "mon", "mt1", "descript"}); }
    int run(const std::vector<std::string> &a = {"--monitor", "-n", "mt1"}, const RunOptions &o = {}) {
        return run_agent(tree_, "vtqmtw", a, o);
    }

    InstallTree tree_;
};

// N and E are the two values the agent tells apart. OFF stands for all the rest, which is why some
// cases use 0 or 9 for a member that is off.
constexpr int N = 1, E = 257, OFF = 2;

// In the first case seterr 0 makes the error threshold 3; one error is below it but reaches caunum
// 1, so the result is 199 with 1/3. In the last case offflag 0 keeps the member that is off out of
// the error count, and as the other two are online the all-off rule doesn't apply either.
TEST_F(Mtw, VerdictFromTheMemberStates) {
    struct Case {
        std::string seterr, errnum, caunum;
        int offflag, alloffflag;
        int a, b, c;
        int result;
        std::string text;
    } cases[] = {
        // every member must fail (seterr 0); caution from one error
        {"0", "", "1", 1, 0, E, N, N, 199, "The status of resources is error.(1/3)"},
        {"0", "", "1", 1, 0, E, E, E, 5, "The status of resources is error.(3/3)"},
        {"0", "", "1", 1, 0, N, N, N, 0, "Success."},
        // no caution threshold: errors below errnum are normal
        {"0", "", "0", 1, 0, E, E, N, 0, "Success."},
        // errnum 5 is capped at the three members
        {"1", "5", "", 1, 0, E, E, N, 0, "Success."},
        {"1", "5", "", 1, 0, E, E, E, 5, "The status of resources is error.(3/3)"},
        {"1", "2", "1", 1, 0, E, N, N, 199, "The status of resources is error.(1/3)"},
        {"1", "2", "1", 1, 0, E, E, N, 5, "The status of resources is error.(2/3)"},
        // every member off
        {"0", "", "", 1, 0, OFF, OFF, 0, 0, "Success."},
        {"0", "", "", 1, 1, OFF, OFF, 9, 5, "The status of resources is error.(3/3)"},
        // one member off counts as an error with offflag
        {"1", "1", "", 1, 0, OFF, N, N, 5, "The status of resources is error.(1/3)"},
        {"1", "1", "", 0, 0, OFF, N, N, 0, "Success."},
    };
    for (auto &c : cases) {
        configure(c.seterr, c.errnum, c.caunum, c.offflag, c.alloffflag);
        states(c.a, c.b, c.c);
        std::string what = "seterr " + c.seterr + " errnum " + c.errnum + " caunum " + c.caunum + " states " +
                           std::to_string(c.a) + "," + std::to_string(c.b) + "," + std::to_string(c.c);
        // The run must come before text(), which reads what this run left in the table; a normal
        // verdict replaces the error text of the case before it.
        EXPECT_EQ(run(), c.result) << what;
        EXPECT_EQ(text(), c.text) << what;
    }
    // neither progress nor result are written
    EXPECT_EQ(shm(tree_, {"get", "mon", "mt1", "ret"}), "0");
    EXPECT_EQ(shm(tree_, {"get", "mon", "mt1", "progress"}), "0");
}

TEST_F(Mtw, MemberNotInTheTableCountsAsError) {
    // SetUp() never adds "ghost", so its lookup fails and it counts as one error; with errnum 1
    // that is enough for 5, although "a" is online.
    configure("1", "1", "", 1, 0, {"a", "ghost"});
    states(N, N, N);
    EXPECT_EQ(run(), 5);
    EXPECT_EQ(text(), "The status of resources is error.(1/2)");
    auto t = log_texts(tree_, "mtw");
    EXPECT_TRUE(has_text(t, "shmrm_getmonstat failed. (ret=4)"));
    EXPECT_TRUE(has_text(t, "e(ghost)"));
}

TEST_F(Mtw, StartFailures) {
    // A valid configuration, so that each failure in the table below comes from the arguments
    // alone.
    configure("0", "", "", 1, 0);
    states(N, N, N);
    struct Case {
        std::vector<std::string> args;
        int result;
        std::string line;
    } cases[] = {
        {{"--monitor", "-n"}, 1, "Invalid option. (argc=3)"},
        {{"--check", "-n", "mt1"}, 1, "Invalid option. (argv[1]: --check)"},
        {{"--monitor", "-n", "-x"}, 1, "Invalid option. (-n ?)"},
        // no name: the list cannot be read
        {{"--monitor", "a", "b"}, 3, "xmllib_enum_value(/root/monitor/mtw@/parameters/list) failed. (ret=6)"},
        // a monitor without a list
        {{"--monitor", "-n", "other"}, 3, "xmllib_enum_value(/root/monitor/mtw@other/parameters/list) failed. (ret=4)"},
    };
    for (auto &c : cases) {
        // A marker the agent would not write itself: finding it unchanged afterwards shows that
        // the run left the text alone. It is set again before each case.
        shm_ok(tree_, {"set", "mon", "mt1", "descript", "-"});
        EXPECT_EQ(run(c.args), c.result) << c.line;
        EXPECT_EQ(text(), "-") << c.line;
        EXPECT_TRUE(has_text(log_texts(tree_, "mtw"), c.line)) << c.line;
    }
    // an empty list
    tree_.write_config("<all><path>" + tree_.dir() + "</path></all><monitor><mtw name=\"mt1\"><parameters>"
                       "<list/></parameters></mtw></monitor>");
    // The size query reports nothing to read, so the agent stops before it allocates members, and
    // the marker from the last case is still there.
    EXPECT_EQ(run(), 3);
    EXPECT_TRUE(has_text(log_texts(tree_, "mtw"), "size is null."));
    EXPECT_EQ(text(), "-");
    // no install path: 6, the member array exists, so the text is written
    tree_.write_config("<monitor><mtw name=\"mt1\"><parameters><list name=\"l\"><member>a</member>"
                       "<type>psw</type></list></parameters></mtw></monitor>");
    EXPECT_EQ(run(), 6);
    // The status in the text is the library's result for the missing path, while the exit code 6
    // is the agent's own.
    EXPECT_EQ(text(), "Internal error. (status=4)");
}

TEST_F(Mtw, NotRootIsRefusedAndNothingIsWritten) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the agent as another user";
    configure("0", "", "1", 1, 0);
    states(E, N, N);
    // The agent runs under another uid here, so it needs to get into the tree and to create its
    // log there; otherwise the log line checked below could not be written.
    chmod(tree_.dir().c_str(), 0755);
    chmod(tree_.path("log").c_str(), 0777);
    RunOptions o;
    o.uid = 65534;
    EXPECT_EQ(run({"--monitor", "-n", "mt1"}, o), 2);
    // Still empty as SetUp() left it: the refusal comes before any member is read, so the refusal
    // text is not written to the table.
    EXPECT_EQ(text(), "");
    EXPECT_TRUE(has_text(log_texts(tree_, "mtw"), "Not root. (uid=65534)"));
}

}  // namespace
