// vtqbwctrl run as an operator runs it: an install tree whose node table is
// made by vtqshm; the test plays the node manager (it sees the start-up
// wait flag and sets the wait state). Result lines, exit codes, the node
// table, the registry and the user log.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "vtq_testagent.h"
#include "vtq_testinstance.h"
#include "vtq_testlog.h"
#include "vtq_testtree.h"
#include "vtqreg.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using montest::shm;
using montest::shm_ok;
using vtq::test::InstallTree;
using vtq::test::SplitResult;

const std::string kUsage =
    "\n"
    "Usage: vtqbwctrl -c               : Cancel waiting for cluster synchronization\n"
    "       vtqbwctrl --np [on|off]    : Network partition resolution settings\n"
    "\n";
const std::string kSuccess = "  Command succeeded.(code:0)\n";
const std::string kInvalid = "  Invalid option.(code: 4)\n";

class Bwctrl : public ::testing::Test {
protected:
    void SetUp() override {
        tree_.install_program("vtqbwctrl");
        tree_.install_program("vtqshm");
        config("");
        shm_ok(tree_, {"create"});
        shm_ok(tree_, {"set", "node", "waitstat", "0"});
        shm_ok(tree_, {"set", "node", "bwflag", "0"});
    }
    void TearDown() override { shm(tree_, {"remove"}); }

    void config(const std::string &bwctrl) {
        tree_.write_config("<all><path>" + tree_.dir() + "</path></all><bwctrl>" + bwctrl + "</bwctrl>");
    }
    SplitResult bwctrl(const std::vector<std::string> &args) {
        std::vector<std::string> argv{tree_.path("bin/vtqbwctrl")};
        argv.insert(argv.end(), args.begin(), args.end());
        return vtq::test::run_split(argv, {"VTQ_INSTALL_DIR=" + tree_.dir()});
    }
    std::future<SplitResult> start(const std::vector<std::string> &args) {
        return std::async(std::launch::async, [this, args] { return bwctrl(args); });
    }
    // Waits up to 30 s for the node table's start-up wait flag to read `want`.
    bool flag_becomes(const std::string &want) {
        for (int i = 0; i < 300; ++i) {
            if (shm(tree_, {"get", "node", "bwflag"}) == want) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
    std::string userlog() { return tree_.read_file("log/userlog.log.cur"); }
    InstallTree tree_;
};

TEST_F(Bwctrl, CancelEndsWhenTheServerBecomesActive) {
    auto first = start({"-c", "-w", "60"});
    ASSERT_TRUE(flag_becomes("1"));
    // A second instance while the first waits.
    SplitResult second = bwctrl({"-c"});
    EXPECT_EQ(second.status, 2);
    EXPECT_EQ(second.out, "  Internal error.(code: 2)\n");
    // The node manager clears the flag: the command sets it again.
    shm_ok(tree_, {"set", "node", "bwflag", "0"});
    ASSERT_TRUE(flag_becomes("1"));
    shm_ok(tree_, {"set", "node", "waitstat", "1"});
    SplitResult r = first.get();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kSuccess);
    auto log = vtq::test::log_texts(tree_, "bwctrl");
    EXPECT_TRUE(vtq::test::has_text(log, "Timeout:60"));
    EXPECT_TRUE(vtq::test::has_text(log, "bwflag was reset.(bwflag=0)"));
    bool timed = false;
    for (const auto &t : log) timed = timed || t.rfind("The cluster status was replaced by active.(time=", 0) == 0;
    EXPECT_TRUE(timed);
    std::string ul = userlog();
    EXPECT_NE(ul.find("INFO [bwctrl] 0 : Command succeeded.(code:0)\n"), std::string::npos) << ul;
    EXPECT_NE(ul.find("INFO [bwctrl] 2 : Internal error.(code: 2)\n"), std::string::npos) << ul;
}

TEST_F(Bwctrl, CancelOutcomes) {
    // Runs out after -w seconds; the flag stays set.
    auto t0 = std::chrono::steady_clock::now();
    SplitResult r = bwctrl({"-c", "-w", "2"});
    EXPECT_EQ(r.status, 11);
    EXPECT_EQ(r.out, "  Command Timeout.(code: 11)\n");
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_EQ(shm(tree_, {"get", "node", "bwflag"}), "1");

    // A configured time-out of 0 with -w 0: 11 at once.
    shm_ok(tree_, {"set", "node", "bwflag", "0"});
    config("<timeout>0</timeout>");
    r = bwctrl({"-c", "-w", "0"});
    EXPECT_EQ(r.status, 11);
    EXPECT_EQ(shm(tree_, {"get", "node", "bwflag"}), "1");

    // Already active: 10, the flag untouched.
    shm_ok(tree_, {"set", "node", "bwflag", "0"});
    shm_ok(tree_, {"set", "node", "waitstat", "1"});
    r = bwctrl({"--cancel"});
    EXPECT_EQ(r.status, 10);
    EXPECT_EQ(r.out, "  Cluster service has already been started.(code: 10)\n");
    EXPECT_EQ(shm(tree_, {"get", "node", "bwflag"}), "0");
    // Not in a start-up wait.
    shm_ok(tree_, {"set", "node", "waitstat", "2"});
    r = bwctrl({"-c"});
    EXPECT_EQ(r.status, 9);
    EXPECT_EQ(r.out, "  The cluster is not waiting for synchronization.(code: 9)\n");
    EXPECT_EQ(shm(tree_, {"get", "node", "bwflag"}), "0");
    // No node table.
    shm_ok(tree_, {"remove"});
    EXPECT_EQ(bwctrl({"-c"}).status, 9);
    EXPECT_NE(userlog().find("11 : Command Timeout.(code: 11)"), std::string::npos);
}

TEST_F(Bwctrl, NetworkPartitionSetting) {
    const std::string on = "Resolve network partition on startup : ON\n";
    const std::string off = "Resolve network partition on startup : OFF\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
    } cases[] = {
        {{"--np"}, 0, on},  // nothing stored yet: ON
        {{"--np", "off"}, 0, kSuccess},
        {{"--NP"}, 0, off},
        {{"-c", "--np"}, 0, off},  // the last mode wins
        {{"--np", "ON"}, 0, kSuccess},
        {{"--np"}, 0, on},
        {{"--np", "maybe"}, 0, kInvalid + kUsage},
        {{"--np", "-c"}, 0, kInvalid + kUsage},
        {{}, 0, kInvalid + kUsage},
        {{"-x"}, 0, kInvalid + kUsage},
        {{"-w", "30"}, 0, kInvalid + kUsage},
        {{"-c", "-w", "10000"}, 0, kInvalid + kUsage},
        {{"-c", "-w", "10s"}, 0, kInvalid + kUsage},
        {{"-h"}, 0, kUsage},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        SplitResult r = bwctrl(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
    }
    // The value in the registry, under the item name of policy "reg".
    ASSERT_EQ(reg_init("bwctrltest"), REG_SUCCESS);
    int v = -1;
    EXPECT_EQ(reg_get("cluster", "bwnpresolve", REG_KIND_INT, sizeof v, &v), REG_SUCCESS);
    EXPECT_EQ(v, 1);
    reg_term("bwctrltest");
    EXPECT_NE(userlog().find("4 : Invalid option.(code: 4)"), std::string::npos);
    // No cancel was run by any of these.
    EXPECT_EQ(shm(tree_, {"get", "node", "bwflag"}), "0");
}

TEST_F(Bwctrl, FailuresBeforeTheOptions) {
    auto nr = vtq::test::run_split({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                    tree_.path("bin/vtqbwctrl"), "-c"},
                                   {"VTQ_INSTALL_DIR=" + tree_.dir()});
    EXPECT_EQ(nr.status, 1);
    EXPECT_EQ(nr.out, "  Login as Root(code:1)\n");
    // No install path configured.
    tree_.write_config("<bwctrl/>");
    SplitResult r = bwctrl({"-c"});
    EXPECT_EQ(r.status, 6);
    EXPECT_EQ(r.out, "  Internal error.(code: 6)\n");
    EXPECT_EQ(shm(tree_, {"get", "node", "bwflag"}), "0");
    // Another instance (a stand-in at the configured path).
    config("");
    fs::create_directories(tree_.path("sbin"));
    fs::create_hard_link(tree_.path("bin/vtqbwctrl"), tree_.path("sbin/vtqbwctrl"));
    vtq::test::OtherInstance twin(tree_.path("bin/vtqbwctrl"));
    ASSERT_TRUE(twin.running());
    auto busy = vtq::test::run_split({tree_.path("sbin/vtqbwctrl"), "--np", "on"}, {"VTQ_INSTALL_DIR=" + tree_.dir()});
    EXPECT_EQ(busy.status, 2);
    EXPECT_EQ(busy.out, "  Internal error.(code: 2)\n");
}

}  // namespace
