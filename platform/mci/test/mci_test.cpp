// Stored-password protection: round trips, refusals, and the tool as an
// administrator runs it.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "vtq_testtree.h"
#include "vtqmci.h"

namespace {

using vtq::test::InstallTree;

// Exercises the library directly and the vtqmcipack tool through a shell, each test in an install
// tree of its own. The helpers pack and unpack wrap the C buffers; tests make a key first, pack
// with it, then alter the stored text, the buffer size or the key file and check the exact result
// code. Order within a test matters, because a stored text opens only with the key that made it.
// Without root the tests are skipped.
std::string pack(const std::string &plain) {
    char stored[MCI_STORED_MAX];
    EXPECT_EQ(mci_pack_pwd(plain.c_str(), stored, sizeof stored), 0);
    return stored;
}

// The buffer starts filled with 'x', so an empty result on failure proves that the library cleared
// it. The default of 256 fits the longest password and its NUL.
std::string unpack(const std::string &stored, int *rc, int size = 256) {
    std::string out(size > 0 ? size : 1, 'x');
    *rc = mci_unpack_pwd(stored.c_str(), out.data(), size);
    return out.c_str();
}

// The key file must belong to root: tests that use one need root.
#define NEED_ROOT() \
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the key file must belong to root"

TEST(Mci, RoundTripOfAwkwardPasswords) {
    NEED_ROOT();
    InstallTree tree;
    ASSERT_EQ(mci_make_key(), 0);
    struct stat st;
    ASSERT_EQ(stat(tree.path("etc/mci.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Covers the shortest and the longest length, quotes, shell and format characters, line ends,
    // and bytes outside ASCII.
    for (std::string p : {std::string("a"), std::string("p a\"ss$x'\\\r\n%s"), std::string(255, 'z'),
                          std::string("\xe3\x81\x82\x82\xa0")}) {
        std::string s = pack(p);
        EXPECT_EQ(s.rfind("vtqmci1:", 0), 0u);
        // A very short password such as "a" can turn up in Base64 by chance, so only longer ones
        // are searched for.
        if (p.size() > 4) EXPECT_EQ(s.find(p), std::string::npos);
        EXPECT_LT(s.size(), size_t(MCI_STORED_MAX));
        int rc = -1;
        EXPECT_EQ(unpack(s, &rc), p);
        EXPECT_EQ(rc, 0);
    }
    // a fresh nonce each time
    EXPECT_NE(pack("same"), pack("same"));
}

TEST(Mci, Refusals) {
    NEED_ROOT();
    InstallTree tree;
    int rc = -1;
    char buf[8];
    // The 8-byte buffer is too small as well, but the key is read before the output size is
    // checked, so the missing key is what gets reported.
    EXPECT_EQ(mci_pack_pwd("x", buf, sizeof buf), MCI_ERR_KEY);  // no key yet
    ASSERT_EQ(mci_make_key(), 0);
    std::string key = tree.read_file("etc/mci.key");
    ASSERT_EQ(mci_make_key(), 0);  // an existing key is kept
    EXPECT_EQ(tree.read_file("etc/mci.key"), key);

    std::string good = pack("secret");
    EXPECT_EQ(mci_pack_pwd("", buf, sizeof buf), MCI_ERR_PARAM);
    // 256 is one byte over MCI_PLAIN_MAX.
    EXPECT_EQ(mci_pack_pwd(std::string(256, 'a').c_str(), buf, sizeof buf), MCI_ERR_PARAM);
    // The stored form needs 8 + 48 + 1 = 57 bytes.
    EXPECT_EQ(mci_pack_pwd("secret", buf, sizeof buf), MCI_ERR_SIZE);

    // The cut text still passes the format checks: 44 Base64 characters decode to 33 bytes, which
    // leaves 5 for the password, so only the tag reveals the cut. Size 6 is one short of "secret"
    // with its NUL.
    struct Case {
        std::string stored;
        int size;
        int want;
    } cases[] = {
        {"secret", 256, MCI_ERR_FORMAT},                            // plain text
        {"vtqmci1:", 256, MCI_ERR_FORMAT},                          // empty
        {"vtqmci1:abc", 256, MCI_ERR_FORMAT},                       // not Base64 blocks
        {"vtqmci1:AAAA", 256, MCI_ERR_FORMAT},                      // too short
        {good.substr(0, good.size() - 4), 256, MCI_ERR_AUTH},       // cut
        {good, 6, MCI_ERR_SIZE},                                    // no room for NUL
    };
    for (auto &c : cases) {
        std::string out = unpack(c.stored, &rc, c.size);
        EXPECT_EQ(rc, c.want) << c.stored;
        EXPECT_EQ(out, "");
    }
    std::string changed = good;
    // Index 12 is the fifth Base64 character and falls within the nonce. Choosing between 'A' and
    // 'B' guarantees a real change that is still valid Base64, so the refusal must come from the
    // tag and not from the format.
    changed[12] = changed[12] == 'A' ? 'B' : 'A';
    unpack(changed, &rc);
    EXPECT_EQ(rc, MCI_ERR_AUTH);
    // Exactly 6 characters and the NUL: the smallest size that works.
    EXPECT_EQ(unpack(good, &rc, 7), "secret");

    // another key refuses it, a broken key file is reported as such
    tree.write_file("etc/mci.key", std::string(64, 'a') + "\n", 0600);
    // 64 times 'a' is a well-formed key, so reading it succeeds and decryption is what fails.
    unpack(good, &rc);
    EXPECT_EQ(rc, MCI_ERR_AUTH);
    // The length is right and only the last digit is not hexadecimal, which reaches the digit
    // check rather than the length check.
    tree.write_file("etc/mci.key", std::string(63, 'a') + "g\n", 0600);
    unpack(good, &rc);
    EXPECT_EQ(rc, MCI_ERR_KEY);
    EXPECT_EQ(mci_unpack_pwd(nullptr, buf, sizeof buf), MCI_ERR_PARAM);
}

TEST(Mci, ToolProtectsFromStandardInput) {
    NEED_ROOT();
    InstallTree tree;
    std::string tool = tree.install_program("vtqmcipack");
    // No key exists yet, so the tool must hand on the library's code as its exit status.
    auto r = vtq::test::shell("printf 'x\\n' | VTQ_INSTALL_DIR=" + tree.dir() + " " + tool);
    EXPECT_EQ(r.status, MCI_ERR_KEY) << r.output;
    r = vtq::test::shell("VTQ_INSTALL_DIR=" + tree.dir() + " " + tool + " --genkey");
    EXPECT_EQ(r.status, 0) << r.output;
    // Standard error is dropped so that the output holds just the stored text. The single quotes
    // keep the shell from expanding $x.
    r = vtq::test::shell("printf '%s\\n' 'p a\"ss$x' | VTQ_INSTALL_DIR=" + tree.dir() + " " + tool + " 2>/dev/null");
    ASSERT_EQ(r.status, 0) << r.output;
    std::string stored = r.output.substr(0, r.output.find('\n'));
    int rc = -1;
    EXPECT_EQ(unpack(stored, &rc), "p a\"ss$x");
    // An argument other than --genkey gets the usage error, so a password given that way is not
    // accepted.
    r = vtq::test::shell("VTQ_INSTALL_DIR=" + tree.dir() + " " + tool + " secret");
    EXPECT_EQ(r.status, 2);
    // End of input at once leaves the password empty, which the tool reports itself without
    // calling the library.
    r = vtq::test::shell("VTQ_INSTALL_DIR=" + tree.dir() + " " + tool + " </dev/null");
    EXPECT_EQ(r.status, 2);
}

// A key file that someone other than root could read or put in place is
// refused, by the library and by the tool with its exit code and message;
// a FIFO in its place does not block either of them.
TEST(Mci, KeyFileNotRootsAloneIsRefused) {
    NEED_ROOT();
    namespace fs = std::filesystem;
    InstallTree tree;
    const std::string tool = tree.install_program("vtqmcipack");
    ASSERT_EQ(mci_make_key(), 0);
    const std::string key = tree.read_file("etc/mci.key");
    // Packed while the key file is still good, so later failures to unpack can come only from the
    // state of the file.
    const std::string stored = pack("secret");
    const std::string path = tree.path("etc/mci.key");
    // May be null on a system without that user; the loop then skips the case whose lambda would
    // dereference it.
    passwd *nobody = getpwnam("nobody");
    struct Case {
        const char *name;
        // Puts the bad object at path, which the loop has emptied beforehand. It must return void
        // for the ASSERT macros, and a failed ASSERT leaves just the lambda, not the test.
        std::function<void()> make;
        bool in_process;  // a FIFO is tried only through the tool, which is bounded
    } cases[] = {
        {"mode 0644", [&] { tree.write_file("etc/mci.key", key, 0644); }, true},
        {"mode 0640", [&] { tree.write_file("etc/mci.key", key, 0640); }, true},
        {"mode 0604", [&] { tree.write_file("etc/mci.key", key, 0604); }, true},
        {"owned by another user",
         [&] {
             tree.write_file("etc/mci.key", key, 0600);
             ASSERT_EQ(chown(path.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
         },
         true},
        {"a FIFO", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }, false},
        {"a link to a good key",
         [&] {
             // The target has the right content, owner and mode, so the link alone must cause the
             // refusal.
             tree.write_file("etc/real.key", key, 0600);
             fs::create_symlink(tree.path("etc/real.key"), path);
         },
         true},
        {"a folder", [&] { ASSERT_EQ(mkdir(path.c_str(), 0700), 0); }, true},
    };
    for (const auto &c : cases) {
        if (std::string(c.name) == "owned by another user" && nobody == nullptr) continue;
        std::error_code ec;
        // Removes a file, link, FIFO or folder alike; for a link the target stays. The error_code
        // form keeps a failure from throwing.
        fs::remove_all(path, ec);
        c.make();
        // Both directions are tried, since each reads the key for itself.
        if (c.in_process) {
            int rc = -1;
            EXPECT_EQ(unpack(stored, &rc), "") << c.name;
            EXPECT_EQ(rc, MCI_ERR_KEYFILE) << c.name;
            char buf[MCI_STORED_MAX];
            EXPECT_EQ(mci_pack_pwd("x", buf, sizeof buf), MCI_ERR_KEYFILE) << c.name;
        }
        auto r = vtq::test::shell("printf 'x\\n' | VTQ_INSTALL_DIR=" + tree.dir() + " " + tool);
        EXPECT_EQ(r.status, MCI_ERR_KEYFILE) << c.name << ": " << r.output;
        EXPECT_NE(r.output.find("key file refused: it must be a regular file owned by root with mode 0600"),
                  std::string::npos)
            << c.name << ": " << r.output;
        // The administrator needs to see which file was refused, so the message must include its
        // path.
        EXPECT_NE(r.output.find(path), std::string::npos) << c.name << ": " << r.output;
    }
    // Read-only for root is as good as 0600.
    for (int mode : {0600, 0400}) {
        std::error_code ec;
        fs::remove_all(path, ec);
        // The same key bytes go back in, so the text packed at the start must open again.
        tree.write_file("etc/mci.key", key, mode);
        int rc = -1;
        EXPECT_EQ(unpack(stored, &rc), "secret") << std::oct << mode;
        EXPECT_EQ(rc, 0);
    }
}

}  // namespace
