/*
 * Checks how the install directory is found, from inside this process and from programs started
 * elsewhere. The InstallDir tests call the library directly, so their answer depends on
 * VTQ_INSTALL_DIR or on where the test binary lies; a test that sets the variable unsets it at its
 * end, because the whole process shares it. The TreeWalk tests lay out a tree on disk, then either
 * hand folders to install_dir_above or run a helper from within the tree, which gives
 * /proc/self/exe a different value.
 */
#include "vtq_base.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "vtq_testtree.h"

namespace fs = std::filesystem;

TEST(InstallDir, EnvironmentWinsAndTrailingSlashIsDropped) {
    setenv("VTQ_INSTALL_DIR", "/tmp/inst/", 1);
    char buf[64];
    ASSERT_EQ(vtq_get_installdir(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "/tmp/inst");
    EXPECT_EQ(vtq::install_path("etc/x"), "/tmp/inst/etc/x");
    unsetenv("VTQ_INSTALL_DIR");
}

TEST(InstallDir, WithoutConfigurationAboveItIsTheFolderAboveTheProgramsFolder) {
    unsetenv("VTQ_INSTALL_DIR");
    // the test binary lives in <build>/<dir>/<name>, no etc/vtq.conf above it
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    exe[n] = '\0';
    std::string expect(exe);
    expect.erase(expect.rfind('/'));
    // The fallback applies only when the walk finds nothing, so this has to hold before the next
    // check means anything. For /b/test/prog the walk starts at /b/test and the expected answer is
    // /b.
    ASSERT_EQ(vtq::install_dir_above(expect), "") << "a configuration above the build folder";
    expect.erase(expect.rfind('/'));
    EXPECT_EQ(vtq::install_dir(), expect);
}

TEST(InstallDir, TooSmallBufferIsLeftUntouched) {
    setenv("VTQ_INSTALL_DIR", "/a/rather/long/install/dir", 1);
    // The directory has 26 characters and needs 27 bytes with its terminator, so 8 cannot hold it.
    char buf[8];
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(vtq_get_installdir(buf, sizeof buf), -1);
    EXPECT_EQ(buf[0], 'x');
    unsetenv("VTQ_INSTALL_DIR");
}

// A tree with its configuration; one nested tree inside it with its own.
class TreeWalk : public ::testing::Test {
protected:
    vtq::test::InstallTree tree{false};
    void SetUp() override {
        tree.write_config("<cluster><name>c</name></cluster>");
        for (const char *d : {"bin", "ha/sra/bin", "ha/jra/bin", "ha/sra/local/conf"})
            fs::create_directories(tree.path(d));
    }
    // The helper program copied to <tree>/<rel>/ and run from there.
    vtq::test::CommandResult run_from(const std::string &rel, const std::vector<std::string> &env = {}) {
        std::string to = tree.path(rel + "/where");
        std::error_code ec;
        fs::remove(to, ec);
        // A hard link gives the running program a path inside the tree, where a symbolic link
        // would be resolved back to the original. It cannot cross file systems, hence the copy as
        // second choice.
        fs::create_hard_link(VTQ_WHERE, to, ec);
        if (ec) fs::copy_file(VTQ_WHERE, to, fs::copy_options::overwrite_existing);
        return vtq::test::run_program({to}, env);
    }
};

TEST_F(TreeWalk, NearestFolderHoldingTheConfigurationWins) {
    const std::string d = tree.dir();
    tree.write_file("ha/jra/etc/vtq.conf", "<root/>");  // a tree of its own inside
    tree.write_file("ha/x/etc/vtq.conf/keep", "");      // a folder is no configuration
    struct Case {
        std::string start, want;
    } cases[] = {
        {d, d},
        {d + "/bin", d},
        {d + "/ha/sra/bin", d},
        {d + "/ha/sra/local/conf/", d},
        {d + "/ha/jra/bin", d + "/ha/jra"},
        {d + "/ha/x/bin", d},
        {"relative/bin", ""},
        {"", ""},
        {"/", ""},
    };
    for (const auto &c : cases) EXPECT_EQ(vtq::install_dir_above(c.start), c.want) << c.start;
    // The nested configuration in ha/jra is not on the way up from ha/sra/bin, so the walk now
    // passes the tree and goes on towards the root.
    fs::remove(tree.path("etc/vtq.conf"));
    EXPECT_EQ(vtq::install_dir_above(d + "/ha/sra/bin"), "");
}

TEST_F(TreeWalk, ProgramsAnywhereBelowTheTreeFindIt) {
    unsetenv("VTQ_INSTALL_DIR");
    for (const char *rel : {"bin", "ha/sra/bin", "ha/jra/bin"}) {
        auto r = run_from(rel);
        EXPECT_EQ(r.status, 0) << rel;
        EXPECT_EQ(r.output, tree.dir() + "\n") << rel;
    }
    // the environment still wins
    auto r = run_from("ha/sra/bin", {"VTQ_INSTALL_DIR=/elsewhere"});
    EXPECT_EQ(r.output, "/elsewhere\n");
}
