// cs_mkdir and cs_rmdir on real folders of a throw-away install tree.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "cs_dir.h"
#include "vtq_testtree.h"
#include "vtqlog.h"

namespace {

// lstat looks at the entry itself, so a link to a folder does not count as a folder.
bool is_dir(const std::string &p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
// A dangling link counts as existing, because lstat does not look for its target.
bool exists(const std::string &p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}
// The temporary stream is closed at the end of the statement, so the file is complete when the
// next line runs.
void touch(const std::string &p) { std::ofstream(p) << "x\n"; }

// Googletest builds a new fixture object for each test, so every test starts with its own tree,
// log handle and empty base folder.
class CsDir : public ::testing::Test {
protected:
    vtq::test::InstallTree tree;
    void *log = nullptr;
    std::string base;
    void SetUp() override {
        ASSERT_EQ(log_init("dbridge", &log, 32, 0, nullptr), 0);
        base = tree.path("work/t");
        // Plain mkdir keeps the setup independent of the function under test.
        ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
    }
    void TearDown() override { log_term(log); }
    std::string logtext() { return tree.read_file("log/dbridge.log"); }
};

TEST_F(CsDir, MkdirMakesMissingParentsAndAnswersExist) {
    std::string deep = base + "/a/b/c";
    EXPECT_EQ(cs_mkdir(deep.c_str(), log), CS_RET_SUCCESS);
    EXPECT_TRUE(is_dir(deep));
    struct stat st;
    ASSERT_EQ(stat(deep.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions. The exact match needs a umask
    // that leaves 0744 whole, such as 022.
    EXPECT_EQ(st.st_mode & 07777, 0744u);
    EXPECT_EQ(cs_mkdir(deep.c_str(), log), CS_RET_FAIL_EXIST);
    // A file of that name answers "exists" as well.
    touch(base + "/file");
    EXPECT_EQ(cs_mkdir((base + "/file").c_str(), log), CS_RET_FAIL_EXIST);
    // A trailing '/' still makes the parents.
    EXPECT_EQ(cs_mkdir((base + "/x/y/").c_str(), log), CS_RET_SUCCESS);
    // The name is checked without the slash: y itself must be the folder made.
    EXPECT_TRUE(is_dir(base + "/x/y"));
}

TEST_F(CsDir, MkdirFailures) {
    EXPECT_EQ(cs_mkdir(nullptr, log), CS_RET_FAIL_UNKOWN);
    EXPECT_EQ(cs_mkdir("", log), CS_RET_FAIL_UNKOWN);
    // A parent that is a file.
    touch(base + "/file");
    // The lookup runs into the file and mkdir answers ENOTDIR at once, so no parent is tried. That
    // is the errno=20 expected in the log below.
    EXPECT_EQ(cs_mkdir((base + "/file/sub/dir").c_str(), log), CS_RET_FAIL_UNKOWN);
    // A dangling link as parent: mkdir keeps answering ENOENT although the
    // parent "exists"; this must end, with 6.
    ASSERT_EQ(symlink((base + "/nowhere").c_str(), (base + "/dangling").c_str()), 0);
    // Traced: mkdir of the path gives ENOENT, mkdir of the link gives EEXIST, which passes as a
    // parent, and the retry gives ENOENT again. parent_tried is then set, so the result is 6.
    EXPECT_EQ(cs_mkdir((base + "/dangling/sub").c_str(), log), CS_RET_FAIL_UNKOWN);
    // Making the parent must not create the link's target either.
    EXPECT_FALSE(exists(base + "/nowhere"));
    std::string text = logtext();
    EXPECT_NE(text.find("mkdir failed. (path=" + base + "/file/sub/dir errno=20)"), std::string::npos) << text;
    EXPECT_NE(text.find("end - (ret=6 path="), std::string::npos);
}

TEST_F(CsDir, MkdirRelativePath) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // The working folder belongs to the whole process, so it is put back before the test ends.
    ASSERT_EQ(chdir(base.c_str()), 0);
    // "r1/r2" is cut at position 2, giving "r1" as the parent to make. The NULL handle also runs
    // the path on which nothing is logged.
    EXPECT_EQ(cs_mkdir("r1/r2", nullptr), CS_RET_SUCCESS);
    EXPECT_EQ(cs_mkdir("r1", nullptr), CS_RET_FAIL_EXIST);
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_TRUE(is_dir(base + "/r1/r2"));
}

TEST_F(CsDir, RmdirRemovesTreeButNotLinkTargets) {
    std::string outside = tree.path("work/outside");
    ASSERT_EQ(cs_mkdir((outside + "/keep").c_str(), log), 0);
    touch(outside + "/keep/file");
    touch(outside + "/target.txt");

    ASSERT_EQ(cs_mkdir((base + "/d/e/f").c_str(), log), 0);
    touch(base + "/d/top.txt");
    touch(base + "/d/e/f/deep.txt");
    // The folder link sits two levels below the folder being removed, so it is met during the
    // recursion and not as the top path.
    ASSERT_EQ(symlink(outside.c_str(), (base + "/d/e/dirlink").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/target.txt").c_str(), (base + "/d/filelink").c_str()), 0);
    // A FIFO must be unlinked without being opened, since opening one for reading can block until
    // a writer comes.
    ASSERT_EQ(mkfifo((base + "/d/fifo").c_str(), 0600), 0);

    EXPECT_EQ(cs_rmdir((base + "/d").c_str(), log), CS_RET_SUCCESS);
    EXPECT_FALSE(exists(base + "/d"));
    // This file would be gone if the removal had entered dirlink.
    EXPECT_TRUE(exists(outside + "/keep/file"));
    EXPECT_TRUE(exists(outside + "/target.txt"));
}

TEST_F(CsDir, RmdirOfLinkRemovesOnlyTheLink) {
    std::string outside = tree.path("work/outside");
    ASSERT_EQ(cs_mkdir(outside.c_str(), log), 0);
    touch(outside + "/file");
    std::string link = base + "/link";
    ASSERT_EQ(symlink(outside.c_str(), link.c_str()), 0);
    // Also when named with a trailing '/', which would otherwise resolve it.
    EXPECT_EQ(cs_rmdir((link + "/").c_str(), log), CS_RET_SUCCESS);
    // lstat in exists() shows that the link itself has gone; the next line shows that its target's
    // content has not.
    EXPECT_FALSE(exists(link));
    EXPECT_TRUE(exists(outside + "/file"));
}

TEST_F(CsDir, RmdirMissingPathAndPlainFile) {
    EXPECT_EQ(cs_rmdir((base + "/missing").c_str(), log), CS_RET_SUCCESS);
    touch(base + "/plain");
    EXPECT_EQ(cs_rmdir((base + "/plain").c_str(), log), CS_RET_SUCCESS);
    EXPECT_FALSE(exists(base + "/plain"));
    // This line is logged for the top path only, so it proves that the plain file went through the
    // non-folder branch.
    EXPECT_NE(logtext().find("not directory. (path=" + base + "/plain attr="), std::string::npos);
    EXPECT_EQ(cs_rmdir(nullptr, log), CS_RET_FAIL_UNKOWN);
}

TEST_F(CsDir, RmdirChildPathTooLongFailsAndKeepsTheRest) {
    // Child paths are built in 1024 bytes: a tree deeper than that is
    // refused, not written past a buffer, and what was not removed stays.
    std::string name(200, 'n');
    std::string p = base + "/long";
    // Six levels of 201 bytes add 1206 to the path, which passes the 1024 limit whatever the
    // length of base. Each name stays within the usual 255 bytes, so cs_mkdir can still build the
    // tree.
    for (int i = 0; i < 6; ++i) p += "/" + name;
    ASSERT_EQ(cs_mkdir(p.c_str(), log), 0);
    EXPECT_EQ(cs_rmdir((base + "/long").c_str(), log), CS_RET_FAIL_UNKOWN);
    // The failure at depth travels up through every level, so no parent folder is removed.
    EXPECT_TRUE(is_dir(base + "/long"));
    EXPECT_NE(logtext().find("remove failed. (dir="), std::string::npos);
}

}  // namespace
