#include "smtp_reply.h"

#include <cctype>

namespace smtpw {

bool reply_complete(const char *text, size_t len) {
    if (len == 0 || text[len - 1] != '\n') return false;
    // the start of the last line
    size_t start = len - 1;
    while (start > 0 && text[start - 1] != '\n') --start;
    size_t linelen = len - start;
    // "ddd-..." continues; anything else (including a short line) ends it
    return !(linelen > 3 && text[start + 3] == '-');
}

int reply_code(const char *text) {
    int v = 0;
    for (int i = 0; i < 9 && std::isdigit(static_cast<unsigned char>(text[i])); ++i) v = v * 10 + (text[i] - '0');
    return v;
}

}  // namespace smtpw
