// Thread start with signals blocked in the new thread only.
#include "vtq_thread.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

namespace {

// With no new set given, pthread_sigmask changes nothing and only reports the mask; SIG_BLOCK has
// no effect here.
sigset_t current_mask() {
    sigset_t m;
    pthread_sigmask(SIG_BLOCK, nullptr, &m);
    return m;
}

// Runs in the new thread and writes to the creator's variable, so the tests join the thread before
// they read it.
void *record_mask(void *out) {
    *static_cast<sigset_t *>(out) = current_mask();
    return nullptr;
}

sigset_t set_of(const std::vector<int> &sigs) {
    sigset_t s;
    sigemptyset(&s);
    for (int n : sigs) sigaddset(&s, n);
    return s;
}

// The test's own mask is put back after each test.
class ThreadStart : public ::testing::Test {
protected:
    void SetUp() override { pthread_sigmask(SIG_SETMASK, nullptr, &saved_); }
    // Runs after a failed ASSERT as well, which leaves the test body early with a changed mask.
    void TearDown() override { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
    sigset_t saved_;
};

TEST_F(ThreadStart, NewThreadBlocksTheSetAndWhatTheCallerBlocksWhileTheCallerKeepsItsMask) {
    struct Case {
        const char *name;
        std::vector<int> caller;  // blocked by the caller before the call
        std::vector<int> set;     // handed to the call
    };
    const Case cases[] = {
        {"caller blocks nothing", {}, {SIGUSR1, SIGTERM}},
        {"caller blocks one of the set already", {SIGTERM}, {SIGUSR1, SIGTERM}},
        {"caller blocks another signal", {SIGHUP}, {SIGUSR1, SIGTERM}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sigset_t caller = set_of(c.caller);
        // Replaces the whole mask, so nothing blocked for the previous case carries over into this
        // one.
        pthread_sigmask(SIG_SETMASK, &caller, nullptr);
        sigset_t set = set_of(c.set);
        sigset_t in_thread;
        sigemptyset(&in_thread);
        pthread_t th;
        ASSERT_EQ(vtq_thread_create_blocking(&th, nullptr, record_mask, &in_thread, &set), 0);
        pthread_join(th, nullptr);
        for (int s = 1; s < 32; ++s) {
            // The thread must block the union of both sets and nothing else. In the last case that
            // is SIGHUP, SIGUSR1 and SIGTERM, while the caller must be back to SIGHUP alone.
            bool want = sigismember(&caller, s) || sigismember(&set, s);
            EXPECT_EQ(sigismember(&in_thread, s) == 1, want) << "signal " << s << " in the new thread";
        }
        sigset_t after = current_mask();
        for (int s = 1; s < 32; ++s)
            EXPECT_EQ(sigismember(&after, s), sigismember(&caller, s)) << "signal " << s << " in the caller";
    }
}

TEST_F(ThreadStart, WithoutASetTheNewThreadHasTheCallersMask) {
    sigset_t caller = set_of({SIGHUP});
    pthread_sigmask(SIG_SETMASK, &caller, nullptr);
    sigset_t in_thread;
    pthread_t th;
    // The null set takes the plain pthread_create path, where ordinary inheritance alone brings
    // SIGHUP into the thread.
    ASSERT_EQ(vtq_thread_create_blocking(&th, nullptr, record_mask, &in_thread, nullptr), 0);
    pthread_join(th, nullptr);
    EXPECT_EQ(sigismember(&in_thread, SIGHUP), 1);
    EXPECT_EQ(sigismember(&in_thread, SIGUSR1), 0);
}

TEST_F(ThreadStart, AFailedStartGivesTheErrorAndLeavesTheCallersMask) {
    sigset_t caller = set_of({});
    pthread_sigmask(SIG_SETMASK, &caller, nullptr);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // a stack no machine can map
    ASSERT_EQ(pthread_attr_setstacksize(&attr, static_cast<size_t>(1) << 46), 0);
    sigset_t set = set_of({SIGUSR1, SIGTERM});
    sigset_t unused;
    pthread_t th;
    // No thread exists after this, so there is nothing to join and record_mask never fills its
    // argument.
    EXPECT_NE(vtq_thread_create_blocking(&th, &attr, record_mask, &unused, &set), 0);
    pthread_attr_destroy(&attr);
    sigset_t after = current_mask();
    // Both signals were blocked just before the start was tried; they would still be members if
    // the mask were restored only on success.
    EXPECT_EQ(sigismember(&after, SIGUSR1), 0);
    EXPECT_EQ(sigismember(&after, SIGTERM), 0);
}

}  // namespace
