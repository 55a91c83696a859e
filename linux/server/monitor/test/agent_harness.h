// Test harness of the monitor agents: an install tree with the agent, the
// shared-memory tool seeding the tables, the agent run as its cluster service
// runs it, and the table and the agent's log read back.
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vtq_testsignal.h"
#include "vtq_testtree.h"

namespace montest {

using vtq::test::InstallTree;

inline std::string short_host() {
    char buf[256] = {0};
    gethostname(buf, sizeof buf - 1);
    std::string h(buf);
    auto dot = h.find('.');
    if (dot != std::string::npos) h.resize(dot);
    return h;
}

// Runs the shared-memory tool of the tree; its output without the last newline.
inline std::string shm(const InstallTree &tree, const std::vector<std::string> &args, int *status = nullptr) {
    std::vector<std::string> argv{tree.path("bin/vtqshm")};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = vtq::test::run_program(argv, {"VTQ_INSTALL_DIR=" + tree.dir()});
    if (status != nullptr) *status = r.status;
    std::string out = r.output;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// Seeds a field and fails the test when the tool fails.
inline void shm_ok(const InstallTree &tree, const std::vector<std::string> &args) {
    int st = -1;
    std::string out = shm(tree, args, &st);
    ASSERT_EQ(st, 0) << "vtqshm failed: " << out;
}

// Texts of the records of <install>/log/<module>.log (after "<func>: ").
inline std::vector<std::string> log_texts(const InstallTree &tree, const std::string &module) {
    std::ifstream in(tree.path("log/" + module + ".log"));
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) {
        size_t p = l.find("] ");
        if (p == std::string::npos) continue;
        p = l.find(": ", p);
        if (p == std::string::npos) continue;
        out.push_back(l.substr(p + 2));
    }
    return out;
}

inline bool has_text(const std::vector<std::string> &v, const std::string &t) {
    for (auto &x : v)
        if (x == t) return true;
    return false;
}

// How an agent is started.
struct RunOptions {
    uid_t uid = 0;               // run as this user when not 0
    bool netns = false;          // in a network namespace of its own, loopback up
    bool ignore_v4_echo = false; // ... where IPv4 echo requests get no answer
};

// Brings up the loopback device of the network namespace the caller is in,
// with plain system calls (usable between fork and exec).
inline bool loopback_up() {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    ifreq ifr{};
    static const char lo[] = "lo";
    for (size_t i = 0; i < sizeof lo; ++i) ifr.ifr_name[i] = lo[i];
    bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    if (ok) {
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
        ok = ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    }
    close(s);
    return ok;
}

// An agent started as a child of the test.
class Agent {
public:
    Agent(const InstallTree &tree, const std::string &program, const std::vector<std::string> &args,
          const RunOptions &opt = {}) {
        std::string prog = tree.path("bin/" + program);
        std::vector<std::string> words{prog};
        words.insert(words.end(), args.begin(), args.end());
        std::string dir = tree.dir();
        pid_ = fork();
        if (pid_ == 0) {
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            setenv("VTQ_INSTALL_DIR", dir.c_str(), 1);
            if (chdir(dir.c_str()) != 0) _exit(125);
            if (opt.netns) {
                if (unshare(CLONE_NEWNET) != 0) _exit(125);
                if (!loopback_up()) _exit(125);
                if (opt.ignore_v4_echo) {
                    int f = open("/proc/sys/net/ipv4/icmp_echo_ignore_all", O_WRONLY);
                    if (f < 0 || write(f, "1\n", 2) != 2) _exit(125);
                    close(f);
                }
            }
            if (opt.uid != 0 && (setgid(opt.uid) != 0 || setuid(opt.uid) != 0)) _exit(126);
            std::vector<char *> argv;
            for (auto &w : words) argv.push_back(w.data());
            argv.push_back(nullptr);
            execv(prog.c_str(), argv.data());
            _exit(127);
        }
    }
    ~Agent() {
        if (vtq::test::signal_child(pid_, SIGKILL)) waitpid(pid_, nullptr, 0);
    }
    Agent(const Agent &) = delete;
    Agent &operator=(const Agent &) = delete;

    pid_t pid() const { return pid_; }
    // Waits for the end; the exit code, or -1 when it did not exit normally.
    int wait() {
        int status = 0;
        pid_t r;
        do {
            r = waitpid(pid_, &status, 0);
        } while (r < 0 && errno == EINTR);
        pid_ = -1;
        return r > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
};

inline int run_agent(const InstallTree &tree, const std::string &program, const std::vector<std::string> &args,
                     const RunOptions &opt = {}) {
    Agent a(tree, program, args, opt);
    return a.wait();
}

// True while a process exists and is not a zombie.
inline bool running(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all;
    if (!std::getline(in, all)) return false;
    size_t p = all.rfind(')');
    return p != std::string::npos && p + 2 < all.size() && all[p + 2] != 'Z';
}

// Polls cond every 20 ms for at most `seconds`.
template <class F>
bool eventually(F cond, int seconds = 20) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return cond();
}

inline std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace montest
