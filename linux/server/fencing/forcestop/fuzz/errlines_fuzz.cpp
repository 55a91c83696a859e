// The forced-stop script's standard-error collector on arbitrary bytes in
// arbitrary read sizes (the first input byte seeds them), checked against a
// plain model: the lines of the text, each cut to 1023 bytes, a last piece
// without its line end only when not empty; the first and the last
// FORCESTOP_ERRLINES_KEEP kept, the count of the others.
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "forcestop_errlines.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    forcestop::ErrLines lines;
    unsigned seed = data[0];
    for (size_t pos = 0; pos < text.size();) {
        seed = seed * 1103515245u + 12345u;
        size_t n = 1 + (seed >> 16) % 9000;
        if (n > text.size() - pos) n = text.size() - pos;
        lines.add(text.data() + pos, n);
        pos += n;
    }
    lines.finish();

    std::vector<std::string> model;
    size_t at = 0;
    for (;;) {
        size_t nl = text.find('\n', at);
        std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        if (line.size() > 1023) line.resize(1023);
        if (nl == std::string::npos) {
            if (!line.empty()) model.push_back(line);
            break;
        }
        model.push_back(line);
        at = nl + 1;
    }
    const size_t keep = FORCESTOP_ERRLINES_KEEP;
    if (lines.head.size() > keep || lines.tail.size() > keep || !lines.partial.empty()) __builtin_trap();
    if (lines.head.size() + lines.tail.size() + lines.dropped != model.size()) __builtin_trap();
    for (size_t i = 0; i < lines.head.size(); ++i)
        if (lines.head[i] != model[i]) __builtin_trap();
    for (size_t i = 0; i < lines.tail.size(); ++i)
        if (lines.tail[i] != model[model.size() - lines.tail.size() + i]) __builtin_trap();
    return 0;
}
