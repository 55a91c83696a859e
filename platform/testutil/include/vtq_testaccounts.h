// Test helper: local accounts that exist only for the test. Copies of
// /etc/passwd, /etc/shadow and /etc/group with the test's users and groups
// added are kept in a throw-away folder and bind-mounted over the originals
// inside a private mount namespace in which the program under test runs
// (unshare --mount); the machine's own account files are never written.
// Needs root and mount namespaces: available() says why not, and tests skip.
//
// Also: password hashes made with libxcrypt, and a program run with its
// standard input fed by the test under a time limit.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace vtq::test {

// A hash as the shadow file holds it: yescrypt at libxcrypt's default cost,
// or SHA-512 ("$6$", rounds as given; 5000 is the hash's own default).
std::string hash_yescrypt(const std::string &password);
std::string hash_sha512(const std::string &password, int rounds = 5000);

// Days since 1970-01-01 today (the unit of the shadow file's dates).
long shadow_today();

// One account. Shadow dates are written as given ("" leaves a field empty).
struct TestUser {
    std::string name;
    unsigned uid = 0;
    unsigned gid = 0;  // primary group (add it with add_group)
    std::string passwd_field = "x";  // the password database's field
    std::string shadow_hash;         // the shadow database's password field
    std::string lastchg;             // "" = today
    std::string max;                 // maximum age in days, "" = none
    std::string expire;              // account expiry day, "" = never
};

class AccountFiles {
public:
    AccountFiles();
    ~AccountFiles();
    AccountFiles(const AccountFiles &) = delete;
    AccountFiles &operator=(const AccountFiles &) = delete;

    // Whether the files can be used here (root, mount namespaces); the
    // reason when not.
    static bool available(std::string *why);

    // Appends to the copies (written at once). members: supplementary users.
    void add_group(const std::string &name, unsigned gid, const std::vector<std::string> &members = {});
    void add_user(const TestUser &user);

    // argv run in a private mount namespace with the copies bound over the
    // originals: unshare --mount ... /bin/sh -c 'mount --bind ...; exec "$@"'.
    // The program keeps the pid of the unshare process.
    std::vector<std::string> wrap(const std::vector<std::string> &argv) const;
    // The calling process itself enters such a namespace (single-threaded
    // callers such as benchmarks); false and the reason on failure.
    bool enter(std::string *why) const;

    const std::string &dir() const { return dir_; }

private:
    std::string dir_;
};

// A program run with argv (argv[0] its path) and extra environment entries;
// `input` written to its standard input, which is then closed (or kept open
// until the program ends with keep_stdin_open). Standard output and error are
// collected together. After `limit` the program is killed (SIGKILL) and
// reaped: timed_out is set and status is -1.
struct InputRunResult {
    int status = -1;  // exit code, 128 + signal when killed by one
    std::string output;
    bool timed_out = false;
    std::chrono::milliseconds elapsed{0};
};
InputRunResult run_with_input(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                              const std::string &input, std::chrono::milliseconds limit,
                              bool keep_stdin_open = false);

}  // namespace vtq::test
