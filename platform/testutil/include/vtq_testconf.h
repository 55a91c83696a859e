// Test helper: the configuration fixture. A list of configuration keys, each
// a key path below /root as the configuration library reads it
// ("/root/cluster/api/port"; an "element@name" step is the element with that
// name attribute) and its value. One list gives both forms a test needs: the
// body of an install tree's etc/vtq.conf (InstallTree::write_config) and the
// "set" lines of a lab description (tools/lab, docs/lab.md).
//
// Plus the key sets that several tests and benchmarks share.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace vtq::test {

class ConfigKeys {
public:
    ConfigKeys() = default;
    ConfigKeys(std::initializer_list<std::pair<std::string, std::string>> keys);

    // Sets a key; a key set before keeps its place and takes the new value.
    ConfigKeys &set(const std::string &path, const std::string &value);
    // Sets every key of `more` in its order.
    ConfigKeys &set(const ConfigKeys &more);
    // Drops a key (nothing when it is not there).
    ConfigKeys &erase(const std::string &path);
    bool has(const std::string &path) const;
    // The value of a key ("" when it is not there).
    std::string value(const std::string &path) const;

    // The elements inside <root> (without it), nested by the steps of the
    // paths, in the order in which their first keys were set; values
    // escaped for XML text.
    std::string xml() const;
    // "set <path> <value>" lines, one a key, for a lab description.
    std::string lab_lines() const;

private:
    std::vector<std::pair<std::string, std::string>> keys_;
};

// The cluster settings that the information base server's cluster
// information requests read and that the API client hands on. Two ports hold
// values above 65535 (the heartbeat receive port 70000, the web manager's
// port 70001) and the REST service port is 65537, so that a record field of
// 16 bits shows the low bits; every other value is one a test can tell apart.
ConfigKeys cluster_settings();

// What vtqrstd reads at its start besides the cluster settings: the product
// keys, its ports (the front end's HTTP port and its own service port), the
// time-out ratio, and its own keys (in use, log level 16, two tries to
// launch the front end a second apart).
ConfigKeys rstd_settings(int http_port, int service_port);

// A lab cluster on which vtqrstd runs beside the information base servers:
// the cluster settings with ports a server can bind (heartbeat 29002, web
// manager 29003), a heartbeat time-out of 30 s, recovery after a detected
// error, and rstd_settings with the given ports.
ConfigKeys rstd_lab_settings(int http_port, int service_port);

}  // namespace vtq::test
