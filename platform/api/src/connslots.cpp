// See connslots.h.
#include "connslots.h"

#include <sys/socket.h>

#include <algorithm>

namespace vtq::api {

// A value of 0 or less leaves that limit as it is, so omitting peerport keeps the current one.
// Lowering a limit ends no connection by itself; later admissions displace at most one each.
void PendingSlots::set_limits(int all, int source, int peerport) {
    std::lock_guard<std::mutex> lk(mu_);
    if (all > 0) all_ = all;
    if (source > 0) source_ = source;
    if (peerport > 0) peerport_ = peerport;
}

void PendingSlots::set_addresses(int n) {
    std::lock_guard<std::mutex> lk(mu_);
    addresses_ = n > 0 ? n : 0;
}

namespace {

// all, raised to `source` for each of `addresses` (without overflow).
int overall(int all, int source, int addresses) {
    // With all = 64 and source = 8, 3 addresses need 24 and the cap stays 64, while 10 addresses
    // need 80 and raise it to 80.
    const long long need = static_cast<long long>(source) * addresses;
    return need > all ? (need > 1 << 20 ? 1 << 20 : static_cast<int>(need)) : all;
}

}  // namespace

int PendingSlots::cap() {
    std::lock_guard<std::mutex> lk(mu_);
    return overall(all_, source_, addresses_);
}

// A reserved newcomer: only reserved connections of its own address count,
// and only they give way.
PendingSlots::Admission PendingSlots::admit_reserved(const std::string &who, int fd) {
    // The caller holds mu_, which is not recursive, so this must not lock it again.
    Admission a;
    auto oldest = entries_.end(), oldest_silent = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (!it->reserved) continue;
        ++a.pending_all;
        if (it->who != who) continue;
        ++a.pending_source;
        // entries_ is in order of accept, so the first match is the oldest and later ones must not
        // replace it.
        if (oldest == entries_.end()) oldest = it;
        if (!it->spoke && oldest_silent == entries_.end()) oldest_silent = it;
    }
    // One leaves and one enters, so an address at its limit stays there: with peerport_ = 4, a
    // fifth connection displaces one and 4 remain.
    if (a.pending_source >= peerport_ && oldest != entries_.end()) {
        auto victim = oldest_silent != entries_.end() ? oldest_silent : oldest;
        a.displaced = true;
        a.displaced_silent = !victim->spoke;
        a.victim = who;
        a.victim_pending = a.pending_source;
        shutdown(victim->fd, SHUT_RDWR);
        displaced_.push_back(victim->id);
        entries_.erase(victim);
    }
    a.id = ++next_;
    entries_.push_back({a.id, who, fd, false, true});
    return a;
}

PendingSlots::Admission PendingSlots::admit(const std::string &who, int fd, bool reserved) {
    std::lock_guard<std::mutex> lk(mu_);
    if (reserved) return admit_reserved(who, fd);
    Admission a;
    // Per address: how many are pending, in order of each address's oldest.
    struct Count {
        const std::string *who;
        int n;
    };
    // The counts point at the strings inside entries_, which stay valid because nothing is erased
    // until the choice below has been copied into from.
    std::vector<Count> counts;
    for (const auto &e : entries_) {
        if (e.reserved) continue;
        ++a.pending_all;
        auto c = std::find_if(counts.begin(), counts.end(), [&](const Count &x) { return *x.who == e.who; });
        if (c == counts.end())
            counts.push_back({&e.who, 1});
        else
            ++c->n;
        if (e.who == who) ++a.pending_source;
    }
    // Whose connection gives way, if any: the newcomer's own address when
    // its slots are full, or when all are and it holds as many as any
    // other; else the first of those that hold the most.
    std::string from;
    bool make_room = false;
    // The address's own limit is tested first: a newcomer over it displaces one of its own even
    // while other slots are free.
    if (a.pending_source >= source_) {
        from = who;
        make_room = true;
    } else if (a.pending_all >= overall(all_, source_, addresses_)) {
        make_room = true;
        from = who;
        // The strict comparison below settles ties. If the newcomer's address holds 2 and A and B
        // hold 5 each, A is taken and B's 5 does not replace it; if the newcomer's holds 5 too,
        // its own address stays chosen.
        int most = a.pending_source;
        for (const auto &c : counts)
            if (c.n > most) {
                most = c.n;
                from = *c.who;
            }
    }
    if (make_room) {
        auto oldest = entries_.end(), oldest_silent = entries_.end();
        int n = 0;
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            // The same filter as in the count above, so n becomes the number pending from the
            // chosen address, including the one about to go.
            if (it->reserved || it->who != from) continue;
            ++n;
            if (oldest == entries_.end()) oldest = it;
            if (!it->spoke && oldest_silent == entries_.end()) oldest_silent = it;
        }
        if (oldest == entries_.end()) return a;  // nothing to give way (no slots at all)
        auto victim = oldest_silent != entries_.end() ? oldest_silent : oldest;
        a.displaced = true;
        a.displaced_silent = !victim->spoke;
        a.displaced_other = from != who;
        a.victim = from;
        a.victim_pending = n;
        // Only a shutdown, not a close: the descriptor still belongs to the connection's owner.
        // Since leave() needs the same lock and comes before the owner's close, fd cannot yet have
        // been reused for another connection.
        shutdown(victim->fd, SHUT_RDWR);
        // The id is remembered so that the owner's later leave() can tell it was displaced.
        displaced_.push_back(victim->id);
        entries_.erase(victim);
    }
    // Counting starts at 1, which keeps 0 free to mean refused.
    a.id = ++next_;
    entries_.push_back({a.id, who, fd, false, false});
    return a;
}

void PendingSlots::spoke(uint64_t id) {
    std::lock_guard<std::mutex> lk(mu_);
    // An id that has already given way is no longer in entries_, so a late call changes nothing.
    for (auto &e : entries_)
        if (e.id == id) e.spoke = true;
}

bool PendingSlots::leave(uint64_t id) {
    std::lock_guard<std::mutex> lk(mu_);
    // A displaced id is reported once and then dropped, so displaced_ holds only those whose
    // owners have yet to call leave(). An id found in neither list also yields true.
    auto d = std::find(displaced_.begin(), displaced_.end(), id);
    if (d != displaced_.end()) {
        displaced_.erase(d);
        return false;
    }
    entries_.remove_if([id](const Entry &e) { return e.id == id; });
    return true;
}

int PendingSlots::pending() {
    std::lock_guard<std::mutex> lk(mu_);
    // Reserved and ordinary connections are counted together; displaced ones have already been
    // taken out.
    return static_cast<int>(entries_.size());
}

// With an interval of one minute, calls at 0, 10, 20 and 70 seconds return true, false, false and
// true, the last with *held = 2.
bool AddrLines::due(const std::string &who, int *held) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lk(mu_);
    *held = 0;
    auto it = st_.find(who);
    if (it == st_.end()) {
        // Dropping one entry before adding one keeps the map at kMaxAddrs at most, however many
        // addresses turn up.
        if (st_.size() >= kMaxAddrs) {
            // Forget the address written longest ago (its held count is lost).
            auto old = std::min_element(st_.begin(), st_.end(),
                                        [](const auto &a, const auto &b) { return a.second.last < b.second.last; });
            st_.erase(old);
        }
        st_[who] = State{now, 0};
        return true;
    }
    if (now - it->second.last >= interval_) {
        *held = it->second.held;
        it->second = State{now, 0};
        return true;
    }
    // last is left alone, so steady calls cannot push the next line further away.
    ++it->second.held;
    return false;
}

// due() gives up a held count only when the same address comes again; this collects the counts of
// addresses that have gone quiet, so it has to be called from time to time.
std::vector<std::pair<std::string, int>> AddrLines::overdue() {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lk(mu_);
    std::vector<std::pair<std::string, int>> out;
    for (auto it = st_.begin(); it != st_.end();) {
        if (now - it->second.last < interval_) {
            ++it;
        } else if (it->second.held > 0) {
            out.emplace_back(it->first, it->second.held);
            // The caller is expected to write the line now, so a new interval starts here as it
            // does in due().
            it->second = State{now, 0};
            ++it;
        } else {
            it = st_.erase(it);  // quiet for a whole interval: its next line is a first one again
        }
    }
    return out;
}

}  // namespace vtq::api
