// Status colour rules of the cluster: the overall status value (colour) of
// an object from its per-server values. One place for every rule, header
// only, included by the API client library (the status getters build
// VTQ_CLS_STAT, VTQ_ALLSRV_STAT_EX, VTQ_GRPSRV_STAT, VTQ_RSCSRV_STAT and
// VTQ_MONSRV_STAT from the values vtqibsv answers) and by vtqibsv (the
// heartbeat, network-partition and forced-stop replies carry a colour it
// computes). The platform library may not include a program's folder, so
// the rules live here and vtqibsv includes this public header
// (docs/shared-layer.md). Pure functions, checked as tables by the unit
// tests of both users.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vtq::api::color {

// Colour values (the same numbers as RC_COLOR_* of the information API).
enum : uint32_t {
    kNormal = 0,    // every server online / all normal
    kOnline = 1,
    kOffline = 2,
    kCaution = 3,
    kError = 4,
    kUnknown = 9,
    kSuspend = 10,
    kUnused = 15,
};

// Flag bits a status value may carry beside its value: a simulated failure
// (0x100000) and a simulated partition (0x1000000).
constexpr uint32_t kFlags = 0x100000u | 0x1000000u;

// ---- status getters of the API client library -----------------------------------

// Servers (stat of request 44, compared without flags), for VTQ_CLS_STAT
// and VTQ_ALLSRV_STAT_EX:
// 0 every server online (1); 10 every server suspended (10); 4 none online
// or no server at all; else 3 (caution: some servers are not online).
inline uint32_t servers(const std::vector<uint32_t> &stats) {
    if (stats.empty()) return kError;
    size_t online = 0, suspended = 0;
    for (uint32_t s : stats) {
        if ((s & ~kFlags) == kOnline) ++online;
        if ((s & ~kFlags) == kSuspend) ++suspended;
    }
    if (online == stats.size()) return kNormal;
    if (suspended == stats.size()) return kSuspend;
    return online == 0 ? kError : kCaution;
}

// Groups and resources: the value (flags included) of the first server, in
// server order, where the object is active or failed (1, 3, 4, 257, 258,
// 0x10001, 0x10002 compared without flags); else 2 when it is offline on
// some server; else 15 when it is unused on every server; else 9.
inline uint32_t object(const std::vector<uint32_t> &stats) {
    bool offline = false, unused = !stats.empty();
    for (uint32_t s : stats) {
        switch (s & ~kFlags) {
        case 1: case 3: case 4: case 257: case 258: case 0x10001: case 0x10002: return s;
        default: break;
        }
        if ((s & ~kFlags) == kOffline) offline = true;
        if ((s & ~kFlags) != kUnused) unused = false;
    }
    if (offline) return kOffline;
    return unused ? kUnused : kUnknown;
}

// Monitors: over the servers where the monitor runs (0 normal, 3 caution,
// 4 error, compared without flags): 0 all normal, 4 all in error, else 3;
// where it runs nowhere: 10 when suspended on some server, else 2 when
// offline on some server, else 15 when unused on every server, else 9. The
// flag bits of every server are added, so a simulated failure shows.
inline uint32_t monitor(const std::vector<uint32_t> &stats) {
    size_t normal = 0, caution = 0, error = 0;
    bool suspended = false, offline = false, unused = !stats.empty();
    uint32_t flags = 0;
    for (uint32_t s : stats) {
        flags |= s & kFlags;
        switch (s & ~kFlags) {
        case kNormal: ++normal; break;
        case kCaution: ++caution; break;
        case kError: ++error; break;
        case kSuspend: suspended = true; break;
        case kOffline: offline = true; break;
        default: break;
        }
        if ((s & ~kFlags) != kUnused) unused = false;
    }
    uint32_t c;
    if (normal + caution + error > 0)
        c = (caution == 0 && error == 0) ? kNormal : (normal == 0 && caution == 0) ? kError : kCaution;
    else if (suspended) c = kSuspend;
    else if (offline) c = kOffline;
    else c = unused ? kUnused : kUnknown;
    return c | flags;
}

// ---- heartbeat, network-partition and forced-stop replies of vtqibsv ---------------

// Counts of a heartbeat row: servers counted online (active), offline, and
// among the online ones those whose cell is 2 or 9 (errors) or 15 (unused).
struct HbCounts {
    int servers = 0;
    int active = 0;
    int offline = 0;
    int errors = 0;
    int unused = 0;
};

// 2 when every server counted offline; else 4 when the errors equal the
// active servers (also both 0); else 15 when the unused equal the active
// servers; else `color` as it stands.
inline unsigned hb_color(unsigned color, const HbCounts &c) {
    if (c.offline == c.servers) return kOffline;
    if (c.errors == c.active) return kError;
    if (c.unused == c.active) return kUnused;
    return color;
}

// Request 45: starts at 4; each cell in priority-id order sets it (1: 0,
// 2 and 9: 4, 15: 15, others leave it); 2 when every cell is 2.
inline unsigned np_color_each(const std::vector<unsigned> &cells) {
    unsigned color = kError;
    size_t offline = 0;
    for (unsigned c : cells) {
        if (c == kOnline) color = kNormal;
        else if (c == kOffline) {
            color = kError;
            ++offline;
        } else if (c == kUnknown) color = kError;
        else if (c == kUnused) color = kUnused;
    }
    if (!cells.empty() && offline == cells.size()) color = kOffline;
    return color;
}

// Request 64: from all cells at once.
inline unsigned np_color_all(const std::vector<unsigned> &cells) {
    bool all_down = !cells.empty(), all_unused = !cells.empty(), some_on = false, some_bad = false;
    for (unsigned c : cells) {
        if (c != kOffline && c != kUnknown && c != kUnused) all_down = false;
        if (c != kUnused) all_unused = false;
        if (c == kOnline) some_on = true;
        if (c == kOffline || c == kUnknown) some_bad = true;
    }
    if (all_down && !all_unused) return kError;
    if (some_on && some_bad) return kCaution;
    if (some_on) return kNormal;
    if (all_unused) return kUnused;
    return kUnknown;
}

// Requests 87 and 90: from the observer's own cell.
inline unsigned own_cell_color(unsigned cell) { return cell == kOnline ? kNormal : cell == kUnused ? kUnused : kError; }

}  // namespace vtq::api::color
