/*
 * Starts a program as a child with its own environment, descriptors, signal mask, folder, host
 * name, network and user, then waits for it or stops it. Process::start() builds the strings and
 * arrays before the fork, leaving the child little more than system calls before execve. A set-up
 * step that fails in the child shows as exit code 125, a failed change of user as 126 and a failed
 * execve as 127. wait_status() limits the wait and kills the child's whole tree when time runs
 * out; stop() sends a signal first and turns the raw status into an exit code.
 */
#include "vtq_testproc.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

extern char **environ;

namespace vtq::test {

namespace {

// The program's path: argv0 itself when it holds a slash, else the first
// executable of that name on PATH (argv0 when there is none: exec fails).
std::string resolve(const std::string &argv0) {
    if (argv0.find('/') != std::string::npos) return argv0;
    const char *path = std::getenv("PATH");
    std::string p = path != nullptr ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= p.size()) {
        size_t end = p.find(':', start);
        if (end == std::string::npos) end = p.size();
        std::string dir = p.substr(start, end - start);
        // An empty entry in PATH stands for the current folder: with "/a::/b" the name x is tried
        // as /a/x, ./x and /b/x.
        std::string cand = (dir.empty() ? "." : dir) + "/" + argv0;
        if (access(cand.c_str(), X_OK) == 0) return cand;
        start = end + 1;
    }
    return argv0;
}

// The test's environment with the entries of `add` put in (same name: replaced).
std::vector<std::string> environment(const std::vector<std::string> &add) {
    std::vector<std::string> out;
    for (char **e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
    for (const auto &a : add) {
        // The comparison includes the '=', so an entry for PATH does not replace PATHS=1. Entries
        // already added are searched too, so the last of two with the same name in `add` wins.
        std::string name = a.substr(0, a.find('='));
        bool done = false;
        for (auto &o : out)
            if (o.compare(0, name.size() + 1, name + "=") == 0 || o == name) {
                o = a;
                done = true;
            }
        if (!done) out.push_back(a);
    }
    return out;
}

// Child side, async-signal-safe only: brings the loopback device up.
bool loopback_up() {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    memcpy(ifr.ifr_name, "lo", 3);
    // The flags are read first so that setting IFF_UP leaves the others as they were.
    bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    if (ok) {
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
        ok = ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    }
    close(s);
    return ok;
}

// Child side: standard descriptor fd from path (append; reading for fd 0).
bool redirect(const char *path, int fd) {
    int o = fd == 0 ? open(path, O_RDONLY) : open(path, O_WRONLY | O_CREAT | O_APPEND, 0666);
    if (o < 0) return false;
    // If descriptor fd was closed, open() may return that very number; closing it then would undo
    // the redirection.
    if (o != fd) {
        if (dup2(o, fd) < 0) return false;
        close(o);
    }
    return true;
}

}  // namespace

bool Process::start(const ProcessOptions &opt) {
    if (opt.argv.empty() || pid_ > 0) return false;
    // Everything the child uses is made here, before the fork.
    std::string prog = resolve(opt.argv[0]);
    std::vector<std::string> args = opt.argv;
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = environment(opt.env);
    std::vector<char *> envp;
    for (auto &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    sigset_t mask;
    sigemptyset(&mask);
    for (int s : opt.blocked) sigaddset(&mask, s);
    const char *in = opt.in.empty() ? nullptr : opt.in.c_str();
    const char *out = opt.out.empty() ? nullptr : opt.out.c_str();
    const char *err = opt.err.empty() ? nullptr : opt.err.c_str();
    bool err_is_out = err != nullptr && out != nullptr && opt.err == opt.out;
    const char *dir = opt.dir.empty() ? nullptr : opt.dir.c_str();
    const char *host = opt.hostname.empty() ? nullptr : opt.hostname.c_str();
    size_t host_len = opt.hostname.size();
    int netns = -1;
    if (!opt.join_network.empty()) {
        // Opened before the fork, so a missing network makes start() return false instead of
        // showing up as the child's exit code.
        netns = open(opt.join_network.c_str(), O_RDONLY | O_CLOEXEC);
        if (netns < 0) return false;
    }

    pid_t pid = fork();
    if (pid != 0 && netns >= 0) close(netns);
    if (pid < 0) return false;
    if (pid == 0) {
        // execve resets caught signals to their default but keeps ignored ones ignored, so just
        // those are put back here.
        for (int s = 1; s < NSIG; ++s) {
            struct sigaction sa;
            if (s == SIGKILL || s == SIGSTOP || sigaction(s, nullptr, &sa) != 0) continue;
            if (sa.sa_handler == SIG_IGN) {
                sa.sa_handler = SIG_DFL;
                sigaction(s, &sa, nullptr);
            }
        }
        // This replaces the whole mask: signals blocked in the test are unblocked in the child
        // unless opt.blocked lists them.
        sigprocmask(SIG_SETMASK, &mask, nullptr);
        if (in != nullptr && !redirect(in, 0)) _exit(125);
        if (out != nullptr && !redirect(out, 1)) _exit(125);
        if (err_is_out) {
            // With one path for both streams, standard error shares the open file of standard
            // output.
            if (dup2(1, 2) < 0) _exit(125);
        } else if (err != nullptr && !redirect(err, 2)) {
            _exit(125);
        }
        if (opt.new_session) setsid();
        // The redirections are done already, so their relative paths count from the test's folder.
        // A relative program path is looked up from the new one, because execve comes later.
        if (dir != nullptr && chdir(dir) != 0) _exit(125);
        if (host != nullptr && (unshare(CLONE_NEWUTS) != 0 || sethostname(host, host_len) != 0)) _exit(125);
        if (netns >= 0 && setns(netns, CLONE_NEWNET) != 0) _exit(125);
        if (opt.own_network) {
            if (unshare(CLONE_NEWNET) != 0 || !loopback_up()) _exit(125);
            // This has to follow unshare(): the setting belongs to the caller's network namespace
            // and would otherwise change the one the test runs in.
            if (opt.ignore_v4_echo) {
                int f = open("/proc/sys/net/ipv4/icmp_echo_ignore_all", O_WRONLY);
                if (f < 0 || write(f, "1\n", 2) != 2) _exit(125);
                close(f);
            }
        }
        // The steps above need privileges that end here, so this comes last. The group goes first,
        // since setgid() would be refused once the user has changed. Zero leaves both alone.
        if (opt.uid != 0 && (setgid(opt.uid) != 0 || setuid(opt.uid) != 0)) _exit(126);
        execve(prog.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    pid_ = pid;
    return true;
}

// Returns the raw wait status, or -1 without a child or when the limit passes. The limit is final:
// a child still running then is killed.
int Process::wait_status(std::chrono::seconds limit) {
    if (pid_ <= 0) return -1;
    auto end = std::chrono::steady_clock::now() + limit;
    if (exited()) return raw_status();
    // a blocking wait for the end (not a poll on a clock), then the reap
    ChildEnd w = wait_child_end(pid_, end);
    if (w == ChildEnd::ended && exited()) return raw_status();
    if (w == ChildEnd::running && kill_tree(pid_)) {  // with its descendants: no orphan outlives the test
        wait_child_end(pid_, std::chrono::steady_clock::time_point::max());
        exited();
    }
    return -1;
}

int Process::stop(int sig, std::chrono::seconds limit) {
    if (pid_ <= 0) return -1;
    if (!exited()) signal(sig);
    int st = wait_status(limit);
    if (st == -1) return -1;
    // Exit code 3 is returned as 3, and an end by SIGTERM, signal 15, as 128 + 15 = 143.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

void block_signals(std::initializer_list<int> sigs) {
    sigset_t set;
    sigemptyset(&set);
    for (int s : sigs) sigaddset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    timespec zero{0, 0};
    // Signals already pending are thrown away. They are blocked first, so they stay pending for
    // sigtimedwait(), and the zero time-out ends the loop once none is left.
    while (sigtimedwait(&set, nullptr, &zero) > 0) {
    }
}

}  // namespace vtq::test
