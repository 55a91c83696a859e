// vtqnpsimu run as an operator runs it: an install tree with two servers,
// A (priority 0) and B (priority 1), the tables made by vtqshm; what it
// prints, its exit codes, the registry value, the node table and the
// node-manager notice.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "vtq_testagent.h"
#include "vtq_testinstance.h"
#include "vtq_testlog.h"
#include "vtq_testtree.h"
#include "vtqreg.h"

namespace {

namespace fs = std::filesystem;
using montest::shm;
using montest::shm_ok;
using vtq::test::InstallTree;
using vtq::test::SplitResult;

// These tests start the real program as a separate process in a temporary install tree and compare
// its output and exit code with what it left in the registry, the node table and the notice
// semaphore. The fixture builds the tree and the tables before each test and removes the tables
// afterwards; its helpers run the command and read the stored state back. Pending notices are
// counted, so a test takes the notice of one change before it checks what the next command does.
const std::string kUsage = "\nUsage:   vtqnpsimu { -s srvname [ srvname ... ] | -t | -v | -h }\n\n";

class Npsimu : public ::testing::Test {
protected:
    void SetUp() override {
        tree_.install_program("vtqnpsimu");
        tree_.install_program("vtqshm");
        tree_.write_config("<all><path>" + tree_.dir() + "</path></all>"
                           "<server name=\"A\"><priority>0</priority></server>"
                           "<server name=\"B\"><priority>1</priority></server>");
        shm_ok(tree_, {"create"});
    }
    // gtest calls this after a failed ASSERT as well, so the next test's create does not meet the
    // tables of this one.
    void TearDown() override { shm(tree_, {"remove"}); }

    // The program path is a parameter so that a test can start the same binary from another
    // directory. The install directory goes in through the environment, and stdout and stderr are
    // kept apart.
    SplitResult npsimu(const std::vector<std::string> &args, const std::string &prog = "bin/vtqnpsimu") {
        std::vector<std::string> argv{tree_.path(prog)};
        argv.insert(argv.end(), args.begin(), args.end());
        return vtq::test::run_split(argv, {"VTQ_INSTALL_DIR=" + tree_.dir()});
    }
    // The registry value ("" when there is none).
    std::string reg_value() {
        char text[1024] = {0};
        // The registry is opened and closed around each read, so the test process does not hold it
        // while the command runs.
        EXPECT_EQ(reg_init("npsimutest"), REG_SUCCESS);
        int ret = reg_get("cluster", "npsimu", REG_KIND_STRING, sizeof text, text);
        reg_term("npsimutest");
        return ret == REG_SUCCESS ? text : "";
    }
    // Pending node-manager notices.
    std::string notices() {
        // Cuts the number out of the semaphore listing: the label with its blank is 9 characters,
        // so "nmnotice 1" followed by a newline yields "1". A missing label gives "?", which
        // matches no expected count.
        std::string all = shm(tree_, {"show", "sem"});
        size_t p = all.find("nmnotice ");
        return p == std::string::npos ? "?" : all.substr(p + 9, all.find('\n', p) - p - 9);
    }
    InstallTree tree_;
};

TEST_F(Npsimu, SetShowAndStop) {
    SplitResult r = npsimu({"-s", "A"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    // Mode 1, two servers, then the flags by priority: A is set and B is not.
    EXPECT_EQ(reg_value(), "1 2 1 0");
    EXPECT_EQ(shm(tree_, {"get", "node", "npsimu", "2"}), "1 1 0");
    EXPECT_EQ(notices(), "1");
    int st = -1;
    // Takes the pending notice, which brings the count back to 0 for the checks that follow.
    shm(tree_, {"wait", "nm", "0"}, &st);
    EXPECT_EQ(st, 0);

    // The capital letter also checks that options match in any case.
    r = npsimu({"-V"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "ENABLE\n  A (priority:0) : NP\n  B (priority:1) : NORMAL\n");
    EXPECT_EQ(notices(), "0");  // -v raises nothing

    r = npsimu({"-t"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(reg_value(), "0 0");
    // The registry value after -t carries no flags, while the table still shows one entry per
    // server, both cleared.
    EXPECT_EQ(shm(tree_, {"get", "node", "npsimu", "2"}), "0 0 0");
    EXPECT_EQ(notices(), "1");
    r = npsimu({"-v"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "DISABLE\n");

    // Both named; the state seen by -v follows the table, whatever wrote it.
    EXPECT_EQ(npsimu({"-S", "B", "A"}).status, 0);
    // Naming B before A makes no difference, because the flags are stored by priority.
    EXPECT_EQ(reg_value(), "1 2 1 1");
    // Writes the table directly, past the command and the registry: flag 0 reads as NORMAL and 7,
    // neither 0 nor 1, as UNKNOWN.
    shm_ok(tree_, {"set", "node", "npsimu", "1", "0", "7"});
    EXPECT_EQ(npsimu({"-v"}).out, "ENABLE\n  A (priority:0) : NORMAL\n  B (priority:1) : UNKNOWN\n");
    // Mode 2 is neither off nor on, so a single word is printed and no server lines follow.
    shm_ok(tree_, {"set", "node", "npsimu", "2"});
    EXPECT_EQ(npsimu({"-v"}).out, "UNKNOWN\n");
    auto log = vtq::test::log_texts(tree_, "npsimu");
    EXPECT_TRUE(vtq::test::has_text(log, "shmnm_setnpsimu() success.(ret:0)"));
    EXPECT_TRUE(vtq::test::has_text(log, "sem_set_nmnotice() success.(ret:0)"));
}

TEST_F(Npsimu, RefusalsChangeNothing) {
    // Starts from a state that differs from the stopped one, so an unwanted write by a refused
    // command would show.
    ASSERT_EQ(npsimu({"-s", "A"}).status, 0);
    // With this notice taken, a count of 0 at the end proves that no case raised a new one.
    shm(tree_, {"wait", "nm", "0"});
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    } cases[] = {
        {{"-s", "C"}, 5, "", "Unknown or duplicate server name.\n"},
        {{"-s", "B", "B"}, 5, "", "Unknown or duplicate server name.\n"},
        {{"-s", "B", "a"}, 5, "", "Unknown or duplicate server name.\n"},
        {{"-s"}, 4, "", "Invalid option.\n"},
        {{"-t", "A"}, 4, "", "Invalid option.\n"},
        {{"-v", "-t"}, 4, "", "Invalid option.\n"},
        {{}, 4, "", "Invalid option.\n"},
        {{"-x"}, 4, "", "Invalid option.\n"},
        {{"A"}, 4, "", "Invalid option.\n"},
        {{"-H"}, 0, kUsage, ""},
        {{"-h", "x"}, 4, "", "Invalid option.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        SplitResult r = npsimu(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
    // Checked once after all cases, so it covers every refusal and the help call together.
    EXPECT_EQ(reg_value(), "1 2 1 0");
    EXPECT_EQ(shm(tree_, {"get", "node", "npsimu", "2"}), "1 1 0");
    EXPECT_EQ(notices(), "0");
}

TEST_F(Npsimu, OneInstanceAtATime) {
    fs::create_directories(tree_.path("sbin"));
    // A hard link gives one binary two paths: the twin runs under bin while the command is started
    // from sbin.
    fs::create_hard_link(tree_.path("bin/vtqnpsimu"), tree_.path("sbin/vtqnpsimu"));
    vtq::test::OtherInstance twin(tree_.path("bin/vtqnpsimu"));
    ASSERT_TRUE(twin.running());
    // Even -v, which changes nothing, is refused while the twin runs.
    for (const char *opt : {"-v", "-t"}) {
        SplitResult r = npsimu({opt}, "sbin/vtqnpsimu");
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "This command is already run.\n");
        EXPECT_EQ(r.out, "");
    }
    // The refused -t wrote nothing, not even "0 0".
    EXPECT_EQ(reg_value(), "");
    // The same command succeeds once the twin is gone, so the refusal came from the running
    // process and not from the sbin path.
    twin.stop();
    EXPECT_EQ(npsimu({"-t"}, "sbin/vtqnpsimu").status, 0);
    EXPECT_EQ(reg_value(), "0 0");
}

TEST_F(Npsimu, FailuresAreInternalErrors) {
    const std::string internal = "Internal error. Check if memory or OS resources are sufficient.\n";
    // No node table.
    shm_ok(tree_, {"remove"});
    SplitResult r = npsimu({"-v"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, internal);
    // The tables are needed again, or the next cases would fail for the same reason as the first.
    shm_ok(tree_, {"create"});
    // A priority beyond the server count.
    tree_.write_config("<all><path>" + tree_.dir() + "</path></all>"
                       "<server name=\"A\"><priority>0</priority></server>"
                       "<server name=\"B\"><priority>2</priority></server>");
    // With two servers the valid priorities are 0 and 1, so B's 2 is refused although only A is
    // named. The flags are worked out before the registry is opened, hence the empty value below.
    r = npsimu({"-s", "A"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(reg_value(), "");
    EXPECT_EQ(npsimu({"-v"}).status, 0);  // -v shows it as NONE
    // Not root: 1 before anything else.
    auto nr = vtq::test::run_split({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                    tree_.path("bin/vtqnpsimu"), "-t"},
                                   {"VTQ_INSTALL_DIR=" + tree_.dir()});
    // The root check comes first, so -t is not even parsed.
    EXPECT_EQ(nr.status, 1);
    EXPECT_EQ(nr.err, "Log in as root.\n");
}

}  // namespace
