// Outside tools on a pipe (see vtqtool.h).
#include "vtqtool.h"

#include <errno.h>
#include <signal.h>

#include "vtqcommon.h"

namespace vtqcommon {

namespace proc = vtq::proc;

int ToolProc::start(const std::vector<std::string> &argv) {
    if (argv.empty() || running()) {
        errno = EINVAL;
        return -1;
    }
    proc::Spec spec;
    spec.argv = argv;
    spec.group = proc::Group::own;
    spec.in = proc::Io::null;
    spec.out = proc::Io::capture;
    spec.err = proc::Io::merge;
    // The tool's output is taken by read_line; once the agent closes, what
    // the tool still writes is not waited for.
    spec.output_grace = proc::Ms(0);
    proc::Child child;
    int rc = proc::start(spec, &child);
    if (rc != 0 && child.pid() < 0) {
        errno = rc;
        return -1;
    }
    if (rc != 0) {  // the child could not run the program; it is reaped
        exec_errno_ = rc;
        return 1;
    }
    child_ = std::move(child);
    buf_.clear();
    return 0;
}

int ToolProc::read_line(std::string &line) {
    line.clear();
    for (;;) {
        size_t nl = buf_.find('\n');
        if (nl != std::string::npos && nl < 1023) {
            line = buf_.substr(0, nl + 1);
            buf_.erase(0, nl + 1);
            return 1;
        }
        if (buf_.size() >= 1023) {
            line = buf_.substr(0, 1023);
            buf_.erase(0, 1023);
            return 1;
        }
        if (child_.pid() <= 0 || child_.eof(proc::Stream::out)) {
            if (buf_.empty()) return 0;
            line.swap(buf_);
            buf_.clear();
            return 1;
        }
        CheckSigterm();
        child_.poll(proc::kNoDeadline, SigtermFd());
        buf_ += child_.take(proc::Stream::out);
    }
}

int ToolProc::close(int *status) {
    if (!running()) {
        errno = ECHILD;
        return -1;
    }
    // Waits for the tool; a SIGTERM meanwhile runs the frame's end (whose
    // cleanup ends the tool) instead of waiting on.
    for (;;) {
        CheckSigterm();
        if (child_.wait(proc::kNoDeadline, SigtermFd()) == proc::Wait::ended) break;
    }
    int st = child_.status();
    child_ = proc::Child();
    buf_.clear();
    if (st < 0) {
        errno = ECHILD;
        return -1;
    }
    if (status != nullptr) *status = st;
    return 0;
}

void ToolProc::terminate() {
    if (running()) {
        proc::Stop stop;
        stop.first_signal = SIGTERM;
        stop.grace = proc::Ms(5000);
        stop.group = true;
        child_.terminate(stop);
    }
    child_ = proc::Child();
    buf_.clear();
}

}  // namespace vtqcommon
