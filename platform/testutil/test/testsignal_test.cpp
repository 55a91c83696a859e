// The guarded signal helper: what it refuses (pids <= 0, the test itself,
// its parent, init, an orphan it once started, a process that is not a
// group's leader) and what it signals (a child, a grandchild, a group it
// started, a zombie child for a probe), and test classes whose start failed
// tearing down without a signal.
//
// Refusals are shown with signal 0, which the kernel answers without
// sending anything: a helper that let one through would answer true, and a
// broken guard never hits a process of the machine.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "vtq_testdaemon.h"
#include "vtq_testsignal.h"
#include "vtq_testtree.h"

namespace {

using vtq::test::is_descendant;
using vtq::test::pid_exists;
using vtq::test::signal_child;
using vtq::test::signal_child_group;

// A pipe whose ends close with the object.
struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() { EXPECT_EQ(pipe(fd), 0); }
    ~Pipe() {
        close_read();
        close_write();
    }
    void close_read() {
        if (fd[0] >= 0) close(fd[0]);
        fd[0] = -1;
    }
    void close_write() {
        if (fd[1] >= 0) close(fd[1]);
        fd[1] = -1;
    }
};

// Blocks until the write end of p closes (every holder ended).
void wait_for_close(Pipe &p) {
    p.close_write();
    char c;
    while (read(p.fd[0], &c, 1) > 0) {
    }
}

// Exit status of a child, 128 + signal when killed; -1 after 20 s.
int reap(pid_t pid) {
    for (int i = 0; i < 2000; ++i) {
        int st = 0;
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        if (r < 0) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

TEST(GuardedSignal, RefusesPidsOfZeroOrLessAndProcessesItDidNotStart) {
    struct Case {
        const char *what;
        pid_t pid;
    } cases[] = {
        {"0 (the test's process group)", 0},
        {"-1 (every process)", -1},
        {"-5", -5},
        {"minus the test's own group", -getpgrp()},
        {"the test itself", getpid()},
        {"the test's parent", getppid()},
        {"init", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(is_descendant(c.pid));
        EXPECT_FALSE(signal_child(c.pid, 0));
        EXPECT_FALSE(signal_child_group(c.pid, 0));
    }
    // the test's own group, led by the test or one of its parents
    EXPECT_FALSE(signal_child_group(getpgrp(), 0));
}

TEST(GuardedSignal, SignalsAChildAndAGrandchild) {
    // child: starts the grandchild, hands over its pid, waits for it and
    // exits with the signal that ended it
    Pipe hold, report;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        pid_t grand = fork();
        if (grand == 0) {
            char c;
            (void)!read(hold.fd[0], &c, 1);
            _exit(0);
        }
        if (grand < 0) _exit(99);
        (void)!write(report.fd[1], &grand, sizeof grand);
        int st = 0;
        waitpid(grand, &st, 0);
        _exit(WIFSIGNALED(st) ? WTERMSIG(st) : 98);
    }
    report.close_write();
    pid_t grand = -1;
    ASSERT_EQ(read(report.fd[0], &grand, sizeof grand), static_cast<ssize_t>(sizeof grand));
    EXPECT_TRUE(is_descendant(child));
    EXPECT_TRUE(is_descendant(grand));
    EXPECT_TRUE(signal_child(grand, SIGTERM));
    EXPECT_EQ(reap(child), SIGTERM) << "the grandchild was ended by SIGTERM";

    // a child, and once it is a zombie a probe still answers like kill()
    pid_t c2 = fork();
    ASSERT_GE(c2, 0);
    if (c2 == 0) {
        char c;
        (void)!read(hold.fd[0], &c, 1);
        _exit(0);
    }
    EXPECT_TRUE(signal_child(c2, SIGKILL));
    siginfo_t si{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(c2), &si, WEXITED | WNOWAIT), 0);
    EXPECT_TRUE(signal_child(c2, 0)) << "a zombie child answers a probe";
    EXPECT_EQ(reap(c2), 128 + SIGKILL);
    EXPECT_FALSE(signal_child(c2, 0)) << "a reaped child is not signalled";
}

TEST(GuardedSignal, AnOrphanItOnceStartedIsNotSignalled) {
    // the child starts a grandchild and ends: the grandchild goes to init or
    // to a subreaper above the test and is no longer the test's
    Pipe hold, report;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        pid_t grand = fork();
        if (grand == 0) {
            hold.close_write();
            char c;
            (void)!read(hold.fd[0], &c, 1);  // ends when the test closes the pipe
            _exit(0);
        }
        (void)!write(report.fd[1], &grand, sizeof grand);
        _exit(grand > 0 ? 0 : 99);
    }
    report.close_write();
    pid_t grand = -1;
    ASSERT_EQ(read(report.fd[0], &grand, sizeof grand), static_cast<ssize_t>(sizeof grand));
    ASSERT_EQ(reap(child), 0);
    ASSERT_GT(grand, 0);
    EXPECT_TRUE(pid_exists(grand));
    EXPECT_FALSE(is_descendant(grand));
    EXPECT_FALSE(signal_child(grand, 0));
    EXPECT_FALSE(signal_child_group(grand, 0));
    hold.close_write();  // the orphan ends by itself
    for (int i = 0; i < 500 && pid_exists(grand); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

TEST(GuardedSignal, SignalsAGroupOnlyThroughItsLeader) {
    // child: leads a group of its own with a grandchild in it
    Pipe hold, report;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setpgid(0, 0);
        pid_t grand = fork();
        if (grand == 0) {
            char c;
            (void)!read(hold.fd[0], &c, 1);
            _exit(0);
        }
        (void)!write(report.fd[1], &grand, sizeof grand);
        int st = 0;
        waitpid(grand, &st, 0);
        char c;
        (void)!read(hold.fd[0], &c, 1);  // ended by the group's signal
        _exit(97);
    }
    setpgid(child, child);  // either side may run first
    report.close_write();
    pid_t grand = -1;
    ASSERT_EQ(read(report.fd[0], &grand, sizeof grand), static_cast<ssize_t>(sizeof grand));
    EXPECT_FALSE(signal_child_group(grand, SIGTERM)) << "not the leader of a group";
    EXPECT_TRUE(signal_child_group(child, SIGTERM));
    EXPECT_EQ(reap(child), 128 + SIGTERM);
}

// A daemon class that stores a pid it started itself.
struct Started : vtq::test::WatchedChild {
    explicit Started(pid_t p) { pid_ = p; }
};

TEST(GuardedSignal, TearDownEndsTheChildsWholeTreeSoNoOrphanHoldsTheOutput) {
    // child -> grandchild -> great-grandchild, each holding the pipe's write
    // end as a daemon under a process monitor holds the test's output; the
    // grandchild ignores SIGTERM. A tear-down that killed the child alone
    // would leave the others to init with the pipe open, and the read below
    // would wait for ever (CTest waits so for a test's output).
    Pipe hold, report;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        pid_t grand = fork();
        if (grand == 0) {
            alarm(60);  // a broken tear-down leaves no process for ever
            signal(SIGTERM, SIG_IGN);
            pid_t great = fork();
            if (great == 0) {
                alarm(60);
                char c;
                (void)!read(hold.fd[0], &c, 1);
                _exit(0);
            }
            (void)!write(report.fd[1], &great, sizeof great);
            char c;
            (void)!read(hold.fd[0], &c, 1);
            _exit(0);
        }
        (void)!write(report.fd[1], &grand, sizeof grand);
        char c;
        (void)!read(hold.fd[0], &c, 1);
        _exit(0);
    }
    report.close_write();
    pid_t grand = -1, great = -1;
    ASSERT_EQ(read(report.fd[0], &grand, sizeof grand), static_cast<ssize_t>(sizeof grand));
    ASSERT_EQ(read(report.fd[0], &great, sizeof great), static_cast<ssize_t>(sizeof great));
    EXPECT_TRUE(is_descendant(great));
    EXPECT_FALSE(vtq::test::signal_descendants(getpid(), 0) > 0) << "the test itself is not its own descendant";
    EXPECT_EQ(vtq::test::signal_descendants(child, 0), 2);
    auto start = std::chrono::steady_clock::now();
    { Started s(child); }  // its end: the tear-down
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    hold.close_write();
    pollfd pf{hold.fd[0], POLLIN, 0};
    ASSERT_EQ(poll(&pf, 1, 10000), 1) << "the pipe is still held after 10 s";
    char c;
    EXPECT_EQ(read(hold.fd[0], &c, 1), 0);
    for (int i = 0; i < 500 && (pid_exists(grand) || pid_exists(great)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(pid_exists(grand));
    EXPECT_FALSE(pid_exists(great));
}

// A daemon class whose start failed before a pid was stored.
struct NeverStarted : vtq::test::WatchedChild {
    explicit NeverStarted(pid_t p) { pid_ = p; }
};

TEST(GuardedSignal, ClassesWhoseStartFailedTearDownWithoutSignalling) {
    // -1 only with probes: nothing is sent even if the guard were broken
    {
        NeverStarted d(-1);
        EXPECT_FALSE(d.signal(0));
    }
    vtq::test::Child c;  // its start never ran
    EXPECT_EQ(c.stop(0), -1);
    vtq::test::Child missing;
    EXPECT_FALSE(missing.start({"/nonexistent/program"}, {}, 5));
    EXPECT_EQ(missing.pid, -1);
    EXPECT_EQ(missing.stop(0), -1);

    // pid 0 with a real signal, in a session of its own: a broken guard
    // would signal that session's group only, and the child would see it
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setsid();
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGUSR1);
        sigprocmask(SIG_BLOCK, &set, nullptr);
        bool refused = true;
        {
            NeverStarted d(0);
            refused = !d.signal(SIGUSR1);
        }  // and its end
        vtq::test::Child zero;
        zero.pid = 0;
        refused = refused && zero.stop(SIGUSR1) == -1;
        sigset_t pending;
        sigpending(&pending);
        _exit(!refused ? 1 : sigismember(&pending, SIGUSR1) ? 2 : 0);
    }
    EXPECT_EQ(reap(child), 0) << "1: a signal was sent, 2: the test's group got SIGUSR1";
}

// The masks of the test's own threads: a thread that blocks SIGUSR2 shows
// so, the main thread (whose id is the pid) does not.
TEST(ThreadMasks, EachThreadShowsTheSignalsItBlocks) {
    std::promise<pid_t> started;
    std::promise<void> done;
    std::shared_future<void> end = done.get_future().share();
    std::thread th([&started, end] {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGUSR2);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        started.set_value(gettid());
        end.wait();
    });
    pid_t tid = started.get_future().get();
    std::vector<vtq::test::ThreadMask> masks = vtq::test::thread_masks(getpid());
    done.set_value();
    th.join();
    bool seen_main = false, seen_thread = false;
    for (const auto &m : masks) {
        if (m.tid == getpid()) {
            seen_main = true;
            EXPECT_FALSE(m.blocks(SIGUSR2));
        } else if (m.tid == tid) {
            seen_thread = true;
            EXPECT_TRUE(m.blocks(SIGUSR2));
            EXPECT_FALSE(m.blocks(SIGUSR1));
        }
    }
    EXPECT_TRUE(seen_main);
    EXPECT_TRUE(seen_thread);
    EXPECT_TRUE(vtq::test::thread_masks(0).empty());
    EXPECT_TRUE(vtq::test::thread_masks(-1).empty());
}

}  // namespace
