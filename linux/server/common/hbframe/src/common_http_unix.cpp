// The HTTP/1.1 client: slots, connections (direct, proxy, CONNECT tunnel,
// TLS), requests, the incremental response parser, and the start and end
// of the module and of the TLS binding.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "common_http.h"
#include "common_ssl.h"
#include "common_unix.h"
#include "common_xmlget.h"
#include "vtqlog.h"

// Holds the TLS settings that common_http_init reads and common_http_ssl_init later hands to the
// TLS binding, so the two run in that order. The rest of the code keeps one connection slot per
// handle: common_http_handle_init claims it, common_http_open connects it within one deadline, and
// requests and answers then pass through a single send loop and a single receive buffer. Answers
// are read by a state machine that alternates between receiving bytes and parsing them, with its
// position kept in the slot. Slots are claimed and released under a mutex, while an open
// connection is used without any lock and so belongs to one thread at a time.
COMMON_SSL_SETTINGS_T g_ssl;

namespace {
// g_sock_mtx guards the claiming and releasing of slots. common_http_init and common_http_term
// replace the table without taking it, so they have to run while no handle is in use.
int g_sock_num = 0;
COMMON_SOCK_T *g_sock_tbl = nullptr;
pthread_mutex_t g_sock_mtx = PTHREAD_MUTEX_INITIALIZER;
// Upper limit in bytes for one read, 0 for none. It is atomic because it can be set while other
// threads are receiving.
std::atomic<int> g_recv_max{0};
}

int common_http_init(int rscnum, const char *substr) {
    // At least one slot is allocated, so a NULL from calloc means a real failure even when rscnum
    // is 0. g_sock_num still keeps the requested number, so such a table hands out no slot.
    size_t n = rscnum > 0 ? static_cast<size_t>(rscnum) : 1;
    // handle_init looks for COMMON_HTTPSOCK_STAT_UNUSED, so that value has to be 0 for the
    // zero-filled slots to count as free.
    g_sock_tbl = static_cast<COMMON_SOCK_T *>(calloc(n, sizeof(COMMON_SOCK_T)));
    if (g_sock_tbl == nullptr) {
        common_log(LOG_LEVEL_ERR, "malloc(%d) failed (errno=%d)", static_cast<int>(n * sizeof(COMMON_SOCK_T)), errno);
        return COMMON_HTTP_FAILURE;
    }
    g_sock_num = rscnum;
    memset(&g_ssl, 0, sizeof g_ssl);
    // A setting that cannot be read does not fail the start: its path is left empty and the module
    // still comes up, so plain HTTP resources can work without a TLS library.
    int r = common_xmlget_libssl(g_ssl.sslpath, substr);
    if (r != 0) {
        g_ssl.sslpath[0] = '\0';
        common_log(LOG_LEVEL_ERR, "common_xmlget_libssl(%s) failed (ret=%d)", substr, r);
    }
    // The crypto path is optional, which is why a failure here is logged at detail level: an empty
    // path is passed on as NULL by common_http_ssl_init.
    r = common_xmlget_libcrypto(g_ssl.cryptopath);
    if (r != 0) {
        g_ssl.cryptopath[0] = '\0';
        common_log(LOG_LEVEL_DETAIL, "common_xmlget_libcrypto() failed (ret=%d)", r);
    }
    r = common_xmlget_ssl_disable(&g_ssl.disable, substr);
    if (r != 0) common_log(LOG_LEVEL_ERR, "common_xmlget_ssl_disable(%s) failed (ret=%d)", substr, r);
    return COMMON_HTTP_SUCCESS;
}

// Frees the slots without closing their sockets, and each info->internal still points into the
// table. Handles therefore have to be ended with common_http_handle_term first.
int common_http_term(void) {
    free(g_sock_tbl);
    g_sock_tbl = nullptr;
    g_sock_num = 0;
    return COMMON_HTTP_SUCCESS;
}

// Turns the mask of disabled protocols into a lowest accepted version. The highest bit set
// decides, because a minimum cannot express gaps: for 0x0A (0x08 and 0x02) the test for 0x10
// misses, the one for 0x08 hits, and the result is TLS 1.2. A mask without any of the five bits
// sets no minimum.
int common_http_ssl_version(int disable) {
    if (disable & 0x10) return COMMON_SSL_TLS1_3_VERSION;
    if (disable & 0x08) return COMMON_SSL_TLS1_2_VERSION;
    if (disable & 0x04) return COMMON_SSL_TLS1_1_VERSION;
    if (disable & 0x02) return COMMON_SSL_TLS1_VERSION;
    if (disable & 0x01) return COMMON_SSL_SSL3_VERSION;
    return COMMON_SSL_ALL_VERSION;
}

// Loads the binding and applies the minimum version as one step: when the version is refused the
// binding is ended again, so a failure leaves no half-configured TLS behind.
int common_http_ssl_init(void) {
    int r = common_ssl_init(g_ssl.sslpath, g_ssl.cryptopath[0] != '\0' ? g_ssl.cryptopath : nullptr);
    if (r != 0) {
        common_log(LOG_LEVEL_ERR, "common_ssl_init() failure. (ret=%d)", r);
        return COMMON_HTTP_TLSLIBRARY_FAILURE;
    }
    int version = common_http_ssl_version(g_ssl.disable);
    r = common_ssl_set_min_proto_version(version);
    if (r != 0) {
        // The text is fetched before common_ssl_term runs, so that it explains the refused version
        // and not something that happened while ending.
        char text[COMMON_SSL_ERROR_STRING_SIZE] = {0};
        common_ssl_get_error_string(text, sizeof text);
        common_log(LOG_LEVEL_ERR, "common_ssl_set_min_proto_version(%d) failure. (%s, ret=%d)", version, text, r);
        int t = common_ssl_term();
        if (t != 0) common_log(LOG_LEVEL_ERR, "common_ssl_term() failed (ret=%d)", t);
        return COMMON_HTTP_TLSLIBRARY_FAILURE;
    }
    return COMMON_HTTP_SUCCESS;
}

// A failure while ending is logged and not passed on, as the caller gets 0 either way.
int common_http_ssl_term(void) {
    int r = common_ssl_term();
    if (r != 0) common_log(LOG_LEVEL_ERR, "common_ssl_term() failed (ret=%d)", r);
    return 0;
}

// ---------------------------------------------------------------- the client

namespace {

const int kDataMax = COMMON_HTTP_PENDINGBUF_SIZE - 1;  // data bytes; one more for the NUL
// One less than kDataMax, so a parser that waits for more data leaves at least one free byte for
// common_http_unix_recv. With kDataMax bytes and no line end the header parser has to consume a
// piece instead, or the receive would fail with a full buffer.
const int kLineWait = COMMON_HTTP_PENDINGBUF_SIZE - 2;  // unconsumed bytes a header line may wait with

// NULL stands for a handle that was not initialised or has been ended, since
// common_http_handle_term clears internal. Callers test this before they touch the slot.
COMMON_SOCK_T *slot_of(COMMON_HTTP_T *info) {
    if (info == nullptr || info->internal == nullptr) return nullptr;
    return static_cast<COMMON_SOCK_T *>(info->internal);
}

// Converts a time-out in seconds to an absolute time: 5 at clock 100000 gives 105000. Zero or a
// negative value gives the current time, so a wait checks the descriptor once and does not block.
uint64_t deadline_after(int seconds) {
    uint64_t now = common_abstime();
    return now + static_cast<uint64_t>(seconds > 0 ? seconds : 0) * 1000;
}

// Drops unread bytes of an earlier connection, which would otherwise be parsed as the start of the
// next answer. prevcode is left alone, so a reconnect by itself does not count as a changed
// response code.
void reset_parser(COMMON_SOCK_T *s) {
    s->pending = COMMON_HTTPSOCK_PARS_STATLINE;
    s->pending_ptr = s->pendingbuf;
    s->pending_eptr = s->pendingbuf;
    s->pendingbuf[0] = '\0';
}

void ssl_error_text(char *buf, int size) {
    buf[0] = '\0';
    common_ssl_get_error_string(buf, size);
}

// Waits for one event on the descriptor until the deadline (monotonic ms;
// 0 = no deadline). 0 ready, 2 time-out, 1 failure.
int wait_fd(int fd, short events, uint64_t deadline, int timeout_level) {
    for (;;) {
        int ms = -1;
        uint64_t rest = 0;
        // The rest is worked out again on every turn, so an interrupted wait does not extend the
        // deadline. Once the deadline has passed the rest is 0 and poll still looks once, which
        // lets a descriptor that is already ready succeed.
        if (deadline != 0) {
            uint64_t now = common_abstime();
            rest = deadline > now ? deadline - now : 0;
            ms = rest > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(rest);
        }
        struct pollfd p {};
        p.fd = fd;
        p.events = events;
        // The log lines speak of select(), but the wait is a poll(), which has no FD_SETSIZE limit
        // on the descriptor number.
        int r = poll(&p, 1, ms);
        if (r > 0) return COMMON_HTTP_SUCCESS;  // ready, or an error the next call reports
        if (r == 0) {
            common_log(timeout_level, "select() timeout (%ld.%03ld sec)", static_cast<long>(rest / 1000),
                       static_cast<long>(rest % 1000));
            return COMMON_HTTP_TIMEOUT;
        }
        if (errno == EINTR) {
            common_log(LOG_LEVEL_ERR, "select() intrupt");
            continue;
        }
        common_log(LOG_LEVEL_ERR, "select() failed (errno=%d)", errno);
        return COMMON_HTTP_FAILURE;
    }
}

}  // namespace

// The two waits differ in how a time-out is logged: at detail level for writing, which includes a
// pending connect, and as an error for reading.
int common_http_unix_wait_writeable(int fd, uint64_t deadline) { return wait_fd(fd, POLLOUT, deadline, LOG_LEVEL_DETAIL); }
int common_http_unix_wait_readable(int fd, uint64_t deadline) { return wait_fd(fd, POLLIN, deadline, LOG_LEVEL_ERR); }

namespace {

// After a TLS call named op returned r without finishing: waits until the
// socket is ready for what the call asked for, or logs the call's failure
// with the TLS library's text. logged: the wait and a failed wait are
// logged as well. 0 to call again; the wait's result, or COMMON_HTTP_FAILURE.
int ssl_retry_wait(int fd, const char *op, int r, uint64_t deadline, bool logged) {
    const bool readable = r == COMMON_SSL_AGAIN_READABLE;
    if (!readable && r != COMMON_SSL_AGAIN_WRITABLE) {
        char text[COMMON_SSL_ERROR_STRING_SIZE];
        ssl_error_text(text, sizeof text);
        common_log(LOG_LEVEL_ERR, "%s() failed (%s, ret=%d)", op, text, r);
        return COMMON_HTTP_FAILURE;
    }
    if (logged) common_log(LOG_LEVEL_DETAIL, "%s() want %s", op, readable ? "read" : "write");
    // The direction comes from the result and not from the operation, because TLS may need to read
    // before it can write and the other way round. Waiting for the wrong event could sleep until
    // the deadline.
    int w = readable ? common_http_unix_wait_readable(fd, deadline) : common_http_unix_wait_writeable(fd, deadline);
    if (logged && w != 0)
        common_log(LOG_LEVEL_ERR, "common_http_unix_wait_%s() failed (ret=%d)", readable ? "readable" : "writeable", w);
    return w;
}

}  // namespace

const char *common_http_unix_method_str(int method) {
    switch (method) {
    case COMMON_HTTPMETHOD_HEAD: return "HEAD";
    case COMMON_HTTPMETHOD_GET: return "GET";
    case COMMON_HTTPMETHOD_POST: return "POST";
    case COMMON_HTTPMETHOD_CONNECT: return "CONNECT";
    default: return nullptr;
    }
}

// Skips spaces and tabs but does not go past end. For a value of blanks alone it returns end,
// which the header parsers compare with the position of the CRLF.
const char *common_http_unix_skip_ows(const char *p, const char *end) {
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    return p;
}

// The request head (request line, Host, Content-Length) into buf; its
// length, or -1.
int common_http_unix_make_statline_ex(COMMON_HTTP_T *info, COMMON_SOCK_T *s, const COMMON_HTTP_REQUEST_T *req,
                                      char *buf, size_t size) {
    const char *m = common_http_unix_method_str(req->method);
    if (m == nullptr) {
        common_log(LOG_LEVEL_ERR, "invalid method (%d)", req->method);
        return -1;
    }
    // Content-Length goes out with every request and is 0 without a body, so the receiver knows
    // where the request ends on a connection that stays open.
    int n = req->bodybuf != nullptr ? req->bodybuflen : 0;
    int len;
    // The request target has three forms: host and port for CONNECT, an absolute URI for a proxy,
    // the bare path for a direct connection or a tunnel. CONNECT is tested first because the slot
    // can still be in the PROXY state while the tunnel is being requested. None of the forms ends
    // the head; common_http_unix_request_send adds the empty line after the caller's own header
    // lines.
    if (req->method == COMMON_HTTPMETHOD_CONNECT)
        len = snprintf(buf, size, "%s %s:%s HTTP/1.1\r\nHost: %s:%s\r\nContent-Length: %d\r\n", m, info->host,
                       info->port, info->host, info->port, n);
    else if (s->status == COMMON_HTTPSOCK_STAT_PROXY)
        len = snprintf(buf, size, "%s %s://%s:%s%s HTTP/1.1\r\nHost: %s:%s\r\nContent-Length: %d\r\n", m, "http",
                       info->host, info->port, info->uri, info->host, info->port, n);
    else
        len = snprintf(buf, size, "%s %s HTTP/1.1\r\nHost: %s:%s\r\nContent-Length: %d\r\n", m, info->uri, info->host,
                       info->port, n);
    if (len < 0) {
        common_log(LOG_LEVEL_ERR, "snprintf() failed");
        return -1;
    }
    // snprintf returns the length it would have needed, so a value equal to size already means
    // that the text was cut, as the NUL takes one byte. A cut head is refused and not sent.
    if (static_cast<size_t>(len) >= size) {
        common_log(LOG_LEVEL_ERR, "too long request (size=%d)", len);
        return -1;
    }
    return len;
}

// Sends everything or fails. Partial writes advance done and the loop goes on under the same
// deadline, so a slow peer cannot stretch the call by accepting a few bytes at a time.
int common_http_unix_send(COMMON_SOCK_T *s, const char *data, size_t size, uint64_t deadline) {
    size_t done = 0;
    while (done < size) {
        if (s->ssl != nullptr) {
            // The binding takes an int length, so larger data goes out in several calls. When the
            // library asks for a retry, done has not moved and the same pointer and length are
            // passed again, as OpenSSL expects by default.
            size_t chunk = size - done > static_cast<size_t>(INT_MAX) ? static_cast<size_t>(INT_MAX) : size - done;
            int r = common_ssl_write(s->ssl, data + done, static_cast<int>(chunk));
            if (r > 0) {
                done += static_cast<size_t>(r);
                continue;
            }
            if (r == 0) {
                common_log(LOG_LEVEL_ERR, "remote peer closed");
                return COMMON_HTTP_CONNECTION_FAILURE;
            }
            int w = ssl_retry_wait(s->socket, "common_ssl_write", r, deadline, true);
            if (w != 0) return w;
            continue;
        }
        int w = common_http_unix_wait_writeable(s->socket, deadline);
        if (w != 0) {
            common_log(LOG_LEVEL_ERR, "common_http_unix_wait_writeable");
            return w;
        }
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a
        // SIGPIPE. MSG_DONTWAIT keeps the call from blocking past the deadline when the socket
        // buffer has filled up since the wait.
        ssize_t n = send(s->socket, data + done, size - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n == 0) {
            common_log(LOG_LEVEL_ERR, "remote peer closed");
            return COMMON_HTTP_CONNECTION_FAILURE;
        } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            // EINTR and EAGAIN do not get here: they fall through to the next turn, which waits
            // again until the same deadline.
            common_log(LOG_LEVEL_ERR, "send() failed (errno=%d)", errno);
            return COMMON_HTTP_FAILURE;
        }
    }
    return COMMON_HTTP_SUCCESS;
}

// Reads once into the slot's buffer, then moves the state machine from a RECV state to its parse
// state. On a failure or time-out the state is left unchanged.
int common_http_unix_recv(COMMON_SOCK_T *s, uint64_t deadline) {
    // RECV states have to be odd, and the matching PARS state has to be exactly one lower, because
    // a successful read ends with pending reduced by 1. A new state pair has to keep this
    // numbering.
    if ((s->pending & 1) == 0) {
        common_log(LOG_LEVEL_ERR, "invalid pending code (%d)", s->pending);
        return COMMON_HTTP_FAILURE;
    }
    char *start = s->pendingbuf;
    // Unread bytes move to the front to make room, so pointers into the buffer taken before this
    // call no longer fit. If nothing has been consumed and the buffer is full, a single item is
    // larger than the buffer and the read is refused.
    if (s->pending_ptr > start) {
        size_t rest = static_cast<size_t>(s->pending_eptr - s->pending_ptr);
        memmove(start, s->pending_ptr, rest);
        s->pending_ptr = start;
        s->pending_eptr = start + rest;
        *s->pending_eptr = '\0';
    } else if (s->pending_eptr - start >= kDataMax) {
        common_log(LOG_LEVEL_ERR, "buffer full (code=%d)", s->prevcode);
        return COMMON_HTTP_FAILURE;
    }
    // At least 1 here: either a consumed byte was reclaimed or the full-buffer test passed. This
    // matters because a read of zero bytes returns 0, which is taken below as a closed connection.
    size_t room = static_cast<size_t>(start + kDataMax - s->pending_eptr);
    int cap = g_recv_max.load();
    if (cap > 0 && room > static_cast<size_t>(cap)) room = static_cast<size_t>(cap);
    ssize_t got;
    for (;;) {
        if (s->ssl != nullptr) {
            // TLS is read before any wait, since decrypted bytes may already sit inside the
            // library while the socket stays silent. Waiting first could run into the deadline
            // with the answer already there.
            int r = common_ssl_read(s->ssl, s->pending_eptr, static_cast<int>(room));
            if (r >= 0) {
                got = r;
                break;
            }
            int w = ssl_retry_wait(s->socket, "common_ssl_read", r, deadline, true);
            if (w != 0) return w;
            continue;
        }
        int w = common_http_unix_wait_readable(s->socket, deadline);
        if (w != 0) {
            common_log(LOG_LEVEL_ERR, "common_http_unix_wait_readable() failed");
            return w;
        }
        got = recv(s->socket, s->pending_eptr, room, MSG_DONTWAIT);
        if (got >= 0) break;
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        common_log(LOG_LEVEL_ERR, "recv() failed (errno=%d)", errno);
        return COMMON_HTTP_FAILURE;
    }
    // A close while data is still expected is a failure, so an answer cannot be ended by closing
    // the connection.
    if (got == 0) {
        common_log(LOG_LEVEL_ERR, "remote peer closed");
        return COMMON_HTTP_FAILURE;
    }
    s->pending_eptr += got;
    *s->pending_eptr = '\0';
    s->pending -= 1;
    return COMMON_HTTP_SUCCESS;
}

namespace {

// The first CRLF in the unconsumed data, or NULL.
char *find_crlf(COMMON_SOCK_T *s) {
    // The search is limited to received bytes. A CR at the very end is not a match until its LF
    // arrives with a later read.
    size_t n = static_cast<size_t>(s->pending_eptr - s->pending_ptr);
    return static_cast<char *>(memmem(s->pending_ptr, n, "\r\n", 2));
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Parses the status line once it is complete; until then it asks for more data and consumes
// nothing. A line that does not end within the buffer fails in common_http_unix_recv with a full
// buffer.
int common_http_unix_parse_statline(COMMON_SOCK_T *s, int *code) {
    if (s->pending != COMMON_HTTPSOCK_PARS_STATLINE) {
        common_log(LOG_LEVEL_ERR, "invalid pending code (%d)", s->pending);
        return COMMON_HTTP_FAILURE;
    }
    char *crlf = find_crlf(s);
    if (crlf == nullptr) {
        s->pending = COMMON_HTTPSOCK_RECV_STATLINE;
        return COMMON_HTTP_SUCCESS;
    }
    const char *l = s->pending_ptr;
    size_t len = static_cast<size_t>(crlf - l);
    // "HTTP/1.1 200 " is 13 characters, so the space after the code is required even without a
    // reason text. The check also covers the fixed positions up to l[12] that are read below.
    if (len < 13) {
        common_log(LOG_LEVEL_ERR, "too short status-line");
        return COMMON_HTTP_FAILURE;
    }
    if (memcmp(l, "HTTP/", 5) != 0) {
        common_log(LOG_LEVEL_ERR, "invalid status-line(http-name)");
        return COMMON_HTTP_FAILURE;
    }
    if (!is_digit(l[5]) || l[6] != '.' || !is_digit(l[7]) || l[8] != ' ') {
        common_log(LOG_LEVEL_ERR, "invalid status-line(http-ver)");
        return COMMON_HTTP_FAILURE;
    }
    if (!is_digit(l[9]) || !is_digit(l[10]) || !is_digit(l[11]) || l[12] != ' ') {
        common_log(LOG_LEVEL_ERR, "invalid status-line(statcode)");
        return COMMON_HTTP_FAILURE;
    }
    // The digits '2', '0', '4' give 2 * 100 + 0 * 10 + 4 = 204.
    int c = (l[9] - '0') * 100 + (l[10] - '0') * 10 + (l[11] - '0');
    *code = c;
    // Logged on a change alone, so a steady stream of equal answers does not fill the trace. The
    // first answer after a failed connect shows up as a change from 0.
    if (c != s->prevcode) {
        common_log(LOG_LEVEL_INFO, "response code changed (%d=>%d,hndl=%p)", s->prevcode, c, static_cast<void *>(s));
        s->prevcode = c;
    }
    // Framing from the previous answer on this connection must not leak into this one. -1 means
    // that no Content-Length has been seen, which differs from a length of 0.
    s->chunked = 0;
    s->bodylen = -1;
    s->pending = COMMON_HTTPSOCK_PARS_HEADFILD;
    s->pending_ptr = crlf + 2;
    return COMMON_HTTP_SUCCESS;
}

namespace {

bool starts_nocase(const char *p, const char *end, const char *word) {
    // The length is compared first, so a word that has arrived in part is no match and nothing
    // behind the data is read.
    size_t n = strlen(word);
    return static_cast<size_t>(end - p) >= n && strncasecmp(p, word, n) == 0;
}

int parse_content_length(COMMON_SOCK_T *s, const char *p, const char *crlf) {
    // A second Content-Length is refused even when it repeats the same value, because two lengths
    // would leave the end of the body in doubt.
    if (s->bodylen != -1) {
        common_log(LOG_LEVEL_ERR, "already header-value (content-length)");
        return COMMON_HTTP_FAILURE;
    }
    p = common_http_unix_skip_ows(p, crlf);
    long long v = 0;
    // The limit is tested after every digit, so v is at most INT_MAX before the next
    // multiplication and cannot overflow a long long. 2147483647 passes, 2147483648 is refused at
    // its last digit.
    while (p < crlf && is_digit(*p)) {
        v = v * 10 + (*p - '0');
        if (v > INT_MAX) {  // never trusted: a length beyond the int range is refused
            common_log(LOG_LEVEL_ERR, "invalid header-value (content-length)");
            return COMMON_HTTP_FAILURE;
        }
        ++p;
    }
    p = common_http_unix_skip_ows(p, crlf);
    // Digits may be followed by blanks but by nothing else: for "5 6" the loop stops after 5, the
    // blank is skipped, and the 6 makes the value invalid.
    if (p != crlf) {
        common_log(LOG_LEVEL_ERR, "invalid header-value (content-length)");
        return COMMON_HTTP_FAILURE;
    }
    s->bodylen = static_cast<int>(v);
    return COMMON_HTTP_SUCCESS;
}

int parse_transfer_encoding(COMMON_SOCK_T *s, const char *p, const char *crlf) {
    p = common_http_unix_skip_ows(p, crlf);
    // Accepts a comma-separated list in which chunked is the one known coding. "gzip, chunked"
    // fails on its first entry and "chunkedx" on the missing comma, while a trailing comma is
    // tolerated.
    for (;;) {
        if (!starts_nocase(p, crlf, "chunked")) {
            common_log(LOG_LEVEL_ERR, "unknown encoding type");
            break;
        }
        // chunked stays set in the slot until the next status line, so a repeat is found within
        // one list as well as across two header lines.
        if (s->chunked != 0) {
            common_log(LOG_LEVEL_ERR, "multi chunked");
            break;
        }
        s->chunked++;
        p = common_http_unix_skip_ows(p + 7, crlf);
        if (p == crlf) return COMMON_HTTP_SUCCESS;
        if (*p != ',') {
            common_log(LOG_LEVEL_ERR, "invalid separator");
            break;
        }
        p = common_http_unix_skip_ows(p + 1, crlf);
        if (p == crlf) return COMMON_HTTP_SUCCESS;
    }
    common_log(LOG_LEVEL_ERR, "invalid header-value (transfer-encoding)");
    return COMMON_HTTP_FAILURE;
}

}  // namespace

// One header line (or a piece of an over-long one) into buf at *readsize.
int common_http_unix_parse_headfield(COMMON_SOCK_T *s, char *buf, int buflen, int *readsize) {
    if (s->pending != COMMON_HTTPSOCK_PARS_HEADFILD && s->pending != COMMON_HTTPSOCK_PARS_HEADNEXT) {
        common_log(LOG_LEVEL_ERR, "invalid pending code (%d)", s->pending);
        return COMMON_HTTP_FAILURE;
    }
    // In the HEADNEXT state the data begins in the middle of a line that was too long for the
    // buffer. A CRLF at its front ends that line and not the head, and its text must not be
    // matched against field names.
    const bool next = s->pending == COMMON_HTTPSOCK_PARS_HEADNEXT;
    size_t avail = static_cast<size_t>(s->pending_eptr - s->pending_ptr);
    if (!next && avail >= 2 && s->pending_ptr[0] == '\r' && s->pending_ptr[1] == '\n') {
        s->pending_ptr += 2;
        s->pending = COMMON_HTTPSOCK_PARS_MESGBODY;
        return COMMON_HTTP_SUCCESS;
    }
    char *crlf = find_crlf(s);
    // An incomplete line waits for more data as long as the buffer can still take some. Once it is
    // full, everything available is taken as one piece and the rest of the line follows in the
    // HEADNEXT state.
    if (crlf == nullptr && avail <= static_cast<size_t>(kLineWait)) {
        s->pending = next ? COMMON_HTTPSOCK_RECV_HEADNEXT : COMMON_HTTPSOCK_RECV_HEADFILD;
        return COMMON_HTTP_SUCCESS;
    }
    const char *p = s->pending_ptr;
    size_t piece = crlf != nullptr ? static_cast<size_t>(crlf + 2 - p) : avail;
    // Without a buffer the header lines are still parsed, just not handed out, which is how the
    // CONNECT answer is read.
    if (buf != nullptr) {
        size_t space = buflen > *readsize ? static_cast<size_t>(buflen - *readsize) : 0;
        // Nothing has been consumed at this point, so a later call finds the same piece again and
        // copies it to the start of the buffer it is given. No terminating NUL is written after
        // copied lines.
        if (piece > space) {
            common_log(LOG_LEVEL_DETAIL, "header recv pending (not enough buf)");
            return COMMON_HTTP_PENDING_HEAD;
        }
        memcpy(buf + *readsize, p, piece);
        *readsize += static_cast<int>(piece);
    }
    if (next) {
        s->pending_ptr += piece;
        s->pending = crlf != nullptr ? COMMON_HTTPSOCK_PARS_HEADFILD : COMMON_HTTPSOCK_RECV_HEADNEXT;
        return COMMON_HTTP_SUCCESS;
    }
    const char *end = p + avail;
    if (starts_nocase(p, end, "content-length:")) {
        // A field that decides the framing has to be complete. Its number could continue in the
        // next piece, and a shortened length would put the end of the body in the wrong place.
        if (crlf == nullptr) {
            common_log(LOG_LEVEL_ERR, "too long header-value (content-length)");
            return COMMON_HTTP_FAILURE;
        }
        // 15 is the length of "content-length:" with its colon, and 18 below that of
        // "transfer-encoding:".
        int r = parse_content_length(s, p + 15, crlf);
        if (r != 0) return r;
    } else if (starts_nocase(p, end, "transfer-encoding:")) {
        if (crlf == nullptr) {
            common_log(LOG_LEVEL_ERR, "too long header-value (transfer-encoding)");
            return COMMON_HTTP_FAILURE;
        }
        int r = parse_transfer_encoding(s, p + 18, crlf);
        if (r != 0) return r;
    }
    s->pending_ptr += piece;
    s->pending = crlf != nullptr ? COMMON_HTTPSOCK_PARS_HEADFILD : COMMON_HTTPSOCK_RECV_HEADNEXT;
    return COMMON_HTTP_SUCCESS;
}

// Decides how the body is delimited and takes what has arrived of it. The order of the tests
// matters: HEAD comes first because its answer may state a length without sending a body, and
// chunked comes before Content-Length so that it wins when both are present.
int common_http_unix_parse_msgbody(COMMON_SOCK_T *s, char *buf, int buflen, int *readsize) {
    if (s->pending != COMMON_HTTPSOCK_PARS_MESGBODY) {
        common_log(LOG_LEVEL_ERR, "invalid pending code (%d)", s->pending);
        return COMMON_HTTP_FAILURE;
    }
    if (s->method == COMMON_HTTPMETHOD_HEAD) {
        common_log(LOG_LEVEL_DETAIL, "response body: none (HEAD)");
        s->pending = COMMON_HTTPSOCK_PARS_STATLINE;
        return COMMON_HTTP_SUCCESS;
    }
    if (s->chunked != 0) {
        common_log(LOG_LEVEL_DETAIL, "response body: chunked");
        s->pending = COMMON_HTTPSOCK_PARS_MESGCUNK;
        return COMMON_HTTP_SUCCESS;
    }
    // bodylen counts the bytes still to come. With 100 announced and 60 in the buffer, n is 60,
    // bodylen drops to 40 and the state asks for another read.
    if (s->bodylen > 0) {
        size_t avail = static_cast<size_t>(s->pending_eptr - s->pending_ptr);
        size_t n = static_cast<size_t>(s->bodylen) < avail ? static_cast<size_t>(s->bodylen) : avail;
        if (buf != nullptr) {
            size_t space = buflen > *readsize ? static_cast<size_t>(buflen - *readsize) : 0;
            // The part that fits is handed out and the state stays in the body. With 60 bytes
            // ready and space for 50, 50 are copied, 10 stay in the slot, and the next call
            // continues from there at the start of its buffer.
            if (space < n) {
                memcpy(buf + *readsize, s->pending_ptr, space);
                *readsize += static_cast<int>(space);
                s->bodylen -= static_cast<int>(space);
                s->pending_ptr += space;
                common_log(LOG_LEVEL_DETAIL, "body recv pending (not enough buf)");
                return COMMON_HTTP_PENDING_BODY;
            }
            memcpy(buf + *readsize, s->pending_ptr, n);
            *readsize += static_cast<int>(n);
        }
        s->bodylen -= static_cast<int>(n);
        // Bytes beyond the body stay unread in the slot and become the start of the next answer.
        s->pending_ptr += n;
        s->pending = s->bodylen == 0 ? COMMON_HTTPSOCK_PARS_STATLINE : COMMON_HTTPSOCK_RECV_MESGBODY;
        return COMMON_HTTP_SUCCESS;
    }
    // A length of 0 and a missing length both end the answer here, without reading further.
    common_log(LOG_LEVEL_DETAIL, "response body: none");
    s->pending = COMMON_HTTPSOCK_PARS_STATLINE;
    return COMMON_HTTP_SUCCESS;
}

int common_http_unix_parse_msgchunk(COMMON_SOCK_T *) { return COMMON_HTTP_FAILURE; }

// Sends head, caller's header lines, empty line and body under one deadline. After a failure part
// of the request may already be on the wire, so the connection cannot be used for another request.
int common_http_unix_request_send(COMMON_HTTP_T *info, const COMMON_HTTP_REQUEST_T *req, uint64_t deadline) {
    COMMON_SOCK_T *s = slot_of(info);
    if (s == nullptr || req == nullptr || s->socket < 0) {
        common_log(LOG_LEVEL_ERR, "invalid handle");
        return COMMON_HTTP_FAILURE;
    }
    char head[COMMON_HTTP_PENDINGBUF_SIZE];
    int len = common_http_unix_make_statline_ex(info, s, req, head, sizeof head);
    if (len < 0) {
        common_log(LOG_LEVEL_ERR, "common_http_unix_make_statline_ex() failed");
        return COMMON_HTTP_FAILURE;
    }
    // Kept for common_http_unix_parse_msgbody, which has to know whether the answer belongs to a
    // HEAD.
    s->method = req->method;
    int r = common_http_unix_send(s, head, static_cast<size_t>(len), deadline);
    if (r != 0) {
        common_log(LOG_LEVEL_ERR, "common_http_unix_send(reqline) failed");
        return r;
    }
    // The caller's header lines go out unchanged, so each one has to end with its own CRLF; the
    // empty line is sent directly behind them.
    if (req->headbuf != nullptr && req->headbuflen > 0) {
        r = common_http_unix_send(s, req->headbuf, static_cast<size_t>(req->headbuflen), deadline);
        if (r != 0) {
            common_log(LOG_LEVEL_ERR, "common_http_unix_send(head) failed");
            return r;
        }
    }
    r = common_http_unix_send(s, "\r\n", 2, deadline);
    if (r == 0 && req->bodybuf != nullptr && req->bodybuflen > 0)
        r = common_http_unix_send(s, req->bodybuf, static_cast<size_t>(req->bodybuflen), deadline);
    if (r != 0) {
        common_log(LOG_LEVEL_ERR, "common_http_unix_send(body) failed");
        return r;
    }
    return COMMON_HTTP_SUCCESS;
}

// Drives the state machine until one answer is complete. The position is in the slot, so after
// COMMON_HTTP_PENDING_HEAD or COMMON_HTTP_PENDING_BODY another call continues the same answer.
// Such a call does not pass the status line again and leaves res->code as the caller set it.
int common_http_unix_response_recv(COMMON_HTTP_T *info, COMMON_HTTP_RESPONSE_T *res, uint64_t deadline) {
    COMMON_SOCK_T *s = slot_of(info);
    if (s == nullptr || res == nullptr || s->socket < 0) {
        common_log(LOG_LEVEL_ERR, "invalid handle");
        return COMMON_HTTP_FAILURE;
    }
    // Counts what this call has put into the current buffer. It starts at 0 on every call, so a
    // continued answer fills the caller's buffer from the front again.
    int readsize = 0;
    for (;;) {
        int r;
        switch (s->pending) {
        case COMMON_HTTPSOCK_PARS_STATLINE:
            r = common_http_unix_parse_statline(s, &res->code);
            if (r != 0) return r;
            readsize = 0;
            break;
        case COMMON_HTTPSOCK_RECV_STATLINE:
        case COMMON_HTTPSOCK_RECV_HEADFILD:
        case COMMON_HTTPSOCK_RECV_MESGBODY:
        case COMMON_HTTPSOCK_RECV_MESGCUNK:
        case COMMON_HTTPSOCK_RECV_HEADNEXT:
            r = common_http_unix_recv(s, deadline);
            if (r != 0) {
                common_log(LOG_LEVEL_ERR, "common_http_unix_recv() failed (ret=%d)", r);
                return r;
            }
            break;
        case COMMON_HTTPSOCK_PARS_HEADFILD:
        case COMMON_HTTPSOCK_PARS_HEADNEXT:
            r = common_http_unix_parse_headfield(s, res->headbuf, res->headbuflen, &readsize);
            if (r != 0) return r;
            // The header and body buffers share this counter, so it restarts when the empty line
            // has been passed.
            if (s->pending == COMMON_HTTPSOCK_PARS_MESGBODY) readsize = 0;
            break;
        case COMMON_HTTPSOCK_PARS_MESGBODY:
            r = common_http_unix_parse_msgbody(s, res->bodybuf, res->bodybuflen, &readsize);
            if (r == COMMON_HTTP_PENDING_BODY) {
                common_log(LOG_LEVEL_DETAIL, "common_http_unix_parse_msgbody() pending");
                return r;
            }
            if (r != 0) return r;
            // PARS_STATLINE is both the start and the end state. It means a finished answer just
            // here, after the body step; tested at the top of the loop it would end the call
            // before anything was read.
            if (s->pending == COMMON_HTTPSOCK_PARS_STATLINE) return COMMON_HTTP_SUCCESS;
            if (s->pending == COMMON_HTTPSOCK_PARS_MESGCUNK) readsize = 0;
            break;
        case COMMON_HTTPSOCK_PARS_MESGCUNK:
            r = common_http_unix_parse_msgchunk(s);
            common_log(LOG_LEVEL_ERR, "common_http_unix_parse_msgchunk() failed (ret=%d)", r);
            return r;
        default:
            common_log(LOG_LEVEL_ERR, "unknown state");
            return COMMON_HTTP_FAILURE;
        }
    }
}

// Asks the proxy for a tunnel to the target. The socket leads to the proxy, while the request
// names info->host and info->port.
int common_http_unix_http_connect(COMMON_HTTP_T *info, uint64_t deadline) {
    COMMON_SOCK_T *s = slot_of(info);
    COMMON_HTTP_REQUEST_T req{};
    req.method = COMMON_HTTPMETHOD_CONNECT;
    char head[COMMON_HTTP_PENDINGBUF_SIZE];
    if (common_http_unix_make_statline_ex(info, s, &req, head, sizeof head) < 0) {
        common_log(LOG_LEVEL_ERR, "common_http_unix_make_statline_ex(CONNECT) failed");
        return COMMON_HTTP_FAILURE;
    }
    int r = common_http_unix_request_send(info, &req, deadline);
    if (r != 0) {
        common_log(LOG_LEVEL_ERR, "common_http_unix_request_send(CONNECT) failed (ret=%d)", r);
        return r;
    }
    // Both buffers are NULL, so headers and a possible body of the proxy's answer are consumed and
    // dropped. They must not stay in the slot, where they would be parsed as the target's first
    // answer.
    COMMON_HTTP_RESPONSE_T res{};
    r = common_http_unix_response_recv(info, &res, deadline);
    if (r != 0) {
        common_log(LOG_LEVEL_ERR, "common_http_unix_response_recv(CONNECT) failed (ret=%d)", r);
        return r;
    }
    if (res.code != 200) {
        common_log(LOG_LEVEL_DETAIL, "common_http_unix_response_recv(CONNECT) invalid response (code=%d)", res.code);
        return COMMON_HTTP_FAILURE;
    }
    // Requests inside the tunnel reach the target itself and so carry the bare path. The slot
    // keeps this state after a close; a reconnect still builds a new tunnel because
    // common_http_open looks at info->proxy and not at this field.
    s->status = COMMON_HTTPSOCK_STAT_DIRECT;
    return COMMON_HTTP_SUCCESS;
}

int common_http_unix_ssl_connect(COMMON_HTTP_T *info, void **out, uint64_t deadline) {
    COMMON_SOCK_T *s = slot_of(info);
    if (out == nullptr) {
        common_log(LOG_LEVEL_ERR, "invalid argment");
        return COMMON_HTTP_FAILURE;
    }
    // The caller passes a pointer that holds NULL. It is filled after a completed handshake and
    // not before, so a non-NULL s->ssl stands for a usable TLS session.
    if (*out != nullptr) {
        common_log(LOG_LEVEL_ERR, "already connected (%p)", *out);
        return COMMON_HTTP_FAILURE;
    }
    // The certificate is checked against info->host, the target, even when the connection runs
    // through a proxy.
    COMMON_SSL_HANDLE h = info->ssl->sni == 1 ? common_ssl_new_sni(s->socket, info->host)
                                              : common_ssl_new(s->socket, info->host);
    if (h == nullptr) {
        char text[COMMON_SSL_ERROR_STRING_SIZE];
        ssl_error_text(text, sizeof text);
        common_log(LOG_LEVEL_ERR, "common_ssl_new() failed (%s)", text);
        return COMMON_HTTP_FAILURE;
    }
    for (;;) {
        int r = common_ssl_connect(h);
        if (r == 0) {
            *out = h;
            return COMMON_HTTP_SUCCESS;
        }
        int w = ssl_retry_wait(s->socket, "common_ssl_connect", r, deadline, false);
        if (w != 0) {
            // The handle is freed here on failure, while the socket stays open and is closed by
            // common_http_open.
            common_ssl_free(h);
            return w;
        }
    }
}

// Sends the close notice and frees the handle whatever the outcome, so a peer that does not
// respond costs at most the deadline. The socket must still be open at this point.
int common_http_unix_ssl_shutdown(COMMON_SOCK_T *s, uint64_t deadline) {
    int ret = COMMON_HTTP_SUCCESS;
    for (;;) {
        int r = common_ssl_shutdown(s->ssl);
        if (r == 0) break;
        int w = ssl_retry_wait(s->socket, "common_ssl_shutdown", r, deadline, false);
        if (w != 0) {
            ret = w;
            break;
        }
    }
    common_ssl_free(s->ssl);
    s->ssl = nullptr;
    return ret;
}

// Claims a free slot and ties it to info. host, port and proxy have to be filled in before,
// because the proxy setting decides the slot's first state. No connection is made yet.
int common_http_handle_init(COMMON_HTTP_T *info) {
    if (info == nullptr) {
        common_log(LOG_LEVEL_ERR, "invalid handle");
        return COMMON_HTTP_FAILURE;
    }
    int e = pthread_mutex_lock(&g_sock_mtx);
    // pthread functions return the error number and do not set errno, so e is what gets logged.
    if (e != 0) {
        common_log(LOG_LEVEL_ERR, "pthread_mutex_lock() failed (errno=%d)", e);
        return COMMON_HTTP_FAILURE;
    }
    COMMON_SOCK_T *s = nullptr;
    for (int i = 0; i < g_sock_num && g_sock_tbl != nullptr; ++i) {
        if (g_sock_tbl[i].status == COMMON_HTTPSOCK_STAT_UNUSED) {
            s = &g_sock_tbl[i];
            break;
        }
    }
    int ret = COMMON_HTTP_SUCCESS;
    if (s == nullptr) {
        common_log(LOG_LEVEL_ERR, "socket table is full (num=%d)", g_sock_num);
        ret = COMMON_HTTP_FAILURE;
    } else {
        memset(s, 0, sizeof *s);
        // Either value differs from UNUSED and marks the slot as taken. This happens before the
        // mutex is released, so two threads cannot claim the same slot.
        s->status = info->proxy != nullptr && info->proxy->scheme != COMMON_PROXY_SCHEME_NONE
                        ? COMMON_HTTPSOCK_STAT_PROXY
                        : COMMON_HTTPSOCK_STAT_DIRECT;
        // 0 is a valid descriptor, so the zero fill is not enough to say that there is no
        // connection.
        s->socket = -1;
        s->prevcode = 0;
        reset_parser(s);
        info->internal = s;
        common_log(LOG_LEVEL_DETAIL, "set handle to %s:%s (hndl=%p)", info->host, info->port, static_cast<void *>(s));
    }
    if ((e = pthread_mutex_unlock(&g_sock_mtx)) != 0) {
        common_log(LOG_LEVEL_ERR, "pthread_mutex_unlock() failed (errno=%d)", e);
        ret = COMMON_HTTP_FAILURE;
    }
    return ret;
}

int common_http_handle_term(COMMON_HTTP_T *info) {
    COMMON_SOCK_T *s = slot_of(info);
    if (s == nullptr) {
        common_log(LOG_LEVEL_ERR, "invalid handle");
        return COMMON_HTTP_FAILURE;
    }
    // The mutex is held across common_http_close, which must therefore not take it itself: a
    // default mutex locked twice by one thread would deadlock.
    pthread_mutex_lock(&g_sock_mtx);
    if (s->socket >= 0 && common_http_close(info) != 0) {
        common_log(LOG_LEVEL_ERR, "common_http_close() failed");
        s->socket = -1;
    }
    s->status = COMMON_HTTPSOCK_STAT_UNUSED;
    // With internal cleared, slot_of answers NULL and later calls on this handle fail instead of
    // using a slot that may belong to another one.
    info->internal = nullptr;
    pthread_mutex_unlock(&g_sock_mtx);
    return COMMON_HTTP_SUCCESS;
}

int common_http_open(COMMON_HTTP_T *info) {
    COMMON_SOCK_T *s = slot_of(info);
    if (s == nullptr) {
        common_log(LOG_LEVEL_ERR, "invalid handle");
        return COMMON_HTTP_FAILURE;
    }
    if (s->socket >= 0) common_http_close(info);  // never leak an earlier connection
    // One deadline covers the connect attempts, the tunnel request and the TLS handshake.
    // getaddrinfo takes no time limit, but the time it uses is counted.
    uint64_t deadline = deadline_after(info->timeout);
    const bool via_proxy = info->proxy != nullptr && info->proxy->scheme != COMMON_PROXY_SCHEME_NONE;
    const char *host = via_proxy ? info->proxy->host : info->host;
    const char *port = via_proxy ? info->proxy->port : info->port;
    struct addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *list = nullptr;
    int g = getaddrinfo(host, port, &hints, &list);
    if (g != 0) {
        common_log(LOG_LEVEL_WARN, "getaddrinfo(%s:%s) failed (%d: %s)", host, port, g, gai_strerror(g));
        s->prevcode = 0;
        return COMMON_HTTP_CONNECTION_FAILURE;
    }
    int fd = -1;
    // The addresses share the deadline. With a time-out of 10 seconds, a first address that stays
    // silent for that long leaves nothing for the second, which is then checked once without
    // waiting.
    for (struct addrinfo *ai = list; ai != nullptr; ai = ai->ai_next) {
        // SOCK_CLOEXEC keeps the connection out of programs that the process starts.
        fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            common_log(LOG_LEVEL_ERR, "socket() failed (%d)", errno);
            continue;
        }
        // The socket must be non-blocking before connect, or connect itself could block for the
        // system's own time-out instead of returning EINPROGRESS.
        int fl = fcntl(fd, F_GETFL);
        if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0) {
            common_log(LOG_LEVEL_ERR, "fcntl(F_SETFL, O_NONBLOCK) failed (%d)", errno);
            close(fd);
            freeaddrinfo(list);
            return COMMON_HTTP_FAILURE;
        }
        if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) break;
        if (errno == EINPROGRESS) {
            if (common_http_unix_wait_writeable(fd, deadline) == 0) {
                int err = 0;
                socklen_t len = sizeof err;
                // Writeable means that the attempt has ended, not that it worked; SO_ERROR holds
                // the actual result.
                if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
                    common_log(LOG_LEVEL_ERR, "getsockopt(SO_ERROR) failed (errno=%d)", errno);
                } else if (err == 0) {
                    break;
                } else {
                    common_log(LOG_LEVEL_DETAIL, "connect() failed (%d)", err);
                }
            }
        } else {
            common_log(LOG_LEVEL_ERR, "connect() failed (%d)", errno);
        }
        close(fd);
        // After the last address, fd tells whether an attempt succeeded, so a closed descriptor
        // must not remain in it.
        fd = -1;
    }
    freeaddrinfo(list);
    if (fd < 0) {
        common_log(LOG_LEVEL_DETAIL, "failed (%s:%s)", host, port);
        // The next answer is then logged as a change from 0, which shows the recovery in the
        // trace. A connect that ran out of time is also returned as a connection failure, whereas
        // a time-out in the tunnel request or the handshake is returned as COMMON_HTTP_TIMEOUT.
        s->prevcode = 0;
        return COMMON_HTTP_CONNECTION_FAILURE;
    }
    common_log(LOG_LEVEL_DETAIL, "connect(%s:%s) success", host, port);
    // The slot has to hold the descriptor before the tunnel request, because the send and receive
    // functions refuse a slot without a socket.
    s->socket = fd;
    s->ssl = nullptr;
    reset_parser(s);
    if (info->ssl != nullptr) {
        // The tunnel comes before TLS: the proxy has to read CONNECT in clear text, and the
        // handshake then runs through it with the target. Plain HTTP through a proxy needs no
        // tunnel.
        if (via_proxy && info->proxy->scheme == COMMON_PROXY_SCHEME_HTTP) {
            int r = common_http_unix_http_connect(info, deadline);
            if (r != 0) {
                close(s->socket);
                s->socket = -1;
                common_log(LOG_LEVEL_DETAIL, "common_http_unix_http_connect() failed (%d)", r);
                return r;
            }
        }
        int r = common_http_unix_ssl_connect(info, &s->ssl, deadline);
        if (r != 0) {
            close(s->socket);
            s->socket = -1;
            s->ssl = nullptr;
            common_log(LOG_LEVEL_WARN, "common_http_unix_ssl_connect() failed (%d)", r);
            return r;
        }
    }
    return COMMON_HTTP_SUCCESS;
}

int common_http_close(COMMON_HTTP_T *info) {
    COMMON_SOCK_T *s = slot_of(info);
    if (s == nullptr) {
        common_log(LOG_LEVEL_ERR, "invalid handle");
        return COMMON_HTTP_FAILURE;
    }
    // Closing a connection that is already closed succeeds, so callers need not keep track of it.
    if (s->socket < 0) return COMMON_HTTP_SUCCESS;
    // The TLS shutdown gets a full time-out of its own, independent of an earlier operation that
    // may have used up its deadline.
    uint64_t deadline = deadline_after(info->timeout);
    if (s->ssl != nullptr) {
        int r = common_http_unix_ssl_shutdown(s, deadline);
        // A failed shutdown does not stop the close. The descriptor is released in either case and
        // the function still answers success.
        if (r != 0) common_log(LOG_LEVEL_ERR, "common_http_unix_ssl_shutdown() failed (%d)", r);
        s->ssl = nullptr;
    }
    if (close(s->socket) != 0) common_log(LOG_LEVEL_ERR, "close() failed (%d)", errno);
    common_log(LOG_LEVEL_DETAIL, "close session (lastcode=%d)", s->prevcode);
    s->socket = -1;
    return COMMON_HTTP_SUCCESS;
}

int common_http_request_send(COMMON_HTTP_T *info, const COMMON_HTTP_REQUEST_T *req) {
    // info is tested here because its time-out is read before the inner function checks the
    // handle.
    if (info == nullptr) {
        common_log(LOG_LEVEL_ERR, "invalid handle");
        return COMMON_HTTP_FAILURE;
    }
    return common_http_unix_request_send(info, req, deadline_after(info->timeout));
}

int common_http_response_recv(COMMON_HTTP_T *info, COMMON_HTTP_RESPONSE_T *res) {
    if (info == nullptr) {
        common_log(LOG_LEVEL_ERR, "invalid handle");
        return COMMON_HTTP_FAILURE;
    }
    // The answer has its own deadline, counted from this call: with a time-out of 5 seconds, a
    // request and its answer may take up to 5 seconds each.
    return common_http_unix_response_recv(info, res, deadline_after(info->timeout));
}

// Puts an already connected descriptor into the slot as a connection without TLS, with an empty
// parser. On success the slot owns it and common_http_close closes it; on failure it stays with
// the caller. A descriptor already in the slot is overwritten, not closed, so the slot should have
// no open connection.
int common_http_attach_socket(COMMON_HTTP_T *info, int fd) {
    COMMON_SOCK_T *s = slot_of(info);
    if (s == nullptr || fd < 0) return COMMON_HTTP_FAILURE;
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0) return COMMON_HTTP_FAILURE;
    s->socket = fd;
    s->ssl = nullptr;
    reset_parser(s);
    return COMMON_HTTP_SUCCESS;
}

// Zero or a negative value removes the limit. With 1, the parser sees an answer byte by byte: the
// 17 bytes of "HTTP/1.1 200 OK" and its CRLF then take 17 reads before the status line is parsed.
void common_http_set_recv_max(int bytes) { g_recv_max.store(bytes < 0 ? 0 : bytes); }
