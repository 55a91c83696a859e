// vtq_jraw: keeps the Java resource agent running for its monitor through
// the script vtqjra_monitor.sh (start on the first pass and whenever the
// monitor's result is 191, stop on SIGUSR1) and keeps the monitor's alive
// tick fresh.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "hamonw.h"
#include "traceopen.h"
#include "trace.h"
#include "vtqipc.h"
#include "vtqxml.h"

namespace {

#define JRAW_MODULE "jraw"
#define JRAW_BIN "/ha/jra/bin/"
#define JRAW_CMD "vtqjra_monitor.sh"
#define JRAW_START " start "
#define JRAW_STOP " stop "

// Reads an integer setting. v is set again on failure, so the default is returned whatever the
// failed call left in it.
int getint(const std::string &path, int def) {
    int v = def;
    if (xml_getval(path.c_str(), VTQ_XMLTYPE_INT, &v, sizeof v) != 0) v = def;
    return v;
}

// Builds the shell line "exec <path> start <monitor>" with path and name quoted, so blanks in them
// do not split the arguments. exec makes the shell become the script instead of staying on as its
// parent. A line that does not fit is refused, never cut short.
int build_line(const PHAMONW_INFO info, const char *word, char *line, size_t size) {
    char qpath[HAMONW_CMDLINE_SIZE], qmon[HAMONW_CMDLINE_SIZE];
    if (hamonw_shquote(info->cmdpath, qpath, sizeof qpath) != 0) return HAMONW_ERR_INSTPATH;
    if (hamonw_shquote(info->monname, qmon, sizeof qmon) != 0) return HAMONW_ERR_INSTPATH;
    int n = snprintf(line, size, "exec %s%s%s", qpath, word, qmon);
    if (n < 0 || static_cast<size_t>(n) >= size) return HAMONW_ERR_INSTPATH;
    return 0;
}

}  // namespace

// Records the first signal and ignores later ones, so the way of stopping cannot change once
// chosen. It merely sets flags; hamonw_domonitor and hamonw_execcmd poll them and do the work.
void hamonw_sigh(int sig) {
    if (g_sig_usr1_flg != 0 || g_sig_other_flg != 0) return;
    if (sig == SIGUSR1)
        g_sig_usr1_flg = 1;
    else
        g_sig_other_flg = 1;
    g_sig = sig;
}

int hamonw_getprop(PHAMONW_INFO info) {
    HW_ENTER();
    int ret = xmllib_load_policy(g_type);
    if (ret != 0) {
        HW_TRACE(1, "xmllib_load_policy(%s) failed(%d).", g_type, ret);
        return HW_EXIT(HAMONW_ERR_XML);
    }
    std::string base = std::string("/root/monitor/") + g_type + "@" + info->monname;
    int stoptimeout = getint(base + "/polling/stoptimeout", 30);
    int margin = getint(base + "/margin", 1);
    // With the defaults this is 30 - 1 = 29, so the stop limit lies one margin below the
    // configured time.
    g_stopto = stoptimeout - margin;
    info->interval = getint(base + "/polling/interval", 60);
    HW_TRACE(8, "stopto    : %d", g_stopto);
    HW_TRACE(8, "interval  : %d", info->interval);
    ret = xmllib_unload_policy(g_type);
    if (ret != 0) HW_TRACE(1, "xmllib_unload_policy(%s) failed(%d), ignore.", g_type, ret);
    return HW_EXIT(0);
}

// Runs one command and waits for it. The script's exit code is traced but does not count as a
// failure: any normal exit gives 0, while death by a signal or a failed waitpid gives an error. A
// nonzero stopflag makes the wait ignore the signal flags, which are already set when the stop
// command runs and would otherwise have it killed at the first poll.
int hamonw_execcmd(PHAMONW_INFO info, const char *cmdline, int stopflag) {
    HW_ENTER();
    HW_TRACE(4, "command   : %s", cmdline);
    char *env = hamonw_mkenvblk(info);
    if (env == nullptr) {
        HW_TRACE(1, "make env block failed.");
        return HW_EXIT(HAMONW_ERR_ENVBLK);
    }
    // The signal flags are not cleared here: a stop recorded before the
    // command started still ends the agent at the next pass.
    pid_t pid = 0;
    int result = prcfork(cmdline, env, &pid);
    if (result != 0) {
        free(env);
        return HW_EXIT(result);
    }
    g_pid = pid;
    HW_TRACE(4, "pid:%d", pid);
    for (;;) {
        int status = 0;
        // WNOHANG lets the loop look at the signal flags about once a second while the command
        // runs; a plain wait could sit through them until the child ended.
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r < 0) {
            HW_TRACE(1, "waitpid(%s,pid=%d) failed(err:%d).", info->monname, pid, errno);
            result = HAMONW_ERR_WAITPID;
            break;
        }
        if (r == pid) {
            if (WIFSIGNALED(status)) {
                HW_TRACE(1, "process(%s,pid=%d) abnormal exit(err:%d).", info->monname, pid, WTERMSIG(status));
                result = HAMONW_ERR_SIGNALED;
            } else {
                HW_TRACE(4, "process(%s,pid=%d) exit(%d).", info->monname, pid, WEXITSTATUS(status));
                result = 0;
            }
            break;
        }
        if (stopflag == 0 && (g_sig_usr1_flg != 0 || g_sig_other_flg != 0)) {
            HW_TRACE(1, "process(%s,pid=%d) get signal(%d).", info->monname, pid, g_sig.load());
            prckill(g_pid);
            // The result is 0, not an error, so hamonw_domonitor does not leave its loop but
            // reaches the signal branch of the next pass.
            result = 0;
            break;
        }
        sleep(1);
    }
    g_pid = 0;
    free(env);
    return HW_EXIT(result);
}

// Each pass refreshes the alive tick, handles a recorded signal, runs the start command when due
// and waits out the interval. A signal ends the process with exit(0); an error from a start
// command or from get_monret breaks the loop and returns HAMONW_EXIT_JRAW.
int hamonw_domonitor(PHAMONW_INFO info) {
    HW_ENTER();
    char inst[HAMONW_PATH_SIZE];
    if (xmllib_get_installpath(inst, sizeof inst) != 0) {
        HW_TRACE(1, "can't get install path");
        return HW_EXIT(HAMONW_EXIT_JRAW);
    }
    int n = snprintf(info->cmdpath, sizeof info->cmdpath, "%s%s%s", inst, JRAW_BIN, JRAW_CMD);
    char start[HAMONW_CMDLINE_SIZE], stop[HAMONW_CMDLINE_SIZE];
    // Both command lines are built before the loop, so a path too long for the stop command is
    // found before anything is started.
    if (n < 0 || static_cast<size_t>(n) >= sizeof info->cmdpath || build_line(info, JRAW_START, start, sizeof start) != 0 ||
        build_line(info, JRAW_STOP, stop, sizeof stop) != 0) {
        HW_TRACE(1, "install path too long.");
        return HW_EXIT(HAMONW_EXIT_JRAW);
    }
    bool first = true;
    int err = 0;
    for (;;) {
        struct timespec passstart;
        // Taken at the top of the pass, so time spent in the start command counts towards the
        // interval: with 60 seconds and a start of 20, about 40 are left to wait. The monotonic
        // clock is not moved by changes of the system time.
        clock_gettime(CLOCK_MONOTONIC, &passstart);
        int r = mon_notifyHealth(JRAW_MODULE, info->monname);
        if (r != 0) HW_TRACE(1, "monitor health check faled.(ret=%d)", r);
        if (g_sig_usr1_flg != 0 || g_sig_other_flg != 0) {
            HW_TRACE(4, "get signal(%d)!", g_sig.load());
            if (g_sig_usr1_flg != 0) {
                HW_TRACE(4, "normal exit.");
                r = hamonw_execcmd(info, stop, 1);
                if (r != 0) HW_TRACE(1, "stop command failed(%d).", r);
            } else {
                hamonw_kill();
                HW_TRACE(4, "abnormal exit.");
            }
            xml_term();
            shmrm_term();
            // The trace is closed last because this line still writes to it.
            HW_TRACE(4, "exit(%d)", 0);
            traceclose();
            exit(0);
        }
        if (first) {
            first = false;
            if ((err = hamonw_execcmd(info, start, 0)) != 0) break;
            // Skips the result check, so a pending restart request cannot start the agent once
            // more before the stop.
            if (g_sig_usr1_flg != 0 || g_sig_other_flg != 0) continue;  // stopped at the next pass
        }
        int monret = 0;
        if ((err = get_monret(info->monname, &monret)) != 0) break;
        if (monret == HAMONW_RESTART_REQUEST) {
            HW_TRACE(4, "monitor(%s) result(%d), start again.", info->monname, monret);
            if ((err = hamonw_execcmd(info, start, 0)) != 0) break;
        }
        for (;;) {
            if (g_sig_usr1_flg != 0 || g_sig_other_flg != 0) break;
            struct timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            if (now.tv_sec - passstart.tv_sec >= info->interval) break;
            sleep(1);
        }
    }
    HW_TRACE(1, "monitoring ended(%d).", err);
    return HW_EXIT(HAMONW_EXIT_JRAW);
}

int main(int argc, char **argv) { return hamonw_main(argc, argv, JRAW_MODULE); }
