// The logger's ring and record cutting, driven with chosen read sizes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ring_harness.h"

namespace {

using scrpc_test::Feed;

// Record lengths in order, for checking where the cuts fall apart from the bytes.
std::vector<size_t> sizes_of(const std::vector<std::string> &recs) {
    std::vector<size_t> out;
    for (const auto &r : recs) out.push_back(r.size());
    return out;
}

TEST(ScrpcRing, ShortLinesEmptyLineAndUnterminatedLast) {
    // An empty list fills whatever space the ring offers, {1} hands over single bytes, and the 0
    // in {2, 0, 1} forces an EAGAIN and so a wait between reads.
    for (std::vector<size_t> sizes : {std::vector<size_t>{}, {1}, {2, 0, 1}}) {
        Feed f;
        f.data = "a\n\nb";
        f.sizes = sizes;
        ASSERT_EQ(scrpc_test::run_feed(f), 0);
        EXPECT_EQ(f.lines, (std::vector<std::string>{"a", "", "b"}));
        ASSERT_EQ(f.records.size(), 3u);
        EXPECT_EQ(f.records[1], std::vector<std::string>{""});
    }
}

TEST(ScrpcRing, LongLineCutAt2046AndRecordsOf481) {
    std::string line;
    // 2046 is not a multiple of 26, so the second line starts on another letter than the first and
    // a line given twice would show.
    for (int i = 0; i < 5000; ++i) line.push_back(static_cast<char>('a' + i % 26));
    for (std::vector<size_t> sizes : {std::vector<size_t>{}, {7}, {4096}, {1000, 0, 3}}) {
        Feed f;
        f.data = line;
        f.sizes = sizes;
        ASSERT_EQ(scrpc_test::run_feed(f), 0);
        ASSERT_EQ(f.lines.size(), 3u);
        EXPECT_EQ(f.lines[0], line.substr(0, 2046));
        EXPECT_EQ(f.lines[1], line.substr(2046, 2046));
        EXPECT_EQ(f.lines[2], line.substr(4092));
        // 2046 is 4 * 481 + 122; the last line has 5000 - 4092 = 908 bytes, which is 481 + 427.
        std::vector<size_t> full{481, 481, 481, 481, 122};
        EXPECT_EQ(sizes_of(f.records[0]), full);
        EXPECT_EQ(sizes_of(f.records[1]), full);
        EXPECT_EQ(sizes_of(f.records[2]), (std::vector<size_t>{481, 427}));
    }
}

// Lines that wrap around the end of the ring come out whole, and a wrapped
// line whose older part is exactly 481 bytes gives no extra empty record.
TEST(ScrpcRing, WrappedLinesMatchPlainSplitter) {
    // Lengths around the limit matter here: by the plain splitter, 2046 bytes and a newline give a
    // full line and then an empty one, while 2047 give lines of 2046 and 1.
    struct Case {
        std::vector<size_t> lens;  // line lengths, each followed by a newline
        std::vector<size_t> sizes;
    } cases[] = {
        {{1000, 1500, 300, 2045, 2046, 2047, 0, 5}, {}},
        {{1565, 481, 10}, {1566, 481, 1}},  // newline at index 0 after a wrap
        {{100, 1900, 1900, 1900, 1900}, {13}},
        {{2045, 1, 2044, 3}, {1, 0}},
    };
    for (const auto &c : cases) {
        Feed f;
        // Each line of a case has its own letter, so bytes that slip into a neighbouring line are
        // seen.
        for (size_t i = 0; i < c.lens.size(); ++i) f.data += std::string(c.lens[i], static_cast<char>('A' + i)) + "\n";
        f.sizes = c.sizes;
        ASSERT_EQ(scrpc_test::run_feed(f), 0);
        EXPECT_EQ(f.lines, scrpc_test::plain_lines(f.data));
        for (size_t i = 0; i < f.lines.size(); ++i) {
            std::string joined;
            for (const auto &r : f.records[i]) {
                EXPECT_LE(r.size(), scrpc::kRecordMax);
                joined += r;
            }
            EXPECT_EQ(joined, f.lines[i]);
            // Division rounded up, with one record for an empty line: 2046 gives 2526 / 481 = 5,
            // and 481 gives exactly 1.
            size_t want = f.lines[i].empty() ? 1 : (f.lines[i].size() + scrpc::kRecordMax - 1) / scrpc::kRecordMax;
            EXPECT_EQ(f.records[i].size(), want) << "line " << i << " of " << f.lines[i].size();
        }
    }
}

// Calls write_line without the ring, so the split between the parts can be set freely. For 10 +
// 1000 the first record takes 471 bytes of the second part, and the 529 left become 481 and 48.
TEST(ScrpcRing, WriteLineCutsJoinedParts) {
    struct Case {
        size_t l1, l2;
        std::vector<size_t> want;
    } cases[] = {
        {0, 0, {0}},           {481, 0, {481}},      {481, 5, {481, 5}},      {962, 0, {481, 481}},
        {962, 1, {481, 481, 1}}, {400, 81, {481}},  {400, 82, {481, 1}},     {10, 1000, {481, 481, 48}},
    };
    for (const auto &c : cases) {
        std::string a(c.l1, 'a'), b(c.l2, 'b');
        Feed f;
        // feed_record appends to the last group, which feed_line would otherwise have added.
        f.records.emplace_back();
        // data() is not null even for an empty string, so the cases with l2 of 0 check that an
        // empty second part adds no record of its own.
        scrpc::write_line(a.data(), a.size(), b.data(), b.size(), scrpc_test::feed_record, &f);
        EXPECT_EQ(sizes_of(f.records[0]), c.want) << c.l1 << "+" << c.l2;
        std::string joined;
        for (const auto &r : f.records[0]) joined += r;
        EXPECT_EQ(joined, a + b);
    }
}

}  // namespace
