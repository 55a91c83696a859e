// Shared-memory readers with defaults, over real tables of a throw-away
// install tree, and the trace module over the real log library.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "ibsv.h"
#include "rc_trace.h"
#include "log_records.h"
#include "vtq_testtree.h"
#include "vtqipc.h"
#include "vtqxml.h"

namespace {

using vtq::test::InstallTree;

using ibsvtest::log_texts;

// True when some whole log record ends with "<func>: <text>" and names the
// level word and module given ("... DETAIL src/ibsv:<line> <func>: <text>").
bool has_record(const InstallTree &tree, const std::string &level, const std::string &func, const std::string &t) {
    // The log is opened afresh on each call, so records written since the last check are seen. A
    // file that can't be opened yields no lines and the answer is false.
    std::ifstream in(tree.path("log/ibsv.log"));
    const std::string tail = " " + func + ": " + t;
    // The level word must stand directly before the module, while function and text are compared
    // at the end of the line, so the source line number between them doesn't matter. The size test
    // must come before the subtraction: on a shorter line it would wrap around and compare() would
    // throw.
    for (std::string l; std::getline(in, l);)
        if (l.find(" " + level + " src/ibsv:") != std::string::npos && l.size() >= tail.size() &&
            l.compare(l.size() - tail.size(), tail.size(), tail) == 0)
            return true;
    return false;
}

// Needs the whole text to be equal, so a cut or extended message doesn't count; level and function
// are not looked at.
bool has_text(const InstallTree &tree, const std::string &t) {
    for (auto &x : log_texts(tree))
        if (x == t) return true;
    return false;
}

// Gives each test its own install tree with filled tables, an open trace log and the attach flags
// set. A failed ASSERT in SetUp() skips the test body, but TearDown() still runs.
class IbsvShm : public ::testing::Test {
protected:
    void SetUp() override {
        // The configuration has to be on disk before xmllib_load_config() is called, and loaded
        // before the trace is opened.
        tree_.write_config("<ibsv><log><level>63</level><size>2000000</size></log></ibsv>");
        ASSERT_EQ(xmllib_init("VTQ_TYPE_IBSV"), 0);
        ASSERT_EQ(xmllib_load_config(), 0);
        ASSERT_EQ(rc_trace_open_forib(), 0);
        vtqipc_limits lim;
        vtqipc_default_limits(&lim);
        // Changed only after the defaults are filled in, since that call would overwrite it.
        lim.server = 4;
        ASSERT_EQ(vtqipc_create_all(&lim), 0);
        ASSERT_EQ(vtqipc_attach_all(), 0);
        ASSERT_EQ(vtqipc_nm_add_server("s1", 0), 0);
        ASSERT_EQ(vtqipc_nm_add_server("s2", 1), 0);
        // The states stored from here on differ from what the readers answer by default (2 for a
        // state, 0 for the simulation flag), so a real read can be told from a fallback: the
        // resource gives 4, the monitor 3.
        ASSERT_EQ(vtqipc_nm_set_nodestat("s1", 1), 0);
        ASSERT_EQ(vtqipc_rm_add_group("g1"), 0);
        ASSERT_EQ(vtqipc_rm_set_grpstat("g1", 1), 0);
        ASSERT_EQ(vtqipc_rm_add_rsc("g1", "fip", "fip1"), 0);
        ASSERT_EQ(vtqipc_rm_set_rscstat("g1", "fip", "fip1", 4), 0);
        ASSERT_EQ(vtqipc_rm_add_mon("ipw", "ipw1"), 0);
        ASSERT_EQ(vtqipc_rm_set_monstat("ipw", "ipw1", 3), 0);
        ASSERT_EQ(vtqipc_rm_set_monsimuflag("ipw", "ipw1", 1), 0);
        ASSERT_EQ(vtqipc_nm_add_hbrsc("lanhb", "lanhb1", 0), 0);
        ASSERT_EQ(shmnm_setrscsvstat("lanhb", "lanhb1", 1, 1), 0);
        ASSERT_EQ(vtqipc_nm_add_nprsc("pingnp", "pingnp1"), 0);
        ASSERT_EQ(vtqipc_nm_set_nprscsvstat("pingnp", "pingnp1", 1, 4), 0);
        // SetUp() attaches through the library and not through ibsv_attach(), so the flags are set
        // by hand.
        attached(1);
    }
    // Undoes SetUp() backwards: the flags drop first, the tables are detached before they are
    // removed, and the trace closes before the configuration goes.
    void TearDown() override {
        attached(0);
        vtqipc_detach_all();
        vtqipc_remove_all();
        rc_trace_close_forib();
        xmllib_unload_config();
        xmllib_term();
    }
    // Changes only the four process-wide flags; the tables stay attached with their contents. A
    // test can therefore switch to the detached answers and back without filling the tables again.
    void attached(int v) {
        gshmnm_isattached = v;
        gshmrm_isattached = v;
        gshmcm_isattached = v;
        gsem_isattached = v;
    }
    // Outlives TearDown(), so the configuration and log files are there until everything is
    // closed.
    InstallTree tree_;
};

TEST_F(IbsvShm, StateReadersAnswerValuesDefaultsAndFailures) {
    const std::string longname(300, 'n');  // refused by the library as a bad parameter
    // One reader call with the flag value to set before it, and the return code and output
    // expected from it.
    struct Case {
        const char *what;
        int attached;
        std::function<int(int *)> read;
        int ret, state;
    };
    // An unknown object or a cleared flag counts as success with the default, while a refused name
    // returns 5 and sets a state to 9 but the simulation flag to 0. The wait state has its own
    // default, -1.
    const Case cases[] = {
        {"node", 1, [](int *s) { return ibsv_shmnm_getnodestat("s1", s); }, 0, 1},
        {"node unknown", 1, [](int *s) { return ibsv_shmnm_getnodestat("nosuch", s); }, 0, 2},
        {"node bad name", 1, [&](int *s) { return ibsv_shmnm_getnodestat(longname.c_str(), s); }, 5, 9},
        {"node detached", 0, [](int *s) { return ibsv_shmnm_getnodestat("s1", s); }, 0, 2},
        {"heartbeat", 1, [](int *s) { return ibsv_shmnm_getrscsvstat("lanhb", "lanhb1", 1, s); }, 0, 1},
        {"heartbeat unknown", 1, [](int *s) { return ibsv_shmnm_getrscsvstat("lanhb", "nohb", 1, s); }, 0, 2},
        {"heartbeat detached", 0, [](int *s) { return ibsv_shmnm_getrscsvstat("lanhb", "lanhb1", 1, s); }, 0, 2},
        {"partition", 1, [](int *s) { return ibsv_shmnm_getnprscsvstat("pingnp", "pingnp1", 1, s); }, 0, 4},
        {"partition unknown", 1, [](int *s) { return ibsv_shmnm_getnprscsvstat("pingnp", "nonp", 1, s); }, 0, 2},
        {"partition detached", 0, [](int *s) { return ibsv_shmnm_getnprscsvstat("pingnp", "pingnp1", 1, s); }, 0, 2},
        {"group", 1, [](int *s) { return ibsv_shmrm_getgrpstat("g1", s); }, 0, 1},
        {"group unknown", 1, [](int *s) { return ibsv_shmrm_getgrpstat("g9", s); }, 0, 2},
        {"group detached", 0, [](int *s) { return ibsv_shmrm_getgrpstat("g1", s); }, 0, 2},
        {"resource", 1, [](int *s) { return ibsv_shmrm_getrscstat("g1", "fip", "fip1", s); }, 0, 4},
        {"resource unknown", 1, [](int *s) { return ibsv_shmrm_getrscstat("g1", "fip", "fipX", s); }, 0, 2},
        {"resource bad name", 1, [&](int *s) { return ibsv_shmrm_getrscstat("g1", "fip", longname.c_str(), s); }, 5, 9},
        {"monitor", 1, [](int *s) { return ibsv_shmrm_getmonstat("ipw", "ipw1", s); }, 0, 3},
        {"monitor detached", 0, [](int *s) { return ibsv_shmrm_getmonstat("ipw", "ipw1", s); }, 0, 2},
        {"simulation flag", 1, [](int *s) { return ibsv_shmrm_getmonsimuflag("ipw", "ipw1", s); }, 0, 1},
        {"simulation flag unknown", 1, [](int *s) { return ibsv_shmrm_getmonsimuflag("ipw", "x", s); }, 0, 0},
        {"simulation flag bad", 1, [&](int *s) { return ibsv_shmrm_getmonsimuflag("ipw", longname.c_str(), s); }, 5, 0},
        {"simulation flag detached", 0, [](int *s) { return ibsv_shmrm_getmonsimuflag("ipw", "ipw1", s); }, 0, 0},
        {"wait state detached", 0, [](int *s) { return ibsv_shmnm_getwaitstat(s); }, 0, -1},
        {"forced stop detached", 0, [](int *s) { return ibsv_shmnm_getfstrscstat(s); }, 0, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Set for every row, because attached and detached rows alternate.
        attached(c.attached);
        // No row expects 12345, so a reader that leaves its output untouched fails.
        int state = 12345;
        EXPECT_EQ(c.read(&state), c.ret);
        EXPECT_EQ(state, c.state);
    }
    attached(1);
    // each line is written under the reader's own name: detail for an unknown
    // object, an error for another failure
    EXPECT_TRUE(has_record(tree_, "DETAIL", "ibsv_shmnm_getnodestat", "shmnm_getnodestat() failed(0x3)."));
    // The failure code in the text is 0x3 here too, so only the level word sets this record apart
    // from the one for an unknown object.
    EXPECT_TRUE(has_record(tree_, "ERROR", "ibsv_shmrm_getrscstat", "shmrm_getrscstat() failed(0x3)."))
        << tree_.read_file("log/ibsv.log");
    EXPECT_TRUE(has_record(tree_, "DETAIL", "ibsv_shmnm_getnprscsvstat", "shmnm_getnprscsvstat() failed(0x3)."));
}

TEST_F(IbsvShm, WaitStateRatioAndSimulation) {
    ASSERT_EQ(vtqipc_nm_set_waitstat(1), 0);
    // Neither the stored 1 nor the detached default -1, so the value read must have been written
    // by the call.
    int flag = -5;
    EXPECT_EQ(ibsv_shmnm_getwaitstat(&flag), 0);
    EXPECT_EQ(flag, 1);

    ASSERT_EQ(vtqipc_cm_set_ratio(3, 60, 0), 0);
    int ratio = 0, period = -1;
    EXPECT_EQ(ibsv_shmcm_getratio(&ratio, &period), 0);
    EXPECT_EQ(ratio, 3);
    EXPECT_EQ(period, 60);
    // The variables still hold 3 and 60, so the 1 and 0 expected next show that the defaults
    // overwrite old values.
    attached(0);
    EXPECT_EQ(ibsv_shmcm_getratio(&ratio, &period), 0);
    EXPECT_EQ(ratio, 1);
    EXPECT_EQ(period, 0);

    attached(1);
    int flags[2] = {7, 7};
    const int simu[2] = {0, 1};
    ASSERT_EQ(shmnm_setnpsimu(1, simu, 2), 0);
    EXPECT_EQ(ibsv_shmnm_getnpsimu(&flag, flags, 2), 0);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(flags[1], 1);
    attached(0);
    // Reset to 7 because the attached read has filled the array; flag still holds 1 and has to
    // become 0.
    flags[0] = flags[1] = 7;
    EXPECT_EQ(ibsv_shmnm_getnpsimu(&flag, flags, 2), 0);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(flags[0], 7);  // per-server values not set
}

TEST_F(IbsvShm, SuspendedClusterActions) {
    struct {
        int action;
        int suspended;
    } cases[] = {{0x1000004, 1}, {0x2000004, 1}, {0x1000005, 0}, {0x2000001, 0}};
    for (auto &c : cases) {
        ASSERT_EQ(shmcm_setaction(c.action, "all", "rc"), 0);
        int s = -1;
        EXPECT_EQ(ibsv_check_srvstat_suspend(&s), 0);
        EXPECT_EQ(s, c.suspended) << std::hex << c.action;
    }
    attached(0);
    int action = 0;
    char type[32] = "";
    EXPECT_EQ(ibsv_shmcm_getaction(&action, type, nullptr), 0);
    EXPECT_EQ(action, 0x2000001);
    int s = -1;
    EXPECT_EQ(ibsv_check_srvstat_suspend(&s), 0);
    EXPECT_EQ(s, 0);
}

TEST_F(IbsvShm, ReattachTakesUpTablesThatAppearLater) {
    attached(0);
    // Only the attachment is dropped; the tables are not removed, so the contents from SetUp()
    // survive.
    vtqipc_detach_all();
    // Cleared so that the 1 checked below can only come from ibsv_attach().
    for (int f : {SEM_ATTACH, SHMCM_ATTACH, SHMNM_ATTACH, SHMRM_ATTACH}) init[f] = 0;
    ibsv_attach();
    EXPECT_EQ(gshmnm_isattached.load(), 1);
    EXPECT_EQ(gshmrm_isattached.load(), 1);
    EXPECT_EQ(gshmcm_isattached.load(), 1);
    EXPECT_EQ(gsem_isattached.load(), 1);
    EXPECT_EQ(init[SHMRM_ATTACH].load(), 1);
    int state = 0;
    // Reading the stored 1 instead of the default 2 shows that the tables are usable, not just
    // flagged as attached.
    EXPECT_EQ(ibsv_shmrm_getgrpstat("g1", &state), 0);
    EXPECT_EQ(state, 1);
}

// The trace module over the real log library.
TEST_F(IbsvShm, TraceTextIsCutAndWrittenLiterally) {
    // The format is expanded once, and the percent signs in the argument must come out as plain
    // text. Using the result as a format again would read arguments that were never passed.
    rc_trace(4, 0, "src/api", 1, "f", "name %s", "grp%s%n%d100%");
    EXPECT_TRUE(has_text(tree_, "name grp%s%n%d100%"));
    std::string big(6000, 'z');
    rc_trace(4, 0, "src/api", 1, "f", "%s", big.c_str());
    // Without this flag the test would pass when no such record exists, as the comparison in the
    // loop would never run. Searching for a short run of z lets a wrongly cut record be found and
    // reported by its length: 6000 characters go in, 4095 are expected.
    bool found = false;
    for (auto &t : log_texts(tree_))
        if (t.find("zzzz") != std::string::npos) {
            found = true;
            EXPECT_EQ(t, std::string(4095, 'z'));
        }
    EXPECT_TRUE(found);
}

}  // namespace
