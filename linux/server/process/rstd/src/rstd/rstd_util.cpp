// Host name, the digit check, result messages and the parsing of a
// loopback request header and of a pid report.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "rstd.h"
#include "trace.h"

static_assert(sizeof(VTQRSTD_API_IN) == 260, "request record: reqcode and 256 bytes of name");
static_assert(offsetof(VTQRSTD_API_IN, name) == 4, "name follows reqcode");

namespace {

const char kInternal[] = "Internal error. Check if memory or OS resources are sufficient.";

const char *message_of(int code) {
    switch (code) {
    case RSTD_ERROR_SUCCESS:
        return "";
    case RSTD_ERROR_RCV_DATA:
    case RSTD_ERROR_RCV_DATA_OVER:
        return "Failed to receive a request data.";
    case RSTD_ERROR_BAD_REQUEST:
        return "The requested URL has an error.";
    case RSTD_ERROR_API_EXEC:
        return "Failed to api functions.";
    case RSTD_ERROR_MK_JSON:
        return "Failed to make json str.";
    case RSTD_ERROR_BUSY:
        return "API is busy. Cannot be accepted.";
    case RSTD_ERROR_TIMEOUT:
        return "Script execution timeout.";
    default:
        return kInternal;
    }
}

// Copies a fixed-width field up to its first NUL into a NUL-terminated buffer.
void field(const char *src, size_t width, char *dst) {
    size_t n = strnlen(src, width);
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

}  // namespace

extern "C" {

int rstd_get_hostname(char *name) {
    char buf[256] = {0};
    if (gethostname(buf, sizeof buf - 1) != 0) {
        tracesys(-1, errno, __FILE_NAME__, __LINE__, __func__, "gethostname()");
        return RSTD_ERROR_READ_PROP;
    }
    char *dot = std::strchr(buf, '.');
    if (dot != nullptr) *dot = '\0';
    std::snprintf(name, 256, "%s", buf);
    return 0;
}

int rstd_chk_digit(const char *str, int *value) {
    long long v = 0;
    for (int i = 0; str[i] != '\0'; ++i) {
        unsigned char c = static_cast<unsigned char>(str[i]);
        if (c < '0' || c > '9') {
            RSTD_TRACE2(1, "str[%d] = %c is not digit.", i, str[i]);
            *value = -1;
            RSTD_TRACE2(16, "isdigit check NG(%d).", *value);
            return RSTD_ERROR_ILLEGAL_DATA;
        }
        RSTD_TRACE2(16, "str[%d] = %c is digit.", i, str[i]);
        if (v <= INT_MAX) v = v * 10 + (c - '0');
    }
    if (v > INT_MAX) {
        *value = -1;
        RSTD_TRACE2(16, "isdigit check NG(%d).", *value);
        return RSTD_ERROR_ILLEGAL_DATA;
    }
    *value = static_cast<int>(v);
    RSTD_TRACE2(16, "isdigit check OK(%d).", *value);
    return 0;
}

int rstd_chk_cmd_name(const char *name) {
    if (name == nullptr || name[0] == '\0' || name[0] == '-') return RSTD_ERROR_BAD_REQUEST;
    for (const char *p = name; *p != '\0'; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7f || c == '/') return RSTD_ERROR_BAD_REQUEST;
        if (c == '.' && p[1] == '.') return RSTD_ERROR_BAD_REQUEST;
    }
    return 0;
}

void rstd_make_errstr(int code, char *text) {
    if (text == nullptr) return;
    std::snprintf(text, 64, "%s", message_of(code));
}

int rstd_parse_header(const char *buf, RSTD_HEADER *hdr) {
    std::memset(hdr, 0, sizeof *hdr);
    field(buf, 8, hdr->head_id);
    field(buf + 8, 4, hdr->req_code);
    field(buf + 12, 2, hdr->res_type);
    field(buf + 14, 10, hdr->data_size);
    hdr->code = hdr->type = hdr->size = -1;
    if (std::strcmp(hdr->head_id, RSTD_HEADER_MAGIC) != 0) return RSTD_HDR_BAD_MAGIC;
    if (rstd_chk_digit(hdr->req_code, &hdr->code) != 0) return RSTD_HDR_BAD_DIGIT;
    if (rstd_chk_digit(hdr->res_type, &hdr->type) != 0) return RSTD_HDR_BAD_DIGIT;
    if (rstd_chk_digit(hdr->data_size, &hdr->size) != 0) return RSTD_HDR_BAD_DIGIT;
    if (hdr->size > RSTD_DATA_MAX) return RSTD_HDR_BAD_SIZE;
    return RSTD_HDR_OK;
}

int rstd_parse_pid(const char *data, size_t len, int *pid) {
    if (data == nullptr || len == 0) return RSTD_ERROR_ILLEGAL_DATA;
    char text[RSTD_DATA_MAX + 1];
    if (len > RSTD_DATA_MAX || memchr(data, '\0', len) != nullptr) return RSTD_ERROR_ILLEGAL_DATA;
    std::memcpy(text, data, len);
    text[len] = '\0';
    int v = -1;
    if (rstd_chk_digit(text, &v) != 0 || v < 1) return RSTD_ERROR_ILLEGAL_DATA;
    *pid = v;
    return 0;
}

}  // extern "C"
