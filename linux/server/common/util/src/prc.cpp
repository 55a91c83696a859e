// Running a shell command in a child, and stopping a child.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "rc_blk.h"
#include "rc_prc.h"
#include "rc_utillog.h"
#include "vtq_proc.h"

int rc_nomem_retry = 0;
int rc_nomem_interval = 0;

namespace {

namespace proc = vtq::proc;

enum class Kind { plain, siginit, pipestderr };

// Moves a child's standard error from the pipe it writes to (in) to the
// descriptor handed to the caller (out, the library's end of a socketpair).
// The pipe is read whenever it is readable, so the child never stalls on a
// full pipe, whether or not the caller reads. What the caller has not taken
// yet waits in a store of at most RC_PRCFORK_ERRKEEP bytes (besides what the
// socket itself holds); beyond that the first and the last halves are kept
// and the caller gets a line "[... N bytes dropped ...]" in between. Once
// the caller has closed its end, the rest is read and thrown away. The
// relay ends when the pipe is at its end and everything kept is sent (or
// the caller is gone).
class ErrRelay {
public:
    ErrRelay(int in, int out) : in_(in), out_(out) {}

    void run() {
        int fl = fcntl(out_, F_GETFL);
        if (fl >= 0) fcntl(out_, F_SETFL, fl | O_NONBLOCK);
        std::vector<char> buf(64 * 1024);
        while (in_ >= 0 || (!gone_ && !q_.empty())) {
            pollfd fds[2];
            nfds_t n = 0;
            int in_at = -1, out_at = -1;
            if (in_ >= 0) {
                in_at = static_cast<int>(n);
                fds[n++] = {in_, POLLIN, 0};
            }
            if (!gone_) {
                // Without bytes to send only the caller's close is of interest.
                out_at = static_cast<int>(n);
                fds[n++] = {out_, static_cast<short>(q_.empty() ? 0 : POLLOUT), 0};
            }
            if (poll(fds, n, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (in_at >= 0 && (fds[in_at].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0) {
                ssize_t r = read(in_, buf.data(), buf.size());
                if (r > 0) {
                    if (!gone_) add(buf.data(), static_cast<size_t>(r));
                } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
                    close(in_);
                    in_ = -1;
                }
            }
            if (out_at >= 0) {
                short ev = fds[out_at].revents;
                if ((ev & POLLOUT) != 0)
                    send_some();
                else if ((ev & (POLLHUP | POLLERR | POLLNVAL)) != 0)
                    caller_gone();
            }
        }
        if (in_ >= 0) close(in_);
        close(out_);
    }

private:
    static constexpr size_t kLimit = RC_PRCFORK_ERRKEEP;

    void add(const char *p, size_t n) {
        if (!gap_) {
            if (q_.size() + n <= kLimit) {
                q_.append(p, n);
                return;
            }
            // The store is full: what lies beyond its first half becomes the
            // start of the tail, and bytes between the halves are dropped.
            gap_ = true;
            tail_.assign(q_, kLimit / 2, std::string::npos);
            q_.resize(kLimit / 2);
        }
        tail_.append(p, n);
        size_t keep = kLimit - kLimit / 2;
        if (tail_.size() > keep) {
            dropped_ += tail_.size() - keep;
            tail_.erase(0, tail_.size() - keep);
        }
    }

    void send_some() {
        while (!q_.empty()) {
            ssize_t w = send(out_, q_.data(), q_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (w < 0) {
                if (errno == EINTR) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) caller_gone();
                return;
            }
            last_ = q_[static_cast<size_t>(w) - 1];
            q_.erase(0, static_cast<size_t>(w));
            if (q_.empty() && gap_) {
                // The first half is out: the marker, then the tail.
                std::string next;
                if (last_ != '\n') next += '\n';
                next += "[... " + std::to_string(dropped_) + " bytes dropped ...]\n";
                next += tail_;
                q_.swap(next);
                tail_.clear();
                tail_.shrink_to_fit();
                gap_ = false;
                dropped_ = 0;
            }
        }
    }

    void caller_gone() {
        gone_ = true;
        std::string().swap(q_);
        std::string().swap(tail_);
        gap_ = false;
    }

    int in_;
    int out_;
    bool gone_ = false;
    std::string q_;  // bytes for the caller, in order
    bool gap_ = false;
    size_t dropped_ = 0;
    std::string tail_;  // the last bytes while there is a gap
    char last_ = '\n';
};

// Starts the relay of a child's standard error on a thread of its own that
// takes no signals. The child's pipe (read end in) and the caller's socket
// (the library's end out) belong to the relay from here on, also on failure.
bool start_relay(int in, int out) {
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    bool ok = true;
    try {
        std::thread([in, out] {
            try {
                ErrRelay(in, out).run();
            } catch (...) {  // out of memory: the caller sees the end of the stream
                close(in);
                close(out);
            }
        }).detach();
    } catch (const std::system_error &e) {
        RC_COMMON_LOG(1, "relay thread failed(%d).", e.code().value());
        ok = false;
    } catch (...) {
        RC_COMMON_LOG(1, "relay thread failed(%d).", ENOMEM);
        ok = false;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (!ok) {
        close(in);
        close(out);
    }
    return ok;
}

void close_fd(int *fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

int run(Kind kind, const char *cmdline, const char *env, pid_t *pid, int *errfd) {
    if (cmdline == nullptr || pid == nullptr) return -1;
    if (kind == Kind::pipestderr && errfd == nullptr) return -1;
    try {
        proc::Spec spec = proc::Spec::shell(cmdline);
        if (env != nullptr) {
            int n = blkstrnum(env);
            if (n > RC_PRCFORK_MAXENV) {
                RC_COMMON_LOG(1, "too many envs(%d).", n);
                errno = ENOMEM;
                return -1;
            }
            spec.clear_env = true;
            spec.env = proc::env_from_list(env);
        }
        // The child leads a group of its own. prcfork_siginit also gives it
        // default dispositions and an empty mask; the others keep the
        // caller's (ignored signals stay ignored, as the scripts expect).
        spec.group = proc::Group::own;
        spec.reset_signals = (kind == Kind::siginit);
        spec.fork_retries = rc_nomem_retry > 0 ? rc_nomem_retry : 0;
        spec.fork_retry_interval = proc::Ms(rc_nomem_interval > 0 ? rc_nomem_interval : 0);
        spec.on_fork_error = [](int attempt, int err) {
            if (attempt == 0)
                RC_COMMON_LOG(1, "fork(1st) failed(%d).", err);
            else
                RC_COMMON_LOG(1, "fork(retry:%d) failed(%d).", attempt - 1, err);
        };

        // prcfork_pipestderr: child -> pipe -> relay thread -> socketpair ->
        // caller. The relay owns pfd[0] and sv[1] once it runs.
        int pfd[2] = {-1, -1};
        int sv[2] = {-1, -1};
        if (kind == Kind::pipestderr) {
            if (pipe2(pfd, O_CLOEXEC) != 0) {
                RC_COMMON_LOG(1, "pipe failed.(err=%d)", errno);
                return -1;
            }
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
                RC_COMMON_LOG(1, "pipe failed.(err=%d)", errno);
                close_fd(&pfd[0]);
                close_fd(&pfd[1]);
                return -1;
            }
            shutdown(sv[0], SHUT_WR);  // the caller's end only reads
            if (!start_relay(pfd[0], sv[1])) {
                close_fd(&pfd[1]);
                close_fd(&sv[0]);
                return -1;
            }
            spec.err = proc::Io::fd;
            spec.err_fd = pfd[1];
        }

        proc::Child child;
        int rc = proc::start(spec, &child);
        close_fd(&pfd[1]);  // the relay sees the end once the child's copy goes
        if (rc != 0) {
            close_fd(&sv[0]);
            if (child.failed_step() == proc::Step::fork)
                RC_COMMON_LOG(1, "fork(%s) retry over(%d).", cmdline, spec.fork_retries);
            else if (child.pid() < 0)
                RC_COMMON_LOG(1, "fork(%s) failed(%d).", cmdline, rc);
            else
                // The shell could not run: the child ended with 127 and is
                // reaped already, so there is no pid to hand out.
                RC_COMMON_LOG(1, "exec(/bin/sh) failed(%d).", rc);
            errno = rc;
            return -1;
        }
        // The caller waits for the child itself (waitpid) or stops it with prckill.
        *pid = child.release();
        if (kind == Kind::pipestderr) *errfd = sv[0];
        RC_COMMON_LOG(kind == Kind::siginit ? 4 : 8, "fork(%d,%s) OK", static_cast<int>(*pid), cmdline);
        return 0;
    } catch (...) {  // out of memory while preparing
        RC_COMMON_LOG(1, "fork(%s) failed(%d).", cmdline, ENOMEM);
        errno = ENOMEM;
        return -1;
    }
}

// Looks up to four times, one second apart, whether the child has ended.
// 1 ended, 0 still running, -1 the look failed.
int wait_ended(pid_t pid) {
    for (int i = 0; i < 4; ++i) {
        int st = 0;
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) return 1;
        if (r < 0) {
            RC_COMMON_LOG(1, "waitpid(%d) failed(%d).", static_cast<int>(pid), errno);
            return -1;
        }
        sleep(1);
    }
    return 0;
}

}  // namespace

extern "C" void fdclose(void) {}

extern "C" int prcfork(const char *cmdline, const char *env, pid_t *pid) {
    return run(Kind::plain, cmdline, env, pid, nullptr);
}

extern "C" int prcfork_siginit(const char *cmdline, const char *env, pid_t *pid) {
    return run(Kind::siginit, cmdline, env, pid, nullptr);
}

extern "C" int prcfork_pipestderr(const char *cmdline, const char *env, pid_t *pid, int *errfd) {
    return run(Kind::pipestderr, cmdline, env, pid, errfd);
}

// prckill keeps its own sequence (docs/processes.md): the pid comes from the
// caller, who reaps it, and the looks are part of the module's behaviour.
extern "C" int prckill(pid_t pid) {
    if (pid <= 0) return -1;  // never signal a process group or every process
    if (kill(pid, SIGTERM) != 0) {
        RC_COMMON_LOG(1, "kill(%d,SIGTERM) failed(%d).", static_cast<int>(pid), errno);
        return -1;
    }
    int r = wait_ended(pid);
    if (r == 1) {
        RC_COMMON_LOG(1, "kill(%d,SIGTERM) success.", static_cast<int>(pid));
        return 0;
    }
    if (r < 0) return -1;
    if (kill(pid, SIGKILL) != 0) {
        RC_COMMON_LOG(1, "kill(%d,SIGKILL) failed(%d).", static_cast<int>(pid), errno);
        return -1;
    }
    r = wait_ended(pid);
    if (r == 1) {
        RC_COMMON_LOG(1, "kill(%d,SIGKILL) success.", static_cast<int>(pid));
        return 0;
    }
    if (r < 0) return -1;
    RC_COMMON_LOG(1, "process(%d) not stopped.", static_cast<int>(pid));
    return -1;
}
