// SMTP reply reading and assembly on arbitrary server bytes in arbitrary
// read sizes: the first input byte seeds the sizes of the reads.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "smtp_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    smtpreply::reply_complete(text.data(), text.size());
    smtpreply::reply_code(text.c_str());
    if (size == 0) return 0;
    unsigned seed = data[0];
    smtpreply::ReplyAssembler a;
    size_t pos = 1;
    while (pos < size) {
        seed = seed * 1103515245u + 12345u;
        size_t n = 1 + (seed >> 16) % 64;
        if (n > size - pos) n = size - pos;
        auto r = a.feed(reinterpret_cast<const char *>(data + pos), n);
        pos += n;
        if (r == smtpreply::ReplyAssembler::COMPLETE) {
            if (a.text().size() < 3 || a.code().size() != 3) __builtin_trap();
            a.clear();
        } else if (r != smtpreply::ReplyAssembler::MORE) {
            a.clear();
        }
        if (a.text().size() > smtpreply::kReplyMax) __builtin_trap();
    }
    return 0;
}
