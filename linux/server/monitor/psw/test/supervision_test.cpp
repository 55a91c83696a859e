// vtqpsw's supervision loop run in the test process over a /proc of the
// test's own, for the time-out that real processes cannot be made to cause:
// the bound process's stat file becomes a FIFO without a writer, so the check
// blocks in open() until the supervisor cancels it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <vector>
#include <cstring>
#include <future>
#include <iostream>
#include <string>
#include <thread>

#include "psw.h"
#include "vtq_testtree.h"
#include "vtqipc.h"

namespace {

using vtq::test::InstallTree;

// Polls f every 20 ms against a steady clock, so a change of the system time cannot stretch or cut
// the wait. The extra call after the deadline counts a condition that came true during the last
// sleep. f runs many times and must be repeatable.
bool eventually(const std::function<bool()> &f, int seconds = 30) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return f();
}

// Runs psw_domonitor() inside the test process. The /proc root, g_pinfo, the signal flags and the
// shared memory attachment are process-wide, so SetUp sets them afresh for each test and TearDown
// puts the root and g_pinfo back.
class Supervision : public ::testing::Test {
protected:
    void SetUp() override {
        tree_.install_program("vtqshm");
        // The segment and its entry psw/m1 must exist before the attach, because the tests read
        // the loop's result and text back through that entry.
        ASSERT_EQ(shm({"create"}), 0);
        ASSERT_EQ(shm({"add", "mon", "psw", "m1"}), 0);
        ASSERT_EQ(shmrm_attach(), 0);
        tree_.write_policy("psw", "<psw><log><level>32</level><size>10000000</size></log></psw>");
        char module[] = "psw";
        traceopen(module);
        tree_.write_file("proc/stat", "btime 1000\n");
        add_process();
        // The root moves only after proc/stat and process 100 are written; without a btime line no
        // process can be read at all.
        psw_set_procfs_root(tree_.path("proc").c_str());
        memset(&info_, 0, sizeof info_);
        snprintf(info_.monname, sizeof info_.monname, "m1");
        // The trailing star makes this a prefix match, which the command line "srv" of process 100
        // meets.
        snprintf(info_.pname_str[0].name, PSW_PNAME_SIZE, "srv*");
        info_.interval = 1;
        info_.timeout = 1;
        info_.proc_count = 1;
        info_.getproccnt = 1000;
        info_.logflag = 0;
        info_.delaywarn = 80;
        g_pinfo = &info_;
        g_sig = 0;
        psw_set_global_var(PSW_KIND_THREAD_STAT, PSW_STAT_START);  // an earlier test's run reported
        g_sig_usr1_flg = 0;
        g_sig_other_flg = 0;
    }
    void TearDown() override {
        shmrm_detach();
        traceclose();
        // The log lies inside the test's own tree, so a failed test prints it here, once
        // traceclose() is done with it.
        if (HasFailure()) std::cerr << tree_.read_file("log/psw.log");
        psw_set_procfs_root("/proc");
        g_pinfo = nullptr;
        shm({"remove"});
    }
    // Runs the installed vtqshm with VTQ_INSTALL_DIR set to the test's tree and returns its exit
    // status; 0 is success.
    int shm(const std::vector<std::string> &args) {
        std::vector<std::string> argv{tree_.path("bin/vtqshm")};
        argv.insert(argv.end(), args.begin(), args.end());
        return vtq::test::run_program(argv, {"VTQ_INSTALL_DIR=" + tree_.dir()}).status;
    }
    // Writes process 100 as a stat line plus a command line. Fields 5 to 21 are zero fillers, so
    // that 500 lands in field 22, the start time. The content is the same on each call, so a
    // second call brings back the same process with the same start time.
    void add_process() {
        std::string stat = "100 (srv) S 1";
        for (int f = 5; f <= 21; ++f) stat += " 0";
        stat += " 500 0\n";
        tree_.write_file("proc/100/stat", stat);
        // The explicit length keeps the closing NUL, at which a plain literal would end.
        tree_.write_file("proc/100/cmdline", std::string("srv\0", 4));
    }
    // Reads the monitor result from shared memory; -1 remains if the read stores nothing.
    int ret() {
        int r = -1;
        shmrm_getmonret("psw", "m1", &r);
        return r;
    }
    std::string descript() {
        char buf[129] = "";
        int size = sizeof buf;
        shmrm_getdescript(nullptr, "psw", "m1", buf, &size);
        return buf;
    }
    // Runs the loop until the time-out is reported; its result after SIGUSR1.
    int run_into_timeout(int *reported) {
        // 99 is neither 0 nor the time-out result, so the wait for 0 below proves that the loop
        // itself has reported a good cycle.
        shmrm_setmonret("psw", "m1", 99);
        // The loop gets a thread of its own, because this thread has to change the process's files
        // while it runs.
        auto loop = std::async(std::launch::async, [] { return psw_domonitor(); });
        EXPECT_TRUE(eventually([&] { return ret() == 0; }));
        // the next cycle blocks on the stat file of the bound process
        std::string stat = tree_.path("proc/100/stat");
        // mkfifo() fails on an existing path, so the regular file has to go first.
        unlink(stat.c_str());
        EXPECT_EQ(mkfifo(stat.c_str(), 0600), 0);
        EXPECT_TRUE(eventually([&] { return ret() == PSW_RET_TIMEOUT; }));
        *reported = ret();
        // No signal is sent; the variables that tell the loop of SIGUSR1 are set by hand.
        g_sig_usr1_flg = 1;
        g_sig = SIGUSR1;
        EXPECT_EQ(loop.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        int code = loop.get();
        // The check threads still wait in open(): the stat file comes back
        // and a writer lets them go on; they end at their next cancellation
        // point.
        std::string held = tree_.path("proc/fifo");
        // The second name keeps the FIFO reachable once its first name is given back to a regular
        // stat file. Without it nobody could open the FIFO for writing, and the blocked threads
        // would stay in open().
        EXPECT_EQ(link(stat.c_str(), held.c_str()), 0);
        unlink(stat.c_str());
        add_process();
        // With O_NONBLOCK a write-only open of a FIFO fails at once when no reader is there,
        // instead of blocking the test. A valid descriptor therefore also shows that a check
        // thread was still waiting.
        int fd = open(held.c_str(), O_WRONLY | O_NONBLOCK);
        EXPECT_GE(fd, 0);
        if (fd >= 0) close(fd);
        // Waits for this value to drop to 0 before the test ends, since TearDown clears g_pinfo
        // and info_ goes away with the fixture.
        EXPECT_TRUE(eventually([] { return psw_get_global_var(PSW_KIND_THREAD_END) == 0; }));
        return code;
    }

    InstallTree tree_;
    PSW_INFO info_;
};

// With a reconfirmation count of 1 the time-out is reported and the loop still ends with 0 after
// SIGUSR1.
TEST_F(Supervision, TimeoutIsReportedAfterTheReconfirmation) {
    info_.reconfirmation = 1;
    int reported = 0;
    EXPECT_EQ(run_into_timeout(&reported), 0);
    EXPECT_EQ(reported, PSW_RET_TIMEOUT);
    EXPECT_EQ(descript(), "Monitoring timeout");
}

// With a count of 3 and to_notreconfirmation_use set, the same time-out text is reported but the
// loop returns PSW_EXIT_NOTRECONF.
TEST_F(Supervision, TimeoutWithoutReconfirmationEndsWith10) {
    info_.reconfirmation = 3;
    info_.to_notreconfirmation_use = 1;
    int reported = 0;
    EXPECT_EQ(run_into_timeout(&reported), PSW_EXIT_NOTRECONF);
    EXPECT_EQ(descript(), "Monitoring timeout");
}

// A 200-character name is cut to 96 characters in the Down text and to 40 in the count text. Both
// results are then 120 characters long and fit the 129-byte buffer with their NUL.
TEST_F(Supervision, CauseTexts) {
    psw_set_global_var_str(PSW_KIND_ERR_PNAME, std::string(200, 'p').c_str());
    psw_set_global_var(PSW_KIND_ERR_PID, 42);
    psw_set_global_var(PSW_KIND_ERR_PROC_NUM, 3);
    psw_set_global_var(PSW_KIND_ERR_PROC_CNT, 1);
    char text[129];
    EXPECT_EQ(psw_cause_report(PSW_ERR_DOWN, text, sizeof text), 11);
    EXPECT_EQ(std::string(text), "Process [" + std::string(96, 'p') + " (pid=42)] Down");
    EXPECT_EQ(psw_cause_report(PSW_ERR_COUNT, text, sizeof text), 12);
    EXPECT_EQ(std::string(text), "The number of processes is less than the specified minimum process count. 1/3 (" +
                                     std::string(40, 'p') + ")");
    // 77 stands for a cause outside the named ones: it gets the same internal error as the four
    // before it.
    for (int cause : {PSW_ERR_NOMEM, PSW_ERR_THREAD_CREATE, PSW_ERR_THREAD_ATTR, PSW_ERR_TIMES, 77}) {
        EXPECT_EQ(psw_cause_report(cause, text, sizeof text), PSW_RET_INTERNAL);
        EXPECT_STREQ(text, "Internal error");
    }
    // The name is a process-wide value, so it is cleared for the tests that follow.
    psw_set_global_var_str(PSW_KIND_ERR_PNAME, nullptr);
}

}  // namespace
