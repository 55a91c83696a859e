/*
 * Builds, records, changes and removes a lab's private network by running the `ip` tool. create
 * draws an id and makes the bridge, after which add_server joins one server at a time; both write
 * the Network to lab.net before making anything. A later process gets that record back with load
 * and passes it to set_link or remove. Commands go through ip, which collects status and output,
 * and mostly through ip_ok, which turns a failure into a message.
 */
#include "labnet.h"

#include "vtq_proc.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace lab::net {

namespace {

const std::string kNetnsDir = "/run/netns/";

struct IpResult {
    int status = -1;
    std::string out, err;
};

// Runs `ip` with an argument vector; standard output and error are taken.
IpResult ip(const std::vector<std::string> &args) {
    IpResult r;
    vtq::proc::Spec spec;
    spec.argv = {"ip"};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.search_path = true;
    spec.out = vtq::proc::Io::capture;
    spec.err = vtq::proc::Io::capture;
    vtq::proc::Result res = vtq::proc::run(spec);
    // The default status of -1 stands, so callers see a failure without any text from the tool.
    if (res.failed_step == vtq::proc::Step::prepare || res.failed_step == vtq::proc::Step::fork) return r;
    if (res.start_error != 0) {
        r.status = 127;
        r.err = "cannot run ip (iproute2 is needed)";
        return r;
    }
    r.out = res.out.text;
    r.err = res.err.text;
    r.status = res.exited ? res.code : -1;
    while (!r.err.empty() && r.err.back() == '\n') r.err.pop_back();
    return r;
}

// Leaves err untouched on success. Callers chain calls with &&, so the first failure stops the
// chain and its message is the one kept.
bool ip_ok(const std::vector<std::string> &args, std::string &err) {
    IpResult r = ip(args);
    if (r.status == 0) return true;
    std::string line = "ip";
    for (const auto &a : args) line += " " + a;
    err = line + ": " + (r.err.empty() ? "exit " + std::to_string(r.status) : r.err);
    return false;
}

bool netns_exists(const std::string &name) {
    struct stat st{};
    // lstat looks at the name itself, so an entry counts as taken whatever it is.
    return lstat((kNetnsDir + name).c_str(), &st) == 0;
}

std::string draw_id() {
    std::random_device rd;
    char buf[8];
    // The mask keeps 24 bits, which always print as six hex digits and fit the buffer with the
    // terminator. The fixed width also keeps device names short: Linux allows 15 characters, and
    // "vqb" plus the id takes 9.
    std::snprintf(buf, sizeof buf, "%06x", rd() & 0xffffffu);
    return buf;
}

void save(const std::string &labdir, const Network &net) {
    std::ostringstream o;
    o << "id " << net.id << "\n" << "bridge " << net.bridge_ns << ' ' << net.bridge_if << "\n";
    for (const auto &s : net.servers) o << "server " << s.name << ' ' << s.netns << ' ' << s.port_if << ' ' << s.address << "\n";
    // The record is written beside the old one and renamed over it, so a reader of lab.net does
    // not meet a half-written file. The inner block closes the stream, and so flushes it, before
    // the rename.
    std::string tmp = labdir + "/lab.net.tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << o.str();
    }
    std::rename(tmp.c_str(), (labdir + "/lab.net").c_str());
}

// Kills every process in namespace `name` and waits until none is left.
void empty_netns(const std::string &name) {
    // Repeats because a process may start others between the listing and the kill, and a killed
    // one takes a moment to go. It gives up after 100 rounds with 50 ms pauses, at least five
    // seconds.
    for (int round = 0; round < 100; ++round) {
        IpResult r = ip({"netns", "pids", name});
        std::istringstream in(r.out);
        pid_t p;
        bool any = false;
        while (in >> p) {
            // kill treats 0 and negative numbers as process groups and 1 is init, so these are
            // passed over, as is the calling process.
            if (p <= 1 || p == getpid()) continue;
            any = true;
            kill(p, SIGKILL);
            waitpid(p, nullptr, WNOHANG);  // ours when it was a holder we started
        }
        if (!any) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace

bool create(const std::string &labdir, Network &net, std::string &err) {
    for (int tries = 0; tries < 20; ++tries) {
        net = Network{};
        net.id = draw_id();
        net.bridge_ns = "vtqlab-" + net.id;
        net.bridge_if = "vqb" + net.id;
        if (netns_exists(net.bridge_ns)) continue;
        save(labdir, net);
        // `ip netns add` refuses a name that exists: the bridge's namespace is
        // the id's reservation against another lab drawing the same id now.
        IpResult r = ip({"netns", "add", net.bridge_ns});
        if (r.status != 0) {
            // A name that appeared between the check above and the add means another lab won the
            // id, so a new one is drawn. Any other failure is final.
            if (netns_exists(net.bridge_ns)) continue;
            err = "ip netns add " + net.bridge_ns + ": " + r.err;
            return false;
        }
        return ip_ok({"-n", net.bridge_ns, "link", "add", net.bridge_if, "type", "bridge"}, err) &&
               ip_ok({"-n", net.bridge_ns, "link", "set", net.bridge_if, "up"}, err);
    }
    err = "no free network namespace name for the lab";
    return false;
}

bool add_server(const std::string &labdir, Network &net, const std::string &name, const std::string &address,
                std::string &netns_path, std::string &err) {
    // The number in port_if is the count of servers before this one: with id 00a1b2 the third
    // server gets vq00a1b22. The order of additions therefore decides the device names.
    ServerLink s{name, net.bridge_ns + "-" + name, "vq" + net.id + std::to_string(net.servers.size()), address};
    net.servers.push_back(s);
    save(labdir, net);
    const std::string cidr = address + "/" + std::to_string(kPrefix);
    // A failure leaves the finished steps in place; the server is already recorded, so remove can
    // find its namespace. netns_path is set only when all steps worked.
    if (!(ip_ok({"netns", "add", s.netns}, err) && ip_ok({"-n", s.netns, "link", "set", "lo", "up"}, err) &&
          // both ends are made inside the lab's namespaces, never in the machine's
          ip_ok({"-n", net.bridge_ns, "link", "add", s.port_if, "type", "veth", "peer", "name", "eth0", "netns",
                 s.netns},
                err) &&
          ip_ok({"-n", net.bridge_ns, "link", "set", s.port_if, "master", net.bridge_if, "up"}, err) &&
          ip_ok({"-n", s.netns, "addr", "add", cidr, "dev", "eth0"}, err) &&
          ip_ok({"-n", s.netns, "link", "set", "eth0", "up"}, err)))
        return false;
    netns_path = kNetnsDir + s.netns;
    return true;
}

bool load(const std::string &labdir, Network &net) {
    std::ifstream in(labdir + "/lab.net");
    if (!in) return false;
    net = Network{};
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream w(line);
        std::string kw;
        w >> kw;
        if (kw == "id") {
            w >> net.id;
        } else if (kw == "bridge") {
            w >> net.bridge_ns >> net.bridge_if;
        } else if (kw == "server") {
            ServerLink s;
            // A server line with fewer than four fields is skipped. Fields are split at blanks, so
            // none of the recorded names may contain one.
            if (w >> s.name >> s.netns >> s.port_if >> s.address) net.servers.push_back(s);
        }
    }
    return !net.id.empty() && !net.bridge_ns.empty();
}

bool set_link(const Network &net, const std::string &name, bool up, std::string &err) {
    // Acts on the bridge's end of the pair, so the server's own eth0 settings are not touched.
    for (const auto &s : net.servers)
        if (s.name == name) return ip_ok({"-n", net.bridge_ns, "link", "set", s.port_if, up ? "up" : "down"}, err);
    err = "no server \"" + name + "\" in the lab's network";
    return false;
}

bool remove(const Network &net, std::string &err) {
    std::vector<std::string> names;
    for (const auto &s : net.servers) names.push_back(s.netns);
    // The bridge's namespace goes last: it reserves the id, so the id stays taken while server
    // namespaces are being deleted.
    names.push_back(net.bridge_ns);
    bool ok = true;
    for (const auto &n : names) {
        // only names of this lab: they all begin with its bridge's namespace
        if (n.rfind(net.bridge_ns, 0) != 0 || !netns_exists(n)) continue;
        empty_netns(n);
        std::string e;
        // A failed delete counts only if the name is still there. The loop goes on after a failure
        // and joins the messages with "; ", so one stuck namespace does not keep the others.
        if (!ip_ok({"netns", "del", n}, e) && netns_exists(n)) {
            ok = false;
            err += (err.empty() ? "" : "; ") + e;
        }
    }
    return ok;
}

}  // namespace lab::net
