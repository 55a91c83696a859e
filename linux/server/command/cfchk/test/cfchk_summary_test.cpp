// The summary reader of vtqcfchk on written result-file fixtures: which rows
// are printed, how fields are taken, and when the reading fails.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "cfchk.h"
#include "vtq_testtree.h"

namespace {

// Feeds hand-written result files to cfchk_totalresult and compares its return value and printed
// text, held together in one small struct. summarize does a single pass through a temporary
// install tree, and the table test calls it once per case. The missing-file case comes last,
// because it removes the file the table left behind.
struct Summary {
    int ret;
    std::string printed;
};

Summary summarize(const vtq::test::InstallTree &tree, const std::string &csv) {
    tree.write_file("out/cfchk_result.csv", csv);
    char *buf = nullptr;
    size_t len = 0;
    // The stream's buffer and length are only settled once it is flushed or closed, so the string
    // is built after fclose. The buffer then belongs to this function, which frees it.
    FILE *out = open_memstream(&buf, &len);
    int ret = cfchk_totalresult(tree.path("out").c_str(), out);
    std::fclose(out);
    Summary s{ret, std::string(buf, len)};
    std::free(buf);
    return s;
}

TEST(CfChkSummary, RowsAndFields) {
    vtq::test::InstallTree tree;
    struct Case {
        std::string name, csv;
        int ret;
        std::string printed;
    } cases[] = {
        {"quoted fields", "\"0\",\"a\",\"b\",\"c\",\"d\"\n", 0, "a:c\n"},
        {"plain fields, CRLF", "0,a,b,c,d\r\n0,e,f,g,h\r\n", 0, "a:c\ne:g\n"},
        {"other kinds skipped", "\"#kind\",\"target\"\n\"1\",\"total\"\n\"00\",\"x\",\"y\",\"z\",\"w\"\n", 0, ""},
        {"more than five fields", "\"0\",\"a\",\"b\",\"c\",\"d\",\"e\"\n", 0, "a:c\n"},
        {"quotes inside a field split it", "\"0\",\"a\"b\",\"c\",\"d\"\n", 0, "a:c\n"},
        {"an empty field does not count",
         "\"0\",\"ok\",\"b\",\"printed\",\"d\"\n\"0\",\"a\",\"\",\"c\"\n\"0\",\"never\",\"b\",\"c\",\"d\"\n", 255,
         "ok:printed\n"},
        {"four fields", "\"0\",\"a\",\"b\",\"c\"\n", 255, ""},
        {"an empty line", "\"0\",\"a\",\"b\",\"c\",\"d\"\n\n", 255, "a:c\n"},
        {"a line of separators only", ",\"\",\n", 255, ""},
        {"empty file", "", 0, ""},
    };
    // The cases share one tree, each replacing the previous result file.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Summary s = summarize(tree, c.csv);
        EXPECT_EQ(s.ret, c.ret);
        EXPECT_EQ(s.printed, c.printed);
    }
    // No result file.
    std::filesystem::remove(tree.path("out/cfchk_result.csv"));
    // The call needs a valid stream even though only the return value is checked.
    FILE *devnull = std::fopen("/dev/null", "w");
    EXPECT_EQ(cfchk_totalresult(tree.path("out").c_str(), devnull), 255);
    std::fclose(devnull);
}

}  // namespace
