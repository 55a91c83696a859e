// Reading SMTP replies (library cmnsmtpreply), shared by the SMTP monitor
// agent and the alert mail program.
//
// A reply is complete when its last line (ended by CR LF, or LF) is not a
// continuation line ("ddd-").
//
// ReplyAssembler collects one reply from reads of any size: a line split
// between reads, a multi-line reply of any length up to kReplyMax bytes.
// feed() answers
//   MORE      the reply is not complete yet: read again;
//   COMPLETE  text() holds the whole reply, code() its first three bytes;
//   TOO_LONG  more than kReplyMax bytes without a complete reply;
//   HAS_NUL   the reply holds a NUL byte (it cannot be handled as text);
//   SHORT     the complete reply's last line is shorter than three
//             characters: no reply code.
// After any answer but MORE the assembler takes nothing more until clear().
// Bytes after the end of a complete reply in the same read belong to it
// (the clients send one command at a time and never pipeline).
#pragma once

#include <stddef.h>

#include <string>

namespace smtpreply {

constexpr size_t kReplyMax = 65536;

// True when the text holds a whole reply.
bool reply_complete(const char *text, size_t len);
// The number at the start of a reply (its digits; 0 when none).
int reply_code(const char *text);

class ReplyAssembler {
public:
    enum Result { MORE, COMPLETE, TOO_LONG, HAS_NUL, SHORT };

    Result feed(const char *data, size_t len);
    void clear();
    const std::string &text() const { return text_; }
    // The first three characters of a complete reply.
    std::string code() const { return text_.substr(0, 3); }

private:
    std::string text_;
    Result state_ = MORE;
};

}  // namespace smtpreply
