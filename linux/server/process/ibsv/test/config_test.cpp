// The configuration access layer, the enumerations and the dependency order
// over real configuration and policy files, with the daemon's real log.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "log_records.h"
#include "rc_api.h"
#include "rc_depend.h"
#include "rc_gmint.h"
#include "rc_trace.h"
#include "vtq_testtree.h"
#include "vtqxml.h"

namespace {

using vtq::test::InstallTree;

// A cluster used by most cases: three servers listed with priority ids
// 2, 0, 1; groups, resources, monitors, heartbeats, a resolution, a server
// group and an exclusion rule.
const char *const kCluster = R"(
<server name="s1"><priority>2</priority><comment>first listed</comment></server>
<server name="s2"><priority>0</priority></server>
<server name="s3"><priority>1</priority></server>
<group name="g2"><type>failover</type><resource name="fip@fip1"/><resource name="exec@exec1"/></group>
<group name="g1"><type>virtualmachine</type><comment>grp one</comment></group>
<group name="gnotype"/>
<resource>
  <types name="fip"/><types name="exec"/><types name="disk"/>
  <fip name="fip1"><type>fip</type><comment>floating</comment></fip>
  <exec name="exec1"/><exec name="orphan"/>
  <disk name="fip1"/>
</resource>
<monitor>
  <types name="empty"/><types name="psw"/><types name="ipw"/>
  <psw name="m2"/><psw name="m1"/><ipw name="ip1"/>
</monitor>
<heartbeat><types name="lankhb"/><lankhb name="hb1"/></heartbeat>
<networkpartition><types name="pingnp"/><pingnp name="np1"/></networkpartition>
<servergroup name="sg1"><policy name="s3"><order>0</order></policy><policy name="s1"><order>2</order></policy></servergroup>
<xclrule name="x1"><order>4</order></xclrule>
<xclrule name="x2"/>
)";

// gtest builds a new fixture object for each case, so each case starts from its own install tree
// with kCluster loaded. Cases that need another cluster call reload() in their body; TearDown()
// then releases whichever configuration is current.
class IbsvConfig : public ::testing::Test {
protected:
    void SetUp() override { load(kCluster); }
    void TearDown() override { unload(); }

    // The file has to be on disk before xmllib_load_config() runs, and the log settings are put in
    // front of the body so that a case supplies only cluster elements. loaded_ is set last, so
    // unload() acts only after all three steps have passed.
    void load(const std::string &body) {
        tree_.write_config("<ibsv><log><level>63</level><size>4000000</size></log></ibsv>" + body);
        ASSERT_EQ(xmllib_init("VTQ_TYPE_IBSV"), 0);
        ASSERT_EQ(xmllib_load_config(), 0);
        ASSERT_EQ(rc_trace_open_forib(), 0);
        loaded_ = true;
    }
    // Closes in the reverse order of load(): the log first, then the configuration, then the
    // library. The flag makes a second call do nothing.
    void unload() {
        if (!loaded_) return;
        rc_trace_close_forib();
        xmllib_unload_config();
        xmllib_term();
        loaded_ = false;
    }
    // The log file is removed while the log is closed, between unload() and load(). A case that
    // searches the log after this finds only what was written since the new load, not texts left
    // by the previous configuration.
    void reload(const std::string &body) {
        unload();
        std::remove(tree_.path("log/ibsv.log").c_str());
        load(body);
    }
    std::vector<std::string> log() const { return ibsvtest::log_texts(tree_); }
    // Compares the whole text of a record, so a message with anything added at its end does not
    // match. Use logged_prefix() when the tail varies.
    bool logged(const std::string &text) const {
        for (auto &t : log())
            if (t == text) return true;
        return false;
    }

    // rfind() with position 0 can only match at the very start of the text, so this tests a prefix
    // and not a substring. It serves messages whose tail is not fixed, such as a name holding a
    // newline or a failure followed by details.
    bool logged_prefix(const std::string &text) const {
        for (auto &t : log())
            if (t.rfind(text, 0) == 0) return true;
        return false;
    }

    // Destroyed with the fixture, after TearDown(), so the tree outlives the open log and the
    // loaded configuration.
    InstallTree tree_;
    bool loaded_ = false;
};

// ---- name checks ------------------------------------------------------------------

TEST_F(IbsvConfig, TypedNameChecks) {
    // The strings sit on both sides of each length limit. 31 bytes pass the length check and fail
    // only as unknown names, while 32 bytes are refused as too long; for servers the same border
    // lies between 255 and 256.
    const std::string n31(31, 'n'), n32(32, 'n'), s255(255, 's'), s256(256, 's');
    struct Case {
        const char *what;
        int (*fn)(const char *, char *);
        std::string name;
        int ret;
        std::string type;  // type answered on success
        std::string line;  // level-1 text on failure
    };
    // Resource checks take a third argument for the group. This lambda captures nothing, so it
    // converts to the plain function pointer the table holds, and it passes no group buffer.
    auto rsc = [](const char *n, char *t) { return rc_gmint_chgrsctype(n, t, nullptr); };
    // The "orphan" row shows that the group search runs even though no group buffer is passed: the
    // name and type are found, yet the check ends in RC_ERROR_XML because no group lists the
    // resource. The "ip1" row shows that a listed type without names does not stop the search.
    const Case cases[] = {
        {"monitor of the second listed type", rc_gmint_chgmontype, "m1", 0, "psw", ""},
        {"monitor of a type after one without names", rc_gmint_chgmontype, "ip1", 0, "ipw", ""},
        {"monitor name in another case", rc_gmint_chgmontype, "M1", RC_ERROR_NAME, "", "monitor name is invalid. (M1)"},
        {"monitor name of 31 bytes, not configured", rc_gmint_chgmontype, n31, RC_ERROR_NAME, "",
         "monitor name is invalid. (" + n31 + ")"},
        {"monitor name of 32 bytes", rc_gmint_chgmontype, n32, RC_ERROR_NAME, "",
         "monitor name is too long. (" + n32 + ")"},
        {"monitor name with a slash", rc_gmint_chgmontype, "psw/m1", RC_ERROR_NAME, "",
         "monitor name is invalid. (psw/m1)"},
        {"heartbeat", rc_gmint_chgictype, "hb1", 0, "lankhb", ""},
        {"heartbeat name of 32 bytes", rc_gmint_chgictype, n32, RC_ERROR_NAME, "",
         "interconnect name is too long. (" + n32 + ")"},
        {"resolution", rc_gmint_chgnptype, "np1", 0, "pingnp", ""},
        {"resolution with a control character", rc_gmint_chgnptype, "np\n1", RC_ERROR_NAME, "",
         "resolution name is invalid. (np"},  // the log shows the rest in its own way
        {"resource listed under two types: the first wins", rsc, "fip1", 0, "fip", ""},
        {"resource in no group", rsc, "orphan", RC_ERROR_XML, "",
         "resource name is not found.(rsc:orphan,type:exec)"},
        {"resource name with an at sign", rsc, "fip@fip1", RC_ERROR_NAME, "", "resource name is invalid. (fip@fip1)"},
        {"server name of 255 bytes passes the length check", rc_gmint_chgsrvtype, s255, RC_ERROR_NAME, "",
         "server name is invalid. (" + s255 + ")"},
        {"server name of 256 bytes", rc_gmint_chgsrvtype, s256, RC_ERROR_NAME, "",
         "server name is too long. (" + s256 + ")"},
        {"server", rc_gmint_chgsrvtype, "s3", 0, "", ""},
        {"group", rc_gmint_chggrptype, "g1", 0, "virtualmachine", ""},
        {"group without a type", rc_gmint_chggrptype, "gnotype", 0, "", ""},
        {"group name of 32 bytes", rc_gmint_chggrptype, n32, RC_ERROR_NAME, "",
         "group name is too long. (" + n32 + ")"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh load for each row empties the log, so a message written for an earlier row
        // cannot satisfy this one.
        reload(kCluster);
        char type[32];
        // The filler makes an untouched buffer visible. The "server" and untyped group rows expect
        // an empty string, which holds only if the check itself writes the terminating NUL.
        std::memset(type, 'x', sizeof type);
        EXPECT_EQ(c.fn(c.name.c_str(), type), c.ret);
        if (c.ret == 0) {
            EXPECT_EQ(std::string(type), c.type);
        } else {
            // A prefix match is needed for the "np\n1" row, whose expected text stops before the
            // newline.
            EXPECT_TRUE(logged_prefix(c.line)) << c.line;
        }
    }
}

// The group is not part of the resource's own element. It comes from the group entry "exec@exec1",
// which kCluster lists under g2.
TEST_F(IbsvConfig, ResourceCheckTellsItsGroup) {
    char type[32] = "", grp[32] = "";
    EXPECT_EQ(rc_gmint_chgrsctype("exec1", type, grp), 0);
    EXPECT_STREQ(type, "exec");
    EXPECT_STREQ(grp, "g2");
}

// Whether a resource may start on a server: its own policy list, read from
// the configuration as it is now on disk (the file changes after the load).
TEST_F(IbsvConfig, ResourceStartPolicyIsReadAfreshFromTheConfiguration) {
    // SetUp() has already loaded kCluster, where fip1 has no policy, and nothing is reloaded here.
    // An answer from the loaded copy would let fip1 start on s1; the table expects 0, so the check
    // has to read the file again.
    tree_.write_config(std::string("<ibsv><log><level>63</level><size>4000000</size></log></ibsv>") + R"(
<server name="s1"/><server name="s2"/><server name="s3"/>
<resource>
  <types name="fip"/><types name="disk"/>
  <fip name="fip1"><policy name="s2"/><policy name="s3"/></fip>
  <fip name="fip2"/>
  <disk name="fip1"><policy name="s1"/></disk>
  <disk name="d0"><policy/></disk>
</resource>)");
    // An absent or empty policy means no restriction, so the answer is 1 even for a resource that
    // does not exist. Once a policy names at least one server, only the listed names get 1. Names
    // holding '/' or '@' and an empty server name are refused as parameters.
    struct Case {
        const char *rsc, *type, *srv;
        int ret, startable;
    } cases[] = {
        {"fip1", "fip", "s2", 0, 1},
        {"fip1", "fip", "s3", 0, 1},
        {"fip1", "fip", "s1", 0, 0},   // not listed
        {"fip1", "fip", "S2", 0, 0},   // names compare exactly
        {"fip1", "disk", "s1", 0, 1},  // the type picks the resource
        {"fip1", "disk", "s2", 0, 0},
        {"fip2", "fip", "s1", 0, 1},   // no policy: every server of the group
        {"d0", "disk", "s3", 0, 1},    // an empty policy lists no server either
        {"nosuch", "fip", "s1", 0, 1},
        {"fip1/policy@s2/..", "fip", "s1", RC_ERROR_PARAM, -7},  // never a path of its own
        {"fip1", "fip@x", "s1", RC_ERROR_PARAM, -7},
        {"fip1", "fip", "", RC_ERROR_PARAM, -7},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.rsc) + " " + c.type + " " + c.srv);
        // -7 is neither of the two answers, so the error rows can show that the output is left
        // unwritten when the call fails.
        int startable = -7;
        EXPECT_EQ(rc_gmint_checkrsc_policy(c.rsc, c.type, c.srv, &startable), c.ret);
        EXPECT_EQ(startable, c.startable);
    }
    EXPECT_TRUE(logged("policy is all servers startable by the group."));
    EXPECT_TRUE(logged_prefix("invalid parameter. (rsc:fip1/policy@s2/..,type:fip,srv:s1)"));
    int startable = 0;
    // Neither the output pointer nor the resource name may be null; both are reported by return
    // code.
    EXPECT_EQ(rc_gmint_checkrsc_policy("fip1", "fip", "s1", nullptr), RC_ERROR_PARAM);
    EXPECT_EQ(rc_gmint_checkrsc_policy(nullptr, "fip", "s1", &startable), RC_ERROR_PARAM);

    // a configuration that can no longer be read is a failure, not an answer
    tree_.write_config("<ibsv><unclosed>");
    startable = -7;
    // Callers must look at the return code first. A broken file gives RC_ERROR_XML and leaves the
    // output as it was, so it cannot be mistaken for 0, "may not start here".
    EXPECT_EQ(rc_gmint_checkrsc_policy("fip1", "fip", "s1", &startable), RC_ERROR_XML);
    EXPECT_EQ(startable, -7);
    EXPECT_TRUE(logged_prefix("xmllib_reload_config() failed("));
}

// With no monitor element there is no type list to read. That counts as "no such name" and not as
// a read failure, so the caller gets RC_ERROR_NAME. The null second argument shows that the type
// buffer is optional, while a null name is an error with its own message.
TEST_F(IbsvConfig, ClusterWithoutMonitorsAnswersInvalidNameNotAConfigurationFailure) {
    reload("<server name=\"s1\"><priority>0</priority></server>");
    EXPECT_EQ(rc_gmint_chgmontype("m1", nullptr), RC_ERROR_NAME);
    EXPECT_TRUE(logged("monitor name is invalid. (m1)"));
    EXPECT_EQ(rc_gmint_chgmontype(nullptr, nullptr), RC_ERROR_NAME);
    EXPECT_TRUE(logged("monitor name is NULL."));
}

// The old way of finding an object: list every type, then every name of each
// type, and take the first type whose list holds the name.
std::vector<std::string> listing(const std::string &path, int &rc) {
    // Works in two calls: the first passes no buffer and is expected to answer
    // VTQ_XMLERR_NOTENOUGH_SIZE with the size needed, the second fills the buffer. Any other first
    // answer, such as a missing path, goes back through rc with an empty list. Names lie in fixed
    // slots of VTQ_XML_ENUM_SLOT bytes, so the loop steps by slot and not by string length.
    std::vector<std::string> out;
    int size = 0;
    rc = xmllib_enum_value(path.c_str(), nullptr, &size);
    if (rc != VTQ_XMLERR_NOTENOUGH_SIZE) return out;
    std::vector<char> buf(static_cast<size_t>(size) + 1);
    rc = xmllib_enum_value(path.c_str(), buf.data(), &size);
    for (int off = 0; rc == 0 && off < size; off += VTQ_XML_ENUM_SLOT) out.emplace_back(buf.data() + off);
    return out;
}

// Serves as the reference for the direct lookups. A missing type list means an unknown name, while
// any other read error becomes RC_ERROR_XML. The type is written only when the name is found.
int listed_type(const std::string &root, const std::string &name, std::string &type) {
    int rc = 0;
    auto types = listing(root + "/types", rc);
    if (rc == VTQ_XMLERR_NOTEXIST_PATH) return RC_ERROR_NAME;
    if (rc != 0) return RC_ERROR_XML;
    for (const auto &t : types) {
        auto names = listing(root + "/" + t, rc);
        // A type may be listed without having a single named object; the search has to go on with
        // the next type.
        if (rc == VTQ_XMLERR_NOTEXIST_PATH) continue;
        if (rc != 0) return RC_ERROR_XML;
        for (const auto &n : names)
            if (n == name) {
                type = t;
                return 0;
            }
    }
    return RC_ERROR_NAME;
}

// Per-object checks look the name up directly; they must find exactly the
// objects the listing found: configured ones among many siblings, ones named
// only in a policy, and not the unnamed policy templates.
TEST_F(IbsvConfig, ObjectChecksFindWhatTheListingFound) {
    // Thirty exec resources, x0 to x29, give the lookup many siblings to choose from. x5 also
    // exists as a fip, and fip is listed before exec, so x5 must answer "fip" while x0 and x29
    // answer "exec".
    std::string execs, members;
    for (int i = 0; i < 30; ++i) {
        execs += "<exec name=\"x" + std::to_string(i) + "\"/>";
        members += "<resource name=\"exec@x" + std::to_string(i) + "\"/>";
    }
    // The policy supplies both kinds of entry: gw1 is a named object that exists nowhere else,
    // while userw and vm are unnamed templates whose children "polling" and "parameters" must not
    // be taken for object names.
    tree_.write_policy("objpol", R"(<monitor><types name="userw"/><types name="genw"/>
        <userw><polling/></userw><genw name="gw1"/></monitor>
        <resource><types name="vm"/><vm><parameters/></vm><disk name="d9"/></resource>)");
    reload("<group name=\"gA\"/><group name=\"gB\">" + members +
           "<resource name=\"fip@f1\"/><resource name=\"fip@x5\"/></group>"
           "<resource><types name=\"fip\"/><types name=\"exec\"/><types name=\"disk\"/>" + execs +
           "<fip name=\"f1\"/><fip name=\"x5\"/><disk/></resource>"
           "<monitor><types name=\"psw\"/><types name=\"userw\"/><types name=\"genw\"/>"
           "<psw name=\"m1\"/><userw/></monitor>");
    // Has to follow reload(), which ends and restarts the library.
    ASSERT_EQ(xmllib_load_policy("objpol"), 0);

    struct Case {
        const char *root;
        int (*fn)(const char *, char *);
        const char *name;
        int ret;
        const char *type;
    };
    auto rsc = [](const char *n, char *t) { return rc_gmint_chgrsctype(n, t, nullptr); };
    const Case cases[] = {
        {"/root/resource", rsc, "x0", 0, "exec"},
        {"/root/resource", rsc, "x29", 0, "exec"},
        {"/root/resource", rsc, "x5", 0, "fip"},        // first listed type wins
        {"/root/resource", rsc, "f1", 0, "fip"},
        {"/root/resource", rsc, "x30", RC_ERROR_NAME, ""},
        {"/root/resource", rsc, "d9", RC_ERROR_NAME, ""},  // configured disks are unnamed: no fallback
        {"/root/resource", rsc, "parameters", RC_ERROR_NAME, ""},
        {"/root/monitor", rc_gmint_chgmontype, "m1", 0, "psw"},
        {"/root/monitor", rc_gmint_chgmontype, "gw1", 0, "genw"},  // named only in the policy
        {"/root/monitor", rc_gmint_chgmontype, "polling", RC_ERROR_NAME, ""},
        {"/root/monitor", rc_gmint_chgmontype, "userw", RC_ERROR_NAME, ""},
        {"/root/monitor", rc_gmint_chgmontype, "m2", RC_ERROR_NAME, ""},
        {"/root/heartbeat", rc_gmint_chgictype, "hb1", RC_ERROR_NAME, ""},  // no heartbeat at all
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.root) + " " + c.name);
        std::string old_type;
        int old_ret = listed_type(c.root, c.name, old_type);
        // Checks the table against the listing before the direct lookup is called. A failure here
        // points at the expected values, and one further down at the lookup itself.
        ASSERT_EQ(old_ret, c.ret) << "the table disagrees with the listing";
        char type[32];
        std::memset(type, 'x', sizeof type);
        EXPECT_EQ(c.fn(c.name, type), old_ret);
        if (old_ret == 0) {
            EXPECT_EQ(std::string(type), old_type);
        }
    }
    // a resource's group is found among the members of many
    char type[32] = "", grp[32] = "";
    // gA comes first and is empty, and gB has 32 members: x0 to x29, then f1 and x5. The search
    // therefore has to pass an empty group and go deep into a long member list.
    EXPECT_EQ(rc_gmint_chgrsctype("x17", type, grp), 0);
    EXPECT_STREQ(grp, "gB");
    EXPECT_EQ(rc_gmint_chgrsctype("f1", type, grp), 0);
    EXPECT_STREQ(grp, "gB");
    xmllib_unload_policy("objpol");
}

// ---- server ids -------------------------------------------------------------------

TEST_F(IbsvConfig, ServerIdsBothWays) {
    // The id is the configured priority value and not the position in the file: s1 is listed first
    // but has id 2, and id 1 belongs to s3, listed last.
    int id = -9;
    EXPECT_EQ(rc_gmint_chgsrvid("s1", &id), 0);
    EXPECT_EQ(id, 2);
    char name[256] = "";
    EXPECT_EQ(rc_gmint_chgsrvname(1, name), 0);
    EXPECT_STREQ(name, "s3");
    EXPECT_EQ(rc_gmint_chgsrvname(-1, name), RC_ERROR_XML);
    EXPECT_TRUE(logged("id is invalid. (-1)"));
    EXPECT_EQ(rc_gmint_chgsrvid("nosuch", &id), RC_ERROR_XML);
    EXPECT_TRUE(logged("xmllib_get_value(/root/server@nosuch/priority) failed(0x4)."));
    // a name that would select another key is never looked up
    EXPECT_EQ(rc_gmint_chgsrvid("s1/priority/../x", &id), RC_ERROR_NAME);
    EXPECT_EQ(rc_gmint_chgsrvid("s1@x", &id), RC_ERROR_NAME);
}

TEST_F(IbsvConfig, ServerIdOutOfRange) {
    reload(R"(<server name="a"><priority>0</priority></server><server name="b"><priority>1</priority></server>
              <server name="c"><priority>3</priority></server>)");
    // Ids have to lie between 0 and the number of servers minus one. With three servers the
    // largest valid id is 2, so the configured 3 is refused in both directions.
    int id = 0;
    EXPECT_EQ(rc_gmint_chgsrvid("c", &id), RC_ERROR_XML);
    // The value read is stored before the range check, so the output holds 3 although the call
    // fails. Callers must not use it without testing the return code.
    EXPECT_EQ(id, 3);
    EXPECT_TRUE(logged("/root/server@c/priority is invalid. (3)"));
    char name[256];
    EXPECT_EQ(rc_gmint_chgsrvname(3, name), RC_ERROR_XML);
    EXPECT_TRUE(logged("id is invalid. (3)"));
}

TEST_F(IbsvConfig, ServerPlaceInAServerGroup) {
    // The range here is the member count of the server group, not of the cluster. sg1 has two
    // members, so only orders 0 and 1 are valid: s3 with 0 passes, and s1 with 2 fails although 2
    // is a valid id in the three-server cluster. s2 is not a member and fails at the lookup.
    int id = -1;
    EXPECT_EQ(rc_gmint_chgsrvgrp_srvid("s3", "sg1", &id), 0);
    EXPECT_EQ(id, 0);
    // order 2 of a group with two members
    EXPECT_EQ(rc_gmint_chgsrvgrp_srvid("s1", "sg1", &id), RC_ERROR_XML);
    EXPECT_TRUE(logged("/root/servergroup@sg1/policy@s1/order is invalid. (2)"));
    EXPECT_EQ(rc_gmint_chgsrvgrp_srvid("s2", "sg1", &id), RC_ERROR_XML);
    EXPECT_EQ(rc_gmint_chgsrvgrp_srvid("s3", "sg1/policy@s3", &id), RC_ERROR_NAME);
}

// ---- utilities --------------------------------------------------------------------

TEST_F(IbsvConfig, EnumValueAsADoubleNulList) {
    reload(R"(<server name="a"><priority>0</priority></server><server name="bc"><priority>1</priority></server>)");
    int size = 0;
    // Asking for the size with no buffer counts as success here, unlike xmllib_enum_value(), which
    // listing() expects to answer "not enough size". The size is 2 for "a", 3 for "bc" and 1 for
    // the closing NUL, which makes 6.
    EXPECT_EQ(rc_xmllib_enumvalue("/root/server", nullptr, &size), 0);
    EXPECT_EQ(size, 6);
    char buf[8];
    std::memset(buf, 'x', sizeof buf);
    // One byte short. The call has to fail, report the 6 bytes needed and leave the buffer alone,
    // so the caller can enlarge it and try again.
    size = 5;
    EXPECT_EQ(rc_xmllib_enumvalue("/root/server", buf, &size), VTQ_XMLERR_OTHER);
    EXPECT_EQ(size, 6);
    EXPECT_TRUE(logged("buffer is too small. (5<6)"));
    EXPECT_EQ(buf[0], 'x');
    size = 6;
    EXPECT_EQ(rc_xmllib_enumvalue("/root/server", buf, &size), 0);
    EXPECT_EQ(size, 6);
    // Both strings are built with an explicit length, since the embedded NULs would otherwise end
    // the comparison after "a". The check on the next byte shows that nothing is written past the
    // reported size.
    EXPECT_EQ(std::string(buf, 6), std::string("a\0bc\0\0", 6));
    EXPECT_EQ(buf[6], 'x');
    EXPECT_EQ(rc_xmllib_enumvalue("/root/group", nullptr, &size), VTQ_XMLERR_NOTEXIST_PATH);
}

TEST_F(IbsvConfig, ValueTableWithDefaults) {
    reload(R"(<server name="s1"><priority>0</priority><comment>a comment of some length</comment></server>)");
    // Each row describes the middle entry of a three-entry request. Type 0 is a string and type 1
    // a 4-byte integer. An integer default must be a number to its last character and fit the
    // range: leading blanks and a sign pass, "12ab" does not, and the twenty-digit value fails
    // with err=34, which is ERANGE on Linux.
    struct Case {
        const char *what;
        const char *path;
        int type;
        int size;
        const char *defv;
        int ret;
        const char *line;  // "" no failure line
    };
    const Case cases[] = {
        {"int default", "/root/nothing/here", 1, 4, "128", 0, ""},
        {"int default with blanks and sign", "/root/nothing/here", 1, 4, "  -7", 0, ""},
        {"int default with letters after the digits", "/root/nothing/here", 1, 4, "12ab", RC_ERROR_XML,
         "xmllib_get_value(/root/nothing/here) failed (strtol (src=12ab err=0))."},
        {"int default beyond 64 bits", "/root/nothing/here", 1, 4, "99999999999999999999", RC_ERROR_XML,
         "xmllib_get_value(/root/nothing/here) failed (strtol (src=99999999999999999999 err=34))."},
        {"configured string longer than its buffer", "/root/server@s1/comment", 0, 8, "", RC_ERROR_XML, ""},
        {"no default", "/root/nothing/here", 0, 8, nullptr, RC_ERROR_XML,
         "xmllib_get_value(/root/nothing/here) failed(0x4)."},
        // the library refuses the type itself (VTQ_XMLERR_OTHER)
        {"unknown buffer type", "/root/nothing/here", 7, 8, "1", RC_ERROR_XML,
         "xmllib_get_value(/root/nothing/here) failed(0xa)."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Empties the log without reloading the configuration, which all rows share. The check for
        // an empty log further down depends on this.
        std::remove(tree_.path("log/ibsv.log").c_str());
        rc_trace_close_forib();
        ASSERT_EQ(rc_trace_open_forib(), 0);
        char first[64] = "", value[64], last[64] = "untouched";
        std::memset(value, 0, sizeof value);
        // The call takes no count, so the fourth entry, left all zero, marks the end of the table.
        // Fields not set below also stay zero, which makes the last entry a string request.
        RC_XMLGETVALS rows[4] = {};
        std::strcpy(rows[0].path, "/root/server@s1/comment");
        rows[0] = {"/root/server@s1/comment", 0, first, sizeof first, nullptr};
        std::strcpy(rows[1].path, c.path);
        rows[1].type = c.type;
        rows[1].buff = value;
        rows[1].size = c.size;
        rows[1].defv = c.defv;
        // This path is not configured, so the entry can only receive its default. "changed" shows
        // that the call got past the middle entry, "untouched" that it stopped there.
        std::strcpy(rows[2].path, "/root/other");
        rows[2].buff = last;
        rows[2].size = sizeof last;
        rows[2].defv = "changed";
        EXPECT_EQ(rc_xmllib_getvalues(rows), c.ret);
        EXPECT_STREQ(first, "a comment of some length");  // rows before keep what they read
        auto errs = log();
        if (c.ret == 0) {
            EXPECT_STREQ(last, "changed");
            if (c.type == 1) {
                int v = 0;
                // The integer is written into a char buffer, so it is copied out and not read
                // through a cast pointer. atoi() skips leading blanks as well, which lets "  -7"
                // be compared as -7.
                std::memcpy(&v, value, 4);
                EXPECT_EQ(v, std::atoi(c.defv));
            }
        } else {
            EXPECT_STREQ(last, "untouched");
            if (*c.line) {
                EXPECT_TRUE(logged(c.line)) << c.line << "\n" << testing::PrintToString(errs);
            } else {
                // This is the row whose 24-character comment does not fit into 8 bytes: the
                // request fails but logs nothing. The streamed errs.front() is evaluated only when
                // the check fails, so it is not called on an empty list.
                EXPECT_TRUE(errs.empty()) << errs.front();
            }
        }
    }
}

TEST_F(IbsvConfig, NameRecords) {
    VTQ_NAME n;
    // With the record pre-filled, every field checked below must have been written by the call,
    // including the zeroed reserve bytes.
    std::memset(&n, 'x', sizeof n);
    EXPECT_EQ(rc_xmllib_getvtqname("/root/server", "s1", &n), 0);
    EXPECT_STREQ(n.name, "s1");
    EXPECT_STREQ(n.comment, "first listed");
    EXPECT_STREQ(n.type, "");
    // The priority field stays 0 for a server although s1 has priority 2 in the configuration. It
    // is filled from the order of an exclusion rule, 4 for x1, and x2 fails because it has no
    // order.
    EXPECT_EQ(n.priority, 0);
    EXPECT_EQ(std::string(n.reserve, 16), std::string(16, '\0'));
    EXPECT_EQ(rc_xmllib_getvtqname("/root/resource/fip", "fip1", &n), 0);
    EXPECT_STREQ(n.type, "fip");
    EXPECT_STREQ(n.comment, "floating");
    EXPECT_EQ(rc_xmllib_getvtqname("/root/xclrule", "x1", &n), 0);
    EXPECT_EQ(n.priority, 4);
    EXPECT_EQ(rc_xmllib_getvtqname("/root/xclrule", "x2", &n), RC_ERROR_XML);
    EXPECT_EQ(rc_xmllib_getvtqname("/root/cluster", "c", &n), RC_ERROR_OTHER);
    EXPECT_TRUE(logged("unknown error. (/root/cluster)"));
    // The same overlong group name gives RC_ERROR_XML here but RC_ERROR_NAME from
    // rc_gmint_chggrptype(), with the same message in the log.
    EXPECT_EQ(rc_xmllib_getvtqname("/root/group", std::string(32, 'g').c_str(), &n), RC_ERROR_XML);
    EXPECT_TRUE(logged("group name is too long. (" + std::string(32, 'g') + ")"));
}

TEST_F(IbsvConfig, SortComparators) {
    VTQ_NAME a{}, b{};
    std::strcpy(a.name, "B");
    std::strcpy(b.name, "a");
    EXPECT_LT(rc_xmllib_sortvtqname(&a, &b), 0);  // byte order: 'B' < 'a'
    EXPECT_EQ(rc_xmllib_sortvtqname(&a, &a), 0);
    // The comparator gets untyped pointers and looks at the leading int, so key has to stay the
    // first member. The pair -5 and 3 needs a signed comparison; taken as unsigned, -5 would sort
    // last.
    struct Md {
        int key;
        char rest[12];
    } x{-5, ""}, y{3, ""};
    EXPECT_LT(rc_xmllib_sortmdwork(&x, &y), 0);
    EXPECT_GT(rc_xmllib_sortmdwork(&y, &x), 0);
    EXPECT_EQ(rc_xmllib_sortmdwork(&x, &x), 0);
}

// ---- enumerations -------------------------------------------------------------------

struct Reply {
    int ret = -1;
    int size = 0;
    std::vector<std::string> names, types, comments;
};

// Calls a handler and decodes its reply from the documented offsets.
Reply call(PRCCTLCALLBACK fn, const void *in, int insize) {
    Reply r;
    void *out = nullptr;
    std::vector<char> buf(static_cast<const char *>(in), static_cast<const char *>(in) + insize);
    r.ret = fn(insize ? buf.data() : nullptr, insize, &out, &r.size);
    if (r.ret != 0) {
        EXPECT_EQ(out, nullptr);
        return r;
    }
    const char *p = static_cast<const char *>(out);
    unsigned num = 0;
    std::memcpy(&num, p, 4);
    // A reply is a 4-byte count followed by records of 564 bytes: the name at 0, the comment at
    // 256, the priority at 512 and the type at 532. Three records make 4 + 3 * 564 = 1696 bytes,
    // and an empty list is just the 4-byte count.
    EXPECT_EQ(static_cast<size_t>(r.size), 4 + 564u * num);
    for (unsigned i = 0; i < num; ++i) {
        const char *rec = p + 4 + 564 * i;
        r.names.emplace_back(rec);
        r.comments.emplace_back(rec + 256);
        int prio = -1;
        std::memcpy(&prio, rec + 512, 4);
        // The priority in a reply is 0 even for servers, whose ids show only in the order of the
        // records.
        EXPECT_EQ(prio, 0);
        r.types.emplace_back(rec + 532);
    }
    std::free(out);
    return r;
}

// Builds the 32-byte type field. The type may have at most 31 characters so that a NUL remains; an
// empty string asks for all types.
std::vector<char> type_in(const std::string &type) {
    std::vector<char> v(32, '\0');
    std::memcpy(v.data(), type.data(), type.size());
    return v;
}

// The request is a 32-byte type field followed by a 256-byte group name, 288 bytes together. Both
// parts are filled with NULs first, so an empty string leaves its filter unset.
std::vector<char> rsc_in(const std::string &type, const std::string &grp) {
    std::vector<char> v(288, '\0');
    std::memcpy(v.data(), type.data(), type.size());
    std::memcpy(v.data() + 32, grp.data(), grp.size());
    return v;
}

using Names = std::vector<std::string>;

// The file lists s1, s2, s3 with ids 2, 0, 1, so sorting by id gives s2, s3, s1. Neither file
// order nor name order would produce this.
TEST_F(IbsvConfig, ServersComeInPriorityIdOrder) {
    Reply r = call(rc_api_enum_srv, nullptr, 0);
    ASSERT_EQ(r.ret, 0);
    EXPECT_EQ(r.names, (Names{"s2", "s3", "s1"}));
    EXPECT_EQ(r.comments, (Names{"", "", "first listed"}));
    EXPECT_EQ(r.types, (Names{"", "", ""}));
    EXPECT_TRUE(logged("api_enum_srv ("));
    EXPECT_TRUE(logged("  [o] names[2].name: s1"));
}

// A cluster without servers is a valid, empty answer. Two servers with the same id leave no
// defined order, so the whole request fails and no partial list is returned.
TEST_F(IbsvConfig, ServerEnumerationEdges) {
    reload("<group name=\"g\"/>");
    Reply r = call(rc_api_enum_srv, nullptr, 0);
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.size, 4);
    reload(R"(<server name="a"><priority>0</priority></server><server name="b"><priority>0</priority></server>)");
    r = call(rc_api_enum_srv, nullptr, 0);
    EXPECT_EQ(r.ret, RC_ERROR_XML);
    EXPECT_TRUE(logged("id dup(0)."));
    EXPECT_TRUE(logged("  [o] retcode: 0x8000030"));
}

// Without a filter a group lacking a type is listed with an empty one. With a filter the type has
// to be known for every group, so gnotype makes the request fail. The later reload shows that
// types compare in full: "failover2" does not match "failover".
TEST_F(IbsvConfig, GroupsSortedAndFilteredByType) {
    Reply r = call(rc_api_enum_grp, type_in("").data(), 32);
    ASSERT_EQ(r.ret, 0);
    EXPECT_EQ(r.names, (Names{"g1", "g2", "gnotype"}));
    EXPECT_EQ(r.types, (Names{"virtualmachine", "failover", ""}));
    EXPECT_EQ(r.comments[0], "grp one");
    // with a filter, a group whose type is not configured fails the request
    r = call(rc_api_enum_grp, type_in("failover").data(), 32);
    EXPECT_EQ(r.ret, RC_ERROR_XML);
    EXPECT_TRUE(logged("xmllib_get_value(/root/group@gnotype/type) failed(0x4)."));
    reload(R"(<group name="b"><type>failover</type></group><group name="a"><type>failover</type></group>
              <group name="c"><type>failover2</type></group>)");
    r = call(rc_api_enum_grp, type_in("failover").data(), 32);
    ASSERT_EQ(r.ret, 0);
    EXPECT_EQ(r.names, (Names{"a", "b"}));
    // a type field without its NUL is refused before anything is read
    std::vector<char> bad(32, 'f');
    r = call(rc_api_enum_grp, bad.data(), 32);
    EXPECT_EQ(r.ret, RC_ERROR_OTHER);
}

// Names are sorted across types: ipw is listed after psw, yet ip1 comes first. The listed type
// "empty" has no monitors and is passed over, and an unknown type gives an empty list and not an
// error.
TEST_F(IbsvConfig, MonitorsAndHeartbeatsByType) {
    Reply r = call(rc_api_enum_mon, type_in("").data(), 32);
    ASSERT_EQ(r.ret, 0);
    EXPECT_EQ(r.names, (Names{"ip1", "m1", "m2"}));
    r = call(rc_api_enum_mon, type_in("psw").data(), 32);
    EXPECT_EQ(r.names, (Names{"m1", "m2"}));
    r = call(rc_api_enum_mon, type_in("nosuch").data(), 32);
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.size, 4);
    r = call(rc_api_enum_ic, type_in("").data(), 32);
    EXPECT_EQ(r.names, (Names{"hb1"}));
}

TEST_F(IbsvConfig, ResourcesByTypeOrOfAGroup) {
    Reply r = call(rc_api_enum_rsc, rsc_in("", "").data(), 288);
    ASSERT_EQ(r.ret, 0);
    // fip1 appears twice because a fip and a disk share the name; entries are not merged. The
    // orphan is listed too, although rc_gmint_chgrsctype() refuses it for having no group.
    EXPECT_EQ(r.names, (Names{"exec1", "fip1", "fip1", "orphan"}));
    r = call(rc_api_enum_rsc, rsc_in("", "nosuch").data(), 288);
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.size, 4);
    r = call(rc_api_enum_rsc, rsc_in("", "g1").data(), 288);  // a group without resources
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.size, 4);
    EXPECT_TRUE(logged("  [i] grpname: g1"));
}

// ---- dependency order ------------------------------------------------------------------

// A group "g" with the given resource entries ("<type>@<name>") and resource
// definitions; each type has a policy file with the given dependtype (or none).
struct DepCase {
    const char *what;
    std::vector<std::string> entries;
    std::string resources;  // body of <resource>
    std::vector<std::pair<std::string, std::string>> policies;  // type, dependtype ("-": key absent)
    std::string filter;
    Names want;
    std::string line;  // a log text expected ("" none)
};

TEST_F(IbsvConfig, DependencyOrder) {
    // Resources are sorted by depth and then by name. In the chain, C depends on nothing and has
    // depth 0, B has 1 and A has 2, giving C, B, A. A blank depend means "no dependencies", while
    // an absent one falls back to the dependtype of the type's policy: exec1 gets "fip, disk" and
    // so comes after fip1 and disk1.
    const DepCase cases[] = {
        {"A depends on B, B on nothing",
         {"exec@A", "exec@B"},
         R"(<exec name="A"><depend name="B"/></exec><exec name="B"><depend name=""/></exec>)",
         {},
         "",
         {"B", "A"},
         "No dependents for this resource because of 'blank custom setting'."},
        {"both on nothing: name order",
         {"exec@B", "exec@A"},
         R"(<exec name="A"><depend name=""/></exec><exec name="B"><depend name=""/></exec>)",
         {},
         "",
         {"A", "B"},
         ""},
        {"a cycle: the first taken gets depth 2",
         {"exec@A", "exec@B"},
         R"(<exec name="A"><depend name="B"/></exec><exec name="B"><depend name="A"/></exec>)",
         {},
         "",
         {"B", "A"},
         "[0]exec@A : depth = 2"},
        {"a chain of three",
         {"exec@C", "exec@B", "exec@A"},
         R"(<exec name="A"><depend name="B"/></exec><exec name="B"><depend name="C"/></exec>
            <exec name="C"><depend name=""/></exec>)",
         {},
         "",
         {"C", "B", "A"},
         "[2]exec@A : depth = 2"},
        {"a dependency outside the group is ignored",
         {"exec@A", "exec@B"},
         R"(<exec name="A"><depend name="Z"/></exec><exec name="B"><depend name="A"/></exec>)",
         {},
         "",
         {"A", "B"},
         "Resource 'Z' was not found."},
        {"default dependencies by type, words separated by a comma and a blank",
         {"exec@exec1", "disk@disk1", "fip@fip1"},
         R"(<exec name="exec1"/><disk name="disk1"><depend name="fip1"/></disk><fip name="fip1"><depend name=""/></fip>)",
         {{"exec", "fip, disk"}},
         "",
         {"fip1", "disk1", "exec1"},
         "Default dependents num : 2"},
        {"no default dependencies: sorted by name, the request succeeds",
         {"exec@zz", "exec@aa"},
         R"(<exec name="zz"/><exec name="aa"><depend name="zz"/></exec>)",
         {{"exec", "-"}},
         "",
         {"aa", "zz"},
         "Unable to get default dependencies."},
        {"a type filter answers in name order",
         {"exec@A", "exec@B", "fip@f"},
         R"(<exec name="B"><depend name="A"/></exec><exec name="A"><depend name="B"/></exec>)",
         {},
         "exec",
         {"A", "B"},
         ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string group = "<group name=\"g\">";
        for (const auto &e : c.entries) group += "<resource name=\"" + e + "\"/>";
        group += "</group>";
        // The policy files are written before the reload and the request that use them. For "-"
        // the file exists with an empty body, so reading its dependtype fails and the answer falls
        // back to name order: aa before zz, although aa depends on zz.
        for (const auto &[type, dep] : c.policies)
            tree_.write_policy(type, dep == "-" ? "" : "<resource><" + type + "><dependtype>" + dep +
                                                           "</dependtype></" + type + "></resource>");
        reload(group + "<resource>" + c.resources + "</resource>");
        Reply r = call(rc_api_enum_rsc, rsc_in(c.filter, "g").data(), 288);
        ASSERT_EQ(r.ret, 0);
        EXPECT_EQ(r.names, c.want);
        if (!c.line.empty()) EXPECT_TRUE(logged(c.line)) << c.line;
        // The tree is shared by all rows, so a policy left behind would give the exec resources of
        // a later row default dependencies.
        for (const auto &[type, dep] : c.policies) std::remove(tree_.path("etc/policy/" + type + ".xml").c_str());
    }
}

// A group's listing is kept while the configuration stays the same: a
// same-size rewrite that turns the dependency around or changes a comment is
// seen by the next request after the reload, and two requests under one
// configuration answer alike.
TEST_F(IbsvConfig, GroupListingFollowsARewrite) {
    auto body = [](bool a_on_b, const std::string &comment) {
        return std::string(R"(<group name="g"><resource name="exec@A"/><resource name="exec@B"/></group><resource>)") +
               (a_on_b ? R"(<exec name="A"><depend name="B"/></exec><exec name="B"><depend name=""/></exec>)"
                       : R"(<exec name="A"><depend name=""/></exec><exec name="B"><depend name="A"/></exec>)") +
               "<exec name=\"C\"><comment>" + comment + "</comment></exec></resource>" +
               R"(<group name="h"><resource name="exec@C"/></group>)";
    };
    // Guards the test itself: with bodies of different length, a change could be noticed from the
    // file size alone.
    ASSERT_EQ(body(true, "c1").size(), body(false, "c2").size());
    reload(body(true, "c1"));
    struct Case {
        bool a_on_b;
        const char *comment;
        Names want;
    };
    // The steps first repeat the loaded state, then change dependency and comment together, then
    // the comment alone, then both again. A listing kept too long would show an old order for g or
    // an old comment for h.
    const Case cases[] = {{true, "c1", {"B", "A"}}, {false, "c2", {"A", "B"}}, {false, "c1", {"A", "B"}},
                          {true, "c2", {"B", "A"}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.a_on_b ? "A on B, " : "B on A, ") + c.comment);
        tree_.write_config("<ibsv><log><level>63</level><size>4000000</size></log></ibsv>" +
                           body(c.a_on_b, c.comment));
        // This is the library's own reload, not the fixture's. The library is not ended in
        // between, so a listing kept from the step before is still there to be wrongly reused.
        ASSERT_EQ(xmllib_reload_config(), 0);
        // The first round has to build the listing after the change; the second may be answered
        // from the kept one and must give the same result.
        for (int again = 0; again < 2; ++again) {
            Reply r = call(rc_api_enum_rsc, rsc_in("", "g").data(), 288);
            ASSERT_EQ(r.ret, 0) << testing::PrintToString(log());
            EXPECT_EQ(r.names, c.want);
            r = call(rc_api_enum_rsc, rsc_in("", "h").data(), 288);
            ASSERT_EQ(r.ret, 0);
            EXPECT_EQ(r.comments, (Names{c.comment}));
            // Asked straight after the unfiltered request, so a kept dependency order such as B, A
            // must not leak into the filtered answer.
            r = call(rc_api_enum_rsc, rsc_in("exec", "g").data(), 288);
            ASSERT_EQ(r.ret, 0);
            EXPECT_EQ(r.names, (Names{"A", "B"}));  // a type filter answers in name order
        }
    }
}

// "noat" has no '@', so no type can be taken from it and it cannot be compared with the filter.
// The request fails as a whole instead of answering with A alone.
TEST_F(IbsvConfig, MalformedGroupEntryFailsEvenWhenTheFilterWouldSkipIt) {
    reload(R"(<group name="g"><resource name="noat"/><resource name="exec@A"/></group>
              <resource><exec name="A"><depend name=""/></exec></resource>)");
    for (const char *filter : {"", "exec"}) {
        SCOPED_TRACE(filter);
        Reply r = call(rc_api_enum_rsc, rsc_in(filter, "g").data(), 288);
        EXPECT_EQ(r.ret, RC_ERROR_XML);
        EXPECT_TRUE(logged("type failed(noat)."));
    }
    // the ordering alone leaves the slots unchanged on failure
    char slots[2][256] = {"noat", "exec@A"};
    EXPECT_EQ(rc_sort_resource_by_dependencies("g", 2, &slots[0][0]), RC_ERROR_XML);
    EXPECT_STREQ(slots[0], "noat");
    EXPECT_STREQ(slots[1], "exec@A");
}

}  // namespace
