// Where the API end points are: socket paths below the install tree, server
// addresses and ports from the cluster configuration.
#pragma once

#include <string>
#include <vector>

namespace vtq::api {

// Default of /root/cluster/api/ibport when it is not configured (the shipped
// policy "cluster" holds the same value). The bridge listens on ibport + 1.
constexpr int kDefaultIbPort = 29009;

// Host name cut at its first '.', "" when it cannot be read.
std::string local_host_name();
// "localhost" or the local host name.
bool is_local_server(const std::string &name);

// <install>/work/<ibsv|dbridge|rcsv>.sock, or "" (no install directory or
// unknown mode).
std::string local_socket_path(int mode);

enum class Conf { Ok, NotFound, Xml, BadName };

// A name usable as a selector in a key path: 1 to 255 bytes, no '/', '@',
// '*' or control character, not "." or "..".
bool valid_server_name(const std::string &name);
// Address of the server's interconnect: the first device of type "lan"
// (ignoring case) under /root/server@<name>/device, in list order.
Conf server_lan_address(const std::string &name, std::string *addr);
// Interconnect addresses of every configured server.
Conf all_lan_addresses(std::vector<std::string> *addrs);
// TCP port of `mode` (ibport, or ibport + 1 for the bridge); Xml when the
// value is not a port.
Conf mode_port(int mode, int *port);

}  // namespace vtq::api
