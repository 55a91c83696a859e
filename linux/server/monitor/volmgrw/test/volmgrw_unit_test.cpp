// The ZFS pool check of vtqvolmgrw, which the agent offers but does not
// call, run on its timed worker directly: `zpool` is a script first on PATH
// that records its arguments and prints a canned health line.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "volmgrw.h"
#include "vtq_testlog.h"
#include "vtq_testsignal.h"
#include "vtq_testtree.h"
#include "vtqlog.h"

namespace {

// Runs volmgrw_zfspool() against a scripted zpool and compares its return code, the status text it
// leaves in shmbuf, its log lines and the arguments the script received. The fixture puts the stub
// folder first on PATH, opens the log in the state that volmgrw_state() hands out and fills info_.
// A test then writes the script with zpool() before it calls the check. That state outlives a
// single check, so shmbuf has to be emptied wherever a later comparison expects no text.
std::string read_file(const std::string &p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class ZfsPool : public ::testing::Test {
protected:
    void SetUp() override {
        const char *path = getenv("PATH");
        old_path_ = path != nullptr ? path : "/usr/bin:/bin";
        // The old PATH stays behind the stub folder, because the stub itself still needs commands
        // such as sleep.
        setenv("PATH", (tree_.path("stub") + ":" + old_path_).c_str(), 1);
        MON_STATE *st = volmgrw_state();
        st->shmbuf[0] = '\0';
        ASSERT_EQ(log_init("volmgrw", &st->ploghandle, 32, 0, nullptr), 0);
        info_ = VOLMGRW_INFO{};
        std::snprintf(info_.devname, sizeof info_.devname, "%s", "pools/tank");
        info_.timeout = 20;
    }
    void TearDown() override {
        MON_STATE *st = volmgrw_state();
        log_term(st->ploghandle);
        // The state outlives the fixture, so the closed handle must not stay in it.
        st->ploghandle = nullptr;
        setenv("PATH", old_path_.c_str(), 1);
    }
    // The stub: records its arguments and pid, then runs `body`.
    void zpool(const std::string &body) {
        // "$*" joins the arguments with spaces into one line. The pid is written before the body
        // runs, so it can be read even when the body never finishes.
        tree_.write_file("stub/zpool",
                         "#!/bin/sh\n"
                         "printf '%s\\n' \"$*\" > " + tree_.path("work/args") + "\n"
                         "echo $$ > " + tree_.path("work/pid") + "\n" + body + "\n",
                         0755);
        // Without this, a stub that was never started would seem to have received the previous
        // run's arguments; read_file() gives "" for a missing file.
        std::remove(tree_.path("work/args").c_str());
    }
    std::vector<std::string> log() { return vtq::test::log_texts(tree_, "volmgrw"); }
    bool logged(const std::string &text) {
        for (auto &t : log())
            if (t == text) return true;
        return false;
    }
    std::string text() { return volmgrw_state()->shmbuf; }

    vtq::test::InstallTree tree_;
    std::string old_path_;
    VOLMGRW_INFO info_;
};

TEST_F(ZfsPool, TheFirstHealthLineDecides) {
    // status_text is compared as a prefix, while line must equal a whole log text. The last case
    // prints ONLINE and still expects 6: a good health line does not outweigh a command that was
    // killed.
    struct Case {
        const char *what, *stub;
        int result;
        std::string status_text, line;
    } cases[] = {
        {"online", "echo ONLINE", 0, "", "strcasecmp() OK."},
        {"online in any case, later lines ignored", "echo oNlInE; echo FAULTED", 0, "", "strcasecmp() OK."},
        {"degraded", "echo DEGRADED", 191, "ZFS pool pools/tank is DEGRADED !", "ZFS pool pools/tank is DEGRADED !"},
        {"another state", "echo FAULTED", 23, "Internal error. (status=23)",
         "ZFS pool pools/tank is invalid ! (status=FAULTED)"},
        {"a word that only begins like online", "echo ONLINE2", 23, "Internal error. (status=23)",
         "ZFS pool pools/tank is invalid ! (status=ONLINE2)"},
        {"the error output is no answer", "echo 'cannot open pool' >&2; exit 1", 20, "Internal error. (status=",
         "fgets() failed."},
        {"ended by a signal", "echo ONLINE; kill -9 $$", 6, "Internal error. (status=0)",
         "zpool list -H -o health tank failed. (ret=0)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        volmgrw_state()->shmbuf[0] = '\0';
        zpool(c.stub);
        EXPECT_EQ(volmgrw_zfspool(&info_), c.result);
        EXPECT_EQ(text().substr(0, c.status_text.size()), c.status_text);
        // An empty prefix matches whatever the buffer holds, so success needs this separate check
        // that nothing was written.
        if (c.status_text.empty()) EXPECT_EQ(text(), "");
        EXPECT_TRUE(logged(c.line)) << c.line;
        EXPECT_EQ(read_file(tree_.path("work/args")), "list -H -o health tank\n");
    }
    EXPECT_TRUE(logged("command:[ zpool list -H -o health tank ]"));
    EXPECT_TRUE(logged("Not TO(0)"));
}

TEST_F(ZfsPool, ThePoolNameIsOneArgumentNeverAShellLine) {
    zpool("echo ONLINE");
    // the last path element of that text is taken, as one argument
    std::snprintf(info_.devname, sizeof info_.devname, "%s", "pools/tank x;touch injected;$(touch injected)");
    EXPECT_EQ(volmgrw_zfspool(&info_), 0);
    EXPECT_EQ(read_file(tree_.path("work/args")), "list -H -o health tank x;touch injected;$(touch injected)\n");
    // The path is relative: a shell interpreting the name in this working directory would have
    // created the file here.
    EXPECT_NE(access("injected", F_OK), 0);
    // a name without a folder is taken whole
    std::snprintf(info_.devname, sizeof info_.devname, "%s", "tank");
    EXPECT_EQ(volmgrw_zfspool(&info_), 0);
    EXPECT_EQ(read_file(tree_.path("work/args")), "list -H -o health tank\n");
}

TEST_F(ZfsPool, NoZpoolCommandIsAnEmptyListing) {
    // PATH is replaced, not extended, so a zpool installed on the host cannot be found either.
    // TearDown() restores it.
    setenv("PATH", tree_.path("nothing-here").c_str(), 1);
    EXPECT_EQ(volmgrw_zfspool(&info_), 20);
    EXPECT_TRUE(logged("fgets() failed."));
}

TEST_F(ZfsPool, PastTheLimitTheCommandIsKilled) {
    zpool("sleep 60; echo ONLINE");
    info_.timeout = 3;
    EXPECT_EQ(volmgrw_zfspool(&info_), 7);
    EXPECT_EQ(text(), "Internal error. (status=7)");
    EXPECT_TRUE(logged("Timeout in internal process. (toflag=1)"));
    EXPECT_TRUE(logged("return(7)"));
    std::string pid = read_file(tree_.path("work/pid"));
    // std::stoi throws on an empty string, so the test has to stop here if the stub left no pid.
    ASSERT_FALSE(pid.empty());
    // killed with its process group (sleep included) and reaped by the worker
    for (int i = 0; i < 50 && vtq::test::pid_exists(std::stoi(pid)); ++i) usleep(100000);
    EXPECT_FALSE(vtq::test::pid_exists(std::stoi(pid)));

    // the next check runs as usual
    zpool("echo ONLINE");
    info_.timeout = 20;
    // The timeout text from the first check is still in the buffer.
    volmgrw_state()->shmbuf[0] = '\0';
    EXPECT_EQ(volmgrw_zfspool(&info_), 0);
}

}  // namespace
