// SMTP reply reading (see smtp_reply.h).
#include "smtp_reply.h"

#include <cctype>
#include <cstring>

namespace smtpreply {

namespace {

// Length of the last line of a text that ends with LF, without CR LF.
size_t last_line_length(const char *text, size_t len) {
    size_t end = len - 1;  // at the LF
    if (end > 0 && text[end - 1] == '\r') --end;
    size_t start = len - 1;
    while (start > 0 && text[start - 1] != '\n') --start;
    return end > start ? end - start : 0;
}

}  // namespace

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

ReplyAssembler::Result ReplyAssembler::feed(const char *data, size_t len) {
    if (state_ != MORE) return state_;
    if (len > 0 && std::memchr(data, '\0', len) != nullptr) return state_ = HAS_NUL;
    if (len > kReplyMax - text_.size()) return state_ = TOO_LONG;
    text_.append(data, len);
    if (!reply_complete(text_.data(), text_.size())) return MORE;
    return state_ = last_line_length(text_.data(), text_.size()) < 3 ? SHORT : COMPLETE;
}

void ReplyAssembler::clear() {
    text_.clear();
    state_ = MORE;
}

}  // namespace smtpreply
