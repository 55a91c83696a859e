// The transfer service tells its parent that it listens with SIGUSR1, but
// never when that parent is init (1) or outside its pid namespace (0, where
// kill() would signal the service's whole process group). Both are shown
// in a pid namespace of the test's own, so that even a service that did
// signal could reach only the test's own processes:
//
//   parent outside: the test's child C leads a session of its own and starts
//     the service as the first process (pid 1) of a new pid namespace; the
//     service sees parent 0, and kill(0, ...) would reach C's group, C too.
//   parent init:    C starts a stand-in init (pid 1 of the new namespace),
//     whose child the service is; kill(1, ...) would reach that init.
//
// The parent waits for the service's "ready" line, which it writes just
// before its readiness signal, stops it with SIGTERM (taken only once it
// waits for a stop, after that signal) and reaps it; then SIGUSR1, which the
// parent keeps blocked, is pending exactly when the service sent it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "vtq_testhelp.h"
#include "vtq_testsignal.h"
#include "vtq_testtree.h"

namespace {

// Exit codes of the parent side.
constexpr int kNoSignal = 0, kSignalled = 1, kNotReady = 2, kNoEnd = 3, kNoNamespace = 77, kSetup = 4;

long now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

void pause_ms(long ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

// The parent's part once the service runs as `daemon` with its standard
// output on `out`: waits for "ready", stops and reaps it, and tells whether
// SIGUSR1 came. Async-signal-safe (runs in forked children).
int watch(pid_t daemon, int out) {
    char line[64];
    size_t got = 0;
    bool ready = false;
    for (long end = now_ms() + 60000; !ready && now_ms() < end;) {
        pollfd p{out, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        ssize_t n = read(out, line + got, 1);
        if (n <= 0) break;
        if (line[got] == '\n')
            ready = got >= 6 && memcmp(line, "ready ", 6) == 0;
        else if (got + 1 < sizeof line)
            ++got;
    }
    close(out);
    int status = 0;
    if (!ready) {
        vtq::test::signal_child(daemon, SIGKILL);
        waitpid(daemon, &status, 0);
        return kNotReady;
    }
    vtq::test::signal_child(daemon, SIGTERM);
    bool ended = false;
    for (long end = now_ms() + 30000; !ended && now_ms() < end;) {
        ended = waitpid(daemon, &status, WNOHANG) == daemon;
        if (!ended) pause_ms(20);
    }
    if (!ended) {
        vtq::test::signal_child(daemon, SIGKILL);
        waitpid(daemon, &status, 0);
        return kNoEnd;
    }
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    return sigismember(&pending, SIGUSR1) ? kSignalled : kNoSignal;
}

// Child side: the service with its standard output on the pipe.
[[noreturn]] void exec_service(int pipe_fd[2], char *const argv[]) {
    dup2(pipe_fd[1], 1);
    close(pipe_fd[0]);
    close(pipe_fd[1]);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(argv[0], argv);
    _exit(127);
}

// Runs in the test's child C; answers an exit code above.
int run_case(bool parent_is_init, char *const argv[]) {
    setsid();  // kill(0, ...) by the service reaches this session's group only
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigprocmask(SIG_BLOCK, &usr1, nullptr);
    if (unshare(CLONE_NEWPID) != 0) return kNoNamespace;
    int p[2];
    if (pipe(p) != 0) return kSetup;
    pid_t first = fork();  // pid 1 of the new namespace
    if (first < 0) return kSetup;
    if (first == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);  // and with it everything in the namespace
        if (!parent_is_init) exec_service(p, argv);
        pid_t daemon = fork();
        if (daemon < 0) _exit(kSetup);
        if (daemon == 0) exec_service(p, argv);
        close(p[1]);
        _exit(watch(daemon, p[0]));
    }
    close(p[1]);
    if (!parent_is_init) return watch(first, p[0]);
    close(p[0]);
    int status = 0;
    if (waitpid(first, &status, 0) != first || !WIFEXITED(status)) return kSetup;
    return WEXITSTATUS(status);
}

TEST(TrnsvParent, NoReadinessSignalToInitOrToAParentOutsideItsPidNamespace) {
    if (geteuid() != 0) GTEST_SKIP() << "a pid namespace of the test's own needs root";
    vtq::test::InstallTree tree;
    tree.write_config("<all><path>" + tree.dir() + "</path></all>"
                      "<trncl><port>" + std::to_string(vtq::test::free_port()) + "</port></trncl>"
                      "<server name=\"" + vtq::test::host_name() + "\"><priority>0</priority>"
                      "<device name=\"0\"><type>lan</type><info>127.0.0.1</info></device></server>");
    std::string key(32, '\0');
    std::mt19937 rng(7);
    for (auto &c : key) c = static_cast<char>(rng());
    tree.write_file("etc/cluster.key", key, 0600);
    std::string prog = vtq::test::built_bin_dir() + "/vtqtrnsv";
    char *const argv[] = {prog.data(), nullptr};

    struct Case {
        const char *what;
        bool parent_is_init;
    } cases[] = {{"parent outside the pid namespace (0)", false}, {"parent is init (1)", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) _exit(run_case(c.parent_is_init, argv));
        int status = 0, rc = -1;
        for (long end = now_ms() + 120000; now_ms() < end; pause_ms(20))
            if (waitpid(child, &status, WNOHANG) == child) {
                rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                break;
            }
        if (rc == -1 && vtq::test::signal_child(child, SIGKILL)) waitpid(child, nullptr, 0);
        if (rc == kNoNamespace) GTEST_SKIP() << "no pid namespace can be made here";
        EXPECT_NE(rc, kSignalled) << "the service signalled its parent side";
        EXPECT_EQ(rc, kNoSignal) << "2: no ready line, 3: it did not stop, 4: set-up failed, -1: hung";
    }
}

}  // namespace
