// API server library. See vtqapisv.h and docs/api.md.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "apiconf.h"
#include "connslots.h"
#include "frame.h"
#include "netio.h"
#include "peerauth.h"
#include "peerport.h"
#include "vtqapi_direct.h"
#include "vtqapisv.h"
#include "vtqlog.h"
#include "vtqxml.h"

namespace vtq::api {

namespace {

// Once a request has begun, the whole of it must arrive within this time
// (one deadline for header and payload), and a reply must be taken within it;
// between requests a connection may stay idle.
constexpr int kFrameSeconds = 60;
// Payload memory grows with the bytes actually received, in steps of at most this.
constexpr size_t kReadChunk = 64 * 1024;
// Connection slots, each kind of its own, so that one kind cannot take the
// others' (settings /root/apisv/limit/..., docs/api.md "Connection slots"):
// local clients on the Unix socket; TCP connections still in the handshake,
// in all (at least kMaxPendingPerSource for each configured peer address)
// and per source address; authenticated peers.
constexpr int kMaxLocal = 512;
constexpr int kMaxPending = 64;
constexpr int kMaxPendingPerSource = 16;
constexpr int kMaxPeers = 128;
// A peer must have proved that it holds the cluster key within this time
// after its connection was accepted (or within the frame time when shorter).
constexpr int kHandshakeSeconds = 5;
// A full set of local slots gives way: the connection idle longest (at least
// this long, between two requests) is closed for the new one.
constexpr int kEvictIdleMs = 1000;

struct Worker {
    std::thread th;
    int fd = -1;
    Transport transport = Transport::Local;
    std::string peer;
    std::atomic<bool> done{false};
    std::atomic<bool> authed{false};   // a TCP peer past the handshake
    std::atomic<bool> evicted{false};  // closed to free its slot
    uint64_t slot = 0;                  // its handshake slot (TCP peers)
    // Steady-clock ms since which it waits for a request; 0 while busy.
    std::atomic<int64_t> idle_since{0};
};

int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

struct Server {
    APISV_CALLBACK cb = nullptr;
    int mode = 0;
    int stopfd = -1;
    int unixfd = -1;
    int tcpfd = -1;
    int tcpport = 0;
    int frame_seconds = kFrameSeconds;
    int max_local = kMaxLocal, max_pending = kMaxPending, max_pending_source = kMaxPendingPerSource;
    int max_peers = kMaxPeers, handshake_seconds = kHandshakeSeconds;
    int max_pending_peer_port = PendingSlots::kPeerPortSlots;
    std::string unix_path;
    dev_t sock_dev = 0;
    ino_t sock_ino = 0;
    std::function<bool(const sockaddr_storage &)> peer_allowed;
    std::function<int()> peer_addresses;
    std::string key_path;  // cluster key of TCP peers
    std::thread acceptor;
    std::mutex mu;  // workers
    std::list<std::unique_ptr<Worker>> workers;
    PendingSlots pending{kMaxPending, kMaxPendingPerSource};
    AddrLines lines;  // refusal lines per address (or local user)
    void *log = nullptr;
};

std::mutex g_init_mu;
std::unique_ptr<Server> g_sv;
// Set on the library's connection threads: apisv_term cannot run there (it
// would wait for itself).
thread_local bool t_in_worker = false;

void svlog(Server &sv, int level, const char *func, int line, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));

void svlog(Server &sv, int level, const char *func, int line, const char *fmt, ...) {
    if (sv.log == nullptr) return;
    va_list ap;
    va_start(ap, fmt);
    log_vwrite(sv.log, level, 0, "src/apisv", line, func, fmt, ap);
    va_end(ap);
}

#define SVLOG(sv, level, ...) svlog((sv), (level), __func__, __LINE__, __VA_ARGS__)

// Whether a line of kind `what` about connections of `who` (an address, or
// a local user) is written now; writes the count of those held back since
// its last one.
bool line_due(Server &sv, const std::string &who, const char *what) {
    const std::string key = who + " (" + what + ")";
    int held = 0;
    if (!sv.lines.due(key, &held)) return false;
    if (held > 0) SVLOG(sv, LOG_LEVEL_WARN, "%d more lines about %s held back.", held, key.c_str());
    return true;
}

// A connection line of kind `what` about `who`: the first is written, then
// at most one a minute (the others counted).
#define SVLINE(sv, who, what, level, ...)                                  \
    do {                                                                   \
        if (line_due((sv), (who), (what))) SVLOG((sv), (level), __VA_ARGS__); \
    } while (0)

int conf_int(const char *path, int def) {
    int v = 0;
    int size = sizeof v;
    return xmllib_get_value(path, VTQ_XMLTYPE_INT, &v, &size) == VTQ_XMLERR_SUCCESS ? v : def;
}

void open_log(Server &sv) {
    int level = conf_int("/root/apisv/log/level", LOG_LEVEL_INFO);
    int size = conf_int("/root/apisv/log/size", 1000000);
    if (log_init("apisv", &sv.log, level, size, nullptr) != 0) sv.log = nullptr;
}

// Slot limits and the handshake time from the settings; a value below 1
// keeps the default.
void read_limits(Server &sv) {
    auto limit = [](const char *path, int *v) {
        int c = conf_int(path, 0);
        if (c > 0) *v = c;
    };
    limit("/root/apisv/limit/local", &sv.max_local);
    limit("/root/apisv/limit/pending", &sv.max_pending);
    limit("/root/apisv/limit/pendingsource", &sv.max_pending_source);
    limit("/root/apisv/limit/peer", &sv.max_peers);
    limit("/root/apisv/limit/peerport", &sv.max_pending_peer_port);
    limit("/root/apisv/limit/handshake", &sv.handshake_seconds);
}

bool send_reply(const Server &sv, int fd, int mode, int32_t result, const void *data, uint32_t len) {
    uint8_t hdr[kHeaderSize];
    encode_reply(hdr, mode, result, len);
    return write_full(fd, hdr, sizeof hdr, data, len, after_seconds(sv.frame_seconds), sv.stopfd) == Io::Ok;
}

// Reads `len` payload bytes into an exactly sized malloc'd block, growing it
// only as bytes arrive, all of them by the deadline. NULL for len 0 (and *ok
// true).
unsigned char *read_payload(int fd, uint32_t len, Deadline dl, int stopfd, bool *ok) {
    *ok = true;
    if (len == 0) return nullptr;
    size_t cap = len < kReadChunk ? len : kReadChunk;
    auto *buf = static_cast<unsigned char *>(std::malloc(cap));
    if (buf == nullptr) {
        *ok = false;
        return nullptr;
    }
    size_t got = 0;
    while (got < len) {
        if (got == cap) {
            size_t ncap = cap * 2 < len ? cap * 2 : len;
            auto *nb = static_cast<unsigned char *>(std::realloc(buf, ncap));
            if (nb == nullptr) break;
            buf = nb;
            cap = ncap;
        }
        size_t want = cap - got;
        if (want > kReadChunk) want = kReadChunk;
        if (read_full(fd, buf + got, want, dl, stopfd) != Io::Ok) break;
        got += want;
    }
    if (got < len) {
        std::free(buf);
        *ok = false;
        return nullptr;
    }
    return buf;
}

// A TCP peer proves that it holds the cluster key (and learns that we do)
// before a byte of a request is read.
bool authenticate_peer(Server &sv, Worker &w) {
    int secs = sv.frame_seconds < sv.handshake_seconds ? sv.frame_seconds : sv.handshake_seconds;
    const Deadline dl = after_seconds(secs);
    std::string why;
    // A connection that has begun its handshake is the last of its address
    // to give way to a newcomer.
    AuthResult r = AuthResult::Ok;
    switch (wait_fd(w.fd, POLLIN, dl, sv.stopfd)) {
        case Io::Ok: sv.pending.spoke(w.slot); break;
        case Io::Stopped: r = AuthResult::Stopped; break;
        case Io::Timeout: r = AuthResult::Timeout; break;
        default: r = AuthResult::Closed; break;
    }
    if (r == AuthResult::Ok) r = server_handshake(w.fd, sv.mode, sv.key_path, dl, sv.stopfd, &why);
    if (r == AuthResult::Ok) {
        // Out of the handshake slots, into the peers' own (unless it gave
        // way meanwhile: its socket is shut down).
        std::lock_guard<std::mutex> lk(sv.mu);
        if (!sv.pending.leave(w.slot)) return false;
        int peers = 0;
        for (auto &o : sv.workers)
            if (o->authed.load() && !o->done.load()) ++peers;
        if (peers >= sv.max_peers) {
            SVLINE(sv, w.peer, "peer slots full", LOG_LEVEL_WARN,
                   "connection from %s refused: %d peer connections open.", w.peer.c_str(), peers);
            return false;
        }
        w.authed.store(true);
        return true;
    }
    // One that gave way was said with the newcomer's line.
    const bool gave_way = !sv.pending.leave(w.slot);
    if (r == AuthResult::Stopped || gave_way) return false;
    if (r == AuthResult::NoKey)
        SVLINE(sv, w.peer, auth_text(r), LOG_LEVEL_ERR, "connection from %s refused: %s (%s).", w.peer.c_str(),
               auth_text(r), why.c_str());
    else
        SVLINE(sv, w.peer, auth_text(r), LOG_LEVEL_WARN, "connection from %s refused: %s.", w.peer.c_str(),
               auth_text(r));
    return false;
}

// Serves one connection until it ends or the server stops.
void serve(Server &sv, Worker &w) {
    const int fd = w.fd;
    if (w.transport == Transport::Peer && !authenticate_peer(sv, w)) {
        shutdown(fd, SHUT_RDWR);
        w.done.store(true);
        return;
    }
    for (;;) {
        w.idle_since.store(steady_ms());
        if (wait_fd(fd, POLLIN, never(), sv.stopfd) != Io::Ok) break;
        w.idle_since.store(0);
        if (w.evicted.load()) break;
        const Deadline dl = after_seconds(sv.frame_seconds);
        uint8_t hb[kHeaderSize];
        Io io = read_full(fd, hb, sizeof hb, dl, sv.stopfd);
        if (io != Io::Ok) {
            if (io == Io::Timeout) SVLOG(sv, LOG_LEVEL_WARN, "incomplete request header from %s.", w.peer.c_str());
            break;
        }
        FrameHeader h;
        Decode d = decode_request(hb, sizeof hb, &h);
        if (d == Decode::TooLarge) {
            SVLOG(sv, LOG_LEVEL_WARN, "request from %s refused: %s.", w.peer.c_str(), decode_text(d));
            send_reply(sv, fd, hb[5], AS_ERROR_RANGE, nullptr, 0);
            break;
        }
        if (d != Decode::Ok) {
            SVLOG(sv, LOG_LEVEL_WARN, "request from %s refused: %s.", w.peer.c_str(), decode_text(d));
            break;
        }
        Admit a = admit_request(h, w.transport, sv.mode);
        if (a != Admit::Ok) {
            SVLOG(sv, LOG_LEVEL_WARN, "request code %d (mode %d) from %s refused: %s.", h.word, h.mode,
                  w.peer.c_str(), a == Admit::WrongMode ? "wrong service" : "code not allowed for peers");
            send_reply(sv, fd, h.mode, AS_ERROR_PARAM, nullptr, 0);
            break;
        }
        bool ok = false;
        unsigned char *in = read_payload(fd, h.length, dl, sv.stopfd, &ok);
        if (!ok) {
            SVLOG(sv, LOG_LEVEL_WARN, "request code %d from %s: payload of %u bytes not received in time.", h.word,
                  w.peer.c_str(), h.length);
            break;
        }
        void *out = nullptr;
        int osize = 0;
        int r;
        try {
            r = sv.cb(h.word, in, static_cast<int>(h.length), &out, &osize);
        } catch (...) {
            SVLOG(sv, LOG_LEVEL_ERR, "request code %d: the handler failed with an exception.", h.word);
            out = nullptr;
            r = AS_ERROR_OTHER;
        }
        std::free(in);
        bool sent;
        if (r != 0) {
            // The handler releases its own reply on failure.
            sent = send_reply(sv, fd, h.mode, r, nullptr, 0);
        } else if (osize < 0 || (osize > 0 && out == nullptr)) {
            SVLOG(sv, LOG_LEVEL_ERR, "request code %d: handler gave a bad reply (size %d).", h.word, osize);
            std::free(out);
            sent = send_reply(sv, fd, h.mode, AS_ERROR_OTHER, nullptr, 0);
        } else if (static_cast<uint32_t>(osize) > kMaxPayload) {
            SVLOG(sv, LOG_LEVEL_ERR, "request code %d: reply of %d bytes is too large.", h.word, osize);
            std::free(out);
            sent = send_reply(sv, fd, h.mode, AS_ERROR_RANGE, nullptr, 0);
        } else {
            sent = send_reply(sv, fd, h.mode, 0, out, static_cast<uint32_t>(osize));
            std::free(out);
        }
        if (!sent) break;
    }
    shutdown(fd, SHUT_RDWR);
    w.done.store(true);
}

// Joins finished workers. Caller holds sv.mu.
void reap(Server &sv) {
    for (auto it = sv.workers.begin(); it != sv.workers.end();) {
        if ((*it)->done.load()) {
            (*it)->th.join();
            close_fd((*it)->fd);
            it = sv.workers.erase(it);
        } else {
            ++it;
        }
    }
}

bool local_peer_ok(Server &sv, int fd, std::string *who, std::string *key) {
    ucred cr{};
    socklen_t l = sizeof cr;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cr, &l) != 0) {
        *who = *key = "local client (no credentials)";
        return false;
    }
    *who = "local pid " + std::to_string(cr.pid) + " uid " + std::to_string(cr.uid);
    *key = "local uid " + std::to_string(cr.uid);
    return cr.uid == 0 || cr.uid == geteuid();
}

// Whether a new connection `fd` of kind t from `who` gets a slot; a full set
// of local slots frees the one idle longest, full handshake slots one of
// the address holding the most (PendingSlots); `reserved`: from a
// configured address and a privileged port, into the slots of those.
// Caller holds sv.mu.
bool slot_free(Server &sv, Transport t, const std::string &who, int fd, bool reserved, uint64_t *slot) {
    if (t == Transport::Local) {
        int open = 0;
        Worker *oldest = nullptr;
        int64_t now = steady_ms();
        for (auto &o : sv.workers) {
            if (o->transport != Transport::Local || o->done.load() || o->evicted.load()) continue;
            ++open;
            int64_t idle = o->idle_since.load();
            if (idle != 0 && now - idle >= kEvictIdleMs &&
                (oldest == nullptr || idle < oldest->idle_since.load()))
                oldest = o.get();
        }
        if (open < sv.max_local) return true;
        if (oldest == nullptr) {
            SVLOG(sv, LOG_LEVEL_WARN, "connection from %s refused: %d local connections busy.", who.c_str(), open);
            return false;
        }
        SVLOG(sv, LOG_LEVEL_WARN, "%d local connections open: the one of %s, idle longest, is closed for %s.", open,
              oldest->peer.c_str(), who.c_str());
        oldest->evicted.store(true);
        shutdown(oldest->fd, SHUT_RDWR);
        return true;
    }
    if (sv.peer_addresses) sv.pending.set_addresses(sv.peer_addresses());
    PendingSlots::Admission a = sv.pending.admit(who, fd, reserved);
    if (a.id == 0) {
        SVLINE(sv, who, "handshake slots full", LOG_LEVEL_WARN, "connection from %s refused: %d handshakes pending.",
               who.c_str(), a.pending_all);
        return false;
    }
    if (a.displaced && reserved)
        SVLINE(sv, who, "pending connection from a privileged port closed for a newer one", LOG_LEVEL_WARN,
               "%d handshakes pending from privileged ports of %s: the oldest%s is closed for a new one.",
               a.pending_source, who.c_str(), a.displaced_silent ? " silent one" : "");
    else if (a.displaced && a.displaced_other)
        SVLINE(sv, a.victim, "pending connection closed for another address", LOG_LEVEL_WARN,
               "%d handshakes pending in all, %d from %s: its oldest%s is closed for a new connection from %s.",
               a.pending_all, a.victim_pending, a.victim.c_str(), a.displaced_silent ? " silent one" : "",
               who.c_str());
    else if (a.displaced)
        SVLINE(sv, who, "pending connection closed for a newer one", LOG_LEVEL_WARN,
               "%d handshakes pending from %s: the oldest%s is closed for a new connection from that address.",
               a.pending_source, who.c_str(), a.displaced_silent ? " silent one" : "");
    *slot = a.id;
    return true;
}

// The counts of connection lines held back for a minute, written.
void held_lines(Server &sv) {
    for (const auto &[key, n] : sv.lines.overdue())
        SVLOG(sv, LOG_LEVEL_WARN, "%d more lines about %s held back in the last minute.", n, key.c_str());
}

// Takes one connection off the listener; false when there was none.
bool accept_one(Server &sv, int lfd, Transport t) {
    sockaddr_storage ss{};
    socklen_t l = sizeof ss;
    int fd = accept4(lfd, reinterpret_cast<sockaddr *>(&ss), &l, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED)
            SVLOG(sv, LOG_LEVEL_ERR, "accept() failed. (errno=%d)", errno);
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return false;
    }
    std::string who, key;
    bool ok;
    bool reserved = false;
    if (t == Transport::Local) {
        ok = local_peer_ok(sv, fd, &who, &key);
    } else {
        who = key = addr_text(ss);
        ok = !sv.peer_allowed || sv.peer_allowed(ss);
        // Only root binds a privileged port: a connection from one is a peer
        // server's own, not one any user of that server could open. Only
        // configured addresses have such slots, so they stay bounded.
        reserved = ok && sv.peer_allowed && privileged_source(ss);
    }
    if (!ok) {
        SVLINE(sv, key, "not allowed", LOG_LEVEL_WARN, "connection from %s refused.", who.c_str());
        close_fd(fd);
        return true;
    }
    std::lock_guard<std::mutex> lk(sv.mu);
    reap(sv);
    uint64_t slot = 0;
    if (!slot_free(sv, t, who, fd, reserved, &slot)) {
        close_fd(fd);
        return true;
    }
    auto w = std::make_unique<Worker>();
    w->fd = fd;
    w->transport = t;
    w->peer = who;
    w->slot = slot;
    Worker *wp = w.get();
    try {
        w->th = std::thread([&sv, wp] {
            t_in_worker = true;
            serve(sv, *wp);
        });
    } catch (...) {
        SVLOG(sv, LOG_LEVEL_ERR, "cannot start a thread for %s.", who.c_str());
        if (slot != 0) sv.pending.leave(slot);
        close_fd(fd);
        return true;
    }
    sv.workers.push_back(std::move(w));
    return true;
}

void accept_loop(Server &sv) {
    for (;;) {
        pollfd p[3] = {{sv.stopfd, POLLIN, 0}, {sv.unixfd, POLLIN, 0}, {sv.tcpfd, POLLIN, 0}};
        // A negative descriptor is skipped by poll. The time-out lets ended
        // connections be joined and closed while no new one comes.
        int r = poll(p, 3, 1000);
        if (r < 0) {
            if (errno == EINTR) continue;
            SVLOG(sv, LOG_LEVEL_ERR, "poll() failed. (errno=%d)", errno);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        if (p[0].revents) return;
        held_lines(sv);
        if (r == 0) {
            std::lock_guard<std::mutex> lk(sv.mu);
            reap(sv);
            continue;
        }
        if (p[1].revents & POLLIN) accept_one(sv, sv.unixfd, Transport::Local);
        // Peers' connections are taken off the queue in a row: a flood
        // that keeps the queue full makes the kernel drop new SYNs.
        if (p[2].revents & POLLIN)
            for (int i = 0; i < 64 && accept_one(sv, sv.tcpfd, Transport::Peer); ++i) {
            }
    }
}

// Is a server answering on this socket path?
bool socket_in_use(const std::string &path) {
    int fd = -1;
    if (connect_unix(path, Clock::now(), &fd) != ConnErr::Ok) return false;
    close_fd(fd);
    return true;
}

int listen_unix(Server &sv, const std::string &path) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (path.size() >= sizeof sa.sun_path) return AS_ERROR_RANGE;
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    struct stat st{};
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            SVLOG(sv, LOG_LEVEL_ERR, "%s exists and is not a socket.", path.c_str());
            return AS_ERROR_SOCK;
        }
        if (socket_in_use(path)) {
            SVLOG(sv, LOG_LEVEL_ERR, "%s is served by another process.", path.c_str());
            return AS_ERROR_BUSY;
        }
        unlink(path.c_str());
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return AS_ERROR_SOCK;
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        SVLOG(sv, LOG_LEVEL_ERR, "bind(%s) failed. (errno=%d)", path.c_str(), errno);
        close_fd(fd);
        return AS_ERROR_SOCK;
    }
    // Only root or this process's user may connect; the peer credentials are
    // checked again on every connection.
    if (chmod(path.c_str(), 0600) != 0 || lstat(path.c_str(), &st) != 0 || listen(fd, 128) != 0) {
        SVLOG(sv, LOG_LEVEL_ERR, "socket %s cannot be set up. (errno=%d)", path.c_str(), errno);
        close_fd(fd);
        unlink(path.c_str());
        return AS_ERROR_SOCK;
    }
    sv.unixfd = fd;
    sv.unix_path = path;
    sv.sock_dev = st.st_dev;
    sv.sock_ino = st.st_ino;
    return 0;
}

int listen_tcp(Server &sv, const std::string &addr, int port) {
    sockaddr_storage ss;
    socklen_t len = 0;
    if (!parse_addr(addr, port, &ss, &len)) {
        SVLOG(sv, LOG_LEVEL_ERR, "interconnect address %s is not a numeric address.", addr.c_str());
        return AS_ERROR_PARAM;
    }
    int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return AS_ERROR_SOCK;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // A long queue (the kernel caps it at net.core.somaxconn): a peer's SYN that meets a full
    // queue waits for its retry (1 s, then 3 s), so a flood of connections
    // must not fill it easily.
    if (bind(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0 || listen(fd, 4096) != 0) {
        SVLOG(sv, LOG_LEVEL_ERR, "bind(%s:%d) failed. (errno=%d)", addr.c_str(), port, errno);
        close_fd(fd);
        return AS_ERROR_SOCK;
    }
    sockaddr_storage bound{};
    socklen_t bl = sizeof bound;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &bl) == 0)
        sv.tcpport = ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in *>(&bound)->sin_port
                                                     : reinterpret_cast<sockaddr_in6 *>(&bound)->sin6_port);
    sv.tcpfd = fd;
    return 0;
}

// Undoes what start() did; the acceptor is not running.
void close_listeners(Server &sv) {
    close_fd(sv.tcpfd);
    sv.tcpfd = -1;
    if (sv.unixfd >= 0) {
        close_fd(sv.unixfd);
        sv.unixfd = -1;
        struct stat st{};
        // Remove the socket file only while it is still ours.
        if (lstat(sv.unix_path.c_str(), &st) == 0 && st.st_dev == sv.sock_dev && st.st_ino == sv.sock_ino)
            unlink(sv.unix_path.c_str());
    }
}

void end_server(std::unique_ptr<Server> sv) {
    close_listeners(*sv);
    if (sv->log) log_term(sv->log);
    close_fd(sv->stopfd);
}

}  // namespace

int apisv_init_ex(APISV_CALLBACK callback, int mode, const ServerOptions &opt) {
    if (callback == nullptr || mode < CONN_MODE_RC || mode > CONN_MODE_DBRIDGE) return AS_ERROR_PARAM;
    if (opt.unix_path.empty() && opt.tcp_addr.empty()) return AS_ERROR_PARAM;
    std::lock_guard<std::mutex> lk(g_init_mu);
    if (g_sv) return AS_ERROR_BUSY;
    auto sv = std::make_unique<Server>();
    sv->cb = callback;
    sv->mode = mode;
    sv->peer_allowed = opt.peer_allowed;
    sv->peer_addresses = opt.peer_addresses;
    sv->key_path = opt.key_file.empty() ? cluster_key_path() : opt.key_file;
    if (opt.frame_seconds > 0) sv->frame_seconds = opt.frame_seconds;
    open_log(*sv);
    read_limits(*sv);
    // Explicit options win over the settings.
    if (opt.max_local > 0) sv->max_local = opt.max_local;
    if (opt.max_pending > 0) sv->max_pending = opt.max_pending;
    if (opt.max_pending_per_source > 0) sv->max_pending_source = opt.max_pending_per_source;
    if (opt.max_peers > 0) sv->max_peers = opt.max_peers;
    if (opt.max_pending_peer_port > 0) sv->max_pending_peer_port = opt.max_pending_peer_port;
    if (opt.handshake_seconds > 0) sv->handshake_seconds = opt.handshake_seconds;
    sv->pending.set_limits(sv->max_pending, sv->max_pending_source, sv->max_pending_peer_port);
    sv->stopfd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (sv->stopfd < 0) {
        end_server(std::move(sv));
        return AS_ERROR_OTHER;
    }
    int r = 0;
    if (!opt.unix_path.empty()) r = listen_unix(*sv, opt.unix_path);
    if (r == 0 && !opt.tcp_addr.empty()) r = listen_tcp(*sv, opt.tcp_addr, opt.tcp_port);
    if (r != 0) {
        end_server(std::move(sv));
        return r;
    }
    Server *sp = sv.get();
    try {
        sv->acceptor = std::thread([sp] { accept_loop(*sp); });
    } catch (...) {
        end_server(std::move(sv));
        return AS_ERROR_OTHER;
    }
    SVLOG(*sv, LOG_LEVEL_INFO, "serving mode %d on %s%s%s:%d.", mode,
          sv->unix_path.empty() ? "-" : sv->unix_path.c_str(), sv->tcpfd >= 0 ? " and " : "",
          sv->tcpfd >= 0 ? opt.tcp_addr.c_str() : "", sv->tcpport);
    if (sv->tcpfd >= 0) {
        // Said at start: a server that cannot prove itself serves no peer.
        ClusterKey key;
        std::string why;
        if (key.load(sv->key_path, &why) == KeyState::Ok)
            SVLOG(*sv, LOG_LEVEL_INFO, "peers authenticate with the cluster key %s.", sv->key_path.c_str());
        else
            SVLOG(*sv, LOG_LEVEL_ERR, "every peer will be refused: %s.", why.c_str());
        if (unprivileged_port_start() <= 1)
            SVLOG(*sv, LOG_LEVEL_WARN,
                  "any user may bind any port here: peer connections get no handshake slots of their own.");
    }
    g_sv = std::move(sv);
    return 0;
}

int apisv_tcp_port() {
    std::lock_guard<std::mutex> lk(g_init_mu);
    return g_sv ? g_sv->tcpport : 0;
}

}  // namespace vtq::api

using namespace vtq::api;

namespace {

// Admits TCP peers whose address is an interconnect address of a configured
// server, as the configuration is now.
bool configured_peer(const sockaddr_storage &ss) {
    std::vector<std::string> addrs;
    if (all_lan_addresses(&addrs) != Conf::Ok) return false;
    for (const auto &a : addrs) {
        sockaddr_storage c;
        if (parse_addr(a, 0, &c, nullptr) && same_address(c, ss)) return true;
    }
    return false;
}

int configured_peer_addresses() {
    std::vector<std::string> addrs;
    return all_lan_addresses(&addrs) == Conf::Ok ? static_cast<int>(addrs.size()) : 0;
}

}  // namespace

extern "C" {

int apisv_init(APISV_CALLBACK callback, int mode) {
    if (callback == nullptr || mode < CONN_MODE_RC || mode > CONN_MODE_DBRIDGE) return AS_ERROR_PARAM;
    ServerOptions opt;
    opt.unix_path = local_socket_path(mode);
    if (opt.unix_path.empty()) return AS_ERROR_NOTFOUND;
    if (mode != CONN_MODE_RC) {
        std::string addr;
        if (server_lan_address(local_host_name(), &addr) == Conf::Ok) {
            int port = 0;
            if (mode_port(mode, &port) != Conf::Ok) return AS_ERROR_XML;
            opt.tcp_addr = addr;
            opt.tcp_port = port;
            opt.peer_allowed = configured_peer;
            opt.peer_addresses = configured_peer_addresses;
        }
        // Without a configured interconnect address only local clients are served.
    }
    int r = apisv_init_ex(callback, mode, opt);
    if (r == 0 && mode != CONN_MODE_RC && opt.tcp_addr.empty()) {
        std::lock_guard<std::mutex> lk(g_init_mu);
        if (g_sv)
            SVLOG(*g_sv, LOG_LEVEL_WARN, "no interconnect address configured for %s; local clients only.",
                  local_host_name().c_str());
    }
    return r;
}

int apisv_peer_key_state(char *why, int size) {
    std::string path;
    {
        std::lock_guard<std::mutex> lk(g_init_mu);
        if (!g_sv) return AS_ERROR_NOTINIT;
        path = g_sv->key_path;
    }
    ClusterKey key;
    std::string text;
    KeyState st = key.load(path, &text);
    if (st == KeyState::Ok) text = "cluster key " + path + " is usable";
    if (why != nullptr && size > 0) std::snprintf(why, static_cast<size_t>(size), "%s", text.c_str());
    return st == KeyState::Ok ? 0 : st == KeyState::Missing ? AS_ERROR_NOTFOUND : AS_ERROR_OTHER;
}

int apisv_term(void) {
    if (t_in_worker) return AS_ERROR_BUSY;
    std::unique_ptr<Server> sv;
    {
        std::lock_guard<std::mutex> lk(g_init_mu);
        if (!g_sv) return AS_ERROR_NOTINIT;
        sv = std::move(g_sv);
    }
    uint64_t one = 1;
    if (write(sv->stopfd, &one, sizeof one) < 0) { /* eventfd write cannot fail short of overflow */ }
    if (sv->acceptor.joinable()) sv->acceptor.join();
    close_listeners(*sv);
    // The workers are joined outside the lock: one that is just past its
    // handshake takes the lock to move into a peer slot.
    std::list<std::unique_ptr<Worker>> workers;
    {
        std::lock_guard<std::mutex> lk(sv->mu);
        for (auto &w : sv->workers) shutdown(w->fd, SHUT_RDWR);
        workers.swap(sv->workers);
    }
    for (auto &w : workers) {
        if (w->th.joinable()) w->th.join();
        close_fd(w->fd);
    }
    SVLOG(*sv, LOG_LEVEL_INFO, "stopped.");
    end_server(std::move(sv));
    return 0;
}

}  // extern "C"
