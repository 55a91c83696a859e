// Who may read a file that holds passwords: the strict rule that readers of
// key files refuse by, and the warning of readers that must go on.
#include "vtq_secret.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "vtq_testtree.h"

namespace {

struct Case {
    const char *what;
    mode_t mode;
    uid_t owner;        // chown'ed to this (root runs only)
    bool is_private;    // secret_file_private
    const char *warns;  // part of the warning text, "" for none
};

class SecretFile : public ::testing::Test {
protected:
    std::string make(const Case &c) {
        std::string p = tree.path("etc/secret.conf");
        unlink(p.c_str());
        tree.write_file("etc/secret.conf", "<root/>\n");
        EXPECT_EQ(chown(p.c_str(), c.owner, 0), 0) << c.what;
        EXPECT_EQ(chmod(p.c_str(), c.mode), 0) << c.what;
        return p;
    }
    vtq::test::InstallTree tree;
};

TEST_F(SecretFile, ModesAndOwners) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file to other owners";
    const Case cases[] = {
        {"0600 root", 0600, 0, true, ""},
        {"0400 root", 0400, 0, true, ""},
        {"0640 root", 0640, 0, false, "can be read by group or others (mode 0640)"},
        {"0604 root", 0604, 0, false, "can be read by group or others (mode 0604)"},
        {"0644 root", 0644, 0, false, "can be read by group or others (mode 0644)"},
        {"0620 root", 0620, 0, false, ""},  // written by the group, not read: refused, no warning
        {"0600 other user", 0600, 65534, false, "is owned by user 65534, not root"},
        {"0644 other user", 0644, 65534, false, "can be read by group or others (mode 0644)"},
    };
    for (const Case &c : cases) {
        std::string p = make(c);
        struct stat st {};
        ASSERT_EQ(stat(p.c_str(), &st), 0);
        EXPECT_EQ(vtq::secret_file_private(st), c.is_private) << c.what;
        std::string w = vtq::secret_file_warning(p);
        if (c.warns[0] == '\0') {
            EXPECT_EQ(w, "") << c.what;
        } else {
            EXPECT_EQ(w.rfind(p, 0), 0u) << c.what << ": " << w;
            EXPECT_NE(w.find(c.warns), std::string::npos) << c.what << ": " << w;
        }
    }
}

TEST_F(SecretFile, OtherKindsOfFiles) {
    struct stat st {};
    ASSERT_EQ(stat(tree.dir().c_str(), &st), 0);
    EXPECT_FALSE(vtq::secret_file_private(st)) << "a folder";
    std::string fifo = tree.path("etc/fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(stat(fifo.c_str(), &st), 0);
    EXPECT_FALSE(vtq::secret_file_private(st)) << "a FIFO";
    // a missing file, a FIFO: the reader reports those itself, and a FIFO is
    // never opened here
    EXPECT_EQ(vtq::secret_file_warning(tree.path("etc/none.conf")), "");
    EXPECT_EQ(vtq::secret_file_warning(fifo), "");
    // a link is followed to the file it names
    tree.write_file("etc/real.conf", "x");
    ASSERT_EQ(chmod(tree.path("etc/real.conf").c_str(), 0644), 0);
    ASSERT_EQ(symlink("real.conf", tree.path("etc/link.conf").c_str()), 0);
    EXPECT_NE(vtq::secret_file_warning(tree.path("etc/link.conf")).find("mode 0644"), std::string::npos);
}

}  // namespace
