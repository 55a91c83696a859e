// vtqwitnesshb as its parent meets it: a real install tree with its own
// shared-memory tables, the test as the parent that takes the readiness
// signal (SIGUSR2) and stops the agent with SIGUSR1; exit codes, log lines,
// events and the statuses in the node table.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent_util.h"
#include "vtq_testtree.h"
#include "vtqipc.h"

namespace {

using namespace std::chrono_literals;
using vtq::test::InstallTree;
using namespace witnesshb_test;

// The values are pasted into the XML as plain text, which lets a test supply settings that are out
// of range. The defaults describe a configuration with which the agent comes up.
struct Config {
    // Holds its own tags, unlike the values below, so that an empty string removes the whole
    // element.
    std::string cluster_name = "<name>c1</name>";
    std::string timeout = "10000", interval = "1000", delay = "80";
    std::string local;  // the local server's name (the host name by default)
    // Extra elements placed inside w1 only; w2 stays the same in all tests.
    std::string extra_w1;
    bool with_resources = true;
    std::string tuning;  // elements below /root/witnesshb
    bool no_file = false;  // no configuration file at all
};

// A test writes the configuration, makes the tables and only then starts an Agent, because the
// agent reads both while starting. Expected statuses and log lines follow from the fixed
// three-server layout in write_config().
class WitnessAgent : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip returns from SetUp() at once, but TearDown() still runs; it copes because
        // tables_ is false and it does not use tree_.
        if (getuid() != 0) GTEST_SKIP() << "the shared-memory tables are root-only; this test needs root";
        // Must come before any agent starts: SIGUSR2 ends a process by default, and the agent may
        // send it early.
        block_readiness_signal();
        // Plain assignment would build the new tree first and destroy the old one afterwards,
        // leaving the variable cleared for the new tree.
        tree_.reset();  // the old tree's end clears VTQ_INSTALL_DIR
        tree_ = std::make_unique<InstallTree>();
        tree_->install_program("vtqwitnesshb");
        host_ = host_name();
    }
    void TearDown() override {
        // Only tables this fixture created are removed; tables_ records that.
        if (tables_) vtqipc_remove_all();
        vtqipc_detach_all();
    }

    void write_config(const Config &c) {
        if (c.no_file) return;
        std::string local = c.local.empty() ? host_ : c.local;
        std::string body = "<cluster>" + c.cluster_name + "<heartbeat><timeout>" + c.timeout + "</timeout><interval>" +
                           c.interval + "</interval></heartbeat><delaywarn><heartbeat>" + c.delay +
                           "</heartbeat></delaywarn></cluster>";
        // The local server has device 300 but no 301, which makes w1 used and w2 unused on it.
        body += "<server name=\"" + local + "\"><priority>0</priority><device name=\"300\"><info>1</info></device>"
                "</server>";
        body += "<server name=\"s2\"><priority>1</priority><device name=\"300\"><info>1</info></device>"
                "<device name=\"301\"><info>1</info></device></server>";
        // s3 lists device 300 with info 0, and the tests expect it to count as not using w1.
        body += "<server name=\"s3\"><priority>2</priority><device name=\"300\"><info>0</info></device></server>";
        if (c.with_resources)
            body += "<heartbeat><witnesshb name=\"w1\"><device>300</device><host>127.0.0.1</host><port>1</port>"
                    "<requesturi>/hb</requesturi><http_timeout>5</http_timeout>" + c.extra_w1 +
                    "</witnesshb><witnesshb name=\"w2\"><device>301</device><host>127.0.0.1</host><port>1</port>"
                    "<requesturi>/hb</requesturi><http_timeout>5</http_timeout></witnesshb></heartbeat>";
        body += "<witnesshb><log><level>8</level></log>" + c.tuning + "</witnesshb>";
        tree_->write_config(body);
    }
    // The tables of the tree, seeded as the core services would.
    void make_tables(int waitstat, int action) {
        // A failed ASSERT leaves only this function, not the test that called it.
        ASSERT_EQ(vtqipc_create_all(nullptr), 0);
        // Set straight after creation, so that the tables are removed even if a later step here
        // fails.
        tables_ = true;
        ASSERT_EQ(vtqipc_attach_all(), 0);
        // The ids 0, 1 and 2 match the priorities in write_config() and are the ids that sv()
        // takes.
        ASSERT_EQ(vtqipc_nm_add_server(host_.c_str(), 0), 0);
        ASSERT_EQ(vtqipc_nm_add_server("s2", 1), 0);
        ASSERT_EQ(vtqipc_nm_add_server("s3", 2), 0);
        ASSERT_EQ(vtqipc_nm_add_hbrsc("witnesshb", "w1", -1), 0);
        ASSERT_EQ(vtqipc_nm_add_hbrsc("witnesshb", "w2", -1), 0);
        // These two values decide how the agent starts: 0 with 0x1000001 gives NORMAL mode, while
        // the pairs in ResumeKeepsTheStoredStatuses give RESUME mode.
        ASSERT_EQ(vtqipc_nm_set_waitstat(waitstat), 0);
        ASSERT_EQ(shmcm_setaction(action, "", ""), 0);
    }
    int sv(const char *rsc, int id) {
        // If the read fails and leaves v alone, -1 comes back, which equals no status the tests
        // expect. EXPECT lets the test go on to its other checks.
        int v = -1;
        EXPECT_EQ(shmnm_gethbrscsvstat("witnesshb", rsc, id, &v), 0);
        return v;
    }
    int rs(const char *rsc) {
        int v = -1;
        EXPECT_EQ(shmnm_gethbrscstat("witnesshb", rsc, &v), 0);
        return v;
    }
    // Reads the log anew on each call, so a loop can wait for a line to appear.
    std::vector<std::string> texts() { return log_texts(*tree_); }
    // Between the cases of a table: the tables removed, a fresh tree.
    void next_case() {
        // Removing the tables here and clearing tables_ keeps TearDown() from removing them a
        // second time. Both fixture methods are called by hand because the framework runs them
        // once per test, not once per table row.
        if (tables_) {
            vtqipc_detach_all();
            vtqipc_remove_all();
            tables_ = false;
        }
        TearDown();
        SetUp();
    }

    std::unique_ptr<InstallTree> tree_;
    std::string host_;
    bool tables_ = false;
};

TEST_F(WitnessAgent, NormalStartPublishesDownUnknownAndUnused) {
    write_config({});
    make_tables(0, 0x1000001);
    // values from before the start: NORMAL overwrites them
    ASSERT_EQ(shmnm_sethbrscsvstat("witnesshb", "w1", 0, 1), 0);
    ASSERT_EQ(shmnm_sethbrscstat("witnesshb", "w1", 0), 0);
    Agent a(*tree_);
    // No polling is needed after this: the agent signals readiness after all resources went
    // online, so the statuses are already in the table.
    ASSERT_TRUE(a.wait_ready(60s)) << read_all(tree_->path("work/agent.out"));
    // The 1 stored for server 0 has become 2, and the resource status 0 has become 9. Servers that
    // use w1 get 2, the one that does not gets 15.
    EXPECT_EQ(sv("w1", 0), 2);
    EXPECT_EQ(sv("w1", 1), 2);
    EXPECT_EQ(sv("w1", 2), 15);  // s3 does not use w1
    EXPECT_EQ(rs("w1"), 9);
    // w2 is not used on this server: published as unused for every server
    EXPECT_EQ(sv("w2", 0), 15);
    EXPECT_EQ(sv("w2", 1), 15);
    EXPECT_EQ(sv("w2", 2), 15);
    EXPECT_EQ(rs("w2"), 15);
    a.signal(SIGUSR1);
    // Waiting for the exit before reading the log ensures that the lines of the shut-down are in
    // it.
    EXPECT_EQ(a.wait_exit(60s), 0);
    auto t = texts();
    EXPECT_EQ(count_text(t, "w1: NORMAL mode"), 1);
    EXPECT_EQ(count_text(t, "w2: (unused)"), 1);
    EXPECT_EQ(count_text(t, "w1: query='/hb?cluster=c1'"), 1);
    EXPECT_EQ(count_text(t, "down_notify : NO"), 1);
    EXPECT_EQ(count_text(t, "Do not use SSL"), 1);
    EXPECT_EQ(count_text(t, "Logging stop"), 1);
}

// Each row differs from the normal start in just one of the two inputs, so either one alone must
// be enough to resume.
TEST_F(WitnessAgent, ResumeKeepsTheStoredStatuses) {
    struct {
        const char *what;
        int waitstat, action;
    } cases[] = {{"cluster active", 1, 0x1000001}, {"resume action", 0, 0x2000005}, {"resume action 1", 0, 0x1000005}};
    for (auto &c : cases) {
        write_config({});
        make_tables(c.waitstat, c.action);
        ASSERT_EQ(shmnm_sethbrscsvstat("witnesshb", "w1", 0, 1), 0);
        // Server 1 is seeded too, since a normal start would turn both values into 2; finding 1
        // afterwards shows that neither was overwritten.
        ASSERT_EQ(shmnm_sethbrscsvstat("witnesshb", "w1", 1, 1), 0);
        ASSERT_EQ(shmnm_sethbrscstat("witnesshb", "w1", 0), 0);
        Agent a(*tree_);
        ASSERT_TRUE(a.wait_ready(60s)) << c.what;
        EXPECT_EQ(sv("w1", 0), 1) << c.what;
        EXPECT_EQ(sv("w1", 1), 1) << c.what;
        EXPECT_EQ(rs("w1"), 0) << c.what;
        a.signal(SIGUSR1);
        EXPECT_EQ(a.wait_exit(60s), 0);
        EXPECT_EQ(count_text(texts(), "w1: RESUME mode"), 1) << c.what;
        next_case();
    }
}

TEST_F(WitnessAgent, StopWithDownNotices) {
    write_config({});
    make_tables(0, 0x1000001);
    // Makes the agent's sem_wait_downnotify() succeed at the stop, which leads to one notice
    // attempt per resource.
    ASSERT_EQ(vtqipc_set_downnotify(1), 0);
    Agent a(*tree_);
    ASSERT_TRUE(a.wait_ready(60s));
    // SIGUSR1 before any start signal: the open step refuses, nothing is sent
    a.signal(SIGUSR1);
    // The refused notices are logged but leave the exit code at 0.
    EXPECT_EQ(a.wait_exit(60s), 0);
    auto t = texts();
    EXPECT_EQ(count_text(t, "down_notify : YES"), 1);
    // the HTTP thread's open and the down notice's open both refuse
    EXPECT_GE(count_text(t, "w1: not started"), 1);
    EXPECT_EQ(count_text(t, "w1: witnesshb_down_notify() failed (ret=999)"), 1);
    EXPECT_EQ(count_text(t, "send start"), 0);
}

TEST_F(WitnessAgent, StartSignalTwiceThenStop) {
    write_config({});
    make_tables(0, 0x1000001);
    Agent a(*tree_);
    ASSERT_TRUE(a.wait_ready(60s));
    // Ordinary signals are not queued, so two sends may arrive as one and the log is only required
    // to show at least one start. The loop below sleeps up to 500 times 20 ms, about ten seconds,
    // so that the stop does not overtake the start.
    a.signal(SIGUSR2);
    a.signal(SIGUSR2);
    // both start signals are taken before the stop (signals of one kind may merge)
    for (int i = 0; i < 500 && count_text(texts(), "recv start signal") < 1; ++i) std::this_thread::sleep_for(20ms);
    a.signal(SIGUSR1);
    EXPECT_EQ(a.wait_exit(60s), 0);
    auto t = texts();
    EXPECT_GE(count_text(t, "recv start signal"), 1);
    EXPECT_EQ(count_text(t, "Finish to wait signal"), 1);
    // No down notice was requested in the tables, so having started sending does not by itself
    // cause one.
    EXPECT_EQ(count_text(t, "down_notify : NO"), 1);
}

// Exit codes are the low 8 bits of the agent's result: 999 becomes 231, while 43, 11, 28 and 52
// pass unchanged. The log line tells apart the cases that share a code.
TEST_F(WitnessAgent, ExitCodeOfEachSettingsFailure) {
    struct Case {
        const char *what;
        Config cfg;
        // False leaves the shared-memory tables out, so that attaching to them is what fails; the
        // other rows make them so that only the settings are at fault.
        bool tables;
        int code;
        const char *line;
    };
    Config no_interval;
    no_interval.interval = "0";
    Config bad_delay;
    bad_delay.delay = "-1";
    Config no_name;
    no_name.cluster_name = "";
    Config no_rsc;
    no_rsc.with_resources = false;
    Config not_local;
    // Replaces the entry for this host, so none of the configured servers carries its name.
    not_local.local = "elsewhere";
    Config tls;
    // The library path does not exist. The log shows ret=6, yet the exit code is 231 because
    // witnesshb_init() turns HTTP and TLS failures into NM_ERR_OTHERS.
    tls.extra_w1 = "<ssl><use>1</use><certification><type>1</type></certification><library>/nonexistent/libssl.so"
                   "</library></ssl>";
    Config no_file;
    no_file.no_file = true;
    Case cases[] = {
        {"no configuration", no_file, true, 231, "witnesshb_xml_init() failed (ret=999)"},
        {"interval 0", no_interval, true, 43, "invalid hbi(0)"},
        {"delay negative", bad_delay, true, 43, "invalid hbdelay(-1)"},
        {"cluster name missing", no_name, true, 11, "common_xmlget_clsinfo() failed (ret=11)"},
        {"no witness resources", no_rsc, true, 28, "common_xmlget_malloc_enum_resource() failed (ret=28)"},
        {"host not a configured server", not_local, true, 52, "Not found server"},
        {"no shared-memory tables", {}, false, 231, "witnesshb_ipc_init() failed (ret=999)"},
        {"TLS library missing", tls, true, 231, "common_http_ssl_init() failed (ret=6)"},
    };
    for (auto &c : cases) {
        write_config(c.cfg);
        if (c.tables) make_tables(0, 0x1000001);
        Agent a(*tree_);
        EXPECT_FALSE(a.wait_ready(60s)) << c.what;  // no up signal
        EXPECT_EQ(a.wait_exit(60s), c.code) << c.what;
        // Exactly one line, even for the configuration that is loaded twice, as only the second
        // attempt is logged.
        EXPECT_EQ(count_text(texts(), c.line), 1) << c.what;
        // A failed start must also get as far as closing the log, the last step of
        // witnesshb_undo().
        EXPECT_EQ(count_text(texts(), "Logging stop"), 1) << c.what;
        // Of these failures, only this one has witnesshb_init() write to the event log as well.
        if (std::string(c.what) == "TLS library missing") {
            EXPECT_NE(read_all(tree_->path("log/event.log")).find(" 5: "), std::string::npos)
                << read_all(tree_->path("log/event.log"));
        }
        next_case();
    }
}

TEST_F(WitnessAgent, TlsResourceStartsTheBinding) {
    Config tls;
    tls.extra_w1 = "<ssl><use>1</use><certification><type>1</type></certification><library>libssl.so.3</library>"
                   "<disable>8</disable></ssl><authentication><type>1</type><user>u</user>"
                   "<password>s3cret-pw</password></authentication>";
    write_config(tls);
    make_tables(0, 0x1000001);
    Agent a(*tree_, {"https_proxy=http://proxy.lab:3128/", "no_proxy=other.lab"});
    ASSERT_TRUE(a.wait_ready(60s)) << read_all(tree_->path("log/witnesshb.log"));
    a.signal(SIGUSR1);
    EXPECT_EQ(a.wait_exit(60s), 0);
    auto t = texts();
    EXPECT_EQ(count_text(t, "w1: ssl: cert=1, sni=1"), 1);
    EXPECT_EQ(count_text(t, "w1: proxy: http://proxy.lab:3128"), 1);
    EXPECT_EQ(count_text(t, "w1: http-auth: user=u, password=(mask)"), 1);
    // The whole file is searched rather than selected lines, so the password is noticed wherever
    // it turns up.
    std::string all = read_all(tree_->path("log/witnesshb.log"));
    EXPECT_EQ(all.find("s3cret-pw"), std::string::npos);  // the password never reaches the log
    EXPECT_NE(all.find("SSL_CTX_set_min_proto_version("), std::string::npos);
}

TEST_F(WitnessAgent, LocalServerIsTheHostNameUpToItsFirstDot) {
    // The name is cut at the first dot and compared with case: node1.lab.example becomes node1 and
    // matches, while node1.lab against Node1 ends with 52.
    struct {
        const char *hostname, *configured;
        int code;  // -1: comes up
    } cases[] = {{"node1.lab.example", "node1", -1}, {"node1", "node1", -1}, {"node1.lab", "Node1", 52},
                 {"Node1.lab", "node1", 52}};
    for (auto &c : cases) {
        Config cfg;
        cfg.local = c.configured;
        write_config(cfg);
        make_tables(0, 0x1000001);
        // Only the agent is given this host name; the tables still list server 0 under host_.
        Agent a(*tree_, {}, c.hostname);
        if (c.code < 0) {
            ASSERT_TRUE(a.wait_ready(60s)) << c.hostname;
            a.signal(SIGUSR1);
            EXPECT_EQ(a.wait_exit(60s), 0) << c.hostname;
            EXPECT_EQ(count_text(texts(), std::string("hostname=") + c.configured), 1) << c.hostname;
        } else {
            EXPECT_FALSE(a.wait_ready(60s)) << c.hostname;
            EXPECT_EQ(a.wait_exit(60s), c.code) << c.hostname;
        }
        next_case();
    }
}

TEST_F(WitnessAgent, TuningFailuresAndChoicesAreOnlyLogged) {
    // realtime without a policy applies nothing; "true" is not "yes"; a
    // stack size under the minimum is raised; none of it stops the agent
    Config c;
    // Expected outcome per value: schedule 0 leaves the scheduler alone despite realtime 1, mlock
    // counts as 0, and the stack size of 65536 is logged as configured and then raised to 131072.
    c.tuning = "<sched><realtime>1</realtime><schedule>0</schedule></sched><mlock>true</mlock>"
               "<thread><stacksize>65536</stacksize></thread><nice>5</nice>";
    write_config(c);
    make_tables(0, 0x1000001);
    Agent a(*tree_);
    ASSERT_TRUE(a.wait_ready(60s));
    a.signal(SIGUSR1);
    EXPECT_EQ(a.wait_exit(60s), 0);
    auto t = texts();
    EXPECT_EQ(count_text(t, "nice=5"), 1);
    EXPECT_EQ(count_text(t, "sched=0, prio=0, realtime=1"), 1);
    EXPECT_EQ(count_text(t, "mlock=0"), 1);
    EXPECT_EQ(count_text(t, "thstacksize=65536"), 1);
    EXPECT_EQ(count_text(t, "under minimum STACKSIZE(65536). set to 131072."), 1);
    // rfind() with position 0 matches only at the start of the text, so this checks that no log
    // text begins with that call's name.
    for (auto &x : t) EXPECT_EQ(x.rfind("sched_setscheduler(", 0), std::string::npos) << x;
}

// w1 has no ssl element here, so its credentials belong to a plain HTTP resource. The agent must
// still come up and stop with 0, leaving one notice.
TEST_F(WitnessAgent, AuthenticationOverPlainHttpIsNotSent) {
    Config c;
    c.extra_w1 = "<authentication><type>1</type><user>u</user><password>pw%s%n</password></authentication>";
    write_config(c);
    make_tables(0, 0x1000001);
    Agent a(*tree_);
    ASSERT_TRUE(a.wait_ready(60s));
    a.signal(SIGUSR1);
    EXPECT_EQ(a.wait_exit(60s), 0);
    EXPECT_EQ(count_text(texts(), "w1: http-auth is not sent over plain HTTP"), 1);
    // %s and %n are printf conversions, so a password used as a format string could also upset the
    // clean exit checked above.
    EXPECT_EQ(read_all(tree_->path("log/witnesshb.log")).find("pw%s%n"), std::string::npos);
}

}  // namespace
