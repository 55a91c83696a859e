// A small daemon for the watchdog's tests.
//   testd --first <watchdog arguments...>
//       the daemon in the foreground: notes its pid, starts the watchdog
//       (TESTD_MONPM) as its child with the arguments, notes the watchdog's
//       pid and waits for ever.
//   testd            (how the watchdog restarts it)
//       puts the daemon in the background: the first process ends at once,
//       it notes the pid of its child (a new session), which waits for ever.
//       TESTD_MODE=exit: ends with 3 and leaves no daemon.
//       TESTD_RESTART_SLEEP=<n>: sleeps n seconds first.
// Pids are appended as lines "<pid>" to TESTD_PIDFILE and "monpm <pid>" to
// TESTD_MONPMFILE.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void note(const char *env, const std::string &line) {
    const char *file = getenv(env);
    if (file == nullptr) return;
    FILE *f = fopen(file, "a");
    if (f == nullptr) return;
    fprintf(f, "%s\n", line.c_str());
    fclose(f);
}

[[noreturn]] void wait_forever() {
    for (;;) pause();
}

}  // namespace

int main(int argc, char **argv) {
    if (argc >= 2 && strcmp(argv[1], "--first") == 0) {
        note("TESTD_PIDFILE", std::to_string(getpid()));
        const char *monpm = getenv("TESTD_MONPM");
        if (monpm == nullptr) return 2;
        pid_t c = fork();
        if (c < 0) return 2;
        if (c == 0) {
            std::vector<char *> av{const_cast<char *>(monpm)};
            for (int i = 2; i < argc; ++i) av.push_back(argv[i]);
            av.push_back(nullptr);
            execv(monpm, av.data());
            _exit(127);
        }
        note("TESTD_MONPMFILE", std::to_string(c));
        wait_forever();
    }
    const char *mode = getenv("TESTD_MODE");
    if (mode != nullptr && strcmp(mode, "exit") == 0) return 3;
    // TESTD_RESTART_SLEEP: seconds the first process takes before it puts
    // the daemon in the background
    const char *slow = getenv("TESTD_RESTART_SLEEP");
    if (slow != nullptr) sleep(static_cast<unsigned>(atoi(slow)));
    pid_t c = fork();
    if (c < 0) return 2;
    if (c > 0) {
        // noted before the first process ends: the daemon's pid is known
        // as soon as the watchdog can find it
        note("TESTD_PIDFILE", std::to_string(c));
        return 0;
    }
    setsid();
    wait_forever();
}
