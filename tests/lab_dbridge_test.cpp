// The log bridge on lab servers, each started by the stand-in process
// monitor vtqtestmonp through `vtqlab run` as its parent would, with the
// transfer service vtqtrnsv beside it and a bridge script of the test's own.
// An error line on one server makes every bridge record; a recording
// time-out waits for a server that still records; then the leader collects
// every reachable server's archive through the transfer client, merges,
// masks, compresses and registers it, and the cluster returns to
// monitoring. A third configured server runs nothing and is left out.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vtq_testhelp.h"
#include "vtq_testlab.h"
#include "vtq_testtree.h"
#include "vtq_testsignal.h"

namespace fs = std::filesystem;

namespace {

std::pair<int, std::string> sh(const std::string &cmd) {
    auto r = vtq::test::shell(cmd, vtq::test::kSlowCommandLimit);
    return {r.status, r.output};
}

// A missing or unreadable file gives an empty string, not an error, so the polling helpers can
// read a log or state file before the bridge has written it.
std::string slurp(const std::string &path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The script derives its server's tree from its own location, so the same text serves all three
// servers. If work/script.hang exists, srvlog starts a background sleep, writes that child's pid
// to work/script.child and waits, which gives a test a process below the script to look for. In
// expand-srvlogs each archive name without .tar.gz becomes a directory inside the *_proactanaly
// one, so a failed unpack ends the run with 1.
const char *kScript = R"SH(#!/bin/bash
# Bridge script of the test: archives the server's collection for the
# transfer service, expands the received archives, compresses the merge.
ins=$(cd "$(dirname "$0")/.." && pwd)
c="$ins/work/dbridge/collect"
echo "$1" >> "$ins/work/script.calls"
case "$1" in
srvlog)
  if [ -e "$ins/work/script.hang" ]; then
    sleep 600 &
    echo $! > "$ins/work/script.child"
    wait
  fi
  mkdir -p "$ins/work/trnsv"
  tar -czf "$ins/work/trnsv/dbridge.tar.gz" -C "$c" . ;;
expand-srvlogs)
  m=$(ls -d "$c"/*_proactanaly | head -1)
  for a in "$c"/*.tar.gz; do
    h=$(basename "$a" .tar.gz)
    mkdir -p "$m/$h" && tar -xzf "$a" -C "$m/$h" || exit 1
  done ;;
compress-regfile)
  m=$(ls -d "$c"/*_proactanaly | head -1)
  tar -czf "$m.tar.gz" -C "$c" "$(basename "$m")" ;;
*) exit 1 ;;
esac
)SH";

// The tests watch the bridges from outside: through dbridge.log, the four-byte state file, the
// script's traces and the registration directory. Log counts are cumulative over a test, so a
// later occurrence of the same message is awaited by asking for a higher count.
class LabBridge : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the lab needs root for its namespaces";
        ASSERT_TRUE(testlab_.prepare("vtqdbridge"));
        base_ = testlab_.base();
        lab_ = testlab_.dir();
        // One description serves all servers, so the single port written into it has to be free on
        // all three loopback addresses.
        int port = vtq::test::free_port({.addrs = {"127.0.0.1", "127.0.0.2", "127.0.0.3"}});
        ASSERT_GT(port, 0);
        // Later checks depend on these values. The user id and uuid form the start of the archive
        // name, "u1_0123abcd-...". Mask types 0 and 1 select SRV for server names and ADDR for
        // addresses. The recording time-out of 3 is short enough for the first test to outlast it.
        std::string desc = "cluster c\nserver s1\nserver s2\nserver s3\n"
                           "set /root/monp/path bin/vtqtestmonp\n"
                           "set /root/cluster/uuid 0123abcd-0000-4000-8000-00000000c0de\n"
                           "set /root/dbridge/report/userid u1\n"
                           "set /root/dbridge/recording/timeout 3\n"
                           "set /root/dbridge/registration/type 1\n"
                           "set /root/dbridge/registration/location " + base_ + "/reg\n"
                           "set /root/dbridge/mask/masktypenum 2\n"
                           "set /root/dbridge/mask/masktype0 SRV\n"
                           "set /root/dbridge/mask/masktype1 ADDR\n"
                           "set /root/dbridge/mask/srvmasktype 0\n"
                           "set /root/dbridge/mask/devmasktype 1\n"
                           "set /root/dbridge/mask/valnum 0\n"
                           "set /root/dbridge/log/level 63\n"
                           "set /root/trncl/port " + std::to_string(port) + "\n";
        fs::create_directories(base_ + "/reg");
        ASSERT_TRUE(testlab_.create(desc)) << testlab_.error();
        // The scripts go into each server's bin directory, so this has to follow the creation of
        // the lab, and they need the execute bit before a bridge runs them.
        for (const char *s : {"s1", "s2", "s3"}) {
            std::string p = lab_ + "/" + s + "/bin/vtqdbridge_script.sh";
            std::ofstream(p) << kScript;
            fs::permissions(p, fs::perms::owner_all);
        }
    }
    // The order matters: the process handles are dropped first, then a failed test's logs are
    // copied out of the lab's tree into the base directory, and only then is the lab destroyed.
    void TearDown() override {
        procs_.clear();
        if (HasFailure())
            for (const char *sv : {"s1", "s2", "s3"}) sh("cp -r " + lab_ + "/" + sv + "/log " + base_ + "/log-" + sv + " 2>/dev/null");
        testlab_.destroy(HasFailure());
        if (HasFailure()) std::cerr << "logs kept in " << base_ << "\n";
    }
    // Runs a program on a server through `vtqlab run`, waiting for its readiness.
    void run(const std::string &key, const std::string &server, const std::vector<std::string> &prog) {
        // The handle is stored before the check, so a program that failed to come up is still
        // released in TearDown. A fatal assertion returns only from this helper, which is why
        // callers wrap it in ASSERT_NO_FATAL_FAILURE.
        vtq::test::LabRunOptions opt;
        opt.ready_timeout = 60;
        opt.out = base_ + "/" + key + ".out";
        auto r = std::make_unique<vtq::test::LabRun>();
        bool up = r->start(testlab_, server, prog, opt);
        std::string out = r->output();
        procs_[key] = std::move(r);
        ASSERT_TRUE(up) << key << " did not come up: " << out << log(server);
    }
    // The transfer service is up before the bridge starts. The two have separate keys, so a test
    // can stop "bridge-s2" while "trnsv-s2" stays up until TearDown.
    void start_server(const std::string &s) {
        ASSERT_NO_FATAL_FAILURE(run("trnsv-" + s, s, {"vtqtrnsv"}));
        ASSERT_NO_FATAL_FAILURE(run("bridge-" + s, s, {"vtqtestmonp", "vtqdbridge"}));
    }
    // Returns the exit code after SIGUSR1, allowing up to 60 seconds. An unknown key gives -1, and
    // so does a second stop of the same key, because the entry is erased.
    int stop(const std::string &key) {
        auto it = procs_.find(key);
        if (it == procs_.end()) return -1;
        int rc = it->second->stop(SIGUSR1, std::chrono::seconds(60));
        procs_.erase(it);
        return rc;
    }
    std::string tree(const std::string &s) const { return lab_ + "/" + s; }
    std::string log(const std::string &s) const { return slurp(tree(s) + "/log/dbridge.log"); }
    size_t count(const std::string &s, const std::string &text) const {
        std::string l = log(s);
        size_t n = 0;
        for (size_t p = l.find(text); p != std::string::npos; p = l.find(text, p + 1)) ++n;
        return n;
    }
    // Checks about ten times a second for at least n occurrences, so a message that came before
    // the call counts too and a quick change is not missed.
    bool wait_count(const std::string &s, const std::string &text, size_t n, int seconds) {
        for (int i = 0; i < seconds * 10; ++i) {
            if (count(s, text) >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    // The state file is a raw int in host byte order. Any size other than four bytes, including a
    // missing file, gives -1, which no test expects as a state.
    int state(const std::string &s) const {
        std::string d = slurp(tree(s) + "/work/dbridge/state.dat");
        if (d.size() != 4) return -1;
        int v;
        memcpy(&v, d.data(), 4);
        return v;
    }
    // Appends one line in the user log's format, creating the file if needed. The temporary stream
    // closes at the end of the statement, so the whole line is in the file when the helper
    // returns.
    void userlog(const std::string &s, const std::string &level, const std::string &text) {
        std::ofstream(tree(s) + "/log/userlog.log.cur", std::ios::app)
            << "2026/12/17 07:00:00.000 " << s << " 0 " << level << " [test] " << text << "\n";
    }

    vtq::test::TestLab testlab_;
    std::string base_, lab_;
    std::map<std::string, std::unique_ptr<vtq::test::LabRun>> procs_;
};

// As the log shows here, state 1 is monitoring and state 2 recording; collecting is state 3.
TEST_F(LabBridge, ErrorLineRecordCollectMaskRegisterAndBackToMonitoring) {
    // s1's user log exists before its bridge starts; s2's does not yet
    userlog("s1", "ERROR", "an old line that is never examined");
    ASSERT_NO_FATAL_FAILURE(start_server("s1"));
    ASSERT_NO_FATAL_FAILURE(start_server("s2"));
    ASSERT_TRUE(wait_count("s1", "state changed to 1", 1, 60)) << log("s1");
    ASSERT_TRUE(wait_count("s2", "state changed to 1", 1, 60)) << log("s2");
    EXPECT_NE(log("s2").find("no userlog file."), std::string::npos);

    userlog("s1", "INFO", "nothing to see on s1");
    // Waiting for this message proves the INFO line was examined, so the state check after it
    // shows that the line did not trigger a recording.
    ASSERT_TRUE(wait_count("s1", "no error message:", 1, 30)) << log("s1");
    EXPECT_EQ(state("s1"), 1);

    // the error line arrives in s2's newly created user log
    userlog("s2", "ERROR", "disk of s2 failed at 127.0.0.2");
    ASSERT_TRUE(wait_count("s2", "detect error message:", 1, 30)) << log("s2");
    ASSERT_TRUE(wait_count("s1", "state changed to 2", 1, 30)) << log("s1");
    // rfind with position 0 matches only at the start, so the recording must begin with the error
    // line itself.
    EXPECT_EQ(slurp(tree("s2") + "/work/dbridge/rec/userlog.txt").rfind("2026/12/17 07:00:00.000 s2 0 ERROR [test] disk", 0), 0u);

    // s1 goes on writing; s2's time-out runs out first and waits for s1
    std::ofstream(tree("s1") + "/log/elog_1.log") << "elog";
    for (int i = 0; i < 14; ++i) {
        userlog("s1", "INFO", "line " + std::to_string(i) + " from s1");
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
    EXPECT_TRUE(wait_count("s2", "event action wait(event:2, state:2).", 1, 10)) << log("s2");
    EXPECT_NE(log("s1").find("elog file copied to recording dir (elog_1.log)."), std::string::npos);

    // then the collection: s1 is the leader, s3 is left out
    ASSERT_TRUE(wait_count("s1", "regfile registered:", 1, 120)) << log("s1");
    // The first change to state 1 was at start-up, so a count of 2 means the return to monitoring
    // after the collection.
    ASSERT_TRUE(wait_count("s1", "state changed to 1", 2, 60)) << log("s1");
    ASSERT_TRUE(wait_count("s2", "state changed to 1", 2, 60)) << log("s2");
    EXPECT_NE(log("s1").find("self is leader(serverpri: 0, leaderpri: 0)."), std::string::npos);
    EXPECT_NE(log("s2").find("self is not leader(serverpri: 1, leaderpri: 0)."), std::string::npos);
    EXPECT_NE(log("s1").find("  s3: nstatus is abnormal"), std::string::npos);
    EXPECT_NE(log("s1").find("  s2: progress is 100.00 %."), std::string::npos);
    EXPECT_EQ(state("s1"), 1);
    EXPECT_EQ(state("s2"), 1);
    EXPECT_FALSE(fs::exists(tree("s1") + "/work/dbridge/collect"));
    EXPECT_FALSE(fs::exists(tree("s2") + "/work/dbridge/collect"));

    // one archive and one notice line
    std::vector<std::string> archives;
    for (const auto &e : fs::directory_iterator(base_ + "/reg"))
        if (e.path().string().ends_with("_proactanaly.tar.gz")) archives.push_back(e.path().string());
    ASSERT_EQ(archives.size(), 1u);
    std::string name = fs::path(archives[0]).filename().string();
    EXPECT_EQ(name.rfind("u1_0123abcd-0000-4000-8000-00000000c0de_", 0), 0u) << name;
    std::string notice = slurp(base_ + "/reg/notice.txt");
    EXPECT_NE(notice.find(" ZUNKAFT_UPLOAD_READY:file_path=" + archives[0] + "\n"), std::string::npos) << notice;
    EXPECT_EQ(std::count(notice.begin(), notice.end(), '\n'), 1);

    // the merged log is masked: server names and addresses are tokens
    std::string x = base_ + "/x";
    fs::create_directories(x);
    auto [rc, out] = sh("tar -xzf " + archives[0] + " -C " + x);
    ASSERT_EQ(rc, 0) << out;
    // Dropping the seven characters of ".tar.gz" gives the top directory, because the script packs
    // the merge directory under its own name.
    std::string top = x + "/" + name.substr(0, name.size() - 7);
    std::string merged = slurp(top + "/merged_userlog.txt");
    EXPECT_NE(merged.find("disk of SRV2 failed at ADDR2"), std::string::npos) << merged;
    EXPECT_NE(merged.find("line 13 from SRV1"), std::string::npos) << merged;
    // The spaces around the name target the server column of a log line, which the mask has to
    // cover as well as the message text.
    EXPECT_EQ(merged.find(" s2 "), std::string::npos) << merged;
    EXPECT_EQ(merged.find("127.0.0.2"), std::string::npos) << merged;
    EXPECT_EQ(merged.find("never examined"), std::string::npos);
    EXPECT_TRUE(fs::exists(top + "/SRV1/hostname"));
    EXPECT_TRUE(fs::exists(top + "/SRV2/hostname"));
    EXPECT_FALSE(fs::exists(top + "/s1"));
    EXPECT_TRUE(fs::exists(top + "/SRV1/elog_1.log"));

    EXPECT_EQ(stop("bridge-s1"), 0);
    EXPECT_EQ(stop("bridge-s2"), 0);
    EXPECT_NE(log("s1").find("sigwaitinfo() success (sig=10)"), std::string::npos);
}

TEST_F(LabBridge, StopEndsAHangingScriptWithItsChildren) {
    ASSERT_NO_FATAL_FAILURE(start_server("s1"));
    ASSERT_NO_FATAL_FAILURE(start_server("s2"));
    ASSERT_TRUE(wait_count("s1", "state changed to 1", 1, 60)) << log("s1");
    ASSERT_TRUE(wait_count("s2", "state changed to 1", 1, 60)) << log("s2");
    // The marker has to exist before the error line starts the cycle, because the script looks for
    // it when srvlog runs.
    std::ofstream(tree("s2") + "/work/script.hang") << "";
    userlog("s1", "ERROR", "trouble");
    // recording, then collecting: s2's srvlog run hangs with a child of its own
    ASSERT_TRUE(wait_count("s2", "script started(pid:", 1, 60)) << log("s2");
    // The bridge logs the script's start before the script has necessarily written the child's
    // pid, so the file is polled for up to ten seconds. An empty file would turn into 0 and fail
    // the check below.
    for (int i = 0; i < 100 && slurp(tree("s2") + "/work/script.child").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pid_t child = std::atoi(slurp(tree("s2") + "/work/script.child").c_str());
    ASSERT_GT(child, 0);
    ASSERT_TRUE(wait_count("s1", "srvlog: 16", 1, 30)) << log("s1");  // the leader waits for it
    // The child sleeps for 600 seconds, so seeing it alive here means its later absence comes from
    // the stop and not from a normal end.
    EXPECT_TRUE(vtq::test::pid_exists(child));
    EXPECT_EQ(stop("bridge-s2"), 0);
    EXPECT_NE(log("s2").find("script killed(option:srvlog"), std::string::npos) << log("s2");
    for (int i = 0; i < 50 && vtq::test::pid_exists(child); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(vtq::test::pid_exists(child)) << "the script's child still runs";
    // the leader goes on without s2 (no talk answer, no archive) and registers
    ASSERT_TRUE(wait_count("s1", "regfile registered:", 1, 120)) << log("s1");
    EXPECT_NE(log("s1").find("  s2: status is abnormal"), std::string::npos) << log("s1");
    ASSERT_TRUE(wait_count("s1", "state changed to 1", 2, 60)) << log("s1");
    // s2's state was kept in its file across its stop
    EXPECT_EQ(state("s2"), 3);
    EXPECT_EQ(stop("bridge-s1"), 0);
}

}  // namespace
