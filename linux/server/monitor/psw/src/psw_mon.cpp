// Supervision of vtqpsw's resident child: the loop that runs each check run
// on a detached check thread, its time-out, reconfirmation, report, delay
// warning and performance log; the values the threads share; the wrappers
// around the configuration library and the resource table.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "psw.h"
#include "vtqipc.h"
#include "vtqlog.h"
#include "vtqxml.h"

// Set by psw_main before the first call into this file; the functions here use it without a null
// check.
PSW_INFO *g_pinfo = nullptr;
// Type under which results are filed. It is "psw" until psw_monexist finds the monitor's real
// type.
char g_type[PSW_TYPE_SIZE] = "psw";
pst_status *g_pst_p = nullptr;
// 1 while the shmcm attachment made in psw_main holds; psw_shmcm_getratio does nothing otherwise.
int g_shmcmflag = 0;
// XMLSTEP_* bits of the library steps now in force, set by xml_init and cleared by xml_term.
int g_xmlstep = 0;
// Number of the first stop signal, 0 while there is none. The supervisor and the interval wait
// poll it about every 100 ms.
std::atomic<int> g_sig{0};
std::atomic<int> g_sig_usr1_flg{0};
std::atomic<int> g_sig_other_flg{0};

namespace {

pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;

// The ten shared values.
int g_thread_stat = 0;
// First cause of the current failure, 0 for none. It survives reconfirmation runs and is cleared
// when one of them completes a cycle.
int g_error_code = 0;
// 1 once the delay warning for the current cycle has been logged, so a slow cycle warns once.
int g_warn_cnt = 0;
// Pid of the process seen going down. While it is not 0, a reconfirmation run accepts only that
// same pid.
int g_err_pid = 0;
char g_err_pname[PSW_PNAME_SIZE] = "";
int g_err_proc_num = 0;
int g_err_proc_cnt = 0;
// 1 from just before a check thread is created until its clean-up, or a failed creation, sets it
// to 0.
int g_thread_end = 0;
// Request flag to the process-log thread: set to 1 to ask for a listing; request_pslog takes the
// return to 0 as the answer.
int g_pslog_output = 0;
int g_pslog_status = 0;

// Cycle times (seconds) and the performance record, written by the check
// thread and read by the supervisor.
std::atomic<long> g_start_time{0};
// 0 while a cycle is being checked, which is how the supervisor knows that the time-out applies.
std::atomic<long> g_end_time{0};
// State of the performance record: 0 none open, 1 opened by the check thread, 2 already closed by
// the supervisor as a time-out.
std::atomic<int> g_perfendflag{0};
long g_clocktick = 100;
LOG_PERF_INFO g_perfinfo;
void *g_phandle = nullptr;
// Guards g_perfinfo and g_phandle. Where both locks are needed this one is taken first and g_mutex
// inside it, as in psw_monthread; keep that order.
pthread_mutex_t g_perf_mutex = PTHREAD_MUTEX_INITIALIZER;
int g_old_ratio = 1;
int g_old_period = 0;

// Generation of the current check run: a cancelled run that ends late must
// not mark the next run's thread as ended.
std::atomic<unsigned> g_run_gen{0};
// 0 on threads that are not check threads, so cancel_requested is false there.
thread_local unsigned t_run_gen = 0;

// Cancelling a check run: the supervisor names the run here and the check
// thread ends at its next cancellation point (each cycle's start, before the
// check, each step of the interval wait) by returning, so its clean-up runs
// on an ordinary return and no stack is unwound under a blocked call.
std::atomic<unsigned> g_cancel_gen{0};
// Compares with <=, so cancelling run 3 also ends runs 1 and 2 if they still hang on, while run 4
// goes on.
bool cancel_requested() { return t_run_gen != 0 && t_run_gen <= g_cancel_gen; }

#define XMLSTEP_INIT 0x1
#define XMLSTEP_POLICY 0x2
#define XMLSTEP_CONFIG 0x10

// Maps a kind to its integer and its trace name. Unknown kinds, and the process name, which has
// its own accessors, give a null pointer.
int *var_of(int kind, const char **name) {
    switch (kind) {
    case PSW_KIND_THREAD_STAT: *name = "g_thread_stat"; return &g_thread_stat;
    case PSW_KIND_ERROR_CODE: *name = "g_error_code"; return &g_error_code;
    case PSW_KIND_WARN_CNT: *name = "g_warn_cnt"; return &g_warn_cnt;
    case PSW_KIND_ERR_PID: *name = "g_err_pid"; return &g_err_pid;
    case PSW_KIND_ERR_PROC_NUM: *name = "g_err_proc_num"; return &g_err_proc_num;
    case PSW_KIND_ERR_PROC_CNT: *name = "g_err_proc_cnt"; return &g_err_proc_cnt;
    case PSW_KIND_THREAD_END: *name = "g_thread_end"; return &g_thread_end;
    case PSW_KIND_PSLOG_OUTPUT: *name = "g_pslog_output"; return &g_pslog_output;
    case PSW_KIND_PSLOG_STATUS: *name = "g_pslog_status"; return &g_pslog_status;
    default: *name = ""; return nullptr;
    }
}

// One locked access with cancellation held off, as every accessor does.
template <class F>
void locked(F f) {
    // psw_main may cancel the process-log thread; a cancel taken while the lock is held would
    // leave it locked for every other thread.
    int old = 0;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
    pthread_mutex_lock(&g_mutex);
    f();
    pthread_mutex_unlock(&g_mutex);
    // Restores the caller's state instead of enabling, because psw_monthread reads the cause while
    // it has cancellation disabled itself.
    pthread_setcancelstate(old, nullptr);
}

void sleep_ms(int ms) { usleep(static_cast<useconds_t>(ms) * 1000); }

// Keeps the first cause: a later failure in a reconfirmation run does not replace the one that
// started it.
void set_cause(int cause) {
    if (psw_get_global_var(PSW_KIND_ERROR_CODE) == 0) psw_set_global_var(PSW_KIND_ERROR_CODE, cause);
}

// Whole seconds, rounded down: 12345 ticks at 100 per second give 123. When the clock cannot be
// read, ok is false and the 0 returned is not a time.
long now_seconds(bool *ok) {
    clock_t t = xmllib_times(nullptr);
    *ok = t != static_cast<clock_t>(-1);
    return *ok ? static_cast<long>(t) / g_clocktick : 0;
}

// Asks the process-log thread for one listing and waits up to one second.
void request_pslog() {
    // Status 1 is required before asking; without it the wait below would just run out.
    if (g_pinfo->logflag != 1 || psw_get_global_var(PSW_KIND_PSLOG_STATUS) != 1) return;
    psw_set_global_var(PSW_KIND_PSLOG_OUTPUT, 1);
    for (int i = 0; i < 100; ++i) {
        if (psw_get_global_var(PSW_KIND_PSLOG_OUTPUT) == 0) {
            PSW_TRACE(4, "processlog success.");
            return;
        }
        sleep_ms(10);
    }
    PSW_TRACE(4, "processlog timeout");
}

}  // namespace

// Returns ret unchanged, so PSW_EXIT can stand inside a return statement. Cancellation is held off
// so that the thread cannot end in the middle of the trace call.
long psw_trace_exit(const char *file, int line, const char *func, long ret) {
    int old = 0;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
    trace(8, file, line, func, "<<< EXIT >>> : 0x%08lx", static_cast<unsigned long>(ret));
    pthread_setcancelstate(old, nullptr);
    return ret;
}

int psw_mutex_init() { return pthread_mutex_init(&g_mutex, nullptr); }
void psw_mutex_destroy() { pthread_mutex_destroy(&g_mutex); }

// ---------------------------------------------------------------- shared values
int psw_get_global_var(int kind) {
    const char *name = "";
    int *v = var_of(kind, &name);
    int value = 0;
    // An unknown kind reads as 0, the same as a value that is not set.
    if (v == nullptr) return 0;
    locked([&] { value = *v; });
    PSW_TRACE(16, "  %s :%d", name, value);
    return value;
}

void psw_set_global_var(int kind, int value) {
    const char *name = "";
    int *v = var_of(kind, &name);
    if (v == nullptr) return;
    locked([&] { *v = value; });
}

// buf must hold PSW_PNAME_SIZE bytes. It is a private copy, so the caller can use the name after
// the lock is released.
char *psw_get_global_var_str(int kind, char *buf) {
    if (kind != PSW_KIND_ERR_PNAME || buf == nullptr) return buf;
    locked([&] { snprintf(buf, PSW_PNAME_SIZE, "%s", g_err_pname); });
    PSW_TRACE(16, "  %s :%.256s", "g_err_pname", buf);
    return buf;
}

// A null text clears the name; psw_domonitor uses that at its start and after a recovery.
void psw_set_global_var_str(int kind, const char *text) {
    if (kind != PSW_KIND_ERR_PNAME) return;
    locked([&] {
        if (text == nullptr) {
            g_err_pname[0] = '\0';
        } else {
            snprintf(g_err_pname, sizeof g_err_pname, "%.1024s", text);
        }
    });
    if (text == nullptr)
        PSW_TRACE(16, "  g_err_pname :NULL");
    else
        PSW_TRACE(16, "  g_err_pname :%.256s", text);
}

// ---------------------------------------------------------------- wrappers
int xml_init(const char *module) {
    // Goes from library to "all" policy to configuration and marks each step as it succeeds. After
    // a failure the earlier steps stay in force until xml_term removes them.
    PSW_ENTER();
    int ret = xmllib_init(module);
    if (ret != 0) {
        PSW_TRACE(1, "xmllib_init() failed(%d).", ret);
        return static_cast<int>(PSW_EXIT(PSW_ERR_XML));
    }
    g_xmlstep |= XMLSTEP_INIT;
    ret = xmllib_load_policy("all");
    if (ret != 0) {
        PSW_TRACE(1, "xmllib_load_policy(%s) failed(%d).", "all", ret);
        return static_cast<int>(PSW_EXIT(PSW_ERR_XML));
    }
    g_xmlstep |= XMLSTEP_POLICY;
    ret = xmllib_load_config();
    if (ret != 0) {
        PSW_TRACE(1, "xmllib_load_config() failed(%d).", ret);
        return static_cast<int>(PSW_EXIT(PSW_ERR_XML));
    }
    g_xmlstep |= XMLSTEP_CONFIG;
    return static_cast<int>(PSW_EXIT(0));
}

// Undoes the steps in reverse order. A failing step does not stop the others, and its bit is
// cleared all the same, so a second call does nothing.
int xml_term() {
    PSW_ENTER();
    int result = 0, ret;
    if (g_xmlstep & XMLSTEP_CONFIG) {
        if ((ret = xmllib_unload_config()) != 0) {
            PSW_TRACE(1, "xmllib_unload_config() failed(%d).", ret);
            result = PSW_ERR_XML;
        }
        g_xmlstep &= ~XMLSTEP_CONFIG;
    }
    if (g_xmlstep & XMLSTEP_POLICY) {
        if ((ret = xmllib_unload_policy("all")) != 0) {
            PSW_TRACE(1, "xmllib_unload_policy(%s) failed(%d).", "all", ret);
            result = PSW_ERR_XML;
        }
        g_xmlstep &= ~XMLSTEP_POLICY;
    }
    if (g_xmlstep & XMLSTEP_INIT) {
        if ((ret = xmllib_term()) != 0) {
            PSW_TRACE(1, "xmllib_term() failed(%d).", ret);
            result = PSW_ERR_XML;
        }
        g_xmlstep &= ~XMLSTEP_INIT;
    }
    return static_cast<int>(PSW_EXIT(result));
}

int xml_getval(const char *path, int type, void *value, int size) {
    PSW_TRACE(16, "<<< ENTER >>>");
    // The library takes the size by address, so it gets a copy and the caller's value cannot
    // change.
    int n = size;
    int ret = xmllib_get_value(path, type, value, &n);
    if (ret != 0) {
        PSW_TRACE(1, "xmllib_get_value(%s) failed(%d).", path, ret);
        ret = PSW_ERR_XML;
    }
    PSW_TRACE(16, "<<< EXIT >>> : 0x%08lx", static_cast<unsigned long>(ret));
    return ret;
}

int xml_getenumsz(const char *path, int *size, int *count) {
    PSW_TRACE(16, "<<< ENTER >>>");
    *size = 0;
    *count = 0;
    // Called without a buffer just to learn the size; VTQ_XMLERR_NOTENOUGH_SIZE is therefore an
    // expected answer and not a failure.
    int ret = xmllib_enum_value(path, nullptr, size);
    int result = 0;
    if (ret != 0 && ret != VTQ_XMLERR_NOTENOUGH_SIZE) {
        PSW_TRACE(1, "xmllib_enum_value(%s) failed(%d).", path, ret);
        *size = 0;
    } else if (*size == 0) {
        PSW_TRACE(1, "xmllib_enum_value(%s) size error.", path);
        result = PSW_ERR_XML;
    } else {
        *count = *size / VTQ_XML_ENUM_SLOT;
    }
    PSW_TRACE(16, "<<< EXIT >>> : 0x%08lx", static_cast<unsigned long>(result));
    return result;
}

// Asks for the size, allocates that much and reads the list. On success the caller owns the block
// and must free it; an empty list or a failure leaves the pointer null.
int xml_getenumval(const char *path, char **list, int *size, int *count) {
    PSW_TRACE(16, "<<< ENTER >>>");
    *list = nullptr;
    int ret = xml_getenumsz(path, size, count);
    if (ret == 0 && *count > 0) {
        char *buf = static_cast<char *>(malloc(static_cast<size_t>(*size)));
        if (buf == nullptr) {
            PSW_TRACE(1, "malloc(value:%d) failed(err:%d).", *size, errno);
            ret = PSW_ERR_NOMEM;
        } else {
            PSW_TRACE(16, "malloc(value:%d) success.", *size);
            // Zeroed so that a slot the library does not fill reads as an empty name.
            memset(buf, 0, static_cast<size_t>(*size));
            int r = xmllib_enum_value(path, buf, size);
            if (r != 0) {
                PSW_TRACE(1, "xmllib_enum_value(%s) failed(%d).", path, r);
                free(buf);
                ret = PSW_ERR_XML;
            } else {
                *list = buf;
            }
        }
    }
    PSW_TRACE(16, "<<< EXIT >>> : 0x%08lx", static_cast<unsigned long>(ret));
    return ret;
}

int shmrm_init() {
    PSW_ENTER();
    int ret = shmrm_attach();
    if (ret != 0) {
        PSW_TRACE(1, "shmrm_attach() failed(%d).", ret);
        return static_cast<int>(PSW_EXIT(PSW_ERR_SHMRM_INIT));
    }
    PSW_TRACE(8, "shmrm_attach() success.");
    return static_cast<int>(PSW_EXIT(0));
}

int shmrm_term() {
    PSW_ENTER();
    int ret = shmrm_detach();
    if (ret != 0) {
        PSW_TRACE(1, "shmrm_detach() failed(%d).", ret);
        return static_cast<int>(PSW_EXIT(PSW_ERR_SHMRM_TERM));
    }
    PSW_TRACE(8, "shmrm_detach() success.");
    return static_cast<int>(PSW_EXIT(0));
}

// Files the result under g_type, so a failure before psw_monexist has matched goes under the
// initial "psw".
int set_monret(const char *monitor, int result) {
    int ret = shmrm_setmonret(g_type, monitor, result);
    if (ret != 0) {
        PSW_TRACE(1, "shmrm_setmonret() failed(%d).", ret);
        return PSW_ERR_SETMONRET;
    }
    PSW_TRACE(8, "shmrm_setmonret() success.");
    return 0;
}

// Stores the caller's own pid, so it has to run in the resident child, after the fork; the parent
// waits for exactly that pid.
int set_monpid(const char *monitor) {
    int ret = shmrm_setmonpid(g_type, monitor, getpid());
    if (ret != 0) {
        PSW_TRACE(1, "shmrm_setmonpid() failed(%d).", ret);
        return PSW_ERR_SETMONPID;
    }
    PSW_TRACE(8, "shmrm_setmonpid() success.");
    return 0;
}

int set_descript(const char *monitor, const char *text, int size) {
    int ret = shmrm_setdescript(nullptr, g_type, monitor, text, size);
    if (ret != 0) {
        PSW_TRACE(1, "shmrm_setdescript() failed(%d).", ret);
        return PSW_ERR_SETDESCRIPT;
    }
    PSW_TRACE(8, "shmrm_setdescript() success.");
    return 0;
}

int get_descript(const char *monitor, char *buf, int size) {
    int n = size;
    int ret = shmrm_getdescript(nullptr, g_type, monitor, buf, &n);
    if (ret != 0) {
        PSW_TRACE(1, "shmrm_getdescript() failed(%d).", ret);
        return PSW_ERR_GETDESCRIPT;
    }
    PSW_TRACE(16, "shmrm_getdescript() success.");
    return 0;
}

int get_monret(const char *monitor, int *result) {
    int ret = shmrm_getmonret(g_type, monitor, result);
    if (ret != 0) {
        PSW_TRACE(1, "shmrm_getmonret() failed(%d).", ret);
        return PSW_ERR_GETMONRET;
    }
    PSW_TRACE(16, "shmrm_getmonret() success.");
    return 0;
}

// Leaves both outputs as they are when not attached or when the read fails, so psw_domonitor goes
// on with the last known ratio.
void psw_shmcm_getratio(int *ratio, int *period) {
    if (g_shmcmflag <= 0) return;
    int r = 0, p = 0;
    int ret = shmcm_getratio(&r, &p);
    if (ret != 0) {
        PSW_TRACE(2, "shmcm_getratio() failed. (ret=%d)", ret);
        return;
    }
    PSW_TRACE(8, "shmcm_getratio() OK.");
    // The ratio multiplies the time-out; 0 would make it expire after the first second.
    if (r <= 0) r = 1;
    if (r != g_old_ratio || p != g_old_period) {
        PSW_TRACE(4, "ratio/period update. ratio: %d -> %d, period: %d -> %d", g_old_ratio, r, g_old_period, p);
        g_old_ratio = r;
        g_old_period = p;
    }
    *ratio = r;
    *period = p;
}

// Turns the stored cause into the text and the result code for the resource table. Down and count
// causes are their own result code, a time-out has a separate one, and the rest become an internal
// error.
int psw_cause_report(int cause, char *buf, size_t size) {
    char text[129];
    char name[PSW_PNAME_SIZE];
    int result = PSW_RET_INTERNAL;
    switch (cause) {
    case PSW_ERR_TIMEOUT:
        snprintf(text, sizeof text, "Monitoring timeout");
        result = PSW_RET_TIMEOUT;
        break;
    case PSW_ERR_DOWN:
        psw_get_global_var_str(PSW_KIND_ERR_PNAME, name);
        // The name is cut to 96 so that the end of the text survives: 9 + 96 + 6 + a 7-digit pid +
        // 7 makes 125 characters, within the 127 kept below.
        snprintf(text, sizeof text, "Process [%.96s (pid=%d)] Down", name, psw_get_global_var(PSW_KIND_ERR_PID));
        result = PSW_ERR_DOWN;
        break;
    case PSW_ERR_COUNT:
        psw_get_global_var_str(PSW_KIND_ERR_PNAME, name);
        // The fixed sentence takes 74 characters; with "1/3" and a 40-character name in brackets
        // the text reaches 74 + 3 + 43 = 120.
        snprintf(text, sizeof text,
                 "The number of processes is less than the specified minimum process count. %d/%d (%.40s)",
                 psw_get_global_var(PSW_KIND_ERR_PROC_CNT), psw_get_global_var(PSW_KIND_ERR_PROC_NUM), name);
        result = PSW_ERR_COUNT;
        break;
    default: snprintf(text, sizeof text, "Internal error"); break;
    }
    text[127] = '\0';
    snprintf(buf, size, "%s", text);
    return result;
}

// ---------------------------------------------------------------- check thread
void psw_cleanup_handler(void *arg) {
    // Run by pthread_cleanup_pop at the end of psw_monthread, for failed and cancelled runs alike.
    // It frees only what the run still holds.
    PSW_THRDRSC *rsc = static_cast<PSW_THRDRSC *>(arg);
    if (rsc->proc_list_head_ptr != nullptr) {
        PSW_TRACE(8, "  0x%x  free() execute.", static_cast<unsigned>(reinterpret_cast<uintptr_t>(rsc->proc_list_head_ptr)));
        psw_free_proc_list(rsc);
    }
    if (rsc->pid_list != nullptr) {
        PSW_TRACE(8, "  0x%x  free() execute.", static_cast<unsigned>(reinterpret_cast<uintptr_t>(rsc->pid_list)));
        free(rsc->pid_list);
        rsc->pid_list = nullptr;
    }
    // If run 3 ends after run 4 was started, the generations differ and run 4's entry pointer and
    // thread mark stay untouched.
    if (t_run_gen == g_run_gen) {
        g_pinfo->p_pent_str_top = nullptr;
        psw_set_global_var(PSW_KIND_THREAD_END, 0);
    }
}

namespace {

// One check run; returns when a cycle fails (the state is then 3): false, or
// true when the run was cancelled.
bool check_run(PSW_THRDRSC *rsc, ICD_pent *pent) {
    PSW_INFO *info = g_pinfo;
    const char *pat = info->pname_str[0].name;
    // Only the first cycle builds the snapshot; once the process is bound, later cycles just check
    // its pid.
    bool first = true;
    for (;;) {
        if (cancel_requested()) return true;
        clock_t ticks = xmllib_times(nullptr);
        if (ticks == static_cast<clock_t>(-1)) {
            PSW_TRACE(1, "xmllib_times() failed(ret:-1). continued...");
        } else {
            // Sign of life, renewed at the start of each cycle; a failure here does not stop the
            // check.
            int r = shmrm_setmonalive("psw", info->monname, ticks);
            if (r != 0) PSW_TRACE(1, "shmrm_setmonalive() failed(ret:%d). continued...", r);
        }
        bool ok = false;
        long now = now_seconds(&ok);
        if (!ok) {
            PSW_TRACE(1, "xmllib_times() failed(ret:-1).");
            psw_set_global_var(PSW_KIND_THREAD_STAT, PSW_STAT_ENDED);
            set_cause(PSW_ERR_TIMES);
            return false;
        }
        // Both times are set before the state becomes CHECKING. In the other order the supervisor
        // could pair CHECKING with the previous cycle's start and report a false time-out.
        g_start_time = now;
        g_end_time = 0;
        psw_set_global_var(PSW_KIND_WARN_CNT, 0);
        // Checking from here on: the time-out covers the snapshot too, so a
        // read that hangs while the snapshot is built is reported.
        psw_set_global_var(PSW_KIND_THREAD_STAT, PSW_STAT_CHECKING);
        if (first && info->proc_count <= 1) {
            // The snapshot serves only the binding; count mode reads /proc itself.
            int r = psw_try_create_proc_list(rsc);
            // Tested before the result is used, because a cancelled run must not write state or
            // cause over those of the next run.
            if (cancel_requested()) return true;
            if (r != 0) {
                psw_set_global_var(PSW_KIND_THREAD_STAT, PSW_STAT_ENDED);
                set_cause(r);
                return false;
            }
        }
        first = false;
        int listsize = info->proc_count + PSW_PIDLIST_EXTRA;
        if (info->proc_count > 1 && rsc->pid_list == nullptr) {
            rsc->pid_list = static_cast<int *>(malloc(sizeof(int) * static_cast<size_t>(listsize)));
            if (rsc->pid_list == nullptr) {
                PSW_TRACE(1, "malloc(value:%d) failed(err:%d).", static_cast<int>(sizeof(int)) * listsize, errno);
                psw_set_global_var(PSW_KIND_THREAD_STAT, PSW_STAT_ENDED);
                set_cause(PSW_ERR_NOMEM);
                return false;
            }
            // -1 marks a free slot, and -1 in the first slot means that the list has not been
            // filled yet.
            for (int i = 0; i < listsize; ++i) rsc->pid_list[i] = -1;
        }
        psw_set_global_var(PSW_KIND_THREAD_STAT, PSW_STAT_CHECKING);
        {
            int old = 0;
            // Cancellation is held off so that the thread cannot end while it owns the record's
            // lock.
            pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
            pthread_mutex_lock(&g_perf_mutex);
            log_util_perf_start(&g_perfinfo, 0, nullptr);
            g_perfendflag = 1;
            pthread_mutex_unlock(&g_perf_mutex);
            pthread_setcancelstate(old, nullptr);
        }
        if (cancel_requested()) return true;
        if (info->proc_count <= 1) {
            // False from the second cycle on, as the binding is kept for the whole run. A new run
            // starts with zeroed entries and binds again.
            if (pent->proc_sts != PSW_PROC_STS_BOUND) {
                int r = -1;
                // The first try uses the snapshot already built; each further try takes a new one,
                // so a process started in the meantime can still be found.
                for (int t = 0; t < PSW_RETRY; ++t) {
                    if (t > 0) {
                        psw_free_proc_list(rsc);
                        int c = psw_try_create_proc_list(rsc);
                        if (cancel_requested()) return true;
                        if (c != 0) {
                            psw_set_global_var(PSW_KIND_THREAD_STAT, PSW_STAT_ENDED);
                            set_cause(c);
                            return false;
                        }
                    }
                    r = psw_set_pid(pent, rsc);
                    if (cancel_requested()) return true;
                    if (r == 0) {
                        PSW_TRACE(16, "psw_set_pid() succeeded. retry:%d", t);
                        break;
                    }
                }
                // The snapshot is not needed again in this run.
                psw_free_proc_list(rsc);
                if (r != 0) {
                    PSW_TRACE(1, "Set pid fail.(%.256s)", pat);
                    psw_set_global_var(PSW_KIND_THREAD_STAT, PSW_STAT_ENDED);
                    // No pid is stored because none was bound; on a first run the report then
                    // reads "(pid=0)".
                    if (psw_get_global_var(PSW_KIND_ERROR_CODE) == 0) {
                        psw_set_global_var(PSW_KIND_ERROR_CODE, PSW_ERR_DOWN);
                        psw_set_global_var_str(PSW_KIND_ERR_PNAME, pat);
                    }
                    return false;
                }
                int errpid = psw_get_global_var(PSW_KIND_ERR_PID);
                // A restarted process does not count as recovered: if pid 1200 went down and 1300
                // is found now, the run fails and the cause stored for 1200 stands.
                if (errpid != 0 && errpid != pent->pid) {
                    PSW_TRACE(1, "Set pid fail. (%.256s, pid=%d)", pent->pname, errpid);
                    psw_set_global_var(PSW_KIND_THREAD_STAT, PSW_STAT_ENDED);
                    return false;
                }
                PSW_TRACE(4, "(%.256s, pid=%d) Up.", pent->pname, pent->pid);
                if (info->logflag == 1 && psw_get_global_var(PSW_KIND_PSLOG_STATUS) == 1)
                    psw_set_global_var(PSW_KIND_PSLOG_OUTPUT, 1);
            }
            int down = psw_check_pid(pent);
            if (cancel_requested()) return true;
            if (down != 0) {
                PSW_TRACE(1, "Process [%.256s, pid=%d] Down.", pent->pname, pent->pid);
                psw_set_global_var(PSW_KIND_THREAD_STAT, PSW_STAT_ENDED);
                if (psw_get_global_var(PSW_KIND_ERROR_CODE) == 0) {
                    psw_set_global_var(PSW_KIND_ERROR_CODE, PSW_ERR_DOWN);
                    psw_set_global_var(PSW_KIND_ERR_PID, pent->pid);
                    psw_set_global_var_str(PSW_KIND_ERR_PNAME, pent->pname);
                }
                return false;
            }
        } else {
            int found = 0, r = 0;
            // The list is filled in the first cycle of a run; later cycles only check the pids it
            // holds.
            if (rsc->pid_list[0] == -1) {
                r = psw_set_pid_list(rsc->pid_list, listsize, info->proc_count, &found);
                if (r == 0) {
                    PSW_TRACE(4, "(%.256s, process_count=%d) Up.", pat, found);
                    if (info->logflag == 1 && psw_get_global_var(PSW_KIND_PSLOG_STATUS) == 1)
                        psw_set_global_var(PSW_KIND_PSLOG_OUTPUT, 1);
                }
            }
            if (r == 0) r = psw_check_pid_list(rsc->pid_list, listsize, info->proc_count, &found);
            if (cancel_requested()) return true;
            if (r != 0) {
                psw_set_global_var(PSW_KIND_THREAD_STAT, PSW_STAT_ENDED);
                // Lack of memory says nothing about the processes, so it is not reported as a
                // count failure.
                if (r == PSW_ERR_NOMEM) {
                    set_cause(PSW_ERR_NOMEM);
                    return false;
                }
                PSW_TRACE(1,
                          "The number of processes is less than the specified minimum process count. %d/%d (%.256s)",
                          found, info->proc_count, pat);
                if (psw_get_global_var(PSW_KIND_ERROR_CODE) == 0) {
                    psw_set_global_var(PSW_KIND_ERROR_CODE, PSW_ERR_COUNT);
                    psw_set_global_var(PSW_KIND_ERR_PROC_NUM, info->proc_count);
                    psw_set_global_var(PSW_KIND_ERR_PROC_CNT, found);
                    psw_set_global_var_str(PSW_KIND_ERR_PNAME, pat);
                }
                return false;
            }
        }
        now = now_seconds(&ok);
        if (!ok) {
            PSW_TRACE(1, "xmllib_times() failed(ret:-1).");
            psw_set_global_var(PSW_KIND_THREAD_STAT, PSW_STAT_ENDED);
            set_cause(PSW_ERR_TIMES);
            return false;
        }
        // Stored before the state becomes COMPLETE, so a supervisor that sees COMPLETE finds the
        // end time of this cycle.
        g_end_time = now;
        {
            int old = 0;
            pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
            pthread_mutex_lock(&g_perf_mutex);
            // The flag is 2 if the supervisor has already closed the record as a time-out; it must
            // not be closed twice.
            if (g_perfendflag == 1) {
                log_util_perf_end(g_phandle, &g_perfinfo, info->monname, "Monitor", "Success", 0, 0, nullptr);
                g_perfendflag = 0;
            }
            pthread_mutex_unlock(&g_perf_mutex);
            pthread_setcancelstate(old, nullptr);
        }
        psw_set_global_var(PSW_KIND_THREAD_STAT, PSW_STAT_COMPLETE);
        // An interval of 5 gives 50 steps of 100 ms, so a cancel or a stop signal is noticed
        // within about a tenth of a second.
        for (int i = 0; i < info->interval * 10; ++i) {
            if (cancel_requested()) return true;
            if (g_sig != 0) break;
            sleep_ms(100);
        }
    }
}

}  // namespace

void *psw_monthread(void *arg) {
    // The generation travels as the pointer value itself, so there is no argument to free and no
    // race with the supervisor's next increment.
    t_run_gen = static_cast<unsigned>(reinterpret_cast<uintptr_t>(arg));
    // The check thread's watched entries; only the first is used.
    std::unique_ptr<ICD_pent[]> pents(new ICD_pent[PSW_PENT_NUM]());
    PSW_THRDRSC rsc{nullptr, nullptr, nullptr};
    pthread_cleanup_push(psw_cleanup_handler, &rsc);
    g_start_time = 0;
    psw_set_global_var(PSW_KIND_THREAD_STAT, PSW_STAT_START);
    // Points to memory owned by this thread. The clean-up handler resets it before pents is
    // released at the return.
    g_pinfo->p_pent_str_top = &pents[0];
    bool cancelled = check_run(&rsc, &pents[0]);
    // A cancelled run leaves the record alone, since the next run may already have opened its own.
    if (!cancelled) {
        int old = 0;
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
        pthread_mutex_lock(&g_perf_mutex);
        // Still 1 when the failed cycle did not close its record. Down and count causes are logged
        // as Failure, others as Warning.
        if (g_perfendflag == 1) {
            int cause = psw_get_global_var(PSW_KIND_ERROR_CODE);
            const char *word = cause == PSW_ERR_DOWN || cause == PSW_ERR_COUNT ? "Failure" : "Warning";
            log_util_perf_end(g_phandle, &g_perfinfo, g_pinfo->monname, "Monitor", word, cause, 0, nullptr);
        }
        g_perfendflag = 0;
        pthread_mutex_unlock(&g_perf_mutex);
        pthread_setcancelstate(old, nullptr);
    }
    pthread_cleanup_pop(1);
    return nullptr;
}

// ---------------------------------------------------------------- supervision
namespace {

// Cancels the check thread unless it has ended, and lets it go: the thread is
// created joinable and detached only here, so a cancel never reaches a thread
// that is gone.
void end_thread(pthread_t thread, bool *started) {
    if (!*started) return;
    // Only marks the run and does not wait for it, since a thread hanging in a read would hold up
    // the supervisor. Once detached, it gives back its resources by itself when it ends.
    g_cancel_gen = g_run_gen.load();
    pthread_detach(thread);
    *started = false;
}

// Ends the supervision after a stop signal.
int leave(pthread_t thread, bool started, bool in_run) {
    int sig = g_sig;
    if (g_sig_usr1_flg)
        PSW_TRACE(4, "get signal(%d)!", sig);
    else
        PSW_TRACE(1, "get signal(%d)!", sig);
    end_thread(thread, &started);
    // The handle is closed and cleared under the lock, so that no check thread is in the middle of
    // writing a record.
    pthread_mutex_lock(&g_perf_mutex);
    log_util_perf_term(g_phandle);
    g_phandle = nullptr;
    pthread_mutex_unlock(&g_perf_mutex);
    if (!g_sig_usr1_flg) return -1;
    // Applies only to a stop that arrives between runs, as it does after a time-out has been
    // reported; inside a run SIGUSR1 gives 0.
    if (!in_run && psw_get_global_var(PSW_KIND_ERROR_CODE) == PSW_ERR_TIMEOUT && g_pinfo->to_notreconfirmation_use == 1)
        return PSW_EXIT_NOTRECONF;
    return 0;
}

}  // namespace

// The outer loop starts check runs and handles reconfirmation and the final report; the inner loop
// watches one run. The only way out is leave(), after a stop signal.
int psw_domonitor() {
    PSW_ENTER();
    PSW_INFO *info = g_pinfo;
    long tck = sysconf(_SC_CLK_TCK);
    g_clocktick = tck > 0 ? tck : 100;
    psw_set_global_var(PSW_KIND_ERROR_CODE, 0);
    psw_set_global_var(PSW_KIND_ERR_PID, 0);
    psw_set_global_var_str(PSW_KIND_ERR_PNAME, nullptr);
    int r = log_util_perf_init(&g_phandle, "psw", LOG_PERF_KIND_MONITOR);
    if (r != 0) PSW_TRACE(2, "log_util_perf_init() failed(%d).", r);
    int retry = 0, intervalcnt = 0, skip_retry = 0, ratio = 1, period = 0;
    long prev = 0;
    pthread_t thread{};
    bool started = false;

    for (;;) {
        sleep_ms(100);
        if (g_sig != 0) return static_cast<int>(PSW_EXIT(leave(thread, started, false)));
        // After the final report no further run is started; the agent just waits for its stop
        // signal.
        if (psw_get_global_var(PSW_KIND_THREAD_STAT) == PSW_STAT_REPORTED) continue;
        // The first run starts at once. A reconfirmation run waits one interval first: 5 gives 50
        // passes of 100 ms.
        if (retry > 0 && intervalcnt < info->interval * 10) {
            ++intervalcnt;
            continue;
        }
        intervalcnt = 0;
        // A cancelled run may have left its record open; the new run must not close that one as
        // its own.
        g_perfendflag = 0;
        started = false;
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        int e = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
        if (e != 0) {
            PSW_TRACE(1, "pthread_attr_setdetachstate() failed(%d).", e);
            set_cause(PSW_ERR_THREAD_ATTR);
        } else {
            // Raised before the thread exists, so that from here on the clean-up of an older run
            // no longer counts as current.
            unsigned gen = ++g_run_gen;
            // Set before the creation; set afterwards, it could overwrite the 0 of a thread that
            // ended quickly.
            psw_set_global_var(PSW_KIND_THREAD_END, 1);
            e = psw_thread_create(&thread, &attr, psw_monthread, reinterpret_cast<void *>(static_cast<uintptr_t>(gen)));
            // Without a thread the inner loop is skipped and this counts as a failed run, with the
            // usual reconfirmation and report.
            if (e != 0) {
                psw_set_global_var(PSW_KIND_THREAD_END, 0);
                PSW_TRACE(1, "pthread_create() failed(%d).", e);
                set_cause(PSW_ERR_THREAD_CREATE);
            } else {
                started = true;
            }
        }
        pthread_attr_destroy(&attr);

        // inner loop while the check run goes on
        while (started) {
            sleep_ms(100);
            if (g_sig != 0) return static_cast<int>(PSW_EXIT(leave(thread, started, true)));
            bool ok = false;
            long now = now_seconds(&ok);
            if (!ok) {
                PSW_TRACE(1, "xmllib_times() failed(ret:-1).");
                set_cause(PSW_ERR_TIMES);
                break;
            }
            // Evaluates about once a second although it polls every 100 ms. After 100, a reading
            // of 100 is skipped and 101 is used; a jump to 110 is skipped too, so a stall or a
            // clock step is not judged at once.
            bool evaluate = prev == 0 || (now - prev >= 1 && now - prev <= 4);
            prev = now;
            if (!evaluate) continue;
            int state = psw_get_global_var(PSW_KIND_THREAD_STAT);
            long start = g_start_time, end = g_end_time;
            if (state == PSW_STAT_CHECKING && end == 0 && start < now) {
                psw_shmcm_getratio(&ratio, &period);
                // Strictly greater: with a timeout of 60 and a ratio of 1, the time-out is
                // reported from 61 seconds on.
                if (static_cast<long>(info->timeout) * ratio < now - start) {
                    PSW_TRACE(1, "monitoring timeout(%d)", retry + 1);
                    if (psw_get_global_var(PSW_KIND_ERROR_CODE) == 0) {
                        psw_set_global_var(PSW_KIND_ERROR_CODE, PSW_ERR_TIMEOUT);
                        pthread_mutex_lock(&g_perf_mutex);
                        if (g_perfendflag == 1) {
                            // 2 tells the check thread that its record is already closed, should
                            // it still come back.
                            g_perfendflag = 2;
                            log_util_perf_end(g_phandle, &g_perfinfo, info->monname, "Monitor", "Timeout",
                                              PSW_ERR_TIMEOUT, 0, nullptr);
                        }
                        pthread_mutex_unlock(&g_perf_mutex);
                    }
                    // With this option a time-out goes straight to the report, whatever number of
                    // reconfirmations is set.
                    if (info->to_notreconfirmation_use == 1) skip_retry = 1;
                    break;
                }
            }
            if (state == PSW_STAT_COMPLETE) {
                set_monret(info->monname, 0);
                if (psw_get_global_var(PSW_KIND_WARN_CNT) == 0) {
                    PSW_TRACE(8, "monitor spent time (%d)", static_cast<int>(end - start));
                    // False when the check thread has just begun its next cycle: the end time is
                    // back to 0 while the state may still read COMPLETE.
                    if (end >= start) {
                        PSW_TRACE(8, "delay warning rate (%d)", info->delaywarn);
                        psw_shmcm_getratio(&ratio, &period);
                        // With a timeout of 60, a ratio of 1 and a delaywarn of 80 the limit is
                        // 48, so a cycle of 48 seconds or more is logged.
                        if (end - start >= static_cast<long>(info->timeout) * ratio * info->delaywarn / 100) {
                            PSW_TRACE(8, "warning syslog message out");
                            void *h = nullptr;
                            if (tracehandle(&h) == 0)
                                log_write(h, LOG_LEVEL_EVENT, 1, __FILE__, __LINE__, __func__, nullptr, info->monname,
                                          static_cast<unsigned long>(info->timeout) * 1000UL,
                                          static_cast<unsigned long>(end - start) * 1000UL, info->delaywarn);
                            psw_set_global_var(PSW_KIND_WARN_CNT, 1);
                        }
                    }
                }
                // A completed cycle ends the reconfirmation. Cause, pid and name are cleared
                // together, so a later failure starts afresh with the full number of retries and
                // no expected pid.
                if (retry > 0) {
                    if (psw_get_global_var(PSW_KIND_ERROR_CODE) != 0) {
                        psw_set_global_var(PSW_KIND_ERROR_CODE, 0);
                        psw_set_global_var(PSW_KIND_ERR_PID, 0);
                        psw_set_global_var_str(PSW_KIND_ERR_PNAME, nullptr);
                    }
                    retry = 0;
                }
                continue;
            }
            if (state == PSW_STAT_ENDED) break;
        }

        // end of a check run
        end_thread(thread, &started);
        // A run that timed out leaves CHECKING behind with its old start time; that must not be
        // taken for the state of the next run.
        psw_set_global_var(PSW_KIND_THREAD_STAT, PSW_STAT_ENDED);
        // With reconfirmation 2 there are up to three runs in a row, with retry at 0, 1 and 2,
        // before the failure is reported.
        if (retry < info->reconfirmation && skip_retry == 0) {
            ++retry;
            PSW_TRACE(4, "monitoring retry(%d) start!", retry);
            continue;
        }
        if (skip_retry)
            PSW_TRACE(1, "retry check skip.");
        else
            PSW_TRACE(1, "monitoring retry count over!");
        // Can hold the report back by up to about a second while the listing is written.
        request_pslog();
        // Final state: it makes the outer loop idle, so the result written below is not replaced
        // by a further run.
        psw_set_global_var(PSW_KIND_THREAD_STAT, PSW_STAT_REPORTED);
        char text[129];
        int result = psw_cause_report(psw_get_global_var(PSW_KIND_ERROR_CODE), text, sizeof text);
        set_monret(info->monname, result);
        set_descript(info->monname, text, PSW_DESCRIPT_SIZE);
    }
}
