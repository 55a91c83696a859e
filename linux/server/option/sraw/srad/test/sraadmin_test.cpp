// vtqsraadmin installed in <install>/ha/sra/bin of a throw-away tree (found
// by walking up from the program), with a stand-in control script and a
// stand-in daemon, a shell script named vtqsrad that acts on trigger files.
// Each run happens in a PID namespace of its own with its own /proc, so the
// command sees only this test's daemon and everything it started ends with
// the run.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "vtq_testtree.h"

namespace {

namespace fs = std::filesystem;
using vtq::test::InstallTree;

// Runs the vtqsraadmin command as a whole process and judges it by exit status, output, trace log
// and the traces left by two shell scripts. The files under stub/ connect the tests with these
// scripts: ctrl.mode tells the control script how to behave, while ctrl.log, acted, daemon.pid and
// ready record what happened. A test writes the settings and the mode first, then calls run(),
// then looks at the results. The tree lasts for the whole test, so logs, lock file and records
// build up over several runs although the processes do not survive a run.
const char kCtrl[] = R"SH(#!/bin/sh
# stand-in control script: records its argument, acts as stub/ctrl.mode says
tree=$(cd "$(dirname "$0")/../../.." && pwd)
stub="$tree/stub"
echo "$*" >> "$stub/ctrl.log"
mode=$(cat "$stub/ctrl.mode" 2>/dev/null)
case "$1:$mode" in
  start:nodaemon|stop:keep) exit 0 ;;
  *:fail) exit 3 ;;
  *:hang) sleep 30; exit 0 ;;
  start:*)
    "$stub/vtqsrad" "$tree/ha/sra/local" >/dev/null 2>&1 &
    while [ ! -e "$stub/ready" ]; do sleep 0.02; done
    exit 0 ;;
  stop:*)
    pid=$(cat "$stub/daemon.pid")
    kill "$pid"
    while kill -0 "$pid" 2>/dev/null; do sleep 0.02; done
    exit 0 ;;
esac
exit 9
)SH";

// The pid is written before ready appears, so whoever sees ready can read the pid. A pattern
// without a match stays as literal text, which is why the loop tests for existence. The record is
// written before the trigger file is removed, because the removal is what the command waits for:
// once it returns, acted is complete.
const char kDaemon[] = R"SH(#!/bin/sh
# stand-in daemon: removes each trigger file and records it with its mode;
# with the word deaf it never does
local=$1
stub=$(dirname "$0")
echo $$ > "$stub/daemon.pid"
touch "$stub/ready"
while :; do
  for f in "$local"/.srmadmin_start@* "$local"/.srmadmin_stop@* "$local"/.srmadmin_flush; do
    if [ -e "$f" ] && [ "$2" != deaf ]; then
      echo "${f##*/} $(stat -c %a "$f")" >> "$stub/acted"
      rm -f "$f"
    fi
  done
  sleep 0.05
done
)SH";

// Compared with standard output in full, so a change of wording in the program has to be repeated
// here.
const char kUsage[] =
    "Usage: vtqsraadmin [-c boot|shutdown|flush] [-h]\n"
    "       vtqsraadmin [-c stop -m <monname>]\n"
    "       vtqsraadmin [-c start -m <monname>]\n";

struct Result {
    int status = -1;
    std::string out, err;
};

// run() clears just the ready marker between runs of one test; everything else in the tree is
// carried over, the control mode included.
class SraAdmin : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp returns at once and the test body is not run, so nothing below is needed
        // for it.
        if (geteuid() != 0) GTEST_SKIP() << "needs root for a PID namespace of its own";
        tree_.write_config("");
        for (const char *d : {"ha/sra/bin", "ha/sra/local", "log/ha/sra", "stub"})
            fs::create_directories(tree_.path(d));
        fs::copy_file(vtq::test::built_bin_dir() + "/vtqsraadmin", tree_.path("ha/sra/bin/vtqsraadmin"));
        tree_.write_file("ha/sra/bin/vtqsra_ctrl", kCtrl, 0755);
        tree_.write_file("stub/vtqsrad", kDaemon, 0755);
        // A generous wait for the ordinary tests; those that want a time out overwrite the file
        // with a shorter one.
        settings("OperationWaitTime 20\nFileCheckInterval 20000\n");
    }
    // Replaces the whole file, so a setting left out of the text falls back to the program's
    // default.
    void settings(const std::string &text) { tree_.write_file("ha/sra/bin/hasrmd.config", text); }
    // Without this file the control script finds an empty mode and really starts or stops the
    // daemon. A mode stays in force for later runs until it is written again.
    void ctrl_mode(const std::string &mode) { tree_.write_file("stub/ctrl.mode", mode); }

    // Runs the command; daemon: "" none, else started before it ("run" or "deaf").
    Result run(const std::vector<std::string> &args, const std::string &daemon = "") {
        // Does not handle a quote inside the text, so arguments and tree paths must not contain
        // one.
        auto q = [](const std::string &s) { return "'" + s + "'"; };
        std::string script;
        // The daemon is started by the same inner script as the command, so both are in one PID
        // namespace, and the command waits until ready exists.
        if (!daemon.empty())
            script += q(tree_.path("stub/vtqsrad")) + " " + q(tree_.path("ha/sra/local")) + " " + daemon +
                      " >/dev/null 2>&1 & while [ ! -e " + q(tree_.path("stub/ready")) + " ]; do sleep 0.02; done; ";
        script += q(tree_.path("ha/sra/bin/vtqsraadmin"));
        for (auto &a : args) script += " " + q(a);
        script += " 2>" + q(tree_.path("stub/stderr"));
        std::string quoted;
        // The script becomes one single-quoted word of the outer shell, so a quote inside it must
        // close the word, add an escaped quote and open it again: 'a' turns into '\''a'\''.
        for (char c : script) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        // The install variable is removed so that an inherited value cannot replace the search
        // from the program's own place.
        auto r = vtq::test::shell("cd / && env -u VTQ_INSTALL_DIR unshare --pid --fork --mount-proc /bin/sh -c '" +
                                  quoted + "'");
        // A marker left behind would let the next run start the command before its new daemon is
        // up.
        fs::remove(tree_.path("stub/ready"));
        Result res;
        res.status = r.status;
        res.out = r.output;
        // Standard error goes through a file because it has to be checked apart from standard
        // output. The redirection truncates it, so it holds the last run alone.
        res.err = tree_.read_file("stub/stderr");
        return res;
    }
    // Texts of the command's trace log (after "<time> vtqsraadmin: ").
    std::vector<std::string> log() {
        std::ifstream in(tree_.path("log/ha/sra/hasrm_srmadmin.log"));
        std::vector<std::string> out;
        for (std::string l; std::getline(in, l);) {
            // "vtqsraadmin: " is 13 characters long, hence the offset of 13 below.
            size_t p = l.find("vtqsraadmin: ");
            out.push_back(p == std::string::npos ? l : l.substr(p + 13));
        }
        return out;
    }
    bool logged(const std::string &text) {
        auto l = log();
        return std::find(l.begin(), l.end(), text) != l.end();
    }
    std::vector<std::string> archives() {
        std::vector<std::string> v;
        for (auto &e : fs::directory_iterator(tree_.path("log/ha/sra")))
            if (e.path().extension() == ".gz") v.push_back(e.path().filename().string());
        // The names differ only in their time stamp, so the sorted list has the oldest archive
        // first.
        std::sort(v.begin(), v.end());
        return v;
    }

    InstallTree tree_{false};
};

// A missing, empty, repeated or unknown option prints the usage on standard output with status 1,
// and so does -h. A monitor name of 32 characters is too long, while 31 are accepted in a later
// test. Names with path parts are refused as well, since the name becomes part of a trigger file's
// name.
TEST_F(SraAdmin, WrongOptionsPrintTheUsageAndLogNothing) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"-c", "start"},
        {"-c", "stop", "-m", ""},
        {"-c", "boot", "-c", "boot"},
        {"-c", "restart"},
        {"-h"},
        {"-x", "-c", "boot"},
        {"-c", "start", "-m", std::string(32, 'm')},
        {"-c", "start", "-m", "../m1"},
        {"-c", "start", "-m", ".."},
    };
    for (const auto &args : cases) {
        // A working daemon is present for these runs, so a trigger file created by mistake would
        // show up in stub/acted.
        auto r = run(args, "run");
        EXPECT_EQ(r.status, 1) << testing::PrintToString(args);
        EXPECT_EQ(r.out, kUsage);
        EXPECT_EQ(r.err, "");
    }
    EXPECT_FALSE(fs::exists(tree_.path("log/ha/sra/hasrm_srmadmin.log")));
    EXPECT_FALSE(fs::exists(tree_.path("stub/acted")));
}

TEST_F(SraAdmin, BootAndShutdownRunTheControlScriptAndCheckTheDaemon) {
    auto r = run({"-c", "boot"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "An boot event succeeded.\n");
    EXPECT_TRUE(logged("Start boot event."));
    EXPECT_TRUE(logged("boot event succeeded. (0)"));
    EXPECT_TRUE(logged("event is boot, thus vtqsrad is running."));
    EXPECT_TRUE(logged("An boot event succeeded."));

    // The daemon started by the boot above ended with its run, so a new one is provided for
    // shutdown to stop.
    r = run({"-c", "shutdown"}, "run");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "An shutdown event succeeded.\n");
    EXPECT_TRUE(logged("event is shutdown, thus vtqsrad is not running."));
    // The command calls its events boot and shutdown, but passes start and stop to the control
    // script.
    EXPECT_EQ(tree_.read_file("stub/ctrl.log"), "start\nstop\n");

    // boot while the daemon already runs and the script exits 0: success
    ctrl_mode("nodaemon");
    r = run({"-c", "boot"}, "run");
    EXPECT_EQ(r.status, 0) << r.err;
}

// Success needs two things: the script exits 0, and afterwards the daemon is in the state the
// event asks for. The nodaemon and keep modes break the second, the fail mode the first.
TEST_F(SraAdmin, ControlScriptFailures) {
    struct Case {
        std::string op, mode, daemon, line;
    } cases[] = {
        {"boot", "nodaemon", "", "event is boot, but vtqsrad is not running."},
        {"boot", "fail", "", "boot event is not succeeded. (3)"},
        {"shutdown", "keep", "run", "event is shutdown, but vtqsrad is running."},
        {"shutdown", "fail", "run", "shutdown event is not succeeded. (3)"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.op + " " + c.mode);
        ctrl_mode(c.mode);
        auto r = run({"-c", c.op}, c.daemon);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.op + " event failed.\n");
        EXPECT_TRUE(logged(c.line));
        EXPECT_TRUE(logged(c.op + " event failed."));
    }
}

// The script sleeps for 30 seconds against a limit of 1. The time out has a line of its own before
// the general failure line.
TEST_F(SraAdmin, ControlScriptThatTakesTooLongIsATimeOut) {
    settings("OperationWaitTime 1\n");
    ctrl_mode("hang");
    auto r = run({"-c", "boot"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Time out occurred wait for boot event.\nboot event failed.\n");
    EXPECT_TRUE(logged("Time out occurred wait for boot event."));
}

TEST_F(SraAdmin, TriggerFilesAreHandedToTheDaemon) {
    // 31 characters is the longest name accepted. The -d option adds debug lines to standard
    // output, so the success line is searched for and not compared with the whole output.
    auto r = run({"-c", "start", "-m", std::string(31, 'm'), "-d"}, "run");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("** DEBUG ** "), std::string::npos);
    EXPECT_NE(r.out.find("option.carg = start\n"), std::string::npos);
    EXPECT_NE(r.out.find("An start event succeeded.\n"), std::string::npos);
    EXPECT_TRUE(logged("Start start(" + std::string(31, 'm') + ") event."));
    EXPECT_EQ(run({"-c", "stop", "-m", "m1"}, "run").status, 0);
    // flush accepts a monitor name, but it shows up just in the log: the trigger file is plain
    // .srmadmin_flush.
    r = run({"-c", "flush", "-m", "m2"}, "run");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "An flush event succeeded.\n");
    EXPECT_TRUE(logged("Start flush(m2) event."));
    // The daemon notes name and mode before it deletes a file, so this checks the order of the
    // three events and that the trigger files have mode 700.
    EXPECT_EQ(tree_.read_file("stub/acted"),
              ".srmadmin_start@" + std::string(31, 'm') + " 700\n.srmadmin_stop@m1 700\n.srmadmin_flush 700\n");
    // the lock file: only its owner may open it
    struct stat st;
    // The lock file stays in place after the runs, so its mode can still be read here.
    ASSERT_EQ(stat(tree_.path("ha/sra/local/.srmadmin_lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SraAdmin, NoDaemonNoTriggerFile) {
    for (const char *op : {"start", "stop", "flush"}) {
        auto r = run({"-c", op, "-m", "m1"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, std::string("event is ") + op + ", but vtqsrad is not running.\n" + op + " event failed.\n");
    }
    // The listing includes names that begin with a dot. The one entry is the lock file; a trigger
    // file left behind would make it two.
    EXPECT_EQ(std::distance(fs::directory_iterator(tree_.path("ha/sra/local")), fs::directory_iterator()), 1);
}

// The deaf daemon passes the check that it is running but never takes the file. The command has to
// remove it itself, or a daemon could act on a request already reported as failed.
TEST_F(SraAdmin, TriggerFileTheDaemonIgnoresIsRemovedAtTheTimeOut) {
    settings("OperationWaitTime 1\nFileCheckInterval 20000\n");
    auto r = run({"-c", "flush"}, "deaf");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Time out occurred wait for flush event.\nflush event failed.\n");
    EXPECT_FALSE(fs::exists(tree_.path("ha/sra/local/.srmadmin_flush")));
}

TEST_F(SraAdmin, LockHeldByAnotherRun) {
    settings("CommandWaitTime 2\nOperationWaitTime 20\n");
    int fd = open(tree_.path("ha/sra/local/.srmadmin_lock").c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    // The lock belongs to this process and is not inherited by the shells that run() starts, so
    // the command meets it as somebody else's. Length 0 reaches from the current offset, here the
    // start, to the end of the file.
    ASSERT_EQ(lockf(fd, F_LOCK, 0), 0);
    auto r = run({"-c", "flush"}, "run");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vtqsraadmin is being executed in another process.\n");
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(tree_.path("stub/acted")));
    // Closing drops the lock while the file remains, so the next run shows that the lock counts
    // and not the file's existence.
    close(fd);
    EXPECT_EQ(run({"-c", "flush"}, "run").status, 0);
}

TEST_F(SraAdmin, SettingsAndLogArchiving) {
    // a negative wait takes the default; a zero size archives at every run
    settings("# comment\nCommandWaitTime -5\nOperationWaitTime 20 extra\nFileCheckInterval 1x\nMaxFileSize 0\n");
    // The values are read as follows: -5 becomes 30, "20 extra" becomes 20, "1x" becomes 100000
    // and a size of 0 becomes 1.
    EXPECT_EQ(run({"-c", "flush"}, "run").status, 0);
    // This line is found in the live log while the others are looked up in the archive: the log is
    // archived before the closing line is written.
    EXPECT_TRUE(logged("End   vtqsraadmin."));
    auto a = archives();
    ASSERT_EQ(a.size(), 1u);
    auto t = vtq::test::shell("tar -xOzf '" + tree_.path("log/ha/sra/" + a[0]) + "'");
    EXPECT_EQ(t.status, 0);
    for (const char *line : {"CommandWaitTime = 30", "OperationWaitTime = 20", "FileCheckInterval = 100000",
                             "MaxFileSize = 1", "An flush event succeeded."})
        EXPECT_NE(t.output.find(std::string("vtqsraadmin: ") + line + "\n"), std::string::npos) << line;
    // at most two archives stay, the oldest goes
    for (int i = 0; i < 2; ++i) {
        sleep(1);  // archives are named by the second
        EXPECT_EQ(run({"-c", "flush"}, "run").status, 0);
    }
    auto b = archives();
    // Three runs made three archives. Two are left, and the oldest of them is newer than the first
    // one made.
    ASSERT_EQ(b.size(), 2u) << testing::PrintToString(b);
    EXPECT_GT(b[0], a[0]);
}

}  // namespace
