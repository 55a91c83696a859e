// MD5 on the vectors of RFC 1321 (whole and split in every way into two
// updates, and across block edges), HMAC-MD5 on those of RFC 2104 and with
// a key longer than a block.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "md5.h"

namespace {

// Hashes the text in a single update. The split tests use it as their reference, and the vector
// test ties it to published digests.
std::string md5_hex(const std::string &text) {
    MD5_CTX c;
    MD5Init(&c);
    MD5Update(&c, reinterpret_cast<const unsigned char *>(text.data()), static_cast<unsigned>(text.size()));
    unsigned char d[16];
    MD5Final(d, &c);
    char hex[33];
    MD5_CNV(d, 16, hex);
    return hex;
}

// Shared by the vector test and the split test. The 62-byte text needs a second block for its
// padding, and the 80-byte one fills a block and leaves 16 bytes over.
const struct {
    const char *text, *digest;
} kRfc1321[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(Md5, Rfc1321Vectors) {
    for (const auto &v : kRfc1321) EXPECT_EQ(md5_hex(v.text), v.digest) << '"' << v.text << '"';
}

TEST(Md5, AnySplitGivesTheSameDigest) {
    for (const auto &v : kRfc1321) {
        const std::string t = v.text;
        // Both ends are included, so an empty first update and an empty second one are tried too.
        // For the 80-byte text, the cut at 64 leaves the buffer empty between the calls.
        for (size_t cut = 0; cut <= t.size(); ++cut) {
            MD5_CTX c;
            MD5Init(&c);
            MD5Update(&c, reinterpret_cast<const unsigned char *>(t.data()), static_cast<unsigned>(cut));
            MD5Update(&c, reinterpret_cast<const unsigned char *>(t.data() + cut), static_cast<unsigned>(t.size() - cut));
            unsigned char d[16];
            MD5Final(d, &c);
            char hex[33];
            MD5_CNV(d, 16, hex);
            EXPECT_STREQ(hex, v.digest) << "cut at " << cut;
        }
    }
    // 40 + 60 bytes equal the 100 bytes at once; lengths 55 to 64 (the padding
    // takes a second block from 56 on) equal byte-at-a-time feeding
    const std::string hundred(100, 'q');
    // The second update has to complete a partly filled buffer: 24 of its 60 bytes close the block
    // and 36 wait for MD5Final.
    MD5_CTX c;
    MD5Init(&c);
    MD5Update(&c, reinterpret_cast<const unsigned char *>(hundred.data()), 40);
    MD5Update(&c, reinterpret_cast<const unsigned char *>(hundred.data() + 40), 60);
    unsigned char d[16];
    MD5Final(d, &c);
    char hex[33];
    MD5_CNV(d, 16, hex);
    EXPECT_EQ(hex, md5_hex(hundred));
    // Fixed digests at the block edge: 56 and 63 bytes push the length into a second block, while
    // 64 bytes leave the buffer empty, so the second block is padding and length alone.
    EXPECT_EQ(md5_hex(std::string(56, 'a')), "3b0c8ac703f828b04c6c197006d17218");
    EXPECT_EQ(md5_hex(std::string(63, 'a')), "b06521f39153d618550606be297466d5");
    EXPECT_EQ(md5_hex(std::string(64, 'a')), "014842d480b571495a4a0363793f7367");
    // 55 is the longest text whose padding and length still fit in one block.
    for (size_t n = 55; n <= 64; ++n) {
        std::string t(n, 'z');
        MD5_CTX b;
        MD5Init(&b);
        // Feeding single bytes moves the buffer index through each position. At n = 64 the last
        // byte triggers the transform.
        for (char ch : t) MD5Update(&b, reinterpret_cast<const unsigned char *>(&ch), 1);
        MD5Final(d, &b);
        MD5_CNV(d, 16, hex);
        EXPECT_EQ(hex, md5_hex(t)) << n;
    }
}

TEST(Md5, FinalClearsTheContext) {
    MD5_CTX c;
    MD5Init(&c);
    MD5Update(&c, reinterpret_cast<const unsigned char *>("abc"), 3);
    unsigned char d[16];
    MD5Final(d, &c);
    // The comparison covers the whole structure, so state, count and buffer must all be zero, not
    // just the buffered input.
    MD5_CTX zero;
    std::memset(&zero, 0, sizeof zero);
    EXPECT_EQ(std::memcmp(&c, &zero, sizeof c), 0);
}

// The keys cover the shorter and longer paths of hmac_md5: 4 and 16 bytes are extended with zeros,
// 80 bytes are hashed to 16 first.
TEST(HmacMd5, Rfc2104Vectors) {
    struct Case {
        std::string key, text, digest;
    } cases[] = {
        {std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
        {"Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
        {std::string(16, '\xaa'), std::string(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6"},
        // RFC 2202: a key longer than the block is hashed first
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
        // the CRAM-MD5 example of RFC 2195
        {"tanstaaftanstaaf", "<1896.697170952@postoffice.reston.mci.net>", "b913a602c7eda7a495b4e6e7334d3890"},
    };
    for (auto &c : cases) {
        char out[33];
        std::memset(out, 'X', sizeof out);
        // Lengths are passed explicitly, as neither text nor key is read as a NUL-terminated
        // string.
        hmac_md5(reinterpret_cast<const unsigned char *>(c.text.data()), static_cast<int>(c.text.size()),
                 reinterpret_cast<const unsigned char *>(c.key.data()), static_cast<int>(c.key.size()), out);
        // The array was filled with 'X', so a length of 32 shows that hmac_md5 wrote the final NUL
        // itself.
        EXPECT_EQ(std::strlen(out), 32u);
        EXPECT_EQ(out, c.digest) << c.text;
    }
    // a key of exactly 64 bytes is used as it is: it differs from its digest as key
    const std::string k64(64, 'k'), text = "t";
    // The two keys lie on either side of the limit: 64 bytes go into the pads directly, 65 are
    // replaced by their digest.
    char a[33], b[33];
    hmac_md5(reinterpret_cast<const unsigned char *>(text.data()), 1, reinterpret_cast<const unsigned char *>(k64.data()),
             64, a);
    const std::string k65(65, 'k');
    hmac_md5(reinterpret_cast<const unsigned char *>(text.data()), 1, reinterpret_cast<const unsigned char *>(k65.data()),
             65, b);
    // Only a difference is checked here, not a known value for either key.
    EXPECT_STRNE(a, b);
}

}  // namespace
