#include "vtq_base.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

TEST(InstallDir, EnvironmentWinsAndTrailingSlashIsDropped) {
    setenv("VTQ_INSTALL_DIR", "/tmp/inst/", 1);
    char buf[64];
    ASSERT_EQ(vtq_get_installdir(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "/tmp/inst");
    EXPECT_EQ(vtq::install_path("etc/x"), "/tmp/inst/etc/x");
    unsetenv("VTQ_INSTALL_DIR");
}

TEST(InstallDir, FromExecutableIsTwoLevelsUp) {
    unsetenv("VTQ_INSTALL_DIR");
    // the test binary lives in <build>/<dir>/<name>: the answer is <build>/..
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    exe[n] = '\0';
    std::string expect(exe);
    expect.erase(expect.rfind('/'));
    expect.erase(expect.rfind('/'));
    EXPECT_EQ(vtq::install_dir(), expect);
}

TEST(InstallDir, TooSmallBufferIsLeftUntouched) {
    setenv("VTQ_INSTALL_DIR", "/a/rather/long/install/dir", 1);
    char buf[8];
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(vtq_get_installdir(buf, sizeof buf), -1);
    EXPECT_EQ(buf[0], 'x');
    unsetenv("VTQ_INSTALL_DIR");
}
