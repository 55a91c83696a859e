#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "vtq_testsignal.h"
#include "vtq_testtree.h"

namespace vtq::test {

namespace {

// Forks and execs argv with env added, its standard output on a pipe;
// answers the child's pid and the pipe's reading end in *out (-1: failed).
pid_t spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env, int *out) {
    std::vector<char *> a;
    for (const auto &s : argv) a.push_back(const_cast<char *>(s.c_str()));
    a.push_back(nullptr);
    int p[2];
    if (pipe(p) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 1);
        close(p[0]);
        close(p[1]);
        for (const auto &e : env) putenv(const_cast<char *>(e.c_str()));
        execv(a[0], a.data());
        _exit(127);
    }
    close(p[1]);
    if (pid < 0) {
        close(p[0]);
        return -1;
    }
    *out = p[0];
    return pid;
}

}  // namespace

CommandResult run_program(const std::vector<std::string> &argv, const std::vector<std::string> &env) {
    CommandResult r;
    int fd = -1;
    pid_t pid = spawn(argv, env, &fd);
    if (pid < 0) return r;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) r.output.append(buf, static_cast<size_t>(n));
    close(fd);
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

bool Child::start(const std::vector<std::string> &argv, const std::vector<std::string> &env, int seconds) {
    int fd = -1;
    pid = spawn(argv, env, &fd);
    if (pid < 0) return false;
    std::string line;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    char c;
    while (std::chrono::steady_clock::now() < until) {
        pollfd pf{fd, POLLIN, 0};
        if (poll(&pf, 1, 200) <= 0) continue;
        if (read(fd, &c, 1) != 1 || c == '\n') break;
        line += c;
    }
    close(fd);
    if (line.rfind("ready ", 0) != 0) {
        stop(SIGKILL);
        return false;
    }
    port = std::atoi(line.c_str() + 6);
    return true;
}

int Child::stop(int sig) {
    if (pid <= 0) return -1;
    int st = 0;
    // never wait for a process that is not (or no longer) this test's child
    if (signal_child(pid, sig) && waitpid(pid, &st, 0) != pid) st = -1;
    pid = -1;
    return st;
}

}  // namespace vtq::test
