// Socket helpers of the API libraries: non-blocking descriptors driven by
// poll() against an absolute deadline and, on the server, a stop descriptor.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <string>

namespace vtq::api {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

inline Deadline never() { return Deadline::max(); }
inline Deadline after_seconds(int s) { return Clock::now() + std::chrono::seconds(s); }

enum class Io { Ok, Eof, Timeout, Error, Stopped };

// Waits until fd is ready for `events`, the deadline passes or stopfd (when
// not -1) becomes readable.
Io wait_fd(int fd, short events, Deadline dl, int stopfd = -1);
Io read_full(int fd, void *buf, size_t n, Deadline dl, int stopfd = -1);
// Sends a then b (either may be empty) without SIGPIPE.
Io write_full(int fd, const void *a, size_t an, const void *b, size_t bn, Deadline dl, int stopfd = -1);
// Reads and drops n bytes.
Io discard(int fd, size_t n, Deadline dl, int stopfd = -1);

// Numeric IPv4 or IPv6 address (no name look-up) and port.
bool parse_addr(const std::string &addr, int port, sockaddr_storage *ss, socklen_t *len);
// Same host address (ports ignored); an IPv4-mapped IPv6 address equals its IPv4 form.
bool same_address(const sockaddr_storage &a, const sockaddr_storage &b);
std::string addr_text(const sockaddr_storage &ss);

enum class ConnErr { Ok, Down, Param, Sock };

// Connected non-blocking stream socket in *fd, within the deadline.
ConnErr connect_unix(const std::string &path, Deadline dl, int *fd);
// From `src` when given, and then from a privileged port when this process
// may bind one (peerport.h).
ConnErr connect_tcp(const std::string &addr, int port, const std::string &src, Deadline dl, int *fd);

// Closes a descriptor, keeping errno.
void close_fd(int fd);

}  // namespace vtq::api
