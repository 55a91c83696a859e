// vtqforcestop's command line: what each wrong command line ends with, which
// event it writes and what it prints on standard error.
#include <string>
#include <vector>

#include "fst_fixture.h"

namespace {

using fst::ConfigKeys;
using fst::Tree;

TEST(ForceStopOptions, Table) {
    Tree t;
    ASSERT_TRUE(t.shm_ok);
    t.script("scripts/ok.sh");
    ConfigKeys k;
    k.set("/root/all/path", t.tree.dir());
    k.set("/root/forcestop/env", "custom");
    k.set("/root/forcestop/custom/parameters/action", "poweroff");
    k.set("/root/forcestop/custom/parameters/path", "/bin/true");
    for (const char *m : {"monitor", "exec", "wait"}) k.set(std::string("/root/forcestop/custom/") + m + "/timeout", "2");
    t.config(k);
    std::string long_name(32, 'n');
    std::string long_server(256, 's');
    struct Case {
        std::vector<std::string> args;
        int status;
        int event;          // 0: none
        const char *log;    // a text the trace log must hold
    } cases[] = {
        // Too few arguments: no mode is chosen, so no event and no lines.
        {{"--stop", "-n", "fence1"}, 7, 0, "No operating mode."},
        {{"--wait", "-n", "fence1"}, 7, 0, "Invalid option. (argc=4)"},
        {{"--stop"}, 7, 0, "Invalid option. (argc=2)"},
        {{"--halt", "-n", "fence1", "-s", "s2"}, 7, 0, "No operating mode."},
        {{"--monitor", "-n", "fence1", "-s", "s2"}, 7, 0, "Invalid option. (-s ?)"},
        // A mode once chosen reports through its failure event.
        {{"--stop", "-n", "fence1", "-x"}, 7, 4, "Invalid option. (argv[i] : -x)"},
        {{"--wait", "-n", "-s", "s2"}, 7, 6, "Invalid option. (-n ?)"},
        {{"--stop", "-n", "fence1", "-s"}, 7, 4, "Invalid option. (-s ?)"},
        // A name that does not fit is refused rather than cut to another name.
        {{"--stop", "-n", long_name, "-s", "s2"}, 7, 4, "Invalid option. (-n ?)"},
        {{"--stop", "-n", "fence1", "-s", long_server}, 7, 4, "Invalid option. (-s ?)"},
        // Options in any case; an unknown one is logged and skipped.
        {{"--STOP", "-N", "fence1", "-S", "s2", "--extra"}, 0, 1, "Invalid option. (argv[i] : --extra)"},
        // Monitor mode's own command line has three arguments.
        {{"--Monitor", "-n", "fence1"}, 0, 0, "do monitor"},
        {{"--monitor", "-n"}, 7, 0, "No operating mode."},
    };
    for (const auto &c : cases) {
        unlink(t.tree.path("log/event.log").c_str());
        unlink(t.tree.path("log/forcestop.log").c_str());
        std::string what;
        for (const auto &a : c.args) what += a.substr(0, 12) + " ";
        auto r = t.run(c.args);
        EXPECT_EQ(r.status, c.status) << what;
        EXPECT_EQ(r.out, "") << what;
        EXPECT_TRUE(t.log_has(c.log)) << what;
        auto ids = t.event_ids();
        if (c.event == 0) {
            EXPECT_TRUE(ids.empty()) << what;
            EXPECT_EQ(r.err, "") << what;
        } else {
            EXPECT_EQ(ids, std::vector<int>{c.event}) << what;
        }
        if (c.event == 4 || c.event == 6) {
            // The lines for the caller's event capture, with the method
            // empty: the settings were never read.
            auto lines = fst::split_lines(r.err);
            ASSERT_GE(lines.size(), 3u) << what;
            EXPECT_EQ(lines[0], "ECAPTIME=" + t.event_time(c.event)) << what;
            EXPECT_EQ(lines[1], "ECAPID=" + std::to_string(c.event)) << what;
            EXPECT_EQ(lines[2], "VTQ_FORCESTOPENV=") << what;
        }
    }
}

TEST(ForceStopOptions, NotRootWritesNothing) {
    Tree t;
    auto r = vtq::test::shell("setpriv --reuid=65534 --regid=65534 --clear-groups " + t.tree.path("bin/vtqforcestop") +
                                  " --stop -n fence1 -s s2; echo rc=$?",
                              std::chrono::seconds(30));
    if (r.output.find("rc=") == std::string::npos) GTEST_SKIP() << "setpriv is not available: " << r.output;
    EXPECT_NE(r.output.find("rc=99"), std::string::npos) << r.output;
    EXPECT_TRUE(t.log().empty());
    EXPECT_TRUE(t.events().empty());
}

}  // namespace
