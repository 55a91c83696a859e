// Test helpers of the commands that run one instance at a time and print on
// both standard output and standard error.
//
// OtherInstance: "another running instance" of a command as its
// single-instance check sees it: a process whose /proc/<pid>/exe is the
// command's configured path. /bin/sleep is copied to that path (replacing
// what is there; keep the real program elsewhere in the tree and run it from
// there) and started; the constructor returns once the process's exe link
// names the path (running() tells whether it got there). The process is
// killed (SIGKILL through the guarded helper) and reaped by stop() or at the
// latest by the destructor; the copy stays.
//
// run_split: a program run to its end within a time limit, with its
// standard output and standard error kept apart.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "vtq_testtree.h"

namespace vtq::test {

class OtherInstance {
public:
    explicit OtherInstance(const std::string &exe);
    ~OtherInstance() { stop(); }
    OtherInstance(const OtherInstance &) = delete;
    OtherInstance &operator=(const OtherInstance &) = delete;

    bool running() const { return running_; }
    pid_t pid() const { return pid_; }
    void stop();

private:
    pid_t pid_ = -1;
    bool running_ = false;
};

struct SplitResult {
    int status = -1;  // exit code; -1 when it did not end normally
    std::string out;  // standard output
    std::string err;  // standard error
    bool timed_out = false;
};

SplitResult run_split(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
                      std::chrono::seconds limit = kCommandLimit);

}  // namespace vtq::test
