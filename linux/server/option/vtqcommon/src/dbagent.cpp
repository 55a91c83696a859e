// Resident database agents: process layout, control loop, settings and
// connection strings (see vtqdbagent.h).
#include <errno.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "vtqdbagent.h"
#include "vtqipc.h"
#include "vtqodbc.h"
#include "vtqresident.h"
#include "vtqxml.h"

// Runs a resident database monitor as two processes. The first process forks a child and returns
// once the child's pid shows up in the resource table. In the child, one thread runs the checks
// while the main thread polls it, enforces time limits, counts failures and decides when to stop.
// The two threads pass turns through one status word, which moves from none to checking to done
// and back to none. Settings are read into gconfig, and the variant chosen at entry selects the
// key paths, the allowed checks and the form of the connection string.
extern "C" void LogAcceptedSignal(void);

namespace {

// Whose turn it is. The check thread moves NONE to CHECKING to DONE; the control loop takes the
// result of DONE and moves back to NONE. After a time-out the control loop sets DONE itself, since
// the check thread is gone by then.
enum { STS_NONE = 1, STS_CHECKING = 2, STS_DONE = 3 };

// Set by DbAgentMain before any other call there. Settings paths, check selection and connection
// strings dereference it without a null test, and the pointer is kept, so the variant must live as
// long as the agent runs.
const DBAGENT_VARIANT *g_variant = nullptr;

std::atomic<int> gsResidentStatus{STS_NONE};
// Start time and check result are written with relaxed order; it is the release store of
// gsResidentStatus after each of them, paired with the acquire load in controlMonitorThread, that
// makes them visible together with the new state.
std::atomic<double> gsStartTime{0.0};
std::atomic<int> gsCheckResult{0};
// Stays set once a check has timed out, so that the next successful check ends the control loop
// instead of starting another round.
std::atomic<int> gsTimeoutFlag{0};
// Set by the check thread when it sees a stop request while outside a check. The control loop
// waits for it briefly before cancelling the thread.
std::atomic<int> gsStoppable{0};
pthread_t gsThread;
// True while gsThread names a thread that may still be cancelled and joined. It is cleared after a
// join, or when a cancel fails, so that the end of controlMonitorThread does not touch that handle
// again.
bool gsThreadValid = false;
const int kHandoffTries = 25;

// The monitor's key path with the agent's module word.
std::string key(const char *rest) { return std::string("/root/monitor/") + g_variant->module + "@%s/" + rest; }

// Reads a pattern's value; the pattern holds "%s" only for the monitor name
// (GetCfgValue fills it), so configured text is never a format.
int read_int(const std::string &pattern, int *value) {
    // Works on a copy so that a failed read leaves the caller's value alone. ReadConfig relies on
    // this: its defaults are simply the initial values of the variables it passes in.
    int v = *value, size = sizeof v;
    int rc = GetCfgValue(pattern.c_str(), VTQ_XMLTYPE_INT, &v, &size);
    if (rc != 0) {
        char path[1024];
        std::snprintf(path, sizeof path, pattern.c_str(), gmonname);
        VTQ_TRACE(1, "read %s error=%d", path, rc);
        return rc;
    }
    *value = v;
    return 0;
}

// The caller's buffer must hold 256 bytes. On failure it is left unchanged and the error is
// returned, and ReadConfig stops on that error, whereas it carries on after a failed read_int.
int read_str(const std::string &pattern, char *buf) {
    char v[256] = "";
    int size = sizeof v;
    int rc = GetCfgValue(pattern.c_str(), VTQ_XMLTYPE_STRING, v, &size);
    if (rc != 0) {
        char path[1024];
        std::snprintf(path, sizeof path, pattern.c_str(), gmonname);
        VTQ_TRACE(1, "read %s error=%d", path, rc);
        return rc;
    }
    std::snprintf(buf, 256, "%s", v);
    return 0;
}

// Quotes a value for an ODBC connection string. Inside braces a semicolon is plain text, and a
// closing brace has to be doubled: a}b;c becomes {a}}b;c}.
std::string braced(const char *value) {
    std::string out = "{";
    for (const char *p = value; *p; ++p) {
        out += *p;
        if (*p == '}') out += '}';
    }
    return out + "}";
}

int write_result(int result) {
    // The status goes into the global first because WriteShmrm takes no argument.
    gmonstatus = result;
    return WriteShmrm();
}

int checkDBMain() {
    VTQ_ENTRY();
    int rc;
    // The configured monitor level picks the check. Level 2 exists for the SQL Server variant
    // only: with another variant it falls into case 3, fails the test there and falls on to the
    // parameter error. Level 3 runs the select check for both.
    switch (gconfig.docreatedrop) {
    case 0: rc = checkDBUpdate(); break;
    case 1: rc = checkDBCreate(); break;
    case 2:
        if (g_variant->sqlserver) {
            rc = checkDBStatus();
            break;
        }
        [[fallthrough]];
    case 3:
        if (gconfig.docreatedrop == 3) {
            rc = checkDBSelect();
            break;
        }
        [[fallthrough]];
    default:
        VTQ_TRACE(1, "unsupported monitor option=%d", gconfig.docreatedrop);
        SetShmbuf(MSG_INVALID_PARAM);
        rc = VTQ_RET_PARAM;
        break;
    }
    if (rc != 0) VTQ_TRACE(1, "return error code=%d", rc);
    VTQ_EXIT(rc);
    return rc;
}

// Body of the check thread. It never returns by itself; the control loop ends it with
// pthread_cancel, which can take effect in sleep, a cancellation point.
extern "C" void *repeatMonitor(void *) {
    for (;;) {
        // After a stop request no new check is started. The thread only reports that it is idle
        // and keeps sleeping until it is cancelled.
        if (gsigterm_flg) {
            gsStoppable.store(1);
            sleep(1);
            continue;
        }
        if (gsResidentStatus.load(std::memory_order_acquire) == STS_NONE) {
            GetRatio(&gratio);
            // The start time must be stored before CHECKING is published. In the other order the
            // control loop could measure the new check against the previous start time and report
            // a time-out at once.
            gsStartTime.store(get_time(), std::memory_order_relaxed);
            gsResidentStatus.store(STS_CHECKING, std::memory_order_release);
            LogPerformStart();
            if (int rc = shmrm_setmonalive(gvtqmodtype, gmonname, xmllib_times(nullptr)); rc != 0)
                VTQ_TRACE(4, "before: shmrm_setmonalive return code=%d", rc);
            // The result is stored before DONE for the same reason: the control loop reads it as
            // soon as it sees DONE.
            gsCheckResult.store(checkDBMain(), std::memory_order_relaxed);
            gsResidentStatus.store(STS_DONE, std::memory_order_release);
            if (int rc = shmrm_setmonalive(gvtqmodtype, gmonname, xmllib_times(nullptr)); rc != 0)
                VTQ_TRACE(4, "after: shmrm_setmonalive return code=%d", rc);
            VTQ_TRACE(4, "sleep %d (sec)", gconfig.interval);
            // The interval is slept in one-second steps so that a stop request is noticed within
            // about a second. The control loop normally sets NONE during this pause, and the next
            // check begins when the pause is over.
            for (int i = 0; i < gconfig.interval; ++i) {
                if (gsigterm_flg) gsStoppable.store(1);
                sleep(1);
            }
            if (gsigterm_flg) gsStoppable.store(1);
        } else {
            sleep(1);
        }
    }
    return nullptr;
}

int start_thread() {
    // The check thread never takes a stop signal: with SIGUSR1 and SIGTERM
    // pending together it could otherwise take the second one while the
    // main thread takes the first, and the two handlers would race.
    int rc = CreateThreadWithoutStopSignals(&gsThread, nullptr, repeatMonitor, nullptr);
    if (rc == 0) gsThreadValid = true;
    return rc;
}

int createMonitorThread() {
    VTQ_ENTRY();
    // Done before start_thread, so the check thread cannot run before the mutex is ready.
    pthread_mutex_init(&gmut_log, nullptr);
    gmut_start = 1;
    int rc = pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
    if (rc != 0) {
        VTQ_TRACE(1, "pthread_setcancelstate return code=%d.(error=%d)", rc, VTQ_RET_INIT);
        SetShmbuf(MSG_FUNC_EXCEPTION, "pthread_setcancelstate", rc);
        write_result(VTQ_RET_INIT);
        VTQ_EXIT(VTQ_RET_INIT);
        return VTQ_RET_INIT;
    }
    rc = start_thread();
    if (rc != 0) {
        VTQ_TRACE(1, "pthread_create return code=%d.(error=%d)", rc, VTQ_RET_INIT);
        SetShmbuf(MSG_FUNC_EXCEPTION, "pthread_create", rc);
        write_result(VTQ_RET_INIT);
        VTQ_EXIT(VTQ_RET_INIT);
        return VTQ_RET_INIT;
    }
    // Registers this process under its monitor type. The first process is polling the table for
    // this pid in startMonitorProcess, so it is set only after the check thread was created.
    if (int p = set_monpid(gvtqmodtype); p != 0) {
        VTQ_TRACE(1, "set_monpid error=%d", p);
        write_result(VTQ_RET_INIT);
        VTQ_EXIT(VTQ_RET_INIT);
        return VTQ_RET_INIT;
    }
    VTQ_EXIT(0);
    return 0;
}

// Reports a failure of the loop's own machinery (never as success).
int machinery_failure(const char *what, int code) {
    SetShmbuf(MSG_FUNC_EXCEPTION, what, code);
    glogdetail = VTQ_RET_INIT;
    write_result(VTQ_RET_INIT);
    return VTQ_RET_INIT;
}

// Main loop of the child, run about twice a second. It leaves with 0 on a stop request or on a
// success after a time-out, and otherwise with the confirmed check error or VTQ_RET_INIT.
int controlMonitorThread() {
    VTQ_ENTRY();
    double idle = get_time();
    int failures = 0;
    int result = -1;
    for (;;) {
        double now = get_time();
        // Worked out anew on each pass because the check thread refreshes gratio before each
        // check. With timeout 120, ratio 1 and interval 60, a running check may take 120 seconds,
        // while a check may take 180 seconds to start, as the check thread first sleeps out its
        // interval.
        int T = gconfig.timeout * gratio;
        int state = gsResidentStatus.load(std::memory_order_acquire);
        // 1. the check thread did not start a check in time
        if (state == STS_NONE && now - idle > T + gconfig.interval) {
            VTQ_TRACE(1, "timeout (STS_NONE) %f sec", now - idle);
            result = machinery_failure("check thread not responding", T + gconfig.interval);
            break;
        }
        // 2. check time-out
        if (state == STS_CHECKING && now - gsStartTime.load(std::memory_order_relaxed) > T) {
            VTQ_TRACE(1, "timeout check error time=%f sec", now - gsStartTime.load());
            if (int rc = shmrm_setmonalive(gvtqmodtype, gmonname, xmllib_times(nullptr)); rc != 0)
                VTQ_TRACE(1, "shmrm_setmonalive return code=%d", rc);
            // The SQL statement is cancelled before the thread, which may be blocked in that call
            // and could otherwise hold up the join below.
            if (int rc = cancelDBExecStmt(); rc != 0) VTQ_TRACE(1, "fail to cancel SQL.(error=%d)", rc);
            gsTimeoutFlag.store(1);
            gsCheckResult.store(VTQ_RET_TIMEOUT);
            int rc = pthread_cancel(gsThread);
            if (rc != 0) {
                // The handle is given up here, so the block after the loop neither cancels nor
                // joins it.
                gsThreadValid = false;
                VTQ_TRACE(1, "pthread_cancel return code=%d.(error=%d)", rc, 0);
                result = machinery_failure("pthread_cancel", rc);
                break;
            }
            rc = pthread_join(gsThread, nullptr);
            gsThreadValid = false;
            if (rc != 0) {
                VTQ_TRACE(1, "pthread_join return code=%d.(error=%d)", rc, 0);
                result = machinery_failure("pthread_join", rc);
                break;
            }
            // After the join no other thread writes the status, so the loop publishes DONE itself
            // and handles the time-out as a finished check in the same pass.
            gsResidentStatus.store(STS_DONE, std::memory_order_release);
            state = STS_DONE;
        }
        // 3. a finished check
        if (state == STS_DONE) {
            double elapsed = now - gsStartTime.load(std::memory_order_relaxed);
            VTQ_TRACE(4, "execute time=%f", elapsed);
            int checked = gsCheckResult.load(std::memory_order_relaxed);
            LogPerformEnd(gmonname, checked);
            if (checked != 0) {
                ++failures;
                VTQ_TRACE(4, "database check error=%d count=%d", checked, failures);
                glogdetail = checked;
                if (checked == VTQ_RET_TIMEOUT) SetShmbuf(MSG_TIMEOUT);
                // Only consecutive failures count, as a success sets the counter to zero. With
                // reconfirmation 2, the first and second failures lead to another check and the
                // third (3 > 2) is written and ends the loop. Until then the status is not
                // written.
                if (failures > gconfig.reconfirmation) {
                    write_result(checked);
                    result = checked;
                    break;
                }
                VTQ_TRACE(4, "not-re-confirmation set=%d use=%d", gconfig.notreconfirm_set, gconfig.notreconfirm_use);
                // With both settings at 1, a time-out is reported on its first occurrence, without
                // using up the reconfirmation count. Other errors still have to be confirmed.
                if (checked == VTQ_RET_TIMEOUT && gconfig.notreconfirm_set == 1 && gconfig.notreconfirm_use == 1) {
                    VTQ_TRACE(1, "timeout error without re-confirmation");
                    write_result(checked);
                    result = checked;
                    break;
                }
                // The thread is gone only after a time-out. Its interval sleep went with it, so
                // the pause is made here before a new one starts. The new thread finds DONE and
                // waits until NONE is set below.
                if (!gsThreadValid) {
                    SleepUnlessStopped(gconfig.interval);
                    int rc = start_thread();
                    if (rc != 0) {
                        VTQ_TRACE(1, "pthread_create return code=%d.(error=%d)", rc, VTQ_RET_INIT);
                        result = machinery_failure("pthread_create", rc);
                        break;
                    }
                }
            } else {
                SetShmbuf(MSG_SUCCESS);
                write_result(0);
                glogdetail = 0;
                memlog_term(&glogqueue);
                init_memlog_queue(&glogqueue);
                // Widened to long long before multiplying, so three configured factors do not
                // overflow an int. With timeout 120, ratio 1 and delaywarn 80 the product is 9600,
                // so a successful check that took more than 96 but less than 120 seconds is logged
                // as slow.
                long long product = static_cast<long long>(gconfig.timeout) * gratio * gconfig.delaywarn;
                if (elapsed > static_cast<double>(product) / 100.0 && elapsed < T) {
                    VTQ_TRACE(1, "Reached %d percent of the timeout.", gconfig.delaywarn);
                    VTQ_TRACE(1, "timeout: %d, Progress time: %d", T, static_cast<int>(elapsed));
                    LogTraceEvent(__FILE__, __LINE__, __func__, 171, gmonname,
                                  static_cast<unsigned long long>(T) * 1000ULL,
                                  static_cast<unsigned long long>(elapsed * 1000.0), gconfig.delaywarn);
                }
                // Success after an earlier time-out has already been written as status 0. The loop
                // then ends with 0, and the child process ends with it.
                if (gsTimeoutFlag.load()) {
                    VTQ_TRACE(4, "timeout + nomal end after exit");
                    SleepUnlessStopped(gconfig.interval);
                    result = 0;
                    break;
                }
                failures = 0;
            }
            // The wait for the next check is timed from here, so time spent on the result or on
            // the pause before a new thread is not counted against it.
            idle = get_time();
            gsResidentStatus.store(STS_NONE, std::memory_order_release);
        }
        // 4.
        usleep(500000);
        // 5.
        if (gsigterm_flg) {
            LogAcceptedSignal();
            // Gives the check thread up to five seconds to report that it is idle. A check still
            // running does not report, and is cancelled below once the wait is over.
            for (int i = 0; i < 5 && !gsStoppable.load(); ++i) sleep(1);
            result = 0;
            break;
        }
    }
    // Reached from every exit of the loop. The join keeps this process from going on to its
    // clean-up while the check thread still runs.
    if (gsThreadValid) {
        int rc = pthread_cancel(gsThread);
        VTQ_TRACE(4, "finish: pthread_cancel return code=%d", rc);
        rc = pthread_join(gsThread, nullptr);
        VTQ_TRACE(4, "finish: pthread_join return code=%d", rc);
        gsThreadValid = false;
    }
    VTQ_EXIT(result);
    return result;
}

// The first process: waits for its own child's pid in the resource table.
int startMonitorProcess(bool *is_child) {
    VTQ_ENTRY();
    *is_child = false;
    // The fork comes before the check thread is created, because a forked child keeps only the
    // calling thread.
    pid_t child = fork();
    if (child < 0) {
        int e = errno;
        VTQ_TRACE(1, "fork() set errno=%d.(error=%d)", e, VTQ_RET_INIT);
        SetShmbuf(MSG_FUNC_EXCEPTION, "fork", e);
        write_result(VTQ_RET_INIT);
        VTQ_EXIT(VTQ_RET_INIT);
        return VTQ_RET_INIT;
    }
    if (child == 0) {
        // Puts the child into its own session, detached from the caller's terminal.
        setsid();
        *is_child = true;
        gsResidentStatus.store(STS_NONE);
        gsTimeoutFlag.store(0);
        gsStoppable.store(0);
        VTQ_EXIT(0);
        return 0;
    }
    for (int i = 0; i < kHandoffTries; ++i) {
        pid_t pid = 0;
        int rc = shmrm_getmonpid(nullptr, gmonname, &pid);
        if (rc != 0) VTQ_TRACE(4, "shmrm_getmonpid return code=%d count=%d", rc, i);
        // The pid must match the child just forked. An entry with another pid, such as one left by
        // an earlier run, does not count as a successful start.
        if (rc == 0 && pid == child) {
            VTQ_TRACE(4, "child process found as PID=%d.", static_cast<int>(pid));
            VTQ_EXIT(0);
            return 0;
        }
        if (rc == 0 && pid > 0) VTQ_TRACE(4, "pid %d in the table is not the child %d", static_cast<int>(pid),
                                          static_cast<int>(child));
        // Notices a child that has already ended, so the full 25 tries are not waited out. The
        // call also reaps it, after which the pid may be reused; child is set to 0 so that PrcKill
        // is not called for it.
        if (waitpid(child, nullptr, WNOHANG) == child) {
            VTQ_TRACE(1, "child process %d ended before it became active", static_cast<int>(child));
            child = 0;
            break;
        }
        sleep(1);
    }
    if (child != 0) PrcKill(g_variant->program, child);
    VTQ_TRACE(1, "shmrm_getmonpid was timeout sec=%d.(error=%d)", kHandoffTries, VTQ_RET_INIT);
    SetShmbuf(MSG_FUNC_EXCEPTION, "child process not become active in sec.", kHandoffTries);
    write_result(VTQ_RET_INIT);
    VTQ_EXIT(VTQ_RET_INIT);
    return VTQ_RET_INIT;
}

// Returns in both processes: in the first as soon as the child is registered or has failed to
// start, in the child when monitoring is over. DbAgentMain tells them apart by pid.
int DoResidentMonitor() {
    VTQ_ENTRY();
    bool child = false;
    int rc = startMonitorProcess(&child);
    if (rc != 0) {
        VTQ_TRACE(1, "start monitor process error=%d", rc);
    } else if (child) {
        rc = createMonitorThread();
        if (rc != 0) {
            VTQ_TRACE(1, "create monitor thread error=%d", rc);
        } else {
            rc = controlMonitorThread();
            if (rc != 0) VTQ_TRACE(1, "control monitor thread error=%d", rc);
        }
    }
    VTQ_EXIT(rc);
    return rc;
}

}  // namespace

extern "C" int SetEnv(void) { return 0; }

extern "C" int ReadConfig(void) {
    VTQ_ENTRY();
    const char *type = g_variant->module;
    if (!IsMonExist(type, gmonname)) {
        VTQ_TRACE(1, "monitor not exist in config: %s", gmonname);
        SetShmbuf(MSG_INVALID_PARAM);
        VTQ_EXIT(VTQ_RET_PARAM);
        return VTQ_RET_PARAM;
    }
    VTQ_TRACE(4, "monitor exist in config: %s", gmonname);
    int rc = GetParamLibpath(type, gmonname);
    if (rc != 0) {
        VTQ_TRACE(1, "read library path error=%d", rc);
        VTQ_EXIT(rc);
        return rc;
    }
    VTQ_TRACE(4, "read library path: %s", glibpath);
    rc = GetParamUser(type, gmonname, gconfig.strusrname, sizeof gconfig.strusrname, gconfig.strpasswd,
                      sizeof gconfig.strpasswd);
    if (rc != 0) {
        VTQ_TRACE(1, "read username/password error=%d", rc);
        VTQ_EXIT(rc);
        return rc;
    }
    VTQ_TRACE(4, "read username: %s", gconfig.strusrname);
    // These values stay in force where a setting cannot be read. The default of waystart is 0,
    // which DbAgentMain rejects, so a monitor runs only if way/start is readable and set to 1.
    int delaywarn = 80, timeout = 120, interval = 60, reconf = 2, priority = 0, waystart = 0, nset = 0, nuse = 0,
        level = 1;
    read_int("/root/cluster/delaywarn/monitor", &delaywarn);
    read_int(key("polling/timeout"), &timeout);
    read_int(key("polling/interval"), &interval);
    read_int(key("polling/reconfirmation"), &reconf);
    read_int(key("proctrl/priority"), &priority);
    read_int(key("way/start"), &waystart);
    read_int(key("emergency/timeout/notreconfirmation/set"), &nset);
    read_int(key("emergency/timeout/notreconfirmation/use"), &nuse);
    read_int(key("parameters/monitorlevel"), &level);
    gconfig.delaywarn = delaywarn;
    gconfig.timeout = timeout;
    gconfig.interval = interval;
    gconfig.reconfirmation = reconf;
    gconfig.priority = priority;
    gconfig.waystart = waystart;
    gconfig.notreconfirm_set = nset;
    gconfig.notreconfirm_use = nuse;
    gconfig.docreatedrop = level;
    char from[256] = "", to[256] = "", dbname[256] = "", server[256] = "", table[256] = "", driver[256] = "",
         dsn[256] = "", charset[256] = "";
    if ((rc = read_str(key("parameters/messagecodefrom"), from)) != 0 ||
        (rc = read_str(key("parameters/messagecodeto"), to)) != 0) {
        VTQ_EXIT(rc);
        return rc;
    }
    if (g_variant->sqlserver) {
        if ((rc = read_str(key("parameters/dbname"), dbname)) != 0 ||
            (rc = read_str(key("parameters/servername"), server)) != 0 ||
            (rc = read_str(key("parameters/table"), table)) != 0 ||
            (rc = read_str(key("parameters/odbcdriver"), driver)) != 0) {
            VTQ_EXIT(rc);
            return rc;
        }
    } else {
        if ((rc = read_str(key("parameters/datasource"), dsn)) != 0 ||
            (rc = read_str(key("parameters/table"), table)) != 0 ||
            (rc = read_str(key("parameters/characterset"), charset)) != 0) {
            VTQ_EXIT(rc);
            return rc;
        }
    }
    // The table name goes into statements: only an identifier is taken.
    if (!IsSqlIdentifier(table)) {
        VTQ_TRACE(1, "invalid table name: %s", table);
        SetShmbuf(MSG_INVALID_PARAM);
        VTQ_EXIT(VTQ_RET_INIT);
        return VTQ_RET_INIT;
    }
    // The strings are copied only after every read and the table name test have passed, so a
    // failure above leaves these fields as they were. Each copy moves 256 bytes, so the target
    // fields must be at least that large.
    std::memcpy(gconfig.strsrccode, from, sizeof from);
    std::memcpy(gconfig.strdstcode, to, sizeof to);
    std::memcpy(gconfig.strdbname, dbname, sizeof dbname);
    std::memcpy(gconfig.strserverinst, server, sizeof server);
    std::memcpy(gconfig.strtable, table, sizeof table);
    std::memcpy(gconfig.strodbcdriver, driver, sizeof driver);
    std::memcpy(gconfig.strdatasource, dsn, sizeof dsn);
    std::memcpy(gconfig.strcharset, charset, sizeof charset);
    // For variants other than SQL Server, an empty source code setting is replaced by the
    // configured character set.
    if (!g_variant->sqlserver && gconfig.strsrccode[0] == '\0')
        std::memcpy(gconfig.strsrccode, gconfig.strcharset, sizeof gconfig.strsrccode);
    VTQ_EXIT(0);
    return 0;
}

// Writes the connection string for the current variant into buf. The string is built in a local
// buffer, where each strncat is limited to the room left less the terminator, and the password is
// kept out of the traces.
extern "C" int prepareDBConnect(char *buf, int size) {
    VTQ_ENTRY();
    char s[1024] = "";
    std::string shown;
    if (g_variant->sqlserver) {
        std::string head = "DRIVER=" + braced(gconfig.strodbcdriver) + ";SERVER=" + braced(gconfig.strserverinst) +
                           ";UID=";
        std::snprintf(s, sizeof s, "%s", head.c_str());
        AppendConnValue(s, sizeof s, gconfig.strusrname);
        // A second copy for the trace forks off here, before the password is added. From now on
        // each part must be appended to both strings, with asterisks standing for the password.
        shown = s;
        std::strncat(s, ";PWD=", sizeof s - std::strlen(s) - 1);
        AppendConnValue(s, sizeof s, gconfig.strpasswd);
        shown += ";PWD=*****";
        std::string tail = ";DATABASE=";
        std::strncat(s, tail.c_str(), sizeof s - std::strlen(s) - 1);
        shown += tail;
        // Marks the end of the string so that just the database part, as AppendConnValue wrote it,
        // is added to the trace copy.
        size_t before = std::strlen(s);
        AppendConnValue(s, sizeof s, gconfig.strdbname);
        shown += s + before;
        tail = ";APP=vtq_sqlserverw;LANGUAGE=us_english";
        std::strncat(s, tail.c_str(), sizeof s - std::strlen(s) - 1);
        shown += tail;
        VTQ_TRACE(8, "connect string= %s", shown.c_str());
    } else {
        std::snprintf(s, sizeof s, "DSN=");
        AppendConnValue(s, sizeof s, gconfig.strdatasource);
        if (gconfig.strusrname[0] != '\0') {
            std::strncat(s, ";UID=", sizeof s - std::strlen(s) - 1);
            AppendConnValue(s, sizeof s, gconfig.strusrname);
        }
        // Must stay ahead of the password step below, since this branch traces the real string and
        // not a masked copy.
        VTQ_TRACE(8, "connect string=%s", s);
        if (gconfig.strpasswd[0] != '\0') {
            std::strncat(s, ";PWD=", sizeof s - std::strlen(s) - 1);
            AppendConnValue(s, sizeof s, gconfig.strpasswd);
        }
    }
    std::snprintf(buf, size, "%s", s);
    std::memset(s, 0, sizeof s);
    VTQ_EXIT(0);
    return 0;
}

extern "C" int DbAgentMain(const DBAGENT_VARIANT *variant, int argc, char **argv) {
    g_variant = variant;
    // Taken before any fork. A different pid later on means that the code is running in the
    // monitor child.
    pid_t own = getpid();
    initODBCCommon(variant->module, variant->target);
    int rc = InitFunc(variant->module, argc, argv);
    if (rc != 0) {
        std::printf("%s\n", gshmbuf);
        std::fflush(stdout);
        VTQ_TRACE(1, "InitFunc failed.(error=%d)", rc);
    } else {
        VTQ_TRACE(32, "InitFunc succeeded.");
        // Applies to the calling process, and the child forked later inherits the priority.
        if (setpriority(PRIO_PROCESS, 0, gconfig.priority) == 0)
            VTQ_TRACE(8, "setpriority(%d) succeeded.", gconfig.priority);
        else
            VTQ_TRACE(2, "setpriority(%d) failed.(errno=%d)", gconfig.priority, errno);
        switch (gcommandflag) {
        case CMDFLAG_CRTTBL:
            rc = createDBTable();
            if (rc != 0) VTQ_TRACE(1, "create DB table error=%d", rc);
            break;
        case CMDFLAG_DELTBL:
            rc = deleteDBTable();
            if (rc != 0) VTQ_TRACE(1, "delete DB table error=%d", rc);
            break;
        case CMDFLAG_MON:
            if (gconfig.waystart == 1) {
                rc = DoResidentMonitor();
            } else if (gconfig.waystart == 0) {
                VTQ_TRACE(1, "single monitor is not supported.(error=%d)", VTQ_RET_PARAM);
                SetShmbuf(MSG_INVALID_PARAM);
                rc = VTQ_RET_PARAM;
            } else {
                VTQ_TRACE(1, "undefined process style of monitor=%d", gconfig.waystart);
                rc = VTQ_RET_PARAM;
            }
            break;
        default:
            VTQ_TRACE(1, "unsupported command option=%d", gcommandflag);
            rc = VTQ_RET_PARAM;
            break;
        }
        if (rc != 0) VTQ_TRACE(1, "return error code=%d", rc);
        // A child whose monitoring ended with an error stays alive until a stop signal arrives and
        // only then cleans up. The first process, and a child that ended with 0, go straight on to
        // ExitFunc.
        if (getpid() != own && gcommandflag == CMDFLAG_MON && gconfig.waystart == 1 && rc != 0) {
            VTQ_TRACE(1, "Sleep and wait for signal.");
            while (!gsigterm_flg) sleep(1);
            LogAcceptedSignal();
        }
    }
    ExitFunc();
    std::memset(gconfig.strpasswd, 0, sizeof gconfig.strpasswd);
    return rc;
}
