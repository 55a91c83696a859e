// Frame of the witness heartbeat agent: signals, start-up and its undo
// order, process tuning, readiness to the parent, the signal loop, going
// offline with down notices, shut-down and the exit code.
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include "common_http.h"
#include "common_thread.h"
#include "common_unix.h"
#include "vtqipc.h"
#include "vtqlog.h"
#include "vtqxml.h"
#include "witnesshb.h"

namespace {

int g_xml = 0, g_pol_witnesshb = 0, g_conf = 0;
int g_sem = 0, g_shmcm = 0, g_shmnm = 0;
int g_mlock = 0;
int g_getconf = 0, g_http = 0, g_http_ssl = 0, g_gmutex = 0;

int get_int(const char *key, int *v) {
    int size = sizeof(int);
    return xmllib_get_value(key, VTQ_XMLTYPE_INT, v, &size);
}

int witnesshb_xml_init() {
    int r;
    if (!g_xml) {
        if ((r = xmllib_init("witnesshb")) != 0) {
            common_log(LOG_LEVEL_ERR, "xmllib_init(witnesshb) failed (ret=%d)", r);
            return NM_ERR_OTHERS;
        }
        g_xml = 1;
    }
    if (!g_pol_witnesshb) {
        if ((r = xmllib_load_policy("witnesshb")) != 0) {
            common_log(LOG_LEVEL_ERR, "xmllib_load_policy(witnesshb) failed (ret=%d)", r);
            return NM_ERR_OTHERS;
        }
        g_pol_witnesshb = 1;
    }
    if (!g_conf) {
        if ((r = common_load_config()) != 0) {
            common_log(LOG_LEVEL_ERR, "common_load_config() failed (ret=%d)", r);
            return NM_ERR_OTHERS;
        }
        g_conf = 1;
    }
    return 0;
}

int witnesshb_xml_term() {
    int r;
    if (g_conf) {
        if ((r = xmllib_unload_config()) != 0) common_log(LOG_LEVEL_ERR, "xmllib_unload_config() failed (ret=%d)", r);
        g_conf = 0;
    }
    if (g_pol_witnesshb) {
        if ((r = xmllib_unload_policy("witnesshb")) != 0)
            common_log(LOG_LEVEL_ERR, "xmllib_unload_policy(witnesshb) failed (ret=%d)", r);
        g_pol_witnesshb = 0;
    }
    if (g_xml) {
        if ((r = xmllib_term()) != 0) common_log(LOG_LEVEL_ERR, "xmllib_term() failed (ret=%d)", r);
        g_xml = 0;
    }
    return 0;
}

int witnesshb_log_init() {
    if (g_common_loghandle != nullptr) return 0;
    int level = 4, size = 1000000;
    if (get_int("/root/witnesshb/log/level", &level) != 0) level = 4;
    if (get_int("/root/witnesshb/log/size", &size) != 0) size = 1000000;
    void *h = nullptr;
    if (common_log_init("witnesshb", &h, level, size, nullptr) != 0) return NM_ERR_OTHERS;
    g_common_loghandle = h;
    common_log(LOG_LEVEL_INFO, "Logging start(lv=%d, sz=%d)", level, size);
    return 0;
}

int witnesshb_log_term() {
    if (g_common_loghandle == nullptr) return 0;
    common_log(LOG_LEVEL_INFO, "Logging stop");
    void *h = g_common_loghandle;
    g_common_loghandle = nullptr;
    common_log_term(h);
    return 0;
}

int witnesshb_ipc_init() {
    int r;
    if (!g_sem) {
        if ((r = sem_attach()) != 0) {
            common_log(LOG_LEVEL_ERR, "sem_attach() failed (ret=%d)", r);
            return NM_ERR_OTHERS;
        }
        g_sem = 1;
    }
    if (!g_shmcm) {
        if ((r = shmcm_attach()) != 0) {
            common_log(LOG_LEVEL_ERR, "shmcm_attach() failed (ret=%d)", r);
            return NM_ERR_OTHERS;
        }
        g_shmcm = 1;
    }
    if (!g_shmnm) {
        if ((r = shmnm_attach()) != 0) {
            common_log(LOG_LEVEL_ERR, "shmnm_attach() failed (ret=%d)", r);
            return NM_ERR_OTHERS;
        }
        g_shmnm = 1;
    }
    return 0;
}

int witnesshb_ipc_term() {
    if (g_shmnm) shmnm_detach();
    if (g_shmcm) shmcm_detach();
    if (g_sem) sem_detach();
    g_shmnm = g_shmcm = g_sem = 0;
    return 0;
}

// Reads one tuning key; a missing key keeps the default and is logged.
int tuning_int(const char *key, int def) {
    int v = def;
    int r = get_int(key, &v);
    if (r != 0) {
        common_log(LOG_LEVEL_ERR, "xmllib_get_value(%s) failed(ret:%d)", key, r);
        v = def;
    }
    return v;
}

int witnesshb_os_init() {
    int nice = tuning_int("/root/witnesshb/nice", -20);
    int sched = tuning_int("/root/witnesshb/sched/schedule", 0);
    int prio = tuning_int("/root/witnesshb/sched/priority", 0);
    int realtime = tuning_int("/root/witnesshb/sched/realtime", 0);
    char mlock[16] = {0};
    int size = sizeof mlock;
    int r = xmllib_get_value("/root/witnesshb/mlock", VTQ_XMLTYPE_STRING, mlock, &size);
    if (r != 0) {
        common_log(LOG_LEVEL_ERR, "xmllib_get_value(%s) failed(ret:%d)", "/root/witnesshb/mlock", r);
        mlock[0] = '\0';
    }
    int stacksize = tuning_int("/root/witnesshb/thread/stacksize", 0);

    common_log(LOG_LEVEL_INFO, "nice=%d", nice);
    if (setpriority(PRIO_PROCESS, 0, nice) != 0) common_log(LOG_LEVEL_ERR, "setpriority(%d) failed(errno:%d)", nice, errno);
    common_log(LOG_LEVEL_INFO, "sched=%d, prio=%d, realtime=%d", sched, prio, realtime);
    if (realtime == 1 && sched != 0) {
        struct sched_param sp {};
        sp.sched_priority = prio == 0 ? 1 : prio;
        if (sched_setscheduler(getpid(), sched, &sp) == -1)
            common_log(LOG_LEVEL_ERR, "sched_setscheduler(sched:%d,pri:%d) failed(errno:%d)", sched, sp.sched_priority,
                       errno);
        else
            common_log(LOG_LEVEL_ERR, "sched_setscheduler(sched:%d,pri:%d)", sched, sp.sched_priority);
    }
    int want = strcasecmp(mlock, "yes") == 0 ? 1 : 0;
    common_log(LOG_LEVEL_INFO, "mlock=%d", want);
    if (want) {
        g_mlock = 1;
        if (mlockall(MCL_CURRENT | MCL_FUTURE) != 0) {
            common_log(LOG_LEVEL_ERR, "mlockall() failed(errno:%d)", errno);
            g_mlock = 0;
        }
    }
    common_log(LOG_LEVEL_INFO, "thstacksize=%d", stacksize);
    if ((r = common_thread_setstacksize(stacksize)) != 0)
        common_log(LOG_LEVEL_ERR, "common_thread_setstacksize(%d) failed(ret:%d)", stacksize, r);
    return 0;
}

int witnesshb_os_term() {
    if (g_mlock) {
        if (munlockall() != 0) common_log(LOG_LEVEL_ERR, "munlockall() failed(errno:%d)", errno);
        g_mlock = 0;
    }
    return 0;
}

// Undo of the start-up, each step only as far as it was done.
void witnesshb_undo() {
    if (g_http_ssl) {
        common_http_ssl_term();
        g_http_ssl = 0;
    }
    if (g_http) {
        common_http_term();
        g_http = 0;
    }
    if (g_getconf) {
        witnesshb_getconf_term();
        g_getconf = 0;
    }
    witnesshb_ipc_term();
    witnesshb_os_term();
    witnesshb_xml_term();
    witnesshb_log_term();
}

int witnesshb_init() {
    witnesshb_xml_init();  // the log settings come from the configuration
    witnesshb_log_init();
    int r = witnesshb_xml_init();
    if (r != 0) {
        common_log(LOG_LEVEL_ERR, "witnesshb_xml_init() failed (ret=%d)", r);
        witnesshb_undo();
        return r;
    }
    if ((r = witnesshb_os_init()) != 0) common_log(LOG_LEVEL_ERR, "witnesshb_os_init() failed (ret=%d)", r);
    if ((r = witnesshb_ipc_init()) != 0) {
        common_log(LOG_LEVEL_ERR, "witnesshb_ipc_init() failed (ret=%d)", r);
        witnesshb_undo();
        return r;
    }
    if ((r = witnesshb_getconf_init()) != 0) {
        common_log(LOG_LEVEL_ERR, "witnesshb_getconf_init() failed (ret=%d)", r);
        witnesshb_undo();
        return r;
    }
    g_getconf = 1;
    if ((r = common_http_init(g_rscnum, WITNESSHB_SUBSTR)) != 0) {
        common_log(LOG_LEVEL_ERR, "common_http_init() failed (ret=%d)", r);
        witnesshb_undo();
        return NM_ERR_OTHERS;
    }
    g_http = 1;
    if (witnesshb_use_ssl()) {
        if ((r = common_http_ssl_init()) != 0) {
            common_log(LOG_LEVEL_ERR, "common_http_ssl_init() failed (ret=%d)", r);
            log_write(g_common_loghandle, LOG_LEVEL_EVENT, WITNESSHB_EVTID_TLSLIBRARY_FAILURE, __FILE__, __LINE__,
                      __func__, "");
            witnesshb_undo();
            return NM_ERR_OTHERS;
        }
        g_http_ssl = 1;
    } else {
        common_log(LOG_LEVEL_INFO, "Do not use SSL");
    }
    if ((r = common_thread_global_mutex_init()) != 0) {
        common_log(LOG_LEVEL_ERR, "common_thread_global_mutex_init() failed (ret=%d)", r);
        witnesshb_undo();
        return NM_ERR_OTHERS;
    }
    g_gmutex = 1;
    witnesshb_xml_term();  // the running agent keeps only the settings it copied
    return 0;
}

int witnesshb_term() {
    int r;
    if (g_gmutex) {
        if ((r = common_thread_global_mutex_term()) != 0)
            common_log(LOG_LEVEL_ERR, "common_thread_global_mutex_term() failed (ret=%d)", r);
        g_gmutex = 0;
    }
    witnesshb_undo();
    g_send = 0;
    g_down_notify = 0;
    return 0;
}

int witnesshb_unix_signal_init() {
    for (int sig = 1; sig <= 30; ++sig) {
        switch (sig) {
        case SIGILL: case SIGABRT: case SIGFPE: case SIGKILL: case SIGSEGV: case SIGTERM: case SIGCHLD: case SIGSTOP:
            signal(sig, SIG_DFL);
            break;
        default:
            signal(sig, SIG_IGN);
        }
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGUSR2);
    int r = pthread_sigmask(SIG_BLOCK, &set, nullptr);
    if (r != 0) {
        common_log(LOG_LEVEL_ERR, "pthread_sigmask() failed (ret=%d)", r);
        return NM_ERR_OTHERS;
    }
    return 0;
}

int witnesshb_unix_signal_send() {
    kill(getppid(), SIGUSR2);
    return 0;
}

int witnesshb_unix_signal_wait() {
    common_log(LOG_LEVEL_INFO, "Start to wait signal");
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGUSR2);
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
        if (sig == SIGUSR2) {
            common_log(LOG_LEVEL_INFO, "recv start signal");
            witnesshb_send_start();
            continue;
        }
        break;
    }
    common_log(LOG_LEVEL_INFO, "Finish to wait signal");
    return ret;
}

int witnesshb_unix_online_all() {
    for (int i = 0; i < g_rscnum; ++i) {
        int r = witnesshb_online(&g_rsc_tbl[i]);
        if (r != 0) {
            common_log(LOG_LEVEL_ERR, "witnesshb_online() failed (ret=%d)", r);
            for (int j = i - 1; j >= 0; --j)
                if ((r = witnesshb_offline(&g_rsc_tbl[j])) != 0)
                    common_log(LOG_LEVEL_ERR, "witnesshb_offline() failed (ret=%d)", r);
            return NM_ERR_OTHERS;
        }
    }
    return 0;
}

int witnesshb_unix_offline_all() {
    int r;
    for (int i = 0; i < g_rscnum; ++i)
        if ((r = witnesshb_offline(&g_rsc_tbl[i])) != 0) common_log(LOG_LEVEL_ERR, "witnesshb_offline() failed (ret=%d)", r);
    if (sem_wait_downnotify(0) != 0) {
        common_log(LOG_LEVEL_ERR, "down_notify : NO");
        return 0;
    }
    common_log(LOG_LEVEL_ERR, "down_notify : YES");
    for (int i = 0; i < g_rscnum; ++i)
        if ((r = witnesshb_down_notify(&g_rsc_tbl[i])) != 0)
            common_log(LOG_LEVEL_ERR, "%s: witnesshb_down_notify() failed (ret=%d)", g_rsc_tbl[i].name, r);
    return 0;
}

}  // namespace

int witnesshb_os_notifystat(int stat) {
    int r = sem_set_statchange(stat);
    if (r != 0) {
        common_log(LOG_LEVEL_ERR, "sem_set_statchange() failed(ret:%d)", r);
        return -1;
    }
    return 0;
}

int witnesshb_os_delaywarn(const char *rscname, const char *srvname, int timeout, int elapse, int delay) {
    log_write(g_common_loghandle, LOG_LEVEL_EVENT, WITNESSHB_EVTID_DELAY_WARNING, __FILE__, __LINE__, __func__, nullptr,
              rscname, srvname, timeout, elapse, delay);
    return 0;
}

int witnesshb_timeout_ms(int hbto, int ratio) {
    if (ratio < 1) ratio = 1;
    long long t = static_cast<long long>(hbto) * ratio;
    return t > INT_MAX ? INT_MAX : static_cast<int>(t);
}

int witnesshb_main(void) {
    int ret = witnesshb_unix_signal_init();
    if (ret != 0) {
        common_log(LOG_LEVEL_ERR, "witnesshb_unix_signal_init() failed (ret=%d)", ret);
        return ret;
    }
    ret = witnesshb_init();
    if (ret != 0) {
        common_log(LOG_LEVEL_ERR, "witnesshb_init() failed (ret=%d)", ret);
        return ret;
    }
    ret = witnesshb_unix_online_all();
    if (ret != 0) {
        common_log(LOG_LEVEL_ERR, "witnesshb_unix_online_all() failed (ret=%d)", ret);
        witnesshb_term();
        return ret;
    }
    int r = witnesshb_unix_signal_send();
    if (r != 0) common_log(LOG_LEVEL_ERR, "witnesshb_unix_signal_send() failed (ret=%d)", r);
    ret = witnesshb_unix_signal_wait();
    if (ret != 0) common_log(LOG_LEVEL_ERR, "witnesshb_unix_signal_wait() failed (ret=%d)", ret);
    if ((r = witnesshb_unix_offline_all()) != 0) common_log(LOG_LEVEL_ERR, "witnesshb_unix_offline_all() failed (ret=%d)", r);
    if ((r = witnesshb_term()) != 0) common_log(LOG_LEVEL_ERR, "witnesshb_term() failed (ret=%d)", r);
    return ret;
}
