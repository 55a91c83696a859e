// Records written from a signal handler: same layout and local time as the
// ordinary trace records, level filter, line breaks.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "log_test_util.h"
#include "vtq_testtree.h"
#include "vtqlog.h"

using logtest::read_lines;

namespace {

// A handler is passed just the signal number, so the handle it writes to travels through this
// global. The test sets it before raising SIGUSR1 and clears it after log_term.
void *g_handle = nullptr;
// Starts at -1, so a handler that never ran fails the later check for 0.
int g_result = -1;

void on_usr1(int) {
    g_result = log_write_sigsafe(g_handle, LOG_LEVEL_ERR, "src/rc", 77, "rc_sig_handler", "GET SIGNAL: signo(10)\nnext");
    // Its result is dropped. The count of two lines in the file shows that this record was left
    // out.
    log_write_sigsafe(g_handle, LOG_LEVEL_DETAIL, "src/rc", 78, "rc_sig_handler", "filtered out");
}

// "YYYY/MM/DD hh:mm:ss" of a record, as seconds since the epoch (local time).
time_t record_time(const std::string &line) {
    struct tm tm {};
    if (strptime(line.c_str(), "%Y/%m/%d %H:%M:%S", &tm) == nullptr) return 0;
    // -1 lets mktime decide whether daylight saving applied at that time. strptime stops at the
    // '.', so the milliseconds are ignored.
    tm.tm_isdst = -1;
    return mktime(&tm);
}

TEST(LogSigsafe, HandlerRecordMatchesOrdinaryRecordLayout) {
    vtq::test::InstallTree tree;
    ASSERT_EQ(log_init("rc", &g_handle, 4, 5000000, nullptr), 0);
    ASSERT_EQ(log_write(g_handle, LOG_LEVEL_INFO, 0, "src/rc", 1, "f", "%s", "before"), 0);
    struct sigaction sa {};
    sa.sa_handler = on_usr1;
    sigemptyset(&sa.sa_mask);
    struct sigaction old {};
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    const time_t before = time(nullptr);
    // An odd value, so that a change made by the handler's log calls shows up. raise returns after
    // the handler has run in this thread, so errno and g_result can be checked right away.
    errno = 1234;
    raise(SIGUSR1);
    EXPECT_EQ(errno, 1234);
    const time_t after = time(nullptr);
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_EQ(g_result, 0);

    auto lines = read_lines(tree.path("log/rc.log"));
    ASSERT_EQ(lines.size(), 2u);
    const std::string &rec = lines[1];
    const std::string tail = " ERROR src/rc:77 rc_sig_handler: GET SIGNAL: signo(10) next";
    // Without this check a record shorter than the tail would make the unsigned difference below
    // wrap around.
    ASSERT_GT(rec.size(), tail.size());
    EXPECT_EQ(rec.substr(rec.size() - tail.size()), tail);
    // the head is the one of log_write: time with milliseconds, [pid:tid]
    EXPECT_EQ(rec.substr(0, 24).size(), 24u);
    EXPECT_EQ(rec[19], '.');
    EXPECT_NE(rec.find(" [" + std::to_string(getpid()) + ":"), std::string::npos);
    const time_t t = record_time(rec);
    EXPECT_GE(t, before - 1);
    EXPECT_LE(t, after + 1);
    EXPECT_LE(std::labs(static_cast<long>(t - record_time(lines[0]))), 2);  // same local time as log_write
    log_term(g_handle);
    g_handle = nullptr;
}

// The level word of a record: the token after "] ".
std::string level_word(const std::string &line) {
    // In "[10:10] ERROR src/rc:77" the word starts two characters after the match and runs up to
    // the next blank.
    size_t at = line.find("] ");
    if (at == std::string::npos) return "";
    size_t end = line.find(' ', at + 2);
    return line.substr(at + 2, end == std::string::npos ? std::string::npos : end - at - 2);
}

TEST(LogSigsafe, LevelWordIsTheOrdinaryOne) {
    vtq::test::InstallTree tree;
    void *h = nullptr;
    // The configured value lets all the listed levels through, so the file gets two lines per
    // level and the pairs below stay aligned.
    ASSERT_EQ(log_init("rc", &h, 0x7fffffff, 5000000, nullptr), 0);
    const int levels[] = {LOG_LEVEL_ERR, LOG_LEVEL_INFO, 0x40, 0x1000, 0x4000};
    for (int level : levels) {
        ASSERT_EQ(log_write(h, level, 0, "src/rc", 1, "f", "%s", "plain"), 0);
        ASSERT_EQ(log_write_sigsafe(h, level, "src/rc", 2, "f", "handler"), 0);
    }
    auto lines = read_lines(tree.path("log/rc.log"));
    ASSERT_EQ(lines.size(), 2 * std::size(levels));
    // Even lines come from log_write, and the odd line after each comes from log_write_sigsafe at
    // the same level.
    for (size_t i = 0; i < lines.size(); i += 2) {
        SCOPED_TRACE(lines[i]);
        EXPECT_FALSE(level_word(lines[i]).empty());
        EXPECT_EQ(level_word(lines[i + 1]), level_word(lines[i]));
    }
    log_term(h);
}

TEST(LogSigsafe, ControlCharactersAreEscapedAsInOrdinaryRecords) {
    vtq::test::InstallTree tree;
    void *h = nullptr;
    ASSERT_EQ(log_init("rc", &h, 4, 0, nullptr), 0);
    const std::string text = "esc\x1b[31m bel\x07 tab\tcr\rlf\n";
    ASSERT_EQ(log_write_sigsafe(h, LOG_LEVEL_ERR, "f", 1, "g", text.c_str()), 0);
    // The same text without its final line break: the signal writer turns a break at the end into
    // a blank, which is why the first expected text ends in one.
    ASSERT_EQ(log_write(h, LOG_LEVEL_ERR, 0, "f", 1, "g", "%s", "esc\x1b[31m bel\x07 tab\tcr\rlf"), 0);
    // a text that ends where an escape no longer fits
    const std::string longer = std::string(LOG_TEXT_MAX - 3, 'a') + "\x1b";
    // Three places are left after the 'a's, but the escape \x1b takes four, so it is dropped
    // whole.
    ASSERT_EQ(log_write_sigsafe(h, LOG_LEVEL_ERR, "f", 1, "g", longer.c_str()), 0);
    log_term(h);
    auto lines = read_lines(tree.path("log/rc.log"));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(logtest::text_of(lines[0]), "esc\\x1b[31m bel\\x07 tab\tcr lf ");
    EXPECT_EQ(logtest::text_of(lines[1]), "esc\\x1b[31m bel\\x07 tab\tcr lf");
    EXPECT_EQ(logtest::text_of(lines[2]), std::string(LOG_TEXT_MAX - 3, 'a'));
}

TEST(LogSigsafe, RefusesWhatIsNoTraceHandle) {
    int not_a_handle = 0;
    EXPECT_EQ(log_write_sigsafe(nullptr, LOG_LEVEL_ERR, "f", 1, "g", "t"), LOG_ERR_PARAM);
    EXPECT_EQ(log_write_sigsafe(&not_a_handle, LOG_LEVEL_ERR, "f", 1, "g", "t"), LOG_ERR_PARAM);
}

}  // namespace
