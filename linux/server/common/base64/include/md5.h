// MD5 (RFC 1321) and HMAC-MD5 (RFC 2104), library cmnb64: the alert mail
// program's CRAM-MD5 answer.
//
// Contract:
// - MD5Init, MD5Update, MD5Final give the digest of RFC 1321 for any input
//   length and any split of the input into MD5Update calls (bytes that do
//   not fill a 64-byte block wait in the context's buffer). MD5Final writes
//   the 16-byte digest and clears the context.
// - MD5Transform, Encode, Decode, MD5_memcpy and MD5_memset are the inner
//   routines (one block; little-endian words to bytes and back).
// - MD5_CNV(digest, len, out) writes each of the len bytes as two lower-case
//   hexadecimal digits and a final NUL (out holds 2 * len + 1).
// - hmac_md5(text, text_len, key, key_len, out) writes HMAC-MD5 with block
//   size 64 (a key longer than 64 bytes is replaced by its digest) as 32
//   lower-case hexadecimal digits and a NUL into out (33 bytes).
// No state between calls; nothing is logged.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint32_t state[4];       // A, B, C, D
    uint32_t count[2];       // message length in bits, low word first
    unsigned char buffer[64];  // input not yet processed
} MD5_CTX;

void MD5Init(MD5_CTX *context);
void MD5Update(MD5_CTX *context, const unsigned char *input, unsigned int input_len);
void MD5Final(unsigned char digest[16], MD5_CTX *context);
void MD5Transform(uint32_t state[4], const unsigned char block[64]);
void Encode(unsigned char *output, const uint32_t *input, unsigned int len);
void Decode(uint32_t *output, const unsigned char *input, unsigned int len);
void MD5_memcpy(unsigned char *output, const unsigned char *input, unsigned int len);
void MD5_memset(unsigned char *output, int value, unsigned int len);
void MD5_CNV(const unsigned char *digest, int len, char *out);
void hmac_md5(const unsigned char *text, int text_len, const unsigned char *key, int key_len, char *out);

#ifdef __cplusplus
}
#endif
