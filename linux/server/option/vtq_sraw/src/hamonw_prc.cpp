// Monitor-wrapper framework: the commands a wrapper runs (environment block,
// start through /bin/sh, stop with a grace time) and the /proc lookups.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hamonw.h"
#include "rc_blk.h"
#include "traceopen.h"
#include "trace.h"
#include "vtq_proc.h"

int hamonw_pidw(pid_t pid) {
    if (kill(pid, 0) == 0) {
        HW_TRACE(4, "pid %d:alive", pid);
        return 0;
    }
    int err = errno;
    if (err == ESRCH)
        HW_TRACE(2, "process(%d) not found.", pid);
    else
        HW_TRACE(1, "kill(%d) failed(err:%d).", pid, err);
    return HAMONW_ERR_NOPROC;
}

namespace {

bool all_digits(const char *s) {
    if (*s == '\0') return false;
    for (; *s != '\0'; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

}  // namespace

int hamonw_parse_ppid(char *buf, const char *what, int *ppid) {
    // "<pid> (<comm>) <state> <ppid> ..."
    char *close_paren = strrchr(buf, ')');
    if (close_paren == nullptr || close_paren[1] != ' ') {
        HW_TRACE(1, "can't get ppid(%s).", what);
        return HAMONW_ERR_PPID;
    }
    char *state = close_paren + 2;
    char *blank = strchr(state, ' ');
    if (blank == nullptr) {
        HW_TRACE(1, "can't get ppid(%s).", what);
        return HAMONW_ERR_PPID;
    }
    char *num = blank + 1;
    char *end = strchr(num, ' ');
    if (end == nullptr) {
        HW_TRACE(1, "can't get ppid(%s).", what);
        return HAMONW_ERR_PPID;
    }
    *end = '\0';
    errno = 0;
    char *stop = nullptr;
    long v = strtol(num, &stop, 10);
    if (errno != 0 || stop == num || *stop != '\0' || v < 0 || v > 0x7fffffffL) {
        HW_TRACE(1, "strtol(%s) failed(err:%d).", num, errno);
        return HAMONW_ERR_PPID;
    }
    *ppid = static_cast<int>(v);
    return 0;
}

namespace {

// Reads /proc/<pid>/stat (at most 1023 bytes) and takes the parent pid: the
// second field after the command name, which ends at the line's last ')'.
// 0, or 14 with the failure logged at `level`.
int read_ppid(pid_t pid, int *ppid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        HW_TRACE(1, "open(%s) failed(err:%d).", path, errno);
        return HAMONW_ERR_PPID;
    }
    char buf[1024];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    int err = errno;
    close(fd);
    if (n < 0) {
        HW_TRACE(1, "read(%s) failed(err:%d).", path, err);
        return HAMONW_ERR_PPID;
    }
    buf[n] = '\0';
    return hamonw_parse_ppid(buf, path, ppid);
}

}  // namespace

int hamonw_getprcppid(pid_t pid, int *ppid) {
    HW_ENTER();
    return HW_EXIT(read_ppid(pid, ppid));
}

int hamonw_getprccpid(pid_t pid, int *cpid) {
    HW_ENTER();
    struct dirent **names = nullptr;
    int n = scandir("/proc", &names, nullptr, alphasort);
    if (n < 0) {
        HW_TRACE(1, "scandir() failed(err:%d).", errno);
        return HW_EXIT(HAMONW_ERR_PROC);
    }
    int result = HAMONW_ERR_NOPROC;
    for (int i = 0; i < n; ++i) {
        const char *name = names[i]->d_name;
        if (result != 0 && all_digits(name) && atol(name) != static_cast<long>(pid)) {
            int pp = 0;
            if (read_ppid(static_cast<pid_t>(atol(name)), &pp) == 0 && pp == static_cast<int>(pid)) {
                *cpid = atoi(name);
                result = 0;
            }
        }
        free(names[i]);
    }
    free(names);
    if (result != 0) HW_TRACE(2, "ppid(%d) not found.", static_cast<int>(pid));
    return HW_EXIT(result);
}

char *hamonw_mkenvblk(PHAMONW_INFO info) {
    HW_ENTER();
    std::string dir(info->cmdpath);
    size_t slash = dir.rfind('/');
    if (slash == std::string::npos)
        dir.clear();
    else if (slash == 0)
        dir = "/";
    else
        dir.resize(slash);
    char *env = blkenvalloc();
    if (env == nullptr) {
        HW_TRACE(1, "blkenvalloc() failed(err:%d).", errno);
        HW_EXIT(0);
        return nullptr;
    }
    size_t need = static_cast<size_t>(blksize(env));
    for (char *e = blkstrhead(env); e != nullptr; e = blkstrnext(e))
        if (strncasecmp(e, "PATH=", 5) == 0) need += dir.size() + 1;
    char *blk = static_cast<char *>(calloc(need, 1));
    if (blk == nullptr) {
        HW_TRACE(1, "calloc(env:%d) failed(err:%d).", static_cast<int>(need), errno);
        blkenvfree(env);
        HW_EXIT(0);
        return nullptr;
    }
    for (char *e = blkstrhead(env); e != nullptr; e = blkstrnext(e)) {
        int ret;
        if (strncasecmp(e, "PATH=", 5) == 0) {
            std::string work = "PATH=" + dir + ":" + (e + 5);
            ret = blkstrcat(blk, need, work.c_str());
        } else {
            ret = blkstrcat(blk, need, e);
        }
        if (ret != 0) {  // cannot happen: the block was sized for every entry
            HW_TRACE(1, "blkstrcat() failed.");
            free(blk);
            blkenvfree(env);
            HW_EXIT(0);
            return nullptr;
        }
    }
    blkenvfree(env);
    HW_EXIT(1);
    return blk;
}

void fdclose(void) {
    // async-signal-safe: no allocation, no stdio
#ifdef SYS_close_range
    if (syscall(SYS_close_range, 3U, ~0U, 0U) == 0) return;
#endif
    struct rlimit rl;
    long max = 1024;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) max = static_cast<long>(rl.rlim_cur);
    if (max > 65536) max = 65536;
    for (long fd = 3; fd < max; ++fd) close(static_cast<int>(fd));
}

int prcfork(const char *cmdline, const char *env, pid_t *pid) {
    HW_ENTER();
    namespace proc = vtq::proc;
    // "/bin/sh -c" with the command line as the wrapper built it; a group of
    // its own; only 0, 1 and 2 inherited; default signal handling and an
    // empty mask (every signal, not only 1 to 30: nothing a shell needs
    // differs); the block's environment, else the inherited one.
    proc::Spec spec;
    spec.argv = {"/bin/sh", "-c", cmdline};
    if (env != nullptr) {
        spec.clear_env = true;
        spec.env = proc::env_from_list(env);
        if (spec.env.size() >= HAMONW_MAXENV) {
            HW_TRACE(1, "too many envs(%d).", static_cast<int>(spec.env.size()));
            return HW_EXIT(HAMONW_ERR_MANYENV);
        }
    }
    spec.group = proc::Group::own;
    spec.exec_fail_code = 255;
    proc::Child child;
    int rc = proc::start(spec, &child);
    if (rc != 0 && child.pid() < 0) {
        HW_TRACE(1, "fork() failed(err:%d).", rc);
        return HW_EXIT(HAMONW_ERR_FORK);
    }
    if (rc != 0) {
        // The shell could not be run: the child ended with 255 and is reaped
        // already, so there is no process whose end the caller could wait for.
        HW_TRACE(1, "execve(/bin/sh) failed(err:%d).", rc);
        return HW_EXIT(HAMONW_ERR_FORK);
    }
    usleep(100 * 1000);
    // The caller waits for the shell itself (waitpid) and stops it with prckill.
    *pid = child.release();
    return HW_EXIT(0);
}

void prckill(pid_t pid) {
    HW_ENTER();
    if (pid == 0 || hamonw_pidw(pid) != 0) {
        HW_EXIT_VOID();
        return;
    }
    if (kill(pid, SIGTERM) == 0)
        HW_TRACE(4, "kill(%d, SIGTERM) success.", pid);
    else
        HW_TRACE(1, "kill(%d, SIGTERM) failed(err:%d).", pid, errno);
    for (int i = 0; i < g_stopto; ++i) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r < 0) {
            HW_TRACE(8, "waitpid(pid=%d) failed(err:%d).", pid, errno);
            if (kill(pid, 0) != 0 && errno == ESRCH) {
                HW_EXIT_VOID();
                return;
            }
        } else if (r == pid) {
            HW_TRACE(4, "exit wait child process(pid=%d).", pid);
            HW_EXIT_VOID();
            return;
        }
        sleep(1);
    }
    HW_TRACE(1, "kill(%d, SIGTERM) timeout!", pid);
    if (kill(pid, SIGKILL) == 0)
        HW_TRACE(4, "kill(%d, SIGKILL) success.", pid);
    else
        HW_TRACE(1, "kill(%d, SIGKILL) failed(err:%d).", pid, errno);
    // A child of ours is reaped for sure (SIGKILL cannot be held off for
    // long); for any other process waitpid fails at once.
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    HW_EXIT_VOID();
}

void hamonw_kill(void) {
    HW_ENTER();
    if (g_pid != 0) {
        int ppid = 0;
        hamonw_getprcppid(g_pid, &ppid);
        prckill(g_pid);
        if (ppid != 0 && ppid != static_cast<int>(getpid())) prckill(static_cast<pid_t>(ppid));
    }
    HW_EXIT_VOID();
}

int hamonw_shquote(const char *text, char *out, size_t size) {
    std::string q = "'";
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p == '\'')
            q += "'\\''";
        else
            q += *p;
    }
    q += "'";
    if (q.size() + 1 > size) return -1;
    memcpy(out, q.c_str(), q.size() + 1);
    return 0;
}
