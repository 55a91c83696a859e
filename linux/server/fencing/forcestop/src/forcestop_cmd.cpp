// Script runner of the forced-stop command: runs one fencing script through
// the shell with its environment block, keeps its pid and start time in the
// node table while it runs, and logs its standard error when it fails.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "forcestop.h"
#include "forcestop_errlines.h"
#include "rc_blk.h"
#include "rc_prc.h"
#include "vtqipc.h"

int forcestop_nomem_retry = 0;
int forcestop_nomem_interval = 0;

extern "C" void forcestop_set_nomem(int retry, int interval_ms) {
    forcestop_nomem_retry = retry;
    forcestop_nomem_interval = interval_ms;
    // The shared child helper retries a failed fork with these.
    rc_nomem_retry = retry < 0 ? 0 : retry;
    rc_nomem_interval = interval_ms < 0 ? 0 : interval_ms;
}

namespace {

using Clock = std::chrono::steady_clock;
using forcestop::ErrLines;

// Reads what is readable on fd; false at its end or on an error.
bool drain(int fd, ErrLines &lines) {
    char buf[8192];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            lines.add(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        return false;
    }
}

void log_lines(const ErrLines &lines, int level) {
    for (const auto &l : lines.head) FST_TRACE(level, "msg=%s", l.c_str());
    if (lines.dropped > 0) FST_TRACE(level, "msg=[... %zu lines dropped ...]", lines.dropped);
    for (const auto &l : lines.tail) FST_TRACE(level, "msg=%s", l.c_str());
}

void clear_record(const char *target, int mode) {
    int ret = shmnm_setfstrscpid(target, mode, 0, 0);
    if (ret != 0) FST_TRACE(1, "shmnm_setfstrscpid() failed(%d).", ret);
}

}  // namespace

extern "C" time_t get_proc_start_time(pid_t index) {
    errno = 0;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(index));
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        errno = ESRCH;
        return 0;
    }
    char buf[1029] = {0};
    ssize_t n = read(fd, buf, 1028);
    close(fd);
    if (n <= 0) {
        errno = ESRCH;
        return 0;
    }
    buf[n] = '\0';
    // The second field (the command name) is in parentheses and may hold
    // blanks: count the fields after its closing parenthesis.
    char *p = std::strrchr(buf, ')');
    if (p == nullptr) return 0;
    int field = 2;
    char *save = nullptr;
    for (char *tok = strtok_r(p + 1, " ", &save); tok != nullptr; tok = strtok_r(nullptr, " ", &save)) {
        if (++field == 22) {
            errno = 0;
            char *end = nullptr;
            unsigned long long v = std::strtoull(tok, &end, 10);
            if (errno != 0 || end == tok || *end != '\0') return 0;
            return static_cast<time_t>(v);
        }
    }
    return 0;
}

extern "C" int forcestop_exec_check_proc(pid_t pid, time_t starttime) {
    if (starttime == 0) {
        // The start time was not known when the script began: the record
        // is judged by its pid alone, so that a gone script never blocks
        // the target for good.
        FST_TRACE(4, "process(pid:%d) time is not found.", static_cast<int>(pid));
        if (pid > 0 && kill(pid, 0) == 0) {
            FST_TRACE(4, "process(pid:%d) is active.", static_cast<int>(pid));
            return 21;
        }
        FST_TRACE(1, "process(pid:%d) is gone.", static_cast<int>(pid));
        return 15;
    }
    time_t now = get_proc_start_time(pid);
    if (now == 0) FST_TRACE(1, "get_proc_start_time() failed.");
    if (now == starttime) {
        FST_TRACE(4, "process(pid:%d, time:%lu) is active.", static_cast<int>(pid),
                  static_cast<unsigned long>(starttime));
        return 21;
    }
    FST_TRACE(1, "start time is not equal.(time:%lu)", static_cast<unsigned long>(now));
    return 15;
}

extern "C" int forcestop_exec_check_proc_run(int mode, const char *target, pid_t *pid) {
    pid_t rpid = 0;
    time_t start = 0;
    if (pid != nullptr) *pid = 0;
    int ret = shmnm_getfstrscpid(target, mode, &rpid, &start);
    if (ret != 0) {
        FST_TRACE(1, "shmnm_getfstrscpid() failed(%d).", ret);
        return 4;
    }
    if (pid != nullptr) *pid = rpid;
    if (rpid == 0) {
        FST_TRACE(8, "not exist pid(mode:%d, %d).", mode, static_cast<int>(rpid));
        return 0;
    }
    FST_TRACE(4, "pid is %d.(mode:%d)", static_cast<int>(rpid), mode);
    int result = forcestop_exec_check_proc(rpid, start);
    if (result != 21) clear_record(target, mode);
    return result;
}

extern "C" void forcestop_exec_log(int fd, int level) {
    ErrLines lines;
    drain(fd, lines);
    lines.finish();
    log_lines(lines, level);
    close(fd);
}

extern "C" int forcestop_exec_cmd(const char *args, int mode, const char *target, const char *envs) {
    if (args == nullptr) {
        FST_TRACE(1, "Invalid arguments.");
        return -1;
    }
    FST_TRACE(8, "script for forced stop starting.");
    pid_t pid = -1;
    int errfd = -1;
    if (prcfork_pipestderr(args, envs, &pid, &errfd) != 0) {
        FST_TRACE(1, "prcfork failed(%#x).", static_cast<unsigned>(-1));
        return 99;
    }
    int fl = fcntl(errfd, F_GETFL);
    if (fl < 0 || fcntl(errfd, F_SETFL, fl | O_NONBLOCK) < 0)
        FST_TRACE(2, "fcntl() failed. (%d:%s)", errno, std::strerror(errno));

    time_t start = get_proc_start_time(pid);
    if (start == 0) FST_TRACE(1, "get_proc_start_time() failed(pid=%d).", static_cast<int>(pid));
    bool recorded = false;
    int sret = shmnm_setfstrscpid(target, mode, pid, start);
    if (sret == 0)
        recorded = true;
    else
        FST_TRACE(1, "shmnm_setfstrscpid() failed(%d).", sret);

    // Wait for the script (no time limit of its own) and read its standard
    // error meanwhile; then read on for a bounded time, since a process the
    // script left behind may hold the pipe open.
    ErrLines lines;
    bool open_err = true;
    int status = 0;
    int result = 0;
    bool ended = false;
    while (!ended) {
        pid_t w = waitpid(pid, &status, WNOHANG);
        if (w == pid) {
            ended = true;
            break;
        }
        if (w < 0 && errno != EINTR) {
            FST_TRACE(1, "waitpid(%d) failed(%d).", static_cast<int>(pid), errno);
            result = 99;
            break;
        }
        if (open_err) {
            struct pollfd pfd {errfd, POLLIN, 0};
            if (poll(&pfd, 1, 100) > 0) open_err = drain(errfd, lines);
        } else {
            usleep(100 * 1000);
        }
    }
    if (ended) {
        auto until = Clock::now() + std::chrono::milliseconds(FORCESTOP_ERR_GRACE_MS);
        while (open_err) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0) break;
            struct pollfd pfd {errfd, POLLIN, 0};
            int pr = poll(&pfd, 1, static_cast<int>(left));
            if (pr < 0 && errno == EINTR) continue;
            if (pr <= 0) break;
            open_err = drain(errfd, lines);
        }
        lines.finish();
    }
    close(errfd);

    int exitcode = 0;
    if (ended) {
        if (WIFEXITED(status)) {
            exitcode = WEXITSTATUS(status);
            if (exitcode == 0) {
                FST_TRACE(4, "scirpt(%s) OK.", args);
                result = 0;
            } else {
                FST_TRACE(1, "scirpt(%s) NG.(exit=%d)", args, exitcode);
                result = 5;
                log_lines(lines, 2);
            }
        } else {
            FST_TRACE(1, "scirpt(%s) is aborted.(exit=%#x)", args, static_cast<unsigned>(status));
            result = 99;
        }
    }
    if (recorded) clear_record(target, mode);
    FST_TRACE(4, "exit code is %d.", exitcode);
    return result;
}
