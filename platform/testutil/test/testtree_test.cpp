// The throw-away install tree has the folders the programs work in.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "vtq_testtree.h"

namespace fs = std::filesystem;

namespace {

TEST(InstallTree, HasTheFoldersOfAnInstallTreeAndIsRemovedAtTheEnd) {
    std::string dir;
    {
        vtq::test::InstallTree tree;
        dir = tree.dir();
        // tmp/: the working folder of the database quiesce commands
        for (const char *sub : {"bin", "etc/policy", "log", "work/ipc", "perf", "scripts", "tmp"})
            EXPECT_TRUE(fs::is_directory(tree.path(sub))) << sub;
        const char *env = getenv("VTQ_INSTALL_DIR");
        ASSERT_NE(env, nullptr);
        EXPECT_EQ(std::string(env), dir);
    }
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_EQ(getenv("VTQ_INSTALL_DIR"), nullptr);
}

}  // namespace
