// The maintenance thread (the peer connections are in ibsv_peer.cpp).
#include <unistd.h>

#include "ibsv.h"
#include "rc_trace.h"
#include "vtqipc.h"
#include "vtqxml.h"

#include "rc_gmint_talk.h"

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
        // invalidations the talk server handed on while the cache was busy
        rc_api_rctalk_deferred_run();
    }
    return nullptr;
}
