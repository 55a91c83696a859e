// The login command's input pieces in process: the Base64 rules of the login
// module, the three reads of standard input with the framings a caller may
// send, and the split of the decoded credential.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "rstauth.h"
#include "vtq_wm_login.h"

namespace {

TEST(WmLoginBase64, DecodesOnlyWholeGroupsOfTheStandardAlphabet) {
    struct Case {
        std::string text;
        int size;  // output buffer
        int ret;
        std::string out;
    } cases[] = {
        {"", 1, 0, ""},
        {"dXNlcjpwYXNz", 13, 9, "user:pass"},
        {"dXNlcjpw", 9, 6, "user:p"},
        {"YQ==", 5, 1, "a"},              // padding ends the text
        {"YWI=", 5, 2, "ab"},
        {"+/+/", 5, 3, "\xfb\xff\xbf"},   // the last two letters of the alphabet
        {"AGFi", 5, 0, ""},               // a decoded NUL ends the text
        {"YWJj", 3, -1, ""},              // three bytes need four with the NUL
        {"YWJj", 4, 3, "abc"},
        {"dXNlcjpwYXN", 13, -1, ""},      // length not a multiple of 4
        {"dXNlcjpw\n", 13, -1, ""},       // a line end is no Base64
        {"dXNl cjpw", 13, -1, ""},
        {"dXNl\ncjp", 13, -1, ""},
        {"dX-lcjpw", 13, -1, ""},         // URL-safe letters are not the standard alphabet
        {"dX_lcjpw", 13, -1, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        std::string buf(static_cast<size_t>(c.size), 'Z');
        int r = vtq_wm_base64_decode(c.text.c_str(), buf.data(), c.size);
        EXPECT_EQ(r, c.ret);
        if (r >= 0) {
            EXPECT_EQ(std::string(buf.c_str()), c.out);
        }
    }
    char out[4];
    EXPECT_EQ(vtq_wm_base64_decode(nullptr, out, 4), -1);
    EXPECT_EQ(vtq_wm_base64_decode("", nullptr, 4), -1);
}

// The three reads over one stream holding `input`.
struct Read {
    int ret;
    std::string cred, addr;
};
Read read_all(const std::string &input) {
    RSTAUTH_INPUT in;
    std::string copy = input;
    FILE *fp = fmemopen(copy.data(), copy.size(), "r");
    Read r{-2, "", ""};
    if (fp == nullptr) return r;
    r.ret = rstauth_read_input(fp, &in);
    std::fclose(fp);
    rstauth_chomp(in.clientipaddr);
    r.cred = in.b64_data;
    r.addr = in.clientipaddr;
    return r;
}

TEST(RstAuthInput, TheDocumentedFramingWorksForEveryLength) {
    const std::string c8 = "dnE6cHcx";  // 8 characters
    const std::string c100(100, 'A');
    const std::string c1016(1016, 'B');
    struct Case {
        std::string name, input, cred, addr;
    } cases[] = {
        {"four digits, no line end", "0008" + c8 + "127.0.0.1", c8, "127.0.0.1"},
        {"four digits, final line end", "0008" + c8 + "127.0.0.1\n", c8, "127.0.0.1"},
        {"four digits over 999", "1016" + c1016 + "10.0.0.1\n", c1016, "10.0.0.1"},
        {"three digits with a line end", "100\n" + c100 + "10.0.0.2", c100, "10.0.0.2"},
        {"one digit with a line end", "8\n" + c8 + "::1\n", c8, "::1"},
        {"IPv6 address with a line end", "0008" + c8 + "fd00::1:2\n", c8, "fd00::1:2"},
        {"zero length", "0000::1", "", "::1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Read r = read_all(c.input);
        EXPECT_EQ(r.ret, 0);
        EXPECT_EQ(r.cred, c.cred);
        EXPECT_EQ(r.addr, c.addr);
    }
}

TEST(RstAuthInput, FramingsOutsideTheDocumentedOneGoWrongVisibly) {
    const std::string c8 = "dnE6cHcx";
    // A line end after the credential is read as the address: the address
    // is then empty and the real one is never read.
    Read r = read_all("0008" + c8 + "\n127.0.0.1\n");
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.addr, "");
    // A length counting a line end keeps the line end in the credential
    // (the Base64 decoding refuses it).
    r = read_all("0009" + c8 + "\n127.0.0.1");
    EXPECT_EQ(r.cred, c8 + "\n");
    // A four-digit length with a line end: the line end is the whole
    // credential and the credential runs into the address.
    r = read_all("0008\n" + c8 + "127.0.0.1");
    EXPECT_EQ(r.cred, "\n");
    EXPECT_EQ(r.addr, c8 + "127.0.0.1");
    // Input that ends early, or a negative length, fails the read.
    EXPECT_EQ(read_all("").ret, RSTAUTH_EXIT_ERROR);
    EXPECT_EQ(read_all("0008" + c8).ret, RSTAUTH_EXIT_ERROR);
    EXPECT_EQ(read_all("-1\n" + c8 + "::1").ret, RSTAUTH_EXIT_ERROR);
    // Only one line end is dropped from the address, and only at its end.
    EXPECT_EQ(read_all("0008" + c8 + "::1\n\n").addr, "::1");
    EXPECT_EQ(read_all("0008" + c8 + std::string(300, '1')).addr, std::string(256, '1'));
}

TEST(RstAuthCredential, SplitAtTheFirstColonWithEitherDomainForm) {
    struct Case {
        std::string text;
        int ret;
        std::string user, password, domain;
    } cases[] = {
        {"alice:secret", 0, "alice", "secret", ""},
        {"alice:a:b:c", 0, "alice", "a:b:c", ""},
        {"alice:", 0, "alice", "", ""},
        {"alice@corp:pw", 0, "alice", "pw", "corp"},
        {"corp\\alice:pw", 0, "alice", "pw", "corp"},
        {"corp\\alice@corp:pw", 10, "", "", ""},
        {"alice", 9, "", "", ""},
        {"pw@x:y", 0, "pw", "y", "x"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        std::string t = c.text;
        char *user, *password, *domain;
        EXPECT_EQ(get_loginuser_password(t.data(), &user, &password, &domain), c.ret);
        if (c.ret != 0) {
            EXPECT_EQ(user, nullptr);
            continue;
        }
        EXPECT_EQ(std::string(user), c.user);
        EXPECT_EQ(std::string(password), c.password);
        EXPECT_EQ(domain == nullptr ? std::string() : std::string(domain), c.domain);
    }
}

// The address check over lists built from configured entries, as the
// command builds them (the program runs one row of each outcome in
// rstauth_test). 12 operation list, 11 reference list, 91 neither, 99 the
// client does not convert.
TEST(RstAuthAddress, EntriesAndClients) {
    struct Case {
        std::vector<std::string> ip, ipro;
        std::string client;
        int result;
    } cases[] = {
        {{"10.1.2.0/24"}, {}, "10.1.2.77", 12},
        {{"10.1.2.0/24"}, {}, "10.1.3.1", 91},
        {{"10.1.2.0/255.255.255.0"}, {}, "10.1.2.5", 12},
        {{"10.1.2.0/255.255.255.0"}, {}, "10.1.3.5", 91},
        {{"10.1.2.0/255.255.0.0"}, {}, "10.1.99.5", 12},
        {{"0.0.0.0"}, {}, "192.0.2.9", 12},             // every IPv4 client
        {{"0.0.0.0/32"}, {}, "192.0.2.9", 12},
        {{"0.0.0.0"}, {}, "fd00::9", 91},               // but no IPv6 client
        {{"fd00:1:2:3::/64"}, {}, "fd00:1:2:3::99", 12},
        {{"fd00:1:2:3::/64"}, {}, "fd00:1:2:4::1", 91},
        {{"fd00:1:2:3::/200"}, {}, "fd00:1:2:3::1", 91},  // a length over 128 keeps all bits
        {{"fd00:1:2:3::/200"}, {}, "fd00:1:2:3::", 12},
        {{"::/0"}, {}, "2001:db8::1", 12},
        {{"::ffff:10.9.8.7"}, {}, "10.9.8.7", 12},      // an entry written mapped is an IPv4 entry
        {{"::ffff:10.9.8.7"}, {}, "::ffff:10.9.8.7", 12},
        {{"::ffff:10.9.8.7"}, {}, "10.9.8.6", 91},
        {{"::FFFF:10.9.8.7"}, {}, "10.9.8.7", 91},      // only the lower-case prefix is taken off
        {{"::FFFF:10.9.8.7"}, {}, "::ffff:10.9.8.7", 12},
        {{"10.4.0.0/16"}, {}, "::ffff:10.4.3.2", 12},   // a mapped client meets the mapped copy
        {{"10.4.0.0/16"}, {}, "::ffff:10.5.3.2", 91},
        {{"10.5.5.5/0"}, {}, "10.5.5.5", 12},           // /0 keeps the full mask
        {{"10.5.5.5/0"}, {}, "10.5.5.6", 91},
        {{"10.5.5.5/0"}, {}, "::ffff:10.5.5.5", 91},    // and has no mapped copy
        {{"10.6.0.0/31"}, {}, "10.6.0.0", 12},
        {{"10.6.0.0/31"}, {}, "10.6.0.1", 91},          // /31: the full mask in the IPv4 list
        {{"10.6.0.0/31"}, {}, "::ffff:10.6.0.1", 12},   // and 127 bits in the mapped copy
        {{"10.6.0.0/31"}, {}, "::ffff:10.6.0.2", 91},
        {{"10.7.0.1/32"}, {}, "10.7.0.1", 12},
        {{"10.7.0.1/32"}, {}, "10.7.0.2", 91},
        {{"10.7.0.1/32"}, {}, "::ffff:10.7.0.1", 91},   // /32 has no mapped copy
        {{"10.7.0.0/255.255.255.0"}, {}, "::ffff:10.7.0.1", 91},  // nor has a dotted mask
        {{"10.1.0.0/16"}, {"10.8.0.0/24"}, "10.8.0.5", 11},
        {{"10.1.0.0/16"}, {"10.8.0.0/24"}, "10.1.5.5", 12},
        {{"10.1.0.0/16"}, {"10.1.5.0/24"}, "10.1.5.5", 12},  // the operation list is asked first
        {{"10.1.0.0/16"}, {"fd00:8::/32"}, "fd00:8:1::1", 11},
        {{"10.1.0.0/16"}, {"10.8.0.0/24"}, "::ffff:10.8.0.9", 11},
        {{"10.1.0.0/16"}, {"10.8.0.0/24"}, "10.9.0.1", 91},
        {{}, {}, "127.0.0.1", 91},
        {{"nonsense", "10.1.0.0/40", "10.1.0.0/1.2.3", "127.0.0.1"}, {}, "127.0.0.1", 12},
        {{"nonsense", "10.1.0.0/40"}, {}, "10.1.0.1", 91},  // bad entries are skipped
        {{"0.0.0.0"}, {}, "999.1.1.1", 99},
        {{"0.0.0.0"}, {}, "fd00::zz", 99},
        {{"0.0.0.0"}, {}, "", 99},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.client + " in " + testing::PrintToString(c.ip) + " / " + testing::PrintToString(c.ipro));
        RSTAUTH_CONFIG cfg;
        cfg.security_check = 1;
        cfg.ope4 = std::make_unique<SECURITY_CLIENT_LIST>();
        cfg.ope6 = std::make_unique<SECURITY6_CLIENT_LIST>();
        cfg.ref4 = std::make_unique<SECURITY_CLIENT_LIST>();
        cfg.ref6 = std::make_unique<SECURITY6_CLIENT_LIST>();
        build_security_lists(c.ip, cfg.ope4.get(), cfg.ope6.get());
        build_security_lists(c.ipro, cfg.ref4.get(), cfg.ref6.get());
        int perm = -1;
        int r = rstauth_check_address(&cfg, c.client.c_str(), &perm);
        int got = r != 0 ? r : (perm == 1 ? 12 : 11);
        EXPECT_EQ(got, c.result);
    }
}

TEST(RstAuthAddress, MasksInNetworkOrder) {
    uint32_t ip, mask;
    ASSERT_EQ(ip_aton("192.168.4.0/22", &ip, &mask), 0);
    EXPECT_EQ(ntohl(mask), 0xfffffc00u);
    EXPECT_EQ(ntohl(ip), 0xc0a80400u);
    ASSERT_EQ(ip_aton("192.168.4.0/0", &ip, &mask), 0);
    EXPECT_EQ(mask, 0xffffffffu);
    ASSERT_EQ(ip_aton("0.0.0.0/24", &ip, &mask), 0);
    EXPECT_EQ(mask, 0u);
    EXPECT_EQ(ip_aton("1.2.3.4/33", &ip, &mask), -1);
    EXPECT_EQ(ip_aton("1.2.3.4/-1", &ip, &mask), -1);
    uint8_t m[16];
    ASSERT_EQ(mask_ntom(13, m, 4), 0);
    EXPECT_EQ(m[0], 0xff);
    EXPECT_EQ(m[1], 0xf8);
    EXPECT_EQ(m[2], 0);
    EXPECT_EQ(mask_ntom(33, m, 4), -1);
    EXPECT_EQ(mask_ntom(129, m, 16), -1);
    std::string mapped;
    ASSERT_EQ(ip4_to_ip6("10.0.0.0/31", &mapped), 0);
    EXPECT_EQ(mapped, "::ffff:10.0.0.0/127");
    ASSERT_EQ(ip4_to_ip6("10.0.0.1", &mapped), 0);
    EXPECT_EQ(mapped, "::ffff:10.0.0.1");
    EXPECT_EQ(ip4_to_ip6("10.0.0.1/32", &mapped), -1);
}

TEST(RstAuthDebug, ValuesOverTheirFieldsAreRefused) {
    auto run = [](std::vector<std::string> args) {
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        RSTAUTH_INPUT in;
        return rstauth_debug_input(static_cast<int>(args.size()), argv.data(), &in);
    };
    EXPECT_EQ(run({"vtqrstauth", "--gdb", "8", "dnE6cHcx", "127.0.0.1"}), 0);
    EXPECT_EQ(run({"vtqrstauth", "--gdb", "0008", "dnE6cHcx", std::string(256, '1')}), 0);
    EXPECT_EQ(run({"vtqrstauth", "--gdb", "00008", "dnE6cHcx", "127.0.0.1"}), RSTAUTH_EXIT_ERROR);
    EXPECT_EQ(run({"vtqrstauth", "--gdb", "7", "dnE6cHcx", "127.0.0.1"}), RSTAUTH_EXIT_ERROR);
    EXPECT_EQ(run({"vtqrstauth", "--gdb", "8", "dnE6cHcx", std::string(257, '1')}), RSTAUTH_EXIT_ERROR);
    EXPECT_EQ(run({"vtqrstauth", "--gdb", "8", "dnE6cHcx"}), RSTAUTH_EXIT_ERROR);
}

}  // namespace
