// Ready threads for the query workers. A request hands its worker function
// and input to an idle thread of the pool and waits for the function's
// result, as it would join a thread started for it, without paying the
// thread's start. The pool carries nothing from one request to the next: the
// worker gets its input and returns its answer exactly as on a thread of its
// own.
#pragma once

#include <pthread.h>

#include <cstddef>

namespace rstd {

class WorkerPool {
public:
    typedef void *(*Fn)(void *);

    // Up to `size` threads (at least one), started on first use by the
    // thread that calls run() (so they share its signal mask).
    explicit WorkerPool(size_t size);
    ~WorkerPool();
    WorkerPool(const WorkerPool &) = delete;
    WorkerPool &operator=(const WorkerPool &) = delete;

    // Runs fn(arg) on a pool thread and waits for it; *res gets its result.
    // 0, or the error of the thread start when no thread could be started,
    // or ESHUTDOWN after stop(). On failure fn is not called.
    int run(Fn fn, void *arg, void **res);

    // Lets every thread finish the request it runs and joins them all; run()
    // answers ESHUTDOWN afterwards. Safe to call more than once.
    void stop();

    // Threads started so far.
    size_t started() const;

private:
    struct Job {
        Fn fn;
        void *arg;
        void *res;
        bool done;
        Job *next;
    };
    static void *loop(void *self);
    int grow_locked();

    const size_t size_;
    mutable pthread_mutex_t mu_ = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t work_ = PTHREAD_COND_INITIALIZER;
    pthread_cond_t done_ = PTHREAD_COND_INITIALIZER;
    Job *head_ = nullptr, *tail_ = nullptr;
    size_t idle_ = 0;    // threads not running a job
    size_t queued_ = 0;  // jobs waiting for a thread
    bool stopping_ = false;
    pthread_t threads_[16];
    size_t nthreads_ = 0;
};

}  // namespace rstd

// The daemon's pool of query workers (rstd_sock.cpp).
int rstd_query_pool_run(rstd::WorkerPool::Fn fn, void *arg, void **res);
void rstd_query_pool_stop();
