// An install whose configuration holds only what an administrator must
// decide (the install path, the cluster and its servers, who may log in over
// REST) runs the configuration commands and the REST login check: every
// other key they read comes from the shipped policies.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "vtq_testaccounts.h"
#include "vtq_testhelp.h"
#include "vtq_testlog.h"
#include "vtq_testrstauth.h"
#include "vtq_testtree.h"

using namespace std::chrono_literals;

namespace {

class AdminKeys : public ::testing::Test {
protected:
    vtq::test::InstallTree tree_;
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the commands run as root only";
        for (const char *p : {"vtqcfget", "vtqcfchk", "vtqrstauth"}) tree_.install_program(p);
        tree_.write_config("<all><path>" + tree_.dir() + "</path></all>"
                           "<cluster><name>c1</name></cluster>"
                           "<server name=\"s1\"><priority>0</priority>"
                           "<device name=\"0\"><type>lan</type><info>127.0.0.1</info></device></server>"
                           "<rstd><security><clientlist><iprest>0</iprest></clientlist>"
                           "<loginuser><use>1</use></loginuser></security></rstd>");
    }
    vtq::test::InputRunResult run(const std::vector<std::string> &args, const std::string &input = "") {
        return vtq::test::run_with_input(args, {"VTQ_INSTALL_DIR=" + tree_.dir()}, input, 60s);
    }
};

TEST_F(AdminKeys, CommandsRunOnTheShippedDefaults) {
    auto g = run({tree_.path("bin/vtqcfget"), "-g", "/root/cluster/name"});
    EXPECT_EQ(g.status, 0) << g.output;
    EXPECT_EQ(g.output, "c1\n");
    EXPECT_TRUE(vtq::test::has_text(vtq::test::log_texts(tree_.dir(), "cfget"), "loglevel: 4"));

    auto c = run({tree_.path("bin/vtqcfchk"), "-o", tree_.dir()});
    EXPECT_NE(c.status, 6) << c.output;
    EXPECT_EQ(c.output.find("Failed to obtain properties."), std::string::npos) << c.output;
    EXPECT_TRUE(vtq::test::has_text(vtq::test::log_texts(tree_.dir(), "cfchk"), "logsize : 1000000"));

    // A login with no such account: the check ran to its end (90, not 99).
    auto a = run({tree_.path("bin/vtqrstauth")},
                 vtq::test::rstauth_frame(vtq::test::rstauth_login("vtq-no-such-user", "pw"), "127.0.0.1"));
    EXPECT_EQ(a.status, 90) << a.output;
    auto t = vtq::test::log_texts(tree_.dir(), "rstauth");
    EXPECT_TRUE(vtq::test::has_text(t, "rstauthto    : 10"));
    EXPECT_TRUE(vtq::test::has_text(t, "core    : 0"));
}

TEST_F(AdminKeys, AMissingAdministratorKeyIsNamed) {
    tree_.write_config("<all><path>" + tree_.dir() + "</path></all><cluster><name>c1</name></cluster>");
    auto a = run({tree_.path("bin/vtqrstauth")},
                 vtq::test::rstauth_frame(vtq::test::rstauth_login("vtq-no-such-user", "pw"), "127.0.0.1"));
    EXPECT_EQ(a.status, 99);
    EXPECT_TRUE(vtq::test::has_prefix(vtq::test::log_texts(tree_.dir(), "rstauth"),
                                      "  xmllib_get_value(/root/rstd/security/clientlist/iprest) failed."));
}

}  // namespace
