// The resource trace module over the real log library: the prefix, text as
// data, cutting, open and close counting, result lines and name tables.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tracersc.h"
#include "vtq_testlog.h"
#include "vtq_testtree.h"

namespace {

using vtq::test::InstallTree;
using vtq::test::log_records;

// Each case opens logs in its own tree, writes through the trace calls and compares the records
// read back. TearDown closes both logs even when a case opened only one or closed it already,
// because the module's open state is shared by the whole process and would otherwise carry over
// into the next case.
class TraceRsc : public ::testing::Test {
protected:
    void TearDown() override {
        traceclose();
        traceclose_ex();
    }
    InstallTree tree_;
};

// One call and the record it must leave ("" = none).
struct Case {
    const char *what;
    std::function<void()> call;
    std::string level;
    std::string text;
};

// Counts the records before and after each call, so a case fails on an extra line as well as on a
// missing one. Cases run in order against the same log, and only the newest record is compared.
void run_cases(const InstallTree &tree, const std::string &module, const std::vector<Case> &cases) {
    for (const auto &c : cases) {
        size_t before = log_records(tree, module).size();
        c.call();
        auto recs = log_records(tree, module);
        if (c.text.empty()) {
            EXPECT_EQ(recs.size(), before) << c.what;
            continue;
        }
        // Stops the run here on a wrong count, because back() would then be an older record or,
        // with an empty log, no record at all.
        ASSERT_EQ(recs.size(), before + 1) << c.what;
        EXPECT_EQ(recs.back().level, c.level) << c.what;
        EXPECT_EQ(recs.back().text, c.text) << c.what;
    }
}

TEST_F(TraceRsc, LinesWithAndWithoutPrefix) {
    // Level 32 lets the detail lines through, which the success cases need.
    traceopen("rsctt", 32, 0, nullptr);
    // 1100 characters are more than a line holds; the first 1023 must remain.
    const std::string longtext(1100, 'y');
    const std::string cut(1023, 'y');
    const char *nullfmt = nullptr;
    std::vector<Case> cases = {
        {"plain", [] { trace(4, "f", 1, "fn", "value %d", 3); }, "INFO", "value 3"},
        {"indented", [] { trace2(8, "f", 1, "fn", "v %s", "x"); }, "DETAIL", "  v x"},
        {"percent as data", [] { trace(4, "f", 1, "fn", "%s", "cmd -a %d %s %n"); }, "INFO", "cmd -a %d %s %n"},
        {"null format", [&] { trace(4, "f", 1, "fn", nullfmt); }, "", ""},
        {"cut at 1023", [&] { trace(4, "f", 1, "fn", "%s", longtext.c_str()); }, "INFO", cut},
        {"func ok", [] { tracefunc(0, "f", 1, "fn", "call(%s)", "a"); }, "DETAIL", "  call(a) success."},
        {"func failed", [] { tracefunc(26, "f", 1, "fn", "call()"); }, "ERROR", "  call() failed. (0x1a)"},
        {"sys failed", [] { tracesys(-1, 13, "f", 1, "fn", "open()"); }, "ERROR",
         "  open() failed. (ret=-1,errno=13)"},
        {"xml failed", [] { tracexml(4, "f", 1, "fn", "get(%s)", "/root/a"); }, "ERROR",
         "  get(/root/a) failed. (0x4 VTQ_XMLERR_NOTEXIST_PATH)"},
        {"shmrm failed", [] { traceshmrm(4, "f", 1, "fn", "shmrm_getrscfree()"); }, "ERROR",
         "  shmrm_getrscfree() failed. (0x4 SHMRM_ERR_NOTFOUND)"},
        {"shmrm unknown", [] { traceshmrm(1, "f", 1, "fn", "x()"); }, "ERROR", "  x() failed. (0x1 ?" "?)"},
        {"shmrm ok", [] { traceshmrm(0, "f", 1, "fn", "x()"); }, "DETAIL", "  x() success."},
    };
    run_cases(tree_, "rsctt", cases);

    // A twelve-character name: its first eight characters lead every line.
    tracetell("resource0123");
    // The limit applies to the text and not to the whole line: "resource: " plus 1023 characters
    // makes 1033. The two blanks of an indented line come after the prefix.
    cases = {
        {"prefix 12", [] { trace(4, "f", 1, "fn", "value %d", 3); }, "INFO", "resource: value 3"},
        {"prefix indented", [] { trace2(4, "f", 1, "fn", "v"); }, "INFO", "resource:   v"},
        {"prefix percent as data", [] { trace(4, "f", 1, "fn", "%s", "50%s %d"); }, "INFO", "resource: 50%s %d"},
        {"prefix cut", [&] { trace(4, "f", 1, "fn", "%s", longtext.c_str()); }, "INFO", "resource: " + cut},
        {"prefix func ok", [] { tracefunc(0, "f", 1, "fn", "c()"); }, "DETAIL", "resource:   c() success."},
        {"prefix func failed", [] { tracefunc(5, "f", 1, "fn", "c()"); }, "ERROR", "resource:   c() failed. (0x5)"},
        {"prefix sys", [] { tracesys(-1, 2, "f", 1, "fn", "s()"); }, "ERROR",
         "resource:   s() failed. (ret=-1,errno=2)"},
        {"prefix xml", [] { tracexml(10, "f", 1, "fn", "x()"); }, "ERROR",
         "resource:   x() failed. (0xa VTQ_XMLERR_OTHER)"},
        {"prefix shmrm", [] { traceshmrm(15, "f", 1, "fn", "r()"); }, "ERROR",
         "resource:   r() failed. (0xf SHMRM_ERR_LOADCONF)"},
    };
    run_cases(tree_, "rsctt", cases);

    // A shorter name is padded to eight, so "r1" is followed by six blanks and the colons stay in
    // one column.
    tracetell("r1");
    cases = {{"prefix 2", [] { trace(4, "f", 1, "fn", "x"); }, "INFO", "r1      : x"}};
    run_cases(tree_, "rsctt", cases);
    // The edge between padding and cutting: eight characters are taken as they are.
    tracetell("exactly8");
    cases = {{"prefix 8", [] { trace2(4, "f", 1, "fn", "x"); }, "INFO", "exactly8:   x"}};
    run_cases(tree_, "rsctt", cases);
}

TEST_F(TraceRsc, OpenAndCloseCounting) {
    // Lines sent while no log is open are dropped, not kept for the later open.
    trace(1, "f", 1, "fn", "before open");
    tracefunc(1, "f", 1, "fn", "before open");
    traceopen("rsctc", 4, 0, nullptr);
    tracetell("res");
    // The second module word has no effect: the lines go on to rsctc, and no rsctd log appears.
    // The expected text "open twice" without "res" in front shows the cleared prefix.
    traceopen("rsctd", 4, 0, nullptr);  // already open: only counted, and the prefix is cleared
    trace(4, "f", 1, "fn", "open twice");
    trace(8, "f", 1, "fn", "above the level");
    traceclose();  // one close ends it
    trace(1, "f", 1, "fn", "after close");
    tracexml(1, "f", 1, "fn", "after close");
    // Closing a closed module must do no harm.
    traceclose();

    auto recs = log_records(tree_, "rsctc");
    // Six lines were sent: two before the open, two after the close and one above level 4 are
    // gone, which leaves one.
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].text, "open twice");
    EXPECT_TRUE(log_records(tree_, "rsctd").empty());
}

TEST_F(TraceRsc, FailedOpenDropsEveryLine) {
    traceopen("not a word", 32, 0, nullptr);  // log_init refuses the module word
    trace(1, "f", 1, "fn", "dropped");
    // The close is part of the check: after a failed open it must put the module back to where a
    // new open works.
    traceclose();
    traceopen("rscte", 32, 0, nullptr);  // the closed module opens again
    trace(1, "f", 1, "fn", "kept");
    auto recs = log_records(tree_, "rscte");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].text, "kept");
}

TEST_F(TraceRsc, SecondLogSharesThePrefixOnly) {
    traceopen("rsctm", 32, 0, nullptr);
    traceopen_ex("rsctx", 32, 0, nullptr);
    tracetell("mon1");
    // Unlike a second traceopen, this does not clear the prefix, so "mon1" still leads the lines
    // of both logs.
    traceopen_ex("rscty", 32, 0, nullptr);  // counted; keeps the prefix
    trace_ex(4, "f", 1, "fn", "%s", "ex %d");
    // One close ends the second log although it was opened twice; the main log stays open, as the
    // last line shows.
    traceclose_ex();
    trace_ex(4, "f", 1, "fn", "dropped");
    trace(4, "f", 1, "fn", "main");
    auto ex = log_records(tree_, "rsctx");
    ASSERT_EQ(ex.size(), 1u);
    EXPECT_EQ(ex[0].text, "mon1    : ex %d");
    auto m = log_records(tree_, "rsctm");
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].text, "mon1    : main");
}

TEST_F(TraceRsc, EventWritersPassTheirParameters) {
    // Level 4 does not hold back the 0x8000 events.
    traceopen("rsctv", 4, 0, nullptr);
    tracetell("res");
    // The "%d" inside the parameter must reach the log unchanged.
    tracemess(0x8000, 991, "f", 1, "fn", "%s", "a%d");
    tracemess3(0x8000, 992, "f", 1, "fn", "%s%s%s", "a", "b", "c");
    tracemess4(0x8000, 993, "f", 1, "fn", "%s%s%d", "a", "b", 7);
    auto recs = log_records(tree_, "rsctv");
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[0].level, "EVENT");
    EXPECT_EQ(recs[0].text, "[991] event 991: a%d") << "no prefix on events, parameters as data";
    EXPECT_EQ(recs[1].text, "[992] event 992: a, b, c");
    EXPECT_EQ(recs[2].text, "[993] event 993: a, b, 7");
}

TEST(TraceRscNames, TablesAtTheirEdges) {
    using Fn = void (*)(int, char *);
    struct NameCase {
        Fn fn;
        int value;
        const char *name;
    };
    const NameCase cases[] = {
        {makeerrstr_xml, -1, "??"},
        {makeerrstr_xml, 0, "VTQ_XMLERR_SUCCESS"},
        {makeerrstr_xml, 4, "VTQ_XMLERR_NOTEXIST_PATH"},
        {makeerrstr_xml, 10, "VTQ_XMLERR_OTHER"},
        {makeerrstr_xml, 11, "??"},
        {makeerrstr_shmrm, 0, "??"},
        {makeerrstr_shmrm, 1, "??"},
        {makeerrstr_shmrm, 2, "SHMRM_ERR_NOTINIT"},
        {makeerrstr_shmrm, 15, "SHMRM_ERR_LOADCONF"},
        {makeerrstr_shmrm, 16, "??"},
    };
    for (const auto &c : cases) {
        char buf[TRACERSC_ERRSTR_SIZE];
        // Filling the buffer with 'z' means the comparison passes only if the call wrote the name
        // and its closing NUL; leftover zero bytes cannot help.
        std::memset(buf, 'z', sizeof buf);
        c.fn(c.value, buf);
        EXPECT_STREQ(buf, c.name) << c.value;
    }
}

}  // namespace
