// Runs the real vtqlab: servers with their own host names and IPC
// namespaces, readiness hand-over and stop forwarding, and a destroy that
// kills only what is still the lab's.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vtq_testproc.h"
#include "vtq_testsignal.h"
#include "vtq_testtree.h"

namespace fs = std::filesystem;

namespace {

std::string lab_bin() { return std::string(VTQ_BIN_DIR) + "/vtqlab"; }

std::pair<int, std::string> sh(const std::string &cmd) {
    auto r = vtq::test::shell(cmd, vtq::test::kSlowCommandLimit);
    return {r.status, r.output};
}

class Lab : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the lab needs root for its namespaces";
        char templ[] = "/tmp/vtqlabtest.XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        base_ = templ;
        dir_ = base_ + "/lab";
        std::ofstream(base_ + "/desc") << "cluster t\nserver s1\nserver s2\nserver s3\n";
        auto [rc, out] = sh(lab_bin() + " create " + dir_ + " " + base_ + "/desc");
        ASSERT_EQ(rc, 0) << out;
    }
    void TearDown() override {
        if (!dir_.empty()) sh(lab_bin() + " destroy " + dir_);
        if (!base_.empty()) fs::remove_all(base_);
    }
    std::string exec(const std::string &server, const std::string &cmd) {
        return sh(lab_bin() + " exec " + dir_ + " " + server + " -- " + cmd).second;
    }
    std::string base_, dir_;
};

TEST_F(Lab, ServersHaveOwnHostNamesAndIpcNamespaces) {
    EXPECT_EQ(exec("s1", "hostname"), "s1\n");
    EXPECT_EQ(exec("s3", "hostname"), "s3\n");
    // a segment made on s2 is not seen on s1 or s3
    exec("s2", "ipcmk -M 4096");
    EXPECT_NE(exec("s2", "ipcs -m").find("4096"), std::string::npos);
    EXPECT_EQ(exec("s1", "ipcs -m").find("4096"), std::string::npos);
    EXPECT_EQ(exec("s3", "ipcs -m").find("4096"), std::string::npos);
    // every server has its own tree with its own address in the configuration
    std::ifstream conf(dir_ + "/s2/etc/vtq.conf");
    std::string text((std::istreambuf_iterator<char>(conf)), {});
    EXPECT_NE(text.find("<path>" + dir_ + "/s2</path>"), std::string::npos);
    EXPECT_NE(text.find("<info>127.0.0.2</info>"), std::string::npos);
    // the folders the programs work in (tmp/: the quiesce commands' FIFOs)
    for (const char *server : {"s1", "s2", "s3"})
        for (const char *sub : {"bin", "etc/policy", "log", "work/ipc", "perf", "scripts", "tmp"})
            EXPECT_TRUE(fs::is_directory(dir_ + "/" + server + "/" + sub)) << server << "/" << sub;
}

TEST_F(Lab, RunTakesReadinessAndForwardsStop) {
    std::string out = base_ + "/out";
    std::string script =
        "trap 'echo stopped; exit 7' USR1; echo host=$(hostname); kill -USR1 $PPID; while :; do sleep 0.05; done";
    vtq::test::Process run;
    ASSERT_TRUE(run.start({.argv = {lab_bin(), "run", dir_, "s3", "--ready", "USR1", "--ready-file", base_ + "/ready",
                                    "--", "sh", "-c", script},
                           .out = out}));
    for (int i = 0; i < 200 && !fs::exists(base_ + "/ready"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_TRUE(fs::exists(base_ + "/ready"));
    run.signal(SIGUSR1);
    EXPECT_EQ(run.wait_exit(std::chrono::seconds(30)), 7);
    std::ifstream in(out);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find("host=s3"), std::string::npos) << text;
    EXPECT_NE(text.find("READY"), std::string::npos) << text;
    EXPECT_NE(text.find("stopped"), std::string::npos) << text;
}

// Start time of a process (field 22 of /proc/<pid>/stat), 0 when unreadable.
unsigned long long start_time(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    auto rp = stat.rfind(')');
    if (rp == std::string::npos) return 0;
    std::istringstream f(stat.substr(rp + 1));
    std::string w;
    for (int n = 3; f >> w; ++n)
        if (n == 22) return std::strtoull(w.c_str(), nullptr, 10);
    return 0;
}

std::string uts_of(pid_t pid) {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/ns/uts", ec).string();
}

// Starts argv as a child of the test; its standard output and error go to /dev/null.
pid_t spawn(const std::vector<std::string> &argv) {
    std::vector<char *> v;
    for (const auto &a : argv) v.push_back(const_cast<char *>(a.c_str()));
    v.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        freopen("/dev/null", "w", stdout);
        freopen("/dev/null", "w", stderr);
        execv(v[0], v.data());
        _exit(127);
    }
    return pid;
}

// Exit status of a child (128 + signal when killed), -1 when it still runs after 10 s.
int reap(pid_t pid) {
    for (int i = 0; i < 500; ++i) {
        int st = 0;
        if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

// The lab's records name pids that, by the time of destroy, may belong to
// other processes: destroy kills the lab's program and holders, and leaves
// a process of the machine recorded as a lab program or as a holder, and a
// process in a server's namespaces recorded with another start time.
TEST_F(Lab, DestroyKillsOnlyWhatIsStillTheLabs) {
    // the lab's own program
    pid_t run = spawn({lab_bin(), "run", dir_, "s2", "--", "/bin/sleep", "600"});
    ASSERT_GT(run, 0);
    pid_t program = 0;
    for (int i = 0; i < 500 && program == 0; ++i) {
        std::error_code ec;
        for (const auto &e : fs::directory_iterator(dir_ + "/run", ec)) program = std::atoi(e.path().filename().c_str());
        if (program == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_GT(program, 0);
    std::vector<pid_t> holders;
    std::string s1_uts;
    {
        std::ifstream in(dir_ + "/lab.state");
        for (std::string line; std::getline(in, line);) {
            std::istringstream f(line);
            std::string kw, name, addr;
            pid_t pid = 0;
            f >> kw >> name >> addr >> pid;
            holders.push_back(pid);
            if (name == "s1") s1_uts = uts_of(pid);
        }
    }
    ASSERT_EQ(holders.size(), 3u);
    ASSERT_FALSE(s1_uts.empty());
    ASSERT_NE(s1_uts, uts_of(getpid()));

    struct Case {
        const char *what;
        bool in_s1;      // runs in s1's namespaces (through vtqlab exec)
        bool as_holder;  // recorded in lab.state, else in run/
        bool own_start;  // recorded with its own start time, else another
        pid_t pid = -1;
    } cases[] = {
        {"a process of the machine recorded as a lab program", false, false, true},
        {"a process of the machine recorded as a holder of s1", false, true, true},
        {"a process in s1's namespaces recorded with another start time", true, false, false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        c.pid = c.in_s1 ? spawn({lab_bin(), "exec", dir_, "s1", "--", "/bin/sleep", "600"})
                        : spawn({"/bin/sleep", "600"});
        ASSERT_GT(c.pid, 0);
        // once it runs sleep where it should
        bool there = false;
        for (int i = 0; i < 500 && !there; ++i) {
            std::ifstream comm("/proc/" + std::to_string(c.pid) + "/comm");
            std::string name;
            std::getline(comm, name);
            there = name == "sleep" && (uts_of(c.pid) == s1_uts) == c.in_s1;
            if (!there) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_TRUE(there);
        unsigned long long start = start_time(c.pid) + (c.own_start ? 0 : 1);
        if (c.as_holder)
            std::ofstream(dir_ + "/lab.state", std::ios::app)
                << "server s9 127.0.0.9 " << c.pid << ' ' << start << ' ' << s1_uts << '\n';
        else
            std::ofstream(dir_ + "/run/" + std::to_string(c.pid)) << "s1 " << start << '\n';
    }

    auto [rc, out] = sh(lab_bin() + " destroy " + dir_);
    EXPECT_EQ(rc, 0) << out;
    dir_.clear();
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_NE(out.find("pid " + std::to_string(c.pid) + " is no longer the lab's"), std::string::npos) << out;
        if (c.in_s1) {
            // Not for its record; but it runs in the lab, and destroy leaves
            // nothing running in a server's namespaces.
            EXPECT_EQ(reap(c.pid), 128 + SIGKILL);
            continue;
        }
        EXPECT_EQ(waitpid(c.pid, nullptr, WNOHANG), 0) << "not signalled";
        if (vtq::test::signal_child(c.pid, SIGKILL)) reap(c.pid);
    }
    EXPECT_EQ(reap(run), 128 + SIGKILL) << "the lab's program was killed";
    for (pid_t h : holders) {
        // ended: gone, or a zombie left to whoever took the orphan
        auto ended = [h] {
            std::ifstream in("/proc/" + std::to_string(h) + "/stat");
            std::string stat((std::istreambuf_iterator<char>(in)), {});
            auto rp = stat.rfind(')');
            return rp == std::string::npos || (rp + 2 < stat.size() && stat[rp + 2] == 'Z');
        };
        for (int i = 0; i < 250 && !ended(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(ended()) << "holder " << h;
    }
}

// What a lab program started and left behind (a front end whose starter
// died, a detached script) runs on in the server's namespaces: destroy ends
// it too.
TEST_F(Lab, DestroyEndsWhatTheProgramsLeftBehind) {
    auto [rc, out] = sh(lab_bin() + " exec " + dir_ + " s2 -- /bin/sh -c 'setsid /bin/sleep 600 </dev/null >/dev/null 2>&1 & echo $!'");
    ASSERT_EQ(rc, 0) << out;
    const pid_t left = std::atoi(out.c_str());
    ASSERT_GT(left, 1) << out;
    ASSERT_TRUE(vtq::test::pid_exists(left));
    auto [drc, dout] = sh(lab_bin() + " destroy " + dir_);
    EXPECT_EQ(drc, 0) << dout;
    dir_.clear();
    auto ended = [left] {
        std::ifstream in("/proc/" + std::to_string(left) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), {});
        auto rp = stat.rfind(')');
        return rp == std::string::npos || (rp + 2 < stat.size() && stat[rp + 2] == 'Z');
    };
    for (int i = 0; i < 250 && !ended(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(ended()) << "pid " << left << " left running";
}

// A freed namespace's number goes to the next namespace made: a server whose
// holder is gone may name, in the lab's records, the namespace of another
// lab's holder. Destroy sweeps only namespaces it holds, and the other lab
// lives on.
TEST_F(Lab, DestroyLeavesANamespaceNumberThatIsAnotherLabsNow) {
    std::string other = base_ + "/other";
    std::ofstream(base_ + "/desc1") << "cluster u\nserver t1\n";
    auto [crc, cout] = sh(lab_bin() + " create " + other + " " + base_ + "/desc1");
    ASSERT_EQ(crc, 0) << cout;
    pid_t other_holder = 0;
    {
        std::ifstream in(other + "/lab.state");
        std::string kw, name, addr;
        in >> kw >> name >> addr >> other_holder;
    }
    ASSERT_GT(other_holder, 1);
    const std::string other_uts = uts_of(other_holder);
    ASSERT_FALSE(other_uts.empty());
    // a server of this lab whose holder (a reaped child) is gone, recorded
    // with the number the other lab's holder has now
    pid_t gone = spawn({"/bin/true"});
    ASSERT_GT(gone, 0);
    ASSERT_EQ(reap(gone), 0);
    std::ofstream(dir_ + "/lab.state", std::ios::app) << "server s9 127.0.0.9 " << gone << " 1 " << other_uts << '\n';

    auto [rc, out] = sh(lab_bin() + " destroy " + dir_);
    EXPECT_EQ(rc, 0) << out;
    dir_.clear();
    EXPECT_EQ(sh(lab_bin() + " exec " + other + " t1 -- hostname").second, "t1\n") << "the other lab's holder lives";
    auto [orc, oout] = sh(lab_bin() + " destroy " + other);
    EXPECT_EQ(orc, 0) << oout;
}

// Whether the abstract Unix name is free to bind (the lab's port reservation).
bool abstract_name_free(const std::string &name) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    memcpy(sa.sun_path + 1, name.data(), name.size());
    bool ok = bind(fd, reinterpret_cast<sockaddr *>(&sa),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())) == 0;
    close(fd);
    return ok;
}

// The picked port lies below the range the kernel gives to bind(0) and to
// outgoing connections, and stays reserved against other labs while the lab
// lives (after `create` has ended), and no longer once it is destroyed.
TEST_F(Lab, PickedPortIsOutsideTheKernelsRangeAndReservedUntilDestroy) {
    std::ifstream conf(dir_ + "/s1/etc/vtq.conf");
    std::string text((std::istreambuf_iterator<char>(conf)), std::istreambuf_iterator<char>());
    size_t at = text.find("<ibport>");
    ASSERT_NE(at, std::string::npos) << text;
    int port = std::atoi(text.c_str() + at + 8);
    int lo = 0, hi = 0;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> lo >> hi;
    if (lo > 12000) EXPECT_LT(port + 1, lo);
    EXPECT_GE(port, 1024);
    const std::string name = "vtqlab-port-" + std::to_string(port);
    EXPECT_FALSE(abstract_name_free(name)) << "port " << port << " not reserved";
    sh(lab_bin() + " destroy " + dir_);
    dir_.clear();
    EXPECT_TRUE(abstract_name_free(name)) << "reservation of " << port << " outlived the lab";
}

// Whether the process pid still runs in the namespace uts (a zombie or a
// pid taken by a process elsewhere does not count), waiting up to 10 s for
// it to end.
bool runs_on(pid_t pid, const std::string &uts) {
    auto runs = [&] {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), {});
        auto rp = stat.rfind(')');
        if (rp == std::string::npos || (rp + 2 < stat.size() && stat[rp + 2] == 'Z')) return false;
        return uts_of(pid) == uts;
    };
    for (int i = 0; i < 500 && runs(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return runs();
}

std::string read_file(const std::string &path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The program writes its pid to this file, signals readiness and sleeps on.
std::string ready_then_sleep(const std::string &pidfile) {
    return "echo $$ > " + pidfile + "; kill -USR1 $PPID; exec sleep 600";
}

// A ready file named bare ("rel.ready") is written in the folder vtqlab was
// started in.
TEST_F(Lab, BareReadyFileNameIsInTheStartingFolder) {
    vtq::test::Process run;
    ASSERT_TRUE(run.start({.argv = {lab_bin(), "run", dir_, "s1", "--ready", "USR1", "--ready-file", "rel.ready", "--",
                                    "sh", "-c", "trap 'exit 7' USR1; kill -USR1 $PPID; while :; do sleep 0.05; done"},
                           .out = base_ + "/out",
                           .err = base_ + "/out",
                           .dir = base_}));
    const std::string ready = base_ + "/rel.ready";
    for (int i = 0; i < 500 && read_file(ready).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::string pid = read_file(ready);
    ASSERT_FALSE(pid.empty()) << read_file(base_ + "/out");
    EXPECT_NE(read_file(base_ + "/out").find("READY " + pid), std::string::npos) << read_file(base_ + "/out");
    run.signal(SIGUSR1);
    EXPECT_EQ(run.wait_exit(std::chrono::seconds(30)), 7) << read_file(base_ + "/out");
}

// However vtqlab run ends after it started the program, the program does
// not run on without it: a ready file it cannot write (a failure thrown by
// the file system, one it finds itself) stops the program, and a vtqlab
// killed outright takes it along.
TEST_F(Lab, RunThatFailsAfterTheStartLeavesNoProgramBehind) {
    std::ofstream(base_ + "/plain") << "a file, not a folder\n";
    fs::create_directory(base_ + "/folder");
    const std::string s1_uts = [&] {
        std::ifstream in(dir_ + "/lab.state");
        std::string kw, name, addr;
        pid_t pid = 0;
        in >> kw >> name >> addr >> pid;
        return uts_of(pid);
    }();
    ASSERT_FALSE(s1_uts.empty());
    struct Case {
        const char *what;
        std::string ready_file;
        bool kill_lab;
        int exit;
    } cases[] = {
        {"ready file below a plain file", base_ + "/plain/ready", false, 1},
        {"ready file that is a folder", base_ + "/folder", false, 1},
        {"vtqlab killed", base_ + "/ready", true, 128 + SIGKILL},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string pidfile = base_ + "/program" + std::to_string(n) + ".pid";
        const std::string out = base_ + "/out" + std::to_string(n++);
        vtq::test::Process run;
        ASSERT_TRUE(run.start({.argv = {lab_bin(), "run", dir_, "s1", "--ready", "USR1", "--ready-file", c.ready_file,
                                        "--", "sh", "-c", ready_then_sleep(pidfile)},
                               .out = out,
                               .err = out}));
        for (int i = 0; i < 500 && read_file(pidfile).empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const pid_t program = std::atoi(read_file(pidfile).c_str());
        ASSERT_GT(program, 1) << read_file(out);
        if (c.kill_lab) {
            for (int i = 0; i < 500 && !fs::exists(c.ready_file); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            run.signal(SIGKILL);
        }
        EXPECT_EQ(run.wait_exit(std::chrono::seconds(30)), c.exit) << read_file(out);
        if (!c.kill_lab) {
            EXPECT_NE(read_file(out).find("vtqlab: cannot write " + c.ready_file), std::string::npos) << read_file(out);
        }
        EXPECT_FALSE(runs_on(program, s1_uts)) << "program " << program << " left running\n" << read_file(out);
    }
}

// A program that ends before its readiness signal: vtqlab shows its last
// ERROR records from the server's logs, which say why. Only the program's
// own (by the pid in the record), only since its start, and at most five.
TEST_F(Lab, ProgramEndingBeforeReadinessShowsItsLastErrorLines) {
    const std::string log = dir_ + "/s2/log";
    // another program's error, written before the start
    std::ofstream(log + "/other.log") << "2026/01/02 03:04:05.006 [1:1] ERROR x.cpp:1 f: not this one\n";
    const std::string script =
        "now() { date '+%Y/%m/%d %H:%M:%S.000'; }; "
        "L=" + log + "; "
        "echo \"2001/01/01 00:00:00.000 [$$:$$] ERROR a.cpp:1 f: from an earlier process\" > $L/mod.log; "
        "for n in 1 2 3 4 5 6; do echo \"$(now) [$$:$$] ERROR a.cpp:$n f: error $n\" >> $L/mod.log; done; "
        "echo \"$(now) [$$:$$] WARN a.cpp:9 f: a warning\" >> $L/mod.log; "
        "echo \"$(now) [1$$:1] ERROR a.cpp:9 f: another pid\" >> $L/mod.log; "
        "exit 3";
    std::ofstream(base_ + "/program.sh") << script << "\n";
    auto [rc, out] = sh(lab_bin() + " run " + dir_ + " s2 --ready USR1 -- sh " + base_ + "/program.sh");
    EXPECT_EQ(rc, 3) << out;
    EXPECT_NE(out.find("ended before its readiness signal"), std::string::npos) << out;
    EXPECT_NE(out.find("  mod.log: "), std::string::npos) << out;
    for (int n = 2; n <= 6; ++n) EXPECT_NE(out.find("f: error " + std::to_string(n) + "\n"), std::string::npos) << out;
    for (const char *not_shown : {"f: error 1\n", "earlier process", "a warning", "another pid", "not this one"})
        EXPECT_EQ(out.find(not_shown), std::string::npos) << not_shown << "\n" << out;
}

// The information base server of a lab whose description lacks a key it
// needs: the reason is on the terminal, not only in its log.
TEST_F(Lab, InformationBaseServerMissingAKeyShowsWhy) {
    if (!fs::exists(std::string(VTQ_BIN_DIR) + "/vtqibsv")) GTEST_SKIP() << "vtqibsv is not built";
    auto [rc, out] = sh(lab_bin() + " run " + dir_ + " s1 --ready USR1 --ready-timeout 60 -- vtqibsv");
    EXPECT_NE(rc, 0) << out;
    EXPECT_NE(out.find("ended before its readiness signal"), std::string::npos) << out;
    EXPECT_NE(out.find("ibsv.log: "), std::string::npos) << out;
    EXPECT_NE(out.find("ERROR"), std::string::npos) << out;
    EXPECT_NE(out.find("/root/cluster/heartbeat/timeout"), std::string::npos) << out;
}

// A create that fails once the servers' holders run (here: a seeding step
// the table tool refuses) leaves them recorded, says that destroy clears
// them, and destroy does.
TEST_F(Lab, CreateThatFailsAfterTheHoldersStartedLeavesThemToDestroy) {
    if (!fs::exists(std::string(VTQ_BIN_DIR) + "/vtqshm")) GTEST_SKIP() << "vtqshm is not built";
    const std::string half = base_ + "/half";
    std::ofstream(base_ + "/bad.desc") << "cluster u\nserver t1\nshm no-such-step\n";
    auto [rc, out] = sh(lab_bin() + " create " + half + " " + base_ + "/bad.desc");
    EXPECT_NE(rc, 0) << out;
    EXPECT_NE(out.find("seeding t1 failed"), std::string::npos) << out;
    EXPECT_NE(out.find("(vtqlab destroy " + half + " clears what was made)"), std::string::npos) << out;
    pid_t holder = 0;
    {
        std::ifstream in(half + "/lab.state");
        std::string kw, name, addr;
        in >> kw >> name >> addr >> holder;
    }
    ASSERT_GT(holder, 1) << "holder recorded";
    const std::string uts = uts_of(holder);
    ASSERT_FALSE(uts.empty());
    auto [drc, dout] = sh(lab_bin() + " destroy " + half);
    EXPECT_EQ(drc, 0) << dout;
    EXPECT_FALSE(runs_on(holder, uts)) << "holder " << holder << " left running";
    EXPECT_FALSE(fs::exists(half));
}

TEST_F(Lab, MissingReadinessTimesOut) {
    auto [rc, out] = sh(lab_bin() + " run " + dir_ + " s1 --ready USR1 --ready-timeout 1 -- sleep 30");
    EXPECT_EQ(rc, 124) << out;
    EXPECT_NE(out.find("no readiness signal"), std::string::npos);
}

}  // namespace
