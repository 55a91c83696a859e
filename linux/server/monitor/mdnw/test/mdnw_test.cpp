// vtqmdnw / vtqhdnw and vtqmdperf as their cluster services run them: a real
// install tree, the mirror-disk libraries answering from the tree's state
// file, the resource table seeded with the shared-memory tool.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vtq_testagent.h"
#include "vtq_testsignal.h"

namespace {

using namespace montest;

// Runs the installed programs as separate processes and checks what they leave outside themselves:
// the exit code, the monitor's text and result in the shared table, the log and the record of
// library calls. A typical case writes the state file, resets the monitor's fields, runs the
// program and reads the fields back. The mirror program reports its result by exit code alone,
// while the hybrid one also stores it in the table. The statistics tests differ in that their
// program leaves a background process behind, which has to be signalled and reaped.
const char kBase[] = "agent.pid=1\nalias.mdnw.m1=md1\nalias.hdnw.h1=hd1\n";

class Mdnw : public ::testing::Test {
protected:
    // vtqshm has to be installed before the first shm_ok call runs it, and the table created
    // before monitors are added. The monitor "a b" has no alias in kBase, which the option test
    // relies on.
    void SetUp() override {
        tree_.install_program("vtqmdnw");
        tree_.install_program("vtqhdnw");
        tree_.install_program("vtqmdperf");
        tree_.install_program("vtqshm");
        shm_ok(tree_, {"create"});
        shm_ok(tree_, {"add", "mon", "mdnw", "m1"});
        shm_ok(tree_, {"add", "mon", "hdnw", "h1"});
        shm_ok(tree_, {"add", "mon", "mdnw", "a b"});
    }
    // The table outlives the programs that use it, so it would stay behind if it were not removed
    // here.
    void TearDown() override { shm(tree_, {"remove"}); }

    // The extra lines come after kBase and may repeat its keys: "agent.pid=0" has to win over the
    // "agent.pid=1" before it.
    void state(const std::string &extra) { tree_.write_file("work/md/state", kBase + extra); }
    // Presets that no case expects from an agent, so a field that still reads "-" or 55 afterwards
    // was not written.
    void reset(const std::string &mon) {
        shm_ok(tree_, {"set", "mon", mon, "descript", "-"});
        shm_ok(tree_, {"set", "mon", mon, "ret", "55"});
    }
    std::string get(const std::string &mon, const std::string &field) {
        return shm(tree_, {"get", "mon", mon, field});
    }
    int run(const std::string &prog, const std::vector<std::string> &args, const RunOptions &o = {}) {
        return run_agent(tree_, prog, args, o);
    }

    InstallTree tree_;
};

struct Case {
    std::string state;
    int result;
    std::string text;  // "-": not written
};

// The internal error text shows its status in decimal: 0x250010 from PyxNmpLocalDefined appears as
// 2424848. Not every library code comes through, though: the forced 0x250011 is reported as
// 2097153 (0x200001). A disk not defined on this server gives 0 even when its connection state is
// 3, which would otherwise give 101.
TEST_F(Mdnw, MirrorStates) {
    const Case cases[] = {
        {"disk.md1.connect=0\n", 0, "-"},
        {"disk.md1.connect=1\n", 0, "-"},
        {"disk.md1.connect=3\n", 101, "One of the mirror disk connection is disconnected."},
        {"disk.md1.connect=2\n", 31, "The network is disconnected."},
        {"agent.pid=0\n", 1, "The Mirror Agent has not started."},
        {"agent.module=2\n", 1, "The Mirror Agent has not started."},
        {"fail.ic_api_init=1\n", 30, "Internal error.(status=2097152)"},
        {"alias.mdnw.m1=\n", 5, "The configuration information of the mirror disk monitor resource is invalid.(m1)"},
        {"fail.PyxNmpLocalDefined=0x250010\n", 30, "Internal error.(status=2424848)"},
        {"disk.md1.defined=0\ndisk.md1.connect=3\n", 0, "-"},
        {"fail.MorlenGetShmTraceNmpOkStatusByAlias=0x250011\n", 30, "Internal error.(status=2097153)"},
        {"disk.md1.okstatus=0\n", 16, "One or more nmp resource is abnormal."},
        {"fail.MorlenGetDriverConf=0x310001\n", 4, "Failed to obtain the cluster configuration information."},
        {"driver.loaded=0\n", 9, "Mirror driver of the local server is not loaded. Confirm kernel version."},
        {"fail.DmConnectInfo=0x250001\n", 30, "Internal error.(status=2424833)"},
        // the current-server check is the hybrid family's only
        {"disk.md1.current=0x400005\n", 0, "-"},
    };
    for (auto &c : cases) {
        state(c.state);
        reset("m1");
        EXPECT_EQ(run("vtqmdnw", {"--monitor", "-n", "m1"}), c.result) << c.state;
        EXPECT_EQ(get("m1", "descript"), c.text) << c.state;
        EXPECT_EQ(get("m1", "ret"), "55") << "the mirror family stores no result";
    }
    std::string log = read_file(tree_.path("log/mdmonitor.log"));
    // The 101 run is the third of the loop, so this also shows that later runs add to the log
    // instead of replacing it.
    EXPECT_NE(log.find("Monitor <m1> CMDRet<101>\n"), std::string::npos) << log;
    std::string calls = read_file(tree_.path("work/md/calls"));
    EXPECT_NE(calls.find("DmStart 7\n"), std::string::npos);
    EXPECT_NE(calls.find("MorlenIsDriverExist vtqmd\n"), std::string::npos) << "the name without its .o";
    EXPECT_NE(calls.find("DmStop\n"), std::string::npos);
}

// Here connection state 4 means a lost network, where the mirror family has 2. The current-server
// check comes before the connection state: 0x400000 gives 0 although connect=3 alone gives 101. An
// unexpected code such as 0x400099 becomes an internal error with status 4194457.
TEST_F(Mdnw, HybridStatesStoreTheirResult) {
    const Case cases[] = {
        {"disk.hd1.connect=0\n", 0, "-"},
        {"disk.hd1.connect=3\n", 101, "One of the hybrid disk connection is disconnected."},
        {"disk.hd1.connect=4\n", 31, "The network is disconnected."},
        {"alias.hdnw.h1=\n", 5, "The configuration information of the hybrid disk monitor resource is invalid.(h1)"},
        {"agent.pid=0\n", 1, "The Mirror Agent has not started."},
        // this server is not the current server
        {"disk.hd1.current=0x400000\ndisk.hd1.connect=3\n", 0, "-"},
        {"disk.hd1.current=0x400099\n", 30, "Internal error.(status=4194457)"},
        {"disk.hd1.okstatus=2\n", 16, "One or more nmp resource is abnormal."},
        {"driver.path=/x/hdrv\ndriver.loaded=0\n", 9,
         "Mirror driver of the local server is not loaded. Confirm kernel version."},
    };
    for (auto &c : cases) {
        state(c.state);
        reset("h1");
        EXPECT_EQ(run("vtqhdnw", {"--monitor", "-n", "h1"}), c.result) << c.state;
        EXPECT_EQ(get("h1", "descript"), c.text) << c.state;
        EXPECT_EQ(get("h1", "ret"), std::to_string(c.result)) << c.state;
    }
    EXPECT_NE(read_file(tree_.path("work/md/calls")).find("DmStart 14\n"), std::string::npos);
}

// With 0x400005 the agent finds no new result but returns the one already in the table and writes
// the text that belongs to it. Both 31 and 0 are tried, so a fixed return value could not pass.
TEST_F(Mdnw, CurrentServerChangingKeepsTheStoredResult) {
    state("disk.hd1.current=0x400005\n");
    reset("h1");
    shm_ok(tree_, {"set", "mon", "h1", "ret", "31"});
    EXPECT_EQ(run("vtqhdnw", {"--monitor", "-n", "h1"}), 31);
    EXPECT_EQ(get("h1", "ret"), "31");
    EXPECT_EQ(get("h1", "descript"), "The network is disconnected.");
    shm_ok(tree_, {"set", "mon", "h1", "ret", "0"});
    EXPECT_EQ(run("vtqhdnw", {"--monitor", "-n", "h1"}), 0);
    EXPECT_EQ(get("h1", "ret"), "0");
}

// Options are case-sensitive. If the name was understood, the text is written even for a bad
// option, and the hybrid program stores its 2 as well. Where the text cannot be written the result
// turns into 7; those cases read m1 back to show that it was not touched instead.
TEST_F(Mdnw, OptionsNamesAndProgramNames) {
    state("");
    struct Opt {
        std::string prog;
        std::vector<std::string> args;
        int result;
        std::string mon, text, ret;  // the monitor read back, its text and result
    } cases[] = {
        {"vtqmdnw", {"--MONITOR", "-n", "m1"}, 2, "m1", "Invalid option or parameter.", "55"},
        {"vtqhdnw", {"--monitor", "-N", "h1"}, 2, "h1", "Invalid option or parameter.", "2"},
        {"vtqmdnw", {"--monitor", "-n"}, 2, "m1", "-", "55"},
        // an inner blank passes the name rule (the alias is unknown: 5)
        {"vtqmdnw", {"--monitor", "-n", "a b"}, 5, "a b",
         "The configuration information of the mirror disk monitor resource is invalid.(a b)", "55"},
        // a name the table does not hold: the text cannot be written
        {"vtqmdnw", {"--monitor", "-n", " m1"}, 7, "m1", "-", "55"},
        {"vtqmdnw", {"--monitor", "-n", std::string(32, 'm')}, 7, "m1", "-", "55"},
    };
    for (auto &c : cases) {
        reset(c.mon);
        EXPECT_EQ(run(c.prog, c.args), c.result) << c.prog << " " << c.args.back();
        EXPECT_EQ(get(c.mon, "descript"), c.text) << c.args.back();
        EXPECT_EQ(get(c.mon, "ret"), c.ret) << c.args.back();
    }
    // under a name outside both families: nothing at all
    unlink(tree_.path("work/md/calls").c_str());
    // A hard link gives the same program another name, and the name alone decides the family. The
    // state set below would give 101 under vtqmdnw, so the 0 comes from the name.
    ASSERT_EQ(link(tree_.path("bin/vtqmdnw").c_str(), tree_.path("bin/vtqmdnwcopy").c_str()), 0);
    reset("m1");
    state("disk.md1.connect=3\n");
    EXPECT_EQ(run("vtqmdnwcopy", {"--monitor", "-n", "m1"}), 0);
    EXPECT_EQ(get("m1", "descript"), "-");
    EXPECT_NE(access(tree_.path("work/md/calls").c_str(), F_OK), 0);
}

TEST_F(Mdnw, NotRoot) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the agent as another user";
    state("");
    reset("h1");
    RunOptions o;
    o.uid = 65534;
    // result 6, but the tables are root's: neither the text nor the result
    // can be written, which makes 7
    EXPECT_EQ(run("vtqhdnw", {"--monitor", "-n", "h1"}, o), 7);
    EXPECT_EQ(get("h1", "descript"), "-");
    EXPECT_EQ(get("h1", "ret"), "55");
    // Each test has its own tree, so a calls file could come only from this run.
    EXPECT_NE(access(tree_.path("work/md/calls").c_str(), F_OK), 0) << "no library session was started";
}

TEST_F(Mdnw, StatisticsCollectorRunsUntilSigusr1) {
    // The collector loses its parent when the starter exits. As subreaper this process inherits
    // it, which is what lets waitpid below read its exit status.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    state("perf.interval_ms=20\n");
    for (std::string opt : {"--start", "-s"}) {
        // Without this the second round could take the pid or the samples of the first for its
        // own.
        unlink(tree_.path("work/md/perfpid").c_str());
        unlink(tree_.path("perf/md/nmpperf.cur").c_str());
        EXPECT_EQ(run("vtqmdperf", {opt, "-n", "all"}), 0) << "the starter returns at once";
        std::string pidtext;
        // The file can be missing or empty at first, and "0" is what a finished collector leaves
        // there, so only another value is a pid to signal.
        ASSERT_TRUE(eventually([&] {
            pidtext = read_file(tree_.path("work/md/perfpid"));
            return !pidtext.empty() && pidtext != "0\n";
        }));
        pid_t pid = std::stoi(pidtext);
        // The blank after the 3 keeps "sample 30" from matching.
        EXPECT_TRUE(eventually([&] { return read_file(tree_.path("perf/md/nmpperf.cur")).find("sample 3 ") !=
                                            std::string::npos; }));
        EXPECT_TRUE(running(pid));
        ASSERT_TRUE(vtq::test::signal_child(pid, SIGUSR1));
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(read_file(tree_.path("work/md/perfpid")), "0\n");
    }
    std::string calls = read_file(tree_.path("work/md/calls"));
    EXPECT_NE(calls.find("DmStart 21\n"), std::string::npos);
}

// The exit status alone does not tell whether a collector runs: with perf.initerr set the starter
// returns 0 and still starts none. That is why each case also checks that perfpid was never
// created.
TEST_F(Mdnw, StatisticsCollectorRefusals) {
    struct R {
        std::string prog;
        std::vector<std::string> args;
        std::string state;
        int status;
    } cases[] = {
        {"vtqmdperf", {"--start", "-n", "ALL"}, "", 2},
        {"vtqmdperf", {"--start", "-n"}, "", 2},
        {"vtqmdperf", {"--stop", "-n", "all"}, "", 2},
        {"vtqmdperf", {"--start", "-n", "all"}, "perf.initerr=0x240223\n", 0},
        {"vtqmdperf", {"--start", "-n", "all"}, "fail.NmpPerfInitialize=0x250105\n", 5},
        {"vtqmdperfx", {"--start", "-n", "all"}, "", 3},
    };
    ASSERT_EQ(link(tree_.path("bin/vtqmdperf").c_str(), tree_.path("bin/vtqmdperfx").c_str()), 0);
    for (auto &c : cases) {
        state(c.state);
        EXPECT_EQ(run(c.prog, c.args), c.status) << c.args.back() << " " << c.state;
        EXPECT_NE(access(tree_.path("work/md/perfpid").c_str(), F_OK), 0) << "no collector started";
    }
    if (geteuid() != 0) return;
    RunOptions o;
    o.uid = 65534;
    // Lets the other user enter the tree, which it needs to reach the program at all.
    chmod(tree_.dir().c_str(), 0755);
    EXPECT_EQ(run("vtqmdperf", {"--start", "-n", "all"}, o), 245);
}

}  // namespace
