// fork() while other threads log: the child starts with no log lock held and
// can log before it execs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "log_test_util.h"
#include "vtq_testtree.h"
#include "vtqlog.h"
#include "vtq_testsignal.h"

using logtest::read_lines;

namespace {

void sleep_ms(int ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

// Waits for a child; its exit code, -1 for another end, or -2 when it was
// still running after `seconds` (it is killed then: it hung).
int wait_or_kill(pid_t pid, int seconds) {
    for (int i = 0; i < seconds * 100; ++i) {
        int st = 0;
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        if (r < 0) return -1;
        sleep_ms(10);
    }
    vtq::test::signal_child(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -2;
}

// The system call a thread of this process is blocked in, -1 when unknown.
long blocked_syscall(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long nr = -1;
    in >> nr;
    return nr;
}

int count_with(const std::vector<std::string> &lines, const std::string &needle) {
    int n = 0;
    for (const auto &l : lines)
        if (l.find(needle) != std::string::npos) ++n;
    return n;
}

struct Dest {
    char slot[LOG_CMD_DESTNUM][LOG_CMD_DESTLEN];
    Dest() {
        std::memset(slot, 0, sizeof slot);
        std::strcpy(slot[0], "userlog");
    }
};

// A writer thread is stopped inside a log call, holding the handle's lock,
// because another holder keeps the file lock. A fork asked for meanwhile
// waits until that call has ended; the child then logs through the same
// handle and ends instead of hanging.
TEST(LogFork, ChildOfAForkWhileAnotherThreadHoldsTheLogLockLogs) {
    vtq::test::InstallTree tree;
    void *h = nullptr;
    ASSERT_EQ(log_init("forkt", &h, 4, 0, nullptr), 0);
    ASSERT_EQ(log_write(h, LOG_LEVEL_INFO, 0, "t", 1, "f", "%s", "before"), 0);
    int lockfd = open(tree.path("log/.forkt.log.lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(lockfd, 0);
    ASSERT_EQ(flock(lockfd, LOCK_EX), 0);

    std::atomic<pid_t> writer_tid{0};
    std::atomic<bool> asking{false}, forked{false};
    std::thread writer([&] {
        writer_tid = static_cast<pid_t>(syscall(SYS_gettid));
        log_write(h, LOG_LEVEL_INFO, 0, "t", 2, "f", "%s", "writer");
        // The writer stays until the fork is done: a thread that ends frees
        // its memory, and a fork in the middle of that leaves the child an
        // allocator lock that nobody releases (the sanitizers' allocator
        // has no fork handlers), so the child would hang in its first malloc.
        for (int i = 0; i < 6000 && asking && !forked; ++i) sleep_ms(10);
    });
    // the writer is inside the call, waiting for the file lock
    for (int i = 0; i < 6000 && (writer_tid == 0 || blocked_syscall(writer_tid) != SYS_flock); ++i) sleep_ms(10);
    ASSERT_EQ(blocked_syscall(writer_tid), SYS_flock);

    std::atomic<pid_t> child{-1};
    std::thread forker([&] {
        asking = true;
        pid_t pid = fork();
        if (pid == 0) {
            int rc = log_write(h, LOG_LEVEL_INFO, 0, "t", 3, "f", "%s", "child");
            _exit(rc == 0 ? 0 : 1);
        }
        child = pid;
        forked = true;
    });
    while (!asking) sleep_ms(1);
    sleep_ms(200);
    EXPECT_FALSE(forked) << "fork went ahead while a log call was in progress";
    flock(lockfd, LOCK_UN);
    writer.join();
    forker.join();
    close(lockfd);
    ASSERT_GT(child.load(), 0);
    EXPECT_EQ(wait_or_kill(child, 60), 0) << "the child hung or failed in its log call";
    log_term(h);
    auto lines = read_lines(tree.path("log/forkt.log"));
    EXPECT_EQ(count_with(lines, "f: child"), 1);
    EXPECT_EQ(count_with(lines, "f: writer"), 1);
}

// Many forks while several threads write through every kind of log: each
// child logs through the inherited handles and then execs; none hangs and
// every child's records arrive whole.
TEST(LogFork, ManyForksWhileThreadsLogNeverLeaveAChildHanging) {
    vtq::test::InstallTree tree;
    void *trace = nullptr, *plain = nullptr, *perf = nullptr;
    ASSERT_EQ(log_init("forkm", &trace, 4, 100000, nullptr), 0);
    ASSERT_EQ(log_util_init("forkm.util", &plain, 7, 4, 100000, 3, 0, nullptr, ""), 0);
    ASSERT_EQ(log_util_perf_init(&perf, "forkm", LOG_PERF_KIND_MONITOR), 0);
    Dest user, alert;
    std::strcpy(alert.slot[0], "alert");

    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            LOG_PERF_INFO info{};
            for (int i = 0; !stop; ++i) {
                switch ((t + i) % 4) {
                case 0:
                    log_write(trace, LOG_LEVEL_INFO, 0, "t", i, "thread", "%s", "busy");
                    break;
                case 1:
                    log_util_write(plain, "thread %d", t);
                    break;
                case 2:
                    log_util_perf_start(&info, 0, nullptr);
                    log_util_perf_end(perf, &info, "mon", "Monitor", "Success", 0, 0, nullptr);
                    break;
                default:
                    log_cmdwrite(trace, alert.slot, "inf", 0, "busy");
                    break;
                }
            }
        });

    const char *const true_argv[] = {"/bin/true", nullptr};
    const int forks = 200;
    int hung = 0, failed = 0;
    for (int i = 0; i < forks && hung == 0; ++i) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int rc = log_write(trace, LOG_LEVEL_INFO, 0, "t", i, "child", "%s", "child record");
            rc |= log_util_write(plain, "%s", "child record");
            LOG_PERF_INFO info{};
            log_util_perf_start(&info, 0, nullptr);
            rc |= log_util_perf_end(perf, &info, "child", "Monitor", "Success", 0, 0, nullptr);
            rc |= log_cmdwrite(trace, user.slot, "inf", 0, "child record");
            if (rc != 0) _exit(1);
            execv(true_argv[0], const_cast<char *const *>(true_argv));
            _exit(2);
        }
        int rc = wait_or_kill(pid, 60);
        if (rc == -2) ++hung;
        else if (rc != 0) ++failed;
    }
    stop = true;
    for (auto &t : threads) t.join();
    EXPECT_EQ(hung, 0) << "children hung in a log call";
    EXPECT_EQ(failed, 0);

    // every child's trace record arrived whole (the trace log keeps one older generation)
    auto lines = read_lines(tree.path("log/forkm.log.1"));
    auto cur = read_lines(tree.path("log/forkm.log"));
    lines.insert(lines.end(), cur.begin(), cur.end());
    for (const auto &l : lines) EXPECT_EQ(l.find("<no newline>"), std::string::npos) << l;
    auto user_lines = read_lines(tree.path("log/userlog.log.cur"));
    EXPECT_EQ(count_with(user_lines, "] child record"), forks);
    log_util_perf_term(perf);
    log_util_term(plain);
    log_term(trace);
}

}  // namespace
