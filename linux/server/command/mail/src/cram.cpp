// The CRAM-MD5 challenge (see cram.h).
#include "cram.h"

#include <cstring>

#include "base64.h"

bool cram_challenge(const std::string &reply, std::string *challenge, size_t *decoded) {
    const std::string b64 = reply.size() > 4 ? reply.substr(4) : "";
    // base64de writes 3 bytes per started group of 4 characters and a NUL
    std::string buf(3 * (b64.size() / 4 + 1) + 1, '\0');
    base64de(b64.c_str(), buf.data());
    const size_t n = std::strlen(buf.c_str());
    *decoded = n;
    if (n > 511) return false;
    challenge->assign(buf.c_str(), n);
    return true;
}
