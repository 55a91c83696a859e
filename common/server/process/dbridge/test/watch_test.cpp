// The user-log watch in process: reading new lines by state, the error line
// that starts recording, long writes, unfinished and over-long lines, a cut
// or replaced user log, error-log copies; and the watch thread with a user
// log that does not exist yet.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>
#include <thread>

#include "aw_bridge.h"
#include "aw_thread.h"
#include "bridge_fixture.h"

namespace fs = std::filesystem;

namespace {

// Drives the user-log watch mostly by direct calls on the test's own thread; only the last test
// starts the watch thread. Text is appended to the user log, the handler for that change is
// called, and the state, event queue, read position or recorded copy is compared. These live in
// the global gContext and the test tree, which the fixture prepares anew for every test. A log
// that exists at opening is read from its end, so lines to be examined are appended afterwards.
// Generated lines are padded to 99 characters, which makes 100 bytes with the newline and keeps
// file sizes easy to check.
std::string line(int i, const std::string &level = "INFO") {
    char b[64];
    snprintf(b, sizeof b, "2026/01/02 03:04:05.%03d s1 0 %s [t] ", i % 1000, level.c_str());
    std::string s = b;
    s += "message " + std::to_string(i);
    s.resize(99, '.');
    return s;
}

class Watch : public ::testing::Test {
protected:
    // The server list must be set before selfname is taken from it. The mutex, internal data,
    // event handle and state file follow in the order that TearDown undoes.
    void SetUp() override {
        env_.set_servers({"s1"});
        gContext.selfname = gContext.srvnames[0];
        gContext.msgtimeout = 30;
        ASSERT_EQ(aw_thread_global_mutex_init(), 0);
        ASSERT_EQ(aw_alloc_internal_data(), 0);
        ASSERT_EQ(aw_thread_handle_init(&gContext.event_thread_handle), 0);
        ASSERT_EQ(aw_open_state_file(), 0);
    }
    // Releases in reverse order of SetUp. The user log is closed here because the tests open it
    // themselves, and internal_data must outlive that close since it holds the log's read
    // position.
    void TearDown() override {
        aw_close_userlog();
        aw_close_state_file();
        aw_thread_handle_term(gContext.event_thread_handle);
        gContext.event_thread_handle = nullptr;
        aw_free_internal_data();
        aw_thread_global_mutex_term();
    }
    // Creates the log when it is missing, so append("") yields an empty file. The temporary stream
    // closes at the end of the statement, so the text is in the file before the next call looks at
    // it.
    void append(const std::string &text) {
        std::ofstream(env_.tree.path("log/userlog.log.cur"), std::ios::app) << text;
    }
    std::string recorded() const { return env_.tree.read_file("work/dbridge/rec/userlog.txt"); }
    int state() const {
        int s = -1;
        aw_get_state(&s);
        return s;
    }
    // Counts the queued events in a ring of 16 slots. Adding 16 keeps the difference positive
    // after tail has wrapped: head 15 and tail 2 give (2 - 15 + 16) % 16 = 3.
    int events() const { return (gContext.event_queue.tail - gContext.event_queue.head + 16) % 16; }
    off_t pos() const { return gContext.internal_data->userlog_data.pos; }
    dbtest::BridgeEnv env_;
};

TEST_F(Watch, ErrorLineStartsRecordingAndIsRecordedFirst) {
    append(line(0, "ERROR") + "\n");  // before the start: never examined
    ASSERT_EQ(aw_open_userlog(), 0);
    aw_set_state(AW_STATE_INITIALIZING);
    // Ignored still means consumed: this error line must not turn up in the recording that starts
    // later.
    append(line(1, "ERROR") + "\n");  // initializing: ignored
    ASSERT_EQ(awl_userlog_modified(), 0);
    aw_set_state(AW_STATE_MONITORING);
    append(line(2, "WARN") + "\n");
    ASSERT_EQ(awl_userlog_modified(), 0);
    EXPECT_EQ(state(), AW_STATE_MONITORING);
    EXPECT_EQ(events(), 0);
    // Both errors arrive before one call, so the state changes in the middle of a batch. The
    // second line is handled under the new state and must neither be lost nor queue another event.
    append(line(3, "ERROR") + "\n" + line(4, "ERROR") + "\n");
    ASSERT_EQ(awl_userlog_modified(), 0);
    EXPECT_EQ(state(), AW_STATE_RECORDING);
    EXPECT_EQ(recorded(), line(3, "ERROR") + "\n" + line(4, "ERROR") + "\n");
    // one NOP from the change, one ERRMESSAGE; the second error line only records
    ASSERT_EQ(events(), 2);
    // The index wraps like the ring does: with head at 15 the second event is in slot 0.
    EXPECT_EQ(gContext.event_queue.events[(gContext.event_queue.head + 1) % 16], AW_EVENT_ERRMESSAGE);
}

TEST_F(Watch, LongWritesPartialAndOverlongLines) {
    // An empty file must exist before the log is opened, so that reading starts at position 0 and
    // pos() can be compared with plain byte counts.
    append("");
    ASSERT_EQ(aw_open_userlog(), 0);
    aw_set_state(AW_STATE_RECORDING);
    std::string all, expect;
    for (int i = 0; i < 100; ++i) all += line(i) + "\n";
    append(all);  // 10000 bytes in one write
    ASSERT_EQ(awl_userlog_modified(), 0);
    EXPECT_EQ(recorded(), all);
    EXPECT_EQ(pos(), static_cast<off_t>(all.size()));
    // a line without its newline is not taken yet, then taken whole once
    append("2026/01/02 03:04:05.000 s1 0 INFO [t] half");
    // The 42 bytes of the unfinished line are in the file, but the position stays at 10000. Moving
    // it would make the next call record only the tail of the line.
    ASSERT_EQ(awl_userlog_modified(), 0);
    EXPECT_EQ(recorded(), all);
    EXPECT_EQ(pos(), static_cast<off_t>(all.size()));
    append(" and the rest\n");
    ASSERT_EQ(awl_userlog_modified(), 0);
    all += "2026/01/02 03:04:05.000 s1 0 INFO [t] half and the rest\n";
    EXPECT_EQ(recorded(), all);
    // a line longer than the buffer: its first 4095 bytes count, reading goes on
    std::string big(9000, 'x');
    append(big + "\n" + line(7) + "\n");
    ASSERT_EQ(awl_userlog_modified(), 0);
    std::string rec = recorded();
    // Of the 9000 x's, 4095 are kept as one line and line(7) must follow directly, so the
    // remaining 4905 leave no line of their own between them.
    EXPECT_NE(rec.find(std::string(4095, 'x') + "\n" + line(7) + "\n"), std::string::npos);
    EXPECT_EQ(rec.find(std::string(4096, 'x')), std::string::npos);
    // The dropped bytes still count towards the position; otherwise the next read would start
    // inside the long line.
    EXPECT_EQ(pos(), static_cast<off_t>(fs::file_size(env_.tree.path("log/userlog.log.cur"))));
}

TEST_F(Watch, CutOrReplacedUserLogIsReadFromItsStart) {
    append(line(0) + "\n" + line(1) + "\n");
    ASSERT_EQ(aw_open_userlog(), 0);
    aw_set_state(AW_STATE_RECORDING);
    // The log was opened at position 200. Cutting it and adding one line leaves 100 bytes, so the
    // position lies beyond the end of the file.
    fs::resize_file(env_.tree.path("log/userlog.log.cur"), 0);
    append(line(2) + "\n");
    ASSERT_EQ(awl_userlog_modified(), 0);
    EXPECT_NE(env_.log().find("userlog file size shrinked(200 -> 100)."), std::string::npos);
    EXPECT_EQ(recorded(), line(2) + "\n");
    // rotated: the last lines of the old file, then the new file from its first line
    append(line(3) + "\n");
    // A rename keeps the open descriptor on the old file, so line(3) can still be read there,
    // while the next append creates a new file under the old name.
    fs::rename(env_.tree.path("log/userlog.log.cur"), env_.tree.path("log/userlog.log.pre"));
    append(line(4) + "\n");
    // No watch thread runs here, so the test supplies the inotify descriptor itself and puts the
    // field back to -1 after closing it.
    gContext.internal_data->inotify_fd = inotify_init1(IN_CLOEXEC);
    ASSERT_EQ(awl_userlog_added(), 0);
    close(gContext.internal_data->inotify_fd);
    gContext.internal_data->inotify_fd = -1;
    EXPECT_EQ(recorded(), line(2) + "\n" + line(3) + "\n" + line(4) + "\n");
}

TEST_F(Watch, ElogCopiedOnlyWhileRecording) {
    env_.tree.write_file("log/elog_a.tar.gz", "A");
    aw_set_state(AW_STATE_MONITORING);
    // The call returns 0 although nothing is copied. The same name is passed again below, so only
    // the state makes the difference.
    ASSERT_EQ(awl_elog_added("elog_a.tar.gz"), 0);
    EXPECT_FALSE(fs::exists(env_.tree.path("work/dbridge/rec/elog_a.tar.gz")));
    aw_set_state(AW_STATE_RECORDING);
    ASSERT_EQ(awl_elog_added("elog_a.tar.gz"), 0);
    EXPECT_EQ(env_.tree.read_file("work/dbridge/rec/elog_a.tar.gz"), "A");
}

TEST_F(Watch, ThreadWaitsForAUserLogThatDoesNotExistYetAndStops) {
    ASSERT_EQ(aw_open_userlog(), 0);  // no user log: no failure
    EXPECT_NE(env_.log().find("no userlog file."), std::string::npos);
    aw_set_state(AW_STATE_MONITORING);
    AW_THREAD_T *h = nullptr;
    ASSERT_EQ(aw_thread_handle_init(&h), 0);
    gContext.watch_thread_handle = h;
    ASSERT_EQ(aw_set_thread_callbacks(h), 0);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    // Blocked before the thread starts, because a new thread inherits the signal mask and the
    // default action of SIGUSR1 would end the whole test process.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);  // the stop event also signals the process
    ASSERT_EQ(aw_thread_start(h, aw_watch_thread, nullptr), 0);
    // Waits up to 200 * 20 ms = 4 s for the log to show that the creation watch is being set, so
    // that the file is not created ahead of it.
    for (int i = 0; i < 200 && env_.log().find("inotify_add_watch(IN_CREATE)") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // This creates the file with the error line already in it, so a new log has to be read from
    // its first byte.
    append(line(1, "ERROR") + "\n");
    for (int i = 0; i < 500 && state() != AW_STATE_RECORDING; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(state(), AW_STATE_RECORDING) << env_.log();
    append(line(2) + "\n");
    for (int i = 0; i < 500 && recorded().find(line(2)) == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(recorded(), line(1, "ERROR") + "\n" + line(2) + "\n");
    ASSERT_EQ(aw_thread_stop(h), 0);
    EXPECT_NE(env_.log().find("detect stop event"), std::string::npos);
    EXPECT_NE(env_.log().find("thread leave(0)."), std::string::npos);
    aw_thread_handle_term(h);
    gContext.watch_thread_handle = nullptr;
    siginfo_t si;
    timespec zero{0, 0};
    // The zero timeout makes this return at once, even with no signal pending. It has to come
    // before the unblock, which would deliver a pending SIGUSR1 and end the process.
    sigtimedwait(&set, &si, &zero);  // take the stop event's own signal
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace
