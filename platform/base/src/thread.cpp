// Thread start with signals blocked in the new thread (vtq_thread.h).
#include "vtq_thread.h"

#include <cerrno>

extern "C" int vtq_thread_create_blocking(pthread_t *thread, const pthread_attr_t *attr, void *(*fn)(void *),
                                          void *arg, const sigset_t *blocked) {
    if (blocked == nullptr) return pthread_create(thread, attr, fn, arg);
    sigset_t old;
    // old takes the caller's mask before the set is added, so a signal the caller already blocked
    // stays blocked after the restore.
    if (pthread_sigmask(SIG_BLOCK, blocked, &old) != 0) return EINVAL;
    int e = pthread_create(thread, attr, fn, arg);
    // Needed after a failed start too.
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return e;
}
