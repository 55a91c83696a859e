// The mirror-disk common module's printers and checks that the rest of the
// command family uses, called directly; the cluster partition is a plain
// file of the test's install tree.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "md_common.h"
#include "vtq_testtree.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// Calls the print and check functions in this process and compares exactly what they leave behind:
// captured stdout or stderr, return values and error outputs. Tables of cases drive the larger
// tests. Error outputs are preset to odd values such as 77 or -7, so that a stored result can be
// told from an output left alone. The partition checks use files of an install tree and steer the
// library's answers through work/md/state, which has to be written before the call it should
// affect.
TEST(MdPrint, SubLine) {
    char line[8];
    // The buffer starts without a terminator, so the string comparison holds only if GetSubLine
    // writes its own, here at index 5 of the 8 bytes.
    std::memset(line, 'x', sizeof line);
    GetSubLine(line, 5);
    EXPECT_STREQ(line, "-----");
    GetSubLine(line, 0);
    EXPECT_STREQ(line, "");
    GetSubLine(nullptr, 3);  // nothing, and no crash
}

// Columns are broken at the width and separated by one blank: at width 4 "abcdefghij" becomes
// abcd, efgh and ij, while "xy" is used up on the first line. Trailing blanks are not printed, a
// null column counts as empty, and width 0 prints nothing at all.
TEST(MdPrint, OneRowWrapsLongColumnsAndUnderlinesAHead) {
    struct Case {
        int head, n, width;
        const char *a, *b;
        const char *out;
    } cases[] = {
        {0, 2, 4, "ab", "cd", "ab   cd\n"},
        {1, 2, 4, "Name", "Stat", "Name Stat\n---- ----\n"},
        {0, 2, 4, "abcdefghij", "xy", "abcd xy\nefgh\nij\n"},
        {0, 2, 3, "a", "bcdefg", "a   bcd\n    efg\n"},
        {0, 2, 4, nullptr, "", "\n"},
        {0, 2, 0, "a", "b", ""},
    };
    for (auto &c : cases) {
        CaptureStdout();
        PrintOneRow(c.head, c.n, c.width, c.a, c.b);
        EXPECT_EQ(GetCapturedStdout(), c.out) << c.a;
    }
}

// Unlike PrintOneRow, each line starts with two blanks. At width 5 the second column begins at
// offset 8 (2 + 5 + 1), which is why the lone "l" stands under the N.
TEST(MdPrint, SingleRowIsIndentedAndCutAtEightyColumns) {
    CaptureStdout();
    EXPECT_EQ(PrintSingleRow(2, 5, "server1x", "Normal"), 0);
    EXPECT_EQ(GetCapturedStdout(), "  serve Norma\n  r1x   l\n");
    // a row wider than a line is cut, never written past its record
    std::string wide(100, 'w');
    CaptureStdout();
    // The column is 100 wide, so the text does not wrap: two blanks and 78 characters fill the 80
    // columns and the other 22 characters are dropped.
    EXPECT_EQ(PrintSingleRow(1, 100, wide.c_str()), 0);
    EXPECT_EQ(GetCapturedStdout(), "  " + std::string(78, 'w') + "\n");
}

// The family selects the wording, "mirror" or "hybrid", for the same code. A code without a text
// of its own falls back to the internal error with its value in hex, and a null code pointer is
// reported as 0x0.
TEST(MdPrint, ErrorMessagesInBothWordings) {
    struct Case {
        int family, code;
        const char *a, *b;
        std::string out;
    } cases[] = {
        {MD_CMDTYPE_MIRROR, -10, nullptr, nullptr, "Error: The mirror driver is not loaded.\n"},
        {MD_CMDTYPE_HYBRID, -10, nullptr, nullptr, "Error: The hybrid driver is not loaded.\n"},
        {MD_CMDTYPE_HYBRID, MD_ERR_NOTFOUND, "hd1", nullptr, "Error: The hybrid disk hd1 is not found.\n"},
        {MD_CMDTYPE_MIRROR, MD_ERR_NOT_CURRENT, "s2", "md1", "Error: Server s2 is not the current server of md1.\n"},
        // an argument is text, never a format
        {MD_CMDTYPE_MIRROR, MD_ERR_NOTFOUND, "%s%n", nullptr, "Error: The mirror disk %s%n is not found.\n"},
        {MD_CMDTYPE_MIRROR, 0x123456, nullptr, nullptr,
         "Error: Internal error (errorcode: 0x123456). \nShut down the cluster and reboot the server.\n"},
    };
    for (auto &c : cases) {
        int code = c.code;
        CaptureStderr();
        PrintErrMessage(c.family, &code, c.a, c.b);
        EXPECT_EQ(GetCapturedStderr(), c.out);
    }
    CaptureStderr();
    PrintErrMessage(MD_CMDTYPE_MIRROR, nullptr);
    EXPECT_EQ(GetCapturedStderr(),
              "Error: Internal error (errorcode: 0x0). \nShut down the cluster and reboot the server.\n");
}

TEST(MdPrint, AddedHintAfterARecoveryError) {
    struct Case {
        int code;
        std::string out;
    } cases[] = {
        {-16, "Failed to resume the automatic mirror recovery. \nIts manual resumption is required to resume mirroring.\n"},
        {-15, "Automatic mirror recovery is disabled. \nIts manual resumption is required to resume mirroring.\n"},
        {-14, ""},
    };
    for (auto &c : cases) {
        int code = c.code;
        CaptureStderr();
        PrintAddMessage(MD_CMDTYPE_MIRROR, &code);
        EXPECT_EQ(GetCapturedStderr(), c.out) << c.code;
    }
}

// The result is 1 for a match, 0 for a readable file with other content and -1 for a failure, with
// the reason in err. Only the beginning counts, so text after the magic word does no harm. Both 1
// and 0 must overwrite the preset 77 with 0.
TEST(MdCheck, ClusterPartitionMagicWord) {
    vtq::test::InstallTree tree;
    tree.write_file("good", std::string(MD_CP_MAGIC) + "_and_more" + std::string(300, '\0'));
    tree.write_file("other", std::string("Vantorique_tar") + std::string(300, '\0'));
    tree.write_file("short", "Vantorique_tarn");  // no whole flag record
    tree.write_file("readonly", std::string(MD_CP_MAGIC) + std::string(300, '\0'), 0444);
    struct Case {
        const char *file;
        int ret, err;
    } cases[] = {
        {"good", 1, 0},
        {"other", 0, 0},
        {"short", -1, MD_ERR_CP_ACCESS},
        {"missing", -1, MD_ERR_CP_OPEN},
    };
    for (auto &c : cases) {
        int err = 77;
        EXPECT_EQ(CheckCPMagicWord(tree.path(c.file).c_str(), &err), c.ret) << c.file;
        EXPECT_EQ(err, c.err) << c.file;
    }
    // the library's own code comes through
    tree.write_file("work/md/state", "fail.MorlenGetFlagFromCP=0x250003\n");
    int err = 0;
    EXPECT_EQ(CheckCPMagicWord(tree.path("good").c_str(), &err), -1);
    EXPECT_EQ(err, 0x250003);
    if (geteuid() != 0) {  // root opens a read-only file for writing all the same
        // The forced library failure is still in the state file, so getting MD_ERR_CP_OPEN here
        // also shows that the partition is opened before the library is asked.
        EXPECT_EQ(CheckCPMagicWord(tree.path("readonly").c_str(), &err), -1);
        EXPECT_EQ(err, MD_ERR_CP_OPEN);
    }
}

// The bitmap size is given in MiB, and the space needed on top of it depends on the sector size.
// Library failures all become MD_ERR_CP_SIZE here instead of coming through as in
// CheckCPMagicWord, while a reported sector size of 0 has its own code. An empty partition is
// refused even for a bitmap of 0.
TEST(MdCheck, BitmapSizeAgainstThePartition) {
    vtq::test::InstallTree tree;
    // 1 MiB of bitmap needs 1034 KiB with 512-byte sectors, 1044 KiB with 4096
    tree.write_file("cp1034", std::string(1034 * 1024, '\0'));
    // One byte less than 1044 KiB: too small with 4096-byte sectors, still enough with 512-byte
    // ones.
    tree.write_file("cp1043", std::string(1043 * 1024 + 1023, '\0'));
    tree.write_file("cp1044", std::string(1044 * 1024, '\0'));
    tree.write_file("empty", "");
    struct Case {
        const char *state, *file;
        int bmp, ret, err;
    } cases[] = {
        {"", "cp1034", 1, TRUE, 0},
        {"", "cp1043", 1, TRUE, 0},
        {"cp.sectorsize=4096\n", "cp1043", 1, FALSE, MD_ERR_CP_TOOSMALL},
        {"cp.sectorsize=4096\n", "cp1044", 1, TRUE, 0},
        {"", "cp1034", 2, FALSE, MD_ERR_CP_TOOSMALL},
        {"", "cp1034", 0, TRUE, 0},
        {"cp.sectorsize=0\n", "cp1034", 1, FALSE, MD_ERR_CP_SECTOR},
        {"fail.MorlenGetSectorSize=0x250004\n", "cp1034", 1, FALSE, MD_ERR_CP_SIZE},
        {"fail.PyxGetDevSize=0x250005\n", "cp1034", 1, FALSE, MD_ERR_CP_SIZE},
        {"", "empty", 0, FALSE, MD_ERR_CP_SIZE},
        {"", "missing", 1, FALSE, MD_ERR_CP_SIZE},
    };
    for (auto &c : cases) {
        // Rewritten for each case, so a sector size or forced failure does not carry over into the
        // next one.
        tree.write_file("work/md/state", c.state);
        int err = 77;
        EXPECT_EQ(chkBMPSize(tree.path(c.file).c_str(), c.bmp, &err), c.ret) << c.state << c.file << c.bmp;
        EXPECT_EQ(err, c.err) << c.state << c.file << c.bmp;
    }
}

TEST(MdCheck, AgentStatus) {
    PG_AGENT_PID_STATUS st{7, 8};
    SetInitStatus(&st, 1234, 2);
    EXPECT_EQ(st.agent_pid, 1234);
    EXPECT_EQ(st.agent_status, 2);
    SetInitStatus(&st, 0, 5);  // not a process: nothing stored
    SetInitStatus(&st, -3, 5);
    EXPECT_EQ(st.agent_pid, 1234);
    EXPECT_EQ(st.agent_status, 2);
    SetInitStatus(nullptr, 1, 1);
}

// The accepted lengths end at 1023 characters for a device ("/dev/" and 1018 more) and 255 for a
// server. A server name may have hyphens only inside and must not be all digits, so "1a3" passes
// and "123" does not. A request count is digits only, with leading zeros allowed.
TEST(MdCheck, NamesAndCounts) {
    const std::string s255(255, 'a'), s256(256, 'a'), d1023 = "/dev/" + std::string(1018, 'x'),
                      d1024 = "/dev/" + std::string(1019, 'x');
    struct Case {
        int (*fn)(const char *);
        std::string text;
        int ret;
    } cases[] = {
        {CheckDEVName, "/dev/sdb1", TRUE},
        {CheckDEVName, "/DeV/md0", TRUE},
        {CheckDEVName, "/dev/", FALSE},
        {CheckDEVName, "/dev/-x", FALSE},
        {CheckDEVName, "dev/sdb", FALSE},
        {CheckDEVName, "/dev/mapper/x", TRUE},  // only the beginning is checked
        {CheckDEVName, d1023, TRUE},
        {CheckDEVName, d1024, FALSE},
        {CheckServerName, "s1", TRUE},
        {CheckServerName, "a", TRUE},
        {CheckServerName, "node-2", TRUE},
        {CheckServerName, "-node", FALSE},
        {CheckServerName, "node-", FALSE},
        {CheckServerName, "node_2", FALSE},
        {CheckServerName, "node.lab", FALSE},
        {CheckServerName, "123", FALSE},
        {CheckServerName, "1a3", TRUE},
        {CheckServerName, "", FALSE},
        {CheckServerName, s255, TRUE},
        {CheckServerName, s256, FALSE},
        {CheckReqCount, "0", TRUE},
        {CheckReqCount, "0123", TRUE},
        {CheckReqCount, "", FALSE},
        {CheckReqCount, "-1", FALSE},
        {CheckReqCount, "1 ", FALSE},
    };
    for (auto &c : cases) EXPECT_EQ(c.fn(c.text.c_str()), c.ret) << c.text.substr(0, 40);
    // Null needs calls of its own, because the table's std::string cannot hold it.
    EXPECT_EQ(CheckDEVName(nullptr), FALSE);
    EXPECT_EQ(CheckServerName(nullptr), FALSE);
    EXPECT_EQ(CheckReqCount(nullptr), FALSE);
}

// Numbers are read with C prefixes, so "010" is 8 and "0x1f" is 31, and the accepted values lie
// between 1 and 9999. "0" and "-1" are stored although they are refused, while "10000" is refused
// without being stored; a caller has to go by the return value, not by num.
TEST(MdCheck, NumberCheck) {
    struct Case {
        const char *text;
        int ret, num;  // num -7: not stored
    } cases[] = {
        {"12", TRUE, 12},     {"9999", TRUE, 9999}, {"10000", FALSE, -7}, {"010", TRUE, 8},
        {"0x1f", TRUE, 31},   {"0x", FALSE, -7},    {"08", FALSE, -7},    {"0", FALSE, 0},
        {"-1", FALSE, -1},    {"+5", TRUE, 5},      {"1a", FALSE, -7},    {"", FALSE, -7},
        {" 12", TRUE, 12},
    };
    for (auto &c : cases) {
        std::string t = c.text;
        int num = -7;
        EXPECT_EQ(cknum_int(t.data(), &num), c.ret) << c.text;
        EXPECT_EQ(num, c.num) << c.text;
    }
}

}  // namespace
