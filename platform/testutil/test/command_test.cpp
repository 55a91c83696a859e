// The bounded commands of the test helpers: results as before, and a
// command that overruns its limit is killed with its whole process group,
// reaped, and fails the running test with the command and its output.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "vtq_testtree.h"

namespace {

using namespace std::chrono_literals;
using vtq::test::CommandResult;

// Whether process pid has ended (gone, or a zombie waiting for its reaper).
bool ended(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return true;
    auto close = stat.rfind(')');
    return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
}

TEST(Command, ResultsOfCommandsThatEnd) {
    struct Case {
        std::string command;
        int status;
        std::string output;
    } cases[] = {
        {"echo out; echo err >&2", 0, "out\nerr\n"},
        {"exit 3", 3, ""},
        {"cat", 0, ""},  // standard input is /dev/null: no wait for a terminal
        {"(echo a >&2; echo b) | tr ab AB", 0, "a\nB\n"},
        {"kill -KILL $$", -1, ""},  // ended by a signal
    };
    for (const auto &c : cases) {
        CommandResult r = vtq::test::shell(c.command);
        EXPECT_EQ(r.status, c.status) << c.command;
        EXPECT_EQ(r.output, c.output) << c.command;
        EXPECT_FALSE(r.timed_out) << c.command;
    }
}

TEST(Command, ProgramsWithArgumentsAndEnvironment) {
    setenv("VTQ_CMDTEST_A", "old", 1);
    CommandResult r = vtq::test::run_program({"/bin/sh", "-c", "echo \"$1|$VTQ_CMDTEST_A|$VTQ_CMDTEST_B\"; echo x >&2",
                                              "sh", "a b;$(id)"},
                                             {"VTQ_CMDTEST_A=new", "VTQ_CMDTEST_B=b"});
    unsetenv("VTQ_CMDTEST_A");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "a b;$(id)|new|b\n");  // standard error stays the test's
    EXPECT_EQ(vtq::test::run_program({"/nonexistent/program"}).status, 127);
}

TEST(Command, ChildStartsWithNoSignalBlocked) {
    // a test that blocks a signal for its own use does not pass that on
    sigset_t set, old;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, &old);
    CommandResult r = vtq::test::shell("kill -TERM $$; echo survived");
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.output, "");
}

TEST(Command, OverrunKillsTheWholeGroupAndFailsTheTest) {
    std::string pidfile = testing::TempDir() + "/vtq_cmdtest." + std::to_string(getpid());
    // The shell ends at once, but what it left in its group keeps the output
    // open: the command is not over until the limit kills the group.
    std::string cmds[] = {
        "sleep 300 & echo $! > " + pidfile + "; echo started; wait",
        "sleep 300 & echo $! > " + pidfile + "; echo started",
    };
    for (const std::string &cmd : cmds) {
        SCOPED_TRACE(cmd);
        CommandResult r;
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_NONFATAL_FAILURE(r = vtq::test::shell(cmd, 2s), "did not end within 2 s and was killed: " + cmd);
        auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_TRUE(r.timed_out);
        EXPECT_EQ(r.status, -1);
        EXPECT_EQ(r.output, "started\n");
        EXPECT_LT(took, 20s);
        std::ifstream in(pidfile);
        pid_t sleeper = 0;
        ASSERT_TRUE(in >> sleeper);
        ASSERT_GT(sleeper, 0);
        bool gone = false;
        for (int i = 0; i < 100 && !(gone = ended(sleeper)); ++i) std::this_thread::sleep_for(50ms);
        EXPECT_TRUE(gone) << "the background sleep of the group still runs";
        std::filesystem::remove(pidfile);
    }
    // the failure text carries what the command wrote
    EXPECT_NONFATAL_FAILURE(vtq::test::run_program({"/bin/sh", "-c", "echo partial; exec sleep 300"}, {}, 1s),
                            "--- its output ---\npartial");
}

}  // namespace
