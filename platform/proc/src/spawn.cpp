// Starting a child: everything prepared before fork(), only
// async-signal-safe calls between fork() and execve(), failures of the child
// reported over a close-on-exec pipe.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "proc_detail.h"
#include "vtq_proc.h"

extern char **environ;

namespace vtq::proc {

namespace {

// A descriptor closed when it goes out of scope.
class OwnedFd {
public:
    OwnedFd() = default;
    explicit OwnedFd(int fd) : fd_(fd) {}
    ~OwnedFd() { reset(); }
    OwnedFd(const OwnedFd &) = delete;
    OwnedFd &operator=(const OwnedFd &) = delete;
    OwnedFd(OwnedFd &&o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    OwnedFd &operator=(OwnedFd &&o) noexcept {
        if (this != &o) {
            reset();
            fd_ = o.fd_;
            o.fd_ = -1;
        }
        return *this;
    }
    int get() const { return fd_; }
    int release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// What the child writes to the report pipe when it fails before the program
// runs.
struct Report {
    int step;
    int err;
};

// Everything the child uses, as plain pointers and numbers: the child only
// reads it.
struct ChildPlan {
    Group group = Group::none;
    bool reset_signals = true;
    sigset_t final_mask;
    const std::pair<int, int> *moves = nullptr;  // (source, target) in order
    size_t nmoves = 0;
    const int *targets = nullptr;  // hand-over targets (>= 3)
    size_t ntargets = 0;
    int base = 3;        // every source and the report pipe lie at or above it
    int report_fd = -1;  // write end of the report pipe
    bool use_close_range = true;
    int close_bound = 0;  // loop bound when close_range is not there
    const char *cwd = nullptr;
    char *const *cands = nullptr;  // program paths to try, in order
    size_t ncands = 0;
    char *const *argv = nullptr;
    char *const *envp = nullptr;
    int fail_code = 127;
    int pdeath_sig = 0;    // Spec::parent_death_signal
    pid_t parent = 0;      // the starter, to see whether it ended before the prctl
};

[[noreturn]] void child_fail(const ChildPlan &p, Step step, int err) {
    Report r{static_cast<int>(step), err};
    ssize_t w = write(p.report_fd, &r, sizeof r);
    (void)w;
    _exit(p.fail_code);
}

// Closes [first, last] (last may be ~0U).
void close_span(const ChildPlan &p, unsigned first, unsigned last) {
    if (first > last) return;
    if (p.use_close_range && close_range(first, last, 0) == 0) return;
    unsigned end = static_cast<unsigned>(p.close_bound);
    if (last < end) end = last + 1;
    for (unsigned fd = first; fd < end; ++fd) close(static_cast<int>(fd));
}

// The child: only async-signal-safe calls from here to execve or _exit.
[[noreturn]] void child_main(const ChildPlan &p) {
    if (p.group == Group::own && setpgid(0, 0) != 0) child_fail(p, Step::group, errno);
    if (p.group == Group::new_session && setsid() < 0) child_fail(p, Step::group, errno);
    // The starter may have ended before the signal was armed: then no one
    // supervises the child, and it must not run.
    if (p.pdeath_sig != 0 && (prctl(PR_SET_PDEATHSIG, p.pdeath_sig) != 0 || getppid() != p.parent)) _exit(p.fail_code);

    // Every signal is still blocked (the parent blocked them all around the
    // fork): no handler of the parent runs here.
    if (p.reset_signals) {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = SIG_DFL;
        sigemptyset(&sa.sa_mask);
        for (int s = 1; s < NSIG; ++s)
            if (s != SIGKILL && s != SIGSTOP) sigaction(s, &sa, nullptr);  // the C library's own fail: harmless
    }

    for (size_t i = 0; i < p.nmoves; ++i)
        if (dup2(p.moves[i].first, p.moves[i].second) < 0) child_fail(p, Step::fds, errno);

    // Below base: everything but 0-2 and the hand-over targets.
    for (int fd = 3; fd < p.base; ++fd) {
        bool keep = false;
        for (size_t i = 0; i < p.ntargets; ++i)
            if (p.targets[i] == fd) keep = true;
        if (!keep) close(fd);
    }
    // From base on: everything but the report pipe (close-on-exec itself).
    unsigned rep = static_cast<unsigned>(p.report_fd);
    if (rep > static_cast<unsigned>(p.base)) close_span(p, static_cast<unsigned>(p.base), rep - 1);
    close_span(p, rep + 1, ~0U);

    if (p.cwd != nullptr && chdir(p.cwd) != 0) child_fail(p, Step::chdir, errno);

    sigprocmask(SIG_SETMASK, &p.final_mask, nullptr);

    // The candidates in order, as execvp does: a missing file lets the next
    // one be tried, a file found but not allowed is remembered, any other
    // failure ends the search.
    int err = ENOENT;
    bool denied = false;
    for (size_t i = 0; i < p.ncands; ++i) {
        execve(p.cands[i], p.argv, p.envp);
        err = errno;
        if (err == EACCES) {
            denied = true;
            continue;
        }
        if (err == ENOENT || err == ENOTDIR || err == ESTALE || err == ENODEV || err == ETIMEDOUT) continue;
        break;
    }
    if (denied && (err == ENOENT || err == ENOTDIR || err == ESTALE || err == ENODEV || err == ETIMEDOUT))
        err = EACCES;
    child_fail(p, Step::exec, err);
}

// Whether close_range(2) works here (kernel 5.9 and later); asked once.
bool have_close_range() {
    static const bool ok = close_range(INT_MAX, INT_MAX, 0) == 0;
    return ok;
}

// The loop bound for closing descriptors without close_range: one above
// the highest open descriptor (with room for descriptors other threads open
// meanwhile), else the descriptor limit, at most 65536.
int close_bound() {
    long limit = 65536;
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < 65536)
        limit = static_cast<long>(rl.rlim_cur);
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) return static_cast<int>(limit);
    long high = 2;
    while (dirent *e = readdir(d)) {
        char *end = nullptr;
        long n = strtol(e->d_name, &end, 10);
        if (end != e->d_name && *end == '\0' && n > high) high = n;
    }
    closedir(d);
    return static_cast<int>(std::min(limit, high + 64 + 1));
}

bool fd_open(int fd) { return fd >= 0 && fcntl(fd, F_GETFD) >= 0; }

// The name part of "NAME=value" (the whole entry when it has no '=').
std::string_view env_name(std::string_view e) {
    size_t eq = e.find('=');
    return eq == std::string_view::npos ? e : e.substr(0, eq);
}

std::vector<std::string> build_env(const Spec &spec) {
    std::vector<std::string> out;
    std::unordered_map<std::string, size_t> at;
    auto put = [&](std::string_view e) {
        std::string name(env_name(e));
        auto it = at.find(name);
        if (it != at.end()) {
            out[it->second] = std::string(e);
        } else {
            at.emplace(std::move(name), out.size());
            out.emplace_back(e);
        }
    };
    if (!spec.clear_env && environ != nullptr)
        for (char **e = environ; *e != nullptr; ++e) put(*e);
    for (const auto &e : spec.env) put(e);
    return out;
}

std::vector<std::string> candidates(const std::string &program, bool search) {
    if (!search || program.find('/') != std::string::npos) return {program};
    const char *env = getenv("PATH");
    std::string path = env != nullptr ? env : "/bin:/usr/bin";
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t colon = path.find(':', start);
        std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        out.push_back((dir.empty() ? std::string(".") : dir) + "/" + program);
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return out;
}

}  // namespace

Clock::time_point deadline_after(Ms d) { return detail::add_sat(Clock::now(), d); }

Spec Spec::shell(const std::string &line) {
    Spec s;
    s.argv = {"/bin/sh", "-c", line};
    return s;
}

std::string shell_quote(std::string_view value) {
    std::string out = "'";
    for (char c : value) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

std::vector<std::string> env_from_list(const char *list) {
    std::vector<std::string> out;
    if (list == nullptr) return out;
    for (const char *p = list; *p != '\0'; p += strlen(p) + 1) out.emplace_back(p);
    return out;
}

std::string Output::with_marker() const {
    if (!truncated) return text;
    std::string out = text.substr(0, head);
    if (!out.empty() && out.back() != '\n') out += '\n';
    out += "[... " + std::to_string(dropped) + " bytes dropped ...]\n";
    out += text.substr(head);
    return out;
}

namespace {

// A forked child as start_impl leaves it: its pid, the read end of the
// report pipe, the read ends of the captured streams.
struct Forked {
    pid_t pid = -1;
    OwnedFd report;
    OwnedFd cap[2];
};

// Everything up to and including the fork; the caller catches what
// allocation throws. 0, or an errno value with *step where it failed.
int start_impl(const Spec &spec, Forked *forked, Step *step) {
    *step = Step::prepare;
    if (spec.argv.empty() || spec.argv[0].empty()) return EINVAL;
    const std::string &program = spec.program.empty() ? spec.argv[0] : spec.program;
    if (program.empty()) return EINVAL;
    if (spec.in != Io::inherit && spec.in != Io::null && spec.in != Io::fd) return EINVAL;
    if (spec.out == Io::merge) return EINVAL;
    if (spec.parent_death_signal < 0 || spec.parent_death_signal >= NSIG) return EINVAL;
    if ((spec.in == Io::fd && !fd_open(spec.in_fd)) || (spec.out == Io::fd && !fd_open(spec.out_fd)) ||
        (spec.err == Io::fd && !fd_open(spec.err_fd)))
        return EBADF;
    int high_target = 2;
    std::vector<int> targets;
    for (const auto &h : spec.hand_over) {
        if (h.to < 3) return EINVAL;
        if (!fd_open(h.from)) return EBADF;
        if (std::find(targets.begin(), targets.end(), h.to) != targets.end()) return EINVAL;
        targets.push_back(h.to);
        high_target = std::max(high_target, h.to);
    }
    if (high_target == INT_MAX) return EINVAL;
    for (const auto &e : spec.env)
        if (e.find('=') == std::string::npos || e[0] == '=') return EINVAL;

    // The kernel reaps the children of a program that ignores SIGCHLD: their
    // pids could be taken over while the handle still holds them.
    struct sigaction chld;
    if (sigaction(SIGCHLD, nullptr, &chld) == 0 &&
        (chld.sa_handler == SIG_IGN || (chld.sa_flags & SA_NOCLDWAIT) != 0))
        return ECHILD;

    // Arguments, environment and program paths.
    std::vector<std::string> args_store = spec.argv;
    std::vector<char *> argv;
    for (auto &a : args_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_store = build_env(spec);
    std::vector<char *> envp;
    for (auto &e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> cand_store = candidates(program, spec.search_path);
    std::vector<char *> cands;
    for (auto &c : cand_store) cands.push_back(c.data());
    std::string cwd = spec.cwd;

    // Descriptors. Every source the child moves, and the report pipe, is put
    // at or above `base`, above every target: no dup2 overwrites a source
    // that a later one still needs.
    const int base = high_target + 1;
    auto up = [&](int fd, OwnedFd *out) -> int {
        int d = fcntl(fd, F_DUPFD_CLOEXEC, base);
        if (d < 0) return errno;
        *out = OwnedFd(d);
        return 0;
    };
    int rp[2];
    if (pipe2(rp, O_CLOEXEC) != 0) return errno;
    OwnedFd rep_read(rp[0]), rep_write_low(rp[1]), rep_write;
    if (int e = up(rep_write_low.get(), &rep_write)) return e;
    rep_write_low.reset();

    OwnedFd null_fd;
    bool need_null = spec.in == Io::null || spec.out == Io::null || spec.err == Io::null;
    if (need_null) {
        int n = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (n < 0) return errno;
        OwnedFd low(n);
        if (int e = up(low.get(), &null_fd)) return e;
    }
    OwnedFd cap_read[2], cap_write[2];
    const Io modes[2] = {spec.out, spec.err};
    for (int i = 0; i < 2; ++i) {
        if (modes[i] != Io::capture) continue;
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) return errno;
        cap_read[i] = OwnedFd(p[0]);
        OwnedFd low(p[1]);
        if (int e = up(low.get(), &cap_write[i])) return e;
        if (fcntl(cap_read[i].get(), F_SETFL, O_NONBLOCK) != 0) return errno;
    }
    OwnedFd in_src, out_src, err_src;
    std::vector<OwnedFd> hand_src;
    std::vector<std::pair<int, int>> moves;
    if (spec.in == Io::null) moves.emplace_back(null_fd.get(), 0);
    if (spec.in == Io::fd) {
        if (int e = up(spec.in_fd, &in_src)) return e;
        moves.emplace_back(in_src.get(), 0);
    }
    if (spec.out == Io::null) moves.emplace_back(null_fd.get(), 1);
    if (spec.out == Io::capture) moves.emplace_back(cap_write[0].get(), 1);
    if (spec.out == Io::fd) {
        if (int e = up(spec.out_fd, &out_src)) return e;
        moves.emplace_back(out_src.get(), 1);
    }
    if (spec.err == Io::null) moves.emplace_back(null_fd.get(), 2);
    if (spec.err == Io::capture) moves.emplace_back(cap_write[1].get(), 2);
    if (spec.err == Io::merge) moves.emplace_back(1, 2);  // descriptor 1 is final by now
    if (spec.err == Io::fd) {
        if (int e = up(spec.err_fd, &err_src)) return e;
        moves.emplace_back(err_src.get(), 2);
    }
    for (const auto &h : spec.hand_over) {
        OwnedFd d;
        if (int e = up(h.from, &d)) return e;
        moves.emplace_back(d.get(), h.to);
        hand_src.push_back(std::move(d));
    }

    ChildPlan plan;
    plan.group = spec.group;
    plan.reset_signals = spec.reset_signals;
    plan.moves = moves.data();
    plan.nmoves = moves.size();
    plan.targets = targets.data();
    plan.ntargets = targets.size();
    plan.base = base;
    plan.report_fd = rep_write.get();
    plan.use_close_range = have_close_range();
    plan.close_bound = plan.use_close_range ? 0 : close_bound();
    if (plan.close_bound <= plan.report_fd) plan.close_bound = plan.report_fd + 1;
    plan.cwd = cwd.empty() ? nullptr : cwd.c_str();
    plan.cands = cands.data();
    plan.ncands = cands.size();
    plan.argv = argv.data();
    plan.envp = envp.data();
    plan.fail_code = spec.exec_fail_code;
    plan.pdeath_sig = spec.parent_death_signal;
    plan.parent = getpid();

    // Every signal blocked in this thread while it forks: the child starts
    // with them blocked and sets its own mask just before execve.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    if (spec.reset_signals)
        sigemptyset(&plan.final_mask);
    else
        plan.final_mask = old;

    pid_t pid = -1;
    int fork_err = 0;
    for (int attempt = 0;; ++attempt) {
        pid = fork();
        if (pid == 0) child_main(plan);
        if (pid > 0) break;
        fork_err = errno;
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        if (spec.on_fork_error) {
            try {
                spec.on_fork_error(attempt, fork_err);
            } catch (...) {
            }
        }
        if (attempt >= spec.fork_retries) {
            *step = Step::fork;
            return fork_err;
        }
        if (spec.fork_retry_interval > Ms::zero()) std::this_thread::sleep_for(spec.fork_retry_interval);
        pthread_sigmask(SIG_SETMASK, &all, nullptr);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);

    // The parent: the child's ends go, the group is made here too (so it
    // exists whichever of the two runs first), the report is read to its end.
    rep_write.reset();
    for (auto &w : cap_write) w.reset();
    null_fd.reset();
    in_src.reset();
    out_src.reset();
    err_src.reset();
    hand_src.clear();
    if (spec.group == Group::own) setpgid(pid, pid);  // fails harmlessly once the child has exec'd
    forked->pid = pid;
    forked->report = std::move(rep_read);
    forked->cap[0] = std::move(cap_read[0]);
    forked->cap[1] = std::move(cap_read[1]);
    return 0;
}

}  // namespace

int start(const Spec &spec, Child *child) {
    if (child == nullptr) return EINVAL;
    if (child->pid_ > 0 && !child->reaped()) return EBUSY;
    *child = Child();
    Forked f;
    Step step = Step::prepare;
    int err;
    try {
        child->output_grace_ = spec.output_grace;
        child->on_output_ = spec.on_output;
        for (auto &s : child->store_) s.limit = spec.capture_limit;
        if (spec.out == Io::capture || spec.err == Io::capture) child->buf_.resize(65536);
        err = start_impl(spec, &f, &step);
    } catch (...) {  // out of memory while preparing: nothing was forked
        err = ENOMEM;
        step = Step::prepare;
    }
    if (f.pid <= 0) {
        child->failed_step_ = step;
        child->start_errno_ = err;
        return err;
    }

    child->pid_ = f.pid;
    child->own_group_ = spec.group != Group::none;
    child->pidfd_ = detail::pidfd_open(f.pid);  // -1 on old kernels: the handle then polls

    Report r{0, 0};
    ssize_t n;
    do {
        n = read(f.report.get(), &r, sizeof r);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof r)) {
        // The child failed before the program ran and is ending with
        // exec_fail_code: reaped here.
        child->failed_step_ = static_cast<Step>(r.step);
        child->start_errno_ = r.err;
        std::lock_guard<std::mutex> lk(child->m_);
        child->exited_ = true;
        child->reap_locked();
        return r.err;
    }
    for (int i = 0; i < 2; ++i) {
        child->fd_[i] = f.cap[i].release();
        child->eof_[i] = child->fd_[i] < 0;
    }
    return 0;
}

}  // namespace vtq::proc
