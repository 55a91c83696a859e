// The logger's ring against a plain line splitter: random output handed over
// in random read sizes must give the same lines (at most 2046 bytes), each
// cut into records of at most 481 bytes that join back into the line.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ring_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    // The first bytes choose the read sizes (0: an EAGAIN), the rest is output.
    size_t nsizes = data[0] % 8;
    if (size < 1 + nsizes) return 0;
    scrpc_test::Feed f;
    for (size_t i = 0; i < nsizes; ++i) {
        uint8_t b = data[1 + i];
        f.sizes.push_back(b == 0 ? 0 : (b < 128 ? b : static_cast<size_t>(b) * 16));
    }
    bool any_read = f.sizes.empty();
    for (size_t s : f.sizes) any_read = any_read || s != 0;
    if (!any_read) return 0;
    f.data.assign(reinterpret_cast<const char *>(data + 1 + nsizes), size - 1 - nsizes);
    // Long lines without spending the input: bytes 0xff stand for 300 'x'.
    std::string out;
    for (char c : f.data) {
        if (static_cast<unsigned char>(c) == 0xff)
            out.append(300, 'x');
        else
            out.push_back(c);
    }
    f.data = out;
    if (scrpc_test::run_feed(f) != 0) __builtin_trap();
    if (f.lines != scrpc_test::plain_lines(f.data)) __builtin_trap();
    for (size_t i = 0; i < f.lines.size(); ++i) {
        std::string joined;
        for (const auto &r : f.records[i]) {
            if (r.size() > scrpc::kRecordMax) __builtin_trap();
            joined += r;
        }
        if (joined != f.lines[i]) __builtin_trap();
        if (f.records[i].empty()) __builtin_trap();
        if (f.records[i].size() > 1 && f.records[i].back().empty()) __builtin_trap();
    }
    return 0;
}
