// vtqforcestop with its script methods (BMC scheme 0, vCenter, custom), run
// as its caller runs it: a real install tree, configuration and node table,
// stand-in scripts that record their arguments and environment.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fst_fixture.h"
#include "vtq_testconfmode.h"
#include "vtq_testproc.h"

namespace {

using fst::ConfigKeys;
using fst::Tree;

const char *kScriptRel = "scripts/fence dir $HOME `x`/bmc.sh";

// The action's name is part of a key: "poweroff" selects actionitem/poweroff/option, and its value
// "-off" is what the script finds in VTQ_BMC_ACTION. The password goes in as packed, not plain.
ConfigKeys bmc_keys(const Tree &t, const std::string &stored) {
    ConfigKeys k;
    k.set("/root/all/path", t.tree.dir());
    k.set("/root/forcestop/env", "bmc");
    k.set("/root/forcestop/bmc/parameters/action", "poweroff");
    k.set("/root/forcestop/bmc/parameters/actionitem/poweroff/option", "-off");
    k.set("/root/forcestop/bmc/script/path", kScriptRel);
    // Two seconds with a margin of 0 is the retry budget that the attempt count in
    // FailingScriptRetriedUntilBudgetWithErrorLines rests on.
    k.set("/root/forcestop/bmc/exec/timeout", "2");
    k.set("/root/forcestop/bmc/wait/timeout", "2");
    k.set("/root/forcestop/bmc/monitor/timeout", "2");
    k.set("/root/forcestop/timeoutmargin", "0");
    k.set("/root/forcestop/nomem/retry", "1");
    k.set("/root/forcestop/nomem/interval", "5");
    // Both servers get equal values, so one list from bmc_entries fits the runs for s2 and the
    // monitor runs, which name no server.
    for (const std::string &s : {std::string("s2"), vtq::test::host_name()}) {
        k.set("/root/server@" + s + "/bmc/scheme", "0");
        k.set("/root/server@" + s + "/bmc/ip", "192.0.2.10");
        k.set("/root/server@" + s + "/bmc/user", "admin");
        k.set("/root/server@" + s + "/bmc/password", stored);
    }
    return k;
}

// The Tree base is built first and makes the password key, which pack() needs. The keys stay
// accessible so that a test can change one and must then call config() again to write the file.
struct BmcTree : Tree {
    BmcTree() {
        script(kScriptRel);
        stored = pack("pa$$ w0rd");
        keys = bmc_keys(*this, stored);
        config(keys);
    }
    std::string stored;
    ConfigKeys keys;
};

// The list is in the table order that fence_entries() produces, since the tests compare whole
// vectors. The action is filled for mode 1 alone, and the telemetry path ends in the mode, so mode
// 2 gives work/forcestop/forcestop-2. The password is a parameter because the lines on standard
// error show it blank.
std::vector<std::string> bmc_entries(const Tree &t, int mode, const std::string &password) {
    return {std::string("VTQ_BMC_ACTION=") + (mode == 1 ? "-off" : ""),
            "VTQ_BMC_HOST=192.0.2.10",
            "VTQ_BMC_USER=admin",
            "VTQ_BMC_PASSWORD=" + password,
            "VTQ_VCLI_PATH=",
            "VTQ_VCENTER_ACTION=",
            "VTQ_VCENTER_HOST=",
            "VTQ_VCENTER_USER=",
            "VTQ_VCENTER_PASSWORD=",
            "VTQ_VMNAME=",
            "VTQ_DATACENTER_NAME=",
            "VTQ_CERT_IGNORE=0",
            "VTQ_TELEM_LOGS=" + t.tree.path("work/forcestop/forcestop-" + std::to_string(mode))};
}

bool exists(const std::string &p) {
    // lstat does not follow links, so a dangling symbolic link counts as existing. A path that
    // cannot be examined counts as absent.
    struct stat st {};
    return lstat(p.c_str(), &st) == 0;
}

TEST(ForceStopScript, BmcModeWordsEntriesAndEvents) {
    BmcTree t;
    ASSERT_TRUE(t.shm_ok && t.key_ok);
    // pack() returns "" on failure, and log_has("") is true for any logged line, so the check on
    // the stored password at the end needs a real value.
    ASSERT_FALSE(t.stored.empty());
    // The events are those of the whole log up to that row, not of one run: monitor adds none,
    // stop adds 1 and wait adds 2, which makes {1, 2} in the last row.
    struct Case {
        std::vector<std::string> args;
        int mode;
        const char *word;
        std::vector<int> events;
    } cases[] = {
        {{"--monitor", "-n", "fence1"}, 0, "monitor", {}},
        {{"--stop", "-n", "fence1", "-s", "s2"}, 1, "stop", {1}},
        {{"--wait", "-n", "fence1", "-s", "s2"}, 2, "check-stop", {1, 2}},
    };
    size_t nruns = 0;
    for (const auto &c : cases) {
        auto r = t.run(c.args);
        EXPECT_EQ(r.status, 0) << c.word << "\n" << r.err;
        EXPECT_EQ(r.err, "") << c.word;
        EXPECT_EQ(r.out, "") << c.word;
        auto runs = t.runs();
        // The record file is kept across the rows, so each run must add exactly one block and the
        // newest is the last.
        ASSERT_EQ(runs.size(), ++nruns) << c.word;
        const auto &run = runs.back();
        // The quoted path with a blank, '$' and backquotes is one word: the
        // script runs and gets the mode word as its only argument.
        ASSERT_GE(run.size(), 2u);
        EXPECT_EQ(run[0], "argc=1") << c.word;
        EXPECT_EQ(run[1], std::string("arg=") + c.word);
        EXPECT_EQ(fst::fence_entries(run), bmc_entries(t, c.mode, "pa$$ w0rd")) << c.word;
        EXPECT_EQ(t.event_ids(), c.events) << c.word;
        EXPECT_FALSE(exists(t.tree.path("work/forcestop/forcestop-" + std::to_string(c.mode))))
            << "the telemetry folder of the run is removed at its end";
    }
    // The script gets the password in clear, but neither that form nor the packed one may reach
    // the trace log.
    EXPECT_FALSE(t.log_has("pa$$ w0rd"));
    EXPECT_FALSE(t.log_has(t.stored));
}

// The management board's password lies in the cluster configuration: each
// run that reads it names a configuration that group or others can read, or
// another user owns, in its log, and still runs the script.
TEST(ForceStopScript, ConfigurationOpenToOthersIsNamedInTheLog) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the configuration to other owners";
    BmcTree t;
    ASSERT_TRUE(t.shm_ok && t.key_ok);
    // the shared cases but mode 0604
    std::vector<vtq::test::ConfModeCase> cases;
    for (const auto &c : vtq::test::kConfModeCases)
        if (c.mode != 0604) cases.push_back(c);
    vtq::test::check_conf_mode_cases(
        t.tree.path("etc/vtq.conf"), cases, vtq::test::ConfWarned::AtLeastOnce,
        [&](const std::string &text) {
            // Counts the log lines that hold the text, not its occurrences; each comparison adds 0
            // or 1. The log is not emptied between runs, so the count covers all runs so far.
            size_t n = 0;
            for (const auto &l : t.log()) n += l.find(text) != std::string::npos;
            return n;
        },
        [&](const vtq::test::ConfModeCase &c) {
            auto r = t.run({"--monitor", "-n", "fence1"});
            EXPECT_EQ(r.status, 0) << c.what << "\n" << r.err;
        });
    // The number is fixed and has to be kept in step with the shared cases that remain after 0604
    // is left out.
    EXPECT_EQ(t.runs().size(), 4u) << "the script ran every time";
}

TEST(ForceStopScript, VcenterEntriesAndMethod) {
    Tree t;
    ASSERT_TRUE(t.shm_ok && t.key_ok);
    t.script("scripts/vcli.sh");
    t.script("scripts/rest.sh");
    std::string stored = t.pack("vc-secret");
    // In the second row the configured command path makes restapi run as vcli, so the expected
    // option is --vcli-off and VTQ_CERT_IGNORE is 0 although cert/ignore is 1. With an empty path,
    // in the third row, the same setting gives --rest-off and 1.
    struct Case {
        const char *method;
        const char *cmdpath;   // for the local host ("" none)
        const char *ignore;    // cert/ignore of restapi (nullptr: absent)
        const char *ran;       // the script that must run
        const char *cert;      // VTQ_CERT_IGNORE
    } cases[] = {
        {"vcli", "/opt/vcli/bin", nullptr, "vcli", "0"},
        {"restapi", "/opt/vcli/bin", "1", "vcli", "0"},  // a command path turns restapi into vcli
        {"restapi", "", "1", "rest", "1"},
        {"restapi", "", nullptr, "rest", "0"},  // an unreadable setting means: verify
    };
    for (const auto &c : cases) {
        // Built anew for each row: otherwise cert/ignore from the third row would still be set in
        // the fourth, which tests its absence.
        ConfigKeys k;
        k.set("/root/all/path", t.tree.dir());
        k.set("/root/forcestop/env", "vcenter");
        k.set("/root/forcestop/vcenter/parameters/action", "poweroff");
        k.set("/root/forcestop/vcenter/exec/timeout", "2");
        k.set("/root/forcestop/timeoutmargin", "0");
        k.set("/root/forcestop/vcenter/parameters/method", c.method);
        k.set("/root/forcestop/vcenter/parameters/ip", "vc.example.test");
        k.set("/root/forcestop/vcenter/parameters/user", "vcuser");
        k.set("/root/forcestop/vcenter/parameters/password", stored);
        // The command path is looked up for the local host, which runs the script, while the VM
        // name and datacenter below belong to the target s2.
        k.set("/root/forcestop/vcenter/server@" + vtq::test::host_name() + "/parameters/commandpath", c.cmdpath);
        k.set("/root/server@s2/vcenter/vmname", "vm-two");
        k.set("/root/server@s2/vcenter/datacenter", "dc1");
        // Both methods are fully configured in each row, with different options, so a wrong choice
        // shows as a wrong value and not as a missing setting.
        k.set("/root/forcestop/vcenter/parameters/methoditem/vcli/option/poweroff", "--vcli-off");
        k.set("/root/forcestop/vcenter/parameters/methoditem/vcli/script/path", "scripts/vcli.sh");
        k.set("/root/forcestop/vcenter/parameters/methoditem/restapi/option/poweroff", "--rest-off");
        k.set("/root/forcestop/vcenter/parameters/methoditem/restapi/script/path", "scripts/rest.sh");
        if (c.ignore != nullptr) k.set("/root/forcestop/vcenter/parameters/methoditem/restapi/cert/ignore", c.ignore);
        t.config(k);
        // Leaves one run per row for the size check below. In the first row there is no file yet,
        // and the failed unlink does not matter.
        unlink(t.rec.c_str());
        auto r = t.run({"--stop", "-n", "fence1", "-s", "s2"});
        ASSERT_EQ(r.status, 0) << c.method << " " << c.cmdpath << "\n" << r.err;
        auto runs = t.runs();
        ASSERT_EQ(runs.size(), 1u);
        // Both script files have the same text, so the method is recognised by the option the
        // script received.
        std::string ran = std::string(c.ran) == "vcli" ? "--vcli-off" : "--rest-off";
        std::vector<std::string> want = {"VTQ_BMC_ACTION=",
                                         "VTQ_BMC_HOST=",
                                         "VTQ_BMC_USER=",
                                         "VTQ_BMC_PASSWORD=",
                                         std::string("VTQ_VCLI_PATH=") + c.cmdpath,
                                         "VTQ_VCENTER_ACTION=" + ran,
                                         "VTQ_VCENTER_HOST=vc.example.test",
                                         "VTQ_VCENTER_USER=vcuser",
                                         "VTQ_VCENTER_PASSWORD=vc-secret",
                                         "VTQ_VMNAME=vm-two",
                                         "VTQ_DATACENTER_NAME=dc1",
                                         std::string("VTQ_CERT_IGNORE=") + c.cert,
                                         "VTQ_TELEM_LOGS=" + t.tree.path("work/forcestop/forcestop-1")};
        EXPECT_EQ(fst::fence_entries(runs[0]), want) << c.method << " " << c.cmdpath;
        EXPECT_EQ(runs[0][1], "arg=stop");
    }
}

TEST(ForceStopScript, CustomScriptGetsNoModeWordAndNoWaitMode) {
    Tree t;
    ASSERT_TRUE(t.shm_ok);
    // The configuration names the file alone, "my fence.sh", and it is found under
    // scripts/forcestop.s. The blank must not split the name into two words.
    t.script("scripts/forcestop.s/my fence.sh");
    ConfigKeys k;
    k.set("/root/all/path", t.tree.dir());
    k.set("/root/forcestop/env", "custom");
    k.set("/root/forcestop/custom/parameters/action", "poweroff");
    k.set("/root/forcestop/custom/parameters/path", "my fence.sh");
    for (const char *m : {"monitor", "exec", "wait"}) k.set(std::string("/root/forcestop/custom/") + m + "/timeout", "2");
    k.set("/root/forcestop/timeoutmargin", "0");
    t.config(k);
    for (const char *mode : {"--monitor", "--stop"}) {
        std::vector<std::string> args{mode, "-n", "fence1"};
        if (std::string(mode) == "--stop") args.insert(args.end(), {"-s", "s2"});
        auto r = t.run(args);
        EXPECT_EQ(r.status, 0) << mode << "\n" << r.err;
    }
    auto runs = t.runs();
    ASSERT_EQ(runs.size(), 2u);
    for (const auto &run : runs) {
        EXPECT_EQ(run[0], "argc=0");
        auto e = fst::fence_entries(run);
        // Must hold before the entries are read by index; 11 and 12 are the last two of the 13.
        ASSERT_EQ(e.size(), 13u);
        EXPECT_EQ(e[11], "VTQ_CERT_IGNORE=0");
        // A custom script gets the entry but no folder, unlike the bmc and vcenter methods, whose
        // value ends in the mode.
        EXPECT_EQ(e[12], "VTQ_TELEM_LOGS=");
    }
    auto r = t.run({"--wait", "-n", "fence1", "-s", "s2"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(t.runs().size(), 2u) << "no script runs in wait mode";
    // 1 comes from the successful stop and 6 from the refused wait; the monitor run added nothing.
    EXPECT_EQ(t.event_ids(), (std::vector<int>{1, 6}));
}

TEST(ForceStopScript, FailingScriptRetriedUntilBudgetWithErrorLines) {
    BmcTree t;
    ASSERT_TRUE(t.shm_ok && t.key_ok);
    struct Case {
        const char *opt;
        int mode;
        // The event of a failed run: 4 for stop and 6 for wait.
        int eid;
    } cases[] = {{"--stop", 1, 4}, {"--wait", 2, 6}};
    for (const auto &c : cases) {
        unlink(t.rec.c_str());
        auto began = std::chrono::steady_clock::now();
        // The script fails on each attempt, writes two lines on standard error, which must be
        // logged as separate messages, and leaves a file in its telemetry folder.
        auto r = t.run({c.opt, "-n", "fence1", "-s", "s2"},
                       {"FST_EXIT=1", "FST_ERR_LINES=first problem\nsecond problem", "FST_TELEM_FILE=bmc.trace"});
        auto took = std::chrono::steady_clock::now() - began;
        EXPECT_EQ(r.status, 12) << c.opt;
        EXPECT_LT(took, std::chrono::seconds(15));
        // Once a second until the 2-second budget is spent.
        size_t n = t.runs().size();
        // Attempts that begin at about 0, 1 and 2 seconds make three; the limits allow one fewer
        // or one more for timing.
        EXPECT_GE(n, 2u) << c.opt;
        EXPECT_LE(n, 4u) << c.opt;
        // The event log is not emptied between the two rows, so the newest id is the one to
        // compare.
        EXPECT_EQ(t.event_ids().back(), c.eid);
        auto lines = fst::split_lines(r.err);
        // The comparison covers the whole of standard error, so an additional line or another
        // order fails too. ECAPTIME must equal the time at the start of the event's record.
        std::vector<std::string> want = {"ECAPTIME=" + t.event_time(c.eid), "ECAPID=" + std::to_string(c.eid),
                                         "VTQ_FORCESTOPENV=bmc", "VTQ_INSTALL_DIR=" + t.tree.dir()};
        // The empty password is deliberate: the entry is printed with its name and no value.
        for (const auto &e : bmc_entries(t, c.mode, "")) want.push_back(e);
        EXPECT_EQ(lines, want) << c.opt;
        // event_time() returns "" when no such event exists, and an empty ECAPTIME would then
        // match above; the length rules that out.
        EXPECT_EQ(t.event_time(c.eid).size(), 23u);
        EXPECT_EQ(r.err.find("pa$$"), std::string::npos);
        EXPECT_TRUE(t.log_has("msg=first problem"));
        EXPECT_TRUE(t.log_has("msg=second problem"));
        // What the script left in its telemetry folder went to the
        // telemetry library's capture; the folder itself is gone.
        std::string name = "forcestop-" + std::to_string(c.mode);
        EXPECT_NE(t.tree.read_file("work/telem/ecap/" + name + "/bmc.trace").find("telemetry of"), std::string::npos);
        EXPECT_FALSE(exists(t.tree.path("work/forcestop/" + name)));
    }
    EXPECT_FALSE(t.log_has("pa$$ w0rd"));
    EXPECT_FALSE(t.log_has(t.stored));
}

TEST(ForceStopScript, StandardErrorLoggedOnlyOnFailure) {
    BmcTree t;
    ASSERT_TRUE(t.shm_ok && t.key_ok);
    auto r = t.run({"--stop", "-n", "fence1", "-s", "s2"}, {"FST_ERR_LINES=noise of a good run"});
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(t.log_has("noise of a good run"));
    // Shows that the run was logged at all, so the absence of the noise line means something.
    EXPECT_TRUE(t.log_has("exit code is 0."));
}

// The script writes 1048576 bytes folded at 1000, which is 1048 full lines and one of 576, then
// "last line". It can end only if its output is read all the while, because a full pipe would
// block it.
TEST(ForceStopScript, MebibyteOnStandardErrorEndsTheAttempt) {
    BmcTree t;
    ASSERT_TRUE(t.shm_ok && t.key_ok);
    // A budget of 0 still allows one attempt but no second, so the log holds the output of a
    // single run.
    t.keys.set("/root/forcestop/bmc/exec/timeout", "0");
    t.config(t.keys);
    auto began = std::chrono::steady_clock::now();
    auto r = t.run({"--stop", "-n", "fence1", "-s", "s2"}, {"FST_EXIT=1", "FST_ERR_MIB=1"});
    EXPECT_EQ(r.status, 12);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
    EXPECT_EQ(t.runs().size(), 1u);
    // Serves the failure message alone: it gathers the log without the lines of x, which would
    // bury the rest.
    std::string tail;
    for (const auto &l : t.log())
        if (l.find("msg=x") == std::string::npos) tail += l + "\n";
    // Lines are dropped, yet the end of the output is kept: the last line must be there along with
    // the note about the dropped ones.
    EXPECT_TRUE(t.log_has("msg=last line")) << tail;
    EXPECT_TRUE(t.log_has("lines dropped"));
    EXPECT_TRUE(t.log_has("exit code is 1."));
}

// A wait status of 0x9 means ended by signal 9. The exit code sits in the next higher byte, so it
// reads as 0 here, which is why the log has both "exit=0x9" and "exit code is 0." The attempt must
// fail all the same, with 11.
TEST(ForceStopScript, ScriptEndedBySignalFailsTheAttempt) {
    Tree t;
    ASSERT_TRUE(t.shm_ok);
    // A configured custom command line that writes on standard error and
    // then ends its own shell with SIGKILL.
    ConfigKeys k;
    k.set("/root/all/path", t.tree.dir());
    k.set("/root/forcestop/env", "custom");
    k.set("/root/forcestop/custom/parameters/action", "poweroff");
    k.set("/root/forcestop/custom/parameters/path", "/bin/echo said before the end >&2; kill -KILL $$");
    k.set("/root/forcestop/custom/monitor/timeout", "2");
    t.config(k);
    auto r = t.run({"--monitor", "-n", "fence1"});
    EXPECT_EQ(r.status, 11);
    EXPECT_TRUE(t.log_has("is aborted.(exit=0x9)"));
    EXPECT_TRUE(t.log_has("exit code is 0."));
    EXPECT_FALSE(t.log_has("msg=said before the end")) << "standard error is logged for a non-zero exit code only";
}

TEST(ForceStopScript, EnvironmentOf512EntriesFailsBeforeAnyFork) {
    BmcTree t;
    ASSERT_TRUE(t.shm_ok && t.key_ok);
    std::vector<std::string> env;
    // The number in each name keeps the entries distinct, so that 512 of them really arrive.
    for (int i = 0; i < 512; ++i) env.push_back("FST_FILL_" + std::to_string(i) + "=x");
    auto r = t.run({"--stop", "-n", "fence1", "-s", "s2"}, env);
    EXPECT_EQ(r.status, 12);
    EXPECT_EQ(t.runs().size(), 0u) << "no script may have run";
    EXPECT_TRUE(t.log_has("too many envs("));
}

// The node table's script record of (s2, mode) as vtqshm prints it.
std::string record(const Tree &t, int mode) {
    // The pid stands first in the output, and the callers take it with atoi, which stops at the
    // first character after the digits. A cleared record reads as 0.
    auto r = vtq::test::shell(t.tree.path("bin/vtqshm") + " get node fstpid s2 " + std::to_string(mode),
                              std::chrono::seconds(20));
    return r.output;
}

// For each mode the program is killed while its script runs on, a second call must be refused, and
// a third must succeed once the script has ended. The first call is refused because of the record
// in the node table, which the killed program could not clear.
TEST(ForceStopScript, ScriptLeftByKilledRunRefusesUntilItEnds) {
    BmcTree t;
    ASSERT_TRUE(t.shm_ok && t.key_ok);
    struct Case {
        const char *opt;
        int mode;
        std::vector<int> events;
    } cases[] = {{"--stop", 1, {3, 4}}, {"--wait", 2, {5, 6}}};
    for (const auto &c : cases) {
        // Each mode needs its own release file: the one written for stop remains, and would let
        // the wait script end at once.
        std::string release = t.tree.path("work/release-" + std::to_string(c.mode));
        unlink(t.rec.c_str());
        // With the event log gone, the ids compared below are those of this row alone.
        unlink(t.tree.path("log/event.log").c_str());
        vtq::test::ProcessOptions po;
        // Tree::run waits for the program to end, so this one is started directly and has to be
        // given FST_REC by hand.
        po.argv = {t.tree.path("bin/vtqforcestop"), c.opt, "-n", "fence1", "-s", "s2"};
        // The script counts rounds of 0.2 seconds, so 150 comes to about 30 seconds, long enough
        // to outlive the refused call unless the release file ends it sooner.
        po.env = {"FST_REC=" + t.rec, "FST_SLEEP=150", "FST_RELEASE=" + release};
        po.err = t.tree.path("work/first.err");
        vtq::test::Process first(po);
        // The script has started once it recorded its run.
        for (int i = 0; i < 100 && t.runs().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // The script closes its record with "end" before it sleeps, so one complete run means that
        // it is now in its waiting loop.
        ASSERT_EQ(t.runs().size(), 1u);
        // SIGKILL cannot be caught, so the program has no chance to clear its record or to end the
        // script.
        first.stop(SIGKILL, std::chrono::seconds(10));

        auto r = t.run({c.opt, "-n", "fence1", "-s", "s2"});
        EXPECT_EQ(r.status, 8) << c.opt;
        EXPECT_EQ(t.event_ids(), c.events) << c.opt;
        EXPECT_EQ(t.runs().size(), 1u) << "refused: no second script";
        EXPECT_TRUE(t.log_has("Process is Running("));

        // Once the left script has ended, the next run clears the record and
        // goes on.
        t.tree.write_file("work/release-" + std::to_string(c.mode), "");
        std::string rec = record(t, c.mode);
        int pid = std::atoi(rec.c_str());
        // A pid of 0 would make the wait below end at once, because /proc/0 does not exist.
        ASSERT_GT(pid, 0) << rec;
        // Waits up to 10 seconds. The /proc entry lasts until the ended script has been reaped,
        // and until then the pid still counts as present.
        for (int i = 0; i < 100 && exists("/proc/" + std::to_string(pid)); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        r = t.run({c.opt, "-n", "fence1", "-s", "s2"});
        EXPECT_EQ(r.status, 0) << c.opt << "\n" << r.err;
        // The script that was left and the one just run; the refused call added none.
        EXPECT_EQ(t.runs().size(), 2u);
        EXPECT_EQ(std::atoi(record(t, c.mode).c_str()), 0) << "cleared at the end of the run";
    }
}

TEST(ForceStopScript, PlantedRecords) {
    BmcTree t;
    ASSERT_TRUE(t.shm_ok && t.key_ok);
    // A child that ends at once and is reaped yields a pid that was real but is now free. Without
    // waitpid it would remain a zombie and keep the pid.
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_GT(gone, 0);
    waitpid(gone, nullptr, 0);
    // A start time that differs shows that the pid now belongs to another process, so the record
    // does not block. With start time 0 the pid alone decides: a gone one lets the run go on, and
    // a live one, here the test's own, refuses it with 8.
    struct Case {
        const char *what;
        pid_t pid;
        const char *start;
        int status;
    } cases[] = {
        {"a live pid with another start time", getpid(), "12345", 0},
        {"start time 0 and a gone pid", gone, "0", 0},
        {"start time 0 and a live pid", getpid(), "0", 8},
    };
    for (const auto &c : cases) {
        // The record is planted for mode 1, the one that --stop looks up.
        auto s = vtq::test::shell(t.tree.path("bin/vtqshm") + " set node fstpid s2 1 " + std::to_string(c.pid) + " " +
                                      c.start,
                                  std::chrono::seconds(20));
        ASSERT_EQ(s.status, 0) << s.output;
        // Runs add up over the rows, so each is measured against the count before it: one more on
        // success, the same when refused.
        size_t before = t.runs().size();
        auto r = t.run({"--stop", "-n", "fence1", "-s", "s2"});
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(t.runs().size(), before + (c.status == 0 ? 1 : 0)) << c.what;
        if (c.status == 0) EXPECT_EQ(std::atoi(record(t, 1).c_str()), 0) << c.what;
    }
}

TEST(ForceStopScript, BudgetBelowZeroAndMonitorTryOnce) {
    BmcTree t;
    ASSERT_TRUE(t.shm_ok && t.key_ok);
    // A negative budget must act like 0: the first attempt is still made and no retry follows.
    t.keys.set("/root/forcestop/bmc/exec/timeout", "-5");
    t.config(t.keys);
    auto r = t.run({"--stop", "-n", "fence1", "-s", "s2"}, {"FST_EXIT=3"});
    // The script's own exit code 3 is not passed on; the mode decides between 12 for stop and 11
    // for monitor.
    EXPECT_EQ(r.status, 12);
    EXPECT_EQ(t.runs().size(), 1u);
    r = t.run({"--monitor", "-n", "fence1"}, {"FST_EXIT=3"});
    EXPECT_EQ(r.status, 11);
    EXPECT_EQ(t.runs().size(), 2u) << "monitor mode makes one attempt";
    // The ECAP lines that a failed stop prints on standard error are absent in monitor mode, even
    // on failure.
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(t.event_ids(), std::vector<int>{4}) << "no event in monitor mode";
}

}  // namespace
