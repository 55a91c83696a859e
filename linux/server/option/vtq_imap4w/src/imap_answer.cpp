/*
 * Splits raw IMAP4 answer bytes into lines and builds the text of the LOGIN command. scan_answer
 * stops at the first line that settles a command and leaves its text in status, which status_ok
 * can then judge. login_segments passes both arguments through login_arg and cuts the command
 * after a literal header. No state is kept between calls.
 */
#include "imap_answer.h"

#include <strings.h>

#include <cstring>

namespace imap4w {

AnswerScan scan_answer(const char *answer, size_t len, const std::string &tag, bool capability) {
    AnswerScan r;
    size_t pos = 0;
    while (pos < len) {
        const char *line = answer + pos;
        size_t rest = len - pos;
        const char *crlf = nullptr;
        // The bound i + 1 < rest keeps the look at the second byte inside the buffer; a lone CR as
        // the last byte is not a line end.
        for (size_t i = 0; i + 1 < rest; ++i)
            if (line[i] == '\r' && line[i + 1] == '\n') {
                crlf = line + i;
                break;
            }
        size_t linelen = crlf ? static_cast<size_t>(crlf - line) : rest;
        size_t next = crlf ? pos + linelen + 2 : len;
        // The length test comes first because it guards the read of line[tag.size()]; the blank
        // keeps tag T1 from matching "T12 OK".
        if (linelen > tag.size() && strncasecmp(line, tag.c_str(), tag.size()) == 0 && line[tag.size()] == ' ') {
            r.kind = ANSWER_TAGGED;
            r.status.assign(line + tag.size() + 1, linelen - tag.size() - 1);
            r.end = next;
            return r;
        }
        if (linelen >= 1 && line[0] == '+') {
            r.kind = ANSWER_CONTINUE;
            r.status.assign(line + 1, linelen - 1);
            r.end = next;
            return r;
        }
        if (capability && linelen >= 4 && strncasecmp(line, "* NO", 4) == 0) {
            r.kind = ANSWER_NO;
            r.status.assign(line, linelen);
            r.end = next;
            return r;
        }
        pos = next;
    }
    return r;
}

bool status_ok(const std::string &status) { return status.size() >= 2 && strncasecmp(status.c_str(), "OK", 2) == 0; }

LoginArg login_arg(const std::string &value) {
    LoginArg a;
    if (value.find_first_of("\r\n") != std::string::npos) {
        a.literal = true;
        a.text = value;
        return a;
    }
    a.text = "\"";
    for (char c : value) {
        if (c == '\\' || c == '"') a.text += '\\';
        a.text += c;
    }
    a.text += '"';
    return a;
}

std::vector<std::string> login_segments(const std::string &user, const std::string &password) {
    std::vector<std::string> seg;
    std::string cur = "LOGIN ";
    LoginArg args[2] = {login_arg(user), login_arg(password)};
    for (int i = 0; i < 2; ++i) {
        if (i == 1) cur += ' ';
        if (args[i].literal) {
            // For the user "x\ny" this closes the segment "LOGIN {3}\r\n", and the three raw bytes
            // open the next one.
            cur += "{" + std::to_string(args[i].text.size()) + "}\r\n";
            seg.push_back(cur);
            cur = args[i].text;
        } else {
            cur += args[i].text;
        }
    }
    cur += "\r\n";
    seg.push_back(cur);
    return seg;
}

}  // namespace imap4w
