// The heartbeat datagram of the user-space heartbeat module, as it travels
// between servers over UDP (integers big-endian): "VKHB", version, kind,
// 2 zero bytes, priority, cluster state, sequence number, resource name
// (32 bytes, NUL-ended), server name (256 bytes, NUL-ended): 308 bytes, the
// unsigned form (version 1). The signed form (version 2) follows them with
// the sender's session (8 bytes, random for each module instance) and
// HMAC-SHA256 under the cluster key of all bytes before it: 348 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vtq::hbwire {

enum { kKindHeartbeat = 1, kKindDown = 2, kKindDying = 3 };
constexpr size_t kWireSize = 308;
constexpr size_t kMacOffset = kWireSize + 8;
constexpr size_t kSignedSize = kMacOffset + 32;
constexpr uint8_t kWireVersion = 1;
constexpr uint8_t kSignedVersion = 2;

struct Datagram {
    uint8_t kind = 0;
    int32_t priority = 0;
    int32_t clstat = 0;
    uint32_t seq = 0;
    std::string rsc, name;
    uint64_t session = 0;  // signed form only
};

// The only place of the datagram's byte order. Longer names are cut to
// 31 and 255 bytes. The unsigned form.
void encode(const Datagram &d, unsigned char out[kWireSize]);
// False for anything but a whole unsigned datagram of a known kind whose
// names end inside their fields and are not empty.
bool decode(const unsigned char *in, size_t len, Datagram &d);

// The signed form, with the key's HMAC. False when the MAC cannot be made.
bool encode_signed(const Datagram &d, const unsigned char *key, size_t keylen, unsigned char out[kSignedSize]);

enum class Check {
    Ok,
    Malformed,     // neither form
    Unsigned,      // a well-formed unsigned datagram where a signed one is due
    BadSignature,  // signed, but not with this key
};
// Checks the MAC before anything of the datagram is used; fills d on Ok.
Check decode_signed(const unsigned char *in, size_t len, const unsigned char *key, size_t keylen, Datagram &d);

}  // namespace vtq::hbwire
