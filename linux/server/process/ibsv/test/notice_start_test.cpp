// The threads of requests 84 (configuration rebuild) and 85 (cluster-state
// change) start through the retrying thread start: with the first starts
// failing (pthread_create wrapped by the linker in this program), the
// request waits the configured interval between tries, logs each failed
// try, and its thread runs once a try succeeds; when every try fails the
// request answers RC_ERROR_PTHREAD and runs nothing.
#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "ibsv.h"
#include "rc_api.h"
#include "rc_api_dat.h"
#include "rc_common.h"
#include "rc_trace.h"
#include "vtq_testlog.h"
#include "vtqxml.h"

using Clock = std::chrono::steady_clock;

namespace {

// Starts still to refuse, and the moments of the starts tried while armed.
std::atomic<int> g_refuse{0};
std::atomic<bool> g_armed{false};
std::mutex g_mu;
std::vector<Clock::time_point> g_tries;

}  // namespace

extern "C" int __real_pthread_create(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);

extern "C" int __wrap_pthread_create(pthread_t *th, const pthread_attr_t *attr, void *(*fn)(void *), void *arg) {
    if (g_armed.load()) {
        std::lock_guard<std::mutex> lk(g_mu);
        g_tries.push_back(Clock::now());
    }
    if (g_refuse.load() > 0) {
        g_refuse.fetch_sub(1);
        return EAGAIN;
    }
    return __real_pthread_create(th, attr, fn, arg);
}

namespace {

class NoticeStart : public ::testing::Test {
protected:
    void SetUp() override {
        fake::reset();
        fake::platform().ints["/root/ibsv/log/level"] = 63;
        fake::platform().ints["/root/ibsv/log/size"] = 1000;
        ASSERT_EQ(rc_trace_open_forib(), 0);
        rc_common_set_log(vtq::test::collect_log_line);
        vtq::test::take_collected_log();
        gibsvtermflag = 0;
    }
    void TearDown() override {
        g_armed = false;
        g_refuse = 0;
        rc_common_set_log(nullptr);
        rc_trace_close_forib();
        rc_nomem_retry = 0;
        rc_nomem_interval = 0;
        gibsvtermflag = 0;
    }
    // Waits up to 30 s for a trace line with this text.
    static bool wait_line(const std::string &text) {
        for (int i = 0; i < 3000; ++i) {
            if (fake::has_line(text)) return true;
            usleep(10000);
        }
        return false;
    }
};

TEST_F(NoticeStart, FailedStartsAreRetriedAtTheIntervalThenTheThreadRuns) {
    struct Case {
        const char *name;
        int code;
        std::string ran;     // a line the thread writes
        const char *thread;  // the thread's name in the request's failure line
    };
    const Case cases[] = {
        {"configuration rebuild", 84, "configuration rebuild start.", "rc_chgconf_notice_thread"},
        // request 85 with action 0, which only the thread's trace shows
        {"cluster-state change", 85, "other action(0)", "rc_chgclsstat_notice_thread"},
    };
    constexpr int kRetry = 3;
    constexpr int kIntervalMs = 50;
    for (const Case &c : cases) {
        // refused: every try fails (the first one and the retries), then
        // started: the first two fail, the third runs the thread
        for (int refused : {kRetry + 1, 2}) {
            const bool starts = refused <= kRetry;
            SCOPED_TRACE(std::string(c.name) + (starts ? ", started on the third try" : ", every try fails"));
            fake::reset();
            fake::platform().ints["/root/ibsv/log/level"] = 63;
            vtq::test::take_collected_log();
            gibsvtermflag = 0;
            rc_nomem_retry = kRetry;
            rc_nomem_interval = kIntervalMs;
            {
                std::lock_guard<std::mutex> lk(g_mu);
                g_tries.clear();
            }
            g_refuse = refused;
            g_armed = true;
            unsigned action = 0;
            void *odata = nullptr;
            int osize = 0;
            int ret = rc_api_callback(c.code, c.code == 85 ? &action : nullptr, c.code == 85 ? 4 : 0, &odata, &osize);
            g_armed = false;
            g_refuse = 0;

            std::vector<Clock::time_point> tries;
            {
                std::lock_guard<std::mutex> lk(g_mu);
                tries = g_tries;
            }
            std::vector<std::string> expect = {"pthread_create(1st) failed(ret:11,"};
            for (int i = 0; i + 1 < refused; ++i)
                expect.push_back("pthread_create(retry:" + std::to_string(i) + ") failed(ret:11,");
            if (!starts) expect.push_back("pthread_create() retry over(" + std::to_string(kRetry) + ")");
            std::vector<std::string> got;
            for (const auto &l : vtq::test::take_collected_log())
                if (l.rfind("pthread_create", 0) == 0) got.push_back(l);
            ASSERT_EQ(got.size(), expect.size()) << ::testing::PrintToString(got);
            for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].rfind(expect[i], 0), 0u) << got[i];

            // one try more than the refused ones when it starts; the first
            // try and the retries are kIntervalMs apart at least
            ASSERT_EQ(tries.size(), static_cast<size_t>(starts ? refused + 1 : kRetry + 1));
            for (size_t i = 1; i < tries.size(); ++i)
                EXPECT_GE(tries[i] - tries[i - 1], std::chrono::milliseconds(kIntervalMs)) << "before try " << i;

            const std::string failed = "rc_pthread_create(" + std::string(c.thread) + ") failed(11).";
            if (starts) {
                EXPECT_EQ(ret, 0);
                EXPECT_TRUE(wait_line(c.ran)) << ::testing::PrintToString(fake::texts());
                EXPECT_FALSE(fake::has_line(failed));
            } else {
                EXPECT_EQ(ret, RC_ERROR_PTHREAD);
                EXPECT_TRUE(fake::has_line(failed)) << ::testing::PrintToString(fake::texts());
                usleep(100000);
                EXPECT_FALSE(fake::has_line(c.ran));
            }
            EXPECT_EQ(odata, nullptr);
            EXPECT_EQ(osize, 0);
            if (c.code == 84 && starts) {
                // the test configuration cannot be reloaded: the rebuild
                // thread ends the daemon; wait for it so the next case starts
                // a thread of its own
                EXPECT_TRUE(wait_line("xmllib_reload_config() failed(" + std::to_string(VTQ_XMLERR_NOT_LOAD) + ")."));
                EXPECT_EQ(gibsvtermflag.load(), 1);
            }
        }
    }
}

}  // namespace
