// Stand-ins for the application servers' administration tools: a small
// script on the configured path that records its arguments (NUL-separated,
// exactly as received) and its pid, and answers from a scenario (output
// text and exit code, or a signal, or a wait) written by the test.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include <string>
#include <vector>

#include "vtq_testtree.h"

namespace agenttest {

class StubTool {
public:
    // dir: the application's install directory; name: the tool below bin/.
    StubTool(const vtq::test::InstallTree &tree, std::string dir, const std::string &name)
        : tree_(tree), dir_(std::move(dir)) {
        tree_.write_file(rel("bin/" + name),
                         "#!/bin/sh\n"
                         "d=\"$(dirname \"$0\")/..\"\n"
                         "echo $$ > \"$d/pid\"\n"
                         "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$d/args\"\n"
                         "[ -f \"$d/output\" ] && cat \"$d/output\"\n"
                         "[ -f \"$d/wait\" ] && sleep 300\n"
                         "[ -f \"$d/signal\" ] && kill -9 $$\n"
                         "exit $(cat \"$d/rc\" 2>/dev/null || echo 0)\n",
                         0755);
    }
    void scenario(const std::string &output, int rc, bool killed = false, bool wait = false) {
        tree_.write_file(rel("output"), output);
        tree_.write_file(rel("rc"), std::to_string(rc));
        unlink(tree_.path(rel("signal")).c_str());
        unlink(tree_.path(rel("wait")).c_str());
        unlink(tree_.path(rel("args")).c_str());
        unlink(tree_.path(rel("pid")).c_str());
        if (killed) tree_.write_file(rel("signal"), "");
        if (wait) tree_.write_file(rel("wait"), "");
    }
    // The arguments of the last run (empty when it did not run).
    std::vector<std::string> args() const {
        std::string raw = tree_.read_file(rel("args"));
        std::vector<std::string> v;
        size_t pos = 0;
        while (pos < raw.size()) {
            size_t z = raw.find('\0', pos);
            if (z == std::string::npos) break;
            v.push_back(raw.substr(pos, z - pos));
            pos = z + 1;
        }
        return v;
    }
    bool ran() const { return !tree_.read_file(rel("args")).empty() || !tree_.read_file(rel("pid")).empty(); }
    int pid() const { return std::atoi(tree_.read_file(rel("pid")).c_str()); }
    void forget() { unlink(tree_.path(rel("pid")).c_str()); }

private:
    std::string rel(const std::string &r) const { return dir_.substr(tree_.dir().size() + 1) + "/" + r; }
    const vtq::test::InstallTree &tree_;
    std::string dir_;
};

}  // namespace agenttest
