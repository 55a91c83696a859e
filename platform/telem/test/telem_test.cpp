// Telemetry participation: the pid file appears with the first init and
// goes with the last term; bad words and unmatched terms are refused.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "vtq_testtree.h"
#include "vtqtelem.h"

namespace {

using vtq::test::InstallTree;

// Checks the telemetry library through files in an InstallTree: first the pid file that telem_init
// and telem_term keep, then the readers of grp_uptime and applytime. The metric tests write a
// file, call the reader and compare result code, size and contents, covering missing, malformed
// and non-regular files as well. The init count outlives a single call, so a test that opens a
// module also closes it. all_uptimes wraps the two-step read, size first and records second, for
// the up-time tests.
bool exists(const std::string &p) {
    struct stat st {};
    return stat(p.c_str(), &st) == 0;
}

TEST(Telem, PidFileFollowsTheCountedCalls) {
    InstallTree tree;
    std::string pidfile = tree.path("work/telem/rstd.pid");
    ASSERT_EQ(telem_init("rstd"), TELEM_SUCCESS);
    EXPECT_EQ(tree.read_file("work/telem/rstd.pid"), std::to_string(getpid()) + "\n");
    // The count goes to 2 here, to 1 with the first term and to 0 with the second; only that last
    // step removes the file.
    ASSERT_EQ(telem_init("rstd"), TELEM_SUCCESS);
    EXPECT_EQ(telem_term("rstd"), TELEM_SUCCESS);
    EXPECT_TRUE(exists(pidfile)) << "one init is still open";
    EXPECT_EQ(telem_term("rstd"), TELEM_SUCCESS);
    EXPECT_FALSE(exists(pidfile));
    EXPECT_EQ(telem_term("rstd"), TELEM_ERR_NOTINIT);
}

TEST(Telem, AnotherProcessesPidFileIsLeftInPlace) {
    InstallTree tree;
    ASSERT_EQ(telem_init("rstd"), TELEM_SUCCESS);
    // The file no longer names this process, so term still succeeds but must not delete it.
    tree.write_file("work/telem/rstd.pid", "1\n");
    EXPECT_EQ(telem_term("rstd"), TELEM_SUCCESS);
    EXPECT_EQ(tree.read_file("work/telem/rstd.pid"), "1\n");
}

TEST(Telem, BadWordsAndUnusableFoldersAreRefused) {
    InstallTree tree;
    for (const char *w : {"", "../x", "a/b", ".pid", "a b"})
        EXPECT_EQ(telem_init(w), TELEM_ERR_PARAM) << w;
    EXPECT_EQ(telem_init(nullptr), TELEM_ERR_PARAM);
    EXPECT_EQ(telem_init(std::string(64, 'a').c_str()), TELEM_ERR_PARAM);
    EXPECT_EQ(telem_term(nullptr), TELEM_ERR_PARAM);

    // With a regular file at this path the folder cannot be made, which is an I/O error and not a
    // bad argument.
    tree.write_file("work/telem", "a file in the folder's place");
    EXPECT_EQ(telem_init("rstd"), TELEM_ERR_IO);
    EXPECT_EQ(telem_term("rstd"), TELEM_ERR_NOTINIT) << "a failed init counts nothing";
}

// ---- metric readers ----------------------------------------------------------------

std::vector<TELEM_MTRC_UPTIME_INFO> all_uptimes(int expect = TELEM_SUCCESS) {
    int size = 0;
    // A null buffer with size 0 asks for the size only: the call succeeds and stores the bytes
    // needed.
    EXPECT_EQ(telem_mtrc_get_grp_uptime("", nullptr, &size), expect);
    if (expect != TELEM_SUCCESS) return {};
    // One record takes 516 bytes, so three groups need 1548.
    EXPECT_EQ(size % 516, 0);
    std::vector<TELEM_MTRC_UPTIME_INFO> recs(static_cast<size_t>(size) / 516);
    // size goes in as the room in the buffer and comes back as the bytes filled.
    EXPECT_EQ(telem_mtrc_get_grp_uptime("", recs.data(), &size), TELEM_SUCCESS);
    EXPECT_EQ(size, static_cast<int>(recs.size() * 516));
    return recs;
}

TEST(TelemMetrics, UpTimesOfEveryGroupAndOfOne) {
    InstallTree tree;
    // no file yet: no records
    EXPECT_TRUE(all_uptimes().empty());
    TELEM_MTRC_UPTIME_INFO one{};
    int size = 516;
    // Asking for one named group fails when it is absent, whereas asking for all of them gives
    // success with no records.
    EXPECT_EQ(telem_mtrc_get_grp_uptime("g1", &one, &size), TELEM_ERR_NOTFOUND);

    // Four lines, one of them empty, give three records. The second holds escapes in both names;
    // the third has an empty server name, the largest allowed seconds and no final newline.
    tree.write_file("work/telem/grp_uptime", "g1\ts1\t3600\n\ng\\t2\\\\x\ts\\n2\t0\ng3\t\t2147483647");
    auto recs = all_uptimes();
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_STREQ(recs[0].grpname, "g1");
    EXPECT_STREQ(recs[0].srvname, "s1");
    EXPECT_EQ(recs[0].uptime, 3600);
    EXPECT_STREQ(recs[1].grpname, "g\t2\\x");
    EXPECT_STREQ(recs[1].srvname, "s\n2");
    EXPECT_STREQ(recs[2].srvname, "");
    EXPECT_EQ(recs[2].uptime, 2147483647);

    size = 516;
    ASSERT_EQ(telem_mtrc_get_grp_uptime("g3", &one, &size), TELEM_SUCCESS);
    EXPECT_EQ(size, 516);
    EXPECT_STREQ(one.grpname, "g3");
    // "g" is only the beginning of the stored names, so this shows that a group must match in
    // full.
    EXPECT_EQ(telem_mtrc_get_grp_uptime("g", &one, &size), TELEM_ERR_NOTFOUND);

    // too small a buffer: the size needed, nothing written
    std::vector<unsigned char> buf(2 * 516 + 4, 0xee);
    // 1036 bytes would hold two records with 4 to spare, but three are needed; the untouched 0xee
    // fill below shows that not even the fitting ones were written.
    size = 2 * 516 + 4;
    EXPECT_EQ(telem_mtrc_get_grp_uptime("", reinterpret_cast<TELEM_MTRC_UPTIME_INFO *>(buf.data()), &size),
              TELEM_ERR_BUFFER);
    EXPECT_EQ(size, 3 * 516);
    EXPECT_EQ(buf, std::vector<unsigned char>(2 * 516 + 4, 0xee));
    EXPECT_EQ(telem_mtrc_get_grp_uptime("", nullptr, nullptr), TELEM_ERR_PARAM);
    // One byte over the 255 allowed for a group name, so the argument itself is refused.
    EXPECT_EQ(telem_mtrc_get_grp_uptime(std::string(256, 'g').c_str(), nullptr, &size), TELEM_ERR_PARAM);
}

TEST(TelemMetrics, UpTimeFilesThatDoNotHoldTogetherAreRefused) {
    InstallTree tree;
    const char *bad[] = {
        "g1\ts1\n",                  // no seconds
        "g1\ts1\t12x\n",             // not a number
        "g1\ts1\t-5\n",              // negative
        "g1\ts1\t2147483648\n",      // beyond an int
        "g1\ts1\t1\textra\n",        // a fourth field
        "\ts1\t1\n",                 // no group
        "g\\q\ts1\t1\n",             // unknown escape
        "g1\\\ts1\t1\n",             // escape at the end of a field: the tab is the separator
    };
    for (const char *text : bad) {
        // A good line comes first, so the test shows that one bad line spoils the whole file.
        tree.write_file("work/telem/grp_uptime", std::string("ok\ts1\t1\n") + text);
        int size = 0;
        EXPECT_EQ(telem_mtrc_get_grp_uptime("", nullptr, &size), TELEM_ERR_FORMAT) << text;
        // Even the group whose own line is well formed is not handed out.
        EXPECT_EQ(telem_mtrc_get_grp_uptime("ok", nullptr, &size), TELEM_ERR_FORMAT) << text;
    }
    tree.write_file("work/telem/grp_uptime", std::string(256, 'g') + "\ts1\t1\n");
    int size = 0;
    EXPECT_EQ(telem_mtrc_get_grp_uptime("", nullptr, &size), TELEM_ERR_FORMAT);
}

TEST(TelemMetrics, AFifoInPlaceOfAFileDoesNotHang) {
    InstallTree tree;
    // Brings work/telem into being, since mkfifo does not create parent folders.
    tree.write_file("work/telem/keep", "");
    ASSERT_EQ(mkfifo(tree.path("work/telem/grp_uptime").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(tree.path("work/telem/applytime").c_str(), 0600), 0);
    int size = 0;
    // Opening a FIFO without a writer normally blocks; the reader has to return an error instead.
    EXPECT_EQ(telem_mtrc_get_grp_uptime("", nullptr, &size), TELEM_ERR_IO);
    // Starts non-empty, so the last check proves that the failing call cleared it.
    char text[26] = "x";
    EXPECT_EQ(telem_mtrc_get_applytime(text), TELEM_ERR_IO);
    EXPECT_STREQ(text, "");
}

TEST(TelemMetrics, AppliedTime) {
    InstallTree tree;
    // Room for 25 characters and the terminator, exactly the length of "2026/12/17 09:30:00
    // +0000".
    char text[26];
    // Filled without a terminator, so the empty string expected next can only come from the call.
    std::memset(text, 'x', sizeof text);
    EXPECT_EQ(telem_mtrc_get_applytime(text), TELEM_ERR_NOTFOUND);
    EXPECT_STREQ(text, "");
    tree.write_file("work/telem/applytime", "2026/12/17 09:30:00 +0000\n");
    ASSERT_EQ(telem_mtrc_get_applytime(text), TELEM_SUCCESS);
    // The newline that ends the file's line is not part of the result.
    EXPECT_STREQ(text, "2026/12/17 09:30:00 +0000");
    struct Case {
        const char *content;
        int result;
    };
    // An empty file or a lone newline counts as no time. A text one character too long or with a
    // tab inside is malformed, while a bare date without a newline passes, so the full layout is
    // not required.
    const Case cases[] = {
        {"", TELEM_ERR_NOTFOUND},
        {"\n", TELEM_ERR_NOTFOUND},
        {"2026/12/17 09:30:00 +00000\n", TELEM_ERR_FORMAT},  // 26 characters
        {"2026/12/17\t09:30\n", TELEM_ERR_FORMAT},
        {"2026/12/17", TELEM_SUCCESS},
    };
    for (const auto &c : cases) {
        tree.write_file("work/telem/applytime", c.content);
        // Refilled for each case, so text left by the one before cannot satisfy the check.
        std::memset(text, 'x', sizeof text);
        EXPECT_EQ(telem_mtrc_get_applytime(text), c.result) << c.content;
        if (c.result != TELEM_SUCCESS) EXPECT_STREQ(text, "") << c.content;
    }
    EXPECT_EQ(telem_mtrc_get_applytime(nullptr), TELEM_ERR_PARAM);
}

}  // namespace
