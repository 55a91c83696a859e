// bench_api_handshake [-n RUNS]
// The cost of the API server's flood protections. An in-process server (the
// API libraries, an echo entry) listens on its Unix socket and on TCP
// 127.0.0.2; a peer connects from 127.0.0.3. Three configurations:
//   defaults     the connection slots and handshake time at their defaults
//   out of play  the same limits raised out of reach through the settings
//                (/root/apisv/limit/..., read from etc/vtq.conf)
//   flood        the defaults while 300 silent TCP connections from another
//                configured address (127.0.0.4) are held, those the server
//                closes opened again
// Each is timed over RUNS peer connections (connect, handshake, close:
// median and p99) and a warm request's round trip (16 bytes each way;
// median and p99 over 50 x RUNS) on the local socket and on an
// authenticated peer connection, in 5 rounds whose order of configurations
// turns; the ratios to the configuration without limits follow, and a bare
// TCP connect and close beside the handshake. Needs
// nothing but 127.0.0.0/8 on the loopback device.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_net.h"
#include "bench_stats.h"
#include "vtq_testtree.h"
#include "vtqapi_direct.h"
#include "vtqapicl.h"
#include "vtqapisv.h"
#include "vtqxml.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPayload = 16;
constexpr int kFlood = 300;
constexpr int kWarmPerRun = 50;
constexpr int kRounds = 5;

int echo(int, void *idata, int idatasize, void **odata, int *odatasize) {
    void *p = std::malloc(static_cast<size_t>(idatasize > 0 ? idatasize : 1));
    if (!p) return 0x8000020;
    if (idatasize > 0) std::memcpy(p, idata, static_cast<size_t>(idatasize));
    *odata = p;
    *odatasize = idatasize;
    return 0;
}

double us_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// Samples of one configuration, gathered over the rounds.
struct Samples {
    std::vector<double> connect, local, peer;
    int failed = 0;  // connections or requests that failed
    long flood_reopened = 0;
};

double p99(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(0.99 * static_cast<double>(v.size())))];
}

// 300 silent TCP connections from `from` to the server, held by a thread of
// their own; what the server closes is opened again (at most about 50 rounds
// a second).
class Flood {
public:
    void start(const std::string &from, int port) {
        port_ = port;
        inet_pton(AF_INET, from.c_str(), &src_);
        th_ = std::thread([this] { run(); });
    }
    long stop() {
        stop_ = true;
        if (th_.joinable()) th_.join();
        return reopened_;
    }
    ~Flood() { stop(); }

private:
    int open_one() const { return bench::connect_from(src_, "127.0.0.2", port_); }
    void run() {
        std::vector<pollfd> fds(kFlood);
        for (auto &p : fds) p = {open_one(), static_cast<short>(POLLIN | POLLRDHUP), 0};
        while (!stop_) {
            poll(fds.data(), fds.size(), 100);
            bool again = false;
            for (auto &p : fds) {
                if (p.fd >= 0 && p.revents == 0) continue;
                if (p.fd >= 0) close(p.fd);
                p.fd = open_one();
                if (p.fd >= 0) ++reopened_;
                again = true;
            }
            if (again) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        for (auto &p : fds)
            if (p.fd >= 0) close(p.fd);
    }

    int port_ = 0;
    in_addr src_{};
    std::thread th_;
    std::atomic<bool> stop_{false};
    std::atomic<long> reopened_{0};
};

// Writes the configuration (with `limits`, the body of <apisv><limit>, when
// given), loads it and starts the server; runs the pass; stops everything.
bool pass(const vtq::test::InstallTree &tree, const std::string &limits, bool flood, int runs, Samples *f) {
    tree.write_config("<all><path>" + tree.dir() + "</path></all>" +
                      (limits.empty() ? std::string() : "<apisv><limit>" + limits + "</limit></apisv>"));
    if (xmllib_load_config() != 0) {
        std::fprintf(stderr, "configuration not loaded\n");
        return false;
    }
    vtq::api::ServerOptions o;
    o.unix_path = tree.path("work/bench.sock");
    o.tcp_addr = "127.0.0.2";
    o.peer_allowed = [](const sockaddr_storage &ss) {
        if (ss.ss_family != AF_INET) return false;
        uint32_t a = ntohl(reinterpret_cast<const sockaddr_in &>(ss).sin_addr.s_addr);
        return a == 0x7f000003 || a == 0x7f000004;
    };
    if (vtq::api::apisv_init_ex(echo, CONN_MODE_IB, o) != 0) {
        xmllib_unload_config();
        std::fprintf(stderr, "server not started\n");
        return false;
    }
    int port = vtq::api::apisv_tcp_port();
    Flood fl;
    if (flood) {
        fl.start("127.0.0.4", port);
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the whole flood reached the server
    }
    // Handshake cost: connect, handshake, close; the first tenth warms up.
    for (int i = -(runs / 10 + 1); i < runs; ++i) {
        APICL_HANDLE h = nullptr;
        auto t0 = Clock::now();
        int rc = apicl_connect_tcp("127.0.0.2", port, "127.0.0.3", CONN_MODE_IB, &h);
        if (rc == 0) apicl_close(h);
        double us = us_since(t0);
        if (rc != 0) ++f->failed;
        else if (i >= 0) f->connect.push_back(us);
    }
    // Warm round trips on one local and one peer connection.
    unsigned char in[kPayload], out[kPayload];
    std::memset(in, 0x5a, sizeof in);
    auto warm = [&](APICL_HANDLE h, bool talk, std::vector<double> *v) {
        for (int i = 0; i < runs * kWarmPerRun + runs; ++i) {
            int osize = sizeof out;
            auto t0 = Clock::now();
            int rc = talk ? apicl_rc_talk(h, in, kPayload, out, &osize) : apicl_request(h, 1, in, kPayload, out, &osize);
            double us = us_since(t0);
            if (rc != 0 || osize != kPayload) {
                ++f->failed;
                return;
            }
            if (i >= runs) v->push_back(us);  // the first RUNS warm it up
        }
    };
    APICL_HANDLE hl = nullptr, hp = nullptr;
    if (apicl_connect_unix(o.unix_path.c_str(), CONN_MODE_IB, &hl) == 0) {
        warm(hl, false, &f->local);
        apicl_close(hl);
    } else {
        ++f->failed;
    }
    if (apicl_connect_tcp("127.0.0.2", port, "127.0.0.3", CONN_MODE_IB, &hp) == 0) {
        warm(hp, true, &f->peer);
        apicl_close(hp);
    } else {
        ++f->failed;
    }
    if (flood) f->flood_reopened += fl.stop();
    apisv_term();
    xmllib_unload_config();
    return true;
}

// The same connections without the API: a plain TCP connect from
// 127.0.0.3 to a listener on 127.0.0.2 whose thread accepts and closes, and
// the client's close after the listener's.
bool bare_connects(int runs, std::vector<double> *v) {
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
    socklen_t len = sizeof a;
    if (l < 0 || bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(l, 128) != 0 ||
        getsockname(l, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        if (l >= 0) close(l);
        return false;
    }
    std::thread acceptor([l] {
        for (;;) {
            int c = accept(l, nullptr, nullptr);
            if (c < 0) return;
            close(c);
        }
    });
    bool ok = true;
    for (int i = -(runs / 10 + 1); i < runs && ok; ++i) {
        auto t0 = Clock::now();
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in src{};
        src.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.3", &src.sin_addr);
        char c;
        ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&src), sizeof src) == 0 &&
             connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && read(fd, &c, 1) == 0;
        if (fd >= 0) close(fd);
        if (ok && i >= 0) v->push_back(us_since(t0));
    }
    shutdown(l, SHUT_RDWR);  // ends the acceptor's accept
    acceptor.join();
    close(l);
    return ok;
}

struct Figures {
    bench::Stats connect, local, peer;
    double connect_p99, local_p99, peer_p99;
};

Figures figures(const Samples &s) {
    return {bench::stats(s.connect), bench::stats(s.local), bench::stats(s.peer),
            p99(s.connect),          p99(s.local),          p99(s.peer)};
}

void print(const char *name, const Samples &s) {
    Figures f = figures(s);
    // a connect whose first packet found the listen queue full waits for its retry (1 s)
    long slow = std::count_if(s.connect.begin(), s.connect.end(), [](double us) { return us >= 1e6; });
    std::printf("%-12s connect+handshake+close: median %7.1f us  p99 %8.1f us  over 1 s: %ld | warm local: median "
                "%5.1f us  p99 %6.1f us | warm peer: median %5.1f us  p99 %6.1f us | failed %d\n",
                name, f.connect.median, f.connect_p99, slow, f.local.median, f.local_p99, f.peer.median, f.peer_p99,
                s.failed);
}

void ratios(const char *name, const Samples &s, const Samples &base) {
    Figures f = figures(s), b = figures(base);
    std::printf("ratio %-9s / out of play: connect %.2f (p99 %.2f) | warm local %.2f (p99 %.2f) | warm peer %.2f "
                "(p99 %.2f)\n",
                name, f.connect.median / b.connect.median, f.connect_p99 / b.connect_p99,
                f.local.median / b.local.median, f.local_p99 / b.local_p99, f.peer.median / b.peer.median,
                f.peer_p99 / b.peer_p99);
}

}  // namespace

int main(int argc, char **argv) {
    int runs = 300;
    if (!bench::runs_option(argc, argv, "bench_api_handshake", &runs)) return 1;
    // 300 flood sockets and the server's own: more than the usual 1024 descriptors
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < 4096 && rl.rlim_max >= 4096) {
        rl.rlim_cur = 4096;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    vtq::test::InstallTree tree;
    std::string key(32, '\0');
    std::ifstream("/dev/urandom", std::ios::binary).read(key.data(), 32);
    tree.write_file("etc/cluster.key", key, 0600);
    if (xmllib_init("bench") != 0) return 1;
    const std::string no_limits =
        "<local>100000</local><pending>100000</pending><pendingsource>100000</pendingsource>"
        "<peer>100000</peer><handshake>3600</handshake>";
    // The passes in rounds, their order turned each round, so that a machine
    // whose load changes during the run weighs on all three alike.
    Samples def, none, flood;
    std::vector<double> bare;
    struct Pass {
        const char *limits;
        bool flood;
        Samples *s;
    } passes[] = {{"", false, &def}, {nullptr, false, &none}, {"", true, &flood}};
    passes[1].limits = no_limits.c_str();
    bool ok = true;
    for (int r = 0; r < kRounds && ok; ++r)
        for (int k = 0; k < 3 && ok; ++k) {
            const Pass &p = passes[(r + k) % 3];
            ok = pass(tree, p.limits, p.flood, runs / kRounds, p.s);
        }
    for (int r = 0; r < kRounds && ok; ++r) ok = bare_connects(runs / kRounds, &bare);
    xmllib_term();
    if (!ok || def.connect.empty() || none.connect.empty() || flood.connect.empty() || def.local.empty() ||
        none.local.empty() || flood.local.empty() || def.peer.empty() || none.peer.empty() || flood.peer.empty() ||
        bare.empty()) {
        std::fprintf(stderr, "bench_api_handshake: a pass failed\n");
        return 1;
    }
    std::printf("runs: %d connections and %d warm requests per configuration and kind, in %d rounds\n",
                runs / kRounds * kRounds, runs / kRounds * kWarmPerRun * kRounds, kRounds);
    print("defaults", def);
    print("out of play", none);
    print("flood", flood);
    std::printf("flood: %d silent connections held from 127.0.0.4, %ld opened again after the server closed them\n",
                kFlood, flood.flood_reopened);
    ratios("defaults", def, none);
    ratios("flood", flood, none);
    bench::Stats b = bench::stats(bare);
    std::printf("bare TCP connect+close (no handshake): median %.1f us  p99 %.1f us; ratio defaults/bare: %.2f\n",
                b.median, p99(bare), figures(def).connect.median / b.median);
    return 0;
}
