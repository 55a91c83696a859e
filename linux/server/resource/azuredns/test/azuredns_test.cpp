// vtqazuredns as the resource services run it, in a real install tree with
// a resource table, against the stand-in of the Azure command-line tool
// (az-standin.sh installed as ".../az"), which records every call's
// arguments and HOME and answers from scenario files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "vtq_testagent.h"
#include "vtq_testhelp.h"
#include "vtq_testlog.h"
#include "vtq_testtree.h"

namespace {

using vtq::test::InstallTree;
namespace fs = std::filesystem;

// lstat looks at the entry itself, so a link whose target is gone still counts as existing.
bool exists(const std::string &p) {
    struct stat st {};
    return lstat(p.c_str(), &st) == 0;
}

// Each NUL ends one entry, so "a b\0\0c\0" gives "a b", an empty entry and "c". Blanks and
// newlines inside an argument survive, and text after the last NUL is dropped.
std::vector<std::string> split_nul(const std::string &s) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        if (c == '\0') {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    return out;
}

// The settings that tests vary; the rest is fixed in configure().
struct Settings {
    std::string cli;  // empty: the stand-in
    // Counts the attempts after the first one, so 1 means that a failing sub-command runs twice.
    int retry = 1;
    int del = 1;
    // In seconds, for each run of the tool; 0 is a limit that has already passed, not the absence
    // of one.
    int timeout = 10;
};

class AzureDns : public ::testing::Test {
protected:
    void SetUp() override {
        tree_ = std::make_unique<InstallTree>();
        tree_->install_program("vtqshm");
        tree_->install_program("vtqazuredns");
        // The order matters: the table must exist before the group, and the group before the
        // resource that names it.
        for (auto args : std::vector<std::vector<std::string>>{
                 {"create"}, {"add", "group", "g1"}, {"add", "rsc", "g1", "azuredns", "r1"}})
            montest::shm_ok(*tree_, args);
        tool_dir_ = tree_->path("azcli");
        // Creates the tool folder along with the scenario folder, so it has to come before the
        // copy into it.
        fs::create_directories(tool_dir_ + "/scenario");
        fs::copy_file(AZ_STANDIN, tool_dir_ + "/az");
        fs::permissions(tool_dir_ + "/az", fs::perms::owner_all);
        configure({});
    }
    void TearDown() override { montest::shm(*tree_, {"remove"}); }

    void configure(const Settings &s) {
        std::string cli = s.cli.empty() ? tool_dir_ + "/az" : s.cli;
        tree_->write_config(
            "<all><path>" + tree_->dir() + "</path></all>"
            "<resource><azuredns name=\"r1\"><parameters>"
            "<azurecli>" + cli + "</azurecli>"
            "<uri>http://app.example/a b</uri><tenantid>tenant-1</tenantid>"
            "<certfile>/etc/certs/sp one.pem</certfile><resourcegroup>rg1</resourcegroup>"
            "<zone>zone.example</zone><recordset>www</recordset><ttl>300</ttl>"
            "<retry>" + std::to_string(s.retry) + "</retry><delete>" + std::to_string(s.del) + "</delete>"
            "<azureclitimeout>" + std::to_string(s.timeout) + "</azureclitimeout>"
            "<ip>10.9.9.9</ip></parameters>"
            "<server name=\"" + montest::host_name() + "\"><parameters><ip>10.0.0.5</ip></parameters></server>"
            "</azuredns></resource>");
    }
    // The key is a sub-command's name as it appears in calls(), and what selects the effect, such
    // as exit, out, err or sleep. The temporary stream closes at the end of the statement, so the
    // file is complete before the agent starts. A scenario stays in force for the rest of the
    // test.
    void scenario(const std::string &key, const std::string &what, const std::string &text) {
        std::ofstream(tool_dir_ + "/scenario/" + key + "." + what) << text;
    }
    int run(const std::vector<std::string> &args, const montest::RunOptions &opt = {}) {
        return montest::run_agent(*tree_, "vtqazuredns", args, opt);
    }
    int activate() { return run({"--active", "-r", "r1", "-g", "g1"}); }
    int deactivate() { return run({"--deactive", "-r", "r1", "-g", "g1"}); }
    // The sub-commands in the order they ran. Without a log file the result is empty, which is how
    // tests see that the tool was not run.
    std::vector<std::string> calls() {
        std::vector<std::string> out;
        std::ifstream in(tool_dir_ + "/calls.log");
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
    // n counts the calls from 1, in the order of calls().
    std::vector<std::string> args_of(int n) {
        return split_nul(montest::read_file(tool_dir_ + "/calls/" + std::to_string(n) + ".args"));
    }
    std::string home_of(int n) { return montest::read_file(tool_dir_ + "/calls/" + std::to_string(n) + ".home"); }
    // Clears the record only, so the numbering starts at 1 again while the scenarios keep their
    // effect.
    void reset_calls() {
        fs::remove_all(tool_dir_ + "/calls");
        fs::remove(tool_dir_ + "/calls.log");
    }
    std::string descript() { return montest::shm(*tree_, {"get", "rsc", "r1", "descript"}); }
    std::string home() const { return tree_->path("work/azuredns/r1"); }
    // A line of the agent's log, after the resource's name prefix.
    bool logged(const std::string &text) {
        // Compares whole lines, not parts of them. The prefix is the name padded to eight columns,
        // and some lines are indented by two more blanks.
        for (const auto &t : vtq::test::log_texts(*tree_, "azuredns"))
            if (t == text || t == "r1      : " + text || t == "r1      :   " + text) return true;
        return false;
    }

    std::unique_ptr<InstallTree> tree_;
    std::string tool_dir_;
};

using V = std::vector<std::string>;

// The full path without errors: log in, delete the old record set, create it, add the address,
// fetch the name servers and log out. Deactivation logs in again, because activation ended with a
// logout.
TEST_F(AzureDns, ActivationAndDeactivationRunEachSubCommandAsArgumentVector) {
    scenario("ns", "out", "ns1-01.azure-dns.example.\nns2-01.azure-dns.example.\n");
    ASSERT_EQ(activate(), 0);
    EXPECT_EQ(descript(), "Success.");
    EXPECT_EQ(calls(), (V{"login1", "delete", "create", "add", "ns", "logout"}));
    const std::string uri = "http://app.example/a b";
    EXPECT_EQ(args_of(1), (V{"login", "--service-principal", "-u", uri, "--tenant", "tenant-1", "--certificate",
                             "/etc/certs/sp one.pem"}));
    EXPECT_EQ(args_of(2), (V{"network", "dns", "record-set", "a", "delete", "-g", "rg1", "-z", "zone.example", "-n",
                             "www", "-y"}));
    EXPECT_EQ(args_of(3), (V{"network", "dns", "record-set", "a", "create", "-g", "rg1", "-z", "zone.example", "-n",
                             "www", "--ttl", "300"}));
    EXPECT_EQ(args_of(4), (V{"network", "dns", "record-set", "a", "add-record", "-g", "rg1", "-z", "zone.example",
                             "-n", "www", "--ipv4-address", "10.0.0.5", "--ttl", "300"}))
        << "the local server's own address wins";
    EXPECT_EQ(args_of(5), (V{"network", "dns", "record-set", "ns", "show", "-g", "rg1", "-z", "zone.example", "-n",
                             "@", "--query", "[nsRecords,NSRecords][]", "--output", "tsv"}));
    EXPECT_EQ(args_of(6), (V{"logout", "--username", uri}));
    // Each call must see the same HOME, or the later ones would not find the login that the first
    // one stored.
    for (int i = 1; i <= 6; ++i) EXPECT_EQ(home_of(i), home()) << "call " << i;
    EXPECT_EQ(montest::read_file(home() + "/dnsServers.txt"), "ns1-01.azure-dns.example.\nns2-01.azure-dns.example.\n");
    struct stat st {};
    ASSERT_EQ(lstat(home().c_str(), &st), 0);
    // The mask 07777 also covers the set-id and sticky bits, so exactly 0700 is required.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << "the tool's home holds its login tokens";

    EXPECT_TRUE(logged("msg:ns2-01.azure-dns.example.")) << "the tool's output reaches the log";

    reset_calls();
    ASSERT_EQ(deactivate(), 0);
    EXPECT_EQ(calls(), (V{"login1", "delete", "logout"}));
    // The folder is still the tool's HOME during the deletion and is gone only after the agent has
    // ended.
    EXPECT_EQ(home_of(2), home());
    EXPECT_FALSE(exists(home()));
}

// The two login forms differ only in the option before the certificate file. The logged 42 is the
// agent's own code for a failed command, not the exit status 1 of the tool.
TEST_F(AzureDns, LoginFallsBackToTheDashPForm) {
    scenario("login1", "exit", "1");
    ASSERT_EQ(activate(), 0);
    EXPECT_EQ(calls(), (V{"login1", "login2", "delete", "create", "add", "ns", "logout"}));
    EXPECT_EQ(args_of(2), (V{"login", "--service-principal", "-u", "http://app.example/a b", "--tenant", "tenant-1",
                             "-p", "/etc/certs/sp one.pem"}));
    EXPECT_TRUE(logged("The az login --certificate command failed. Retrying with the az login -p command.(ret=42)"));

    reset_calls();
    // login1 still fails from the scenario above, so now both forms fail. Nothing follows the
    // second one: without a login there is nothing to delete or to log out from.
    scenario("login2", "exit", "3");
    scenario("login2", "err", "ERROR: (AuthFailed) no such principal\n");
    EXPECT_EQ(activate(), 42);
    EXPECT_EQ(calls(), (V{"login1", "login2"}));
    EXPECT_EQ(descript(), "Azure CLI command failed. (AuthFailed)");
    EXPECT_FALSE(exists(home())) << "a failed login removes the home folder";
}

// With retry 2 the creation runs three times. Since no record set was made, only the logout
// follows, and it runs once even though it fails too.
TEST_F(AzureDns, CreationFailingOnEveryRetryUndoesAndKeepsItsCode) {
    Settings s;
    s.retry = 2;
    configure(s);
    scenario("create", "exit", "1");
    // The code stands on the second line, so each line of the error output has to be searched, not
    // just the first.
    scenario("create", "err", "some text\nERROR: (PreconditionFailed) the zone is locked\n");
    scenario("logout", "exit", "1");
    // A code of its own for the logout: if the last error won, the status text would show
    // LogoutTrouble.
    scenario("logout", "err", "ERROR: (LogoutTrouble) later\n");
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(activate(), 42);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(calls(), (V{"login1", "delete", "create", "create", "create", "logout"}));
    EXPECT_GE(took, std::chrono::milliseconds(200)) << "two pauses of 100 ms between three attempts";
    EXPECT_EQ(descript(), "Azure CLI command failed. (PreconditionFailed)");
    EXPECT_FALSE(exists(home()));
    EXPECT_TRUE(logged("execute azure cli, but retry(2) over."));
}

// Here the record set already exists when the addition fails, so it is deleted again before the
// logout. With the default retry of 1 the addition runs twice.
TEST_F(AzureDns, AdditionFailingOnEveryRetryDeletesTheRecordSetAgain) {
    scenario("add", "exit", "1");
    scenario("add", "err", "ERROR: (BadRequest) address refused\n");
    // Applies to both deletions: the first one's failure does not stop the activation, and neither
    // deletion is repeated.
    scenario("delete", "exit", "1");
    scenario("delete", "err", "ERROR: (NotFound) nothing to delete\n");
    EXPECT_EQ(activate(), 42);
    EXPECT_EQ(calls(), (V{"login1", "delete", "create", "add", "add", "delete", "logout"}));
    EXPECT_EQ(descript(), "Azure CLI command failed. (BadRequest)")
        << "the code of the addition, not of the clean-up's deletion";
    EXPECT_FALSE(exists(home()));
}

// A limit of 0 must give the time-out code 41 at once and must not be taken as unlimited.
TEST_F(AzureDns, TimeLimitZeroKillsAtOnce) {
    Settings s;
    s.timeout = 0;
    configure(s);
    scenario("login1", "sleep", "5");
    // Both login forms sleep, so neither of them could end normally in time. The bound of 4
    // seconds is below a single sleep of 5.
    scenario("login2", "sleep", "5");
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(activate(), 41);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
    EXPECT_EQ(descript(), "Timeout occurred when Azure CLI command was executed.");
}

// Without retries the creation runs once and is cut off after about one second. The logout still
// follows, as the login had succeeded.
TEST_F(AzureDns, HungToolIsKilledAtItsLimit) {
    Settings s;
    s.timeout = 1;
    s.retry = 0;
    configure(s);
    scenario("create", "sleep", "30");
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(activate(), 41);
    // Half of the tool's 30 seconds: enough for a slow machine, yet too short if the agent waited
    // for the tool to end.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));
    EXPECT_EQ(calls(), (V{"login1", "delete", "create", "logout"}));
}

TEST_F(AzureDns, LargeOutputIsReadWhileTheToolRunsAndOnlyWholeLinesAreKept) {
    // A tool whose output nobody reads blocks once the pipe is full and is
    // killed at its limit (41); read while it runs, it ends with 0 long
    // before. Lines at level 4 are not logged here, so the run is short
    // also on a loaded machine.
    Settings s;
    s.timeout = 60;
    configure(s);
    tree_->write_policy("azuredns", "<azuredns><log><level>2</level><size>1000000</size></log></azuredns>");
    scenario("ns", "big", "1048576");
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(activate(), 0);
    // Below the limit of 60 seconds, so a run that was ended by the limit cannot pass.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(45));
    std::string kept = montest::read_file(home() + "/dnsServers.txt");
    const std::string line(63, 'x');
    // 64-byte lines: 31 fit in 2047 bytes, the 32nd does not.
    std::string want;
    // 31 lines make 1984 bytes; one more would make 2048, one byte over the 2047.
    for (int i = 0; i < 31; ++i) want += line + "\n";
    EXPECT_EQ(kept, want);
}

// Shows that the list is cut between pieces and not inside one, and that nothing is added after
// the first piece that is refused.
TEST_F(AzureDns, NameServerListKeepsOnlyWholeLinesThatFit) {
    std::string text = std::string(1500, 'a') + "\n" + std::string(600, 'b') + "\nshort\n";
    scenario("ns", "out", text);
    ASSERT_EQ(activate(), 0);
    // The long lines come in 511-byte pieces; the first piece that does not
    // fit ends the keeping, so "short" is not kept either.
    std::string kept = montest::read_file(home() + "/dnsServers.txt");
    // 1501 bytes and the first 511 of the second line make 2012. The remaining 89 and their
    // newline would make 2102, over 2047, so they are dropped. "short" would have fitted in the
    // last 35 bytes but comes too late.
    EXPECT_EQ(kept, std::string(1500, 'a') + "\n" + std::string(511, 'b'));
    EXPECT_LE(kept.size(), 2047u);
}

// The address is already in place when the query runs, so its failure costs the list but not the
// activation. The query is still repeated once, as retry is 1.
TEST_F(AzureDns, FailingNameServerQueryStillActivatesWithoutAList) {
    scenario("ns", "exit", "1");
    EXPECT_EQ(activate(), 0);
    EXPECT_EQ(calls(), (V{"login1", "delete", "create", "add", "ns", "ns", "logout"}));
    EXPECT_TRUE(exists(home()));
    EXPECT_FALSE(exists(home() + "/dnsServers.txt"));
}

TEST_F(AzureDns, ToolThatIsNotAzOrMissing) {
    std::ofstream(tool_dir_ + "/az2") << "#!/bin/sh\nexit 0\n";
    std::ofstream(tool_dir_ + "/az.sh") << "#!/bin/sh\nexit 0\n";
    // Two existing files with the wrong name and one right name without a file: all three end with
    // 43 before any sub-command runs.
    for (std::string cli : {tool_dir_ + "/az2", tool_dir_ + "/az.sh", tool_dir_ + "/nothing/az"}) {
        Settings s;
        s.cli = cli;
        configure(s);
        EXPECT_EQ(activate(), 43) << cli;
        EXPECT_EQ(descript(), "Azure CLI command not found.") << cli;
    }
    EXPECT_TRUE(calls().empty());
}

// The file has the right name, so the tool is accepted and the failure comes only when it is
// started. That gives 42 with the internal error text, unlike the 43 of a tool that is not found.
TEST_F(AzureDns, ToolThatCannotBeExecutedCountsAsInternalError) {
    std::string dir = tree_->path("noexec");
    fs::create_directories(dir);
    // A file made by a stream has no execute permission, and without it even root cannot start the
    // file.
    std::ofstream(dir + "/az") << "not a program\n";
    Settings s;
    s.cli = dir + "/az";
    configure(s);
    EXPECT_EQ(activate(), 42);
    EXPECT_EQ(descript(), "Azure CLI command failed. (Internal error)");
}

// The delete setting is read again at deactivation, so a change after activation counts. With 0
// the record set is left alone, but the home folder is removed all the same.
TEST_F(AzureDns, DeactivationWithoutDeleteRunsNoTool) {
    ASSERT_EQ(activate(), 0);
    reset_calls();
    Settings s;
    s.del = 0;
    configure(s);
    EXPECT_EQ(deactivate(), 0);
    EXPECT_TRUE(calls().empty());
    EXPECT_FALSE(exists(home()));
}

// The removal has to delete the link itself and not go through it, or files outside the home
// folder would be lost.
TEST_F(AzureDns, HomeFolderRemovalDoesNotFollowLinks) {
    ASSERT_EQ(activate(), 0);
    std::string outside = tree_->path("outside");
    fs::create_directories(outside);
    std::ofstream(outside + "/keep") << "x";
    fs::create_directory_symlink(outside, home() + "/.azure");
    reset_calls();
    EXPECT_EQ(deactivate(), 0);
    EXPECT_TRUE(exists(outside + "/keep"));
    EXPECT_FALSE(exists(home()));
}

// Each refused command line ends with 1 before the tool is run. The second case has five
// arguments, so the count alone does not reject it; the missing name after -r does.
TEST_F(AzureDns, InvalidCommandLines) {
    struct Case {
        std::vector<std::string> args;
        const char *why;
    } cases[] = {
        {{"--start", "-r", "r1", "-g", "g1"}, "unknown first argument"},
        {{"--active", "-r", "-g", "g1", "x"}, "-r directly followed by -g"},
        {{"--active", "-r", "r1", "-g"}, "too few arguments"},
        {{"--active", "-r", "r1", "-x", "g1"}, "no group"},
        {{"--active", "-r", std::string(32, 'r'), "-g", "g1"}, "name longer than 31"},
        {{"--active", "-r", "r/1", "-g", "g1"}, "name not fit for a key path"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(run(c.args), 1) << c.why;
    }
    EXPECT_EQ(descript(), "") << "no text without both names";
    EXPECT_TRUE(calls().empty());
    // Upper case option words work; an unknown extra argument is ignored.
    EXPECT_EQ(run({"--ACTIVE", "-R", "r1", "extra", "-G", "g1"}), 0);
    EXPECT_TRUE(logged("Invalid option. (argv[i] : extra)"));
}

// Run by another user, the agent stops with 99 before it touches the status text or the tool.
TEST_F(AzureDns, NonRootExits99WithoutStatusText) {
    // Only root can start the agent under another user id, so the test is skipped otherwise.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the agent as another user";
    // Opens the top folder of the tree, so that user 65534 can get in and the 99 comes from the
    // agent itself.
    fs::permissions(tree_->dir(), fs::perms::all);
    montest::RunOptions opt;
    opt.uid = 65534;
    EXPECT_EQ(run({"--active", "-r", "r1", "-g", "g1"}, opt), 99);
    EXPECT_EQ(descript(), "");
    EXPECT_TRUE(calls().empty());
}

}  // namespace
