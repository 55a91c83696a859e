// The stand-in cloud and BMC service as its clients meet it: answers per
// request, refusals, the power and instance states it keeps, its switches
// and the record of every request.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "vtq_http.h"
#include "vtq_json.h"
#include "vtq_testcloudsim.h"

namespace {

using Clock = std::chrono::steady_clock;
using vtq::test::CloudSim;

// Fixture for tests that talk to the simulator over real HTTP: start() brings it up, call() sends
// one request, control() switches its behaviour and records() shows what it received. GoogleTest
// builds a new fixture object for each test, so states, switches and records begin afresh.
class Cloudsim : public ::testing::Test {
protected:
    // Takes the options by value and overrides tls, so the tests use plain HTTP whatever they
    // pass. ASSERT_TRUE can only stand in a function returning void, which is why the outcome is
    // not returned.
    void start(CloudSim::Options o = {}) {
        o.tls = false;
        ASSERT_TRUE(sim_.start(o)) << sim_.error();
    }
    // status and body of one request (status 0: no answer)
    std::pair<int, std::string> call(const std::string &method, const std::string &path, const std::string &body = "",
                                     const std::string &auth = "", int timeout_ms = 5000) {
        vtq::http::Request r;
        r.method = method;
        r.url = sim_.url() + path;
        r.body = body;
        r.timeout_ms = timeout_ms;
        // Empty credentials send no header at all, so a test can tell absent credentials from
        // wrong ones.
        if (!auth.empty()) r.headers = {{"Authorization", "Basic " + vtq::http::base64(auth)}};
        vtq::http::Response resp;
        if (vtq::http::request(r, &resp) != vtq::http::HTTP_OK) return {0, ""};
        return {resp.status, resp.body};
    }
    std::string field(const std::string &json, const std::string &name) {
        vtq::json::Value v;
        // EXPECT, because ASSERT cannot be used in a function that returns a value: a body that is
        // not JSON marks the test as failed, and the lookup still runs.
        EXPECT_TRUE(vtq::json::parse(json, &v)) << json;
        return v.str(name);
    }
    CloudSim sim_;
};

TEST_F(Cloudsim, RequestsAndTheirAnswers) {
    start({.user = "admin", .password = "pw"});
    const std::string a = "admin:pw";
    const struct {
        const char *method, *path;
        std::string body, auth;
        int status;
    } cases[] = {
        {"GET", "/redfish/v1/Systems", "", a, 200},
        {"GET", "/redfish/v1/Systems", "", "", 401},
        {"GET", "/redfish/v1/Systems", "", "admin:other", 401},
        {"GET", "/redfish/v1/Systems/1", "", a, 200},
        {"GET", "/redfish/v1/Systems/2", "", a, 404},
        {"POST", "/redfish/v1/Systems/1/Actions/ComputerSystem.Reset", "{\"ResetType\":\"Nmi\"}", a, 204},
        {"POST", "/redfish/v1/Systems/1/Actions/ComputerSystem.Reset", "{\"ResetType\":\"Explode\"}", a, 400},
        {"POST", "/redfish/v1/Systems/1/Actions/ComputerSystem.Reset", "not json", a, 400},
        {"DELETE", "/redfish/v1/Systems/1", "", a, 404},
        {"POST", "/aws/describe", "{\"instance_id\":\"i-1\",\"region\":\"\"}", "", 200},
        {"POST", "/aws/describe", "{\"region\":\"r\"}", "", 400},
        {"POST", "/azure/describe", "{\"resource_group\":\"g\"}", "", 400},
        {"POST", "/gcp/describe", "{\"instance_id\":\"i-1\"}", "", 404},
        {"POST", "/oci/action", "{\"instance_id\":\"o\",\"action\":\"melt\"}", "", 400},
        {"GET", "/aws/describe", "", "", 404},
        {"GET", "/nothing/here", "", "", 404},
    };
    // The calls run in table order and the checks below pair record i with row i, so no other
    // request may be sent before records() is read.
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
        EXPECT_EQ(call(c.method, c.path, c.body, c.auth).first, c.status);
    }
    auto lines = sim_.records();
    // Has to end the test on a mismatch, since the loop below indexes cases by the number of
    // records.
    ASSERT_EQ(lines.size(), std::size(cases));
    long long last_time = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        vtq::json::Value v;
        ASSERT_TRUE(vtq::json::parse(lines[i], &v)) << lines[i];
        // Numbering starts at 1: lines[0] carries seq 1.
        EXPECT_EQ(v.get("seq")->n, static_cast<double>(i + 1));
        // Equal times are allowed, as two requests can fall in the same millisecond.
        EXPECT_GE(static_cast<long long>(v.get("time_ms")->n), last_time);
        last_time = static_cast<long long>(v.get("time_ms")->n);
        EXPECT_EQ(v.str("method"), cases[i].method);
        EXPECT_EQ(v.str("path"), cases[i].path);
        EXPECT_EQ(v.str("body"), cases[i].body);
        // Row 0 sends admin:pw and row 2 admin:other. No row has either searched text in its path
        // or body, so a match would point to the credentials.
        EXPECT_EQ(lines[i].find("pw\""), std::string::npos);  // never the password
        EXPECT_EQ(lines[i].find("other"), std::string::npos);
    }
    EXPECT_EQ(field(lines[0], "auth"), "ok");
    EXPECT_EQ(field(lines[0], "user"), "admin");
    EXPECT_EQ(field(lines[1], "auth"), "none");
    EXPECT_EQ(field(lines[2], "auth"), "bad");
}

TEST_F(Cloudsim, InstancesMoveThroughTheirStates) {
    start({.stop_delay_ms = 600});
    // Left without its closing brace so that fields can be appended: state() adds just the brace,
    // the action calls add their fields and then the brace.
    const std::string i1 = "{\"instance_id\":\"i-1\",\"region\":\"r\"";
    auto state = [&](const std::string &id) { return field(call("POST", "/aws/describe", id + "}").second, "state"); };
    EXPECT_EQ(state(i1), "running");
    // A dry run answers the state without changing it; the real stop that follows still finds a
    // running instance.
    EXPECT_EQ(field(call("POST", "/aws/action", i1 + ",\"action\":\"stop\",\"dryrun\":true}").second, "state"),
              "running");
    EXPECT_EQ(field(call("POST", "/aws/action", i1 + ",\"action\":\"stop\"}").second, "state"), "stopping");
    // Polls rather than sleeping for the 600 ms delay, so a slow machine has up to 20 s; the check
    // after the loop reports a state that never came.
    auto until = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < until && state(i1) != "stopped") std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(state(i1), "stopped");
    // The same id under another region is an instance of its own, untouched by the stop.
    EXPECT_EQ(state("{\"instance_id\":\"i-1\",\"region\":\"other\""), "running");  // another region
    EXPECT_EQ(field(call("POST", "/aws/action", i1 + ",\"action\":\"reboot\"}").second, "state"), "pending");
    // The word given to the switch is reported as it stands, replacing the state reached so far.
    sim_.control("state weird\n");
    EXPECT_EQ(state(i1), "weird");
}

TEST_F(Cloudsim, Switches) {
    start();
    sim_.control("mode fail 503\n");
    EXPECT_EQ(call("GET", "/redfish/v1/Systems").first, 503);
    // Without a number the failure status is 500.
    sim_.control("mode fail\n");
    EXPECT_EQ(call("GET", "/redfish/v1/Systems").first, 500);
    sim_.control("mode garbage\n");
    auto g = call("GET", "/redfish/v1/Systems");
    EXPECT_EQ(g.first, 200);
    vtq::json::Value v;
    EXPECT_FALSE(vtq::json::parse(g.second, &v));
    sim_.control("mode close\n");
    EXPECT_EQ(call("GET", "/redfish/v1/Systems").first, 0);
    sim_.control("mode slow\nslow-ms 800\n");
    auto t0 = Clock::now();
    EXPECT_EQ(call("GET", "/redfish/v1/Systems").first, 200);
    // Allows 50 ms less than the configured 800 ms for timing tolerance.
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(750));
    sim_.control("mode silent\n");
    t0 = Clock::now();
    // No answer comes, so the client's own 600 ms limit ends the call; the bound of 5 s below
    // shows that it was this limit and not the default of 5000 ms.
    EXPECT_EQ(call("GET", "/redfish/v1/Systems", "", "", 600).first, 0);
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
    // Empty control text brings back normal answers.
    sim_.control("");
    EXPECT_EQ(call("GET", "/redfish/v1/Systems").first, 200);
    // Two failures, then garbage, close, slow, silent and the last normal call make 7.
    EXPECT_EQ(sim_.records().size(), 7u);  // every request recorded, answered or not
}

}  // namespace
