// vtqperfc's group forms on a lab server: the information base server
// computes the figures from group performance lines written into its
// perf/cluster/group/ folder, and the command prints them byte for byte.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lab_ibsv.h"

namespace fs = std::filesystem;

namespace {

using namespace lab_ibsv;

// A group performance line in the documented form.
std::string perf_line(const std::string &grp, const std::string &kind, int ms) {
    // The timestamps, result and code are fixed, so lines differ only in group, kind and duration;
    // the closing newline lets calls be streamed one after another.
    return "\"2026/12/01 10:00:00.000\",\"" + grp + "\",\"" + kind + "\",\"Success\",\"0\",\"2026/12/01 09:59:59.000\",\"" +
           std::to_string(ms) + "\"\n";
}

class LabPerfc : public LabIbsvBase {
protected:
    void SetUp() override {
        // The skip returns from here, so no lab is made and the test body does not run.
        if (geteuid() != 0) GTEST_SKIP() << "the lab needs root for its namespaces";
        make_lab("vtqlabperfc", "cluster c\nserver s1\ngroup g1\ngroup grp22\n"
                                "heartbeat lankhb hb1\nset /root/cluster/heartbeat/timeout 5000\n");
    }
};

TEST_F(LabPerfc, GroupFiguresAsTheInformationBaseServerComputesThem) {
    shm("s1", "set server s1 state 1");
    const std::string d = lab_ + "/s1/perf/cluster/group";
    fs::create_directories(d);
    // g1: start 12 (the middle of 10, 12, 30), no stop; grp22: start 1234, stop 56
    std::ofstream(d + "/group.cur") << perf_line("g1", "Start", 10) << perf_line("g1", "Start", 30)
                                    << perf_line("grp22", "Start", 1234) << perf_line("g1", "Start", 12)
                                    << perf_line("grp22", "Stop", 56);
    // The temporary stream above closes at the end of its statement, so the file is complete
    // before the server starts.
    start("s1");
    // A fatal assertion inside a helper only leaves that helper, so the test has to stop itself.
    if (HasFatalFailure()) return;
    // Seven spaces are the longest name, grp22, at five characters plus the two-space gap; the
    // titles make the columns 10 and 9 wide.
    const std::string header = std::string(7, ' ') + "start time" + std::string(2, ' ') + "stop time\n";
    // The name is padded to five, 12 is right-aligned in 10 and the absent stop time is a dash in
    // 9.
    const std::string row_g1 = "g1   " "  " "        12" "  " "        -\n";
    const std::string row_grp22 = "grp22" "  " "      1234" "  " "       56\n";
    const std::string usage =
        "\nUsage: Display Cluster Statistical Information\n"
        "         vtqperfc --starttime -g group_name\n"
        "         vtqperfc --stoptime -g group_name\n"
        "         vtqperfc -g [group_name]\n"
        "         vtqperfc -m monitor_name\n\n";
    struct Case {
        std::string cmd;
        int status;
        std::string output;
    };
    // A group without stop lines shows a dash in the table but 0 with --stoptime. The upper-case
    // case expects options to match in either case, and an unknown group gives status 1 with the
    // usage text.
    std::vector<Case> cases = {
        {"vtqperfc -g", 0, header + row_g1 + row_grp22},
        {"vtqperfc -g grp22", 0, std::string(7, ' ') + "start time  stop time\n" + row_grp22},
        {"vtqperfc --starttime -g grp22", 0, "1234\n"},
        {"vtqperfc --stoptime -g grp22", 0, "56\n"},
        {"vtqperfc --STOPTIME -G g1", 0, "0\n"},
        {"vtqperfc -g nosuch", 1, "Invalid option.\n" + usage},
    };
    for (const auto &c : cases) {
        auto [rc, out] = on("s1", c.cmd);
        // EXPECT rather than ASSERT lets the remaining commands run after a mismatch.
        EXPECT_EQ(rc, c.status) << c.cmd << "\n" << out;
        EXPECT_EQ(out, c.output) << c.cmd;
    }
}

}  // namespace
