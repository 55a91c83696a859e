// Frame codec: bytes on the wire decoded from their documented offsets.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "frame.h"

using namespace vtq::api;

namespace {

// Builds the 16 bytes without the codec, so a mistake shared by encoder and decoder still shows.
// Magic is at offset 0, version at 4, mode at 5, reserved at 6, word at 8 and length at 12, with
// multi-byte fields big-endian.
std::vector<uint8_t> header(uint32_t magic, uint8_t ver, uint8_t mode, uint16_t reserved, uint32_t word,
                            uint32_t len) {
    std::vector<uint8_t> b(16);
    // Storing into uint8_t keeps the low 8 bits of each shift: 0x01020304 becomes 01 02 03 04.
    auto be32 = [&](size_t off, uint32_t v) {
        b[off] = v >> 24;
        b[off + 1] = v >> 16;
        b[off + 2] = v >> 8;
        b[off + 3] = v;
    };
    be32(0, magic);
    b[4] = ver;
    b[5] = mode;
    b[6] = reserved >> 8;
    b[7] = reserved & 0xff;
    be32(8, word);
    be32(12, len);
    return b;
}

}  // namespace

// The bytes of word and length all differ, so a swapped byte or field cannot go unnoticed.
TEST(Frame, RequestHeaderLayout) {
    uint8_t b[16];
    encode_request(b, CONN_MODE_DBRIDGE, 0x01020304, 0x0a0b0c0d);
    EXPECT_EQ(std::vector<uint8_t>(b, b + 16),
              header(0x56514151u, 1, 2, 0, 0x01020304, 0x0a0b0c0d));
    EXPECT_EQ(0, std::memcmp(b, "VQAQ", 4));
}

// A negative result travels as two's complement: -2 is 0xfffffffe on the wire and must come back
// signed.
TEST(Frame, ReplyHeaderLayoutNegativeResult) {
    uint8_t b[16];
    encode_reply(b, CONN_MODE_IB, -2, 7);
    EXPECT_EQ(std::vector<uint8_t>(b, b + 16), header(0x56514152u, 1, 1, 0, 0xfffffffeu, 7));
    FrameHeader h;
    ASSERT_EQ(Decode::Ok, decode_reply(b, 16, &h));
    EXPECT_EQ(-2, h.word);
    EXPECT_EQ(7u, h.length);
    EXPECT_EQ(1, h.mode);
}

// The cap itself is still accepted; the refusals below start at one byte more.
TEST(Frame, RoundTripAtTheCap) {
    uint8_t b[16];
    encode_request(b, CONN_MODE_IB, 93, kMaxPayload);
    FrameHeader h;
    ASSERT_EQ(Decode::Ok, decode_request(b, 16, &h));
    EXPECT_EQ(93, h.word);
    EXPECT_EQ(kMaxPayload, h.length);
}

// The 15 zero bytes also lack a valid magic, yet must give Short, so the size has to be checked
// before the content. Each full-length header is wrong in a single field, which ties the expected
// answer to that field.
TEST(Frame, RefusedHeaders) {
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
        Decode want;
    } cases[] = {
        {"empty", {}, Decode::Short},
        {"15 bytes", std::vector<uint8_t>(15, 0), Decode::Short},
        {"reply magic as request", header(0x56514152u, 1, 1, 0, 0, 0), Decode::BadMagic},
        {"zero magic", header(0, 1, 1, 0, 0, 0), Decode::BadMagic},
        {"version 2", header(0x56514151u, 2, 1, 0, 0, 0), Decode::BadVersion},
        {"reserved set", header(0x56514151u, 1, 1, 1, 0, 0), Decode::BadReserved},
        {"one over the cap", header(0x56514151u, 1, 1, 0, 0, kMaxPayload + 1), Decode::TooLarge},
        {"4 GiB", header(0x56514151u, 1, 1, 0, 0, 0xffffffffu), Decode::TooLarge},
    };
    for (const auto &c : cases) {
        FrameHeader h;
        // A preset value that no case carries in its word, so a write to the field by a failing
        // decode shows up.
        h.word = 12345;
        // The empty case passes a null pointer with size 0, so the decoder must refuse by size
        // before it reads anything.
        EXPECT_EQ(c.want, decode_request(c.bytes.empty() ? nullptr : c.bytes.data(), c.bytes.size(), &h))
            << c.what;
        EXPECT_EQ(12345, h.word) << c.what << ": header touched on failure";
    }
}

// A peer may send code 0 only, while a local client may also send others such as 41. Negative
// codes are refused to peers too, so the test is for exactly 0 and not for an upper bound. A
// request whose mode differs from the server's is refused on both transports, even with code 0.
TEST(Frame, Admission) {
    struct Case {
        Transport t;
        int server_mode;
        uint8_t req_mode;
        int32_t code;
        Admit want;
    } cases[] = {
        {Transport::Local, CONN_MODE_IB, CONN_MODE_IB, 41, Admit::Ok},
        {Transport::Local, CONN_MODE_IB, CONN_MODE_IB, 0, Admit::Ok},
        {Transport::Peer, CONN_MODE_IB, CONN_MODE_IB, 0, Admit::Ok},
        {Transport::Peer, CONN_MODE_IB, CONN_MODE_IB, 41, Admit::CodeForbidden},
        {Transport::Peer, CONN_MODE_IB, CONN_MODE_IB, -1, Admit::CodeForbidden},
        {Transport::Peer, CONN_MODE_DBRIDGE, CONN_MODE_DBRIDGE, 11, Admit::CodeForbidden},
        {Transport::Peer, CONN_MODE_DBRIDGE, CONN_MODE_IB, 0, Admit::WrongMode},
        {Transport::Local, CONN_MODE_DBRIDGE, CONN_MODE_IB, 0, Admit::WrongMode},
    };
    for (const auto &c : cases) {
        // Filled in directly instead of decoded, so the cases exercise the admission rule apart
        // from the wire format.
        FrameHeader h;
        h.mode = c.req_mode;
        h.word = c.code;
        EXPECT_EQ(c.want, admit_request(h, c.t, c.server_mode))
            << "transport " << (c.t == Transport::Peer ? "peer" : "local") << " code " << c.code;
    }
}
