// SMTP replies: when a text holds a whole reply, and the assembly of a reply
// from reads of every size (a line split mid-line, long multi-line replies,
// the bound, NUL bytes, a last line too short to carry a code).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "smtp_reply.h"

namespace {

using smtpreply::ReplyAssembler;

TEST(SmtpReply, CompleteAndCode) {
    struct Case {
        std::string text;
        bool complete;
    } cases[] = {
        {"", false},
        {"220 ok\r\n", true},
        {"220-first\r\n", false},
        {"220-first\r\n220 last\r\n", true},
        {"220 no end", false},
        {"220\r\n", true},
        {"220-a\r\n220-b\r\n220-c", false},
        {"\n", true},
    };
    for (auto &c : cases) EXPECT_EQ(smtpreply::reply_complete(c.text.data(), c.text.size()), c.complete) << c.text;
    EXPECT_EQ(smtpreply::reply_code("554 no"), 554);
    EXPECT_EQ(smtpreply::reply_code("x"), 0);
}

// Feeds the text in pieces of the given size; the last answer.
ReplyAssembler::Result feed_in_pieces(ReplyAssembler &a, const std::string &text, size_t piece) {
    ReplyAssembler::Result r = ReplyAssembler::MORE;
    for (size_t pos = 0; pos < text.size() && r == ReplyAssembler::MORE; pos += piece)
        r = a.feed(text.data() + pos, std::min(piece, text.size() - pos));
    return r;
}

TEST(SmtpReply, AssemblyInEveryReadSize) {
    struct Case {
        std::string text;
        ReplyAssembler::Result result;
        std::string code;
    } cases[] = {
        {"250 ok\r\n", ReplyAssembler::COMPLETE, "250"},
        {"250-mail.test\r\n250-SIZE 1000\r\n250 HELP\r\n", ReplyAssembler::COMPLETE, "250"},
        {"221\r\n", ReplyAssembler::COMPLETE, "221"},
        {"25\r\n", ReplyAssembler::SHORT, ""},
        {"250-a\r\n25\r\n", ReplyAssembler::SHORT, ""},
        {"\r\n", ReplyAssembler::SHORT, ""},
        {std::string("250 o\0k\r\n", 9), ReplyAssembler::HAS_NUL, ""},
        {"250-a\r\n250-b", ReplyAssembler::MORE, ""},
    };
    for (const auto &c : cases)
        for (size_t piece : {1u, 2u, 3u, 5u, 1024u}) {
            ReplyAssembler a;
            auto r = feed_in_pieces(a, c.text, piece);
            EXPECT_EQ(r, c.result) << c.text << " in pieces of " << piece;
            if (r == ReplyAssembler::COMPLETE) {
                EXPECT_EQ(a.text(), c.text);
                EXPECT_EQ(a.code(), c.code);
            }
        }
}

TEST(SmtpReply, LongRepliesUpToTheBound) {
    // a multi-line reply far longer than one read buffer is taken whole
    std::string lines;
    while (lines.size() < 60000) lines += "250-" + std::string(70, 'x') + "\r\n";
    std::string whole = lines + "250 end\r\n";
    ReplyAssembler a;
    EXPECT_EQ(feed_in_pieces(a, whole, 1000), ReplyAssembler::COMPLETE);
    EXPECT_EQ(a.text().size(), whole.size());
    // one byte more than the bound without an end fails, and keeps failing
    ReplyAssembler b;
    std::string endless(smtpreply::kReplyMax + 1, 'x');
    EXPECT_EQ(feed_in_pieces(b, endless, 4096), ReplyAssembler::TOO_LONG);
    EXPECT_LE(b.text().size(), smtpreply::kReplyMax);
    EXPECT_EQ(b.feed("250 ok\r\n", 8), ReplyAssembler::TOO_LONG);
    b.clear();
    EXPECT_EQ(b.feed("250 ok\r\n", 8), ReplyAssembler::COMPLETE);
}

}  // namespace
