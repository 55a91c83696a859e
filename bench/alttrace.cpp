// bench_alttrace: vtqalttrace exports a store holding the configured maximum
// of records (10,000) in each format, with one time zone and with a zone per
// server. Beside it: reading the same store through the log library's reader
// (log_alert_read, as the command reads it) in this process, and a bare start
// of a trivial program through the same launcher (output to /dev/null). The
// ratio sets the export against that start plus that read, the least any
// export must do; a paging or per-record zone switch that grows with the
// store shows as a large ratio.
//
// Usage: bench_alttrace [-n RUNS]   (root; a release build gives the real figures)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vtq_testproc.h"
#include "vtq_testtree.h"
#include "vtqlog.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRecords = 10000;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Milliseconds of one run of a program, its output to /dev/null; -1 when it
// failed.
double time_of(const std::vector<std::string> &argv, const std::vector<std::string> &env) {
    vtq::test::ProcessOptions po;
    po.argv = argv;
    po.env = env;
    po.out = po.err = "/dev/null";
    auto t0 = Clock::now();
    vtq::test::Process p;
    if (!p.start(po)) return -1;
    int st = p.wait_status(std::chrono::seconds(300));
    auto t1 = Clock::now();
    if (st != 0) return -1;
    return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

// Milliseconds of reading every record of the store through the library:
// its size, then all records in one read; -1 when a read failed or came
// short.
double read_of_store() {
    auto t0 = Clock::now();
    int filled = 0, total = 0;
    if (log_alert_read(nullptr, 0, 0, &filled, &total) != 0 || total < 1) return -1;
    std::vector<LOG_ALERT_RECORD> all(static_cast<size_t>(total));
    if (log_alert_read(all.data(), total, 0, &filled, &total) != 0) return -1;
    auto t1 = Clock::now();
    if (filled != kRecords) return -1;
    return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

}  // namespace

int main(int argc, char **argv) {
    int runs = 3;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-n") == 0 && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
        else {
            std::fprintf(stderr, "usage: bench_alttrace [-n RUNS]\n");
            return 2;
        }
    }
    if (geteuid() != 0) {
        std::fprintf(stderr, "bench_alttrace: needs root (the command runs as root only)\n");
        return 2;
    }
    vtq::test::InstallTree tree;
    tree.install_program("vtqalttrace");
    tree.write_config("<all><path>" + tree.dir() +
                      "</path></all><alttrace><path>bin/vtqalttrace</path><alert><retry>0</retry>"
                      "<interval>100</interval></alert><apito>5</apito></alttrace>"
                      "<webalert><main><alertlog><maxrecordcount>" + std::to_string(kRecords) +
                      "</maxrecordcount></alertlog></main></webalert>"
                      "<server name=\"s1\"><priority>0</priority></server>"
                      "<server name=\"s2\"><priority>1</priority></server>");
    for (int i = 0; i < kRecords; ++i) {
        LOG_ALERT_RECORD r;
        std::memset(&r, 0, sizeof r);
        std::snprintf(r.event_id, sizeof r.event_id, "%d", i % 1000);
        std::snprintf(r.level, sizeof r.level, "%d", 1 + i % 3);
        std::snprintf(r.server, sizeof r.server, "%s", i % 2 ? "s2" : "s1");
        std::snprintf(r.modtype, sizeof r.modtype, "%s", "bench");
        char when[64];
        std::snprintf(when, sizeof when, "2026/03/%02d %02d:%02d:%02d.%03d", 1 + i / 3600 % 28, i / 60 % 24, i % 60,
                      (i * 7) % 60, i % 1000);
        std::snprintf(r.server_time, sizeof r.server_time, "%.23s", when);
        std::snprintf(r.message, sizeof r.message, "alert number %d of the benchmark", i);
        if (log_alert_append(&r) != 0) {
            std::fprintf(stderr, "bench_alttrace: the store could not be filled\n");
            return 1;
        }
    }
    const std::vector<std::string> env = {"VTQ_INSTALL_DIR=" + tree.dir(), "TZ=UTC"};
    std::vector<double> reads, starts;
    for (int i = 0; i < runs; ++i) {
        reads.push_back(read_of_store());
        starts.push_back(time_of({"/bin/true"}, env));
    }
    const double read = median(reads), start = median(starts);
    if (read < 0 || start < 0) {
        std::fprintf(stderr, "bench_alttrace: the store could not be read (%.1f) or /bin/true not run (%.1f)\n", read,
                     start);
        return 1;
    }
    const double base = read + start;
    std::printf("store: %d records; read through the library in this process: %.1f ms; bare start of /bin/true: "
                "%.1f ms; together %.1f ms\n",
                kRecords, read, start, base);
    std::printf("%-6s %-14s %10s %8s\n", "format", "zones", "export ms", "ratio");
    const char *formats[] = {"csv", "csv2", "tsv", "tsv2", "txt", "txt2", "txt3", "md", "json"};
    const struct {
        const char *label;
        const char *zones;
    } zones[] = {{"one zone", "UTC"}, {"zone/server", "UTC#Asia/Tokyo"}};
    for (const char *f : formats) {
        for (const auto &z : zones) {
            std::vector<double> t;
            for (int i = 0; i < runs; ++i)
                t.push_back(time_of({tree.path("bin/vtqalttrace"), "-m", "max", "--format", f, "--print", "-c", "1:-1",
                                     "--no-api", "--timezone", z.zones},
                                    env));
            const double m = median(t);
            if (m < 0) {
                std::printf("%-6s %-14s %10s\n", f, z.label, "failed");
                continue;
            }
            std::printf("%-6s %-14s %10.1f %8.1f\n", f, z.label, m, base > 0 ? m / base : 0.0);
        }
    }
    return 0;
}
