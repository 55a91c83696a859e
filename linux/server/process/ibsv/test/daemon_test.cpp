// vtqibsv as its parent meets it: a real install tree, the test as the
// parent that takes the readiness signal, exit codes, log lines, and
// requests through the API client library.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "rc_api_dat.h"
#include "log_records.h"
#include "vtq_testdaemon.h"
#include "vtq_testhelp.h"
#include "vtq_testproc.h"
#include "vtq_testtree.h"
#include "vtqapicl.h"
#include "vtqipc.h"

namespace {

using namespace std::chrono_literals;
using vtq::test::InstallTree;

using vtq::test::host_name;

using vtq::test::free_port;

using vtq::test::file_lines;

using ibsvtest::log_texts;

using vtq::test::has_prefix;
using vtq::test::has_text;

// Compares whole texts and returns the first position. A missing text gives -1, which is below
// every real position; the order checks rely on that.
long index_of(const std::vector<std::string> &texts, const std::string &t) {
    for (size_t i = 0; i < texts.size(); ++i)
        if (texts[i] == t) return static_cast<long>(i);
    return -1;
}

// The daemon as a child of the test.
class Daemon : public vtq::test::Process {
public:
    // The defaults mean an ordinary start: no arguments, no change of user, the inherited PATH and
    // no extra signals blocked.
    struct Options {
        std::vector<std::string> args;
        uid_t uid = 0;                  // run as this user when not 0
        std::string path;               // PATH of the daemon when not empty
        bool inherit_blocked = false;   // start it with SIGUSR1 and SIGUSR2 blocked
    };

    // Starts the process at once. The tree is kept by reference and has to outlive this object, as
    // wait_log() reads the log through it. Output goes to files in the work folder, where the
    // tests read it.
    Daemon(const InstallTree &tree, const Options &opt) : tree_(tree) {
        vtq::test::ProcessOptions po;
        po.argv = {tree.path("bin/vtqibsv")};
        po.argv.insert(po.argv.end(), opt.args.begin(), opt.args.end());
        po.out = tree.path("work/stdout.txt");
        po.err = tree.path("work/stderr.txt");
        if (!opt.path.empty()) po.env = {"PATH=" + opt.path};
        if (opt.inherit_blocked) po.blocked = {SIGUSR1, SIGUSR2};
        po.uid = opt.uid;
        start(po);
    }
    // Waits for SIGUSR1 from the daemon (the readiness signal).
    bool wait_ready(std::chrono::seconds limit) { return wait_signal(SIGUSR1, limit); }

    // Waits until the log holds `text`.
    bool wait_log(const std::string &text, std::chrono::seconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (has_text(log_texts(tree_), text)) return true;
            // A daemon that has ended writes nothing more, so waiting on is useless. The log is
            // read once more because the last lines may have come between the scan above and this
            // check.
            if (exited()) return has_text(log_texts(tree_), text);
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

private:
    const InstallTree &tree_;
};

// Gives each test a fresh install tree, a free port and a configuration with this machine as a
// server. It starts no daemon: a test first changes files as it needs and then creates a Daemon.
class IbsvDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        if (getuid() != 0) GTEST_SKIP() << "vtqibsv runs as root only; this test needs root";
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGUSR1);
        // Has to happen before a daemon starts. Unblocked, the readiness signal would end the test
        // process by its default action; blocked, it stays pending until wait_ready() takes it.
        sigprocmask(SIG_BLOCK, &set, nullptr);
        tree_.reset();  // the old tree's end clears VTQ_INSTALL_DIR
        tree_ = std::make_unique<InstallTree>();
        tree_->install_program("vtqibsv");
        host_ = host_name();
        port_ = free_port();
        write_config("");
    }

    // The cluster configuration with this machine as its one server; `extra`
    // is added inside <root>.
    void write_config(const std::string &extra, bool with_path = true) {
        std::ostringstream c;
        // Without the path, the install path has to come from elsewhere or be missing, which one
        // of the start failures needs.
        if (with_path) c << "<all><path>" << tree_->dir() << "</path></all>\n";
        c << "<cluster><name>c1</name><heartbeat><timeout>2500</timeout></heartbeat>"
          << "<api><ibport>" << port_ << "</ibport></api></cluster>\n"
          << "<server name=\"" << host_ << "\"><priority>0</priority>"
          << "<device name=\"0\"><type>lan</type><info>127.0.0.1</info></device></server>\n"
          << "<heartbeat><types name=\"lankhb\"/><lankhb name=\"hb1\"/></heartbeat>\n"
          << "<ibsv><log><level>63</level><size>2000000</size></log></ibsv>\n"
          << extra;
        tree_->write_config(c.str());
        // The heartbeat type named above gets a policy file of its own, here an empty one.
        tree_->write_policy("lankhb", "");
    }

    // Reads the log anew on every call; a copy taken earlier does not grow with it.
    std::vector<std::string> log() const { return log_texts(*tree_); }

    std::unique_ptr<InstallTree> tree_;
    std::string host_;
    int port_ = 0;
};

TEST_F(IbsvDaemon, SignalsReadinessAndStopsOnSigusr1) {
    Daemon d(*tree_, {});
    ASSERT_TRUE(d.wait_ready(30s)) << tree_->read_file("work/stderr.txt");
    // The whole of standard output is compared, so any other line there fails the test.
    EXPECT_EQ(file_lines(tree_->path("work/stdout.txt")), std::vector<std::string>{"accept started"});
    auto t = log();
    EXPECT_TRUE(has_text(t, "Start Information Base Server."));
    EXPECT_TRUE(has_text(t, "set ibconnto(3)."));
    EXPECT_TRUE(has_prefix(t, "clock tick: "));

    // The same signal works in both directions: from the daemon it reports readiness, to the
    // daemon it asks for the orderly stop.
    d.signal(SIGUSR1);
    EXPECT_EQ(d.wait_exit(20s), 0);
    t = log();
    // written just after the readiness signal, so looked for once it has stopped
    EXPECT_TRUE(has_text(t, "initialization was completed. (ppid=" + std::to_string(getpid()) + ")"));
    // The client's gate closes first, the API server stops, then the client ends.
    long drain = index_of(t, "libapicl is stopping...");
    long sv = index_of(t, "libapisv is stopping...");
    long svdone = index_of(t, "libapisv is done");
    long cldone = index_of(t, "libapicl is done");
    long reg = index_of(t, "libreg is stopping...");
    // Only the first position needs this check. Each later one must be greater than the one
    // before, so a missing line, which is -1, fails the chain.
    ASSERT_GE(drain, 0);
    EXPECT_LT(drain, sv);
    EXPECT_LT(sv, svdone);
    EXPECT_LT(svdone, cldone);
    EXPECT_LT(cldone, reg);
    EXPECT_FALSE(has_prefix(t, "libapicl is busy"));  // nothing in flight: no wait
}

TEST_F(IbsvDaemon, DebugModeSendsNoReadinessAndRunsAsUsual) {
    // Mixed case on purpose: the option is recognised whatever its letters' case.
    Daemon d(*tree_, {{"--DeBuG"}});
    // No readiness signal comes in this mode, so a log line from the start has to tell when the
    // daemon is up.
    ASSERT_TRUE(d.wait_log("libreg is done", 30s));
    // Two seconds of listening must bring no signal; the log check below confirms that the
    // completion line is missing as well.
    EXPECT_FALSE(d.wait_ready(2s));
    EXPECT_TRUE(has_text(log(), "running mode is debug. (arg=--DeBuG)"));
    EXPECT_FALSE(has_prefix(log(), "initialization was completed."));
    d.signal(SIGUSR1);
    EXPECT_EQ(d.wait_exit(20s), 0);
}

TEST_F(IbsvDaemon, IgnoresOtherSignalsAndKeepsRunning) {
    Daemon d(*tree_, {});
    ASSERT_TRUE(d.wait_ready(30s));
    // Several of these, such as SIGHUP and SIGINT, would end a process that left them at their
    // default action.
    for (int s : {SIGHUP, SIGINT, SIGPIPE, SIGUSR2, SIGALRM, SIGQUIT}) d.signal(s);
    // SIGUSR2 is carried out by the main thread within its one-second tick
    EXPECT_TRUE(d.wait_log("all cache is invalidated by signal.", 3s));
    // Leaves a daemon that is about to die the time to do so before exited() is asked.
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(d.exited());
    d.signal(SIGUSR1);
    EXPECT_EQ(d.wait_exit(20s), 0);
}

TEST_F(IbsvDaemon, StopAndInvalidationWorkAlsoWhenTheParentBlockedThem) {
    // A signal mask survives fork and exec, so the daemon begins with both signals blocked and has
    // to make them work itself.
    Daemon d(*tree_, {.inherit_blocked = true});
    ASSERT_TRUE(d.wait_ready(30s));
    d.signal(SIGUSR2);
    EXPECT_TRUE(d.wait_log("all cache is invalidated by signal.", 3s));
    d.signal(SIGUSR1);
    EXPECT_EQ(d.wait_exit(20s), 0);
}

TEST_F(IbsvDaemon, SigtermEndsItWithoutTheOrderlyStop) {
    Daemon d(*tree_, {});
    ASSERT_TRUE(d.wait_ready(30s));
    d.signal(SIGTERM);
    // SIGTERM is 15, so the expected code is 143. The API server's stop line must be missing,
    // because this way out skips the orderly stop.
    EXPECT_EQ(d.wait_exit(20s), 128 + SIGTERM);
    EXPECT_FALSE(has_text(log(), "libapisv is stopping..."));
}

TEST_F(IbsvDaemon, DummyConfigurationEndsWith99) {
    write_config("<dummyconf>1</dummyconf>");
    Daemon d(*tree_, {});
    EXPECT_EQ(d.wait_exit(30s), 99);
    EXPECT_TRUE(has_text(log(), "cluster is not created, ibsv do not start."));
    // "accept started" would stand here if the daemon had got as far as serving.
    EXPECT_TRUE(file_lines(tree_->path("work/stdout.txt")).empty());
}

TEST_F(IbsvDaemon, StartFailuresExplainThemselvesAndEndWith99) {
    struct Case {
        const char *what;
        std::function<void()> setup;
        std::string text;  // a log text that starts with this
        bool reason = false;  // and the configuration library's reason follows
    };
    // Each setup runs after SetUp() has built a new tree. The lambdas hold `this` and not the
    // tree, so they reach the current one.
    const Case cases[] = {
        {"no configuration file",
         [this] { unlink(tree_->path("etc/vtq.conf").c_str()); }, "xmllib_load_config() failed(", true},
        {"dummy flag unreadable",
         [this] { write_config("<dummyconf>yes</dummyconf>"); }, "xmllib_get_value(/root/dummyconf) failed(0x9)."},
        {"a policy missing",
         [this] { unlink(tree_->path("etc/policy/jra.xml").c_str()); }, "xmllib_load_policy(jra) failed(", true},
        {"install path missing",
         [this] {
             // The path is taken out of the configuration and the "all" policy is replaced by one
             // without it, so neither file holds a value.
             write_config("", false);
             tree_->write_policy("all", "<all><num><server>4</server></num></all>");
         },
         "xmllib_get_value(/root/all/path) failed(0x4)."},
        {"program path missing",
         [this] {
             tree_->write_policy("ibsv", "<ibsv><log><level>4</level><size>100000</size></log></ibsv>");
         },
         "xmllib_get_value(/root/ibsv/path) failed(0x4)."},
        {"log level missing",
         [this] {
             write_config("");
             std::string c = tree_->read_file("etc/vtq.conf");
             // 17 is the length of "<level>63</level>", the text that write_config() puts in. If
             // that text changes, find() fails and replace() throws.
             c.replace(c.find("<level>63</level>"), 17, "");
             tree_->write_file("etc/vtq.conf", c);
             // This policy keeps the program path and the log size, so the level is the one value
             // missing.
             tree_->write_policy("ibsv", "<ibsv><path>bin/vtqibsv</path><log><size>100000</size></log></ibsv>");
         },
         "xmllib_get_value(/root/ibsv/log/level) failed(0x4)."},
        {"log size missing",
         [this] {
             std::string c = tree_->read_file("etc/vtq.conf");
             // 20 is the length of "<size>2000000</size>"; the same tie to write_config() holds
             // here.
             c.replace(c.find("<size>2000000</size>"), 20, "");
             tree_->write_file("etc/vtq.conf", c);
             tree_->write_policy("ibsv", "<ibsv><path>bin/vtqibsv</path><log><level>4</level></log></ibsv>");
         },
         "xmllib_get_value(/root/ibsv/log/size) failed(0x4)."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Called by hand to give every case its own tree and log; otherwise damage done by one
        // case would carry over to the next.
        TearDown();
        SetUp();
        c.setup();
        Daemon d(*tree_, {});
        EXPECT_EQ(d.wait_exit(30s), 99);
        auto t = log();
        EXPECT_TRUE(has_prefix(t, c.text)) << tree_->read_file("log/ibsv.log");
        if (c.reason) {
            EXPECT_TRUE(has_prefix(t, "reason: ")) << tree_->read_file("log/ibsv.log");
        }
        // The daemon has ended, so a signal it sent would be pending already and no waiting is
        // needed.
        EXPECT_FALSE(d.wait_ready(0s));
    }
}

TEST_F(IbsvDaemon, NotRootEndsWith99) {
    // the log folder must be writable for the unprivileged daemon
    chmod(tree_->path("log").c_str(), 0777);
    Daemon d(*tree_, {.uid = 65534});
    int code = d.wait_exit(30s);
    // 126 is taken to mean that the program could not be run as the other user; that says nothing
    // about the daemon, so the test is skipped.
    if (code == 126) GTEST_SKIP() << "cannot drop privileges here";
    EXPECT_EQ(code, 99);
    EXPECT_TRUE(has_text(log(), "permission denied. (uid=65534)")) << tree_->read_file("work/stderr.txt");
}

TEST_F(IbsvDaemon, SecondInstanceEndsWith99) {
    Daemon first(*tree_, {});
    ASSERT_TRUE(first.wait_ready(30s));
    // Uses the same tree, so both processes run the same program file and write to the same log.
    Daemon second(*tree_, {});
    EXPECT_EQ(second.wait_exit(30s), 99);
    // The line names the process that was found, which has to be the first one.
    EXPECT_TRUE(has_text(log(), "instance find!!! (linkpath=/proc/" + std::to_string(first.pid()) + "/exe)"));
    EXPECT_FALSE(first.exited());
    first.signal(SIGUSR1);
    EXPECT_EQ(first.wait_exit(20s), 0);
}

TEST_F(IbsvDaemon, ACopyInAnotherTreeIsNoSecondInstance) {
    Daemon first(*tree_, {});
    ASSERT_TRUE(first.wait_ready(30s));
    // This tree must not take over VTQ_INSTALL_DIR for good, so the test sets the variable by hand
    // around the second start.
    InstallTree other(false);
    other.install_program("vtqibsv");
    // the other tree's configuration names its own install path and port
    std::string conf = tree_->read_file("etc/vtq.conf");
    // Both replacements change the first occurrence only: the install path, and then the port that
    // would collide with the first daemon's.
    conf.replace(conf.find(tree_->dir()), tree_->dir().size(), other.dir());
    std::string port = std::to_string(port_);
    conf.replace(conf.find(port), port.size(), std::to_string(free_port()));
    other.write_file("etc/vtq.conf", conf);
    other.write_policy("lankhb", "");
    // The child gets its environment when the Daemon is constructed. The variable therefore points
    // to the other tree just for that moment and is set back right after.
    setenv("VTQ_INSTALL_DIR", other.dir().c_str(), 1);
    {
        Daemon second(other, {});
        setenv("VTQ_INSTALL_DIR", tree_->dir().c_str(), 1);
        EXPECT_TRUE(second.wait_ready(30s)) << other.read_file("log/ibsv.log");
        second.signal(SIGUSR1);
        EXPECT_EQ(second.wait_exit(20s), 0);
    }
    // Still running after the other daemon has come and gone, and still able to stop in order.
    first.signal(SIGUSR1);
    EXPECT_EQ(first.wait_exit(20s), 0);
}

// The daemon says at start when it cannot take part in peer talks because
// its cluster key is missing or unusable; with a usable key it says nothing.
TEST_F(IbsvDaemon, SaysAtStartWhenItsClusterKeyCannotBeUsed) {
    const std::string keyfile = tree_->path("etc/cluster.key");
    struct Case {
        const char *name;
        int mode;  // -1: no key file
        // The whole log text expected, or empty when nothing may be said.
        std::string said;
    } cases[] = {
        {"no key", -1, "every peer connection will be refused: no key file " + keyfile + "."},
        {"readable by others", 0644,
         "every peer connection will be refused: key file " + keyfile +
             " has mode 0644; only its owner may read it (0600 or 0400)."},
        {"usable", 0600, ""},
    };
    for (const auto &c : cases) {
        // Log and key of the case before are removed; an old refusal line would spoil the check of
        // the usable key.
        std::remove(tree_->path("log/ibsv.log").c_str());
        std::remove(keyfile.c_str());
        if (c.mode >= 0) tree_->write_file("etc/cluster.key", "0123456789abcdef0123456789abcdef", c.mode);
        Daemon d(*tree_, {});
        // Readiness is expected in every case: an unusable key is reported but does not stop the
        // start.
        ASSERT_TRUE(d.wait_ready(30s)) << c.name;
        d.signal(SIGUSR1);
        EXPECT_EQ(d.wait_exit(20s), 0) << c.name;
        if (c.said.empty())
            EXPECT_FALSE(has_prefix(log(), "every peer connection will be refused")) << c.name;
        else
            EXPECT_TRUE(has_text(log(), c.said)) << c.name;
        EXPECT_TRUE(has_text(log(), "initialization was completed. (ppid=" + std::to_string(getpid()) + ")"))
            << c.name << ": local clients are still served";
    }
}

// CPU time (user + system, clock ticks) a process has used so far.
long cpu_ticks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The process name stands in parentheses and may itself hold blanks or a ")", so counting
    // fields is reliable only after the last one.
    size_t p = stat.rfind(')');
    if (p == std::string::npos) return -1;
    // Skips the ")" and the blank after it, so the first word read is field 3. Field 14 is then
    // the 12th word and field 15 the 13th.
    std::istringstream rest(stat.substr(p + 2));
    std::string field;
    long utime = 0, stime = 0;
    // fields after the name start at number 3 (state); utime is 14, stime 15
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
}

TEST_F(IbsvDaemon, IdlesQuietlyWhenTheSemaphoreSetGoesAway) {
    vtqipc_limits lim;
    vtqipc_default_limits(&lim);
    lim.server = 4;
    // The tables are made by the test before the daemon starts, so that one of them can be taken
    // away while it runs.
    ASSERT_EQ(vtqipc_create_all(&lim), 0);
    // The destructor also runs when an ASSERT leaves the test early. Declared before the daemon,
    // it is destroyed after it, so the tables go once the daemon has ended.
    struct Cleanup {
        ~Cleanup() { vtqipc_remove_all(); }
    } cleanup;
    Daemon d(*tree_, {});
    ASSERT_TRUE(d.wait_ready(30s));
    ASSERT_EQ(vtqipc_remove_table(VTQIPC_TBL_SEM), 0);
    // Lets the daemon notice the loss first, so that the measurement covers the waiting and not
    // the reaction.
    std::this_thread::sleep_for(500ms);
    long before = cpu_ticks(d.pid());
    std::this_thread::sleep_for(2s);
    // At 100 ticks per second the limit below is 50 ticks, half a second of CPU time in two
    // seconds. A loop that spins without sleeping would come near 200.
    long used = cpu_ticks(d.pid()) - before;
    // two seconds of waiting for the set to come back take next to no CPU
    EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 2) << "ticks used: " << used;
    d.signal(SIGUSR1);
    EXPECT_EQ(d.wait_exit(20s), 0);
}

// ---- the request entry through the API client ----------------------------------

class IbsvEntry : public IbsvDaemon {
protected:
    void SetUp() override {
        IbsvDaemon::SetUp();
        // GTEST_SKIP() returns only from the base SetUp(). Without this check the daemon would be
        // started although the test is skipped.
        if (IsSkipped()) return;
        daemon_ = std::make_unique<Daemon>(*tree_, Daemon::Options{});
        // The client connects only after the readiness signal, when the server accepts
        // connections.
        ASSERT_TRUE(daemon_->wait_ready(30s));
        ASSERT_EQ(apicl_init("ibsvtest"), 0);
        ASSERT_EQ(apicl_connect_ib(host_.c_str(), &h_), 0);
    }
    // The handle is closed before the client library ends, and the daemon stops last. After a
    // skipped SetUp() both pointers are null and nothing happens.
    void TearDown() override {
        if (h_ != nullptr) apicl_close(h_);
        if (daemon_) {
            apicl_term("ibsvtest");
            daemon_->signal(SIGUSR1);
            EXPECT_EQ(daemon_->wait_exit(20s), 0);
        }
    }
    // Sends `isize` bytes of filler. With a size of 0 the input pointer is null, while the buffer
    // still has one byte so that data() has something behind it. *osize goes in as the room for
    // the reply and comes back as its size.
    int request(int code, int isize, int *osize) {
        std::vector<char> in(static_cast<size_t>(isize > 0 ? isize : 1), 'x');
        std::vector<char> out(65536);
        *osize = static_cast<int>(out.size());
        return apicl_request(h_, code, isize > 0 ? in.data() : nullptr, isize, out.data(), osize);
    }
    std::unique_ptr<Daemon> daemon_;
    APICL_HANDLE h_ = nullptr;
};

TEST_F(IbsvEntry, UnknownUnservedAndShortRequestsAreRefused) {
    struct {
        int code, size;
        std::string line;  // the entry's level-1 line
    } cases[] = {
        {94, 0, "code failed(94) test=1504."},
        {1000, 16, "code failed(1000) test=1504."},
        {-1, 0, "code failed(-1) test=1504."},
        {1, 4096, "code failed(1)."},
        {92, 0, "code failed(92)."},
        {9, 7, "idatasize failed(code:9,sz:7 isz:8)."},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.code);
        int osize = 0;
        EXPECT_EQ(request(c.code, c.size, &osize), RC_ERROR_OTHER);
        // The size went in as 65536, so 0 shows that it was reset on refusal.
        EXPECT_EQ(osize, 0);
        // Polled, because the daemon is another process and its line may arrive after the reply.
        EXPECT_TRUE(daemon_->wait_log(c.line, 5s)) << c.line;
    }
}

TEST_F(IbsvEntry, ExactMinimumSizeReachesTheHandler) {
    // Request 9 (a refused extension) answers RC_ERROR_OTHER from its
    // handler: with exactly 8 bytes there is no size line.
    int osize = 0;
    EXPECT_EQ(request(9, 8, &osize), RC_ERROR_OTHER);
    // Waiting for the reply line first makes the checks below sound: by then a complaint about the
    // size would already be in the log.
    ASSERT_TRUE(daemon_->wait_log("<<[o] retcode: 0x8000010 (icode: 9), [o] odatasize", 5s));
    EXPECT_TRUE(has_text(log(), ">>[i] code: 9, [i] idatasize: 8"));
    // Together with the 7-byte case before, this fixes the limit: 8 is accepted and 7 is not.
    EXPECT_FALSE(has_prefix(log(), "idatasize failed(code:9"));
}

// ---- the operating-system name probe --------------------------------------------

TEST_F(IbsvDaemon, OperatingSystemNameProbe) {
    // This folder goes to the front of PATH, so the fake command is found before an installed one.
    std::string bin = tree_->path("work/fakebin");
    mkdir(bin.c_str(), 0755);
    struct {
        const char *what;
        std::string script;  // body of a fake lsb_release; "" none (command not found)
        std::string line;    // expected log text (prefix)
    } cases[] = {
        {"quoted name", "#!/bin/sh\ncase \"$1\" in -d) echo '\"Fake OS 1.0 %s%n 100%\"';; -r) echo 1.0;; esac\nexit 0\n",
         "release(Fake OS 1.0 %s%n 100%)"},
        {"failing command", "#!/bin/sh\necho nope\nexit 3\n", "cmd(lsb_release -d -s 2>&1) failed(ret:3,errno:"},
        {"silent command", "#!/bin/sh\nexit 0\n", "fgets failed(errno:"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts with an empty log, as the line of an earlier case could satisfy the
        // check.
        unlink(tree_->path("log/ibsv.log").c_str());
        tree_->write_file("work/fakebin/lsb_release", c.script, 0755);
        // The old PATH stays behind the fake folder, because the scripts still need the system's
        // commands.
        Daemon d(*tree_, {.path = bin + ":" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin")});
        // Whatever the probe meets, the daemon has to become ready; a failed probe only leaves its
        // line.
        ASSERT_TRUE(d.wait_ready(30s));
        // The quotes around the name are gone, while "%s%n 100%" comes through unchanged, so the
        // name is not used as a format. For the failures a prefix is compared, because the errno
        // value varies.
        EXPECT_TRUE(has_prefix(log(), c.line)) << tree_->read_file("log/ibsv.log");
        d.signal(SIGUSR1);
        EXPECT_EQ(d.wait_exit(20s), 0);
    }
}

TEST_F(IbsvDaemon, OperatingSystemNameFromOsReleaseWhenTheCommandIsMissing) {
    // A PATH without lsb_release: the shell answers 127.
    std::string pretty;
    for (auto &l : file_lines("/etc/os-release"))
        if (l.rfind("PRETTY_NAME=", 0) == 0) {
            // 12 is the length of "PRETTY_NAME=".
            pretty = l.substr(12);
            break;
        }
    if (pretty.empty()) GTEST_SKIP() << "no PRETTY_NAME in /etc/os-release";
    if (pretty.front() == '"') pretty.erase(0, 1);
    // Checked for empty again, since removing the opening quote may have left nothing and back()
    // needs a character.
    if (!pretty.empty() && pretty.back() == '"') pretty.pop_back();
    std::string bin = tree_->path("work/emptybin");
    mkdir(bin.c_str(), 0755);
    Daemon d(*tree_, {.path = bin});  // only an empty folder on PATH
    ASSERT_TRUE(d.wait_ready(30s));
    // The expected name is read from the same machine's file, so the test fits any distribution
    // that has the entry.
    EXPECT_TRUE(has_text(log(), "release(" + pretty + ")")) << tree_->read_file("log/ibsv.log");
    d.signal(SIGUSR1);
    EXPECT_EQ(d.wait_exit(20s), 0);
}

}  // namespace

// ---- enumerations, the status cache and its dump -------------------------------------

namespace {

// A daemon started on a configuration of the test's choosing, and a client.
class IbsvConfigured : public IbsvDaemon {
protected:
    // Runs more than once: start() calls it before each new daemon and the framework calls it at
    // the end. Handle and daemon are therefore cleared, which makes a repeated call do nothing.
    void TearDown() override {
        if (h_ != nullptr) apicl_close(h_);
        h_ = nullptr;
        if (daemon_) {
            apicl_term("ibsvtest");
            daemon_->signal(SIGUSR1);
            EXPECT_EQ(daemon_->wait_exit(20s), 0);
            daemon_.reset();
        }
    }
    // Type policies and other files have to be written before this call, as the daemon reads them
    // while starting. The order is fixed: configuration, daemon ready, client library, connection.
    void start(const std::string &extra) {
        TearDown();
        write_config(extra);
        daemon_ = std::make_unique<Daemon>(*tree_, Daemon::Options{});
        ASSERT_TRUE(daemon_->wait_ready(30s)) << tree_->read_file("log/ibsv.log");
        ASSERT_EQ(apicl_init("ibsvtest"), 0);
        ASSERT_EQ(apicl_connect_ib(host_.c_str(), &h_), 0);
    }
    // A request; the reply bytes in `out`.
    int request(int code, const std::vector<char> &in, std::vector<char> &out) {
        // One MiB of room, and zeroed, so text in a reply ends even where only its characters were
        // written.
        out.assign(1 << 20, 0);
        int osize = static_cast<int>(out.size());
        // The cast is needed because the client function takes a plain char pointer for its input.
        int ret = apicl_request(h_, code, in.empty() ? nullptr : const_cast<char *>(in.data()),
                                static_cast<int>(in.size()), out.data(), &osize);
        // Cut to the reply's real size, or to nothing on failure, so tests can compare out.size()
        // directly.
        out.resize(static_cast<size_t>(ret == 0 ? osize : 0));
        return ret;
    }
    // The names of a {num, VTQ_NAME[]} reply, from the documented offsets.
    static std::vector<std::string> names(const std::vector<char> &out) {
        std::vector<std::string> v;
        if (out.size() < 4) return v;
        unsigned num = 0;
        // Copied instead of read through a cast pointer, which keeps alignment out of the matter.
        std::memcpy(&num, out.data(), 4);
        // Four bytes of count and 564 per record: three names make 4 + 1692 = 1696 bytes.
        EXPECT_EQ(out.size(), 4 + 564u * num);
        // The size is tested for each record as well, so a wrong count fails the check above
        // without reading past the reply.
        for (unsigned i = 0; i < num && 4 + 564 * (i + 1) <= out.size(); ++i) v.emplace_back(out.data() + 4 + 564 * i);
        return v;
    }
    // Builds a fixed-size input record of zeros and lays each text at its offset. The texts are
    // copied without a terminator, the zeros behind them serve as one; offset plus length must
    // stay within `size`, as nothing checks it here.
    static std::vector<char> text_in(size_t size, std::initializer_list<std::pair<size_t, std::string>> fields) {
        std::vector<char> v(size, 0);
        for (auto &[off, s] : fields) std::memcpy(v.data() + off, s.data(), s.size());
        return v;
    }
    std::string dump_file() const { return tree_->read_file("log/dmp.ibsv"); }

    std::unique_ptr<Daemon> daemon_;
    APICL_HANDLE h_ = nullptr;
};

// Listed out of order on purpose: p2 before p1, gb before ga, mb before ma, and e1 before the f1
// it depends on. An answer that merely repeats the file can thus be told from a sorted one.
const char *const kObjects = R"(
<server name="p2"><priority>2</priority></server>
<server name="p1"><priority>1</priority></server>
<group name="gb"><type>failover</type><resource name="exec@e1"/><resource name="fip@f1"/></group>
<group name="ga"><type>failover</type></group>
<resource><types name="fip"/><types name="exec"/><fip name="f1"><depend name=""/></fip>
  <exec name="e1"><depend name="f1"/></exec></resource>
<monitor><types name="psw"/><psw name="mb"/><psw name="ma"/></monitor>
)";

void write_type_policies(const InstallTree &tree) {
    // One empty policy for each resource and monitor type that kObjects names. It has to run
    // before start().
    for (const char *t : {"fip", "exec", "psw"}) tree.write_policy(t, "");
}

using Names = std::vector<std::string>;

TEST_F(IbsvConfigured, EnumerationsAnswerTheConfiguration) {
    write_type_policies(*tree_);
    start(kObjects);
    std::vector<char> out;
    ASSERT_EQ(request(11, {}, out), 0);
    EXPECT_EQ(names(out), (Names{host_, "p1", "p2"}));  // priority-id order
    // The input is a 32-byte type field; the groups come back by name, although gb stands first in
    // the file.
    ASSERT_EQ(request(12, text_in(32, {{0, "failover"}}), out), 0);
    EXPECT_EQ(names(out), (Names{"ga", "gb"}));
    // A 32-byte type, left empty here, is followed by the group name at offset 32.
    ASSERT_EQ(request(13, text_in(288, {{32, "gb"}}), out), 0);
    EXPECT_EQ(names(out), (Names{"f1", "e1"}));  // dependency order
    // Skips the count and the first record (4 + 564) and goes to offset 532 of the second, which
    // belongs to e1.
    std::string type(out.data() + 4 + 564 + 532);
    EXPECT_EQ(type, "");  // no configured type value for e1
    // An empty type asks for no particular one, and both monitors are returned.
    ASSERT_EQ(request(14, text_in(32, {}), out), 0);
    EXPECT_EQ(names(out), (Names{"ma", "mb"}));
    ASSERT_EQ(request(15, text_in(32, {}), out), 0);
    EXPECT_EQ(names(out), (Names{"hb1"}));
    // an input below the record's size is refused by the entry
    EXPECT_EQ(request(13, text_in(287, {}), out), RC_ERROR_OTHER);
    // The 288-byte input worked above; one byte less stops at the entry and leaves this line.
    EXPECT_TRUE(daemon_->wait_log("idatasize failed(code:13,sz:287 isz:288).", 5s));
}

TEST_F(IbsvConfigured, DuplicatePriorityIdsAreRefused) {
    // write_config() already gives this machine priority 0, so p0 makes the pair.
    start(R"(<server name="p0"><priority>0</priority></server>)");
    std::vector<char> out;
    EXPECT_EQ(request(11, {}, out), RC_ERROR_XML);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(daemon_->wait_log("id dup(0).", 5s));
}

TEST_F(IbsvConfigured, DumpRightAfterStartThenAfterInvalidations) {
    write_type_policies(*tree_);
    start(kObjects);
    std::vector<char> out;
    // The dump goes to a file in the log folder; the reply itself carries no data.
    EXPECT_EQ(request(88, {}, out), 0);
    EXPECT_TRUE(out.empty());
    std::string d = dump_file();
    EXPECT_EQ(d.rfind("************************* Node List *************************\nNode num: 3\n", 0), 0u) << d;
    EXPECT_NE(d.find("Node[0] name: " + host_ + "\n\tpriorityid: 0\n\tstatus: 2\n\tstatus_ex: 0\n\tcachestat: 0\n"),
              std::string::npos);
    // The dump keeps the order of the file, so p2 comes before p1 here, unlike in the enumeration,
    // which sorts by priority id.
    EXPECT_NE(d.find("Node[1] name: p2\n\tpriorityid: 2\n"), std::string::npos);
    EXPECT_NE(d.find("hb num: 1\nhb[0] name: hb1\n"), std::string::npos);
    EXPECT_NE(d.find("Group num: 2\nGroup[0] name: gb\n\ttype: failover\n\trscnum: 2\n"), std::string::npos);
    EXPECT_NE(d.find("\t\ttype: exec\n\t\tname: e1\n"), std::string::npos);
    EXPECT_NE(d.find("Monitor num: 2\nMonitor[0] name: mb\n\ttype: psw\n"), std::string::npos);
    // Right after the start no entry of the cache may carry the other state.
    EXPECT_EQ(d.find("cachestat: 1"), std::string::npos);
    EXPECT_TRUE(daemon_->wait_log("api_dump_ibsv_cache (", 5s));

    // SIGUSR2: the main thread invalidates within its tick; the next dump is whole again
    std::remove(tree_->path("log/dmp.ibsv").c_str());
    daemon_->signal(SIGUSR2);
    // The log line has to be awaited; a request sent right after the signal could be answered
    // before the invalidation.
    EXPECT_TRUE(daemon_->wait_log("all cache is invalidated by signal.", 3s));
    EXPECT_EQ(request(88, {}, out), 0);
    // The invalidated parts must have been loaded again, since the text equals the first dump to
    // the last character.
    EXPECT_EQ(dump_file(), d);

    // a dump that cannot be written still answers 0, and says why
    std::remove(tree_->path("log/dmp.ibsv").c_str());
    // A folder in the file's place makes writing fail even for root, which removed permissions
    // would not do.
    mkdir(tree_->path("log/dmp.ibsv").c_str(), 0755);
    EXPECT_EQ(request(88, {}, out), 0);
    EXPECT_TRUE(daemon_->wait_log("ibsv_dump_cache() failed(14).", 5s));
    rmdir(tree_->path("log/dmp.ibsv").c_str());
}

TEST_F(IbsvDaemon, ConfigurationsTheCacheCannotHoldEndWith99) {
    struct Case {
        const char *what;
        std::function<void()> setup;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"more servers than the server table",
         [this] {
             // This machine, p1 and p2 make three servers against a table for two. The new policy
             // names no path, which write_config() supplies.
             tree_->write_policy("all", "<all><num><server>2</server></num></all>");
             write_config(kObjects);
             write_type_policies(*tree_);
         },
         {"node num(3) exceeds the table limit(2).", "ibsv_load_nodeinfo() failed(3).",
          "ibsv_cache_create() failed(15)."}},
        {"no heartbeat",
         [this] {
             write_config("");
             std::string c = tree_->read_file("etc/vtq.conf");
             // Must match what write_config() writes, character for character; otherwise find()
             // fails and replace() throws.
             std::string hb = "<heartbeat><types name=\"lankhb\"/><lankhb name=\"hb1\"/></heartbeat>";
             c.replace(c.find(hb), hb.size(), "");
             tree_->write_file("etc/vtq.conf", c);
         },
         {"ibsv_load_hbinfo() failed(7).", "ibsv_cache_create() failed(15)."}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        c.setup();
        Daemon d(*tree_, {});
        EXPECT_EQ(d.wait_exit(30s), 99);
        auto t = log();
        // Starting at -1 makes the first line's mere presence count as progress.
        long last = -1;
        for (const auto &l : c.lines) {
            long at = index_of(t, l);
            // Each line must stand after the one before, from the cause to the general failure. A
            // missing line gives -1 and can never pass.
            EXPECT_GT(at, last) << l << "\n" << tree_->read_file("log/ibsv.log");
            last = at;
        }
        EXPECT_FALSE(d.wait_ready(0s));
    }
}

}  // namespace

// ---- configuration service: groups, resources, dependency lists ------------------------

TEST_F(IbsvConfigured, GroupResourceAndDependencyRequestsOverTheApi) {
    // Writes a policy for psw too, which this configuration does not use.
    write_type_policies(*tree_);
    start(R"(<server name="p1"><priority>1</priority></server>
<group name="gq"><type>failover</type><start>1</start><failback>0</failback><failover>2</failover>
  <resource name="exec@e1"/><resource name="fip@f1"/></group>
<resource><types name="fip"/><types name="exec"/>
  <fip name="f1"><depend name=""/></fip>
  <exec name="e1"><depend name="f1"/><act><action>1</action><retry>2</retry><fo>3</fo><path>a.sh</path><sync>1</sync></act>
    <deact><action>4</action><retry>5</retry><path>b.sh</path><sync>1</sync></deact>
    <timeout><start>6</start><stop>7</stop></timeout><userlog>u.log</userlog><parameters><n>42</n></parameters></exec>
</resource>)");
    std::vector<char> out;
    // Two letters and the terminating zero: a name may be sent without padding to its full field.
    ASSERT_EQ(request(19, text_in(3, {{0, "gq"}}), out), 0);
    ASSERT_EQ(out.size(), 1608u);  // two servers: policy[0] = 0, policy[1] = 1
    unsigned v[2] = {};
    // The policy numbers begin at offset 1600, one for each server, hence 1600 + 2 * 4 = 1608
    // bytes. This machine has id 0 and p1 has id 1.
    std::memcpy(v, out.data() + 1600, 8);
    EXPECT_EQ(v[0], 0u);
    EXPECT_EQ(v[1], 1u);
    EXPECT_EQ(std::string(out.data() + 256), "failover");

    ASSERT_EQ(request(20, text_in(3, {{0, "e1"}}), out), 0);
    // The offsets read below lie inside this fixed record, so its size is asserted first.
    ASSERT_EQ(out.size(), 4720u);
    EXPECT_EQ(std::string(out.data() + 592), "f1");     // depends
    EXPECT_EQ(std::string(out.data() + 1616), "a.sh");  // actpath
    unsigned deactto = 0;
    // Offset 3676 holds the stop timeout, configured as 7; the start timeout is 6, so a mix-up of
    // the two would show.
    std::memcpy(&deactto, out.data() + 3676, 4);
    EXPECT_EQ(deactto, 7u);

    // Four bytes of option, then the group name at 4 and the resource name at 260, each in a field
    // of 256: 516 bytes together.
    std::vector<char> dep = text_in(516, {{4, "gq"}, {260, "f1"}});
    const unsigned opt = 1;
    std::memcpy(dep.data(), &opt, 4);
    ASSERT_EQ(request(75, dep, out), 0);
    // A count and a single record of 272 bytes. e1 names f1 in its depend entry, so asking about
    // f1 with option 1 leads to the resource that needs it.
    ASSERT_EQ(out.size(), 4u + 272u);
    EXPECT_EQ(std::string(out.data() + 4), "e1");

    // The resource name fills the first 256 bytes, the option follows at 256 and the path of the
    // parameter, relative to the resource, at 260.
    std::vector<char> prm = text_in(388, {{0, "e1"}, {260, "parameters/n"}});
    std::memcpy(prm.data() + 256, &opt, 4);
    ASSERT_EQ(request(33, prm, out), 0);
    // The value comes back as a four-byte integer and not as the text "42".
    ASSERT_EQ(out.size(), 4u);
    int n = 0;
    std::memcpy(&n, out.data(), 4);
    EXPECT_EQ(n, 42);

    // A name that the configuration does not hold has an error code of its own, different from the
    // one for malformed requests.
    EXPECT_EQ(request(20, text_in(3, {{0, "zz"}}), out), RC_ERROR_NAME);
}
