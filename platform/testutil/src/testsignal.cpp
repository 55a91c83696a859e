// The guarded signal helper of the tests (vtq_testsignal.h). System calls and
// stack buffers only (but for signal_descendants, kill_tree, reap_within and
// thread_masks): usable in a
// forked child before exec.
#include "vtq_testsignal.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vtq::test {

namespace {

// Longest chain of parents followed from a pid up to the caller.
constexpr int kMaxDepth = 4096;

// Writes "/proc/<pid><tail>" into buf (size 64); false when it does not fit.
bool proc_path(char *buf, pid_t pid, const char *tail) {
    char digits[16];
    int n = 0;
    for (unsigned v = static_cast<unsigned>(pid); n == 0 || v != 0; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
    const char head[] = "/proc/";
    size_t at = 0;
    for (size_t i = 0; head[i] != '\0'; ++i) buf[at++] = head[i];
    while (n > 0) buf[at++] = digits[--n];
    for (size_t i = 0; tail[i] != '\0'; ++i) {
        if (at + 1 >= 64) return false;
        buf[at++] = tail[i];
    }
    buf[at] = '\0';
    return true;
}

// Reads a decimal number at *p (advancing it); -1 when there is none.
long read_number(const char *&p, const char *end) {
    long v = -1;
    while (p < end && *p >= '0' && *p <= '9') {
        v = (v < 0 ? 0 : v * 10) + (*p - '0');
        if (v > 0x7fffffff) return -1;
        ++p;
    }
    return v;
}

// Whether /proc shows the caller's own pid namespace: /proc/self names the
// caller's pid. In a pid namespace of its own without its own /proc mount,
// the numbers of /proc are those of another namespace and are not read.
bool proc_is_ours() {
    char buf[32];
    ssize_t n = readlink("/proc/self", buf, sizeof buf);
    if (n <= 0 || n >= static_cast<ssize_t>(sizeof buf)) return false;
    const char *p = buf;
    long v = read_number(p, buf + n);
    return p == buf + n && v == static_cast<long>(getpid());
}

// The parent of pid from /proc/<pid>/stat ("pid (comm) state ppid ...";
// comm may hold spaces and parentheses, so the last ')' ends it); -1 when it
// cannot be read. *state (when given) gets the state letter ('Z': a zombie).
pid_t parent_of(pid_t pid, char *state = nullptr) {
    char path[64];
    if (!proc_path(path, pid, "/stat")) return -1;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char buf[512];
    ssize_t n;
    do {
        n = read(fd, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    close(fd);
    if (n <= 0) return -1;
    const char *end = buf + n;
    const char *rp = nullptr;
    for (const char *p = buf; p < end; ++p)
        if (*p == ')') rp = p;
    // ") S 1234 "
    if (rp == nullptr || end - rp < 5 || rp[1] != ' ' || rp[3] != ' ') return -1;
    if (state != nullptr) *state = rp[2];
    const char *p = rp + 4;
    long v = read_number(p, end);
    return v < 0 ? -1 : static_cast<pid_t>(v);
}

// Whether pid is a child of the caller not yet reaped (running, stopped or a
// zombie); does not reap it.
bool is_waitable_child(pid_t pid) {
    siginfo_t si;
    si.si_pid = 0;
    int r;
    do {
        r = waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WSTOPPED | WCONTINUED | WNOHANG | WNOWAIT | __WALL);
    } while (r < 0 && errno == EINTR);
    return r == 0;
}

// A pidfd for pid, or -1. *unsupported tells that the kernel (or a filter)
// has no pidfds, so the caller falls back to kill().
int open_pidfd(pid_t pid, bool *unsupported) {
    *unsupported = false;
#ifdef SYS_pidfd_open
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0 && (errno == ENOSYS || errno == EPERM)) *unsupported = true;
    return fd;
#else
    (void)pid;
    *unsupported = true;
    return -1;
#endif
}

int send_pidfd(int fd, int sig) {
#ifdef SYS_pidfd_send_signal
    return static_cast<int>(syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0));
#else
    (void)fd;
    (void)sig;
    errno = ENOSYS;
    return -1;
#endif
}

}  // namespace

bool is_descendant(pid_t pid) {
    if (pid <= 0) return false;
    const pid_t self = getpid();
    if (pid == self) return false;
    if (is_waitable_child(pid)) return true;
    if (!proc_is_ours()) return false;
    pid_t p = pid;
    for (int depth = 0; depth < kMaxDepth; ++depth) {
        pid_t pp = parent_of(p);
        if (pp == self) return true;
        if (pp <= 1 || pp == p) return false;  // init, a parent outside our namespace, or unreadable
        p = pp;
    }
    return false;
}

bool signal_child(pid_t pid, int sig) {
    if (pid <= 0) return false;
    int saved = errno;
    bool unsupported = false;
    int fd = open_pidfd(pid, &unsupported);
    bool sent = false;
    if (fd >= 0 || unsupported) {
        if (is_descendant(pid)) sent = fd >= 0 ? send_pidfd(fd, sig) == 0 : kill(pid, sig) == 0;
        if (fd >= 0) close(fd);
    }
    errno = saved;
    return sent;
}

bool signal_child_group(pid_t pgid, int sig) {
    if (pgid <= 0) return false;
    int saved = errno;
    bool unsupported = false;
    int fd = open_pidfd(pgid, &unsupported);
    bool sent = false;
    if (fd >= 0 || unsupported) {
        // the leader is held by the pidfd while it is checked; while it (or
        // its zombie) or any member of its group remains, the group's id is
        // not given to another process
        if (is_descendant(pgid) && getpgid(pgid) == pgid && getpgid(pgid) != getpgrp()) sent = killpg(pgid, sig) == 0;
        if (fd >= 0) close(fd);
    }
    errno = saved;
    return sent;
}

namespace {

// Appends the children of pid (from /proc/<pid>/task/<tid>/children, each
// thread's own) and theirs, parents before children.
void add_descendants(pid_t pid, std::vector<pid_t> &out, int depth = 0) {
    if (depth > 64) return;
    std::string task = "/proc/" + std::to_string(pid) + "/task";
    int dir = open(task.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    std::vector<pid_t> mine;
    alignas(8) char buf[4096];
    for (;;) {
        long n = syscall(SYS_getdents64, dir, buf, sizeof buf);
        if (n <= 0) break;
        for (long at = 0; at < n;) {
            auto *d = reinterpret_cast<struct dirent64 *>(buf + at);
            at += d->d_reclen;
            if (d->d_name[0] < '0' || d->d_name[0] > '9') continue;
            int fd = open((task + "/" + d->d_name + "/children").c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            std::string text;
            char chunk[512];
            ssize_t r;
            while ((r = read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<size_t>(r));
            close(fd);
            const char *p = text.c_str();
            const char *e = p + text.size();
            while (p < e) {
                long v = read_number(p, e);
                if (v > 0) mine.push_back(static_cast<pid_t>(v));
                while (p < e && (*p < '0' || *p > '9')) ++p;
            }
        }
    }
    close(dir);
    for (pid_t c : mine) {
        out.push_back(c);
        add_descendants(c, out, depth + 1);
    }
}

// The living descendants of pid, parents before children.
std::vector<pid_t> living_descendants(pid_t pid) {
    std::vector<pid_t> all, out;
    add_descendants(pid, all);
    for (pid_t p : all) {
        char state = 0;
        if (parent_of(p, &state) > 0 && state != 'Z') out.push_back(p);
    }
    return out;
}

}  // namespace

int signal_descendants(pid_t pid, int sig) {
    if (pid <= 0 || !is_descendant(pid) || !proc_is_ours()) return 0;
    int saved = errno;
    std::vector<pid_t> below = living_descendants(pid);
    // children before their parents: a parent that ends first hands its
    // children to init, and they are no longer ours to signal
    int count = 0;
    for (auto it = below.rbegin(); it != below.rend(); ++it)
        if (signal_child(*it, sig)) ++count;
    errno = saved;
    return count;
}

bool kill_tree(pid_t pid) {
    if (!signal_child(pid, SIGSTOP)) return false;
    // stopped, top down, none forks any more and none's children go to init;
    // then killed. A few rounds, for one that forked before it was stopped.
    for (int round = 0; round < 5; ++round) {
        if (!proc_is_ours()) break;
        for (pid_t p : living_descendants(pid)) signal_child(p, SIGSTOP);
        if (signal_descendants(pid, SIGKILL) == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return signal_child(pid, SIGKILL);
}

ChildEnd wait_child_end(pid_t pid, std::chrono::steady_clock::time_point deadline) {
    using clock = std::chrono::steady_clock;
    if (pid <= 0) return ChildEnd::not_child;
    int saved = errno;
    bool unsupported = false;
    // Opened before the first look: a child that ends after it makes the
    // descriptor readable, so no end falls between the look and the wait.
    int fd = open_pidfd(pid, &unsupported);
    ChildEnd result = ChildEnd::running;
    std::chrono::milliseconds nap(1);  // without a pidfd: the next wait
    for (;;) {
        siginfo_t si;
        si.si_pid = 0;
        int r = waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            result = ChildEnd::not_child;
            break;
        }
        if (si.si_pid == pid) {
            result = ChildEnd::ended;
            break;
        }
        auto now = clock::now();
        if (now >= deadline) break;
        // milliseconds left, rounded up so the last wait reaches the deadline
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        if (fd >= 0) {
            pollfd pf{fd, POLLIN, 0};
            int ms = left.count() > 86400000 ? 86400000 : static_cast<int>(left.count());
            (void)poll(&pf, 1, ms);  // readable at the end; EINTR: looked at again
        } else {
            std::this_thread::sleep_for(std::min(nap, left));
            nap = std::min(nap * 2, std::chrono::milliseconds(10));
        }
    }
    if (fd >= 0) close(fd);
    errno = saved;
    return result;
}

bool reap_within(pid_t pid, std::chrono::milliseconds limit, int *status) {
    int st = -1;
    bool in_time = false;
    if (pid > 0) {
        switch (wait_child_end(pid, std::chrono::steady_clock::now() + limit)) {
        case ChildEnd::ended: {
            pid_t r;
            while ((r = waitpid(pid, &st, 0)) < 0 && errno == EINTR) {
            }
            in_time = r == pid;
            if (!in_time) st = -1;
            break;
        }
        case ChildEnd::running: {
            pid_t r = -1;
            if (kill_tree(pid)) {
                while ((r = waitpid(pid, &st, 0)) < 0 && errno == EINTR) {
                }
            }
            if (r != pid) st = -1;
            break;
        }
        case ChildEnd::not_child:  // not (or no longer) a child of ours
            break;
        }
    }
    if (status != nullptr) *status = st;
    return in_time;
}

bool pid_exists(pid_t pid) {
    if (pid <= 0) return false;
    int saved = errno;
    bool exists = kill(pid, 0) == 0 || errno == EPERM;  // signal 0: a probe, nothing is sent
    errno = saved;
    return exists;
}

char process_state(pid_t pid) {
    char state = '?';
    if (pid <= 0 || parent_of(pid, &state) < 0) return '?';
    return state;
}

bool signal_child_twice(pid_t pid, int first, int second, bool pending_together) {
    bool ok = true;
    if (pending_together) {
        ok = signal_child(pid, SIGSTOP);
        bool stopped = false;
        for (int i = 0; ok && i < 2000 && !stopped; ++i) {
            stopped = process_state(pid) == 'T';
            if (!stopped) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ok = ok && stopped;
    }
    ok = signal_child(pid, first) && ok;
    ok = signal_child(pid, second) && ok;
    if (pending_together) ok = signal_child(pid, SIGCONT) && ok;
    return ok;
}

std::vector<ThreadMask> thread_masks(pid_t pid) {
    std::vector<ThreadMask> out;
    if (pid <= 0) return out;
    const std::string task = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(task.c_str());
    if (d == nullptr) return out;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::ifstream in(task + "/" + e->d_name + "/status");
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("SigBlk:", 0) != 0) continue;
            ThreadMask m{static_cast<pid_t>(std::stol(e->d_name)), std::stoull(line.substr(7), nullptr, 16)};
            out.push_back(m);
            break;
        }
    }
    closedir(d);
    return out;
}

}  // namespace vtq::test
