// The cloud forced-stop calls against the stand-in cloud service over HTTPS
// with the test CA: which request each mode word makes, the instance ids and
// regions sent, a stop confirmed by a later wait, and the failures (service
// silent, failing, not understood, not configured, not trusted).
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vtq_json.h"
#include "vtq_testcert.h"
#include "vtq_testcloudsim.h"
#include "vtq_testtree.h"
#include "vtqcloud.h"
#include "vtqxml.h"

namespace {

using Clock = std::chrono::steady_clock;
using vtq::test::CloudSim;

// Checks the forced-stop calls by their return value and by the requests the simulated service
// recorded. Each test calls start, which brings up the service, writes and loads the configuration
// and starts the library; sim_.control then changes how the service behaves. The mode word selects
// a describe, an action or a wait in its upper part and the operation in its low bits. Stops take
// effect only after a while, so wait_confirmed repeats the wait call. TearDown ends the library
// before the configuration is unloaded.
struct Rec {
    std::string method, path;
    vtq::json::Value body;
};

class CloudForcestop : public ::testing::Test {
protected:
    void SetUp() override {
        const auto &c = vtq::test::test_certs();
        ASSERT_TRUE(c.ok) << c.error;
        // Only the folder is made here; the service and configuration are left to start because
        // tests need different options.
        tree_ = std::make_unique<vtq::test::InstallTree>();
    }
    void TearDown() override {
        // Set at the end of start, so a test whose start failed halfway does not end a library
        // that never ran.
        if (started_) {
            EXPECT_EQ(vtqcloud_term(), 0);
        }
        xmllib_unload_config();
        xmllib_term();
    }
    // Starts the service and the library; `service` is the <service> element's content
    // ("" for the service's URL, the test CA and a 2 s time-out).
    void start(CloudSim::Options o = {}, std::string service = "") {
        // Runs even when the caller passes its own service settings, so that sim_.records() can
        // show that nothing arrived. It also comes first because the URL holds the port the
        // service got.
        ASSERT_TRUE(sim_.start(o)) << sim_.error();
        if (service.empty())
            service = "<url>" + sim_.url() + "</url><timeout>2000</timeout><cafile>" +
                      vtq::test::test_certs().ca_cert + "</cafile>";
        tree_->write_config("<cluster><cloud><service>" + service + "</service></cloud></cluster>");
        ASSERT_EQ(xmllib_init("forcestop"), 0);
        ASSERT_EQ(xmllib_load_config(), 0);
        ASSERT_EQ(vtqcloud_init(), 0);
        started_ = true;
    }
    std::vector<Rec> recs() {
        std::vector<Rec> out;
        for (const auto &l : sim_.records()) {
            vtq::json::Value v;
            EXPECT_TRUE(vtq::json::parse(l, &v)) << l;
            Rec r{v.str("method"), v.str("path"), {}};
            // The outer record wraps the request body as a string, so it is parsed a second time.
            // EXPECT is used since ASSERT cannot stand in a function that returns a value.
            EXPECT_TRUE(vtq::json::parse(v.str("body"), &r.body)) << l;
            out.push_back(r);
        }
        return out;
    }
    // No dry run and a single attempt, so one call makes at most one request.
    int aws(int mode, const char *id = "i-0123456789abcdef0", const char *region = "ap-northeast-1") {
        return vtqcloud_aws_forcestop(id, region, 0, 1, mode);
    }
    // Repeats the wait call until it confirms or `seconds` pass.
    int wait_confirmed(const std::function<int()> &call, int seconds = 20) {
        auto until = Clock::now() + std::chrono::seconds(seconds);
        int rc = -1;
        // Only "not confirmed" is repeated. Any other result, an error included, ends the loop at
        // once and is returned; when time runs out the last "not confirmed" comes back and fails
        // the caller's check.
        while (Clock::now() < until && (rc = call()) == VTQCLOUD_ERR_NOT_CONFIRMED)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return rc;
    }

    std::unique_ptr<vtq::test::InstallTree> tree_;
    CloudSim sim_;
    bool started_ = false;
};

TEST_F(CloudForcestop, ModeWordsMakeTheirRequests) {
    start();
    // The low bits can be combined: 0x20006 holds reboot (2) and forcestop (4) and becomes a
    // reboot, while 0x2000c holds forcestop (4) and deallocate (8) and becomes a forcestop.
    const struct {
        int mode;
        const char *path;
        const char *action;  // nullptr: a describe request
    } cases[] = {
        {0x10001, "/aws/describe", nullptr},   {0x10002, "/aws/describe", nullptr},
        {0x20001, "/aws/action", "stop"},      {0x20002, "/aws/action", "reboot"},
        {0x20004, "/aws/action", "forcestop"}, {0x20008, "/aws/action", "deallocate"},
        {0x20010, "/aws/action", "poweroff"},  {0x20006, "/aws/action", "reboot"},  // reboot wins over force
        {0x2000c, "/aws/action", "forcestop"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        // Clears the previous case, so the count of one below belongs to this mode alone.
        sim_.clear_records();
        EXPECT_EQ(aws(c.mode), 0);
        auto r = recs();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].method, "POST");
        EXPECT_EQ(r[0].path, c.path);
        EXPECT_EQ(r[0].body.str("instance_id"), "i-0123456789abcdef0");
        EXPECT_EQ(r[0].body.str("region"), "ap-northeast-1");
        if (c.action != nullptr) {
            EXPECT_EQ(r[0].body.str("action"), c.action);
            const vtq::json::Value *dry = r[0].body.get("dryrun");
            // ASSERT, because the next lines read through the pointer. The flag has to be a JSON
            // boolean; a number 0 would not pass.
            ASSERT_NE(dry, nullptr);
            EXPECT_EQ(dry->type, vtq::json::Value::Bool);
            EXPECT_FALSE(dry->b);
        } else {
            // A describe request must not carry an action at all, not even an empty one.
            EXPECT_EQ(r[0].body.get("action"), nullptr);
        }
    }
}

TEST_F(CloudForcestop, IdsAndRegionsPerCloud) {
    start();
    // an unconfigured region is sent empty
    EXPECT_EQ(vtqcloud_aws_forcestop("i-1", "", 0, 1, 0x20001), 0);
    // 255 characters is still accepted for OCI; ArgumentsRefusedBeforeAnyRequest shows that 256 is
    // not.
    std::string long_id(255, 'o');
    EXPECT_EQ(vtqcloud_oci_forcestop(long_id.c_str(), "us-ashburn-1", 0, 1, 0x20001), 0);
    // Zero-initialised, so each string copied in is terminated and unset fields are empty.
    VTQCLOUD_AZURE_INFO az{};
    strcpy(az.user_uri, "http://vtq-fencing");
    strcpy(az.tenant_id, "00000000-1111-2222-3333-444444444444");
    // The quotes check that values are escaped when the request body is built.
    strcpy(az.cert_file, "/opt/vtq/etc/azure \"cert\".pem");
    strcpy(az.rsc_grp, "rg1");
    strcpy(az.vm_name, "vm-2");
    EXPECT_EQ(vtqcloud_azure_forcestop(&az, 0, 1, 0x20008), 0);
    auto r = recs();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].path, "/aws/action");
    // get proves that the region is present, and the default "absent" on the next line proves that
    // it is empty and not missing.
    ASSERT_NE(r[0].body.get("region"), nullptr);
    EXPECT_EQ(r[0].body.str("region", "absent"), "");
    EXPECT_EQ(r[1].path, "/oci/action");
    EXPECT_EQ(r[1].body.str("instance_id"), long_id);
    EXPECT_EQ(r[1].body.str("region"), "us-ashburn-1");
    EXPECT_EQ(r[2].path, "/azure/action");
    EXPECT_EQ(r[2].body.str("action"), "deallocate");
    EXPECT_EQ(r[2].body.str("user_uri"), az.user_uri);
    EXPECT_EQ(r[2].body.str("tenant_id"), az.tenant_id);
    EXPECT_EQ(r[2].body.str("cert_file"), az.cert_file);
    EXPECT_EQ(r[2].body.str("resource_group"), "rg1");
    EXPECT_EQ(r[2].body.str("vm_name"), "vm-2");
}

TEST_F(CloudForcestop, AStopIsConfirmedByAWaitOnceTheInstanceStopped) {
    // The instance needs 1500 ms to stop, which leaves time to see the wait refused before it is
    // confirmed.
    start({.stop_delay_ms = 1500});
    // Success means that the service took the request, not that the instance has stopped.
    EXPECT_EQ(aws(0x20001), 0);
    EXPECT_EQ(aws(0x40001), VTQCLOUD_ERR_NOT_CONFIRMED);  // still stopping
    EXPECT_EQ(aws(0x10001), 0);                          // monitor takes any state
    // Polls for up to 20 seconds, well beyond the 1500 ms delay, so a slow machine does not fail
    // the test.
    EXPECT_EQ(wait_confirmed([&] { return aws(0x40001); }), 0);
    // another instance was not touched
    EXPECT_EQ(aws(0x40001, "i-other"), VTQCLOUD_ERR_NOT_CONFIRMED);
    // the same id in another region is another instance
    EXPECT_EQ(aws(0x40001, "i-0123456789abcdef0", "us-east-1"), VTQCLOUD_ERR_NOT_CONFIRMED);

    // Azure: deallocated counts as stopped; a reboot waits for running
    VTQCLOUD_AZURE_INFO az{};
    strcpy(az.user_uri, "u");
    strcpy(az.tenant_id, "t");
    strcpy(az.cert_file, "/c.pem");
    strcpy(az.rsc_grp, "rg");
    strcpy(az.vm_name, "vm");
    EXPECT_EQ(vtqcloud_azure_forcestop(&az, 0, 1, 0x20008), 0);
    // The wait names the same operation bit as the action (8 here), because that bit decides which
    // state counts as done.
    EXPECT_EQ(wait_confirmed([&] { return vtqcloud_azure_forcestop(&az, 0, 1, 0x40008); }), 0);
    EXPECT_EQ(vtqcloud_oci_forcestop("ocid1.instance", "", 0, 1, 0x20002), 0);
    // Right after the reboot request the instance is not back yet; a few polls later it is.
    EXPECT_EQ(vtqcloud_oci_forcestop("ocid1.instance", "", 0, 1, 0x40002), VTQCLOUD_ERR_NOT_CONFIRMED);
    EXPECT_EQ(wait_confirmed([&] { return vtqcloud_oci_forcestop("ocid1.instance", "", 0, 1, 0x40002); }), 0);
}

TEST_F(CloudForcestop, AStateThatNeverChangesIsNeverConfirmed) {
    start();
    // The service accepts actions but the state stays as it was, so the stop succeeds and its wait
    // does not.
    sim_.control("mode stuck\n");
    EXPECT_EQ(aws(0x20004), 0);
    EXPECT_EQ(aws(0x40004), VTQCLOUD_ERR_NOT_CONFIRMED);
    // a dry run asks, but changes nothing
    sim_.control("");
    EXPECT_EQ(vtqcloud_aws_forcestop("i-dry", "r", 1, 1, 0x20001), 0);
    auto r = recs();
    ASSERT_FALSE(r.empty());
    // The dry run is the latest call, so its request is the last record. The flag still reaches
    // the service, which then leaves the instance alone.
    ASSERT_NE(r.back().body.get("dryrun"), nullptr);
    EXPECT_TRUE(r.back().body.get("dryrun")->b);
    // The same id is now asked for without a dry run: the instance was never stopped, so the wait
    // cannot confirm it.
    EXPECT_EQ(vtqcloud_aws_forcestop("i-dry", "r", 0, 1, 0x40001), VTQCLOUD_ERR_NOT_CONFIRMED);
}

TEST_F(CloudForcestop, ASilentServiceFailsWithinTheTimeOut) {
    start({}, "");  // 2 s time-out
    sim_.control("mode silent\n");
    auto t0 = Clock::now();
    EXPECT_EQ(aws(0x20001), VTQCLOUD_ERR_TIMEOUT);
    auto one = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    // The lower bound leaves 100 ms of slack under the 2000 ms time-out; the upper one allows for
    // a loaded machine while still catching a call that hangs.
    EXPECT_GE(one, 1900);
    EXPECT_LT(one, 5000);
    // two attempts: two requests, each within its own time-out
    sim_.clear_records();
    t0 = Clock::now();
    EXPECT_EQ(vtqcloud_aws_forcestop("i-1", "", 0, 2, 0x40001), VTQCLOUD_ERR_TIMEOUT);
    auto two = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    // Two attempts of 2000 ms give about 4000 ms, so the time-out applies to each attempt and not
    // to the call as a whole.
    EXPECT_GE(two, 3900);
    EXPECT_LT(two, 9000);
    EXPECT_EQ(sim_.records().size(), 2u);
}

TEST_F(CloudForcestop, FailedOrUnclearAnswersAreFailures) {
    start();
    // attempts is what the caller allows and requests what must really be sent. A server error
    // with 3 attempts gives 3 requests, while a 400 with 3 attempts, or garbage with 2, gives just
    // one.
    const struct {
        const char *control;
        int attempts;
        int result;
        size_t requests;
    } cases[] = {
        {"mode fail\n", 1, VTQCLOUD_ERR_REFUSED, 1},
        {"mode fail\n", 3, VTQCLOUD_ERR_REFUSED, 3},      // 5xx is asked again
        {"mode fail 400\n", 3, VTQCLOUD_ERR_REFUSED, 1},  // 4xx is not
        {"mode fail 404\n", 1, VTQCLOUD_ERR_REFUSED, 1},
        {"mode garbage\n", 2, VTQCLOUD_ERR_ANSWER, 1},
        {"state hibernated\n", 1, VTQCLOUD_ERR_ANSWER, 1},
        {"mode close\n", 1, VTQCLOUD_ERR_ANSWER, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.control);
        sim_.control(c.control);
        // Describe, action and wait must treat a bad answer alike. An action therefore fails too
        // when the state in the answer is unknown.
        for (int mode : {0x10001, 0x20001, 0x40001}) {
            SCOPED_TRACE(mode);
            sim_.clear_records();
            EXPECT_EQ(vtqcloud_aws_forcestop("i-1", "", 0, c.attempts, mode), c.result);
            EXPECT_EQ(sim_.records().size(), c.requests);
        }
    }
}

TEST_F(CloudForcestop, ArgumentsRefusedBeforeAnyRequest) {
    start();
    // These have no kind (0, 0x1), no operation (0x20000), two kinds at once (0x30001, 0x50001),
    // an unknown kind (0x80001) or an unknown operation bit (0x10020).
    for (int mode : {0, 0x20000, 0x30001, 0x50001, 0x80001, 0x10020, 0x1}) {
        SCOPED_TRACE(mode);
        EXPECT_EQ(aws(mode), VTQCLOUD_ERR_PARAM);
    }
    // The dry-run flag takes only 0 or 1. The next two calls give 0 and 11 attempts, both out of
    // range.
    EXPECT_EQ(vtqcloud_aws_forcestop("i-1", "", 2, 1, 0x20001), VTQCLOUD_ERR_PARAM);
    EXPECT_EQ(vtqcloud_aws_forcestop("i-1", "", 0, 0, 0x20001), VTQCLOUD_ERR_PARAM);
    EXPECT_EQ(vtqcloud_aws_forcestop("i-1", "", 0, 11, 0x20001), VTQCLOUD_ERR_PARAM);
    EXPECT_EQ(vtqcloud_aws_forcestop(nullptr, "", 0, 1, 0x20001), VTQCLOUD_ERR_PARAM);
    EXPECT_EQ(vtqcloud_aws_forcestop("", "", 0, 1, 0x20001), VTQCLOUD_ERR_PARAM);
    EXPECT_EQ(vtqcloud_aws_forcestop("i-1", nullptr, 0, 1, 0x20001), VTQCLOUD_ERR_PARAM);
    // The limits differ per cloud: 32 characters are too many for an AWS id, while OCI takes ids
    // of up to 255. A region of 32 is too long for OCI.
    std::string id32(32, 'i'), region32(32, 'r');
    EXPECT_EQ(vtqcloud_aws_forcestop(id32.c_str(), "", 0, 1, 0x20001), VTQCLOUD_ERR_PARAM);
    EXPECT_EQ(vtqcloud_oci_forcestop("o-1", region32.c_str(), 0, 1, 0x20001), VTQCLOUD_ERR_PARAM);
    std::string id256(256, 'o');
    EXPECT_EQ(vtqcloud_oci_forcestop(id256.c_str(), "", 0, 1, 0x20001), VTQCLOUD_ERR_PARAM);
    EXPECT_EQ(vtqcloud_azure_forcestop(nullptr, 0, 1, 0x20001), VTQCLOUD_ERR_PARAM);
    VTQCLOUD_AZURE_INFO az{};
    strcpy(az.user_uri, "u");
    strcpy(az.tenant_id, "t");
    strcpy(az.cert_file, "/c.pem");
    strcpy(az.rsc_grp, "rg");  // no vm_name
    EXPECT_EQ(vtqcloud_azure_forcestop(&az, 0, 1, 0x20001), VTQCLOUD_ERR_PARAM);
    // Fills the field to its last byte with no terminator. The call has to notice this within the
    // field and not read on past it.
    memset(az.vm_name, 'v', sizeof az.vm_name);  // not terminated within its field
    EXPECT_EQ(vtqcloud_azure_forcestop(&az, 0, 1, 0x20001), VTQCLOUD_ERR_PARAM);
    // One check for the whole test: none of the refused calls above reached the service.
    EXPECT_TRUE(sim_.records().empty());
}

TEST_F(CloudForcestop, ServiceSettings) {
    const std::string ca = vtq::test::test_certs().ca_cert;
    // A certificate other than the CA that issued the service's own, used below as a trust file
    // that must not match.
    const std::string other_ca = vtq::test::test_certs().self_cert;
    start({}, "<timeout>2000</timeout>");  // no address: nothing leaves
    // The address is looked up when a call is made, so the library starts without one and only the
    // call fails.
    EXPECT_EQ(aws(0x20001), VTQCLOUD_ERR_CONFIG);
    // Read after start, since the service has its address only once it runs.
    const std::string url = sim_.url();
    const struct {
        std::string service;
        int result;
    } cases[] = {
        {"<url></url>", VTQCLOUD_ERR_CONFIG},
        {"<url>ftp://127.0.0.1:1</url>", VTQCLOUD_ERR_CONFIG},
        {"<url>" + url + "</url><timeout>0</timeout><cafile>" + ca + "</cafile>", VTQCLOUD_ERR_CONFIG},
        {"<url>" + url + "</url><cafile>" + other_ca + "</cafile>", VTQCLOUD_ERR_TLS},  // another CA
        {"<url>" + url + "</url>", VTQCLOUD_ERR_TLS},  // the system trust does not know the test CA
        {"<url>" + url + "/</url><cafile>" + ca + "</cafile>", 0},  // a trailing slash is dropped
        {"<url>https://localhost:" + std::to_string(sim_.port()) + "</url><cafile>" + ca + "</cafile>", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.service);
        sim_.clear_records();
        tree_->write_config("<cluster><cloud><service>" + c.service + "</service></cloud></cluster>");
        // Only the configuration is reloaded and the library keeps running, so the new service
        // settings must take effect on the next call.
        ASSERT_EQ(xmllib_reload_config(), 0);
        EXPECT_EQ(aws(0x10001), c.result);
        auto r = recs();
        // Configuration errors send nothing, and with a certificate that is not trusted the
        // connection ends before a request is sent, so only the good cases leave a record.
        ASSERT_EQ(r.size(), c.result == 0 ? 1u : 0u);
        if (c.result == 0) {
            EXPECT_EQ(r[0].path, "/aws/describe");
        }
    }
}

// A plain TEST with no fixture, so neither a service nor a configuration exists.
TEST(CloudForcestopInit, CallsNeedTheLibraryStarted) {
    EXPECT_EQ(vtqcloud_aws_forcestop("i-1", "", 0, 1, 0x20001), VTQCLOUD_ERR_NOT_INIT);
    ASSERT_EQ(vtqcloud_init(), 0);
    // A second start is allowed and not counted: the single vtqcloud_term below is enough to bring
    // back VTQCLOUD_ERR_NOT_INIT.
    ASSERT_EQ(vtqcloud_init(), 0);
    // started, but no configuration loaded: no service address
    EXPECT_EQ(vtqcloud_aws_forcestop("i-1", "", 0, 1, 0x20001), VTQCLOUD_ERR_CONFIG);
    EXPECT_EQ(vtqcloud_term(), 0);
    EXPECT_EQ(vtqcloud_oci_forcestop("o-1", "", 0, 1, 0x20001), VTQCLOUD_ERR_NOT_INIT);
}

}  // namespace
