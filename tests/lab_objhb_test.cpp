// The object-storage heartbeat agent on two and three lab servers over one
// storage folder, each agent started by vtqlab as its parent would. The
// statuses are read from each server's own node table; the moments of the
// decisions from the agents' logs, against the objects' modification times.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "vtq_testlab.h"
#include "vtq_testtree.h"
#include "vtq_testsignal.h"

namespace fs = std::filesystem;

namespace {

const std::string kBin = VTQ_BIN_DIR;

std::pair<int, std::string> sh(const std::string &cmd) {
    auto r = vtq::test::shell(cmd, vtq::test::kSlowCommandLimit);
    return {r.status, r.output};
}

std::string slurp(const std::string &path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// Wall-clock seconds of a log line "YYYY/MM/DD HH:MM:SS.mmm ..." (local time).
double line_time(const std::string &line) {
    struct tm tm {};
    int ms = 0;
    if (sscanf(line.c_str(), "%d/%d/%d %d:%d:%d.%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
               &tm.tm_sec, &ms) != 7)
        return -1;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    tm.tm_isdst = -1;
    return static_cast<double>(mktime(&tm)) + ms / 1000.0;
}

// Time of the first log line holding `what`; -1 when none.
double first_line_time(const std::string &log, const std::string &what) {
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line))
        if (line.find(what) != std::string::npos) return line_time(line);
    return -1;
}

// Time of the last log line holding `what`; -1 when none.
double last_line_time(const std::string &log, const std::string &what) {
    std::istringstream in(log);
    std::string line;
    double t = -1;
    while (std::getline(in, line))
        if (line.find(what) != std::string::npos) t = line_time(line);
    return t;
}

class LabObjhb : public ::testing::Test {
protected:
    void TearDown() override {
        for (auto &[server, run] : agents_) run->stop(SIGTERM);
        agents_.clear();
        testlab_.destroy();
    }
    // A lab of the given servers; o1 is used on all of them, o2 on none
    // unless `extra` (settings added at the end) says otherwise.
    void make(const std::string &servers, int hbto, const std::string &extra = "") {
        if (geteuid() != 0) GTEST_SKIP() << "the lab needs root for its namespaces";
        ASSERT_TRUE(testlab_.prepare("vtqobjhb"));
        base_ = testlab_.base();
        lab_ = testlab_.dir();
        store_ = base_ + "/store";
        std::string desc = "cluster c\n";
        std::istringstream in(servers);
        std::string s;
        while (in >> s) {
            desc += "server " + s + "\nset /root/server@" + s + "/device@400/info 1\n";
            names_.push_back(s);
        }
        desc += "heartbeat objhb o1\nheartbeat objhb o2\n"
                "set /root/cluster/heartbeat/timeout " + std::to_string(hbto) + "\n"
                "set /root/cluster/delaywarn/heartbeat 80\n"
                "set /root/objhb/log/level 8\n";
        for (const char *r : {"o1", "o2"}) {
            std::string k = std::string("set /root/heartbeat/objhb@") + r;
            desc += k + "/platform folder\n" + k + "/storage/folder " + store_ + "\n" + k +
                    "/storage/interval 1000\n" + k + "/storage/timeout 8000\n";
        }
        desc += "set /root/heartbeat/objhb@o1/device 400\nset /root/heartbeat/objhb@o2/device 401\n";
        desc += extra;
        ASSERT_TRUE(testlab_.create(desc)) << testlab_.error();
    }
    std::pair<int, std::string> on(const std::string &server, const std::string &cmd) {
        auto r = testlab_.exec(server, cmd);
        return {r.status, r.output};
    }
    std::string get(const std::string &server, const std::string &what) {
        std::string v = on(server, "vtqshm get " + what).second;
        while (!v.empty() && v.back() == '\n') v.pop_back();
        return v;
    }
    void start(const std::string &server) {
        vtq::test::LabRunOptions opt;
        opt.ready_signal = SIGUSR2;
        opt.ready_timeout = 60;
        auto run = std::make_unique<vtq::test::LabRun>();
        bool up = run->start(testlab_, server, {"vtqobjhb"}, opt);
        std::string out = run->output();
        if (up) agents_[server] = std::move(run);
        ASSERT_TRUE(up) << "vtqobjhb did not come up on " << server << ": " << out << log(server);
    }
    // The parent's start signal: from now on the agent writes its heartbeat.
    void go(const std::string &server) { agents_.at(server)->signal(SIGUSR2); }
    int stop(const std::string &server) {
        auto it = agents_.find(server);
        if (it == agents_.end()) return -1;
        int rc = it->second->stop(SIGUSR1, std::chrono::seconds(60));
        agents_.erase(it);
        return rc;
    }
    std::string log(const std::string &server) { return slurp(lab_ + "/" + server + "/log/objhb.log"); }
    std::string events(const std::string &server) { return slurp(lab_ + "/" + server + "/log/event.log"); }
    // Waits (generously) until server's table shows `want` for `what`.
    bool wait_for(const std::string &server, const std::string &what, const std::string &want, int seconds = 90) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end) {
            if (get(server, what) == want) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return false;
    }
    bool wait_until(const std::function<bool()> &cond, int seconds = 90) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end) {
            if (cond()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return false;
    }
    void set_switch(const std::string &server, const std::string &cmd, const std::string &text) {
        std::ofstream(store_ + "/switches/" + server + "." + cmd) << text;
    }
    void clear_switch(const std::string &server, const std::string &cmd) {
        fs::remove(store_ + "/switches/" + server + "." + cmd);
    }
    time_t mtime(const std::string &object) {
        struct stat st {};
        if (stat((store_ + "/objects/o1/" + object).c_str(), &st) != 0) return -1;
        return st.st_mtim.tv_sec;
    }
    vtq::test::TestLab testlab_;
    std::string base_, lab_, store_;
    std::vector<std::string> names_;
    std::map<std::string, std::unique_ptr<vtq::test::LabRun>> agents_;
};

TEST_F(LabObjhb, ThreeServersAliveSomeNoneTimeOutRatioAndAlerts) {
    const int hbto = 5000;
    ASSERT_NO_FATAL_FAILURE(make("s1 s2 s3", hbto));
    for (auto &s : names_) ASSERT_NO_FATAL_FAILURE(start(s));
    // a clean start: every server down until proven alive, the resource not
    // yet known; the unused resource is 15 everywhere
    EXPECT_EQ(get("s1", "hb o1 sv 1"), "2");
    EXPECT_EQ(get("s1", "hb o1 state"), "9");
    for (auto &s : names_) {
        for (const char *id : {"0", "1", "2"}) EXPECT_EQ(get(s, std::string("hb o2 sv ") + id), "15") << s << id;
        EXPECT_EQ(get(s, "hb o2 state"), "15") << s;
    }
    EXPECT_FALSE(fs::exists(store_ + "/objects/o1/s1.heartbeat"));  // nothing written before the start signal
    for (auto &s : names_) go(s);

    // all alive: 0 on every server
    for (auto &s : names_) {
        ASSERT_TRUE(wait_for(s, "hb o1 state", "0")) << s << log(s);
        for (const char *id : {"0", "1", "2"}) EXPECT_EQ(get(s, std::string("hb o1 sv ") + id), "1") << s << id;
    }

    // s3 stops writing: down on s1 one time-out after its last write, the
    // resource some alive (3); up again once it writes again
    set_switch("s3", "put", "fail\n");
    ASSERT_TRUE(wait_for("s1", "hb o1 sv 2", "2")) << log("s1");
    EXPECT_TRUE(wait_for("s1", "hb o1 state", "3", 10));
    time_t last = mtime("s3.heartbeat");
    double down = last_line_time(log("s1"), "o1: srvstat set (svid=2, stat=0x2, force=0)");
    ASSERT_GT(down, 0);
    EXPECT_GE(down, last + hbto / 1000.0 - 0.2) << "down before the time-out";
    clear_switch("s3", "put");
    ASSERT_TRUE(wait_for("s1", "hb o1 sv 2", "1")) << log("s1");
    ASSERT_TRUE(wait_for("s1", "hb o1 state", "0"));
    // s3's own failing writes: one alert for the run of failures
    EXPECT_EQ(count_of(events("s3"), "objhb 1: Object storage heartbeat o1: command put failed"), 1u) << events("s3");
    EXPECT_GE(count_of(log("s3"), "o1: command execution failure (cmd=put"), 2u);

    // s1 cannot list: nothing changes for it any more, every server falls to
    // down (none alive, 4); the repeated failures raise one alert, a success
    // clears the suppression and the next failure alerts again
    set_switch("s1", "list", "fail\n");
    ASSERT_TRUE(wait_for("s1", "hb o1 state", "4")) << log("s1");
    for (const char *id : {"0", "1", "2"}) EXPECT_EQ(get("s1", std::string("hb o1 sv ") + id), "2") << id;
    EXPECT_GE(count_of(log("s1"), "o1: command execution failure (cmd=list"), 3u);
    EXPECT_EQ(count_of(events("s1"), "objhb 1: Object storage heartbeat o1: command list failed"), 1u);
    clear_switch("s1", "list");
    ASSERT_TRUE(wait_until([&] { return log("s1").find("Suppressed alerts cleared (rsc=o1, cmd=list)") != std::string::npos; }));
    ASSERT_TRUE(wait_for("s1", "hb o1 state", "0")) << log("s1");
    set_switch("s1", "list", "fail\n");
    ASSERT_TRUE(wait_until([&] { return count_of(events("s1"), "command list failed") == 2; }));
    clear_switch("s1", "list");
    ASSERT_TRUE(wait_for("s1", "hb o1 state", "0")) << log("s1");

    // ratio 2 on s1: s2 stays alive there until twice the time-out after its
    // last write
    ASSERT_EQ(on("s1", "vtqshm set cluster ratio 2").first, 0);
    set_switch("s2", "put", "fail\n");
    ASSERT_TRUE(wait_for("s1", "hb o1 sv 1", "2")) << log("s1");
    last = mtime("s2.heartbeat");
    down = last_line_time(log("s1"), "o1: srvstat set (svid=1, stat=0x2, force=0)");
    EXPECT_GE(down, last + 2 * hbto / 1000.0 - 0.2) << "down before twice the time-out";
    clear_switch("s2", "put");

    for (auto &s : names_) EXPECT_EQ(stop(s), 0) << s;
    std::string l1 = log("s1");
    EXPECT_NE(l1.find("hostname=s1"), std::string::npos);
    EXPECT_NE(l1.find("o1: NORMAL mode"), std::string::npos);
    EXPECT_NE(l1.find("o2: (unused)"), std::string::npos);
    EXPECT_NE(l1.find("downnotify : NO"), std::string::npos);
    EXPECT_FALSE(fs::exists(store_ + "/objects/o1/s1.downnotify"));
}

TEST_F(LabObjhb, DownNotificationMarksAServerDownAtOnceAndRestartClearsIt) {
    // a time-out far longer than the test waits: a down seen here comes from
    // the down-notification object
    ASSERT_NO_FATAL_FAILURE(make("s1 s2", 120000));
    for (auto &s : names_) ASSERT_NO_FATAL_FAILURE(start(s));
    for (auto &s : names_) go(s);
    ASSERT_TRUE(wait_for("s1", "hb o1 state", "0")) << log("s1");
    ASSERT_TRUE(wait_for("s2", "hb o1 state", "0")) << log("s2");

    ASSERT_EQ(on("s2", "vtqshm downnotify on").first, 0);
    EXPECT_EQ(stop("s2"), 0);
    EXPECT_NE(log("s2").find("downnotify : YES"), std::string::npos);
    ASSERT_TRUE(fs::exists(store_ + "/objects/o1/s2.downnotify"));
    EXPECT_GE(mtime("s2.downnotify"), mtime("s2.heartbeat"));
    ASSERT_TRUE(wait_for("s1", "hb o1 sv 1", "2", 60)) << log("s1");
    EXPECT_TRUE(wait_for("s1", "hb o1 state", "3", 10));

    // s2 again: its own down-notification object goes when it comes online,
    // and its fresh writes make it alive again on s1
    ASSERT_EQ(on("s2", "vtqshm downnotify off").first, 0);
    ASSERT_NO_FATAL_FAILURE(start("s2"));
    EXPECT_FALSE(fs::exists(store_ + "/objects/o1/s2.downnotify"));
    go("s2");
    ASSERT_TRUE(wait_for("s1", "hb o1 sv 1", "1", 60)) << log("s1");
    EXPECT_TRUE(wait_for("s1", "hb o1 state", "0", 10));
    EXPECT_EQ(stop("s2"), 0);
    EXPECT_EQ(stop("s1"), 0);
}

TEST_F(LabObjhb, StorageNotUsableFailsTheStartResumeKeepsPublishedStatuses) {
    ASSERT_NO_FATAL_FAILURE(make("s1 s2", 6000));
    // a storage folder that cannot be made: no cloud handle, no start, no
    // readiness; the parent sees 231
    std::ofstream(store_) << "not a folder";
    auto [rc, out] = sh(kBin + "/vtqlab run " + lab_ + " s1 -- vtqobjhb");
    EXPECT_EQ(rc, 231) << out;
    std::string l = log("s1");
    EXPECT_NE(l.find("o1: vtqcloud_objhb_create_handle(folder) failed"), std::string::npos) << l;
    EXPECT_NE(l.find("Logging stop"), std::string::npos);  // the start-up undid itself
    fs::remove(store_);

    // the cluster runs already: the statuses published before are taken
    // over, nothing is written at going online; without any object change
    // the servers fall to down one time-out later
    ASSERT_EQ(on("s1", "vtqshm set node waitstat 1").first, 0);
    ASSERT_EQ(on("s1", "vtqshm set hb o1 sv 0 1").first, 0);
    ASSERT_EQ(on("s1", "vtqshm set hb o1 sv 1 1").first, 0);
    ASSERT_EQ(on("s1", "vtqshm set hb o1 state 0").first, 0);
    ASSERT_NO_FATAL_FAILURE(start("s1"));
    EXPECT_EQ(get("s1", "hb o1 sv 1"), "1");
    EXPECT_EQ(get("s1", "hb o1 state"), "0");
    EXPECT_NE(log("s1").find("o1: RESUME mode"), std::string::npos);
    ASSERT_TRUE(wait_for("s1", "hb o1 state", "4")) << log("s1");
    EXPECT_EQ(get("s1", "hb o1 sv 0"), "2");
    EXPECT_EQ(get("s1", "hb o1 sv 1"), "2");

    // a listing that takes 80% of the time-out or more (but less than it)
    // is slow: alert 3 with its run time
    set_switch("s1", "list", "slow 5000\n");
    ASSERT_TRUE(wait_until([&] { return events("s1").find("objhb 3: Object storage heartbeat o1: command list was slow") != std::string::npos; }))
        << log("s1");
    EXPECT_NE(log("s1").find("o1: command execution delay (cmd=list, elapsed="), std::string::npos);
    clear_switch("s1", "list");
    // a second start signal changes nothing
    go("s1");
    go("s1");
    EXPECT_EQ(stop("s1"), 0);
    EXPECT_EQ(log("s1").find("objhb_send_start() failed"), std::string::npos);
}

TEST_F(LabObjhb, OneChangeAfterTheFirstPassProvesAServerAlive) {
    // s1 alone runs an agent; s2's objects are not there yet. The first pass
    // after going online (brought by s1's own writes) settles s2's pair, so
    // the first change of s2's heartbeat object seen after it is enough.
    const int hbto = 20000;
    ASSERT_NO_FATAL_FAILURE(make("s1 s2", hbto));
    ASSERT_NO_FATAL_FAILURE(start("s1"));
    EXPECT_EQ(get("s1", "hb o1 sv 1"), "2");
    go("s1");
    ASSERT_TRUE(wait_for("s1", "hb o1 sv 0", "1")) << log("s1");
    // a pass has run: s2, never seen, is still down as written at going online
    EXPECT_EQ(get("s1", "hb o1 sv 1"), "2");
    EXPECT_EQ(get("s1", "hb o1 state"), "3");

    // one write of s2's heartbeat object, never changed again
    fs::create_directories(store_ + "/objects/o1");
    const std::string obj = store_ + "/objects/o1/s2.heartbeat";
    std::ofstream(obj) << "s2\n";
    time_t t = time(nullptr) - 60;
    struct timespec ts[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, obj.c_str(), ts, 0), 0);
    ASSERT_TRUE(wait_for("s1", "hb o1 sv 1", "1", hbto / 1000 - 5)) << log("s1");
    EXPECT_TRUE(wait_for("s1", "hb o1 state", "0", 10)) << log("s1");
    EXPECT_EQ(mtime("s2.heartbeat"), t) << "s2's object changed once";
    // its first sighting is no late heartbeat: there was no change before it
    EXPECT_EQ(log("s1").find("o1 s2: hb object update delay"), std::string::npos) << log("s1");
    EXPECT_EQ(stop("s1"), 0);
}

TEST_F(LabObjhb, ResumeKeepsServersNotYetSeenAsPublishedForOneTimeOut) {
    // s1's agent restarted into a running cluster: both resources used on
    // every server, every server published alive. s2 lives (its objects
    // change all the time, written here); s1 has no start signal yet and s3's
    // objects were never there. The passes that s2's changes and the second
    // resource's going online bring must leave s1 and s3 as published until
    // one time-out after going online.
    const int hbto = 15000;
    std::string extra;
    for (const char *s : {"s1", "s2", "s3"}) extra += std::string("set /root/server@") + s + "/device@401/info 1\n";
    ASSERT_NO_FATAL_FAILURE(make("s1 s2 s3", hbto, extra));
    const char *rscs[] = {"o1", "o2"};
    ASSERT_EQ(on("s1", "vtqshm set node waitstat 1").first, 0);
    for (const char *r : rscs) {
        for (const char *id : {"0", "1", "2"})
            ASSERT_EQ(on("s1", std::string("vtqshm set hb ") + r + " sv " + id + " 1").first, 0);
        ASSERT_EQ(on("s1", std::string("vtqshm set hb ") + r + " state 0").first, 0);
        fs::create_directories(store_ + "/objects/" + r);
        std::ofstream(store_ + "/objects/" + r + "/s2.heartbeat") << "s2\n";
    }
    // s2's writes: a new modification time on both objects every 300 ms
    struct Peer {
        std::atomic<bool> done{false};
        std::thread t;
        ~Peer() {
            done = true;
            if (t.joinable()) t.join();
        }
    } peer;
    peer.t = std::thread([this, &peer] {
        time_t t = time(nullptr) - 86400;
        while (!peer.done) {
            ++t;
            struct timespec ts[2] = {{t, 0}, {t, 0}};
            for (const char *r : {"o1", "o2"})
                utimensat(AT_FDCWD, (store_ + "/objects/" + r + "/s2.heartbeat").c_str(), ts, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
    });

    ASSERT_NO_FATAL_FAILURE(start("s1"));
    // a few passes with s2 changing on both resources
    ASSERT_TRUE(wait_until([&] {
        std::string l = log("s1");
        return count_of(l, "o1: srvstat not set (svid=1, stat=0x1)") >= 4 &&
               count_of(l, "o2: srvstat not set (svid=1, stat=0x1)") >= 4;
    })) << log("s1");
    std::string l = log("s1");
    for (const char *r : rscs) {
        const std::string rs = r;
        EXPECT_NE(l.find(rs + ": RESUME mode"), std::string::npos) << r;
        double up = first_line_time(l, rs + ": online start");
        ASSERT_GT(up, 0) << r;
        // nothing written before the time-out (a slow machine can only make
        // the first write later)
        for (const std::string what : {rs + ": srvstat set", rs + ": rscstat set"}) {
            double at = first_line_time(l, what);
            EXPECT_TRUE(at < 0 || at >= up + hbto / 1000.0 - 0.2) << what << ": " << at - up << " s after going online";
        }
    }

    // one time-out after going online the servers never seen fall; s2 stays
    // alive, so some are alive (3)
    for (const char *r : rscs) {
        const std::string rs = r;
        ASSERT_TRUE(wait_for("s1", "hb " + rs + " state", "3")) << r << "\n" << log("s1");
        EXPECT_EQ(get("s1", "hb " + rs + " sv 0"), "2") << r;
        EXPECT_EQ(get("s1", "hb " + rs + " sv 1"), "1") << r;
        EXPECT_EQ(get("s1", "hb " + rs + " sv 2"), "2") << r;
        l = log("s1");
        double up = first_line_time(l, rs + ": online start");
        for (const char *id : {"0", "2"}) {
            double down = first_line_time(l, rs + ": srvstat set (svid=" + id + ", stat=0x2");
            ASSERT_GT(down, 0) << r << id;
            EXPECT_GE(down, up + hbto / 1000.0 - 0.2) << r << " svid=" << id << " down " << down - up << " s after going online";
        }
    }
    peer.done = true;
    EXPECT_EQ(stop("s1"), 0);
}

}  // namespace
