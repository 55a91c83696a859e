// The helpers the watchdog offers to its callers without using them itself:
// the wait for a process's end and the clean-up of a process's descriptors.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "monpm.h"
#include "vtq_testlog.h"
#include "vtq_testsignal.h"
#include "vtq_testtree.h"
#include "vtqlog.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// A child that sleeps `secs` seconds, reaped by a thread of the test as soon
// as it ends (a zombie still counts as a process).
struct Sleeper {
    explicit Sleeper(int secs) {
        pid = fork();
        if (pid == 0) {
            sleep(static_cast<unsigned>(secs));
            _exit(0);
        }
        reaper = std::thread([p = pid] { waitpid(p, nullptr, 0); });
    }
    ~Sleeper() {
        vtq::test::signal_child(pid, SIGKILL);
        reaper.join();
    }
    pid_t pid;
    std::thread reaper;
};

TEST(MonpmWait, AnEndedProcessAnswersAtOnce) {
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
    auto t0 = Clock::now();
    EXPECT_EQ(monpm_waitprocterm(pid, 5), MONPM_RET_SUCCESS);
    EXPECT_LT(seconds_since(t0), 1.0);
}

TEST(MonpmWait, WaitsForTheEndWithinTheLimit) {
    Sleeper s(2);
    auto t0 = Clock::now();
    EXPECT_EQ(monpm_waitprocterm(s.pid, 30), MONPM_RET_SUCCESS);
    EXPECT_GE(seconds_since(t0), 1.0);
}

TEST(MonpmWait, GivesUpAfterTheLimitAndWithoutOneWaitsOn) {
    Sleeper s(60);
    auto t0 = Clock::now();
    EXPECT_EQ(monpm_waitprocterm(s.pid, 2), MONPM_RET_FAIL_TIMEOUT);
    double waited = seconds_since(t0);
    EXPECT_GE(waited, 2.0);
    EXPECT_TRUE(vtq::test::signal_child(s.pid, 0));  // it was not touched

    // no limit: the wait goes on past two seconds until the process ends
    std::thread stopper([pid = s.pid] {
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        vtq::test::signal_child(pid, SIGKILL);
    });
    t0 = Clock::now();
    EXPECT_EQ(monpm_waitprocterm(s.pid, 0), MONPM_RET_SUCCESS);
    EXPECT_GE(seconds_since(t0), 2.4);
    stopper.join();
}

// Runs cs_clspfd in a child (it closes that process's descriptors) and
// reports, through a pipe the call must leave alone (a FIFO), which of the
// descriptors set up before are still open.
struct Outcome {
    int ret = -1;
    bool stdio_open = false, file_open = false, dir_open = false, pipe_open = false;
};

Outcome run_in_child(int flag, void *loghandle) {
    int report[2];
    EXPECT_EQ(pipe(report), 0);
    pid_t pid = fork();
    if (pid == 0) {
        int file = open("/dev/null", O_RDONLY);
        int dir = open("/", O_RDONLY | O_DIRECTORY);
        Outcome o;
        o.ret = cs_clspfd(getpid(), flag, loghandle);
        auto is_open = [](int fd) { return fcntl(fd, F_GETFD) != -1; };
        o.stdio_open = is_open(0) && is_open(1) && is_open(2);
        o.file_open = is_open(file);
        o.dir_open = is_open(dir);
        o.pipe_open = is_open(report[1]);
        ssize_t n = write(report[1], &o, sizeof o);
        _exit(n == static_cast<ssize_t>(sizeof o) ? 0 : 1);
    }
    close(report[1]);
    Outcome o;
    ssize_t n = read(report[0], &o, sizeof o);
    close(report[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_EQ(n, static_cast<ssize_t>(sizeof o));
    return o;
}

TEST(MonpmCloseFds, ClosesFilesButNotFoldersFifosOrStandardOnesUnlessAsked) {
    struct {
        int flag;
        bool stdio_open;
    } cases[] = {{0, true}, {1, false}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.flag);
        Outcome o = run_in_child(c.flag, nullptr);
        EXPECT_EQ(o.ret, CS_RET_SUCCESS);
        EXPECT_EQ(o.stdio_open, c.stdio_open);
        EXPECT_FALSE(o.file_open);
        EXPECT_TRUE(o.dir_open);
        EXPECT_TRUE(o.pipe_open);
    }
}

TEST(MonpmCloseFds, AProcessWithoutAListingFailsAndSaysSo) {
    vtq::test::InstallTree tree;
    void *h = nullptr;
    ASSERT_EQ(log_init("monpm", &h, 8, 0, nullptr), 0);
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    EXPECT_EQ(cs_clspfd(gone, 0, h), CS_RET_FAIL_UNKOWN);
    // a missing handle writes nothing and still answers
    EXPECT_EQ(cs_clspfd(gone, 0, nullptr), CS_RET_FAIL_UNKOWN);
    log_term(h);
    auto lines = vtq::test::log_texts(tree, "monpm");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "opendir() failed. (path=/proc/" + std::to_string(gone) + "/fd errno=2)");
}

}  // namespace
