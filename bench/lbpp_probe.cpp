// Probes per second that the probe-port listener accepts and closes, beside
// a bare accept-and-close loop on the same lab in the same run, their ratio,
// and the longest gap between two heartbeat ticks seen during the flood.
//
// Two lab servers with networks of their own: the agent activates the
// resource on s1, and s2 connects and disconnects as fast as it can for the
// given time (vtqtestport flood). The same flood then goes to a bare loop
// (vtqtestport accept) on s1. Needs root and iproute2. SIGINT or SIGTERM
// ends it early: the lab is destroyed, the exit code is 128 + the signal.
//
//   bench_lbpp_probe [--seconds S]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "vtq_testlab.h"

namespace {

using Clock = std::chrono::steady_clock;

const char *kPort = "34567";
const char *kBarePort = "34569";

// The tick of the record (offset 0, 8 bytes, machine order) from the table
// tool's hex, which leaves out trailing zero bytes.
long long tick_of(std::string hex) {
    size_t nl = hex.rfind('\n');
    if (nl != std::string::npos) hex = hex.substr(nl + 1);
    if (hex.size() < 16) hex.append(16 - hex.size(), '0');
    unsigned char b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(std::strtol(hex.substr(2 * i, 2).c_str(), nullptr, 16));
    long long t;
    std::memcpy(&t, b, 8);
    return t;
}

long count_after(const std::string &out, const std::string &word) {
    size_t p = out.find(word);
    return p == std::string::npos ? -1 : std::atol(out.c_str() + p + word.size());
}

}  // namespace

int main(int argc, char **argv) {
    vtq::test::take_interrupts();
    int seconds = 10;
    for (int i = 1; i + 1 < argc; i += 2)
        if (std::string(argv[i]) == "--seconds") seconds = std::max(1, std::atoi(argv[i + 1]));
    if (geteuid() != 0) {
        std::fprintf(stderr, "bench_lbpp_probe: needs root (lab namespaces)\n");
        return 2;
    }
    auto stopped = [] { return vtq::test::interrupted() != 0; };
    auto stop_code = [] { return 128 + vtq::test::interrupted(); };
    const std::string desc = std::string("cluster bench\nnetwork netns\nserver s1\nserver s2\n") +
                             "set /root/resource/lbpp/act/timeout 10\nset /root/resource/lbpp/deact/timeout 5\n"
                             "group g1\nresource g1 lbpp r1\n"
                             "set /root/resource/lbpp@r1/parameters/port " + kPort + "\n"
                             "set /root/resource/lbpp@r1/parameters/timeout 60\n"
                             "set /root/resource/lbpp@r1/parameters/backlog 128\n";
    vtq::test::TestLab lab;
    if (!lab.create("benchlbpp", desc, vtq::test::built_bin_dir())) {
        if (stopped()) return stop_code();
        std::fprintf(stderr, "bench_lbpp_probe: lab not created: %s\n", lab.error().c_str());
        return 1;
    }
    const std::string ms = std::to_string(seconds * 1000);
    const std::string flood = std::string("vtqtestport flood 10.99.0.1 ");

    if (lab.exec("s1", "vtqlbpp --active -r r1 -g g1").status != 0) {
        std::fprintf(stderr, "bench_lbpp_probe: activation failed\n");
        return 1;
    }
    std::string listener_out;
    std::thread t([&] { listener_out = lab.exec("s2", flood + kPort + " " + ms).output; });
    long long last = tick_of(lab.shm_get("s1", "rsc r1 free"));
    auto last_change = Clock::now(), start = Clock::now();
    double longest = 0;
    while (std::chrono::duration<double>(Clock::now() - start).count() < seconds + 0.5 && !stopped()) {
        long long tk = tick_of(lab.shm_get("s1", "rsc r1 free"));
        if (tk != last) {
            longest = std::max(longest, std::chrono::duration<double>(Clock::now() - last_change).count());
            last_change = Clock::now();
            last = tk;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    t.join();
    longest = std::max(longest, std::chrono::duration<double>(Clock::now() - last_change).count());
    lab.exec("s1", "vtqlbpp --deactive -r r1 -g g1");
    if (stopped()) return stop_code();

    vtq::test::LabRun bare;
    vtq::test::LabRunOptions opt;
    opt.ready_signal = 0;
    opt.ready_word = "ready";
    opt.ready_timeout = 30;
    if (!bare.start(lab, "s1", {"vtqtestport", "accept", kBarePort, std::to_string(seconds * 1000 + 3000)}, opt)) {
        std::fprintf(stderr, "bench_lbpp_probe: bare loop did not start: %s\n", bare.output().c_str());
        return 1;
    }
    std::string bare_out = lab.exec("s2", flood + kBarePort + " " + ms).output;
    bare.wait_status(std::chrono::seconds(30));
    if (stopped()) return stop_code();

    long listener_n = count_after(listener_out, "connections ");
    long bare_n = count_after(bare_out, "connections ");
    long bare_accepted = count_after(bare.output(), "accepted ");
    double lps = static_cast<double>(listener_n) / seconds;
    double bps = static_cast<double>(bare_n) / seconds;
    std::printf("flood of %d s from s2 to s1, connect and close\n", seconds);
    std::printf("  listener vtqlbppp: %10.0f probes/s (%ld connections)\n", lps, listener_n);
    std::printf("  bare accept loop: %10.0f probes/s (%ld connections, %ld accepted)\n", bps, bare_n, bare_accepted);
    std::printf("  ratio listener/bare: %.2f\n", bps > 0 ? lps / bps : 0.0);
    std::printf("  longest gap between heartbeat ticks during the flood: %.1f s\n", longest);
    return 0;
}
