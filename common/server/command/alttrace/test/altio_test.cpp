// The alert trace command's readers, sorts and escapes as tables.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "altio.h"
#include "vtq_testtree.h"

namespace {

// Checks the readers, escapes, formats, sorts and path rules of the command, mostly by looping
// over tables of input and expected result. The helper below builds one zeroed alert record, and
// the order tests collect such records in a raw vector. Sorted entries point back into that
// vector, so it has to stay alive and unmoved while they are read. The import tests write a CSV
// file into a temporary tree, take the server names from its header, then read the records with
// those names. The last tests cover folder matching and the opening of the export file.
ALERT_RECORD_INFO rec(const char *server, const char *time, const char *msg = "m") {
    ALERT_RECORD_INFO r;
    // Fields not filled below read as empty text or zero, so a test sees just the values it passed
    // in.
    std::memset(&r, 0, sizeof r);
    std::snprintf(r.szServer, sizeof r.szServer, "%s", server);
    std::snprintf(r.szServerTime, sizeof r.szServerTime, "%s", time);
    std::snprintf(r.szAlertMessage, sizeof r.szAlertMessage, "%s", msg);
    std::snprintf(r.szLevel, sizeof r.szLevel, "%s", "3");
    return r;
}

// The result counts the characters taken from the record, including the comma, so that a caller
// can step to the next field. For "\"abc\",next" that is five quoted characters plus the comma, 6.
// Without a comma, as in "abc", it is the length, 3.
TEST(CsvField, Reader) {
    struct Case {
        const char *record;
        size_t size;
        const char *value;
        int consumed;
    };
    const std::vector<Case> cases = {
        {"\"abc\",next", 64, "abc", 6},
        {"abc,next", 64, "abc", 4},
        {"a b\tc,x", 64, "abc", 6},                   // blanks outside quotes dropped
        {"\" a b \",x", 64, " a b ", 8},
        {"\"say \"\"hi\"\"\",x", 64, "say \"hi\"", 13},
        {"\"a,b\",x", 64, "a,b", 6},
        {"\"abc\"junk,x", 64, "abc", 10},             // after the closing quote: ignored
        {"", 64, "", 0},
        {"abc", 64, "abc", 3},
        {",", 64, "", 1},
        {"\"abcdef\",x", 4, "abc", 9},                // cut at size - 1
        {"abcdef,x", 1, "", 7},
    };
    for (const auto &c : cases) {
        // The buffer has exactly the size passed in and starts full of 'Z', so a missing end byte
        // or an untouched buffer cannot pass for the expected text.
        std::vector<char> out(c.size, 'Z');
        // The count covers the whole field even when the value is cut: "abcdef,x" with size 1
        // stores an empty text and still returns 7. Otherwise the next read would start inside the
        // field.
        EXPECT_EQ(altio_get_field_value_of_csv_record(out.data(), c.size, c.record), c.consumed) << c.record;
        EXPECT_STREQ(out.data(), c.value) << c.record;
    }
    char out[4];
    // A missing buffer, a zero size and a missing record each give -1, which differs from the 0 of
    // an empty record.
    EXPECT_EQ(altio_get_field_value_of_csv_record(nullptr, 4, "x"), -1);
    EXPECT_EQ(altio_get_field_value_of_csv_record(out, 0, "x"), -1);
    EXPECT_EQ(altio_get_field_value_of_csv_record(out, 4, nullptr), -1);
}

TEST(CsvField, LineEndsAndLevels) {
    struct Case {
        std::string in, out;
    };
    // A carriage return goes only when another character stands before it: "a\r\n" becomes "a",
    // but "\r\n" loses just the line feed and leaves "\r".
    for (const auto &c : std::vector<Case>{{"a\r\n", "a"}, {"a\n", "a"}, {"\r\n", "\r"}, {"a", "a"}, {"a\r", "a"}, {"\r", "\r"}}) {
        std::string s = c.in;
        altio_rtrim_lf(s);
        EXPECT_EQ(s, c.out);
    }
    EXPECT_STREQ(altio_get_alert_level_number("warning"), "2");
    EXPECT_STREQ(altio_get_alert_level_number("ERROR"), "1");
    EXPECT_STREQ(altio_get_alert_level_number("Information"), "3");
    // An unknown or missing level name gives the text "-1", not a null pointer, so the result can
    // be printed directly.
    EXPECT_STREQ(altio_get_alert_level_number("Notice"), "-1");
    EXPECT_STREQ(altio_get_alert_level_number(nullptr), "-1");
    EXPECT_STREQ(altio_get_alert_level_string("1"), "Error");
    EXPECT_STREQ(altio_get_alert_level_string("2"), "Warning");
    EXPECT_STREQ(altio_get_alert_level_string("3"), "Information");
    // In the other direction an unknown number comes back as it was given, and only a missing one
    // becomes "Unknown".
    EXPECT_STREQ(altio_get_alert_level_string("-1"), "-1");
    EXPECT_STREQ(altio_get_alert_level_string(nullptr), "Unknown");
}

TEST(Escapes, CsvAndJson) {
    char out[2048];
    altio_get_escaped_string_for_csv(out, sizeof out, "say \"hi\"");
    EXPECT_STREQ(out, "say \"\"hi\"\"");
    altio_get_escaped_string_for_json(out, sizeof out, "q\" b\\ t\t n\n r\r c\x01 e\x1f");
    EXPECT_STREQ(out, "q\\\" b\\\\ t\\t n\\n r\\r c\\u0001 e\\u001f");
    // a pair that does not fit is left out with everything after it
    char small[5];
    // Three letters, the doubled quote and the end byte need 6 bytes and there are 5. The 'd'
    // would fit by itself but is dropped too, so the result stays a true prefix.
    altio_get_escaped_string_for_csv(small, sizeof small, "abc\"d");
    EXPECT_STREQ(small, "abc");
    // The escape for \x01 takes six characters, so the output stops after "ab" and a half-written
    // escape cannot appear.
    altio_get_escaped_string_for_json(small, sizeof small, "ab\x01zz");
    EXPECT_STREQ(small, "ab");
}

TEST(Formats, WidthFormatsAndNames) {
    // The pattern is itself a format that yields a format: "%%" becomes "%" and "%d" takes the
    // width, giving "%-25s" for a later print call.
    EXPECT_STREQ(altio_get_free_width_format("%%-%ds", 25), "%-25s");
    EXPECT_STREQ(altio_get_free_width_format(" %%-%ds", 9999), " %-9999s");
    // Widths are accepted up to 9999. A larger width, a negative one such as -2, or a pattern too
    // long for the result gives a null pointer.
    EXPECT_EQ(altio_get_free_width_format("%%-%ds", 10000), nullptr);
    EXPECT_EQ(altio_get_free_width_format("%%-%ds", -2), nullptr);
    EXPECT_EQ(altio_get_free_width_format((std::string(130, 'x') + "%%-%ds").c_str(), 1), nullptr);
    // The position in this list is the format number, so inserting a name in the middle would
    // shift the numbers of those after it.
    const char *names[] = {"csv", "csv2", "tsv", "tsv2", "txt", "txt2", "txt3", "md", "json"};
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(altio_get_output_format_type(names[i]), i);
        EXPECT_STREQ(altio_get_output_format_name(i), names[i]);
    }
    EXPECT_EQ(altio_get_output_format_type("JSON"), 8);
    EXPECT_EQ(altio_get_output_format_type("xml"), -1);
    EXPECT_STREQ(altio_get_output_format_ext(7), ".md");
    // Nine formats are numbered 0 to 8, so 9 is the first number past the end.
    EXPECT_EQ(altio_get_output_format_ext(9), nullptr);
    EXPECT_EQ(altio_is_valid_sort_method_name("DESC-USORT"), 1);
    EXPECT_EQ(altio_is_valid_sort_method_name("Off"), 1);
    EXPECT_EQ(altio_is_valid_sort_method_name("sideways"), 0);
}

TEST(Formats, LongestMessage) {
    std::vector<ALERT_RECORD_INFO> raw = {rec("s1", "t", "abc"), rec("s1", "t", ""), rec("s2", "t", "abcdef"),
                                          rec("s1", "t", "ab")};
    // The whole field is overwritten, end byte included, so measuring the message must stop at the
    // field size instead of looking for a terminator.
    std::memset(raw[3].szAlertMessage, 'x', sizeof raw[3].szAlertMessage);  // no end byte: 512 at most
    std::vector<alert_record> recs(raw.size());
    // The entries hold pointers into raw, so raw must not grow after this loop.
    for (size_t i = 0; i < raw.size(); ++i) recs[i].palert = &raw[i];
    struct Case {
        int count;
        int width;
    };
    // The width covers the first count entries: 2 sees "abc" and "", giving 3, while 3 also
    // reaches "abcdef" and gives 6. A count of 99 is limited to the four entries present, and zero
    // or a negative count gives 0.
    const std::vector<Case> cases = {{0, 0}, {-1, 0}, {1, 3}, {2, 3}, {3, 6}, {4, 512}, {99, 512}};
    for (const auto &c : cases) EXPECT_EQ(altio_get_max_msg_width_of_alerts(recs, c.count), c.width) << c.count;
    EXPECT_EQ(altio_get_max_msg_width_of_alerts({}, 5), 0);
}

TEST(Formats, MetaLines) {
    char *buf = nullptr;
    size_t len = 0;
    FILE *fp = open_memstream(&buf, &len);
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(altio_output_meta_string(fp, "timezone", "UTC America/New_York"), 0);
    EXPECT_EQ(altio_output_meta_string(fp, "format", "%s%n"), 0);  // the text is data, not a format
    EXPECT_EQ(altio_output_meta_string(fp, "empty", ""), 0);
    EXPECT_EQ(altio_output_meta_number(fp, "records", -3), 0);
    // The stream has to be closed before buf and len are read, since a memory stream updates them
    // on flush or close. The buffer then belongs to the test, which frees it.
    std::fclose(fp);
    EXPECT_EQ(std::string(buf, len),
              "# [META] timezone: UTC America/New_York\n# [META] format: %s%n\n# [META] empty: \n# [META] records: -3\n");
    std::free(buf);
    // a write error is reported
    FILE *full = std::fopen("/dev/full", "w");
    if (full != nullptr) {
        // Without buffering the write fails inside the call under test. With a buffer the error
        // would show up no earlier than the flush.
        std::setvbuf(full, nullptr, _IONBF, 0);
        EXPECT_EQ(altio_output_meta_string(full, "k", "v"), 1);
        std::fclose(full);
    }
}

TEST(Order, DataTypeOfAFile) {
    struct Case {
        std::vector<const char *> times;
        altio_data_type type;
    };
    // Equal neighbours decide nothing, so 1, 1, 2 counts as ascending. A rise followed by a fall,
    // 1, 3, 2, is unknown. An unreadable time is passed over. Equal times throughout give unknown,
    // whereas a list in which no time can be read gives ascending.
    const std::vector<Case> cases = {
        {{"2026/01/01 00:00:01.000", "2026/01/01 00:00:02.000"}, ALTIO_DATA_TYPE_ASC},
        {{"2026/01/01 00:00:02.000", "2026/01/01 00:00:01.000"}, ALTIO_DATA_TYPE_DESC},
        {{"2026/01/01 00:00:01.000", "2026/01/01 00:00:01.000"}, ALTIO_DATA_TYPE_UNKNOWN},
        {{"2026/01/01 00:00:01.000", "2026/01/01 00:00:01.000", "2026/01/01 00:00:02.000"}, ALTIO_DATA_TYPE_ASC},
        {{"2026/01/01 00:00:02.000", "2026/01/01 00:00:02.000", "2026/01/01 00:00:01.000"}, ALTIO_DATA_TYPE_DESC},
        {{"2026/01/01 00:00:01.000", "2026/01/01 00:00:03.000", "2026/01/01 00:00:02.000"}, ALTIO_DATA_TYPE_UNKNOWN},
        {{"2026/01/01 00:00:01.000", "bad", "2026/01/01 00:00:02.000"}, ALTIO_DATA_TYPE_ASC},
        {{"bad", "worse"}, ALTIO_DATA_TYPE_ASC},  // nothing compared
        {{"2026/01/01 00:00:01.000"}, ALTIO_DATA_TYPE_UNKNOWN},
    };
    for (const auto &c : cases) {
        std::vector<ALERT_RECORD_INFO> raw;
        for (const char *t : c.times) raw.push_back(rec("s1", t));
        EXPECT_EQ(altio_get_data_type(raw, 0), c.type) << c.times.size() << " " << c.times[0];
    }
    std::vector<ALERT_RECORD_INFO> raw{rec("s1", "2026/01/01 00:00:01.000"), rec("s1", "2026/01/01 00:00:02.000")};
    // The same rising times as in an ascending file are reported as descending when the second
    // argument is 1.
    EXPECT_EQ(altio_get_data_type(raw, 1), ALTIO_DATA_TYPE_DESC);
}

TEST(Order, FullSortNamesBreakTiesByIndex) {
    // raw order: a(t2) b(t1) c(t1) d(t2) e(t1)
    std::vector<ALERT_RECORD_INFO> raw{rec("s1", "2026/01/01 00:00:02.000", "a"), rec("s1", "2026/01/01 00:00:01.000", "b"),
                                       rec("s1", "2026/01/01 00:00:01.000", "c"), rec("s1", "2026/01/01 00:00:02.000", "d"),
                                       rec("s1", "2026/01/01 00:00:01.000", "e")};
    server_names names;
    names.count = 1;
    names.names = {"s1"};
    struct Case {
        const char *full;
        altio_sort_method method;
        std::string order;
    };
    // Times alone leave a-d and b-c-e tied, and the data part of the name settles them. In
    // descending data a later index is the older record, so an ascending sort gives e, c, b, then
    // d, a. In ascending data the raw order holds: b, c, e, then a, d.
    const std::vector<Case> cases = {
        {"desc-data-asc-sort", ALTIO_SORT_ASC, "ecbda"},
        {"desc-data-desc-sort", ALTIO_SORT_DESC, "adbce"},
        {"asc-data-asc-sort", ALTIO_SORT_ASC, "bcead"},
        {"asc-data-desc-sort", ALTIO_SORT_DESC, "daecb"},
        {"DESC-DATA-ASC-SORT", ALTIO_SORT_DESC, "ecbda"},  // the full name wins over -r
    };
    for (const auto &c : cases) {
        // The data type passed is ascending for every row, so the desc-data rows also show that
        // the full name overrides this argument.
        auto work = altio_sorted_alerts_get(raw, &names, nullptr, ALTIO_DATA_TYPE_ASC, c.method, c.full);
        ASSERT_TRUE(work) << c.full;
        std::string got;
        for (const auto &w : *work) got += w.palert->szAlertMessage;
        EXPECT_EQ(got, c.order) << c.full;
    }
    for (const char *full : {"asc-usort", "desc-usort"}) {
        auto work = altio_sorted_alerts_get(raw, &names, nullptr, ALTIO_DATA_TYPE_ASC, ALTIO_SORT_ASC, full);
        ASSERT_TRUE(work);
        std::string times;
        // Character 18 is the last digit of the seconds. Just the times are compared here, because
        // the order of equal times is left open for these two names.
        for (const auto &w : *work) times += w.corrected_time.substr(18, 1);
        EXPECT_EQ(times, std::strcmp(full, "asc-usort") == 0 ? "11122" : "22111") << full;
    }
    // sort off keeps the raw order; the default picks the row of the data type
    auto off = altio_sorted_alerts_get(raw, &names, nullptr, ALTIO_DATA_TYPE_DESC, ALTIO_SORT_OFF, nullptr);
    std::string got;
    for (const auto &w : *off) got += w.palert->szAlertMessage;
    // The data type given is descending, yet with sorting off the entries stay as they were in
    // raw.
    EXPECT_EQ(got, "abcde");
}

TEST(Order, InvalidRecordsAreMarked) {
    std::vector<ALERT_RECORD_INFO> raw{rec("S1", "2026/01/01 00:00:02.000"), rec("nowhere", "2026/01/01 00:00:01.000"),
                                       rec("s2", "yesterday")};
    server_names names;
    names.count = 2;
    names.names = {"s1", "s2"};
    auto values = time_correction_values_create(2);
    // One offset in milliseconds per server, in the order of the names. The first record belongs
    // to s1, so 02.000 plus 1000 ms gives 03.000.
    values->values = {1000, -1000};
    auto work = altio_sorted_alerts_get(raw, &names, values.get(), ALTIO_DATA_TYPE_DESC, ALTIO_SORT_OFF, nullptr);
    ASSERT_TRUE(work);
    EXPECT_EQ((*work)[0].is_invalid, 0);
    EXPECT_EQ((*work)[0].corrected_time, "2026/01/01 00:00:03.000");  // server names match ignoring case
    // The time of this record is readable, but its server matches no name in the list. It keeps
    // its place and gets the all-zero mark as its time, so the result still has one entry for each
    // raw record.
    EXPECT_EQ((*work)[1].is_invalid, 1);
    EXPECT_EQ((*work)[1].corrected_time, "0000/00/00 00:00:00.000");
    // Here the server is known and the time cannot be parsed, which marks the record as well.
    EXPECT_EQ((*work)[2].is_invalid, 1);
}

TEST(CsvImport, HeaderAndRecords) {
    vtq::test::InstallTree tree;
    struct Case {
        std::string content;
        int max;
        bool ok;
        std::vector<std::string> servers;
    };
    const std::string head = "\"Type\",\"Time\",\"RawTime\",\"ModuleName\",\"EventID\"";
    // Ten lines before the header are accepted and eleven are not. More servers than the maximum,
    // an empty name or an unclosed quote give no list. A short file that ends without a header
    // gives a list with no names, which differs from a failure.
    const std::vector<Case> cases = {
        {head + ",\"Message:s1\",\"Message:s2\"\n", 8, true, {"s1", "s2"}},
        {"# [META] count: 1\n" + head + ",\"Message:only\"\r\n", 8, true, {"only"}},
        {std::string(11, '\n') + head + ",\"Message:late\"\n", 8, false, {}},
        {std::string(10, '\n') + head + ",\"Message:in time\"\n", 8, true, {"in time"}},
        {head + ",\"Message:a\",\"Message:b\",\"Message:c\"\n", 2, false, {}},
        {head + ",\"Message:\"\n", 8, false, {}},
        {head + ",\"Message:x\n", 8, false, {}},
        {"no header here\n", 8, true, {}},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto &c = cases[i];
        std::string path = tree.path("in" + std::to_string(i) + ".csv");
        // The temporary stream is destroyed at the end of the statement, so the content is on file
        // before the reader opens it.
        std::ofstream(path) << c.content;
        auto names = server_names_create_from_csv(path.c_str(), c.max);
        EXPECT_EQ(static_cast<bool>(names), c.ok) << i;
        // The names are compared only where a list is both expected and present, so a failing row
        // does not dereference a null pointer.
        if (names && c.ok) {
            EXPECT_EQ(names->names, c.servers) << i;
        }
    }
}

TEST(CsvImport, LastRecordsAreRead) {
    vtq::test::InstallTree tree;
    std::string content = "\"Type\",\"Time\",\"RawTime\",\"ModuleName\",\"EventID\",\"Message:s1\",\"Message:s2\",\"Message:s3\"\n";
    // Two message columns are empty and the third is filled, so the filled column decides the
    // server. The time text has six decimals, and the "Time" column holds a word, to show that
    // "RawTime" is the one read.
    for (int i = 0; i < 15; ++i)
        content += "\"warning\",\"ignored\",\"2026/01/01 00:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i) +
                   ".000123\",\"mod\",\"" + std::to_string(i) + "\",,,\"third \"\"q\"\"\"\n";
    // Neither this line nor the next counts as a record, although this one contains the separator
    // sequence. With 15 records and a limit of 10, events 5 to 14 remain.
    content += "# a comment \",\" line\n";
    content += "a line without the sequence\n";
    std::string path = tree.path("in.csv");
    std::ofstream(path) << content;
    // The names come first, because the record reader needs them to assign message columns to
    // servers.
    auto names = server_names_create_from_csv(path.c_str(), 8);
    ASSERT_TRUE(names);
    std::vector<ALERT_RECORD_INFO> raw;
    ASSERT_TRUE(altio_raw_alerts_get_from_csv(10, raw, path.c_str(), names.get()));
    ASSERT_EQ(raw.size(), 10u);
    EXPECT_STREQ(raw[0].szEventID, "5");  // the first five are skipped
    // Numbering starts at the first record kept, not at the first in the file.
    EXPECT_EQ(raw[0].alert_id, 0u);
    EXPECT_STREQ(raw[0].szLevel, "2");
    EXPECT_STREQ(raw[0].szServerTime, "2026/01/01 00:00:05.000");  // cut to 23
    EXPECT_STREQ(raw[0].szServer, "s3");
    // The doubled quotes of the CSV text are single again in the stored message.
    EXPECT_STREQ(raw[0].szAlertMessage, "third \"q\"");
    EXPECT_STREQ(raw[9].szEventID, "14");
    // header only: no records
    std::ofstream(path) << "\"Type\",\"Time\",\"RawTime\",\"ModuleName\",\"EventID\",\"Message:s1\"\n";
    auto one = server_names_create_from_csv(path.c_str(), 8);
    // raw still holds ten records from the previous read, so the size check that follows also
    // proves that the reader empties it.
    ASSERT_TRUE(altio_raw_alerts_get_from_csv(10, raw, path.c_str(), one.get()));
    EXPECT_EQ(raw.size(), 0u);
    // no header: unsupported
    std::ofstream(path) << "\"a\",\"b\"\n";
    EXPECT_FALSE(altio_raw_alerts_get_from_csv(10, raw, path.c_str(), one.get()));
}

}  // namespace

#include "pfcmn.h"
#include "pflinux.h"

namespace {

TEST(Paths, StrictlyBelowAFolder) {
    struct Case {
        const char *file, *dir;
        bool below;
    };
    // The folder itself is not below itself, with or without its slash. "/tmpx/y" shares the
    // letters of "/tmp" but not the boundary, and "/var/tmp/a" contains "/tmp/" without starting
    // with it.
    const std::vector<Case> cases = {
        {"/tmp/x", "/tmp/", true},    {"/tmp/x", "/tmp", true},    {"/tmp", "/tmp/", false},
        {"/tmp/", "/tmp/", false},    {"/tmpx/y", "/tmp", false},  {"/tmpx", "/tmp", false},
        {"/var/tmp/a", "/tmp/", false}, {"/tmp/x", "", false},     {"/a/b/c", "/a/b", true},
    };
    for (const auto &c : cases) EXPECT_EQ(pfcmn_is_on_target_dir(c.file, c.dir), c.below) << c.file << " " << c.dir;
    EXPECT_EQ(pfcmn_join_path("/a", "b").value_or(""), "/a/b");
    EXPECT_EQ(pfcmn_join_path("/a/", "b").value_or(""), "/a/b");
    // An empty left part adds no slash, as that would turn the relative "b" into "/b".
    EXPECT_EQ(pfcmn_join_path("", "b").value_or(""), "b");
    EXPECT_FALSE(pfcmn_join_path(nullptr, "b"));
    EXPECT_EQ(pfspec_is_on_tmp_dir("/tmp/a"), 1);
    EXPECT_EQ(pfspec_is_on_tmp_dir("/var/tmp/a"), 1);
    EXPECT_EQ(pfspec_is_on_tmp_dir("/tmp"), 0);
    EXPECT_EQ(pfspec_is_on_tmp_dir("/tmpfoo/a"), 0);
}

TEST(Paths, TheExportFileIsNeverALink) {
    vtq::test::InstallTree tree;
    const std::string target = tree.path("target.txt");
    std::ofstream(target) << "keep";
    const std::string link = tree.path("link.csv");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(pfspec_open_output_file(link.c_str()), nullptr);
    // A null result alone would not show that the target was spared: an open that truncates could
    // have emptied it before failing.
    std::ifstream in(target);
    std::string kept((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(kept, "keep");
    // a dangling link is not followed to make its target
    const std::string dangling = tree.path("dangling.csv");
    ASSERT_EQ(symlink(tree.path("made.txt").c_str(), dangling.c_str()), 0);
    EXPECT_EQ(pfspec_open_output_file(dangling.c_str()), nullptr);
    struct stat st;
    // Creating a file through a dangling link would make its target, so the target must still be
    // absent after the refusal.
    EXPECT_NE(stat(tree.path("made.txt").c_str(), &st), 0);
    // a folder is no export file
    EXPECT_EQ(pfspec_open_output_file(tree.path("log").c_str()), nullptr);
    // an existing file is truncated, a new one made owner-only
    const std::string old = tree.path("old.csv");
    std::ofstream(old) << "previous content";
    FILE *fp = pfspec_open_output_file(old.c_str());
    ASSERT_NE(fp, nullptr);
    // The new text is shorter than the old one, so leftover characters would show if the file were
    // not truncated.
    std::fputs("new", fp);
    std::fclose(fp);
    std::ifstream again(old);
    std::string now((std::istreambuf_iterator<char>(again)), {});
    EXPECT_EQ(now, "new");
    fp = pfspec_open_output_file(tree.path("fresh.csv").c_str());
    ASSERT_NE(fp, nullptr);
    std::fclose(fp);
    ASSERT_EQ(stat(tree.path("fresh.csv").c_str(), &st), 0);
    // The mask 077 selects the group and other bits: mode 0600 gives 0, while 0644 would give 044
    // and fail.
    EXPECT_EQ(st.st_mode & 077, 0u);
}

}  // namespace
