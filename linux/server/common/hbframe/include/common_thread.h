// Thread handle of the heartbeat agents: one thread with its own mutex, a
// condition variable that measures time on the monotonic clock, and a run
// flag; waits take absolute deadlines in monotonic milliseconds
// (common_abstime). One process-wide mutex besides.
//
// Use in a thread body: lock the handle's mutex, loop while
// common_thread_stat() answers COMMON_THREAD_START doing the work and
// sleeping in common_thread_cond_wait (which gives up the mutex while it
// sleeps), unlock after the loop, end with common_thread_exit. Others that
// change what the body reads take the same mutex and call
// common_thread_cond_signal. common_thread_stop clears the flag under the
// mutex, wakes the thread and joins it; it must not be called by the thread
// it stops.
//
// Every operation answers a NULL handle with "invalid handle" and
// COMMON_THREAD_FAILURE (common_thread_stat: -1).
#pragma once

#include <pthread.h>
#include <stdint.h>

enum {
    COMMON_THREAD_SUCCESS = 0,
    COMMON_THREAD_FAILURE = 1,
    COMMON_THREAD_TIMEOUT = 2,
};

enum {
    COMMON_THREAD_STOP = 0,
    COMMON_THREAD_START = 1,
};

// No deadline for common_thread_cond_wait.
#define COMMON_THREAD_INFINITE UINT64_MAX
// Smallest stack size taken; smaller positive values are raised to it.
#define COMMON_THREAD_STACK_MIN 131072

typedef struct _COMMON_THREAD_T {
    pthread_t t;
    pthread_mutex_t m;
    pthread_cond_t c;  // clock CLOCK_MONOTONIC
    int stat;          // COMMON_THREAD_STOP / COMMON_THREAD_START
} COMMON_THREAD_T, *PCOMMON_THREAD;

// Creates a stopped handle into *handle; 0 or 1 (*handle unchanged).
int common_thread_handle_init(void **handle);
// Frees a stopped handle; 1 and nothing freed while it is marked running.
int common_thread_handle_term(void *handle);
// Marks the handle running and starts the thread with the configured stack
// size; 1 (handle stopped again) when the thread cannot be created.
int common_thread_start(void *handle, void *(*start)(void *), void *arg);
// Clears the run flag, wakes the thread and joins it.
int common_thread_stop(void *handle);
int common_thread_mutex_lock(void *handle);
int common_thread_mutex_unlock(void *handle);
// Caller holds the handle's mutex. abstime: monotonic ms, or
// COMMON_THREAD_INFINITE. 0 woken (the caller re-checks its own state),
// 2 deadline passed, 1 failure. Interrupted waits go on to the same deadline.
int common_thread_cond_wait(void *handle, uint64_t abstime);
int common_thread_cond_signal(void *handle);
// The run flag, read without taking the mutex (callers hold it); -1 for NULL.
int common_thread_stat(void *handle);
// Stack size for threads started from now on: negative -> 0 (system
// default), 1..131071 -> 131072, else unchanged. Always 0.
int common_thread_setstacksize(int stacksize);
int common_thread_getstacksize(void);
int common_thread_global_mutex_init(void);
int common_thread_global_mutex_term(void);
int common_thread_global_mutex_lock(void);
int common_thread_global_mutex_unlock(void);
void common_thread_exit(void *ret);

// Level of the entry and exit trace lines (default 8, LOG_LEVEL_DETAIL); the
// object-storage agent, which carries this module too, writes them at 32.
void common_thread_set_tracelevel(int level);
