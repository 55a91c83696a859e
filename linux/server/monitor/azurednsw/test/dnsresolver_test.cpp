// The DNS client's name encoding, name lengths and answer parsing on bytes
// of the test's own (no socket).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "dnsresolver.h"

// The one-shot frame linked for ResWait wants its two hooks.
extern "C" int ReadConfig(void) { return 0; }
extern "C" int SetEnv(void) { return 0; }

namespace {

// The literals are split because a hex escape takes every hex digit after it: "\x01" "a" in one
// piece would be the single byte 0x1a.
TEST(DnsResolver, NameEncoding) {
    struct Case {
        std::string name;
        int ret;
        std::string zname;
    } cases[] = {
        {"www.zone.example", 0, std::string("\x03" "www" "\x04" "zone" "\x07" "example", 17)},
        {"www.zone.example.", 0, std::string("\x03" "www" "\x04" "zone" "\x07" "example", 17)},
        {"a", 0, std::string("\x01" "a", 2)},
        {std::string(63, 'l') + ".x", 0, std::string(1, '\x3f') + std::string(63, 'l') + "\x01" "x"},
        {std::string(64, 'l') + ".x", 1, ""},
        {"", 1, ""},
        {".x", 1, ""},
        {"a..b", 1, ""},
        {std::string(254, 'a'), 1, ""},
    };
    for (const auto &c : cases) {
        char z[DNS_RESOLVER_ZNAME_SIZE];
        // The non-zero fill makes the check of z[len] prove that makeZname wrote the closing zero,
        // which len does not count.
        std::memset(z, 0x55, sizeof z);
        int len = -1;
        EXPECT_EQ(makeZname(c.name.c_str(), z, sizeof z, &len), c.ret) << c.name;
        if (c.ret == 0) {
            EXPECT_EQ(std::string(z, static_cast<size_t>(len)), c.zname) << c.name;
            EXPECT_EQ(z[len], '\0');
        }
    }
}

TEST(DnsResolver, NameFieldLength) {
    struct Case {
        std::string bytes;
        // Bytes the name takes, with its closing zero or two-byte pointer: 1 + 3 + 2 = 6 for a
        // label and a pointer. 0 when the bytes end before the name does.
        int len;
    } cases[] = {
        {std::string("\x03" "www" "\x00", 5), 5},
        {std::string("\xc0\x0c", 2), 2},
        {std::string("\x03" "www" "\xc0\x0c", 6), 6},
        {std::string("\xc0", 1), 0},
        {std::string("\x05" "ab", 3), 0},
        {std::string("\x03" "www", 4), 0},
        {std::string(), 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(getNameFieldLength(reinterpret_cast<const unsigned char *>(c.bytes.data()), c.bytes.size()), c.len);
}

void put16(std::string &s, unsigned v) {
    s += static_cast<char>((v >> 8) & 0xff);
    s += static_cast<char>(v & 0xff);
}

class Answer : public ::testing::Test {
protected:
    // A failed ASSERT here keeps the test body from running on a half-built query.
    void SetUp() override {
        std::memset(&info_, 0, sizeof info_);
        ASSERT_EQ(createDnsQueryPacketInfo(&info_, "www.zone.example"), 0);
        ASSERT_EQ(createDnsPacket(&info_), 0);
    }
    // Header (QR, id 0, one question, `an` answers) and the echoed question.
    static std::string head(unsigned an, unsigned flags = 0x8400) {
        std::string r;
        put16(r, 0);
        put16(r, flags);
        put16(r, 1);
        put16(r, an);
        put16(r, 0);
        put16(r, 0);
        // 22 bytes: 18 of name with its closing zero, then type 1 and class 1. The length is given
        // because the literal holds zeros.
        r += std::string("\x03" "WWW" "\x04" "zone" "\x07" "example" "\x00\x00\x01\x00\x01", 22);
        return r;
    }
    static std::string record(const std::string &name, unsigned type, const std::string &data) {
        std::string r = name;
        put16(r, type);
        put16(r, 1);
        // The time to live is 32 bits wide: upper half 0, lower half 60.
        put16(r, 0);
        put16(r, 60);
        put16(r, static_cast<unsigned>(data.size()));
        return r + data;
    }
    // Tells the stages apart: -1 when the header or reply code is refused, otherwise the answer
    // parser's own result. The bytes must fit recvBuffer.
    int parse(const std::string &bytes) {
        // Cases share info_, so bytes of a longer earlier answer must not remain behind a shorter
        // one.
        std::memset(info_.recvBuffer, 0, sizeof info_.recvBuffer);
        std::memcpy(info_.recvBuffer, bytes.data(), bytes.size());
        info_.recvSize = static_cast<unsigned>(bytes.size());
        if (checkResponse(&info_) != 0 || getReplyCode(&info_) != 0) return -1;
        return getIPAddressFromResponse(&info_);
    }
    DNS_RESOLVER_PACKET_INFO info_;
};

TEST_F(Answer, Cases) {
    // The two top bits mark a compression pointer; the rest is offset 12, where the question name
    // starts right after the header.
    const std::string ptr("\xc0\x0c", 2);
    const std::string addr("\x0a\x00\x00\x05", 4);
    EXPECT_EQ(parse(head(1) + record(ptr, 1, addr)), 0);
    EXPECT_STREQ(info_.ipaddress, "10.0.0.5");
    EXPECT_EQ(parse(head(2) + record(ptr, 5, std::string("\x01" "a" "\xc0\x0c", 4)) +
                    record(std::string("\x01" "a" "\xc0\x0c", 4), 1, std::string("\x01\x02\x03\x04", 4))),
              0)
        << "CNAME passed over; the question name echoed in other case";
    EXPECT_STREQ(info_.ipaddress, "1.2.3.4");

    std::string good = head(1) + record(ptr, 1, addr);
    EXPECT_EQ(parse(good.substr(0, good.size() - 1)), 1) << "truncated data";
    EXPECT_EQ(parse(head(2) + record(ptr, 5, std::string("\x01" "a" "\xc0\x0c", 4))), 1)
        << "an answer count past the end";
    EXPECT_EQ(parse(head(1) + record(ptr, 16, std::string(16, 'x'))), 1) << "no A answer";
    // The length field says 2 and matches the data, so unlike the truncated case the record itself
    // is complete.
    EXPECT_EQ(parse(head(1) + record(ptr, 1, "ab")), 1) << "A data shorter than 4";
    EXPECT_EQ(parse(head(1, 0x0400) + record(ptr, 1, addr)), -1) << "QR clear";
    EXPECT_EQ(parse(head(1, 0x8403) + record(ptr, 1, addr)), -1) << "name error";
    std::string wrong_id = good;
    wrong_id[1] = 9;
    EXPECT_EQ(parse(wrong_id), -1);
    std::string wrong_type = good;
    // Offset 31: 12 header bytes, 18 name bytes, then the low byte of the question type.
    wrong_type[12 + 18 + 1] = 28;  // the question asks AAAA
    EXPECT_EQ(parse(wrong_type), 1);
    // 20 bytes leave 8 of the question, which ends inside the label "zone".
    EXPECT_EQ(parse(head(1).substr(0, 20)), 1) << "question cut";
}

}  // namespace
