// vtq_psrw as its cluster service runs it, with a stub vtqsraadmin in
// <install>/ha/sra/bin that records its arguments.
#include <utime.h>

#include <ctime>

#include "vtq_testwrapper.h"
#include "vtq_testsignal.h"

namespace {

using namespace wraptest;

// Each test runs the agent as a child process, steers it through its configuration, files in the
// install tree, the shared monitor table and signals, then judges it by the stub's recorded calls,
// the message texts and the exit code. Tests that send a signal first wait until the start command
// is recorded, so the agent is known to be past its start-up when the signal arrives. Files that
// shape the stub's first call must exist before start() or run().
class Psrw : public Wrapper {
protected:
    Psrw() : Wrapper("vtq_psrw", "psrw", "ha/sra/bin/vtqsraadmin") {}
    // Makes the file look old by moving its modification time back, so no test has to wait for
    // real ageing. The file is written first because utime() fails on a missing path.
    void heartbeat(time_t age) {
        tree_.write_file("ha/sra/local/log/.hasrmd_heartbeat", "");
        struct utimbuf t;
        t.actime = t.modtime = time(nullptr) - age;
        ASSERT_EQ(utime(tree_.path("ha/sra/local/log/.hasrmd_heartbeat").c_str(), &t), 0);
    }
};

TEST_F(Psrw, StartsRestartsOn191AndStopsOnSigusr1) {
    start();
    ASSERT_TRUE(eventually([&] { return count("-c start -m m1") == 1; }));
    auto c = calls();
    // the command's folder comes first in its PATH
    EXPECT_EQ(c[0].path.rfind(tree_.path("ha/sra/bin") + ":", 0), 0u) << c[0].path;
    EXPECT_TRUE(eventually([&] { return get("alive") != "0"; }));
    // another result causes nothing; 191 asks for a new start
    shm_ok(tree_, {"set", "mon", "m1", "ret", "1"});
    // That nothing happens cannot be polled for, so a fixed wait gives the agent time to react to
    // the 1 before the count is read.
    usleep(2500 * 1000);
    EXPECT_EQ(count("-c start -m m1"), 1u);
    shm_ok(tree_, {"set", "mon", "m1", "ret", "191"});
    // The table keeps 191 until the test resets it, so more than one restart may be recorded by
    // now.
    ASSERT_TRUE(eventually([&] { return count("-c start -m m1") >= 2; }));
    // Ends the restart requests and leaves the value that the later check of ret expects to find
    // untouched.
    shm_ok(tree_, {"set", "mon", "m1", "ret", "0"});
    EXPECT_EQ(count("-c shutdown"), 0u);  // no heartbeat file: no stall
    vtq::test::signal_child(child_, SIGUSR1);
    EXPECT_EQ(wait_child(), 0);
    EXPECT_EQ(count("-c stop -m m1"), 1u);
    EXPECT_EQ(get("ret"), "0");  // the wrapper writes no result
    EXPECT_TRUE(has_text(texts(), "normal exit."));
}

TEST_F(Psrw, StaleHeartbeatShutsTheDaemonDown) {
    configure("<polling><interval>1</interval></polling><parameters><stall_interval>1</stall_interval>"
              "<stall_timeout>100</stall_timeout></parameters>");
    heartbeat(0);
    start();
    ASSERT_TRUE(eventually([&] { return count("-c start -m m1") == 1; }));
    // After this wait the heartbeat is about 2.5 s old, far below the stall_timeout of 100; the
    // later age of 1000 is far above it.
    usleep(2500 * 1000);
    EXPECT_EQ(count("-c shutdown"), 0u);
    heartbeat(1000);
    // The file stays stale, so a later check may ask for another shutdown; the exact count is left
    // open.
    ASSERT_TRUE(eventually([&] { return count("-c shutdown") >= 1; }));
    EXPECT_TRUE(has_text(texts(), "stall abnormal exit."));
    vtq::test::signal_child(child_, SIGUSR1);
    EXPECT_EQ(wait_child(), 0);
}

TEST_F(Psrw, ConfiguredStopSignalStopsTheRunningCommandWithoutStopCommand) {
    // 2 is SIGINT on Linux, the signal sent below.
    configure("<polling><interval>1</interval></polling>", "<rm><polling><kill>2</kill></polling></rm>");
    // Keeps the start command running for 60 s, so its process is still there when the signal
    // arrives.
    tree_.write_file("work/stub.sleep", "60");
    start();
    ASSERT_TRUE(eventually([&] { return count("-c start -m m1") == 1; }));
    int stub = calls()[0].pid;
    vtq::test::signal_child(child_, SIGINT);
    EXPECT_EQ(wait_child(), 0);
    EXPECT_FALSE(running(stub));
    EXPECT_EQ(count("-c stop -m m1"), 0u);
    EXPECT_TRUE(has_text(texts(), "abnormal exit."));
}

TEST_F(Psrw, Sigusr1WhileTheStartRunsStopsItThenRunsTheStopCommand) {
    tree_.write_file("work/stub.sleep", "60");
    start();
    ASSERT_TRUE(eventually([&] { return count("-c start -m m1") == 1; }));
    int stub = calls()[0].pid;
    // The stop command runs the same stub; with the file still there that call would sleep for 60
    // s too.
    unlink(tree_.path("work/stub.sleep").c_str());
    vtq::test::signal_child(child_, SIGUSR1);
    EXPECT_EQ(wait_child(), 0);
    EXPECT_FALSE(running(stub));
    EXPECT_EQ(count("-c stop -m m1"), 1u);
}

TEST_F(Psrw, SigtermKeepsItsDefaultWhenAnotherStopSignalIsConfigured) {
    configure("<polling><interval>1</interval></polling>", "<rm><polling><kill>2</kill></polling></rm>");
    start();
    ASSERT_TRUE(eventually([&] { return count("-c start -m m1") == 1; }));
    vtq::test::signal_child(child_, SIGTERM);
    // The negative value means that the signal itself ended the process, not an exit code: with 2
    // configured, SIGTERM is not caught.
    EXPECT_EQ(wait_child(), -SIGTERM);
}

TEST_F(Psrw, CommandTimeOutEndsTheAgentWith100) {
    configure("<polling><interval>1</interval><timeout>2</timeout><stoptimeout>3</stoptimeout></polling>");
    tree_.write_file("work/stub.sleep", "60");
    start();
    EXPECT_EQ(wait_child(), 100);
    // Stops the test here if the list is empty, since the first entry is read next. Exactly one
    // call also shows that no stop command follows a time-out.
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_FALSE(running(calls()[0].pid));
    int stub = calls()[0].pid;
    EXPECT_TRUE(has_text(texts(), "process(m1,pid=" + std::to_string(stub) + ") timeout occurred."));
}

TEST_F(Psrw, FailedStartEndsTheAgentWith100) {
    tree_.write_file("work/stub.exit", "1");
    start();
    EXPECT_EQ(wait_child(), 100);
    EXPECT_EQ(count("-c start -m m1"), 1u);
}

TEST_F(Psrw, UserlogNamesTheKillTarget) {
    // with a userlog the shell's child is the target: a command that is not
    // the shell's last one runs in a child of the shell
    tree_.write_file(cmd_,
                     "#!/bin/sh\n"
                     "echo \"$*|$$|$PATH\" >> '" + tree_.path("work/calls") + "'\n"
                     "sleep 60; true\n",
                     0755);
    configure("<polling><interval>1</interval><timeout>2</timeout><stoptimeout>3</stoptimeout></polling>"
              "<parameters><userlog>" + tree_.path("log/sra.log") + "</userlog></parameters>");
    start();
    EXPECT_EQ(wait_child(), 100);
    auto t = texts();
    bool cpid = false;
    for (auto &l : t)
        if (l.rfind("pid:", 0) == 0 && l.find(", cpid:") != std::string::npos) cpid = true;
    EXPECT_TRUE(cpid);
    // The recorded pid is the shell's own ($$), so this shows that the shell is gone as well, not
    // just the child that ran sleep.
    EXPECT_FALSE(running(calls()[0].pid));
}

TEST_F(Psrw, StartFailuresExit190) {
    // Writing a file below work/dir makes work/dir a folder, which the "is not file" case needs.
    tree_.write_file("work/dir/x", "");
    struct Case {
        std::string userlog;
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {"rel/x.log", {"--monitor", "-n", "m1"}, "invalid userlog(rel/x.log)."},
        {tree_.path("log/"), {"--monitor", "-n", "m1"}, "invalid userlog(" + tree_.path("log/") + ")."},
        {tree_.path("work/dir"), {"--monitor", "-n", "m1"}, "path(" + tree_.path("work/dir") + ") is not file."},
        {tree_.path("nodir/x"), {"--monitor", "-n", "m1"}, "stat(" + tree_.path("nodir") + ") failed(err:2)."},
        {"", {"--monitor", "-n", "m2"}, "monitor(m2) not exist."},
        {"", {"--monitor", "-n", std::string(32, 'm')}, "invalid option. specified monname is too long."},
        {"", {"--monitor", "m1", "-n"}, "invalid option."},
    };
    for (auto &c : cases) {
        // The cases about the monitor name or the options leave the userlog empty, so that their
        // own message is the one produced.
        configure("<parameters><userlog>" + c.userlog + "</userlog></parameters>");
        EXPECT_EQ(run(c.args), 190) << c.line;
        EXPECT_TRUE(has_text(texts(), c.line)) << c.line;
    }
    // Checked once after all cases: none of them may have published a pid or run the command.
    EXPECT_EQ(get("pid"), "0");
    EXPECT_TRUE(calls().empty());
}

// A child that cannot publish its pid (its monitor is not in the table) ends
// the first process's wait at once: exit 1, not a monitor believed running.
TEST_F(Psrw, ChildThatCannotPublishItsPidFailsTheStart) {
    // The new configuration names m3, so the agent gets past the check that rejects m2 in the test
    // above and fails only when the pid is published.
    tree_.write_config("<all><path>" + tree_.dir() + "</path></all><monitor><types name=\"psrw\"/>"
                       "<psrw name=\"m3\"/></monitor>");
    EXPECT_EQ(run({"--monitor", "-n", "m3"}), 1);
    EXPECT_TRUE(has_text(texts(), "shmrm_setmonpid() failed(4)."));
    EXPECT_TRUE(calls().empty());
}

}  // namespace
