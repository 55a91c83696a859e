// Agent trace lines, the detail log's line format, long texts in pieces and
// the splitting of alerts into events (read back from the event log).
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "vtq_testtree.h"
#include "vtqcommon.h"
#include "vtqlog.h"

namespace {

using vtq::test::InstallTree;

// Copies the queued lines from the front on, so the result stays valid after the queue is freed.
std::vector<std::string> queue_lines() {
    std::vector<std::string> v;
    for (LOGMSGPtr p = glogqueue.front; p != nullptr; p = p->next) v.push_back(p->pcontent);
    return v;
}

// Gives each test a fresh install tree, an empty monitor name, a new memory queue and an open
// trace log. The tests work on process-wide globals, so what one sets must be reset here or by the
// test itself. tree_ is built before SetUp and destroyed after TearDown, so the logs have their
// directory throughout.
class AgentLog : public ::testing::Test {
protected:
    void SetUp() override {
        std::memset(gmonname, 0, sizeof gmonname);
        ASSERT_EQ(init_memlog_queue(&glogqueue), 0);
        ASSERT_EQ(log_init("imap4w", &ghtrace, 32, 10000000, nullptr), 0);
        galertpause = 0;
    }
    void TearDown() override {
        log_term(ghtrace);
        ghtrace = nullptr;
        memlog_term(&glogqueue);
        // Ending the queue must also unlink its lines, or the next test would start with a stale
        // front.
        EXPECT_EQ(glogqueue.front, nullptr);
    }
    std::string trace() { return tree_.read_file("log/imap4w.log"); }
    // Texts of the alert events: what follows "Monitor alert: ".
    std::vector<std::string> alerts() {
        std::vector<std::string> v;
        std::istringstream in(tree_.read_file("log/event.log"));
        for (std::string l; std::getline(in, l);) {
            auto p = l.find("imap4w 1: Monitor alert: ");
            // 25 is the length of the searched prefix, so only the alert's own text is kept.
            if (p != std::string::npos) v.push_back(l.substr(p + 25));
        }
        return v;
    }
    InstallTree tree_;
};

TEST_F(AgentLog, DetailLineFormat) {
    // A new queue already holds the START line before anything is traced.
    auto first = queue_lines().at(0);
    EXPECT_TRUE(std::regex_match(first, std::regex(R"(\*\*\*\*\* START \[\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3}\] \[\d{5,}:[0-9a-f]{8}\]\n)")))
        << first;
    LogTrace(2, "a/b/verylongfilename.c", 123, "averyveryverylongfunctionname", "before %s", "args");
    std::strcpy(gmonname, "mon1");
    // The text goes in as an argument, and its percent signs must come out unchanged; a later
    // stage using the finished line as a format would break this.
    LogTrace(16, "x.c", 7, "f", "%s", "100% %s %n literal");
    LogTrace(64, "x.c", 8, "f", "odd level");
    LogTrace(1, "x.c", 9, "f", "%s", std::string(600, 'm').c_str());
    auto l = queue_lines();
    // The START line and the four traced ones; level 64 is queued as well, though the trace log
    // was opened with level 32.
    ASSERT_EQ(l.size(), 5u);
    std::smatch m;
    // Groups: level letter, time, decimal id, hex id, file and line number, function, text. The
    // two source columns are exactly 15 characters wide.
    std::regex line(R"(([EWIT-]) (\d\d/\d\d \d\d:\d\d:\d\d\.\d{3})\[(\d{5,}):([0-9a-f]{8})\](.{15}) (.{15}) (.*)\n)");
    ASSERT_TRUE(std::regex_match(l[1], m, line)) << l[1];
    EXPECT_EQ(m[1], "W");
    // The directory is dropped and the file name cut to 10 characters, so that the colon and four
    // digits still fit: 10 + 1 + 4 = 15.
    EXPECT_EQ(m[5], "verylongfi:0123");
    EXPECT_EQ(m[6], "averyveryverylo");
    EXPECT_EQ(m[7], "[]before args");  // before the monitor name is known
    ASSERT_TRUE(std::regex_match(l[2], m, line)) << l[2];
    EXPECT_EQ(m[1], "T");
    EXPECT_EQ(m[5], "x.c:0007       ");
    EXPECT_EQ(m[6], "f              ");
    EXPECT_EQ(m[7], "[mon1]100% %s %n literal");
    ASSERT_TRUE(std::regex_match(l[3], m, line));
    // A level without a letter of its own shows as a dash.
    EXPECT_EQ(m[1], "-");
    EXPECT_EQ(l[4].size(), 511u) << "510 characters and the newline";
    EXPECT_EQ(l[4].back(), '\n');
    // the trace log got the lines as data too
    EXPECT_NE(trace().find("[mon1]100% %s %n literal"), std::string::npos);
}

TEST_F(AgentLog, DetailFileIsWrittenAtTheEnd) {
    std::strcpy(gmonname, "mon1");
    // The detail file is written under this path and named after the monitor. SetUp does not reset
    // the path, so the test clears it at its end.
    std::snprintf(ginstallpath, sizeof ginstallpath, "%s", tree_.dir().c_str());
    LogTrace(4, "x.c", 1, "f", "one");
    memlog_write_file(&glogqueue);
    std::string text = tree_.read_file("log/mon1_detail.err");
    // rfind with position 0 matches only at the start of the text, so this is a prefix test.
    EXPECT_EQ(text.rfind("***** START [", 0), 0u);
    EXPECT_NE(text.find("[mon1]one\n"), std::string::npos);
    EXPECT_NE(text.find("***** END ["), std::string::npos);
    ginstallpath[0] = '\0';
}

TEST_F(AgentLog, PiecesOfLongTexts) {
    std::strcpy(gmonname, "m");
    EXPECT_EQ(LogTrace_2("abcdef", 3, 7, 4), 0);  // exactly 2 x n: two pieces and an empty one
    EXPECT_EQ(LogTrace_2("abcdefg", 3, 0, 4), 0);
    std::vector<std::string> msgs;
    for (auto &l : queue_lines()) {
        auto p = l.find("[m]");
        // Skips the three characters of "[m]" and drops the newline: 3 + 1 gives the 4. The START
        // line has no such tag and is left out.
        if (p != std::string::npos) msgs.push_back(l.substr(p + 3, l.size() - p - 4));
    }
    std::vector<std::string> want{"pipe(7):abc", "pipe(7):def", "pipe(7):", "pipe(0):abc", "pipe(0):def", "pipe(0):g"};
    EXPECT_EQ(msgs, want);
}

// An alert text is split at newlines and after at most 400 bytes, but not inside a two-byte
// character.
TEST_F(AgentLog, AlertSplitting) {
    // Byte 400 would be the first half of the two-byte character, so the cut moves back to 399 and
    // the whole character opens the next alert.
    std::strcpy(gmonname, "mon1");
    // Here the character ends exactly at byte 400 and stays, leaving only the b. The b is a
    // separate literal because it would otherwise be read as part of the hex escape.
    std::string sj399 = std::string(399, 'a') + "\x82\xa0";
    std::string sj398 = std::string(398, 'a') + "\x82\xa0" + "b";
    struct Case {
        std::string text;
        std::vector<size_t> lengths;  // of the first field of each alert
    } cases[] = {
        {std::string(1000, 'x'), {400, 400, 200}},
        {std::string(100, 'x') + "\n" + std::string(50, 'y'), {100, 50}},
        {sj399, {399, 2}},
        {sj398, {400, 1}},
    };
    for (auto &c : cases) {
        // Removes the events of the previous case, so that alerts() returns only those of this
        // one.
        unlink(tree_.path("log/event.log").c_str());
        ASSERT_EQ(AlertOutX1("x.c", 1, "f", c.text.c_str(), nullptr, nullptr), 0);
        auto a = alerts();
        ASSERT_EQ(a.size(), c.lengths.size());
        // The monitor name follows the text after a space, so the first space's position is the
        // length of the piece.
        for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i].find(' '), c.lengths[i]) << i;
    }
    unlink(tree_.path("log/event.log").c_str());
    AlertOutX1("x.c", 1, "f", "", nullptr, nullptr);
    // An empty text raises no alert at all, unlike the empty piece between two newlines below.
    EXPECT_TRUE(alerts().empty());
    AlertOutX1("x.c", 1, "f", "x\n\ny", nullptr, nullptr);
    auto a = alerts();
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(a[0].rfind("x mon1", 0), 0u);
    EXPECT_EQ(a[1].rfind("mon1", 0), 0u);  // an empty piece: the monitor name first
    EXPECT_EQ(a[2].rfind("y mon1", 0), 0u);
}

TEST_F(AgentLog, AlertFields) {
    std::strcpy(gmonname, "mon1");
    // The doubled tab yields no empty field, and the fourth value, d, is dropped: three fields are
    // kept, then the monitor name follows.
    AlertOutY2("x.c", 1, "f", 1, "a\tb\t\tc\td");
    AlertOutY2("x.c", 1, "f", 1, "a\tb");
    std::string t = trace();
    EXPECT_NE(t.find("altid=1 data=a b c mon1"), std::string::npos) << t;
    EXPECT_NE(t.find("altid=1 data=a b mon1 "), std::string::npos) << t;
    auto a = alerts();
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0], "a b c mon1");
}

TEST_F(AgentLog, CharsetConversion) {
    std::strcpy(gmonname, "mon1");
    AlertOutX1("x.c", 1, "f", "caf\xe9", "ISO-8859-1", "UTF-8");
    auto a = alerts();
    ASSERT_EQ(a.size(), 1u);
    // The single byte e9 has become the two UTF-8 bytes c3 a9.
    EXPECT_EQ(a[0].rfind("caf\xc3\xa9 mon1", 0), 0u);
    // an unknown charset sends the text unconverted
    AlertOutX1("x.c", 1, "f", "plain", "NO-SUCH-SET", "UTF-8");
    // The log was not removed in between, so the count includes the converted alert above.
    EXPECT_EQ(alerts().size(), 2u);
}

}  // namespace
