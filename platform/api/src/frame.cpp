/*
 * Converts message headers between host-order fields and their 16-byte wire image, and decides
 * whether a decoded request may be served. Requests and replies share one encoder and one decoder
 * and differ only in the magic passed in, so a reply is never taken for a request. A receiver
 * decodes first and, on Ok, passes the fields to admit_request, which looks only at mode,
 * transport and code. Nothing here keeps state between calls.
 */
#include "frame.h"

#include <arpa/inet.h>

#include <cstddef>
#include <cstring>

namespace vtq::api {

namespace {

// Wire image of the header; converted field by field, only here.
struct WireHeader {
    uint32_t magic;
    uint8_t version;
    uint8_t mode;
    uint16_t reserved;
    int32_t word;
    uint32_t length;
};
// The struct is copied to and from the wire as a whole, so any padding or reordered field would
// change the protocol; these stop the build instead.
static_assert(sizeof(WireHeader) == kHeaderSize);
static_assert(offsetof(WireHeader, magic) == 0);
static_assert(offsetof(WireHeader, version) == 4);
static_assert(offsetof(WireHeader, mode) == 5);
static_assert(offsetof(WireHeader, reserved) == 6);
static_assert(offsetof(WireHeader, word) == 8);
static_assert(offsetof(WireHeader, length) == 12);

// out must have room for kHeaderSize bytes. Only the low byte of mode is sent, and length is not
// compared with kMaxPayload here; the receiving decoder does that.
void encode(uint8_t *out, uint32_t magic, int mode, int32_t word, uint32_t length) {
    WireHeader w{};
    w.magic = htonl(magic);
    w.version = kVersion;
    w.mode = static_cast<uint8_t>(mode);
    w.reserved = 0;
    // The casts through uint32_t keep the bit pattern of negative results: -1 travels as
    // 0xffffffff and decodes to -1 again.
    w.word = static_cast<int32_t>(htonl(static_cast<uint32_t>(word)));
    w.length = htonl(length);
    std::memcpy(out, &w, sizeof w);
}

Decode decode(const uint8_t *buf, size_t len, uint32_t magic, FrameHeader *h) {
    if (buf == nullptr || len < kHeaderSize) return Decode::Short;
    WireHeader w;
    // Copying avoids reading through a cast pointer, as buf may have any alignment.
    std::memcpy(&w, buf, sizeof w);
    if (ntohl(w.magic) != magic) return Decode::BadMagic;
    if (w.version != kVersion) return Decode::BadVersion;
    if (w.reserved != 0) return Decode::BadReserved;
    uint32_t length = ntohl(w.length);
    // A length of exactly kMaxPayload passes. *h is filled only after this last check.
    if (length > kMaxPayload) return Decode::TooLarge;
    h->magic = magic;
    h->version = w.version;
    h->mode = w.mode;
    h->word = static_cast<int32_t>(ntohl(static_cast<uint32_t>(w.word)));
    h->length = length;
    return Decode::Ok;
}

}  // namespace

void encode_request(uint8_t *out, int mode, int32_t code, uint32_t length) {
    encode(out, kRequestMagic, mode, code, length);
}

void encode_reply(uint8_t *out, int mode, int32_t result, uint32_t length) {
    encode(out, kReplyMagic, mode, result, length);
}

Decode decode_request(const uint8_t *buf, size_t len, FrameHeader *h) {
    return decode(buf, len, kRequestMagic, h);
}

Decode decode_reply(const uint8_t *buf, size_t len, FrameHeader *h) {
    return decode(buf, len, kReplyMagic, h);
}

Admit admit_request(const FrameHeader &h, Transport t, int server_mode) {
    // Mode is compared first, so a peer that has both the wrong mode and a nonzero code gets
    // WrongMode.
    if (h.mode != server_mode) return Admit::WrongMode;
    if (t == Transport::Peer && h.word != 0) return Admit::CodeForbidden;
    return Admit::Ok;
}

const char *decode_text(Decode d) {
    switch (d) {
    case Decode::Ok: return "ok";
    case Decode::Short: return "short header";
    case Decode::BadMagic: return "bad magic";
    case Decode::BadVersion: return "bad version";
    case Decode::BadReserved: return "reserved bits set";
    case Decode::TooLarge: return "payload too large";
    }
    // Reached only by a value outside the enumerators.
    return "?";
}

}  // namespace vtq::api
