// The command-helper library over the real log and configuration libraries:
// codes to printed lines, user-log lines and exit codes, the ending's trace
// records, the number checks at their limits, the server-name check, the
// host name and the directory maker.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "cmdlib.h"
#include "cmdstart.h"
#include "vtq_testlog.h"
#include "trace.h"
#include "vtq_testtree.h"
#include "vtqxml.h"

namespace {

using vtq::test::log_records;
using vtq::test::InstallTree;

// Reads the whole user log afresh on each call, so callers tell new lines from old ones by
// comparing sizes. A log that does not exist yet gives an empty vector, because the first getline
// fails. The cut comes after the first "] ": "[x] 97 : Text" becomes "97 : Text", and a line
// without that mark is kept whole.
std::vector<std::string> userlog_texts(const InstallTree &tree) {
    std::vector<std::string> out;
    std::ifstream in(tree.path("log/userlog.log.cur"));
    for (std::string l; std::getline(in, l);) {
        size_t p = l.find("] ");
        out.push_back(p == std::string::npos ? l : l.substr(p + 2));
    }
    return out;
}

// The library keeps the indent width and the print switches in the process, so a test that sets
// them would change the next one. The reset therefore runs on both sides of each test, and the
// trace is closed while the install tree still exists: tree_ is a member, destroyed only after
// TearDown.
class CmdLib : public ::testing::Test {
protected:
    void SetUp() override { cmdlib_reset(); }
    void TearDown() override {
        cmdlib_reset();
        traceclose();
    }
    // printerr(ret) with what went to standard output.
    int print(int ret, std::string *out) {
        // Google Test allows one capture of standard output at a time, so print() must not be
        // called between a test's own CaptureStdout and GetCapturedStdout.
        testing::internal::CaptureStdout();
        int code = printerr(ret);
        *out = testing::internal::GetCapturedStdout();
        return code;
    }
    InstallTree tree_;
};

const char kInternal[] = "Internal error. Check if memory or OS resources are sufficient.";

// Each row goes through printerr once and is checked in three places: the returned code, the
// printed text and the user log. The large values are library results that are translated first,
// so 0x1000009 comes back as 97 and is logged as 97.
TEST_F(CmdLib, PrinterrCodesToLinesAndUserLog) {
    struct Case {
        int ret;
        int code;
        std::string printed;
        std::string userlog;  // "" = no user-log line
    };
    const std::string internal = std::string(kInternal) + "\n";
    // In the user log the lines of a message are joined by one blank. The text of 72 already has a
    // blank before its line break, and the log still shows a single one there. The rows with two
    // empty texts are silent, but their code is returned all the same.
    const std::vector<Case> cases = {
        {0, 0, "Command succeeded.\n", "0 : Command succeeded."},
        {240, 0, "", ""},
        {12, 12, "", ""},
        {254, 254, "", ""},
        {83, 83, "", ""},
        {115, 115, "", ""},
        {0x1000009, 97,
         "Could not connect to the server.\nCheck if the cluster daemon is active.\n",
         "97 : Could not connect to the server. Check if the cluster daemon is active."},
        {72, 72,
         "Invalid network partition resource name or forced stop resource name. \n"
         "Specify a valid network partition resource name or forced stop resource name in the cluster.\n",
         "72 : Invalid network partition resource name or forced stop resource name. "
         "Specify a valid network partition resource name or forced stop resource name in the cluster."},
        {60, 60,
         "The group has been started on the other server.\nTo move the group, use \"-h <hostname>\" option.\n",
         "60 : The group has been started on the other server. To move the group, use \"-h <hostname>\" option."},
        {35, 35, internal, "35 : " + std::string(kInternal)},
        {48, 48, internal, "48 : " + std::string(kInternal)},
        {51, 51, internal, "51 : " + std::string(kInternal)},
        {0x3000000, 0, "Command succeeded.\n", "0 : Command succeeded."},
        {0x3000006, 5, "Invalid configuration file.\n", "5 : Invalid configuration file."},
        {0x8000048, 306, "Migration resource does not exist.\n", "306 : Migration resource does not exist."},
        {0x8000065, 3, "Performed stop processing to the stopped cluster daemon.\n",
         "3 : Performed stop processing to the stopped cluster daemon."},
        {0x3000002, 255, internal, "255 : " + std::string(kInternal)},
        {-1, 255, internal, "255 : " + std::string(kInternal)},
    };
    for (const Case &c : cases) {
        // All rows write to the same log, so only the growth counts: a silent row must leave the
        // size as it was, any other row must add exactly one line.
        size_t before = userlog_texts(tree_).size();
        std::string out;
        EXPECT_EQ(print(c.ret, &out), c.code) << c.ret;
        EXPECT_EQ(out, c.printed) << c.ret;
        auto ul = userlog_texts(tree_);
        if (c.userlog.empty()) {
            EXPECT_EQ(ul.size(), before) << c.ret;
        } else {
            // This must be an ASSERT: back() on an empty vector is undefined, and without a new
            // line it would show an earlier row's text.
            ASSERT_EQ(ul.size(), before + 1) << c.ret;
            EXPECT_EQ(ul.back(), c.userlog) << c.ret;
        }
    }
}

TEST_F(CmdLib, IndentedLinesFollowTheWidthAndTheLogJoinsWordForWord) {
    // The width comes from the lengths of both words plus 4, so "stop" and "server1" give 15
    // blanks.
    setspclen(const_cast<char *>("stop"), const_cast<char *>("server1"));  // 4 + 7 + 4
    std::string out;
    EXPECT_EQ(print(39, &out), 39);
    const std::string pad(15, ' ');
    // Only the second and later lines are indented. The first one starts at the column where the
    // caller's output already stands.
    EXPECT_EQ(out, "All servers must be activated.\n" + pad + "When suspending the server,\n" + pad +
                       "the cluster daemon need to be active on all servers in the cluster.\n");
    // The indent belongs to the terminal only; the logged text has single blanks where the line
    // breaks and the padding were.
    EXPECT_EQ(userlog_texts(tree_).back(),
              "39 : All servers must be activated. When suspending the server, the cluster daemon need to be "
              "active on all servers in the cluster.");
    testing::internal::CaptureStdout();
    printspace();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), pad);
    // The reset takes the width back to zero, which is what keeps one test's indent out of the
    // next.
    cmdlib_reset();
    testing::internal::CaptureStdout();
    printspace();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// The switch silences code 0 in both places, standard output and user log, while the returned code
// stays 0. Code 1 is still printed, so the switch does not cover everything that cmdend traces as
// a success.
TEST_F(CmdLib, SuccessMessageOffAfterNotprintSuc) {
    notprint_suc();
    std::string out;
    EXPECT_EQ(print(0, &out), 0);
    EXPECT_EQ(out, "");
    EXPECT_TRUE(userlog_texts(tree_).empty());
    EXPECT_EQ(print(1, &out), 1);
    EXPECT_EQ(out, "Some process was killed.\n");
}

TEST_F(CmdLib, EditretAdmitsTheCommandCodesAndNothingBetween) {
    // Gaps between the admitted sets, the borders of each set, and results of
    // the libraries that are not translated.
    const std::vector<int> unknown = {30,  31,  43,  47,  73,  79,  84,  95,  104, 106, 111,
                                      118, 121, 127, 139, 143, 146, 239, 244, 252, 256, 303,
                                      308, 1000, -1, INT_MIN, 0x1000001, 0x3000001, 0x4000001, 0x8000010};
    // Neighbours of the admitted codes are tested from outside here and from inside in the next
    // list: 30 and 31 become 255, while 29 and 32 pass unchanged. A library result without a
    // translation, such as 0x1000001, becomes 255 as well.
    for (int v : unknown) EXPECT_EQ(editret(v), 255) << v;
    const std::vector<int> kept = {0, 29, 32, 42, 48, 72, 80, 83, 96, 103, 105, 112, 117, 128, 138,
                                   144, 145, 240, 243, 253, 255, 304, 307};
    for (int v : kept) EXPECT_EQ(editret(v), v) << v;
    // Several results may share one command code: 0x1000002 and 0x8000040 both give 6. The high
    // part matters too, since 0x100000d gives 98 but 0x200000f gives 96, so a new row needs the
    // full value.
    const std::vector<std::pair<int, int>> translated = {
        {0x1000002, 6},  {0x8000040, 6},  {0x2000009, 97}, {0x100000d, 98},  {0x200000f, 96},
        {0x8000030, 5},  {0x2000011, 34}, {0x4000000, 0},  {0x4000007, 32},  {0x8000012, 49},
        {0x8000014, 101}, {0x8000015, 52}, {0x8000016, 53}, {0x8000041, 54},  {0x8000042, 55},
        {0x8000043, 56}, {0x8000044, 59}, {0x8000046, 304}, {0x8000047, 305}, {0x8000049, 307},
        {0x8000051, 57}, {0x8000052, 58}, {0x8000060, 102}, {0x8000061, 41}, {0x8000062, 103},
        {0x8000063, 99}, {0x8000064, 100}, {0x8000067, 105},
    };
    for (auto [r, c] : translated) EXPECT_EQ(editret(r), c) << std::hex << r;
}

TEST_F(CmdLib, TableHoldsTheStartUpTextsThatPrinterrNeverReaches) {
    struct Case {
        int code;
        int found;
        std::string text;
    };
    // The return value and the text are separate answers. 115 is in the table with an empty text
    // and gives 0, while 104 is not in it and gives -1, also with an empty text. A caller that
    // looks only at the text cannot tell the two apart.
    const std::vector<Case> cases = {
        {117, 0, "Event service and Mirror Agent are not started."},
        {118, 0, "Node Manager is not started."},
        {119, 0, "Event service and Node Manager are not started."},
        {120, 0, "Node Manager and Mirror Agent are not started."},
        {121, 0, "Event service, Node Manager and Mirror Agent are not started."},
        {115, 0, ""},
        {97, 0, "Could not connect to the server. Check if the cluster daemon is active."},
        {104, -1, ""},
        {122, -1, ""},
    };
    for (const Case &c : cases) {
        char msg[CMD_MSG_SIZE];
        // The fill makes sure that an empty result was really written by the call. With a zeroed
        // buffer, a cmd_message that left msg alone for an unknown code would pass unnoticed.
        std::memset(msg, 'x', sizeof msg);
        EXPECT_EQ(cmd_message(c.code, msg), c.found) << c.code;
        EXPECT_EQ(std::string(msg), c.text) << c.code;
    }
    // The map still turns them into the internal error.
    for (int code : {118, 121}) {
        std::string out;
        EXPECT_EQ(print(code, &out), 255) << code;
        EXPECT_EQ(out, std::string(kInternal) + "\n") << code;
        char name[CMD_ERRSTR_SIZE];
        makeerrstr(code, name);
        EXPECT_STREQ(name, "ERR_INTERNAL");
        // The step to the exit code leaves 118 and 121 as they are, so the 255 above comes from
        // the translation inside printerr and not from this one.
        EXPECT_EQ(editret_lx(code), code);
    }
}

TEST_F(CmdLib, ExitCodesAndTheirNames) {
    struct Case {
        int code;
        int exit_code;
        const char *exit_name;
    };
    // Many command codes fold into one exit code: 52, 56, 60, 63, 304 and 305 all end as 48. Codes
    // outside the folding pass through, even unknown ones such as 999, and those get the name
    // ERR_INTERNAL. The name is looked up for the exit code, so 97 goes to 10 and then to
    // ERR_CONNECT.
    const std::vector<Case> cases = {
        {0, 0, "SUCCESS"},    {1, 1, "KILL"},        {16, 16, "ERR_OPTION"},  {17, 16, "ERR_OPTION"},
        {29, 16, "ERR_OPTION"}, {52, 48, "ERR_GROUP"}, {56, 48, "ERR_GROUP"}, {60, 48, "ERR_GROUP"},
        {63, 48, "ERR_GROUP"}, {304, 48, "ERR_GROUP"}, {305, 48, "ERR_GROUP"}, {57, 51, "ERR_GRP_FAIL"},
        {58, 51, "ERR_GRP_FAIL"}, {306, 51, "ERR_GRP_FAIL"}, {307, 51, "ERR_GRP_FAIL"},
        {59, 35, "ERR_SV_INVALID"}, {96, 10, "ERR_CONNECT"}, {97, 10, "ERR_CONNECT"},
        {98, 8, "ERR_TIMEOUT"}, {61, 61, "CMD_ERR_GRP_ONLINEAUTONMDEST"}, {114, 114, "ERR_INTERNAL"},
        {240, 240, "HELP"},    {253, 253, "ERR_USERSTOP"}, {255, 255, "ERR_INTERNAL"},
        {30, 30, "ERR_INTERNAL"}, {999, 999, "ERR_INTERNAL"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(editret_lx(c.code), c.exit_code) << c.code;
        char name[CMD_ERRSTR_SIZE];
        makeerrstr(c.exit_code, name);
        EXPECT_STREQ(name, c.exit_name) << c.code;
    }
    // Names also exist for codes that have not been folded. 17 asked directly is ERR_OPTMAX, but
    // through editret_lx it becomes 16 and then ERR_OPTION, so the order of the two calls decides
    // which name is seen.
    char name[CMD_ERRSTR_SIZE];
    makeerrstr(97, name);
    EXPECT_STREQ(name, "ERR_CONNECT");
    makeerrstr(17, name);
    EXPECT_STREQ(name, "ERR_OPTMAX");
}

TEST_F(CmdLib, CmdendPrintsMapsAndTraces) {
    // The trace must be open before the first ending, or the records compared below would not be
    // there.
    traceopen("cmdtest", 32, 0, nullptr);
    std::string out;
    testing::internal::CaptureStdout();
    // Two translations in a row: 0x1000009 becomes 97 for the printed message and the user log,
    // and 97 becomes the exit code 10, which is returned and traced as 0xa.
    EXPECT_EQ(cmdend(const_cast<char *>("main.c"), 10, const_cast<char *>("main"), 0x1000009), 10);
    EXPECT_EQ(cmdend(const_cast<char *>("main.c"), 11, const_cast<char *>("main"), 1), 1);
    // This ending stops after the first translation: 0x8000044 becomes 59 and is returned as 59
    // (0x3b in the trace), where editret_lx would have made it 35.
    EXPECT_EQ(cmdend_noeditret(const_cast<char *>("main.c"), 12, const_cast<char *>("main"), 0x8000044), 59);
    // With all printing off, cmdend also skips both translations and hands the raw value back. It
    // still traces, which is why there are four pairs of records but only three messages. The
    // switch lasts until the reset, so this call has to come last.
    notprint_all();
    EXPECT_EQ(cmdend(const_cast<char *>("main.c"), 13, const_cast<char *>("main"), 0x1000009), 0x1000009);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "Could not connect to the server.\nCheck if the cluster daemon is active.\n"
              "Some process was killed.\n"
              "Invalid server.\nSpecify a server that can run and stop the group,\n"
              "or a server that can be a target when you move the group.\n");

    std::vector<std::pair<std::string, std::string>> got;
    // rfind with position 0 tests for a prefix. Other records of the same module are left out, so
    // the comparison depends only on the two records that each ending writes.
    for (auto &r : log_records(tree_, "cmdtest"))
        if (r.text.rfind("errcode", 0) == 0 || r.text.rfind("command", 0) == 0) got.emplace_back(r.level, r.text);
    const std::vector<std::pair<std::string, std::string>> want = {
        {"ERROR", "errcode = 0xa (ERR_CONNECT)"}, {"ERROR", "command failed."},
        {"INFO", "errcode = 0x1 (KILL)"},         {"INFO", "command success."},
        {"ERROR", "errcode = 0x3b (ERR_GRP_DEST)"}, {"ERROR", "command failed."},
        {"ERROR", "errcode = 0x1000009 (ERR_INTERNAL)"}, {"ERROR", "command failed."},
    };
    // Code 1 counts as a success here: its records are INFO and "command success.", although a
    // message was printed for it.
    EXPECT_EQ(got, want);
    // The user-log lines of the three messages carry the command codes.
    auto ul = userlog_texts(tree_);
    ASSERT_EQ(ul.size(), 3u);
    EXPECT_EQ(ul[0].substr(0, 5), "97 : ");
    EXPECT_EQ(ul[1], "1 : Some process was killed.");
    EXPECT_EQ(ul[2].substr(0, 5), "59 : ");
}

TEST_F(CmdLib, NumberChecksAtTheirLimits) {
    struct Case {
        const char *text;
        int ushort_r, int_r, uint_r;
        unsigned long value;  // when accepted
    };
    // 17 means out of range and 18 not a number. The base follows the prefix, so "010" is 8,
    // "0x10" is 16 and "08" fails because 8 is no octal digit. A leading blank is accepted, a
    // trailing one is not, and an empty text counts as 0. For the u_short check "0xffff" gives 17
    // although its value equals the accepted 65535.
    const std::vector<Case> cases = {
        {"65535", 0, 0, 0, 65535},
        {"65536", 17, 0, 0, 65536},
        {"0xffff", 17, 0, 0, 0xffff},
        {"2147483647", 17, 0, 0, 2147483647UL},
        {"2147483648", 17, 17, 0, 2147483648UL},
        {"4294967295", 17, 17, 0, 4294967295UL},
        {"4294967296", 17, 17, 17, 0},
        {"9999999999", 17, 17, 17, 0},
        {"12345678901", 17, 17, 17, 0},
        {"12a", 18, 18, 18, 0},
        {"1 ", 18, 18, 18, 0},
        {"-1", 17, 17, 17, 0},
        {"-0", 0, 0, 0, 0},
        {"", 0, 0, 0, 0},
        {" 42", 0, 0, 0, 42},
        {"010", 0, 0, 0, 8},
        {"0x10", 0, 0, 0, 16},
        {"08", 18, 18, 18, 0},
    };
    for (const Case &c : cases) {
        // The starting value 7 is not the value of any accepted row, so it shows both things: an
        // accepted text replaces it, and a rejected one leaves the caller's variable untouched.
        u_short us = 7;
        int i = 7;
        u_int ui = 7;
        char *t = const_cast<char *>(c.text);
        EXPECT_EQ(cknum_ushort(t, &us), c.ushort_r) << c.text;
        EXPECT_EQ(cknum_int(t, &i), c.int_r) << c.text;
        EXPECT_EQ(cknum_uint(t, &ui), c.uint_r) << c.text;
        EXPECT_EQ(us, c.ushort_r == 0 ? c.value : 7u) << c.text;
        EXPECT_EQ(i, c.int_r == 0 ? static_cast<int>(c.value) : 7) << c.text;
        EXPECT_EQ(ui, c.uint_r == 0 ? c.value : 7u) << c.text;
        int j = 7;
        EXPECT_EQ(cmd_cknum_int(t, &j), c.int_r) << c.text;  // the same check under its own name
        EXPECT_EQ(j, i) << c.text;
    }
}

TEST_F(CmdLib, CksvMatchesConfiguredNamesExactly) {
    ASSERT_EQ(xmllib_init("cmdtest"), 0);
    // The library is started but nothing is loaded, so cksv passes on the XML library's own error,
    // raised by 0x3000000, instead of answering 64 for an unknown server.
    EXPECT_EQ(cksv(const_cast<char *>("s1")), 0x3000000 + VTQ_XMLERR_NOT_LOAD) << "no configuration";
    tree_.write_config("<server name=\"server1\"/><server name=\"server2\"/>");
    ASSERT_EQ(xmllib_load_config(), 0);
    EXPECT_EQ(cksv(const_cast<char *>("server2")), 0);
    // 64 is the answer for a name that is not configured. Case counts, and neither a prefix
    // ("server") nor a longer name ("server22") matches; an empty name is treated the same way.
    EXPECT_EQ(cksv(const_cast<char *>("Server2")), 64);
    EXPECT_EQ(cksv(const_cast<char *>("server")), 64);
    EXPECT_EQ(cksv(const_cast<char *>("server22")), 64);
    EXPECT_EQ(cksv(const_cast<char *>("")), 64);
    EXPECT_EQ(editret(cksv(const_cast<char *>("x"))), 64);
    // The loaded configuration is dropped before the file is replaced, so that the next load reads
    // the new content.
    xmllib_unload_config();
    tree_.write_config("<cluster name=\"c\"/>");
    ASSERT_EQ(xmllib_load_config(), 0);
    int r = cksv(const_cast<char *>("server1"));
    // Without any server element both answers are accepted: name not found, or path not found from
    // the XML library. Callers should not depend on which of the two they get.
    EXPECT_TRUE(r == 64 || r == 0x3000000 + VTQ_XMLERR_NOTEXIST_PATH) << std::hex << r;
    xmllib_unload_config();
    xmllib_term();
}

// The configuration is opened step by step; a close undoes exactly the
// steps that were made (the library can be started again afterwards), and
// a second close does nothing.
TEST_F(CmdLib, ConfigurationOpenAndCloseFollowTheSteps) {
    tree_.write_config("<all><core>1</core></all>");
    const struct {
        const char *type;
        bool ok;
        int step;
    } cases[] = {{"cfget", true, 4}, {"nosuchcommand", false, 2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        CMD_XML x{};
        EXPECT_EQ(cmd_xml_open(&x, c.type) == 0, c.ok);
        EXPECT_EQ(x.step, c.step);
        if (c.ok) {
            int core = 0;
            EXPECT_EQ(cmd_xml_int("/root/all/core", &core), 0);
            EXPECT_EQ(core, 1);
            // A path that does not exist gives -1 and leaves the variable alone, so a caller can
            // put its default there before the read.
            core = 7;
            EXPECT_EQ(cmd_xml_int("/root/all/nothing", &core), -1);
            EXPECT_EQ(core, 7);
        }
        cmd_xml_close(&x);
        EXPECT_EQ(x.step, 0);
        cmd_xml_close(&x);
    }
    // Starting the library once more succeeds only if the closes above, including the one after
    // the failed open, gave back each start.
    ASSERT_EQ(xmllib_init("cmdtest"), 0) << "the library was left started";
    xmllib_term();
}

// A command's own result texts: printed, traced when named, the code kept;
// any other code ends through cmdend.
TEST_F(CmdLib, OwnEndPrintsItsTextsOrEndsThroughCmdend) {
    // An entry with an empty name is printed but not traced. That is the case for code 2, so the
    // three endings below leave only two pairs of records.
    const CMD_OWN_RESULT results[] = {{3, "Invalid option.\n", "ERR_OPTION"}, {2, "\n  Log in as root.\n\n", ""}};
    const struct {
        // cmdcode matters only when code is not in the table: 9 is not listed, so CMD_ERR_INTERNAL
        // goes to cmdend and 255 comes back. For 3 and 2 it is ignored and the code itself is the
        // answer.
        int code, cmdcode, answer;
        const char *out;
    } cases[] = {
        {3, CMD_ERR_INTERNAL, 3, "Invalid option.\n"},
        {2, CMD_ERR_INTERNAL, 2, "\n  Log in as root.\n\n"},
        {9, CMD_ERR_INTERNAL, 255, "Internal error. Check if memory or OS resources are sufficient.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        traceopen("cmdtest", 32, 0, nullptr);  // each end closes it
        // A zeroed CMD_XML stands at step 0, the state of a command that ends before it has opened
        // its configuration.
        CMD_XML x{};
        testing::internal::CaptureStdout();
        EXPECT_EQ(cmd_own_end(&x, results, 2, c.code, c.cmdcode, "main.c", 20, "main"), c.answer);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
    }
    std::vector<std::string> got;
    for (auto &r : log_records(tree_, "cmdtest"))
        if (r.text.rfind("errcode", 0) == 0 || r.text.rfind("command", 0) == 0) got.push_back(r.text);
    EXPECT_EQ(got, (std::vector<std::string>{"errcode = 0x3 (ERR_OPTION)", "command failed.",
                                             "errcode = 0xff (ERR_INTERNAL)", "command failed."}));
}

TEST_F(CmdLib, MkdirMakesEachLevelAndCutsTrailingSlashes) {
    std::string base = tree_.path("work/mk");
    std::string arg = base + "/a/b/c///";
    // vtqmkdir shortens the path in the caller's memory, so it needs a writable copy with its own
    // terminator. The three trailing slashes are gone from buf after the call.
    std::vector<char> buf(arg.begin(), arg.end());
    buf.push_back('\0');
    EXPECT_EQ(vtqmkdir(buf.data()), 0);
    EXPECT_STREQ(buf.data(), (base + "/a/b/c").c_str());
    struct stat st {};
    ASSERT_EQ(stat((base + "/a/b/c").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(vtqmkdir(buf.data()), 0) << "exists already";

    char root[] = "/";
    EXPECT_EQ(vtqmkdir(root), 0);
    EXPECT_STREQ(root, "/");
    // The cutting stops at one character: "///" becomes "/", never an empty path.
    char slashes[] = "///";
    EXPECT_EQ(vtqmkdir(slashes), 0);
    EXPECT_STREQ(slashes, "/");

    tree_.write_file("work/file", "x");
    std::string f = tree_.path("work/file");
    EXPECT_EQ(vtqmkdir(f.data()), 0) << "an existing file counts";
    std::string under = tree_.path("work/file/sub/dir/");
    EXPECT_EQ(vtqmkdir(under.data()), -1) << "a parent that is a file";
    // The failure must leave nothing behind: no level is made below the regular file.
    EXPECT_NE(stat(tree_.path("work/file/sub").c_str(), &st), 0);
}

TEST(CmdLibHost, HostNameIsCutAtTheFirstDot) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a UTS namespace of its own";
    for (const char *name : {"node1.example.test", "plainnode"}) {
        // The host name is changed in a child process with a UTS namespace of its own, so neither
        // the machine nor the second round sees it. The exit status carries the result: 0 match, 1
        // wrong name, 2 setup failed, 3 vtqgethostname failed.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The order matters: sethostname before unshare would rename the real host. _exit ends
            // the child without the parent's exit handlers and without flushing its copied output
            // buffers a second time.
            if (unshare(CLONE_NEWUTS) != 0 || sethostname(name, strlen(name)) != 0) _exit(2);
            char buf[CMD_HOSTNAME_SIZE];
            if (vtqgethostname(buf) != 0) _exit(3);
            // "node1.example.test" gives "node1". For "plainnode" find returns npos, and substr
            // then keeps the whole name.
            std::string want = std::string(name).substr(0, std::string(name).find('.'));
            _exit(want == buf ? 0 : 1);
        }
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        ASSERT_TRUE(WIFEXITED(st));
        EXPECT_EQ(WEXITSTATUS(st), 0) << name;
    }
}

}  // namespace
