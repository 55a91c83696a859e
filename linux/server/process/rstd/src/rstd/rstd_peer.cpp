// Who is at the other end of a loopback connection: the owner and inode of
// the peer's socket, from the kernel's socket diagnostics (netlink), or from
// its TCP tables in /proc when netlink diagnostics are not available. Both
// ends of a loopback connection are sockets of this machine, so the peer's
// socket is the one whose local address is our connection's remote one.
// Also who listens on a port (the front end's HTTP port): the listening
// sockets from the same tables and the processes that hold them.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "rstd.h"
#include "rstd_uid.h"

namespace {

struct Ends {
    sockaddr_storage local{};
    sockaddr_storage peer{};
    int family = 0;
};

bool get_ends(int sock, Ends &e) {
    socklen_t l1 = sizeof e.local, l2 = sizeof e.peer;
    if (getsockname(sock, reinterpret_cast<sockaddr *>(&e.local), &l1) != 0) return false;
    if (getpeername(sock, reinterpret_cast<sockaddr *>(&e.peer), &l2) != 0) return false;
    e.family = e.local.ss_family;
    return (e.family == AF_INET || e.family == AF_INET6) && e.peer.ss_family == e.family;
}

uint16_t port_of(const sockaddr_storage &a) {  // network order
    if (a.ss_family == AF_INET) return reinterpret_cast<const sockaddr_in &>(a).sin_port;
    return reinterpret_cast<const sockaddr_in6 &>(a).sin6_port;
}

void addr_words(const sockaddr_storage &a, uint32_t out[4]) {
    std::memset(out, 0, 4 * sizeof(uint32_t));
    if (a.ss_family == AF_INET)
        std::memcpy(out, &reinterpret_cast<const sockaddr_in &>(a).sin_addr, 4);
    else
        std::memcpy(out, &reinterpret_cast<const sockaddr_in6 &>(a).sin6_addr, 16);
}

// Exact lookup of the peer's socket through NETLINK_SOCK_DIAG.
bool lookup_netlink(const Ends &e, uid_t *uid, unsigned long *inode) {
    uint32_t src[4], dst[4];
    addr_words(e.peer, src);  // the peer socket's own end
    addr_words(e.local, dst);
    rstduid::SockInfo info;
    if (rstduid::query_socket(-1, e.family, src, port_of(e.peer), dst, port_of(e.local), &info) !=
        rstduid::Found::Uid)
        return false;
    *uid = info.uid;
    *inode = info.inode;
    return true;
}

std::string proc_endpoint(const sockaddr_storage &a) {
    uint32_t w[4];
    addr_words(a, w);
    char buf[64];
    if (a.ss_family == AF_INET)
        std::snprintf(buf, sizeof buf, "%08X:%04X", w[0], ntohs(port_of(a)));
    else
        std::snprintf(buf, sizeof buf, "%08X%08X%08X%08X:%04X", w[0], w[1], w[2], w[3], ntohs(port_of(a)));
    return buf;
}

// One line of /proc/net/tcp or tcp6: sl, local, remote, st, queues, timer,
// retransmits, uid, timeout, inode, ...
struct TcpRow {
    std::string local, remote, st;
    unsigned long uid = 0, inode = 0;
};
bool parse_tcp_row(const std::string &line, TcpRow *r) {
    std::istringstream ls(line);
    std::string sl, queues, timer, retr;
    unsigned long timeout = 0;
    return static_cast<bool>(ls >> sl >> r->local >> r->remote >> r->st >> queues >> timer >> retr >> r->uid >>
                             timeout >> r->inode);
}

// The same from /proc/net/tcp or tcp6: local, remote, ..., uid, timeout, inode.
bool lookup_proc(const Ends &e, uid_t *uid, unsigned long *inode) {
    std::ifstream in(e.family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6");
    std::string want_local = proc_endpoint(e.peer), want_remote = proc_endpoint(e.local);
    std::string line;
    std::getline(in, line);  // heading
    while (std::getline(in, line)) {
        TcpRow r;
        if (!parse_tcp_row(line, &r)) continue;
        if (r.local == want_local && r.remote == want_remote) {
            *uid = static_cast<uid_t>(r.uid);
            *inode = r.inode;
            return true;
        }
    }
    return false;
}

// The pid's parent from /proc/<pid>/stat (after the name in parentheses,
// which may hold blanks and parentheses itself); 0 when it cannot be read.
int parent_of(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    size_t rp = stat.rfind(')');
    if (rp == std::string::npos) return 0;
    std::istringstream ls(stat.substr(rp + 1));
    std::string state;
    int ppid = 0;
    if (!(ls >> state >> ppid)) return 0;
    return ppid;
}

// The address of a /proc/net/tcp{,6} line as text: the kernel prints each
// 32-bit word of the address as it lies in memory, so the parsed words are
// copied back as they are.
bool proc_addr_text(const std::string &hex, int family, char *out, size_t size) {
    uint32_t w[4] = {0, 0, 0, 0};
    size_t words = family == AF_INET ? 1 : 4;
    if (hex.size() != words * 8) return false;
    for (size_t i = 0; i < words; ++i) {
        char *end = nullptr;
        std::string part = hex.substr(i * 8, 8);
        w[i] = static_cast<uint32_t>(std::strtoul(part.c_str(), &end, 16));
        if (end == nullptr || *end != '\0') return false;
    }
    return inet_ntop(family, w, out, static_cast<socklen_t>(size)) != nullptr;
}

}  // namespace

int rstd_port_listeners(int port, std::vector<RSTD_LISTENER> *out) {
    out->clear();
    bool read_any = false;
    for (int family : {AF_INET, AF_INET6}) {
        std::ifstream in(family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6");
        if (!in) continue;
        read_any = true;
        std::string line;
        std::getline(in, line);  // heading
        while (std::getline(in, line)) {
            TcpRow r;
            if (!parse_tcp_row(line, &r)) continue;
            if (r.st != "0A") continue;  // TCP_LISTEN
            const std::string &local = r.local;
            size_t colon = local.find(':');
            if (colon == std::string::npos) continue;
            if (std::strtol(local.c_str() + colon + 1, nullptr, 16) != port) continue;
            RSTD_LISTENER l{};
            l.family = family;
            if (!proc_addr_text(local.substr(0, colon), family, l.addr, sizeof l.addr))
                std::snprintf(l.addr, sizeof l.addr, "?");
            l.uid = static_cast<uid_t>(r.uid);
            l.inode = r.inode;
            out->push_back(l);
        }
    }
    return read_any ? 0 : -1;
}

int rstd_socket_holder(unsigned long inode, uid_t uid) {
    if (inode == 0) return 0;
    DIR *d = opendir("/proc");
    if (d == nullptr) return 0;
    // The processes of the socket's owner first (a socket is mostly held by
    // the user who made it, and an unprivileged user has few processes),
    // then the others; this process itself only when no other holds it.
    std::vector<int> owners, others;
    const int self = static_cast<int>(getpid());
    while (dirent *ent = readdir(d)) {
        const char *n = ent->d_name;
        if (*n == '\0' || std::strspn(n, "0123456789") != std::strlen(n)) continue;
        int pid = std::atoi(n);
        if (pid == self) continue;
        struct stat st {};
        if (fstatat(dirfd(d), n, &st, 0) == 0 && st.st_uid == uid) owners.push_back(pid);
        else others.push_back(pid);
    }
    closedir(d);
    for (const auto *list : {&owners, &others})
        for (int pid : *list)
            if (rstd_pid_holds_socket(pid, inode)) return pid;
    return rstd_pid_holds_socket(self, inode) ? self : 0;
}

int rstd_pid_in_tree(int pid, int root) {
    if (pid <= 0 || root <= 0) return 0;
    // a chain of parents is short; the bound only guards against a loop
    // read from processes that end and are replaced while we walk
    for (int hops = 0; hops < 4096 && pid > 1; ++hops) {
        if (pid == root) return 1;
        pid = parent_of(pid);
    }
    return pid == root ? 1 : 0;
}

extern "C" {

int rstd_peer_lookup_by(int sock, int way, uid_t *uid, unsigned long *inode) {
    Ends e;
    if (!get_ends(sock, e)) return -1;
    bool found = (way != RSTD_PEER_BY_PROC && lookup_netlink(e, uid, inode)) ||
                 (way != RSTD_PEER_BY_NETLINK && lookup_proc(e, uid, inode));
    return found ? 0 : -1;
}

int rstd_peer_lookup(int sock, uid_t *uid, unsigned long *inode) {
    return rstd_peer_lookup_by(sock, RSTD_PEER_BY_ANY, uid, inode);
}

int rstd_pid_holds_socket(int pid, unsigned long inode) {
    if (pid <= 0 || inode == 0) return 0;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    std::string want = "socket:[" + std::to_string(inode) + "]";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return 0;
    int held = 0;
    while (dirent *ent = readdir(d)) {
        if (ent->d_name[0] == '.') continue;
        char target[128];
        ssize_t n = readlinkat(dirfd(d), ent->d_name, target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        if (want == target) {
            held = 1;
            break;
        }
    }
    closedir(d);
    return held;
}

}  // extern "C"
