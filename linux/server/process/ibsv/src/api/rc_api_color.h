// Overall state (colour) rules of the heartbeat, network-partition and
// forced-stop replies, kept apart from the handlers so they can be checked
// as tables.
#pragma once

#include <vector>

namespace rccolor {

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
    if (c.offline == c.servers) return 2;
    if (c.errors == c.active) return 4;
    if (c.unused == c.active) return 15;
    return color;
}

// Request 45: starts at 4; each cell in priority-id order sets it (1: 0,
// 2 and 9: 4, 15: 15, others leave it); 2 when every cell is 2.
inline unsigned np_color_each(const std::vector<unsigned> &cells) {
    unsigned color = 4;
    size_t offline = 0;
    for (unsigned c : cells) {
        if (c == 1) color = 0;
        else if (c == 2) {
            color = 4;
            ++offline;
        } else if (c == 9) color = 4;
        else if (c == 15) color = 15;
    }
    if (!cells.empty() && offline == cells.size()) color = 2;
    return color;
}

// Request 64: from all cells at once.
inline unsigned np_color_all(const std::vector<unsigned> &cells) {
    bool all_down = !cells.empty(), all_unused = !cells.empty(), some_on = false, some_bad = false;
    for (unsigned c : cells) {
        if (c != 2 && c != 9 && c != 15) all_down = false;
        if (c != 15) all_unused = false;
        if (c == 1) some_on = true;
        if (c == 2 || c == 9) some_bad = true;
    }
    if (all_down && !all_unused) return 4;
    if (some_on && some_bad) return 3;
    if (some_on) return 0;
    if (all_unused) return 15;
    return 9;
}

// Requests 87 and 90: from the observer's own cell.
inline unsigned own_cell_color(unsigned cell) { return cell == 1 ? 0 : cell == 15 ? 15 : 4; }

}  // namespace rccolor
