// The ready threads of the query workers: every request's function runs and
// hands back its own result, threads are reused instead of started per
// request, and the pool ends cleanly.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <set>
#include <thread>
#include <vector>

#include "rstd_pool.h"

namespace {

std::atomic<int> g_calls{0};

// Returns its input plus one on the heap, as a worker hands back its answer.
void *plus_one(void *arg) {
    ++g_calls;
    return new long(*static_cast<long *>(arg) + 1);
}

void *whoami(void *) { return reinterpret_cast<void *>(pthread_self()); }

TEST(RstdWorkerPool, EveryRequestRunsOnAReusedThread) {
    rstd::WorkerPool pool(1);
    g_calls = 0;
    std::set<pthread_t> threads;
    for (long i = 0; i < 200; ++i) {
        void *res = nullptr;
        long in = i;
        ASSERT_EQ(pool.run(plus_one, &in, &res), 0);
        ASSERT_NE(res, nullptr);
        EXPECT_EQ(*static_cast<long *>(res), i + 1);
        delete static_cast<long *>(res);
        ASSERT_EQ(pool.run(whoami, nullptr, &res), 0);
        threads.insert(reinterpret_cast<pthread_t>(res));
    }
    EXPECT_EQ(g_calls.load(), 200);
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_EQ(threads.count(pthread_self()), 0u) << "the worker ran on the caller's thread";
    EXPECT_EQ(pool.started(), 1u);
    pool.stop();
    EXPECT_EQ(pool.started(), 0u);
    void *res = reinterpret_cast<void *>(1);
    EXPECT_EQ(pool.run(plus_one, nullptr, &res), ESHUTDOWN);
    EXPECT_EQ(res, reinterpret_cast<void *>(1));
    pool.stop();  // a second stop is harmless
}

// Callers on several threads at once each get their own result back, and no
// more threads are started than the pool's size.
TEST(RstdWorkerPool, ConcurrentCallersGetTheirOwnResults) {
    rstd::WorkerPool pool(3);
    g_calls = 0;
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < 6; ++c) {
        callers.emplace_back([&pool, &wrong, c] {
            for (long i = 0; i < 100; ++i) {
                long in = c * 1000 + i;
                void *res = nullptr;
                if (pool.run(plus_one, &in, &res) != 0 || res == nullptr) {
                    ++wrong;
                    continue;
                }
                if (*static_cast<long *>(res) != in + 1) ++wrong;
                delete static_cast<long *>(res);
            }
        });
    }
    for (auto &t : callers) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(g_calls.load(), 600);
    EXPECT_GE(pool.started(), 1u);
    EXPECT_LE(pool.started(), 3u);
}

// A pool that never ran anything stops at once; one that is destroyed while
// idle joins its threads (checked by the sanitizers' thread leak reports).
TEST(RstdWorkerPool, EndsCleanly) {
    {
        rstd::WorkerPool unused(2);
        unused.stop();
        EXPECT_EQ(unused.started(), 0u);
    }
    {
        rstd::WorkerPool pool(2);
        void *res = nullptr;
        long in = 41;
        ASSERT_EQ(pool.run(plus_one, &in, &res), 0);
        EXPECT_EQ(*static_cast<long *>(res), 42);
        delete static_cast<long *>(res);
    }
}

}  // namespace
