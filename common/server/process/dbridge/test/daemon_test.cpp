// vtqdbridge as its parent meets it: a one-server cluster in a throw-away
// install tree, started by the stand-in process monitor vtqtestmonp (the
// test's own child). Start-up refusals and their exit codes, readiness, the
// lone server's synchronisation, the state file across restarts, malformed
// talks over the local socket, the server list, and the stop by SIGUSR1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "vtq_testhelp.h"
#include "vtq_testproc.h"
#include "vtq_testtree.h"
#include "vtqapi_direct.h"
#include "vtqapicl.h"
#include "vtq_testsignal.h"

namespace {

using vtq::test::free_port;
using vtq::test::host_name;

class Daemon : public ::testing::Test {
protected:
    void SetUp() override {
        // the stand-in passes the bridge's readiness on to us
        vtq::test::block_signals({SIGUSR1});
        tree_.install_program("vtqdbridge");
        tree_.install_program("vtqtestmonp");
        write_config("");
    }
    void TearDown() override { proc_.reset(); }
    void write_config(const std::string &extra, const std::string &regtype = "2", const std::string &timeout = "5") {
        // ibport: a free one, so that the bridge's TCP port (ibport + 1) is one too
        int port = free_port();
        std::string h = host_name();
        tree_.write_config("<all><path>" + tree_.dir() + "</path></all>"
                           "<monp><path>bin/vtqtestmonp</path></monp>"
                           "<cluster><uuid>0123abcd-0000-0000-0000-000000000001</uuid><api><ibport>" +
                           std::to_string(port - 1) + "</ibport></api></cluster>"
                           "<server name=\"" + h + "\"><priority>0</priority>"
                           "<device name=\"0\"><type>lan</type><info>127.0.0.1</info></device></server>"
                           "<dbridge><report><userid>u1</userid></report>"
                           "<recording><timeout>" + timeout + "</timeout></recording>"
                           "<registration><type>" + regtype + "</type><location>" + tree_.path("reg") +
                           "</location></registration>"
                           "<mask><masktypenum>2</masktypenum><masktype0>SRV</masktype0><masktype1>DEV</masktype1>"
                           "<srvmasktype>0</srvmasktype><devmasktype>1</devmasktype><valnum>0</valnum></mask>"
                           "<log><level>63</level></log></dbridge>" + extra);
    }
    // Starts the bridge under the stand-in (or directly); waits for its end
    // or, with wait_ready, for its readiness line.
    void start(bool under_monp = true) {
        vtq::test::ProcessOptions po;
        if (under_monp)
            po.argv = {tree_.path("bin/vtqtestmonp"), "vtqdbridge"};
        else
            po.argv = {tree_.path("bin/vtqdbridge")};
        proc_ = std::make_unique<vtq::test::Process>();
        ready_ = false;
        ASSERT_TRUE(proc_->start(po));
    }
    // Waits for the readiness passed on by the stand-in: only then has the
    // stand-in taken the bridge's SIGUSR1, so that ours is not merged with it.
    bool ready(int seconds = 60) {
        if (!ready_ && proc_) ready_ = proc_->wait_ready(SIGUSR1, std::chrono::seconds(seconds));
        return ready_;
    }
    bool wait_log(const std::string &text, int seconds = 60) {
        for (int i = 0; i < seconds * 20; ++i) {
            if (log().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // The exit code, -1 when it still runs after `seconds`.
    int wait_exit(int seconds = 60) { return proc_ ? proc_->wait_exit(std::chrono::seconds(seconds)) : -1; }
    // The stop, sent once the readiness is in (-2 when it never came).
    int stop() {
        if (!proc_) return -1;
        if (!ready()) return -2;
        proc_->signal(SIGUSR1);
        return wait_exit();
    }
    std::string log() const { return tree_.read_file("log/dbridge.log"); }
    int state_word() const {
        std::string s = tree_.read_file("work/dbridge/state.dat");
        if (s.size() != 4) return -1;
        int v;
        memcpy(&v, s.data(), 4);
        return v;
    }
    // One request to the bridge's local socket: result and reply.
    int request(int code, const std::string &in, std::string *out) {
        apicl_init("dbtest");
        APICL_HANDLE h = nullptr;
        int r = apicl_connect_unix(tree_.path("work/dbridge.sock").c_str(), CONN_MODE_DBRIDGE, &h);
        if (r == 0) {
            char buf[8192];
            int size = sizeof buf;
            r = apicl_request(h, code, in.data(), static_cast<int>(in.size()), buf, &size);
            if (r == 0 && out) out->assign(buf, static_cast<size_t>(size));
            apicl_close(h);
        }
        apicl_term("dbtest");
        return r;
    }
    static std::string be32(uint32_t v) {
        v = htonl(v);
        return std::string(reinterpret_cast<char *>(&v), 4);
    }

    vtq::test::InstallTree tree_;
    std::unique_ptr<vtq::test::Process> proc_;  // the stand-in or the bridge
    bool ready_ = false;                         // its readiness came in
};

TEST_F(Daemon, RefusesAParentThatIsNotTheProcessMonitor) {
    start(false);  // the test itself is the parent
    ASSERT_EQ(wait_exit(10), 7) << log();
    EXPECT_NE(log().find("parent is not monp"), std::string::npos);
    EXPECT_NE(log().find("parent:"), std::string::npos);
    EXPECT_EQ(log().find("dbridge initialized"), std::string::npos);
}

TEST_F(Daemon, StartUpRefusals) {
    struct Case {
        std::string extra, regtype, timeout;
        int code;
        const char *line;
    } cases[] = {
        {"<dummyconf>1</dummyconf>", "2", "5", 8, "dummy configuration"},
        {"", "0", "5", 6, "invalid regtype(0)."},
        {"", "3", "5", 6, "invalid regtype(3)."},
    };
    for (const auto &c : cases) {
        write_config(c.extra, c.regtype, c.timeout);
        tree_.write_file("log/dbridge.log", "");
        start();
        EXPECT_EQ(wait_exit(), c.code) << c.line;
        EXPECT_NE(log().find(c.line), std::string::npos) << log();
        EXPECT_NE(log().find("aw_init() failed"), std::string::npos);
    }
}

TEST_F(Daemon, LoneServerSynchronisesTalksAndStopsOnSigusr1) {
    write_config("", "2", "0");  // time-out 0: the default of 30 s, with a warning
    start();
    ASSERT_TRUE(ready()) << log();
    EXPECT_TRUE(wait_log("sent SIGUSR1 to monp"));  // written after the signal
    EXPECT_NE(log().find("invalid msgtimeout(0). set to default(30)."), std::string::npos);
    // no other bridge answers: ten retries about a second apart, then monitoring
    ASSERT_TRUE(wait_log("aw_sync_state() retry over", 60)) << log();
    ASSERT_TRUE(wait_log("state changed to 1", 10));
    EXPECT_NE(log().find("aw_sync_state() wait retry(10/10)"), std::string::npos);
    EXPECT_EQ(state_word(), 1);

    // the talk, decoded from the wire's own offsets
    std::string out;
    EXPECT_EQ(request(0, be32(1) + be32(0), &out), 0);  // GET_STATE
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out, be32(1));
    EXPECT_EQ(request(0, be32(4) + be32(0), &out), 0);  // GET_LEADER: chosen by the synchronisation
    EXPECT_EQ(out, be32(0));
    EXPECT_EQ(request(0, be32(2) + be32(0), &out), 0);  // GET_LOCALTIME
    ASSERT_EQ(out.size(), 24u);
    EXPECT_EQ(out[23], '\0');
    EXPECT_EQ(out[4], '/');
    EXPECT_EQ(request(0, be32(5) + be32(0), &out), 0);  // GET_MSGTO_REMAIN: not recording
    EXPECT_EQ(out, be32(0));
    EXPECT_EQ(request(0, be32(3) + be32(0), &out), 0);  // CHECK_SRVLOG: no script ran yet
    EXPECT_EQ(out, be32(999));

    // malformed talks: refused with 999, no reply, nothing changed
    struct Bad {
        int code;
        std::string in;
    } bad[] = {
        {0, std::string(7, '\0')},          // shorter than the header
        {0, be32(6) + be32(0)},              // unknown talk code
        {0, be32(0x80000000u) + be32(0)},    // negative code
        {0, be32(0) + be32(0)},              // SET_STATE without its state
        {0, be32(0) + be32(0) + be32(7)},    // SET_STATE to no state
        {5, be32(1) + be32(0)},              // an API request without a handler
    };
    for (const auto &b : bad) {
        out.clear();
        EXPECT_EQ(request(b.code, b.in, &out), 999) << b.code << " " << b.in.size();
        EXPECT_TRUE(out.empty());
    }
    EXPECT_NE(log().find("code failed(6)."), std::string::npos);
    EXPECT_NE(log().find("idatasize failed(7)."), std::string::npos);
    EXPECT_EQ(state_word(), 1);

    // request 11: the server list
    EXPECT_EQ(request(11, "", &out), 0);
    ASSERT_EQ(out.size(), 4u + 564u);
    uint32_t num;
    memcpy(&num, out.data(), 4);
    EXPECT_EQ(num, 1u);
    EXPECT_EQ(std::string(out.c_str() + 4), host_name());

    // a state set by talk is kept in the file, also across a restart
    EXPECT_EQ(request(0, be32(0) + be32(0) + be32(2), nullptr), 0);  // SET_STATE recording
    EXPECT_EQ(state_word(), 2);
    EXPECT_TRUE(std::ifstream(tree_.path("work/dbridge/rec")).good());
    EXPECT_EQ(stop(), 0);
    EXPECT_NE(log().find("dbridge shutting down"), std::string::npos);
    EXPECT_EQ(state_word(), 2);
    tree_.write_file("log/dbridge.log", "");
    start();
    ASSERT_TRUE(ready()) << log();
    EXPECT_NE(log().find("opened. (state: 2)"), std::string::npos) << log();
    // the start sets the initial state (removing the recording), then the
    // lone server goes back to monitoring
    ASSERT_TRUE(wait_log("state changed to 1", 60)) << log();
    EXPECT_FALSE(std::ifstream(tree_.path("work/dbridge/rec")).good());
    EXPECT_EQ(stop(), 0);
}

TEST_F(Daemon, InvalidStateWordIsReplaced) {
    int seven = 7;
    tree_.write_file("work/dbridge/state.dat", std::string(reinterpret_cast<char *>(&seven), 4), 0600);
    start();
    ASSERT_TRUE(ready()) << log();
    EXPECT_NE(log().find("has invalid state(7)."), std::string::npos) << log();
    EXPECT_EQ(state_word(), 0);
    EXPECT_EQ(stop(), 0);
}

}  // namespace
