// The loopback link to the REST front end: listening socket, accept step
// with the same-user peer check, the connection loop, one request (header,
// data, pid report, dispatch) and the framed reply.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "rstd.h"
#include "rstd_pool.h"
#include "trace.h"

extern "C" {
int _lstnsock = -1;
int _finet = 0;
int _workersock = -1;
int _res_send_flg = 0;
int _head_invalid_flg = 0;
int _http_pid = -1;
int _fix_pid_flg = 0;
RSTD_WORKERS rstd_workers = {nullptr, nullptr, nullptr, nullptr, nullptr};
rstd_check_fn rstd_ope_cls_accept_check = nullptr;
}
std::atomic<int> api_ope_run_flg{0};
std::atomic<int> api_ope_cls_flg{0};

namespace {

pthread_t pt_ope_exec_proc;
pthread_t pt_ope_apicl;
pthread_attr_t pt_ope_apicl_attr;

// Inode of the peer's socket on the connection being served (pid report check).
unsigned long _peer_inode = 0;

// Deadline of the request being read; none while no request has begun.
bool g_have_deadline = false;
std::chrono::steady_clock::time_point g_deadline;

// Accepted connections of our user that have not been served yet. Each must
// send a whole first header within RSTD_REQUEST_DEADLINE_SEC of its accept
// (time spent serving another connection does not count), so a silent one
// is dropped and never holds up one that speaks.
struct Pending {
    int fd;
    unsigned long inode;
    std::chrono::steady_clock::time_point due;
};
std::vector<Pending> g_pending;
constexpr size_t kMaxPending = 64;
// The first header of the connection now served must be in by this time.
bool g_have_first_due = false;
std::chrono::steady_clock::time_point g_first_due;

void set_sockmode() {
    VTQRSTD_INFO *info = rstd_getinfo();
    if (info != nullptr) info->sockmode = _finet;
}

uint16_t service_port() {
    VTQRSTD_INFO *info = rstd_getinfo();
    return info != nullptr ? info->rstd_port : 0;
}

void close_worker() {
    if (_workersock >= 0) close(_workersock);
    _workersock = -1;
    _peer_inode = 0;
}

// Waits up to one second for fd to become readable: 1 readable, 0 nothing
// (an interrupting signal counts as nothing), -1 failure.
int wait_readable(int fd) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    timeval tv{1, 0};
    int r = select(fd + 1, &set, nullptr, nullptr, &tv);
    if (r < 0 && errno == EINTR) return 0;
    if (r < 0) return -1;
    return r > 0 ? 1 : 0;
}

}  // namespace

extern "C" {

int rstd_get_ope_cls_thread_sts(void) { return api_ope_run_flg.load(); }

RSTD_REQKIND rstd_reqkind(int code) {
    switch (code) {
    case REQ_RSTAPI_CLS_GET_STS: case REQ_RSTAPI_CLS_GET_RATIO: case REQ_RSTAPI_SVR_GET_STS:
    case REQ_RSTAPI_SVR_GET_ENUM: case REQ_RSTAPI_GRP_GET_STS: case REQ_RSTAPI_GRP_GET_ENUM:
    case REQ_RSTAPI_GRP_GET_RSCENUM:
    case REQ_RSTAPI_RES_GET_STS: case REQ_RSTAPI_RES_GET_ENUM: case REQ_RSTAPI_MON_GET_STS:
    case REQ_RSTAPI_MON_GET_ENUM: case REQ_RSTAPI_MTRC_GET_GRP_UPTIME:
    case REQ_RSTAPI_MTRC_GET_CF_LASTAPPLIED:
        return RSTD_REQ_QUERY_CLS;
    case REQ_RSTAPI_MD_GET_BACKUP: case REQ_RSTAPI_MD_GET_RESTORE:
        return RSTD_REQ_QUERY_CMD;
    case REQ_RSTAPI_CLS_ACT_START: case REQ_RSTAPI_CLS_ACT_STOP: case REQ_RSTAPI_CLS_ACT_REBOOT:
    case REQ_RSTAPI_CLS_ACT_SHUTDOWN: case REQ_RSTAPI_CLS_ACT_SUSPEND: case REQ_RSTAPI_CLS_ACT_RESUME:
    case REQ_RSTAPI_CLS_ACT_RATIO_SET: case REQ_RSTAPI_CLS_ACT_RATIO_RESET:
    case REQ_RSTAPI_SVR_ACT_START: case REQ_RSTAPI_SVR_ACT_STOP: case REQ_RSTAPI_SVR_ACT_REBOOT:
    case REQ_RSTAPI_SVR_ACT_SHUTDOWN: case REQ_RSTAPI_SVR_ACT_DFSTART: case REQ_RSTAPI_SVR_ACT_DFSTOP:
    case REQ_RSTAPI_GRP_ACT_START: case REQ_RSTAPI_GRP_ACT_STOP: case REQ_RSTAPI_GRP_ACT_MOVE:
    case REQ_RSTAPI_RES_ACT_START: case REQ_RSTAPI_RES_ACT_STOP:
    case REQ_RSTAPI_MON_ACT_SUSPEND: case REQ_RSTAPI_MON_ACT_RESUME: case REQ_RSTAPI_MON_ACT_DFSTART:
    case REQ_RSTAPI_MON_ACT_DFSTOP:
        return RSTD_REQ_OPE_CLS;
    case REQ_RSTAPI_MD_ACT_BACKUP: case REQ_RSTAPI_MD_ACT_RESTORE:
        return RSTD_REQ_OPE_CMD;
    case REQ_RSTAPI_SC_ACT_EXEC: case REQ_RSTAPI_MD_GET_RWTSTS: case REQ_RSTAPI_HD_GET_RWTSTS:
        return RSTD_REQ_EXEC;
    default:
        return RSTD_REQ_UNSUPPORTED;
    }
}

// ---- listening socket ------------------------------------------------------------

int rstd_remake_ipv4_lstnsocket(void) {
    _lstnsock = socket(AF_INET, SOCK_STREAM, 0);
    if (_lstnsock < 0) {
        RSTD_TRACE2(1, "socket failed(%d).", errno);
        return RSTD_ERROR_SOCK;
    }
    _finet = 1;
    set_sockmode();
    RSTD_TRACE2(4, "listen socket is %d.", _lstnsock);
    if (fcntl(_lstnsock, F_SETFD, FD_CLOEXEC) != 0) RSTD_TRACE2(2, "fcntl(FD_CLOEXEC) failed(%d).", errno);
    int on = 1;
    if (setsockopt(_lstnsock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        RSTD_TRACE2(1, "setsockopt(SO_REUSEADDR) failed(%d).", errno);
        return RSTD_ERROR_SOCK;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(service_port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(_lstnsock, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        RSTD_TRACE2(1, "bind(waitsock) failed(%d).", errno);
        return RSTD_ERROR_SOCK;
    }
    RSTD_TRACE2(16, "socket(%d) bind complete.", _lstnsock);
    if (listen(_lstnsock, 1024) != 0) {
        RSTD_TRACE2(1, "listen(%d) failed.(%d).", service_port(), errno);
        return RSTD_ERROR_SOCK;
    }
    RSTD_TRACE2(16, "socket(%d) listen complete.", _lstnsock);
    return 0;
}

int rstd_create_lstnsocket(void) {
    _finet = 0;
    _lstnsock = socket(AF_INET6, SOCK_STREAM, 0);
    if (_lstnsock < 0) {
        _lstnsock = socket(AF_INET, SOCK_STREAM, 0);
        _finet = 1;
        if (_lstnsock < 0) {
            RSTD_TRACE2(1, "socket failed(%d).", errno);
            return RSTD_ERROR_SOCK;
        }
    }
    set_sockmode();
    RSTD_TRACE2(4, "listen socket is %d.", _lstnsock);
    if (fcntl(_lstnsock, F_SETFD, FD_CLOEXEC) != 0) RSTD_TRACE2(2, "fcntl(FD_CLOEXEC) failed(%d).", errno);
    int on = 1;
    if (setsockopt(_lstnsock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        RSTD_TRACE2(1, "setsockopt(SO_REUSEADDR) failed(%d).", errno);
        return RSTD_ERROR_SOCK;
    }
    if (_finet == 1) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(service_port());
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(_lstnsock, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            RSTD_TRACE2(1, "bind(waitsock) failed(%d).", errno);
            return RSTD_ERROR_SOCK;
        }
    } else {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(service_port());
        a.sin6_flowinfo = 0;
        if (inet_pton(AF_INET6, "::1", &a.sin6_addr) != 1) {
            RSTD_TRACE2(1, "inet_pton() failed(%d).", errno);
            return RSTD_ERROR_SOCK;
        }
        if (bind(_lstnsock, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            RSTD_TRACE2(1, "bind(waitsock) failed(%d).", errno);
            if (close(_lstnsock) != 0) RSTD_TRACE2(1, "close(_lstnsock:%d) failed(%d).", _lstnsock, errno);
            _lstnsock = -1;
            int r = rstd_remake_ipv4_lstnsocket();
            if (r != 0) {
                RSTD_TRACE(1, "rstd_remake_ipv4_lstnsocket failed(%#x).", r);
                return RSTD_ERROR_SOCK;
            }
            return 0;
        }
    }
    RSTD_TRACE2(16, "socket(%d) bind complete.", _lstnsock);
    if (listen(_lstnsock, 1024) != 0) {
        RSTD_TRACE2(1, "listen(%d) failed.(%d).", service_port(), errno);
        return RSTD_ERROR_SOCK;
    }
    RSTD_TRACE2(16, "socket(%d) listen complete.", _lstnsock);
    return 0;
}

void rstd_close_sock(void) {
    if (_lstnsock >= 0) {
        close(_lstnsock);
        _lstnsock = -1;
        RSTD_TRACE2(16, "_lstnsock closed.");
    }
    if (_workersock >= 0) {
        close_worker();
        RSTD_TRACE2(16, "_workersock closed.");
    }
}

// ---- accept step -------------------------------------------------------------------

int rstd_conn_accept(void) {
    using Clock = std::chrono::steady_clock;
    // Wait for a new connection or a first byte from a pending one, at most
    // one second, less when a pending connection is due earlier.
    Clock::time_point now = Clock::now();
    int wait_ms = 1000;
    for (const auto &p : g_pending) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(p.due - now).count();
        if (left < wait_ms) wait_ms = left < 0 ? 0 : static_cast<int>(left);
    }
    std::vector<pollfd> fds;
    fds.push_back({_lstnsock, POLLIN, 0});
    for (const auto &p : g_pending) fds.push_back({p.fd, POLLIN, 0});
    RSTD_TRACE2(16, "socket(%d) FD_SET(lstnsock) and %zu waiting.", _lstnsock, g_pending.size());
    int w = poll(fds.data(), fds.size(), wait_ms);
    if (w < 0 && errno != EINTR) {
        RSTD_TRACE2(1, "select() failed %d .", errno);
        return RSTD_ERROR_SOCK;
    }
    now = Clock::now();
    // The first pending connection that spoke (or closed) is served; those
    // past their time without a byte are dropped.
    int serve = -1;
    for (size_t i = 0; i < g_pending.size(); ++i) {
        bool ready = w > 0 && (fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
        if (ready && serve < 0) {
            serve = static_cast<int>(i);
        } else if (!ready && now >= g_pending[i].due) {
            RSTD_TRACE2(1, "no request within %d seconds; socket(%d) dropped.", RSTD_REQUEST_DEADLINE_SEC,
                        g_pending[i].fd);
            close(g_pending[i].fd);
            g_pending[i].fd = -1;
        }
    }
    Pending chosen{-1, 0, now};
    if (serve >= 0) chosen = g_pending[static_cast<size_t>(serve)];
    std::vector<Pending> kept;
    for (size_t i = 0; i < g_pending.size(); ++i)
        if (g_pending[i].fd >= 0 && static_cast<int>(i) != serve) kept.push_back(g_pending[i]);
    g_pending.swap(kept);

    if (w > 0 && (fds[0].revents & POLLIN) != 0) {
        RSTD_TRACE2(16, "lstnsock is selected.");
        sockaddr_storage from{};
        socklen_t len = _finet ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        int s = accept(_lstnsock, reinterpret_cast<sockaddr *>(&from), &len);
        if (s < 0) {
            RSTD_TRACE2(1, "accept() failed %d.", errno);
            if (chosen.fd >= 0) close(chosen.fd);
            return RSTD_ERROR_SOCK;
        }
        RSTD_TRACE2(16, "lstnsock accepted workersock(%d).", s);
        uid_t uid = 0;
        unsigned long inode = 0;
        if (rstd_peer_lookup(s, &uid, &inode) != 0) {
            RSTD_TRACE2(2, "owner of the peer of socket(%d) not found; connection closed.", s);
            close(s);
        } else if (uid != geteuid()) {
            RSTD_TRACE2(2, "peer of socket(%d) runs as uid %u, not %u; connection closed.", s,
                        static_cast<unsigned>(uid), static_cast<unsigned>(geteuid()));
            close(s);
        } else {
            if (g_pending.size() >= kMaxPending) {
                RSTD_TRACE2(2, "%zu connections wait; the oldest, socket(%d), is closed.", g_pending.size(),
                            g_pending.front().fd);
                close(g_pending.front().fd);
                g_pending.erase(g_pending.begin());
            }
            g_pending.push_back({s, inode, now + std::chrono::seconds(RSTD_REQUEST_DEADLINE_SEC)});
        }
    }
    if (chosen.fd < 0) {
        if (w <= 0) RSTD_TRACE2(16, "select timeout.");
        return w <= 0 ? RSTD_ERROR_SOCK_SELECT_TO : 0;
    }

    _workersock = chosen.fd;
    _peer_inode = chosen.inode;
    g_have_first_due = true;
    g_first_due = chosen.due;
    Clock::time_point began = Clock::now();
    int ret = rstd_recv_request();
    if (ret != 0) RSTD_TRACE2(1, "rstd_recv_request() failed %d.", ret);
    close_worker();
    g_have_first_due = false;
    // The others waited on us meanwhile: that time is not theirs to lose.
    auto spent = Clock::now() - began;
    for (auto &p : g_pending) p.due += spent;
    return ret;
}

// ---- connection loop -----------------------------------------------------------------

int rstd_recv_request(void) {
    VTQRSTD_API_OUT out;
    std::memset(&out, 0, sizeof out);
    int result = 0;
    for (;;) {
        if (rstd_stop_requested()) {
            RSTD_TRACE2(4, "rstd recv user1/user2 signal stop end.");
            result = 0;
            break;
        }
        int mon = rstd_http_server_monitor();
        if (mon != 0 && mon != RSTD_ERROR_HTTP_MON_SKIP) {
            RSTD_TRACE(1, "http_server_monitor failed(%#x).", mon);
            result = mon;
            break;
        }
        RSTD_TRACE2(16, "socket(%d) FD_SET(sock).", _workersock);
        int w = wait_readable(_workersock);
        if (w < 0) {
            RSTD_TRACE2(1, "select() failed %d.", errno);
            result = RSTD_ERROR_SOCK;
            break;
        }
        if (w == 0) {
            RSTD_TRACE2(16, "select timeout.");
            continue;
        }
        rstd_analyze_header(&out);
        if (!_res_send_flg) {
            if (_head_invalid_flg) {
                close_worker();
                result = 0;
                break;
            }
            continue;
        }
        int sr = rstd_send_response(_workersock, &out);
        if (sr != 0) {
            RSTD_TRACE2(1, "rstd_send_response() failed(%d).", sr);
            result = sr;
            break;
        }
        if (!rstd_get_err_json_flg()) {
            std::free(out.json_str);
            RSTD_TRACE2(16, "free(st_rstd_api_out.json_str) success.");
        }
        out.json_str = nullptr;
        if (_head_invalid_flg) {
            close_worker();
            RSTD_TRACE2(16, "_workersock closed for reauest header Invalid.");
            result = 0;
            break;
        }
    }
    if (out.json_str != nullptr) {
        if (!rstd_get_err_json_flg()) {
            std::free(out.json_str);
            RSTD_TRACE2(16, "free(st_rstd_api_out.json_str) success.");
        }
        out.json_str = nullptr;
    }
    return result;
}

// ---- one request ------------------------------------------------------------------------

int rstd_recv_data(int sock, char *buf, int size) {
    int got = 0;
    while (got < size) {
        if (g_have_deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(g_deadline -
                                                                              std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                RSTD_TRACE2(1, "request not complete within %d seconds; socket(%d) dropped.",
                            RSTD_REQUEST_DEADLINE_SEC, sock);
                return RSTD_ERROR_SOCK_DISCONN;
            }
            pollfd p{sock, POLLIN, 0};
            int r = poll(&p, 1, static_cast<int>(left.count()));
            if (r < 0 && errno == EINTR) continue;
            if (r == 0) continue;  // the deadline check above ends it
        }
        ssize_t n = recv(sock, buf + got, static_cast<size_t>(size - got), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            RSTD_TRACE2(1, "recv() error %d.", e);
            if (e == ECONNRESET || e == ECONNREFUSED || e == ECONNABORTED) {
                RSTD_TRACE2(1, "disconnect socket(%d).", sock);
                return RSTD_ERROR_SOCK_DISCONN;
            }
            RSTD_TRACE2(1, "etc error socket(%d).", sock);
            return RSTD_ERROR_RCV_DATA;
        }
        if (n == 0) {
            RSTD_TRACE2(1, "disconnect socket(%d).", sock);
            return RSTD_ERROR_SOCK_DISCONN;
        }
        got += static_cast<int>(n);
        RSTD_TRACE2(16, "recv(%d) success. size is %d/%d.", sock, got, size);
        if (got > size) {
            RSTD_TRACE2(1, "received(%d) size is over(%d/%d).", sock, got, size);
            return RSTD_ERROR_RCV_DATA_OVER;
        }
    }
    return 0;
}

int rstd_send_response(int sock, VTQRSTD_API_OUT *out) {
    const char *json = out->json_str != nullptr ? out->json_str : "";
    int total = static_cast<int>(std::strlen(json)) + 11;
    RSTD_TRACE2(16, "send response data size : %d.", total);
    char *text = static_cast<char *>(std::calloc(static_cast<size_t>(total) + 1, 1));
    if (text == nullptr) {
        RSTD_TRACE2(1, "calloc() failed %d.", errno);
        return RSTD_ERROR_ALLOC;
    }
    std::snprintf(text, static_cast<size_t>(total) + 1, "%010d\t%s", total, json);
    RSTD_TRACE2(16, "send response data:%s.", text);
    int sent = 0, ret = 0;
    while (sent < total) {
        ssize_t n = send(sock, text + sent, static_cast<size_t>(total - sent), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            RSTD_TRACE2(1, "send(%d %#x %d) failed(%d).", sock, 0, total - sent, e);
            if (e == ECONNRESET || e == ECONNREFUSED || e == ECONNABORTED) {
                RSTD_TRACE2(1, "disconnect socket(%d).", sock);
                ret = RSTD_ERROR_SOCK_DISCONN;
            } else {
                RSTD_TRACE2(1, "etc error socket(%d).", sock);
                ret = RSTD_ERROR_SND_DATA;
            }
            break;
        }
        if (n == 0) {
            RSTD_TRACE2(8, "disconnect(%d).", sock);
            ret = RSTD_ERROR_SOCK_DISCONN;
            break;
        }
        sent += static_cast<int>(n);
        RSTD_TRACE2(8, "send(%d) success. size is %d/%d.", sock, sent, total);
    }
    std::free(text);
    return ret;
}

void rstd_analyze_header(VTQRSTD_API_OUT *out) {
    _res_send_flg = 1;
    _head_invalid_flg = 0;
    int result = 0;
    int code = 0;
    char *data = nullptr;
    int data_len = 0;
    VTQRSTD_API_IN *rec = nullptr;
    bool attr_made = false;
    bool pid_report = false;
    char json_name[RSTD_DATA_MAX + 1] = "";
    out->json_str = nullptr;

    g_have_deadline = true;
    if (g_have_first_due) {
        // The connection's first header: due counted from its accept.
        g_deadline = g_first_due;
        g_have_first_due = false;
    } else {
        g_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(RSTD_REQUEST_DEADLINE_SEC);
    }

    char head[RSTD_HEADER_SIZE + 1] = {0};
    RSTD_HEADER hdr;
    int r = rstd_recv_data(_workersock, head, RSTD_HEADER_SIZE);
    if (r != 0) {
        if (r == RSTD_ERROR_SOCK_DISCONN) _res_send_flg = 0;
        _head_invalid_flg = 1;
        result = r;
        RSTD_TRACE2(1, "rstd_recv_data() failed %d.", r);
        goto finish;
    }
    RSTD_TRACE2(16, "sock[%d] recv header(%s) success.", _workersock, head);
    switch (rstd_parse_header(head, &hdr)) {
    case RSTD_HDR_BAD_MAGIC:
        result = RSTD_ERROR_ILLEGAL_DATA;
        _head_invalid_flg = 1;
        RSTD_TRACE2(1, "receive header failed %s.", hdr.head_id);
        goto finish;
    case RSTD_HDR_BAD_DIGIT:
        result = RSTD_ERROR_ILLEGAL_DATA;
        _head_invalid_flg = 1;
        if (hdr.code >= 0) code = hdr.code;
        RSTD_TRACE2(1, "rstd_chk_digit() failed %d.", result);
        goto finish;
    case RSTD_HDR_BAD_SIZE:
        code = hdr.code;
        result = RSTD_ERROR_ILLEGAL_DATA;
        _head_invalid_flg = 1;
        RSTD_TRACE2(1, "recv Illegal data size(size:%d).", hdr.size);
        goto finish;
    default:
        break;
    }
    code = hdr.code;
    RSTD_TRACE2(16, "head_id(%s).", hdr.head_id);
    RSTD_TRACE2(16, "req_code(%s %d).", hdr.req_code, hdr.code);
    RSTD_TRACE2(16, "res_type(%s %d).", hdr.res_type, hdr.type);
    RSTD_TRACE2(16, "req_data_size(%s %d).", hdr.data_size, hdr.size);

    if (hdr.size > 0) {
        data = static_cast<char *>(std::calloc(static_cast<size_t>(hdr.size) + 1, 1));
        if (data == nullptr) {
            result = RSTD_ERROR_ALLOC;
            _head_invalid_flg = 1;
            RSTD_TRACE2(1, "calloc() failed %d.", errno);
            goto finish;
        }
        r = rstd_recv_data(_workersock, data, hdr.size);
        if (r != 0) {
            if (r == RSTD_ERROR_SOCK_DISCONN) _res_send_flg = 0;
            _head_invalid_flg = 1;
            result = r;
            RSTD_TRACE2(1, "rstd_recv_data() failed %d.", r);
            goto finish;
        }
        data_len = hdr.size;
        RSTD_TRACE2(16, "sock[%d] recv data(data:%s size:%d) success.", _workersock, data, hdr.size);
        std::snprintf(json_name, sizeof json_name, "%s", data);
    }
    g_have_deadline = false;

    if (hdr.code == 0 && hdr.type == 0) {
        pid_report = true;
        int pid = 0;
        if (rstd_parse_pid(data, static_cast<size_t>(data_len), &pid) != 0) {
            result = RSTD_ERROR_ILLEGAL_DATA;
            RSTD_TRACE2(1, "rstd_recv_data() failed %d.", result);
        } else if (!rstd_pid_holds_socket(pid, _peer_inode)) {
            // Only the process at the other end may name itself: a pid that
            // would later be signalled must be the front end's own.
            RSTD_TRACE2(2, "pid(%d) does not hold the reporting connection; report ignored.", pid);
            _res_send_flg = 0;
        } else {
            RSTD_TRACE2(16, "get vtqrsthttp.js pid(%d).", pid);
            _fix_pid_flg = 1;
            _http_pid = pid;
            _res_send_flg = 0;
        }
        goto finish;
    }

    rec = static_cast<VTQRSTD_API_IN *>(std::calloc(1, sizeof(VTQRSTD_API_IN)));
    if (rec == nullptr) {
        result = RSTD_ERROR_ALLOC;
        RSTD_TRACE2(1, "calloc() failed %d.", errno);
        goto finish;
    }
    RSTD_TRACE2(16, "calloc(%d:pst_rstd_api_info) success.", static_cast<int>(sizeof(VTQRSTD_API_IN)));
    rec->reqcode = hdr.code;
    if (data != nullptr) std::snprintf(rec->name, sizeof rec->name, "%s", data);

    {
        RSTD_REQKIND kind = rstd_reqkind(hdr.code);
        rstd_worker_fn fn = nullptr;
        switch (kind) {
        case RSTD_REQ_QUERY_CLS: fn = rstd_workers.get_clsinfo; break;
        case RSTD_REQ_QUERY_CMD: fn = rstd_workers.get_cmdinfo; break;
        case RSTD_REQ_OPE_CLS: fn = rstd_workers.ope_cls; break;
        case RSTD_REQ_OPE_CMD: fn = rstd_workers.ope_cmd; break;
        case RSTD_REQ_EXEC: fn = rstd_workers.ope_cls_exec; break;
        default: break;
        }
        if (fn == nullptr) {
            RSTD_TRACE2(1, "not support request %d.", hdr.code);
            result = RSTD_ERROR_BAD_REQUEST;
        } else if (kind == RSTD_REQ_QUERY_CLS || kind == RSTD_REQ_QUERY_CMD) {
            // The worker runs on a ready thread of the query pool and is
            // waited for, as a thread of its own would be joined.
            void *res = nullptr;
            int e = rstd_query_pool_run(fn, rec, &res);
            if (e != 0) {
                RSTD_TRACE2(1, "pthread_create(work) failed(%d).", e);
                result = RSTD_ERROR_THREAD_CREATE;
            } else {
                rec = nullptr;
                out->json_str = static_cast<char *>(res);
            }
        } else if (kind == RSTD_REQ_OPE_CLS || kind == RSTD_REQ_OPE_CMD) {
            if (rstd_get_ope_cls_thread_sts()) {
                result = RSTD_ERROR_BUSY;
            } else if (kind == RSTD_REQ_OPE_CLS && rstd_ope_cls_accept_check != nullptr &&
                       (r = rstd_ope_cls_accept_check(rec)) != 0) {
                result = r;
            } else if ((r = pthread_attr_init(&pt_ope_apicl_attr)) != 0) {
                RSTD_TRACE2(1, "pthread_attr_init(pt_ope_apicl_attr) failed(%d).", r);
                result = RSTD_ERROR_THREAD_ATTRINIT;
            } else {
                attr_made = true;
                if ((r = pthread_attr_setdetachstate(&pt_ope_apicl_attr, PTHREAD_CREATE_DETACHED)) != 0) {
                    RSTD_TRACE2(1, "pthread_attr_setdetachstate(pt_ope_apicl_attr) failed(%d).", r);
                    result = RSTD_ERROR_THREAD_SETATTR;
                } else {
                    api_ope_run_flg = 1;
                    if (kind == RSTD_REQ_OPE_CLS) api_ope_cls_flg = 1;
                    // A status query right after "accepted" sees the backup or
                    // restore starting, not the idle "ready" of before.
                    if (kind == RSTD_REQ_OPE_CMD) rstd_set_cmdinfo_status(hdr.code, CMDINFO_STS_STARTED, 0, nullptr);
                    if ((r = pthread_create(&pt_ope_apicl, &pt_ope_apicl_attr, fn, rec)) != 0) {
                        if (kind == RSTD_REQ_OPE_CMD) rstd_set_cmdinfo_status(hdr.code, CMDINFO_STS_ERROR, 0, nullptr);
                        api_ope_run_flg = 0;
                        api_ope_cls_flg = 0;
                        RSTD_TRACE2(1, "pthread_create(work) failed(%d).", r);
                        result = RSTD_ERROR_THREAD_CREATE;
                    } else {
                        rec = nullptr;
                        out->json_str = rstd_mk_json_str(hdr.code, 0, nullptr, 0, nullptr);
                    }
                }
            }
        } else {  // commands
            if (hdr.code == REQ_RSTAPI_SC_ACT_EXEC && rstd_get_ope_cls_thread_sts()) {
                result = RSTD_ERROR_BUSY;
            } else if ((r = pthread_create(&pt_ope_exec_proc, nullptr, fn, rec)) != 0) {
                RSTD_TRACE2(1, "pthread_create(rstd_ope_cls_exec_thread) failed(%d).", r);
                result = RSTD_ERROR_THREAD_CREATE;
            } else {
                rec = nullptr;
                void *res = nullptr;
                if ((r = pthread_join(pt_ope_exec_proc, &res)) != 0) {
                    RSTD_TRACE2(1, "pthread_join(rstd_ope_cls_exec_thread) failed(%d).", r);
                    result = RSTD_ERROR_THREAD_JOIN;
                } else {
                    out->json_str = static_cast<char *>(res);
                }
            }
        }
    }

finish:
    g_have_deadline = false;
    if (data != nullptr) {
        std::free(data);
        RSTD_TRACE2(16, "free(data) success.");
    }
    if (_res_send_flg) {
        out->retcode = result;
        if (out->json_str == nullptr) {
            RSTD_TRACE2(16, "not make json str because of not return thread exit code.");
            // A worker that ran but delivered no answer did not succeed.
            if (result == 0) result = out->retcode = RSTD_ERROR_MK_JSON;
            switch (code) {
            case REQ_RSTAPI_MD_GET_RWTSTS:
            case REQ_RSTAPI_HD_GET_RWTSTS:
                out->json_str = rstd_mk_json_str_md(code, result, json_name, 1);
                break;
            case REQ_RSTAPI_MD_GET_BACKUP:
            case REQ_RSTAPI_MD_GET_RESTORE:
                out->json_str = rstd_mk_json_str_cmdinfo(code, result);
                break;
            case REQ_RSTAPI_MTRC_GET_GRP_UPTIME:
                out->json_str = rstd_mk_json_str_grp(code, result, nullptr, 0);
                break;
            case REQ_RSTAPI_MTRC_GET_CF_LASTAPPLIED:
                out->json_str = rstd_mk_json_str_config(code, result, nullptr);
                break;
            default:
                out->json_str = rstd_mk_json_str(code, result, nullptr, 0, nullptr);
                break;
            }
        }
    } else if (out->json_str != nullptr && !rstd_get_err_json_flg()) {
        std::free(out->json_str);
        out->json_str = nullptr;
    }
    if (attr_made) {
        if ((r = pthread_attr_destroy(&pt_ope_apicl_attr)) != 0)
            RSTD_TRACE2(2, "pthread_attr_destroy(work) failed(%d). ignore.", r);
        else
            RSTD_TRACE2(16, "pthread_attr_destroy(pt_ope_apicl_attr) success.");
    }
    if (rec != nullptr) std::free(rec);
    (void)pid_report;
}

}  // extern "C"
