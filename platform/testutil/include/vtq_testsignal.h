// Test helper: the one way tests send signals.
//
// Tests run as root on a shared machine. A raw kill() with a pid that a
// failed start left at -1 signals every process of the machine, one with 0
// the test's whole process group, and one with a stale pid whatever process
// took that number. So a test signals only processes it started itself:
//
//   - a pid <= 0 (and the test process itself) is always refused;
//   - the pid must be a descendant of the calling process: its child (a
//     child not yet reaped, found with waitid(WNOWAIT), so also inside a pid
//     namespace of the test's own), or a process whose chain of parents in
//     /proc/<pid>/stat leads to the caller (a program started through
//     `vtqlab run` or `unshare` is one: the lab's run process is the test's
//     child). An orphan that was handed to init or a subreaper is no longer
//     one;
//   - a process group is signalled only while its leader (the process whose
//     pid is the group's id) is such a descendant and still leads it.
//
// The process is pinned with a pidfd before it is checked and the signal
// goes through that pidfd, so a pid that ends and is taken by another
// process in between is never hit (kernels without pidfds: plain kill()
// right after the check).
//
// Every call here but signal_descendants, kill_tree, wait_child_end,
// reap_within and thread_masks (which allocate, sleep or read the clock)
// uses system calls and stack buffers only: it is async-signal-safe and may
// be used in a forked child of a test before exec.
// tools/check-test-signals fails on any other kill()/killpg() in test sources.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <vector>

namespace vtq::test {

// Whether pid is a descendant (child, grandchild, ...) of the calling process.
bool is_descendant(pid_t pid);

// Sends sig to pid when pid > 0 and pid is a descendant of the calling
// process; answers whether the signal was sent. sig 0 only probes (a zombie
// child still answers, as with kill()).
bool signal_child(pid_t pid, int sig);

// Sends sig to the process group pgid when pgid > 0 and its leader, the
// process pgid, is a descendant of the calling process and still leads the
// group; answers whether the signal was sent.
bool signal_child_group(pid_t pgid, int sig);

// Sends sig to every living descendant of pid (children, grandchildren,
// ...; not to pid itself nor to zombies; children before their parents)
// when pid is a descendant of the calling process; answers how many were
// signalled. Not async-signal-safe.
// Together with stopping pid first (SIGSTOP, so it starts no new one) this
// ends a whole tree a test started: an orphan left behind would keep
// running and hold the test's output open, and CTest waits for that output
// to close.
int signal_descendants(pid_t pid, int sig);

// Ends pid and all its descendants with SIGKILL (pid and its descendants
// first stopped, so none forks or is handed to init meanwhile, then the
// descendants killed, then pid); does not reap pid. Answers whether pid
// was signalled.
bool kill_tree(pid_t pid);

// What wait_child_end found.
enum class ChildEnd {
    ended,      // the child has ended and waits to be reaped (it is not reaped)
    running,    // the deadline passed first
    not_child,  // pid is not (or no longer) an unreaped child of the caller
};

// Waits until the child pid ends or the deadline passes, without reaping it,
// so the caller still holds its pid (and its group's id) while it decides
// what to do. The wait blocks on a pidfd of the child (poll), so the end is
// seen the moment it happens and nothing is polled on a clock; the deadline
// is kept, and a signal that interrupts the wait does not end it early.
// Kernels without pidfds: the child is looked at after waits that grow from
// 1 ms to 10 ms. Not async-signal-safe (it reads the clock).
ChildEnd wait_child_end(pid_t pid, std::chrono::steady_clock::time_point deadline);

// Reaps the child pid, waiting at most limit for it to end; when it has
// not ended by then, ends it with its descendants (kill_tree) and reaps it,
// so a tear-down never waits without a bound. Answers whether it ended in
// time; *status (when given) gets its wait status, -1 when pid is not a
// child of the caller. Not async-signal-safe.
bool reap_within(pid_t pid, std::chrono::milliseconds limit, int *status = nullptr);

// Whether a process with this pid exists (a zombie counts), whoever started
// it; sends nothing. false for a pid <= 0. For tests that check that a
// process is gone.
bool pid_exists(pid_t pid);

// The state letter of pid from /proc/<pid>/stat ('T' once it is stopped,
// 'Z' a zombie); '?' when it cannot be read or pid <= 0.
char process_state(pid_t pid);

// Sends `first` and then `second` to the child pid (signal_child's rules).
// With pending_together, the child is stopped first (SIGSTOP, waiting at
// most 20 s until it shows so) and continued after both, so the two are
// pending at once when it runs on. false when a signal could not be sent or
// the child did not stop (it is continued in every case).
bool signal_child_twice(pid_t pid, int first, int second, bool pending_together);

// One thread of a process and the signals it blocks: bit n - 1 of
// `blocked` stands for signal n (SigBlk of /proc/<pid>/task/<tid>/status).
struct ThreadMask {
    pid_t tid;
    unsigned long long blocked;
    bool blocks(int sig) const { return sig >= 1 && sig <= 64 && ((blocked >> (sig - 1)) & 1ULL) != 0; }
};

// The threads of pid with the mask of each, in the order /proc lists them;
// a thread that ends while it is read is left out. Empty when pid's tasks
// cannot be read. Sends nothing. Not async-signal-safe.
std::vector<ThreadMask> thread_masks(pid_t pid);

}  // namespace vtq::test
