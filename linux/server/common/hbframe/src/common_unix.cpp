/*
 * Supplies the process-level groundwork for a server: logging, configuration loading, time
 * arithmetic, signal handling, scheduling and memory locking, and access to status kept in shared
 * memory. Settings are read through xmllib under "/root/" plus the kind, and fall back to defaults
 * when a lookup fails. The XML and IPC setup functions record progress in flags owned by the
 * caller, so a failed init can be repeated or undone from where it stopped. The log handle and the
 * memory lock flag are process-wide state kept here. Signals must be blocked by
 * common_unix_signal_init before common_unix_signal_wait is used.
 */
#include "common_unix.h"

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>

#include "common_thread.h"
#include "vtqipc.h"
#include "vtqlog.h"
#include "vtqxml.h"

void *g_common_loghandle = nullptr;

namespace {

int g_mlock = 0;  // 1 while the memory is locked

// Returns xmllib's own code, 0 for success, and logs nothing, so it can also be used before the
// log is open.
int get_int(const char *key, int *v) {
    int size = sizeof(int);
    return xmllib_get_value(key, VTQ_XMLTYPE_INT, v, &size);
}

// Reads one tuning key; a missing key keeps the default and is logged.
int tuning_int(const std::string &key, int def) {
    int v = def;
    int r = get_int(key.c_str(), &v);
    if (r != 0) {
        common_log(LOG_LEVEL_ERR, "xmllib_get_value(%s) failed(ret:%d)", key.c_str(), r);
        // Restores the default whatever the failed lookup may have left in v.
        v = def;
    }
    return v;
}

// Shared by the blocking and the waiting side, which must agree: sigwait needs the signals it
// waits for to be blocked.
void start_stop_set(sigset_t *set) {
    sigemptyset(set);
    sigaddset(set, SIGUSR1);
    sigaddset(set, SIGUSR2);
}

}  // namespace

// Messages are dropped while no log is open, so code that runs before common_unix_log_init or
// after common_unix_log_term can still call this.
void common_log_at(int level, const char *file, int line, const char *func, const char *fmt, ...) {
    if (g_common_loghandle == nullptr) return;
    va_list ap;
    va_start(ap, fmt);
    log_vwrite(g_common_loghandle, level, 0, file, line, func, fmt, ap);
    va_end(ap);
}

int common_log_init(const char *modtype, void **pphandle, int level, int size, const char *path) {
    return log_init(modtype, pphandle, level, size, path);
}

int common_log_term(void *phandle) { return log_term(phandle); }

int common_load_config(void) { return xmllib_load_config(); }

int common_gethostname(char *name, size_t len) {
    if (gethostname(name, len) != 0) {
        common_log(LOG_LEVEL_INFO, "gethostname() failed (errno=%d)", errno);
        return NM_ERR_OTHERS;
    }
    // gethostname may leave a truncated name without a terminator, so the last byte is forced to
    // NUL. A len of 0 has no last byte to write.
    if (len > 0) name[len - 1] = '\0';
    return 0;
}

// Returns 0 for equal names, as strcmp does. Case matters, so "Host1" and "host1" differ.
int common_compare_hostname(const char *host1, const char *host2) { return strcmp(host1, host2); }

// Yields monotonic time, suitable for intervals and deadlines but not for calendar dates. If the
// clock cannot be read the result is zero, and common_abstime then returns 0 as well.
void common_unix_timespec(struct timespec *ts) {
    if (clock_gettime(CLOCK_MONOTONIC, ts) != 0) {
        common_log(LOG_LEVEL_ERR, "clock_gettime() failed (errno=%d)", errno);
        ts->tv_sec = 0;
        ts->tv_nsec = 0;
    }
}

uint64_t common_abstime(void) {
    struct timespec ts;
    common_unix_timespec(&ts);
    uint64_t ms = 0;
    common_unix_ts2msec(&ts, &ms);
    return ms;
}

// Splits milliseconds into seconds and the remainder in nanoseconds: 1500 gives tv_sec 1 and
// tv_nsec 500000000.
void common_unix_msec2ts(uint64_t msec, struct timespec *ts) {
    ts->tv_sec = static_cast<time_t>(msec / 1000);
    ts->tv_nsec = static_cast<long>((msec % 1000) * 1000000);
}

// Fractions of a millisecond are cut off, not rounded: 2 s and 1999999 ns give 2001.
void common_unix_ts2msec(const struct timespec *ts, uint64_t *msec) {
    *msec = static_cast<uint64_t>(ts->tv_sec) * 1000 + static_cast<uint64_t>(ts->tv_nsec) / 1000000;
}

// Computes lts - rts, but gives zero instead of a negative time when lts is not later than rts.
void common_unix_tssub_or_zero(const struct timespec *lts, const struct timespec *rts, struct timespec *ts) {
    if (lts->tv_sec < rts->tv_sec || (lts->tv_sec == rts->tv_sec && lts->tv_nsec <= rts->tv_nsec)) {
        ts->tv_sec = 0;
        ts->tv_nsec = 0;
        return;
    }
    ts->tv_sec = lts->tv_sec - rts->tv_sec;
    ts->tv_nsec = lts->tv_nsec - rts->tv_nsec;
    // Borrows one second when the nanoseconds go negative. 5 s 200000000 ns minus 3 s 700000000 ns
    // is first 2 s and -500000000 ns, then 1 s and 500000000 ns. The check above ensures tv_sec
    // cannot drop below 0 here.
    if (ts->tv_nsec < 0) {
        ts->tv_sec -= 1;
        ts->tv_nsec += 1000000000L;
    }
}

// An unset variable and one that does not fit give the same error, and buf is left untouched in
// both cases.
int common_get_env(const char *name, char *buf, size_t size) {
    const char *v = getenv(name);
    if (v == nullptr) return NM_ERR_OTHERS;
    size_t len = strlen(v);
    // A length equal to size is refused too, since the terminator needs a byte: a buffer of 8
    // holds at most 7 characters.
    if (len >= size) {
        common_log(LOG_LEVEL_WARN, "too long env. (name='%s', size=%zu, value='%.64s...')", name, size, v);
        return NM_ERR_OTHERS;
    }
    memcpy(buf, v, len + 1);
    return 0;
}

int common_set_nmfunc(const NM_FUNC_TABLE *from, NM_CALLBACK_TABLE *to) {
    if (from == nullptr || to == nullptr) {
        common_log(LOG_LEVEL_INFO, "Invalid arg (from=%p,to=%p)", static_cast<const void *>(from),
                   static_cast<void *>(to));
        return NM_ERR_INVALIDARG;
    }
    to->lpNotifyStatus = from->Func.lpNotifyStatus;
    to->lpFatalServer = from->Func.lpFatalServer;
    return 0;
}

// True for either of two action codes or a wait status of 1. A failed action lookup substitutes a
// code that matches neither, leaving the wait status to decide, while a failed wait status lookup
// counts as 1 and so makes the result true.
bool common_unix_resume_mode(const char *rscname) {
    int act = 0;
    char type[32] = {0};
    int r = shmcm_getaction(&act, type, nullptr);
    if (r != 0) {
        common_log(LOG_LEVEL_ERR, "%s: shmcm_getaction() failed (ret=%d)", rscname, r);
        act = 0x2000000;
    }
    int waitstat = 0;
    if ((r = shmnm_getwaitstat(&waitstat)) != 0) {
        common_log(LOG_LEVEL_ERR, "%s: shmnm_getwaitstat() failed (ret:%d)", rscname, r);
        waitstat = 1;
    }
    return act == 0x1000005 || act == 0x2000005 || waitstat == 1;
}

// A failed lookup is reported as VTQ_STATUS_OFFLINE, so callers cannot tell it from a server that
// really has that status; only the log shows the difference.
int common_unix_get_hbrscsvstat(const char *kind, const char *rscname, int svid) {
    int st = 0;
    int r = shmnm_gethbrscsvstat(kind, rscname, svid, &st);
    if (r != 0) {
        common_log(LOG_LEVEL_ERR, "%s: shmnm_gethbrscsvstat(svid=%d) failed (ret=%d)", rscname, svid, r);
        st = VTQ_STATUS_OFFLINE;
    }
    return st;
}

// Unlike the per-server lookup above, a failure here becomes VTQ_STATUS_UNKNOWN.
int common_unix_get_hbrscstat(const char *kind, const char *rscname) {
    int st = 0;
    int r = shmnm_gethbrscstat(kind, rscname, &st);
    if (r != 0) {
        common_log(LOG_LEVEL_ERR, "%s: shmnm_gethbrscstat() failed (ret=%d)", rscname, r);
        st = VTQ_STATUS_UNKNOWN;
    }
    return st;
}

// Each flag is set as soon as its step succeeds. If the policy fails to load, *xml is already 1,
// so a second call skips xmllib_init and resumes with the policy. load_name is used only in the
// error message for load_config.
int common_unix_xml_init(const char *kind, int *xml, int *pol, int *conf, int (*load_config)(void),
                         const char *load_name) {
    int r;
    if (!*xml) {
        if ((r = xmllib_init(kind)) != 0) {
            common_log(LOG_LEVEL_ERR, "xmllib_init(%s) failed (ret=%d)", kind, r);
            return NM_ERR_OTHERS;
        }
        *xml = 1;
    }
    if (!*pol) {
        if ((r = xmllib_load_policy(kind)) != 0) {
            common_log(LOG_LEVEL_ERR, "xmllib_load_policy(%s) failed (ret=%d)", kind, r);
            return NM_ERR_OTHERS;
        }
        *pol = 1;
    }
    if (!*conf) {
        if ((r = load_config()) != 0) {
            common_log(LOG_LEVEL_ERR, "%s() failed (ret=%d)", load_name, r);
            return NM_ERR_OTHERS;
        }
        *conf = 1;
    }
    return 0;
}

// Undoes the steps in reverse order and only where the flag is set, so it also cleans up after a
// partial init. Flags are cleared even when a step reports an error, so that step is not tried
// again.
void common_unix_xml_term(const char *kind, int *xml, int *pol, int *conf) {
    int r;
    if (*conf) {
        if ((r = xmllib_unload_config()) != 0) common_log(LOG_LEVEL_ERR, "xmllib_unload_config() failed (ret=%d)", r);
        *conf = 0;
    }
    if (*pol) {
        if ((r = xmllib_unload_policy(kind)) != 0)
            common_log(LOG_LEVEL_ERR, "xmllib_unload_policy(%s) failed (ret=%d)", kind, r);
        *pol = 0;
    }
    if (*xml) {
        if ((r = xmllib_term()) != 0) common_log(LOG_LEVEL_ERR, "xmllib_term() failed (ret=%d)", r);
        *xml = 0;
    }
}

// Call this before creating threads: new threads inherit the signal mask, and a thread with
// SIGUSR1 or SIGUSR2 unblocked could take the signal away from sigwait.
int common_unix_signal_init(void) {
    for (int sig = 1; sig <= 30; ++sig) {
        switch (sig) {
        // SIGCHLD keeps its default because ignoring it would have children reaped automatically,
        // and their exit status would be lost to wait calls. SIGKILL and SIGSTOP cannot be changed
        // at all. The signals ignored below include SIGPIPE, so writing to a closed pipe or socket
        // fails with EPIPE instead of ending the process.
        case SIGILL: case SIGABRT: case SIGFPE: case SIGKILL: case SIGSEGV: case SIGTERM: case SIGCHLD: case SIGSTOP:
            signal(sig, SIG_DFL);
            break;
        default:
            signal(sig, SIG_IGN);
        }
    }
    sigset_t set;
    start_stop_set(&set);
    int r = pthread_sigmask(SIG_BLOCK, &set, nullptr);
    if (r != 0) {
        common_log(LOG_LEVEL_ERR, "pthread_sigmask() failed (ret=%d)", r);
        return NM_ERR_OTHERS;
    }
    return 0;
}

int common_unix_signal_wait(void (*on_start)(void)) {
    common_log(LOG_LEVEL_INFO, "Start to wait signal");
    sigset_t set;
    start_stop_set(&set);
    int ret = 0;
    for (;;) {
        int sig = 0;
        int r = sigwait(&set, &sig);
        if (r != 0) {
            common_log(LOG_LEVEL_ERR, "sigwait() failed (errno=%d)", r);
            ret = NM_ERR_OTHERS;
            break;
        }
        common_log(LOG_LEVEL_DETAIL, "sigwait() success (sig=%d)", sig);
        // SIGUSR1, the other signal in the set, ends the wait with result 0. SIGUSR2 runs on_start
        // and waits again, so on_start can run several times.
        if (sig != SIGUSR2) break;
        common_log(LOG_LEVEL_INFO, "recv start signal");
        // Runs on the waiting thread. A SIGUSR1 that arrives meanwhile stays pending until
        // on_start returns, and repeated SIGUSR2 signals merge into one.
        on_start();
    }
    common_log(LOG_LEVEL_INFO, "Finish to wait signal");
    return ret;
}

// Does nothing when a log is already open. Lookups go through get_int rather than tuning_int
// because an error could not be logged at this point.
int common_unix_log_init(const char *kind) {
    if (g_common_loghandle != nullptr) return 0;
    const std::string root = std::string("/root/") + kind;
    int level = 4, size = 1000000;
    if (get_int((root + "/log/level").c_str(), &level) != 0) level = 4;
    if (get_int((root + "/log/size").c_str(), &size) != 0) size = 1000000;
    void *h = nullptr;
    if (common_log_init(kind, &h, level, size, nullptr) != 0) return NM_ERR_OTHERS;
    g_common_loghandle = h;
    common_log(LOG_LEVEL_INFO, "Logging start(lv=%d, sz=%d)", level, size);
    return 0;
}

int common_unix_log_term(void) {
    if (g_common_loghandle == nullptr) return 0;
    common_log(LOG_LEVEL_INFO, "Logging stop");
    void *h = g_common_loghandle;
    // The global is cleared before the log is closed, so later calls to common_log_at return early
    // instead of using a closed handle.
    g_common_loghandle = nullptr;
    common_log_term(h);
    return 0;
}

// Applies the settings on a best-effort basis: each failure is logged and the next setting still
// tried, and the result is always 0. On Linux, nice value and scheduling policy belong to single
// threads and are inherited by new ones, so this should run before other threads start.
int common_unix_os_init(const char *kind) {
    const std::string root = std::string("/root/") + kind;
    int nice = tuning_int(root + "/nice", -20);
    int sched = tuning_int(root + "/sched/schedule", 0);
    int prio = tuning_int(root + "/sched/priority", 0);
    int realtime = tuning_int(root + "/sched/realtime", 0);
    char mlock[16] = {0};
    int size = sizeof mlock;
    const std::string mlock_key = root + "/mlock";
    int r = xmllib_get_value(mlock_key.c_str(), VTQ_XMLTYPE_STRING, mlock, &size);
    if (r != 0) {
        common_log(LOG_LEVEL_ERR, "xmllib_get_value(%s) failed(ret:%d)", mlock_key.c_str(), r);
        mlock[0] = '\0';
    }
    int stacksize = tuning_int(root + "/thread/stacksize", 0);

    common_log(LOG_LEVEL_INFO, "nice=%d", nice);
    if (setpriority(PRIO_PROCESS, 0, nice) != 0) common_log(LOG_LEVEL_ERR, "setpriority(%d) failed(errno:%d)", nice, errno);
    common_log(LOG_LEVEL_INFO, "sched=%d, prio=%d, realtime=%d", sched, prio, realtime);
    // Realtime scheduling needs both realtime equal to 1 and a nonzero schedule. A priority of 0
    // is raised to 1, the lowest that Linux accepts for its realtime policies.
    if (realtime == 1 && sched != 0) {
        struct sched_param sp {};
        sp.sched_priority = prio == 0 ? 1 : prio;
        if (sched_setscheduler(getpid(), sched, &sp) == -1)
            common_log(LOG_LEVEL_ERR, "sched_setscheduler(sched:%d,pri:%d) failed(errno:%d)", sched, sp.sched_priority,
                       errno);
        else
            common_log(LOG_LEVEL_ERR, "sched_setscheduler(sched:%d,pri:%d)", sched, sp.sched_priority);
    }
    // Only the word "yes", in any letter case, turns locking on; "on" or "1" does not.
    int want = strcasecmp(mlock, "yes") == 0 ? 1 : 0;
    common_log(LOG_LEVEL_INFO, "mlock=%d", want);
    if (want) {
        g_mlock = 1;
        // MCL_FUTURE extends the lock to memory mapped later, which includes the stacks of threads
        // created afterwards.
        if (mlockall(MCL_CURRENT | MCL_FUTURE) != 0) {
            common_log(LOG_LEVEL_ERR, "mlockall() failed(errno:%d)", errno);
            g_mlock = 0;
        }
    }
    common_log(LOG_LEVEL_INFO, "thstacksize=%d", stacksize);
    if ((r = common_thread_setstacksize(stacksize)) != 0)  // limits and logs out-of-range values itself
        common_log(LOG_LEVEL_ERR, "common_thread_setstacksize(%d) failed(ret:%d)", stacksize, r);
    return 0;
}

// Undoes only the memory lock; nice value, scheduling and stack size stay as they were set.
int common_unix_os_term(void) {
    if (g_mlock) {
        if (munlockall() != 0) common_log(LOG_LEVEL_ERR, "munlockall() failed(errno:%d)", errno);
        g_mlock = 0;
    }
    return 0;
}

// Attaches in a fixed order and stops at the first failure. The flags already set let a later call
// go on from there, or common_unix_ipc_term detach just what was attached.
int common_unix_ipc_init(int *sem, int *shmcm, int *shmnm) {
    int r;
    if (!*sem) {
        if ((r = sem_attach()) != 0) {
            common_log(LOG_LEVEL_ERR, "sem_attach() failed (ret=%d)", r);
            return NM_ERR_OTHERS;
        }
        *sem = 1;
    }
    if (!*shmcm) {
        if ((r = shmcm_attach()) != 0) {
            common_log(LOG_LEVEL_ERR, "shmcm_attach() failed (ret=%d)", r);
            return NM_ERR_OTHERS;
        }
        *shmcm = 1;
    }
    if (!*shmnm) {
        if ((r = shmnm_attach()) != 0) {
            common_log(LOG_LEVEL_ERR, "shmnm_attach() failed (ret=%d)", r);
            return NM_ERR_OTHERS;
        }
        *shmnm = 1;
    }
    return 0;
}

void common_unix_ipc_term(int *sem, int *shmcm, int *shmnm) {
    if (*shmnm) shmnm_detach();
    if (*shmcm) shmcm_detach();
    if (*sem) sem_detach();
    *shmnm = *shmcm = *sem = 0;
}

// Returns 0 when the status was written, 1 when it was skipped as unchanged and -1 on failure.
// *stored is the caller's copy of the last value written, and force writes even if it matches.
int common_unix_set_hbrscsvstat(const char *kind, const char *rscname, int svid, int *stored, int stat, int force) {
    if (!force && *stored == stat) {
        common_log(LOG_LEVEL_DETAIL, "%s: srvstat not set (svid=%d, stat=%#x)", rscname, svid, stat);
        return 1;
    }
    int r = shmnm_sethbrscsvstat(kind, rscname, svid, stat);
    if (r != 0) {
        common_log(LOG_LEVEL_ERR, "%s: shmnm_sethbrscsvstat(svid=%d, stat=%#x) failed (ret=%d)", rscname, svid, stat, r);
        return -1;
    }
    *stored = stat;
    common_log(LOG_LEVEL_INFO, "%s: srvstat set (svid=%d, stat=%#x, force=%d)", rscname, svid, stat, force);
    return 0;
}

// Works like common_unix_set_hbrscsvstat, with the same results and the same use of *stored, but
// for the resource as a whole instead of one server.
int common_unix_set_hbrscstat(const char *kind, const char *rscname, int *stored, int stat, int force) {
    if (!force && *stored == stat) {
        common_log(LOG_LEVEL_DETAIL, "%s: rscstat not set (stat=%#x)", rscname, stat);
        return 1;
    }
    int r = shmnm_sethbrscstat(kind, rscname, stat);
    if (r != 0) {
        common_log(LOG_LEVEL_ERR, "%s: shmnm_sethbrscstat(stat=%#x) failed (ret=%d)", rscname, stat, r);
        return -1;
    }
    *stored = stat;
    common_log(LOG_LEVEL_INFO, "%s: rscstat set (stat=%#x, force=%d)", rscname, stat, force);
    return 0;
}
