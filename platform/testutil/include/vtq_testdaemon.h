// Test helper: a daemon or agent started by the test as its child, watched
// the way its real parent watches it: the readiness signal it sends to its
// parent, its end and its exit code. The test forks and execs it itself
// (each program wants its own descriptors, environment and arguments) and
// stores the pid in pid_. Killed (SIGKILL) with all its descendants and
// reaped at the latest at the end, so that no orphan outlives the test (it
// would hold the test's output open and keep CTest waiting). The test
// blocks the readiness signal before the child is started.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "vtq_testsignal.h"

namespace vtq::test {

class WatchedChild {
public:
    WatchedChild() = default;
    WatchedChild(const WatchedChild &) = delete;
    WatchedChild &operator=(const WatchedChild &) = delete;
    ~WatchedChild() {
        if (pid_ > 0 && !reaped_) {
            if (kill_tree(pid_)) waitpid(pid_, nullptr, 0);
        }
    }

    pid_t pid() const { return pid_; }

    // Waits for the signal sig from the child; false when the child ends
    // first or the limit passes.
    bool wait_signal(int sig, std::chrono::seconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, sig);
        while (std::chrono::steady_clock::now() < end) {
            timespec ts{0, 100 * 1000 * 1000};
            siginfo_t si;
            if (sigtimedwait(&set, &si, &ts) == sig && si.si_pid == pid_) return true;
            if (exited()) return false;
        }
        return false;
    }

    // Whether the child has ended (reaps it). A child never started (pid -1)
    // counts as ended: waitpid(-1) would take any child of the test.
    bool exited() {
        if (reaped_ || pid_ <= 0) return true;
        int st = 0;
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
            reaped_ = true;
            status_ = st;
        }
        return reaped_;
    }

    // Exit code, 128 + signal when killed, -1 when still running after `limit`
    // or never started.
    int wait_exit(std::chrono::seconds limit) {
        if (pid_ <= 0) return -1;
        if (!exited()) {
            // a blocking wait for the end, then the reap
            wait_child_end(pid_, std::chrono::steady_clock::now() + limit);
            if (!exited()) return -1;
        }
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
    }

    // Sends sig to the child while it runs (never to a pid of -1 or 0, nor
    // to a process that is not this test's child); answers whether it was sent.
    bool signal(int sig) { return !reaped_ && signal_child(pid_, sig); }

protected:
    // The wait status of the ended child (valid once exited() is true).
    int raw_status() const { return status_; }

    pid_t pid_ = -1;

private:
    bool reaped_ = false;
    int status_ = 0;
};

}  // namespace vtq::test
