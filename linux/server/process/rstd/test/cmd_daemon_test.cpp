// vtqrstd's command requests as the front end meets them: the real daemon in
// a real install tree, requests on the loopback protocol, fake outside
// commands that record their arguments and answer with chosen exit codes,
// output and delays. Scripts (1501), disk status (1601, 1701), backup and
// restore (3001, 3002) and their status queries (3003, 3004).
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vtq_testlog.h"
#include "vtq_testconf.h"
#include "vtq_testdaemon.h"
#include "vtq_testhelp.h"
#include "vtq_testproc.h"
#include "vtq_testrstd.h"
#include "vtq_testtree.h"
#include "vtq_testsignal.h"

namespace {

using namespace std::chrono_literals;
using vtq::test::InstallTree;

const std::string kInternal = "Internal error. Check if memory or OS resources are sufficient.";
const std::string kBadUrl = "The requested URL has an error.";
const std::string kBusy = "API is busy. Cannot be accepted.";

std::string envelope(int code, const std::string &msg, const std::string &payload = "") {
    return "{\"result\":{\"code\":" + std::to_string(code) + ",\"message\":\"" + msg + "\"}" + payload + "}";
}
std::string detail(const std::string &code, const std::string &status) {
    return envelope(0, "", ",\"detail\":{\"code\":\"" + code + "\",\"status\":\"" + status + "\"}");
}
std::string disk(const std::string &member, const std::string &name, const std::string &word, int dcode) {
    return ",\"" + member + "\":{\"name\":\"" + name + "\",\"status\":\"" + word +
           "\",\"dcode\":" + std::to_string(dcode) + "}";
}
const std::string kAccepted = envelope(0, "");

bool wait_for(const std::function<bool()> &cond, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return cond();
}

std::string slurp(const std::string &p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Neither running nor a zombie left to its parent.
bool gone(pid_t pid) {
    if (pid <= 0) return false;
    std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
    return !st.good();
}

// A fake outside command: records its arguments (one per line) in
// <name>.args and its pid in <name>.pid beside itself, then runs the shell
// lines of <name>.run when present. "node" is the front end's stand-in.
const char kFake[] =
    "#!/bin/sh\n"
    "dir=$(dirname \"$0\"); name=$(basename \"$0\")\n"
    "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$dir/$name.args\"\n"
    "echo $$ >> \"$dir/$name.pid\"\n"
    "if [ -f \"$dir/$name.run\" ]; then . \"$dir/$name.run\"; fi\n"
    "exit 0\n";

class Daemon : public vtq::test::Process {
public:
    Daemon(const InstallTree &tree, const std::vector<std::string> &env) {
        vtq::test::ProcessOptions po;
        po.argv = {tree.path("bin/vtqrstd")};
        po.env = env;
        po.out = po.err = tree.path("work/daemon.out");
        start(po);
    }
};

class RstdCommands : public ::testing::Test {
protected:
    void SetUp() override {
        // what the daemon's commands leave behind comes back to the test,
        // which ends it at the end
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGUSR1);
        sigprocmask(SIG_BLOCK, &set, nullptr);
        tree_.install_program("vtqrstd");
        tree_.install_program("vtqrsthttp.js");
        for (const char *n : {"node", "vtqrexec", "vtqmdctrl", "vtqhdctrl"}) tree_.write_file(std::string("fake/") + n, kFake, 0755);
        tree_.write_file("fake/node.run", "exec sleep 600");
        for (const char *n : {"vtqbackup.sh", "vtqrestore.sh"}) tree_.write_file(std::string("bin/") + n, kFake, 0755);
        int http_port = vtq::test::free_port_both_loopbacks();
        port_ = vtq::test::free_port_both_loopbacks();
        while (port_ == http_port) port_ = vtq::test::free_port_both_loopbacks();
        auto keys = vtq::test::rstd_settings(http_port, port_);
        keys.set("/root/all/path", tree_.dir());
        keys.set("/root/rstd/mirror/rwait/timeout", "0");
        keys.set("/root/rstd/mirror/backup/timeout", "30");
        tree_.write_config(keys.xml());
        const char *path = getenv("PATH");
        daemon_ = std::make_unique<Daemon>(tree_, std::vector<std::string>{
                                                      "PATH=" + tree_.path("fake") + ":" + (path ? path : "/usr/bin:/bin")});
        ASSERT_TRUE(daemon_->wait_signal(SIGUSR1, 30s)) << tree_.read_file("log/rstd.log");
        ASSERT_TRUE(client_.connect(port_));
    }
    void TearDown() override {
        client_.close();
        daemon_->signal(SIGUSR1);
        EXPECT_EQ(daemon_->wait_exit(30s), 0);
        // Fakes that outlived a test.
        for (const char *f : {"fake/node.pid", "fake/vtqrexec.pid", "fake/vtqmdctrl.pid", "bin/vtqbackup.sh.pid",
                              "bin/vtqrestore.sh.pid"}) {
            std::istringstream in(slurp(tree_.path(f)));
            for (std::string l; std::getline(in, l);) {
                pid_t p = std::atoi(l.c_str());
                if (vtq::test::signal_child(p, SIGKILL)) waitpid(p, nullptr, 0);
            }
        }
    }

    void run(const std::string &rel, const std::string &lines) {
        if (lines.empty())
            std::remove(tree_.path(rel + ".run").c_str());
        else
            tree_.write_file(rel + ".run", lines + "\n");
        std::remove(tree_.path(rel + ".args").c_str());
        std::remove(tree_.path(rel + ".pid").c_str());
    }
    std::string args(const std::string &rel) { return slurp(tree_.path(rel + ".args")); }
    pid_t pid_of(const std::string &rel) { return std::atoi(slurp(tree_.path(rel + ".pid")).c_str()); }
    // One request on the connection; the JSON of its framed reply ("" when
    // none, or none well-formed, came within the limit).
    std::string ask(const std::string &code, const std::string &data, std::chrono::seconds limit = 30s) {
        return client_.ask(code, data, limit);
    }
    std::string query(const std::string &code) { return ask(code, ""); }
    // Polls a status query until it leaves "starting" and "running".
    std::string final_state(const std::string &code, std::chrono::seconds limit = 30s) {
        std::string r;
        wait_for(
            [&] {
                r = query(code);
                return r != detail("258", "starting") && r != detail("259", "running");
            },
            limit);
        return r;
    }

    InstallTree tree_;
    std::unique_ptr<Daemon> daemon_;
    int port_ = 0;
    vtq::test::RstdClient client_;
};

TEST_F(RstdCommands, ScriptRequestsRunVtqrexecWithTheirArguments) {
    struct Case {
        std::string name;
        std::string data;
        std::string run;
        std::string reply;
        std::string argv;  // "" = not run
    };
    const std::vector<Case> cases = {
        {"script only", "s.sh,none,60,none", "", kAccepted, "--script\ns.sh\n-w\n60\n"},
        {"target and log folder, runs of commas", ",,a b.sh,,node2,5,,x,", "", kAccepted,
         "--script\na b.sh\n-h\nnode2\n-w\n5\n-o\nx\n"},
        // names that would leave the command's folders or be read as options
        {"script path upwards", "../../../../tmp/x.sh,none,60,none", "", envelope(17, kBadUrl), ""},
        {"script path from the root", "/tmp/x.sh,none,60,none", "", envelope(17, kBadUrl), ""},
        {"target read as an option", "s.sh,--script=x,60,none", "", envelope(17, kBadUrl), ""},
        {"log folder as a path", "s.sh,none,60,/var/log/x", "", envelope(17, kBadUrl), ""},
        {"log folder with a line end", "s.sh,none,60,x\ny", "", envelope(17, kBadUrl), ""},
        {"a script that fails", "s.sh,none,60,none", "exit 1", envelope(33, kInternal),
         "--script\ns.sh\n-w\n60\n"},
        {"time-out not a number", "s.sh,none,6x,none", "", envelope(31, kInternal), ""},
        {"a missing field", "s.sh,none,60", "", envelope(17, kBadUrl), ""},
        {"no data", "", "", envelope(17, kBadUrl), ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        run("fake/vtqrexec", c.run);
        EXPECT_EQ(ask("1501", c.data), c.reply);
        EXPECT_EQ(args("fake/vtqrexec"), c.argv);
        if (!c.argv.empty()) {
            EXPECT_TRUE(wait_for([&] { return gone(pid_of("fake/vtqrexec")); }, 5s)) << "reaped";
        }
    }
}

TEST_F(RstdCommands, DiskStatusFromTheExitCode) {
    struct Case {
        std::string code;
        std::string data;
        std::string run;
        std::string reply;
        std::string prog;  // "" = not run
    };
    const std::vector<Case> cases = {
        {"1601", "md1", "exit 0", envelope(0, "", disk("mirrordisk", "md1", "Normal", 0)), "vtqmdctrl"},
        {"1601", "md1", "exit 253", envelope(0, "", disk("mirrordisk", "md1", "Recovering", 253)), "vtqmdctrl"},
        {"1601", "md1", "exit 254", envelope(0, "", disk("mirrordisk", "md1", "Abnormal", 254)), "vtqmdctrl"},
        {"1701", "hd 2", "exit 7", envelope(0, "", disk("hybriddisk", "hd 2", "Error", 7)), "vtqhdctrl"},
        {"1701", "hd1", "kill -KILL $$", envelope(33, kInternal, disk("hybriddisk", "", "", 0)), "vtqhdctrl"},
        {"1601", "", "", envelope(17, kBadUrl, disk("mirrordisk", "", "", 0)), ""},
        {"1601", "-rf", "", envelope(17, kBadUrl, disk("mirrordisk", "", "", 0)), ""},
        {"1701", "../md1", "", envelope(17, kBadUrl, disk("hybriddisk", "", "", 0)), ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code + " " + c.data + " " + c.run);
        run("fake/vtqmdctrl", c.run);
        run("fake/vtqhdctrl", c.run);
        EXPECT_EQ(ask(c.code, c.data), c.reply);
        if (c.prog.empty()) {
            EXPECT_EQ(args("fake/vtqmdctrl") + args("fake/vtqhdctrl"), "");
        } else {
            EXPECT_EQ(args("fake/" + c.prog), "--rwait\n-timeout\n0\n" + c.data + "\n");
        }
    }
}

TEST_F(RstdCommands, AScriptPastItsLimitIsKilledAndReaped) {
    run("fake/vtqrexec", "exec sleep 600");
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ask("1501", "s.sh,none,0,none", 60s), envelope(34, "Script execution timeout."));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 10s) << "limit is the time-out plus 10 seconds";
    EXPECT_TRUE(gone(pid_of("fake/vtqrexec"))) << "killed and reaped, no zombie left";
    run("fake/vtqrexec", "");
    EXPECT_EQ(ask("1501", "s.sh,none,5,none"), kAccepted) << "the busy flag dropped";
}

TEST_F(RstdCommands, BackupAndRestoreThroughTheirStates) {
    EXPECT_EQ(query("3003"), detail("257", "ready"));
    EXPECT_EQ(query("3004"), detail("257", "ready"));

    // Words without the time-limit word are the arguments; the last output
    // line is the status text, cleaned; shown once, then "ready".
    run("bin/vtqbackup.sh", "echo step one; echo 'all \"done\" 100%'");
    EXPECT_EQ(ask("3001", "-a --timeout=5\t-b"), kAccepted);
    EXPECT_EQ(final_state("3003"), detail("0", "all _done_ 100_"));
    EXPECT_EQ(args("bin/vtqbackup.sh"), "-a\n-b\n");
    EXPECT_EQ(query("3003"), detail("257", "ready"));

    run("bin/vtqbackup.sh", "echo failed here; exit 5");
    EXPECT_EQ(ask("3001", "--timeout=120"), kAccepted);
    EXPECT_EQ(final_state("3003"), detail("5", "failed here"));
    EXPECT_EQ(args("bin/vtqbackup.sh"), "");

    // Bad data never reaches the script.
    for (const char *data : {"a;b", "a/b", "--timeout=0", "--timeout=x", "-a --timeout="}) {
        SCOPED_TRACE(data);
        run("bin/vtqbackup.sh", "");
        EXPECT_EQ(ask("3001", data), kAccepted);
        EXPECT_EQ(final_state("3003"), detail("263", "invalid"));
        EXPECT_EQ(slurp(tree_.path("bin/vtqbackup.sh.pid")), "");
        EXPECT_EQ(query("3003"), detail("257", "ready"));
    }

    // While a restore runs: the backup query belongs to the other command,
    // and every other operation is refused as busy.
    run("bin/vtqrestore.sh", "sleep 5; echo restored");
    EXPECT_EQ(ask("3002", ""), kAccepted);
    ASSERT_TRUE(wait_for([&] { return query("3004") == detail("259", "running"); }, 10s));
    EXPECT_EQ(query("3003"), envelope(28, kBusy));
    EXPECT_EQ(ask("3001", "-a"), envelope(28, kBusy));
    EXPECT_EQ(ask("1501", "s.sh,none,5,none"), envelope(28, kBusy));
    EXPECT_EQ(final_state("3004"), detail("0", "restored"));
    EXPECT_EQ(query("3003"), detail("257", "ready"));
}

TEST_F(RstdCommands, ABackupPastItsLimitEndsBeforeTheNextOneStarts) {
    // It ignores SIGTERM: it is killed after the grace time and reaped
    // before the busy flag drops, so no second backup runs beside it.
    run("bin/vtqbackup.sh", "trap '' TERM; echo started; exec sleep 600");
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ask("3001", "--timeout=1"), kAccepted);
    ASSERT_TRUE(wait_for([&] { return std::chrono::steady_clock::now() - t0 > 2s; }, 5s));
    EXPECT_EQ(ask("3001", ""), envelope(28, kBusy)) << "past the limit, not yet ended";
    EXPECT_EQ(final_state("3003", 20s), detail("261", "timeout"));
    EXPECT_TRUE(gone(pid_of("bin/vtqbackup.sh")));
    EXPECT_EQ(query("3003"), detail("257", "ready"));

    run("bin/vtqbackup.sh", "");
    EXPECT_TRUE(wait_for([&] { return ask("3001", "") == kAccepted; }, 5s));
    EXPECT_EQ(final_state("3003"), detail("0", ""));
}

TEST_F(RstdCommands, ABackupThatLeavesAProcessBehindEndsWithTheCommand) {
    // The process left in the background keeps the output pipe open far
    // past any grace; the backup still ends when the script does, and the
    // busy flag drops with the final state.
    const std::string bg = tree_.path("bg.pid");
    run("bin/vtqbackup.sh", "sleep 600 & echo $! > '" + bg + "'; echo done");
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ask("3001", "--timeout=3000000"), kAccepted);
    EXPECT_EQ(final_state("3003", 30s), detail("0", "done"));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
    run("bin/vtqbackup.sh", "");
    EXPECT_EQ(ask("3001", ""), kAccepted) << "no busy answer right after the final state";
    EXPECT_EQ(final_state("3003"), detail("0", ""));
    pid_t left = std::atoi(slurp(bg).c_str());
    if (vtq::test::signal_child(left, SIGKILL)) waitpid(left, nullptr, 0);
}

}  // namespace
