// vtqsrashmwrite run as its callers run it, against the resource table of a
// throw-away install tree; results read back with vtqshm.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vtq_testtree.h"

namespace {

using vtq::test::InstallTree;
using vtq::test::run_program;

// Runs the installed vtqsrashmwrite as a separate process and checks its exit code and the monitor
// entry it leaves in the resource table. The vtqshm helper creates, fills, reads and removes that
// table, and both programs find it through the VTQ_INSTALL_DIR of the fixture's tree. A test calls
// seed() first, unless it wants the table missing, then write(), and reads the entry back with
// ret() and text().
class SraShmWrite : public ::testing::Test {
protected:
    void SetUp() override {
        tree_.install_program("vtqsrashmwrite");
        tree_.install_program("vtqshm");
    }
    // The table outlives the processes that use it, so it is removed here, which also happens
    // after a test that stopped at a failed assertion.
    void TearDown() override { shm({"remove"}); }

    std::string shm(const std::vector<std::string> &args, int *status = nullptr) {
        std::vector<std::string> argv{tree_.path("bin/vtqshm")};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = run_program(argv, {"VTQ_INSTALL_DIR=" + tree_.dir()});
        // Callers that pass no status pointer ignore a failure of vtqshm; it then shows only in
        // the values read back.
        if (status != nullptr) *status = r.status;
        while (!r.output.empty() && r.output.back() == '\n') r.output.pop_back();
        return r.output;
    }
    void seed() {
        int st = -1;
        shm({"create"}, &st);
        // A failed ASSERT leaves only seed() and not the calling test, which goes on and reports
        // further failures.
        ASSERT_EQ(st, 0);
        shm({"add", "mon", "sraw", "sys1"}, &st);
        ASSERT_EQ(st, 0);
        shm({"add", "mon", "psrw", "proc1"}, &st);
        ASSERT_EQ(st, 0);
        for (const char *m : {"sys1", "proc1"}) {
            // The command writes only 0 or 11 and its own texts, so 99 and "before" reveal whether
            // an entry was touched.
            shm({"set", "mon", m, "ret", "99"});
            shm({"set", "mon", m, "descript", "before"});
        }
    }
    int write(const std::vector<std::string> &args) {
        std::vector<std::string> argv{tree_.path("bin/vtqsrashmwrite")};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = run_program(argv, {"VTQ_INSTALL_DIR=" + tree_.dir()});
        EXPECT_EQ(r.output, "");  // the command prints nothing
        return r.status;
    }
    std::string ret(const std::string &m) { return shm({"get", "mon", m, "ret"}); }
    std::string text(const std::string &m) { return shm({"get", "mon", m, "descript"}); }

    InstallTree tree_;
};

TEST_F(SraShmWrite, FindingsAreWrittenAsTheOperationAndKindSay) {
    const std::string sys = "Detected an error in monitoring system resource";
    const std::string proc = "Detected an error in monitoring process resource";
    struct Case {
        std::vector<std::string> args;
        std::string mon, ret, text;
    } cases[] = {
        {{"error", "system", "sys1"}, "sys1", "11", sys},
        {{"WARNING", "system", "sys1"}, "sys1", "11", sys},  // warning writes what error writes
        {{"Error", "diskcap", "sys1"}, "sys1", "11", sys},
        {{"warning", "process", "proc1"}, "proc1", "11", proc},
        {{"Clear", "diskcap", "sys1"}, "sys1", "0", ""},
        {{"clear", "process", "proc1"}, "proc1", "0", ""},
    };
    seed();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        // Several cases share a monitor, so the entry is reset each time; otherwise the second
        // "11" could be left over from the first.
        shm({"set", "mon", c.mon, "ret", "99"});
        shm({"set", "mon", c.mon, "descript", "before"});
        EXPECT_EQ(write(c.args), 0);
        EXPECT_EQ(ret(c.mon), c.ret);
        EXPECT_EQ(text(c.mon), c.text);
    }
}

TEST_F(SraShmWrite, WrongArgumentsGive6AndLeaveTheTableAlone) {
    seed();
    const std::vector<std::vector<std::string>> bad = {
        {},
        {"error", "system"},
        {"error", "system", "sys1", "extra"},
        {"fail", "system", "sys1"},
        {"error", "Diskcap", "sys1"},  // the kind is case-sensitive
        {"error", "SYSTEM", "sys1"},
        {"error", "system", std::string(32, 'm')},  // does not fit the 32-byte name
    };
    for (const auto &args : bad) {
        // The entry is read after each bad call, so a refusal that came only after a write would
        // be noticed.
        EXPECT_EQ(write(args), 6) << testing::PrintToString(args);
        EXPECT_EQ(ret("sys1"), "99");
        EXPECT_EQ(text("sys1"), "before");
    }
}

TEST_F(SraShmWrite, TableFailuresHaveTheirOwnCodes) {
    // no table at all
    EXPECT_EQ(write({"error", "system", "sys1"}), 30);
    // Seeding waits until here because the check above needs the table to be absent.
    seed();
    // a monitor the table does not hold: the result cannot be written
    EXPECT_EQ(write({"error", "system", "nosuch"}), 33);
    // a name of 31 characters fits
    std::string n31(31, 'n');
    int st = -1;
    // The monitor is added as sraw, the type the command derives from "system"; under psrw it
    // would not be found.
    shm({"add", "mon", "sraw", n31}, &st);
    ASSERT_EQ(st, 0);
    EXPECT_EQ(write({"error", "system", n31}), 0);
    EXPECT_EQ(ret(n31), "11");
}

}  // namespace
