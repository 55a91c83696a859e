// Backup/restore status record: set up at start, ended at shutdown.
#include <pthread.h>

#include <cstring>

#include "rstd.h"
#include "trace.h"

namespace {

struct VTQRSTD_CMDINFO {
    pthread_mutex_t mutex;
    int reqcode;
    int status;
    int exit_code;
    char status_msg[1024];
};

VTQRSTD_CMDINFO g_cmdinfo;
int g_cmdinfo_init_flg = 0;

}  // namespace

extern "C" {

int rstd_cmdinfo_init(void) {
    if (g_cmdinfo_init_flg) return 0;
    if (pthread_mutex_init(&g_cmdinfo.mutex, nullptr) != 0) return RSTD_ERROR_NOT_INITIALIZE;
    g_cmdinfo.reqcode = 0;
    g_cmdinfo.status = 1;  // ready
    g_cmdinfo.exit_code = 0;
    std::memset(g_cmdinfo.status_msg, 0, sizeof g_cmdinfo.status_msg);
    g_cmdinfo_init_flg = 1;
    return 0;
}

void rstd_cmdinfo_term(void) {
    if (!g_cmdinfo_init_flg) return;
    g_cmdinfo_init_flg = 0;
    pthread_mutex_destroy(&g_cmdinfo.mutex);
}

}  // extern "C"
