// vtq_sqlserverw as the monitor service meets it: a real install tree and
// resource table; a driver manager of the tests' own with scripted answers
// for SQL Server's states and codes, UTF-16 diagnostics and a statement that
// must be cancelled; and the real unixODBC driver manager with the MariaDB
// ODBC driver against a MariaDB server that the test helpers start, for the
// connection string and the database-state level against a fixture table.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "vtq_testresident.h"
#include "vtq_testservers.h"
#include "vtqmci.h"
#include "vtq_testsignal.h"

namespace {

using agenttest::contains;
using agenttest::count_of;
using agenttest::ResidentTree;

struct Settings {
    std::string lib = VTQ_FAKEODBC_PATH;
    std::string user = "sa";
    std::string password = "secret";
    std::string dbname = "mondb";
    std::string server = "srv1";
    std::string table = "vtqmon";
    std::string driver = "ODBC Driver 18 for SQL Server";
    std::string from = "UTF-8";
    std::string to = "UTF-8";
    int level = 3;
    int timeout = 30;
    int interval = 1;
    int reconfirmation = 0;
    std::string extra;  // more elements of the monitor
};

std::string xml_escape(const std::string &s) {
    std::string o;
    for (char c : s) {
        if (c == '&') o += "&amp;";
        else if (c == '<') o += "&lt;";
        else if (c == '>') o += "&gt;";
        else o += c;
    }
    return o;
}

class Sqlserverw : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the agent insists on root; run the tests as root";
        ASSERT_TRUE(t_.agent().ok());
        script_ = t_.tree().path("work/fake.script");
        record_ = t_.tree().path("work/fake.record");
        setenv("VTQ_FAKEODBC", script_.c_str(), 1);
        setenv("VTQ_FAKEODBC_LOG", record_.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("VTQ_FAKEODBC");
        unsetenv("VTQ_FAKEODBC_LOG");
    }

    void configure(const Settings &s) {
        std::string params = "<libraryfullpath>" + s.lib + "</libraryfullpath><username>" + xml_escape(s.user) +
                             "</username><password>" + xml_escape(s.password) + "</password><dbname>" +
                             xml_escape(s.dbname) + "</dbname><servername>" + xml_escape(s.server) +
                             "</servername><table>" + s.table + "</table><odbcdriver>" + xml_escape(s.driver) +
                             "</odbcdriver><messagecodefrom>" + s.from + "</messagecodefrom><messagecodeto>" + s.to +
                             "</messagecodeto><monitorlevel>" + std::to_string(s.level) + "</monitorlevel>";
        std::string polling = "<timeout>" + std::to_string(s.timeout) + "</timeout><interval>" +
                              std::to_string(s.interval) + "</interval><reconfirmation>" +
                              std::to_string(s.reconfirmation) + "</reconfirmation>";
        t_.configure("mon", params, polling, "<way><start>1</start></way>" + s.extra);
    }
    void script(const std::string &text) { t_.tree().write_file("work/fake.script", text); }
    std::string recorded() const { return t_.tree().read_file("work/fake.record"); }

    ResidentTree t_{"sqlserverw", "vtq_sqlserverw"};
    std::string script_, record_;
};

TEST_F(Sqlserverw, ConnectionFailuresAreClassified) {
    struct Case {
        std::string diags;
        int result;  // the check's code (the monitor process's exit code)
        int written; // in the resource table
    };
    const Case cases[] = {
        {"diag=28000|18456|Login failed for user 'sa'.\n", 106, 190},
        {"diag=28000|18456|Login failed for user 'sa'.\ndiag=01000|0|Changed database context.\n", 5, 5},
        {"diag=01000|0|General warning\n", 103, 190},
        {"diag=IM002|0|Data source name not found\n", 5, 5},
        {"diag=08001|10061|TCP Provider: connection refused\n", 5, 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.diags);
        Settings s;
        configure(s);
        script("connect=fail\n" + c.diags);
        unlink(t_.tree().path("log/vtq_sqlserverw.mon.err").c_str());
        ASSERT_EQ(t_.start_monitor("mon"), 0);
        ASSERT_TRUE(ResidentTree::wait_for([&] { return t_.monret() == c.written; })) << t_.log();
        EXPECT_EQ(t_.descript(), "Failed to connect to SQL Server server. [ret=-1] ");
        EXPECT_EQ(t_.stop_monitor(SIGTERM), c.result);
        vtqipc_rm_add_mon("sqlserverw", "mon");
        shmrm_setmonret("sqlserverw", "mon", -1);
    }
}

TEST_F(Sqlserverw, ConnectionStringQuotesValuesAndHidesThePassword) {
    Settings s;
    s.password = "p;w}d=x";
    s.dbname = "d'b";
    s.server = "srv}1";
    s.level = 2;
    configure(s);
    script("value=0\n");
    ASSERT_EQ(t_.start_monitor("mon"), 0);
    ASSERT_TRUE(ResidentTree::wait_for([&] { return t_.descript() == "Success. "; })) << t_.log();
    EXPECT_EQ(t_.stop_monitor(SIGTERM), 0);
    std::string rec = recorded();
    EXPECT_TRUE(contains(rec, "connect DRIVER={ODBC Driver 18 for SQL Server};SERVER={srv}}1};UID=sa;PWD={p;w}}d=x};"
                              "DATABASE=d'b;APP=vtq_sqlserverw;LANGUAGE=us_english\n"))
        << rec;
    // the database name is a literal with its quote doubled
    EXPECT_TRUE(contains(rec, "exec select state from sys.databases where name='d''b'\n")) << rec;
    std::string log = t_.log();
    EXPECT_TRUE(contains(log, "PWD=*****;DATABASE=d'b")) << log;
    EXPECT_FALSE(contains(log, "p;w}d=x"));
}

TEST_F(Sqlserverw, StoredPasswordIsUnpackedForAnyEncrypwdButZero) {
    ASSERT_EQ(mci_make_key(), 0);
    char stored[MCI_STORED_MAX];
    ASSERT_EQ(mci_pack_pwd("pl4in", stored, sizeof stored), 0);
    struct Case {
        std::string encrypwd;  // element, "" for none
        std::string password;
        std::string sent;
    } cases[] = {
        {"<encrypwd>2</encrypwd>", stored, "PWD=pl4in;"},
        {"<encrypwd>0</encrypwd>", "asis", "PWD=asis;"},
        {"", "asis2", "PWD=asis2;"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.encrypwd);
        Settings s;
        s.password = c.password;
        configure(s);
        // encrypwd sits beside the password
        std::string conf = t_.tree().read_file("etc/vtq.conf");
        size_t at = conf.find("</password>");
        ASSERT_NE(at, std::string::npos);
        conf.insert(at + 11, c.encrypwd);
        t_.tree().write_file("etc/vtq.conf", conf);
        script("");
        unlink(record_.c_str());
        auto r = vtq::test::run_program({t_.agent().program(), "--deletetable", "-n", "mon"});
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_TRUE(contains(recorded(), c.sent)) << recorded();
    }
    // a stored text that does not belong to the key: a settings failure
    Settings s;
    s.password = "vtqmci1:AAAA";
    configure(s);
    std::string conf = t_.tree().read_file("etc/vtq.conf");
    conf.insert(conf.find("</password>") + 11, "<encrypwd>1</encrypwd>");
    t_.tree().write_file("etc/vtq.conf", conf);
    auto r = vtq::test::run_program({t_.agent().program(), "--createtable", "-n", "mon"});
    EXPECT_EQ(r.status, 190);
    EXPECT_TRUE(contains(r.output, "Get config information error. [ret=")) << r.output;
}

TEST_F(Sqlserverw, DatabaseStateOtherThanZeroIsAWrongAnswer) {
    Settings s;
    s.level = 2;
    configure(s);
    script("value=6\n");
    ASSERT_EQ(t_.start_monitor("mon"), 0);
    ASSERT_TRUE(ResidentTree::wait_for([&] { return t_.monret() == 8; })) << t_.log();
    EXPECT_EQ(t_.descript(), "Failed to access with SQL Server. ");
    EXPECT_TRUE(contains(t_.log(), "database status is invalid.(state=6)"));
    EXPECT_EQ(count_of(t_.events(), "Failed to access with SQL Server."), 1);
    EXPECT_EQ(t_.stop_monitor(SIGTERM), 8);
}

TEST_F(Sqlserverw, Utf16DiagnosticsArriveInUtf8) {
    Settings s;
    s.from = "UTF-16LE";
    s.to = "UTF-8";
    configure(s);
    script("connect=fail\nwide=1\ndiag=42000|4060|Impossible d'ouvrir la base « mondb » demandée.\n");
    ASSERT_EQ(t_.start_monitor("mon"), 0);
    ASSERT_TRUE(ResidentTree::wait_for([&] { return t_.monret() == 5; })) << t_.log();
    std::string log = t_.log();
    EXPECT_TRUE(contains(log, "sqlstate=42000, native error=4060, message=Impossible d'ouvrir la base « mondb » "
                              "demandée."))
        << log;
    EXPECT_TRUE(contains(t_.events(), "Impossible d'ouvrir la base « mondb » demandée.")) << t_.events();
    EXPECT_EQ(t_.tree().read_file("log/vtq_sqlserverw.mon.err"), "42000:4060|0");
    EXPECT_EQ(t_.stop_monitor(SIGTERM), 5);
}

TEST_F(Sqlserverw, SlowStatementIsCancelledAndReportedAsTimeout) {
    Settings s;
    s.timeout = 2;
    s.reconfirmation = 1;
    configure(s);
    script("slow=count(*)\n");
    ASSERT_EQ(t_.start_monitor("mon"), 0);
    // two time-outs in a row (reconfirmation 1): the first restarts the check
    // thread, the second is reported
    ASSERT_TRUE(ResidentTree::wait_for([&] { return t_.monret() == 200; }, 120)) << t_.log();
    EXPECT_EQ(t_.descript(), "Detected timeout error. ");
    EXPECT_EQ(count_of(recorded(), "cancel\n"), 2) << recorded();
    EXPECT_EQ(count_of(t_.log(), "timeout check error time="), 2);
    EXPECT_TRUE(contains(t_.tree().read_file("perf/cluster/monitor/sqlserverw.cur"), "\"Timeout\",\"200\""));
    EXPECT_EQ(t_.stop_monitor(SIGTERM), 200) << t_.tree().read_file("work/agent.out");
}

TEST_F(Sqlserverw, TimeoutWithoutReconfirmationIsReportedAtOnce) {
    // the cluster's time-out ratio multiplies the time-out: 1 s x 3
    ASSERT_EQ(shmcm_attach(), 0);
    ASSERT_EQ(vtqipc_cm_set_ratio(3, 0, 0), 0);
    shmcm_detach();
    Settings s;
    s.timeout = 1;
    s.reconfirmation = 5;
    s.extra = "<emergency><timeout><notreconfirmation><set>1</set><use>1</use></notreconfirmation></timeout>"
              "</emergency>";
    configure(s);
    script("slow=count(*)\n");
    ASSERT_EQ(t_.start_monitor("mon"), 0);
    ASSERT_TRUE(ResidentTree::wait_for([&] { return t_.monret() == 200; }, 120)) << t_.log();
    EXPECT_TRUE(contains(t_.log(), "timeout error without re-confirmation"));
    EXPECT_EQ(count_of(recorded(), "cancel\n"), 1);
    std::string log = t_.log();
    size_t at = log.find("timeout check error time=");
    ASSERT_NE(at, std::string::npos);
    EXPECT_GT(std::stod(log.substr(at + 25)), 3.0) << log.substr(at, 60);
    EXPECT_EQ(t_.stop_monitor(SIGTERM), 200) << t_.tree().read_file("work/agent.out");
}

TEST_F(Sqlserverw, DelayWarningSendsTheEvent) {
    Settings s;
    s.timeout = 20;
    s.interval = 30;
    configure(s);
    t_.tree().write_config(
        "<cluster><delaywarn><monitor>5</monitor></delaywarn></cluster><monitor><sqlserverw name=\"mon\"><relation>"
        "<name>grp1</name></relation><way><start>1</start></way><polling><timeout>20</timeout><interval>30</interval>"
        "<reconfirmation>0</reconfirmation></polling><parameters><libraryfullpath>" VTQ_FAKEODBC_PATH
        "</libraryfullpath><username>sa</username><password>x</password><dbname>mondb</dbname><servername>s"
        "</servername><table>vtqmon</table><odbcdriver>d</odbcdriver><messagecodefrom>UTF-8</messagecodefrom>"
        "<messagecodeto>UTF-8</messagecodeto><monitorlevel>3</monitorlevel></parameters></sqlserverw></monitor>");
    script("delay_ms=2500\n");  // above 5 % of 20 s, far below 20 s
    ASSERT_EQ(t_.start_monitor("mon"), 0);
    ASSERT_TRUE(ResidentTree::wait_for([&] { return t_.descript() == "Success. "; })) << t_.log();
    ASSERT_TRUE(ResidentTree::wait_for([&] { return contains(t_.events(), "Monitor mon is slow (time-out 20000 ms"); }))
        << t_.events();
    EXPECT_TRUE(contains(t_.log(), "Reached 5 percent of the timeout."));
    EXPECT_TRUE(contains(t_.log(), "timeout: 20, Progress time: "));
    // SIGUSR1 first: the SIGTERM after it is not handled
    vtq::test::signal_child(t_.monitor_pid(), SIGUSR1);
    usleep(100000);
    EXPECT_EQ(t_.stop_monitor(SIGTERM), 0);
    EXPECT_TRUE(contains(t_.log(), "accept SIGUSR1 signal(10)"));
    EXPECT_FALSE(contains(t_.log(), "accept SIGTERM signal"));
    EXPECT_FALSE(std::filesystem::exists(t_.tree().path("log/mon_detail.err")));  // only SIGTERM asks for it
}

// SIGUSR1 and SIGTERM sent one right after the other, while the monitor runs
// (its check thread alive) or while it is stopped, so that both are pending
// together when it goes on: the first one is handled, the second not.
TEST_F(Sqlserverw, OnlyTheFirstOfTwoStopSignalsAtOnceIsHandled) {
    for (bool pending_together : {false, true}) {
        SCOPED_TRACE(pending_together ? "both pending together" : "sent at once");
        Settings s;
        configure(s);
        script("");
        const std::string before = t_.log();
        ASSERT_EQ(t_.start_monitor("mon"), 0);
        ASSERT_TRUE(ResidentTree::wait_for([&] { return t_.descript() == "Success. "; })) << t_.log();
        pid_t pid = t_.monitor_pid();
        ASSERT_TRUE(vtq::test::signal_child_twice(pid, SIGUSR1, SIGTERM, pending_together));
        EXPECT_EQ(t_.wait_monitor_exit(60), 0);
        const std::string run = t_.log().substr(before.size());
        EXPECT_TRUE(contains(run, "accept SIGUSR1 signal(10)")) << run;
        EXPECT_FALSE(contains(run, "accept SIGTERM signal")) << run;
        EXPECT_FALSE(std::filesystem::exists(t_.tree().path("log/mon_detail.err")));  // only SIGTERM asks for it
        vtqipc_rm_add_mon("sqlserverw", "mon");
    }
}

// Only the main thread of the monitor process takes SIGUSR1 and SIGTERM:
// the check thread blocks both, the first one and the one the control loop
// starts again after a check time-out. Otherwise, with the two pending
// together, the check thread could take one while the main thread takes the
// other, and the second sent could win.
TEST_F(Sqlserverw, OnlyTheMainThreadTakesTheStopSignals) {
    for (bool restarted : {false, true}) {
        SCOPED_TRACE(restarted ? "check thread started again after a time-out" : "first check thread");
        Settings s;
        if (restarted) {
            s.timeout = 2;
            s.reconfirmation = 5;  // the time-outs are not reported: the thread is started again
        }
        configure(s);
        script(restarted ? "slow=count(*)\n" : "");
        ASSERT_EQ(t_.start_monitor("mon"), 0);
        pid_t first = 0;
        ASSERT_TRUE(ResidentTree::wait_for([&] {
            auto others = t_.other_threads();
            if (!others.empty()) first = others[0].tid;
            return first != 0;
        })) << t_.log();
        if (restarted) {
            // a check thread other than the first one: the first was cancelled
            ASSERT_TRUE(ResidentTree::wait_for([&] {
                for (const auto &m : t_.other_threads())
                    if (m.tid != first) return contains(t_.log(), "timeout check error time=");
                return false;
            }, 120)) << t_.log();
        } else {
            ASSERT_TRUE(ResidentTree::wait_for([&] { return t_.descript() == "Success. "; })) << t_.log();
        }
        EXPECT_EQ(t_.stop_signal_faults(), "");
        EXPECT_GE(t_.stop_monitor(SIGTERM), 0) << t_.log();
        vtqipc_rm_add_mon("sqlserverw", "mon");
    }
}

TEST_F(Sqlserverw, HandOffWaitsForItsOwnChild) {
    Settings s;
    configure(s);
    script("");
    // a pid left in the table by an earlier run
    pid_t stale = getpid();
    ASSERT_EQ(shmrm_setmonpid("sqlserverw", "mon", stale), 0);
    ASSERT_EQ(t_.start_monitor("mon"), 0);
    EXPECT_NE(t_.monitor_pid(), stale);
    EXPECT_TRUE(vtq::test::pid_exists(t_.monitor_pid()));
    EXPECT_TRUE(contains(t_.log(), "child process found as PID=" + std::to_string(t_.monitor_pid()) + "."));
    EXPECT_EQ(t_.stop_monitor(SIGTERM), 0);
}

TEST_F(Sqlserverw, MariaDbDatabaseStateThroughTheRealDriverManager) {
    const char *dm = "/usr/lib/x86_64-linux-gnu/libodbc.so.2";
    const char *drv = "/usr/lib/x86_64-linux-gnu/odbc/libmaodbc.so";
    if (!std::filesystem::exists(dm) || !std::filesystem::exists(drv))
        GTEST_SKIP() << "unixODBC or the MariaDB ODBC driver is not installed (unixodbc, odbc-mariadb)";
    if (auto why = vtq::test::MariaDbServer::missing(); !why.empty()) GTEST_SKIP() << why;
    t_.no_leak_check_for_agent();
    auto &db = vtq::test::MariaDbServer::shared();
    ASSERT_TRUE(db.ready()) << db.error();
    auto r = db.sql("create database mondb; create user 'mon'@'%' identified by 'p;w}d'; "
                    "create user 'mon'@'localhost' identified by 'p;w}d'; grant all on *.* to 'mon'@'%'; "
                    "grant all on *.* to 'mon'@'localhost'; "
                    "create table sys.databases (name varchar(128), state int); "
                    "insert into sys.databases values ('mondb', 0), ('other', 6);");
    ASSERT_EQ(r.status, 0) << r.output;
    t_.tree().write_file("etc/odbc/odbcinst.ini", std::string("[MariaDB]\nDriver=") + drv + "\n");
    setenv("ODBCSYSINI", t_.tree().path("etc/odbc").c_str(), 1);
    Settings s;
    s.lib = dm;
    s.user = "mon";
    s.password = "p;w}d";  // works only when brace-quoted
    s.server = db.address();
    s.driver = "MariaDB";
    s.level = 2;
    s.reconfirmation = 1;
    configure(s);
    ASSERT_EQ(t_.start_monitor("mon"), 0);
    EXPECT_TRUE(ResidentTree::wait_for([&] { return t_.descript() == "Success. "; })) << t_.log();
    EXPECT_EQ(t_.monret(), 0);
    // the database goes bad: two checks in a row see it, then it is reported
    ASSERT_EQ(db.sql("update sys.databases set state = 1 where name = 'mondb'").status, 0);
    EXPECT_TRUE(ResidentTree::wait_for([&] { return t_.monret() == 8; })) << t_.log();
    EXPECT_EQ(t_.descript(), "Failed to access with SQL Server. ");
    EXPECT_EQ(t_.stop_monitor(SIGTERM), 8);

    // a wrong password: MariaDB's 28000:1045 is no SQL Server login failure
    s.password = "wrong";
    configure(s);
    ASSERT_EQ(t_.start_monitor("mon"), 0);
    EXPECT_TRUE(ResidentTree::wait_for([&] { return t_.monret() == 5; })) << t_.log();
    EXPECT_TRUE(contains(t_.log(), "sqlstate=28000, native error=1045")) << t_.log();
    EXPECT_EQ(t_.stop_monitor(SIGTERM), 5);
    unsetenv("ODBCSYSINI");
}

}  // namespace
