// vtqshm as the lab and tests use it: the real program in an install tree.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "vtq_testtree.h"
#include "vtqipc.h"

// Runs the installed vtqshm as a child process and checks its exit code, standard output and
// standard error, which the fixture captures in numbered files of the install tree. A test passes
// command words to run(), ok() or batch(); these go through start(), which spawns the child, and
// finish(), which reaps it and reads the files back. The tables outlive each child, so later runs
// see what earlier ones wrote, and some tests attach to them in this process to compare both
// sides. Most commands need an earlier "create" in the same test.
extern char **environ;

namespace {

// The code stays -1 when the child could not be started or was ended by a signal, so such a run
// never matches an expected exit code of 0, 1 or 2.
struct Result {
    int code = -1;
    std::string out, err;
};

// googletest builds a new fixture object for each test, so the tree, the program path and the run
// counter start afresh every time.
class Tool : public ::testing::Test {
protected:
    void SetUp() override { prog_ = tree_.install_program("vtqshm"); }
    // Runs after a fatal assertion too, so a test that stops halfway does not hand its tables to
    // the next one. This process lets go of its own attachments before the removal.
    void TearDown() override {
        vtqipc_detach_all();
        vtqipc_remove_all();
    }

    // Starts vtqshm with the given arguments; answers the pid.
    pid_t start(const std::vector<std::string> &args, int n, const std::string &in = "") {
        // posix_spawn takes pointers to non-const char, hence the casts. The vector only borrows
        // the strings of prog_ and args, which live until the call is over, and the null pointer
        // marks the end of the list.
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(prog_.c_str()));
        for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // Files instead of pipes: the child cannot block on a full pipe while nobody reads. The
        // path is a temporary that ends with this statement, which is fine because the file action
        // keeps its own copy.
        posix_spawn_file_actions_addopen(&fa, 1, out_path(n).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, err_path(n).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Without an input file the child inherits the standard input of the test program.
        if (!in.empty()) posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
        pid_t pid = -1;
        // posix_spawn reports failure through its return value, not errno; the caller then gets
        // -1, which finish() turns into code -1.
        int rc = posix_spawn(&pid, prog_.c_str(), &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        return rc == 0 ? pid : -1;
    }
    // Waits until the child has ended, and only then reads its files, so the output is complete.
    // Pass the same n as to start(). The pid > 0 check matters because waitpid(-1) would reap an
    // arbitrary child.
    Result finish(pid_t pid, int n) {
        Result r;
        int st = 0;
        if (pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st)) r.code = WEXITSTATUS(st);
        r.out = tree_.read_file("out" + std::to_string(n));
        r.err = tree_.read_file("err" + std::to_string(n));
        return r;
    }
    Result run(const std::vector<std::string> &args) {
        // Counts from 1, so each run writes its own pair, out1 and err1, then out2 and err2, and
        // an earlier Result can still be looked up on disk.
        int n = ++runs_;
        return finish(start(args, n), n);
    }
    // vtqshm batch with `lines` on its standard input.
    Result batch(const std::string &lines) {
        int n = ++runs_;
        std::string in = "in" + std::to_string(n);
        tree_.write_file(in, lines);
        return finish(start({"batch"}, n, tree_.path(in)), n);
    }
    // For steps that must succeed. ASSERT_EQ leaves only this helper, so the calling test is
    // marked failed but carries on with its next line.
    void ok(const std::vector<std::string> &args) {
        Result r = run(args);
        ASSERT_EQ(r.code, 0) << args[0] << " " << (args.size() > 1 ? args[1] : "") << ": " << r.err;
    }
    std::string out_path(int n) const { return tree_.path("out" + std::to_string(n)); }
    std::string err_path(int n) const { return tree_.path("err" + std::to_string(n)); }

    vtq::test::InstallTree tree_;
    std::string prog_;
    int runs_ = 0;
};

}  // namespace

TEST_F(Tool, NodeStateSetByTheToolIsReadByAnotherProcess) {
    ok({"create"});
    ok({"add", "server", "s1", "0"});
    ok({"add", "server", "s2", "1"});
    ok({"set", "server", "s2", "state", "1"});
    ok({"add", "hb", "witnesshb", "wit1"});
    // The first number after "sv" is the server's index and the second the value, as the read of
    // index 1 below shows.
    ok({"set", "hb", "wit1", "sv", "1", "1"});
    ASSERT_EQ(shmnm_attach(), 0);
    int st = -1;
    ASSERT_EQ(shmnm_getnodestat("s2", &st), 0);
    EXPECT_EQ(st, 1);
    ASSERT_EQ(shmnm_gethbrscsvstat("witnesshb", "wit1", 1, &st), 0);
    EXPECT_EQ(st, 1);
    // and the other way round: written here, read by the tool
    ASSERT_EQ(shmnm_sethbrscsvstat("witnesshb", "wit1", 0, 4), 0);
    Result r = run({"get", "hb", "wit1", "sv", "0"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "4\n");
    r = run({"get", "server", "s2", "state"});
    EXPECT_EQ(r.out, "1\n");
}

TEST_F(Tool, ShowPrintsEveryTable) {
    // The event capacity of 4 is looked for again as "capacity 4" in the output. The server and
    // the group are never given a state, so their "2(offline)" is what a new entry starts with.
    ok({"create", "--event", "4"});
    ok({"add", "server", "node-a", "0"});
    ok({"add", "group", "failover1"});
    ok({"add", "rsc", "failover1", "fip", "fip1"});
    ok({"add", "mon", "psw", "psw1"});
    ok({"set", "mon", "psw1", "descript", "Process not found."});
    ok({"set", "rsc", "fip1", "descript", "Address in use."});
    Result r = run({"show"});
    ASSERT_EQ(r.code, 0) << r.err;
    for (const char *s : {"== common table", "== node table", "== resource table", "== event table",
                          "== osm table", "== log-capture list", "== semaphores", "\"node-a\" state 2(offline)",
                          "\"failover1\" state 2(offline)", "\"fip\" \"fip1\"", "Process not found.",
                          "Address in use.", "capacity 4"})
        EXPECT_NE(r.out.find(s), std::string::npos) << s << "\n" << r.out;
    // Naming a table restricts the output: "rm" prints the resource table and leaves the node
    // table out.
    r = run({"show", "rm"});
    EXPECT_EQ(r.out.find("== node table"), std::string::npos);
    EXPECT_NE(r.out.find("== resource table"), std::string::npos);
}

TEST_F(Tool, ValuesOfEveryObjectRoundTrip) {
    ok({"create"});
    ok({"add", "server", "s1", "0"});
    ok({"add", "group", "g1"});
    ok({"add", "rsc", "g1", "exec", "r1"});
    ok({"add", "mon", "genw", "m1"});
    ok({"add", "np", "pingnp", "np1"});
    ok({"add", "fst", "fstbmc", "f1"});
    // Holds the words that follow "set" and "get", and the whole expected output with its line
    // end. Output may differ from input: 0x2000004 comes back padded to eight digits, a ratio
    // given as "2 30" reads "2 30 0", and 100 letters in a 64-byte field come back as 63, one byte
    // going to the terminator.
    struct Case {
        std::vector<std::string> set, get;
        std::string want;
    } cases[] = {
        {{"cluster", "action", "0x2000004", "all", "rc"}, {"cluster", "action"}, "0x02000004 all rc\n"},
        {{"cluster", "ratio", "2", "30"}, {"cluster", "ratio"}, "2 30 0\n"},
        {{"cluster", "edition", "X"}, {"cluster", "edition"}, "X\n"},
        {{"cluster", "health", "pm", "12345"}, {"cluster", "health", "pm"}, "12345\n"},
        {{"node", "waitstat", "1"}, {"node", "waitstat"}, "1\n"},
        {{"node", "fststat", "1"}, {"node", "fststat"}, "1\n"},
        {{"node", "npsimu", "1", "0", "1"}, {"node", "npsimu", "3"}, "1 0 1 0\n"},
        {{"node", "fstpid", "s1", "2", "99", "1234"}, {"node", "fstpid", "s1", "2"}, "99 1234\n"},
        {{"node", "fstdescript", "BMC down"}, {"node", "fstdescript"}, "BMC down\n"},
        // the forced-stop description holds 64 bytes, a status text 128
        {{"node", "fstdescript", std::string(100, 'd')}, {"node", "fstdescript"}, std::string(63, 'd') + "\n"},
        {{"mon", "m1", "descript", std::string(200, 'm')}, {"mon", "m1", "descript"}, std::string(127, 'm') + "\n"},
        {{"server", "s1", "downnotify", "2"}, {"server", "s1", "downnotify"}, "2\n"},
        {{"np", "np1", "sv", "0", "1"}, {"np", "np1", "sv", "0"}, "1\n"},
        {{"group", "g1", "server", "s1"}, {"group", "g1", "server"}, "s1\n"},
        {{"rsc", "r1", "server", "0"}, {"rsc", "r1", "server"}, "0\n"},
        {{"rsc", "r1", "freehex", "0000162e"}, {"rsc", "r1", "free"}, "0000162e\n"},
        {{"rsc", "r1", "descript", "rsc text"}, {"rsc", "r1", "descript"}, "rsc text\n"},
        {{"mon", "m1", "ret", "191"}, {"mon", "m1", "ret"}, "191\n"},
        {{"mon", "m1", "alive", "987654321"}, {"mon", "m1", "alive"}, "987654321\n"},
        {{"mon", "m1", "targetpid", "77"}, {"mon", "m1", "targetpid"}, "77\n"},
    };
    // The cases share one set of tables and run in order, each writing a field and reading it back
    // through a second process.
    for (const auto &c : cases) {
        std::vector<std::string> set{"set"}, get{"get"};
        set.insert(set.end(), c.set.begin(), c.set.end());
        get.insert(get.end(), c.get.begin(), c.get.end());
        Result r = run(set);
        EXPECT_EQ(r.code, 0) << c.set[0] << " " << c.set[1] << ": " << r.err;
        r = run(get);
        EXPECT_EQ(r.code, 0) << c.get[0] << " " << c.get[1] << ": " << r.err;
        EXPECT_EQ(r.out, c.want) << c.get[0] << " " << c.get[1];
    }
}

// Exit code 2 stands for a command line that cannot be understood, 1 for a well-formed command
// that failed. The first group runs before any tables exist, the second after "create".
TEST_F(Tool, CommandLineErrors) {
    struct Case {
        std::vector<std::string> args;
        int code;
        const char *err;
    } before[] = {
        {{}, 2, "no command"},
        {{"frobnicate"}, 2, "unknown command: frobnicate"},
        {{"show"}, 1, ""},  // no tables yet
        {{"get", "server", "s1", "state"}, 1, "SHMNM_ERR_SHMGET"},
    };
    for (const auto &c : before) {
        Result r = run(c.args);
        EXPECT_EQ(r.code, c.code) << (c.args.empty() ? "" : c.args[0]);
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    ok({"create"});
    // Server s1 is never added here, yet a missing or non-numeric value for it gives 2 and not a
    // lookup failure: the words are checked before the row is searched.
    Case after[] = {
        {{"create"}, 1, "already exist"},
        {{"set", "server", "nosuch", "state", "1"}, 1, "SHMNM_ERR_NOTFOUND"},
        {{"set", "mon", "nosuch", "ret", "1"}, 1, "SHMRM_ERR_NOTFOUND"},
        {{"set", "server", "s1", "state"}, 2, "missing VALUE"},
        {{"set", "server", "s1", "state", "one"}, 2, "not a number: one"},
        {{"set", "server", "s1", "colour", "1"}, 2, "unknown field of server"},
        {{"add", "server", "s1", "0", "extra"}, 2, "unexpected argument: extra"},
        {{"show", "xyz"}, 2, "unknown table: xyz"},
        {{"wait", "nm", "-1"}, 2, "negative"},
    };
    for (const auto &c : after) {
        Result r = run(c.args);
        EXPECT_EQ(r.code, c.code) << c.args[0] << " " << c.args[1];
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        // Only errors in the command line are expected to bring the usage text along.
        if (c.code == 2) {
            EXPECT_NE(r.err.find("Usage: vtqshm"), std::string::npos);
        }
    }
    // Succeeds on existing tables, where the plain "create" above was turned down with "already
    // exist".
    ok({"create", "--force"});
    Result r = run({"--help"});
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("Usage: vtqshm"), std::string::npos);
}

TEST_F(Tool, NoticesBetweenTheToolAndAnotherProcess) {
    ok({"create"});
    ASSERT_EQ(sem_attach(), 0);
    // the tool raises, this process waits
    ok({"notice", "pm"});
    EXPECT_EQ(sem_wait_ibnotice(5), 0);
    // this process raises, the tool waits
    pid_t waiter = start({"wait", "statchange", "30"}, 100);
    // The waiter was started with start(), which does not block, and uses number 100 to keep its
    // files apart from those counted by runs_.
    ASSERT_GT(waiter, 0);
    // Gives the child time to reach its wait, so that the notice wakes a process already waiting;
    // its 30-second limit leaves ample room.
    usleep(200 * 1000);
    ASSERT_EQ(sem_set_statchange(1), 0);
    Result r = finish(waiter, 100);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "notice\n");
    // The steady clock is not moved by changes to the system time. With a timeout of 1 second the
    // run must last at least 0.9, which allows for a little timer inaccuracy.
    auto t0 = std::chrono::steady_clock::now();
    r = run({"wait", "nm", "1"});
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "timeout\n");
    EXPECT_GE(s, 0.9);
    ok({"downnotify", "on"});
    // A timeout of 0 suffices because the flag was already switched on by the finished tool run.
    EXPECT_EQ(sem_wait_downnotify(0), 0);
    // This notice carries a number: the 3 raised here comes out of the later wait as "notice 3".
    ok({"notice", "tinfo", "3"});
    r = run({"wait", "tinfo", "0"});
    EXPECT_EQ(r.out, "notice 3\n");
}

TEST_F(Tool, EventsAddedByTheToolAreReadInOrder) {
    // With room for two events, adding g1, g2 and g3 as numbers 0, 1 and 2 overwrites number 0.
    // The count still says 3, since it covers every event added and not just those kept.
    ok({"create", "--event", "2"});
    for (const char *name : {"g1", "g2", "g3"}) {
        Result r = run({"add", "event", "0x20000", name, "s1", "s2"});
        ASSERT_EQ(r.code, 0) << r.err;
    }
    Result r = run({"get", "evt", "count"});
    EXPECT_EQ(r.out, "3\n");
    r = run({"get", "evt", "0"});  // overwritten: the oldest kept is number 1
    EXPECT_EQ(r.out, "1 0x00020000 g2 s1 s2\n");
    ASSERT_EQ(shmevt_attach(), 0);
    // Event numbers start at 0, so 2 is the third event, g3, which is still held.
    unsigned int n = 2;
    shm_evt_info e;
    int size = sizeof(e);
    ASSERT_EQ(shmevt_getevtinfo(&n, &e, &size), 0);
    EXPECT_STREQ(e.srcname, "g3");
    EXPECT_STREQ(e.dstsrv, "s2");
}

// The joined words do the same as "add" with a separate object word, and "monitor" and "resource"
// are accepted alongside "mon" and "rsc". Mixing both spellings on the same entries shows that
// they reach the same rows.
TEST_F(Tool, HyphenatedAddWordsOfTheLabAreAccepted) {
    ok({"create"});
    ok({"add-server", "s1", "0"});
    ok({"add-group", "g1"});
    ok({"add-resource", "g1", "fip", "fip1"});
    ok({"add-monitor", "psw", "m1"});
    ok({"add-hb", "lankhb", "hb1"});
    ok({"set", "monitor", "m1", "ret", "5"});
    Result r = run({"get", "resource", "fip1", "group"});
    EXPECT_EQ(r.out, "g1\n");
    r = run({"get", "mon", "m1", "ret"});
    EXPECT_EQ(r.out, "5\n");
    r = run({"get", "hb", "hb1", "priority"});
    EXPECT_EQ(r.out, "0\n");
    r = run({"get", "server", "s1", "id"});
    EXPECT_EQ(r.out, "0\n");
}

// The lab seeds a server's tables with one batch: every line runs in order,
// blank lines are skipped, the last line needs no line end, and the first
// failing line ends the batch with its code, leaving the lines after it undone.
TEST_F(Tool, BatchRunsItsLinesUpToTheFirstFailure) {
    // Contains a blank third line and a last line without a line end; state 3 read back below
    // proves that the last line ran.
    Result r = batch("create\nadd-server s1 0\n\nadd-group g1\nadd-resource g1 fip fip1\nset rsc fip1 state 3");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(run({"get", "rsc", "fip1", "state"}).out, "3\n");
    EXPECT_EQ(run({"get", "server", "s1", "id"}).out, "0\n");

    struct Case {
        const char *lines, *message;
        int code;
    } cases[] = {
        {"add-group g2\nset group nosuch state 1\nadd-group g3\n", "batch line 2 failed (exit 1)", 1},
        {"frobnicate\nadd-group g3\n", "batch line 1 failed (exit 2)", 2},
        {"\nbatch\nadd-group g3\n", "batch line 2: a batch does not nest", 2},
    };
    // Each batch would add g3 after its failing line, so a lookup of g3 must fail with 1 every
    // time.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.lines);
        r = batch(c.lines);
        EXPECT_EQ(r.code, c.code);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(run({"get", "group", "g3", "state"}).code, 1) << "a line after the failure ran";
    }
    // Lines before the failure are not rolled back: g2 from the first case is still there.
    EXPECT_EQ(run({"get", "group", "g2", "state"}).code, 0);
}

TEST_F(Tool, RemoveLeavesNothingBehind) {
    ok({"create"});
    ok({"remove"});
    // Attaching from this process must fail for both the node table and the semaphores, which
    // shows that the objects are gone for everyone and not just for the tool.
    EXPECT_EQ(shmnm_attach(), SHMNM_ERR_SHMGET);
    EXPECT_EQ(sem_attach(), SEM_ERR_SEMGET);
    EXPECT_EQ(tree_.read_file("work/ipc/shmnm.key"), "");
    ok({"remove"});  // nothing there: still fine
}

TEST_F(Tool, CreateTakesLimitsFromOptions) {
    // The server limit bounds the id, not the number of entries: with 2, id 1 fits and id 2 is
    // refused although only one server exists. The group limit is reached by count, at the second
    // group.
    ok({"create", "--server", "2", "--group", "1"});
    ok({"add", "server", "a", "1"});
    Result r = run({"add", "server", "b", "2"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("SHMNM_ERR_INVALIDPARAM"), std::string::npos) << r.err;
    ok({"add", "group", "g1"});
    r = run({"add", "group", "g2"});
    EXPECT_NE(r.err.find("SHMRM_ERR_MAXGRP"), std::string::npos) << r.err;
}

#ifdef VTQIPC_HAVE_XML
// Same id rule with the limit taken from the policy file: 3 servers allow ids 0 to 2. The policy
// has to be written before "create" runs.
TEST_F(Tool, CreateTakesLimitsFromPolicyAll) {
    tree_.write_policy("all", "<all><num><server>3</server></num></all>");
    ok({"create"});
    ok({"add", "server", "c", "2"});
    Result r = run({"add", "server", "d", "3"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("SHMNM_ERR_INVALIDPARAM"), std::string::npos) << r.err;
}
#endif

// ---- monitor fields: the tool plays the resource manager for the agents
TEST_F(Tool, EveryMonitorFieldIsSetAndShown) {
    ok({"create"});
    ok({"add", "mon", "ipw", "m1"});
    // The alive value 8589934592 is 2 to the power 33, so a field cut to 32 bits would read 0. The
    // descript text has a double space and brackets that must survive unchanged.
    struct Case {
        std::string field, value;
    } cases[] = {{"state", "257"},    {"simu", "1"},   {"ret", "31"},    {"progress", "3"},
                 {"pid", "4242"},     {"alive", "8589934592"},           {"focnt", "2"},
                 {"errcnt", "6"},     {"targetpid", "77"},
                 {"descript", "Ping cannot reach. (ret=31)  IP=127.0.0.1..."}};
    for (const auto &c : cases) {
        ok({"set", "mon", "m1", c.field, c.value});
        Result r = run({"get", "mon", "m1", c.field});
        EXPECT_EQ(r.code, 0) << c.field << ": " << r.err;
        EXPECT_EQ(r.out, c.value + "\n") << c.field;
    }
    // the agents' own writers and readers see the same values
    ASSERT_EQ(shmrm_attach(), 0);
    int v = 0;
    ASSERT_EQ(shmrm_getmonstat("ipw", "m1", &v), 0);
    EXPECT_EQ(v, 257);
    pid_t pid = 0;
    // The null type looks the monitor up by name alone, unlike the call above, which names "ipw"
    // as well.
    ASSERT_EQ(shmrm_getmonpid(nullptr, "m1", &pid), 0);
    EXPECT_EQ(pid, 4242);
    ASSERT_EQ(shmrm_setmonprogress("ipw", "m1", 4), 0);
    EXPECT_EQ(run({"get", "mon", "m1", "progress"}).out, "4\n");
    Result r = run({"show", "rm"});
    EXPECT_NE(r.out.find("\"ipw\" \"m1\""), std::string::npos) << r.out;
    // Progress is 4 here and not the 3 set in the loop, because this process overwrote it just
    // before.
    for (const char *part : {"simu 1 ret 31 progress 4 pid 4242 alive 8589934592 focnt 2 errcnt 6 targetpid 77",
                             "descript \"Ping cannot reach. (ret=31)  IP=127.0.0.1...\""})
        EXPECT_NE(r.out.find(part), std::string::npos) << part << "\n" << r.out;
}
