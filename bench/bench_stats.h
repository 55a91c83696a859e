// Helpers of the benchmarks that time N runs of a program: the "-n RUNS"
// option, the median and 90th percentile of the samples, and the spread of
// the samples of a few rounds.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace bench {

struct Stats {
    double median, p90;
};

inline Stats stats(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))]; };
    return {at(0.5), at(0.9)};
}

// The smallest, median and largest of the samples (at least one).
struct Spread {
    double min, median, max;
};

inline Spread spread(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2], v.back()};
}

// Reads "-n RUNS" (at least 5; *runs keeps its default without it). False
// after printing the usage line for anything else.
inline bool runs_option(int argc, char **argv, const char *name, int *runs) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-n") == 0 && i + 1 < argc) {
            *runs = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: %s [-n RUNS]\n", name);
            return false;
        }
    }
    if (*runs < 5) *runs = 5;
    return true;
}

}  // namespace bench
