// The thread-handle module: start, stop, timed waits, the stop callback and
// the stop event.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>

#include "aw_common.h"
#include "aw_thread.h"
#include "bridge_fixture.h"

namespace {

using dbtest::BridgeEnv;

// A worker as the bridge's threads are written: wait until stopped.
void *wait_until_stopped(void *arg) {
    // The argument is the worker's own handle, so the tests pass h twice to aw_thread_start. The
    // loop checks the run flag again after each wake-up, so a spurious one does not end the
    // thread. A worker that ignored the flag would leave aw_thread_stop waiting in its join.
    auto *h = static_cast<AW_THREAD_T *>(arg);
    aw_thread_mutex_lock(h);
    while (aw_thread_stat(h) == AW_THREAD_START) aw_thread_cond_wait(h, AW_THREAD_INFINITE);
    aw_thread_mutex_unlock(h);
    return nullptr;
}

// Atomic because the new thread increments it while the test thread polls it. It is shared by the
// whole file, so a test resets it before starting a thread.
std::atomic<int> g_ran{0};
void *return_at_once(void *) {
    g_ran++;
    return nullptr;
}

std::atomic<int> g_callbacks{0};
// Adds the value behind its argument instead of 1, so the total shows both that the callback ran
// and that it received the right pointer.
void count_callback(void *arg) { g_callbacks += *static_cast<int *>(arg); }

TEST(Thread, StartStopWakesTheWaiterAndRunsTheCallback) {
    BridgeEnv env;
    AW_THREAD_T *h = nullptr;
    ASSERT_EQ(aw_thread_handle_init(&h), AW_THREAD_SUCCESS);
    EXPECT_EQ(aw_thread_stat(h), AW_THREAD_STOP);
    // The callback reads this variable through a pointer at every stop, so it has to outlive the
    // last aw_thread_stop.
    int weight = 5;
    AW_THREAD_CALLBACKS cb{};
    cb.stop.function = count_callback;
    cb.stop.arg = &weight;
    g_callbacks = 0;
    ASSERT_EQ(aw_thread_set_callbacks(h, &cb), AW_THREAD_SUCCESS);

    ASSERT_EQ(aw_thread_start(h, wait_until_stopped, h), AW_THREAD_SUCCESS);
    EXPECT_EQ(aw_thread_stat(h), AW_THREAD_START);
    // A second start while it runs would leave a thread nobody joins.
    EXPECT_EQ(aw_thread_start(h, wait_until_stopped, h), AW_THREAD_FAILURE);
    // A running handle is not freed.
    EXPECT_EQ(aw_thread_handle_term(h), AW_THREAD_FAILURE);
    EXPECT_NE(env.log().find("thread running"), std::string::npos);

    ASSERT_EQ(aw_thread_stop(h), AW_THREAD_SUCCESS);
    EXPECT_EQ(aw_thread_stat(h), AW_THREAD_STOP);
    // A zeroed thread id after the join leaves nothing that could be joined a second time.
    EXPECT_EQ(h->t, pthread_t{});
    EXPECT_EQ(g_callbacks.load(), 5);

    // Started again after a stop.
    ASSERT_EQ(aw_thread_start(h, wait_until_stopped, h), AW_THREAD_SUCCESS);
    ASSERT_EQ(aw_thread_stop(h), AW_THREAD_SUCCESS);
    // 5 from the first stop and 5 from the second: the callbacks stay registered across a restart.
    EXPECT_EQ(g_callbacks.load(), 10);
    EXPECT_EQ(aw_thread_handle_term(h), AW_THREAD_SUCCESS);
}

// The run flag means started and not yet joined, not that the thread is still executing. Even
// after the function has returned, the handle cannot be freed until aw_thread_stop has joined the
// thread.
TEST(Thread, ReturnedThreadKeepsRunFlagUntilStop) {
    BridgeEnv env;
    AW_THREAD_T *h = nullptr;
    ASSERT_EQ(aw_thread_handle_init(&h), 0);
    g_ran = 0;
    ASSERT_EQ(aw_thread_start(h, return_at_once, nullptr), 0);
    while (g_ran.load() == 0) usleep(1000);
    EXPECT_EQ(aw_thread_stat(h), AW_THREAD_START);
    EXPECT_EQ(aw_thread_handle_term(h), AW_THREAD_FAILURE);
    EXPECT_EQ(aw_thread_stop(h), 0);  // the join reaps it
    EXPECT_EQ(aw_thread_handle_term(h), 0);
}

// A stop without a start counts as success and still runs the stop callback once; only the log
// tells the difference.
TEST(Thread, StopOfHandleNeverStarted) {
    BridgeEnv env;
    AW_THREAD_T *h = nullptr;
    ASSERT_EQ(aw_thread_handle_init(&h), 0);
    int weight = 1;
    AW_THREAD_CALLBACKS cb{};
    cb.stop.function = count_callback;
    cb.stop.arg = &weight;
    ASSERT_EQ(aw_thread_set_callbacks(h, &cb), 0);
    g_callbacks = 0;
    EXPECT_EQ(aw_thread_stop(h), AW_THREAD_SUCCESS);
    EXPECT_EQ(g_callbacks.load(), 1);
    EXPECT_NE(env.log().find("thread not started"), std::string::npos);
    EXPECT_EQ(aw_thread_handle_term(h), 0);
}

TEST(Thread, TimedWaits) {
    BridgeEnv env;
    AW_THREAD_T *h = nullptr;
    ASSERT_EQ(aw_thread_handle_init(&h), 0);
    // The mutex must be held before a timed wait, as for any condition variable; the wait gives it
    // up while sleeping and takes it again before returning.
    ASSERT_EQ(aw_thread_mutex_lock(h), 0);
    uint64_t start = aw_abstime();
    ASSERT_NE(start, 0u);
    // A deadline in the past or near: the wait ends with a time-out, and not
    // before the deadline (the monotonic clock).
    EXPECT_EQ(aw_thread_cond_wait(h, start - 1), AW_THREAD_TIMEOUT);
    // Deadlines are absolute times in milliseconds, so waiting again after a spurious wake-up does
    // not lengthen the total of 30 ms.
    uint64_t deadline = start + 30;
    int r;
    do {
        r = aw_thread_cond_wait(h, deadline);
    } while (r == AW_THREAD_SUCCESS);  // spurious wake-ups are allowed
    EXPECT_EQ(r, AW_THREAD_TIMEOUT);
    EXPECT_GE(aw_abstime(), deadline);
    ASSERT_EQ(aw_thread_mutex_unlock(h), 0);
    EXPECT_EQ(aw_thread_handle_term(h), 0);
}

TEST(Thread, InvalidHandles) {
    BridgeEnv env;
    EXPECT_EQ(aw_thread_handle_init(nullptr), AW_THREAD_FAILURE);
    EXPECT_EQ(aw_thread_handle_term(nullptr), AW_THREAD_FAILURE);
    EXPECT_EQ(aw_thread_start(nullptr, return_at_once, nullptr), AW_THREAD_FAILURE);
    EXPECT_EQ(aw_thread_stop(nullptr), AW_THREAD_FAILURE);
    EXPECT_EQ(aw_thread_mutex_lock(nullptr), AW_THREAD_FAILURE);
    EXPECT_EQ(aw_thread_cond_wait(nullptr, 0), AW_THREAD_FAILURE);
    // The status query answers -1 for a null handle, so a worker loop that compares with
    // AW_THREAD_START ends instead of spinning.
    EXPECT_EQ(aw_thread_stat(nullptr), -1);
    // A valid handle is needed here so that the null callback table is the only thing wrong with
    // the call.
    AW_THREAD_T *h = nullptr;
    ASSERT_EQ(aw_thread_handle_init(&h), 0);
    EXPECT_EQ(aw_thread_set_callbacks(h, nullptr), AW_THREAD_FAILURE);
    EXPECT_NE(env.log().find("invalid handle"), std::string::npos);
    EXPECT_EQ(aw_thread_handle_term(h), 0);
}

TEST(Thread, StackSizeAndGlobalMutex) {
    // The return value is the size in effect. Zero and negative requests give 0, positive ones
    // below 131072 (128 KiB) are raised to it, and larger ones are kept.
    EXPECT_EQ(aw_thread_setstacksize(-5), 0);
    EXPECT_EQ(aw_thread_setstacksize(1), 131072);
    EXPECT_EQ(aw_thread_setstacksize(131071), 131072);
    EXPECT_EQ(aw_thread_setstacksize(131072), 131072);
    EXPECT_EQ(aw_thread_setstacksize(1 << 20), 1 << 20);
    // Threads start with the size set.
    AW_THREAD_T *h = nullptr;
    ASSERT_EQ(aw_thread_handle_init(&h), 0);
    ASSERT_EQ(aw_thread_start(h, wait_until_stopped, h), 0);
    ASSERT_EQ(aw_thread_stop(h), 0);
    EXPECT_EQ(aw_thread_handle_term(h), 0);
    // The size belongs to no handle and outlasts the one just freed, so it is put back to 0 for
    // the tests that follow.
    EXPECT_EQ(aw_thread_setstacksize(0), 0);

    ASSERT_EQ(aw_thread_global_mutex_init(), 0);
    EXPECT_EQ(aw_thread_global_mutex_lock(), 0);
    EXPECT_EQ(aw_thread_global_mutex_unlock(), 0);
    EXPECT_EQ(aw_thread_global_mutex_term(), 0);
}

TEST(Thread, StopEventWritesEventfdAndSignalsTheProcess) {
    BridgeEnv env;
    // The daemon keeps SIGUSR1 blocked in every thread; so does the test.
    sigset_t set, old;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    // Unblocked, SIGUSR1 would end the process by default. Blocked, it stays pending until
    // sigtimedwait takes it, and the worker started below inherits the same mask.
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &set, &old), 0);

    ASSERT_EQ(aw_alloc_internal_data(), AW_ERR_SUCCESS);
    AWL_CONTEXT_DATA *d = gContext.internal_data;
    ASSERT_NE(d, nullptr);
    EXPECT_GE(d->stop_efd, 0);
    EXPECT_EQ(d->inotify_fd, -1);
    EXPECT_EQ(d->userlog_data.fd, -1);
    EXPECT_EQ(d->state_file.fd, -1);

    AW_THREAD_T *h = nullptr;
    ASSERT_EQ(aw_thread_handle_init(&h), 0);
    // Registers the bridge's own stop callback, which needs the internal data allocated above to
    // find the eventfd.
    ASSERT_EQ(aw_set_thread_callbacks(h), AW_ERR_SUCCESS);
    ASSERT_EQ(aw_thread_start(h, wait_until_stopped, h), 0);
    ASSERT_EQ(aw_thread_stop(h), 0);

    // Reading an eventfd takes an 8-byte counter and resets it, so the value 1 means that the stop
    // wrote to it exactly once.
    uint64_t v = 0;
    ASSERT_EQ(read(d->stop_efd, &v, sizeof v), static_cast<ssize_t>(sizeof v));
    EXPECT_EQ(v, 1u);
    // The limit of 10 seconds turns a lost signal into a failed test instead of a hang.
    struct timespec ts = {10, 0};
    EXPECT_EQ(sigtimedwait(&set, nullptr, &ts), SIGUSR1);

    EXPECT_EQ(aw_thread_handle_term(h), 0);
    EXPECT_EQ(aw_free_internal_data(), AW_ERR_SUCCESS);
    EXPECT_EQ(gContext.internal_data, nullptr);
    // Without platform data the callback still signals and logs the lack.
    aw_set_stop_event(nullptr);
    EXPECT_EQ(sigtimedwait(&set, nullptr, &ts), SIGUSR1);
    EXPECT_NE(env.log().find("internal_data is NULL."), std::string::npos);
    // The old mask returns only after both signals have been taken; one still pending would be
    // delivered at this point and could end the process.
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace
