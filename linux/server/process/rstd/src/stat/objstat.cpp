// Status words: one cluster status value (cluster, server, group, resource
// or monitor) as the English word the answers show, with an optional suffix
// for a simulated failure or disabled recovery actions.
#include <cstdio>

#include "clsmap.h"

namespace {

// Flag bits that do not take part in classing a value: the dummy-failure
// flag and 0x1000000.
constexpr unsigned int kIgnoredBits = 0x100000u | 0x1000000u;

struct Word {
    unsigned int value;
    int cls;
    const char *text;
};

constexpr Word kWords[] = {
    {0x0u, 0, "Normal"},
    {0x1u, 1, "Online"},
    {0x2u, 2, "Offline"},
    {0x3u, 3, "Caution"},
    {0x4u, 4, "Error"},
    {0x101u, 5, "Online Failure"},
    {0x102u, 6, "Offline Failure"},
    {0x10001u, 7, "Online Pending"},
    {0x10002u, 8, "Offline Pending"},
    {10u, 10, "Suspend"},
    {0x10000u, 11, "Suspension (Network Partition Unsolved)"},
    {15u, 15, "Unused"},
};

int word(int stat, char *buf, const char *suffix) {
    unsigned int v = static_cast<unsigned int>(stat) & ~kIgnoredBits;
    int cls = 9;
    const char *text = "Unknown";
    for (const Word &w : kWords) {
        if (w.value == v) {
            cls = w.cls;
            text = w.text;
            break;
        }
    }
    if (buf != nullptr) std::snprintf(buf, MKOBJSTAT_BUFSIZE, "%s%s", text, suffix);
    return cls;
}

}  // namespace

extern "C" {

int mkobjstat(int stat, char *buf) { return word(stat, buf, ""); }
int mkobjstat_sim_dum(int stat, char *buf) { return word(stat, buf, " (Dummy Failure)"); }
int mkobjstat_sim(int stat, char *buf) { return word(stat, buf, " (Failure Verification)"); }
int mkobjstat_norec(int stat, char *buf) { return word(stat, buf, "(Recovery Action Disabled)"); }
int mkobjstat_sim_norec(int stat, char *buf) {
    return word(stat, buf, "(Failure Verification/Recovery Action Disabled)");
}

}  // extern "C"
