// The heartbeat datagram's byte order (hbwire.h).
#include "hbwire.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>

namespace vtq::hbwire {

// Turns a Datagram into its fixed wire layout and back. The signed form builds on the unsigned
// one: encode_signed runs encode, changes the version byte, then appends the session and the MAC.
// Both decoders check length and version first and share decode_body for the common fields.
void encode(const Datagram &d, unsigned char out[kWireSize]) {
    // Supplies the zero bytes 6 and 7 and the NUL that ends each name: the copies below stop short
    // of bytes 51 and 307.
    std::memset(out, 0, kWireSize);
    std::memcpy(out, "VKHB", 4);
    out[4] = kWireVersion;
    out[5] = d.kind;
    uint32_t v = htonl(static_cast<uint32_t>(d.priority));
    std::memcpy(out + 8, &v, 4);
    v = htonl(static_cast<uint32_t>(d.clstat));
    std::memcpy(out + 12, &v, 4);
    v = htonl(d.seq);
    std::memcpy(out + 16, &v, 4);
    std::memcpy(out + 20, d.rsc.data(), std::min<size_t>(d.rsc.size(), 31));
    std::memcpy(out + 52, d.name.data(), std::min<size_t>(d.name.size(), 255));
}

namespace {

// The fields both forms share (bytes 0 to 307), version not checked.
bool decode_body(const unsigned char *in, Datagram &d) {
    if (std::memcmp(in, "VKHB", 4) != 0) return false;
    if (in[5] < kKindHeartbeat || in[5] > kKindDying) return false;
    // The assigns below read up to the first NUL, so without this check they could run past the
    // field.
    if (in[20 + 31] != 0 || in[52 + 255] != 0) return false;  // texts end inside their fields
    d.kind = in[5];
    uint32_t v;
    std::memcpy(&v, in + 8, 4);
    d.priority = static_cast<int32_t>(ntohl(v));
    std::memcpy(&v, in + 12, 4);
    d.clstat = static_cast<int32_t>(ntohl(v));
    std::memcpy(&v, in + 16, 4);
    d.seq = ntohl(v);
    d.rsc.assign(reinterpret_cast<const char *>(in + 20));
    d.name.assign(reinterpret_cast<const char *>(in + 52));
    return !d.rsc.empty() && !d.name.empty();
}

// Covers the first 316 bytes, version and session included; a null or empty key gives false.
bool mac(const unsigned char *key, size_t keylen, const unsigned char *in, unsigned char out[32]) {
    unsigned int n = 0;
    return key != nullptr && keylen > 0 &&
           HMAC(EVP_sha256(), key, static_cast<int>(keylen), in, kMacOffset, out, &n) != nullptr && n == 32;
}

}  // namespace

bool decode(const unsigned char *in, size_t len, Datagram &d) {
    if (len != kWireSize || in[4] != kWireVersion) return false;
    return decode_body(in, d);
}

bool encode_signed(const Datagram &d, const unsigned char *key, size_t keylen, unsigned char out[kSignedSize]) {
    encode(d, out);
    // Set before mac runs, because the MAC covers this byte.
    out[4] = kSignedVersion;
    // Most significant byte first: session 7 becomes seven zero bytes, then 07.
    for (int i = 0; i < 8; ++i) out[kWireSize + i] = static_cast<unsigned char>(d.session >> (56 - 8 * i));
    return mac(key, keylen, out, out + kMacOffset);
}

Check decode_signed(const unsigned char *in, size_t len, const unsigned char *key, size_t keylen, Datagram &d) {
    if (len == kWireSize && in[4] == kWireVersion) {
        // Decoded into a throwaway, so an unsigned datagram leaves d untouched.
        Datagram ignored;
        return decode_body(in, ignored) ? Check::Unsigned : Check::Malformed;
    }
    if (len != kSignedSize || in[4] != kSignedVersion || std::memcmp(in, "VKHB", 4) != 0) return Check::Malformed;
    unsigned char want[32];
    // With no key mac fails, so the signed form ends as BadSignature. CRYPTO_memcmp's time does
    // not depend on where the bytes differ.
    bool ok = mac(key, keylen, in, want) && CRYPTO_memcmp(want, in + kMacOffset, sizeof want) == 0;
    OPENSSL_cleanse(want, sizeof want);
    if (!ok) return Check::BadSignature;
    // A correct MAC does not excuse an unknown kind or an empty name.
    if (!decode_body(in, d)) return Check::Malformed;
    d.session = 0;
    for (int i = 0; i < 8; ++i) d.session = (d.session << 8) | in[kWireSize + i];
    return Check::Ok;
}

}  // namespace vtq::hbwire
