// The update runners of vtqddns on their own: the exit-status rules of the
// two runners, the done flag, and that an argument reaches the command as
// one word, never through a shell.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ddns_cmd.h"
#include "vtq_testtree.h"

namespace {

using Runner = void *(*)(void *);

std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class DdnsCmd : public ::testing::Test {
protected:
    vtq::test::InstallTree tree;
    // A stand-in update command: records its arguments one per line, then
    // acts as the scenario file says.
    std::string command() {
        tree.write_file("bin/nsupdate",
                        "#!/bin/sh\n"
                        "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$(dirname \"$0\")/args\"\n"
                        "case \"$(cat \"$(dirname \"$0\")/scenario\")\" in\n"
                        "ok) exit 0 ;;\n"
                        "fail) echo 'update failed: REFUSED'; exit 3 ;;\n"
                        "signal) kill -KILL $$ ;;\n"
                        "esac\n",
                        0755);
        return tree.path("bin/nsupdate");
    }
    // Runs one runner on a fresh command record, as the agent's worker does.
    int run(Runner runner, const std::vector<std::string> &argv, bool stopped = false) {
        NSUPDATE_CMD_INFO cmd;
        cmd.ret = -1;
        cmd.stopped = stopped;
        std::snprintf(cmd.cmdpath, sizeof cmd.cmdpath, "%s", argv.empty() ? "" : argv[0].c_str());
        cmd.spec.argv = argv;
        cmd.spec.group = vtq::proc::Group::own;
        cmd.spec.in = vtq::proc::Io::null;
        cmd.spec.out = vtq::proc::Io::capture;
        cmd.spec.err = vtq::proc::Io::merge;
        shmbuf[0] = '\0';
        actthend.store(false);
        runner(&cmd);
        EXPECT_TRUE(actthend.load()) << "the done flag is raised last in every case";
        return cmd.ret;
    }
};

TEST_F(DdnsCmd, ExitStatusRulesOfBothRunners) {
    const std::string nsupdate = command();
    struct Case {
        const char *what;
        Runner runner;
        std::string scenario;  // empty: the program does not exist
        int ret;
        const char *text;
    };
    const std::vector<Case> cases = {
        {"system: accepted", ddns_cmd_system, "ok", 0, ""},
        {"system: exit status 3", ddns_cmd_system, "fail", 5, "Internal error.(status=5)"},
        {"system: ended by a signal", ddns_cmd_system, "signal", 10, "Internal error.(status=10)"},
        {"system: no such program", ddns_cmd_system, "", 10, "Internal error.(status=10)"},
        {"popen: accepted", ddns_cmd_popen, "ok", 0, ""},
        {"popen: exit status 3", ddns_cmd_popen, "fail", 5, "nsupdate command has failed. (err=5)"},
        {"popen: ended by a signal", ddns_cmd_popen, "signal", 11, "Internal error.(status=11)"},
        {"popen: no such program", ddns_cmd_popen, "", 11, "Internal error.(status=11)"},
    };
    for (const auto &c : cases) {
        tree.write_file("bin/scenario", c.scenario);
        std::string program = c.scenario.empty() ? tree.path("bin/missing") : nsupdate;
        EXPECT_EQ(run(c.runner, {program, "-d", "script"}), c.ret) << c.what;
        EXPECT_STREQ(shmbuf, c.text) << c.what;
    }
}

TEST_F(DdnsCmd, ArgumentsAreWordsNotAShellLine) {
    const std::string nsupdate = command();
    tree.write_file("bin/scenario", "ok");
    const std::string marker = tree.path("touched");
    const std::string script = tree.path("work/ddns/r1_s1_act; touch " + marker + " $(touch " + marker + ")");
    ASSERT_EQ(run(ddns_cmd_system, {nsupdate, "-d", "-k", tree.path("work/ddns/r1 s1.key"), script}), 0);
    EXPECT_EQ(slurp(tree.path("bin/args")), "-d\n-k\n" + tree.path("work/ddns/r1 s1.key") + "\n" + script + "\n");
    struct stat st {};
    EXPECT_NE(stat(marker.c_str(), &st), 0) << "nothing of the arguments was run";
}

TEST_F(DdnsCmd, AStoppedWorkerStartsNothing) {
    const std::string nsupdate = command();
    tree.write_file("bin/scenario", "ok");
    EXPECT_EQ(run(ddns_cmd_system, {nsupdate, "-d", "script"}, true), -1) << "the result is left to the main thread";
    EXPECT_STREQ(shmbuf, "");
    struct stat st {};
    EXPECT_NE(stat(tree.path("bin/args").c_str(), &st), 0);
}

}  // namespace
