// Signals, the stop flag and the shutdown of the daemon.
#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "rstd.h"
#include "rstd_pool.h"
#include "trace.h"
#include "vtqtelem.h"

namespace {
std::atomic<int> end_flg{0};
std::atomic<int> end_sig{0};
}  // namespace

int telem_init_flg = 0;

extern "C" {

void usr1_recv(int) {
    end_sig = SIGUSR1;
    end_flg = 1;
}

void usr2_recv(int) {
    end_sig = SIGUSR2;
    end_flg = 1;
}

int rstd_stop_requested(void) { return end_flg.load(); }

int rstd_term(void) {
    RSTD_TRACE2(16, "=>");
    rstd_close_sock();
    rstd_query_pool_stop();
    // A cluster operation accepted before the stop may still run on its
    // detached worker, which uses the configuration, the command states and
    // the API client: those are then left as they are, and the process ends
    // under the worker without the clean-up (main).
    int ret = 0;
    if (api_ope_cls_flg.load() == 0) {
        ret = rstd_unload_xml();
        if (ret != 0) RSTD_TRACE(1, "rstd_unload_xml failed(%#x).", ret);
        rstd_cmdinfo_term();
        rstd_api_term();
    } else {
        RSTD_TRACE(2, "a cluster operation still runs; its configuration and API client are left to the end.");
    }
    if (telem_init_flg) {
        telem_term("rstd");
        telem_init_flg = 0;
    }
    bool signalled = _http_pid != -1;
    int kr = rstd_http_server_term();
    if (signalled) ret = kr;
    RSTD_TRACE2(4, "<=");
    return ret;
}

}  // extern "C"

// Which stop signal came (0 while none).
int rstd_stop_signal() { return end_sig.load(); }
