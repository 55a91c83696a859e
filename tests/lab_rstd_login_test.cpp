// Logins through the REST front end on a one-server lab: vtqrstd on s1
// launches the real Node.js front end, which checks every request's HTTP
// Basic credentials with vtqrstauth. The accounts exist only inside the lab
// (vtqlab account): the back end, its front end and the login check run in
// the lab's mount namespace with the lab's account files; the machine knows
// none of these users. Requests are plain HTTP/1.1 written by the test.
#include <pwd.h>

#include <algorithm>
#include <sstream>

#include "vtq_testhttp.h"
#include "lab_rstd.h"
#include "lab_rstd_login.h"
#include "vtq_testaccounts.h"

namespace {

using namespace lab_rstd;
using httptest::base64;
using Clock = std::chrono::steady_clock;

const std::string kOpePw = "Ope-lab:pass 1";  // a colon and a blank inside
const std::string kRefPw = "Ref-lab-pass2";
const int kRetry = 2;
const int kRefuseSec = 4;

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
                                             // the check's and the back end's limit
                                             "set /root/rstd/communication/http/timeout 30\n");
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
    std::string ops() { return file_text(lab_ + "/s1/work/apicl/operations.log"); }
    // Every text the lab's programs wrote to their logs.
    std::string all_logs() {
        std::string out;
        for (const auto &e : fs::directory_iterator(lab_ + "/s1/log")) out += file_text(e.path());
        return out;
    }
};

// One lab for all of it: its set-up is most of the cost.
TEST_F(LabRstdLogin, EveryRequestIsCheckedWithTheLabsAccountsAndFailuresRefuseTheAddress) {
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

    // The refusal comes last (it is for the whole address, and every client
    // of the loopback address is 127.0.0.1): kRetry failures in a row.
    for (int i = 0; i < kRetry; ++i) {
        a = get("/api/v1/cluster", basic("labop", "wrong-" + std::to_string(i)));
        ASSERT_EQ(a.status, 401) << a.body;
    }
    // Refused now, even with good credentials, and without a check.
    auto refused_at = Clock::now();
    a = get("/api/v1/cluster", basic("labop", kOpePw));
    EXPECT_EQ(a.status, 429) << a.body;
    int retry_after = std::atoi(a.headers["retry-after"].c_str());
    EXPECT_GE(retry_after, 1);
    EXPECT_LE(retry_after, kRefuseSec);
    EXPECT_EQ(post("/api/v1/cluster/ratio/reset", basic("labop", kOpePw)).status, 429);
    EXPECT_EQ(get("/api/v1/cluster", "").status, 429);
    EXPECT_EQ(ops(), calls) << "a refused address operates nothing";

    // Still refused half-way through the refusal time, served again once it
    // has passed.
    std::this_thread::sleep_until(refused_at + std::chrono::seconds(kRefuseSec / 2));
    EXPECT_EQ(get("/api/v1/cluster", basic("labop", kOpePw)).status, 429);
    std::this_thread::sleep_until(refused_at + std::chrono::seconds(kRefuseSec));
    bool served = false;
    for (int i = 0; i < 40 && !served; ++i) {
        a = get("/api/v1/cluster", basic("labop", kOpePw));
        served = a.status == 200;
        if (!served) {
            ASSERT_EQ(a.status, 429) << a.body;
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    }
    EXPECT_TRUE(served) << "still refused " << kRefuseSec << " s later";
    EXPECT_LT(Clock::now() - refused_at, std::chrono::seconds(kRefuseSec + 5));
}

}  // namespace
