// The event collector at unit level: its settings, a capture job that
// archives and registers even when one of its scripts fails and the other
// outlives its limit, its refusals, and the folder lister.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cs_ret.h"
#include "ecap.h"
#include "vtq_testconf.h"
#include "vtq_testhelp.h"
#include "vtq_testtree.h"
#include "vtqipc.h"
#include "vtqlog.h"
#include "vtqxml.h"

namespace {

using vtq::test::ConfigKeys;
using vtq::test::InstallTree;

// Drives the collector through its own functions, with a separate InstallTree for each test. The
// first three tests load a configuration through Xml and then call ecap_get_config, which fills
// the global gecapconfinfo; the lister and folder tests need neither. ecap_collect returns while
// its threads still work, so the capture test polls ecap_running_threads through wait_idle before
// it looks at the archive, the shared memory entry and the log. The helper here uses lstat, so a
// symbolic link counts as present even when its target is gone.
bool exists(const std::string &p) {
    struct stat st {};
    return lstat(p.c_str(), &st) == 0;
}

// The configuration library started on a tree's configuration.
struct Xml {
    // The file is written first because the load reads it. A constructor has no return value, so
    // the outcome goes into ok, and a failed init skips the load; tests assert ok before they go
    // on.
    explicit Xml(const InstallTree &tree, const ConfigKeys &keys) {
        tree.write_config(keys.xml());
        ok = xmllib_init("forcestop") == 0 && xmllib_load_config() == 0;
    }
    // Runs even when ok is false. Tests declare the tree before the Xml, so the library is shut
    // down before the tree is destroyed.
    ~Xml() {
        xmllib_unload_config();
        xmllib_term();
    }
    bool ok = false;
};

// Returns false once the limit has passed with threads still running. The count is read before the
// clock, so a job that ends during the last sleep still counts as done; the call can overrun its
// limit by about one 50 ms sleep.
bool wait_idle(std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (ecap_running_threads() > 0) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

TEST(Ecap, SettingsDefaultsAndRequiredInstallPath) {
    InstallTree tree;
    {
        // Only the install path is set, so the other values checked below are defaults. The inner
        // block ends this library session before the second Xml starts its own.
        Xml xml(tree, ConfigKeys{{"/root/all/path", tree.dir()}});
        ASSERT_TRUE(xml.ok);
        ASSERT_EQ(ecap_get_config(nullptr), 0);
        const ECAP_CONFIG_INFO &c = gecapconfinfo;
        EXPECT_STREQ(c.archive_path, "log/ecap");
        EXPECT_STREQ(c.work_path, "work/ecap");
        EXPECT_STREQ(c.script_path, "bin/ecap");
        EXPECT_STREQ(c.script_suffix, ".ecap.sh");
        EXPECT_EQ(c.script_to, 60);
        EXPECT_STREQ(c.common_path, "bin/ecap");
        EXPECT_STREQ(c.common_name, "common.ecap.sh");
        EXPECT_EQ(c.common_to, 60);
        EXPECT_EQ(c.inst_path, tree.dir());
        EXPECT_EQ(c.rcthmax, 20);
        EXPECT_EQ(c.rmthmax, 10);
        // The tick rate belongs to the host, so it is asked for here rather than written as a
        // number.
        EXPECT_EQ(c.tckconf, sysconf(_SC_CLK_TCK));
    }
    // An optional setting is present but the install path is not, and that alone makes the call
    // fail with 99.
    Xml xml(tree, ConfigKeys{{"/root/cluster/ecap/script/timeout", "5"}});
    ASSERT_TRUE(xml.ok);
    EXPECT_EQ(ecap_get_config(nullptr), 99);
}

TEST(Ecap, RefusalsBeforeAnyThread) {
    InstallTree tree;
    // With a limit of 0 the very first "rm" request is already one too many, so the thread limit
    // can be tested without starting a job.
    Xml xml(tree, ConfigKeys{{"/root/all/path", tree.dir()}, {"/root/cluster/ecap/rm/thread/max", "0"}});
    ASSERT_TRUE(xml.ok);
    ASSERT_EQ(ecap_get_config(nullptr), 0);
    // An environment block is a run of NUL-terminated strings closed by an empty one.
    const char env[] = "A=1\0\0";
    struct Case {
        const char *time;
        const char *mod;
        int want;
    } cases[] = {
        {"2026/12/17 10:11:12.34", "forcestop", 2},   // 22 characters
        {"2026/12/17 10:11:12.3456", "forcestop", 2},  // 24
        {"2026/12/17 10:11:12.345", "alert", 12},
        {"2026/12/17 10:11:12.345", "rm", 13},  // its thread limit is 0
    };
    // A valid time has exactly 23 characters: 10 for the date, a space, 8 for the time, a dot and
    // 3 digits. One less or one more gives 2, an unknown module 12, a full thread limit 13.
    for (const auto &c : cases) EXPECT_EQ(ecap_collect(c.time, c.mod, 4, "bmc", nullptr, env), c.want) << c.time;
    // A path that would be cut is refused: a cut work folder could name
    // another folder, which the job removes at its end.
    std::string long_rsc(1100, 'r');
    EXPECT_EQ(ecap_collect("2026/12/17 10:11:12.345", "forcestop", 4, "bmc", long_rsc.c_str(), env), 1);
    // The refusals must leave nothing behind: no thread counted and no work folder made.
    EXPECT_EQ(ecap_running_threads(), 0);
    EXPECT_FALSE(exists(tree.path("work/ecap")));
}

TEST(Ecap, JobArchivesAndRegistersDespiteFailingAndSlowScripts) {
    InstallTree tree;
    tree.install_program("vtqshm");
    // The job registers its archive in shared memory, so the segment has to exist before
    // ecap_collect is called.
    auto created = vtq::test::shell(tree.path("bin/vtqshm") + " create --force", std::chrono::seconds(30));
    ASSERT_EQ(created.status, 0) << created.output;
    // The type script writes and fails; the common script outlives its
    // limit of one second.
    tree.write_file("bin/ecap/bmc.ecap.sh", "#!/bin/sh\necho \"type output $ECAP_MARK\"\necho oops >&2\nexit 1\n", 0755);
    // The file started.txt proves that the script ran before it was stopped. With exec, sleep
    // takes over the script's own process instead of becoming a child of it.
    tree.write_file("bin/ecap/common.ecap.sh", "#!/bin/sh\necho started > started.txt\nexec sleep 30\n", 0755);
    // The last folder name matches the resource name given to ecap_collect, and its content is
    // expected in the archive under rsc1/.
    tree.write_file("work/ecap/telem/rsc1/trace.log", "telemetry\n");
    Xml xml(tree, ConfigKeys{{"/root/all/path", tree.dir()},
                             {"/root/cluster/ecap/common/timeout", "1"},
                             {"/root/cluster/ecap/script/timeout", "10"}});
    ASSERT_TRUE(xml.ok);
    void *h = nullptr;
    ASSERT_EQ(log_init("forcestop", &h, 32, 0, nullptr), 0);
    ASSERT_EQ(ecap_get_config(h), 0);

    // Taken as a baseline, so the later check asks for one more entry and not for a fixed total.
    unsigned before = 0;
    vtqipc_ecap_count(&before);
    // The literal's own final NUL supplies the empty string that closes the block. ECAP_MARK shows
    // that the scripts receive these variables; the password is there for the log check at the
    // end.
    const char env[] = "ECAP_MARK=m1\0VTQ_BMC_PASSWORD=hunter2\0VTQ_BMC_USER=admin\0";
    auto began = std::chrono::steady_clock::now();
    ASSERT_EQ(ecap_collect("2026/12/17 10:11:12.345", "forcestop", 4, "bmc", "rsc1", env), 0);
    ASSERT_TRUE(wait_idle(std::chrono::seconds(40)));
    // The script would sleep 30 seconds, so finishing in under 25 means its limit cut it short.
    // wait_idle allows 40, so a script left running would fail here and not there.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(25)) << "the common script was stopped";

    // The time loses its separators, then module and event id follow: 2026/12/17 10:11:12.345
    // becomes 20261217101112345.
    std::string name = "20261217101112345_forcestop_4";
    std::string archive = tree.path("log/ecap/" + name + ".tar.gz");
    ASSERT_TRUE(exists(archive));
    auto list = vtq::test::shell("tar -tzf '" + archive + "'", std::chrono::seconds(20));
    EXPECT_NE(list.output.find(name + "/bmc.ecap.md"), std::string::npos) << list.output;
    EXPECT_NE(list.output.find(name + "/common/started.txt"), std::string::npos) << list.output;
    EXPECT_NE(list.output.find(name + "/rsc1/trace.log"), std::string::npos) << list.output;
    auto md = vtq::test::shell("tar -xzOf '" + archive + "' " + name + "/bmc.ecap.md", std::chrono::seconds(20));
    EXPECT_NE(md.output.find("type output m1"), std::string::npos) << md.output;
    EXPECT_NE(md.output.find("oops"), std::string::npos) << "standard error goes to the same file";

    unsigned after = 0;
    ASSERT_EQ(vtqipc_ecap_count(&after), 0);
    ASSERT_EQ(after, before + 1);
    // Entries count from zero, so the newest is at count minus one: with 0 before and 1 after,
    // entry 0 is read.
    unsigned number = after - 1;
    shm_ecap_info info;
    std::memset(&info, 0, sizeof info);
    ASSERT_EQ(vtqipc_ecap_get(&number, &info), 0);
    EXPECT_STREQ(info.server_time, "20261217101112345");
    EXPECT_STREQ(info.mod_type, "forcestop");
    EXPECT_STREQ(info.event_id, "4");
    struct stat st {};
    ASSERT_EQ(stat(archive.c_str(), &st), 0);
    EXPECT_EQ(info.size, st.st_size);

    // The work folder and the work archive are gone.
    EXPECT_FALSE(exists(tree.path("work/ecap/" + name)));
    EXPECT_FALSE(exists(tree.path("work/ecap/" + name + ".tar.gz")));
    ASSERT_EQ(ecap_get_config(nullptr), 0);  // the module lets go of the handle
    log_term(h);
    auto lines = vtq::test::file_lines(tree.path("log/forcestop.log"));
    // Finding no password is not enough, as a log without any environment lines would pass too.
    // The flag demands that the variable's name was logged.
    bool masked = false;
    for (const auto &l : lines) {
        EXPECT_EQ(l.find("hunter2"), std::string::npos) << l;
        if (l.find("env : VTQ_BMC_PASSWORD=") != std::string::npos) masked = true;
    }
    EXPECT_TRUE(masked);
}

TEST(Ecap, FileListCountsThenCopiesRegularFilesOnly) {
    InstallTree tree;
    tree.write_file("work/a/one.log", "1");
    tree.write_file("work/a/two.log", "2");
    tree.write_file("work/a/sub/deep.log", "3");
    tree.write_file("work/b/three.log", "3");
    ASSERT_EQ(symlink(tree.path("work/a/one.log").c_str(), tree.path("work/b/link.log").c_str()), 0);
    std::string a = tree.path("work/a"), b = tree.path("work/b");
    char *dirs[] = {a.data(), b.data()};
    // Starts at -1 so that the 3 below can only come from the call.
    int n = -1;
    // A null list asks for the count alone. Of the five entries that are not folders, sub/deep.log
    // is left out because subfolders are not entered, and link.log because it is a symbolic link.
    ASSERT_EQ(cs_getfilelist(dirs, 2, nullptr, &n, nullptr), CS_RET_SUCCESS);
    ASSERT_EQ(n, 3);
    std::vector<std::vector<char>> bufs(3, std::vector<char>(1024));
    // The caller owns the buffers, and the closing null pointer tells the lister where the list
    // ends.
    std::vector<char *> list = {bufs[0].data(), bufs[1].data(), bufs[2].data(), nullptr};
    ASSERT_EQ(cs_getfilelist(dirs, 2, list.data(), &n, nullptr), CS_RET_SUCCESS);
    std::vector<std::string> got = {list[0], list[1], list[2]};
    // Folders come in the order given, but names within one folder come in no fixed order, so only
    // the two from work/a are sorted.
    std::sort(got.begin(), got.begin() + 2);
    EXPECT_EQ(got, (std::vector<std::string>{a + "/one.log", a + "/two.log", b + "/three.log"}));
    // A file made between the count and the copy meets the list's end.
    tree.write_file("work/b/four.log", "4");
    EXPECT_EQ(cs_getfilelist(dirs, 2, list.data(), &n, nullptr), CS_RET_FAIL_UNKOWN);
    std::string missing = tree.path("work/none");
    char *bad[] = {missing.data()};
    EXPECT_EQ(cs_getfilelist(bad, 1, nullptr, &n, nullptr), CS_RET_FAIL_UNKOWN);
    char empty[] = "";
    char *bad2[] = {empty};
    EXPECT_EQ(cs_getfilelist(bad2, 1, nullptr, &n, nullptr), CS_RET_FAIL_UNKOWN);
}

TEST(Ecap, FolderHelpers) {
    InstallTree tree;
    std::string deep = tree.path("work/x/y/z");
    // Missing parents are made on the way. A folder that already exists gives 11, which callers
    // can tell from the 99 for an empty path.
    EXPECT_EQ(ecap_mkdir(deep.c_str()), 0);
    EXPECT_EQ(ecap_mkdir(deep.c_str()), 11);
    EXPECT_EQ(ecap_mkdir(""), 99);
    struct stat st {};
    ASSERT_EQ(stat(deep.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0744u);
    tree.write_file("etc/keep", "k");
    // The link leads out of the folder about to be removed, so a removal that followed it would
    // delete etc/keep.
    ASSERT_EQ(symlink(tree.path("etc").c_str(), tree.path("work/x/y/link").c_str()), 0);
    EXPECT_EQ(ecap_rmdir(tree.path("work/x").c_str()), 0);
    EXPECT_FALSE(exists(tree.path("work/x")));
    EXPECT_TRUE(exists(tree.path("etc/keep"))) << "a link is removed, not followed";
    EXPECT_EQ(ecap_rmdir(tree.path("work/x").c_str()), 0) << "nothing there is fine";
    tree.write_file("work/src.bin", std::string(5000, 'q'));
    EXPECT_EQ(ecap_cpfile(tree.path("work/src.bin").c_str(), tree.path("work/dst.bin").c_str()), 0);
    EXPECT_EQ(tree.read_file("work/dst.bin"), std::string(5000, 'q'));
    EXPECT_EQ(ecap_cpfile(tree.path("work/none").c_str(), tree.path("work/dst2").c_str()), 99);
    // The block starts as null and grows through the pointer's address; the caller releases it
    // with free.
    char *env = nullptr;
    ASSERT_EQ(ecap_add_env(&env, "A=1"), 0);
    ASSERT_EQ(ecap_add_env(&env, "B=2"), 0);
    EXPECT_EQ(ecap_blkstrnum(env), 2);
    // Nine bytes: four for "A=1" with its NUL, four for "B=2" with its NUL, and the closing NUL,
    // which must move to the new end on each addition.
    EXPECT_EQ(std::memcmp(env, "A=1\0B=2\0\0", 9), 0);
    free(env);
}

}  // namespace
