// The REST front end: health check at start, launch (with its tries), the
// check about once a second, and the stop. Nothing is logged in a child
// between fork and exec: a failed exec is reported to the daemon through a
// pipe and logged by the daemon at its next check.
//
// Whoever listens on the HTTP port gets the clients' credentials, so the
// daemon binds the front end's listening sockets itself (127.0.0.1, and ::1
// where the machine has an IPv6 loopback), holds them for its whole life and
// hands them to every front end it launches: the port is never free while
// the daemon runs, also not while a front end is relaunched (connections
// wait in the held socket's backlog for the next one). The descriptors reach
// the front end by number in its environment (VTQRSTHTTP_LISTEN_FDS).
//
// A port that another process holds when the daemon starts cannot be taken:
// a listener there counts as the front end only when it is this daemon's
// own: held by the daemon, by the process it launched (or a descendant), or
// owned by the daemon's user and held by the process whose pid report came
// over the loopback connection. The port is looked at in the kernel's socket
// tables (nothing is sent to whoever holds it). A listener of anyone else is
// logged with its owner and pid, no front end is launched while the daemon
// does not hold every address, the port is tried again every connect
// interval, and the front end is launched once the daemon holds it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "rstd.h"
#include "trace.h"

extern char **environ;

namespace {

int skip_exec_http = 0;
// The front end this daemon launched last: watched with waitpid and reaped.
pid_t _http_child = -1;
bool _http_child_running = false;
// Read end of the launched child's exec-failure reports.
int _exec_report_fd = -1;

using Clock = std::chrono::steady_clock;

// No front end of ours runs: the port is held by a listener that is not
// ours, and the launch waits until it is free.
bool g_wait_port = false;
// When the port is looked at next (every connect interval), and while our
// own front end runs, for other listeners beside it.
Clock::time_point g_next_look{};
Clock::time_point g_next_audit{};
// Listeners on the port seen at the last look, by socket inode: the pid
// found holding it (asked first next time, before a walk through /proc)
// and when an error line last named it (again at most once a minute while
// the same process holds it).
struct Seen {
    int pid = 0;
    bool searched = false;
    bool logged = false;
    Clock::time_point logged_at{};
};
std::map<unsigned long, Seen> g_seen;
// The tables could not be read: said once.
bool g_tables_said = false;
// The reported pid last found holding the port (-1: none).
int g_vouched_pid = -1;

int http_port() {
    VTQRSTD_INFO *info = rstd_getinfo();
    return info != nullptr ? info->http_port : 0;
}

// The front end's listening sockets, bound and held by the daemon for its
// whole life (close-on-exec: only the front end's child gets them, made
// inheritable between its fork and exec).
struct Held {
    int family;
    const char *addr;
    int fd = -1;
    unsigned long inode = 0;
    bool unusable = false;  // the address is not on this machine (no IPv6 loopback)
    int said_errno = 0;     // the last failure written for it
};
Held g_held[] = {{AF_INET, "127.0.0.1"}, {AF_INET6, "::1"}};
// The front end's environment entry that names the held descriptors ("3,4").
constexpr char kListenFdsName[] = "VTQRSTHTTP_LISTEN_FDS";
constexpr size_t kHeldMax = sizeof g_held / sizeof g_held[0];

bool held_inode(unsigned long inode) {
    for (const Held &h : g_held)
        if (h.fd >= 0 && h.inode == inode) return true;
    return false;
}

// Binds and listens on one address of the HTTP port; false with errno.
bool bind_one(Held &h, int port) {
    int fd = socket(h.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // A connection of an earlier front end in TIME_WAIT does not keep the
    // port from us; SO_REUSEADDR never lets another socket bind an address
    // that listens. No SO_REUSEPORT: nobody may share the port.
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_storage ss{};
    socklen_t len;
    if (h.family == AF_INET) {
        auto &a = reinterpret_cast<sockaddr_in &>(ss);
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, h.addr, &a.sin_addr);
        len = sizeof a;
    } else {
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        auto &a = reinterpret_cast<sockaddr_in6 &>(ss);
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET6, h.addr, &a.sin6_addr);
        len = sizeof a;
    }
    struct stat st {};
    if (bind(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0 || listen(fd, 511) != 0 || fstat(fd, &st) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return false;
    }
    h.fd = fd;
    h.inode = static_cast<unsigned long>(st.st_ino);
    return true;
}

// Takes every address of the HTTP port not held yet; true once all are
// held. An address that another socket holds is tried again at the next
// call; the IPv6 loopback is left out where the machine has none.
bool take_port() {
    const int port = http_port();
    bool all = true;
    for (Held &h : g_held) {
        if (h.fd >= 0 || h.unusable) continue;
        if (bind_one(h, port)) {
            RSTD_TRACE2(4, "http port(%d) on %s is held for the front end.", port, h.addr);
            h.said_errno = 0;
            continue;
        }
        int e = errno;
        if (h.family == AF_INET6 && (e == EAFNOSUPPORT || e == EADDRNOTAVAIL)) {
            RSTD_TRACE2(4, "no IPv6 loopback(errno=%d): http port(%d) on 127.0.0.1 only.", e, port);
            h.unusable = true;
            continue;
        }
        all = false;
        if (e != EADDRINUSE && e != h.said_errno)
            RSTD_TRACE2(1, "http port(%d) on %s cannot be taken(errno=%d).", port, h.addr, e);
        h.said_errno = e;
    }
    return all;
}

// The front end's reconnect interval, at least a second (as the front end
// takes it).
Clock::duration connect_interval() {
    VTQRSTD_INFO *info = rstd_getinfo();
    int s = info != nullptr ? info->authinterval : 1;
    return std::chrono::seconds(s > 0 ? s : 1);
}

bool look_due() {
    Clock::time_point now = Clock::now();
    if (now < g_next_look) return false;
    g_next_look = now + connect_interval();
    return true;
}

// While a front end of ours runs, the socket tables are read once a minute
// to name another listener beside it.
bool audit_due() {
    Clock::time_point now = Clock::now();
    if (now < g_next_audit) return false;
    g_next_audit = now + std::chrono::seconds(60);
    return true;
}

// The pid holding the listener (0: none found): the holder found before
// while it still holds it; otherwise one walk through /proc, whose "none"
// is kept for the listener's life.
int holder_of(const RSTD_LISTENER &l) {
    Seen &seen = g_seen[l.inode];
    if (seen.pid > 0 && rstd_pid_holds_socket(seen.pid, l.inode)) return seen.pid;
    if (seen.searched && seen.pid == 0) return 0;
    int h = rstd_socket_holder(l.inode, l.uid);
    if (h != seen.pid) seen = Seen{};  // another holder: named anew
    seen.pid = h;
    seen.searched = true;
    return h;
}

// Whether the listener is the front end this daemon vouches for.
bool vouched(const RSTD_LISTENER &l) {
    if (held_inode(l.inode)) return true;
    if (_http_child_running && _http_child > 0) {
        if (rstd_pid_holds_socket(_http_child, l.inode)) return true;
    }
    if (_fix_pid_flg && _http_pid > 0 && l.uid == geteuid() && rstd_pid_holds_socket(_http_pid, l.inode))
        return true;
    if (_http_child_running && _http_child > 0) {
        // a process the launched front end started
        int h = holder_of(l);
        return h > 0 && rstd_pid_in_tree(h, _http_child);
    }
    return false;
}

// One error line naming a listener that is not ours (rate-limited as above).
void log_holder(const RSTD_LISTENER &l, int holder, bool ours_runs) {
    Clock::time_point now = Clock::now();
    Seen &seen = g_seen[l.inode];
    if (seen.logged && now - seen.logged_at < std::chrono::seconds(60)) {
        RSTD_TRACE2(8, "http port(%d) is still held by uid %u.", http_port(), static_cast<unsigned>(l.uid));
        return;
    }
    seen.logged = true;
    seen.logged_at = now;
    char pid[24] = "unknown";
    if (holder > 0) std::snprintf(pid, sizeof pid, "%d", holder);
    if (ours_runs)
        RSTD_TRACE2(1, "http port(%d) is also held by a process that is not the front end(uid:%u pid:%s address:%s).",
                    http_port(), static_cast<unsigned>(l.uid), pid, l.addr);
    else
        RSTD_TRACE2(1,
                    "http port(%d) is held by a process that is not the front end(uid:%u pid:%s address:%s); "
                    "the front end is launched once the port is free.",
                    http_port(), static_cast<unsigned>(l.uid), pid, l.addr);
}

// What a look at the port found.
enum class PortLook {
    Free,     // nothing listens (or the tables cannot be read)
    Ours,     // every listener is the front end's
    Pending,  // a listener of our own user whose pid report has not shown it ours yet
    Foreign,  // a listener of another user, or one that a pid report did not vouch for
};

// Looks at every listener on the HTTP port; logs the ones that are not ours.
PortLook look_at_port(bool ours_runs) {
    std::vector<RSTD_LISTENER> ls;
    if (rstd_port_listeners(http_port(), &ls) != 0) {
        if (!g_tables_said)
            RSTD_TRACE2(1, "listening sockets of http port(%d) cannot be read.", http_port());
        g_tables_said = true;
        return PortLook::Free;
    }
    // forget the listeners that have gone
    for (auto it = g_seen.begin(); it != g_seen.end();) {
        bool present = false;
        for (const RSTD_LISTENER &l : ls) present = present || l.inode == it->first;
        it = present ? std::next(it) : g_seen.erase(it);
    }
    if (ls.empty()) return PortLook::Free;
    PortLook result = PortLook::Ours;
    for (const RSTD_LISTENER &l : ls) {
        if (vouched(l)) continue;
        if (l.uid == geteuid() && !_fix_pid_flg) {
            // a front end left running reports its pid once it is connected
            RSTD_TRACE2(8, "http port(%d) is held by a listener of uid %u; waiting for its pid report.", http_port(),
                        static_cast<unsigned>(l.uid));
            if (result == PortLook::Ours) result = PortLook::Pending;
            continue;
        }
        log_holder(l, holder_of(l), ours_runs);
        result = PortLook::Foreign;
    }
    return result;
}

struct ExecReport {
    int err;
    int retrycnt;
    int last;
};

// Logs what the child reported about failed exec tries.
void drain_reports() {
    if (_exec_report_fd < 0) return;
    ExecReport rep;
    for (;;) {
        ssize_t n = read(_exec_report_fd, &rep, sizeof rep);
        if (n == static_cast<ssize_t>(sizeof rep)) {
            if (rep.last)
                RSTD_TRACE2(1, "execvp retry over faild(ret=%d errno=%d retrycnt=%d).", -1, rep.err, rep.retrycnt);
            else
                RSTD_TRACE2(1, "execvp error(ret=%d errno=%d retrycnt=%d).", -1, rep.err, rep.retrycnt);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) {  // the child exec'ed or ended: nothing more comes
            close(_exec_report_fd);
            _exec_report_fd = -1;
        }
        return;
    }
}

void close_reports() {
    if (_exec_report_fd >= 0) close(_exec_report_fd);
    _exec_report_fd = -1;
}

// Candidate paths of "node" along the search path, made before the fork.
std::vector<std::string> node_candidates() {
    std::vector<std::string> out;
    const char *path = getenv("PATH");
    std::string p = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    for (;;) {
        size_t colon = p.find(':', start);
        std::string dir = p.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        out.push_back((dir.empty() ? std::string(".") : dir) + "/node");
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return out;
}

// The child: only async-signal-safe calls until exec or _exit.
[[noreturn]] void child_exec(const std::vector<char *> &paths, char *const argv[], char *const envp[],
                             const int *keep, size_t nkeep, int first_try, int tries, int interval, int report_fd,
                             pid_t parent) {
    // The front end ends with this daemon, however the daemon ends (a stop
    // signal, SIGKILL, a crash): the kernel sends it SIGTERM when its parent
    // dies. A parent that died before this line is seen by getppid. Only
    // system calls here (async-signal-safe).
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(255);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, SIGTERM);
    sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
    // The held listening sockets survive the exec (in this child only).
    for (size_t i = 0; i < nkeep; ++i)
        if (fcntl(keep[i], F_SETFD, 0) != 0) _exit(255);
    for (int cnt = first_try;; ++cnt) {
        int err = ENOENT;
        bool seen_eacces = false;
        for (char *p : paths) {
            if (p == nullptr) break;
            execve(p, argv, envp);
            if (errno == EACCES) seen_eacces = true;
            else if (errno != ENOENT && errno != ENOTDIR) err = errno;
        }
        if (seen_eacces && err == ENOENT) err = EACCES;
        bool last = cnt + 1 >= tries;
        if (report_fd >= 0) {
            ExecReport rep{err, cnt, last ? 1 : 0};
            ssize_t w = write(report_fd, &rep, sizeof rep);
            (void)w;
        }
        if (last) _exit(255);
        timespec ts{interval > 0 ? interval : 0, 0};
        while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
        }
    }
}

}  // namespace

extern "C" {

void rstd_http_set_skip(int skip) { skip_exec_http = skip ? 1 : 0; }

int rstd_http_health_chk(void) {
    char port[16];
    std::snprintf(port, sizeof port, "%d", http_port());
    RSTD_TRACE2(8, "wk_port for connect http server.(%s)", port);
    g_next_look = Clock::now() + connect_interval();
    int found = 0;
    if (!take_port()) {
        PortLook look = look_at_port(false);
        if (look == PortLook::Pending)
            RSTD_TRACE2(4, "http port(%s) is held by a process of this user; taken as the front end once its pid "
                           "report shows that it holds the port.", port);
        else
            g_wait_port = true;  // named above (or not bindable): tried again every connect interval
        found = 1;
    }
    RSTD_TRACE2(4, "<=");
    return found;
}

int rstd_exec_http_server(void) {
    RSTD_TRACE2(16, "=>");
    VTQRSTD_INFO *info = rstd_getinfo();
    if (info == nullptr) return RSTD_ERROR_HTTP_EXEC;
    auto num = [](long v) { return std::to_string(v); };
    std::vector<std::string> args = {
        "node",
        std::string(info->instpath) + "/bin/vtqrsthttp.js",
        num(info->method),
        info->jsloglevel,
        num(info->logsize),
        info->instpath,
        info->keyfile,
        info->crtfile,
        num(info->http_port),
        num(info->rstd_port),
        num(info->authto),
        num(info->authinterval),
        info->sockmode != 0 ? "127.0.0.1" : "::1",
        num(info->authretry),
        num(info->authrefusetime),
        num(info->logopeuse),
        info->logopepath,
        num(info->logopesize),
        info->logopename,
        num(info->logoperotate),
    };
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> cand = node_candidates();
    std::vector<char *> paths;
    for (auto &c : cand) paths.push_back(c.data());
    paths.push_back(nullptr);

    // The held sockets by number in the environment (the daemon's own
    // environment otherwise passes unchanged), made before the fork.
    int keep[kHeldMax];
    size_t nkeep = 0;
    std::string fds_entry = std::string(kListenFdsName) + "=";
    for (const Held &h : g_held) {
        if (h.fd < 0) continue;
        if (nkeep > 0) fds_entry += ",";
        fds_entry += std::to_string(h.fd);
        keep[nkeep++] = h.fd;
    }
    std::vector<char *> envp;
    const size_t name_len = std::strlen(kListenFdsName);
    for (char **e = environ; e != nullptr && *e != nullptr; ++e)
        if (!(std::strncmp(*e, kListenFdsName, name_len) == 0 && (*e)[name_len] == '=')) envp.push_back(*e);
    envp.push_back(fds_entry.data());
    envp.push_back(nullptr);

    int tries = info->httpretry;
    if (tries > 0 && !take_port()) {
        // Not every address of the port is the daemon's: a front end
        // launched now would leave the holder the clients of that address.
        // The holder is named, and the launch waits until the port is taken.
        look_at_port(false);
        close_reports();
        _http_child = -1;
        _http_child_running = false;
        _http_pid = -1;
        _fix_pid_flg = 0;
        g_wait_port = true;
        g_next_look = Clock::now() + connect_interval();
        RSTD_TRACE2(4, "<=");
        return 0;
    }
    for (int cnt = 0; cnt < tries; ++cnt) {
        int fds[2] = {-1, -1};
        if (pipe2(fds, O_CLOEXEC) != 0) fds[0] = fds[1] = -1;
        const pid_t self = getpid();
        pid_t pid = fork();
        if (pid < 0) {
            int e = errno;
            if (fds[0] >= 0) {
                close(fds[0]);
                close(fds[1]);
            }
            if (cnt + 1 < tries) {
                RSTD_TRACE2(1, "execvp error(ret=%d errno=%d retrycnt=%d).", 0, e, cnt);
                sleep(static_cast<unsigned>(info->httpinterval > 0 ? info->httpinterval : 0));
                continue;
            }
            RSTD_TRACE2(1, "execvp retry over faild(ret=%d errno=%d retrycnt=%d).", 0, e, cnt);
            RSTD_TRACE2(4, "<=");
            return RSTD_ERROR_HTTP_EXEC;
        }
        if (pid == 0)
            child_exec(paths, argv.data(), envp.data(), keep, nkeep, cnt, tries, info->httpinterval, fds[1], self);
        if (fds[1] >= 0) close(fds[1]);
        if (fds[0] >= 0) fcntl(fds[0], F_SETFL, O_NONBLOCK);
        close_reports();
        _exec_report_fd = fds[0];
        _http_pid = pid;
        _http_child = pid;
        _http_child_running = true;
        g_wait_port = false;
        g_next_audit = Clock::now() + std::chrono::seconds(5);
        RSTD_TRACE2(4, "fork() success.");
        RSTD_TRACE2(4, "<=");
        return 0;
    }
    RSTD_TRACE2(4, "<=");
    return RSTD_ERROR_HTTP_EXEC;
}

int rstd_http_server_monitor(void) {
    RSTD_TRACE2(16, "=>");
    drain_reports();
    int result;
    if (_http_child > 0) {
        // A front end this daemon launched (also a relaunch in the pid-check
        // mode) is watched as a child, so it is reaped when it ends.
        int st = 0;
        pid_t r = waitpid(_http_child, &st, WNOHANG);
        if (r < 0) {
            RSTD_TRACE2(1, "waitpid error(ret=%d errno=%d).", static_cast<int>(r), errno);
            result = RSTD_ERROR_PROC_MON;
        } else if (r == 0) {
            RSTD_TRACE2(8, "http/https server is still running.");
            // another listener beside it (on another address) is named
            if (audit_due()) look_at_port(true);
            result = 0;
        } else {
            _http_child_running = false;
            drain_reports();
            close_reports();
            if (WIFEXITED(st)) {
                RSTD_TRACE2(1, "http/https server exited with status of %d .", WEXITSTATUS(st));
                result = RSTD_ERROR_HTTP_EXITED;
            } else {
                result = 0;  // ended by a signal: collected; the next check relaunches
            }
        }
    } else if (g_wait_port || (skip_exec_http && !_fix_pid_flg)) {
        // Nothing of ours to watch yet: the port is held by another
        // process, or by one of our user that has not reported its pid.
        PortLook look = PortLook::Pending;
        if (look_due()) {
            if (take_port()) {
                look = PortLook::Free;
            } else {
                look = look_at_port(false);
                // nothing else listens, yet an address cannot be bound; or
                // only the daemon's own sockets with no pid report: wait
                if (look == PortLook::Free || (look == PortLook::Ours && (!_fix_pid_flg || _http_pid <= 0)))
                    look = PortLook::Pending;
            }
        }
        if (look == PortLook::Free) {
            RSTD_TRACE2(4, "http port(%d) is free; the front end is launched.", http_port());
            g_wait_port = false;
            result = rstd_exec_http_server();
        } else if (look == PortLook::Ours) {
            // a process of our user holds the port and reported its pid:
            // watched from now on as a front end found running
            g_wait_port = false;
            skip_exec_http = 1;
            g_vouched_pid = _http_pid;
            RSTD_TRACE2(4, "http port(%d) is held by the front end pid(%d).", http_port(), _http_pid);
            result = 0;
        } else {
            if (look == PortLook::Foreign) g_wait_port = true;
            RSTD_TRACE2(8, "non recv http/https server pid. skip to monitor.");
            result = RSTD_ERROR_HTTP_MON_SKIP;
        }
    } else if (skip_exec_http) {
        {
            RSTD_TRACE2(8, "http/https server pid(%d).", _http_pid);
            // A new pid report is looked at at once, then every interval.
            PortLook look = PortLook::Ours;
            if (_http_pid != g_vouched_pid || audit_due()) look = look_at_port(false);
            if (look == PortLook::Foreign) {
                // the reported process does not hold the port
                g_wait_port = true;
                g_vouched_pid = -1;
                result = RSTD_ERROR_HTTP_MON_SKIP;
            } else if (look == PortLook::Free) {
                RSTD_TRACE2(4, "http port(%d) is free; the front end is launched.", http_port());
                g_vouched_pid = -1;
                result = rstd_exec_http_server();
            } else if (_http_pid <= 0 || kill(_http_pid, 0) != 0) {
                RSTD_TRACE2(1, "http/https server exited.");
                result = RSTD_ERROR_HTTP_EXITED;
            } else {
                if (_http_pid != g_vouched_pid)
                    RSTD_TRACE2(4, "http port(%d) is held by the front end pid(%d).", http_port(), _http_pid);
                g_vouched_pid = _http_pid;
                RSTD_TRACE2(8, "http/https server is still running.\n");
                result = 0;
            }
        }
    } else {
        RSTD_TRACE2(1, "waitpid error(ret=%d errno=%d).", -1, ECHILD);
        result = RSTD_ERROR_PROC_MON;
    }
    RSTD_TRACE2(16, "<=");
    return result;
}

// SIGTERM to the front end; the result of the kill, 0 when none was sent.
int rstd_http_server_term(void) {
    int ret = 0;
    bool sent = false;
    if (_http_pid != -1) {
        sent = true;
        ret = kill(_http_pid, SIGTERM);
        if (ret == 0)
            RSTD_TRACE2(8, "send signal(SIGTERM) send to http/https server success.\n");
        else
            RSTD_TRACE2(8, "send signal(SIGTERM) send to http/https server faild(%d).\n", errno);
    }
    if (_http_child_running && _http_child != _http_pid) {
        if (kill(_http_child, SIGTERM) == 0)
            RSTD_TRACE2(8, "send signal(SIGTERM) send to http/https server success.\n");
        sent = true;
    }
    // Reap a launched front end that ends at once; one that does not is
    // left to end on its own.
    if (_http_child_running) {
        for (int i = 0; i < 40; ++i) {
            pid_t r = waitpid(_http_child, nullptr, WNOHANG);
            if (r != 0) {
                _http_child_running = false;
                break;
            }
            timespec ts{0, 50 * 1000 * 1000};
            nanosleep(&ts, nullptr);
        }
    }
    close_reports();
    (void)sent;
    return ret;
}

}  // extern "C"
