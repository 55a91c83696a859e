// Display words of the status display: map symbols, status words and the
// configuration words, as tables of cases; unknown values and their trace
// records; the static answer buffers.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "statdisp.h"
#include "trace.h"
#include "vtq_testhelp.h"
#include "vtq_testtree.h"

namespace {

using vtq::test::InstallTree;

// The functions under test need no tables or configuration, only an open trace log in which
// refused values can be found.
class Words : public ::testing::Test {
protected:
    void SetUp() override { traceopen("statword", 32, 0, nullptr); }
    void TearDown() override { traceclose(); }
    // Log lines that end with "<func>: <text>".
    bool logged(const std::string &func, const std::string &text) const {
        // A match needs the record's end and the ERROR mark. For "mkstr_npact" and "invalid
        // value(0)." the tail is 11 + 2 + 17 = 30 characters, the 2 being the colon and space. The
        // length is tested first because the unsigned subtraction would wrap on a shorter line and
        // compare would throw.
        for (const auto &l : vtq::test::file_lines(tree_.path("log/statword.log")))
            if (l.size() >= func.size() + 2 + text.size() &&
                l.compare(l.size() - text.size() - func.size() - 2, std::string::npos, func + ": " + text) == 0 &&
                l.find(" ERROR ") != std::string::npos)
                return true;
        return false;
    }
    // Counts every line of the log, so the checks for 0 also rely on traceopen writing no line of
    // its own.
    size_t log_size() const { return vtq::test::file_lines(tree_.path("log/statword.log")).size(); }
    InstallTree tree_;
};

// The call is kept as a function and runs only when its row is checked. Rows of one operation
// share a static buffer, so results taken while the table is built would all show the last word.
struct SymCase {
    const char *what;
    std::function<char *()> call;
    const char *want;
};

TEST_F(Words, MapSymbols) {
    // For ic, np and fst the first argument is the server's status and the second the object's
    // own. An offline server gives "-" whatever the object says. The 0x100000 flag is cleared from
    // the server's status only: 0x100003 counts as 3 and gives "o", while 0x100001 as the object's
    // status stays unknown. Status 4 is "-" for ic and np, but "x" for fst and "e" for a group.
    const SymCase cases[] = {
        {"server online", [] { return mksvmapstat(1); }, "o"},
        {"server caution", [] { return mksvmapstat(3); }, "o"},
        {"server offline", [] { return mksvmapstat(2); }, "x"},
        {"server np unsolved", [] { return mksvmapstat(0x10000); }, "x"},
        {"server suspended", [] { return mksvmapstat(10); }, "s"},
        {"server online pending", [] { return mksvmapstat(0x10001); }, "p"},
        {"server offline pending", [] { return mksvmapstat(0x10002); }, "p"},
        {"server unknown", [] { return mksvmapstat(9); }, "-"},
        {"server online, 0x100000 cleared", [] { return mksvmapstat(0x100001); }, "o"},
        {"server online, 0x1000000 kept", [] { return mksvmapstat(0x1000001); }, "-"},
        {"ic on offline server", [] { return mkicmapstat(2, 1); }, "-"},
        {"ic on suspended server", [] { return mkicmapstat(10, 1); }, "o"},
        {"ic down", [] { return mkicmapstat(1, 2); }, "x"},
        {"ic error", [] { return mkicmapstat(1, 4); }, "-"},
        {"ic on flagged server", [] { return mkicmapstat(0x100003, 1); }, "o"},
        {"ic flag not cleared", [] { return mkicmapstat(1, 0x100001); }, "-"},
        {"np online", [] { return mknpmapstat(0x10001, 1); }, "o"},
        {"np error", [] { return mknpmapstat(1, 4); }, "-"},
        {"np down", [] { return mknpmapstat(1, 2); }, "x"},
        {"np on unknown server", [] { return mknpmapstat(9, 1); }, "-"},
        {"fst error", [] { return mkfstmapstat(1, 4); }, "x"},
        {"fst offline", [] { return mkfstmapstat(3, 2); }, "x"},
        {"fst online", [] { return mkfstmapstat(1, 1); }, "o"},
        {"fst on offline server", [] { return mkfstmapstat(2, 4); }, "-"},
        {"group online", [] { return mkgrpmapstat(1); }, "o"},
        {"group error", [] { return mkgrpmapstat(4); }, "e"},
        {"group pending", [] { return mkgrpmapstat(0x10002); }, "p"},
        {"group offline", [] { return mkgrpmapstat(2); }, "-"},
        {"group flag not cleared", [] { return mkgrpmapstat(0x100001); }, "-"},
    };
    for (const auto &c : cases) EXPECT_STREQ(c.call(), c.want) << c.what;
    // An unknown status is an ordinary "-" here, unlike the configuration words, where an unknown
    // value is also traced.
    EXPECT_EQ(log_size(), 0u) << "symbols write no trace record";
}

TEST_F(Words, StatusWords) {
    // 77 has no word of its own and falls back to the same text as 9. Values such as 257 or
    // 0x10001 are looked up whole, not split into a base status and a flag.
    const struct {
        uint32_t val;
        const char *word;
    } table[] = {
        {0, "Normal"},
        {1, "Online"},
        {2, "Offline"},
        {3, "Caution"},
        {4, "Error"},
        {9, "Unknown"},
        {10, "Suspend"},
        {15, "Unused"},
        {257, "Online Failure"},
        {258, "Offline Failure"},
        {0x10000, "Suspension (Network Partition Unsolved)"},
        {0x10001, "Online Pending"},
        {0x10002, "Offline Pending"},
        {77, "Unknown"},
    };
    for (const auto &t : table) {
        EXPECT_STREQ(mkstat(t.val), t.word) << t.val;
        // mkstat removes 0x1000000 before the lookup, so 0x1000001 is still "Online", whereas
        // mksvmapstat above keeps that bit and answers "-".
        EXPECT_STREQ(mkstat(t.val | 0x1000000), t.word) << "simulation flag cleared " << t.val;
        // 0x1100000 sets both flags at once and mksimulatestat clears both: 0x1100001 becomes 1
        // and gives "Online(Dummy Failure)".
        EXPECT_EQ(std::string(mksimulatestat(t.val | 0x1100000)), std::string(t.word) + "(Dummy Failure)") << t.val;
    }
    EXPECT_STREQ(mkstat(0x100001), "Unknown") << "mkstat keeps 0x100000";
    EXPECT_EQ(log_size(), 0u);
}

// op is the function's name as the trace record shows it, so a row checks the word and the source
// of the record together.
struct WordCase {
    const char *op;
    std::function<char *(int)> call;
    int val;
    const char *want;  // "??" is an unknown value with a trace record
};

TEST_F(Words, ConfigurationWords) {
    // The same number means different things per operation, so the word lists cannot be merged: 2
    // is "Absolute" for mkstr_grpfoe but unknown to mkstr_grpstartup, and 4 is unknown to
    // mkstr_procrecoveryact but a valid action for mkstr_harecoveryact. The spelling differs
    // between operations too and is compared exactly.
    const WordCase cases[] = {
        {"mkstr_onoff", mkstr_onoff, 0, "Off"},
        {"mkstr_onoff", mkstr_onoff, 1, "On"},
        {"mkstr_onoff", mkstr_onoff, 257, "??"},
        {"mkstr_grpstartup", mkstr_grpstartup, 1, "Auto Startup"},
        {"mkstr_grpstartup", mkstr_grpstartup, 2, "??"},
        {"mkstr_rscstartup", mkstr_rscstartup, 0, "Manual Startup"},
        {"mkstr_grpfoe", mkstr_grpfoe, 2, "Absolute"},
        {"mkstr_grpfoe", mkstr_grpfoe, -1, "??"},
        {"mkstr_grpfb", mkstr_grpfb, 0, "Manual Failback"},
        {"mkstr_grpfo", mkstr_grpfo, 100, "Auto (Dynamic)"},
        {"mkstr_grpfo", mkstr_grpfo, 201, "Auto (Prioritized in the Server Group / Manual among the Server Group)"},
        {"mkstr_grpfo", mkstr_grpfo, 2, "??"},
        {"mkstr_procrecoveryact", mkstr_procrecoveryact, 2, "Shut down the OS"},
        {"mkstr_procrecoveryact", mkstr_procrecoveryact, 12, "I/O Fencing(Grand Frame Option)"},
        {"mkstr_procrecoveryact", mkstr_procrecoveryact, 4, "??"},
        {"mkstr_procrecoveryact", mkstr_procrecoveryact, 0, "??"},
        {"mkstr_harecoveryact", mkstr_harecoveryact, 1, "No operation"},
        {"mkstr_harecoveryact", mkstr_harecoveryact, 4, "Stop the cluster service and shutdown OS"},
        {"mkstr_harecoveryact", mkstr_harecoveryact, 2, "??"},
        {"mkstr_rscrecoveryact", mkstr_rscrecoveryact, 0, "No Operation (Operates as an activity or deactivity failure)"},
        {"mkstr_rscrecoveryact", mkstr_rscrecoveryact, 6, "Generate an intentional stop error"},
        {"mkstr_rscrecoveryact", mkstr_rscrecoveryact, 7, "??"},
        {"mkstr_npact", mkstr_npact, 12, "Emergency shutdown"},
        {"mkstr_npact", mkstr_npact, 0, "??"},
        {"mkstr_rscactfinal", mkstr_rscactfinal, 0, "No Operation(Next Resources Are Activated)"},
        {"mkstr_rscactfinal", mkstr_rscactfinal, 4, "Stop Cluster Service And OS Shutdown"},
        {"mkstr_rscactfinal", mkstr_rscactfinal, 16, "??"},
        {"mkstr_rscdeactfinal", mkstr_rscdeactfinal, 1, "No Operation(Next Resources Are Not Deactivated)"},
        {"mkstr_rscdeactfinal", mkstr_rscdeactfinal, 15, "I/O Fencing(Grand Frame Option)"},
        {"mkstr_monfinal", mkstr_monfinal, 0, ""},
        {"mkstr_monfinal", mkstr_monfinal, 1, "No Operation"},
        {"mkstr_monfinal", mkstr_monfinal, 6, "Generating Of intentional Stop Error"},
        {"mkstr_monfinal", mkstr_monfinal, 16, "Stop Resource"},
        {"mkstr_monfinal", mkstr_monfinal, 17, "??"},
        {"mkstr_montiming", mkstr_montiming, 1, "Activating"},
        {"mkstr_monctlcmd", mkstr_monctlcmd, 0, "Impossible"},
        {"mkstr_logmethod", mkstr_logmethod, 2, "Message Queue"},
        {"mkstr_logmethod", mkstr_logmethod, 3, "??"},
        {"mkstr_timeoutoccurrenceact", mkstr_timeoutoccurrenceact, 2, "Generate a intentional Stop Error"},
        {"mkstr_timeoutoccurrenceact", mkstr_timeoutoccurrenceact, 5, "??"},
        {"mkstr_fothreshold", mkstr_fothreshold, -1, "Number Of Servers"},
        {"mkstr_fothreshold", mkstr_fothreshold, -2, "-2"},
        {"mkstr_fothreshold", mkstr_fothreshold, 3, "3"},
    };
    for (const auto &c : cases) {
        EXPECT_STREQ(c.call(c.val), c.want) << c.op << "(" << c.val << ")";
        // The std::string makes this a comparison of text; two plain char pointers would be
        // compared by address.
        if (std::string(c.want) == "??") {
            EXPECT_TRUE(logged(c.op, "invalid value(" + std::to_string(c.val) + ").")) << c.op << " " << c.val;
        }
    }
    // The empty word for 0 is a valid answer, so it must not be handled as a failed lookup.
    EXPECT_FALSE(logged("mkstr_monfinal", "invalid value(0).")) << "the empty word is no failure";
    // mkstr_fothreshold has a word for -1 only and prints other numbers as they are, so -2 gives
    // "-2" and no record.
    EXPECT_FALSE(logged("mkstr_fothreshold", "invalid value(-2)."));
}

TEST_F(Words, ShortOnOffAndKeywordWords) {
    // 257 is 0x101 and the cast leaves 1, hence "On". mkstr_onoff takes an int and refuses the
    // same number in the table above.
    EXPECT_STREQ(mkcts_onoff(static_cast<unsigned char>(257)), "On") << "only the low eight bits count";
    EXPECT_STREQ(mkcts_onoff(0), "Off");
    EXPECT_STREQ(mkcts_onoff(2), "??");
    EXPECT_TRUE(logged("mkcts_onoff", "invalid value(2)."));

    // Keywords must match in full and in case: "Normal" and "cls " with a trailing space are both
    // refused, and the record shows the value unchanged.
    const struct {
        std::function<char *(const char *)> call;
        const char *op;
        const char *val;
        const char *want;
    } cases[] = {
        {mkstr_xcltype, "mkstr_xcltype", "normal", "Normal"},
        {mkstr_xcltype, "mkstr_xcltype", "high", "Absolute"},
        {mkstr_xcltype, "mkstr_xcltype", "Normal", "??"},
        {mkstr_monreltype, "mkstr_monreltype", "grp", "Group"},
        {mkstr_monreltype, "mkstr_monreltype", "rsc", "Resource"},
        {mkstr_monreltype, "mkstr_monreltype", "cls", "Itself"},
        {mkstr_monreltype, "mkstr_monreltype", "cls ", "??"},
    };
    for (const auto &c : cases) {
        EXPECT_STREQ(c.call(c.val), c.want) << c.val;
        if (std::string(c.want) == "??") {
            EXPECT_TRUE(logged(c.op, std::string("invalid value(") + c.val + ").")) << c.val;
        }
    }
    // A null pointer must be answered like an unknown keyword and not be read.
    EXPECT_STREQ(mkstr_xcltype(nullptr), "??");
}

TEST_F(Words, EachOperationOverwritesItsOwnBuffer) {
    char *first = mkstat(1);
    char *second = mkstat(2);
    // The arguments are plain char pointers, so this compares addresses. A caller that needs two
    // words of one operation at once has to copy the first.
    EXPECT_EQ(first, second);
    EXPECT_STREQ(first, "Offline") << "the first word is gone";
    // The cast to void pointers makes GoogleTest print addresses rather than text if the check
    // fails. In the next line both symbols are "o", so only the address can tell the buffers
    // apart.
    EXPECT_NE(static_cast<void *>(mkstat(1)), static_cast<void *>(mksimulatestat(1)));
    EXPECT_NE(static_cast<void *>(mknpmapstat(1, 1)), static_cast<void *>(mkfstmapstat(1, 1)));
    EXPECT_NE(static_cast<void *>(mkstr_grpstartup(1)), static_cast<void *>(mkstr_rscstartup(1)));
}

}  // namespace
