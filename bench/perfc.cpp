// vtqperfc: the time of one monitor average over a full current and a full
// previous performance file (about 1 MB each, the rotation size) beside a
// plain line-by-line read of the same two files, and the wall time of a
// CloudWatch metrics run over 100 monitors against the stand-in cloud
// service (root only; skipped otherwise). Build with -DVTQ_SANITIZE=OFF for
// figures that mean something.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "perfc_mon.h"
#include "vtq_testagent.h"
#include "vtq_testcloudsim.h"
#include "vtq_testtree.h"
#include "vtqipc.h"

namespace {

using Clock = std::chrono::steady_clock;

// Local time to the second, with the milliseconds fixed at .000, as in "2024/01/02 03:04:05.000".
std::string stamp(time_t t) {
    struct tm tm {};
    localtime_r(&t, &tm);
    char b[64];
    std::strftime(b, sizeof b, "%Y/%m/%d %H:%M:%S", &tm);
    return std::string(b) + ".000";
}

// A file of about `bytes` of samples of 50 monitors, all inside the window.
void write_perf(const std::string &path, size_t bytes, time_t at) {
    std::ofstream out(path);
    size_t n = 0;
    // The byte count ends the loop, not i, so the file overshoots by less than one line. A line is
    // 75 or 76 bytes, so 1,000,000 bytes take about 13,200 lines, some 264 for each monitor.
    for (int i = 0; n < bytes; ++i) {
        std::string s = stamp(at);
        // Since 900 is a multiple of 50, each monitor repeats its own 18 values: mon7 gets 107,
        // 157 and so on up to 957, then 107 again. A full cycle of mon7 averages 532, which gives
        // a rough check on the printed average.
        std::string l = "\"" + s + "\",\"mon" + std::to_string(i % 50) + "\",\"\",\"\",\"0\",\"" + s + "\",\"" +
                        std::to_string(100 + i % 900) + "\"\n";
        out << l;
        n += l.size();
    }
}

// Sorts its own copy, so the caller's order stays. The vector must not be empty; 15 values give
// index 7, and an even count gives the upper of the two middle values.
double median_ms(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    vtq::test::InstallTree tree;
    // Taken once, so that sample times and window start keep their distance however long the
    // rounds last: the samples lie 20 and 10 seconds back, the window opens 60 seconds back.
    const time_t now = time(nullptr);
    const std::string cur = tree.path("perf/psw.cur"), pre = tree.path("perf/psw.pre");
    // Comes before write_perf, whose std::ofstream creates no directories.
    tree.write_file("perf/.keep", "");
    write_perf(pre, 1000000, now - 20);
    write_perf(cur, 1000000, now - 10);
    const int rounds = 15;
    std::vector<double> avg, plain;
    long result = 0;
    for (int i = 0; i < rounds; ++i) {
        std::atomic<int> flag{PERFC_FLAG_RUNNING};
        PERFC_MON_STATISTICS st{};
        auto t0 = Clock::now();
        // The window start is in milliseconds; the cast comes before the multiplication so that
        // the product is computed in at least 64 bits.
        perfc::read_window(nullptr, cur, pre, "mon7", (static_cast<long long>(now) - 60) * 1000, flag, &st);
        avg.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        result = st.responsetime;
        // The plain read follows in the same round, so a slow stretch of the machine tends to
        // touch both figures.
        t0 = Clock::now();
        size_t lines = 0;
        for (const std::string &p : {cur, pre}) {
            std::ifstream in(p);
            for (std::string l; std::getline(in, l);) ++lines;
        }
        plain.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        // No lines at all means the files could not be read, and the timings would be worthless.
        if (lines == 0) return 1;
    }
    double a = median_ms(avg), p = median_ms(plain);
    std::printf("monitor average over 2 x 1 MB: %.2f ms (median of %d; average %ld)\n", a, rounds, result);
    std::printf("plain line-by-line read:       %.2f ms\n", p);
    std::printf("ratio:                         %.2f\n", p > 0 ? a / p : 0.0);

    if (geteuid() != 0) {
        std::printf("metrics run: skipped (needs root)\n");
        return 0;
    }
    vtq::test::CloudSim sim;
    vtq::test::CloudSim::Options o;
    o.tls = false;
    if (!sim.start(o)) {
        std::printf("metrics run: the stand-in service did not start: %s\n", sim.error().c_str());
        return 1;
    }
    vtq::test::InstallTree run;
    run.install_program("vtqperfc");
    run.install_program("vtqshm");
    // The tables must exist before this process attaches to them below; 128 places leave room for
    // the 100 monitors.
    montest::shm(run, {"create", "--monitor", "128"});
    if (vtqipc_attach_all() != 0) {
        std::printf("metrics run: the tables could not be attached\n");
        return 1;
    }
    std::string mons, lines;
    for (int i = 0; i < 100; ++i) {
        std::string n = "mon" + std::to_string(i);
        mons += "<psw name=\"" + n + "\"><polling><interval>60</interval></polling>"
                "<perf><metrics><use>1</use></metrics></perf></psw>";
        // seeded through the library vtqshm uses (a vtqshm run per monitor is slow)
        if (vtqipc_rm_add_mon("psw", n.c_str()) != 0 || vtqipc_rm_set_monstat("psw", n.c_str(), 1) != 0) {
            std::printf("metrics run: the monitor %s could not be seeded\n", n.c_str());
            return 1;
        }
        std::string s = stamp(time(nullptr) - 5);
        // The name must match the one seeded and the one in the configuration. The values run from
        // 100 for mon0 to 199 for mon99, so each monitor has its own.
        lines += "\"" + s + "\",\"" + n + "\",\"\",\"\",\"0\",\"" + s + "\",\"" + std::to_string(100 + i) + "\"\n";
    }
    vtqipc_detach_all();
    run.write_config("<all><path>" + run.dir() + "</path><core>0</core></all><cluster><name>c1</name><cloud>"
                     "<service><url>" + sim.url() + "</url></service><metrics><aws><cloudwatch><use>1</use>"
                     "</cloudwatch></aws><monitor_respons_time><name>RT</name></monitor_respons_time></metrics>"
                     "</cloud></cluster><monitor><types name=\"psw\"/>" + mons + "</monitor>");
    run.write_file("perf/cluster/monitor/psw.cur", lines);
    auto t0 = Clock::now();
    auto r = vtq::test::run_program({run.path("bin/vtqperfc"), "--aws", "cloudwatch", "--namespace", "B",
                                     "--instanceid", "i-1"},
                                    {"VTQ_INSTALL_DIR=" + run.dir()}, std::chrono::seconds(300));
    // Covers the whole life of the process, its start included, not just the requests.
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("metrics run over 100 monitors: %.2f s (exit %d, %zu requests)\n", wall, r.status,
                sim.records().size());
    if (r.status != 0) {
        std::ifstream log(run.path("log/perfc.log"));
        std::string l, last;
        for (int n = 0; std::getline(log, l) && n < 40; ++n) std::printf("  %s\n", l.c_str());
    }
    // Comes after the run, which works on the seeded tables, and is reached whether that run
    // succeeded or not.
    montest::shm(run, {"remove"});
    return r.status == 0 ? 0 : 1;
}
