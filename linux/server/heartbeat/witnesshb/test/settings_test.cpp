// Settings readers of the witness agent over a real configuration.
#include <gtest/gtest.h>

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <memory>
#include <string>

#include "common_http.h"
#include "common_unix.h"
#include "common_xmlget.h"
#include "vtq_testconfmode.h"
#include "vtq_testlog.h"
#include "vtq_testtree.h"
#include "vtqxml.h"

namespace {

using vtq::test::InstallTree;

// Writes small XML configurations into a temporary install tree and checks what the agent's
// readers make of them. A fixture test calls load with a body, runs a reader on the loaded
// configuration and compares return code and fields; TearDown must run before the next load in the
// same test. The plain tests below the fixture cover the TLS disable word, the timeout arithmetic
// and the delay warning event. The loaded configuration, g_ssl and g_common_loghandle are
// process-wide, so each test has to release what it set up.
class Settings : public ::testing::Test {
protected:
    void load(const std::string &body) {
        // Assigning the new tree directly would build it first and destroy the old one afterwards,
        // leaving the new tree without its variable.
        tree_.reset();  // the old tree's end clears VTQ_INSTALL_DIR
        tree_ = std::make_unique<InstallTree>();
        tree_->write_config(body);
        // A failed ASSERT here leaves only load, not the calling test, so the reader checks that
        // follow then fail as well.
        ASSERT_EQ(xmllib_init("witnesshb"), 0);
        ASSERT_EQ(xmllib_load_policy("witnesshb"), 0);
        ASSERT_EQ(xmllib_load_config(), 0);
    }
    // Tests that load more than once also call this by hand, so it runs again at their end with
    // nothing loaded; the return codes are therefore not checked.
    void TearDown() override {
        xmllib_unload_config();
        xmllib_unload_policy("witnesshb");
        xmllib_term();
    }
    std::unique_ptr<InstallTree> tree_;
};

// The numbers are strings so that a case can pass "0" or "-1" unchanged. The cluster element is
// closed, so callers append further top-level sections to the result.
std::string cluster(const std::string &extra, const std::string &to = "10000", const std::string &hbi = "1000",
                    const std::string &delay = "80") {
    return "<cluster><name>c1</name>" + extra + "<heartbeat><timeout>" + to + "</timeout><interval>" + hbi +
           "</interval></heartbeat><delaywarn><heartbeat>" + delay + "</heartbeat></delaywarn></cluster>";
}

// A missing key gives 11 and a value out of range 43. Zero is refused for the interval but
// accepted for the delay, where only a negative value fails. A uuid, when present, takes the place
// of the name.
TEST_F(Settings, ClusterSettings) {
    struct {
        const char *what;
        std::string body;
        int ret;
        const char *name;
    } cases[] = {
        {"name without uuid", cluster(""), 0, "c1"},
        {"uuid wins", cluster("<uuid>0b1c2d3e-aaaa-bbbb-cccc-0123456789ab</uuid>"), 0,
         "0b1c2d3e-aaaa-bbbb-cccc-0123456789ab"},
        {"interval 0", cluster("", "10000", "0"), 43, nullptr},
        {"timeout negative", cluster("", "-1"), 43, nullptr},
        {"delay 0 accepted", cluster("", "10000", "1000", "0"), 0, "c1"},
        {"delay negative", cluster("", "10000", "1000", "-1"), 43, nullptr},
        {"timeout missing", "<cluster><name>c1</name></cluster>", 11, nullptr},
        {"name missing", "<cluster><heartbeat><timeout>1</timeout></heartbeat></cluster>", 11, nullptr},
    };
    for (auto &c : cases) {
        load(c.body);
        // Zeroed for each case, so a name left by an earlier one cannot satisfy the comparison.
        COMMON_CLUSTER_T cls{};
        EXPECT_EQ(common_xmlget_clsinfo(&cls), c.ret) << c.what;
        if (c.ret == 0) {
            EXPECT_STREQ(cls.name, c.name) << c.what;
        }
        TearDown();
    }
}

// w1 has each section filled in and switched on; w2 has authentication and TLS switched off and no
// http_timeout, which gives the error codes at the end.
TEST_F(Settings, ResourceReaders) {
    load(cluster("") +
         "<heartbeat><witnesshb name=\"w1\"><host>witness.lab</host><port>8443</port><requesturi>/hb</requesturi>"
         "<http_timeout>5</http_timeout><authentication><type>1</type><user>u</user><password>secret%n</password>"
         "</authentication><ssl><use>1</use><certification><type>2</type></certification></ssl></witnesshb>"
         "<witnesshb name=\"w2\"><host>h</host><port>80</port><requesturi>/</requesturi>"
         "<authentication><type>0</type></authentication><ssl><use>0</use></ssl></witnesshb></heartbeat>");
    COMMON_HTTP_T http{};
    ASSERT_EQ(common_xmlget_http(&http, "heartbeat/witnesshb", "w1"), 0);
    EXPECT_STREQ(http.host, "witness.lab");
    EXPECT_STREQ(http.port, "8443");
    EXPECT_STREQ(http.uri, "/hb");
    EXPECT_EQ(http.timeout, 5);
    COMMON_HTTP_AUTH_T auth{};
    ASSERT_EQ(common_xmlget_auth(&auth, "heartbeat/witnesshb", "w1"), 0);
    // The %n must come through as plain text; a reader that used the password as a format string
    // would fail here.
    EXPECT_STREQ(auth.password, "secret%n");
    COMMON_HTTP_SSL_T ssl{};
    ASSERT_EQ(common_xmlget_ssl(&ssl, "heartbeat/witnesshb", "w1"), 0);
    EXPECT_EQ(ssl.certtype, 2);
    EXPECT_EQ(ssl.sni, 1);  // default when the key is missing
    // switched off: 999; http_timeout missing: 11
    EXPECT_EQ(common_xmlget_auth(&auth, "heartbeat/witnesshb", "w2"), 999);
    EXPECT_EQ(common_xmlget_ssl(&ssl, "heartbeat/witnesshb", "w2"), 999);
    EXPECT_EQ(common_xmlget_http(&http, "heartbeat/witnesshb", "w2"), 11);
}

// The witness password lies in the cluster configuration: each read of it
// names a configuration that group or others can read, or another user owns,
// in the agent's log; the password is still handed out.
TEST_F(Settings, ConfigurationOpenToOthersIsNamedInTheLog) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the configuration to other owners";
    load(cluster("") +
         "<heartbeat><witnesshb name=\"w1\"><authentication><type>1</type><user>u</user><password>pw</password>"
         "</authentication></witnesshb></heartbeat>");
    ASSERT_EQ(common_unix_log_init("witnesshb"), 0);
    vtq::test::check_conf_mode_cases(
        tree_->path("etc/vtq.conf"), vtq::test::kConfModeCases, vtq::test::ConfWarned::Once,
        [&](const std::string &text) { return vtq::test::log_lines_naming(*tree_, text); },
        [](const vtq::test::ConfModeCase &c) {
            // A fresh structure per case proves that the password comes from this read.
            COMMON_HTTP_AUTH_T auth{};
            ASSERT_EQ(common_xmlget_auth(&auth, "heartbeat/witnesshb", "w1"), 0) << c.what;
            EXPECT_STREQ(auth.password, "pw") << c.what;
        });
    common_unix_log_term();
}

// The first load has only the witness's own library key, the second has both, and there the webmgr
// key wins. The 24 read here is 0x18 in the table of TlsFloor.
TEST_F(Settings, TlsLibrarySettings) {
    load(cluster("") + "<heartbeat><witnesshb><ssl><library>/lib/a.so</library><disable>24</disable></ssl>"
                       "</witnesshb></heartbeat>");
    // the second key serves when the first is missing; no crypto path
    EXPECT_EQ(common_http_init(1, "heartbeat/witnesshb"), 0);
    EXPECT_STREQ(g_ssl.sslpath, "/lib/a.so");
    EXPECT_STREQ(g_ssl.cryptopath, "");
    EXPECT_EQ(g_ssl.disable, 24);
    common_http_term();
    TearDown();
    load(cluster("") + "<webmgr><server><encryption><ssllib>/lib/s.so</ssllib><cryptolib>/lib/c.so</cryptolib>"
                       "</encryption></server></webmgr><heartbeat><witnesshb><ssl><library>/lib/a.so</library>"
                       "</ssl></witnesshb></heartbeat>");
    EXPECT_EQ(common_http_init(1, "heartbeat/witnesshb"), 0);
    EXPECT_STREQ(g_ssl.sslpath, "/lib/s.so");
    EXPECT_STREQ(g_ssl.cryptopath, "/lib/c.so");
    EXPECT_EQ(g_ssl.disable, 1);  // missing key
    common_http_term();
}

// The highest set bit among the lowest five decides: 0x0c has 0x08 and 0x04 set and gives 4. Bit
// 0x20 does not count, so 0x20 alone gives 0 and 0x3f gives 5.
TEST(TlsFloor, DisableWord) {
    struct {
        int disable, version;
    } cases[] = {{0x18, 5}, {0x10, 5}, {0x08, 4}, {0x0c, 4}, {0x04, 3}, {0x02, 2}, {0x01, 1}, {0x20, 0}, {0, 0}, {0x3f, 5}};
    for (auto &c : cases) EXPECT_EQ(common_http_ssl_version(c.disable), c.version) << std::hex << c.disable;
}

}  // namespace

#include <fstream>
#include <limits.h>
#include <sstream>

#include "common_unix.h"
#include "vtqlog.h"
#include "witnesshb.h"

namespace {

// A ratio below 1 counts as 1, and a product beyond int stops at INT_MAX: 1073741824 x 2 is
// 2147483648, just one too many.
TEST(Frame, TimeoutIsClampedNotOverflowed) {
    struct {
        int hbto, ratio, ms;
    } cases[] = {{10000, 1, 10000}, {10000, 0, 10000}, {10000, -3, 10000}, {10000, 3, 30000},
                 {INT_MAX, 2, INT_MAX}, {100000, 100000, INT_MAX}, {1073741824, 2, INT_MAX}};
    for (auto &c : cases) EXPECT_EQ(witnesshb_timeout_ms(c.hbto, c.ratio), c.ms) << c.hbto << " x " << c.ratio;
}

TEST(Frame, DelayWarningEvent) {
    vtq::test::InstallTree tree;
    ASSERT_EQ(log_init("witnesshb", &g_common_loghandle, 4, 0, nullptr), 0);
    EXPECT_EQ(witnesshb_os_delaywarn("w1", "s2", 10000, 8500, 80), 0);
    // The log is closed before the file is read back, and the global handle is cleared so that no
    // later test uses the closed one.
    log_term(g_common_loghandle);
    g_common_loghandle = nullptr;
    std::ifstream in(tree.path("log/event.log"));
    std::stringstream ss;
    ss << in.rdbuf();
    std::string ev = ss.str();
    EXPECT_NE(ev.find("witnesshb 71: "), std::string::npos) << ev;
    EXPECT_NE(ev.find("w1"), std::string::npos) << ev;
    EXPECT_NE(ev.find("s2"), std::string::npos) << ev;
    EXPECT_NE(ev.find("10000"), std::string::npos) << ev;
    EXPECT_NE(ev.find("8500"), std::string::npos) << ev;
    EXPECT_NE(ev.find("80"), std::string::npos) << ev;
}

}  // namespace
