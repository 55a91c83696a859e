// SMTP reply reading on arbitrary server bytes.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "smtp_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    smtpw::reply_complete(text.data(), text.size());
    smtpw::reply_code(text.c_str());
    return 0;
}
