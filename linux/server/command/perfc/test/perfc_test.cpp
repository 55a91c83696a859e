// vtqperfc run as an operator runs it, in a real install tree: the monitor
// average over performance files (written by the log library's own writer,
// and by hand in the documented line form), its time limit, the option
// checks and the group list checks that end before any request.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vtq_testlog.h"
#include "vtq_testtree.h"
#include "vtqlog.h"

namespace {

using namespace std::chrono_literals;
using vtq::test::InstallTree;

const std::string kUsage =
    "\n"
    "Usage: Display Cluster Statistical Information\n"
    "         vtqperfc --starttime -g group_name\n"
    "         vtqperfc --stoptime -g group_name\n"
    "         vtqperfc -g [group_name]\n"
    "         vtqperfc -m monitor_name\n"
    "\n";

// Local time stamp of a performance line.
std::string stamp(time_t t, int ms = 0) {
    struct tm tm {};
    localtime_r(&t, &tm);
    char b[64];
    std::strftime(b, sizeof b, "%Y/%m/%d %H:%M:%S", &tm);
    char m[8];
    std::snprintf(m, sizeof m, ".%03d", ms);
    return std::string(b) + m;
}

std::string line(time_t t, const std::string &mon, const std::string &value) {
    return "\"" + stamp(t) + "\",\"" + mon + "\",\"\",\"\",\"0\",\"" + stamp(t) + "\",\"" + value + "\"\n";
}

class Perfc : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "vtqperfc is a root command";
        tree_.install_program("vtqperfc");
        config("");
    }
    void config(const std::string &extra, const std::string &groups = "<group name=\"g1\"/><group name=\"grp22\"/>") {
        tree_.write_config("<all><path>" + tree_.dir() + "</path><core>0</core></all>" + groups +
                           "<monitor><types name=\"psw\"/><psw name=\"m1\"><polling><interval>60</interval>"
                           "</polling></psw><psw name=\"m2\"/></monitor>" +
                           extra);
    }
    vtq::test::CommandResult perfc(const std::vector<std::string> &args, std::chrono::seconds limit = 60s) {
        std::vector<std::string> argv{tree_.path("bin/vtqperfc")};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = vtq::test::run_program(argv, {"VTQ_INSTALL_DIR=" + tree_.dir()}, limit);
        EXPECT_FALSE(r.timed_out);
        return r;
    }
    std::string cur() const { return "perf/cluster/monitor/psw.cur"; }
    std::string pre() const { return "perf/cluster/monitor/psw.pre"; }

    InstallTree tree_;
};

// Lines written by the log library's performance writer, as a monitor agent
// writes them, are read back to their average.
TEST_F(Perfc, ReadsWhatThePerformanceWriterWrites) {
    void *h = nullptr;
    ASSERT_EQ(0, log_util_perf_init(&h, "psw", LOG_PERF_KIND_MONITOR));
    auto sample = [&](const char *mon, long ms) {
        LOG_PERF_INFO info{};
        ASSERT_EQ(0, log_util_perf_start(&info, 0, nullptr));
        struct timeval now {};
        gettimeofday(&now, nullptr);
        long long us = static_cast<long long>(now.tv_sec) * 1000000 + now.tv_usec - ms * 1000;
        info.start.tv_sec = static_cast<time_t>(us / 1000000);
        info.start.tv_usec = static_cast<suseconds_t>(us % 1000000);
        ASSERT_EQ(0, log_util_perf_end(h, &info, mon, "", "", 0, 0, nullptr));
    };
    sample("m1", 100);
    sample("m2", 9000);
    sample("m1", 200);
    sample("m1", 400);
    log_util_perf_term(h);
    // the writer times each sample itself, a few ms later than asked on a
    // loaded machine: the expected average comes from what it wrote
    long total = 0;
    int n = 0;
    std::istringstream in(tree_.read_file(cur()));
    for (std::string l; std::getline(in, l);) {
        if (l.find(",\"m1\",") == std::string::npos) continue;
        std::string last = l.substr(l.rfind(',') + 1);
        ASSERT_GE(last.size(), 3u) << l;
        total += std::stol(last.substr(1, last.size() - 2));
        ++n;
    }
    ASSERT_EQ(n, 3);
    EXPECT_GE(total, 700);
    EXPECT_LT(total, 700 + 3000);
    auto r = perfc({"-m", "m1"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, std::to_string(total / 3) + "\n");
}

// Hand-written files: the previous file is read only when the current
// file's first sample lies inside the window (60 s here).
TEST_F(Perfc, ReadsThePreviousFileOnlyWhenTheWindowReachesIntoIt) {
    time_t now = time(nullptr);
    tree_.write_file(pre(), line(now - 20, "m1", "1000"));
    tree_.write_file(cur(), line(now - 600, "m1", "5") + line(now - 10, "m1", "50") + line(now - 5, "m1", "70") +
                                line(now - 4, "m2", "7"));
    auto r = perfc({"-m", "m1"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "60\n");

    tree_.write_file(cur(), line(now - 10, "m1", "50") + line(now - 5, "m1", "70"));
    r = perfc({"-M", "m1"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "373\n");  // (1000 + 50 + 70) / 3
}

TEST_F(Perfc, AMissingCurrentFilePrintsZero) {
    tree_.write_file(pre(), line(time(nullptr) - 5, "m1", "1000"));
    auto r = perfc({"-m", "m1"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "0\n");
    auto t = vtq::test::log_texts(tree_, "perfc");
    bool said = false;
    for (const auto &x : t) said = said || x.find("does not exist.") != std::string::npos;
    EXPECT_TRUE(said);
}

TEST_F(Perfc, ALimitOfZeroTimesOutAtOnce) {
    config("<perfc><monitor><timeout>0</timeout></monitor></perfc>");
    tree_.write_file(cur(), line(time(nullptr) - 5, "m1", "10"));
    auto start = std::chrono::steady_clock::now();
    auto r = perfc({"-m", "m1"});
    EXPECT_EQ(r.status, 12);
    EXPECT_EQ(r.output, "Command timeout.\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

// A worker slower than its limit (its file is a FIFO that the test feeds):
// the command gives up after the limit, the worker stops at its next line
// although the FIFO stays open, and the command ends with 12.
TEST_F(Perfc, AWorkerSlowerThanItsLimitIsStoppedAndJoined) {
    config("<perfc><monitor><timeout>1</timeout></monitor></perfc>");
    tree_.write_file(cur(), "");
    ASSERT_EQ(0, unlink(tree_.path(cur()).c_str()));
    ASSERT_EQ(0, mkfifo(tree_.path(cur()).c_str(), 0600));
    int fd = open(tree_.path(cur()).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string first = line(time(nullptr) - 1, "m1", "10");
    ASSERT_EQ(write(fd, first.data(), first.size()), static_cast<ssize_t>(first.size()));
    auto run = std::async(std::launch::async, [&] { return perfc({"-m", "m1"}, 90s); });
    // wait until the command gave up on its worker (it then waits for the
    // worker, which waits for the FIFO); the next line lets the worker look
    // at its flag again
    auto gave_up = [&] {
        for (const auto &x : vtq::test::log_texts(tree_, "perfc"))
            if (x == "perfc_get_moninfo_statistics() timeout(flag=0)") return true;
        return false;
    };
    bool waited = false;
    for (int i = 0; i < 600 && !(waited = gave_up()); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(waited);
    EXPECT_EQ(run.wait_for(500ms), std::future_status::timeout) << "ended while its worker was still reading";
    std::string next = line(time(nullptr), "m1", "20");
    ASSERT_EQ(write(fd, next.data(), next.size()), static_cast<ssize_t>(next.size()));
    bool ended = run.wait_for(30s) == std::future_status::ready;
    close(fd);
    ASSERT_TRUE(ended) << "the worker did not stop on its flag";
    auto r = run.get();
    EXPECT_EQ(r.status, 12);
    EXPECT_EQ(r.output, "Command timeout.\n");
}

TEST_F(Perfc, OptionsOutsideTheFormsAreRefused) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string output;
    };
    const std::string invalid = "Invalid option.\n" + kUsage;
    std::vector<Case> cases = {
        {{}, 1, invalid},
        {{"-m", "m1", "x"}, 1, invalid},
        {{"-m"}, 1, invalid},
        {{"-m", "nosuch"}, 1, invalid},
        {{"-m", std::string(32, 'm')}, 1, invalid},
        {{"-g", "g1", "x"}, 1, invalid},
        {{"-g", "nosuch"}, 1, invalid},
        {{"--starttime", "-g"}, 1, invalid},
        {{"--starttime", "-m", "g1"}, 1, invalid},
        {{"--stoptime", "-g", "g9"}, 1, invalid},
        {{"-h", "-m"}, 1, invalid},
        {{"a", "b", "c", "d", "e", "f", "g"}, 1, invalid},
        {{"-h"}, 99, kUsage},
        {{"--HELP"}, 99, kUsage},
        // the metrics run: "cloudwatch" in this case only, exactly six arguments
        {{"--aws", "CloudWatch", "--namespace", "n", "--instanceid", "i"}, 1, invalid},
        {{"--aws", "cloudwatch", "--namespace", "n", "--namespace", "i"}, 1, invalid},
        // not configured: 14
        {{"--namespace", "n", "--aws", "cloudwatch", "--instanceid", "i"}, 14, "Internal error.\n"},
    };
    for (const auto &c : cases) {
        auto r = perfc(c.args);
        std::string what;
        for (const auto &a : c.args) what += a + " ";
        EXPECT_EQ(r.status, c.status) << what;
        EXPECT_EQ(r.output, c.output) << what;
    }
    config("<cluster><cloud><metrics><aws><cloudwatch><use>0</use></cloudwatch></aws></metrics></cloud></cluster>");
    auto r = perfc({"--aws", "cloudwatch", "--namespace", "n", "--instanceid", "i"});
    EXPECT_EQ(r.status, 18);
    EXPECT_EQ(r.output, "Internal error.\n");
}

TEST_F(Perfc, GroupFormsNeedGroups) {
    // an empty list: 10 with the usage
    config("", "<group/>");
    auto r = perfc({"-g"});
    EXPECT_EQ(r.status, 10);
    EXPECT_EQ(r.output, "Invalid option.\n" + kUsage);
    // no list at all cannot be read: 6
    config("", "");
    r = perfc({"--starttime", "-g", "g1"});
    EXPECT_EQ(r.status, 6);
    EXPECT_EQ(r.output, "Internal error.\n");
}

}  // namespace
