// Status cache, peer connections and maintenance thread: the start-up steps
// are in place in their order (and undone at stop); what each step fills
// in comes with the cache itself.
#include <unistd.h>

#include "ibsv.h"
#include "rc_trace.h"
#include "vtqipc.h"
#include "vtqxml.h"

pthread_mutex_t ibsv_cachectl_mutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

// STEP NOT YET BUILT: allocation of the cache to the table limits. Succeeds.
int ibsv_cache_allocate(void) { return 0; }

// STEP NOT YET BUILT: loading of the cache. For now it only takes the
// cluster heartbeat time-out, which sets the drain time at stop. Succeeds.
int ibsv_cache_create(void) {
    int v = 0;
    int size = sizeof v;
    if (xmllib_get_value("/root/cluster/heartbeat/timeout", VTQ_XMLTYPE_INT, &v, &size) == VTQ_XMLERR_SUCCESS)
        ibsv_hb_timeout = v;
    return 0;
}

// STEP NOT YET BUILT: marks every cached value not cached. Succeeds.
int ibsv_set_invalid_cachestat_all(void) { return 0; }

// STEP NOT YET BUILT: connections to every peer. Succeeds.
int ibsv_connect_allsrv(void) { return 0; }
int ibsv_disconnect_allsrv(void) { return 0; }

// STEP NOT YET BUILT: the maintenance thread. For now it waits on the
// process manager's notice (at most a second at a time), re-attaches the
// tables that are missing, and ends once the stop flag is set.
void *ibsv_maintenance_cache(void *arg) {
    while (gibsvtermflag.load() == 0) {
        int ret = -1;
        bool waited = false;
        if (gsem_isattached.load()) {
            ret = sem_wait_ibnotice(1);
            waited = ret == 0 || ret == SEM_ERR_TIMEOUT;
        }
        if (ret != 0 && gibsvtermflag.load() == 0) ibsv_attach();
        // No semaphores, or a wait that failed at once (the set is gone):
        // pause, so that the loop does not spin until they are back.
        if (!waited && gibsvtermflag.load() == 0) sleep(1);
    }
    return nullptr;
}
