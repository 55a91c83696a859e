// Resident agent frame: what differs from the one-shot frame (see
// vtqresident.h). Compiled together with frame.cpp and agentlog.cpp built
// with VTQ_RESIDENT_FRAME into the library vtqresident.
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <sys/stat.h>
#include <sys/times.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vtqipc.h"
#include "vtqmci.h"
#include "vtqresident.h"
#include "vtq_thread.h"
#include "vtqxml.h"

// The settings record keeps its declared layout: integers first, then the
// strings.
static_assert(offsetof(DATABASE_MON_CFG, strdbname) == 19 * sizeof(int));
// With a 4-byte int strdbname starts at 19 * 4 = 76 and stroraclehome at 76 + 2048 = 2124. Adding,
// removing or resizing a field before it stops the build here.
static_assert(offsetof(DATABASE_MON_CFG, stroraclehome) == 19 * sizeof(int) + 8 * 256);
static_assert(offsetof(DATABASE_MON_CFG, strdatasource) == sizeof(DATABASE_MON_CFG) - 256 - 2);
static_assert(sizeof(DATABASE_MON_CFG) == 6560);

// InitFunc clears it and sets waystart to -1; the branches for waystart 0 and 1 stay off until
// ReadConfig has run.
DATABASE_MON_CFG gconfig;
// Result that WriteShmrmRes publishes; notice_rm and set_monpid store into it.
volatile int gmonstatus = 0;
int gratio = 1;
// Stop flag for both signals, despite its name. SleepUnlessStopped polls it.
volatile sig_atomic_t gsigterm_flg = 0;
// 1 only while shmrm and shmcm are both attached through InitFunc; ExitFunc detaches both or
// neither by it.
int gshmattachflg = 0;
// Pid of the process that ran InitFunc. ExitFunc compares it with getpid() to tell that process
// from a forked child.
pid_t gparentpid = 0;
void *ghPerfLog = nullptr;
LOG_PERF_INFO gPerfInfo;
pthread_mutex_t gmut_log = PTHREAD_MUTEX_INITIALIZER;
// While it is 1, LogTrace also fills the detail queue of a waystart 1 monitor, and ExitFunc
// destroys gmut_log.
volatile int gmut_start = 0;

namespace {

// Status texts the signal handlers copy (made before the handlers are set,
// so the handlers only copy bytes).
char g_sigterm_text[SHMBUF_SIZE];
char g_sigusr1_text[SHMBUF_SIZE];
// The signal that was accepted, 0 until then. The handler stores it for LogAcceptedSignal, which
// does the logging later.
volatile sig_atomic_t g_signo = 0;
// Makes ExitFunc work once per process. A child forked before the exit starts with its own false
// copy and so does its own cleanup.
bool g_exited = false;

// Plain byte loop without library calls, so the signal handler may use it. It writes at most
// SHMBUF_SIZE bytes including the final NUL, and dst has to be that large.
void copy_text(char *dst, const char *src) {
    size_t i = 0;
    for (; i + 1 < SHMBUF_SIZE && src[i] != '\0'; ++i) dst[i] = src[i];
    dst[i] = '\0';
}

extern "C" void resident_sig_handler(int sig) {
    if (sig != SIGTERM && sig != SIGUSR1) return;
    // Only the first of the two is handled. The handler runs with both
    // blocked and only the main thread takes them (every other thread is
    // started with both blocked), so they come one after the other; the
    // lock-free exchange keeps one winner even so.
    static std::atomic<int> taken{0};
    if (taken.exchange(1) != 0) return;
    gsignalflag = 1;
    g_signo = sig;
    if (sig == SIGTERM) {
        // ExitFunc writes the detail queue to its file when glogdetail is set, so a stop by
        // SIGTERM leaves the detail log behind. SIGUSR1 does not change the setting.
        glogdetail = 1;
        copy_text(gshmbuf, g_sigterm_text);
    } else {
        copy_text(gshmbuf, g_sigusr1_text);
    }
    // Raised after the text and g_signo, which are what gets reported once a loop has seen this
    // flag.
    gsigterm_flg = 1;
}

// Cancellation off while the log library holds its locks.
class NoCancel {
public:
    // A cancel request that arrives meanwhile stays pending until cancellation is enabled again.
    // Keeping the old state lets guards nest: an inner one restores "disabled", not "enabled".
    NoCancel() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_); }
    ~NoCancel() {
        int dummy;
        // The old state goes into a dummy because POSIX does not promise that a null pointer is
        // accepted there.
        pthread_setcancelstate(old_, &dummy);
    }

private:
    int old_ = PTHREAD_CANCEL_ENABLE;
};

// With ginstallpath "/opt/x", type "a" and monitor "m1" this gives "/opt/x/log/vtq_a.m1.err".
// IsOldError keeps the last message in that file.
std::string errfile(const char *type, const char *monitor) {
    return std::string(ginstallpath) + "/log/vtq_" + type + "." + monitor + ".err";
}

}  // namespace

// The texts are formatted before sigaction, because a signal may arrive as soon as the handler is
// set. InitFunc calls this before the log is open, so trace lines from here are dropped on the
// first run.
extern "C" int SetSignal(void) {
    VTQ_ENTRY();
    std::snprintf(g_sigterm_text, sizeof g_sigterm_text, MSG_SIGTERM, SIGTERM);
    std::snprintf(g_sigusr1_text, sizeof g_sigusr1_text, MSG_SIGUSR1, SIGUSR1);
    struct sigaction sa;
    // Also leaves sa_flags at 0, so without SA_RESTART a stop signal makes a blocking call such as
    // usleep return early.
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = resident_sig_handler;
    sigemptyset(&sa.sa_mask);
    // Both signals are blocked while the handler runs, so neither can cut into the text copy of
    // the other.
    sigaddset(&sa.sa_mask, SIGTERM);
    sigaddset(&sa.sa_mask, SIGUSR1);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGUSR1, &sa, nullptr);
    // A write to a closed connection then fails with EPIPE instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR1);
    // A blocked signal mask is inherited through fork and exec, so the parent may have left these
    // two blocked. This has to follow sigaction: a pending signal is delivered at once and would
    // otherwise meet the default action and end the process.
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    VTQ_EXIT(0);
    return 0;
}

// Threads have to be started through this call to keep the handler on the main thread, which
// resident_sig_handler counts on.
extern "C" int CreateThreadWithoutStopSignals(pthread_t *thread, const pthread_attr_t *attr, void *(*fn)(void *),
                                              void *arg) {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGUSR1);
    return vtq_thread_create_blocking(thread, attr, fn, arg, &stop);
}

// The handlers cannot log; the loop that sees the stop flag calls this once.
extern "C" void LogAcceptedSignal(void) {
    static std::atomic<bool> done{false};
    // g_signo is tested first, so a call made before any signal does not use up the single report.
    // The exchange lets one thread log when several see the flag together.
    if (g_signo == 0 || done.exchange(true)) return;
    if (g_signo == SIGTERM) {
        VTQ_TRACE(1, "accept SIGTERM signal(%d)", SIGTERM);
    } else {
        VTQ_TRACE(1, "accept SIGUSR1 signal(%d)", SIGUSR1);
        VTQ_TRACE(1, "gsigterm_flg ON");
    }
}

// Returns 1 when a stop was asked for, otherwise 0 after the full time. Sleeps in steps of 100 ms,
// so 3 seconds are 30 looks at the flag and a thread that gets no signal itself still notices
// within about one step. Zero or negative seconds only report the flag.
extern "C" int SleepUnlessStopped(int seconds) {
    for (int i = 0; i < seconds * 10; ++i) {
        if (gsigterm_flg) return 1;
        usleep(100000);
    }
    // Catches a stop that came during the last step.
    return gsigterm_flg ? 1 : 0;
}

// As the one-shot frame's LogTrace: the line, "[<monitor>]" in front, is
// composed once for two places (trace log and detail log), so it keeps its
// buffer rather than handing fmt to log_vwrite.
extern "C" int LogTrace(int level, const char *file, int line, const char *func, const char *fmt, ...) {
    // Until QebLogOpen has run there is no log, and the line is dropped without touching errno.
    if (ghtrace == nullptr) return VTQ_RET_INTERNAL;
    NoCancel nc;
    // Saved and put back, so a trace placed between a failing call and the code that reads errno
    // does not change the result.
    int saved = errno;
    char message[2048];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(message, sizeof message, fmt, ap);
    va_end(ap);
    char composed[2048];
    // Monitor "m1" and message "ok" give "[m1]ok". Both buffers hold 2047 characters, so longer
    // lines are cut.
    std::snprintf(composed, sizeof composed, "[%s]%s", gmonname, message);
    // Passed through "%s", since a percent sign inside the finished text must not be read as a
    // format again.
    log_write(ghtrace, level, 0, file, line, func, "%s", composed);
    int rc = 0;
    // waystart 0 always feeds the detail queue, waystart 1 only while gmut_start is 1, and the
    // initial -1 never does. The return value is that of the queue write; the result of log_write
    // is not passed on.
    if (gconfig.waystart == 0 || (gconfig.waystart == 1 && gmut_start == 1))
        rc = memlog_write_mem(level, file, line, func, composed);
    errno = saved;
    return rc;
}

// eid decides how many arguments are read and of which type, so a caller must match the case
// exactly; va_arg with another type is undefined. An eid without a case writes nothing and returns
// 0.
extern "C" int LogTraceEvent(const char *file, int line, const char *func, int eid, ...) {
    if (ghtrace == nullptr) return VTQ_RET_INTERNAL;
    NoCancel nc;
    va_list ap;
    va_start(ap, eid);
    int rc = 0;
    switch (eid) {
    case 171: {
        const char *name = va_arg(ap, const char *);
        // The caller has to pass real unsigned long long values here: a variadic call does not
        // widen a plain int to that type.
        unsigned long long t = va_arg(ap, unsigned long long);
        unsigned long long e = va_arg(ap, unsigned long long);
        int pct = va_arg(ap, int);
        rc = log_write(ghtrace, LOG_LEVEL_EVENT, eid, file, line, func, nullptr, name, t, e, pct);
        break;
    }
    case 181:
    case 183: {
        const char *a = va_arg(ap, const char *);
        const char *b = va_arg(ap, const char *);
        rc = log_write(ghtrace, LOG_LEVEL_EVENT, eid, file, line, func, nullptr, a, b);
        break;
    }
    case 182: {
        const char *a = va_arg(ap, const char *);
        rc = log_write(ghtrace, LOG_LEVEL_EVENT, eid, file, line, func, nullptr, a);
        break;
    }
    default:
        break;
    }
    va_end(ap);
    return rc;
}

// Counts by walking the list, and a null queue gives 0. No lock is taken, so the caller has to
// keep the queue from changing meanwhile.
extern "C" int memlog_count(LogQueue *queue) {
    int n = 0;
    for (LOGMSGPtr p = queue ? queue->front : nullptr; p != nullptr; p = p->next) ++n;
    return n;
}

// pattern is used as a format with a single %s for the monitor name, so gmonname must be set
// before. Each failure returns VTQ_RET_INIT; the code from xmllib is found only in the trace and
// in gshmbuf.
extern "C" int GetCfgValue(const char *pattern, int type, void *value, int *size) {
    VTQ_ENTRY();
    char path[1024];
    // Pattern "/root/monitor/a@%s/parameters/b" with monitor "m1" becomes
    // "/root/monitor/a@m1/parameters/b".
    std::snprintf(path, sizeof path, pattern, gmonname);
    VTQ_TRACE(16, "config value path: %s", path);
    int rc = xmllib_get_value(path, type, value, size);
    if (rc != 0) {
        VTQ_TRACE(1, "xmllib_get_value(%s) failed. (ret=%d)", path, rc);
        SetShmbuf(MSG_GET_CONFIG_ERROR, rc);
        rc = VTQ_RET_INIT;
    } else if (type == VTQ_XMLTYPE_STRING) {
        // The value goes into the trace in full. GetParamUser therefore reads the password
        // straight from xmllib and not through this function.
        VTQ_TRACE(8, "%s=%s", path, static_cast<const char *>(value));
    } else {
        // All types other than string are traced as an int, so value has to point to one.
        VTQ_TRACE(8, "%s=%d", path, *static_cast<int *>(value));
    }
    VTQ_EXIT(rc);
    return rc;
}

// Returns the password ready for use, already unpacked where encrypwd asks for it. user is filled
// before the password is read, so it may hold a name even when the call fails.
extern "C" int GetParamUser(const char *type, const char *monitor, char *user, int usersize, char *password,
                            int passwordsize) {
    VTQ_ENTRY();
    // Cleared up front, so the early returns below leave an empty password and not the caller's
    // old bytes.
    if (passwordsize > 0) std::memset(password, 0, passwordsize);
    char path[1024];
    std::snprintf(path, sizeof path, "/root/monitor/%s@%s/parameters/username", type, monitor);
    int size = usersize;
    int rc = xmllib_get_value(path, VTQ_XMLTYPE_STRING, user, &size);
    if (rc != 0) {
        VTQ_TRACE(1, "read username error(ret=%d)", rc);
        SetShmbuf(MSG_GET_CONFIG_ERROR, rc);
        VTQ_EXIT(VTQ_RET_INIT);
        return VTQ_RET_INIT;
    }
    VTQ_TRACE(8, "username=%s", user);
    char stored[527] = "";
    std::snprintf(path, sizeof path, "/root/monitor/%s@%s/parameters/password", type, monitor);
    // Set again before each read, because the size goes in by pointer and the last call may have
    // changed it.
    size = sizeof stored;
    rc = xmllib_get_value(path, VTQ_XMLTYPE_STRING, stored, &size);
    if (rc != 0) {
        VTQ_TRACE(1, "read password error(ret=%d)", rc);
        SetShmbuf(MSG_GET_CONFIG_ERROR, rc);
        VTQ_EXIT(VTQ_RET_INIT);
        return VTQ_RET_INIT;
    }
    // An empty password is a valid setting: success with an empty result, without looking at
    // encrypwd or calling WarnOpenConfig.
    if (stored[0] == '\0') {
        VTQ_EXIT(0);
        return 0;
    }
    WarnOpenConfig();
    int enc = 0;
    size = sizeof enc;
    std::snprintf(path, sizeof path, "/root/monitor/%s@%s/parameters/encrypwd", type, monitor);
    rc = xmllib_get_value(path, VTQ_XMLTYPE_INT, &enc, &size);
    // A configuration without encrypwd counts as 0, a password stored as it is. Any other read
    // error is a failure, so that a packed password is not handed out as a plain one.
    if (rc == VTQ_XMLERR_NOTEXIST_PATH || (rc == 0 && enc == 0)) {
        std::snprintf(password, passwordsize, "%s", stored);
        rc = 0;
    } else if (rc == 0) {
        rc = mci_unpack_pwd(stored, password, passwordsize);
        if (rc != 0) {
            VTQ_TRACE(1, "unpack password error(ret=%d): %s", rc, mci_strerror(rc));
            SetShmbuf(MSG_GET_CONFIG_ERROR, rc);
            rc = VTQ_RET_INIT;
        }
    } else {
        VTQ_TRACE(1, "read encrypwd error(ret=%d)", rc);
        SetShmbuf(MSG_GET_CONFIG_ERROR, rc);
        rc = VTQ_RET_INIT;
    }
    std::memset(stored, 0, sizeof stored);
    VTQ_EXIT(rc);
    return rc;
}

// Returns 1 when message equals the one recorded last, 0 when it is new or the file cannot be
// opened. If the file holds "disk full|3", "disk full" returns 1 and changes nothing, while "net
// down" returns 0 and leaves "net down|3". An empty file gets "net down|0".
extern "C" int IsOldError(const char *type, const char *monitor, const char *message) {
    // No message counts as old, and the recorded one is kept.
    if (message == nullptr || *message == '\0') return 1;
    std::string path = errfile(type, monitor);
    // "a+" creates a missing file and writes at its end. After ftruncate to 0 the end is the
    // start, so the new record replaces the old one without a seek.
    FILE *fp = std::fopen(path.c_str(), "a+");
    if (fp == nullptr) {
        VTQ_TRACE(1, "open temp file error(%d)", errno);
        return 0;
    }
    char line[1024] = "";
    std::rewind(fp);
    bool have = std::fgets(line, 1023, fp) != nullptr;
    if (have) line[std::strcspn(line, "\n")] = '\0';
    int rc = 0;
    if (!have || line[0] == '\0') {
        VTQ_TRACE(1, "new error occured.(msg-in: %s)", message);
        std::string out = std::string(message) + "|0";
        if (ftruncate(fileno(fp), 0) == 0) std::fputs(out.c_str(), fp);
        VTQ_TRACE(4, "new error occured.(msg-out: %s)", out.c_str());
    } else {
        // The first bar ends the message, so a message must not contain one itself if it is to be
        // recognised next time.
        char *bar = std::strchr(line, '|');
        std::string second;
        if (bar != nullptr) {
            *bar = '\0';
            const char *p = bar + 1;
            // The part after the bar, up to the first white space, is carried over unchanged to
            // the record of the next message.
            second.assign(p, std::strcspn(p, " \t\r\n\v\f"));
        }
        VTQ_TRACE(4, "strLastErr:%s ", line);
        if (std::strcmp(line, message) != 0) {
            VTQ_TRACE(1, "new error occured.(msg: %s)", message);
            std::string out = std::string(message) + "|" + second;
            if (ftruncate(fileno(fp), 0) == 0) std::fputs(out.c_str(), fp);
        } else {
            VTQ_TRACE(4, "old occured(msg: %s)", message);
            rc = 1;
        }
    }
    std::fclose(fp);
    return rc;
}

// Opens the library and fills the pointers listed in DllFunc, a table ended by an empty name. It
// stops at the first symbol that fails: pointers set before stay set and gplib stays open until
// TermLib.
extern "C" int InitLib(void) {
    VTQ_TRACE(8, "define _API_FUNC");
    std::string msg;
    int rc = 0;
    if (glibpath[0] == '\0') {
        VTQ_TRACE(1, "library file path is empty");
        msg = "library file path is empty";
        rc = VTQ_RET_INIT;
    } else if ((gplib = dlopen(glibpath, RTLD_LAZY | RTLD_NODELETE)) == nullptr) {
        // RTLD_NODELETE: a driver manager or driver that leaves threads or
        // exit handlers behind is never unmapped under them.
        const char *e = dlerror();
        msg = e ? e : "";
        VTQ_TRACE(1, "dlopen(%s) error: %s", glibpath, msg.c_str());
        rc = VTQ_RET_INIT;
    } else {
        // Clears an older error, so the text read after a failed dlsym belongs to that lookup.
        dlerror();
        for (DLLFUNC *row = DllFunc; row->name[0] != '\0'; ++row) {
            void *sym = dlsym(gplib, row->name);
            const char *e = sym == nullptr ? dlerror() : nullptr;
            // A null address alone is no error, since a symbol may have that value; only a dlerror
            // text makes the lookup fail.
            if (sym == nullptr && e != nullptr) {
                msg = e;
                VTQ_TRACE(1, "dlsym(%s) error: %s", row->name, msg.c_str());
                rc = VTQ_RET_INIT;
                break;
            }
            *row->func = sym;
            VTQ_TRACE(8, "dlsym(%s) ok", row->name);
        }
    }
    if (rc != 0) SetShmbuf(MSG_CANNOT_OPEN_LIBRARY, glibpath, msg.c_str());
    return rc;
}

extern "C" int TermLib(void) {
    if (gplib != nullptr) {
        dlclose(gplib);
        // Reset so that a second call does nothing.
        gplib = nullptr;
    }
    return 0;
}

// *ratio is set to at least 1 on every path, also when an error is returned, so a caller may
// ignore the result, as InitFunc does. If the table is not attached yet, it is attached and read
// once more.
extern "C" int GetRatio(int *ratio) {
    int r = 1, period = 0;
    int rc = shmcm_getratio(&r, &period);
    if (rc != 0 && rc != SHMCM_ERR_NOTINIT) {
        VTQ_TRACE(1, "shmcm_getratio error(%d)", rc);
        r = 1;
    }
    if (rc == SHMCM_ERR_NOTINIT) {
        int a = shmcm_attach();
        if (a != 0) {
            VTQ_TRACE(1, "shmcm_attach error(%d)", a);
            *ratio = 1;
            return a;
        }
        rc = shmcm_getratio(&r, &period);
        if (rc != 0) {
            VTQ_TRACE(1, "shmcm_getratio error(%d)", rc);
            r = 1;
        }
    }
    VTQ_TRACE(8, "shmcm_getratio ratio(%d)", r);
    if (r <= 0) r = 1;
    *ratio = r;
    return rc;
}

// Turns clock ticks into seconds: 250 ticks at 100 per second give 2.5. If sysconf gives no usable
// rate, 100 is assumed.
extern "C" double get_time(void) {
    clock_t t = xmllib_times(nullptr);
    long hz = sysconf(_SC_CLK_TCK);
    return static_cast<double>(t) / static_cast<double>(hz > 0 ? hz : 100);
}

// Signal 0 delivers nothing and only tests whether the process exists and may be signalled. A
// child that has ended but was not waited for still counts as alive. Without permission the result
// is an error too, so PrcKill leaves such a process alone.
extern "C" int dba_pidw(pid_t pid) {
    if (kill(pid, 0) == 0) {
        VTQ_TRACE(4, "pid %d:alive", static_cast<int>(pid));
        return 0;
    }
    if (errno == ESRCH) VTQ_TRACE(2, "process(%d) not found.", static_cast<int>(pid));
    else VTQ_TRACE(1, "kill(%d) failed(err:%d).", static_cast<int>(pid), errno);
    return VTQ_RET_INTERNAL;
}

// Confirms that pid still runs the expected program, as pids are reused. Only the file name is
// compared: a link to "/opt/x/bin/agent" matches the name "agent".
extern "C" int check_pid(const char *name, pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/exe", static_cast<int>(pid));
    struct stat st;
    if (stat(path, &st) != 0) {
        VTQ_TRACE(1, "stat error cmdline=(%s)", path);
        return -1;
    }
    char target[1024];
    ssize_t n = readlink(path, target, sizeof target - 1);
    // A failed readlink becomes an empty target, which the test of base below turns into -1.
    if (n < 0) n = 0;
    target[n] = '\0';
    const char *slash = std::strrchr(target, '/');
    const char *base = slash ? slash + 1 : target;
    if (*base == '\0') {
        VTQ_TRACE(1, "strlen error str:%s", target);
        return -1;
    }
    if (std::strcmp(base, name) == 0) {
        VTQ_TRACE(4, "pname:%s str:%s", name, base);
        return 0;
    }
    VTQ_TRACE(1, "strcmp error pname:%s", name);
    return -1;
}

// Sends SIGTERM, waits about 5 seconds in steps of one, then sends SIGKILL. Works for children and
// for other processes, and returns without a result.
extern "C" void PrcKill(const char *name, pid_t pid) {
    // Pid 0 has to be sorted out first, because kill() would take it as the caller's whole process
    // group.
    if (pid == 0 || dba_pidw(pid) != 0 || check_pid(name, pid) != 0) return;
    if (kill(pid, SIGTERM) == 0) VTQ_TRACE(4, "kill(%d, SIGTERM) success.", static_cast<int>(pid));
    else VTQ_TRACE(1, "kill(%d, SIGTERM) failed(err:%d).", static_cast<int>(pid), errno);
    for (int i = 0; i < 5; ++i) {
        pid_t w = waitpid(pid, nullptr, WNOHANG);
        // waitpid fails for a process that is not a child of this one; kill with signal 0 then
        // tells whether it has gone.
        if (w < 0 && kill(pid, 0) != 0) return;
        if (w == pid) {
            VTQ_TRACE(4, "exit wait child process(pid=%d).", static_cast<int>(pid));
            return;
        }
        sleep(1);
    }
    VTQ_TRACE(1, "kill(%d, SIGTERM) timeout!", static_cast<int>(pid));
    if (kill(pid, SIGKILL) == 0) VTQ_TRACE(4, "kill(%d, SIGKILL) success.", static_cast<int>(pid));
    else VTQ_TRACE(1, "kill(%d, SIGKILL) failed(err:%d).", static_cast<int>(pid), errno);
    // Collects a killed child so that no zombie remains; for a process that is not a child it
    // returns at once.
    waitpid(pid, nullptr, 0);
}

// The position in the table is the code, so the order must not change. Codes from 100 up share the
// names: 5 and 105 both give "CONNECT_ERR", while 113 and 200 fall outside and give "other error".
extern "C" const char *GetMsg(int result) {
    static const char *const names[] = {"SUCCESS",      "INIT_ERR",     "GET_CONFIG_INFO_ERR",
                                        "PARAM_ERR",    "API_ERR",      "CONNECT_ERR",
                                        "AUTHORITY_ERR", "SQL_EXECUTE_ERR", "ACCESS_ERR",
                                        "ACK_DATA_EXCEPTION_ERR", "NOT_ROOT_ERR", "TIMEOUT_ERR",
                                        "INSTALL_PATH_ERR"};
    int n = result >= 100 ? result - 100 : result;
    if (n >= 0 && n <= 12) return names[n];
    return "other error";
}

// Sorts a result into 2 for 1 to 99 and 200 to 202, 1 for 100 to 192, and 0 for everything else,
// which includes 193 to 199 and negative values. LogPerformEnd words them Failure, Warning and
// Success.
extern "C" int checkStatus(int result) {
    if ((result >= 1 && result <= 99) || (result >= 200 && result <= 202)) return 2;
    if (result >= 100 && result <= 192) return 1;
    return 0;
}

// Opens ghPerfLog. LogPerformStart then fills gPerfInfo, LogPerformEnd writes the record from
// both, and LogPerformTerm closes the handle.
extern "C" int LogPerformInit(const char *module) {
    int rc = log_util_perf_init(&ghPerfLog, module, LOG_PERF_KIND_MONITOR);
    if (rc != 0) {
        VTQ_TRACE(1, "log_util_perf_init error(%d)", rc);
        return VTQ_RET_INIT;
    }
    return 0;
}

extern "C" int LogPerformStart(void) {
    int rc = log_util_perf_start(&gPerfInfo, 0, nullptr);
    if (rc != 0) {
        VTQ_TRACE(1, "log_util_perf_start error(%d)", rc);
        return VTQ_RET_INIT;
    }
    return 0;
}

extern "C" int LogPerformEnd(const char *monitor, int result) {
    const char *word = "Success";
    int c = checkStatus(result);
    // Tested before the class, which would otherwise name a timeout by its number range alone.
    if (result == VTQ_RET_TIMEOUT) word = "Timeout";
    else if (c == 2) word = "Failure";
    else if (c == 1) word = "Warning";
    int rc = log_util_perf_end(ghPerfLog, &gPerfInfo, monitor, "Monitor", word, result, 0, nullptr);
    if (rc != 0) {
        VTQ_TRACE(1, "log_util_perf_end error(%d)", rc);
        return VTQ_RET_INIT;
    }
    return 0;
}

extern "C" int LogPerformTerm(void) {
    int rc = log_util_perf_term(ghPerfLog);
    // Dropped even when the call failed, so the old handle is not used again.
    ghPerfLog = nullptr;
    if (rc != 0) {
        VTQ_TRACE(1, "log_util_perf_term error(%d)", rc);
        return VTQ_RET_INTERNAL;
    }
    return 0;
}

// Success and timeout get their fixed text here; any other result keeps the text the failing step
// put into gshmbuf. Results in the warning range are stored as VTQ_RET_INIT.
extern "C" int notice_rm(int result) {
    if (result == 0) SetShmbuf(MSG_SUCCESS);
    else if (result == VTQ_RET_TIMEOUT) SetShmbuf(MSG_TIMEOUT);
    gmonstatus = (result >= VTQ_RET_WARN_MIN && result <= VTQ_RET_WARN_MAX) ? VTQ_RET_INIT : result;
    return 0;
}

extern "C" int WriteShmrmRes(void) {
    VTQ_ENTRY();
    // Passes the status through notice_rm once more, so that text and code fit together before
    // they are published.
    notice_rm(gmonstatus);
    // The tables are addressed by monitor name, so without one there is nothing to write and that
    // is no error.
    if (gmonname[0] == '\0') {
        VTQ_TRACE(4, "monitor name empty, not to write information into share memory");
        VTQ_EXIT(0);
        return 0;
    }
    char text[SHMBUF_SIZE];
    // The signal handler can rewrite gshmbuf at any moment; with a copy the trace and the table
    // get the same text.
    std::memcpy(text, gshmbuf, sizeof text);
    text[sizeof text - 1] = '\0';
    VTQ_TRACE(4, "sts=%d msg=%s", static_cast<int>(gmonstatus), text);
    int rc = shmrm_setmonret(gvtqmodtype, gmonname, gmonstatus);
    if (rc != 0) VTQ_TRACE(1, "shrm_setmoniret error(%d)", rc);
    // Written even if the status could not be, so that the text is not lost with it. The return
    // value is that of this second write.
    rc = shmrm_setdescript(nullptr, gvtqmodtype, gmonname, text, SHMBUF_SIZE);
    if (rc != 0) VTQ_TRACE(1, "write share memory error(%d)", rc);
    VTQ_EXIT(rc);
    return rc;
}

// Stores the code as given, without the mapping notice_rm applies.
extern "C" int set_monret(int result) {
    int rc = shmrm_setmonret(gvtqmodtype, gmonname, result);
    if (rc != 0) {
        VTQ_TRACE(1, "shrm_setmoniret error(%d)", rc);
        return VTQ_RET_INIT;
    }
    return 0;
}

// The size is passed as SHMBUF_SIZE whatever the text length, so text should be a buffer that
// large, as InitFunc and WriteShmrmRes provide.
extern "C" int set_descript(const char *text) {
    return shmrm_setdescript(nullptr, gvtqmodtype, gmonname, text, SHMBUF_SIZE);
}

// buf needs room for SHMBUF_SIZE bytes, the size that is passed on.
extern "C" int get_descript(char *buf) {
    int size = SHMBUF_SIZE;
    return shmrm_getdescript(nullptr, gvtqmodtype, gmonname, buf, &size);
}

// Records the pid of the calling process, so a forked child has to call this itself. On failure it
// also prepares gmonstatus and the text that WriteShmrmRes will publish.
extern "C" int set_monpid(const char *type) {
    int rc = shmrm_setmonpid(type, gmonname, getpid());
    if (rc != 0) {
        VTQ_TRACE(1, "shmrm_setmonpid error(%d)", rc);
        gmonstatus = VTQ_RET_INIT;
        SetShmbuf(MSG_FUNC_EXCEPTION, "shmrm_setmonpid", rc);
        return VTQ_RET_INIT;
    }
    return 0;
}

extern "C" int set_err_cnt(int count) {
    return shmrm_setmonerrinfocnt(gvtqmodtype, gmonname, count) == 0 ? 0 : VTQ_RET_INIT;
}

extern "C" int get_err_cnt(int *count) {
    return shmrm_getmonerrinfocnt(gvtqmodtype, gmonname, count) == 0 ? 0 : VTQ_RET_INIT;
}

// Runs the numbered steps as a chain: each one needs rc to be 0, so the first failure skips the
// later ones, while unloading and ending xmllib still happen. Returns 0 or VTQ_RET_INIT; details
// are in gshmbuf and the trace.
extern "C" int InitFunc(const char *module, int argc, char **argv) {
    // 1. reset
    ghtrace = nullptr;
    gplib = nullptr;
    gxmlinitflag = 0;
    gendmark = nullptr;
    gcommandflag = CMDFLAG_MON;
    glogdetail = 0;
    gmonname[0] = gmonpid[0] = gshmbuf[0] = glibpath[0] = ginstallpath[0] = glogdir[0] = '\0';
    glogqueue.front = glogqueue.rear = nullptr;
    std::snprintf(gvtqmodtype, sizeof gvtqmodtype, "%s", module ? module : "");
    gsigterm_flg = 0;
    gratio = 1;
    gshmattachflg = 0;
    gparentpid = getpid();
    ghPerfLog = nullptr;
    std::memset(&gPerfInfo, 0, sizeof gPerfInfo);
    gmut_start = 0;
    std::memset(&gconfig, 0, sizeof gconfig);
    // The cleared record would read as waystart 0 and switch on the detail queue and the exit
    // steps of that mode before any configuration was read.
    gconfig.waystart = -1;

    int rc = 0;
    bool policy = false, config = false;
    // 2.
    SetSignal();
    // 3.
    if (int x = xmllib_init(module); x != 0) {
        SetShmbuf(MSG_INTERNAL_ERROR, x);
        rc = VTQ_RET_INIT;
    } else {
        gxmlinitflag = 1;
    }
    // 4.
    if (rc == 0 && (QebLogOpen(module) != 0 || init_memlog_queue(&glogqueue) != 0)) rc = VTQ_RET_INIT;
    VTQ_ENTRY();
    // 5.
    if (rc == 0 && (rc = CheckArg(argc, argv)) != 0) VTQ_TRACE(1, "parameter error");
    // 6.
    if (rc == 0 && CheckUser() != 0) {
        VTQ_TRACE(1, "not root user");
        rc = VTQ_RET_INIT;
    }
    // 7.
    if (rc == 0) {
        if (int x = xmllib_load_policy(module); x != 0) {
            VTQ_TRACE(1, "xmllib_load_policy(%s) failed. (ret=%d)", module, x);
            SetShmbuf(MSG_INTERNAL_ERROR, x);
            rc = VTQ_RET_INIT;
        } else {
            // policy and config remember what was loaded, so step 11 unloads exactly that even
            // when a later step failed.
            policy = true;
        }
    }
    // 8.
    if (rc == 0 && (rc = GetInstallPath()) != 0) VTQ_TRACE(1, "get default install path error(ret=%d)", rc);
    // 9.
    if (rc == 0) {
        if (int x = xmllib_load_config(); x != 0) {
            VTQ_TRACE(1, "load config file error(ret=%d)", x);
            SetShmbuf(MSG_INTERNAL_ERROR, x);
            rc = VTQ_RET_INIT;
        } else {
            config = true;
        }
    }
    // 10.
    if (rc == 0 && (rc = ReadConfig()) != 0) {
        VTQ_TRACE(1, "read config information error(ret=%d)", rc);
        // After a parameter error the name is dropped, and WriteShmrmRes then writes no entry for
        // it.
        if (rc == VTQ_RET_PARAM) gmonname[0] = '\0';
        rc = VTQ_RET_INIT;
    }
    // Tables and performance log of a resident monitor.
    if (rc == 0 && gcommandflag == CMDFLAG_MON && gconfig.waystart == 1) {
        VTQ_TRACE(4, "share memory: attach");
        if (int x = shmrm_attach(); x != 0) {
            VTQ_TRACE(1, "attach share memory error(%d)", x);
            SetShmbuf(MSG_FUNC_EXCEPTION, "shmrm_attach", x);
            rc = VTQ_RET_INIT;
        } else if (int y = shmcm_attach(); y != 0) {
            VTQ_TRACE(1, "shmcm_attach error(%d)", y);
            SetShmbuf(MSG_FUNC_EXCEPTION, "shmcm_attach", y);
            // Undone here because gshmattachflg is still 0 and ExitFunc would not detach it.
            shmrm_detach();
            rc = VTQ_RET_INIT;
        } else {
            // Set before LogPerformInit, so if that fails the error still reaches the tables below
            // and ExitFunc detaches them.
            gshmattachflg = 1;
            if (LogPerformInit(module) != 0) {
                SetShmbuf(MSG_FUNC_EXCEPTION, "log_util_perf_init", VTQ_RET_INIT);
                rc = VTQ_RET_INIT;
            }
        }
    }
    // 11.
    if (config) {
        if (int x = xmllib_unload_config(); x != 0) VTQ_TRACE(2, "unload config file error(ret=%d)", x);
    }
    if (policy) {
        if (int x = xmllib_unload_policy(module); x != 0) VTQ_TRACE(2, "unload policy file(%s) error(ret=%d)", module, x);
    }
    // 12.
    if (rc == 0 && (rc = SetEnv()) != 0) VTQ_TRACE(1, "set enviroment variable error(%d)", rc);
    // 13.
    if (rc == 0 && (rc = InitLib()) == 0) GetRatio(&gratio);
    // 14.
    if (gxmlinitflag) {
        // On failure the flag stays 1, and ExitFunc tries again for a waystart 0 monitor.
        if (int x = xmllib_term(); x == 0) gxmlinitflag = 0;
        else VTQ_TRACE(1, "terminate xmllib error(ret=%d)", x);
    }
    if (rc != 0) {
        rc = VTQ_RET_INIT;
        // With the tables attached, the failed start is published right here, both code and text.
        if (gshmattachflg) {
            set_monret(VTQ_RET_INIT);
            char text[SHMBUF_SIZE];
            std::memcpy(text, gshmbuf, sizeof text);
            text[sizeof text - 1] = '\0';
            set_descript(text);
        }
    }
    VTQ_EXIT(rc);
    return rc;
}

// Ends what InitFunc set up, in an order that keeps tracing possible until the log is closed. The
// process that ran InitFunc and its forked children part ways for a waystart 1 monitor: only a
// child ends the performance log and closes the trace log.
extern "C" int ExitFunc(void) {
    if (g_exited) return 0;
    g_exited = true;
    VTQ_ENTRY();
    bool resident = gcommandflag == CMDFLAG_MON && gconfig.waystart == 1;
    if (gcommandflag == CMDFLAG_MON && gconfig.waystart == 0) {
        WriteShmrm();
        if (gxmlinitflag) {
            xmllib_term();
            gxmlinitflag = 0;
        }
    }
    if (resident) {
        if (getpid() != gparentpid) LogPerformTerm();
        if (gshmattachflg) {
            if (int x = shmcm_detach(); x != 0) VTQ_TRACE(1, "shmcm_detach error(%d)", x);
            if (int x = shmrm_detach(); x != 0) VTQ_TRACE(1, "detach share memory error(%d)", x);
            gshmattachflg = 0;
        }
    }
    // Has to come before memlog_term, which ends the queue that is written out here.
    if (gcommandflag == CMDFLAG_MON && glogdetail != 0) memlog_write_file(&glogqueue);
    TermLib();
    VTQ_EXIT(0);
    if (resident && getpid() == gparentpid) VTQ_TRACE(4, "QebLogClose() was skipped.");
    else QebLogClose();
    // Comes after the last trace of this function, since LogTrace may still add to the queue.
    memlog_term(&glogqueue);
    if (gmut_start == 1) {
        gmut_start = 0;
        pthread_mutex_destroy(&gmut_log);
    }
    return 0;
}

// ---- operations kept with the frame that no agent of this system calls ----

extern "C" int write_cfg_info(void) {
    const DATABASE_MON_CFG &c = gconfig;
    VTQ_TRACE(8, "port:%d", c.port);
    VTQ_TRACE(8, "monmethod:%d", c.monmethod);
    VTQ_TRACE(8, "monitor name: %s", gmonname);
    VTQ_TRACE(8, "monitorlevel(docreatedrop):%d", c.docreatedrop);
    VTQ_TRACE(8, "rate:%d", c.rate);
    VTQ_TRACE(8, "timeout:%d", c.timeout);
    VTQ_TRACE(8, "interval: %d", c.interval);
    VTQ_TRACE(8, "library path: %s", glibpath);
    VTQ_TRACE(8, "wait time before select : %d", c.iwaittime);
    VTQ_TRACE(8, "database name: %s", c.strdbname);
    VTQ_TRACE(8, "username: %s", c.strusrname);
    // the password is never traced
    VTQ_TRACE(8, "authority: %s", c.strauthority);
    VTQ_TRACE(8, "database table: %s", c.strtable);
    VTQ_TRACE(8, "character set : %s", c.strcharset);
    VTQ_TRACE(8, "source char set : %s", c.strsrccode);
    VTQ_TRACE(8, "destination char set : %s", c.strdstcode);
    VTQ_TRACE(8, "delaywarn: %d", c.delaywarn);
    VTQ_TRACE(8, "reconfirmation: %d", c.reconfirmation);
    VTQ_TRACE(8, "way_start: %d", c.waystart);
    VTQ_TRACE(8, "oracle_home: %s", c.stroraclehome);
    VTQ_TRACE(8, "ipaddress: %s", c.stripaddress);
    VTQ_TRACE(8, "instance: %s", c.strinstance);
    VTQ_TRACE(8, "engine: %s", c.strengine);
    VTQ_TRACE(8, "dbservername: %s", c.strdbservername);
    VTQ_TRACE(8, "hostname: %s", c.strhostname);
    VTQ_TRACE(8, "appname: %s", c.strappname);
    return 0;
}

// Removes what is in dir but not dir itself, going down into subfolders first. The first failure
// stops further removals, so a partly emptied folder is possible when an error is returned.
extern "C" int dba_emptydir(const char *dir) {
    struct stat st;
    if (lstat(dir, &st) != 0) {
        VTQ_TRACE(1, "%s does not exist", dir);
        return VTQ_RET_INTERNAL;
    }
    if (!S_ISDIR(st.st_mode)) {
        VTQ_TRACE(1, "%s is not directory", dir);
        return VTQ_RET_INTERNAL;
    }
    struct dirent **list = nullptr;
    int n = scandir(dir, &list, nullptr, alphasort);
    if (n < 0) {
        VTQ_TRACE(1, "scandir(ret=%d)", n);
        return VTQ_RET_INTERNAL;
    }
    int rc = 0;
    for (int i = 0; i < n; ++i) {
        const char *name = list[i]->d_name;
        // After a failure the loop only runs on without removing anything. "." and ".." must be
        // skipped, or the recursion would enter the folder itself and its parent.
        if (rc != 0 || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        std::string path = std::string(dir) + "/" + name;
        // lstat: a link to a folder is removed as a link, never followed
        if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            int r = dba_emptydir(path.c_str());
            if (r != 0) {
                VTQ_TRACE(1, "rm_emptydir(%s) failed(ret:%d)", path.c_str(), r);
                rc = VTQ_RET_INTERNAL;
            } else if (rmdir(path.c_str()) != 0) {
                VTQ_TRACE(1, "rmdir(%s) failed(errno:%d)", path.c_str(), errno);
                rc = VTQ_RET_INTERNAL;
            }
        } else if (unlink(path.c_str()) != 0) {
            VTQ_TRACE(1, "unlink(%s) failed(errno:%d)", path.c_str(), errno);
            rc = VTQ_RET_INTERNAL;
        }
    }
    // scandir allocates each entry and the array separately, so both are freed, also after an
    // error.
    for (int i = 0; i < n; ++i) std::free(list[i]);
    std::free(list);
    return rc;
}

namespace {

enum class Entry { missing, dir, other };

// Any lstat failure counts as missing, not just an absent path. A link to a folder is "other",
// because lstat does not follow it.
Entry entry_kind(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return Entry::missing;
    return S_ISDIR(st.st_mode) ? Entry::dir : Entry::other;
}

// A folder that must be there: made (0755) when missing. 0 or 189.
int ensure_dir(const std::string &path, const char *notdir_fmt) {
    switch (entry_kind(path)) {
    case Entry::dir: return 0;
    case Entry::other: VTQ_TRACE(1, notdir_fmt, path.c_str()); return VTQ_RET_INTERNAL;
    case Entry::missing: break;
    }
    // Makes only the last level of the path; the folder above it has to exist.
    if (mkdir(path.c_str(), 0755) != 0) {
        VTQ_TRACE(1, "mkdir failed. (path=%s err=%d)", path.c_str(), errno);
        return VTQ_RET_INTERNAL;
    }
    return 0;
}

}  // namespace

// Shifts the errinfo folders by one generation and gives back the path of the current one.
// eidirpath needs room for DBA_EIDIR_SIZE bytes and is written only on success.
extern "C" int dba_rotate(const char *monitor, char *eidirpath) {
    // The name is one folder below work/rm, never a path of its own.
    if (monitor == nullptr || monitor[0] == '\0' || std::strchr(monitor, '/') != nullptr ||
        std::strcmp(monitor, ".") == 0 || std::strcmp(monitor, "..") == 0) {
        VTQ_TRACE(1, "invalid monitor name. (%s)", monitor != nullptr ? monitor : "(null)");
        return VTQ_RET_INTERNAL;
    }
    const std::string rm = std::string(ginstallpath) + "/work/rm";
    if (ensure_dir(rm, "not dir. (path=%s)") != 0) return VTQ_RET_INTERNAL;
    const std::string mondir = rm + "/" + monitor;
    if (ensure_dir(mondir, "not dir.(path=%s)") != 0) return VTQ_RET_INTERNAL;
    // Generation 0 is "errinfo.cur", generation 2 is "errinfo.2".
    auto generation = [&](int n) {
        return mondir + (n == 0 ? std::string("/errinfo.cur") : "/errinfo." + std::to_string(n));
    };
    const int gennum = gconfig.gennum;
    // Goes from oldest to newest so that each target name is free when it is needed. With gennum
    // 3, errinfo.2 is deleted, errinfo.1 becomes errinfo.2 and errinfo.cur becomes errinfo.1. With
    // gennum 1 errinfo.cur is just emptied; with 0 or less nothing moves and an existing
    // errinfo.cur is used as it is.
    for (int n = gennum - 1; n >= 0; --n) {
        const std::string path = generation(n);
        switch (entry_kind(path)) {
        case Entry::missing: break;
        case Entry::other: VTQ_TRACE(2, "not dir.(path=%s)", path.c_str()); break;
        case Entry::dir:
            if (n + 1 == gennum) {
                // the oldest generation kept: emptied, and gone unless it is the current one
                int r = dba_emptydir(path.c_str());
                if (r != 0) {
                    VTQ_TRACE(1, "rm_emptydir failed. (ret=%d)", r);
                    return VTQ_RET_INTERNAL;
                }
                if (n != 0 && rmdir(path.c_str()) != 0) {
                    VTQ_TRACE(1, "rmdir(%s) failed(errno:%d)", path.c_str(), errno);
                    return VTQ_RET_INTERNAL;
                }
            } else if (rename(path.c_str(), generation(n + 1).c_str()) != 0) {
                VTQ_TRACE(1, "rename failed. (path=%s)", path.c_str());
                return VTQ_RET_INTERNAL;
            }
            break;
        }
        // Makes a new current folder after the old one was renamed, or when there was none. With
        // gennum 1 the emptied folder is still there and is kept.
        if (n == 0 && entry_kind(path) == Entry::missing && mkdir(path.c_str(), 0755) != 0) {
            VTQ_TRACE(1, "mkdir failed. (path=%s err=%d)", path.c_str(), errno);
            return VTQ_RET_INTERNAL;
        }
    }
    const std::string cur = generation(0);
    // Fails if the name is taken by something other than a folder, or if gennum was below 1 and no
    // current folder existed.
    if (entry_kind(cur) != Entry::dir) {
        VTQ_TRACE(1, "no exist eidirpath");
        return VTQ_RET_INTERNAL;
    }
    // The longest path that fits has DBA_EIDIR_SIZE - 1 characters, leaving one byte for the NUL
    // copied below.
    if (cur.size() >= DBA_EIDIR_SIZE) {
        VTQ_TRACE(1, "path too long. (path=%s)", cur.c_str());
        return VTQ_RET_INTERNAL;
    }
    std::memcpy(eidirpath, cur.c_str(), cur.size() + 1);
    return 0;
}
