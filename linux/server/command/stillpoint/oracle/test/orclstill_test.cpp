// vtqorclstill against the tests' client library (libclntsh.so of our own,
// found through LD_LIBRARY_PATH): the statements it runs, its results, and
// the rendezvous of a suspending and a resuming run through the FIFOs in
// <install>/tmp.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "vtq_testinstance.h"
#include "vtq_testproc.h"
#include "vtq_testsignal.h"
#include "vtq_testtree.h"

namespace {

using vtq::test::InstallTree;
using vtq::test::SplitResult;

const std::string kFifoS = "tmp/vtq_orclstill_suspend_:ORCL";
const std::string kFifoR = "tmp/vtq_orclstill_resume_:ORCL";

class OrclStill : public ::testing::Test {
protected:
    void SetUp() override {
        tree_.install_program("vtqorclstill");
        tree_.write_config("<all><path>" + tree_.dir() + "</path></all>");
        tree_.write_file("etc/stillpoint.conf", "# users\nscott:tiger:\ntimeout:3:\n", 0600);
        scenario("");
    }
    void scenario(const std::string &body) { tree_.write_file("work/oci.scenario", body); }
    std::vector<std::string> env(bool with_lib = true) const {
        std::vector<std::string> e{"VTQ_INSTALL_DIR=" + tree_.dir(), "VTQ_FAKEOCI=" + tree_.path("work/oci.scenario"),
                                   "VTQ_FAKEOCI_LOG=" + tree_.path("work/oci.log"), "ORACLE_SID="};
        e.push_back(std::string("LD_LIBRARY_PATH=") + (with_lib ? VTQ_FAKEOCI_DIR : "/nonexistent"));
        return e;
    }
    std::vector<std::string> argv(const std::vector<std::string> &args) const {
        std::vector<std::string> a{tree_.path("bin/vtqorclstill")};
        a.insert(a.end(), args.begin(), args.end());
        return a;
    }
    SplitResult run(const std::vector<std::string> &args, bool with_lib = true) {
        auto r = vtq::test::run_split(argv(args), env(with_lib));
        EXPECT_FALSE(r.timed_out);
        return r;
    }
    // A suspending run in the background.
    void start_suspend(vtq::test::Process &p, const std::vector<std::string> &args) {
        vtq::test::ProcessOptions o;
        o.argv = argv(args);
        o.env = env();
        o.in = "/dev/null";
        o.out = tree_.path("work/suspend.out");
        o.err = tree_.path("work/suspend.err");
        ASSERT_TRUE(p.start(o));
    }
    std::vector<std::string> calls() const {
        std::ifstream in(tree_.path("work/oci.log"));
        std::vector<std::string> out;
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
    std::vector<std::string> execs() const {
        std::vector<std::string> out;
        for (const auto &c : calls())
            if (c.rfind("exec ", 0) == 0) out.push_back(c);
        return out;
    }
    bool has_call(const std::string &c) const {
        for (const auto &x : calls())
            if (x == c) return true;
        return false;
    }
    bool wait_call(const std::string &c, int seconds = 30) const {
        for (int i = 0; i < seconds * 20; ++i) {
            if (has_call(c)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    bool exists(const std::string &rel) const {
        struct stat st;
        return lstat(tree_.path(rel).c_str(), &st) == 0;
    }
    bool log_has(const std::string &text) const {
        std::ifstream in(tree_.path("log/orclstill.log"));
        for (std::string l; std::getline(in, l);)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    int exit_code(vtq::test::Process &p) {
        int st = p.wait_status(std::chrono::seconds(60));
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

    InstallTree tree_;
};

const std::vector<std::string> kAllFour = {
    "exec alter database begin backup mode=32", "exec alter system suspend mode=32",
    "exec alter system resume mode=32", "exec alter database end backup mode=32"};

// orcl and ORCL meet; the resuming run needs no client library.
TEST_F(OrclStill, SuspendAndResumeRunTheStatementsInOrder) {
    vtq::test::Process s;
    start_suspend(s, {"-d", "orcl", "-s"});
    ASSERT_TRUE(wait_call("exec alter system suspend mode=32"));
    EXPECT_TRUE(exists(kFifoS) && exists(kFifoR));
    auto r = run({"-d", "ORCL", "-r"}, false);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Command succeeded.\n");
    EXPECT_EQ(exit_code(s), 0);
    EXPECT_EQ(tree_.read_file("work/suspend.out"), "Command succeeded.\n");
    EXPECT_EQ(execs(), kAllFour);
    // Without -u: ORACLE_SID carries the name as typed, no connect string,
    // operating-system authentication as SYSDBA.
    EXPECT_TRUE(has_call("attach - sid=orcl"));
    EXPECT_TRUE(has_call("begin cred=2 mode=2"));
    EXPECT_TRUE(has_call("end"));
    EXPECT_TRUE(has_call("detach"));
    EXPECT_FALSE(exists(kFifoS) || exists(kFifoR));
}

TEST_F(OrclStill, UserConnectsWithConnectStringAndPassword) {
    scenario("exec=begin backup|1146\n");  // already in backup mode: tolerated
    vtq::test::Process s;
    start_suspend(s, {"-d", "orcl", "-u", "scott", "-s"});
    ASSERT_TRUE(wait_call("exec alter system suspend mode=32"));
    EXPECT_EQ(run({"-d", "orcl", "-r"}).status, 0);
    EXPECT_EQ(exit_code(s), 0);
    EXPECT_EQ(execs(), kAllFour);
    EXPECT_TRUE(has_call("attach orcl sid="));  // ORACLE_SID left as it was (empty)
    EXPECT_TRUE(has_call("attr 9 22 scott"));
    EXPECT_TRUE(has_call("attr 9 23 tiger"));
    EXPECT_TRUE(has_call("begin cred=1 mode=2"));
    EXPECT_TRUE(log_has("database already in backup mode"));
}

// Runs that end before the rendezvous: their code, prompt, and no FIFO left.
TEST_F(OrclStill, FailuresBeforeTheWait) {
    struct Case {
        std::string scenario;
        std::vector<std::string> args;
        bool lib;
        int status;
        std::string err;
    } cases[] = {
        {"begin=1017\n", {"-d", "orcl", "-u", "scott", "-s"}, true, 4, "Username or password is not correct.\n"},
        {"begin=1031\n", {"-d", "orcl", "-s"}, true, 4, "Username or password is not correct.\n"},
        {"begin=1005\n", {"-d", "orcl", "-s"}, true, 4, "Username or password is not correct.\n"},
        {"begin=12537\n", {"-d", "orcl", "-s"}, true, 3, "Cannot connect to database.\n"},
        {"attach=12541\n", {"-d", "orcl", "-s"}, true, 3, "Cannot connect to database.\n"},
        {"exec=system suspend|600\n", {"-d", "orcl", "-s"}, true, 5, "Suspend database failed.\n"},
        {"", {"-d", "orcl", "-s"}, false, 21, "Internal error.\n"},
        {"", {"-d", "orcl", "-u", "nobody", "-s"}, true, 4, "Username or password is not correct.\n"},
        {"", {"-d", std::string(256, 'a'), "-s"}, true, 99, "Internal error.\n"},
        {"", {"-d", std::string(240, 'a'), "-s"}, true, 2, "Invalid option.\n"},
        {"", {"-D", "orcl", "-s"}, true, 2, "Invalid option.\n"},
        {"", {"-ds", "orcl"}, true, 2, "Invalid option.\n"},
        {"", {"-d", "orcl", "-s", "x"}, true, 2, "Invalid option.\n"},
        {"", {"-d", "orcl", "-s", "-r"}, true, 2, "Invalid option.\n"},
    };
    for (const auto &c : cases) {
        scenario(c.scenario);
        auto r = run(c.args, c.lib);
        EXPECT_EQ(r.status, c.status) << c.scenario << " " << c.args[1];
        EXPECT_EQ(r.err, c.err) << c.scenario;
        if (c.status == 2) {
            EXPECT_NE(r.out.find("Usage: vtqorclstill -d <dbname>"), std::string::npos);
        }
        EXPECT_FALSE(exists(kFifoS) || exists(kFifoR));
    }
    EXPECT_TRUE(log_has("DoFunction(OCISTMTEXECUTE, SQL_ID_ALTER_SUSPEND) error(23)"));
    EXPECT_TRUE(log_has("LoadLibrary err("));
}

TEST_F(OrclStill, SecondSuspendAndLoneResumeAndForeignFile) {
    auto r = run({"-d", "orcl", "-r"});
    EXPECT_EQ(r.status, 99);
    EXPECT_EQ(r.err, "Internal error.\n");
    EXPECT_TRUE(log_has("pipe files don't exist,[0][0]"));

    vtq::test::Process s;
    start_suspend(s, {"-d", "orcl", "-s"});
    ASSERT_TRUE(wait_call("exec alter system suspend mode=32"));
    r = run({"-d", "orcl", "-s"});
    EXPECT_EQ(r.status, 99);
    EXPECT_TRUE(log_has("pipe files already exists,[1][1]"));
    EXPECT_TRUE(exists(kFifoS) && exists(kFifoR));  // the first run's stay
    EXPECT_EQ(run({"-d", "orcl", "-r"}).status, 0);
    EXPECT_EQ(exit_code(s), 0);

    // A regular file under a FIFO's name is refused and left as it is.
    tree_.write_file(kFifoR, "keep");
    r = run({"-d", "orcl", "-s"});
    EXPECT_EQ(r.status, 99);
    EXPECT_TRUE(log_has("pipe files already exists,[0][2]"));
    mkfifo(tree_.path(kFifoS).c_str(), 0600);
    r = run({"-d", "orcl", "-r"});
    EXPECT_EQ(r.status, 99);
    EXPECT_TRUE(log_has("pipe files don't exist,[1][2]"));
    EXPECT_EQ(tree_.read_file(kFifoR), "keep");
}

// A resuming run started while the suspending run still quiesces waits for it.
TEST_F(OrclStill, ResumeStartedDuringQuiesceWaits) {
    scenario("slow=system suspend|1500\n");
    vtq::test::Process s;
    start_suspend(s, {"-d", "orcl", "-s"});
    for (int i = 0; i < 600 && !exists(kFifoR); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(exists(kFifoR));
    EXPECT_FALSE(has_call("exec alter system suspend mode=32"));
    EXPECT_EQ(run({"-d", "orcl", "-r"}).status, 0);
    EXPECT_EQ(exit_code(s), 0);
    EXPECT_EQ(execs(), kAllFour);
}

TEST_F(OrclStill, ResumeFailureReachesBothRuns) {
    scenario("exec=system resume|1234\n");
    vtq::test::Process s;
    start_suspend(s, {"-d", "orcl", "-s"});
    ASSERT_TRUE(wait_call("exec alter system suspend mode=32"));
    auto r = run({"-d", "orcl", "-r"});
    EXPECT_EQ(r.status, 6);
    EXPECT_EQ(r.err, "Resume database failed.\n");
    EXPECT_EQ(exit_code(s), 6);
    EXPECT_EQ(tree_.read_file("work/suspend.err"), "Resume database failed.\n");
    // The end of backup is not tried after a failed resume.
    EXPECT_FALSE(has_call("exec alter database end backup mode=32"));
}

// SIGTERM, SIGINT or SIGHUP while quiesced: the run resumes the database and
// removes its FIFOs before it ends.
TEST_F(OrclStill, SignalWhileQuiescedResumes) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        tree_.write_file("work/oci.log", "");
        vtq::test::Process s;
        start_suspend(s, {"-d", "orcl", "-s"});
        ASSERT_TRUE(wait_call("exec alter system suspend mode=32"));
        ASSERT_TRUE(vtq::test::signal_child(s.pid(), sig));
        EXPECT_EQ(exit_code(s), 99) << sig;
        EXPECT_EQ(execs(), kAllFour) << sig;
        EXPECT_FALSE(exists(kFifoS) || exists(kFifoR)) << sig;
        EXPECT_TRUE(log_has("signal(" + std::to_string(sig) + ") received."));
    }
}

// A wrong record where the resume request belongs: the suspending run fails
// after quiescing, and still resumes the database and removes its FIFOs.
TEST_F(OrclStill, FailureAfterQuiesceResumes) {
    vtq::test::Process s;
    start_suspend(s, {"-d", "orcl", "-s"});
    ASSERT_TRUE(wait_call("exec alter system suspend mode=32"));
    int fd = -1;
    for (int i = 0; i < 600 && fd < 0; ++i) {
        fd = open(tree_.path(kFifoS).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_GE(fd, 0);
    const int32_t rec[2] = {999, 0};
    EXPECT_EQ(write(fd, rec, sizeof rec), static_cast<ssize_t>(sizeof rec));
    close(fd);
    EXPECT_EQ(exit_code(s), 99);
    EXPECT_EQ(execs(), kAllFour);
    EXPECT_FALSE(exists(kFifoS) || exists(kFifoR));
    EXPECT_TRUE(log_has("received event[999] is invalid, [1001]"));
}

// FIFOs left by a run that is gone: the resuming run gives up after the
// settings file's time-out (3 seconds here).
TEST_F(OrclStill, ResumeWithPeerGoneTimesOut) {
    mkfifo(tree_.path(kFifoS).c_str(), 0600);
    mkfifo(tree_.path(kFifoR).c_str(), 0600);
    auto t0 = std::chrono::steady_clock::now();
    auto r = run({"-d", "orcl", "-r"});
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(r.err, "Timeout.\n");
    EXPECT_GE(secs, 2);
    EXPECT_LT(secs, 30);
    EXPECT_TRUE(exists(kFifoS) && exists(kFifoR));  // a resuming run removes nothing
}

// The settings file holds passwords: one that group or others may read, one
// of another owner, and anything but a regular file are refused like a
// missing one. A FIFO in its place does not block the command.
TEST_F(OrclStill, SettingsFileOpenToOthersRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the settings file to other owners";
    struct Case {
        const char *what;
        mode_t mode;         // of a regular file with the password line
        uid_t owner;
        const char *kind;    // "file", "link" (to a private file of root's), "fifo"
        const char *logged;  // the reason in the log
    };
    const char *refused = "settings file[../etc/stillpoint.conf] refused";
    const char *no_open = "open file[../etc/stillpoint.conf] err";
    const Case cases[] = {
        {"0644", 0644, 0, "file", refused},
        {"0640", 0640, 0, "file", refused},
        {"0604", 0604, 0, "file", refused},
        {"0620", 0620, 0, "file", refused},
        {"owned by another user", 0600, 65534, "file", refused},
        {"a link", 0600, 0, "link", no_open},
        {"a FIFO", 0600, 0, "fifo", refused},
    };
    const std::string conf = tree_.path("etc/stillpoint.conf");
    for (const Case &c : cases) {
        unlink(conf.c_str());
        unlink(tree_.path("work/oci.log").c_str());
        unlink(tree_.path("log/orclstill.log").c_str());
        if (std::string(c.kind) == "file") {
            tree_.write_file("etc/stillpoint.conf", "scott:tiger:\n", 0600);
            ASSERT_EQ(chown(conf.c_str(), c.owner, 0), 0) << c.what;
            ASSERT_EQ(chmod(conf.c_str(), c.mode), 0) << c.what;
        } else if (std::string(c.kind) == "link") {
            tree_.write_file("etc/private.conf", "scott:tiger:\n", 0600);
            ASSERT_EQ(symlink("private.conf", conf.c_str()), 0) << c.what;
        } else {
            ASSERT_EQ(mkfifo(conf.c_str(), 0600), 0) << c.what;
        }
        auto r = run({"-d", "orcl", "-u", "scott", "-s"});
        EXPECT_EQ(r.status, 4) << c.what;
        EXPECT_EQ(r.err, "Username or password is not correct.\n") << c.what;
        EXPECT_TRUE(log_has(c.logged)) << c.what;
        EXPECT_FALSE(has_call("env")) << c.what;
    }
}

}  // namespace
