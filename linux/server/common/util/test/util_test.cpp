// Shared utilities: double-NUL lists and child processes.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "rc_blk.h"
#include "rc_prc.h"
#include "rc_utillog.h"
#include "vtq_testsignal.h"
#include "vtq_testlog.h"

extern char **environ;

namespace {

// Collected log lines of the module.
constexpr auto sink = vtq::test::collect_log_line;
std::vector<std::string> take_log() { return vtq::test::take_collected_log(); }

// A block from its items (as raw bytes, so the list can be compared).
std::string block(const std::vector<std::string> &items) {
    std::string b;
    for (auto &s : items) {
        b += s;
        b += '\0';
    }
    b += '\0';
    if (items.empty()) b += '\0';
    return b;
}

std::vector<std::string> items(char *blk) {
    std::vector<std::string> v;
    for (char *p = blkstrhead(blk); p != nullptr; p = blkstrnext(p)) v.push_back(p);
    return v;
}

class CmnUtil : public ::testing::Test {
protected:
    void SetUp() override {
        rc_common_set_log(sink);
        take_log();
        rc_nomem_retry = 0;
        rc_nomem_interval = 0;
    }
    void TearDown() override { rc_common_set_log(nullptr); }
};

// ---- lists ------------------------------------------------------------------

struct ListCase {
    std::vector<std::string> list;
    int num;
    int size;
};

TEST_F(CmnUtil, ListWalkCountAndSize) {
    const ListCase cases[] = {
        {{}, 0, 2},
        {{"a"}, 1, 3},
        {{"abc", "d"}, 2, 7},
        {{"x", "yy", "zzz"}, 3, 10},
    };
    for (const auto &c : cases) {
        std::string b = block(c.list);
        SCOPED_TRACE(testing::Message() << "items " << c.list.size());
        EXPECT_EQ(blkstrnum(b.data()), c.num);
        EXPECT_EQ(blksize(b.data()), c.size);
        EXPECT_EQ(items(b.data()), c.list);
        if (c.list.empty()) {
            EXPECT_EQ(blkstrhead(b.data()), nullptr);
        }
    }
}

TEST_F(CmnUtil, ListFindsFirstEqualItemOnly) {
    std::string b = block({"fip", "disk", "fi", "disk"});
    struct {
        const char *want;
        long offset;  // -1: not found
    } cases[] = {{"disk", 4}, {"fi", 9}, {"fip", 0}, {"f", -1}, {"disks", -1}, {"", -1}};
    for (auto &c : cases) {
        char *p = blkstrcmp(b.data(), c.want);
        if (c.offset < 0)
            EXPECT_EQ(p, nullptr) << c.want;
        else
            EXPECT_EQ(p - b.data(), c.offset) << c.want;
    }
    std::string empty = block({});
    EXPECT_EQ(blkstrcmp(empty.data(), "a"), nullptr);
}

TEST_F(CmnUtil, AppendToEmptyListGivesItemAndTwoNuls) {
    char buf[3] = {0, 0, 'x'};
    ASSERT_EQ(blkstrcat(buf, sizeof buf, "a"), 0);
    EXPECT_EQ(std::string(buf, 3), std::string("a\0\0", 3));
}

struct CatCase {
    std::vector<std::string> start;
    const char *add;
    size_t room;  // buffer size handed to blkstrcat
    int ret;
    std::vector<std::string> after;
};

TEST_F(CmnUtil, AppendNeverWritesPastTheBuffer) {
    const CatCase cases[] = {
        {{}, "a", 3, 0, {"a"}},
        {{}, "ab", 3, -1, {}},                 // needs 4 bytes
        {{"a"}, "bc", 6, 0, {"a", "bc"}},      // exactly fits: a0 bc0 0
        {{"a"}, "bc", 5, -1, {"a"}},           // one byte short
        {{"one", "two"}, "3", 11, 0, {"one", "two", "3"}},
        {{"one", "two"}, "", 9, 0, {"one", "two"}},  // an empty item adds nothing
        {{"abc"}, "d", 4, -1, {"abc"}},        // list does not even end within the size
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "add '" << c.add << "' room " << c.room);
        std::string start = block(c.start);
        // guard bytes after the room handed over must stay untouched
        std::vector<char> buf(c.room + 8, '#');
        std::memcpy(buf.data(), start.data(), std::min(start.size(), c.room));
        EXPECT_EQ(blkstrcat(buf.data(), c.room, c.add), c.ret);
        for (size_t i = c.room; i < buf.size(); ++i) ASSERT_EQ(buf[i], '#') << "byte " << i;
        if (start.size() <= c.room) {
            EXPECT_EQ(items(buf.data()), c.after);
        }
    }
}

TEST_F(CmnUtil, AppendFindsTheEndOfAnUnterminatedListWithinTheSize) {
    // "abc" with no NUL at all inside the 3 bytes handed over
    char buf[4] = {'a', 'b', 'c', '#'};
    EXPECT_EQ(blkstrcat(buf, 3, "d"), -1);
    EXPECT_EQ(std::string(buf, 4), "abc#");
}

TEST_F(CmnUtil, CopyChecksTheDestinationSize) {
    std::string src = block({"ab", "c"});  // 6 bytes
    std::vector<char> dst(8, '#');
    EXPECT_EQ(blkcpy(dst.data(), 5, src.data()), -1);
    EXPECT_EQ(dst[0], '#');
    ASSERT_EQ(blkcpy(dst.data(), 6, src.data()), 0);
    EXPECT_EQ(std::string(dst.data(), 6), src);
    EXPECT_EQ(dst[6], '#');
    std::string empty = block({});
    ASSERT_EQ(blkcpy(dst.data(), 2, empty.data()), 0);
    EXPECT_EQ(blksize(dst.data()), 2);
}

TEST_F(CmnUtil, EnvironmentBlockFollowsEnvironmentOrder) {
    std::vector<std::string> saved;
    for (char **e = environ; *e; ++e) saved.push_back(*e);
    clearenv();
    char *blk = blkenvalloc();
    ASSERT_NE(blk, nullptr);
    EXPECT_EQ(blksize(blk), 2);
    EXPECT_EQ(blkstrnum(blk), 0);
    blkenvfree(blk);

    setenv("B_FIRST", "1", 1);
    setenv("A_SECOND", "x=y", 1);
    blk = blkenvalloc();
    ASSERT_NE(blk, nullptr);
    EXPECT_EQ(items(blk), (std::vector<std::string>{"B_FIRST=1", "A_SECOND=x=y"}));
    blkenvfree(blk);

    clearenv();
    for (auto &s : saved) putenv(strdup(s.c_str()));
}

// ---- child processes ----------------------------------------------------------

int wait_exit(pid_t pid) {
    int st = 0;
    EXPECT_EQ(waitpid(pid, &st, 0), pid);
    return st;
}

std::string read_all(int fd) {
    std::string s;
    char buf[256];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, n);
    return s;
}

TEST_F(CmnUtil, ForkRunsTheShellWithTheGivenEnvironment) {
    char tmpl[] = "/tmp/prcforkXXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    std::string env = block({"FOO=bar baz", "PATH=/usr/bin:/bin"});
    std::string cmd = std::string("echo \"$FOO|$HOME\" > ") + tmpl;
    pid_t pid = 0;
    ASSERT_EQ(prcfork(cmd.c_str(), env.data(), &pid), 0);
    ASSERT_GT(pid, 0);
    int st = wait_exit(pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    std::ifstream in(tmpl);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "bar baz|");  // HOME not inherited
    unlink(tmpl);
    auto log = take_log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "fork(" + std::to_string(pid) + "," + cmd + ") OK");
}

TEST_F(CmnUtil, ForkRefusesAnEnvironmentOf512Items) {
    for (int n : {511, 512}) {
        std::vector<std::string> vars;
        for (int i = 0; i < n; ++i) vars.push_back("V" + std::to_string(i) + "=1");
        std::string env = block(vars);
        pid_t pid = 0;
        errno = 0;
        int ret = prcfork("exit 3", env.data(), &pid);
        if (n == 511) {
            ASSERT_EQ(ret, 0);
            int st = wait_exit(pid);
            EXPECT_EQ(WEXITSTATUS(st), 3);
        } else {
            EXPECT_EQ(ret, -1);
            EXPECT_EQ(errno, ENOMEM);
            auto log = take_log();
            ASSERT_FALSE(log.empty());
            EXPECT_EQ(log.back(), "too many envs(512).");
        }
    }
}

TEST_F(CmnUtil, ChildLeadsItsOwnProcessGroup) {
    pid_t pid = 0;
    ASSERT_EQ(prcfork("exec sleep 5", nullptr, &pid), 0);
    pid_t pg = -1;
    for (int i = 0; i < 200 && pg != pid; ++i) {
        pg = getpgid(pid);
        usleep(10000);
    }
    EXPECT_EQ(pg, pid);
    vtq::test::signal_child(pid, SIGKILL);
    wait_exit(pid);
}

TEST_F(CmnUtil, SiginitResetsIgnoredSignalsInTheChild) {
    struct sigaction ign {}, old{};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGUSR1, &ign, &old);
    for (bool siginit : {false, true}) {
        pid_t pid = 0;
        const char *cmd = "kill -USR1 $$; exit 0";
        ASSERT_EQ(siginit ? prcfork_siginit(cmd, nullptr, &pid) : prcfork(cmd, nullptr, &pid), 0);
        int st = wait_exit(pid);
        if (siginit) {
            EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGUSR1);
        } else {
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
        }
    }
    sigaction(SIGUSR1, &old, nullptr);
}

TEST_F(CmnUtil, PipeStderrHandsOutTheChildsErrorOutput) {
    pid_t pid = 0;
    int errfd = -1;
    ASSERT_EQ(prcfork_pipestderr("echo out; echo 'err line' >&2", nullptr, &pid, &errfd), 0);
    ASSERT_GE(errfd, 0);
    EXPECT_EQ(read_all(errfd), "err line\n");
    close(errfd);
    wait_exit(pid);
}

// Waits at most `secs` for the child; on time-out kills and reaps it and
// answers -1, so a child that stalls fails the test instead of hanging it.
int wait_bounded(pid_t pid, int secs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
    for (;;) {
        int st = 0;
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) return st;
        if (r < 0) return -2;
        if (std::chrono::steady_clock::now() >= end) {
            vtq::test::signal_child_group(pid, SIGKILL);
            vtq::test::signal_child(pid, SIGKILL);
            waitpid(pid, &st, 0);
            return -1;
        }
        usleep(10000);
    }
}

// Reads fd to its end within `secs`; what came so far on time-out.
std::string read_bounded(int fd, int secs, bool *complete) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
    std::string s;
    std::vector<char> buf(65536);
    *complete = false;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return s;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        ssize_t n = read(fd, buf.data(), buf.size());
        if (n > 0) {
            s.append(buf.data(), static_cast<size_t>(n));
        } else if (n == 0) {
            *complete = true;
            return s;
        } else if (errno != EINTR) {
            return s;
        }
    }
}

// What "seq 1 n" prints.
std::string seq_text(int n) {
    std::string s;
    for (int i = 1; i <= n; ++i) s += std::to_string(i) + "\n";
    return s;
}

// got is text with pieces dropped: runs of text in order, each gap marked
// by a line "[... N bytes dropped ...]" (after a newline put in when the run
// before it ends inside a line), all adding up to text. Answers the runs.
std::vector<std::string> expect_runs_and_markers(const std::string &got, const std::string &text) {
    struct Piece {
        std::string run;
        size_t dropped_after = 0;
    };
    std::vector<Piece> pieces;
    const std::string open = "[... ", close = " bytes dropped ...]\n";
    for (size_t at = 0;;) {
        size_t m = got.find(open, at);
        if (m == std::string::npos) {
            pieces.push_back({got.substr(at), 0});
            break;
        }
        size_t e = got.find(close, m);
        if (e == std::string::npos) {
            ADD_FAILURE() << "marker without its end";
            return {};
        }
        pieces.push_back({got.substr(at, m - at), std::stoul(got.substr(m + open.size(), e - m - open.size()))});
        at = e + close.size();
    }
    // A run before a marker that ends in a newline may owe it to the marker:
    // the reading that lets the next run follow on is the right one.
    std::vector<std::string> runs;
    size_t pos = 0;
    for (size_t i = 0; i < pieces.size(); ++i) {
        std::string run = pieces[i].run;
        if (i + 1 < pieces.size() && !run.empty() && run.back() == '\n') {
            const std::string &next = pieces[i + 1].run;
            size_t probe = std::min<size_t>(next.size(), 64);
            size_t after = pos + run.size() - 1 + pieces[i].dropped_after;
            if (text.compare(pos, run.size() - 1, run, 0, run.size() - 1) == 0 &&
                text.compare(after, probe, next, 0, probe) == 0)
                run.pop_back();
        }
        EXPECT_TRUE(text.compare(pos, run.size(), run) == 0) << "run " << i << " at " << pos;
        pos += run.size() + pieces[i].dropped_after;
        runs.push_back(run);
    }
    EXPECT_EQ(pos, text.size());
    return runs;
}

// A script writing far more than a pipe holds to stderr: the caller may wait
// for it first and read afterwards, or read first; either way the child
// ends and nothing within the bound is lost (the whole store then sits in
// the library while the caller waits). Beyond the bound the first and the
// last bytes arrive with a marker between them.
TEST_F(CmnUtil, PipeStderrNeitherStallsTheChildNorLosesOutputWithinTheBound) {
    const std::string mib = seq_text(200000).substr(0, RC_PRCFORK_ERRKEEP);
    const std::string big = seq_text(1000000);  // ~6.9 MB
    struct Case {
        const char *name;
        const char *cmd;
        bool wait_first;
        const std::string *expect;  // exact text, or null: beyond the bound
    } cases[] = {
        {"1 MiB, wait then read", "seq 1 200000 | head -c 1048576 >&2", true, &mib},
        {"1 MiB, read then wait", "seq 1 200000 | head -c 1048576 >&2", false, &mib},
        {"7 MB, read then wait", "seq 1 1000000 >&2", false, nullptr},
        {"7 MB, wait then read", "seq 1 1000000 >&2", true, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        pid_t pid = 0;
        int errfd = -1;
        ASSERT_EQ(prcfork_pipestderr(c.cmd, nullptr, &pid, &errfd), 0);
        ASSERT_GE(errfd, 0);
        EXPECT_TRUE(fcntl(errfd, F_GETFD) & FD_CLOEXEC);
        int st = 0;
        bool complete = false;
        std::string got;
        if (c.wait_first) {
            st = wait_bounded(pid, 30);
            got = read_bounded(errfd, 30, &complete);
        } else {
            got = read_bounded(errfd, 30, &complete);
            st = wait_bounded(pid, 30);
        }
        close(errfd);
        EXPECT_TRUE(complete);
        ASSERT_GE(st, 0) << "the child did not end";
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
        if (c.expect != nullptr) {
            EXPECT_EQ(got.size(), c.expect->size());
            EXPECT_TRUE(got == *c.expect);
        } else {
            // A reader that falls behind by more than the store loses
            // middles; one that waited for the end loses one middle and
            // gets the first and the last halves of the store.
            auto runs = expect_runs_and_markers(got, big);
            if (c.wait_first) {
                ASSERT_EQ(runs.size(), 2u);
                EXPECT_GE(runs[0].size(), static_cast<size_t>(RC_PRCFORK_ERRKEEP / 2));
                EXPECT_EQ(runs[1].size(), static_cast<size_t>(RC_PRCFORK_ERRKEEP - RC_PRCFORK_ERRKEEP / 2));
            }
        }
    }
}

// The caller closes the descriptor at once: the script still writes all of
// its error output and ends normally, and the caller gets no SIGPIPE (the
// test process would end by it).
TEST_F(CmnUtil, PipeStderrCallerMayCloseEarly) {
    pid_t pid = 0;
    int errfd = -1;
    ASSERT_EQ(prcfork_pipestderr("seq 1 300000 >&2 && exit 7", nullptr, &pid, &errfd), 0);
    close(errfd);
    int st = wait_bounded(pid, 30);
    ASSERT_GE(st, 0) << "the child did not end";
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 7) << st;
}

// A descriptor of the caller without close-on-exec is not open in the
// script, and the script's stderr is not the caller's.
TEST_F(CmnUtil, ChildrenKeepNoOtherDescriptor) {
    int fd = open("/dev/null", O_RDONLY);  // no O_CLOEXEC
    ASSERT_GE(fd, 3);
    std::string cmd = "test -e /proc/$$/fd/" + std::to_string(fd);
    for (int kind = 0; kind < 3; ++kind) {
        SCOPED_TRACE(kind);
        pid_t pid = 0;
        int errfd = -1;
        int r = kind == 0   ? prcfork(cmd.c_str(), nullptr, &pid)
                : kind == 1 ? prcfork_siginit(cmd.c_str(), nullptr, &pid)
                            : prcfork_pipestderr(cmd.c_str(), nullptr, &pid, &errfd);
        ASSERT_EQ(r, 0);
        int st = wait_bounded(pid, 30);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st;
        if (errfd >= 0) close(errfd);
    }
    close(fd);
}

TEST_F(CmnUtil, KillStopsAChildThatIgnoresSigterm) {
    pid_t pid = 0;
    ASSERT_EQ(prcfork("trap '' TERM; while :; do sleep 0.1; done", nullptr, &pid), 0);
    usleep(300000);  // let the shell set its trap
    take_log();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(prckill(pid), 0);
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(secs, 3);
    auto log = take_log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "kill(" + std::to_string(pid) + ",SIGKILL) success.");
    EXPECT_FALSE(vtq::test::pid_exists(pid));  // reaped
}

TEST_F(CmnUtil, KillOfAWillingChildIsQuickAndNeverSignalsGroups) {
    pid_t pid = 0;
    ASSERT_EQ(prcfork("exec sleep 30", nullptr, &pid), 0);
    usleep(100000);
    EXPECT_EQ(prckill(pid), 0);
    auto log = take_log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "kill(" + std::to_string(pid) + ",SIGTERM) success.");
    EXPECT_EQ(prckill(0), -1);
    EXPECT_EQ(prckill(-1), -1);
}

}  // namespace
