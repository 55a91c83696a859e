// The REST front end's login as it meets its login check: vtqrsthttp.js run
// by node with the daemon's 18 settings, a stand-in vtqrstauth in the tree's
// bin/ that records its arguments and standard input and answers with a
// chosen exit code, and a stand-in back end on the loopback protocol that
// records what reaches it. The real check is shown on a lab
// (tests/lab_rstd_login_test.cpp); here every exit code, the refusal's
// counting under concurrent requests from many addresses, a flood of wrong
// credentials beside good logins, and the deadline of requests to a back end
// that stops answering.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vtq_testhttp.h"
#include "vtq_testproc.h"
#include "vtq_testsignal.h"
#include "vtq_testhelp.h"
#include "vtq_testtree.h"

namespace {

using namespace std::chrono_literals;
using httptest::basic;
using vtq::test::InstallTree;

// Names of accounts of this machine's password file, in its order: failed
// logins of names without an account share one count per client uid, so
// tests of per-user counts use names that have one.
std::vector<std::string> account_names() {
    std::vector<std::string> out;
    std::ifstream in("/etc/passwd");
    for (std::string line; std::getline(in, line);) {
        size_t colon = line.find(':');
        if (colon != std::string::npos && colon > 0) out.push_back(line.substr(0, colon));
    }
    return out;
}

// An HTTP client run by node as another user: node -e kClient <port>
// <item>...; an item "user:password" is one request with that credential
// (its status on a line of its own), "*<n>" is n requests with made-up
// names, eight at a time on kept-alive connections (one line: the count of
// each status, "401=3 429=997"); "!user:password" is one request on a
// connection of its own that the client closes right after sending it
// (nothing printed); "6user:password" is one request from an IPv6 socket
// to the IPv4-mapped address ::ffff:127.0.0.1, which reaches the IPv4
// listener (its status); "~user:password" is one request on a connection
// of its own whose writing side the client shuts down right after it
// ("~" and the status, 0 for none, once the front end closed);
// "|<n>:user:password" is n requests written at once on one connection
// (pipelined), answered in order (one line: the count of each status).
const char kClient[] = R"JS(
const http = require('http');
const net = require('net');
const [port, ...items] = process.argv.slice(1);
const agent = new http.Agent({ keepAlive: true, maxSockets: 8 });
const get = (cred, host = '127.0.0.1', a = agent) => new Promise((resolve) => {
  const req = http.get({ host, port: Number(port), path: '/api/v1/cluster', agent: a,
    headers: { Authorization: 'Basic ' + Buffer.from(cred).toString('base64') } }, (res) => {
    res.resume();
    res.on('end', () => resolve(res.statusCode));
  });
  req.on('error', () => resolve(0));
});
const head = (cred) => 'GET /api/v1/cluster HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic ' +
  Buffer.from(cred).toString('base64') + '\r\n\r\n';
const tally = (codes) => {
  const counts = {};
  for (const c of codes) counts[c] = (counts[c] || 0) + 1;
  return Object.keys(counts).sort().map((k) => `${k}=${counts[k]}`).join(' ');
};
(async () => {
  for (const item of items) {
    if (item.startsWith('!')) {
      await new Promise((resolve) => {
        const s = net.connect(Number(port), '127.0.0.1', () => {
          s.write(head(item.slice(1)));
          s.destroy();
          resolve();
        });
        s.on('error', resolve);
      });
      continue;
    }
    if (item.startsWith('6')) {
      console.log(await get(item.slice(1), '::ffff:127.0.0.1', false));
      continue;
    }
    if (item.startsWith('~') || item.startsWith('|')) {
      const half = item.startsWith('~');
      let n = 1, cred = item.slice(1);
      if (!half) {
        const colon = cred.indexOf(':');
        n = Number(cred.slice(0, colon));
        cred = cred.slice(colon + 1);
      }
      const codes = await new Promise((resolve) => {
        let text = '';
        const s = net.connect(Number(port), '127.0.0.1', () => {
          s.write(head(cred).repeat(n));
          if (half) s.end();
        });
        const done = () => resolve([...text.matchAll(/HTTP\/1\.1 (\d{3})/g)].map((m) => m[1]));
        s.setEncoding('latin1');
        s.on('data', (d) => {
          text += d;
          if (!half && [...text.matchAll(/HTTP\/1\.1 \d{3}/g)].length >= n) s.destroy();
        });
        s.on('close', done);
        s.on('error', () => {});
      });
      console.log(half ? `~${codes[0] || 0}` : tally(codes));
      continue;
    }
    if (!item.startsWith('*')) {
      console.log(await get(item));
      continue;
    }
    const n = Number(item.slice(1));
    const codes = [];
    let next = 0;
    const lane = async () => {
      while (next < n) codes.push(await get(`nx${process.pid}-${next++}:x`));
    };
    await Promise.all(Array.from({ length: 8 }, lane));
    console.log(tally(codes));
  }
  agent.destroy();
})();
)JS";

const char kStub[] = R"SH(#!/bin/sh
# Stand-in login check: records its arguments and input, answers from files:
# a credential listed in auth.creds ("<base64> <code>" lines) at once with
# its code, any other after auth.sleep seconds with auth.code. Builtins
# only, but for cat and sleep: the check stays quick on a loaded machine.
d=${0%/*}
echo "$#" > "$d/auth.argc.$$"
cat > "$d/auth.in.$$"
[ -f "$d/auth.hang" ] && exec sleep 30
IFS= read -r in < "$d/auth.in.$$"
if [ -f "$d/auth.creds" ]; then
  while read -r c k; do
    case "$in" in ????"$c"*) exit "$k" ;; esac
  done < "$d/auth.creds"
fi
read -r code < "$d/auth.code"
[ -f "$d/auth.sleep" ] && { read -r p < "$d/auth.sleep"; sleep "$p"; }
exit "$code"
)SH";

// The daemon's side of the loopback protocol: answers every request with
// result 0 and the request itself ("echo": "<code> <data>") and records it.
// While held it reads requests and answers none (a stopped daemon); on
// release it answers those it holds, in order.
class FakeBackend {
public:
    explicit FakeBackend(int port) {
        lfd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = bind(lfd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(lfd_, 4) == 0;
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeBackend() {
        stop_ = true;
        thread_.join();
        close(lfd_);
    }
    bool ok() const { return ok_; }
    void hold(bool on) { hold_ = on; }
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> l(mu_);
        return requests_;
    }

private:
    void serve() {
        int cfd = -1;
        std::string buf;
        std::vector<std::string> held;
        while (!stop_) {
            if (!hold_ && cfd >= 0) {
                for (const auto &r : held) answer(cfd, r);
                held.clear();
            }
            pollfd p{cfd >= 0 ? cfd : lfd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            if (cfd < 0) {
                cfd = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
                continue;
            }
            char tmp[4096];
            ssize_t n = recv(cfd, tmp, sizeof tmp, 0);
            if (n <= 0) {
                close(cfd);
                cfd = -1;
                buf.clear();
                held.clear();
                continue;
            }
            buf.append(tmp, static_cast<size_t>(n));
            while (buf.size() >= 24) {
                size_t len = std::strtoul(buf.substr(14, 10).c_str(), nullptr, 10);
                if (buf.size() < 24 + len) break;
                int code = std::atoi(buf.substr(8, 4).c_str());
                std::string data = buf.substr(24, len);
                buf.erase(0, 24 + len);
                if (code == 0) continue;  // the pid report: no answer
                std::string req = std::to_string(code) + " " + data;
                {
                    std::lock_guard<std::mutex> l(mu_);
                    requests_.push_back(req);
                }
                if (hold_) held.push_back(req);
                else answer(cfd, req);
            }
        }
        if (cfd >= 0) close(cfd);
    }
    static void answer(int cfd, const std::string &req) {
        std::string json = "{\"result\":{\"code\":0,\"message\":\"\"},\"echo\":\"" + req + "\"}";
        char head[16];
        std::snprintf(head, sizeof head, "%010zu\t", json.size() + 11);
        std::string out = head + json;
        send(cfd, out.data(), out.size(), MSG_NOSIGNAL);
    }
    int lfd_ = -1;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<bool> hold_{false};
    std::thread thread_;
    std::mutex mu_;
    std::vector<std::string> requests_;
};

class FrontLogin : public ::testing::Test {
protected:
    void SetUp() override {
        auto r = vtq::test::shell("command -v node");
        if (r.status != 0) GTEST_SKIP() << "node is not installed (nodejs)";
        node_ = r.output.substr(0, r.output.find('\n'));
        tree_.install_program("vtqrsthttp.js");
        tree_.install_program("vtqrstuid");
        tree_.write_file("bin/vtqrstauth", kStub, 0755);
        answer(10);
        http_port_ = vtq::test::free_port();
        rstd_port_ = vtq::test::free_port();
        while (rstd_port_ == http_port_) rstd_port_ = vtq::test::free_port();
        backend_ = std::make_unique<FakeBackend>(rstd_port_);
        ASSERT_TRUE(backend_->ok());
    }
    void TearDown() override { stop_front(); }

    // Starts the front end with these login settings (authto is also the
    // back end's time-out; remember_s the lifetime of a remembered login, -1:
    // the policy's default) and waits until it answers.
    void start_front(int authretry, int refuse_s, int authto = 20, int remember_s = -1) {
        stop_front();
        if (remember_s >= 0)
            tree_.write_config("<rstd><security><loginremember>" + std::to_string(remember_s) +
                               "</loginremember></security></rstd>");
        else
            std::remove(tree_.path("etc/vtq.conf").c_str());
        std::vector<std::string> args = {"node", tree_.path("bin/vtqrsthttp.js"), "0", "INFO", "5000000", tree_.dir(),
                                         "none", "none", std::to_string(http_port_), std::to_string(rstd_port_),
                                         std::to_string(authto), "1", "127.0.0.1", std::to_string(authretry),
                                         std::to_string(refuse_s), "0", "none", "1000000", "rstdope", "2"};
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::string err = tree_.path("work/front.err");
        front_ = fork();
        ASSERT_GE(front_, 0);
        if (front_ == 0) {
            int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (fd >= 0) dup2(fd, 2);
            execv(node_.c_str(), argv.data());
            _exit(127);
        }
        bool up = false;
        for (int i = 0; i < 400 && !up; ++i) {
            up = get("").status != 0;
            if (!up) std::this_thread::sleep_for(50ms);
        }
        ASSERT_TRUE(up) << tree_.read_file("work/front.err");
        // The front end is connected to the back end once a request passes.
        for (int i = 0; i < 100; ++i) {
            if (get(basic("alice", "s3cret")).status == 200) break;
            std::this_thread::sleep_for(50ms);
        }
        clear_runs();
    }
    void stop_front() {
        if (front_ > 0) {
            if (vtq::test::signal_child(front_, SIGKILL)) waitpid(front_, nullptr, 0);
        }
        front_ = -1;
    }
    void answer(int code) { tree_.write_file("bin/auth.code", std::to_string(code) + "\n"); }

    httptest::Answer get(const std::string &auth, const std::string &target = "/api/v1/cluster") {
        return httptest::request(http_port_, "GET", target, auth);
    }
    httptest::Answer get_from(const std::string &source, const std::string &auth,
                              const std::string &target = "/api/v1/cluster") {
        return httptest::request_from(source, http_port_, "GET", target, auth);
    }
    // This user's credential is answered at once with its own code.
    void answer_cred(const std::string &user, const std::string &pw, int code) {
        creds_ += httptest::base64(user + ":" + pw) + " " + std::to_string(code) + "\n";
        tree_.write_file("bin/auth.creds", creds_);
    }
    httptest::Answer post(const std::string &auth, const std::string &target = "/api/v1/cluster/stop") {
        return httptest::request(http_port_, "POST", target, auth);
    }

    // The stand-in check's runs: their standard input, in no order.
    std::vector<std::string> runs() {
        std::vector<std::string> out;
        DIR *d = opendir(tree_.path("bin").c_str());
        for (dirent *e; d != nullptr && (e = readdir(d)) != nullptr;) {
            std::string n = e->d_name;
            if (n.rfind("auth.in.", 0) == 0) out.push_back(tree_.read_file("bin/" + n));
        }
        if (d != nullptr) closedir(d);
        return out;
    }
    std::vector<std::string> argcs() {
        std::vector<std::string> out;
        DIR *d = opendir(tree_.path("bin").c_str());
        for (dirent *e; d != nullptr && (e = readdir(d)) != nullptr;) {
            std::string n = e->d_name;
            if (n.rfind("auth.argc.", 0) == 0) out.push_back(tree_.read_file("bin/" + n));
        }
        if (d != nullptr) closedir(d);
        return out;
    }
    // kClient run as uid 65534 with these items; its output lines.
    std::vector<std::string> as_nobody(const std::vector<std::string> &items) {
        std::string rel;
        auto p = start_as_nobody(items, &rel);
        EXPECT_EQ(p->wait_status(std::chrono::seconds(240)), 0) << tree_.read_file("work/client.err");
        return lines_of(rel);
    }
    // The same, left running; its output in the tree's file *rel.
    std::unique_ptr<vtq::test::Process> start_as_nobody(const std::vector<std::string> &items, std::string *rel) {
        *rel = "work/client." + std::to_string(runs_of_client_++);
        vtq::test::ProcessOptions po;
        po.argv = {node_, "-e", kClient, std::to_string(http_port_)};
        po.argv.insert(po.argv.end(), items.begin(), items.end());
        po.out = tree_.path(*rel);
        po.err = tree_.path("work/client.err");
        po.uid = 65534;
        return std::make_unique<vtq::test::Process>(po);
    }
    std::vector<std::string> lines_of(const std::string &rel) {
        std::vector<std::string> lines;
        std::istringstream in(tree_.read_file(rel));
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }
    void clear_runs() {
        DIR *d = opendir(tree_.path("bin").c_str());
        std::vector<std::string> gone;
        for (dirent *e; d != nullptr && (e = readdir(d)) != nullptr;) {
            std::string n = e->d_name;
            if (n.rfind("auth.in.", 0) == 0 || n.rfind("auth.argc.", 0) == 0) gone.push_back(n);
        }
        if (d != nullptr) closedir(d);
        for (const auto &n : gone) std::remove(tree_.path("bin/" + n).c_str());
    }

    InstallTree tree_;
    std::unique_ptr<FakeBackend> backend_;
    int http_port_ = 0, rstd_port_ = 0;
    pid_t front_ = -1;
    int runs_of_client_ = 0;
    std::string node_;
    std::string creds_;
};

TEST_F(FrontLogin, TheCheckDecidesEveryRequest) {
    start_front(0, 0, 20, 0);  // no refusal, nothing remembered: every case stands alone
    const std::string alice = basic("alice", "s3cret");
    struct Case {
        int code;      // the check's exit code
        int get, post;  // the answers
    } cases[] = {
        {10, 200, 200}, {12, 200, 200}, {11, 200, 403},
        {90, 401, 401}, {91, 401, 401}, {99, 401, 401},
        {7, 503, 503},  // not an answer of the check: nothing is served
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("exit " + std::to_string(c.code));
        answer(c.code);
        clear_runs();
        size_t before = backend_->requests().size();
        auto g = get(alice);
        EXPECT_EQ(g.status, c.get) << g.body;
        auto p = post(alice);
        EXPECT_EQ(p.status, c.post) << p.body;
        if (c.get == 401) {
            EXPECT_EQ(g.headers["www-authenticate"], "Basic realm=\"cluster REST API\", charset=\"UTF-8\"");
        }
        // What reached the back end: the served requests only.
        std::vector<std::string> want;
        if (c.get == 200) want.push_back("1001 ");
        if (c.post == 200) want.push_back("1003 ");
        auto reqs = backend_->requests();
        EXPECT_EQ(std::vector<std::string>(reqs.begin() + static_cast<long>(before), reqs.end()), want);
        // One check per request, no arguments, the documented framing.
        auto in = runs();
        ASSERT_EQ(in.size(), 2u);
        for (const auto &i : in) EXPECT_EQ(i, "0016YWxpY2U6czNjcmV0127.0.0.1\n");
        for (const auto &a : argcs()) EXPECT_EQ(a, "0\n");
    }

    // Requests that are refused without a check.
    answer(10);
    clear_runs();
    struct NoCheck {
        std::string name, auth;
        int status;
    } nochecks[] = {
        {"no credentials", "", 401},
        {"another scheme", "Bearer " + httptest::base64("alice:s3cret"), 401},
        {"not Base64", "Basic al!ce", 401},
        {"longer than four digits", "Basic " + std::string(10000, 'A'), 401},
    };
    for (const auto &c : nochecks) {
        SCOPED_TRACE(c.name);
        auto a = get(c.auth);
        EXPECT_EQ(a.status, c.status) << a.body;
        EXPECT_NE(a.headers["www-authenticate"], "");
    }
    EXPECT_TRUE(runs().empty());

    // A check that cannot run, or gives no answer in time, serves nothing.
    std::remove(tree_.path("bin/vtqrstauth").c_str());
    EXPECT_EQ(get(alice).status, 503);
    tree_.write_file("bin/vtqrstauth", kStub, 0755);
    start_front(0, 0, 1, 0);
    tree_.write_file("bin/auth.hang", "");
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(get(alice).status, 503);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s) << "the check is bounded by the HTTP time-out";
}

TEST_F(FrontLogin, GuessesFromManyAddressesCountAgainstTheUserAlone) {
    const auto names = account_names();
    if (names.size() < 2) GTEST_SKIP() << "fewer than two accounts in /etc/passwd";
    const std::string alice = names[0], bob = names[1];
    start_front(3, 300);
    const size_t served = backend_->requests().size();
    const std::string wrong = basic(alice, "guess");
    answer(90);
    answer_cred(bob, "bobs-pw", 10);
    tree_.write_file("bin/auth.sleep", "0.5\n");
    // Eight guesses at once, each from an address of its own: three are
    // checked, the rest refused unchecked, as from one address.
    std::vector<int> statuses(8);
    std::vector<std::thread> ts;
    for (size_t i = 0; i < statuses.size(); ++i)
        ts.emplace_back([&, i] { statuses[i] = get_from("127.0.0." + std::to_string(2 + i), wrong).status; });
    for (auto &t : ts) t.join();
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 401), 3);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 429), 5);
    EXPECT_EQ(runs().size(), 3u);
    // Then the user is refused from any address, even with good credentials,
    // without a check, with the time left.
    answer_cred(alice, "s3cret", 10);
    for (const std::string source : {"127.0.0.1", "127.0.0.2", "127.0.0.77"}) {
        SCOPED_TRACE(source);
        auto a = get_from(source, basic(alice, "s3cret"));
        EXPECT_EQ(a.status, 429);
        int left = std::atoi(a.headers["retry-after"].c_str());
        EXPECT_GT(left, 290);
        EXPECT_LE(left, 300);
    }
    EXPECT_EQ(runs().size(), 3u);
    EXPECT_EQ(backend_->requests().size(), served) << "nothing reached the back end";
    // Another user of the very same addresses is not refused for them.
    for (const std::string source : {"127.0.0.1", "127.0.0.2", "127.0.0.9"}) {
        SCOPED_TRACE(source);
        EXPECT_EQ(get_from(source, basic(bob, "bobs-pw")).status, 200);
    }
    // The same name written "user@domain" or "domain\user" is the same user.
    clear_runs();
    EXPECT_EQ(get(basic(alice + "@corp", "s3cret")).status, 429);
    EXPECT_EQ(get(basic("corp\\" + alice, "s3cret")).status, 429);
    EXPECT_TRUE(runs().empty());
}

// Failed logins count per user name and the client's uid: a local user
// (uid 65534) that guesses root's password until refused refuses itself for
// root, never root, whose good login from the same address is served; a
// flood of 16,500 made-up names from that uid (more names than the front
// end keeps counts for) shares one count, runs hardly a check and does not
// lift the refusal before its time.
TEST_F(FrontLogin, GuessesOfALocalUserRefuseThatUserForTheNameNotTheNameItself) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client of another uid";
    const auto names = account_names();
    if (names.size() < 2 || names[0] != "root") GTEST_SKIP() << "no root and other account in /etc/passwd";
    const std::string other = names[1];
    const int kRefuse = 120;
    start_front(3, kRefuse);
    answer(90);
    answer_cred("root", "root-pw", 10);
    answer_cred(other, "other-pw", 10);
    const size_t served = backend_->requests().size();
    clear_runs();
    // Five wrong guesses for root: three checked, then refused.
    EXPECT_EQ(as_nobody({"root:g1", "root:g2", "root:g3", "root:g4", "root:g5"}),
              (std::vector<std::string>{"401", "401", "401", "429", "429"}));
    EXPECT_EQ(runs().size(), 3u);
    // uid 65534 is refused for root even with root's password, and is
    // served for another name; root itself is served from the same address.
    EXPECT_EQ(as_nobody({"root:root-pw", other + ":other-pw"}), (std::vector<std::string>{"429", "200"}));
    auto a = get(basic("root", "root-pw"));
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(backend_->requests().size(), served + 2) << "root's and the other name's requests reached the back end";
    // The flood: made-up names share uid 65534's one count, refused after
    // three checks; the rest answered 429 without a check.
    clear_runs();
    const auto flood_at = std::chrono::steady_clock::now();
    auto flood = as_nobody({"*16500"});
    EXPECT_EQ(flood, (std::vector<std::string>{"401=3 429=16497"}));
    EXPECT_EQ(runs().size(), 3u) << "a made-up name is no count of its own";
    // Still refused for root, for the time left of its refusal.
    const auto flood_took = std::chrono::steady_clock::now() - flood_at;
    if (flood_took < std::chrono::seconds(kRefuse - 10)) {
        EXPECT_EQ(as_nobody({"root:root-pw"}), (std::vector<std::string>{"429"})) << "the flood lifted the refusal";
    }
    a = get(basic("root", "root-pw"));
    EXPECT_EQ(a.status, 200) << a.body;
    // The log names the uid that was refused, not the user alone.
    std::string err = tree_.read_file("work/front.err");
    EXPECT_NE(err.find("user \"root\" for uid 65534 refused for 120 s"), std::string::npos) << err;
}

// Guesses sent on connections closed at once: by the time the front end
// takes such a connection, the client's socket is closing or a time-wait
// entry already (which the kernel shows with uid 0). The client can read no
// answer: its requests are neither checked nor counted, for root or for a
// client of unknown uid. The front end is held stopped while the client
// sends and closes, so that it takes every connection after the close.
TEST_F(FrontLogin, GuessesOnConnectionsClosedAtOnceAreNeverChecked) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client of another uid";
    const auto names = account_names();
    if (names.empty() || names[0] != "root") GTEST_SKIP() << "no root account in /etc/passwd";
    start_front(3, 120);
    answer(90);
    answer_cred("root", "root-pw", 10);
    ASSERT_TRUE(vtq::test::signal_child(front_, SIGSTOP));
    bool stopped = false;
    for (int i = 0; i < 400 && !stopped; ++i) {
        stopped = vtq::test::process_state(front_) == 'T';
        if (!stopped) std::this_thread::sleep_for(10ms);
    }
    as_nobody({"!root:c1", "!root:c2", "!root:c3", "!root:c4"});
    // A closed client's socket becomes a time-wait entry once its FIN is
    // acknowledged (a delayed ACK: well within a second).
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(vtq::test::signal_child(front_, SIGCONT));
    ASSERT_TRUE(stopped) << "the front end did not stop";
    // The front end has taken them all once a later request is answered.
    auto a = get(basic("root", "root-pw"));
    EXPECT_EQ(a.status, 200) << "guesses of uid 65534 refused root itself: " << a.body;
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(runs().size(), 1u) << "only root's own login was checked";
    std::string err = tree_.read_file("work/front.err");
    EXPECT_EQ(err.find("login failed for user \"root\""), std::string::npos) << err;
}

// However uid 65534 connects (plainly, from an IPv6 socket to the
// IPv4-mapped address, or shutting down its writing side after the
// request), its guesses of one name are one count, its own: authretry checks
// in all, then 429, and root's login is served. A client of uid 65534 is
// never counted as one of unknown uid.
TEST_F(FrontLogin, EveryWayOfConnectingSpendsTheOneCountOfItsUid) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client of another uid";
    const auto names = account_names();
    if (names.empty() || names[0] != "root") GTEST_SKIP() << "no root account in /etc/passwd";
    int v6 = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (v6 < 0) GTEST_SKIP() << "no IPv6 sockets";
    close(v6);
    start_front(3, 120, 20, 0);
    answer(90);
    answer_cred("root", "root-pw", 10);
    clear_runs();
    // The half-closed requests first: the front end closes such a connection
    // without an answer, and a check it started counts all the same.
    auto out = as_nobody({"~root:h1", "~root:h2", "~root:h3", "~root:h4", "6root:m1", "6root:m2", "6root:m3",
                          "6root:m4", "root:p1", "root:p2", "6root:m5"});
    ASSERT_EQ(out.size(), 11u);
    const size_t checked = runs().size();
    EXPECT_EQ(checked, 3u) << "one count of three for every way of connecting";
    // Whatever the half-closed ones spent, the rest of the count went to the
    // first readable guesses, and every later one is refused unchecked.
    std::vector<std::string> tail(out.begin() + 4, out.end());
    const size_t readable_checked = static_cast<size_t>(std::count(tail.begin(), tail.end(), "401"));
    EXPECT_LE(readable_checked, 3u);
    EXPECT_EQ(tail.back(), "429");
    EXPECT_EQ(tail[tail.size() - 2], "429");
    EXPECT_EQ(std::count(tail.begin(), tail.end(), "401") + std::count(tail.begin(), tail.end(), "429"),
              static_cast<long>(tail.size()));
    auto a = get(basic("root", "root-pw"));
    EXPECT_EQ(a.status, 200) << a.body;
    std::string err = tree_.read_file("work/front.err");
    EXPECT_NE(err.find("user \"root\" for uid 65534 refused for 120 s"), std::string::npos) << err;
    EXPECT_EQ(err.find("unknown uid"), std::string::npos) << err;
}

// The queue toward the back end: a client that pipelines past its share on
// one connection is answered 503 for the rest, while another client's
// requests wait and are all served. The back end is held while they queue.
TEST_F(FrontLogin, APipeliningClientGets503PastItsShareWhileAnotherClientsRequestsAreServed) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client of another uid";
    start_front(0, 0, 30, 30);
    const std::string cred = "alice:s3cret";
    answer(10);
    // alice's login is remembered: the pipelined requests need no check.
    EXPECT_EQ(as_nobody({cred}), (std::vector<std::string>{"200"}));
    EXPECT_EQ(get(basic("bob", "bobs-pw")).status, 200);
    backend_->hold(true);
    std::string rel;
    auto piper = start_as_nobody({"|200:" + cred}, &rel);
    // Its requests have filled its share once the front end says so.
    bool full = false;
    for (int i = 0; i < 300 && !full; ++i) {
        full = tree_.read_file("work/front.err").find("of one client wait for the back end") != std::string::npos;
        if (!full) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(full) << tree_.read_file("work/front.err");
    std::vector<int> statuses(5);
    std::vector<std::thread> ts;
    for (size_t i = 0; i < statuses.size(); ++i)
        ts.emplace_back([&, i] { statuses[i] = get(basic("bob", "bobs-pw")).status; });
    std::this_thread::sleep_for(300ms);
    backend_->hold(false);
    for (auto &t : ts) t.join();
    EXPECT_EQ(statuses, std::vector<int>(5, 200));
    EXPECT_EQ(piper->wait_status(std::chrono::seconds(60)), 0);
    auto counts = lines_of(rel);
    ASSERT_EQ(counts.size(), 1u);
    int ok = 0, busy = 0;
    std::sscanf(counts[0].c_str(), "200=%d 503=%d", &ok, &busy);
    EXPECT_EQ(ok + busy, 200) << counts[0];
    EXPECT_GT(busy, 100) << counts[0];
    EXPECT_GE(ok, 1) << counts[0];
}

// The lines that name who failed a login and who is refused go to the front
// end's standard error (vtqrstd's); each carries its local time in the form
// of the system's logs, so an operator can tell when a guess was made. The
// zone is set five hours off UTC, so a time written in UTC shows.
TEST_F(FrontLogin, TheLinesNamingWhoFailedCarryTheirLocalTime) {
    const auto names = account_names();
    if (names.empty()) GTEST_SKIP() << "no account in /etc/passwd";
    setenv("TZ", "XST+5", 1);  // the front end inherits it
    tzset();
    start_front(2, 300, 20, 0);
    answer(90);
    const time_t before = time(nullptr);
    EXPECT_EQ(get(basic(names[0], "guess1")).status, 401);
    EXPECT_EQ(get(basic(names[0], "guess2")).status, 401);
    EXPECT_EQ(get(basic(names[0], "guess3")).status, 429);
    const time_t after = time(nullptr);
    const std::string err = tree_.read_file("work/front.err");
    const std::regex line("^([0-9]{4})/([0-9]{2})/([0-9]{2}) ([0-9]{2}):([0-9]{2}):([0-9]{2})\\.[0-9]{3} "
                          "vtqrsthttp\\.js\\[" + std::to_string(front_) + "\\]: (.*)$");
    int failed = 0, refused = 0;
    std::istringstream in(err);
    for (std::string l; std::getline(in, l);) {
        const bool names_who = l.find("login failed for user \"" + names[0] + "\"") != std::string::npos ||
                               l.find("refused for 300 s after 2 failed logins") != std::string::npos;
        if (!names_who) continue;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, line)) << l;
        struct tm tm {};
        tm.tm_year = std::stoi(m[1]) - 1900;
        tm.tm_mon = std::stoi(m[2]) - 1;
        tm.tm_mday = std::stoi(m[3]);
        tm.tm_hour = std::stoi(m[4]);
        tm.tm_min = std::stoi(m[5]);
        tm.tm_sec = std::stoi(m[6]);
        tm.tm_isdst = -1;
        const time_t at = mktime(&tm);
        EXPECT_GE(at, before) << l;
        EXPECT_LE(at, after) << l;
        if (m[7].str().rfind("login failed for user", 0) == 0) ++failed;
        else ++refused;
    }
    EXPECT_EQ(failed, 2) << err;
    EXPECT_EQ(refused, 1) << err;
}

TEST_F(FrontLogin, WrongCredentialFloodLeavesGoodLoginsServed) {
    const auto names = account_names();
    if (names.empty()) GTEST_SKIP() << "no account in /etc/passwd";
    const std::string bob = names[0];
    // Every login checked and no refusal: the made-up names of one uid share
    // one count, which the refusal would close after three; without it the
    // queue alone carries the flood, and its order shows.
    start_front(0, 0, 60, 0);
    const auto started = std::chrono::steady_clock::now();
    auto get_bob = [&] {
        return httptest::request(http_port_, "GET", "/api/v1/cluster", basic(bob, "bobs-pw"), 90s);
    };
    answer(90);
    answer_cred(bob, "bobs-pw", 10);
    tree_.write_file("bin/auth.sleep", "0.6\n");
    // 100 requests with made-up names from ten addresses, all at once: more
    // than the checks take in a while (each 0.6 s), more than waited at once
    // before.
    const int kFlood = 100;
    std::atomic<int> flood_done{0};
    std::vector<std::thread> flood;
    for (int i = 0; i < kFlood; ++i)
        flood.emplace_back([&, i] {
            get_from("127.0.1." + std::to_string(1 + i % 10), basic("flood" + std::to_string(i), "x"));
            ++flood_done;
        });
    std::this_thread::sleep_for(300ms);
    // A first login of bob from another address is served in the flood.
    auto a = get_bob();
    EXPECT_EQ(a.status, 200) << a.body;
    // Then, bob being known, even a flood from bob's own address does not
    // keep him waiting: six logins, all served.
    std::vector<std::thread> same;
    for (int i = 0; i < 30; ++i)
        same.emplace_back([&, i] { get(basic("same" + std::to_string(i), "x")); });
    std::this_thread::sleep_for(200ms);
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        a = get_bob();
        EXPECT_EQ(a.status, 200) << a.body;
    }
    EXPECT_LT(flood_done.load(), kFlood) << "the flood was over before the good logins";
    // Failure lines are rate-limited: a burst of ten a minute, then a count.
    std::string err = tree_.read_file("work/front.err");
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - started);
    stop_front();  // the flood's requests end with it
    for (auto &t : flood) t.join();
    for (auto &t : same) t.join();
    size_t lines = 0;
    for (size_t at = 0; (at = err.find("login failed f", at)) != std::string::npos; ++at) ++lines;
    EXPECT_GT(lines, 0u) << err;
    EXPECT_LE(lines, 10u * static_cast<size_t>(1 + minutes.count())) << err;
}

TEST_F(FrontLogin, AStoppedBackEndGivesEveryRequest503AtItsDeadline) {
    const auto kDeadline = 2s;
    start_front(0, 0, 2);
    const std::string alice = basic("alice", "s3cret");
    const size_t before = backend_->requests().size();
    backend_->hold(true);
    // Ten requests 200 ms apart: the first reaches the back end, the others
    // wait behind it. Each is answered 503 at its own deadline.
    struct Sent {
        std::chrono::steady_clock::duration took;
        int status = 0;
    };
    std::vector<Sent> sent(10);
    std::vector<std::thread> ts;
    for (size_t i = 0; i < sent.size(); ++i) {
        ts.emplace_back([&, i] {
            auto t0 = std::chrono::steady_clock::now();
            sent[i].status = get(alice, "/api/v1/servers/status?name=s" + std::to_string(i)).status;
            sent[i].took = std::chrono::steady_clock::now() - t0;
        });
        std::this_thread::sleep_for(200ms);
    }
    for (auto &t : ts) t.join();
    for (size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sent[i].status, 503);
        EXPECT_GE(sent[i].took, kDeadline - 100ms);
        EXPECT_LE(sent[i].took, kDeadline + 1s);
    }
    // Only the first was written to the back end; the ones whose deadline
    // passed in the queue never are, now or after it answers again.
    backend_->hold(false);
    auto a = get(alice, "/api/v1/servers/status?name=after");
    bool served = a.status == 200;
    for (int i = 0; i < 40 && !served; ++i) {
        std::this_thread::sleep_for(100ms);
        a = get(alice, "/api/v1/servers/status?name=after");
        served = a.status == 200;
    }
    ASSERT_TRUE(served) << a.status << " " << a.body;
    EXPECT_NE(a.body.find("\"echo\":\"1101 after\""), std::string::npos) << "the reply of the request itself: " << a.body;
    auto reqs = backend_->requests();
    std::vector<std::string> got(reqs.begin() + static_cast<long>(before), reqs.end());
    got.erase(std::unique(got.begin(), got.end()), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"1101 s0", "1101 after"})) << tree_.read_file("work/front.err");
}

TEST_F(FrontLogin, AVerifiedLoginIsRememberedForItsLifetimeAndDroppedByAFailure) {
    start_front(3, 300, 20, 5);
    const std::string alice = basic("alice", "s3cret");
    answer(10);
    answer_cred("bob", "bobs-pw", 11);
    // The first request of a login is checked, the next ones are not.
    clear_runs();
    get_from("127.0.0.5", alice);
    ASSERT_EQ(runs().size(), 1u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(get_from("127.0.0.5", alice).status, 200);
    EXPECT_EQ(runs().size(), 1u) << "a remembered login is served without a check";
    // Another address, or another password, is another login: checked.
    EXPECT_EQ(get_from("127.0.0.6", alice).status, 200);
    EXPECT_EQ(runs().size(), 2u);
    // A wrong password is never served from memory, and its failure drops
    // every remembered login of the user at once.
    answer_cred("alice", "wrong", 90);
    EXPECT_EQ(get_from("127.0.0.5", basic("alice", "wrong")).status, 401);
    EXPECT_EQ(runs().size(), 3u);
    EXPECT_EQ(get_from("127.0.0.5", alice).status, 200);
    EXPECT_EQ(get_from("127.0.0.6", alice).status, 200);
    EXPECT_EQ(runs().size(), 5u) << "both of alice's logins checked again";
    // The permission is remembered with the login: a reader's operation is
    // refused from memory too.
    EXPECT_EQ(get(basic("bob", "bobs-pw")).status, 200);
    const size_t after_bob = runs().size();
    EXPECT_EQ(post(basic("bob", "bobs-pw")).status, 403);
    EXPECT_EQ(runs().size(), after_bob);
    // Past its lifetime the login is checked again.
    clear_runs();
    std::this_thread::sleep_for(5200ms);
    EXPECT_EQ(get_from("127.0.0.5", alice).status, 200);
    EXPECT_EQ(runs().size(), 1u) << "an expired login is checked again";
    // The lifetime 0 checks every request.
    start_front(3, 300, 20, 0);
    clear_runs();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(get(alice).status, 200);
    EXPECT_EQ(runs().size(), 3u);
    // Nothing of the credential is in the front end's log.
    std::string err = tree_.read_file("work/front.err");
    EXPECT_EQ(err.find("s3cret"), std::string::npos) << err;
    EXPECT_EQ(err.find(httptest::base64("alice:s3cret")), std::string::npos) << err;
}

}  // namespace
