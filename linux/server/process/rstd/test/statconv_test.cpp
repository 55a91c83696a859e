// Text width and character-set conversion: column widths, conversion into
// the output character set and EUC-JP, cutting of long texts, an output
// buffer too small for the text, invalid input and unknown character sets.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "clsinfo.h"
#include "vtq_testlog.h"
#include "statdisp.h"
#include "trace.h"
#include "vtq_testtree.h"

namespace {

using vtq::test::log_records;
using vtq::test::InstallTree;

// "日本語" in UTF-8 and in EUC-JP.
const char kNihongoUtf8[] = "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e";
const char kNihongoEuc[] = "\xc6\xfc\xcb\xdc\xb8\xec";

class Conv : public ::testing::Test {
protected:
    void SetUp() override {
        traceopen("statconv", 32, 0, nullptr);
        std::snprintf(_charset, sizeof _charset, "UTF-8");
    }
    void TearDown() override {
        traceclose();
        _charset[0] = '\0';
    }
    bool has(const std::string &level, const std::string &text) const {
        for (const auto &r : log_records(tree_, "statconv"))
            if (r.level == level && r.text == text) return true;
        return false;
    }
    InstallTree tree_;
};

TEST_F(Conv, Utf8Width) {
    const struct {
        const char *text;
        int cols;
    } cases[] = {
        {"", 0},
        {"abc", 3},
        {"\xc3\xa9", 2},                      // two-byte character
        {"\xe6\x97\xa5", 2},                  // three-byte character
        {"\xf0\x9f\x98\x80", 2},              // four-byte character
        {"a\xe6\x97\xa5" "b", 4},
        {"\x80" "a", 2},                      // stray continuation byte counts 1
        {"ab\xe6", 4},                        // lead byte cut off at the end still counts 2
        {"a\xf0\x9f", 3},
    };
    for (const auto &c : cases) EXPECT_EQ(utf8len(c.text), c.cols) << c.text;
}

TEST_F(Conv, ColumnWidthFollowsTheOutputCharacterSet) {
    const struct {
        const char *charset;
        int cols;
    } cases[] = {{"UTF-8", 5}, {"utf8", 5}, {"Utf-8", 5}, {"EUC-JP", 7}, {"ASCII", 7}};
    const std::string text = std::string("a") + "\xe6\x97\xa5\xe6\x9c\xac";
    for (const auto &c : cases) {
        std::snprintf(_charset, sizeof _charset, "%s", c.charset);
        EXPECT_EQ(columnlen(text.c_str()), c.cols) << c.charset;
    }
}

TEST_F(Conv, ConvIntoTheOutputCharacterSet) {
    char text[64];
    for (const char *cs : {"UTF-8", "utf-8"}) {
        std::snprintf(_charset, sizeof _charset, "%s", cs);
        std::snprintf(text, sizeof text, "%s", kNihongoUtf8);
        EXPECT_STREQ(conv(text), kNihongoUtf8) << "copied unchanged under " << cs;
    }
    std::snprintf(_charset, sizeof _charset, "EUC-JP");
    EXPECT_STREQ(conv(text), kNihongoEuc);

    _charset[0] = '\0';
    EXPECT_STREQ(conv(text), kNihongoUtf8) << "no output character set: the text unchanged";
    EXPECT_TRUE(has("ERROR", "_charset is null."));
    EXPECT_TRUE(has("ERROR", "convcode() failed(6)."));
}

TEST_F(Conv, LongTextsAreCutInTheCallersBuffer) {
    std::string long_text(2000, 'a');
    std::vector<char> buf(long_text.begin(), long_text.end());
    buf.push_back('\0');
    const std::string out = conv(buf.data());
    EXPECT_EQ(std::strlen(buf.data()), 1023u);
    EXPECT_EQ(out, std::string(1023, 'a'));
    bool logged = false;  // "<text> is too long.", the record itself cut to the trace size
    for (const auto &r : log_records(tree_, "statconv"))
        logged = logged || (r.level == "ERROR" && r.text.rfind(std::string(1000, 'a'), 0) == 0);
    EXPECT_TRUE(logged);

    std::string mid(300, 'b');
    std::vector<char> buf2(mid.begin(), mid.end());
    buf2.push_back('\0');
    EXPECT_EQ(std::string(conv_eucjp(buf2.data())), std::string(127, 'b'));
    EXPECT_EQ(std::strlen(buf2.data()), 127u);
}

TEST_F(Conv, ConvEucjp) {
    char text[64];
    std::snprintf(text, sizeof text, "x%s", kNihongoUtf8);
    EXPECT_EQ(std::string(conv_eucjp(text)), std::string("x") + kNihongoEuc);
    // A character EUC-JP lacks: what came before it, the rest dropped, and
    // the record of the failed conversion step.
    std::snprintf(text, sizeof text, "ab\xf0\x9f\x98\x80" "cd");
    EXPECT_STREQ(conv_eucjp(text), "ab");
    EXPECT_TRUE(has("WARN", "iconv() failed(err:84)."));
}

TEST_F(Conv, TooSmallOutputBufferNeverSplitsACharacter) {
    char out[4];
    std::memset(out, 'z', sizeof out);
    EXPECT_EQ(iconvcode("abcdef", 7, out, sizeof out, "UTF-8", "UTF-8"), 0);
    EXPECT_STREQ(out, "abc");
    EXPECT_TRUE(has("WARN", "iconv() failed(err:7)."));

    // Two-byte characters: room for three bytes holds one of them, not a half.
    std::memset(out, 'z', sizeof out);
    EXPECT_EQ(iconvcode(kNihongoUtf8, sizeof kNihongoUtf8, out, sizeof out, "UTF-8", "EUC-JP"), 0);
    EXPECT_EQ(std::string(out), std::string(kNihongoEuc, 2));

    char one[1] = {'z'};
    EXPECT_EQ(iconvcode("abc", 4, one, 1, "UTF-8", "UTF-8"), 0);
    EXPECT_EQ(one[0], '\0');
}

TEST_F(Conv, IconvcodeRefusals) {
    char out[32];
    const struct {
        const char *what;
        const char *text;
        int orgsize;
        int convsize;
        const char *to;
        int want;
        const char *record;  // level and text that must be logged
    } cases[] = {
        {"unknown target", "abc", 4, 32, "NO-SUCH-SET", 255, "iconv_open() failed(err:22)."},
        {"input size 0", "abc", 0, 32, "UTF-8", 6, "orgsize error(size:0)"},
        {"output size 0", "abc", 4, 0, "UTF-8", 6, "convsize error(size:0)"},
        {"text not ending inside the input size", "abcdef", 3, 32, "UTF-8", 6, "string leng(3) is over(3)."},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(iconvcode(c.text, c.orgsize, out, c.convsize, "UTF-8", c.to), c.want) << c.what;
        bool found = false;
        for (const auto &r : log_records(tree_, "statconv")) found = found || r.text == c.record;
        EXPECT_TRUE(found) << c.what;
    }
}

TEST_F(Conv, ConvcodeCopiesWithinTheOutputSize) {
    char out[4];
    std::snprintf(_charset, sizeof _charset, "utf-8");
    EXPECT_EQ(convcode("abcdef", 7, out, sizeof out, "UTF-8"), 0);
    EXPECT_STREQ(out, "abc") << "cut to the output buffer, terminated";
}

}  // namespace
