// vtq_odbcw as the monitor service meets it: a real install tree and
// resource table, the real unixODBC driver manager loaded by the agent, and
// the SQLite ODBC driver on a database file of the test's own.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "vtq_testresident.h"

namespace {

using agenttest::contains;
using agenttest::count_of;
using agenttest::ResidentTree;
using vtq::test::shell;

const char *const kDriverManager = "/usr/lib/x86_64-linux-gnu/libodbc.so.2";
const char *const kSqliteDriver = "/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so";

class Odbcw : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the agent insists on root; run the tests as root";
        if (!std::filesystem::exists(kDriverManager) || !std::filesystem::exists(kSqliteDriver))
            GTEST_SKIP() << "unixODBC or the SQLite ODBC driver is not installed (unixodbc, libsqliteodbc)";
        ASSERT_TRUE(t_.agent().ok());
        t_.no_leak_check_for_agent();
        db_ = t_.tree().path("work/mon.sqlite");
        t_.tree().write_file("etc/odbc/odbcinst.ini",
                             std::string("[SQLite3]\nDriver=") + kSqliteDriver + "\n");
        t_.tree().write_file("etc/odbc/odbc.ini", "[mondsn]\nDriver=SQLite3\nDatabase=" + db_ + "\nTimeout=2000\n");
        setenv("ODBCSYSINI", t_.tree().path("etc/odbc").c_str(), 1);
        setenv("ODBCINI", t_.tree().path("etc/odbc/odbc.ini").c_str(), 1);
    }
    void TearDown() override {
        unsetenv("ODBCSYSINI");
        unsetenv("ODBCINI");
    }

    std::string params(int level, const std::string &table = "vtqmon", const std::string &dsn = "mondsn",
                       const std::string &lib = kDriverManager) {
        return "<libraryfullpath>" + lib + "</libraryfullpath><username></username><password></password>" +
               "<datasource>" + dsn + "</datasource><table>" + table +
               "</table><characterset>UTF-8</characterset><messagecodefrom>UTF-8</messagecodefrom>" +
               "<messagecodeto>UTF-8</messagecodeto><monitorlevel>" + std::to_string(level) + "</monitorlevel>";
    }
    static std::string polling(int reconfirmation, int interval = 1, int timeout = 30) {
        return "<timeout>" + std::to_string(timeout) + "</timeout><interval>" + std::to_string(interval) +
               "</interval><reconfirmation>" + std::to_string(reconfirmation) + "</reconfirmation>";
    }
    std::string sql(const std::string &statement) {
        return shell("python3 -c 'import sqlite3,sys; c=sqlite3.connect(sys.argv[1]); r=c.execute(sys.argv[2]).fetchall(); "
                     "c.commit(); print(r)' " +
                     db_ + " \"" + statement + "\"")
            .output;
    }
    bool table_exists(const std::string &name) {
        return contains(sql("select name from sqlite_master where type='table' and name='" + name + "'"), name);
    }
    vtq::test::CommandResult command(const std::string &option) {
        return vtq::test::run_program({t_.agent().program(), option, "-n", "mon"});
    }

    ResidentTree t_{"odbcw", "vtq_odbcw"};
    std::string db_;
};

TEST_F(Odbcw, TableCommandsThenSelectLevel) {
    t_.configure("mon", params(3), polling(0));
    auto c = command("--createtable");
    EXPECT_EQ(c.status, 0) << c.output;
    EXPECT_TRUE(contains(c.output, "create table command succeed.\n")) << c.output;
    EXPECT_TRUE(table_exists("vtqmon"));
    // a second create finds the table: the statement fails
    c = command("--createtable");
    EXPECT_EQ(c.status, 7);
    EXPECT_TRUE(contains(c.output, "create table command failed.\n")) << c.output;
    EXPECT_TRUE(contains(c.output, "SQLSTATE=")) << c.output;

    ASSERT_EQ(t_.start_monitor("mon"), 0);
    ASSERT_GT(t_.monitor_pid(), 0);
    EXPECT_TRUE(ResidentTree::wait_for([&] { return t_.descript() == "Success. "; })) << t_.log();
    EXPECT_EQ(t_.monret(), 0);
    EXPECT_EQ(t_.stop_monitor(SIGTERM), 0) << t_.log();
    EXPECT_TRUE(contains(t_.log(), "accept SIGTERM signal(15)"));
    // SIGTERM marks the detail log for writing
    EXPECT_TRUE(contains(t_.tree().read_file("log/mon_detail.err"), "***** END"));
    // the performance log has the checks
    EXPECT_TRUE(contains(t_.tree().read_file("perf/cluster/monitor/odbcw.cur"), "\"mon\",\"Monitor\",\"Success\""));

    c = command("--deletetable");
    EXPECT_EQ(c.status, 0) << c.output;
    EXPECT_TRUE(contains(c.output, "delete table command succeed.\n"));
    EXPECT_FALSE(table_exists("vtqmon"));
}

TEST_F(Odbcw, SelectLevelOnMissingTableIsReported) {
    t_.configure("mon", params(3, "nosuchtable"), polling(0));
    ASSERT_EQ(t_.start_monitor("mon"), 0);
    EXPECT_TRUE(ResidentTree::wait_for([&] { return t_.monret() == 7; })) << t_.log();
    EXPECT_EQ(t_.descript(), "Failed to execute SQL statement (ODBC DataSource). [ret=-1] ");
    // the failure was alerted with the driver's message
    EXPECT_TRUE(contains(t_.events(), "no such table")) << t_.events();
    // a reported failure waits for the stop signal and ends with its code
    EXPECT_EQ(t_.stop_monitor(SIGUSR1), 7);
    EXPECT_TRUE(contains(t_.log(), "accept SIGUSR1 signal(10)"));
}

TEST_F(Odbcw, UpdateLevelCountsAndSeesATamperedTable) {
    t_.configure("mon", params(0), polling(2));
    ASSERT_EQ(t_.start_monitor("mon"), 0);
    // the first check drops, creates and fills the table: num reaches 1, 2, ...
    ASSERT_TRUE(ResidentTree::wait_for([&] { return contains(sql("select num from vtqmon"), "(2"); })) << t_.log();
    EXPECT_EQ(t_.descript(), "Success. ");
    sql("update vtqmon set num = 100");
    // three wrong answers in a row (reconfirmation 2): reported as 8
    ASSERT_TRUE(ResidentTree::wait_for([&] { return t_.monret() == 8; })) << t_.log();
    EXPECT_EQ(t_.descript(), "Failed to access with ODBC DataSource. ");
    EXPECT_TRUE(contains(t_.log(), "compare values failed in update table.(expected="));
    // one alert for the three mismatches; the last-error file holds the phrase
    EXPECT_EQ(count_of(t_.events(), "Failed to access with ODBC DataSource."), 1) << t_.events();
    EXPECT_EQ(t_.tree().read_file("log/vtq_odbcw.mon.err"), "0:90001|0");
    EXPECT_EQ(t_.stop_monitor(SIGTERM), 8);
}

TEST_F(Odbcw, CreateLevelLeavesNoTable) {
    sql("create table vtqmon (num integer)");  // dropped by the first check
    t_.configure("mon", params(1), polling(0, 2));
    ASSERT_EQ(t_.start_monitor("mon"), 0);
    ASSERT_TRUE(ResidentTree::wait_for([&] { return count_of(t_.log(), "drop table vtqmon) ok") >= 3; })) << t_.log();
    EXPECT_EQ(t_.descript(), "Success. ");
    EXPECT_EQ(t_.monret(), 0);
    EXPECT_EQ(t_.stop_monitor(SIGTERM), 0);
    EXPECT_FALSE(table_exists("vtqmon"));
}

TEST_F(Odbcw, LevelTwoIsNotSupportedAndReportedAfterReconfirmation) {
    t_.configure("mon", params(2), polling(1));
    ASSERT_EQ(t_.start_monitor("mon"), 0);
    ASSERT_TRUE(ResidentTree::wait_for([&] { return t_.monret() == 190; })) << t_.log();
    EXPECT_EQ(t_.descript(), "Invalid parameter. ");
    EXPECT_GE(count_of(t_.log(), "unsupported monitor option=2"), 2);
    EXPECT_EQ(t_.stop_monitor(SIGTERM), 103);
}

// Only the main thread of the monitor process takes SIGUSR1 and SIGTERM;
// the check thread (and any thread the driver manager or driver starts from
// it) blocks both.
TEST_F(Odbcw, OnlyTheMainThreadTakesTheStopSignals) {
    t_.configure("mon", params(1), polling(0));
    ASSERT_EQ(t_.start_monitor("mon"), 0);
    ASSERT_TRUE(ResidentTree::wait_for([&] { return t_.descript() == "Success. "; })) << t_.log();
    EXPECT_FALSE(t_.other_threads().empty());
    EXPECT_EQ(t_.stop_signal_faults(), "");
    EXPECT_EQ(t_.stop_monitor(SIGTERM), 0) << t_.log();
}

// SIGUSR1 and SIGTERM sent one right after the other, while the monitor runs
// (its check thread alive) or while it is stopped, so that both are pending
// together when it goes on: the first one is handled, the second not.
TEST_F(Odbcw, OnlyTheFirstOfTwoStopSignalsAtOnceIsHandled) {
    for (bool pending_together : {false, true}) {
        SCOPED_TRACE(pending_together ? "both pending together" : "sent at once");
        t_.configure("mon", params(1), polling(0));
        const std::string before = t_.log();
        ASSERT_EQ(t_.start_monitor("mon"), 0);
        ASSERT_TRUE(ResidentTree::wait_for([&] { return t_.descript() == "Success. "; })) << t_.log();
        ASSERT_TRUE(vtq::test::signal_child_twice(t_.monitor_pid(), SIGUSR1, SIGTERM, pending_together));
        EXPECT_EQ(t_.wait_monitor_exit(60), 0);
        const std::string run = t_.log().substr(before.size());
        EXPECT_TRUE(contains(run, "accept SIGUSR1 signal(10)")) << run;
        EXPECT_FALSE(contains(run, "accept SIGTERM signal")) << run;
        EXPECT_FALSE(std::filesystem::exists(t_.tree().path("log/mon_detail.err")));  // only SIGTERM asks for it
        vtqipc_rm_add_mon("odbcw", "mon");
    }
}

TEST_F(Odbcw, MissingDataSourceGives103) {
    t_.configure("mon", params(3, "vtqmon", "nosuchdsn"), polling(0));
    ASSERT_EQ(t_.start_monitor("mon"), 0);
    ASSERT_TRUE(ResidentTree::wait_for([&] { return t_.monret() == 190; })) << t_.log();
    EXPECT_EQ(t_.descript(), "Failed to connect to ODBC DataSource server. [ret=-1] ");
    EXPECT_TRUE(contains(t_.log(), "sqlstate=IM002")) << t_.log();
    EXPECT_EQ(t_.stop_monitor(SIGTERM), 103);
}

TEST_F(Odbcw, DriverManagerThatCannotBeLoaded) {
    std::string lib = t_.tree().path("work/nolib.so");
    t_.configure("mon", params(3, "vtqmon", "mondsn", lib), polling(0));
    EXPECT_EQ(t_.start_monitor("mon"), 190);
    EXPECT_EQ(t_.monret(), 190);
    std::string d = t_.descript();
    EXPECT_EQ(d.rfind("Can not open library. (path=" + lib + ", msg=", 0), 0u) << d;
}

TEST_F(Odbcw, StartUpRefusals) {
    // way/start not configured: the default 0 is refused
    t_.configure("mon", params(3), polling(0), "");
    auto r = t_.agent().run("mon");
    EXPECT_EQ(r.exit_code, 103);
    EXPECT_EQ(r.descript, "Invalid parameter. ");
    // two arguments: a start-up failure (190), not 103
    r = t_.agent().run("mon", {"--monitor", "-n"});
    EXPECT_EQ(r.exit_code, 190);
    // --checkpoint passes the frame and is refused by the agent
    t_.configure("mon", params(3), polling(0));
    r = t_.agent().run("mon", {"--checkpoint", "-n", "mon"});
    EXPECT_EQ(r.exit_code, 103);
    EXPECT_TRUE(contains(r.log, "unsupported command option=4"));
    // a table name that is no identifier never reaches a statement
    t_.configure("mon", params(3, "vtqmon;drop table x"), polling(0));
    auto c = command("--createtable");
    EXPECT_EQ(c.status, 190);
    EXPECT_TRUE(contains(c.output, "Invalid parameter. ")) << c.output;
}

}  // namespace
