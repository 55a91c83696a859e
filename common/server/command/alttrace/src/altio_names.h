// The server list of the alert trace command: index i is the server's
// index everywhere (offsets, zones, message columns).
#pragma once

#include <memory>
#include <string>
#include <vector>

struct server_names {
    int count = 0;
    std::vector<std::string> names;
};
using server_names_ptr = std::unique_ptr<server_names>;

server_names_ptr server_names_create();
void server_names_free(server_names_ptr &names);
// First index whose name equals `name` ignoring case, else -1.
int server_names_get_idx(const std::vector<std::string> &names, int count, const char *name);
