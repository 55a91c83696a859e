// Per-peer state of the talk client (see rc_peer.h).
#include "rc_peer.h"

namespace rcpeer {

namespace {

constexpr int kDown = 0x1000011;  // AC_ERROR_DOWN of the API client library

// Sets both lost and refused, so a caller sees a failed exchange yet can tell that nothing was
// sent. run() returns it directly, past the step that opens a window, so refusals don't prolong
// the back-off.
Outcome refused() {
    Outcome o;
    o.result = kDown;
    o.lost = true;
    o.refused = true;
    return o;
}

}  // namespace

PeerTalks::PeerTalks() : now_([] { return Clock::now(); }) {}

void PeerTalks::set_backoff(std::chrono::milliseconds window) {
    std::lock_guard<std::mutex> lk(mu_);
    // A negative window counts as 0, which turns the back-off off.
    backoff_ = window.count() < 0 ? std::chrono::milliseconds(0) : window;
}

std::chrono::milliseconds PeerTalks::backoff() const {
    std::lock_guard<std::mutex> lk(mu_);
    return backoff_;
}

void PeerTalks::set_line_interval(std::chrono::milliseconds interval) {
    std::lock_guard<std::mutex> lk(mu_);
    line_interval_ = interval;
}

void PeerTalks::set_clock(std::function<Clock::time_point()> now) {
    std::lock_guard<std::mutex> lk(mu_);
    now_ = std::move(now);
}

Clock::time_point PeerTalks::now() const {
    std::lock_guard<std::mutex> lk(mu_);
    // The clock function runs under mu_, which is not recursive, so it must not call back into
    // this object. Callers may hold a peer's mu here; the reverse order, taking a peer's mu while
    // holding mu_, would risk a deadlock.
    return now_();
}

std::shared_ptr<PeerTalks::Peer> PeerTalks::peer(const std::string &host) {
    std::lock_guard<std::mutex> lk(mu_);
    auto &p = peers_[host];
    if (!p) p = std::make_shared<Peer>();
    return p;
}

void PeerTalks::reset() {
    std::lock_guard<std::mutex> lk(mu_);
    peers_.clear();
}

Outcome PeerTalks::run(const std::string &host, const std::string &key, Clock::time_point wait_limit,
                       const std::function<Outcome()> &talk) {
    auto p = peer(host);
    const auto window = backoff();
    std::shared_ptr<Flight> flight;
    bool trying = false;
    {
        std::unique_lock<std::mutex> lk(p->mu);
        // has_window stays set after the time has passed; that is how the next caller knows it
        // must make the single try.
        if (p->has_window) {
            // In the window, or another caller is making the one try.
            if (now() < p->until || p->trying) return refused();
            p->trying = trying = true;
        } else {
            auto it = p->flights.find(key);
            if (it != p->flights.end()) {
                auto shared = it->second;
                // The leader is bounded by the library's time-outs; the
                // wait limit only guards against waiting for ever.
                ++shared->waiting;
                // The wait releases the peer's lock so that the leader can store its outcome. The
                // local pointer keeps the flight alive after the leader erases it from the map.
                bool done = p->cv.wait_until(lk, wait_limit, [&] { return shared->done; });
                --shared->waiting;
                if (!done) return refused();
                return shared->outcome;
            }
            flight = std::make_shared<Flight>();
            p->flights.emplace(key, flight);
        }
    }
    Outcome o = talk();
    {
        std::lock_guard<std::mutex> lk(p->mu);
        if (o.lost && window.count() > 0) {
            p->has_window = true;
            // The window runs from the end of the talk: with 5000 ms, a talk lost at 20 s has
            // callers refused until 25 s.
            p->until = now() + window;
        } else if (!o.lost) {
            p->has_window = false;
        }
        if (trying) p->trying = false;
        if (flight) {
            flight->outcome = o;
            flight->done = true;
            auto it = p->flights.find(key);
            // Erased under the same lock that sets done, so a later caller starts a new talk
            // instead of taking this finished outcome.
            if (it != p->flights.end() && it->second == flight) p->flights.erase(it);
        }
    }
    // One condition variable serves every key of the peer, so all waiters wake and each checks its
    // own flight.
    p->cv.notify_all();
    return o;
}

int PeerTalks::waiters(const std::string &host) {
    auto p = peer(host);
    std::lock_guard<std::mutex> lk(p->mu);
    int n = 0;
    for (const auto &f : p->flights) n += f.second->waiting;
    return n;
}

bool PeerTalks::backing_off(const std::string &host) {
    auto p = peer(host);
    std::lock_guard<std::mutex> lk(p->mu);
    return p->has_window && now() < p->until;
}

bool PeerTalks::fail_line_due(const std::string &host, int *held) {
    auto p = peer(host);
    std::chrono::milliseconds interval;
    {
        std::lock_guard<std::mutex> lk(mu_);
        interval = line_interval_;
    }
    const auto t = now();
    std::lock_guard<std::mutex> lk(p->mu);
    // With a 60 s interval, failures at 0, 10, 20 and 65 s give true, false, false, true, and the
    // last sets *held to 2.
    if (!p->failing || t - p->last_line >= interval) {
        p->failing = true;
        p->last_line = t;
        if (held != nullptr) *held = p->held;
        p->held = 0;
        return true;
    }
    ++p->held;
    if (held != nullptr) *held = 0;
    return false;
}

int PeerTalks::recovered(const std::string &host) {
    auto p = peer(host);
    std::lock_guard<std::mutex> lk(p->mu);
    // -1 means no failure was on record; 0 means there was one but no line was held back.
    if (!p->failing) return -1;
    int n = p->held;
    p->failing = false;
    p->held = 0;
    return n;
}

}  // namespace rcpeer
