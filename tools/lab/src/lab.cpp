// vtqlab: several simulated servers of one cluster on one machine.
//
// Every server is an install tree of its own (<labdir>/<server>) and a holder
// process that owns the server's UTS and IPC namespaces (its host name and its
// own shared-memory tables). Programs run inside those namespaces; `run`
// starts one as its parent would, taking its readiness signal and forwarding
// stop signals. See docs/lab.md.
#include "labaccount.h"
#include "labdesc.h"
#include "labnet.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

const char *kUsage =
    "usage: vtqlab create <labdir> <description> [--bin-dir DIR] [--policy-dir DIR]\n"
    "       vtqlab run <labdir> <server> [--ready USR1|USR2] [--ready-timeout SEC]\n"
    "              [--ready-file FILE] -- <program> [args...]\n"
    "       vtqlab exec <labdir> <server> -- <command> [args...]\n"
    "       vtqlab cut <labdir> <server>        (lab with its own network)\n"
    "       vtqlab restore <labdir> <server>\n"
    "       vtqlab destroy <labdir>\n"
    "       vtqlab account <labdir> <user> [--group <name>]...   (password on standard input)\n";

int usage() {
    std::cerr << kUsage;
    return 2;
}

void die(const std::string &msg, int code = 1) {
    std::cerr << "vtqlab: " << msg << "\n";
    std::exit(code);
}

std::string self_dir() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    buf[n] = '\0';
    return fs::path(buf).parent_path().string();
}

std::string read_text(const std::string &p) {
    std::ifstream in(p);
    if (!in) return {};
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_text(const std::string &p, const std::string &text) {
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream out(p, std::ios::trunc);
    out << text;
    if (!out) die("cannot write " + p);
}

struct LabServer {
    std::string name, address;
    pid_t holder = 0;
};

std::vector<LabServer> load_state(const std::string &labdir) {
    std::vector<LabServer> out;
    std::istringstream in(read_text(labdir + "/lab.state"));
    std::string kw;
    while (in >> kw) {
        LabServer s;
        if (kw != "server" || !(in >> s.name >> s.address >> s.holder)) break;
        out.push_back(s);
    }
    return out;
}

LabServer find_server(const std::string &labdir, const std::string &name) {
    for (const auto &s : load_state(labdir))
        if (s.name == name) return s;
    die("no server \"" + name + "\" in lab " + labdir);
    return {};
}

bool process_alive(pid_t pid) {
    if (pid <= 0 || kill(pid, 0) != 0) return false;
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    auto rp = stat.rfind(')');
    return rp == std::string::npos || rp + 2 >= stat.size() || stat[rp + 2] != 'Z';
}

// Joins the holder's UTS, IPC and network namespaces (the network one is the
// machine's own unless the lab has a network of its own).
void enter_server(const LabServer &s) {
    if (!process_alive(s.holder)) die("server " + s.name + " is not running (holder gone)");
    for (const char *ns : {"uts", "ipc", "net"}) {
        std::string p = "/proc/" + std::to_string(s.holder) + "/ns/" + ns;
        int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) die("cannot open " + p + ": " + strerror(errno));
        if (setns(fd, 0) != 0) die(std::string("setns ") + ns + ": " + strerror(errno));
        close(fd);
    }
}

std::string resolve_program(const std::string &labdir, const std::string &server, const std::string &prog) {
    if (prog.find('/') != std::string::npos) return prog;
    std::string inbin = labdir + "/" + server + "/bin/" + prog;
    if (access(inbin.c_str(), X_OK) == 0) return inbin;
    return prog;  // left to execvp's PATH search
}

std::vector<char *> argv_of(std::vector<std::string> &args) {
    std::vector<char *> v;
    for (auto &a : args) v.push_back(a.data());
    v.push_back(nullptr);
    return v;
}

// Runs a command inside a server's namespaces and waits for it.
int run_inside(const std::string &labdir, const LabServer &s, std::vector<std::string> args) {
    pid_t pid = fork();
    if (pid < 0) die("fork failed");
    if (pid == 0) {
        enter_server(s);
        args[0] = resolve_program(labdir, s.name, args[0]);
        auto v = argv_of(args);
        execvp(v[0], v.data());
        std::cerr << "vtqlab: cannot run " << args[0] << ": " << strerror(errno) << "\n";
        _exit(127);
    }
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

bool port_free(const std::string &addr, int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
    bool ok = bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
    close(fd);
    return ok;
}

int pick_port(const lab::Description &d) {
    std::mt19937 rng(static_cast<unsigned>(getpid() ^ time(nullptr)));
    for (int tries = 0; tries < 500; ++tries) {
        int port = 20000 + static_cast<int>(rng() % 20000) * 2;
        bool ok = true;
        for (const auto &s : d.servers)
            ok = ok && port_free(s.address, port) && port_free(s.address, port + 1);
        if (ok) return port;
    }
    die("no free port for the lab");
    return 0;
}

// A holder: own UTS and IPC namespaces, host name set, then it waits to be
// killed. With netns (a namespace file) it first joins that network namespace.
pid_t start_holder(const std::string &name, const std::string &netns = "") {
    int pfd[2];
    if (pipe2(pfd, O_CLOEXEC) != 0) die("pipe failed");
    pid_t pid = fork();
    if (pid < 0) die("fork failed");
    if (pid == 0) {
        close(pfd[0]);
        setsid();
        int err = 0;
        if (!netns.empty()) {
            int nfd = open(netns.c_str(), O_RDONLY | O_CLOEXEC);
            if (nfd < 0 || setns(nfd, CLONE_NEWNET) != 0) err = errno;
            if (nfd >= 0) close(nfd);
        }
        if (err == 0 && (unshare(CLONE_NEWUTS | CLONE_NEWIPC) != 0 || sethostname(name.c_str(), name.size()) != 0))
            err = errno;
        int devnull = open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            dup2(devnull, 0);
            dup2(devnull, 1);
            dup2(devnull, 2);
        }
        (void)!write(pfd[1], &err, sizeof err);
        close(pfd[1]);
        if (err != 0) _exit(1);
        signal(SIGTERM, SIG_DFL);
        signal(SIGINT, SIG_IGN);
        signal(SIGHUP, SIG_IGN);
        for (;;) pause();
    }
    close(pfd[1]);
    int err = -1;
    ssize_t n = read(pfd[0], &err, sizeof err);
    close(pfd[0]);
    if (n != sizeof err || err != 0) {
        waitpid(pid, nullptr, 0);
        die("cannot make namespaces for " + name + ": " + (n == sizeof err ? strerror(err) : "holder died") +
                " (the lab needs root)",
            3);
    }
    return pid;
}

// --- the lab's own network (labnet.h) ---

void net_create(const std::string &labdir, lab::net::Network &net) {
    std::string err;
    if (!lab::net::create(labdir, net, err)) die("lab network: " + err + " (vtqlab destroy " + labdir + " clears what was made)");
}

// Answers the server's namespace file for its holder.
std::string net_add_server(const std::string &labdir, lab::net::Network &net, const lab::Server &s) {
    std::string path, err;
    if (!lab::net::add_server(labdir, net, s.name, s.address, path, err))
        die("lab network of " + s.name + ": " + err + " (vtqlab destroy " + labdir + " clears what was made)");
    return path;
}

// Deletes the lab's namespaces (after its processes were killed).
void net_remove(const std::string &labdir) {
    lab::net::Network net;
    if (!lab::net::load(labdir, net)) return;
    std::string err;
    if (!lab::net::remove(net, err)) die("cannot remove the lab's network: " + err);
}

// cut / restore <labdir> <server>: the server's link on the lab's bridge.
int cmd_link(std::vector<std::string> args, bool up) {
    if (args.size() != 2) return usage();
    std::string labdir = fs::absolute(args[0]).lexically_normal().string();
    lab::net::Network net;
    if (!lab::net::load(labdir, net)) die("lab " + labdir + " has no network of its own (\"network netns\")");
    std::string err;
    if (!lab::net::set_link(net, args[1], up, err)) die(err);
    return 0;
}

void link_tree(const std::string &from, const std::string &to) {
    fs::create_directories(to);
    for (const auto &e : fs::directory_iterator(from)) {
        if (!e.is_regular_file()) continue;
        fs::path dst = fs::path(to) / e.path().filename();
        std::error_code ec;
        fs::remove(dst, ec);
        fs::create_hard_link(e.path(), dst, ec);
        if (ec) fs::copy_file(e.path(), dst, fs::copy_options::overwrite_existing);
    }
}

// Gives every server of the lab the same cluster key, 32 bytes fresh from the
// kernel's random source, as <tree>/etc/cluster.key (root's, mode 0600): the
// servers' peers prove with it that they belong to the cluster. The key is
// never printed and is wiped from memory once written.
void write_cluster_keys(const std::string &labdir, const lab::Description &d) {
    unsigned char key[32];
    size_t got = 0;
    while (got < sizeof key) {
        ssize_t n = getrandom(key + got, sizeof key - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) die("no random bytes for the cluster key");
        got += static_cast<size_t>(n);
    }
    for (const auto &s : d.servers) {
        std::string path = labdir + "/" + s.name + "/etc/cluster.key";
        unlink(path.c_str());  // a fresh file of our own, never one found there
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        bool ok = fd >= 0 && fchmod(fd, 0600) == 0 && write(fd, key, sizeof key) == static_cast<ssize_t>(sizeof key);
        if (fd >= 0 && close(fd) != 0) ok = false;
        if (!ok) {
            explicit_bzero(key, sizeof key);
            die("cannot write " + path + ": " + strerror(errno));
        }
    }
    explicit_bzero(key, sizeof key);
}

int cmd_create(std::vector<std::string> args) {
    std::string bin_dir = self_dir(), policy_dir = VTQ_LAB_POLICY_DIR;
    std::vector<std::string> pos;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--bin-dir" && i + 1 < args.size()) bin_dir = args[++i];
        else if (args[i] == "--policy-dir" && i + 1 < args.size()) policy_dir = args[++i];
        else pos.push_back(args[i]);
    }
    if (pos.size() != 2) return usage();
    std::string labdir = fs::absolute(pos[0]).lexically_normal().string();
    std::string text = read_text(pos[1]);
    if (text.empty()) die("cannot read description " + pos[1]);
    lab::Description d;
    std::string err;
    if (!lab::parse_description(text, d, err)) die(pos[1] + ": " + err);
    if (fs::exists(labdir + "/lab.state") || fs::exists(labdir + "/lab.net"))
        die("lab " + labdir + " exists; destroy it first");
    const bool own_net = d.network == lab::NetworkMode::Netns;
    // On its own network every server has its addresses and ports to itself:
    // the port is the configured default unless the description names one.
    if (d.port == 0 && !own_net) d.port = pick_port(d);
    fs::create_directories(labdir + "/run");
    chmod(labdir.c_str(), 0755);
    lab::net::Network net;
    if (own_net) net_create(labdir, net);

    std::ostringstream state;
    std::vector<LabServer> servers;
    for (const auto &s : d.servers) {
        std::string tree = labdir + "/" + s.name;
        for (const char *sub : {"etc/policy", "log", "work/ipc", "perf", "scripts"})
            fs::create_directories(tree + "/" + sub);
        link_tree(bin_dir, tree + "/bin");
        std::error_code ec;
        if (fs::is_directory(policy_dir, ec))
            for (const auto &e : fs::directory_iterator(policy_dir))
                if (e.path().extension() == ".xml")
                    fs::copy_file(e.path(), tree + "/etc/policy/" + e.path().filename().string(),
                                  fs::copy_options::overwrite_existing);
        write_text(tree + "/etc/vtq.conf", lab::render_config(d, tree));
        // Every type word in use needs its policy; a type without a shipped
        // one gets an empty policy (no defaults) so that it can be loaded.
        for (const auto &type : lab::type_words(d)) {
            std::string pol = tree + "/etc/policy/" + type + ".xml";
            if (!fs::exists(pol)) write_text(pol, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root/>\n");
        }
        std::string netns = own_net ? net_add_server(labdir, net, s) : "";
        LabServer ls{s.name, s.address, start_holder(s.name, netns)};
        servers.push_back(ls);
        state << "server " << ls.name << ' ' << ls.address << ' ' << ls.holder << '\n';
        // record at once so that a failure below can still be torn down
        write_text(labdir + "/lab.state", state.str());
    }
    write_cluster_keys(labdir, d);
    // Seed every server's shared-memory tables through the table tool.
    for (const auto &ls : servers) {
        std::vector<std::vector<std::string>> steps;
        steps.push_back({"vtqshm", "create"});
        for (size_t i = 0; i < d.servers.size(); ++i)
            steps.push_back({"vtqshm", "add-server", d.servers[i].name, std::to_string(i)});
        for (const auto &seed : d.seeds) {
            std::vector<std::string> a{"vtqshm"};
            a.insert(a.end(), seed.begin(), seed.end());
            steps.push_back(a);
        }
        for (auto &st : steps) {
            if (access((labdir + "/" + ls.name + "/bin/vtqshm").c_str(), X_OK) != 0) break;
            int rc = run_inside(labdir, ls, st);
            if (rc != 0) {
                std::string line;
                for (const auto &a : st) line += a + " ";
                die("seeding " + ls.name + " failed (" + line + "exit " + std::to_string(rc) + ")");
            }
        }
    }
    std::cout << "lab " << labdir << ": " << servers.size() << " servers, port "
              << (d.port > 0 ? std::to_string(d.port) : "of the policy") << "\n";
    if (own_net) std::cout << "  own network: namespaces " << net.bridge_ns << "-<server>, bridge in " << net.bridge_ns << "\n";
    for (const auto &ls : servers) std::cout << "  " << ls.name << " " << ls.address << " " << labdir << "/" << ls.name << "\n";
    return 0;
}

volatile sig_atomic_t g_dummy = 0;
void on_chld(int) { g_dummy = 1; }

int cmd_run(std::vector<std::string> args) {
    int ready_sig = 0, ready_timeout = 30;
    std::string ready_file;
    std::vector<std::string> pos, prog;
    size_t i = 0;
    for (; i < args.size(); ++i) {
        if (args[i] == "--") {
            prog.assign(args.begin() + static_cast<long>(i) + 1, args.end());
            break;
        }
        if (args[i] == "--ready" && i + 1 < args.size()) {
            std::string s = args[++i];
            ready_sig = s == "USR1" ? SIGUSR1 : s == "USR2" ? SIGUSR2 : 0;
            if (ready_sig == 0) return usage();
        } else if (args[i] == "--ready-timeout" && i + 1 < args.size()) {
            ready_timeout = std::atoi(args[++i].c_str());
        } else if (args[i] == "--ready-file" && i + 1 < args.size()) {
            ready_file = args[++i];
        } else {
            pos.push_back(args[i]);
        }
    }
    if (pos.size() != 2 || prog.empty()) return usage();
    std::string labdir = fs::absolute(pos[0]).lexically_normal().string();
    LabServer s = find_server(labdir, pos[1]);
    enter_server(s);
    prog[0] = resolve_program(labdir, s.name, prog[0]);

    struct sigaction sa{};
    sa.sa_handler = on_chld;
    sigaction(SIGCHLD, &sa, nullptr);
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGUSR1, SIGUSR2, SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, sig);
    sigset_t old;
    sigprocmask(SIG_BLOCK, &set, &old);

    pid_t child = fork();
    if (child < 0) die("fork failed");
    if (child == 0) {
        sigprocmask(SIG_SETMASK, &old, nullptr);
        signal(SIGCHLD, SIG_DFL);
        auto v = argv_of(prog);
        execvp(v[0], v.data());
        std::cerr << "vtqlab: cannot run " << prog[0] << ": " << strerror(errno) << "\n";
        _exit(127);
    }
    std::string pidfile = labdir + "/run/" + std::to_string(child);
    write_text(pidfile, s.name + "\n");
    bool ready = ready_sig == 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(ready_timeout);
    for (;;) {
        timespec ts{0, 200 * 1000 * 1000};
        siginfo_t si{};
        int sig = sigtimedwait(&set, &si, &ts);
        if (sig == SIGCHLD || sig < 0) {
            int st = 0;
            pid_t r = waitpid(child, &st, WNOHANG);
            if (r == child) {
                unlink(pidfile.c_str());
                if (!ready) std::cerr << "vtqlab: " << prog[0] << " ended before its readiness signal\n";
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            if (!ready && std::chrono::steady_clock::now() > deadline) {
                std::cerr << "vtqlab: no readiness signal from " << prog[0] << " within " << ready_timeout << " s\n";
                kill(child, SIGKILL);
                waitpid(child, nullptr, 0);
                unlink(pidfile.c_str());
                return 124;
            }
            continue;
        }
        if (si.si_pid == child) {
            if (!ready && sig == ready_sig) {
                ready = true;
                std::cout << "READY " << child << std::endl;
                if (!ready_file.empty()) write_text(ready_file, std::to_string(child) + "\n");
            }
            continue;  // other signals from the program to its parent are taken and dropped
        }
        kill(child, sig);  // a stop or notice from outside goes to the program
    }
}

int cmd_exec(std::vector<std::string> args) {
    auto dd = std::find(args.begin(), args.end(), "--");
    if (dd == args.end() || dd + 1 == args.end() || dd - args.begin() != 2) return usage();
    std::string labdir = fs::absolute(args[0]).lexically_normal().string();
    LabServer s = find_server(labdir, args[1]);
    std::vector<std::string> cmd(dd + 1, args.end());
    enter_server(s);
    cmd[0] = resolve_program(labdir, s.name, cmd[0]);
    auto v = argv_of(cmd);
    execvp(v[0], v.data());
    die("cannot run " + cmd[0] + ": " + strerror(errno), 127);
    return 127;
}

int cmd_destroy(std::vector<std::string> args) {
    if (args.size() != 1) return usage();
    std::string labdir = fs::absolute(args[0]).lexically_normal().string();
    if (!fs::exists(labdir + "/lab.state") && !fs::exists(labdir + "/lab.net")) die("no lab at " + labdir);
    std::vector<pid_t> pids;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(labdir + "/run", ec)) {
        pid_t p = std::atoi(e.path().filename().c_str());
        if (p > 0) pids.push_back(p);
    }
    for (const auto &s : load_state(labdir)) pids.push_back(s.holder);
    for (pid_t p : pids)
        if (p > 0) kill(p, SIGKILL);
    for (int t = 0; t < 100; ++t) {
        bool any = false;
        for (pid_t p : pids) {
            if (p > 0) waitpid(p, nullptr, WNOHANG);
            any = any || process_alive(p);
        }
        if (!any) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    net_remove(labdir);
    fs::remove_all(labdir, ec);
    if (ec) die("cannot remove " + labdir + ": " + ec.message());
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) return usage();
    // Programs of a lab server find their install tree from their own path.
    unsetenv("VTQ_INSTALL_DIR");
    std::string cmd = argv[1];
    std::vector<std::string> args(argv + 2, argv + argc);
    // A lab's own accounts (vtqlab account) are there for every program a
    // run or exec starts: the call moves into a mount namespace with them.
    if ((cmd == "run" || cmd == "exec") && !args.empty() && args[0].rfind('-', 0) != 0) {
        std::string err;
        if (!lab::account::enter(args[0], err)) die("the lab's accounts: " + err);
    }
    if (cmd == "account") return lab::account::command(args);
    if (cmd == "create") return cmd_create(args);
    if (cmd == "run") return cmd_run(args);
    if (cmd == "exec") return cmd_exec(args);
    if (cmd == "destroy") return cmd_destroy(args);
    if (cmd == "cut") return cmd_link(args, false);
    if (cmd == "restore") return cmd_link(args, true);
    return usage();
}
