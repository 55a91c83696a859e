// The CloudWatch metrics run of vtqperfc against the stand-in cloud service,
// monitor states seeded with vtqshm: which monitors are sent, the exact
// entry texts and their batches (as the service recorded them), the exit
// codes of refused and failed batches, and the UTC offset of the time
// stamps under named time zones.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "vtq_testagent.h"
#include "vtq_testcloudsim.h"
#include "vtq_testhelp.h"
#include "vtq_testjson.h"
#include "vtq_testtree.h"
#include "vtqipc.h"

namespace {

using namespace std::chrono_literals;
using montest::shm;
using montest::shm_ok;

std::string name_of(int i) {
    char b[8];
    std::snprintf(b, sizeof b, "m%02d", i);
    return b;
}

std::string stamp(time_t t, const char *fmt) {
    struct tm tm {};
    localtime_r(&t, &tm);
    char b[64];
    std::strftime(b, sizeof b, fmt, &tm);
    return b;
}

// One stand-in service for the whole test program.
class PerfcCloud : public vtq::test::CloudSimTest {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "vtqperfc is a root command";
        tree_.install_program("vtqperfc");
        tree_.install_program("vtqshm");
        ASSERT_NO_FATAL_FAILURE(fresh_sim());
        shm_ok(tree_, {"create", "--monitor", "64"});
        ASSERT_EQ(0, vtqipc_attach_all());
        attached_ = true;
        host_ = vtq::test::host_name();
        host_ = host_.substr(0, host_.find('.'));
    }
    void TearDown() override {
        if (attached_) vtqipc_detach_all();
        shm(tree_, {"remove"});
    }

    // n monitors m01.. of type psw taking part, all online, each with one
    // sample of value 100 + i in its window (unless told otherwise).
    void monitors(int n, const std::string &use = "1") {
        std::string mons;
        for (int i = 1; i <= n; ++i) {
            mons += "<psw name=\"" + name_of(i) + "\"><polling><interval>60</interval></polling>"
                    "<perf><metrics><use>" + use + "</use></metrics></perf></psw>";
            // many monitors: seeded through the library vtqshm uses, in
            // this process (a vtqshm run each would take minutes here)
            if (i > added_) {
                ASSERT_EQ(0, vtqipc_rm_add_mon("psw", name_of(i).c_str()));
                added_ = i;
            }
            ASSERT_EQ(0, vtqipc_rm_set_monstat("psw", name_of(i).c_str(), 1));
        }
        tree_.write_config("<all><path>" + tree_.dir() + "</path><core>0</core></all>"
                           "<cluster><name>c1</name><cloud><service><url>" + sim_.url() +
                           "</url><timeout>5000</timeout></service><metrics><aws><cloudwatch><use>1</use>"
                           "</cloudwatch></aws><monitor_respons_time><name>RespTime</name></monitor_respons_time>"
                           "</metrics></cloud></cluster><monitor><types name=\"psw\"/>" + mons + "</monitor>");
        now_ = time(nullptr) - 5;
        std::string lines;
        for (int i = 1; i <= n; ++i) lines += line(i, 100 + i);
        tree_.write_file("perf/cluster/monitor/psw.cur", lines);
    }
    std::string line(int i, int value) const {
        std::string s = stamp(now_, "%Y/%m/%d %H:%M:%S") + ".000";
        return "\"" + s + "\",\"" + name_of(i) + "\",\"\",\"\",\"0\",\"" + s + "\",\"" + std::to_string(value) + "\"\n";
    }
    // The entry text the run must send for monitor i with `value`.
    std::string entry(int i, int value) const {
        return "MetricName=RespTime,Timestamp=" + stamp(now_, "%Y/%m/%dT%H:%M:%S%z") +
               ",Unit=Milliseconds,Value=" + std::to_string(value) +
               ",Dimensions=[{Name=InstanceId,Value=i-0abc},{Name=ClusterName,Value=c1},{Name=ServerName,Value=" +
               host_ + "},{Name=MonitorType,Value=psw},{Name=MonitorName,Value=" + name_of(i) + "}]";
    }
    vtq::test::CommandResult run() {
        auto r = vtq::test::run_program({tree_.path("bin/vtqperfc"), "--aws", "cloudwatch", "--namespace", "Vtq/Test",
                                         "--instanceid", "i-0abc"},
                                        {"VTQ_INSTALL_DIR=" + tree_.dir()}, 120s);
        EXPECT_FALSE(r.timed_out);
        return r;
    }
    // The batches the service received: their entries in order.
    std::vector<std::vector<std::string>> batches() {
        std::vector<std::vector<std::string>> out;
        for (const auto &l : sim_.records()) {
            auto rec = jsontest::Parser(l).parse();
            if (rec["path"].str != "/aws/put-metric-data") continue;
            auto body = jsontest::Parser(rec["body"].str).parse();
            EXPECT_EQ(body["namespace"].str, "Vtq/Test");
            std::vector<std::string> e;
            for (const auto &v : body["entries"].arr) e.push_back(v.str);
            out.push_back(e);
        }
        return out;
    }

    vtq::test::InstallTree tree_;
    std::string host_;
    time_t now_ = 0;
    int added_ = 0;  // monitors in the resource table
    bool attached_ = false;
};

TEST_F(PerfcCloud, FortyFiveMonitorsGoInBatchesOfTwenty) {
    monitors(45);
    auto r = run();
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "");
    auto b = batches();
    ASSERT_EQ(b.size(), 3u);
    EXPECT_EQ(b[0].size(), 20u);
    EXPECT_EQ(b[1].size(), 20u);
    ASSERT_EQ(b[2].size(), 5u);
    int i = 1;
    for (const auto &batch : b)
        for (const auto &e : batch) {
            EXPECT_EQ(e, entry(i, 100 + i));
            ++i;
        }
}

TEST_F(PerfcCloud, TwentyMonitorsOneBatchNoneNoBatch) {
    monitors(20);
    EXPECT_EQ(run().status, 0);
    auto b = batches();
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].size(), 20u);

    // none taking part: nothing sent, 20
    sim_.clear_records();
    monitors(3, "0");
    auto r = run();
    EXPECT_EQ(r.status, 20);
    EXPECT_EQ(r.output, "Internal error.\n");
    EXPECT_TRUE(batches().empty());
}

// Monitors offline (2) or in error (4) and a monitor without a sample in
// its window are left out; the others are sent.
TEST_F(PerfcCloud, OnlyMonitorsUpAndWithSamplesAreSent) {
    monitors(5);
    shm_ok(tree_, {"set", "mon", name_of(2), "state", "2"});
    shm_ok(tree_, {"set", "mon", name_of(3), "state", "4"});
    shm_ok(tree_, {"set", "mon", name_of(5), "state", "3"});
    // m04's only sample is older than its window
    std::string lines = line(1, 101) + line(2, 102) + line(3, 103) + line(5, 105);
    tree_.write_file("perf/cluster/monitor/psw.cur",
                     "\"" + stamp(now_ - 3600, "%Y/%m/%d %H:%M:%S") + ".000\",\"m04\",\"\",\"\",\"0\",\"x\",\"104\"\n" +
                         lines);
    EXPECT_EQ(run().status, 0);
    EXPECT_EQ(batches(), (std::vector<std::vector<std::string>>{{entry(1, 101), entry(5, 105)}}));
}

TEST_F(PerfcCloud, RefusedAndFailedBatches) {
    monitors(25);
    // the first batch refused by the service (2), the second accepted: 19
    sim_.control("answer-if Value=m01} 400\n");
    auto r = run();
    EXPECT_EQ(r.status, 19);
    EXPECT_EQ(r.output, "Internal error.\n");
    auto b = batches();
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[1].size(), 5u);
    // another failure: 17
    sim_.clear_records();
    sim_.control("answer-if Value=m01} 500\n");
    r = run();
    EXPECT_EQ(r.status, 17);
    EXPECT_EQ(batches().size(), 2u);
}

// The offset of the time stamps under zones with whole, half and quarter
// hours, east and west of UTC, as the C library's %z gives it there now.
TEST_F(PerfcCloud, TimeStampsCarryTheLocalOffset) {
    for (const char *zone : {"Asia/Kathmandu", "Asia/Kolkata", "America/St_Johns", "Pacific/Chatham", "UTC",
                             "America/New_York"}) {
        if (access((std::string("/usr/share/zoneinfo/") + zone).c_str(), R_OK) != 0)
            GTEST_SKIP() << "tzdata is not installed";
        vtq::test::TimeZone z(zone);
        sim_.clear_records();
        monitors(1);
        EXPECT_EQ(run().status, 0) << zone;
        EXPECT_EQ(batches(), (std::vector<std::vector<std::string>>{{entry(1, 101)}})) << zone;
    }
}

}  // namespace
