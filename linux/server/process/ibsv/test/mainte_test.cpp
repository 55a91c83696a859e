// Maintenance over real configuration files: cluster events applied to the
// status cache, and the emptying of the registry's time folders.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ibsv.h"
#include "ibsv_cachectrl.h"
#include "log_records.h"
#include "rc_api_dat.h"
#include "rc_gmint_talk.h"
#include "rc_trace.h"
#include "vtq_testtree.h"
#include "vtqxml.h"

namespace {

namespace fs = std::filesystem;
using vtq::test::InstallTree;

// sa (priority id 1) is the local server, sb (0) the other; one monitor.
const char *const kCluster = R"(
<cluster><name>c1</name><heartbeat><timeout>90000</timeout></heartbeat></cluster>
<server name="sa"><priority>1</priority></server>
<server name="sb"><priority>0</priority></server>
<heartbeat><types name="lankhb"/><lankhb name="hb1"/></heartbeat>
<group name="g1"><type>failover</type></group>
<monitor><types name="psw"/><psw name="m1"/></monitor>
)";

// Server names passed to the notice hook, in call order.
std::vector<std::string> g_notified;
int record_notice(const char *srv) {
    g_notified.emplace_back(srv);
    return 0;
}

// Gives each test its own install tree, loaded configuration, open trace and newly created cache.
// The limits, names and hook it sets are process globals, so they are written again before every
// test.
class IbsvMainte : public ::testing::Test {
protected:
    void SetUp() override {
        // The limits leave room for what kCluster defines: two servers of 4, one heartbeat of 2,
        // one group of 3 and one monitor of 3.
        maxsrvnum = 4;
        maxhbnum = 2;
        maxbmchbnum = 1;
        maxnpnum = 2;
        maxfstnum = 1;
        maxgrpnum = 3;
        maxrscnum = 3;
        maxmonnum = 3;
        std::snprintf(gibsvpolinfo.instpath, sizeof gibsvpolinfo.instpath, "%s", tree_.dir().c_str());
        // Must match a server name in kCluster; it makes priority id 1 the local side in the
        // monitor checks.
        std::snprintf(rc_localsrvname, sizeof rc_localsrvname, "sa");
        g_notified.clear();
        ibsv_cache_peer_notice = record_notice;
        // The file has to be in the tree before xmllib_load_config() runs, and the trace and cache
        // are set up only after the load.
        tree_.write_config(std::string("<ibsv><log><level>63</level><size>4000000</size></log></ibsv>") + kCluster);
        ASSERT_EQ(xmllib_init("VTQ_TYPE_IBSV"), 0);
        ASSERT_EQ(xmllib_load_config(), 0);
        ASSERT_EQ(rc_trace_open_forib(), 0);
        ASSERT_EQ(ibsv_cache_allocate(), 0);
        ASSERT_EQ(ibsv_cache_create(), 0);
    }
    // Runs even when an assertion stopped SetUp() partway. The hook is cleared so that it does not
    // outlast the fixture.
    void TearDown() override {
        rc_trace_close_forib();
        xmllib_unload_config();
        xmllib_term();
        ibsv_cache_free();
        ibsv_cache_peer_notice = nullptr;
    }
    // Every server and monitor value cached with state 1.
    void cache_all() {
        for (const char *s : {"sa", "sb"}) ASSERT_EQ(ibsv_set_srv_stat_cache(s, 1), 0);
        for (int p : {0, 1}) ibsv_set_mon_stat_cache(p, "m1", 1);
        // Filling the cache may itself send notices; dropping them here leaves only those caused
        // by the event under test.
        g_notified.clear();
    }
    // Tells only whether an entry is present; the state read into st is not compared.
    bool srv_cached(const char *s) {
        unsigned st = 0;
        return ibsv_get_srv_stat_cache(s, &st) == IBSV_CACHE_HIT;
    }
    // p is the server's priority id, so 1 asks about sa and 0 about sb.
    bool mon_cached(int p) {
        unsigned st = 0;
        return ibsv_get_mon_stat_cache(p, "m1", &st) == IBSV_CACHE_HIT;
    }

    // As a member it exists before SetUp() and is destroyed after TearDown(), so the configuration
    // is unloaded while its files are still there.
    InstallTree tree_;
};

// The structure starts zeroed and each copy stops one byte short of its field, so even an overlong
// name ends in a NUL.
RC_TALKDAT_EVT_INFO event(unsigned id, const char *srcname, const char *srcsrv, const char *dstsrv = "") {
    RC_TALKDAT_EVT_INFO e{};
    e.eventid = id;
    std::strncpy(e.srcname, srcname, sizeof e.srcname - 1);
    std::strncpy(e.srcsrv, srcsrv, sizeof e.srcsrv - 1);
    std::strncpy(e.dstsrv, dstsrv, sizeof e.dstsrv - 1);
    return e;
}

// In a server event the source name is the server concerned: with "sb" sent by sa, sb's server and
// monitor entries go and sa's stay. 0x30000 is 0x10000 and 0x20000 together, and the server bit
// wins. Group, heartbeat and monitor events drop only monitor entries of the server they name; the
// group case names it through the destination alone.
TEST_F(IbsvMainte, EachEventDropsWhatItConcernsAndNothingElse) {
    struct Case {
        const char *what;
        RC_TALKDAT_EVT_INFO evt;
        bool sa_srv, sb_srv, sa_mon, sb_mon;  // still cached afterwards
        std::vector<std::string> notified;
    } cases[] = {
        {"server event about sb", event(0x10000, "sb", "sa"), true, false, true, false, {}},
        {"server and group bits: a server event", event(0x30000, "sb", "sa"), true, false, true, false, {}},
        {"group event with only a destination", event(0x20000, "g1", "", "sb"), true, true, true, false, {}},
        {"heartbeat event from sb", event(0x100000, "hb1", "sb"), true, true, true, false, {}},
        {"monitor event on the local server tells the peer", event(0x80000, "m1", "sa"), true, true, false, true,
         {"sb"}},
        {"no known bit", event(0x1, "sb", "sb", "sb"), true, true, true, true, {}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Refilled for every row, so that an entry dropped by one case cannot hide a mistake in
        // the next.
        cache_all();
        EXPECT_EQ(ibsv_cache_status_change(&c.evt), 0);
        EXPECT_EQ(srv_cached("sa"), c.sa_srv);
        EXPECT_EQ(srv_cached("sb"), c.sb_srv);
        EXPECT_EQ(mon_cached(1), c.sa_mon);
        EXPECT_EQ(mon_cached(0), c.sb_mon);
        // Comparing the whole list also catches a notice that was not expected, since most rows
        // expect none.
        EXPECT_EQ(g_notified, c.notified);
    }
}

// Each name field is filled to its last byte, so reading one as a plain C string would run on past
// its end.
TEST_F(IbsvMainte, EventNamesWithoutTheirNulAreReadWithinTheirFields) {
    cache_all();
    RC_TALKDAT_EVT_INFO e{};
    e.eventid = 0x80000;
    std::memset(e.srcname, 'x', sizeof e.srcname);
    std::memset(e.srcsrv, 'y', sizeof e.srcsrv);
    std::memset(e.dstsrv, 'z', sizeof e.dstsrv);
    // an unknown server invalidates the whole cache rather than nothing
    EXPECT_EQ(ibsv_cache_status_change(&e), 0);
    // A monitor event from a known server leaves both server entries cached, as the table above
    // shows; losing both here is what marks the full invalidation.
    EXPECT_FALSE(srv_cached("sa"));
    EXPECT_FALSE(srv_cached("sb"));
}

// ---- emptying the time folders ----------------------------------------------------

class IbsvEmptyDir : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp() writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char templ[] = "/tmp/ibsvemptydir.XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        base_ = templ;
    }
    void TearDown() override { fs::remove_all(base_); }
    // Creates missing parent folders first. The temporary stream closes at the end of its
    // statement, so the content is written out before the test goes on.
    void file(const std::string &rel) {
        fs::create_directories(fs::path(base_ + "/" + rel).parent_path());
        std::ofstream(base_ + "/" + rel) << "t\n";
    }
    std::string base_;
};

// Links are placed at three depths: directly in reg, in group and inside g1. Their targets lie
// beside reg, so following any of them while deleting would remove the files under outside.
TEST_F(IbsvEmptyDir, NestedEntriesGoTheFolderStaysLinksAreNotFollowed) {
    file("reg/group/g1/grpstart");
    file("reg/group/g2/deep/er/x");
    file("reg/top");
    file("outside/keep");
    file("outside/sub/keep2");
    fs::create_directory_symlink(base_ + "/outside", base_ + "/reg/group/linkdir");
    fs::create_symlink(base_ + "/outside/keep", base_ + "/reg/linkfile");
    fs::create_directory_symlink(base_ + "/outside", base_ + "/reg/group/g1/nested_link");

    EXPECT_EQ(rc_gmint_emptydir((base_ + "/reg").c_str()), 0);
    EXPECT_TRUE(fs::is_directory(base_ + "/reg"));
    // Being empty means the links themselves were removed too, not skipped.
    EXPECT_TRUE(fs::is_empty(base_ + "/reg"));
    EXPECT_TRUE(fs::exists(base_ + "/outside/keep"));
    EXPECT_TRUE(fs::exists(base_ + "/outside/sub/keep2"));
}

// A link to a folder is refused although the folder it points to is accepted under its own path.
TEST_F(IbsvEmptyDir, MissingPathsFilesAndLinksAreRefused) {
    file("afile");
    file("real/keep");
    fs::create_directory_symlink(base_ + "/real", base_ + "/link");
    EXPECT_EQ(rc_gmint_emptydir((base_ + "/none").c_str()), RC_ERROR_PARAM);
    EXPECT_EQ(rc_gmint_emptydir((base_ + "/afile").c_str()), RC_ERROR_PARAM);
    EXPECT_EQ(rc_gmint_emptydir((base_ + "/link").c_str()), RC_ERROR_PARAM);
    // Has to be checked before the next call, which empties this same folder and shows that only
    // the link was the reason for the refusal.
    EXPECT_TRUE(fs::exists(base_ + "/real/keep"));
    EXPECT_EQ(rc_gmint_emptydir((base_ + "/real").c_str()), 0);
    EXPECT_FALSE(fs::exists(base_ + "/real/keep"));
}

}  // namespace
