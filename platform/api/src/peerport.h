// Source ports of peer connections, for the client side of the API
// libraries and of the transfer client, and the test the services make of
// them (docs/api.md "Connection slots").
//
// Any user of a server can open connections from that server's address;
// only root can bind a privileged port (below the network namespace's
// net.ipv4.ip_unprivileged_port_start, 1024 unless lowered). So a server's
// own connections to its peers go out from a privileged port of the range
// kPeerPortFirst..kPeerPortLast, and a service gives a connection from a
// configured peer address and a privileged port a handshake slot that
// connections from unprivileged ports never take (connslots.h).
//
// The range is a few hundred ports, so that the servers of a lab, which
// share the machine's loopback addresses, and other labs beside them do not
// run out: each connection tries the ports from a random one on, binding
// each in turn, the next one on EADDRINUSE, and a new one when the connect
// finds the same four addresses in use or in TIME_WAIT (EADDRNOTAVAIL). The
// binds use SO_REUSEADDR: a port of ours then blocks only its own four
// addresses, not every connection to other peers, and a service of the
// machine that listens on a port of the range with SO_REUSEADDR (as
// services do) can still bind it while a peer connection uses it; a port
// with a listener on it is never taken. A process that may
// not bind them (not root), or finds none free, or a namespace where no
// port is privileged connects from a port of the system's choice instead,
// and says so in the program's log (set_line_sink; standard error until a
// program sets one): its connections then have no slot of their own and
// are served as before. Those lines are limited per source address and
// cause by AddrLines (connslots.h): the first is written, the next ones
// are counted, and at most once a minute a line gives their count.
#pragma once

#include <sys/socket.h>

namespace vtq::api {

// Where the lines of the peer connections' client side go: `fn` gets a log
// level (LOG_LEVEL_* of vtqlog.h) and a finished text, which it writes as
// data; nullptr: standard error. Process-wide; may be changed at any time.
using LineSink = void (*)(int level, const char *text);
void set_line_sink(LineSink fn);

constexpr int kPeerPortFirst = 512;
constexpr int kPeerPortLast = 1023;

// The first port any user may bind here (read once; 1024 when unreadable).
int unprivileged_port_start();
// Whether the address's port is one only root can bind.
bool privileged_source(const sockaddr_storage &ss);

// The ports of one connection's tries.
class PeerPorts {
public:
    PeerPorts();
    enum class Bound {
        Privileged,  // bound to the address and a port of the range
        Any,         // bound to the address and a port of the system's choice
        Failed,      // the address cannot be bound (errno)
    };
    // Binds fd to the address of `src` (its port ignored) and the next free
    // port of the range, as above.
    Bound bind_next(int fd, const sockaddr_storage &src, socklen_t len);

private:
    int next_;
    int left_;
};

}  // namespace vtq::api
