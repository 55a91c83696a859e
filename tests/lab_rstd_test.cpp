// vtqrstd's read-only requests answered end to end on lab clusters of
// several shapes: loopback request -> vtqrstd -> the information base server
// of its own server (and through it the others) -> JSON, parsed strictly.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>

#include "lab_rstd.h"
#include "lab_rstd_login.h"

namespace {

using namespace lab_rstd;
using jsontest::Value;

std::vector<std::string> names(const Value &list) {
    std::vector<std::string> v;
    for (const auto &e : list.arr) v.push_back(e["name"].str);
    return v;
}
using Names = std::vector<std::string>;

// Three servers; g1 with r1 (values of its own on s2), r2 and r3; g2
// without resources; a monitor in a simulated failure on s1.
class LabRstdFull : public LabRstdBase {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the lab needs root for its namespaces";
        make_rstd_lab("vtqlabrstd", std::string(
            "cluster c1\nserver s1\nserver s2\nserver s3\n"
            "group g1\ngroup g2\n"
            "resource g1 exec r1\nresource g1 fip r2\nresource g1 exec r3\n"
            "monitor userw m1\nmonitor ipw m2\n"
            "set /root/resource/exec@r1/paramnum 1\n"
            "set /root/resource/exec@r1/param1/name start\n"
            "set /root/resource/exec@r1/param1/type 0\n"
            "set /root/resource/exec@r1/param1/size 64\n"
            "set /root/resource/exec@r1/param1/path parameters/start\n"
            "set /root/resource/exec@r1/parameters/start start.sh\n"
            "set /root/resource/exec@r1/server@s2/parameters/start start-s2.sh\n"
            "set /root/resource/exec@r1/param1/display 1\n") +
            group_keys("g1") + group_keys("g2") + resource_keys("exec", "r1") + resource_keys("fip", "r2") +
            resource_keys("exec", "r3") + monitor_keys("userw", "m1") + monitor_keys("ipw", "m2"));
        if (HasFatalFailure()) return;
        all_online();
        for (const char *s : {"s1", "s2", "s3"}) shm(s, "set node waitstat 1");
        shm("s2", "set group g1 state 1");
        shm("s1", "set group g1 state 2");
        shm("s3", "set group g1 state 2");
        for (const char *s : {"s1", "s2", "s3"}) shm(s, "set group g2 state 2");
        shm("s2", "set rsc r1 state 1");
        shm("s2", "set rsc r2 state 1");
        shm("s1", "set mon m1 state 0");
        shm("s1", "set mon m2 state 0");
        shm("s1", "set mon m2 simu 1");
        for (const char *s : {"s1", "s2", "s3"}) start(s);
        if (HasFatalFailure()) return;
        start_rstd();
    }
};

TEST_F(LabRstdFull, EveryReadOnlyRequestAnswersTheCluster) {
    Value j = ask(1001);
    ASSERT_EQ(code_of(j), 0) << last_ << rstd_errors();
    EXPECT_EQ(j["cluster"]["name"].str, "c1");
    EXPECT_EQ(j["cluster"]["status"].str, "Normal");

    j = ask(1008, "ignored");
    ASSERT_EQ(code_of(j), 0) << last_ << rstd_errors();
    EXPECT_EQ(j["cluster"]["toratio"].kind, Value::Number);

    j = ask(1101);
    ASSERT_EQ(code_of(j), 0) << last_ << rstd_errors();
    EXPECT_EQ(names(j["servers"]), (Names{"s1", "s2", "s3"}));
    for (const auto &s : j["servers"].arr) EXPECT_EQ(s["status"].str, "Online") << last_;
    j = ask(1101, "s2");
    ASSERT_EQ(j["servers"].size(), 1u) << last_;
    EXPECT_EQ(j["servers"][0]["name"].str, "s2");
    j = ask(1101, "nosuch");
    EXPECT_EQ(code_of(j), 17) << last_;
    EXPECT_EQ(j["servers"][0]["name"].str, "");
    EXPECT_EQ(names(ask(1102, "name")["servers"]), (Names{"s1", "s2", "s3"}));

    j = ask(1201);
    ASSERT_EQ(code_of(j), 0) << last_ << rstd_errors();
    ASSERT_EQ(names(j["groups"]), (Names{"g1", "g2"}));
    EXPECT_EQ(j["groups"][0]["status"].str, "Online");
    EXPECT_EQ(j["groups"][0]["current"].str, "s2");
    EXPECT_EQ(names(j["groups"][0]["resources"]), (Names{"r1", "r2", "r3"}));
    EXPECT_EQ(j["groups"][1]["current"].str, "None");
    EXPECT_EQ(j["groups"][1]["resources"].size(), 0u);
    EXPECT_EQ(names(ask(1202)["groups"]), (Names{"g1", "g2"}));

    j = ask(1206);
    ASSERT_EQ(code_of(j), 0) << last_ << rstd_errors();
    EXPECT_EQ(names(j["groups"][0]["resources"]), (Names{"r1", "r2", "r3"}));
    EXPECT_EQ(ask(1206, "g2")["groups"][0]["resources"].size(), 0u) << last_;
    j = ask(1206, "g9");
    EXPECT_EQ(code_of(j), 17) << last_;
    EXPECT_EQ(j.size(), 1u);

    j = ask(1301);
    ASSERT_EQ(code_of(j), 0) << last_ << rstd_errors();
    ASSERT_EQ(names(j["resources"]), (Names{"r1", "r2", "r3"}));
    EXPECT_EQ(j["resources"][0]["type"].str, "exec");
    EXPECT_EQ(j["resources"][0]["current"].str, "s2");
    EXPECT_EQ(j["resources"][0]["group"].str, "g1");
    EXPECT_EQ(j["resources"][1]["type"].str, "fip");
    EXPECT_EQ(j["resources"][2]["current"].str, "None");
    j = ask(1301, "r3");
    ASSERT_EQ(code_of(j), 0) << last_ << rstd_errors();
    EXPECT_EQ(names(j["resources"]), (Names{"r3"}));
    // A selection name with a quote and a backslash finds nothing and the
    // answer stays valid JSON.
    EXPECT_EQ(code_of(ask(1301, "r\"\\")), 17) << last_;
    j = ask(1301, "nosuch");
    EXPECT_EQ(code_of(j), 17) << last_;
    EXPECT_EQ(j["resources"][0]["group"].str, "");
    EXPECT_EQ(names(ask(1302)["resources"]), (Names{"r1", "r2", "r3"}));

    // The simulated failure of m2 on s1 shows on the monitor and on s1.
    j = ask(1401);
    ASSERT_EQ(code_of(j), 0) << last_ << rstd_errors();
    ASSERT_EQ(names(j["monitors"]), (Names{"m1", "m2"}));
    EXPECT_EQ(j["monitors"][0]["type"].str, "userw");
    EXPECT_EQ(names(j["monitors"][0]["servers"]), (Names{"s1", "s2", "s3"}));
    EXPECT_EQ(j["monitors"][0]["servers"][0]["status"].str, "Normal");
    EXPECT_NE(j["monitors"][1]["status"].str.find(" (Dummy Failure)"), std::string::npos) << last_;
    EXPECT_EQ(j["monitors"][1]["servers"][0]["status"].str, "Normal (Dummy Failure)") << last_;
    j = ask(1401, "m1");
    EXPECT_EQ(names(j["monitors"]), (Names{"m1"})) << last_;
    EXPECT_EQ(names(ask(1402)["monitors"]), (Names{"m1", "m2"}));

    // r1's per-server values on s2 were gathered as a set of their own.
    auto log = rstd_log();
    EXPECT_NE(log.find("apicl_rscvals_get(") , std::string::npos);
    EXPECT_NE(log.find("r1/s2) success."), std::string::npos);
}

TEST_F(LabRstdFull, MetricsComeFromTheTelemetryFolder) {
    // No records yet: an empty list; no applied time: 24.
    Value j = ask(5001);
    ASSERT_EQ(code_of(j), 0) << last_ << rstd_errors();
    EXPECT_EQ(j["groups"].size(), 0u);
    EXPECT_EQ(code_of(ask(5101)), 24) << last_;

    std::string telem = lab_ + "/s1/work/telem/";
    fs::create_directories(telem);
    std::ofstream(telem + "grp_uptime") << "g1\ts2\t90061\ng\"\\\\2\tNone\t59\n";
    std::ofstream(telem + "applytime") << "2026/12/17 09:00:00\n";
    j = ask(5001);
    ASSERT_EQ(code_of(j), 0) << last_ << rstd_errors();
    ASSERT_EQ(names(j["groups"]), (Names{"g1", "g\"\\2"}));
    EXPECT_EQ(j["groups"][0]["current"].str, "s2");
    const Value &u = j["groups"][0]["uptime"];
    EXPECT_EQ(u["days"].num, 1);
    EXPECT_EQ(u["hours"].num, 1);
    EXPECT_EQ(u["minutes"].num, 1);
    EXPECT_EQ(u["seconds"].num, 1);
    j = ask(5001, "g\"\\2");
    ASSERT_EQ(code_of(j), 0) << last_ << rstd_errors();
    EXPECT_EQ(names(j["groups"]), (Names{"g\"\\2"}));
    EXPECT_EQ(j["groups"][0]["uptime"]["seconds"].num, 59);
    EXPECT_EQ(code_of(ask(5001, "g9")), 24) << last_;
    j = ask(5101);
    ASSERT_EQ(code_of(j), 0) << last_ << rstd_errors();
    EXPECT_EQ(j["config"]["last-applied-date"].str, "2026/12/17 09:00:00");
}

// Three servers, two of them running: no groups, no monitors.
class LabRstdSmall : public LabRstdBase {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the lab needs root for its namespaces";
        make_rstd_lab("vtqlabrstds", "cluster c2\nserver s1\nserver s2\nserver s3\n");
        if (HasFatalFailure()) return;
        for (const char *on_ : {"s1", "s2"})
            for (const char *s : {"s1", "s2"}) shm(on_, std::string("set server ") + s + " state 1");
        shm("s1", "set node waitstat 1");
        shm("s2", "set node waitstat 1");
        start("s1");
        start("s2");
        if (HasFatalFailure()) return;
        start_rstd();
    }
};

TEST_F(LabRstdSmall, TwoServersOnlineAndNoGroups) {
    Value j = ask(1101);
    ASSERT_EQ(code_of(j), 0) << last_ << rstd_errors();
    ASSERT_EQ(names(j["servers"]), (Names{"s1", "s2", "s3"}));
    EXPECT_EQ(j["servers"][0]["status"].str, "Online");
    EXPECT_EQ(j["servers"][1]["status"].str, "Online");
    EXPECT_NE(j["servers"][2]["status"].str, "Online");
    for (int req : {1201, 1202, 1206, 1301, 1302, 1401, 1402}) {
        j = ask(req);
        ASSERT_EQ(code_of(j), 0) << req << " " << last_;
    }
    EXPECT_EQ(ask(1202)["groups"].size(), 0u);
    EXPECT_EQ(ask(1302)["resources"].size(), 0u);
    EXPECT_EQ(ask(1402)["monitors"].size(), 0u);
    EXPECT_EQ(ask(1206)["groups"][0]["resources"].size(), 0u);
}

TEST_F(LabRstdSmall, LostInformationBaseConnectionAnswers23AndTheNextRequestReconnects) {
    ASSERT_EQ(code_of(ask(1001)), 0) << last_ << rstd_log();
    kill_daemon("s1");
    Value j = ask(1201);
    EXPECT_EQ(code_of(j), 23) << last_;
    EXPECT_EQ(j["groups"][0]["name"].str, "");
    EXPECT_EQ(code_of(ask(5101)), 23) << last_;  // set-up failures come first
    start("s1");
    j = ask(1001);
    EXPECT_EQ(code_of(j), 0) << last_;
    EXPECT_EQ(j["cluster"]["name"].str, "c2");
    EXPECT_NE(rstd_log().find("api ret(23) is inf connection closed."), std::string::npos);
}

// A process whose parent is `parent` (the first found), 0 when none.
pid_t child_of(pid_t parent) {
    std::error_code ec;
    for (const auto &e : fs::directory_iterator("/proc", ec)) {
        const std::string n = e.path().filename().string();
        if (n.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat = file_text("/proc/" + n + "/stat");
        auto rp = stat.rfind(')');
        if (rp == std::string::npos) continue;
        std::istringstream in(stat.substr(rp + 2));
        std::string state;
        long ppid = 0;
        in >> state >> ppid;
        if (ppid == parent) return static_cast<pid_t>(std::atol(n.c_str()));
    }
    return 0;
}

// Gone, or a zombie left to whoever took the orphan.
bool ended(pid_t pid) {
    std::string stat = file_text("/proc/" + std::to_string(pid) + "/stat");
    auto rp = stat.rfind(')');
    return rp == std::string::npos || (rp + 2 < stat.size() && stat[rp + 2] == 'Z');
}

// However the daemon ends, its front end ends with it: nothing keeps the
// port or hangs its clients afterwards.
TEST_F(LabRstdSmall, FrontEndEndsWithTheDaemon) {
    for (int sig : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGKILL");
        if (!rstd_run_) {
            ASSERT_NO_FATAL_FAILURE(start_rstd());
        }
        const pid_t daemon = rstd_run_->program_pid();
        ASSERT_GT(daemon, 0);
        pid_t front = 0;
        ASSERT_TRUE(eventually([&] { return (front = child_of(daemon)) > 0; }));
        client_.close();
        ASSERT_TRUE(vtq::test::signal_child(daemon, sig));
        const int st = rstd_run_->wait_status(std::chrono::seconds(30));
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 128 + sig) << st;
        rstd_run_.reset();
        EXPECT_TRUE(eventually([&] { return ended(front); })) << "front end " << front << " left running";
    }
}

}  // namespace

namespace {

// The road a REST client takes: HTTP to the Node.js front end with a login
// of an account that exists only in the lab, the loopback protocol to
// vtqrstd, the information base server, and back as JSON.
class LabRstdHttp : public LabRstdBase {
protected:
    void SetUp() override {
        prepare();
        if (IsSkipped() || HasFatalFailure()) return;
        start_rstd("s1", true);
    }
    // The lab, the account and its servers' daemons; vtqrstd not yet.
    void prepare() {
        if (geteuid() != 0) GTEST_SKIP() << "the lab needs root for its namespaces";
        if (vtq::test::shell("command -v node && command -v curl").status != 0)
            GTEST_SKIP() << "node or curl is not installed (nodejs, curl)";
        std::string why;
        if (!vtq::test::AccountFiles::available(&why)) GTEST_SKIP() << why;
        make_rstd_lab("vtqlabrstdh", "cluster c3\nserver s1\nserver s2\ngroup g1\nresource g1 fip f1\n" +
                                         group_keys("g1") + resource_keys("fip", "f1") + lab_login::login_keys());
        if (HasFatalFailure()) return;
        ASSERT_EQ(lab_login::add_account(lab_, "labuser", "lab-user-pass", {lab_login::kRefGroup}), "");
        // curl takes the credentials from a file, not from its command line.
        std::ofstream(base_ + "/curl.conf") << "user = \"labuser:lab-user-pass\"\n";
        fs::permissions(base_ + "/curl.conf", fs::perms::owner_read | fs::perms::owner_write);
        for (const char *on_ : {"s1", "s2"}) {
            for (const char *s : {"s1", "s2"}) shm(on_, std::string("set server ") + s + " state 1");
            shm(on_, "set node waitstat 1");
        }
        shm("s1", "set group g1 state 1");
        shm("s1", "set rsc f1 state 1");
        start("s1");
        start("s2");
    }
    vtq::test::CommandResult curl(const std::string &path) {
        return vtq::test::shell("curl -sf --max-time 20 -K " + base_ + "/curl.conf http://127.0.0.1:" +
                                std::to_string(http_port_) + path);
    }
};

TEST_F(LabRstdHttp, StatusAsJsonOverHttpFromTheFrontEnd) {
    std::string url = "http://127.0.0.1:" + std::to_string(http_port_);
    vtq::test::CommandResult r;
    ASSERT_TRUE(eventually([&] {
        r = vtq::test::shell("curl -sf --max-time 20 -K " + base_ + "/curl.conf " + url + "/api/v1/groups/status");
        return r.status == 0;
    })) << r.output << rstd_errors();
    Value j = jsontest::parse(r.output);
    ASSERT_EQ(code_of(j), 0) << r.output;
    ASSERT_EQ(names(j["groups"]), (Names{"g1"}));
    EXPECT_EQ(j["groups"][0]["current"].str, "s1");
    EXPECT_EQ(names(j["groups"][0]["resources"]), (Names{"f1"}));
    r = vtq::test::shell("curl -sf --max-time 20 -K " + base_ + "/curl.conf '" + url + "/api/v1/resources/status?name=f1'");
    j = jsontest::parse(r.output);
    ASSERT_EQ(code_of(j), 0) << r.output;
    EXPECT_EQ(j["resources"][0]["type"].str, "fip");
    EXPECT_EQ(j["resources"][0]["status"].str, "Online");
}

}  // namespace

namespace {

// An unprivileged user listens on the HTTP port before vtqrstd starts. The
// daemon does not take it for its front end: it names the holder (uid,
// pid) in an error line, never connects to it and launches nothing while
// it holds the port; once the holder has gone, the daemon launches its own
// front end, which serves the client's login. The squatter gets no
// connection and no byte of any request, so no credential.
class LabRstdHttpSquat : public LabRstdHttp {
protected:
    void SetUp() override { prepare(); }
};

TEST_F(LabRstdHttpSquat, AListenerOfAnotherUserOnTheHttpPortGetsNoRequestAndTheFrontEndFollowsIt) {
    vtq::test::PortSquatter squat;
    ASSERT_TRUE(squat.start(http_port_)) << squat.error();
    ASSERT_NO_FATAL_FAILURE(start_rstd("s1", true));
    const pid_t daemon = rstd_run_->program_pid();
    const std::string held = "  http port(" + std::to_string(http_port_) +
                             ") is held by a process that is not the front end(uid:" + std::to_string(squat.uid()) +
                             " pid:" + std::to_string(squat.pid()) + " address:127.0.0.1)";
    EXPECT_TRUE(eventually([&] { return rstd_log().find(held) != std::string::npos; })) << rstd_log();
    EXPECT_NE(rstd_errors().find(held), std::string::npos) << "an ERROR line";
    // a few connect intervals (1 s here) with the port held
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(child_of(daemon), 0) << "a front end was launched while the port was held";

    squat.stop();
    EXPECT_EQ(squat.contacts(), "") << "what reached the squatter";
    vtq::test::CommandResult r;
    ASSERT_TRUE(eventually([&] { return (r = curl("/api/v1/groups/status")).status == 0; }))
        << r.output << rstd_errors();
    Value j = jsontest::parse(r.output);
    ASSERT_EQ(code_of(j), 0) << r.output;
    EXPECT_EQ(names(j["groups"]), (Names{"g1"}));
    EXPECT_NE(rstd_log().find("  http port(" + std::to_string(http_port_) + ") is free; the front end is launched."),
              std::string::npos);
    const pid_t front = child_of(daemon);
    EXPECT_GT(front, 0) << "the front end is the daemon's own child";
}

}  // namespace
