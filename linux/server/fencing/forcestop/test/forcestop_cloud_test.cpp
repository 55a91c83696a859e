// vtqforcestop's cloud methods (AWS, Azure, OCI) against the stand-in cloud
// service vtqcloudsim: the requests per mode and action, the instance and
// region sent, a stop confirmed by a later wait, and a silent service.
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "fst_fixture.h"
#include "vtq_testcloudsim.h"
#include "vtq_testjson.h"

namespace {

using fst::ConfigKeys;
using fst::Tree;

struct Request {
    std::string path;
    jsontest::Value body;
    double time_ms = 0;
};

// One stand-in service for the whole program.
class CloudTest : public vtq::test::CloudSimTest {
protected:
    // A fatal failure inside fresh_sim would only leave that function, so the wrapper is needed to
    // end SetUp too. The control text undoes a silent mode or a stop delay set by an earlier test.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(fresh_sim());
        ASSERT_TRUE(t.shm_ok);
        control("mode ok\nstop-delay-ms 0\n");
    }
    static void control(const std::string &text) { sim_.control(text); }

    // A record is JSON whose body field holds the sent JSON as text, hence the second parse.
    std::vector<Request> requests() const {
        std::vector<Request> v;
        for (const auto &l : sim_.records()) {
            auto rec = jsontest::parse(l);
            v.push_back({rec["path"].str, jsontest::parse(rec["body"].str), rec["time_ms"].num});
        }
        return v;
    }

    // The type both selects the method and names the folder its keys live in, so the two cannot
    // drift apart. A test that needs a longer timeout overrides the key afterwards.
    ConfigKeys base(const std::string &type, const std::string &action) const {
        ConfigKeys k;
        k.set("/root/all/path", t.tree.dir());
        k.set("/root/cluster/cloud/service/url", sim_.url());
        k.set("/root/cluster/cloud/service/timeout", "700");
        k.set("/root/forcestop/env", type);
        k.set("/root/forcestop/" + type + "/parameters/action", action);
        for (const char *m : {"monitor", "exec", "wait"})
            k.set("/root/forcestop/" + type + "/" + m + "/timeout", "2");
        k.set("/root/forcestop/timeoutmargin", "0");
        return k;
    }
    // Two instance ids are set, one for server s2 and one under this host's own name, so a request
    // shows which of the two the program looked up. Without region the key is left out altogether,
    // not set to empty.
    ConfigKeys aws(const std::string &action, int force, bool region) const {
        ConfigKeys k = base("aws", action);
        k.set("/root/forcestop/aws/parameters/commandopt/force", std::to_string(force));
        k.set("/root/server@s2/aws/instanceid", "i-0abc");
        if (region) k.set("/root/server@s2/aws/region", "eu-test-1");
        k.set("/root/server@" + vtq::test::host_name() + "/aws/instanceid", "i-0self");
        return k;
    }
    // Azure has no instance id here: the machine is named by its VM name together with resource
    // group and tenant, and the requests are checked for all three.
    ConfigKeys azure(const std::string &action) const {
        ConfigKeys k = base("azure", action);
        k.set("/root/forcestop/azure/parameters/useruri", "https://login.example.test/app");
        k.set("/root/forcestop/azure/parameters/tenantid", "tenant-1");
        k.set("/root/forcestop/azure/parameters/certfile", "/etc/vtq/az.pem");
        k.set("/root/forcestop/azure/parameters/rscgrp", "rg-1");
        k.set("/root/server@s2/azure/vmname", "vm-s2");
        return k;
    }
    ConfigKeys oci(const std::string &action) const {
        ConfigKeys k = base("oci", action);
        k.set("/root/server@s2/oci/instanceid", "ocid1.instance.test");
        k.set("/root/server@s2/oci/region", "us-test-1");
        return k;
    }

    // The test framework builds a new fixture object per test, so configuration, logs and events
    // start afresh while the service stays shared.
    Tree t;
};

// The force setting turns an AWS stop into "forcestop" but leaves a reboot as it is. For Azure the
// configured texts map to other words: "stop and deallocate" is sent as "deallocate", "stop only"
// as "poweroff".
TEST_F(CloudTest, RequestsPerModeAndAction) {
    struct Case {
        const char *what;
        ConfigKeys keys;
        std::vector<std::string> args;
        const char *path;
        const char *action;  // "" for a describe
    } cases[] = {
        {"aws stop", aws("stop", 0, true), {"--stop", "-n", "f", "-s", "s2"}, "/aws/action", "stop"},
        {"aws stop forced", aws("stop", 1, true), {"--stop", "-n", "f", "-s", "s2"}, "/aws/action", "forcestop"},
        {"aws reboot", aws("reboot", 1, true), {"--stop", "-n", "f", "-s", "s2"}, "/aws/action", "reboot"},
        {"aws monitor", aws("stop", 1, true), {"--monitor", "-n", "f"}, "/aws/describe", ""},
        {"azure deallocate", azure("stop and deallocate"), {"--stop", "-n", "f", "-s", "s2"}, "/azure/action",
         "deallocate"},
        {"azure stop only", azure("stop only"), {"--stop", "-n", "f", "-s", "s2"}, "/azure/action", "poweroff"},
        {"oci stop", oci("stop"), {"--stop", "-n", "f", "-s", "s2"}, "/oci/action", "stop"},
    };
    for (const auto &c : cases) {
        // Without this, requests of earlier cases would still be counted and the check for exactly
        // one would fail from the second case on.
        sim_.clear_records();
        t.config(c.keys);
        auto r = t.run(c.args);
        EXPECT_EQ(r.status, 0) << c.what << "\n" << r.err;
        auto reqs = requests();
        ASSERT_EQ(reqs.size(), 1u) << c.what;
        EXPECT_EQ(reqs[0].path, c.path) << c.what;
        const auto &b = reqs[0].body;
        // Describe requests carry no action to compare. For the others dryrun must be false, or
        // the service would be asked for a trial and not a real stop.
        if (c.action[0] != '\0') {
            EXPECT_EQ(b["action"].str, c.action) << c.what;
            EXPECT_FALSE(b["dryrun"].b) << c.what;
        }
        // Takes the method from the path: "/aws/action" without its first slash is "aws/action",
        // and cutting at the next slash leaves "aws".
        std::string type = c.path + 1;
        type.resize(type.find('/'));
        if (type == "aws") {
            // Monitor mode is given no server, so it asks about the instance of the host it runs
            // on; a stop names the one configured for s2.
            EXPECT_EQ(b["instance_id"].str, std::string(c.args[0] == "--monitor" ? "i-0self" : "i-0abc")) << c.what;
        } else if (type == "azure") {
            EXPECT_EQ(b["vm_name"].str, "vm-s2");
            EXPECT_EQ(b["resource_group"].str, "rg-1");
            EXPECT_EQ(b["tenant_id"].str, "tenant-1");
        } else {
            EXPECT_EQ(b["instance_id"].str, "ocid1.instance.test");
            EXPECT_EQ(b["region"].str, "us-test-1");
        }
    }
}

// A missing region does not stop the fencing: the request goes out with an empty string, the
// program exits with 0, and the trace log notes the absent key.
TEST_F(CloudTest, UnconfiguredAwsRegionIsSentEmpty) {
    t.config(aws("stop", 0, false));
    auto r = t.run({"--stop", "-n", "f", "-s", "s2"});
    EXPECT_EQ(r.status, 0) << r.err;
    auto reqs = requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].body["region"].str, "");
    EXPECT_TRUE(t.log_has("region path does not exist."));
}

TEST_F(CloudTest, StopThenWaitConfirmedOnceStopped) {
    control("mode ok\nstop-delay-ms 1500\n");
    ConfigKeys k = aws("stop", 0, true);
    // The 2 from base would leave little room after the delay of 1.5 seconds, so the wait gets 5.
    k.set("/root/forcestop/aws/wait/timeout", "5");
    t.config(k);
    auto r = t.run({"--stop", "-n", "f", "-s", "s2"});
    ASSERT_EQ(r.status, 0) << r.err;
    // This is a separate run of the program, so it has to ask the service for the instance's
    // state.
    r = t.run({"--wait", "-n", "f", "-s", "s2"});
    EXPECT_EQ(r.status, 0) << r.err;
    auto reqs = requests();
    ASSERT_GE(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].path, "/aws/action");
    // From the second request on there are only questions; the wait must not send the stop again.
    for (size_t i = 1; i < reqs.size(); ++i) EXPECT_EQ(reqs[i].path, "/aws/describe");
    // The wait succeeded only with an answer given after the instance had
    // reached "stopped" (on a quick machine after more than one question).
    EXPECT_GE(reqs.back().time_ms, reqs[0].time_ms + 1500);
    // Event 1 comes from the stop that was accepted, event 2 from the wait that was confirmed.
    EXPECT_EQ(t.event_ids(), (std::vector<int>{1, 2}));
}

TEST_F(CloudTest, SilentServiceFailsWithinTheBudget) {
    control("mode silent\n");
    t.config(aws("stop", 0, true));
    auto began = std::chrono::steady_clock::now();
    auto r = t.run({"--stop", "-n", "f", "-s", "s2"});
    auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(r.status, 12);
    EXPECT_LT(took, std::chrono::seconds(10));
    // The exec timeout from base is 2, which leaves room for at least two attempts.
    EXPECT_GE(requests().size(), 2u) << "attempts once a second within the budget";
    auto lines = fst::split_lines(r.err);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[1], "ECAPID=4");
    EXPECT_EQ(lines[2], "VTQ_FORCESTOPENV=aws");
    EXPECT_EQ(lines[3], "VTQ_CLOUD_TARGET=i-0abc");
    EXPECT_EQ(t.event_ids(), std::vector<int>{4});
}

// Here the service does answer, but with a running instance. An answer alone is no confirmation,
// so the wait uses up its time and ends with 12 and event 6.
TEST_F(CloudTest, WaitNeverConfirmsARunningInstance) {
    control("mode ok\nstate running\n");
    t.config(oci("stop"));
    auto r = t.run({"--wait", "-n", "f", "-s", "s2"});
    EXPECT_EQ(r.status, 12);
    EXPECT_EQ(t.event_ids(), std::vector<int>{6});
    EXPECT_NE(r.err.find("VTQ_CLOUD_TARGET=ocid1.instance.test\n"), std::string::npos) << r.err;
}

TEST_F(CloudTest, NoServiceSettingFailsEveryCall) {
    ConfigKeys k = aws("stop", 0, true);
    // The service itself is still up, so the empty record list below shows that nothing was sent.
    // The status is 22, distinct from the 12 of a service that stays silent.
    k.erase("/root/cluster/cloud/service/url");
    t.config(k);
    auto r = t.run({"--monitor", "-n", "f"});
    EXPECT_EQ(r.status, 22);
    EXPECT_TRUE(requests().empty());
}

}  // namespace
