// The guarded signal helper of the tests (vtq_testsignal.h). System calls and
// stack buffers only: usable in a forked child before exec.
#include "vtq_testsignal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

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
// cannot be read.
pid_t parent_of(pid_t pid) {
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

bool pid_exists(pid_t pid) {
    if (pid <= 0) return false;
    int saved = errno;
    bool exists = kill(pid, 0) == 0 || errno == EPERM;  // signal 0: a probe, nothing is sent
    errno = saved;
    return exists;
}

}  // namespace vtq::test
