// CPU frequency control over a made-up cpufreq tree in a temporary folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <string>

#include "cpuctrl.h"
#include "vtq_testtree.h"
#include "vtqlog.h"
#include "vtqxml.h"

namespace {

using vtq::test::InstallTree;

// The module under test keeps its state for the whole process, so SetUp() clears it before each
// test. A test writes its configuration with config() and then calls cpuctrl_init() itself;
// nothing is initialised for it.
class CpuCtrl : public ::testing::Test {
protected:
    void SetUp() override {
        cpuctrl_init(nullptr, nullptr);  // clears the module: not initialised
        // Two processor entries make CPUs 0 and 1, matching the two governor files written next.
        tree_.write_file("sys/cpuinfo", "processor\t: 0\nmodel\t: x\nprocessor\t: 1\n");
        for (int cpu : {0, 1}) set_gov(cpu, "performance");
        ASSERT_EQ(xmllib_init("VTQ_TYPE_IBSV"), 0);
        ASSERT_EQ(log_init("cpuctrl", &log_, 15, 1000000, nullptr), 0);
    }
    void TearDown() override {
        // The module goes first, since it was given the log handle that log_term() ends.
        cpuctrl_term(nullptr);
        log_term(log_);
        xmllib_term();
    }
    // The cpu%d in the path stays as it is: it is the pattern into which the module puts the CPU
    // number. `extra` lands inside <cpufreq>.
    void config(const std::string &extra) {
        tree_.write_config("<cluster><cpufreq><use>1</use><file><path>" + tree_.path("sys/cpu%d/cpufreq") +
                           "</path></file><cpuinfo><path>" + tree_.path("sys/cpuinfo") + "</path></cpuinfo>" + extra +
                           "</cpufreq></cluster>");
    }
    // Ends the text with a newline, while gov() returns the file unchanged. Comparing with a bare
    // name therefore succeeds only after the module has rewritten the file.
    void set_gov(int cpu, const std::string &g) {
        tree_.write_file("sys/cpu" + std::to_string(cpu) + "/cpufreq/scaling_governor", g + "\n");
    }
    std::string gov(int cpu) {
        return tree_.read_file("sys/cpu" + std::to_string(cpu) + "/cpufreq/scaling_governor");
    }
    InstallTree tree_;
    void *log_ = nullptr;
};

TEST_F(CpuCtrl, NotInitialisedTheLevelIsADash) {
    // Filled with "x" so that the dash must really have been written.
    char level[32] = "x";
    EXPECT_EQ(cpuctrl_getlevel(level), 0);
    EXPECT_STREQ(level, "-");
    EXPECT_EQ(cpuctrl_getlevel(nullptr), CPUCTRL_ERR_INVALIDARG);
    EXPECT_EQ(cpuctrl_changelevel("high"), CPUCTRL_ERR_INIT);
}

TEST_F(CpuCtrl, LevelsAreWrittenToEveryCpu) {
    config("");
    ASSERT_EQ(cpuctrl_init(log_, "test"), 0);
    // the governor check switched and restored
    EXPECT_EQ(gov(0), "performance");
    char level[32] = "";
    EXPECT_EQ(cpuctrl_getlevel(level), 0);
    EXPECT_STREQ(level, "performance");
    EXPECT_EQ(cpuctrl_changelevel("low"), 0);
    EXPECT_EQ(gov(0), "powersave");
    EXPECT_EQ(gov(1), "powersave");
    // Both CPUs have powersave by now, so there is nothing to change.
    EXPECT_EQ(cpuctrl_changelevel("low"), CPUCTRL_ERR_ALREADY);
    // CPUs that differ: a level CPU 0 already has still goes to every CPU
    set_gov(1, "performance");
    EXPECT_EQ(cpuctrl_changelevel("powersave"), 0);
    EXPECT_EQ(gov(1), "powersave");
    // any other text is a governor name as it is
    EXPECT_EQ(cpuctrl_changelevel("ondemand"), 0);
    EXPECT_EQ(gov(0), "ondemand");
    EXPECT_EQ(gov(1), "ondemand");
}

TEST_F(CpuCtrl, UseFlagOffAnswersADashAndRefusesChanges) {
    config("");
    ASSERT_EQ(cpuctrl_init(log_, "test"), 0);
    config("");
    // Written after the initialisation, so the answers below show that the use flag is looked up
    // again later.
    tree_.write_config("<cluster><cpufreq><use>0</use></cpufreq></cluster>");
    char level[32] = "";
    EXPECT_EQ(cpuctrl_getlevel(level), 0);
    EXPECT_STREQ(level, "-");
    EXPECT_EQ(cpuctrl_changelevel("low"), CPUCTRL_ERR_NOTUSE);
    // The forced change passes over the use flag. This configuration no longer names the control
    // path, so the path taken at initialisation is still in use.
    EXPECT_EQ(cpuctrl_changelevel_force("low"), 0);
    EXPECT_EQ(gov(0), "powersave");
}

TEST_F(CpuCtrl, PathPatternTakesExactlyOneCpuNumber) {
    struct Case {
        const char *pattern;
        int ok;
    } cases[] = {
        {"/sys/devices/system/cpu/cpu%d/cpufreq", 1}, {"/a%%b/cpu%d", 1}, {"/a/b", 0},
        {"/a/%d/%d", 0},                              {"/a/%s/%d", 0},     {"/a/%n%d", 0},
        {"/a/%d%", 0},                                {"/a/%x", 0},
    };
    // "%%" is a literal percent sign and does not count, so "/a%%b/cpu%d" passes. No number, two
    // numbers, another conversion or a lone "%" at the end is refused.
    for (const auto &c : cases) EXPECT_EQ(cpuctrl_check_ctrlpath(c.pattern), c.ok) << c.pattern;
    tree_.write_config("<cluster><cpufreq><use>1</use><file><path>/x/%s%d</path></file></cpufreq></cluster>");
    EXPECT_EQ(cpuctrl_init(log_, "test"), CPUCTRL_ERR_GETCONF);
}

// The driver command gets an argument vector: blanks split the option,
// nothing else is interpreted.
TEST_F(CpuCtrl, DriverCommandRunsWithoutAShell) {
    tree_.write_file("bin/load", "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > \"$(dirname \"$0\")/args\"\n",
                     0755);
    config("<driver><use>1</use><name>drv;touch " + tree_.path("pwned") + "</name><load><command>" +
           tree_.path("bin/load") + "</command><option>-q  --x</option></load></driver>");
    ASSERT_EQ(cpuctrl_init(log_, "test"), 0);
    // Two blanks between the options give no empty argument, and the driver name arrives last as
    // one argument, with its blank and semicolon. A shell would have run the part after the
    // semicolon and created the file looked for next.
    EXPECT_EQ(tree_.read_file("bin/args"), "-q\n--x\ndrv;touch " + tree_.path("pwned") + "\n");
    struct stat st{};
    EXPECT_NE(stat(tree_.path("pwned").c_str(), &st), 0);
    // a command that fails makes the initialisation fail
    tree_.write_file("bin/load", "#!/bin/sh\necho no such driver\nexit 1\n", 0755);
    config("<driver><use>1</use><load><command>" + tree_.path("bin/load") + "</command></load></driver>");
    EXPECT_EQ(cpuctrl_init(log_, "test"), CPUCTRL_ERR_CANNOTCTRL);
}

}  // namespace
