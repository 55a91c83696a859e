// Thread registry (cs_thread.h).
//
// The list holds shared records: a call looks its record up under the list's
// lock and then works under the record's own lock, so removing a record
// never frees a mutex or condition that a waiting or running thread still
// uses. Lock order: the list, then a record.
#include "cs_thread.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace {

// Keeps a process-wide list of records through which threads signal each other by handle. Calls on
// a single record find it in the list, then read or change its flags under its own mutex.
// Cancelling is cooperative: cs_thread_cancel sets a flag, the worker sees it in
// cs_thread_testcancel, and cs_thread_exit clears it and wakes whoever waits. Events use the same
// condition variable, and both kinds of wait go through wait_for.
struct Record {
    CS_THREAD_HANDLE handle = 0;
    std::mutex mu;                 // guards the fields below
    std::condition_variable cond;  // exit and event changes
    bool entered = false;
    pthread_t tid{};
    bool event = false;
    bool cancelreq = false;
    int cancelstate = CS_THREAD_CANCEL_ENABLE;
    CS_THREAD_CLEANUP_FUNC cleanup = nullptr;
    void *cleanuparg = nullptr;
};

using RecordPtr = std::shared_ptr<Record>;

// Guards g_list and g_next.
std::mutex g_list_mu;
std::vector<RecordPtr> g_list;  // in the order added
CS_THREAD_HANDLE g_next = 1;

// Returns a counted reference, so the record outlives its removal from the list while the caller
// works on it. The handle is read without the record's lock because it is set before the record is
// listed and does not change afterwards.
RecordPtr find(CS_THREAD_HANDLE handle) {
    std::lock_guard<std::mutex> lk(g_list_mu);
    for (auto &r : g_list)
        if (r->handle == handle) return r;
    return nullptr;
}

// Copies under one lock, so the fields of a single record agree with each other. Callers may hold
// the list's lock but must not hold this record's.
void copy_out(Record &r, CS_THREAD_INFO *info) {
    std::lock_guard<std::mutex> lk(r.mu);
    *info = CS_THREAD_INFO{};
    info->handle = r.handle;
    info->entered = r.entered ? 1 : 0;
    info->tid = r.tid;
    info->event = r.event ? 1 : 0;
    info->cancelreq = r.cancelreq ? 1 : 0;
    info->cancelstate = r.cancelstate;
    info->cleanup = r.cleanup;
    info->cleanuparg = r.cleanuparg;
}

bool cancel_pending(Record &r) {
    std::lock_guard<std::mutex> lk(r.mu);
    return r.cancelreq;
}

using Clock = std::chrono::steady_clock;

// The moment a wait of timeout_usec begun at start ends: none
// (time_point::max()) for 0 and for a time-out past what the clock can
// hold, which then waits without limit instead of overflowing into the past.
Clock::time_point deadline_of(Clock::time_point start, unsigned long timeout_usec) {
    using us = std::chrono::microseconds;
    // max() doubles as the "no deadline" mark that wait_for tests for.
    if (timeout_usec == 0) return Clock::time_point::max();
    const auto room = std::chrono::duration_cast<us>(Clock::time_point::max() - start).count();
    // Compared in microseconds before anything is added. On a 64-bit nanosecond clock the room is
    // at most about 9.2e15 us, so 2^62 (about 4.6e18) becomes no limit, while 500000 gives a
    // deadline half a second after start.
    if (room <= 0 || timeout_usec >= static_cast<unsigned long long>(room)) return Clock::time_point::max();
    return start + us(static_cast<us::rep>(timeout_usec));
}

// Waits under the record's lock until done() holds, looking again at least
// every poll step. 0 or CS_RET_FAIL_TIMEOUT.
template <typename Done>
int wait_for(Record &r, std::unique_lock<std::mutex> &lk, unsigned long timeout_usec, Done done) {
    const auto deadline = deadline_of(Clock::now(), timeout_usec);
    const Clock::duration step = std::chrono::microseconds(CS_THREAD_POLL_USEC);
    for (;;) {
        // Tested before the deadline, so a condition that holds just as time runs out still counts
        // as success. The loop also absorbs spurious wake-ups.
        if (done()) return CS_RET_SUCCESS;
        auto wait = step;
        if (deadline != Clock::time_point::max()) {
            const auto now = Clock::now();
            if (now >= deadline) return CS_RET_FAIL_TIMEOUT;
            // The last step is shortened to end at the deadline: a time-out of 25000 us with a
            // step of 10000 waits about 10000, 10000 and 5000.
            wait = std::min(step, deadline - now);
        }
        // Releases the record's lock while asleep, which lets cs_thread_exit or cs_thread_setevent
        // change what done() looks at.
        r.cond.wait_for(lk, wait);
    }
}

int add(CS_THREAD_HANDLE *handle) {
    if (handle == nullptr) return CS_RET_FAIL_PARM;
    std::lock_guard<std::mutex> lk(g_list_mu);
    if (g_list.size() >= CS_THREAD_MAX) return CS_RET_FAIL_BUSY;
    // Allocation failures become a return code, as the public functions have C linkage and their
    // callers expect codes. g_next advances only after the push, so a failed add uses up no handle
    // and leaves *handle untouched.
    try {
        auto r = std::make_shared<Record>();
        r->handle = g_next;
        g_list.push_back(r);
    } catch (const std::bad_alloc &) {
        return CS_RET_FAIL_UNKOWN;
    }
    *handle = g_next++;
    return CS_RET_SUCCESS;
}

int remove_at(const CS_THREAD_HANDLE *handle) {
    if (handle == nullptr) return CS_RET_FAIL_PARM;
    std::lock_guard<std::mutex> lk(g_list_mu);
    for (auto it = g_list.begin(); it != g_list.end(); ++it) {
        if ((*it)->handle != *handle) continue;
        // Takes the record's lock inside the list's, the permitted order. Keeping the record lets
        // a worker still find the request through its handle.
        if (cancel_pending(**it)) return CS_RET_FAIL_BUSY;
        // Drops only the list's reference; a call that already found the record finishes on it
        // normally.
        g_list.erase(it);
        return CS_RET_SUCCESS;
    }
    return CS_RET_FAIL_NOTFOUND;
}

int get_all(CS_THREAD_INFO *info, int *count) {
    if (info == nullptr || count == nullptr || *count < 0) return CS_RET_FAIL_PARM;
    std::lock_guard<std::mutex> lk(g_list_mu);
    size_t room = static_cast<size_t>(*count);
    size_t n = std::min(room, g_list.size());
    // Each record is locked in turn, so the array is not one snapshot of all of them: an early
    // entry may have changed by the time a later one is copied.
    for (size_t i = 0; i < n; ++i) copy_out(*g_list[i], &info[i]);
    *count = static_cast<int>(n);
    // With three records and room for two, two are copied, *count stays 2 and the answer is BUSY.
    // A count of 0 copies nothing and succeeds only on an empty list.
    return n < g_list.size() ? CS_RET_FAIL_BUSY : CS_RET_SUCCESS;
}

int remove_all() {
    std::lock_guard<std::mutex> lk(g_list_mu);
    // Moves the records with a pending cancel to the front in their old order; the erase then
    // drops the rest.
    auto kept = std::remove_if(g_list.begin(), g_list.end(), [](const RecordPtr &r) { return !cancel_pending(*r); });
    g_list.erase(kept, g_list.end());
    return g_list.empty() ? CS_RET_SUCCESS : CS_RET_FAIL_BUSY;
}

}  // namespace

int cs_thread_ctrl(int ctrl, CS_THREAD_HANDLE *handle, CS_THREAD_INFO *info, int *count) {
    switch (ctrl) {
    case CS_THREAD_CTRL_ADD:
        return add(handle);
    case CS_THREAD_CTRL_REMOVEAT:
        return remove_at(handle);
    case CS_THREAD_CTRL_GETAT: {
        if (handle == nullptr || info == nullptr) return CS_RET_FAIL_PARM;
        RecordPtr r = find(*handle);
        if (!r) return CS_RET_FAIL_NOTFOUND;
        copy_out(*r, info);
        return CS_RET_SUCCESS;
    }
    case CS_THREAD_CTRL_GETALL:
        return get_all(info, count);
    case CS_THREAD_CTRL_REMOVEALL:
        return remove_all();
    default:
        return CS_RET_FAIL_UNKOWN;
    }
}

int cs_thread_enter(CS_THREAD_HANDLE handle) {
    RecordPtr r = find(handle);
    if (!r) return CS_RET_FAIL_NOTFOUND;
    std::lock_guard<std::mutex> lk(r->mu);
    pthread_t self = pthread_self();
    // Entering again from the same thread is accepted and changes nothing.
    if (r->entered && pthread_equal(r->tid, self) == 0) return CS_RET_FAIL_BUSY;
    // A cancel request or event set earlier is left as it is, so the entering thread still sees
    // it.
    r->entered = true;
    r->tid = self;
    return CS_RET_SUCCESS;
}

int cs_thread_exit(CS_THREAD_HANDLE handle) {
    RecordPtr r = find(handle);
    if (!r) return CS_RET_FAIL_NOTFOUND;
    {
        std::lock_guard<std::mutex> lk(r->mu);
        r->entered = false;
        r->tid = pthread_t{};
        // Cleared in the same locked section as entered, so a canceller that wakes to find the
        // thread gone also finds no request left.
        r->cancelreq = false;
    }
    // Notified after unlocking, so a woken thread need not block on the mutex at once. The local
    // reference keeps the condition alive even if the record has been removed meanwhile.
    r->cond.notify_all();
    return CS_RET_SUCCESS;
}

int cs_thread_cancel(CS_THREAD_HANDLE handle, int sync, unsigned long timeout_usec) {
    RecordPtr r = find(handle);
    if (!r) return CS_RET_FAIL_NOTFOUND;
    std::unique_lock<std::mutex> lk(r->mu);
    if (sync != 0) {
        // Waiting for itself would never end, since only this thread's own exit could satisfy the
        // wait.
        if (r->entered && pthread_equal(r->tid, pthread_self()) != 0) return CS_RET_FAIL_PARM;
        // No thread in the record: nothing to stop and no exit to come that
        // would clear a request, so the cancel is complete at once and leaves
        // none behind (a standing one would keep the record for good).
        if (!r->entered) {
            r->cancelreq = false;
            return CS_RET_SUCCESS;
        }
    }
    // Set under the lock that also covered the entered test, so the thread cannot exit in between
    // and leave a fresh request behind.
    r->cancelreq = true;
    if (sync == 0) return CS_RET_SUCCESS;
    return wait_for(*r, lk, timeout_usec, [&] { return !r->entered; });
}

int cs_thread_setcancelstate(CS_THREAD_HANDLE handle, int state, int *oldstate) {
    if (state != CS_THREAD_CANCEL_ENABLE && state != CS_THREAD_CANCEL_DISABLE) return CS_RET_FAIL_PARM;
    RecordPtr r = find(handle);
    if (!r) return CS_RET_FAIL_NOTFOUND;
    std::lock_guard<std::mutex> lk(r->mu);
    if (oldstate != nullptr) *oldstate = r->cancelstate;
    // Disabling does not drop a request; it stays pending and takes effect at the first cancel
    // test after enabling.
    r->cancelstate = state;
    return CS_RET_SUCCESS;
}

int cs_thread_cleanup_push(CS_THREAD_HANDLE handle, CS_THREAD_CLEANUP_FUNC func, void *arg) {
    if (func == nullptr) return CS_RET_FAIL_PARM;
    RecordPtr r = find(handle);
    if (!r) return CS_RET_FAIL_NOTFOUND;
    std::lock_guard<std::mutex> lk(r->mu);
    r->cleanup = func;
    r->cleanuparg = arg;
    return CS_RET_SUCCESS;
}

// Succeeds with nothing pushed as well. The function is taken off under the lock but called after
// it, because the mutex is not recursive and the clean-up may call the registry on this same
// record.
int cs_thread_cleanup_pop(CS_THREAD_HANDLE handle, int execute) {
    RecordPtr r = find(handle);
    if (!r) return CS_RET_FAIL_NOTFOUND;
    CS_THREAD_CLEANUP_FUNC func;
    void *arg;
    {
        std::lock_guard<std::mutex> lk(r->mu);
        func = r->cleanup;
        arg = r->cleanuparg;
        r->cleanup = nullptr;
        r->cleanuparg = nullptr;
    }
    if (execute != 0 && func != nullptr) func(arg);
    return CS_RET_SUCCESS;
}

int cs_thread_testcancel(CS_THREAD_HANDLE handle, int *canceled) {
    if (canceled == nullptr) return CS_RET_FAIL_PARM;
    *canceled = 0;
    RecordPtr r = find(handle);
    if (!r) return CS_RET_FAIL_NOTFOUND;
    CS_THREAD_CLEANUP_FUNC func;
    void *arg;
    {
        std::lock_guard<std::mutex> lk(r->mu);
        // Both "no request" and "request held back" answer success with *canceled 0.
        if (!r->cancelreq || r->cancelstate != CS_THREAD_CANCEL_ENABLE) return CS_RET_SUCCESS;
        func = r->cleanup;
        arg = r->cleanuparg;
        // The clean-up is taken off but the request stays, so a second test before the exit
        // reports 1 again without running it twice.
        r->cleanup = nullptr;
        r->cleanuparg = nullptr;
    }
    if (func != nullptr) func(arg);
    *canceled = 1;
    return CS_RET_SUCCESS;
}

int cs_thread_setevent(CS_THREAD_HANDLE handle) {
    RecordPtr r = find(handle);
    if (!r) return CS_RET_FAIL_NOTFOUND;
    {
        std::lock_guard<std::mutex> lk(r->mu);
        r->event = true;
    }
    // Wakes all, since event waiters and a synchronous canceller share the condition and a single
    // wake-up could reach the wrong one.
    r->cond.notify_all();
    return CS_RET_SUCCESS;
}

int cs_thread_resetevent(CS_THREAD_HANDLE handle) {
    RecordPtr r = find(handle);
    if (!r) return CS_RET_FAIL_NOTFOUND;
    std::lock_guard<std::mutex> lk(r->mu);
    r->event = false;
    return CS_RET_SUCCESS;
}

int cs_thread_waitevent(CS_THREAD_HANDLE handle, unsigned long timeout_usec) {
    RecordPtr r = find(handle);
    if (!r) return CS_RET_FAIL_NOTFOUND;
    std::unique_lock<std::mutex> lk(r->mu);
    // Looks only at the event flag: a cancel request does not end the wait, so a worker needs a
    // finite time-out to get back to its cancel test. A flag already set returns at once, until
    // cs_thread_resetevent clears it.
    return wait_for(*r, lk, timeout_usec, [&] { return r->event; });
}
