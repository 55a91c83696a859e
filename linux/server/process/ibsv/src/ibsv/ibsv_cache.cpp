// Peer connections and the maintenance thread: the start-up steps are in
// place in their order (and undone at stop); what they do comes with the
// peer talks and the maintenance itself.
#include <unistd.h>

#include "ibsv.h"
#include "rc_trace.h"
#include "vtqipc.h"
#include "vtqxml.h"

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
