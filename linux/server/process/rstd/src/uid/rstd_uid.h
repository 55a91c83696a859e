// The local uid of a TCP client of the REST front end, asked of the kernel
// for exactly one socket (netlink sock_diag, an exact inet_diag socket id):
// the client's own socket, whose local end is the client's address and port
// and whose remote end is the front end's. The kernel answers from its hash
// of connections, so the cost of a lookup does not grow with the number of
// sockets (time-wait entries included) in the network namespace.
//
// A uid is told only for a socket that a process still holds (the socket's
// inode is not 0) and that is neither a time-wait nor a request entry: the
// kernel shows a time-wait entry, and in older kernels a socket whose owner
// closed it, with uid 0 whoever owned it. An IPv4 client that connected
// through an IPv6 socket to an IPv4-mapped address (::ffff:127.0.0.1) is a
// socket of the IPv6 family with mapped addresses; it is asked for in both
// families.
#pragma once

#include <cstdint>
#include <string>

namespace rstduid {

enum class Found {
    Uid,    // the client's socket, held by a process: *uid is its owner
    Gone,   // no such socket, or one that no process holds any more
    Error,  // the kernel could not be asked (the netlink socket failed)
};

// What the kernel tells of one TCP socket.
struct SockInfo {
    unsigned uid = 0;         // its owner (0 for a time-wait entry, whoever owned it)
    unsigned long inode = 0;  // 0 when no process holds it
    int state = 0;            // TCP_ESTABLISHED, TCP_TIME_WAIT, ...
};

// One exact query in one family (AF_INET: 4 address bytes, AF_INET6: 16,
// network order; ports in network order): the socket whose local end is
// (src, sport) and remote end (dst, dport). fd is a NETLINK_SOCK_DIAG
// socket, or -1 for one made for this query alone. Found::Gone when there
// is no such socket; no filter on the socket's state or inode.
Found query_socket(int fd, int family, const void *src, uint16_t sport, const void *dst, uint16_t dport,
                   SockInfo *out);

// One lookup; addresses are IPv4 or IPv6 text. Bounded: the kernel's reply
// is awaited at most a second. Not thread-safe (one netlink socket).
Found client_uid(const std::string &client, int client_port, const std::string &server, int server_port,
                 unsigned *uid);

// One line of the front end's protocol, without its line end:
//   "<id> <client address> <client port> <server address> <server port>"
// answered "<id> <uid>", "<id> gone" or "<id> error" (a line that does not
// parse is answered "<id> error" when it has an id, "" otherwise). The id is
// 1 to 16 characters of [0-9A-Za-z].
std::string answer_line(const std::string &line);

}  // namespace rstduid
