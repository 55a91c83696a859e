// vtqpsw as its cluster service runs it, in a throw-away install tree, over
// real processes the test starts with command lines of its own. The test is a
// child subreaper, so the agent's resident child becomes the test's child and
// its exit code can be read.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "vtq_testagent.h"
#include "vtq_testsignal.h"

namespace {

using namespace montest;

std::string tag() { return "pswa" + std::to_string(getpid()); }

// A process with a chosen command line (sleep under another argv[0]).
struct Proc {
    pid_t pid = -1;
    explicit Proc(const std::vector<std::string> &argv) {
        pid = fork();
        if (pid == 0) {
            std::vector<char *> v;
            for (auto &a : argv) v.push_back(const_cast<char *>(a.c_str()));
            v.push_back(nullptr);
            execv("/bin/sleep", v.data());
            _exit(127);
        }
        std::string want = argv[0];
        eventually([&] {
            std::string c = read_file("/proc/" + std::to_string(pid) + "/cmdline");
            return c.compare(0, want.size() + 1, want + std::string(1, '\0')) == 0;
        });
    }
    ~Proc() { stop(); }
    void stop() {
        if (pid > 0) {
            vtq::test::signal_child(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
};

struct Settings {
    std::string pattern;
    int reconfirmation = 0;
    int processnum = 1;
    int outputprocess = 1;
    long processlogsize = 1000000;
    int delaywarn = 80;
    int timeout = 30;
};

class Psw : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        tree_.install_program("vtqpsw");
        tree_.install_program("vtqshm");
        shm_ok(tree_, {"create"});
        shm_ok(tree_, {"add", "mon", "psw", "m1"});
        shm_ok(tree_, {"add", "mon", "psw", "m2"});
    }
    void TearDown() override {
        for (pid_t c : children_) {
            if (c <= 0) continue;  // never a process group or -1
            vtq::test::signal_child(c, SIGKILL);
            waitpid(c, nullptr, 0);
        }
        shm(tree_, {"remove"});
    }
    static std::string monitor_xml(const std::string &name, const Settings &s) {
        return "<psw name=\"" + name + "\"><polling><interval>1</interval><timeout>" + std::to_string(s.timeout) +
               "</timeout><reconfirmation>" + std::to_string(s.reconfirmation) +
               "</reconfirmation><stoptimeout>2</stoptimeout></polling><parameters><processname>" + s.pattern +
               "</processname><processnum>" + std::to_string(s.processnum) + "</processnum><outputprocess>" +
               std::to_string(s.outputprocess) + "</outputprocess><processlogsize>" +
               std::to_string(s.processlogsize) + "</processlogsize></parameters></psw>";
    }
    void configure(const Settings &m1, const Settings *m2 = nullptr) {
        std::string mons = monitor_xml("m1", m1) + (m2 != nullptr ? monitor_xml("m2", *m2) : "");
        tree_.write_config("<all><path>" + tree_.dir() + "</path></all><cluster><delaywarn><monitor>" +
                           std::to_string(m1.delaywarn) + "</monitor></delaywarn></cluster><monitor><types name=\"psw\"/>" +
                           mons + "</monitor>");
    }
    std::string get(const std::string &field, const std::string &mon = "m1") {
        return shm(tree_, {"get", "mon", mon, field});
    }
    int run(const std::vector<std::string> &a = {"--monitor", "-n", "m1"}) { return run_agent(tree_, "vtqpsw", a); }
    // Starts the agent for a monitor; the resident child it leaves.
    pid_t start(const std::string &mon = "m1") {
        EXPECT_EQ(run({"--monitor", "-n", mon}), 0);
        pid_t c = std::stoi(get("pid", mon));
        EXPECT_GT(c, 0);
        EXPECT_TRUE(running(c));
        if (c > 0) children_.push_back(c);
        return c;
    }
    // Exit code of a child after `sig` (-signal when a signal ended it).
    int stop_child(pid_t c, int sig) {
        if (c <= 0) return -1000;  // never a process group or -1
        vtq::test::signal_child(c, sig);
        int status = 0;
        bool ended = vtq::test::reap_within(c, std::chrono::seconds(60), &status);
        for (auto &x : children_)
            if (x == c) x = -1;
        if (!ended || status == -1) return -1000;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }
    bool logged(const std::string &text) { return has_text(log_texts(tree_, "psw"), text); }
    bool eventually_logged(const std::string &text, int seconds = 30) {
        return eventually([&] { return logged(text); }, seconds);
    }

    InstallTree tree_;
    std::vector<pid_t> children_;
};

TEST_F(Psw, KilledProcessIsReportedDownAfterTheReconfirmation) {
    const std::string t = tag();
    Proc target({"pswk" + t, "1000"});
    Settings s;
    s.pattern = "pswk" + t + "*";
    s.reconfirmation = 1;
    configure(s);
    shm_ok(tree_, {"set", "mon", "m1", "ret", "99"});
    pid_t child = start();
    const std::string cmd = "pswk" + t + " 1000";
    ASSERT_TRUE(eventually_logged("(" + cmd + ", pid=" + std::to_string(target.pid) + ") Up."));
    ASSERT_TRUE(eventually([&] { return get("ret") == "0"; }));
    // the alive tick advances with every cycle
    std::string alive = get("alive");
    EXPECT_TRUE(eventually([&] { return get("alive") != alive; }));

    // the listing taken at binding shows the process
    EXPECT_TRUE(eventually(
        [&] { return read_file(tree_.path("log/psw_ex.log.cur")).find(cmd) != std::string::npos; }));
    const std::string pid = std::to_string(target.pid);
    target.stop();
    ASSERT_TRUE(eventually([&] { return get("ret") == "11"; }));
    EXPECT_EQ(get("descript"), "Process [" + cmd + " (pid=" + pid + ")] Down");
    EXPECT_TRUE(logged("Process [" + cmd + ", pid=" + pid + "] Down."));
    EXPECT_TRUE(logged("monitoring retry(1) start!"));
    EXPECT_TRUE(logged("monitoring retry count over!"));
    // the result stays after the report: the agent only waits to be stopped
    sleep(2);
    EXPECT_EQ(get("ret"), "11");
    EXPECT_TRUE(running(child));
    EXPECT_EQ(stop_child(child, SIGUSR1), 0);
    EXPECT_TRUE(logged("get signal(10)!"));

    // a listing when bound and one at the report, readable by root only
    struct stat st {};
    ASSERT_EQ(stat(tree_.path("log/psw_ex.log.cur").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string listing = read_file(tree_.path("log/psw_ex.log.cur"));
    EXPECT_NE(listing.find("COMMAND"), std::string::npos);
    // the performance log has the successful cycles and the failed one
    std::string perf = read_file(tree_.path("perf/cluster/monitor/psw.cur"));
    EXPECT_NE(perf.find("\"m1\",\"Monitor\",\"Success\",\"0\""), std::string::npos) << perf;
    EXPECT_NE(perf.find("\"m1\",\"Monitor\",\"Failure\",\"11\""), std::string::npos) << perf;
}

TEST_F(Psw, NothingMatchesAndTheConfiguredStopSignalEndsWith255) {
    Settings s;
    s.pattern = "*";
    s.outputprocess = 0;
    configure(s);
    tree_.write_policy("rm", "<rm><polling><kill>12</kill></polling></rm>");
    // a pid an earlier run left in the table does not end the hand-off
    shm_ok(tree_, {"set", "mon", "m1", "pid", std::to_string(getpid())});
    pid_t child = start();
    EXPECT_NE(child, getpid());
    ASSERT_TRUE(eventually([&] { return get("ret") == "11"; }));
    EXPECT_EQ(get("descript"), "Process [* (pid=0)] Down");
    EXPECT_TRUE(logged("Set pid fail.(*)"));
    // ignored signals
    ASSERT_GT(child, 0);
    for (int sig : {SIGHUP, SIGINT, SIGPIPE}) vtq::test::signal_child(child, sig);
    usleep(500 * 1000);
    EXPECT_TRUE(running(child));
    EXPECT_EQ(stop_child(child, SIGUSR2), 255);
    EXPECT_TRUE(logged("get signal(12)!"));
    EXPECT_FALSE(access(tree_.path("log/psw_ex.log.cur").c_str(), F_OK) == 0) << "no process log when not asked";
}

TEST_F(Psw, SigtermKeepsItsDefaultActionWhenAnotherStopSignalIsSet) {
    Settings s;
    s.pattern = "*";
    s.outputprocess = 0;
    configure(s);
    tree_.write_policy("rm", "<rm><polling><kill>12</kill></polling></rm>");
    pid_t child = start();
    ASSERT_TRUE(eventually([&] { return get("ret") == "11"; }));
    EXPECT_EQ(stop_child(child, SIGTERM), -SIGTERM);
}

// Two stop signals sent one right after the other: the first one decides the
// exit code and the log line, the second changes nothing. The agent runs a
// check cycle (check thread and process-log thread alive). Either the two are
// sent while the agent runs, or while it is stopped, so that both are pending
// together when it goes on. The first signal of each pair has the lower
// number: the kernel hands out pending signals lowest first, which then is
// also the order in which they were sent.
TEST_F(Psw, OnlyTheFirstOfTwoStopSignalsCounts) {
    struct Case {
        const char *name;
        int stopsig;  // configured stop signal
        int first, second;
        int code;
        const char *line, *not_line;
    };
    const Case cases[] = {
        {"SIGUSR1 then SIGTERM", SIGTERM, SIGUSR1, SIGTERM, 0, "get signal(10)!", "get signal(15)!"},
        {"SIGINT as stop signal then SIGUSR1", SIGINT, SIGINT, SIGUSR1, 255, "get signal(2)!", "get signal(10)!"},
    };
    const std::string t = tag();
    Proc target({"pswf" + t, "1000"});
    Settings s;
    s.pattern = "pswf" + t + "*";
    configure(s);
    for (const Case &c : cases) {
        for (bool pending_together : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (pending_together ? ", both pending together" : ", sent at once"));
            tree_.write_policy("rm", "<rm><polling><kill>" + std::to_string(c.stopsig) + "</kill></polling></rm>");
            shm_ok(tree_, {"set", "mon", "m1", "ret", "99"});
            const size_t seen = log_texts(tree_, "psw").size();
            pid_t child = start();
            ASSERT_GT(child, 0);
            ASSERT_TRUE(eventually([&] { return get("ret") == "0"; }));
            ASSERT_TRUE(vtq::test::signal_child_twice(child, c.first, c.second, pending_together));
            int status = 0;
            bool ended = vtq::test::reap_within(child, std::chrono::seconds(60), &status);
            for (auto &x : children_)
                if (x == child) x = -1;
            ASSERT_TRUE(ended) << "the agent did not end within 60 s";
            ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
            EXPECT_EQ(WEXITSTATUS(status), c.code);
            std::vector<std::string> texts = log_texts(tree_, "psw");
            texts.erase(texts.begin(), texts.begin() + static_cast<long>(std::min(seen, texts.size())));
            EXPECT_TRUE(has_text(texts, c.line));
            EXPECT_FALSE(has_text(texts, c.not_line));
        }
    }
}

TEST_F(Psw, CountModeTakesAReplacementAndReportsTooFew) {
    const std::string t = tag();
    std::vector<std::unique_ptr<Proc>> ps;
    for (int i = 0; i < 3; ++i) ps.push_back(std::make_unique<Proc>(std::vector<std::string>{"pswn" + t, "1000"}));
    Settings s;
    s.pattern = "pswn" + t + "*";
    s.processnum = 3;
    s.outputprocess = 0;
    configure(s);
    pid_t child = start();
    ASSERT_TRUE(eventually_logged("(" + s.pattern + ", process_count=3) Up."));
    ASSERT_TRUE(eventually([&] { return get("ret") == "0"; }));
    // a replacement started before one ends: the count holds
    ps.push_back(std::make_unique<Proc>(std::vector<std::string>{"pswn" + t, "1000"}));
    ps[0]->stop();
    sleep(3);
    EXPECT_EQ(get("ret"), "0");
    ps[1]->stop();
    ps[2]->stop();
    ASSERT_TRUE(eventually([&] { return get("ret") == "12"; }));
    EXPECT_EQ(get("descript"),
              "The number of processes is less than the specified minimum process count. 1/3 (" + s.pattern + ")");
    EXPECT_EQ(stop_child(child, SIGUSR1), 0);
}

TEST_F(Psw, DelayWarningAtThresholdZero) {
    const std::string t = tag();
    Proc target({"pswd" + t, "1000"});
    Settings s;
    s.pattern = "pswd" + t + "*";
    s.delaywarn = 0;  // every cycle reaches it
    s.outputprocess = 0;
    configure(s);
    pid_t child = start();
    ASSERT_TRUE(eventually([&] { return read_file(tree_.path("log/event.log")).find("Monitor m1 is slow") !=
                                        std::string::npos; }));
    EXPECT_EQ(stop_child(child, SIGUSR1), 0);
}

TEST_F(Psw, NoDelayWarningBelowTheThreshold) {
    const std::string t = tag();
    Proc target({"pswe" + t, "1000"});
    Settings s;
    s.pattern = "pswe" + t + "*";
    s.outputprocess = 0;
    configure(s);
    pid_t child = start();
    ASSERT_TRUE(eventually([&] { return get("ret") == "0"; }));
    sleep(2);
    EXPECT_EQ(read_file(tree_.path("log/event.log")).find("is slow"), std::string::npos);
    EXPECT_EQ(stop_child(child, SIGUSR1), 0);
}

TEST_F(Psw, ProcessLogRotatesAboveItsSizeAndIsSharedUnderALock) {
    const std::string t = tag();
    Proc target({"pswr" + t, "1000"});
    Settings s;
    s.pattern = "pswr" + t + "*";
    s.processlogsize = 100;
    configure(s, &s);
    // exactly the limit: not rotated
    tree_.write_file("log/psw_ex.log.cur", std::string(100, 'x'), 0600);
    tree_.write_file("log/psw_ex.log.pre", "older\n", 0600);
    pid_t c1 = start("m1");
    ASSERT_TRUE(eventually([&] { return read_file(tree_.path("log/psw_ex.log.cur")).find("COMMAND") != std::string::npos; }));
    EXPECT_EQ(read_file(tree_.path("log/psw_ex.log.cur")).compare(0, 100, std::string(100, 'x')), 0);
    EXPECT_EQ(read_file(tree_.path("log/psw_ex.log.pre")), "older\n");
    EXPECT_EQ(stop_child(c1, SIGUSR1), 0);

    // the second agent finds the file held by another writer: it drops its
    // listing without a word
    int fd = open(tree_.path("log/psw_ex.log.cur").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    pid_t holder = fork();  // a process of its own holds the lock
    if (holder == 0) {
        if (lockf(fd, F_LOCK, 0) != 0) _exit(1);
        pause();
        _exit(0);
    }
    close(fd);
    usleep(200 * 1000);
    std::string before = read_file(tree_.path("log/psw_ex.log.cur"));
    pid_t c2 = start("m2");
    ASSERT_TRUE(eventually_logged("(pswr" + t + " 1000, pid=" + std::to_string(target.pid) + ") Up."));
    sleep(1);
    EXPECT_EQ(read_file(tree_.path("log/psw_ex.log.cur")), before);
    EXPECT_FALSE(logged("lockf(1) processlog failed"));
    if (holder > 0) {
        vtq::test::signal_child(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
    }

    // the failure's listing: above the limit, so the file is rotated first
    target.stop();
    ASSERT_TRUE(eventually([&] { return get("ret", "m2") == "11"; }));
    ASSERT_TRUE(eventually([&] { return read_file(tree_.path("log/psw_ex.log.pre")) == before; }));
    // the listing follows the rotation
    ASSERT_TRUE(eventually([&] { return read_file(tree_.path("log/psw_ex.log.cur")).find("COMMAND") != std::string::npos; }));
    std::string cur = read_file(tree_.path("log/psw_ex.log.cur"));
    EXPECT_EQ(cur.find("xxxx"), std::string::npos);
    EXPECT_EQ(stop_child(c2, SIGUSR1), 0);
}

TEST_F(Psw, ArgumentsInAnyOrderAndAKernelThread) {
    std::string comm = read_file("/proc/2/comm");
    if (comm != "kthreadd\n") GTEST_SKIP() << "pid 2 is not kthreadd here";
    Settings s;
    s.pattern = "kthreadd";
    s.outputprocess = 0;
    configure(s);
    EXPECT_EQ(run({"-N", "m1", "--MONITOR"}), 0);
    pid_t child = std::stoi(get("pid"));
    ASSERT_GT(child, 0);
    children_.push_back(child);
    ASSERT_TRUE(eventually_logged("(kthreadd, pid=2) Up."));
    ASSERT_TRUE(eventually([&] { return get("ret") == "0"; }));
    EXPECT_EQ(stop_child(child, SIGUSR1), 0);
}

TEST_F(Psw, StartFailures) {
    Settings s;
    s.pattern = "*";
    configure(s);
    struct Case {
        std::vector<std::string> args;
        std::string line;
        bool written;  // the monitor was named before the failure
    } cases[] = {
        {{"--monitor", "-n"}, "invalid option(argc=3).", false},
        {{"--monitor", "-n", "m1", "x"}, "invalid option(argc=5).", false},
        {{"--monitor", "-n", std::string(33, 'm')}, "invalid option. specified monname is too long.", false},
        {{"--monitor", "x", "-m1"}, "invalid option.", false},
        {{"x", "--monitor", "-n"}, "invalid option.", false},
        {{"--monitor", "-n", "-m1"}, "invalid option. must be specified monname.", false},
        {{"-n", "m1", "-n"}, "invalid option. must be specified monname.", true},
        {{"-n", "m1", "m2"}, "invalid option.", true},
    };
    for (auto &c : cases) {
        shm_ok(tree_, {"set", "mon", "m1", "ret", "0"});
        shm_ok(tree_, {"set", "mon", "m1", "descript", "-"});
        EXPECT_EQ(run(c.args), 190) << c.line;
        EXPECT_TRUE(logged(c.line)) << c.line;
        EXPECT_EQ(get("ret"), c.written ? "190" : "0") << c.line;
        EXPECT_EQ(get("descript"), c.written ? "Initialize error" : "-") << c.line;
    }
    EXPECT_EQ(run({"--monitor", "-n", "m9"}), 190);
    EXPECT_TRUE(logged("monitor(m9) not exist."));
    EXPECT_EQ(get("pid"), "0");

    // no processname
    tree_.write_config("<all><path>" + tree_.dir() + "</path></all><monitor><types name=\"psw\"/>"
                       "<psw name=\"m1\"/></monitor>");
    EXPECT_EQ(run(), 190);
    EXPECT_TRUE(logged("get processname failed"));
    EXPECT_EQ(get("descript"), "Initialize error");
    EXPECT_EQ(get("pid"), "0");
    int status;
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1) << "no child is left";
}

TEST_F(Psw, NotRootIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the agent as another user";
    Settings s;
    s.pattern = "*";
    configure(s);
    chmod(tree_.dir().c_str(), 0755);
    chmod(tree_.path("log").c_str(), 0777);
    chmod(tree_.path("etc").c_str(), 0755);
    RunOptions o;
    o.uid = 65534;
    Agent a(tree_, "vtqpsw", {"--monitor", "-n", "m1"}, o);
    int code = a.wait();
    if (code == -1) GTEST_SKIP() << "the agent cannot run as another user here";
    EXPECT_EQ(code, 190);
    EXPECT_EQ(get("pid"), "0");
}

}  // namespace
