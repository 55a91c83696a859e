// vtqforcestop's Redfish method over HTTPS against the stand-in BMC
// (vtqcloudsim with a certificate of the test CA): the reset type per
// action, the credentials from a stored password, the power states each mode
// accepts, and certificates that must be refused.
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "fst_fixture.h"
#include "vtq_testcert.h"
#include "vtq_testcloudsim.h"
#include "vtq_testjson.h"

namespace {

using fst::ConfigKeys;
using fst::Tree;

// Each test writes a configuration whose server entries point at a simulator's port, runs the
// installed vtqforcestop and judges it by its exit status, mostly together with what the simulator
// or the event log recorded. The simulator in sim_ is shared by the suite, so SetUp puts its mode
// back and empties its records before a test, while the install tree is new each time. A Request
// is one such record in parsed form, as requests() returns it.
struct Request {
    std::string method, path, user, auth;
    jsontest::Value body;
};

// One stand-in BMC for the whole program: HTTPS with the test CA's server
// certificate, Redfish requests only with the stored credentials.
class RedfishTest : public ::testing::Test {
protected:
    // An assertion belongs in a test, so the result is kept in sim_started_ and SetUp checks it:
    // each test then fails with the simulator's own error text.
    static void SetUpTestSuite() {
        vtq::test::CloudSim::Options o;
        o.user = "admin";
        o.password = "S3cret pass";
        sim_started_ = sim_.start(o);
    }
    static void TearDownTestSuite() { sim_.stop(); }
    // The mode must be set again here because a test may leave a failing one behind, as
    // PowerStatesPerMode does with its last row. The script is installed although scheme 1 has no
    // use for it, so that a wrong run of it would leave a record.
    void SetUp() override {
        ASSERT_TRUE(sim_started_) << sim_.error();
        ASSERT_TRUE(t.shm_ok && t.key_ok);
        t.script("scripts/bmc.sh");
        control("mode ok\nstop-delay-ms 0\n");
        sim_.clear_records();
    }
    static void control(const std::string &text) { sim_.control(text); }
    std::vector<Request> requests() const {
        std::vector<Request> v;
        for (const auto &l : sim_.records()) {
            auto rec = jsontest::parse(l);
            Request r{rec["method"].str, rec["path"].str, rec["user"].str, rec["auth"].str, {}};
            // The body is JSON text held in a string of the JSON record, so it takes a second
            // parse. An empty body is not parsed and stays a default Value.
            if (!rec["body"].str.empty()) r.body = jsontest::parse(rec["body"].str);
            v.push_back(r);
        }
        return v;
    }
    // Port and CA file are parameters so that the certificate tests can change one of them and
    // keep the rest valid.
    ConfigKeys keys(const std::string &action, int port, const std::string &cafile) const {
        ConfigKeys k;
        k.set("/root/all/path", t.tree.dir());
        k.set("/root/cluster/redfish/cafile", cafile);
        k.set("/root/forcestop/env", "bmc");
        k.set("/root/forcestop/bmc/parameters/action", action);
        k.set("/root/forcestop/bmc/parameters/actionitem/" + action + "/option", "-x");
        k.set("/root/forcestop/bmc/script/path", "scripts/bmc.sh");
        for (const char *m : {"monitor", "exec", "wait"}) k.set(std::string("/root/forcestop/bmc/") + m + "/timeout", "2");
        k.set("/root/forcestop/timeoutmargin", "0");
        // The --stop and --wait runs name s2 and the --monitor runs name no server, so the local
        // host gets the same settings.
        for (const std::string &s : {std::string("s2"), vtq::test::host_name()}) {
            k.set("/root/server@" + s + "/bmc/scheme", "1");
            k.set("/root/server@" + s + "/bmc/ip", "127.0.0.1:" + std::to_string(port));
            k.set("/root/server@" + s + "/bmc/user", "admin");
            // The simulator was given the plain password and the configuration holds the packed
            // one: the "ok" in a record's auth shows that it was unpacked correctly.
            k.set("/root/server@" + s + "/bmc/password", t.pack("S3cret pass"));
        }
        return k;
    }
    ConfigKeys keys(const std::string &action) const { return keys(action, sim_.port(), vtq::test::test_certs().ca_cert); }

    Tree t;
    static inline vtq::test::CloudSim sim_;
    static inline bool sim_started_ = false;
};

TEST_F(RedfishTest, ResetTypePerActionWithStoredCredentials) {
    struct Case {
        const char *action;
        const char *reset;
    } cases[] = {{"poweroff", "ForceOff"}, {"reset", "ForceRestart"}, {"powercycle", "PowerCycle"}, {"nmi", "Nmi"}};
    for (const auto &c : cases) {
        sim_.clear_records();
        t.config(keys(c.action));
        auto r = t.run({"--stop", "-n", "f", "-s", "s2"});
        EXPECT_EQ(r.status, 0) << c.action << "\n" << r.err;
        // Without this flag a run that sent no POST at all would pass the loop below.
        bool posted = false;
        for (const auto &q : requests()) {
            EXPECT_EQ(q.auth, "ok") << c.action << " " << q.path;
            EXPECT_EQ(q.user, "admin");
            if (q.method == "POST") {
                posted = true;
                EXPECT_NE(q.path.find("/Actions/ComputerSystem.Reset"), std::string::npos) << q.path;
                EXPECT_EQ(q.body["ResetType"].str, c.reset) << c.action;
            }
        }
        EXPECT_TRUE(posted) << c.action;
        EXPECT_TRUE(t.runs().empty()) << "the script is not run with scheme 1";
    }
    // The search is for the first word, which would also find a password cut at its blank.
    EXPECT_FALSE(t.log_has("S3cret"));
}

// Wait mode succeeds for Off alone: On and PoweringOff give 12. Monitor mode accepts each power
// state in the table, even Paused, and gives 11 when the answer is garbage or an HTTP 500.
TEST_F(RedfishTest, PowerStatesPerMode) {
    struct Case {
        const char *control;
        const char *mode;
        int status;
    } cases[] = {
        {"power Off", "--wait", 0},        {"power On", "--wait", 12},       {"power PoweringOff", "--wait", 12},
        {"power Off", "--monitor", 0},     {"power On", "--monitor", 0},     {"power PoweringOn", "--monitor", 0},
        {"power PoweringOff", "--monitor", 0}, {"power Paused", "--monitor", 0}, {"mode garbage", "--monitor", 11},
        {"mode fail 500", "--monitor", 11},
    };
    t.config(keys("poweroff"));
    // The two mode rows stand last because the loop does not set "mode ok" again between rows.
    for (const auto &c : cases) {
        control(std::string(c.control) + "\n");
        std::vector<std::string> args{c.mode, "-n", "f"};
        if (std::string(c.mode) == "--wait") args.insert(args.end(), {"-s", "s2"});
        auto r = t.run(args);
        EXPECT_EQ(r.status, c.status) << c.control << " " << c.mode << "\n" << r.err;
    }
}

TEST_F(RedfishTest, StopIsNeverRefusedAsStillRunning) {
    t.config(keys("poweroff"));
    // A record that would refuse a script method: a live pid, start time 0.
    auto s = vtq::test::shell(t.tree.path("bin/vtqshm") + " set node fstpid s2 1 " + std::to_string(getpid()) + " 0",
                              std::chrono::seconds(20));
    // If the record were not planted, the run below would succeed without proving anything.
    ASSERT_EQ(s.status, 0) << s.output;
    auto r = t.run({"--stop", "-n", "f", "-s", "s2"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Event 1 alone is also what a successful script stop leaves; a refused one leaves 3 and 4.
    EXPECT_EQ(t.event_ids(), std::vector<int>{1});
}

TEST_F(RedfishTest, CertificateOfAnotherCaIsRefused) {
    // The trusted file holds a certificate that did not sign the BMC's.
    t.config(keys("poweroff", sim_.port(), vtq::test::test_certs().self_cert));
    auto r = t.run({"--monitor", "-n", "f"});
    // A bad answer gives 11 too, so the status alone does not show where the run failed; the empty
    // record list does.
    EXPECT_EQ(r.status, 11);
    EXPECT_TRUE(requests().empty()) << "nothing is sent over a connection that is not trusted";
}

// The CA file is the right one here, so the certificate's host is what differs. A second simulator
// is needed because the shared one already serves the matching certificate.
TEST_F(RedfishTest, CertificateForAnotherHostIsRefused) {
    const auto &c = vtq::test::test_certs();
    vtq::test::CloudSim other;
    vtq::test::CloudSim::Options o;
    o.cert = c.other_cert;
    o.key = c.other_key;
    ASSERT_TRUE(other.start(o)) << other.error();
    t.config(keys("poweroff", other.port(), c.ca_cert));
    auto r = t.run({"--monitor", "-n", "f"});
    EXPECT_EQ(r.status, 11);
    EXPECT_TRUE(other.records().empty());
}

}  // namespace
