// Time until the other servers of a lab publish a killed LAN heartbeat agent
// down, beside the configured time-out of the same run.
//
// Three lab servers with networks of their own run vtqlankhb; once all see
// each other, s3's agent is killed (SIGKILL: no stop, no notice) and s1 and
// s2 are polled until both publish s3 offline. Prints the time-out, the
// measured time and their ratio for each round, and their spread over the
// rounds. Needs root and iproute2.
//
// The receivers look at their peers once per heartbeat interval, so where
// in that period the kill falls decides up to one interval of the measured
// time. Each kill comes at a random moment within one interval (after two
// whole ones), so the rounds sample the phase rather than repeat one; the
// delay of each is printed, and --seed repeats a run's delays.
// SIGINT or SIGTERM ends it early: the lab is destroyed, the exit code is
// 128 + the signal's number.
//
//   bench_lankhb_down [--timeout MS] [--interval MS] [--rounds N] [--seed S]
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_stats.h"
#include "vtq_testlab.h"
#include "vtq_testlankhb.h"

int main(int argc, char **argv) {
    vtq::test::take_interrupts();
    int timeout_ms = 5000, interval_ms = 500, rounds = 10;
    unsigned seed = std::random_device{}();
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i];
        int v = std::atoi(argv[i + 1]);
        if (k == "--timeout") timeout_ms = v;
        else if (k == "--interval") interval_ms = v;
        else if (k == "--rounds") rounds = v;
        else if (k == "--seed") seed = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
    }
    if (rounds < 1) rounds = 1;
    if (interval_ms < 1) interval_ms = 1;
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> phase(0, interval_ms - 1);
    std::vector<double> downs, ratios;
    if (geteuid() != 0) {
        std::fprintf(stderr, "bench_lankhb_down: needs root (lab namespaces)\n");
        return 2;
    }
    lanlab::Lab lab(vtq::test::built_bin_dir(), timeout_ms, interval_ms);
    // Leaving main destroys the lab; an interrupted run ends with 128 + signal.
    auto stopped = [] { return vtq::test::interrupted() != 0; };
    auto stop_code = [] { return 128 + vtq::test::interrupted(); };
    if (stopped()) return stop_code();
    if (!lab.created()) {
        std::fprintf(stderr, "bench_lankhb_down: lab not created: %s\n", lab.error().c_str());
        return 1;
    }
    auto seen = [&](const char *server, const char *state) {
        return lab.get(server, "hb lan1 sv 2") == state;
    };
    for (const char *s : {"s1", "s2", "s3"}) {
        lab.set_clstat(s, 1);
        if (!lab.start(s)) {
            if (stopped()) return stop_code();
            std::fprintf(stderr, "bench_lankhb_down: agent on %s did not start\n", s);
            return 1;
        }
        lab.signal(s, SIGUSR2);
    }
    std::printf("heartbeat time-out %d ms, interval %d ms; each kill at a random phase of the interval (seed %u)\n",
                timeout_ms, interval_ms, seed);
    std::printf("%-6s %12s %12s %12s %8s\n", "round", "timeout_ms", "phase_ms", "down_ms", "ratio");
    for (int r = 1; r <= rounds; ++r) {
        if (!lanlab::wait_for([&] { return seen("s1", "1") && seen("s2", "1"); }, std::chrono::seconds(120))) {
            if (stopped()) return stop_code();
            std::fprintf(stderr, "bench_lankhb_down: s3 not online on s1 and s2\n");
            return 1;
        }
        const int at = phase(rng);
        std::this_thread::sleep_for(std::chrono::milliseconds(2 * interval_ms + at));
        if (stopped()) return stop_code();
        auto t0 = std::chrono::steady_clock::now();
        lab.kill_agent("s3");
        bool d1 = false, d2 = false;
        double t1 = 0, t2 = 0;
        auto end = t0 + std::chrono::seconds(120 + timeout_ms / 1000 * 3);
        while ((!d1 || !d2) && std::chrono::steady_clock::now() < end && !stopped()) {
            auto now = [&] {
                return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            };
            if (!d1 && seen("s1", "2")) d1 = true, t1 = now();
            if (!d2 && seen("s2", "2")) d2 = true, t2 = now();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (stopped()) return stop_code();
        if (!d1 || !d2) {
            std::fprintf(stderr, "bench_lankhb_down: s3 not published down\n");
            return 1;
        }
        double down = t1 > t2 ? t1 : t2;
        std::printf("%-6d %12d %12d %12.0f %8.2f\n", r, timeout_ms, at, down, down / timeout_ms);
        downs.push_back(down);
        ratios.push_back(down / timeout_ms);
        std::fflush(stdout);
        if (r < rounds && (!lab.start("s3") || (lab.signal("s3", SIGUSR2), false))) {
            if (stopped()) return stop_code();
            std::fprintf(stderr, "bench_lankhb_down: agent on s3 did not restart\n");
            return 1;
        }
    }
    bench::Spread d = bench::spread(downs), q = bench::spread(ratios);
    std::printf("spread over %d rounds: down_ms min %.0f, median %.0f, max %.0f (%.0f ms apart); ratio %.2f / %.2f / %.2f\n",
                rounds, d.min, d.median, d.max, d.max - d.min, q.min, q.median, q.max);
    for (const char *s : {"s1", "s2"}) lab.stop(s);
    return stopped() ? stop_code() : 0;
}
