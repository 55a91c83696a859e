// The lab's own network: each server in a network namespace of its own,
// joined to the others by a veth pair on a bridge that lives in a network
// namespace of the lab's own. Nothing is made in the machine's own network
// namespace: the bridge, both ends of every pair and the addresses are
// created inside the lab's namespaces. See docs/lab.md.
//
// Names carry an id drawn for the lab (6 hex digits), so that labs of other
// users of the machine never meet:
//   vtqlab-<id>             the bridge's namespace (the id's reservation)
//   vtqlab-<id>-<server>    a server's namespace
//   vqb<id>                 the bridge (inside vtqlab-<id>)
//   vq<id><n>               the bridge's end of server n's pair (inside vtqlab-<id>)
//   eth0                    the server's end (inside its own namespace)
// All of it is recorded in <labdir>/lab.net before it is made, so that
// remove() also clears a lab whose creation failed half-way.
#pragma once

#include <string>
#include <vector>

namespace lab::net {

// Prefix length of every server address: all servers share one link.
constexpr int kPrefix = 8;

struct ServerLink {
    std::string name;     // server name
    std::string netns;    // its namespace's name (ip netns)
    std::string port_if;  // the bridge's end of its pair
    std::string address;  // its address on eth0
};

struct Network {
    std::string id;
    std::string bridge_ns, bridge_if;
    std::vector<ServerLink> servers;
};

// Draws a free id, creates the bridge's namespace and the bridge, and
// records them in <labdir>/lab.net. false with err when that fails.
bool create(const std::string &labdir, Network &net, std::string &err);

// Adds server `name`: its namespace (loopback up), its pair on the bridge and
// `address` on its eth0. Sets netns_path to the namespace's file (for setns).
bool add_server(const std::string &labdir, Network &net, const std::string &name, const std::string &address,
                std::string &netns_path, std::string &err);

// Reads <labdir>/lab.net; false when the lab has no network of its own.
bool load(const std::string &labdir, Network &net);

// Takes server `name`'s link down (cut: the server and the others no longer
// reach each other) or up again (restore).
bool set_link(const Network &net, const std::string &name, bool up, std::string &err);

// Kills what still runs in the lab's namespaces and deletes them; every
// device made goes with them. Answers false when some namespace remained.
bool remove(const Network &net, std::string &err);

}  // namespace lab::net
