#include "vtq_testrstd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace vtq::test {

std::string rstd_header(const std::string &code, const std::string &type, const std::string &size) {
    return "RSTAPIID" + code + type + size;
}

std::string rstd_request(int code, const std::string &data, int type) {
    char head[40];
    std::snprintf(head, sizeof head, "RSTAPIID%04d%02d%010zu", code, type, data.size());
    return head + data;
}

std::string rstd_framed(const std::string &json) {
    char head[16];
    std::snprintf(head, sizeof head, "%010zu\t", json.size() + 11);
    return head + json;
}

namespace {

int connect_once(int port, int only) {
    for (int family : {AF_INET6, AF_INET}) {
        if (only != 0 && family != only) continue;
        int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        int r;
        if (family == AF_INET6) {
            sockaddr_in6 b{};
            b.sin6_family = AF_INET6;
            b.sin6_port = htons(static_cast<uint16_t>(port));
            b.sin6_addr = in6addr_loopback;
            r = ::connect(fd, reinterpret_cast<sockaddr *>(&b), sizeof b);
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            r = ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        }
        if (r == 0) return fd;
        ::close(fd);
    }
    return -1;
}

}  // namespace

bool RstdClient::connect(int port, std::chrono::milliseconds limit, int family) {
    close();
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        fd_ = connect_once(port, family);
        if (fd_ >= 0) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void RstdClient::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool RstdClient::send_raw(const std::string &bytes) {
    if (fd_ < 0) return false;
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

RstdClient::Received RstdClient::receive(std::chrono::milliseconds limit) {
    Received r;
    if (fd_ < 0) {
        r.closed = true;
        return r;
    }
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (r.bytes.size() >= 11) {
            size_t total = std::strtoul(r.bytes.substr(0, 10).c_str(), nullptr, 10);
            if (r.bytes.size() >= total) return r;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return r;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[65536];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) {
            r.closed = true;
            return r;
        }
        r.bytes.append(buf, static_cast<size_t>(n));
    }
}

std::string RstdClient::exchange(const std::string &request, std::chrono::milliseconds limit) {
    if (!send_raw(request)) return "";
    Received r = receive(limit);
    if (r.bytes.size() < 11 || r.bytes[10] != '\t') return "";
    size_t total = std::strtoul(r.bytes.substr(0, 10).c_str(), nullptr, 10);
    if (total < 11 || r.bytes.size() != total) return "";
    return r.bytes.substr(11);
}

std::string RstdClient::ask(int code, const std::string &data, std::chrono::milliseconds limit, int type) {
    return exchange(rstd_request(code, data, type), limit);
}

std::string RstdClient::ask(const std::string &code, const std::string &data, std::chrono::milliseconds limit,
                            int type) {
    char tail[16];
    std::snprintf(tail, sizeof tail, "%02d%010zu", type, data.size());
    return exchange("RSTAPIID" + code + tail + data, limit);
}

}  // namespace vtq::test
