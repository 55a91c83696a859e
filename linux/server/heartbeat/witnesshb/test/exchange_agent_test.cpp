// vtqwitnesshb against the witness server of the tools (vtqwitness), end to
// end: the agent run by the test as its parent in a real install tree with
// its own shared-memory tables; a second server of the cluster is played
// by the test, which posts its heartbeats to the same witness. Statuses in
// the node table, events, and the request bytes as the witness and a proxy
// received them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent_util.h"
#include "vtq_testhelp.h"
#include "vtq_testcert.h"
#include "vtq_testtree.h"
#include "vtqipc.h"

namespace {

using namespace witnesshb_test;

// Each agent started here gets these six variables empty, in both spellings, so proxy settings of
// the shell that runs the tests do not decide its route. The proxy tests copy the list and append
// their own entry after the empty one of the same name.
const std::vector<std::string> kNoProxy = {"http_proxy=", "HTTP_PROXY=", "https_proxy=", "HTTPS_PROXY=",
                                           "no_proxy=",   "NO_PROXY="};

// One POST as a server of cluster c1, answered or not (short wait).
void post_as(int port, const std::string &name, bool down) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    // 300 * 1000 microseconds, so 300 ms. It bounds the recv below; a witness that does not answer
    // would otherwise hold the peer thread, and with it the join in ~Peer.
    timeval tv{0, 300 * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // A refused connection is not reported: the round is skipped and Peer tries again 100 ms
    // later.
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
        // The name goes in unencoded, so it must need no percent-encoding. Both times are a
        // constant 1, since the agent's margins compare the receive times that the witness
        // reports.
        std::string body = "cluster=c1&name=" + name + "&send_time=1&down_notify=" + (down ? "true" : "false") +
                           "&available_time=1";
        std::string req = "POST /hb?cluster=c1 HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n" + body;
        (void)!send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        // The answer is read only to let the witness deal with the request before the socket
        // closes; its content is thrown away.
        char b[4096];
        (void)!recv(fd, b, sizeof b, 0);
    }
    close(fd);
}

// The second server: posts every 100 ms while running.
class Peer {
public:
    // The thread uses this, so it is started in the constructor body, when port_, name_ and the
    // flags are already set. The object must stay in place until the join.
    Peer(int port, std::string name) : port_(port), name_(std::move(name)) {
        th_ = std::thread([this] {
            // run_ is looked at once per round, so the destructor may wait for one post and one
            // 100 ms sleep.
            while (run_) {
                if (post_) post_as(port_, name_, down_);
                std::this_thread::sleep_for(100ms);
            }
        });
    }
    // run_ must fall before the join, or the loop would never end; leaving out the join would end
    // the test program, because destroying a joinable std::thread calls std::terminate.
    ~Peer() {
        run_ = false;
        th_.join();
    }
    // The thread goes on looping without posting. A post already under way still reaches the
    // witness, so one more heartbeat may follow the call.
    void pause() { post_ = false; }
    void down_notice(bool d) { down_ = d; }

private:
    int port_;
    std::string name_;
    // Atomics, because the test thread writes them while the posting thread reads them.
    std::atomic<bool> run_{true}, post_{true}, down_{false};
    std::thread th_;
};

// Holds one install tree and the shared-memory tables for a test. The order in a test matters:
// start_witness first, because its port goes into the configuration, then write_config, which also
// creates and fills the tables, and only then the Agent, which needs both.
class WitnessExchange : public ::testing::Test {
protected:
    void SetUp() override {
        if (getuid() != 0) GTEST_SKIP() << "the shared-memory tables are root-only; this test needs root";
        // Done before an agent exists: the default action of SIGUSR2 would end the test program if
        // the agent reported ready before wait_ready was reached.
        block_readiness_signal();
        tree_.reset();  // the old tree's end clears VTQ_INSTALL_DIR
        // Assigning without the reset above would build the new tree first and destroy the old one
        // after it, which would clear the variable the new tree had just set.
        tree_ = std::make_unique<InstallTree>();
        tree_->install_program("vtqwitnesshb");
        // The empty files are there for their directories, which are handed to --record.
        tree_->write_file("work/witness/.keep", "");
        tree_->write_file("work/proxy/.keep", "");
        host_ = host_name();
    }
    // Also runs after a skipped SetUp, when tables_ is still false and there is nothing to remove.
    // tables_ is not cleared here, so a test that calls this by hand and goes on has to clear it
    // itself.
    void TearDown() override {
        if (tables_) vtqipc_remove_all();
        vtqipc_detach_all();
    }
    std::string bin(const std::string &p) { return vtq::test::built_bin_dir() + "/" + p; }
    void start_witness(vtq::test::Child &w, std::vector<std::string> extra = {}) {
        // The two paths are the ones that control() writes and that recorded("work/witness")
        // reads; change them together.
        std::vector<std::string> argv = {bin("vtqwitness"), "--control", tree_->path("work/witness.ctl"), "--record",
                                         tree_->path("work/witness")};
        argv.insert(argv.end(), extra.begin(), extra.end());
        ASSERT_TRUE(w.start(argv));
    }
    void control(const std::string &text) { tree_->write_file("work/witness.ctl", text); }
    // local server and s2 use w1; the timings are short (ms).
    void write_config(const std::string &host, int port, const std::string &extra_w1 = "") {
        // The numbers the tests reckon with: a time-out of 3000 ms and a heartbeat every 300 ms.
        std::string body =
            "<cluster><name>c1</name><heartbeat><timeout>3000</timeout><interval>300</interval></heartbeat>"
            "<delaywarn><heartbeat>80</heartbeat></delaywarn></cluster>";
        body += "<server name=\"" + host_ + "\"><priority>0</priority><device name=\"300\"><info>1</info></device>"
                "</server>";
        body += "<server name=\"s2\"><priority>1</priority><device name=\"300\"><info>1</info></device></server>";
        body += "<heartbeat><witnesshb name=\"w1\"><device>300</device><host>" + host + "</host><port>" +
                std::to_string(port) + "</port><requesturi>/hb</requesturi><http_timeout>1</http_timeout>" +
                extra_w1 + "</witnesshb></heartbeat>";
        body += "<witnesshb><log><level>8</level></log></witnesshb>";
        tree_->write_config(body);
        ASSERT_EQ(vtqipc_create_all(nullptr), 0);
        // Set right after the creation, so that TearDown removes the tables even when one of the
        // next steps fails.
        tables_ = true;
        ASSERT_EQ(vtqipc_attach_all(), 0);
        // The last argument is the id that sv() takes, 0 for the local server and 1 for s2, equal
        // to the priorities in the configuration.
        ASSERT_EQ(vtqipc_nm_add_server(host_.c_str(), 0), 0);
        ASSERT_EQ(vtqipc_nm_add_server("s2", 1), 0);
        ASSERT_EQ(vtqipc_nm_add_hbrsc("witnesshb", "w1", -1), 0);
        ASSERT_EQ(vtqipc_nm_set_waitstat(0), 0);
        ASSERT_EQ(shmcm_setaction(0x1000001, "", ""), 0);
    }
    // The result of the call is ignored on purpose: if nothing is written, v stays -1, which
    // matches no status a test waits for, and until() polls on.
    int sv(int id) {
        int v = -1;
        shmnm_gethbrscsvstat("witnesshb", "w1", id, &v);
        return v;
    }
    int rs() {
        int v = -1;
        shmnm_gethbrscstat("witnesshb", "w1", &v);
        return v;
    }
    // Waits (generously) until the condition holds.
    bool until(const std::function<bool()> &cond, std::chrono::seconds limit = 60s) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (cond()) return true;
            std::this_thread::sleep_for(20ms);
        }
        return cond();
    }
    // Requests the witness (or the proxy) recorded, in order.
    std::vector<std::string> recorded(const std::string &dir) {
        std::vector<std::string> out;
        // Recorded requests are numbered from 1 without gaps (1.req, 2.req, ...), so the first
        // missing number ends the list.
        for (int i = 1;; ++i) {
            std::string p = tree_->path(dir + "/" + std::to_string(i) + ".req");
            if (access(p.c_str(), F_OK) != 0) break;
            out.push_back(read_all(p));
        }
        return out;
    }
    // The posts of s2 land in the same directory, so the requests are picked by name. The
    // ampersands on both sides keep a host "node1" from matching "node10".
    std::vector<std::string> from_agent(const std::string &dir) {
        std::vector<std::string> out;
        for (auto &r : recorded(dir))
            if (r.find("&name=" + host_ + "&") != std::string::npos) out.push_back(r);
        return out;
    }
    std::string events() { return read_all(tree_->path("log/event.log")); }
    std::string log() { return read_all(tree_->path("log/witnesshb.log")); }

    std::unique_ptr<InstallTree> tree_;
    std::string host_;
    bool tables_ = false;
};

TEST_F(WitnessExchange, AnswersPublishAliveMarginsExpireAndTheStopSendsADownNotice) {
    vtq::test::Child w;
    start_witness(w);
    write_config("127.0.0.1", w.port);
    // Makes the agent send the notice when it stops, which the last part of this test looks for.
    ASSERT_EQ(vtqipc_set_downnotify(1), 0);
    Peer s2(w.port, "s2");
    Agent a(*tree_, kNoProxy);
    ASSERT_TRUE(a.wait_ready(60s)) << read_all(tree_->path("work/agent.out"));
    // nothing is sent before the start signal
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(from_agent("work/witness").empty());
    // The same signal serves both directions: from the agent it means ready, to the agent it means
    // start.
    a.signal(SIGUSR2);
    ASSERT_TRUE(until([&] { return sv(0) == 1 && sv(1) == 1 && rs() == 0; })) << log();

    // the request as the witness received it, byte for byte
    auto reqs = from_agent("work/witness");
    ASSERT_FALSE(reqs.empty());
    // request line, Host, Content-Length, the extra line, the body; only the
    // length and the send time vary
    const std::string &r0 = reqs[0];
    const std::string head = "POST /hb?cluster=c1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(w.port) +
                             "\r\nContent-Length: ";
    // rfind with position 0 tests for a prefix only.
    ASSERT_EQ(r0.rfind(head, 0), 0u) << r0;
    size_t p = head.size(), q = r0.find("\r\n", p);
    ASSERT_NE(q, std::string::npos);
    const std::string len = r0.substr(p, q - p);
    const std::string mid = "\r\nCache-Control: no-store, no-cache\r\n\r\ncluster=c1&name=" + host_ + "&send_time=";
    ASSERT_EQ(r0.compare(q, mid.size(), mid), 0) << r0;
    p = q + mid.size();
    q = r0.find('&', p);
    ASSERT_NE(q, std::string::npos);
    EXPECT_EQ(r0.substr(p, q - p).find_first_not_of("0123456789"), std::string::npos) << r0;
    // 6600 is 2 * (3000 + 300), twice the sum of time-out and interval from write_config.
    EXPECT_EQ(r0.substr(q), "&down_notify=false&available_time=6600");
    // The first blank line ends the headers; the 4 skips its "\r\n\r\n", so what is left is the
    // body length.
    EXPECT_EQ(std::stoul(len), r0.size() - r0.find("\r\n\r\n") - 4);

    // s2 falls silent: its margin runs out, the local server stays alive
    s2.pause();
    // the server's status and the resource's are two writes of the agent
    ASSERT_TRUE(until([&] { return sv(1) == 2 && rs() == 3; })) << log() << "resource status " << rs();
    EXPECT_EQ(sv(0), 1);

    // the stop with down notices wanted: one last POST carrying the notice
    size_t before = from_agent("work/witness").size();
    a.signal(SIGUSR1);
    EXPECT_EQ(a.wait_exit(60s), 0);
    reqs = from_agent("work/witness");
    // A heartbeat on its way when the signal came may be recorded after
    // `before` was counted: at most that one and the notice follow.
    ASSERT_GE(reqs.size(), before + 1);
    ASSERT_LE(reqs.size(), before + 2);
    EXPECT_NE(reqs.back().find("&down_notify=true&"), std::string::npos) << reqs.back();
    for (size_t i = 0; i + 1 < reqs.size(); ++i) EXPECT_NE(reqs[i].find("&down_notify=false&"), std::string::npos);
    EXPECT_EQ(count_text(log_texts(*tree_), "down_notify : YES"), 1);
}

TEST_F(WitnessExchange, DownNoticeOfAnotherServerMarksItDownAtOnce) {
    vtq::test::Child w;
    start_witness(w);
    write_config("127.0.0.1", w.port);
    Peer s2(w.port, "s2");
    Agent a(*tree_, kNoProxy);
    ASSERT_TRUE(a.wait_ready(60s));
    a.signal(SIGUSR2);
    ASSERT_TRUE(until([&] { return sv(0) == 1 && sv(1) == 1; })) << log();
    // s2 goes on posting every 100 ms, far inside the 3000 ms time-out, so its margin cannot run
    // out and only the notice can turn it down.
    s2.down_notice(true);  // fresh heartbeats that carry a down notice
    // the server's status and the resource's are two writes of the agent
    ASSERT_TRUE(until([&] { return sv(1) == 2 && rs() == 3; })) << log() << "resource status " << rs();
    EXPECT_EQ(sv(0), 1);
    int kind = 0;
    EXPECT_EQ(vtqipc_nm_get_downnotifystat("s2", &kind), 0);
    EXPECT_EQ(kind, 1);
    // Several answers carry the notice while the test waits, yet it is recorded once.
    EXPECT_EQ(count_text(log_texts(*tree_), "w1: detected down_notify(srv=s2)"), 1);
    s2.down_notice(false);
    ASSERT_TRUE(until([&] { return sv(1) == 1; })) << log();
    a.signal(SIGUSR1);
    EXPECT_EQ(a.wait_exit(60s), 0);
}

// Each case starts from a working witness, breaks it in one way and checks three results: the
// statuses, the event for the user and the reason in the trace. The msgid in the reason is the
// number of the event, 3 for an HTTP status for example.
TEST_F(WitnessExchange, FailingWitnessGivesEventsAndAfterTheTimeOutEverythingDown) {
    struct Case {
        const char *what;
        const char *control;  // nullptr: the witness is killed (connections refused)
        const char *event, *reason;
    } cases[] = {
        {"503", "answer 503\n", "witnesshb 3: Witness heartbeat w1: the witness server answered with HTTP status 503.",
         "alert (rsc=w1,msgid=3,code=503)"},
        {"silent", "answer silent\n", "witnesshb 2: Witness heartbeat w1: the witness server did not answer in time.",
         "alert (rsc=w1,msgid=2)"},
        {"malformed", "answer malformed\n",
         "witnesshb 4: Witness heartbeat w1: the answer of the witness server could not be used.",
         "alert (rsc=w1,msgid=4)"},
        {"refused", nullptr, "witnesshb 1: Witness heartbeat w1: could not connect to the witness server.",
         "alert (rsc=w1,msgid=1)"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Written before the witness starts, because the agent must first see good answers;
        // otherwise there would be no alive status to lose.
        control("answer ok\n");
        vtq::test::Child w;
        start_witness(w);
        write_config("127.0.0.1", w.port);
        Agent a(*tree_, kNoProxy);
        ASSERT_TRUE(a.wait_ready(60s));
        a.signal(SIGUSR2);
        ASSERT_TRUE(until([&] { return sv(0) == 1; })) << log();
        auto t0 = std::chrono::steady_clock::now();
        if (c.control != nullptr)
            control(c.control);
        else
            w.stop(SIGKILL);
        // No Peer runs in this test, so the local server is the only one alive and its fall takes
        // the resource to 4.
        ASSERT_TRUE(until([&] { return sv(0) == 2 && rs() == 4; })) << log();
        // the statuses fall only once the last good answer is a time-out old
        EXPECT_GE(std::chrono::steady_clock::now() - t0, 1000ms);
        ASSERT_TRUE(until([&] { return events().find(c.event) != std::string::npos; })) << events();
        EXPECT_GE(count_text(log_texts(*tree_), c.reason), 1);
        a.signal(SIGUSR1);
        EXPECT_EQ(a.wait_exit(60s), 0);
        vtqipc_detach_all();
        vtqipc_remove_all();
        // Cleared before the call of TearDown, which would otherwise remove the tables a second
        // time. The new SetUp brings a new tree with new log files, so a text of an earlier case
        // cannot satisfy the next one.
        tables_ = false;
        TearDown();
        SetUp();
    }
}

TEST_F(WitnessExchange, ThroughAProxyInAbsoluteForm) {
    vtq::test::Child w, p;
    start_witness(w);
    ASSERT_TRUE(p.start({bin("vtqwitness"), "--proxy", "--record", tree_->path("work/proxy")}));
    write_config("127.0.0.1", w.port);
    std::vector<std::string> env = kNoProxy;
    // The proxy is a second vtqwitness with its own port and record directory, which shows which
    // of the two a request reached.
    env.push_back("http_proxy=http://127.0.0.1:" + std::to_string(p.port) + "/");
    Agent a(*tree_, env);
    ASSERT_TRUE(a.wait_ready(60s));
    a.signal(SIGUSR2);
    ASSERT_TRUE(until([&] { return sv(0) == 1; })) << log();
    auto reqs = recorded("work/proxy");
    ASSERT_FALSE(reqs.empty());
    // The request line names the whole URL for the proxy, while Host still names the witness and
    // not the proxy.
    std::string head = "POST http://127.0.0.1:" + std::to_string(w.port) + "/hb?cluster=c1 HTTP/1.1\r\nHost: 127.0.0.1:" +
                       std::to_string(w.port) + "\r\nContent-Length: ";
    EXPECT_EQ(reqs[0].rfind(head, 0), 0u) << reqs[0];
    EXPECT_NE(reqs[0].find("\r\nCache-Control: no-store, no-cache\r\n\r\ncluster=c1&name=" + host_ + "&"),
              std::string::npos);
    a.signal(SIGUSR1);
    EXPECT_EQ(a.wait_exit(60s), 0);
}

class WitnessTls : public WitnessExchange {
protected:
    void SetUp() override {
        WitnessExchange::SetUp();
        // A skip or a failed ASSERT in the base SetUp only returns from that function, so it has
        // to be asked for here before going on.
        if (IsSkipped() || HasFatalFailure()) return;
        const vtq::test::TestCerts &certs = vtq::test::test_certs();
        ASSERT_TRUE(certs.ok) << certs.error;
        dir_ = certs.dir;
    }
    std::string dir_;
};

TEST_F(WitnessTls, OverTlsThroughAConnectTunnelWithCredentials) {
    vtq::test::Child w, p;
    start_witness(w, {"--tls", dir_ + "/srv.pem", dir_ + "/srv.key"});
    ASSERT_TRUE(p.start({bin("vtqwitness"), "--proxy", "--record", tree_->path("work/proxy")}));
    // The host is given as a name here; the same text must come back in the CONNECT line and in
    // the Host header inside the tunnel.
    write_config("localhost", w.port,
                 "<ssl><use>1</use><certification><type>1</type></certification><library>libssl.so.3</library>"
                 "</ssl><authentication><type>1</type><user>hb</user><password>pw-1</password></authentication>");
    std::vector<std::string> env = kNoProxy;
    // The witness is reached over TLS, so it is https_proxy that counts and not http_proxy.
    env.push_back("https_proxy=http://127.0.0.1:" + std::to_string(p.port));
    // OpenSSL takes its default CA file from this variable, which lets the agent verify the
    // certificate of the test witness.
    env.push_back("SSL_CERT_FILE=" + dir_ + "/ca.pem");
    Agent a(*tree_, env);
    ASSERT_TRUE(a.wait_ready(60s)) << log();
    a.signal(SIGUSR2);
    ASSERT_TRUE(until([&] { return sv(0) == 1; })) << log();
    auto tunnel = recorded("work/proxy");
    ASSERT_FALSE(tunnel.empty());
    std::string authority = "localhost:" + std::to_string(w.port);
    // The whole request is compared, so this also shows that the witness credentials are not sent
    // to the proxy outside the tunnel.
    EXPECT_EQ(tunnel[0], "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\nContent-Length: 0\r\n\r\n");
    // inside the tunnel: origin form, with the credentials ("hb:pw-1")
    auto reqs = from_agent("work/witness");
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs[0].rfind("POST /hb?cluster=c1 HTTP/1.1\r\nHost: " + authority + "\r\n", 0), 0u) << reqs[0];
    EXPECT_NE(reqs[0].find("\r\nAuthorization: Basic aGI6cHctMQ==\r\n"), std::string::npos) << reqs[0];
    // The password must not get into the trace, even at the log level 8 that write_config sets.
    EXPECT_EQ(log().find("pw-1"), std::string::npos);
    a.signal(SIGUSR1);
    EXPECT_EQ(a.wait_exit(60s), 0);
}

}  // namespace
