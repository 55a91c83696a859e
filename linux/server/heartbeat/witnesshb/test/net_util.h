// Helpers of the witness agent's tests that talk TLS or HTTP over loopback:
// a listening socket on a kernel-chosen port and test certificates made
// with the openssl command.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vtq_testtree.h"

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

// Makes in dir a test CA (ca.pem, ca.key) and a certificate for
// "localhost" signed by it (srv.pem, srv.key); self_signed: also a
// self-signed one for "localhost" the CA does not know (self.pem, self.key).
inline void make_test_certs(const std::string &dir, bool self_signed) {
    std::vector<std::string> cmds = {
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=vtq-test-ca -keyout D/ca.key -out D/ca.pem",
        "openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout D/srv.key -out D/srv.csr",
        "printf 'subjectAltName=DNS:localhost\\n' > D/ext.cnf",
        "openssl x509 -req -in D/srv.csr -CA D/ca.pem -CAkey D/ca.key -CAcreateserial -days 2 "
        "-extfile D/ext.cnf -out D/srv.pem",
    };
    if (self_signed)
        cmds.push_back("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -addext "
                       "subjectAltName=DNS:localhost -keyout D/self.key -out D/self.pem");
    for (std::string cmd : cmds) {
        for (size_t p; (p = cmd.find("D/")) != std::string::npos;) cmd.replace(p, 1, dir);
        auto r = vtq::test::shell(cmd + " 2>&1");
        ASSERT_EQ(r.status, 0) << cmd << "\n" << r.output;
    }
}

}  // namespace witnesshb_test
