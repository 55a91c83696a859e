// Backup/restore status record: the one state shared between a running
// backup or restore (detached worker) and the status queries (3003, 3004).
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "rstd.h"
#include "trace.h"

namespace {

struct VTQRSTD_CMDINFO {
    pthread_mutex_t mutex;
    int reqcode;
    int status;
    int exit_code;
    char status_msg[RSTD_CMDINFO_MSG_SIZE];
};

VTQRSTD_CMDINFO g_cmdinfo;
// Read without the lock by the runner's tick loop; set before the listening
// socket is served and cleared at shutdown.
std::atomic<int> g_cmdinfo_init_flg{0};

bool is_final(int st) {
    return st == CMDINFO_STS_EXITED || st == CMDINFO_STS_TIMEOUT || st == CMDINFO_STS_ERROR ||
           st == CMDINFO_STS_INVALID;
}

// Set on a backup/restore worker's thread while it holds the busy flag: its
// final state and the flag's drop are then made in one locked step, so a
// query that shows the final state is never followed by a busy answer.
thread_local bool t_holds_busy = false;

class Lock {
public:
    Lock() { pthread_mutex_lock(&g_cmdinfo.mutex); }
    ~Lock() { pthread_mutex_unlock(&g_cmdinfo.mutex); }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;
};

}  // namespace

extern "C" {

const char *const cmdinfo_sts_msg[CMDINFO_STS_SIZE] = {"not ready", "ready", "starting", "running",
                                                      "",          "timeout", "failed", "invalid"};

int rstd_cmdinfo_init(void) {
    if (g_cmdinfo_init_flg) return 0;
    std::memset(&g_cmdinfo, 0, sizeof g_cmdinfo);
    int r = pthread_mutex_init(&g_cmdinfo.mutex, nullptr);
    if (r != 0) {
        RSTD_TRACE2(1, "pthread_mutex_init() failed. (ret=%d, errno=%d)", r, errno);
        return RSTD_ERROR_NOT_INITIALIZE;
    }
    rstd_clr_cmdinfo_status();
    g_cmdinfo_init_flg = 1;
    return 0;
}

void rstd_cmdinfo_term(void) {
    if (!g_cmdinfo_init_flg) return;
    {
        Lock lock;
        g_cmdinfo_init_flg = 0;
    }
    // A detached backup worker may still be between its flag check and a
    // lock; the mutex is destroyed only when none runs (the process ends
    // right after this anyway).
    if (api_ope_run_flg.load() != 0) return;
    int r = pthread_mutex_destroy(&g_cmdinfo.mutex);
    if (r != 0) RSTD_TRACE2(1, "pthread_mutex_destroy() failed. (ret=%d, errno=%d)", r, errno);
}

int rstd_cmdinfo_ready(void) { return g_cmdinfo_init_flg.load(); }

void rstd_clr_cmdinfo_status(void) {
    g_cmdinfo.reqcode = 0;
    g_cmdinfo.status = CMDINFO_STS_READY;
    g_cmdinfo.exit_code = 0;
    g_cmdinfo.status_msg[0] = '\0';
}

void rstd_set_cmdinfo_status(int reqcode, int status, int exit_code, const char *buf) {
    if (!g_cmdinfo_init_flg) return;
    Lock lock;
    if (!g_cmdinfo_init_flg) return;
    g_cmdinfo.reqcode = reqcode;
    g_cmdinfo.status = status;
    g_cmdinfo.exit_code = exit_code;
    if (buf != nullptr) std::snprintf(g_cmdinfo.status_msg, sizeof g_cmdinfo.status_msg, "%s", buf);
    if (t_holds_busy && is_final(status)) {
        t_holds_busy = false;
        api_ope_run_flg = 0;
    }
}

void rstd_cmdinfo_hold_busy(void) { t_holds_busy = true; }

void rstd_cmdinfo_release_busy(void) {
    if (!t_holds_busy) return;
    t_holds_busy = false;
    api_ope_run_flg = 0;
}

void rstd_get_cmdinfo_status(int *p_reqcode, int *p_status, int *p_exit_code, char *buf, int size_of_buf) {
    if (!g_cmdinfo_init_flg) return;
    Lock lock;
    if (p_reqcode != nullptr) *p_reqcode = g_cmdinfo.reqcode;
    if (p_status != nullptr) *p_status = g_cmdinfo.status;
    if (p_exit_code != nullptr) *p_exit_code = g_cmdinfo.exit_code;
    if (buf != nullptr && size_of_buf > 0)
        std::snprintf(buf, static_cast<size_t>(size_of_buf), "%s", g_cmdinfo.status_msg);
}

void rstd_clr_cmdinfo_status_after_get(void) {
    if (!g_cmdinfo_init_flg) return;
    Lock lock;
    if (is_final(g_cmdinfo.status)) rstd_clr_cmdinfo_status();
}

void rstd_clr_cmdinfo_status_after_show(int shown) {
    if (!g_cmdinfo_init_flg || !is_final(shown)) return;
    Lock lock;
    if (g_cmdinfo.status == shown) rstd_clr_cmdinfo_status();
}

int rstd_chk_cmdinfo_request(int req, int rtn_code) {
    if ((req != REQ_RSTAPI_MD_GET_BACKUP && req != REQ_RSTAPI_MD_GET_RESTORE) || !g_cmdinfo_init_flg)
        return RSTD_ERROR_MK_JSON;
    int owner = 0;
    rstd_get_cmdinfo_status(&owner, nullptr, nullptr, nullptr, 0);
    if (owner == 0) return rtn_code;
    if (req == REQ_RSTAPI_MD_GET_BACKUP && owner == REQ_RSTAPI_MD_ACT_BACKUP) return rtn_code;
    if (req == REQ_RSTAPI_MD_GET_RESTORE && owner == REQ_RSTAPI_MD_ACT_RESTORE) return rtn_code;
    return RSTD_ERROR_BUSY;
}

void *rstd_get_cmdinfo_thread(void *pdata) {
    VTQRSTD_API_IN *in = static_cast<VTQRSTD_API_IN *>(pdata);
    RSTD_TRACE2(16, "reqcode : %d", in->reqcode);
    RSTD_TRACE2(16, "name    : %s", in->name);
    int result = rstd_chk_cmdinfo_request(in->reqcode, 0);
    int shown = -1;
    char *json = rstd_mk_json_str_cmdinfo_shown(in->reqcode, result, &shown);
    // A final state is shown once; the next query shows "ready".
    if (result == 0) rstd_clr_cmdinfo_status_after_show(shown);
    std::free(in);
    RSTD_TRACE2(16, "free(pindata) success.");
    return json;
}

}  // extern "C"
