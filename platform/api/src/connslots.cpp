// See connslots.h.
#include "connslots.h"

#include <sys/socket.h>

#include <algorithm>

namespace vtq::api {

void PendingSlots::set_limits(int all, int source) {
    std::lock_guard<std::mutex> lk(mu_);
    if (all > 0) all_ = all;
    if (source > 0) source_ = source;
}

PendingSlots::Admission PendingSlots::admit(const std::string &who, int fd) {
    std::lock_guard<std::mutex> lk(mu_);
    Admission a;
    a.pending_all = static_cast<int>(entries_.size());
    auto oldest = entries_.end(), oldest_silent = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->who != who) continue;
        ++a.pending_source;
        if (oldest == entries_.end()) oldest = it;
        if (!it->spoke && oldest_silent == entries_.end()) oldest_silent = it;
    }
    if (a.pending_source >= source_ && oldest != entries_.end()) {
        auto victim = oldest_silent != entries_.end() ? oldest_silent : oldest;
        a.displaced = true;
        a.displaced_silent = !victim->spoke;
        shutdown(victim->fd, SHUT_RDWR);
        displaced_.push_back(victim->id);
        entries_.erase(victim);
    } else if (a.pending_all >= all_) {
        return a;
    }
    a.id = ++next_;
    entries_.push_back({a.id, who, fd, false});
    return a;
}

void PendingSlots::spoke(uint64_t id) {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto &e : entries_)
        if (e.id == id) e.spoke = true;
}

bool PendingSlots::leave(uint64_t id) {
    std::lock_guard<std::mutex> lk(mu_);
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
    return static_cast<int>(entries_.size());
}

bool AddrLines::due(const std::string &who, int *held) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lk(mu_);
    *held = 0;
    auto it = st_.find(who);
    if (it == st_.end()) {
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
    ++it->second.held;
    return false;
}

std::vector<std::pair<std::string, int>> AddrLines::overdue() {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lk(mu_);
    std::vector<std::pair<std::string, int>> out;
    for (auto it = st_.begin(); it != st_.end();) {
        if (now - it->second.last < interval_) {
            ++it;
        } else if (it->second.held > 0) {
            out.emplace_back(it->first, it->second.held);
            it->second = State{now, 0};
            ++it;
        } else {
            it = st_.erase(it);  // quiet for a whole interval: its next line is a first one again
        }
    }
    return out;
}

}  // namespace vtq::api
