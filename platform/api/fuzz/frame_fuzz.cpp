// Fuzz target for the frame decoders of both transports (local socket and
// peer TCP): a byte stream is walked as a sequence of frames the way a
// receiver walks it, and every accepted header must re-encode to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "frame.h"

using namespace vtq::api;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const uint8_t sel = data[0];
    const Transport t = (sel & 1) ? Transport::Peer : Transport::Local;
    const int server_mode = (sel >> 1) % 3;
    const bool replies = (sel & 0x08) != 0;
    size_t off = 1;
    while (off < size) {
        FrameHeader h;
        Decode d = replies ? decode_reply(data + off, size - off, &h) : decode_request(data + off, size - off, &h);
        if (d != Decode::Ok) break;
        if (h.length > kMaxPayload) std::abort();
        uint8_t again[kHeaderSize];
        if (replies)
            encode_reply(again, h.mode, h.word, h.length);
        else
            encode_request(again, h.mode, h.word, h.length);
        if (std::memcmp(again, data + off, kHeaderSize) != 0) std::abort();
        if (!replies) {
            Admit a = admit_request(h, t, server_mode);
            if (a == Admit::Ok && t == Transport::Peer && h.word != 0) std::abort();
            if (a == Admit::Ok && h.mode != server_mode) std::abort();
            if (a != Admit::Ok) break;  // the server closes the connection
        }
        off += kHeaderSize;
        if (h.length > size - off) break;  // payload still to come
        off += h.length;
    }
    return 0;
}
