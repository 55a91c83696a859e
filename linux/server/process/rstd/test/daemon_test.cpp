// vtqrstd as its parent meets it: a real install tree, the test as the
// parent that takes the readiness signal; exit codes, stop signals, the
// loopback protocol on the wire, the peer checks, the front end's command
// line and relaunch, and one request through the Node.js front end.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vtq_testaccounts.h"
#include "vtq_testconf.h"
#include "vtq_testlog.h"
#include "vtq_testdaemon.h"
#include "vtq_testhelp.h"
#include "vtq_testhttp.h"
#include "vtq_testproc.h"
#include "vtq_testrstd.h"
#include "vtq_testtree.h"
#include "vtq_testsignal.h"

namespace {

using namespace std::chrono_literals;
using vtq::test::InstallTree;

bool ipv6_loopback() {
    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in6 b{};
    b.sin6_family = AF_INET6;
    b.sin6_addr = in6addr_loopback;
    bool ok = bind(fd, reinterpret_cast<sockaddr *>(&b), sizeof b) == 0;
    close(fd);
    return ok;
}

// A listening socket on 127.0.0.1 (and ::1 when there is one) at port.
struct Listener {
    std::vector<int> fds;
    explicit Listener(int port) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(fd, 8) == 0) fds.push_back(fd);
        else close(fd);
        int fd6 = socket(AF_INET6, SOCK_STREAM, 0);
        if (fd6 < 0) return;
        sockaddr_in6 b{};
        b.sin6_family = AF_INET6;
        b.sin6_port = htons(static_cast<uint16_t>(port));
        b.sin6_addr = in6addr_loopback;
        if (bind(fd6, reinterpret_cast<sockaddr *>(&b), sizeof b) == 0 && listen(fd6, 8) == 0) fds.push_back(fd6);
        else close(fd6);
    }
    ~Listener() {
        for (int f : fds) close(f);
    }
};

using vtq::test::RstdClient;
using Received = RstdClient::Received;
using vtq::test::rstd_framed;
using vtq::test::rstd_header;

const std::string kInternal = "Internal error. Check if memory or OS resources are sufficient.";
const std::string kBadUrl = "The requested URL has an error.";
std::string envelope(int code, const std::string &msg, const std::string &payload = "") {
    return "{\"result\":{\"code\":" + std::to_string(code) + ",\"message\":\"" + msg + "\"}" + payload + "}";
}

using vtq::test::file_lines;
using vtq::test::has_prefix;
using vtq::test::has_text;

bool wait_for(const std::function<bool()> &cond, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return cond();
}

bool alive(pid_t pid) { return vtq::test::pid_exists(pid); }

// The daemon as a child of the test.
class Daemon : public vtq::test::Process {
public:
    // With accounts: run inside a mount namespace with the test's account
    // files (the daemon keeps the pid of the wrapper, which execs it).
    Daemon(const InstallTree &tree, const std::vector<std::string> &args, const std::vector<std::string> &env,
           const vtq::test::AccountFiles *accounts = nullptr)
        : tree_(tree) {
        vtq::test::ProcessOptions po;
        po.argv = {tree.path("bin/vtqrstd")};
        po.argv.insert(po.argv.end(), args.begin(), args.end());
        if (accounts != nullptr) po.argv = accounts->wrap(po.argv);
        po.env = env;
        po.out = po.err = tree.path("work/daemon.out");
        start(po);
    }
    bool wait_ready(std::chrono::seconds limit) { return wait_signal(SIGUSR1, limit); }
    bool wait_log(const std::string &text, std::chrono::seconds limit, bool prefix = false) {
        return wait_for(
            [&] {
                auto t = vtq::test::log_texts(tree_, "rstd");
                return prefix ? has_prefix(t, text) : has_text(t, text);
            },
            limit);
    }

private:
    const InstallTree &tree_;
};

// A stand-in "node" on the daemon's search path: it records its arguments
// (one per line) in fakenode/args.<pid> and its pid in fakenode/pids, then
// runs on (FAKE_NODE_EXIT empty) or exits with FAKE_NODE_EXIT.
const char kFakeNode[] =
    "#!/bin/sh\n"
    "dir=$(dirname \"$0\")\n"
    "printf '%s\\n' \"$@\" > \"$dir/args.$$\"\n"
    "echo $$ >> \"$dir/pids\"\n"
    "if [ -n \"$FAKE_NODE_EXIT\" ]; then exit \"$FAKE_NODE_EXIT\"; fi\n"
    "exec sleep 600\n";

class RstdDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        // front ends that outlive their daemon come back to the test, which
        // ends them at the end
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGUSR1);
        sigprocmask(SIG_BLOCK, &set, nullptr);
        fresh_tree();
    }
    void TearDown() override { kill_fakes(); }

    void fresh_tree() {
        if (tree_) kill_fakes();
        tree_.reset();  // the old tree's end clears VTQ_INSTALL_DIR
        tree_ = std::make_unique<InstallTree>();
        tree_->install_program("vtqrstd");
        tree_->install_program("vtqrsthttp.js");
        tree_->write_file("fakenode/node", kFakeNode, 0755);
        http_port_ = vtq::test::free_port_both_loopbacks();
        rstd_port_ = vtq::test::free_port_both_loopbacks();
        while (rstd_port_ == http_port_) rstd_port_ = vtq::test::free_port_both_loopbacks();
        write_config({});
    }

    // Fake front ends that outlived a test.
    void kill_fakes() {
        for (auto &l : file_lines(tree_->path("fakenode/pids"))) {
            pid_t p = std::atoi(l.c_str());
            if (vtq::test::signal_child(p, SIGKILL)) waitpid(p, nullptr, 0);
        }
    }

    // The configuration: the daemon's settings (vtq::test::rstd_settings)
    // with `changes` set over them; an empty value of a change drops the key.
    void write_config(std::initializer_list<std::pair<std::string, std::string>> changes) {
        auto keys = vtq::test::rstd_settings(http_port_, rstd_port_);
        keys.set("/root/all/path", tree_->dir());
        for (const auto &[k, v] : changes) {
            if (v.empty()) keys.erase(k);
            else keys.set(k, v);
        }
        tree_->write_config(keys.xml());
    }

    // For the real front end: the account "vtqtrstd" (password "Rstd-pass1"),
    // which exists only in the daemon's mount namespace, the real login
    // check, no address check and no user permissions (a good login may do
    // everything).
    void login_setup(vtq::test::AccountFiles &accounts) {
        accounts.add_group("vtqtrstd", 64301);
        accounts.add_user({"vtqtrstd", 64301, 64301, "x", vtq::test::hash_sha512("Rstd-pass1", 1000)});
        tree_->install_program("vtqrstauth");
        write_config({{"/root/all/core", "0"},
                      {"/root/rstd/security/clientlist/iprest", "0"},
                      {"/root/rstd/security/loginuser/use", "0"},
                      {"/root/rstauth/log/level", "4"},
                      {"/root/rstauth/log/size", "1000000"},
                      {"/root/rstauth/rstauthto", "20"}});
    }

    // Environment with the stand-in node first on the search path.
    std::vector<std::string> fake_env(const std::string &exit_code = "") const {
        const char *path = getenv("PATH");
        return {"PATH=" + tree_->path("fakenode") + ":" + (path ? path : "/usr/bin:/bin"),
                "FAKE_NODE_EXIT=" + exit_code};
    }

    std::vector<pid_t> fake_pids() const {
        std::vector<pid_t> out;
        for (auto &l : file_lines(tree_->path("fakenode/pids"))) out.push_back(std::atoi(l.c_str()));
        return out;
    }

    std::vector<std::string> log() const { return vtq::test::log_texts(*tree_, "rstd"); }
    std::string log_file() const { return tree_->read_file("log/rstd.log"); }

    std::unique_ptr<InstallTree> tree_;
    int http_port_ = 0;
    int rstd_port_ = 0;
};

// ---- start and stop -----------------------------------------------------------------

TEST_F(RstdDaemon, StartFailuresEndWithTheirExitCodes) {
    struct Case {
        std::string name;
        std::function<void()> prepare;
        int code;
        std::string line;  // a log text that must be there
    };
    std::unique_ptr<Listener> busy;
    const std::vector<Case> cases = {
        {"no configuration", [&] { unlink(tree_->path("etc/vtq.conf").c_str()); }, 1,
         "rstd_load_xml() failed(ret=1)."},
        {"a policy missing", [&] { unlink(tree_->path("etc/policy/toratio.xml").c_str()); }, 1,
         "rstd_load_xml() failed(ret=1)."},
        {"a key missing", [&] { write_config({{"/root/all/edition", ""}}); }, 2, "rstd_readconf() failed(ret=2)."},
        {"HTTPS without a certificate file",
         [&] { write_config({{"/root/rstd/server/encryption/method", "1"}}); }, 2,
         "  xmllib_get_value() failed(path:/root/webmgr/server/encryption/crtfile ret:0x4)."},
        {"dummy configuration", [&] { write_config({{"/root/dummyconf", "1"}}); }, 0,
         "Cluster has not created."},
        {"REST API not in use", [&] { write_config({{"/root/rstd/use", "0"}}); }, 0, "rstd unused(usedflg:0)."},
        {"service port taken", [&] { busy = std::make_unique<Listener>(rstd_port_); }, 3,
         "rstd_create_lstnsocket failed(0x6)."},
        {"no launch tries",
         [&] { write_config({{"/root/rstd/communication/http/retry", "0"}}); },
         4, "rstd_exec_http_server exec retry over(0)."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        busy.reset();
        fresh_tree();
        c.prepare();
        Daemon d(*tree_, {}, fake_env());
        EXPECT_FALSE(d.wait_ready(20s));
        EXPECT_EQ(d.wait_exit(20s), c.code);
        auto t = log();
        EXPECT_TRUE(has_text(t, c.line)) << log_file();
        EXPECT_TRUE(has_text(t, "<=")) << "the shutdown ran";
        EXPECT_TRUE(fake_pids().empty()) << "no front end was launched";
    }
    busy.reset();
}

TEST_F(RstdDaemon, StopsOnSigusr1AndSigusr2AndEndsTheFrontEnd) {
    for (int sig : {SIGUSR1, SIGUSR2}) {
        SCOPED_TRACE(sig);
        fresh_tree();
        Daemon d(*tree_, {}, fake_env());
        ASSERT_TRUE(d.wait_ready(30s)) << tree_->read_file("work/daemon.out") << log_file();
        ASSERT_TRUE(wait_for([&] { return fake_pids().size() == 1; }, 10s));
        pid_t node = fake_pids()[0];
        EXPECT_EQ(tree_->read_file("work/telem/rstd.pid"), std::to_string(d.pid()) + "\n");
        d.signal(sig);
        EXPECT_EQ(d.wait_exit(20s), 0);
        auto t = log();
        EXPECT_TRUE(has_text(t, sig == SIGUSR1 ? "recv signal(USR1):rstd stopped." : "recv signal(USR2):rstd stopped."));
        EXPECT_TRUE(has_text(t, "  send signal(SIGTERM) send to http/https server success."));
        EXPECT_FALSE(alive(node)) << "the front end got SIGTERM and was reaped by the daemon";
        struct stat st {};
        EXPECT_NE(stat(tree_->path("work/telem/rstd.pid").c_str(), &st), 0) << "telemetry ended";
    }
}

// A stop right after a cluster operation was accepted meets its detached
// worker at work (it asks the information base server, which does not run
// here): the daemon must not tear the configuration and the API client down
// beneath it. Several rounds, as the worker's moment varies.
TEST_F(RstdDaemon, AStopWhileAClusterOperationRunsEndsCleanly) {
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        fresh_tree();
        Daemon d(*tree_, {}, fake_env());
        ASSERT_TRUE(d.wait_ready(30s)) << tree_->read_file("work/daemon.out") << log_file();
        RstdClient client;
        ASSERT_TRUE(client.connect(rstd_port_));
        client.send_raw(rstd_header("1003", "00", "0000000000"));
        EXPECT_EQ(client.receive(10000ms).bytes, rstd_framed(envelope(0, ""))) << "accepted";
        d.signal(SIGUSR1);
        EXPECT_EQ(d.wait_exit(20s), 0) << tree_->read_file("work/daemon.out");
        client.close();
    }
}

TEST_F(RstdDaemon, DebugModeInAnyCaseSendsNoReadiness) {
    Daemon d(*tree_, {"--GDB"}, fake_env());
    ASSERT_TRUE(d.wait_log("rstd_select_wait timeout.", 30s)) << log_file();
    // ("vtqrstd debug mode." is a detail line, below the first trace's level 4)
    EXPECT_FALSE(has_text(log(), "kill(SIGUSR1) successed."));
    EXPECT_FALSE(d.wait_ready(1s));
    d.signal(SIGUSR1);
    EXPECT_EQ(d.wait_exit(20s), 0);
}

// ---- front end -------------------------------------------------------------------------

TEST_F(RstdDaemon, LaunchesTheFrontEndWithItsSettingsInOrder) {
    Daemon d(*tree_, {}, fake_env());
    ASSERT_TRUE(d.wait_ready(30s)) << log_file();
    ASSERT_TRUE(wait_for([&] { return fake_pids().size() == 1; }, 10s));
    std::string addr = ipv6_loopback() ? "::1" : "127.0.0.1";
    std::vector<std::string> want = {
        tree_->path("bin/vtqrsthttp.js"), "0", "INFO", "5000000", tree_->dir(), "none", "none",
        std::to_string(http_port_), std::to_string(rstd_port_), "60", "1", addr, "3", "300", "0", "none",
        "1000000", "rstdope", "2"};
    std::string args_file = tree_->path("fakenode/args." + std::to_string(fake_pids()[0]));
    ASSERT_TRUE(wait_for([&] { return file_lines(args_file).size() == want.size(); }, 10s));
    EXPECT_EQ(file_lines(args_file), want);
    d.signal(SIGUSR1);
    EXPECT_EQ(d.wait_exit(20s), 0);
}

TEST_F(RstdDaemon, FallsBackToIpv4WhenTheIpv6LoopbackIsTaken) {
    if (!ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback here: the daemon uses 127.0.0.1 anyway";
    int fd6 = socket(AF_INET6, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(fd6, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    sockaddr_in6 b{};
    b.sin6_family = AF_INET6;
    b.sin6_port = htons(static_cast<uint16_t>(rstd_port_));
    b.sin6_addr = in6addr_loopback;
    ASSERT_EQ(bind(fd6, reinterpret_cast<sockaddr *>(&b), sizeof b), 0);
    ASSERT_EQ(listen(fd6, 1), 0);
    Daemon d(*tree_, {}, fake_env());
    ASSERT_TRUE(d.wait_ready(30s)) << log_file();
    ASSERT_TRUE(wait_for([&] { return fake_pids().size() == 1; }, 10s));
    std::string args_file = tree_->path("fakenode/args." + std::to_string(fake_pids()[0]));
    ASSERT_TRUE(wait_for([&] { return file_lines(args_file).size() == 19; }, 10s));
    EXPECT_EQ(file_lines(args_file)[11], "127.0.0.1") << "the front end is told the address in use";

    RstdClient c;
    ASSERT_TRUE(c.connect(rstd_port_, 0ms, AF_INET));
    c.send_raw(rstd_header("1000", "00", "0000000000"));
    EXPECT_EQ(c.receive(10000ms).bytes, rstd_framed(envelope(17, kBadUrl)));
    close(fd6);
    d.signal(SIGUSR1);
    EXPECT_EQ(d.wait_exit(20s), 0);
}

TEST_F(RstdDaemon, RelaunchesTheFrontEndAfterItIsKilledOrExits) {
    {
        Daemon d(*tree_, {}, fake_env());
        ASSERT_TRUE(d.wait_ready(30s)) << log_file();
        ASSERT_TRUE(wait_for([&] { return fake_pids().size() == 1; }, 10s));
        vtq::test::signal_child(fake_pids()[0], SIGKILL);
        ASSERT_TRUE(wait_for([&] { return fake_pids().size() == 2; }, 15s)) << log_file();
        EXPECT_TRUE(alive(fake_pids()[1]));
        EXPECT_TRUE(has_text(log(), "http_server_monitor failed(0x9)."));
        d.signal(SIGUSR1);
        EXPECT_EQ(d.wait_exit(20s), 0);
    }
    fresh_tree();
    Daemon d(*tree_, {}, fake_env("3"));
    ASSERT_TRUE(d.wait_ready(30s)) << log_file();
    ASSERT_TRUE(wait_for([&] { return fake_pids().size() >= 2; }, 15s)) << log_file();
    EXPECT_TRUE(d.wait_log("  http/https server exited with status of 3 .", 10s));
    d.signal(SIGUSR2);
    EXPECT_EQ(d.wait_exit(20s), 0);
}

TEST_F(RstdDaemon, AMissingNodeIsRetriedAndLoggedByTheDaemon) {
    tree_->write_file("empty/.keep", "");
    Daemon d(*tree_, {}, {"PATH=" + tree_->path("empty")});
    ASSERT_TRUE(d.wait_ready(30s)) << "the launch succeeds: its child makes the tries";
    EXPECT_TRUE(d.wait_log("  execvp error(ret=-1 errno=2 retrycnt=0).", 20s)) << log_file();
    EXPECT_TRUE(d.wait_log("  execvp retry over faild(ret=-1 errno=2 retrycnt=1).", 20s));
    EXPECT_TRUE(d.wait_log("  http/https server exited with status of 255 .", 20s));
    d.signal(SIGUSR1);
    EXPECT_EQ(d.wait_exit(20s), 0);
}

TEST_F(RstdDaemon, AFrontEndAlreadyAnsweringIsNotLaunched) {
    Listener http(http_port_);
    Daemon d(*tree_, {}, fake_env());
    ASSERT_TRUE(d.wait_ready(30s)) << log_file();
    EXPECT_TRUE(d.wait_log("  non recv http/https server pid. skip to monitor.", 10s));
    EXPECT_TRUE(has_text(log(), "http/https server is still running."));
    EXPECT_TRUE(fake_pids().empty());
    d.signal(SIGUSR1);
    EXPECT_EQ(d.wait_exit(20s), 0);
}

// A listener of another user on the HTTP port is not taken for the front
// end: the daemon names it (uid, pid), never connects to it, launches
// nothing while it holds the port and launches its front end within a
// connect interval or two of the port coming free.
TEST_F(RstdDaemon, AListenerOfAnotherUserIsNamedAndTheFrontEndFollowsItsEnd) {
    if (getuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    vtq::test::PortSquatter squat;
    ASSERT_TRUE(squat.start(http_port_)) << squat.error();
    Daemon d(*tree_, {}, fake_env());
    ASSERT_TRUE(d.wait_ready(30s)) << log_file();
    const std::string named = "uid:" + std::to_string(squat.uid()) + " pid:" + std::to_string(squat.pid()) +
                              " address:127.0.0.1); the front end is launched once the port is free.";
    EXPECT_TRUE(d.wait_log("  http port(" + std::to_string(http_port_) +
                               ") is held by a process that is not the front end(" + named,
                           10s))
        << log_file();
    std::this_thread::sleep_for(3s);  // three connect intervals
    EXPECT_TRUE(fake_pids().empty()) << "nothing is launched while the port is held";
    squat.stop();
    ASSERT_TRUE(wait_for([&] { return fake_pids().size() == 1; }, 15s)) << log_file();
    EXPECT_TRUE(has_text(log(), "  http port(" + std::to_string(http_port_) + ") is free; the front end is launched."));
    EXPECT_EQ(squat.contacts(), "") << "the daemon never spoke to the squatter";
    d.signal(SIGUSR1);
    EXPECT_EQ(d.wait_exit(20s), 0);
    EXPECT_TRUE(wait_for([&] { return !alive(fake_pids()[0]); }, 10s)) << "its own front end got the SIGTERM";
}

// A listener of the daemon's own user found at the start is its front end
// only when the process of the pid report holds it; otherwise its holder is
// named as for another user's listener.
TEST_F(RstdDaemon, AFoundListenerIsTheFrontEndOnlyWhenThePidReportHoldsIt) {
    for (bool reporter_holds : {true, false}) {
        SCOPED_TRACE(reporter_holds ? "the reporter holds the port" : "another process holds the port");
        fresh_tree();
        std::vector<pid_t> kids;
        auto fork_holder = [&] {
            pid_t p = fork();
            if (p == 0) {
                for (;;) pause();
            }
            kids.push_back(p);
            return p;
        };
        auto http = std::make_unique<Listener>(http_port_);
        ASSERT_FALSE(http->fds.empty());
        pid_t holder = 0;
        if (!reporter_holds) {
            holder = fork_holder();
            http.reset();  // only `holder` keeps the port
        }
        Daemon d(*tree_, {}, fake_env());
        ASSERT_TRUE(d.wait_ready(30s)) << log_file();
        EXPECT_TRUE(d.wait_log("  non recv http/https server pid. skip to monitor.", 10s));
        RstdClient client;
        ASSERT_TRUE(client.connect(rstd_port_));
        // the reporter holds the loopback connection (and the port while the
        // test still has it open)
        pid_t reporter = fork_holder();
        if (reporter_holds) holder = reporter;
        http.reset();
        std::string pid = std::to_string(reporter);
        char len[16];
        std::snprintf(len, sizeof len, "%010zu", pid.size());
        client.send_raw(rstd_header("0000", "00", len) + pid);
        EXPECT_TRUE(d.wait_log("  get vtqrsthttp.js pid(" + pid + ").", 10s)) << log_file();
        const std::string port = std::to_string(http_port_);
        if (reporter_holds) {
            EXPECT_TRUE(d.wait_log("  http port(" + port + ") is held by the front end pid(" + pid + ").", 10s))
                << log_file();
        } else {
            // The holder of a root socket is found by reading the descriptors
            // of every root process: seconds on a loaded machine with
            // thousands of processes.
            EXPECT_TRUE(d.wait_log("  http port(" + port +
                                       ") is held by a process that is not the front end(uid:0 pid:" +
                                       std::to_string(holder) + " address:127.0.0.1)",
                                   60s, true))
                << log_file();
            EXPECT_FALSE(has_prefix(log(), "  http port(" + port + ") is held by the front end"));
        }
        EXPECT_TRUE(fake_pids().empty());
        client.close();
        d.signal(SIGUSR1);
        EXPECT_EQ(d.wait_exit(20s), 0);
        for (pid_t k : kids)
            if (vtq::test::signal_child(k, SIGKILL)) waitpid(k, nullptr, 0);
    }
}

// ---- loopback protocol ---------------------------------------------------------------------

TEST_F(RstdDaemon, LoopbackRequestsAnswerWithExactBytes) {
    Daemon d(*tree_, {}, fake_env());
    ASSERT_TRUE(d.wait_ready(30s)) << log_file();

    const std::string cluster_skel = ",\"cluster\":{\"name\":\"\",\"status\":\"\"}";
    struct Case {
        std::string name;
        std::string request;
        std::string reply;  // "" = no reply
        bool stays_open;
        bool half_close = false;
    };
    const std::vector<Case> cases = {
        {"cluster status with no information base server to ask", rstd_header("1001", "00", "0000000000"),
         rstd_framed(envelope(23, kInternal, cluster_skel)), true},
        {"code 1000 is not served", rstd_header("1000", "00", "0000000000"), rstd_framed(envelope(17, kBadUrl)), true},
        {"code 12 padded with NULs", rstd_header(std::string("12\0\0", 4), "00", "0000000000"),
         rstd_framed(envelope(17, kBadUrl)), true},
        {"an operation is accepted at once", rstd_header("1002", "00", "0000000000"), rstd_framed(envelope(0, "")), true},
        {"data of 255 bytes is read in full", rstd_header("1000", "00", "0000000255") + std::string(255, 'a'),
         rstd_framed(envelope(17, kBadUrl)), true},
        {"code 0 with type 1", rstd_header("0000", "01", "0000000000"), rstd_framed(envelope(17, kBadUrl)), true},
        {"pid report with letters", rstd_header("0000", "00", "0000000003") + "81a", rstd_framed(envelope(31, kInternal)),
         true},
        {"pid report without data", rstd_header("0000", "00", "0000000000"), rstd_framed(envelope(31, kInternal)), true},
        {"pid report of a process not holding the connection", rstd_header("0000", "00", "0000000001") + "1", "",
         true},
        {"bad magic", "RSTAPIIX" + std::string("1001000000000000"), rstd_framed(envelope(31, kInternal)), false},
        {"a blank in the code", rstd_header("12 4", "00", "0000000000"), rstd_framed(envelope(31, kInternal)), false},
        {"data length 256", rstd_header("1001", "00", "0000000256"), rstd_framed(envelope(31, kInternal, cluster_skel)),
         false},
        {"data length 4294967295", rstd_header("1001", "00", "4294967295"),
         rstd_framed(envelope(31, kInternal, cluster_skel)), false},
        {"peer closes inside the header", "RSTAPIID10", "", false, true},
    };
    const std::string probe = rstd_header("1000", "00", "0000000000");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RstdClient client;
        ASSERT_TRUE(client.connect(rstd_port_));
        client.send_raw(c.request);
        if (c.half_close) shutdown(client.fd(), SHUT_WR);
        Received r = client.receive(c.reply.empty() ? 1500ms : 10000ms);
        EXPECT_EQ(r.bytes, c.reply);
        if (c.stays_open) {
            EXPECT_FALSE(r.closed);
            client.send_raw(probe);
            Received p = client.receive(10000ms);
            EXPECT_EQ(p.bytes, rstd_framed(envelope(17, kBadUrl))) << "the connection serves the next request";
        } else {
            Received p = r.closed ? r : client.receive(10000ms);
            EXPECT_TRUE(p.closed) << "the connection is closed after the reply";
        }
    }
    EXPECT_TRUE(has_text(log(), "  pid(1) does not hold the reporting connection; report ignored."));

    // A pid report from a process that holds the connection is taken, and
    // that process is the one the stop sends SIGTERM to.
    RstdClient client;
    ASSERT_TRUE(client.connect(rstd_port_));
    pid_t holder = fork();
    if (holder == 0) {
        for (;;) pause();
    }
    std::string pid = std::to_string(holder);
    char len[16];
    std::snprintf(len, sizeof len, "%010zu", pid.size());
    client.send_raw(rstd_header("0000", "00", len) + pid);
    EXPECT_TRUE(d.wait_log("  get vtqrsthttp.js pid(" + pid + ").", 10s));
    EXPECT_EQ(client.receive(1000ms).bytes, "");
    client.close();

    d.signal(SIGUSR1);
    EXPECT_EQ(d.wait_exit(20s), 0);
    int st = 0;
    ASSERT_TRUE(wait_for([&] { return waitpid(holder, &st, WNOHANG) == holder; }, 10s));
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM);
}

TEST_F(RstdDaemon, AConnectionOfAnotherUserIsClosedUnread) {
    if (getuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    Daemon d(*tree_, {}, fake_env());
    ASSERT_TRUE(d.wait_ready(30s)) << log_file();
    pid_t c = fork();
    if (c == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
        RstdClient client;
        if (!client.connect(rstd_port_)) _exit(11);
        client.send_raw(rstd_header("1000", "00", "0000000000"));
        Received r = client.receive(10000ms);
        _exit(r.closed && r.bytes.empty() ? 0 : 12);
    }
    int st = 0;
    ASSERT_EQ(waitpid(c, &st, 0), c);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0) << "closed without a reply";
    auto t = log();
    EXPECT_TRUE(has_prefix(t, "  peer of socket(")) << log_file();
    EXPECT_FALSE(has_prefix(t, "  sock[")) << "nothing was read from it";
    d.signal(SIGUSR1);
    EXPECT_EQ(d.wait_exit(20s), 0);
}

TEST_F(RstdDaemon, AStalledRequestIsDroppedAfterTheDeadline) {
    Daemon d(*tree_, {}, fake_env());
    ASSERT_TRUE(d.wait_ready(30s)) << log_file();
    RstdClient client;
    ASSERT_TRUE(client.connect(rstd_port_));
    client.send_raw("RSTAPIID1001");  // and nothing more
    Received r = client.receive(30000ms);
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(r.bytes, "");
    client.close();
    EXPECT_TRUE(has_prefix(log(), "  request not complete within 5 seconds;"));
    ASSERT_TRUE(client.connect(rstd_port_));
    client.send_raw(rstd_header("1000", "00", "0000000000"));
    EXPECT_EQ(client.receive(10000ms).bytes, rstd_framed(envelope(17, kBadUrl))) << "the daemon goes on serving";
    d.signal(SIGUSR1);
    EXPECT_EQ(d.wait_exit(20s), 0);
}

// Twenty connections that say nothing neither hold up a client that asks
// (it is answered long before their time runs out) nor stay: each is
// dropped five seconds after its accept.
TEST_F(RstdDaemon, SilentConnectionsHoldUpNoOneAndAreDropped) {
    Daemon d(*tree_, {}, fake_env());
    ASSERT_TRUE(d.wait_ready(30s)) << log_file();
    std::vector<std::unique_ptr<RstdClient>> silent;
    for (int i = 0; i < 20; ++i) {
        silent.push_back(std::make_unique<RstdClient>());
        ASSERT_TRUE(silent.back()->connect(rstd_port_));
    }
    auto t0 = std::chrono::steady_clock::now();
    RstdClient client;
    ASSERT_TRUE(client.connect(rstd_port_));
    client.send_raw(rstd_header("1000", "00", "0000000000"));
    EXPECT_EQ(client.receive(30000ms).bytes, rstd_framed(envelope(17, kBadUrl)));
    // one after another, each silent one would take its five seconds
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
    client.close();
    for (auto &c : silent) {
        Received r = c->receive(30000ms);
        EXPECT_EQ(r.bytes, "");
        if (!r.closed) {
            ADD_FAILURE() << "a silent connection stayed open";
            break;
        }
    }
    EXPECT_TRUE(has_prefix(log(), "  no request within 5 seconds;"));
    d.signal(SIGUSR1);
    EXPECT_EQ(d.wait_exit(20s), 0);
}

// ---- the Node.js front end ---------------------------------------------------------------------

TEST_F(RstdDaemon, ARequestThroughTheNodeFrontEndWithCurl) {
    if (vtq::test::shell("command -v node && command -v curl").status != 0)
        GTEST_SKIP() << "node and curl are needed (apt packages nodejs, curl)";
    std::string why;
    if (!vtq::test::AccountFiles::available(&why)) GTEST_SKIP() << why;
    // The front end asks vtqrstauth about every request; the account exists
    // only in the daemon's mount namespace. No address check and no user
    // permissions: a good login may do everything (10).
    vtq::test::AccountFiles accounts;
    login_setup(accounts);
    tree_->write_file("work/curl.conf", "user = \"vtqtrstd:Rstd-pass1\"\n", 0600);
    Daemon d(*tree_, {}, {}, &accounts);
    ASSERT_TRUE(d.wait_ready(30s)) << log_file();
    // The front end reports its pid once it is connected.
    ASSERT_TRUE(d.wait_log("  get vtqrsthttp.js pid(", 30s, true)) << tree_->read_file("work/daemon.out");
    std::string url = "http://127.0.0.1:" + std::to_string(http_port_);
    auto curl = [&](const std::string &args) {
        return vtq::test::shell("curl -s --max-time 20 -K " + tree_->path("work/curl.conf") + " " + args);
    };
    vtq::test::CommandResult r;
    ASSERT_TRUE(wait_for(
        [&] {
            r = curl(url + "/api/v1/cluster");
            return r.status == 0;
        },
        20s));
    // No information base server runs in this tree: the connection fails.
    EXPECT_EQ(r.output, envelope(23, kInternal, ",\"cluster\":{\"name\":\"\",\"status\":\"\"}"));
    r = curl("-X POST '" + url + "/api/v1/groups/start?group=g1'");
    EXPECT_EQ(r.output, envelope(0, "")) << "an operation is accepted at once";
    r = curl("-o /dev/null -w '%{http_code}' " + url + "/api/v1/nothing");
    EXPECT_EQ(r.output, "404");
    // Without the login, or with a wrong one: 401.
    r = vtq::test::shell("curl -s --max-time 20 -o /dev/null -w '%{http_code}' " + url + "/api/v1/cluster");
    EXPECT_EQ(r.output, "401");
    tree_->write_file("work/curl.conf", "user = \"vtqtrstd:Rstd-pass2\"\n", 0600);
    r = curl("-o /dev/null -w '%{http_code}' " + url + "/api/v1/cluster");
    EXPECT_EQ(r.output, "401");
    d.signal(SIGUSR1);
    EXPECT_EQ(d.wait_exit(20s), 0) << tree_->read_file("work/daemon.out");
}

// The running front ends among the children of pid (zombies left out).
std::vector<pid_t> live_children(pid_t parent) {
    std::vector<pid_t> out;
    std::unique_ptr<DIR, int (*)(DIR *)> d(opendir("/proc"), closedir);
    for (dirent *e; d && (e = readdir(d.get())) != nullptr;) {
        std::string n = e->d_name;
        if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in("/proc/" + n + "/stat");
        std::string stat;
        std::getline(in, stat);
        auto rp = stat.rfind(')');
        if (rp == std::string::npos) continue;
        std::istringstream f(stat.substr(rp + 2));
        std::string state;
        long ppid = 0;
        f >> state >> ppid;
        if (ppid == parent && state != "Z") out.push_back(static_cast<pid_t>(std::atol(n.c_str())));
    }
    return out;
}

// A squatter of uid/gid 65534 that tries to bind the port on 127.0.0.1, ::1
// and both wildcard addresses, with SO_REUSEADDR and SO_REUSEPORT, over and
// over (a tenth of a millisecond apart) until it is ended or `max_seconds`
// pass. Whatever it binds it listens on and reports on a pipe ("bound
// <address>"), with every connection and byte that reaches it. System calls
// only in the child.
class BindLoopSquatter {
public:
    bool start(int port, int max_seconds) {
        int rep[2];
        if (pipe2(rep, O_CLOEXEC) != 0) return false;
        pid_ = fork();
        if (pid_ < 0) return false;
        if (pid_ == 0) {
            close(rep[0]);
            run(port, max_seconds, rep[1]);
        }
        close(rep[1]);
        rep_ = rep[0];
        fcntl(rep_, F_SETFL, O_NONBLOCK);
        return true;
    }
    ~BindLoopSquatter() { stop(); }
    void stop() {
        if (pid_ > 0 && vtq::test::signal_child(pid_, SIGKILL)) waitpid(pid_, nullptr, 0);
        pid_ = -1;
        drain();
        if (rep_ >= 0) close(rep_);
        rep_ = -1;
    }
    // Whether the child is still trying (it ends at once when it cannot
    // drop its privileges).
    bool trying() { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
    std::string seen() {
        drain();
        return seen_;
    }

private:
    void drain() {
        char buf[4096];
        ssize_t n;
        while (rep_ >= 0 && (n = read(rep_, buf, sizeof buf)) > 0) seen_.append(buf, static_cast<size_t>(n));
    }
    [[noreturn]] static void run(int port, int max_seconds, int rep) {
        alarm(static_cast<unsigned>(max_seconds));
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        static const char *const kNames[] = {"127.0.0.1", "::1", "0.0.0.0", "::"};
        sockaddr_storage addrs[4]{};
        socklen_t lens[4];
        for (int i = 0; i < 4; ++i) {
            if (i % 2 == 0) {
                auto &a = reinterpret_cast<sockaddr_in &>(addrs[i]);
                a.sin_family = AF_INET;
                a.sin_port = htons(static_cast<uint16_t>(port));
                inet_pton(AF_INET, kNames[i], &a.sin_addr);
                lens[i] = sizeof a;
            } else {
                auto &a = reinterpret_cast<sockaddr_in6 &>(addrs[i]);
                a.sin6_family = AF_INET6;
                a.sin6_port = htons(static_cast<uint16_t>(port));
                inet_pton(AF_INET6, kNames[i], &a.sin6_addr);
                lens[i] = sizeof a;
            }
        }
        int held[4] = {-1, -1, -1, -1};
        for (;;) {
            for (int i = 0; i < 4; ++i) {
                if (held[i] < 0) {
                    int fd = socket(addrs[i].ss_family, SOCK_STREAM | SOCK_NONBLOCK, 0);
                    if (fd < 0) continue;
                    int on = 1;
                    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
                    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
                    if (bind(fd, reinterpret_cast<sockaddr *>(&addrs[i]), lens[i]) == 0 && listen(fd, 16) == 0) {
                        held[i] = fd;
                        (void)!write(rep, "bound ", 6);
                        (void)!write(rep, kNames[i], strlen(kNames[i]));
                        (void)!write(rep, "\n", 1);
                    } else {
                        close(fd);
                    }
                    continue;
                }
                int c = accept(held[i], nullptr, nullptr);
                if (c < 0) continue;
                (void)!write(rep, "connection\n", 11);
                pollfd p{c, POLLIN, 0};
                char buf[1024];
                ssize_t n;
                while (poll(&p, 1, 200) == 1 && (n = read(c, buf, sizeof buf)) > 0) {
                    (void)!write(rep, "data:", 5);
                    (void)!write(rep, buf, static_cast<size_t>(n));
                }
                close(c);
            }
            timespec ts{0, 100 * 1000};
            nanosleep(&ts, nullptr);
        }
    }
    pid_t pid_ = -1;
    int rep_ = -1;
    std::string seen_;
};

// The daemon binds the front end's listening sockets itself and hands them
// to each front end it launches: while the front end is killed and
// relaunched, an unprivileged process that tries to bind the port in a
// tight loop never gets it, and the requests sent meanwhile wait in the
// daemon's socket for the next front end instead of reaching anyone else.
TEST_F(RstdDaemon, TheHttpPortStaysTheDaemonsWhileTheFrontEndIsRelaunched) {
    if (getuid() != 0) GTEST_SKIP() << "needs root to run a squatter of another user";
    if (vtq::test::shell("command -v node").status != 0) GTEST_SKIP() << "node is needed (apt package nodejs)";
    std::string why;
    if (!vtq::test::AccountFiles::available(&why)) GTEST_SKIP() << why;
    vtq::test::AccountFiles accounts;
    login_setup(accounts);
    const std::string login = httptest::basic("vtqtrstd", "Rstd-pass1");
    Daemon d(*tree_, {}, {}, &accounts);
    ASSERT_TRUE(d.wait_ready(30s)) << log_file();
    auto served = [&] { return httptest::request(http_port_, "GET", "/api/v1/pid", login, 20s).status == 200; };
    ASSERT_TRUE(wait_for(served, 30s)) << log_file() << tree_->read_file("work/daemon.out");

    BindLoopSquatter squat;
    ASSERT_TRUE(squat.start(http_port_, 120));
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(squat.trying()) << "the squatter could not drop to uid 65534";
    // Clients keep sending requests with the login all along.
    std::atomic<bool> sending{true};
    std::atomic<int> answered{0};
    std::thread client([&] {
        while (sending) {
            if (httptest::request(http_port_, "GET", "/api/v1/pid", login, 20s).status == 200) ++answered;
            std::this_thread::sleep_for(20ms);
        }
    });
    // the client ends with the test, also at a failed assertion
    struct Join {
        std::atomic<bool> &flag;
        std::thread &t;
        ~Join() {
            flag = false;
            if (t.joinable()) t.join();
        }
    } join{sending, client};
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("relaunch " + std::to_string(round));
        std::vector<pid_t> fronts = live_children(d.pid());
        ASSERT_EQ(fronts.size(), 1u) << log_file();
        ASSERT_TRUE(vtq::test::signal_child(fronts[0], SIGKILL));
        ASSERT_TRUE(wait_for(
            [&] {
                auto now = live_children(d.pid());
                return now.size() == 1 && now[0] != fronts[0];
            },
            30s))
            << log_file();
        const int before = answered.load();
        ASSERT_TRUE(wait_for([&] { return answered.load() > before; }, 30s)) << "the new front end serves";
    }
    sending = false;
    client.join();
    EXPECT_TRUE(squat.trying()) << "the squatter tried until the end";
    squat.stop();
    EXPECT_EQ(squat.seen(), "") << "the squatter bound the port or got a client's bytes";
    EXPECT_TRUE(has_text(log(), "  http port(" + std::to_string(http_port_) + ") on 127.0.0.1 is held for the front end."));
    d.signal(SIGUSR1);
    EXPECT_EQ(d.wait_exit(20s), 0) << tree_->read_file("work/daemon.out");
}

}  // namespace
