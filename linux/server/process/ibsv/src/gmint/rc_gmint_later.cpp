// Answers of talks whose modules are not part of the daemon yet: the start
// and stop time information, the group elapsed times and the application
// of a forwarded cluster event. Each module replaces its entry here.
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

int rc_gmint_get_grp_elapsedtime(const char *, void **, int *) { return not_built("rc_gmint_get_grp_elapsedtime"); }

