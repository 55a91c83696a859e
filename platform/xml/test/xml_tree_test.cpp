// Key-path syntax and integer text: the two small parsers every read goes through.
#include <gtest/gtest.h>

#include <cstdint>

#include "vtqxml.h"
#include "xml_tree.h"

using vtq::xml::parse_int;
using vtq::xml::parse_path;
using vtq::xml::Step;

TEST(KeyPath, StepsAndSelectors) {
    std::vector<Step> s;
    ASSERT_EQ(parse_path("/root/group@g1/resource@fip@fip1", s), VTQ_XMLERR_SUCCESS);
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0].elem, "root");
    EXPECT_FALSE(s[0].has_sel);
    EXPECT_EQ(s[1].elem, "group");
    EXPECT_EQ(s[1].sel, "g1");
    EXPECT_EQ(s[2].elem, "resource");
    EXPECT_EQ(s[2].sel, "fip@fip1");  // split at the first '@'

    // quotes, brackets and blanks are plain characters of a selector
    ASSERT_EQ(parse_path("/root/server@a'\"] or [x/priority", s), VTQ_XMLERR_SUCCESS);
    EXPECT_EQ(s[1].sel, "a'\"] or [x");
}

TEST(KeyPath, RejectedShapes) {
    const char *bad[] = {
        "",                 "root/cluster",       "/",
        "/root/",           "/root//cluster",     "/root/..",
        "/root/./cluster",  "/root/server@..",    "/root/server@.",
        "/root/server@",    "/root/server@*",     "/root/server@s*",
        "/root/@s1",        "/root/ser*ver",      "/root/server@s1\n",
        "/root/server@a\tb", "/root/cl[1]",       "/root/a b",
    };
    std::vector<Step> s;
    for (const char *p : bad) EXPECT_EQ(parse_path(p, s), VTQ_XMLERR_INVALID_PATH) << "path: " << p;
    EXPECT_EQ(parse_path(nullptr, s), VTQ_XMLERR_INVALID_PATH);

    std::string deep = "/root";
    for (int i = 0; i < 63; ++i) deep += "/a";
    EXPECT_EQ(parse_path(deep.c_str(), s), VTQ_XMLERR_SUCCESS);  // 64 steps
    deep += "/a";
    EXPECT_EQ(parse_path(deep.c_str(), s), VTQ_XMLERR_INVALID_PATH);
}

TEST(KeyPath, PolicyNames) {
    for (const char *ok : {"all", "ibsv", "fip", "dn1000s", "a-b_c.d"})
        EXPECT_TRUE(vtq::xml::valid_policy_name(ok)) << ok;
    for (const char *bad : {"", ".", "..", "../all", "a/b", ".hidden", "a b", "a\n", "all*"})
        EXPECT_FALSE(vtq::xml::valid_policy_name(bad)) << bad;
    EXPECT_FALSE(vtq::xml::valid_policy_name(nullptr));
    EXPECT_TRUE(vtq::xml::valid_policy_name(std::string(255, 'a').c_str()));
    EXPECT_FALSE(vtq::xml::valid_policy_name(std::string(256, 'a').c_str()));
}

TEST(IntText, Table) {
    struct Case {
        const char *text;
        bool number;
        bool fits32;
        int64_t v64;
    } cases[] = {
        {"0", true, true, 0},
        {"60", true, true, 60},
        {" 60\n", true, true, 60},
        {"-1", true, true, -1},
        {"+7", true, true, 7},
        {"010", true, true, 10},  // decimal, not octal
        {"2147483647", true, true, INT32_MAX},
        {"-2147483648", true, true, INT32_MIN},
        {"2147483648", true, false, 2147483648LL},
        {"9223372036854775807", true, false, INT64_MAX},
        {"-9223372036854775808", true, false, INT64_MIN},
        {"9223372036854775808", false, false, 0},
        {"0x190", true, true, 400},
        {"0XfF", true, true, 255},
        {"0xFFFFFFFF", true, true, 0xFFFFFFFFLL},
        {"0x100000000", true, false, 0x100000000LL},
        {"0xFFFFFFFFFFFFFFFF", true, false, -1},
        {"0x10000000000000000", false, false, 0},
        {"", false, false, 0},
        {"  ", false, false, 0},
        {"-", false, false, 0},
        {"0x", false, false, 0},
        {"-0x10", false, false, 0},
        {"12a", false, false, 0},
        {"1 2", false, false, 0},
        {"1.5", false, false, 0},
        {"0x1g", false, false, 0},
    };
    for (const auto &c : cases) {
        auto v = parse_int(c.text);
        EXPECT_EQ(v.number, c.number) << c.text;
        if (!c.number) continue;
        EXPECT_EQ(v.fits32, c.fits32) << c.text;
        EXPECT_EQ(v.v64, c.v64) << c.text;
    }
    EXPECT_EQ(parse_int("0xFFFFFFFF").v32, -1);  // a 4-byte bit pattern
    EXPECT_EQ(parse_int("-2147483648").v32, INT32_MIN);
}
