// Child processes: the one way a program of this system starts a command,
// reads what it writes, bounds it in time, stops it and reaps it
// (docs/processes.md).
//
// Starting (start, run):
//   Everything the child needs is made before fork(): the argument vector,
//   the environment block, the list of program paths to try, the
//   descriptors at their final source numbers, the close bound. Between
//   fork() and execve() the child makes only async-signal-safe calls
//   (setpgid/setsid, sigaction, sigprocmask, dup2, close, close_range,
//   chdir, execve, write, _exit): no logging, no allocation, no locks.
//   The child gets:
//   - descriptors: 0, 1 and 2 as `Spec` sets them, its hand-over
//     descriptors at their given numbers, and nothing else (every other
//     descriptor is closed, whether or not it had close-on-exec);
//   - signals: with reset_signals (the default) every signal at its default
//     disposition and an empty mask; without it the caller's dispositions
//     and the forking thread's mask as they were;
//   - optionally a process group of its own (its pid is the group id) or a
//     new session; either exists before start() returns, so a group signal
//     right after start() reaches it;
//   - the environment: the caller's (environ at start()) or none, with the
//     Spec's "NAME=value" entries replacing or added;
//   - the working directory `Spec::cwd`, else the caller's.
//   While it forks, the calling thread blocks every signal, so no handler
//   of the caller runs in the child; its own mask is restored before
//   start() returns.
//   A failure in the child before the program runs (group, descriptors,
//   chdir, exec) is written as (step, errno) to a close-on-exec pipe; the
//   child then ends with _exit(exec_fail_code). start() reads that pipe to
//   its end, so when it returns the program runs or the failure is known.
//   fork() is retried fork_retries times, fork_retry_interval apart;
//   on_fork_error (when set) is called in the caller after every failed fork
//   so the caller logs its own texts.
//   A program whose SIGCHLD is ignored (SIG_IGN or SA_NOCLDWAIT) cannot
//   start a child here: its children would be reaped by the kernel behind
//   the handle's back and their pids reused. start() answers ECHILD.
//   Nobody else in the program may reap the children of this helper (no
//   waitpid(-1), no wait()).
//
// The handle (Child):
//   Owns one started process until it is reaped. It signals that process
//   (or its own group) only while it is not reaped, so never a pid that
//   another process has taken over, never a pid <= 0 and never the caller's
//   own group. The end of the process is seen without reaping it
//   (waitid WNOWAIT): while the ended leader is a zombie its pid and group
//   id cannot be reused, so its group can still be signaled safely.
//   Captured output is read while the child runs (the pipes never fill and
//   stall it), into a bounded store per stream that keeps the first and the
//   last bytes and counts what it dropped in the middle. After the process
//   ended, output is read on until every captured pipe is at its end or
//   output_grace has passed (a process the command left behind may hold a
//   pipe open; it is not killed for that, the pipe is just closed).
//   Destroying a handle whose process is not reaped sends SIGKILL (to its
//   group when it leads one) and reaps it, waiting as long as that takes.
//   Threads: signal(), signal_group(), pid(), own_group() and reaped() may be
//   called from any thread while another thread waits; every other call of
//   one handle from one thread at a time. A handle is moved only while no
//   other thread uses it.
//
// Results: calls that answer an int answer 0 or an errno value; nothing
// throws out of this library (out of memory while preparing a start
// answers ENOMEM).
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vtq::proc {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;
// No time limit.
inline constexpr Ms kForever = Ms::max();
inline constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

// now + d, saturating at kNoDeadline (kForever and huge values never wrap).
Clock::time_point deadline_after(Ms d);

// Where a standard descriptor of the child comes from or goes to.
enum class Io {
    inherit,  // the caller's own descriptor 0, 1 or 2
    null,     // /dev/null (read and write)
    capture,  // a pipe the handle reads (stdout and stderr only)
    merge,    // stderr only: the same as the child's stdout, whatever that is
    fd,       // the caller's descriptor in in_fd/out_fd/err_fd
};

enum class Group {
    none,         // stays in the caller's process group
    own,          // a process group of its own (setpgid(0, 0))
    new_session,  // a new session, and so its own group (setsid())
};

enum class Stream { out, err };

// Where a start failed (Child::failed_step, Result::failed_step).
enum class Step {
    none,     // started: the program runs
    prepare,  // in the caller, before fork: bad Spec, pipe, /dev/null, descriptors, memory
    fork,     // fork() (after the retries)
    group,    // in the child: setpgid or setsid
    fds,      // in the child: dup2 of a standard or hand-over descriptor
    chdir,    // in the child: chdir to Spec::cwd
    exec,     // in the child: execve of every candidate path
};

// A descriptor of the caller handed to the child at number `to` (>= 3).
struct HandOver {
    int from = -1;
    int to = -1;
};

struct Spec {
    // The argument vector; argv[0] is what the program sees as its name.
    std::vector<std::string> argv;
    // The program file to execute; empty: argv[0].
    std::string program;
    // A program name without '/' is looked up along the caller's PATH (the
    // candidates are made before fork and tried in order, as execvp does: a
    // missing file lets the next be tried, a file not allowed is remembered
    // as EACCES). Without it, the name is used as a path as it is. A file
    // that is neither a binary nor a "#!" script is not handed to a shell:
    // ENOEXEC.
    bool search_path = false;

    // The environment: the caller's (clear_env false) or none (true), then
    // every "NAME=value" of env replaces the entry of that name or is added.
    // An entry without '=' or with an empty name: EINVAL.
    bool clear_env = false;
    std::vector<std::string> env;

    Group group = Group::none;

    Io in = Io::inherit;  // inherit, null or fd
    int in_fd = -1;
    Io out = Io::inherit;  // inherit, null, capture or fd
    int out_fd = -1;
    Io err = Io::inherit;  // inherit, null, capture, merge or fd
    int err_fd = -1;
    std::vector<HandOver> hand_over;

    std::string cwd;  // empty: the caller's

    bool reset_signals = true;

    // A signal the child gets when the thread that started it ends (the
    // caller crashed, was killed, or exited without stopping it), so that it
    // does not run on as an orphan of a supervisor that is gone; 0: none.
    // Set in the child before its exec (prctl PR_SET_PDEATHSIG); a child
    // whose starter ended before that point exits at once with
    // exec_fail_code. Only for a caller that starts the child from a thread
    // that lives as long as the child is supervised (the kernel ties it to
    // the thread), and lost on the exec of a set-user-id program.
    // A value outside 1..NSIG-1: EINVAL.
    int parent_death_signal = 0;

    int fork_retries = 0;
    Ms fork_retry_interval{0};
    // Called in the caller after each failed fork: attempt 0 is the first
    // fork, 1.. the retries; err its errno.
    std::function<void(int attempt, int err)> on_fork_error;

    // Exit code of the child when it fails before the program runs.
    int exec_fail_code = 127;

    // Captured bytes kept per stream: the first half and the last half of
    // this many; what lies between is dropped and counted. 0 keeps nothing.
    size_t capture_limit = 1024 * 1024;
    // How long output is read after the process ended while a captured pipe
    // is still open (bounded by the caller's deadline as well).
    Ms output_grace{2000};
    // Every captured byte as it is read (before the bounded store), in the
    // thread that waits. It must not call the handle (except signal()).
    std::function<void(Stream, std::string_view)> on_output;

    // The command line `line` run by "/bin/sh -c line". Every value from
    // configuration or input in it must be quoted with shell_quote().
    static Spec shell(const std::string &line);
};

// value in single quotes for a shell command line ('it'\''s').
std::string shell_quote(std::string_view value);
// The items of a double-NUL list ("A=1\0B=2\0\0"; two NULs for the empty
// list) as entries for Spec::env; nullptr gives none.
std::vector<std::string> env_from_list(const char *list);

// What the store of one stream holds: the first `head` bytes of text are
// the start of the output, the rest its end; `dropped` bytes between them
// were not kept.
struct Output {
    std::string text;
    size_t head = 0;
    size_t dropped = 0;
    bool truncated = false;  // dropped > 0
    // text with a line "[... N bytes dropped ...]" where the middle was.
    std::string with_marker() const;
};

// Child::terminate: a first signal, up to `grace` for the process to end,
// then SIGKILL, then up to `kill_wait` for the end.
struct Stop {
    int first_signal = SIGTERM;  // 0 or SIGKILL: SIGKILL at once
    Ms grace{5000};
    // Signals go to the child's whole group when it leads one (Group::own or
    // new_session); else, and with false, to the process only. In the group
    // case the group also gets a SIGKILL after the leader ended (within the
    // grace, or after a first signal that ended it), while the leader's
    // zombie still holds the group id: nothing of the group outlives it
    // except what left the group itself.
    bool group = true;
    Ms kill_wait = kForever;
};

struct Stopped {
    // 0: the process had ended before any signal, 1: it ended within the
    // grace after the first signal, 2: SIGKILL was sent.
    int step = 0;
    bool first_sent = false;
    int first_errno = 0;  // the send of the first signal failed with this
    bool kill_sent = false;
    int kill_errno = 0;
    bool reaped = false;  // false: still not ended after kill_wait
    int status = -1;      // wait status when reaped
};

enum class Wait {
    ended,      // reaped; status() holds the wait status
    timed_out,  // the deadline passed first; the child is not reaped
    woken,      // wake_fd became readable first
};

// Bits of Child::poll.
inline constexpr unsigned kEvOutput = 1;   // bytes were read
inline constexpr unsigned kEvEof = 2;      // a captured stream reached its end
inline constexpr unsigned kEvExited = 4;   // the process has ended (maybe not yet reaped)
inline constexpr unsigned kEvTimeout = 8;  // `until` has passed
inline constexpr unsigned kEvWoken = 16;   // wake_fd is readable

class Child {
public:
    Child() = default;
    ~Child();
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    Child(Child &&other) noexcept;
    // Ends what this handle owns (as the destructor does), then takes other's.
    Child &operator=(Child &&other) noexcept;

    // The started process (kept after reaping, for logs); -1 when no
    // process was started.
    pid_t pid() const { return pid_; }
    bool own_group() const { return own_group_; }
    // Where the start failed (Step::none when the program runs) and its errno.
    Step failed_step() const { return failed_step_; }
    int start_errno() const { return start_errno_; }

    // The process has ended and was reaped (or released): it is never
    // signaled again. Thread-safe.
    bool reaped() const;
    // The process has ended (reaped or not yet).
    bool exited() const;
    // The wait status after reaping, else -1 (also -1 when something else
    // in the program reaped it: see the contract above).
    int status() const;

    // sig to the process while it is not reaped. 0, or ESRCH (no process or
    // already reaped), EINVAL, EPERM. Thread-safe.
    int signal(int sig);
    // sig to the child's own group while its leader is not reaped. EINVAL
    // when the child does not lead a group of its own. Thread-safe.
    int signal_group(int sig);

    // Waits until something happens or `until`: reads what is readable on
    // the captured pipes, notes the end of the process. Answers the kEv*
    // bits that hold (none after a wait interrupted by a signal). Never reaps.
    unsigned poll(Clock::time_point until, int wake_fd = -1);
    // Reads output until the process ended and its captured pipes are at
    // their end (or output_grace passed, or `until` passed after the end),
    // then reaps it: ended. timed_out when `until` passes while the process
    // runs, woken when wake_fd became readable first (both leave it running).
    Wait wait(Clock::time_point until = kNoDeadline, int wake_fd = -1);
    Wait wait_for(Ms limit, int wake_fd = -1) { return wait(deadline_after(limit), wake_fd); }

    // Stops the process as Stop says (reading output meanwhile) and reaps it.
    Stopped terminate(const Stop &stop = Stop());

    // The bounded store of a captured stream so far.
    Output output(Stream s) const;
    // The bytes the store holds now; the store starts empty again.
    std::string take(Stream s);
    // The captured stream has reached its end (or is not captured).
    bool eof(Stream s) const;
    // A captured pipe was still open when the process was reaped (closed
    // after output_grace or the deadline).
    bool output_left_open() const { return left_open_; }

    // Gives up the process without signaling or reaping it: the caller
    // reaps it (waitpid) from now on. For a child that must outlive the
    // handle (a resident child handed to the caller's own table, a pid a C
    // interface returns). Closes the captured pipes. Answers the pid, or -1
    // when there is no unreaped process.
    pid_t release();

private:
    friend int start(const Spec &spec, Child *child);

    struct Store {
        size_t limit = 0;
        std::string head;
        std::string tail;
        size_t total = 0;
        void add(const char *p, size_t n);
        size_t tail_keep() const { return limit - limit / 2; }
    };

    void check_exit();
    bool finish_if_done(Clock::time_point until);
    void reap_locked();
    void close_pipes();
    void read_pipe(int i, unsigned *ev);
    void drop();
    void take_from(Child &other);

    mutable std::mutex m_;  // exited_, reaped_, status_ against signalers
    pid_t pid_ = -1;
    int pidfd_ = -1;
    bool own_group_ = false;
    bool exited_ = false;
    bool reaped_ = false;
    int status_ = -1;
    Step failed_step_ = Step::none;
    int start_errno_ = 0;

    int fd_[2] = {-1, -1};  // captured stdout, stderr (read ends)
    bool eof_[2] = {true, true};
    Store store_[2];
    Clock::time_point exit_seen_{};
    Ms output_grace_{2000};
    bool left_open_ = false;
    std::function<void(Stream, std::string_view)> on_output_;
    std::vector<char> buf_;
};

// Starts spec's program into *child (which must not own a running process:
// EBUSY). 0: the program runs. Otherwise an errno value, and
// child->failed_step() says where: Step::prepare and Step::fork leave no
// process (pid() -1); the steps in the child leave it reaped (pid() set,
// status() its exit with exec_fail_code).
int start(const Spec &spec, Child *child);

struct Limits {
    Ms timeout = kForever;  // from the start
    Stop stop;              // what is done when it passes
};

struct Result {
    int start_error = 0;  // 0: started; else errno of failed_step
    Step failed_step = Step::none;
    pid_t pid = -1;
    int status = -1;  // wait status, -1 when there is none
    bool exited = false;
    int code = -1;  // exit code when exited
    bool signaled = false;
    int signal = 0;  // the signal that ended it when signaled
    bool timed_out = false;
    Stopped stop;  // what was done after the time-out
    Output out, err;
    bool output_left_open = false;
};

// start(), wait up to limits.timeout (counted from the call), and on
// time-out terminate(limits.stop). Always reaps before it returns: a process
// that SIGKILL has not ended within stop.kill_wait is waited for further.
Result run(const Spec &spec, const Limits &limits = Limits());

// Cuts a child's output, fed in reads of any size, into the pieces a
// line read of max+1 bytes gives: a line with its newline, or max bytes of a
// longer one; finish() hands over what is left without a newline. Pieces
// are taken from an offset and the rest moved once, so a large read costs
// its length, not its length times its lines.
class LinePieces {
public:
    explicit LinePieces(size_t max) : max_(max > 0 ? max : 1) {}
    template <class F>
    void feed(std::string_view bytes, F &&piece) {
        partial_.append(bytes.data(), bytes.size());
        size_t at = 0;
        for (;;) {
            size_t left = partial_.size() - at;
            const char *from = partial_.data() + at;
            const void *nl = std::memchr(from, '\n', left < max_ ? left : max_);
            size_t n;
            if (nl != nullptr)
                n = static_cast<size_t>(static_cast<const char *>(nl) - from) + 1;
            else if (left >= max_)
                n = max_;
            else
                break;
            piece(partial_.substr(at, n));
            at += n;
        }
        partial_.erase(0, at);
    }
    template <class F>
    void finish(F &&piece) {
        if (!partial_.empty()) piece(partial_);
        partial_.clear();
    }

private:
    size_t max_;
    std::string partial_;
};

}  // namespace vtq::proc
