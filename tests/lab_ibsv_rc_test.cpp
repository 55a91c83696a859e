// The resource-controller routines' server-time thread on a lab server: it
// asks every online peer for its clock through the information base servers
// of the others and logs each answer; an offline peer is not asked, a peer
// without a daemon is logged as failed after one retry.
#include <gtest/gtest.h>

#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "lab_ibsv.h"

namespace {

using namespace lab_ibsv;

class LabIbsvRc : public LabIbsvBase {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the lab needs root for its namespaces";
    }
    // The texts of s's log records written by `func`.
    std::vector<std::string> texts_of(const std::string &s, const std::string &level, const std::string &func) {
        std::vector<std::string> out;
        std::istringstream in(log(s));
        const std::string mark = " " + func + ": ";
        for (std::string l; std::getline(in, l);) {
            size_t p = l.find(mark);
            if (p != std::string::npos && l.find(" " + level + " src/rc:") != std::string::npos)
                out.push_back(l.substr(p + mark.size()));
        }
        return out;
    }
};

TEST_F(LabIbsvRc, ServerTimeThreadLogsTheClockOfEveryOnlinePeer) {
    make_lab("vtqlabrc", "cluster c\nserver s1\nserver s2\nserver s3\nserver s4\ngroup g1\n"
                         "resource g1 fip fip1\nmonitor psw m1\nheartbeat lankhb hb1\n"
                         "set /root/cluster/heartbeat/timeout 5000\nset /root/ibsv/log/level 31\n"
                         "set /root/ibsv/maintenance/startshift 0\n");
    // s2 answers; s3 is online but runs no daemon; s4 runs one but is offline
    start("s2");
    start("s4");
    for (const char *s : {"s1", "s2", "s3"}) shm("s1", std::string("set server ") + s + " state 1");

    auto [rc, out] = on("s1", "vtqibsvrcprobe");
    ASSERT_EQ(rc, 0) << out << log("s1");
    EXPECT_NE(out.find("started 0 0 ended 1"), std::string::npos) << out;

    auto info = texts_of("s1", "INFO", "rc_print_srvtimeth");
    ASSERT_EQ(info.size(), 1u) << log("s1");
    EXPECT_TRUE(std::regex_match(info[0], std::regex(R"(SRVTIME: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3} \(\S+\) \(s2\))")))
        << info[0];
    auto warn = texts_of("s1", "WARN", "rc_print_srvtimeth");
    ASSERT_EQ(warn.size(), 1u) << log("s1");
    EXPECT_TRUE(std::regex_match(warn[0], std::regex(R"(rc_apiclw_rc_talk\(s3, GET_LOCALTIME\) failed\(0x[0-9a-f]+\)\.)")))
        << warn[0];
    EXPECT_EQ(texts_of("s1", "DETAIL", "rc_print_srvtime"), std::vector<std::string>{"already executed."});
    // the offline s4 was not asked although its daemon runs
    for (const char *level : {"ERROR", "WARN", "INFO", "DETAIL"})
        for (const auto &t : texts_of("s1", level, "rc_print_srvtimeth")) EXPECT_EQ(t.find("s4"), std::string::npos) << t;
}

}  // namespace
