// Test helper: a daemon, agent or server program started by the test as its
// parent, the way the cluster starts it. The helper forks and execs it with
// what each program needs (arguments, added environment, output files, a
// user, a session, a host name or a network of its own) and then watches it
// as vtq::test::WatchedChild does: the readiness signal it sends to its
// parent, its end and its exit code. Killed (SIGKILL) with its descendants
// and reaped at the latest at the end.
//
// Everything the child needs is prepared before the fork; between fork and
// exec only async-signal-safe calls are made. In the child, every signal the
// test ignores is set back to its default and the signal mask holds only
// the signals of ProcessOptions::blocked, so the program starts as it would
// under its real parent. A test that waits for a readiness signal blocks it
// before the start (block_signals).
//
// A child that could not be prepared exits before its exec with code 125
// (folder, namespace, output file), 126 (user) or 127 (exec).
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <initializer_list>
#include <string>
#include <vector>

#include "vtq_testdaemon.h"

namespace vtq::test {

struct ProcessOptions {
    // argv[0] is the program: a path, or a bare name looked up on the
    // test's PATH.
    std::vector<std::string> argv;
    // "NAME=value" entries added to the test's environment (an entry for a
    // name already there replaces it; "NAME=" sets it empty).
    std::vector<std::string> env;
    std::string in;   // standard input read from this file ("": the test's)
    std::string out;  // standard output appended to this file ("": the test's)
    std::string err;  // standard error appended to this file ("": the test's)
    std::string dir;  // working folder ("": the test's)
    uid_t uid = 0;    // run as this user and group id when not 0
    std::vector<int> blocked;     // signals left blocked in the program
    bool new_session = false;     // a session of its own (setsid)
    std::string hostname;         // a UTS namespace of its own with this host name
    bool own_network = false;     // a network namespace of its own, loopback up
    bool ignore_v4_echo = false;  // ... where IPv4 echo requests get no answer
    std::string join_network;     // or the network namespace of this file (/run/netns/<name>)
};

class Process : public WatchedChild {
public:
    Process() = default;
    explicit Process(const ProcessOptions &opt) { start(opt); }

    // Starts the program; false when no child could be made (or this object
    // has started one already: one program per object). A program that
    // cannot be run shows as its early end (above).
    bool start(const ProcessOptions &opt);

    // Waits for the readiness signal sig from the program (blocked by the
    // test beforehand); false when the program ends first or limit passes.
    bool wait_ready(int sig, std::chrono::seconds limit) { return wait_signal(sig, limit); }

    // Sends sig and waits up to `limit` for the end; kills it and its
    // descendants (SIGKILL) when it is still there. The exit code, 128 +
    // signal when a signal ended it, -1 when it had to be killed or none ran.
    int stop(int sig = SIGTERM, std::chrono::seconds limit = std::chrono::seconds(30));

    // Waits up to `limit` for the end; kills it and its descendants
    // (SIGKILL) when it is still there. Its raw wait status (as waitpid
    // gives it), -1 when it had to be killed or none ran.
    int wait_status(std::chrono::seconds limit = std::chrono::seconds(300));
};

// Blocks the signals in the calling thread (readiness signals a test waits
// for with Process::wait_ready) and drops any of them still pending from an
// earlier child, which must not count as a new one's readiness.
void block_signals(std::initializer_list<int> sigs);

}  // namespace vtq::test
