// A chatty script's output through vtqscrpc into its user log: MB/s and
// lines/s until the logger has written the last record, beside the same
// output written into a file by cat; and the script's own run time with and
// without vtqscrpc (the slowdown the script sees while the logger keeps up),
// with their ratios.
//
//   bench_scrpc_output [-n LINES]   (root; a release build gives the real figures)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "vtq_testtree.h"

namespace {

using Clock = std::chrono::steady_clock;

double secs_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

size_t count_text(const std::string &file, const std::string &text) {
    std::ifstream in(file);
    size_t n = 0;
    for (std::string l; std::getline(in, l);) n += l.find(text) != std::string::npos;
    return n;
}

}  // namespace

int main(int argc, char **argv) {
    long lines = 200000;
    if (argc == 3 && std::strcmp(argv[1], "-n") == 0) lines = std::atol(argv[2]);
    if (lines <= 0) {
        std::fprintf(stderr, "usage: bench_scrpc_output [-n LINES]\n");
        return 2;
    }
    const std::string text = "output line of a chatty script, about sixty bytes long ....";
    const double bytes = static_cast<double>(lines) * (text.size() + 1);

    vtq::test::InstallTree tree;
    tree.install_program("vtqscrpc");
    tree.install_program("vtqshm");
    tree.write_policy("exec",
                      "<resource><exec><parameters><logrotate><level>4</level><size>2000000000</size>"
                      "<gennum>1</gennum></logrotate></parameters></exec></resource>");
    tree.write_config("<all><path>" + tree.dir() + "</path></all><resource><exec name=\"r1\"><parameters><userlog>" +
                      tree.path("work/r1.log") + "</userlog></parameters></exec></resource>");
    const std::string shm = tree.path("bin/vtqshm");
    for (const char *c : {" create", " add group g1", " add rsc g1 exec r1"}) {
        auto r = vtq::test::shell(shm + c);
        if (r.status != 0) {
            std::fprintf(stderr, "vtqshm%s failed: %s\n", c, r.output.c_str());
            return 1;
        }
    }
    const std::string script = "yes '" + text + "' | head -n " + std::to_string(lines);
    const auto limit = std::chrono::seconds(600);

    // The script alone, its output thrown away.
    auto t0 = Clock::now();
    vtq::test::shell(script + " >/dev/null", limit);
    double bare = secs_since(t0);

    // The same output into a file by cat.
    t0 = Clock::now();
    vtq::test::shell(script + " | cat >" + tree.path("work/cat.out"), limit);
    double by_cat = secs_since(t0);

    // Through vtqscrpc: the command ends with the script; the logger ends
    // when it has logged the last line (its "logging end." follows the
    // command's in the trace log).
    t0 = Clock::now();
    auto r = vtq::test::shell(tree.path("bin/vtqscrpc") + " --rsc exec r1 \"" + script + "\"", limit);
    double scripted = secs_since(t0);
    const std::string trace = tree.path("log/scrpc.log");
    while (count_text(trace, "logging end.") < 2 && secs_since(t0) < 600)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    double logged = secs_since(t0);
    size_t records = count_text(tree.path("work/r1.log"), text);
    vtq::test::shell(shm + " remove");
    if (r.status != 0 || records != static_cast<size_t>(lines)) {
        std::fprintf(stderr, "vtqscrpc run failed: status %d, %zu of %ld records\n", r.status, records, lines);
        return 1;
    }

    std::printf("lines %ld, %.1f MB\n", lines, bytes / 1e6);
    std::printf("cat into a file:        %8.3f s  %8.1f MB/s  %10.0f lines/s\n", by_cat, bytes / 1e6 / by_cat,
                lines / by_cat);
    std::printf("vtqscrpc into user log: %8.3f s  %8.1f MB/s  %10.0f lines/s  (ratio to cat %.2f)\n", logged,
                bytes / 1e6 / logged, lines / logged, logged / by_cat);
    std::printf("script alone:           %8.3f s\n", bare);
    std::printf("script under vtqscrpc:  %8.3f s  (slowdown %.2f)\n", scripted, scripted / bare);
    return 0;
}
