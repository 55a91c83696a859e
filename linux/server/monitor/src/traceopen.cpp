// traceopen (see traceopen.h).
#include "traceopen.h"

#include <cstdio>

#include "mon_skel.h"
#include "vtqlog.h"
#include "vtqxml.h"

extern "C" {

// Opens one log handle for the whole process, with level and size from the module's policy, or the
// built-in defaults where that cannot be read. The weak definition gives way to a strong g_hlog
// elsewhere in the program.
__attribute__((weak)) void *g_hlog = nullptr;

int traceopen(char *type) {
    if (type == nullptr || type[0] == '\0') return 1;
    int level = MON_LOG_LEVEL_DEFAULT, size = MON_LOG_SIZE_DEFAULT;
    if (xmllib_init(type) == 0) {
        if (xmllib_load_policy(type) == 0) {
            char path[1024];
            int v = 0, n = sizeof(v);
            snprintf(path, sizeof(path), "/root/%s/log/level", type);
            if (xmllib_get_value(path, VTQ_XMLTYPE_INT, &v, &n) == 0) level = v;
            n = sizeof(v);
            snprintf(path, sizeof(path), "/root/%s/log/size", type);
            if (xmllib_get_value(path, VTQ_XMLTYPE_INT, &v, &n) == 0) size = v;
            xmllib_unload_policy(type);
        }
        xmllib_term();
    }
    // Checked after the policy read, so a later call keeps the first handle even for another type.
    if (g_hlog != nullptr) return 0;
    if (log_init(type, &g_hlog, level, size, nullptr) != 0) {
        g_hlog = nullptr;
        return 1;
    }
    return 0;
}

}  // extern "C"
