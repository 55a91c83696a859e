// Starting a thread that never takes some signals.
//
// A process-directed signal goes to any one thread that does not block it.
// A program whose stop signals must be taken by one thread (its handler
// keeps the first of two, its main loop is the one the signal must wake)
// starts every other thread with those signals blocked. The new thread
// inherits the mask of the thread that creates it, so the mask is set around
// pthread_create; threads that the new one starts in turn (a driver's own,
// for example) inherit it too.
#pragma once

#include <pthread.h>
#include <signal.h>

#ifdef __cplusplus
extern "C" {
#endif

// pthread_create whose new thread blocks the signals of `blocked` besides
// those the caller blocks. The caller's own mask is the same again when the
// call returns; a signal of the set that arrives meanwhile stays pending and
// is delivered afterwards. `blocked` NULL: plain pthread_create.
// Answers pthread_create's result (0, or its error number; EINVAL when the
// mask cannot be set, and no thread is started then).
int vtq_thread_create_blocking(pthread_t *thread, const pthread_attr_t *attr, void *(*fn)(void *), void *arg,
                               const sigset_t *blocked);

#ifdef __cplusplus
}
#endif
