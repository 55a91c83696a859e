// vtqrstauth run as its caller runs it: the credential and client address on
// standard input, the answer in the exit code, in a real install tree; the
// accounts exist only in copies of the account files bind-mounted inside a
// private mount namespace (vtq_testaccounts.h), which the test process enters
// before it starts the command.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "vtq_testaccounts.h"
#include "vtq_testhelp.h"
#include "vtq_testlog.h"
#include "vtq_testrstauth.h"
#include "vtq_testtree.h"

namespace {

using namespace std::chrono_literals;
using vtq::test::AccountFiles;
using vtq::test::InstallTree;
using vtq::test::TestUser;
using vtq::test::rstauth_frame;
using vtq::test::rstauth_login;

const std::string kLongPw(80, 'L');    // a credential of three digits
const std::string kHugePw(500, 'H');   // a credential of four digits (libxcrypt takes up to 512 bytes)

// Settings of one run.
std::string file_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

struct Conf {
    int iprest = 0;
    std::vector<std::string> ip, ipro;
    int use = 0;
    std::vector<std::string> ope, ref;
    int rstauthto = 10;
    bool with_rstauthto = true;
};

class RstAuth : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string why;
        if (!AccountFiles::available(&why)) {
            skip_ = why;
            return;
        }
        acc_ = new AccountFiles;
        long today = vtq::test::shadow_today();
        acc_->add_group("vtqtg_ope", 64101, {"vtqtope", "vtqtboth"});
        acc_->add_group("vtqtg_ref", 64102, {"vtqtref", "vtqtboth"});
        acc_->add_group("vtqtg_plain", 64103);
        // SHA-512 at its lowest cost keeps the many runs cheap; the yescrypt
        // users show the default hash of the system.
        auto sha = [](const std::string &pw) { return vtq::test::hash_sha512(pw, 1000); };
        std::vector<TestUser> users = {
            {"vtqtope", 64001, 64103, "x", sha("Ope-pass1")},
            {"vtqtref", 64002, 64103, "x", sha("Ref-pass1")},
            {"vtqtboth", 64003, 64103, "x", sha("Both-pass1")},
            {"vtqtnone", 64004, 64103, "x", sha("None-pass1")},
            {"vtqtprim", 64005, 64101, "x", sha("Prim-pass1")},   // operation group as primary group
            {"vtqtnogrp", 64006, 64999, "x", sha("Nogrp-pass1")}, // a primary group no group names
            {"vtqtyes", 64007, 64103, "x", vtq::test::hash_yescrypt("Yes-pass1")},
            {"vtqtlock", 64008, 64103, "x", "!" + sha("Lock-pass1")},
            {"vtqtstar", 64009, 64103, "*", sha("Star-pass1")},
            {"vtqtexp", 64010, 64103, "x", sha("Exp-pass1"), "", "", std::to_string(today - 1)},
            {"vtqtpwexp", 64011, 64103, "x", sha("Pwexp-pass1"), std::to_string(today - 10), "5"},
            {"vtqtmust", 64012, 64103, "x", sha("Must-pass1"), "0"},
            {"vtqtcolon", 64013, 64103, "x", sha("a:b:c")},
            {"vq", 64014, 64103, "x", sha("pw1")},
            {"vtqtlong", 64015, 64103, "x", sha(kLongPw)},
            {"vtqthuge", 64016, 64103, "x", sha(kHugePw)},
            {"vtqtfuture", 64017, 64103, "x", sha("Future-pass1"), "", "30", std::to_string(today + 30)},
            // A hash so costly that the check outlives any short time limit.
            {"vtqtslow", 64018, 64103, "x", "$6$rounds=50000000$vtqslowsalt$"},
        };
        for (const auto &u : users) acc_->add_user(u);
        // The test process enters the namespace once; every program it starts
        // runs there (the wrapped form, unshare --mount, is used below too).
        if (!acc_->enter(&why)) skip_ = "cannot bind the account files: " + why;
    }
    static void TearDownTestSuite() {
        delete acc_;
        acc_ = nullptr;
    }
    void SetUp() override {
        if (!skip_.empty()) GTEST_SKIP() << skip_;
        tree_.install_program("vtqrstauth");
    }

    void configure(const Conf &c) {
        std::string sec = "<clientlist><iprest>" + std::to_string(c.iprest) + "</iprest>";
        for (const auto &e : c.ip) sec += "<ip name=\"" + e + "\"/>";
        for (const auto &e : c.ipro) sec += "<ipro name=\"" + e + "\"/>";
        sec += "</clientlist><loginuser><use>" + std::to_string(c.use) + "</use><grouplist>";
        for (const auto &g : c.ope) sec += "<ope name=\"" + g + "\"/>";
        for (const auto &g : c.ref) sec += "<ref name=\"" + g + "\"/>";
        sec += "</grouplist></loginuser>";
        tree_.write_config("<all><path>" + tree_.dir() + "</path><core>0</core></all>"
                           "<rstauth><log><level>32</level><size>2000000</size></log>" +
                           (c.with_rstauthto ? "<rstauthto>" + std::to_string(c.rstauthto) + "</rstauthto>" : "") +
                           "</rstauth><rstd><security>" + sec + "</security></rstd>");
    }

    // One run with `input` on standard input; the log of the run is kept.
    vtq::test::InputRunResult run_input(const std::string &input, const std::vector<std::string> &args = {},
                                        bool keep_open = false, std::chrono::milliseconds limit = 30s) {
        std::remove(tree_.path("log/rstauth.log").c_str());
        std::remove(tree_.path("log/rstauth.log.1").c_str());
        std::vector<std::string> argv{tree_.path("bin/vtqrstauth")};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = vtq::test::run_with_input(argv, {"VTQ_INSTALL_DIR=" + tree_.dir()}, input, limit,
                                           keep_open);
        EXPECT_EQ(r.output, "") << "the command writes nothing on standard output or error";
        return r;
    }
    int run(const std::string &input) { return run_input(input).status; }
    std::vector<vtq::test::LogRecord> records() { return vtq::test::log_records(tree_.dir(), "rstauth"); }
    std::vector<std::string> texts() { return vtq::test::log_texts(tree_.dir(), "rstauth"); }
    bool account_looked_up() {
        for (const auto &r : records())
            if (r.func == "vtq_wm_login_user_grouplist" || r.text.rfind("username=", 0) == 0) return true;
        return false;
    }

    static AccountFiles *acc_;
    static std::string skip_;
    InstallTree tree_;
};
AccountFiles *RstAuth::acc_ = nullptr;
std::string RstAuth::skip_;

TEST_F(RstAuth, LocalAccountsAreCheckedAsAConsoleLoginChecksThem) {
    configure({});
    struct Case {
        std::string name, user, pw;
        int exit;
    } cases[] = {
        {"right password", "vtqtope", "Ope-pass1", 10},
        {"wrong password", "vtqtope", "Ope-pass2", 90},
        {"yescrypt hash, right", "vtqtyes", "Yes-pass1", 10},
        {"yescrypt hash, wrong", "vtqtyes", "Yes-pass", 90},
        {"locked (!)", "vtqtlock", "Lock-pass1", 90},
        {"password field *", "vtqtstar", "Star-pass1", 90},
        {"account expired", "vtqtexp", "Exp-pass1", 90},
        {"password expired", "vtqtpwexp", "Pwexp-pass1", 90},
        {"password must be changed", "vtqtmust", "Must-pass1", 90},
        {"expiry in the future", "vtqtfuture", "Future-pass1", 10},
        {"user@domain", "vtqtope@corp", "Ope-pass1", 10},
        {"domain\\user", "corp\\vtqtope", "Ope-pass1", 10},
        {"both domain forms", "corp\\vtqtope@corp", "Ope-pass1", 90},
        {"password holding colons, whole", "vtqtcolon", "a:b:c", 10},
        {"password cut at a colon", "vtqtcolon", "a", 90},
        {"unknown user", "vtqtnosuch", "x", 90},
        {"empty password", "vtqtope", "", 90},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(rstauth_frame(rstauth_login(c.user, c.pw), "127.0.0.1")), c.exit);
        // Neither the password nor the credential ever reaches the log.
        std::string log = tree_.read_file("log/rstauth.log");
        if (c.pw.size() >= 4) {
            EXPECT_EQ(log.find(c.pw), std::string::npos);
        }
        EXPECT_EQ(log.find(rstauth_login(c.user, c.pw)), std::string::npos);
    }
    // No colon at all, and Base64 that does not decode.
    EXPECT_EQ(run(rstauth_frame(httptest::base64("vtqtopeOpe-pass1"), "127.0.0.1")), 90);
    EXPECT_TRUE(vtq::test::has_text(texts(), "not found password."));
    std::string good = rstauth_login("vtqtope", "Ope-pass1");
    EXPECT_EQ(run(rstauth_frame(good.substr(0, good.size() - 1), "127.0.0.1")), 90);  // wrong length
    EXPECT_EQ(run(rstauth_frame(good.substr(0, 8) + "\n" + good.substr(8, good.size() - 9), "127.0.0.1")), 90);
    EXPECT_EQ(run("0" + std::to_string(good.size() + 1) + good + "\n127.0.0.1\n"), 90);  // length counts a line end
    EXPECT_TRUE(vtq::test::has_prefix(texts(), "vtq_wm_base64_decode() failed("));
}

TEST_F(RstAuth, TheFramingOfStandardInput) {
    configure({1, {"127.0.0.1", "::1"}});
    const std::string vq = rstauth_login("vq", "pw1");  // 8 characters
    ASSERT_EQ(vq.size(), 8u);
    const std::string lng = rstauth_login("vtqtlong", kLongPw), huge = rstauth_login("vtqthuge", kHugePw);
    ASSERT_EQ(lng.size(), 120u);
    ASSERT_EQ(huge.size(), 680u);
    struct Case {
        std::string name, input;
    } cases[] = {
        {"one digit and a line end", "8\n" + vq + "127.0.0.1"},
        {"three digits and a line end, final line end", "120\n" + lng + "127.0.0.1\n"},
        {"four digits", "0120" + lng + "127.0.0.1"},
        {"four digits, long credential, final line end", "0680" + huge + "127.0.0.1\n"},
        {"IPv6 client, final line end", "0008" + vq + "::1\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(c.input), 12);
    }
    // The debug form takes the same three values from its arguments; values
    // over their fields are refused (all of them in rstauth_unit_test).
    EXPECT_EQ(run_input("", {"--GDB", "8", vq, "::1"}).status, 12);
    EXPECT_TRUE(vtq::test::has_text(texts(), "rstauth debug mode."));
    EXPECT_EQ(run_input("", {"--gdb", "8", vq, std::string(257, '1')}).status, 99);
}

TEST_F(RstAuth, AddressLists) {
    // The whole table of entries and clients runs in rstauth_unit_test; here
    // one row of each outcome through the program.
    const std::string cred = rstauth_login("vtqtope", "Ope-pass1");
    struct Case {
        std::vector<std::string> ip, ipro;
        std::string client;
        int exit;
    } cases[] = {
        {{"10.1.2.0/24"}, {"10.8.0.0/255.255.255.0"}, "10.1.2.77", 12},
        {{"10.1.2.0/24"}, {"10.8.0.0/255.255.255.0"}, "10.8.0.5", 11},
        {{"10.1.2.0/24"}, {"10.8.0.0/255.255.255.0"}, "10.1.3.1", 91},
        {{"fd00:1:2:3::/64"}, {}, "fd00:1:2:3::99", 12},
        {{"10.4.0.0/16"}, {}, "::ffff:10.4.3.2", 12},  // a mapped client meets the mapped copy
        {{}, {}, "127.0.0.1", 91},                      // switched on, nothing listed
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.client + " in " + testing::PrintToString(c.ip) + " / " + testing::PrintToString(c.ipro));
        configure({1, c.ip, c.ipro});
        EXPECT_EQ(run(rstauth_frame(cred, c.client)), c.exit);
        if (c.exit == 91) {
            EXPECT_FALSE(account_looked_up()) << "a refused address is turned away before any account lookup";
            EXPECT_TRUE(vtq::test::has_text(texts(), "client ip is reject ip(mode:0 ret:-1)."));
        } else {
            EXPECT_TRUE(account_looked_up());
        }
    }
    // An address that does not convert is an error; with the switch off the
    // address is not looked at.
    configure({1, {"0.0.0.0"}});
    EXPECT_EQ(run(rstauth_frame(cred, "fd00::zz")), 99);
    configure({0, {"10.1.2.0/24"}});
    EXPECT_EQ(run(rstauth_frame(cred, "fd00::zz")), 10);
    EXPECT_TRUE(vtq::test::has_text(texts(), "client ip no check."));
}

TEST_F(RstAuth, DecisionTableAndGroupLists) {
    const std::vector<std::string> ope = {"vtqtg_other", "vtqtg_ope"}, ref = {"vtqtg_ref"};
    struct Case {
        std::string name;
        int iprest;
        std::string client;  // operation list 10.1.0.0/16, reference list 10.2.0.0/16
        int use;
        std::string user, pw;
        int exit;
        std::vector<std::string> ope_list = {"vtqtg_other", "vtqtg_ope"};
    } cases[] = {
        {"ope address, no user permissions", 1, "10.1.0.1", 0, "vtqtnone", "None-pass1", 12},
        {"ope address, operation user", 1, "10.1.0.1", 1, "vtqtope", "Ope-pass1", 12},
        {"ope address, reference user", 1, "10.1.0.1", 1, "vtqtref", "Ref-pass1", 11},
        {"ope address, user in neither list", 1, "10.1.0.1", 1, "vtqtnone", "None-pass1", 99},
        {"ref address, no user permissions", 1, "10.2.0.1", 0, "vtqtnone", "None-pass1", 11},
        {"ref address, operation user", 1, "10.2.0.1", 1, "vtqtope", "Ope-pass1", 11},
        {"ref address, user in neither list", 1, "10.2.0.1", 1, "vtqtnone", "None-pass1", 99},
        {"no address check, operation user", 0, "10.9.0.1", 1, "vtqtope", "Ope-pass1", 12},
        {"no address check, reference user", 0, "10.9.0.1", 1, "vtqtref", "Ref-pass1", 11},
        {"no address check, user in neither list", 0, "10.9.0.1", 1, "vtqtnone", "None-pass1", 99},
        {"nothing in use", 0, "10.9.0.1", 0, "vtqtref", "Ref-pass1", 10},
        {"in both lists: operation wins", 0, "10.9.0.1", 1, "vtqtboth", "Both-pass1", 12},
        {"operation group as the primary group", 0, "10.9.0.1", 1, "vtqtprim", "Prim-pass1", 12},
        {"user in no group at all", 0, "10.9.0.1", 1, "vtqtnogrp", "Nogrp-pass1", 90},
        {"group names compared case-sensitively", 0, "10.9.0.1", 1, "vtqtope", "Ope-pass1", 99, {"VTQTG_OPE"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        configure({c.iprest, {"10.1.0.0/16"}, {"10.2.0.0/16"}, c.use, c.ope_list, ref});
        EXPECT_EQ(run(rstauth_frame(rstauth_login(c.user, c.pw), c.client)), c.exit);
    }
    // The worker's status and the decision are logged.
    configure({1, {"10.1.0.0/16"}, {"10.2.0.0/16"}, 1, ope, ref});
    EXPECT_EQ(run(rstauth_frame(rstauth_login("vtqtref", "Ref-pass1"), "10.1.0.1")), 11);
    auto t = texts();
    EXPECT_TRUE(vtq::test::has_text(t, "user check status tmp(0)."));
    EXPECT_TRUE(vtq::test::has_text(t, "Jadge final permissions by ip(ope) and user permission."));
    EXPECT_TRUE(vtq::test::has_text(t, "Jadge final permission is (11)."));
}

TEST_F(RstAuth, TimeLimitsAndErrors) {
    const std::string cred = rstauth_login("vtqtope", "Ope-pass1");
    // Standard input slower than rstauthto: nothing at all, or the length only.
    Conf c;
    c.rstauthto = 1;
    configure(c);
    for (const std::string &partial : {std::string(), std::string("0016")}) {
        auto r = run_input(partial, {}, true, 20s);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 99);
        EXPECT_LT(r.elapsed, 15s);
        EXPECT_TRUE(vtq::test::has_text(texts(), "standard input not read within 1 seconds."));
    }
    // A check that outlives rstauthto: 99, the worker abandoned.
    auto r = run_input(rstauth_frame(rstauth_login("vtqtslow", "whatever"), "127.0.0.1"), {}, false, 20s);
    EXPECT_EQ(r.status, 99);
    EXPECT_LT(r.elapsed, 15s);
    EXPECT_TRUE(vtq::test::has_prefix(texts(), "  pthread_timedjoin_np(rstauth_login_user) failed("));

    // rstauthto not configured: the policy's 10 seconds.
    c = Conf{};
    c.with_rstauthto = false;
    configure(c);
    EXPECT_EQ(run(rstauth_frame(cred, "127.0.0.1")), 10);
    EXPECT_TRUE(vtq::test::has_text(texts(), "rstauthto    : 10"));
    // A required setting missing: 99, and the log names the key.
    configure({});
    {
        std::string conf = file_text(tree_.path("etc/vtq.conf"));
        auto at = conf.find("<use>0</use>");
        ASSERT_NE(at, std::string::npos);
        conf.erase(at, std::strlen("<use>0</use>"));
        tree_.write_file("etc/vtq.conf", conf);
    }
    EXPECT_EQ(run(rstauth_frame(cred, "127.0.0.1")), 99);
    EXPECT_TRUE(vtq::test::has_prefix(texts(), "rstauth_xml_getinfo() failed(ret=3)."));
    EXPECT_TRUE(vtq::test::has_prefix(texts(), "  xmllib_get_value(/root/rstd/security/loginuser/use) failed."));

    // Not root: refused before anything is read.
    configure({});
    std::vector<std::string> argv = acc_->wrap({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                                "--clear-groups", tree_.path("bin/vtqrstauth")});
    auto nr = vtq::test::run_with_input(argv, {"VTQ_INSTALL_DIR=" + tree_.dir()}, rstauth_frame(cred, "127.0.0.1"), 20s);
    EXPECT_EQ(nr.status, 99);
}

}  // namespace
