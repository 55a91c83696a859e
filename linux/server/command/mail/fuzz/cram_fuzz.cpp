// The CRAM-MD5 challenge decoding on arbitrary reply texts, and on the
// Base64 of arbitrary challenges: what a server encodes (a text without
// NUL of at most 511 bytes) is what the client answers over, byte for byte.
#include <stddef.h>
#include <stdint.h>

#include <cstring>
#include <string>

#include "base64.h"
#include "cram.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string reply(reinterpret_cast<const char *>(data), size);
    std::string challenge = "unchanged";
    size_t n = 0;
    if (cram_challenge(reply, &challenge, &n)) {
        if (challenge.size() != n || n > 511 || challenge.find('\0') != std::string::npos) __builtin_trap();
    } else if (n <= 511 || challenge != "unchanged") {
        __builtin_trap();
    }

    // round trip: the text up to its first NUL, at most 511 bytes
    std::string text(reply.c_str());
    if (text.size() > 511) text.resize(511);
    std::string enc(4 * (text.size() / 3 + 1) + 1, '\0');
    base64en(text.c_str(), enc.data(), BASE64_PAD);
    std::string back;
    if (!cram_challenge("334 " + std::string(enc.c_str()), &back, &n) || back != text) __builtin_trap();
    return 0;
}
