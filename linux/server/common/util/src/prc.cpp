// Running a shell command in a child, and stopping a child.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "rc_blk.h"
#include "rc_prc.h"
#include "rc_utillog.h"

int rc_nomem_retry = 0;
int rc_nomem_interval = 0;

namespace {

enum class Kind { plain, siginit, pipestderr };

void sleep_ms(int ms) {
    if (ms > 0) usleep(static_cast<useconds_t>(ms) * 1000);
}

pid_t fork_with_retry(const char *cmdline) {
    pid_t pid = fork();
    if (pid >= 0) return pid;
    RC_COMMON_LOG(1, "fork(1st) failed(%d).", errno);
    for (int i = 0; i < rc_nomem_retry; ++i) {
        sleep_ms(rc_nomem_interval);
        pid = fork();
        if (pid >= 0) return pid;
        RC_COMMON_LOG(1, "fork(retry:%d) failed(%d).", i, errno);
    }
    RC_COMMON_LOG(1, "fork(%s) retry over(%d).", cmdline, rc_nomem_retry);
    return -1;
}

int run(Kind kind, const char *cmdline, const char *env, pid_t *pid, int *errfd) {
    if (cmdline == nullptr || pid == nullptr) return -1;
    // Everything the child needs is prepared before the fork: after it only
    // async-signal-safe calls are made.
    std::vector<char *> envp;
    if (env != nullptr) {
        int n = blkstrnum(env);
        if (n > RC_PRCFORK_MAXENV) {
            RC_COMMON_LOG(1, "too many envs(%d).", n);
            errno = ENOMEM;
            return -1;
        }
        for (char *p = blkstrhead(const_cast<char *>(env)); p != nullptr; p = blkstrnext(p)) envp.push_back(p);
        envp.push_back(nullptr);
    }
    char *argv[] = {const_cast<char *>("/bin/sh"), const_cast<char *>("-c"), const_cast<char *>(cmdline), nullptr};

    int pfd[2] = {-1, -1};
    if (kind == Kind::pipestderr) {
        if (errfd == nullptr) return -1;
        if (pipe2(pfd, O_CLOEXEC) != 0) {
            RC_COMMON_LOG(1, "pipe failed.(err=%d)", errno);
            return -1;
        }
    }

    pid_t child = fork_with_retry(cmdline);
    if (child < 0) {
        if (kind == Kind::pipestderr) {
            close(pfd[0]);
            close(pfd[1]);
        }
        return -1;
    }
    if (child == 0) {
        fdclose();
        if (kind == Kind::siginit) {
            sigset_t set;
            sigemptyset(&set);
            for (int s = 1; s <= 30; ++s) sigaddset(&set, s);
            sigprocmask(SIG_UNBLOCK, &set, nullptr);
            struct sigaction sa;
            std::memset(&sa, 0, sizeof sa);
            sa.sa_handler = SIG_DFL;
            for (int s = 1; s <= 30; ++s) sigaction(s, &sa, nullptr);
        }
        if (kind == Kind::pipestderr) {
            close(pfd[0]);
            if (pfd[1] != STDERR_FILENO) {
                dup2(pfd[1], STDERR_FILENO);
                close(pfd[1]);
            } else {
                fcntl(STDERR_FILENO, F_SETFD, 0);
            }
        }
        setpgid(0, 0);
        if (env != nullptr)
            execve("/bin/sh", argv, envp.data());
        else
            execv("/bin/sh", argv);
        _exit(127);
    }
    *pid = child;
    if (kind == Kind::pipestderr) {
        close(pfd[1]);
        *errfd = pfd[0];
    }
    RC_COMMON_LOG(kind == Kind::siginit ? 4 : 8, "fork(%d,%s) OK", static_cast<int>(child), cmdline);
    return 0;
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
