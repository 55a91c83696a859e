// The client's conversion of a peer's reply: any code and any bytes, the
// reply in an exactly sized buffer. Accepted replies convert back to the
// same bytes; nothing is read or written past the reply.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "rc_talk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const int code = static_cast<int8_t>(data[0]);
    const size_t n = size - 1;
    unsigned char *reply = static_cast<unsigned char *>(std::malloc(n ? n : 1));
    if (n) std::memcpy(reply, data + 1, n);
    if (rc_api_convert_rctalk_odata(code, n ? reply : nullptr, static_cast<int>(n), 0) == 0) {
        if (rc_api_convert_rctalk_odata(code, reply, static_cast<int>(n), 1) != 0) std::abort();
        if (n && std::memcmp(reply, data + 1, n) != 0) std::abort();
    }
    std::free(reply);
    return 0;
}
