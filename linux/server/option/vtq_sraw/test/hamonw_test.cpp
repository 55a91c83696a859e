// Framework pieces that the agent tests cannot show directly: the option
// check, the environment block, the /proc parent and child lookups (with a
// command name made to look like another parent) and the stop of a command.
#include <signal.h>
#include <strings.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hamonw.h"
#include "rc_blk.h"
#include "vtq_testsignal.h"

// The wrapper functions the framework calls; not used by these tests.
int hamonw_getprop(PHAMONW_INFO) { return 0; }
int hamonw_domonitor(PHAMONW_INFO) { return 0; }
int hamonw_execcmd(PHAMONW_INFO, const char *, int) { return 0; }
void hamonw_sigh(int) {}

namespace {

// Copies every entry out of the block, so the strings stay usable after the block is freed. The
// const_cast is there because blkstrhead() takes a non-const pointer, and the walk ends when
// blkstrnext() returns null.
std::vector<std::string> items(const char *blk) {
    std::vector<std::string> out;
    for (char *p = blkstrhead(const_cast<char *>(blk)); p != nullptr; p = blkstrnext(p)) out.emplace_back(p);
    return out;
}

// Each row is one command line and the expected return. Option words count in either case and
// order, the name must directly follow -n, and 31 characters are the longest name accepted: 32
// give HAMONW_ERR_OPTION.
TEST(HamonwOptions, Table) {
    struct Case {
        std::vector<std::string> args;
        int ret;
        std::string name;
    } cases[] = {
        {{"--monitor", "-n", "m1"}, 0, "m1"},
        {{"-N", "m1", "--MONITOR"}, 0, "m1"},
        {{"--monitor", "m1", "-n"}, HAMONW_ERR_OPTION, ""},
        {{"--monitor", "-n"}, HAMONW_ERR_OPTION, ""},
        {{"--monitor", "-n", std::string(31, 'a')}, 0, std::string(31, 'a')},
        {{"--monitor", "-n", std::string(32, 'a')}, HAMONW_ERR_OPTION, ""},
        {{"-x", "-n", "m1"}, HAMONW_ERR_OPTION, ""},
        {{"-n", "-m1", "--monitor"}, HAMONW_ERR_OPTION, ""},
    };
    for (auto &c : cases) {
        std::vector<std::string> words{"prog"};
        words.insert(words.end(), c.args.begin(), c.args.end());
        std::vector<char *> argv;
        // argv holds pointers into the strings of `words`, so `words` must not grow or change from
        // here on. The closing null is not part of the count passed on, as with the argv of main.
        for (auto &w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        char name[HAMONW_MONNAME_SIZE] = "";
        EXPECT_EQ(hamonw_ckopt(static_cast<int>(words.size()), argv.data(), name), c.ret) << words[1];
        // The name buffer is compared only after success; on an error its content is left open.
        if (c.ret == 0) {
            EXPECT_EQ(std::string(name), c.name);
        }
    }
}

// hamonw_mkenvblk() cuts cmdpath at its last slash and puts the rest in front of the old PATH
// value. "/vtqsraadmin" has its slash at position 0, so the directory is "/" and not empty. The
// name is matched without regard to case and written back as "PATH=", which is why the "path" row
// also expects capitals.
TEST(HamonwEnv, PathEntriesGetTheCommandsDirectoryFirst) {
    struct Case {
        const char *cmdpath;
        const char *path_name;  // how PATH is written in the environment
        std::string expect;
    } cases[] = {
        {"/opt/x/ha/sra/bin/vtqsraadmin", "PATH", "PATH=/opt/x/ha/sra/bin:/usr/bin:/bin"},
        {"/vtqsraadmin", "PATH", "PATH=/:/usr/bin:/bin"},
        {"/opt/x/bin/cmd", "path", "PATH=/opt/x/bin:/usr/bin:/bin"},
    };
    for (auto &c : cases) {
        // The block is built from this process's own environment, so the test has to change that.
        // The value is copied into a string first because the pointer from getenv() may not
        // outlive the unsetenv() and setenv() calls.
        std::string saved = getenv("PATH") != nullptr ? getenv("PATH") : "";
        unsetenv("PATH");
        setenv(c.path_name, "/usr/bin:/bin", 1);
        setenv("HAMONW_TEST_OTHER", "a=b", 1);
        HAMONW_INFO info{};
        snprintf(info.cmdpath, sizeof info.cmdpath, "%s", c.cmdpath);
        char *blk = hamonw_mkenvblk(&info);
        // PATH is put back before the first ASSERT, since a failing ASSERT leaves the function and
        // later tests would run with the changed value.
        unsetenv(c.path_name);
        setenv("PATH", saved.c_str(), 1);
        ASSERT_NE(blk, nullptr);
        auto v = items(blk);
        int paths = 0;
        bool other = false;
        for (auto &e : v) {
            if (strncasecmp(e.c_str(), "PATH=", 5) == 0) {
                ++paths;
                EXPECT_EQ(e, c.expect);
            }
            // The value contains a "=" itself: an entry other than PATH must arrive whole.
            if (e == "HAMONW_TEST_OTHER=a=b") other = true;
        }
        EXPECT_EQ(paths, 1) << c.cmdpath;
        EXPECT_TRUE(other);
        blkenvfree(blk);
    }
}

// Only an existing PATH entry is extended. Without one the command's directory is not added
// anywhere, so no entry may start with "PATH=".
TEST(HamonwEnv, NoPathStaysWithoutPath) {
    std::string saved = getenv("PATH") != nullptr ? getenv("PATH") : "";
    unsetenv("PATH");
    HAMONW_INFO info{};
    snprintf(info.cmdpath, sizeof info.cmdpath, "/a/b/c");
    char *blk = hamonw_mkenvblk(&info);
    setenv("PATH", saved.c_str(), 1);
    ASSERT_NE(blk, nullptr);
    for (auto &e : items(blk)) EXPECT_NE(e.rfind("PATH=", 0), 0u) << e;
    blkenvfree(blk);
}

// A process whose command name imitates the rest of a stat line: read by
// blank positions it would seem to be the child of `fake`.
TEST(HamonwProc, ParentIsReadAfterTheCommandName) {
    pid_t me = getpid();
    // With child 50 and parent 40 the stat line begins "50 () R 1 ) S 40". Counting blanks would
    // give 1 as the parent; searching from the last ')' gives 40. The six characters fit the
    // kernel's limit of 15 for a command name.
    std::string fake = ") R 1 ";
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        prctl(PR_SET_NAME, fake.c_str());
        pause();
        _exit(0);
    }
    // wait until the name is set
    for (int i = 0; i < 200; ++i) {
        char path[64];
        snprintf(path, sizeof path, "/proc/%d/comm", child);
        FILE *f = fopen(path, "r");
        char buf[64] = "";
        if (f != nullptr) {
            if (fgets(buf, sizeof buf, f) == nullptr) buf[0] = '\0';
            fclose(f);
        }
        // Only the start is compared because comm ends with a newline. The loop waits two seconds
        // at most (200 times 10 ms) and then goes on without failing by itself.
        if (std::string(buf).rfind(") R 1", 0) == 0) break;
        usleep(10 * 1000);
    }
    int ppid = 0;
    EXPECT_EQ(hamonw_getprcppid(child, &ppid), 0);
    EXPECT_EQ(ppid, me);
    int cpid = 0;
    // The scan returns the first process in name order whose parent matches, so this expects that
    // the test process has no other child at this moment.
    EXPECT_EQ(hamonw_getprccpid(me, &cpid), 0);
    EXPECT_EQ(cpid, child);
    EXPECT_EQ(hamonw_getprccpid(1, &cpid), 0);  // init has children; this is not one
    EXPECT_NE(cpid, child);
    // The number is above the highest pid Linux can assign, so opening its stat file fails and the
    // lookup reports HAMONW_ERR_PPID.
    EXPECT_EQ(hamonw_getprcppid(999999999, &ppid), HAMONW_ERR_PPID);
    vtq::test::signal_child(child, SIGKILL);
    // The child must be reaped before the next check: kill(pid, 0) still succeeds for a zombie,
    // and hamonw_pidw() would call it alive.
    waitpid(child, nullptr, 0);
    EXPECT_EQ(hamonw_pidw(child), HAMONW_ERR_NOPROC);
}

TEST(HamonwPrc, CommandRunsInItsOwnGroupAndIsStopped) {
    g_stopto = 2;
    pid_t pid = 0;
    // a shell that ignores SIGTERM: SIGKILL after g_stopto seconds
    ASSERT_EQ(prcfork("trap '' TERM; while :; do sleep 1; done", nullptr, &pid), 0);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(getpgid(pid), pid);
    EXPECT_EQ(hamonw_pidw(pid), 0);
    // With g_stopto 2, prckill() sends SIGTERM, polls twice with a second's sleep after each poll,
    // then sends SIGKILL and waits until the shell is reaped.
    prckill(pid);
    EXPECT_FALSE(vtq::test::pid_exists(pid));  // reaped, not a zombie
    // g_stopto 0: SIGKILL right after SIGTERM
    g_stopto = 0;
    ASSERT_EQ(prcfork("trap '' TERM; while :; do sleep 1; done", nullptr, &pid), 0);
    prckill(pid);
    EXPECT_FALSE(vtq::test::pid_exists(pid));
}

// prcfork() refuses a list of HAMONW_MAXENV entries or more before it starts anything, so exactly
// that many is the smallest count that fails.
TEST(HamonwPrc, TooManyEnvironmentEntries) {
    std::vector<char> blk(2, '\0');
    std::string all;
    for (int i = 0; i < HAMONW_MAXENV; ++i) {
        all += "V" + std::to_string(i) + "=x";
        all.push_back('\0');
    }
    // The extra null byte forms the empty string that ends the list.
    all.push_back('\0');
    pid_t pid = 0;
    EXPECT_EQ(prcfork("true", all.data(), &pid), HAMONW_ERR_MANYENV);
}

TEST(HamonwPrc, ShellQuoting) {
    char out[64];
    // Each single quote closes the quoted text, adds an escaped quote and opens it again; blanks,
    // ";" and "$(" stay as they are inside the quotes.
    ASSERT_EQ(hamonw_shquote("a b'c;$(x)", out, sizeof out), 0);
    EXPECT_STREQ(out, "'a b'\\''c;$(x)'");
    // Six characters, two quotes and the closing null need 9 bytes, one more than the 8 offered.
    EXPECT_EQ(hamonw_shquote("abcdef", out, 8), -1);
}

}  // namespace
