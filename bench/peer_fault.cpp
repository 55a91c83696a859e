// Status answers while one server fails: on a three-server lab with
// networks of their own, s3's information base server is frozen (SIGSTOP),
// its link cut, or it is killed; meanwhile 8 clients ask s1 and s2 for the
// server status (44, all servers) and the group status (24) over their
// local sockets, and one client asks vtqrstd on s1 for the cluster status
// (1001; the daemon serves one loopback connection). For each request and
// server: the first answer after the fault (the caches dropped at the fault),
// then median, p99 and max over the requests started after that answer, to
// the end of the run, beside the configured talk time-out; the same with no
// fault first. "count" is every request of the run, "lost" those that got no
// answer.
//
// Needs root (lab namespaces) and iproute2. A release build gives the
// figures that matter (cmake -DVTQ_SANITIZE=OFF). SIGINT or SIGTERM ends it
// early: the lab is destroyed, the exit code is 128 + the signal's number.
//
//   bench_peer_fault [--seconds S] [--clients C] [--timeout T]
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vtq_testconf.h"
#include "vtq_testhelp.h"
#include "vtq_testlab.h"
#include "vtq_testrstd.h"
#include "vtq_testsignal.h"
#include "vtqapi_direct.h"
#include "vtqapicl.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Sample {
    double at_ms;       // start, from the fault
    double latency_ms;  // to the answer
    bool ok;            // answered (any result of the server counts; a lost connection does not)
};

struct Series {
    std::mutex mu;
    std::vector<Sample> samples;
    void add(Sample s) {
        std::lock_guard<std::mutex> lk(mu);
        samples.push_back(s);
    }
};

double pct(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

void report(const std::string &fault, const std::string &name, Series &s) {
    std::lock_guard<std::mutex> lk(s.mu);
    if (s.samples.empty()) {
        std::printf("%-8s %-16s %8s\n", fault.c_str(), name.c_str(), "none");
        return;
    }
    std::sort(s.samples.begin(), s.samples.end(), [](const Sample &a, const Sample &b) { return a.at_ms < b.at_ms; });
    // The rest: requests started once the first answer was in (after the
    // first failed talk, when there is a fault).
    const double first_end = s.samples[0].at_ms + s.samples[0].latency_ms;
    std::vector<double> rest;
    int lost = 0;
    for (size_t i = 0; i < s.samples.size(); ++i) {
        lost += s.samples[i].ok ? 0 : 1;
        if (i > 0 && s.samples[i].at_ms >= first_end) rest.push_back(s.samples[i].latency_ms);
    }
    std::printf("%-8s %-16s %10.1f %10.2f %10.2f %10.1f %8zu %6d\n", fault.c_str(), name.c_str(),
                s.samples[0].latency_ms, pct(rest, 0.5), pct(rest, 0.99),
                rest.empty() ? 0.0 : *std::max_element(rest.begin(), rest.end()), s.samples.size(), lost);
}

}  // namespace

int main(int argc, char **argv) {
    int seconds = 30, clients = 8, timeout = 10;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i];
        int v = std::atoi(argv[i + 1]);
        if (k == "--seconds") seconds = v;
        else if (k == "--clients") clients = v;
        else if (k == "--timeout") timeout = v;
    }
    vtq::test::take_interrupts();
    if (seconds < 1 || clients < 1 || timeout < 1) {
        std::fprintf(stderr, "usage: bench_peer_fault [--seconds S] [--clients C] [--timeout T]\n");
        return 2;
    }
    if (geteuid() != 0) {
        std::fprintf(stderr, "bench_peer_fault: needs root (lab namespaces)\n");
        return 2;
    }
    auto stopped = [] { return vtq::test::interrupted() != 0; };
    auto stop_code = [] { return 128 + vtq::test::interrupted(); };

    vtq::test::TestLab lab;
    std::map<std::string, std::unique_ptr<vtq::test::LabRun>> runs;  // stopped before the lab goes
    struct StopRuns {
        std::map<std::string, std::unique_ptr<vtq::test::LabRun>> &runs;
        ~StopRuns() {
            if (runs.count("s3vtqibsv") != 0) vtq::test::signal_child(runs["s3vtqibsv"]->program_pid(), SIGCONT);
            for (auto &r : runs) r.second->kill_program();
        }
    } stop_runs{runs};
    if (!lab.prepare("vtqbenchfault", vtq::test::built_bin_dir())) return 1;
    int http_port = vtq::test::free_port_both_loopbacks(), rstd_port = vtq::test::free_port_both_loopbacks();
    while (rstd_port == http_port) rstd_port = vtq::test::free_port_both_loopbacks();
    std::ostringstream d;
    d << "cluster bench\nnetwork netns\nserver s1\nserver s2\nserver s3\nheartbeat lankhb hb1\n"
      << "set /root/cluster/heartbeat/timeout 5000\n"
      << "set /root/cluster/api/timeout " << timeout << "\nset /root/ibsv/apiconnto 3\n";
    for (int g = 0; g < 4; ++g) {
        std::string gn = "g";
        gn += std::to_string(g);
        d << "group " << gn << "\n";
        for (const char *k : {"type", "start", "failback", "failover"}) d << "set /root/group@" << gn << "/" << k << " 1\n";
    }
    auto settings = vtq::test::rstd_lab_settings(http_port, rstd_port);
    settings.set("/root/rstd/log/level", "1");
    d << settings.lab_lines();
    if (!lab.create(d.str())) {
        if (stopped()) return stop_code();
        std::fprintf(stderr, "bench_peer_fault: the lab could not be made: %s\n", lab.error().c_str());
        return 1;
    }
    for (const char *on : {"s1", "s2", "s3"}) {
        for (const char *s : {"s1", "s2", "s3"}) lab.exec(on, std::string("vtqshm set server ") + s + " state 1");
        lab.exec(on, "vtqshm set node waitstat 1");
    }
    auto start = [&](const std::string &server, const char *prog, const std::vector<std::string> &env) {
        vtq::test::LabRunOptions opt;
        opt.env = env;
        opt.out = "/dev/null";
        auto r = std::make_unique<vtq::test::LabRun>();
        bool up = r->start(lab, server, {prog}, opt);
        runs[server + prog] = std::move(r);
        if (!up) std::fprintf(stderr, "bench_peer_fault: %s did not start on %s\n", prog, server.c_str());
        return up;
    };
    auto ibsv = [&](const std::string &s) { return runs[s + "vtqibsv"].get(); };
    for (const char *s : {"s1", "s2", "s3"})
        if (!start(s, "vtqibsv", {})) return stopped() ? stop_code() : 1;
    const std::string fake = lab.base() + "/fakenode";
    mkdir(fake.c_str(), 0700);
    std::ofstream(fake + "/node") << "#!/bin/sh\nexec sleep 3600\n";
    chmod((fake + "/node").c_str(), 0700);
    const char *path = getenv("PATH");
    if (!start("s1", "vtqrstd", {"PATH=" + fake + ":" + (path != nullptr ? path : "/usr/bin:/bin")}))
        return stopped() ? stop_code() : 1;
    // vtqrstd listens on the loopback of s1's own network: the connection is
    // made from a thread that joined that network (a thread's namespace is
    // its own; the socket keeps it).
    vtq::test::RstdClient rest;
    std::string s1_netns;
    {
        std::ifstream net(lab.dir() + "/lab.net");
        for (std::string kw, name, ns; net >> kw;) {
            if (kw == "server" && net >> name >> ns && name == "s1") s1_netns = "/run/netns/" + ns;
            std::getline(net, kw);
        }
    }
    bool connected = false;
    std::thread([&] {
        int fd = open(s1_netns.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        if (setns(fd, CLONE_NEWNET) == 0) connected = rest.connect(rstd_port, std::chrono::seconds(10));
        close(fd);
    }).join();
    if (!connected) {
        std::fprintf(stderr, "bench_peer_fault: no loopback connection to vtqrstd\n");
        return 1;
    }
    apicl_init("bench");
    apicl_settout(timeout * 4 + 10);  // this program waits longer than the daemons; it measures them

    auto request = [&](const std::string &server, int code) {
        APICL_HANDLE h = nullptr;
        std::string sock = lab.tree(server) + "/work/ibsv.sock";
        if (apicl_connect_unix(sock.c_str(), CONN_MODE_IB, &h) != 0) return false;
        std::vector<unsigned char> in(256, 0), out(1 << 20);
        if (code == 24) in[0] = 'g', in[1] = '0';
        int size = static_cast<int>(out.size());
        int r = apicl_request(h, code, in.data(), static_cast<int>(in.size()), out.data(), &size);
        apicl_close(h);
        return r == 0 || r > 0x7FFFFFF;
    };

    std::printf("lab: 3 servers (own networks), talk time-out %d s, connect time-out 3 s, back-off 5 s; "
                "%d clients, %d s per fault\n",
                timeout, clients, seconds);
    std::printf("%-8s %-16s %10s %10s %10s %10s %8s %6s\n", "fault", "request", "first_ms", "median_ms", "p99_ms",
                "max_ms", "count", "lost");

    const char *faults[] = {"none", "frozen", "cut", "killed"};
    for (const char *fault : faults) {
        if (stopped()) return stop_code();
        const std::string f = fault;
        // The fault, then the caches dropped, so that the first requests talk.
        if (f == "frozen") vtq::test::signal_child(ibsv("s3")->program_pid(), SIGSTOP);
        if (f == "cut") vtq::test::shell(lab.bin() + "/vtqlab cut " + lab.dir() + " s3", vtq::test::kSlowCommandLimit);
        if (f == "killed") {
            ibsv("s3")->kill_program();
            runs.erase("s3vtqibsv");
        }
        for (const char *s : {"s1", "s2"}) request(s, 88);
        const auto t0 = Clock::now();
        const auto end = t0 + std::chrono::seconds(seconds);
        std::map<std::string, Series> series;
        const std::vector<std::pair<std::string, int>> kinds = {{"s1", 44}, {"s1", 24}, {"s2", 44}, {"s2", 24}};
        for (const auto &k : kinds) series[k.first + " " + std::to_string(k.second)];
        series["s1 1001 (rstd)"];
        std::vector<std::thread> threads;
        std::atomic<int> next{0};
        for (int c = 0; c < clients; ++c)
            threads.emplace_back([&] {
                while (Clock::now() < end && !stopped()) {
                    const auto &k = kinds[static_cast<size_t>(next++) % kinds.size()];
                    const auto a = Clock::now();
                    bool ok = request(k.first, k.second);
                    const auto b = Clock::now();
                    series.at(k.first + " " + std::to_string(k.second)).add(
                        {std::chrono::duration<double, std::milli>(a - t0).count(),
                         std::chrono::duration<double, std::milli>(b - a).count(), ok});
                }
            });
        threads.emplace_back([&] {
            while (Clock::now() < end && !stopped()) {
                const auto a = Clock::now();
                std::string ans = rest.ask(1001);
                const auto b = Clock::now();
                series.at("s1 1001 (rstd)").add({std::chrono::duration<double, std::milli>(a - t0).count(),
                                              std::chrono::duration<double, std::milli>(b - a).count(),
                                              ans.find("\"code\":0,") != std::string::npos});
            }
        });
        for (auto &t : threads) t.join();
        for (auto &s : series) report(f, s.first, s.second);
        // Undo the fault for the next one.
        if (f == "frozen") vtq::test::signal_child(ibsv("s3")->program_pid(), SIGCONT);
        if (f == "cut") vtq::test::shell(lab.bin() + "/vtqlab restore " + lab.dir() + " s3", vtq::test::kSlowCommandLimit);
        std::this_thread::sleep_for(std::chrono::seconds(6));  // past the back-off window
    }
    std::printf("goal: with a fault, no answer later than the talk time-out + 1 s (%d ms); median < 10 ms and "
                "p99 < 100 ms after the first failed talk\n",
                timeout * 1000 + 1000);
    rest.close();
    apicl_term("bench");
    return stopped() ? stop_code() : 0;
}
