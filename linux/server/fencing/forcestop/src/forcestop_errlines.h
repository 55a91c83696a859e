// The collector of a forced-stop script's standard error (inner to
// forcestop_core; the fuzz target forcestop_errlines_fuzz feeds it any
// bytes in any read sizes).
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "forcestop.h"

namespace forcestop {

// Lines of a script's standard error: the first FORCESTOP_ERRLINES_KEEP and
// the last FORCESTOP_ERRLINES_KEEP, each cut to 1023 characters, so a
// script that writes without end costs bounded memory.
struct ErrLines {
    std::vector<std::string> head;
    std::deque<std::string> tail;
    size_t dropped = 0;
    std::string partial;

    void add_line(std::string line) {
        if (line.size() > 1023) line.resize(1023);
        if (head.size() < FORCESTOP_ERRLINES_KEEP) {
            head.push_back(std::move(line));
            return;
        }
        tail.push_back(std::move(line));
        if (tail.size() > FORCESTOP_ERRLINES_KEEP) {
            tail.pop_front();
            ++dropped;
        }
    }
    void add(const char *p, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            if (p[i] == '\n') {
                add_line(std::move(partial));
                partial.clear();
            } else if (partial.size() < 1023) {
                partial.push_back(p[i]);
            }
        }
    }
    void finish() {
        if (!partial.empty()) add_line(std::move(partial));
        partial.clear();
    }
};

}  // namespace forcestop
