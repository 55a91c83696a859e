// Test helpers around a daemon under test: the host name as the cluster
// programs take it, a free loopback port, the lines of a file, and
// searches in a list of log texts.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

// A loopback port the kernel chose, bound once and closed again: nothing
// listens there, so connects to it are refused.
inline int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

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

}  // namespace vtq::test
