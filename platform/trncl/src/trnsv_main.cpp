// vtqtrnsv: the transfer service of one server. Serves the archives that the
// server's own programs prepared under <install>/work/trnsv/<id>.tar.gz to
// the transfer clients of the cluster's servers (vtqtrncl.h, trnproto.h).
//
//   vtqtrnsv     listens on the server's interconnect address and the
//                service port; sends SIGUSR1 to its parent once it listens;
//                ends on SIGTERM, SIGINT or SIGUSR1.
// A peer is served only from a configured server's interconnect address and
// after the cluster-key handshake. Exit 0 after a stop, 1 when it cannot
// start (the reason on standard error).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "apiconf.h"
#include "connslots.h"
#include "netio.h"
#include "peerauth.h"
#include "peerport.h"
#include "trnproto.h"
#include "vtqtrncl.h"
#include "vtqxml.h"

namespace api = vtq::api;
namespace trn = vtq::trn;

namespace {

std::string g_dir;  // <install>/work/trnsv
int g_stop[2] = {-1, -1};

// Connection slots (docs/transfer.md): connections (and so threads) in all,
// and of them those still in the handshake, in all and per source address,
// so that silent connections cannot take the slots of working peers. Both
// caps in all grow with the configured peer addresses, so that each
// address's `pending_source` fit beside each other's (caps()).
struct Limits {
    int connections = 64;
    int pending = 16;
    int pending_source = 8;
    // of one configured address's connections from privileged ports, which
    // only the peer servers' own can come from: handshake slots of their
    // own, and as many connections beside the connection limit
    int peer_port = api::PendingSlots::kPeerPortSlots;
    int handshake_seconds = 5;
    int stall_seconds = 60;  // a begun request must arrive whole within it
} g_limits;

std::mutex g_slot_mu;
int g_open = 0;
// Handshake slots: a full set of one address's gives way to its newcomer
// (connslots.h).
api::PendingSlots g_pending{16, 8};
// Lines about a peer's connections, per address: the first, then a count at
// most once a minute.
api::AddrLines g_lines;

// A line of kind `what` about a connection from `who` on standard error:
// the first is written, then at most one a minute (the others counted).
void conn_line(const std::string &who, const std::string &what, const std::string &text) {
    const std::string key = who + " (" + what + ")";
    int held = 0;
    if (!g_lines.due(key, &held)) return;
    if (held > 0) std::cerr << "vtqtrnsv: " << held << " more lines about " << key << " held back.\n";
    std::cerr << "vtqtrnsv: " << text << "\n";
}

void held_lines() {
    for (const auto &[who, n] : g_lines.overdue())
        std::cerr << "vtqtrnsv: " << n << " more lines about " << who << " held back in the last minute.\n";
}

// Takes a connection slot and a handshake slot for connection `fd` from
// `who` (*slot its handshake slot); false (and a line) when none is free.
// A newcomer for which a pending connection of its address gave way takes
// over that one's connection slot: the one that gave way ends at once and
// gives back none, so a fast flood of its address does not fill the
// connection slots with connections on their way out.
// The connection cap in force: the configured one, raised by as much as the
// handshake cap grew for the configured addresses (`addresses`).
int connection_cap(int addresses) {
    g_pending.set_addresses(addresses);
    const int grown = g_pending.cap() - g_limits.pending;
    return grown > 0 ? g_limits.connections + grown : g_limits.connections;
}

bool take_slot(const std::string &who, int fd, int addresses, bool reserved, uint64_t *slot) {
    std::lock_guard<std::mutex> lk(g_slot_mu);
    int connections = connection_cap(addresses);
    if (reserved) connections += g_limits.peer_port * addresses;
    api::PendingSlots::Admission a = g_pending.admit(who, fd, reserved);
    if (a.id == 0) {
        conn_line(who, "handshake slots full", "connection from " + who + " refused: too many handshakes pending.");
        return false;
    }
    if (!a.displaced && g_open >= connections) {
        g_pending.leave(a.id);
        conn_line(who, "connections full", "connection from " + who + " refused: too many connections open.");
        return false;
    }
    if (a.displaced && reserved)
        conn_line(who, "pending connection from a privileged port closed for a newer one",
                  std::to_string(a.pending_source) + " handshakes pending from privileged ports of " + who +
                      ": the oldest" + (a.displaced_silent ? " silent one" : "") + " is closed for a new one.");
    else if (a.displaced && a.displaced_other)
        conn_line(a.victim, "pending connection closed for another address",
                  std::to_string(a.pending_all) + " handshakes pending in all, " + std::to_string(a.victim_pending) +
                      " from " + a.victim + ": its oldest" + (a.displaced_silent ? " silent one" : "") +
                      " is closed for a new connection from " + who + ".");
    else if (a.displaced)
        conn_line(who, "pending connection closed for a newer one",
                  std::to_string(a.pending_source) + " handshakes pending from " + who + ": the oldest" +
                      (a.displaced_silent ? " silent one" : "") + " is closed for a new connection from that address.");
    *slot = a.id;
    if (!a.displaced) ++g_open;
    return true;
}

void release_slot() {
    std::lock_guard<std::mutex> lk(g_slot_mu);
    --g_open;
}

void read_limits() {
    auto get = [](const char *path, int *v) {
        int x = 0, size = sizeof x;
        if (xmllib_get_value(path, VTQ_XMLTYPE_INT, &x, &size) == 0 && x > 0) *v = x;
    };
    get("/root/trncl/limit/connections", &g_limits.connections);
    get("/root/trncl/limit/pending", &g_limits.pending);
    get("/root/trncl/limit/pendingsource", &g_limits.pending_source);
    get("/root/trncl/limit/peerport", &g_limits.peer_port);
    get("/root/trncl/limit/handshake", &g_limits.handshake_seconds);
    get("/root/trncl/limit/stall", &g_limits.stall_seconds);
    g_pending.set_limits(g_limits.pending, g_limits.pending_source, g_limits.peer_port);
}

// Whether `peer` is a configured server's interconnect address; *count: how
// many such addresses there are.
bool peer_allowed(const sockaddr_storage &peer, int *count) {
    std::vector<std::string> addrs;
    *count = 0;
    if (api::all_lan_addresses(&addrs) != api::Conf::Ok) return false;
    *count = static_cast<int>(addrs.size());
    for (const auto &a : addrs) {
        sockaddr_storage ss{};
        socklen_t len = 0;
        if (api::parse_addr(a, 0, &ss, &len) && api::same_address(ss, peer)) return true;
    }
    return false;
}

// Opens the prepared archive: a regular file, never through a link.
int open_archive(const std::string &id, uint64_t *size) {
    std::string path = g_dir + "/" + id + ".tar.gz";
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    *size = static_cast<uint64_t>(st.st_size);
    return fd;
}

// Serves one connection; its slots are taken by the acceptor and given back
// here.
void serve(int fd, sockaddr_storage peer, uint64_t slot) {
    std::string why;
    std::string who = api::addr_text(peer);
    const api::Deadline dl = api::after_seconds(g_limits.handshake_seconds);
    // A connection that has begun its handshake is the last of its address
    // to give way to a newcomer.
    auto r = api::AuthResult::Ok;
    switch (api::wait_fd(fd, POLLIN, dl, g_stop[0])) {
        case api::Io::Ok: g_pending.spoke(slot); break;
        case api::Io::Stopped: r = api::AuthResult::Stopped; break;
        case api::Io::Timeout: r = api::AuthResult::Timeout; break;
        default: r = api::AuthResult::Closed; break;
    }
    if (r == api::AuthResult::Ok)
        r = api::server_handshake(fd, trn::kTrnAuthMode, api::cluster_key_path(), dl, g_stop[0], &why);
    // One that gave way was said with the newcomer's line.
    const bool gave_way = !g_pending.leave(slot);
    if (r != api::AuthResult::Ok || gave_way) {
        if (!gave_way && r != api::AuthResult::Stopped)
            conn_line(who, api::auth_text(r), "connection from " + who + " refused: " + api::auth_text(r));
        api::close_fd(fd);
        if (!gave_way) release_slot();  // one that gave way handed its slot on
        return;
    }
    for (;;) {
        // Idle between requests as long as the peer likes; a begun request
        // must arrive whole within the stall time.
        if (api::wait_fd(fd, POLLIN, api::never(), g_stop[0]) != api::Io::Ok) break;
        const api::Deadline dl = api::after_seconds(g_limits.stall_seconds);
        unsigned char h[trn::kReqHeader];
        api::Io io = api::read_full(fd, h, sizeof h, dl, g_stop[0]);
        if (io == api::Io::Timeout) std::cerr << "vtqtrnsv: incomplete request from " << who << ".\n";
        if (io != api::Io::Ok) break;
        uint32_t op = 0, idlen = 0;
        if (!trn::decode_request_header(h, sizeof h, &op, &idlen)) break;
        char idb[trn::kMaxId];
        io = api::read_full(fd, idb, idlen, dl, g_stop[0]);
        if (io == api::Io::Timeout) std::cerr << "vtqtrnsv: incomplete request from " << who << ".\n";
        if (io != api::Io::Ok) break;
        std::string id(idb, idlen);
        trn::Reply rep;
        int afd = -1;
        if (!trn::valid_id(id)) {
            rep.status = TRANS_RES_STAT_FAIL;
        } else if ((afd = open_archive(id, &rep.size)) < 0) {
            rep.status = TRANS_RES_STAT_NOTFOUND;
        }
        unsigned char b[trn::kRepSize];
        if (op == trn::kOpSize && afd >= 0) {
            close(afd);
            afd = -1;
        }
        trn::encode_reply(rep, b);
        if (api::write_full(fd, b, sizeof b, nullptr, 0, api::after_seconds(60), g_stop[0]) != api::Io::Ok) {
            if (afd >= 0) close(afd);
            break;
        }
        if (afd < 0) continue;
        // exactly the announced bytes; a file that shrank meanwhile breaks the connection
        std::vector<char> buf(65536);
        uint64_t left = rep.size;
        bool ok = true;
        while (left > 0 && ok) {
            ssize_t n = read(afd, buf.data(), left < buf.size() ? static_cast<size_t>(left) : buf.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ok = false;
                break;
            }
            ok = api::write_full(fd, buf.data(), static_cast<size_t>(n), nullptr, 0, api::after_seconds(60), g_stop[0]) ==
                 api::Io::Ok;
            left -= static_cast<uint64_t>(n);
        }
        close(afd);
        if (!ok) break;
    }
    api::close_fd(fd);
    release_slot();
}

}  // namespace

int main() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGTERM, SIGINT, SIGUSR1}) sigaddset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);
    if (xmllib_init("trnsv") != 0 || xmllib_load_config() != 0) {
        std::cerr << "vtqtrnsv: the configuration cannot be loaded\n";
        return 1;
    }
    char ins[1024] = {};
    if (xmllib_get_installpath(ins, sizeof ins) != 0) {
        std::cerr << "vtqtrnsv: no install directory\n";
        return 1;
    }
    g_dir = std::string(ins) + "/work/trnsv";
    read_limits();
    std::string self = api::local_host_name(), addr;
    if (api::server_lan_address(self, &addr) != api::Conf::Ok) {
        std::cerr << "vtqtrnsv: no interconnect address for " << self << "\n";
        return 1;
    }
    int port = trn::service_port();
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (port <= 0 || !api::parse_addr(addr, port, &ss, &len)) {
        std::cerr << "vtqtrnsv: no usable address or port\n";
        return 1;
    }
    int lfd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // A long queue (the kernel caps it at net.core.somaxconn): a peer's SYN that meets a full
    // queue waits for its retry, so a flood must not fill it easily.
    if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr *>(&ss), len) != 0 || listen(lfd, 4096) != 0) {
        std::cerr << "vtqtrnsv: cannot listen on " << addr << ":" << port << ": " << strerror(errno) << "\n";
        return 1;
    }
    {
        // Said at start: without a usable key every peer is refused.
        api::ClusterKey key;
        std::string why;
        if (key.load(api::cluster_key_path(), &why) != api::KeyState::Ok)
            std::cerr << "vtqtrnsv: every peer will be refused: " << why << ".\n";
        if (api::unprivileged_port_start() <= 1)
            std::cerr << "vtqtrnsv: any user may bind any port here: peer connections get no handshake slots of their "
                         "own.\n";
    }
    if (pipe2(g_stop, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
    std::thread acceptor([lfd]() {
        for (;;) {
            pollfd p[2] = {{lfd, POLLIN, 0}, {g_stop[0], POLLIN, 0}};
            // Wakes once a second to write the counts of held-back lines.
            int n = poll(p, 2, 1000);
            if (p[1].revents) return;
            held_lines();
            if (n <= 0 || !(p[0].revents & POLLIN)) continue;
            sockaddr_storage peer{};
            socklen_t pl = sizeof peer;
            int fd = accept4(lfd, reinterpret_cast<sockaddr *>(&peer), &pl, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            std::string who = api::addr_text(peer);
            int addresses = 0;
            if (!peer_allowed(peer, &addresses)) {
                conn_line(who, "not a configured server",
                          "connection from " + who + " refused: not a configured server.");
                api::close_fd(fd);
                continue;
            }
            uint64_t slot = 0;
            // Only root binds a privileged port: a connection from one is a
            // peer server's own, not one any user of that server could open.
            if (!take_slot(who, fd, addresses, api::privileged_source(peer), &slot)) {
                api::close_fd(fd);
                continue;
            }
            try {
                std::thread(serve, fd, peer, slot).detach();
            } catch (...) {
                std::cerr << "vtqtrnsv: cannot start a thread for " << who << ".\n";
                g_pending.leave(slot);
                api::close_fd(fd);
                release_slot();
            }
        }
    });
    std::cout << "ready " << port << std::endl;  // tests wait for this line
    std::cerr << "vtqtrnsv: serving " << g_dir << " on " << addr << ":" << port << std::endl;
    // never to init, nor to 0 (a parent outside our pid namespace, where
    // kill() would hit our whole process group)
    if (pid_t parent = getppid(); parent > 1) kill(parent, SIGUSR1);
    int sig = 0;
    sigwait(&set, &sig);
    char b = 1;
    (void)!write(g_stop[1], &b, 1);
    acceptor.join();
    close(lfd);
    xmllib_unload_config();
    xmllib_term();
    return 0;
}
