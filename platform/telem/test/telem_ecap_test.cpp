// Event capture: regular files of the handed folder are copied into the
// capture's folder; links, sub-folders and FIFOs are not read; the calls
// keep their order (init, collect, term).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "vtq_testtree.h"
#include "vtqtelem.h"

namespace {

using vtq::test::InstallTree;

// Drives the event capture calls against an InstallTree and checks both their result codes and
// what lands under work/telem/ecap/<name>. The library remembers an open capture between calls, so
// the tests that open one end it with telem_ecap_term before the next test starts. Presence is
// checked with lstat, which looks at the entry itself: a link copied as a link would be noticed
// even if its target were gone.
bool exists(const std::string &p) {
    struct stat st {};
    return lstat(p.c_str(), &st) == 0;
}

TEST(TelemEcap, CopiesRegularFilesOnlyAndFollowsNoLink) {
    InstallTree tree;
    tree.write_file("work/src/a.log", "alpha\n");
    // Long enough that a copy stopping after one small read would differ in the comparison below.
    tree.write_file("work/src/b.log", std::string(200000, 'b'));
    tree.write_file("work/src/sub/deep.log", "deep\n");
    tree.write_file("etc/secret", "not for the capture\n");
    // The target lies outside the collected folder, so following the link would bring its text
    // into the capture.
    ASSERT_EQ(symlink(tree.path("etc/secret").c_str(), tree.path("work/src/link.log").c_str()), 0);
    // Nobody writes to this FIFO, so a plain blocking open for reading would hang the test.
    ASSERT_EQ(mkfifo(tree.path("work/src/fifo").c_str(), 0600), 0);

    ASSERT_EQ(telem_ecap_init("forcestop-1"), TELEM_SUCCESS);
    // Skipped entries are not errors: the call succeeds although three of the five are left out.
    EXPECT_EQ(telem_ecap_collect_directory(tree.path("work/src").c_str()), TELEM_SUCCESS);
    EXPECT_EQ(telem_ecap_term(), TELEM_SUCCESS);

    std::string out = "work/telem/ecap/forcestop-1/";
    EXPECT_EQ(tree.read_file(out + "a.log"), "alpha\n");
    EXPECT_EQ(tree.read_file(out + "b.log"), std::string(200000, 'b'));
    EXPECT_FALSE(exists(tree.path(out + "link.log")));
    EXPECT_FALSE(exists(tree.path(out + "sub")));
    EXPECT_FALSE(exists(tree.path(out + "fifo")));
    struct stat st {};
    ASSERT_EQ(stat(tree.path("work/telem/ecap/forcestop-1").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(TelemEcap, FolderGivenAsLinkIsNotRead) {
    InstallTree tree;
    tree.write_file("work/real/x.log", "x\n");
    ASSERT_EQ(symlink(tree.path("work/real").c_str(), tree.path("work/viaslink").c_str()), 0);
    ASSERT_EQ(telem_ecap_init("forcestop-2"), TELEM_SUCCESS);
    // The link leads to a real folder with a readable file, so the error comes from the link
    // itself; a missing folder gives the same code.
    EXPECT_EQ(telem_ecap_collect_directory(tree.path("work/viaslink").c_str()), TELEM_ERR_IO);
    EXPECT_EQ(telem_ecap_collect_directory(tree.path("work/missing").c_str()), TELEM_ERR_IO);
    EXPECT_EQ(telem_ecap_term(), TELEM_SUCCESS);
    EXPECT_FALSE(exists(tree.path("work/telem/ecap/forcestop-2/x.log")));
}

TEST(TelemEcap, CallOrderAndArguments) {
    InstallTree tree;
    EXPECT_EQ(telem_ecap_collect_directory(tree.path("work").c_str()), TELEM_ERR_NOTINIT);
    EXPECT_EQ(telem_ecap_term(), TELEM_ERR_NOTINIT);
    for (const char *bad : {"", "../x", "a/b", "name with blank"})
        EXPECT_EQ(telem_ecap_init(bad), TELEM_ERR_PARAM) << bad;
    EXPECT_EQ(telem_ecap_init(nullptr), TELEM_ERR_PARAM);
    ASSERT_EQ(telem_ecap_init("forcestop-0"), TELEM_SUCCESS);
    EXPECT_EQ(telem_ecap_init("forcestop-1"), TELEM_ERR_BUSY);
    // Checked while a capture is open, so the result cannot be TELEM_ERR_NOTINIT.
    EXPECT_EQ(telem_ecap_collect_directory(nullptr), TELEM_ERR_PARAM);
    EXPECT_EQ(telem_ecap_collect_directory(""), TELEM_ERR_PARAM);
    EXPECT_EQ(telem_ecap_term(), TELEM_SUCCESS);
    EXPECT_EQ(telem_ecap_term(), TELEM_ERR_NOTINIT);
}

}  // namespace
