// vtqalttrace with "-c now" on a lab cluster of two servers: the second
// server's information base server runs in another time zone, so its clock
// text is hours ahead; the offset the command computes is those hours, and
// the correction table on standard error shows it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>

#include "vtq_testlab.h"
#include "vtq_testtree.h"

namespace {

std::string file_text(const std::string &path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(LabAltTrace, OffsetsFromTheServersClocks) {
    if (geteuid() != 0) GTEST_SKIP() << "the lab needs root for its namespaces";
    vtq::test::TestLab lab;
    ASSERT_TRUE(lab.create("vtqlabalttrace", "cluster c\nserver s1\nserver s2\nheartbeat lankhb hb1\n"
                                             "set /root/alttrace/path bin/vtqalttrace\n"
                                             "set /root/alttrace/alert/retry 0\n"
                                             "set /root/alttrace/alert/interval 100\n"
                                             "set /root/alttrace/apito 10\n"
                                             "set /root/webalert/main/alertlog/maxrecordcount 1000\n"
                                             // what the information base server needs
                                             "set /root/cluster/heartbeat/timeout 5000\n"
                                             "set /root/all/version 5.2.1\nset /root/all/edition X\n"
                                             "set /root/all/product P\nset /root/reg/dir reg\n"))
        << lab.error();
    // every server online in both node tables, so that s1 asks s2 for its clock
    for (const char *on : {"s1", "s2"})
        for (const char *s : {"s1", "s2"}) {
            auto r = lab.exec(on, std::string("vtqshm set server ") + s + " state 1");
            ASSERT_EQ(r.status, 0) << r.output;
        }
    vtq::test::LabRun ib1, ib2;
    vtq::test::LabRunOptions utc, tokyo;
    utc.env = {"TZ=UTC"};
    tokyo.env = {"TZ=Asia/Tokyo"};  // nine hours ahead of UTC, no daylight saving
    ASSERT_TRUE(ib1.start(lab, "s1", {"vtqibsv"}, utc)) << ib1.output() << file_text(lab.tree("s1") + "/log/ibsv.log");
    ASSERT_TRUE(ib2.start(lab, "s2", {"vtqibsv"}, tokyo)) << ib2.output() << file_text(lab.tree("s2") + "/log/ibsv.log");

    const std::string s1 = lab.tree("s1");
    auto ins = lab.exec("s1", s1 + "/bin/vtqalertinsert --event -t app -s s2 -i 1 -l 1 -d '2026/01/01 09:00:00.000' -m tokyo");
    ASSERT_EQ(ins.status, 0) << ins.output;

    auto r = lab.exec("s1", "env TZ=UTC " + s1 + "/bin/vtqalttrace -c now --format tsv2 -o " + s1 + "/log/now.tsv");
    ASSERT_EQ(r.status, 0) << r.output << file_text(s1 + "/log/alttrace.log");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.output, m, std::regex(R"(\[Time correction\]\ns1: +\+0 ms\ns2: (-\d+) ms \(-9 h)")))
        << r.output;
    const long offset = std::stol(m[1].str());
    EXPECT_NEAR(offset, -9L * 3600 * 1000, 5000) << r.output;
    EXPECT_NE(r.output.find("Command succeeded."), std::string::npos);
    // the record of s2 is moved onto s1's clock: nine hours back (give or
    // take the moments between the two clock readings)
    std::string out = file_text(s1 + "/log/now.tsv");
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(\t(2025/12/31 23:59:5\d|2026/01/01 00:00:0\d)\.\d{3})"
                                                  R"(\t2026/01/01 09:00:00\.000\ts2\tapp\t1\ttokyo)")))
        << out;
    // the clocks are traced as read
    std::string trace = file_text(s1 + "/log/alttrace.log");
    EXPECT_NE(trace.find("SRVTIME: "), std::string::npos);
    EXPECT_NE(trace.find(" (s2)"), std::string::npos);

    // without the API the clocks are not asked for: 83
    r = lab.exec("s1", "env TZ=UTC " + s1 + "/bin/vtqalttrace -c now --no-api --print");
    EXPECT_EQ(r.status, 83) << r.output;
    EXPECT_NE(r.output.find("Failed to get data for time correction."), std::string::npos);
}

}  // namespace
