// The request entry on arbitrary codes and inputs: refused or answered, a
// reply only with result 0, never a read past the input.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "rc_api.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4) return 0;
    int code = 0;
    std::memcpy(&code, data, 4);
    size_t isize = size - 4;
    // exact-size heap copy of the input
    void *in = isize ? std::malloc(isize) : nullptr;
    if (isize) std::memcpy(in, data + 4, isize);
    void *out = nullptr;
    int osize = -1;
    int ret = rc_api_callback(code, in, static_cast<int>(isize), &out, &osize);
    if (ret != 0 && (out != nullptr || osize != 0)) std::abort();
    if (ret == 0) std::free(out);
    std::free(in);
    return 0;
}
