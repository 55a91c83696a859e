// The check of names that the daemon passes on to a command as one argument
// (script, target and log folder of 1501, the disk resource of 1601/1701).
#include <gtest/gtest.h>

#include <string>

#include "rstd.h"

namespace {

TEST(CommandNameCheck, RefusesPathsOptionsAndControlCharacters) {
    struct Case {
        std::string name;
        int result;
    } cases[] = {
        // taken
        {"s.sh", 0},
        {"backup-db_01.sh", 0},
        {"a b.sh", 0},           // a blank stays inside the one argument
        {"node2", 0},
        {"x-", 0},               // a "-" that does not begin the name
        {"a.b.c", 0},            // single dots
        {".hidden", 0},
        {"name\x80\xff", 0},     // bytes above 0x7f (UTF-8 names)
        {"none", 0},
        // refused
        {"", 17},
        {"-", 17},
        {"-rf", 17},
        {"--script", 17},
        {"/tmp/x.sh", 17},
        {"sub/x.sh", 17},
        {"x.sh/", 17},
        {"..", 17},
        {"../x.sh", 17},
        {"a..b", 17},
        {"x...", 17},
        {"a\nb", 17},
        {"a\tb", 17},
        {"a\rb", 17},
        {"\x1b[2J", 17},
        {std::string("a\x7f"), 17},
        {std::string("\x01"), 17},
    };
    for (const auto &c : cases) EXPECT_EQ(rstd_chk_cmd_name(c.name.c_str()), c.result) << "[" << c.name << "]";
    EXPECT_EQ(rstd_chk_cmd_name(nullptr), 17);
}

}  // namespace
