// The programs that connect to other servers, on a lab server whose
// privileged source ports (512 to 1023) are all taken on its interconnect
// address: their peer connections still go, from ports of the system's
// choice, and each program says so in its own log, once for the many
// connections it makes within a minute.
//
// s1's address is one no other lab uses, so that taking its ports disturbs
// nothing else of the machine; the test holds them from before the
// programs start until its end.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lab_ibsv.h"
#include "vtq_testhelp.h"

namespace {

using namespace lab_ibsv;

constexpr const char *kS1 = "127.0.0.214";
constexpr const char *kS2 = "127.0.0.215";
constexpr const char *kLine = "peer connections go out from unprivileged ports";

size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

class LabPeerPorts : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the lab needs root; only root binds privileged ports";
        ASSERT_TRUE(lab_.prepare("vtqlabpeerport"));
        const int port = vtq::test::free_port({.addrs = {kS1, kS2}, .span = 3});
        ASSERT_GT(port, 0);
        std::string desc = std::string("cluster c\nserver s1 ") + kS1 + "\nserver s2 " + kS2 + "\nport " +
                           std::to_string(port) + "\nset /root/trncl/port " + std::to_string(port + 2) +
                           "\nheartbeat lankhb hb1\nset /root/cluster/heartbeat/timeout 5000\n"
                           "set /root/monp/path bin/vtqtestmonp\n"
                           "set /root/dbridge/log/level 63\n"
                           "set /root/cluster/uuid 0123abcd-0000-4000-8000-00000000c0de\n"
                           "set /root/dbridge/report/userid u1\n"
                           "set /root/dbridge/recording/timeout 3\n"
                           "set /root/dbridge/registration/type 1\n"
                           "set /root/dbridge/registration/location " + lab_.base() + "/reg\n"
                           "set /root/dbridge/mask/masktypenum 2\n"
                           "set /root/dbridge/mask/masktype0 SRV\n"
                           "set /root/dbridge/mask/masktype1 ADDR\n"
                           "set /root/dbridge/mask/srvmasktype 0\n"
                           "set /root/dbridge/mask/devmasktype 1\n"
                           "set /root/dbridge/mask/valnum 0\n";
        ASSERT_TRUE(lab_.create(desc)) << lab_.error();
        for (const char *on : {"s1", "s2"}) {
            for (const char *s : {"s1", "s2"})
                ASSERT_EQ(lab_.exec(on, std::string("vtqshm set server ") + s + " state 1").status, 0);
            ASSERT_EQ(lab_.exec(on, "vtqshm set node waitstat 1").status, 0);
        }
        held_ = std::make_unique<vtq::test::HeldPorts>(kS1, 512, 1023);
        ASSERT_EQ(held_->count(), 512u) << "a port of 512 to 1023 on " << kS1 << " is in use elsewhere";
    }
    void TearDown() override {
        runs_.clear();
        held_.reset();
        if (HasFailure()) std::cerr << "lab kept in " << lab_.base() << "\n";
        lab_.destroy(HasFailure());
    }

    void run(const std::string &key, const std::string &server, const std::vector<std::string> &argv) {
        vtq::test::LabRunOptions opt;
        opt.ready_timeout = 60;
        opt.out = lab_.base() + "/" + key + "-" + std::to_string(++started_) + ".out";
        auto r = std::make_unique<vtq::test::LabRun>();
        const bool up = r->start(lab_, server, argv, opt);
        const std::string out = r->output();
        runs_[key] = std::move(r);
        ASSERT_TRUE(up) << argv.back() << " did not start on " << server << ": " << out;
    }
    // Stops a program started by run (its stop signal, bounded).
    void stop(const std::string &key, int sig) {
        auto it = runs_.find(key);
        ASSERT_NE(it, runs_.end());
        const int ended = it->second->stop(sig, std::chrono::seconds(30));
        runs_.erase(it);
        EXPECT_TRUE(ended == 0 || ended == 128 + sig) << key << " ended with " << ended;
    }

    // Request 44 on s1: s2's wait state, which s1's server takes from s2's
    // over a peer connection. The reply bytes; *out: the raw client's output.
    std::string wait_state_of_s2(std::string *out) {
        const std::string of = lab_.base() + "/reply";
        auto res = lab_.exec("s1", "vtqapiraw -q -o " + of + " -z 256 44 " + hex(text("s2", 256)));
        *out = res.output;
        return file_text(of);
    }

    std::string log(const std::string &server, const std::string &name) {
        return file_text(lab_.tree(server) + "/log/" + name);
    }
    // Waits (bounded) until the log holds the line.
    bool wait_line(const std::string &server, const std::string &name) {
        for (int i = 0; i < 300; ++i) {
            if (count_of(log(server, name), kLine) > 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    vtq::test::TestLab lab_;
    std::unique_ptr<vtq::test::HeldPorts> held_;
    std::map<std::string, std::unique_ptr<vtq::test::LabRun>> runs_;
    int started_ = 0;
};

// The information base server: its peer talk to s2 goes through all the
// same, and ibsv.log says why it came from an unprivileged port, once for
// the connections of a minute (s2 restarted in between: a new connection).
TEST_F(LabPeerPorts, InformationBaseServerLogsTheFallbackOnce) {
    ASSERT_NO_FATAL_FAILURE(run("ibsv-s2", "s2", {"vtqibsv"}));
    ASSERT_NO_FATAL_FAILURE(run("ibsv-s1", "s1", {"vtqibsv"}));
    for (int round = 0; round < 2; ++round) {
        if (round == 1) {
            // s2's server again: s1's connection to it is a new one.
            ASSERT_NO_FATAL_FAILURE(stop("ibsv-s2", SIGTERM));
            ASSERT_NO_FATAL_FAILURE(run("ibsv-s2", "s2", {"vtqibsv"}));
        }
        std::string out, data;
        bool reached = false;
        for (int i = 0; i < 50 && !reached; ++i) {
            data = wait_state_of_s2(&out);
            reached = data.size() == 4 + 572 && host32(Bytes(data.begin(), data.end()), 4 + 564) == 1u &&
                      host32(Bytes(data.begin(), data.end()), 4 + 568) == 1u;
            if (!reached) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        EXPECT_TRUE(reached) << "s1 did not reach s2 (round " << round << "): " << out;
    }
    ASSERT_TRUE(wait_line("s1", "ibsv.log")) << log("s1", "ibsv.log");
    const std::string l = log("s1", "ibsv.log");
    EXPECT_EQ(count_of(l, kLine), 1u) << l;
    EXPECT_NE(l.find(std::string("every port of 512 to 1023 on ") + kS1 + " in use"), std::string::npos) << l;
    EXPECT_NE(l.find("WARN"), std::string::npos);
    EXPECT_EQ(count_of(log("s2", "ibsv.log"), kLine), 0u) << "s2's ports are free";
}

// The log bridge: its start-up talks to every server (retried while s2's
// bridge does not answer) go out from unprivileged ports, and dbridge.log
// says so once.
TEST_F(LabPeerPorts, LogBridgeLogsTheFallbackOnce) {
    ASSERT_NO_FATAL_FAILURE(run("bridge-s1", "s1", {"vtqtestmonp", "vtqdbridge"}));
    ASSERT_TRUE(wait_line("s1", "dbridge.log")) << log("s1", "dbridge.log");
    // Its talks to s2 are tried again for a while; the line stays one.
    for (int i = 0; i < 30 && count_of(log("s1", "dbridge.log"), "aw_sync_state() wait retry") < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::string l = log("s1", "dbridge.log");
    EXPECT_GE(count_of(l, "aw_sync_state() wait retry"), 3u) << l;
    EXPECT_EQ(count_of(l, kLine), 1u) << l;
    EXPECT_NE(l.find(std::string("every port of 512 to 1023 on ") + kS1 + " in use"), std::string::npos) << l;
}

}  // namespace
