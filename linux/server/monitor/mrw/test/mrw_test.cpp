// vtqmrw as its cluster service runs it. The test is a child subreaper, so
// the agent's resident child, left by the agent, becomes the test's child and
// its exit code can be read.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vtq_testagent.h"
#include "vtq_testsignal.h"

namespace {

using namespace montest;

class Mrw : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        tree_.install_program("vtqmrw");
        tree_.install_program("vtqshm");
        shm_ok(tree_, {"create"});
        shm_ok(tree_, {"add", "mon", "mrw", "r1"});
        tree_.write_config("<monitor><mrw name=\"r1\"><parameters><target>queue one</target>"
                           "<object>127.0.0.1</object></parameters><polling><timeout>3</timeout></polling>"
                           "</mrw></monitor>");
    }
    void TearDown() override {
        if (child_ > 0) {
            vtq::test::signal_child(child_, SIGKILL);
            waitpid(child_, nullptr, 0);
        }
        shm(tree_, {"remove"});
    }
    std::string get(const std::string &field) { return shm(tree_, {"get", "mon", "r1", field}); }
    int run(const std::vector<std::string> &a = {"--monitor", "-n", "r1"}, const RunOptions &o = {}) {
        return run_agent(tree_, "vtqmrw", a, o);
    }
    // The registered child; the test fails when there is none.
    pid_t registered() {
        child_ = std::stoi(get("pid"));
        EXPECT_GT(child_, 0);
        if (child_ <= 0) child_ = -1;
        EXPECT_TRUE(running(child_));
        return child_;
    }
    // Exit code of the child after `sig` (-signal when a signal ended it).
    int stop_child(int sig) {
        if (child_ <= 0) return -1000;  // never a process group
        vtq::test::signal_child(child_, sig);
        int status = 0;
        pid_t r = waitpid(child_, &status, 0);
        child_ = -1;
        if (r < 0) return -1000;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }

    InstallTree tree_;
    pid_t child_ = -1;
};

TEST_F(Mrw, ChildIsRegisteredAndStopsWithSigusr1) {
    shm_ok(tree_, {"set", "mon", "r1", "descript", "-"});
    EXPECT_EQ(run(), 0);
    pid_t child = registered();
    EXPECT_EQ(get("descript"), "-");  // the agent that ended wrote nothing
    // the outside service sets the result; the agent leaves it alone
    shm_ok(tree_, {"set", "mon", "r1", "ret", "1"});
    ASSERT_TRUE(eventually([&] { return has_text(log_texts(tree_, "mrw"), "start main loop."); }));
    EXPECT_EQ(stop_child(SIGUSR1), 0);
    EXPECT_EQ(get("descript"), "Success.");
    EXPECT_EQ(get("ret"), "1");
    EXPECT_EQ(get("progress"), "0");
    auto t = log_texts(tree_, "mrw");
    EXPECT_TRUE(has_text(t, "target: queue one"));
    EXPECT_TRUE(has_text(t, "object: 127.0.0.1"));
    EXPECT_TRUE(has_text(t, "start daemon. (pid=" + std::to_string(child) + ")"));
    EXPECT_TRUE(has_text(t, "Receive signal."));
    EXPECT_TRUE(has_text(t, "return(0)"));
}

TEST_F(Mrw, OtherSignalsDoNotStopTheChildInOrder) {
    EXPECT_EQ(run(), 0);
    registered();
    shm_ok(tree_, {"set", "mon", "r1", "descript", "-"});
    ASSERT_GT(child_, 0);
    vtq::test::signal_child(child_, SIGHUP);  // ignored
    vtq::test::signal_child(child_, SIGPIPE);
    usleep(300 * 1000);
    EXPECT_TRUE(running(child_));
    EXPECT_EQ(stop_child(SIGTERM), -SIGTERM);
    EXPECT_EQ(get("descript"), "-");
}

TEST_F(Mrw, ConfigurationThatCannotBeLoadedStillGivesAChild) {
    unlink(tree_.path("etc/vtq.conf").c_str());
    EXPECT_EQ(run(), 0);
    registered();
    EXPECT_TRUE(has_text(log_texts(tree_, "mrw"), "xmllib_load_config(mrw) failed. (ret=10)"));
    ASSERT_TRUE(eventually([&] { return has_text(log_texts(tree_, "mrw"), "start main loop."); }));
    EXPECT_EQ(stop_child(SIGUSR1), 7);
    EXPECT_EQ(get("descript"), "Success.");
}

TEST_F(Mrw, ChildThatCannotBeRegisteredIsStoppedAndTheAgentFails) {
    // a monitor that is not in the table
    EXPECT_EQ(run({"--monitor", "-n", "r2"}), 1);
    auto t = log_texts(tree_, "mrw");
    EXPECT_TRUE(has_text(t, "shmrm_setmonpid() failed. (ret=4)"));
    // no child is left behind: the agent reaped it
    int status;
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(get("pid"), "0");
}

TEST_F(Mrw, StartFailures) {
    struct Case {
        std::vector<std::string> args;
        int result;
        std::string line;
    } cases[] = {
        {{"--monitor", "-n"}, 3, "Invalid option. (argc=3)"},
        {{"--check", "-n", "r1"}, 3, "Invalid option. (argv[1]:--check)"},
        {{"--monitor", "x", "-n"}, 3, "Invalid option. (-n ?)"},
    };
    for (auto &c : cases) {
        EXPECT_EQ(run(c.args), c.result) << c.line;
        EXPECT_TRUE(has_text(log_texts(tree_, "mrw"), c.line)) << c.line;
    }
    EXPECT_EQ(get("pid"), "0");
    // no log policy
    unlink(tree_.path("etc/policy/mrw.xml").c_str());
    EXPECT_EQ(run(), 8);
    EXPECT_EQ(get("pid"), "0");
}

TEST_F(Mrw, NotRootIsRefusedAndNothingIsWritten) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the agent as another user";
    chmod(tree_.dir().c_str(), 0755);
    chmod(tree_.path("log").c_str(), 0777);
    RunOptions o;
    o.uid = 65534;
    EXPECT_EQ(run({"--monitor", "-n", "r1"}, o), 5);
    EXPECT_EQ(get("pid"), "0");
    EXPECT_EQ(get("descript"), "");
    int status;
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
}

}  // namespace
