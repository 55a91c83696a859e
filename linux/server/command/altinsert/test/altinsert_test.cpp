// vtqalertinsert run as an operator runs it: the record it writes, read
// back through the alert-log library, and its texts and exit codes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "vtq_testtree.h"
#include "vtqalertlog.h"

namespace {

using vtq::test::InstallTree;

// Runs the installed program with varied options, compares its whole output and exit code, and
// reads the stored records back through the alert-log library in the test process. run() starts
// the program in the fixture's tree, full() gives a complete option list to alter, and stored()
// fetches the newest records once the program has ended. The expected texts are built from one
// shared usage form, which carries the bare program name because the program prints only the last
// element of its path.
const std::string kForm =
    "vtqalertinsert --event -t type -s servername -i eventid -l loglevel -d server_date -m message\n";
// A refusal prints its own text and a newline ahead of this, so the tests compare the sum of both
// and would notice any extra output.
const std::string kUsage = "\nUsage:\n" + kForm + "\nTry '--help' for more information.\n\n";
const std::string kHelp = "\nVantorique alert insert command, version 1.0.\nUsage:\n" + kForm +
                          "\n"
                          "  -t : alert module type.\n"
                          "  -s : server on which alert happened.\n"
                          "  -i : alert event id.\n"
                          "  -l : alert log level.\n"
                          "  -d : alert time when it happened.\n"
                          "  -m : alert message content.\n"
                          "  -h : help for this command.\n\n";

class AltInsert : public ::testing::Test {
protected:
    void SetUp() override { tree_.install_program("vtqalertinsert"); }
    vtq::test::CommandResult run(const std::vector<std::string> &args) {
        std::vector<std::string> argv{tree_.path("bin/vtqalertinsert")};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = vtq::test::run_program(argv, {"VTQ_INSTALL_DIR=" + tree_.dir()});
        EXPECT_FALSE(r.timed_out);
        return r;
    }
    // The newest records of the store, newest first.
    std::vector<ALERT_RECORD_INFO> stored(int n) {
        // The buffer is sized for n records before the call, which writes into it directly.
        // Afterwards per holds the number delivered, so asking for 5 with one record stored
        // returns a vector of 1; a negative total returns an empty one.
        std::vector<ALERT_RECORD_INFO> out(static_cast<size_t>(n));
        EXPECT_EQ(alert_log_lib_init(nullptr), 0);
        int per = n, page = 0;
        int total = get_alert_by_count(n, &per, &page, out.data());
        alert_log_lib_term();
        EXPECT_GE(total, 0);
        out.resize(static_cast<size_t>(total < 0 ? 0 : per));
        return out;
    }
    static std::vector<std::string> full(const std::string &level, const std::string &msg = "disk full") {
        return {"--event", "-t", "app", "-s", "s2", "-i", "41", "-l", level, "-d", "2026/02/03 04:05:06.789",
                "-m", msg};
    }
    InstallTree tree_;
};

TEST_F(AltInsert, WritesOneRecordFromItsOptions) {
    // The line break, tab and quotes must come back exactly as given, without escaping or
    // splitting of the record.
    auto r = run(full("2", "line\nbreak\tand \"quote\""));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "");
    auto got = stored(5);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_STREQ(got[0].szLevel, "2");
    EXPECT_STREQ(got[0].szModType, "app");
    EXPECT_STREQ(got[0].szServer, "s2");
    EXPECT_STREQ(got[0].szEventID, "41");
    EXPECT_STREQ(got[0].szServerTime, "2026/02/03 04:05:06.789");
    EXPECT_STREQ(got[0].szAlertMessage, "line\nbreak\tand \"quote\"");
    EXPECT_EQ(got[0].alert_id, 1u);
}

TEST_F(AltInsert, LevelsAndWidths) {
    struct Case {
        std::vector<std::string> args;
        const char *level;
        std::string event, server, module, time, message;
    };
    const std::string longmsg(600, 'm');
    // Levels other than 1 and 2 become 3, and "abc" does too because atoi gives 0. An option left
    // out keeps its field empty, as the record is zeroed first. Seven arguments just pass the
    // minimum, even without a level. The last case overfills the fields, which keep 7, 64, 31, 23
    // and 511 characters, one less than their size for the terminating null.
    const std::vector<Case> cases = {
        {full("1"), "1", "41", "s2", "app", "2026/02/03 04:05:06.789", "disk full"},
        {full("7"), "3", "41", "s2", "app", "2026/02/03 04:05:06.789", "disk full"},
        {full("abc"), "3", "41", "s2", "app", "2026/02/03 04:05:06.789", "disk full"},
        {full("0"), "3", "41", "s2", "app", "2026/02/03 04:05:06.789", "disk full"},
        {{"-t", "app", "-s", "s2", "-m", "no level", "--event"}, "", "", "s2", "app", "", "no level"},
        {{"-i", "123456789", "-s", std::string(70, 's'), "-t", std::string(40, 't'), "-d",
          "2026/02/03 04:05:06.789123", "-m", longmsg},
         "", "1234567", std::string(64, 's'), std::string(31, 't'), "2026/02/03 04:05:06.789",
         std::string(511, 'm')},
    };
    for (const auto &c : cases) {
        auto r = run(c.args);
        ASSERT_EQ(r.status, 0) << c.args.back() << r.output;
        // The runs share one store and their records add up, so only the newest one belongs to
        // this case.
        auto got = stored(1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_STREQ(got[0].szLevel, c.level);
        EXPECT_EQ(got[0].szEventID, c.event);
        EXPECT_EQ(got[0].szServer, c.server);
        EXPECT_EQ(got[0].szModType, c.module);
        EXPECT_EQ(got[0].szServerTime, c.time);
        EXPECT_EQ(got[0].szAlertMessage, c.message);
    }
}

TEST_F(AltInsert, RefusalsPrintTheirTextAndTheUsage) {
    struct Case {
        std::vector<std::string> args;
        std::string text;
    };
    // Appends one more option to a complete list. An empty val means that the option stands alone,
    // as --event and -x do.
    auto twice = [](const std::string &opt, const std::string &val) {
        auto a = full("1");
        a.push_back(opt);
        if (!val.empty()) a.push_back(val);
        return a;
    };
    // Options are parsed before they are counted. The list ending in a bare -m has only six
    // arguments, yet it is refused as unrecognized, because getopt_long reports a missing value
    // with the same '?' as an unknown option.
    const std::vector<Case> cases = {
        {twice("-m", "again"), "Too many -m options."},
        {twice("-t", "again"), "Too many -t options."},
        {twice("-s", "again"), "Too many -s options."},
        {twice("-i", "again"), "Too many -i options."},
        {twice("-l", "again"), "Too many -l options."},
        {twice("-d", "again"), "Too many -d options."},
        {twice("--event", ""), "Too many --event options."},
        {{"-t", "app", "-m", "x"}, "Too few arguments."},
        {{"--event", "-t", "a", "-s", "b", "-m"}, "Unrecognized option!"},
        {twice("-x", ""), "Unrecognized option!"},
        {twice("--level", "1"), "Unrecognized option!"},
        {{}, "Too few arguments."},
    };
    for (const auto &c : cases) {
        auto r = run(c.args);
        EXPECT_EQ(r.status, 1) << c.text;
        EXPECT_EQ(r.output, c.text + "\n" + kUsage);
    }
    // Refusals exit during parsing, before the library is started, so the store must still be
    // empty after all of these runs.
    EXPECT_EQ(stored(1).size(), 0u) << "a refused run wrote a record";
}

TEST_F(AltInsert, HelpIsPrintedWhereverItStands) {
    // Help ends the program as soon as parsing reaches it. The second -t and the unknown -y stand
    // after it and are never seen, and the minimum argument count is not applied.
    for (const auto &args : std::vector<std::vector<std::string>>{
             {"-h"}, {"--help"}, {"-t", "a", "-h", "-t", "b"}, {"-m", "x", "--help", "-y"}}) {
        auto r = run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.output, kHelp);
    }
    EXPECT_EQ(stored(1).size(), 0u);
}

TEST_F(AltInsert, StoreFailuresGiveTheirCodes) {
    // A directory under the name of the alert log keeps it from being written as a file. The
    // library still starts, so the result is 3 and not 2.
    ASSERT_EQ(mkdir(tree_.path("log/alert.log").c_str(), 0700), 0);
    EXPECT_EQ(run(full("1")).status, 3);
    // the install directory is not there: the library does not start
    auto r = vtq::test::run_program({tree_.path("bin/vtqalertinsert"), "--event", "-t", "a", "-s", "b", "-i", "1",
                                     "-l", "1", "-d", "d", "-m", "m"},
                                    {"VTQ_INSTALL_DIR=" + tree_.path("missing")});
    EXPECT_EQ(r.status, 2);
    struct stat st;
    EXPECT_NE(stat(tree_.path("missing").c_str(), &st), 0) << "the library made the missing tree";
}

}  // namespace
