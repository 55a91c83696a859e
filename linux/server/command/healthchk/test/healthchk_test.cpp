// vtqhealthchk run as an operator runs it: an install tree whose tables are
// made by vtqshm, health clocks written there in the ticks of xmllib_times
// (the clock the daemons write theirs with); verdict lines, exit codes and
// messages.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "vtq_testagent.h"
#include "vtq_testinstance.h"
#include "vtq_testlog.h"
#include "vtq_testtree.h"
#include "vtqxml.h"

namespace {

namespace fs = std::filesystem;
using montest::shm;
using montest::shm_ok;
using vtq::test::InstallTree;
using vtq::test::SplitResult;

// The expected texts are written out again here, so a change of wording in the program shows up as
// a failing test.
const std::string kUsage = "\nUsage:   vtqhealthchk [-t pm | -t rc | -t rm | -t nm | -h]\n\n";
const std::string kStopped = "The cluster has been stopped.\n";
const std::string kSuspended = "The cluster has been suspended.\n";
const std::string kInternal = "Internal error. Check if memory or OS resources are sufficient.\n";
const char *const kTypes[] = {"pm", "rc", "rm", "nm"};

// A clock `age` ticks old now, as the 32-bit value the tables keep.
std::string clock_aged(uint64_t age) {
    // The subtraction wraps like the program's own. With now at 1000 and an age of 6500 the stored
    // value is 4294961796, and 1000 - 4294961796 modulo 2^32 is 6500 again.
    uint64_t now = static_cast<uint64_t>(xmllib_times(nullptr));
    return std::to_string(static_cast<uint32_t>(now - age));
}

// Each test starts from its own tree with default settings, fresh clocks and a wait state of 1,
// the one value with which an active or resuming cluster gets its daemons checked.
class Healthchk : public ::testing::Test {
protected:
    void SetUp() override {
        tree_.install_program("vtqhealthchk");
        tree_.install_program("vtqshm");
        config("");
        shm_ok(tree_, {"create"});
        shm_ok(tree_, {"set", "node", "waitstat", "1"});
        for (const char *t : kTypes) set_clock(t, 0);
    }
    // The result is not looked at: ClusterStates has already removed its tables when it gets here.
    void TearDown() override { shm(tree_, {"remove"}); }

    // An empty argument leaves out every health check setting, so the program falls back to 60, 5,
    // 1 and 10.
    void config(const std::string &healthcheck) {
        tree_.write_config("<all><path>" + tree_.dir() + "</path><core>0</core></all>"
                           "<cluster><healthcheck>" + healthcheck + "</healthcheck></cluster>");
    }
    void set_clock(const std::string &type, uint64_t age) {
        shm_ok(tree_, {"set", "cluster", "health", type, clock_aged(age)});
    }
    SplitResult hchk(const std::vector<std::string> &args, const std::string &prog = "bin/vtqhealthchk") {
        std::vector<std::string> argv{tree_.path(prog)};
        argv.insert(argv.end(), args.begin(), args.end());
        return vtq::test::run_split(argv, {"VTQ_INSTALL_DIR=" + tree_.dir()});
    }
    InstallTree tree_;
    const long tck_ = sysconf(_SC_CLK_TCK);
    // Must stay declared after tck_, because members are initialised in declaration order; 100
    // ticks per second give 6500.
    const uint64_t limit_ = static_cast<uint64_t>(65 * tck_);  // defaults 60 + 5 seconds
};

// Ages stay far from the limit because time passes between setting a clock and judging it; the
// exact boundary is covered by the core test.
TEST_F(Healthchk, ClocksWellInsideAndOutsideTheLimit) {
    SplitResult r = hchk({});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "pm OK\nrc OK\nrm OK\nnm OK\n");
    EXPECT_EQ(r.err, "");

    // rc stalled long ago; another daemon's clock a little old but inside.
    set_clock("rc", 10 * limit_);
    set_clock("rm", limit_ / 2);
    r = hchk({});
    EXPECT_EQ(r.status, 100);
    EXPECT_EQ(r.out, "pm OK\nrc NG\nrm OK\nnm OK\n");
    EXPECT_EQ(r.err, "");
    // The type is matched without regard to case but printed as the table spells it. With pm, rm
    // or nm asked for alone, the stalled rc does not affect the exit code.
    struct Case {
        std::string type;
        int status;
        std::string out;
    } cases[] = {{"rc", 100, "rc NG\n"}, {"PM", 0, "pm OK\n"}, {"rm", 0, "rm OK\n"}, {"Nm", 0, "nm OK\n"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        r = hchk({"-t", c.type});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
    }
    // A longer interval covers the old clock.
    config("<interval>" + std::to_string(20 * 65) + "</interval>");
    // 1300 seconds plus the default margin of 5 is well above the 650 seconds of rc.
    EXPECT_EQ(hchk({"-t", "rc"}).out, "rc OK\n");
    // An interval of 0 is taken as 60 and a negative margin as 5.
    config("<interval>0</interval><margin>-3</margin>");
    // Corrected, the limit is 65 seconds and rc is NG. Uncorrected, at 100 ticks per second, (0 -
    // 3) * 100 would wrap to 4294966996 and rc would pass.
    EXPECT_EQ(hchk({"-t", "rc"}).out, "rc NG\n");
    auto log = vtq::test::log_texts(tree_, "healthchk");
    EXPECT_TRUE(vtq::test::has_text(log, "invalid hchkintv(0):change to 60"));
    EXPECT_TRUE(vtq::test::has_text(log, "invalid hchkmargin(-3):change to 5"));
}

TEST_F(Healthchk, NodeManagerCountsItsPartitionProcess) {
    // Without a partition process its clock is not looked at.
    shm_ok(tree_, {"set", "node", "health", clock_aged(10 * limit_)});
    SplitResult r = hchk({"-t", "nm"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "nm OK\n");
    shm_ok(tree_, {"set", "node", "nppid", "4242"});
    r = hchk({"-t", "nm"});
    EXPECT_EQ(r.status, 100);
    EXPECT_EQ(r.out, "nm NG\n");
    // The other daemons do not see it.
    r = hchk({});
    EXPECT_EQ(r.out, "pm OK\nrc OK\nrm OK\nnm NG\n");
    shm_ok(tree_, {"set", "node", "health", clock_aged(0)});
    EXPECT_EQ(hchk({"-t", "nm"}).status, 0);
    auto log = vtq::test::log_texts(tree_, "healthchk");
    bool np_logged = false;
    // The partition process has no output line of its own, so its judgement is looked for in the
    // log; rfind at position 0 tests for a prefix.
    for (const auto &t : log) np_logged = np_logged || t.rfind("nm(np) diff : ", 0) == 0;
    EXPECT_TRUE(np_logged);
}

TEST_F(Healthchk, ClusterStates) {
    set_clock("rc", 10 * limit_);  // would be NG: never reached when the state stops the check
    struct Case {
        const char *action;
        const char *waitstat;
        int status;
        std::string err;
    } cases[] = {
        {"0", "0", 11, kStopped},           {"0x1000001", "1", 11, kStopped},  {"0x2000003", "1", 11, kStopped},
        {"0x1000010", "1", 11, kStopped},   {"0x2000008", "1", 11, kStopped},  {"0x1000004", "1", 12, kSuspended},
        {"0x2000005", "0", 12, kSuspended}, {"0x1000006", "1", 255, kInternal}, {"0x1000005", "1", 100, ""},
        {"0x2000000", "1", 100, ""},
    };
    // Rows ending in 100 prove that the clocks were reached, since rc is stalled; in the other
    // rows the state alone decides and no verdict line may appear.
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.action) + " wait " + c.waitstat);
        shm_ok(tree_, {"set", "cluster", "action", c.action});
        shm_ok(tree_, {"set", "node", "waitstat", c.waitstat});
        SplitResult r = hchk({});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        if (c.status != 100) {
            EXPECT_EQ(r.out, "");
        }
    }
    EXPECT_TRUE(vtq::test::has_text(vtq::test::log_texts(tree_, "healthchk"), "invalid action(0x01000006)"));
    // No tables: the cluster is stopped.
    shm_ok(tree_, {"remove"});
    // Attaching fails now, which gives the same code and text as a stop action.
    SplitResult r = hchk({});
    EXPECT_EQ(r.status, 11);
    EXPECT_EQ(r.err, kStopped);
}

TEST_F(Healthchk, OptionsUseAndInstances) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    } cases[] = {
        {{"-h"}, 0, kUsage, ""},
        {{"--HELP"}, 0, kUsage, ""},
        {{"-t"}, 4, kUsage, "Invalid option.\n"},
        {{"-t", "xx"}, 4, kUsage, "Invalid option.\n"},
        {{"-t", "pm", "-t", "rc"}, 4, kUsage, "Invalid option.\n"},
        {{"-h", "-t", "pm"}, 4, kUsage, "Invalid option.\n"},
        {{"pm"}, 4, kUsage, "Invalid option.\n"},
    };
    // Usage goes to stdout for help and for mistakes alike; only mistakes add a line on stderr.
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        SplitResult r = hchk(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }

    fs::create_directories(tree_.path("sbin"));
    // A second name for the same program file, so that twin can run under the bin name while the
    // checks run under the sbin one.
    fs::create_hard_link(tree_.path("bin/vtqhealthchk"), tree_.path("sbin/vtqhealthchk"));
    vtq::test::OtherInstance twin(tree_.path("bin/vtqhealthchk"));
    ASSERT_TRUE(twin.running());
    SplitResult r = hchk({}, "sbin/vtqhealthchk");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "This command is already run.\n");
    EXPECT_EQ(r.out, "");
    // The check switched off answers 10 before the instance check.
    config("<use>0</use>");
    r = hchk({}, "sbin/vtqhealthchk");
    EXPECT_EQ(r.status, 10);
    EXPECT_EQ(r.err, "The function of process stall monitor is disabled.\n");
    twin.stop();
    config("");
    // Shows that the earlier 2 came from twin and not from the sbin name.
    EXPECT_EQ(hchk({}, "sbin/vtqhealthchk").status, 0);

    // As an unprivileged user the program stops at the first test in run. Changing user this way
    // needs the test itself to run as root.
    auto nr = vtq::test::run_split({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                    tree_.path("sbin/vtqhealthchk")},
                                   {"VTQ_INSTALL_DIR=" + tree_.dir()});
    EXPECT_EQ(nr.status, 1);
    EXPECT_EQ(nr.err, "Log in as root.\n");
    EXPECT_EQ(nr.out, "");
}

}  // namespace
