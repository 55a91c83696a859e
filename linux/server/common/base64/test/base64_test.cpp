// Base64 encoding and decoding: the vectors of RFC 4648 in every mode, the byte run of
// mode 2 with its inner NUL bytes, and the output length of a long input.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base64.h"

namespace {

TEST(Base64, Encodings) {
    struct Case {
        const char *in;
        int mode;
        const char *out;
    } cases[] = {
        {"", 0, ""},           {"a", 0, "YQ=="},         {"ab", 0, "YWI="},    {"abc", 0, "YWJj"},
        {"a", 1, "YQ"},        {"ab", 1, "YWI"},         {"abc", 1, "YWJj"},   {"alice", 0, "YWxpY2U="},
        {"\xff\xfe", 0, "//4="}, {"\xfb\xff", 1, "+/8"},
        // RFC 4648, section 10
        {"f", 0, "Zg=="},      {"fo", 0, "Zm8="},        {"foo", 0, "Zm9v"},   {"foob", 0, "Zm9vYg=="},
        {"fooba", 0, "Zm9vYmE="}, {"foobar", 0, "Zm9vYmFy"}, {"fooba", 1, "Zm9vYmE"},
    };
    for (auto &c : cases) {
        char out[64];
        memset(out, 'X', sizeof out);
        EXPECT_EQ(base64en(c.in, out, c.mode), 0);
        EXPECT_STREQ(out, c.out) << c.in << " mode " << c.mode;
    }
    std::string u(255, 'u');
    char out[344];
    base64en(u.c_str(), out, BASE64_PAD);
    EXPECT_EQ(std::strlen(out), 340u);
}

TEST(Base64, ByteRunWithInnerNulBytes) {
    // NUL, a letter, NUL, a letter, then zeros: exactly those four bytes.
    const char run[] = {'\0', 'u', '\0', 'p', '\0', '\0', '\0'};
    char out[16];
    EXPECT_EQ(base64en(run, out, BASE64_RUN), 0);
    EXPECT_STREQ(out, "AHUAcA==");
    // The PLAIN form: NUL, user, NUL, password.
    const char plain[] = "\0alice\0s3cret\0";  // the literal adds the closing second NUL
    char out2[32];
    base64en(plain, out2, BASE64_RUN);
    EXPECT_STREQ(out2, "AGFsaWNlAHMzY3JldA==");
    // Text without inner NUL bytes encodes as in mode 0.
    const char text[] = "abc\0";
    base64en(text, out2, BASE64_RUN);
    EXPECT_STREQ(out2, "YWJj");
}

TEST(Base64, Decodings) {
    struct Case {
        const char *in;
        std::string out;  // the bytes up to and with the final NUL
    } cases[] = {
        {"", std::string("\0", 1)},
        {"YWJj", std::string("abc\0", 4)},
        {"YWJj\r\n", std::string("abc\0\0", 5)},  // CR LF count as zero bits: a NUL ends the text
        {"YQ==", std::string("a\0\0\0", 4)},       // padding yields NUL bytes
        {"YWI=", std::string("ab\0\0", 4)},
        {"Zm9vYmFy", std::string("foobar\0", 7)},
        {"Zm9vYg==", std::string("foob\0\0\0", 7)},
        {"+/8=", std::string("\xfb\xff\0\0", 4)},
        {"YQ", std::string("a\0", 2)},              // unfinished group, zero bits in the partial byte
        {"YWI", std::string("ab\0", 3)},
        {"YR", std::string("a\x10\0", 3)},          // a partial byte with bits set is kept
        {"AHUAcA==", std::string("\0u\0p\0\0\0", 7)},
        {"PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+",
         std::string("<1896.697170952@postoffice.reston.mci.net>\0", 43)},
    };
    for (auto &c : cases) {
        char out[64];
        memset(out, 'X', sizeof out);
        EXPECT_EQ(base64de(c.in, out), 0);
        EXPECT_EQ(std::string(out, c.out.size()), c.out) << c.in;
    }
}

TEST(Base64, RoundTrip) {
    std::string text;
    for (int i = 1; i < 256; ++i) text.push_back(static_cast<char>(i));
    for (size_t n = 0; n <= text.size(); n += 7) {
        std::string t = text.substr(0, n);
        std::string enc(4 * (n / 3 + 1) + 1, '\0'), dec(3 * (enc.size() / 4 + 1) + 1, 'X');
        base64en(t.c_str(), enc.data(), BASE64_PAD);
        base64de(enc.c_str(), dec.data());
        EXPECT_EQ(std::string(dec.c_str()), t) << n;
    }
}

}  // namespace
