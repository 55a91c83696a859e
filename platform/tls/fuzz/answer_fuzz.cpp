// The HTTP client's answer reader on arbitrary server bytes in arbitrary
// read sizes. The first input byte picks the request method (GET or HEAD)
// and seeds the sizes of the reads; the rest is what the server sends
// before it closes the connection. A whole answer never holds a body over
// the limit, an interim status or one outside HTTP's 100-599, and the
// reader never asks for more bytes once the connection has ended.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "vtq_http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const size_t max_body = 4096;
    unsigned seed = data[0];
    vtq::http::AnswerReader reader((data[0] & 1) != 0 ? "HEAD" : "GET", max_body);
    vtq::http::Response resp;
    std::string buf, why;
    size_t pos = 1;
    for (;;) {
        const bool eof = pos >= size;
        int rc = reader.take(buf, eof, &resp, &why);
        if (rc == vtq::http::HTTP_OK) {
            if (resp.body.size() > max_body || resp.status < 200 || resp.status > 599) __builtin_trap();
            break;
        }
        if (rc != vtq::http::AnswerReader::kMore) {
            if (why.empty()) __builtin_trap();
            break;
        }
        if (eof) __builtin_trap();  // more asked of an ended connection
        seed = seed * 1103515245u + 12345u;
        size_t n = 1 + (seed >> 16) % 97;
        if (n > size - pos) n = size - pos;
        buf.append(reinterpret_cast<const char *>(data + pos), n);
        pos += n;
    }
    return 0;
}
