// Fuzz target: a loopback request header and its data as the daemon parses
// them (header fields, digit checks, data length, pid report).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "rstd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < RSTD_HEADER_SIZE) return 0;
    RSTD_HEADER hdr;
    int r = rstd_parse_header(reinterpret_cast<const char *>(data), &hdr);
    if (r != RSTD_HDR_OK) return 0;
    if (hdr.size < 0 || hdr.size > RSTD_DATA_MAX) __builtin_trap();
    size_t avail = size - RSTD_HEADER_SIZE;
    size_t len = static_cast<size_t>(hdr.size) < avail ? static_cast<size_t>(hdr.size) : avail;
    const char *body = reinterpret_cast<const char *>(data) + RSTD_HEADER_SIZE;
    int pid = 0;
    if (rstd_parse_pid(body, len, &pid) == 0 && pid < 1) __builtin_trap();
    (void)rstd_reqkind(hdr.code);
    char msg[64];
    rstd_make_errstr(hdr.code, msg);
    return 0;
}
