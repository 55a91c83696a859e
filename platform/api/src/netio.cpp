/*
 * Does socket I/O under an absolute deadline: whole-buffer reads and writes, connects over Unix
 * sockets and TCP, and address parsing and comparison. Each transfer tries the system call first
 * without blocking and goes to wait_fd only when it would block, so that is where the deadline and
 * the stop descriptor take effect. Because the deadline is a point in time, one value can be
 * handed through several calls and bounds them together. The connect functions return a
 * non-blocking descriptor that the caller then owns, and set *fd only on success.
 */
#include "netio.h"

#include "peerport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace vtq::api {

namespace {

// Gives poll its timeout: -1 waits without limit, 0 means the deadline has passed.
int remaining_ms(Deadline dl) {
    if (dl == Deadline::max()) return -1;
    auto now = Clock::now();
    if (now >= dl) return 0;
    // The cast truncates, so 1 is added to round up: with 0.4 ms left the result is 1, not 0, and
    // poll does not wake early and spin until the deadline.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(dl - now).count() + 1;
    return ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms);
}

}  // namespace

void close_fd(int fd) {
    if (fd < 0) return;
    // close may change errno, and callers use this on error paths where the earlier value may
    // still matter.
    int e = errno;
    close(fd);
    errno = e;
}

Io wait_fd(int fd, short events, Deadline dl, int stopfd) {
    for (;;) {
        pollfd p[2] = {{fd, events, 0}, {stopfd, POLLIN, 0}};
        int ms = remaining_ms(dl);
        // With no stop descriptor only the first entry is passed, so the second is never looked
        // at.
        int r = poll(p, stopfd >= 0 ? 2 : 1, ms);
        if (r < 0) {
            if (errno == EINTR) continue;
            return Io::Error;
        }
        // The stop descriptor is tested first, so a stop wins even when fd is ready as well.
        if (stopfd >= 0 && (p[1].revents & (POLLIN | POLLERR | POLLHUP))) return Io::Stopped;
        if (p[0].revents & POLLNVAL) return Io::Error;
        if (p[0].revents) return Io::Ok;  // ready, or error/hang-up that the next call reports
        if (r == 0 && ms == 0) return Io::Timeout;
        // A long wait is cut to 0x7fffffff ms, so poll can time out before the deadline; the loop
        // then waits again for the rest.
        if (r == 0 && Clock::now() >= dl) return Io::Timeout;
    }
}

Io read_full(int fd, void *buf, size_t n, Deadline dl, int stopfd) {
    auto *p = static_cast<unsigned char *>(buf);
    size_t got = 0;
    while (got < n) {
        // MSG_DONTWAIT makes this one call non-blocking even on a blocking socket, so the wait
        // happens in wait_fd.
        ssize_t r = recv(fd, p + got, n - got, MSG_DONTWAIT);
        if (r > 0) {
            got += static_cast<size_t>(r);
            continue;
        }
        // The peer closed before n bytes came. Bytes already received stay in buf, but their
        // number is not reported.
        if (r == 0) return Io::Eof;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return Io::Error;
        Io w = wait_fd(fd, POLLIN, dl, stopfd);
        if (w != Io::Ok) return w;
    }
    return Io::Ok;
}

// Sends a and then b as one stream, so a header and its payload can go out in one call without
// being joined in memory. Either part may be empty.
Io write_full(int fd, const void *a, size_t an, const void *b, size_t bn, Deadline dl, int stopfd) {
    const unsigned char *pa = static_cast<const unsigned char *>(a);
    const unsigned char *pb = static_cast<const unsigned char *>(b);
    while (an + bn > 0) {
        iovec iov[2];
        int cnt = 0;
        if (an > 0) iov[cnt++] = {const_cast<unsigned char *>(pa), an};
        if (bn > 0) iov[cnt++] = {const_cast<unsigned char *>(pb), bn};
        msghdr m{};
        m.msg_iov = iov;
        m.msg_iovlen = static_cast<size_t>(cnt);
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE
        // that could end the process.
        ssize_t r = sendmsg(fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r >= 0) {
            size_t w = static_cast<size_t>(r);
            // A partial send is charged to a first, then to b: with an = 16, bn = 100 and 40 bytes
            // sent, fa is 16, the other 24 come off b, and 76 remain.
            size_t fa = w < an ? w : an;
            pa += fa;
            an -= fa;
            w -= fa;
            pb += w;
            bn -= w;
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return Io::Error;
        Io ww = wait_fd(fd, POLLOUT, dl, stopfd);
        if (ww != Io::Ok) return ww;
    }
    return Io::Ok;
}

// Reads and drops n bytes so that the stream stands at the next message. For 40000 bytes the
// chunks are 16384, 16384 and 7232.
Io discard(int fd, size_t n, Deadline dl, int stopfd) {
    unsigned char sink[16384];
    while (n > 0) {
        size_t chunk = n < sizeof sink ? n : sizeof sink;
        Io r = read_full(fd, sink, chunk, dl, stopfd);
        if (r != Io::Ok) return r;
        n -= chunk;
    }
    return Io::Ok;
}

bool parse_addr(const std::string &addr, int port, sockaddr_storage *ss, socklen_t *len) {
    std::memset(ss, 0, sizeof *ss);
    // Port 0 is allowed because connect_tcp parses its source address without a port.
    if (port < 0 || port > 65535) return false;
    auto *s4 = reinterpret_cast<sockaddr_in *>(ss);
    // inet_pton takes only numeric addresses, so no name lookup can block here.
    if (inet_pton(AF_INET, addr.c_str(), &s4->sin_addr) == 1) {
        s4->sin_family = AF_INET;
        s4->sin_port = htons(static_cast<uint16_t>(port));
        if (len) *len = sizeof(sockaddr_in);
        return true;
    }
    auto *s6 = reinterpret_cast<sockaddr_in6 *>(ss);
    if (inet_pton(AF_INET6, addr.c_str(), &s6->sin6_addr) == 1) {
        s6->sin6_family = AF_INET6;
        s6->sin6_port = htons(static_cast<uint16_t>(port));
        if (len) *len = sizeof(sockaddr_in6);
        return true;
    }
    return false;
}

namespace {

// The address as 16 bytes of IPv6 (IPv4 as mapped address); false when the
// family is neither.
bool as_v6(const sockaddr_storage &ss, in6_addr *out) {
    if (ss.ss_family == AF_INET6) {
        *out = reinterpret_cast<const sockaddr_in6 *>(&ss)->sin6_addr;
        return true;
    }
    if (ss.ss_family == AF_INET) {
        std::memset(out, 0, sizeof *out);
        // These two 0xff bytes after ten zero bytes are the IPv4-mapped prefix.
        out->s6_addr[10] = 0xff;
        out->s6_addr[11] = 0xff;
        std::memcpy(&out->s6_addr[12], &reinterpret_cast<const sockaddr_in *>(&ss)->sin_addr, 4);
        return true;
    }
    return false;
}

}  // namespace

// An IPv4 peer seen through an IPv6 socket as a mapped address equals its plain IPv4 form. Ports
// and scope ids play no part, and a family other than these two matches nothing, not even itself.
bool same_address(const sockaddr_storage &a, const sockaddr_storage &b) {
    in6_addr x, y;
    if (!as_v6(a, &x) || !as_v6(b, &y)) return false;
    return std::memcmp(&x, &y, sizeof x) == 0;
}

std::string addr_text(const sockaddr_storage &ss) {
    // The "?" remains for any other family.
    char buf[INET6_ADDRSTRLEN] = "?";
    if (ss.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(&ss)->sin_addr, buf, sizeof buf);
    else if (ss.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(&ss)->sin6_addr, buf, sizeof buf);
    return buf;
}

namespace {

// Finishes a non-blocking connect that answered EINPROGRESS.
ConnErr finish_connect(int fd, Deadline dl) {
    Io w = wait_fd(fd, POLLOUT, dl);
    if (w != Io::Ok) return ConnErr::Down;
    // A failed connect also makes the socket writable, so only SO_ERROR tells whether it
    // succeeded.
    int err = 0;
    socklen_t l = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &l) != 0 || err != 0) return ConnErr::Down;
    return ConnErr::Ok;
}

}  // namespace

ConnErr connect_unix(const std::string &path, Deadline dl, int *fd) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // A path as long as sun_path is refused too, because the copy below includes the terminating
    // zero.
    if (path.empty() || path.size() >= sizeof sa.sun_path) return ConnErr::Param;
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) return ConnErr::Sock;
    for (;;) {
        if (connect(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0) break;
        if (errno == EINTR) continue;
        if (errno == EINPROGRESS) {
            ConnErr r = finish_connect(s, dl);
            if (r != ConnErr::Ok) {
                close_fd(s);
                return r;
            }
            break;
        }
        // errno is still that of connect here, as nothing has been called since it failed.
        if (errno == EAGAIN && Clock::now() < dl) {  // listen backlog full: try again shortly
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        close_fd(s);
        return ConnErr::Down;
    }
    *fd = s;
    return ConnErr::Ok;
}

ConnErr connect_tcp(const std::string &addr, int port, const std::string &src, Deadline dl, int *fd) {
    sockaddr_storage ss;
    socklen_t len = 0;
    if (port <= 0 || !parse_addr(addr, port, &ss, &len)) return ConnErr::Param;
    sockaddr_storage ls;
    socklen_t llen = 0;
    // The source must be of the same family as the target, since the socket is created for the
    // target's family and then bound to it.
    if (!src.empty() && (!parse_addr(src, 0, &ls, &llen) || ls.ss_family != ss.ss_family)) return ConnErr::Param;
    // From a given address, a peer connection goes out from a privileged
    // port (peerport.h); a try whose four addresses are in use takes the
    // next port.
    PeerPorts ports;
    for (;;) {
        // Each try needs a fresh socket, as the earlier one is already bound to the port that
        // failed; ports lives outside the loop so that bind_next can move on.
        int s = socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (s < 0) return ConnErr::Sock;
        PeerPorts::Bound b = PeerPorts::Bound::Any;
        if (!src.empty()) {
            // The peer admits only configured server addresses; without our
            // own address the connection would be refused, so a failed bind
            // is reported as the peer being unreachable.
            b = ports.bind_next(s, ls, llen);
            if (b == PeerPorts::Bound::Failed) {
                close_fd(s);
                return ConnErr::Down;
            }
        }
        // Without TCP_NODELAY a small message could be held back until earlier data is
        // acknowledged.
        int one = 1;
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (connect(s, reinterpret_cast<sockaddr *>(&ss), len) != 0) {
            // Only a privileged port is worth another try, and only before the deadline; in other
            // cases this error falls through to Down.
            if (errno == EADDRNOTAVAIL && b == PeerPorts::Bound::Privileged && Clock::now() < dl) {
                close_fd(s);
                continue;
            }
            // After EINTR the connect goes on in the background, so it is waited for just like
            // EINPROGRESS.
            if (errno != EINPROGRESS && errno != EINTR) {
                close_fd(s);
                return ConnErr::Down;
            }
            ConnErr r = finish_connect(s, dl);
            if (r != ConnErr::Ok) {
                close_fd(s);
                return r;
            }
        }
        *fd = s;
        return ConnErr::Ok;
    }
}

}  // namespace vtq::api
