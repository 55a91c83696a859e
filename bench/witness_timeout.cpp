// bench_witness_timeout [-n RUNS] [--timeout MS] [--interval MS] [--seed S]
// A real vtqwitnesshb (run as its parent would, in an install tree of its
// own with its own shared-memory tables) and the witness server vtqwitness;
// a second server of the cluster posts its heartbeats to the witness every
// 100 ms. Each run makes the witness stop answering for that server and
// measures the time until the agent publishes it down, beside the
// configured time-out; prints both and their ratio, and their spread over
// the runs. The aim is a down within one heartbeat interval of the
// time-out. The agent looks at its peers once per heartbeat interval, so
// where in that period the witness stops answering decides up to one
// interval of the measured time: each run stops it at a random phase of the
// interval (printed with the run; the seed is printed, and --seed repeats a
// run's phases), so the runs sample the phase rather than repeat one. Needs
// root. SIGINT or
// SIGTERM ends it early: the agent and the witness are stopped, the tables
// and the install tree removed, the exit code is 128 + the signal's number.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_stats.h"
#include "vtq_testhelp.h"
#include "vtq_testlab.h"
#include "vtq_testproc.h"
#include "vtq_testtree.h"
#include "vtqipc.h"

namespace {

using Clock = std::chrono::steady_clock;
using vtq::test::host_name;
using vtq::test::InstallTree;

void post_as(int port, const std::string &name) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    timeval tv{0, 200 * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
        std::string body = "cluster=c1&name=" + name + "&send_time=1&down_notify=false&available_time=1";
        std::string req = "POST /hb?cluster=c1 HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n" + body;
        (void)!send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        char b[2048];
        (void)!recv(fd, b, sizeof b, 0);
    }
    close(fd);
}

int sv(int id) {
    int v = -1;
    shmnm_gethbrscsvstat("witnesshb", "w1", id, &v);
    return v;
}

bool until(int id, int want, std::chrono::seconds limit) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end && vtq::test::interrupted() == 0) {
        if (sv(id) == want) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

}  // namespace

int main(int argc, char **argv) {
    vtq::test::take_interrupts();
    int runs = 5, hbto = 2000, hbi = 200;
    unsigned seed = std::random_device{}();
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "-n") runs = atoi(argv[i + 1]);
        else if (a == "--timeout") hbto = atoi(argv[i + 1]);
        else if (a == "--interval") hbi = atoi(argv[i + 1]);
        else if (a == "--seed") seed = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
    }
    if (runs < 1) runs = 1;
    if (hbi < 1) hbi = 1;
    if (getuid() != 0) {
        printf("bench_witness_timeout: needs root (shared-memory tables)\n");
        return 0;
    }
    vtq::test::block_signals({SIGUSR2});  // the agent's readiness

    InstallTree tree;
    tree.install_program("vtqwitnesshb");
    const std::string ctl = tree.path("work/witness.ctl");
    vtq::test::Child witness;
    if (!witness.start({vtq::test::built_bin_dir() + "/vtqwitness", "--control", ctl})) {
        fprintf(stderr, "vtqwitness did not start\n");
        return 1;
    }
    const std::string host = host_name();
    tree.write_config("<cluster><name>c1</name><heartbeat><timeout>" + std::to_string(hbto) + "</timeout><interval>" +
                      std::to_string(hbi) + "</interval></heartbeat><delaywarn><heartbeat>80</heartbeat></delaywarn>"
                      "</cluster><server name=\"" + host + "\"><priority>0</priority><device name=\"300\"><info>1"
                      "</info></device></server><server name=\"s2\"><priority>1</priority><device name=\"300\"><info>"
                      "1</info></device></server><heartbeat><witnesshb name=\"w1\"><device>300</device><host>"
                      "127.0.0.1</host><port>" + std::to_string(witness.port) + "</port><requesturi>/hb</requesturi>"
                      "<http_timeout>1</http_timeout></witnesshb></heartbeat><witnesshb><log><level>4</level></log>"
                      "</witnesshb>");
    if (vtqipc_create_all(nullptr) != 0 || vtqipc_attach_all() != 0 || vtqipc_nm_add_server(host.c_str(), 0) != 0 ||
        vtqipc_nm_add_server("s2", 1) != 0 || vtqipc_nm_add_hbrsc("witnesshb", "w1", -1) != 0) {
        fprintf(stderr, "shared-memory tables could not be made\n");
        return 1;
    }
    int ratio = 1, period = 0, rest = 0;
    vtqipc_cm_get_ratio(&ratio, &period, &rest);
    if (ratio < 1) ratio = 1;
    const long timeout = static_cast<long>(hbto) * ratio;

    std::atomic<bool> run{true};
    std::thread peer([&] {
        while (run) {
            post_as(witness.port, "s2");
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    int rc = 0;
    {
        vtq::test::ProcessOptions po;
        po.argv = {tree.path("bin/vtqwitnesshb")};
        po.env = {"http_proxy=", "HTTP_PROXY=", "no_proxy=", "NO_PROXY="};
        po.out = po.err = tree.path("work/agent.out");
        vtq::test::Process agent(po);
        if (!agent.wait_ready(SIGUSR2, std::chrono::seconds(60))) {
            fprintf(stderr, "vtqwitnesshb did not come up\n");
            rc = 1;
        } else {
            agent.signal(SIGUSR2);
            std::mt19937 rng(seed);
            std::uniform_int_distribution<int> phase(0, hbi - 1);
            double sum = 0, worst = 0;
            int done = 0;
            std::vector<double> downs, ratios;
            printf("time-out %ld ms (hbto %d x ratio %d), interval %d ms; each stop at a random phase of the interval "
                   "(seed %u)\n",
                   timeout, hbto, ratio, hbi, seed);
            for (int i = 0; i < runs && vtq::test::interrupted() == 0; ++i) {
                tree.write_file("work/witness.ctl", "answer ok\n");
                if (!until(1, 1, std::chrono::seconds(60))) {
                    if (vtq::test::interrupted() != 0) break;
                    fprintf(stderr, "s2 never published alive\n");
                    rc = 1;
                    break;
                }
                const int at = phase(rng);
                std::this_thread::sleep_for(std::chrono::milliseconds(500 + at));
                tree.write_file("work/witness.ctl", "answer ok\ndrop s2\n");
                auto t0 = Clock::now();
                if (!until(1, 2, std::chrono::seconds(60))) {
                    if (vtq::test::interrupted() != 0) break;
                    fprintf(stderr, "s2 never published down\n");
                    rc = 1;
                    break;
                }
                double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
                double off = ms - static_cast<double>(timeout);
                printf("run %d: phase %d ms, published down after %.1f ms, time-out %ld ms, ratio %.3f\n", i + 1, at,
                       ms, timeout, ms / static_cast<double>(timeout));
                fflush(stdout);
                downs.push_back(ms);
                ratios.push_back(ms / static_cast<double>(timeout));
                sum += ms;
                worst = std::max(worst, std::abs(off));
                ++done;
            }
            if (done > 0)
                printf("mean: published down after %.1f ms, time-out %ld ms, ratio %.3f; largest distance from the "
                       "time-out %.1f ms (interval %d ms)\n",
                       sum / done, timeout, sum / done / static_cast<double>(timeout), worst, hbi);
            if (done > 0) {
                bench::Spread d = bench::spread(downs), q = bench::spread(ratios);
                printf("spread over %d runs: down_ms min %.1f, median %.1f, max %.1f (%.1f ms apart); ratio %.3f / "
                       "%.3f / %.3f\n",
                       done, d.min, d.median, d.max, d.max - d.min, q.min, q.median, q.max);
            }
            agent.stop(SIGUSR1, std::chrono::seconds(60));
        }
    }
    run = false;
    peer.join();
    vtqipc_remove_all();
    vtqipc_detach_all();
    if (vtq::test::interrupted() != 0) return 128 + vtq::test::interrupted();
    return rc;
}
