// A resource's HTTP thread: one persistent connection, cycling open,
// request, response, request, response ... with one request per interval
// after each good answer; a time-out reconnects at once, any other failure
// waits one interval first.
#include "common_http.h"
#include "common_thread.h"
#include "common_unix.h"
#include "vtqlog.h"

// Runs one step of the exchange per turn through the callbacks in th->func, and holds the handle's
// mutex except while a callback runs or the thread sleeps. The next step and its due time are
// local variables, so no other thread can change them. A stop is noticed between steps, so a
// callback that is already running finishes first and the join waits for it. Leaving the loop does
// not call close, so an open connection stays as it is.
void *common_http_thread(void *arg) {
    auto *th = static_cast<COMMON_HTTP_THREAD_T *>(arg);
    void *h = th->thread;
    common_thread_mutex_lock(h);
    int state = COMMON_HTTPSTAT_OPEN;
    uint64_t wake = common_abstime();
    while (common_thread_stat(h) == COMMON_THREAD_START) {
        // wake is an absolute time, so going back to sleep after an early signal keeps the same
        // due time instead of starting a new interval.
        int w = common_thread_cond_wait(h, wake);
        if (w == COMMON_THREAD_TIMEOUT) {
            uint64_t now = common_abstime();
            common_log(LOG_LEVEL_DETAIL, "common_thread_cond_wait(http_thread) timeout (rel=%lu,abs=%lu)",
                       static_cast<unsigned long>(now > wake ? now - wake : 0), static_cast<unsigned long>(wake));
        } else if (w != 0) {
            common_log(LOG_LEVEL_ERR, "common_thread_cond_wait(http_thread) failed (ret=%d,rel=%lu,abs=%lu)", w, 0UL,
                       static_cast<unsigned long>(wake));
            break;
        }
        if (common_thread_stat(h) != COMMON_THREAD_START) break;
        if (w == 0 && common_abstime() < wake) continue;  // woken early (a stop that is not yet visible)
        common_thread_mutex_unlock(h);
        int r;
        const uint64_t interval = th->interval;
        switch (state) {
        case COMMON_HTTPSTAT_OPEN:
            r = th->func->open(th->arg);
            wake = common_abstime();
            if (r == COMMON_HTTP_SUCCESS) {
                state = COMMON_HTTPSTAT_REQUEST;
            } else if (r != COMMON_HTTP_TIMEOUT) {
                wake += interval;
            }
            break;
        case COMMON_HTTPSTAT_REQUEST:
            r = th->func->request(th->arg);
            wake = common_abstime();
            if (r == COMMON_HTTP_SUCCESS) {
                state = COMMON_HTTPSTAT_RESPONSE;
            } else {
                state = COMMON_HTTPSTAT_CLOSE;
                // The pause is spent before CLOSE. CLOSE then sets wake to the current time, so
                // the reopening follows at once and a failure costs one interval, not two.
                if (r != COMMON_HTTP_TIMEOUT) wake += interval;
            }
            break;
        case COMMON_HTTPSTAT_RESPONSE:
            r = th->func->response(th->arg);
            // The interval counts from the end of the call: with 3000 ms and an answer complete at
            // 10000, the next request is due at 13000.
            wake = common_abstime();
            if (r == COMMON_HTTP_SUCCESS) {
                state = COMMON_HTTPSTAT_REQUEST;
                wake += interval;
            } else {
                state = COMMON_HTTPSTAT_CLOSE;
                if (r != COMMON_HTTP_TIMEOUT) wake += interval;
            }
            break;
        case COMMON_HTTPSTAT_CLOSE:
            th->func->close(th->arg);
            wake = common_abstime();
            state = COMMON_HTTPSTAT_OPEN;
            break;
        default:
            common_log(LOG_LEVEL_ERR, "unknown status (%d)", state);
            state = COMMON_HTTPSTAT_CLOSE;
            wake = common_abstime() + interval;
            break;
        }
        common_thread_mutex_lock(h);
    }
    common_thread_mutex_unlock(h);
    common_thread_exit(nullptr);
    return nullptr;
}
