// MD5 and HMAC-MD5 (see md5.h), after the reference code of RFC 1321.
#include "md5.h"

#include <cstring>

namespace {

// The first padding byte is 0x80 and the rest are zero. MD5Final takes at most 64 of them, when 56
// bytes are waiting.
constexpr unsigned char kPadding[64] = {0x80};

// n must lie between 1 and 31, since a shift by 32 is undefined. The steps below use 4 to 23.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
// Bitwise choice: where a bit of x is set the result takes y's bit, elsewhere z's. G chooses in
// the same way with z as the selector.
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); }
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return (x & z) | (y & ~z); }
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

// One MD5 step. It changes only a, with sums wrapping modulo 2^32. The round function is a
// template argument, so each round gets its own instance without a run-time choice.
template <uint32_t (*Fn)(uint32_t, uint32_t, uint32_t)>
inline void step(uint32_t &a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, int s, uint32_t ac) {
    a += Fn(b, c, d) + x + ac;
    a = rotl(a, s) + b;
}

}  // namespace

extern "C" {

void MD5Init(MD5_CTX *context) {
    context->count[0] = context->count[1] = 0;
    // Written out low byte first, the four words read 01 23 45 67 89 ab cd ef and then the same
    // bytes backwards.
    context->state[0] = 0x67452301;
    context->state[1] = 0xefcdab89;
    context->state[2] = 0x98badcfe;
    context->state[3] = 0x10325476;
}

void MD5Update(MD5_CTX *context, const unsigned char *input, unsigned int input_len) {
    // The count is in bits, so dividing by 8 and keeping six bits gives the number of bytes
    // waiting in the buffer, 0 to 63. It must be read before the count is raised.
    unsigned int index = (context->count[0] >> 3) & 0x3F;
    uint32_t bits = static_cast<uint32_t>(input_len) << 3;
    // An unsigned sum smaller than what was added has wrapped, so one is carried into the high
    // word.
    if ((context->count[0] += bits) < bits) context->count[1]++;
    // These are the three bits that the shift by 3 pushed out of the low word. An input of
    // 0x20000000 bytes adds 0 to the low word and 1 here.
    context->count[1] += static_cast<uint32_t>(input_len) >> 29;
    unsigned int part_len = 64 - index;
    unsigned int i = 0;
    // With 40 bytes waiting and 60 arriving, 24 complete the block, the loop below finds no
    // further whole block, and 36 bytes remain for the buffer.
    if (input_len >= part_len) {
        MD5_memcpy(&context->buffer[index], input, part_len);
        MD5Transform(context->state, context->buffer);
        // Further whole blocks are hashed straight from the input without passing through the
        // buffer.
        for (i = part_len; i + 63 < input_len; i += 64) MD5Transform(context->state, &input[i]);
        // The buffered block is used up, so the remainder goes to the front of the buffer.
        index = 0;
    }
    // Fewer bytes remain than the buffer has room for, so it never stays full between calls.
    MD5_memcpy(&context->buffer[index], &input[i], input_len - i);
}

void MD5Final(unsigned char digest[16], MD5_CTX *context) {
    unsigned char bits[8];
    // The length must be saved before the padding, because MD5Update counts the padding bytes too.
    Encode(bits, context->count, 8);
    unsigned int index = (context->count[0] >> 3) & 0x3f;
    // Pads to 56 bytes modulo 64 with at least one byte, leaving room for the length: 55 waiting
    // bytes take 1, 56 take 64.
    unsigned int pad_len = index < 56 ? 56 - index : 120 - index;
    MD5Update(context, kPadding, pad_len);
    // These 8 bytes fill the block exactly, which makes MD5Update run the last transform. Only
    // then is the state ready to be written as the digest.
    MD5Update(context, bits, 8);
    Encode(digest, context->state, 16);
    // The starting state is wiped as well, so the context needs MD5Init before it can be used
    // again.
    MD5_memset(reinterpret_cast<unsigned char *>(context), 0, sizeof *context);
}

void MD5Transform(uint32_t state[4], const unsigned char block[64]) {
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], x[16];
    Decode(x, block, 64);
    // round 1
    step<F>(a, b, c, d, x[0], 7, 0xd76aa478);   step<F>(d, a, b, c, x[1], 12, 0xe8c7b756);
    // The values stay in place while the argument order turns, so the steps update a, d, c, b in
    // cycle. Round 1 takes the message words in order.
    step<F>(c, d, a, b, x[2], 17, 0x242070db);  step<F>(b, c, d, a, x[3], 22, 0xc1bdceee);
    step<F>(a, b, c, d, x[4], 7, 0xf57c0faf);   step<F>(d, a, b, c, x[5], 12, 0x4787c62a);
    step<F>(c, d, a, b, x[6], 17, 0xa8304613);  step<F>(b, c, d, a, x[7], 22, 0xfd469501);
    step<F>(a, b, c, d, x[8], 7, 0x698098d8);   step<F>(d, a, b, c, x[9], 12, 0x8b44f7af);
    step<F>(c, d, a, b, x[10], 17, 0xffff5bb1); step<F>(b, c, d, a, x[11], 22, 0x895cd7be);
    step<F>(a, b, c, d, x[12], 7, 0x6b901122);  step<F>(d, a, b, c, x[13], 12, 0xfd987193);
    step<F>(c, d, a, b, x[14], 17, 0xa679438e); step<F>(b, c, d, a, x[15], 22, 0x49b40821);
    // round 2
    step<G>(a, b, c, d, x[1], 5, 0xf61e2562);   step<G>(d, a, b, c, x[6], 9, 0xc040b340);
    // Round 2 starts at word 1 and moves on by 5 modulo 16: 1, 6, 11, 0 and so on.
    step<G>(c, d, a, b, x[11], 14, 0x265e5a51); step<G>(b, c, d, a, x[0], 20, 0xe9b6c7aa);
    step<G>(a, b, c, d, x[5], 5, 0xd62f105d);   step<G>(d, a, b, c, x[10], 9, 0x02441453);
    step<G>(c, d, a, b, x[15], 14, 0xd8a1e681); step<G>(b, c, d, a, x[4], 20, 0xe7d3fbc8);
    step<G>(a, b, c, d, x[9], 5, 0x21e1cde6);   step<G>(d, a, b, c, x[14], 9, 0xc33707d6);
    step<G>(c, d, a, b, x[3], 14, 0xf4d50d87);  step<G>(b, c, d, a, x[8], 20, 0x455a14ed);
    step<G>(a, b, c, d, x[13], 5, 0xa9e3e905);  step<G>(d, a, b, c, x[2], 9, 0xfcefa3f8);
    step<G>(c, d, a, b, x[7], 14, 0x676f02d9);  step<G>(b, c, d, a, x[12], 20, 0x8d2a4c8a);
    // round 3
    step<H>(a, b, c, d, x[5], 4, 0xfffa3942);   step<H>(d, a, b, c, x[8], 11, 0x8771f681);
    // Round 3 starts at word 5 and moves on by 3 modulo 16.
    step<H>(c, d, a, b, x[11], 16, 0x6d9d6122); step<H>(b, c, d, a, x[14], 23, 0xfde5380c);
    step<H>(a, b, c, d, x[1], 4, 0xa4beea44);   step<H>(d, a, b, c, x[4], 11, 0x4bdecfa9);
    step<H>(c, d, a, b, x[7], 16, 0xf6bb4b60);  step<H>(b, c, d, a, x[10], 23, 0xbebfbc70);
    step<H>(a, b, c, d, x[13], 4, 0x289b7ec6);  step<H>(d, a, b, c, x[0], 11, 0xeaa127fa);
    step<H>(c, d, a, b, x[3], 16, 0xd4ef3085);  step<H>(b, c, d, a, x[6], 23, 0x04881d05);
    step<H>(a, b, c, d, x[9], 4, 0xd9d4d039);   step<H>(d, a, b, c, x[12], 11, 0xe6db99e5);
    step<H>(c, d, a, b, x[15], 16, 0x1fa27cf8); step<H>(b, c, d, a, x[2], 23, 0xc4ac5665);
    // round 4
    step<I>(a, b, c, d, x[0], 6, 0xf4292244);   step<I>(d, a, b, c, x[7], 10, 0x432aff97);
    // Round 4 starts at word 0 and moves on by 7 modulo 16: 0, 7, 14, 5.
    step<I>(c, d, a, b, x[14], 15, 0xab9423a7); step<I>(b, c, d, a, x[5], 21, 0xfc93a039);
    step<I>(a, b, c, d, x[12], 6, 0x655b59c3);  step<I>(d, a, b, c, x[3], 10, 0x8f0ccc92);
    step<I>(c, d, a, b, x[10], 15, 0xffeff47d); step<I>(b, c, d, a, x[1], 21, 0x85845dd1);
    step<I>(a, b, c, d, x[8], 6, 0x6fa87e4f);   step<I>(d, a, b, c, x[15], 10, 0xfe2ce6e0);
    step<I>(c, d, a, b, x[6], 15, 0xa3014314);  step<I>(b, c, d, a, x[13], 21, 0x4e0811a1);
    step<I>(a, b, c, d, x[4], 6, 0xf7537e82);   step<I>(d, a, b, c, x[11], 10, 0xbd3af235);
    step<I>(c, d, a, b, x[2], 15, 0x2ad7d2bb);  step<I>(b, c, d, a, x[9], 21, 0xeb86d391);
    // The result is added to the state from before the block, which chains the blocks together.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    MD5_memset(reinterpret_cast<unsigned char *>(x), 0, sizeof x);
}

// len counts bytes and must be a multiple of 4. Shifting instead of copying memory gives the same
// bytes on any host byte order.
void Encode(unsigned char *output, const uint32_t *input, unsigned int len) {
    for (unsigned int i = 0, j = 0; j < len; ++i, j += 4) {
        output[j] = static_cast<unsigned char>(input[i] & 0xff);
        output[j + 1] = static_cast<unsigned char>((input[i] >> 8) & 0xff);
        output[j + 2] = static_cast<unsigned char>((input[i] >> 16) & 0xff);
        output[j + 3] = static_cast<unsigned char>((input[i] >> 24) & 0xff);
    }
}

// The inverse of Encode, with len again in bytes. Each byte is widened before its shift, since a
// plain byte would become a signed int and could overflow at 24 bits.
void Decode(uint32_t *output, const unsigned char *input, unsigned int len) {
    for (unsigned int i = 0, j = 0; j < len; ++i, j += 4)
        output[i] = static_cast<uint32_t>(input[j]) | static_cast<uint32_t>(input[j + 1]) << 8 |
                    static_cast<uint32_t>(input[j + 2]) << 16 | static_cast<uint32_t>(input[j + 3]) << 24;
}

void MD5_memcpy(unsigned char *output, const unsigned char *input, unsigned int len) {
    // memcpy requires valid pointers even for a length of zero, so an empty copy does not reach
    // it.
    if (len > 0) std::memcpy(output, input, len);
}

void MD5_memset(unsigned char *output, int value, unsigned int len) {
    if (len > 0) std::memset(output, value, len);
}

void MD5_CNV(const unsigned char *digest, int len, char *out) {
    static const char hex[] = "0123456789abcdef";
    int o = 0;
    for (int i = 0; i < len; ++i) {
        out[o++] = hex[digest[i] >> 4];
        out[o++] = hex[digest[i] & 15];
    }
    out[o] = '\0';
}

void hmac_md5(const unsigned char *text, int text_len, const unsigned char *key, int key_len, char *out) {
    unsigned char tk[16];
    if (key_len > 64) {
        MD5_CTX c;
        MD5Init(&c);
        MD5Update(&c, key, static_cast<unsigned int>(key_len));
        MD5Final(tk, &c);
        // From here on the digest is the key. tk must therefore live as long as key is read.
        key = tk;
        key_len = 16;
    }
    // The zero fill extends a shorter key to the block size. Only the first 64 bytes of each array
    // are hashed.
    unsigned char ipad[65] = {0}, opad[65] = {0};
    if (key_len > 0) {
        MD5_memcpy(ipad, key, static_cast<unsigned int>(key_len));
        MD5_memcpy(opad, key, static_cast<unsigned int>(key_len));
    }
    // The loop covers the whole block, so the zero bytes after a short key become 0x36 and 0x5c.
    for (int i = 0; i < 64; ++i) {
        ipad[i] ^= 0x36;
        opad[i] ^= 0x5c;
    }
    unsigned char inner[16], digest[16];
    MD5_CTX c;
    MD5Init(&c);
    MD5Update(&c, ipad, 64);
    // A length of zero or less is hashed as an empty text.
    if (text_len > 0) MD5Update(&c, text, static_cast<unsigned int>(text_len));
    MD5Final(inner, &c);
    // MD5Final has cleared the context, so the outer hash must start with MD5Init again.
    MD5Init(&c);
    MD5Update(&c, opad, 64);
    MD5Update(&c, inner, 16);
    MD5Final(digest, &c);
    MD5_CNV(digest, 16, out);
    // the key material leaves no copy on the stack
    MD5_memset(ipad, 0, sizeof ipad);
    MD5_memset(opad, 0, sizeof opad);
    MD5_memset(tk, 0, sizeof tk);
}

}  // extern "C"
