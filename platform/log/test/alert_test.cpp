// The alert log: record form, ids under the lock, paging, rotation, and the
// "alert" destination of log_cmdwrite.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "log_test_util.h"
#include "vtq_testtree.h"
#include "vtqlog.h"

using logtest::read_file;
using logtest::read_lines;

namespace {

// Fills alert records, puts them into a store with log_alert_append and checks what log_alert_read
// gives back. Texts pass through make and pages come through read_all, which reports the total
// beside the records it fetched. The tests set up an InstallTree first and find the store in it as
// log/alert.log. The order of appends matters, because ids rise with them and pages run from the
// newest record down. The last test goes in through log_cmdwrite instead and reads the outcome
// with the same helper.
LOG_ALERT_RECORD make(const std::string &msg, const std::string &mod = "mod", const std::string &level = "1",
                      const std::string &server = "s1") {
    LOG_ALERT_RECORD r;
    // Zeroing comes first, so the members not set here, such as alert_id and write_time, start
    // empty. The snprintf calls below cut a text to its slot and end it with a null.
    std::memset(&r, 0, sizeof r);
    std::snprintf(r.event_id, sizeof r.event_id, "%s", "12");
    std::snprintf(r.level, sizeof r.level, "%s", level.c_str());
    std::snprintf(r.server, sizeof r.server, "%s", server.c_str());
    std::snprintf(r.modtype, sizeof r.modtype, "%s", mod.c_str());
    std::snprintf(r.server_time, sizeof r.server_time, "%s", "2026/01/02 03:04:05.678");
    std::snprintf(r.message, sizeof r.message, "%s", msg.c_str());
    return r;
}

// The buffer holds room records and is then cut to the count the reader reported. filled starts at
// -1, so a reader that fails without setting it gives an empty vector. EXPECT is used because a
// fatal assertion cannot stand in a function that returns a value. A room of 0 just fetches the
// total.
std::vector<LOG_ALERT_RECORD> read_all(int room, int skip, int *total) {
    std::vector<LOG_ALERT_RECORD> out(static_cast<size_t>(room));
    int filled = -1;
    EXPECT_EQ(log_alert_read(out.data(), room, skip, &filled, total), 0);
    out.resize(static_cast<size_t>(filled < 0 ? 0 : filled));
    return out;
}

TEST(AlertStore, TextsWithSeparatorsComeBackWholeAndIdsRise) {
    vtq::test::InstallTree tree;
    // Pairs of message and module text. They hold the characters the file form itself depends on
    // (tab, line end, backslash), printf marks that must stay plain text, and the longest texts
    // used here: 511 and 31 characters.
    const std::vector<std::pair<std::string, std::string>> texts = {
        {"plain", "mod"},
        {"tab\there", "m\tod"},
        {"line\nbreak and\r\nCRLF", "mod\n"},
        {"back\\slash \\t not a tab", "m\\"},
        {"\"quotes\" and %s %n", "ctl\x01x"},
        {std::string(511, 'x'), std::string(31, 'y')},
    };
    for (const auto &t : texts) {
        LOG_ALERT_RECORD r = make(t.first, t.second);
        ASSERT_EQ(log_alert_append(&r), 0);
        // The append fills write_time in the caller's record. A stamp such as "2026/01/02
        // 03:04:05.678" has 23 characters.
        EXPECT_EQ(std::strlen(r.write_time), 23u);
    }
    // one line per record, whatever the texts held
    EXPECT_EQ(read_lines(tree.path("log/alert.log")).size(), texts.size());
    int total = 0;
    auto got = read_all(10, 0, &total);
    ASSERT_EQ(total, static_cast<int>(texts.size()));
    ASSERT_EQ(got.size(), texts.size());
    for (size_t i = 0; i < got.size(); ++i) {
        // Six texts are appended, so got[0] must be texts[5] with id 6, and got[5] must be
        // texts[0] with id 1.
        const auto &want = texts[texts.size() - 1 - i];  // newest first
        EXPECT_EQ(got[i].alert_id, texts.size() - i);
        EXPECT_EQ(std::string(got[i].message), want.first);
        EXPECT_EQ(std::string(got[i].modtype), want.second);
        EXPECT_STREQ(got[i].server_time, "2026/01/02 03:04:05.678");
        EXPECT_STREQ(got[i].level, "1");
        EXPECT_STREQ(got[i].event_id, "12");
    }
}

TEST(AlertStore, PagesAreNewestFirst) {
    vtq::test::InstallTree tree;
    for (int i = 1; i <= 7; ++i) {
        LOG_ALERT_RECORD r = make("m" + std::to_string(i));
        ASSERT_EQ(log_alert_append(&r), 0);
    }
    struct Case {
        int room, skip;
        std::vector<unsigned> ids;
    };
    // The skip counts from the newest record: room 3 with skip 3 passes over 7, 6 and 5 and gives
    // 4, 3, 2. Skip 6 leaves one record, and skip 7 gives an empty page, not an error.
    const std::vector<Case> cases = {
        {3, 0, {7, 6, 5}}, {3, 3, {4, 3, 2}}, {3, 6, {1}}, {3, 7, {}}, {0, 0, {}}, {20, 0, {7, 6, 5, 4, 3, 2, 1}},
    };
    for (const auto &c : cases) {
        int total = 0;
        auto got = read_all(c.room, c.skip, &total);
        // The total counts the whole store, whatever the page size or the skip, so a caller can
        // work out the number of pages even from an empty page.
        EXPECT_EQ(total, 7);
        std::vector<unsigned> ids;
        for (const auto &r : got) ids.push_back(r.alert_id);
        EXPECT_EQ(ids, c.ids) << c.room << "/" << c.skip;
    }
}

TEST(AlertStore, OtherLinesAndAHalfWrittenRecordAreSkipped) {
    vtq::test::InstallTree tree;
    // A record is eight fields parted by tabs, closed by a line end. The line with id 5 alone
    // meets that: the others have no such fields, an id that is no number, an unknown escape, a
    // ninth field, or no line end.
    tree.write_file("log/alert.log",
                    "2024/05/06 12:34:56.789 err 3 logcmd: old line form\n"
                    "5\t1\t1\ts1\tm\t2024/05/06 12:34:56.789\t2024/05/06 12:34:56.789\tkept\n"
                    "x\t1\t1\ts1\tm\tw\tt\tbad id\n"
                    "6\t1\t1\ts1\tm\tw\tt\tbad \\q escape\n"
                    "7\t1\t1\ts1\tm\tw\tt\ttoo\tmany fields\n"
                    "8\t1\t1\ts1\tm\tw\tt\thalf written");
    int total = 0;
    auto got = read_all(10, 0, &total);
    ASSERT_EQ(total, 1);
    EXPECT_EQ(got[0].alert_id, 5u);
    EXPECT_STREQ(got[0].message, "kept");
    // the next id follows the newest whole record
    LOG_ALERT_RECORD r = make("next");
    // the half-written line has no line end: the new record must not join it
    ASSERT_EQ(log_alert_append(&r), 0);
    // The broken lines carry the ids 6, 7 and 8, yet 6 is given out: a line that is not read as a
    // record does not use up its id.
    EXPECT_EQ(r.alert_id, 6u);
    auto again = read_all(10, 0, &total);
    ASSERT_EQ(total, 2);  // the cut record stays unread
    EXPECT_STREQ(again[0].message, "next");
    EXPECT_STREQ(again[1].message, "kept");
}

TEST(AlertStore, IdsStayUniqueAcrossProcessesAndRotation) {
    vtq::test::InstallTree tree;
    // a store near its size limit, so the writers below rotate it
    std::string big;
    // A line is 562 characters plus the digits of its id, so 1900 of them make 1,074,293 bytes,
    // enough to cut at 999,000.
    for (int i = 1; i <= 1900; ++i) {
        big += std::to_string(i) + "\t12\t1\ts1\tmod\t2026/01/02 03:04:05.678\t2026/01/02 03:04:05.678\t" +
               std::string(500, 'a') + "\n";
    }
    // The cut keeps 1766 whole records and 551 bytes of record 1767. The first append therefore
    // has to deal with an unfinished line as well as with the store's size.
    tree.write_file("log/alert.log", big.substr(0, 999000));  // ends inside a record
    int before = 0;
    // With no room the call only counts. The number is taken before the fork because the last
    // check works out the final id from it.
    read_all(0, 0, &before);
    ASSERT_GT(before, 1000);
    const int kProcs = 4, kEach = 25;
    std::vector<pid_t> kids;
    for (int p = 0; p < kProcs; ++p) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        // The child reports through its exit code, since a failed assertion here would not reach
        // the parent's test result. It leaves with _exit so that it does not return into the test
        // and run the destructor of tree while its siblings are still writing.
        if (pid == 0) {
            for (int i = 0; i < kEach; ++i) {
                LOG_ALERT_RECORD r = make(std::string(400, 'b'));
                if (log_alert_append(&r) != 0) _exit(1);
            }
            _exit(0);
        }
        kids.push_back(pid);
    }
    // All writers must have ended before the store is read, or the count and the newest id could
    // still change.
    for (pid_t k : kids) EXPECT_EQ(logtest::wait_child(k), 0);
    EXPECT_TRUE(logtest::exists(tree.path("log/alert.log.1")));  // it rotated
    int total = 0;
    // 5000 is more than the 1866 records ever written, so the page does not cut the result short.
    auto got = read_all(5000, 0, &total);
    std::set<unsigned> ids;
    // The set drops repeats, so it is smaller than the list as soon as two records share an id.
    for (const auto &r : got) ids.insert(r.alert_id);
    EXPECT_EQ(ids.size(), got.size()) << "an id was given twice";
    // the newest records are the 100 new ones with consecutive ids
    ASSERT_GE(got.size(), static_cast<size_t>(kProcs * kEach));
    // Going down by exactly one at each step shows that the four processes left no gap and took no
    // id twice, in whatever order they got their turns.
    for (int i = 0; i < kProcs * kEach; ++i) {
        EXPECT_EQ(got[i].alert_id, got[0].alert_id - static_cast<unsigned>(i));
        EXPECT_EQ(std::string(got[i].message), std::string(400, 'b'));
    }
    // Rotation must not restart the numbering: 1766 records before and 100 new ones end at id
    // 1866.
    EXPECT_EQ(got[0].alert_id, static_cast<unsigned>(before + kProcs * kEach));
}

TEST(AlertStore, UnusableStoreOrRecordIsRefused) {
    vtq::test::InstallTree tree;
    LOG_ALERT_RECORD r = make("m");
    r.modtype[sizeof r.modtype - 1] = 'x';  // not terminated in its slot
    // Fills the slot to its last byte, so reading it as a string would run on into the next
    // member. The append has to find this within the slot's length.
    std::memset(r.modtype, 'x', sizeof r.modtype);
    EXPECT_EQ(log_alert_append(&r), LOG_ERR_PARAM);
    EXPECT_EQ(log_alert_append(nullptr), LOG_ERR_PARAM);
    int filled = 0, total = 0;
    // A null buffer is refused when there is room to fill, and a negative skip is refused even
    // with room 0. A null buffer with room 0, further down, is a valid way to ask for the total.
    EXPECT_EQ(log_alert_read(nullptr, 1, 0, &filled, &total), LOG_ERR_PARAM);
    EXPECT_EQ(log_alert_read(nullptr, 0, -1, &filled, &total), LOG_ERR_PARAM);
    // no store yet: empty
    EXPECT_EQ(log_alert_read(nullptr, 0, 0, &filled, &total), 0);
    EXPECT_EQ(total, 0);
    // a folder in place of the store: neither read nor written
    ASSERT_EQ(mkdir(tree.path("log/alert.log").c_str(), 0700), 0);
    LOG_ALERT_RECORD ok = make("m");
    EXPECT_EQ(log_alert_append(&ok), LOG_ERR_IO);
    LOG_ALERT_RECORD out[2];
    EXPECT_EQ(log_alert_read(out, 2, 0, &filled, &total), LOG_ERR_IO);
}

TEST(AlertStore, CommandMessagesBecomeAlertRecords) {
    vtq::test::InstallTree tree;
    void *h = nullptr;
    ASSERT_EQ(log_init("logcmd", &h, 4, 0, nullptr), 0);
    // The slots after the first are zero-filled, and an empty slot names no destination.
    char dest[LOG_CMD_DESTNUM][LOG_CMD_DESTLEN] = {{"alert"}};
    struct Case {
        const char *word;
        const char *level;
    };
    // Error words and the graver ones map to 1, warnings to 2 and the rest to 3, the empty word
    // included. Upper and lower case are alike.
    const std::vector<Case> cases = {{"err", "1"}, {"CRIT", "1"}, {"alert", "1"}, {"emerg", "1"},
                                     {"war", "2"}, {"WARNING", "2"}, {"inf", "3"}, {"notice", "3"},
                                     {"debug", "3"}, {"", "3"}};
    for (const auto &c : cases) ASSERT_EQ(log_cmdwrite(h, dest, c.word, 123456789, "disk\tfull\nnow"), 0) << c.word;
    log_term(h);
    char host[256] = {};
    // One byte is held back from gethostname, so the zero-filled buffer stays terminated even if
    // the name is cut.
    gethostname(host, sizeof host - 1);
    std::string shorthost(host);
    // A name without a dot is kept whole, because find then returns npos and substr takes
    // everything.
    shorthost = shorthost.substr(0, shorthost.find('.'));
    int total = 0;
    auto got = read_all(20, 0, &total);
    ASSERT_EQ(got.size(), cases.size());
    for (size_t i = 0; i < got.size(); ++i) {
        const auto &c = cases[cases.size() - 1 - i];
        EXPECT_STREQ(got[i].level, c.level) << c.word;
        // The number 123456789 is cut to its first seven characters in the record; it is not
        // refused.
        EXPECT_STREQ(got[i].event_id, "1234567");
        EXPECT_STREQ(got[i].modtype, "logcmd");
        EXPECT_EQ(std::string(got[i].server), shorthost.substr(0, 64));
        EXPECT_STREQ(got[i].message, "disk\tfull\nnow");
        EXPECT_EQ(std::strlen(got[i].server_time), 23u);
        // 16 characters reach as far as the minute, as in "2026/01/02 03:04", so the two stamps
        // may differ in seconds and milliseconds.
        EXPECT_EQ(std::string(got[i].server_time).substr(0, 16), std::string(got[i].write_time).substr(0, 16));
    }
}

}  // namespace
