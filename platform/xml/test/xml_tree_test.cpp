// Key-path syntax and integer text: the two small parsers every read goes through.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

#include "vtqxml.h"
#include "xml_tree.h"

using vtq::xml::parse_int;
using vtq::xml::parse_path;
using vtq::xml::Step;

TEST(KeyPath, StepsAndSelectors) {
    std::vector<Step> s;
    ASSERT_EQ(parse_path("/root/group@g1/resource@fip@fip1", s), VTQ_XMLERR_SUCCESS);
    // ASSERT rather than EXPECT, because the indexing below would run past the end of a shorter
    // vector.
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
    // Blanks and brackets are refused here because they stand in element names; the same
    // characters pass in a selector, as StepsAndSelectors shows.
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

    // "/root" is the first step, so 63 more make exactly kMaxSteps and the next append makes 65.
    // The 63 is a literal and has to follow if that limit changes.
    std::string deep = "/root";
    for (int i = 0; i < 63; ++i) deep += "/a";
    EXPECT_EQ(parse_path(deep.c_str(), s), VTQ_XMLERR_SUCCESS);  // 64 steps
    deep += "/a";
    EXPECT_EQ(parse_path(deep.c_str(), s), VTQ_XMLERR_INVALID_PATH);
}

TEST(KeyPath, PolicyNames) {
    for (const char *ok : {"all", "ibsv", "fip", "dn1000s", "a-b_c.d"})
        EXPECT_TRUE(vtq::xml::valid_policy_name(ok)) << ok;
    // xmllib_load_policy pastes the name into a path below etc/policy, so a name such as "../all"
    // would select a file outside that directory.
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
        // Not compared when `number` is false; the zeros in those rows are fillers.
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
    // For hex, fits32 means the digits fit 4 bytes, not that the value lies in the int32_t range:
    // 0xFFFFFFFF has v64 4294967295 and v32 -1, while decimal 2147483648 does not fit. read_value
    // copies v32 into a 4-byte buffer and v64 into an 8-byte one, so the caller's size decides
    // which of the two it sees.
    EXPECT_EQ(parse_int("0xFFFFFFFF").v32, -1);  // a 4-byte bit pattern
    EXPECT_EQ(parse_int("-2147483648").v32, INT32_MIN);
}

// The reload's rule for trusting a stat: a stamp that equals the file's stat
// vouches for the bytes read with it only when the file's last change lay at
// least the settle margin before the stamp was taken. The fixture is what a
// rewrite in the same clock tick leaves: tree A was read, the file now holds
// B of the same size, and the stamp matches B's stat.
TEST(Reload, SameStatTrustedOnlyWhenSettled) {
    // mkdtemp writes the final name over the X's, so this must be a writable array, not a pointer
    // to a literal.
    char dir[] = "/tmp/vtqxmlreload.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/c.xml";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before anything parses it.
    auto write = [&](const char *v) {
        std::ofstream(file, std::ios::trunc) << "<root><name>" << v << "</name></root>";
    };
    // The first at(0) steps from the virtual top node to <root>, the second to <name>.
    auto name_of = [](const std::shared_ptr<const vtq::xml::Tree> &t) {
        return t->top.children.at(0).children.at(0).text;
    };
    const int64_t s = 1'000'000'000;
    struct Case {
        // Nanoseconds from the file's change time to the moment the stamp claims to have been
        // taken; negative when the change seems to lie in the future.
        int64_t taken_after_change;
        bool read;
    } cases[] = {
        {0, true},                                // same instant
        {vtq::xml::kDefaultSettleNs - 1, true},   // within the margin
        {-s, true},                               // change time ahead of the clock
        {vtq::xml::kDefaultSettleNs, false},      // settled
        {vtq::xml::kDefaultSettleNs + 60 * s, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.taken_after_change);
        write("A");
        std::shared_ptr<const vtq::xml::Tree> a, out;
        std::string err;
        ASSERT_EQ(vtq::xml::parse_file(file, a, err), VTQ_XMLERR_SUCCESS) << err;
        write("B");
        vtq::xml::FileStamp stamp;
        std::shared_ptr<const vtq::xml::Tree> b;
        // Parsed only to obtain the stamp of the file holding B; with no earlier tree to compare,
        // `b` itself is not used further.
        ASSERT_EQ(vtq::xml::parse_file_unless_same(file, nullptr, b, err, &stamp), VTQ_XMLERR_SUCCESS);
        // Moving taken_ns sets the age of the change without sleeping, and leaves the fields that
        // same_file compares equal to the real stat. An offset of 1999999999 must cause a read,
        // 2000000000 must not.
        stamp.taken_ns = stamp.ctime_ns + c.taken_after_change;
        vtq::xml::FileStamp kept = stamp;
        // The counter also includes the two parses above, so only its difference across the reload
        // is meaningful.
        unsigned long reads = vtq::xml::file_reads();
        ASSERT_EQ(vtq::xml::reload_file(file, a, stamp, out, err), VTQ_XMLERR_SUCCESS) << err;
        EXPECT_EQ(vtq::xml::file_reads() - reads, c.read ? 1u : 0u);
        EXPECT_EQ(name_of(out), c.read ? "B" : "A");
        if (!c.read) {
            // Compares pointers, not contents: xmllib_reload_config relies on getting the same
            // tree back to skip publishing a new snapshot.
            EXPECT_EQ(out, a);
        }
        // A reread replaces the stamp, but the file was not touched in between, so all but
        // taken_ns must match.
        EXPECT_TRUE(stamp.same_file(kept));
    }
    unlink(file.c_str());
    rmdir(dir);
}

TEST(Reload, FailedReadKeepsTheStamp) {
    char dir[] = "/tmp/vtqxmlreload.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/c.xml";
    std::ofstream(file) << "<root><name>A</name></root>";
    std::shared_ptr<const vtq::xml::Tree> a, out;
    std::string err;
    vtq::xml::FileStamp stamp;
    ASSERT_EQ(vtq::xml::parse_file_unless_same(file, nullptr, a, err, &stamp), VTQ_XMLERR_SUCCESS);
    vtq::xml::FileStamp kept = stamp;
    // Cuts the document from 27 bytes to 12, so the stat differs from the stamp by size alone and
    // the reload has to read, however recent the first write was.
    std::ofstream(file, std::ios::trunc) << "<root><name>";
    EXPECT_EQ(vtq::xml::reload_file(file, a, stamp, out, err), VTQ_XMLERR_INVALID_XML);
    EXPECT_TRUE(stamp.same_file(kept));
    // Checked separately because same_file ignores taken_ns. Had the stamp moved on to the broken
    // file, a later reload could find it settled and matching, and return the old tree as a
    // success instead of reporting the error again.
    EXPECT_EQ(stamp.taken_ns, kept.taken_ns);
    unlink(file.c_str());
    rmdir(dir);
}
