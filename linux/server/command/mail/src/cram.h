// The CRAM-MD5 challenge of the mail program's SMTP client (library
// mailcram, linked by vtqmail and the fuzz target cram_challenge_fuzz).
#pragma once

#include <cstddef>
#include <string>

// The challenge of a "334" reply text: the Base64 after the code and its
// blank, decoded up to its first NUL byte (the answer's HMAC is taken over
// that text). *decoded gets its length; true with *challenge set when it is
// at most 511 bytes, false (nothing set) for a longer one.
bool cram_challenge(const std::string &reply, std::string *challenge, size_t *decoded);
