// The heartbeat datagram of the user-space heartbeat module, as it travels
// between servers over UDP (one datagram of kWireSize bytes, integers
// big-endian): "VKHB", version, kind, 2 zero bytes, priority, cluster state,
// sequence number, resource name (32 bytes, NUL-ended), server name (256
// bytes, NUL-ended).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vtq::hbwire {

enum { kKindHeartbeat = 1, kKindDown = 2, kKindDying = 3 };
constexpr size_t kWireSize = 308;
constexpr uint8_t kWireVersion = 1;

struct Datagram {
    uint8_t kind = 0;
    int32_t priority = 0;
    int32_t clstat = 0;
    uint32_t seq = 0;
    std::string rsc, name;
};

// The only place of the datagram's byte order. Longer names are cut to
// 31 and 255 bytes.
void encode(const Datagram &d, unsigned char out[kWireSize]);
// False for anything but a whole datagram of a known kind whose names end
// inside their fields and are not empty.
bool decode(const unsigned char *in, size_t len, Datagram &d);

}  // namespace vtq::hbwire
