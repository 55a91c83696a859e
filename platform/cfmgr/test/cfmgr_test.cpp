// The configuration checker on configuration fixtures in a throw-away
// install tree: the rows of cfchk_result.csv read back the way vtqcfchk
// reads them (fields are the runs between ',' and '"'), the call results,
// and the configuration library's state around the calls.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vtq_testtree.h"
#include "vtqcfmgr.h"
#include "vtqxml.h"

namespace {

namespace fs = std::filesystem;
using vtq::test::InstallTree;

using Row = std::vector<std::string>;

// Fields as vtqcfchk takes them: maximal runs of characters other than ','
// and '"'.
Row fields(const std::string &line) {
    Row out;
    std::string cur;
    for (char c : line) {
        if (c == ',' || c == '"') {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

std::vector<Row> rows(const std::string &file) {
    std::vector<Row> out;
    std::ifstream in(file);
    for (std::string l; std::getline(in, l);) out.push_back(fields(l));
    return out;
}

// The rows vtqcfchk prints: field 0 "0".
std::vector<Row> findings(const std::string &file) {
    std::vector<Row> out;
    for (auto &r : rows(file))
        if (!r.empty() && r[0] == "0") out.push_back(r);
    return out;
}

const std::string kServers = "<server name=\"s1\"><priority>0</priority></server>"
                             "<server name=\"s2\"><priority>1</priority></server>";
const std::string kHeartbeat = "<heartbeat><types name=\"lankhb\"/><lankhb name=\"lankhb1\"/></heartbeat>";
const std::string kTimeout = "<cluster><heartbeat><timeout>30000</timeout></heartbeat></cluster>";
const std::string kResources = "<resource><types name=\"fip\"/><fip name=\"fip1\"/>"
                               "<types name=\"exec\"/><exec name=\"exec1\"/></resource>";
const std::string kGroup = "<group name=\"g1\"><resource name=\"fip@fip1\"/><resource name=\"exec@exec1\"/></group>";
const std::string kMonitor = "<monitor><types name=\"ipw\"/><ipw name=\"ipw1\"/></monitor>";

class CfMgr : public ::testing::Test {
protected:
    void SetUp() override {
        out_ = tree_.path("out");
        fs::create_directories(out_);
    }
    void TearDown() override {
        cfmgr_term("cfchk");
        while (xmllib_term() == 0) {
        }
    }
    std::string all_path() const { return "<all><path>" + tree_.dir() + "</path></all>"; }
    std::string valid() const { return all_path() + kTimeout + kServers + kHeartbeat + kResources + kGroup + kMonitor; }
    std::string result() const { return out_ + "/" CFMGR_RESULT_FILE; }

    // One whole check of the current configuration `body`.
    std::vector<Row> check(const std::string &body) {
        tree_.write_config(body);
        EXPECT_EQ(cfmgr_init("cfchk"), 0);
        EXPECT_EQ(cfmgr_check_validation(nullptr, out_.c_str()), 0);
        EXPECT_EQ(cfmgr_term("cfchk"), 0);
        return findings(result());
    }

    InstallTree tree_;
    std::string out_;
};

TEST_F(CfMgr, AValidConfigurationHasNoFindingAndItsTotals) {
    EXPECT_TRUE(check(valid()).empty());
    auto all = rows(result());
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0], (Row{"#kind", "target", "code", "message", "detail"}));
    EXPECT_EQ(all[1], (Row{"1", "total", "0", "findings",
                           "servers=2 groups=1 resources=2 monitors=1 heartbeats=1"}));
    // Nothing but the result is left in the folder.
    int files = 0;
    for (const auto &e : fs::directory_iterator(out_)) {
        (void)e;
        ++files;
    }
    EXPECT_EQ(files, 1);
}

TEST_F(CfMgr, EachCheckFindsItsFault) {
    const std::string base = all_path() + kTimeout + kHeartbeat + kResources + kMonitor;
    // The table limits of policy "all" overridden in the configuration.
    auto limits = [&](const std::string &num) {
        return "<all><path>" + tree_.dir() + "</path><num>" + num + "</num></all>" + kTimeout + kHeartbeat +
               kResources + kMonitor + kServers + kGroup;
    };
    struct Case {
        std::string name, body;
        Row row;
    } cases[] = {
        {"priority missing",
         base + kGroup + "<server name=\"s1\"><priority>0</priority></server><server name=\"s2\"/>",
         {"0", "server@s2", "101", "priority is not set", "-"}},
        {"priority too high",
         base + kGroup + "<server name=\"s1\"><priority>0</priority></server><server name=\"s2\"><priority>2</priority></server>",
         {"0", "server@s2", "102", "priority is not from 0 to the number of servers - 1", "priority=2 servers=2"}},
        {"priority negative",
         base + kGroup + "<server name=\"s1\"><priority>-1</priority></server><server name=\"s2\"><priority>1</priority></server>",
         {"0", "server@s1", "102", "priority is not from 0 to the number of servers - 1", "priority=-1 servers=2"}},
        {"priority not a number",
         base + kGroup + "<server name=\"s1\"><priority>zero</priority></server><server name=\"s2\"><priority>1</priority></server>",
         {"0", "server@s1", "102", "priority is not from 0 to the number of servers - 1", "priority=result 9 servers=2"}},
        {"priority twice",
         base + kGroup + "<server name=\"s1\"><priority>1</priority></server><server name=\"s2\"><priority>1</priority></server>",
         {"0", "server@s2", "103", "priority is used by another server", "priority=1 server@s1"}},
        {"no server", base + kGroup, {"0", "server", "104", "no server is configured", "servers=0"}},
        {"install path missing",
         kTimeout + kServers + kHeartbeat + kResources + kGroup,
         {"0", "/root/all/path", "201", "install path is not set", "result=4"}},
        {"install path empty",
         "<all><path></path></all>" + kTimeout + kServers + kHeartbeat + kResources + kGroup,
         {"0", "/root/all/path", "201", "install path is not set", "empty"}},
        {"no heartbeat resource",
         all_path() + kTimeout + kServers + kResources + kGroup + "<heartbeat><types name=\"lankhb\"/></heartbeat>",
         {"0", "heartbeat", "301", "no heartbeat resource is configured", "-"}},
        {"no heartbeat time-out",
         all_path() + kServers + kHeartbeat + kResources + kGroup,
         {"0", "/root/cluster/heartbeat/timeout", "302", "heartbeat timeout is not set", "result=4"}},
        {"entry without @",
         base + kServers + "<group name=\"g1\"><resource name=\"fip1\"/></group>",
         {"0", "group@g1", "401", "resource entry is not type@name", "entry=fip1"}},
        {"entry with an empty name",
         base + kServers + "<group name=\"g1\"><resource name=\"fip@\"/></group>",
         {"0", "group@g1", "401", "resource entry is not type@name", "entry=fip@"}},
        {"entry naming no resource",
         base + kServers + "<group name=\"g1\"><resource name=\"fip@fip2\"/></group>",
         {"0", "group@g1", "402", "resource is not configured", "entry=fip@fip2"}},
        {"entry of an unknown type",
         base + kServers + "<group name=\"g1\"><resource name=\"disk@fip1\"/></group>",
         {"0", "group@g1", "402", "resource is not configured", "entry=disk@fip1"}},
        {"more groups than the limit",
         limits("<group>0</group>"),
         {"0", "group", "501", "more group entries than /root/all/num/group", "count=1 limit=0"}},
        {"more resources than the limit",
         limits("<resource>1</resource>"),
         {"0", "resource", "501", "more resource entries than /root/all/num/resource", "count=2 limit=1"}},
        {"a limit that is no number",
         limits("<monitor>many</monitor>"),
         {"0", "/root/all/num/monitor", "502", "table limit cannot be read", "result=9"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto f = check(c.body);
        ASSERT_EQ(f.size(), 1u) << testing::PrintToString(f);
        EXPECT_EQ(f[0], c.row);
    }
}

TEST_F(CfMgr, SeparatorsInsideValuesNeverSplitAField) {
    auto f = check(all_path() + kTimeout + kHeartbeat + kResources +
                   "<server name=\"a,b\"><priority>0</priority></server>"
                   "<server name=\"c&quot;d\"><priority>0</priority></server>"
                   "<group name=\"g,1\"><resource name=\"fip@x,y\"/></group>");
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0], (Row{"0", "server@c_d", "103", "priority is used by another server", "priority=0 server@a_b"}));
    EXPECT_EQ(f[1], (Row{"0", "group@g_1", "402", "resource is not configured", "entry=fip@x_y"}));
}

TEST_F(CfMgr, AGivenFileIsCheckedAndBecomesCurrent) {
    tree_.write_config(valid());
    tree_.write_file("other.conf", "<?xml version=\"1.0\"?><root>" + all_path() + kServers + kResources +
                                       "<marker>other</marker></root>");
    ASSERT_EQ(xmllib_init("cfchk"), 0);
    ASSERT_EQ(xmllib_load_config(), 0);
    ASSERT_EQ(cfmgr_init("cfchk"), 0);
    ASSERT_EQ(cfmgr_check_validation(tree_.path("other.conf").c_str(), out_.c_str()), 0);
    ASSERT_EQ(cfmgr_term("cfchk"), 0);
    auto f = findings(result());
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0][1], "heartbeat");
    EXPECT_EQ(f[1][1], "/root/cluster/heartbeat/timeout");
    // The caller's start and load stay; the file is the current configuration.
    char buf[32];
    int size = sizeof buf;
    ASSERT_EQ(xmllib_get_value("/root/marker", VTQ_XMLTYPE_STRING, buf, &size), 0);
    EXPECT_STREQ(buf, "other");
    EXPECT_EQ(xmllib_unload_config(), 0);
    EXPECT_EQ(xmllib_term(), 0);
}

TEST_F(CfMgr, CallResults) {
    tree_.write_config(valid());
    EXPECT_EQ(cfmgr_check_validation(nullptr, out_.c_str()), CFMGR_ERR_STATE);  // not started
    EXPECT_EQ(cfmgr_init(nullptr), CFMGR_ERR_PARAM);
    EXPECT_EQ(cfmgr_init(""), CFMGR_ERR_PARAM);
    ASSERT_EQ(cfmgr_init("cfchk"), 0);
    EXPECT_EQ(cfmgr_init("cfchk"), CFMGR_ERR_STATE);
    EXPECT_EQ(cfmgr_check_validation(nullptr, nullptr), CFMGR_ERR_PARAM);
    EXPECT_EQ(cfmgr_check_validation(nullptr, tree_.path("nosuch").c_str()), CFMGR_ERR_WRITE);
    EXPECT_EQ(cfmgr_check_validation(tree_.path("nosuch.conf").c_str(), out_.c_str()), CFMGR_ERR_LOAD);
    tree_.write_file("bad.conf", "<root><unclosed></root>");
    EXPECT_EQ(cfmgr_check_validation(tree_.path("bad.conf").c_str(), out_.c_str()), CFMGR_ERR_LOAD);
    EXPECT_FALSE(fs::exists(result()));

    // An old result is replaced whole.
    tree_.write_file("out/" CFMGR_RESULT_FILE, std::string(10000, 'x'));
    EXPECT_EQ(cfmgr_check_validation(nullptr, out_.c_str()), 0);
    EXPECT_EQ(rows(result()).size(), 2u);
    EXPECT_EQ(cfmgr_term("other"), CFMGR_ERR_STATE);
    EXPECT_EQ(cfmgr_term("cfchk"), 0);
    EXPECT_EQ(cfmgr_term("cfchk"), CFMGR_ERR_STATE);
    EXPECT_EQ(cfmgr_check_validation(nullptr, out_.c_str()), CFMGR_ERR_STATE);
    // Nothing of the checker's start stays behind.
    EXPECT_EQ(xmllib_term(), VTQ_XMLERR_NOT_INIT);

    // No configuration to check.
    fs::remove(tree_.path("etc/vtq.conf"));
    ASSERT_EQ(cfmgr_init("cfchk"), 0);
    EXPECT_EQ(cfmgr_check_validation(nullptr, out_.c_str()), CFMGR_ERR_LOAD);
    EXPECT_EQ(cfmgr_term("cfchk"), 0);

    // The trace log cannot be opened: the start fails and leaves nothing started.
    fs::remove_all(tree_.path("log"));
    tree_.write_file("log", "not a folder");
    EXPECT_EQ(cfmgr_init("cfchk"), CFMGR_ERR_INIT);
    EXPECT_EQ(xmllib_term(), VTQ_XMLERR_NOT_INIT);
    EXPECT_EQ(cfmgr_term("cfchk"), CFMGR_ERR_STATE);
}

TEST_F(CfMgr, TheTraceLogTellsWhatWasChecked) {
    check(all_path() + kTimeout + kHeartbeat + kResources + kGroup +
          "<server name=\"s1\"><priority>0</priority></server><server name=\"s%n\"/>");
    std::string log = tree_.read_file("log/cfmgr.log");
    EXPECT_NE(log.find("finding 101: server@s%n: priority is not set ()"), std::string::npos) << log;
    EXPECT_NE(log.find("checked: servers=2 groups=1 resources=2 monitors=0 heartbeats=1 nps=0"), std::string::npos);
    EXPECT_NE(log.find(CFMGR_RESULT_FILE " written."), std::string::npos);
}

}  // namespace
