// Test helper: a lab cluster (tools/lab, docs/lab.md) made for a test or a
// benchmark, and programs run on its servers as their parent would run them.
//
// TestLab makes the lab in a new folder /tmp/<prefix>.XXXXXX (the lab in
// <folder>/lab, its description in <folder>/desc, the runs' output beside)
// and destroys it and removes the folder at its end. LabRun is one program
// started on a lab server through `vtqlab run`, which takes the program's
// readiness signal and passes signals on to it; the test watches vtqlab run
// as the program's parent (its exit code is the program's).
//
// A program that runs a lab outside a test (a benchmark) calls
// take_interrupts() first: SIGINT and SIGTERM are then blocked in every
// thread and taken by a thread of their own with sigwait. The waits of
// TestLab and LabRun end early once one came, and the program checks
// interrupted() in its own loops, lets its lab go (the destructors destroy
// it) and ends with 128 + the signal's number.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "vtq_testproc.h"
#include "vtq_testtree.h"

namespace vtq::test {

// Blocks SIGINT and SIGTERM in the calling thread and takes them on a
// thread of its own; call it in main before any other thread or child.
void take_interrupts();
// The signal taken (SIGINT or SIGTERM), 0 while none came.
int interrupted();

class TestLab {
public:
    TestLab() = default;
    ~TestLab() { destroy(); }
    TestLab(const TestLab &) = delete;
    TestLab &operator=(const TestLab &) = delete;

    // Makes the folder /tmp/<prefix>.XXXXXX (base()), for files that the
    // description names. bin: the folder of vtqlab and the programs ("": the
    // build's bin folder).
    bool prepare(const std::string &prefix, const std::string &bin = "");
    // Makes the lab from the description `desc` in the prepared folder.
    // False (error() tells why) when the lab could not be made.
    bool create(const std::string &desc);
    // Both at once.
    bool create(const std::string &prefix, const std::string &desc, const std::string &bin = "") {
        return prepare(prefix, bin) && create(desc);
    }
    // Destroys the lab (its programs, holders and namespaces) and removes
    // the folder unless keep_folder (logs to look at). Idempotent.
    void destroy(bool keep_folder = false);

    bool created() const { return created_; }
    const std::string &error() const { return error_; }
    const std::string &base() const { return base_; }  // the folder
    const std::string &dir() const { return lab_; }    // the lab: <base>/lab
    const std::string &bin() const { return bin_; }
    std::string tree(const std::string &server) const { return lab_ + "/" + server; }

    // Runs a command line (its words split by the shell) on a server:
    // `vtqlab exec <lab> <server> -- <command>`; exit code and output.
    CommandResult exec(const std::string &server, const std::string &command) const;
    // `vtqshm get <what>` on a server: its output without the line end.
    std::string shm_get(const std::string &server, const std::string &what) const;

private:
    std::string bin_, base_, lab_, error_;
    bool created_ = false;
};

struct LabRunOptions {
    int ready_signal = SIGUSR1;    // the readiness signal (SIGUSR1, SIGUSR2; 0: none awaited)
    int ready_timeout = 120;       // seconds vtqlab run waits for it
    std::string ready_word;        // without a signal: wait until the output holds this
    std::vector<std::string> env;  // "NAME=value" added to the environment (PATH ...)
    std::string out;               // output file ("": one of its own in the lab's folder)
};

class LabRun : public Process {
public:
    // Starts `vtqlab run <lab> <server> --ready ... -- <argv>` (argv[0]: a
    // program of the server's bin/ or a path) and waits for the readiness.
    // False when vtqlab run ended first, no readiness came in time or the
    // program was interrupted; output() then tells more.
    bool start(const TestLab &lab, const std::string &server, const std::vector<std::string> &argv,
               const LabRunOptions &opt = {});

    // The program's own pid (told by vtqlab run at the readiness), 0 before.
    pid_t program_pid() const;
    // Kills the program itself (SIGKILL, not through vtqlab run) and reaps
    // vtqlab run, which then ends with 137.
    void kill_program();

    const std::string &output_file() const { return out_; }
    std::string output() const;

private:
    std::string out_, ready_;
};

}  // namespace vtq::test
