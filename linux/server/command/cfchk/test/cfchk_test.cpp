// vtqcfchk run as an operator runs it, in a real install tree with the real
// checker: printed summary lines, the result file, exit codes and messages.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "vtq_testaccounts.h"
#include "vtq_testhelp.h"
#include "vtq_testinstance.h"
#include "vtq_testlog.h"
#include "vtq_testtree.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using vtq::test::InstallTree;

const std::string kUsage = "\nUsage: vtqcfchk -o path [-i conf_path]\n\n";
const std::string kHelp =
    "  -o           : result file is created to specified folder.\n"
    "  -i           : execute with target config file.\n"
    "\n";
const std::string kOption = "Invalid option.\n";
const std::string kFopen =
    "Could not opened the Config file. Check if the Config file exists on the specified path.\n";
const std::string kInternal = "Internal error. Check if memory or OS resources are sufficient.\n";

const std::string kValidRest = "<cluster><heartbeat><timeout>30000</timeout></heartbeat></cluster>"
                               "<heartbeat><types name=\"lankhb\"/><lankhb name=\"lankhb1\"/></heartbeat>"
                               "<resource><types name=\"fip\"/><fip name=\"fip1\"/></resource>";

struct Out {
    int status;
    std::string output;
};

class CfChk : public ::testing::Test {
protected:
    void SetUp() override {
        tree_.install_program("vtqcfchk");
        fs::create_directories(tree_.path("out"));
    }
    std::string head() const {
        return "<all><path>" + tree_.dir() + "</path><core>0</core></all>"
               "<cfchk><log><level>8</level><size>1000000</size></log></cfchk>";
    }
    Out cfchk(const std::vector<std::string> &args, const std::string &prog = "bin/vtqcfchk") {
        std::vector<std::string> argv{tree_.path(prog)};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = vtq::test::run_with_input(argv, {"VTQ_INSTALL_DIR=" + tree_.dir()}, "", 60s);
        EXPECT_FALSE(r.timed_out);
        return {r.status, r.output};
    }
    InstallTree tree_;
};

TEST_F(CfChk, FindingsArePrintedOneLineEach) {
    // Two faults: a server without priority, a group entry naming no resource.
    tree_.write_config(head() + kValidRest +
                       "<server name=\"s1\"><priority>0</priority></server><server name=\"s2\"/>"
                       "<group name=\"g1\"><resource name=\"fip@fip1\"/><resource name=\"fip@gone\"/></group>");
    Out r = cfchk({"-o", tree_.path("out")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "server@s2:priority is not set\ngroup@g1:resource is not configured\n");
    EXPECT_TRUE(fs::is_regular_file(tree_.path("out/cfchk_result.csv")));
    auto t = vtq::test::log_texts(tree_.dir(), "cfchk");
    EXPECT_TRUE(vtq::test::has_text(t, "call cfmgr success."));
    EXPECT_TRUE(vtq::test::has_text(t, "palameter check success!"));

    // A file given with -i is checked instead; a clean one prints nothing.
    tree_.write_file("good.conf", "<?xml version=\"1.0\"?><root>" + head() + kValidRest +
                                      "<server name=\"s1\"><priority>0</priority></server></root>");
    r = cfchk({"-I", tree_.path("good.conf"), "-O", tree_.path("out")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "");
    // A file that is no configuration: the validation itself fails.
    tree_.write_file("bad.conf", "not xml");
    r = cfchk({"-o", tree_.path("out"), "-i", tree_.path("bad.conf")});
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(r.output, "Failed to check validation.\n");
}

TEST_F(CfChk, PathsAndOptions) {
    tree_.write_config(head() + kValidRest + "<server name=\"s1\"><priority>0</priority></server>");
    tree_.write_file("afile", "x");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string output;
    } cases[] = {
        {{"-o", tree_.path("afile")}, 3, kOption},                    // not a folder: no usage
        {{"-o", tree_.path("nosuch")}, 3, kOption},
        {{}, 3, kOption + kUsage},                                     // -o is required
        {{"-i", tree_.path("etc/vtq.conf")}, 3, kOption + kUsage},
        {{"-o"}, 3, kOption + kUsage},
        {{"-o", "-i"}, 3, kOption + kUsage},
        {{"-o", ""}, 3, kOption + kUsage},
        {{"-o", std::string(1024, 'o')}, 3, kOption + kUsage},
        {{"-x", "y"}, 3, kOption + kUsage},
        {{"-o", tree_.path("out"), "-i", tree_.path("etc")}, 4, kFopen},  // a folder
        {{"-o", tree_.path("out"), "-i", tree_.path("missing.conf")}, 4, kFopen},
        {{"--HELP"}, 0, kUsage + kHelp},
        {{"-o", tree_.path("nosuch"), "-o", tree_.path("out")}, 0, ""},  // a later value replaces
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        Out r = cfchk(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.output, c.output);
    }
}

TEST_F(CfChk, OneInstanceAtATime) {
    tree_.write_config(head() + kValidRest + "<server name=\"s1\"><priority>0</priority></server>");
    // A process runs <install>/bin/vtqcfchk (a sleeping stand-in there); this
    // run comes from another folder of the same tree.
    fs::create_directories(tree_.path("sbin"));
    fs::create_hard_link(tree_.path("bin/vtqcfchk"), tree_.path("sbin/vtqcfchk"));
    vtq::test::OtherInstance twin(tree_.path("bin/vtqcfchk"));
    ASSERT_TRUE(twin.running());
    Out r = cfchk({"-o", tree_.path("out")}, "sbin/vtqcfchk");
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.output, "Server is busy. Check if this command is already run.\n");
    EXPECT_FALSE(fs::exists(tree_.path("out/cfchk_result.csv")));
    // Bad options never meet the guard.
    EXPECT_EQ(cfchk({"-x"}, "sbin/vtqcfchk").status, 3);
    // Once it has ended, the check runs.
    twin.stop();
    r = cfchk({"-o", tree_.path("out")}, "sbin/vtqcfchk");
    EXPECT_EQ(r.status, 0);
}

TEST_F(CfChk, FailuresAroundTheCheck) {
    tree_.write_config(head() + kValidRest + "<server name=\"s1\"><priority>0</priority></server>");
    // Another program name; not root.
    fs::create_hard_link(tree_.path("bin/vtqcfchk"), tree_.path("bin/cfchk2"));
    Out r = cfchk({"-o", tree_.path("out")}, "bin/cfchk2");
    EXPECT_EQ(r.status, 254);
    EXPECT_EQ(r.output, "command name is invalid.\n");
    auto nr = vtq::test::run_with_input({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                         tree_.path("bin/vtqcfchk"), "-o", tree_.path("out")},
                                        {"VTQ_INSTALL_DIR=" + tree_.dir()}, "", 60s);
    EXPECT_EQ(nr.status, 2);
    EXPECT_EQ(nr.output, "\n  Log in as root.\n\n");

    // The checker cannot start (its trace log cannot be opened: log/ is a
    // file): 255, never a success.
    fs::rename(tree_.path("log"), tree_.path("log.away"));
    tree_.write_file("log", "not a folder");
    r = cfchk({"-o", tree_.path("out")});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.output, kInternal);
    EXPECT_FALSE(fs::exists(tree_.path("out/cfchk_result.csv")));
    fs::remove(tree_.path("log"));
    fs::rename(tree_.path("log.away"), tree_.path("log"));

    // The command's own settings and the core switch not configured: the
    // shipped policies' defaults serve.
    tree_.write_config("<all><path>" + tree_.dir() + "</path></all>" + kValidRest);
    r = cfchk({"-o", tree_.path("out")});
    EXPECT_NE(r.status, 6) << r.output;
    EXPECT_NE(r.output, "Failed to obtain properties.\n");
    // A policy without them: 6.
    tree_.write_policy("cfchk", "<cfchk/>");
    r = cfchk({"-o", tree_.path("out")});
    EXPECT_EQ(r.status, 6);
    EXPECT_EQ(r.output, "Failed to obtain properties.\n");
    // No configuration at all.
    fs::remove(tree_.path("etc/vtq.conf"));
    r = cfchk({"-o", tree_.path("out")});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.output, kInternal);
}

}  // namespace
