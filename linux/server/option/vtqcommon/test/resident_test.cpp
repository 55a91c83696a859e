// Resident frame and ODBC layer pieces that the agents' runs do not show
// one by one: the last-error file, the time-out ratio, the kill helper,
// result classes, events, identifiers and connection-string values; the
// settings trace and the error-information folders.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "vtq_testagenttree.h"
#include "vtq_testlog.h"
#include "vtqipc.h"
#include "vtqlog.h"
#include "vtqodbc.h"
#include "vtqresident.h"
#include "vtq_testsignal.h"

namespace {

// Checks the parts of the resident frame and the ODBC layer one at a time, by calling them
// directly and comparing results, files and log lines. Much of the frame's state is global
// (install path, monitor name, settings, trace handle), so the tests set what they need and put it
// back. Tests that look at trace lines share a fixture that opens the log in a fresh tree; the
// ODBC helpers are fed tables of inputs and need no such state.
TEST(ResidentFrame, LastErrorFileAlertsEachErrorOnce) {
    vtq::test::InstallTree tree;
    std::snprintf(ginstallpath, sizeof ginstallpath, "%s", tree.dir().c_str());
    EXPECT_EQ(IsOldError("odbcw", "mon", ""), 1);  // an empty phrase is never alerted
    EXPECT_EQ(IsOldError("odbcw", "mon", "28000:18456"), 0);
    // The file holds two fields parted by a bar; a newly stored error starts with 0 in the second.
    EXPECT_EQ(tree.read_file("log/vtq_odbcw.mon.err"), "28000:18456|0");
    EXPECT_EQ(IsOldError("odbcw", "mon", "28000:18456"), 1);
    tree.write_file("log/vtq_odbcw.mon.err", "28000:18456|7 more\n");
    EXPECT_EQ(IsOldError("odbcw", "mon", "0:90001"), 0);
    // only the first field is replaced; the second is kept up to white space
    EXPECT_EQ(tree.read_file("log/vtq_odbcw.mon.err"), "0:90001|7");
    EXPECT_EQ(IsOldError("odbcw", "mon", "0:90001"), 1);
    // The tree goes away with this test, so the global path must not keep pointing into it.
    ginstallpath[0] = '\0';
}

TEST(ResidentFrame, RatioFromTheCommonTable) {
    if (geteuid() != 0) GTEST_SKIP() << "the shared-memory tables admit root only";
    vtq::test::InstallTree tree;
    // The segments must exist before shmcm_attach, and are removed at the end so that they do not
    // outlast the test.
    ASSERT_EQ(vtqipc_create_all(nullptr), 0);
    struct Case {
        int stored, expected;
    } cases[] = {{0, 1}, {-2, 1}, {3, 3}};
    // Zero and negative stored ratios are read back as 1, so a ratio can never wipe out or turn
    // round a time-out; 3 comes back as it is.
    for (const Case &c : cases) {
        ASSERT_EQ(shmcm_attach(), 0);
        ASSERT_EQ(vtqipc_cm_set_ratio(c.stored, 0, 0), 0);
        shmcm_detach();
        // A value that no case expects, so a GetRatio that succeeds without writing its result is
        // noticed.
        int ratio = -7;
        // not attached in this process: GetRatio attaches and asks again
        EXPECT_EQ(GetRatio(&ratio), 0);
        EXPECT_EQ(ratio, c.expected) << c.stored;
        // GetRatio leaves the table attached. Without this the next case would not start from the
        // detached state it is meant to test.
        shmcm_detach();
    }
    vtqipc_remove_all();
}

TEST(ResidentFrame, PrcKillStopsOnlyTheNamedExecutable) {
    pid_t child = fork();
    if (child == 0) {
        execl("/bin/sleep", "sleep", "60", static_cast<char *>(nullptr));
        _exit(127);
    }
    ASSERT_GT(child, 0);
    // Gives the child time to reach execl. Until then it still runs the test program, and its
    // executable would not match "sleep".
    usleep(200000);
    PrcKill("vtq_odbcw", child);  // another executable: nothing is sent
    // With WNOHANG, 0 means that the child exists and has not ended.
    EXPECT_EQ(waitpid(child, nullptr, WNOHANG), 0);
    PrcKill("sleep", child);
    // A killed child keeps its pid until it is waited for, so the pid can be gone only if PrcKill
    // also reaped it.
    EXPECT_FALSE(vtq::test::pid_exists(child));  // stopped and reaped
}

TEST(ResidentFrame, ResultClassesAndCauseNames) {
    // The values sit at the edges of the ranges: 99 is class 2 but 100 class 1, 192 is class 1 but
    // 193 class 0, and 202 is class 2 but 203 class 0.
    struct Case {
        int result, cls;
    } cases[] = {{0, 0}, {5, 2}, {99, 2}, {100, 1}, {106, 1}, {190, 1}, {192, 1}, {193, 0}, {200, 2}, {202, 2}, {203, 0}};
    for (const Case &c : cases) EXPECT_EQ(checkStatus(c.result), c.cls) << c.result;
    EXPECT_STREQ(GetMsg(5), "CONNECT_ERR");
    EXPECT_STREQ(GetMsg(107), "SQL_EXECUTE_ERR");
    EXPECT_STREQ(GetMsg(13), "other error");
}

TEST(ResidentFrame, EventsOfTheModule) {
    vtq::test::InstallTree tree;
    // Fails while no trace log is open. The numbers are those of a real warning: 96500 of 120000
    // ms is about 80.4 %, just past the 80 % mark.
    EXPECT_EQ(LogTraceEvent(__FILE__, __LINE__, __func__, 171, "mon", 120000ULL, 96500ULL, 80), VTQ_RET_INTERNAL);
    ASSERT_EQ(log_init("odbcw", &ghtrace, 4, 0, nullptr), 0);
    EXPECT_EQ(LogTraceEvent(__FILE__, __LINE__, __func__, 171, "mon", 120000ULL, 96500ULL, 80), 0);
    EXPECT_EQ(LogTraceEvent(__FILE__, __LINE__, __func__, 99, "mon"), 0);  // unknown id: nothing written
    log_term(ghtrace);
    // log_term ends the handle, so the global is cleared to keep later tests from using it.
    ghtrace = nullptr;
    std::string events = tree.read_file("log/event.log");
    EXPECT_NE(events.find("Monitor mon is slow (time-out 120000 ms, check took 96500 ms, warning at 80%)."),
              std::string::npos)
        << events;
    EXPECT_EQ(events.find("event 99"), std::string::npos) << events;
}

// The frame's own trace log, opened for the operations below.
class ResidentTrace : public ::testing::Test {
protected:
    void SetUp() override {
        std::snprintf(ginstallpath, sizeof ginstallpath, "%s", tree_.dir().c_str());
        std::snprintf(gmonname, sizeof gmonname, "%s", "mon");
        // The settings are one global struct. The copy is put back in TearDown, so a test may
        // change any field.
        saved_ = gconfig;
        gconfig = DATABASE_MON_CFG{};
        gconfig.waystart = -1;  // lines go to the trace log only
        // Comes after the install path is set, as the log is read back from this tree.
        ASSERT_EQ(log_init("odbcw", &ghtrace, 32, 0, nullptr), 0);
    }
    void TearDown() override {
        log_term(ghtrace);
        ghtrace = nullptr;
        gconfig = saved_;
        ginstallpath[0] = gmonname[0] = '\0';
    }
    // The monitor's own lines in order, without the "[mon]" mark, whose 5 characters substr
    // removes. Lines with "-func" are left out, so the indexes used below count only the messages
    // themselves.
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        for (auto &t : vtq::test::log_texts(tree_, "odbcw"))
            if (t.rfind("[mon]", 0) == 0 && t.find("-func") == std::string::npos) out.push_back(t.substr(5));
        return out;
    }
    // Compares whole lines, not parts of them, so the wording of a message is fixed to the last
    // character.
    bool logged(const std::string &text) {
        auto l = lines();
        return std::find(l.begin(), l.end(), text) != l.end();
    }
    // Files and folders below rel as relative paths; the + 1 drops the slash after the root. Being
    // a set, it does not depend on the order in which the directory is read.
    std::set<std::string> tree_of(const std::string &rel) {
        std::set<std::string> out;
        const std::string root = tree_.path(rel);
        for (auto &e : std::filesystem::recursive_directory_iterator(root))
            out.insert(e.path().string().substr(root.size() + 1));
        return out;
    }
    vtq::test::InstallTree tree_;
    DATABASE_MON_CFG saved_;
};

TEST_F(ResidentTrace, SettingsAreTracedWithoutThePassword) {
    gconfig.port = 1433;
    gconfig.timeout = 60;
    gconfig.waystart = 1;
    gconfig.iwaittime = 7;
    std::snprintf(gconfig.strdbname, sizeof gconfig.strdbname, "%s", "db1");
    std::snprintf(gconfig.strusrname, sizeof gconfig.strusrname, "%s", "sa");
    std::snprintf(gconfig.strpasswd, sizeof gconfig.strpasswd, "%s", "pw-must-not-show");
    std::snprintf(gconfig.strappname, sizeof gconfig.strappname, "%s", "app%s");
    // waystart is 1 here, not the fixture's -1, because its value is one of the lines checked.
    gmut_start = 0;  // waystart 1 before the check thread: trace log only
    EXPECT_EQ(write_cfg_info(), 0);
    auto l = lines();
    // The exact count guards the indexes below: a setting added to the trace or taken out of it
    // fails here first. ASSERT also stops the test before an index runs past the end.
    ASSERT_EQ(l.size(), 26u);
    EXPECT_EQ(l[0], "port:1433");
    EXPECT_EQ(l[2], "monitor name: mon");
    EXPECT_EQ(l[5], "timeout:60");
    EXPECT_EQ(l[8], "wait time before select : 7");
    EXPECT_EQ(l[9], "database name: db1");
    EXPECT_EQ(l[10], "username: sa");
    EXPECT_EQ(l[18], "way_start: 1");
    EXPECT_EQ(l[25], "appname: app%s");  // a setting is data, never a format
    EXPECT_EQ(vtq::test::log_lines_naming(tree_, "pw-must-not-show"), 0u);
}

// gennum counts the current folder too, so 3 means errinfo.cur, errinfo.1 and errinfo.2. The
// rotation comes before the write: a moves to .1 in the second run and to .2 in the third, while c
// is still in the current folder.
TEST_F(ResidentTrace, ErrorInformationFoldersRotate) {
    gconfig.gennum = 3;
    char out[DBA_EIDIR_SIZE] = "";
    const std::string cur = tree_.path("work/rm/mon/errinfo.cur");
    // one file per run, then a rotation: the newest generations stay
    for (const char *f : {"a", "b", "c"}) {
        ASSERT_EQ(dba_rotate("mon", out), 0) << f;
        EXPECT_EQ(std::string(out), cur);
        tree_.write_file(std::string("work/rm/mon/errinfo.cur/") + f, f);
    }
    EXPECT_EQ(tree_of("work/rm/mon"), (std::set<std::string>{"errinfo.cur", "errinfo.cur/c", "errinfo.1",
                                                             "errinfo.1/b", "errinfo.2", "errinfo.2/a"}));
    // Makes the oldest generation a nested one: the next rotation has to remove it with all its
    // content before b can take its place.
    tree_.write_file("work/rm/mon/errinfo.2/sub/deep", "x");
    ASSERT_EQ(dba_rotate("mon", out), 0);
    EXPECT_EQ(tree_of("work/rm/mon"),
              (std::set<std::string>{"errinfo.cur", "errinfo.1", "errinfo.1/c", "errinfo.2", "errinfo.2/b"}));

    // one generation: the current folder is emptied in place
    gconfig.gennum = 1;
    tree_.write_file("work/rm/mon/errinfo.cur/d", "d");
    ASSERT_EQ(dba_rotate("mon", out), 0);
    EXPECT_EQ(tree_of("work/rm/mon/errinfo.cur"), std::set<std::string>{});
}

TEST_F(ResidentTrace, RotationFailures) {
    // Text that must survive: a failed rotation returns an error and leaves the caller's buffer as
    // it was.
    char out[DBA_EIDIR_SIZE] = "unchanged";
    struct Case {
        const char *what;
        std::function<void()> setup;
        const char *monitor;
        int gennum;
        std::string line;
    } cases[] = {
        {"work/rm is a file", [&] { tree_.write_file("work/rm", "x"); }, "mon", 3,
         "not dir. (path=" + tree_.path("work/rm") + ")"},
        {"the monitor's folder is a file", [&] { tree_.write_file("work/rm/mon", "x"); }, "mon", 3,
         "not dir.(path=" + tree_.path("work/rm/mon") + ")"},
        {"a name that leaves work/rm", [] {}, "../etc", 3, "invalid monitor name. (../etc)"},
        {"no generation kept", [] {}, "mon", 0, "no exist eidirpath"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts without work/rm, or the plain file left by the first one would also
        // make the second fail, for the wrong reason.
        std::filesystem::remove_all(tree_.path("work/rm"));
        c.setup();
        gconfig.gennum = c.gennum;
        EXPECT_EQ(dba_rotate(c.monitor, out), VTQ_RET_INTERNAL);
        EXPECT_STREQ(out, "unchanged");
        EXPECT_TRUE(logged(c.line)) << c.line;
    }
    // The name "../etc" must have been refused before anything was moved or emptied outside
    // work/rm.
    EXPECT_TRUE(std::filesystem::exists(tree_.path("etc")));
}

TEST_F(ResidentTrace, EmptyingAFolderNeverFollowsALink) {
    tree_.write_file("victim/keep", "k");
    tree_.write_file("box/f", "1");
    tree_.write_file("box/d/e/g", "2");
    // The link lies two levels down, so the check covers the recursion as well as the top folder.
    // The link itself must go, and the file behind it must stay.
    std::filesystem::create_directory_symlink(tree_.path("victim"), tree_.path("box/d/link"));
    EXPECT_EQ(dba_emptydir(tree_.path("box").c_str()), 0);
    EXPECT_TRUE(std::filesystem::is_empty(tree_.path("box")));
    EXPECT_TRUE(std::filesystem::exists(tree_.path("victim/keep")));

    // A missing path and a plain file are both errors, each with its own line in the log, and the
    // file is not deleted.
    EXPECT_EQ(dba_emptydir(tree_.path("nosuch").c_str()), VTQ_RET_INTERNAL);
    EXPECT_TRUE(logged(tree_.path("nosuch") + " does not exist"));
    EXPECT_EQ(dba_emptydir(tree_.path("victim/keep").c_str()), VTQ_RET_INTERNAL);
    EXPECT_TRUE(logged(tree_.path("victim/keep") + " is not directory"));
}

// Accepted are names of letters, digits and underscores that do not start with a digit, also with
// a schema before a dot. Empty parts, quotes, brackets, blanks and comment marks are refused.
TEST(OdbcLayer, TableNamesMustBeIdentifiers) {
    struct Case {
        const char *name;
        int ok;
    } cases[] = {{"vtqmon", 1},        {"dbo.vtqmon", 1},  {"_t1", 1},       {"", 0},
                 {"1table", 0},        {"t;drop table x", 0}, {"t x", 0},     {"t'", 0},
                 {"a..b", 0},          {"a.", 0},          {"[t]", 0},       {"t--", 0}};
    for (const Case &c : cases) EXPECT_EQ(IsSqlIdentifier(c.name), c.ok) << c.name;
    // Made of valid letters only, so it is the length of 129 that gets it refused.
    EXPECT_EQ(IsSqlIdentifier(std::string(129, 'a').c_str()), 0);
}

// Braces keep a semicolon inside the value, so "a;UID=x" cannot add a setting of its own. A
// closing brace within is doubled: "a}b" becomes {a}}b}. The opening brace is not doubled, and an
// empty value stays without braces.
TEST(OdbcLayer, ConnectionValuesAreBraceQuotedWhenNeeded) {
    struct Case {
        const char *value, *out;
    } cases[] = {{"plain", "PWD=plain"},
                 {"", "PWD="},
                 {"a;UID=x", "PWD={a;UID=x}"},
                 {"a}b", "PWD={a}}b}"},
                 {"{a}", "PWD={{a}}}"},
                 {" lead", "PWD={ lead}"},
                 {"p@ss", "PWD={p@ss}"}};
    for (const Case &c : cases) {
        char buf[64] = "PWD=";
        EXPECT_EQ(AppendConnValue(buf, sizeof buf, c.value), 0);
        EXPECT_STREQ(buf, c.out) << c.value;
    }
    char small[8] = "PWD=";
    // "PWD=" and "toolong" need 12 bytes with the terminating zero, and there are 8. The buffer
    // must keep its old text, not a shortened value that would be sent as a wrong password.
    EXPECT_EQ(AppendConnValue(small, sizeof small, "toolong"), -1);
    EXPECT_STREQ(small, "PWD=");
}

TEST(OdbcLayer, ConvertEncodingKeepsWhatItCould) {
    const char utf16[] = {'A', 0, static_cast<char>(0xE9), 0};  // "Aé"
    char out[8] = {0};
    // The two UTF-16 units become three bytes, as E9 turns into C3 A9. The size passed is one less
    // than the buffer, whose last byte stays zero and ends the text.
    EXPECT_EQ(convertEncoding("UTF-16LE", "UTF-8", utf16, sizeof utf16, out, sizeof out - 1), 0);
    EXPECT_STREQ(out, "A\xC3\xA9");
    char none[8] = {0};
    // The result is 0 here too, so a caller can tell a failed conversion only by the empty output.
    EXPECT_EQ(convertEncoding("NO-SUCH-CODE", "UTF-8", "abc", 3, none, sizeof none - 1), 0);
    EXPECT_STREQ(none, "");  // the converter cannot be opened: nothing
}

}  // namespace
