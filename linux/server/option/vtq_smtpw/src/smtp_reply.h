// Reading SMTP replies: a reply is complete when its last line (ended by
// CR LF, or LF) is not a continuation line ("ddd-").
#pragma once

#include <stddef.h>

namespace smtpw {

// True when the text holds a whole reply.
bool reply_complete(const char *text, size_t len);
// The number at the start of a reply (its digits; 0 when none).
int reply_code(const char *text);

}  // namespace smtpw
