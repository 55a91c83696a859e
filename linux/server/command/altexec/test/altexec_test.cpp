// vtqaltexec run as the alert service runs it: exit codes, the command's
// effect and the log lines.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "vtq_testhelp.h"
#include "vtq_testtree.h"

namespace {

using vtq::test::InstallTree;

// Runs the installed program as a child process in a private install tree and judges it by exit
// status, output, log file and the command's effect. The fixture installs the program and its
// configuration, event() builds an argument list that the program accepts, and tests alter that
// list to reach one refusal at a time. The program checks for root before anything else, so the
// tests skip themselves when they are not run as root.
class AltExec : public ::testing::Test {
protected:
    void SetUp() override {
        tree_.install_program("vtqaltexec");
        tree_.write_config("<all><path>" + tree_.dir() + "</path></all>");
    }
    vtq::test::CommandResult run(const std::vector<std::string> &args) {
        std::vector<std::string> argv{tree_.path("bin/vtqaltexec")};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = vtq::test::run_program(argv, {"VTQ_INSTALL_DIR=" + tree_.dir()});
        EXPECT_FALSE(r.timed_out);
        return r;
    }
    // The service's argument form with the message given.
    static std::vector<std::string> event(const std::string &msg, const std::string &first = "--event") {
        // These 13 elements and the program name make argc 14, the smallest count accepted. The
        // message is at index 12, which the cases below rely on when they replace or remove it.
        return {first, "-t", "mod", "-s", "s1", "-i", "12", "-l", "1", "-d", "2026/01/01 00:00:00.000", "-m", msg};
    }
    std::vector<std::string> log() const { return vtq::test::file_lines(tree_.path("log/altexec.log")); }
    InstallTree tree_;
};

TEST_F(AltExec, RunsTheMessageThroughTheShell) {
    if (geteuid() != 0) GTEST_SKIP() << "vtqaltexec runs only as root";
    const std::string mark = tree_.path("work/mark");
    struct Case {
        std::string what;
        std::vector<std::string> args;
        int code;
        std::string logged;  // a log text that must appear
    };
    // The exit code tells only whether the command ended by itself: "exit 5" gives 0 and shows its
    // 5 only in the log, while "kill -KILL $$" kills the shell itself and gives 99.
    const std::vector<Case> cases = {
        {"leaves a file", event("echo ran > '" + mark + "'"), 0, "executed.(ret=0)"},
        {"capitals in the first argument", event("true", "--EVENT"), 0, "executed.(ret=0)"},
        {"own exit status 5", event("exit 5"), 0, "executed.(ret=5)"},
        {"killed by a signal", event("kill -KILL $$"), 99, "abnormal exited."},
        {"a later -m replaces the first", [] {
             auto a = event("exit 7");
             a.insert(a.end(), {"-m", "exit 3"});
             return a;
         }(), 0, "executed.(ret=3)"},
        {"-m as the last argument", [] {
             // The first -m is valid, but the scan goes on to the end of the arguments, so the
             // bare one after it still refuses the run before any command starts.
             auto a = event("true");
             a.push_back("-m");
             return a;
         }(), 2, "Invalid option. (-m ?)"},
        {"-m followed by an option", [] {
             auto a = event("true");
             a[12] = "-x";
             return a;
         }(), 2, "Invalid option. (-m ?)"},
        {"12 arguments after the name", [] {
             // Dropping the message leaves argc at 13. The count is checked first, so the log
             // names the count and not the -m that has lost its value.
             auto a = event("true");
             a.pop_back();
             return a;
         }(), 2, "Invalid option. (argc=13)"},
        {"no --event first", event("true", "--alert"), 2, "Invalid option. (argv[1]: --alert)"},
        {"no -m at all", {"--event", "-t", "a", "-s", "b", "-i", "c", "-l", "d", "-d", "e", "-x", "f"}, 2,
         "Invalid option."},
    };
    for (const auto &c : cases) {
        // Each case starts without a log; otherwise a line left by an earlier case, such as
        // "executed.(ret=0)", could satisfy this one.
        unlink(tree_.path("log/altexec.log").c_str());
        auto r = run(c.args);
        EXPECT_EQ(r.status, c.code) << c.what;
        EXPECT_EQ(r.output, "") << c.what << ": prints nothing";
        bool found = false;
        for (const auto &l : log())
            if (l.find(c.logged) != std::string::npos) found = true;
        EXPECT_TRUE(found) << c.what << ": no log line with " << c.logged;
    }
    EXPECT_EQ(tree_.read_file("work/mark"), "ran\n");
}

TEST_F(AltExec, MessageIsLoggedAsData) {
    if (geteuid() != 0) GTEST_SKIP() << "vtqaltexec runs only as root";
    // The shell's true ignores its arguments, so the command succeeds. The conversions must reach
    // the log unchanged, which holds because the message is passed as an argument to "%s" and not
    // as the format.
    auto r = run(event("true %s %n %d"));
    EXPECT_EQ(r.status, 0);
    bool found = false;
    for (const auto &l : log())
        if (l.find("system(true %s %n %d)") != std::string::npos) found = true;
    EXPECT_TRUE(found);
}

TEST_F(AltExec, ConfigurationFailuresGiveTheirCodes) {
    if (geteuid() != 0) GTEST_SKIP() << "vtqaltexec runs only as root";
    // Without this file the library still starts but the load fails, hence 4 and not 3. The log is
    // not open at that point, so the status is all there is to check.
    unlink(tree_.path("etc/vtq.conf").c_str());
    EXPECT_EQ(run(event("true")).status, 4);
}

TEST_F(AltExec, NonRootIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the command as another user";
    // the tree must be reachable for the other user
    std::string line = "setpriv --reuid=65534 --regid=65534 --clear-groups env VTQ_INSTALL_DIR='" + tree_.dir() +
                       "' '" + tree_.path("bin/vtqaltexec") + "' --event -t a -s b -i c -l d -d e -m true";
    auto r = vtq::test::shell(line);
    EXPECT_EQ(r.status, 1) << r.output;
}

}  // namespace
