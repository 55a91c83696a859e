// The trace module's traceopen, in an object of its own: a program that links
// the monitor agents' one-argument traceopen ahead of this library takes that
// one, and this object is then never pulled in (see trace.h).
#include "trace.h"
#include "vtqlog.h"

extern "C" {

void traceopen(const char *type, int level, int size, const char *path) {
    if (g_hlog != nullptr) return;
    log_init(type, &g_hlog, level, size, path);
}

}  // extern "C"
