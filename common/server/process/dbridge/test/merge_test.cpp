// The line parser and the merge of several servers' user logs, over real
// files in a merge directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "aw_mask.h"
#include "aw_merge.h"
#include "bridge_fixture.h"

namespace {

using dbtest::BridgeEnv;

// A user-log line as the log library writes it.
std::string L(const std::string &time, const std::string &level, const std::string &mod, const std::string &msg) {
    // The host and process fields are the same for every server. The SRV token in a merged line
    // can therefore only come from the folder the log was found in. The time is taken as given,
    // which lets a test pass an unpadded one.
    return time + " host 1234 " + level + " [" + mod + "] " + msg + "\n";
}

// The newlines are removed and an empty text gives no lines at all, so the size of the result is
// the number of merged lines.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

// Names, dictionary and folders have to agree: s1 is the first server, the first SRV value and the
// folder s1 below the merge directory. Each test gets its own tree through `env`.
class Merge : public ::testing::Test {
protected:
    BridgeEnv env;
    std::string dir;
    void SetUp() override {
        env.set_servers({"s1", "s2", "s3"});
        env.make_dict({{"SRV", {"s1", "s2", "s3"}}, {"IP", {"10.0.0.1"}}});
        dir = env.tree.path("work/dbridge/collect/m");
        // mkdir() makes one level at a time, so the parents come first. The server folders are
        // left out on purpose; a server without a log is then simply one that put() was not called
        // for.
        ASSERT_EQ(mkdir(env.tree.path("work/dbridge").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(env.tree.path("work/dbridge/collect").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        // aw_merge_userlog() takes no argument and finds both its sources and its output through
        // this directory.
        snprintf(gContext.mergedir, sizeof gContext.mergedir, "%s", dir.c_str());
    }
    // A successful merge removes the log it has read, so a test that merges twice must call this
    // again in between.
    void put(const std::string &server, const std::string &content) {
        env.tree.write_file("work/dbridge/collect/m/" + server + "/userlog.txt", content);
    }
    std::string merged() { return env.tree.read_file("work/dbridge/collect/m/merged_userlog.txt"); }
};

// A refused case gives only the line and the code; its other fields are then null pointers and
// must not be compared.
TEST(Parse, Cases) {
    struct Case {
        const char *line;
        int ret;
        const char *time, *level, *mod, *msg;
    };
    const std::string mod31(31, 'm'), mod30(30, 'm'), mod32(32, 'm');
    // These strings have to outlive the table below, which keeps only pointers to their
    // characters. Names of 30 and 31 characters are accepted and 32 is refused; blanks before the
    // bracket do not count towards the name.
    const std::string l31 = "2024/01/05 03:04:05.006 a b INFO [" + mod31 + "] x\n";
    const std::string l31b = "2024/01/05 03:04:05.006 a b INFO [" + mod31 + "  ] x\n";
    const std::string l30 = "2024/01/05 03:04:05.006 a b INFO [" + mod30 + "] x\n";
    const std::string l32 = "2024/01/05 03:04:05.006 a b INFO [" + mod32 + "] x\n";
    // The time is normalised to 23 characters before it is accepted: "2024/1/5 3:4:5.6" becomes
    // "2024/01/05 03:04:05.006". A fraction of 1000 or a year of five digits would make 24 and is
    // refused.
    const Case cases[] = {
        {"2024/01/05 03:04:05.006 h p ERROR [rm] resource failed\n", 0, "2024/01/05 03:04:05.006", "ERROR", "rm",
         "resource failed\n"},
        {"2024/1/5 3:4:5.6 h p INFO [nm] msg\n", 0, "2024/01/05 03:04:05.006", "INFO", "nm", "msg\n"},
        {"2024/01/05 03:04:05.006 h p INFO [nm]msg\n", AW_ERR_OTHER},  // the name runs on past "]"
        {"2024/01/05 03:04:05.006 h p WARN [mod   ] \t text\n", 0, "2024/01/05 03:04:05.006", "WARN", "mod",
         "text\n"},
        {"2024/01/05 03:04:05.006 h p INFO [mod]   \n", 0, "2024/01/05 03:04:05.006", "INFO", "mod", "   \n"},
        {"2024/01/05 03:04:05.006 h p INFO [mod]", 0, "2024/01/05 03:04:05.006", "INFO", "mod", ""},
        {l31.c_str(), 0, "2024/01/05 03:04:05.006", "INFO", mod31.c_str(), "x\n"},
        {l31b.c_str(), 0, "2024/01/05 03:04:05.006", "INFO", mod31.c_str(), "x\n"},
        {l30.c_str(), 0, "2024/01/05 03:04:05.006", "INFO", mod30.c_str(), "x\n"},
        {l32.c_str(), AW_ERR_OTHER},                                       // module name too long
        {"2024/01/05 03:04:05.006 h p INFO rm msg\n", AW_ERR_OTHER},       // no brackets
        {"2024/01/05 03:04:05.006 h p INFO [rm x] y\n", AW_ERR_OTHER},     // name followed by a word
        {"2024/01/05 03:04:05.006 h p ERRORS [rm] x\n", AW_ERR_OTHER},     // level over 5 characters
        {"2024/01/05 03:04:05 h p INFO [rm] x\n", AW_ERR_OTHER},           // no milliseconds
        {"2024/01/05 03:04:05.1000 h p INFO [rm] x\n", AW_ERR_OTHER},      // does not normalise to 23
        {"12024/01/05 03:04:05.100 h p INFO [rm] x\n", AW_ERR_OTHER},
        {"2024/01/05 03:04:05.006 h p\nINFO [rm] x\n", AW_ERR_OTHER},      // fields across the line end
        {"", AW_ERR_OTHER},
    };
    for (const Case &c : cases) {
        std::string line = c.line;
        // The size passed is the first line's, as the merge passes it.
        size_t size = line.find('\n') == std::string::npos ? line.size() : line.find('\n') + 1;
        AW_MERGEMSG_DATA m{};
        int ret = aw_parse_userlog(line.data(), size, &m);
        EXPECT_EQ(ret, c.ret) << c.line;
        // Leaves before the null fields of a refused case are used, and also when the code itself
        // was wrong, where the parsed fields mean nothing.
        if (ret != 0 || c.ret != 0) continue;
        EXPECT_STREQ(m.timestr, c.time) << c.line;
        EXPECT_STREQ(m.level, c.level) << c.line;
        EXPECT_STREQ(m.modname, c.mod) << c.line;
        // The message is taken by pointer and size because in a merge buffer the next line may
        // follow directly. The newline belongs to the message.
        EXPECT_EQ(std::string(m.pmsg, m.msgsize), c.msg) << c.line;
    }
    AW_MERGEMSG_DATA m{};
    EXPECT_EQ(aw_parse_userlog(nullptr, 5, &m), AW_ERR_OTHER);
    EXPECT_EQ(aw_parse_userlog("x", 1, nullptr), AW_ERR_OTHER);
}

// This parser looks only as far as the level word, so it accepts lines the full one refuses: it
// needs no module in brackets, and it cuts ERRORS to ERROR where aw_parse_userlog() gives an
// error.
TEST(Parse, LevelWord) {
    struct Case {
        const char *line;
        int ret;
        const char *level;
    };
    const Case cases[] = {
        {"2024/01/05 03:04:05.006 h p ERROR [rm] x", 0, "ERROR"},
        {"2024/1/5 3:4:5.6 h p INFO", 0, "INFO"},
        {"2024/01/05 03:04:05.006 h p ERRORS [rm] x", 0, "ERROR"},  // at most 5 characters taken
        {"2024/01/05 03:04:05.006 h p", AW_ERR_OTHER, ""},
        {"garbage", AW_ERR_OTHER, ""},
    };
    for (const Case &c : cases) {
        // Room for the five characters of the longest level and the NUL.
        char level[6] = "-";
        EXPECT_EQ(aw_parse_userlog_level(c.line, strlen(c.line), level), c.ret) << c.line;
        if (c.ret == 0) {
            EXPECT_STREQ(level, c.level) << c.line;
        }
    }
    // The level word must lie within the size given.
    const char *line = "2024/01/05 03:04:05.006 h p ERROR";
    char level[6];
    // The line ends with ERROR, so a size three bytes short leaves "ER". The word is cut at the
    // size, not read on to its end in memory.
    EXPECT_EQ(aw_parse_userlog_level(line, strlen(line) - 3, level), 0);
    EXPECT_STREQ(level, "ER");
    EXPECT_EQ(aw_parse_userlog_level(nullptr, 3, level), AW_ERR_OTHER);
    EXPECT_EQ(aw_parse_userlog_level(line, 0, level), AW_ERR_OTHER);
}

// The result points behind the newline, at the start of the next line. Null means that no complete
// line lies within the size, even if a newline comes right after it, as with size 2 here.
TEST(Parse, NextLine) {
    char buf[] = "ab\ncd";
    EXPECT_EQ(aw_find_nextline(buf, 5), buf + 3);
    EXPECT_EQ(aw_find_nextline(buf, 2), nullptr);
    EXPECT_EQ(aw_find_nextline(buf + 3, 2), nullptr);
    char nul[] = {'a', '\0', 'b', '\n'};
    // The newline is the last byte, so the result is one past the array: good for comparing with
    // the end, not for reading.
    EXPECT_EQ(aw_find_nextline(nul, 4), nul + 4);  // a NUL inside a line does not end it
}

// The two logs alternate in time, so the merge has to change source after each line. Every message
// names a server or an address, which shows that masking applies to the text as well as to the
// token.
TEST_F(Merge, InterleavedServersInTimeOrderMasked) {
    put("s1", L("2024/01/05 10:00:00.100", "INFO", "rm", "s1 started") +
                  L("2024/01/05 10:00:00.300", "ERROR", "rm", "s2 unreachable at 10.0.0.1"));
    put("s2", L("2024/01/05 10:00:00.200", "INFO", "nm", "heartbeat from s1") +
                  L("2024/01/05 10:00:00.400", "WARN", "nm", "srv s3 late"));
    ASSERT_EQ(aw_merge_userlog(), AW_ERR_SUCCESS) << env.log();
    // The host and process fields of the input are gone, and the server token takes their place.
    // The rest of the header is kept.
    EXPECT_EQ(merged(),
              "2024/01/05 10:00:00.100 SRV1 INFO [rm] SRV1 started\n"
              "2024/01/05 10:00:00.200 SRV2 INFO [nm] heartbeat from SRV1\n"
              "2024/01/05 10:00:00.300 SRV1 ERROR [rm] SRV2 unreachable at IP1\n"
              "2024/01/05 10:00:00.400 SRV2 WARN [nm] srv SRV3 late\n");
    struct stat st;
    ASSERT_EQ(stat((dir + "/merged_userlog.txt").c_str(), &st), 0);
    // The merged log may be read and written by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // No unmasked copy stays beside the masked one.
    EXPECT_NE(access((dir + "/s1/userlog.txt").c_str(), F_OK), 0);
    EXPECT_NE(access((dir + "/s2/userlog.txt").c_str(), F_OK), 0);
    // s3 has no folder at all. That is noted in the log and does not make the merge fail.
    EXPECT_NE(env.log().find("s3: open(src) not found."), std::string::npos);
    // The merge data is gone.
    EXPECT_EQ(gContext.mergesrc_head, nullptr);
    EXPECT_EQ(gContext.mergesrc_sorted, nullptr);
    EXPECT_EQ(gContext.mergedst, nullptr);
}

// Compared as written, "2024/01/05" sorts before "2024/1/5", because '0' comes before '1', and the
// later line would be first. Once padded, .006 comes before .010, so both the sorting and the
// output must use the normalised time.
TEST_F(Merge, NormalisedTimeSortsAndIsWritten) {
    put("s1", L("2024/01/05 03:04:05.010", "INFO", "a", "later"));
    put("s2", L("2024/1/5 3:4:5.6", "INFO", "b", "earlier"));
    ASSERT_EQ(aw_merge_userlog(), 0);
    EXPECT_EQ(merged(),
              "2024/01/05 03:04:05.006 SRV2 INFO [b] earlier\n"
              "2024/01/05 03:04:05.010 SRV1 INFO [a] later\n");
}

// All three servers log at the same two moments. The first round comes out as s2, s3, s1 and not
// in server order, so a change in how sources with equal times are queued shows up here.
TEST_F(Merge, EqualTimesRotate) {
    const std::string t0 = "2024/01/05 10:00:00.000", t1 = "2024/01/05 10:00:01.000";
    put("s1", L(t0, "INFO", "m", "first of s1") + L(t1, "INFO", "m", "second of s1"));
    put("s2", L(t0, "INFO", "m", "first of s2") + L(t1, "INFO", "m", "second of s2"));
    put("s3", L(t0, "INFO", "m", "first of s3") + L(t1, "INFO", "m", "second of s3"));
    ASSERT_EQ(aw_merge_userlog(), 0);
    std::vector<std::string> got = lines_of(merged());
    ASSERT_EQ(got.size(), 6u) << merged();
    EXPECT_EQ(got[0], t0 + " SRV2 INFO [m] first of SRV2");
    EXPECT_EQ(got[1], t0 + " SRV3 INFO [m] first of SRV3");
    EXPECT_EQ(got[2], t0 + " SRV1 INFO [m] first of SRV1");
    // For the second round only the time is fixed; which server comes first is left open.
    for (int i = 3; i < 6; ++i) EXPECT_EQ(got[i].substr(0, 23), t1);
}

// A bad line costs only itself: "three" follows three bad lines and still arrives. The last line
// is well formed but has no newline, so it counts as broken and is dropped instead of being
// written with a possibly cut message.
TEST_F(Merge, MalformedAndBrokenLinesAreSkipped) {
    put("s1", L("2024/01/05 10:00:00.100", "INFO", "a", "one") + "garbage without a time\n" +
                  "2024/01/05 10:00:00.150 h p INFO rm no brackets\n" +
                  "2024/01/05 10:00:00.160 h p INFO [rm x] word after name\n" +
                  L("2024/01/05 10:00:00.300", "INFO", "a", "three") +
                  "2024/01/05 10:00:00.400 h p INFO [a] broken last line");
    put("s2", L("2024/01/05 10:00:00.200", "INFO", "b", "two"));
    ASSERT_EQ(aw_merge_userlog(), 0) << env.log();
    EXPECT_EQ(merged(),
              "2024/01/05 10:00:00.100 SRV1 INFO [a] one\n"
              "2024/01/05 10:00:00.200 SRV2 INFO [b] two\n"
              "2024/01/05 10:00:00.300 SRV1 INFO [a] three\n");
    std::string log = env.log();
    // The 999 is AW_ERR_OTHER, the code the parser returns for such lines.
    EXPECT_NE(log.find("s1: aw_parse_userlog() failed(ret:999)."), std::string::npos);
    EXPECT_NE(log.find("s1: mergesrc found at eof. dropped broken line(bufsize:"), std::string::npos);
}

TEST_F(Merge, LongLineIsCutAndTheRestOfTheLogStays) {
    std::string huge(9000, 'x');
    // Replaces three characters by three, so the message keeps its 9000 bytes but starts with a
    // server name. That proves a cut line is still masked.
    huge.replace(0, 3, "s2 ");
    put("s1", L("2024/01/05 10:00:00.100", "INFO", "a", "before") + L("2024/01/05 10:00:00.300", "ERROR", "a", huge) +
                  L("2024/01/05 10:00:00.500", "INFO", "a", "after"));
    put("s2", L("2024/01/05 10:00:00.200", "INFO", "b", "two") + L("2024/01/05 10:00:00.400", "INFO", "b", "four"));
    ASSERT_EQ(aw_merge_userlog(), 0) << env.log();
    std::vector<std::string> got = lines_of(merged());
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0], "2024/01/05 10:00:00.100 SRV1 INFO [a] before");
    EXPECT_EQ(got[1], "2024/01/05 10:00:00.200 SRV2 INFO [b] two");
    // The header takes 39 characters, "SRV2 " another 5, and two of the x's make up the 46.
    EXPECT_EQ(got[2].substr(0, 46), "2024/01/05 10:00:00.300 SRV1 ERROR [a] SRV2 xx");
    EXPECT_LT(got[2].size(), 4096u);
    EXPECT_GT(got[2].size(), 4000u);
    // From position 44 to the end there must be nothing but x, so no piece of a following line has
    // been joined to the cut one.
    EXPECT_EQ(got[2].find_first_not_of('x', 44), std::string::npos);
    // The lines behind the long one are intact and in order, so reading went on after its newline,
    // well beyond the point of the cut.
    EXPECT_EQ(got[3], "2024/01/05 10:00:00.400 SRV2 INFO [b] four");
    EXPECT_EQ(got[4], "2024/01/05 10:00:00.500 SRV1 INFO [a] after");
    EXPECT_NE(env.log().find("s1: line longer than 4094 bytes cut."), std::string::npos);
}

TEST_F(Merge, LineOfExactlyBufferSizeAndMaskGrowth) {
    // A line of 4095 bytes with its newline fills the read buffer exactly and
    // is whole (not cut); masking makes it longer than the output buffer,
    // so the output line is cut to fit.
    env.make_dict({{"SRV", {"s1", "s2", "s3"}}, {"LONGPREFIXFORGROWTH", {"a"}}});
    std::string head = "2024/01/05 10:00:00.300 h p INFO [m] ";
    std::string msg;
    while (head.size() + msg.size() + 2 < 4095) msg += "a ";
    // The header has 37 bytes, so a message of 4057 and the newline make exactly 4095.
    msg.resize(4095 - head.size() - 1);
    ASSERT_EQ((head + msg + "\n").size(), 4095u);
    put("s1", head + msg + "\n" + L("2024/01/05 10:00:00.500", "INFO", "m", "next"));
    ASSERT_EQ(aw_merge_userlog(), 0) << env.log();
    std::vector<std::string> got = lines_of(merged());
    ASSERT_EQ(got.size(), 2u);
    // rfind() from position 0 tests for a beginning only. Each "a" grows from 1 to 20 characters,
    // so over two thousand of them far exceed the output buffer.
    EXPECT_EQ(got[0].rfind("2024/01/05 10:00:00.300 SRV1 INFO [m] LONGPREFIXFORGROWTH1 LONGPREFIXFORGROWTH1", 0), 0u);
    // The added 1 stands for the newline, which lines_of() removed and which has to fit in the
    // buffer too.
    EXPECT_LE(got[0].size() + 1, 4096u);
    EXPECT_EQ(got[1], "2024/01/05 10:00:00.500 SRV1 INFO [m] next");
    // The two kinds of cut are logged apart: the line was read whole, so only the cut after
    // masking may be reported.
    EXPECT_EQ(env.log().find("line longer than"), std::string::npos);
    EXPECT_NE(env.log().find("masked message cut to fit"), std::string::npos);
}

// The seed is fixed, so every run uses the same data and a failure can be repeated. The servers
// have 3, 550 and 700 lines; the merge must carry on properly after s1 has run out.
TEST_F(Merge, ManyLinesAcrossRefillsAndFlushes) {
    // Random times and lengths: the output holds every line exactly once,
    // in ascending time, whatever the buffer boundaries.
    std::mt19937 rng(7);
    std::vector<std::string> expect;
    std::vector<std::string> files(3);
    for (int s = 0; s < 3; ++s) {
        int ms = 0;
        int count = s == 0 ? 3 : 400 + 150 * s;  // s1 ends early
        for (int i = 0; i < count; ++i) {
            // Steps of 0 to 49 ms keep each log in ascending order and also give equal times. At
            // most 700 steps add up to 34300 ms, so the minute stays 00.
            ms += static_cast<int>(rng() % 50);
            char t[32];
            snprintf(t, sizeof t, "2024/01/05 10:%02d:%02d.%03d", ms / 60000, (ms / 1000) % 60, ms % 1000);
            // Server and line number make each message unique, so a doubled line cannot pass for
            // another one. No message contains a dictionary value, and the expected text can be
            // built without masking.
            std::string msg = "n" + std::to_string(s) + "-" + std::to_string(i) + " " +
                              std::string(rng() % 200, static_cast<char>('a' + s));
            files[s] += L(t, "INFO", "m", msg);
            expect.push_back(std::string(t) + " SRV" + std::to_string(s + 1) + " INFO [m] " + msg);
        }
    }
    put("s1", files[0]);
    put("s2", files[1]);
    put("s3", files[2]);
    ASSERT_EQ(aw_merge_userlog(), 0);
    std::vector<std::string> got = lines_of(merged());
    ASSERT_EQ(got.size(), expect.size());
    // The first 23 characters are the time in fixed width, so comparing them as text compares the
    // times. Equal neighbours are allowed.
    for (size_t i = 1; i < got.size(); ++i) ASSERT_LE(got[i - 1].substr(0, 23), got[i].substr(0, 23)) << i;
    // The order among equal times is not known here, so both sides are sorted before the
    // comparison. A lost, doubled or damaged line still makes them differ.
    std::vector<std::string> a = got, b = expect;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    EXPECT_EQ(a, b);
}

// No log at all and an empty log are both a success with an empty result; having nothing to merge
// is not an error.
TEST_F(Merge, NoLogsGiveAnEmptyFile) {
    ASSERT_EQ(aw_merge_userlog(), 0);
    EXPECT_EQ(merged(), "");
    put("s2", "");
    ASSERT_EQ(aw_merge_userlog(), 0);
    EXPECT_EQ(merged(), "");
}

TEST_F(Merge, Failures) {
    // An empty directory name has its own code, apart from the AW_ERR_OTHER of the cases below.
    gContext.mergedir[0] = '\0';
    EXPECT_EQ(aw_merge_userlog(), AW_ERR_INVALIDARG);
    snprintf(gContext.mergedir, sizeof gContext.mergedir, "%s", dir.c_str());

    // A userlog.txt that is a link (from a received archive) is not read.
    env.tree.write_file("work/secret", "2024/01/05 10:00:00.100 h p INFO [a] secret\n");
    ASSERT_EQ(mkdir((dir + "/s1").c_str(), 0755), 0);
    ASSERT_EQ(symlink(env.tree.path("work/secret").c_str(), (dir + "/s1/userlog.txt").c_str()), 0);
    // A missing log is skipped, but a link in its place makes the whole merge fail.
    EXPECT_EQ(aw_merge_userlog(), AW_ERR_OTHER);
    EXPECT_NE(env.log().find("s1: open(src) failed(errno="), std::string::npos);
    ASSERT_EQ(unlink((dir + "/s1/userlog.txt").c_str()), 0);
    // ... nor a server folder that is a link.
    ASSERT_EQ(rmdir((dir + "/s1").c_str()), 0);
    ASSERT_EQ(symlink(env.tree.path("work").c_str(), (dir + "/s1").c_str()), 0);
    // Behind the linked folder lies an ordinary, well-formed log. Only a check of the folder
    // itself can keep it from being read.
    env.tree.write_file("work/userlog.txt", "2024/01/05 10:00:00.100 h p INFO [a] other\n");
    EXPECT_EQ(aw_merge_userlog(), AW_ERR_OTHER);
    // A failed merge must release its list of sources just as a successful one does.
    EXPECT_EQ(gContext.mergesrc_head, nullptr);

    // No dictionary: the server tokens cannot be made.
    ASSERT_EQ(unlink((dir + "/s1").c_str()), 0);
    // With the link gone no server has a log, a state in which NoLogsGiveAnEmptyFile succeeds. The
    // failure here therefore comes from the missing dictionary alone.
    aw_mask_term();
    EXPECT_EQ(aw_merge_userlog(), AW_ERR_OTHER);
}

}  // namespace
