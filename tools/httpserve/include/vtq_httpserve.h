// Serving code of the HTTP(S) test servers in tools/ (not part of the
// system): a listening socket, TLS on accepted connections, one request at a
// time read from a connection (head and Content-Length body, at most 64 KiB of
// head and 1 MiB of body), answers written whole.
//
// A server prints "ready <port>" as its first line on standard output once it
// listens (ready_line), and serves each connection on a thread of its own
// (accept_loop).
#pragma once

#include <openssl/ssl.h>

#include <functional>
#include <map>
#include <string>

namespace vtq::httpserve {

// One accepted connection, plain or TLS. Reads and writes block; a read
// time-out set with set_idle_timeout ends a connection that stays silent.
struct Conn {
    int fd = -1;
    SSL *ssl = nullptr;
    Conn() = default;
    Conn(const Conn &) = delete;
    Conn &operator=(const Conn &) = delete;
    ~Conn();
    ssize_t read(char *b, size_t n);  // bytes read, 0 at the end or on failure
    bool write(const std::string &s);
};

// A request as read: raw holds its bytes as received (head and body).
struct Request {
    std::string raw, head, body;
    std::string method, target, path, query;   // target = path[?query]
    std::map<std::string, std::string> headers;  // names in lower case
    std::string header(const std::string &lower_name) const;
};

// Reads one request; `buf` keeps bytes beyond it for the next call. false
// when the peer closed or sent something that is not a request.
bool read_request(Conn &c, std::string &buf, Request &req);

// An answer with Content-Length; extra_headers lines end in "\r\n".
std::string response(int code, const std::string &reason, const std::string &body,
                     const std::string &content_type = "text/plain", const std::string &extra_headers = "");

// A server TLS context with the certificate chain and key; nullptr with
// *error set when they cannot be loaded.
SSL_CTX *server_ctx(const std::string &cert, const std::string &key, std::string *error);

// Wraps the connection in TLS when ctx is given; false when the handshake failed.
bool start_tls(Conn &c, SSL_CTX *ctx);

// Receive time-out on the connection's socket (seconds; 0 none).
void set_idle_timeout(Conn &c, int seconds);

// Listens on a numeric address and port (0: the kernel chooses); the
// socket, or -1 with *error set. *bound gets the port.
int listen_on(const std::string &addr, int port, int *bound, std::string *error);

// Prints "ready <port>" and flushes standard output.
void ready_line(int port);

// Accepts for ever, each connection's descriptor handed to serve() on a
// detached thread (serve owns it). Returns only when accept fails for good.
int accept_loop(int lfd, const std::function<void(int fd)> &serve);

// Decodes %XX and '+' of a form value.
std::string pct_decode(const std::string &s);

}  // namespace vtq::httpserve
