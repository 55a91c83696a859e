// bench_api_roundtrip [-n ITERATIONS]
// Measures the round trip of one small request (16 bytes in, 16 bytes back)
// through libvtqapicl and libvtqapisv over the local Unix socket, and a bare
// round trip of the same bytes on the wire (16-byte header + 16 bytes each
// way) over a Unix stream socket with a plain echo thread; prints both and
// their ratio.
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

double api_round_trip(const std::string &dir, int n) {
    vtq::api::ServerOptions o;
    o.unix_path = dir + "/api.sock";
    if (vtq::api::apisv_init_ex(echo, CONN_MODE_IB, o) != 0) return -1;
    APICL_HANDLE h = nullptr;
    if (apicl_connect_unix(o.unix_path.c_str(), CONN_MODE_IB, &h) != 0) {
        apisv_term();
        return -1;
    }
    unsigned char in[kPayload], out[kPayload];
    std::memset(in, 0x5a, sizeof in);
    double us = -1;
    for (int pass = 0; pass < 2; ++pass) {  // warm-up, then measured
        int count = pass == 0 ? n / 10 + 1 : n;
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < count; ++i) {
            int osize = sizeof out;
            if (apicl_request(h, 1, in, kPayload, out, &osize) != 0 || osize != kPayload) {
                std::fprintf(stderr, "api request failed\n");
                count = 0;
                break;
            }
        }
        auto dt = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
        if (pass == 1 && count > 0) us = dt / count;
    }
    apicl_close(h);
    apisv_term();
    return us;
}

double bare_round_trip(const std::string &dir, int n) {
    std::string path = dir + "/bare.sock";
    int l = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa = unix_addr(path);
    if (bind(l, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(l, 1) != 0) {
        close(l);
        return -1;
    }
    std::thread server([l] {
        int c = accept(l, nullptr, nullptr);
        char buf[kWire];
        while (c >= 0 && io_all(c, buf, kWire, true) && io_all(c, buf, kWire, false)) {
        }
        if (c >= 0) close(c);
    });
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    double us = -1;
    if (connect(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0) {
        char buf[kWire];
        std::memset(buf, 0x5a, sizeof buf);
        for (int pass = 0; pass < 2; ++pass) {
            int count = pass == 0 ? n / 10 + 1 : n;
            auto t0 = std::chrono::steady_clock::now();
            for (int i = 0; i < count; ++i) {
                if (!io_all(s, buf, kWire, false) || !io_all(s, buf, kWire, true)) {
                    count = 0;
                    break;
                }
            }
            auto dt = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
            if (pass == 1 && count > 0) us = dt / count;
        }
    }
    close(s);
    shutdown(l, SHUT_RDWR);  // wakes the accept when the connect failed
    server.join();
    close(l);
    return us;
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
    double api = api_round_trip(dir, n);
    double bare = bare_round_trip(dir, n);
    std::filesystem::remove_all(dir);
    if (api < 0 || bare < 0) {
        std::fprintf(stderr, "bench_api_roundtrip: a run failed\n");
        return 1;
    }
    std::printf("iterations: %d\n", n);
    std::printf("api round trip (16-byte request and reply): %.2f us\n", api);
    std::printf("bare unix-socket round trip (%d bytes each way): %.2f us\n", kWire, bare);
    std::printf("ratio api/bare: %.2f\n", api / bare);
    return 0;
}
