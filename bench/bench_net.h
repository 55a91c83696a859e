// Socket helpers of the benchmarks that flood a server with connections.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace bench {

// A non-blocking TCP connect from the IPv4 address `from` (any port) to
// to:port, under way or done; -1 when it could not be started.
inline int connect_from(in_addr from, const char *to, int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in s{}, d{};
    s.sin_family = d.sin_family = AF_INET;
    s.sin_addr = from;
    inet_pton(AF_INET, to, &d.sin_addr);
    d.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr *>(&s), sizeof s) != 0 ||
        (connect(fd, reinterpret_cast<sockaddr *>(&d), sizeof d) != 0 && errno != EINPROGRESS)) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace bench
