// vtqlankhb as its parent meets it: a real install tree with its own
// shared-memory tables, recording scripts in place of the module commands,
// the test as the parent (readiness SIGUSR2, start SIGUSR2, stop SIGUSR1),
// and a peer server s2 played by a heartbeat module instance in the test's
// own process, exchanging real datagrams with the agent over loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vtq_testhelp.h"
#include "vtq_testproc.h"
#include "vtq_testtree.h"
#include "vtqhbdev.h"
#include "vtqipc.h"
#include "vtq_testsignal.h"

namespace {

using namespace std::chrono_literals;
using vtq::test::InstallTree;

// A file that does not exist yet gives an empty string, so the polling checks can start before the
// agent has written its log.
std::string read_all(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Polls every 50 ms on the steady clock, so a change of the system time does not move the
// deadline. The condition is checked once more after the deadline, so a change during the last
// sleep still counts, and a limit of 0 still checks once.
bool wait_for(const std::function<bool()> &cond, std::chrono::seconds limit = 60s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return cond();
}

// The agent as a child of the test, in a UTS namespace of its own with the
// host name of its server.
class Agent : public vtq::test::Process {
public:
    // Starts the program at once. Both output streams go to one file, which TearDown prints when a
    // test has failed. The host name must be the name of a server in the configuration.
    Agent(const InstallTree &tree, const std::string &hostname) {
        vtq::test::ProcessOptions po;
        po.argv = {tree.path("bin/vtqlankhb")};
        po.out = po.err = tree.path("work/agent.out");
        po.hostname = hostname;
        start(po);
    }
    // The agent sends SIGUSR2 to its parent when it is ready. This relies on SetUp having blocked
    // that signal before the agent started.
    bool wait_ready(std::chrono::seconds limit = 60s) { return wait_signal(SIGUSR2, limit); }
    int wait_exit(std::chrono::seconds limit = 60s) { return Process::wait_exit(limit); }
};

// Server s2 of resource lan1, played by a module instance of this process.
class Peer {
public:
    // Sets the module up step by step: general limits, timings, own server, the resource with its
    // three addresses, cluster state, and last the receiving. Sending is not started here; a test
    // turns it on with sending(true).
    Peer(const InstallTree &tree, const std::vector<std::string> &ips, uint16_t port) {
        std::string node = tree.path("work/peer-s2");
        tree.write_file("work/peer-s2", "");
        fd_ = hbdev_open(node.c_str());
        EXPECT_GE(fd_, 0);
        KHB_INIT init{};
        std::strcpy(init.type, "lankhb");
        init.maxsv = init.maxhbr = 8;
        EXPECT_EQ(hbdev_ioctl(fd_, KHB_REQ_INIT, &init), 0);
        KHB_HBINFO hb{};
        // The same time-out and interval in milliseconds as the agent gets from configure by
        // default, so both sides notice silence after about 4 s, which is 20 missed intervals.
        hb.hbto = 4000;
        hb.hbint = 200;
        hb.hbrport = port;
        EXPECT_EQ(hbdev_ioctl(fd_, KHB_REQ_SET_HBINFO, &hb), 0);
        KHB_SVINFO sv{};
        std::strcpy(sv.name, "s2");
        // The position of s2 in the order s1, s2, s3, which is also the priority it has in the
        // configuration and in the tables.
        sv.priority = 1;
        EXPECT_EQ(hbdev_ioctl(fd_, KHB_REQ_SET_SVINFO, &sv), 0);
        const char *names[] = {"s1", "s2", "s3"};
        // ri.ipinfo points into this vector, so it has to live until the SET_RSCINFO request below
        // has returned.
        std::vector<KHB_IPINFO> ipi(3);
        for (int j = 0; j < 3; ++j) {
            std::strcpy(ipi[j].name, names[j]);
            ipi[j].priority = j;
            // The address of s3 is an empty string: the server belongs to the resource but has no
            // address on it.
            std::strcpy(ipi[j].ip, ips[j].c_str());
        }
        KHB_RSCINFO ri{};
        std::strcpy(ri.name, "lan1");
        ri.cursv = 3;
        ri.ipinfo = ipi.data();
        EXPECT_EQ(hbdev_ioctl(fd_, KHB_REQ_SET_RSCINFO, &ri), 0);
        clstat(1);
        EXPECT_EQ(hbdev_ioctl(fd_, KHB_REQ_START_HBRECV, nullptr), 0);
    }
    ~Peer() { hbdev_close(fd_); }
    void clstat(int v) {
        KHB_CLSTAT c{};
        c.clstat = v;
        EXPECT_EQ(hbdev_ioctl(fd_, KHB_REQ_SET_CLSTAT, &c), 0);
    }
    void sending(bool on) {
        EXPECT_EQ(hbdev_ioctl(fd_, on ? KHB_REQ_START_HBSEND : KHB_REQ_STOP_HBSEND, nullptr), 0);
    }
    // req chooses between down notices (KHB_REQ_SEND_DOWNHB) and dying notices
    // (VTQHBDEV_SEND_DYINGHB); both requests take the same structure.
    void notices(int req, int count) {
        KHB_SEND_DOWNHB d{};
        d.count = count;
        d.interval = 50;
        EXPECT_EQ(hbdev_ioctl(fd_, req, &d), 0);
    }
    // What this peer's module reports of s1 (state at offset 308 of entry 0).
    int32_t s1_state() {
        // One raw server entry of 392 bytes, cleared first, with the name of the wanted server at
        // its start before the request is made.
        std::vector<unsigned char> raw(392, 0);
        std::memcpy(raw.data(), "s1", 2);
        KHB_RSCSTAT r{};
        std::strcpy(r.name, "lan1");
        r.cursv = 1;
        r.svstat = reinterpret_cast<KHB_SVSTAT *>(raw.data());
        // A failed request gives -1, which no test waits for, so a poll simply goes on until its
        // limit.
        if (hbdev_ioctl(fd_, KHB_REQ_GET_RSCSTAT, &r) != 0) return -1;
        int32_t v;
        // Copied bytewise, because reading an int32_t through a cast pointer into a byte buffer
        // would break the aliasing rules.
        std::memcpy(&v, raw.data() + 308, 4);
        return v;
    }

private:
    // The object owns this descriptor and closes it in its destructor, so a Peer must not be
    // copied.
    int fd_ = -1;
};

// The defaults describe a complete installation that starts. Each test names only the fields in
// which it differs.
struct Options {
    std::string lankhb_extra;   // elements below /root/lankhb
    std::string cluster_extra;  // elements below /root/cluster
    // Milliseconds, kept as text because it goes into the XML unchanged.
    std::string hbto = "4000";
    bool install_path = true;
    // Wins over the other fields: configure then returns before it writes anything.
    bool no_file = false;
    bool ko_file = true, o_file = false;
    bool own_address = true;  // s1 (the agent's server) has an address on lan1
};

// SetUp prepares the tree, the addresses, the port and the scripts. A test then calls configure,
// make_tables if the agent is to find its tables, and start, in this order, because the agent
// reads the configuration and attaches the tables while it starts.
class LanAgent : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip leaves SetUp before tree_ exists, but TearDown still runs, which is why it
        // tests tree_ before using it.
        if (getuid() != 0) GTEST_SKIP() << "the shared-memory tables and UTS namespaces need root";
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGUSR2);
        // Blocked before an agent exists: the default action of SIGUSR2 would end the test
        // process, while a blocked signal stays pending until it is waited for.
        sigprocmask(SIG_BLOCK, &set, nullptr);
        timespec zero{0, 0};
        // Takes away a SIGUSR2 left pending by an earlier test, which would otherwise pass for the
        // readiness of the next agent.
        while (sigtimedwait(&set, nullptr, &zero) > 0) {
        }
        tree_ = std::make_unique<InstallTree>();
        tree_->install_program("vtqlankhb");
        std::random_device rd;
        // A random third octet from 10 to 249 makes it unlikely that test runs at the same time
        // share an address. For example, a remainder of 37 gives 47.
        std::string net = "127.0." + std::to_string(10 + rd() % 240) + ".";
        ips_ = {net + "1", net + "2", ""};
        // The port is looked for with datagram sockets, since the heartbeats are datagrams; a port
        // free for TCP would prove nothing.
        port_ = static_cast<uint16_t>(vtq::test::free_port({.addrs = {ips_[0]}, .type = SOCK_DGRAM}));
        // recording module commands; the folder name has a blank on purpose
        std::string rec = "#!/bin/sh\n{ printf '%s' \"$(basename \"$0\")\"; for a in \"$@\"; do printf ' [%s]' \"$a\"; "
                          "done; printf '\\n'; } >> \"" +
                          tree_->path("work/cmd.log") + "\"\n";
        // Every recording script appends its name and its bracketed arguments to work/cmd.log.
        // This one also fails each time, so every start shows that a failed unload does not stop
        // the agent, and its percent sign tests the logging of command output.
        tree_->write_file("scripts/mod cmds/rmmod", rec + "echo 'rmmod: ERROR: Module vtqkhb is not currently loaded 100%'\nexit 1\n", 0755);
        // Creates an empty regular file at the path of the device node, so no real node is made.
        tree_->write_file("scripts/mod cmds/mknod", rec + ": > \"$1\"\n", 0755);
        // With -f it succeeds at once. Without -f it fails while work/insmod.fail exists, which
        // lets a test force the second, forced load.
        tree_->write_file("scripts/mod cmds/insmod",
                          rec + "[ \"$1\" = -f ] && exit 0\n[ -e \"" + tree_->path("work/insmod.fail") +
                              "\" ] && exit 1\nexit 0\n",
                          0755);
        // A fixed kernel release, so that the module file names written by configure match on
        // whatever machine the test runs.
        tree_->write_file("scripts/uname", "#!/bin/sh\necho 6.1.0-lab\n", 0755);
    }
    void TearDown() override {
        if (HasFailure() && tree_) std::cerr << "agent output:\n" << read_all(tree_->path("work/agent.out"));
        // Only tables made by this test are removed, and that happens before detaching.
        if (tables_) vtqipc_remove_all();
        vtqipc_detach_all();
    }

    // May be called again while an agent runs, to give it a changed configuration; the module
    // files are then written again too.
    void configure(const Options &o) {
        if (o.no_file) return;
        if (o.ko_file) tree_->write_file("drivers/khb/distribution/current/vtqkhb-6.1.0-lab.ko", "ko");
        if (o.o_file) tree_->write_file("drivers/khb/distribution/current/vtqkhb-6.1.0-lab.o", "o");
        std::string body;
        if (o.install_path) body += "<all><path>" + tree_->dir() + "</path></all>";
        // The performance interval of 1000 ms lets a test see performance lines after about a
        // second. Only the receive port is given.
        body += "<cluster><heartbeat><timeout>" + o.hbto + "</timeout><interval>200</interval><khbport><recv>" +
                std::to_string(port_) + "</recv></khbport></heartbeat><perf><log><heartbeat><interval>1000</interval>"
                "</heartbeat></log></perf>" + o.cluster_extra + "</cluster>";
        if (o.own_address)
            body += "<server name=\"s1\"><priority>0</priority><device name=\"0\"><info>" + ips_[0] +
                    "/8</info></device></server>";
        else
            body += "<server name=\"s1\"><priority>0</priority></server>";
        body += "<server name=\"s2\"><priority>1</priority><device name=\"0\"><info>" + ips_[1] +
                "</info></device></server>";
        // Without a device entry s3 has no address on lan1, so the agent reports it as unused
        // (15).
        body += "<server name=\"s3\"><priority>2</priority></server>";
        body += "<heartbeat><lankhb name=\"lan1\"><device>0</device></lankhb></heartbeat>";
        std::string cmds = tree_->path("scripts/mod cmds/");
        // The commands and the device path all lead into the tree, so a run as root does not touch
        // the modules or device nodes of the machine.
        body += "<lankhb><log><level>32</level></log><nice>0</nice><mknod>" + cmds + "mknod</mknod><insmod>" + cmds +
                "insmod</insmod><rmmod>" + cmds + "rmmod</rmmod><uname>" + tree_->path("scripts/uname") +
                "</uname><khb><device>" + tree_->path("work/vtqkhb") + "</device></khb>" + o.lankhb_extra +
                "</lankhb>";
        tree_->write_config(body);
    }
    // A failed ASSERT leaves only this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // stop the test as well. The defaults stand for a clean start; the resume test passes other
    // values.
    void make_tables(int waitstat = 0, int action = 0) {
        ASSERT_EQ(vtqipc_create_all(nullptr), 0);
        // Set directly after the creation, so TearDown removes the tables even if one of the next
        // steps fails.
        tables_ = true;
        ASSERT_EQ(vtqipc_attach_all(), 0);
        ASSERT_EQ(vtqipc_nm_add_server("s1", 0), 0);
        ASSERT_EQ(vtqipc_nm_add_server("s2", 1), 0);
        ASSERT_EQ(vtqipc_nm_add_server("s3", 2), 0);
        ASSERT_EQ(vtqipc_nm_add_hbrsc("lankhb", "lan1", -1), 0);
        ASSERT_EQ(vtqipc_nm_set_waitstat(waitstat), 0);
        ASSERT_EQ(shmcm_setaction(action, "", ""), 0);
    }
    // Starts from -1, which is not a status the tests expect, so a read that stores nothing cannot
    // pass for a valid one.
    int sv(int id) {
        int v = -1;
        shmnm_getrscsvstat("lankhb", "lan1", id, &v);
        return v;
    }
    int sv_nw(int id) {
        int v = -1;
        shmnm_getrscsvstat_nw("lankhb", "lan1", id, &v);
        return v;
    }
    int rsc() {
        int v = -1;
        shmnm_getrscstat("lankhb", "lan1", &v);
        return v;
    }
    std::string log() { return read_all(tree_->path("log/lankhb.log")); }
    bool logged(const std::string &text) { return log().find(text) != std::string::npos; }
    // One element for each recorded command, in the order in which they ran.
    std::vector<std::string> commands() {
        std::vector<std::string> v;
        std::istringstream in(read_all(tree_->path("work/cmd.log")));
        for (std::string l; std::getline(in, l);) v.push_back(l);
        return v;
    }
    // Starts the agent and waits for its readiness and its threads.
    std::unique_ptr<Agent> start() {
        auto a = std::make_unique<Agent>(*tree_, "s1");
        EXPECT_TRUE(a->wait_ready()) << read_all(tree_->path("work/agent.out"));
        // Readiness alone is too early for the checks on statuses and commands, so this also waits
        // for the log line that the tests take as the end of the start.
        EXPECT_TRUE(wait_for([&] { return logged("bwatchth: "); })) << log();
        return a;
    }

    std::unique_ptr<InstallTree> tree_;
    std::vector<std::string> ips_;
    uint16_t port_ = 0;
    bool tables_ = false;
};

TEST_F(LanAgent, NoConfigurationExitsNineWithoutReadiness) {
    configure(Options{.no_file = true});
    Agent a(*tree_, "s1");
    // The signal is not expected, so this always uses up its time; 10 s keeps the test shorter
    // than the usual 60 s.
    EXPECT_FALSE(a.wait_ready(10s));
    EXPECT_EQ(a.wait_exit(), 9);
}

TEST_F(LanAgent, NoInstallPathFailsTheStartAfterReadiness) {
    configure(Options{.install_path = false});
    ASSERT_NO_FATAL_FAILURE(make_tables());
    Agent a(*tree_, "s1");
    EXPECT_TRUE(a.wait_ready());
    // The exit code differs from the 13 that loadinfo() returns, which appears only in the log.
    // Readiness still comes first, so a parent sees the failure only through the exit.
    EXPECT_EQ(a.wait_exit(), 10);
    EXPECT_TRUE(logged("install path (/root/all/path) is not configured")) << log();
    EXPECT_TRUE(logged("loadinfo() failed(ret:13)"));
    EXPECT_TRUE(logged("lankhb shutting down"));
    EXPECT_TRUE(commands().empty());
}

TEST_F(LanAgent, NoTablesExitsOneAfterReadiness) {
    configure(Options{});
    Agent a(*tree_, "s1");
    // Readiness is reported before the tables are attached, so the missing tables show only in the
    // exit code and the log.
    EXPECT_TRUE(a.wait_ready());
    EXPECT_EQ(a.wait_exit(), 1);
    EXPECT_TRUE(logged("attachipc() failed(ret:1)")) << log();
}

// One long sequence in which each stage begins with the state the stage before has left, so the
// stages cannot be reordered or run alone.
TEST_F(LanAgent, HeartbeatsStatusesNoticesAndStop) {
    configure(Options{});
    ASSERT_NO_FATAL_FAILURE(make_tables());
    // The peer is there before the agent but still silent, so s2 stays offline for the checks
    // after the start.
    Peer peer(*tree_, ips_, port_);
    auto agent = start();
    // clean start: servers with addresses offline, s3 without one unused, own server offline -> ERROR
    EXPECT_EQ(sv(0), 2);
    EXPECT_EQ(sv(1), 2);
    EXPECT_EQ(sv(2), 15);
    EXPECT_EQ(rsc(), 4);
    // the module commands as argument vectors, blanks inside one argument
    std::string dev = tree_->path("work/vtqkhb");
    // The module is loaded through the link vtqkhb.ko, not under the file name with the kernel
    // release.
    std::vector<std::string> expect = {
        "rmmod [vtqkhb]",
        "mknod [" + dev + "] [c] [10] [253]",
        "insmod [" + tree_->path("drivers/khb/vtqkhb.ko") + "] [g_major=10] [g_minor=253]",
    };
    EXPECT_EQ(commands(), expect);
    // The script prints "100%" and the log shows "100#": percent signs in command output are
    // replaced.
    EXPECT_TRUE(logged("STDOUT<rmmod: ERROR: Module vtqkhb is not currently loaded 100#>")) << log();
    EXPECT_TRUE(logged("KERNEL:6.1.0-lab"));
    EXPECT_TRUE(logged("INIT:success"));
    EXPECT_TRUE(logged("GETVER:KERNEL HZ=1000, USER HZ=100"));
    EXPECT_TRUE(logged("SET_SVINFO(sv=s1,pri=0):success"));

    // start: cluster state 1 to the module, sending starts
    peer.sending(true);
    // The table is changed before the signal, because the signal carries no state and only makes
    // the agent look at the table.
    ASSERT_EQ(vtqipc_nm_set_clstat(1), 0);
    agent->signal(SIGUSR2);
    // Status 0 of the resource needs s1 and s2 online; s3 is unused and does not count against it.
    ASSERT_TRUE(wait_for([&] { return sv(0) == 1 && sv(1) == 1 && rsc() == 0; })) << log();
    EXPECT_EQ(sv_nw(1), 1);
    EXPECT_TRUE(wait_for([&] { return peer.s1_state() == 1; }));  // the peer hears s1
    EXPECT_TRUE(logged("change clstat(0->1)"));
    EXPECT_TRUE(logged("START_HBSEND:success"));

    // the peer falls silent: down after the time-out (4 s), CAUTION; back when it sends again
    peer.sending(false);
    ASSERT_TRUE(wait_for([&] { return sv(1) == 2 && rsc() == 3; })) << log();
    // Waited for on its own, as this second status need not change at the same moment as the
    // first.
    EXPECT_TRUE(wait_for([&] { return sv_nw(1) == 2; }));
    peer.sending(true);
    ASSERT_TRUE(wait_for([&] { return sv(1) == 1 && rsc() == 0; })) << log();

    // a down notice: offline at once, recorded as kind 1
    peer.sending(false);
    peer.notices(KHB_REQ_SEND_DOWNHB, 2);
    ASSERT_TRUE(wait_for([&] { return sv(1) == 2; })) << log();
    int kind = 0;
    // The wait above would also be met by the 4 s time-out. The recorded kind 1 is what shows that
    // the notice was received.
    EXPECT_EQ(vtqipc_nm_get_downnotifystat("s2", &kind), 0);
    EXPECT_EQ(kind, 1);
    EXPECT_TRUE(logged("receive down notify : rsc(lan1)/node(s2)"));
    peer.sending(true);
    ASSERT_TRUE(wait_for([&] { return sv(1) == 1; })) << log();

    // a dying notice is ignored while /root/cluster/dyingnotify/use is 0 (the
    // peer keeps sending in cluster state 3, which keeps the notice reported
    // and the peer alive, however slow the machine)
    peer.clstat(3);
    peer.notices(VTQHBDEV_SEND_DYINGHB, 1);
    ASSERT_TRUE(wait_for([&] { return logged("downnotify:1,dyingnotify:0"); })) << log();
    // Checked only after the agent has logged its decision, since an earlier look would prove
    // nothing.
    EXPECT_EQ(sv(1), 1);
    peer.clstat(1);
    // ... and counts once it is 1 (the agent reads the configuration again
    // when it sees the notice). A server that sends a dying notice is going
    // down and does not send in cluster state 1 again; the peer does the
    // same, so the notice stays until the agent's next look, however late
    // that comes. (A peer that went on in state 1 would clear the notice with
    // its next heartbeat, 200 ms later, before a slow agent had looked.)
    configure(Options{.cluster_extra = "<dyingnotify><use>1</use></dyingnotify>"});
    peer.clstat(3);
    peer.notices(VTQHBDEV_SEND_DYINGHB, 1);
    ASSERT_TRUE(wait_for([&] { return sv(1) == 2; })) << log();
    EXPECT_EQ(vtqipc_nm_get_downnotifystat("s2", &kind), 0);
    EXPECT_EQ(kind, 2);
    EXPECT_TRUE(logged("receive dying notify : rsc(lan1)/node(s2)"));

    // the performance log: one line per server and interval (s3 never sent: zeros)
    ASSERT_TRUE(wait_for([&] {
        return read_all(tree_->path("perf/cluster/heartbeat/lankhb.cur")).find(",\"lan1\",\"lankhb\",\"s1\",\"s2\",") !=
               std::string::npos;
    }));
    std::string perf = read_all(tree_->path("perf/cluster/heartbeat/lankhb.cur"));
    // The five zeros are the receive count, errors, minimum, maximum and average.
    EXPECT_NE(perf.find(",\"lan1\",\"lankhb\",\"s1\",\"s3\",\"0\",\"0\",\"0\",\"0\",\"0\","), std::string::npos) << perf;

    // stop
    agent->signal(SIGUSR1);
    EXPECT_EQ(agent->wait_exit(), 0);
    // The module is unloaded once more at the end, with the same command as at the start.
    EXPECT_EQ(commands().back(), "rmmod [vtqkhb]");
    // Read once after the exit, when the agent can add no more lines.
    std::string l = log();
    for (const char *t : {"pthread_join(perf) success", "pthread_join(send) success", "pthread_join(recv) success",
                          "STOP_HBSEND:success", "STOP_HBRECV:success", "TERM:success", "hbperf terminated.",
                          "lankhb shutting down"})
        EXPECT_NE(l.find(t), std::string::npos) << t;
    // the peer stops hearing s1: after its time-out it reports it offline
    EXPECT_TRUE(wait_for([&] { return peer.s1_state() == 2; }));
}

TEST_F(LanAgent, PerformanceLineLeavesTheOwnServerEmptyWithoutAnAddress) {
    configure(Options{.own_address = false});
    ASSERT_NO_FATAL_FAILURE(make_tables());
    auto agent = start();
    const std::string perf_path = tree_->path("perf/cluster/heartbeat/lankhb.cur");
    ASSERT_TRUE(wait_for([&] { return read_all(perf_path).find(",\"s3\",") != std::string::npos; }))
        << read_all(perf_path);
    std::string perf = read_all(perf_path);
    for (const char *sv : {"s1", "s2", "s3"})
        EXPECT_NE(perf.find(std::string(",\"lan1\",\"lankhb\",\"\",\"") + sv + "\","), std::string::npos)
            << sv << "\n" << perf;
    // The line about s1 has the empty field between the kind and the name, so this text could only
    // come from a filled own-server field.
    EXPECT_EQ(perf.find(",\"lankhb\",\"s1\","), std::string::npos) << perf;
    agent->signal(SIGUSR1);
    EXPECT_EQ(agent->wait_exit(), 0);
}

TEST_F(LanAgent, StopBeforeStartNeverSends) {
    configure(Options{});
    ASSERT_NO_FATAL_FAILURE(make_tables());
    auto agent = start();
    agent->signal(SIGUSR1);
    EXPECT_EQ(agent->wait_exit(), 0);
    EXPECT_FALSE(logged("START_HBSEND:success"));
    // The send thread was still waiting for the start, so the stop has to cancel it; receiving was
    // already running and is stopped in the usual way.
    EXPECT_TRUE(logged("pthread_join(send) success(ret:0,canceled)")) << log();
    EXPECT_TRUE(logged("STOP_HBRECV:success"));
}

TEST_F(LanAgent, WatchThreadChecksTheTimeOut) {
    // Turns on a thread of its own for the time-out check; the peer's silence below must then lead
    // to the same statuses as without it.
    configure(Options{.lankhb_extra = "<watchth>1</watchth>"});
    ASSERT_NO_FATAL_FAILURE(make_tables());
    Peer peer(*tree_, ips_, port_);
    peer.sending(true);
    auto agent = start();
    EXPECT_TRUE(logged("bwatchth: 1"));
    ASSERT_EQ(vtqipc_nm_set_clstat(1), 0);
    agent->signal(SIGUSR2);
    ASSERT_TRUE(wait_for([&] { return sv(1) == 1; })) << log();
    peer.sending(false);
    ASSERT_TRUE(wait_for([&] { return sv(1) == 2 && sv_nw(1) == 2; })) << log();
    agent->signal(SIGUSR1);
    EXPECT_EQ(agent->wait_exit(), 0);
    EXPECT_TRUE(logged("hbwatch() exit"));
    EXPECT_TRUE(logged("pthread_join(watch) success(ret:0,canceled)")) << log();
}

TEST_F(LanAgent, DownPacketsOnClusterStateTwo) {
    configure(Options{.cluster_extra = "<downpacket><interval>100</interval><retry>3</retry></downpacket>"});
    ASSERT_NO_FATAL_FAILURE(make_tables());
    Peer peer(*tree_, ips_, port_);
    auto agent = start();
    ASSERT_EQ(vtqipc_nm_set_clstat(1), 0);
    agent->signal(SIGUSR2);
    ASSERT_TRUE(wait_for([&] { return peer.s1_state() == 1; }));
    // repeating the same state hands nothing to the module again
    agent->signal(SIGUSR2);
    ASSERT_TRUE(wait_for([&] { return logged("no change clstat(1)"); }));
    // The down packets are switched on before cluster state 2 is set, so both are in place when
    // the signal makes the agent look.
    ASSERT_EQ(vtqipc_set_downnotify(1), 0);
    ASSERT_EQ(vtqipc_nm_set_clstat(2), 0);
    agent->signal(SIGUSR2);
    ASSERT_TRUE(wait_for([&] { return peer.s1_state() == KHB_STAT_DOWN; })) << log();
    // Waits for the end of the sending thread, so the log read next holds all its lines.
    ASSERT_TRUE(wait_for([&] { return logged("pthread_join(dpsend) success(ret:0,thret:0)"); })) << log();
    std::string l = log();
    EXPECT_NE(l.find("send downpacket : YES"), std::string::npos);
    EXPECT_NE(l.find("dpint:100(msec),dpretry:3"), std::string::npos);
    EXPECT_NE(l.find("SEND_DOWNHB:success"), std::string::npos);
    agent->signal(SIGUSR1);
    EXPECT_EQ(agent->wait_exit(), 0);
}

struct LoadCase {
    const char *name;
    // The cases below fill these by position, so their order matters. ko and o say which module
    // files exist, insmod_fails makes the plain load fail, foreign_owner gives the .ko to another
    // user, and stale_node leaves a file at the device path.
    bool ko, o, insmod_fails, foreign_owner, stale_node;
    std::vector<std::string> loads;  // the insmod lines, with @ for the tree
};

// The tables are made once and each case runs an agent of its own. Even when no module may be
// loaded, the agent has to become ready and exit with 0.
TEST_F(LanAgent, ModuleLoadingSequence) {
    const LoadCase cases[] = {
        {"ko", true, false, false, false, true, {"insmod [@/drivers/khb/vtqkhb.ko] [g_major=10] [g_minor=253]"}},
        {"o only", false, true, false, false, false, {"insmod [@/drivers/khb/vtqkhb.o] [g_major=10] [g_minor=253]"}},
        {"forced",
         true,
         false,
         true,
         false,
         false,
         {"insmod [@/drivers/khb/vtqkhb.ko] [g_major=10] [g_minor=253]",
          "insmod [-f] [@/drivers/khb/vtqkhb.ko] [g_major=10] [g_minor=253]"}},
        {"neither", false, false, false, false, false, {}},
        {"not root's", true, false, false, true, false, {}},
    };
    ASSERT_NO_FATAL_FAILURE(make_tables());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Removes what the case before has left: its module files and links, its recorded
        // commands, its failure marker, and its log, whose lines would otherwise satisfy logged().
        for (const char *rel : {"drivers", "work/cmd.log", "log/lankhb.log", "work/insmod.fail"})
            std::filesystem::remove_all(tree_->path(rel));
        configure(Options{.ko_file = c.ko, .o_file = c.o});
        if (c.insmod_fails) tree_->write_file("work/insmod.fail", "");
        if (c.foreign_owner) {
            // Any owner other than root will do; the test runs as root, so it may change the
            // owner.
            ASSERT_EQ(chown(tree_->path("drivers/khb/distribution/current/vtqkhb-6.1.0-lab.ko").c_str(), 65534, 65534),
                      0);
        }
        if (c.stale_node) tree_->write_file("work/vtqkhb", "stale");
        auto agent = start();
        agent->signal(SIGUSR1);
        EXPECT_EQ(agent->wait_exit(), 0);
        std::vector<std::string> loads;
        // rfind with position 0 compares only the start of the line, which picks the insmod lines
        // and leaves out rmmod and mknod.
        for (auto &l : commands())
            if (l.rfind("insmod", 0) == 0) loads.push_back(l);
        std::vector<std::string> want;
        // Works on a copy, since the replacement changes the string. The folder of the tree is
        // known only at run time, hence the @ in the table.
        for (std::string w : c.loads) {
            size_t at = w.find('@');
            want.push_back(w.replace(at, 1, tree_->dir()));
        }
        EXPECT_EQ(loads, want);
        if (c.stale_node) {
            EXPECT_EQ(read_all(tree_->path("work/vtqkhb")), "");  // made afresh by the device node command
            EXPECT_TRUE(logged("unlink(" + tree_->path("work/vtqkhb") + ") success"));
        }
        // Both a missing file and a foreign owner must end in a refusal, with no insmod at all.
        if ((!c.ko && !c.o) || c.foreign_owner) {
            EXPECT_TRUE(logged("refused")) << log();
        }
    }
}

TEST_F(LanAgent, ResumeKeepsTheTableAndWakesTheNodeManager) {
    // Two minutes, so that s1, which keeps its online status, does not time out while the test is
    // checking.
    configure(Options{.hbto = "120000"});
    ASSERT_NO_FATAL_FAILURE(make_tables(1, 0x1000005));
    ASSERT_EQ(shmnm_setrscsvstat("lankhb", "lan1", 0, 1), 0);
    ASSERT_EQ(shmnm_setrscsvstat("lankhb", "lan1", 1, 15), 0);  // used again: becomes offline
    ASSERT_EQ(shmnm_setrscsvstat("lankhb", "lan1", 2, 1), 0);   // no address any more: unused
    // Empties the semaphore without waiting, so that the successful wait after the start can only
    // come from the agent.
    while (vtqipc_sem_wait(VTQIPC_SEM_STATCHANGE, 0) == 0) {
    }
    auto agent = start();
    EXPECT_EQ(sv(0), 1);
    EXPECT_EQ(sv(1), 2);
    EXPECT_EQ(sv(2), 15);
    // s1 is online, s2 offline and s3 unused, which makes the resource CAUTION (3).
    EXPECT_EQ(rsc(), 3);
    EXPECT_EQ(vtqipc_sem_wait(VTQIPC_SEM_STATCHANGE, 0), 0);
    EXPECT_TRUE(logged("change mode to resume(act:0x01000005)")) << log();
    EXPECT_TRUE(logged("->rsc(lan1)/node(s2(1)) change to offline"));
    agent->signal(SIGUSR1);
    EXPECT_EQ(agent->wait_exit(), 0);
}

}  // namespace
