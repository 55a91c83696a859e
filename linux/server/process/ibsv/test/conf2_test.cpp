// Group, resource and dependency information, properties and parameter
// values over real configuration files, with the daemon's real log. Replies
// are decoded from their documented offsets, not with the daemon's records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "log_records.h"
#include "rc_api.h"
#include "rc_api_conf.h"
#include "rc_api_conf2.h"
#include "rc_gmint.h"
#include "rc_trace.h"
#include "vtq_testtree.h"
#include "vtqxml.h"

namespace {

using vtq::test::InstallTree;
using Names = std::vector<std::string>;

// Three servers listed with priority ids 2, 0, 1.
const char *const kServers = R"(
<server name="s1"><priority>2</priority></server>
<server name="s2"><priority>0</priority></server>
<server name="s3"><priority>1</priority></server>
)";

// Settings every resource needs for the head of its record.
const char *const kRscHead = "<act><action>1</action><retry>2</retry><fo>3</fo></act>"
                             "<deact><action>4</action><retry>5</retry></deact>";

// Result of one handler call, read through byte offsets. ret starts at -1 so that an object no
// call has filled does not look like a success.
struct Reply {
    int ret = -1;
    std::vector<char> data;

    // Copies the bytes in the machine's own order, which also works at unaligned offsets. An
    // offset that does not fit fails the test and reads as 0, so the test goes on without touching
    // memory past the reply.
    unsigned u32(size_t off) const {
        unsigned v = 0;
        EXPECT_LE(off + 4, data.size());
        if (off + 4 <= data.size()) std::memcpy(&v, data.data() + off, 4);
        return v;
    }
    int i32(size_t off) const { return static_cast<int>(u32(off)); }
    // Reads 0 when the offset does not fit, without failing by itself; callers compare the reply's
    // size before they use it.
    unsigned u16(size_t off) const {
        unsigned short v = 0;
        if (off + 2 <= data.size()) std::memcpy(&v, data.data() + off, 2);
        return v;
    }
    // The text of a field of `width` bytes; it must end within the field.
    std::string str(size_t off, size_t width) const {
        // Checked before the pointer is formed. An out-of-range field gives an empty string, and
        // the expectation has already recorded the failure.
        EXPECT_LE(off + width, data.size());
        if (off + width > data.size()) return {};
        const char *p = data.data() + off;
        EXPECT_NE(std::memchr(p, 0, width), nullptr) << "field at " << off << " without NUL";
        return std::string(p, strnlen(p, width));
    }
    bool zero(size_t off, size_t width) const {
        // Stops at the end of the reply, so a range that reaches past it is judged by the bytes
        // that exist. The size has to be checked separately.
        for (size_t i = off; i < off + width && i < data.size(); ++i)
            if (data[i] != 0) return false;
        return true;
    }
};

// Runs a handler the way the server's dispatcher contract asks: request bytes and length in, an
// allocated reply and its size out. It checks the rule shared by the handlers that a failed or
// empty answer gives a null pointer and size 0.
Reply call(PRCCTLCALLBACK fn, const std::vector<char> &in) {
    Reply r;
    std::vector<char> buf = in;
    // Deliberately not null, and the size not 0: a handler that returns without setting its
    // outputs is then caught by the checks below.
    void *out = reinterpret_cast<void *>(1);
    int size = -1;
    // An empty request is passed as a null pointer with length 0, as the cluster record test does.
    r.ret = fn(buf.empty() ? nullptr : buf.data(), static_cast<int>(buf.size()), &out, &size);
    if (r.ret != 0 || out == nullptr) {
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(size, 0);
        return r;
    }
    r.data.assign(static_cast<char *>(out), static_cast<char *>(out) + size);
    // The handler allocates the reply with the malloc family and hands it over, so it is released
    // here once its bytes are copied.
    std::free(out);
    return r;
}

// The name goes out without a terminating NUL; its end is given by the request length.
std::vector<char> text(const std::string &s) { return std::vector<char>(s.begin(), s.end() + 0); }
// Builds a fixed-size request filled with zeros, so a text shorter than its field is
// NUL-terminated by the fill. The offsets are not checked: a field plus its text must fit within
// size.
std::vector<char> rec(size_t size, std::initializer_list<std::pair<size_t, std::string>> fields) {
    std::vector<char> v(size, 0);
    for (auto &[off, s] : fields) std::memcpy(v.data() + off, s.data(), s.size());
    return v;
}
// Layout of 516 bytes: a 4-byte option, the group name at 4 and the resource name at 260, 256
// bytes each. An empty group leaves its field all zero.
std::vector<char> depend_in(unsigned opt, const std::string &grp, const std::string &rsc) {
    auto v = rec(516, {{4, grp}, {260, rsc}});
    std::memcpy(v.data(), &opt, 4);
    return v;
}
// Layout of 388 bytes: the object's name in 256 bytes, a 4-byte type at 256, and the parameter
// path in the last 128 bytes from 260.
std::vector<char> param_in(const std::string &name, unsigned type, const std::string &path) {
    auto v = rec(388, {{0, name}, {260, path}});
    std::memcpy(v.data() + 256, &type, 4);
    return v;
}
// Decodes a 4-byte count followed by 272-byte entries, each a 256-byte name and 16 zero bytes. Two
// names thus make 4 + 544 = 548 bytes. A reply too short for the count gives an empty list.
Names name_list(const Reply &r) {
    Names v;
    if (r.data.size() < 4) return v;
    unsigned num = r.u32(0);
    EXPECT_EQ(r.data.size(), 4 + 272u * num);
    for (unsigned i = 0; i < num; ++i) {
        v.push_back(r.str(4 + 272 * i, 256));
        EXPECT_TRUE(r.zero(4 + 272 * i + 256, 16));
    }
    return v;
}

// Fixture that runs the handlers in this process over a real configuration file and log in a
// private tree. Tests call load() once or many times and inspect the log file afterwards.
class IbsvConf2 : public ::testing::Test {
protected:
    void TearDown() override { unload(); }

    // Replaces any earlier configuration, so it can be called in a loop. An ASSERT that fails in
    // here leaves this helper only, not the test that called it; the test then goes on to its own
    // checks.
    void load(const std::string &body) {
        unload();
        // Removing the old log makes logged() and log_has() see lines of the current configuration
        // alone; a message of an earlier case could otherwise satisfy a later one.
        std::remove(tree_.path("log/ibsv.log").c_str());
        tree_.write_config("<ibsv><log><level>63</level><size>4000000</size></log></ibsv>" + body);
        ASSERT_EQ(xmllib_init("VTQ_TYPE_IBSV"), 0);
        ASSERT_EQ(xmllib_load_config(), 0);
        ASSERT_EQ(rc_trace_open_forib(), 0);
        // Set last, after every step has worked, so unload() undoes the steps only for a load that
        // was completed.
        loaded_ = true;
    }
    // Undoes load() in reverse order: trace, configuration, library. The flag makes a second call
    // harmless, which TearDown and the call at the start of load() rely on.
    void unload() {
        if (!loaded_) return;
        rc_trace_close_forib();
        xmllib_unload_config();
        xmllib_term();
        loaded_ = false;
    }
    std::vector<std::string> log() const { return ibsvtest::log_texts(tree_); }
    // Compares whole lines, so the expected text must match the record exactly.
    bool logged(const std::string &t) const {
        for (auto &l : log())
            if (l == t) return true;
        return false;
    }
    // Looks for a part of a line. This is the stricter tool for showing that something is absent,
    // such as a password anywhere in a message.
    bool log_has(const std::string &part) const {
        for (auto &l : log())
            if (l.find(part) != std::string::npos) return true;
        return false;
    }

    InstallTree tree_;
    bool loaded_ = false;
};

// ---- code 19 ------------------------------------------------------------------------

TEST_F(IbsvConf2, GroupInformationGoldenLayoutWithAllServersPolicy) {
    // g1 gives values that do not fit their 16-bit fields and leaves out the optional flags; g2
    // sets those flags and leaves out the server check, so the two together cover both given and
    // default values.
    load(std::string(kServers) + R"(
<group name="g1"><type>failover</type><comment>first group</comment><start>1</start><failback>0</failback>
  <failover>2</failover><checksvv><use>65537</use><preactping><timeout>70000</timeout></preactping></checksvv></group>
<group name="g2"><type>failover</type><start>0</start><failback>1</failback><failover>3</failover><forcestart>1</forcestart>
  <autonomic><blacklist><use>1</use></blacklist></autonomic></group>)");
    Reply r = call(rc_api_get_grp_info, text("g1"));
    ASSERT_EQ(r.ret, 0);
    // A fixed part of 1600 bytes, then one 4-byte entry per server in the policy: 1600 + 12 = 1612
    // for three servers.
    ASSERT_EQ(r.data.size(), 1600u + 4 * 3);
    EXPECT_EQ(r.str(0, 256), "g1");
    EXPECT_EQ(r.str(256, 32), "failover");
    EXPECT_EQ(r.str(288, 256), "first group");
    EXPECT_EQ(r.u32(544), 2u);     // failover
    EXPECT_EQ(r.u16(548), 1u);     // checksvvuse: low 16 bits of 65537
    EXPECT_EQ(r.u16(550), 4464u);  // checksvvto: 70000 & 0xffff
    EXPECT_TRUE(r.zero(552, 1024));
    EXPECT_EQ(r.u32(1576), 0u);  // migflag
    EXPECT_EQ(r.u32(1580), 0u);  // forcestart default
    EXPECT_EQ(r.u32(1584), 1u);  // start
    EXPECT_EQ(r.u32(1588), 0u);  // exclusive: no exclusion rules in this daemon
    EXPECT_EQ(r.u32(1592), 0u);  // failback
    EXPECT_EQ(r.u32(1596), 0u);  // blacklistuse default
    // all servers: policy[k] = k
    EXPECT_EQ(r.u32(1600), 0u);
    EXPECT_EQ(r.u32(1604), 1u);
    EXPECT_EQ(r.u32(1608), 2u);
    EXPECT_TRUE(logged("policy is all servers."));

    r = call(rc_api_get_grp_info, text("g2"));
    ASSERT_EQ(r.ret, 0);
    // g2 has no checksvv element, so this is the default and not a truncated value.
    EXPECT_EQ(r.u16(550), 300u);  // default time-out
    EXPECT_EQ(r.u32(1580), 1u);
    EXPECT_EQ(r.u32(1596), 1u);
    EXPECT_EQ(r.u32(544), 3u);
}

TEST_F(IbsvConf2, GroupFailoverPolicyList) {
    // Here <order> gives the position in the reply and the entry is the server's priority id. For
    // s1 with order 1 and s2 with order 0, position 0 holds s2's id 0 and position 1 holds s1's id
    // 2.
    struct Case {
        const char *what;
        std::string policy;  // <policy> elements of group g
        int ret;
        std::vector<unsigned> want;
        std::string line;
    };
    // priority ids: s1 2, s2 0, s3 1
    const Case cases[] = {
        {"s1 order 1, s2 order 0", R"(<policy name="s1"><order>1</order></policy><policy name="s2"><order>0</order></policy>)",
         0, {0, 2}, ""},
        {"two entries of order 0", R"(<policy name="s1"><order>0</order></policy><policy name="s2"><order>0</order></policy>)",
         RC_ERROR_XML, {}, "order(/root/group@g/policy@s2/order) dup(0)."},
        {"order equal to the number of entries", R"(<policy name="s1"><order>2</order></policy><policy name="s2"><order>0</order></policy>)",
         RC_ERROR_XML, {}, "/root/group@g/policy@s1/order invalid(2)."},
        {"negative order", R"(<policy name="s3"><order>-1</order></policy>)", RC_ERROR_XML, {},
         "/root/group@g/policy@s3/order invalid(-1)."},
        {"a server that is not configured", R"(<policy name="zz"><order>0</order></policy>)", RC_ERROR_XML, {}, ""},
    };
    // The orders of n entries must be 0 to n - 1 without repeats. With two entries, 2 is already
    // out of range, and a repeat is reported for the later entry, here s2.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        load(std::string(kServers) + "<group name=\"g\"><type>failover</type><start>1</start><failback>0</failback>"
                                     "<failover>0</failover>" +
             c.policy + "</group>");
        Reply r = call(rc_api_get_grp_info, text("g"));
        ASSERT_EQ(r.ret, c.ret);
        if (c.ret == 0) {
            ASSERT_EQ(r.data.size(), 1600 + 4 * c.want.size());
            // The size was asserted just before, so these offsets lie within the reply.
            for (size_t k = 0; k < c.want.size(); ++k) EXPECT_EQ(r.u32(1600 + 4 * k), c.want[k]) << k;
        }
        // Cases without a line check the return code alone.
        if (!c.line.empty()) {
            EXPECT_TRUE(logged(c.line)) << c.line;
        }
    }
}

// The group record is kept between requests while the configuration stays
// the same (the handler reloads first): same-size rewrites of the comment
// and of the failover order are seen by the next request, and two requests
// under one configuration answer alike.
TEST_F(IbsvConf2, GroupRecordFollowsARewrite) {
    // Comments of two letters and orders that swap 0 and 1 keep the file the same length, so a
    // change cannot be noticed by the file size.
    auto body = [](const std::string &comment, bool s1_first) {
        return std::string(kServers) + "<group name=\"g\"><type>failover</type><comment>" + comment +
               "</comment><start>1</start><failback>0</failback><failover>0</failover>"
               "<policy name=\"s1\"><order>" + (s1_first ? "0" : "1") + "</order></policy>"
               "<policy name=\"s2\"><order>" + (s1_first ? "1" : "0") + "</order></policy></group>";
    };
    load(body("aa", true));
    struct Case {
        const char *comment;
        bool s1_first;
    };
    // The first entry repeats what load() wrote. After it each step changes one thing, the comment
    // or the order, so a stale part of the kept record can be told from the trace.
    const Case cases[] = {{"aa", true}, {"bb", true}, {"bb", false}, {"aa", false}, {"aa", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.comment) + (c.s1_first ? " s1 first" : " s2 first"));
        // Only the file is written; nothing is reloaded here. The request itself has to pick up
        // the change.
        tree_.write_config("<ibsv><log><level>63</level><size>4000000</size></log></ibsv>" +
                           body(c.comment, c.s1_first));
        Reply first;
        // The second request under an unchanged file has to give the same bytes as the first,
        // including the parts not checked by offset.
        for (int again = 0; again < 2; ++again) {
            Reply r = call(rc_api_get_grp_info, text("g"));
            ASSERT_EQ(r.ret, 0) << testing::PrintToString(log());
            ASSERT_EQ(r.data.size(), 1600u + 4 * 2);
            EXPECT_EQ(r.str(288, 256), c.comment);
            // priority ids: s1 2, s2 0
            EXPECT_EQ(r.u32(1600), c.s1_first ? 2u : 0u);
            EXPECT_EQ(r.u32(1604), c.s1_first ? 0u : 2u);
            if (again == 0) first = r;
            else EXPECT_EQ(r.data, first.data);
        }
    }
}

TEST_F(IbsvConf2, GroupMigrationFlagAndFailures) {
    const char *grp = "<start>1</start><failback>0</failback><failover>0</failover>";
    // The flag is 1 when the group is of type virtualmachine and its readable vms have the
    // migration bit that belongs to their vmtype. For vmtype 1 the bit is 2: the values 6 and 2
    // have it and 1 does not. For vmtype 34 the value 4 is enough.
    struct Case {
        const char *what;
        std::string type, entries, resources;
        int ret;
        unsigned migflag;
    };
    const Case cases[] = {
        {"every vm has its bit", "virtualmachine", R"(<resource name="vm@v1"/><resource name="vm@v2"/>)",
         R"(<vm name="v1"><parameters><migration>6</migration><vmtype>1</vmtype></parameters></vm>
            <vm name="v2"><parameters><migration>4</migration><vmtype>34</vmtype></parameters></vm>)",
         0, 1},
        {"one vm lacks its bit", "virtualmachine", R"(<resource name="vm@v1"/><resource name="vm@v2"/>)",
         R"(<vm name="v1"><parameters><migration>2</migration><vmtype>1</vmtype></parameters></vm>
            <vm name="v2"><parameters><migration>1</migration><vmtype>1</vmtype></parameters></vm>)",
         0, 0},
        {"unreadable vm skipped", "virtualmachine", R"(<resource name="vm@v1"/><resource name="vm@v2"/>)",
         R"(<vm name="v1"><parameters><migration>2</migration><vmtype>1</vmtype></parameters></vm>)", 0, 1},
        {"another group type", "failover", R"(<resource name="vm@v1"/>)",
         R"(<vm name="v1"><parameters><migration>2</migration><vmtype>1</vmtype></parameters></vm>)", 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The vm names in the group's entries and in the resource section must agree; the third
        // case leaves v2 out of the latter on purpose, and the flag is then decided by v1.
        load(std::string(kServers) + "<group name=\"g\"><type>" + c.type + "</type>" + grp + c.entries +
             "</group><resource>" + c.resources + "</resource>");
        Reply r = call(rc_api_get_grp_info, text("g"));
        ASSERT_EQ(r.ret, c.ret);
        EXPECT_EQ(r.u32(1576), c.migflag);
    }
    // a required key missing, an unknown group
    load(std::string(kServers) + "<group name=\"g\"><type>failover</type><start>1</start><failover>0</failover></group>");
    // The group lacks <failback>, which has no default, so the whole request fails instead of
    // giving a partly filled record.
    EXPECT_EQ(call(rc_api_get_grp_info, text("g")).ret, RC_ERROR_XML);
    EXPECT_EQ(call(rc_api_get_grp_info, text("nope")).ret, RC_ERROR_NAME);
    // A name with a slash gets the same answer as an unknown one.
    EXPECT_EQ(call(rc_api_get_grp_info, text("a/b")).ret, RC_ERROR_NAME);
}

// ---- code 20 ---------------------------------------------------------------------------

struct Field {
    // One expected value in a reply record. width selects the kind: above 0 a text in a field of
    // that many bytes, 0 a number. Use S() and N() to build them so that width and the unused
    // member stay consistent.
    size_t off;
    std::string s;  // expected text, or
    size_t width;   // 0: a 4-byte number `n`
    unsigned n;
};
Field S(size_t off, size_t width, const std::string &s) { return {off, s, width, 0}; }
Field N(size_t off, unsigned n) { return {off, "", 0, n}; }

TEST_F(IbsvConf2, ResourceInformationGoldenLayoutPerType) {
    // Shared by the types that mount something. The numbers 11 to 14 differ from each other and
    // from those of the common head, so two swapped fields would show up as a mismatch.
    const std::string mnt = "<mount><point>/mnt/p</point><option>rw</option><retry>11</retry><timeout>12</timeout></mount>"
                            "<umount><retry>13</retry><timeout>14</timeout><action>kill</action></umount>";
    // The common head ends at 592 + 1024 = 1616, where the fields of the type begin, and 16 zero
    // bytes close the record. For fip the address takes 82 bytes up to 1698, the number is aligned
    // to 1700, and 1700 + 4 + 16 gives the size 1720.
    struct Case {
        std::string type, body;
        size_t size;
        std::vector<Field> fields;
    };
    const Case cases[] = {
        {"disk",
         "<device>/dev/sdb1</device><fs>ext4</fs><disktype>disk</disktype>" + mnt +
             "<fsck><option>-y</option><timeout>15</timeout></fsck>",
         5796,
         {S(1616, 1024, "/dev/sdb1"), S(2640, 16, "ext4"), S(2656, 16, "disk"), S(2672, 1024, "/mnt/p"),
          S(3696, 1024, "rw"), N(4720, 11), N(4724, 12), N(4728, 13), N(4732, 14), S(4736, 16, "kill"),
          S(4752, 1024, "-y"), N(5776, 15)}},
        {"exec",
         "<act><action>1</action><retry>2</retry><fo>3</fo><path>start.sh</path><sync>1</sync></act>"
         "<deact><action>4</action><retry>5</retry><path>stop.sh</path><sync>0</sync></deact>"
         "<timeout><start>21</start><stop>22</stop></timeout><userlog>/tmp/x.log</userlog>",
         4720,
         {S(1616, 1024, "start.sh"), N(2640, 1), N(2644, 21), S(2648, 1024, "stop.sh"), N(3672, 0), N(3676, 22),
          S(3680, 1024, "/tmp/x.log")}},
        {"fip", "<ip>10.0.0.9</ip><ping><timeout>31</timeout></ping>", 1720, {S(1616, 82, "10.0.0.9"), N(1700, 31)}},
        {"nas", "<server>filer</server><share>/export</share><fs>nfs</fs>" + mnt + "<ping><timeout>41</timeout></ping>",
         5012,
         {S(1616, 256, "filer"), S(1872, 1024, "/export"), S(2896, 16, "nfs"), S(2912, 1024, "/mnt/p"), N(4960, 11),
          S(4976, 16, "kill"), N(4992, 41)}},
        {"raw", "<device>/dev/sdc</device><disktype>raw</disktype><rawdevice>/dev/raw/raw1</rawdevice>", 3696,
         {S(1616, 1024, "/dev/sdc"), S(2640, 1024, "/dev/raw/raw1"), S(3664, 16, "raw")}},
        {"vxdg", "<diskgrp>dg1</diskgrp><cmd><import><clear>1</clear><force>0</force></import></cmd>", 2664,
         {S(1616, 1024, "dg1"), N(2640, 1), N(2644, 0)}},
        {"vxvol",
         "<device>/dev/vx/dsk/v</device><rawdevice>/dev/vx/rdsk/v</rawdevice><fs>vxfs</fs>" + mnt +
             "<fsck><option>-n</option><timeout>51</timeout></fsck>",
         6804,
         {S(1616, 1024, "/dev/vx/dsk/v"), S(2640, 1024, "/dev/vx/rdsk/v"), S(3664, 16, "vxfs"),
          S(3680, 1024, "/mnt/p"), N(5728, 11), N(5744 - 4, 14), S(5744, 16, "kill"), S(5760, 1024, "-n"),
          N(6784, 51)}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        std::string name = c.type + "1";
        // exec brings its own act and deact elements with extra keys in them, so the shared head
        // settings are left out for it; both sources use the same numbers 1 to 5. The class stands
        // in a separate element named after the type, outside <resource>.
        load(std::string(kServers) + "<group name=\"g\"><resource name=\"" + c.type + "@" + name +
             "\"/></group><resource><types name=\"" + c.type + "\"/><" + c.type + " name=\"" + name +
             "\"><comment>c-" + c.type + "</comment><paramnum>2</paramnum>" + (c.type == "exec" ? "" : kRscHead) +
             "<depend name=\"\"/>" + c.body + "</" + c.type + "></resource><" + c.type +
             "><class>7</class></" + c.type + ">");
        Reply r = call(rc_api_get_rsc_info, text(name));
        ASSERT_EQ(r.ret, 0) << testing::PrintToString(log());
        ASSERT_EQ(r.data.size(), c.size);
        // the head
        EXPECT_EQ(r.str(0, 256), name);
        EXPECT_EQ(r.str(256, 32), c.type);
        EXPECT_EQ(r.str(288, 256), "c-" + c.type);
        EXPECT_EQ(r.u32(544), 7u);    // class of the type
        EXPECT_EQ(r.u32(548), 2u);    // paramnum
        EXPECT_EQ(r.u32(552), 128u);  // icon default
        EXPECT_TRUE(r.zero(556, 16));
        // The numbers 1 to 5 are act action, retry and fo, then deact action and retry, in the
        // order of the configuration text.
        EXPECT_EQ(r.u32(572), 1u);
        EXPECT_EQ(r.u32(576), 2u);
        EXPECT_EQ(r.u32(580), 3u);
        EXPECT_EQ(r.u32(584), 4u);
        EXPECT_EQ(r.u32(588), 5u);
        // A depend element with an empty name gives an empty list, not an error.
        EXPECT_EQ(r.str(592, 1024), "");
        for (const auto &f : c.fields) {
            // Width 0 marks a number; see N().
            if (f.width == 0) {
                EXPECT_EQ(r.u32(f.off), f.n) << "at " << f.off;
            } else {
                EXPECT_EQ(r.str(f.off, f.width), f.s) << "at " << f.off;
            }
        }
        EXPECT_TRUE(r.zero(c.size - 16, 16));  // reserve
    }
}

TEST_F(IbsvConf2, ResourceInformationFailures) {
    // Both resources belong to a group and have a type entry, so the lookup by name works and the
    // failures come from later steps: d1 misses one key, and v1 is of a type this request has no
    // record for.
    load(std::string(kServers) + R"(<group name="g"><resource name="disk@d1"/><resource name="vm@v1"/></group>
<resource><types name="disk"/><types name="vm"/><disk name="d1"><depend name=""/>)" +
         kRscHead + R"(<device>/dev/x</device><fs>ext4</fs><disktype>disk</disktype>
<mount><point>/m</point><option>rw</option><retry>1</retry><timeout>1</timeout></mount>
<umount><retry>1</retry><timeout>1</timeout><action>kill</action></umount><fsck><option>-y</option></fsck></disk>
<vm name="v1"/></resource>)");
    EXPECT_EQ(call(rc_api_get_rsc_info, text("d1")).ret, RC_ERROR_XML);  // no fsck/timeout
    EXPECT_EQ(call(rc_api_get_rsc_info, text("v1")).ret, RC_ERROR_OTHER);
    EXPECT_TRUE(logged("resource type is invalid. (vm)"));
    EXPECT_EQ(call(rc_api_get_rsc_info, text("none")).ret, RC_ERROR_NAME);
}

// A mirror disk: network devices sorted by priority, each device's info on
// every server in server priority order; more than 8 devices answer 8.
TEST_F(IbsvConf2, MirrorDiskNetworkDevices) {
    // Priorities run against the entry order, so that a reply in file order would fail. The
    // servers are also listed against their priority: s2 has 0 and comes first in each joined
    // text. info_s2 is a prefix, to which the device number is added.
    auto config = [](int devices, const std::string &info_s2) {
        std::string netdev, dev1, dev2;
        for (int k = 0; k < devices; ++k) {
            // entry k has priority (devices - k), device number k + 1
            netdev += "<netdev name=\"" + std::to_string(k) + "\"><priority>" + std::to_string(devices - k) +
                      "</priority><device>" + std::to_string(k + 1) + "</device></netdev>";
            dev1 += "<device name=\"" + std::to_string(k + 1) + "\"><info>a" + std::to_string(k + 1) + "</info></device>";
            dev2 += "<device name=\"" + std::to_string(k + 1) + "\"><info>" + info_s2 + std::to_string(k + 1) +
                    "</info></device>";
        }
        return "<server name=\"s1\"><priority>1</priority>" + dev1 + "</server><server name=\"s2\"><priority>0</priority>" +
               dev2 + "</server><group name=\"g\"><resource name=\"md@md1\"/></group><resource><types name=\"md\"/>" +
               "<md name=\"md1\"><depend name=\"\"/>" + kRscHead + "<port>70000</port><fs>ext4</fs>" +
               "<diskdev><path>/dev/nmp1</path><cppath>/dev/cp</cppath><dppath>/dev/dp</dppath></diskdev>" + netdev +
               "<nmppath>/dev/NMP1</nmppath><mount><point>/m</point><option>rw</option><retry>1</retry><timeout>2</timeout>"
               "</mount><umount><retry>3</retry><timeout>4</timeout><action>kill</action></umount>"
               "<fsck><option>-y</option><timeout>5</timeout></fsck></md></resource>";
    };
    load(config(2, "b"));
    Reply r = call(rc_api_get_rsc_info, text("md1"));
    ASSERT_EQ(r.ret, 0) << testing::PrintToString(log());
    ASSERT_EQ(r.data.size(), 9724u);
    // The port field is 16 bits wide: 70000 - 65536 = 4464 is what remains.
    EXPECT_EQ(r.u16(1616), 70000u & 0xffff);
    EXPECT_EQ(r.str(1618, 16), "ext4");
    EXPECT_EQ(r.str(1634, 1024), "/dev/nmp1");
    EXPECT_EQ(r.str(2658, 1024), "/dev/cp");
    EXPECT_EQ(r.str(3682, 1024), "/dev/dp");
    EXPECT_EQ(r.u32(4708), 2u);
    // entry 1 (device 2) has priority 1, entry 0 (device 1) priority 2; s2 has priority 0
    EXPECT_EQ(r.str(4712, 108), "b2|a2");
    EXPECT_EQ(r.str(4712 + 108, 108), "b1|a1");
    // The record has a fixed table of 8 slots of 108 bytes, and the six unused ones must be zero.
    // The table ends at 4712 + 864 = 5576, where the next field starts.
    EXPECT_TRUE(r.zero(4712 + 2 * 108, 6 * 108));
    EXPECT_EQ(r.str(5576, 1024), "/dev/NMP1");
    EXPECT_EQ(r.str(6600, 1024), "/m");
    EXPECT_EQ(r.u32(8660), 4u);
    EXPECT_EQ(r.str(8664, 16), "kill");
    EXPECT_EQ(r.u32(9704), 5u);

    load(config(9, "b"));
    r = call(rc_api_get_rsc_info, text("md1"));
    ASSERT_EQ(r.ret, 0);
    // Too many devices is not an error: the reply holds the first 8 and the log tells how many
    // there were.
    EXPECT_EQ(r.u32(4708), 8u);
    EXPECT_TRUE(logged("number of device is over the maximum. (num=9 max=8)"));

    // info values that together would overflow the 108 bytes of mdc
    load(config(1, std::string(104, 'x')));
    // The text of s2 is 104 x and the device number, 105 characters; "|a1" makes 108, and the NUL
    // would be byte 109. The request fails instead of cutting the text.
    EXPECT_EQ(call(rc_api_get_rsc_info, text("md1")).ret, RC_ERROR_XML);
}

// ---- dependency lists --------------------------------------------------------------

// fip1 (no depend list, empty dependtype), disk1 (dependtype "fip"), exec1
// (depend list disk1).
const char *const kDepGroup = R"(
<group name="g"><resource name="exec@exec1"/><resource name="disk@disk1"/><resource name="fip@fip1"/></group>
<group name="h"><resource name="exec@other"/></group>
<resource><types name="fip"/><types name="disk"/><types name="exec"/>
  <fip name="fip1"><dependtype></dependtype></fip>
  <disk name="disk1"><dependtype> fip </dependtype></disk>
  <exec name="exec1"><depend name="disk1"/></exec>
  <exec name="other"><depend name="x"/></exec>
</resource>)";

// Splits a block of NUL-terminated names that ends with an empty string. A null block gives the
// same result as an empty one, so tests that care about the difference check the pointer
// themselves.
Names blk_names(const char *blk) {
    Names v;
    if (blk == nullptr) return v;
    for (const char *p = blk; *p != '\0'; p += std::strlen(p) + 1) v.emplace_back(p);
    return v;
}

TEST_F(IbsvConf2, DependencyListsOfTheDocumentedExample) {
    load(std::string(kServers) + kDepGroup);
    // disk1 gets fip1 through its dependtype, with the blanks around the type name ignored, and
    // exec1 gets disk1 from its explicit list. The depended lists hold the same links seen from
    // the other end.
    struct Case {
        const char *rsc;
        Names depend, depended;
    };
    const Case cases[] = {{"fip1", {}, {"disk1"}}, {"disk1", {"fip1"}, {"exec1"}}, {"exec1", {"disk1"}, {}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rsc);
        char *dep = nullptr, *deped = nullptr;
        ASSERT_EQ(rc_api_get_rsc_dependency("g", c.rsc, &dep, &deped), 0);
        // For a resource in the group an empty list is still an allocated block, as for fip1's
        // depend list; null is the answer for a resource outside the group.
        ASSERT_NE(dep, nullptr);
        ASSERT_NE(deped, nullptr);
        EXPECT_EQ(blk_names(dep), c.depend);
        EXPECT_EQ(blk_names(deped), c.depended);
        // Both blocks belong to the caller and are released separately.
        std::free(dep);
        std::free(deped);
    }
    // not in the group: no depend list
    char *dep = reinterpret_cast<char *>(1), *deped = nullptr;
    ASSERT_EQ(rc_api_get_rsc_dependency("g", "nothere", &dep, &deped), 0);
    EXPECT_EQ(dep, nullptr);
    std::free(deped);

    // request 75
    EXPECT_EQ(name_list(call(rc_api_get_rsc_depend_list, depend_in(0, "g", "disk1"))), (Names{"fip1"}));
    // Option 1 asks for the resources that depend on the given one, option 0 for those it depends
    // on. The empty group field shows that the group is then found from the resource name.
    EXPECT_EQ(name_list(call(rc_api_get_rsc_depend_list, depend_in(1, "", "disk1"))), (Names{"exec1"}));
    // An empty result is a success without data, not a count of 0; name_list() is therefore not
    // needed here.
    Reply r = call(rc_api_get_rsc_depend_list, depend_in(1, "g", "exec1"));
    EXPECT_EQ(r.ret, 0);
    EXPECT_TRUE(r.data.empty());
    EXPECT_TRUE(logged("no registered resource."));
    r = call(rc_api_get_rsc_depend_list, depend_in(0, "h", "disk1"));  // a group that does not hold it
    EXPECT_EQ(r.ret, 0);
    EXPECT_TRUE(r.data.empty());
    // The option is checked too: 2 is neither direction.
    EXPECT_EQ(call(rc_api_get_rsc_depend_list, depend_in(2, "g", "disk1")).ret, RC_ERROR_PARAM);
    EXPECT_EQ(call(rc_api_get_rsc_depend_list, depend_in(0, "", "nothere")).ret, RC_ERROR_NAME);
    // a name field without NUL names nothing
    auto bad = depend_in(0, "", "");
    // Fills the resource field from 260 to the last byte of the 516-byte record, so a reader that
    // looked for a NUL without a limit would run past the request.
    std::memset(bad.data() + 260, 'a', 256);
    EXPECT_NE(call(rc_api_get_rsc_depend_list, bad).ret, 0);
}

TEST_F(IbsvConf2, DependencyTypesListingTheirOwnTypeAndLongJoins) {
    std::string deps, want;
    // One hundred names of 19 characters and 99 commas make 1999 characters, well over the 1023
    // that fit in the reply field with its NUL.
    for (int i = 0; i < 100; ++i) {
        std::string n = "dependency_name_" + std::to_string(100 + i);  // 19 characters each
        deps += "<depend name=\"" + n + "\"/>";
        want += (want.empty() ? "" : ",") + n;
    }
    load(std::string(kServers) + R"(<group name="g"><resource name="fip@f1"/><resource name="fip@f2"/>
<resource name="exec@e1"/></group><resource><types name="fip"/><types name="exec"/>
<fip name="f1"><dependtype>fip,,exec</dependtype>)" + kRscHead + R"(<ip>1.2.3.4</ip><ping><timeout>1</timeout></ping></fip>
<fip name="f2"><depend name="f1"/><depend name="e1"/>)" + kRscHead + R"(<ip>1.2.3.5</ip><ping><timeout>1</timeout></ping></fip>
<exec name="e1">)" + deps + R"(<act><action>1</action><retry>2</retry><fo>3</fo><path>a</path><sync>1</sync></act>
<deact><action>4</action><retry>5</retry><path>b</path><sync>1</sync></deact>
<timeout><start>1</start><stop>1</stop></timeout><userlog>l</userlog></exec></resource>)");
    char *dep = nullptr, *deped = nullptr;
    // f1's dependtype is "fip,,exec" and splitting ends at the empty piece, so e1 is missing from
    // its list although it is an exec in the same group. The type fip covers f1 itself as well as
    // f2.
    ASSERT_EQ(rc_api_get_rsc_dependency("g", "f1", &dep, &deped), 0);
    // the pieces after the empty one are not used; f1 is in its own lists
    EXPECT_EQ(blk_names(dep), (Names{"f1", "f2"}));
    // f1 is here through its own type list and f2 because it names f1 in an explicit depend
    // element.
    EXPECT_EQ(blk_names(deped), (Names{"f1", "f2"}));
    std::free(dep);
    std::free(deped);
    Reply r = call(rc_api_get_rsc_info, text("f2"));
    ASSERT_EQ(r.ret, 0);
    // Explicit depend elements are joined with commas in file order.
    EXPECT_EQ(r.str(592, 1024), "f1,e1");
    // Guards the test itself: if the joined names were short enough to fit, the comparison below
    // would not test the cut.
    ASSERT_GT(want.size(), 1023u);
    r = call(rc_api_get_rsc_info, text("e1"));
    ASSERT_EQ(r.ret, 0);
    // A list that is too long is cut at the byte limit, even within a name: 51 names with their
    // commas take 1020 characters, and three letters of the next name follow.
    EXPECT_EQ(r.str(592, 1024), want.substr(0, 1023));
}

// ---- codes 31 to 34 ------------------------------------------------------------------

std::string param(int n, const std::string &name, bool with_type = true) {
    // Builds the element param<n> for the property tests. The display number repeats n, so a test
    // can tell from a slot which element filled it. Leaving out the type makes the element
    // incomplete.
    return "<param" + std::to_string(n) + "><name>" + name + "</name>" + (with_type ? "<type>1</type>" : "") +
           "<size>4</size><path>parameters/" + name + "</path><display>" + std::to_string(n) + "</display></param" +
           std::to_string(n) + ">";
}

TEST_F(IbsvConf2, PropertiesWithParameterSlots) {
    const std::string mon = R"(<target>fip1</target><polling><timing>1</timing><interval>60</interval><timeout>120</timeout>
<reconfirmation>3</reconfirmation></polling><relation><type>grp</type><name></name></relation>
<emergency><action>2</action><threshold><restart>4</restart><fo>5</fo></threshold></emergency>
<firstmonwait>7</firstmonwait><proctrl><priority>-5</priority></proctrl>)";
    // paramnum fixes the number of slots in the reply, while the param elements fill them. Missing
    // or incomplete elements are passed over and the later ones move up, so p1 and p3 take slots 0
    // and 1 and slot 2 stays empty.
    struct Case {
        const char *what;
        std::string params;
        unsigned paramnum;
        int ret;
        Names slots;  // names of the slots, "" for an empty slot
    };
    const Case cases[] = {
        {"no parameters", "", 0, 0, {}},
        {"three complete", param(1, "p1") + param(2, "p2") + param(3, "p3"), 3, 0,
         {"p1", "p2", "p3"}},
        {"param2 missing", param(1, "p1") + param(3, "p3"), 3, 0, {"p1", "p3", ""}},
        {"param2 without type is skipped", param(1, "p1") + param(2, "p2", false) + param(3, "p3"), 3, 0,
         {"p1", "p3", ""}},
        // a paramnum that would size a reply beyond reason
        {"paramnum beyond the bound", param(1, "p1"), 100000000u, RC_ERROR_XML, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // For 0 the element is left out altogether, which tests the default as well.
        std::string pn = c.paramnum ? "<paramnum>" + std::to_string(c.paramnum) + "</paramnum>" : "";
        load(std::string(kServers) + R"(<group name="g"><resource name="fip@fip1"/></group>
<resource><types name="fip"/><fip name="fip1"><depend name="a"/><depend name="b"/>)" +
             kRscHead + pn + c.params + R"(</fip></resource><fip><title>Floating IP</title></fip>
<monitor><types name="ipw"/><ipw name="m1">)" + mon + pn + c.params + "</ipw></monitor>");
        // The same parameter elements are given to a resource and a monitor, since both replies
        // end in the same slot layout and differ in the head.
        for (int kind = 0; kind < 2; ++kind) {
            SCOPED_TRACE(kind == 0 ? "resource" : "monitor");
            // Size of the part before the slots. The resource head ends with the title, 1620 + 256
            // = 1876; three slots of 668 bytes then give 3880.
            size_t head = kind == 0 ? 1876 : 1400;
            Reply r = call(kind == 0 ? rc_api_get_rsc_prop : rc_api_get_mon_prop, text(kind == 0 ? "fip1" : "m1"));
            ASSERT_EQ(r.ret, c.ret) << testing::PrintToString(log());
            // Safe to skip the rest: call() has already checked that a failed request returned no
            // data.
            if (c.ret != 0) continue;
            ASSERT_EQ(r.data.size(), head + 668 * c.slots.size());
            if (kind == 0) {
                EXPECT_EQ(r.str(256, 32), "fip");
                EXPECT_EQ(r.u32(544), 0u);  // class default
                EXPECT_EQ(r.u32(548), c.paramnum);
                EXPECT_EQ(r.u32(552), 128u);
                EXPECT_EQ(r.u32(572), 1u);  // start default
                // This record has the start setting at 572, so the act and deact numbers sit 4
                // bytes later than in the resource information reply: the first at 576, the last
                // at 592, and the depend list at 596.
                EXPECT_EQ(r.u32(576), 1u);
                EXPECT_EQ(r.u32(592), 5u);
                EXPECT_EQ(r.str(596, 1024), "a,b");
                EXPECT_EQ(r.str(1620, 256), "Floating IP");
            } else {
                EXPECT_EQ(r.str(256, 32), "ipw");
                EXPECT_EQ(r.u32(544), c.paramnum);
                EXPECT_EQ(r.u32(548), 7u);
                // Read as signed, because a process priority may be negative.
                EXPECT_EQ(r.i32(552), -5);
                EXPECT_EQ(r.str(572, 256), "fip1");
                EXPECT_EQ(r.u32(832), 60u);
                EXPECT_EQ(r.str(844, 32), "grp");
                EXPECT_EQ(r.str(876, 256), "");
                EXPECT_EQ(r.u32(1140), 5u);
            }
            for (size_t k = 0; k < c.slots.size(); ++k) {
                size_t o = head + 668 * k;
                EXPECT_EQ(r.str(o, 256), c.slots[k]) << k;
                if (c.slots[k].empty()) {
                    // An unused slot is zero in full, not just in its name, so no bytes of
                    // uninitialised memory reach the client.
                    EXPECT_TRUE(r.zero(o, 668));
                    continue;
                }
                EXPECT_EQ(r.u32(o + 512), 1u);
                EXPECT_EQ(r.i32(o + 516), 4);
                EXPECT_EQ(r.str(o + 520, 128), "parameters/" + c.slots[k]);
                // The digit in the name is the element's number: p3 moved up to slot 1 still shows
                // 3, so display comes from the configuration and not from the slot index.
                EXPECT_EQ(r.u32(o + 648), static_cast<unsigned>(c.slots[k][1] - '0'));
            }
        }
    }
    EXPECT_EQ(call(rc_api_get_rsc_prop, text("nope")).ret, RC_ERROR_NAME);
}

TEST_F(IbsvConf2, ParameterValues) {
    load(std::string(kServers) + R"(<group name="g"><resource name="exec@e1"/></group>
<resource><types name="exec"/><exec name="e1"><parameters><count>30</count><dbpassword>s3cret</dbpassword></parameters></exec></resource>
<monitor><types name="psw"/><psw name="m1"><parameters><name>httpd</name></parameters></psw></monitor>)");
    // Type 1 asks for a number and gets a 4-byte integer; type 0 below asks for the same key as
    // text and gets "30" with its NUL, 3 bytes.
    Reply r = call(rc_api_get_rsc_params, param_in("e1", 1, "parameters/count"));
    ASSERT_EQ(r.ret, 0);
    ASSERT_EQ(r.data.size(), 4u);
    EXPECT_EQ(r.i32(0), 30);
    r = call(rc_api_get_rsc_params, param_in("e1", 0, "parameters/count"));
    ASSERT_EQ(r.ret, 0);
    EXPECT_EQ(r.data.size(), 3u);  // the size the library asked for
    EXPECT_EQ(r.str(0, 3), "30");
    r = call(rc_api_get_mon_params, param_in("m1", 0, "parameters/name"));
    ASSERT_EQ(r.ret, 0);
    EXPECT_EQ(r.str(0, r.data.size()), "httpd");
    EXPECT_TRUE(logged("  [o] val: httpd"));

    // a password value never reaches the trace
    r = call(rc_api_get_rsc_params, param_in("e1", 0, "parameters/dbpassword"));
    ASSERT_EQ(r.ret, 0);
    EXPECT_EQ(r.str(0, r.data.size()), "s3cret");
    // The client gets the real value, while the trace shows a fixed number of stars that does not
    // reveal its length either.
    EXPECT_FALSE(log_has("s3cret"));
    EXPECT_TRUE(logged("  [o] val: ********"));

    EXPECT_EQ(call(rc_api_get_rsc_params, param_in("e1", 1, "parameters/none")).ret, RC_ERROR_XML);
    // Neither a path that climbs with ".." nor an absolute one returns a value, although the
    // absolute path names a key that is present in this configuration. Paths are meant relative to
    // the object's own element.
    EXPECT_EQ(call(rc_api_get_rsc_params, param_in("e1", 0, "../server@s1/priority")).ret, RC_ERROR_XML);
    EXPECT_EQ(call(rc_api_get_rsc_params, param_in("e1", 0, "/root/server@s1/priority")).ret, RC_ERROR_XML);
    EXPECT_EQ(call(rc_api_get_rsc_params, param_in("zz", 0, "parameters/count")).ret, RC_ERROR_NAME);
}

// ---- code 21 -----------------------------------------------------------------------------

const char *const kMonHead = R"(<comment>watch</comment><target>fip1</target><polling><timing>1</timing>
<interval>60</interval><timeout>120</timeout><reconfirmation>3</reconfirmation></polling>
<relation><type>grp</type><name>g</name></relation>
<emergency><action>2</action><threshold><restart>4</restart><fo>5</fo></threshold></emergency>
<firstmonwait>7</firstmonwait><proctrl><priority>-5</priority></proctrl>)";

std::string ipw_list(int n) {
    std::string s;
    for (int i = 0; i < n; ++i)
        s += "<list name=\"e" + std::to_string(i) + "\"><ip>10.0.0." + std::to_string(i + 1) + "</ip></list>";
    return s;
}
// Builds n list entries whose members are mon0, mon1 and so on, so a member's number equals its
// position in the reply.
std::string mtw_list(int n) {
    std::string s;
    for (int i = 0; i < n; ++i)
        s += "<list name=\"l" + std::to_string(i) + "\"><member>mon" + std::to_string(i) + "</member></list>";
    return s;
}

TEST_F(IbsvConf2, MonitorInformationPerType) {
    // The common head ends at 1144 and each record adds its own part and 16 reserved bytes; userw
    // and vxdw have nothing of their own, which gives 1160. line is a message that must be in the
    // log, and it can belong to a successful case too.
    struct Case {
        const char *what;
        std::string type, body;
        int ret;
        size_t size;
        std::vector<Field> fields;
        std::string line;
    };
    // ipw has a fixed table of 8 addresses of 46 bytes, NUL included, so 9 entries or a
    // 46-character address fail. mtw grows with its list: 1164 + 32 per member, 1260 for three. A
    // missing maxnum is logged but replaced by a default, which 65 members exceed.
    const Case cases[] = {
        {"diskw", "diskw", "<object>/dev/sda</object><method>READ</method><size>512</size><disk>sd</disk>", 0, 2236,
         {S(1144, 32, "sd"), S(1176, 1024, "/dev/sda"), S(2200, 16, "READ"), N(2216, 512)}, ""},
        {"ipw without list", "ipw", "", 0, 1532, {N(1144, 0)}, ""},
        {"ipw with 8", "ipw", ipw_list(8), 0, 1532,
         {N(1144, 8), S(1148, 46, "10.0.0.1"), S(1148 + 7 * 46, 46, "10.0.0.8")}, ""},
        {"ipw with 9", "ipw", ipw_list(9), RC_ERROR_XML, 0, {}, "list(/root/monitor/ipw@m1/list) is too many. (9)"},
        {"ipw address too long", "ipw", "<list name=\"e\"><ip>" + std::string(46, '1') + "</ip></list>", RC_ERROR_XML,
         0, {}, ""},
        {"userw", "userw", "", 0, 1160, {}, ""},
        {"vxdw", "vxdw", "", 0, 1160, {}, ""},
        {"mdw", "mdw", "<object>md1</object>", 0, 1416, {S(1144, 256, "md1")}, ""},
        {"miiw", "miiw", "<object>eth0</object>", 0, 1416, {S(1144, 256, "eth0")}, ""},
        {"raww", "raww", "<object>/dev/raw/raw1</object><device>/dev/sdb</device><method>READ</method><size>9</size>", 0,
         3228, {S(1144, 1024, "/dev/raw/raw1"), S(2168, 1024, "/dev/sdb"), S(3192, 16, "READ"), N(3208, 9)}, ""},
        {"vxvolw", "vxvolw", "<object>vol</object><method>DIRECT</method><size>4</size>", 0, 2204,
         {S(1144, 1024, "vol"), S(2168, 16, "DIRECT"), N(2184, 4)}, ""},
        {"mtw without list", "mtw", "", 0, 1164, {N(1144, 0)}, ""},
        {"mtw with three", "mtw", mtw_list(3), 0, 1164 + 96,
         {N(1144, 3), S(1164, 32, "mon0"), S(1164 + 64, 32, "mon2")},
         "xmllib_get_value(/root/monitor/mtw@m1/maxnum) failed(0x4)."},
        {"mtw above its maximum", "mtw", "<maxnum>2</maxnum>" + mtw_list(3), RC_ERROR_XML, 0, {},
         "list(/root/monitor/mtw@m1/list) is too many. (3)"},
        {"mtw above the default maximum", "mtw", mtw_list(65), RC_ERROR_XML, 0, {}, ""},
        {"a type without reader", "psw", "", RC_ERROR_OTHER, 0, {}, "monitor type is invalid. (psw)"},
        {"diskw without size", "diskw", "<object>/dev/sda</object><method>READ</method><disk>sd</disk>", RC_ERROR_XML,
         0, {}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The monitor gets the shared head first and then the part of its type, so a case that
        // fails does so because of its own body.
        load(std::string(kServers) + "<monitor><types name=\"" + c.type + "\"/><" + c.type + " name=\"m1\">" +
             kMonHead + c.body + "</" + c.type + "></monitor>");
        Reply r = call(rc_api_get_mon_info, text("m1"));
        ASSERT_EQ(r.ret, c.ret) << testing::PrintToString(log());
        // Looked for before failed cases are skipped, because most of the expected lines belong to
        // failures.
        if (!c.line.empty()) {
            EXPECT_TRUE(logged(c.line)) << c.line;
        }
        if (c.ret != 0) continue;
        ASSERT_EQ(r.data.size(), c.size);
        EXPECT_EQ(r.str(0, 256), "m1");
        EXPECT_EQ(r.str(256, 32), c.type);
        EXPECT_EQ(r.str(288, 256), "watch");
        EXPECT_EQ(r.u32(544), 0u);  // paramnum default
        EXPECT_EQ(r.u32(548), 7u);
        EXPECT_EQ(r.i32(552), -5);
        EXPECT_TRUE(r.zero(556, 16));
        EXPECT_EQ(r.str(572, 256), "fip1");
        EXPECT_EQ(r.u32(828), 1u);
        EXPECT_EQ(r.u32(832), 60u);
        EXPECT_EQ(r.u32(836), 120u);
        EXPECT_EQ(r.u32(840), 3u);
        EXPECT_EQ(r.str(844, 32), "grp");
        EXPECT_EQ(r.str(876, 256), "g");
        EXPECT_EQ(r.u32(1132), 2u);
        EXPECT_EQ(r.u32(1136), 4u);
        EXPECT_EQ(r.u32(1140), 5u);
        for (const auto &f : c.fields) {
            if (f.width == 0) {
                EXPECT_EQ(r.u32(f.off), f.n) << "at " << f.off;
            } else {
                EXPECT_EQ(r.str(f.off, f.width), f.s) << "at " << f.off;
            }
        }
    }
    // the head's required keys
    load(std::string(kServers) + "<monitor><types name=\"userw\"/><userw name=\"m1\"><target>x</target></userw></monitor>");
    // This monitor has a target but no polling or relation elements. They have no default, and the
    // request fails.
    EXPECT_EQ(call(rc_api_get_mon_info, text("m1")).ret, RC_ERROR_XML);
    EXPECT_EQ(call(rc_api_get_mon_info, text("none")).ret, RC_ERROR_NAME);
}

// The watched network device's info on every server, priority 0 first; a
// joined text that would overflow the 108 bytes fails.
TEST_F(IbsvConf2, MirrorDiskNetworkMonitor) {
    // s1 is listed first but has priority 1, so its "A" must come after the text of s2. The
    // monitor watches device 3, and both servers describe a device of that name.
    auto config = [](const std::string &b) {
        return "<server name=\"s1\"><priority>1</priority><device name=\"3\"><info>A</info></device></server>"
               "<server name=\"s2\"><priority>0</priority><device name=\"3\"><info>" + b +
               "</info></device></server><monitor><types name=\"mdnw\"/><mdnw name=\"m1\">" + kMonHead +
               "<device>3</device></mdnw></monitor>";
    };
    load(config("B"));
    Reply r = call(rc_api_get_mon_info, text("m1"));
    ASSERT_EQ(r.ret, 0) << testing::PrintToString(log());
    ASSERT_EQ(r.data.size(), 1268u);
    EXPECT_EQ(r.str(1144, 108), "B|A");
    load(config(std::string(106, 'b')));
    // 106 characters, the separator and "A" are 108, which leaves no room for the NUL. One
    // character less below gives 107 plus the NUL, exactly the size of the field.
    EXPECT_EQ(call(rc_api_get_mon_info, text("m1")).ret, RC_ERROR_XML);
    load(config(std::string(105, 'b')));
    r = call(rc_api_get_mon_info, text("m1"));
    ASSERT_EQ(r.ret, 0);
    EXPECT_EQ(r.str(1144, 108), std::string(105, 'b') + "|A");
}

// ---- codes 46, 48, 68 -------------------------------------------------------------------

const char *const kComRsc = "<act><action>1</action><timeout>10</timeout><retry>2</retry><fo>-1</fo></act>"
                            "<deact><action>4</action><timeout>20</timeout><retry>5</retry></deact><exctrl>3</exctrl>";

TEST_F(IbsvConf2, ResourceCommonSettings) {
    // srvsep has one number per server id: 1 for a server in the resource's server list, 0 for one
    // without an entry, 2 for one outside the group's policy. With policy s3, s1 and list s1, ids
    // 0, 1, 2 give 2, 0, 1.
    struct Case {
        const char *what;
        std::string group_policy, rsc_extra;
        int ret;
        std::vector<unsigned> policy;
        std::vector<unsigned> srvsep;  // by server id (s2 0, s3 1, s1 2)
    };
    // Without any policy the servers come in file order, so s1, s2, s3 give the ids 2, 0, 1. A
    // policy of the resource's own lists its servers too, but does not mark others as outside: s3
    // stays 0 in that case.
    const Case cases[] = {
        {"no lists: every server, every slot 0", "", "", 0, {2, 0, 1}, {0, 0, 0}},
        {"group policy restricts, no server list: slots 0",
         R"(<policy name="s3"><order>0</order></policy><policy name="s1"><order>1</order></policy>)", "", 0, {1, 2},
         {0, 0, 0}},
        {"group policy s3, s1 and a server list s1: s2 is outside",
         R"(<policy name="s3"><order>0</order></policy><policy name="s1"><order>1</order></policy>)",
         R"(<server name="s1"/>)", 0, {1, 2}, {2, 0, 1}},
        {"the resource's own policy", "", R"(<policy name="s1"/><policy name="s2"/><server name="s2"/>)", 0, {2, 0},
         {1, 0, 0}},
        {"an own policy naming an unknown server", "", R"(<policy name="zz"/>)", RC_ERROR_XML, {}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        load(std::string(kServers) + "<group name=\"g\"><resource name=\"fip@f1\"/><resource name=\"fip@f2\"/>" +
             c.group_policy + "</group><resource><types name=\"fip\"/><fip name=\"f1\"><depend name=\"f2\"/>" +
             kComRsc + "<preact><use>257</use></preact><start>65536</start>" + c.rsc_extra +
             "</fip><fip name=\"f2\"><depend name=\"\"/></fip></resource><fip><title>FIP</title></fip>");
        // The request record has more fields than the name. They are filled with junk texts to
        // show that the answer depends on the name alone.
        Reply r = call(rc_api_get_rsccom, rec(544, {{0, "f1"}, {256, "ignored"}, {288, "ignored"}}));
        ASSERT_EQ(r.ret, c.ret) << testing::PrintToString(log());
        if (c.ret != 0) continue;
        // 2096 bytes up to the per-server numbers, then 4 bytes for each of the three servers.
        ASSERT_EQ(r.data.size(), 2108u);
        EXPECT_EQ(r.i32(0), 0);
        EXPECT_EQ(r.str(8, 256), "f1");
        EXPECT_EQ(r.str(264, 32), "fip");
        EXPECT_EQ(r.u32(552), 1u);
        EXPECT_EQ(r.u32(556), 10u);
        EXPECT_EQ(r.u32(560), 2u);
        EXPECT_EQ(r.u32(564), 0u);
        // Read as signed: -1 is a configured value here and has to survive the trip through the
        // record.
        EXPECT_EQ(r.i32(568), -1);
        EXPECT_EQ(r.u32(576), 20u);
        EXPECT_EQ(r.str(588, 1024), "f2");
        EXPECT_EQ(r.str(1612, 256), "FIP");
        EXPECT_EQ(r.u32(1868), 128u);
        EXPECT_EQ(r.u32(1872), 9u);  // class default here
        EXPECT_EQ(r.u32(1880), 3u);
        // 257 is 256 + 1, so the 8-bit field keeps 1. In the same way 65536 leaves 0 in the 16-bit
        // field below.
        EXPECT_EQ(static_cast<unsigned char>(r.data[1892]), 1u);  // low 8 bits of 257
        EXPECT_EQ(r.u16(1896), 0u);                                // low 16 bits of 65536
        ASSERT_EQ(r.i32(1900), static_cast<int>(c.policy.size()));
        for (size_t k = 0; k < c.policy.size(); ++k) EXPECT_EQ(r.u32(1904 + 4 * k), c.policy[k]) << k;
        // Checks the unused policy slots and the 64 bytes after the table in one go. With two
        // entries the range starts at 1912 and is 184 bytes long, ending at 2096 where the
        // per-server numbers begin.
        EXPECT_TRUE(r.zero(1904 + 4 * c.policy.size(), 128 - 4 * c.policy.size() + 64));
        for (size_t i = 0; i < 3; ++i) EXPECT_EQ(r.u32(2096 + 4 * i), c.srvsep[i]) << i;
    }
    // a policy list longer than the record's 32 slots
    std::string many, pol;
    // One more than the 32 slots. Each policy entry names a server that exists, so the count is
    // the reason for the failure and not an unknown name.
    for (int i = 0; i < 33; ++i) {
        many += "<server name=\"n" + std::to_string(i) + "\"><priority>" + std::to_string(i) + "</priority></server>";
        pol += "<policy name=\"n" + std::to_string(i) + "\"/>";
    }
    load(many + "<group name=\"g\"><resource name=\"fip@f1\"/></group><resource><types name=\"fip\"/><fip name=\"f1\">"
                "<depend name=\"\"/>" + std::string(kComRsc) + pol + "</fip></resource>");
    EXPECT_EQ(call(rc_api_get_rsccom, rec(544, {{0, "f1"}})).ret, RC_ERROR_XML);
    EXPECT_TRUE(logged("policy is too many. (33)"));
}

// Requests reload the configuration: a rewrite that keeps the file's size,
// right after the previous one (within one tick of the file system's clock),
// is seen by the next request.
TEST_F(IbsvConf2, SameSizeRewriteIsSeenByTheNextRequest) {
    // The titles used below have three letters each, which keeps the file length constant; the
    // title is part of the reply and shows which version was read.
    auto body = [](const char *title) {
        return std::string(kServers) + "<group name=\"g\"><resource name=\"fip@f1\"/><resource name=\"fip@f2\"/>" +
               "</group><resource><types name=\"fip\"/><fip name=\"f1\"><depend name=\"f2\"/>" + kComRsc +
               "</fip><fip name=\"f2\"><depend name=\"\"/></fip></resource><fip><title>" + title + "</title></fip>";
    };
    load(body("FIP"));
    // The first round writes the text that is already loaded, and the last returns to a title seen
    // two rounds before, so an answer kept from that time would not be told apart from a fresh one
    // but one from the round before would.
    for (const char *title : {"FIP", "FIQ", "FIR", "FIQ"}) {
        SCOPED_TRACE(title);
        tree_.write_config("<ibsv><log><level>63</level><size>4000000</size></log></ibsv>" + body(title));
        Reply r = call(rc_api_get_rsccom, rec(544, {{0, "f1"}, {256, "ignored"}, {288, "ignored"}}));
        ASSERT_EQ(r.ret, 0) << testing::PrintToString(log());
        ASSERT_EQ(r.data.size(), 2108u);
        EXPECT_EQ(r.str(1612, 256), title);
    }
}

// What requests work out from the configuration alone (a resource's type
// and group, a group's resources in dependency order) follows a rewrite of
// the same size at once: f1 moves between groups, and its dependency list
// (the exec resources of its group) and its group follow.
TEST_F(IbsvConf2, ResourceGroupAndDependenciesFollowARewrite) {
    // Moves the line of f1 from one group to the other without adding or removing a character. f1
    // depends on the type exec, so its list must change from e1 to e2 together with the group.
    auto body = [](bool in_g) {
        std::string groups = in_g ? R"(<group name="g"><resource name="fip@f1"/><resource name="exec@e1"/></group>)"
                                    R"(<group name="h"><resource name="exec@e2"/></group>)"
                                  : R"(<group name="g"><resource name="exec@e1"/></group>)"
                                    R"(<group name="h"><resource name="fip@f1"/><resource name="exec@e2"/></group>)";
        return std::string(kServers) + groups + "<resource><types name=\"fip\"/><types name=\"exec\"/>" +
               "<fip name=\"f1\"><dependtype>exec</dependtype>" + kComRsc + "</fip>" +
               "<exec name=\"e1\"><depend name=\"\"/></exec><exec name=\"e2\"><depend name=\"\"/></exec></resource>";
    };
    // Guards the premise of the test: with different lengths the file size alone would give the
    // change away.
    ASSERT_EQ(body(true).size(), body(false).size());
    load(body(true));
    // Two equal values in a row cover a rewrite that changes nothing, next to those that move f1.
    for (bool in_g : {true, false, true, false, false, true}) {
        SCOPED_TRACE(in_g ? "f1 in g" : "f1 in h");
        tree_.write_config(body(in_g));
        for (int again = 0; again < 2; ++again) {
            Reply r = call(rc_api_get_rsccom, rec(544, {{0, "f1"}, {256, "ignored"}, {288, "ignored"}}));
            ASSERT_EQ(r.ret, 0) << testing::PrintToString(log());
            EXPECT_EQ(r.str(588, 1024), in_g ? "e1" : "e2");
            // Zeroed so that both are valid strings even if the call fails to fill them. The call
            // looks up type and group from the resource name alone.
            char type[RC_GMINT_OBJNAME_MAX] = {}, grp[RC_GMINT_OBJNAME_MAX] = {};
            ASSERT_EQ(rc_gmint_chgrsctype("f1", type, grp), 0);
            EXPECT_STREQ(type, "fip");
            EXPECT_STREQ(grp, in_g ? "g" : "h");
        }
    }
}

// The cluster record (code 41) is kept between requests while the
// configuration stays the same: same-size rewrites of a text, a 16-bit port
// and a word the record maps are seen by the next request, and the record
// read twice under one configuration is the same.
TEST_F(IbsvConf2, ClusterRecordFollowsARewrite) {
    // Everything but the three arguments is fixed. Callers pass comments of three letters, ports
    // of five digits and actions of five letters, so the length stays the same.
    auto body = [](const std::string &comment, const std::string &port, const std::string &action) {
        return "<cluster><name>c</name><comment>" + comment + "</comment><bootwait>5</bootwait>"
               "<heartbeat><timeout>90</timeout><interval>3</interval><port><recv>29002</recv></port>"
               "<khbport><recv>29006</recv></khbport></heartbeat><api><port>" + port + "</port>"
               "<timeout>60</timeout></api><trns><port>29005</port></trns><haltp>1</haltp>"
               "<downnotify>1</downnotify><delaywarn><heartbeat>80</heartbeat><monitor>80</monitor></delaywarn>"
               "<event><method>0</method><port>29010</port></event><exclusion><mount>1</mount></exclusion>"
               "<altexec><use>0</use></altexec></cluster><webmgr><http><port>29003</port></http></webmgr>"
               "<webalert><daemon><udpport>29004</udpport></daemon></webalert>"
               "<reg><rc><halt><count>3</count><reset>0</reset></halt></rc></reg>"
               "<haltp><term>0</term><usehb>0</usehb><timeout>60</timeout><action>" + action + "</action></haltp>" +
               kServers;
    };
    struct Case {
        const char *comment, *port, *action;
    };
    // The steps change different sets of fields: all three, then comment and action, then the port
    // alone, then comment and action again. A field that is not refreshed is thereby caught on its
    // own.
    const Case cases[] = {{"one", "29001", "RESET"}, {"two", "29011", "PANIC"}, {"one", "29011", "RESET"},
                          {"one", "29001", "RESET"}, {"two", "29001", "PANIC"}};
    load(body("one", "29001", "RESET"));
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.comment) + " " + c.port + " " + c.action);
        tree_.write_config("<ibsv><log><level>63</level><size>4000000</size></log></ibsv>" +
                           body(c.comment, c.port, c.action));
        Reply first;
        for (int again = 0; again < 2; ++again) {
            // This request has no input, so the handler gets a null pointer and length 0.
            Reply r = call(rc_api_get_vtq_info_ex, {});
            ASSERT_EQ(r.ret, 0) << testing::PrintToString(log());
            ASSERT_EQ(r.data.size(), 2236u);
            EXPECT_EQ(r.str(264, 256), c.comment);
            // Two 16-bit ports share this 4-byte word, and the shift takes the upper one. For port
            // 29001 the upper half must read 29001 whatever the lower half holds.
            EXPECT_EQ(r.u32(1564) >> 16, static_cast<unsigned>(std::atoi(c.port)));  // apiport above hbport
            EXPECT_EQ(r.str(1626, 32), c.action);
            if (again == 0) first = r;
            else EXPECT_EQ(r.data, first.data);
        }
    }
}

TEST_F(IbsvConf2, MonitorCommonSettings) {
    const std::string mon = std::string(kMonHead) + "<exctrl>1</exctrl><setsimu>1</setsimu>"
                            "<perf><metrics><use>1</use></metrics></perf>";
    std::string polled = mon;
    // Puts a list of polling servers, s3 and s1, just before the closing tag. 10 is the length of
    // that tag, which the new text brings back at its end.
    polled.replace(polled.find("</polling>"), 10,
                   R"(<servers name="0"><name>s3</name></servers><servers name="1"><name>s1</name></servers></polling>)");
    load(std::string(kServers) + "<monitor><types name=\"ipw\"/><ipw name=\"m1\">" + polled +
         R"(<server name="s3"/></ipw></monitor>)");
    // The name is at the start of the 288-byte request; the rest stays zero.
    Reply r = call(rc_api_get_moncom, rec(288, {{0, "m1"}}));
    ASSERT_EQ(r.ret, 0) << testing::PrintToString(log());
    ASSERT_EQ(r.data.size(), 1492u);
    EXPECT_EQ(r.str(8, 256), "m1");
    EXPECT_EQ(r.str(552, 256), "fip1");
    EXPECT_EQ(r.str(856, 256), "g");
    EXPECT_EQ(r.i32(1120), 5);
    EXPECT_EQ(r.u32(1124), 7u);
    EXPECT_EQ(r.i32(1128), -5);
    EXPECT_EQ(r.u32(1388), 6u);
    EXPECT_EQ(r.u32(1392), 9u);
    EXPECT_EQ(r.u32(1400), 1u);
    // The numbers are ordered by server id: 2 for a server that does not poll, 1 for one with an
    // entry of its own, 0 for one that polls without an entry.
    EXPECT_EQ(r.u32(1480 + 0), 2u);  // s2 (id 0) outside the polling servers
    EXPECT_EQ(r.u32(1480 + 4), 1u);  // s3 in the server list
    EXPECT_EQ(r.u32(1480 + 8), 0u);  // s1
    // The extended record has one more number at 1124, so what follows moves by 4 bytes: the first
    // wait goes from 1124 to 1128, and the word at 1388 to 1392. Its fixed part is 1508 bytes,
    // with 4 more per server.
    r = call(rc_api_get_moncom_ex, rec(288, {{0, "m1"}}));
    ASSERT_EQ(r.ret, 0);
    ASSERT_EQ(r.data.size(), 1520u);
    EXPECT_EQ(r.i32(1120), 5);
    EXPECT_EQ(r.i32(1124), 0);  // scrptthreshold default
    EXPECT_EQ(r.u32(1128), 7u);
    EXPECT_EQ(r.str(1136, 256), "");
    EXPECT_EQ(r.u32(1392), 6u);
    EXPECT_EQ(r.u32(1404), 1u);
    EXPECT_EQ(r.i32(1428), 1);  // simuflag
    EXPECT_EQ(r.i32(1440), 1);  // metricsuse
    EXPECT_EQ(r.u32(1508 + 0), 2u);
    EXPECT_EQ(r.u32(1508 + 4), 1u);
    // a monitor of all groups (the first relation element is the one read)
    load(std::string(kServers) + "<monitor><types name=\"ipw\"/><ipw name=\"m1\"><relation><type>grp</type><name></name></relation>" +
         mon + "</ipw></monitor>");
    r = call(rc_api_get_moncom, rec(288, {{0, "m1"}}));
    ASSERT_EQ(r.ret, 0);
    // A relation of type grp with an empty group name is shown as this fixed text instead of an
    // empty field.
    EXPECT_EQ(r.str(856, 256), "[All Groups]");
    // This monitor has neither polling servers nor a server list, so s2 is no longer outside and
    // gets 0.
    EXPECT_EQ(r.u32(1480), 0u);
}

// ---- codes 47, 49 -------------------------------------------------------------------------

std::vector<char> vals_in(bool rsc, const std::string &name, const std::string &srv) {
    // The server name follows a head whose size depends on the object: at 544 for a resource and
    // at 288 for a monitor, 256 bytes in both. An empty server asks for the common values.
    return rsc ? rec(800, {{0, name}, {544, srv}}) : rec(544, {{0, name}, {288, srv}});
}

// One decoded entry of a value chain: the fields of its 304-byte head, and in data the bytes up to
// the next entry, including any padding after the value.
struct Value {
    std::string name;
    unsigned type, display;
    int offset, paramsize, num, srvsep;
    std::vector<char> data;
};

// Walks the chain by its offsets; every offset must lie within the reply.
std::vector<Value> chain(const Reply &r) {
    // Offsets count from the start of the reply, not from the current entry, and 0 marks the last
    // one. An empty reply gives an empty chain.
    std::vector<Value> out;
    size_t off = 0;
    while (!r.data.empty()) {
        EXPECT_LE(off + 304, r.data.size());
        // Leaves the walk when a head does not fit, since the field reads below would then return
        // zeros that look like a valid last entry.
        if (off + 304 > r.data.size()) break;
        Value v{r.str(off + 8, 256), r.u32(off + 264), r.u32(off + 268), r.i32(off + 272), r.i32(off + 276),
                r.i32(off + 280), r.i32(off + 284), {}};
        EXPECT_EQ(r.i32(off), 0);
        EXPECT_TRUE(r.zero(off + 288, 16));
        // An entry reaches up to the next one, or to the end of the reply if it is the last.
        size_t end = v.offset != 0 ? static_cast<size_t>(v.offset) : r.data.size();
        EXPECT_GT(end, off + 304 - 1);
        EXPECT_LE(end, r.data.size());
        v.data.assign(r.data.begin() + static_cast<long>(off + 304), r.data.begin() + static_cast<long>(std::min(end, r.data.size())));
        out.push_back(v);
        if (v.offset == 0) break;
        off = static_cast<size_t>(v.offset);
    }
    return out;
}

// Like param(), but with free type, size and path. extra takes what some types need: the value
// texts of type 2 or the expath of type 4.
std::string ptab(int n, const std::string &name, int type, int size, const std::string &path, const std::string &extra = "") {
    std::string p = "param" + std::to_string(n);
    return "<" + p + "><name>" + name + "</name><type>" + std::to_string(type) + "</type><size>" + std::to_string(size) +
           "</size><path>" + path + "</path><display>" + std::to_string(n) + "</display>" + extra + "</" + p + ">";
}

TEST_F(IbsvConf2, ParameterValueChains) {
    // Left open on purpose: each configuration adds its parameters and values and then closes the
    // exec and resource elements.
    const std::string head = std::string(kServers) + R"(<group name="g"><resource name="exec@e1"/></group>
<resource><types name="exec"/><exec name="e1">)";
    // two singles of sizes 4 and 10; a value of s1's own; int->char; a multi
    load(head +
         ptab(1, "count", 1, 4, "parameters/count") + ptab(2, "label", 0, 10, "parameters/label") +
         ptab(3, "mode", 2, 8, "parameters/mode", "<value1>fast</value1>") +
         ptab(4, "level", 2, 3, "parameters/level") +
         ptab(5, "hosts", 4, 12, "parameters/hosts", "<expath>host</expath>") +
         ptab(6, "none", 4, 12, "parameters/none", "<expath>host</expath>") +
         ptab(7, "dbpassword", 0, 16, "parameters/pw") +
         R"(<parameters><count>30</count><label>abc</label><mode>1</mode><level>12345</level>
<hosts name="0"><host>h-a</host></hosts><hosts name="1"><host>h-b</host></hosts><pw>s3cret</pw></parameters>
<server name="s1"><parameters><label>own-s1</label></parameters></server>
<server name="s3"><parameters><hosts name="0"><host>s3-a</host></hosts></parameters></server>
</exec></resource>)");
    Reply r = call(rc_api_get_rscvals, vals_in(true, "e1", ""));
    ASSERT_EQ(r.ret, 0) << testing::PrintToString(log());
    auto v = chain(r);
    ASSERT_EQ(v.size(), 7u);
    // count: 304 + 8
    EXPECT_EQ(v[0].name, "count");
    EXPECT_EQ(v[0].type, 1u);
    EXPECT_EQ(v[0].display, 1u);
    // Values are padded to a multiple of 8: size 4 takes 8 bytes, so the next head starts at 304 +
    // 8 = 312. paramsize still gives the configured 4.
    EXPECT_EQ(v[0].offset, 312);
    EXPECT_EQ(v[0].paramsize, 4);
    EXPECT_EQ(v[0].srvsep, 0);
    ASSERT_EQ(v[0].data.size(), 8u);
    int iv = 0;
    std::memcpy(&iv, v[0].data.data(), 4);
    EXPECT_EQ(iv, 30);
    // label: 304 + 16 at 312; s1 has its own value, so srvsep 1 even without a server
    EXPECT_EQ(v[1].offset, 312 + 320);
    EXPECT_EQ(v[1].paramsize, 10);
    EXPECT_EQ(v[1].srvsep, 1);
    EXPECT_EQ(std::string(v[1].data.data()), "abc");
    // Type 2 turns a number into a text: the value 1 selects the element value1, which holds
    // "fast".
    EXPECT_EQ(std::string(v[2].data.data()), "fast");
    EXPECT_EQ(std::string(v[3].data.data()), "12");  // no text for 12345: the number cut to size - 1
    EXPECT_EQ(v[4].num, 2);
    // For a list, paramsize is the padded distance between elements, 16 for the configured 12, so
    // the second host is found at data + 16. Two elements make the 32 bytes.
    EXPECT_EQ(v[4].paramsize, 16);
    EXPECT_EQ(v[4].srvsep, 1);  // s3 has its own list element 0
    ASSERT_EQ(v[4].data.size(), 32u);
    EXPECT_EQ(std::string(v[4].data.data()), "h-a");
    EXPECT_EQ(std::string(v[4].data.data() + 16), "h-b");
    EXPECT_EQ(v[5].num, 0);  // an empty multi: the head alone
    EXPECT_TRUE(v[5].data.empty());
    EXPECT_EQ(v[6].offset, 0);
    // The path of this parameter does not contain the word, so here the name in the table decides
    // that the value is masked in the trace.
    EXPECT_FALSE(log_has("s3cret"));
    EXPECT_TRUE(logged("  [o] vals[6].data: ********"));

    // as seen from s1 and s3
    r = call(rc_api_get_rscvals, vals_in(true, "e1", "s1"));
    ASSERT_EQ(r.ret, 0);
    v = chain(r);
    // A value of the server itself takes the place of the common one. The flag is the same as in
    // the request without a server, since it tells that some server differs, not that this one
    // does.
    EXPECT_EQ(std::string(v[1].data.data()), "own-s1");
    EXPECT_EQ(v[1].srvsep, 1);
    r = call(rc_api_get_rscvals, vals_in(true, "e1", "s3"));
    ASSERT_EQ(r.ret, 0);
    v = chain(r);
    // s3 has no label of its own and gets the common one.
    EXPECT_EQ(std::string(v[1].data.data()), "abc");
    // The server's list replaces the common list as a whole: one element, not s3-a followed by the
    // common h-b.
    EXPECT_EQ(v[4].num, 1);
    EXPECT_EQ(std::string(v[4].data.data()), "s3-a");
    // A server that is not configured is refused and does not fall back to the common values.
    EXPECT_EQ(call(rc_api_get_rscvals, vals_in(true, "e1", "zz")).ret, RC_ERROR_NAME);
}

TEST_F(IbsvConf2, ParameterValueBoundsAndEmptyTables) {
    const std::string head = std::string(kServers) + R"(<group name="g"><resource name="exec@e1"/></group>
<resource><types name="exec"/><exec name="e1">)";
    // size is the expected reply length. It is 0 for the failing cases, because an error in one
    // parameter gives no reply at all.
    struct Case {
        const char *what;
        std::string body;
        int ret;
        size_t size;
    };
    // The good case is 304 + 8 for the number and 304 + 16 for the text, 632 in total. "abcd"
    // fails for size 4 because its NUL needs a fifth byte. The last case has a value for s1 alone,
    // and a request without a server finds none.
    const Case cases[] = {
        {"no parameter", "", 0, 0},
        {"two singles of sizes 4 and 10", ptab(1, "a", 1, 4, "p/a") + ptab(2, "b", 0, 10, "p/b") +
                                              "<p><a>1</a><b>x</b></p>", 0, 632},
        {"a value longer than its size", ptab(1, "b", 0, 4, "p/b") + "<p><b>abcd</b></p>", RC_ERROR_XML, 0},
        {"size 0", ptab(1, "b", 0, 0, "p/b") + "<p><b></b></p>", RC_ERROR_XML, 0},
        {"a negative size", ptab(1, "b", 2, -8, "p/b") + "<p><b>1</b></p>", RC_ERROR_XML, 0},
        {"a text parameter above 1024 bytes", ptab(1, "b", 0, 4096, "p/b") + "<p><b>x</b></p>", RC_ERROR_XML, 0},
        {"a multi of huge elements", ptab(1, "m", 4, 100000000, "p/m", "<expath>v</expath>") +
                                         "<p><m name=\"0\"><v>x</v></m></p>", RC_ERROR_XML, 0},
        {"an unknown type", ptab(1, "b", 5, 4, "p/b") + "<p><b>1</b></p>", RC_ERROR_XML, 0},
        {"no common value", ptab(1, "b", 1, 4, "p/b") + "<server name=\"s1\"><p><b>1</b></p></server>", RC_ERROR_XML, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        load(head + c.body + "</exec></resource>");
        // The server is left empty so that the common value is the one looked for.
        Reply r = call(rc_api_get_rscvals, vals_in(true, "e1", ""));
        ASSERT_EQ(r.ret, c.ret) << testing::PrintToString(log());
        EXPECT_EQ(r.data.size(), c.size);
    }
    load(std::string(kServers) + "<monitor><types name=\"ipw\"/><ipw name=\"m1\">" + ptab(1, "n", 1, 4, "p/n") +
         "<p><n>5</n></p></ipw></monitor>");
    // Monitors use the shorter request but answer with the same chain. s2 has no value of its own,
    // so the common 5 is returned, right after the 304-byte head.
    Reply r = call(rc_api_get_monvals, vals_in(false, "m1", "s2"));
    ASSERT_EQ(r.ret, 0);
    ASSERT_EQ(r.data.size(), 312u);
    EXPECT_EQ(r.i32(304), 5);
}

}  // namespace
