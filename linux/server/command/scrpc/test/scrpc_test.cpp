// vtqscrpc run as the resource manager runs it: an install tree whose tables
// are made by vtqshm (resource exec/r1 in group g1, monitors genw/m1 and
// userw/m2), the user logs and the trace log read back.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "vtq_testagent.h"
#include "vtq_testproc.h"
#include "vtq_testsignal.h"
#include "vtq_testtree.h"

namespace {

using montest::log_texts;
using montest::shm;
using montest::shm_ok;
using vtq::test::InstallTree;

constexpr char kLogrotate[] = "<logrotate><level>4</level><size>1000000</size><gennum>2</gennum></logrotate>";

class Scrpc : public ::testing::Test {
protected:
    void SetUp() override {
        tree_.install_program("vtqscrpc");
        tree_.install_program("vtqshm");
        write_policies(true);
        tree_.write_config(config());
        shm_ok(tree_, {"create"});
        shm_ok(tree_, {"add", "group", "g1"});
        shm_ok(tree_, {"add", "rsc", "g1", "exec", "r1"});
        shm_ok(tree_, {"add", "mon", "genw", "m1"});
        shm_ok(tree_, {"add", "mon", "userw", "m2"});
    }
    void TearDown() override { shm(tree_, {"remove"}); }

    // The object-type policies give the rotation defaults.
    void write_policies(bool stoptiming) {
        for (const char *t : {"exec", "genw", "userw"}) {
            const char *sec = std::string(t) == "exec" ? "resource" : "monitor";
            tree_.write_policy(t, std::string("<") + sec + "><" + t + "><parameters>" + kLogrotate + "</parameters></" +
                                      t + "></" + sec + ">");
        }
        // Every trace level, so that the detail lines can be checked.
        tree_.write_policy("scrpc", std::string("<scrpc><log><level>32</level><size>1000000</size></log>") +
                                        (stoptiming ? "<stoptiming>0</stoptiming>" : "") + "</scrpc>");
    }
    std::string config(bool with_userlog = true) const {
        auto ul = [&](const std::string &v) {
            return with_userlog ? "<parameters><userlog>" + v + "</userlog></parameters>" : std::string();
        };
        return "<all><path>" + tree_.dir() + "</path></all>" + "<resource><exec name=\"r1\">" +
               ul(tree_.path("work/r1.log")) + "</exec><exec name=\"nosuch\">" + ul(tree_.path("work/nosuch.log")) +
               "</exec></resource><monitor><genw name=\"m1\">" + ul(tree_.path("work/m1.log")) +
               "</genw><userw name=\"m2\">" + ul("m2.log") + "</userw></monitor>";
    }

    std::vector<std::string> argv(const std::vector<std::string> &args) const {
        std::vector<std::string> a{tree_.path("bin/vtqscrpc")};
        a.insert(a.end(), args.begin(), args.end());
        return a;
    }
    int run(const std::vector<std::string> &args) {
        auto r = vtq::test::run_program(argv(args), {"VTQ_INSTALL_DIR=" + tree_.dir()});
        EXPECT_FALSE(r.timed_out);
        return r.status;
    }
    vtq::test::ProcessOptions options(const std::vector<std::string> &args) const {
        vtq::test::ProcessOptions o;
        o.argv = argv(args);
        o.env = {"VTQ_INSTALL_DIR=" + tree_.dir()};
        o.in = "/dev/null";
        return o;
    }

    size_t count_trace(const std::string &text) const {
        size_t n = 0;
        for (const auto &t : log_texts(tree_, "scrpc")) n += t == text;
        return n;
    }
    bool trace_has_prefix(const std::string &prefix) const {
        for (const auto &t : log_texts(tree_, "scrpc"))
            if (t.rfind(prefix, 0) == 0) return true;
        return false;
    }
    // The logger writes its own "logging end." after the command's: both
    // there means the user log is complete.
    bool wait_logger(int seconds = 20) const {
        for (int i = 0; i < seconds * 10; ++i) {
            if (count_trace("logging end.") >= 2) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    // Texts of the user log's records (after the 23-character time and a blank).
    std::vector<std::string> user_records(const std::string &rel) const {
        std::ifstream in(tree_.path(rel));
        std::vector<std::string> out;
        for (std::string l; std::getline(in, l);) out.push_back(l.size() >= 24 ? l.substr(24) : l);
        return out;
    }
    bool wait_user_text(const std::string &rel, const std::string &text, int seconds = 20) const {
        for (int i = 0; i < seconds * 10; ++i) {
            for (const auto &r : user_records(rel))
                if (r == text) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    InstallTree tree_;
};

std::string be_hex(pid_t pid) {
    unsigned char b[4] = {static_cast<unsigned char>(pid >> 24), static_cast<unsigned char>(pid >> 16),
                          static_cast<unsigned char>(pid >> 8), static_cast<unsigned char>(pid)};
    size_t n = 4;
    while (n > 0 && b[n - 1] == 0) --n;
    std::string out;
    char h[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(h, sizeof h, "%02x", b[i]);
        out += h;
    }
    return out;
}

TEST_F(Scrpc, ResourceScriptStatusAndPidInFreeArea) {
    EXPECT_EQ(run({"--rsc", "exec", "r1", "echo $$; exit 3"}), 3);
    ASSERT_TRUE(wait_logger());
    auto recs = user_records("work/r1.log");
    ASSERT_EQ(recs.size(), 1u);
    pid_t pid = std::stoi(recs[0]);
    EXPECT_EQ(shm(tree_, {"get", "rsc", "r1", "free"}), be_hex(pid));
    EXPECT_EQ(count_trace("script executed. (script ret=3)"), 1u);
}

TEST_F(Scrpc, MonitorRecordsTargetPid) {
    EXPECT_EQ(run({"--mon", "genw", "m1", "echo $$"}), 0);
    ASSERT_TRUE(wait_logger());
    auto recs = user_records("work/m1.log");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(shm(tree_, {"get", "mon", "m1", "targetpid"}), recs[0]);
}

TEST_F(Scrpc, BadCommandLinesEndWith255AndNoLog) {
    const std::string marker = tree_.path("work/ran");
    const std::string s = "touch " + marker;
    const std::vector<std::vector<std::string>> cases = {
        {"--rsc", "exec", "r1"},
        {"--rsc", "exec", "r1", s, "extra"},
        {"--rsc", "", "r1", s},
        {"--rsc", "exec", "", s},
        {"--rsc", "exec", "r1", ""},
        {"--RSC", "exec", "r1", s},
        {"-rsc", "exec", "r1", s},
        {"--rsc", std::string(32, 'e'), "r1", s},
        {"--rsc", "exec", std::string(32, 'r'), s},
        {"--rsc", "exec", "r1", s + std::string(1024 - s.size(), ' ')},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(run(c), 255) << c.size() << " " << c[0];
    }
    struct stat st;
    EXPECT_NE(stat(tree_.path("log/scrpc.log").c_str(), &st), 0) << "a refused command line is logged";
    EXPECT_NE(stat(marker.c_str(), &st), 0);
    // The longest accepted script (1023 characters) runs.
    EXPECT_EQ(run({"--rsc", "exec", "r1", s + std::string(1023 - s.size(), ' ')}), 0);
    EXPECT_EQ(stat(marker.c_str(), &st), 0);
}

TEST_F(Scrpc, MissingSettingEndsBeforeTheScript) {
    const std::string marker = tree_.path("work/ran");
    write_policies(false);
    EXPECT_EQ(run({"--rsc", "exec", "r1", "touch " + marker}), 255);
    EXPECT_TRUE(trace_has_prefix("xmllib_get_value(/root/scrpc/stoptiming, 1) failed."));
    write_policies(true);
    tree_.write_config(config(false));
    EXPECT_EQ(run({"--rsc", "exec", "r1", "touch " + marker}), 255);
    EXPECT_TRUE(trace_has_prefix("xmllib_get_value(/root/resource/exec@r1/parameters/userlog, 0) failed."));
    struct stat st;
    EXPECT_NE(stat(marker.c_str(), &st), 0);
}

TEST_F(Scrpc, UserLogPathByTypeWord) {
    // genw: the setting is the path; userw: a file in the install's log folder.
    EXPECT_EQ(run({"--mon", "genw", "m1", "echo one"}), 0);
    EXPECT_EQ(run({"--mon", "userw", "m2", "echo two"}), 0);
    EXPECT_TRUE(wait_user_text("work/m1.log", "one"));
    EXPECT_TRUE(wait_user_text("log/m2.log", "two"));
    EXPECT_EQ(count_trace("script_log: " + tree_.path("log/m2.log")), 1u);
}

TEST_F(Scrpc, ScriptKilledBySignalGives255) {
    EXPECT_EQ(run({"--rsc", "exec", "r1", "kill -KILL $$"}), 255);
}

TEST_F(Scrpc, OutputLinesBecomeRecords) {
    EXPECT_EQ(run({"--rsc", "exec", "r1", "printf 'a\\n\\nb'"}), 0);
    ASSERT_TRUE(wait_logger());
    EXPECT_EQ(user_records("work/r1.log"), (std::vector<std::string>{"a", "", "b"}));

    tree_.write_file("work/r1.log", "");
    const std::string line(5000, 'x');
    EXPECT_EQ(run({"--rsc", "exec", "r1", "head -c 5000 /dev/zero | tr '\\0' x"}), 0);
    ASSERT_TRUE(wait_logger());
    std::vector<size_t> sizes;
    std::string joined;
    for (const auto &r : user_records("work/r1.log")) {
        sizes.push_back(r.size());
        joined += r;
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{481, 481, 481, 481, 122, 481, 481, 481, 481, 122, 481, 427}));
    EXPECT_EQ(joined, line);
}

TEST_F(Scrpc, SigtermReachesTheScript) {
    vtq::test::Process p(options(
        {"--rsc", "exec", "r1", "trap 'echo got-term; exit 0' TERM; echo started; while :; do sleep 0.1; done"}));
    ASSERT_TRUE(wait_user_text("work/r1.log", "started"));
    ASSERT_TRUE(vtq::test::signal_child(p.pid(), SIGTERM));
    int st = p.wait_status(std::chrono::seconds(40));
    ASSERT_TRUE(WIFEXITED(st));
    // The script was reaped while the signal was handled: the run ends with 255.
    EXPECT_EQ(WEXITSTATUS(st), 255);
    EXPECT_TRUE(wait_user_text("work/r1.log", "got-term"));
    EXPECT_TRUE(trace_has_prefix("kill("));
    EXPECT_EQ(count_trace("get signal(SIGTERM)."), 1u);
}

// The one slow case: SIGKILL follows 30 seconds after SIGTERM.
TEST_F(Scrpc, ScriptIgnoringSigtermKilledAfter30Seconds) {
    vtq::test::Process p(options({"--rsc", "exec", "r1", "trap '' TERM; echo started; while :; do sleep 1; done"}));
    ASSERT_TRUE(wait_user_text("work/r1.log", "started"));
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(vtq::test::signal_child(p.pid(), SIGTERM));
    int st = p.wait_status(std::chrono::seconds(60));
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 255);
    EXPECT_GE(secs, 29);
    EXPECT_TRUE(trace_has_prefix("kill child process."));
}

// SIGTERM before any child is started ends the run: the signal is held
// blocked into the command, which takes it up as soon as it sets its handler;
// a large configuration keeps the start-up long enough.
TEST_F(Scrpc, SigtermBeforeLoggerStartsGives255) {
    std::string pad;
    for (int i = 0; i < 100000; ++i) pad += "<pad><v>1</v></pad>";
    tree_.write_config(config() + "<padding>" + pad + "</padding>");
    const std::string marker = tree_.path("work/ran");
    auto o = options({"--rsc", "exec", "r1", "touch " + marker});
    o.blocked = {SIGTERM};
    vtq::test::Process p(o);
    // Sent once the command runs (before, the starter's child still takes
    // the default action); it waits blocked until the handler is set.
    bool execd = false;
    for (int i = 0; i < 1000 && !execd; ++i) {
        char exe[4096];
        ssize_t n = readlink(("/proc/" + std::to_string(p.pid()) + "/exe").c_str(), exe, sizeof exe - 1);
        execd = n > 0 && std::string(exe, n).find("vtqscrpc") != std::string::npos;
        if (!execd) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(execd);
    ASSERT_TRUE(vtq::test::signal_child(p.pid(), SIGTERM));
    int st = p.wait_status(std::chrono::seconds(60));
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 255);
    struct stat sb;
    EXPECT_NE(stat(marker.c_str(), &sb), 0);
    EXPECT_FALSE(trace_has_prefix("logging start. (lv=4, sz=1000000, gen=2"));
}

// A pid that cannot be recorded (no such resource in the table): the script
// is ended and reaped, not left running unsupervised.
TEST_F(Scrpc, UnrecordablePidEndsTheScript) {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(run({"--rsc", "exec", "nosuch", "exec sleep 60"}), 255);
    EXPECT_TRUE(trace_has_prefix("scrpc_setshmrm() failed."));
    // The logger ends only when the script has closed the pipe.
    EXPECT_TRUE(wait_logger(15));
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(secs, 30);
}

// A background process that keeps the output: the command ends with the
// script, the logger goes on until the output is closed.
TEST_F(Scrpc, BackgroundOutputOutlivesTheCommand) {
    const std::string go = tree_.path("work/go");
    vtq::test::Process p(options({"--rsc", "exec", "r1",
                                  "(while [ ! -e " + go + " ]; do sleep 0.1; done; echo late) & echo early; exit 4"}));
    int st = p.wait_status(std::chrono::seconds(30));
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 4);
    EXPECT_TRUE(wait_user_text("work/r1.log", "early"));
    EXPECT_EQ(count_trace("logging end."), 1u);  // the logger still runs
    tree_.write_file("work/go", "");
    EXPECT_TRUE(wait_user_text("work/r1.log", "late"));
    EXPECT_TRUE(wait_logger());
}

}  // namespace
