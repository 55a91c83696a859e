// HTTP/1.1 client of the platform libraries (see vtq_http.h).
//
// Every step runs on a non-blocking socket and waits with poll() for at most
// the time left until the call's one deadline, so no step can outlive it.
#include "vtq_http.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace vtq::http {
namespace {

using Clock = std::chrono::steady_clock;

// Limit in bytes on an answer's head, applied both to a finished head and to a buffer with no
// blank line yet, so a server that never ends its headers cannot make the buffer grow on and on.
constexpr size_t kMaxHead = 64 * 1024;

// Kept within 0..1000000 because poll() takes an int and waits without end on a negative one.
// Callers treat 0 as the deadline having passed and loop otherwise, so the upper cut only costs an
// extra round. A rest under one millisecond counts as 0.
int ms_left(Clock::time_point end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return 0;
    return left > 1000000 ? 1000000 : static_cast<int>(left);
}

// Refuses empty text, signs and blanks, which the std::sto* calls made after it would throw on or
// quietly accept.
bool all_digits(const std::string &s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

bool parse_port(const std::string &s, int *port) {
    // Five digits at most keep stoi in range: "99999" converts and is then refused by the range
    // check, while "100000" never gets that far.
    if (!all_digits(s) || s.size() > 5) return false;
    int p = std::stoi(s);
    if (p < 1 || p > 65535) return false;
    *port = p;
    return true;
}

// The host must come without brackets. resolve() uses the answer to skip the name lookup,
// start_tls() to choose between an address check and a name check.
bool is_ip_literal(const std::string &host) {
    in6_addr a6{};
    in_addr a4{};
    return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

bool valid_host(const std::string &h) {
    if (h.empty() || h.size() > 253) return false;
    for (char c : h) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '.' || c == ':' || c == '_' || c == '%';
        if (!ok) return false;
    }
    return true;
}

// A text usable inside a header line: no CR, LF or other control bytes, so a
// value can never start a header or a request of its own.
bool header_safe(const std::string &s) {
    // Read as unsigned so that bytes from 0x80 up, as in UTF-8 text, do not turn negative and fail
    // the test.
    for (unsigned char c : s)
        if (c < 0x20 && c != '\t') return false;
    return true;
}

// Name lookup bounded by the deadline: a lookup that outlives it is left to
// finish on its own thread, which then frees what it made.
struct Lookup {
    // Guards done, rc and list, which the lookup thread writes and the waiting caller reads.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    int rc = 0;
    addrinfo *list = nullptr;
    // Frees a list that nobody took, which happens when the caller timed out and the thread held
    // the last reference.
    ~Lookup() {
        if (list != nullptr) freeaddrinfo(list);
    }
};

// On HTTP_OK the caller owns *out and has to release it with freeaddrinfo().
int resolve(const std::string &host, int port, Clock::time_point end, addrinfo **out) {
    addrinfo hints{};
    // Without a socket type getaddrinfo() may list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = AF_UNSPEC;
    const std::string service = std::to_string(port);
    if (is_ip_literal(host)) {
        // With a numeric host there is nothing to ask a name server, so this call can run on the
        // caller's own thread without a time limit.
        hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
        return getaddrinfo(host.c_str(), service.c_str(), &hints, out) == 0 ? HTTP_OK : HTTP_ERR_RESOLVE;
    }
    hints.ai_flags = AI_NUMERICSERV;
    auto st = std::make_shared<Lookup>();
    try {
        // Everything is captured by value because the thread may still run after this function has
        // returned. Its copy of st keeps the Lookup alive until then.
        std::thread([st, host, service, hints] {
            addrinfo *list = nullptr;
            // Runs without the lock: wait_until() must get the mutex back before it can return, so
            // a slow lookup holding it would hold up the time-out too.
            int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
            std::lock_guard lk(st->m);
            st->rc = rc;
            st->list = list;
            st->done = true;
            st->cv.notify_all();
        }).detach();
    } catch (...) {
        return HTTP_ERR_RESOLVE;
    }
    std::unique_lock lk(st->m);
    // The predicate covers both a spurious wake-up and a lookup that was done before the wait
    // began.
    if (!st->cv.wait_until(lk, end, [&] { return st->done; })) return HTTP_ERR_TIMEOUT;
    if (st->rc != 0 || st->list == nullptr) return HTTP_ERR_RESOLVE;
    *out = st->list;
    // Ownership has moved to *out; left in place, the list would be freed a second time by
    // ~Lookup().
    st->list = nullptr;
    return HTTP_OK;
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

// Tries one address. On HTTP_OK the caller owns the socket in *out; on failure the socket is
// closed here and *out stays as it was, which lets request() go on to the next address while its
// fd is negative.
int connect_one(const addrinfo *a, Clock::time_point end, int *out) {
    int fd = socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return HTTP_ERR_CONNECT;
    if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
        // On a non-blocking socket EINPROGRESS is the normal start of a connect; any other error
        // is final for this address.
        if (errno != EINPROGRESS) {
            close(fd);
            return HTTP_ERR_CONNECT;
        }
        for (;;) {
            int left = ms_left(end);
            if (left == 0) {
                close(fd);
                return HTTP_ERR_TIMEOUT;
            }
            pollfd p{fd, POLLOUT, 0};
            int r = poll(&p, 1, left);
            if (r < 0 && errno == EINTR) continue;
            // Nothing is ready yet, so the loop goes round and the check of the time left decides
            // whether to wait again.
            if (r <= 0) continue;
            int err = 0;
            socklen_t len = sizeof err;
            // poll() reports a failed connect as writable too; only SO_ERROR tells whether the
            // connection stands.
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0) {
                close(fd);
                return HTTP_ERR_CONNECT;
            }
            break;
        }
    }
    int one = 1;
    // Small writes, such as handshake messages, then go out without waiting for earlier ones to be
    // acknowledged. The result is not checked because a failure costs only speed.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    *out = fd;
    return HTTP_OK;
}

// A connection, plain or TLS, whose reads and writes wait up to the deadline.
class Conn {
public:
    // Takes over fd, which is closed with this object.
    Conn(int fd, Clock::time_point end) : end_(end) { fd_.fd = fd; }
    ~Conn() {
        // The TLS objects go first, while the socket is still open: fd_ is destroyed after this
        // body. SSL_set_fd() does not make the SSL object close the socket, so it is closed once.
        if (ssl_ != nullptr) SSL_free(ssl_);
        if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    }

    // Call it before any write_all() or read_some(), since both choose TLS by ssl_ being set. Some
    // failures leave *why empty, and request() then supplies a general text.
    int start_tls(const std::string &host, const std::string &ca_file, std::string *why) {
        ctx_ = SSL_CTX_new(TLS_client_method());
        if (ctx_ == nullptr) return HTTP_ERR_TLS;
        SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
        int loaded = ca_file.empty() ? SSL_CTX_set_default_verify_paths(ctx_)
                                     : SSL_CTX_load_verify_locations(ctx_, ca_file.c_str(), nullptr);
        if (loaded != 1) {
            *why = ca_file.empty() ? "system trust store not loadable" : "CA file not loadable";
            return HTTP_ERR_CERT;
        }
        // A client context does not fail on a bad certificate by default; this makes the handshake
        // stop when the chain or the name set below does not check out.
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        ssl_ = SSL_new(ctx_);
        if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_.fd) != 1) return HTTP_ERR_TLS;
        X509_VERIFY_PARAM *param = SSL_get0_param(ssl_);
        // A certificate for "*.example.com" still matches, one for "w*.example.com" does not.
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        // An address is compared with the certificate's IP entries, a name with its DNS names. The
        // server name extension is sent for names only, as TLS does not allow addresses in it.
        if (is_ip_literal(host)) {
            if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) return HTTP_ERR_TLS;
        } else {
            if (SSL_set1_host(ssl_, host.c_str()) != 1) return HTTP_ERR_TLS;
            SSL_set_tlsext_host_name(ssl_, host.c_str());
        }
        for (;;) {
            // SSL_get_error() also looks at the thread's error queue, so an entry left by an
            // earlier call would give a wrong reason.
            ERR_clear_error();
            int r = SSL_connect(ssl_);
            if (r == 1) return HTTP_OK;
            int e = SSL_get_error(ssl_, r);
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
                // The direction comes from OpenSSL, not from the operation: a handshake, a read or
                // a write may each need the socket readable or writable.
                int w = wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT);
                if (w != HTTP_OK) return w;
                continue;
            }
            // Tells a refused certificate from other handshake failures. If no certificate was
            // judged at all the result is still X509_V_OK, and the general TLS error below
            // applies.
            long vr = SSL_get_verify_result(ssl_);
            if (vr != X509_V_OK) {
                *why = std::string("certificate refused: ") + X509_verify_cert_error_string(vr);
                return HTTP_ERR_CERT;
            }
            *why = "TLS handshake failed";
            return HTTP_ERR_TLS;
        }
    }

    int write_all(const std::string &s) {
        size_t done = 0;
        while (done < s.size()) {
            if (ssl_ != nullptr) {
                ERR_clear_error();
                // After a wait the same pointer and length are passed again because done has not
                // moved; OpenSSL requires this of a repeated SSL_write().
                int r = SSL_write(ssl_, s.data() + done, static_cast<int>(s.size() - done));
                if (r > 0) {
                    done += static_cast<size_t>(r);
                    continue;
                }
                int e = SSL_get_error(ssl_, r);
                if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return HTTP_ERR_IO;
                int w = wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT);
                if (w != HTTP_OK) return w;
            } else {
                // With MSG_NOSIGNAL a connection closed by the peer gives an error here instead of
                // a SIGPIPE, which would by default end the process.
                ssize_t r = send(fd_.fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
                if (r > 0) {
                    done += static_cast<size_t>(r);
                    continue;
                }
                if (r < 0 && errno == EINTR) continue;
                if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    int w = wait(POLLOUT);
                    if (w != HTTP_OK) return w;
                    continue;
                }
                return HTTP_ERR_IO;
            }
        }
        return HTTP_OK;
    }

    // Appends what arrives to buf; *eof when the peer closed. HTTP_OK, or
    // an error / time-out.
    int read_some(std::string &buf, bool *eof) {
        char tmp[16384];
        *eof = false;
        // Returns after the first bytes that arrive, so the reader can judge the answer, and
        // refuse it, before more is fetched.
        for (;;) {
            if (ssl_ != nullptr) {
                ERR_clear_error();
                int r = SSL_read(ssl_, tmp, sizeof tmp);
                if (r > 0) {
                    buf.append(tmp, static_cast<size_t>(r));
                    return HTTP_OK;
                }
                int e = SSL_get_error(ssl_, r);
                // The peer ended the TLS session in an orderly way with close_notify.
                if (e == SSL_ERROR_ZERO_RETURN) {
                    *eof = true;
                    return HTTP_OK;
                }
                if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
                    // closed without close_notify: the caller decides by framing
                    *eof = true;
                    return HTTP_OK;
                }
                if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return HTTP_ERR_IO;
                int w = wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT);
                if (w != HTTP_OK) return w;
            } else {
                ssize_t r = recv(fd_.fd, tmp, sizeof tmp, 0);
                if (r > 0) {
                    buf.append(tmp, static_cast<size_t>(r));
                    return HTTP_OK;
                }
                if (r == 0) {
                    *eof = true;
                    return HTTP_OK;
                }
                if (errno == EINTR) continue;
                if (errno == ECONNRESET) {
                    *eof = true;
                    return HTTP_OK;
                }
                if (errno != EAGAIN && errno != EWOULDBLOCK) return HTTP_ERR_IO;
                int w = wait(POLLIN);
                if (w != HTTP_OK) return w;
            }
        }
    }

private:
    int wait(short events) {
        for (;;) {
            int left = ms_left(end_);
            if (left == 0) return HTTP_ERR_TIMEOUT;
            pollfd p{fd_.fd, events, 0};
            int r = poll(&p, 1, left);
            // An error or hang-up on the socket also counts as ready; the read or write that
            // follows then reports it.
            if (r > 0) return HTTP_OK;
            if (r < 0 && errno != EINTR) return HTTP_ERR_IO;
        }
    }

    Fd fd_;
    // One fixed point in time for the life of the connection, so handshake, sending and reading
    // draw on the same allowance.
    Clock::time_point end_;
    SSL_CTX *ctx_ = nullptr;
    // Null for a plain connection; write_all() and read_some() branch on it.
    SSL *ssl_ = nullptr;
};

// Changes ASCII letters only, whatever the locale, so header names always match the lower-case
// names used for lookup.
std::string lower(std::string s) {
    for (char &c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string trim(const std::string &s) {
    size_t a = s.find_first_not_of(" \t");
    if (a == std::string::npos) return "";
    size_t b = s.find_last_not_of(" \t");
    return s.substr(a, b - a + 1);
}

// Parses the head (status line and headers, without the blank line).
bool parse_head(const std::string &head, Response *resp) {
    size_t eol = head.find("\r\n");
    std::string status = head.substr(0, eol);
    // Twelve bytes is the shortest form, "HTTP/1.1 200": the minor version at index 7 may be
    // anything, the blank is at 8 and the code at 9 to 11.
    if (status.size() < 12 || status.compare(0, 7, "HTTP/1.") != 0 || status[8] != ' ') return false;
    std::string code = status.substr(9, 3);
    // The code must end the line or be followed by a blank, so "HTTP/1.1 2000" is refused rather
    // than read as 200.
    if (!all_digits(code) || (status.size() > 12 && status[12] != ' ')) return false;
    resp->status = std::stoi(code);
    if (resp->status < 100 || resp->status > 599) return false;  // no status of HTTP
    // The same Response may have held the headers of an interim answer, which must not mix with
    // the final ones.
    resp->headers.clear();
    size_t at = eol == std::string::npos ? head.size() : eol + 2;
    while (at < head.size()) {
        size_t e = head.find("\r\n", at);
        if (e == std::string::npos) e = head.size();
        std::string line = head.substr(at, e - at);
        // For the last line this goes past the end of head, which ends the loop.
        at = e + 2;
        size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0) return false;
        resp->headers[lower(line.substr(0, colon))] = trim(line.substr(colon + 1));
    }
    return true;
}

// Decodes a chunked body; 1 complete, 0 needs more, -1 malformed, -2 over max_body.
int decode_chunked(const std::string &raw, size_t max_body, std::string *out) {
    // take() passes the whole body received so far each time, so decoding starts from the
    // beginning and an earlier partial result has to go.
    out->clear();
    size_t at = 0;
    for (;;) {
        size_t eol = raw.find("\r\n", at);
        // An unfinished size line just needs more bytes, unless it is already over 1024 long. The
        // subtraction cannot wrap, as at only moves over bytes known to be there.
        if (eol == std::string::npos) return raw.size() - at > 1024 ? -1 : 0;
        std::string size_line = raw.substr(at, eol - at);
        size_t semi = size_line.find(';');
        // Drops a chunk extension: "1a;x=y" becomes "1a", a chunk of 26 bytes.
        if (semi != std::string::npos) size_line.resize(semi);
        size_line = trim(size_line);
        // Eight hex digits give at most 4294967295, so stoul() below cannot run out of range.
        if (size_line.empty() || size_line.size() > 8) return -1;
        for (char c : size_line)
            if (!isxdigit(static_cast<unsigned char>(c))) return -1;
        size_t n = std::stoul(size_line, nullptr, 16);
        at = eol + 2;
        if (n == 0) {
            // trailers, then the blank line
            for (;;) {
                size_t e = raw.find("\r\n", at);
                if (e == std::string::npos) return 0;
                // An empty line ends the trailers. In "0\r\n\r\n" at is 3 and the next line end is
                // found at 3, so the body is complete.
                if (e == at) return 1;
                at = e + 2;
            }
        }
        // Checked on the announced size, before the data is there. With max_body 4096 and 4000
        // bytes decoded, a chunk of 96 passes and one of 97 is refused.
        if (out->size() + n > max_body) return -2;
        // Waits for the chunk's data and the line end after it, so the comparison and the append
        // stay inside raw.
        if (raw.size() < at + n + 2) return 0;
        if (raw.compare(at + n, 2, "\r\n") != 0) return -1;
        out->append(raw, at, n);
        at += n + 2;
    }
}

int fail(std::string *error, const std::string &why, int rc) {
    if (error != nullptr) *error = why;
    return rc;
}

}  // namespace

bool split_host_port(const std::string &addr, std::string *host, int *port) {
    std::string h;
    // 0 means that no port was given; it cannot be mistaken for a real one, since parse_port()
    // refuses 0. parse_url() then puts in the scheme's default.
    int p = 0;
    if (!addr.empty() && addr[0] == '[') {
        size_t close = addr.find(']');
        if (close == std::string::npos) return false;
        // For "[::1]:8443" close is 4, so h is "::1" and rest is ":8443".
        h = addr.substr(1, close - 1);
        std::string rest = addr.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':' || !parse_port(rest.substr(1), &p)) return false;
        }
        in6_addr a6{};
        if (inet_pton(AF_INET6, h.c_str(), &a6) != 1) return false;
    } else {
        size_t colon = addr.find(':');
        if (colon != std::string::npos) {
            if (addr.find(':', colon + 1) != std::string::npos) return false;  // bare v6 needs brackets
            if (!parse_port(addr.substr(colon + 1), &p)) return false;
            h = addr.substr(0, colon);
        } else {
            h = addr;
        }
        if (!valid_host(h) || h.find('%') != std::string::npos) return false;
    }
    if (h.empty()) return false;
    *host = h;
    *port = p;
    return true;
}

bool parse_url(const std::string &url, Url *out) {
    Url u;
    std::string rest;
    if (url.compare(0, 7, "http://") == 0) {
        rest = url.substr(7);
    } else if (url.compare(0, 8, "https://") == 0) {
        u.tls = true;
        rest = url.substr(8);
    } else {
        return false;
    }
    size_t slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    u.path = slash == std::string::npos ? "/" : rest.substr(slash);
    if (authority.find('@') != std::string::npos) return false;
    // The path goes into the request line as it is, where a blank would end it early; a fragment
    // is not something a server is sent.
    if (!header_safe(u.path) || u.path.find(' ') != std::string::npos || u.path.find('#') != std::string::npos)
        return false;
    int port = 0;
    if (!split_host_port(authority, &u.host, &port)) return false;
    u.port = port != 0 ? port : (u.tls ? 443 : 80);
    *out = u;
    return true;
}

std::string base64(const std::string &in) {
    static const char *A = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
    out.reserve((in.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        // The casts keep bytes from 0x80 up from being sign-extended over the other bits. "Man" is
        // 0x4D616E, which splits into 19, 22, 5 and 46 and gives "TWFu".
        unsigned v = static_cast<unsigned char>(in[i]) << 16 | static_cast<unsigned char>(in[i + 1]) << 8 |
                     static_cast<unsigned char>(in[i + 2]);
        out += {A[v >> 18], A[(v >> 12) & 63], A[(v >> 6) & 63], A[v & 63]};
    }
    if (in.size() - i == 1) {
        unsigned v = static_cast<unsigned char>(in[i]) << 16;
        // One byte left over fills two characters: "M" gives 19 and 16, so "TQ==".
        out += {A[v >> 18], A[(v >> 12) & 63], '=', '='};
    } else if (in.size() - i == 2) {
        unsigned v = static_cast<unsigned char>(in[i]) << 16 | static_cast<unsigned char>(in[i + 1]) << 8;
        out += {A[v >> 18], A[(v >> 12) & 63], A[(v >> 6) & 63], '='};
    }
    return out;
}

// A reader serves one answer: what it learns from the head is never reset. The method is needed
// because an answer to HEAD has no body whatever its headers say.
AnswerReader::AnswerReader(std::string method, size_t max_body)
    : method_(std::move(method)), max_body_(max_body) {}

// Pass the same buffer each time and only append to it between calls, as head_end_ is an offset
// into it.
int AnswerReader::take(std::string &buf, bool eof, Response *resp, std::string *why) {
    for (;;) {
        if (head_end_ == std::string::npos) {
            size_t e = buf.find("\r\n\r\n");
            if (e != std::string::npos && e > kMaxHead) {
                return fail(why, "answer head too large", HTTP_ERR_TOO_LARGE);
            } else if (e != std::string::npos) {
                if (!parse_head(buf.substr(0, e), resp)) return fail(why, "malformed answer", HTTP_ERR_PROTOCOL);
                if (resp->status >= 100 && resp->status < 200) {  // interim answer: skip it
                    buf.erase(0, e + 4);
                    // The final head may already be in the buffer behind the interim one, so it is
                    // looked for at once instead of after another read.
                    continue;
                }
                head_end_ = e + 4;
                auto te = resp->headers.find("transfer-encoding");
                auto cl = resp->headers.find("content-length");
                // The order matters: a HEAD or 304 answer may carry a Content-Length for a body
                // that does not follow, and chunked transfer overrides a Content-Length, as
                // HTTP/1.1 has it.
                if (resp->status == 204 || resp->status == 304 || method_ == "HEAD") {
                    framing_ = kNone;
                } else if (te != resp->headers.end() && lower(te->second).find("chunked") != std::string::npos) {
                    framing_ = kChunked;
                } else if (cl != resp->headers.end()) {
                    // Twelve digits at most keep stoull() in range, so a huge length ends as an
                    // error result and not as an exception.
                    if (!all_digits(cl->second) || cl->second.size() > 12)
                        return fail(why, "malformed answer", HTTP_ERR_PROTOCOL);
                    length_ = std::stoull(cl->second);
                    // Refuses the answer on its announced length, before its body is waited for.
                    if (length_ > max_body_) return fail(why, "answer too large", HTTP_ERR_TOO_LARGE);
                    framing_ = kLength;
                } else {
                    framing_ = kClose;
                }
            } else if (buf.size() > kMaxHead) {
                return fail(why, "answer head too large", HTTP_ERR_TOO_LARGE);
            }
        }
        break;
    }
    if (head_end_ != std::string::npos) {
        size_t have = buf.size() - head_end_;
        if (framing_ == kNone) return HTTP_OK;
        if (framing_ == kLength && have >= length_) {
            // Bytes after the announced length are left out: with a length of 5 and 7 bytes there,
            // the body is the first 5.
            resp->body = buf.substr(head_end_, length_);
            return HTTP_OK;
        }
        if (framing_ == kChunked) {
            int d = decode_chunked(buf.substr(head_end_), max_body_, &resp->body);
            if (d == -2) return fail(why, "answer too large", HTTP_ERR_TOO_LARGE);
            if (d < 0) return fail(why, "malformed chunked answer", HTTP_ERR_PROTOCOL);
            if (d > 0) return HTTP_OK;
        }
        if (framing_ == kClose) {
            // Tested before the end of the connection is, so a body without a length is stopped as
            // soon as it passes the limit.
            if (have > max_body_) return fail(why, "answer too large", HTTP_ERR_TOO_LARGE);
            if (eof) {
                resp->body = buf.substr(head_end_);
                return HTTP_OK;
            }
        }
    }
    // Reached only while the answer is not whole. As this comes before kMore, a caller that has
    // set eof always gets a final result.
    if (eof) return fail(why, "answer cut short", HTTP_ERR_PROTOCOL);
    return kMore;
}

int request(const Request &req, Response *resp, std::string *error) {
    try {
        if (resp == nullptr || req.timeout_ms <= 0) return fail(error, "bad argument", HTTP_ERR_PARAM);
        *resp = Response{};
        Url u;
        if (!parse_url(req.url, &u)) return fail(error, "bad URL", HTTP_ERR_PARAM);
        // Capital letters only, so the method cannot bring a blank or a line break into the
        // request line.
        if (req.method.empty() || req.method.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string::npos)
            return fail(error, "bad method", HTTP_ERR_PARAM);
        for (const auto &[k, v] : req.headers)
            if (k.empty() || !header_safe(k) || k.find(':') != std::string::npos || !header_safe(v))
                return fail(error, "bad header", HTTP_ERR_PARAM);
        // A point in time, not a duration: what one step uses up is missing from the next.
        const auto end = Clock::now() + std::chrono::milliseconds(req.timeout_ms);

        addrinfo *list = nullptr;
        int rc = resolve(u.host, u.port, end, &list);
        if (rc != HTTP_OK) return fail(error, rc == HTTP_ERR_TIMEOUT ? "time-out resolving" : "cannot resolve", rc);
        // Frees the address list on every way out from here, exceptions included.
        std::unique_ptr<addrinfo, void (*)(addrinfo *)> hold(list, freeaddrinfo);
        int fd = -1;
        rc = HTTP_ERR_CONNECT;
        for (addrinfo *a = list; a != nullptr && fd < 0; a = a->ai_next) {
            rc = connect_one(a, end, &fd);
            // The deadline is shared, so the remaining addresses would have no time left either.
            if (rc == HTTP_ERR_TIMEOUT) break;
        }
        if (fd < 0) return fail(error, rc == HTTP_ERR_TIMEOUT ? "time-out connecting" : "cannot connect", rc);
        Conn c(fd, end);
        if (u.tls) {
            std::string why;
            rc = c.start_tls(u.host, req.ca_file, &why);
            if (rc != HTTP_OK) return fail(error, why.empty() ? "TLS failed" : why, rc);
        }

        // parse_url() took the brackets off an IPv6 host and they go back on here: "::1" with port
        // 8443 is sent as "[::1]:8443". The scheme's default port is left out.
        std::string host_header = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
        if (u.port != (u.tls ? 443 : 80)) host_header += ":" + std::to_string(u.port);
        std::string out = req.method + " " + u.path + " HTTP/1.1\r\nHost: " + host_header + "\r\nConnection: close\r\n";
        for (const auto &[k, v] : req.headers) out += k + ": " + v + "\r\n";
        // A POST, PUT or PATCH without a body still says "Content-Length: 0", so the server knows
        // that none follows.
        if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH")
            out += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
        out += "\r\n";
        out += req.body;
        rc = c.write_all(out);
        // Done before rc is looked at, so the text is wiped after a failed send too; unlike
        // memset(), this call is not optimised away.
        explicit_bzero(out.data(), out.size());  // it may hold credentials
        if (rc != HTTP_OK) return fail(error, rc == HTTP_ERR_TIMEOUT ? "time-out sending" : "send failed", rc);

        std::string buf;
        bool eof = false;
        AnswerReader reader(req.method, req.max_body);
        for (;;) {
            std::string why;
            // The first call sees an empty buffer and just asks for bytes. Once read_some() has
            // set eof, the next call gives a final result, so a closed connection is not read
            // again.
            rc = reader.take(buf, eof, resp, &why);
            if (rc != AnswerReader::kMore) return rc == HTTP_OK ? HTTP_OK : fail(error, why, rc);
            rc = c.read_some(buf, &eof);
            if (rc != HTTP_OK) {
                return fail(error, rc == HTTP_ERR_TIMEOUT ? "time-out waiting for the answer" : "read failed", rc);
            }
        }
    } catch (const std::bad_alloc &) {
        return fail(error, "out of memory", HTTP_ERR_IO);
    } catch (...) {
        return fail(error, "unexpected failure", HTTP_ERR_IO);
    }
}

}  // namespace vtq::http
