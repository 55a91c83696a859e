// Frame of the witness heartbeat agent: signals, start-up and its undo
// order, process tuning, readiness to the parent, the signal loop, going
// offline with down notices, shut-down and the exit code.
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include "common_http.h"
#include "common_thread.h"
#include "common_unix.h"
#include "vtqipc.h"
#include "vtqlog.h"
#include "vtqxml.h"
#include "witnesshb.h"

namespace {

// g_getconf, g_http, g_http_ssl and g_gmutex turn 1 right after their step succeeds and go back to
// 0 when it is undone, so the clean-up can start from any point of a half-finished start-up. The
// other flags are handed by address to the common_unix calls, which are given the same ones at
// init and term.
int g_xml = 0, g_pol_witnesshb = 0, g_conf = 0;
int g_sem = 0, g_shmcm = 0, g_shmnm = 0;
int g_getconf = 0, g_http = 0, g_http_ssl = 0, g_gmutex = 0;

int witnesshb_xml_init() {
    return common_unix_xml_init("witnesshb", &g_xml, &g_pol_witnesshb, &g_conf, common_load_config,
                                "common_load_config");
}

int witnesshb_xml_term() {
    common_unix_xml_term("witnesshb", &g_xml, &g_pol_witnesshb, &g_conf);
    return 0;
}

int witnesshb_ipc_init() { return common_unix_ipc_init(&g_sem, &g_shmcm, &g_shmnm); }
int witnesshb_os_init() { return common_unix_os_init("witnesshb"); }

// Undo of the start-up, each step only as far as it was done.
void witnesshb_undo() {
    // The order is the reverse of witnesshb_init(): SSL before the HTTP layer it was added to,
    // then settings, IPC, OS and configuration. The log closes last so that the steps before it
    // can still write to it.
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
    // No flag of this file guards these four calls, so they run on every undo, even when
    // witnesshb_os_init() failed or the configuration was already released at the end of a good
    // start.
    common_unix_ipc_term(&g_sem, &g_shmcm, &g_shmnm);
    common_unix_os_term();
    witnesshb_xml_term();
    common_unix_log_term();
}

int witnesshb_init() {
    witnesshb_xml_init();  // the log settings come from the configuration
    common_unix_log_init("witnesshb");
    // The first call's result is dropped because no log is open yet. This second call yields the
    // code that is logged and returned, so a bad configuration leaves one error line, not two.
    int r = witnesshb_xml_init();
    if (r != 0) {
        common_log(LOG_LEVEL_ERR, "witnesshb_xml_init() failed (ret=%d)", r);
        witnesshb_undo();
        return r;
    }
    // A failure here is logged and start-up goes on; the steps around it undo everything and
    // return.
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
        // From the HTTP step on, the caller gets NM_ERR_OTHERS whatever went wrong; the precise
        // code is only in the log line.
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
    // This is the last step that can fail, so witnesshb_undo() needs no mutex branch;
    // witnesshb_term() releases the mutex itself.
    g_gmutex = 1;
    witnesshb_xml_term();  // the running agent keeps only the settings it copied
    return 0;
}

// For use only after witnesshb_init() returned 0, since a failed init has already undone itself.
// The mutex goes before witnesshb_undo() closes the log, so its failure can still be reported.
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

// Readiness to the parent; never to init, nor to 0 (a parent outside our pid
// namespace, where kill() would hit our whole process group).
int witnesshb_unix_signal_send() {
    if (pid_t parent = getppid(); parent > 1) kill(parent, SIGUSR2);
    return 0;
}

int witnesshb_unix_signal_init() { return common_unix_signal_init(); }
int witnesshb_unix_signal_wait() {
    return common_unix_signal_wait([] { witnesshb_send_start(); });
}

// All or nothing: if resource 2 fails, resources 1 and 0 are taken offline again, in that order,
// and resource 2 itself is not touched.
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

// A resource that fails is logged and the loop goes on, so one failure does not keep the others
// from going offline or from sending their notice. The result is 0 in every case.
int witnesshb_unix_offline_all() {
    int r;
    for (int i = 0; i < g_rscnum; ++i)
        if ((r = witnesshb_offline(&g_rsc_tbl[i])) != 0) common_log(LOG_LEVEL_ERR, "witnesshb_offline() failed (ret=%d)", r);
    // Any nonzero result, an error included, counts as no notice wanted.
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

// Callers see only 0 or -1; the semaphore call's own code stays in the log.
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

// The product is formed in 64 bits and capped: 30000 with ratio 100000 gives 3000000000, which
// becomes INT_MAX. A ratio of 0 or less counts as 1, so 10000 with ratio 0 stays 10000.
int witnesshb_timeout_ms(int hbto, int ratio) {
    if (ratio < 1) ratio = 1;
    long long t = static_cast<long long>(hbto) * ratio;
    return t > INT_MAX ? INT_MAX : static_cast<int>(t);
}

// The result becomes the exit status, of which the parent sees the low 8 bits: 999 arrives as 231.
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
        // Init succeeded by now, so its work must be undone here, unlike in the two returns above.
        witnesshb_term();
        return ret;
    }
    // Readiness goes out only after every resource is online, so the parent can read published
    // statuses as soon as it gets the signal.
    int r = witnesshb_unix_signal_send();
    if (r != 0) common_log(LOG_LEVEL_ERR, "witnesshb_unix_signal_send() failed (ret=%d)", r);
    ret = witnesshb_unix_signal_wait();
    if (ret != 0) common_log(LOG_LEVEL_ERR, "witnesshb_unix_signal_wait() failed (ret=%d)", ret);
    // Clean-up failures go into r, so the exit code stays that of the signal wait.
    if ((r = witnesshb_unix_offline_all()) != 0) common_log(LOG_LEVEL_ERR, "witnesshb_unix_offline_all() failed (ret=%d)", r);
    if ((r = witnesshb_term()) != 0) common_log(LOG_LEVEL_ERR, "witnesshb_term() failed (ret=%d)", r);
    return ret;
}
