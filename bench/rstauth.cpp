// Cost of one accepted REST login check: vtqrstauth from process start to
// exit (yescrypt at libxcrypt's default cost, address check on), beside a
// bare crypt of the same password in this process and a bare start of a
// trivial program, in the same run; medians, 90th percentiles and ratios.
// Every REST request with credentials pays the first figure.
//
//   bench_rstauth [-n RUNS]   (root; a release build gives the real figures)
//
// The account exists only in copies of the account files that this process
// bind-mounts over the originals in a private mount namespace of its own.
#include <crypt.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_stats.h"
#include "vtq_testaccounts.h"
#include "vtq_testrstauth.h"
#include "vtq_testtree.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs argv with `input` on its standard input and waits for its end;
// answers the microseconds from fork to the reaped exit and the exit code.
double timed_run(const std::vector<std::string> &argv, const std::string &input, int *code) {
    std::vector<char *> a;
    for (const auto &s : argv) a.push_back(const_cast<char *>(s.c_str()));
    a.push_back(nullptr);
    int p[2];
    if (pipe(p) != 0) return -1;
    auto t0 = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[0], 0);
        close(p[0]);
        close(p[1]);
        execv(a[0], a.data());
        _exit(127);
    }
    close(p[0]);
    if (pid < 0) {
        close(p[1]);
        return -1;
    }
    if (!input.empty() && write(p[1], input.data(), input.size()) < 0) std::perror("write");
    close(p[1]);
    int st = 0;
    waitpid(pid, &st, 0);
    auto t1 = Clock::now();
    *code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return std::chrono::duration<double, std::micro>(t1 - t0).count();
}

}  // namespace

int main(int argc, char **argv) {
    int runs = 50;
    if (!bench::runs_option(argc, argv, "bench_rstauth", &runs)) return 2;
#if defined(__SANITIZE_ADDRESS__)
    std::printf("note: built with AddressSanitizer; build without VTQ_SANITIZE for real figures\n");
#endif
    std::string why;
    if (!vtq::test::AccountFiles::available(&why)) {
        std::fprintf(stderr, "bench_rstauth: %s\n", why.c_str());
        return 2;
    }
    const std::string user = "vtqbench", password = "Bench-pass-1";
    const std::string hash = vtq::test::hash_yescrypt(password);
    vtq::test::AccountFiles acc;
    acc.add_group("vtqbenchg", 64201);
    acc.add_user({user, 64201, 64201, "x", hash});
    if (!acc.enter(&why)) {
        std::fprintf(stderr, "bench_rstauth: %s\n", why.c_str());
        return 2;
    }
    vtq::test::InstallTree tree;
    tree.install_program("vtqrstauth");
    tree.write_config("<all><path>" + tree.dir() + "</path><core>0</core></all>"
                      "<rstauth><log><level>4</level><size>1000000</size></log><rstauthto>30</rstauthto></rstauth>"
                      "<rstd><security><clientlist><iprest>1</iprest><ip name=\"127.0.0.0/8\"/></clientlist>"
                      "<loginuser><use>0</use></loginuser></security></rstd>");
    const std::string input = vtq::test::rstauth_frame(vtq::test::rstauth_login(user, password), "127.0.0.1");

    std::vector<double> login, bare, start;
    int code = 0;
    timed_run({tree.path("bin/vtqrstauth")}, input, &code);  // warm the page cache
    if (code != 12) {
        std::fprintf(stderr, "bench_rstauth: the login check answered %d, not 12\n", code);
        return 1;
    }
    struct crypt_data cd;
    for (int i = 0; i < runs; ++i) {
        login.push_back(timed_run({tree.path("bin/vtqrstauth")}, input, &code));
        if (code != 12) {
            std::fprintf(stderr, "bench_rstauth: run %d answered %d\n", i, code);
            return 1;
        }
        std::memset(&cd, 0, sizeof cd);
        auto t0 = Clock::now();
        const char *h = crypt_rn(password.c_str(), hash.c_str(), &cd, sizeof cd);
        auto t1 = Clock::now();
        if (h == nullptr || hash != h) {
            std::fprintf(stderr, "bench_rstauth: crypt does not give the hash back\n");
            return 1;
        }
        bare.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        start.push_back(timed_run({"/bin/true"}, "", &code));
    }
    bench::Stats l = bench::stats(login), c = bench::stats(bare), s = bench::stats(start);
    std::printf("runs: %d   hash: %.*s (yescrypt, default cost)\n", runs, 7, hash.c_str());
    std::printf("%-34s %12s %12s\n", "", "median ms", "p90 ms");
    std::printf("%-34s %12.2f %12.2f\n", "vtqrstauth, accepted login (12)", l.median / 1000, l.p90 / 1000);
    std::printf("%-34s %12.2f %12.2f\n", "bare crypt of the same password", c.median / 1000, c.p90 / 1000);
    std::printf("%-34s %12.2f %12.2f\n", "bare start of /bin/true", s.median / 1000, s.p90 / 1000);
    std::printf("ratio login / crypt:       %.2f (median)  %.2f (p90)\n", l.median / c.median, l.p90 / c.p90);
    std::printf("ratio login / bare start:  %.2f (median)  %.2f (p90)\n", l.median / s.median, l.p90 / s.p90);
    std::printf("login beyond crypt + start: %.2f ms (median)\n", (l.median - c.median - s.median) / 1000);
    return 0;
}
