// The heartbeat datagram's byte order (hbwire.h).
#include "hbwire.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace vtq::hbwire {

void encode(const Datagram &d, unsigned char out[kWireSize]) {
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

bool decode(const unsigned char *in, size_t len, Datagram &d) {
    if (len != kWireSize || std::memcmp(in, "VKHB", 4) != 0 || in[4] != kWireVersion) return false;
    if (in[5] < kKindHeartbeat || in[5] > kKindDying) return false;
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

}  // namespace vtq::hbwire
