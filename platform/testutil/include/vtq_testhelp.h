// Test helpers around a daemon under test: the host name as the cluster
// programs take it, a free loopback port (and a port kept bound, or a range
// of them), the lines
// of a file, searches in a list of log texts, and a time zone set for a
// while.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

namespace vtq::test {

// The host name up to its first dot.
inline std::string host_name() {
    char buf[256] = {0};
    gethostname(buf, sizeof buf - 1);
    std::string h(buf);
    auto dot = h.find('.');
    if (dot != std::string::npos) h.resize(dot);
    return h;
}

// A port the kernel chose that nobody uses now: bound once and closed again,
// so nothing listens there and connects to it are refused. By default a TCP
// port of 127.0.0.1; the variants a test may need:
//   addrs  the port must be free on every one of these addresses (IPv4 or
//          IPv6 text); the kernel picks it on the first. An address this
//          machine does not have (no IPv6 loopback) is no obstacle.
//   type   SOCK_STREAM or SOCK_DGRAM
//   span   the ports p .. p + span - 1 must all be free (p is answered)
// 0 when no such port was found in 100 tries.
struct PortWish {
    std::vector<std::string> addrs = {"127.0.0.1"};
    int type = SOCK_STREAM;
    int span = 1;
};

namespace detail {

// Binds a socket of `type` to addr:port (0: the kernel picks); the port
// bound, 0 when the address is in use, -1 when this machine lacks it.
inline int bind_once(const std::string &addr, int type, int port) {
    sockaddr_storage ss{};
    socklen_t len;
    int family;
    if (addr.find(':') != std::string::npos) {
        auto &a = reinterpret_cast<sockaddr_in6 &>(ss);
        a.sin6_family = family = AF_INET6;
        a.sin6_port = htons(static_cast<uint16_t>(port));
        if (inet_pton(AF_INET6, addr.c_str(), &a.sin6_addr) != 1) return -1;
        len = sizeof a;
    } else {
        auto &a = reinterpret_cast<sockaddr_in &>(ss);
        a.sin_family = family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (inet_pton(AF_INET, addr.c_str(), &a.sin_addr) != 1) return -1;
        len = sizeof a;
    }
    int fd = socket(family, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (family == AF_INET6) {
        int on = 1;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    }
    int r = bind(fd, reinterpret_cast<sockaddr *>(&ss), len);
    int err = errno;
    int got = 0;
    if (r == 0 && getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len) == 0)
        got = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6 &>(ss).sin6_port
                                       : reinterpret_cast<sockaddr_in &>(ss).sin_port);
    close(fd);
    if (r == 0) return got;
    return err == EADDRINUSE || err == EACCES ? 0 : -1;
}

}  // namespace detail

inline int free_port(const PortWish &wish) {
    if (wish.addrs.empty() || wish.span < 1) return 0;
    for (int tries = 0; tries < 100; ++tries) {
        int p = detail::bind_once(wish.addrs[0], wish.type, 0);
        if (p <= 0) continue;
        if (p + wish.span - 1 > 65535) continue;
        bool ok = true;
        for (int k = 0; ok && k < wish.span; ++k)
            for (size_t i = 0; ok && i < wish.addrs.size(); ++i)
                if ((i > 0 || k > 0) && detail::bind_once(wish.addrs[i], wish.type, p + k) == 0) ok = false;
        if (ok) return p;
    }
    return 0;
}

inline int free_port() { return free_port(PortWish{}); }

// A TCP port free on both loopback addresses, 127.0.0.1 and ::1 (for a
// daemon that listens on ::1 when it can and on 127.0.0.1 otherwise).
inline int free_port_both_loopbacks() { return free_port(PortWish{.addrs = {"127.0.0.1", "::1"}}); }

// A port kept bound: a TCP socket bound to addr (IPv4) on a port the kernel
// chose, listening with `backlog` (only bound when backlog < 0), so the port
// stays taken while the socket is open. Its descriptor and *port, -1 on
// failure.
inline int bound_port(int *port, const std::string &addr = "127.0.0.1", int backlog = 16) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (inet_pton(AF_INET, addr.c_str(), &a.sin_addr) != 1) return -1;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || (backlog >= 0 && listen(fd, backlog) != 0) ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        close(fd);
        return -1;
    }
    if (port != nullptr) *port = ntohs(a.sin_port);
    return fd;
}

// The TCP ports first..last of an IPv4 address taken while the object
// lives: each is bound (not listening, without SO_REUSEADDR) by a socket of
// its own, so no other socket binds it, with or without SO_REUSEADDR. Ports
// in use elsewhere are left out. Use an address no lab and no other test
// uses (a range below 1024 is then taken only from this test), and only as
// root for ports below 1024.
class HeldPorts {
public:
    HeldPorts(const std::string &addr, int first, int last) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        if (inet_pton(AF_INET, addr.c_str(), &a.sin_addr) != 1) return;
        for (int p = first; p <= last; ++p) {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) continue;
            a.sin_port = htons(static_cast<uint16_t>(p));
            if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) held_.push_back({fd, p});
            else close(fd);
        }
    }
    ~HeldPorts() { release(); }
    HeldPorts(const HeldPorts &) = delete;
    HeldPorts &operator=(const HeldPorts &) = delete;

    size_t count() const { return held_.size(); }
    // Frees the lowest port held; its number, -1 when none is held.
    int release_first() {
        if (held_.empty()) return -1;
        close(held_.front().fd);
        int port = held_.front().port;
        held_.erase(held_.begin());
        return port;
    }
    void release() {
        for (auto &h : held_) close(h.fd);
        held_.clear();
    }

private:
    struct Held {
        int fd;
        int port;
    };
    std::vector<Held> held_;
};

// Lines of a file (none when it cannot be read).
inline std::vector<std::string> file_lines(const std::string &path) {
    std::ifstream in(path);
    std::vector<std::string> v;
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
}

// Whether one of the texts is t.
inline bool has_text(const std::vector<std::string> &texts, const std::string &t) {
    for (auto &x : texts)
        if (x == t) return true;
    return false;
}

// Whether one of the texts starts with t.
inline bool has_prefix(const std::vector<std::string> &texts, const std::string &t) {
    for (auto &x : texts)
        if (x.rfind(t, 0) == 0) return true;
    return false;
}

// Sets TZ for this process (and the programs it starts) while the object
// lives; the caller's TZ, or its absence, is back at the end.
class TimeZone {
public:
    explicit TimeZone(const char *zone) {
        const char *old = std::getenv("TZ");
        had_ = old != nullptr;
        if (had_) old_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~TimeZone() {
        if (had_) setenv("TZ", old_.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }
    TimeZone(const TimeZone &) = delete;
    TimeZone &operator=(const TimeZone &) = delete;

private:
    bool had_ = false;
    std::string old_;
};

}  // namespace vtq::test
