// Reading IMAP4 answers: which line of an answer settles a command, and the
// quoting of LOGIN arguments.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

namespace imap4w {

enum AnswerKind {
    ANSWER_NONE = 0,      // no line of the answer settles the command
    ANSWER_TAGGED = 1,    // a line with the command's tag; status after it
    ANSWER_CONTINUE = 2,  // a continuation request "+"
    ANSWER_NO = 3,        // "* NO" while CAPABILITY is awaited
};

struct AnswerScan {
    AnswerKind kind = ANSWER_NONE;
    std::string status;   // from one character after the tag (TAGGED), the line after "+" (CONTINUE)
    size_t end = 0;       // offset just past the settling line in the answer
};

// Scans an answer line by line (lines end with CR LF; a last line may lack
// it). A line settles the command when it begins with the tag (compared
// without regard to case) followed by a blank, or with "+"; while
// CAPABILITY is awaited (capability true) a line beginning with "* NO"
// (without regard to case) fails it. Other lines are skipped.
AnswerScan scan_answer(const char *answer, size_t len, const std::string &tag, bool capability);

// True when a status begins with "OK" (without regard to case).
bool status_ok(const std::string &status);

// One LOGIN argument as IMAP sends it: a quoted string with '\' and '"'
// escaped; a value holding CR or LF, which a quoted string cannot carry, is
// sent as a literal: "{<n>}" and, after the server's "+", the bytes.
struct LoginArg {
    bool literal = false;
    std::string text;  // quoted string, or the literal's bytes
};
LoginArg login_arg(const std::string &value);

// The LOGIN command split where the server must first answer "+": each
// segment but the last ends with a literal header "{n}\r\n"; the last ends
// with "\r\n". The tag is not part of the first segment.
std::vector<std::string> login_segments(const std::string &user, const std::string &password);

}  // namespace imap4w
