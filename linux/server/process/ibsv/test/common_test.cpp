// Common helpers of the information base server: trimming, realloc, thread
// start, the event-log command, failover reason texts.
#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "rc_api_dat.h"
#include "rc_common.h"
#include "vtq_testlog.h"

// A refused huge allocation must answer NULL under AddressSanitizer too.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

// Collected log lines of the module.
constexpr auto sink = vtq::test::collect_log_line;
// Returns the collected lines and empties the collection, so callers that ignore the result use it
// to drop lines of earlier steps before they count or match new ones.
std::vector<std::string> take_log() { return vtq::test::take_collected_log(); }

// Base fixture for the tests here. The library keeps its settings in process-wide globals, so
// SetUp puts them back to zero and tests may change them freely without undoing it.
class IbsvCommon : public ::testing::Test {
protected:
    void SetUp() override {
        // The sink goes in first and the drain follows, so a line left by an earlier test cannot
        // be counted in this one, for example in the exact count of the realloc failure test.
        rc_common_set_log(sink);
        take_log();
        rc_nomem_retry = 0;
        rc_nomem_interval = 0;
        rc_thread_stacksz = 0;
    }
    void TearDown() override { rc_common_set_log(nullptr); }
};

// ---- rc_cutspace ------------------------------------------------------------

TEST_F(IbsvCommon, CutspaceTable) {
    // Two rows mix cutting and trimming. 1020 blanks plus "abcdef" is 1026 characters; the cut to
    // 1023 leaves the blanks and "abc", and the trim leaves "abc". Two blanks, 1021 y and two
    // blanks are cut to the two blanks and the y, so trimming gives 1021 y.
    struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"  a b \t", "a b"},
        {" \t\n\v\f\r", ""},
        {"", ""},
        {"abc", "abc"},
        {"\r\nline\r\n", "line"},
        {"a\x01 ", "a\x01"},                                  // only the six white-space characters
        {std::string(1500, 'x'), std::string(1023, 'x')},     // the first 1023 characters
        {std::string(1020, ' ') + "abcdef", "abc"},          // cut first, then trimmed
        {"  " + std::string(1021, 'y') + "  ", std::string(1021, 'y')},
    };
    for (auto &c : cases) {
        // rc_cutspace edits its argument in place, so the input is copied into a writable buffer.
        // The terminator is added by hand because the string's iterators do not cover it.
        std::vector<char> buf(c.in.begin(), c.in.end());
        buf.push_back('\0');
        EXPECT_EQ(rc_cutspace(buf.data()), 0);
        EXPECT_EQ(std::string(buf.data()), c.out) << "input length " << c.in.size();
    }
    // A null pointer is accepted and answered with 0, the same result as for a trimmed text.
    EXPECT_EQ(rc_cutspace(nullptr), 0);
}

// ---- rc_realloc ---------------------------------------------------------------

TEST_F(IbsvCommon, ReallocGrowsAndKeepsContent) {
    // With a null old pointer the call works as a first allocation. The four bytes copied below
    // are "abc" with its NUL, which is what lets the string compare work after the growth to 4096.
    char *p = static_cast<char *>(rc_realloc(nullptr, 4));
    ASSERT_NE(p, nullptr);
    std::memcpy(p, "abc", 4);
    p = static_cast<char *>(rc_realloc(p, 4096));
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "abc");
    std::free(p);
}

TEST_F(IbsvCommon, ReallocFailureReleasesTheOldBuffer) {
    // The old buffer must be gone after a failure: under LeakSanitizer a
    // buffer kept alive shows as a leak at exit.
    void *p = std::malloc(16);
    ASSERT_NE(p, nullptr);
    // 2 to the power 62 bytes cannot be allocated, so this reaches the failure path. The sanitizer
    // option set at the top makes such a request return null instead of ending the process.
    void *q = rc_realloc(p, static_cast<size_t>(1) << 62);
    // There is no free(p) after this point: the failed call has released the old buffer, and
    // freeing it here would be a double free.
    EXPECT_EQ(q, nullptr);
    auto log = take_log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].rfind("realloc(", 0), 0u);
}

// ---- rc_pthread_create --------------------------------------------------------

void *noop(void *) { return nullptr; }

// Covers both ways to call: without attributes, and with attributes into which the configured
// stack size is written. Reading the size back from the caller's own attr object shows that
// rc_pthread_create changes that object.
TEST_F(IbsvCommon, ThreadStartsWithAndWithoutAttributes) {
    pthread_t th;
    ASSERT_EQ(rc_pthread_create(&th, nullptr, noop, nullptr), 0);
    pthread_join(th, nullptr);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Set after the first start, so that start ran with the fixture's value of 0. 256 * 1024 is
    // 262144 bytes, the number expected back below.
    rc_thread_stacksz = 256 * 1024;
    ASSERT_EQ(rc_pthread_create(&th, &attr, noop, nullptr), 0);
    pthread_join(th, nullptr);
    size_t sz = 0;
    pthread_attr_getstacksize(&attr, &sz);
    EXPECT_EQ(sz, 256u * 1024);
    pthread_attr_destroy(&attr);
}

TEST_F(IbsvCommon, ThreadStartFailureRetriesThenGivesTheError) {
    // A retry count of n gives n + 2 lines: the first failure, n numbered retries starting at 0,
    // and the closing line that names n. So 0 gives two lines and 2 gives four.
    struct {
        int retry;
        std::vector<std::string> prefixes;
    } cases[] = {
        {0, {"pthread_create(1st) failed(ret:", "pthread_create() retry over(0)"}},
        {2,
         {"pthread_create(1st) failed(ret:", "pthread_create(retry:0) failed(ret:", "pthread_create(retry:1) failed(ret:",
          "pthread_create() retry over(2)"}},
    };
    for (auto &c : cases) {
        rc_nomem_retry = c.retry;
        rc_nomem_interval = 1;
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        // a stack no machine can map makes every start fail
        ASSERT_EQ(pthread_attr_setstacksize(&attr, static_cast<size_t>(1) << 46), 0);
        pthread_t th;
        // Drops what the previous round logged; without it the second case would also count the
        // two lines of the first.
        take_log();
        int ret = rc_pthread_create(&th, &attr, noop, nullptr);
        // Destroyed before the checks, because a failing ASSERT leaves the function and would skip
        // it.
        pthread_attr_destroy(&attr);
        EXPECT_NE(ret, 0);
        std::vector<std::string> got;
        // Lines with another beginning are left out, so the count below depends on the thread
        // start messages alone.
        for (auto &l : take_log())
            if (l.rfind("pthread_create", 0) == 0) got.push_back(l);
        ASSERT_EQ(got.size(), c.prefixes.size());
        for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].rfind(c.prefixes[i], 0), 0u) << got[i];
    }
}

// ---- event-log command --------------------------------------------------------

class IbsvCmdelog : public IbsvCommon {
protected:
    // Builds a private directory with a small shell script that stands for the event-log command,
    // then points the library's globals at it. The base SetUp runs first, because it installs the
    // log sink that wait_line depends on.
    void SetUp() override {
        IbsvCommon::SetUp();
        // mkdtemp writes the generated name into its argument, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/cmdelogXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        script_ = dir_ + "/elogcmd";
        // Each run appends one line with its path and arguments, then sleeps for ELOG_SLEEP
        // seconds, or 0 if unset. The temporary stream is closed at the end of this statement, so
        // the script is complete before it is made executable and run.
        std::ofstream(script_) << "#!/bin/sh\necho \"$0 $*\" >> " << dir_ << "/args\nsleep ${ELOG_SLEEP:-0}\n";
        chmod(script_.c_str(), 0755);
        std::snprintf(rc_elog_path, sizeof rc_elog_path, "%s", script_.c_str());
        std::snprintf(rc_elog_arcpath, sizeof rc_elog_arcpath, "%s", "/var/arc dir");
        rc_elog_rotate = 3;
        rc_elog_pattern = 3;
        // Zero for the interval and the clock lets the first call through; a test below sets the
        // interval to 60 to get a call refused.
        rc_elog_reset = 0;
        rc_elog_clock = 0;
        rc_tckconf = sysconf(_SC_CLK_TCK);
    }
    void TearDown() override {
        unsetenv("ELOG_SLEEP");
        std::error_code ec;
        // The overload with an error code does not throw, so a failed removal cannot keep the base
        // TearDown from running.
        std::filesystem::remove_all(dir_, ec);
        IbsvCommon::TearDown();
    }
    // Waits until the log holds `text`.
    bool wait_line(const std::string &text, int ms) {
        // Looks every 20 ms, ms / 20 + 1 times: 5000 gives 251 looks, and 10 gives a single look,
        // for lines that should already be there. Reading does not remove lines, so later checks
        // still find them.
        for (int i = 0; i <= ms / 20; ++i) {
            for (auto &l : vtq::test::collected_log())
                if (l.rfind(text, 0) == 0) return true;
            usleep(20000);
        }
        return false;
    }
    std::vector<std::string> args() {
        std::ifstream in(dir_ + "/args");
        std::vector<std::string> v;
        for (std::string l; std::getline(in, l);) v.push_back(l);
        return v;
    }
    std::string dir_, script_;
};

// rc_cmdelog returns before the command has finished, so the test waits for the waitpid line. The
// script has written its argument line by then, and the args file can be read.
TEST_F(IbsvCmdelog, RunsTheCommandWithItsArgumentVector) {
    ASSERT_EQ(rc_cmdelog(), 0);
    ASSERT_TRUE(wait_line("ELOG: waitpid(pid:", 5000));
    // $0 of a script run by path is the path; the options follow in order
    EXPECT_EQ(args(), std::vector<std::string>{script_ + " -t rc -o /var/arc dir -r 3 -l -d"});
    EXPECT_TRUE(wait_line("cmdelog thread initialized", 10));
    rc_elog_pattern = 2;
    rc_elog_clock = 0;
    // Without this drain the next wait would be met at once by the first run's waitpid line, and
    // args() could be read before the second run has written to it.
    take_log();
    ASSERT_EQ(rc_cmdelog(), 0);
    ASSERT_TRUE(wait_line("ELOG: waitpid(pid:", 5000));
    EXPECT_EQ(args().back(), script_ + " -t rc -o /var/arc dir -r 3 -d");
}

TEST_F(IbsvCmdelog, OneRunAtATimeAndNotTooOften) {
    // The script inherits this variable and stays alive for two seconds, which leaves time for the
    // calls below to meet a running command.
    setenv("ELOG_SLEEP", "2", 1);
    ASSERT_EQ(rc_cmdelog(), 0);
    ASSERT_TRUE(wait_line("ELOG: fork(", 2000));
    // a second run while the first is still running starts nothing
    rc_elog_clock = 0;
    // The call itself still succeeds; that nothing was started shows in the log line and in the
    // single argument line counted at the end.
    EXPECT_EQ(rc_cmdelog(), 0);
    EXPECT_TRUE(wait_line("cmdelog thread is already running", 2000));
    // too soon after the last run: refused
    rc_elog_reset = 60;
    EXPECT_EQ(rc_cmdelog(), 1);
    EXPECT_TRUE(wait_line("ignore:cur=", 10));
    // Lets the first command end before the count, so that its directory is not removed under it
    // by TearDown.
    ASSERT_TRUE(wait_line("ELOG: waitpid(pid:", 5000));
    EXPECT_EQ(args().size(), 1u);
}

// A command that cannot be started: the thread logs the failure (not the
// child) and the wait shows exit code 1.
TEST_F(IbsvCmdelog, CommandThatCannotStartIsLoggedWithExitCodeOne) {
    std::string missing = dir_ + "/missing";
    std::snprintf(rc_elog_path, sizeof rc_elog_path, "%s", missing.c_str());
    ASSERT_EQ(rc_cmdelog(), 0);
    ASSERT_TRUE(wait_line("ELOG: waitpid(pid:", 5000));
    std::vector<std::string> lines;
    for (auto &l : vtq::test::collected_log())
        if (l.rfind("ELOG:", 0) == 0 || l.rfind("execlp(", 0) == 0) lines.push_back(l);
    // Three lines in this order: the fork worked, the exec failed with errno 2 (ENOENT), and the
    // wait returned. Status 0x100 has exit code 1 in bits 8 to 15 and no signal in the low bits.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].rfind("ELOG: fork(" + missing + ") OK(pid:", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "execlp(" + missing + ") failed(errno:2)");
    EXPECT_NE(lines[2].find(") OK(stat:0x00000100)"), std::string::npos) << lines[2];
}

// ---- failover reason texts ----------------------------------------------------

TEST_F(IbsvCommon, FailoverReasonTexts) {
    // The text depends on the return code as well as the function number: function 1 has three
    // texts here, one for each code it is paired with. A pair without a text of its own gives "-".
    struct {
        int funcno;
        int ret;
        const char *text;
    } cases[] = {
        {5, RC_ERROR_DEST, "failover counter reaches threshold"},
        {1, 0x8000045, "critical monitor error is detected"},
        {2, 0x8000045, "server status is invalid"},
        {11, 0x8000045, "server status is invalid"},
        {99, 0x8000045, "there is no server can start group"},
        {7, 0x8000045, "-"},
        {1, RC_ERROR_OTHER, "internal error occurred"},
        {1, 0, "the number of critical error is zero"},
        {2, 0, "the number of failed monitor is minimum"},
        {3, 0, "the number of activated group is minimum"},
        {4, 0, "the destination server belongs to the same server group"},
        {10, 0, "system load of the destination server is minimum"},
        {11, 0, "JVM load of the destination server is minimum"},
        {99, 0, "-"},
    };
    for (auto &c : cases) {
        char buf[128];
        rc_make_msg_anm(c.funcno, 3, 4, c.ret, sizeof buf, buf);
        EXPECT_STREQ(buf, c.text) << c.funcno << " " << std::hex << c.ret;
    }
    char small[8];
    // The filler shows how far the call writes. With a limit of 5 it stores four characters and
    // the NUL at index 4, so index 5 must still hold the filler.
    std::memset(small, '#', sizeof small);
    rc_make_msg_anm(1, 0, 0, 0, 5, small);
    EXPECT_STREQ(small, "the ");
    EXPECT_EQ(small[5], '#');
}

}  // namespace
