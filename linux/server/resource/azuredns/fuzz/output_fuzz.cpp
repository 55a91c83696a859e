// The Azure command-line tool's output splitter on arbitrary bytes in
// arbitrary read sizes. The first input byte sets the size of the caller's
// buffer and seeds the read sizes; the rest is what the tool writes. The
// kept output is always a NUL-terminated start of what was written, and an
// error code found is one that stands in the text after "ERROR: (".
#include <stddef.h>
#include <stdint.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "azurecli_output.h"
#include "azuredns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    const size_t store_size = 1 + static_cast<size_t>(data[0]) * 8;
    std::vector<char> store(store_size + 1, '\x7f');  // one guard byte past the buffer
    azurecli::Sink out(4, store.data(), store_size, false);
    azurecli::Sink err(2, nullptr, 0, true);
    unsigned seed = data[0];
    for (size_t pos = 0; pos < text.size();) {
        seed = seed * 1103515245u + 12345u;
        size_t n = 1 + (seed >> 16) % 700;
        if (n > text.size() - pos) n = text.size() - pos;
        std::string_view bytes(text.data() + pos, n);
        out.feed(bytes);
        err.feed(bytes);
        pos += n;
    }
    out.finish();
    err.finish();
    const size_t kept = out.kept();
    if (kept > store_size - 1 || store[kept] != '\0' || store[store_size] != '\x7f') __builtin_trap();
    if (std::memcmp(store.data(), text.data(), kept) != 0) __builtin_trap();
    // everything is kept when it fits
    if (text.size() <= store_size - 1 && kept != text.size()) __builtin_trap();
    if (err.code_found()) {
        const std::string code = err.code();
        if (code.size() >= AZUREDNS_ERRCODE_SIZE || text.find("ERROR: (" + code + ")") == std::string::npos)
            __builtin_trap();
    }
    return 0;
}
