// Test program: brings up what the server-time thread needs as the daemon
// does (configuration, tables, API client, status cache, peer connections),
// starts the thread twice (the second start finds it running), waits for it
// to end and exits 0. Its lines are in the server's log/ibsv.log.
#include <pthread.h>
#include <unistd.h>

#include <cstdio>

#include "ibsv.h"
#include "ibsv_cachectrl.h"
#include "rc_ctl.h"
#include "rc_trace.h"
#include "vtqlog.h"

int main() {
    if (log_init("ibsv", &rc_tracehandle, 4, 5000000, nullptr) != 0) return 2;
    rc_traceflag = 1;
    init[LOG_INIT] = 1;
    int ret = 0;
    if (ibsv_rc_init() != 0 || ibsv_init() != 0) {
        ibsv_term();
        return 3;
    }
    if ((ret = ibsv_cache_allocate()) != 0 || (ret = ibsv_cache_create()) != 0) {
        std::printf("cache failed (%d)\n", ret);
        ibsv_term();
        return 4;
    }
    pthread_mutex_lock(&ibsv_cachectl_mutex);
    ibsv_connect_allsrv();
    pthread_mutex_unlock(&ibsv_cachectl_mutex);

    if (rc_alloc_srvmap(&rc_srv_map) != 0) {
        ret = 5;
    } else {
        const int first = rc_print_srvtime();
        const int second = rc_print_srvtime();
        for (int i = 0; i < 1200 && rc_srvtime_thflag.load() != 0; ++i) usleep(50 * 1000);
        std::printf("started %d %d ended %d\n", first, second, rc_srvtime_thflag.load() == 0 ? 1 : 0);
        ret = first == 0 && second == 0 && rc_srvtime_thflag.load() == 0 ? 0 : 6;
        rc_free_srvmap(rc_srv_map);
        rc_srv_map = nullptr;
    }
    ibsv_term();
    ibsv_cache_free();
    return ret;
}
