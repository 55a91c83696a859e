// Frame readers on a real configuration: the protected-password switch
// that may be missing, required values, the last-error file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "vtq_testconfmode.h"
#include "vtq_testlog.h"
#include "vtq_testtree.h"
#include "vtqagentlog.h"
#include "vtqcommon.h"
#include "vtqxml.h"

namespace {

using vtq::test::InstallTree;

// Runs the configuration readers against a small installation tree with one monitor, m1, of the
// kind imap4w. The fixture writes the configuration before the XML library is started and loads
// it, then sets the global monitor name and empties the global message buffer that the tests
// compare. Teardown unloads and clears these globals again, so that no test sees the state of
// another.
class FrameReaders : public ::testing::Test {
protected:
    void SetUp() override {
        tree_.write_config(
            "<monitor><imap4w name=\"m1\"><relation><name>g</name></relation><parameters><port>143</port>"
            "<username>u</username><password>secret</password></parameters></imap4w></monitor>");
        ASSERT_EQ(xmllib_init("imap4w"), 0);
        ASSERT_EQ(xmllib_load_config(), 0);
        std::strcpy(gmonname, "m1");
        gshmbuf[0] = '\0';
    }
    void TearDown() override {
        xmllib_unload_config();
        xmllib_term();
        gmonname[0] = '\0';
        ginstallpath[0] = '\0';
    }
    InstallTree tree_;
};

// Two missing values with different outcomes: encrypwd gives the library's own code and leaves the
// message empty, while timeout gives 190 and a message. A caller can so treat the first as a
// switch that is not set.
TEST_F(FrameReaders, EncrypwdMissingGivesTheLibraryCodeAndNoText) {
    int v = 7, size = sizeof v;
    EXPECT_EQ(GetCfgValue("/root/monitor/imap4w@%s/parameters/encrypwd", VTQ_XMLTYPE_INT, &v, &size),
              VTQ_XMLERR_NOTEXIST_PATH);
    EXPECT_STREQ(gshmbuf, "");
    EXPECT_EQ(GetCfgValue("/root/monitor/imap4w@%s/parameters/timeout", VTQ_XMLTYPE_INT, &v, &size), 190);
    EXPECT_STREQ(gshmbuf, "Get config information error. [ret=4] ");
    // The size is passed by address and may have been changed by the failed reads, so it is set
    // again before the read that must succeed.
    size = sizeof v;
    EXPECT_EQ(GetCfgValue("/root/monitor/imap4w@%s/parameters/port", VTQ_XMLTYPE_INT, &v, &size), 0);
    EXPECT_EQ(v, 143);
}

TEST_F(FrameReaders, UserAndPasswordAndExistence) {
    char user[256], pwd[527];
    EXPECT_EQ(GetParamUser("imap4w", "m1", user, sizeof user, pwd, sizeof pwd), 0);
    EXPECT_STREQ(user, "u");
    EXPECT_STREQ(pwd, "secret");
    // Kind and name must both match: m2 of the right kind and m1 of another kind both count as
    // missing.
    EXPECT_EQ(IsMonExist("imap4w", "m1"), 1);
    EXPECT_EQ(IsMonExist("imap4w", "m2"), 0);
    EXPECT_EQ(IsMonExist("smtpw", "m1"), 0);
    EXPECT_EQ(GetParamUser("imap4w", "m2", user, sizeof user, pwd, sizeof pwd), 190);
}

// The password lies in the cluster configuration: each read of it names a
// configuration that group or others can read, or another user owns, in the
// trace log; the password is still handed out.
TEST_F(FrameReaders, ConfigurationOpenToOthersIsNamedInTheTraceLog) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the configuration to other owners";
    // The warnings are looked for in the trace log, so it has to be open before the first read of
    // the password.
    ASSERT_EQ(QebLogOpen("imap4w"), 0);
    vtq::test::check_conf_mode_cases(
        tree_.path("etc/vtq.conf"), vtq::test::kConfModeCases, vtq::test::ConfWarned::Once,
        [&](const std::string &text) { return vtq::test::log_lines_naming(tree_, text); },
        [](const vtq::test::ConfModeCase &c) {
            char user[256], pwd[527];
            EXPECT_EQ(GetParamUser("imap4w", "m1", user, sizeof user, pwd, sizeof pwd), 0) << c.what;
            EXPECT_STREQ(pwd, "secret") << c.what;
        });
    QebLogClose();
}

TEST_F(FrameReaders, LastErrorFile) {
    // The last-error file lies under the install path, which the fixture leaves unset; teardown
    // clears it.
    std::snprintf(ginstallpath, sizeof ginstallpath, "%s", tree_.dir().c_str());
    // 1 means there is nothing new to report, 0 a new error that is now stored. Empty text counts
    // as old, and only the latest error is remembered.
    EXPECT_EQ(IsOldError("odbcw", "m1", ""), 1);
    EXPECT_EQ(IsOldError("odbcw", "m1", "first"), 0);
    EXPECT_EQ(tree_.read_file("log/vtq_odbcw.m1.err"), "first");
    EXPECT_EQ(IsOldError("odbcw", "m1", "first"), 1);
    EXPECT_EQ(IsOldError("odbcw", "m1", "second"), 0);
    EXPECT_EQ(tree_.read_file("log/vtq_odbcw.m1.err"), "second");
    DelTempFile("odbcw", "m1");
    EXPECT_EQ(tree_.read_file("log/vtq_odbcw.m1.err"), "");
}

}  // namespace
