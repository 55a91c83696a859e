// vtqtestmonp: a small stand-in for the process monitor, for tests. Starts
// one program as its child (a bare name is taken from the folder of
// vtqtestmonp itself), passes the child's readiness (SIGUSR1 from the child)
// on to its own parent (never when that is init, 1, or outside its pid
// namespace, 0), passes SIGUSR1, SIGUSR2, SIGTERM, SIGINT and SIGHUP from
// anyone else on to the child, and ends with the child's exit code (128 +
// signal number when it was killed). A program run by tests, not a test: it
// signals with kill() itself (allowed by tools/check-test-signals).
//
// Standard signals do not queue: a SIGUSR1 sent to the stand-in while the
// child's readiness SIGUSR1 is still pending merges with it and is taken for
// the readiness (its sender shows as the child), so it never reaches the
// child. A test stops the child only after the readiness has reached the
// test. The child is killed (SIGKILL) when the stand-in ends without
// reaping it (a test's tear-down kills the stand-in): an orphan left
// running would hold the test's output open and keep CTest waiting.
//
//   vtqtestmonp <program> [args...]
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: vtqtestmonp <program> [args...]\n");
        return 2;
    }
    std::string prog = argv[1];
    if (prog.find('/') == std::string::npos) {
        char self[PATH_MAX] = {};
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        std::string dir = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string(".");
        prog = dir.substr(0, dir.rfind('/')) + "/" + prog;
    }
    sigset_t set, old;
    sigemptyset(&set);
    for (int s : {SIGUSR1, SIGUSR2, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&set, s);
    sigprocmask(SIG_BLOCK, &set, &old);
    for (int s : {SIGUSR1, SIGUSR2, SIGTERM, SIGINT, SIGHUP}) signal(s, SIG_DFL);
    pid_t self = getpid();
    pid_t child = fork();
    if (child < 0) return 1;
    if (child == 0) {
        // the stand-in may have ended before the death signal was set
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != self) _exit(127);
        sigprocmask(SIG_SETMASK, &old, nullptr);
        std::vector<char *> v;
        v.push_back(prog.data());
        for (int i = 2; i < argc; ++i) v.push_back(argv[i]);
        v.push_back(nullptr);
        execv(prog.c_str(), v.data());
        _exit(127);
    }
    for (;;) {
        siginfo_t si{};
        int sig = sigwaitinfo(&set, &si);
        if (sig < 0) continue;
        if (sig == SIGCHLD) {
            int st = 0;
            if (waitpid(child, &st, WNOHANG) == child) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            continue;
        }
        if (si.si_pid == child) {
            // never to init or to a parent outside our pid namespace (0)
            pid_t parent = getppid();
            if (sig == SIGUSR1 && parent > 1) kill(parent, SIGUSR1);
            continue;
        }
        kill(child, sig);
    }
}
