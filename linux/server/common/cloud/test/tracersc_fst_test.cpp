// The forced-stop variant of the resource trace module: its event writers
// with the module catalogue, its handle getter, and the lines it shares
// with the plain variant.
#include <gtest/gtest.h>

#include <string>

#include "tracersc.h"
#include "vtq_testlog.h"
#include "vtq_testtree.h"

namespace {

using vtq::test::InstallTree;
using vtq::test::log_records;

// Writes through the trace calls and reads the result back from the log in the case's own tree.
// The close in TearDown also runs after a failed ASSERT, so no open log outlives its tree.
class TraceFst : public ::testing::Test {
protected:
    void TearDown() override { traceclose(); }
    InstallTree tree_;
};

TEST_F(TraceFst, EventWritersAndHandle) {
    // A marker value that shows whether a failing tracehandle writes to its argument; it must not.
    void *h = reinterpret_cast<void *>(1);
    EXPECT_EQ(tracehandle(&h), 1) << "no log open";
    EXPECT_EQ(h, reinterpret_cast<void *>(1));
    tracemess_ccc(0x8000, 1, "f", 1, "fn", "%s%s%s", "dropped", "m", "a");

    traceopen("forcestop", 4, 0, nullptr);
    // A null argument answers 1 even while the log is open.
    EXPECT_EQ(tracehandle(nullptr), 1);
    ASSERT_EQ(tracehandle(&h), 0);
    EXPECT_NE(h, nullptr);
    // Only the first eight characters, "fence-of", lead the plain lines; events carry no prefix.
    tracetell("fence-of-s2");
    // Events are written although the log level is only 4. Ids 1 and 3 have sentences in the
    // catalogue, while 901 to 903 come out as "event <id>:" and their parameters.
    tracemess_c(0x8000, 901, "f", 1, "fn", "%s", "one %s");
    tracemess_cc(0x8000, 902, "f", 1, "fn", "%s%s", "a", "b");
    tracemess_ccc(0x8000, 1, "f", 1, "fn", "%s%s%s", "s2", "bmc", "poweroff");
    tracemess_cci(0x8000, 903, "f", 1, "fn", "%s%s%d", "a", "b", 5);
    tracemess_ccci(0x8000, 3, "f", 1, "fn", "%s%s%s%d", "s2", "aws", "stop", 4242);
    trace(4, "f", 1, "fn", "%s", "line");
    tracexml(4, "f", 1, "fn", "x()");

    auto recs = log_records(tree_, "forcestop");
    // Five events and two lines; the event sent before the open is not among them.
    ASSERT_EQ(recs.size(), 7u);
    EXPECT_EQ(recs[0].level, "EVENT");
    EXPECT_EQ(recs[0].text, "[901] event 901: one %s");
    EXPECT_EQ(recs[1].text, "[902] event 902: a, b");
    EXPECT_EQ(recs[2].text, "[1] Forced stop of server s2 requested (method bmc, action poweroff).");
    EXPECT_EQ(recs[3].text, "[903] event 903: a, b, 5");
    EXPECT_EQ(recs[4].text,
              "[3] Forced stop of server s2 refused: an earlier one still runs (method aws, action stop, pid 4242).");
    EXPECT_EQ(recs[5].text, "fence-of: line");
    EXPECT_EQ(recs[6].text, "fence-of:   x() failed. (0x4 VTQ_XMLERR_NOTEXIST_PATH)");

    traceclose();
    EXPECT_EQ(tracehandle(&h), 1);
    // Dropped after the close, so the count below stays at 7.
    tracemess_ccci(0x8000, 3, "f", 1, "fn", "%s%s%s%d", "s2", "aws", "stop", 1);
    EXPECT_EQ(log_records(tree_, "forcestop").size(), 7u);
}

}  // namespace
