// bench_api_roundtrip [-n ITERATIONS]
// Measures the round trip of one small request (16 bytes in, 16 bytes back)
// through libvtqapicl and libvtqapisv over the local Unix socket, and a bare
// round trip of the same bytes on the wire (16-byte header + 16 bytes each
// way) over a Unix stream socket with a plain echo thread, the two taken in
// turn; prints the medians (and 90th percentiles) and the ratio of the
// medians.
//
// The two are made comparable: the bare echo waits and answers with the
// library's own system calls (the server polls, reads the header and the
// payload without waiting, and answers in one sendmsg; the client sends in
// one sendmsg, tries a read, polls and reads header and payload), and both
// servers' threads are bound to the same processor, the client to one of
// its own choosing. Each placement is measured on its own: the servers on
// the client's processor (every wake-up a switch on one processor), and on
// another allowed processor (every wake-up one across processors). With a
// single allowed processor only the first is measured.
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_stats.h"

#include "vtqapi_direct.h"
#include "vtqapicl.h"
#include "vtqapisv.h"

namespace {

constexpr int kPayload = 16;
constexpr int kWire = 16 + kPayload;

int echo(int, void *idata, int idatasize, void **odata, int *odatasize) {
    void *p = std::malloc(static_cast<size_t>(idatasize > 0 ? idatasize : 1));
    if (!p) return 0x8000020;
    if (idatasize > 0) std::memcpy(p, idata, static_cast<size_t>(idatasize));
    *odata = p;
    *odatasize = idatasize;
    return 0;
}

sockaddr_un unix_addr(const std::string &path) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    return sa;
}

// Binds the calling thread to one processor; false when it cannot.
bool bind_to(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

// The bare echo's server side, as the API server's connection thread does
// it: wait in poll, read the header and the payload without waiting, answer
// header and payload in one sendmsg.
bool recv_now(int fd, char *p, size_t n) {
    while (n > 0) {
        ssize_t r = recv(fd, p, n, MSG_DONTWAIT);
        if (r > 0) {
            p += r;
            n -= static_cast<size_t>(r);
            continue;
        }
        if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return false;
        pollfd pf{fd, POLLIN, 0};
        if (poll(&pf, 1, -1) < 0 && errno != EINTR) return false;
    }
    return true;
}

bool send_one(int fd, const char *p, size_t n) {
    iovec iov[2] = {{const_cast<char *>(p), 16}, {const_cast<char *>(p) + 16, n - 16}};
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = 2;
    return sendmsg(fd, &m, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
}

void bare_serve(int c) {
    char buf[kWire];
    for (;;) {
        pollfd pf{c, POLLIN, 0};
        if (poll(&pf, 1, -1) < 0 && errno != EINTR) break;
        if (!recv_now(c, buf, 16) || !recv_now(c, buf + 16, kWire - 16) || !send_one(c, buf, kWire)) break;
    }
}

// The client side of the bare echo, as apicl_request does it: one sendmsg,
// then reads that poll only when nothing is there yet.
bool bare_round_trip(int s, char *buf) {
    return send_one(s, buf, kWire) && recv_now(s, buf, 16) && recv_now(s, buf + 16, kWire - 16);
}

// The two roads, each set up once and asked in turn: an API request, then a
// bare round trip, then the next API request, so that both meet the same
// moments of the machine (its load). Every round trip is timed on its own;
// the figures are medians. The API server's acceptor (and so its connection
// thread) and the bare echo thread are started while this thread is bound
// to `server_cpu`, and inherit it; the client is bound to `client_cpu`.
struct Samples {
    std::vector<double> api, bare;
};

double elapsed_us(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

bool interleaved(const std::string &dir, int n, int client_cpu, int server_cpu, Samples *out) {
    if (!bind_to(server_cpu)) return false;
    vtq::api::ServerOptions o;
    o.unix_path = dir + "/api.sock";
    if (vtq::api::apisv_init_ex(echo, CONN_MODE_IB, o) != 0) return false;
    std::string path = dir + "/bare.sock";
    std::filesystem::remove(path);
    int l = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa = unix_addr(path);
    bool ok = bind(l, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 && listen(l, 1) == 0;
    std::thread server([l, ok] {
        if (!ok) return;
        int c = accept(l, nullptr, nullptr);
        if (c >= 0) {
            bare_serve(c);
            close(c);
        }
    });
    ok = ok && bind_to(client_cpu);
    APICL_HANDLE h = nullptr;
    if (ok && apicl_connect_unix(o.unix_path.c_str(), CONN_MODE_IB, &h) != 0) {
        h = nullptr;
        ok = false;
    }
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    ok = ok && connect(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
    unsigned char in[kPayload], got[kPayload];
    std::memset(in, 0x5a, sizeof in);
    char buf[kWire];
    std::memset(buf, 0x5a, sizeof buf);
    const int warm = n / 10 + 1;
    out->api.reserve(static_cast<size_t>(n));
    out->bare.reserve(static_cast<size_t>(n));
    for (int i = 0; ok && i < warm + n; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        int osize = sizeof got;
        if (apicl_request(h, 1, in, kPayload, got, &osize) != 0 || osize != kPayload) {
            std::fprintf(stderr, "api request failed\n");
            ok = false;
            break;
        }
        double api = elapsed_us(t0);
        t0 = std::chrono::steady_clock::now();
        if (!bare_round_trip(s, buf)) {
            std::fprintf(stderr, "bare round trip failed\n");
            ok = false;
            break;
        }
        double bare = elapsed_us(t0);
        if (i < warm) continue;
        out->api.push_back(api);
        out->bare.push_back(bare);
    }
    close(s);
    shutdown(l, SHUT_RDWR);  // wakes the accept when the connect failed
    server.join();
    close(l);
    if (h != nullptr) apicl_close(h);
    apisv_term();
    return ok;
}

}  // namespace

int main(int argc, char **argv) {
    int n = 20000;
    if (argc == 3 && std::strcmp(argv[1], "-n") == 0) n = std::atoi(argv[2]);
    if (n <= 0) {
        std::fprintf(stderr, "usage: bench_api_roundtrip [-n ITERATIONS]\n");
        return 1;
    }
    // The processors this program may use (taskset): the client on the
    // first, the servers on the first and then on the second.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 1;
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
    if (cpus.empty()) return 1;
    struct Placement {
        const char *what;
        int server_cpu;
        Samples t;
    };
    std::vector<Placement> runs = {{"servers on the client's processor", cpus[0], {}}};
    if (cpus.size() > 1) runs.push_back({"servers on another processor", cpus[1], {}});
    char templ[] = "/tmp/vtqbench.XXXXXX";
    if (!mkdtemp(templ)) return 1;
    std::string dir = templ;
    bool ok = true;
    for (size_t k = 0; ok && k < runs.size(); ++k) {
        std::string sub = dir + "/" + std::to_string(k);
        ok = std::filesystem::create_directory(sub) && interleaved(sub, n, cpus[0], runs[k].server_cpu, &runs[k].t);
    }
    sched_setaffinity(0, sizeof allowed, &allowed);
    std::filesystem::remove_all(dir);
    if (!ok) {
        std::fprintf(stderr, "bench_api_roundtrip: a run failed\n");
        return 1;
    }
    std::printf("iterations: %d of each per placement, API and bare in turn\n", n);
    std::printf("both servers' threads on one processor, the client on processor %d; the bare echo waits and\n"
                "answers with the API library's calls (poll, reads without waiting, one sendmsg each way)\n",
                cpus[0]);
    for (const Placement &r : runs) {
        bench::Stats api = bench::stats(r.t.api), bare = bench::stats(r.t.bare);
        std::printf("%s (%d):\n", r.what, r.server_cpu);
        std::printf("  api round trip (16-byte request and reply): median %.2f us, p90 %.2f us\n", api.median,
                    api.p90);
        std::printf("  bare unix-socket round trip (%d bytes each way): median %.2f us, p90 %.2f us\n", kWire,
                    bare.median, bare.p90);
        std::printf("  ratio api/bare (medians): %.2f\n", api.median / bare.median);
    }
    return 0;
}
