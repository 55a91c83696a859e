// The user log as its readers meet it: lines written through log_cmdwrite are
// read back by a small reader that follows <install>/log/userlog.log.cur the
// way the log bridge does (position after the last complete line, a file
// created again read from its first line) and parses each line with the
// bridge's own conversions.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "log_test_util.h"
#include "vtq_testhelp.h"
#include "vtq_testtree.h"
#include "vtqlog.h"

using logtest::exists;
using logtest::file_size;
using logtest::read_file;
using logtest::read_lines;

namespace {

struct Dest {
    char slot[LOG_CMD_DESTNUM][LOG_CMD_DESTLEN];
    explicit Dest(const char *name) {
        std::memset(slot, 0, sizeof slot);
        std::snprintf(slot[0], LOG_CMD_DESTLEN, "%s", name);
    }
};

// One parsed user-log line, as the merge of the bridge takes it apart.
struct Parsed {
    std::string time;    // normalised "YYYY/MM/DD hh:mm:ss.mmm"
    std::string level;   // at most 5 characters
    std::string module;  // without brackets
    std::string text;    // after "]" and blanks
};

// The level test of the recording: "%*d/%*d/%*d %*d:%*d:%*d.%*d %*s %*s %5s%n"
// must give one field within the line.
bool parse_level(const std::string &line, std::string &level) {
    char lv[6] = {};
    int n = -1;
    int got = std::sscanf(line.c_str(), "%*d/%*d/%*d %*d:%*d:%*d.%*d %*s %*s %5s%n", lv, &n);
    if (got != 1 || n < 0 || static_cast<size_t>(n) > line.size()) return false;
    level = lv;
    return true;
}

// The merge's line parse: "%d/%d/%d %d:%d:%d.%d %*s %*s %5s [%31s%n", the
// module name's "]" either read with it or after blanks.
bool parse_line(const std::string &line, Parsed &out) {
    int y, mo, d, h, mi, s, ms, n = -1;
    char lv[6] = {}, mod[32] = {};
    int got = std::sscanf(line.c_str(), "%d/%d/%d %d:%d:%d.%d %*s %*s %5s [%31s%n", &y, &mo, &d, &h, &mi, &s, &ms,
                          lv, mod, &n);
    if (got < 9 || n < 0 || static_cast<size_t>(n) > line.size()) return false;
    size_t pos = static_cast<size_t>(n);
    size_t len = std::strlen(mod);
    if (len > 0 && mod[len - 1] == ']') {
        mod[len - 1] = '\0';
    } else {
        while (pos < line.size() && line[pos] == ' ') ++pos;
        if (pos >= line.size() || line[pos] != ']') return false;
        ++pos;
    }
    char ts[64];
    std::snprintf(ts, sizeof ts, "%04d/%02d/%02d %02d:%02d:%02d.%03d", y, mo, d, h, mi, s, ms);
    size_t start = pos;
    while (start < line.size() && (line[start] == ' ' || line[start] == '\t')) ++start;
    out = {ts, lv, mod, start < line.size() ? line.substr(start) : std::string()};
    return true;
}

// Follows the user log as the bridge does: keeps the file open and reads
// complete lines from the last position; once the file at the path is
// another one (created again by a rotation), the rest of the old file is
// read first and then the new one from its start.
class Follower {
public:
    explicit Follower(std::string path) : path_(std::move(path)) {}
    ~Follower() {
        if (fd_ >= 0) close(fd_);
    }
    std::vector<std::string> new_lines() {
        std::vector<std::string> out;
        if (fd_ >= 0) drain(out);
        struct stat now, held;
        if (stat(path_.c_str(), &now) != 0) return out;
        if (fd_ < 0 || fstat(fd_, &held) != 0 || held.st_ino != now.st_ino) {
            if (fd_ >= 0) close(fd_);
            fd_ = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
            pos_ = 0;
            if (fd_ >= 0) drain(out);
        }
        return out;
    }

private:
    void drain(std::vector<std::string> &out) {
        std::string data;
        char buf[4096];
        ssize_t n;
        off_t at = pos_;
        while ((n = pread(fd_, buf, sizeof buf, at)) > 0) {
            data.append(buf, static_cast<size_t>(n));
            at += n;
        }
        size_t from = 0;
        for (;;) {
            size_t nl = data.find('\n', from);
            if (nl == std::string::npos) break;
            out.push_back(data.substr(from, nl - from));
            from = nl + 1;
        }
        pos_ += static_cast<off_t>(from);  // a last line without its newline waits
    }

    std::string path_;
    int fd_ = -1;
    off_t pos_ = 0;
};

struct UserlogTest : ::testing::Test {
    vtq::test::InstallTree tree;
    void *h = nullptr;
    void SetUp() override { ASSERT_EQ(log_init("logcmd", &h, 4, 0, nullptr), 0); }
    void TearDown() override { log_term(h); }
    std::string cur() const { return tree.path("log/userlog.log.cur"); }
};

// Each level word a caller may pass becomes the level word the readers look
// for; only errors and worse are "ERROR", which starts the bridge's recording.
TEST_F(UserlogTest, LevelWordsAreTheOnesTheReadersLookFor) {
    struct Case {
        const char *given;
        const char *level;
    };
    const std::vector<Case> cases = {
        {"err", "ERROR"},  {"ERR", "ERROR"},  {"error", "ERROR"}, {"cri", "ERROR"}, {"crit", "ERROR"},
        {"ale", "ERROR"},  {"emerg", "ERROR"}, {"war", "WARN"},   {"WARNING", "WARN"}, {"inf", "INFO"},
        {"INFO", "INFO"},  {"notice", "INFO"}, {"deb", "DEBUG"},  {"x", "INFO"},
    };
    Follower f(cur());
    const std::string short_host = vtq::test::host_name();
    Dest d("userlog");
    for (const auto &c : cases) {
        std::string msg = std::string("disk full on ") + c.given + " %s %d";
        ASSERT_EQ(log_cmdwrite(h, d.slot, c.given, 42, msg.c_str()), 0) << c.given;
        auto lines = f.new_lines();
        ASSERT_EQ(lines.size(), 1u) << c.given;
        std::string level;
        ASSERT_TRUE(parse_level(lines[0], level)) << lines[0];
        EXPECT_EQ(level, c.level) << c.given;
        // the recording's error test: the first five characters are "ERROR"
        EXPECT_EQ(level.compare(0, 5, "ERROR") == 0, std::string(c.level) == "ERROR") << c.given;
        Parsed p;
        ASSERT_TRUE(parse_line(lines[0], p)) << lines[0];
        EXPECT_EQ(p.level, c.level);
        EXPECT_EQ(p.module, "logcmd");
        EXPECT_EQ(p.text, msg);
        EXPECT_EQ(p.time, lines[0].substr(0, 23));
        // the two words the merge replaces: the host and the event id
        EXPECT_EQ(lines[0].substr(24, short_host.size() + 4), short_host + " 42 ") << lines[0];
    }
}

// Long module names, messages of the greatest length with line breaks and
// no handle at all still give lines the merge can take apart.
TEST_F(UserlogTest, EveryLineParsesWhateverTheCallerHands) {
    Follower f(cur());
    Dest d("userlog");
    void *longmod = nullptr;
    const std::string modname(40, 'm');
    ASSERT_EQ(log_init(modname.c_str(), &longmod, 4, 0, nullptr), 0);
    std::string big(LOG_CMD_MSGMAX, 'b');
    big[100] = '\n';
    big[200] = '\r';
    ASSERT_EQ(log_cmdwrite(longmod, d.slot, "ERR", 0, big.c_str()), 0);
    ASSERT_EQ(log_cmdwrite(nullptr, d.slot, "INFO", 0, "12 : no handle"), 0);
    ASSERT_EQ(log_cmdwrite(h, d.slot, "inf", 0, ""), 0);
    log_term(longmod);
    auto lines = f.new_lines();
    ASSERT_EQ(lines.size(), 3u);
    Parsed p;
    ASSERT_TRUE(parse_line(lines[0], p)) << lines[0];
    EXPECT_EQ(p.module, modname.substr(0, LOG_USERLOG_MODMAX));
    EXPECT_EQ(p.level, "ERROR");
    std::string flat = big;
    flat[100] = flat[200] = ' ';
    EXPECT_EQ(p.text, flat);
    ASSERT_TRUE(parse_line(lines[1], p)) << lines[1];
    EXPECT_EQ(p.module, "-");
    EXPECT_EQ(p.text, "12 : no handle");
    ASSERT_TRUE(parse_line(lines[2], p)) << lines[2];
    EXPECT_EQ(p.text, "");
}

// The user log is rotated to userlog.log.pre: the follower finds the new
// file and reads it from its first line, nothing is lost or doubled, the
// older lines stay in .pre, and a second rotation replaces .pre.
TEST_F(UserlogTest, RotationKeepsThePreviousFileAndTheFollowerLosesNothing) {
    Follower f(cur());
    Dest d("userlog");
    const std::string pad(400, 'p');
    std::vector<int> seen;
    int n = 0;
    auto write_until = [&](auto done) {
        while (!done()) {
            ASSERT_EQ(log_cmdwrite(h, d.slot, n % 7 == 0 ? "err" : "inf", 0,
                                   ("seq " + std::to_string(n) + " " + pad).c_str()),
                      0);
            ++n;
            if (n % 50 == 0)
                for (const auto &line : f.new_lines()) {
                    Parsed p;
                    ASSERT_TRUE(parse_line(line, p)) << line;
                    seen.push_back(std::stoi(p.text.substr(4)));
                }
            ASSERT_LT(n, 20000);
        }
    };
    const std::string pre = tree.path("log/userlog.log.pre");
    write_until([&] { return exists(pre); });
    const int first_rotation = n;
    auto ino_of = [](const std::string &path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? st.st_ino : ino_t(0);
    };
    const ino_t first_pre = ino_of(pre);
    write_until([&] { return ino_of(pre) != first_pre; });
    for (const auto &line : f.new_lines()) {
        Parsed p;
        ASSERT_TRUE(parse_line(line, p)) << line;
        seen.push_back(std::stoi(p.text.substr(4)));
    }
    // every line once, in order, although the follower only looked now and then
    ASSERT_EQ(seen.size(), static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) ASSERT_EQ(seen[i], i);
    EXPECT_GT(first_rotation, 1000);  // rotated only when full
    EXPECT_LE(file_size(pre), LOG_DEFAULT_SIZE);
    EXPECT_LE(file_size(cur()), LOG_DEFAULT_SIZE);
    // .pre holds the run just before .cur's first line
    auto pl = read_lines(pre), cl = read_lines(cur());
    Parsed last_pre, first_cur;
    ASSERT_TRUE(parse_line(pl.back(), last_pre));
    ASSERT_TRUE(parse_line(cl.front(), first_cur));
    EXPECT_EQ(std::stoi(last_pre.text.substr(4)) + 1, std::stoi(first_cur.text.substr(4)));
    EXPECT_FALSE(exists(tree.path("log/userlog.log.cur.1")));
    EXPECT_FALSE(exists(tree.path("log/userlog.log")));
}

}  // namespace
