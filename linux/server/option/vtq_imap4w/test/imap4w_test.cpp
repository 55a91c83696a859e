// vtq_imap4w as the monitor service meets it: a real install tree and
// resource table, against a real IMAP4 server (dovecot, run by the test
// helpers with its own configuration on a private loopback port) and scripted servers
// for the exact edge cases. Alerts are read back from the event log.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "vtq_testagenttree.h"
#include "imap_answer.h"
#include "vtq_testscript.h"
#include "vtq_testhelp.h"
#include "vtq_testservers.h"
#include "vtqmci.h"

namespace {

using agenttest::AgentTree;
using agenttest::contains;
using agenttest::ScriptServer;
using vtq::test::free_port;
using namespace agenttest;

// Escapes text for an XML element. CR needs a character reference because an XML parser turns a
// literal CR LF into a single LF, and a password with a line break would then reach the agent one
// byte short.
std::string xml_escape(const std::string &s) {
    std::string o;
    for (char c : s) {
        if (c == '&') o += "&amp;";
        else if (c == '<') o += "&lt;";
        else if (c == '>') o += "&gt;";
        else if (c == '\r') o += "&#13;";
        else o += c;
    }
    return o;
}

// Configuration values for one run of the agent. The default password holds a blank, a quote and a
// dollar sign, so an ordinary login already exercises the quoting. With certificate 1 the tests
// expect LOGIN, with 0 AUTHENTICATE LOGIN.
struct Settings {
    int port = 0;
    int timeout = 5;
    int certificate = 1;
    std::string user = "alice";
    std::string password = "p a\"ss$x";
    std::string encrypwd;  // empty: not configured
};

// Builds the monitor's XML. The encrypwd element is left out when the field is empty, so such a
// run covers a configuration without it. User and password are escaped; encrypwd goes in as it
// stands and must be plain text such as "1".
std::string imap_body(const Settings &s) {
    std::string b = "<parameters><ipaddress>127.0.0.1</ipaddress><port>" + std::to_string(s.port) +
                    "</port><certificate>" + std::to_string(s.certificate) + "</certificate><username>" +
                    xml_escape(s.user) + "</username><password>" + xml_escape(s.password) + "</password>";
    if (!s.encrypwd.empty()) b += "<encrypwd>" + s.encrypwd + "</encrypwd>";
    return b + "</parameters><polling><timeout>" + std::to_string(s.timeout) + "</timeout></polling>";
}

// Encodes base64 apart from the agent's own code, so the two can be compared. Three bytes become
// four characters; a rest of one byte ends in "==", a rest of two in "=".
std::string b64(const std::string &s) {
    static const char t[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string o;
    size_t i = 0;
    for (; i + 2 < s.size(); i += 3) {
        // The casts to unsigned char matter: a negative char would be sign-extended and give a
        // wrong index into the 64-character table.
        unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8 | (unsigned char)s[i + 2];
        o += t[v >> 18], o += t[(v >> 12) & 63], o += t[(v >> 6) & 63], o += t[v & 63];
    }
    // The loop leaves i at a multiple of three with zero, one or two bytes to go; with zero
    // neither branch runs and no padding is added.
    if (s.size() - i == 1) {
        unsigned v = (unsigned char)s[i] << 16;
        o += t[v >> 18], o += t[(v >> 12) & 63], o += "==";
    } else if (s.size() - i == 2) {
        unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8;
        o += t[v >> 18], o += t[(v >> 12) & 63], o += t[(v >> 6) & 63], o += "=";
    }
    return o;
}

// The tag of a line the agent sent (before the first blank).
std::string tag_of(const std::string &l) { return l.substr(0, l.find(' ')); }
// Gives an empty string for a line without a blank, so comparing it with a command name fails
// instead of throwing.
std::string after_tag(const std::string &l) {
    auto p = l.find(' ');
    return p == std::string::npos ? "" : l.substr(p + 1);
}

// Runs scan_answer with the tag T1 over whole answers. The "* NO" line appears with both values of
// cap: it settles the command while CAPABILITY is awaited, and is otherwise skipped in favour of
// the tagged line after it.
TEST(ImapAnswer, Scan) {
    struct Case {
        std::string answer;
        bool cap;
        imap4w::AnswerKind kind;
        std::string status;
    } cases[] = {
        {"* OK hi\r\n* CAPABILITY IMAP4rev1\r\nT1 OK done\r\n", true, imap4w::ANSWER_TAGGED, "OK done"},
        {"* OK hi\r\n", true, imap4w::ANSWER_NONE, ""},
        {"* no busy\r\nT1 OK\r\n", true, imap4w::ANSWER_NO, "* no busy"},
        {"* NO busy\r\nT1 OK\r\n", false, imap4w::ANSWER_TAGGED, "OK"},
        {"t1 ok fine\r\n", false, imap4w::ANSWER_TAGGED, "ok fine"},
        {"T12 OK other tag\r\n", false, imap4w::ANSWER_NONE, ""},
        {"+ VXNlcm5hbWU6\r\n", false, imap4w::ANSWER_CONTINUE, " VXNlcm5hbWU6"},
        {"T1 NO [AUTHENTICATIONFAILED] x", false, imap4w::ANSWER_TAGGED, "NO [AUTHENTICATIONFAILED] x"},
        {"", true, imap4w::ANSWER_NONE, ""},
    };
    for (auto &c : cases) {
        auto s = imap4w::scan_answer(c.answer.c_str(), c.answer.size(), "T1", c.cap);
        EXPECT_EQ(s.kind, c.kind) << c.answer;
        EXPECT_EQ(s.status, c.status) << c.answer;
    }
    EXPECT_TRUE(imap4w::status_ok("ok"));
    EXPECT_FALSE(imap4w::status_ok("O"));
    EXPECT_FALSE(imap4w::status_ok("NO"));
}

TEST(ImapAnswer, LoginQuoting) {
    auto seg = imap4w::login_segments("al ice", "p a\"s\\s$x");
    ASSERT_EQ(seg.size(), 1u);
    EXPECT_EQ(seg[0], "LOGIN \"al ice\" \"p a\\\"s\\\\s$x\"\r\n");
    // The literal counts raw bytes: "a", CR, LF and the nine of "T2 LOGOUT" make 12. The closing
    // quote and escapes of a quoted string are absent, and the command's own CR LF is not counted.
    seg = imap4w::login_segments("u", "a\r\nT2 LOGOUT");
    ASSERT_EQ(seg.size(), 2u);
    EXPECT_EQ(seg[0], "LOGIN \"u\" {12}\r\n");
    EXPECT_EQ(seg[1], "a\r\nT2 LOGOUT\r\n");
    // A literal user name does not end the command: the password follows the raw bytes in the same
    // segment, after a blank.
    seg = imap4w::login_segments("x\ny", "pw");
    ASSERT_EQ(seg.size(), 2u);
    EXPECT_EQ(seg[0], "LOGIN {3}\r\n");
    EXPECT_EQ(seg[1], "x\ny \"pw\"\r\n");
}

// Holds one install tree for the agent. GoogleTest builds a new fixture object for each test, so
// t_ and the files set up through it are not carried from one test object to the next.
class Imap4w : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp at once and also keeps the test body from running, so
        // without root neither the tree check nor the policy is reached.
        if (geteuid() != 0) GTEST_SKIP() << "the agent insists on root; run the tests as root";
        ASSERT_TRUE(t_.ok());
        t_.tree().write_policy("imap4w", full_log_policy("imap4w"));
    }
    // Takes the settings by value, so writing the port leaves the caller's copy alone. The server
    // must exist before the call, because its port goes into the configuration that the agent then
    // reads.
    RunResult run_against(ScriptServer &srv, Settings s) {
        s.port = srv.port();
        t_.configure("imap1", imap_body(s));
        return t_.run("imap1");
    }
    AgentTree t_{"imap4w", "vtq_imap4w"};
};

// An untagged "* OK" line, which scan_answer skips even while CAPABILITY is awaited; the tagged
// line after it settles the command.
const char *kGreeting = "* OK [CAPABILITY IMAP4rev1 AUTH=LOGIN] ready\r\n";

// Follows a whole LOGIN dialogue. The script's line() steps pair with the agent's four commands,
// so the recorded lines can be checked by position.
TEST_F(Imap4w, PlainLoginQuotedOnTheWire) {
    ScriptServer srv({send(kGreeting), line(), send("* CAPABILITY IMAP4rev1\r\n$TAG OK done\r\n"), line(),
                      send("$TAG OK logged in\r\n"), line(), send("$TAG ok\r\n"), line(),
                      send("* BYE\r\n$TAG OK bye\r\n")});
    auto r = run_against(srv, Settings{});
    EXPECT_EQ(r.exit_code, 0) << r.log;
    EXPECT_EQ(r.descript, "Success. ");
    EXPECT_EQ(r.progress, 4);
    auto l = srv.lines();
    ASSERT_EQ(l.size(), 4u);
    EXPECT_EQ(after_tag(l[0]), "CAPABILITY");
    EXPECT_EQ(after_tag(l[1]), "LOGIN \"alice\" \"p a\\\"ss$x\"");
    EXPECT_EQ(after_tag(l[2]), "NOOP");
    EXPECT_EQ(after_tag(l[3]), "LOGOUT");
    for (size_t i = 0; i < l.size(); ++i) {
        // rfind with position 0 can match at the start alone, which makes this a prefix test.
        EXPECT_EQ(tag_of(l[i]).rfind("CLSMAIL", 0), 0u);
        // Indexing the string literal maps the place in the dialogue to the expected last digit:
        // CAPABILITY 0, LOGIN 1, NOOP 4, LOGOUT 5. The digits 2 and 3 do not occur when LOGIN is
        // used.
        EXPECT_EQ(tag_of(l[i]).back(), "0145"[i]) << "the tag ends with the command's index";
    }
    EXPECT_FALSE(contains(r.log, "p a\"ss$x")) << "the password never reaches the log";
    EXPECT_TRUE(contains(r.log, "send (LOGIN) command"));
}

// Covers certificate 0, where user name and password go out as two separate replies to "+" lines,
// giving six lines instead of four.
TEST_F(Imap4w, AuthenticateLoginSendsBase64) {
    ScriptServer srv({send(kGreeting), line(), send("$TAG OK\r\n"), line(), send("+ VXNlcm5hbWU6\r\n"), line(),
                      send("+ UGFzc3dvcmQ6\r\n"), line(), send("$TAG OK authenticated\r\n"), line(),
                      send("$TAG OK\r\n"), line(), send("$TAG OK\r\n")});
    Settings s;
    s.certificate = 0;
    // 255 bytes are 85 groups of three, and 85 times four is 340, so the encoded name has no
    // padding.
    s.user = std::string(255, 'u');  // encodes to 340 characters
    auto r = run_against(srv, s);
    EXPECT_EQ(r.exit_code, 0) << r.log;
    auto l = srv.lines();
    ASSERT_EQ(l.size(), 6u);
    EXPECT_EQ(after_tag(l[1]), "AUTHENTICATE LOGIN");
    // Replies to a continuation request carry no tag, so the whole line is compared instead of
    // after_tag.
    EXPECT_EQ(l[2], b64(s.user));
    EXPECT_EQ(l[2].size(), 340u);
    EXPECT_EQ(l[3], b64(s.password));
    EXPECT_EQ(after_tag(l[4]), "NOOP");
    // Base64 is reversible, so the encoded forms have to stay out of the log just as the plain
    // password does.
    EXPECT_FALSE(contains(r.log, b64(s.password)));
    EXPECT_FALSE(contains(r.log, b64(s.user)));
}

// Runs one scripted server per table row and checks exit code, description and progress. Refused
// logins of either method must give 106, a missing answer 200, and other IMAP4 failures 9;
// progress is 4 in all rows, failed or not.
TEST_F(Imap4w, EdgeCases) {
    struct Case {
        const char *name;
        int certificate;
        std::vector<Step> steps;
        // Expected exit code of the agent; text is the description that has to accompany it.
        int want;
        std::string text;
        std::string alert;  // in the event log when not empty
    } cases[] = {
        // the tagged line after two skipped lines, then answers in pieces
        {"split answers", 1,
         {line(), send(kGreeting), send("* CAPABILITY IMAP4rev1\r\n"), pause(200), send("$TAG OK\r\n"), line(),
          send("$TAG O"), pause(200), send("K in\r\n"), line(), send("* NO warn\r\n$TAG ok\r\n"), line(),
          send("$TAG OK\r\n")},
         0, "Success. ", ""},
        {"NO greeting", 1, {send("* NO server busy\r\n"), line(), hold()}, 9, "Detected error in IMAP4. ",
         "imap4w 1: Monitor alert: imap1 : * NO server busy"},
        {"CAPABILITY refused", 1, {send(kGreeting), line(), send("$TAG BAD no\r\n"), hold()}, 9,
         "Detected error in IMAP4. ", "Monitor alert: imap1 : "},
        {"LOGIN refused", 1,
         {send(kGreeting), line(), send("$TAG OK\r\n"), line(), send("$TAG NO [AUTHENTICATIONFAILED] bad\r\n"),
          hold()},
         106, "Detected authority error. ", "Monitor alert: imap1 : CLSMAIL"},
        // a refused AUTHENTICATE is an authority error, not a time-out
        {"AUTHENTICATE refused", 0,
         {send(kGreeting), line(), send("$TAG OK\r\n"), line(), send("$TAG NO not supported\r\n"), hold()}, 106,
         "Detected authority error. ", ""},
        {"password refused", 0,
         {send(kGreeting), line(), send("$TAG OK\r\n"), line(), send("+ \r\n"), line(), send("+ \r\n"), line(),
          send("$TAG NO bad\r\n"), hold()},
         106, "Detected authority error. ", ""},
        {"NOOP fails", 1,
         {send(kGreeting), line(), send("$TAG OK\r\n"), line(), send("$TAG OK\r\n"), line(), send("$TAG NO x\r\n"),
          hold()},
         9, "Detected error in IMAP4. ", ""},
        {"closed without answer", 1, {line(), close_conn()}, 9, "Detected error in IMAP4. ", ""},
        {"silence", 1, {hold()}, 200, "Detected timeout error. ", ""},
        // greeting without end of line forever: bounded by the wait time
        {"no end of line", 1, {send("* OK"), hold()}, 200, "Detected timeout error. ", ""},
    };
    for (auto &c : cases) {
        ScriptServer srv(c.steps);
        Settings s;
        s.certificate = c.certificate;
        // The "silence" and "no end of line" rows end through the wait time alone, so a short
        // value keeps the whole table quick.
        s.timeout = 2;
        auto r = run_against(srv, s);
        EXPECT_EQ(r.exit_code, c.want) << c.name << "\n" << r.log;
        EXPECT_EQ(r.descript, c.text) << c.name;
        EXPECT_EQ(r.progress, 4) << c.name;
        if (!c.alert.empty()) EXPECT_TRUE(contains(r.events, c.alert)) << c.name << "\n" << r.events;
        // The tree is shared by the rows of this test. Without removing the event log, an alert
        // from an earlier row could satisfy the search of a later one.
        unlink(t_.tree().path("log/event.log").c_str());
    }
}

// Uses a port from free_port with no server started on it. The 111 in the description is
// ECONNREFUSED on Linux, so the system's error number has to reach the text.
TEST_F(Imap4w, RefusedConnect) {
    Settings s;
    s.port = free_port();
    t_.configure("imap1", imap_body(s));
    auto r = t_.run("imap1");
    EXPECT_EQ(r.exit_code, 5);
    EXPECT_EQ(r.descript, "Failed to connect to IMAP4 server. [ret=111] ");
    EXPECT_EQ(r.progress, 4);
}

// After the "+" the script needs two line() steps for one segment: the password's own CR LF makes
// the literal arrive as two lines, the second of which also carries the end of the command.
TEST_F(Imap4w, PasswordWithLineBreakGoesAsLiteral) {
    // the server reads the literal after its "+"; the password's line break
    // cannot start a command of its own
    ScriptServer srv({send(kGreeting), line(), send("$TAG OK\r\n"), line(), send("+ go ahead\r\n"), line(), line(),
                      send("$TAG OK\r\n"), line(), send("$TAG OK\r\n"), line(), send("$TAG OK\r\n")});
    Settings s;
    s.password = "a\r\nX1 DELETE inbox";
    auto r = run_against(srv, s);
    EXPECT_EQ(r.exit_code, 0) << r.log;
    auto l = srv.lines();
    ASSERT_GE(l.size(), 4u);
    // The password is 1 + 2 + 15 bytes, so the header reads {18}; a count that left out the CR LF
    // would make the server read the end of the password as command text.
    EXPECT_EQ(after_tag(l[1]), "LOGIN \"alice\" {" + std::to_string(s.password.size()) + "}");
    EXPECT_EQ(l[2], "a");
    EXPECT_EQ(l[3], "X1 DELETE inbox");  // the literal's bytes, read as data by the server
}

// Sends far more lines than a command needs, none of which settles it: they begin neither with a
// tag nor with "+" nor with "* NO".
TEST_F(Imap4w, ManyLinesAreBounded) {
    std::string burst;
    // One line is 2 + 200 + 2 = 204 bytes, so a burst holds 61,200 bytes and the five bursts
    // together 306,000 bytes in 1,500 lines.
    for (int i = 0; i < 300; ++i) burst += "* " + std::string(200, 'x') + "\r\n";
    std::vector<Step> steps{line()};
    for (int i = 0; i < 5; ++i) steps.push_back(send(burst));
    steps.push_back(hold());
    ScriptServer srv(steps);
    Settings s;
    // The wait time is long on purpose: exit code 9 instead of 200 shows that the amount of data
    // ended the check, not the clock.
    s.timeout = 30;
    auto r = run_against(srv, s);
    EXPECT_EQ(r.exit_code, 9) << r.log;
    EXPECT_EQ(r.descript, "Detected error in IMAP4. ");
}

// Packs one password and runs the agent with encrypwd 1, then 2, then 1 again with a text that was
// never packed. The blocks give each scripted server its own scope, so one is destroyed before the
// next starts.
TEST_F(Imap4w, ProtectedPasswords) {
    ASSERT_EQ(mci_make_key(), 0);
    char stored[MCI_STORED_MAX];
    ASSERT_EQ(mci_pack_pwd("s3cret pw", stored, sizeof stored), 0);
    {
        ScriptServer srv({send(kGreeting), line(), send("$TAG OK\r\n"), line(), send("$TAG OK\r\n"), line(),
                          send("$TAG OK\r\n"), line(), send("$TAG OK\r\n")});
        Settings s;
        s.password = stored;
        s.encrypwd = "1";
        auto r = run_against(srv, s);
        EXPECT_EQ(r.exit_code, 0) << r.log;
        // Stops the test when LOGIN was never sent, since the next check indexes the second line.
        ASSERT_GE(srv.lines().size(), 2u);
        EXPECT_EQ(after_tag(srv.lines()[1]), "LOGIN \"alice\" \"s3cret pw\"");
        EXPECT_TRUE(contains(r.log, "unpack password ok."));
    }
    {
        // encrypwd 2: the stored text is taken as it is
        ScriptServer srv({send(kGreeting), line(), send("$TAG OK\r\n"), line(), send("$TAG OK\r\n"), line(),
                          send("$TAG OK\r\n"), line(), send("$TAG OK\r\n")});
        Settings s;
        s.password = stored;
        s.encrypwd = "2";
        auto r = run_against(srv, s);
        EXPECT_EQ(r.exit_code, 0);
        ASSERT_GE(srv.lines().size(), 2u);
        EXPECT_EQ(after_tag(srv.lines()[1]), "LOGIN \"alice\" \"" + std::string(stored) + "\"");
    }
    {
        // a stored text the library refuses: its result is the exit code
        ScriptServer srv({hold()});
        // The server has no line to read in its script; together with the empty list below this
        // shows that the bad password ends the run before a command is sent.
        Settings s;
        s.password = "not protected";
        s.encrypwd = "1";
        auto r = run_against(srv, s);
        EXPECT_EQ(r.exit_code, MCI_ERR_FORMAT);
        EXPECT_TRUE(contains(r.log, "unpack password error(172)")) << r.log;
        EXPECT_TRUE(srv.lines().empty()) << "nothing is checked";
    }
}

// A real IMAP4 server: dovecot, run by the test helpers on a private loopback port.
TEST_F(Imap4w, RealServerBothLoginMethods) {
    // missing() gives the reason when the server cannot be used here, and an empty string
    // otherwise; the test is then skipped, not failed.
    if (auto why = vtq::test::DovecotServer::missing(); !why.empty()) GTEST_SKIP() << why;
    auto &dv = vtq::test::DovecotServer::shared();
    ASSERT_TRUE(dv.ready()) << dv.error();
    const std::string password = "p a\"ss$x";
    ASSERT_TRUE(dv.add_user("alice", password));
    // Goes through LOGIN (1) and AUTHENTICATE LOGIN (0). Each method first succeeds with the right
    // password and then fails with a wrong one, so the 106 comes from a server known to accept
    // this user.
    for (int certificate : {1, 0}) {
        Settings s;
        s.port = dv.port();
        s.certificate = certificate;
        s.password = password;
        t_.configure("imap1", imap_body(s));
        auto r = t_.run("imap1");
        EXPECT_EQ(r.exit_code, 0) << certificate << "\n" << r.log << dv.log();
        EXPECT_EQ(r.descript, "Success. ");
        s.password = "wrong";
        t_.configure("imap1", imap_body(s), false);
        r = t_.run("imap1");
        EXPECT_EQ(r.exit_code, 106) << certificate << "\n" << r.log;
        EXPECT_EQ(r.descript, "Detected authority error. ");
    }
}

}  // namespace
