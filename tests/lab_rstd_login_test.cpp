// Logins through the REST front end on a one-server lab: vtqrstd on s1
// launches the real Node.js front end, which checks every request's HTTP
// Basic credentials with vtqrstauth. The accounts exist only inside the lab
// (vtqlab account): the back end, its front end and the login check run in
// the lab's mount namespace with the lab's account files; the machine knows
// none of these users. Requests are plain HTTP/1.1 written by the test,
// from 127.0.0.1 or from other loopback addresses.
#include <pwd.h>

#include <algorithm>
#include <atomic>
#include <sstream>

#include "vtq_testhttp.h"
#include "lab_rstd.h"
#include "lab_rstd_login.h"
#include "vtq_testaccounts.h"
#include "vtq_testproc.h"
#include "vtq_testsignal.h"

namespace {

using namespace lab_rstd;
using httptest::base64;
using Clock = std::chrono::steady_clock;

const std::string kOpePw = "Ope-lab:pass 1";  // a colon and a blank inside
const std::string kRefPw = "Ref-lab-pass2";
const int kRetry = 2;
const int kRefuseSec = 4;
const int kTimeoutSec = 30;  // the HTTP time-out: the deadline of every request

using HttpAnswer = httptest::Answer;
using httptest::basic;

HttpAnswer http(int port, const std::string &method, const std::string &target, const std::string &auth) {
    return httptest::request(port, method, target, auth);
}

class LabRstdLogin : public LabRstdBase {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the lab needs root for its namespaces";
        std::string why;
        if (!vtq::test::AccountFiles::available(&why)) GTEST_SKIP() << why;
        if (vtq::test::shell("command -v node").status != 0) GTEST_SKIP() << "node is not installed (nodejs)";
        make_rstd_lab("vtqlabrstdlogin", "cluster c1\nserver s1\ngroup g1\nresource g1 fip f1\n" + group_keys("g1") +
                                             resource_keys("fip", "f1") +
                                             lab_login::login_keys(kRetry, kRefuseSec) +
                                             "set /root/rstd/communication/http/timeout " +
                                             std::to_string(kTimeoutSec) + "\n");
        if (HasFatalFailure()) return;
        shm("s1", "set server s1 state 1");
        shm("s1", "set node waitstat 1");
        shm("s1", "set group g1 state 1");
        shm("s1", "set rsc f1 state 1");
        ASSERT_EQ(lab_login::add_account(lab_, "labop", kOpePw, {lab_login::kOpeGroup}), "");
        ASSERT_EQ(lab_login::add_account(lab_, "labref", kRefPw, {lab_login::kRefGroup}), "");
        start("s1");
        if (HasFatalFailure()) return;
        start_rstd("s1", true);
        if (HasFatalFailure()) return;
        // The front end is up once it answers at all.
        ASSERT_TRUE(eventually([&] { return get("/api/v1/pid", "").status != 0; })) << rstd_errors();
    }
    HttpAnswer get(const std::string &target, const std::string &auth) { return http(http_port_, "GET", target, auth); }
    HttpAnswer post(const std::string &target, const std::string &auth) {
        return http(http_port_, "POST", target, auth);
    }
    HttpAnswer get_from(const std::string &source, const std::string &target, const std::string &auth) {
        return httptest::request_from(source, http_port_, "GET", target, auth);
    }
    std::string ops() { return file_text(lab_ + "/s1/work/apicl/operations.log"); }
    // Every text the lab's programs wrote to their logs.
    std::string all_logs() {
        std::string out;
        for (const auto &e : fs::directory_iterator(lab_ + "/s1/log")) out += file_text(e.path());
        return out;
    }
};

// One lab for all of it: its set-up is most of the cost.
TEST_F(LabRstdLogin, EveryRequestIsCheckedWithTheLabsAccountsFailuresRefuseTheUserAndEveryWaitEnds) {
    // The machine itself has no such user: the account lives in the lab only.
    EXPECT_EQ(getpwnam("labop"), nullptr);

    // Good credentials: the answer of the back end.
    HttpAnswer a = get("/api/v1/groups/status", basic("labop", kOpePw));
    ASSERT_EQ(a.status, 200) << a.body << rstd_errors();
    jsontest::Value j = jsontest::parse(a.body);
    EXPECT_EQ(code_of(j), 0) << a.body;
    EXPECT_EQ(j["groups"][0]["name"].str, "g1");
    EXPECT_EQ(j["groups"][0]["current"].str, "s1");

    // No credentials, another scheme, a wrong password, an unknown user: 401
    // with the challenge, and nothing of the back end's answer.
    struct Refused {
        std::string name, auth;
    } refused[] = {
        {"no credentials", ""},
        {"another scheme", "Bearer " + base64("labop:" + kOpePw)},
        {"wrong password", basic("labop", "Ope-lab:pass 2")},
        {"unknown user", basic("nosuchlabuser", kOpePw)},
    };
    for (size_t i = 0; i < std::size(refused); ++i) {
        const auto &c = refused[i];
        SCOPED_TRACE(c.name);
        a = get("/api/v1/groups/status", c.auth);
        EXPECT_EQ(a.status, 401) << a.body;
        EXPECT_EQ(a.headers["www-authenticate"].rfind("Basic realm=", 0), 0u) << a.headers["www-authenticate"];
        EXPECT_EQ(a.body.find("\"groups\""), std::string::npos) << a.body;
        // A served login clears the failures: this case alone never reaches
        // the refusal of kRetry failures in a row.
        EXPECT_EQ(get("/api/v1/cluster", basic("labop", kOpePw)).status, 200);
    }

    // The reference user reads, and is refused every operation with 403
    // before the back end sees it; the operation user's reaches the library.
    a = get("/api/v1/cluster", basic("labref", kRefPw));
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(code_of(jsontest::parse(a.body)), 0) << a.body;
    a = post("/api/v1/cluster/ratio/reset", basic("labref", kRefPw));
    EXPECT_EQ(a.status, 403) << a.body;
    a = post("/api/v1/cluster/ratio/reset", basic("labop", kOpePw));
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body, "{\"result\":{\"code\":0,\"message\":\"\"}}");
    ASSERT_TRUE(eventually([&] { return !ops().empty(); })) << rstd_errors();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::string calls = ops();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), '\n'), 1) << calls;
    EXPECT_NE(calls.find("apiclw_allto_extend(\"s1\", 1, 0)"), std::string::npos) << calls;

    // The passwords were never written to a log or an output.
    std::string logs = all_logs();
    for (const std::string &pw : {kOpePw, kRefPw, std::string("Ope-lab:pass 2")})
        EXPECT_EQ(logs.find(pw), std::string::npos) << "a password in the logs";
    EXPECT_NE(file_text(lab_ + "/s1/log/rstauth.log"), "") << "vtqrstauth ran and traced";

    // Failed logins count against the user name, whatever the address they
    // come from: one wrong guess from each of eight loopback addresses, and
    // the user is refused after kRetry of them.
    std::vector<int> guesses;
    auto refused_at = Clock::now();
    for (int i = 0; i < 8; ++i) {
        a = get_from("127.0.0." + std::to_string(10 + i), "/api/v1/cluster",
                     basic("labop", "wrong-" + std::to_string(i)));
        guesses.push_back(a.status);
        if (i == kRetry - 1) refused_at = Clock::now();
    }
    std::vector<int> want(8, 429);
    std::fill(want.begin(), want.begin() + kRetry, 401);
    EXPECT_EQ(guesses, want);
    // Refused now from every address, even with good credentials, without a
    // check, for the whole refusal time.
    a = get("/api/v1/cluster", basic("labop", kOpePw));
    EXPECT_EQ(a.status, 429) << a.body;
    int retry_after = std::atoi(a.headers["retry-after"].c_str());
    EXPECT_GE(retry_after, kRefuseSec - 2);
    EXPECT_LE(retry_after, kRefuseSec);
    EXPECT_EQ(post("/api/v1/cluster/ratio/reset", basic("labop", kOpePw)).status, 429);
    EXPECT_EQ(get_from("127.0.0.99", "/api/v1/cluster", basic("labop", kOpePw)).status, 429);
    EXPECT_EQ(ops(), calls) << "a refused user operates nothing";
    // Another user of an address that guessed is served: one user's
    // failures never lock out another's logins.
    EXPECT_EQ(get_from("127.0.0.10", "/api/v1/cluster", basic("labref", kRefPw)).status, 200);

    // Served again once the refusal time has passed.
    std::this_thread::sleep_until(refused_at + std::chrono::seconds(kRefuseSec));
    bool served = false;
    auto sent_at = Clock::now();
    for (int i = 0; i < 40 && !served; ++i) {
        sent_at = Clock::now();
        a = get("/api/v1/cluster", basic("labop", kOpePw));
        served = a.status == 200;
        if (!served) {
            ASSERT_EQ(a.status, 429) << a.body;
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    }
    EXPECT_TRUE(served) << "still refused " << kRefuseSec << " s later";
    EXPECT_LT(sent_at - refused_at, std::chrono::seconds(kRefuseSec + 5)) << "the refusal outlasted its time";

    // Failures count per user name and the client's uid: a local user
    // (uid 65534, curl run as that user) that guesses labop's password is
    // refused for labop after kRetry guesses; labop's own login from root,
    // from the same address, is served.
    {
        vtq::test::ProcessOptions po;
        po.argv = {"curl", "-s", "--max-time", "20", "-u", "labop:guess-65534", "-w", "%{http_code}\n"};
        for (int i = 0; i < kRetry + 2; ++i)
            po.argv.insert(po.argv.end(), {"-o", "/dev/null", "http://127.0.0.1:" + std::to_string(http_port_) +
                                                                 "/api/v1/cluster"});
        po.out = base_ + "/nobody.out";
        po.err = base_ + "/nobody.err";
        po.uid = 65534;
        vtq::test::Process p(po);
        ASSERT_EQ(p.wait_status(std::chrono::seconds(120)), 0) << file_text(base_ + "/nobody.err");
        std::string want;
        for (int i = 0; i < kRetry + 2; ++i) want += i < kRetry ? "401\n" : "429\n";
        EXPECT_EQ(file_text(base_ + "/nobody.out"), want);
        a = get("/api/v1/cluster", basic("labop", kOpePw));
        EXPECT_EQ(a.status, 200) << a.body;
    }

    // A flood of wrong credentials: 100 clients on ten addresses, each
    // sending made-up names one after the other, more than the checks can
    // keep up with. Good logins from 127.0.0.1 are served all along.
    std::atomic<bool> flooding{true};
    std::atomic<int> flood_answers{0};
    std::vector<std::thread> flood;
    for (int c = 0; c < 100; ++c)
        flood.emplace_back([&, c] {
            for (int n = 0; flooding; ++n) {
                get_from("127.0.1." + std::to_string(1 + c % 10), "/api/v1/cluster",
                         basic("flood" + std::to_string(c) + "-" + std::to_string(n), "x"));
                ++flood_answers;
            }
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (const auto &[user, pw] : {std::pair{"labref", kRefPw}, std::pair{"labop", kOpePw}}) {
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(std::string(user) + " " + std::to_string(i));
            a = get("/api/v1/cluster", basic(user, pw));
            EXPECT_EQ(a.status, 200) << a.body;
        }
    }
    // The flood was real: its requests keep being answered (401, 503).
    EXPECT_TRUE(eventually([&] { return flood_answers >= 20; })) << flood_answers;
    flooding = false;
    for (auto &t : flood) t.join();

    // A stopped vtqrstd: every request is answered 503 within the HTTP
    // time-out and a second of its arrival, whether it waits for the daemon's
    // reply or behind it; once the daemon runs again, requests are served.
    pid_t rstd = rstd_run_->program_pid();
    ASSERT_GT(rstd, 0);
    ASSERT_TRUE(vtq::test::signal_child(rstd, SIGSTOP));
    struct Sent {
        Clock::duration took{};
        int status = 0;
    };
    std::vector<Sent> sent(10);
    std::vector<std::thread> ts;
    for (size_t i = 0; i < sent.size(); ++i) {
        ts.emplace_back([&, i] {
            auto t0 = Clock::now();
            sent[i].status = httptest::request(http_port_, "GET", "/api/v1/cluster", basic("labref", kRefPw),
                                               std::chrono::seconds(kTimeoutSec + 10))
                                 .status;
            sent[i].took = Clock::now() - t0;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    for (auto &t : ts) t.join();
    EXPECT_TRUE(vtq::test::signal_child(rstd, SIGCONT));
    for (size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sent[i].status, 503);
        EXPECT_GE(sent[i].took, std::chrono::seconds(kTimeoutSec) - std::chrono::milliseconds(200));
        EXPECT_LE(sent[i].took, std::chrono::seconds(kTimeoutSec + 1));
    }
    EXPECT_TRUE(eventually([&] { return get("/api/v1/cluster", basic("labref", kRefPw)).status == 200; }))
        << rstd_errors();
}

}  // namespace
