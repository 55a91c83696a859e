// The configuration requests of the information base server on a two-server
// lab: every record decoded from its documented byte offsets (host order),
// defaults, required keys and value rules, and the values that the server
// information requests fetch from the other server, whose configuration
// differs. The handlers re-read the configuration before each request, so a
// test edits s1's configuration file and asks again.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vtq_testconf.h"
#include "vtq_testlab.h"
#include "vtq_testtree.h"
#include "vtq_testsignal.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<unsigned char>;

// Results the tests expect on failure: kXml when a required key is missing or a configured value
// breaks its rule, kName for a name that is unknown, too long or holds a slash, kOther for a
// device key that is no number or an environment with no handling, kParam when a network partition
// is of another type than the request serves, and kNotCorr when a management group offers no
// address. Success is 0.
constexpr uint32_t kXml = 0x08000030, kName = 0x08000040, kOther = 0x08000010, kParam = 0x08000011,
                   kNotCorr = 0x08000016;

// A file that cannot be opened reads as an empty string, so a request that wrote no reply file
// ends up with empty data. Binary mode keeps zero bytes as they are.
std::string file_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}
// Builds a name field as the requests take it: the characters, then zeros up to the width. The
// caller must pass a width of at least s.size(), since the copy is not bounded by it. With equal
// lengths no closing zero is left.
Bytes text(const std::string &s, size_t width) {
    Bytes b(width, 0);
    std::copy(s.begin(), s.end(), b.begin());
    return b;
}
// Form in which the input bytes go on the command line of vtqapiraw: two digits a byte, high half
// first, so the byte 0x2f becomes "2f".
std::string hex(const Bytes &b) {
    static const char *d = "0123456789abcdef";
    std::string h;
    for (unsigned char c : b) {
        h += d[c >> 4];
        h += d[c & 15];
    }
    return h;
}

// A reply of the information API: host byte order.
struct Reply {
    // Start value that is no success, so a request whose tool failed or printed no result line
    // cannot pass a check for 0.
    uint32_t result = 0xffffffff;
    Bytes data;
    std::string out;
    // Reads past the end give 0, the same as a real zero field, so the tests check data.size()
    // with ASSERT_EQ before they trust expected zeros. memcpy avoids any need for the offset to be
    // aligned in the buffer.
    uint32_t u32(size_t off) const {
        uint32_t v = 0;
        if (off + 4 <= data.size()) std::memcpy(&v, data.data() + off, 4);
        return v;
    }
    // Same four bytes as u32 read as signed, for fields where a negative value has to show as
    // such.
    int32_t i32(size_t off) const { return static_cast<int32_t>(u32(off)); }
    uint16_t u16(size_t off) const {
        uint16_t v = 0;
        if (off + 2 <= data.size()) std::memcpy(&v, data.data() + off, 2);
        return v;
    }
    // The whole field must lie inside the reply, otherwise the marker "<outside>" comes back and
    // fails any comparison with an expected text, the empty one included. The text ends at the
    // first zero, and a field without a zero is returned at full width.
    std::string str(size_t off, size_t width) const {
        if (off + width > data.size()) return "<outside>";
        std::string s(reinterpret_cast<const char *>(data.data() + off), width);
        return s.substr(0, s.find('\0'));
    }
    // Every byte in [from, to) is zero.
    bool zero(size_t from, size_t to) const {
        // Stops at the end of the data, so a short reply is not read beyond its last byte.
        for (size_t i = from; i < to && i < data.size(); ++i)
            if (data[i] != 0) return false;
        // A range that reaches past the reply does not count as zero, so a record that is too
        // short fails here as well.
        return to <= data.size();
    }
};

// The shared lab: s1 and s2, daemons on both, s2 with a version of its own.
struct Lab {
    // Declared before the runs, so that if a Lab is deleted with daemons still listed, their run
    // objects go first and the lab they were started in goes last.
    vtq::test::TestLab made;
    // base is the folder where reply files are written, lab the folder with one subfolder a
    // server, such as s1/etc/vtq.conf and s1/log/ibsv.log.
    std::string base, lab;
    // Keyed by server name. A run is entered only after its daemon has come up, so the size of the
    // map tells how many daemons started.
    std::map<std::string, std::unique_ptr<vtq::test::LabRun>> runs;
    std::string conf1;  // s1's configuration as created
};
// One lab for the whole suite, because building it and starting the daemons for each test would be
// slow. It stays null when the suite does not run as root.
Lab *g_lab = nullptr;

// First part of the lab description. It is separate from kDescRest because the lines of
// cluster_settings() are put between the two. Many values here and there come back in the tests,
// such as the timeout 90000 at offset 532 of request 16, so a change needs both places.
const char *kDescHead =
    "cluster c\nserver s1\nserver s2\n"
    "group g1\nresource g1 fip fip1\n"
    "heartbeat lankhb hb1\nheartbeat diskhb hb2\n"
    "set /root/cluster/comment main cluster\n"
    "set /root/cluster/heartbeat/timeout 90000\n";

// The rest of the description, after the shared cluster settings.
const char *kDescRest =
    "set /root/all/version 5.2.1\nset /root/all/edition X\nset /root/all/product P\n"
    "set /root/ibsv/log/level 31\nset /root/reg/dir reg\n"
    // servers
    "set /root/server@s1/comment first\n"
    "set /root/server@s2/comment second\n"
    "set /root/server@s2/device@0x190/type mdc\n"
    "set /root/server@s2/device@0x190/info /dev/sdb\n"
    "set /root/server@s2/device@0x190/extend ext1\n"
    "set /root/server@s2/device@400/type mdc\n"
    "set /root/server@s2/device@400/info /dev/sdc\n"
    "set /root/server@s2/device@20001/type nwl\n"
    "set /root/server@s2/device@20001/info nw1\n"
    "set /root/server@s2/device@21000/type lockout\n"
    "set /root/server@s2/device@21000/info lk\n"
    "set /root/server@s2/device@20500/type ipmi\n"
    "set /root/server@s2/device@20500/info 10.1.1.2\n"
    "set /root/server@s2/device@600/type witness\n"
    "set /root/server@s2/device@600/info w\n"
    "set /root/server@s2/virtual 1\n"
    "set /root/server@s2/bmc/ip fe80::1234:5678:9abc\n"
    "set /root/server@s2/vm/type vmware\n"
    "set /root/server@s2/survive 1\n"
    // server groups and exclusion rules
    "set /root/servergroup@sgA/comment site A\n"
    "set /root/servergroup@sgA/policy@s2/order 0\n"
    "set /root/servergroup@sgA/policy@s1/order 1\n"
    "set /root/servergroup@sgB/policy@s1/order 0\n"
    "set /root/group@g1/svgpolicy@k1/order 1\n"
    "set /root/group@g1/svgpolicy@k1/svgname sgB\n"
    "set /root/group@g1/svgpolicy@k0/order 0\n"
    "set /root/group@g1/svgpolicy@k0/svgname sgA\n"
    "set /root/xclrule@x1/comment rule one\n"
    "set /root/xclrule@x1/type normal\n"
    "set /root/xclrule@x1/order 2\n"
    "set /root/xclrule@x1/group@g1\n"
    "set /root/xclrule@x1/group@g2\n"
    // heartbeats
    "set /root/heartbeat/lankhb@hb1/comment lan one\n"
    "set /root/heartbeat/lankhb@hb1/priority 0\n"
    "set /root/heartbeat/lankhb@hb1/device 0\n"
    "set /root/lankhb/useapi 1\n"
    "set /root/heartbeat/diskhb@hb2/priority 1\n"
    "set /root/heartbeat/diskhb@hb2/device 300\n"
    // network partitions
    "set /root/networkpartition/types@pingnp\n"
    "set /root/networkpartition/types@httpnp\n"
    "set /root/networkpartition/pingnp@pa/comment ping a\n"
    "set /root/networkpartition/pingnp@pa/device 10200\n"
    "set /root/networkpartition/pingnp@pa/timeout 3\n"
    "set /root/networkpartition/pingnp@pa/interval 5\n"
    "set /root/networkpartition/pingnp@pa/count 4\n"
    "set /root/networkpartition/pingnp@pa/grp@0/list@0/ip 127.0.0.9\n"
    "set /root/networkpartition/pingnp@pa/grp@0/list@1/ip 127.0.0.10\n"
    "set /root/networkpartition/pingnp@pa/grp@1/list@0/ip ::1\n"
    "set /root/networkpartition/httpnp@hz/device 10800\n"
    "set /root/networkpartition/httpnp@hz/host witness.example\n"
    "set /root/networkpartition/httpnp@hb/device 10801\n"
    "set /root/networkpartition/httpnp@hb/host w2.example\n"
    "set /root/networkpartition/httpnp@hb/port 8080\n"
    "set /root/networkpartition/httpnp@hb/witnesshb/use 65537\n"
    "set /root/networkpartition/httpnp@hb/ssl/use 1\n"
    "set /root/networkpartition/httpnp@hb/timeout 30\n"
    "set /root/networkpartition/httpnp@hb/interval 7\n"
    "set /root/networkpartition/httpnp@hb/http_timeout 12\n"
    "set /root/networkpartition/httpnp@hb/requesturi /a%20b\n";

// Fixture with one lab shared by the tests. A test changes s1's configuration file with edit() or
// add(), sends a request through vtqapiraw inside the server and compares the decoded Reply;
// TearDown() then writes the saved file back. The node table set through shm() is not restored, so
// a test that depends on the state of s2 sets it first.
class LabIbsvConf : public ::testing::Test {
protected:
    // Order matters: create the lab, change s2's file, save s1's, then start the daemons. g_lab is
    // set before create() is tried, so that TearDownTestSuite() can still clean up when the
    // creation fails.
    static void SetUpTestSuite() {
        // Without root no lab is made; SetUp() then skips the tests before it looks at g_lab.
        if (geteuid() != 0) return;
        g_lab = new Lab;
        std::string desc = kDescHead + vtq::test::cluster_settings().lab_lines() + kDescRest;
        ASSERT_TRUE(g_lab->made.create("vtqlabconf", desc)) << g_lab->made.error();
        g_lab->base = g_lab->made.base();
        g_lab->lab = g_lab->made.dir();
        // s2 runs another version and reports it about itself.
        std::string c2 = g_lab->lab + "/s2/etc/vtq.conf";
        std::string t = file_text(c2);
        // Only s2 gets these values. The server information test can then tell a version fetched
        // from s2, 5.3.0, from the 5.2.1 in s1's own file.
        replace(t, "<version>5.2.1</version>", "<version>5.3.0</version>");
        replace(t, "<edition>X</edition>", "<edition>Y</edition>");
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the daemon on s2 starts.
        std::ofstream(c2, std::ios::trunc) << t;
        // Taken before any test has edited the file; this copy is what TearDown() puts back.
        g_lab->conf1 = file_text(g_lab->lab + "/s1/etc/vtq.conf");
        // An ASSERT inside start() leaves only start(), so the loop goes on with the next server.
        // The failed one is then missing from runs, which SetUp() notices by the count.
        for (const char *s : {"s1", "s2"}) start(s);
    }
    static void TearDownTestSuite() {
        if (g_lab == nullptr) return;
        // The daemons are stopped while their lab still exists; only then are the runs dropped and
        // the folder removed. The exit codes are not looked at here.
        for (auto &[s, run] : g_lab->runs) run->stop(SIGUSR1);
        g_lab->runs.clear();
        g_lab->made.destroy();
        delete g_lab;
        g_lab = nullptr;
    }
    void SetUp() override {
        // The skip has to come before the check of g_lab, which is null in exactly this case.
        if (geteuid() != 0) GTEST_SKIP() << "the lab needs root for its namespaces";
        ASSERT_NE(g_lab, nullptr);
        // Catches a creation or start that failed in SetUpTestSuite(), so the tests do not send
        // requests to a daemon that is not there.
        ASSERT_EQ(g_lab->runs.size(), 2u) << "daemons did not start";
    }
    // Writes the saved text over s1's file whatever was edited. Tests also call it in the middle,
    // to undo one edit before the next; no restart is needed, as the next request reads the file
    // again.
    void TearDown() override {
        if (g_lab != nullptr) std::ofstream(g_lab->lab + "/s1/etc/vtq.conf", std::ios::trunc) << g_lab->conf1;
    }

    // Replaces the first occurrence only and leaves t alone when there is none. A short text such
    // as "<order>1</order>" occurs in several entries, so callers add the lines around it to hit
    // the intended one.
    static bool replace(std::string &t, const std::string &from, const std::string &to) {
        auto at = t.find(from);
        if (at == std::string::npos) return false;
        t.replace(at, from.size(), to);
        return true;
    }
    // Edits s1's configuration: each pair replaces a text of the file.
    void edit(std::initializer_list<std::pair<std::string, std::string>> edits) {
        std::string path = g_lab->lab + "/s1/etc/vtq.conf";
        std::string t = file_text(path);
        // The pairs are applied in turn to the same text, so a later pair can match what an
        // earlier one put in. When a text is not found, the ASSERT leaves edit() before the file
        // is written, and none of the pairs takes effect.
        for (const auto &[from, to] : edits) ASSERT_TRUE(replace(t, from, to)) << "not in the configuration: " << from;
        std::ofstream(path, std::ios::trunc) << t;
    }
    // Adds elements right inside <root>.
    void add(const std::string &xml) { edit({{"<root>", "<root>" + xml}}); }

    // Static, because it runs from SetUpTestSuite() when no fixture object exists. The run is
    // moved into the map only after a successful start; otherwise the local pointer releases it on
    // return.
    static void start(const std::string &s) {
        auto run = std::make_unique<vtq::test::LabRun>();
        bool up = run->start(g_lab->made, s, {"vtqibsv"});
        ASSERT_TRUE(up) << "vtqibsv did not start on " << s << ": " << run->output();
        g_lab->runs[s] = std::move(run);
    }
    // Runs a command inside the given server and returns its exit status with the text it printed.
    static std::pair<int, std::string> on(const std::string &server, const std::string &cmd) {
        auto r = g_lab->made.exec(server, cmd);
        return {r.status, r.output};
    }
    // Sends one request with vtqapiraw from inside server s. The tool writes the reply bytes to a
    // file under the lab's base folder, from where they are read here, and prints the result code,
    // which is parsed from its output. A size above 0 is passed with -z, which lets a test send
    // zeroed input without any bytes, as request 54 does with 32.
    Reply request(int code, const Bytes &in = {}, size_t size = 0, const std::string &s = "s1") {
        // Numbers the reply files, so that a reply left over from another request is not read by
        // mistake.
        static int n = 0;
        std::string of = g_lab->base + "/reply" + std::to_string(++n);
        std::string cmd = "vtqapiraw -q -o " + of;
        if (size > 0) cmd += " -z " + std::to_string(size);
        cmd += " " + std::to_string(code);
        if (!in.empty()) cmd += " " + hex(in);
        auto [rc, out] = on(s, cmd);
        Reply r;
        r.out = out;
        auto at = out.find("result: 0x");
        // "result: 0x" is 10 characters long, so the digits start at at + 10. The line "result:
        // 0x08000030" gives 0x08000030, which is kXml. With a failing exit status the start value
        // 0xffffffff stays.
        if (rc == 0 && at != std::string::npos) r.result = std::stoul(out.substr(at + 10, 8), nullptr, 16);
        std::string d = file_text(of);
        r.data.assign(d.begin(), d.end());
        // Removing a file that does not exist is no error for this call, so a request without a
        // reply file passes here too.
        fs::remove(of);
        return r;
    }
    // Most requests by name take one 256-byte field. A wider one is needed to send a name of 256
    // characters that is still followed by a zero.
    Reply named(int code, const std::string &name, size_t width = 256) { return request(code, text(name, width)); }
    // Changes the shared memory of a server, such as its node table. The ASSERT ends only this
    // helper, and the calling test goes on with the failure recorded.
    void shm(const std::string &s, const std::string &args) {
        auto [rc, out] = on(s, "vtqshm " + args);
        ASSERT_EQ(rc, 0) << args << ": " << out;
    }
    // Returns the whole log file, so a search can also match lines that earlier requests wrote.
    std::string log() { return file_text(g_lab->lab + "/s1/log/ibsv.log"); }
};

// ---- cluster-wide settings ------------------------------------------------------------

TEST_F(LabIbsvConf, ClusterRecordAndItsExtendedForm) {
    // The ratio comes from shared memory, not from the configuration file. The same 3 is expected
    // at offset 552 of request 16 and at 1576 of request 41.
    shm("s1", "set cluster ratio 3");
    Reply r = request(16);
    ASSERT_EQ(r.result, 0u) << r.out;
    ASSERT_EQ(r.data.size(), 556u);
    EXPECT_EQ(r.str(0, 256), "c");
    EXPECT_EQ(r.str(256, 256), "main cluster");
    EXPECT_TRUE(r.zero(512, 528));
    EXPECT_EQ(r.u32(528), 300u);
    EXPECT_EQ(r.u32(532), 90000u);
    EXPECT_EQ(r.u32(536), 3000u);
    EXPECT_EQ(r.u16(540), 70000u - 65536u);  // low 16 bits
    EXPECT_EQ(r.u16(542), 29001u);
    EXPECT_EQ(r.u16(544), 29002u);
    // Two fill bytes after three 16-bit ports, so that the next 32-bit field starts at 548, a
    // multiple of 4.
    EXPECT_TRUE(r.zero(546, 548));
    EXPECT_EQ(r.i32(548), 1);
    EXPECT_EQ(r.u32(552), 3u);

    Reply x = request(41);
    ASSERT_EQ(x.result, 0u) << x.out;
    ASSERT_EQ(x.data.size(), 2236u);
    EXPECT_EQ(x.i32(0), 0);
    EXPECT_EQ(x.i32(4), 0);
    EXPECT_EQ(x.str(8, 256), "c");
    EXPECT_EQ(x.str(264, 256), "main cluster");
    EXPECT_EQ(x.u32(520), 0u);        // startupdelay default
    EXPECT_TRUE(x.zero(524, 1548));
    EXPECT_EQ(x.i32(1548), 1);        // sysinfo default
    EXPECT_EQ(x.u32(1552), 300u);
    EXPECT_EQ(x.u32(1556), 90000u);
    EXPECT_EQ(x.u32(1560), 3000u);
    // 70000 - 65536 = 4464: the same port, cut to 16 bits, as at offset 540 of request 16.
    EXPECT_EQ(x.u16(1564), 4464u);
    EXPECT_EQ(x.u16(1566), 29001u);
    EXPECT_EQ(x.u16(1568), 29002u);
    EXPECT_EQ(x.i32(1572), 1);
    EXPECT_EQ(x.u32(1576), 3u);
    EXPECT_EQ(x.u16(1580), 0u);
    EXPECT_EQ(x.u32(1584), 180u);     // the policy's default
    EXPECT_EQ(x.u16(1588), 29106u);
    EXPECT_EQ(x.u16(1590), 70001u - 65536u);
    EXPECT_EQ(x.u16(1592), 29004u);
    EXPECT_EQ(x.str(1594, 32), "keepalive");
    EXPECT_EQ(x.str(1626, 32), "RESET");
    // The two 32-byte texts from 1594 end at 1658; two fill bytes bring this 32-bit field to 1660.
    EXPECT_EQ(x.u32(1660), 1u);
    EXPECT_EQ(x.u32(1664), 3u);
    EXPECT_EQ(x.u32(1668), 60u);
    EXPECT_EQ(x.str(1672, 512), "ops@example.com");
    EXPECT_EQ(x.u32(2184), 80u);
    EXPECT_EQ(x.u32(2188), 70u);
    EXPECT_EQ(x.i32(2192), 2);
    EXPECT_EQ(x.u16(2196), 29005u);
    EXPECT_EQ(x.i32(2200), 1);
    EXPECT_EQ(x.i32(2204), 0);
    EXPECT_EQ(x.u32(2208), 90u);
    EXPECT_EQ(x.i32(2212), 0);
    EXPECT_EQ(x.i32(2216), 1);
    EXPECT_EQ(x.i32(2220), 0);
    EXPECT_TRUE(x.zero(2224, 2236));

    // The fencing action only for that method, compared with its case.
    edit({{"<method>keepalive</method>", "<method>ipmi(Grand Frame Option)</method>"}});
    // The result code is not checked separately: a failed request has no such field, and str()
    // would give "<outside>".
    EXPECT_EQ(request(41).str(1626, 32), "IOFENCING");
    edit({{"<method>ipmi(Grand Frame Option)</method>", "<method>IPMI(Grand Frame Option)</method>"}});
    EXPECT_EQ(request(41).str(1626, 32), "RESET");
}

TEST_F(LabIbsvConf, ClusterRecordsRequiredKeysAndDefaults) {
    // Without the API port: the policy's 29001 in both.
    edit({{"<port>29001</port>", ""}});
    Reply p = request(16);
    ASSERT_EQ(p.result, 0u) << p.out;
    EXPECT_EQ(p.u16(542), 29001u);
    Reply px = request(41);
    ASSERT_EQ(px.result, 0u) << px.out;
    EXPECT_EQ(px.u16(1566), 29001u);
    // Puts the API port back, so that the next failures come from the key removed there and not
    // from this one.
    std::ofstream(g_lab->lab + "/s1/etc/vtq.conf", std::ios::trunc) << g_lab->conf1;
    // Without haltp: 41 takes 0, 16 fails. Without bootwait both fail.
    edit({{"<haltp>1</haltp>", ""}});
    EXPECT_EQ(request(16).result, kXml);
    Reply x = request(41);
    ASSERT_EQ(x.result, 0u) << x.out;
    EXPECT_EQ(x.i32(1572), 0);
    // Applied on top of the missing haltp. The change therefore shows in 41, which answered a
    // moment ago, while 16 fails as before.
    edit({{"<bootwait>300</bootwait>", ""}, {"<comment>main cluster</comment>", ""}});
    EXPECT_EQ(request(16).result, kXml);
    EXPECT_EQ(request(41).result, kXml);
    EXPECT_NE(log().find("api_get_vtq_info"), std::string::npos);
}

TEST_F(LabIbsvConf, AdditionalClusterSettings) {
    // Much of this record repeats values of request 41, but the ports are 32-bit fields here, so
    // 70001 comes back uncut where 41 gives 4465.
    Reply r = request(17);
    ASSERT_EQ(r.result, 0u) << r.out;
    ASSERT_EQ(r.data.size(), 1604u);
    EXPECT_EQ(r.u32(0), 180u);
    EXPECT_EQ(r.u32(4), 29106u);
    EXPECT_EQ(r.u32(8), 70001u);  // whole here
    EXPECT_EQ(r.u32(12), 29004u);
    EXPECT_EQ(r.str(16, 32), "keepalive");
    EXPECT_EQ(r.u32(48), 1u);
    EXPECT_EQ(r.u32(52), 3u);
    EXPECT_EQ(r.u32(56), 60u);
    EXPECT_EQ(r.u32(60), 80u);
    EXPECT_EQ(r.u32(64), 70u);
    EXPECT_EQ(r.str(68, 512), "ops@example.com");
    EXPECT_TRUE(r.zero(580, 1604));

    // Nothing but the three ports configured: every default.
    Reply e = request(56);
    ASSERT_EQ(e.result, 0u) << e.out;
    ASSERT_EQ(e.data.size(), 1204u);
    struct Field {
        size_t off;
        int width;
        // 64 bits wide, so that a signed 32-bit and an unsigned 16-bit value can both be compared
        // without conversion trouble.
        int64_t want;
    };
    // Offset, width in bytes and expected default of each number. The step from 24 to 60 leaves
    // room for the 32-byte text at 28, which is checked on its own below.
    const Field fields[] = {
        {0, 4, 0},     {4, 4, 0},     {8, 4, 0},     {12, 4, 0},    {16, 4, 0},    {20, 4, 1},   {24, 4, 0},
        {60, 4, 3},    {64, 4, 0},    {68, 4, 0},    {72, 4, 1},    {76, 4, 0},    {80, 4, 0},   {84, 4, 0},
        {88, 4, 12},   {92, 4, 2},    {96, 4, 3},    {100, 4, 1},   {104, 4, 0},   {108, 4, 2},  {112, 4, 0},
        {116, 4, 0},   {120, 4, 1},   {124, 4, 1},   {128, 4, 1},   {132, 2, 0},   {134, 2, 29007},
        {136, 2, 1},   {138, 2, 0},   {140, 2, 0},   {142, 2, 0},   {144, 2, 0},   {146, 2, 0},  {148, 4, 0},
        {152, 4, 0},   {156, 4, 60},  {160, 4, 0},   {164, 4, 0},   {168, 4, 1},   {172, 2, 0},  {174, 2, 1},
        {176, 2, 0},   {178, 2, 0},
    };
    // ibport: the lab's own port, cut to 16 bits.
    for (const auto &f : fields) {
        // The lab's port is not a fixed number, so its row cannot be compared; the check after the
        // loop only asks that it is not 0.
        if (f.off == 132) continue;
        // 32-bit fields are read as signed, 16-bit ones as unsigned.
        int64_t got = f.width == 4 ? e.i32(f.off) : e.u16(f.off);
        EXPECT_EQ(got, f.want) << "offset " << f.off;
    }
    EXPECT_NE(e.u16(132), 0u);
    EXPECT_EQ(e.str(28, 32), "Reset");
    EXPECT_TRUE(e.zero(180, 1204));
    // Another action word picks its own display name; one without a name leaves it empty.
    edit({{"<actionitem>", "<action>panic</action><actionitem><panic><name>Panic</name></panic>"}});
    // The action word selects the entry of the same name under actionitem, and the name in that
    // entry is what the reply shows: "panic" leads to "Panic".
    EXPECT_EQ(request(56).str(28, 32), "Panic");
    // Without the required rstd port the record fails.
    edit({{"<port>29007</port>", ""}});
    EXPECT_EQ(request(56).result, kXml);
    // Without the method, 17 fails (no default there).
    edit({{"<method>keepalive</method>", ""}});
    // The same request succeeded at the start of this test with "keepalive" at offset 16.
    EXPECT_EQ(request(17).result, kXml);
}

TEST_F(LabIbsvConf, MirrorAgentAndJavaAgentSettings) {
    // With the record of 32 bytes, the first 20 are zero, then come two 16-bit fields at 20 and 22
    // and two 32-bit ones at 24 and 28.
    Reply a = request(29);
    ASSERT_EQ(a.result, 0u) << a.out;
    ASSERT_EQ(a.data.size(), 32u);
    EXPECT_TRUE(a.zero(0, 20));
    EXPECT_EQ(a.u16(20), 29051u);
    EXPECT_EQ(a.u16(22), 0u);
    EXPECT_EQ(a.u32(24), 1u);
    EXPECT_EQ(a.u32(28), 2048u);

    Reply b = request(30);
    ASSERT_EQ(b.result, 0u) << b.out;
    ASSERT_EQ(b.data.size(), 1152u);
    EXPECT_EQ(b.u32(0), 0u);
    EXPECT_EQ(b.u32(4), 10u);
    EXPECT_EQ(b.u32(8), 0u);
    EXPECT_EQ(b.u32(12), 30u);
    EXPECT_TRUE(b.zero(16, 32));
    EXPECT_EQ(b.i32(32), 1);
    EXPECT_EQ(b.i32(36), 1024);
    EXPECT_EQ(b.i32(40), 2);
    EXPECT_EQ(b.i32(44), 20);
    EXPECT_EQ(b.i32(48), 60);
    EXPECT_EQ(b.i32(52), 1);
    EXPECT_EQ(b.str(56, 32), "RESET");
    EXPECT_EQ(b.str(88, 32), "RESET");
    EXPECT_EQ(b.u32(120), 64u);
    EXPECT_EQ(b.u32(124), 64u);
    EXPECT_TRUE(b.zero(128, 1152));

    Reply j = request(66);
    ASSERT_EQ(j.result, 0u) << j.out;
    ASSERT_EQ(j.data.size(), 3836u);
    EXPECT_EQ(j.str(0, 1024), "");
    // Offsets and defaults of the 32-bit fields. The gaps belong to texts: 16 bytes from 1028 to
    // 1044 and 64 bytes from 1056 to 1120, both checked after the loop.
    const std::pair<size_t, int> ints[] = {{1024, 16},   {1044, 10},  {1048, 1},  {1052, 3072}, {1120, 24},
                                           {1124, 10},   {1128, 5},   {1132, 60}, {1136, 120},  {1140, 3},
                                           {1144, 5},    {1148, 60},  {1152, 300}, {1156, 25500}, {1160, 3},
                                           {1164, 60},   {1168, 0},   {1172, 0},  {2712, 0},    {2716, 0},
                                           {2720, 0},    {2724, 0}};
    for (const auto &[off, want] : ints) EXPECT_EQ(j.i32(off), want) << "offset " << off;
    EXPECT_EQ(j.str(1028, 16), "INFO");
    EXPECT_EQ(j.str(1056, 64), "00:00");
    EXPECT_TRUE(j.zero(2728, 3836));
    // A configured value lands at its offset.
    add("<jra><lb><bigip><mgmtip>10.2.3.4</mgmtip><port>443</port></bigip></lb><log><level>DEBUG</level></log></jra>");
    // Offsets 2724 and 2728 were 0 and empty in the first reply, so the port 443 and the address
    // seen now can only come from the added elements.
    Reply j2 = request(66);
    EXPECT_EQ(j2.str(2728, 82), "10.2.3.4");
    EXPECT_EQ(j2.i32(2724), 443);
    EXPECT_EQ(j2.str(1028, 16), "DEBUG");
    // Required mirror keys.
    edit({{"<bmpsize>64</bmpsize>", ""}, {"<autorecovery>1</autorecovery>", ""}});
    EXPECT_EQ(request(30).result, kXml);
    EXPECT_EQ(request(29).result, kXml);
}

TEST_F(LabIbsvConf, ManagementAddressFromTheManagementGroupOrThePublicDevice) {
    struct Case {
        const char *xml;  // added to s1's configuration
        // Expected result code; the address and mask of a row are compared only when it is 0.
        uint32_t result;
        const char *addr;
        const char *mask;
    };
    const Case cases[] = {
        // a management group whose first resource is a floating address
        {"<group name=\"mg\"><type>cluster</type><resource name=\"fip@mgtip\"/><resource name=\"vip@v\"/></group>"
         "<resource><fip name=\"mgtip\"><parameters><ip>10.0.0.5/24</ip></parameters></fip></resource>",
         0, "10.0.0.5", "255.255.255.255"},
        {"<group name=\"mg\"><type>cluster</type><resource name=\"vip@v6\"/></group>"
         "<resource><vip name=\"v6\"><parameters><ip>fe80::1%eth0</ip></parameters></vip></resource>",
         0, "fe80::1", "255.255.255.255"},
        {"<group name=\"mg\"><type>cluster</type></group>", kNotCorr, "", ""},
        {"<group name=\"mg\"><type>cluster</type><resource name=\"disk@d1\"/></group>", kNotCorr, "", ""},
        // a type that differs only in case is no management group: the public device counts
        {"<group name=\"mg\"><type>Cluster</type><resource name=\"fip@x\"/></group>"
         "<server name=\"s1\"><device name=\"5\"><type>PUBLIC</type><info>192.168.1.9/24</info></device></server>",
         0, "192.168.1.9", "255.255.255.255"},
    };
    for (const auto &c : cases) {
        // The elements go in right after <root>, ahead of the ones already in the file. In the
        // last row this places a second s1 entry before the configured one.
        add(c.xml);
        Reply r = request(36);
        EXPECT_EQ(r.result, c.result) << c.xml << r.out;
        if (c.result == 0) {
            ASSERT_EQ(r.data.size(), 164u);
            EXPECT_EQ(r.i32(0), 0);
            // The record carries its own size in its second word.
            EXPECT_EQ(r.i32(4), 164);
            EXPECT_EQ(r.str(8, 46), c.addr) << c.xml;
            EXPECT_EQ(r.str(54, 46), c.mask) << c.xml;
            EXPECT_TRUE(r.zero(100, 164));
        }
        // Removes this row's group again; left in place, it would still be in the file when the
        // next row is tried.
        TearDown();
    }
    // The local server's public device (s1 is listed after the added element,
    // so the device goes into its own entry).
    edit({{"<type>lan</type>\n      <info>127.0.0.1</info>", "<type>lan</type><info>127.0.0.1</info></device>"
                                                              "<device name=\"7\"><type>Public</type><info>192.168.1.9/24</info>"}});
    // The edit closed device 0 by itself and left the file's own closing tag to end device 7, so
    // the XML stays well formed.
    Reply p = request(36);
    ASSERT_EQ(p.result, 0u) << p.out;
    EXPECT_EQ(p.str(8, 46), "192.168.1.9");
    EXPECT_EQ(p.str(54, 46), "255.255.255.255");
    TearDown();
    // Devices but none public: success, both empty.
    Reply n = request(36);
    ASSERT_EQ(n.result, 0u) << n.out;
    EXPECT_EQ(n.str(8, 46), "");
    EXPECT_EQ(n.str(54, 46), "");
}

// ---- servers ----------------------------------------------------------------------------

TEST_F(LabIbsvConf, ServerInformationAsksTheServerItself) {
    // State 1 marks s2 as online in s1's node table, which request 18 needs before it asks s2 for
    // its version. Setting it here also makes the test independent of what an earlier one left in
    // the table.
    shm("s1", "set server s2 state 1");
    Reply r = named(18, "s2");
    ASSERT_EQ(r.result, 0u) << r.out;
    // 564 + 7 * 2100 = 15264 bytes. The seventh device is the LAN device 0, which the description
    // does not set explicitly.
    ASSERT_EQ(r.data.size(), 564u + 7 * 2100) << "header and seven devices";
    EXPECT_EQ(r.str(0, 256), "s2");
    EXPECT_EQ(r.str(256, 256), "second");
    EXPECT_TRUE(r.zero(512, 528));
    EXPECT_EQ(r.str(528, 16), "5.3.0");  // s2's own, not s1's 5.2.1
    EXPECT_EQ(r.str(544, 16), "Y");
    EXPECT_EQ(r.u32(560), 1u);
    // devices in list order; 0x190 answered as 400
    const std::pair<uint32_t, const char *> devs[] = {{0, "lan"},       {400, "mdc"},   {400, "mdc"},
                                                       {20001, "nwl"},  {21000, "lockout"},
                                                       {20500, "ipmi"}, {600, "witness"}};
    for (size_t i = 0; i < 7; ++i) {
        // Start of device record i. Inside it the type is at 0 with 32 bytes, the number at 32,
        // the info at 36 and the extension at 1060 with 1024 bytes each, and 16 zero bytes at 2084
        // complete the 2100.
        size_t d = 564 + 2100 * i;
        EXPECT_EQ(r.str(d, 32), devs[i].second) << i;
        EXPECT_EQ(r.u32(d + 32), devs[i].first) << i;
        EXPECT_TRUE(r.zero(d + 2084, d + 2100)) << i;
    }
    // Device 0x190 has the number 400 (256 + 144), yet its info and extension are read under its
    // own key here. Request 51 behaves differently and shows /dev/sdc for it.
    EXPECT_EQ(r.str(564 + 2100 + 36, 1024), "/dev/sdb");
    EXPECT_EQ(r.str(564 + 2100 + 1060, 1024), "ext1");
    EXPECT_EQ(r.str(564 + 2 * 2100 + 1060, 1024), "");

    // Down in the local node table: no talk, no version.
    shm("s1", "set server s2 state 2");
    // A server that is down is no failure: the configured part is answered and only the two
    // version texts stay empty.
    Reply d = named(18, "s2");
    ASSERT_EQ(d.result, 0u) << d.out;
    EXPECT_EQ(d.str(528, 16), "");
    EXPECT_EQ(d.str(544, 16), "");

    // The extended form always asks.
    Reply x = named(35, "s2");
    ASSERT_EQ(x.result, 0u) << x.out;
    ASSERT_EQ(x.data.size(), 3140u + 7 * 2100);
    EXPECT_EQ(x.str(8, 256), "s2");
    EXPECT_EQ(x.str(264, 256), "second");
    // The address is longer than the field allows, so its first 12 characters are kept and "..."
    // makes 15, leaving the last byte of the 16 for the zero.
    EXPECT_EQ(x.str(520, 16), "fe80::1234:5...");  // 15 characters at most
    EXPECT_EQ(x.i32(536), 1);
    EXPECT_EQ(x.str(544, 16), "5.3.0");
    EXPECT_EQ(x.str(560, 16), "Y");
    EXPECT_EQ(x.str(576, 1024), g_lab->lab + "/s2");
    EXPECT_EQ(x.u32(1856), 1u);
    EXPECT_EQ(x.str(1860, 256), "P");
    EXPECT_TRUE(x.zero(2116, 3140));
    // The number of the second device: the records start at 3140 here instead of 564 but have the
    // same layout.
    EXPECT_EQ(x.u32(3140 + 2100 + 32), 400u);
    EXPECT_EQ(x.str(3140 + 6 * 2100, 32), "witness");

    // s1: no virtual key (0), a BMC address of 15 characters whole.
    edit({{"<comment>first</comment>", "<comment>first</comment><bmc><ip>192.168.100.10</ip></bmc>"}});
    Reply y = named(35, "s1");
    ASSERT_EQ(y.result, 0u) << y.out;
    EXPECT_EQ(y.str(520, 16), "192.168.100.10");
    EXPECT_EQ(y.i32(536), 0);
    EXPECT_EQ(y.str(544, 16), "5.2.1");
    ASSERT_EQ(y.data.size(), 3140u + 2100);

    // Names: unknown, too long, not text of a server.
    EXPECT_EQ(named(18, "s9").result, kName);
    // The field is 300 bytes wide so that the 256 characters arrive with a zero after them, one
    // more than a 256-byte field can hold with its end.
    EXPECT_EQ(named(35, std::string(256, 'a'), 300).result, kName);
    EXPECT_EQ(named(51, "s1/device").result, kName);
}

TEST_F(LabIbsvConf, ServerAdditionalInformationByDeviceClass) {
    shm("s1", "set server s2 state 1");
    Reply r = named(51, "s2");
    ASSERT_EQ(r.result, 0u) << r.out;
    // Five of the seven devices: the two mdc, the nwl, the lockout and the ipmi device. The LAN
    // and the witness device belong to none of the four classes and are left out.
    ASSERT_EQ(r.data.size(), 1136u + 5 * 2100);
    EXPECT_EQ(r.i32(0), 0);
    EXPECT_EQ(r.i32(4), 0);
    EXPECT_EQ(r.i32(8), 1);    // nwnum
    EXPECT_EQ(r.i32(12), 2);   // mdcnum: 0x190 and 400
    EXPECT_EQ(r.i32(16), 1);   // ronum
    // Records are grouped by class behind the header, in the order mdc, nw, ro, ipmi. With two mdc
    // records the offsets are 1136, 5336, 7436 and 9536, and the reply ends at 11636. The offset
    // fields in the header do not follow that order.
    EXPECT_EQ(r.i32(24), 1136);                 // mdcoffset
    EXPECT_EQ(r.i32(20), 1136 + 2 * 2100);      // nwoffset
    EXPECT_EQ(r.i32(28), 1136 + 3 * 2100);      // rooffset
    EXPECT_EQ(r.i32(32), 1);                    // ipminum
    EXPECT_EQ(r.i32(36), 1136 + 4 * 2100);      // ipmioffset
    // Depends on the machine the lab runs on, so only its presence is checked. It is fetched from
    // s2 and is empty once s2 is marked down below.
    EXPECT_NE(r.str(40, 32), "");               // s2's CPU frequency state
    EXPECT_EQ(r.str(72, 32), "vmware");
    EXPECT_EQ(r.i32(104), 1);
    EXPECT_TRUE(r.zero(108, 1136));
    // 0x190 is read under the key 400: both mdc records hold 400's values.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(r.u32(1136 + 2100 * i + 32), 400u);
        EXPECT_EQ(r.str(1136 + 2100 * i + 36, 1024), "/dev/sdc");
        EXPECT_EQ(r.str(1136 + 2100 * i + 1060, 1024), "");
    }
    EXPECT_EQ(r.u32(1136 + 2 * 2100 + 32), 20001u);
    EXPECT_EQ(r.u32(1136 + 3 * 2100 + 32), 21000u);
    EXPECT_EQ(r.str(1136 + 4 * 2100 + 36, 1024), "10.1.1.2");

    // Down: no talk, empty state. s1 has only its LAN device: the header alone.
    shm("s1", "set server s2 state 2");
    EXPECT_EQ(named(51, "s2").str(40, 32), "");
    Reply h = named(51, "s1");
    ASSERT_EQ(h.result, 0u) << h.out;
    ASSERT_EQ(h.data.size(), 1136u);
    // The class counts and also the offsets are 0 when a server has no device of these classes.
    EXPECT_TRUE(h.zero(0, 40));
    EXPECT_EQ(h.str(72, 32), "");
    EXPECT_EQ(h.i32(104), 0);
}

TEST_F(LabIbsvConf, ServerDeviceRules) {
    // A server without devices: 18 and 35 fail, 51 answers the header.
    edit({{"<device name=\"0\">\n      <type>lan</type>\n      <info>127.0.0.1</info>\n    </device>", ""}});
    // Both need at least one device, while 51 only counts devices by class and can answer with
    // none.
    EXPECT_EQ(named(18, "s1").result, kXml);
    EXPECT_EQ(named(35, "s1").result, kXml);
    Reply h = named(51, "s1");
    ASSERT_EQ(h.result, 0u) << h.out;
    EXPECT_EQ(h.data.size(), 1136u);
    TearDown();
    // A device key that is not a number fails all three.
    edit({{"<device name=\"0\">", "<device name=\"12a\"><type>x</type><info>y</info></device><device name=\"0\">"}});
    // The valid device 0 is still there after the bad one. One bad key fails the whole request
    // instead of being passed over.
    EXPECT_EQ(named(18, "s1").result, kOther);
    EXPECT_EQ(named(35, "s1").result, kOther);
    EXPECT_EQ(named(51, "s1").result, kOther);
    EXPECT_NE(log().find("devid(12a) failed."), std::string::npos);
    TearDown();
    // A device without its required info.
    edit({{"<info>127.0.0.1</info>", ""}});
    EXPECT_EQ(named(18, "s1").result, kXml);
}

// ---- server groups and exclusion rules -------------------------------------------------------

TEST_F(LabIbsvConf, ServerGroupsAndExclusionRules) {
    // No name is given; the 32 zero bytes act as an empty text field.
    Reply g = request(54, {}, 32);
    ASSERT_EQ(g.result, 0u) << g.out;
    // A list reply is a 32-bit count followed by records of 564 bytes: name at 0, comment at 256,
    // a number at 512 and a 32-byte text at 532. Two records make 4 + 1128 = 1132 bytes. Requests
    // 40, 55, 62, 79 and 80 answer in the same form.
    ASSERT_EQ(g.data.size(), 4u + 2 * 564);
    EXPECT_EQ(g.u32(0), 2u);
    EXPECT_EQ(g.str(4, 256), "sgA");
    EXPECT_EQ(g.str(4 + 256, 256), "site A");
    EXPECT_EQ(g.i32(4 + 512), 0);
    EXPECT_EQ(g.str(4 + 532, 32), "");
    EXPECT_EQ(g.str(4 + 564, 256), "sgB");

    // Servers of a group by their order.
    Reply s = named(55, "sgA");
    ASSERT_EQ(s.result, 0u) << s.out;
    ASSERT_EQ(s.data.size(), 4u + 2 * 564);
    EXPECT_EQ(s.str(4, 256), "s2");
    EXPECT_EQ(s.i32(4 + 512), 0);
    EXPECT_EQ(s.str(4 + 564, 256), "s1");
    EXPECT_EQ(s.i32(4 + 564 + 512), 1);
    // Not configured (or a name that is no plain name): the empty list.
    for (const char *n : {"sgZ", "sgA/policy", ""}) {
        // An unknown group is a success with the count alone, 4 bytes, so a caller cannot tell it
        // from a group without servers by the result.
        Reply e = named(55, n);
        EXPECT_EQ(e.result, 0u) << n;
        EXPECT_EQ(e.data.size(), 4u) << n;
    }

    // Server groups of a group, in key order with their order as priority.
    Bytes in = text("", 32);
    Bytes nm = text("g1", 256);
    in.insert(in.end(), nm.begin(), nm.end());
    Reply gs = request(62, in);
    ASSERT_EQ(gs.result, 0u) << gs.out;
    ASSERT_EQ(gs.data.size(), 4u + 2 * 564);
    // k1 comes first in the description, so sgB leads although its order is 1 and that of sgA is
    // 0. The list is not sorted by order; a caller that needs the ranking has to use the number at
    // 512.
    EXPECT_EQ(gs.str(4, 256), "sgB");
    EXPECT_EQ(gs.i32(4 + 512), 1);
    EXPECT_EQ(gs.str(4 + 564, 256), "sgA");
    EXPECT_EQ(gs.i32(4 + 564 + 512), 0);

    Reply x = request(79, {}, 32);
    ASSERT_EQ(x.result, 0u) << x.out;
    ASSERT_EQ(x.data.size(), 4u + 564);
    EXPECT_EQ(x.str(4, 256), "x1");
    EXPECT_EQ(x.str(4 + 256, 256), "rule one");
    // For a rule the number at 512 is its configured order and the text at 532 its type.
    EXPECT_EQ(x.i32(4 + 512), 2);
    EXPECT_EQ(x.str(4 + 532, 32), "normal");

    Reply xg = named(80, "x1");
    ASSERT_EQ(xg.result, 0u) << xg.out;
    ASSERT_EQ(xg.data.size(), 4u + 2 * 564);
    EXPECT_EQ(xg.str(4, 256), "g1");
    EXPECT_EQ(xg.str(4 + 564, 256), "g2");
    EXPECT_TRUE(xg.zero(4 + 256, 4 + 564));
    EXPECT_EQ(named(80, "x9").data.size(), 4u);

    // Two servers with one order, and an order out of range, fail.
    edit({{"<order>1</order>\n    </policy>\n  </servergroup>", "<order>0</order>\n    </policy>\n  </servergroup>"}});
    // The edit gives s1 the order 0 that s2 already has in sgA. The text includes the closing tag
    // of the server group, which makes it match the last policy of sgA.
    EXPECT_EQ(named(55, "sgA").result, kXml);
    TearDown();
    edit({{"<servergroup name=\"sgB\">\n    <policy name=\"s1\">\n      <order>0</order>",
           "<servergroup name=\"sgB\">\n    <policy name=\"s1\">\n      <order>1</order>"}});
    // sgB has a single server, so 0 is the only order in range and 1 is refused.
    EXPECT_EQ(named(55, "sgB").result, kXml);
    TearDown();
    // An exclusion rule without its order fails.
    edit({{"<order>2</order>", ""}});
    EXPECT_EQ(request(79, {}, 32).result, kXml);
}

// ---- heartbeats, network partitions, forced stop -----------------------------------------------

TEST_F(LabIbsvConf, HeartbeatAndResolutions) {
    // Priority, useapi and device are the three words at 560, 564 and 568. useapi is not set on
    // the heartbeat itself but under its type, /root/lankhb, which is why hb2 fails below without
    // such a key for diskhb.
    Reply h = named(22, "hb1");
    ASSERT_EQ(h.result, 0u) << h.out;
    ASSERT_EQ(h.data.size(), 572u);
    EXPECT_EQ(h.str(0, 256), "hb1");
    EXPECT_EQ(h.str(256, 32), "lankhb");
    EXPECT_EQ(h.str(288, 256), "lan one");
    EXPECT_TRUE(h.zero(544, 560));
    EXPECT_EQ(h.u32(560), 0u);
    EXPECT_EQ(h.u32(564), 1u);
    EXPECT_EQ(h.u32(568), 0u);
    EXPECT_EQ(named(22, "hb2").result, kXml);  // /root/diskhb/useapi is required
    EXPECT_EQ(named(22, std::string(32, 'h')).result, kName);

    // An empty type asks for the network partitions of both types. The description sets them as
    // pa, hz, hb, so the order checked next comes from sorting.
    Reply l = request(40, {}, 32);
    ASSERT_EQ(l.result, 0u) << l.out;
    ASSERT_EQ(l.data.size(), 4u + 3 * 564);
    EXPECT_EQ(l.str(4, 256), "hb");  // sorted by name across types
    EXPECT_EQ(l.str(4 + 564, 256), "hz");
    EXPECT_EQ(l.str(4 + 2 * 564, 256), "pa");
    EXPECT_EQ(l.str(4 + 2 * 564 + 256, 256), "ping a");
    // With a type given only its own entries are counted; a type that is not configured yields the
    // empty list, not an error.
    EXPECT_EQ(request(40, text("pingnp", 32)).u32(0), 1u);
    EXPECT_EQ(request(40, text("fooknp", 32)).data.size(), 4u);

    Reply n = named(42, "pa");
    ASSERT_EQ(n.result, 0u) << n.out;
    ASSERT_EQ(n.data.size(), 572u);
    EXPECT_EQ(n.str(8, 256), "pa");
    EXPECT_EQ(n.str(264, 32), "pingnp");
    EXPECT_EQ(n.str(296, 256), "ping a");
    EXPECT_EQ(n.i32(568), 10200);

    Reply p = named(43, "pa");
    ASSERT_EQ(p.result, 0u) << p.out;
    // 24 + 16 * 764 = 12248: the record has a fixed size with room for 16 groups, of which the
    // unused ones stay zero.
    ASSERT_EQ(p.data.size(), 12248u);
    EXPECT_EQ(p.i32(8), 3);
    EXPECT_EQ(p.i32(12), 5);
    EXPECT_EQ(p.i32(16), 4);
    EXPECT_EQ(p.i32(20), 2);
    // Group g starts at 24 + 764 * g, with its number of addresses at 8 and the addresses from 12
    // on, 46 bytes each.
    EXPECT_EQ(p.i32(24 + 8), 2);
    EXPECT_EQ(p.str(24 + 12, 46), "127.0.0.9");
    EXPECT_EQ(p.str(24 + 12 + 46, 46), "127.0.0.10");
    EXPECT_EQ(p.i32(24 + 764 + 8), 1);
    EXPECT_EQ(p.str(24 + 764 + 12, 46), "::1");
    EXPECT_TRUE(p.zero(24 + 2 * 764, 12248));
    // hz exists but is of type httpnp, and pa in the next line is a pingnp. A wrong type gives
    // kParam, a name that is not configured gives kName.
    EXPECT_EQ(named(43, "hz").result, kParam);
    EXPECT_EQ(named(82, "pa").result, kParam);
    EXPECT_EQ(named(43, "nope").result, kName);

    // Defaults with only the host configured.
    Reply z = named(82, "hz");
    ASSERT_EQ(z.result, 0u) << z.out;
    ASSERT_EQ(z.data.size(), 2576u);
    EXPECT_EQ(z.str(0, 1024), "witness.example");
    // The port is a text field in this record, not a number, and "80" is its default.
    EXPECT_EQ(z.str(1024, 256), "80");
    EXPECT_EQ(z.u16(1280), 0u);
    EXPECT_EQ(z.u16(1282), 0u);
    EXPECT_EQ(z.u32(1284), 20u);
    EXPECT_EQ(z.u32(1288), 5u);
    EXPECT_EQ(z.u32(1292), 10u);
    EXPECT_EQ(z.str(1296, 256), "/");
    EXPECT_TRUE(z.zero(1552, 2576));
    // Here the values are configured, and each differs from the default just seen for hz, so a
    // handler that ignored the configuration would be noticed.
    Reply b = named(82, "hb");
    ASSERT_EQ(b.result, 0u) << b.out;
    EXPECT_EQ(b.str(1024, 256), "8080");
    EXPECT_EQ(b.u16(1280), 1u);  // 65537, low 16 bits
    EXPECT_EQ(b.u16(1282), 1u);
    EXPECT_EQ(b.u32(1284), 30u);
    EXPECT_EQ(b.u32(1288), 7u);
    EXPECT_EQ(b.u32(1292), 12u);
    EXPECT_EQ(b.str(1296, 256), "/a%20b");  // "%" as configured
}

TEST_F(LabIbsvConf, RequestUriAndPingTableLimits) {
    // 255 characters just fit the 256-byte field with the closing zero. 300 characters do not: the
    // first 252 are kept and "..." brings the text to 255.
    const std::string u255 = "/" + std::string(254, 'u'), u300 = "/" + std::string(299, 'v');
    edit({{"<requesturi>/a%20b</requesturi>", "<requesturi>" + u255 + "</requesturi>"}});
    EXPECT_EQ(named(82, "hb").str(1296, 256), u255);
    TearDown();
    edit({{"<requesturi>/a%20b</requesturi>", "<requesturi>" + u300 + "</requesturi>"}});
    EXPECT_EQ(named(82, "hb").str(1296, 256), u300.substr(0, 252) + "...");
    TearDown();

    // 17 groups of 17 addresses: the first 16 of each, never past the record.
    std::string grps;
    for (int g = 0; g < 17; ++g) {
        grps += "<grp name=\"" + std::to_string(g) + "\">";
        for (int a = 0; a < 17; ++a)
            grps += "<list name=\"" + std::to_string(a) + "\"><ip>10.0." + std::to_string(g) + "." +
                    std::to_string(a) + "</ip></list>";
        grps += "</grp>";
    }
    // The 17 new groups are added after <count>, ahead of the two configured ones, and their names
    // would clash. So the first group "0", a new one, becomes "a". The new groups have no line
    // break after the tag, so the text with "\n" matches only the configured group "1", which
    // becomes "b".
    edit({{"<count>4</count>", "<count>4</count>" + grps}, {"<grp name=\"0\">", "<grp name=\"a\">"},
          {"<grp name=\"1\">\n", "<grp name=\"b\">\n"}});
    Reply p = named(43, "pa");
    ASSERT_EQ(p.result, 0u) << p.out;
    ASSERT_EQ(p.data.size(), 12248u);
    // Both counts are cut to 16 along with the data, so a reader that follows them stays inside
    // the record.
    EXPECT_EQ(p.i32(20), 16);
    EXPECT_EQ(p.i32(24 + 15 * 764 + 8), 16);
    // The last slot of the table: group 15, address 15, at offset 24 + 11460 + 12 + 690 = 12186.
    // It holds the 16th new group, whose addresses begin with 10.0.15.
    EXPECT_EQ(p.str(24 + 15 * 764 + 12 + 15 * 46, 46), "10.0.15.15");
    EXPECT_NE(log().find("too many address"), std::string::npos);
    TearDown();
    // A group without addresses, or no groups: failure.
    edit({{"<list name=\"0\">\n          <ip>::1</ip>\n        </list>", ""}});
    // Group 1 is left without an address while group 0 still has two. That is enough to fail the
    // whole request.
    EXPECT_EQ(named(43, "pa").result, kXml);
}

TEST_F(LabIbsvConf, ForcedStopByEnvironment) {
    // Without any forcestop element the request still succeeds, with the word "disabled" as
    // environment and zeros elsewhere.
    Reply d = named(89, "s1");
    ASSERT_EQ(d.result, 0u) << d.out;
    ASSERT_EQ(d.data.size(), 3138u);
    EXPECT_EQ(d.str(544, 32), "disabled");
    EXPECT_TRUE(d.zero(0, 544));
    EXPECT_TRUE(d.zero(576, 3138));

    // Holds the settings of three environments side by side. The env element put in front of them
    // decides which is read, so bmc must give "off" and not the "stop" of aws.
    const char *common =
        "<type>fst</type><name>fs1</name><bmc><parameters><action>off</action></parameters></bmc>"
        "<aws><parameters><action>stop</action></parameters><server name=\"s1\"><use>0</use></server></aws>"
        "<vcenter><parameters><action>poweroff</action><method>api</method></parameters></vcenter>";
    struct Case {
        std::string env;
        std::string server_xml;  // added to s1's server entry
        uint32_t result;
        std::string action, param1, param2;
        int use;
    };
    // use is 0 only for aws, where the server entry says so; bmc and vcenter have no such entry
    // and get 1. The first parameter comes from the server's own settings, the instance ID or the
    // VM name, and aws fails without it. The second is the method of vcenter. hyperv is not an
    // environment this request answers.
    const Case cases[] = {
        {"bmc", "", 0, "off", "", "", 1},
        {"aws", "<aws><instanceid>i-123</instanceid></aws>", 0, "stop", "i-123", "", 0},
        {"aws", "", kXml, "", "", "", 0},
        {"vcenter", "<vcenter><vmname>vm1</vmname></vcenter>", 0, "poweroff", "vm1", "api", 1},
        {"hyperv", "", kOther, "", "", "", 0},
    };
    for (const auto &c : cases) {
        std::string fst = "<forcestop><env>" + c.env + "</env>" + common + "</forcestop>";
        // A row with an empty server_xml replaces the comment by itself, which changes nothing but
        // keeps one edit for every row.
        edit({{"<root>", "<root>" + fst}, {"<comment>first</comment>", "<comment>first</comment>" + c.server_xml}});
        Reply r = named(89, "s1");
        EXPECT_EQ(r.result, c.result) << c.env << r.out;
        if (c.result == 0) {
            EXPECT_EQ(r.str(0, 32), "fst");
            EXPECT_EQ(r.str(32, 256), "fs1");
            // This text is not in the edited configuration; the reply has it in addition to the
            // type "fst" and the name "fs1".
            EXPECT_EQ(r.str(288, 256), "Forced Stop");
            EXPECT_EQ(r.str(544, 32), c.env);
            EXPECT_EQ(r.u16(576), c.use) << c.env;
            EXPECT_EQ(r.str(578, 256), c.action);
            EXPECT_EQ(r.str(834, 1024), c.param1);
            EXPECT_EQ(r.str(1858, 256), c.param2);
            EXPECT_TRUE(r.zero(2114, 3138));
        }
        // Takes out this row's forcestop element and server settings, so the aws row without an
        // instance ID does not find the one of the row before.
        TearDown();
    }
    // A server name that would walk the configuration is refused.
    edit({{"<root>", std::string("<root><forcestop><env>bmc</env>") + common + "</forcestop>"}});
    EXPECT_EQ(named(89, "s1/x").result, kName);
}

}  // namespace
