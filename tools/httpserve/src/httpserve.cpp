// Serving code of the HTTP(S) test servers (see vtq_httpserve.h).
#include "vtq_httpserve.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

namespace vtq::httpserve {

// The TLS close notice must go out while the descriptor is still open, so the socket is closed
// last. SSL_set_fd leaves the descriptor with its caller, so SSL_free does not close it.
Conn::~Conn() {
    if (ssl != nullptr) {
        SSL_shutdown(ssl);
        SSL_free(ssl);
    }
    if (fd >= 0) close(fd);
}

// End of stream, an error and an expired receive time-out all come back as 0, so callers cannot
// tell them apart and simply stop. On a plain socket a read interrupted by a signal is retried.
ssize_t Conn::read(char *b, size_t n) {
    if (ssl != nullptr) {
        int r = SSL_read(ssl, b, static_cast<int>(n));
        return r > 0 ? r : 0;
    }
    ssize_t r;
    do r = ::recv(fd, b, n, 0);
    while (r < 0 && errno == EINTR);
    return r > 0 ? r : 0;
}

// Loops because send may take only part of the data. An empty string succeeds without touching the
// connection.
bool Conn::write(const std::string &s) {
    size_t done = 0;
    while (done < s.size()) {
        ssize_t r;
        if (ssl != nullptr) {
            int w = SSL_write(ssl, s.data() + done, static_cast<int>(s.size() - done));
            r = w > 0 ? w : -1;
        } else {
            // A peer that has gone gives an error here instead of SIGPIPE. SSL_write has no such
            // flag and relies on accept_loop ignoring the signal.
            r = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
        }
        if (r <= 0) {
            if (r < 0 && errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(r);
    }
    return true;
}

// An absent header and an empty one both give "". Names are stored in lower case, so a name with
// capitals is never found.
std::string Request::header(const std::string &lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? "" : it->second;
}

bool read_request(Conn &c, std::string &buf, Request &req) {
    char tmp[4096];
    size_t end;
    // Searches before reading, because buf may already hold a whole request left over from the
    // previous call.
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        // Tested before each read while the head is incomplete: with exactly 65536 bytes buffered,
        // one more read of up to 4096 is still made.
        if (buf.size() > 65536) return false;
        ssize_t n = c.read(tmp, sizeof tmp);
        if (n <= 0) return false;
        buf.append(tmp, static_cast<size_t>(n));
    }
    // Clears what an earlier request left, above all its headers. A failure before this point
    // leaves req untouched.
    req = Request{};
    req.head = buf.substr(0, end + 4);
    size_t len = 0;
    std::istringstream hs(req.head);
    std::string line;
    std::getline(hs, line);
    // getline splits at the line feed, which leaves the carriage return on the line.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    {
        std::istringstream ls(line);
        std::string version;
        ls >> req.method >> req.target >> version;
        // A line with fewer than three words leaves version empty, which fails the comparison too.
        if (req.method.empty() || req.target.empty() || version.compare(0, 5, "HTTP/") != 0) return false;
    }
    // For "/a?b=1" the path is "/a" and the query "b=1". Without a question mark q is npos, and
    // substr then takes the whole target.
    size_t q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    for (; std::getline(hs, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t colon = line.find(':');
        // Also skips the blank line that ends the head.
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        for (char &ch : name) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        size_t v = line.find_first_not_of(" \t", colon + 1);
        // A repeated header keeps its last value. Leading blanks are dropped, trailing ones stay.
        req.headers[name] = v == std::string::npos ? "" : line.substr(v);
        // Text that is not a number gives 0, as does a missing header, and the body is then empty.
        if (name == "content-length") len = strtoul(line.c_str() + colon + 1, nullptr, 10);
    }
    // The shift binds tighter than the comparison, so the limit is 1048576 and a body of exactly
    // that size passes. Refusing here, before the body is read, also keeps the sum below small.
    if (len > 1 << 20) return false;
    // With end at 100 and a body of 10, the request takes 114 bytes; part of the body may have
    // arrived with the head.
    while (buf.size() < end + 4 + len) {
        ssize_t n = c.read(tmp, sizeof tmp);
        if (n <= 0) return false;
        buf.append(tmp, static_cast<size_t>(n));
    }
    req.body = buf.substr(end + 4, len);
    req.raw = buf.substr(0, end + 4 + len);
    // Only this request is removed, so bytes of the next one stay for the next call.
    buf.erase(0, end + 4 + len);
    return true;
}

// extra_headers stands right before the blank line, so a missing line end there would make the
// body read as part of the head.
std::string response(int code, const std::string &reason, const std::string &body, const std::string &content_type,
                     const std::string &extra_headers) {
    return "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\nContent-Type: " + content_type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra_headers + "\r\n" + body;
}

SSL_CTX *server_ctx(const std::string &cert, const std::string &key, std::string *error) {
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    // The certificate goes in first, so that loading a key that does not belong to it fails as
    // well. The caller owns the context returned.
    if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
        if (ctx != nullptr) SSL_CTX_free(ctx);
        if (error != nullptr) *error = "cannot load " + cert + " / " + key;
        return nullptr;
    }
    return ctx;
}

bool start_tls(Conn &c, SSL_CTX *ctx) {
    // Without a context ssl stays null, and read and write use the socket directly.
    if (ctx == nullptr) return true;
    c.ssl = SSL_new(ctx);
    if (c.ssl == nullptr) return false;
    SSL_set_fd(c.ssl, c.fd);
    if (SSL_accept(c.ssl) != 1) {
        // Cleared so that the destructor does not try a TLS shutdown after a failed handshake; the
        // descriptor still belongs to the Conn.
        SSL_free(c.ssl);
        c.ssl = nullptr;
        return false;
    }
    return true;
}

// The limit applies to each single receive, not to a whole request. It sits on the socket, so it
// holds under TLS too.
void set_idle_timeout(Conn &c, int seconds) {
    timeval tv{};
    tv.tv_sec = seconds;
    setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

int listen_on(const std::string &addr, int port, int *bound, std::string *error) {
    addrinfo hints{}, *res = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    // AI_NUMERICHOST rules out name lookups, so "localhost" is refused as a bad address.
    hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
    if (getaddrinfo(addr.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) {
        if (error != nullptr) *error = "bad listen address " + addr;
        return -1;
    }
    int lfd = socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // Must come before bind; it lets a restarted server take its port while old connections are
    // still in TIME_WAIT.
    if (lfd >= 0) setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (lfd < 0 || bind(lfd, res->ai_addr, res->ai_addrlen) != 0 || listen(lfd, 64) != 0) {
        // Built before close, which could change errno.
        if (error != nullptr) *error = "cannot listen on " + addr + ":" + std::to_string(port) + ": " + strerror(errno);
        if (lfd >= 0) close(lfd);
        freeaddrinfo(res);
        return -1;
    }
    freeaddrinfo(res);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // Asks the socket for its port, since with port 0 the number is known only after bind.
    getsockname(lfd, reinterpret_cast<sockaddr *>(&ss), &len);
    *bound = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
                                            : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
    return lfd;
}

void ready_line(int port) {
    printf("ready %d\n", port);
    // Standard output to a pipe is fully buffered, so without the flush a waiting parent would not
    // see the line.
    fflush(stdout);
}

int accept_loop(int lfd, const std::function<void(int fd)> &serve) {
    // Applies to the whole process; without it a TLS write to a closed connection could end the
    // server.
    signal(SIGPIPE, SIG_IGN);
    for (;;) {
        int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
                // When descriptors run out, the pause gives serving threads time to close some;
                // otherwise the loop would spin.
                if (errno == EMFILE || errno == ENFILE) usleep(10000);
                continue;
            }
            return 1;
        }
        try {
            std::thread(serve, fd).detach();
        } catch (...) {
            // No thread was started to own the descriptor, so it is closed here and the loop goes
            // on.
            close(fd);
        }
    }
}

std::string pct_decode(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // Needs two hex digits after the percent sign: "%41" becomes "A", while "%4" at the end is
        // copied as it stands.
        if (s[i] == '%' && i + 2 < s.size() + 0 && isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            // Skips the digits, so decoded text is not decoded again: "%2B" gives a plus sign, not
            // a space.
            i += 2;
        } else if (s[i] == '+') {
            out += ' ';
        } else {
            out += s[i];
        }
    }
    return out;
}

}  // namespace vtq::httpserve
