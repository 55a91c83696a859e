// Frame of the object-storage heartbeat agent: signals, process tuning, the
// trace log, readiness to the parent, the signal loop, all resources online
// and offline with down notices, and the exit code.
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include "objhb.h"
#include "objhb_thread.h"
#include "vtqipc.h"
#include "vtqlog.h"
#include "vtqxml.h"

namespace {

int g_mlock = 0;

int get_int(const char *key, int *v) {
    int size = sizeof(int);
    return xmllib_get_value(key, VTQ_XMLTYPE_INT, v, &size);
}

int tuning_int(const char *key, int def) {
    int v = def;
    int r = get_int(key, &v);
    if (r != 0) {
        common_log(LOG_LEVEL_ERR, "xmllib_get_value(%s) failed(ret:%d)", key, r);
        v = def;
    }
    return v;
}

int objhb_linux_signal_init() {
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

int objhb_linux_signal_send() {
    kill(getppid(), SIGUSR2);
    return 0;
}

int objhb_linux_signal_wait() {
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
        if (sig != SIGUSR2) break;
        common_log(LOG_LEVEL_INFO, "recv start signal");
        for (int i = 0; i < g_objhb_ctx.rscnum; ++i) {
            OBJHB_RSC &rsc = g_objhb_ctx.rschead[i];
            if ((r = objhb_send_start(&rsc)) != 0)
                common_log(LOG_LEVEL_ERR, "%s: objhb_send_start() failed (ret=%d)", rsc.name, r);
        }
    }
    common_log(LOG_LEVEL_INFO, "Finish to wait signal");
    return ret;
}

int objhb_linux_online_all() {
    if (!g_objhb_ctx.init_flag.mod) {
        common_log(LOG_LEVEL_ERR, "objhb is not initialized");
        return NM_ERR_DLL_NOT_INITIALIZED;
    }
    for (int i = 0; i < g_objhb_ctx.rscnum; ++i) {
        int r = objhb_online(&g_objhb_ctx.rschead[i]);
        if (r != 0) {
            common_log(LOG_LEVEL_ERR, "objhb_online() failed (ret=%d)", r);
            for (int j = i - 1; j >= 0; --j)
                if ((r = objhb_offline(&g_objhb_ctx.rschead[j])) != 0)
                    common_log(LOG_LEVEL_ERR, "objhb_offline() failed (ret=%d)", r);
            return NM_ERR_OTHERS;
        }
    }
    return 0;
}

int objhb_linux_offline_all() {
    if (!g_objhb_ctx.init_flag.mod) {
        common_log(LOG_LEVEL_ERR, "objhb is not initialized");
        return NM_ERR_DLL_NOT_INITIALIZED;
    }
    int r;
    for (int i = 0; i < g_objhb_ctx.rscnum; ++i)
        if ((r = objhb_offline(&g_objhb_ctx.rschead[i])) != 0)
            common_log(LOG_LEVEL_ERR, "objhb_offline() failed (ret=%d)", r);
    if (sem_wait_downnotify(0) != 0) {
        common_log(LOG_LEVEL_ERR, "downnotify : NO");
        return 0;
    }
    common_log(LOG_LEVEL_ERR, "downnotify : YES");
    for (int i = 0; i < g_objhb_ctx.rscnum; ++i) {
        OBJHB_RSC &rsc = g_objhb_ctx.rschead[i];
        if ((r = objhb_downnotify(&rsc)) != 0)
            common_log(LOG_LEVEL_ERR, "%s: objhb_downnotify() failed (ret=%d)", rsc.name, r);
    }
    return 0;
}

}  // namespace

int objhb_os_log_init(void) {
    if (g_loghandle != nullptr) return 0;
    int level = 4, size = 1000000;
    if (get_int("/root/objhb/log/level", &level) != 0) level = 4;
    if (get_int("/root/objhb/log/size", &size) != 0) size = 1000000;
    void *h = nullptr;
    if (common_log_init("objhb", &h, level, size, nullptr) != 0) return NM_ERR_OTHERS;
    g_loghandle = h;
    common_log(LOG_LEVEL_INFO, "Logging start(lv=%d, sz=%d)", level, size);
    return 0;
}

int objhb_os_log_term(void) {
    if (g_loghandle == nullptr) return 0;
    common_log(LOG_LEVEL_INFO, "Logging stop");
    void *h = g_loghandle;
    g_loghandle = nullptr;
    common_log_term(h);
    return 0;
}

int objhb_os_init(void) {
    int nice = tuning_int("/root/objhb/nice", -20);
    int sched = tuning_int("/root/objhb/sched/schedule", 0);
    int prio = tuning_int("/root/objhb/sched/priority", 0);
    int realtime = tuning_int("/root/objhb/sched/realtime", 0);
    char mlock[16] = {0};
    int size = sizeof mlock;
    int r = xmllib_get_value("/root/objhb/mlock", VTQ_XMLTYPE_STRING, mlock, &size);
    if (r != 0) {
        common_log(LOG_LEVEL_ERR, "xmllib_get_value(%s) failed(ret:%d)", "/root/objhb/mlock", r);
        mlock[0] = '\0';
    }
    int stacksize = tuning_int("/root/objhb/thread/stacksize", 0);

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
    objhb_thread_setstacksize(stacksize);  // limits and logs out-of-range values itself
    return 0;
}

int objhb_os_term(void) {
    if (g_mlock) {
        if (munlockall() != 0) common_log(LOG_LEVEL_ERR, "munlockall() failed(errno:%d)", errno);
        g_mlock = 0;
    }
    return 0;
}

int objhb_os_notifystat(int stat) {
    int r = sem_set_statchange(stat);
    if (r != 0) {
        common_log(LOG_LEVEL_ERR, "sem_set_statchange() failed(ret:%d)", r);
        return -1;
    }
    return 0;
}

uint64_t objhb_os_abstime(void) { return common_abstime(); }

int objhb_main(void) {
    int ret = objhb_linux_signal_init();
    if (ret != 0) {
        common_log(LOG_LEVEL_ERR, "objhb_linux_signal_init() failed (ret=%d)", ret);
        return ret;
    }
    ret = objhb_init();
    if (ret != 0) {
        common_log(LOG_LEVEL_ERR, "objhb_init() failed (ret=%d)", ret);
        return ret;
    }
    ret = objhb_linux_online_all();
    if (ret != 0) {
        common_log(LOG_LEVEL_ERR, "objhb_linux_online_all() failed (ret=%d)", ret);
        objhb_term();
        return ret;
    }
    int r = objhb_linux_signal_send();
    if (r != 0) common_log(LOG_LEVEL_ERR, "objhb_linux_signal_send() failed (ret=%d)", r);
    ret = objhb_linux_signal_wait();
    if (ret != 0) common_log(LOG_LEVEL_ERR, "objhb_linux_signal_wait() failed (ret=%d)", ret);
    if ((r = objhb_linux_offline_all()) != 0) common_log(LOG_LEVEL_ERR, "objhb_linux_offline_all() failed (ret=%d)", r);
    if ((r = objhb_term()) != 0) common_log(LOG_LEVEL_ERR, "objhb_term() failed (ret=%d)", r);
    return ret;
}
