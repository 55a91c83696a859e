// Outside administration tools run by the application-server agents: the
// tool is started directly with an argument vector (no shell, so no
// character of a configured value is interpreted), in a process group of its
// own, with its standard output and standard error joined into one pipe that
// the agent reads. Reads wait for the tool or for the frame's SIGTERM end
// (vtqcommon.h); the agent's SIGTERM cleanup calls terminate(), which ends
// the tool's group and waits for it. The destructor does the same, so a
// tool is always reaped.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "vtq_proc.h"

namespace vtqcommon {

class ToolProc {
public:
    ToolProc() = default;
    ToolProc(const ToolProc &) = delete;
    ToolProc &operator=(const ToolProc &) = delete;
    ~ToolProc() { terminate(); }

    // 0 started; -1 the pipe or the process could not be made (errno set);
    // 1 the program could not be executed (exec_errno() tells why; the
    // child is reaped already).
    int start(const std::vector<std::string> &argv);
    int exec_errno() const { return exec_errno_; }
    // The next piece of output: up to the newline (kept) or 1023 bytes.
    // 1 a piece; 0 end of output; -1 read error (errno set).
    int read_line(std::string &line);
    // Closes the pipe and waits for the tool. 0 with its wait status, -1
    // (errno) when no tool runs or the wait fails.
    int close(int *status);
    // Ends the tool's process group (SIGTERM, SIGKILL after 5 s) and reaps it.
    void terminate();
    bool running() const { return child_.pid() > 0 && !child_.reaped(); }

private:
    vtq::proc::Child child_;
    int exec_errno_ = 0;
    std::string buf_;
};

}  // namespace vtqcommon
