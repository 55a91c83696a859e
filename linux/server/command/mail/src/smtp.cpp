// The SMTP dialogue of vtqmail (see smtp.h).
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base64.h"
#include "cram.h"
#include "md5.h"
#include "smtp_internal.h"

namespace {

// Carries out one SMTP dialogue per smtp_send call: connect, greeting, optional TLS and login,
// sender and recipients, mail text, QUIT. The state lives in an SMTP_CONTEXT on smtp_send's stack
// that is passed down and holds the socket, the start time and the last reply. Commands go through
// send_data, which calls recv_data when a reply code is expected and compares the two. The socket
// is non-blocking, and the waits in wait_fd share one deadline counted from start_ms. Results are
// 0 or an SMTP_ERR code, from which smtp_send decides whether to send QUIT and what to log.
constexpr int kTrace = LOG_LEVEL_FINE;  // phases and data: level 32

// Uses the monotonic clock, so setting the system time during a dialogue neither shortens nor
// stretches the timeout.
long long now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Logs the entry when it is created and the exit when its scope ends, so early returns are traced
// too. It keeps only pointers: the context and the name must outlive it.
struct Phase {
    SMTP_CONTEXT *ctx;
    const char *name;
    int level;
    Phase(SMTP_CONTEXT *c, const char *n, int l = kTrace) : ctx(c), name(n), level(l) {
        log_write(ctx->log, level, 0, __FILE__, __LINE__, name, "Enter => %s().", name);
    }
    ~Phase() { log_write(ctx->log, level, 0, __FILE__, __LINE__, name, "Leave <= %s().", name); }
};

// Wraps an address in angle brackets unless it already is.
std::string bracketed(const char *addr) {
    if (check_mailaddress(addr)) return addr;
    return std::string("<") + addr + ">";
}

// Waits until the socket is ready or the dialogue's deadline has passed. 0 means that the next
// call on the socket is worth trying, not that it will succeed.
int wait_fd(SMTP_CONTEXT *ctx, short events, const char *what) {
    int rc = check_timeout(ctx);
    if (rc != 0) return rc;
    pollfd p{ctx->sockfd, events, 0};
    int n;
    do {
        // Worked out anew in each turn, so signals do not extend the wait: with a start at 1000 ms
        // and a timeout of 30 seconds, 26000 ms are left at 5000 ms. poll takes an int, hence the
        // upper bound below.
        long long left = ctx->start_ms + 1000LL * ctx->timeout - now_ms();
        if (left < 0) left = 0;
        n = poll(&p, 1, static_cast<int>(left > 0x7fffffff ? 0x7fffffff : left));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        SMTPLOG(ctx, LOG_LEVEL_ERR, "select() failed(errno:%d).", errno);
        return SMTP_ERR_SOCKET;
    }
    if (n == 0) {
        SMTPLOG(ctx, LOG_LEVEL_ERR, "%s wait timeout.", what);
        return SMTP_ERR_TIMEOUT;
    }
    // An error or hang-up counts as ready, because the following recv, send or getsockopt then
    // reports the actual cause.
    if (!(p.revents & (events | POLLERR | POLLHUP))) return SMTP_ERR_SOCKET;
    return 0;
}

// The domain for EHLO/HELO: the host name when it holds a dot, else a name
// with a dot that the resolver gives for it, else "localhost.localdomain".
std::string greeting_domain() {
    char host[257] = {0};
    // The length passed is one less than the buffer, so the last byte stays NUL even if the name
    // is cut.
    if (gethostname(host, 256) != 0 || host[0] == '\0') std::snprintf(host, sizeof host, "localhost");
    std::string name = host;
    if (name.find('.') == std::string::npos) {
        std::string found;
        hostent he{}, *res = nullptr;
        char buf[8192];
        int herr = 0;
        // A failed lookup, also one whose result does not fit into buf, leaves found empty and
        // leads to the fixed name.
        if (gethostbyname_r(host, &he, buf, sizeof buf, &res, &herr) == 0 && res != nullptr) {
            if (res->h_name && std::strchr(res->h_name, '.')) found = res->h_name;
            for (char **a = res->h_aliases; found.empty() && a && *a; ++a)
                if (std::strchr(*a, '.')) found = *a;
        }
        name = found.empty() ? "localhost.localdomain" : found;
    }
    if (name.size() > 255) name.resize(255);
    return name;
}

// Tries the addresses of the server in the order of the resolver and keeps the first that connects
// in ctx->sockfd. If all fail, sockfd is -1 and the result describes the last attempt.
int smtp_connect(SMTP_INFO *info, SMTP_CONTEXT *ctx) {
    Phase ph(ctx, "smtp_connect");
    if (info == nullptr) return SMTP_ERR_PARAM;
    int rc = check_timeout(ctx);
    if (rc != 0) return rc;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo *res = nullptr;
    std::string port = std::to_string(info->smtp_port);
    int g = getaddrinfo(info->smtp_server, port.c_str(), &hints, &res);
    if (g != 0) {
        SMTPLOG(ctx, LOG_LEVEL_ERR, "failed to getaddrinfo.(errorcode: 0x%X)", g);
        return SMTP_ERR_RESOLVE;
    }
    rc = SMTP_ERR_CONNECT;
    for (addrinfo *a = res; a != nullptr; a = a->ai_next) {
        int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            SMTPLOG(ctx, LOG_LEVEL_TRACE, "failed to create socket.(errorcode: 0x%X)", errno);
            rc = SMTP_ERR_SOCKET;
            continue;
        }
        // Non-blocking, so that a connect to a silent host obeys the deadline. The socket stays
        // that way, which is why send_data and recv_data handle EAGAIN.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        // Must be set before write_wait, which polls ctx->sockfd.
        ctx->sockfd = fd;
        if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
            rc = 0;
            break;
        }
        int err = errno;
        if (err == EINPROGRESS || err == EALREADY) {
            if (write_wait(ctx) == 0) {
                int soerr = 0;
                socklen_t len = sizeof soerr;
                // A writable socket only shows that the attempt is over; SO_ERROR tells whether it
                // succeeded.
                if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) == 0 && soerr == 0) {
                    rc = 0;
                    break;
                }
                err = soerr;
            }
        }
        SMTPLOG(ctx, LOG_LEVEL_TRACE, "failed to connect server.(errorcode: 0x%X)", err);
        rc = SMTP_ERR_CONNECT;
        shutdown(fd, SHUT_RDWR);
        close(fd);
        // Marks the closed socket as gone, so smtp_send does not close the same number again.
        ctx->sockfd = -1;
    }
    freeaddrinfo(res);
    if (ctx->sockfd < 0) SMTPLOG(ctx, LOG_LEVEL_ERR, "%s", "failed to connect smtp server.");
    return rc;
}

// Answers the server's challenge with the user name and a keyed MD5 of the challenge, so the
// password itself is not sent.
int auth_crammd5(SMTP_INFO *info, SMTP_CONTEXT *ctx) {
    Phase ph(ctx, "auth_crammd5");
    int rc = send_data(ctx, "AUTH CRAM-MD5\r\n", 15, "334");
    if (rc != 0) return rc;
    std::string challenge;
    size_t clen = 0;
    if (!cram_challenge(ctx->reply.text(), &challenge, &clen)) {
        SMTPLOG(ctx, LOG_LEVEL_ERR, "challenge too long(%d).", static_cast<int>(clen));
        return SMTP_ERR_RESPONSE;
    }
    // An MD5 value is 16 bytes, so 32 hexadecimal digits and the NUL.
    char hex[33];
    hmac_md5(reinterpret_cast<const unsigned char *>(challenge.c_str()), static_cast<int>(clen),
             reinterpret_cast<const unsigned char *>(info->passwd), static_cast<int>(std::strlen(info->passwd)), hex);
    std::string answer = std::string(info->user_name) + " " + hex;
    // One group of 4 characters per started 3 bytes, plus the NUL. For the user "alice" the answer
    // has 5 + 1 + 32 = 38 bytes, giving 4 * 13 + 1 = 53. The size can be one group too large, so
    // c_str() below cuts the line at the NUL.
    std::string enc(4 * (answer.size() / 3 + 1) + 1, '\0');
    base64en(answer.c_str(), enc.data(), BASE64_PAD);
    std::string line = enc.c_str() + std::string("\r\n");
    rc = send_data(ctx, line.c_str(), line.size(), "235", true);
    std::memset(answer.data(), 0, answer.size());
    return rc;
}

// Sends user name and password as two separate Base64 lines; the server asks for each with 334 and
// confirms the login with 235.
int auth_login(SMTP_INFO *info, SMTP_CONTEXT *ctx) {
    Phase ph(ctx, "auth_login");
    int rc = send_data(ctx, "AUTH LOGIN\r\n", 12, "334");
    if (rc != 0) return rc;
    // Room for 86 groups and the NUL. The longest name or password that vtqmail reads has 255
    // bytes and needs 85 groups, so 340 characters.
    char enc[4 * 86 + 4];
    base64en(info->user_name, enc, BASE64_PAD);
    std::string line = std::string(enc) + "\r\n";
    rc = send_data(ctx, line.c_str(), line.size(), "334", true);
    if (rc != 0) return rc;
    base64en(info->passwd, enc, BASE64_PAD);
    line = std::string(enc) + "\r\n";
    rc = send_data(ctx, line.c_str(), line.size(), "235", true);
    std::memset(enc, 0, sizeof enc);
    std::memset(line.data(), 0, line.size());
    return rc;
}

// Sends name and password within the command itself, so 235 is expected at once, without a 334 in
// between.
int auth_plain(SMTP_INFO *info, SMTP_CONTEXT *ctx) {
    Phase ph(ctx, "auth_plain");
    // NUL, user name, NUL, password, then the two closing NUL bytes of mode 2
    std::string run;
    // The encoder gets no length and takes two NUL bytes in a row as the end. The user name must
    // therefore not be empty, or the pair would already stand at the start; read_server switches
    // authentication off in that case.
    run.push_back('\0');
    run += info->user_name;
    run.push_back('\0');
    run += info->passwd;
    run.append(2, '\0');
    std::string enc(4 * (run.size() / 3 + 1) + 1, '\0');
    base64en(run.data(), enc.data(), BASE64_RUN);
    std::string line = "AUTH PLAIN " + std::string(enc.c_str()) + "\r\n";
    int rc = send_data(ctx, line.c_str(), line.size(), "235", true);
    std::memset(run.data(), 0, run.size());
    std::memset(enc.data(), 0, enc.size());
    std::memset(line.data(), 0, line.size());
    return rc;
}

// Brings the session to the point where MAIL FROM is allowed. TLS comes before the login in both
// modes, and a failed TLS start ends the attempt instead of going on in clear.
int smtp_login(SMTP_INFO *info, SMTP_CONTEXT *ctx) {
    Phase ph(ctx, "smtp_login");
    if (info == nullptr) return SMTP_ERR_PARAM;
    int rc = check_timeout(ctx);
    if (rc != 0) {
        SMTPLOG(ctx, LOG_LEVEL_ERR, "%s", "timeout.");
        return rc;
    }
    std::string domain = greeting_domain();
    if (info->ssl_method == 1) {
        rc = ssl_init(ctx, 1);
        if (rc != 0) {
            SMTPLOG(ctx, LOG_LEVEL_ERR, "ssl_init failed (%#x).", rc);
            return SMTP_ERR_PARAM;
        }
    }
    // HELO only with neither TLS nor authentication: STARTTLS is an EHLO extension
    bool ehlo = info->smtp_auth != SMTP_NOAUTH || info->ssl_method != 0;
    std::string greet = (ehlo ? "EHLO " : "HELO ") + domain + "\r\n";
    rc = send_data(ctx, greet.c_str(), greet.size(), "250");
    if (rc != 0) {
        SMTPLOG(ctx, LOG_LEVEL_ERR, "EHLO failed (%#x).", rc);
        return rc;
    }
    if (info->ssl_method == 2) {
        rc = send_data(ctx, "STARTTLS\r\n", 10, "220");
        if (rc != 0) {
            SMTPLOG(ctx, LOG_LEVEL_ERR, "STARTTLS failed (%#x).", rc);
            return rc;
        }
        rc = ssl_init(ctx, 2);
        if (rc != 0) {
            SMTPLOG(ctx, LOG_LEVEL_ERR, "ssl_init failed (%#x).", rc);
            return rc;
        }
        // The server forgets what was said before TLS, so the greeting is repeated over the
        // encrypted connection.
        greet = "EHLO " + domain + "\r\n";
        rc = send_data(ctx, greet.c_str(), greet.size(), "250");
        if (rc != 0) {
            SMTPLOG(ctx, LOG_LEVEL_ERR, "EHLO failed (%#x).", rc);
            return rc;
        }
    }
    // Each named method returns from the switch. The value comes from a cast of an int, and a
    // number outside the names ends at SMTP_ERR_AUTHMETHOD.
    switch (info->smtp_auth) {
    case SMTP_NOAUTH: return 0;
    case SMTP_CRAMMD5: return auth_crammd5(info, ctx);
    case SMTP_LOGIN: return auth_login(info, ctx);
    case SMTP_PLAIN: return auth_plain(info, ctx);
    }
    return SMTP_ERR_AUTHMETHOD;
}

// Sends without waiting for a reply, as the server is silent between DATA and the closing dot.
// Each failure becomes SMTP_ERR_SENDMSG, which keeps smtp_send from sending QUIT: inside the mail
// text it would be read as text.
int send_line(SMTP_CONTEXT *ctx, const std::string &line) {
    int rc = send_data(ctx, line.c_str(), line.size(), nullptr);
    if (rc != 0) {
        SMTPLOG(ctx, LOG_LEVEL_ERR, "Failed to send %s.", line.c_str());
        return SMTP_ERR_SENDMSG;
    }
    return 0;
}

// Hands over one mail after the login: sender, recipients, then headers and body. It replaces the
// semicolons in info->to_addr in place, so the caller sees the list changed.
int smtp_sendmsg(SMTP_INFO *info, SMTP_CONTEXT *ctx) {
    Phase ph(ctx, "smtp_sendmsg");
    if (info == nullptr) return SMTP_ERR_PARAM;
    int rc = check_timeout(ctx);
    if (rc != 0) {
        SMTPLOG(ctx, LOG_LEVEL_ERR, "%s", "timeout.");
        return rc;
    }
    std::string cmd = "MAIL FROM:" + bracketed(info->from_addr) + "\r\n";
    rc = send_data(ctx, cmd.c_str(), cmd.size(), "250");
    if (rc != 0) {
        SMTPLOG(ctx, LOG_LEVEL_ERR, "Failed to send MAIL FROM.(%s)", info->from_addr);
        return rc;
    }
    for (char *p = info->to_addr; *p; ++p)
        if (*p == ';') *p = ',';
    std::string to = info->to_addr;
    // For "a@x,b@y" the pieces start at 0 and 4; the last one ends at the length 7, pos becomes 8
    // and the loop stops. Empty pieces, as in "a@x,,b@y", are passed over.
    for (size_t pos = 0; pos <= to.size();) {
        size_t comma = to.find(',', pos);
        if (comma == std::string::npos) comma = to.size();
        std::string piece = to.substr(pos, comma - pos);
        pos = comma + 1;
        if (piece.empty()) continue;
        cmd = "RCPT TO:" + bracketed(piece.c_str()) + "\r\n";
        rc = send_data(ctx, cmd.c_str(), cmd.size(), "250");
        // A refused recipient is only logged and the others still get the mail. Other errors mean
        // that the connection is not usable, so they end the dialogue.
        if (rc == SMTP_ERR_RESPONSE) {
            SMTPLOG(ctx, LOG_LEVEL_WARN, "Failed to send command(RCPT TO:%s).", piece.c_str());
        } else if (rc != 0) {
            SMTPLOG(ctx, LOG_LEVEL_ERR, "Failed to send command(RCPT TO:%s).", piece.c_str());
            return rc;
        }
    }
    rc = send_data(ctx, "DATA\r\n", 6, "354");
    if (rc != 0) {
        SMTPLOG(ctx, LOG_LEVEL_ERR, "%s", "Failed to send DATA.");
        return rc;
    }
    char date[64];
    getrfctime(date, sizeof date);
    std::string subject;
    if (info->mail_sub_isencode == SMTP_ENCODE && info->mail_charset[0] != '\0') {
        char enc[4 * 86 + 4];
        base64en(info->mail_subject, enc, BASE64_PAD);
        // The encoded form names charset and Base64: "Hi" in UTF-8 becomes =?UTF-8?B?SGk=?=.
        subject = "Subject: =?" + std::string(info->mail_charset) + "?B?" + enc + "?=\r\n";
    } else {
        subject = "Subject: " + std::string(info->mail_subject) + "\r\n";
    }
    // The last entry is the empty line that separates the headers from the body, so new headers
    // belong before it.
    for (const std::string &h : {"From: " + std::string(info->from_addr) + "\r\n", "To: " + to + "\r\n",
                                 "Date: " + std::string(date) + "\r\n", subject,
                                 "Content-Type: text/plain; charset=" + std::string(info->mail_charset) + "\r\n",
                                 std::string("\r\n")}) {
        rc = send_line(ctx, h);
        if (rc != 0) return rc;
    }
    // transparency: a body line that begins with "." gets one more in front
    std::string body;
    const char *m = info->mail_message;
    for (size_t i = 0; m[i]; ++i) {
        // Without the extra dot, a line holding only "." would end the mail early and the server
        // would read the rest as commands.
        if (m[i] == '.' && (i == 0 || m[i - 1] == '\n')) body.push_back('.');
        body.push_back(m[i]);
    }
    if (!body.empty() && send_data(ctx, body.c_str(), body.size(), nullptr) != 0) {
        SMTPLOG(ctx, LOG_LEVEL_ERR, "%s", "Failed to send mail body.");
        return SMTP_ERR_SENDMSG;
    }
    // The line break in front puts the dot on a line of its own even when the body was cut and
    // does not end with one. The 250 that follows is the server's acceptance of the mail.
    rc = send_data(ctx, "\r\n.\r\n", 5, "250");
    if (rc != 0) SMTPLOG(ctx, LOG_LEVEL_ERR, "%s", "Failed to send the code of message end.");
    return rc;
}

const char *reason_of(int rc) {
    switch (rc) {
    case SMTP_ERR_SEND: return "failed to send data";
    case SMTP_ERR_RECV: return "failed to receive data";
    case SMTP_ERR_TIMEOUT: return "socket timeout";
    default: return "internal error";
    }
}

}  // namespace

// Allows the dialogue 1000 * timeout milliseconds from start_ms: with 30 it fails from 30000 ms
// on, with 0 at the first call. start_ms and timeout must be set before.
int check_timeout(SMTP_CONTEXT *ctx) {
    long long elapsed = now_ms() - ctx->start_ms;
    if (elapsed >= 1000LL * ctx->timeout) {
        SMTPLOG(ctx, LOG_LEVEL_ERR, "%s", "process timeout.");
        return SMTP_ERR_TIMEOUT;
    }
    ctx->rem_ms = 1000LL * ctx->timeout - elapsed;
    return 0;
}

int read_wait(SMTP_CONTEXT *ctx) { return wait_fd(ctx, POLLIN, "read"); }
int write_wait(SMTP_CONTEXT *ctx) { return wait_fd(ctx, POLLOUT, "write"); }

// Reads until one whole reply is assembled, which may take several reads or hold several lines. On
// success the reply is in ctx->reply and its three digits are in stat_code.
int recv_data(SMTP_CONTEXT *ctx) {
    ctx->reply.clear();
    // Cleared first, so after a failure the code of an earlier reply cannot be taken for the new
    // one.
    std::memset(ctx->stat_code, 0, sizeof ctx->stat_code);
    for (;;) {
        int rc = read_wait(ctx);
        if (rc != 0) {
            SMTPLOG(ctx, LOG_LEVEL_ERR, "%s", "timeout.");
            return rc;
        }
        char buf[1024];
        int n;
        if (ctx->ssl_use) {
            n = ssl_read_some(ctx, buf, sizeof buf);
            if (n < 0) return -n;
        } else {
            ssize_t r;
            do {
                r = recv(ctx->sockfd, buf, sizeof buf, 0);
            } while (r < 0 && errno == EINTR);
            // Readiness can prove false, so the loop goes back to waiting, still bound by the
            // deadline.
            if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            if (r < 0) {
                SMTPLOG(ctx, LOG_LEVEL_ERR, "failed to receive data.(errorcode: 0x%X)", errno);
                return SMTP_ERR_RECV;
            }
            if (r == 0) {
                SMTPLOG(ctx, LOG_LEVEL_ERR, "connection has been closed.(errorcode: 0x%X)", 0);
                return SMTP_ERR_CLOSED;
            }
            n = static_cast<int>(r);
        }
        switch (ctx->reply.feed(buf, static_cast<size_t>(n))) {
        // continue belongs to the outer loop: it waits for the next piece and feeds it to the same
        // reply.
        case smtpreply::ReplyAssembler::MORE: continue;
        case smtpreply::ReplyAssembler::COMPLETE:
            std::memcpy(ctx->stat_code, ctx->reply.code().c_str(), 3);
            SMTPLOG(ctx, kTrace, "received message is: %s.", ctx->reply.text().c_str());
            return 0;
        case smtpreply::ReplyAssembler::TOO_LONG:
            SMTPLOG(ctx, LOG_LEVEL_ERR, "%s", "recv buffer is not enough.");
            return SMTP_ERR_RESPONSE;
        case smtpreply::ReplyAssembler::HAS_NUL:
            SMTPLOG(ctx, LOG_LEVEL_ERR, "%s", "reply holds a NUL byte.");
            return SMTP_ERR_RESPONSE;
        case smtpreply::ReplyAssembler::SHORT:
            SMTPLOG(ctx, LOG_LEVEL_ERR, "reply too short: %s", ctx->reply.text().c_str());
            return SMTP_ERR_RESPONSE;
        }
    }
}

// Sends text and checks the reply code. A null text only receives, as for the greeting; a null
// expect only sends, as for mail data. SMTP_ERR_RESPONSE can mean a proper reply with another
// code, so the connection may still be usable. text must end with a NUL, because the trace prints
// it as a string.
int send_data(SMTP_CONTEXT *ctx, const char *text, size_t len, const char *expect, bool secret) {
    if (text != nullptr) {
        // Login lines hold the password or what is derived from it, so callers set secret and the
        // log gets a fixed text instead.
        if (secret)
            SMTPLOG(ctx, kTrace, "%s", "data: (credentials not traced)");
        else
            SMTPLOG(ctx, kTrace, "data: \r\n%s", text);
        if (ctx->ssl_use) {
            int rc = ssl_write_all(ctx, text, static_cast<int>(len));
            if (rc < 0) return -rc;
        } else {
            size_t done = 0;
            while (done < len) {
                // send may take only a part, so done moves on by what was accepted. MSG_NOSIGNAL
                // turns a closed connection into an error instead of SIGPIPE.
                ssize_t n = send(ctx->sockfd, text + done, len - done, MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    int rc = write_wait(ctx);
                    if (rc != 0) return rc;
                    continue;
                }
                if (n <= 0) {
                    SMTPLOG(ctx, LOG_LEVEL_ERR, "failed to send data.(errorcode: 0x%X)", n < 0 ? errno : 0);
                    return SMTP_ERR_SEND;
                }
                done += static_cast<size_t>(n);
            }
        }
    }
    if (expect == nullptr) return 0;
    int rc = recv_data(ctx);
    if (rc != 0) {
        SMTPLOG(ctx, LOG_LEVEL_ERR, "%s", "failed to receive data.");
        return rc;
    }
    if (std::strncmp(ctx->stat_code, expect, 3) != 0) {
        SMTPLOG(ctx, LOG_LEVEL_ERR, "command error.the response message is: %s", ctx->reply.text().c_str());
        return SMTP_ERR_RESPONSE;
    }
    return 0;
}

// Looks only at the brackets, not at the address: "<>" gives 1, "<" and null give 0. The length
// test comes first so that text[n - 1] stays within the string.
int check_mailaddress(const char *text) {
    size_t n = text ? std::strlen(text) : 0;
    return n >= 2 && text[0] == '<' && text[n - 1] == '>' ? 1 : 0;
}

// Writes the local time for the Date header. The names are fixed in English, as mail requires,
// whatever the locale. If the time cannot be converted, buf is left as an empty string.
void getrfctime(char *buf, size_t size) {
    static const char *const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (size == 0) return;
    buf[0] = '\0';
    time_t t = time(nullptr);
    struct tm tm {};
    if (localtime_r(&t, &tm) == nullptr) return;
    // Minutes east of UTC, with the sign split off so that both parts print as positive numbers:
    // -12600 seconds give -210, then "-" with 210 / 60 = 3 and 210 % 60 = 30, so -0330.
    long off = tm.tm_gmtoff / 60;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(buf, size, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", days[tm.tm_wday], tm.tm_mday,
                  months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, sign, off / 60, off % 60);
}

// Runs one complete attempt with one server and returns 0 only if the server accepted the mail.
// The socket and TLS state are released here on each path that got as far as connecting.
int smtp_send(SMTP_INFO *info, void *log) {
    SMTP_CONTEXT ctx;
    ctx.log = log;
    Phase ph(&ctx, "smtp_send", LOG_LEVEL_INFO);
    if (info == nullptr) return SMTP_ERR_PARAM;
    ctx.timeout = info->smtp_timeout;
    ctx.server = info->smtp_server;
    // The deadline counts from here; smtp_connect already checks it.
    ctx.start_ms = now_ms();
    ctx.rem_ms = 1000LL * ctx.timeout;
    int rc = smtp_connect(info, &ctx);
    bool connected = rc == 0;
    if (connected) {
        SMTPLOG(&ctx, LOG_LEVEL_INFO, "connect smtp server(%s) succeed.", info->smtp_server);
        // With TLS from the start, the server's greeting comes only after the handshake; waiting
        // for it here would run into the timeout.
        if (info->ssl_method != 1) {
            rc = send_data(&ctx, nullptr, 0, "220");
            // A missing or wrong greeting is treated like a failed connection: no login is tried
            // and no QUIT is sent.
            if (rc != 0) connected = false;
        }
    }
    if (!connected) {
        log_write(log, LOG_LEVEL_EVENT, 5, __FILE__, __LINE__, __func__, "%s%s", "failed to connect to smtp server",
                  info->smtp_server);
    } else {
        rc = smtp_login(info, &ctx);
        if (rc != 0) {
            if (rc == SMTP_ERR_RESPONSE)
                log_write(log, LOG_LEVEL_EVENT, 5, __FILE__, __LINE__, __func__, "%s%s", "failed to logon smtp server",
                          info->smtp_server);
            SMTPLOG(&ctx, LOG_LEVEL_ERR, "failed to AUTH user %s .", info->user_name);
        } else {
            SMTPLOG(&ctx, LOG_LEVEL_INFO, "Auth(%d) succeed.", static_cast<int>(info->smtp_auth));
            rc = smtp_sendmsg(info, &ctx);
            if (rc == 0)
                SMTPLOG(&ctx, LOG_LEVEL_INFO, "send message to %s succeed.", info->to_addr);
            else
                SMTPLOG(&ctx, LOG_LEVEL_ERR, "failed to send message to %s .", info->to_addr);
        }
        // Sent after success and after most errors, but not when sending failed or broke off
        // within the mail text. Its result is ignored, so a mail already accepted stays a success.
        if (rc != SMTP_ERR_SEND && rc != SMTP_ERR_SENDMSG) send_data(&ctx, "QUIT\r\n", 6, "221");
        if (rc == 0)
            log_write(log, LOG_LEVEL_EVENT, 6, __FILE__, __LINE__, __func__, "%s", info->smtp_server);
        else if (rc != SMTP_ERR_RESPONSE)
            log_write(log, LOG_LEVEL_EVENT, 5, __FILE__, __LINE__, __func__, "%s%s", reason_of(rc), info->smtp_server);
    }
    // TLS is ended while the socket it runs over is still open.
    ssl_term(&ctx);
    if (ctx.sockfd >= 0) close(ctx.sockfd);
    return rc;
}
