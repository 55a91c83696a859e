// Common helpers: double-NUL lists, trimming, realloc, thread start, child
// processes, failover reason texts.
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
#include "vtq_testsignal.h"

extern char **environ;

// A refused huge allocation must answer NULL under AddressSanitizer too.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

// Collected log lines of the module.
std::mutex g_mu;
std::vector<std::string> g_log;
void sink(int level, int line, const char *func, const char *text) {
    std::lock_guard<std::mutex> lk(g_mu);
    g_log.push_back(text);
}
std::vector<std::string> take_log() {
    std::lock_guard<std::mutex> lk(g_mu);
    auto v = g_log;
    g_log.clear();
    return v;
}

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

class IbsvCommon : public ::testing::Test {
protected:
    void SetUp() override {
        rc_common_set_log(sink);
        take_log();
        rc_nomem_retry = 0;
        rc_nomem_interval = 0;
        rc_thread_stacksz = 0;
    }
    void TearDown() override { rc_common_set_log(nullptr); }
};

// ---- lists ------------------------------------------------------------------

struct ListCase {
    std::vector<std::string> list;
    int num;
    int size;
};

TEST_F(IbsvCommon, ListWalkCountAndSize) {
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

TEST_F(IbsvCommon, ListFindsFirstEqualItemOnly) {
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

TEST_F(IbsvCommon, AppendToEmptyListGivesItemAndTwoNuls) {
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

TEST_F(IbsvCommon, AppendNeverWritesPastTheBuffer) {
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

TEST_F(IbsvCommon, AppendFindsTheEndOfAnUnterminatedListWithinTheSize) {
    // "abc" with no NUL at all inside the 3 bytes handed over
    char buf[4] = {'a', 'b', 'c', '#'};
    EXPECT_EQ(blkstrcat(buf, 3, "d"), -1);
    EXPECT_EQ(std::string(buf, 4), "abc#");
}

TEST_F(IbsvCommon, CopyChecksTheDestinationSize) {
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

TEST_F(IbsvCommon, EnvironmentBlockFollowsEnvironmentOrder) {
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

// ---- rc_cutspace ------------------------------------------------------------

TEST_F(IbsvCommon, CutspaceTable) {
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
        std::vector<char> buf(c.in.begin(), c.in.end());
        buf.push_back('\0');
        EXPECT_EQ(rc_cutspace(buf.data()), 0);
        EXPECT_EQ(std::string(buf.data()), c.out) << "input length " << c.in.size();
    }
    EXPECT_EQ(rc_cutspace(nullptr), 0);
}

// ---- rc_realloc ---------------------------------------------------------------

TEST_F(IbsvCommon, ReallocGrowsAndKeepsContent) {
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
    void *q = rc_realloc(p, static_cast<size_t>(1) << 62);
    EXPECT_EQ(q, nullptr);
    auto log = take_log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].rfind("realloc(", 0), 0u);
}

// ---- rc_pthread_create --------------------------------------------------------

void *noop(void *) { return nullptr; }

TEST_F(IbsvCommon, ThreadStartsWithAndWithoutAttributes) {
    pthread_t th;
    ASSERT_EQ(rc_pthread_create(&th, nullptr, noop, nullptr), 0);
    pthread_join(th, nullptr);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    rc_thread_stacksz = 256 * 1024;
    ASSERT_EQ(rc_pthread_create(&th, &attr, noop, nullptr), 0);
    pthread_join(th, nullptr);
    size_t sz = 0;
    pthread_attr_getstacksize(&attr, &sz);
    EXPECT_EQ(sz, 256u * 1024);
    pthread_attr_destroy(&attr);
}

TEST_F(IbsvCommon, ThreadStartFailureRetriesThenGivesTheError) {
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
        take_log();
        int ret = rc_pthread_create(&th, &attr, noop, nullptr);
        pthread_attr_destroy(&attr);
        EXPECT_NE(ret, 0);
        std::vector<std::string> got;
        for (auto &l : take_log())
            if (l.rfind("pthread_create", 0) == 0) got.push_back(l);
        ASSERT_EQ(got.size(), c.prefixes.size());
        for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].rfind(c.prefixes[i], 0), 0u) << got[i];
    }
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

TEST_F(IbsvCommon, ForkRunsTheShellWithTheGivenEnvironment) {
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

TEST_F(IbsvCommon, ForkRefusesAnEnvironmentOf512Items) {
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

TEST_F(IbsvCommon, ChildLeadsItsOwnProcessGroup) {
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

TEST_F(IbsvCommon, SiginitResetsIgnoredSignalsInTheChild) {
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

TEST_F(IbsvCommon, PipeStderrHandsOutTheChildsErrorOutput) {
    pid_t pid = 0;
    int errfd = -1;
    ASSERT_EQ(prcfork_pipestderr("echo out; echo 'err line' >&2", nullptr, &pid, &errfd), 0);
    ASSERT_GE(errfd, 0);
    EXPECT_EQ(read_all(errfd), "err line\n");
    close(errfd);
    wait_exit(pid);
}

TEST_F(IbsvCommon, KillStopsAChildThatIgnoresSigterm) {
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

TEST_F(IbsvCommon, KillOfAWillingChildIsQuickAndNeverSignalsGroups) {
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

// ---- event-log command --------------------------------------------------------

class IbsvCmdelog : public IbsvCommon {
protected:
    void SetUp() override {
        IbsvCommon::SetUp();
        char tmpl[] = "/tmp/cmdelogXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        script_ = dir_ + "/elogcmd";
        std::ofstream(script_) << "#!/bin/sh\necho \"$0 $*\" >> " << dir_ << "/args\nsleep ${ELOG_SLEEP:-0}\n";
        chmod(script_.c_str(), 0755);
        std::snprintf(rc_elog_path, sizeof rc_elog_path, "%s", script_.c_str());
        std::snprintf(rc_elog_arcpath, sizeof rc_elog_arcpath, "%s", "/var/arc dir");
        rc_elog_rotate = 3;
        rc_elog_pattern = 3;
        rc_elog_reset = 0;
        rc_elog_clock = 0;
        rc_tckconf = sysconf(_SC_CLK_TCK);
    }
    void TearDown() override {
        unsetenv("ELOG_SLEEP");
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        IbsvCommon::TearDown();
    }
    // Waits until the log holds `text`.
    bool wait_line(const std::string &text, int ms) {
        for (int i = 0; i <= ms / 20; ++i) {
            {
                std::lock_guard<std::mutex> lk(g_mu);
                for (auto &l : g_log)
                    if (l.rfind(text, 0) == 0) return true;
            }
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

TEST_F(IbsvCmdelog, RunsTheCommandWithItsArgumentVector) {
    ASSERT_EQ(rc_cmdelog(), 0);
    ASSERT_TRUE(wait_line("ELOG: waitpid(pid:", 5000));
    // $0 of a script run by path is the path; the options follow in order
    EXPECT_EQ(args(), std::vector<std::string>{script_ + " -t rc -o /var/arc dir -r 3 -l -d"});
    EXPECT_TRUE(wait_line("cmdelog thread initialized", 10));
    rc_elog_pattern = 2;
    rc_elog_clock = 0;
    take_log();
    ASSERT_EQ(rc_cmdelog(), 0);
    ASSERT_TRUE(wait_line("ELOG: waitpid(pid:", 5000));
    EXPECT_EQ(args().back(), script_ + " -t rc -o /var/arc dir -r 3 -d");
}

TEST_F(IbsvCmdelog, OneRunAtATimeAndNotTooOften) {
    setenv("ELOG_SLEEP", "2", 1);
    ASSERT_EQ(rc_cmdelog(), 0);
    ASSERT_TRUE(wait_line("ELOG: fork(", 2000));
    // a second run while the first is still running starts nothing
    rc_elog_clock = 0;
    EXPECT_EQ(rc_cmdelog(), 0);
    EXPECT_TRUE(wait_line("cmdelog thread is already running", 2000));
    // too soon after the last run: refused
    rc_elog_reset = 60;
    EXPECT_EQ(rc_cmdelog(), 1);
    EXPECT_TRUE(wait_line("ignore:cur=", 10));
    ASSERT_TRUE(wait_line("ELOG: waitpid(pid:", 5000));
    EXPECT_EQ(args().size(), 1u);
}

// ---- failover reason texts ----------------------------------------------------

TEST_F(IbsvCommon, FailoverReasonTexts) {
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
    std::memset(small, '#', sizeof small);
    rc_make_msg_anm(1, 0, 0, 0, 5, small);
    EXPECT_STREQ(small, "the ");
    EXPECT_EQ(small[5], '#');
}

}  // namespace
