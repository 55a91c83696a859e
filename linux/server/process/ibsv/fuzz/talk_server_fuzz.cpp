// The talk server on arbitrary records, as a peer may send them: refused or
// answered, a reply only with result 0 and in its record's size, never a
// read past the record.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "rc_talk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // exact-size heap copy of the record
    void *in = size ? std::malloc(size) : nullptr;
    if (size) std::memcpy(in, data, size);
    void *out = nullptr;
    int osize = -1;
    int ret = rc_api_rctalk_callback(in, static_cast<int>(size), &out, &osize);
    if (ret != 0 && (out != nullptr || osize != 0)) std::abort();
    if (ret == 0 && (osize < 0 || (osize > 0) != (out != nullptr))) std::abort();
    std::free(out);
    std::free(in);
    return 0;
}
