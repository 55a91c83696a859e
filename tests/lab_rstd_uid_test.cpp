// The REST front end's client uid on a one-server lab with a network of its
// own: vtqrstd on s1 launches the real Node.js front end in the server's
// network namespace, whose TCP table the test fills with 30,000
// time-wait entries. A flood of requests for made-up names from uid 65534,
// each on a connection of its own from an IPv6 socket to the IPv4-mapped
// address ::ffff:127.0.0.1 (which the kernel lists among the IPv6
// sockets), does not keep root's remembered login waiting, and that client
// is told as uid 65534: its made-up names are uid 65534's one count.
// The test's own sockets are made in the server's network namespace by a
// thread that joined it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "lab_rstd.h"
#include "lab_rstd_login.h"
#include "vtq_testaccounts.h"
#include "vtq_testhttp.h"
#include "vtq_testproc.h"

namespace {

using namespace lab_rstd;
using httptest::basic;
using Clock = std::chrono::steady_clock;

const std::string kOpePw = "Ope-lab-pass1";
const int kRetry = 3;
const int kRefuseSec = 120;
const int kTimeWaits = 30000;

// The flood: lanes of requests with made-up names, each on a connection of
// its own to ::ffff:127.0.0.1, for the given seconds; prints the count of
// each status ("401=3 429=5120").
const char kFlood[] = R"JS(
const http = require('http');
const [port, seconds, lanes] = process.argv.slice(1).map(Number);
const until = Date.now() + seconds * 1000;
const counts = {};
let n = 0;
const get = () => new Promise((resolve) => {
  const cred = Buffer.from(`made-up-${process.pid}-${n++}:x`).toString('base64');
  const req = http.get({ host: '::ffff:127.0.0.1', port, path: '/api/v1/cluster', agent: false,
    headers: { Authorization: 'Basic ' + cred } }, (res) => {
    res.resume();
    res.on('end', () => resolve(res.statusCode));
  });
  req.setTimeout(40000, () => req.destroy());
  req.on('error', () => resolve(0));
});
const lane = async () => {
  while (Date.now() < until) {
    const s = await get();
    counts[s] = (counts[s] || 0) + 1;
  }
};
Promise.all(Array.from({ length: lanes }, lane)).then(() => {
  console.log(Object.keys(counts).sort().map((k) => `${k}=${counts[k]}`).join(' '));
});
)JS";

class LabRstdUid : public LabRstdBase {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the lab needs root for its namespaces";
        std::string why;
        if (!vtq::test::AccountFiles::available(&why)) GTEST_SKIP() << why;
        if (vtq::test::shell("command -v node").status != 0) GTEST_SKIP() << "node is not installed (nodejs)";
        if (vtq::test::shell("timeout 10 ip netns list").status != 0) GTEST_SKIP() << "no ip netns (iproute2)";
        if (vtq::test::shell("command -v setpriv").status != 0) GTEST_SKIP() << "no setpriv (util-linux)";
        make_rstd_lab("vtqlabrstduid", "cluster c1\nnetwork netns\nserver s1\ngroup g1\n" + group_keys("g1") +
                                           lab_login::login_keys(kRetry, kRefuseSec) +
                                           "set /root/rstd/communication/http/timeout 30\n");
        if (HasFatalFailure()) return;
        shm("s1", "set server s1 state 1");
        shm("s1", "set node waitstat 1");
        shm("s1", "set group g1 state 1");
        ASSERT_EQ(lab_login::add_account(lab_, "labop", kOpePw, {lab_login::kOpeGroup}), "");
        netns_ = netns_of("s1");
        ASSERT_NE(netns_, "") << file_text(lab_ + "/lab.net");
        start("s1");
        if (HasFatalFailure()) return;
        start_rstd("s1", true);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(eventually([&] { return get(basic("labop", kOpePw)).status == 200; })) << rstd_errors();
    }

    // The network namespace of a server, from the lab's record.
    std::string netns_of(const std::string &server) {
        std::istringstream in(file_text(lab_ + "/lab.net"));
        for (std::string kw, name, ns; in >> kw;) {
            if (kw == "server" && in >> name >> ns && name == server) return "/run/netns/" + ns;
            std::string rest;
            std::getline(in, rest);
        }
        return "";
    }
    // Runs fn on a thread of its own that joined the server's network
    // namespace: the sockets it makes are the server's.
    template <class F>
    void in_netns(F fn) {
        std::thread t([&] {
            int fd = open(netns_.c_str(), O_RDONLY | O_CLOEXEC);
            bool joined = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
            if (fd >= 0) close(fd);
            if (joined) fn();
            else ADD_FAILURE() << "cannot join " << netns_ << ": " << strerror(errno);
        });
        t.join();
    }
    // root's requests come from an address of their own: a connection of
    // theirs never meets a time-wait entry of the flood's (a SYN that does
    // waits a second for its retransmission).
    httptest::Answer get(const std::string &auth) {
        httptest::Answer a;
        in_netns([&] {
            a = httptest::request_from("127.0.0.9", http_port_, "GET", "/api/v1/cluster", auth,
                                       std::chrono::seconds(40));
        });
        return a;
    }

    // Fills the server's TCP table with `count` time-wait entries: connections
    // to listeners of the test's own, closed by their client first. The
    // number of time-wait entries the kernel counts in the namespace.
    long fill_time_wait(int count) {
        long tw = -1;
        in_netns([&] {
            std::vector<int> lfds;
            std::vector<sockaddr_in> to;
            for (int i = 0; i < 4; ++i) {
                int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                socklen_t len = sizeof a;
                if (l < 0 || bind(l, reinterpret_cast<sockaddr *>(&a), len) != 0 || listen(l, 64) != 0 ||
                    getsockname(l, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
                    ADD_FAILURE() << "listener: " << strerror(errno);
                    return;
                }
                lfds.push_back(l);
                to.push_back(a);
            }
            for (int i = 0; i < count; ++i) {
                const size_t k = static_cast<size_t>(i) % lfds.size();
                int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (c < 0 || connect(c, reinterpret_cast<sockaddr *>(&to[k]), sizeof to[k]) != 0) {
                    ADD_FAILURE() << "connect " << i << ": " << strerror(errno);
                    if (c >= 0) close(c);
                    break;
                }
                int s = accept4(lfds[k], nullptr, nullptr, SOCK_CLOEXEC);
                close(c);  // the client closes first: its end waits in time-wait
                if (s >= 0) close(s);
            }
            for (int l : lfds) close(l);
            std::ifstream in("/proc/thread-self/net/sockstat");
            for (std::string word; in >> word;)
                if (word == "tw") in >> tw;
        });
        return tw;
    }

    std::string netns_;
};

TEST_F(LabRstdUid, AFloodOfMappedClientsOverAFullTimeWaitTableNeitherStallsRootNorHidesTheirUid) {
    // root's login is remembered from here on (checked once above).
    ASSERT_EQ(get(basic("labop", kOpePw)).status, 200);
    const long tw = fill_time_wait(kTimeWaits);
    ASSERT_GE(tw, 20000) << "time-wait entries in the server's namespace";

    // uid 65534 floods for 20 s from 32 lanes.
    vtq::test::ProcessOptions po;
    po.argv = {lab_ibsv::kBin + "/vtqlab", "exec", lab_, "s1", "--", "setpriv", "--reuid=65534", "--regid=65534",
               "--clear-groups", "node", "-e", kFlood, std::to_string(http_port_), "20", "32"};
    po.out = base_ + "/flood.out";
    po.err = base_ + "/flood.err";
    vtq::test::Process flood(po);
    std::this_thread::sleep_for(std::chrono::seconds(3));

    // root's remembered login meanwhile: answered every time, in the median
    // within a second. Unloaded it takes milliseconds; a front end that
    // reads the TCP table on its one thread for every flood request keeps
    // it waiting for seconds (tens of seconds with the table at the
    // kernel's cap), below the 30-s HTTP time-out. The median, not the
    // slowest: one request of five can meet a stall of a busy two-core
    // machine (a retransmitted SYN, a starved process) of a second or two.
    std::vector<long> took_ms;
    for (int i = 0; i < 5; ++i) {
        auto t0 = Clock::now();
        auto a = get(basic("labop", kOpePw));
        took_ms.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
        EXPECT_EQ(a.status, 200) << a.body;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    std::ostringstream shown;
    for (long t : took_ms) shown << t << " ms ";
    std::vector<long> sorted = took_ms;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_LT(sorted[sorted.size() / 2], 1000) << shown.str();

    ASSERT_EQ(flood.wait_status(std::chrono::seconds(90)), 0) << file_text(base_ + "/flood.err");
    // The flood was one count, uid 65534's: three checks, the rest refused.
    std::string counts = file_text(base_ + "/flood.out");
    EXPECT_EQ(counts.rfind("401=3 429=", 0), 0u) << counts;
    std::string err = file_text(base_ + "/rstd.out");
    EXPECT_NE(err.find("user names without an account for uid 65534 refused for 120 s"), std::string::npos)
        << err.substr(0, 4000);
    EXPECT_EQ(err.find("unknown uid"), std::string::npos) << err.substr(0, 4000);
    // root is still served.
    EXPECT_EQ(get(basic("labop", kOpePw)).status, 200);
}

}  // namespace
