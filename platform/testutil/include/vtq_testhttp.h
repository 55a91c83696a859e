// A plain HTTP/1.1 client for tests of the REST front end: one request on
// its own connection to 127.0.0.1 (Connection: close), the answer's status,
// headers (names in lower case) and body (chunked bodies joined). Bounded by
// a time limit; status 0 when no answer came. request_from sends it from a
// source address of the test's choice (another address of 127.0.0.0/8).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

namespace httptest {

// Sends one request without a body over a fresh TCP connection, reads until the server closes it
// or the limit passes, then splits what came into status, headers and body. request goes through
// request_from with an empty source, which leaves the local address to the kernel. The auth
// argument is the complete Authorization value; basic builds the Basic form of it through base64.
// A failed bind, connect or send gives a default Answer, so check status before relying on the
// rest.
struct Answer {
    int status = 0;
    std::map<std::string, std::string> headers;
    std::string body;
};

// An empty auth leaves the Authorization header out. method, target and auth go into the request
// as given, so the caller does any escaping.
inline Answer request_from(const std::string &source, int port, const std::string &method,
                           const std::string &target, const std::string &auth,
                           std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    Answer a;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && !source.empty()) {
        // The port stays 0, so the kernel picks the source port. The bind has to come before
        // connect, which would otherwise choose the address itself.
        sockaddr_in src{};
        src.sin_family = AF_INET;
        if (inet_pton(AF_INET, source.c_str(), &src.sin_addr) != 1 ||
            bind(fd, reinterpret_cast<sockaddr *>(&src), sizeof src) != 0) {
            close(fd);
            return a;
        }
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        if (fd >= 0) close(fd);
        return a;
    }
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                      (auth.empty() ? "" : "Authorization: " + auth + "\r\n") + "Content-Length: 0\r\n\r\n";
    // MSG_NOSIGNAL makes a connection the peer has closed an error return here instead of a
    // SIGPIPE that would end the test. A partial send counts as a failure.
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
        close(fd);
        return a;
    }
    std::string got;
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[8192];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        // With Connection: close the end of the stream marks the end of the answer, so
        // Content-Length is not consulted.
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    size_t head_end = got.find("\r\n\r\n");
    if (got.rfind("HTTP/1.1 ", 0) != 0 || head_end == std::string::npos) return a;
    // "HTTP/1.1 " is 9 characters long, so for "HTTP/1.1 404 Not Found" atoi starts at the 4 and
    // stops at the space.
    a.status = std::atoi(got.c_str() + 9);
    std::istringstream in(got.substr(0, head_end));
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        for (char &c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        size_t v = line.find_first_not_of(' ', colon + 1);
        // A header that comes twice keeps its last value.
        a.headers[name] = v == std::string::npos ? "" : line.substr(v);
    }
    a.body = got.substr(head_end + 4);
    if (a.headers["transfer-encoding"] == "chunked") {
        std::string whole;
        size_t at = 0;
        // Each round reads a hexadecimal size line, then that many bytes and their CRLF. For
        // "5\r\nhello\r\n0\r\n\r\n" eol is 1, the data starts at 3 and the next size line at 3 + 5
        // + 2 = 10, where size 0 ends the loop.
        for (;;) {
            size_t eol = a.body.find("\r\n", at);
            if (eol == std::string::npos) break;
            size_t n = std::strtoul(a.body.substr(at, eol - at).c_str(), nullptr, 16);
            if (n == 0 || eol + 2 + n > a.body.size()) break;
            whole += a.body.substr(eol + 2, n);
            at = eol + 2 + n + 2;
        }
        a.body = whole;
    }
    return a;
}

inline Answer request(int port, const std::string &method, const std::string &target, const std::string &auth,
                      std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return request_from("", port, method, target, auth, limit);
}

inline std::string base64(const std::string &s) {
    static const char *A = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Three bytes become four 6-bit indexes: "Man" is 0x4d616e, which gives 19, 22, 5, 46 and so
    // "TWFu". The casts to unsigned char keep bytes from 0x80 up from being sign-extended into the
    // other bits.
    for (; i + 3 <= s.size(); i += 3) {
        unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8 | (unsigned char)s[i + 2];
        out += {A[v >> 18], A[(v >> 12) & 63], A[(v >> 6) & 63], A[v & 63]};
    }
    // One byte left over gives two characters and two "=" ("M" becomes "TQ=="), two bytes give
    // three and one ("Ma" becomes "TWE=").
    if (s.size() - i == 1) {
        unsigned v = (unsigned char)s[i] << 16;
        out += {A[v >> 18], A[(v >> 12) & 63], '=', '='};
    } else if (s.size() - i == 2) {
        unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8;
        out += {A[v >> 18], A[(v >> 12) & 63], A[(v >> 6) & 63], '='};
    }
    return out;
}

// The receiver splits the decoded pair at its first colon, so the password may hold colons but the
// user name may not.
inline std::string basic(const std::string &user, const std::string &pw) { return "Basic " + base64(user + ":" + pw); }

}  // namespace httptest
