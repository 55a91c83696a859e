// The child handle: reading output while the child runs, seeing its end
// without reaping it, signaling it only while it is not reaped, reaping.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "proc_detail.h"
#include "vtq_proc.h"

namespace vtq::proc {

using detail::add_sat;
using detail::poll_ms;

namespace {

// Without a pidfd the end of the process is looked for this often.
constexpr int kNoPidfdSliceMs = 20;
// At the last look before a pipe is closed, at most this many reads.
constexpr int kFinalReads = 16;

}  // namespace

// ---------------------------------------------------------------- store

void Child::Store::add(const char *p, size_t n) {
    total += n;
    if (limit == 0) return;
    size_t head_cap = limit / 2;
    if (head.size() < head_cap) {
        size_t k = std::min(n, head_cap - head.size());
        head.append(p, k);
        p += k;
        n -= k;
    }
    if (n == 0) return;
    size_t keep = tail_keep();
    if (n >= keep) {
        tail.assign(p + n - keep, keep);
        return;
    }
    tail.append(p, n);
    if (tail.size() > 2 * keep) tail.erase(0, tail.size() - keep);
}

// ---------------------------------------------------------------- life

Child::~Child() { drop(); }

Child::Child(Child &&other) noexcept { take_from(other); }

Child &Child::operator=(Child &&other) noexcept {
    if (this != &other) {
        drop();
        take_from(other);
    }
    return *this;
}

void Child::take_from(Child &o) {
    pid_ = o.pid_;
    pidfd_ = o.pidfd_;
    own_group_ = o.own_group_;
    exited_ = o.exited_;
    reaped_ = o.reaped_;
    status_ = o.status_;
    failed_step_ = o.failed_step_;
    start_errno_ = o.start_errno_;
    for (int i = 0; i < 2; ++i) {
        fd_[i] = o.fd_[i];
        eof_[i] = o.eof_[i];
        store_[i] = std::move(o.store_[i]);
        o.fd_[i] = -1;
        o.eof_[i] = true;
        o.store_[i] = Store();
    }
    exit_seen_ = o.exit_seen_;
    output_grace_ = o.output_grace_;
    left_open_ = o.left_open_;
    on_output_ = std::move(o.on_output_);
    buf_ = std::move(o.buf_);
    o.pid_ = -1;
    o.pidfd_ = -1;
    o.own_group_ = false;
    o.exited_ = o.reaped_ = false;
    o.status_ = -1;
    o.failed_step_ = Step::none;
    o.start_errno_ = 0;
    o.left_open_ = false;
    o.on_output_ = nullptr;
    o.buf_.clear();
}

// Ends what the handle owns: SIGKILL (to the group when it leads one) and
// reap, waiting as long as that takes. Leaves the handle empty.
void Child::drop() {
    if (pid_ > 0) {
        bool kill_it;
        {
            std::lock_guard<std::mutex> lk(m_);
            kill_it = !reaped_;
            if (kill_it) {
                if (own_group_) kill(-pid_, SIGKILL);
                if (pidfd_ < 0 || detail::pidfd_send_signal(pidfd_, SIGKILL) != 0) kill(pid_, SIGKILL);
            }
        }
        close_pipes();  // a child blocked on a full pipe is being killed anyway
        if (kill_it) {
            std::lock_guard<std::mutex> lk(m_);
            reap_locked();
        }
    }
    close_pipes();
    if (pidfd_ >= 0) ::close(pidfd_);
    pidfd_ = -1;
    pid_ = -1;
    own_group_ = exited_ = reaped_ = left_open_ = false;
    status_ = -1;
    failed_step_ = Step::none;
    start_errno_ = 0;
    for (auto &s : store_) s = Store();
}

pid_t Child::release() {
    std::lock_guard<std::mutex> lk(m_);
    if (pid_ <= 0 || reaped_) return -1;
    reaped_ = true;  // never signaled from here on
    for (int i = 0; i < 2; ++i) {
        if (fd_[i] >= 0) ::close(fd_[i]);
        fd_[i] = -1;
        eof_[i] = true;
    }
    if (pidfd_ >= 0) ::close(pidfd_);
    pidfd_ = -1;
    return pid_;
}

// ---------------------------------------------------------------- state

bool Child::reaped() const {
    std::lock_guard<std::mutex> lk(m_);
    return reaped_;
}

bool Child::exited() const {
    std::lock_guard<std::mutex> lk(m_);
    return exited_ || reaped_;
}

int Child::status() const {
    std::lock_guard<std::mutex> lk(m_);
    return reaped_ ? status_ : -1;
}

// Notes the end of the process without reaping it: the zombie keeps its pid
// and group id from being reused while the handle may still signal them.
void Child::check_exit() {
    std::lock_guard<std::mutex> lk(m_);
    if (pid_ <= 0 || exited_ || reaped_) return;
    for (;;) {
        siginfo_t si;
        memset(&si, 0, sizeof si);
        int r = waitid(P_PID, static_cast<id_t>(pid_), &si, WEXITED | WNOHANG | WNOWAIT);
        if (r == 0) {
            if (si.si_pid == pid_) {
                exited_ = true;
                exit_seen_ = Clock::now();
            }
            return;
        }
        if (errno == EINTR) continue;
        // ECHILD: reaped by someone else; nothing of it may be signaled now
        exited_ = reaped_ = true;
        status_ = -1;
        return;
    }
}

// With m_ held, once the process has ended.
void Child::reap_locked() {
    if (reaped_ || pid_ <= 0) return;
    int st = 0;
    pid_t r;
    do {
        r = waitpid(pid_, &st, 0);
    } while (r < 0 && errno == EINTR);
    exited_ = reaped_ = true;
    status_ = r == pid_ ? st : -1;
    if (pidfd_ >= 0) ::close(pidfd_);
    pidfd_ = -1;
}

void Child::close_pipes() {
    for (int i = 0; i < 2; ++i) {
        if (fd_[i] >= 0) ::close(fd_[i]);
        fd_[i] = -1;
    }
}

// ---------------------------------------------------------------- signals

int Child::signal(int sig) {
    if (sig < 0 || sig >= NSIG) return EINVAL;
    std::lock_guard<std::mutex> lk(m_);
    if (pid_ <= 0 || reaped_) return ESRCH;
    if (pidfd_ >= 0) {
        if (detail::pidfd_send_signal(pidfd_, sig) == 0) return 0;
        if (errno != ENOSYS) return errno;
    }
    return kill(pid_, sig) == 0 ? 0 : errno;
}

int Child::signal_group(int sig) {
    if (sig < 0 || sig >= NSIG) return EINVAL;
    std::lock_guard<std::mutex> lk(m_);
    if (pid_ <= 0 || reaped_) return ESRCH;
    if (!own_group_) return EINVAL;  // never the caller's own group
    return kill(-pid_, sig) == 0 ? 0 : errno;
}

// ---------------------------------------------------------------- output

void Child::read_pipe(int i, unsigned *ev) {
    if (fd_[i] < 0) return;
    ssize_t n = read(fd_[i], buf_.data(), buf_.size());
    if (n > 0) {
        *ev |= kEvOutput;
        std::string_view chunk(buf_.data(), static_cast<size_t>(n));
        if (on_output_) {
            try {
                on_output_(i == 0 ? Stream::out : Stream::err, chunk);
            } catch (...) {
            }
        }
        try {
            store_[i].add(chunk.data(), chunk.size());
        } catch (...) {  // out of memory: the bytes were counted, so they show as dropped
        }
        return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    // end of the stream, or a read error that ends it all the same
    ::close(fd_[i]);
    fd_[i] = -1;
    eof_[i] = true;
    *ev |= kEvEof;
}

unsigned Child::poll(Clock::time_point until, int wake_fd) {
    unsigned ev = 0;
    if (pid_ <= 0) return kEvExited;
    check_exit();
    bool ended = exited();
    pollfd p[4];
    int n = 0, at_pipe[2] = {-1, -1}, at_wake = -1;
    for (int i = 0; i < 2; ++i)
        if (fd_[i] >= 0 && !eof_[i]) {
            at_pipe[i] = n;
            p[n++] = pollfd{fd_[i], POLLIN, 0};
        }
    if (!ended && pidfd_ >= 0) p[n++] = pollfd{pidfd_, POLLIN, 0};  // readable once the process ended
    if (wake_fd >= 0) {
        at_wake = n;
        p[n++] = pollfd{wake_fd, POLLIN, 0};
    }
    auto now = Clock::now();
    if (ended && n == 0) return kEvExited | (now >= until ? kEvTimeout : 0);
    int ms = poll_ms(until, now);
    if (!ended && pidfd_ < 0 && (ms < 0 || ms > kNoPidfdSliceMs)) ms = kNoPidfdSliceMs;
    int r = ::poll(p, static_cast<nfds_t>(n), ms);
    if (r > 0) {
        for (int i = 0; i < 2; ++i)
            if (at_pipe[i] >= 0 && p[at_pipe[i]].revents != 0) read_pipe(i, &ev);
        if (at_wake >= 0 && p[at_wake].revents != 0) ev |= kEvWoken;
    }
    check_exit();
    if (exited()) ev |= kEvExited;
    if (Clock::now() >= until) ev |= kEvTimeout;
    return ev;
}

// Reaps the process once it has ended and its output is in: every captured
// pipe at its end, or output_grace since the end passed, or `until`.
bool Child::finish_if_done(Clock::time_point until) {
    if (pid_ <= 0) return true;
    check_exit();
    {
        std::lock_guard<std::mutex> lk(m_);
        if (reaped_) {
            close_pipes();
            return true;
        }
        if (!exited_) return false;
    }
    auto now = Clock::now();
    bool all_eof = eof_[0] && eof_[1];
    if (!all_eof && now < add_sat(exit_seen_, output_grace_) && now < until) return false;
    // What is readable now still counts; then the pipes are closed.
    for (int i = 0; i < 2; ++i) {
        unsigned ev = 0;
        for (int k = 0; k < kFinalReads && fd_[i] >= 0 && !eof_[i]; ++k) {
            size_t before = store_[i].total;
            read_pipe(i, &ev);
            if (store_[i].total == before) break;
        }
    }
    left_open_ = !(eof_[0] && eof_[1]);
    close_pipes();
    std::lock_guard<std::mutex> lk(m_);
    reap_locked();
    return true;
}

Wait Child::wait(Clock::time_point until, int wake_fd) {
    for (;;) {
        if (finish_if_done(until)) return Wait::ended;
        auto now = Clock::now();
        if (now >= until) return Wait::timed_out;
        auto limit = until;
        if (exited()) limit = std::min(until, add_sat(exit_seen_, output_grace_));
        if (poll(limit, wake_fd) & kEvWoken) return Wait::woken;
    }
}

Output Child::output(Stream s) const {
    const Store &st = store_[s == Stream::out ? 0 : 1];
    Output o;
    size_t keep = st.tail_keep();
    o.text = st.head;
    if (st.tail.size() > keep)
        o.text.append(st.tail, st.tail.size() - keep, keep);
    else
        o.text += st.tail;
    o.head = st.head.size();
    o.dropped = st.total - o.text.size();
    o.truncated = o.dropped > 0;
    return o;
}

std::string Child::take(Stream s) {
    std::string text = output(s).text;
    Store &st = store_[s == Stream::out ? 0 : 1];
    size_t limit = st.limit;
    st = Store();
    st.limit = limit;
    return text;
}

bool Child::eof(Stream s) const { return eof_[s == Stream::out ? 0 : 1]; }

// ---------------------------------------------------------------- stop

Stopped Child::terminate(const Stop &stop) {
    Stopped r;
    if (pid_ <= 0) return r;
    bool group = stop.group && own_group_;
    auto send = [&](int sig) { return group ? signal_group(sig) : signal(sig); };
    // Waits (reading output) until the process ended, and with need_eof
    // until its captured pipes are at their end as well, or `until`.
    auto wait_end = [&](Clock::time_point until, bool need_eof) {
        for (;;) {
            check_exit();
            if (exited() && (!need_eof || (eof_[0] && eof_[1]))) return;
            if (Clock::now() >= until) return;
            poll(until);
        }
    };

    check_exit();
    if (!exited()) {
        int first = stop.first_signal;
        if (first != 0 && first != SIGKILL) {
            r.step = 1;
            r.first_errno = send(first);
            r.first_sent = r.first_errno == 0;
            // In the group case the others of the group get the grace too:
            // they hold the captured pipes until they end.
            if (r.first_sent) wait_end(deadline_after(stop.grace), group);
        }
        if (!exited()) {
            r.step = 2;
            r.kill_errno = send(SIGKILL);
            r.kill_sent = r.kill_errno == 0;
        }
    }
    // What is left of the group goes while the leader's zombie holds its id.
    if (group) signal_group(SIGKILL);
    wait_end(deadline_after(stop.kill_wait), false);
    if (exited()) {
        finish_if_done(Clock::now());
        r.reaped = reaped();
        r.status = status();
    }
    return r;
}

// ---------------------------------------------------------------- run

Result run(const Spec &spec, const Limits &limits) {
    Result res;
    try {
        auto until = deadline_after(limits.timeout);
        Child c;
        int err = start(spec, &c);
        res.pid = c.pid();
        if (err != 0) {
            res.start_error = err;
            res.failed_step = c.failed_step();
        } else if (c.wait(until) == Wait::timed_out) {
            res.timed_out = true;
            res.stop = c.terminate(limits.stop);
            if (!c.reaped()) c.wait();  // always reaped, however long SIGKILL takes
        }
        res.status = c.status();
        if (res.status != -1) {
            res.exited = WIFEXITED(res.status);
            res.code = res.exited ? WEXITSTATUS(res.status) : -1;
            res.signaled = WIFSIGNALED(res.status);
            res.signal = res.signaled ? WTERMSIG(res.status) : 0;
        }
        res.out = c.output(Stream::out);
        res.err = c.output(Stream::err);
        res.output_left_open = c.output_left_open();
    } catch (...) {  // out of memory
        if (res.start_error == 0 && res.status == -1) {
            res.start_error = ENOMEM;
            res.failed_step = Step::prepare;
        }
    }
    return res;
}

}  // namespace vtq::proc
