// The Azure command-line runner's pieces that need no tool run: the error
// code of a line, the argument vector and the logged line of a sub-command.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "azuredns.h"

namespace {

// The code is the text between "ERROR: (" and the next closing parenthesis, wherever in the line
// the marker stands. An empty code is accepted, 63 characters are the longest that fit, and the
// marker's case matters.
TEST(AzureCli, ErrorCodeOfALine) {
    struct Case {
        std::string line;
        int ret;
        std::string code;
    } cases[] = {
        {"ERROR: (ResourceNotFound) The zone was not found.\n", 0, "ResourceNotFound"},
        {"WARNING: x ERROR: (A) b (c)", 0, "A"},
        {"ERROR: () empty", 0, ""},
        {"ERROR: (" + std::string(63, 'c') + ") fits", 0, std::string(63, 'c')},
        {"ERROR: (" + std::string(64, 'c') + ") too long", 1, "kept"},
        {"ERROR: (NoClosing", 1, "kept"},
        {"error: (lowercase)", 1, "kept"},
    };
    for (const auto &c : cases) {
        // Filled beforehand, so the refused lines also show that the caller's buffer is left as it
        // was.
        char code[AZUREDNS_ERRCODE_SIZE] = "kept";
        EXPECT_EQ(cli_extractErrorCode(c.line.c_str(), code), c.ret) << c.line;
        EXPECT_EQ(std::string(code), c.code) << c.line;
    }
}

// Settings whose blanks, quotes, semicolon and $(id) a shell would split or expand, so an argument
// vector built by way of a shell would differ from the expected one.
AZUREDNS_INFO sample() {
    static AZUREDNS_INFO info;
    // The static object outlives the call, so it is cleared each time before the fields are set;
    // the caller gets a copy that it may change.
    std::memset(&info, 0, sizeof info);
    std::strcpy(info.cli_path, "/opt/az cli/bin/az");
    std::strcpy(info.userUri, "http://x/\"quoted\" $(id)");
    std::strcpy(info.tenantId, "t;1");
    std::strcpy(info.certFile, "/c/a b.pem");
    std::strcpy(info.resourceGroup, "rg");
    std::strcpy(info.dnsZone, "z.example");
    std::strcpy(info.recordSet, "www");
    std::strcpy(info.ipAddress, "10.0.0.5");
    info.ttl = 60;
    return info;
}

// A table chosen through a file named az in a folder of the test's own.
class AzureCliTable : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, hence an array and not a pointer to
        // a literal.
        char tmpl[] = "/tmp/vtq-azcli.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // The file stays empty and is not made executable: choosing a table depends on the path,
        // and nothing is run here.
        std::FILE *f = std::fopen((dir_ + "/az").c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }
    void TearDown() override {
        // The file goes first, since rmdir removes only an empty folder.
        std::remove((dir_ + "/az").c_str());
        rmdir(dir_.c_str());
    }
    std::string dir_;
};

TEST_F(AzureCliTable, ArgumentVectorKeepsEachValueWhole) {
    AZUREDNS_INFO info = sample();
    std::vector<std::string> argv;
    // The chosen table is state outside info, so this check must come before the first successful
    // select_azure_cli in the process.
    EXPECT_EQ(cli_make_argv(CLI_CMD_LOGIN_1, &info, &argv), 1) << "no table chosen yet";
    std::strcpy(info.cli_path, "/bin/sh");
    EXPECT_EQ(select_azure_cli(&info), AZUREDNS_RET_NOCLI) << "not named az";
    std::snprintf(info.cli_path, sizeof info.cli_path, "%s/az", dir_.c_str());
    ASSERT_EQ(select_azure_cli(&info), 0);
    std::string az = info.cli_path;

    using V = std::vector<std::string>;
    ASSERT_EQ(cli_make_argv(CLI_CMD_LOGIN_2, &info, &argv), 0);
    // Values with blanks or quotes stay one element each, such as "/c/a b.pem" after -p.
    EXPECT_EQ(argv, (V{az, "login", "--service-principal", "-u", "http://x/\"quoted\" $(id)", "--tenant", "t;1",
                       "-p", "/c/a b.pem"}));
    ASSERT_EQ(cli_make_argv(CLI_CMD_GET_DNS_SERVER, &info, &argv), 0);
    EXPECT_EQ(argv, (V{az, "network", "dns", "record-set", "ns", "show", "-g", "rg", "-z", "z.example", "-n", "@",
                       "--query", "[nsRecords,NSRecords][]", "--output", "tsv"}));
    EXPECT_EQ(cli_make_argv(7, &info, &argv), 1);

    char line[5120];
    ASSERT_EQ(cli_make_cmdline(CLI_CMD_GET_DNS_SERVER, &info, line, sizeof line), 0);
    // The logged line keeps the quotes around [nsRecords,NSRecords], which the argument vector
    // above has lost.
    EXPECT_STREQ(line, (az + " network dns record-set ns show -g rg -z z.example -n @ --query "
                             "\"[nsRecords,NSRecords]\"[] --output tsv").c_str())
        << "the log shows the table's text";
    ASSERT_EQ(cli_make_cmdline(CLI_CMD_CREATE_RECORD, &info, line, sizeof line), 0);
    EXPECT_STREQ(line, (az + " network dns record-set a create -g rg -z z.example -n www --ttl 60").c_str());
    // A line that does not fit is refused, not cut.
    char small[40];
    std::memset(small, 'x', sizeof small);
    // The path of az alone takes 24 of the 40 bytes, and " logout --username" adds 18 more, so the
    // line overruns before the user is appended.
    EXPECT_EQ(cli_make_cmdline(CLI_CMD_LOGOUT, &info, small, sizeof small), 1);
    EXPECT_EQ(cli_make_cmdline(CLI_CMD_LOGOUT, nullptr, line, sizeof line), 1);
}

}  // namespace
