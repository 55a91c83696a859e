// The thread-handle module and the global mutex (aw_thread.h).
#include "aw_thread.h"

#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <new>

#include "aw_common.h"

namespace {
// Wraps one worker thread per handle together with a mutex, a condition variable, a run flag and a
// stop callback, and keeps one process-wide mutex besides. A handle goes through init, optional
// callback setup, start, stop and term in that order. Stop flips the flag, wakes a waiter, runs
// the callback and joins, so the worker has to poll the flag or wait on the condition to notice
// it. Deadlines are absolute milliseconds on the monotonic clock. The final two functions connect
// the stop callback to the process context's eventfd and to SIGUSR1.
pthread_mutex_t g_m = PTHREAD_MUTEX_INITIALIZER;
// Zero means threads get the default attributes. aw_thread_start reads it at each start, so a
// change affects only threads started later.
int g_stacksize = 0;

// The ## before __VA_ARGS__ drops the comma when there are no arguments, which lets ENTER("")
// compile.
#define ENTER(fmt, ...) AW_LOG(AW_LOG_FINE, "-- enter (" fmt ")", ##__VA_ARGS__)
#define LEAVE(ret) AW_LOG(AW_LOG_FINE, "-- leave (%d)", (ret))

int invalid_handle() {
    AW_LOG(AW_LOG_ERR, "invalid handle");
    LEAVE(AW_THREAD_FAILURE);
    return AW_THREAD_FAILURE;
}
}  // namespace

// Builds the handle in stages and undoes the finished ones on failure. *handle is written only at
// the very end, so a failed call leaves the caller's pointer as it was.
int aw_thread_handle_init(AW_THREAD_T **handle) {
    ENTER("%p", static_cast<void *>(handle));
    if (handle == nullptr) return invalid_handle();
    void *mem = calloc(1, sizeof(AW_THREAD_T));
    if (mem == nullptr) {
        AW_LOG(AW_LOG_ERR, "malloc() failed (errno=%d)", errno);
        LEAVE(AW_THREAD_FAILURE);
        return AW_THREAD_FAILURE;
    }
    // The object is constructed inside calloc memory, so each release path must run the destructor
    // by hand and then call free; delete would not match.
    auto *h = new (mem) AW_THREAD_T{};
    int ret = pthread_mutex_init(&h->m, nullptr);
    if (ret != 0) {
        AW_LOG(AW_LOG_ERR, "pthread_mutex_init() failed (ret=%d)", ret);
        h->~AW_THREAD_T();
        free(mem);
        LEAVE(AW_THREAD_FAILURE);
        return AW_THREAD_FAILURE;
    }
    pthread_condattr_t attr;
    ret = pthread_condattr_init(&attr);
    if (ret != 0) {
        AW_LOG(AW_LOG_ERR, "pthread_condattr_init() failed (ret=%d)", ret);
    } else {
        // Timed waits take deadlines from the monotonic clock. With the default realtime clock the
        // same numbers would be compared with time since the epoch and expire at once.
        int r2 = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
        if (r2 != 0) {
            AW_LOG(AW_LOG_ERR, "pthread_condattr_setclock() failed (ret=%d)", r2);
            ret = r2;
        } else {
            r2 = pthread_cond_init(&h->c, &attr);
            if (r2 != 0) {
                AW_LOG(AW_LOG_ERR, "pthread_cond_init() failed (ret=%d)", r2);
                ret = r2;
            }
        }
        // The condition variable no longer needs the attributes once it is initialised, so they
        // are destroyed on success and failure alike.
        pthread_condattr_destroy(&attr);
    }
    if (ret != 0) {
        pthread_mutex_destroy(&h->m);
        h->~AW_THREAD_T();
        free(mem);
        LEAVE(AW_THREAD_FAILURE);
        return AW_THREAD_FAILURE;
    }
    h->t = 0;
    h->stat.store(AW_THREAD_STOP);
    h->callbacks.stop.function = nullptr;
    h->callbacks.stop.arg = nullptr;
    *handle = h;
    LEAVE(AW_THREAD_SUCCESS);
    return AW_THREAD_SUCCESS;
}

// Refuses while the flag says started. The flag stays that way even after the thread function has
// returned, because only aw_thread_stop resets it, so stop must come first. After success the
// pointer is dangling.
int aw_thread_handle_term(AW_THREAD_T *handle) {
    ENTER("%p", static_cast<void *>(handle));
    if (handle == nullptr) return invalid_handle();
    if (pthread_mutex_lock(&handle->m) != 0) {
        LEAVE(AW_THREAD_FAILURE);
        return AW_THREAD_FAILURE;
    }
    int stat = handle->stat.load();
    // The mutex has to be released before it is destroyed below; destroying a locked mutex is
    // undefined.
    pthread_mutex_unlock(&handle->m);
    if (stat == AW_THREAD_START) {
        AW_LOG(AW_LOG_ERR, "thread running");
        LEAVE(AW_THREAD_FAILURE);
        return AW_THREAD_FAILURE;
    }
    pthread_cond_destroy(&handle->c);
    pthread_mutex_destroy(&handle->m);
    handle->~AW_THREAD_T();
    free(handle);
    LEAVE(AW_THREAD_SUCCESS);
    return AW_THREAD_SUCCESS;
}

// A non-zero t marks a thread that has yet to be joined, so a handle can be started again only
// after aw_thread_stop has cleared it. A null function is reported as an invalid handle too.
int aw_thread_start(AW_THREAD_T *handle, void *(*function)(void *), void *arg) {
    ENTER("%p,%p,%p", static_cast<void *>(handle), reinterpret_cast<void *>(function), arg);
    if (handle == nullptr || function == nullptr) return invalid_handle();
    if (handle->t != 0) {
        // Started and not stopped: a second thread would never be joined.
        AW_LOG(AW_LOG_ERR, "thread already started");
        LEAVE(AW_THREAD_FAILURE);
        return AW_THREAD_FAILURE;
    }
    pthread_attr_t attr;
    pthread_attr_t *pattr = nullptr;
    if (g_stacksize != 0 && pthread_attr_init(&attr) == 0) {
        pattr = &attr;
        int r = pthread_attr_setstacksize(&attr, static_cast<size_t>(g_stacksize));
        // A rejected size is only a warning: the attributes keep their default stack size and the
        // thread is still created.
        if (r != 0) AW_LOG(AW_LOG_WARN, "pthread_attr_setstacksize() failed (ret=%d)", r);
    }
    // Set before pthread_create, because the new thread may run at once and would otherwise read
    // the stop state and quit. A failed create puts it back.
    handle->stat.store(AW_THREAD_START);
    pthread_t t = 0;
    int ret = pthread_create(&t, pattr, function, arg);
    if (pattr != nullptr) pthread_attr_destroy(pattr);
    if (ret != 0) {
        AW_LOG(AW_LOG_ERR, "pthread_create() failed (ret=%d)", ret);
        handle->stat.store(AW_THREAD_STOP);
        LEAVE(AW_THREAD_FAILURE);
        return AW_THREAD_FAILURE;
    }
    handle->t = t;
    LEAVE(AW_THREAD_SUCCESS);
    return AW_THREAD_SUCCESS;
}

// Returns the result of the signal call, so 0 means the wake-up was sent; a join failure is only
// logged. It blocks until the worker returns, so the worker must not call it on its own handle.
int aw_thread_stop(AW_THREAD_T *handle) {
    ENTER("%p", static_cast<void *>(handle));
    if (handle == nullptr) return invalid_handle();
    int ret = pthread_mutex_lock(&handle->m);
    if (ret != 0) {
        AW_LOG(AW_LOG_ERR, "pthread_mutex_lock() failed (ret=%d)", ret);
        LEAVE(AW_THREAD_FAILURE);
        return AW_THREAD_FAILURE;
    }
    // Changed under the mutex so that a worker which checks the flag and then waits, holding the
    // same mutex, cannot miss the signal in between.
    handle->stat.store(AW_THREAD_STOP);
    int sig = pthread_cond_signal(&handle->c);
    if (sig != 0) AW_LOG(AW_LOG_ERR, "pthread_cond_signal() failed (ret=%d)", sig);
    // Runs with the handle's mutex held, so the callback must not lock this handle again.
    if (handle->callbacks.stop.function != nullptr) handle->callbacks.stop.function(handle->callbacks.stop.arg);
    // Must precede the join: a worker waking from the condition needs this mutex to go on, and
    // joining while holding it would deadlock.
    pthread_mutex_unlock(&handle->m);
    if (handle->t != 0) {
        ret = pthread_join(handle->t, nullptr);
        if (ret != 0) AW_LOG(AW_LOG_ERR, "pthread_join() failed (ret=%d)", ret);
        handle->t = 0;
    } else {
        AW_LOG(AW_LOG_WARN, "thread not started");
    }
    LEAVE(sig);
    return sig;
}

int aw_thread_set_callbacks(AW_THREAD_T *handle, const AW_THREAD_CALLBACKS *callbacks) {
    ENTER("%p,%p", static_cast<void *>(handle), static_cast<const void *>(callbacks));
    if (handle == nullptr || callbacks == nullptr) {
        AW_LOG(AW_LOG_ERR, "invalid callbacks");
        LEAVE(AW_THREAD_FAILURE);
        return AW_THREAD_FAILURE;
    }
    if (pthread_mutex_lock(&handle->m) != 0) {
        LEAVE(AW_THREAD_FAILURE);
        return AW_THREAD_FAILURE;
    }
    // Only the stop entry is copied, under the mutex that aw_thread_stop holds while calling it.
    // The caller's structure may go away afterwards, but whatever arg points to must outlive its
    // use.
    handle->callbacks.stop = callbacks->stop;
    pthread_mutex_unlock(&handle->m);
    LEAVE(AW_THREAD_SUCCESS);
    return AW_THREAD_SUCCESS;
}

int aw_thread_mutex_lock(AW_THREAD_T *handle) {
    ENTER("%p", static_cast<void *>(handle));
    if (handle == nullptr) return invalid_handle();
    int r = pthread_mutex_lock(&handle->m);
    if (r != 0) AW_LOG(AW_LOG_ERR, "pthread_mutex_lock() failed (ret=%d)", r);
    int ret = r == 0 ? AW_THREAD_SUCCESS : AW_THREAD_FAILURE;
    LEAVE(ret);
    return ret;
}

int aw_thread_mutex_unlock(AW_THREAD_T *handle) {
    ENTER("%p", static_cast<void *>(handle));
    if (handle == nullptr) return invalid_handle();
    int r = pthread_mutex_unlock(&handle->m);
    if (r != 0) AW_LOG(AW_LOG_ERR, "pthread_mutex_unlock() failed (ret=%d)", r);
    int ret = r == 0 ? AW_THREAD_SUCCESS : AW_THREAD_FAILURE;
    LEAVE(ret);
    return ret;
}

// Wakes at most one waiter and does not take the mutex. Change the awaited state under
// aw_thread_mutex_lock first, or the wake-up can be lost.
int aw_thread_cond_signal(AW_THREAD_T *handle) {
    ENTER("%p", static_cast<void *>(handle));
    if (handle == nullptr) return invalid_handle();
    int r = pthread_cond_signal(&handle->c);
    if (r != 0) AW_LOG(AW_LOG_ERR, "pthread_cond_signal() failed (ret=%d)", r);
    int ret = r == 0 ? AW_THREAD_SUCCESS : AW_THREAD_FAILURE;
    LEAVE(ret);
    return ret;
}

// The caller must hold the handle's mutex; it is released during the wait and held again on
// return, also after a timeout. Success may be a spurious wake-up, so recheck the awaited
// condition in a loop.
int aw_thread_cond_wait(AW_THREAD_T *handle, uint64_t deadline) {
    ENTER("%p,%llu", static_cast<void *>(handle), static_cast<unsigned long long>(deadline));
    if (handle == nullptr) return invalid_handle();
    int r;
    for (;;) {
        if (deadline == AW_THREAD_INFINITE) {
            r = pthread_cond_wait(&handle->c, &handle->m);
        } else {
            struct timespec ts;
            // The deadline is a point in time, not a duration, so a retry does not lengthen the
            // wait. With aw_abstime() at 5000 and a wait of 250 ms, pass 5250, which becomes 5 s
            // and 250000000 ns.
            awl_msec2ts(deadline, &ts);
            r = pthread_cond_timedwait(&handle->c, &handle->m, &ts);
        }
        if (r != EINTR) break;
        AW_LOG(AW_LOG_DETAIL, "pthread_cond_timedwait() interrupt");
    }
    int ret;
    if (r == 0) {
        ret = AW_THREAD_SUCCESS;
    } else if (r == ETIMEDOUT) {
        ret = AW_THREAD_TIMEOUT;
    } else {
        AW_LOG(AW_LOG_ERR, "pthread_cond_timedwait() failed (ret=%d)", r);
        ret = AW_THREAD_FAILURE;
    }
    LEAVE(ret);
    return ret;
}

// Reads the atomic flag without the mutex, so a worker can poll it cheaply. A null handle gives
// -1.
int aw_thread_stat(AW_THREAD_T *handle) {
    if (handle == nullptr) return -1;
    return handle->stat.load();
}

int aw_thread_global_mutex_init(void) {
    ENTER("");
    int r = pthread_mutex_init(&g_m, nullptr);
    if (r != 0) AW_LOG(AW_LOG_ERR, "pthread_mutex_init() failed (ret=%d)", r);
    int ret = r == 0 ? AW_THREAD_SUCCESS : AW_THREAD_FAILURE;
    LEAVE(ret);
    return ret;
}

// No thread may hold or be waiting for the global mutex at this point.
int aw_thread_global_mutex_term(void) {
    ENTER("");
    int r = pthread_mutex_destroy(&g_m);
    if (r != 0) AW_LOG(AW_LOG_ERR, "pthread_mutex_destroy() failed (ret=%d)", r);
    int ret = r == 0 ? AW_THREAD_SUCCESS : AW_THREAD_FAILURE;
    LEAVE(ret);
    return ret;
}

int aw_thread_global_mutex_lock(void) {
    int r = pthread_mutex_lock(&g_m);
    if (r != 0) AW_LOG(AW_LOG_ERR, "pthread_mutex_lock() failed (ret=%d)", r);
    return r == 0 ? AW_THREAD_SUCCESS : AW_THREAD_FAILURE;
}

int aw_thread_global_mutex_unlock(void) {
    int r = pthread_mutex_unlock(&g_m);
    if (r != 0) AW_LOG(AW_LOG_ERR, "pthread_mutex_unlock() failed (ret=%d)", r);
    return r == 0 ? AW_THREAD_SUCCESS : AW_THREAD_FAILURE;
}

// Returns the size really stored: -5 becomes 0 (default stack), 100000 is raised to 131072, and
// 200000 stays.
int aw_thread_setstacksize(int size) {
    if (size < 0) {
        AW_LOG(AW_LOG_WARN, "invalid STACKSIZE(%d). set to 0.", size);
        size = 0;
    } else if (size > 0 && size < 131072) {
        AW_LOG(AW_LOG_WARN, "under minimum STACKSIZE(%d). set to %d.", size, 131072);
        size = 131072;
    }
    g_stacksize = size;
    return size;
}

// Ends the calling thread only. The value is not seen by aw_thread_stop, which joins with a null
// result pointer.
void aw_thread_exit(void *value) { pthread_exit(value); }

// Makes aw_thread_stop on this handle also raise the process-wide stop event, and turns thread
// result codes into AW_ERR codes.
int aw_set_thread_callbacks(AW_THREAD_T *handle) {
    AW_THREAD_CALLBACKS cb{};
    cb.stop.function = aw_set_stop_event;
    cb.stop.arg = nullptr;
    int ret = aw_thread_set_callbacks(handle, &cb);
    if (ret != AW_THREAD_SUCCESS) {
        AW_LOG(AW_LOG_ERR, "aw_thread_set_callbacks() failed(ret:%d)", ret);
        return AW_ERR_OTHER;
    }
    return AW_ERR_SUCCESS;
}

// Announces the stop in two ways: the eventfd becomes readable for whoever polls it, and SIGUSR1
// goes to the process. The signal is sent even when the eventfd is unavailable. The argument is
// unused because the descriptor comes from gContext.
void aw_set_stop_event(void *arg) {
    AWL_CONTEXT_DATA *d = gContext.internal_data;
    if (d == nullptr) {
        AW_LOG(AW_LOG_ERR, "internal_data is NULL.");
    } else if (d->stop_efd < 0) {
        AW_LOG(AW_LOG_ERR, "stop_efd is invalid.");
    } else {
        // An eventfd accepts only writes of at least eight bytes and adds the value to its
        // counter, hence the 64-bit one.
        uint64_t one = 1;
        if (write(d->stop_efd, &one, sizeof one) != static_cast<ssize_t>(sizeof one))
            AW_LOG(AW_LOG_ERR, "write(eventfd) failed (errno=%d)", errno);
    }
    if (kill(getpid(), SIGUSR1) != 0)
        AW_LOG(AW_LOG_ERR, "kill() failed (errno=%d)", errno);
    else
        AW_LOG(AW_LOG_DETAIL, "sent SIGUSR1 to self.");
}
