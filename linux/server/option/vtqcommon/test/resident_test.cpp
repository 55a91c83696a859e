// Resident frame and ODBC layer pieces that the agents' runs do not show
// one by one: the last-error file, the time-out ratio, the kill helper,
// result classes, events, identifiers and connection-string values.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "vtq_testagenttree.h"
#include "vtqipc.h"
#include "vtqlog.h"
#include "vtqodbc.h"
#include "vtqresident.h"
#include "vtq_testsignal.h"

namespace {

TEST(ResidentFrame, LastErrorFileAlertsEachErrorOnce) {
    vtq::test::InstallTree tree;
    std::snprintf(ginstallpath, sizeof ginstallpath, "%s", tree.dir().c_str());
    EXPECT_EQ(IsOldError("odbcw", "mon", ""), 1);  // an empty phrase is never alerted
    EXPECT_EQ(IsOldError("odbcw", "mon", "28000:18456"), 0);
    EXPECT_EQ(tree.read_file("log/vtq_odbcw.mon.err"), "28000:18456|0");
    EXPECT_EQ(IsOldError("odbcw", "mon", "28000:18456"), 1);
    tree.write_file("log/vtq_odbcw.mon.err", "28000:18456|7 more\n");
    EXPECT_EQ(IsOldError("odbcw", "mon", "0:90001"), 0);
    // only the first field is replaced; the second is kept up to white space
    EXPECT_EQ(tree.read_file("log/vtq_odbcw.mon.err"), "0:90001|7");
    EXPECT_EQ(IsOldError("odbcw", "mon", "0:90001"), 1);
    ginstallpath[0] = '\0';
}

TEST(ResidentFrame, RatioFromTheCommonTable) {
    if (geteuid() != 0) GTEST_SKIP() << "the shared-memory tables admit root only";
    vtq::test::InstallTree tree;
    ASSERT_EQ(vtqipc_create_all(nullptr), 0);
    struct Case {
        int stored, expected;
    } cases[] = {{0, 1}, {-2, 1}, {3, 3}};
    for (const Case &c : cases) {
        ASSERT_EQ(shmcm_attach(), 0);
        ASSERT_EQ(vtqipc_cm_set_ratio(c.stored, 0, 0), 0);
        shmcm_detach();
        int ratio = -7;
        // not attached in this process: GetRatio attaches and asks again
        EXPECT_EQ(GetRatio(&ratio), 0);
        EXPECT_EQ(ratio, c.expected) << c.stored;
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
    usleep(200000);
    PrcKill("vtq_odbcw", child);  // another executable: nothing is sent
    EXPECT_EQ(waitpid(child, nullptr, WNOHANG), 0);
    PrcKill("sleep", child);
    EXPECT_FALSE(vtq::test::pid_exists(child));  // stopped and reaped
}

TEST(ResidentFrame, ResultClassesAndCauseNames) {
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
    EXPECT_EQ(LogTraceEvent(__FILE__, __LINE__, __func__, 171, "mon", 120000ULL, 96500ULL, 80), VTQ_RET_INTERNAL);
    ASSERT_EQ(log_init("odbcw", &ghtrace, 4, 0, nullptr), 0);
    EXPECT_EQ(LogTraceEvent(__FILE__, __LINE__, __func__, 171, "mon", 120000ULL, 96500ULL, 80), 0);
    EXPECT_EQ(LogTraceEvent(__FILE__, __LINE__, __func__, 99, "mon"), 0);  // unknown id: nothing written
    log_term(ghtrace);
    ghtrace = nullptr;
    std::string events = tree.read_file("log/event.log");
    EXPECT_NE(events.find("Monitor mon is slow (time-out 120000 ms, check took 96500 ms, warning at 80%)."),
              std::string::npos)
        << events;
    EXPECT_EQ(events.find("event 99"), std::string::npos) << events;
}

TEST(OdbcLayer, TableNamesMustBeIdentifiers) {
    struct Case {
        const char *name;
        int ok;
    } cases[] = {{"vtqmon", 1},        {"dbo.vtqmon", 1},  {"_t1", 1},       {"", 0},
                 {"1table", 0},        {"t;drop table x", 0}, {"t x", 0},     {"t'", 0},
                 {"a..b", 0},          {"a.", 0},          {"[t]", 0},       {"t--", 0}};
    for (const Case &c : cases) EXPECT_EQ(IsSqlIdentifier(c.name), c.ok) << c.name;
    EXPECT_EQ(IsSqlIdentifier(std::string(129, 'a').c_str()), 0);
}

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
    EXPECT_EQ(AppendConnValue(small, sizeof small, "toolong"), -1);
    EXPECT_STREQ(small, "PWD=");
}

TEST(OdbcLayer, ConvertEncodingKeepsWhatItCould) {
    const char utf16[] = {'A', 0, static_cast<char>(0xE9), 0};  // "Aé"
    char out[8] = {0};
    EXPECT_EQ(convertEncoding("UTF-16LE", "UTF-8", utf16, sizeof utf16, out, sizeof out - 1), 0);
    EXPECT_STREQ(out, "A\xC3\xA9");
    char none[8] = {0};
    EXPECT_EQ(convertEncoding("NO-SUCH-CODE", "UTF-8", "abc", 3, none, sizeof none - 1), 0);
    EXPECT_STREQ(none, "");  // the converter cannot be opened: nothing
}

}  // namespace
