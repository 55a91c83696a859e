// Helpers of the witness agent's tests that talk TLS or HTTP over loopback:
// a listening socket on a kernel-chosen port. (Test certificates:
// vtq_testcert.h.)
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace witnesshb_test {

// A socket listening on 127.0.0.1 at a port the kernel chooses (*port).
inline int listen_loopback(int backlog, int *port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    listen(fd, backlog);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

}  // namespace witnesshb_test
