// vtq_wasw as the monitor service meets it, with a stand-in serverStatus.sh
// that records its arguments and answers from a scenario.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "vtq_testagenttree.h"
#include "vtq_teststubtool.h"
#include "was_classify.h"
#include "vtq_testsignal.h"

namespace {

using namespace agenttest;

// The expected states are plain numbers instead of the WAS_* names, so a changed enum value makes
// this test fail. The last two rows show that an unknown code and an empty line are both
// undecided.
TEST(WasClassify, Lines) {
    struct Case {
        std::string line;
        int result, state;
    } cases[] = {
        {"ADMU0508I: The Application Server \"server1\" is STARTED", 0, 1},
        {"ADMU4113E: Verify that username and password information is correct", 106, 4},
        {"ADMN0022E: Access is denied", 106, 4},
        {"ADMU0509I: The Application Server \"server1\" cannot be reached", 9, 2},
        {"ADMU0116I: Tool information is being logged", 9, 5},
        {"", 9, 5},
    };
    for (auto &c : cases) {
        auto v = wasw::CheckWasErr(c.line);
        EXPECT_EQ(v.result, c.result) << c.line;
        EXPECT_EQ(v.state, c.state) << c.line;
    }
}

// Runs the agent against its own directory tree and a stub script in it. The stub lies below app_,
// so a test that wants it to be found must pass app_ as the install path.
class Wasw : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the agent insists on root; run the tests as root";
        ASSERT_TRUE(t_.ok());
        t_.tree().write_policy("wasw", full_log_policy("wasw"));
    }
    // The values go into the XML as they are; a caller has to escape special characters itself, as
    // the test with the quote in the password does.
    void configure(const std::string &user, const std::string &password, const std::string &profile,
                   const std::string &inst) {
        t_.configure("was1", "<polling><timeout>60</timeout></polling><parameters><server>server1</server><profile>" +
                                 profile + "</profile><username>" + user + "</username><password>" + password +
                                 "</password><installpath>" + inst + "</installpath></parameters>");
    }
    // The order of these three members matters: app_ and tool_ are initialised from t_, and
    // members are built in the order of their declaration.
    AgentTree t_{"wasw", "vtq_wasw"};
    std::string app_ = t_.tree().path("work/was");
    StubTool tool_{t_.tree(), app_, "serverStatus.sh"};
};

// The second row holds a stopped line before a started one and expects 9: the first decisive line
// wins. The last row has no newline at its end and nothing decisive, and must end like empty
// output.
TEST_F(Wasw, OutputClassification) {
    configure("admin", "pw", "default", app_);
    struct Case {
        std::string output;
        int want;
        std::string text;
    } cases[] = {
        {"ADMU0116I: log\nADMU0128I: starting\nADMU0508I: STARTED\n", 0, "Success. "},
        {"ADMU0509I: cannot be reached\nADMU0508I: STARTED\n", 9, "Detected error in WEBSPHERE. "},
        {"ADMU4113E: Verify that username and password\n", 106, "Detected authority error. "},
        {"", 9, "Detected error in WEBSPHERE. "},
        {"ADMU0116I: nothing decisive", 9, "Detected error in WEBSPHERE. "},
    };
    for (auto &c : cases) {
        tool_.scenario(c.output, 3);  // the exit status is not used
        auto r = t_.run("was1");
        EXPECT_EQ(r.exit_code, c.want) << c.output << "\n" << r.log;
        EXPECT_EQ(r.descript, c.text) << c.output;
        EXPECT_EQ(r.progress, 4);
    }
}

TEST_F(Wasw, ArgumentsAndMaskedCommand) {
    // A blank, a double quote and a dollar sign would be changed or split by a shell, so the
    // comparison below shows that the password reaches the script as one unchanged argument.
    const std::string pw = "p a\"ss $x";
    configure("admin", "p a&quot;ss $x", "AppSrv01", app_);
    tool_.scenario("ADMU0508I: STARTED\n", 0);
    auto r = t_.run("was1");
    EXPECT_EQ(r.exit_code, 0) << r.log;
    std::vector<std::string> want{"server1", "-username", "admin", "-password", pw, "-profileName", "AppSrv01"};
    EXPECT_EQ(tool_.args(), want);
    EXPECT_TRUE(contains(r.log, "command: " + app_ +
                                    "/bin/serverStatus.sh server1 -username admin -password ***** -profileName AppSrv01"))
        << r.log;
    // Searches for the tail of the password, which would also show up if only its first part were
    // masked.
    EXPECT_FALSE(contains(r.log, "ss $x"));
    // Output lines are numbered from 0, so the first one is logged as pipe(0).
    EXPECT_TRUE(contains(r.log, "[was1]pipe(0):ADMU0508I: STARTED"));

    // profile "default", no user name and no password: none of the options
    configure("", "", "default", app_);
    r = t_.run("was1");
    EXPECT_EQ(r.exit_code, 0) << r.log;
    EXPECT_EQ(tool_.args(), std::vector<std::string>{"server1"});
}

TEST_F(Wasw, SigtermWhileTheScriptLingers) {
    // the script printed its verdict but does not end: the agent waits for
    // it until SIGTERM, which ends the script and the agent with 189
    configure("admin", "pw", "default", app_);
    tool_.scenario("ADMU0508I: STARTED\n", 0, false, true);
    pid_t pid = t_.start({"--monitor", "-n", "was1"});
    int tpid = 0;
    // Waits up to ten seconds (400 times 25 ms) for the stub to report its pid, which shows that
    // the agent has started it.
    for (int i = 0; i < 400 && tpid == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        tpid = tool_.pid();
    }
    ASSERT_GT(tpid, 0);
    // Gives the agent time to read the verdict and reach the wait in EndCheck(), where the signal
    // is meant to arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    vtq::test::signal_child(pid, SIGTERM);
    auto r = t_.wait(pid, "was1");
    // The verdict already read would have been 0; the signal takes precedence over it.
    EXPECT_EQ(r.exit_code, 189) << r.log;
    EXPECT_EQ(r.descript, "Accept SIGTERM signal (15). ");
    EXPECT_FALSE(vtq::test::pid_exists(tpid)) << "the script was ended and reaped";
}

// The path is checked in InitWas(), ahead of DoCheck(), so the agent ends with 112 and the stub
// must not have been run.
TEST_F(Wasw, MissingInstallPath) {
    configure("admin", "pw", "default", "/nonexistent/was");
    tool_.scenario("ADMU0508I\n", 0);
    auto r = t_.run("was1");
    EXPECT_EQ(r.exit_code, 112);
    EXPECT_EQ(r.descript, "Can not found install path. (install path=/nonexistent/was) ");
    EXPECT_FALSE(tool_.ran());
}

}  // namespace
