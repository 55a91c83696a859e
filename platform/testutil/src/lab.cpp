/*
 * Makes a lab with the vtqlab command, runs commands and longer-lived programs on its servers, and
 * takes it down again. TestLab goes from prepare(), which makes the folder, through create() to
 * destroy(), after which it can be prepared anew. LabRun starts "vtqlab run" as a child process
 * and waits for a ready signal or a word in the output. That wait also ends when the child exits,
 * the time runs out or an interrupt arrives, which a background thread records in a shared atomic.
 */
#include "vtq_testlab.h"
#include "vtq_testsignal.h"

#include <pthread.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace fs = std::filesystem;

namespace vtq::test {

namespace {

// Zero until SIGINT or SIGTERM arrives, then the number of the first one.
std::atomic<int> g_interrupt{0};

// A file that cannot be opened reads as empty, so program_pid() gives 0 until the ready file
// exists.
std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

}  // namespace

// Call this before other threads are started. They inherit the blocked mask, while a thread with
// these signals unblocked could receive them itself and end the process by the default action.
// Later calls return at once.
void take_interrupts() {
    static std::atomic<bool> taken{false};
    if (taken.exchange(true)) return;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // The set is captured by value because the detached thread outlives this call.
    std::thread([set] {
        for (;;) {
            int sig = 0;
            if (sigwait(&set, &sig) != 0) continue;
            int none = 0;
            g_interrupt.compare_exchange_strong(none, sig);  // the first one counts
        }
    }).detach();
}

int interrupted() { return g_interrupt.load(); }

bool TestLab::prepare(const std::string &prefix, const std::string &bin) {
    // A second folder would overwrite base_, and destroy() could no longer remove the first.
    if (!base_.empty()) {
        error_ = "this lab has its folder already";
        return false;
    }
    bin_ = bin.empty() ? built_bin_dir() : bin;
    std::string templ = "/tmp/" + prefix + ".XXXXXX";
    if (mkdtemp(templ.data()) == nullptr) {
        error_ = "no folder for the lab";
        return false;
    }
    base_ = templ;
    lab_ = base_ + "/lab";
    return true;
}

bool TestLab::create(const std::string &desc) {
    if (base_.empty() && !prepare("vtqlab")) return false;
    if (created_) {
        error_ = "this lab was made already";
        return false;
    }
    // The temporary stream closes at the end of this statement, so the description is complete
    // before vtqlab reads it.
    std::ofstream(base_ + "/desc") << desc;
    auto r = shell(bin_ + "/vtqlab create " + lab_ + " " + base_ + "/desc", kSlowCommandLimit);
    // The lab is destroyed even when its creation failed half-way.
    created_ = true;
    if (r.status != 0) {
        error_ = r.output;
        return false;
    }
    return true;
}

void TestLab::destroy(bool keep_folder) {
    if (created_) shell(bin_ + "/vtqlab destroy " + lab_ + " >/dev/null", kSlowCommandLimit);
    created_ = false;
    if (!base_.empty() && !keep_folder) {
        std::error_code ec;
        fs::remove_all(base_, ec);
    }
    // The path is forgotten even when the folder is kept, so a caller who wants the files must
    // take base() beforehand.
    base_.clear();
}

// The command becomes part of a line for the local shell. An unquoted pipe or redirection in it
// therefore acts on vtqlab's output here, not inside the server.
CommandResult TestLab::exec(const std::string &server, const std::string &command) const {
    return shell(bin_ + "/vtqlab exec " + lab_ + " " + server + " -- " + command, kSlowCommandLimit);
}

std::string TestLab::shm_get(const std::string &server, const std::string &what) const {
    std::string v = exec(server, "vtqshm get " + what).output;
    while (!v.empty() && v.back() == '\n') v.pop_back();
    return v;
}

bool LabRun::start(const TestLab &lab, const std::string &server, const std::vector<std::string> &argv,
                   const LabRunOptions &opt) {
    static std::atomic<int> serial{0};
    // The process id and the serial number keep the files of several runs on one server apart, as
    // in "srv1.4242.1.out" and "srv1.4242.2.out".
    std::string tag = lab.base() + "/" + server + "." + std::to_string(getpid()) + "." + std::to_string(++serial);
    out_ = opt.out.empty() ? tag + ".out" : opt.out;
    ready_ = tag + ".ready";
    ProcessOptions po;
    po.argv = {lab.bin() + "/vtqlab", "run", lab.dir(), server};
    if (opt.ready_signal != 0) {
        po.argv.insert(po.argv.end(), {"--ready", opt.ready_signal == SIGUSR2 ? "USR2" : "USR1", "--ready-timeout",
                                       std::to_string(opt.ready_timeout), "--ready-file", ready_});
    }
    po.argv.push_back("--");
    po.argv.insert(po.argv.end(), argv.begin(), argv.end());
    po.env = opt.env;
    po.out = out_;
    po.err = out_;
    if (!Process::start(po)) return false;
    if (opt.ready_signal == 0 && opt.ready_word.empty()) return !exited();
    // The extra 30 s let vtqlab's own ready limit run out before this one.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(opt.ready_timeout + 30);
    while (std::chrono::steady_clock::now() < end && interrupted() == 0) {
        // When a ready signal is set it alone decides and ready_word is ignored. Readiness is
        // tested before the exit, so a program that became ready and ended quickly still counts as
        // started.
        if (opt.ready_signal != 0 ? program_pid() > 0 : output().find(opt.ready_word) != std::string::npos)
            return true;
        if (exited()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

pid_t LabRun::program_pid() const {
    if (ready_.empty()) return 0;
    return static_cast<pid_t>(std::atoi(slurp(ready_).c_str()));
}

void LabRun::kill_program() {
    pid_t p = program_pid();
    // Only while vtqlab run has not ended: the program is still its child
    // (a descendant of the test, which the guarded helper checks).
    if (p > 1 && !exited()) signal_child(p, SIGKILL);
    wait_status(std::chrono::seconds(60));
}

std::string LabRun::output() const { return out_.empty() ? std::string() : slurp(out_); }

}  // namespace vtq::test
