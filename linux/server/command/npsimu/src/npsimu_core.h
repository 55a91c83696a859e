// The parts of vtqnpsimu that do not touch the tables: the per-server flags
// of a -s, the registry value, the words of -v and the node-manager notice
// with its retries. Each answers the command's own result codes.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace npsimu {

enum {
    NPSIMU_SUCCESS = 0,
    NPSIMU_ERR_ROOT = 1,
    NPSIMU_ERR_RUNNING = 2,
    NPSIMU_ERR_OPTION = 4,
    NPSIMU_ERR_SERVER = 5,
    NPSIMU_ERR_INTERNAL = 255,
};

struct Server {
    std::string name;
    int priority;
};

// One flag per configured server, indexed by priority: 1 for each server
// named in `given` (names compared over at most 256 characters), else 0.
// NPSIMU_ERR_INTERNAL when a priority is negative or not below the number
// of servers; NPSIMU_ERR_SERVER when a given name is unknown or repeated
// (the number of names differs from the servers matched).
int mark_servers(const std::vector<Server> &servers, const std::vector<std::string> &given, std::vector<int> *flags);

// The registry value "<mode> <count>" and " <flag>" per flag, formatted
// into `size` bytes: 0, or -1 when it does not fit (buf then holds the cut text).
int format_value(int mode, const std::vector<int> &flags, char *buf, size_t size);

// Word of one server's flag in -v; "NONE" for a priority outside the table.
const char *state_word(int flag, int priority, int count);

// Raises the node-manager notice: one attempt and up to `retries` more, with
// pause(1) before each retry. 0 when an attempt succeeded, else
// NPSIMU_ERR_INTERNAL. Each attempt and retry is traced.
int npsimu_nmnotice(int retries, int (*notice)(void), unsigned (*pause)(unsigned));

}  // namespace npsimu
