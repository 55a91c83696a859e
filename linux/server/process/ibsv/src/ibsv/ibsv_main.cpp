// vtqibsv: start-up in a fixed order, readiness to the parent, the idle loop
// and the stop in reverse.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ibsv.h"
#include "ibsv_cachectrl.h"
#include "rc_api.h"
#include "rc_common.h"
#include "rc_trace.h"
#include "vtqlog.h"

namespace {

constexpr int kExitFailed = 99;

// Lines of the common helpers go to the daemon's log under their module word.
void common_log_sink(int level, int line, const char *func, const char *text) {
    rc_trace(level, 0, "src/common", line, func, "%s", text);
}

[[noreturn]] void fail_exit() {
    ibsv_term();
    std::exit(kExitFailed);
}

// Carries out a whole-cache invalidation that SIGUSR2 asked for, once the
// cache exists.
void serve_invalidation_request() {
    if (!init[CACHE_CREATE] || gibsvinvalidreq.load() == 0) return;
    gibsvinvalidreq = 0;
    pthread_mutex_lock(&ibsv_cachectl_mutex);
    ibsv_set_invalid_cachestat_all();
    pthread_mutex_unlock(&ibsv_cachectl_mutex);
    IBSV_TRACE(8, "all cache is invalidated by signal.");
}

}  // namespace

int main(int argc, char **argv) {
    rc_common_set_log(common_log_sink);

    int ret = log_init("ibsv", &rc_tracehandle, 4, 5000000, nullptr);
    if (ret != 0) {
        std::fprintf(stderr, "%s : Failed to log initialization. (ret=%d)\n", "ibsv", ret);
        return kExitFailed;
    }
    rc_traceflag = 1;
    init[LOG_INIT] = 1;
    IBSV_TRACE(4, "Start Information Base Server.");

    if (getuid() != 0) {
        IBSV_TRACE(1, "permission denied. (uid=%d)", static_cast<int>(getuid()));
        fail_exit();
    }
    ibsv_get_option(argc, argv);
    if (ibsv_rc_init() != 0) fail_exit();
    if (ibsv_init() != 0) fail_exit();

    std::string progpath = std::string(gibsvpolinfo.instpath) + "/" + gibsvpolinfo.modpath;
    if (ibsv_chk_previnst(progpath.c_str()) != 0) fail_exit();
    init[PREVINST] = 1;

    gibsvppid = static_cast<int>(getppid());
    ibsv_signal_setup();

    if ((ret = ibsv_cache_allocate()) != 0) {
        IBSV_TRACE(1, "ibsv_cache_allocate() failed(%d).", ret);
        fail_exit();
    }
    init[CACHE_ALLOC] = 1;
    if ((ret = ibsv_cache_create()) != 0) {
        IBSV_TRACE(1, "ibsv_cache_create() failed(%d).", ret);
        fail_exit();
    }
    init[CACHE_CREATE] = 1;

    std::printf("accept started\n");
    std::fflush(stdout);

    if ((ret = ibsv_apisv_init()) != 0) {
        IBSV_TRACE(1, "ibsv_apisv_init() failed(%d).", ret);
        fail_exit();
    }
    init[APISV] = 1;
    if ((ret = ibsv_reg_init()) != 0) {
        IBSV_TRACE(1, "ibsv_reg_init() failed(%d).", ret);
        fail_exit();
    }
    init[REG] = 1;

    // invalidations of the local server are told to the peers by talk
    ibsv_cache_peer_notice = ibsv_peer_notice_invalid;
    pthread_mutex_lock(&ibsv_cachectl_mutex);
    ibsv_connect_allsrv();
    init[IB_CONN] = 1;
    pthread_mutex_unlock(&ibsv_cachectl_mutex);

    pthread_t mainte;
    ret = pthread_create(&mainte, nullptr, ibsv_maintenance_cache, nullptr);
    if (ret != 0) {
        IBSV_TRACE(1, "pthread_create(ibsv_maintenance_cache) failed(ret:%d, errno:%d).", ret, errno);
        fail_exit();
    }
    IBSV_TRACE(8, "pthread_create(ibsv_maintenance_cache) succeeded(ret:%d).", ret);
    init[TH_MAINTE] = 1;

    // never to init, nor to 0 (a parent outside our pid namespace)
    if (!gdebug && gibsvppid > 1) {
        kill(static_cast<pid_t>(gibsvppid), SIGUSR1);
        IBSV_TRACE(4, "initialization was completed. (ppid=%d)", gibsvppid);
    }

    while (gibsvtermflag.load() == 0) {
        serve_invalidation_request();
        sleep(1);
    }

    ret = pthread_join(mainte, nullptr);
    if (ret != 0) IBSV_TRACE(1, "pthread_join(ibsv_maintenance_cache) failed(ret:%d, errno:%d)", ret, errno);
    // a configuration rebuild still running ends before the stop undoes what it uses
    rc_api_chgconf_wait();
    ibsv_term();
    return 0;
}
