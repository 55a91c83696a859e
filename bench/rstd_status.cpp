// A cached cluster status request (1001) through the whole road: loopback
// request -> vtqrstd -> the information base server of its server -> back,
// on a three-server lab cluster with many groups and resources, beside a
// bare loopback TCP round trip of the same sizes, the two taken in turn.
//
// "Cached": the daemon's information-base connection is open and the
// information base servers have the cluster in their caches (warm-up
// requests run first). The group status request (1201), which gathers every
// group and resource, is measured as well for scale. Each line gives the
// median, p90, p99 and mean, and the CPU time the information base server
// of s1 (and vtqrstd) spent per request, from /proc. Needs root (lab
// namespaces). SIGINT or SIGTERM ends it early: the lab is destroyed, the
// exit code is 128 + the signal's number.
//
//   bench_rstd_status [-n ITERATIONS] [--groups G] [--resources R] [--sweep] [--hold SECONDS] [--hold-code CODE]
//
// --resources counts resources per group (G x R in all). --sweep measures
// 1 group x 1 resource, 8 x 8 (64 in all), 32 x 8 (256) and 64 x 16 (1,024),
// each on a lab of its own, and ignores --groups and --resources.
// --hold asks 1201 (or --hold-code) over and over for that many seconds
// before measuring, and prints the daemons' process ids first: time to
// attach perf or strace.
//
// Every phase is measured once the servers' configuration has settled: the
// configuration library reads and compares a file changed less than two
// seconds before at every reload, and only one that old is taken on one
// stat, which is a running cluster's state. The lines say how old it was.
//
// The bare round trip is taken twice before each 1001, with its echo thread
// bound to the client's processor and bound to another allowed processor
// (the client bound to the first for both): left to the scheduler, the
// bare figure followed where its echo thread happened to run (up to twice
// as slow across processors), while the road's threads go where the
// scheduler puts them; so the ratio is given against both placements.
//
// When node is on the PATH, 1001 is also measured over HTTP through the
// Node.js front end (one keep-alive connection, logged in with an account that
// exists only in the lab), beside a bare Node.js HTTP server answering the
// same bytes in the same run and, with the login remembered, a loopback 1001
// against the same daemons, taken in turn with the HTTP requests (the
// front end's link then passes through this program: LinkRelay): with the
// login remembered (the front end's
// default; the first request of each login, from an address of its own, is
// checked), and with remembering off (/root/rstd/security/loginremember 0:
// every request's login checked). Without node those lines say so and are
// skipped.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "vtq_testaccounts.h"
#include "vtq_testconf.h"
#include "vtq_testhelp.h"
#include "vtq_testhttp.h"
#include "vtq_testproc.h"
#include "vtq_testsignal.h"
#include "vtq_testlab.h"
#include "vtq_testrstd.h"

namespace {

int g_hold_seconds = 0, g_hold_code = 1201;

using Clock = std::chrono::steady_clock;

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

struct Stats {
    double median, p90, p99, mean;
};
Stats stats(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    double sum = 0;
    for (double x : v) sum += x;
    return {v[v.size() / 2], v[v.size() * 9 / 10], v[v.size() * 99 / 100], sum / static_cast<double>(v.size())};
}

// CPU time (user + system) a process has used so far, in microseconds; -1
// when it cannot be read.
double cpu_us(pid_t pid) {
    if (pid <= 0) return -1;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return -1;
    // Fields after the command name, which is in parentheses and may hold blanks.
    size_t close = line.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(line.substr(close + 2));
    std::string f;
    unsigned long long utime = 0, stime = 0;
    for (int field = 3; field <= 15 && rest >> f; ++field) {
        if (field == 14) utime = std::strtoull(f.c_str(), nullptr, 10);
        if (field == 15) stime = std::strtoull(f.c_str(), nullptr, 10);
    }
    return static_cast<double>(utime + stime) * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Binds the calling thread to the processors of `set`; false when it cannot.
bool bind_to(const cpu_set_t &set) { return sched_setaffinity(0, sizeof set, &set) == 0; }
cpu_set_t one_cpu(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return set;
}

// The bare round trip: the same request and answer sizes over a loopback
// TCP connection to an echo-like peer in this process, one at a time, so
// that it can be taken in turn with the requests it is compared with. The
// peer thread is bound to processor `cpu`.
class BareLoop {
public:
    BareLoop(size_t req_size, size_t reply_size, int cpu) : req_(req_size, 'r'), reply_(reply_size, '\0') {
        // Close-on-exec: the lab's programs started later must not hold the
        // connection open.
        lfd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(lfd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(lfd_, 1);
        socklen_t len = sizeof a;
        getsockname(lfd_, reinterpret_cast<sockaddr *>(&a), &len);
        peer_ = std::thread([this, req_size, reply_size, cpu] {
            bind_to(one_cpu(cpu));
            int c = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
            std::string req(req_size, '\0');
            std::string reply(reply_size, 'x');
            while (recv_exact(c, req.data(), req.size()))
                if (!send_all(c, reply)) break;
            close(c);
        });
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
    }
    ~BareLoop() {
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        peer_.join();
        close(lfd_);
    }
    BareLoop(const BareLoop &) = delete;
    BareLoop &operator=(const BareLoop &) = delete;

    // One round trip, in microseconds.
    double once() {
        auto t0 = Clock::now();
        send_all(fd_, req_);
        recv_exact(fd_, reply_.data(), reply_.size());
        return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    }

private:
    std::string req_, reply_;
    int lfd_ = -1, fd_ = -1;
    std::thread peer_;
};

// Seconds since the last change of the servers' configuration files (the
// youngest of them); waits first until it is at least `settle` seconds, for
// at most 30 s. Negative when a file cannot be read.
double settle_config(vtq::test::TestLab &lab, double settle) {
    auto age = [&] {
        double youngest = 1e9;
        for (const char *s : {"s1", "s2", "s3"}) {
            struct stat st;
            if (stat((lab.tree(s) + "/etc/vtq.conf").c_str(), &st) != 0) return -1.0;
            timespec now;
            clock_gettime(CLOCK_REALTIME, &now);
            double a = static_cast<double>(now.tv_sec - st.st_ctim.tv_sec) +
                       static_cast<double>(now.tv_nsec - st.st_ctim.tv_nsec) / 1e9;
            youngest = std::min(youngest, a);
        }
        return youngest;
    };
    auto until = Clock::now() + std::chrono::seconds(30);
    double a = age();
    while (a >= 0 && a < settle && Clock::now() < until && vtq::test::interrupted() == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        a = age();
    }
    return a;
}
// The configuration library's limit is two seconds; a little more, so that
// the reload that follows takes its stamp past it.
constexpr double kSettleSeconds = 2.5;

// The benchmark's login for the front end (an account made in main).
const char *const kHttpUser = "vtqbench";
const char *const kHttpPass = "Bench-pass1";
bool g_http = false;  // node found

// A TCP connection to 127.0.0.1:port with Nagle off; -1 on failure.
int connect_loopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// One request on a keep-alive connection; the whole answer (head and body),
// "" when it failed or took longer than 10 s. Bodies by Content-Length or
// chunked.
std::string http_ask(int fd, const std::string &req) {
    if (!send_all(fd, req)) return {};
    std::string got;
    auto end = Clock::now() + std::chrono::seconds(10);
    char buf[65536];
    for (;;) {
        size_t head = got.find("\r\n\r\n");
        if (head != std::string::npos) {
            std::string lower = got.substr(0, head);
            for (char &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            size_t cl = lower.find("\r\ncontent-length:");
            if (cl != std::string::npos) {
                size_t len = std::strtoul(lower.c_str() + cl + 17, nullptr, 10);
                if (got.size() >= head + 4 + len) return got;
            } else if (got.size() >= head + 9 && got.compare(got.size() - 5, 5, "0\r\n\r\n") == 0) {
                return got;
            }
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) return {};
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return {};
        got.append(buf, static_cast<size_t>(n));
    }
}

std::string get_request(const std::string &target) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\nAuthorization: " +
           httptest::basic(kHttpUser, kHttpPass) + "\r\n\r\n";
}

// `n` keep-alive round trips of GET `target`; empty when one failed.
std::vector<double> http_round_trips(int port, const std::string &target, int n, std::string *answer) {
    std::vector<double> t;
    int fd = connect_loopback(port);
    if (fd < 0) return t;
    const std::string req = get_request(target);
    for (int i = 0; i < n && vtq::test::interrupted() == 0; ++i) {
        auto t0 = Clock::now();
        std::string a = http_ask(fd, req);
        t.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        if (a.empty()) {
            t.clear();
            break;
        }
        if (answer != nullptr) *answer = a;
    }
    close(fd);
    return t;
}

// The front end's loopback link to vtqrstd, passed through this program, so
// that loopback requests of this program's own can be taken in turn with the
// HTTP requests against the same daemons: the daemon serves one loopback
// connection at a time, and the front end holds its connection for its
// whole life. The front end connects to this relay (its rstd_port setting
// is rewritten by a wrapper of node, below); the relay holds the daemon's
// connection and forwards the bytes both ways on a thread of its own.
// Between the front end's requests this program borrows the daemon's
// connection: the relay forwards nothing meanwhile. The HTTP requests thus
// pass one more hop (this relay) than they would with the front end
// connected to the daemon itself; the ratio against them is not flattered.
class LinkRelay {
public:
    // Listens on 127.0.0.1 on a port the kernel picks; false on failure.
    bool listen_here() {
        lfd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (lfd_ < 0 || bind(lfd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(lfd_, 4) != 0 ||
            getsockname(lfd_, reinterpret_cast<sockaddr *>(&a), &len) != 0 || pipe2(wake_, O_CLOEXEC) != 0)
            return false;
        port_ = ntohs(a.sin_port);
        return true;
    }
    int port() const { return port_; }

    // Connects to the daemon's loopback port and starts forwarding.
    bool start(int rstd_port) {
        if (!daemon_.connect(rstd_port, std::chrono::seconds(30))) return false;
        int one = 1;
        setsockopt(daemon_.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        thread_ = std::thread([this] { forward(); });
        return true;
    }

    ~LinkRelay() {
        if (thread_.joinable()) {
            (void)!write(wake_[1], "q", 1);
            thread_.join();
        }
        for (int fd : {lfd_, front_, wake_[0], wake_[1]})
            if (fd >= 0) close(fd);
    }

    // One request `code` of this program's own on the daemon's connection
    // (the front end has nothing outstanding: between its requests), in
    // microseconds; -1 when it was lost or the relay has ended.
    double ask(int code) {
        {
            std::unique_lock<std::mutex> lk(m_);
            if (ended_) return -1;
            want_ = true;
            (void)!write(wake_[1], "b", 1);
            cv_.wait(lk, [&] { return lent_ || ended_; });
            if (!lent_) return -1;
        }
        auto t0 = Clock::now();
        bool ok = !daemon_.ask(code).empty();
        double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        {
            std::lock_guard<std::mutex> lk(m_);
            want_ = false;
        }
        cv_.notify_all();
        return ok ? us : -1;
    }

private:
    void forward() {
        char buf[65536];
        const int d = daemon_.fd();
        for (;;) {
            pollfd fds[3] = {{wake_[0], POLLIN, 0}, {front_ >= 0 ? front_ : lfd_, POLLIN, 0}, {d, POLLIN, 0}};
            if (poll(fds, 3, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (fds[0].revents != 0) {
                char c = 'q';
                if (read(wake_[0], &c, 1) != 1 || c == 'q') break;
                std::unique_lock<std::mutex> lk(m_);
                lent_ = true;
                cv_.notify_all();
                cv_.wait(lk, [&] { return !want_; });
                lent_ = false;
                continue;
            }
            if (fds[1].revents != 0 && front_ < 0) {
                front_ = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
                int one = 1;
                if (front_ >= 0) setsockopt(front_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                continue;
            }
            if (fds[1].revents != 0) {
                ssize_t n = recv(front_, buf, sizeof buf, 0);
                if (n <= 0) {  // the front end went; it connects again
                    close(front_);
                    front_ = -1;
                } else if (!send_all(d, std::string(buf, static_cast<size_t>(n)))) {
                    break;
                }
            }
            if (fds[2].revents != 0) {
                ssize_t n = recv(d, buf, sizeof buf, 0);
                if (n <= 0) break;  // the daemon closed the link: it stops
                if (front_ >= 0) send_all(front_, std::string(buf, static_cast<size_t>(n)));
            }
        }
        std::lock_guard<std::mutex> lk(m_);
        ended_ = true;
        cv_.notify_all();
    }

    int lfd_ = -1, front_ = -1, port_ = 0;
    int wake_[2] = {-1, -1};
    vtq::test::RstdClient daemon_;
    std::thread thread_;
    std::mutex m_;
    std::condition_variable cv_;
    bool want_ = false, lent_ = false, ended_ = false;
};

// A node on the PATH that runs the real one and, for the front end (its
// script and 18 settings), points its loopback link (rstd_port, the 8th
// setting; rstd_addr, the 11th) at the relay's port on 127.0.0.1. Answers the
// folder to put first on the PATH, "" on failure.
std::string relay_node(const std::string &dir, int relay_port) {
    auto which = vtq::test::shell("command -v node");
    std::string real = which.output.substr(0, which.output.find('\n'));
    if (which.status != 0 || real.empty()) return {};
    mkdir(dir.c_str(), 0700);
    std::ofstream(dir + "/node") << "#!/bin/sh\n"
                                    "if [ $# -eq 19 ]; then\n"
                                    "  n=$#; i=0\n"
                                    "  while [ $i -lt $n ]; do\n"
                                    "    i=$((i + 1)); a=$1; shift\n"
                                    "    case $i in 9) a=" << relay_port << ";; 12) a=127.0.0.1;; esac\n"
                                    "    set -- \"$@\" \"$a\"\n"
                                    "  done\n"
                                    "fi\n"
                                    "exec '" << real << "' \"$@\"\n";
    chmod((dir + "/node").c_str(), 0700);
    return dir;
}

// A bare Node.js HTTP server that answers every request with the given
// status line's code, headers and body, as the front end writes them.
const char *const kBareNode = R"(
const http = require('http');
const fs = require('fs');
const body = fs.readFileSync(process.argv[3]);
const server = http.createServer((req, res) => {
  req.resume();
  res.writeHead(200, { 'Content-Type': 'application/json', 'Cache-Control': 'no-store' });
  res.end(body);
});
server.keepAliveTimeout = 60000;
server.listen(Number(process.argv[2]), '127.0.0.1');
)";

std::string keys(const std::string &prefix, std::initializer_list<const char *> rel) {
    std::string out;
    for (const char *r : rel) out += "set " + prefix + "/" + r + " 1\n";
    return out;
}

// One lab of `groups` groups with `per_group` resources each: prints its
// figures and gives the program's exit code (0 when measured).
int run_size(int n, int groups, int per_group) {
    // Leaving this function destroys the lab; an interrupted run ends with 128 + signal.
    auto stopped = [] { return vtq::test::interrupted() != 0; };
    auto stop_code = [] { return 128 + vtq::test::interrupted(); };
    vtq::test::TestLab lab;
    std::vector<std::unique_ptr<vtq::test::LabRun>> runs;  // stopped before the lab goes
    struct StopRuns {
        std::vector<std::unique_ptr<vtq::test::LabRun>> &runs;
        ~StopRuns() {
            for (auto it = runs.rbegin(); it != runs.rend(); ++it) (*it)->stop(SIGUSR1, std::chrono::seconds(30));
        }
    } stop_runs{runs};
    if (!lab.prepare("vtqbenchrstd", vtq::test::built_bin_dir())) return 1;

    int http_port = vtq::test::free_port_both_loopbacks(), rstd_port = vtq::test::free_port_both_loopbacks();
    while (rstd_port == http_port) rstd_port = vtq::test::free_port_both_loopbacks();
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
    auto settings = vtq::test::rstd_lab_settings(http_port, rstd_port);
    settings.set("/root/rstd/log/level", "1");
    settings.set("/root/all/product", "bench");  // asked of every server by the server-information requests
    settings.set("/root/all/num/group", std::to_string(std::max(128, groups)));
    settings.set("/root/all/num/resource", std::to_string(std::max(512, groups * per_group)));
    if (g_http) {
        // The front end's login: no address list, no per-user rights.
        settings.set("/root/rstd/security/clientlist/iprest", "0");
        settings.set("/root/rstd/security/loginuser/use", "0");
        settings.set("/root/rstauth/rstauthto", "20");
        settings.set("/root/rstauth/log/level", "1");
        settings.set("/root/rstauth/log/size", "1000000");
        settings.set("/root/all/core", "0");
        settings.set("/root/rstd/security/authretry", "0");  // no refusal while the front end starts
        settings.set("/root/rstd/security/loginremember", "30");
    }
    d << settings.lab_lines();
    if (!lab.create(d.str())) {
        if (stopped()) return stop_code();
        std::fprintf(stderr, "bench_rstd_status: the lab could not be made: %s\n", lab.error().c_str());
        return 1;
    }
    for (const char *on : {"s1", "s2", "s3"}) {
        for (const char *s : {"s1", "s2", "s3"}) lab.exec(on, std::string("vtqshm set server ") + s + " state 1");
        lab.exec(on, "vtqshm set node waitstat 1");
    }
    if (stopped()) return stop_code();
    auto run = [&](const char *server, const char *prog, const std::vector<std::string> &env) {
        vtq::test::LabRunOptions opt;
        opt.env = env;
        opt.out = "/dev/null";
        auto r = std::make_unique<vtq::test::LabRun>();
        bool up = r->start(lab, server, {prog}, opt);
        runs.push_back(std::move(r));
        return up;
    };
    for (const char *s : {"s1", "s2", "s3"})
        if (!run(s, "vtqibsv", {})) {
            if (stopped()) return stop_code();
            std::fprintf(stderr, "bench_rstd_status: vtqibsv did not start on %s\n", s);
            return 1;
        }
    // A front end that only sleeps, so that this program holds the
    // daemon's loopback connection.
    std::string fake = lab.base() + "/fakenode";
    mkdir(fake.c_str(), 0700);
    std::ofstream(fake + "/node") << "#!/bin/sh\nexec sleep 3600\n";
    chmod((fake + "/node").c_str(), 0700);
    const char *path = getenv("PATH");
    if (!run("s1", "vtqrstd", {"PATH=" + fake + ":" + (path != nullptr ? path : "/usr/bin:/bin")})) {
        if (stopped()) return stop_code();
        std::fprintf(stderr, "bench_rstd_status: vtqrstd did not start\n");
        return 1;
    }
    vtq::test::RstdClient client;
    if (!client.connect(rstd_port)) {
        std::fprintf(stderr, "bench_rstd_status: no loopback connection to vtqrstd\n");
        return 1;
    }
    int fd = client.fd();
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    const pid_t ibsv_pid = runs[0]->program_pid(), rstd_pid = runs.back()->program_pid();
    auto ask = [&](int code) { return client.ask(code); };
    const double conf_age = settle_config(lab, kSettleSeconds);
    if (stopped()) return stop_code();
    std::string first = ask(1001);
    if (first.find("\"code\":0,") == std::string::npos) {
        std::fprintf(stderr, "bench_rstd_status: 1001 failed: %s\n", first.c_str());
        return 1;
    }
    for (int i = 0; i < 50 && !stopped(); ++i) ask(1001);  // warm: connection open, caches filled
    if (g_hold_seconds > 0) {
        std::fprintf(stderr, "bench_rstd_status: vtqibsv of s1 is pid %d, vtqrstd pid %d; asking %d for %d s\n",
                     static_cast<int>(runs[0]->program_pid()), static_cast<int>(runs.back()->program_pid()),
                     g_hold_code, g_hold_seconds);
        auto until = Clock::now() + std::chrono::seconds(g_hold_seconds);
        while (Clock::now() < until && !stopped()) ask(g_hold_code);
    }

    // The processors this program may use: the bare round trips' client is
    // bound to the first, their echo threads to the first and the second.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof allowed, &allowed);
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
    if (cpus.empty()) cpus.push_back(0);
    const cpu_set_t client_cpu = one_cpu(cpus[0]);

    // The round trips of `count` requests, each after one bare round trip
    // per placement when `bare` is given, so that the two are taken in turn
    // and a slower or faster stretch of the machine falls on both alike;
    // this thread is bound to the client's processor for the bare round
    // trips only and goes back to all allowed ones for the request. False
    // when one was lost or the run was interrupted.
    auto measure = [&](int code, int count, size_t *reply_size, std::vector<double> *t,
                       std::vector<std::unique_ptr<BareLoop>> *bare, std::vector<std::vector<double>> *tbare) {
        for (int i = 0; i < count; ++i) {
            if (stopped()) return false;
            if (bare != nullptr) {
                bind_to(client_cpu);
                for (size_t k = 0; k < bare->size(); ++k) (*tbare)[k].push_back((*bare)[k]->once());
                bind_to(allowed);
            }
            auto t0 = Clock::now();
            std::string a = ask(code);
            t->push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            if (a.empty()) {
                std::fprintf(stderr, "bench_rstd_status: request %d lost\n", code);
                return false;
            }
            *reply_size = a.size() + 11;
        }
        return true;
    };
    size_t reply_1001 = first.size() + 11, reply_1201 = 0;
    std::vector<double> t1001, t1201;
    int n1201 = std::max(10, n / 20);
    // The echo on the client's processor, and on another one when allowed.
    std::vector<std::unique_ptr<BareLoop>> bare_loops;
    bare_loops.push_back(std::make_unique<BareLoop>(24, reply_1001, cpus[0]));
    if (cpus.size() > 1) bare_loops.push_back(std::make_unique<BareLoop>(24, reply_1001, cpus[1]));
    std::vector<std::vector<double>> tbare(bare_loops.size());
    bind_to(client_cpu);
    for (int i = 0; i < 50; ++i)
        for (auto &b : bare_loops) b->once();  // warm, as the daemons are
    bind_to(allowed);
    // CPU time per request of the two daemons, over each measured phase (the
    // bare round trips run in this process).
    double ib0 = cpu_us(ibsv_pid), rs0 = cpu_us(rstd_pid);
    if (!measure(1001, n, &reply_1001, &t1001, &bare_loops, &tbare)) return stopped() ? stop_code() : 1;
    double ib1 = cpu_us(ibsv_pid), rs1 = cpu_us(rstd_pid);
    if (!measure(1201, n1201, &reply_1201, &t1201, nullptr, nullptr)) return stopped() ? stop_code() : 1;
    double ib2 = cpu_us(ibsv_pid), rs2 = cpu_us(rstd_pid);
    Stats s1001 = stats(t1001);
    Stats s1201 = stats(t1201);
    std::vector<Stats> bare;
    for (const auto &tb : tbare) bare.push_back(stats(tb));
    client.close();

    auto per = [](double a, double b, int count) { return a < 0 || b < 0 ? -1.0 : (b - a) / count; };
    std::printf("lab: 3 servers, %d groups, %d resources in all (%d per group); %d iterations\n", groups,
                groups * per_group, per_group, n);
    std::printf("configuration settled: last changed %.1f s before the warm-up (reloads take one stat after %g s)\n",
                conf_age, kSettleSeconds - 0.5);
    std::printf("bare round trips: client bound to processor %d, echo bound to processor %d%s%s; each taken before "
                "every 1001\n",
                cpus[0], cpus[0], cpus.size() > 1 ? " and to processor " : "",
                cpus.size() > 1 ? std::to_string(cpus[1]).c_str() : "");
    std::printf("%-44s %10s %10s %10s %10s %12s %12s\n", "", "median_us", "p90_us", "p99_us", "mean_us",
                "ibsv_cpu_us", "rstd_cpu_us");
    const char *const bare_names[] = {"bare loopback TCP RTT, echo same processor",
                                      "bare loopback TCP RTT, echo other processor"};
    for (size_t k = 0; k < bare.size(); ++k)
        std::printf("%-44s %10.1f %10.1f %10.1f %10.1f\n", bare_names[k], bare[k].median, bare[k].p90, bare[k].p99,
                    bare[k].mean);
    std::printf("%-44s %10.1f %10.1f %10.1f %10.1f %12.1f %12.1f\n", "cluster status 1001 (cached, whole road)",
                s1001.median, s1001.p90, s1001.p99, s1001.mean, per(ib0, ib1, n), per(rs0, rs1, n));
    std::printf("%-44s %10.1f %10.1f %10.1f %10.1f %12.1f %12.1f\n", "group status 1201 (every group and resource)",
                s1201.median, s1201.p90, s1201.p99, s1201.mean, per(ib1, ib2, n1201), per(rs1, rs2, n1201));
    std::printf("ratio 1001 / bare round trip (median): %.1f (echo on same processor)", s1001.median / bare[0].median);
    if (bare.size() > 1) std::printf(", %.1f (echo on other processor)", s1001.median / bare[1].median);
    std::printf("; p99 / median: 1001 %.1f, 1201 %.1f\n", s1001.p99 / s1001.median, s1201.p99 / s1201.median);
    std::printf("reply sizes: 1001 %zu bytes, 1201 %zu bytes (%d requests)\n", reply_1001, reply_1201, n1201);
    std::printf("sweep %dx%d: 1001 median %.1f us, 1201 median %.1f us, 1201 reply %zu bytes\n", groups,
                groups * per_group, s1001.median, s1201.median, reply_1201);
    std::fflush(stdout);
    if (!g_http) {
        std::printf("1001 over HTTP through the front end: skipped (node not on the PATH)\n");
        return stopped() ? stop_code() : 0;
    }

    // 1001 over HTTP: vtqrstd again, now with the real front end, which
    // holds the daemon's loopback connection.
    runs.back()->stop(SIGUSR1, std::chrono::seconds(30));
    runs.pop_back();
    // The login: an account that exists only inside the lab.
    auto acc = vtq::test::run_with_input({vtq::test::built_bin_dir() + "/vtqlab", "account", lab.dir(), kHttpUser},
                                         {}, std::string(kHttpPass) + "\n", std::chrono::seconds(30));
    if (acc.status != 0) {
        std::fprintf(stderr, "bench_rstd_status: vtqlab account failed (%d): %s\n", acc.status, acc.output.c_str());
        return 1;
    }
    // The front end reaches the daemon through the relay, so that loopback
    // 1001s of this program's own are taken in turn with its requests.
    auto relay = std::make_unique<LinkRelay>();
    std::string relay_dir = relay->listen_here() ? relay_node(lab.base() + "/relaynode", relay->port()) : "";
    if (relay_dir.empty()) {
        std::fprintf(stderr, "bench_rstd_status: the front end's relay could not be set up\n");
        return 1;
    }
    if (!run("s1", "vtqrstd", {"PATH=" + relay_dir + ":" + (path != nullptr ? path : "/usr/bin:/bin")})) {
        if (stopped()) return stop_code();
        std::fprintf(stderr, "bench_rstd_status: vtqrstd did not start again\n");
        return 1;
    }
    if (!relay->start(rstd_port)) {
        std::fprintf(stderr, "bench_rstd_status: no loopback connection to vtqrstd for the relay\n");
        return 1;
    }
    const std::string auth = httptest::basic(kHttpUser, kHttpPass);
    httptest::Answer first_http;
    for (auto until = Clock::now() + std::chrono::seconds(60); Clock::now() < until && !stopped();) {
        first_http = httptest::request(http_port, "GET", "/api/v1/cluster", auth, std::chrono::seconds(10));
        if (first_http.status == 200) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (stopped()) return stop_code();
    if (first_http.status != 200 || first_http.body.find("\"code\":0,") == std::string::npos) {
        std::fprintf(stderr, "bench_rstd_status: 1001 over HTTP failed (%d): %s\n", first_http.status,
                     first_http.body.c_str());
        std::ifstream auth_log(lab.tree("s1") + "/log/rstauth.log");
        std::stringstream tail;
        tail << auth_log.rdbuf();
        std::string t = tail.str();
        std::fprintf(stderr, "login check's log (end):\n%s\n", t.substr(t.size() > 2000 ? t.size() - 2000 : 0).c_str());
        return 1;
    }
    pid_t rstd_pid2 = runs.back()->program_pid();
    const double conf_age_http = settle_config(lab, kSettleSeconds);
    if (stopped()) return stop_code();
    std::string answer;
    http_round_trips(http_port, "/api/v1/cluster", 5, &answer);  // warm

    // A bare Node.js server that answers the very body the front end gave,
    // asked in turn with the front end so that a slower or faster stretch of
    // the machine falls on both alike.
    const std::string body_file = lab.base() + "/bench-body.json", script = lab.base() + "/bench-bare.js";
    std::ofstream(body_file) << first_http.body;
    std::ofstream(script) << kBareNode;
    int bare_port = vtq::test::free_port_both_loopbacks();
    while (bare_port == http_port || bare_port == rstd_port) bare_port = vtq::test::free_port_both_loopbacks();
    vtq::test::ProcessOptions po;
    po.argv = {"node", script, std::to_string(bare_port), body_file};
    po.out = po.err = lab.base() + "/bench-bare.out";
    vtq::test::Process bare_node;
    int bare_fd = -1;
    if (bare_node.start(po)) {
        for (auto until = Clock::now() + std::chrono::seconds(20); Clock::now() < until && !stopped();) {
            if (httptest::request(bare_port, "GET", "/", "", std::chrono::seconds(5)).status == 200) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        http_round_trips(bare_port, "/api/v1/cluster", 50, nullptr);  // warm
        bare_fd = connect_loopback(bare_port);
    }
    // The login remembered: one check, then every request from memory; each
    // after one request of the bare server and before one loopback 1001 of
    // this program's own against the same daemons.
    std::vector<double> tmem, tnode, tloop;
    double mem_ib = -1, mem_rs = -1;  // CPU per request of the two daemons
    {
        const std::string req = get_request("/api/v1/cluster");
        int fd = connect_loopback(http_port);
        for (int i = 0; i < 50 && fd >= 0; ++i) {  // warm, as the bare server is
            http_ask(fd, req);
            relay->ask(1001);
        }
        double ib3 = cpu_us(ibsv_pid), rs3 = cpu_us(rstd_pid2);
        for (int i = 0; i < n && fd >= 0 && !stopped(); ++i) {
            if (bare_fd >= 0) {
                auto t0 = Clock::now();
                if (http_ask(bare_fd, req).empty()) {
                    close(bare_fd);
                    bare_fd = -1;
                    tnode.clear();
                } else {
                    tnode.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
                }
            }
            auto t0 = Clock::now();
            std::string a = http_ask(fd, req);
            if (a.empty()) {
                tmem.clear();
                break;
            }
            tmem.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            answer = a;
            double us = relay->ask(1001);
            if (us < 0) {
                tloop.clear();
                break;
            }
            tloop.push_back(us);
        }
        // both kinds are one 1001 at the daemons
        const int asked = static_cast<int>(tmem.size() + tloop.size());
        mem_ib = per(ib3, cpu_us(ibsv_pid), asked);
        mem_rs = per(rs3, cpu_us(rstd_pid2), asked);
        if (fd >= 0) close(fd);
    }
    if (bare_fd >= 0) close(bare_fd);
    bare_node.stop(SIGTERM, std::chrono::seconds(10));
    // The first request of a login: each from a loopback address of its own,
    // on a connection of its own, so each is checked.
    std::vector<double> tfirst;
    for (int i = 0; i < 20 && !stopped(); ++i) {
        auto t0 = Clock::now();
        auto a = httptest::request_from("127.0.2." + std::to_string(1 + i), http_port, "GET", "/api/v1/cluster",
                                        auth, std::chrono::seconds(20));
        if (a.status != 200) {
            tfirst.clear();
            break;
        }
        tfirst.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    if (stopped()) return stop_code();
    if (tmem.empty() || tfirst.empty() || tloop.empty()) {
        std::fprintf(stderr, "bench_rstd_status: a 1001 over HTTP (login remembered) or over the loopback was lost\n");
        return 1;
    }

    // Remembering off: vtqrstd and its front end again, every request's
    // login checked (the check program and its password hash each time):
    // far fewer of these than of the other requests.
    runs.back()->stop(SIGUSR1, std::chrono::seconds(30));
    runs.pop_back();
    relay.reset();
    {
        const std::string conf_path = lab.tree("s1") + "/etc/vtq.conf";
        std::ifstream in(conf_path);
        std::stringstream text;
        text << in.rdbuf();
        std::string c = text.str();
        const std::string on = "<loginremember>30</loginremember>", off = "<loginremember>0</loginremember>";
        size_t at = c.find(on);
        if (at == std::string::npos) {
            std::fprintf(stderr, "bench_rstd_status: %s holds no %s\n", conf_path.c_str(), on.c_str());
            return 1;
        }
        c.replace(at, on.size(), off);
        std::ofstream(conf_path, std::ios::trunc) << c;
    }
    if (!run("s1", "vtqrstd", {})) {
        if (stopped()) return stop_code();
        std::fprintf(stderr, "bench_rstd_status: vtqrstd did not start a third time\n");
        return 1;
    }
    rstd_pid2 = runs.back()->program_pid();
    for (auto until = Clock::now() + std::chrono::seconds(60); Clock::now() < until && !stopped();) {
        if (httptest::request(http_port, "GET", "/api/v1/cluster", auth, std::chrono::seconds(10)).status == 200) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // The rewrite above is young: wait until reloads take it on one stat.
    const double conf_age_checked = settle_config(lab, kSettleSeconds);
    if (stopped()) return stop_code();
    http_round_trips(http_port, "/api/v1/cluster", 5, &answer);  // warm
    double ib5 = cpu_us(ibsv_pid), rs5 = cpu_us(rstd_pid2);
    const int n_http = std::max(10, n / 20);
    std::vector<double> thttp = http_round_trips(http_port, "/api/v1/cluster", n_http, &answer);
    double ib6 = cpu_us(ibsv_pid), rs6 = cpu_us(rstd_pid2);
    if (stopped()) return stop_code();
    if (thttp.empty()) {
        std::fprintf(stderr, "bench_rstd_status: a 1001 over HTTP (every login checked) was lost\n");
        return 1;
    }

    Stats sm = stats(tmem), sf = stats(tfirst), sh = stats(thttp), sl = stats(tloop);
    std::printf("configuration settled for HTTP: last changed %.1f s before (login remembered), %.1f s before "
                "(every login checked)\n",
                conf_age_http, conf_age_checked);
    std::printf("front end linked through this program's relay (one more hop); loopback 1001 taken in turn with "
                "the HTTP requests on the relay's connection, against the same daemons\n");
    std::printf("%-44s %10.1f %10.1f %10.1f %10.1f %12.1f %12.1f\n", "1001 over HTTP, login remembered",
                sm.median, sm.p90, sm.p99, sm.mean, mem_ib, mem_rs);
    std::printf("%-44s %10.1f %10.1f %10.1f %10.1f\n", "loopback 1001, in turn with it", sl.median, sl.p90,
                sl.p99, sl.mean);
    std::printf("%-44s %10.1f %10.1f %10.1f %10.1f\n", "1001 over HTTP, first request of a login", sf.median,
                sf.p90, sf.p99, sf.mean);
    std::printf("%-44s %10.1f %10.1f %10.1f %10.1f %12.1f %12.1f\n", "1001 over HTTP, every login checked",
                sh.median, sh.p90, sh.p99, sh.mean, per(ib5, ib6, n_http), per(rs5, rs6, n_http));
    if (tnode.empty()) {
        std::printf("bare Node.js HTTP server: did not answer (see %s)\n", po.out.c_str());
    } else {
        Stats sb = stats(tnode);
        std::printf("%-44s %10.1f %10.1f %10.1f %10.1f\n", "bare Node.js HTTP server (same bytes)", sb.median,
                    sb.p90, sb.p99, sb.mean);
        std::printf("ratio 1001 over HTTP remembered / (bare Node.js + loopback 1001, both in turn with it) "
                    "(median): %.2f\n",
                    sm.median / (sb.median + sl.median));
        std::printf("ratio first request of a login / every login checked (median): %.2f\n",
                    sf.median / sh.median);
        std::printf("ratio 1001 over HTTP every login checked / bare Node.js (median): %.1f; p99 / median: %.1f "
                    "(%d HTTP requests)\n",
                    sh.median / sb.median, sh.p99 / sh.median, n_http);
    }
    std::fflush(stdout);
    return stopped() ? stop_code() : 0;
}

}  // namespace

int main(int argc, char **argv) {
    int n = 2000, groups = 32, per_group = 8;
    bool sweep = false, bad = false;
    for (int i = 1; i < argc; ++i) {
        std::string k = argv[i];
        if (k == "--sweep") {
            sweep = true;
            continue;
        }
        if (i + 1 >= argc) {
            bad = true;
            break;
        }
        int v = std::atoi(argv[++i]);
        if (k == "-n") n = v;
        else if (k == "--groups") groups = v;
        else if (k == "--resources") per_group = v;
        else if (k == "--hold") g_hold_seconds = v;
        else if (k == "--hold-code") g_hold_code = v;
        else bad = true;
    }
    // The HTTP line needs node; its login is an account of the lab's own.
    g_http = geteuid() == 0 && !bad && vtq::test::shell("command -v node").status == 0;
    vtq::test::take_interrupts();
    if (bad || n < 10 || groups < 1 || per_group < 0) {
        std::fprintf(stderr,
                     "usage: bench_rstd_status [-n ITERATIONS>=10] [--groups G] [--resources R per group] [--sweep] [--hold SECONDS] [--hold-code CODE]\n");
        return 2;
    }
    if (geteuid() != 0) {
        std::fprintf(stderr, "bench_rstd_status: needs root (lab namespaces)\n");
        return 2;
    }
    if (!sweep) return run_size(n, groups, per_group);
    const int sizes[][2] = {{1, 1}, {8, 8}, {32, 8}, {64, 16}};
    for (const auto &sz : sizes) {
        int rc = run_size(n, sz[0], sz[1]);
        if (rc != 0) return rc;
    }
    return 0;
}
