/*
 * Keeps configuration settings as pairs of path and value, in the order in which they were first
 * set, and writes them out as XML or as lines of "set" commands. The methods here add pairs
 * through set(), which replaces the value of a path already present, so a path occurs once. For
 * XML the paths are cut at their slashes into a tree of nodes, and paths with the same beginning
 * share nodes. The ready-made sets at the end build on this: the lab set starts from the cluster
 * set and lays other values over it.
 */
#include "vtq_testconf.h"

#include <memory>

namespace vtq::test {

namespace {

// One element of the tree. It owns its children through pointers, so a node's address stays valid
// while its parent's vector grows.
struct Node {
    std::string step;  // "elem" or "elem@name"
    bool has_value = false;
    std::string value;
    std::vector<std::unique_ptr<Node>> children;

    // Finds the child or adds it at the end, so elements come out in the order they were first
    // named. The whole step is compared: "server@a" and "server@b" are two children, while a
    // second "server@a" leads to the first.
    Node *child(const std::string &s) {
        for (auto &c : children)
            if (c->step == s) return c.get();
        children.push_back(std::make_unique<Node>());
        children.back()->step = s;
        return children.back().get();
    }
};

// A double quote is escaped only for attributes, because render() puts those between double
// quotes.
std::string escaped(const std::string &t, bool attr) {
    std::string out;
    for (char c : t) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else if (attr && c == '"') out += "&quot;";
        else out += c;
    }
    return out;
}

void render(const Node &n, std::string &out) {
    // The step "server@a" opens as <server name="a"> and closes as </server>. Without an '@' the
    // position is npos, and substr(0, npos) takes the whole step.
    size_t at = n.step.find('@');
    std::string elem = n.step.substr(0, at);
    out += "<" + elem;
    if (at != std::string::npos) out += " name=\"" + escaped(n.step.substr(at + 1), true) + "\"";
    out += ">";
    if (n.has_value) out += escaped(n.value, false);
    for (const auto &c : n.children) render(*c, out);
    out += "</" + elem + ">";
}

}  // namespace

ConfigKeys::ConfigKeys(std::initializer_list<std::pair<std::string, std::string>> keys) {
    for (const auto &[k, v] : keys) set(k, v);
}

// A known path keeps its place in the list and only its value changes, so overriding a setting
// does not move it in the output.
ConfigKeys &ConfigKeys::set(const std::string &path, const std::string &value) {
    for (auto &kv : keys_)
        if (kv.first == path) {
            kv.second = value;
            return *this;
        }
    keys_.emplace_back(path, value);
    return *this;
}

ConfigKeys &ConfigKeys::set(const ConfigKeys &more) {
    for (const auto &[k, v] : more.keys_) set(k, v);
    return *this;
}

ConfigKeys &ConfigKeys::erase(const std::string &path) {
    for (auto it = keys_.begin(); it != keys_.end(); ++it)
        if (it->first == path) {
            // erase() invalidates the iterator, so the loop must end here; set() left no second
            // entry to look for.
            keys_.erase(it);
            break;
        }
    return *this;
}

bool ConfigKeys::has(const std::string &path) const {
    for (const auto &kv : keys_)
        if (kv.first == path) return true;
    return false;
}

// An unknown path and a path set to an empty value both give "". Callers who need the difference
// ask has().
std::string ConfigKeys::value(const std::string &path) const {
    for (const auto &kv : keys_)
        if (kv.first == path) return kv.second;
    return "";
}

std::string ConfigKeys::xml() const {
    Node root;
    for (const auto &[path, value] : keys_) {
        // Dropping the six characters of "/root/" turns "/root/cluster/api/port" into cluster, api
        // and port, nested in that order. No root element is written.
        std::string rest = path.rfind("/root/", 0) == 0 ? path.substr(6) : path;
        Node *n = &root;
        size_t pos = 0;
        while (pos <= rest.size()) {
            size_t end = rest.find('/', pos);
            if (end == std::string::npos) end = rest.size();
            // Empty steps, from a leading or doubled slash, are skipped. After the last step pos
            // becomes size + 1, which ends the loop.
            if (end > pos) n = n->child(rest.substr(pos, end - pos));
            pos = end + 1;
        }
        // A path without steps, such as "/root/", ends at the root node, which is not rendered, so
        // its value is dropped.
        if (n != &root) {
            n->has_value = true;
            n->value = value;
        }
    }
    std::string out;
    for (const auto &c : root.children) {
        render(*c, out);
        out += "\n";
    }
    return out;
}

std::string ConfigKeys::lab_lines() const {
    std::string out;
    for (const auto &[path, value] : keys_) out += "set " + path + (value.empty() ? "" : " " + value) + "\n";
    return out;
}

ConfigKeys cluster_settings() {
    return {
        {"/root/cluster/bootwait", "300"},
        {"/root/cluster/heartbeat/interval", "3000"},
        {"/root/cluster/heartbeat/port/recv", "70000"},
        {"/root/cluster/api/port", "29001"},
        {"/root/cluster/trns/port", "29002"},
        {"/root/cluster/haltp", "1"},
        {"/root/cluster/heartbeat/khbport/recv", "29106"},
        {"/root/webmgr/http/port", "70001"},
        {"/root/webalert/daemon/udpport", "29004"},
        {"/root/haltp/method", "keepalive"},
        {"/root/cluster/downnotify", "1"},
        {"/root/reg/rc/halt/count", "3"},
        {"/root/reg/rc/halt/reset", "60"},
        {"/root/cluster/delaywarn/heartbeat", "80"},
        {"/root/cluster/delaywarn/monitor", "70"},
        {"/root/cluster/event/method", "2"},
        {"/root/cluster/event/port", "29005"},
        {"/root/haltp/term", "1"},
        {"/root/haltp/usehb", "0"},
        {"/root/haltp/timeout", "90"},
        {"/root/cluster/exclusion/mount", "1"},
        {"/root/cluster/altexec/use", "0"},
        {"/root/cluster/mail/address", "ops@example.com"},
        {"/root/cluster/rstd/http/port", "29007"},
        {"/root/cluster/rstd/service/port", "65537"},
        {"/root/cluster/forcestop/actionitem/reset/name", "Reset"},
        {"/root/mdagent/port", "29051"},
        {"/root/mdagent/autorecovery", "1"},
        {"/root/mddriver/reqlimit/value", "2048"},
        {"/root/mdagent/servertimeout", "10"},
        {"/root/mdagent/timeout", "30"},
        {"/root/mddriver/maxtransize", "1024"},
        {"/root/mdagent/iteration_times", "2"},
        {"/root/mdagent/mode", "1"},
        {"/root/mdagent/starttimeout", "20"},
        {"/root/mdagent/diskhb/timeout", "60"},
        {"/root/mdagent/perf/enable", "1"},
        {"/root/mddriver/bmpsize", "64"},
    };
}

ConfigKeys rstd_settings(int http_port, int service_port) {
    return {
        {"/root/all/edition", "X"},
        {"/root/all/version", "1.0.0"},
        {"/root/all/num/servergroup", "9"},
        {"/root/cluster/rstd/http/port", std::to_string(http_port)},
        {"/root/cluster/rstd/service/port", std::to_string(service_port)},
        {"/root/toratio/max/ratio", "100"},
        {"/root/toratio/max/time", "86400"},
        {"/root/rstd/log/level", "16"},
        {"/root/rstd/use", "1"},
        {"/root/rstd/communication/http/retry", "2"},
        {"/root/rstd/communication/http/interval", "1"},
    };
}

ConfigKeys rstd_lab_settings(int http_port, int service_port) {
    // The order decides the result, since set() replaces. The cluster set's 70000 for
    // heartbeat/port/recv becomes 29002 and its 70001 for the webmgr port becomes 29003. The rstd
    // set comes last, so the two ports given by the caller replace 29007 and 65537.
    ConfigKeys k = cluster_settings();
    k.set("/root/cluster/heartbeat/timeout", "30000");
    k.set("/root/cluster/heartbeat/port/recv", "29002");
    k.set("/root/webmgr/http/port", "29003");
    k.set("/root/rm/errordetect/norecovery", "0");
    k.set(rstd_settings(http_port, service_port));
    return k;
}

}  // namespace vtq::test
