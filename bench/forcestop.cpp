// Delay that a forced stop adds to every failover: vtqforcestop in stop mode
// with the AWS method against the stand-in cloud service (vtqcloudsim over
// HTTP on the loopback), from the program's start until the stop request
// reaches the service and until its exit, beside the start and end of a
// program that does nothing (/bin/true); medians, 90th percentiles and
// ratios.
//
//   bench_forcestop [-n RUNS]   (root; a release build gives the real figures)
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_stats.h"
#include "vtq_testconf.h"
#include "vtq_testhelp.h"
#include "vtq_testtree.h"

namespace {

using Clock = std::chrono::steady_clock;

long long epoch_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Runs argv to its end; the microseconds from fork to the reaped exit and
// the exit code; *started: the wall-clock time of the fork (epoch us).
double timed_run(const std::vector<std::string> &argv, int *code, long long *started) {
    std::vector<char *> a;
    for (const auto &s : argv) a.push_back(const_cast<char *>(s.c_str()));
    a.push_back(nullptr);
    *started = epoch_us();
    auto t0 = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        execv(a[0], a.data());
        _exit(127);
    }
    if (pid < 0) return -1;
    int st = 0;
    waitpid(pid, &st, 0);
    auto t1 = Clock::now();
    *code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return std::chrono::duration<double, std::micro>(t1 - t0).count();
}

// The "time_ms" of the last request line of the service's record.
long long last_request_ms(const std::string &record) {
    auto lines = vtq::test::file_lines(record);
    if (lines.empty()) return -1;
    auto p = lines.back().find("\"time_ms\":");
    if (p == std::string::npos) return -1;
    return std::atoll(lines.back().c_str() + p + 10);
}

}  // namespace

int main(int argc, char **argv) {
    int runs = 30;
    if (!bench::runs_option(argc, argv, "bench_forcestop", &runs)) return 2;
    if (geteuid() != 0) {
        std::fprintf(stderr, "bench_forcestop: run as root\n");
        return 2;
    }
#if defined(__SANITIZE_ADDRESS__)
    std::printf("note: built with AddressSanitizer; build without VTQ_SANITIZE for real figures\n");
#endif
    vtq::test::InstallTree tree;
    tree.install_program("vtqforcestop");
    tree.install_program("vtqshm");
    std::string record = tree.path("work/cloudsim.record");
    vtq::test::Child sim;
    if (!sim.start({vtq::test::built_bin_dir() + "/vtqcloudsim", "--record", record})) {
        std::fprintf(stderr, "bench_forcestop: vtqcloudsim did not start\n");
        return 1;
    }
    auto created = vtq::test::shell(tree.path("bin/vtqshm") + " create --force", std::chrono::seconds(30));
    if (created.status != 0) {
        std::fprintf(stderr, "bench_forcestop: vtqshm create failed: %s\n", created.output.c_str());
        return 1;
    }
    vtq::test::ConfigKeys k;
    k.set("/root/all/path", tree.dir());
    k.set("/root/cluster/cloud/service/url", "http://127.0.0.1:" + std::to_string(sim.port));
    k.set("/root/forcestop/env", "aws");
    k.set("/root/forcestop/aws/parameters/action", "stop");
    k.set("/root/forcestop/aws/parameters/commandopt/force", "0");
    k.set("/root/forcestop/aws/exec/timeout", "10");
    k.set("/root/server@s2/aws/instanceid", "i-0bench");
    k.set("/root/server@s2/aws/region", "eu-test-1");
    tree.write_config(k.xml());
    std::vector<std::string> cmd{tree.path("bin/vtqforcestop"), "--stop", "-n", "fence1", "-s", "s2"};

    int code = 0;
    long long started = 0;
    timed_run(cmd, &code, &started);  // warm the page cache
    if (code != 0) {
        std::fprintf(stderr, "bench_forcestop: vtqforcestop ended with %d, not 0\n", code);
        return 1;
    }
    std::vector<double> to_request, to_exit, bare;
    for (int i = 0; i < runs; ++i) {
        double us = timed_run(cmd, &code, &started);
        long long req_ms = last_request_ms(record);
        if (code != 0 || req_ms < 0) {
            std::fprintf(stderr, "bench_forcestop: run %d ended with %d (request %lld)\n", i, code, req_ms);
            return 1;
        }
        to_exit.push_back(us);
        to_request.push_back(static_cast<double>(req_ms * 1000 - started));
        bare.push_back(timed_run({"/bin/true"}, &code, &started));
    }
    bench::Stats r = bench::stats(to_request), e = bench::stats(to_exit), b = bench::stats(bare);
    std::printf("runs: %d   method: aws stop against vtqcloudsim (HTTP, loopback)\n", runs);
    std::printf("%-40s %12s %12s\n", "", "median ms", "p90 ms");
    std::printf("%-40s %12.2f %12.2f\n", "start -> stop request at the service", r.median / 1000, r.p90 / 1000);
    std::printf("%-40s %12.2f %12.2f\n", "start -> exit of vtqforcestop", e.median / 1000, e.p90 / 1000);
    std::printf("%-40s %12.2f %12.2f\n", "start -> exit of /bin/true", b.median / 1000, b.p90 / 1000);
    std::printf("ratio request / bare start: %.1f (median)  %.1f (p90)\n", r.median / b.median, r.p90 / b.p90);
    std::printf("ratio exit / bare start:    %.1f (median)  %.1f (p90)\n", e.median / b.median, e.p90 / b.p90);
    std::printf("(the service's request time has millisecond resolution)\n");
    return 0;
}
