// A program with a cknum_int of its own (the start-up wait command checks
// its time-out that way) links with the command-helper library, keeps its
// own check, and still reaches the library's as cmd_cknum_int. The link of
// this test program is the first check: with the library's cknum_int in
// the object that also holds cmdend, this program would not link.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cmdlib.h"

// The program's own check: at most 4 characters (101), the whole text a
// number (102), not negative (101); 0 with the value.
extern "C" int cknum_int(char *text, int *num) {
    if (std::strlen(text) > 4) return 101;
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 0);
    if (*end != '\0' || end == text) return 102;
    if (v < 0) return 101;
    *num = static_cast<int>(v);
    return 0;
}

namespace {

TEST(OwnCknumInt, ProgramKeepsItsOwnAndTheLibraryStaysReachable) {
    char five[] = "12345", hex[] = "0x10", word[] = "10s";
    int n = -1;
    EXPECT_EQ(cknum_int(five, &n), 101);
    EXPECT_EQ(n, -1);
    EXPECT_EQ(cknum_int(hex, &n), 0);
    EXPECT_EQ(n, 16);
    EXPECT_EQ(cknum_int(word, &n), 102);

    n = -1;
    EXPECT_EQ(cmd_cknum_int(five, &n), 0);
    EXPECT_EQ(n, 12345);
    EXPECT_EQ(cmd_cknum_int(word, &n), CMD_ERR_OPTNUMERIC);

    // The rest of the library is linked too (the object that used to hold
    // the clashing cknum_int).
    EXPECT_EQ(editret_lx(CMD_ERR_OPTMAX), CMD_ERR_OPTION);
}

}  // namespace
