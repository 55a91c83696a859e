// libvtqtrncl: the client of the transfer service (see vtqtrncl.h).
#include "vtqtrncl.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "apiconf.h"
#include "netio.h"
#include "peerauth.h"
#include "trnproto.h"
#include "vtqxml.h"

namespace api = vtq::api;
namespace trn = vtq::trn;

namespace {

// Counts the trncl_initialize calls not yet matched by trncl_terminate. trncl_getprogress,
// trncl_multi_cancel and trncl_disconnect do not test it, so transfers can still be ended and
// connections freed after the last terminate.
std::atomic<int> g_init{0};

// The library's record of one connection's transfer.
struct Transfer {
    // Joinable from the start of a collection until end_worker joins it, even once the thread's
    // function has returned; the BUSY results test exactly this.
    std::thread worker;
    // The receiver writes status and progress while the calling thread reads them, so they are
    // atomic. The plain fields of the connection record are only copies, written on the calling
    // thread.
    std::atomic<int> status{TRANS_RES_STAT_SUCCESS};
    std::atomic<double> progress{-1.0};
    std::atomic<bool> cancel{false};
    int stopfd[2] = {-1, -1};  // cancel wakes the receiver
};

Transfer *xfer(TRNCL_CONNECTION_INFO *c) { return static_cast<Transfer *>(c->tdinfo.priv); }

// Once this returns, no thread uses the Transfer or the socket any more, so the caller may free
// both.
void end_worker(TRNCL_CONNECTION_INFO *c, bool cancel) {
    Transfer *t = xfer(c);
    if (t == nullptr || !t->worker.joinable()) return;
    if (cancel) {
        // The flag is set before the byte goes into the pipe, so a receiver woken by the byte
        // already sees it and reports CANCELED rather than FAIL.
        t->cancel = true;
        char b = 1;
        (void)!write(t->stopfd[1], &b, 1);
    }
    t->worker.join();
}

// Cuts what does not fit: a 64-byte field takes at most 63 characters and the terminator. size
// must be at least 1, or size - 1 wraps round.
void copy_cstr(char *dst, size_t size, const std::string &s) {
    size_t n = s.size() < size - 1 ? s.size() : size - 1;
    std::memcpy(dst, s.data(), n);
    dst[n] = '\0';
}

struct NodeConf {
    std::string name;
    int priority = -1;
    std::vector<std::string> addrs;
};

// The configured servers in priority order with their "lan" addresses.
bool read_nodes(std::vector<NodeConf> *out) {
    // The first call only asks for the size in bytes; the names then come as fixed slots of
    // VTQ_XML_ENUM_SLOT bytes, so the size divided by the slot gives the count.
    int size = 0;
    int r = xmllib_enum_value("/root/server", nullptr, &size);
    if (r != VTQ_XMLERR_NOTENOUGH_SIZE && r != 0) return false;
    // The extra slot keeps the buffer from being empty when no server is configured.
    std::vector<char> names(static_cast<size_t>(size) + VTQ_XML_ENUM_SLOT);
    if (size > 0 && xmllib_enum_value("/root/server", names.data(), &size) != 0) return false;
    int n = size / VTQ_XML_ENUM_SLOT;
    std::vector<NodeConf> nodes;
    for (int i = 0; i < n; ++i) {
        NodeConf nc;
        nc.name.assign(&names[static_cast<size_t>(i) * VTQ_XML_ENUM_SLOT], strnlen(&names[static_cast<size_t>(i) * VTQ_XML_ENUM_SLOT], VTQ_XML_ENUM_SLOT));
        if (!api::valid_server_name(nc.name)) continue;
        int pri = 0, psz = sizeof pri;
        std::string key = "/root/server@" + nc.name + "/priority";
        // A server without a readable priority gets n + i: of 3 servers, the second gets 3 + 1 =
        // 4. Such servers keep their configured order among themselves, and come last as long as
        // the configured priorities are below n.
        nc.priority = xmllib_get_value(key.c_str(), VTQ_XMLTYPE_INT, &pri, &psz) == 0 ? pri : n + i;
        std::string addr;
        // A server without an address stays in the list; its node then has nipnum 0 and a NULL
        // plan, and connecting reports it unreachable.
        if (api::server_lan_address(nc.name, &addr) == api::Conf::Ok) nc.addrs.push_back(addr);
        nodes.push_back(std::move(nc));
    }
    std::stable_sort(nodes.begin(), nodes.end(), [](const NodeConf &a, const NodeConf &b) { return a.priority < b.priority; });
    *out = std::move(nodes);
    return true;
}

// Connects from the local interconnect address and runs the peer handshake.
int open_peer(const std::string &addr, int port) {
    std::string src;
    std::string self = api::local_host_name();
    // An unknown local address does not end the attempt here; connect_tcp is then given an empty
    // source.
    if (api::server_lan_address(self, &src) != api::Conf::Ok) src.clear();
    int fd = -1;
    if (api::connect_tcp(addr, port, src, api::after_seconds(3), &fd) != api::ConnErr::Ok) return -1;
    api::ClusterKey key;
    std::string why;
    // The connection and the handshake each get their own 3 seconds, so one address can take about
    // 6. The descriptor is returned only after the handshake succeeded; on failure it is closed
    // here.
    if (key.load(api::cluster_key_path(), &why) != api::KeyState::Ok ||
        api::client_handshake(fd, trn::kTrnAuthMode, key, api::after_seconds(3)) != api::AuthResult::Ok) {
        api::close_fd(fd);
        return -1;
    }
    return fd;
}

// Sends one request and reads the reply header; false when the connection broke.
bool ask(int fd, uint32_t op, const std::string &id, trn::Reply *rep, int seconds) {
    std::string req;
    if (!trn::encode_request({op, id}, &req)) return false;
    // One deadline covers both sending the request and reading the reply.
    auto dl = api::after_seconds(seconds);
    if (api::write_full(fd, req.data(), req.size(), nullptr, 0, dl) != api::Io::Ok) return false;
    unsigned char b[trn::kRepSize];
    if (api::read_full(fd, b, sizeof b, dl) != api::Io::Ok) return false;
    return trn::decode_reply(b, sizeof b, rep);
}

// Reads a fixed-size field of the caller's that may lack a terminator. A full 32-byte id field
// gives 32 characters, which valid_id then refuses.
std::string bounded(const char *s, size_t size) { return std::string(s, strnlen(s, size)); }

}  // namespace

extern "C" {

int trncl_initialize(void) {
    g_init.fetch_add(1);
    return TRNCL_RET_SUCCESS;
}

int trncl_terminate(void) {
    int v = g_init.load();
    // A failed exchange reloads v, so the loop retries with the current count and never goes below
    // 0. On success v keeps the value from before the decrement, so ending the last use (1 to 0)
    // still returns success.
    while (v > 0 && !g_init.compare_exchange_weak(v, v - 1)) {
    }
    return v > 0 ? TRNCL_RET_SUCCESS : TRNCL_RET_FAIL_NOTINIT;
}

int trncl_getlocalnodelist(int opt, void *buf, int *count, int *size) {
    if (g_init.load() <= 0) return TRNCL_RET_FAIL_NOTINIT;
    if (opt != 0 || count == nullptr || size == nullptr) return TRNCL_RET_FAIL_PARAM;
    std::vector<NodeConf> nodes;
    if (!read_nodes(&nodes)) return TRNCL_RET_FAIL_CONFIG;
    size_t need = 0;
    // With 8-byte pointers a node record takes 288 bytes and an address 64, so two servers with
    // one address each need 2 * (288 + 64) = 704.
    for (const auto &n : nodes) need += sizeof(TRNCL_NODE_INFO) + n.addrs.size() * sizeof(TRNCL_IPADDR);
    if (buf == nullptr) {
        *size = static_cast<int>(need);
        *count = static_cast<int>(nodes.size());
        return TRNCL_RET_SUCCESS;
    }
    if (*size < 0 || static_cast<size_t>(*size) < need) {
        *size = static_cast<int>(need);
        return TRNCL_RET_FAIL_BUFFER;
    }
    char *p = static_cast<char *>(buf);
    TRNCL_NODE_INFO *prev = nullptr;
    for (const auto &n : nodes) {
        auto *node = reinterpret_cast<TRNCL_NODE_INFO *>(p);
        std::memset(node, 0, sizeof *node);
        p += sizeof *node;
        copy_cstr(node->szhost, sizeof node->szhost, n.name);
        node->npriority = n.priority;
        node->ncninx = -1;
        node->nipnum = static_cast<int>(n.addrs.size());
        // The addresses follow their node directly and the next node follows them; the pointers
        // lead into the caller's buffer, so a copy of the buffer would still point into the first
        // one.
        node->plan = n.addrs.empty() ? nullptr : reinterpret_cast<TRNCL_IPADDR *>(p);
        for (const auto &a : n.addrs) {
            auto *ip = reinterpret_cast<TRNCL_IPADDR *>(p);
            copy_cstr(ip->szip, sizeof ip->szip, a);
            p += sizeof *ip;
        }
        if (prev) prev->next = node;
        prev = node;
    }
    *count = static_cast<int>(nodes.size());
    *size = static_cast<int>(need);
    return TRNCL_RET_SUCCESS;
}

int trncl_connect_nwalive(TRNCL_NODE_INFO *nodes, int opt, TRNCL_CONNECTION_INFO **list) {
    if (g_init.load() <= 0) return TRNCL_RET_FAIL_NOTINIT;
    if (list == nullptr || opt != 0) return TRNCL_RET_FAIL_PARAM;
    *list = nullptr;
    int port = trn::service_port();
    if (port <= 0) return TRNCL_RET_FAIL_CONFIG;
    // tail points at the link to fill next, so the list keeps the node order and unreached nodes
    // leave no gap.
    TRNCL_CONNECTION_INFO **tail = list;
    bool all = true;
    for (TRNCL_NODE_INFO *n = nodes; n != nullptr; n = n->next) {
        // Set to unreachable first, so that a node without addresses, or one whose attempts all
        // fail, needs no further handling.
        n->nstatus = TRANS_RES_STAT_UNREACHABLE;
        n->ncninx = -1;
        for (int i = 0; i < n->nipnum && n->plan != nullptr; ++i) {
            std::string addr = bounded(n->plan[i].szip, sizeof n->plan[i].szip);
            int fd = open_peer(addr, port);
            if (fd < 0) continue;
            auto *c = static_cast<TRNCL_CONNECTION_INFO *>(calloc(1, sizeof(TRNCL_CONNECTION_INFO)));
            auto *t = c ? new (std::nothrow) Transfer : nullptr;
            // Running out of memory or descriptors ends the attempts for this node only; it stays
            // unreachable and the loop goes on with the next.
            if (t == nullptr || pipe2(t->stopfd, O_CLOEXEC | O_NONBLOCK) != 0) {
                delete t;
                free(c);
                api::close_fd(fd);
                break;
            }
            copy_cstr(c->connstr, sizeof c->connstr, addr);
            copy_cstr(c->cnhost, sizeof c->cnhost, bounded(n->szhost, sizeof n->szhost));
            c->sock = fd;
            c->port = port;
            c->tdinfo.progress = -1;
            c->tdinfo.priv = t;
            // The copy is taken before the node's status and index are set, so both are written
            // into it again below. next and plan are cleared because they point into the caller's
            // buffer, which may go before the connection does.
            c->nodeinfo = *n;
            c->nodeinfo.next = nullptr;
            c->nodeinfo.plan = nullptr;
            n->nstatus = TRANS_RES_STAT_SUCCESS;
            n->ncninx = i;
            c->nodeinfo.nstatus = n->nstatus;
            c->nodeinfo.ncninx = i;
            *tail = c;
            tail = &c->next;
            break;
        }
        if (n->nstatus != TRANS_RES_STAT_SUCCESS) all = false;
    }
    return all ? TRNCL_RET_SUCCESS : TRNCL_RET_FAIL_SERVER;
}

int trncl_getcollectsize(TRNCL_CONNECTION_INFO *con) {
    if (g_init.load() <= 0) return TRNCL_RET_FAIL_NOTINIT;
    if (con == nullptr || xfer(con) == nullptr) return TRNCL_RET_FAIL_PARAM;
    Transfer *t = xfer(con);
    if (t->worker.joinable()) return TRNCL_RET_FAIL_BUSY;
    std::string id = bounded(con->datainfo.arsize.req.scrid, sizeof con->datainfo.arsize.req.scrid);
    if (!trn::valid_id(id)) return TRNCL_RET_FAIL_PARAM;
    trn::Reply rep;
    if (con->sock < 0 || !ask(con->sock, trn::kOpSize, id, &rep, 30)) {
        con->status = TRANS_RES_STAT_FAIL;
        t->status = con->status;
        t->progress = -1;
        con->tdinfo.progress = -1;
        return TRNCL_RET_FAIL_SERVER;
    }
    // The server's status is passed on as it came: a missing archive gives status 3 with result 0,
    // and res is left as it was.
    con->status = static_cast<int>(rep.status);
    t->status = con->status;
    if (rep.status == TRANS_RES_STAT_SUCCESS) {
        // The field has 32 bits, so an archive of 5 GiB is reported as 4294967295.
        // trncl_collectfile works with the full 64-bit size.
        con->datainfo.arsize.res.arsize = rep.size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(rep.size);
        copy_cstr(con->datainfo.arsize.res.arname, sizeof con->datainfo.arsize.res.arname, id + ".tar.gz");
        t->progress = 100.0;
    } else {
        t->progress = -1;
    }
    con->tdinfo.progress = t->progress;
    return TRNCL_RET_SUCCESS;
}

int trncl_collectfile(TRNCL_CONNECTION_INFO *con) {
    if (g_init.load() <= 0) return TRNCL_RET_FAIL_NOTINIT;
    if (con == nullptr || xfer(con) == nullptr) return TRNCL_RET_FAIL_PARAM;
    Transfer *t = xfer(con);
    if (t->worker.joinable()) return TRNCL_RET_FAIL_BUSY;
    // datainfo is a union: filling in this request overwrites the arsize result, so the caller
    // must read that first.
    TRNCL_COLLECT_INFO &ci = con->datainfo.collect;
    std::string id = bounded(ci.req.id, sizeof ci.req.id);
    std::string path = bounded(ci.fpath, sizeof ci.fpath);
    if (!trn::valid_id(id) || path.empty() || ci.unzipflg != 0) return TRNCL_RET_FAIL_PARAM;
    trn::Reply rep;
    t->progress = -1;
    con->tdinfo.progress = -1;
    if (con->sock < 0 || !ask(con->sock, trn::kOpCollect, id, &rep, 30)) {
        con->status = TRANS_RES_STAT_FAIL;
        t->status = con->status;
        return TRNCL_RET_FAIL_SERVER;
    }
    con->status = static_cast<int>(rep.status);
    t->status = con->status;
    if (rep.status != TRANS_RES_STAT_SUCCESS) return TRNCL_RET_FAIL_SERVER;
    // Opened only after the server has accepted, so a refused request leaves an existing file
    // untouched. O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
    int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        // the bytes already on the way make the connection unusable
        api::close_fd(con->sock);
        con->sock = -1;
        con->status = TRANS_RES_STAT_FAIL;
        t->status = con->status;
        return TRNCL_RET_FAIL_SERVER;
    }
    // Set before the thread starts, so they cannot overwrite what the receiver reports.
    t->progress = rep.size == 0 ? 100.0 : 0.0;
    t->cancel = false;
    int fd = con->sock;
    uint64_t total = rep.size;
    // The receiver has its own copies of the path, size and descriptors, so the caller may change
    // datainfo meanwhile. It reports through the Transfer alone.
    t->worker = std::thread([t, fd, out, total, path, con]() {
        std::vector<char> b(65536);
        uint64_t got = 0;
        bool ok = true;
        while (got < total) {
            // Never asks for more than the archive still lacks, so bytes after it stay in the
            // socket. For 100000 bytes, a full first read of 65536 leaves 34464 to ask for.
            size_t want = total - got < b.size() ? static_cast<size_t>(total - got) : b.size();
            // Renewed each round: the 60 seconds limit a pause in the data, not the whole
            // transfer.
            auto dl = api::after_seconds(60);
            api::Io io = api::wait_fd(fd, POLLIN, dl, t->stopfd[0]);
            if (io != api::Io::Ok) {
                ok = false;
                break;
            }
            ssize_t n = read(fd, b.data(), want);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            // An end of stream before total bytes and a short write to the file both count as
            // failures.
            if (n <= 0 || write(out, b.data(), static_cast<size_t>(n)) != n) {
                ok = false;
                break;
            }
            got += static_cast<uint64_t>(n);
            t->progress = total ? 100.0 * static_cast<double>(got) / static_cast<double>(total) : 100.0;
        }
        if (close(out) != 0) ok = false;
        if (!ok) {
            unlink(path.c_str());
            // Only a failed transfer changes the status, so one that was complete before the
            // cancel keeps 0.
            t->status = t->cancel ? TRANS_RES_STAT_CANCELED : TRANS_RES_STAT_FAIL;
            t->progress = -1;
            // the stream is out of step now
            shutdown(fd, SHUT_RDWR);
        }
        (void)con;
    });
    con->tdinfo.progress = t->progress;
    return TRNCL_RET_SUCCESS;
}

int trncl_getprogress(TRNCL_CONNECTION_INFO *con, double *progress) {
    if (con == nullptr || progress == nullptr || xfer(con) == nullptr) return TRNCL_RET_FAIL_PARAM;
    Transfer *t = xfer(con);
    // Status is 0 while the transfer runs too; progress below 100 tells that it is not complete.
    con->status = t->status.load();
    con->tdinfo.progress = t->progress.load();
    *progress = con->tdinfo.progress;
    return TRNCL_RET_SUCCESS;
}

int trncl_multi_cancel(TRNCL_CONNECTION_INFO *list) {
    for (TRNCL_CONNECTION_INFO *c = list; c != nullptr; c = c->next) {
        Transfer *t = xfer(c);
        if (t == nullptr || !t->worker.joinable()) continue;
        // Joins one receiver after another, so the statuses copied next are final.
        end_worker(c, true);
        c->status = t->status.load();
        c->tdinfo.progress = t->progress.load();
    }
    return TRNCL_RET_SUCCESS;
}

int trncl_disconnect(TRNCL_CONNECTION_INFO *list, TRNCL_NODE_INFO *nodes) {
    while (list != nullptr) {
        TRNCL_CONNECTION_INFO *next = list->next;
        // The receiver must end before its socket is closed and its Transfer deleted, as it uses
        // both.
        end_worker(list, true);
        if (list->sock >= 0) api::close_fd(list->sock);
        if (Transfer *t = xfer(list)) {
            for (int fd : t->stopfd)
                if (fd >= 0) close(fd);
            delete t;
        }
        free(list);
        list = next;
    }
    for (TRNCL_NODE_INFO *n = nodes; n != nullptr; n = n->next) {
        n->nstatus = TRANS_RES_STAT_SUCCESS;
        n->ncninx = -1;
    }
    return TRNCL_RET_SUCCESS;
}

}  // extern "C"
