// Log bridge: the thread-handle module on which every bridge thread runs, and
// the global mutex g_m.
//
// A handle holds the thread id, a mutex, a condition variable whose timed
// waits use the monotonic clock, a stop callback and the run flag. The run
// flag is 1 from a start until the next stop (also when the thread function
// returned by itself; the stop's join reaps it) and 0 otherwise; it is
// written under the handle's mutex and may be read without it.
//
// A thread that waits takes its handle's mutex, checks the run flag, then
// waits; aw_thread_stop sets the flag and signals under the same mutex, so a
// stop is never missed. The stop callback runs in the stopping thread while
// it holds the stopped handle's mutex; it must not take that mutex.
//
// Results AW_THREAD_* (a NULL handle: 1 and "invalid handle"). Every call
// logs its entry and result at level 32.
#pragma once

#include <pthread.h>
#include <stdint.h>

#ifdef __cplusplus
#include <atomic>
typedef std::atomic<int> aw_atomic_int;
extern "C" {
#else
#include <stdatomic.h>
typedef atomic_int aw_atomic_int;
#endif

enum { AW_THREAD_SUCCESS = 0, AW_THREAD_FAILURE = 1, AW_THREAD_TIMEOUT = 2 };
enum { AW_THREAD_STOP = 0, AW_THREAD_START = 1 };

// No limit for aw_thread_cond_wait.
#define AW_THREAD_INFINITE UINT64_MAX

typedef struct {
    void (*function)(void *);
    void *arg;
} AW_THREAD_CALLBACK;

typedef struct {
    AW_THREAD_CALLBACK stop;
} AW_THREAD_CALLBACKS;

typedef struct _AW_THREAD_T {
    pthread_t t;  // 0 when no thread was made or after the join
    pthread_mutex_t m;
    pthread_cond_t c;
    AW_THREAD_CALLBACKS callbacks;
    aw_atomic_int stat;  // AW_THREAD_START / AW_THREAD_STOP
} AW_THREAD_T;

// Allocates and initialises a handle (run flag 0, no callbacks); 1 when any
// part cannot be made (what was made is undone).
int aw_thread_handle_init(AW_THREAD_T **handle);
// Frees a handle whose run flag is 0; 1 ("thread running") and the handle
// kept when it is 1.
int aw_thread_handle_term(AW_THREAD_T *handle);
// Sets the run flag and starts function (arg). 1 when the thread cannot be
// made (run flag back at 0), and 1 ("thread already started") when the
// handle's thread was started and not yet stopped, so that no thread is
// ever left unjoined.
int aw_thread_start(AW_THREAD_T *handle, void *(*function)(void *), void *arg);
// Under the mutex: run flag 0, signal, stop callback. Then joins the thread
// (a warning "thread not started" when there is none). 1 when the mutex
// cannot be taken, the signal's failure, else 0.
int aw_thread_stop(AW_THREAD_T *handle);
// Copies the stop callback under the mutex; 1 for NULL arguments.
int aw_thread_set_callbacks(AW_THREAD_T *handle, const AW_THREAD_CALLBACKS *callbacks);
int aw_thread_mutex_lock(AW_THREAD_T *handle);
int aw_thread_mutex_unlock(AW_THREAD_T *handle);
int aw_thread_cond_signal(AW_THREAD_T *handle);
// The caller holds the handle's mutex. deadline: absolute monotonic time in
// milliseconds (aw_abstime), or AW_THREAD_INFINITE. 0 signalled (or woken),
// 2 the deadline passed, 1 failure.
int aw_thread_cond_wait(AW_THREAD_T *handle, uint64_t deadline);
// The run flag, read without the mutex; -1 for a NULL handle.
int aw_thread_stat(AW_THREAD_T *handle);

int aw_thread_global_mutex_init(void);
int aw_thread_global_mutex_term(void);
int aw_thread_global_mutex_lock(void);
int aw_thread_global_mutex_unlock(void);

// Stack size of threads made later: negative gives 0 (system default), 1 to
// 131071 becomes 131072, 0 and larger values are taken. Returns the size set.
int aw_thread_setstacksize(int size);
void aw_thread_exit(void *value);

// Installs aw_set_stop_event (argument NULL) as the handle's stop callback;
// 999 on failure.
int aw_set_thread_callbacks(AW_THREAD_T *handle);
// Writes the 64-bit value 1 to the platform data's stop_efd, then sends
// SIGUSR1 to the own process (which the daemon keeps blocked in every
// thread). Failures are logged.
void aw_set_stop_event(void *arg);

#ifdef __cplusplus
}
#endif
