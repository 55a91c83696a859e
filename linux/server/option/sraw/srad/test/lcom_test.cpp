// The log utility on its own: trace lines and levels, archiving with the
// real tar, and the command runner.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sra_lcom.h"
#include "vtq_testtree.h"

namespace {

namespace fs = std::filesystem;
using vtq::test::InstallTree;

// Checks the log utility and the command runner on real files in a throw-away install tree. A test
// calls lcom_log_init to choose the log files, acts through the utility's functions, then reads
// the result back with texts() or names(). The chosen log files, the debug flag, the command time
// limit and the SIGCHLD setting belong to the whole process, so they outlast a single test. SetUp
// therefore resets the flag and the limit, TearDown resets the signal, and a test that reads the
// trace starts with its own lcom_log_init.
class Lcom : public ::testing::Test {
protected:
    // The folders must exist before a test calls lcom_log_init, because a folder that is not found
    // makes it fall back to the default log files.
    void SetUp() override {
        fs::create_directories(dir_);
        fs::create_directories(rot_);
        srm_com_debug = 0;
        srm_util_cmd_timeout = 0;
    }
    // The command runner leaves SIGCHLD ignored. While it is ignored, ended children are not kept
    // for waiting, so later code in this process could not collect a child's exit status.
    void TearDown() override { signal(SIGCHLD, SIG_DFL); }

    // Lines of a file, each without the "<time> <ident>: " head.
    std::vector<std::string> texts(const std::string &file) {
        std::ifstream in(file);
        std::vector<std::string> out;
        for (std::string l; std::getline(in, l);) {
            // Cuts at the first colon followed by a space. The colons inside the time have no
            // space after them, so "Mon Jan  1 10:20:30 2024 adm: a: b" gives "a: b". A line
            // without such a head is kept whole.
            size_t p = l.find(": ");
            out.push_back(p == std::string::npos ? l : l.substr(p + 2));
        }
        return out;
    }
    void write(const std::string &file, size_t bytes) {
        std::ofstream out(file, std::ios::trunc);
        out << std::string(bytes, 'x');
    }
    // Names in the log folder.
    std::set<std::string> names() {
        std::set<std::string> s;
        // Subfolders would be listed as well. The set makes comparisons independent of the order
        // in which the folder is read.
        for (auto &e : fs::directory_iterator(rot_)) s.insert(e.path().filename().string());
        return s;
    }
    // Builds the local-time stamp used in archive names. It has a fixed width of 14 digits, so
    // comparing two stamps as text also compares their times.
    static std::string stamp(time_t t) {
        struct tm tm {};
        localtime_r(&t, &tm);
        char b[32];
        strftime(b, sizeof b, "%Y%m%d%H%M%S", &tm);
        return b;
    }

    // Must stay the first member: the paths below are initialised from it in declaration order.
    InstallTree tree_;
    std::string dir_ = tree_.path("log/ha/sra/");
    std::string trace_ = dir_ + "hasrm_srmadmin.log";
    // the archived file lies in a folder of its own (the trace log is written
    // again by the archiving itself)
    std::string rot_ = tree_.path("rot/");
    std::string file_ = rot_ + "hasrm_srmadmin.log";
};

// With a last argument of 0, lcom_log_init sends lines to srm_trace.log and srm_syslog.log. Level
// 0 is written nowhere, level 1 only once lcom_log_debug has been called, level 2 to the trace,
// and level 3 to both files.
TEST_F(Lcom, LinesGoToTheFilesByLevel) {
    lcom_log_init(dir_.c_str(), "srmtest", 0);
    lcom_putlog(0, "never");
    lcom_putlog(1, "debug %d", 1);
    // The argument itself contains "%s". It must come out unchanged, which shows that the finished
    // text is not used as a format a second time.
    lcom_putlog(2, "trace only %s", "a%sb");
    lcom_putlog(3, "both");
    lcom_log_debug();
    lcom_putlog(1, "debug %d", 2);
    auto trace = texts(dir_ + "srm_trace.log");
    std::vector<std::string> want{"**** TRACE START (srmtest) ****", "trace only a%sb", "both", "debug 2"};
    EXPECT_EQ(trace, want);
    EXPECT_EQ(texts(dir_ + "srm_syslog.log"), std::vector<std::string>{"both"});
    // the line head: ctime text and the identifier
    std::ifstream in(dir_ + "srm_trace.log");
    // The head is checked on the raw line because texts() cuts it off. In the pattern the day of
    // the month may be padded with a space, as ctime does for days 1 to 9.
    std::string first;
    std::getline(in, first);
    EXPECT_TRUE(std::regex_match(first, std::regex("[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\\d \\d\\d:\\d\\d:\\d\\d \\d{4} "
                                                   "srmtest: \\*\\*\\*\\* TRACE START \\(srmtest\\) \\*\\*\\*\\*")))
        << first;
}

// An unusable folder is reported as the first line of the default trace file, and the normal start
// line follows it. The cases are a folder that does not exist, a plain file, and a path of 512
// characters (the slash and 511 letters).
TEST_F(Lcom, AnUnusableFolderKeepsTheDefaultFiles) {
    std::string file = tree_.path("plainfile");
    write(file, 1);
    struct Case {
        std::string dir, line;
    } cases[] = {
        {tree_.path("nosuch/"), "LOG_FILE_PATH (" + tree_.path("nosuch/") + ") was not found."},
        {file, "LOG_FILE_PATH (" + file + ") is not a directory."},
        {"/" + std::string(511, 'd'), "LOG_FILE_PATH (/" + std::string(511, 'd') +
                                          ") is too long, or nothing was specified."},
    };
    for (auto &c : cases) {
        // Lines are appended to an existing trace, so it is removed to leave just the two lines of
        // this case.
        fs::remove(trace_);
        lcom_log_init(c.dir.c_str(), "adm", 1);
        auto t = texts(trace_);  // the default <install>/log/ha/sra/
        ASSERT_EQ(t.size(), 2u) << c.dir;
        EXPECT_EQ(t[0], c.line);
        EXPECT_EQ(t[1], "**** TRACE START (adm) ****");
    }
    fs::remove(trace_);
    // A null folder together with an empty identifier leaves the complaint alone, without a start
    // line after it.
    lcom_log_init(nullptr, "", 1);
    EXPECT_EQ(texts(trace_), (std::vector<std::string>{"LOG_FILE_PATH is nothing."}));
}

// The third argument is the size limit in bytes and the fourth the number of archives to keep. A
// file is archived when it is larger than the limit: 100 bytes against 100 stays, 101 goes. The
// time behind mt is left alone when the limit is 0 and filled in once the file has been looked at.
TEST_F(Lcom, FileIsArchivedOnlyPastItsLimit) {
    lcom_log_init(dir_.c_str(), "adm", 1);
    time_t mt = 0;
    write(file_, 100);
    EXPECT_EQ(srm_com_logctl(file_.c_str(), &mt, 0, 2, 0, 1), 0);  // 0 disables
    EXPECT_EQ(mt, 0);
    EXPECT_EQ(srm_com_logctl(file_.c_str(), &mt, 100, 2, 0, 1), 0);  // exactly the limit
    EXPECT_NE(mt, 0);
    EXPECT_EQ(names(), std::set<std::string>{"hasrm_srmadmin.log"});
    write(file_, 101);
    // Taken before the call, so the stamp in the archive name cannot be earlier than this.
    time_t before = time(nullptr);
    // Cleared so that the time left by the previous call has no part in this one.
    mt = 0;
    EXPECT_EQ(srm_com_logctl(file_.c_str(), &mt, 100, 2, 0, 1), 0);
    auto n = names();
    ASSERT_EQ(n.size(), 1u) << testing::PrintToString(n);
    std::string archive = *n.begin();
    EXPECT_TRUE(std::regex_match(archive, std::regex("hasrm_srmadmin\\.log\\.\\d{14}\\.tar\\.gz")));
    // "hasrm_srmadmin.log." is 19 characters long, so the 14 digits of the stamp start at offset
    // 19.
    EXPECT_GE(archive.substr(19, 14), stamp(before));
    // the archive holds the file as it was
    signal(SIGCHLD, SIG_DFL);  // the runner leaves it ignored
    // The O option makes tar write the packed file to standard output, so its bytes can be
    // compared without unpacking into the folder.
    auto r = vtq::test::shell("tar -xOzf '" + rot_ + archive + "'");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, std::string(101, 'x'));
    // a missing file
    EXPECT_EQ(srm_com_logctl(file_.c_str(), &mt, 100, 2, 0, 1), -1);
}

// With two archives to keep, the packed one of 2020, the unpacked one of 2021 and the new one make
// three, so 2020 is deleted and 2021 gets packed. Names that do not fit the pattern are neither
// counted nor deleted. Four files remain: 2021, the new archive and the two foreign names.
TEST_F(Lcom, OldestArchiveGoesAndUnpackedOnesArePacked) {
    lcom_log_init(dir_.c_str(), "adm", 1);
    write(rot_ + "hasrm_srmadmin.log.20200101000000.tar.gz", 1);
    write(rot_ + "hasrm_srmadmin.log.20210101000000", 7);  // left unpacked
    write(rot_ + "hasrm_srmadmin.log.2021.tar.gz", 1);     // not an archive name
    write(rot_ + "hasrm_srmadmin.log.20190101000000.tgz", 1);
    write(file_, 10);
    time_t mt = 0;
    EXPECT_EQ(srm_com_logctl(file_.c_str(), &mt, 5, 2, 0, 1), 0);
    auto n = names();
    EXPECT_EQ(n.count("hasrm_srmadmin.log.20200101000000.tar.gz"), 0u);  // three archives, the first went
    EXPECT_EQ(n.count("hasrm_srmadmin.log.20210101000000.tar.gz"), 1u);
    EXPECT_EQ(n.count("hasrm_srmadmin.log.20210101000000"), 0u);
    EXPECT_EQ(n.count("hasrm_srmadmin.log.2021.tar.gz"), 1u);
    EXPECT_EQ(n.count("hasrm_srmadmin.log.20190101000000.tgz"), 1u);
    EXPECT_EQ(n.count("hasrm_srmadmin.log"), 0u);
    EXPECT_EQ(n.size(), 4u) << testing::PrintToString(n);
}

TEST_F(Lcom, AnArchiveOfTheSameSecondIsNeverOverwritten) {
    lcom_log_init(dir_.c_str(), "adm", 1);
    time_t now = time(nullptr);
    // Three seconds in a row are occupied, so the call still meets a taken name if the clock moves
    // on before it picks its stamp.
    for (int i = 0; i < 3; ++i) write(rot_ + "hasrm_srmadmin.log." + stamp(now + i) + ".tar.gz", 3);
    write(file_, 10);
    time_t mt = 0;
    // Nine archives may be kept, so the count gives no reason to delete one of the three. The call
    // returns 0 although the file has to stay where it is.
    EXPECT_EQ(srm_com_logctl(file_.c_str(), &mt, 5, 9, 0, 1), 0);
    EXPECT_TRUE(fs::exists(file_));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(fs::file_size(rot_ + "hasrm_srmadmin.log." + stamp(now + i) + ".tar.gz"), 3u);
}

// Exit codes 30, 32 and 33 come back as 99. Other non-zero codes, 31 among them, and death by a
// signal come back as -1.
TEST_F(Lcom, CommandRunnerResults) {
    lcom_log_init(dir_.c_str(), "adm", 1);
    struct Case {
        const char *cmd;
        int want;
    } cases[] = {
        {"exit 0", 0},         {"exit 30", 99},     {"exit 32", 99}, {"exit 33", 99},
        {"exit 3", -1},        {"kill -9 $$", -1},  {"exit 31", -1},
        {"sleep 1; exit 0", 0},  // a zero limit still waits for the command
    };
    for (auto &c : cases) {
        EXPECT_EQ(srm_util_cmd_exec(c.cmd), c.want) << c.cmd;
        // signal() returns the previous handler, so this one call both checks what the runner left
        // and restores the default for the next round.
        EXPECT_EQ(signal(SIGCHLD, SIG_DFL), SIG_IGN);  // left ignored
    }
    auto t = texts(trace_);
    EXPECT_NE(std::find(t.begin(), t.end(), "Shared memory access error occurred. (30)"), t.end());
    EXPECT_NE(std::find(t.begin(), t.end(), "exit 3 event is not succeeded. (3)"), t.end());
    EXPECT_NE(std::find(t.begin(), t.end(), "kill -9 $$ event signal accept end. (9)"), t.end());

    srm_util_cmd_timeout = 1;
    // exec puts sleep in the place of the shell, so no shell waits between them. The redirection
    // keeps sleep from holding the test's own output open.
    EXPECT_EQ(srm_util_cmd_exec("exec sleep 5 >/dev/null 2>&1"), -1);
    t = texts(trace_);
    EXPECT_EQ(t.back(), "Time out occurred wait for exec sleep 5 >/dev/null 2>&1 event.");
}

TEST_F(Lcom, PathsAreQuotedForTheShell) {
    lcom_log_init(dir_.c_str(), "adm", 1);
    // Holds a quote, a space, a command substitution and a semicolon. Pasted unquoted into a
    // command line, these would split the path or run "touch x".
    std::string odd = dir_ + "it's $(touch x) a;b";
    fs::create_directories(odd);
    std::string file = odd + "/hasrm_srmadmin.log";
    write(file, 10);
    time_t mt = 0;
    EXPECT_EQ(srm_com_logctl(file.c_str(), &mt, 5, 2, 0, 1), 0);
    int archives = 0;
    // extension() gives just the last part, so a name ending in ".tar.gz" counts through ".gz".
    for (auto &e : fs::directory_iterator(odd)) archives += e.path().extension() == ".gz";
    EXPECT_EQ(archives, 1);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(fs::exists("x"));
}

// Generations of a statistics file under <install>/perf/system.
TEST_F(Lcom, StatisticsFileGenerations) {
    const std::string sys = tree_.path("perf/system/");
    fs::create_directories(sys);
    struct Case {
        const char *what;
        std::vector<std::string> before;  // files present, each holding its own name
        // Limit in bytes. "s.cur" holds its own name, 5 bytes, so a limit of 5 leaves it alone and
        // 4 rotates it.
        long size;
        // Limits how far generations move on: with 3 the files end at .pre1, with 4 there is room
        // for .pre2.
        int number;
        // Since a file holds the name it started with, the content shows where it came from:
        // {"s.pre1", "s.pre"} means the former .pre is now .pre1.
        std::vector<std::pair<std::string, std::string>> after;  // file, content
    } cases[] = {
        {"not larger than the limit: left alone", {"s.cur"}, 5, 3, {{"s.cur", "s.cur"}}},
        {"first rotation", {"s.cur"}, 4, 3, {{"s.pre", "s.cur"}}},
        {"full set: the oldest kept one is deleted",
         {"s.cur", "s.pre", "s.pre1"},
         4,
         3,
         {{"s.pre", "s.cur"}, {"s.pre1", "s.pre"}}},
        {"a gap in the generations", {"s.cur", "s.pre1"}, 4, 4, {{"s.pre", "s.cur"}, {"s.pre2", "s.pre1"}}},
        {"one file kept: .pre is replaced", {"s.cur", "s.pre"}, 0, 1, {{"s.pre", "s.cur"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        for (auto &e : fs::directory_iterator(sys)) fs::remove(e.path());
        for (auto &f : c.before) {
            std::ofstream out(sys + f);
            out << f;
        }
        EXPECT_EQ(sra_com_statfilectl("s", c.size, c.number), 0);
        std::vector<std::pair<std::string, std::string>> got;
        for (auto &e : fs::directory_iterator(sys)) {
            std::ifstream in(e.path());
            std::string body;
            std::getline(in, body);
            got.emplace_back(e.path().filename().string(), body);
        }
        // The order of a folder listing is unspecified, while the expected lists are sorted by
        // name.
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, c.after);
    }
}

// A missing statistics file is no failure: the call returns 0 and leaves a trace line with errno 2
// (ENOENT). A failed lookup of the install directory returns 1.
TEST_F(Lcom, StatisticsFileMissingOrNoInstallDirectory) {
    lcom_log_init(dir_.c_str(), "adm", 1);
    EXPECT_EQ(sra_com_statfilectl("none", 0, 3), 0);
    const std::string cur = tree_.path("perf/system/none.cur");
    auto lines = texts(trace_);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "File is none. file name = " + cur + ", errno = 2."), lines.end());

    const char *old = getenv("VTQ_INSTALL_DIR");
    // Copied because setenv may invalidate the pointer that getenv returned.
    std::string keep = old != nullptr ? old : "";
    setenv("VTQ_INSTALL_DIR", ("/" + std::string(2000, 'x')).c_str(), 1);
    EXPECT_EQ(sra_com_statfilectl("none", 0, 3), 1);
    setenv("VTQ_INSTALL_DIR", keep.c_str(), 1);
    lines = texts(trace_);
    ASSERT_FALSE(lines.empty());
    // rfind with position 0 tests for a prefix; what follows the bracket is left open.
    EXPECT_EQ(lines.back().rfind("xmllib_get_installpath() failed(", 0), 0u) << lines.back();
}

// The empty string passes, as it holds no character that is not a digit. A sign is not a digit,
// and null is refused.
TEST(LcomDigits, CheckDigit) {
    EXPECT_EQ(srm_util_check_digit("0123"), 0);
    EXPECT_EQ(srm_util_check_digit(""), 0);
    EXPECT_EQ(srm_util_check_digit("12a"), -1);
    EXPECT_EQ(srm_util_check_digit("-1"), -1);
    EXPECT_EQ(srm_util_check_digit(nullptr), -1);
}

}  // namespace
