// What the talk client knows about each peer between talks: the talk in
// flight per request (so that callers asking the same of a slow server share
// one exchange), the back-off window after a lost exchange, and the
// rate limit of the failed-talk lines. No cache lock is taken here; the talk
// client calls in with the cache lock released (docs/ibsv-peer-talk.md,
// "Waiting on a peer").
//
// Rules of run():
//   - a peer with no failure on record: a caller whose request bytes equal
//     those of a talk in flight waits for that talk (at most until its wait
//     limit) and takes its outcome; otherwise it leads a talk of its own;
//   - a lost exchange (outcome.lost) opens the back-off window: until it
//     ends every talk to that peer is answered at once with AC_ERROR_DOWN
//     (refused, nothing sent); the first talk after the window is the one
//     try, and while it runs the others are still answered at once. A try
//     that is lost again opens a new window; any exchange that is not lost
//     (an answer, a refusal of the peer) ends it;
//   - a window of 0 turns the back-off off (every talk tries).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace rcpeer {

using Clock = std::chrono::steady_clock;

struct Outcome {
    int result = 0;         // 0 or the talk's failure
    bool lost = false;      // the exchange itself failed: peer down, cut off or silent
    bool refused = false;   // answered at once in the back-off window; nothing was sent
    std::vector<unsigned char> reply;  // reply bytes as received (result 0)
};

class PeerTalks {
public:
    PeerTalks();
    PeerTalks(const PeerTalks &) = delete;
    PeerTalks &operator=(const PeerTalks &) = delete;

    void set_backoff(std::chrono::milliseconds window);
    std::chrono::milliseconds backoff() const;
    // Interval of the failed-talk lines (first line, then one per interval).
    void set_line_interval(std::chrono::milliseconds interval);
    // The clock (tests).
    void set_clock(std::function<Clock::time_point()> now);

    // The outcome of one talk to `host` with request bytes `key`; `talk`
    // runs the exchange when this caller leads. `wait_limit` bounds how long
    // a caller waits for a shared talk (it then answers AC_ERROR_DOWN).
    Outcome run(const std::string &host, const std::string &key, Clock::time_point wait_limit,
                const std::function<Outcome()> &talk);

    // Whether `host` is in its back-off window now.
    bool backing_off(const std::string &host);

    // Whether a line about a failed talk to `host` is due: true for the first
    // failure after a success and then once per interval, with *held the
    // number of lines held back since the last one written.
    bool fail_line_due(const std::string &host, int *held);
    // Lines held back for `host` since its last written line; resets them
    // and the failing state (called when a talk to it went through).
    int recovered(const std::string &host);

    // Callers waiting now for a shared talk to `host` (traces and tests).
    int waiters(const std::string &host);

    // Forgets every peer (new configuration). Talks in flight finish on
    // their own records.
    void reset();

private:
    struct Flight {
        bool done = false;
        int waiting = 0;
        Outcome outcome;
    };
    struct Peer {
        std::mutex mu;
        std::condition_variable cv;
        bool has_window = false;
        Clock::time_point until{};
        bool trying = false;
        std::map<std::string, std::shared_ptr<Flight>> flights;
        // failed-talk lines
        bool failing = false;
        Clock::time_point last_line{};
        int held = 0;
    };
    std::shared_ptr<Peer> peer(const std::string &host);
    Clock::time_point now() const;

    mutable std::mutex mu_;
    std::map<std::string, std::shared_ptr<Peer>> peers_;
    std::chrono::milliseconds backoff_{5000};
    std::chrono::milliseconds line_interval_{60000};
    std::function<Clock::time_point()> now_;
};

}  // namespace rcpeer
