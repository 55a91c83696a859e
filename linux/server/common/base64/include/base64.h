// Base64 encoding and decoding (library cmnb64), shared by the application
// monitor agents' frame (vtqcommon) and the alert mail program; MD5 and
// HMAC-MD5 of the same library are in md5.h.
//
// Contract:
// - base64en(in, out, mode) writes the encoding of the input in the
//   alphabet of RFC 4648 ("A"-"Z", "a"-"z", "0"-"9", "+", "/"), never with
//   line breaks, NUL-terminated, into out, and answers 0. Each group of
//   three input bytes gives four characters, high bits first; a last group
//   of one or two bytes is completed with zero bits.
//     mode 0 (BASE64_PAD): the input is a NUL-terminated text; the output
//       is padded with "=" to a multiple of four characters.
//     mode 2 (BASE64_RUN): the input is a byte run that may hold single NUL
//       bytes and ends at the first NUL byte that another NUL byte follows
//       (so the input must end with two NUL bytes); padded as mode 0.
//     any other value (BASE64_NOPAD is 1): as mode 0 without the padding.
// - out must hold 4 characters for every started group of three input
//   bytes, plus one. An empty input gives the empty string.
// - base64de(in, out) decodes the whole NUL-terminated text in, four
//   characters giving three bytes, and NUL-terminates out; answers 0.
//   A character outside the alphabet ("=", CR and LF included) counts as
//   the value 0, so padding yields NUL bytes that end the decoded text for a
//   caller that reads it as text. When the text ends inside a group, the
//   bytes whose bits are complete are written, and a last partial byte only
//   when its bits are not all zero. out must hold 3 bytes for every started
//   group of four characters, plus one.
// - No state: safe on any thread.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

enum {
    BASE64_PAD = 0,
    BASE64_NOPAD = 1,
    BASE64_RUN = 2,
};

int base64en(const char *in, char *out, int mode);
int base64de(const char *in, char *out);

#ifdef __cplusplus
}
#endif
