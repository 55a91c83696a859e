// Test helper: a throw-away install tree (bin/ etc/ etc/policy/ log/ work/
// work/ipc/ perf/ scripts/ tmp/) with a cluster configuration and policies.
// The shipped policies of the repository's etc/policy/ are copied in; a test
// adds or overrides its own. VTQ_INSTALL_DIR points at the tree while the
// object lives (set_env), and the tree is removed at the end, with the
// shared-memory tables and the semaphore set made for it (remove_ipc), so
// a test or benchmark leaves none behind, also when it fails. Only by the
// process that made it: a forked child of the test that ends through exit()
// leaves both alone.
// Also: commands and programs run by tests (shell, run_program, Child).
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace vtq::test {

class InstallTree {
public:
    // Creates the tree under $TMPDIR (or /tmp) and copies the shipped policies.
    explicit InstallTree(bool set_env = true);
    ~InstallTree();
    InstallTree(const InstallTree &) = delete;
    InstallTree &operator=(const InstallTree &) = delete;

    const std::string &dir() const { return dir_; }
    std::string path(const std::string &rel) const { return dir_ + "/" + rel; }

    // <root> document body (without <root>) written as etc/vtq.conf.
    void write_config(const std::string &body) const;
    // Whole policy document body (without <root>) written as etc/policy/<name>.xml.
    void write_policy(const std::string &name, const std::string &body) const;
    // Any file below the tree; parent folders are made.
    void write_file(const std::string &rel, const std::string &content, int mode = 0644) const;
    std::string read_file(const std::string &rel) const;
    // Copies (or hard-links) a built program from the build's bin folder into bin/.
    std::string install_program(const std::string &name) const;

    // Removes the System V shared-memory segments and semaphore sets that the
    // tree's key files (work/ipc/*.key, written by the IPC library and vtqshm
    // as "vtqipc proj=P id=I") name in the caller's IPC namespace; the key
    // files stay. An object goes only while it is the one its file names: its
    // key is ftok(key file, P) and its id is I, so an object of another tree,
    // or of the same key in another namespace, is never touched. Key files of
    // another shape are left alone. Answers how many objects were removed.
    // The destructor calls it (in the process that made the tree, not in a
    // forked child that exits); a test calls it itself to remove the tables
    // while the tree stays.
    int remove_ipc() const;

private:
    std::string dir_;
    bool env_;
    pid_t owner_;  // the process that made the tree: a forked child leaves it and its tables alone
};

// Commands and programs run by tests end within a time limit (60 s unless
// the call gives another). The command runs in a process group of its own
// with standard input from /dev/null; when the limit passes, the whole group
// is killed (SIGKILL) and reaped, the result says timed_out, and the running
// test fails with the command and what it wrote so far.
inline constexpr std::chrono::seconds kCommandLimit{60};
// For commands that build or start several servers at once (the lab's
// create, exec and run), which take minutes on a loaded machine.
inline constexpr std::chrono::seconds kSlowCommandLimit{300};

struct CommandResult {
    int status = -1;  // exit code; -1 when it did not end normally
    std::string output;
    bool timed_out = false;
};

// Runs a shell command line (/bin/sh -c); answers its exit code and what it
// wrote on standard output and standard error.
CommandResult shell(const std::string &command, std::chrono::seconds limit = kCommandLimit);

// Programs run with an argument vector (argv[0] is the program's path) and
// extra environment entries ("NAME=value"), their standard output on a pipe.

// Runs a program to its end; answers its exit code and what it wrote on
// standard output (standard error stays the test's).
CommandResult run_program(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
                          std::chrono::seconds limit = kCommandLimit);

// A program that tells it is up with a first output line "ready <port>"
// (the test servers). Killed (SIGKILL) and reaped at the latest at the end.
struct Child {
    pid_t pid = -1;
    int port = 0;  // the number after "ready "

    Child() = default;
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    ~Child() { stop(SIGKILL); }

    // Starts the program and waits up to `seconds` for its first line; false
    // (and the child killed) when that line does not begin with "ready ".
    bool start(const std::vector<std::string> &argv, const std::vector<std::string> &env = {}, int seconds = 20);
    // Sends sig and reaps the child; answers its wait status (-1 when none runs).
    int stop(int sig = SIGTERM);
};

// Folder of the built programs (the build's bin folder).
std::string built_bin_dir();
// Folder of the shipped policies in the source tree.
std::string shipped_policy_dir();

}  // namespace vtq::test
