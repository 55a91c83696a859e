// Base64 encoding (see base64.h).
#include "base64.h"

#include <cstddef>
#include <cstring>

namespace {

// Length of a mode-2 input: up to the first NUL byte followed by another.
size_t run_length(const char *in) {
    // A single NUL inside the run is stepped over, because the loop stops only on a pair. The
    // bytes 0, u, 0, p, 0, 0 give 4.
    size_t n = 0;
    while (!(in[n] == '\0' && in[n + 1] == '\0')) ++n;
    return n;
}

}  // namespace

extern "C" int base64en(const char *in, char *out, int mode) {
    static const char tbl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Unsigned bytes keep values from 0x80 up from sign-extending over their neighbours' bits in
    // the shifts below.
    const unsigned char *s = reinterpret_cast<const unsigned char *>(in);
    const size_t len = mode == BASE64_RUN ? run_length(in) : std::strlen(in);
    const bool pad = mode == BASE64_PAD || mode == BASE64_RUN;
    size_t o = 0, i = 0;
    for (; i + 3 <= len; i += 3) {
        // "abc" is 0x616263, which splits into 24, 22, 9 and 35 and so gives "YWJj".
        unsigned v = s[i] << 16 | s[i + 1] << 8 | s[i + 2];
        out[o++] = tbl[v >> 18];
        out[o++] = tbl[(v >> 12) & 63];
        out[o++] = tbl[(v >> 6) & 63];
        out[o++] = tbl[v & 63];
    }
    if (len - i == 1) {
        // The missing bytes stay zero: "a" gives 24 and 16, "YQ", before any padding.
        unsigned v = s[i] << 16;
        out[o++] = tbl[v >> 18];
        out[o++] = tbl[(v >> 12) & 63];
        if (pad) {
            out[o++] = '=';
            out[o++] = '=';
        }
    } else if (len - i == 2) {
        unsigned v = s[i] << 16 | s[i + 1] << 8;
        out[o++] = tbl[v >> 18];
        out[o++] = tbl[(v >> 12) & 63];
        out[o++] = tbl[(v >> 6) & 63];
        if (pad) out[o++] = '=';
    }
    out[o] = '\0';
    return 0;
}
