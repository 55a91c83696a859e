// Stop and start steps of the daemon on their own: the drain of peer talks
// in flight, the type policies of an object category, and the API server
// start and stop in the resource-controller mode.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ibsv.h"
#include "rc_api_dat.h"
#include "rc_trace.h"
#include "log_records.h"
#include "vtq_testtree.h"
#include "vtqxml.h"

namespace {

using namespace std::chrono_literals;
using vtq::test::InstallTree;

using ibsvtest::log_texts;

// Keeps the order in which log_texts() gives the records, so a caller can compare the whole vector
// and check content, number and order in one go. rfind(prefix, 0) can match at position 0 only, so
// text further inside a record does not count.
std::vector<std::string> lines_starting(const InstallTree &tree, const std::string &prefix) {
    std::vector<std::string> v;
    for (auto &t : log_texts(tree))
        if (t.rfind(prefix, 0) == 0) v.push_back(t);
    return v;
}

// Runs the daemon's steps inside the test process, without a daemon. SetUp() brings up an empty
// configuration; a test that needs another one calls stop() and then start() with its own XML,
// because the library and the trace hold state for the whole process.
class IbsvCore : public ::testing::Test {
protected:
    void SetUp() override { start(""); }
    void TearDown() override { stop(); }
    // The configuration file has to be there before xmllib_load_config() reads it, and the trace
    // opens last because its level and size stand in that configuration. A failed ASSERT leaves
    // this function only, not a test body that called it.
    void start(const std::string &extra) {
        tree_.write_config("<ibsv><log><level>63</level><size>2000000</size></log></ibsv>" + extra);
        ASSERT_EQ(xmllib_init("VTQ_TYPE_IBSV"), 0);
        ASSERT_EQ(xmllib_load_config(), 0);
        ASSERT_EQ(rc_trace_open_forib(), 0);
    }
    // Undoes start() in reverse: the trace closes while the configuration library is still up.
    void stop() {
        rc_trace_close_forib();
        xmllib_unload_config();
        xmllib_term();
    }
    InstallTree tree_;
};

// Reads the flag under its mutex because the drain may change it from another thread. 1 means the
// gate is open, 0 that it is closed.
int gate() {
    pthread_mutex_lock(&rc_grpint_api_cl_mutex);
    int v = rc_grpint_apiclflg;
    pthread_mutex_unlock(&rc_grpint_api_cl_mutex);
    return v;
}

TEST_F(IbsvCore, DrainWaitsForTalksInFlightThenClosesTheGate) {
    struct Case {
        const char *what;
        // The expected lines show how this becomes whole seconds: 2500 ms gives wait:3, and 5999
        // ms gives wait:5, not 6.
        int hb_timeout;  // ms
        int inflight;
        int release_ms;  // the talk in flight ends after this; -1 never
        // Bounds on the time the drain takes. A release at 1500 ms is paired with 1.4 s, as the
        // two threads read their start times separately.
        double min_s, max_s;
        std::vector<std::string> busy;  // the "busy" lines
    };
    const Case cases[] = {
        {"nothing in flight", 2500, 0, -1, 0, 0.5, {}},
        {"a talk that never ends: 3 + 3 seconds", 2500, 1, -1, 5.5, 7.5,
         {"libapicl is busy...(cnt:1,wait:3)", "libapicl is busy...(1)"}},
        {"a talk that ends while the gate is open", 5999, 2, 1500, 1.4, 3.5,
         {"libapicl is busy...(cnt:2,wait:5)"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        stop();
        // Removed between stop() and start(), while the trace is closed, so that the line counts
        // below belong to this case alone.
        std::remove(tree_.path("log/ibsv.log").c_str());
        start("");
        // Set without the mutex, since the second thread does not exist yet.
        ibsv_hb_timeout = c.hb_timeout;
        rc_grpint_apiclflg = 1;
        rc_grpint_apiclcnt = c.inflight;
        // -1 stands for "not sampled": a drain that returns before the sampling time leaves it so.
        std::atomic<int> gate_at_1s{-1}, gate_at_4500ms{-1};
        std::atomic<bool> done{false};
        // Plays the peer talk while the main thread sits in ibsv_apicl_drain(). It samples the
        // gate once at 1 s and once at 4.5 s, and ends the talks at release_ms. With 3 + 3 seconds
        // of waiting, the first sample falls into the first wait and the second into the last one.
        std::thread talk([&] {
            auto t0 = std::chrono::steady_clock::now();
            bool released = false;
            while (!done.load()) {
                auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
                              .count();
                if (ms >= 1000 && gate_at_1s.load() < 0) gate_at_1s = gate();
                if (ms >= 4500 && gate_at_4500ms.load() < 0) gate_at_4500ms = gate();
                if (!released && c.release_ms >= 0 && ms >= c.release_ms) {
                    pthread_mutex_lock(&rc_grpint_api_cl_mutex);
                    // Drops the count to 0 in one step, so the case with two talks in flight sees
                    // both end together.
                    rc_grpint_apiclcnt = 0;
                    pthread_mutex_unlock(&rc_grpint_api_cl_mutex);
                    released = true;
                }
                std::this_thread::sleep_for(10ms);
            }
        });
        auto t0 = std::chrono::steady_clock::now();
        ibsv_apicl_drain();
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // Must come before join(): the thread's loop has no other end.
        done = true;
        talk.join();
        EXPECT_GE(secs, c.min_s);
        EXPECT_LE(secs, c.max_s);
        EXPECT_EQ(gate(), 0);
        EXPECT_EQ(lines_starting(tree_, "libapicl is busy"), c.busy);
        EXPECT_EQ(lines_starting(tree_, "libapicl is stopping...").size(), 1u);
        // Checked for the endless talk alone, because the other cases can finish before a sample
        // is taken.
        if (c.inflight > 0 && c.release_ms < 0) {
            EXPECT_EQ(gate_at_1s.load(), 1);      // still open while the first wait runs
            EXPECT_EQ(gate_at_4500ms.load(), 0);  // closed for the last three seconds
        }
        // The count is a global of the process; the endless talk would otherwise still be counted
        // after this case.
        rc_grpint_apiclcnt = 0;
    }
}

TEST_F(IbsvCore, TableLimitsTakeTheirDefaultWhenMissing) {
    stop();
    start("<all><path>/opt/x</path><num><server>4</server><group>200</group><monitor>zz</monitor></num></all>");
    int *limits[] = {&maxsrvnum, &maxhbnum, &maxbmchbnum, &maxnpnum, &maxfstnum, &maxrscnum, &maxgrpnum, &maxmonnum};
    // 7777 is neither a default nor a configured value, so a limit that ibsv_get_allpol() leaves
    // untouched shows up.
    for (int *l : limits) *l = 7777;
    ASSERT_EQ(ibsv_get_allpol(), 0);
    EXPECT_STREQ(gibsvpolinfo.instpath, "/opt/x");
    // a configured value is taken as it is; a missing or unreadable one is
    // logged once and takes its default
    EXPECT_EQ(maxsrvnum, 4);
    EXPECT_EQ(maxhbnum, 128);
    EXPECT_EQ(maxbmchbnum, 1);
    EXPECT_EQ(maxnpnum, 64);
    EXPECT_EQ(maxfstnum, 1);
    EXPECT_EQ(maxrscnum, 512);
    EXPECT_EQ(maxgrpnum, 200);
    EXPECT_EQ(maxmonnum, 512);
    // Missing entries fail with 0x4, while "zz" is present but no number and fails with 0x9. The
    // server and group limits are configured and must leave no line.
    EXPECT_EQ(lines_starting(tree_, "xmllib_get_value(/root/all/num/"),
              (std::vector<std::string>{
                  "xmllib_get_value(/root/all/num/hbr) failed(0x4).",
                  "xmllib_get_value(/root/all/num/bmchbr) failed(0x4).",
                  "xmllib_get_value(/root/all/num/npr) failed(0x4).",
                  "xmllib_get_value(/root/all/num/fstr) failed(0x4).",
                  "xmllib_get_value(/root/all/num/resource) failed(0x4).",
                  "xmllib_get_value(/root/all/num/monitor) failed(0x9).",
              }));
}

// The second start and stop pair serves the resource-controller socket only
// and answers RC_ERROR_API where the daemon's pair answers 4.
TEST_F(IbsvCore, ResourceControllerModeServesItsOwnSocketAndAnswersApiErrors) {
    const std::string rcsock = tree_.path("work/rcsv.sock");
    const std::string ibsock = tree_.path("work/ibsv.sock");
    ASSERT_EQ(rc_api_init(), 0);
    struct stat st {};
    ASSERT_EQ(stat(rcsock.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The daemon's own socket must not appear in this mode.
    EXPECT_NE(access(ibsock.c_str(), F_OK), 0);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", rcsock.c_str());
    // A socket file alone proves little; the connection shows that somebody listens on it.
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    close(fd);

    // started twice: the library refuses, the pair answers RC_ERROR_API
    EXPECT_EQ(rc_api_init(), static_cast<int>(RC_ERROR_API));
    // The successful first start wrote no such line, so the one found comes from the second call.
    EXPECT_EQ(lines_starting(tree_, "apisv_init() failed(").size(), 1u);

    EXPECT_EQ(rc_api_term(), 0);
    EXPECT_NE(access(rcsock.c_str(), F_OK), 0);
    // stopped twice: nothing runs any more
    EXPECT_EQ(rc_api_term(), static_cast<int>(RC_ERROR_API));
    EXPECT_EQ(lines_starting(tree_, "apisv_term() failed(").size(), 1u);

    // and the daemon's own pair still answers 4 for the same failure
    EXPECT_EQ(ibsv_apisv_term(), 4);
}

class IbsvCategory : public IbsvCore {
protected:
    // Writes the policies first and calls start() directly, so the configuration is loaded once
    // and already lists both types. Their order, fipx before diskx, decides which type the failure
    // tests see first.
    void SetUp() override {
        tree_.write_policy("fipx", "<fipx><a>1</a></fipx>");
        tree_.write_policy("diskx", "<diskx><a>2</a></diskx>");
        start("<resource><types name=\"fipx\"/><types name=\"diskx\"/></resource>");
    }
};

TEST_F(IbsvCategory, LoadsAndUnloadsEveryTypeOfTheCategory) {
    ASSERT_EQ(rc_load_policies("resource"), 0);
    int v = 0, sz = sizeof v;
    // diskx is the second type, so reading its value shows that loading went on past the first.
    EXPECT_EQ(xmllib_get_value("/root/diskx/a", VTQ_XMLTYPE_INT, &v, &sz), 0);
    EXPECT_EQ(v, 2);
    EXPECT_EQ(rc_unload_policies("resource"), 0);
    EXPECT_EQ(xmllib_get_value("/root/diskx/a", VTQ_XMLTYPE_INT, &v, &sz), VTQ_XMLERR_NOTEXIST_PATH);
    // nothing left to unload: the first type's failure stops the unloading
    EXPECT_EQ(rc_unload_policies("resource"), -1);
    // With fipx failing first, diskx is never tried and has no line.
    EXPECT_EQ(lines_starting(tree_, "xmllib_unload_policy("),
              std::vector<std::string>{"xmllib_unload_policy(fipx) failed(0x2)."});
}

TEST_F(IbsvCategory, AFailedTypeUnloadsTheTypesLoadedBefore) {
    // The configuration still lists diskx, so fipx loads and the second type then fails.
    std::remove(tree_.path("etc/policy/diskx.xml").c_str());
    EXPECT_EQ(rc_load_policies("resource"), -1);
    EXPECT_EQ(lines_starting(tree_, "xmllib_load_policy(").size(), 1u);
    EXPECT_EQ(lines_starting(tree_, "xmllib_load_policy(diskx) failed(").size(), 1u);
    // fipx was loaded by this call and is gone again
    EXPECT_EQ(xmllib_unload_policy("fipx"), VTQ_XMLERR_NOT_LOAD);
}

TEST_F(IbsvCategory, ACategoryWithoutTypesIsNoFailure) {
    EXPECT_EQ(rc_load_policies("monitor"), 0);
    EXPECT_EQ(rc_unload_policies("monitor"), 0);
    // The configuration has no monitor section, and that must not be logged as an error either.
    EXPECT_TRUE(lines_starting(tree_, "xmllib_").empty());
}

}  // namespace
