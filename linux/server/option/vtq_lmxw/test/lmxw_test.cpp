// vtq_lmxw as the monitor service meets it, with a stand-in lmxadmin that
// records its arguments and answers from a scenario.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "vtq_testagenttree.h"
#include "lmx_classify.h"
#include "vtq_teststubtool.h"
#include "vtqmci.h"
#include "vtq_testsignal.h"

namespace {

using namespace agenttest;

// Checks how the agent turns a tool's output and exit into an exit code, a description, a progress
// value and log lines. The first test calls the classifier directly, while the fixture tests run
// the whole agent and so also cover the command line, the password handling and signals. They
// write a resource and give the stub tool a scenario before the agent starts, since the agent
// reads the one and runs the other. Without root the fixture tests are skipped, but the classifier
// test still runs.
TEST(LmxClassify, Rules) {
    struct Case {
        std::string out;
        int result, kind;
    } cases[] = {
        {"x java.net.ConnectException y Authentication failed", 5, 5},
        {"java.net.UnknownHostException: h", 5, 2},
        {"java.io.EOFException", 5, 4},
        {"java.net.MalformedURLException", 103, 3},
        {"Authentication failed", 106, 1},
        {"Invalid username/password", 106, 1},
        {"something else", 9, 6},
    };
    // The first row holds both a connection exception and an authentication text and expects 5, so
    // the connection exception has to win. Three rows share result 5 and differ only in kind,
    // which is why both values are compared.
    for (auto &c : cases) {
        auto v = lmxw::CheckLmxErr(c.out);
        EXPECT_EQ(v.result, c.result) << c.out;
        EXPECT_EQ(v.kind, c.kind) << c.out;
    }
}

class Lmxw : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the agent insists on root; run the tests as root";
        ASSERT_TRUE(t_.ok());
        t_.tree().write_policy("lmxw", full_log_policy("lmxw"));
    }
    // The values are pasted into the XML as they are, so a caller must escape markup characters
    // itself. The extra text lands inside the parameters element, after the install path.
    void configure(const std::string &password, const std::string &inst, const std::string &extra = "") {
        t_.configure("lmx1", "<parameters><servername>app.example</servername><port>9443</port>"
                             "<username>admin</username><password>" + password + "</password><installpath>" + inst +
                                 "</installpath>" + extra + "</parameters>");
    }
    // Declaration order matters: app_ and tool_ are initialised from t_, so t_ has to stay first.
    AgentTree t_{"lmxw", "vtq_lmxw"};
    std::string app_ = t_.tree().path("work/lumeno");
    StubTool tool_{t_.tree(), app_, "lmxadmin"};
};

TEST_F(Lmxw, PasswordReachesTheToolIntactAndNeverTheLog) {
    const std::string pw = "p a\"ss $x 'q' `id` ;";
    configure("p a&quot;ss $x 'q' `id` ;", app_);
    tool_.scenario("logged in\n", 0);
    auto r = t_.run("lmx1");
    EXPECT_EQ(r.exit_code, 0) << r.log;
    EXPECT_EQ(r.descript, "Success. ");
    EXPECT_EQ(r.progress, 4);
    // Comparing the whole vector shows that the password stays one argument: had a shell split or
    // expanded it, the element count or the text would differ.
    std::vector<std::string> want{"login", "--user", "admin", "--password", pw, "--host", "app.example", "--port", "9443"};
    EXPECT_EQ(tool_.args(), want);
    // This fragment has no double quote, so it would match the password in the log in its plain
    // form as well as in its XML form.
    EXPECT_FALSE(contains(r.log, "ss $x")) << r.log;
}

TEST_F(Lmxw, OutputClassification) {
    configure("pw", app_);
    struct Case {
        std::string output;
        int rc;
        bool killed;
        int want;
        std::string text;
    } cases[] = {
        {"Error: whatever\n", 0, false, 0, "Success. "},
        {"java.net.ConnectException\nAuthentication failed\n", 1, false, 5,
         "Failed to connect to LUMENO server. [ret=-1] "},
        {"Exception in thread: java.net.UnknownHostException: app.example\n", 1, false, 5,
         "Failed to connect to LUMENO server. [ret=-1] "},
        {"java.io.EOFException", 2, false, 5, "Failed to connect to LUMENO server. [ret=-1] "},
        {"java.net.MalformedURLException: bad\n", 1, false, 103, "Invalid parameter. "},
        {"Invalid username/password\n", 1, false, 106, "Detected authority error. "},
        {"unexpected\n", 3, false, 9, "Detected error in LUMENO. "},
        {"", 1, false, 189, ""},
        {"partial", 0, true, 104, "Detected function exception. [command aborted, ret=0] "},
    };
    // The rows fix the order of the decisions: exit code 0 is success even when the output says
    // Error, a killed tool gives 104 although its code is 0, and a failure without output gives
    // 189 with an empty description.
    for (auto &c : cases) {
        tool_.scenario(c.output, c.rc, c.killed);
        auto r = t_.run("lmx1");
        EXPECT_EQ(r.exit_code, c.want) << c.output;
        EXPECT_EQ(r.descript, c.text) << c.output;
        EXPECT_EQ(r.progress, 4);
    }
    // a deciding output is logged in pieces of 40 bytes
    tool_.scenario("java.net.ConnectException: Connection refused to host app\n", 1);
    auto r = t_.run("lmx1");
    // The first 40 bytes end inside the word "refused", so the line must stop at "re".
    EXPECT_TRUE(contains(r.log, "[lmx1]pipe(0):java.net.ConnectException: Connection re\n")) << r.log;
    EXPECT_TRUE(contains(r.log, "[lmx1]lumeno status: 5"));
}

TEST_F(Lmxw, InstallPathToolAndLength) {
    // the install path does not exist: the tool is not started
    configure("pw", "/nonexistent/lumeno");
    tool_.scenario("", 0);
    auto r = t_.run("lmx1");
    EXPECT_EQ(r.exit_code, 112);
    EXPECT_EQ(r.descript, "Can not found install path. (install path=/nonexistent/lumeno) ");
    EXPECT_FALSE(tool_.ran());
    // a folder without the tool: it cannot be executed
    std::string empty = t_.tree().path("work/empty");
    // The file x is there only to make the folder exist, so the install path check passes and the
    // missing tool is what fails.
    t_.tree().write_file("work/empty/x", "");
    configure("pw", empty);
    r = t_.run("lmx1");
    EXPECT_EQ(r.exit_code, 9);
    EXPECT_EQ(r.descript, "Detected error in LUMENO. ");
    // a command line over its limit (a long install path and long values)
    std::string longdir = "work/" + std::string(200, 'd') + "/" + std::string(200, 'e');
    t_.tree().write_file(longdir + "/x", "");
    // Written out instead of using configure(), which has a fixed server and user name. Five
    // values of 200 characters, two of them in the path, make the command line over 1000
    // characters long.
    t_.configure("lmx1", "<parameters><servername>" + std::string(200, 's') +
                             "</servername><port>9443</port><username>" + std::string(200, 'u') +
                             "</username><password>" + std::string(200, 'p') + "</password><installpath>" +
                             t_.tree().path(longdir) + "</installpath></parameters>",
                 false);
    tool_.scenario("", 0);
    r = t_.run("lmx1");
    EXPECT_EQ(r.exit_code, 189);
    EXPECT_EQ(r.descript, "Internal error. (status=189) ");
    EXPECT_FALSE(tool_.ran());
}

TEST_F(Lmxw, SigtermEndsTheTool) {
    configure("pw", app_);
    tool_.scenario("started\n", 0, false, true);
    tool_.forget();
    pid_t pid = t_.start({"--monitor", "-n", "lmx1"});
    int tpid = 0;
    // Polls for at most 400 times 25 ms, about 10 seconds. If no pid appears, tpid stays 0 and the
    // assertion below ends the test before a signal is sent.
    for (int i = 0; i < 400 && tpid == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        tpid = tool_.pid();
    }
    ASSERT_GT(tpid, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    vtq::test::signal_child(pid, SIGTERM);
    auto r = t_.wait(pid, "lmx1");
    EXPECT_EQ(r.exit_code, 189) << r.log;
    EXPECT_EQ(r.descript, "Accept SIGTERM signal (15). ");
    EXPECT_FALSE(vtq::test::pid_exists(tpid)) << "the tool was ended and reaped";
}

TEST_F(Lmxw, ProtectedPassword) {
    // The key has to exist before the password can be packed with it.
    ASSERT_EQ(mci_make_key(), 0);
    char stored[MCI_STORED_MAX];
    ASSERT_EQ(mci_pack_pwd("s3 cret", stored, sizeof stored), 0);
    configure(stored, app_, "<encrypwd>1</encrypwd>");
    tool_.scenario("", 0);
    auto r = t_.run("lmx1");
    EXPECT_EQ(r.exit_code, 0) << r.log;
    // Guards the index below: the password is element 4, after login, --user, admin and
    // --password.
    ASSERT_GE(tool_.args().size(), 5u);
    EXPECT_EQ(tool_.args()[4], "s3 cret");
    // A stored value that cannot be unpacked must end the run with the unpack error itself, before
    // the tool is started.
    configure("garbage", app_, "<encrypwd>1</encrypwd>");
    tool_.scenario("", 0);
    r = t_.run("lmx1");
    EXPECT_EQ(r.exit_code, MCI_ERR_FORMAT);
    EXPECT_TRUE(contains(r.log, "unpack password error(172)"));
    EXPECT_FALSE(tool_.ran());
}

}  // namespace
