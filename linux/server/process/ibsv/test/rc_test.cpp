// Resource-controller routines over a throw-away install tree: real
// configuration and policy files, shared-memory tables, registry, trace and
// performance logs; the fatal-signal logger in a child process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ibsv.h"
#include "log_records.h"
#include "rc_api.h"
#include "rc_ctl.h"
#include "rc_trace.h"
#include "vtq_testtree.h"
#include "vtqipc.h"
#include "vtqlog.h"
#include "vtqreg.h"
#include "vtqxml.h"
#include "vtq_testsignal.h"

namespace {

namespace fs = std::filesystem;
using vtq::test::InstallTree;

// The logs; `rc` goes into the <rc> section beside its log settings.
std::string logs(const std::string &rc = "") {
    return "<ibsv><log><level>63</level><size>4000000</size></log></ibsv>"
           "<rc><log><level>63</level><size>4000000</size></log>" +
           rc + "</rc>";
}

// Servers listed out of priority order: the map must place them by id.
const char *const kServers = R"(
<server name="sb"><priority>1</priority></server>
<server name="sa"><priority>0</priority></server>
<server name="sc"><priority>2</priority></server>
)";

// A file that cannot be opened gives an empty list, just like an empty file, so tests that need a
// file to be there check the number of lines first.
std::vector<std::string> file_lines(const std::string &path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Fixture with a throw-away install tree, the configuration loaded and both traces open. The local
// server is "sa". Shared-memory tables are left to the tests that call make_tables(), which lets
// the others run without them.
class Rc : public ::testing::Test {
protected:
    // The order matters: the file is written before xmllib_load_config() reads it, and the traces
    // open after that because their log settings are in it. A failed ASSERT skips the test body,
    // but TearDown still runs.
    void SetUp() override {
        std::snprintf(rc_localsrvname, sizeof rc_localsrvname, "sa");
        configure("");
        ASSERT_EQ(xmllib_init("VTQ_TYPE_IBSV"), 0);
        ASSERT_EQ(xmllib_load_config(), 0);
        ASSERT_EQ(rc_trace_open_forib(), 0);
        ASSERT_EQ(rc_trace_open_ex(), 0);
    }
    // Undoes the set-up roughly backwards. The lists are freed without a check because a test may
    // have built none of them, while the traces stay open until the tables and lists are gone.
    void TearDown() override {
        rc_free_xclrulelist();
        rc_free_fodelaylist();
        rc_free_grpprevsrvlist();
        rc_free_autonomiclist();
        // rc_perflog_term() without a table writes a line to the log, so it is called only when a
        // test left one allocated.
        if (g_perfloginfo != nullptr) rc_perflog_term();
        if (tables_) {
            vtqipc_detach_all();
            vtqipc_remove_all();
        }
        rc_trace_close_ex();
        rc_trace_close_forib();
        xmllib_unload_config();
        xmllib_term();
        // These are process-wide variables, so a value left by one test would reach the next. With
        // rc_disable_all_clsaction still 1, for example, a later reload would override the
        // settings that test had written.
        rc_disable_all_clsaction = 0;
        rc_normal_end = 0;
        rc_suspend = 0;
        std::memset(rc_fstop_env, 0, sizeof rc_fstop_env);
    }
    // Writes the configuration: logs, servers and `body`; `rc` in the <rc> section.
    void configure(const std::string &body, const std::string &rc = "") {
        // Only the file changes here. The configuration already loaded stays in force until
        // something reloads it, and the reload tests depend on that.
        tree_.write_config(logs(rc) + kServers + body);
    }
    // Replaces the whole configuration, so settings from an earlier call are gone unless they are
    // given again. The ASSERT leaves just this helper, and the calling test goes on after a
    // failure.
    void reconfigure(const std::string &body, const std::string &rc = "") {
        configure(body, rc);
        ASSERT_EQ(xmllib_reload_config(), 0);
    }
    // Creates, attaches and fills the tables with the three servers of kServers. It is called at
    // most once per test, and TearDown removes what it made.
    void make_tables() {
        vtqipc_limits lim;
        vtqipc_default_limits(&lim);
        lim.server = 4;
        ASSERT_EQ(vtqipc_create_all(&lim), 0);
        ASSERT_EQ(vtqipc_attach_all(), 0);
        tables_ = true;
        // The first element spells out std::pair so that the type of the list can be deduced for
        // the other two. The ids equal the priorities in kServers: sa 0, sb 1, sc 2.
        for (auto [s, id] : {std::pair{"sa", 0}, {"sb", 1}, {"sc", 2}}) ASSERT_EQ(vtqipc_nm_add_server(s, id), 0);
    }
    std::vector<std::string> log() const { return ibsvtest::log_texts(tree_); }
    // Compares the whole text, so a message ending in a variable code needs a prefix search over
    // log() instead.
    bool logged(const std::string &text) const {
        for (const auto &t : log())
            if (t == text) return true;
        return false;
    }
    // For messages that must appear an exact number of times. The count covers the log since the
    // test began, so it adds up over several reloads.
    int count_logged(const std::string &text) const {
        int n = 0;
        for (const auto &t : log())
            if (t == text) ++n;
        return n;
    }
    // Texts of the second ("_ex") log, without the "; " in front.
    std::vector<std::string> ex_log() const {
        std::vector<std::string> out;
        for (const auto &l : file_lines(tree_.path("log/rc_ex.log"))) {
            // The marker is four characters long and the text starts right behind it: a line
            // ending in ": ; xclrulelist {" gives "xclrulelist {". Lines without the marker are
            // left out.
            size_t p = l.find(": ; ");
            if (p != std::string::npos) out.push_back(l.substr(p + 4));
        }
        return out;
    }
    // The groups as the group enumeration lists them.
    std::vector<unsigned char> groups() {
        // The answer is copied into a vector so that the allocated buffer can be freed here. If
        // the call fails, out stays null and size 0, which gives an empty vector.
        RC_DAT_ENUM_GRP_IN in{};
        void *out = nullptr;
        int size = 0;
        EXPECT_EQ(rc_api_enum_grp(&in, sizeof in, &out, &size), 0);
        std::vector<unsigned char> b(static_cast<unsigned char *>(out), static_cast<unsigned char *>(out) + size);
        std::free(out);
        return b;
    }
    // The result points into the vector's own storage, so the vector must outlive it. That is why
    // the tests keep groups() in a variable instead of passing a temporary.
    static const RC_DAT_ENUM_GRP_OUT *as_list(const std::vector<unsigned char> &b) {
        return reinterpret_cast<const RC_DAT_ENUM_GRP_OUT *>(b.data());
    }

    InstallTree tree_;
    // Set once the tables are created and attached; tells TearDown that there is something to
    // detach and remove.
    bool tables_ = false;
};

// ---------------------------------------------------------------- termination

TEST_F(Rc, TermPostsTheActionOfEachOptionAndRaisesTheNotice) {
    make_tables();
    // Options 1 to 4 post 0x2000000 plus the option, options 5 and 8 to 15 are shifted by three
    // more (8 gives 0x200000b), and 51 gives 0x2000013. The normal-end flag is expected to be 1 in
    // the rows where opt2 is 256; option 4 with opt2 1 gives 0.
    const struct {
        int opt, opt2, action, normal_end;
    } cases[] = {
        {1, 256, 0x2000001, 1}, {2, 0, 0x2000002, 0},   {3, 256, 0x2000003, 1},  {4, 1, 0x2000004, 0},
        {5, 0, 0x2000008, 0},   {8, 0, 0x200000b, 0},   {9, 0, 0x200000c, 0},    {10, 0, 0x200000d, 0},
        {11, 0, 0x200000e, 0},  {12, 0, 0x200000f, 0},  {13, 0, 0x2000010, 0},   {14, 0, 0x2000011, 0},
        {15, 0, 0x2000012, 0},  {51, 256, 0x2000013, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.opt);
        sem_wait_ibnotice(0);  // take any notice left over
        // Starts from the opposite of the expected value, so a call that leaves the flag untouched
        // fails. For option 1 the flag goes in as 0 and must come out as 1.
        rc_normal_end = 1 - c.normal_end;
        EXPECT_EQ(rc_term(c.opt, c.opt2), 0);
        int action = 0;
        char type[32] = "", name[32] = "";
        ASSERT_EQ(shmcm_getaction(&action, type, name), 0);
        EXPECT_EQ(action, c.action);
        EXPECT_STREQ(type, "all");
        EXPECT_STREQ(name, "rc");
        EXPECT_EQ(rc_normal_end, c.normal_end);
        EXPECT_EQ(sem_wait_ibnotice(0), 0) << "no notice raised";
    }
}

TEST_F(Rc, TermRefusesUnknownOptionsAndReportsTablesThatCannotBeWritten) {
    make_tables();
    // Posts a known action and takes its notice. A refused option must then leave 0x2000001 in the
    // table and no notice to wait for.
    ASSERT_EQ(rc_term(1, 0), 0);
    sem_wait_ibnotice(0);
    // These values lie next to the accepted ranges: 0, 6, 7 and 16 around 1 to 5 and 8 to 15, and
    // 50 and 52 around 51. The opt2 of 256 is a valid one, so the refusal comes from the option
    // alone.
    for (int opt : {0, 6, 7, 16, 50, 52}) {
        SCOPED_TRACE(opt);
        EXPECT_EQ(rc_term(opt, 256), RC_ERROR_PARAM);
        int action = 0;
        char type[32], name[32];
        ASSERT_EQ(shmcm_getaction(&action, type, name), 0);
        EXPECT_EQ(action, 0x2000001) << "something was posted";
        EXPECT_NE(sem_wait_ibnotice(0), 0) << "a notice was raised";
    }
    EXPECT_TRUE(logged("parameter failed(0x6)."));

    // With the tables detached a valid option fails as well, now with the shared-memory error. The
    // log line ends in a code, so just its beginning is compared.
    vtqipc_detach_all();
    EXPECT_EQ(rc_term(1, 0), RC_ERROR_SHM);
    bool seen = false;
    for (const auto &t : log()) seen = seen || t.rfind("shmcm_setaction failed(", 0) == 0;
    EXPECT_TRUE(seen);
}

// ---------------------------------------------------------------- cluster actions

TEST_F(Rc, ClusterActionSettingsAreReadIntoTheirFlags) {
    // The first argument lands directly under the root and the second inside <rc>, because the
    // resource monitor's norecovery is read from /root/rm and the other flags from /root/rc.
    reconfigure("<rm><errordetect><norecovery>1</norecovery></errordetect></rm>",
                R"(<errordetect><rscact><norecovery>1</norecovery></rscact></errordetect>
                   <autostart><group><disableinternal>1</disableinternal></group></autostart>)");
    rc_nofailover_svdown = 1;  // a setting that is not there reads as 0
    rc_update_clsaction_params();
    EXPECT_EQ(rc_norecovery_rscact, 1);
    EXPECT_EQ(rc_norecovery_rscdeact, 0);
    EXPECT_EQ(rc_rm_norecovery, 1);
    EXPECT_EQ(rc_disable_grpautostrt, 0);
    EXPECT_EQ(rc_disable_grpautostrt_internal, 1);
    EXPECT_EQ(rc_nofailover_svdown, 0);
    // A single flag is enough to count as disabled; here rc_norecovery_rscact and rc_rm_norecovery
    // are both 1.
    EXPECT_EQ(rc_check_clsaction_disabled(), 1);
    EXPECT_TRUE(logged("xmllib_get_value(/root/rc/svdowndetect/nofailover) failed(ret:4)"));
    EXPECT_TRUE(logged("norecovery:rscact=1,rscdeact=0"));
    EXPECT_TRUE(logged("norecovery:rm=1"));
    EXPECT_TRUE(logged("nofailover:svdown=0"));
    EXPECT_TRUE(logged("disable:grpautostrt=0"));

    // the internal auto-start switch alone does not disable cluster actions
    reconfigure("", "<autostart><group><disableinternal>1</disableinternal></group></autostart>");
    // The new file no longer holds the two norecovery settings, so this update must bring their
    // flags back from 1 to 0 for the next check to pass.
    rc_update_clsaction_params();
    EXPECT_EQ(rc_check_clsaction_disabled(), 0);
}

// Cuts each event line down to what follows its first "] ", which drops the leading part that
// differs from run to run.
std::vector<std::string> events(const InstallTree &tree) {
    std::vector<std::string> out;
    for (const auto &l : file_lines(tree.path("log/event.log"))) {
        size_t p = l.find("] ");
        if (p != std::string::npos) out.push_back(l.substr(p + 2));
    }
    return out;
}

TEST_F(Rc, ReloadReportsEachChangeOfTheClusterActionSettingOnce) {
    // The reload compares the new setting with the flags as they stand, and those are
    // process-wide. Reading the plain configuration first gives the comparison a known start,
    // "enabled".
    rc_update_clsaction_params();
    ASSERT_EQ(rc_check_clsaction_disabled(), 0);

    // the edited file is read again by the reload itself
    configure("", "<svdowndetect><nofailover>1</nofailover></svdowndetect>");
    EXPECT_EQ(rc_reload_xml(), 0);
    EXPECT_EQ(rc_nofailover_svdown, 1);
    EXPECT_EQ(count_logged("cluster operation is set disabled."), 1);
    EXPECT_EQ(count_logged("[514] Cluster operation is disabled."), 1);

    // The same file once more: the setting is still disabled, so the reload writes the "not
    // changed" line and no second message 514.
    EXPECT_EQ(rc_reload_xml(), 0);
    EXPECT_EQ(count_logged("cluster operation setting is not changed."), 1);

    configure("");
    EXPECT_EQ(rc_reload_xml(), 0);
    EXPECT_EQ(count_logged("cluster operation is set enabled."), 1);
    EXPECT_EQ(count_logged("[515] Cluster operation is enabled."), 1);
    // Comparing the full list also proves that the reload in the middle, which changed nothing,
    // added no event.
    EXPECT_EQ(events(tree_), (std::vector<std::string>{"ibsv 514: Cluster operation is disabled.",
                                                       "ibsv 515: Cluster operation is enabled."}));
}

TEST_F(Rc, OverrideDisablesEveryActionAndIsReportedOnlyTheFirstTime) {
    rc_update_clsaction_params();
    // The configuration sets none of the flags, so whatever the reload turns on comes from this
    // override.
    rc_disable_all_clsaction = 1;
    EXPECT_EQ(rc_reload_xml(), 0);
    // Five flags at 1 add up to 5. The internal auto-start switch is not in the sum, as it does
    // not count towards disabling.
    EXPECT_EQ(rc_norecovery_rscact + rc_norecovery_rscdeact + rc_nofailover_svdown + rc_rm_norecovery +
                  rc_disable_grpautostrt,
              5);
    EXPECT_TRUE(logged("override cluster operation setting."));
    EXPECT_EQ(count_logged("cluster operation is set disabled."), 1);
    EXPECT_EQ(count_logged("[514] Cluster operation is disabled."), 1);

    // The override still holds, so the flags are forced to the values they already have. The
    // "disabled" line stays at one and the reload reports no change.
    EXPECT_EQ(rc_reload_xml(), 0);
    EXPECT_EQ(count_logged("cluster operation is set disabled."), 1);
    EXPECT_EQ(count_logged("cluster operation setting is not changed."), 1);
}

TEST_F(Rc, ReloadGoesOnWithTheOldConfigurationWhenTheFileIsBroken) {
    configure("", "<svdowndetect><nofailover>1</nofailover></svdowndetect>");
    // Loads a configuration with nofailover at 1, so that keeping the old one can be told from
    // falling back to 0.
    ASSERT_EQ(xmllib_reload_config(), 0);
    rc_update_clsaction_params();
    // The tags are left open, so the file cannot be parsed.
    tree_.write_file("etc/vtq.conf", "<root><broken>");
    // The failed reading is logged but not returned: the answer is still 0, and the flags are
    // taken again from the configuration in memory.
    EXPECT_EQ(rc_reload_xml(), 0);
    EXPECT_EQ(rc_nofailover_svdown, 1);
    bool seen = false;
    for (const auto &t : log()) seen = seen || t.rfind("xmllib_reload_config() failed(", 0) == 0;
    EXPECT_TRUE(seen);
    EXPECT_TRUE(logged("cluster operation setting is not changed."));
}

// ---------------------------------------------------------------- isolation flag

class RcReg : public Rc {
protected:
    // The base comes first because the policy is read through the XML library and from the install
    // tree it sets up. policy_ is set last, after the load has succeeded.
    void SetUp() override {
        Rc::SetUp();
        ASSERT_EQ(reg_init("ibsv"), 0);
        ASSERT_EQ(xmllib_load_policy("reg"), 0);
        policy_ = true;
    }
    // The policy is unloaded and the registry closed before the base ends the XML library and the
    // trace.
    void TearDown() override {
        if (policy_) xmllib_unload_policy("reg");
        reg_term("ibsv");
        Rc::TearDown();
    }
    // Returns the stored flag, or -100 minus the registry's error code when it cannot be read. An
    // error thus cannot be mistaken for a flag of 0 or 1.
    int stored() {
        int v = -1;
        int r = reg_get("cluster", "isolate", REG_KIND_INT, sizeof v, &v);
        return r == REG_SUCCESS ? v : -100 - r;
    }
    // True while the "reg" policy is loaded. A test that unloads it by itself clears this, so
    // TearDown does not unload it twice.
    bool policy_ = false;
};

TEST_F(RcReg, IsolationFlagIsSetOnlyAfterANormalEnd) {
    // The flag needs both the process-wide rc_normal_end and the argument. The first row stores 1,
    // so the second also shows that a stored 1 is overwritten with 0.
    const struct {
        int rc_normal_end, normal_end, flag;
    } cases[] = {{1, 1, 1}, {1, 0, 0}, {0, 1, 0}, {0, 0, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.rc_normal_end << c.normal_end);
        rc_normal_end = c.rc_normal_end;
        EXPECT_EQ(rc_setregterm(c.normal_end), 0);
        EXPECT_EQ(stored(), c.flag);
    }
    EXPECT_TRUE(logged("isolate fname : isolate"));
    EXPECT_TRUE(logged("isolate lock  : 1"));
    EXPECT_TRUE(logged("isolate flag  : 1"));

    // Stores a 1 again, so the 0 found after rc_decide_isolated() must have been written by that
    // call.
    rc_normal_end = 1;
    EXPECT_EQ(rc_setregterm(1), 0);
    EXPECT_EQ(rc_decide_isolated(), 0);
    EXPECT_EQ(stored(), 0);

    // while suspended nothing is written
    rc_suspend = 1;
    // rc_normal_end is still 1, so without the suspension this call would store 1. The stored 0 is
    // left alone, and the call still answers 0.
    EXPECT_EQ(rc_setregterm(1), 0);
    EXPECT_EQ(stored(), 0);
}

TEST_F(RcReg, IsolationFileThatIsNotConfiguredIsAnError) {
    // Without the policy and with no entry in the configuration, the name of the flag file is
    // unknown. Both calls then fail, and the last check shows that no file was made under the
    // usual name.
    ASSERT_EQ(xmllib_unload_policy("reg"), 0);
    policy_ = false;
    EXPECT_EQ(rc_setregterm(1), RC_ERROR_OTHER);
    EXPECT_EQ(rc_decide_isolated(), RC_ERROR_OTHER);
    EXPECT_TRUE(logged("isolate fname : unknown"));
    EXPECT_TRUE(logged("rc_setregterm(FALSE) failed."));
    EXPECT_EQ(stored(), -100 - REG_ERR_NOT_EXIST);
}

TEST_F(RcReg, IsolationFileNameNeverLeavesTheRegistryFolder) {
    // A file name in the configuration is taken before the one in the policy, which is how this
    // path gets as far as reg_set().
    reconfigure("<reg><cluster><isolate><file>../../escape</file></isolate></cluster></reg>");
    rc_normal_end = 1;
    EXPECT_EQ(rc_setregterm(1), 0);  // the registry's refusal is logged, not reported
    bool seen = false;
    for (const auto &t : log()) seen = seen || t.rfind("reg_set(../../escape) failed(", 0) == 0;
    EXPECT_TRUE(seen);
    EXPECT_TRUE(logged("isolate lock  : 1"));  // the lock still comes from the policy
    // The walk covers the install tree alone, so the folder above it is checked separately
    // afterwards.
    for (const auto &e : fs::recursive_directory_iterator(tree_.dir()))
        EXPECT_EQ(e.path().filename().string().find("escape"), std::string::npos) << e.path();
    EXPECT_FALSE(fs::exists(fs::path(tree_.dir()).parent_path() / "escape"));
}

// ---------------------------------------------------------------- server map

TEST_F(Rc, ServerMapPlacesEveryServerAtItsPriorityId) {
    reconfigure("<forcestop><fst1><suppression>3</suppression></fst1></forcestop>");
    // This value names the element under <forcestop> whose suppression is read: "fst1" leads to
    // the 3 expected in fosuppress.
    std::snprintf(rc_fstop_env, sizeof rc_fstop_env, "fst1");
    RC_SRVMAP *map = nullptr;
    ASSERT_EQ(rc_alloc_srvmap(&map), 0);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->num, 3);
    EXPECT_EQ(map->fstopuse, 1);
    EXPECT_EQ(map->fosuppress, 3);
    // kServers lists sb first, yet sa must be at index 0: the index is the priority, not the place
    // in the file.
    const char *names[] = {"sa", "sb", "sc"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_STREQ(map->stats[i].srvname, names[i]);
        EXPECT_EQ(map->stats[i].srvstat, 0);
        EXPECT_EQ(map->stats[i].foflag, 0);
        EXPECT_EQ(map->stats[i].fstopflag, 0);
        EXPECT_EQ(map->stats[i].fstopsend, 0);
        // The result of a forced stop starts as an error, not as 0, which would read as success
        // before any stop was tried.
        EXPECT_EQ(map->stats[i].fstopret, RC_ERROR_OTHER);
    }
    rc_free_srvmap(map);

    // "disabled" switches the forced stop off. The suppression becomes 0 too, although the
    // configuration still holds the 3.
    std::snprintf(rc_fstop_env, sizeof rc_fstop_env, "disabled");
    map = nullptr;
    ASSERT_EQ(rc_alloc_srvmap(&map), 0);
    EXPECT_EQ(map->fstopuse, 0);
    EXPECT_EQ(map->fosuppress, 0);
    rc_free_srvmap(map);
}

TEST_F(Rc, ServerMapIsNotHandedOutWhenAServerCannotBePlaced) {
    // A marker that is compared but never followed. Had the pointer started as null, a call that
    // wrote null on failure would go unnoticed.
    RC_SRVMAP *const untouched = reinterpret_cast<RC_SRVMAP *>(0x1);
    struct {
        const char *what, *servers;
    } cases[] = {
        {"no server", ""},
        {"priority out of range", R"(<server name="sa"><priority>0</priority></server>
                                      <server name="sb"><priority>5</priority></server>)"},
        {"priority missing", R"(<server name="sa"/>)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Written directly because configure() would add the three good servers of kServers.
        tree_.write_config(logs() + c.servers);
        ASSERT_EQ(xmllib_reload_config(), 0);
        RC_SRVMAP *map = untouched;
        EXPECT_EQ(rc_alloc_srvmap(&map), -1);
        EXPECT_EQ(map, untouched);
    }
}

// ---------------------------------------------------------------- parent check

TEST_F(Rc, ParentCheckComparesTheParentWithTheProcessManagerPath) {
    char link[4096];
    // readlink() does not end the text with a zero byte. One byte is kept free for it, and it is
    // added below.
    ssize_t n = readlink(("/proc/" + std::to_string(getppid()) + "/exe").c_str(), link, sizeof link - 1);
    ASSERT_GT(n, 0);
    link[n] = '\0';
    const fs::path parent(link);
    const std::string dir = parent.parent_path().string();
    const std::string base = parent.filename().string();
    // The parent is whatever program started this test, so the expected path is built from it. A
    // parent /usr/bin/make gives the folder /usr/bin here and the name make in the policy, which
    // the check joins again.
    reconfigure("<all><path>" + dir + "</path></all>");

    tree_.write_policy("pm", "<pm><path>" + base + "</path></pm>");
    EXPECT_EQ(rc_check_exec(), 0);

    // Same folder but another program name: the answer 1 means that the parent is not the process
    // manager.
    tree_.write_policy("pm", "<pm><path>bin/vtqpm</path></pm>");
    EXPECT_EQ(rc_check_exec(), 1);
    EXPECT_TRUE(logged("parent:" + parent.string() + ",pm:" + dir + "/bin/vtqpm"));

    // a policy that cannot be read answers 0
    fs::remove(tree_.path("etc/policy/pm.xml"));
    EXPECT_EQ(rc_check_exec(), 0);
    EXPECT_TRUE(logged("xmllib_load_policy(pm) failed(ret:10)"));
    tree_.write_policy("pm", "<pm/>");
    EXPECT_EQ(rc_check_exec(), 0);
    EXPECT_TRUE(logged("xmllib_get_value(/root/pm/path) failed(ret:4)"));
    // the check loads and unloads what it reads: nothing stays loaded
    EXPECT_EQ(xmllib_unload_policy("pm"), VTQ_XMLERR_NOT_LOAD);
    EXPECT_EQ(xmllib_unload_policy("all"), VTQ_XMLERR_NOT_LOAD);
}

// ---------------------------------------------------------------- server clocks

TEST_F(Rc, ServerTimeThreadWithoutAServerMapEndsAtOnce) {
    // the peers are asked in the lab test; here the start and its stack size
    ASSERT_EQ(rc_srv_map, nullptr);
    // A size other than 0 makes the start set the thread's stack, here 1 << 20 = 1048576 bytes. It
    // goes back to 0 right after the start because the variable is shared with other tests.
    rc_thread_stacksz = 1 << 20;
    EXPECT_EQ(rc_print_srvtime(), 0);
    rc_thread_stacksz = 0;
    // Waits up to 20 seconds (2000 times 10 ms) for the thread to clear its flag. The log lines
    // are read after that.
    for (int i = 0; i < 2000 && rc_srvtime_thflag.load() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(rc_srvtime_thflag.load(), 0);
    EXPECT_TRUE(logged("pthread_attr_setstacksize(1048576)"));
    bool seen = false;
    for (const auto &t : log()) seen = seen || t.rfind("pthread_attr_getstacksize(", 0) == 0;
    EXPECT_TRUE(seen);
    // a thread that has ended does not block the next start
    EXPECT_EQ(rc_print_srvtime(), 0);
    for (int i = 0; i < 2000 && rc_srvtime_thflag.load() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // This line would be there if the second start had found the flag of the first thread still
    // set.
    EXPECT_FALSE(logged("already executed."));
}

// ---------------------------------------------------------------- exclusion rules

const char *const kGroups = R"(
<group name="g1"/><group name="g2"/><group name="g3"/>
)";

TEST_F(Rc, ExclusionRulesAndTheRuleOfEveryGroup) {
    reconfigure(std::string(kGroups) + R"(
        <xclrule name="r1"><type>normal</type><order>2</order><comment>first</comment>
          <group name="g1"/><group name="g2"/></xclrule>
        <xclrule name="r2"><type>high</type><order>1</order><group name="g2"/></xclrule>
        <xclrule name="r3"><type>normal</type><order>3</order></xclrule>)");
    // The rule builder takes the group list in the form the enumeration returns, and the rule of
    // each group is listed in that same order.
    auto grps = groups();
    ASSERT_EQ(rc_make_xclrulelist(as_list(grps)), 0);
    ASSERT_NE(g_xclrulelist, nullptr);
    EXPECT_EQ(g_xclrulelist->rulenum, 3);
    EXPECT_EQ(g_xclrulelist->normalnum, 2);
    EXPECT_EQ(g_xclrulelist->highnum, 1);
    const XCLRULE &r1 = g_xclrulelist->rule[0];
    EXPECT_STREQ(r1.names.name, "r1");
    EXPECT_STREQ(r1.names.comment, "first");
    EXPECT_STREQ(r1.names.type, "normal");
    EXPECT_EQ(r1.names.priority, 2);
    ASSERT_EQ(r1.xclgrpnum, 2);
    EXPECT_STREQ(r1.xclgrplist[0].grpname, "g1");
    EXPECT_STREQ(r1.xclgrplist[1].grpname, "g2");
    // The rules keep the order of the file. r2 has order 1 but stays at index 1, and its order is
    // just stored in the priority field.
    EXPECT_EQ(g_xclrulelist->rule[1].names.priority, 1);
    // A rule without groups is valid: it counts in rulenum and normalnum and has a null group
    // list.
    EXPECT_EQ(g_xclrulelist->rule[2].xclgrpnum, 0);
    EXPECT_EQ(g_xclrulelist->rule[2].xclgrplist, nullptr);

    ASSERT_NE(g_xclrulegrplist, nullptr);
    ASSERT_EQ(g_xclrulegrplist->num, 3);
    const struct {
        const char *grp;
        // The index of the rule in rule[], not its order value; -1 for a group that no rule names.
        int id;
    } ids[] = {{"g1", 0}, {"g2", 1}, {"g3", -1}};  // g2 is named by r1 and r2: the last wins
    for (int i = 0; i < 3; ++i) {
        EXPECT_STREQ(g_xclrulegrplist->list[i].grpname, ids[i].grp);
        EXPECT_EQ(g_xclrulegrplist->list[i].id, ids[i].id) << ids[i].grp;
    }

    auto ex = ex_log();
    const std::vector<std::string> head = {"xclrulelist {", "  normalnum: 2", "  highnum  : 1", "  --------------",
                                           "  xclrulename[0]      : r1", "  type                : normal",
                                           "  order               : 2", "  xclgrpnum           : 2",
                                           "  grplist[0].grpname  : g1", "  grplist[1].grpname  : g2"};
    ASSERT_GE(ex.size(), head.size());
    // Just the first lines are compared, down to the two groups of r1, and then the closing brace,
    // so the lines for r2 and r3 are left open.
    EXPECT_EQ(std::vector<std::string>(ex.begin(), ex.begin() + static_cast<long>(head.size())), head);
    EXPECT_EQ(ex.back(), "}");
}

TEST_F(Rc, ExclusionRulesAbsentOrBrokenLeaveNoList) {
    // Starts with a valid list, so the first case has to free an existing one and set both
    // pointers back to null.
    reconfigure(std::string(kGroups) + R"(<xclrule name="r1"><type>normal</type><order>1</order>
        <group name="g1"/></xclrule>)");
    auto grps = groups();
    ASSERT_EQ(rc_make_xclrulelist(as_list(grps)), 0);
    ASSERT_NE(g_xclrulelist, nullptr);

    const struct {
        const char *what, *rules;
        // Having no rule is not an error and answers 0. In the second case r1 alone would be fine,
        // but the bad type of r2 drops the whole list.
        int ret;
    } cases[] = {
        {"no rule", "", 0},
        {"type neither normal nor high", R"(<xclrule name="r1"><type>normal</type><order>1</order></xclrule>
             <xclrule name="r2"><type>low</type><order>2</order><group name="g1"/></xclrule>)",
         RC_ERROR_XML},
        {"order missing", R"(<xclrule name="r1"><type>high</type><group name="g1"/></xclrule>)", RC_ERROR_XML},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        reconfigure(std::string(kGroups) + c.rules);
        EXPECT_EQ(rc_make_xclrulelist(as_list(grps)), c.ret);
        EXPECT_EQ(g_xclrulelist, nullptr);
        EXPECT_EQ(g_xclrulegrplist, nullptr);
    }
    EXPECT_TRUE(logged("xclrule type is mismatched."));
}

// ---------------------------------------------------------------- failover delay

TEST_F(Rc, FailoverDelayListHasOneEntryPerGroup) {
    EXPECT_EQ(rc_make_fodelaylist(nullptr), RC_ERROR_PARAM);
    EXPECT_TRUE(logged("invalid param."));

    // No group is configured yet, so this is an empty list. Unlike the null pointer above it is
    // accepted: the answer is 0 and no delay list is made.
    auto none = groups();
    EXPECT_EQ(rc_make_fodelaylist(as_list(none)), 0);
    EXPECT_EQ(rc_fodelay_list, nullptr);
    EXPECT_TRUE(logged("no group?"));

    reconfigure(kGroups);
    auto grps = groups();
    ASSERT_EQ(rc_make_fodelaylist(as_list(grps)), 0);
    ASSERT_NE(rc_fodelay_list, nullptr);
    ASSERT_EQ(rc_fodelay_list->grpnum, 3);
    EXPECT_STREQ(rc_fodelay_list->list[2].grpname, "g3");
    EXPECT_EQ(rc_fodelay_list->list[2].bthread, 0);
    EXPECT_EQ(rc_fodelay_list->list[2].downsrvname[0], '\0');
    auto ex = ex_log();
    // The full comparison also shows that the two earlier calls, which made no list, wrote nothing
    // to this log.
    EXPECT_EQ(ex, (std::vector<std::string>{"fodelaylist {", "  grpnum  : 3", "  --------------",
                                            "  grpname[0]     : g1", "  --------------", "  grpname[1]     : g2",
                                            "  --------------", "  grpname[2]     : g3", "}"}));
}

// A delay thread as the failover side runs it: it clears its own flag when
// it ends, also when cancelled.
void *delay_thread(void *arg) {
    auto *e = static_cast<FODELAY *>(arg);
    // The handler runs when the thread is cancelled and takes the mutex, since
    // rc_stop_fodelaythread() looks at the same flag from another thread.
    pthread_cleanup_push(
        [](void *p) {
            pthread_mutex_lock(&rc_fodelay_mutex);
            static_cast<FODELAY *>(p)->bthread = 0;
            pthread_mutex_unlock(&rc_fodelay_mutex);
        },
        e);
    // pause() is a cancellation point, so the cancel takes effect here. The loop goes back to
    // waiting if a signal wakes the thread.
    for (;;) pause();
    // Push and pop are macros that open and close one block, so the pair is needed for the code to
    // compile even though the loop above does not end.
    pthread_cleanup_pop(0);
    return nullptr;
}

TEST_F(Rc, StoppingTheDelayThreadsCancelsOnlyRunningOnesAndWaitsForThem) {
    reconfigure(kGroups);
    auto grps = groups();
    ASSERT_EQ(rc_make_fodelaylist(as_list(grps)), 0);
    FODELAY &running = rc_fodelay_list->list[1];
    // Set before the thread exists, because the thread only ever clears it. Set afterwards, it
    // could overwrite the 0 of a thread that had already ended.
    running.bthread = 1;
    ASSERT_EQ(pthread_create(&running.pth, nullptr, delay_thread, &running), 0);

    EXPECT_EQ(rc_stop_fodelaythread(), 0);
    // Stopping cancels the thread and waits for its flag but does not join it, so the join is left
    // to the test. It must come before the list holding the entry is freed.
    ASSERT_EQ(pthread_join(running.pth, nullptr), 0);
    EXPECT_EQ(running.bthread, 0) << "returned before the thread ended";
    // bend marks an entry whose thread was told to stop. The two groups without a thread keep 0.
    EXPECT_EQ(running.bend, 1);
    EXPECT_EQ(rc_fodelay_list->list[0].bend, 0);
    EXPECT_EQ(rc_fodelay_list->list[2].bend, 0);

    // nothing running, or no list at all: nothing to wait for
    EXPECT_EQ(rc_stop_fodelaythread(), 0);
    rc_free_fodelaylist();
    EXPECT_EQ(rc_stop_fodelaythread(), 0);
}

// ---------------------------------------------------------------- autonomic failover

TEST_F(Rc, AutonomicGroupListTakesTheGroupsWhoseFailoverUsesIt) {
    // Both outputs start with values that cannot be results, which shows that the call sets them
    // even when there is no group.
    GRP_LIST *list = reinterpret_cast<GRP_LIST *>(0x1);
    int num = -1;
    EXPECT_EQ(rc_make_grplist(&list, &num), 0);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(num, 0);
    EXPECT_TRUE(logged("there is no group."));

    // Failover 100 is enough by itself; 1 and 201 also need a blacklist use other than 0. So a100,
    // b1 (use 1) and f201 (use 3) are taken. c200 has use 0, d201 has no use, e2 has a failover
    // value that does not count, and g has none.
    reconfigure(R"(
        <group name="a100"><failover>100</failover></group>
        <group name="b1"><failover>1</failover><autonomic><blacklist><use>1</use></blacklist></autonomic></group>
        <group name="c200"><failover>200</failover><autonomic><blacklist><use>0</use></blacklist></autonomic></group>
        <group name="d201"><failover>201</failover></group>
        <group name="e2"><failover>2</failover><autonomic><blacklist><use>1</use></blacklist></autonomic></group>
        <group name="f201"><failover>201</failover><autonomic><blacklist><use>3</use></blacklist></autonomic></group>
        <group name="g"/>)");
    ASSERT_EQ(rc_make_grplist(&list, &num), 0);
    ASSERT_EQ(num, 3);
    EXPECT_STREQ(list[0].grpname, "a100");
    EXPECT_STREQ(list[1].grpname, "b1");
    EXPECT_STREQ(list[2].grpname, "f201");
    // The list belongs to the caller, who releases it with free().
    std::free(list);
    EXPECT_TRUE(logged("xmllib_get_value(/root/group@d201/autonomic/blacklist/use) failed(0x4)."));
    EXPECT_TRUE(logged("xmllib_get_value(/root/group@g/failover) failed(0x4)."));

    // Groups exist but none qualifies. The result is the same null and 0 as with no group at all;
    // just the log line tells the two apart.
    reconfigure(R"(<group name="x"><failover>1</failover></group>)");
    list = reinterpret_cast<GRP_LIST *>(0x1);
    ASSERT_EQ(rc_make_grplist(&list, &num), 0);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(num, 0);
    EXPECT_TRUE(logged("there is no group that uses autonomic failover."));
}

TEST_F(Rc, AutonomicListReleaseFreesEverythingItOwns) {
    // the leak checker of the sanitizer build sees anything left behind
    auto *l = static_cast<AUTONOMIC_LIST *>(std::calloc(1, sizeof(AUTONOMIC_LIST)));
    l->grpnum = 2;
    l->grplist = static_cast<GRP_LIST *>(std::calloc(2, sizeof(GRP_LIST)));
    l->func = static_cast<AUTONOMIC_FUNC *>(std::calloc(2, sizeof(AUTONOMIC_FUNC)));
    AUTONOMIC_FUNC &f = l->func[1];
    f.funcnum = 1;
    f.funclist = static_cast<RC_AUTONOMIC_FUNC *>(std::calloc(1, sizeof(RC_AUTONOMIC_FUNC)));
    f.monnum = 2;
    f.monlist = static_cast<RC_MONNAME *>(std::calloc(2, sizeof(RC_MONNAME)));
    f.mongrpnum = 2;
    f.mongrplist = static_cast<AUTONOMIC_MONGRP *>(std::calloc(2, sizeof(AUTONOMIC_MONGRP)));
    f.mongrplist[0].grpmonnum = 1;
    f.mongrplist[0].grpmonlist = static_cast<RC_MONNAME *>(std::calloc(1, sizeof(RC_MONNAME)));
    // From here the global owns the whole structure, and the release must reach each inner list
    // before it frees the array holding it.
    g_autonomiclist = l;
    rc_free_autonomiclist();
    EXPECT_EQ(g_autonomiclist, nullptr);
    rc_free_autonomiclist();  // absent: nothing to do
}

// ---------------------------------------------------------------- previous servers

TEST_F(Rc, PreviousServerOfEveryGroup) {
    char srv[RC_SRVNAME_LEN];
    // Filled with a letter so that an empty result must have been written by the call and is not
    // just what the buffer held before.
    std::memset(srv, 'x', sizeof srv);
    EXPECT_EQ(rc_get_grpprevsrv("g1", srv), 0);  // no list yet
    EXPECT_STREQ(srv, "");
    // Without a list, both reading and setting answer 0. Setting stores nothing and just logs that
    // the list is missing.
    EXPECT_EQ(rc_set_grpprevsrv("g1", "sb"), 0);
    EXPECT_TRUE(logged("g_grpprevsrvlist == NULL."));

    reconfigure(kGroups);
    make_tables();
    // g3 is in the configuration but left out of the table on purpose. It still gets an entry,
    // with an empty server name.
    for (const char *g : {"g1", "g2"}) ASSERT_EQ(vtqipc_rm_add_group(g), 0);
    ASSERT_EQ(vtqipc_rm_set_grpsv("g1", "sb"), 0);
    ASSERT_EQ(rc_make_grpprevsrvlist(), 0);
    ASSERT_NE(g_grpprevsrvlist, nullptr);
    ASSERT_EQ(g_grpprevsrvlist->num, 3);

    const struct {
        const char *grp;
        int ret;
        // g2 is in the table without a server and g3 is not in it; both answer 0 with an empty
        // name. g4 is unknown, and "g" shows that a mere prefix of a name does not match. The
        // buffer is emptied on errors too.
        const char *srv;
    } before[] = {{"g1", 0, "sb"}, {"g2", 0, ""}, {"g3", 0, ""}, {"g4", RC_ERROR_OTHER, ""}, {"g", RC_ERROR_OTHER, ""}};
    for (const auto &c : before) {
        SCOPED_TRACE(c.grp);
        std::memset(srv, 'x', sizeof srv);
        EXPECT_EQ(rc_get_grpprevsrv(c.grp, srv), c.ret);
        EXPECT_STREQ(srv, c.srv);
    }
    bool seen = false;
    for (const auto &t : log()) seen = seen || t.rfind("shmrm_getgrpsv(g3) failed(", 0) == 0;
    EXPECT_TRUE(seen) << "a group the table does not hold";

    EXPECT_EQ(rc_set_grpprevsrv("g2", "sc"), 0);
    EXPECT_TRUE(logged("set grp(g2),srv(sc)"));
    EXPECT_EQ(rc_get_grpprevsrv("g2", srv), 0);
    EXPECT_STREQ(srv, "sc");
    EXPECT_TRUE(logged("get grp(g2),srv(sc)"));
    EXPECT_EQ(rc_set_grpprevsrv("g4", "sc"), RC_ERROR_OTHER);
    EXPECT_TRUE(logged("g_grpprevsrvlist without grpname(g4)."));
    EXPECT_EQ(rc_set_grpprevsrv(nullptr, "sc"), RC_ERROR_OTHER);
    EXPECT_EQ(rc_set_grpprevsrv("g2", nullptr), RC_ERROR_OTHER);
    EXPECT_EQ(rc_get_grpprevsrv(nullptr, srv), RC_ERROR_OTHER);
}

// ---------------------------------------------------------------- performance logs

TEST_F(Rc, PerformanceLogsOfGroupsAndResourceTypes) {
    rc_perflog_term();
    EXPECT_TRUE(logged("g_perfloginfo is not allocated."));
    // With no resource type configured the call succeeds but makes no table, not even for the
    // groups.
    EXPECT_EQ(rc_perflog_init(), 0);  // no resource type: no table
    EXPECT_EQ(g_perfloginfo, nullptr);

    reconfigure(R"(<resource><types name="fip"/><types name="bad type"/><types name="exec"/></resource>)");
    ASSERT_EQ(rc_perflog_init(), 0);
    ASSERT_NE(g_perfloginfo, nullptr);
    // One entry for "group" and three for the configured types. The type that could not be opened
    // keeps its place with a null handle, so "exec" is still at index 3.
    ASSERT_EQ(g_perfloginfo->typenum, 4);
    EXPECT_STREQ(g_perfloginfo->list[0].type, "group");
    EXPECT_STREQ(g_perfloginfo->list[1].type, "fip");
    EXPECT_EQ(g_perfloginfo->list[2].handle, nullptr);
    EXPECT_TRUE(logged("log_util_perf_init() failed. (ret=1 type=bad type)"));

    log_perf_info start{};
    ASSERT_EQ(log_util_perf_start(&start, 0, nullptr), 0);
    EXPECT_EQ(rc_perflog_write("g1", "group", "Start", "Success", &start, 0), 0);
    EXPECT_EQ(rc_perflog_write("fip1", "fip", "Stop", "Failure", &start, 5), 0);
    // Both calls give the same error for different reasons: "bad type" is in the table without a
    // handle, while "disk" is not in it. Just the second is logged as not found.
    EXPECT_EQ(rc_perflog_write("x", "bad type", "Start", "Success", &start, 0), RC_ERROR_PARAM);
    EXPECT_EQ(rc_perflog_write("x", "disk", "Start", "Success", &start, 0), RC_ERROR_PARAM);
    EXPECT_TRUE(logged("rc_perflog_write() failed. type(disk) is not found."));
    EXPECT_FALSE(logged("rc_perflog_write() failed. type(bad type) is not found."));

    // "f1","f2",...: the fields without their quotes (none of ours holds a quote)
    auto fields = [](std::string line) {
        std::vector<std::string> f;
        if (line.size() < 2) return f;
        // Drops the outer quotes and then splits at the three characters between two fields.
        // "g1","Start" becomes g1","Start and then the two fields g1 and Start.
        line = line.substr(1, line.size() - 2);
        for (size_t p = 0;;) {
            size_t q = line.find("\",\"", p);
            f.push_back(line.substr(p, q == std::string::npos ? std::string::npos : q - p));
            if (q == std::string::npos) break;
            p = q + 3;
        }
        return f;
    };
    // The group log has a folder of its own, while the resource types share the resource folder
    // with one file each.
    auto grp = file_lines(tree_.path("perf/cluster/group/group.cur"));
    ASSERT_EQ(grp.size(), 1u);
    auto f = fields(grp[0]);
    ASSERT_EQ(f.size(), 7u) << grp[0];
    EXPECT_EQ(f[1], "g1");
    EXPECT_EQ(f[2], "Start");
    EXPECT_EQ(f[3], "Success");
    EXPECT_EQ(f[4], "0");
    auto fip = file_lines(tree_.path("perf/cluster/resource/fip.cur"));
    ASSERT_EQ(fip.size(), 1u);
    f = fields(fip[0]);
    ASSERT_EQ(f.size(), 7u);
    EXPECT_EQ(f[1], "fip1");
    EXPECT_EQ(f[4], "5");
    // Nothing was written for exec, so its file was created when the logs were opened.
    EXPECT_TRUE(fs::exists(tree_.path("perf/cluster/resource/exec.cur")));

    rc_perflog_term();
    EXPECT_EQ(g_perfloginfo, nullptr);
    EXPECT_EQ(rc_perflog_write("g1", "group", "Start", "Success", &start, 0), RC_ERROR_PARAM);
}

// ---------------------------------------------------------------- fatal signals

TEST_F(Rc, FatalSignalIsLoggedWithItsSenderAndEndsTheProcessWith100) {
    // The child reports through this pipe that its handler is in place. A signal sent earlier
    // would end it by the default action, and nothing would be logged.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        struct sigaction sa {};
        sa.sa_sigaction = rc_sig_handler;
        // Needed for the handler to get the signal information, which holds the pid and uid of the
        // sender.
        sa.sa_flags = SA_SIGINFO;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGTERM, &sa, nullptr);
        char c = 'r';
        // _exit() leaves without running the destructors and exit handlers copied from the test
        // process, which still needs its install tree.
        if (write(ready[1], &c, 1) != 1) _exit(3);
        for (;;) pause();
    }
    // With this end closed, the read below returns 0 if the child dies early; otherwise it would
    // wait forever.
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    ASSERT_TRUE(vtq::test::signal_child(child, SIGTERM));
    int st = 0;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    // The handler must end the process itself through an exit code. A child killed by the signal
    // would fail here.
    ASSERT_TRUE(WIFEXITED(st)) << "ended by a signal";
    EXPECT_EQ(WEXITSTATUS(st), RC_SIG_EXIT_CODE);

    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    // the sender is this test process
    const std::vector<std::string> expected = {
        "GET SIGNAL: signo(15),errno(0),code(0)",
        "          : pid(" + std::to_string(getpid()) + "),uid(" + std::to_string(getuid()) + "),status(0x0)",
        "          : utime(0),stime(0)",
        "          : exe(" + std::string(self) + ")",
    };
    std::vector<std::string> got;
    // Test and child write to the same log, so the lines are picked by the child's pid. "
    // rc_sig_handler: " is 17 characters long with both spaces, and the message starts right after
    // it.
    for (const auto &l : file_lines(tree_.path("log/ibsv.log")))
        if (l.find(" ERROR src/rc:") != std::string::npos && l.find(" rc_sig_handler: ") != std::string::npos &&
            l.find("[" + std::to_string(child) + ":") != std::string::npos)
            got.push_back(l.substr(l.find(" rc_sig_handler: ") + 17));
    EXPECT_EQ(got, expected);
}

}  // namespace
