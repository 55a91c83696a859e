// vtqsrmkconf installed in <install>/ha/sra/bin (finding its tree by walking
// up), run on a table of settings files and configurations; the two files it
// writes are compared with golden files (test/golden/<case>/, "@INSTALL@"
// standing for the install directory). VTQ_UPDATE_GOLDEN=1 rewrites them
// from the program's output, to be reviewed before committing.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vtq_testtree.h"

namespace {

namespace fs = std::filesystem;
using vtq::test::InstallTree;

// Feeds vtqsrmkconf a table of cases, each in a fresh install tree, and compares what it writes
// with stored files. The tree's path differs from run to run, so "@INSTALL@" is turned into the
// path on the way in and the path back into the marker on the way out. The two written files must
// match in full, while trace lines are merely searched for. A separate test outside the table
// covers an output file that cannot be written. A file that cannot be opened is read as empty
// text, so a missing output shows up as a difference from its golden file.
std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty: it would match at every position and
// the loop would not end.
std::string replace_all(std::string s, const std::string &from, const std::string &to) {
    for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
    return s;
}

struct Case {
    const char *name;
    const char *config;              // body of etc/vtq.conf
    // A status of 1 does not mean that nothing was written: both files are compared for these
    // cases too, even when the settings file is missing.
    int exit;
    std::vector<std::string> lines;  // expected trace lines ("@INSTALL@" replaced)
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// It makes messages show the name of the case.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// hasrm.conf of each case is test/golden/<case>/hasrm.conf (none: no file).
const Case kCases[] = {
    {"defaults", "", 0,
     {"**** TRACE START (vtqsrmkconf) ****", "SYS_STAT_VALID = 1", "SYS_STAT_INTERVAL = 60",
      "MONITOR_INTERVAL was 0 or nothing, so it was changed to the default value (60)",
      "OUTPUT_DATA_FILE_PATH was nothing, so it was changed to the default value (@INSTALL@/ha/sra/data/)"}},
    {"missing", "", 1, {"Opening an SG file failed. file name = @INSTALL@/ha/sra/conf/hasrm.conf, errno = 2"}},
    {"clamps", "", 1,
     {"MONITOR_INTERVAL was smaller than 2, so it was changed to the minimum value (2).",
      "TRACE_LOG_FILE_SIZE exceeded the maximum value, so it was changed to the maximum value (10240).",
      "HEARTBEAT_TIMEOUT had an invalid value, so it was changed to the default value (600).",
      "UTIL_CMD_TIMEOUT was smaller than 1, so it was changed to the minimum value (1).",
      "ANALYZE_FILE_NUM had an invalid value, so it was changed to the default value (3)."}},
    {"analyze_lower", "", 1,
     {"ANALYZE_INTERVAL was smaller than MONITOR_INTERVAL, so it was changed to the appropriate value(60)."}},
    {"analyze_upper", "", 1,
     {"ANALYZE_INTERVAL was too long compared to MONITOR_INTERVAL, so it was changed to the upper limit (21600)."}},
    {"diskcap_novalue", "", 1,
     {"DISKCAPACITY was illegal value(), so it was changed to default value(ENABLE).",
      "DISKCAPACITY_ANALYZE_INTERVAL is too large. it changed to maximum value(interval=17280)."}},
    {"diskcap_enable", "", 0,
     {"DISKCAPACITY_ANALYZE_INTERVAL was smaller than DISKCAPACITY_MONITOR_INTERVAL, it changed to minimum "
      "value(600)."}},
    {"diskcap_disable", "", 0, {}},
    {"paths", "", 1,
     {"OUTPUT_DATA_FILE_PATH (@INSTALL@/nosuch) was not found. so it was changed to the default "
      "value(@INSTALL@/ha/sra/data/)."}},
    {"textoutput_off",
     "<monitor><sraw><parameters><textoutput><execute>0</execute></textoutput></parameters></sraw></monitor>", 0,
     {"SYS_STAT_VALID = 0"}},
    {"textoutput_interval",
     "<monitor><sraw><parameters><textoutput><execute>2</execute><interval>5</interval></textoutput>"
     "</parameters></sraw></monitor>",
     0, {"SYS_STAT_VALID = 2", "STAT_INTERVAL was smaller than 10, so it was changed to the minimum value (10).",
         "SYS_STAT_INTERVAL = 10"}},
};

class SrMkConf : public ::testing::TestWithParam<Case> {};

TEST_P(SrMkConf, WritesTheDaemonsFiles) {
    const Case &c = GetParam();
    InstallTree tree(false);
    // The mylog folder is where the trace is expected in the "paths" case; the other cases use the
    // default log folder.
    for (const char *d : {"ha/sra/bin", "ha/sra/conf", "ha/sra/local/conf", "log/ha/sra", "mylog"})
        fs::create_directories(tree.path(d));
    fs::copy_file(vtq::test::built_bin_dir() + "/vtqsrmkconf", tree.path("ha/sra/bin/vtqsrmkconf"));
    tree.write_config(c.config);
    std::string golden = std::string(SRMKCONF_GOLDEN_DIR) + "/" + c.name;
    // The "missing" case has no such file, and the program must then meet a path that does not
    // exist.
    if (fs::exists(golden + "/hasrm.conf"))
        tree.write_file("ha/sra/conf/hasrm.conf", replace_all(slurp(golden + "/hasrm.conf"), "@INSTALL@", tree.dir()));

    auto r = vtq::test::shell("cd / && env -u VTQ_INSTALL_DIR '" + tree.path("ha/sra/bin/vtqsrmkconf") + "'");
    // Nothing is printed, not even for corrected values or failures; those messages are looked for
    // in the trace log.
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.status, c.exit);

    // Being set is enough, whatever the value. Both files are then overwritten and their
    // comparison skipped, but status, output and trace lines are still checked.
    bool update = getenv("VTQ_UPDATE_GOLDEN") != nullptr;
    for (const char *f : {"hasrmd.conf", "hasrm_event.conf"}) {
        std::string got = replace_all(tree.read_file(std::string("ha/sra/local/conf/") + f), tree.dir(), "@INSTALL@");
        if (update) {
            // The stream is a temporary that closes at the end of the statement. It does not
            // create folders, so the folder of a new case must exist beforehand.
            std::ofstream(golden + "/" + f, std::ios::trunc) << got;
            continue;
        }
        EXPECT_EQ(got, slurp(golden + "/" + f)) << c.name << " " << f;
    }
    // the trace log: <log_path>srm_trace.log
    std::string logdir = c.name == std::string("paths") ? tree.path("mylog/") : tree.path("log/ha/sra/");
    std::string trace = replace_all(slurp(logdir + "srm_trace.log"), tree.dir(), "@INSTALL@");
    // Prefix and line break are part of the searched text, so an expected line must match from its
    // first character to its last. Further lines in the trace do no harm.
    for (const auto &l : c.lines)
        EXPECT_NE(trace.find("vtqsrmkconf: " + l + "\n"), std::string::npos) << c.name << ": " << l << "\n" << trace;
}

// The case name becomes part of the test name, so it must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, SrMkConf, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(SrMkConfFiles, AFileThatCannotBeWrittenGives1AndTheOtherIsStillWritten) {
    InstallTree tree(false);
    // hasrmd.conf is created as a folder, so opening it for writing fails even for root, whom
    // missing write permission would not stop.
    for (const char *d : {"ha/sra/bin", "ha/sra/conf", "ha/sra/local/conf/hasrmd.conf", "log/ha/sra"})
        fs::create_directories(tree.path(d));
    fs::copy_file(vtq::test::built_bin_dir() + "/vtqsrmkconf", tree.path("ha/sra/bin/vtqsrmkconf"));
    tree.write_config("");
    // An ordinary setting, so that the status of 1 comes from the blocked file and not from a
    // missing settings file.
    tree.write_file("ha/sra/conf/hasrm.conf", "MONITOR_INTERVAL 60\n");
    auto r = vtq::test::shell("cd / && env -u VTQ_INSTALL_DIR '" + tree.path("ha/sra/bin/vtqsrmkconf") + "'");
    EXPECT_EQ(r.status, 1);
    // Finding the start of a block shows that the second file got real content after the first one
    // failed.
    EXPECT_NE(tree.read_file("ha/sra/local/conf/hasrm_event.conf").find("_bi_srmonitor {\n"), std::string::npos);
    // the failure is an event of module "sra"
    EXPECT_NE(tree.read_file("log/event.log").find(" sra 101: "), std::string::npos);
}

}  // namespace
