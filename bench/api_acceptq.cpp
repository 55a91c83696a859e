// bench_api_acceptq [-n RUNS]
// A peer's fresh connection while floods larger than the listen queue are
// held. An in-process API server (the API libraries, an echo entry, the
// connection slots at their defaults) listens on TCP 127.0.0.2 and admits
// 127.0.0.3 to 127.0.0.7; a peer connects from 127.0.0.3 (a privileged
// port, as servers do) with the handshake, and closes. The floods are
// silent connections from 127.0.0.4 (one address) or from 127.0.0.4 to
// 127.0.0.7 (four), held by one thread that opens again at once whatever
// the server closes. For each flood: the median and the longest of RUNS
// peer connections, how many took 0.5 s or more, and the connections the
// flood opened again per second (the rate at which the server takes them
// off its queue). Needs root (privileged ports, descriptors) and nothing
// but 127.0.0.0/8 on the loopback device.
#include <arpa/inet.h>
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

int echo(int, void *idata, int idatasize, void **odata, int *odatasize) {
    void *p = std::malloc(static_cast<size_t>(idatasize > 0 ? idatasize : 1));
    if (!p) return 0x8000020;
    if (idatasize > 0) std::memcpy(p, idata, static_cast<size_t>(idatasize));
    *odata = p;
    *odatasize = idatasize;
    return 0;
}

// `count` silent connections spread over the source addresses, held by a
// thread; what the server closes is opened again at once.
class Flood {
public:
    Flood(std::vector<std::string> from, int port, int count) : from_(std::move(from)), port_(port), count_(count) {}
    void start() { th_ = std::thread([this] { run(); }); }
    // Connections opened again since the last call.
    long take_reopened() { return reopened_.exchange(0); }
    int held() const { return held_.load(); }
    ~Flood() {
        stop_ = true;
        if (th_.joinable()) th_.join();
    }

private:
    int open_one(size_t i) const {
        in_addr from{};
        inet_pton(AF_INET, from_[i % from_.size()].c_str(), &from);
        return bench::connect_from(from, "127.0.0.2", port_);
    }
    void run() {
        std::vector<pollfd> fds(static_cast<size_t>(count_));
        for (size_t i = 0; i < fds.size(); ++i) fds[i] = {open_one(i), static_cast<short>(POLLIN | POLLRDHUP), 0};
        while (!stop_) {
            int n = poll(fds.data(), fds.size(), 100);
            int held = 0;
            for (size_t i = 0; i < fds.size(); ++i) {
                auto &p = fds[i];
                if (p.fd >= 0 && (n <= 0 || p.revents == 0)) {
                    ++held;
                    continue;
                }
                if (p.fd >= 0) close(p.fd);
                p.fd = open_one(i);
                if (p.fd >= 0) {
                    ++reopened_;
                    ++held;
                }
            }
            held_ = held;
        }
        for (auto &p : fds)
            if (p.fd >= 0) close(p.fd);
    }

    std::vector<std::string> from_;
    int port_, count_;
    std::thread th_;
    std::atomic<bool> stop_{false};
    std::atomic<long> reopened_{0};
    std::atomic<int> held_{0};
};

struct Case {
    const char *name;
    std::vector<std::string> from;
    int count;
};

bool pass(const vtq::test::InstallTree &tree, const Case &c, int runs) {
    vtq::api::ServerOptions o;
    o.unix_path = tree.path("work/bench.sock");
    o.tcp_addr = "127.0.0.2";
    o.peer_allowed = [](const sockaddr_storage &ss) {
        if (ss.ss_family != AF_INET) return false;
        uint32_t a = ntohl(reinterpret_cast<const sockaddr_in &>(ss).sin_addr.s_addr);
        return a >= 0x7f000003 && a <= 0x7f000007;
    };
    o.peer_addresses = [] { return 5; };
    if (vtq::api::apisv_init_ex(echo, CONN_MODE_IB, o) != 0) {
        std::fprintf(stderr, "server not started\n");
        return false;
    }
    const int port = vtq::api::apisv_tcp_port();
    Flood fl(c.from, port, c.count);
    if (c.count > 0) {
        fl.start();
        // SYNs dropped at first are sent again after 1 s and 3 s: the flood
        // is whole once those have come.
        std::this_thread::sleep_for(std::chrono::milliseconds(4000));
    }
    fl.take_reopened();
    auto t_all = Clock::now();
    std::vector<double> ms;
    int failed = 0;
    for (int i = 0; i < runs; ++i) {
        APICL_HANDLE h = nullptr;
        auto t0 = Clock::now();
        int rc = apicl_connect_tcp("127.0.0.2", port, "127.0.0.3", CONN_MODE_IB, &h);
        double d = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (rc == 0) {
            apicl_close(h);
            ms.push_back(d);
        } else {
            ++failed;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const double secs = std::chrono::duration<double>(Clock::now() - t_all).count();
    const long reopened = fl.take_reopened();
    const int held = fl.held();
    apisv_term();
    if (ms.empty()) {
        std::printf("%-26s no peer connection made (%d failed)\n", c.name, failed);
        return true;
    }
    bench::Stats s = bench::stats(ms);
    const long slow = std::count_if(ms.begin(), ms.end(), [](double v) { return v >= 500; });
    std::printf("%-26s peer connect+handshake: median %8.1f ms  longest %8.1f ms  >= 0.5 s: %ld of %zu  failed %d | "
                "flood held %d, opened again %.0f/s\n",
                c.name, s.median, *std::max_element(ms.begin(), ms.end()), slow, ms.size(), failed, held,
                static_cast<double>(reopened) / secs);
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    int runs = 20;
    if (!bench::runs_option(argc, argv, "bench_api_acceptq", &runs)) return 1;
    if (geteuid() != 0) {
        std::fprintf(stderr, "bench_api_acceptq: needs root (privileged source ports, descriptors)\n");
        return 1;
    }
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
        rl.rlim_cur = std::max<rlim_t>(rl.rlim_cur, std::min<rlim_t>(rl.rlim_max, 65536));
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    std::printf("listen queue asked 4096; net.core.somaxconn %s; tcp_max_syn_backlog %s\n",
                [] {
                    static std::string v;
                    std::ifstream("/proc/sys/net/core/somaxconn") >> v;
                    return v.c_str();
                }(),
                [] {
                    static std::string v;
                    std::ifstream("/proc/sys/net/ipv4/tcp_max_syn_backlog") >> v;
                    return v.c_str();
                }());
    vtq::test::InstallTree tree;
    std::string key(32, '\0');
    std::ifstream("/dev/urandom", std::ios::binary).read(key.data(), 32);
    tree.write_file("etc/cluster.key", key, 0600);
    if (xmllib_init("bench") != 0) return 1;
    tree.write_config("<all><path>" + tree.dir() + "</path></all>");
    if (xmllib_load_config() != 0) return 1;
    apicl_set_ibconnto(15);
    const std::vector<std::string> one = {"127.0.0.4"};
    const std::vector<std::string> four = {"127.0.0.4", "127.0.0.5", "127.0.0.6", "127.0.0.7"};
    const Case cases[] = {
        {"no flood", one, 0},
        {"2,000 from one address", one, 2000},
        {"5,000 from one address", one, 5000},
        {"2,500 from four addresses", four, 2500},
        {"5,000 from four addresses", four, 5000},
        {"12,000 from four addresses", four, 12000},
    };
    for (const Case &c : cases)
        if (!pass(tree, c, runs)) return 1;
    xmllib_unload_config();
    xmllib_term();
    return 0;
}
