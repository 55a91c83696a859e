// The cloud-resource common code over the real configuration, IPC and log
// libraries: start-up, the row reader, the status text in the resource
// table, the process check and the connect probe.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "rsccmn.h"
#include "tracersc.h"
#include "vtq_testhelp.h"
#include "vtq_testlog.h"
#include "vtq_testsignal.h"
#include "vtq_testtree.h"

namespace {

using vtq::test::InstallTree;

// Writable arrays that kOpt points at; every start in this program passes the same kOpt, so both
// fixtures start module "lbpp" with the same level and size paths.
char kType[] = "lbpp";
char kLevelPath[] = "/root/lbpp/log/level";
char kSizePath[] = "/root/lbpp/log/size";
RSCCMN_OPT kOpt{kType, kLevelPath, kSizePath};

// Runs the tree's own bin/vtqshm as a separate process, with VTQ_INSTALL_DIR pointing at the tree.
// Trailing newlines are stripped so callers can compare the whole output with a bare value; empty
// output stays empty. The exit status is stored only when the caller passes a pointer.
std::string shm(const InstallTree &tree, const std::vector<std::string> &args, int *status = nullptr) {
    std::vector<std::string> argv{tree.path("bin/vtqshm")};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = vtq::test::run_program(argv, {"VTQ_INSTALL_DIR=" + tree.dir()});
    if (status != nullptr) *status = r.status;
    std::string out = r.output;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// Any failure of stat counts as absent, not only a missing file.
bool exists(const std::string &p) {
    struct stat st {};
    return stat(p.c_str(), &st) == 0;
}

// Start-up runs once per process: each case runs in a fresh copy of this
// test program (the death test's "threadsafe" style re-executes it), in a
// tree of its own that the case removes before it ends.
class RsccmnStart : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Ends the re-executed process without running destructors or exit handlers, so the tree, which is
// never deleted, has to be removed by hand first. The exit code is the only result the parent
// sees: 0 when every check held, 1 otherwise.
[[noreturn]] void finish(InstallTree *tree, bool ok) {
    std::filesystem::remove_all(tree->dir());
    std::_Exit(ok ? 0 : 1);
}

TEST_F(RsccmnStart, NonRootGetsTwoAndWritesNoLog) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
    EXPECT_EXIT(
        {
            auto *tree = new InstallTree;
            tree->write_config("<all><path>" + tree->dir() + "</path></all>");
            tree->write_policy("lbpp", "<lbpp><log><level>32</level></log></lbpp>");
            bool ok = setresuid(65534, 65534, 0) == 0;
            ok = ok && rsccmn_init(&kOpt) == 2;
            ok = ok && !exists(tree->path("log/lbpp.log")) && rsccmn_get_installpath() == nullptr;
            ok = ok && setresuid(0, 0, 0) == 0;
            finish(tree, ok);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(RsccmnStart, LogDefaultsWhenPolicyLacksThem) {
    EXPECT_EXIT(
        {
            auto *tree = new InstallTree;
            tree->write_config("<all><path>" + tree->dir() + "</path></all>");
            // No level: 4 (details dropped); an unreadable size: 1000000.
            tree->write_policy("lbpp", "<lbpp><log><size>many</size></log></lbpp>");
            bool ok = rsccmn_init(&kOpt) == 0;
            trace(8, "f", 1, "fn", "detail");
            trace(4, "f", 1, "fn", "info");
            ok = ok && rsccmn_init(nullptr) == 0;  // started: returns at once
            auto texts = vtq::test::log_texts(*tree, "lbpp");
            ok = ok && !vtq::test::has_text(texts, "detail") && vtq::test::has_text(texts, "info");
            ok = ok && std::string(rsccmn_get_installpath()) == tree->dir();
            rsccmn_term();
            finish(tree, ok);
        },
        ::testing::ExitedWithCode(0), "");
}

// One started module for the rest, over a tree with a resource table.
class Rsccmn : public ::testing::Test {
protected:
    // Order matters: the tool must be in the tree before shm can run it, group g1 must exist
    // before r1 and r2 are added to it, and configuration and policy must be written before
    // rsccmn_init reads them. The cases then share this one start and one table.
    static void SetUpTestSuite() {
        tree_ = new InstallTree;
        tree_->install_program("vtqshm");
        for (auto args : std::vector<std::vector<std::string>>{{"create"},
                                                               {"add", "group", "g1"},
                                                               {"add", "rsc", "g1", "lbpp", "r1"},
                                                               {"add", "rsc", "g1", "lbpp", "r2"},
                                                               {"add", "mon", "lbpp", "m1"}}) {
            // Starts at -1 so that a status that was never stored cannot pass for success.
            int st = -1;
            std::string out = shm(*tree_, args, &st);
            ASSERT_EQ(st, 0) << out;
        }
        // The values feed RowReader: port is a good string, timeout is not a number, name has ten
        // characters for a five-byte field, and backlog is left out.
        tree_->write_config("<all><path>" + tree_->dir() + "</path></all>"
                            "<resource><lbpp name=\"r1\"><parameters><port>4711</port><timeout>x</timeout>"
                            "<name>abcdefghij</name></parameters></lbpp></resource>");
        // Level 32 keeps the detail lines that RowReader looks for in the log.
        tree_->write_policy("lbpp", "<lbpp><log><level>32</level><size>1000000</size></log></lbpp>");
        ASSERT_EQ(rsccmn_init(&kOpt), 0);
    }
    static void TearDownTestSuite() {
        // Releases the one attach that StatusText leaves open. The table is removed afterwards,
        // and before the tree is deleted, because the tool that removes it lives in that tree.
        rsccmn_shmrm_detach();
        rsccmn_term();
        shm(*tree_, {"remove"});
        delete tree_;
    }
    // Reads the text through the tool's own process, so a match proves that it reached the shared
    // table and not just the module's memory.
    static std::string descript(const std::string &kind, const std::string &name) {
        return shm(*tree_, {"get", kind, name, "descript"});
    }
    static InstallTree *tree_;
};
InstallTree *Rsccmn::tree_ = nullptr;

// Declared first: the status text starts empty only before anything set it.
TEST_F(Rsccmn, StatusText) {
    EXPECT_EQ(rsccmn_shmrm_sprintf("Lost %s", "text"), 0) << "not attached: dropped";
    rsccmn_shmrm_setdescript("r1", "g1");  // not attached: nothing
    ASSERT_EQ(rsccmn_shmrm_attach(), 0);
    rsccmn_shmrm_setdescript("r1", "g1");
    EXPECT_EQ(descript("rsc", "r1"), "Success.") << "the text set before the attach was lost";

    // The answer is the length of the whole text, 200, while the table keeps only the first 127
    // characters.
    const std::string long_text(200, 'q');
    EXPECT_EQ(rsccmn_shmrm_sprintf("%s", long_text.c_str()), 200);
    rsccmn_shmrm_setdescript("r1", "g1");
    EXPECT_EQ(descript("rsc", "r1"), long_text.substr(0, 127));

    // The argument holds conversion signs on purpose. The finished text must be copied as data,
    // because a second pass through a formatter would try to expand its "%d%s".
    rsccmn_shmrm_sprintf("Port %s is closed.", "%d%s");
    rsccmn_shmrm_setdescript("", "g1");
    rsccmn_shmrm_setdescript(nullptr, "g1");
    EXPECT_EQ(descript("rsc", "r1"), long_text.substr(0, 127)) << "no name: nothing written";
    // With nullptr in place of the group, the text lands in monitor m1; the calls with "g1" reach
    // resources.
    rsccmn_shmrm_setdescript("m1", nullptr);
    EXPECT_EQ(descript("mon", "m1"), "Port %d%s is closed.");
    // Writing the text does not use it up, so the same text can go to a second entry.
    rsccmn_shmrm_setdescript("r2", "g1");
    EXPECT_EQ(descript("rsc", "r2"), "Port %d%s is closed.") << "the last text stays";

    // The count goes from 1 to 2 and back to 1. That last attach stays open at the end of the
    // case, and TearDownTestSuite gives it back.
    EXPECT_EQ(rsccmn_shmrm_attach(), 0);  // counted: one detach leaves it attached
    EXPECT_EQ(rsccmn_shmrm_detach(), 0);
    rsccmn_shmrm_sprintf("still attached");
    rsccmn_shmrm_setdescript("r2", "g1");
    EXPECT_EQ(descript("rsc", "r2"), "still attached");
}

TEST_F(Rsccmn, RowReader) {
    // The attach is needed for the failure text: without it the status set by the failing read
    // would be dropped and the descript check below would see an old text.
    ASSERT_EQ(rsccmn_shmrm_attach(), 0);
    char port[32] = "unset";
    // Five bytes hold four characters and the NUL, so the default "dflt-longer-than-the-field"
    // arrives as "dflt".
    char name[5] = "";
    // The integers start at values that are neither configured nor defaults, so an untouched field
    // can be told from a filled one.
    int timeout = -1;
    int backlog = -1;
    int after = -7;
    char dflt_name[] = "dflt-longer-than-the-field";
    int dflt_timeout = 30;
    int dflt_backlog = 20;
    char rsc[] = "r1";
    // The "%s" is filled from the row's name argument, giving
    // "/root/resource/lbpp@r1/parameters/port"; p_missing has no "%s" and its row passes nullptr
    // there.
    char p_port[] = "/root/resource/lbpp@%s/parameters/port";
    char p_name[] = "/root/resource/lbpp@%s/parameters/name";
    char p_timeout[] = "/root/resource/lbpp@%s/parameters/timeout";
    char p_backlog[] = "/root/resource/lbpp@%s/parameters/backlog";
    char p_missing[] = "/root/resource/lbpp/act/timeout";
    // In each row the target and its size come first, then 0 for a string or 1 for an integer, the
    // path, the name for its "%s" and the default. A null default makes the value required, except
    // that the port row never needs one because its value is present.
    RSCCMN_GETCONFIG_PARAM rows[] = {
        {port, sizeof port, 0, p_port, rsc, nullptr, nullptr},
        // "abcdefghij" does not fit 5 bytes: the default is taken, cut to the field
        {name, sizeof name, 0, p_name, rsc, dflt_name, nullptr},
        // not a number: the default
        {&timeout, 4, 1, p_timeout, rsc, &dflt_timeout, nullptr},
        // absent: the default
        {&backlog, 4, 1, p_backlog, rsc, &dflt_backlog, nullptr},
        // required and absent: stops here
        {&after, 4, 1, p_missing, nullptr, nullptr, nullptr},
        {&after, 4, 1, p_backlog, rsc, &dflt_backlog, nullptr},
    };
    rsccmn_shmrm_sprintf("before");
    // The fifth row fails, so the sixth never runs; had it run, after would hold the backlog
    // default 20 instead of -7. Rows filled before the failure keep their values.
    EXPECT_EQ(rsccmn_xml_get_config(kType, rows, 6), 99);
    EXPECT_STREQ(port, "4711");
    EXPECT_STREQ(name, "dflt");
    EXPECT_EQ(timeout, 30);
    EXPECT_EQ(backlog, 20);
    EXPECT_EQ(after, -7) << "rows after the failing one are not read";
    // The failed read replaced "before" with a text of its own that carries the result 99.
    rsccmn_shmrm_setdescript("r1", "g1");
    EXPECT_EQ(descript("rsc", "r1"), "Internal error. (status=99)");

    auto texts = vtq::test::log_texts(*tree_, "lbpp");
    EXPECT_TRUE(vtq::test::has_text(texts, "xmllib_get_value(/root/resource/lbpp/act/timeout, 1) failed. (ret=4)"));
    // An integer is logged with the value finally used, here the default 30 and not the configured
    // "x"; a string row logs its path alone.
    EXPECT_TRUE(vtq::test::has_text(texts, "  /root/resource/lbpp@r1/parameters/timeout : 30"));
    EXPECT_TRUE(vtq::test::has_text(texts, "  /root/resource/lbpp@r1/parameters/port"));
    for (const auto &t : texts) EXPECT_EQ(t.find("4711"), std::string::npos) << "string values stay out: " << t;

    // A count of 4 ends before the required row, which shows that the failure came from that row
    // and not from the defaults taken earlier.
    EXPECT_EQ(rsccmn_xml_get_config(kType, rows, 4), 0) << "the rows before it alone succeed";
    EXPECT_EQ(rsccmn_xml_get_config(nullptr, rows, 4), 99);
    EXPECT_EQ(rsccmn_xml_get_config(kType, nullptr, 4), 99);
    EXPECT_EQ(rsccmn_shmrm_detach(), 0);
}

// Waits until the pid runs the command line (arguments joined by blanks).
bool wait_cmdline(pid_t pid, const std::string &cmd) {
    for (int i = 0; i < 500; ++i) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
        std::string all((std::istreambuf_iterator<char>(in)), {});
        // The kernel ends each argument with a NUL: "/bin/sleep\0" and "30\0" become "/bin/sleep
        // 30" once the last NUL is dropped and the inner one turned into a blank.
        if (!all.empty() && all.back() == '\0') all.pop_back();
        for (auto &c : all)
            if (c == '\0') c = ' ';
        if (all == cmd) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A child that has ended but is not reaped yet.
pid_t zombie() {
    // The parent does not wait here, since reaping would remove the process entry; the caller must
    // call waitpid later. The pid is returned even if the state never showed within the polling
    // time.
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    for (int i = 0; i < 500; ++i) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string all;
        std::getline(in, all);
        // The program name stands in parentheses and may itself contain blanks or ')', so the
        // search starts from the end. In "123 (x) Z" the last ')' is at 6 and the state letter at
        // 8.
        size_t p = all.rfind(')');
        if (p != std::string::npos && p + 2 < all.size() && all[p + 2] == 'Z') break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pid;
}

TEST_F(Rsccmn, ProcessCheck) {
    pid_t sleeper = fork();
    ASSERT_GE(sleeper, 0);
    if (sleeper == 0) {
        execl("/bin/sleep", "/bin/sleep", "30", static_cast<char *>(nullptr));
        // Reached only if exec fails; _exit keeps the child from running on through the rest of
        // the tests.
        _exit(127);
    }
    std::string sleeper_cmd = "/bin/sleep 30";
    ASSERT_TRUE(wait_cmdline(sleeper, sleeper_cmd));
    pid_t z = zombie();
    ASSERT_GT(z, 0);
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    // Reaping removes the process entry, which is what separates this pid from the zombie's.
    waitpid(gone, nullptr, 0);

    struct Case {
        const char *what;
        pid_t pid;
        std::string cmd;
        int status;
    };
    // Status 1 means the pid runs exactly this command line, 2 that the pid exists but does not
    // match, 0 that there is no such process. The line with " -x" added checks that a matching
    // beginning is not enough.
    const Case cases[] = {
        {"ours", sleeper, sleeper_cmd, 1},
        {"another command line", sleeper, "/bin/sleep 31", 2},
        {"a longer expected line", sleeper, sleeper_cmd + " -x", 2},
        {"zombie", z, sleeper_cmd, 2},
        {"gone", gone, sleeper_cmd, 0},
    };
    for (const auto &c : cases) {
        int status = -1;
        // The call itself answers 0 in every case, also for a missing process; the finding is only
        // in status.
        EXPECT_EQ(rsccmn_exists_process(c.pid, c.cmd.c_str(), 1024, &status), 0) << c.what;
        EXPECT_EQ(status, c.status) << c.what;
    }
    vtq::test::signal_child(sleeper, SIGKILL);
    waitpid(sleeper, nullptr, 0);
    // The zombie is reaped only now because the table above needed it unreaped.
    waitpid(z, nullptr, 0);
}

TEST_F(Rsccmn, Probe) {
    int port = 0;
    // The descriptor must stay open until the loop is done, as it keeps the port answering.
    int fd = vtq::test::bound_port(&port);
    ASSERT_GE(fd, 0);
    // The table below stores c_str() pointers, so both strings have to outlive it.
    std::string open_port = std::to_string(port);
    std::string closed_port = std::to_string(vtq::test::free_port());
    struct Case {
        const char *what;
        const char *addr;
        const char *service;
        int result;
        int opened;
    };
    // A closed port is a finding, not an error: result 0 with opened 0. Arguments that cannot be
    // used give 99 and leave opened at its start value -1; a host name such as "localhost" is
    // among them, since the address must be numeric.
    const Case cases[] = {
        {"listening", "127.0.0.1", open_port.c_str(), 0, 1},
        {"closed", "127.0.0.1", closed_port.c_str(), 0, 0},
        {"not numeric", "localhost", open_port.c_str(), 99, -1},
        {"unknown service", "127.0.0.1", "no-such-service-name", 99, -1},
        {"no address", nullptr, open_port.c_str(), 99, -1},
        {"no service", "127.0.0.1", nullptr, 99, -1},
    };
    for (const auto &c : cases) {
        int opened = -1;
        EXPECT_EQ(rsccmn_probe_port(c.addr, c.service, 2, &opened), c.result) << c.what;
        EXPECT_EQ(opened, c.opened) << c.what;
    }
    close(fd);
}

}  // namespace
