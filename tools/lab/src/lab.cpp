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
#include "vtq_proc.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/types.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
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
#include <set>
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

// A failure that ends the command: main prints it and exits with its code.
// It is thrown, not exited on, so that what a command owns (the program of
// `run`) is stopped on the way out.
struct Failure {
    std::string msg;
    int code;
};

[[noreturn]] void die(const std::string &msg, int code = 1) { throw Failure{msg, code}; }

// Added to the message of a failure that leaves something for `destroy`.
std::string g_failure_hint;

// The text main prints for a failure.
std::string failure_text(std::string msg) {
    if (!g_failure_hint.empty() && msg.find("vtqlab destroy") == std::string::npos) msg += g_failure_hint;
    return msg;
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
    // a bare name ("rel.ready") has no folder part to make
    const fs::path parent = fs::path(p).parent_path();
    std::error_code ec;
    if (!parent.empty() && !fs::create_directories(parent, ec) && ec)
        die("cannot write " + p + ": " + ec.message());
    std::ofstream out(p, std::ios::trunc);
    out << text;
    if (!out) die("cannot write " + p);
}

// Writes a file that can hold a password (the cluster configuration holds
// the witness password): a fresh file of root's alone, mode 0600, written
// without following a link left in its place.
void write_private(const std::string &p, const std::string &text) {
    const fs::path parent = fs::path(p).parent_path();
    std::error_code ec;
    if (!parent.empty() && !fs::create_directories(parent, ec) && ec)
        die("cannot write " + p + ": " + ec.message());
    unlink(p.c_str());
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool ok = fd >= 0 && fchmod(fd, 0600) == 0;
    size_t done = 0;
    while (ok && done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += static_cast<size_t>(n);
    }
    if (fd >= 0 && close(fd) != 0) ok = false;
    if (!ok) die("cannot write " + p + ": " + strerror(errno));
}

// --- which process is the lab's ---
//
// A pid alone does not name a process for long: once the lab's program or
// holder has ended, the number can be given to any process of the machine.
// So every pid the lab records comes with the process's start time (clock
// ticks since boot, field 22 of /proc/<pid>/stat) and the server's UTS
// namespace ("uts:[<inode>]"), and the lab signals or joins a recorded pid
// only while both still match. A pid is never reused within the tick its
// process started in, and no process outside the lab runs in a server's
// namespace.

// Start time of pid, 0 when it cannot be read.
unsigned long long start_time(pid_t pid) {
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    auto rp = stat.rfind(')');
    if (rp == std::string::npos) return 0;
    std::istringstream in(stat.substr(rp + 1));
    std::string field;
    for (int n = 3; in >> field; ++n)  // the state is field 3
        if (n == 22) return std::strtoull(field.c_str(), nullptr, 10);
    return 0;
}

// The UTS namespace of pid ("uts:[<inode>]"), empty when it cannot be read.
std::string uts_of(pid_t pid) {
    char buf[64];
    std::string p = "/proc/" + std::to_string(pid) + "/ns/uts";
    ssize_t n = readlink(p.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// A process as recorded: its pid, start time and namespace.
struct LabProcess {
    pid_t pid = 0;
    unsigned long long start = 0;
    std::string uts;
};

// Whether the process now at p.pid is the recorded one.
bool still_the_labs(const LabProcess &p) {
    return p.pid > 1 && p.start != 0 && !p.uts.empty() && start_time(p.pid) == p.start && uts_of(p.pid) == p.uts;
}

// Sends SIGKILL to the recorded process while it is still the lab's. The
// process is held by a pidfd from before the check to the signal, so a pid
// that changes hands in between is not hit. Answers whether it was sent.
bool kill_if_labs(const LabProcess &p) {
    if (p.pid <= 1) return false;
    int fd = static_cast<int>(syscall(SYS_pidfd_open, p.pid, 0));
    if (fd < 0 && errno != ENOSYS) return false;  // gone
    bool sent = false;
    if (still_the_labs(p))
        sent = fd >= 0 ? syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) == 0 : kill(p.pid, SIGKILL) == 0;
    if (fd >= 0) close(fd);
    return sent;
}

struct LabServer {
    std::string name, address;
    LabProcess holder;
};

// lab.state: one line a server, "server <name> <address> <holder pid>
// <holder start time> <uts namespace>".
std::vector<LabServer> load_state(const std::string &labdir) {
    std::vector<LabServer> out;
    std::istringstream in(read_text(labdir + "/lab.state"));
    for (std::string line; std::getline(in, line);) {
        std::istringstream ls(line);
        std::string kw;
        LabServer s;
        if (!(ls >> kw) || kw != "server" || !(ls >> s.name >> s.address >> s.holder.pid)) break;
        ls >> s.holder.start >> s.holder.uts;  // absent in a lab of an older vtqlab: never signalled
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
    if (!process_alive(s.holder.pid) || !still_the_labs(s.holder))
        die("server " + s.name + " is not running (holder gone)");
    for (const char *ns : {"uts", "ipc", "net"}) {
        std::string p = "/proc/" + std::to_string(s.holder.pid) + "/ns/" + ns;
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

// Runs a command inside a server's namespaces and waits for it: this program
// again as "exec", which joins the namespaces and becomes the command. With
// in_fd, the command reads its standard input from that file.
int run_inside(const std::string &labdir, const LabServer &s, std::vector<std::string> args, int in_fd = -1) {
    vtq::proc::Spec spec;
    if (in_fd >= 0) {
        spec.in = vtq::proc::Io::fd;
        spec.in_fd = in_fd;
    }
    spec.program = "/proc/self/exe";
    spec.argv = {"vtqlab", "exec", labdir, s.name, "--"};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    vtq::proc::Result r = vtq::proc::run(spec);
    if (r.start_error != 0) die("cannot run " + args[0] + ": " + strerror(r.start_error), 127);
    return r.exited ? r.code : 128 + r.signal;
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

// The first port the kernel hands out on its own (to bind(0) and to the
// source side of outgoing connections), from ip_local_port_range.
int first_ephemeral_port() {
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    int lo = 0, hi = 0;
    if (in >> lo >> hi && lo > 0) return lo;
    return 32768;
}

// Reserves the pair port, port + 1 among labs: a socket bound to an abstract
// Unix name of the pair, which the kernel frees with the socket's last
// descriptor. The holders are forked from this process without an exec and
// keep it, so the reservation lasts until `destroy` ends them (close-on-exec:
// programs run by `create` do not get it). Answers the descriptor, -1 when
// another lab holds the pair.
int reserve_pair(int port) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::string name = "vtqlab-port-" + std::to_string(port);
    memcpy(sa.sun_path + 1, name.data(), name.size());  // abstract: leading NUL
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), len) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The API port of a loopback lab and the one above it, free on every server
// address. They lie below the kernel's own range, so neither a port another
// test takes with bind(0) nor the source port of some connection can take
// them before the servers bind; and the pair is reserved against other labs
// made at the same moment (all use the same addresses) for the lab's life.
int pick_port(const lab::Description &d) {
    std::mt19937 rng(static_cast<unsigned>(getpid() ^ time(nullptr)));
    int lo = 10000, hi = first_ephemeral_port() - 2;
    if (hi - lo < 2000) hi = 65534;  // an odd range setting: any port, still reserved
    int pairs = (hi - lo) / 2 + 1;
    for (int tries = 0; tries < 500; ++tries) {
        int port = lo + static_cast<int>(rng() % static_cast<unsigned>(pairs)) * 2;
        int hold = reserve_pair(port);
        if (hold < 0) continue;
        bool ok = true;
        for (const auto &s : d.servers)
            ok = ok && port_free(s.address, port) && port_free(s.address, port + 1);
        if (ok) return port;  // `hold` stays open: the holders inherit it
        close(hold);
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
    // From here on the lab has parts (folders, holders, a network) that its
    // records name: a failure leaves them to `destroy`, and says so.
    g_failure_hint = " (vtqlab destroy " + labdir + " clears what was made)";
    fs::create_directories(labdir + "/run");
    chmod(labdir.c_str(), 0755);
    lab::net::Network net;
    if (own_net) net_create(labdir, net);

    std::ostringstream state;
    std::vector<LabServer> servers;
    for (const auto &s : d.servers) {
        std::string tree = labdir + "/" + s.name;
        for (const char *sub : {"etc/policy", "log", "work/ipc", "perf", "scripts", "tmp"})
            fs::create_directories(tree + "/" + sub);
        link_tree(bin_dir, tree + "/bin");
        std::error_code ec;
        if (fs::is_directory(policy_dir, ec))
            for (const auto &e : fs::directory_iterator(policy_dir))
                if (e.path().extension() == ".xml")
                    fs::copy_file(e.path(), tree + "/etc/policy/" + e.path().filename().string(),
                                  fs::copy_options::overwrite_existing);
        write_private(tree + "/etc/vtq.conf", lab::render_config(d, tree));
        // Every type word in use needs its policy; a type without a shipped
        // one gets an empty policy (no defaults) so that it can be loaded.
        for (const auto &type : lab::type_words(d)) {
            std::string pol = tree + "/etc/policy/" + type + ".xml";
            if (!fs::exists(pol)) write_text(pol, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root/>\n");
        }
        std::string netns = own_net ? net_add_server(labdir, net, s) : "";
        LabServer ls{s.name, s.address, {}};
        ls.holder.pid = start_holder(s.name, netns);
        ls.holder.start = start_time(ls.holder.pid);
        ls.holder.uts = uts_of(ls.holder.pid);
        servers.push_back(ls);
        state << "server " << ls.name << ' ' << ls.address << ' ' << ls.holder.pid << ' ' << ls.holder.start << ' '
              << (ls.holder.uts.empty() ? "-" : ls.holder.uts) << '\n';
        // record at once so that a failure below can still be torn down
        write_text(labdir + "/lab.state", state.str());
    }
    write_cluster_keys(labdir, d);
    // Seed every server's shared-memory tables through the table tool, all
    // steps of a server in one run of it (`vtqshm batch`).
    std::string steps = "create\n";
    for (size_t i = 0; i < d.servers.size(); ++i) steps += "add-server " + d.servers[i].name + " " + std::to_string(i) + "\n";
    for (const auto &seed : d.seeds) {
        std::string line;
        for (const auto &w : seed) line += (line.empty() ? "" : " ") + w;
        steps += line + "\n";
    }
    const std::string steps_file = labdir + "/seed.steps";
    write_text(steps_file, steps);
    for (const auto &ls : servers) {
        if (access((labdir + "/" + ls.name + "/bin/vtqshm").c_str(), X_OK) != 0) continue;
        int fd = open(steps_file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) die("cannot read " + steps_file + ": " + strerror(errno));
        int rc = run_inside(labdir, ls, {"vtqshm", "batch"}, fd);
        close(fd);
        if (rc != 0) die("seeding " + ls.name + " failed (vtqshm batch exit " + std::to_string(rc) + ")");
    }
    unlink(steps_file.c_str());
    std::cout << "lab " << labdir << ": " << servers.size() << " servers, port "
              << (d.port > 0 ? std::to_string(d.port) : "of the policy") << "\n";
    if (own_net) std::cout << "  own network: namespaces " << net.bridge_ns << "-<server>, bridge in " << net.bridge_ns << "\n";
    for (const auto &ls : servers) std::cout << "  " << ls.name << " " << ls.address << " " << labdir << "/" << ls.name << "\n";
    return 0;
}

volatile sig_atomic_t g_dummy = 0;
void on_chld(int) { g_dummy = 1; }

// "YYYY/MM/DD hh:mm:ss" of t in local time, as log records begin.
std::string record_time(time_t t) {
    tm lt{};
    localtime_r(&t, &lt);
    char buf[32];
    strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &lt);
    return buf;
}

// The last ERROR records (up to `max`) that the process pid wrote, since
// `since`, to the trace logs of the install tree: every "<module>.log" and
// its previous generation "<module>.log.1" in <tree>/log/ changed since
// then. A record is "YYYY/MM/DD hh:mm:ss.mmm [<pid>:<tid>] ERROR ...", so
// its pid tells the program's lines from those of the server's other
// programs, and its time from those of an earlier process of the same pid.
// Each answer is "<file>: <record>", oldest first.
std::vector<std::string> last_errors(const std::string &tree, pid_t pid, time_t since, size_t max) {
    const std::string from = record_time(since);
    const std::string mark = "[" + std::to_string(pid) + ":";
    std::vector<std::pair<std::string, std::string>> found;  // (record time, line)
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(tree + "/log", ec)) {
        const std::string name = e.path().filename().string();
        const bool trace = name.size() > 4 && (name.ends_with(".log") || name.ends_with(".log.1"));
        if (!trace || !e.is_regular_file(ec)) continue;
        struct stat st{};
        if (stat(e.path().c_str(), &st) != 0 || st.st_mtime < since) continue;
        std::ifstream in(e.path());
        // a log holds at most its size limit; read only its last MiB
        in.seekg(0, std::ios::end);
        const std::streamoff size = in.tellg();
        if (size > (1 << 20)) in.seekg(size - (1 << 20));
        else in.seekg(0);
        for (std::string line; std::getline(in, line);) {
            if (line.size() < 24 || line.compare(0, from.size(), from) < 0) continue;
            const size_t at = line.find(' ', 20);  // after the time
            if (at == std::string::npos || line.compare(at + 1, mark.size(), mark) != 0) continue;
            const size_t end = line.find("] ", at);
            if (end == std::string::npos || line.compare(end + 2, 6, "ERROR ") != 0) continue;
            found.emplace_back(line.substr(0, 23), name + ": " + line);
        }
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    std::vector<std::string> out;
    for (size_t i = found.size() > max ? found.size() - max : 0; i < found.size(); ++i) out.push_back(found[i].second);
    return out;
}

// Says on standard error why a program may have ended (or hung) before its
// readiness signal: its last ERROR lines in the server's logs.
void show_errors(const std::string &tree, pid_t pid, time_t since, const std::string &prog) {
    const auto lines = last_errors(tree, pid, since, 5);
    if (lines.empty()) {
        std::cerr << "vtqlab: no ERROR lines of " << prog << " (pid " << pid << ") in " << tree << "/log/\n";
        return;
    }
    std::cerr << "vtqlab: the last ERROR lines of " << prog << " (pid " << pid << ") in " << tree << "/log/:\n";
    for (const auto &l : lines) std::cerr << "  " << l << "\n";
}

// The program of `run` is vtqlab's to stop: on every way out that has not
// seen it end (a failure after its start, an exception) it is stopped, first
// with SIGTERM, then SIGKILL after a grace, and reaped, and its record goes.
// (A vtqlab that is killed or crashes takes it along through the parent
// death signal.)
struct RunningProgram {
    vtq::proc::Child child;
    std::string name, pidfile;
    ~RunningProgram() {
        if (child.pid() > 0 && !child.reaped()) {
            std::cerr << "vtqlab: stopping " << name << " (pid " << child.pid() << ")\n";
            vtq::proc::Stop stop;
            stop.first_signal = SIGTERM;
            stop.grace = std::chrono::seconds(5);
            stop.kill_wait = std::chrono::seconds(10);
            child.terminate(stop);
        }
        if (!pidfile.empty()) unlink(pidfile.c_str());
    }
};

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
    // relative to the folder vtqlab was started in
    if (!ready_file.empty()) ready_file = fs::absolute(ready_file).lexically_normal().string();
    std::string labdir = fs::absolute(pos[0]).lexically_normal().string();
    LabServer s = find_server(labdir, pos[1]);
    enter_server(s);
    prog[0] = resolve_program(labdir, s.name, prog[0]);
    const std::string tree = labdir + "/" + s.name;

    struct sigaction sa{};
    sa.sa_handler = on_chld;
    sigaction(SIGCHLD, &sa, nullptr);
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGUSR1, SIGUSR2, SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, sig);
    sigprocmask(SIG_BLOCK, &set, nullptr);

    // The program gets default signal handling and an empty signal mask, and
    // SIGKILL should vtqlab end without stopping it.
    vtq::proc::Spec spec;
    spec.argv = prog;
    spec.search_path = true;
    spec.parent_death_signal = SIGKILL;
    RunningProgram run;
    run.name = prog[0];
    const time_t started = time(nullptr);
    int rc = vtq::proc::start(spec, &run.child);
    if (rc != 0 && run.child.pid() < 0) die("fork failed");
    if (rc != 0) {
        std::cerr << "vtqlab: cannot run " << prog[0] << ": " << strerror(rc) << "\n";
        if (ready_sig != 0) std::cerr << "vtqlab: " << prog[0] << " ended before its readiness signal\n";
        return 127;
    }
    vtq::proc::Child &child = run.child;
    // run/<pid>: "<server> <start time>" (the namespace is the server's)
    run.pidfile = labdir + "/run/" + std::to_string(child.pid());
    write_text(run.pidfile, s.name + " " + std::to_string(start_time(child.pid())) + "\n");
    bool ready = ready_sig == 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(ready_timeout);
    for (;;) {
        timespec ts{0, 200 * 1000 * 1000};
        siginfo_t si{};
        int sig = sigtimedwait(&set, &si, &ts);
        if (sig == SIGCHLD || sig < 0) {
            if (child.wait(vtq::proc::Clock::now()) == vtq::proc::Wait::ended) {
                int st = child.status();
                if (!ready) {
                    std::cerr << "vtqlab: " << prog[0] << " ended before its readiness signal\n";
                    show_errors(tree, child.pid(), started, prog[0]);
                }
                if (st < 0) return 1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            if (!ready && std::chrono::steady_clock::now() > deadline) {
                std::cerr << "vtqlab: no readiness signal from " << prog[0] << " within " << ready_timeout << " s\n";
                vtq::proc::Stop stop;
                stop.first_signal = SIGKILL;
                child.terminate(stop);
                show_errors(tree, child.pid(), started, prog[0]);
                return 124;
            }
            continue;
        }
        if (si.si_pid == child.pid()) {
            if (!ready && sig == ready_sig) {
                ready = true;
                std::cout << "READY " << child.pid() << std::endl;
                if (!ready_file.empty()) write_text(ready_file, std::to_string(child.pid()) + "\n");
            }
            continue;  // other signals from the program to its parent are taken and dropped
        }
        child.signal(sig);  // a stop or notice from outside goes to the program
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
    // Every recorded process that is still the lab's (see still_the_labs):
    // the programs of `run` first, then the holders.
    const auto servers = load_state(labdir);
    // The servers' namespaces are held open until the end: the number of a
    // freed namespace goes to the next one made (another lab's holder), so a
    // number names the lab's namespace only while that namespace is held.
    // A server whose holder is gone already is not swept (its number may be
    // another's by now).
    std::set<std::string> spaces;
    std::vector<int> held;
    for (const auto &s : servers) {
        if (s.holder.pid <= 1 || s.holder.uts.empty()) continue;
        std::string p = "/proc/" + std::to_string(s.holder.pid) + "/ns/uts";
        int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st{};
        if (still_the_labs(s.holder) && fstat(fd, &st) == 0 &&
            "uts:[" + std::to_string(st.st_ino) + "]" == s.holder.uts) {
            spaces.insert(s.holder.uts);
            held.push_back(fd);
        } else {
            close(fd);
        }
    }
    std::vector<LabProcess> recorded;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(labdir + "/run", ec)) {
        LabProcess p;
        p.pid = std::atoi(e.path().filename().c_str());
        std::istringstream in(read_text(e.path().string()));
        std::string server;
        in >> server >> p.start;
        for (const auto &s : servers)
            if (s.name == server) p.uts = s.holder.uts;
        recorded.push_back(p);
    }
    for (const auto &s : servers) recorded.push_back(s.holder);
    std::vector<pid_t> pids;
    for (const auto &p : recorded) {
        if (kill_if_labs(p))
            pids.push_back(p.pid);
        else if (p.pid > 0 && process_alive(p.pid))
            std::cerr << "vtqlab: pid " << p.pid << " is no longer the lab's; not signalled\n";
    }
    // Then whatever else still runs in a server's namespace: processes the
    // lab's programs started themselves (a front end, a script) and that
    // outlived their starter. Only the lab's processes run there.
    for (int round = 0; round < 3 && !spaces.empty(); ++round) {
        bool found = false;
        for (const auto &e : fs::directory_iterator("/proc", ec)) {
            const std::string n = e.path().filename().string();
            if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos) continue;
            LabProcess p;
            p.pid = std::atoi(n.c_str());
            if (p.pid <= 1 || p.pid == getpid()) continue;
            p.uts = uts_of(p.pid);
            if (spaces.count(p.uts) == 0) continue;
            p.start = start_time(p.pid);
            if (kill_if_labs(p)) {
                pids.push_back(p.pid);
                found = true;
            }
        }
        if (!found) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (int t = 0; t < 100; ++t) {
        bool any = false;
        for (pid_t p : pids) {
            if (p > 0) waitpid(p, nullptr, WNOHANG);
            any = any || process_alive(p);
        }
        if (!any) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (int fd : held) close(fd);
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
        if (!lab::account::enter(args[0], err)) {
            std::cerr << "vtqlab: the lab's accounts: " << err << "\n";
            return 1;
        }
    }
    // Failures are thrown (die) and every exception ends here, after the
    // stack was unwound: what a command owns is stopped on the way.
    try {
        if (cmd == "account") return lab::account::command(args);
        if (cmd == "create") return cmd_create(args);
        if (cmd == "run") return cmd_run(args);
        if (cmd == "exec") return cmd_exec(args);
        if (cmd == "destroy") return cmd_destroy(args);
        if (cmd == "cut") return cmd_link(args, false);
        if (cmd == "restore") return cmd_link(args, true);
    } catch (const Failure &f) {
        std::cerr << "vtqlab: " << failure_text(f.msg) << "\n";
        return f.code;
    } catch (const std::exception &e) {
        std::cerr << "vtqlab: " << failure_text(e.what()) << "\n";
        return 1;
    }
    return usage();
}
