// The status cache over real configuration files: sizing and load, the
// limits, gets and sets, invalidation, and the dump file read back as text.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ibsv.h"
#include "ibsv_cachectrl.h"
#include "log_records.h"
#include "rc_trace.h"
#include "vtq_testtree.h"
#include "vtqxml.h"

namespace {

using vtq::test::InstallTree;

// Two servers listed in the order of priority ids 1, 0; one heartbeat, no
// network partition, forced stop on, a group with two resources, a group
// without type or resources, two monitors.
const char *const kCluster = R"(
<cluster><name>c1</name><heartbeat><timeout>90000</timeout></heartbeat></cluster>
<server name="sa"><priority>1</priority></server>
<server name="sb"><priority>0</priority></server>
<heartbeat><types name="lankhb"/><lankhb name="hb1"/></heartbeat>
<forcestop><env>vm</env><name>fst1</name></forcestop>
<group name="g1"><type>failover</type><resource name="fip@fip1"/><resource name="exec@exec1"/></group>
<group name="g2"/>
<monitor><types name="psw"/><psw name="m1"/><psw name="m2"/></monitor>
)";

// Server names passed to the peer notice hook, in call order. The hook only records them, so no
// peer is contacted.
std::vector<std::string> g_notified;
int record_notice(const char *srv) {
    g_notified.emplace_back(srv);
    return 0;
}

// Runs the cache against a real configuration, log and dump file in an install tree of its own.
// The cache and its limits are globals, so each start() first takes down what an earlier one left.
class IbsvCache : public ::testing::Test {
protected:
    // The limits must stand before start() allocates the tables. The heartbeat limit is the sum of
    // two of them, 2 + 1 = 3, as the table limit test shows.
    void SetUp() override {
        maxsrvnum = 4;
        maxhbnum = 2;
        maxbmchbnum = 1;
        maxnpnum = 2;
        maxfstnum = 1;
        maxgrpnum = 3;
        maxrscnum = 3;
        maxmonnum = 3;
        std::snprintf(gibsvpolinfo.instpath, sizeof gibsvpolinfo.instpath, "%s", tree_.dir().c_str());
        // sa has priority id 1 in kCluster, so the local group state belongs to slot 1 and not to
        // slot 0.
        std::snprintf(rc_localsrvname, sizeof rc_localsrvname, "sa");
        g_notified.clear();
        ibsv_cache_peer_notice = record_notice;
    }
    void TearDown() override {
        stop();
        ibsv_cache_free();
        ibsv_cache_peer_notice = nullptr;
    }
    // Loads `body` as the configuration into a fresh cache; the load's result.
    int start(const std::string &body) {
        stop();
        // On the first start() nothing has been allocated yet, so ibsv_cache_free has to accept an
        // empty cache.
        ibsv_cache_free();
        // The log is read back as a whole, so lines of an earlier start() in the same test would
        // be taken for new ones. On the first call there is no file, and the failed remove does no
        // harm.
        std::remove(tree_.path("log/ibsv.log").c_str());
        tree_.write_config("<ibsv><log><level>63</level><size>4000000</size></log></ibsv>" + body);
        EXPECT_EQ(xmllib_init("VTQ_TYPE_IBSV"), 0);
        EXPECT_EQ(xmllib_load_config(), 0);
        // Comes after the configuration load because the open reads its level and size from there,
        // and before the allocation so that the lines of the load reach the log.
        EXPECT_EQ(rc_trace_open_forib(), 0);
        // Set before the cache is built: when the load fails, as some tests want, stop() still
        // closes the log and unloads the configuration.
        running_ = true;
        EXPECT_EQ(ibsv_cache_allocate(), 0);
        // Handed back instead of checked, since a failing load is the expected result in some
        // tests. The steps before it must succeed in all of them.
        return ibsv_cache_create();
    }
    // Undoes start() in reverse order. The flag makes a second call harmless, so start() and
    // TearDown can both call it.
    void stop() {
        if (!running_) return;
        rc_trace_close_forib();
        xmllib_unload_config();
        xmllib_term();
        running_ = false;
    }
    std::vector<std::string> log() const { return ibsvtest::log_texts(tree_); }
    // Compares whole lines, so a text with other numbers in it does not count as found.
    bool logged(const std::string &t) const {
        for (auto &l : log())
            if (l == t) return true;
        return false;
    }
    std::string dump() {
        EXPECT_EQ(ibsv_dump_cache(), 0);
        return tree_.read_file("log/dmp.ibsv");
    }

    InstallTree tree_;
    bool running_ = false;
};

const char *const kStars = "*************************";
std::string banner(const std::string &t) { return std::string(kStars) + " " + t + " " + kStars + "\n"; }

// The dump of kCluster right after the load.
std::string loaded_dump() {
    std::ostringstream d;
    d << banner("Node List") << "Node num: 2\n"
      << "Node[0] name: sa\n\tpriorityid: 1\n\tstatus: 2\n\tstatus_ex: 0\n\tcachestat: 0\n"
      << "Node[1] name: sb\n\tpriorityid: 0\n\tstatus: 2\n\tstatus_ex: 0\n\tcachestat: 0\n";
    // The server by server matrix shared by heartbeats and forced stops: for each viewing server
    // one cell per viewed server, both in the order of the node list (priority ids 1, 0). Two
    // servers give four cells.
    auto rows = [&] {
        for (int v : {1, 0}) {
            d << "\tpriorityid: " << v << "\n";
            for (int p : {1, 0}) d << "\t\tpriorityid: " << p << "\n\t\tstatus: 2\n\t\tcachestat: 0\n";
        }
    };
    d << banner("hb List") << "hb num: 1\n" << "hb[0] name: hb1\n";
    rows();
    d << banner("np List") << "np num: 0\n";
    d << banner("fst List") << "fst num: 1\n" << "fst[0] name: fst1\n";
    rows();
    d << banner("Group List") << "Group num: 2\n";
    d << "Group[0] name: g1\n\ttype: failover\n\trscnum: 2\n\tcachestat_cursrv: \n";
    // Group states are listed in node order, so priority id 1 comes first. The resource and
    // monitor rows further down count the priority id up from 0 instead.
    for (int p : {1, 0}) d << "\tpriorityid: " << p << "\n\tstatus: 2\n\tcachestat: 0\n\tcachestat_perf: 0\n";
    // The configured name "fip@fip1" is split at the "@" into the type fip and the name fip1.
    for (auto [t, n] : {std::pair{"fip", "fip1"}, std::pair{"exec", "exec1"}}) {
        d << "\t\ttype: " << t << "\n\t\tname: " << n << "\n";
        for (int k : {0, 1}) d << "\t\t\tpriorityid: " << k << "\n\t\t\tstatus: 2\n\t\t\tcachestat: 0\n";
    }
    // g2 has no type in the configuration; that loads as an empty text and is no error.
    d << "Group[1] name: g2\n\ttype: \n\trscnum: 0\n\tcachestat_cursrv: \n";
    for (int p : {1, 0}) d << "\tpriorityid: " << p << "\n\tstatus: 2\n\tcachestat: 0\n\tcachestat_perf: 0\n";
    d << banner("Monitor List") << "Monitor num: 2\n";
    for (int m : {0, 1}) {
        d << "Monitor[" << m << "] name: m" << m + 1 << "\n\ttype: psw\n";
        for (int k : {0, 1}) d << "\tpriorityid: " << k << "\n\tstatus: 2\n\tcachestat: 0\n";
    }
    return d.str();
}

TEST_F(IbsvCache, LoadFillsEveryEntryUncachedAndTheDumpShowsIt) {
    ASSERT_EQ(start(kCluster), 0);
    EXPECT_EQ(ibsv_hb_timeout, 90000);
    EXPECT_STREQ(pclscache->name, "c1");
    EXPECT_EQ(pobjectnum->rscnum, 2);
    // Index 1 of the server table holds priority id 0: the tables follow the order of the
    // configuration, and an index must not be taken for a priority id.
    EXPECT_TRUE(logged("psrvcache[1] name(sb), priority(0), status(2), iscached(0)."));
    EXPECT_EQ(dump(), loaded_dump());
}

TEST_F(IbsvCache, GetsMissRightAfterTheLoad) {
    ASSERT_EQ(start(kCluster), 0);
    // 77 is a value the cache never holds here, so finding it again below shows that these gets
    // leave the output alone on a miss.
    unsigned v = 77, v2 = 77;
    EXPECT_EQ(ibsv_get_srv_stat_cache("sa", &v), IBSV_CACHE_MISS);
    EXPECT_EQ(ibsv_get_srv_stat_ex_cache("sa", &v, &v2), IBSV_CACHE_MISS);
    EXPECT_EQ(ibsv_get_fst_stat_cache("sa", 0, &v), IBSV_CACHE_MISS);
    EXPECT_EQ(ibsv_get_grp_stat_cache_local("g1", &v), IBSV_CACHE_MISS);
    EXPECT_EQ(ibsv_get_mon_stat_cache(1, "m2", &v), IBSV_CACHE_MISS);
    char srv[256] = "";
    EXPECT_EQ(ibsv_get_grp_cursrv_cache("g1", srv), IBSV_CACHE_MISS);
    EXPECT_EQ(v, 77u);
    // the heartbeat get writes the loaded status while answering a miss
    std::vector<char> ic(572 + 568 * 2, 0);
    auto *icp = reinterpret_cast<RC_DAT_GET_ICSTAT_OUT *>(ic.data());
    EXPECT_EQ(ibsv_get_ic_stat_ex_cache("sb", "hb1", "sa", icp), IBSV_CACHE_MISS);
    unsigned cell = 0;
    // The reply is a head of 572 bytes and one item of 568 bytes per server, with the item's
    // status in its last 4 bytes. For priority id 1 that is 572 + 568 + 564 = 1704, the last 4 of
    // the 1708 bytes.
    std::memcpy(&cell, ic.data() + 572 + 568 * 1 + 564, 4);  // item of priority id 1 (sa)
    EXPECT_EQ(cell, 2u);
    // unknown heartbeat, viewed or viewing server: unknown object, not a miss
    EXPECT_EQ(ibsv_get_ic_stat_ex_cache("sb", "hbX", "sa", icp), IBSV_CACHE_UNKNOWN);
    EXPECT_EQ(ibsv_get_ic_stat_ex_cache("sb", "hb1", "sX", icp), IBSV_CACHE_UNKNOWN);
    EXPECT_EQ(ibsv_get_ic_stat_ex_cache("sX", "hb1", "sa", icp), IBSV_CACHE_UNKNOWN);
    // kCluster has no network partition, so any name is an unknown object here. The next line gets
    // the same answer for a priority id that no server has.
    EXPECT_EQ(ibsv_get_np_stat_ex_cache("sa", "np1", 0, &v), IBSV_CACHE_UNKNOWN);
    EXPECT_EQ(ibsv_get_fst_stat_cache("sa", 5, &v), IBSV_CACHE_UNKNOWN);
}

TEST_F(IbsvCache, SetThenGetAndTheUnknownStatus) {
    ASSERT_EQ(start(kCluster), 0);
    unsigned v = 0, v2 = 0;
    EXPECT_EQ(ibsv_set_srv_stat_cache("sb", 1), 0);
    EXPECT_EQ(ibsv_get_srv_stat_cache("sb", &v), IBSV_CACHE_HIT);
    EXPECT_EQ(v, 1u);
    // The sets do not answer an unknown object alike: the server set returns a miss, the resource
    // set returns unknown, and the group set further down returns 0.
    EXPECT_EQ(ibsv_set_srv_stat_cache("sX", 1), IBSV_CACHE_MISS);
    // extended state: a hit needs both values non-zero
    EXPECT_EQ(ibsv_set_srv_stat_ex_cache("sa", 1, 0), IBSV_CACHE_HIT);
    EXPECT_EQ(ibsv_get_srv_stat_ex_cache("sa", &v, &v2), IBSV_CACHE_MISS);
    EXPECT_EQ(ibsv_set_srv_stat_ex_cache("sa", 1, 3), IBSV_CACHE_HIT);
    EXPECT_EQ(ibsv_get_srv_stat_ex_cache("sa", &v, &v2), IBSV_CACHE_HIT);
    EXPECT_EQ(v2, 3u);
    // a stored 9 is not answered
    EXPECT_EQ(ibsv_set_mon_stat_cache(0, "m1", 9), 0);
    EXPECT_EQ(ibsv_get_mon_stat_cache(0, "m1", &v), IBSV_CACHE_MISS);
    EXPECT_EQ(ibsv_set_rsc_stat_cache(1, "exec1", 1), 0);
    EXPECT_EQ(ibsv_set_rsc_stat_cache(7, "exec1", 1), IBSV_CACHE_UNKNOWN);
    EXPECT_EQ(ibsv_set_rsc_stat_cache(1, "nosuch", 1), IBSV_CACHE_UNKNOWN);
    std::vector<char> rs(568 * 3, 0);
    EXPECT_EQ(ibsv_get_rsc_stat_cache(1, "exec1", reinterpret_cast<RC_DAT_GET_RSCSTAT_OUT *>(rs.data())),
              IBSV_CACHE_HIT);
    // The head of this reply is 568 bytes, not 572 as for heartbeats; the status of priority id 1
    // is at 568 + 568 + 564 = 1700.
    std::memcpy(&v, rs.data() + 568 + 568 * 1 + 564, 4);
    EXPECT_EQ(v, 1u);
    // ... except the local group state
    unsigned nine = 9;
    EXPECT_EQ(ibsv_set_grp_stat_cache_local("g1", &nine), IBSV_CACHE_HIT);
    EXPECT_EQ(ibsv_get_grp_stat_cache_local("g1", &v), IBSV_CACHE_HIT);
    EXPECT_EQ(v, 9u);
    // the local server is sa, priority id 1: its slot of g1 in the group reply
    std::vector<char> gs(568 * 3, 0);
    auto *gsp = reinterpret_cast<RC_DAT_GET_GRPSTAT_OUT *>(gs.data());
    // A hit although only the local set was called for g1: both calls work on the same slot. Slot
    // 0 was never set and still misses.
    EXPECT_EQ(ibsv_get_grp_stat_cache(1, "g1", gsp), IBSV_CACHE_HIT);
    EXPECT_EQ(ibsv_get_grp_stat_cache(0, "g1", gsp), IBSV_CACHE_MISS);
    // an unknown group stores nothing and leaves the others as they were
    EXPECT_EQ(ibsv_set_grp_stat_cache(0, "gX", 1), 0);
    // g2 is the last group in the table, so it would show a value that a failed search had written
    // to the wrong entry.
    EXPECT_EQ(ibsv_get_grp_stat_cache(0, "g2", gsp), IBSV_CACHE_MISS);
    EXPECT_EQ(ibsv_set_grp_cursrv_cache("g1", "sb"), IBSV_CACHE_HIT);
    char srv[256] = "";
    EXPECT_EQ(ibsv_get_grp_cursrv_cache("g1", srv), IBSV_CACHE_HIT);
    EXPECT_STREQ(srv, "sb");
    // heartbeat cell of viewing sb, viewed sa
    EXPECT_EQ(ibsv_set_ic_stat_ex_cache("sb", "hb1", "sa", 1), 0);
    std::vector<char> ic(572 + 568 * 2, 0);
    EXPECT_EQ(ibsv_get_ic_stat_ex_cache("sb", "hb1", "sa", reinterpret_cast<RC_DAT_GET_ICSTAT_OUT *>(ic.data())),
              IBSV_CACHE_HIT);
    // The same heartbeat and viewed server, but seen from sa: setting one cell of the matrix must
    // not make its neighbours valid.
    EXPECT_EQ(ibsv_get_ic_stat_ex_cache("sa", "hb1", "sa", reinterpret_cast<RC_DAT_GET_ICSTAT_OUT *>(ic.data())),
              IBSV_CACHE_MISS);
    EXPECT_EQ(ibsv_set_fst_stat_cache("sa", 0, 9), 0);
    // elapsed-time statistics come back under their own names
    std::vector<char> et(4 + 1568, 0), back(4 + 1568, 0);
    auto *etp = reinterpret_cast<RC_DAT_GET_GRP_ELAPSEDTIME_INFO_OUT *>(et.data());
    etp->info[0].startmaxelpsd = 11;
    etp->info[0].stopavgelpsd = 44;
    EXPECT_EQ(ibsv_set_grp_elapsedtime_cache("sb", "g1", 0, etp), IBSV_CACHE_HIT);
    auto *bp = reinterpret_cast<RC_DAT_GET_GRP_ELAPSEDTIME_INFO_OUT *>(back.data());
    EXPECT_EQ(ibsv_get_grp_elapsedtime_cache("sb", "g1", 0, bp), IBSV_CACHE_HIT);
    // The test never filled srvname in the record it stored, so the name comes from the server
    // passed to the calls.
    EXPECT_STREQ(bp->info[0].srvname, "sb");
    EXPECT_EQ(bp->info[0].startmaxelpsd, 11u);
    EXPECT_EQ(bp->info[0].stopavgelpsd, 44u);

    std::string d = dump();
    // Status 1 and status_ex 3 come from the second extended set, which also marked the plain
    // server status as cached.
    EXPECT_NE(d.find("Node[0] name: sa\n\tpriorityid: 1\n\tstatus: 1\n\tstatus_ex: 3\n\tcachestat: 1\n"),
              std::string::npos);
    // The 9 was stored but not marked as cached, which is why the get above missed.
    EXPECT_NE(d.find("Monitor[0] name: m1\n\ttype: psw\n\tpriorityid: 0\n\tstatus: 9\n\tcachestat: 0\n"),
              std::string::npos);
    EXPECT_NE(d.find("\tcachestat_cursrv: sb\n"), std::string::npos);
}

TEST_F(IbsvCache, InvalidationByServerAndType) {
    // everything cached for both servers, then one invalidation; the dump tells
    auto fill = [] {
        for (const char *s : {"sa", "sb"}) ibsv_set_srv_stat_cache(s, 1);
        for (const char *v : {"sa", "sb"})
            for (const char *p : {"sa", "sb"}) ibsv_set_ic_stat_ex_cache(v, "hb1", p, 1);
        for (const char *v : {"sa", "sb"})
            for (int p : {0, 1}) ibsv_set_fst_stat_cache(v, p, 1);
        for (int p : {0, 1}) {
            ibsv_set_grp_stat_cache(p, "g1", 1);
            ibsv_set_rsc_stat_cache(p, "fip1", 1);
            ibsv_set_mon_stat_cache(p, "m1", 1);
        }
        ibsv_set_grp_cursrv_cache("g1", "sa");
    };
    // Counts the matches. The group's "cachestat_cursrv:" and "cachestat_perf:" lines do not
    // contain "cachestat: 1", so they stay out of the 16.
    auto count = [](const std::string &d, const std::string &what) {
        size_t n = 0;
        for (size_t p = d.find(what); p != std::string::npos; p = d.find(what, p + 1)) ++n;
        return n;
    };
    struct Case {
        const char *what;
        const char *srv;
        int type, flag, ret;
        size_t cached;  // "cachestat: 1" lines left (of 2 servers + 4 hb + 4 fst + 2 grp + 2 rsc + 2 mon = 16)
        bool cursrv;    // the group's current server still cached
        std::vector<std::string> notified;
    };
    // The levels build on each other. The monitor level takes one slot, 16 - 1 = 15. The
    // forced-stop level takes its 4 cells and 3 slots of the server, 16 - 7 = 9. The server level
    // leaves 4. A notice goes out only in the row that names the local server with flag 2.
    const Case cases[] = {
        {"monitor level of sb", "sb", 6, 1, 0, 15, true, {}},
        // every forced-stop cell, then sb's group, resource and monitor slots
        {"forced-stop level of sb", "sb", 3, 1, 0, 9, false, {}},
        {"server level of sa, told to the others", "sa", 0, 2, 0, 4, false, {"sb"}},
        {"server level of sb: not the local server, nobody told", "sb", 0, 2, 0, 4, false, {}},
        {"an unknown type", "sb", 7, 1, 1, 16, true, {}},
        {"an unknown server drops everything", "sX", 4, 2, 0, 0, false, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Loaded anew for each row, since slots dropped by one row would falsify the count of the
        // next.
        ASSERT_EQ(start(kCluster), 0);
        fill();
        // Stops the test if the filling itself fell short, because the counts below are all
        // measured against 16.
        ASSERT_EQ(count(dump(), "cachestat: 1\n"), 16u);
        g_notified.clear();
        EXPECT_EQ(ibsv_set_invalid_cachestat(c.srv, c.type, c.flag), c.ret);
        std::string d = dump();
        EXPECT_EQ(count(d, "cachestat: 1\n"), c.cached) << d;
        char srv[256] = "";
        EXPECT_EQ(ibsv_get_grp_cursrv_cache("g1", srv) == IBSV_CACHE_HIT, c.cursrv);
        EXPECT_EQ(g_notified, c.notified);
        if (c.ret == 1) EXPECT_TRUE(logged("invalid type(7)."));
        if (std::string(c.srv) == "sX") EXPECT_TRUE(logged("sX is not found, set invalid localsrvcache."));
    }
}

TEST_F(IbsvCache, APriorityIdBeyondTheServerCountIsNeverWrittenIntoAReply) {
    std::string body = kCluster;
    // 22 is the length of the text searched for, and the first match is in the entry of sa.
    // Priority id 5 is beyond the two configured servers.
    body.replace(body.find("<priority>1</priority>"), 22, "<priority>5</priority>");  // sa
    ASSERT_EQ(start(body), 0);
    EXPECT_EQ(ibsv_set_grp_stat_cache(5, "g1", 1), 0);
    EXPECT_EQ(ibsv_set_ic_stat_ex_cache("sb", "hb1", "sa", 1), 0);
    // replies sized for the two configured servers, with a guard behind them
    std::vector<char> gs(568 * 3 + 64, 0x55), ic(572 + 568 * 2 + 64, 0x55);
    // Item 5 would start at 568 + 568 * 5 = 3408, far behind this buffer of 1768 bytes. The get
    // therefore has to answer a miss, even though the set returned 0.
    EXPECT_EQ(ibsv_get_grp_stat_cache(5, "g1", reinterpret_cast<RC_DAT_GET_GRPSTAT_OUT *>(gs.data())),
              IBSV_CACHE_MISS);
    EXPECT_EQ(ibsv_get_ic_stat_ex_cache("sb", "hb1", "sa", reinterpret_cast<RC_DAT_GET_ICSTAT_OUT *>(ic.data())),
              IBSV_CACHE_MISS);
    // Compares the head, the items and the guard together, so a partly filled reply would be
    // noticed as well.
    EXPECT_EQ(gs, std::vector<char>(568 * 3 + 64, 0x55));
    EXPECT_EQ(ic, std::vector<char>(572 + 568 * 2 + 64, 0x55));
}

TEST_F(IbsvCache, InvalidateAllKeepsValues) {
    ASSERT_EQ(start(kCluster), 0);
    ibsv_set_srv_stat_cache("sb", 4);
    ibsv_set_mon_stat_cache(1, "m2", 3);
    EXPECT_EQ(ibsv_set_invalid_cachestat_all(), 0);
    unsigned v = 0;
    EXPECT_EQ(ibsv_get_srv_stat_cache("sb", &v), IBSV_CACHE_MISS);
    std::string d = dump();
    // Invalidation clears just the cached mark. The status 4 stays in the table and in the dump,
    // but a get no longer answers it.
    EXPECT_NE(d.find("Node[1] name: sb\n\tpriorityid: 0\n\tstatus: 4\n\tstatus_ex: 0\n\tcachestat: 0\n"),
              std::string::npos);
    EXPECT_EQ(d.find("cachestat: 1"), std::string::npos);
}

TEST_F(IbsvCache, LoadFailuresAndTheTableLimits) {
    const std::string servers = R"(<cluster><name>c</name><heartbeat><timeout>1</timeout></heartbeat></cluster>
        <server name="a"><priority>0</priority></server><server name="b"><priority>1</priority></server>)";
    const std::string hb = R"(<heartbeat><types name="lankhb"/><lankhb name="h"/></heartbeat>)";
    // Repeats an element with a running number in its name: "<group name=\"g" with n = 4 gives g0
    // to g3, one more than the group limit of 3.
    auto many = [](const std::string &fmt_open, int n, const std::string &close) {
        std::string s;
        for (int i = 0; i < n; ++i) s += fmt_open + std::to_string(i) + close;
        return s;
    };
    struct Case {
        const char *what;
        std::string body;
        int ret;
        std::vector<std::string> lines;  // level-1 texts, in order
    };
    // A load stops at the first step that fails, so a row lists the lines of that step alone. The
    // row without a time-out has no servers either, yet only the cluster step reports. Monitors
    // are counted over all types: 2 psw and 2 ipw make 4, above the limit of 3.
    const Case cases[] = {
        {"no heartbeat type: the step says nothing itself", servers, 15, {"ibsv_load_hbinfo() failed(7)."}},
        {"no server", R"(<cluster><name>c</name><heartbeat><timeout>1</timeout></heartbeat></cluster>)" + hb, 15,
         {"node is not exist.", "ibsv_load_nodeinfo() failed(3)."}},
        {"no heartbeat time-out", R"(<cluster><name>c</name></cluster>)", 15,
         {"xmllib_get_value(/root/cluster/heartbeat/timeout) failed(0x4).", "ibsv_load_clsinfo() failed(7)."}},
        {"more servers than the table", servers + many("<server name=\"x", 3, "\"><priority>9</priority></server>") + hb,
         15, {"node num(5) exceeds the table limit(4).", "ibsv_load_nodeinfo() failed(3)."}},
        {"more heartbeats than the table",
         servers + "<heartbeat><types name=\"lankhb\"/>" + many("<lankhb name=\"h", 4, "\"/>") + "</heartbeat>", 15,
         {"heartbeat num(4) exceeds the table limit(3).", "ibsv_load_hbinfo() failed(7)."}},
        {"more groups than the table", servers + hb + many("<group name=\"g", 4, "\"/>"), 15,
         {"group num(4) exceeds the table limit(3).", "ibsv_load_grpinfo() failed(3)."}},
        {"more resources in a group than the table",
         servers + hb + "<group name=\"g\">" + many("<resource name=\"fip@f", 4, "\"/>") + "</group>", 15,
         {"resource of g num(4) exceeds the table limit(3).", "ibsv_load_rscinfo() failed(7)."}},
        {"a group resource entry without its type", servers + hb + "<group name=\"g\"><resource name=\"f\"/></group>",
         15, {"resource entry is invalid. (f)", "ibsv_load_rscinfo() failed(7)."}},
        {"more monitors than the table",
         servers + hb + "<monitor><types name=\"psw\"/><types name=\"ipw\"/>" + many("<psw name=\"m", 2, "\"/>") +
             many("<ipw name=\"i", 2, "\"/>") + "</monitor>",
         15, {"monitor num(4) exceeds the table limit(3).", "ibsv_load_moninfo() failed(3)."}},
        {"exactly at the limits", servers + hb + many("<group name=\"g", 3, "\"/>"), 0, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A failed load returns 15 whatever the step was; which one failed can be told only from
        // the log lines.
        EXPECT_EQ(start(c.body), c.ret);
        // The log texts carry no level, so the error lines are picked out by words that occur in
        // them.
        std::vector<std::string> errs;
        for (auto &l : log())
            if (l.find("failed") != std::string::npos || l.find("exceeds") != std::string::npos ||
                l.find("not exist") != std::string::npos || l.find("invalid") != std::string::npos)
                errs.push_back(l);
        EXPECT_EQ(errs, c.lines);
    }
}

TEST_F(IbsvCache, ForcedStopDisabledAndNoNetworkPartitionLoadEmpty) {
    std::string body = kCluster;
    body.replace(body.find("<env>vm</env>"), 13, "<env>disabled</env>");
    ASSERT_EQ(start(body), 0);
    // "disabled" takes the number of forced stops to 0, while the name is still loaded into the
    // first entry, as the last check shows. Code that walks this table has to go by the number,
    // not by a filled name.
    EXPECT_EQ(pobjectnum->fstnum, 0);
    EXPECT_EQ(pobjectnum->npnum, 0);
    EXPECT_STREQ(pfstcache[0].name, "fst1");
}

TEST_F(IbsvCache, RebuildAfterZeroClearTakesTheNewConfiguration) {
    ASSERT_EQ(start(kCluster), 0);
    ibsv_set_srv_stat_cache("sa", 1);
    std::string smaller = kCluster;
    smaller.replace(smaller.find("<group name=\"g2\"/>"), 18, "");
    tree_.write_config("<ibsv><log><level>63</level><size>4000000</size></log></ibsv>" + smaller);
    ASSERT_EQ(xmllib_reload_config(), 0);
    // Empties the tables but keeps their memory, so the create below needs no new allocation. The
    // reload has to come first, because the create reads the configuration loaded at that moment.
    ibsv_cache_zeroclear();
    ASSERT_EQ(ibsv_cache_create(), 0);
    EXPECT_EQ(pobjectnum->grpnum, 1);
    unsigned v = 0;
    EXPECT_EQ(ibsv_get_srv_stat_cache("sa", &v), IBSV_CACHE_MISS);
    // Still 2, the resources of g1: the count starts again from 0 and is not added to the 2 of the
    // first load.
    EXPECT_EQ(pobjectnum->rscnum, 2);
}

}  // namespace
