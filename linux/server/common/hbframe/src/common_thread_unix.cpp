/*
 * Wraps pthreads behind an opaque handle that bundles one thread with a mutex, a condition
 * variable and a run state. A handle goes through common_thread_handle_init, common_thread_start,
 * common_thread_stop and common_thread_handle_term, in that order. Stopping is cooperative: the
 * state is set to STOP and the condition variable signalled, but the thread must notice this and
 * return by itself before the join can finish. Timed waits take absolute monotonic milliseconds,
 * the time base of common_abstime. Stack size and trace level are process-wide atomics, and a
 * separate global mutex has its own init and term calls.
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "common_thread.h"
#include "common_unix.h"
#include "vtqlog.h"

namespace {

// 0 means new threads get the default attributes; common_thread_setstacksize keeps other values at
// COMMON_THREAD_STACK_MIN or above.
std::atomic<int> g_stacksize{0};
// Needs common_thread_global_mutex_init before the first lock.
pthread_mutex_t g_m;
std::atomic<int> g_tracelevel{LOG_LEVEL_DETAIL};  // level of the entry and exit lines

#define ENTER(h) common_log(g_tracelevel.load(), "-- enter (%p)", (h))
#define LEAVE(r) common_log(g_tracelevel.load(), "-- leave (%d)", (r))

// Callers return this result directly, so a call with a null handle logs an enter line but no
// leave line.
int invalid() {
    common_log(LOG_LEVEL_ERR, "invalid handle");
    return COMMON_THREAD_FAILURE;
}

}  // namespace

// *handle is written only after every step has worked. On failure the caller's pointer keeps its
// old value, and whatever was built so far is torn down here.
int common_thread_handle_init(void **handle) {
    ENTER(handle);
    if (handle == nullptr) return invalid();
    int ret = COMMON_THREAD_FAILURE;
    auto *p = static_cast<PCOMMON_THREAD>(calloc(1, sizeof(COMMON_THREAD_T)));
    if (p == nullptr) {
        common_log(LOG_LEVEL_ERR, "malloc() failed (errno=%d)", errno);
        LEAVE(ret);
        return ret;
    }
    int r = pthread_mutex_init(&p->m, nullptr);
    if (r != 0) {
        common_log(LOG_LEVEL_ERR, "pthread_mutex_init() failed (ret=%d)", r);
        free(p);
        LEAVE(ret);
        return ret;
    }
    pthread_condattr_t ca;
    r = pthread_condattr_init(&ca);
    if (r != 0) {
        common_log(LOG_LEVEL_ERR, "pthread_condattr_init() failed (ret=%d)", r);
        pthread_mutex_destroy(&p->m);
        free(p);
        LEAVE(ret);
        return ret;
    }
    // Deadlines are measured on the monotonic clock, so setting the system time neither shortens
    // nor prolongs a wait. This has to stay the clock that common_unix_timespec reads, or
    // deadlines built from common_abstime would belong to another time base.
    r = pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    if (r != 0) {
        common_log(LOG_LEVEL_ERR, "pthread_condattr_setclock() failed (ret=%d)", r);
    } else if ((r = pthread_cond_init(&p->c, &ca)) != 0) {
        common_log(LOG_LEVEL_ERR, "pthread_cond_init() failed (ret=%d)", r);
    }
    // The attribute object is needed only while the condition variable is created, so it goes on
    // success and failure alike. r still holds the error of whichever step failed, and the check
    // below covers both.
    pthread_condattr_destroy(&ca);
    if (r != 0) {
        pthread_mutex_destroy(&p->m);
        free(p);
        LEAVE(ret);
        return ret;
    }
    p->stat = COMMON_THREAD_STOP;
    *handle = p;
    ret = COMMON_THREAD_SUCCESS;
    LEAVE(ret);
    return ret;
}

// Frees the handle, which must not be used afterwards, not even by a thread still waiting on it.
// Failures to destroy the mutex or condition variable are logged, but the memory is released
// anyway.
int common_thread_handle_term(void *handle) {
    ENTER(handle);
    if (handle == nullptr) return invalid();
    auto *p = static_cast<PCOMMON_THREAD>(handle);
    pthread_mutex_lock(&p->m);
    int st = p->stat;
    pthread_mutex_unlock(&p->m);
    // START is cleared by common_thread_stop, not by the thread's own return. A thread that has
    // already finished therefore still blocks the release until it has been stopped and joined.
    if (st == COMMON_THREAD_START) {
        common_log(LOG_LEVEL_ERR, "thread running");
        LEAVE(COMMON_THREAD_FAILURE);
        return COMMON_THREAD_FAILURE;
    }
    int r = pthread_cond_destroy(&p->c);
    if (r != 0) common_log(LOG_LEVEL_ERR, "pthread_cond_destroy() failed (ret=%d)", r);
    r = pthread_mutex_destroy(&p->m);
    if (r != 0) common_log(LOG_LEVEL_ERR, "pthread_mutex_destroy() failed (ret=%d)", r);
    free(p);
    LEAVE(COMMON_THREAD_SUCCESS);
    return COMMON_THREAD_SUCCESS;
}

int common_thread_start(void *handle, void *(*start)(void *), void *arg) {
    common_log(g_tracelevel.load(), "-- enter (%p,%p,%p)", handle, reinterpret_cast<void *>(start), arg);
    if (handle == nullptr || start == nullptr) return invalid();
    auto *p = static_cast<PCOMMON_THREAD>(handle);
    p->stat = COMMON_THREAD_START;  // before the thread exists: it sees it at once
    pthread_attr_t attr;
    pthread_attr_t *pattr = nullptr;
    int size = g_stacksize.load();
    // Stack size problems do not prevent the start: if the attribute object cannot be set up,
    // pattr stays null and the thread gets default attributes; if only the size is refused, the
    // object is used with its default size.
    if (size != 0) {
        int r = pthread_attr_init(&attr);
        if (r != 0) {
            common_log(LOG_LEVEL_ERR, "pthread_attr_init() failed(ret:%d)", r);
        } else {
            pattr = &attr;
            r = pthread_attr_setstacksize(&attr, static_cast<size_t>(size));
            if (r != 0)
                common_log(LOG_LEVEL_ERR, "pthread_attr_setstacksize(%d) failed(ret:%d)", size, r);
            else
                common_log(LOG_LEVEL_DETAIL, "pthread_attr_setstacksize(%d)", size);
        }
    }
    int ret = COMMON_THREAD_SUCCESS;
    int r = pthread_create(&p->t, pattr, start, arg);
    if (r != 0) {
        common_log(LOG_LEVEL_ERR, "pthread_create() failed (ret=%d)", r);
        // Takes back the START set above, so that common_thread_handle_term accepts the handle
        // although no thread was created.
        p->stat = COMMON_THREAD_STOP;
        ret = COMMON_THREAD_FAILURE;
    }
    // A non-null pattr also records that attr was initialised and has to be destroyed.
    if (pattr != nullptr) {
        r = pthread_attr_destroy(pattr);
        if (r != 0) common_log(LOG_LEVEL_ERR, "pthread_attr_destroy() failed(ret:%d)", r);
    }
    LEAVE(ret);
    return ret;
}

// Blocks until the thread has ended. It needs an earlier successful common_thread_start, since
// p->t is joined, and a thread may be joined only once per start.
int common_thread_stop(void *handle) {
    ENTER(handle);
    if (handle == nullptr) return invalid();
    auto *p = static_cast<PCOMMON_THREAD>(handle);
    int r = pthread_mutex_lock(&p->m);
    if (r != 0) {
        common_log(LOG_LEVEL_ERR, "pthread_mutex_lock() failed (ret=%d)", r);
        LEAVE(COMMON_THREAD_FAILURE);
        return COMMON_THREAD_FAILURE;
    }
    // The state changes under the mutex and before the signal. A thread that checks the state and
    // then waits, all while holding the mutex, cannot miss the wakeup in between.
    p->stat = COMMON_THREAD_STOP;
    int ret = COMMON_THREAD_SUCCESS;
    r = common_thread_cond_signal(p);
    if (r != 0) {
        common_log(LOG_LEVEL_ERR, "common_thread_cond_signal() failed (ret=%d)", r);
        ret = r;
    }
    // The mutex has to be released before the join: a thread woken from common_thread_cond_wait
    // must get it back before it can return, so joining with it held would deadlock.
    pthread_mutex_unlock(&p->m);
    r = pthread_join(p->t, nullptr);
    if (r != 0) common_log(LOG_LEVEL_ERR, "pthread_join() failed (ret=%d)", r);
    LEAVE(ret);
    return ret;
}

int common_thread_mutex_lock(void *handle) {
    ENTER(handle);
    if (handle == nullptr) return invalid();
    int r = pthread_mutex_lock(&static_cast<PCOMMON_THREAD>(handle)->m);
    if (r != 0) common_log(LOG_LEVEL_ERR, "pthread_mutex_lock() failed (ret=%d)", r);
    int ret = r == 0 ? COMMON_THREAD_SUCCESS : COMMON_THREAD_FAILURE;
    LEAVE(ret);
    return ret;
}

int common_thread_mutex_unlock(void *handle) {
    ENTER(handle);
    if (handle == nullptr) return invalid();
    int r = pthread_mutex_unlock(&static_cast<PCOMMON_THREAD>(handle)->m);
    if (r != 0) common_log(LOG_LEVEL_ERR, "pthread_mutex_unlock() failed (ret=%d)", r);
    int ret = r == 0 ? COMMON_THREAD_SUCCESS : COMMON_THREAD_FAILURE;
    LEAVE(ret);
    return ret;
}

// The caller must hold the handle's mutex, which is released during the wait and held again on
// return. abstime is a point in time, not a duration: to wait 500 ms, pass common_abstime() + 500.
// Success can also be a spurious wakeup, so callers should check their condition again.
int common_thread_cond_wait(void *handle, uint64_t abstime) {
    common_log(g_tracelevel.load(), "-- enter (%p,%llu)", handle, static_cast<unsigned long long>(abstime));
    if (handle == nullptr) return invalid();
    auto *p = static_cast<PCOMMON_THREAD>(handle);
    int ret;
    if (abstime == COMMON_THREAD_INFINITE) {
        int r = pthread_cond_wait(&p->c, &p->m);
        if (r != 0) common_log(LOG_LEVEL_ERR, "pthread_cond_wait() failed (ret=%d)", r);
        ret = r == 0 ? COMMON_THREAD_SUCCESS : COMMON_THREAD_FAILURE;
    } else {
        struct timespec ts;
        common_unix_msec2ts(abstime, &ts);
        for (;;) {
            int r = pthread_cond_timedwait(&p->c, &p->m, &ts);
            // The retry can reuse ts unchanged because it is an absolute deadline, so
            // interruptions do not add to the total wait.
            if (r == EINTR) {
                common_log(LOG_LEVEL_DETAIL, "pthread_cond_timedwait() interrupt");
                continue;
            }
            if (r == ETIMEDOUT) {
                common_log(LOG_LEVEL_DETAIL, "pthread_cond_timedwait() timeout");
                ret = COMMON_THREAD_TIMEOUT;
            } else if (r != 0) {
                common_log(LOG_LEVEL_ERR, "pthread_cond_timedwait() failed (ret=%d)", r);
                ret = COMMON_THREAD_FAILURE;
            } else {
                ret = COMMON_THREAD_SUCCESS;
            }
            break;
        }
    }
    LEAVE(ret);
    return ret;
}

// Does not take the mutex itself, which lets common_thread_stop call it with the mutex held. With
// no thread waiting, the signal has no effect and is not remembered.
int common_thread_cond_signal(void *handle) {
    ENTER(handle);
    if (handle == nullptr) return invalid();
    int r = pthread_cond_signal(&static_cast<PCOMMON_THREAD>(handle)->c);
    if (r != 0) common_log(LOG_LEVEL_ERR, "pthread_cond_signal() failed (ret=%d)", r);
    int ret = r == 0 ? COMMON_THREAD_SUCCESS : COMMON_THREAD_FAILURE;
    LEAVE(ret);
    return ret;
}

// Reads the state without locking, so a thread already holding the mutex can call it between
// waits. A null handle gives -1.
int common_thread_stat(void *handle) {
    if (handle == nullptr) {
        common_log(LOG_LEVEL_ERR, "invalid handle");
        return -1;
    }
    return static_cast<PCOMMON_THREAD>(handle)->stat;
}

// Out-of-range sizes are corrected rather than refused, so the result is always 0: -5 becomes 0,
// and 1 becomes COMMON_THREAD_STACK_MIN. Only threads started later are affected.
int common_thread_setstacksize(int stacksize) {
    int v = stacksize;
    if (v < 0) {
        common_log(LOG_LEVEL_ERR, "invalid STACKSIZE(%d). set to 0.", v);
        v = 0;
    } else if (v > 0 && v < COMMON_THREAD_STACK_MIN) {
        common_log(LOG_LEVEL_ERR, "under minimum STACKSIZE(%d). set to %d.", v, COMMON_THREAD_STACK_MIN);
        v = COMMON_THREAD_STACK_MIN;
    }
    g_stacksize.store(v);
    return 0;
}

int common_thread_getstacksize(void) { return g_stacksize.load(); }

int common_thread_global_mutex_init(void) {
    int r = pthread_mutex_init(&g_m, nullptr);
    if (r != 0) {
        common_log(LOG_LEVEL_ERR, "pthread_mutex_init() failed (ret=%d)", r);
        return COMMON_THREAD_FAILURE;
    }
    return COMMON_THREAD_SUCCESS;
}

int common_thread_global_mutex_term(void) {
    int r = pthread_mutex_destroy(&g_m);
    if (r != 0) {
        common_log(LOG_LEVEL_ERR, "pthread_mutex_destroy() failed (ret=%d)", r);
        return COMMON_THREAD_FAILURE;
    }
    return COMMON_THREAD_SUCCESS;
}

int common_thread_global_mutex_lock(void) {
    common_log(g_tracelevel.load(), "-- enter ()");
    int r = pthread_mutex_lock(&g_m);
    if (r != 0) common_log(LOG_LEVEL_ERR, "pthread_mutex_lock() failed (ret=%d)", r);
    int ret = r == 0 ? COMMON_THREAD_SUCCESS : COMMON_THREAD_FAILURE;
    LEAVE(ret);
    return ret;
}

int common_thread_global_mutex_unlock(void) {
    common_log(g_tracelevel.load(), "-- enter ()");
    int r = pthread_mutex_unlock(&g_m);
    if (r != 0) common_log(LOG_LEVEL_ERR, "pthread_mutex_unlock() failed (ret=%d)", r);
    int ret = r == 0 ? COMMON_THREAD_SUCCESS : COMMON_THREAD_FAILURE;
    LEAVE(ret);
    return ret;
}

// Ends the calling thread without touching the handle's state, so common_thread_stop is still
// needed. That call joins with a null result pointer, so ret is discarded there.
void common_thread_exit(void *ret) { pthread_exit(ret); }

void common_thread_set_tracelevel(int level) { g_tracelevel.store(level); }
