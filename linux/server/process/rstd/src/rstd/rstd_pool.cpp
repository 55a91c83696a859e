#include "rstd_pool.h"

#include <cerrno>

namespace rstd {

namespace {
constexpr size_t kMaxThreads = 16;

class Locked {
public:
    explicit Locked(pthread_mutex_t &m) : m_(m) { pthread_mutex_lock(&m_); }
    ~Locked() { pthread_mutex_unlock(&m_); }
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;

private:
    pthread_mutex_t &m_;
};
}  // namespace

WorkerPool::WorkerPool(size_t size) : size_(size == 0 ? 1 : size > kMaxThreads ? kMaxThreads : size) {}

WorkerPool::~WorkerPool() { stop(); }

size_t WorkerPool::started() const {
    Locked l(mu_);
    return nthreads_;
}

int WorkerPool::grow_locked() {
    // One more thread only when no idle one is left for the job being queued.
    if (idle_ > queued_ || nthreads_ >= size_) return 0;
    int e = pthread_create(&threads_[nthreads_], nullptr, &WorkerPool::loop, this);
    if (e != 0) return e;
    ++nthreads_;
    ++idle_;
    return 0;
}

int WorkerPool::run(Fn fn, void *arg, void **res) {
    Job job{fn, arg, nullptr, false, nullptr};
    Locked l(mu_);
    if (stopping_) return ESHUTDOWN;
    int e = grow_locked();
    // A failed start is an error only when no thread at all can take the job.
    if (e != 0 && nthreads_ == 0) return e;
    if (tail_ != nullptr)
        tail_->next = &job;
    else
        head_ = &job;
    tail_ = &job;
    ++queued_;
    pthread_cond_signal(&work_);
    while (!job.done) pthread_cond_wait(&done_, &mu_);
    if (res != nullptr) *res = job.res;
    return 0;
}

void *WorkerPool::loop(void *self) {
    auto *p = static_cast<WorkerPool *>(self);
    pthread_mutex_lock(&p->mu_);
    for (;;) {
        while (p->head_ == nullptr && !p->stopping_) pthread_cond_wait(&p->work_, &p->mu_);
        if (p->head_ == nullptr) break;  // stopping, and nothing queued
        Job *job = p->head_;
        p->head_ = job->next;
        if (p->head_ == nullptr) p->tail_ = nullptr;
        --p->queued_;
        --p->idle_;
        pthread_mutex_unlock(&p->mu_);
        void *r = job->fn(job->arg);
        pthread_mutex_lock(&p->mu_);
        job->res = r;
        job->done = true;
        ++p->idle_;
        pthread_cond_broadcast(&p->done_);
    }
    pthread_mutex_unlock(&p->mu_);
    return nullptr;
}

void WorkerPool::stop() {
    size_t n;
    {
        Locked l(mu_);
        stopping_ = true;
        pthread_cond_broadcast(&work_);
        n = nthreads_;
    }
    for (size_t i = 0; i < n; ++i) pthread_join(threads_[i], nullptr);
    Locked l(mu_);
    nthreads_ = 0;
    idle_ = 0;
}

}  // namespace rstd

namespace {
// Requests are served one at a time by the socket thread, so one ready thread
// is all a query ever waits for. Never destroyed: an exit while a worker runs
// must not wait for it in a destructor; rstd_term stops the pool.
rstd::WorkerPool &query_pool() {
    static rstd::WorkerPool *pool = new rstd::WorkerPool(1);
    return *pool;
}
}  // namespace

int rstd_query_pool_run(rstd::WorkerPool::Fn fn, void *arg, void **res) { return query_pool().run(fn, arg, res); }

void rstd_query_pool_stop() { query_pool().stop(); }
