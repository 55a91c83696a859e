// Drives the logger's ring with output handed over in chosen read sizes and
// collects the lines and records it makes; also the plain splitter the ring
// must agree with.
#pragma once

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "scrpc_ring.h"

namespace scrpc_test {

struct Feed {
    std::string data;
    std::vector<size_t> sizes;  // read sizes in turn (0 in the list: one EAGAIN), repeated
    size_t pos = 0, turn = 0;
    std::vector<std::string> lines;
    std::vector<std::vector<std::string>> records;  // per line
};

inline ssize_t feed_read(void *c, char *buf, size_t max) {
    auto *f = static_cast<Feed *>(c);
    if (f->pos == f->data.size()) return 0;
    size_t want = f->sizes.empty() ? max : f->sizes[f->turn++ % f->sizes.size()];
    if (want == 0) {
        errno = EAGAIN;
        return -1;
    }
    size_t n = std::min<size_t>({want, max, f->data.size() - f->pos});
    f->data.copy(buf, n, f->pos);
    f->pos += n;
    return static_cast<ssize_t>(n);
}

inline int feed_wait(void *) { return 0; }

inline void feed_record(void *c, const char *a, size_t la, const char *b, size_t lb) {
    auto *f = static_cast<Feed *>(c);
    f->records.back().push_back(std::string(a, la) + std::string(b ? b : "", b ? lb : 0));
}

inline void feed_line(void *c, const char *p1, size_t l1, const char *p2, size_t l2) {
    auto *f = static_cast<Feed *>(c);
    f->lines.push_back(std::string(p1, l1) + std::string(p2 ? p2 : "", p2 ? l2 : 0));
    f->records.emplace_back();
    scrpc::write_line(p1, l1, p2, l2, feed_record, f);
}

inline int run_feed(Feed &f) {
    scrpc::RingIo io{feed_read, feed_wait, feed_line, &f};
    int err = 0;
    return scrpc::ring_loop(io, &err);
}

// Lines as the ring must give them: split at each newline; 2046 bytes of one
// line waiting are a line of their own and the rest goes on as a new line; a
// last line without a newline counts when it is not empty.
inline std::vector<std::string> plain_lines(const std::string &data) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : data) {
        if (c == '\n') {
            out.push_back(cur);
            cur.clear();
            continue;
        }
        cur.push_back(c);
        if (cur.size() == scrpc::kLineMax) {
            out.push_back(cur);
            cur.clear();
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

}  // namespace scrpc_test
