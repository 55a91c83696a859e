// Base64 decoding (see base64.h).
#include <cstddef>
#include <cstring>

#include "base64.h"

namespace {

// Value of a character of the alphabet; every other character counts as 0.
unsigned value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return 0;
}

}  // namespace

extern "C" int base64de(const char *in, char *out) {
    const unsigned char *s = reinterpret_cast<const unsigned char *>(in);
    const size_t len = std::strlen(in);
    size_t o = 0, i = 0;
    for (; i + 4 <= len; i += 4) {
        unsigned v = value(s[i]) << 18 | value(s[i + 1]) << 12 | value(s[i + 2]) << 6 | value(s[i + 3]);
        out[o++] = static_cast<char>(v >> 16);
        out[o++] = static_cast<char>((v >> 8) & 0xff);
        out[o++] = static_cast<char>(v & 0xff);
    }
    // an unfinished group: bytes whose bits are complete, and a last partial
    // byte only when its bits are not all zero
    const size_t rest = len - i;
    if (rest > 0) {
        unsigned v = 0;
        for (size_t k = 0; k < rest; ++k) v |= value(s[i + k]) << (18 - 6 * k);
        const size_t bits = 6 * rest;
        for (size_t b = 0; b < 3 && b * 8 < bits; ++b) {
            unsigned byte = (v >> (16 - 8 * b)) & 0xff;
            if ((b + 1) * 8 > bits && byte == 0) break;
            out[o++] = static_cast<char>(byte);
        }
    }
    out[o] = '\0';
    return 0;
}
