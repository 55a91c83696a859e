// A chatty script's output through vtqscrpc into its user log: MB/s and
// lines/s from the start until the line logger has written the script's last
// line into the user log, beside the same output written into a file by cat;
// and the script's own run time with and without vtqscrpc, from the start
// until the script's last step (the slowdown the script sees while the logger
// keeps up), with their ratios. Neither waits for the command's own
// supervision of the script, which looks once a second whether it has ended:
// the command's end is printed apart. The script alone and cat are timed the
// same way as the command: from the start until the mark file of the
// script's last step, and until the last line is in cat's file, both looked
// at every millisecond while the command line runs on a thread of its own
// (not until the shell's end is reaped).
//
//   bench_scrpc_output [-n LINES]   (root; a release build gives the real figures)
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <unistd.h>

#include "vtq_testtree.h"

namespace {

using Clock = std::chrono::steady_clock;

double secs_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// True when the last bytes of the file hold `text`.
bool tail_has(const std::string &file, const std::string &text) {
    std::ifstream in(file, std::ios::binary | std::ios::ate);
    if (!in) return false;
    std::streamoff size = in.tellg();
    std::streamoff from = size > 512 ? size - 512 : 0;
    in.seekg(from);
    std::string tail(static_cast<size_t>(size - from), '\0');
    in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
    return tail.find(text) != std::string::npos;
}

bool exists(const std::string &file) { return access(file.c_str(), F_OK) == 0; }

// Runs the shell command line on a thread of its own and looks every
// millisecond for each condition, as long as the command runs and at most
// 600 s; the seconds from the start until each held (-1 when it did not),
// and in *end the seconds until the command line's end.
template <size_t N>
std::array<double, N> watch(const std::string &command, const std::array<std::function<bool()>, N> &conds,
                            vtq::test::CommandResult *r, double *end) {
    std::array<double, N> at;
    at.fill(-1);
    std::atomic<bool> done{false};
    auto t0 = Clock::now();
    std::thread run([&] {
        *r = vtq::test::shell(command, std::chrono::seconds(600));
        *end = secs_since(t0);
        done = true;
    });
    auto all = [&] { return std::all_of(at.begin(), at.end(), [](double v) { return v >= 0; }); };
    for (bool last = false; !all() && !last && secs_since(t0) < 600;) {
        last = done;  // a last look after the command's end
        for (size_t i = 0; i < N; ++i)
            if (at[i] < 0 && conds[i]()) at[i] = secs_since(t0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    run.join();
    return at;
}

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
    // The script's output ends with a line of its own, and its last step
    // leaves a mark file: the times below end at those, not at the command's
    // end.
    const std::string last = "last line of the chatty script";
    const std::string mark = tree.path("work/script.done");
    const std::string script = "yes '" + text + "' | head -n " + std::to_string(lines) + "; echo '" + last +
                               "'; : >" + mark;
    const std::string userlog = tree.path("work/r1.log"), cat_out = tree.path("work/cat.out");
    auto marked = [&] { return exists(mark); };
    vtq::test::CommandResult r;
    double end = -1;

    // The script alone, its output thrown away: until its last step.
    double bare = watch<1>("{ " + script + "; } >/dev/null", {marked}, &r, &end)[0];
    unlink(mark.c_str());

    // The same output into a file by cat: until the last line is in it.
    double by_cat = watch<1>("{ " + script + "; } | cat >" + cat_out, {[&] { return tail_has(cat_out, last); }}, &r,
                             &end)[0];
    unlink(mark.c_str());

    // Through vtqscrpc: until the script's last step, and until the last
    // line is in the user log.
    auto at = watch<2>(tree.path("bin/vtqscrpc") + " --rsc exec r1 \"" + script + "\"",
                       {marked, [&] { return tail_has(userlog, last); }}, &r, &end);
    const double scripted = at[0], logged = at[1], command_end = end;
    size_t records = count_text(tree.path("work/r1.log"), text);
    vtq::test::shell(shm + " remove");
    if (r.status != 0 || records != static_cast<size_t>(lines) || scripted < 0 || logged < 0 || bare < 0 ||
        by_cat < 0) {
        std::fprintf(stderr, "vtqscrpc run failed: status %d, %zu of %ld records\n", r.status, records, lines);
        return 1;
    }

    std::printf("lines %ld, %.1f MB\n", lines, bytes / 1e6);
    std::printf("cat into a file:        %8.3f s  %8.1f MB/s  %10.0f lines/s\n", by_cat, bytes / 1e6 / by_cat,
                lines / by_cat);
    std::printf("vtqscrpc into user log: %8.3f s  %8.1f MB/s  %10.0f lines/s  (ratio to cat %.2f; start to the last "
                "line logged)\n",
                logged, bytes / 1e6 / logged, lines / logged, logged / by_cat);
    std::printf("script alone:           %8.3f s\n", bare);
    std::printf("script under vtqscrpc:  %8.3f s  (slowdown %.2f; start to the script's last step)\n", scripted,
                scripted / bare);
    std::printf("the command's end:      %8.3f s  (after its once-a-second look at the script)\n", command_end);
    return 0;
}
