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

// Said once per process: its peer connections have no slots of their own.
void say_unprivileged(const std::string &why) {
    static std::atomic<bool> said{false};
    if (said.exchange(true)) return;
    std::fprintf(stderr, "peer connections go out from unprivileged ports (%s): peers serve them without a slot of their own.\n",
                 why.c_str());
}

int random_start() {
    static std::mutex mu;
    static std::minstd_rand gen{std::random_device{}()};
    std::lock_guard<std::mutex> lk(mu);
    return static_cast<int>(gen() % kRange);
}

}  // namespace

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
    sockaddr_storage a = src;
    // Only ports below the namespace's start of unprivileged ports are of use.
    if (unprivileged_port_start() > kPeerPortFirst) {
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        bool tried = false;
        while (left_ > 0) {
            const int port = kPeerPortFirst + next_;
            next_ = (next_ + 1) % kRange;
            --left_;
            if (port >= unprivileged_port_start()) continue;
            tried = true;
            set_port(&a, port);
            if (bind(fd, reinterpret_cast<const sockaddr *>(&a), len) == 0) return Bound::Privileged;
            if (errno == EADDRINUSE) continue;
            if (errno == EACCES || errno == EPERM) {
                left_ = 0;
                say_unprivileged("this process may not bind a privileged port");
                tried = false;
                break;
            }
            return Bound::Failed;
        }
        if (tried)
            say_unprivileged("every port of " + std::to_string(kPeerPortFirst) + " to " +
                             std::to_string(kPeerPortLast) + " in use");
    } else {
        left_ = 0;
        say_unprivileged("no port is reserved to root here");
    }
    set_port(&a, 0);
    return bind(fd, reinterpret_cast<const sockaddr *>(&a), len) == 0 ? Bound::Any : Bound::Failed;
}

}  // namespace vtq::api
