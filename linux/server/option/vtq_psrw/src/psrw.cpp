// vtq_psrw: keeps a process-resource monitor of the system-resource monitor
// daemon running through vtqsraadmin, starts it again when the monitor's
// result is 191, shuts the daemon down when its heartbeat file goes stale,
// and keeps the monitor's alive tick fresh.
#include <signal.h>
#include <sys/stat.h>
#include <sys/times.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "hamonw.h"
#include "rc_blk.h"
#include "traceopen.h"
#include "trace.h"
#include "vtqipc.h"
#include "vtqxml.h"

namespace {

// Runs an external admin command to start a monitor, then loops over two countdowns: one refreshes
// the alive tick and looks at the monitor's result, the other looks at the age of a heartbeat
// file. hamonw_getprop must run first, because it fills the info block, the stop timeout and the
// shared stall settings that hamonw_domonitor works from. Commands go through hamonw_execcmd,
// which waits for them while watching the timeout and the signal flags. hamonw_sigh only sets
// those flags; the loop acts on them, so the process leaves at a known point.
#define PSRW_MODULE "psrw"
#define PSRW_BIN "/ha/sra/bin/"
#define PSRW_CMD "vtqsraadmin"
// The option strings begin with a space because build_line appends them straight to the quoted
// command path.
#define PSRW_START " -c start"
#define PSRW_STOP " -c stop"
#define PSRW_MON " -m "
#define PSRW_SHUTDOWN " -c shutdown"
#define PSRW_STALL_FILE "/ha/sra/local/log/.hasrmd_heartbeat"

struct hamonw_stall_info {
    int stall_interval;
    int stall_timeout;
    char stall_fname[HAMONW_PATH_SIZE];
};
// Shared by hamonw_get_stall_info, which fills it, and by hamonw_stall_check and hamonw_domonitor,
// which read it. Until it is filled, the file name is empty and both times are 0.
hamonw_stall_info stall_check_info;

int getint(const std::string &path, int def) {
    int v = def;
    // The default is set again on failure, so a value the failed read may have left in v is not
    // used.
    if (xml_getval(path.c_str(), VTQ_XMLTYPE_INT, &v, sizeof v) != 0) v = def;
    return v;
}

// Checks a configured userlog: 0 or 5.
int check_userlog(const char *userlog) {
    size_t len = strlen(userlog);
    if (len == 0) return 0;
    // Requires an absolute path that does not end in a slash; "/" alone fails the second
    // condition.
    if (userlog[0] != '/' || userlog[len - 1] == '/') {
        HW_TRACE(1, "invalid userlog(%s).", userlog);
        return HAMONW_ERR_USERLOG;
    }
    std::string dir(userlog);
    size_t slash = dir.rfind('/');
    // "/var/log/mon.log" gives "/var/log". For "/mon.log" the only slash is at 0, where cutting
    // would leave an empty string, so the root is used.
    dir = slash == 0 ? "/" : dir.substr(0, slash);
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) {
        HW_TRACE(1, "stat(%s) failed(err:%d).", dir.c_str(), errno);
        return HAMONW_ERR_USERLOG;
    }
    if (!S_ISDIR(st.st_mode)) {
        HW_TRACE(1, "path(%s) is not directory.", dir.c_str());
        return HAMONW_ERR_USERLOG;
    }
    if (stat(userlog, &st) != 0) {
        // A log file that does not exist yet is accepted, since its directory has just been
        // checked.
        if (errno == ENOENT) return 0;
        HW_TRACE(1, "stat(%s) failed(err:%d).", userlog, errno);
        return HAMONW_ERR_USERLOG;
    }
    if (S_ISDIR(st.st_mode)) {
        HW_TRACE(1, "path(%s) is not file.", userlog);
        return HAMONW_ERR_USERLOG;
    }
    return 0;
}

// Builds "exec <cmdpath><words> -m <monitor>" with the path and the monitor
// name quoted for the shell: 0, or 13 when it does not fit. With "exec" the
// shell becomes the command, so stopping the shell stops the command.
int build_line(const PHAMONW_INFO info, const char *words, bool with_mon, char *line, size_t size) {
    char qpath[HAMONW_CMDLINE_SIZE], qmon[HAMONW_CMDLINE_SIZE];
    if (hamonw_shquote(info->cmdpath, qpath, sizeof qpath) != 0) return HAMONW_ERR_INSTPATH;
    if (hamonw_shquote(info->monname, qmon, sizeof qmon) != 0) return HAMONW_ERR_INSTPATH;
    int n = with_mon ? snprintf(line, size, "exec %s%s%s%s", qpath, words, PSRW_MON, qmon)
                     : snprintf(line, size, "exec %s%s", qpath, words);
    // snprintf returns the length the full text needs without the final null, so a result equal to
    // size already means that the line was cut.
    if (n < 0 || static_cast<size_t>(n) >= size) return HAMONW_ERR_INSTPATH;
    return 0;
}

}  // namespace

// The first signal wins: once either flag is set, later signals change nothing. SIGUSR1 leads
// hamonw_domonitor to run the stop command, while any other signal handled here leads it to
// hamonw_kill.
void hamonw_sigh(int sig) {
    if (g_sig_usr1_flg != 0 || g_sig_other_flg != 0) return;
    if (sig == SIGUSR1)
        g_sig_usr1_flg = 1;
    else
        g_sig_other_flg = 1;
    g_sig = sig;
}

// Called by hamonw_getprop between loading and unloading the policy, as the two times are read
// from it. Missing values become 60 seconds between checks and 600 seconds of allowed age; a path
// that does not fit the buffer is an error.
int hamonw_get_stall_info(const char *monname, const char *instpath) {
    HW_ENTER();
    memset(&stall_check_info, 0, sizeof stall_check_info);
    std::string base = std::string("/root/monitor/") + g_type + "@" + monname;
    stall_check_info.stall_interval = getint(base + "/parameters/stall_interval", 60);
    stall_check_info.stall_timeout = getint(base + "/parameters/stall_timeout", 600);
    int n = snprintf(stall_check_info.stall_fname, sizeof stall_check_info.stall_fname, "%s%s", instpath,
                     PSRW_STALL_FILE);
    if (n < 0 || static_cast<size_t>(n) >= sizeof stall_check_info.stall_fname) {
        HW_TRACE(1, "install path too long.");
        return HW_EXIT(HAMONW_ERR_INSTPATH);
    }
    HW_TRACE(8, "stall_fname    : %s", stall_check_info.stall_fname);
    HW_TRACE(8, "stall_interval : %d", stall_check_info.stall_interval);
    HW_TRACE(8, "stall_timeout  : %d", stall_check_info.stall_timeout);
    return HW_EXIT(0);
}

// -1 stale, 0 fresh, 1 file or clock not readable.
int hamonw_stall_check(void) {
    struct stat st;
    // The caller acts only on -1, so a missing heartbeat file does not cause a shutdown.
    if (stat(stall_check_info.stall_fname, &st) != 0) return 1;
    time_t now = time(nullptr);
    if (now == static_cast<time_t>(-1)) return 1;
    // The limit itself still counts as fresh: with a timeout of 600, an age of 600 gives 0 and 601
    // gives -1. A file time in the future gives a negative age and is fresh too.
    if (now - st.st_mtime > stall_check_info.stall_timeout) return -1;
    return 0;
}

int hamonw_getprop(PHAMONW_INFO info) {
    HW_ENTER();
    int ret = xmllib_load_policy(g_type);
    if (ret != 0) {
        HW_TRACE(1, "xmllib_load_policy(%s) failed(%d).", g_type, ret);
        return HW_EXIT(HAMONW_ERR_XML);
    }
    std::string base = std::string("/root/monitor/") + g_type + "@" + info->monname;
    int result = 0;
    // The block runs once; break leaves it on an error, so that the policy is unloaded on every
    // path after a successful load.
    do {
        if (xml_getval((base + "/parameters/userlog").c_str(), VTQ_XMLTYPE_STRING, info->userlog,
                       sizeof info->userlog) != 0)
            info->userlog[0] = '\0';
        if ((result = check_userlog(info->userlog)) != 0) break;
        int stoptimeout = getint(base + "/polling/stoptimeout", 30);
        int margin = getint(base + "/margin", 1);
        // The margin makes this process give up before the configured stop timeout: with the
        // defaults, 30 - 1 = 29.
        g_stopto = stoptimeout - margin;
        info->interval = getint(base + "/polling/interval", 60);
        info->timeout = getint(base + "/polling/timeout", 60);
        HW_TRACE(8, "userlog        : %s", info->userlog);
        HW_TRACE(8, "stopto         : %d", g_stopto);
        HW_TRACE(8, "interval       : %d", info->interval);
        HW_TRACE(8, "timeout        : %d", info->timeout);
        char inst[HAMONW_PATH_SIZE];
        if (xmllib_get_installpath(inst, sizeof inst) != 0) {
            HW_TRACE(1, "can't get install path");
            result = HAMONW_ERR_INSTPATH;
            break;
        }
        result = hamonw_get_stall_info(info->monname, inst);
    } while (false);
    ret = xmllib_unload_policy(g_type);
    // A failed unload is only logged and does not replace the result of reading the settings.
    if (ret != 0) HW_TRACE(1, "xmllib_unload_policy(%s) failed(%d), ignore.", g_type, ret);
    return HW_EXIT(result);
}

// Returns the command's exit status, an error code if it could not be started, waited for or
// finished in time, or 0 if a signal cut it short. A nonzero stopflag ignores the signal flags;
// the stop command needs this, as it runs only after a flag has been set.
int hamonw_execcmd(PHAMONW_INFO info, const char *cmdline, int stopflag) {
    HW_ENTER();
    HW_TRACE(4, "command   : %s", cmdline);
    char *env = hamonw_mkenvblk(info);
    if (env == nullptr) {
        HW_TRACE(1, "make env block failed.");
        return HW_EXIT(HAMONW_ERR_ENVBLK);
    }
    pid_t pid = 0;
    int result = prcfork(cmdline, env, &pid);
    if (result != 0) {
        free(env);
        return HW_EXIT(result);
    }
    if (info->userlog[0] == '\0') {
        g_pid = pid;
        HW_TRACE(4, "pid:%d", pid);
    } else {
        int cpid = 0;
        // With a userlog, g_pid follows the child of the started process and falls back to the
        // process itself if no child is found. The wait below is still on pid, so both may have to
        // be killed.
        g_pid = hamonw_getprccpid(pid, &cpid) == 0 ? static_cast<pid_t>(cpid) : pid;
        HW_TRACE(4, "pid:%d, cpid:%d", pid, static_cast<int>(g_pid));
    }
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        int status = 0;
        // Does not block, so the timeout and the signal flags are looked at about once a second.
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r < 0) {
            HW_TRACE(1, "waitpid(%s,pid=%d) failed(err:%d).", info->monname, pid, errno);
            result = HAMONW_ERR_WAITPID;
            break;
        }
        if (r == pid) {
            if (WIFSIGNALED(status)) {
                HW_TRACE(1, "process(%s,pid=%d) abnormal exit(err:%d).", info->monname, pid, WTERMSIG(status));
                // The started process is gone, but the child tracked in g_pid may still be
                // running.
                if (g_pid != pid) prckill(g_pid);
                result = HAMONW_ERR_SIGNALED;
            } else {
                result = WEXITSTATUS(status);
                HW_TRACE(4, "process(%s,pid=%d) exit(%d).", info->monname, pid, result);
            }
            break;
        }
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        // Uses the monotonic clock, so setting the system time does not affect it. Only whole
        // seconds are compared and the limit must be exceeded: a timeout of 60 fires at a
        // difference of 61.
        if (now.tv_sec - start.tv_sec > info->timeout) {
            HW_TRACE(1, "process(%s,pid=%d) timeout occurred.", info->monname, pid);
            prckill(pid);
            if (g_pid != pid) prckill(g_pid);
            result = HAMONW_ERR_TIMEOUT;
            break;
        }
        if (stopflag == 0 && (g_sig_usr1_flg != 0 || g_sig_other_flg != 0)) {
            HW_TRACE(1, "process(%s,pid=%d) get signal(%d).", info->monname, pid, g_sig.load());
            prckill(pid);
            if (g_pid != pid) prckill(g_pid);
            // An interruption is not a command failure. With 0 the caller does not leave its loop
            // for this, and the flags stay set for its own check.
            result = 0;
            break;
        }
        sleep(1);
    }
    g_pid = 0;
    free(env);
    return HW_EXIT(result);
}

// Leaves in two ways: a stop signal ends the process here with exit(0), while an error returns
// HAMONW_EXIT_PSRW to the caller.
int hamonw_domonitor(PHAMONW_INFO info) {
    HW_ENTER();
    char inst[HAMONW_PATH_SIZE];
    if (xmllib_get_installpath(inst, sizeof inst) != 0) {
        HW_TRACE(1, "can't get install path");
        return HW_EXIT(HAMONW_EXIT_PSRW);
    }
    int n = snprintf(info->cmdpath, sizeof info->cmdpath, "%s%s%s", inst, PSRW_BIN, PSRW_CMD);
    if (n < 0 || static_cast<size_t>(n) >= sizeof info->cmdpath) {
        HW_TRACE(1, "install path too long.");
        return HW_EXIT(HAMONW_EXIT_PSRW);
    }
    char start[HAMONW_CMDLINE_SIZE], stop[HAMONW_CMDLINE_SIZE], shutdown[HAMONW_CMDLINE_SIZE];
    if (build_line(info, PSRW_START, true, start, sizeof start) != 0 ||
        build_line(info, PSRW_STOP, true, stop, sizeof stop) != 0 ||
        build_line(info, PSRW_SHUTDOWN, false, shutdown, sizeof shutdown) != 0) {
        HW_TRACE(1, "install path too long.");
        return HW_EXIT(HAMONW_EXIT_PSRW);
    }
    // Both countdowns begin at 0, so the first pass does both checks without waiting.
    long chk = 0, stall = 0;
    bool first = true;
    int err = 0;
    for (;;) {
        time_t passstart = time(nullptr);
        if (g_sig_usr1_flg != 0 || g_sig_other_flg != 0) {
            HW_TRACE(4, "get signal(%d)!", g_sig.load());
            if (g_sig_usr1_flg != 0) {
                HW_TRACE(4, "normal exit.");
                // The 1 is needed because the flag that led here is still set; with 0 the command
                // would be killed while it runs.
                int r = hamonw_execcmd(info, stop, 1);
                if (r != 0) HW_TRACE(1, "stop command failed(%d).", r);
            } else {
                hamonw_kill();
                HW_TRACE(4, "abnormal exit.");
            }
            // exit() does not return to the caller, so the libraries and the trace are closed here
            // first.
            xml_term();
            shmrm_term();
            HW_TRACE(4, "exit(%d)", 0);
            traceclose();
            exit(0);
        }
        if (chk <= 0) {
            clock_t tick = xmllib_times(nullptr);
            if (tick == static_cast<clock_t>(-1)) {
                HW_TRACE(1, "xmllib_times() failed(ret:-1). continued...");
            } else {
                int r = shmrm_setmonalive(PSRW_MODULE, info->monname, tick);
                if (r != 0) HW_TRACE(1, "shmrm_setmonalive() failed(ret:%d). continued...", r);
            }
            if (first) {
                first = false;
                // Any nonzero exit status of the start command ends the monitoring, as does a
                // failure to run it.
                if ((err = hamonw_execcmd(info, start, 0)) != 0) break;
            }
            int monret = 0;
            if ((err = get_monret(info->monname, &monret)) != 0) break;
            if (monret == HAMONW_RESTART_REQUEST) {
                HW_TRACE(4, "monitor(%s) result(%d), start again.", info->monname, monret);
                if ((err = hamonw_execcmd(info, start, 0)) != 0) break;
            }
            chk = info->interval;
        }
        if (stall <= 0) {
            if (hamonw_stall_check() == -1) {
                HW_TRACE(1, "stall abnormal exit.");
                if ((err = hamonw_execcmd(info, shutdown, 0)) != 0) break;
            }
            stall = stall_check_info.stall_interval;
        }
        // The time spent on commands counts against both countdowns, so a slow command does not
        // push back the next checks by its full length. A negative difference, after the clock was
        // set back, is ignored.
        time_t took = time(nullptr) - passstart;
        if (took > 0) {
            chk -= took;
            stall -= took;
        }
        // Wait second by second until the nearer countdown has run out.
        for (;;) {
            bool sig = false;
            // Ten waits of 100 ms make one second, so a signal is noticed within about a tenth of
            // it.
            for (int i = 0; i < 10; ++i) {
                if (g_sig_usr1_flg != 0 || g_sig_other_flg != 0) {
                    sig = true;
                    break;
                }
                usleep(100 * 1000);
            }
            if (sig) break;
            // The test comes before the decrement: with chk 3 and stall 60, the fourth second
            // finds chk at 0 and ends the wait with chk -1 and stall 56.
            if (chk <= 0) {
                --chk;
                --stall;
                break;
            }
            --chk;
            // Taken before the decrement, as for chk: stall 2 and chk 10 end after three seconds
            // with stall -1 and chk 7.
            bool stall_done = stall <= 0;
            --stall;
            if (stall_done) break;
        }
    }
    // Reached only through a break with a nonzero err. That code goes to the trace, and the caller
    // gets the same exit code for every cause.
    HW_TRACE(1, "monitoring ended(%d).", err);
    return HW_EXIT(HAMONW_EXIT_PSRW);
}

int main(int argc, char **argv) { return hamonw_main(argc, argv, PSRW_MODULE); }
