// vtqdbridge: the log bridge daemon of one server (aw_bridge.h). Started by
// the process monitor; tells it that it is ready with SIGUSR1 and ends on
// SIGUSR1.
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "aw_bridge.h"

int main() {
    aw_loginit();
    for (int sig = 1; sig <= 30; ++sig) {
        switch (sig) {
        case SIGILL:
        case SIGABRT:
        case SIGFPE:
        case SIGKILL:
        case SIGSEGV:
        case SIGTERM:
        case SIGCHLD:
        case SIGSTOP:
            if (sig != SIGKILL && sig != SIGSTOP) signal(sig, SIG_DFL);
            break;
        default:
            signal(sig, SIG_IGN);
        }
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    int r = pthread_sigmask(SIG_BLOCK, &set, nullptr);
    if (r != 0) AW_LOG(AW_LOG_ERR, "pthread_sigmask() failed (ret=%d)", r);
    r = awl_checkmonp();
    if (r == AW_ERR_MONPCHILD) {
        AW_LOG(AW_LOG_ERR, "parent is not monp");
        aw_logterm();
        return AW_ERR_MONPCHILD;
    }
    if (r != 0) AW_LOG(AW_LOG_ERR, "awl_checkmonp() failed(ret:%d)", r);
    r = aw_init();
    if (r != 0) {
        AW_LOG(AW_LOG_ERR, "aw_init() failed(ret:%d)", r);
        aw_logterm();
        return r;
    }
    int result = 0;
    pid_t parent = getppid();
    if (parent <= 1) {
        // init, or 0: a parent outside our pid namespace (kill() would hit
        // our whole process group); there is no monitor to tell
        AW_LOG(AW_LOG_ERR, "no parent to send SIGUSR1 to (ppid=%d)", static_cast<int>(parent));
        result = AW_ERR_OTHER;
    } else if (kill(parent, SIGUSR1) != 0) {
        AW_LOG(AW_LOG_ERR, "kill(SIGUSR1) failed (errno=%d)", errno);
        result = AW_ERR_OTHER;
    } else {
        AW_LOG(AW_LOG_INFO, "sent SIGUSR1 to monp (pid=%d)", static_cast<int>(parent));
        awl_waitusr1();
    }
    aw_term();
    aw_logterm();
    return result;
}
