// The Redfish client against the stand-in BMC over HTTPS with the test CA:
// the requests and credentials the BMC receives, the power states as
// numbers, and every way the BMC's identity or answer can be refused.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vtq_json.h"
#include "vtq_testcert.h"
#include "vtq_testcloudsim.h"
#include "vtq_testtree.h"
#include "vtqredfish.h"
#include "vtqxml.h"

namespace {

using Clock = std::chrono::steady_clock;
using vtq::test::CloudSim;

// Runs the public Redfish calls against a simulated BMC and checks both the returned codes and the
// requests the BMC recorded. The fixture gives each test its own simulator and install tree; a
// test starts the BMC, then init writes and loads a configuration and starts the library, and
// TearDown undoes that. The record count matters as much as the result, since it shows how far a
// refused call got. The last test does without the fixture, to see the library before it is
// started.
constexpr const char *kUser = "admin";
// Holds a ':' and a space on purpose: the BMC must split the credentials at the first ':' only.
constexpr const char *kPassword = "s3cr:et pw";

vtq::json::Value parse(const std::string &line) {
    vtq::json::Value v;
    // EXPECT, not ASSERT: an ASSERT can only be used in a function returning void. After a failed
    // parse the caller goes on with v as it is.
    EXPECT_TRUE(vtq::json::parse(line, &v)) << line;
    return v;
}

class Redfish : public ::testing::Test {
protected:
    void SetUp() override {
        const auto &c = vtq::test::test_certs();
        // A fatal failure here skips the test body, but TearDown still runs.
        ASSERT_TRUE(c.ok) << c.error;
        tree_ = std::make_unique<vtq::test::InstallTree>();
    }
    void TearDown() override {
        // Reverse order of init. It also runs after tests that stopped early, which redfish_term
        // allows by answering 0 when nothing was started.
        redfish_term();
        xmllib_unload_config();
        xmllib_term();
    }
    // Loads a configuration naming `ca` as the CA file ("" none) and starts the library.
    void init(const std::string &ca) {
        // With "" the key is absent altogether, which redfish_init takes as the system's trust
        // store.
        tree_->write_config(ca.empty() ? "<cluster/>"
                                       : "<cluster><redfish><cafile>" + ca + "</cafile></redfish></cluster>");
        // The order matters: redfish_init reads the CA file from the configuration loaded just
        // before. A failed ASSERT leaves only this helper; the test itself goes on.
        ASSERT_EQ(xmllib_init("forcestop"), 0);
        ASSERT_EQ(xmllib_load_config(), 0);
        ASSERT_EQ(redfish_init("forcestop"), 0);
    }
    void start_bmc(CloudSim::Options o = {}) {
        // Set last, so these credentials replace whatever user and password the options carried.
        o.user = kUser;
        o.password = kPassword;
        ASSERT_TRUE(sim_.start(o)) << sim_.error();
    }
    // The default of 5 s is for tests that expect an answer; tests that wait for a time-out pass a
    // shorter one.
    int state(int timeout_ms = 5000) {
        return redfish_get_powerstate(timeout_ms, sim_.address().c_str(), kUser, kPassword);
    }

    std::unique_ptr<vtq::test::InstallTree> tree_;
    CloudSim sim_;
};

TEST_F(Redfish, ResetTypeReachesTheFirstSystemWithTheCredentials) {
    start_bmc();
    init(vtq::test::test_certs().ca_cert);
    for (const char *type : {"ForceOff", "ForceRestart", "PowerCycle", "Nmi"}) {
        SCOPED_TRACE(type);
        // Emptied in each round, so that lines[0] and lines[1] belong to this reset type alone.
        sim_.clear_records();
        ASSERT_EQ(redfish_post_request(5000, sim_.address().c_str(), kUser, kPassword, type), 0);
        auto lines = sim_.records();
        // One GET for the collection and one POST; a third record would mean an extra or repeated
        // request.
        ASSERT_EQ(lines.size(), 2u);
        auto list = parse(lines[0]);
        EXPECT_EQ(list.str("method"), "GET");
        EXPECT_EQ(list.str("path"), "/redfish/v1/Systems");
        auto post = parse(lines[1]);
        EXPECT_EQ(post.str("method"), "POST");
        EXPECT_EQ(post.str("path"), "/redfish/v1/Systems/1/Actions/ComputerSystem.Reset");
        EXPECT_EQ(post.str("user"), kUser);
        EXPECT_EQ(post.str("auth"), "ok");
        vtq::json::Value body;
        // The recorded body is itself JSON held as a string inside the JSON record, hence the
        // second parse.
        ASSERT_TRUE(vtq::json::parse(post.str("body"), &body));
        EXPECT_EQ(body.str("ResetType"), type);
    }
}

TEST_F(Redfish, TheSystemPathComesFromTheCollection) {
    // An id other than the default "1" shows that the path is taken from the collection and not
    // built in.
    start_bmc({.extra = {"--system-id", "System.Embedded.1"}});
    init(vtq::test::test_certs().ca_cert);
    ASSERT_EQ(redfish_post_request(5000, sim_.address().c_str(), kUser, kPassword, "ForceOff"), 0);
    auto lines = sim_.records();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(parse(lines[1]).str("path"), "/redfish/v1/Systems/System.Embedded.1/Actions/ComputerSystem.Reset");
    EXPECT_EQ(state(), REDFISH_POWERSTATE_OFF);
}

TEST_F(Redfish, PowerStatesAsNumbers) {
    start_bmc();
    init(vtq::test::test_certs().ca_cert);
    EXPECT_EQ(state(), REDFISH_POWERSTATE_ON);  // the service starts "On"
    const struct {
        const char *word;
        // Plain numbers instead of the enum names: callers depend on the values, so a renumbered
        // enum has to fail here.
        int state;
    } cases[] = {{"Off", 0},
                 {"On", 1},
                 {"PoweringOn", 2},
                 {"PoweringOff", 3},
                 {"Paused", 4},
                 {"Unknown", REDFISH_ERR_ANSWER},
                 {"off", REDFISH_ERR_ANSWER}};
    // The last two words check the refusals: one not in the table, and "off", which differs from a
    // known word only in case.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.word);
        sim_.control(std::string("power ") + c.word + "\n");
        EXPECT_EQ(state(), c.state);
    }
}

TEST_F(Redfish, AStopShowsAsPoweringOffThenOff) {
    // The 3 s delay leaves time to see the state in between: the first query after the reset has
    // to finish before it is over.
    start_bmc({.stop_delay_ms = 3000});
    init(vtq::test::test_certs().ca_cert);
    ASSERT_EQ(redfish_post_request(5000, sim_.address().c_str(), kUser, kPassword, "ForceOff"), 0);
    EXPECT_EQ(state(), REDFISH_POWERSTATE_POWERINGOFF);
    auto until = Clock::now() + std::chrono::seconds(20);
    // -1 is neither a state nor an error code, so a loop that never ran could not pass for a
    // result.
    int s = -1;
    // Polls every 100 ms for up to 20 s, far beyond the 3 s delay, to allow for a slow machine. s
    // keeps the last answer for the check below.
    while (Clock::now() < until && (s = state()) != REDFISH_POWERSTATE_OFF)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(s, REDFISH_POWERSTATE_OFF);
    // a state that never changes: the restart is accepted, the state stays
    sim_.control("mode stuck\n");
    // Success of a reset means that the BMC accepted it. A caller that needs the new state has to
    // poll for it, as the loop above does.
    ASSERT_EQ(redfish_post_request(5000, sim_.address().c_str(), kUser, kPassword, "ForceRestart"), 0);
    EXPECT_EQ(state(), REDFISH_POWERSTATE_OFF);
}

TEST_F(Redfish, WrongCredentialsAreRefusedAndNoPasswordIsRecorded) {
    start_bmc();
    init(vtq::test::test_certs().ca_cert);
    // One call has a wrong password, the other a wrong user with the right password, so both
    // halves of the credentials are checked.
    EXPECT_EQ(redfish_get_powerstate(5000, sim_.address().c_str(), kUser, "wrong"), REDFISH_ERR_AUTH);
    EXPECT_EQ(redfish_post_request(5000, sim_.address().c_str(), "root", kPassword, "ForceOff"), REDFISH_ERR_AUTH);
    auto lines = sim_.records();
    ASSERT_EQ(lines.size(), 2u);  // each stopped at the collection
    EXPECT_EQ(parse(lines[0]).str("auth"), "bad");
    // The second call did send the real password, so its beginning would show up here if the
    // simulator recorded it.
    for (const auto &l : lines) EXPECT_EQ(l.find("s3cr"), std::string::npos) << l;
    // Still on: the refused ForceOff never got as far as its POST.
    EXPECT_EQ(state(), REDFISH_POWERSTATE_ON);  // nothing was done
}

TEST_F(Redfish, CertificateOfAnotherCaIsRefused) {
    start_bmc();
    // trust only a CA that did not sign the BMC's certificate
    init(vtq::test::test_certs().self_cert);
    EXPECT_EQ(state(), REDFISH_ERR_TLS);
    EXPECT_EQ(redfish_post_request(5000, sim_.address().c_str(), kUser, kPassword, "ForceOff"), REDFISH_ERR_TLS);
    // The handshake fails before any HTTP is sent, so neither a path nor the credentials left the
    // client.
    EXPECT_TRUE(sim_.records().empty());  // no request got through
}

TEST_F(Redfish, WithoutACaFileTheSystemTrustDoesNotKnowTheTestCa) {
    start_bmc();
    // No CA file is set, so the result relies on the test CA not being installed in the machine's
    // trust store.
    init("");
    EXPECT_EQ(state(), REDFISH_ERR_TLS);
    EXPECT_TRUE(sim_.records().empty());
}

TEST_F(Redfish, CertificateForAnotherHostIsRefused) {
    const auto &c = vtq::test::test_certs();
    // The CA is the one the other tests use with success; here the BMC is given a different
    // certificate and key.
    start_bmc({.cert = c.other_cert, .key = c.other_key});
    init(c.ca_cert);
    // The same code as for an unknown CA: callers cannot tell the two refusals apart.
    EXPECT_EQ(state(), REDFISH_ERR_TLS);
    EXPECT_TRUE(sim_.records().empty());
}

TEST_F(Redfish, APlainHttpBmcIsNotSpokenTo) {
    start_bmc({.tls = false});
    init(vtq::test::test_certs().ca_cert);
    // the plain server takes the TLS greeting for the start of a request and waits
    int r = state(1500);
    // Which of the two comes depends on whether the server answers the greeting or just waits;
    // 1500 ms keeps the second case short.
    EXPECT_TRUE(r == REDFISH_ERR_TLS || r == REDFISH_ERR_TIMEOUT) << r;
    EXPECT_TRUE(sim_.records().empty());
}

TEST_F(Redfish, AddressForms) {
    start_bmc();
    init(vtq::test::test_certs().ca_cert);
    const std::string port = std::to_string(sim_.port());
    // the certificate names localhost and 127.0.0.1
    EXPECT_EQ(redfish_get_powerstate(5000, ("localhost:" + port).c_str(), kUser, kPassword), REDFISH_POWERSTATE_ON);
    EXPECT_EQ(redfish_get_powerstate(5000, ("127.0.0.1:" + port).c_str(), kUser, kPassword), REDFISH_POWERSTATE_ON);
    // In order: empty, port 0, port above 65535, bracket not closed, IPv6 with a port but no
    // brackets, a path after the port, a space in the host, and a line break that would start a
    // header of its own.
    const std::vector<std::string> bads = {"", "127.0.0.1:0", "127.0.0.1:70000", "[::1", "::1:" + port,
                                           "127.0.0.1:" + port + "/x", "a b:1", "127.0.0.1:" + port + "\r\nX: y"};
    for (const std::string &bad : bads) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(redfish_get_powerstate(5000, bad.c_str(), kUser, kPassword), REDFISH_ERR_PARAM);
    }
    // The remaining refusals: a ':' in the user name, a time-out of 0, and reset types with a
    // quote or no letters at all.
    EXPECT_EQ(redfish_get_powerstate(5000, sim_.address().c_str(), "a:b", kPassword), REDFISH_ERR_PARAM);
    EXPECT_EQ(redfish_get_powerstate(0, sim_.address().c_str(), kUser, kPassword), REDFISH_ERR_PARAM);
    EXPECT_EQ(redfish_post_request(5000, sim_.address().c_str(), kUser, kPassword, "Force\"Off"), REDFISH_ERR_PARAM);
    EXPECT_EQ(redfish_post_request(5000, sim_.address().c_str(), kUser, kPassword, ""), REDFISH_ERR_PARAM);
    // Two good calls with two GETs each make 4; the refused ones sent nothing.
    EXPECT_TRUE(sim_.records().size() == 4u);  // only the two good calls' requests
}

TEST_F(Redfish, ASilentBmcEndsWithinTheTimeOut) {
    start_bmc();
    init(vtq::test::test_certs().ca_cert);
    sim_.control("mode silent\n");
    auto t0 = Clock::now();
    EXPECT_EQ(state(1000), REDFISH_ERR_TIMEOUT);
    // The reset runs into its time-out while reading the collection, so its POST is never sent.
    EXPECT_EQ(redfish_post_request(1000, sim_.address().c_str(), kUser, kPassword, "ForceOff"), REDFISH_ERR_TIMEOUT);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    // Two time-outs of 1000 ms should take about 2000; the 100 ms below that allow for rounding.
    // Much less would mean that a call gave up early.
    EXPECT_GE(took, 1900);
    EXPECT_LT(took, 6000);  // two calls of 1 s each, with room for a loaded machine
}

TEST_F(Redfish, AnswersThatCannotBeUnderstoodAreFailures) {
    start_bmc();
    init(vtq::test::test_certs().ca_cert);
    const struct {
        const char *control;
        int result;
    } cases[] = {{"mode garbage\n", REDFISH_ERR_ANSWER},
                 {"mode fail\n", REDFISH_ERR_HTTP},
                 {"mode fail 503\n", REDFISH_ERR_HTTP},
                 {"mode close\n", REDFISH_ERR_ANSWER}};
    // Both calls begin by reading the collection, so one expected result serves for both. A
    // connection closed without an answer counts as a bad answer, not as a failed connection.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.control);
        sim_.control(c.control);
        EXPECT_EQ(state(), c.result);
        EXPECT_EQ(redfish_post_request(5000, sim_.address().c_str(), kUser, kPassword, "ForceOff"), c.result);
    }
}

TEST(RedfishInit, CallsNeedTheLibraryStarted) {
    // Needs the library to be stopped at this point, which the fixture's TearDown sees to when its
    // tests ran first in the same process.
    EXPECT_EQ(redfish_get_powerstate(1000, "127.0.0.1:1", "u", "p"), REDFISH_ERR_NOT_INIT);
    EXPECT_EQ(redfish_post_request(1000, "127.0.0.1:1", "u", "p", "ForceOff"), REDFISH_ERR_NOT_INIT);
    EXPECT_EQ(redfish_init(""), REDFISH_ERR_PARAM);
    EXPECT_EQ(redfish_init(nullptr), REDFISH_ERR_PARAM);
    // no configuration loaded: the system trust; a closed port is a connect failure
    ASSERT_EQ(redfish_init("forcestop"), 0);
    // Getting as far as a connect failure shows that redfish_init succeeded without a
    // configuration.
    EXPECT_EQ(redfish_get_powerstate(2000, "127.0.0.1:1", "u", "p"), REDFISH_ERR_CONNECT);
    EXPECT_EQ(redfish_term(), 0);
    // Ending twice is no error, and the call below shows that the library is really stopped.
    EXPECT_EQ(redfish_term(), 0);
    EXPECT_EQ(redfish_get_powerstate(1000, "127.0.0.1:1", "u", "p"), REDFISH_ERR_NOT_INIT);
}

}  // namespace
