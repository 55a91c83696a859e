/*
 * Turns the line-based description of a lab into a Description, and that into an XML configuration
 * document. parse_description reads the lines in order, turns them into plain fields, key paths
 * and seeding commands, and calls assign_addresses once the whole text has been read. A key path
 * such as /root/group@web is cut into steps by split_path; render_config follows those steps
 * through a tree of Node, making elements as needed, and render prints the tree. The functions
 * share no state beyond the objects passed to them, but parsing must come first because it fills
 * in the default server addresses.
 */
#include "labdesc.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <memory>
#include <sstream>

namespace lab {

namespace {

std::vector<std::string> words(const std::string &line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    std::string w;
    while (in >> w) out.push_back(w);
    return out;
}

// Accepts 1 to 31 characters. Neither '/' nor '@' is allowed, so an accepted name can be put into
// a key path without changing how split_path cuts it. The cast matters because isalnum is
// undefined for negative char values.
bool plain_name(const std::string &s) {
    if (s.empty() || s.size() >= 32) return false;
    for (char c : s)
        if (!(isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.')) return false;
    return s != "." && s != "..";
}

// One XML element under construction. A parent owns its kids through unique_ptr, so a Node pointer
// stays valid when the kids vector grows and moves its entries.
struct Node {
    std::string element, name;
    bool has_name = false;
    std::string text;
    std::vector<std::unique_ptr<Node>> kids;

    // Finds the kid with the same element and selector, or appends one. Keys that share a prefix
    // therefore end up in one element: /root/group@a/x and /root/group@a/y give a single group "a"
    // with two kids, in order of first use.
    Node *child(const Step &s) {
        for (auto &k : kids)
            if (k->element == s.element && k->has_name == s.has_name && k->name == s.name) return k.get();
        kids.push_back(std::make_unique<Node>());
        Node *n = kids.back().get();
        n->element = s.element;
        n->name = s.name;
        n->has_name = s.has_name;
        return n;
    }
};

std::string escape(const std::string &s) {
    std::string o;
    for (char c : s) {
        switch (c) {
        case '&': o += "&amp;"; break;
        case '<': o += "&lt;"; break;
        case '>': o += "&gt;"; break;
        case '"': o += "&quot;"; break;
        default: o += c;
        }
    }
    return o;
}

// Writes an element in one of three shapes: self-closed when it has neither kids nor text, on one
// line when it has text, and otherwise with its kids indented two spaces deeper.
void render(const Node &n, int depth, std::ostringstream &out) {
    std::string ind(depth * 2, ' ');
    out << ind << '<' << n.element;
    if (n.has_name) out << " name=\"" << escape(n.name) << '"';
    if (n.kids.empty() && n.text.empty()) {
        out << "/>\n";
        return;
    }
    out << '>';
    // The text stands directly between the tags, with no line break or indent, so that no extra
    // blanks become part of the value.
    if (n.kids.empty()) {
        out << escape(n.text) << "</" << n.element << ">\n";
        return;
    }
    out << '\n';
    for (const auto &k : n.kids) render(*k, depth + 1, out);
    out << ind << "</" << n.element << ">\n";
}

// Default addresses and their checks, once the network mode is known (the
// "network" line may come after the servers).
bool assign_addresses(Description &d, const std::vector<int> &lines, std::string &err) {
    const bool own = d.network == NetworkMode::Netns;
    // Default addresses put the server's position in the last octet, and the limit keeps that
    // number at 250 or below. Index 250 is the 251st server, the first one too many, so its line
    // is the one reported.
    if (own && d.servers.size() > 250) {
        err = "line " + std::to_string(lines[250]) + ": at most 250 servers on the lab's own network";
        return false;
    }
    for (size_t i = 0; i < d.servers.size(); ++i) {
        Server &s = d.servers[i];
        auto fail = [&](const std::string &why) {
            err = "line " + std::to_string(lines[i]) + ": " + why;
            return false;
        };
        if (s.address.empty()) s.address = (own ? "10.99.0." : "127.0.0.") + std::to_string(i + 1);
        if (!own) {
            if (s.address.rfind("127.", 0) != 0) return fail("server addresses must be in 127.0.0.0/8");
            continue;
        }
        // one link of the lab's own: 10.0.0.0/8, neither its first nor its last address
        in_addr a{};
        if (inet_pton(AF_INET, s.address.c_str(), &a) != 1) return fail("bad server address");
        uint32_t h = ntohl(a.s_addr);
        if ((h >> 24) != 10 || (h & 0xffffffu) == 0 || (h & 0xffffffu) == 0xffffffu)
            return fail("server addresses on the lab's own network must be in 10.0.0.0/8");
        for (size_t j = 0; j < i; ++j)
            if (d.servers[j].address == s.address) return fail("address used twice");
    }
    return true;
}

}  // namespace

// steps is cleared first and may hold part of the path when the answer is false. "/root/" alone
// fails because it gives no step, and so does a doubled slash, which gives an empty part.
bool split_path(const std::string &path, std::vector<Step> &steps) {
    steps.clear();
    if (path.rfind("/root/", 0) != 0) return false;
    std::string rest = path.substr(6);
    std::istringstream in(rest);
    std::string part;
    while (std::getline(in, part, '/')) {
        if (part.empty()) return false;
        Step s;
        // The first '@' ends the element and any later one belongs to the name: resource@ip@web is
        // element "resource" with name "ip@web". parse_description relies on this for resources
        // inside a group.
        auto at = part.find('@');
        if (at == std::string::npos) {
            s.element = part;
        } else {
            s.element = part.substr(0, at);
            s.name = part.substr(at + 1);
            s.has_name = true;
            if (s.name.empty()) return false;
        }
        if (s.element.empty()) return false;
        steps.push_back(s);
    }
    return !steps.empty();
}

// Stops at the first bad line; d then keeps what the earlier lines put there, so use it only after
// true.
bool parse_description(const std::string &text, Description &d, std::string &err) {
    std::istringstream in(text);
    std::string line;
    int no = 0;
    std::vector<int> server_lines;
    auto fail = [&](const std::string &why) {
        err = "line " + std::to_string(no) + ": " + why;
        return false;
    };
    auto key = [&](const std::string &path, const std::string &value = "") { d.keys.emplace_back(path, value); };
    while (std::getline(in, line)) {
        ++no;
        auto hash = line.find('#');
        // The cut comes before the split into words, so a '#' also ends the value of a "set" line.
        if (hash != std::string::npos) line.erase(hash);
        auto w = words(line);
        if (w.empty()) continue;
        const std::string &kw = w[0];
        if (kw == "cluster" && w.size() == 2) {
            if (!plain_name(w[1])) return fail("bad cluster name");
            d.cluster = w[1];
        } else if (kw == "port" && w.size() == 2) {
            try {
                d.port = std::stoi(w[1]);
            } catch (...) {
                return fail("bad port");
            }
            // Zero is refused because Description uses it for "no port given".
            if (d.port <= 0 || d.port > 65535) return fail("bad port");
        } else if (kw == "server" && (w.size() == 2 || w.size() == 3)) {
            if (!plain_name(w[1])) return fail("bad server name");
            for (const auto &s : d.servers)
                if (s.name == w[1]) return fail("server listed twice");
            // An empty address marks the server for a default. server_lines grows in step with
            // d.servers, which lets assign_addresses name the right line later.
            d.servers.push_back(Server{w[1], w.size() == 3 ? w[2] : ""});
            server_lines.push_back(no);
        } else if (kw == "network" && w.size() == 2) {
            if (w[1] == "loopback") d.network = NetworkMode::Loopback;
            else if (w[1] == "netns") d.network = NetworkMode::Netns;
            else return fail("network is \"loopback\" or \"netns\"");
        } else if (kw == "group" && w.size() == 2) {
            if (!plain_name(w[1])) return fail("bad group name");
            key("/root/group@" + w[1]);
            d.seeds.push_back({"add-group", w[1]});
        } else if (kw == "resource" && w.size() == 4) {
            if (!plain_name(w[1]) || !plain_name(w[2]) || !plain_name(w[3])) return fail("bad resource line");
            // One resource makes three keys: its entry in the group, its type word, and the
            // resource itself. "resource g ip web" gives group@g/resource@ip@web,
            // resource/types@ip and resource/ip@web, each under /root.
            key("/root/group@" + w[1] + "/resource@" + w[2] + "@" + w[3]);
            key("/root/resource/types@" + w[2]);
            key("/root/resource/" + w[2] + "@" + w[3]);
            d.seeds.push_back({"add-resource", w[1], w[2], w[3]});
        } else if (kw == "monitor" && w.size() == 3) {
            if (!plain_name(w[1]) || !plain_name(w[2])) return fail("bad monitor line");
            key("/root/monitor/types@" + w[1]);
            key("/root/monitor/" + w[1] + "@" + w[2]);
            d.seeds.push_back({"add-monitor", w[1], w[2]});
        } else if (kw == "heartbeat" && w.size() == 3) {
            if (!plain_name(w[1]) || !plain_name(w[2])) return fail("bad heartbeat line");
            key("/root/heartbeat/types@" + w[1]);
            key("/root/heartbeat/" + w[1] + "@" + w[2]);
            d.seeds.push_back({"add-hb", w[1], w[2]});
        } else if (kw == "set" && w.size() >= 2) {
            std::vector<Step> steps;
            if (!split_path(w[1], steps)) return fail("bad key path");
            std::string value;
            // The value is taken from the line, not from the words, so blanks inside it survive;
            // those around it, and a carriage return at the end, are dropped.
            auto pos = line.find(w[1]) + w[1].size();
            value = line.substr(pos);
            auto b = value.find_first_not_of(" \t");
            value = b == std::string::npos ? "" : value.substr(b);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
                value.pop_back();
            key(w[1], value);
        } else if (kw == "shm" && w.size() >= 2) {
            d.seeds.emplace_back(w.begin() + 1, w.end());
        } else {
            return fail("cannot read \"" + kw + "\" line");
        }
    }
    if (d.servers.empty()) return fail("no server");
    return assign_addresses(d, server_lines, err);
}

std::vector<std::string> type_words(const Description &d) {
    std::vector<std::string> out;
    for (const auto &[path, value] : d.keys) {
        std::vector<Step> steps;
        // The leading root is not a step, so /root/monitor/types@ping has exactly two. A "set"
        // line that writes such a key counts as well.
        if (!split_path(path, steps) || steps.size() != 2 || steps[1].element != "types") continue;
        bool seen = false;
        // A word used by several kinds, or by several lines, is listed once, at its first place.
        for (const auto &t : out) seen = seen || t == steps[1].name;
        if (!seen) out.push_back(steps[1].name);
    }
    return out;
}

std::string render_config(const Description &d, const std::string &install_dir) {
    Node root;
    root.element = "root";
    auto set = [&](const std::string &path, const std::string &value) {
        std::vector<Step> steps;
        if (!split_path(path, steps)) return;
        Node *n = &root;
        for (const auto &s : steps) n = n->child(s);
        // An empty value makes the element but leaves text set by an earlier key alone.
        if (!value.empty()) n->text = value;
    };
    set("/root/all/path", install_dir);
    set("/root/cluster/name", d.cluster);
    if (d.port > 0) set("/root/cluster/api/ibport", std::to_string(d.port));
    for (size_t i = 0; i < d.servers.size(); ++i) {
        const auto &s = d.servers[i];
        set("/root/server@" + s.name + "/priority", std::to_string(i));
        set("/root/server@" + s.name + "/device@0/type", "lan");
        set("/root/server@" + s.name + "/device@0/info", s.address);
    }
    // The described keys come last, so a "set" line can replace a value written above, such as
    // /root/cluster/name.
    for (const auto &[path, value] : d.keys) set(path, value);
    std::ostringstream out;
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    render(root, 0, out);
    return out.str();
}

}  // namespace lab
