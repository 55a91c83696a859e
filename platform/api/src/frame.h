// Framing of the cluster API, the same on the local Unix socket and on peer
// TCP connections. Every message is a 16-byte header followed by `length`
// payload bytes that travel unchanged:
//
//   offset size  request              reply
//   0      4     magic "VQAQ"         magic "VQAR"
//   4      1     version (1)          version (1)
//   5      1     connection mode      connection mode (echoed)
//   6      2     reserved, 0          reserved, 0
//   8      4     request code         result
//   12     4     payload length       payload length
//
// Header integers are in network byte order. A length above
// VTQ_API_MAX_PAYLOAD is refused from the header alone, before anything is
// allocated for the payload. Encoding and decoding are pure functions (no I/O,
// no allocation) so that the decoder can be fuzzed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vtqapi_mode.h"

namespace vtq::api {

constexpr uint32_t kRequestMagic = 0x56514151u;  // "VQAQ"
constexpr uint32_t kReplyMagic = 0x56514152u;    // "VQAR"
constexpr uint8_t kVersion = 1;
constexpr size_t kHeaderSize = 16;
constexpr uint32_t kMaxPayload = VTQ_API_MAX_PAYLOAD;

// Header fields in host order.
struct FrameHeader {
    uint32_t magic = 0;
    uint8_t version = 0;
    uint8_t mode = 0;
    int32_t word = 0;  // request code or result
    uint32_t length = 0;
};

enum class Decode {
    Ok,
    Short,       // fewer than kHeaderSize bytes
    BadMagic,    // not a frame of the expected kind
    BadVersion,
    BadReserved,
    TooLarge,    // length above kMaxPayload
};

// Writes a 16-byte header into out.
void encode_request(uint8_t *out, int mode, int32_t code, uint32_t length);
void encode_reply(uint8_t *out, int mode, int32_t result, uint32_t length);

// Decodes a request (or reply) header from the first bytes of buf.
// On Ok *h holds the fields; otherwise *h is left as it was.
Decode decode_request(const uint8_t *buf, size_t len, FrameHeader *h);
Decode decode_reply(const uint8_t *buf, size_t len, FrameHeader *h);

// Which transport a request came over.
enum class Transport { Local, Peer };

enum class Admit {
    Ok,
    WrongMode,      // the request asks for another service than this server's
    CodeForbidden,  // peers may send request code 0 (peer talk) only
};

// Whether a decoded request may be served by a server of `server_mode`
// that received it over `t`.
Admit admit_request(const FrameHeader &h, Transport t, int server_mode);

const char *decode_text(Decode d);

}  // namespace vtq::api
