// The command runners of vtqrstd with fake commands: the waiting runner
// (exit codes, signals, a program that cannot run, descriptors the command
// must not get) and the output-capturing runner of backup and restore
// (status texts, cleaning, long and chatty output, time-outs with and
// without a command that ignores SIGTERM, always reaped).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "rstd.h"
#include "vtq_testtree.h"
#include "vtq_testsignal.h"

namespace {

using vtq::test::InstallTree;

// A fake command: records its arguments (one per line) in <name>.args and
// its pid in <name>.pid beside itself, then runs <name>.run when present.
const char kFake[] =
    "#!/bin/sh\n"
    "dir=$(dirname \"$0\"); name=$(basename \"$0\")\n"
    "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$dir/$name.args\"\n"
    "echo $$ > \"$dir/$name.pid\"\n"
    "if [ -f \"$dir/$name.run\" ]; then . \"$dir/$name.run\"; fi\n"
    "exit 0\n";

// A file that does not exist reads as "", so a fake that never ran shows up as empty arguments or
// as pid 0.
std::string slurp(const std::string &p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whether pid is gone (reaped); a zombie still exists.
bool gone(pid_t pid) { return pid > 0 && !vtq::test::pid_exists(pid); }

// Sets up the command record before each test and ends it afterwards, with a fresh install tree
// for the fakes.
class Runner : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(rstd_cmdinfo_init(), 0); }
    void TearDown() override { rstd_cmdinfo_term(); }

    // Writes the fake and returns its path. An empty run writes no .run file but does not remove
    // one from an earlier call with the same name.
    std::string fake(const std::string &name, const std::string &run) {
        tree_.write_file("fake/" + name, kFake, 0755);
        if (!run.empty()) tree_.write_file("fake/" + name + ".run", run + "\n");
        return tree_.path("fake/" + name);
    }
    // Without a pid file this gives 0, which gone() answers with false, so a check for a reaped
    // command also fails when the command never started.
    pid_t pid_of(const std::string &name) { return std::atoi(slurp(tree_.path("fake/" + name + ".pid")).c_str()); }

    struct Record {
        // The -1 values are not among the results the tests expect, so a field the runner's record
        // did not fill is noticed.
        int reqcode = -1, status = -1, exit_code = -1;
        std::string text;
    };
    Record record() {
        Record r;
        char buf[RSTD_CMDINFO_MSG_SIZE];
        rstd_get_cmdinfo_status(&r.reqcode, &r.status, &r.exit_code, buf, sizeof buf);
        r.text = buf;
        return r;
    }

    InstallTree tree_;
};

// The result tells whether the command ended by itself, and the code carries its exit status:
// "exit 254" gives result 0 and code 254, while a SIGKILL gives RSTD_ERROR_PROC as the result and
// the code is not looked at.
TEST_F(Runner, WaitingRunnerExitCodesAndArguments) {
    struct Case {
        std::string run;
        int result;
        int exit_code;  // when result is 0
    };
    const std::vector<Case> cases = {
        {"exit 0", 0, 0},
        {"exit 254", 0, 254},
        {"exit 7", 0, 7},
        {"kill -KILL $$", RSTD_ERROR_PROC, 0},
    };
    for (const Case &c : cases) {
        std::string path = fake("vtqmdctrl", c.run);
        // The blank in "md 1" shows that an argument arrives as one word, not split by a shell.
        std::vector<std::string> words = {path, "--rwait", "-timeout", "30", "md 1"};
        std::vector<char *> argv;
        // argv points into the strings of words, so words must not change or go out of scope
        // before the call.
        for (auto &w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        int code = -1;
        EXPECT_EQ(rstd_exec_cmd(path.c_str(), argv.data(), 1, 30, &code), c.result) << c.run;
        if (c.result == 0) {
            EXPECT_EQ(code, c.exit_code) << c.run;
        }
        EXPECT_EQ(slurp(path + ".args"), "--rwait\n-timeout\n30\nmd 1\n") << c.run;
        // The fake overwrites its pid file at each start, so this is the pid of the present case.
        EXPECT_TRUE(gone(pid_of("vtqmdctrl"))) << c.run;
    }
    // A program that cannot be run: the child ends with 33.
    std::string missing = tree_.path("fake/none");
    char *argv[] = {missing.data(), nullptr};
    int code = -1;
    // The result is 0 because a child did start and exit; RSTD_ERROR_PROC arrives here as its exit
    // code, unlike the SIGKILL case, where it is the result.
    EXPECT_EQ(rstd_exec_cmd(missing.c_str(), argv, 1, 30, &code), 0);
    EXPECT_EQ(code, RSTD_ERROR_PROC);
}

TEST_F(Runner, CommandsGetNoneOfTheDaemonsDescriptors) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);  // inheritable, like the front end's connection
    // The fake's shell looks in its own /proc entry for the pipe's number and exits with 9 if it
    // is open, so a leaked descriptor shows as an exit code.
    std::string probe = "if [ -e /proc/$$/fd/" + std::to_string(fds[0]) + " ]; then exit 9; fi; exit 0";
    std::string path = fake("vtqhdctrl", probe);
    char *argv[] = {path.data(), nullptr};
    int code = -1;
    EXPECT_EQ(rstd_exec_cmd(path.c_str(), argv, 1, 30, &code), 0);
    EXPECT_EQ(code, 0) << "the descriptor reached the command";
    std::string bpath = fake("vtqbackup.sh", probe);
    char *bargv[] = {bpath.data(), nullptr};
    // The backup runner is checked as well as the waiting one; it hands its exit code over through
    // the record.
    rstd_exe_cmd_with_info(bargv, 30, REQ_RSTAPI_MD_ACT_BACKUP);
    EXPECT_EQ(record().exit_code, 0) << "the descriptor reached the backup";
    close(fds[0]);
    close(fds[1]);
}

// Covers which piece of output becomes the text and how it is cleaned. Quotes, percent signs,
// control bytes and bytes above 127 each become one underscore, so the two bytes \303\251 give
// two, while the trailing \r leaves nothing. The 1500-byte line leaves 1500 - 1023 = 477
// characters as its last piece. The 300000 bytes exceed the usual 64 KiB pipe, so the command
// would block until its limit unless the runner reads while it runs.
TEST_F(Runner, BackupOutputBecomesTheStatusText) {
    struct Case {
        std::string name;
        std::string run;
        int exit_code;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"last line, cleaned", "printf 'first\\nlast \"q\" 50%% it'\\''s\\n'", 0, "last _q_ 50_ it_s"},
        {"an empty last line gives the first", "printf 'first\\nsecond\\n\\n'", 0, "first"},
        {"no output", "", 0, ""},
        {"exit code kept with its text", "echo done; exit 3", 3, "done"},
        {"standard error is read too", "echo err >&2", 0, "err"},
        {"control and high bytes", "printf 'a\\001b\\303\\251c\\r\\n'", 0, "a_b__c"},
        {"a last line without a newline", "printf 'one\\ntwo'", 0, "two"},
        {"a long line comes in pieces of 1023", "head -c 1500 /dev/zero | tr '\\0' x", 0, std::string(477, 'x')},
        {"killed by a signal", "echo before; kill -TERM $$", 128 + SIGTERM, "before"},
        {"more output than a pipe holds", "yes line | head -c 300000; echo done", 0, "done"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = fake("vtqbackup.sh", c.run);
        // Needed for the "no output" case: its empty run would otherwise leave the script of the
        // case before it in place, and the text would be "first".
        std::remove((path + ".run").c_str());
        if (!c.run.empty()) tree_.write_file("fake/vtqbackup.sh.run", c.run + "\n");
        std::string a = "-a";
        char *argv[] = {path.data(), a.data(), nullptr};
        auto t0 = std::chrono::steady_clock::now();
        rstd_exe_cmd_with_info(argv, 20, REQ_RSTAPI_MD_ACT_BACKUP);
        Record r = record();
        EXPECT_EQ(r.reqcode, REQ_RSTAPI_MD_ACT_BACKUP);
        EXPECT_EQ(r.status, CMDINFO_STS_EXITED);
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_EQ(r.text, c.text);
        EXPECT_EQ(slurp(path + ".args"), "-a\n");
        EXPECT_TRUE(gone(pid_of("vtqbackup.sh")));
        // A runner that waited out the 20 seconds could still record the right text, so the time
        // is checked separately.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20)) << "ended before its limit";
    }
    // A program that cannot be run ends as exit code 255 without a text.
    std::string missing = tree_.path("fake/none.sh");
    char *argv[] = {missing.data(), nullptr};
    // The restore code differs from the backup code of the loop above, so the record must come
    // from this call and not from the last case.
    rstd_exe_cmd_with_info(argv, 20, REQ_RSTAPI_MD_ACT_RESTORE);
    Record r = record();
    EXPECT_EQ(r.reqcode, REQ_RSTAPI_MD_ACT_RESTORE);
    EXPECT_EQ(r.status, CMDINFO_STS_EXITED);
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(r.text, "");
}

// With a limit of 1 second and a command that sleeps for 600, the runner has to end the command
// itself. Both cases must be recorded as a time-out and not as an exit.
TEST_F(Runner, BackupPastItsLimitIsEndedAndReaped) {
    struct Case {
        std::string name;
        std::string run;
        // Such a command has to last through the whole grace time as well.
        bool ignores_term;
    };
    const std::vector<Case> cases = {
        {"ends on SIGTERM", "echo started; exec sleep 600", false},
        {"ignores SIGTERM", "trap '' TERM; echo started; exec sleep 600", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = fake("vtqrestore.sh", c.run);
        char *argv[] = {path.data(), nullptr};
        auto t0 = std::chrono::steady_clock::now();
        rstd_exe_cmd_with_info(argv, 1, REQ_RSTAPI_MD_ACT_RESTORE);
        auto took = std::chrono::steady_clock::now() - t0;
        Record r = record();
        EXPECT_EQ(r.status, CMDINFO_STS_TIMEOUT);
        EXPECT_EQ(r.reqcode, REQ_RSTAPI_MD_ACT_RESTORE);
        EXPECT_TRUE(gone(pid_of("vtqrestore.sh"))) << "killed and reaped before the runner returns";
        // Guards against a command ended too early; the limit counts from the call.
        EXPECT_GE(took, std::chrono::seconds(1));
        if (c.ignores_term) {
            // SIGTERM has no effect here, so the runner must wait the grace time on top of the
            // 1-second limit before it kills the command.
            EXPECT_GE(took, std::chrono::seconds(1 + RSTD_CMD_TERM_GRACE_SEC));
        }
    }
}

}  // namespace
