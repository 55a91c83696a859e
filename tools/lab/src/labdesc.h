// Lab cluster description and the configuration it turns into.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace lab {

struct Server {
    std::string name;
    std::string address;  // address of its interconnect (loopback, or on the lab's own network)
};

// How the servers reach each other: all on the machine's loopback addresses
// (127.0.0.N), or each in a network namespace of its own on the lab's bridge
// (10.99.0.N unless given; see labnet.h).
enum class NetworkMode { Loopback, Netns };

struct Description {
    std::string cluster = "lab";
    int port = 0;  // 0: the lab picks a free one (own network: the policy's port)
    NetworkMode network = NetworkMode::Loopback;
    std::vector<Server> servers;
    // configuration keys in order: path -> value ("" creates the element only)
    std::vector<std::pair<std::string, std::string>> keys;
    // shared-memory seeding lines passed to the table tool, in order
    std::vector<std::vector<std::string>> seeds;
};

// Parses the line format documented in docs/lab.md. On error returns false
// and sets err to "line N: why".
bool parse_description(const std::string &text, Description &out, std::string &err);

// One step of a key path: element name and the optional name selector.
struct Step {
    std::string element;
    std::string name;
    bool has_name = false;
};
// Splits "/root/a/b@x/c" into steps (the leading "root" is dropped).
bool split_path(const std::string &path, std::vector<Step> &steps);

// The type words of the described resources, monitors and heartbeats.
std::vector<std::string> type_words(const Description &d);

// The cluster configuration document for one server's install tree.
std::string render_config(const Description &d, const std::string &install_dir);

}  // namespace lab
