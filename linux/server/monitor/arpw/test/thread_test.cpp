// The ARP agent's thread registry with real worker threads: cancels at the
// worker's own test points, the clean-up run once, event waits with their
// time-out in microseconds, pending cancels that hold a record, the limit
// of records, and records removed under a running thread.
#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "cs_thread.h"

namespace {

using clk = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Every wait of the tests is bounded; 10 s is "for ever" on a loaded machine.
constexpr unsigned long kLongUsec = 10UL * 1000 * 1000;

CS_THREAD_INFO info_of(CS_THREAD_HANDLE h) {
    CS_THREAD_INFO info{};
    EXPECT_EQ(cs_thread_ctrl(CS_THREAD_CTRL_GETAT, &h, &info, nullptr), CS_RET_SUCCESS);
    return info;
}

// Polls until the record shows an entered thread (bounded).
bool wait_entered(CS_THREAD_HANDLE h) {
    auto until = clk::now() + std::chrono::seconds(30);
    while (clk::now() < until) {
        if (info_of(h).entered) return true;
        std::this_thread::sleep_for(milliseconds(2));
    }
    return false;
}

class Registry : public ::testing::Test {
protected:
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    // Leaves no record behind. Every test completes its own cancels, so a
    // record still kept by a pending cancel fails the test that left it;
    // it is then exited and removed, so that the next test starts clean.
    static void clear() {
        if (cs_thread_ctrl(CS_THREAD_CTRL_REMOVEALL, nullptr, nullptr, nullptr) == CS_RET_SUCCESS) return;
        ADD_FAILURE() << "a record with a pending cancel was left behind";
        static CS_THREAD_INFO all[CS_THREAD_MAX];
        int n = CS_THREAD_MAX;
        cs_thread_ctrl(CS_THREAD_CTRL_GETALL, nullptr, all, &n);
        for (int i = 0; i < n; ++i) cs_thread_exit(all[i].handle);
        cs_thread_ctrl(CS_THREAD_CTRL_REMOVEALL, nullptr, nullptr, nullptr);
    }
    static CS_THREAD_HANDLE add() {
        CS_THREAD_HANDLE h = 0;
        EXPECT_EQ(cs_thread_ctrl(CS_THREAD_CTRL_ADD, &h, nullptr, nullptr), CS_RET_SUCCESS);
        EXPECT_NE(h, 0u);
        return h;
    }
};

// What a clean-up saw: how often it ran and in which thread.
struct Cleanup {
    std::atomic<int> runs{0};
    pthread_t by{};
    static void run(void *arg) {
        auto *c = static_cast<Cleanup *>(arg);
        c->by = pthread_self();
        c->runs.fetch_add(1);
    }
};

TEST_F(Registry, RecordsAreAddedCopiedAndRemoved) {
    CS_THREAD_HANDLE a = add();
    CS_THREAD_HANDLE b = add();
    EXPECT_NE(a, b);
    CS_THREAD_INFO i = info_of(a);
    EXPECT_EQ(i.handle, a);
    EXPECT_EQ(i.entered, 0);
    EXPECT_EQ(i.event, 0);
    EXPECT_EQ(i.cancelreq, 0);
    EXPECT_EQ(i.cancelstate, CS_THREAD_CANCEL_ENABLE);
    EXPECT_EQ(i.cleanup, nullptr);

    CS_THREAD_INFO all[4];
    int n = 4;
    ASSERT_EQ(cs_thread_ctrl(CS_THREAD_CTRL_GETALL, nullptr, all, &n), CS_RET_SUCCESS);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(all[0].handle, a);
    EXPECT_EQ(all[1].handle, b);

    ASSERT_EQ(cs_thread_ctrl(CS_THREAD_CTRL_REMOVEAT, &a, nullptr, nullptr), CS_RET_SUCCESS);
    CS_THREAD_INFO gone{};
    EXPECT_EQ(cs_thread_ctrl(CS_THREAD_CTRL_GETAT, &a, &gone, nullptr), CS_RET_FAIL_NOTFOUND);
    EXPECT_EQ(cs_thread_ctrl(CS_THREAD_CTRL_REMOVEAT, &a, nullptr, nullptr), CS_RET_FAIL_NOTFOUND);
    // a handle is never given again: the removed one stays unknown
    CS_THREAD_HANDLE c = add();
    EXPECT_NE(c, a);
    EXPECT_EQ(cs_thread_ctrl(CS_THREAD_CTRL_GETAT, &a, &gone, nullptr), CS_RET_FAIL_NOTFOUND);
}

TEST_F(Registry, BadArgumentsAndUnknownControls) {
    CS_THREAD_HANDLE h = add();
    CS_THREAD_INFO info{};
    int n = 1;
    struct Case {
        const char *what;
        int ctrl;
        CS_THREAD_HANDLE *handle;
        CS_THREAD_INFO *info;
        int *count;
        int want;
    } cases[] = {
        {"control 0", 0, &h, &info, &n, CS_RET_FAIL_UNKOWN},
        {"control 6", 6, &h, &info, &n, CS_RET_FAIL_UNKOWN},
        {"control -1", -1, &h, &info, &n, CS_RET_FAIL_UNKOWN},
        {"add without handle", CS_THREAD_CTRL_ADD, nullptr, nullptr, nullptr, CS_RET_FAIL_PARM},
        {"remove without handle", CS_THREAD_CTRL_REMOVEAT, nullptr, nullptr, nullptr, CS_RET_FAIL_PARM},
        {"get without handle", CS_THREAD_CTRL_GETAT, nullptr, &info, nullptr, CS_RET_FAIL_PARM},
        {"get without room", CS_THREAD_CTRL_GETAT, &h, nullptr, nullptr, CS_RET_FAIL_PARM},
        {"get all without room", CS_THREAD_CTRL_GETALL, nullptr, nullptr, &n, CS_RET_FAIL_PARM},
        {"get all without count", CS_THREAD_CTRL_GETALL, nullptr, &info, nullptr, CS_RET_FAIL_PARM},
    };
    for (const Case &c : cases)
        EXPECT_EQ(cs_thread_ctrl(c.ctrl, c.handle, c.info, c.count), c.want) << c.what;
    // none of them changed the list
    n = 1;
    EXPECT_EQ(cs_thread_ctrl(CS_THREAD_CTRL_GETALL, nullptr, &info, &n), CS_RET_SUCCESS);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(info.handle, h);
    int canceled = 0;
    EXPECT_EQ(cs_thread_testcancel(h, nullptr), CS_RET_FAIL_PARM);
    EXPECT_EQ(cs_thread_cleanup_push(h, nullptr, nullptr), CS_RET_FAIL_PARM);
    EXPECT_EQ(cs_thread_setcancelstate(h, 7, nullptr), CS_RET_FAIL_PARM);
    EXPECT_EQ(cs_thread_testcancel(h, &canceled), CS_RET_SUCCESS);
    EXPECT_EQ(canceled, 0);
}

TEST_F(Registry, HoldsAtMost1024RecordsUnderConcurrentAdds) {
    // 8 threads try 1,600 adds at once: exactly the limit gets in.
    std::atomic<int> ok{0}, full{0}, other{0};
    std::vector<std::jthread> adders;
    for (int t = 0; t < 8; ++t)
        adders.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                CS_THREAD_HANDLE h = 0;
                int r = cs_thread_ctrl(CS_THREAD_CTRL_ADD, &h, nullptr, nullptr);
                (r == CS_RET_SUCCESS ? ok : r == CS_RET_FAIL_BUSY ? full : other).fetch_add(1);
            }
        });
    for (auto &t : adders) t.join();
    EXPECT_EQ(ok.load(), CS_THREAD_MAX);
    EXPECT_EQ(full.load(), 1600 - CS_THREAD_MAX);
    EXPECT_EQ(other.load(), 0);

    static CS_THREAD_INFO all[CS_THREAD_MAX + 1];
    int n = CS_THREAD_MAX + 1;
    ASSERT_EQ(cs_thread_ctrl(CS_THREAD_CTRL_GETALL, nullptr, all, &n), CS_RET_SUCCESS);
    ASSERT_EQ(n, CS_THREAD_MAX);
    for (int i = 1; i < n; ++i) ASSERT_LT(all[i - 1].handle, all[i].handle) << "order added, no handle twice";

    // a short array is filled and reported full
    CS_THREAD_INFO few[10];
    int m = 10;
    EXPECT_EQ(cs_thread_ctrl(CS_THREAD_CTRL_GETALL, nullptr, few, &m), CS_RET_FAIL_BUSY);
    EXPECT_EQ(m, 10);
    EXPECT_EQ(few[9].handle, all[9].handle);

    // one place freed, one record more
    CS_THREAD_HANDLE h = all[5].handle;
    ASSERT_EQ(cs_thread_ctrl(CS_THREAD_CTRL_REMOVEAT, &h, nullptr, nullptr), CS_RET_SUCCESS);
    EXPECT_EQ(cs_thread_ctrl(CS_THREAD_CTRL_ADD, &h, nullptr, nullptr), CS_RET_SUCCESS);
    EXPECT_EQ(cs_thread_ctrl(CS_THREAD_CTRL_ADD, &h, nullptr, nullptr), CS_RET_FAIL_BUSY);
}

TEST_F(Registry, SynchronousCancelReturnsOnceTheWorkerHasExited) {
    CS_THREAD_HANDLE h = add();
    Cleanup cu;
    std::atomic<bool> exited{false};
    std::atomic<int> loops{0};
    pthread_t worker_id{};
    std::jthread worker([&] {
        worker_id = pthread_self();
        ASSERT_EQ(cs_thread_enter(h), CS_RET_SUCCESS);
        ASSERT_EQ(cs_thread_cleanup_push(h, Cleanup::run, &cu), CS_RET_SUCCESS);
        for (;;) {
            int canceled = 0;
            ASSERT_EQ(cs_thread_testcancel(h, &canceled), CS_RET_SUCCESS);
            if (canceled) break;
            loops.fetch_add(1);
            std::this_thread::sleep_for(milliseconds(1));
        }
        // work after the clean-up that a canceller must not overtake
        std::this_thread::sleep_for(milliseconds(50));
        exited = true;
        cs_thread_exit(h);
    });
    ASSERT_TRUE(wait_entered(h));
    EXPECT_EQ(cu.runs.load(), 0);
    ASSERT_EQ(cs_thread_cancel(h, 1, kLongUsec), CS_RET_SUCCESS);
    EXPECT_TRUE(exited.load()) << "the cancel returned before the worker left";
    EXPECT_EQ(cu.runs.load(), 1);
    worker.join();
    EXPECT_NE(pthread_equal(cu.by, worker_id), 0) << "the clean-up runs in the cancelled thread";
    CS_THREAD_INFO i = info_of(h);
    EXPECT_EQ(i.entered, 0);
    EXPECT_EQ(i.cancelreq, 0);
    EXPECT_EQ(i.cleanup, nullptr);
    EXPECT_EQ(cs_thread_ctrl(CS_THREAD_CTRL_REMOVEAT, &h, nullptr, nullptr), CS_RET_SUCCESS);
}

TEST_F(Registry, CancelStatusHoldsTheRequestAndTheCleanupRunsOnce) {
    CS_THREAD_HANDLE h = add();
    Cleanup cu;
    std::jthread worker([&] {
        ASSERT_EQ(cs_thread_enter(h), CS_RET_SUCCESS);
        int old = -1;
        ASSERT_EQ(cs_thread_setcancelstate(h, CS_THREAD_CANCEL_DISABLE, &old), CS_RET_SUCCESS);
        EXPECT_EQ(old, CS_THREAD_CANCEL_ENABLE);
        ASSERT_EQ(cs_thread_cleanup_push(h, Cleanup::run, &cu), CS_RET_SUCCESS);
        // told to go on once the request stands
        ASSERT_EQ(cs_thread_waitevent(h, kLongUsec), CS_RET_SUCCESS);
        int canceled = -1;
        cs_thread_testcancel(h, &canceled);
        EXPECT_EQ(canceled, 0) << "disabled";
        EXPECT_EQ(cu.runs.load(), 0);
        ASSERT_EQ(cs_thread_setcancelstate(h, CS_THREAD_CANCEL_ENABLE, &old), CS_RET_SUCCESS);
        EXPECT_EQ(old, CS_THREAD_CANCEL_DISABLE);
        cs_thread_testcancel(h, &canceled);
        EXPECT_EQ(canceled, 1);
        cs_thread_testcancel(h, &canceled);
        EXPECT_EQ(canceled, 1) << "the request stands until the exit";
        EXPECT_EQ(cu.runs.load(), 1) << "the clean-up runs once";
        cs_thread_exit(h);
    });
    ASSERT_TRUE(wait_entered(h));
    ASSERT_EQ(cs_thread_cancel(h, 0, 0), CS_RET_SUCCESS);
    EXPECT_EQ(info_of(h).cancelreq, 1);
    ASSERT_EQ(cs_thread_setevent(h), CS_RET_SUCCESS);
    EXPECT_EQ(cs_thread_cancel(h, 1, kLongUsec), CS_RET_SUCCESS);
    worker.join();
    EXPECT_EQ(cu.runs.load(), 1);
}

TEST_F(Registry, PendingCancelKeepsTheRecord) {
    CS_THREAD_HANDLE h = add();
    CS_THREAD_HANDLE idle = add();
    std::jthread worker([&] {
        ASSERT_EQ(cs_thread_enter(h), CS_RET_SUCCESS);
        cs_thread_waitevent(h, kLongUsec);
        cs_thread_exit(h);
    });
    ASSERT_TRUE(wait_entered(h));
    ASSERT_EQ(cs_thread_cancel(h, 0, 0), CS_RET_SUCCESS);
    EXPECT_EQ(cs_thread_ctrl(CS_THREAD_CTRL_REMOVEAT, &h, nullptr, nullptr), CS_RET_FAIL_BUSY);
    EXPECT_EQ(cs_thread_ctrl(CS_THREAD_CTRL_REMOVEALL, nullptr, nullptr, nullptr), CS_RET_FAIL_BUSY);
    CS_THREAD_INFO all[4];
    int n = 4;
    ASSERT_EQ(cs_thread_ctrl(CS_THREAD_CTRL_GETALL, nullptr, all, &n), CS_RET_SUCCESS);
    ASSERT_EQ(n, 1) << "only the record with the pending cancel is kept";
    EXPECT_EQ(all[0].handle, h);
    EXPECT_EQ(cs_thread_setevent(idle), CS_RET_FAIL_NOTFOUND);

    ASSERT_EQ(cs_thread_setevent(h), CS_RET_SUCCESS);
    ASSERT_EQ(cs_thread_cancel(h, 1, kLongUsec), CS_RET_SUCCESS);
    worker.join();
    EXPECT_EQ(cs_thread_ctrl(CS_THREAD_CTRL_REMOVEAT, &h, nullptr, nullptr), CS_RET_SUCCESS);
}

TEST_F(Registry, SynchronousCancelWithoutAThreadInLeavesTheRecordRemovable) {
    // A synchronous cancel of a record that no thread is in answers at once;
    // no exit will come to clear a request, so it must leave none.
    struct Case {
        const char *what;
        bool entered_before;  // a thread entered and exited the record first
        bool async_first;     // an asynchronous cancel came before
    } cases[] = {
        {"after the thread exited", true, false},
        {"after the thread exited, an earlier asynchronous cancel", true, true},
        {"never entered", false, false},
        {"never entered, an earlier asynchronous cancel", false, true},
    };
    for (const Case &c : cases) {
        CS_THREAD_HANDLE h = add();
        if (c.entered_before) {
            std::jthread worker([&] {
                ASSERT_EQ(cs_thread_enter(h), CS_RET_SUCCESS);
                ASSERT_EQ(cs_thread_exit(h), CS_RET_SUCCESS);
            });
            worker.join();
        }
        if (c.async_first) {
            ASSERT_EQ(cs_thread_cancel(h, 0, 0), CS_RET_SUCCESS) << c.what;
            EXPECT_EQ(cs_thread_ctrl(CS_THREAD_CTRL_REMOVEAT, &h, nullptr, nullptr), CS_RET_FAIL_BUSY) << c.what;
        }
        EXPECT_EQ(cs_thread_cancel(h, 1, kLongUsec), CS_RET_SUCCESS) << c.what;
        EXPECT_EQ(info_of(h).cancelreq, 0) << c.what;
        EXPECT_EQ(cs_thread_ctrl(CS_THREAD_CTRL_REMOVEAT, &h, nullptr, nullptr), CS_RET_SUCCESS) << c.what;
    }
    // REMOVEALL too: a record cancelled this way is not kept
    CS_THREAD_HANDLE h = add();
    std::jthread([&] {
        cs_thread_enter(h);
        cs_thread_exit(h);
    }).join();
    EXPECT_EQ(cs_thread_cancel(h, 1, 0), CS_RET_SUCCESS);
    EXPECT_EQ(cs_thread_ctrl(CS_THREAD_CTRL_REMOVEALL, nullptr, nullptr, nullptr), CS_RET_SUCCESS);
}

// Time-outs past what the monotonic clock can hold: they wait without limit.
constexpr unsigned long kHugeUsec[] = {1UL << 62, static_cast<unsigned long>(-1)};

TEST_F(Registry, SynchronousCancelWithAHugeTimeOutWaitsForTheExit) {
    for (unsigned long t : kHugeUsec) {
        CS_THREAD_HANDLE h = add();
        std::jthread worker([&] {
            ASSERT_EQ(cs_thread_enter(h), CS_RET_SUCCESS);
            // leaves only once the request stands, so the canceller is
            // already waiting then (it sets the request and looks under one lock)
            for (int canceled = 0; !canceled; std::this_thread::sleep_for(milliseconds(1)))
                ASSERT_EQ(cs_thread_testcancel(h, &canceled), CS_RET_SUCCESS);
            cs_thread_exit(h);
        });
        ASSERT_TRUE(wait_entered(h));
        EXPECT_EQ(cs_thread_cancel(h, 1, t), CS_RET_SUCCESS) << t;
        worker.join();
        EXPECT_EQ(info_of(h).entered, 0) << t;
        EXPECT_EQ(cs_thread_ctrl(CS_THREAD_CTRL_REMOVEAT, &h, nullptr, nullptr), CS_RET_SUCCESS) << t;
    }
}

TEST_F(Registry, EventWaitWithAHugeTimeOutWaitsForTheEvent) {
    for (unsigned long t : kHugeUsec) {
        CS_THREAD_HANDLE h = add();
        std::atomic<bool> done{false};
        std::atomic<int> result{-1};
        std::jthread waiter([&] {
            result = cs_thread_waitevent(h, t);
            done = true;
        });
        // a wait that wrongly ends at once has ended long before this
        for (int i = 0; i < 50 && !done.load(); ++i) std::this_thread::sleep_for(milliseconds(1));
        EXPECT_FALSE(done.load()) << t << ": ended with " << result.load() << " before the event";
        ASSERT_EQ(cs_thread_setevent(h), CS_RET_SUCCESS);
        waiter.join();
        EXPECT_EQ(result.load(), CS_RET_SUCCESS) << t;
        ASSERT_EQ(cs_thread_ctrl(CS_THREAD_CTRL_REMOVEAT, &h, nullptr, nullptr), CS_RET_SUCCESS);
    }
}

TEST_F(Registry, SynchronousCancelTimesOutInMicroseconds) {
    CS_THREAD_HANDLE h = add();
    std::jthread worker([&] {
        ASSERT_EQ(cs_thread_enter(h), CS_RET_SUCCESS);
        cs_thread_waitevent(h, kLongUsec);  // ignores the cancel until told
        cs_thread_exit(h);
    });
    ASSERT_TRUE(wait_entered(h));
    auto t0 = clk::now();
    EXPECT_EQ(cs_thread_cancel(h, 1, 50000), CS_RET_FAIL_TIMEOUT);
    auto spent = clk::now() - t0;
    EXPECT_GE(spent, milliseconds(50));
    EXPECT_LT(spent, std::chrono::seconds(10)) << "50,000 is microseconds";
    EXPECT_EQ(info_of(h).entered, 1);
    cs_thread_setevent(h);
    EXPECT_EQ(cs_thread_cancel(h, 1, kLongUsec), CS_RET_SUCCESS);
    worker.join();
}

TEST_F(Registry, EventWaits) {
    CS_THREAD_HANDLE h = add();
    // unset: the wait ends after its time-out, in microseconds
    auto t0 = clk::now();
    EXPECT_EQ(cs_thread_waitevent(h, 30000), CS_RET_FAIL_TIMEOUT);
    auto spent = clk::now() - t0;
    EXPECT_GE(spent, milliseconds(30));
    EXPECT_LT(spent, std::chrono::seconds(10));

    // 0 waits for ever: still waiting while the event is not set
    std::atomic<bool> done{false};
    std::atomic<int> result{-1};
    std::jthread waiter([&] {
        result = cs_thread_waitevent(h, 0);
        done = true;
    });
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_FALSE(done.load());
    ASSERT_EQ(cs_thread_setevent(h), CS_RET_SUCCESS);
    waiter.join();
    EXPECT_EQ(result.load(), CS_RET_SUCCESS);
    // the flag stays set until reset
    EXPECT_EQ(cs_thread_waitevent(h, 1000), CS_RET_SUCCESS);
    EXPECT_EQ(info_of(h).event, 1);
    ASSERT_EQ(cs_thread_resetevent(h), CS_RET_SUCCESS);
    EXPECT_EQ(cs_thread_waitevent(h, 1000), CS_RET_FAIL_TIMEOUT);

    // several waiters on one record are all woken
    std::vector<std::jthread> waiters;
    std::atomic<int> woken{0};
    for (int i = 0; i < 4; ++i)
        waiters.emplace_back([&] {
            if (cs_thread_waitevent(h, kLongUsec) == CS_RET_SUCCESS) woken.fetch_add(1);
        });
    std::this_thread::sleep_for(milliseconds(20));
    cs_thread_setevent(h);
    for (auto &t : waiters) t.join();
    EXPECT_EQ(woken.load(), 4);
}

TEST_F(Registry, TheCleanupMayCallTheRegistry) {
    CS_THREAD_HANDLE h = add();
    struct Arg {
        CS_THREAD_HANDLE h;
        int inner = -1;
    } arg{h};
    auto cleanup = [](void *p) {
        auto *a = static_cast<Arg *>(p);
        CS_THREAD_INFO i{};
        a->inner = cs_thread_ctrl(CS_THREAD_CTRL_GETAT, &a->h, &i, nullptr);
        cs_thread_setevent(a->h);
    };
    ASSERT_EQ(cs_thread_cleanup_push(h, cleanup, &arg), CS_RET_SUCCESS);
    ASSERT_EQ(cs_thread_cancel(h, 0, 0), CS_RET_SUCCESS);
    // run where a lock held over the clean-up would show as a hang
    auto fut = std::async(std::launch::async, [h] {
        int canceled = 0;
        cs_thread_testcancel(h, &canceled);
        return canceled;
    });
    if (fut.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "the clean-up deadlocked on the registry";
        std::abort();
    }
    EXPECT_EQ(fut.get(), 1);
    EXPECT_EQ(arg.inner, CS_RET_SUCCESS);
    EXPECT_EQ(info_of(h).event, 1);

    // a pop with execute runs it; without, it is only taken off
    Cleanup cu;
    ASSERT_EQ(cs_thread_cleanup_push(h, Cleanup::run, &cu), CS_RET_SUCCESS);
    EXPECT_EQ(cs_thread_cleanup_pop(h, 0), CS_RET_SUCCESS);
    EXPECT_EQ(cu.runs.load(), 0);
    ASSERT_EQ(cs_thread_cleanup_push(h, Cleanup::run, &cu), CS_RET_SUCCESS);
    EXPECT_EQ(cs_thread_cleanup_pop(h, 1), CS_RET_SUCCESS);
    EXPECT_EQ(cu.runs.load(), 1);
    EXPECT_EQ(info_of(h).cleanup, nullptr);
    cs_thread_exit(h);
}

TEST_F(Registry, ARecordBelongsToOneThread) {
    CS_THREAD_HANDLE h = add();
    std::atomic<int> second{-1};
    std::jthread worker([&] {
        ASSERT_EQ(cs_thread_enter(h), CS_RET_SUCCESS);
        std::jthread other([&] { second = cs_thread_enter(h); });
        other.join();
        // the record's own thread cannot wait for its own exit
        EXPECT_EQ(cs_thread_cancel(h, 1, 0), CS_RET_FAIL_PARM);
        cs_thread_exit(h);
    });
    worker.join();
    EXPECT_EQ(second.load(), CS_RET_FAIL_BUSY);
    EXPECT_EQ(info_of(h).cancelreq, 0);
    // once exited the record takes a new thread; the cancel of a record
    // no thread has entered waits for nothing
    std::jthread again([&] {
        EXPECT_EQ(cs_thread_enter(h), CS_RET_SUCCESS);
        cs_thread_exit(h);
    });
    again.join();
    EXPECT_EQ(cs_thread_cancel(h, 1, 0), CS_RET_SUCCESS);
}

TEST_F(Registry, ARecordRemovedUnderARunningThread) {
    CS_THREAD_HANDLE h = add();
    std::atomic<bool> removed{false};
    std::vector<int> results;
    std::jthread worker([&] {
        ASSERT_EQ(cs_thread_enter(h), CS_RET_SUCCESS);
        while (!removed.load()) std::this_thread::sleep_for(milliseconds(1));
        int canceled = 0;
        results = {cs_thread_testcancel(h, &canceled),
                   cs_thread_setevent(h),
                   cs_thread_resetevent(h),
                   cs_thread_waitevent(h, 1000),
                   cs_thread_cancel(h, 1, 0),
                   cs_thread_setcancelstate(h, 0, nullptr),
                   cs_thread_cleanup_pop(h, 1),
                   cs_thread_exit(h)};
    });
    ASSERT_TRUE(wait_entered(h));
    ASSERT_EQ(cs_thread_ctrl(CS_THREAD_CTRL_REMOVEAT, &h, nullptr, nullptr), CS_RET_SUCCESS);
    removed = true;
    worker.join();
    ASSERT_EQ(results.size(), 8u);
    for (size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i], CS_RET_FAIL_NOTFOUND) << "call " << i;
}

TEST_F(Registry, AWaiterSurvivesTheRemovalOfItsRecord) {
    // the waiter holds the record's condition while the record leaves the list
    CS_THREAD_HANDLE h = add();
    std::atomic<int> result{-1};
    std::jthread waiter([&] { result = cs_thread_waitevent(h, 200000); });
    std::this_thread::sleep_for(milliseconds(20));
    ASSERT_EQ(cs_thread_ctrl(CS_THREAD_CTRL_REMOVEAT, &h, nullptr, nullptr), CS_RET_SUCCESS);
    // records made after it do not take its place
    for (int i = 0; i < 50; ++i) add();
    waiter.join();
    EXPECT_EQ(result.load(), CS_RET_FAIL_TIMEOUT);
}

}  // namespace
