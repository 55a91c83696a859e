// The mask dictionary built from real configurations, masking of texts, the
// server tokens and the renaming of the servers' folders.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "aw_mask.h"
#include "bridge_fixture.h"

namespace {

using dbtest::BridgeEnv;

// Reads the global dictionary directly and checks no bounds, so it needs a successful build first;
// aw_mask_term() leaves the pointer null. The position in the result is the value's number less
// one: "e2" at index 2 is what a text shows as OBJ3.
std::vector<std::string> values_of(int type) {
    std::vector<std::string> out;
    const AW_MASK_DATA &t = gContext.maskdata[type];
    for (int k = 0; k < t.value_num; ++k) out.emplace_back(t.values[k]);
    return out;
}

// Masks one text and returns the result, or the return code in angle brackets, so that one
// comparison covers both outcomes. The filler 'Z' and the odd start value of `written` make sure
// that the terminator and the length come from the call. Because of the strlen() check, a text
// with a NUL inside cannot go through this helper.
std::string mask(const std::string &text, size_t outsize = 4096, int *ret = nullptr) {
    std::vector<char> out(outsize + 1, 'Z');
    size_t written = 12345;
    int r = aw_mask_message(&written, out.data(), outsize, text.data(), text.size());
    if (ret != nullptr) *ret = r;
    if (r != 0) return "<" + std::to_string(r) + ">";
    EXPECT_EQ(written, strlen(out.data()));
    return std::string(out.data(), written);
}

// The <dbridge><mask> section: prefixes, server and device types, policy list.
std::string mask_section(const std::vector<std::string> &prefixes, int srvtype, int devtype,
                         const std::vector<std::pair<std::string, int>> &policy) {
    // The type count and the value count are taken from the list sizes, so they always agree with
    // the entries written. The type numbers are passed through unchecked, which lets a test ask
    // for type 2 of two prefixes or for -1.
    std::string s = "<dbridge><mask><masktypenum>" + std::to_string(prefixes.size()) + "</masktypenum>";
    for (size_t i = 0; i < prefixes.size(); ++i)
        s += "<masktype" + std::to_string(i) + ">" + prefixes[i] + "</masktype" + std::to_string(i) + ">";
    s += "<srvmasktype>" + std::to_string(srvtype) + "</srvmasktype>";
    s += "<devmasktype>" + std::to_string(devtype) + "</devmasktype>";
    s += "<valnum>" + std::to_string(policy.size()) + "</valnum>";
    for (size_t i = 0; i < policy.size(); ++i)
        s += "<value" + std::to_string(i) + "><xpath>" + policy[i].first + "</xpath><masktype>" +
             std::to_string(policy[i].second) + "</masktype></value" + std::to_string(i) + ">";
    return s + "</mask></dbridge>";
}

// The id is an int here, so a test that needs a name such as "0x10", or a device without its info,
// has to write the element by hand.
std::string device(int id, const std::string &type, const std::string &info) {
    return "<device name=\"" + std::to_string(id) + "\"><type>" + type + "</type><info>" + info + "</info></device>";
}

const char kServers[] =
    "<server name=\"s1\"><priority>0</priority>"
    "<device name=\"0\"><type>lan</type><info>10.0.0.1</info></device>"
    "<device name=\"1\"><type>lan</type><info></info></device>"
    "<device name=\"100\"><type>public</type><info>192.168.0.1</info></device>"
    "<device name=\"300\"><type>lan</type><info>10.9.9.9</info></device>"
    "<device name=\"20000\"><type>whatever</type><info>witness.example</info></device>"
    "</server>"
    "<server name=\"s2\"><priority>1</priority>"
    "<device name=\"0\"><type>lan</type><info>10.0.0.1</info></device>"
    "<device name=\"400\"><type>mdc</type><info>10.0.1.2</info></device>"
    "<device name=\"500\"><type>klan</type><info>10.0.2.2</info></device>"
    "</server>"
    "<cluster><name>prodcluster</name></cluster>"
    "<group name=\"failover1\">"
    "<resource name=\"fip1\"><parameters><ip>10.1.1.1</ip></parameters></resource>"
    "<resource name=\"disk1\"><parameters><dev>/dev/sdb1</dev></parameters></resource>"
    "</group>"
    "<ext name=\"e1\"/><ext name=\"e2\"/>"
    "<group name=\"failover2\">"
    "<resource name=\"fip2\"><parameters><ip>10.1.1.2</ip></parameters></resource>"
    "</group>";

// Follows one build from the configuration to a masked text. Server names go to type 0, device
// addresses to type 1, and the policy then adds to types 1 and 2. The order matters, since a
// value's place in its type becomes the number in its token.
TEST(Mask, DictionaryFromConfiguration) {
    BridgeEnv env;
    env.set_servers({"s1", "s2"});
    ASSERT_EQ(env.load_config(std::string(kServers) +
                              mask_section({"SRV", "IP", "OBJ"}, 0, 1,
                                           {{"/root/group@/resource@/parameters/ip", 1},
                                            {"/root/cluster/name", 2},
                                            {"/root/group@", 2},
                                            {"/root/missing/key", 2},
                                            {"/root/nothere@/x", 2},
                                            {"/root/ext@", 2}})),
              0);
    // Two of the policy paths, /root/missing/key and /root/nothere@/x, lead to nothing in this
    // configuration. The build must still succeed and simply gain no value from them.
    ASSERT_EQ(aw_mask_init(), AW_ERR_SUCCESS) << env.log();
    ASSERT_EQ(gContext.masknum, 3);
    EXPECT_STREQ(gContext.maskdata[0].prefix, "SRV");
    EXPECT_EQ(values_of(0), (std::vector<std::string>{"s1", "s2"}));
    // Devices in range order per server, the empty info and id 300 skipped,
    // the same address of two servers once; then the policy's addresses.
    EXPECT_EQ(values_of(1), (std::vector<std::string>{"10.0.0.1", "192.168.0.1", "witness.example", "10.0.1.2",
                                                      "10.0.2.2", "10.1.1.1", "10.1.1.2"}));
    // "/root/group@" is continued by a longer path, so the group names are
    // not values; the names below "/root/ext" are (nothing continues it).
    EXPECT_EQ(values_of(2), (std::vector<std::string>{"prodcluster", "e1", "e2"}));
    EXPECT_NE(env.log().find("maskdata initialized."), std::string::npos);

    char name[16];
    // The server index counts from 0 and the token from 1, so index 1, which is s2, gives SRV2.
    EXPECT_EQ(aw_mask_srvname(name, sizeof name, 1), AW_ERR_SUCCESS);
    EXPECT_STREQ(name, "SRV2");
    EXPECT_EQ(mask("s2 lost 10.0.0.1 of e2 in prodcluster\n"), "SRV2 lost IP1 of OBJ3 in OBJ1\n");

    // A second build replaces the first.
    ASSERT_EQ(aw_mask_init(), AW_ERR_SUCCESS);
    EXPECT_NE(env.log().find("maskdata already initialized, overwritten."), std::string::npos);
    EXPECT_EQ(aw_mask_term(), AW_ERR_SUCCESS);
    // The null pointer is what marks the dictionary as absent; the failure tests below check the
    // same field.
    EXPECT_EQ(gContext.maskdata, nullptr);
}

// The same name lands in two types: the policy puts alpha in type 0 (X) and the server list puts
// it in type 1 (SRV). A text takes the lower type, giving X1, while aw_mask_srvname() goes by the
// configured server type and gives SRV1. The two tokens for one server may therefore differ.
TEST(Mask, ServerNameInPolicyKeepsLowerType) {
    BridgeEnv env;
    env.set_servers({"alpha"});
    ASSERT_EQ(env.load_config("<server name=\"alpha\"><device name=\"0\"><type>lan</type><info>10.0.0.5</info>"
                              "</device></server><extra><host>alpha</host></extra>" +
                              mask_section({"X", "SRV"}, 1, 1, {{"/root/extra/host", 0}})),
              0);
    ASSERT_EQ(aw_mask_init(), AW_ERR_SUCCESS) << env.log();
    EXPECT_EQ(values_of(0), (std::vector<std::string>{"alpha"}));
    EXPECT_EQ(mask("alpha up"), "X1 up");
    char name[16];
    ASSERT_EQ(aw_mask_srvname(name, sizeof name, 0), 0);
    EXPECT_STREQ(name, "SRV1");
}

// Each case breaks one thing and keeps the rest valid, so the expected code can be tied to that
// one thing. The codes differ on purpose: a value that cannot be read is AW_ERR_GETVALUE, a value
// that is read but not acceptable is AW_ERR_OTHER, and a server without devices is
// AW_ERR_NOTFOUND.
TEST(Mask, BuildFailures) {
    struct Case {
        const char *what;
        std::string servers;
        std::string section;
        int want;
    };
    // A server that builds without error, used by the cases whose mistake lies in the mask
    // section, and again for the accepted prefix at the end.
    const std::string s1ok = "<server name=\"s1\">" + device(0, "lan", "10.0.0.1") + "</server>";
    const std::vector<Case> cases = {
        {"server without device list", "<server name=\"s1\"><priority>0</priority></server>",
         mask_section({"A"}, 0, 0, {}), AW_ERR_NOTFOUND},
        {"device type mismatch", "<server name=\"s1\">" + device(100, "lan", "1.2.3.4") + "</server>",
         mask_section({"A"}, 0, 0, {}), AW_ERR_OTHER},
        {"device id not a number", "<server name=\"s1\">" + device(0, "lan", "x") +
                                       "<device name=\"0x10\"><info>y</info></device></server>",
         mask_section({"A"}, 0, 0, {}), AW_ERR_OTHER},
        {"device info missing", "<server name=\"s1\"><device name=\"3\"><type>lan</type></device></server>",
         mask_section({"A"}, 0, 0, {}), AW_ERR_GETVALUE},
        {"server type outside", s1ok, mask_section({"A", "B"}, 2, 0, {}), AW_ERR_OTHER},
        {"device type outside", s1ok, mask_section({"A", "B"}, 0, -1, {}), AW_ERR_OTHER},
        {"prefix of 32 characters", s1ok, mask_section({std::string(32, 'P')}, 0, 0, {}), AW_ERR_GETVALUE},
        {"policy type outside", s1ok, mask_section({"A"}, 0, 0, {{"/root/server@", 1}}), AW_ERR_OTHER},
        {"type count missing", s1ok, "<dbridge><mask><srvmasktype>0</srvmasktype></mask></dbridge>",
         AW_ERR_GETVALUE},
        {"policy count missing", s1ok,
         "<dbridge><mask><masktypenum>1</masktypenum><masktype0>A</masktype0><srvmasktype>0</srvmasktype>"
         "<devmasktype>0</devmasktype></mask></dbridge>",
         AW_ERR_GETVALUE},
    };
    // A new environment for each case keeps the servers and configuration of one case out of the
    // next.
    for (const Case &c : cases) {
        BridgeEnv env;
        env.set_servers({"s1"});
        // Loading succeeds even for the bad configurations; it is the build that has to find the
        // mistake.
        ASSERT_EQ(env.load_config(c.servers + c.section), 0) << c.what;
        EXPECT_EQ(aw_mask_init(), c.want) << c.what << "\n" << env.log();
        // A build that fails halfway must leave no partial dictionary behind, because a later
        // masking call would otherwise work with missing values.
        EXPECT_EQ(gContext.maskdata, nullptr) << c.what;
    }
    // A 31-character prefix is accepted.
    BridgeEnv env;
    env.set_servers({"s1"});
    ASSERT_EQ(env.load_config(s1ok + mask_section({std::string(31, 'P')}, 0, 0, {})), 0);
    // Together with the refused prefix of 32 characters above, this fixes the limit from both
    // sides.
    EXPECT_EQ(aw_mask_init(), AW_ERR_SUCCESS) << env.log();
}

// Works on a local table instead of the global dictionary, starting from all zeros, so the first
// entry also has to create the array.
TEST(Mask, AddEntry) {
    AW_MASK_DATA t{};
    snprintf(t.prefix, sizeof t.prefix, "V");
    for (int i = 0; i < 40; ++i) ASSERT_EQ(aw_mask_addentry(&t, ("v" + std::to_string(i)).c_str()), 0);
    EXPECT_EQ(t.value_num, 40);
    // The room grows ahead of the count: 40 entries leave space for 48.
    EXPECT_EQ(t.value_cap, 48);
    EXPECT_EQ(aw_mask_addentry(&t, "v7"), 0);  // duplicate: keeps number 8
    EXPECT_EQ(t.value_num, 40);
    // The earlier entry stays at index 7. A duplicate must not move or renumber it, since tokens
    // are built from these places.
    EXPECT_STREQ(t.values[7], "v7");
    EXPECT_EQ(aw_mask_addentry(&t, std::string(255, 'a').c_str()), 0);
    // One character over the longest accepted value is refused with an error, not shortened; a
    // shortened value would no longer match the whole name in a text.
    EXPECT_EQ(aw_mask_addentry(&t, std::string(256, 'a').c_str()), AW_ERR_OTHER);
    EXPECT_EQ(aw_mask_addentry(nullptr, "x"), AW_ERR_OTHER);
    EXPECT_EQ(aw_mask_addentry(&t, nullptr), AW_ERR_OTHER);
    // The table never belonged to gContext, so aw_mask_term() does not reach it and the test
    // releases the array itself.
    free(t.values);
}

TEST(Mask, MessageCases) {
    BridgeEnv env;
    // The values overlap on purpose: srv1 begins srv10, srv begins srv-1, db ends /var/db, and dup
    // stands in two types. The empty value at the end of OBJ must never match, so no expected text
    // contains OBJ7.
    env.make_dict({{"SRV", {"srv1", "srv10", "dup"}},
                   {"IP", {"10.0.0.1"}},
                   {"OBJ", {"db", "/var/db", "Alpha", "srv", "srv-1", "dup", ""}}});
    struct Case {
        const char *in, *out;
    };
    // A value counts only as a whole name. In "srv1srv1" the first srv1 is followed by a letter
    // and the second is preceded by a digit, so neither is replaced. In "srv-2" the '-' ends the
    // name, so srv, the fourth OBJ value, gives OBJ4-2.
    const Case cases[] = {
        {"srv10 down", "SRV2 down"},             // srv1 does not match: a digit follows
        {"srv1 down", "SRV1 down"},
        {"mydb ok", "mydb ok"},                   // not at a word start
        {"db-01 ok", "OBJ1-01 ok"},               // '-' ends the name
        {"Alpha alpha ALPHA", "OBJ3 alpha ALPHA"},  // case-sensitive
        {"srv-1 up, srv-2 up", "OBJ5 up, OBJ4-2 up"},  // longest value first
        {"open /var/db failed", "open OBJ2 failed"},  // a path after a blank
        {"x/var/db", "x/var/OBJ1"},               // not inside a longer name; "db" is a name
        {"10.0.0.12 10.0.0.1:80", "10.0.0.12 IP1:80"},
        {"srv1srv1", "srv1srv1"},
        {"(srv1)", "(SRV1)"},
        {"dup", "SRV3"},                          // lower type index wins
        {"last srv1\n", "last SRV1\n"},
        {"srv1srv10", "srv1srv10"},
        {"\xe3\x81\x82srv1", "\xe3\x81\x82SRV1"},  // bytes above 0x7f are no letters
        {"", ""},
    };
    for (const Case &c : cases) {
        // A text of size 0 is refused, as MessageBufferBounds shows, so the empty case cannot be
        // compared like the others.
        if (c.in[0] == '\0') continue;
        EXPECT_EQ(mask(c.in), c.out) << c.in;
    }
    // Text with a NUL inside is masked by its size.
    std::string withnul("srv1\0srv1", 9);
    std::vector<char> out(32);
    size_t written = 0;
    // Calls the function directly, because the mask() helper compares the length with strlen(),
    // which would stop after 4 of the 9 bytes.
    ASSERT_EQ(aw_mask_message(&written, out.data(), out.size(), withnul.data(), withnul.size()), 0);
    EXPECT_EQ(std::string(out.data(), written), std::string("SRV1\0SRV1", 9));
}

TEST(Mask, MessageBufferBounds) {
    BridgeEnv env;
    env.make_dict({{"SRV", {"srv1"}}});
    // "SRV1 x" is 6 bytes: 7 with the NUL fit exactly, 6 do not.
    int ret = -1;
    EXPECT_EQ(mask("srv1 x", 7, &ret), "SRV1 x");
    // "<15>" is the helper's form of the returned code 15; a text that does not fit is refused as
    // a whole, not cut.
    EXPECT_EQ(mask("srv1 x", 6, &ret), "<15>");
    // The token itself must leave room for the NUL.
    EXPECT_EQ(mask("ab srv1", 8, &ret), "ab SRV1");
    EXPECT_EQ(mask("ab srv1", 7, &ret), "<15>");
    // Even one byte needs a buffer of two, for the byte and its NUL.
    EXPECT_EQ(mask("a", 1, &ret), "<15>");

    size_t w = 0;
    char out[8];
    // Each of these calls spoils a single argument while the dictionary is still present, so the
    // refusal can only come from that argument.
    EXPECT_EQ(aw_mask_message(nullptr, out, sizeof out, "a", 1), AW_ERR_OTHER);
    EXPECT_EQ(aw_mask_message(&w, nullptr, sizeof out, "a", 1), AW_ERR_OTHER);
    EXPECT_EQ(aw_mask_message(&w, out, 0, "a", 1), AW_ERR_OTHER);
    EXPECT_EQ(aw_mask_message(&w, out, sizeof out, nullptr, 1), AW_ERR_OTHER);
    EXPECT_EQ(aw_mask_message(&w, out, sizeof out, "a", 0), AW_ERR_OTHER);
    // With the dictionary gone, even well-formed arguments are refused. An unmasked copy must not
    // be handed back as a result.
    aw_mask_term();
    EXPECT_EQ(aw_mask_message(&w, out, sizeof out, "a", 1), AW_ERR_OTHER);
    EXPECT_EQ(aw_mask_srvname(out, sizeof out, 0), AW_ERR_OTHER);
}

TEST(Mask, ServerTokens) {
    BridgeEnv env;
    // The last argument makes type 1 the server type, so the tokens must take their prefix from
    // HOST although X comes first.
    env.make_dict({{"X", {"other"}}, {"HOST", {"s1", "s2", "s3"}}}, 1);
    char buf[16];
    ASSERT_EQ(aw_mask_srvname(buf, sizeof buf, 2), 0);
    EXPECT_STREQ(buf, "HOST3");
    // HOST3 has 5 characters and needs 6 bytes with its NUL, so 6 is enough and 5 is not.
    EXPECT_EQ(aw_mask_srvname(buf, 6, 2), AW_ERR_SUCCESS);
    EXPECT_EQ(aw_mask_srvname(buf, 5, 2), AW_ERR_NOTENOUGHBUF);
    // Three servers give the indexes 0 to 2; 3 and -1 lie just outside on either side.
    EXPECT_EQ(aw_mask_srvname(buf, sizeof buf, 3), AW_ERR_OTHER);
    EXPECT_EQ(aw_mask_srvname(buf, sizeof buf, -1), AW_ERR_OTHER);
    EXPECT_EQ(aw_mask_srvname(nullptr, sizeof buf, 0), AW_ERR_OTHER);
    EXPECT_EQ(aw_mask_srvname(buf, 0, 0), AW_ERR_OTHER);
}

TEST(Mask, ServerFoldersRenamed) {
    BridgeEnv env;
    env.make_dict({{"SRV", {"s1", "s2", "s3"}}});
    std::string merge = env.tree.path("work/dbridge/collect/m");
    // aw_mask_srvlogdirs() takes no argument and finds the folders through gContext.mergedir, so
    // this has to be set before the call.
    snprintf(gContext.mergedir, sizeof gContext.mergedir, "%s", merge.c_str());
    env.tree.write_file("work/dbridge/collect/m/s1/userlog.txt", "a\n");
    env.tree.write_file("work/dbridge/collect/m/s3/elog_1.tar.gz", "z");
    // s2's archive did not arrive: skipped, the others go on.
    ASSERT_EQ(aw_mask_srvlogdirs(), AW_ERR_SUCCESS) << env.log();
    EXPECT_EQ(env.tree.read_file("work/dbridge/collect/m/SRV1/userlog.txt"), "a\n");
    // The renamed folder also receives a hostname file with the token and a newline, so its
    // content names the server in masked form too.
    EXPECT_EQ(env.tree.read_file("work/dbridge/collect/m/SRV1/hostname"), "SRV1\n");
    EXPECT_EQ(env.tree.read_file("work/dbridge/collect/m/SRV3/hostname"), "SRV3\n");
    // The old name must be gone, since a folder still called s1 would show the real server name.
    EXPECT_NE(access((merge + "/s1").c_str(), F_OK), 0);
    EXPECT_NE(access((merge + "/SRV2").c_str(), F_OK), 0);
    EXPECT_NE(env.log().find("aw_mvdir_wrap() not found, skipped."), std::string::npos);
}

// Covers a link at two levels: first the server folder itself, then the hostname file inside a
// real folder. In both rounds the link's target must stay as it was.
TEST(Mask, ServerFolderThatIsALinkIsRefused) {
    BridgeEnv env;
    env.make_dict({{"SRV", {"s1"}}});
    std::string merge = env.tree.path("work/m");
    env.tree.write_file("work/elsewhere/keep", "k");
    ASSERT_EQ(mkdir(merge.c_str(), 0755), 0);
    ASSERT_EQ(symlink(env.tree.path("work/elsewhere").c_str(), (merge + "/s1").c_str()), 0);
    snprintf(gContext.mergedir, sizeof gContext.mergedir, "%s", merge.c_str());
    EXPECT_EQ(aw_mask_srvlogdirs(), AW_ERR_OTHER);
    // The return code alone is not enough: a hostname file in the target would show that the link
    // had been followed before the refusal.
    EXPECT_NE(access(env.tree.path("work/elsewhere/hostname").c_str(), F_OK), 0);
    // A "hostname" link inside a real folder is not written through either.
    ASSERT_EQ(unlink((merge + "/s1").c_str()), 0);
    ASSERT_EQ(mkdir((merge + "/s1").c_str(), 0755), 0);
    ASSERT_EQ(symlink(env.tree.path("work/elsewhere/keep").c_str(), (merge + "/s1/hostname").c_str()), 0);
    EXPECT_EQ(aw_mask_srvlogdirs(), AW_ERR_OTHER);
    // The target still holds its single "k", so the token was not written through the link.
    EXPECT_EQ(env.tree.read_file("work/elsewhere/keep"), "k");
}

}  // namespace
