// Telemetry participation: the pid file appears with the first init and
// goes with the last term; bad words and unmatched terms are refused.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "vtq_testtree.h"
#include "vtqtelem.h"

namespace {

using vtq::test::InstallTree;

bool exists(const std::string &p) {
    struct stat st {};
    return stat(p.c_str(), &st) == 0;
}

TEST(Telem, PidFileFollowsTheCountedCalls) {
    InstallTree tree;
    std::string pidfile = tree.path("work/telem/rstd.pid");
    ASSERT_EQ(telem_init("rstd"), TELEM_SUCCESS);
    EXPECT_EQ(tree.read_file("work/telem/rstd.pid"), std::to_string(getpid()) + "\n");
    ASSERT_EQ(telem_init("rstd"), TELEM_SUCCESS);
    EXPECT_EQ(telem_term("rstd"), TELEM_SUCCESS);
    EXPECT_TRUE(exists(pidfile)) << "one init is still open";
    EXPECT_EQ(telem_term("rstd"), TELEM_SUCCESS);
    EXPECT_FALSE(exists(pidfile));
    EXPECT_EQ(telem_term("rstd"), TELEM_ERR_NOTINIT);
}

TEST(Telem, AnotherProcessesPidFileIsLeftInPlace) {
    InstallTree tree;
    ASSERT_EQ(telem_init("rstd"), TELEM_SUCCESS);
    tree.write_file("work/telem/rstd.pid", "1\n");
    EXPECT_EQ(telem_term("rstd"), TELEM_SUCCESS);
    EXPECT_EQ(tree.read_file("work/telem/rstd.pid"), "1\n");
}

TEST(Telem, BadWordsAndUnusableFoldersAreRefused) {
    InstallTree tree;
    for (const char *w : {"", "../x", "a/b", ".pid", "a b"})
        EXPECT_EQ(telem_init(w), TELEM_ERR_PARAM) << w;
    EXPECT_EQ(telem_init(nullptr), TELEM_ERR_PARAM);
    EXPECT_EQ(telem_init(std::string(64, 'a').c_str()), TELEM_ERR_PARAM);
    EXPECT_EQ(telem_term(nullptr), TELEM_ERR_PARAM);

    tree.write_file("work/telem", "a file in the folder's place");
    EXPECT_EQ(telem_init("rstd"), TELEM_ERR_IO);
    EXPECT_EQ(telem_term("rstd"), TELEM_ERR_NOTINIT) << "a failed init counts nothing";
}

}  // namespace
