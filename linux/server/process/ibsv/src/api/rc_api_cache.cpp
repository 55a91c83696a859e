// Request 88: the status cache written to its dump file.
#include <pthread.h>

#include "ibsv_cachectrl.h"
#include "rc_api.h"
#include "rc_api_trace.h"
#include "rc_trace.h"

// The dump, then the whole cache marked not cached, under the cache lock.
// Answers 0 whatever the dump's result (a failure is logged).
int rc_api_dump_ibsv_cache(void *idata, int idatasize, void **odata, int *odatasize) {
    RcApiTraceBlock blk("src/api", __func__, "api_dump_ibsv_cache");
    pthread_mutex_lock(&ibsv_cachectl_mutex);
    int ret = ibsv_dump_cache();
    if (ret != 0) rc_trace(1, 0, "src/api", __LINE__, __func__, "ibsv_dump_cache() failed(%d).", ret);
    ibsv_set_invalid_cachestat_all();
    pthread_mutex_unlock(&ibsv_cachectl_mutex);
    blk.write(0, __LINE__);
    return 0;
}
