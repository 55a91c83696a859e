// The bridge-script runner and the registration in process: a script run
// in a process group of its own (so that its children end with it), runs
// that fail, a record started twice, an install path that is no plain word;
// the archive copy, the notice lines and an archive path too long.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "aw_bridge.h"
#include "bridge_fixture.h"
#include "vtq_testsignal.h"

namespace fs = std::filesystem;

namespace {

class Scripts : public ::testing::Test {
protected:
    void SetUp() override { use_tree(env_.tree.dir()); }
    // Runs before env_ is destroyed, whose destructor clears gContext and with it the handle
    // needed to end a script still running.
    void TearDown() override { aw_kill_script(); }
    // Also moves inspath, so a test can switch to another install folder after SetUp().
    void use_tree(const std::string &dir) {
        snprintf(gContext.inspath, sizeof gContext.inspath, "%s", dir.c_str());
        fs::create_directories(dir + "/bin");
        fs::create_directories(dir + "/work");
        std::ofstream(dir + "/bin/vtqdbridge_script.sh")
            << "#!/bin/bash\nw=$(dirname \"$0\")/../work\necho \"$1\" >> \"$w/calls\"\n"
               "case \"$1\" in\n"
               "srvlog) sleep 600 & echo $! > \"$w/child\"; wait ;;\n"
               "expand-srvlogs) exit 3 ;;\n"
               "compress-regfile) exit 0 ;;\n"
               "esac\n";
        fs::permissions(dir + "/bin/vtqdbridge_script.sh", fs::perms::owner_all);
    }
    // Polls for at most 600 times 20 ms, about 12 seconds. If the script is still running then,
    // AW_ERR_AGAIN comes back and the test fails without hanging.
    int wait_done(const char *option) {
        int r = AW_ERR_AGAIN;
        for (int i = 0; i < 600 && r == AW_ERR_AGAIN; ++i) {
            r = aw_check_script(option);
            if (r == AW_ERR_AGAIN) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return r;
    }
    dbtest::BridgeEnv env_;
};

// Expects 1 for a null or unknown option and 999 for a run that went wrong. The order matters, as
// the same question about srvlog gives 999 before the first successful start and 0 after it.
TEST_F(Scripts, ResultsOfTheRunner) {
    EXPECT_EQ(aw_check_script("srvlog"), 999);  // no table yet
    EXPECT_EQ(aw_start_script(nullptr), 1);
    EXPECT_EQ(aw_start_script("other"), 1);
    EXPECT_EQ(gContext.script_handle, nullptr);  // a failed first start leaves no table
    ASSERT_EQ(aw_start_script("compress-regfile"), 0);
    EXPECT_EQ(aw_check_script("srvlog"), 0);  // never started: 0
    EXPECT_EQ(wait_done("compress-regfile"), 0);
    EXPECT_EQ(aw_check_script("compress-regfile"), 0);  // finished: answered from the record
    ASSERT_EQ(aw_start_script("expand-srvlogs"), 0);
    // The script's own exit code 3 appears only in the log; the caller gets 999, on the first
    // check and on later ones.
    EXPECT_EQ(wait_done("expand-srvlogs"), 999);
    EXPECT_EQ(aw_check_script("expand-srvlogs"), 999);
    EXPECT_NE(env_.log().find("script already finished abnormally(option:expand-srvlogs, exitcode:3)."), std::string::npos);
    EXPECT_EQ(aw_check_script("bad"), 1);
}

TEST_F(Scripts, KillEndsTheScriptAndWhatItStarted) {
    ASSERT_EQ(aw_start_script("srvlog"), 0);
    EXPECT_EQ(aw_start_script("srvlog"), 999);  // no second run
    EXPECT_NE(env_.log().find("script(srvlog) is already running."), std::string::npos);
    std::string childfile = env_.tree.path("work/child");
    // The script writes the child's number some time after the start, so the file is awaited for
    // up to 10 seconds.
    for (int i = 0; i < 500 && env_.tree.read_file("work/child").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pid_t child = std::atoi(env_.tree.read_file("work/child").c_str());
    ASSERT_GT(child, 0);
    EXPECT_EQ(aw_check_script("srvlog"), AW_ERR_AGAIN);
    EXPECT_EQ(aw_kill_script(), 0);
    EXPECT_EQ(gContext.script_handle, nullptr);
    // A killed orphan keeps its process number until its new parent reaps it, hence the wait of up
    // to 2 seconds.
    for (int i = 0; i < 100 && vtq::test::pid_exists(child); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(vtq::test::pid_exists(child)) << "the script's child outlived it";
    // A single entry proves that the refused second start did not run the script.
    EXPECT_EQ(env_.tree.read_file("work/calls"), "srvlog\n");
}

TEST_F(Scripts, InstallPathIsOneWordOfTheCommand) {
    // The space, the quote and the $(...) would each break an unquoted command; if the shell
    // expanded the path, a file "x" would appear in the working directory.
    std::string odd = env_.tree.path("a b'$(touch x)");
    use_tree(odd);
    ASSERT_EQ(aw_start_script("compress-regfile"), 0);
    EXPECT_EQ(wait_done("compress-regfile"), 0);
    EXPECT_EQ(env_.tree.read_file("a b'$(touch x)/work/calls"), "compress-regfile\n");
    EXPECT_FALSE(fs::exists("x"));
}

TEST(Register, CopyNoticeAndTooLongPath) {
    dbtest::BridgeEnv env;
    snprintf(gContext.inspath, sizeof gContext.inspath, "%s", env.tree.dir().c_str());
    std::string merge = env.tree.path("work/dbridge/collect/u_c_20260101000000_proactanaly");
    // mergedir holds the path without its ending; the archive beside it has ".tar.gz" added.
    env.tree.write_file("work/dbridge/collect/u_c_20260101000000_proactanaly.tar.gz", "ARCHIVE");
    fs::create_directories(env.tree.path("reg"));
    snprintf(gContext.mergedir, sizeof gContext.mergedir, "%s", merge.c_str());
    snprintf(gContext.reginfo.path, sizeof gContext.reginfo.path, "%s", env.tree.path("reg").c_str());
    gContext.reginfo.type = AW_REGTYPE_CLOUDAGENT;
    ASSERT_EQ(aw_register_regfile(), 0);
    // The second registration replaces the copy but appends to the notice file, which is why two
    // lines are expected below.
    ASSERT_EQ(aw_register_regfile(), 0);
    std::string target = env.tree.path("reg/u_c_20260101000000_proactanaly.tar.gz");
    EXPECT_EQ(env.tree.read_file("reg/u_c_20260101000000_proactanaly.tar.gz"), "ARCHIVE");
    std::string notice = env.tree.read_file("reg/notice.txt");
    // Each line is 24 leading characters, the 31 of the fixed text, the target path and a newline.
    // The '/' at 4 and the '.' at 19 fit a time stamp with milliseconds and one separator.
    ASSERT_EQ(notice.size(), 2 * (24 + std::string("ZUNKAFT_UPLOAD_READY:file_path=").size() + target.size() + 1)) << notice;
    EXPECT_EQ(notice.substr(24, notice.find('\n') - 24), "ZUNKAFT_UPLOAD_READY:file_path=" + target);
    EXPECT_EQ(notice[4], '/');
    EXPECT_EQ(notice[19], '.');
    // local registration: the copy alone
    fs::remove(env.tree.path("reg/notice.txt"));
    gContext.reginfo.type = AW_REGTYPE_LOCAL;
    ASSERT_EQ(aw_register_regfile(), 0);
    EXPECT_FALSE(fs::exists(env.tree.path("reg/notice.txt")));
    // a merge path of 249 characters leaves no room for ".tar.gz" in 256 bytes
    std::string longp = "/" + std::string(248, 'm');
    // 249 characters and the 7 of the ending make 256, and the terminator would be the 257th byte.
    snprintf(gContext.mergedir, sizeof gContext.mergedir, "%s", longp.c_str());
    EXPECT_EQ(aw_register_regfile(), 999);
    gContext.mergedir[0] = '\0';
}

}  // namespace
