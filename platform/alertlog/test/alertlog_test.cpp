// The alert-log library: records written, checked and paged, on the store
// that log_cmdwrite's "alert" destination shares.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "vtq_testtree.h"
#include "vtqalertlog.h"
#include "vtqlog.h"

namespace {

// Zeroing first leaves alert_id 0 and the write time empty, and terminates each field, so the
// record passes the check unless a test alters it.
ALERT_RECORD_INFO rec(const std::string &msg, const char *level = "2") {
    ALERT_RECORD_INFO r;
    std::memset(&r, 0, sizeof r);
    std::snprintf(r.szEventID, sizeof r.szEventID, "%s", "77");
    std::snprintf(r.szLevel, sizeof r.szLevel, "%s", level);
    std::snprintf(r.szServer, sizeof r.szServer, "%s", "s2");
    std::snprintf(r.szModType, sizeof r.szModType, "%s", "app");
    std::snprintf(r.szServerTime, sizeof r.szServerTime, "%s", "2026/03/01 00:00:00.000");
    std::snprintf(r.szAlertMessage, sizeof r.szAlertMessage, "%s", msg.c_str());
    return r;
}

// Text at a documented offset of a raw 680-byte record.
std::string at(const ALERT_RECORD_INFO &r, size_t off) {
    unsigned char raw[680];
    std::memcpy(raw, &r, sizeof raw);
    return std::string(reinterpret_cast<const char *>(raw + off));
}

// The tree is a member, so it is constructed before SetUp starts the library and destroyed after
// TearDown ends it. GoogleTest builds a new fixture for each test, so the library is started anew
// each time.
struct AlertLogTest : ::testing::Test {
    vtq::test::InstallTree tree;
    void SetUp() override { ASSERT_EQ(alert_log_lib_init(nullptr), 0); }
    void TearDown() override { alert_log_lib_term(); }
};

// A plain TEST, because the fixture would already have started the library. The started flag is
// shared by the whole process, so this relies on other tests ending the library in TearDown.
TEST(AlertLogLib, CallsBeforeInitAreRefused) {
    vtq::test::InstallTree tree;
    ALERT_RECORD_INFO r = rec("m");
    int per = 1, page = 0;
    EXPECT_EQ(alert_log_lib_write(&r), ALT_ERR_NOTINIT);
    EXPECT_EQ(get_alert_by_count(1, &per, &page, &r), ALT_ERR_NOTINIT);
    EXPECT_EQ(alert_log_lib_term(), ALT_ERR_NOTINIT);
}

TEST_F(AlertLogTest, CheckRefusesOnlyBrokenRecords) {
    struct Case {
        const char *what;
        void (*change)(ALERT_RECORD_INFO &);
        int want;
    };
    // The unterminated cases fill the whole width with memset, which leaves no NUL inside the
    // field; strcpy would have added one.
    const std::vector<Case> cases = {
        {"good", [](ALERT_RECORD_INFO &) {}, 0},
        {"empty level", [](ALERT_RECORD_INFO &r) { r.szLevel[0] = '\0'; }, 0},
        {"level 3", [](ALERT_RECORD_INFO &r) { std::strcpy(r.szLevel, "3"); }, 0},
        {"level 4", [](ALERT_RECORD_INFO &r) { std::strcpy(r.szLevel, "4"); }, ALT_ERR_PARAM},
        {"level 12", [](ALERT_RECORD_INFO &r) { std::strcpy(r.szLevel, "12"); }, ALT_ERR_PARAM},
        {"bad time kept", [](ALERT_RECORD_INFO &r) { std::strcpy(r.szServerTime, "yesterday"); }, 0},
        {"unterminated server", [](ALERT_RECORD_INFO &r) { std::memset(r.szServer, 'x', sizeof r.szServer); },
         ALT_ERR_PARAM},
        {"unterminated message",
         [](ALERT_RECORD_INFO &r) { std::memset(r.szAlertMessage, 'x', sizeof r.szAlertMessage); }, ALT_ERR_PARAM},
        {"unterminated event id", [](ALERT_RECORD_INFO &r) { std::memset(r.szEventID, '1', sizeof r.szEventID); },
         ALT_ERR_PARAM},
    };
    for (const auto &c : cases) {
        ALERT_RECORD_INFO r = rec("m");
        c.change(r);
        EXPECT_EQ(check_alert_record_info(&r), c.want) << c.what;
        // The write runs the same check first, so both calls must agree; the accepted records
        // really are appended.
        EXPECT_EQ(alert_log_lib_write(&r), c.want) << c.what;
    }
    EXPECT_EQ(check_alert_record_info(nullptr), ALT_ERR_PARAM);
}

TEST_F(AlertLogTest, WrittenRecordsReadBackByPage) {
    for (int i = 1; i <= 5; ++i) {
        ALERT_RECORD_INFO r = rec("msg " + std::to_string(i));
        // The 999 must be overwritten: the ids run 1 to 5 as the loop does.
        r.alert_id = 999;  // the library gives the id
        ASSERT_EQ(alert_log_lib_write(&r), 0);
        EXPECT_EQ(r.alert_id, static_cast<unsigned>(i));
        // "YYYY/MM/DD hh:mm:ss.mmm" is 23 characters, which with its NUL fills the 24-byte field.
        EXPECT_EQ(std::strlen(r.szWriteTime), 23u);
    }
    struct Case {
        int count, perpage, page;
        int want_per, want_page;
        std::vector<int> msgs;
    };
    // Each row gives count, perpage and page, then the expected perpage, page and messages. In {2,
    // 2, 2} page 2 skips 4 of the 5 records, so one is left, message 1, and perpage comes back as
    // 1.
    const std::vector<Case> cases = {
        {5, 5, 0, 5, 0, {5, 4, 3, 2, 1}},
        {2, 2, 0, 2, 0, {5, 4}},
        {2, 2, 1, 2, 1, {3, 2}},
        {2, 2, 2, 1, 2, {1}},
        {2, 2, 9, 1, 2, {1}},     // past the end: the last page
        {1, 3, 0, 1, 0, {5}},     // no more than the room
        {10, 10, 0, 5, 0, {5, 4, 3, 2, 1}},
    };
    for (const auto &c : cases) {
        // Sized to count and not to perpage, so the row with count 1 and perpage 3 has room for a
        // single record.
        std::vector<ALERT_RECORD_INFO> out(static_cast<size_t>(c.count));
        int per = c.perpage, page = c.page;
        // The result is the number of records in the store, 5 for each row, however few were
        // copied.
        EXPECT_EQ(get_alert_by_count(c.count, &per, &page, out.data()), 5);
        EXPECT_EQ(per, c.want_per);
        EXPECT_EQ(page, c.want_page);
        for (size_t i = 0; i < c.msgs.size() && i < static_cast<size_t>(per); ++i) {
            // Fields are read by raw byte offset instead of by name, so a shifted field would show
            // up as wrong text.
            EXPECT_EQ(at(out[i], 165), "msg " + std::to_string(c.msgs[i])) << c.count << "/" << c.page;
            EXPECT_EQ(at(out[i], 12), "2");
            EXPECT_EQ(at(out[i], 20), "s2");
            EXPECT_EQ(at(out[i], 85), "app");
            EXPECT_EQ(at(out[i], 4), "77");
            EXPECT_EQ(at(out[i], 141), "2026/03/01 00:00:00.000");
        }
    }
    ALERT_RECORD_INFO one;
    // A perpage of 0 must be refused before read_page divides by it. Afterwards per is set to 1,
    // so that the negative page is the sole reason for the second refusal.
    int per = 0, page = 0;
    EXPECT_EQ(get_alert_by_count(1, &per, &page, &one), ALT_ERR_PARAM);
    per = 1;
    page = -1;
    EXPECT_EQ(get_alert_by_count(1, &per, &page, &one), ALT_ERR_PARAM);
}

TEST_F(AlertLogTest, CommandMessagesShareTheStore) {
    ALERT_RECORD_INFO r = rec("from the library");
    ASSERT_EQ(alert_log_lib_write(&r), 0);
    // The first row names the destination; the initialiser leaves the remaining rows empty.
    char dest[LOG_CMD_DESTNUM][LOG_CMD_DESTLEN] = {{"alert"}};
    ASSERT_EQ(log_cmdwrite(nullptr, dest, "err", 5, "from a command"), 0);
    ALERT_RECORD_INFO out[3];
    int per = 3, page = 0;
    // There is room for 3 but 2 records exist, so the result is 2 and out[2] is not looked at.
    ASSERT_EQ(get_alert_by_count(3, &per, &page, out), 2);
    // Newest first puts the command's message, written second, at index 0 with id 2. Its "err"
    // reads back as level "1".
    EXPECT_STREQ(out[0].szAlertMessage, "from a command");
    EXPECT_STREQ(out[0].szLevel, "1");
    EXPECT_EQ(out[0].alert_id, 2u);
    EXPECT_STREQ(out[1].szAlertMessage, "from the library");
}

TEST_F(AlertLogTest, UnreadableStoreFailsEveryCall) {
    // A directory in the place of alert.log cannot be opened for writing even by root, whereas
    // permission bits would not stop a test run as root.
    ASSERT_EQ(mkdir(tree.path("log/alert.log").c_str(), 0700), 0);
    ALERT_RECORD_INFO r = rec("m");
    EXPECT_EQ(alert_log_lib_write(&r), ALT_ERR_STORE);
    int per = 1, page = 0;
    EXPECT_EQ(get_alert_by_count(1, &per, &page, &r), ALT_ERR_STORE);
}

}  // namespace
