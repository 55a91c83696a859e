// bench_api_roundtrip [-n ITERATIONS]
// Measures the round trip of one small request (16 bytes in, 16 bytes back)
// through libvtqapicl and libvtqapisv over the local Unix socket, and a bare
// round trip of the same bytes on the wire (16-byte header + 16 bytes each
// way) over a Unix stream socket with a plain echo thread, the two taken in
// turn; prints the medians (and 90th percentiles) and the ratio of the
// medians.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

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

bool io_all(int fd, void *buf, size_t n, bool rd) {
    auto *p = static_cast<char *>(buf);
    while (n > 0) {
        ssize_t r = rd ? read(fd, p, n) : write(fd, p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

sockaddr_un unix_addr(const std::string &path) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    return sa;
}

// The two roads, each set up once and asked in turn: an API request, then a
// bare round trip, then the next API request, so that both meet the same
// moments of the machine (its load, the threads' placement). Every round trip
// is timed on its own; the figures are medians.
struct Samples {
    std::vector<double> api, bare;
};

double elapsed_us(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

bool interleaved(const std::string &dir, int n, Samples *out) {
    vtq::api::ServerOptions o;
    o.unix_path = dir + "/api.sock";
    if (vtq::api::apisv_init_ex(echo, CONN_MODE_IB, o) != 0) return false;
    APICL_HANDLE h = nullptr;
    if (apicl_connect_unix(o.unix_path.c_str(), CONN_MODE_IB, &h) != 0) {
        apisv_term();
        return false;
    }
    std::string path = dir + "/bare.sock";
    int l = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa = unix_addr(path);
    bool ok = bind(l, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 && listen(l, 1) == 0;
    std::thread server([l, ok] {
        if (!ok) return;
        int c = accept(l, nullptr, nullptr);
        char buf[kWire];
        while (c >= 0 && io_all(c, buf, kWire, true) && io_all(c, buf, kWire, false)) {
        }
        if (c >= 0) close(c);
    });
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
        if (!io_all(s, buf, kWire, false) || !io_all(s, buf, kWire, true)) {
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
    apicl_close(h);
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
    char templ[] = "/tmp/vtqbench.XXXXXX";
    if (!mkdtemp(templ)) return 1;
    std::string dir = templ;
    Samples t;
    bool ok = interleaved(dir, n, &t);
    std::filesystem::remove_all(dir);
    if (!ok) {
        std::fprintf(stderr, "bench_api_roundtrip: a run failed\n");
        return 1;
    }
    bench::Stats api = bench::stats(t.api), bare = bench::stats(t.bare);
    std::printf("iterations: %d of each, interleaved\n", n);
    std::printf("api round trip (16-byte request and reply): median %.2f us, p90 %.2f us\n", api.median, api.p90);
    std::printf("bare unix-socket round trip (%d bytes each way): median %.2f us, p90 %.2f us\n", kWire, bare.median,
                bare.p90);
    std::printf("ratio api/bare (medians): %.2f\n", api.median / bare.median);
    return 0;
}
