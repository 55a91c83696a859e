// Trace logs: record layout, level filter, rotation, concurrent writers.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "log_test_util.h"
#include "vtq_testtree.h"
#include "vtqlog.h"

using logtest::read_lines;
using logtest::text_of;

namespace {

struct TraceTest : ::testing::Test {
    vtq::test::InstallTree tree;
    // The handle that TearDown closes. A test that opens further handles has to close them itself.
    void *h = nullptr;

    // Runs after a failed ASSERT as well, while the tree member still exists.
    void TearDown() override {
        if (h != nullptr) log_term(h);
    }
    // read_lines gives an empty vector for a missing file too, so an empty result does not prove
    // that the file was created.
    std::vector<std::string> lines(const std::string &module) { return read_lines(tree.path("log/" + module + ".log")); }
};

TEST_F(TraceTest, RecordCarriesTimePidThreadLevelSourceAndText) {
    ASSERT_EQ(log_init("ibsv", &h, 4, 5000000, nullptr), 0);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(log_write(h, LOG_LEVEL_INFO, 0, "src/ibsv", 120, "ibsv_init", "%s", "Start Information Base Server."), 0);
    // %#x puts the 0x in front, so the expected text shows that the format and its arguments are
    // expanded as by printf.
    ASSERT_EQ(log_write(h, LOG_LEVEL_ERR, 0, "src/api", 7, "rc_api", "failed(%#x) for %s", 0x8000032, "g1"), 0);
    // A null file and a null function are each shown as "-", which keeps the number of fields
    // constant for programs that take a record apart.
    ASSERT_EQ(log_write(h, LOG_LEVEL_WARN, 0, nullptr, 0, nullptr, "%s", "no source"), 0);

    auto l = lines("ibsv");
    ASSERT_EQ(l.size(), 3u);
    // Groups 1 to 7 are the time, 8 the process, 9 the thread, 10 the level, 11 and 12 source and
    // line, 13 the function and 14 the text.
    std::regex re(R"(^(\d{4})/(\d{2})/(\d{2}) (\d{2}):(\d{2}):(\d{2})\.(\d{3}) \[(\d+):(\d+)\] (\S+) (\S+):(\d+) (\S+): (.*)$)");
    std::smatch m;
    // The match refers to characters inside l[0], so l has to stay unchanged while m is in use.
    ASSERT_TRUE(std::regex_match(l[0], m, re)) << l[0];
    EXPECT_EQ(std::stoi(m[8]), getpid());
    EXPECT_EQ(std::stoi(m[9]), gettid());
    EXPECT_EQ(m[10], "INFO");
    EXPECT_EQ(m[11], "src/ibsv");
    EXPECT_EQ(m[12], "120");
    EXPECT_EQ(m[13], "ibsv_init");
    EXPECT_EQ(m[14], "Start Information Base Server.");

    ASSERT_TRUE(std::regex_match(l[1], m, re)) << l[1];
    EXPECT_EQ(m[10], "ERROR");
    EXPECT_EQ(m[14], "failed(0x8000032) for g1");

    ASSERT_TRUE(std::regex_match(l[2], m, re)) << l[2];
    EXPECT_EQ(m[10], "WARN");
    EXPECT_EQ(m[11], "-");
    EXPECT_EQ(m[13], "-");
}

TEST_F(TraceTest, AbsoluteSourcePathsShowByTheirLastComponent) {
    ASSERT_EQ(log_init("hbdev", &h, 32, 5000000, nullptr), 0);
    struct Case {
        const char *file;
        std::string shown;
    };
    // Relative names are expected back unchanged, even with a folder or a trailing slash. The
    // __FILE__ entry therefore holds if the build passes an absolute path or the bare file name.
    const std::vector<Case> cases = {
        {__FILE__, "trace_test.cpp"},
        {"/work/tree/platform/hbdev/src/hbdev.cpp", "hbdev.cpp"},
        {"/build/x/linux/server/command/mail/src/smtp_internal.h", "smtp_internal.h"},
        {"/top.cpp", "top.cpp"},
        {"src/api", "src/api"},
        {"smtp.cpp", "smtp.cpp"},
        {"lib/", "lib/"},
    };
    // The three writers: a trace record, an event's trace record, the
    // signal-safe writer.
    for (const Case &c : cases) {
        ASSERT_EQ(log_write(h, LOG_LEVEL_ERR, 0, c.file, 11, "f", "%s", "trace"), 0);
        // An event record may have a null format, whereas a plain record without one is refused
        // (see NullHandleIsHarmless).
        ASSERT_EQ(log_write(h, LOG_LEVEL_EVENT, 999, c.file, 12, "f", nullptr), 0);
        ASSERT_EQ(log_write_sigsafe(h, LOG_LEVEL_ERR, c.file, 13, "f", "sigsafe"), 0);
    }
    auto l = lines("hbdev");
    ASSERT_EQ(l.size(), 3 * cases.size());
    std::regex re(R"(^\S+ \S+ \[\d+:\d+\] (\S+) (\S+):(\d+) f: .*$)");
    for (size_t i = 0; i < l.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l[i], m, re)) << l[i];
        EXPECT_EQ(m[2], cases[i / 3].shown) << l[i];
        EXPECT_EQ(m[3], std::to_string(11 + i % 3)) << l[i];
        EXPECT_EQ(l[i].find("/work/"), std::string::npos) << l[i];
    }
}

TEST_F(TraceTest, LevelSettingWritesEverythingUpToItsHighestBit) {
    struct Case {
        int configured;
        std::set<int> written;
    };
    // The highest set bit decides, not the single bits: 5 is 4 + 1, yet level 2 is written as
    // well. 0 and -1 still let level 1 through, so errors cannot be switched off.
    const std::vector<Case> cases = {
        {0, {1}},
        {-1, {1}},
        {1, {1}},
        {2, {1, 2}},
        {4, {1, 2, 4}},
        {5, {1, 2, 4}},
        {8, {1, 2, 4, 8}},
        {16, {1, 2, 4, 8, 16}},
        {32, {1, 2, 4, 8, 16, 32}},
        {0xffff, {1, 2, 4, 8, 16, 32}},
    };
    int n = 0;
    for (const auto &c : cases) {
        // A module name per case gives each its own file, so records of one setting cannot be
        // counted for another.
        std::string module = "lv" + std::to_string(n++);
        void *lh = nullptr;
        ASSERT_EQ(log_init(module.c_str(), &lh, c.configured, 0, nullptr), 0);
        // The result is not checked here, since what matters is which of the six records reach the
        // file.
        for (int lv : {1, 2, 4, 8, 16, 32}) log_write(lh, lv, 0, "f", 1, "fn", "lv=%d", lv);
        log_write(lh, LOG_LEVEL_EVENT, 1, "f", 1, "fn", nullptr);  // events are never filtered
        log_term(lh);
        std::set<int> got;
        bool event = false;
        for (const auto &line : lines(module)) {
            std::string t = text_of(line);
            // rfind with position 0 tests for a prefix, which skips the event's record. The number
            // after "lv=" is the level that got through.
            if (t.rfind("lv=", 0) == 0) got.insert(std::stoi(t.substr(3)));
            if (line.find(" EVENT ") != std::string::npos) event = true;
        }
        EXPECT_EQ(got, c.written) << "configured level " << c.configured;
        EXPECT_TRUE(event) << "configured level " << c.configured;
    }
}

TEST_F(TraceTest, PercentInsideDataIsWrittenUnchanged) {
    ASSERT_EQ(log_init("rc", &h, 4, 0, nullptr), 0);
    // The data contains conversions of its own. If the finished text were used as a format again,
    // %n would write through an argument that was never passed.
    log_write(h, LOG_LEVEL_INFO, 0, "src/rc", 1, "f", "%s", "%s%n%d");
    // Leading blanks belong to the text: text_of removes just the one blank after the colon, so
    // two must remain.
    log_write(h, LOG_LEVEL_INFO, 0, "src/rc", 2, "f", "  %s", "grp%1");
    auto l = lines("rc");
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(text_of(l[0]), "%s%n%d");
    EXPECT_EQ(text_of(l[1]), "  grp%1");
}

TEST_F(TraceTest, LineBreaksInsideTextKeepOneRecordPerLineAndLongTextIsCut) {
    ASSERT_EQ(log_init("rc", &h, 4, 0, nullptr), 0);
    // The break in the middle becomes one blank, while the "\r\n" at the end is dropped and leaves
    // no trailing blank.
    log_write(h, LOG_LEVEL_INFO, 0, "f", 1, "fn", "%s", "first\nsecond\r\n");
    // Here the line break stands in the format, not in an argument, and must vanish in the same
    // way.
    log_write(h, LOG_LEVEL_INFO, 0, "f", 1, "fn", "%s : Failed.\n", "ibsv");
    std::string big(6000, 'x');
    log_write(h, LOG_LEVEL_INFO, 0, "f", 1, "fn", "%s", big.c_str());
    auto l = lines("rc");
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(text_of(l[0]), "first second");
    EXPECT_EQ(text_of(l[1]), "ibsv : Failed.");
    EXPECT_EQ(text_of(l[2]), std::string(LOG_TEXT_MAX, 'x'));
}

// Control characters of outside text (a DNS name, an SMTP reply, script
// output) are written escaped: they can neither break the record nor reach
// a terminal that shows the log. A tab stays; line ends become blanks as
// above. The cut at LOG_TEXT_MAX never splits an escape.
TEST_F(TraceTest, ControlCharactersAreWrittenEscaped) {
    ASSERT_EQ(log_init("rc", &h, 4, 0, nullptr), 0);
    const struct {
        std::string text, logged;
    } cases[] = {
        {"name\x1b[2J\x1b]0;owned\x07.example", "name\\x1b[2J\\x1b]0;owned\\x07.example"},
        {"bs\b del\x7f vt\v ff\f x01\x01 x1f\x1f", "bs\\x08 del\\x7f vt\\x0b ff\\x0c x01\\x01 x1f\\x1f"},
        {"tab\tkept, line\r\nends blank\n", "tab\tkept, line  ends blank"},
        {"utf-8 \xc3\xa9 kept \\x1b as written", "utf-8 \xc3\xa9 kept \\x1b as written"},
        {std::string(LOG_TEXT_MAX - 2, 'a') + "\x1b" + "b", std::string(LOG_TEXT_MAX - 2, 'a')},
        {std::string(LOG_TEXT_MAX - 4, 'a') + "\x1b" + "b", std::string(LOG_TEXT_MAX - 4, 'a') + "\\x1b"},
    };
    // In the last two cases the escape needs four places. With two left it is dropped whole, and
    // the "b" behind it does not move up into the gap; with four left it fits exactly and the "b"
    // is cut.
    for (const auto &c : cases) ASSERT_EQ(log_write(h, LOG_LEVEL_INFO, 0, "f", 1, "fn", "%s", c.text.c_str()), 0);
    auto l = lines("rc");
    ASSERT_EQ(l.size(), std::size(cases));
    for (size_t i = 0; i < l.size(); ++i) EXPECT_EQ(text_of(l[i]), cases[i].logged) << i;
}

TEST_F(TraceTest, PathSelectsTheFolderAndBadModuleNamesAreRefused) {
    void *a = nullptr, *b = nullptr, *c = nullptr;
    // An empty path means the same as a null one: the file lands in the default log folder.
    ASSERT_EQ(log_init("m1", &a, 4, 0, ""), 0);
    ASSERT_EQ(log_init("m2", &b, 4, 0, "logs/extra"), 0);  // below the install directory
    // An absolute folder is taken as it is and not placed below the install directory; the slash
    // at its end does no harm.
    std::string abs = tree.path("elsewhere/");
    ASSERT_EQ(log_init("m3", &c, 4, 0, abs.c_str()), 0);
    log_write(a, 1, 0, "f", 1, "fn", "%s", "a");
    log_write(b, 1, 0, "f", 1, "fn", "%s", "b");
    log_write(c, 1, 0, "f", 1, "fn", "%s", "c");
    log_term(a);
    log_term(b);
    log_term(c);
    EXPECT_EQ(read_lines(tree.path("log/m1.log")).size(), 1u);
    EXPECT_EQ(read_lines(tree.path("logs/extra/m2.log")).size(), 1u);
    EXPECT_EQ(read_lines(tree.path("elsewhere/m3.log")).size(), 1u);

    for (const char *bad : {"", "../x", "a/b", ".hidden", "a b", "x\n"}) {
        // A non-null start value shows that log_init itself sets the handle to null when it
        // refuses a name, so a caller never keeps a stale pointer.
        void *x = reinterpret_cast<void *>(1);
        EXPECT_GT(log_init(bad, &x, 4, 0, nullptr), 0) << bad;
        EXPECT_EQ(x, nullptr) << bad;
    }
    void *x = nullptr;
    EXPECT_GT(log_init(nullptr, &x, 4, 0, nullptr), 0);
    EXPECT_GT(log_init("ok", nullptr, 4, 0, nullptr), 0);
    // This is where "../x" would have ended up, one level above the log folder.
    EXPECT_FALSE(logtest::exists(tree.path("x.log")));
}

TEST_F(TraceTest, NullHandleIsHarmless) {
    // Set to 0 so that the check further down notices if one of the refused calls touches errno.
    errno = 0;
    EXPECT_NE(log_write(nullptr, LOG_LEVEL_ERR, 0, "f", 1, "fn", "%s", "x"), 0);
    EXPECT_NE(log_write(nullptr, LOG_LEVEL_EVENT, 1, "f", 1, "fn", nullptr), 0);
    EXPECT_NE(log_term(nullptr), 0);
    // The buffer starts filled to show that a failing call still leaves an empty string in it.
    char buf[24] = "garbage";
    EXPECT_NE(log_get_lastevttime(nullptr, buf), 0);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(errno, 0);
    // a plain record without a format writes nothing
    ASSERT_EQ(log_init("rc", &h, 4, 0, nullptr), 0);
    EXPECT_NE(log_write(h, LOG_LEVEL_ERR, 0, "f", 1, "fn", nullptr), 0);
    EXPECT_TRUE(lines("rc").empty());
}

TEST_F(TraceTest, ErrnoIsKeptOnSuccessFilterAndFailure) {
    ASSERT_EQ(log_init("rc", &h, 4, 0, nullptr), 0);
    errno = EXDEV;
    EXPECT_EQ(log_write(h, LOG_LEVEL_INFO, 0, "f", 1, "fn", "%s", "written"), 0);
    EXPECT_EQ(errno, EXDEV);
    // A filtered record returns 0 like a written one, so a caller cannot tell the two apart by the
    // result.
    EXPECT_EQ(log_write(h, LOG_LEVEL_DETAIL, 0, "f", 1, "fn", "%s", "filtered"), 0);
    EXPECT_EQ(errno, EXDEV);
    // the file replaced by a folder: the write fails, errno stays
    std::string p = tree.path("log/rc.log");
    // The open file would still accept data after unlink. A writer that went on using it without
    // looking at the path would return 0 and fail the test here.
    ASSERT_EQ(unlink(p.c_str()), 0);
    ASSERT_EQ(mkdir(p.c_str(), 0755), 0);
    errno = EXDEV;
    EXPECT_NE(log_write(h, LOG_LEVEL_INFO, 0, "f", 1, "fn", "%s", "lost"), 0);
    EXPECT_EQ(errno, EXDEV);
    // Set again so that the event record is tested on its own, whatever the call before it did.
    errno = EXDEV;
    EXPECT_NE(log_write(h, LOG_LEVEL_EVENT, 1, "f", 1, "fn", "%s", "x"), 0);
    EXPECT_EQ(errno, EXDEV);
}

// Records "seq=<n> <padding>" are written until several rotations happened;
// after each write the file is within the limit, and the previous generation
// plus the current file hold an unbroken run of the newest records.
TEST_F(TraceTest, RotationKeepsTheFileWithinItsLimitAndTheEarlierRecordsInGenerationOne) {
    const int limit = 2000;
    ASSERT_EQ(log_init("rot", &h, 4, limit, nullptr), 0);
    const std::string cur = tree.path("log/rot.log");
    const std::string gen1 = tree.path("log/rot.log.1");
    int rotations = 0;
    long long prev = 0;
    int n = 0;
    for (; rotations < 4; ++n) {
        // Padding of 0 to 36 characters varies the record length, so the rotations do not all meet
        // the limit at the same distance.
        std::string pad(n % 37, 'p');
        ASSERT_EQ(log_write(h, LOG_LEVEL_INFO, 0, "f", 1, "fn", "seq=%d %s", n, pad.c_str()), 0);
        long long size = logtest::file_size(cur);
        ASSERT_LE(size, limit);
        // Before the first rotation the file does not exist and file_size gives -1, which passes.
        ASSERT_LE(logtest::file_size(gen1), limit);
        // A file that grows by appending never shrinks, so a smaller size than after the previous
        // write means that a new file was started.
        if (size < prev) ++rotations;
        prev = size;
    }
    EXPECT_FALSE(logtest::exists(tree.path("log/rot.log.2")));
    auto old = read_lines(gen1);
    auto now = read_lines(cur);
    ASSERT_FALSE(old.empty());
    ASSERT_FALSE(now.empty());
    std::vector<std::string> all(old);
    all.insert(all.end(), now.begin(), now.end());
    // The records are numbered 0 to n - 1 and the oldest are gone, so the first one kept is n
    // minus the number of lines. With n = 100 and 45 lines, the run must be 55 to 99.
    int expect = n - static_cast<int>(all.size());
    for (const auto &line : all) {
        std::string t = text_of(line);
        // Checked before the number is read, since stoi throws on text that does not start with
        // one.
        ASSERT_EQ(t.rfind("seq=", 0), 0u) << line;
        EXPECT_EQ(std::stoi(t.substr(4)), expect++) << line;
    }
    // the rotation happened only because the first record would not fit
    EXPECT_GT(logtest::file_size(gen1) + static_cast<long long>(now.front().size() + 1), limit);
}

TEST_F(TraceTest, RecordLongerThanTheLimitIsCutToIt) {
    ASSERT_EQ(log_init("big", &h, 4, LOG_MIN_SIZE, nullptr), 0);
    log_write(h, LOG_LEVEL_INFO, 0, "f", 1, "fn", "%s", "small");
    std::string text(3000, 'y');
    // The file already holds "small", so this record causes a rotation. Even an empty file cannot
    // take it whole: it is cut so that, with its '\n', it fills the limit exactly, and "small" is
    // the one line in generation one.
    log_write(h, LOG_LEVEL_INFO, 0, "f", 1, "fn", "%s", text.c_str());
    std::string all = logtest::read_file(tree.path("log/big.log"));
    EXPECT_EQ(static_cast<int>(all.size()), LOG_MIN_SIZE);
    EXPECT_EQ(all.back(), '\n');
    EXPECT_EQ(read_lines(tree.path("log/big.log.1")).size(), 1u);
}

// Many threads on one handle and on a second handle of the same module:
// every record whole, each exactly once.
TEST_F(TraceTest, ThreadsWritingTogetherLeaveEveryRecordWhole) {
    void *h2 = nullptr;
    // 3200 records of less than 300 bytes stay under one million bytes, far below the limit. No
    // rotation happens and all of them can be counted in one file.
    ASSERT_EQ(log_init("mt", &h, 4, 50000000, nullptr), 0);
    ASSERT_EQ(log_init("mt", &h2, 4, 50000000, nullptr), 0);
    const int threads = 8, per = 400;
    std::vector<std::thread> ts;
    // t is captured by value, because the loop changes its own t while the threads are already
    // running.
    for (int t = 0; t < threads; ++t)
        ts.emplace_back([&, t] {
            void *use = (t % 2) ? h2 : h;
            // Length and letter depend on the thread: thread 3 writes 139 times 'd'. A record that
            // lost a piece or was mixed with another thread's gets a wrong length or fails the
            // pattern.
            std::string pad(100 + t * 13, static_cast<char>('a' + t));
            for (int i = 0; i < per; ++i) log_write(use, LOG_LEVEL_INFO, 0, "f", 1, "fn", "t=%d i=%d %s end", t, i, pad.c_str());
        });
    // All writers must be done before the file is read and h2 is closed, as the odd threads use
    // h2.
    for (auto &t : ts) t.join();
    log_term(h2);
    std::regex re(R"(^t=(\d+) i=(\d+) ([a-z]+) end$)");
    std::set<std::pair<int, int>> seen;
    auto l = lines("mt");
    for (const auto &line : l) {
        std::smatch m;
        std::string t = text_of(line);
        ASSERT_TRUE(std::regex_match(t, m, re)) << line;
        int tt = std::stoi(m[1]);
        EXPECT_EQ(m[3].length(), static_cast<size_t>(100 + tt * 13));
        // insert reports false for a pair that is already there, so a record written twice fails
        // here. Lost records show in the total below.
        EXPECT_TRUE(seen.insert({tt, std::stoi(m[2])}).second) << line;
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(threads * per));
}

// Two processes with their own handles and a child that uses the handle it
// inherited, all on one module file with rotation going on: every record
// whole, both files within the limit.
TEST_F(TraceTest, ProcessesWritingOneModuleFileLeaveEveryRecordWhole) {
    // Three writers with 600 records each produce many times 8192 bytes, so rotations keep
    // happening while the processes compete.
    const int limit = 8192, per = 600;
    ASSERT_EQ(log_init("mp", &h, 4, limit, nullptr), 0);
    // written before fork, so that the children inherit open descriptors
    ASSERT_EQ(log_write(h, LOG_LEVEL_INFO, 0, "f", 1, "fn", "w=0 i=0 %s end", std::string(40, 'a').c_str()), 0);
    auto work = [&](void *use, int who) {
        std::string pad(40 + who * 7, static_cast<char>('a' + who));
        // Starts at 1 because the record with i=0 was written before the fork.
        for (int i = 1; i <= per; ++i) log_write(use, LOG_LEVEL_INFO, 0, "f", 1, "fn", "w=%d i=%d %s end", who, i, pad.c_str());
    };
    std::vector<pid_t> kids;
    for (int who = 1; who <= 2; ++who) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (who == 1) {
                work(h, who);  // inherited handle
            } else {
                void *own = nullptr;
                // The exit code 2 reaches the parent through wait_child, which expects 0. A gtest
                // check in the child would not be counted in the parent.
                if (log_init("mp", &own, 4, limit, nullptr) != 0) _exit(2);
                work(own, who);
                log_term(own);
            }
            // _exit leaves without running destructors, TearDown or the rest of the test, which
            // are the parent's to run.
            _exit(0);
        }
        kids.push_back(pid);
    }
    // The parent writes alongside its children and waits for them afterwards, so that three
    // processes overlap and both files are final when they are read.
    work(h, 0);
    for (pid_t k : kids) EXPECT_EQ(logtest::wait_child(k), 0);

    // the previous generation was rotated only because the next record did not fit
    auto cur = read_lines(tree.path("log/mp.log"));
    ASSERT_FALSE(cur.empty());
    EXPECT_GT(logtest::file_size(tree.path("log/mp.log.1")) + static_cast<long long>(cur.front().size() + 1), limit);
    std::regex re(R"(^w=(\d) i=(\d+) ([a-z]+) end$)");
    for (const char *f : {"log/mp.log", "log/mp.log.1"}) {
        EXPECT_LE(logtest::file_size(tree.path(f)), limit);
        auto l = read_lines(tree.path(f));
        EXPECT_FALSE(l.empty());
        // Started anew for each file. The current file is read first and holds the newer records,
        // so numbers carried over would make the older file look out of order.
        std::map<int, int> last;
        for (const auto &line : l) {
            std::smatch m;
            std::string t = text_of(line);
            ASSERT_TRUE(std::regex_match(t, m, re)) << line;
            int w = std::stoi(m[1]);
            EXPECT_EQ(m[3].length(), static_cast<size_t>(40 + w * 7));
            // each writer's records stay in order
            int i = std::stoi(m[2]);
            // The first record of a writer has nothing to be compared with; last[w] would create
            // an entry of 0, which a record with i=0 could not exceed. Gaps are allowed, as only
            // growing numbers are required.
            if (last.count(w)) {
                EXPECT_GT(i, last[w]);
            }
            last[w] = i;
        }
    }
}

}  // namespace
