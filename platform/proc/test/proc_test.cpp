// The child helper as the programs use it: real children (the shell,
// coreutils), real signals, real descriptors. Every wait is bounded; the
// only processes signaled are the tests' own children, through the helper.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "vtq_proc.h"

using namespace std::chrono_literals;
namespace proc = vtq::proc;
using proc::Child;
using proc::Io;
using proc::Spec;
using proc::Step;
using proc::Stream;

namespace {

using Clock = std::chrono::steady_clock;

// A pipe whose ends close with the object.
struct Pipe {
    // -1 marks an end that is not held. The close methods test for it, so closing twice, or
    // destroying a pipe that never opened, does nothing.
    int r = -1, w = -1;
    // The ends are close-on-exec unless the caller passes other flags; a child then gets one only
    // through hand_over. If pipe2 fails, both ends stay -1.
    explicit Pipe(int flags = O_CLOEXEC) {
        int p[2];
        if (pipe2(p, flags) == 0) {
            r = p[0];
            w = p[1];
        }
    }
    ~Pipe() {
        close_r();
        close_w();
    }
    // Setting the field back to -1 matters: the destructor runs later and would otherwise close a
    // number that may by then belong to another descriptor.
    void close_r() {
        if (r >= 0) close(r);
        r = -1;
    }
    // Tests call this to drop their own copy of the write end. While the test still holds it,
    // writers_gone can never see the end of the pipe, even with every child dead.
    void close_w() {
        if (w >= 0) close(w);
        w = -1;
    }
};

// Whether every holder of the pipe's write end has gone within `limit`
// (the read end sees its end). Shows that the processes that held it died,
// without touching their pids.
bool writers_gone(int rfd, std::chrono::milliseconds limit) {
    // The deadline is fixed once and the time left is worked out anew on each turn, so stray data
    // or interrupted calls cannot stretch the wait beyond `limit`.
    auto until = Clock::now() + limit;
    char buf[256];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{rfd, POLLIN, 0};
        // A timeout and an interrupted poll both go back to the top, where the deadline alone
        // decides whether to give up.
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        // Bytes read are thrown away; only a read of 0 counts, which a pipe gives once its last
        // write end is closed. poll reports that hang-up although only POLLIN is asked for.
        ssize_t n = read(rfd, buf, sizeof buf);
        if (n == 0) return true;
        if (n < 0 && errno != EINTR && errno != EAGAIN) return false;
    }
}

// Reads output until the stream holds `text` (false after 10 s or at its end).
bool wait_for_text(Child &c, Stream s, const std::string &text) {
    auto until = Clock::now() + 10s;
    while (Clock::now() < until) {
        // The text is looked for before the end of the stream is tested, so output that arrived
        // together with the end still counts.
        if (c.output(s).text.find(text) != std::string::npos) return true;
        if (c.eof(s)) return false;
        // Each turn waits at most 200 ms and never past the 10 s deadline, then looks at the
        // stored output again.
        c.poll(std::min(until, Clock::now() + 200ms));
    }
    return false;
}

// Creates a new file under /tmp and returns its name, which mkstemp has written over the X's. The
// mode is set with fchmod, so the umask does not alter it. The caller unlinks the file.
std::string temp_file(const std::string &content, mode_t mode) {
    char path[] = "/tmp/vtqproc_test_XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    fchmod(fd, mode);
    close(fd);
    return path;
}

// Splits at newlines and drops them. A closing newline adds no empty item: "a\nb\n" gives {"a",
// "b"}, and empty text gives no items.
std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> v;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
}

// Only the timeout is set; the other limits keep their defaults.
proc::Limits limit(std::chrono::milliseconds t) {
    proc::Limits l;
    l.timeout = t;
    return l;
}

// ---------------------------------------------------------------- start failures

struct FailCase {
    const char *name;
    std::vector<std::string> argv;
    bool search;
    std::string path;  // PATH while it starts ("" leaves it)
    const char *cwd;
    // The errno expected from start() itself, from start_errno() and from run()'s start_error
    // alike.
    int err;
    Step step;
};

TEST(ProcStart, FailureInTheChildIsReportedWithItsErrno) {
    std::string plain = temp_file("not a program\n", 0644);
    // The file's path is split into directory and bare name so that one case can put the directory
    // on PATH and have the search come upon the file.
    std::string dir = plain.substr(0, plain.rfind('/'));
    std::string name = plain.substr(plain.rfind('/') + 1);
    const FailCase cases[] = {
        {"missing path", {"/nonexistent/vtqproc/prog"}, false, "", nullptr, ENOENT, Step::exec},
        {"not executable", {plain}, false, "", nullptr, EACCES, Step::exec},
        {"directory", {"/tmp"}, false, "", nullptr, EACCES, Step::exec},
        {"missing on PATH", {"vtqproc-no-such-program"}, true, "", nullptr, ENOENT, Step::exec},
        // as execvp: a file found but not allowed outweighs later misses
        {"not executable on PATH", {name}, true, dir + ":/nonexistent/vtqproc", nullptr, EACCES, Step::exec},
        {"bad cwd", {"/bin/true"}, false, "", "/nonexistent/vtqproc", ENOENT, Step::chdir},
    };
    // Copied into a string because the setenv calls below may invalidate the pointer getenv
    // returned.
    std::string saved_path = getenv("PATH") != nullptr ? getenv("PATH") : "";
    for (const auto &fc : cases) {
        SCOPED_TRACE(fc.name);
        // PATH is set on every turn, not just when a case has its own, so one case's value does
        // not carry over into the next.
        setenv("PATH", fc.path.empty() ? saved_path.c_str() : fc.path.c_str(), 1);
        Spec s;
        s.argv = fc.argv;
        s.search_path = fc.search;
        if (fc.cwd != nullptr) s.cwd = fc.cwd;
        // The code the child exits with when it cannot get as far as the program. 99 cannot be
        // mistaken for the 0 of /bin/true, and it applies to a failed chdir as well as a failed
        // exec.
        s.exec_fail_code = 99;
        Child c;
        EXPECT_EQ(proc::start(s, &c), fc.err);
        EXPECT_EQ(c.failed_step(), fc.step);
        EXPECT_EQ(c.start_errno(), fc.err);
        // A child did exist here: it was forked, failed and was reaped before start() returned.
        // That is why there is a pid and a readable status although the start failed.
        EXPECT_GT(c.pid(), 0);
        EXPECT_TRUE(c.reaped());
        ASSERT_TRUE(WIFEXITED(c.status()));
        EXPECT_EQ(WEXITSTATUS(c.status()), 99);
        EXPECT_EQ(c.signal(0), ESRCH);  // a reaped child is never signaled

        // run() with the same spec has to report the same failure in its Result, with the exit
        // code next to the errno.
        proc::Result r = proc::run(s, limit(10s));
        EXPECT_EQ(r.start_error, fc.err);
        EXPECT_EQ(r.failed_step, fc.step);
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.code, 99);
    }
    setenv("PATH", saved_path.c_str(), 1);
    unlink(plain.c_str());
}

TEST(ProcStart, BadSpecsAreRefusedBeforeAnyFork) {
    struct Case {
        const char *name;
        // Each edit spoils one thing in a spec that is otherwise good, so the error can only come
        // from that change. Lambdas without captures convert to plain function pointers.
        void (*edit)(Spec &);
        int err;
    } cases[] = {
        {"no argv", [](Spec &s) { s.argv.clear(); }, EINVAL},
        {"stdout merged", [](Spec &s) { s.out = Io::merge; }, EINVAL},
        {"stdin captured", [](Spec &s) { s.in = Io::capture; }, EINVAL},
        {"closed out_fd", [](Spec &s) { s.out = Io::fd; s.out_fd = 987; }, EBADF},
        {"hand over to 2", [](Spec &s) { s.hand_over = {{0, 2}}; }, EINVAL},
        {"same target twice", [](Spec &s) { s.hand_over = {{0, 5}, {1, 5}}; }, EINVAL},
        {"env entry without '='", [](Spec &s) { s.env = {"NOEQUALS"}; }, EINVAL},
        {"env entry without name", [](Spec &s) { s.env = {"=x"}; }, EINVAL},
        {"parent death signal out of range", [](Spec &s) { s.parent_death_signal = NSIG; }, EINVAL},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        Spec s;
        s.argv = {"/bin/true"};
        tc.edit(s);
        Child c;
        EXPECT_EQ(proc::start(s, &c), tc.err);
        // Step::prepare together with pid -1 shows that no child was made, unlike the failures in
        // the child above, which leave a real pid behind.
        EXPECT_EQ(c.failed_step(), Step::prepare);
        EXPECT_EQ(c.pid(), -1);
    }
}

// While SIGCHLD is ignored the kernel discards the status of ended children, and waiting for one
// fails with ECHILD. start() refuses with that same error instead of making a child whose result
// would be lost.
TEST(ProcStart, RefusedWhileSigchldIsIgnored) {
    struct sigaction ign {}, old {};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGCHLD, &ign, &old);
    Spec s;
    s.argv = {"/bin/true"};
    Child c;
    int err = proc::start(s, &c);
    // The old disposition is put back before the checks, since the other tests depend on being
    // able to reap their children.
    sigaction(SIGCHLD, &old, nullptr);
    EXPECT_EQ(err, ECHILD);
    EXPECT_EQ(c.pid(), -1);
}

TEST(ProcStart, PathSearchSkipsAFileThatIsNotAllowed) {
    // PATH=a:b with a/prog not executable and b/prog executable: b/prog runs
    char tmpl[] = "/tmp/vtqproc_path_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string root = tmpl;
    ASSERT_EQ(mkdir((root + "/a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/b").c_str(), 0755), 0);
    // The exit codes tell the two files apart: 1 would mean a/vtqproc-prog ran, 6 means the search
    // went on to b.
    for (auto [dir, mode, code] : {std::tuple{"a", 0644, 1}, std::tuple{"b", 0755, 6}}) {
        std::string f = root + "/" + dir + "/vtqproc-prog";
        // The unnamed stream closes the file at the end of this statement. Running a file that is
        // still open for writing would fail with ETXTBSY.
        std::ofstream(f) << "#!/bin/sh\nexit " << code << "\n";
        chmod(f.c_str(), static_cast<mode_t>(mode));
    }
    std::string saved = getenv("PATH") != nullptr ? getenv("PATH") : "";
    setenv("PATH", (root + "/a:" + root + "/b").c_str(), 1);
    Spec s;
    s.argv = {"vtqproc-prog"};
    s.search_path = true;
    proc::Result r = proc::run(s, limit(10s));
    setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(r.start_error, 0);
    EXPECT_EQ(r.code, 6);
    // Files go before the directories that hold them, and the root goes last, because remove()
    // takes a directory only when it is empty.
    for (const char *f : {"/a/vtqproc-prog", "/b/vtqproc-prog", "/a", "/b", ""}) remove((root + f).c_str());
}

TEST(ProcStart, BusyHandleIsRefusedAndProgramFoundOnPath) {
    Spec s;
    s.argv = {"sh", "-c", "exit 7"};
    s.search_path = true;
    Child c;
    ASSERT_EQ(proc::start(s, &c), 0);
    // The shell may already have exited at this point. The handle still counts as busy, because
    // nothing has reaped the child yet; wait_for does that below.
    EXPECT_EQ(proc::start(s, &c), EBUSY);
    ASSERT_EQ(c.wait_for(10s), proc::Wait::ended);
    EXPECT_EQ(WEXITSTATUS(c.status()), 7);
    // a reaped handle takes the next child
    ASSERT_EQ(proc::start(s, &c), 0);
    ASSERT_EQ(c.wait_for(10s), proc::Wait::ended);
}

// ---------------------------------------------------------------- descriptors

// The descriptor numbers ls sees in its own /proc/self/fd (its directory
// descriptor included: the lowest free number).
std::set<int> child_fds(const Spec &base) {
    // The caller's spec is copied and only the program and the three standard streams are
    // replaced, so its hand_over list is what the listing puts to the test.
    Spec s = base;
    s.argv = {"/bin/ls", "-1", "/proc/self/fd"};
    s.in = Io::null;
    s.out = Io::capture;
    s.err = Io::merge;
    proc::Result r = proc::run(s, limit(10s));
    // stderr is merged into the capture, so if ls fails its own message is printed with the check.
    EXPECT_EQ(r.code, 0) << r.out.text;
    std::set<int> fds;
    for (auto &l : lines(r.out.text)) fds.insert(std::stoi(l));
    return fds;
}

TEST(ProcFds, NoDescriptorOfTheCallerLeaksIntoTheChild) {
    // descriptors without close-on-exec, low and high
    int leak = open("/dev/null", O_RDONLY);
    ASSERT_GE(leak, 0);
    // dup2 gives copies without close-on-exec, which a plain exec would pass on. The copy at 1000
    // needs a descriptor limit above 1000; otherwise the test stops here.
    ASSERT_EQ(dup2(leak, 100), 100);
    ASSERT_EQ(dup2(leak, 1000), 1000);
    Pipe open_pipe(0);

    struct Case {
        const char *name;
        std::vector<proc::HandOver> hand;
        // The numbers include the directory ls opens at the lowest free place. With 5 handed over
        // that is still 3; with 3 handed over it moves up to 4, so 4 in the last set is ls's own
        // and not a leak.
        std::set<int> expect;
    } cases[] = {
        {"nothing handed over", {}, {0, 1, 2, 3}},
        {"one handed over at 5", {{leak, 5}}, {0, 1, 2, 3, 5}},
        {"one handed over at 3", {{1000, 3}}, {0, 1, 2, 3, 4}},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        Spec s;
        s.hand_over = tc.hand;
        EXPECT_EQ(child_fds(s), tc.expect);
    }
    close(leak);
    close(100);
    close(1000);
}

TEST(ProcFds, HandOverAndStandardStreamsLandWhereAsked) {
    std::string in_path = temp_file("from stdin\n", 0644);
    std::string five_path = temp_file("from five\n", 0644);
    int in_fd = open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
    int five = open(five_path.c_str(), O_RDONLY | O_CLOEXEC);  // close-on-exec in the caller: handed over all the same
    ASSERT_GE(in_fd, 0);
    ASSERT_GE(five, 0);
    // The shell reads stdin to its end before it turns to descriptor 5, which fixes the order of
    // the two texts in the capture.
    Spec s = Spec::shell("cat; cat <&5; echo to-err >&2");
    s.in = Io::fd;
    s.in_fd = in_fd;
    s.hand_over = {{five, 5}};
    s.out = Io::capture;
    s.err = Io::capture;
    proc::Result r = proc::run(s, limit(10s));
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out.text, "from stdin\nfrom five\n");
    EXPECT_EQ(r.err.text, "to-err\n");

    // stdin on /dev/null: cat ends at once; stderr merged into the capture
    Spec n = Spec::shell("cat; echo merged >&2");
    n.in = Io::null;
    n.out = Io::capture;
    // Merged output belongs to the out stream, so err.text has to stay empty below.
    n.err = Io::merge;
    r = proc::run(n, limit(10s));
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out.text, "merged\n");
    EXPECT_EQ(r.err.text, "");
    close(in_fd);
    close(five);
    unlink(in_path.c_str());
    unlink(five_path.c_str());
}

// ---------------------------------------------------------------- signals

// A field of /proc/<pid>/status as printed by the child, as a number.
unsigned long long status_mask(const std::string &status, const std::string &field) {
    // The kernel prints these masks in hexadecimal after "Name:" and a tab; stoull skips the tab.
    // If the field is missing, all bits are returned, so a check for an empty mask fails too.
    for (auto &l : lines(status))
        if (l.rfind(field + ":", 0) == 0) return std::stoull(l.substr(field.size() + 1), nullptr, 16);
    ADD_FAILURE() << field << " missing";
    return ~0ULL;
}

TEST(ProcSignals, ChildStartsWithDefaultDispositionsAndEmptyMask) {
    struct sigaction ign {}, old_int {};
    ign.sa_handler = SIG_IGN;
    // The caller ignores SIGINT and blocks SIGUSR1. Both states survive an exec, so a child shows
    // them unless they are reset on the way.
    sigaction(SIGINT, &ign, &old_int);
    sigset_t usr1, old_mask;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);

    // Signal n is bit n-1 of the mask: SIGINT is 2, so its bit is 1 << 1 = 0x2.
    const unsigned long long int_bit = 1ULL << (SIGINT - 1), usr1_bit = 1ULL << (SIGUSR1 - 1);
    for (bool reset : {true, false}) {
        SCOPED_TRACE(reset ? "reset" : "inherited");
        Spec s;
        s.argv = {"/bin/cat", "/proc/self/status"};
        s.out = Io::capture;
        s.reset_signals = reset;
        proc::Result r = proc::run(s, limit(10s));
        ASSERT_EQ(r.code, 0);
        unsigned long long ign_mask = status_mask(r.out.text, "SigIgn");
        unsigned long long blk_mask = status_mask(r.out.text, "SigBlk");
        if (reset) {
            EXPECT_EQ(ign_mask, 0ULL);
            EXPECT_EQ(blk_mask, 0ULL);
        } else {
            // Only the one bit is checked here, because the test process may itself have been
            // started with other signals ignored or blocked.
            EXPECT_NE(ign_mask & int_bit, 0ULL);
            EXPECT_NE(blk_mask & usr1_bit, 0ULL);
        }
    }
    // the caller's own mask is as it was
    sigset_t now;
    // With no new set given, this call only reads the mask. SIGUSR1 must still be blocked and
    // SIGTERM must not be, so start() has neither cleared the caller's mask nor left more signals
    // blocked.
    pthread_sigmask(SIG_SETMASK, nullptr, &now);
    EXPECT_EQ(sigismember(&now, SIGUSR1), 1);
    EXPECT_EQ(sigismember(&now, SIGTERM), 0);
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    sigaction(SIGINT, &old_int, nullptr);
}

TEST(ProcSignals, GroupAndSessionAreInPlaceWhenStartReturns) {
    struct Case {
        proc::Group group;
        // A new session makes its first process the leader of a new group too, which is why the
        // last case expects both to be true.
        bool own_pgrp, own_session;
    } cases[] = {{proc::Group::none, false, false}, {proc::Group::own, true, false}, {proc::Group::new_session, true, true}};
    for (const auto &tc : cases) {
        SCOPED_TRACE(static_cast<int>(tc.group));
        Spec s;
        s.argv = {"/bin/cat", "/proc/self/stat"};
        s.out = Io::capture;
        s.group = tc.group;
        proc::Result r = proc::run(s, limit(10s));
        ASSERT_EQ(r.code, 0);
        // pid (comm) state ppid pgrp session
        std::string after = r.out.text.substr(r.out.text.rfind(')') + 2);
        std::istringstream in(after);
        std::string state;
        long ppid = 0, pgrp = 0, session = 0;
        in >> state >> ppid >> pgrp >> session;
        EXPECT_EQ(pgrp == r.pid, tc.own_pgrp);
        EXPECT_EQ(session == r.pid, tc.own_session);
        if (!tc.own_pgrp) {
            // Without a group of its own the child stays in the caller's group, not in some third
            // one.
            EXPECT_EQ(pgrp, getpgrp());
        }
    }
}

// ---------------------------------------------------------------- environment

TEST(ProcEnv, EnvironmentIsPassedExactly) {
    Spec s;
    s.argv = {"/usr/bin/env"};
    s.out = Io::capture;
    // With the inherited environment cleared, the output can be compared whole, so an extra
    // variable or a changed order would show.
    s.clear_env = true;
    s.env = {"A=1", "B=two words", "EMPTY=", "C=x=y"};
    proc::Result r = proc::run(s, limit(10s));
    EXPECT_EQ(r.out.text, "A=1\nB=two words\nEMPTY=\nC=x=y\n");

    // clear_env is still set, so an empty list now means a child with no variables at all, not one
    // that inherits.
    s.env = {};
    r = proc::run(s, limit(10s));
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out.text, "");
}

TEST(ProcEnv, EntriesReplaceTheInheritedOnes) {
    // Set in the caller so that the child would inherit it; the spec's entry of the same name has
    // to take its place.
    setenv("VTQPROC_X", "old", 1);
    Spec s;
    s.argv = {"/usr/bin/env"};
    s.out = Io::capture;
    s.env = {"VTQPROC_X=new", "VTQPROC_Y=y"};
    proc::Result r = proc::run(s, limit(10s));
    unsetenv("VTQPROC_X");
    auto got = lines(r.out.text);
    // Both counts matter: the new entry is there once and the old one is gone. With two entries of
    // one name, the program itself would settle which one holds.
    EXPECT_EQ(std::count(got.begin(), got.end(), "VTQPROC_X=new"), 1);
    EXPECT_EQ(std::count(got.begin(), got.end(), "VTQPROC_X=old"), 0);
    EXPECT_EQ(std::count(got.begin(), got.end(), "VTQPROC_Y=y"), 1);
    EXPECT_TRUE(std::any_of(got.begin(), got.end(), [](auto &l) { return l.rfind("PATH=", 0) == 0; }));
}

TEST(ProcEnv, DoubleNulListGivesItsItems) {
    const char list[] = "A=1\0B=two words\0";  // the literal's own NUL closes the list
    // Items end at one NUL and the list at an empty item, so the space in "two words" splits
    // nothing.
    EXPECT_EQ(proc::env_from_list(list), (std::vector<std::string>{"A=1", "B=two words"}));
    EXPECT_TRUE(proc::env_from_list("\0").empty());
    EXPECT_TRUE(proc::env_from_list(nullptr).empty());
}

TEST(ProcShell, QuotedValuesReachTheCommandAsTheyAre) {
    const std::string values[] = {"plain", "it's", "$(echo no) `echo no`; echo no", "", "a\nb", "'\\'"};
    for (const auto &v : values) {
        SCOPED_TRACE(v);
        // printf '%s' adds no newline, so the output has to equal the value byte for byte. A value
        // not fully quoted would be split, expanded or run by the shell.
        Spec s = Spec::shell("printf '%s' " + proc::shell_quote(v));
        s.out = Io::capture;
        proc::Result r = proc::run(s, limit(10s));
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.out.text, v);
    }
}

// ---------------------------------------------------------------- output

TEST(ProcOutput, MoreThanAPipeOnBothStreamsIsReadWhileTheChildRuns) {
    // both streams written at the same time, each far beyond a pipe's 64 KiB
    const std::string line =
        "(head -c 300000 /dev/zero | tr '\\0' o) & head -c 300000 /dev/zero | tr '\\0' e >&2; wait";
    for (bool via_run : {true, false}) {
        SCOPED_TRACE(via_run ? "run" : "start and wait");
        Spec s = Spec::shell(line);
        s.out = Io::capture;
        s.err = Io::capture;
        std::string out, err;
        bool timed_out;
        if (via_run) {
            proc::Result r = proc::run(s, limit(30s));
            timed_out = r.timed_out;
            out = r.out.text;
            err = r.err.text;
        } else {
            // the caller waits first and reads afterwards
            Child c;
            ASSERT_EQ(proc::start(s, &c), 0);
            // wait_for has to take in output while it waits: 300000 bytes do not fit in a
            // 65536-byte pipe, so the child could not end before somebody read them.
            timed_out = c.wait_for(30s) != proc::Wait::ended;
            out = c.output(Stream::out).text;
            err = c.output(Stream::err).text;
        }
        EXPECT_FALSE(timed_out);
        EXPECT_EQ(out, std::string(300000, 'o'));
        EXPECT_EQ(err, std::string(300000, 'e'));
    }
}

TEST(ProcOutput, BoundedStoreKeepsTheFirstAndTheLastPieces) {
    struct Case {
        // The sizes stand around the limit of 1000: just below, exactly full, one byte over and
        // far over. At 1001 exactly one byte is dropped.
        size_t total;
    } cases[] = {{999}, {1000}, {1001}, {100000}};
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.total);
        // BEGIN and END take 5 + 3 = 8 bytes, so the filler is total - 8; for 1001 that is 993
        // m's.
        Spec s = Spec::shell("printf BEGIN; head -c " + std::to_string(tc.total - 8) +
                             " /dev/zero | tr '\\0' m; printf END");
        s.out = Io::capture;
        s.capture_limit = 1000;
        size_t seen = 0;
        // The callback gets the whole output whatever the store keeps, so `seen` must reach the
        // full total even when the text is cut to 1000.
        s.on_output = [&](Stream st, std::string_view d) {
            if (st == Stream::out) seen += d.size();
        };
        proc::Result r = proc::run(s, limit(10s));
        EXPECT_EQ(seen, tc.total);
        EXPECT_EQ(r.out.text.size(), std::min<size_t>(tc.total, 1000));
        EXPECT_EQ(r.out.truncated, tc.total > 1000);
        EXPECT_EQ(r.out.dropped, tc.total > 1000 ? tc.total - 1000 : 0);
        EXPECT_EQ(r.out.text.substr(0, 5), "BEGIN");
        EXPECT_EQ(r.out.text.substr(r.out.text.size() - 3), "END");
        if (tc.total > 1000) {
            // head is the length of the first kept piece, half the limit. The marker with the
            // number of dropped bytes goes in where the text was cut.
            EXPECT_EQ(r.out.head, 500u);
            EXPECT_NE(r.out.with_marker().find("\n[... " + std::to_string(tc.total - 1000) + " bytes dropped ...]\n"),
                      std::string::npos);
        }
    }
}

TEST(ProcOutput, StoreIsRightHoweverTheOutputArrives) {
    // 750 numbered records of 4 bytes, written one by one: whatever pieces
    // the reads see, the first 125 and the last 125 records are kept.
    Spec s = Spec::shell("i=1000; while [ $i -lt 1750 ]; do printf %04d $i; i=$((i+1)); done");
    s.out = Io::capture;
    s.capture_limit = 1000;
    proc::Result r = proc::run(s, limit(20s));
    std::string expect;
    // The 1000 bytes kept are two halves of 500, and 500 / 4 is 125 records: 1000 to 1124 and 1625
    // to 1749. Of 3000 bytes written, 2000 are dropped.
    for (int i = 1000; i < 1125; ++i) expect += std::to_string(i);
    for (int i = 1625; i < 1750; ++i) expect += std::to_string(i);
    EXPECT_EQ(r.out.text, expect);
    EXPECT_EQ(r.out.dropped, 2000u);

    s.capture_limit = 0;  // nothing kept, everything counted
    r = proc::run(s, limit(20s));
    EXPECT_EQ(r.out.text, "");
    EXPECT_EQ(r.out.dropped, 3000u);
}

TEST(ProcOutput, LeftoverHoldingThePipeDoesNotHoldTheCaller) {
    // the command ends at once; what it left behind keeps stdout open 3 s
    Spec s = Spec::shell("sleep 3 & echo done");
    s.out = Io::capture;
    // Once the child itself has ended, the open stream is given only this much longer to reach its
    // end.
    s.output_grace = 200ms;
    auto t0 = Clock::now();
    proc::Result r = proc::run(s, limit(20s));
    // The bound lies below the 3 s of the leftover sleep, so passing shows that the caller did not
    // wait for it.
    EXPECT_LT(Clock::now() - t0, 2500ms);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out.text, "done\n");
    EXPECT_TRUE(r.output_left_open);
}

// ---------------------------------------------------------------- time limits and stops

TEST(ProcStop, DeadlineEndsTheWholeGroupAndReaps) {
    Pipe alive;
    Spec s = Spec::shell("sleep 30 & sleep 30");
    s.group = proc::Group::own;
    // Both sleeps inherit descriptor 3 from the shell, so the pipe reaches its end only when the
    // shell and both sleeps are gone.
    s.hand_over = {{alive.w, 3}};
    proc::Limits l;
    l.timeout = 300ms;
    l.stop.grace = 2s;
    auto t0 = Clock::now();
    proc::Result r = proc::run(s, l);
    // run() has returned and the test's own copy is now the one that would keep the pipe open.
    alive.close_w();
    EXPECT_TRUE(r.timed_out);
    EXPECT_TRUE(r.signaled);
    EXPECT_EQ(r.signal, SIGTERM);
    // Step 1 means that the first signal was enough; the kill after the grace was not needed.
    EXPECT_EQ(r.stop.step, 1);
    EXPECT_LT(Clock::now() - t0, 5s);
    // the background sleep (a grandchild in the group) is gone as well
    EXPECT_TRUE(writers_gone(alive.r, 5s));
    // reaped: not our child any more
    EXPECT_EQ(waitpid(r.pid, nullptr, WNOHANG), -1);
}

TEST(ProcStop, TermFirstThenKillAfterTheGrace) {
    struct Case {
        const char *name;
        const char *line;
        bool group;
        // The step that ended the child: 1 for the first signal, 2 for SIGKILL after the grace.
        int step;
        int sig;
    } cases[] = {
        {"ends on SIGTERM", "echo ready; exec sleep 30", false, 1, SIGTERM},
        {"ignores SIGTERM", "trap '' TERM; echo ready; while :; do sleep 0.1; done", false, 2, SIGKILL},
        {"group ignores SIGTERM", "trap '' TERM; sleep 30 & echo ready; while :; do sleep 0.1; done", true, 2, SIGKILL},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        Pipe alive;
        Spec s = Spec::shell(tc.line);
        s.out = Io::capture;
        // In the group case the background sleep inherits the ignored SIGTERM from the shell, so
        // only a SIGKILL sent to the whole group ends it before its 30 s are up.
        s.group = tc.group ? proc::Group::own : proc::Group::none;
        s.hand_over = {{alive.w, 3}};
        Child c;
        ASSERT_EQ(proc::start(s, &c), 0);
        alive.close_w();
        // "ready" is printed after the trap is set. A SIGTERM sent earlier would meet the default
        // action and end the shell in step 1.
        ASSERT_TRUE(wait_for_text(c, Stream::out, "ready\n"));
        proc::Stop st;
        st.grace = 700ms;
        st.group = tc.group;
        auto t0 = Clock::now();
        proc::Stopped done = c.terminate(st);
        auto took = Clock::now() - t0;
        EXPECT_EQ(done.step, tc.step);
        EXPECT_TRUE(done.first_sent);
        EXPECT_EQ(done.kill_sent, tc.step == 2);
        ASSERT_TRUE(done.reaped);
        EXPECT_TRUE(WIFSIGNALED(done.status));
        EXPECT_EQ(WTERMSIG(done.status), tc.sig);
        if (tc.step == 2) {
            // The kill must not come before the 700 ms grace is over; 50 ms are allowed for
            // timing.
            EXPECT_GE(took, 650ms);
        }
        EXPECT_LT(took, 5s);
        if (tc.group) {
            EXPECT_TRUE(writers_gone(alive.r, 5s));
        }
        EXPECT_EQ(c.signal(SIGTERM), ESRCH);
    }
}

TEST(ProcStop, SignalFromAnotherThreadWhileOneWaits) {
    Spec s;
    s.argv = {"/bin/sleep", "30"};
    s.group = proc::Group::own;
    Child c;
    ASSERT_EQ(proc::start(s, &c), 0);
    // -1 stands for "not sent yet", so the check for 0 below proves that the thread's call was
    // made and succeeded.
    std::atomic<int> sent{-1};
    std::thread killer([&] {
        // Gives the main thread time to get into wait_for, so that the signal arrives during the
        // wait.
        std::this_thread::sleep_for(100ms);
        sent = c.signal_group(SIGKILL);
    });
    proc::Wait w = c.wait_for(10s);
    // Joined before the ASSERT below: a failed ASSERT returns at once, and destroying a thread
    // that is still joinable ends the whole program.
    killer.join();
    EXPECT_EQ(sent.load(), 0);
    ASSERT_EQ(w, proc::Wait::ended);
    EXPECT_TRUE(WIFSIGNALED(c.status()));
    EXPECT_EQ(WTERMSIG(c.status()), SIGKILL);
    // after the reap nothing is sent any more
    EXPECT_EQ(c.signal(SIGTERM), ESRCH);
    EXPECT_EQ(c.signal_group(SIGTERM), ESRCH);
}

TEST(ProcStop, SignalsAreGuarded) {
    Spec s;
    s.argv = {"/bin/sleep", "30"};
    Child empty;
    EXPECT_EQ(empty.signal(SIGTERM), ESRCH);  // nothing started: no pid 0 or -1
    EXPECT_EQ(empty.signal_group(SIGTERM), ESRCH);
    Child c;
    ASSERT_EQ(proc::start(s, &c), 0);
    EXPECT_EQ(c.signal_group(SIGTERM), EINVAL);  // never the caller's own group
    EXPECT_EQ(c.signal(-1), EINVAL);
    EXPECT_EQ(c.signal(NSIG), EINVAL);
    // Signal 0 only asks whether the process can be signaled and delivers nothing, so the sleep
    // runs on and the wait below times out.
    EXPECT_EQ(c.signal(0), 0);
    EXPECT_EQ(c.wait_for(100ms), proc::Wait::timed_out);
    EXPECT_FALSE(c.reaped());
}

TEST(ProcStop, WakeDescriptorEndsTheWait) {
    Pipe wake;
    Spec s;
    s.argv = {"/bin/sleep", "30"};
    Child c;
    ASSERT_EQ(proc::start(s, &c), 0);
    std::thread waker([&] {
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(write(wake.w, "x", 1), 1);
    });
    auto t0 = Clock::now();
    // The byte in the pipe makes wake.r readable, which ends the wait with `woken` long before its
    // 10 s. The child is not touched and still has to be stopped afterwards.
    EXPECT_EQ(c.wait_for(10s, wake.r), proc::Wait::woken);
    waker.join();
    EXPECT_LT(Clock::now() - t0, 5s);
    EXPECT_FALSE(c.reaped());
    proc::Stopped st = c.terminate();
    EXPECT_TRUE(st.reaped);
}

TEST(ProcStop, DestroyedHandleKillsItsGroupAndReaps) {
    Pipe alive;
    pid_t pid;
    {
        Spec s = Spec::shell("sleep 30 & sleep 30");
        s.group = proc::Group::own;
        s.hand_over = {{alive.w, 3}};
        Child c;
        ASSERT_EQ(proc::start(s, &c), 0);
        pid = c.pid();
        alive.close_w();
        // After the move only `moved` owns the process. At the end of the block its destructor
        // does the killing and reaping, while the emptied handle has nothing to act on.
        Child moved(std::move(c));  // the process goes with the handle
        EXPECT_EQ(c.pid(), -1);
        EXPECT_EQ(moved.pid(), pid);
    }
    EXPECT_TRUE(writers_gone(alive.r, 5s));
    // -1 means the pid is no longer a child of this process, so the destructor has collected the
    // status as well as killed.
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
}

TEST(ProcStop, ReleasedChildIsTheCallersToReap) {
    Spec s;
    s.argv = {"/bin/sh", "-c", "exit 5"};
    pid_t pid;
    {
        Child c;
        ASSERT_EQ(proc::start(s, &c), 0);
        // From here on the handle holds no process, so its destructor leaves the child alone and
        // the status stays for the caller's waitpid.
        pid = c.release();
        EXPECT_GT(pid, 0);
        EXPECT_EQ(c.signal(0), ESRCH);
    }
    int st = 0;
    // This can return the pid only if nobody else has reaped the child, which is the proof that
    // release() gave it up.
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_EQ(WEXITSTATUS(st), 5);
}

}  // namespace

// Output cut as a line read of max+1 bytes cuts it, whatever the reads.
TEST(LinePieces, PiecesDoNotDependOnHowTheOutputArrives) {
    struct Case {
        std::string out;
        // The most bytes in one piece, the newline included: with 3, "abc\n" gives "abc" and then
        // "\n" on its own.
        size_t max;
        std::vector<std::string> want;
    } cases[] = {
        {"a\nbc\n", 8, {"a\n", "bc\n"}},
        {"abcdefg\nh", 3, {"abc", "def", "g\n", "h"}},
        {"abc\n", 3, {"abc", "\n"}},
        {"\n\n", 4, {"\n", "\n"}},
        {"", 4, {}},
    };
    for (const Case &c : cases) {
        // The same output is fed byte by byte, in pairs and in one go. The + 1 keeps the step
        // above 0 for an empty output.
        for (size_t chunk : {size_t{1}, size_t{2}, c.out.size() + 1}) {
            vtq::proc::LinePieces lines(c.max);
            std::vector<std::string> got;
            auto take = [&](const std::string &p) { got.push_back(p); };
            for (size_t at = 0; at < c.out.size(); at += chunk)
                lines.feed(std::string_view(c.out).substr(at, chunk), take);
            // Hands out what is left without a closing newline, such as the "h" of the second
            // case; when nothing is left, no piece is added.
            lines.finish(take);
            EXPECT_EQ(got, c.want) << "output " << c.out << " in reads of " << chunk;
        }
    }
}
