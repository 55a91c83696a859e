// vtqvolmgrw as its cluster service runs it: a real install tree, the
// resource table seeded with the shared-memory tool, and `vgs` and the VxVM
// commands replaced by scripts that print canned listings, record their
// arguments and exit with a chosen code.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "vtq_testagent.h"

namespace {

using namespace montest;

// Each test gets its own install tree holding the real agent, and SetUp leaves a valid lvm monitor
// m1 in it. A test changes the situation by rewriting files (config, policy, listing, stub
// scripts), then starts the agent with run() and compares its exit code with the fields in the
// resource table and the log texts. The stubs and the test talk only through files under work/:
// the stubs read their listing and exit code there and leave their arguments, pid or run count
// behind.
class Volmgrw : public ::testing::Test {
protected:
    // The programs must be installed before the table is created, because vtqshm runs from this
    // tree, and the table must exist before m1 is added. No listing is seeded, so a test whose
    // check gets as far as vgs calls listing() first.
    void SetUp() override {
        tree_.install_program("vtqvolmgrw");
        tree_.install_program("vtqshm");
        shm_ok(tree_, {"create"});
        shm_ok(tree_, {"add", "mon", "volmgrw", "m1"});
        // vgs is found on the agent's PATH: the stub folder comes first
        const char *path = getenv("PATH");
        // This changes the test process's own environment, which the agent and then the stub
        // inherit. With several tests in one process each puts its folder in front of the earlier
        // ones, so the newest stub is found first. The rest of PATH has to stay, since the stub
        // itself calls cat and sleep.
        setenv("PATH", (tree_.path("stub") + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
        // The arguments and the pid are written before the optional sleep, so a test can read both
        // while the stub hangs. "$*" joins the arguments with spaces, so work/args shows their
        // text and order but not where one ends. A missing work/exit counts as exit code 0.
        tree_.write_file("stub/vgs",
                         "#!/bin/sh\n"
                         "printf '%s\\n' \"$*\" > " + tree_.path("work/args") + "\n"
                         "echo $$ > " + tree_.path("work/pid") + "\n"
                         "echo 'vgs error line' >&2\n"
                         "[ -f " + tree_.path("work/sleep") + " ] && sleep 60\n"
                         "cat " + tree_.path("work/listing") + "\n"
                         "exit $(cat " + tree_.path("work/exit") + " 2>/dev/null || echo 0)\n",
                         0755);
        vx("exit 0", "echo mode: enabled");
        policy();
        monitor("lvm", {"vg1"});
    }
    void TearDown() override { shm(tree_, {"remove"}); }

    // The margin is taken off the monitor's time-out to give the limit of a check: 8 in monitor()
    // with margin 1 leaves 7 seconds, not 119 from the 120 here. Both VxVM paths carry an argument
    // of their own. The errval of 5 is the vxprint exit code that leads to result 21 and to a run
    // of vxdctl.
    void policy(int margin = 1, int logsize = 1000000) {
        tree_.write_policy("volmgrw",
                           "<volmgrw><log><level>8</level><size>" + std::to_string(logsize) +
                               "</size></log></volmgrw>"
                               "<monitor><volmgrw><polling><timeout>120</timeout></polling>"
                               "<margin>" + std::to_string(margin) + "</margin>"
                               "<parameters><vxvm><vxprint><path>" + tree_.path("stub/vxprint") +
                               " -q</path><errval>5</errval></vxprint>"
                               "<vxctl><path>" + tree_.path("stub/vxdctl") + " mode</path></vxctl>"
                               "</vxvm></parameters></volmgrw></monitor>");
    }
    // The monitor m1 of `type` with its group list (devname, devname2, ...).
    void monitor(const std::string &type, const std::vector<std::string> &devs, int timeout = 20,
                 const std::string &extra = "") {
        std::string p = "<type>" + type + "</type>";
        // The first element has no number and the next ones count from 2: {"vg1", "vg2"} gives
        // devname vg1 and devname2 vg2. Names are pasted in unescaped, so they must not hold < or
        // &.
        for (size_t i = 0; i < devs.size(); ++i)
            p += "<devname" + (i == 0 ? std::string() : std::to_string(i + 1)) + ">" + devs[i] + "</devname" +
                 (i == 0 ? std::string() : std::to_string(i + 1)) + ">";
        // Another type with its own monitor stands before volmgrw, so the lookup of m1 has to go
        // past the first type in the list.
        tree_.write_config("<all><path>" + tree_.dir() + "</path></all><monitor><types name=\"ipw\"/>"
                           "<types name=\"volmgrw\"/><ipw name=\"other\"/>"
                           "<volmgrw name=\"m1\"><polling><timeout>" + std::to_string(timeout) +
                           "</timeout></polling><parameters>" + p + extra + "</parameters></volmgrw></monitor>");
    }
    // The exit code is rewritten on each call, so a non-zero code from an earlier call does not
    // carry over into the next run.
    void listing(const std::string &text, int exit = 0) {
        tree_.write_file("work/listing", text);
        tree_.write_file("work/exit", std::to_string(exit) + "\n");
    }
    // vxprint: `tail` after printing its lines; vxdctl: `ctl` (counted).
    void vx(const std::string &tail, const std::string &ctl) {
        // The argument file is overwritten by each run, while vxdctl appends one line per run so
        // that its runs can be counted.
        tree_.write_file("stub/vxprint", "#!/bin/sh\necho \"$*\" > " + tree_.path("work/vxargs") + "\n" + tail + "\n",
                         0755);
        tree_.write_file("stub/vxdctl", "#!/bin/sh\necho run >> " + tree_.path("work/vxctl") + "\n" + ctl + "\n",
                         0755);
    }
    std::string get(const std::string &field) { return shm(tree_, {"get", "mon", "m1", field}); }
    std::string args() {
        std::string a = read_file(tree_.path("work/args"));
        while (!a.empty() && a.back() == '\n') a.pop_back();
        return a;
    }
    int run(const std::vector<std::string> &a = {"--monitor", "-n", "m1"}, const RunOptions &o = {}) {
        return run_agent(tree_, "vtqvolmgrw", a, o);
    }
    std::vector<std::string> log() { return log_texts(tree_, "volmgrw"); }

    // The test framework builds a new fixture object for each test, so no file of one test is seen
    // by the next.
    InstallTree tree_;
};

// The place of a letter in the attribute field decides, not the letter alone. An x in third place
// (exported) gives 22 and a p in fourth place (partial) gives 191. A c in fifth place (contiguous)
// or in sixth (clustered) is only logged and the result stays 0.
TEST_F(Volmgrw, ListingsJudgedByTheAttributeField) {
    struct Case {
        std::vector<std::string> devs;
        std::string listing;
        int result;
        std::string text;
        std::string line;  // a log text expected ("" none)
    } cases[] = {
        {{"vg1"}, "  wz--n- vg1\n", 0, "Success.", "LVM vg vg1 is normal."},
        {{"vg1"}, "  wzx-n- vg1\n", 22, "Internal error. (status=22)", "LVM vg vg1 is exported."},
        {{"vg00"}, "  wz-pn- vg00\n", 191, "LVM vg  vg00 is partial. !", "LVM vg vg00 is partial."},
        {{"vg1 vg2"}, "  wz--n- vg1\n", 22, "Internal error. (status=22)", "VG(vg2) not found"},
        // both orders of an exported and a partial group: the later finding wins
        {{"vg1", "vg2"}, "  wzx-n- vg1\n  wz-pn- vg2\n", 191, "LVM vg  vg2 is partial. !", ""},
        {{"vg1", "vg2"}, "  wz-pn- vg1\n  wzx-n- vg2\n", 22, "Internal error. (status=22)", ""},
        // a missing group stops the check: the partial vg3 after it is not judged
        {{"vg1 vg2 vg3"}, "  wz--n- vg1\n  wz-pn- vg3\n", 22, "Internal error. (status=22)", "VG(vg2) not found"},
        // a group name matches only as a whole word
        {{"vg1"}, "  wzx-n- myvg1\n  wz--n- vg1\n", 0, "Success.", ""},
        {{"vg1"}, "  wzx-n- vg10\n", 22, "Internal error. (status=22)", "VG(vg1) not found"},
        // the partial-mode line is not searched
        {{"vg1"}, "  Partial mode. Incomplete vg1\n  wz--n- vg1\n", 0, "Success.", ""},
        {{"vg1"}, "  Partial mode. Incomplete vg1\n", 22, "Internal error. (status=22)", "VG(vg1) not found"},
        {{"vg1"}, "  wz--c- vg1\n", 0, "Success.", "LVM vg vg1 is contiguous."},
        {{"vg1"}, "  r---nc vg1\n", 0, "Success.", "LVM vg vg1 is clustered."},
    };
    for (auto &c : cases) {
        monitor("lvm", c.devs);
        listing(c.listing);
        EXPECT_EQ(run(), c.result) << c.listing;
        EXPECT_EQ(get("ret"), std::to_string(c.result)) << c.listing;
        EXPECT_EQ(get("progress"), "4") << c.listing;
        // The status text is compared whole, so the two spaces in "LVM vg  vg00" count; the log
        // line for the same finding has one.
        EXPECT_EQ(get("descript"), c.text) << c.listing;
        if (!c.line.empty()) {
            EXPECT_TRUE(has_text(log(), c.line)) << c.line;
        }
    }
}

TEST_F(Volmgrw, ExitOfTheListingAndAnEmptyListing) {
    // The listing decides alone here: the x gives 22 although vgs ended with 5, and the log still
    // calls the command OK. Only when there is no line to read, as in the second half, does the
    // check fail with 101.
    listing("  wzx-n- vg1\n", 5);  // a non-zero exit does not change the judgement
    EXPECT_EQ(run(), 22);
    EXPECT_TRUE(has_text(log(), "(vgs -P --noheadings -o vg_attr,vg_name vg1) OK (ret=5)"));
    listing("", 5);
    EXPECT_EQ(run(), 101);
    EXPECT_EQ(get("ret"), "101");
    // rfind with position 0 tests for a prefix, so the status number after it is left open.
    EXPECT_EQ(get("descript").rfind("Internal error. (status=", 0), 0u) << get("descript");
    EXPECT_TRUE(has_text(log(), "fgets() failed."));
}

TEST_F(Volmgrw, GroupNamesReachVgsAsArguments) {
    // All three groups are listed as normal, so the result is 0 whichever of them the agent asks
    // for; the recorded arguments show which it chose.
    listing("  wz--n- vg01\n  wz--n- vg02\n  wz--n- vg03\n");
    // devname, devname2; devname5 is not read when devname3 is missing
    tree_.write_config("<all><path>" + tree_.dir() + "</path></all><monitor><types name=\"volmgrw\"/>"
                       "<volmgrw name=\"m1\"><parameters><type>LVM</type><devname>vg01</devname>"
                       "<devname2>vg02</devname2><devname5>vg03</devname5></parameters></volmgrw></monitor>");
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(args(), "-P --noheadings -o vg_attr,vg_name vg01 vg02");
    // this server's own list wins
    tree_.write_config("<all><path>" + tree_.dir() + "</path></all><monitor><types name=\"volmgrw\"/>"
                       "<volmgrw name=\"m1\"><parameters><type>lvm</type><devname>vg01</devname></parameters>"
                       "<server name=\"" + host_name() + "\"><parameters><devname>vg03</devname></parameters>"
                       "</server></volmgrw></monitor>");
    EXPECT_EQ(run(), 0);
    // The server's list replaces the common one and is not added to it: vg01 is gone. The type
    // still comes from the common parameters, as the server block has none.
    EXPECT_EQ(args(), "-P --noheadings -o vg_attr,vg_name vg03");
    // shell words stay data of one argument
    monitor("lvm", {"a;touch${IFS}owned", "$(touch${IFS}owned2)"});
    // ${IFS} stands where a space would be, because a real space would split the name into two
    // groups. The listing repeats both names letter for letter, so the result 0 also means that
    // they were matched unchanged.
    listing("  wz--n- a;touch${IFS}owned\n  wz--n- $(touch${IFS}owned2)\n");
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(args(), "-P --noheadings -o vg_attr,vg_name a;touch${IFS}owned $(touch${IFS}owned2)");
    EXPECT_NE(access(tree_.path("owned").c_str(), F_OK), 0);
    EXPECT_NE(access(tree_.path("owned2").c_str(), F_OK), 0);
}

TEST_F(Volmgrw, EmptyOrOptionLikeGroupNamesAreRefused) {
    listing("  wz--n- vg1\n");
    // One bad name refuses the whole list, even after a good one. "vg2 --all" shows that the words
    // inside one element are checked too, since vgs would take the second as an option.
    for (auto devs : std::vector<std::vector<std::string>>{{""}, {"  "}, {"vg1", ""}, {"-a"}, {"vg1", "vg2 --all"}}) {
        // The stub writes this file whenever it runs, so its absence after the run proves that vgs
        // was not started.
        unlink(tree_.path("work/args").c_str());
        monitor("lvm", devs);
        EXPECT_EQ(run(), 190) << devs.back();
        EXPECT_EQ(get("descript"), "Internal error. (status=11)");
        EXPECT_NE(access(tree_.path("work/args").c_str(), F_OK), 0) << "vgs ran";
    }
}

TEST_F(Volmgrw, VgsPastTheLimitIsKilled) {
    listing("  wz--n- vg1\n");
    // The stub only tests that this file exists, so empty content is enough to make it sleep 60
    // seconds, far past the limit of 7.
    tree_.write_file("work/sleep", "");
    monitor("lvm", {"vg1"}, 8);  // limit 7
    Agent a(tree_, "vtqvolmgrw", {"--monitor", "-n", "m1"});
    // This has to be an ASSERT, because std::stoi below throws on an empty string. Once the pid is
    // there the stub is about to sleep, which leaves time to read progress 3 before the limit ends
    // the check.
    ASSERT_TRUE(eventually([&] { return !read_file(tree_.path("work/pid")).empty(); }));
    pid_t stub = std::stoi(read_file(tree_.path("work/pid")));
    EXPECT_EQ(get("progress"), "3");
    EXPECT_EQ(a.wait(), 101);
    EXPECT_EQ(get("ret"), "101");
    EXPECT_EQ(get("progress"), "4");
    EXPECT_EQ(get("descript"), "Internal error. (status=7)");
    EXPECT_TRUE(has_text(log(), "Timeout in internal process. (toflag=1)"));
    // The pid is that of the stub's shell, so this shows that the time-out ended the command and
    // not just the wait for it.
    EXPECT_FALSE(running(stub));
}

TEST_F(Volmgrw, MarginAtOrAboveTheTimeOut) {
    listing("  wz--n- vg1\n");
    policy(5);
    // The limit is 5 - 5 = 0 seconds, so the check times out although vgs would answer at once.
    // How far the worker has come by then depends on thread timing, which is why either log text
    // is accepted below.
    monitor("lvm", {"vg1"}, 5);
    EXPECT_EQ(run(), 101);
    EXPECT_EQ(get("descript"), "Internal error. (status=7)");
    auto l = log();
    EXPECT_TRUE(has_text(l, "Timeout in popen. (toflag=0)") || has_text(l, "Timeout in internal process. (toflag=1)"));
}

TEST_F(Volmgrw, TranscriptAndItsRotation) {
    listing("  wz--n- vg1\n");
    EXPECT_EQ(run(), 0);
    std::string t = read_file(tree_.path("log/volmgrw_ex.log.cur"));
    EXPECT_NE(t.find(":  vgs -P --noheadings -o vg_attr,vg_name vg1\nvgs error line\n"), std::string::npos) << t;
    EXPECT_EQ(run(), 0);
    t = read_file(tree_.path("log/volmgrw_ex.log.cur"));
    // Different first and last positions mean that the text occurs at least twice, so the second
    // check appended to the transcript.
    EXPECT_NE(t.find("vgs error line\n"), t.rfind("vgs error line\n")) << "two checks, two records";
    // past the log size the transcript moves to .pre at the next check
    policy(1, 60);
    // The two records hold at least 122 bytes of the text matched above, well over the size of 60,
    // so this run moves them away before it writes its own.
    EXPECT_EQ(run(), 0);
    std::string pre = read_file(tree_.path("log/volmgrw_ex.log.pre"));
    // t was read before this run, so equality means that the old transcript moved whole and the
    // new record did not go into it.
    EXPECT_EQ(pre, t);
    t = read_file(tree_.path("log/volmgrw_ex.log.cur"));
    EXPECT_EQ(t.find("vgs error line\n"), t.rfind("vgs error line\n")) << t;
}

// The exit code decides and the printed lines do not: 0 is normal with or without output, the
// configured 5 gives 21 and one run of vxdctl, and other failures give 101 without it. In the last
// case the stub kills the process that started it, so there is no exit code to report; the text
// says ret=0, yet the result is 101.
TEST_F(Volmgrw, VxvmStatusCommand) {
    struct Case {
        std::string tail;
        int result;
        std::string text;
        int vxctl_runs;
    } cases[] = {
        {"echo 'v vol1 ENABLED 50%'; exit 0", 0, "Success.", 0},
        {"exit 0", 0, "Success.", 0},
        {"echo 'dg1 failed'; exit 5", 21, "Command was failed. (cmd=" + tree_.path("stub/vxprint") + " -q, ret=5).", 1},
        {"exit 5", 21, "Command was failed. (cmd=" + tree_.path("stub/vxprint") + " -q, ret=5).", 1},
        // any other failed exit is not normal either
        {"echo 'no such command'; exit 3", 101, "Command was failed. (cmd=" + tree_.path("stub/vxprint") + " -q, ret=3).", 0},
        {"exit 3", 101, "Command was failed. (cmd=" + tree_.path("stub/vxprint") + " -q, ret=3).", 0},
        {"echo x; kill -9 $PPID", 101, "Command was failed. (cmd=" + tree_.path("stub/vxprint") + " -q, ret=0).", 0},
    };
    monitor("VxVM", {"dg1"});
    for (auto &c : cases) {
        // The stub appends to this file, so it is removed to start the count of each case at zero.
        unlink(tree_.path("work/vxctl").c_str());
        vx(c.tail, "echo 'mode: enabled'");
        EXPECT_EQ(run(), c.result) << c.tail;
        EXPECT_EQ(get("ret"), std::to_string(c.result)) << c.tail;
        EXPECT_EQ(get("descript"), c.text) << c.tail;
        std::string runs = read_file(tree_.path("work/vxctl"));
        // Each run adds "run" and a newline, 4 bytes, so the size divided by 4 is the number of
        // runs.
        EXPECT_EQ(static_cast<int>(runs.size() / 4), c.vxctl_runs) << c.tail;
        // The path setting was split into command and argument, and the group name dg1 is not
        // passed on.
        EXPECT_EQ(read_file(tree_.path("work/vxargs")), "-q\n");
    }
    auto l = log();
    EXPECT_TRUE(has_text(l, "mode: enabled"));
    EXPECT_TRUE(has_text(l, "vxdctl mode(ret=0)."));
    EXPECT_TRUE(has_text(l, "no such command"));
}

TEST_F(Volmgrw, VxvmDiagnosticPastTheLimit) {
    monitor("vxvm", {"dg1"}, 4);
    // vxprint fails at once with 5, which alone would give 21, but that code makes the agent run
    // vxdctl, which outlasts the limit of 4 - 1 = 3 seconds. The time-out then takes over the
    // result: 101.
    vx("exit 5", "sleep 60");
    EXPECT_EQ(run(), 101);
    EXPECT_EQ(get("descript"), "Internal error. (status=7)");
    EXPECT_TRUE(has_text(log(), "Timeout in internal process."));
}

TEST_F(Volmgrw, TypeAndMonitorLookup) {
    listing("  wz--n- vg1\n");
    // The monitor is found but its type is refused, so the run still ends with progress 4 and a
    // stored ret. The unknown m9 below stops earlier, with progress 0 and exit code 190.
    monitor("zfs", {"vg1"});
    EXPECT_EQ(run(), 101);
    EXPECT_EQ(get("descript"), "Internal error. (status=190)");
    EXPECT_EQ(get("progress"), "4");
    EXPECT_EQ(get("ret"), "101");
    // a monitor listed under no type
    shm_ok(tree_, {"add", "mon", "volmgrw", "m9"});
    EXPECT_EQ(run({"--monitor", "-n", "m9"}), 190);
    EXPECT_EQ(shm(tree_, {"get", "mon", "m9", "descript"}), "Internal error. (status=11)");
    EXPECT_EQ(shm(tree_, {"get", "mon", "m9", "progress"}), "0");
    EXPECT_TRUE(has_text(log(), "monitor(m9) not exist."));
    // a VxVM setting missing (required for an LVM monitor too)
    tree_.write_policy("volmgrw", "<volmgrw><log><level>8</level></log></volmgrw>");
    monitor("lvm", {"vg1"});
    EXPECT_EQ(run(), 190);
    EXPECT_EQ(get("descript"), "Internal error. (status=11)");
}

// Option names match without regard to case, and a stray word is logged and skipped. A wrong
// argument count or first option ends the run before any status text is written. In the last case
// the first -n has already named m1, so the refusal of the second reaches m1's row.
TEST_F(Volmgrw, OptionsAndNotRoot) {
    listing("  wz--n- vg1\n");
    struct Case {
        std::vector<std::string> args;
        int result;
        std::string text;
        std::string line;
    } cases[] = {
        {{"--MONITOR", "-N", "m1"}, 0, "Success.", "rscname:m1"},
        {{"--monitor", "x", "-n", "m1"}, 0, "Success.", "Invalid option. (argv[i]: x)"},
        {{"--monitor", "-n"}, 190, "-", "Invalid option. (argc=3)"},
        {{"--check", "-n", "m1"}, 190, "-", "Invalid option. (argv[1]: --check)"},
        {{"--monitor", "-n", "m1", "-n", "-x"}, 190, "Option was invalid.", "Invalid option. (-n ?)"},
    };
    for (auto &c : cases) {
        // The "-" is a marker: if it is still there after the run, the agent wrote no status text.
        shm_ok(tree_, {"set", "mon", "m1", "descript", "-"});
        EXPECT_EQ(run(c.args), c.result) << c.line;
        EXPECT_EQ(get("descript"), c.text) << c.line;
        EXPECT_TRUE(has_text(log(), c.line)) << c.line;
    }
    // Only root can start the agent under another uid. The skip leaves the test here, after the
    // option cases have been checked.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the agent as another user";
    shm_ok(tree_, {"set", "mon", "m1", "descript", "-"});
    // The runs above left their own progress behind, so it is set back to 0 to show that the
    // refused run changes nothing in the row.
    shm_ok(tree_, {"set", "mon", "m1", "progress", "0"});
    RunOptions o;
    o.uid = 65534;
    EXPECT_EQ(run({"--monitor", "-n", "m1"}, o), 190);
    EXPECT_EQ(get("descript"), "-");
    EXPECT_EQ(get("progress"), "0");
}

}  // namespace
