// Handshake slots of a TCP service and the per-address limit on its
// connection lines, shared by the API server and the transfer service
// (docs/api.md "Connection slots").
//
// PendingSlots: connections that have not yet proved that they hold the
// cluster key, at most `all` of them and at most `source` from one address.
// Anyone on a server can use that server's address, so full slots never
// refuse the newcomer: one pending connection gives way to it (its socket is
// shut down, so its handshake ends at once).
// - When its address's `source` slots are full, one of that address goes.
// - When all slots are full, one of the address that holds the most goes:
//   the newcomer's own when it holds as many as any other, never one of an
//   address that holds fewer (of two others holding the most alike, the one
//   whose oldest came first). So a flood from some addresses only ever
//   takes the slots of those addresses, and an address with fewer pending
//   connections than the flooders always gets in.
// Of an address, the one that gives way is the oldest that has sent nothing
// yet, else the oldest: a peer that is busy proving itself is the last to
// go, and a flood of silent connections cannot keep a peer's connection from
// completing. Each connection keeps the handshake deadline of its accept.
// The overall cap grows with the number of configured peer addresses
// (set_addresses) to at least `source` for each, so that every address's
// own share fits beside full ones.
// A connection from a configured address and a privileged port (one only
// root can bind, peerport.h) is admitted `reserved`: such connections have
// `peerport` slots per address of their own, outside `all` and `source`,
// which connections from unprivileged ports never take or displace; when
// an address's are full, its oldest silent (else oldest) reserved one gives
// way, by the same rule.
//
// AddrLines: per address, the first line of a kind is written, the next
// ones are counted and at most one line a minute carries the count, so a
// flood cannot fill the log.
//
// Both are thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace vtq::api {

class PendingSlots {
public:
    PendingSlots(int all, int source) : all_(all), source_(source) {}
    void set_limits(int all, int source, int peerport = 0);
    // The number of configured peer addresses (0: unknown, the cap as set).
    void set_addresses(int n);
    // The overall cap in force: max(all, source * addresses).
    int cap();

    struct Admission {
        uint64_t id = 0;          // 0: refused
        bool displaced = false;   // one pending connection gave way
        bool displaced_silent = false;
        bool displaced_other = false;  // it was of another address (victim)
        std::string victim;            // the address of the one that gave way
        int victim_pending = 0;        // pending from that address before
        int pending_source = 0;   // pending from that address before the newcomer (of its kind)
        int pending_all = 0;      // pending in all before the newcomer (of its kind)
    };
    static constexpr int kPeerPortSlots = 4;  // default of `peerport`
    // Takes a slot for connection `fd` from `who`, making room as above.
    // The socket of the one that gives way is shut down under the lock; its
    // owner must call leave() before it closes its descriptor.
    Admission admit(const std::string &who, int fd, bool reserved = false);
    // The connection has sent its first bytes.
    void spoke(uint64_t id);
    // Its handshake ended (either way); false for one that gave way.
    bool leave(uint64_t id);
    int pending();

private:
    struct Entry {
        uint64_t id;
        std::string who;
        int fd;
        bool spoke;
        bool reserved;
    };
    Admission admit_reserved(const std::string &who, int fd);
    std::mutex mu_;
    int all_, source_, peerport_ = kPeerPortSlots;
    int addresses_ = 0;
    uint64_t next_ = 0;
    std::list<Entry> entries_;  // in order of accept
    std::vector<uint64_t> displaced_;  // given way, not yet left
};

class AddrLines {
public:
    explicit AddrLines(std::chrono::milliseconds interval = std::chrono::minutes(1)) : interval_(interval) {}
    // Whether a line about `who` is written now; *held: lines held back
    // since the last one written (to be said with it).
    bool due(const std::string &who, int *held);
    // Addresses whose lines were held back and whose interval has passed,
    // with their counts; they are then counted afresh.
    std::vector<std::pair<std::string, int>> overdue();

private:
    struct State {
        std::chrono::steady_clock::time_point last;
        int held = 0;
    };
    static constexpr size_t kMaxAddrs = 1024;
    std::mutex mu_;
    std::chrono::milliseconds interval_;
    std::map<std::string, State> st_;
};

}  // namespace vtq::api
