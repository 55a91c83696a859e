// Commands and programs run by tests, each bounded by a time limit: the
// child leads a process group of its own, and when the limit passes the
// whole group is killed (SIGKILL) while the child is still unreaped, so the
// group id cannot belong to anyone else; then the child is reaped and the
// running test fails with the command and what it wrote.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "spawn.h"
#include "vtq_testsignal.h"
#include "vtq_testtree.h"

#ifdef VTQ_TESTUTIL_GTEST
#include <gtest/gtest.h>
#endif

extern char **environ;

namespace vtq::test {

namespace detail {

pid_t spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env, const SpawnOptions &opt,
            int *out) {
    if (argv.empty()) return -1;
    std::vector<char *> a;
    for (const auto &s : argv) a.push_back(const_cast<char *>(s.c_str()));
    a.push_back(nullptr);
    // The environment block: ours, with env's entries replacing those of the same name.
    std::vector<std::string> block;
    for (char **e = environ; e && *e; ++e) {
        std::string entry(*e);
        std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto &x : env)
            if (x.compare(0, name.size() + 1, name + "=") == 0) replaced = true;
        if (!replaced) block.push_back(std::move(entry));
    }
    block.insert(block.end(), env.begin(), env.end());
    std::vector<char *> envp;
    for (auto &s : block) envp.push_back(s.data());
    envp.push_back(nullptr);

    int p[2] = {-1, -1};
    if (opt.output_fd < 0 && pipe2(p, O_CLOEXEC) != 0) return -1;
    int to = opt.output_fd >= 0 ? opt.output_fd : p[1];
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        if (opt.new_session) setsid();
        else if (opt.own_group) setpgid(0, 0);
        if (opt.die_with_parent) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(126);  // the parent is gone already
        }
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction dfl{};
        dfl.sa_handler = SIG_DFL;
        sigaction(SIGPIPE, &dfl, nullptr);
        if (opt.null_stdin) {
            int n = open("/dev/null", O_RDONLY);
            if (n >= 0 && n != 0) {
                dup2(n, 0);
                close(n);
            }
        }
        dup2(to, 1);
        if (opt.merge_stderr || opt.output_fd >= 0) dup2(to, 2);
        execve(a[0], a.data(), envp.data());
        static const char msg[] = "exec failed\n";
        (void)!write(2, msg, sizeof msg - 1);
        _exit(127);
    }
    if (p[1] >= 0) close(p[1]);
    if (pid < 0) {
        if (p[0] >= 0) close(p[0]);
        return -1;
    }
    *out = p[0];
    return pid;
}

}  // namespace detail

namespace {

void report_time_out(const std::string &what, std::chrono::seconds limit, const std::string &output) {
#ifdef VTQ_TESTUTIL_GTEST
    auto *ut = ::testing::UnitTest::GetInstance();
    if (ut->current_test_info() != nullptr || ut->current_test_suite() != nullptr) {
        ADD_FAILURE() << "command did not end within " << limit.count() << " s and was killed: " << what
                      << "\n--- its output ---\n"
                      << output;
        return;
    }
#endif
    // outside a test (a benchmark, the program's own set-up): on standard error
    std::fprintf(stderr, "command did not end within %lld s and was killed: %s\n--- its output ---\n%s\n",
                 static_cast<long long>(limit.count()), what.c_str(), output.c_str());
}

}  // namespace

namespace detail {

CommandResult run_bounded(const std::vector<std::string> &argv, const std::vector<std::string> &env, bool merge_stderr,
                          std::chrono::seconds limit, const std::string &what) {
    using clock = std::chrono::steady_clock;
    CommandResult r;
    int fd = -1;
    pid_t pid = detail::spawn(argv, env, {merge_stderr, true, true}, &fd);
    if (pid <= 0) {
        r.output = "cannot start: " + what + ": " + std::strerror(errno);
        return r;
    }
    auto deadline = clock::now() + limit;
    auto left_ms = [&] {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        return ms < 0 ? 0 : static_cast<int>(ms < 200 ? ms : 200);
    };
    // Reads to the end of the output: the child (and whatever of its group
    // still holds the pipe) gone. The child stays unreaped meanwhile.
    char buf[4096];
    bool eof = false;
    while (!eof && clock::now() < deadline) {
        pollfd pf{fd, POLLIN, 0};
        int n = poll(&pf, 1, left_ms());
        if (n < 0 && errno != EINTR) break;
        if (n <= 0) continue;
        ssize_t got = read(fd, buf, sizeof buf);
        if (got > 0) r.output.append(buf, static_cast<size_t>(got));
        else if (got == 0 || errno != EINTR) eof = true;
    }
    // Then waits for the child's end without reaping it (WNOWAIT), so that
    // on a time-out its group id is still its own.
    bool ended = false, gone = false;
    if (eof) {
        ChildEnd w = wait_child_end(pid, deadline);
        ended = w != ChildEnd::running;
        gone = w == ChildEnd::not_child;  // reaped elsewhere (SIGCHLD ignored)
    }
    close(fd);
    int st = 0;
    if (!ended) {
        siginfo_t si{};
        bool ours = waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) == 0;
        if (ours) signal_child_group(pid, SIGKILL);
        while (ours && waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        r.timed_out = true;
        r.status = -1;
        report_time_out(what, limit, r.output);
        return r;
    }
    if (gone) return r;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

}  // namespace detail

CommandResult shell(const std::string &command, std::chrono::seconds limit) {
    return detail::run_bounded({"/bin/sh", "-c", command + " 2>&1"}, {}, true, limit, command);
}

CommandResult run_program(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                          std::chrono::seconds limit) {
    std::string what;
    for (const auto &a : argv) what += (what.empty() ? "" : " ") + a;
    return detail::run_bounded(argv, env, false, limit, what);
}

}  // namespace vtq::test
