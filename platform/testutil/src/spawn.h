// Inside the test helper library: one way to start a child program with its
// output on a pipe, shared by the bounded commands and the test servers.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "vtq_testtree.h"

namespace vtq::test::detail {

struct SpawnOptions {
    bool merge_stderr = false;  // standard error on the pipe too
    bool own_group = false;     // the child leads a process group of its own
    bool null_stdin = false;    // standard input from /dev/null
    bool new_session = false;   // the child leads a session (and group) of its own
    bool die_with_parent = false;  // SIGKILL when the starting thread ends
    int output_fd = -1;         // standard output and error to this descriptor, no pipe
};

// Forks and execs argv[0] (a path) with argv, the process's environment
// with env's "NAME=value" entries added or replaced; its standard output on
// a pipe whose reading end is *out (or on opt.output_fd, *out then -1). The child gets an empty signal mask and
// SIGPIPE at its default. Everything is prepared before the fork; the child
// makes only async-signal-safe calls. Answers the pid, -1 when it failed.
pid_t spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env, const SpawnOptions &opt,
            int *out);

// Runs argv (argv[0] a path) in a process group of its own to its end, or
// kills the group when the limit passes and fails the running test with
// what (the command as the test wrote it) and the output.
CommandResult run_bounded(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                          bool merge_stderr, std::chrono::seconds limit, const std::string &what);

}  // namespace vtq::test::detail
