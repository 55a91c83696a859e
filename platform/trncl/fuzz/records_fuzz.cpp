// Fuzz target for the transfer records: a byte stream is walked as the
// service walks a peer's requests (header, then the id it announces) or as
// the client reads replies; every accepted record must encode back to the
// same bytes, and an accepted id must be one that names no other file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "trnproto.h"

using namespace vtq::trn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const bool replies = (data[0] & 1) != 0;
    size_t off = 1;
    while (off < size) {
        const unsigned char *p = data + off;
        const size_t left = size - off;
        if (replies) {
            Reply r;
            if (!decode_reply(p, left, &r)) break;
            unsigned char again[kRepSize];
            encode_reply(r, again);
            if (std::memcmp(again, p, kRepSize) != 0) std::abort();
            off += kRepSize;
            continue;
        }
        uint32_t op = 0, idlen = 0;
        if (!decode_request_header(p, left, &op, &idlen)) break;
        if (idlen < 1 || idlen > kMaxId || (op != kOpSize && op != kOpCollect)) std::abort();
        if (left - kReqHeader < idlen) break;  // the id still to come
        std::string id(reinterpret_cast<const char *>(p + kReqHeader), idlen);
        if (valid_id(id)) {
            if (id.find('/') != std::string::npos || id.find('.') != std::string::npos) std::abort();
            std::string again;
            if (!encode_request({op, id}, &again)) std::abort();
            if (again.size() != kReqHeader + idlen || std::memcmp(again.data(), p, again.size()) != 0) std::abort();
        }
        off += kReqHeader + idlen;
    }
    return 0;
}
