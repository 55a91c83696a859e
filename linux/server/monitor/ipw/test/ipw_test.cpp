// vtqipw as its cluster service runs it: a real install tree, tables seeded
// with the shared-memory tool, the real ping command or a stub at the
// configured path, and the result read back from the exit code, the table
// and the log.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vtq_testagent.h"

namespace {

using namespace montest;

class Ipw : public ::testing::Test {
protected:
    void SetUp() override {
        tree_.install_program("vtqipw");
        tree_.install_program("vtqping");
        tree_.install_program("vtqshm");
        shm_ok(tree_, {"create"});
        shm_ok(tree_, {"add", "mon", "ipw", "m1"});
        ping("bin/vtqping");
        addresses({"127.0.0.1"});
    }
    // The outcome is not checked, because WithoutTablesTheCheckStillRuns has already removed the
    // tables when this runs.
    void TearDown() override { shm(tree_, {"remove"}); }

    // Type-wide settings (policy "ipw", as shipped but for these values).
    void ping(const std::string &cmd, int margin = 1, int checkprocstatus = 1) {
        // The command path is relative to the install tree: "bin/none" shows up in the agent's log
        // as the full path below the tree. With the defaults the limit handed to the command is 10
        // - 1 = 9 seconds.
        tree_.write_policy("ipw", "<ipw><log><level>8</level><size>1000000</size></log></ipw>"
                                  "<monitor><ipw><polling><timeout>10</timeout></polling>"
                                  "<parameters><ping>" + cmd + "</ping></parameters>"
                                  "<margin>" + std::to_string(margin) + "</margin>"
                                  "<checkprocstatus>" + std::to_string(checkprocstatus) + "</checkprocstatus>"
                                  "</ipw></monitor>");
    }
    // The monitor m1 with its address list (and the time-out when given;
    // `server` lists go below this server's own section).
    void addresses(const std::vector<std::string> &ips, int timeout = 0, const std::vector<std::string> &server = {}) {
        // Entries are numbered from 1, so two addresses with prefix "e" become e1 and e2, the
        // names that error lines in the log refer to. Values are not escaped, so an address must
        // not contain XML markup characters.
        auto list = [](const std::vector<std::string> &v, const std::string &prefix) {
            std::string s = "<parameters>";
            for (size_t i = 0; i < v.size(); ++i)
                s += "<list name=\"" + prefix + std::to_string(i + 1) + "\"><ip>" + v[i] + "</ip></list>";
            return s + "</parameters>";
        };
        std::string body = "<all><path>" + tree_.dir() + "</path></all><monitor><ipw name=\"m1\">";
        // With 0 the element is left out and the time-out of 10 from the policy applies.
        if (timeout != 0) body += "<polling><timeout>" + std::to_string(timeout) + "</timeout></polling>";
        if (!ips.empty()) body += list(ips, "e");
        if (!server.empty()) body += "<server name=\"" + host_name() + "\">" + list(server, "s") + "</server>";
        body += "</ipw></monitor>";
        tree_.write_config(body);
    }
    // A stub ping command at bin/stub: records its arguments, then runs `tail`.
    void stub(const std::string &tail) {
        // The pid is written after the arguments, so a test that sees work/pid filled knows the
        // command has started. echo joins the arguments with spaces, so work/args shows their
        // order and text but not where one ends and the next begins.
        tree_.write_file("bin/stub",
                         "#!/bin/sh\necho \"$@\" > " + tree_.path("work/args") + "\necho $$ > " +
                             tree_.path("work/pid") + "\n" + tail + "\n",
                         0755);
        // This also puts the margin back to 1; a test that wants another margin has to call ping()
        // after stub().
        ping("bin/stub");
    }
    std::string get(const std::string &field, const std::string &mon = "m1") {
        return shm(tree_, {"get", "mon", mon, field});
    }
    std::string args() {
        // echo ends its line with a newline, which would spoil the exact comparisons.
        std::string a = read_file(tree_.path("work/args"));
        while (!a.empty() && a.back() == '\n') a.pop_back();
        return a;
    }
    int run(const std::vector<std::string> &a = {"--monitor", "-n", "m1"}, const RunOptions &o = {}) {
        return run_agent(tree_, "vtqipw", a, o);
    }

    InstallTree tree_;
};

// No stub takes part: vtqipw starts vtqping, which starts the system's ping, so the machine needs
// one. Progress 4 is the value after a finished run; CommandPastTheLimitIsKilledAndReaped sees 3
// while the command runs.
TEST_F(Ipw, AnsweringLoopbackAddressWithTheRealPing) {
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(get("ret"), "0");
    EXPECT_EQ(get("progress"), "4");
    EXPECT_EQ(get("descript"), "Success.");
    auto t = log_texts(tree_, "ipw");
    EXPECT_TRUE(has_text(t, "127.0.0.1 active"));
    EXPECT_TRUE(has_text(t, "ret(0)"));
}

TEST_F(Ipw, NoAddressAnswersOrOneOfTwoAnswers) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    // IPv4 echo requests get no answer in the agent's namespace
    addresses({"127.0.0.1"}, 8);  // limit 7, each address tried for 3 seconds
    RunOptions o;
    o.netns = true;
    o.ignore_v4_echo = true;
    // vtqping is given 7 and tries for 7 / 2 = 3 seconds, so its exit code 1 arrives before the
    // limit and the result is 31, not the time-out result 5.
    EXPECT_EQ(run({"--monitor", "-n", "m1"}, o), 31);
    EXPECT_EQ(get("ret"), "31");
    EXPECT_EQ(get("descript"), "Ping cannot reach. (ret=31)  IP=127.0.0.1...");
    EXPECT_TRUE(has_text(log_texts(tree_, "ipw"), "127.0.0.1 not active"));
    // ::1 still answers there
    addresses({"127.0.0.1", "::1"}, 8);
    EXPECT_EQ(run({"--monitor", "-n", "m1"}, o), 0);
    EXPECT_EQ(get("descript"), "Success.");
}

// The agent's result is not the command's exit code: 1 becomes 31, 3 becomes 102 with "ret=2" in
// the text, and death by a signal becomes 122.
TEST_F(Ipw, ExitOfThePingCommandGivesTheResult) {
    struct Case {
        std::string tail;
        int result;
        std::string text;
    } cases[] = {
        {"exit 0", 0, "Success."},
        {"exit 1", 31, "Ping cannot reach. (ret=31)  IP=127.0.0.1..."},
        {"exit 3", 102, "Ping was failed. (ret=2)  IP=127.0.0.1..."},
        {"kill -9 $$", 122, "Internal error. (status=22)"},
    };
    // Neighbouring cases expect different results, so a value left in the table by the previous
    // pass cannot satisfy the checks.
    for (auto &c : cases) {
        stub(c.tail);
        EXPECT_EQ(run(), c.result) << c.tail;
        EXPECT_EQ(get("ret"), std::to_string(c.result)) << c.tail;
        EXPECT_EQ(get("descript"), c.text) << c.tail;
    }
    // a command that is not there, one that cannot be started
    ping("bin/none");
    // A missing file has its own result and log line, unlike the file below, which exists but
    // cannot be started and gives the same 102 as a failing ping.
    EXPECT_EQ(run(), 121);
    EXPECT_EQ(get("descript"), "Internal error. (status=21)");
    EXPECT_TRUE(has_text(log_texts(tree_, "ipw"), tree_.path("bin/none") + ":Command not found."));
    // Without any execute bit even root cannot start the file, so this works under every user.
    tree_.write_file("bin/noexec", "#!/bin/sh\nexit 0\n", 0644);
    ping("bin/noexec");
    EXPECT_EQ(run(), 102);
    EXPECT_EQ(get("descript"), "Ping was failed. (ret=2)  IP=127.0.0.1...");
}

TEST_F(Ipw, CommandLineOfThePingCommand) {
    stub("exit 0");
    // the limit is (time-out - margin) x ratio; addresses follow in list order
    addresses({"127.0.0.1", "::1", "127.0.0.3"});
    EXPECT_EQ(run(), 0);
    // (10 - 1) x 1 = 9, with the time-out from the policy.
    EXPECT_EQ(args(), "-c 9 127.0.0.1 ::1 127.0.0.3");
    shm_ok(tree_, {"set", "cluster", "ratio", "2"});
    EXPECT_EQ(run(), 0);
    // (10 - 1) x 2 = 18.
    EXPECT_EQ(args(), "-c 18 127.0.0.1 ::1 127.0.0.3");
    // A ratio of 0 acts like 1: the limits expected below are 4 and 9, not 0.
    shm_ok(tree_, {"set", "cluster", "ratio", "0"});
    // a time-out of 4 or less is 5
    addresses({"127.0.0.1"}, 3);
    EXPECT_EQ(run(), 0);
    // The time-out 3 is raised to 5 first and the margin taken off afterwards, which gives 4.
    EXPECT_EQ(args(), "-c 4 127.0.0.1");
    // this server's own list wins over the list for all servers
    addresses({"127.0.0.1"}, 0, {"127.0.0.5", "127.0.0.6"});
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(args(), "-c 9 127.0.0.5 127.0.0.6");
    // an address that would be an option or a shell word stays one argument
    addresses({"-f", "1;touch owned"});
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(args(), "-c 9 -f 1;touch owned");
    // The recorded text would not reveal a split argument; the missing file shows that no shell
    // ran the touch.
    EXPECT_NE(access(tree_.path("owned").c_str(), F_OK), 0);
}

TEST_F(Ipw, CommandPastTheLimitIsKilledAndReaped) {
    // The stub has a child of its own and waits for it, so killing the shell alone would leave the
    // sleep running.
    stub("sleep 60 &\necho $! > " + tree_.path("work/sleeppid") + "\nwait");
    addresses({"127.0.0.1"}, 5);  // limit 4
    // Agent starts the program without waiting for its end, so the table can be read in the middle
    // of the run.
    Agent a(tree_, "vtqipw", {"--monitor", "-n", "m1"});
    ASSERT_TRUE(eventually([&] { return !read_file(tree_.path("work/pid")).empty(); }));
    pid_t stubpid = std::stoi(read_file(tree_.path("work/pid")));
    EXPECT_EQ(get("progress"), "3");  // while the command runs
    EXPECT_EQ(a.wait(), 5);
    EXPECT_EQ(get("ret"), "5");
    EXPECT_EQ(get("progress"), "4");
    EXPECT_EQ(get("descript"), "Ping was failed by timeout.  IP=127.0.0.1...");
    EXPECT_TRUE(has_text(log_texts(tree_, "ipw"), "Timeout in ping. (toflag=1)"));
    // Checked without a retry: the stub must be gone by the time the agent has exited.
    EXPECT_FALSE(running(stubpid));
    // the sleep the stub started went with its group
    std::string sleeppid = read_file(tree_.path("work/sleeppid"));
    // std::stoi throws on an empty string, so the test stops here instead.
    ASSERT_FALSE(sleeppid.empty());
    // The sleep is not the agent's own child and may take a moment to disappear after the kill,
    // hence the retry.
    EXPECT_TRUE(eventually([&] { return !running(std::stoi(sleeppid)); }));
}

TEST_F(Ipw, UninterruptibleSleepPastTheLimit) {
    tree_.install_program("ipw_dstate_stub");
    addresses({"127.0.0.1"}, 5);
    // The same hanging command is judged twice: with checkprocstatus 1 the state "D" turns the
    // time-out into 180, with 0 it stays the plain time-out result 5.
    for (int check : {1, 0}) {
        ping("bin/ipw_dstate_stub", 1, check);
        int r = run();
        if (check == 1) {
            EXPECT_EQ(r, 180);
            EXPECT_EQ(get("descript"),
                      "Ping process was timeout, but ignored because of uninterruptible sleep state.");
            EXPECT_TRUE(has_text(log_texts(tree_, "ipw"), "process status(D)"));
        } else {
            EXPECT_EQ(r, 5);
            EXPECT_EQ(get("descript"), "Ping was failed by timeout.  IP=127.0.0.1...");
        }
        EXPECT_EQ(get("ret"), std::to_string(r));
    }
}

TEST_F(Ipw, MarginAtOrAboveTheTimeOutEndsTheWaitAtOnce) {
    stub("sleep 60");
    // Set after stub(), which would reset the margin. The limit becomes 5 - 6 = -1, so no time is
    // left for waiting.
    ping("bin/stub", 6);
    addresses({"127.0.0.1"}, 5);
    int r = run();
    EXPECT_TRUE(r == 107 || r == 5) << r;
    EXPECT_EQ(get("ret"), std::to_string(r));
    if (r == 107) {
        EXPECT_EQ(get("descript"), "Internal error. (status=7)");
    }
    std::string pid = read_file(tree_.path("work/pid"));
    // The stub may be killed before it has written its pid, so an empty text is accepted here.
    if (!pid.empty()) {
        EXPECT_FALSE(running(std::stoi(pid)));
    }
}

TEST_F(Ipw, Options) {
    stub("exit 0");
    shm_ok(tree_, {"add", "mon", "ipw", "m2"});
    // Written by hand because addresses() only knows m1, and the cases need two monitors to tell
    // which one was run.
    tree_.write_config("<all><path>" + tree_.dir() + "</path></all><monitor>"
                       "<ipw name=\"m1\"><parameters><list name=\"e\"><ip>127.0.0.1</ip></list></parameters></ipw>"
                       "<ipw name=\"m2\"><parameters><list name=\"e\"><ip>127.0.0.2</ip></list></parameters></ipw>"
                       "</monitor>");
    // Options are matched without regard to case, the last -n wins, and a stray word is logged but
    // does not stop the run. A missing or unusable name ends with 190 and leaves both rows alone.
    struct Case {
        std::vector<std::string> args;
        int result;
        std::string written;  // monitor whose text is "Success." ("" none)
        std::string line;     // log text
    } cases[] = {
        {{"--monitor", "-n", "m1"}, 0, "m1", "rsc:m1"},
        {{"--MONITOR", "-N", "m2"}, 0, "m2", "rsc:m2"},
        {{"--monitor", "-n", "m1", "-n", "m2"}, 0, "m2", "rsc:m2"},
        {{"--monitor", "x", "-n", "m1", "y"}, 0, "m1", "Invalid option. (argv[i]:y)"},
        {{"--monitor", "-n"}, 190, "", "Invalid option. (argc=3)"},
        {{"--check", "-n", "m1"}, 190, "", "Invalid option. (argv[1]:--check)"},
        {{"--monitor", "-n", "-x"}, 190, "", "Invalid option. (-n ?)"},
        {{"--monitor", "a", "b"}, 190, "", "Invalid option."},
    };
    for (auto &c : cases) {
        // The "-" tells a row that this case left alone from a "Success." written by an earlier
        // one.
        shm_ok(tree_, {"set", "mon", "m1", "descript", "-"});
        shm_ok(tree_, {"set", "mon", "m2", "descript", "-"});
        EXPECT_EQ(run(c.args), c.result) << c.line;
        for (std::string m : {"m1", "m2"})
            EXPECT_EQ(get("descript", m), m == c.written ? "Success." : "-") << c.line << " " << m;
        EXPECT_TRUE(has_text(log_texts(tree_, "ipw"), c.line)) << c.line;
    }
}

TEST_F(Ipw, NotRootIsRefusedAndNothingIsWritten) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the agent as another user";
    // The agent runs as uid 65534 here, so that user must be able to enter the tree and write the
    // log, or the refusal could not be read back.
    chmod(tree_.dir().c_str(), 0755);
    chmod(tree_.path("log").c_str(), 0777);
    RunOptions o;
    o.uid = 65534;
    EXPECT_EQ(run({"--monitor", "-n", "m1"}, o), 190);
    // Empty text and zeros are the values of a row no run has touched.
    EXPECT_EQ(get("descript"), "");
    EXPECT_EQ(get("ret"), "0");
    EXPECT_EQ(get("progress"), "0");
    EXPECT_TRUE(has_text(log_texts(tree_, "ipw"), "Not root. (uid=65534)"));
}

TEST_F(Ipw, AddressListsThatDoNotFitAreRefused) {
    stub("exit 0");
    // Just past each bound: no entry, nine where eight fit, and 46 characters where 45 fit. The
    // long address is the second one, so the log names e2.
    struct Case {
        std::vector<std::string> ips;
        std::string text;
        std::string line;
    } cases[] = {
        {{}, "Internal error. (status=12)",
         "xmllib_enum_value(/root/monitor/ipw@m1/parameters/list) failed. (ret=4)"},
        {std::vector<std::string>(9, "127.0.0.1"), "Internal error. (status=12)",
         "Too many addresses. (/root/monitor/ipw@m1/parameters/list: 9 entries, at most 8)"},
        {{"127.0.0.1", std::string(46, '1')}, "Internal error. (status=11)",
         "Address too long. (/root/monitor/ipw@m1/parameters/list@e2/ip: at most 45 characters)"},
    };
    for (auto &c : cases) {
        addresses(c.ips);
        // Removes any record of an earlier pass, so that the check below speaks for this one.
        unlink(tree_.path("work/args").c_str());
        EXPECT_EQ(run(), 190) << c.line;
        EXPECT_EQ(get("descript"), c.text) << c.line;
        EXPECT_TRUE(has_text(log_texts(tree_, "ipw"), c.line)) << c.line;
        EXPECT_NE(access(tree_.path("work/args").c_str(), F_OK), 0) << "no ping ran";
    }
    // eight addresses of 45 characters fit
    std::vector<std::string> eight;
    // Seven groups of four with their colons make 35 characters, the last group 4 and "%eth00" 6,
    // together 45. The stub does not look at the addresses, so only the agent's own limits are
    // tested.
    for (int i = 0; i < 8; ++i) eight.push_back("fe80:0000:0000:0000:0000:0000:0000:000" + std::to_string(i) + "%eth00");
    ASSERT_EQ(eight[0].size(), 45u);
    addresses(eight);
    EXPECT_EQ(run(), 0);
}

TEST_F(Ipw, WithoutTablesTheCheckStillRuns) {
    stub("exit 1");
    // With no table to read, only the exit code and the log can show the result.
    shm_ok(tree_, {"remove"});
    EXPECT_EQ(run(), 31);
    EXPECT_TRUE(has_text(log_texts(tree_, "ipw"), "127.0.0.1 not active"));
}

}  // namespace

namespace {

// vtqping on its own: exit 0 any answered, 2 on a command line it refuses.
TEST(Vtqping, ExitCodes) {
    InstallTree tree;
    std::string prog = tree.install_program("vtqping");
    // Every address is checked before the first ping starts, so "localhost" gives 2 even after a
    // good address: names are not resolved. "-c 2" without an address fails on the argument count.
    struct Case {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"-c", "2", "127.0.0.1"}, 0},
        {{"-c", "2", "::1", "127.0.0.1"}, 0},
        {{"-c", "2"}, 2},
        {{"-x", "2", "127.0.0.1"}, 2},
        {{"-c", "two", "127.0.0.1"}, 2},
        {{"-c", "2", "127.0.0.1", "localhost"}, 2},
        {{"-c", "2", "-f"}, 2},
        {{"-c", "2", "127.0.0.1;touch owned"}, 2},
    };
    for (auto &c : cases) {
        // The program path goes first as argv[0], so the case's own arguments start at argv[1].
        std::vector<std::string> argv{prog};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(vtq::test::run_program(argv).status, c.status) << c.args.back();
    }
}

}  // namespace
