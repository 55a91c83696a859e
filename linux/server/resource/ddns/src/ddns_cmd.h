// The update runners of vtqddns and the state they share with the agent's
// main thread.
//
// A runner is a worker-thread body: it starts the update command from the
// argument vector in `NSUPDATE_CMD_INFO::spec` (never through a shell; the
// program, a key file path and the script path stay single arguments
// whatever they hold), waits for it, stores its result in `ret`, sets the
// status text on a failure and raises the done flag `actthend` last. The
// main thread waits for the flag under its time limit; at the limit it sets
// `stopped` and kills the command's process group through `child` under `m`.
//
//   ddns_cmd_popen   the command's standard output and error are read and
//                    logged in pieces; ended by a signal or not started: 11,
//                    "Internal error.(status=11)"; a non-zero exit status: 5,
//                    "nsupdate command has failed. (err=5)".
//   ddns_cmd_system  the command's output is left on the agent's own
//                    standard output and error (not logged); ended by a
//                    signal or not started: 10, "Internal error.(status=10)";
//                    a non-zero exit status: 5, "Internal error.(status=5)".
//   Both: 0 on exit status 0. A command killed at the time limit leaves
//   `ret` alone (the main thread reports the time-out).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <mutex>

#include "vtq_proc.h"

// What the update worker needs; owned by the main thread, outlives the worker.
struct NSUPDATE_CMD_INFO {
    int ret = 0;
    char cmdpath[1024] = "";  // the command line as logged (no secret in it)
    vtq::proc::Spec spec;
    vtq::proc::Child child;
    std::mutex m;            // guards started / stopped against the main thread
    bool stopped = false;    // the main thread gave up on the worker
};

// Raised by a worker as its last step.
extern std::atomic<bool> actthend;

// The status text for the resource table (at most 127 characters).
constexpr size_t kDdnsShmbufSize = 128;
extern char shmbuf[kDdnsShmbufSize];

template <class... A>
void ddns_set_text(const char *fmt, A... args) {
    std::snprintf(shmbuf, sizeof shmbuf, fmt, args...);
}

extern "C" void *ddns_cmd_popen(void *arg);
extern "C" void *ddns_cmd_system(void *arg);
