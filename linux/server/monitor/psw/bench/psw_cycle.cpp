// The process-name agent's check cycle over many real processes, beside a
// bare walk of /proc that reads the same two files of every process.
//
//   bench_psw_cycle [processes]      (default 10000; run as root or with a
//                                     process limit that allows them)
//
// The benchmark starts the processes itself (forks that wait on a pipe and
// end with it, or with the benchmark), plus one target with a command line of
// its own, then measures CPU time (user and system) of:
//   walk        opendir /proc, read <pid>/stat and <pid>/cmdline of each
//   bind cycle  the first cycle of a check run: snapshot of every process,
//               binding the watched entry to the target, checking it
//   check cycle a later cycle: reading the bound process again
//   count cycle count mode (processnum 1): list and count the matches
// each the median of several runs (the walk and the two full cycles taken in
// turn, round after round), and prints the ratio to the walk.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "psw.h"
#include "vtq_testsignal.h"

namespace {

double cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double median_ms(int runs, const std::function<void()> &f) {
    std::vector<double> v;
    for (int i = 0; i < runs; ++i) {
        double t0 = cpu_ms();
        f();
        v.push_back(cpu_ms() - t0);
    }
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

size_t bare_walk() {
    DIR *d = opendir("/proc");
    if (d == nullptr) return 0;
    size_t n = 0;
    char buf[4100];
    char path[300];
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        for (const char *f : {"stat", "cmdline"}) {
            snprintf(path, sizeof path, "/proc/%s/%s", e->d_name, f);
            int fd = open(path, O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            if (read(fd, buf, sizeof buf) > 0) ++n;
            close(fd);
        }
    }
    closedir(d);
    return n;
}

}  // namespace

int main(int argc, char **argv) {
    int count = argc > 1 ? atoi(argv[1]) : 10000;
    if (count < 1) {
        fprintf(stderr, "usage: %s [processes]\n", argv[0]);
        return 2;
    }
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0) return 1;
    pid_t self = getpid();
    std::vector<pid_t> kids;
    kids.reserve(static_cast<size_t>(count) + 1);
    for (int i = 0; i < count; ++i) {
        pid_t p = fork();
        if (p < 0) {
            fprintf(stderr, "fork failed after %d processes\n", i);
            break;
        }
        if (p == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != self) _exit(0);
            close(pipefd[1]);
            char c;
            while (read(pipefd[0], &c, 1) < 0) {
            }
            _exit(0);
        }
        kids.push_back(p);
    }
    std::string targetname = "pswbench" + std::to_string(self);
    pid_t target = fork();
    if (target == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        execl("/bin/sleep", targetname.c_str(), "100000", static_cast<char *>(nullptr));
        _exit(127);
    }
    usleep(200 * 1000);

    PSW_INFO info;
    memset(&info, 0, sizeof info);
    info.getproccnt = PSW_PAGE_RECORDS;
    info.proc_count = 1;
    snprintf(info.pname_str[0].name, PSW_PNAME_SIZE, "%s*", targetname.c_str());
    g_pinfo = &info;
    static ICD_pent pent;

    size_t files = 0;
    bool bound_ok = true;
    std::vector<int> list(1 + PSW_PIDLIST_EXTRA, -1);
    int found = 0;
    // The walk, the bind cycle and the count cycle are taken in turn, round
    // after round, so that a slower or faster stretch of the machine falls on
    // all three alike; each figure is the median of its rounds.
    std::vector<double> walks, binds, counts;
    for (int round = 0; round < 7; ++round) {
        walks.push_back(median_ms(1, [&] { files = bare_walk(); }));
        binds.push_back(median_ms(1, [&] {
            memset(&pent, 0, sizeof pent);
            info.p_pent_str_top = &pent;
            PSW_THRDRSC rsc{nullptr, nullptr, nullptr};
            if (psw_try_create_proc_list(&rsc) != 0 || psw_set_pid(&pent, &rsc) != 0 || psw_check_pid(&pent) != 0)
                bound_ok = false;
            psw_free_proc_list(&rsc);
        }));
        counts.push_back(median_ms(1, [&] {
            if (psw_set_pid_list(list.data(), static_cast<int>(list.size()), 1, &found) != 0) bound_ok = false;
        }));
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    const double walk = median(walks), bind = median(binds), countc = median(counts);
    double check = median_ms(25, [&] {
        if (psw_check_pid(&pent) != 0) bound_ok = false;
    });

    printf("processes started: %zu (+1 target), /proc files read by the walk: %zu\n", kids.size(), files);
    printf("bare /proc walk : %8.2f ms CPU\n", walk);
    printf("bind cycle      : %8.2f ms CPU  ratio %.2f\n", bind, bind / walk);
    printf("check cycle     : %8.3f ms CPU  ratio %.4f\n", check, check / walk);
    printf("count cycle     : %8.2f ms CPU  ratio %.2f\n", countc, countc / walk);
    printf("target bound: %s (pid %d)\n", bound_ok && pent.pid == target ? "yes" : "NO", static_cast<int>(pent.pid));

    close(pipefd[1]);
    close(pipefd[0]);
    if (vtq::test::signal_child(target, SIGKILL)) waitpid(target, nullptr, 0);
    for (pid_t p : kids) waitpid(p, nullptr, 0);
    return bound_ok && pent.pid == target ? 0 : 1;
}
