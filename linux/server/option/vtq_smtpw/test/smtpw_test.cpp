// vtq_smtpw as the monitor service meets it: a real install tree and
// resource table, against a real SMTP server (exim, run by the test helpers
// with its own configuration on a private loopback port) and scripted servers for
// exact misbehaviours. The frame's start-up cases are shown on this agent.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "vtq_testagenttree.h"
#include "vtq_testscript.h"
#include "vtq_testhelp.h"
#include "vtq_testservers.h"
#include "vtq_testsignal.h"

namespace {

using agenttest::AgentTree;
using agenttest::contains;
using agenttest::ScriptServer;
using vtq::test::free_port;
namespace as = agenttest;

std::string smtp_body(int port, int timeout = 5, const std::string &addr = "127.0.0.1") {
    return "<parameters><ipaddress>" + addr + "</ipaddress><port>" + std::to_string(port) +
           "</port></parameters><polling><timeout>" + std::to_string(timeout) + "</timeout></polling>";
}


class Smtpw : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the agent insists on root; run the tests as root";
        ASSERT_TRUE(t_.ok());
        t_.tree().write_policy("smtpw", as::full_log_policy("smtpw"));
    }
    AgentTree t_{"smtpw", "vtq_smtpw"};
};

// A real SMTP server: exim, run by the test helpers on a private loopback port.
TEST_F(Smtpw, RealServerAnswers) {
    if (auto why = vtq::test::EximServer::missing(); !why.empty()) GTEST_SKIP() << why;
    auto &exim = vtq::test::EximServer::shared();
    ASSERT_TRUE(exim.ready()) << exim.error();
    t_.configure("smtp1", smtp_body(exim.port()));
    auto r = t_.run("smtp1");
    EXPECT_EQ(r.exit_code, 0) << r.log;
    EXPECT_EQ(r.descript, "Success. ");
    EXPECT_EQ(r.progress, 4);
}

TEST_F(Smtpw, ScriptedServers) {
    using namespace agenttest;
    struct Case {
        const char *name;
        std::vector<Step> steps;
        int want;
        std::string text;
        std::vector<std::string> lines;  // what the agent sent
    } cases[] = {
        {"plain", {send("220 hi\r\n"), line(), send("250 ok\r\n"), line(), send("221 bye\r\n")}, 0, "Success. ",
         {"NOOP", "QUIT"}},
        // a greeting of continuation lines in two pieces is read whole before NOOP
        {"split greeting",
         {send("220-mail.test first\r\n"), pause(300), send("220 mail.test ready\r\n"), line(), send("250 ok\r\n"),
          line(), send("221 bye\r\n")},
         0, "Success. ", {"NOOP", "QUIT"}},
        // a line cut inside, then its end
        {"cut line", {send("22"), pause(300), send("0 hi\r\n"), line(), send("250 ok\r\n"), line(), send("221 x\r\n")},
         0, "Success. ", {"NOOP", "QUIT"}},
        {"refusing greeting", {send("554 no service\r\n"), hold()}, 9, "Detected error in SMTP. ", {}},
        {"NOOP refused", {send("220 hi\r\n"), line(), send("500 what\r\n"), hold()}, 9, "Detected error in SMTP. ",
         {"NOOP"}},
        {"QUIT answered wrongly", {send("220 hi\r\n"), line(), send("250 ok\r\n"), line(), send("250 ok\r\n"), hold()},
         9, "Detected error in SMTP. ", {"NOOP", "QUIT"}},
        {"closed after greeting", {send("220 hi\r\n"), close_conn()}, 104,
         "Detected function exception. [read, ret=0] ", {}},
        {"silence", {hold()}, 200, "Detected timeout error. ", {}},
    };
    for (auto &c : cases) {
        ScriptServer srv(c.steps);
        // the time-out only where it is the case: elsewhere a server thread
        // starved on a loaded machine must not turn an answer into a time-out
        bool silent = c.want == 200;
        t_.configure("smtp1", smtp_body(srv.port(), silent ? 2 : 60));
        auto r = t_.run("smtp1");
        EXPECT_EQ(r.exit_code, c.want) << c.name << "\n" << r.log;
        EXPECT_EQ(r.descript, c.text) << c.name;
        EXPECT_EQ(r.progress, 4) << c.name;
        if (!c.lines.empty()) EXPECT_EQ(srv.lines(), c.lines) << c.name;
    }
}

TEST_F(Smtpw, EndlessReplyIsBounded) {
    // a server that keeps sending continuation lines: the reply is cut off
    // at its bound instead of growing the agent's memory
    std::vector<as::Step> steps;
    std::string burst;
    for (int i = 0; i < 200; ++i) burst += "220-" + std::string(100, 'x') + "\r\n";
    for (int i = 0; i < 10; ++i) steps.push_back(as::send(burst));
    steps.push_back(as::hold());
    ScriptServer srv(steps);
    t_.configure("smtp1", smtp_body(srv.port(), 30));
    auto r = t_.run("smtp1");
    EXPECT_EQ(r.exit_code, 9) << r.log;
    EXPECT_EQ(r.descript, "Detected error in SMTP. ");
    EXPECT_TRUE(contains(r.log, "smtp server reply too long(limit=65536)"));
}

TEST_F(Smtpw, RefusedConnectAndUnknownHost) {
    t_.configure("smtp1", smtp_body(free_port()));
    auto r = t_.run("smtp1");
    EXPECT_EQ(r.exit_code, 5);
    EXPECT_EQ(r.descript, "Failed to connect to SMTP server. [ret=111] ");
    t_.configure("smtp1", smtp_body(25, 5, "no-such-host.invalid"), false);
    r = t_.run("smtp1");
    EXPECT_EQ(r.exit_code, 104);
    EXPECT_TRUE(contains(r.descript, "Detected function exception. [getaddrinfo, ret=")) << r.descript;
}

TEST_F(Smtpw, SigtermDuringTheWait) {
    ScriptServer srv({as::hold()});
    t_.configure("smtp1", smtp_body(srv.port(), 60));
    pid_t pid = t_.start({"--monitor", "-n", "smtp1"});
    // wait until the agent waits for the greeting (progress 3 written)
    int progress = 0;
    for (int i = 0; i < 400 && progress != 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        vtqipc_rm_get_monprogress("smtpw", "smtp1", &progress);
    }
    ASSERT_EQ(progress, 3);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    vtq::test::signal_child(pid, SIGTERM);
    auto r = t_.wait(pid, "smtp1");
    EXPECT_EQ(r.exit_code, 189) << r.log;
    EXPECT_EQ(r.descript, "Accept SIGTERM signal (15). ");
    EXPECT_TRUE(contains(r.log, "[smtp1]accept SIGTERM signal(15)"));
}

TEST_F(Smtpw, CommandLines) {
    ScriptServer srv({as::send("220 hi\r\n"), as::line(), as::send("250 ok\r\n"), as::line(), as::send("221 x\r\n")});
    t_.configure("mon-a_1", smtp_body(srv.port()));
    struct Case {
        std::vector<std::string> args;
        int want;
    } cases[] = {
        {{"--monitor", "-n"}, 103},
        {{"-n", "mon-a_1", "--monitor"}, 103},
        {{"--checkpoint", "-n", "mon-a_1"}, 103},
        {{"--monitor", "-n", std::string(32, 'a')}, 103},
        {{"--monitor", "-n", "-a"}, 103},
        {{"--monitor", "-n", "a."}, 103},
        {{"--monitor", "-n", "a "}, 103},
        {{"--monitor", "-n", ""}, 103},
    };
    for (auto &c : cases) {
        auto r = t_.wait(t_.start(c.args), "mon-a_1");
        EXPECT_EQ(r.exit_code, c.want) << testing::PrintToString(c.args);
        EXPECT_EQ(r.descript, "") << "nothing is written before the monitor name is accepted";
    }
    // a name of 31 characters, with blanks and hyphens inside, is accepted
    // (the monitor is not configured: 190, description untouched)
    for (std::string name : {std::string(31, 'b'), std::string("a b"), std::string("a")}) {
        vtqipc_rm_add_mon("smtpw", name.c_str());
        auto r = t_.run(name);
        EXPECT_EQ(r.exit_code, 190) << name;
        EXPECT_EQ(r.descript, "") << name;
        EXPECT_TRUE(contains(r.log, "monitor not exist: " + name)) << r.log;
    }
    // --createtable runs the ordinary check on a one-shot agent
    auto r = t_.run("mon-a_1", {"--createtable", "-n", "mon-a_1"});
    EXPECT_EQ(r.exit_code, 0) << r.log;
    EXPECT_EQ(r.descript, "Success. ");
}

TEST_F(Smtpw, StartUpFailures) {
    // not root: the log folder opened to the user so that its lines show;
    // the resource table admits root only, so the text stays in the log
    struct passwd *pw = getpwnam("nobody");
    if (pw != nullptr) {
        t_.configure("smtp1", smtp_body(free_port()));
        chmod(t_.tree().path("log").c_str(), 0777);
        auto r = t_.wait(t_.start({"--monitor", "-n", "smtp1"}, pw->pw_uid), "smtp1");
        EXPECT_EQ(r.exit_code, 190);
        EXPECT_TRUE(contains(r.log, "[smtp1]Not root. (uid=" + std::to_string(pw->pw_uid) + ")")) << r.log;
        EXPECT_TRUE(contains(r.log, "[smtp1]share memory: User was not superuser. ")) << r.log;
        EXPECT_EQ(r.descript, "");
        unlink(t_.tree().path("log/smtpw.log").c_str());
    }

    agenttest::RunResult r;
    // a required setting missing
    t_.configure("smtp1", "<parameters><ipaddress>127.0.0.1</ipaddress></parameters>", false);
    r = t_.run("smtp1");
    EXPECT_EQ(r.exit_code, 190);
    EXPECT_EQ(r.descript, "Get config information error. [ret=4] ");
    EXPECT_TRUE(contains(r.log, "read smtp port error"));

    // the agent's policy cannot be loaded
    t_.tree().write_file("etc/policy/smtpw.xml", "<root><smtpw>", 0644);
    t_.configure("smtp1", smtp_body(free_port()), false);
    r = t_.run("smtp1");
    EXPECT_EQ(r.exit_code, 190);
}

}  // namespace
