// The guarded signal helper: what it refuses (pids <= 0, the test itself,
// its parent, init, an orphan it once started, a process that is not a
// group's leader) and what it signals (a child, a grandchild, a group it
// started, a zombie child for a probe), test classes whose start failed
// tearing down without a signal, and the wait for a child's end (blocking,
// with its deadline, never reaping).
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

#include "vtq_testproc.h"

#include "vtq_testdaemon.h"
#include "vtq_testsignal.h"
#include "vtq_testtree.h"

namespace {

using vtq::test::is_descendant;
using vtq::test::pid_exists;
using vtq::test::signal_child;
using vtq::test::signal_child_group;
using vtq::test::ChildEnd;
using vtq::test::wait_child_end;
using Clock = std::chrono::steady_clock;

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

// A child that reads its pipe until every write end is closed, then exits
// with 7; `other` (when given) is closed in it.
pid_t reader_child(Pipe &p, Pipe *other = nullptr) {
    pid_t pid = fork();
    if (pid == 0) {
        close(p.fd[1]);
        if (other != nullptr) {
            close(other->fd[0]);
            close(other->fd[1]);
        }
        char c;
        while (read(p.fd[0], &c, 1) > 0) {
        }
        _exit(7);
    }
    return pid;
}

TEST(ChildEndWait, KeepsItsDeadlineAndLeavesTheEndedChildToItsCaller) {
    Pipe p;
    pid_t pid = reader_child(p);
    ASSERT_GT(pid, 0);
    // still running at the deadline: answered as such, the child untouched
    EXPECT_EQ(wait_child_end(pid, Clock::now() + std::chrono::milliseconds(50)), ChildEnd::running);
    EXPECT_NE(vtq::test::process_state(pid), 'Z');
    p.close_write();
    EXPECT_EQ(wait_child_end(pid, Clock::now() + std::chrono::seconds(60)), ChildEnd::ended);
    // not reaped: asked again it is still there, and the caller reaps it
    EXPECT_EQ(wait_child_end(pid, Clock::now()), ChildEnd::ended);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, WNOHANG), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 7) << st;
    // reaped now, and processes that are not the test's children: at once
    const auto far = Clock::now() + std::chrono::hours(1);
    for (pid_t other : {pid, getppid(), static_cast<pid_t>(1), static_cast<pid_t>(0), static_cast<pid_t>(-1)})
        EXPECT_EQ(wait_child_end(other, far), ChildEnd::not_child) << other;
}

void on_sigchld(int) {}

TEST(ChildEndWait, ASignalDuringTheWaitDoesNotEndItEarly) {
    // B reads its pipe until A, which holds the pipe's other end too, ends;
    // A ends when this test's helper thread closes A's own pipe. A's end
    // raises SIGCHLD in this thread (the helper blocks it) during the wait
    // for B, whose end follows: the wait must go on and see it.
    struct sigaction sa {}, old{};
    sa.sa_handler = on_sigchld;  // no SA_RESTART: the signal interrupts the wait
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGCHLD, &sa, &old), 0);
    Pipe pb, pa;
    pid_t a = fork();
    ASSERT_GE(a, 0);
    if (a == 0) {
        close(pa.fd[1]);
        char c;
        while (read(pa.fd[0], &c, 1) > 0) {
        }
        _exit(0);  // its copy of B's write end closes here
    }
    pid_t b = reader_child(pb, &pa);
    ASSERT_GT(b, 0);
    pb.close_write();
    pa.close_read();
    sigset_t chld, prev;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &chld, &prev);
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // most often while the wait runs
        pa.close_write();
    });
    pthread_sigmask(SIG_SETMASK, &prev, nullptr);
    ChildEnd got = wait_child_end(b, Clock::now() + std::chrono::seconds(60));
    closer.join();
    EXPECT_EQ(got, ChildEnd::ended);
    int st = 0;
    EXPECT_EQ(waitpid(b, &st, 0), b);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 7) << st;
    EXPECT_EQ(waitpid(a, &st, 0), a);
    sigaction(SIGCHLD, &old, nullptr);
}

TEST(ChildEndWait, AProgramsEndIsTakenWithinItsLimitOrItIsKilledAndReaped) {
    const struct {
        std::vector<std::string> argv;
        int limit_s;
        int status;  // wait_status's answer: the raw status, -1 when killed
    } cases[] = {
        {{"/bin/sh", "-c", "exit 3"}, 60, 3 << 8},
        {{"/bin/sleep", "60"}, 1, -1},
    };
    for (const auto &c : cases) {
        vtq::test::ProcessOptions po;
        po.argv = c.argv;
        vtq::test::Process p;
        ASSERT_TRUE(p.start(po));
        pid_t pid = p.pid();
        EXPECT_EQ(p.wait_status(std::chrono::seconds(c.limit_s)), c.status) << c.argv.back();
        // reaped in every case: no child of that pid is left to the test
        EXPECT_EQ(wait_child_end(pid, Clock::now()), ChildEnd::not_child) << c.argv.back();
    }
    // and through the daemon helper's exit code and the guarded reap
    vtq::test::ProcessOptions po;
    po.argv = {"/bin/sh", "-c", "exit 5"};
    vtq::test::Process p;
    ASSERT_TRUE(p.start(po));
    EXPECT_EQ(p.wait_exit(std::chrono::seconds(60)), 5);
    Pipe r;
    pid_t held = reader_child(r);
    ASSERT_GT(held, 0);
    int st = 0;
    EXPECT_FALSE(vtq::test::reap_within(held, std::chrono::milliseconds(50), &st));  // killed at the limit
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << st;
    EXPECT_EQ(wait_child_end(held, Clock::now()), ChildEnd::not_child);
}

}  // namespace
