// vtqlab account: users that exist only inside a lab. Their programs (run and
// exec) see the lab's account files; the machine's files stay as they were.
#include <gtest/gtest.h>

#include <crypt.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "vtq_testaccounts.h"
#include "vtq_testtree.h"

namespace fs = std::filesystem;

namespace {

std::string lab_bin() { return std::string(VTQ_BIN_DIR) + "/vtqlab"; }

// A file that cannot be opened reads as "", the same as an empty one.
std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The field of `user`'s line in an account file ("" when there is none).
std::string field(const std::string &text, const std::string &user, int n) {
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        // The colon is part of the match, so looking for labu1 does not find labu10.
        if (l.rfind(user + ":", 0) != 0) continue;
        std::istringstream f(l);
        std::string v;
        // Fields count from 0: in "labops:x:61:labu1,labu2" number 3 is the member list. The loop
        // body is empty because v keeps the last field read.
        for (int i = 0; i <= n && std::getline(f, v, ':'); ++i) {
        }
        return v;
    }
    return "";
}

// Gives each test a fresh lab with servers s1 and s2, and a copy of the machine's account files to
// compare with afterwards.
class LabAccount : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!vtq::test::AccountFiles::available(&why)) GTEST_SKIP() << why;
        // mkdtemp writes the final name into its argument, so this has to be a writable array.
        char templ[] = "/tmp/vtqlabacct.XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        base_ = templ;
        // Set before the lab is created, so that TearDown also destroys a lab whose creation
        // failed.
        dir_ = base_ + "/lab";
        // The temporary stream closes at the end of this statement, so the description is on disk
        // before vtqlab reads it.
        std::ofstream(base_ + "/desc") << "cluster t\nserver s1\nserver s2\n";
        auto r = vtq::test::shell(lab_bin() + " create " + dir_ + " " + base_ + "/desc");
        ASSERT_EQ(r.status, 0) << r.output;
        // Taken before any account is added; a later difference means that a machine file was
        // changed.
        for (const char *f : {"passwd", "shadow", "group"}) machine_[f] = slurp(std::string("/etc/") + f);
    }
    void TearDown() override {
        // GoogleTest runs TearDown even after SetUp skipped or failed, when these strings may
        // still be empty. The lab is destroyed before its directory is deleted.
        if (!dir_.empty()) vtq::test::shell(lab_bin() + " destroy " + dir_);
        if (!base_.empty()) fs::remove_all(base_);
    }
    // Passes the arguments as a vector, without a shell, so unusual names reach vtqlab exactly as
    // written. The input becomes its standard input, where the password is read.
    vtq::test::InputRunResult account(const std::vector<std::string> &args, const std::string &input) {
        std::vector<std::string> argv{lab_bin(), "account", dir_};
        argv.insert(argv.end(), args.begin(), args.end());
        return vtq::test::run_with_input(argv, {}, input, std::chrono::seconds(30));
    }
    // Returns the output alone; the exit status is dropped, so a failed command shows up as
    // unexpected text.
    std::string exec(const std::string &server, const std::string &cmd) {
        return vtq::test::shell(lab_bin() + " exec " + dir_ + " " + server + " -- " + cmd).output;
    }
    std::string base_, dir_;
    std::map<std::string, std::string> machine_;
};

TEST_F(LabAccount, UsersExistOnlyInsideTheLab) {
    // Creates labops, which the next call must join rather than create again. The password holds
    // blanks and a colon, the separator of the account files, to show that neither cuts it short.
    auto r = account({"labu1", "--group", "labops"}, "pw of labu1:x\n");
    ASSERT_EQ(r.status, 0) << r.output;
    r = account({"labu2", "--group", "labops", "--group", "labref"}, "second\n");
    ASSERT_EQ(r.status, 0) << r.output;

    // Inside the lab, on every server: the users, their groups, a yescrypt
    // hash of the whole first line (a colon and blanks included).
    for (const char *s : {"s1", "s2"}) {
        SCOPED_TRACE(s);
        EXPECT_NE(exec(s, "getent passwd labu1"), "");
        EXPECT_EQ(field(exec(s, "getent group labops"), "labops", 3), "labu1,labu2");
        EXPECT_EQ(field(exec(s, "getent group labref"), "labref", 3), "labu2");
        EXPECT_EQ(exec(s, "id -gn labu2"), "labu2\n") << "a primary group of its own";
    }
    std::string hash = field(exec("s1", "getent shadow labu1"), "labu1", 1);
    ASSERT_EQ(hash.rfind("$y$", 0), 0u) << hash;
    struct crypt_data cd {};
    // crypt_r takes method, cost and salt from the stored hash, so hashing the same password again
    // must give the same string. A hash that included the line's newline, or stopped at the colon,
    // would differ.
    const char *again = crypt_r("pw of labu1:x", hash.c_str(), &cd);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(std::string(again), hash);

    // The lab's shadow copy is root's alone; the machine's files and the test
    // process (outside the lab) know nothing of the users.
    struct stat st {};
    ASSERT_EQ(stat((dir_ + "/accounts/shadow").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((dir_ + "/accounts").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    for (const char *f : {"passwd", "shadow", "group"}) EXPECT_EQ(slurp(std::string("/etc/") + f), machine_[f]) << f;
    // Asks in the test's own process, which never entered the lab's mount namespace.
    EXPECT_EQ(getpwnam("labu1"), nullptr);
    EXPECT_EQ(vtq::test::shell("getent passwd labu1").output, "");

    // A program started with run sees them too.
    auto run = vtq::test::shell(lab_bin() + " run " + dir_ + " s2 -- getent passwd labu2");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output.rfind("labu2:x:", 0), 0u) << run.output;
}

TEST_F(LabAccount, RefusesWhatItCannotAddCleanly) {
    // The first case needs this user to exist already.
    ASSERT_EQ(account({"labu1"}, "pw\n").status, 0);
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string input;
        int status;
    } cases[] = {
        {"user again", {"labu1"}, "pw\n", 1},
        {"user named like a machine user", {"root"}, "pw\n", 1},
        {"no password", {"labu3"}, "", 1},
        {"empty first line", {"labu3"}, "\nrest\n", 1},
        {"password too long", {"labu3"}, std::string(600, 'p') + "\n", 1},
        {"bad user name", {"Lab:u"}, "pw\n", 1},
        {"user name beginning with -", {"-labu"}, "pw\n", 1},
        {"bad group name", {"labu3", "--group", "a,b"}, "pw\n", 1},
        {"no user", {}, "pw\n", 2},
    };
    // Taken after labu1 was added, so the final comparison covers just the refused calls. labu3
    // must never come into being: if one case added it, later cases could fail for being a
    // repeated user instead of for their own reason.
    std::string before = slurp(dir_ + "/accounts/passwd") + slurp(dir_ + "/accounts/group");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto r = account(c.args, c.input);
        EXPECT_EQ(r.status, c.status) << r.output;
        // A status alone is not enough; a refusal must also print something.
        EXPECT_NE(r.output, "") << "the reason is told";
    }
    EXPECT_EQ(slurp(dir_ + "/accounts/passwd") + slurp(dir_ + "/accounts/group"), before) << "nothing half-written";
}

}  // namespace
