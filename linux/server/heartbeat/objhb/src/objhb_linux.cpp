// Frame of the object-storage heartbeat agent: signals, process tuning, the
// trace log, readiness to the parent, the signal loop, all resources online
// and offline with down notices, and the exit code.
#include <signal.h>
#include <unistd.h>

#include "objhb.h"
#include "vtqipc.h"
#include "vtqlog.h"
#include "vtqxml.h"

namespace {

int objhb_linux_signal_init() { return common_unix_signal_init(); }

// Readiness to the parent; never to init, nor to 0 (a parent outside our pid
// namespace, where kill() would hit our whole process group).
int objhb_linux_signal_send() {
    if (pid_t parent = getppid(); parent > 1) kill(parent, SIGUSR2);
    return 0;
}

// A start signal sends every resource's start.
void objhb_linux_send_start() {
    // A failed start is logged and the loop goes on, so one resource's error does not keep the
    // others from getting theirs.
    for (int i = 0; i < g_objhb_ctx.rscnum; ++i) {
        OBJHB_RSC &rsc = g_objhb_ctx.rschead[i];
        int r = objhb_send_start(&rsc);
        if (r != 0) common_log(LOG_LEVEL_ERR, "%s: objhb_send_start() failed (ret=%d)", rsc.name, r);
    }
}

int objhb_linux_signal_wait() { return common_unix_signal_wait(objhb_linux_send_start); }

// Going online is all or nothing: either every resource in the table is online on return, or those
// already started have been asked to go offline again.
int objhb_linux_online_all() {
    if (!g_objhb_ctx.init_flag.mod) {
        common_log(LOG_LEVEL_ERR, "objhb is not initialized");
        return NM_ERR_DLL_NOT_INITIALIZED;
    }
    for (int i = 0; i < g_objhb_ctx.rscnum; ++i) {
        int r = objhb_online(&g_objhb_ctx.rschead[i]);
        if (r != 0) {
            common_log(LOG_LEVEL_ERR, "objhb_online() failed (ret=%d)", r);
            // Undo in reverse from the resource before the failed one: a failure at index 2 takes
            // 1 and then 0 offline, while the failed one gets no offline call. Reusing r is
            // harmless, since the caller gets NM_ERR_OTHERS whatever the cause.
            for (int j = i - 1; j >= 0; --j)
                if ((r = objhb_offline(&g_objhb_ctx.rschead[j])) != 0)
                    common_log(LOG_LEVEL_ERR, "objhb_offline() failed (ret=%d)", r);
            return NM_ERR_OTHERS;
        }
    }
    return 0;
}

// Offline errors are only logged, so each resource gets its call and the result is still 0. Down
// notices form a second pass, started once the offline loop is through.
int objhb_linux_offline_all() {
    if (!g_objhb_ctx.init_flag.mod) {
        common_log(LOG_LEVEL_ERR, "objhb is not initialized");
        return NM_ERR_DLL_NOT_INITIALIZED;
    }
    int r;
    for (int i = 0; i < g_objhb_ctx.rscnum; ++i)
        if ((r = objhb_offline(&g_objhb_ctx.rschead[i])) != 0)
            common_log(LOG_LEVEL_ERR, "objhb_offline() failed (ret=%d)", r);
    // A nonzero result means no down notices are sent; that counts as a normal end, hence the 0.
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

int objhb_os_log_init(void) { return common_unix_log_init("objhb"); }

int objhb_os_log_term(void) { return common_unix_log_term(); }

int objhb_os_init(void) { return common_unix_os_init("objhb"); }

int objhb_os_term(void) { return common_unix_os_term(); }

// Folds any semaphore error into -1; the original code survives only in the log.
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
        // The failed online pass has already rolled back its own resources, so only the agent
        // itself is left to end.
        objhb_term();
        return ret;
    }
    // Readiness is signalled only after every resource went online, so a start-up failure returns
    // without the parent being told.
    int r = objhb_linux_signal_send();
    if (r != 0) common_log(LOG_LEVEL_ERR, "objhb_linux_signal_send() failed (ret=%d)", r);
    ret = objhb_linux_signal_wait();
    // A failed wait does not return early: the resources must still go offline and the agent end.
    // Later errors go into r so that ret keeps the wait's result for the exit code.
    if (ret != 0) common_log(LOG_LEVEL_ERR, "objhb_linux_signal_wait() failed (ret=%d)", ret);
    if ((r = objhb_linux_offline_all()) != 0) common_log(LOG_LEVEL_ERR, "objhb_linux_offline_all() failed (ret=%d)", r);
    if ((r = objhb_term()) != 0) common_log(LOG_LEVEL_ERR, "objhb_term() failed (ret=%d)", r);
    return ret;
}
