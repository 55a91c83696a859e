// A cached cluster status request (1001) through the whole road: loopback
// request -> vtqrstd -> the information base server of its server -> back,
// on a three-server lab cluster with many groups and resources, beside a
// bare loopback TCP round trip of the same sizes in the same run.
//
// "Cached": the daemon's information-base connection is open and the
// information base servers have the cluster in their caches (warm-up
// requests run first). The group status request (1201), which gathers every
// group and resource, is measured as well for scale. Needs root (lab
// namespaces).
//
//   bench_rstd_status [-n ITERATIONS] [--groups G] [--resources R]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vtq_testsignal.h"
#include "vtq_testtree.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string bin_dir() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    buf[n] = '\0';
    std::string p(buf);
    return p.substr(0, p.rfind('/'));
}

std::string file_text(const std::string &path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

bool send_all(int fd, const std::string &s) {
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}
bool recv_exact(int fd, char *buf, size_t len) {
    size_t off = 0;
    while (off < len) {
        ssize_t n = recv(fd, buf + off, len - off, 0);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

int connect_loopback(int port) {
    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 b{};
    b.sin6_family = AF_INET6;
    b.sin6_addr = in6addr_loopback;
    b.sin6_port = htons(static_cast<uint16_t>(port));
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&b), sizeof b) == 0) return fd;
    if (fd >= 0) close(fd);
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) return fd;
    close(fd);
    return -1;
}

// One request on the loopback protocol; the JSON text or "".
std::string ask(int fd, int code) {
    char head[32];
    std::snprintf(head, sizeof head, "RSTAPIID%04d00%010d", code, 0);
    if (!send_all(fd, head)) return "";
    char len[11];
    if (!recv_exact(fd, len, 11) || len[10] != '\t') return "";
    size_t total = std::strtoul(std::string(len, 10).c_str(), nullptr, 10);
    if (total < 11) return "";
    std::string body(total - 11, '\0');
    if (!recv_exact(fd, body.data(), body.size())) return "";
    return body;
}

struct Stats {
    double median, p90, mean;
};
Stats stats(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    double sum = 0;
    for (double x : v) sum += x;
    return {v[v.size() / 2], v[v.size() * 9 / 10], sum / static_cast<double>(v.size())};
}

// The bare round trip: the same request and answer sizes over a loopback
// TCP connection to an echo-like peer in this process.
std::vector<double> bare_round_trips(size_t req_size, size_t reply_size, int n) {
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    listen(lfd, 1);
    socklen_t len = sizeof a;
    getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &len);
    std::thread peer([&] {
        int c = accept(lfd, nullptr, nullptr);
        std::string req(req_size, '\0');
        std::string reply(reply_size, 'x');
        while (recv_exact(c, req.data(), req.size()))
            if (!send_all(c, reply)) break;
        close(c);
    });
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    std::string req(req_size, 'r');
    std::string reply(reply_size, '\0');
    std::vector<double> t;
    for (int i = 0; i < n; ++i) {
        auto t0 = Clock::now();
        send_all(fd, req);
        recv_exact(fd, reply.data(), reply.size());
        t.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    close(fd);
    peer.join();
    close(lfd);
    return t;
}

std::string keys(const std::string &prefix, std::initializer_list<const char *> rel) {
    std::string out;
    for (const char *r : rel) out += "set " + prefix + "/" + r + " 1\n";
    return out;
}

struct Lab {
    std::string base, lab, bin;
    std::vector<pid_t> runs;
    ~Lab() {
        for (auto it = runs.rbegin(); it != runs.rend(); ++it) {
            if (vtq::test::signal_child(*it, SIGUSR1)) waitpid(*it, nullptr, 0);
        }
        if (!lab.empty()) vtq::test::shell(bin + "/vtqlab destroy " + lab);
        if (!base.empty()) std::filesystem::remove_all(base);
    }
    // A command line, bounded (what it wrote is shown when it overruns).
    bool sh(const std::string &cmd) { return vtq::test::shell(cmd, vtq::test::kSlowCommandLimit).status == 0; }
    bool run(const std::string &server, const std::string &prog, const std::string &path_env) {
        std::string ready = base + "/" + server + "." + prog + ".ready";
        pid_t pid = fork();
        if (pid < 0) return false;
        if (pid == 0) {
            if (!path_env.empty()) setenv("PATH", path_env.c_str(), 1);
            freopen("/dev/null", "w", stdout);
            execl((bin + "/vtqlab").c_str(), "vtqlab", "run", lab.c_str(), server.c_str(), "--ready", "USR1",
                  "--ready-timeout", "120", "--ready-file", ready.c_str(), "--", prog.c_str(),
                  static_cast<char *>(nullptr));
            _exit(127);
        }
        runs.push_back(pid);
        for (int i = 0; i < 2400; ++i) {
            if (!file_text(ready).empty()) return true;
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                runs.pop_back();
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
};

}  // namespace

int main(int argc, char **argv) {
    int n = 2000, groups = 32, per_group = 8;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i];
        int v = std::atoi(argv[i + 1]);
        if (k == "-n") n = v;
        else if (k == "--groups") groups = v;
        else if (k == "--resources") per_group = v;
    }
    if (n < 10 || groups < 1 || per_group < 0) {
        std::fprintf(stderr, "usage: bench_rstd_status [-n ITERATIONS>=10] [--groups G] [--resources R]\n");
        return 2;
    }
    if (geteuid() != 0) {
        std::fprintf(stderr, "bench_rstd_status: needs root (lab namespaces)\n");
        return 2;
    }
    Lab L;
    L.bin = bin_dir();
    char templ[] = "/tmp/vtqbenchrstd.XXXXXX";
    if (mkdtemp(templ) == nullptr) return 1;
    L.base = templ;
    L.lab = L.base + "/lab";

    int http_port = free_port(), rstd_port = free_port();
    while (rstd_port == http_port) rstd_port = free_port();
    std::ostringstream d;
    d << "cluster bench\nserver s1\nserver s2\nserver s3\nheartbeat lankhb hb1\n";
    for (int g = 0; g < groups; ++g) {
        std::string gn = "g" + std::to_string(g);
        d << "group " << gn << "\n" << keys("/root/group@" + gn, {"type", "start", "failback", "failover"});
        for (int r = 0; r < per_group; ++r) {
            std::string rn = gn + "r" + std::to_string(r);
            d << "resource " << gn << " exec " << rn << "\n"
              << keys("/root/resource/exec@" + rn, {"act/action", "act/timeout", "act/retry", "act/fo",
                                                     "deact/action", "deact/timeout", "deact/retry", "exctrl",
                                                     "dependtype"});
        }
    }
    d << "set /root/cluster/heartbeat/timeout 30000\nset /root/cluster/heartbeat/interval 3000\n"
         "set /root/cluster/bootwait 300\nset /root/cluster/heartbeat/port/recv 29002\n"
         "set /root/cluster/api/port 29001\nset /root/cluster/trns/port 29002\n"
         "set /root/cluster/heartbeat/khbport/recv 29106\nset /root/webmgr/http/port 29003\n"
         "set /root/webalert/daemon/udpport 29004\nset /root/cluster/downnotify 1\n"
         "set /root/reg/rc/halt/count 3\nset /root/reg/rc/halt/reset 60\n"
         "set /root/cluster/delaywarn/heartbeat 80\nset /root/cluster/delaywarn/monitor 70\n"
         "set /root/cluster/event/method 2\nset /root/cluster/event/port 29005\n"
         "set /root/haltp/term 1\nset /root/haltp/usehb 0\nset /root/haltp/timeout 90\n"
         "set /root/cluster/exclusion/mount 1\nset /root/cluster/altexec/use 0\n"
         "set /root/rm/errordetect/norecovery 0\n"
         "set /root/rstd/use 1\nset /root/rstd/log/level 1\n"
         "set /root/cluster/rstd/http/port "
      << http_port << "\nset /root/cluster/rstd/service/port " << rstd_port
      << "\nset /root/all/edition X\nset /root/all/version 1.0.0\nset /root/all/num/servergroup 9\n"
         "set /root/all/num/group "
      << std::max(128, groups) << "\nset /root/all/num/resource " << std::max(512, groups * per_group)
      << "\nset /root/toratio/max/ratio 100\nset /root/toratio/max/time 86400\n";
    std::ofstream(L.base + "/desc") << d.str();
    if (!L.sh(L.bin + "/vtqlab create " + L.lab + " " + L.base + "/desc")) {
        std::fprintf(stderr, "bench_rstd_status: the lab could not be made\n");
        return 1;
    }
    for (const char *on : {"s1", "s2", "s3"}) {
        for (const char *s : {"s1", "s2", "s3"})
            L.sh(L.bin + "/vtqlab exec " + L.lab + " " + on + " -- vtqshm set server " + s + " state 1");
        L.sh(L.bin + "/vtqlab exec " + L.lab + " " + on + " -- vtqshm set node waitstat 1");
    }
    for (const char *s : {"s1", "s2", "s3"})
        if (!L.run(s, "vtqibsv", "")) {
            std::fprintf(stderr, "bench_rstd_status: vtqibsv did not start on %s\n", s);
            return 1;
        }
    // A front end that only sleeps, so that this program holds the
    // daemon's loopback connection.
    std::string fake = L.base + "/fakenode";
    mkdir(fake.c_str(), 0700);
    std::ofstream(fake + "/node") << "#!/bin/sh\nexec sleep 3600\n";
    chmod((fake + "/node").c_str(), 0700);
    const char *path = getenv("PATH");
    if (!L.run("s1", "vtqrstd", fake + ":" + (path != nullptr ? path : "/usr/bin:/bin"))) {
        std::fprintf(stderr, "bench_rstd_status: vtqrstd did not start\n");
        return 1;
    }
    int fd = connect_loopback(rstd_port);
    if (fd < 0) {
        std::fprintf(stderr, "bench_rstd_status: no loopback connection to vtqrstd\n");
        return 1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    std::string first = ask(fd, 1001);
    if (first.find("\"code\":0,") == std::string::npos) {
        std::fprintf(stderr, "bench_rstd_status: 1001 failed: %s\n", first.c_str());
        return 1;
    }
    for (int i = 0; i < 50; ++i) ask(fd, 1001);  // warm: connection open, caches filled

    auto measure = [&](int code, int count, size_t *reply_size) {
        std::vector<double> t;
        for (int i = 0; i < count; ++i) {
            auto t0 = Clock::now();
            std::string a = ask(fd, code);
            t.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            if (a.empty()) {
                std::fprintf(stderr, "bench_rstd_status: request %d lost\n", code);
                std::exit(1);
            }
            *reply_size = a.size() + 11;
        }
        return t;
    };
    size_t reply_1001 = 0, reply_1201 = 0;
    Stats s1001 = stats(measure(1001, n, &reply_1001));
    int n1201 = std::max(10, n / 20);
    Stats s1201 = stats(measure(1201, n1201, &reply_1201));
    Stats bare = stats(bare_round_trips(24, reply_1001, n));
    close(fd);

    std::printf("lab: 3 servers, %d groups, %d resources; %d iterations\n", groups, groups * per_group, n);
    std::printf("%-44s %10s %10s %10s\n", "", "median_us", "p90_us", "mean_us");
    std::printf("%-44s %10.1f %10.1f %10.1f\n", "bare loopback TCP round trip (same sizes)", bare.median, bare.p90,
                bare.mean);
    std::printf("%-44s %10.1f %10.1f %10.1f\n", "cluster status 1001 (cached, whole road)", s1001.median,
                s1001.p90, s1001.mean);
    std::printf("%-44s %10.1f %10.1f %10.1f\n", "group status 1201 (every group and resource)", s1201.median,
                s1201.p90, s1201.mean);
    std::printf("ratio 1001 / bare round trip (median): %.1f\n", s1001.median / bare.median);
    std::printf("reply sizes: 1001 %zu bytes, 1201 %zu bytes (%d requests)\n", reply_1001, reply_1201, n1201);
    return 0;
}
