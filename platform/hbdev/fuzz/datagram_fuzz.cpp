// Fuzz target for the heartbeat datagram reader: whatever arrives on the
// heartbeat port (unauthenticated UDP) is decoded as the receiver does; an
// accepted datagram must hold names that fit their fields and must survive
// encoding and decoding again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "hbwire.h"

using namespace vtq::hbwire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Datagram d;
    if (!decode(data, size, d)) return 0;
    if (size != kWireSize || d.rsc.empty() || d.rsc.size() > 31 || d.name.empty() || d.name.size() > 255) std::abort();
    if (d.kind < kKindHeartbeat || d.kind > kKindDying) std::abort();
    unsigned char again[kWireSize];
    encode(d, again);
    Datagram e;
    if (!decode(again, sizeof again, e)) std::abort();
    if (e.kind != d.kind || e.priority != d.priority || e.clstat != d.clstat || e.seq != d.seq || e.rsc != d.rsc ||
        e.name != d.name)
        std::abort();
    return 0;
}
