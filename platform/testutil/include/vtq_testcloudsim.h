// Test helper: the stand-in cloud and BMC Redfish service (tools/cloudsim,
// program vtqcloudsim) run from the build's bin folder on a free loopback
// port, with its record file, control file and credentials file in a private
// folder that is removed at the end. Stopped (SIGTERM) and reaped at the
// latest at the end. The service also ends when the thread that started it
// ends (its parent-death signal), so a crashed test leaves none behind:
// start it from the test's own thread, not from a short-lived one.
//
//   vtq::test::CloudSim sim;
//   ASSERT_TRUE(sim.start({})) << sim.error();      // HTTPS, the test CA's server cert
//   ... "https://127.0.0.1:" + port, sim.address() for a BMC address ...
//   sim.control("mode silent\n");                    // misbehave from the next request on
//   auto lines = sim.records();                      // one JSON text per request
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vtq_testtree.h"

namespace vtq::test {

class CloudSim {
public:
    struct Options {
        bool tls = true;
        std::string cert, key;        // empty: the test CA's server certificate (localhost, 127.0.0.1)
        std::string user, password;   // when user is set, Redfish requests need these credentials
        int stop_delay_ms = 0;        // time a stop takes to show
        std::vector<std::string> extra;  // further arguments
    };

    CloudSim();
    ~CloudSim();
    CloudSim(const CloudSim &) = delete;
    CloudSim &operator=(const CloudSim &) = delete;

    // Starts the service; false with error() set when it did not come up.
    bool start(const Options &opt);
    // Stops it (SIGTERM) and reaps it; nothing when none runs.
    void stop();

    int port() const { return child_.port; }
    // "127.0.0.1:<port>"
    std::string address() const { return "127.0.0.1:" + std::to_string(child_.port); }
    // "https://127.0.0.1:<port>" (http:// without TLS)
    std::string url() const;
    const std::string &dir() const { return dir_; }
    const std::string &error() const { return error_; }

    // Replaces the control file (read by the service before each request).
    void control(const std::string &text) const;
    // The record file's lines so far (one JSON object per request).
    std::vector<std::string> records() const;
    // Empties the record file.
    void clear_records() const;

private:
    Child child_;
    std::string dir_, error_;
    bool tls_ = true;
};

// Fixture of a test program that shares one plain-HTTP stand-in service
// among its cases: started once for the program, stopped at its end.
class CloudSimTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        CloudSim::Options o;
        o.tls = false;
        sim_started_ = sim_.start(o);
    }
    static void TearDownTestSuite() { sim_.stop(); }
    // The service running, with no switch set and no request recorded
    // (call through ASSERT_NO_FATAL_FAILURE).
    void fresh_sim() {
        ASSERT_TRUE(sim_started_) << sim_.error();
        sim_.control("");
        sim_.clear_records();
    }
    static inline CloudSim sim_;
    static inline bool sim_started_ = false;
};

}  // namespace vtq::test
