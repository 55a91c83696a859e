// The single-instance check against real processes in /proc, and against
// a made-up proc folder for the order and the names it skips.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "single_instance.h"
#include "vtq_testdaemon.h"
#include "vtq_testtree.h"

namespace fs = std::filesystem;

namespace {

// A copy of sleep(1) under a tree of the test's own, run as a child: its
// /proc/<pid>/exe is the copy's path.
class Sleeper : public vtq::test::WatchedChild {
public:
    explicit Sleeper(const std::string &path) {
        pid_ = fork();
        if (pid_ == 0) {
            execl(path.c_str(), path.c_str(), "60", static_cast<char *>(nullptr));
            _exit(127);
        }
    }
    // Whether the child runs the program at `path` (after its exec), within two seconds.
    bool runs(const std::string &path) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        std::string link = "/proc/" + std::to_string(pid_) + "/exe";
        while (std::chrono::steady_clock::now() < end) {
            char buf[1024] = {0};
            if (readlink(link.c_str(), buf, sizeof buf - 1) > 0 && path == buf) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
};

std::string sleep_binary() {
    for (const char *p : {"/bin/sleep", "/usr/bin/sleep"})
        if (access(p, X_OK) == 0) return p;
    return "";
}

class Single : public ::testing::Test {
protected:
    void SetUp() override {
        src_ = sleep_binary();
        if (src_.empty()) GTEST_SKIP() << "no sleep program to copy";
        exe_ = tree_.path("bin/vtqsingleprobe");
        fs::copy_file(src_, exe_);
        fs::permissions(exe_, fs::perms::owner_all);
    }
    vtq::test::InstallTree tree_{false};
    std::string src_;
    std::string exe_;
};

TEST_F(Single, AnotherProcessOfTheSameProgramIsFound) {
    EXPECT_EQ(single_running(exe_.c_str()), 0) << "nothing runs the copy yet";
    Sleeper other(exe_);
    ASSERT_TRUE(other.runs(exe_));

    SINGLE_SCAN scan{};
    EXPECT_EQ(single_scan(exe_.c_str(), &scan), 1);
    EXPECT_EQ(scan.listed, 1);
    EXPECT_EQ(scan.found, other.pid());
    EXPECT_EQ(single_running(exe_.c_str()), 1);

    // Seen from the other process itself (its own pid skipped), nobody else runs it.
    SINGLE_SCAN own{};
    own.self = other.pid();
    EXPECT_EQ(single_scan(exe_.c_str(), &own), 0);
    EXPECT_EQ(own.found, 0);
    EXPECT_EQ(own.listed, 1);

    // The path is compared, not the name or the contents.
    std::string elsewhere = tree_.path("work/vtqsingleprobe");
    EXPECT_EQ(single_running(elsewhere.c_str()), 0);
    EXPECT_EQ(single_running((exe_ + "x").c_str()), 0);
    EXPECT_EQ(single_running(exe_.substr(0, exe_.size() - 1).c_str()), 0);

    other.signal(SIGKILL);
    EXPECT_NE(other.wait_exit(std::chrono::seconds(10)), -1);
    EXPECT_EQ(single_running(exe_.c_str()), 0) << "the ended process is no instance";
}

TEST_F(Single, SecondOfTwoRunningIsFoundFromTheFirst) {
    Sleeper a(exe_), b(exe_);
    ASSERT_TRUE(a.runs(exe_));
    ASSERT_TRUE(b.runs(exe_));
    SINGLE_SCAN from_a{};
    from_a.self = a.pid();
    EXPECT_EQ(single_scan(exe_.c_str(), &from_a), 1);
    EXPECT_EQ(from_a.found, b.pid());
    SINGLE_SCAN from_b{};
    from_b.self = b.pid();
    EXPECT_EQ(single_scan(exe_.c_str(), &from_b), 1);
    EXPECT_EQ(from_b.found, a.pid());
}

TEST(SingleExePath, JoinsAndCuts) {
    char buf[SINGLE_PATH_SIZE];
    EXPECT_EQ(single_exe_path("/opt/vtq", "bin/vtqbwctrl", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "/opt/vtq/bin/vtqbwctrl");
    char small[8];
    EXPECT_EQ(single_exe_path("/opt/vtq", "bin/x", small, sizeof small), -1);
    EXPECT_STREQ(small, "/opt/vt");
}

// A made-up proc folder: entries are folders holding an exe link.
class SingleFakeProc : public ::testing::Test {
protected:
    void entry(const std::string &name, const std::string &target) {
        fs::create_directories(dir_ + "/" + name);
        fs::create_symlink(target, dir_ + "/" + name + "/exe");
    }
    vtq::test::InstallTree tree_{false};
    std::string dir_ = tree_.path("work/proc");
};

TEST_F(SingleFakeProc, OrderSkippedNamesAndUnreadableLinks) {
    const std::string exe = "/opt/vtq/bin/vtqcmd";
    entry("self", exe);        // never taken
    entry("12a", exe);         // not a pid
    entry("0", exe);           // not a pid
    entry("99999999999", exe); // out of range
    entry("4242", exe);        // the caller itself
    entry("1", "/usr/sbin/init");
    entry("99", exe);
    entry("1000", exe);        // before 99 in byte-wise order
    fs::create_directories(dir_ + "/555");  // no exe link: skipped

    std::vector<std::string> skipped;
    SINGLE_SCAN scan{};
    scan.procdir = dir_.c_str();
    scan.self = 4242;
    scan.arg = &skipped;
    scan.onskip = [](const char *link, int err, void *arg) {
        static_cast<std::vector<std::string> *>(arg)->push_back(std::string(link) + " " + std::to_string(err));
    };
    EXPECT_EQ(single_scan(exe.c_str(), &scan), 1);
    EXPECT_EQ(scan.found, 1000);
    EXPECT_EQ(scan.listed, 1);
    // The scan stopped at 1000, before 555 (byte-wise: "1", "1000", "12a", ...).
    EXPECT_TRUE(skipped.empty());

    fs::remove_all(dir_ + "/1000");
    skipped.clear();
    EXPECT_EQ(single_scan(exe.c_str(), &scan), 1);
    EXPECT_EQ(scan.found, 99);
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0], dir_ + "/555/exe " + std::to_string(ENOENT));

    fs::remove_all(dir_ + "/99");
    EXPECT_EQ(single_scan(exe.c_str(), &scan), 0);
    EXPECT_EQ(scan.found, 0);
    EXPECT_EQ(scan.listed, 1);
}

TEST_F(SingleFakeProc, LongTargetsAreCutLikeTheCommandsPathAndAFailedListingSkipsTheCheck) {
    std::string longexe = "/" + std::string(1100, 'a');
    entry("7", longexe);
    SINGLE_SCAN scan{};
    scan.procdir = dir_.c_str();
    EXPECT_EQ(single_scan(longexe.c_str(), &scan), 0);
    char cut[SINGLE_PATH_SIZE];
    single_exe_path("", longexe.c_str() + 1, cut, sizeof cut);
    EXPECT_EQ(single_scan(cut, &scan), 1);
    EXPECT_EQ(scan.found, 7);

    std::string missing = dir_ + "/none";
    scan.procdir = missing.c_str();
    EXPECT_EQ(single_scan("/opt/vtq/bin/vtqcmd", &scan), 0);
    EXPECT_EQ(scan.listed, 0);
    EXPECT_EQ(single_scan("", &scan), 0);
    EXPECT_EQ(single_scan(nullptr, &scan), 0);
}

}  // namespace
