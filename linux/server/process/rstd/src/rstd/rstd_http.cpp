// The REST front end: health check at start, launch (with its tries), the
// check about once a second, and the stop. Nothing is logged in a child
// between fork and exec: a failed exec is reported to the daemon through a
// pipe and logged by the daemon at its next check.
#include <fcntl.h>
#include <netdb.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "rstd.h"
#include "trace.h"

namespace {

int skip_exec_http = 0;
// The front end this daemon launched last: watched with waitpid and reaped.
pid_t _http_child = -1;
bool _http_child_running = false;
// Read end of the launched child's exec-failure reports.
int _exec_report_fd = -1;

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
[[noreturn]] void child_exec(const std::vector<char *> &paths, char *const argv[], int first_try, int tries,
                             int interval, int report_fd, pid_t parent) {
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
    for (int cnt = first_try;; ++cnt) {
        int err = ENOENT;
        bool seen_eacces = false;
        for (char *p : paths) {
            if (p == nullptr) break;
            execv(p, argv);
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
    VTQRSTD_INFO *info = rstd_getinfo();
    char port[16];
    std::snprintf(port, sizeof port, "%d", info != nullptr ? info->http_port : 0);
    RSTD_TRACE2(8, "wk_port for connect http server.(%s)", port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo *res = nullptr;
    int g = getaddrinfo("localhost", port, &hints, &res);
    if (g != 0) {
        RSTD_TRACE2(1, "getaddrinfo() failed(%d %s).", g, gai_strerror(g));
        return 0;
    }
    int found = 0;
    for (addrinfo *a = res; a != nullptr; a = a->ai_next) {
        char text[INET6_ADDRSTRLEN] = "";
        const void *addr = a->ai_family == AF_INET6
                               ? static_cast<const void *>(&reinterpret_cast<sockaddr_in6 *>(a->ai_addr)->sin6_addr)
                               : static_cast<const void *>(&reinterpret_cast<sockaddr_in *>(a->ai_addr)->sin_addr);
        inet_ntop(a->ai_family, addr, text, sizeof text);
        RSTD_TRACE2(16, "try connect(%s %d).", text, static_cast<int>(a->ai_addrlen));
        int s = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (s < 0) {
            RSTD_TRACE2(1, "socket() failed(%d).", errno);
            break;
        }
        int c = connect(s, a->ai_addr, a->ai_addrlen);
        int e = errno;
        close(s);
        if (c != 0) {
            RSTD_TRACE2(1, "try connect NG(errno:%d).", e);
            continue;
        }
        RSTD_TRACE2(16, "try connect success(%s %d).", text, static_cast<int>(a->ai_addrlen));
        found = 1;
        break;
    }
    freeaddrinfo(res);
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

    int tries = info->httpretry;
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
        if (pid == 0) child_exec(paths, argv.data(), cnt, tries, info->httpinterval, fds[1], self);
        if (fds[1] >= 0) close(fds[1]);
        if (fds[0] >= 0) fcntl(fds[0], F_SETFL, O_NONBLOCK);
        close_reports();
        _exec_report_fd = fds[0];
        _http_pid = pid;
        _http_child = pid;
        _http_child_running = true;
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
    } else if (skip_exec_http) {
        if (!_fix_pid_flg) {
            RSTD_TRACE2(8, "non recv http/https server pid. skip to monitor.");
            result = RSTD_ERROR_HTTP_MON_SKIP;
        } else {
            RSTD_TRACE2(8, "http/https server pid(%d).", _http_pid);
            if (kill(_http_pid, 0) != 0) {
                RSTD_TRACE2(1, "http/https server exited.");
                result = RSTD_ERROR_HTTP_EXITED;
            } else {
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
