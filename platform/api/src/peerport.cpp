// See peerport.h.
#include "peerport.h"

#include <netinet/in.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <string>

#include "connslots.h"
#include "netio.h"
#include "vtqlog.h"

namespace vtq::api {

namespace {

constexpr int kRange = kPeerPortLast - kPeerPortFirst + 1;

int port_of(const sockaddr_storage &ss) {
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in *>(&ss)->sin_port);
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6 *>(&ss)->sin6_port);
    return 0;
}

void set_port(sockaddr_storage *ss, int port) {
    if (ss->ss_family == AF_INET) reinterpret_cast<sockaddr_in *>(ss)->sin_port = htons(static_cast<uint16_t>(port));
    if (ss->ss_family == AF_INET6) reinterpret_cast<sockaddr_in6 *>(ss)->sin6_port = htons(static_cast<uint16_t>(port));
}

std::atomic<LineSink> g_sink{nullptr};

// The lines are limited here, for every client of the process.
AddrLines &lines() {
    static AddrLines l;
    return l;
}

void put_line(int level, const std::string &text) {
    if (LineSink fn = g_sink.load()) fn(level, text.c_str());
    else std::fprintf(stderr, "%s\n", text.c_str());
}

// The counts held back for a minute, said.
void held_lines() {
    for (const auto &[key, n] : lines().overdue())
        put_line(LOG_LEVEL_WARN, std::to_string(n) + " more lines about " + key + " held back in the last minute.");
}

// A connection from `src` goes out from a port of the system's choice: the
// first such line of an address is written, the next ones of a
// minute counted.
void say_unprivileged(const sockaddr_storage &src, const std::string &why) {
    const std::string key = "unprivileged source ports of " + addr_text(src);
    int held = 0;
    if (!lines().due(key, &held)) return;
    if (held > 0) put_line(LOG_LEVEL_WARN, std::to_string(held) + " more lines about " + key + " held back.");
    put_line(LOG_LEVEL_WARN, "peer connections go out from unprivileged ports (" + why +
                                 "): peers serve them without a slot of their own.");
}

int random_start() {
    static std::mutex mu;
    static std::minstd_rand gen{std::random_device{}()};
    std::lock_guard<std::mutex> lk(mu);
    return static_cast<int>(gen() % kRange);
}

}  // namespace

void set_line_sink(LineSink fn) { g_sink.store(fn); }

int unprivileged_port_start() {
    static const int start = [] {
        int v = 1024;
        std::ifstream in("/proc/sys/net/ipv4/ip_unprivileged_port_start");
        if (!(in >> v) || v < 0 || v > 65536) v = 1024;
        return v;
    }();
    return start;
}

bool privileged_source(const sockaddr_storage &ss) {
    const int port = port_of(ss);
    return port > 0 && port < unprivileged_port_start();
}

PeerPorts::PeerPorts() : next_(random_start()), left_(kRange) {}

PeerPorts::Bound PeerPorts::bind_next(int fd, const sockaddr_storage &src, socklen_t len) {
    held_lines();
    sockaddr_storage a = src;
    // Only ports below the namespace's start of unprivileged ports are of use.
    if (unprivileged_port_start() > kPeerPortFirst) {
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        while (left_ > 0) {
            const int port = kPeerPortFirst + next_;
            next_ = (next_ + 1) % kRange;
            --left_;
            if (port >= unprivileged_port_start()) continue;
            set_port(&a, port);
            if (bind(fd, reinterpret_cast<const sockaddr *>(&a), len) == 0) return Bound::Privileged;
            if (errno == EADDRINUSE) continue;
            if (errno == EACCES || errno == EPERM) {
                left_ = 0;
                say_unprivileged(src, "this process may not bind a privileged port");
                set_port(&a, 0);
                return bind(fd, reinterpret_cast<const sockaddr *>(&a), len) == 0 ? Bound::Any : Bound::Failed;
            }
            return Bound::Failed;
        }
        // Every port of the range was tried, in this call or in the earlier
        // tries of the same connection.
        say_unprivileged(src, "every port of " + std::to_string(kPeerPortFirst) + " to " +
                                  std::to_string(kPeerPortLast) + " on " + addr_text(src) + " in use");
    } else {
        left_ = 0;
        say_unprivileged(src, "no port is reserved to root here");
    }
    set_port(&a, 0);
    return bind(fd, reinterpret_cast<const sockaddr *>(&a), len) == 0 ? Bound::Any : Bound::Failed;
}

}  // namespace vtq::api
