// Fuzz target for the heartbeat datagram reader: whatever arrives on the
// heartbeat port (unauthenticated UDP) is decoded as the receiver does; an
// accepted datagram must hold names that fit their fields and must survive
// encoding and decoding again unchanged. The signed form is checked under a
// fixed key (a seed is signed with it).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "hbwire.h"

using namespace vtq::hbwire;

namespace {
const unsigned char kKey[] = "heartbeat datagram fuzzing key!!";  // 32 bytes

void signed_form(const uint8_t *data, size_t size) {
    Datagram d;
    Check c = decode_signed(data, size, kKey, 32, d);
    if (c != Check::Ok) return;
    if (size != kSignedSize || d.rsc.empty() || d.rsc.size() > 31 || d.name.empty() || d.name.size() > 255) std::abort();
    unsigned char again[kSignedSize];
    if (!encode_signed(d, kKey, 32, again)) std::abort();
    Datagram e;
    if (decode_signed(again, sizeof again, kKey, 32, e) != Check::Ok) std::abort();
    if (e.session != d.session || e.seq != d.seq || e.rsc != d.rsc || e.name != d.name || e.kind != d.kind) std::abort();
    // the other key never accepts it
    if (decode_signed(again, sizeof again, reinterpret_cast<const unsigned char *>("another key of thirty-two bytes!"),
                      32, e) == Check::Ok)
        std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    signed_form(data, size);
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
