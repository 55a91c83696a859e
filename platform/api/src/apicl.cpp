// API client library. See vtqapicl.h and docs/api.md.
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "apiconf.h"
#include "frame.h"
#include "netio.h"
#include "peerauth.h"
#include "peerport.h"
#include "vtqapi_direct.h"
#include "vtqapicl.h"

namespace vtq::api {

namespace {

std::atomic<int> g_connto{APICL_DEFAULT_CONNTO};
std::atomic<int> g_tout{APICL_DEFAULT_TOUT};

// One connection. The descriptor is closed only when the last user lets go,
// so a request running while another thread closes the handle never touches
// a reused descriptor number.
struct Conn {
    int fd = -1;
    int mode = CONN_MODE_IB;
    std::timed_mutex mu;  // one request at a time
    bool dead = false;   // guarded by mu: broken or timed out, unusable
    std::atomic<bool> closed{false};  // apicl_close or the last apicl_term
    ~Conn() { close_fd(fd); }
};

// Handles are never-reused numbers, looked up here on every call.
std::mutex g_mu;
std::unordered_map<uintptr_t, std::shared_ptr<Conn>> g_conns;
uintptr_t g_next = 1;
int g_initcount = 0;

// A new handle for a connected descriptor.
APICL_HANDLE add_conn(int fd, int mode) {
    auto c = std::make_shared<Conn>();
    c->fd = fd;
    c->mode = mode;
    std::lock_guard<std::mutex> lk(g_mu);
    uintptr_t id = g_next++;
    g_conns.emplace(id, std::move(c));
    return reinterpret_cast<APICL_HANDLE>(id);
}

std::shared_ptr<Conn> find_conn(APICL_HANDLE h) {
    if (h == nullptr) return nullptr;
    std::lock_guard<std::mutex> lk(g_mu);
    auto it = g_conns.find(reinterpret_cast<uintptr_t>(h));
    return it == g_conns.end() ? nullptr : it->second;
}

std::shared_ptr<Conn> take_conn(APICL_HANDLE h) {
    if (h == nullptr) return nullptr;
    std::lock_guard<std::mutex> lk(g_mu);
    auto it = g_conns.find(reinterpret_cast<uintptr_t>(h));
    if (it == g_conns.end()) return nullptr;
    auto c = std::move(it->second);
    g_conns.erase(it);
    return c;
}

// Wakes a request that may be running on the connection; the descriptor
// itself stays open until the last reference is gone.
void shut(const std::shared_ptr<Conn> &c) {
    if (c && c->fd >= 0) shutdown(c->fd, SHUT_RDWR);
}

// Closed by its owner, or unusable after a failure: requests waiting for the
// handle's mutex see this once they have it.
bool gone(const Conn &c) { return c.dead || c.closed.load(); }

int conn_result(ConnErr e) {
    switch (e) {
    case ConnErr::Ok: return 0;
    case ConnErr::Down: return AC_ERROR_DOWN;
    case ConnErr::Param: return AC_ERROR_PARAM;
    case ConnErr::Sock: return AC_ERROR_SOCK;
    }
    return AC_ERROR_OTHER;
}

int open_unix(const std::string &path, int mode, APICL_HANDLE *handle) {
    int fd = -1;
    ConnErr e = connect_unix(path, after_seconds(g_connto.load()), &fd);
    if (e != ConnErr::Ok) return conn_result(e);
    *handle = add_conn(fd, mode);
    return 0;
}

// A TCP connection is a peer connection: both ends prove that they hold the
// cluster key before it is handed out. Without a usable key of our own no
// peer can be talked to (AC_ERROR_DOWN, nothing sent); a peer that fails its
// proof or refuses ours is down as well. The connect time-out bounds the
// whole, handshake included.
int open_tcp(const std::string &addr, int port, const std::string &src, int mode, APICL_HANDLE *handle) {
    sockaddr_storage ss;
    if (port <= 0 || !parse_addr(addr, port, &ss, nullptr)) return AC_ERROR_PARAM;
    ClusterKey key;
    std::string why;
    if (key.load(cluster_key_path(), &why) != KeyState::Ok) return AC_ERROR_DOWN;
    const Deadline dl = after_seconds(g_connto.load());
    int fd = -1;
    ConnErr e = connect_tcp(addr, port, src, dl, &fd);
    if (e != ConnErr::Ok) return conn_result(e);
    if (client_handshake(fd, mode, key, dl) != AuthResult::Ok) {
        close_fd(fd);
        return AC_ERROR_DOWN;
    }
    *handle = add_conn(fd, mode);
    return 0;
}

int conf_result(Conf c) {
    switch (c) {
    case Conf::Ok: return 0;
    case Conf::NotFound: return AC_ERROR_NOTFOUND;
    case Conf::Xml: return AC_ERROR_XML;
    case Conf::BadName: return AC_ERROR_PARAM;
    }
    return AC_ERROR_OTHER;
}

// Connects to the service `mode` of a server given by name.
int open_server(const char *server, int mode, APICL_HANDLE *handle) {
    if (server == nullptr || handle == nullptr) return AC_ERROR_PARAM;
    std::string name(server);
    if (is_local_server(name)) {
        std::string path = local_socket_path(mode);
        if (path.empty()) return AC_ERROR_NOTFOUND;
        return open_unix(path, mode, handle);
    }
    if (!valid_server_name(name)) return AC_ERROR_PARAM;
    std::string addr;
    int r = conf_result(server_lan_address(name, &addr));
    if (r != 0) return r;
    int port = 0;
    r = conf_result(mode_port(mode, &port));
    if (r != 0) return r;
    // Connect from our own interconnect address: the peer admits only the
    // addresses of configured servers.
    std::string src;
    if (server_lan_address(local_host_name(), &src) != Conf::Ok) src.clear();
    return open_tcp(addr, port, src, mode, handle);
}

// Outcome of one exchange on a connection.
struct Exchange {
    int status = 0;        // 0: went through; else AC_ERROR_*
    int result = 0;        // the server's result
    uint32_t length = 0;   // reply payload length
    bool copied = false;   // payload is in the caller's buffer
};

// Sends the request and reads the reply header. The caller holds c->mu.
int send_and_head(Conn &c, int code, const void *in, int isize, Deadline dl, FrameHeader *rh) {
    uint8_t hdr[kHeaderSize];
    encode_request(hdr, c.mode, code, static_cast<uint32_t>(isize));
    if (write_full(c.fd, hdr, sizeof hdr, in, static_cast<size_t>(isize), dl) != Io::Ok) return AC_ERROR_DOWN;
    // The answer cannot be there yet: wait for it before the first read
    // instead of finding the socket empty first.
    if (wait_fd(c.fd, POLLIN, dl) != Io::Ok) return AC_ERROR_DOWN;
    uint8_t rb[kHeaderSize];
    if (read_full(c.fd, rb, sizeof rb, dl) != Io::Ok) return AC_ERROR_DOWN;
    if (decode_reply(rb, sizeof rb, rh) != Decode::Ok) return AC_ERROR_DOWN;
    if (rh->mode != c.mode) return AC_ERROR_DOWN;
    if (rh->word != 0 && rh->length != 0) return AC_ERROR_DOWN;  // failures carry no data
    return 0;
}

int check_input(const void *in, int isize) {
    if (isize < 0 || (isize > 0 && in == nullptr)) return AC_ERROR_PARAM;
    if (static_cast<uint32_t>(isize) > kMaxPayload) return AC_ERROR_RANGE;
    return 0;
}

// One exchange on the handle's connection, one request at a time: sends the
// request, reads the reply header into *rh, then read_payload(fd, deadline)
// takes the reply's payload off the stream (false: it could not). Any
// failure leaves the connection unusable.
template <class ReadPayload>
int exchange(APICL_HANDLE handle, int code, const void *in, int isize, FrameHeader *rh, ReadPayload read_payload) {
    auto c = find_conn(handle);
    if (!c) return AC_ERROR_NOTCONN;
    // The request time-out counts from the call: a request queued behind
    // another one on the same handle waits no longer than it would have
    // waited for its own answer.
    Deadline dl = after_seconds(g_tout.load());
    std::unique_lock<std::timed_mutex> lk(c->mu, std::defer_lock);
    if (!lk.try_lock_until(dl)) return AC_ERROR_TIMEOUT;
    if (gone(*c)) return AC_ERROR_NOTCONN;
    int r = send_and_head(*c, code, in, isize, dl, rh);
    if (r == 0 && !read_payload(c->fd, dl)) r = AC_ERROR_DOWN;
    if (r != 0) {
        c->dead = true;
        shut(c);
        // Ended by apicl_close (or the last apicl_term) from another thread:
        // the handle is gone, the server is not down.
        return c->closed.load() ? AC_ERROR_NOTCONN : r;
    }
    return 0;
}

}  // namespace

int request_raw(APICL_HANDLE handle, int code, const void *in, int isize, int *result,
                std::vector<unsigned char> *reply) {
    int r = check_input(in, isize);
    if (r != 0) return r;
    FrameHeader rh;
    r = exchange(handle, code, in, isize, &rh, [&](int fd, Deadline dl) {
        reply->assign(rh.length, 0);
        return rh.length == 0 || read_full(fd, reply->data(), rh.length, dl) == Io::Ok;
    });
    if (r != 0) return r;
    *result = rh.word;
    return 0;
}

// The request path of every call: copies a reply that fits, drains one that
// does not.
static int do_request(APICL_HANDLE handle, int code, const void *in, int isize, void *out, int *osize) {
    int r = check_input(in, isize);
    if (r != 0) return r;
    int cap = (out != nullptr && osize != nullptr) ? *osize : 0;
    if (cap < 0) return AC_ERROR_PARAM;
    FrameHeader rh;
    r = exchange(handle, code, in, isize, &rh, [&](int fd, Deadline dl) {
        if (rh.length > static_cast<uint32_t>(cap)) return discard(fd, rh.length, dl) == Io::Ok;
        return rh.length == 0 || read_full(fd, out, rh.length, dl) == Io::Ok;
    });
    if (r != 0) return r;
    if (rh.word != 0) {
        if (osize) *osize = 0;
        return rh.word;
    }
    if (osize) *osize = static_cast<int>(rh.length);
    if (rh.length > static_cast<uint32_t>(cap)) return AC_ERROR_BUFFER;
    return 0;
}

}  // namespace vtq::api

using namespace vtq::api;

extern "C" {

int apicl_init(const char *name) {
    if (name == nullptr) return AC_ERROR_PARAM;
    std::lock_guard<std::mutex> lk(g_mu);
    ++g_initcount;
    return 0;
}

int apicl_term(const char *name) {
    std::unordered_map<uintptr_t, std::shared_ptr<Conn>> closing;
    {
        std::lock_guard<std::mutex> lk(g_mu);
        if (g_initcount <= 0) return AC_ERROR_NOTINIT;
        if (--g_initcount > 0) return 0;
        closing.swap(g_conns);
    }
    for (auto &kv : closing) {
        kv.second->closed.store(true);
        shut(kv.second);
    }
    return 0;
}

int apicl_set_logfn(APICL_LOGFN fn) {
    set_line_sink(fn);
    return 0;
}

int apicl_set_ibconnto(int seconds) {
    if (seconds <= 0) return AC_ERROR_PARAM;
    g_connto.store(seconds);
    return 0;
}

int apicl_settout(int seconds) {
    if (seconds <= 0) return AC_ERROR_PARAM;
    g_tout.store(seconds);
    return 0;
}

static bool initialised() {
    std::lock_guard<std::mutex> lk(g_mu);
    return g_initcount > 0;
}

int apicl_connect_ib(const char *server, APICL_HANDLE *handle) {
    if (!initialised()) return AC_ERROR_NOTINIT;
    if (handle == nullptr) return AC_ERROR_PARAM;
    APICL_HANDLE h = nullptr;
    int r = open_server(server, CONN_MODE_IB, &h);
    if (r == 0) *handle = h;
    return r;
}

int apicl_connect_ib_refresh(const char *server, APICL_HANDLE *handle) {
    if (handle == nullptr) return AC_ERROR_PARAM;
    if (*handle != nullptr) {
        apicl_close(*handle);
        *handle = nullptr;
    }
    return apicl_connect_ib(server, handle);
}

int apicl_close(APICL_HANDLE handle) {
    auto c = take_conn(handle);
    if (!c) return AC_ERROR_NOTCONN;
    c->closed.store(true);
    shut(c);
    return 0;
}

int apicl_request(APICL_HANDLE handle, int code, const void *in, int isize, void *out, int *osize) {
    return do_request(handle, code, in, isize, out, osize);
}

int apicl_rc_talk(APICL_HANDLE handle, const void *in, int isize, void *out, int *osize) {
    return do_request(handle, 0, in, isize, out, osize);
}

int apiclw_dbridge_talk(const char *server, const void *req, int size, void *reply, int *replysize) {
    if (!initialised()) return AC_ERROR_NOTINIT;
    APICL_HANDLE h = nullptr;
    int r = open_server(server, CONN_MODE_DBRIDGE, &h);
    if (r != 0) return r;
    r = do_request(h, 0, req, size, reply, replysize);
    apicl_close(h);
    return r;
}

int apicl_connect_server(const char *server, int mode, APICL_HANDLE *handle) {
    if (handle == nullptr) return AC_ERROR_PARAM;
    APICL_HANDLE h = nullptr;
    int r = open_server(server, mode, &h);
    if (r == 0) *handle = h;
    return r;
}

int apicl_connect_unix(const char *path, int mode, APICL_HANDLE *handle) {
    if (path == nullptr || handle == nullptr) return AC_ERROR_PARAM;
    return open_unix(path, mode, handle);
}

int apicl_connect_tcp(const char *addr, int port, const char *srcaddr, int mode, APICL_HANDLE *handle) {
    if (addr == nullptr || handle == nullptr) return AC_ERROR_PARAM;
    return open_tcp(addr, port, srcaddr ? srcaddr : "", mode, handle);
}

}  // extern "C"
