// The thread handle: waits against monotonic deadlines, stop wakes a
// sleeper, release of a running handle refused, the stack-size rule.
#include <gtest/gtest.h>

#include <atomic>

#include "common_thread.h"
#include "common_unix.h"

namespace {

// Drives the thread handle through a worker that sleeps on the handle's own condition until it is
// signalled or stopped. A test initialises the handle, starts sleeper_body with this structure,
// and polls loops until the worker has reached its wait; only then does it signal or stop. The
// handle must be stopped before it is released, and the structure must outlive the thread because
// the worker writes into it. Other tests cover deadlines, null handles, stack sizes and time
// conversion without that exchange.
struct Sleeper {
    void *h = nullptr;
    std::atomic<int> result{-1};
    // Atomic because the tests poll it without holding the handle's mutex.
    std::atomic<int> loops{0};
    uint64_t deadline = COMMON_THREAD_INFINITE;
};

void *sleeper_body(void *arg) {
    auto *s = static_cast<Sleeper *>(arg);
    // The state is checked and the wait entered under one lock, so a signal sent under the same
    // mutex cannot fall between the two.
    common_thread_mutex_lock(s->h);
    while (common_thread_stat(s->h) == COMMON_THREAD_START) {
        // Counted before the wait, so a value of 2 shows that the first wait has returned and its
        // result has been stored.
        s->loops++;
        s->result = common_thread_cond_wait(s->h, s->deadline);
    }
    common_thread_mutex_unlock(s->h);
    common_thread_exit(nullptr);
    return nullptr;
}

TEST(ThreadHandle, Waits) {
    void *h = nullptr;
    ASSERT_EQ(common_thread_handle_init(&h), COMMON_THREAD_SUCCESS);
    struct Case {
        const char *what;
        // An absolute time in milliseconds on the common_abstime clock, not a duration; that is
        // why zero is simply long past.
        uint64_t deadline;
        int expected;
    } cases[] = {
        {"deadline in the past", common_abstime() > 1000 ? common_abstime() - 1000 : 0, COMMON_THREAD_TIMEOUT},
        {"deadline now", common_abstime(), COMMON_THREAD_TIMEOUT},
        {"deadline zero", 0, COMMON_THREAD_TIMEOUT},
    };
    for (auto &c : cases) {
        ASSERT_EQ(common_thread_mutex_lock(h), 0);
        EXPECT_EQ(common_thread_cond_wait(h, c.deadline), c.expected) << c.what;
        ASSERT_EQ(common_thread_mutex_unlock(h), 0);
    }
    // a near deadline passes and the wait does not return before it
    ASSERT_EQ(common_thread_mutex_lock(h), 0);
    uint64_t start = common_abstime();
    int r;
    do {
        // The deadline stays fixed across retries, so spurious wake-ups do not lengthen the total
        // wait. With start at 1000, every pass waits until 1050.
        r = common_thread_cond_wait(h, start + 50);  // spurious wake-ups answer 0
    } while (r == COMMON_THREAD_SUCCESS);
    EXPECT_EQ(r, COMMON_THREAD_TIMEOUT);
    EXPECT_GE(common_abstime(), start + 50);
    ASSERT_EQ(common_thread_mutex_unlock(h), 0);
    EXPECT_EQ(common_thread_handle_term(h), COMMON_THREAD_SUCCESS);
}

TEST(ThreadHandle, StopWakesASleeperWithoutDeadline) {
    Sleeper s;
    ASSERT_EQ(common_thread_handle_init(&s.h), 0);
    ASSERT_EQ(common_thread_start(s.h, sleeper_body, &s), 0);
    // the sleeper has no deadline: only the stop can end it
    while (s.loops == 0) usleep(1000);
    // The refused release must leave the handle usable, since the stop below still works on it.
    EXPECT_EQ(common_thread_handle_term(s.h), COMMON_THREAD_FAILURE);  // "thread running"
    EXPECT_EQ(common_thread_stop(s.h), COMMON_THREAD_SUCCESS);         // joins
    EXPECT_EQ(common_thread_stat(s.h), COMMON_THREAD_STOP);
    // started again after a stop, then stopped and released
    s.loops = 0;
    // The same handle can be started again after a stop. The counter was cleared first, otherwise
    // the poll below would pass at once on the count of the earlier run.
    ASSERT_EQ(common_thread_start(s.h, sleeper_body, &s), 0);
    while (s.loops == 0) usleep(1000);
    EXPECT_EQ(common_thread_stop(s.h), 0);
    EXPECT_EQ(common_thread_handle_term(s.h), COMMON_THREAD_SUCCESS);
}

TEST(ThreadHandle, SignalWakesTheWaiter) {
    Sleeper s;
    ASSERT_EQ(common_thread_handle_init(&s.h), 0);
    ASSERT_EQ(common_thread_start(s.h, sleeper_body, &s), 0);
    while (s.loops == 0) usleep(1000);
    // The worker holds this mutex from counting its pass until the wait gives it up, so getting
    // the lock here means it is already waiting and the signal is not lost.
    ASSERT_EQ(common_thread_mutex_lock(s.h), 0);
    EXPECT_EQ(common_thread_cond_signal(s.h), 0);
    ASSERT_EQ(common_thread_mutex_unlock(s.h), 0);
    while (s.loops < 2) usleep(1000);
    EXPECT_EQ(s.result.load(), COMMON_THREAD_SUCCESS);
    EXPECT_EQ(common_thread_stop(s.h), 0);
    EXPECT_EQ(common_thread_handle_term(s.h), 0);
}

TEST(ThreadHandle, NullHandle) {
    EXPECT_EQ(common_thread_handle_term(nullptr), COMMON_THREAD_FAILURE);
    EXPECT_EQ(common_thread_stop(nullptr), COMMON_THREAD_FAILURE);
    EXPECT_EQ(common_thread_mutex_lock(nullptr), COMMON_THREAD_FAILURE);
    EXPECT_EQ(common_thread_cond_wait(nullptr, 0), COMMON_THREAD_FAILURE);
    EXPECT_EQ(common_thread_stat(nullptr), -1);
}

// Values from 1 to 131071 are raised to 131072, larger ones are kept, and negative ones are stored
// as 0. The setter answers 0 even when it adjusts the value.
TEST(ThreadHandle, StackSizeRule) {
    struct {
        int in, stored;
    } cases[] = {{65536, 131072}, {1, 131072}, {131071, 131072}, {-1, 0}, {0, 0}, {131072, 131072}, {1048576, 1048576}};
    for (auto &c : cases) {
        EXPECT_EQ(common_thread_setstacksize(c.in), 0);
        EXPECT_EQ(common_thread_getstacksize(), c.stored) << c.in;
    }
    // a thread started with a configured stack size runs
    Sleeper s;
    ASSERT_EQ(common_thread_handle_init(&s.h), 0);
    // The last row left 1048576 configured, so this thread starts with that size.
    ASSERT_EQ(common_thread_start(s.h, sleeper_body, &s), 0);
    while (s.loops == 0) usleep(1000);
    EXPECT_EQ(common_thread_stop(s.h), 0);
    EXPECT_EQ(common_thread_handle_term(s.h), 0);
    // The setting belongs to the process, not to a handle, so it is put back to 0 for later tests.
    common_thread_setstacksize(0);
}

TEST(CommonTime, Conversions) {
    timespec ts;
    common_unix_msec2ts(12345, &ts);
    EXPECT_EQ(ts.tv_sec, 12);
    EXPECT_EQ(ts.tv_nsec, 345000000);
    uint64_t ms = 0;
    common_unix_ts2msec(&ts, &ms);
    EXPECT_EQ(ms, 12345u);
    timespec a{5, 100}, b{4, 200}, d{};
    // Needs a borrow: 5 s 100 ns minus 4 s 200 ns is 1 s less 100 ns, which gives 0 s and
    // 999999900 ns.
    common_unix_tssub_or_zero(&a, &b, &d);
    EXPECT_EQ(d.tv_sec, 0);
    EXPECT_EQ(d.tv_nsec, 999999900);
    // The reversed order would be negative, and the result is held at zero in both fields.
    common_unix_tssub_or_zero(&b, &a, &d);
    EXPECT_EQ(d.tv_sec, 0);
    EXPECT_EQ(d.tv_nsec, 0);
    common_unix_tssub_or_zero(&a, &a, &d);
    EXPECT_EQ(d.tv_sec + d.tv_nsec, 0);
}

}  // namespace
