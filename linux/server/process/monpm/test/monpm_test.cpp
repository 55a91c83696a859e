// vtqmonpm as a cluster daemon meets it: a small daemon of the tests' own
// (monpm_testd) starts the watchdog as its child in a throw-away install
// tree; the collector, the cluster stop and the server down commands are a
// stub that records its argument vector. The test is a child subreaper: the
// watchdog and every daemon it restarts end up as its children, and a reaper
// thread keeps their exit statuses.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vtq_testagent.h"
#include "vtq_testsignal.h"

namespace {

using namespace montest;

// Gives the non-empty lines of a text file in order. A missing file gives an empty list, so
// callers can poll and count lines before the daemon or a stub has written anything.
std::vector<std::string> file_lines(const std::string &path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string l; std::getline(in, l);)
        if (!l.empty()) out.push_back(l);
    return out;
}

void copy_exec(const std::string &from, const std::string &to) {
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    chmod(to.c_str(), 0755);
}

// A test passes through three stages. SetUp builds the install tree and the environment, start()
// forks a daemon that starts the watchdog, and kill_daemon() causes the death the watchdog must
// act on. The processes report through files in the tree: pid files, the stubs' record, the log
// and the event log, which the helpers reread on each call. Exit statuses come only from the
// reaper thread through status_, so a test that has called start() must use exit_of() and not
// waitpid() itself.
class Monpm : public ::testing::Test {
protected:
    void SetUp() override {
        tree_.install_program("vtqmonpm");
        copy_exec(MONPM_TESTD, tree_.path("bin/testd"));
        // One recorder program stands in for three commands. Each copy writes its own name as the
        // first field of its record, and records() selects by that name.
        for (const char *n : {"vtqelog", "vtqcl", "vtqdown"}) copy_exec(MONPM_RECORDER, tree_.path(std::string("bin/") + n));
        // The element name tpm is the word given as --tpm, while testd is the type the watchdog
        // passes on to the collector. The two differ on purpose in the expected lines: type=tpm in
        // the log, pm-testd in the collector's arguments.
        tree_.write_policy("tpm", "<tpm><type>testd</type><path>bin/testd</path></tpm>");
        tree_.write_policy("cl", "<cl><type>cl</type><path>bin/vtqcl</path></cl>");
        tree_.write_policy("down", "<down><type>down</type><path>bin/vtqdown</path></down>");
        configure("2", "0");
        // The daemon gets these values by inheriting the environment across fork and exec, so
        // they, like the TESTD_ settings of a single test, must be set before start().
        setenv("TESTD_MONPM", tree_.path("bin/vtqmonpm").c_str(), 1);
        setenv("TESTD_PIDFILE", tree_.path("work/testd.pids").c_str(), 1);
        setenv("TESTD_MONPMFILE", tree_.path("work/monpm.pids").c_str(), 1);
        setenv("TESTD_RECORD", tree_.path("work/record").c_str(), 1);
    }
    void TearDown() override {
        // only processes not yet reaped: their pids cannot have been reused
        for (const char *f : {"work/monpm.pids", "work/testd.pids"})
            for (auto &l : file_lines(tree_.path(f)))
                if (reaper_.joinable() && !exited(std::stoi(l))) vtq::test::signal_child(std::stoi(l), SIGKILL);
        if (reaper_.joinable()) {
            // The reaper polls every 20 ms, so 200 ms gives it about ten rounds to collect the
            // processes just killed. It must be joined before the fixture is destroyed, since it
            // uses status_ and mu_ and destroying a joinable std::thread ends the program.
            usleep(200 * 1000);
            stop_ = true;
            reaper_.join();
            prctl(PR_SET_CHILD_SUBREAPER, 0);
        }
        // The environment belongs to the whole test program, and SetUp does not reset these four,
        // so a value left here would change the daemons and stubs of the next test.
        for (const char *v : {"TESTD_MODE", "TESTD_EXIT_vtqdown", "TESTD_SLEEP_vtqelog", "TESTD_RESTART_SLEEP"})
            unsetenv(v);
    }

    // An empty recover or retry leaves its element out of the configuration altogether, and extra
    // is placed inside the elog element. The watchdog must be started after this call to see the
    // new values.
    void configure(const std::string &recover, const std::string &retry, const std::string &extra = "") {
        std::string r = recover.empty() ? "" : "<recover>" + recover + "</recover>";
        std::string n = retry.empty() ? "" : "<retry>" + retry + "</retry>";
        tree_.write_config("<all><path>" + tree_.dir() + "</path></all><monpm><type>pm</type><path>bin/vtqmonpm</path>"
                           "<log><level>32</level><size>1000000</size></log>"
                           "<elog><path>bin/vtqelog</path><arcpath>work/elog</arcpath>" + extra + "</elog>" + r + n +
                           "</monpm>");
    }

    // Starts the daemon, which starts the watchdog; waits until it watches.
    void start() {
        // This has to be in force before a daemon dies: the orphaned watchdog is then handed to
        // this process and not to init, and waitpid can report its end. A failed assertion returns
        // only from start(), which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        // Tests that loop over cases call start() several times, and one reaper serves them all.
        if (!reaper_.joinable()) {
            stop_ = false;
            reaper_ = std::thread([this] {
                while (!stop_) {
                    int st = 0;
                    // Takes any child that has ended, without blocking, so that the loop can
                    // notice stop_. Tests that wait for a child directly do not call start(),
                    // otherwise this thread could take the status first.
                    pid_t p = waitpid(-1, &st, WNOHANG);
                    if (p > 0) {
                        std::lock_guard<std::mutex> g(mu_);
                        status_[p] = st;
                        // Goes round again without sleeping, so several ended children are
                        // collected in one go.
                        continue;
                    }
                    usleep(20 * 1000);
                }
            });
        }
        // Counted before the fork because the file keeps the lines of earlier starts in the same
        // test. Only a count above this one proves that the new watchdog has reported its pid.
        size_t before = file_lines(tree_.path("work/monpm.pids")).size();
        pid_t d = fork();
        ASSERT_GE(d, 0);
        if (d == 0) {
            std::string prog = tree_.path("bin/testd");
            execl(prog.c_str(), prog.c_str(), "--first", "--tpm", static_cast<char *>(nullptr));
            // Reached only when exec fails. _exit keeps the forked copy from running the test
            // program's exit handlers or flushing its buffers a second time.
            _exit(127);
        }
        ASSERT_TRUE(eventually([&] { return file_lines(tree_.path("work/monpm.pids")).size() > before; }));
        monpm_ = std::stoi(file_lines(tree_.path("work/monpm.pids")).back());
        // exec keeps the pid, so the forked child's pid d is the parent pid the watchdog must log.
        std::string watch = "start monitoring .(ppid=" + std::to_string(d) + " type=" + tree_.path("bin/testd") + ")";
        ASSERT_TRUE(eventually([&] { return has_text(texts(), watch) || exited(monpm_); })) << watch;
    }
    std::vector<std::string> texts() { return log_texts(tree_, "monpm"); }
    bool exited(pid_t p) {
        std::lock_guard<std::mutex> g(mu_);
        return status_.count(p) != 0;
    }
    // Exit code of a child (-signal), or -1000 when it does not end in time.
    int exit_of(pid_t p, int seconds = 60) {
        // -1000 cannot be mistaken for a result: exit codes run from 0 to 255, and a signal gives
        // a small negative number, such as -9 for SIGKILL. The watchdog's end becomes visible here
        // only once its parent daemon is dead, because until then it is not this process's child.
        if (!eventually([&] { return exited(p); }, seconds)) return -1000;
        std::lock_guard<std::mutex> g(mu_);
        int st = status_[p];
        return WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
    }
    std::vector<std::string> daemons() { return file_lines(tree_.path("work/testd.pids")); }
    // Kills the current daemon; when `restarted`, waits until the watchdog
    // watches the next one and answers it.
    std::string kill_daemon(bool restarted = true) {
        // The number of daemons is taken before the kill, so a quick restart cannot be missed. The
        // last line is the current daemon.
        auto d = daemons();
        size_t n = d.size();
        EXPECT_TRUE(vtq::test::signal_child(std::stoi(d.back()), SIGKILL));
        if (!restarted) return "";
        bool ok = eventually([&] { return daemons().size() > n; }, 60);
        EXPECT_TRUE(ok);
        if (!ok) return "";
        std::string next = daemons().back();
        // The new daemon writes its pid before the watchdog has necessarily found it. Waiting for
        // the log line makes sure that a following kill hits a daemon the watchdog already knows.
        EXPECT_TRUE(eventually([&] { return has_text(texts(), "pid(" + next + ") found."); }, 60)) << next;
        return next;
    }
    std::vector<std::string> records(const std::string &prog) {
        std::vector<std::string> out;
        // rfind with position 0 matches only at the start of the line, so a program name among the
        // arguments does not count.
        for (auto &l : file_lines(tree_.path("work/record")))
            if (l.rfind(prog + "|", 0) == 0) out.push_back(l);
        return out;
    }
    // "<eid>: <text>" of the watchdog's event records.
    std::vector<int> events() {
        std::vector<int> out;
        for (auto &l : file_lines(tree_.path("log/event.log"))) {
            size_t p = l.find(" monpm ");
            // The searched text is 7 characters long, so p + 7 is where the id begins. stoi stops
            // at the colon: " monpm 2: ..." gives 2.
            if (p != std::string::npos) out.push_back(std::stoi(l.substr(p + 7)));
        }
        return out;
    }

    InstallTree tree_;
    std::thread reaper_;
    std::atomic<bool> stop_{false};
    // Guards status_, which the reaper writes while the test reads it. stop_ is read outside the
    // lock and is atomic for that reason.
    std::mutex mu_;
    std::map<pid_t, int> status_;
    pid_t monpm_ = -1;
};

// Here the parent is the test program and not bin/testd, so the parent check fails with
// MONPM_RET_FAIL_PARAM (2).
TEST_F(Monpm, RefusedWhenNotStartedByItsDaemon) {
    auto r = vtq::test::run_program({tree_.path("bin/vtqmonpm"), "--tpm"});
    EXPECT_EQ(r.status, 2);
    auto t = texts();
    std::string line = "ppid not specified type. (ppid=" + std::to_string(getpid()) + " type=tpm)";
    EXPECT_TRUE(has_text(t, line)) << line;
}

TEST_F(Monpm, BadArgumentsAndConfiguration) {
    // Status 2 stands for refused arguments or a wrong parent, 1 for a configuration that cannot
    // be used. The long word makes an argument of 2 + 30 = 32 characters. Stray words beside one
    // valid option are ignored, so "x --tpm y" gets as far as the parent check. The actions 0 and
    // 6 lie just outside the valid 1 to 5, and they end with 1 although the parent is wrong too,
    // so the configuration is checked first.
    struct Case {
        std::vector<std::string> args;
        std::string recover;
        int status;
        std::string line;
    } cases[] = {
        {{"tpm"}, "2", 2, "invalid type."},
        {{"--"}, "2", 2, "invalid type."},
        {{"--" + std::string(30, 'a')}, "2", 2, "invalid type."},
        {{"--tpm", "--tpm"}, "2", 2, "invalid type."},
        {{"x", "--tpm", "y"}, "2", 2, "ppid not specified type. (ppid=" + std::to_string(getpid()) + " type=tpm)"},
        {{"--q"}, "2", 1, "monpm_getconfig() failed. (type=q ret=4)"},  // no policy "q"
        {{}, "2", 1, "monpm_getconfig() failed. (type=pm ret=4)"},
        {{"--tpm"}, "0", 1, "invalid action. (val=0)"},
        {{"--tpm"}, "6", 1, "invalid action. (val=6)"},
    };
    for (auto &c : cases) {
        configure(c.recover, "0");
        // Starts each case with an empty log, since several cases expect the same line and an old
        // one would satisfy the check.
        unlink(tree_.path("log/monpm.log").c_str());
        std::vector<std::string> argv{tree_.path("bin/vtqmonpm")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = vtq::test::run_program(argv);
        EXPECT_EQ(r.status, c.status) << c.line;
        EXPECT_TRUE(has_text(texts(), c.line)) << c.line;
    }
    // a required key missing
    tree_.write_config("<all><path>" + tree_.dir() + "</path></all><monpm><type>pm</type><path>x</path></monpm>");
    auto r = vtq::test::run_program({tree_.path("bin/vtqmonpm"), "--tpm"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has_text(texts(), "xmllib_get_value() failed. (type=tpm ret=0x4 key=/root/monpm/log/level)"));
}

TEST_F(Monpm, NotRootIsRefused) {
    pid_t p = fork();
    ASSERT_GE(p, 0);
    if (p == 0) {
        // The group has to change first: once the user is no longer root, setgid would be refused.
        // Status 126 tells the parent that the switch failed, and the test is then skipped.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(126);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        std::string prog = tree_.path("bin/vtqmonpm");
        execl(prog.c_str(), prog.c_str(), "--tpm", static_cast<char *>(nullptr));
        _exit(127);
    }
    int st = 0;
    waitpid(p, &st, 0);
    ASSERT_TRUE(WIFEXITED(st));
    if (WEXITSTATUS(st) == 126) GTEST_SKIP() << "cannot change to user 65534 (not root)";
    EXPECT_EQ(WEXITSTATUS(st), 1);
}

TEST_F(Monpm, DeathRunsTheCollectorAndARestartThatFindsTheNewDaemon) {
    ASSERT_NO_FATAL_FAILURE(start());
    std::string first = daemons().back();
    std::string second = kill_daemon();
    ASSERT_FALSE(second.empty());
    EXPECT_NE(second, first);
    EXPECT_TRUE(running(std::stoi(second)));
    EXPECT_TRUE(running(monpm_));
    auto t = texts();
    EXPECT_TRUE(has_text(t, "process exit. (pid=" + first + " type=tpm)"));
    EXPECT_TRUE(has_text(t, "process end, restart. (type=tpm stat=0 retry=nolimit)"));
    // The collector runs on a detached thread, so its record may arrive after the new daemon has
    // been found.
    ASSERT_TRUE(eventually([&] { return !records("vtqelog").empty(); }));
    // pm is the watchdog's own type and testd the type from the tpm policy. The configuration
    // names neither pattern nor rotate, so the defaults apply: pattern 1 gives -l, and rotate is
    // 5.
    EXPECT_EQ(records("vtqelog")[0], "vtqelog|-t|pm-testd|-l|-o|" + tree_.path("work/elog") + "|-r|5");
    // the new daemon is watched: its death is seen too
    std::string third = kill_daemon();
    ASSERT_FALSE(third.empty());
    auto ev = events();
    EXPECT_GE(std::count(ev.begin(), ev.end(), 1), 2);
    EXPECT_GE(std::count(ev.begin(), ev.end(), 2), 2);
    EXPECT_TRUE(records("vtqcl").empty());
    EXPECT_TRUE(records("vtqdown").empty());
    EXPECT_TRUE(vtq::test::signal_child(monpm_, SIGUSR1));
    EXPECT_EQ(exit_of(monpm_), 0);
    EXPECT_TRUE(has_text(texts(), "end - (type=tpm ret=0)"));
}

TEST_F(Monpm, CollectorArgumentsFollowPatternAndRotate) {
    // pattern 3: both flags; a rotate that does not fit 7 characters: no -r
    configure("1", "0", "<pattern>3</pattern><rotate>12345678</rotate>");
    ASSERT_NO_FATAL_FAILURE(start());
    kill_daemon(false);
    EXPECT_EQ(exit_of(monpm_), 0);
    ASSERT_TRUE(eventually([&] { return !records("vtqelog").empty(); }));
    // Pattern 3 is 1 + 2, the log and the dump flag, hence -l and -d. The rotate value has 8
    // digits, so its conversion fails with CS_RET_FAIL_UNKOWN (6), yet the collector still runs,
    // without -r.
    EXPECT_EQ(records("vtqelog")[0], "vtqelog|-t|pm-testd|-l|-d|-o|" + tree_.path("work/elog"));
    EXPECT_TRUE(has_text(texts(), "cs_itoasc() failed. (ret=6 rotate=12345678)"));
}

TEST_F(Monpm, RetryBudget) {
    struct Case {
        std::string retry;
        int restarts;
    } cases[] = {{"3", 3}, {"-1", 0}};
    // With a budget of 3, three deaths are answered by a restart and the fourth ends the watchdog
    // with 4, logging retry=3/3. With -1 the first death already exceeds the budget and logs
    // retry=0/-1. A budget of 0, used elsewhere, means no limit.
    for (auto &c : cases) {
        configure("2", c.retry);
        ASSERT_NO_FATAL_FAILURE(start());
        for (int i = 0; i < c.restarts; ++i) ASSERT_FALSE(kill_daemon().empty()) << c.retry << " " << i;
        kill_daemon(false);
        EXPECT_EQ(exit_of(monpm_), 4) << c.retry;
        std::string over = "process restart retry over. (type=tpm stat=0 retry=" + std::to_string(c.restarts) + "/" +
                           c.retry + ")";
        EXPECT_TRUE(has_text(texts(), over)) << over;
        unlink(tree_.path("log/monpm.log").c_str());
        unlink(tree_.path("work/testd.pids").c_str());
    }
}

TEST_F(Monpm, FailedRestartIsDecidedAgainAndAStopThenEndsWith4) {
    setenv("TESTD_MODE", "exit", 1);  // the restarted program leaves no daemon
    ASSERT_NO_FATAL_FAILURE(start());
    kill_daemon(false);
    // Two failures show that a failed restart leads to a new decision and does not end the watch.
    ASSERT_TRUE(eventually([&] {
        auto t = texts();
        return std::count(t.begin(), t.end(), "monpm_checkexec() failed. (ret=0 pid=0)") >= 2;
    }));
    auto t = texts();
    EXPECT_TRUE(has_text(t, "start of processing failed. (type=tpm ret=4 path=" + tree_.path("bin/testd") + ")"));
    // Read as a Linux wait status, 768 is 3 * 256, an exit with code 3.
    EXPECT_TRUE(has_text(t, "process end, restart. (type=tpm stat=768 retry=nolimit)"));
    EXPECT_TRUE(vtq::test::signal_child(monpm_, SIGUSR1));
    // The same signal ends a healthy watch with 0. Here the last restart had failed, and that
    // result is what the watchdog returns.
    EXPECT_EQ(exit_of(monpm_), 4);
}

TEST_F(Monpm, RecoveryKinds) {
    // In begin_event and fail_event, 0 means that no such event is checked. In the last row the
    // down stub exits with 1, so the watchdog must log event 8 after event 7 and end with 4.
    struct Case {
        std::string recover;
        const char *fail;  // TESTD_EXIT_vtqdown
        int status;
        std::string prog;     // stub expected to run, "" none
        std::string record;   // its line
        int begin_event, fail_event;
    } cases[] = {
        {"1", nullptr, 0, "", "", 0, 0},
        {"3", nullptr, 0, "vtqcl", "vtqcl|-t|--type|pm", 3, 0},
        {"4", nullptr, 0, "vtqdown", "vtqdown|--type|pm", 5, 0},
        {"5", nullptr, 0, "vtqdown", "vtqdown|-r|--type|pm", 7, 0},
        {"5", "1", 4, "vtqdown", "vtqdown|-r|--type|pm", 7, 8},
    };
    for (auto &c : cases) {
        SCOPED_TRACE("recover " + c.recover);
        configure(c.recover, "0");
        if (c.fail != nullptr)
            setenv("TESTD_EXIT_vtqdown", c.fail, 1);
        else
            unsetenv("TESTD_EXIT_vtqdown");
        // The checks below want exactly one record and one event, so nothing may remain from the
        // case before.
        unlink(tree_.path("work/record").c_str());
        unlink(tree_.path("log/event.log").c_str());
        ASSERT_NO_FATAL_FAILURE(start());
        kill_daemon(false);
        EXPECT_EQ(exit_of(monpm_), c.status);
        // Only the daemon from start() is listed, because the pid file is removed at the end of
        // each case.
        EXPECT_EQ(daemons().size(), 1u);  // no restart
        for (const char *p : {"vtqcl", "vtqdown"}) {
            auto r = records(p);
            if (c.prog == p) {
                ASSERT_EQ(r.size(), 1u);
                EXPECT_EQ(r[0], c.record);
            } else {
                EXPECT_TRUE(r.empty()) << p;
            }
        }
        auto ev = events();
        EXPECT_EQ(std::count(ev.begin(), ev.end(), 1), 1);
        if (c.begin_event != 0) {
            EXPECT_EQ(std::count(ev.begin(), ev.end(), c.begin_event), 1);
        }
        if (c.fail_event != 0) {
            EXPECT_EQ(std::count(ev.begin(), ev.end(), c.fail_event), 1);
        }
        if (c.recover == "1") {
            EXPECT_TRUE(has_text(texts(), "recovery is none. (type=tpm pact=1 fact=1)"));
        }
        unlink(tree_.path("work/testd.pids").c_str());
        unlink(tree_.path("log/monpm.log").c_str());
    }
}

TEST_F(Monpm, SecondCollectionWhileOneRunsIsDropped) {
    // Keeps the first collection busy for three seconds, so that the second request surely meets
    // it. The cluster stop must still run once although that collection is dropped.
    setenv("TESTD_SLEEP_vtqelog", "3", 1);
    configure("3", "0");
    ASSERT_NO_FATAL_FAILURE(start());
    kill_daemon(false);
    EXPECT_EQ(exit_of(monpm_), 0);
    EXPECT_TRUE(eventually([&] { return has_text(texts(), "now elog collecting. (type=tpm exec=1)"); }));
    ASSERT_TRUE(eventually([&] { return records("vtqelog").size() == 1; }));
    EXPECT_EQ(records("vtqcl").size(), 1u);
}

TEST_F(Monpm, Sigusr1EndsTheWatchWith0) {
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_TRUE(vtq::test::signal_child(monpm_, SIGUSR1));
    // the watchdog ends; its daemon runs on (and reaps it only when it ends)
    ASSERT_TRUE(eventually([&] { return !running(monpm_); }));
    EXPECT_TRUE(running(std::stoi(daemons().back())));
    // The watchdog is still a zombie of its living daemon. Killing the daemon hands it to this
    // process, and only then can its exit code be read.
    kill_daemon(false);
    EXPECT_EQ(exit_of(monpm_), 0);
    EXPECT_TRUE(has_text(texts(), "monitor term. (type=tpm stat=0 path=" + tree_.path("bin/testd") + " act=2)"));
    EXPECT_TRUE(records("vtqelog").empty());
}

// A stop that comes while a decided restart runs: the daemon it started is
// stopped, not left running unwatched.
TEST_F(Monpm, StopDuringARestartStopsTheNewDaemon) {
    // Holds the restart open for three seconds, which leaves time to send the signal after the
    // line that marks its beginning.
    setenv("TESTD_RESTART_SLEEP", "3", 1);
    ASSERT_NO_FATAL_FAILURE(start());
    kill_daemon(false);
    std::string begun = "start - (type=tpm path=" + tree_.path("bin/testd") + ")";
    ASSERT_TRUE(eventually([&] { return has_text(texts(), begun); }));
    EXPECT_TRUE(vtq::test::signal_child(monpm_, SIGUSR1));
    EXPECT_EQ(exit_of(monpm_), 0);
    auto d = daemons();
    // The first entry is the killed daemon, the second the one started by the interrupted restart.
    ASSERT_EQ(d.size(), 2u);
    EXPECT_TRUE(eventually([&] { return !running(std::stoi(d[1])); }));
    EXPECT_TRUE(has_text(texts(), "stop request during restart, stopping the new daemon. (type=tpm pid=" + d[1] + ")"));
}

// A stop that comes after a restart was decided but before it began: no
// daemon is started.
TEST_F(Monpm, StopBeforeADecidedRestartCancelsIt) {
    ASSERT_NO_FATAL_FAILURE(start());
    kill_daemon(false);
    ASSERT_TRUE(eventually(
        [&] { return has_text(texts(), "process end, restart. (type=tpm stat=0 retry=nolimit)"); }));
    EXPECT_TRUE(vtq::test::signal_child(monpm_, SIGUSR1));
    EXPECT_EQ(exit_of(monpm_), 0);
    // either the restart was cancelled, or it had begun and its daemon was stopped
    auto d = daemons();
    if (d.size() > 1) {
        EXPECT_TRUE(eventually([&] { return !running(std::stoi(d[1])); }));
    }
    auto t = texts();
    // When no second daemon was listed, the "?" matches no logged pid, so only the cancel line can
    // pass the check.
    EXPECT_TRUE(has_text(t, "restart cancelled by stop request. (type=tpm)") ||
                has_text(t, "stop request during restart, stopping the new daemon. (type=tpm pid=" +
                                (d.size() > 1 ? d[1] : std::string("?")) + ")"));
}

}  // namespace
