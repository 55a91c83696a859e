// Configuration name tables over a real configuration: what one pass
// collects, the display order, the failures of required settings, and the
// configured maxima that bound every table.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "clsinfo.h"
#include "vtq_testlog.h"
#include "statdisp.h"
#include "trace.h"
#include "vtq_testtree.h"
#include "vtqxml.h"

namespace {

using vtq::test::InstallTree;

// Servers, groups, resources and monitors are listed against their display order, so sorting has
// something to change. Each limited table gets two entries, which pass a maximum of 1 and just fit
// 2. The resource execa has no definition below, so it has no comment.
const char kFullConfig[] = R"(
<server name="b"><priority>1</priority><comment>second</comment></server>
<server name="a"><priority>0</priority></server>
<heartbeat>
  <types name="lankhb"/><types name="witnesshb"/>
  <lankhb name="lankhb1"><priority>1</priority><comment>own words</comment></lankhb>
  <witnesshb name="w1"><priority>0</priority></witnesshb>
</heartbeat>
<networkpartition>
  <types name="pingnp"/><types name="majonp"/>
  <pingnp name="p1"><priority>2</priority></pingnp>
  <majonp name="m1"><priority>0</priority></majonp>
</networkpartition>
<forcestop><env>aws</env><name>fst1</name><comment>fence it</comment></forcestop>
<group name="gb"><comment>group b</comment><resource name="fip@fipb"/><resource name="exec@execa"/></group>
<group name="ga"/>
<resource><fip name="fipb"><comment>floating</comment></fip></resource>
<monitor>
  <types name="ipw"/><types name="fipw"/>
  <ipw name="ipw1"><comment>ping it</comment></ipw>
  <fipw name="fipw1"/>
</monitor>
<rm><errordetect><norecovery>1</norecovery></errordetect></rm>
)";

// Only what getConfInfo insists on: a server with a priority, and a heartbeat type with one
// resource that has a priority too.
const char kMinimalConfig[] = R"(
<server name="s1"><priority>0</priority></server>
<heartbeat><types name="lanhb"/><lanhb name="lan1"><priority>0</priority></lanhb></heartbeat>
)";

// Keeps one set of tables and one open configuration per test. The maxima are globals and are set
// anew before each test, so a test may change them freely.
class NameTables : public ::testing::Test {
protected:
    void SetUp() override {
        std::snprintf(type, sizeof type, "stattest");
        traceopen("stattest", 32, 0, nullptr);
        // Both policies exist but are empty, so what the tests see in the tables comes from the
        // configuration.
        tree_.write_policy("stattest", "");
        tree_.write_policy("forcestop", "");
        // Four is more than any configuration here needs, so only the test that lowers the maxima
        // runs into them.
        srvmaxnum = 4;
        hbrmaxnum = 4;
        nprmaxnum = 4;
        grpmaxnum = 4;
        monmaxnum = 4;
    }
    void TearDown() override {
        // Also runs after a test has freed the tables itself; freeConfInfo leaves null pointers
        // behind, so the second call finds nothing to free.
        freeConfInfo(&info_);
        while (_xmlstep > 0) xmlend();
        traceclose();
    }
    // Loads the configuration and fills the tables; answers getConfInfo.
    int gather(const std::string &config) {
        // The order matters: the file must be there before xmlinit opens it, and the tables must
        // be allocated before getConfInfo fills them. The matching xmlend is left to TearDown.
        tree_.write_config(config);
        EXPECT_EQ(xmlinit(), 0);
        EXPECT_EQ(mallocConfInfo(&info_), 0);
        return getConfInfo(&info_);
    }
    InstallTree tree_;
    CONF_NAME_INFO info_{};
};

// Checks the tables before and after qsortconfname. Servers, heartbeat and network-partition
// resources are ordered by priority; groups, their resources and the monitors by name.
TEST_F(NameTables, OnePassCollectsEveryTableInDisplayOrder) {
    ASSERT_EQ(gather(kFullConfig), 0);
    EXPECT_EQ(info_.srverinfo.num, 2);
    EXPECT_STREQ(info_.srverinfo.pservermap[0].sername, "b") << "configuration order before sorting";
    qsortconfname(&info_);

    const SERVER_MAP_INFO *sv = info_.srverinfo.pservermap;
    EXPECT_STREQ(sv[0].sername, "a");
    EXPECT_STREQ(sv[0].comment, "");
    EXPECT_STREQ(sv[1].sername, "b");
    EXPECT_STREQ(sv[1].comment, "second");
    EXPECT_EQ(sv[1].priority, 1);

    // w1 has priority 0 and moves ahead of lankhb1 with 1, although its type is listed second. The
    // comments are fixed texts chosen by type.
    ASSERT_EQ(info_.hbinfo.num, 2);
    EXPECT_STREQ(info_.hbinfo.planhbmap[0].lanhbname, "w1");
    EXPECT_STREQ(info_.hbinfo.planhbmap[0].comment, "Witness Heartbeat");
    EXPECT_STREQ(info_.hbinfo.planhbmap[1].lanhbname, "lankhb1");
    EXPECT_STREQ(info_.hbinfo.planhbmap[1].comment, "Kernel Mode LAN Heartbeat") << "the configured comment counts not";

    // Likewise m1 with priority 0 comes before p1 with 2.
    ASSERT_EQ(info_.npinfo.num, 2);
    EXPECT_STREQ(info_.npinfo.pnpmap[0].nphbname, "m1");
    EXPECT_STREQ(info_.npinfo.pnpmap[0].comment, "majority resolution");
    EXPECT_STREQ(info_.npinfo.pnpmap[1].nphbname, "p1");
    EXPECT_STREQ(info_.npinfo.pnpmap[1].comment, "ping resolution");

    EXPECT_STREQ(info_.fstinfo.env, "aws");
    EXPECT_STREQ(info_.fstinfo.fstname, "fst1");
    EXPECT_STREQ(info_.fstinfo.comment, "fence it");

    ASSERT_EQ(info_.grpinfo.groupnum, 2);
    const GROUP_MAP_INFO *g = info_.grpinfo.pgrpmap;
    EXPECT_STREQ(g[0].grpname, "ga");
    EXPECT_EQ(g[0].resinfo.resnum, 0) << "no resource list: no resources";
    EXPECT_EQ(g[0].resinfo.presmap, nullptr);
    EXPECT_STREQ(g[1].grpname, "gb");
    EXPECT_STREQ(g[1].comment, "group b");
    // The type before the @ is dropped and plays no part in the order: execa sorts before fipb.
    // fipb takes its comment from its definition under resource/fip.
    ASSERT_EQ(g[1].resinfo.resnum, 2);
    EXPECT_STREQ(g[1].resinfo.presmap[0].resname, "execa");
    EXPECT_STREQ(g[1].resinfo.presmap[0].comment, "");
    EXPECT_STREQ(g[1].resinfo.presmap[1].resname, "fipb");
    EXPECT_STREQ(g[1].resinfo.presmap[1].comment, "floating");

    ASSERT_EQ(info_.monitorinfo.num, 2);
    EXPECT_STREQ(info_.monitorinfo.pmonitormap[0].monitorname, "fipw1");
    EXPECT_STREQ(info_.monitorinfo.pmonitormap[1].monitorname, "ipw1");
    EXPECT_STREQ(info_.monitorinfo.pmonitormap[1].comment, "ping it");
    EXPECT_EQ(info_.norecovery, 1);

    // Freed here to look at what remains; the counts outlive the tables, so a count alone does not
    // prove that there is a table behind it.
    freeConfInfo(&info_);
    EXPECT_EQ(info_.srverinfo.pservermap, nullptr);
    EXPECT_EQ(info_.grpinfo.pgrpmap, nullptr);
    EXPECT_EQ(info_.grpinfo.groupnum, 2) << "the counts stay";
}

// Network partitions, groups, monitors, forced stop and the rm setting may all be absent: the
// counts stay 0, the call still succeeds, and the forced-stop environment reads "disabled".
TEST_F(NameTables, OptionalKindsMayBeMissing) {
    ASSERT_EQ(gather(kMinimalConfig), 0);
    EXPECT_EQ(info_.srverinfo.num, 1);
    EXPECT_EQ(info_.hbinfo.num, 1);
    EXPECT_STREQ(info_.hbinfo.planhbmap[0].comment, "LAN Heartbeat");
    EXPECT_EQ(info_.npinfo.num, 0);
    EXPECT_EQ(info_.grpinfo.groupnum, 0);
    EXPECT_EQ(info_.monitorinfo.num, 0);
    EXPECT_STREQ(info_.fstinfo.env, "disabled");
    EXPECT_STREQ(info_.fstinfo.fstname, "") << "not read while disabled";
    EXPECT_EQ(info_.norecovery, 0);
}

// Each case lacks one thing. A missing setting gives 0x3000004, an empty types entry 0x3000040 and
// an empty resource list 0x3000043. The server count shows how far the pass got: a server without
// its priority is not counted, while one read before a heartbeat failure is.
TEST_F(NameTables, FailuresOfRequiredSettings) {
    const std::string servers = "<server name=\"s1\"><priority>0</priority></server>";
    const std::string hb = "<heartbeat><types name=\"lanhb\"/><lanhb name=\"l1\"><priority>0</priority></lanhb></heartbeat>";
    const struct {
        const char *what;
        std::string config;
        int want;
        int servers;  // servers counted afterwards
    } cases[] = {
        {"no heartbeat types", servers, 0x3000004, 1},
        {"heartbeat types without a type", servers + "<heartbeat><types/></heartbeat>", 0x3000040, 1},
        {"no server", hb, 0x3000004, 0},
        {"server without priority", "<server name=\"s1\"/>" + hb, 0x3000004, 0},
        {"heartbeat without priority",
         servers + "<heartbeat><types name=\"lanhb\"/><lanhb name=\"l1\"/></heartbeat>", 0x3000004, 1},
        {"forced stop without its name", servers + hb + "<forcestop><env>aws</env><comment>c</comment></forcestop>",
         0x3000004, 1},
        {"group with an empty resource list", servers + hb + "<group name=\"g\"><resource/></group>", 0x3000043, 1},
    };
    for (const auto &c : cases) {
        // Fresh tables for each case, so no count is carried over from the case before.
        CONF_NAME_INFO info{};
        tree_.write_config(c.config);
        ASSERT_EQ(xmlinit(), 0) << c.what;
        ASSERT_EQ(mallocConfInfo(&info), 0);
        EXPECT_EQ(getConfInfo(&info), c.want) << c.what;
        EXPECT_EQ(info.srverinfo.num, c.servers) << c.what;
        // Holds for the last case as well: a group whose resource list fails is not counted.
        EXPECT_EQ(info.grpinfo.groupnum, 0) << c.what;
        freeConfInfo(&info);
        // Closes this case's configuration, so that the next xmlinit reads the newly written one.
        EXPECT_EQ(xmlend(), 0);
    }
}

TEST_F(NameTables, NoTableGoesPastItsMaximum) {
    // Full configuration: 2 servers, 2 heartbeat resources (one per type),
    // 2 network-partition resources, 2 groups, 2 monitors.
    const struct {
        const char *what;
        // Points at the global maximum itself, so one loop can lower each of the five in turn and
        // put it back.
        int *max;
        int value;
    } cases[] = {
        {"servers", &srvmaxnum, 1},
        {"heartbeat resources", &hbrmaxnum, 1},
        {"network-partition resources", &nprmaxnum, 1},
        {"groups", &grpmaxnum, 1},
        {"monitors", &monmaxnum, 1},
        {"servers, none allowed", &srvmaxnum, 0},
    };
    // Loaded once for all cases; only the maxima change between them.
    tree_.write_config(kFullConfig);
    ASSERT_EQ(xmlinit(), 0);
    for (const auto &c : cases) {
        const int keep = *c.max;
        *c.max = c.value;
        // Allocated after the maximum was lowered, so the tables are made under the same limit
        // that getConfInfo then checks.
        CONF_NAME_INFO info{};
        ASSERT_EQ(mallocConfInfo(&info), 0);
        // Every table reports the same code, 0x30000ff, so which one overflowed can only be told
        // from the log.
        EXPECT_EQ(getConfInfo(&info), 0x3000000 | 255) << c.what;
        // Counts never pass the maximum (the sanitizer sees any write beyond).
        EXPECT_LE(info.srverinfo.num, srvmaxnum) << c.what;
        // Only upper bounds are checked, since how many entries the other tables hold when the
        // pass fails is not fixed here.
        EXPECT_LE(info.hbinfo.num, hbrmaxnum) << c.what;
        EXPECT_LE(info.npinfo.num, nprmaxnum) << c.what;
        EXPECT_LE(info.grpinfo.groupnum, grpmaxnum) << c.what;
        EXPECT_LE(info.monitorinfo.num, monmaxnum) << c.what;
        freeConfInfo(&info);
        *c.max = keep;
    }
    const auto texts = vtq::test::log_texts(tree_, "stattest");
    bool logged = false;
    // Searches all records, because the other cases log too. The text belongs to the first case: 2
    // configured servers against a maximum of 1.
    for (const auto &t : texts) logged = logged || t == "/root/server: 2 servers over the maximum 1.";
    EXPECT_TRUE(logged);

    // Exactly at the maximum is fine.
    srvmaxnum = hbrmaxnum = nprmaxnum = grpmaxnum = monmaxnum = 2;
    // The last xmlinit is still in force, so the same configuration with two of each kind now
    // fills every table to its end and must succeed.
    ASSERT_EQ(mallocConfInfo(&info_), 0);
    EXPECT_EQ(getConfInfo(&info_), 0);
}

// "fip@f1@x" splits into type fip and name f1, and the comment "one" is found under that type and
// name. "bare" names no type, so it gets no comment. The tables are not sorted here, hence f1
// before bare.
TEST_F(NameTables, ResourceEntries) {
    const std::string base = std::string(kMinimalConfig) +
                              "<group name=\"g\"><resource name=\"fip@f1@x\"/><resource name=\"bare\"/></group>"
                              "<resource><fip name=\"f1\"><comment>one</comment></fip></resource>";
    ASSERT_EQ(gather(base), 0);
    ASSERT_EQ(info_.grpinfo.groupnum, 1);
    const RESOURCE_INFO &r = info_.grpinfo.pgrpmap[0].resinfo;
    ASSERT_EQ(r.resnum, 2);
    EXPECT_STREQ(r.presmap[0].resname, "f1") << "the name ends at a further @";
    EXPECT_STREQ(r.presmap[0].comment, "one");
    EXPECT_STREQ(r.presmap[1].resname, "bare") << "an entry without a type is its own name";
    EXPECT_STREQ(r.presmap[1].comment, "");
}

TEST_F(NameTables, NameComparators) {
    char names[3][256] = {"b", "a", "ab"};
    // The comparator gets whole 256-byte entries, the element size given to qsort. A name that is
    // the start of another comes first: a before ab.
    std::qsort(names, 3, 256, sortvtqname);
    EXPECT_STREQ(names[0], "a");
    EXPECT_STREQ(names[1], "ab");
    EXPECT_STREQ(names[2], "b");
    SERVER_MAP_INFO x{}, y{};
    x.priority = 3;
    y.priority = -1;
    // The result is the sign and not the difference: 3 against -1 gives 1, not 4. Equal priorities
    // give 0.
    EXPECT_EQ(sortvtqSername(&x, &y), 1);
    EXPECT_EQ(sortvtqSername(&y, &x), -1);
    EXPECT_EQ(sortvtqSername(&x, &x), 0);
}

}  // namespace
