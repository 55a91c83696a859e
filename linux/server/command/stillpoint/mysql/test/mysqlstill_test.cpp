// vtqmysqlstill against a real MariaDB. The command connects to
// 127.0.0.1:3306, so this program moves into a network namespace of its own
// (loopback up) where one server listens there, started once; the scenarios
// run in turn in one test case, since each case is a process of its own.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "vtq_testinstance.h"
#include "vtq_testproc.h"
#include "vtq_testservers.h"
#include "vtq_testtree.h"

namespace {

using vtq::test::InstallTree;
using vtq::test::MariaDbServer;
using vtq::test::SplitResult;

// Runs the installed command against one tree, to its end or in the background. It holds only a
// reference, so the tree must outlive it.
struct Runner {
    InstallTree &tree;
    std::vector<std::string> argv(const std::vector<std::string> &args) const {
        std::vector<std::string> a{tree.path("bin/vtqmysqlstill")};
        a.insert(a.end(), args.begin(), args.end());
        return a;
    }
    SplitResult operator()(const std::vector<std::string> &args) const {
        auto r = vtq::test::run_split(argv(args), {"VTQ_INSTALL_DIR=" + tree.dir()});
        EXPECT_FALSE(r.timed_out);
        return r;
    }
    // Starts a suspending run without waiting for it, since it stays up until it is resumed; its
    // output goes to files in the tree.
    void start(vtq::test::Process &p, const std::vector<std::string> &args) const {
        vtq::test::ProcessOptions o;
        o.argv = argv(args);
        o.env = {"VTQ_INSTALL_DIR=" + tree.dir()};
        o.in = "/dev/null";
        o.out = tree.path("work/suspend.out");
        o.err = tree.path("work/suspend.err");
        ASSERT_TRUE(p.start(o));
    }
    // Counts lines that hold the text, not occurrences; a log that does not exist yet counts as 0.
    size_t log_count(const std::string &text) const {
        std::ifstream in(tree.path("log/mysqlstill.log"));
        size_t n = 0;
        for (std::string l; std::getline(in, l);) n += l.find(text) != std::string::npos;
        return n;
    }
    // Waits until the log holds `text` more than `before` times.
    bool wait_log(const std::string &text, size_t before, int seconds = 60) const {
        // 60 seconds make 600 looks, 100 ms apart.
        for (int i = 0; i < seconds * 10; ++i) {
            if (log_count(text) > before) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
};

// Gives -1 when the process did not exit by itself, so a run killed by a signal cannot pass for a
// success.
int exit_code(vtq::test::Process &p) {
    int st = p.wait_status(std::chrono::seconds(120));
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(MysqlStill, ScenariosAgainstMariaDb) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (a network namespace of its own)";
    if (!MariaDbServer::missing().empty()) GTEST_SKIP() << MariaDbServer::missing();
    // Must come before the server is started, since only processes started afterwards inherit the
    // new namespace. Its loopback begins down, hence the command below.
    if (unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "cannot make a network namespace";
    ASSERT_EQ(vtq::test::shell("ip link set lo up").status, 0);
    MariaDbServer db("127.0.0.1");
    ASSERT_TRUE(db.ready()) << db.error();
    // The bkp account gets reload because the global read lock asks for that privilege. Two
    // databases whose names differ only in case serve the scenario on name matching.
    auto setup = db.sql(
        "create database sales; create database Sales; create table sales.t (id int);"
        "create user 'bkp'@'127.0.0.1' identified by 'pw1';"
        "grant reload, lock tables, select on *.* to 'bkp'@'127.0.0.1';"
        "create user if not exists 'root'@'127.0.0.1'; alter user 'root'@'127.0.0.1' identified by 'rootpw';"
        "grant all on *.* to 'root'@'127.0.0.1' with grant option; flush privileges;");
    ASSERT_EQ(setup.status, 0) << setup.output;

    InstallTree tree;
    tree.install_program("vtqmysqlstill");
    tree.write_config("<all><path>" + tree.dir() + "</path></all>");
    // Mode 0600 is needed: the command refuses a settings file that group or others can open.
    tree.write_file("etc/stillpoint.conf", "root:rootpw:\nbkp:pw1:\n", 0600);
    Runner run{tree};

    {
        SCOPED_TRACE("an INSERT waits while the database is suspended");
        // Counted before the start, because the scenarios share one log and a line from an earlier
        // one must not end the wait.
        size_t locks = run.log_count("mysql_query(lock) ok");
        vtq::test::Process s;
        run.start(s, {"-d", "sales", "-u", "bkp", "-s"});
        // The FIFOs are made before the lock is taken, so the log line, not their presence, shows
        // that the database is suspended.
        ASSERT_TRUE(run.wait_log("mysql_query(lock) ok", locks));
        std::atomic<bool> done{false};
        int insert_status = -1;
        // The INSERT blocks in the server until the unlock, so it needs a thread of its own.
        // insert_status can be a plain int because it is read only after join.
        std::thread writer([&] {
            insert_status = db.sql("insert into sales.t values (1)").status;
            done = true;
        });
        std::this_thread::sleep_for(std::chrono::seconds(2));
        EXPECT_FALSE(done.load());
        // Reads still work under the read lock, and the count of 0 shows that the INSERT has not
        // taken effect.
        EXPECT_NE(db.sql("select count(*) from sales.t").output.find("\n0"), std::string::npos);
        // Returns only after the peer has reported its unlock, so the join below can finish.
        auto r = run({"-d", "sales", "-r"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "Command succeeded.\n");
        writer.join();
        EXPECT_EQ(insert_status, 0);
        EXPECT_EQ(exit_code(s), 0);
        EXPECT_NE(db.sql("select count(*) from sales.t").output.find("\n1"), std::string::npos);
        // Only the MariaDB library is there: the first attempt is logged.
        EXPECT_GE(run.log_count("dlopen(libmysqlclient.so) error"), 1u);
    }
    {
        SCOPED_TRACE("without -u as root; options in any case");
        size_t locks = run.log_count("mysql_query(lock) ok");
        vtq::test::Process s;
        run.start(s, {"-s", "-d", "sales"});
        ASSERT_TRUE(run.wait_log("mysql_query(lock) ok", locks));
        EXPECT_EQ(run({"-D", "sales", "-R"}).status, 0);
        EXPECT_EQ(exit_code(s), 0);
    }
    {
        SCOPED_TRACE("names keep their case: Sales and sales do not meet");
        size_t locks = run.log_count("mysql_query(lock) ok");
        vtq::test::Process s;
        run.start(s, {"-d", "Sales", "-s"});
        ASSERT_TRUE(run.wait_log("mysql_query(lock) ok", locks));
        // No FIFOs exist for "sales", so check_pipes fails and the run ends with 99. The suspended
        // "Sales" run is untouched and the next call resumes it.
        EXPECT_EQ(run({"-d", "sales", "-r"}).status, 99);
        EXPECT_EQ(run({"-d", "Sales", "-r"}).status, 0);
        EXPECT_EQ(exit_code(s), 0);
    }
    {
        SCOPED_TRACE("refusals before the database");
        // The first case finds no settings line for its user. The second and fourth make 5 and 7
        // words with the program name and fail the count; the third has a valid 6 and fails
        // because -r takes no -u.
        struct Case {
            std::vector<std::string> args;
            int status;
            std::string err;
        } cases[] = {
            {{"-d", "sales", "-u", "nobody", "-s"}, 4, "Username or password is not correct.\n"},
            {{"-d", "sales", "-s", "-r"}, 2, "Invalid option.\n"},
            {{"-d", "sales", "-u", "admin", "-r"}, 2, "Invalid option.\n"},
            {{"-d", "sales", "-s", "x", "-u", "admin"}, 2, "Invalid option.\n"},
        };
        for (const auto &c : cases) {
            auto r = run(c.args);
            EXPECT_EQ(r.status, c.status) << c.args.size();
            EXPECT_EQ(r.err, c.err);
        }
        // Each run reads the settings file afresh, so rewriting it is enough to change the
        // password used.
        tree.write_file("etc/stillpoint.conf", "bkp:wrong:\n", 0600);
        auto r = run({"-d", "sales", "-u", "bkp", "-s"});
        EXPECT_EQ(r.status, 3);  // a wrong password is a failed connect
        EXPECT_EQ(r.err, "Cannot connect to database.\n");
        // The only line is a comment, so the default user root has no entry and the run ends with
        // 4 before any connect.
        tree.write_file("etc/stillpoint.conf", "# none\n", 0600);
        r = run({"-d", "sales", "-s"});
        EXPECT_EQ(r.status, 4);
    }
}

}  // namespace
