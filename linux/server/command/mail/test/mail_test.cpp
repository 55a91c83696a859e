// vtqmail run as the alert service runs it: the MAIL path with a recording
// mail command, the exit-code table, and the SMTP client against a real
// exim on a private loopback port (plain, AUTH PLAIN/LOGIN/CRAM-MD5,
// STARTTLS, implicit TLS, certificate checks, the delivered message,
// failover) and against a scripted server for exact misbehaviours.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "vtq_testcert.h"
#include "vtq_testhelp.h"
#include "vtq_testscript.h"
#include "vtq_testservers.h"
#include "vtq_testtree.h"
#include "vtqmci.h"

namespace {

using vtq::test::EximServer;
using vtq::test::InstallTree;

// One configured SMTP server entry.
struct Srv {
    // Tests build entries with designated initializers, which must name the members in this
    // declaration order, so a new member changes where it may appear in every such list. The
    // defaults give a server at priority 0 without login or TLS, and a test sets just what it is
    // about.
    std::string name = "s1";
    std::string priority = "0";
    std::string srvname = "127.0.0.1";
    int port = 25;
    std::string auth;        // "" no auth keys; else the authmethod word
    std::string user = "alice";
    std::string password;    // plain; packed for the configuration
    std::string sender;      // senderaddress, "" none
    std::string ssl_use;     // "" not configured
    std::string ssl_method;
};

// Each test writes a configuration into its own install tree, runs the installed vtqmail there as
// a child process and judges it by exit status, log/mail.log and what the mail command or server
// received. The usual order is write_config(), then run(), then log() or logged(); the log is that
// of the latest run.
class Mail : public ::testing::Test {
protected:
    // GTEST_SKIP returns from this function alone, so a derived SetUp() goes on running after a
    // skip here and has to ask IsSkipped() itself.
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "vtqmail runs only as root";
        tree_.install_program("vtqmail");
        // This precedes any test body, so it is done before smtp_conf() calls pack() for a stored
        // password.
        ASSERT_EQ(mci_make_key(), 0);
        // a recording mail command: arguments, standard input, a scenario
        tree_.write_file("work/mailcmd",
                         "#!/bin/sh\n"
                         "d=$(dirname \"$0\")\n"
                         "echo $# > \"$d/argc\"\n"
                         "n=0; for a in \"$@\"; do n=$((n+1)); printf '%s' \"$a\" > \"$d/arg$n\"; done\n"
                         "cat > \"$d/stdin\"\n"
                         "[ -f \"$d/die\" ] && kill -KILL $$\n"
                         "[ -f \"$d/fail\" ] && exit 3\n"
                         "exit 0\n",
                         0755);
    }

    // An empty address leaves the element out altogether. Passing "<address></address>" as extra
    // then gives an element that is present but empty, which lets ExitCodes try both forms.
    std::string mail_conf(const std::string &address, const std::string &extra = "") {
        return "<mail><mailcmd>" + tree_.path("work/mailcmd") + "</mailcmd></mail>"
               "<cluster><mail><sendtype>MAIL</sendtype><subject>Alert here</subject>" +
               (address.empty() ? "" : "<address>" + address + "</address>") + extra + "</mail></cluster>";
    }

    // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void. The
    // result goes into the passwd element, while tests keep the plain text to search the log for
    // it.
    std::string pack(const std::string &plain) {
        char stored[MCI_STORED_MAX];
        EXPECT_EQ(mci_pack_pwd(plain.c_str(), stored, sizeof stored), 0);
        return stored;
    }

    // Entries are written in the order of the vector, which need not be the order of their
    // priorities. Values go in without XML escaping, so they must not hold markup characters. TLS
    // 1.2 and 1.3 are the enabled versions, and ScriptedServerMisbehaviours looks for the literal
    // timeout element to replace it.
    std::string smtp_conf(const std::vector<Srv> &servers, const std::string &address = "ops@mail.test",
                          const std::string &smtp_extra = "") {
        std::string s = "<mail><log><level>32</level></log></mail>"
                        "<webmgr><server><encryption><ssllib>/usr/lib/x86_64-linux-gnu/libssl.so.3</ssllib>"
                        "<cryptolib>/usr/lib/x86_64-linux-gnu/libcrypto.so.3</cryptolib></encryption></server></webmgr>"
                        "<cluster><mail><sendtype>smtp</sendtype><subject>Alert here</subject><address>" +
                        address + "</address><smtp>" + smtp_extra + "<timeout>20</timeout><ssl><enablessl30>0</enablessl30><enabletls10>0</enabletls10>"
                        "<enabletls11>0</enabletls11><enabletls12>1</enabletls12><enabletls13>1</enabletls13></ssl>";
        for (const auto &v : servers) {
            s += "<smtpsrv name=\"" + v.name + "\"><priority>" + v.priority + "</priority><srvname>" + v.srvname +
                 "</srvname><port>" + std::to_string(v.port) + "</port>";
            // Without an auth word neither user nor password is written, so the password member of
            // such an entry has no effect and the configuration holds no secret.
            if (!v.auth.empty())
                s += "<auth>1</auth><authmethod>" + v.auth + "</authmethod><username>" + v.user +
                     "</username><passwd>" + pack(v.password) + "</passwd>";
            if (!v.sender.empty()) s += "<senderaddress>" + v.sender + "</senderaddress>";
            // The method element is left out when empty, which is how ExitCodes gets an entry with
            // TLS switched on and no method.
            if (!v.ssl_use.empty())
                s += "<ssl><use>" + v.ssl_use + "</use>" +
                     (v.ssl_method.empty() ? "" : "<method>" + v.ssl_method + "</method>") + "</ssl>";
            s += "</smtpsrv>";
        }
        return s + "</smtp></mail></cluster>";
    }

    // Thirteen words, so argc is 14 with the program name. Word i here is argv[i+1] in the
    // program: the message is element 12 and therefore argv[13]. ExitCodes edits the list by these
    // positions.
    static std::vector<std::string> event(const std::string &msg = "disk full", const std::string &type = "rm") {
        return {"--event", "-t", type, "-s", "srv1", "-i", "12", "-l", "ERROR", "-d", "2026/01/02 03:04:05", "-m", msg};
    }

    vtq::test::CommandResult run(const std::vector<std::string> &args, const std::string &cert_file = "") {
        // Removing the old log first keeps a text from an earlier run of the same test from
        // satisfying logged().
        unlink(tree_.path("log/mail.log").c_str());
        std::vector<std::string> argv{tree_.path("bin/vtqmail")};
        argv.insert(argv.end(), args.begin(), args.end());
        const auto &certs = vtq::test::test_certs();
        // The trust store is replaced by one file, the test CA unless the caller names another,
        // and the certificate directory points nowhere. The machine's own CA certificates
        // therefore cannot change the outcome of a TLS test.
        auto r = vtq::test::run_program(
            argv, {"VTQ_INSTALL_DIR=" + tree_.dir(), "SSL_CERT_FILE=" + (cert_file.empty() ? certs.ca_cert : cert_file),
                   "SSL_CERT_DIR=/nonexistent"});
        EXPECT_FALSE(r.timed_out);
        return r;
    }
    // The file is read afresh on each call, so the value belongs to the last run() and must be
    // taken before the next one.
    std::string log() const { return tree_.read_file("log/mail.log"); }
    bool logged(const std::string &t) const { return log().find(t) != std::string::npos; }

    InstallTree tree_;
};

// ---- the MAIL path and the exit codes ----

TEST_F(Mail, MailCommandGetsArgumentsAndText) {
    // Addresses are separated by semicolons in the configuration but reach the mail command as a
    // single comma-separated argument, hence three arguments for two recipients.
    tree_.write_config(mail_conf("a@x.test;b@x.test"));
    auto r = run(event("disk full"));
    EXPECT_EQ(r.status, 0) << log();
    EXPECT_EQ(tree_.read_file("work/argc"), "3\n");
    EXPECT_EQ(tree_.read_file("work/arg1"), "-s");
    EXPECT_EQ(tree_.read_file("work/arg2"), "Alert here");
    EXPECT_EQ(tree_.read_file("work/arg3"), "a@x.test,b@x.test");
    // The whole input is compared, so an added line or changed padding fails here. The level given
    // with -l does not appear in the text.
    EXPECT_EQ(tree_.read_file("work/stdin"),
              "Message: disk full\nType:    rm\nID:      12\nHost:    srv1\nDate:    2026/01/02 03:04:05\n");
    EXPECT_TRUE(logged("Sending mail succeeded.")) << log();
    EXPECT_TRUE(logged("return(0)"));
}

// An empty file named fail or die beside the recording script selects its ending: exit status 3,
// or a SIGKILL to itself. The script reads its whole input before either, so the failure comes
// after the text was taken and not from a broken pipe.
TEST_F(Mail, MailCommandFailures) {
    tree_.write_config(mail_conf("a@x.test"));
    for (const char *scenario : {"fail", "die"}) {
        tree_.write_file(std::string("work/") + scenario, "");
        auto r = run(event());
        EXPECT_EQ(r.status, 5) << scenario << "\n" << log();
        EXPECT_TRUE(logged(std::string(scenario) == "fail" ? "mail command error. (ret=3)" : "mail command failed."))
            << log();
        EXPECT_TRUE(logged("Sending mail failed."));
        unlink(tree_.path(std::string("work/") + scenario).c_str());
    }
    // a mail command that cannot be started
    tree_.write_config("<mail><mailcmd>/nonexistent/mail</mailcmd></mail>"
                       "<cluster><mail><address>a@x.test</address></mail></cluster>");
    // A command that cannot be started has its own status, 4, apart from the 5 of a command that
    // ran and failed.
    EXPECT_EQ(run(event()).status, 4) << log();
}

// The statuses fall into groups: 2 for the command line, 9 for the SMTP configuration, 10 for a
// missing address and 20 when no server took the mail. Each case also needs a log text, which
// tells apart cases that share a status.
TEST_F(Mail, ExitCodes) {
    struct Case {
        std::string what;
        std::string conf;
        std::vector<std::string> args;
        int code;
        std::string logged;
    };
    auto thirteen = event();
    // Dropping the message value leaves 12 words, and the program name makes the 13 that the log
    // reports.
    thirteen.pop_back();
    auto dash_value = event();
    // Element 12 is the value of -m. The count stays right, so the leading dash alone causes the
    // refusal.
    dash_value[12] = "-x";
    auto unknown_word = event();
    // The extra word lands at element 3, which is argv[4] in the log. The run still ends with 0
    // and sends, unlike the other cases that log an invalid option.
    unknown_word.insert(unknown_word.begin() + 3, "-q");
    std::vector<Case> cases = {
        {"13 words", mail_conf("a@x.test"), thirteen, 2, "Invalid option. (argc=13)"},
        {"value beginning with a dash", mail_conf("a@x.test"), dash_value, 2, "Invalid option. (-m ?)"},
        {"no --event", mail_conf("a@x.test"), [] { auto a = event(); a[0] = "--alert"; return a; }(), 2,
         "Invalid option. (argv[1]: --alert)"},
        {"unknown word skipped", mail_conf("a@x.test"), unknown_word, 0, "Invalid option. (argv[4]: -q)"},
        {"type MAIL sends nothing", mail_conf("a@x.test"), event("m", "MAIL"), 0, "Type is mine."},
        {"no address", mail_conf(""), event(), 10, "No mail address."},
        {"empty address", mail_conf("", "<address></address>"), event(), 10, "No mail address."},
        {"no server list", smtp_conf({}), event(), 9, "xmllib_enum_value"},
        {"starttls in lower case", smtp_conf({Srv{.ssl_use = "1", .ssl_method = "starttls"}}), event(), 9,
         "invalid ssl method (starttls)."},
        {"ssl on without a method", smtp_conf({Srv{.ssl_use = "1"}}), event(), 9, "ssl/method"},
        {"every priority out of range", smtp_conf({Srv{.priority = "1"}, Srv{.name = "s2", .priority = "-1"}}),
         event(), 20, "Sending mail failed."},
        {"empty server name", smtp_conf({Srv{.srvname = ""}}), event(), 20, "No SMTP server.(priority: 0)"},
    };
    for (const auto &c : cases) {
        // The script writes argc whenever it runs, so after this removal the file's absence shows
        // that it was not started.
        unlink(tree_.path("work/argc").c_str());
        tree_.write_config(c.conf);
        auto r = run(c.args);
        EXPECT_EQ(r.status, c.code) << c.what << "\n" << log();
        EXPECT_TRUE(logged(c.logged)) << c.what << ": no " << c.logged << "\n" << log();
        // The status written to the log has to agree with the one the process returned.
        EXPECT_TRUE(logged("return(" + std::to_string(c.code) + ")")) << c.what;
        // A mail of type MAIL is a success that sends nothing, so it is checked together with the
        // failures. The case with the unknown word also returns 0 but does run the command, and is
        // left out.
        if (c.code != 0 || c.what == "type MAIL sends nothing") {
            EXPECT_FALSE(vtq::test::file_lines(tree_.path("work/argc")).size()) << c.what << ": mail command ran";
        }
    }
}

TEST_F(Mail, NonRootIsRefused) {
    tree_.write_config(mail_conf("a@x.test"));
    // The command line is complete and well formed, with all six options, so the word count cannot
    // be the reason for the refusal. The install directory is passed through env.
    std::string line = "setpriv --reuid=65534 --regid=65534 --clear-groups env VTQ_INSTALL_DIR='" + tree_.dir() +
                       "' '" + tree_.path("bin/vtqmail") + "' --event -t a -s b -i c -l d -d e -m f";
    auto r = vtq::test::shell(line);
    EXPECT_EQ(r.status, 1) << r.output;
}

// ---- against exim ----

class MailExim : public Mail {
protected:
    // The base may already have skipped, and its return does not end this function. The libssl
    // path tested below is the one smtp_conf() writes as ssllib, so the two must be changed
    // together.
    void SetUp() override {
        Mail::SetUp();
        if (IsSkipped()) return;
        if (auto why = EximServer::missing(); !why.empty()) GTEST_SKIP() << why;
        if (access("/usr/lib/x86_64-linux-gnu/libssl.so.3", R_OK) != 0) GTEST_SKIP() << "libssl.so.3 not at its path";
    }
    // The message lines exim logged for arrivals ("<=").
    static std::string arrivals(const EximServer &e) {
        // These lines carry the protocol as P= and the authenticator as A=, which the tests use to
        // see how a message came in. They accumulate over the life of one server, so a text found
        // may stem from an earlier run.
        std::string out;
        for (const auto &l : vtq::test::file_lines(e.dir() + "/mainlog"))
            if (l.find(" <= ") != std::string::npos) out += l + "\n";
        return out;
    }
};

TEST_F(MailExim, PlainHeloAndTheDeliveredMessage) {
    // One of the three recipients is refused by the server, to show that a refusal at RCPT does
    // not stop the delivery to the others.
    EximServer exim(EximServer::Options{.refused = {"refused@mail.test"}, .mailbox = true});
    ASSERT_TRUE(exim.ready()) << exim.error();
    Srv s{.port = exim.port(), .sender = "alerts@mail.test"};
    tree_.write_config(smtp_conf({s}, "a@mail.test;refused@mail.test;c@mail.test",
                                 "<subencode>1</subencode><charset>UTF-8</charset>"));
    // The message holds a line with a lone dot and one starting with two. SMTP ends the data at a
    // lone dot, so a sender doubles a leading dot and the receiver removes one: "." travels as
    // ".." and "..two dots" as "...two dots".
    auto r = run(event("first line\r\n.\r\n..two dots\r\nlast"));
    EXPECT_EQ(r.status, 0) << log() << exim.log();
    // The blank after smtp matters: it rules out P=smtps, while an EHLO session would be logged as
    // P=esmtp.
    EXPECT_NE(arrivals(exim).find("P=smtp "), std::string::npos) << "HELO, not EHLO: " << arrivals(exim);
    // the mailbox file: one copy for each accepted recipient, none for the refused one
    const std::string m = exim.mailbox();
    size_t copies = 0;
    // Each copy in the mailbox starts with a separator line "From sender", with a blank and no
    // colon, so the From: header is not counted. Advancing by one character is enough to get past
    // a match.
    for (size_t p = 0; (p = m.find("From alerts@mail.test ", p)) != std::string::npos; ++p) ++copies;
    EXPECT_EQ(copies, 2u) << m << exim.log();
    EXPECT_NE(m.find("Envelope-to: a@mail.test\n"), std::string::npos) << m;
    EXPECT_NE(m.find("Envelope-to: c@mail.test\n"), std::string::npos) << m;
    EXPECT_EQ(m.find("Envelope-to: refused"), std::string::npos) << m;
    EXPECT_NE(m.find("From: alerts@mail.test\n"), std::string::npos) << m;
    // The header names all configured recipients, including the one the server refused; the
    // envelope lines above show who really got a copy.
    EXPECT_NE(m.find("To: a@mail.test,refused@mail.test,c@mail.test\n"), std::string::npos) << m;
    // The encoded word is the base64 form of "Alert here" in the configured charset, as subencode
    // is set to 1.
    EXPECT_NE(m.find("Subject: =?UTF-8?B?QWxlcnQgaGVyZQ==?=\n"), std::string::npos) << m;
    EXPECT_NE(m.find("Content-Type: text/plain; charset=UTF-8\n"), std::string::npos) << m;
    EXPECT_NE(m.find("\nDate: "), std::string::npos) << m;
    // the transparency dots are gone: the lone dot did not end the message
    EXPECT_NE(m.find("\n\nMessage: first line\n.\n..two dots\nlast\nType:    rm\nID:      12\nHost:    srv1\n"
                     "Date:    2026/01/02 03:04:05\n"),
              std::string::npos)
        << m;
    EXPECT_TRUE(logged("Failed to send command(RCPT TO:refused@mail.test).")) << log();
    EXPECT_TRUE(logged("Mail was accepted by server 127.0.0.1.")) << log();
}

TEST_F(MailExim, AuthenticationMethods) {
    EximServer exim(EximServer::Options{.user = "alice", .password = "s3cretPw"});
    ASSERT_TRUE(exim.ready()) << exim.error();
    // One server handles all the cases and its log grows, but each successful method leaves a
    // different A= text, so an earlier success cannot stand in for a later one. The method word is
    // accepted in lower case too, as "login" shows.
    struct Case {
        std::string method, password;
        int code;
        std::string seen;  // in exim's arrival line, or in vtqmail's log
    } cases[] = {
        {"PLAIN", "s3cretPw", 0, "A=plain:alice"},
        {"login", "s3cretPw", 0, "A=login:alice"},
        {"CRAM-MD5", "s3cretPw", 0, "A=cram:alice"},
        {"PLAIN", "wrong", 20, "failed to logon smtp server"},
        {"CRAM-MD5", "wrong", 20, "failed to logon smtp server"},
    };
    size_t delivered = 0;
    for (const auto &c : cases) {
        tree_.write_config(smtp_conf({Srv{.port = exim.port(), .auth = c.method, .password = c.password}}));
        auto r = run(event());
        EXPECT_EQ(r.status, c.code) << c.method << "\n" << log() << exim.log();
        if (c.code == 0) {
            ++delivered;
            EXPECT_NE(arrivals(exim).find(c.seen), std::string::npos) << c.method << ": " << arrivals(exim);
        } else {
            EXPECT_TRUE(logged("(errorcode: 0x500012)")) << log();
            EXPECT_TRUE(logged("Mail could not be sent: failed to logon smtp server (server 127.0.0.1).")) << log();
        }
        // Checked for failed logins as well, since error paths write to the log too.
        EXPECT_EQ(log().find(c.password), std::string::npos) << c.method << ": the password is in the log";
    }
    // Three logins succeed, so three messages are expected; a wrong password must not fall back to
    // sending without a login.
    EXPECT_EQ(exim.messages().size(), delivered);
}

TEST_F(MailExim, StartTls) {
    EximServer exim(EximServer::Options{.tls = true, .user = "alice", .password = "s3cretPw"});
    ASSERT_TRUE(exim.ready()) << exim.error();
    // The first run reaches the server by host name without a login, the second by address with
    // one. Both must pass the certificate check, so the default certificate has to be valid for
    // localhost and for 127.0.0.1.
    tree_.write_config(smtp_conf({Srv{.srvname = "localhost", .port = exim.port(), .ssl_use = "1",
                                      .ssl_method = "STARTTLS"}}));
    EXPECT_EQ(run(event()).status, 0) << log() << exim.log();
    // 0x303 is the protocol number of TLS 1.2, the lowest version that smtp_conf() enables.
    EXPECT_TRUE(logged("ssl_min_version(0x303).")) << log();
    tree_.write_config(smtp_conf({Srv{.port = exim.port(), .auth = "LOGIN", .password = "s3cretPw", .ssl_use = "1",
                                      .ssl_method = "STARTTLS"}}));
    EXPECT_EQ(run(event()).status, 0) << log() << exim.log();
    std::string a = arrivals(exim);
    // The " X=" directly after the protocol separates the two runs: esmtps is TLS without a login,
    // esmtpsa is TLS with one, and neither search text matches the other's line.
    EXPECT_NE(a.find("P=esmtps X="), std::string::npos) << a;
    EXPECT_NE(a.find("P=esmtpsa X="), std::string::npos) << a;
    EXPECT_NE(a.find("A=login:alice"), std::string::npos) << a;
}

TEST_F(MailExim, ImplicitTls) {
    // Here the TLS handshake comes first and the SMTP greeting follows inside it, so no STARTTLS
    // command is involved.
    EximServer exim(EximServer::Options{.tls_on_connect = true, .user = "alice", .password = "s3cretPw"});
    ASSERT_TRUE(exim.ready()) << exim.error();
    tree_.write_config(smtp_conf({Srv{.port = exim.port(), .auth = "PLAIN", .password = "s3cretPw", .ssl_use = "1",
                                      .ssl_method = "SMTPS"}}));
    EXPECT_EQ(run(event()).status, 0) << log() << exim.log();
    std::string a = arrivals(exim);
    EXPECT_NE(a.find("P=esmtpsa X="), std::string::npos) << a;
    EXPECT_TRUE(logged("SSL_connect() succeeded.")) << log();
}

TEST_F(MailExim, CertificateChecksEndTheAttemptBeforeAuth) {
    const auto &certs = vtq::test::test_certs();
    ASSERT_TRUE(certs.ok) << certs.error;
    // The first two cases break the chain of trust, once by giving the client another trust file
    // and once by a server certificate that signs itself. The last two expect a name or address
    // mismatch instead, so their chain has to verify. An empty cert_file means the test CA.
    struct Case {
        std::string what;
        EximServer::Options opts;
        std::string cert_file;  // SSL_CERT_FILE of the run
        std::string srvname;
        std::string reason;
    } cases[] = {
        {"CA not trusted", {.tls = true, .user = "alice", .password = "s3cretPw"}, certs.self_cert, "localhost",
         "certificate verify failed"},
        {"self-signed server", {.tls = true, .cert = certs.self_cert, .key = certs.self_key, .user = "alice",
                                .password = "s3cretPw"}, "", "localhost", "certificate verify failed"},
        {"other host name", {.tls = true, .cert = certs.other_cert, .key = certs.other_key, .user = "alice",
                             .password = "s3cretPw"}, "", "localhost", "hostname mismatch"},
        {"other address", {.tls = true, .cert = certs.other_cert, .key = certs.other_key, .user = "alice",
                           .password = "s3cretPw"}, "", "127.0.0.1", "IP address mismatch"},
    };
    for (const auto &c : cases) {
        // Certificate and key are start options of the server, so each case gets a new one and its
        // log and message list begin empty.
        EximServer exim(c.opts);
        ASSERT_TRUE(exim.ready()) << exim.error();
        tree_.write_config(smtp_conf({Srv{.srvname = c.srvname, .port = exim.port(), .auth = "PLAIN",
                                          .password = "s3cretPw", .ssl_use = "1", .ssl_method = "STARTTLS"}}));
        auto r = run(event(), c.cert_file);
        EXPECT_EQ(r.status, 20) << c.what << "\n" << log();
        EXPECT_TRUE(logged(c.reason)) << c.what << "\n" << log();
        EXPECT_TRUE(logged("ssl_init failed (0x50000a).")) << c.what << "\n" << log();
        // The summary line speaks of an internal error for any certificate failure; the actual
        // reason is in the line checked first.
        EXPECT_TRUE(logged("Mail could not be sent: internal error (server " + c.srvname + ").")) << c.what << log();
        // nothing of a login went out (sent lines are traced as "data:" with CR LF as blanks)
        EXPECT_EQ(log().find("data:   AUTH"), std::string::npos) << c.what << ": AUTH sent\n" << log();
        // Both this text and a traced AUTH line would show that the login had begun. The server's
        // log is searched as well, so the proof does not rest on the client's own trace.
        EXPECT_EQ(log().find("credentials not traced"), std::string::npos) << c.what << log();
        EXPECT_EQ(exim.log().find("authenticator"), std::string::npos) << c.what << exim.log();
        EXPECT_EQ(exim.messages().size(), 0u) << c.what;
    }
}

TEST_F(MailExim, FailoverByPriority) {
    EximServer exim;
    ASSERT_TRUE(exim.ready()) << exim.error();
    // priority 0 refuses the connection (nothing listens), priority 1 takes it
    int dead = vtq::test::free_port();
    // The priority-1 entry stands first in the configuration, so the order of attempts has to come
    // from the priority and not from the position.
    tree_.write_config(smtp_conf({Srv{.name = "b", .priority = "1", .port = exim.port()},
                                  Srv{.name = "a", .priority = "0", .port = dead}}));
    EXPECT_EQ(run(event()).status, 0) << log();
    EXPECT_TRUE(logged("Mail could not be sent: failed to connect to smtp server (server 127.0.0.1).")) << log();
    EXPECT_TRUE(logged("Sending mail by server 127.0.0.1 failed.(errorcode: 0x500003)")) << log();
    EXPECT_EQ(exim.messages().size(), 1u);
    // an accepting priority-0 server leaves the other untouched
    int other = 0;
    // This socket stands in for the second server and is never accepted from. A connection attempt
    // would stay queued on it, where poll() can find it later.
    int lfd = vtq::test::bound_port(&other);
    ASSERT_GE(lfd, 0);
    tree_.write_config(smtp_conf({Srv{.name = "b", .priority = "1", .port = other},
                                  Srv{.name = "a", .priority = "0", .port = exim.port()}}));
    EXPECT_EQ(run(event()).status, 0) << log();
    pollfd p{lfd, POLLIN, 0};
    // A listening socket is readable when a connection is waiting. The run has ended by now, so a
    // zero timeout suffices, and the result 0 means that nobody connected.
    EXPECT_EQ(poll(&p, 1, 0), 0) << "the priority-1 server was contacted";
    close(lfd);
    EXPECT_EQ(exim.messages().size(), 2u);
}

// ---- a scripted server for exact misbehaviours ----

std::vector<agenttest::Step> dialogue(std::vector<agenttest::Step> head, std::vector<agenttest::Step> tail = {}) {
    using namespace agenttest;
    // The head covers the greeting and the reply to EHLO or HELO, the tail what follows the final
    // dot. Between them one recipient is assumed, and the fixed line count fits the default event
    // text alone: a second address or a message with a line break would put the script out of
    // step.
    std::vector<Step> s = std::move(head);
    std::vector<Step> rest = {line(), send("250 from ok\r\n"), line(), send("250 rcpt ok\r\n"), line(),
                              send("354 go\r\n")};
    s.insert(s.end(), rest.begin(), rest.end());
    // six header lines, five body lines, the empty line and the lone dot
    for (int i = 0; i < 13; ++i) s.push_back(line());
    s.insert(s.end(), tail.begin(), tail.end());
    return s;
}

// The SMTP passwords lie in the cluster configuration: a run that reads one
// names a configuration that group or others can read, or that another user
// owns, in its log, and still tries to send.
TEST_F(Mail, ConfigurationOpenToOthersIsNamedInTheLog) {
    struct Case {
        const char *what;
        mode_t mode;
        uid_t owner;
        bool auth;           // a server with a stored password
        const char *warned;  // "" for no warning
    };
    const Case cases[] = {
        {"0600", 0600, 0, true, ""},
        {"0400", 0400, 0, true, ""},
        {"0644", 0644, 0, true, "can be read by group or others (mode 0644): it holds passwords, make it 0600"},
        {"0640", 0640, 0, true, "can be read by group or others (mode 0640)"},
        {"0604", 0604, 0, true, "can be read by group or others (mode 0604)"},
        {"another owner", 0600, 65534, true, "is owned by user 65534, not root"},
        {"0644 without a password", 0644, 0, false, ""},
    };
    // nothing listens there: every run ends the same way, warned or not
    const int port = vtq::test::free_port();
    // The warning begins with this path and a blank, so searching for that prefix detects a
    // warning of either kind, including one a case does not expect.
    const std::string conf = tree_.path("etc/vtq.conf");
    for (const Case &c : cases) {
        Srv s{.port = port};
        // Without an auth word no password is written, so the case with mode 0644 shows that the
        // permissions alone do not bring the warning.
        if (c.auth) {
            s.auth = "PLAIN";
            s.password = "pw";
        }
        tree_.write_config(smtp_conf({s}));
        // Owner and mode are set after write_config(), so that the state under test is the last
        // one before the run.
        ASSERT_EQ(chown(conf.c_str(), c.owner, 0), 0) << c.what;
        ASSERT_EQ(chmod(conf.c_str(), c.mode), 0) << c.what;
        auto r = run(event());
        EXPECT_EQ(r.status, 20) << c.what << "\n" << log();
        const size_t at = log().find(conf + " ");
        if (c.warned[0] == '\0') {
            EXPECT_EQ(at, std::string::npos) << c.what << "\n" << log();
        } else {
            EXPECT_TRUE(logged(conf + " " + c.warned)) << c.what << "\n" << log();
        }
    }
}

TEST_F(Mail, ScriptedServerMisbehaviours) {
    using namespace agenttest;
    struct Case {
        std::string what;
        std::vector<Step> steps;
        int timeout;
        int code;
        std::string logged;
        std::string auth = "";  // authentication method configured
    };
    std::vector<Case> cases;
    // a multi-line reply far longer than one read
    std::string long_reply;
    // Each line has 77 or 78 bytes, so the reply comes to 10*77 + 50*78 + 8 = 4678 bytes. The dash
    // after 250 marks a continuation, and the last line with a blank ends the reply.
    for (int i = 0; i < 60; ++i) long_reply += "250-EXTENSION" + std::to_string(i) + " " + std::string(60, 'x') + "\r\n";
    long_reply += "250 OK\r\n";
    cases.push_back({"multi-line reply of 4 KiB",
                     dialogue({send("220 ok\r\n"), line(), send(long_reply)},
                              {send("250 queued\r\n"), line(), send("221 bye\r\n")}),
                     20, 0, "Mail was accepted by server 127.0.0.1."});
    // a CRAM-MD5 challenge that decodes to 600 bytes: refused, nothing answered
    std::string challenge;
    // Four base64 characters carry three bytes, so 800 characters decode to 600. The limit applies
    // to the decoded length, the number found in the log.
    for (int i = 0; i < 200; ++i) challenge += "PDE+";  // "<1>" 200 times
    // The line read after the challenge is the QUIT: the client gives up the login without sending
    // a response to it.
    cases.push_back({"CRAM-MD5 challenge over 511 bytes",
                     {send("220 ok\r\n"), line(), send("250 hi\r\n"), line(), send("334 " + challenge + "\r\n"),
                      line(), send("221 bye\r\n")},
                     20, 20, "Mail could not be sent: failed to logon smtp server (server 127.0.0.1).", "CRAM-MD5"});
    // a greeting and a multi-line EHLO-style reply split in the middle of lines
    cases.push_back({"reply split mid-line",
                     dialogue({send("22"), pause(100), send("0 sc"), pause(100), send("ript\r\n"), line(),
                               send("250-scri"), pause(100), send("pt\r\n250-SIZE\r"), pause(100), send("\n250 OK\r\n")},
                              {send("250 queued\r\n"), line(), send("221 bye\r\n")}),
                     20, 0, "Mail was accepted by server 127.0.0.1."});
    // A reply code has three digits, so "25" cannot be taken as a short form of 250.
    cases.push_back({"last line of two characters", {send("220 ok\r\n"), line(), send("25\r\n"), line()}, 20, 20,
                     "(errorcode: 0x500012)"});
    // The explicit length of 9 is needed because a string built from the literal alone would stop
    // at the NUL and lose the rest of the reply.
    cases.push_back({"a reply with a NUL byte", {send(std::string("220 o\0k\r\n", 9)), hold()}, 20, 20,
                     "reply holds a NUL byte."});
    // The timeout of 2 is what the pause outlasts; the other cases keep 20, so their short pauses
    // do not matter.
    cases.push_back({"slow server uses up the budget", {send("220 ok\r\n"), line(), pause(3500)}, 2, 20,
                     "(errorcode: 0x500007)"});
    // The 250 after the data decides the result. An error at QUIT comes after the server took the
    // message, and reporting it as a failure could lead to the same mail being sent again.
    cases.push_back({"QUIT answered with an error",
                     dialogue({send("220 ok\r\n"), line(), send("250 hi\r\n")},
                              {send("250 queued\r\n"), line(), send("500 no quit for you\r\n")}),
                     20, 0, "Mail was accepted by server 127.0.0.1."});
    for (auto &c : cases) {
        ScriptServer server(c.steps);
        Srv s{.port = server.port(), .auth = c.auth, .password = "pw"};
        std::string conf = smtp_conf({s});
        // 21 is the length of the searched element: 9 for the opening tag, 2 for the digits and 10
        // for the closing tag. If smtp_conf() wrote another value, find() would return npos and
        // replace() would throw.
        conf.replace(conf.find("<timeout>20</timeout>"), 21, "<timeout>" + std::to_string(c.timeout) + "</timeout>");
        tree_.write_config(conf);
        auto r = run(event());
        EXPECT_EQ(r.status, c.code) << c.what << "\n" << log();
        EXPECT_TRUE(logged(c.logged)) << c.what << ": no " << c.logged << "\n" << log();
        if (c.what == "CRAM-MD5 challenge over 511 bytes") {
            auto lines = server.lines();
            EXPECT_EQ(lines.size(), 3u) << "only EHLO, AUTH and QUIT were sent";
            // The count check above is not fatal, so this guard keeps the index valid when it
            // fails.
            if (lines.size() == 3u) {
                EXPECT_EQ(lines[2], "QUIT");
            }
            EXPECT_TRUE(logged("challenge too long(600).")) << log();
        }
        if (c.what == "slow server uses up the budget") {
            // The timeout must show both as the error code checked above and in words.
            EXPECT_TRUE(logged("Mail could not be sent: socket timeout (server 127.0.0.1).")) << log();
        }
    }
}

}  // namespace
