// Answers of talks whose modules are not part of the daemon yet: the start
// and stop time information and the application of a forwarded cluster
// event (the group elapsed times are in rc_gmint_elapsed.cpp). Each module replaces its entry here.
#include "ibsv_cachectrl.h"
#include "rc_gmint.h"
#include "rc_gmint_talk.h"
#include "rc_trace.h"

namespace {
int not_built(const char *what) {
    rc_trace(8, 0, RC_GMINT_FILE, __LINE__, what, "not served by this daemon.");
    return RC_ERROR_OTHER;
}
}  // namespace

int rc_gmint_getevttime_srv(int, RC_TALKDAT_GET_TIMEINFO_SRV_OUT *) { return not_built("rc_gmint_getevttime_srv"); }
int rc_gmint_getevttime_grp(int, const char *, void **, int *) { return not_built("rc_gmint_getevttime_grp"); }
int rc_gmint_getevttime_mon(int, const char *, void **, int *) { return not_built("rc_gmint_getevttime_mon"); }

// Without the event rules, the whole cache is marked not cached: the next
// request asks again rather than answering from what the event changed.
int ibsv_cache_status_change(const RC_TALKDAT_EVT_INFO *) {
    pthread_mutex_lock(&ibsv_cachectl_mutex);
    ibsv_set_invalid_cachestat_all();
    pthread_mutex_unlock(&ibsv_cachectl_mutex);
    return 0;
}
