#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "vtq_testsignal.h"
#include "spawn.h"
#include "vtq_testtree.h"

namespace vtq::test {

bool Child::start(const std::vector<std::string> &argv, const std::vector<std::string> &env, int seconds) {
    int fd = -1;
    pid = detail::spawn(argv, env, {}, &fd);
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
    int st = -1;
    // never wait for a process that is not (or no longer) this test's child;
    // one that outlives the signal by 30 s is ended with its descendants
    bool sent = sig == SIGKILL ? kill_tree(pid) : signal_child(pid, sig);
    if (sent) reap_within(pid, std::chrono::seconds(30), &st);
    pid = -1;
    return st;
}

}  // namespace vtq::test
