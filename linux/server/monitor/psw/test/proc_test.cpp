// vtqpsw's process table: name matching and binding over real processes
// started by the test, and a /proc tree of the test's own for the states real
// processes cannot be made to show.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "psw.h"
#include "vtq_testtree.h"
#include "vtq_testsignal.h"

namespace {

// A unique word for this test process's command lines: other engineers'
// processes never match it.
std::string tag() { return "pswt" + std::to_string(getpid()); }

// A process started by the test with a chosen argument vector; killed and
// reaped at the end.
struct Proc {
    pid_t pid = -1;
    explicit Proc(const std::vector<std::string> &argv, const char *prog = "/bin/sleep") {
        pid = fork();
        if (pid == 0) {
            std::vector<char *> v;
            for (auto &a : argv) v.push_back(const_cast<char *>(a.c_str()));
            v.push_back(nullptr);
            execv(prog, v.data());
            _exit(127);
        }
        // started once its command line is the new one
        std::string want = argv[0];
        for (int i = 0; i < 500; ++i) {
            std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
            std::string c;
            std::getline(in, c, '\0');
            if (c == want) break;
            usleep(10 * 1000);
        }
    }
    ~Proc() { stop(); }
    void stop() {
        if (pid > 0) {
            vtq::test::signal_child(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
};

class ProcTable : public ::testing::Test {
protected:
    void SetUp() override {
        memset(&info_, 0, sizeof info_);
        g_pinfo = &info_;
        info_.getproccnt = 1000;
        psw_set_procfs_root("/proc");
    }
    void TearDown() override {
        psw_set_procfs_root("/proc");
        g_pinfo = nullptr;
    }
    // Binds a fresh entry for the pattern over a fresh snapshot; the pid, or
    // -1 when nothing could be bound.
    pid_t bind(const std::string &pattern, ICD_pent *out = nullptr) {
        snprintf(info_.pname_str[0].name, PSW_PNAME_SIZE, "%s", pattern.c_str());
        std::vector<ICD_pent> pents(1);
        memset(pents.data(), 0, sizeof(ICD_pent));
        info_.p_pent_str_top = &pents[0];
        PSW_THRDRSC rsc{nullptr, nullptr, nullptr};
        EXPECT_EQ(psw_try_create_proc_list(&rsc), 0);
        int r = psw_set_pid(&pents[0], &rsc);
        // the snapshot keeps every node
        psw_free_proc_list(&rsc);
        info_.p_pent_str_top = nullptr;
        if (out != nullptr) *out = pents[0];
        return r == 0 ? pents[0].pid : -1;
    }
    PSW_INFO info_;
};

TEST_F(ProcTable, MatchingTableOverRealProcesses) {
    const std::string t = tag();
    Proc a({"pswm" + t, "1000", "7"});
    ASSERT_GT(a.pid, 0);
    bool kthread = false;
    {
        std::ifstream in("/proc/2/comm");
        std::string c;
        kthread = std::getline(in, c) && c == "kthreadd";
    }
    struct Case {
        std::string pattern;
        pid_t want;
    } cases[] = {
        {"pswm" + t + "*", a.pid},                 // prefix
        {"*" + t + " 1000 7", a.pid},              // suffix
        {"*" + t + " 1000*", a.pid},               // contains
        {"pswm" + t + " 1000 7", a.pid},           // exact: the whole command line
        {"pswm" + t, -1},                          // exact without the arguments
        {"*pswm" + t, -1},                         // suffix: arguments follow the name
        {"pswm" + t + " 1000", -1},                // exact, one argument short
        {"*", -1},
        {"**", -1},
        {"", -1},
    };
    for (auto &c : cases) EXPECT_EQ(bind(c.pattern), c.want) << "pattern '" << c.pattern << "'";
    if (kthread) {
        ICD_pent e;
        EXPECT_EQ(bind("kthreadd", &e), 2) << "a kernel thread matches by its short name";
        EXPECT_STREQ(e.pname, "kthreadd");
        EXPECT_EQ(e.proc_sts, PSW_PROC_STS_BOUND);
    }
}

// Each snapshot node holds its own command line and the copy of it, sized to
// the text: a command line longer than the reader keeps, a short one and an
// empty one (a kernel thread's short name) read back whole through the list.
TEST_F(ProcTable, SnapshotNodesHoldTheWholeCommandLineAndItsCopy) {
    const std::string t = tag();
    // sleep adds its arguments up: 1000 seconds and 3,000 more of 0
    std::vector<std::string> many = {"pswl" + t, "1000"};
    std::string long_cmd = many[0] + " 1000";
    for (int i = 0; i < 3000; ++i) {
        many.push_back("0");
        long_cmd += " 0";
    }
    long_cmd = long_cmd.substr(0, PSW_CMDLINE_MAX);
    Proc longer(many);
    Proc shorter({"pswk" + t, "1000"});
    ASSERT_GT(longer.pid, 0);
    ASSERT_GT(shorter.pid, 0);
    PSW_THRDRSC rsc{nullptr, nullptr, nullptr};
    ASSERT_EQ(psw_try_create_proc_list(&rsc), 0);
    int seen = 0;
    for (ICD_proc *p = psw_get_next_proc_ptr(&rsc); p != nullptr; p = psw_get_next_proc_ptr(&rsc)) {
        ASSERT_NE(p->pst_cmd_option, nullptr);
        const std::string cmd = p->pst_cmd, option = p->pst_cmd_option;
        EXPECT_EQ(option, cmd.substr(0, PSW_CMDLINE_MAX - 1)) << p->pst_pid;
        if (p->pst_pid == longer.pid) {
            EXPECT_EQ(cmd, long_cmd);
            EXPECT_EQ(option.size(), static_cast<size_t>(PSW_CMDLINE_MAX - 1));
            ++seen;
        } else if (p->pst_pid == shorter.pid) {
            EXPECT_EQ(cmd, "pswk" + t + " 1000");
            EXPECT_EQ(option, cmd);
            ++seen;
        } else if (p->pst_pid == 2) {
            EXPECT_FALSE(cmd.empty()) << "a kernel thread's node holds its short name";
        }
    }
    EXPECT_EQ(seen, 2);
    psw_free_proc_list(&rsc);
    EXPECT_EQ(rsc.proc_list_head_ptr, nullptr);
}

TEST_F(ProcTable, BindsTheOldestNonChildAndNeverAZombie) {
    const std::string t = tag();
    // A zombie whose short name matches, older than the living process.
    pid_t z = fork();
    if (z == 0) {
        prctl(PR_SET_NAME, ("pswz" + t).substr(0, 15).c_str());
        _exit(0);
    }
    ASSERT_GT(z, 0);
    for (int i = 0; i < 500; ++i) {
        std::ifstream in("/proc/" + std::to_string(z) + "/stat");
        std::string s;
        std::getline(in, s);
        if (s.find(") Z") != std::string::npos) break;
        usleep(10 * 1000);
    }
    usleep(20 * 1000);
    std::string name = ("pswz" + t).substr(0, 15);
    Proc live({name, "1000"});
    EXPECT_EQ(bind(name + "*"), live.pid) << "the older zombie is passed over";
    live.stop();
    EXPECT_EQ(bind(name + "*"), -1) << "a zombie alone is never bound";
    waitpid(z, nullptr, 0);

    // A shell and the subshell it forks share one command line: the parent
    // is bound (the oldest, and the child of a candidate never is).
    Proc sh({"/bin/sh", "-c", "( while :; do sleep 1; done ) & wait", "pswsh" + t}, "/bin/sh");
    pid_t bound = -1;
    for (int i = 0; i < 200; ++i) {
        // wait until the subshell exists: two matching processes
        std::string out = vtq::test::shell("pgrep -f -c -- 'wait pswsh" + t + "'").output;
        if (std::atoi(out.c_str()) >= 2) break;
        usleep(20 * 1000);
    }
    bound = bind("*wait pswsh" + t);
    EXPECT_EQ(bound, sh.pid);
    if (sh.pid > 0) vtq::test::shell("pkill -KILL -P " + std::to_string(sh.pid));
}

TEST_F(ProcTable, CheckFollowsTheBoundProcess) {
    const std::string t = tag();
    Proc a({"pswc" + t, "1000"});
    ICD_pent e;
    ASSERT_EQ(bind("pswc" + t + "*", &e), a.pid);
    EXPECT_EQ(psw_check_pid(&e), 0);
    ICD_pent other = e;
    other.pstart_time += 1;  // the pid now names another process
    EXPECT_EQ(psw_check_pid(&other), -1);
    a.stop();
    EXPECT_EQ(psw_check_pid(&e), -1);
}

TEST_F(ProcTable, CountModeCountsAndPicksUpAReplacement) {
    const std::string t = tag();
    snprintf(info_.pname_str[0].name, PSW_PNAME_SIZE, "%s", ("pswn" + t + "*").c_str());
    std::vector<std::unique_ptr<Proc>> ps;
    for (int i = 0; i < 3; ++i) ps.push_back(std::make_unique<Proc>(std::vector<std::string>{"pswn" + t, "1000"}));
    std::vector<int> list(3 + PSW_PIDLIST_EXTRA, -1);
    int found = 0;
    EXPECT_EQ(psw_set_pid_list(list.data(), static_cast<int>(list.size()), 3, &found), 0);
    EXPECT_EQ(found, 3);
    ps[1]->stop();
    ps.push_back(std::make_unique<Proc>(std::vector<std::string>{"pswn" + t, "1000"}));
    EXPECT_EQ(psw_check_pid_list(list.data(), static_cast<int>(list.size()), 3, &found), 0)
        << "the rebuild counts the replacement";
    EXPECT_EQ(found, 3);
    ps[0]->stop();
    EXPECT_EQ(psw_check_pid_list(list.data(), static_cast<int>(list.size()), 3, &found), -1);
    EXPECT_EQ(found, 2);
}

// ---------------------------------------------------------------- a /proc of the test's own
class FakeProc : public ProcTable {
protected:
    void SetUp() override {
        ProcTable::SetUp();
        root_ = tree_.path("proc");
        tree_.write_file("proc/stat", "cpu  1 2 3\nbtime 1000\nprocesses 5\n");
        psw_set_procfs_root(root_.c_str());
    }
    // A process: stat line and raw command line.
    void add(int pid, const std::string &comm, char state, int ppid, long start, const std::string &cmdline) {
        std::string stat = std::to_string(pid) + " (" + comm + ") " + state + " " + std::to_string(ppid);
        for (int f = 5; f <= 21; ++f) stat += " 0";
        stat += " " + std::to_string(start) + " 0 0\n";
        tree_.write_file("proc/" + std::to_string(pid) + "/stat", stat);
        tree_.write_file("proc/" + std::to_string(pid) + "/cmdline", cmdline);
    }
    vtq::test::InstallTree tree_;
    std::string root_;
};

TEST_F(FakeProc, StatIsReadBehindTheLastParenthesis) {
    // a short name that poses as another state and parent
    add(100, "a) Z 7 (b", 'S', 50, 123, std::string("prog\0arg one\0\0\0", 16));
    pst_status r;
    ASSERT_EQ(pstat_getproc(&r, sizeof r, 0, 100), 1);
    EXPECT_EQ(r.pst_pid, 100);
    EXPECT_EQ(r.pst_ppid, 50);
    EXPECT_EQ(r.pst_stat, static_cast<unsigned>(PSW_PST_SLEEP));
    EXPECT_STREQ(r.pst_ucomm, "a) Z 7 (b");
    EXPECT_EQ(r.pst_start, 1000 + 123) << "boot time plus the start ticks";
    EXPECT_STREQ(r.pst_cmd, "prog arg one") << "NULs become blanks, trailing ones go";
    EXPECT_EQ(r.lx_swapout, 0);

    add(101, "kworker/0:1", 'I', 2, 5, "");
    ASSERT_EQ(pstat_getproc(&r, sizeof r, 0, 101), 1);
    EXPECT_STREQ(r.pst_cmd, "kworker/0:1");
    EXPECT_EQ(r.lx_swapout, 1);
    EXPECT_EQ(r.pst_stat, static_cast<unsigned>(PSW_PST_IDLE));

    // a pid whose record names another pid counts as gone
    add(102, "x", 'S', 1, 5, "x");
    tree_.write_file("proc/102/stat", "103 (x) S 1 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 5 0\n");
    EXPECT_EQ(pstat_getproc(&r, sizeof r, 0, 102), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_EQ(pstat_getproc(&r, sizeof r, 0, 999), -1);

    // no btime: nothing can be read
    tree_.write_file("proc/stat", "cpu 1\n");
    psw_set_procfs_root(root_.c_str());
    EXPECT_EQ(pstat_getproc(&r, sizeof r, 0, 100), -1);
}

TEST_F(FakeProc, PagesSeeEveryProcessOnce) {
    for (int pid = 1; pid <= 25; ++pid) add(pid, "p", 'S', 1, pid, "p" + std::to_string(pid));
    tree_.write_file("proc/self/stat", "");  // not a number: skipped
    std::vector<pst_status> page(10);
    std::vector<int> seen;
    int index = 1;
    for (;;) {
        int n = pstat_getproc(page.data(), sizeof(pst_status), page.size(), index);
        if (n <= 0) break;
        for (int i = 0; i < n; ++i) seen.push_back(page[i].pst_pid);
        index = static_cast<int>(page[n - 1].pst_idx) + 1;
    }
    std::sort(seen.begin(), seen.end());
    ASSERT_EQ(seen.size(), 25u);
    for (int i = 0; i < 25; ++i) EXPECT_EQ(seen[i], i + 1);
}

TEST_F(FakeProc, BindingRules) {
    struct P {
        int pid, ppid;
        long start;
        char state;
    };
    struct Case {
        const char *what;
        std::vector<P> procs;
        pid_t want;
    } cases[] = {
        {"the oldest", {{30, 1, 700, 'S'}, {20, 1, 600, 'S'}, {40, 1, 650, 'R'}}, 20},
        {"same start tick: the lower pid", {{31, 1, 600, 'S'}, {21, 1, 600, 'S'}}, 21},
        {"a zombie never", {{22, 1, 100, 'Z'}, {32, 1, 600, 'S'}}, 32},
        {"children of a candidate are passed over; the first other one is taken",
         {{10, 20, 500, 'S'}, {20, 1, 600, 'S'}},
         20},
        {"only zombies", {{23, 1, 100, 'Z'}}, -1},
    };
    for (auto &c : cases) {
        std::string dir = root_;
        vtq::test::shell("rm -rf '" + dir + "'/[0-9]*");
        for (auto &p : c.procs) add(p.pid, "srv", p.state, p.ppid, p.start, std::string("srv\0-d\0", 7));
        EXPECT_EQ(bind("srv -d"), c.want) << c.what;
    }
}

TEST(PswName, Helpers) {
    EXPECT_EQ(check_digit("0123"), 0);
    EXPECT_EQ(check_digit("12a"), -1);
    EXPECT_EQ(check_digit(nullptr), -1);
    EXPECT_EQ(psw_get_word_size("abc def"), 3);
    std::string longtext(300, 'y');
    EXPECT_EQ(strlen(psw_get_pname_base(longtext.c_str())), 128u);
    std::string pat(1500, 'z');
    std::string cmd(1500, 'z');
    EXPECT_EQ(psw_get_pname(cmd.c_str(), pat.c_str()), -1) << "the pattern is cut at 1024 characters";
    EXPECT_EQ(psw_get_pname(cmd.substr(0, 1024).c_str(), pat.c_str()), 0);
}

}  // namespace
