// Netlink sock_diag lookup of one TCP socket (rstd_uid.h).
#include "rstd_uid.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace rstduid {
namespace {

// Turns a text line that names a TCP connection into the uid owning its client end. answer_line
// splits and checks the line, client_uid parses the addresses and picks the families, ask drops
// entries without a usable owner, and query_socket exchanges the netlink messages. g_fd is opened
// by the first lookup, kept for later ones and shared without a lock, so lookups through ask must
// stay on one thread. query_socket itself shares just g_seq.
int g_fd = -1;
std::atomic<unsigned> g_seq{0};  // queries' sequence numbers, also of other threads' one-off sockets

// Makes the socket on first use and again after close_socket. The one-second receive limit lets
// recv in query_socket give up when no reply comes, instead of blocking for good.
bool open_socket() {
    if (g_fd >= 0) return true;
    g_fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (g_fd < 0) return false;
    timeval tv{1, 0};
    setsockopt(g_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return true;
}

// g_fd goes back to -1 so that the next open_socket makes a new socket and does not use a number
// that may by then belong to another descriptor.
void close_socket() {
    if (g_fd >= 0) close(g_fd);
    g_fd = -1;
}

// An IPv4 address fills the first 4 bytes and leaves the others zero.
struct Addr {
    int family = 0;
    unsigned char bytes[16]{};
};

bool parse_addr(const std::string &text, Addr *a) {
    if (inet_pton(AF_INET, text.c_str(), a->bytes) == 1) {
        a->family = AF_INET;
        return true;
    }
    if (inet_pton(AF_INET6, text.c_str(), a->bytes) == 1) {
        a->family = AF_INET6;
        return true;
    }
    return false;
}

// The IPv4-mapped IPv6 form of an IPv4 address.
Addr mapped(const Addr &v4) {
    Addr m;
    m.family = AF_INET6;
    m.bytes[10] = m.bytes[11] = 0xff;
    std::memcpy(m.bytes + 12, v4.bytes, 4);
    return m;
}

// One query on the lookups' own socket, a client's socket in one family:
// Found::Gone also for a socket that tells nothing of its owner.
Found ask(int family, const Addr &src, int sport, const Addr &dst, int dport, unsigned *uid) {
    if (!open_socket()) return Found::Error;
    const size_t skip4 = family == AF_INET ? 12 : 0;  // an IPv4 address held in mapped form
    SockInfo info;
    Found f = query_socket(g_fd, family, src.bytes + (src.family == AF_INET6 ? skip4 : 0),
                           htons(static_cast<uint16_t>(sport)), dst.bytes + (dst.family == AF_INET6 ? skip4 : 0),
                           htons(static_cast<uint16_t>(dport)), &info);
    if (f == Found::Error) {
        // no reply within the time-out, or a broken socket: the socket is
        // made again, so a late reply is never taken for the next query's
        close_socket();
        return f;
    }
    if (f != Found::Uid) return f;
    // TCP_TIME_WAIT, TCP_NEW_SYN_RECV (12) and a socket no process holds
    // tell nothing of its owner.
    if (info.inode == 0 || info.state == TCP_TIME_WAIT || info.state == 12 || info.state == TCP_LISTEN)
        return Found::Gone;
    *uid = info.uid;
    return Found::Uid;
}

bool valid_id(const std::string &id) {
    if (id.empty() || id.size() > 16) return false;
    for (char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    return true;
}

bool parse_port(const std::string &text, int *port) {
    // Five digits keep v at 99999 or less, so the sum cannot overflow; the range check below then
    // refuses 0 and 70000, while "00080" passes as 80.
    if (text.empty() || text.size() > 5) return false;
    int v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    if (v < 1 || v > 65535) return false;
    *port = v;
    return true;
}

}  // namespace

Found query_socket(int fd, int family, const void *src, uint16_t sport, const void *dst, uint16_t dport,
                   SockInfo *out) {
    int own = -1;
    if (fd < 0) {
        own = fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
        if (fd < 0) return Found::Error;
        timeval tv{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    // The netlink header is 16 bytes, already a multiple of the netlink alignment, so req lies
    // where the kernel looks for the payload and sizeof msg is the message length.
    struct {
        nlmsghdr nlh;
        inet_diag_req_v2 req;
    } msg{};
    msg.nlh.nlmsg_len = sizeof msg;
    msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // Without a dump flag the kernel looks up the one socket that matches the id.
    msg.nlh.nlmsg_flags = NLM_F_REQUEST;
    msg.nlh.nlmsg_seq = ++g_seq;
    msg.req.sdiag_family = static_cast<__u8>(family);
    msg.req.sdiag_protocol = IPPROTO_TCP;
    msg.req.idiag_states = ~0u;
    msg.req.id.idiag_sport = sport;
    msg.req.id.idiag_dport = dport;
    // An IPv4 query fills the first 4 of the 16 address bytes; the rest stay zero from msg{}.
    const size_t n = family == AF_INET ? 4 : 16;
    std::memcpy(msg.req.id.idiag_src, src, n);
    std::memcpy(msg.req.id.idiag_dst, dst, n);
    msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    const unsigned seq = msg.nlh.nlmsg_seq;
    Found f = Found::Error;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) ==
        static_cast<ssize_t>(sizeof msg)) {
        alignas(nlmsghdr) char buf[8192];
        for (bool answered = false; !answered;) {
            ssize_t got = recv(fd, buf, sizeof buf, 0);
            if (got < 0 && errno == EINTR) continue;
            // This leaves f at Error, which makes ask replace the shared socket.
            if (got <= 0) break;  // no reply within the time-out
            for (auto *h = reinterpret_cast<nlmsghdr *>(buf); NLMSG_OK(h, static_cast<unsigned>(got));
                 h = NLMSG_NEXT(h, got)) {
                if (h->nlmsg_seq != seq) continue;  // a reply to an earlier query
                answered = true;
                if (h->nlmsg_type == NLMSG_ERROR) {
                    auto *e = static_cast<nlmsgerr *>(NLMSG_DATA(h));
                    // ENOENT is the kernel's answer for no such socket; another error code leaves
                    // f at Error.
                    if (h->nlmsg_len >= NLMSG_LENGTH(sizeof *e) && e->error == -ENOENT) f = Found::Gone;
                } else if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
                           h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                    auto *r = static_cast<inet_diag_msg *>(NLMSG_DATA(h));
                    out->uid = r->idiag_uid;
                    out->inode = r->idiag_inode;
                    out->state = r->idiag_state;
                    f = Found::Uid;
                }
                break;
            }
        }
    }
    // Closes just the socket made here; a descriptor passed in stays open for its owner.
    if (own >= 0) close(own);
    return f;
}

Found client_uid(const std::string &client, int client_port, const std::string &server, int server_port,
                 unsigned *uid) {
    Addr c, s;
    if (!parse_addr(client, &c) || !parse_addr(server, &s) || c.family != s.family) return Found::Error;
    Found f = ask(c.family, c, client_port, s, server_port, uid);
    // Error is not retried in the other family, and an IPv6 client has had its one query already.
    if (f != Found::Gone || c.family != AF_INET) return f;
    // a client of an IPv6 socket with mapped addresses
    return ask(AF_INET6, mapped(c), client_port, mapped(s), server_port, uid);
}

std::string answer_line(const std::string &line) {
    std::istringstream in(line);
    std::string id, ca, cp, sa, sp, extra;
    in >> id >> ca >> cp >> sa >> sp;
    if (!valid_id(id)) return "";
    int cport = 0, sport = 0;
    // A missing field leaves sp empty, since fields fill from the left; a sixth word is refused
    // too. Bad addresses are found later, in client_uid, and end in the same error answer.
    if (sp.empty() || (in >> extra) || !parse_port(cp, &cport) || !parse_port(sp, &sport)) return id + " error";
    unsigned uid = 0;
    switch (client_uid(ca, cport, sa, sport, &uid)) {
    case Found::Uid:
        return id + " " + std::to_string(uid);
    case Found::Gone:
        return id + " gone";
    default:
        return id + " error";
    }
}

}  // namespace rstduid
