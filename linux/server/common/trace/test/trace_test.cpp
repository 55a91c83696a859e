// The trace module over the real log library: open and close, the plain and
// result tracers' records, cutting, text passed as data, and the name tables.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "vtq_testlog.h"
#include "trace.h"
#include "vtq_testtree.h"

namespace {

using vtq::test::log_records;
using vtq::test::InstallTree;

// Each fixture test opens a log by name, calls the tracers and reads the records back with
// log_records, so what is checked is the level and text that reached the log. The open trace is
// state shared by the whole process: a second traceopen is ignored until traceclose, so a test
// must close before it can switch log or level. The name-table test needs no open trace and calls
// the lookup functions directly.
bool exists(const std::string &p) {
    struct stat st {};
    return stat(p.c_str(), &st) == 0;
}

class Trace : public ::testing::Test {
protected:
    // Runs also when an ASSERT ends a test early, so the next test's traceopen is not ignored. It
    // comes before tree_ is destroyed, and a test that has closed its trace already just closes
    // once more.
    void TearDown() override { traceclose(); }
    InstallTree tree_;
};

TEST_F(Trace, WritesOnlyWhileOpenAndKeepsTheFirstOpen) {
    // A marker value that is only compared, never dereferenced; it shows whether tracehandle wrote
    // to h.
    void *h = reinterpret_cast<void *>(1);
    EXPECT_EQ(tracehandle(&h), 1);
    EXPECT_EQ(h, reinterpret_cast<void *>(1)) << "untouched while closed";
    trace(1, "f.cpp", 1, "fn", "before open");
    tracefunc(5, "f.cpp", 1, "fn", "before open");  // a NULL handle to the log library: nothing

    traceopen("rstdta", 32, 0, nullptr);
    traceopen("rstdtb", 1, 0, nullptr);  // ignored: a trace is open
    EXPECT_EQ(tracehandle(&h), 0);
    EXPECT_NE(h, nullptr);
    // Level 16 passes the limit of 32 but would be dropped under the second open's limit of 1, so
    // this one record shows that neither the name nor the level was replaced.
    trace(16, "f.cpp", 2, "fn", "while open %d", 2);
    traceclose();
    trace(1, "f.cpp", 3, "fn", "after close");
    traceclose();  // nothing to close

    auto recs = log_records(tree_, "rstdta");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].level, "TRACE") << "level 16 written: the first open's level 32 holds";
    EXPECT_EQ(recs[0].text, "while open 2");
    // The ignored open must not even create its log file.
    EXPECT_FALSE(exists(tree_.path("log/rstdtb.log")));
}

TEST_F(Trace, EachTracerWritesOneRecord) {
    traceopen("rstdtt", 32, 0, nullptr);
    const std::string longtext(2000, 'x');
    // The formatted text is cut to 1023 characters before the indent and the result are added. A
    // cut tracefunc success is therefore 2 + 1023 + 9 = 1034 characters long, and its ending is
    // never lost.
    const std::string cut(1023, 'x');
    const char *nullfmt = nullptr;
    struct Case {
        std::function<void()> call;
        std::string level;
        std::string text;  // "" = no record
    };
    // Only trace writes without the two-space indent. Percent signs inside an argument must arrive
    // unchanged, which shows that the finished text is not used as a format again. The result
    // tracers turn code 0 into a DETAIL success and other codes into a failure with the code in
    // hex, such as 26 as 0x1a, followed by its name or by question marks when the table has none.
    // In traceshmosm, code 27 is only a warning.
    const std::vector<Case> cases = {
        {[] { trace(4, "f", 1, "fn", "plain %s", "text"); }, "INFO", "plain text"},
        {[] { trace2(8, "f", 1, "fn", "indented %d", 7); }, "DETAIL", "  indented 7"},
        {[] { trace(4, "f", 1, "fn", "%s", "name%s%d%n"); }, "INFO", "name%s%d%n"},
        {[] { trace2(4, "f", 1, "fn", "%s", "50%x"); }, "INFO", "  50%x"},
        {[&] { trace(4, "f", 1, "fn", nullfmt); }, "", ""},
        {[&] { trace(4, "f", 1, "fn", "%s", longtext.c_str()); }, "INFO", cut},
        {[&] { trace2(4, "f", 1, "fn", "%s", longtext.c_str()); }, "INFO", "  " + cut},
        {[&] { tracefunc(0, "f", 1, "fn", "%s", longtext.c_str()); }, "DETAIL", "  " + cut + " success."},
        {[] { tracefunc(0, "f", 1, "fn", "call(%s)", "a"); }, "DETAIL", "  call(a) success."},
        {[] { tracefunc(5, "f", 1, "fn", "call()"); }, "ERROR", "  call() failed. (0x5)"},
        {[] { tracesys(-1, 2, "f", 1, "fn", "gethostname()"); }, "ERROR",
         "  gethostname() failed. (ret=-1,errno=2)"},
        {[] { tracexml(4, "f", 1, "fn", "xmllib_get_value(%s, %d)", "/root/x", 1); }, "ERROR",
         "  xmllib_get_value(/root/x, 1) failed. (0x4 VTQ_XMLERR_NOTEXIST_PATH)"},
        {[] { traceapicl(0x1000009, "f", 1, "fn", "apicl_connect_ib()"); }, "ERROR",
         "  apicl_connect_ib() failed. (0x1000009 AC_ERROR_NOTCONN)"},
        {[] { traceshmosm(27, "f", 1, "fn", "shmosm_attach()"); }, "WARN",
         "  shmosm_attach() failed. ignore. (0x1b SHMOSM_ERR_SHMNOENT)"},
        {[] { traceshmosm(26, "f", 1, "fn", "shmosm_attach()"); }, "ERROR",
         "  shmosm_attach() failed. (0x1a SHMOSM_ERR_ALLOC)"},
        {[] { traceshmrm(1, "f", 1, "fn", "shmrm_attach()"); }, "ERROR", "  shmrm_attach() failed. (0x1 ?" "?)"},
        {[] { traceshmcm(0, "f", 1, "fn", "shmcm_attach()"); }, "DETAIL", "  shmcm_attach() success."},
        {[] { traceshmnm(13, "f", 1, "fn", "n()"); }, "ERROR", "  n() failed. (0xd SHMNM_ERR_LOADCONF)"},
        {[] { traceshmevt(23, "f", 1, "fn", "e()"); }, "ERROR", "  e() failed. (0x17 SHMEVT_ERR_NOTCORRESPONDING)"},
        {[] { tracesem(10, "f", 1, "fn", "s()"); }, "ERROR", "  s() failed. (0xa SEM_ERR_TIMEOUT)"},
        {[] { tracetrncl(9, "f", 1, "fn", "t()"); }, "ERROR", "  t() failed. (0x9 TRNCL_RET_FAIL_TIMEOUT)"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        // All cases share one log, so each is judged by how far the record count grows: by one, or
        // not at all.
        size_t before = log_records(tree_, "rstdtt").size();
        cases[i].call();
        auto recs = log_records(tree_, "rstdtt");
        if (cases[i].text.empty()) {
            EXPECT_EQ(recs.size(), before) << "case " << i;
            continue;
        }
        // Must stop the test on failure: recs.back() below needs a record, and it has to be the
        // one this case wrote.
        ASSERT_EQ(recs.size(), before + 1) << "case " << i;
        EXPECT_EQ(recs.back().level, cases[i].level) << "case " << i;
        EXPECT_EQ(recs.back().text, cases[i].text) << "case " << i;
    }
}

// Records the open level filters out are not written by any tracer, while a
// failure always is; a success of a result tracer is a level-8 record.
TEST_F(Trace, FilteredLevelsWriteNothing) {
    // With limit 4 the next four calls, at levels 16 and 8, leave nothing behind; only the level-4
    // record and the failure remain.
    traceopen("rstdtf", 4, 0, nullptr);
    trace(16, "f", 1, "fn", "filtered %d", 16);
    trace2(8, "f", 1, "fn", "filtered %s", "too");
    traceapicl(0, "f", 1, "fn", "apicl_grp_enum(%#x)", 1);
    tracefunc(0, "f", 1, "fn", "call()");
    trace(4, "f", 1, "fn", "kept %d", 4);
    traceapicl(0x1000009, "f", 1, "fn", "apicl_connect_ib()");
    auto recs = log_records(tree_, "rstdtf");
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].text, "kept 4");
    EXPECT_EQ(recs[1].text, "  apicl_connect_ib() failed. (0x1000009 AC_ERROR_NOTCONN)");
    // Without this close the next open would be ignored and the limit would stay at 4.
    traceclose();
    traceopen("rstdtg", 8, 0, nullptr);
    // The same call that was dropped above is now written, since its level equals the limit of 8.
    traceapicl(0, "f", 1, "fn", "apicl_grp_enum(%#x)", 1);
    recs = log_records(tree_, "rstdtg");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].text, "  apicl_grp_enum(0x1) success.");
}

TEST(TraceNames, TablesAtTheirLimits) {
    using Fn = void (*)(int, char *);
    struct Case {
        Fn fn;
        int value;
        const char *name;
    };
    // The rows probe the last named code, the one after it, and gaps inside a table, such as
    // 0x1000015 between two named codes. makeerrstr_trnclsvstat differs from the others: the
    // unlisted codes tried here, 2 and -1, give "Failed" instead of question marks.
    const Case cases[] = {
        {makeerrstr_xml, 0, "VTQ_XMLERR_SUCCESS"},
        {makeerrstr_xml, 10, "VTQ_XMLERR_OTHER"},
        {makeerrstr_xml, 11, "??"},
        {makeerrstr_xml, -1, "??"},
        {makeerrstr_trncl, 10, "TRNCL_RET_FAIL_UNKOWN"},
        {makeerrstr_trncl, 11, "??"},
        {makeerrstr_trnclstat, 20, "TRANS_RES_STAT_FAIL_SHMGET"},
        {makeerrstr_trnclstat, 21, "??"},
        {makeerrstr_trnclsvstat, 1, "Success"},
        {makeerrstr_trnclsvstat, 16, "No Freespace"},
        {makeerrstr_trnclsvstat, 2, "Failed"},
        {makeerrstr_trnclsvstat, -1, "Failed"},
        {makeerrstr_apicl, 0x1000014, "AC_ERROR_EVTWATCH"},
        {makeerrstr_apicl, 0x1000015, "??"},
        {makeerrstr_apicl, 0x1000016, "AC_ERROR_PROC"},
        {makeerrstr_apicl, 0x2000011, "AS_ERROR_DOWN"},
        {makeerrstr_apicl, 0x8000067, "RC_ERROR_DISKPOW_WAITING"},
        {makeerrstr_apicl, 0x8000066, "??"},
        {makeerrstr_shmcm, 0, "??"},
        {makeerrstr_shmcm, 9, "SHMCM_ERR_SHMCTL"},
        {makeerrstr_shmrm, 1, "??"},
        {makeerrstr_shmrm, 2, "SHMRM_ERR_NOTINIT"},
        {makeerrstr_shmevt, 12, "??"},
        {makeerrstr_shmevt, 14, "SHMEVT_ERR_LOADINFO"},
        {makeerrstr_shmosm, 27, "SHMOSM_ERR_SHMNOENT"},
        {makeerrstr_shmosm, 28, "??"},
        {makeerrstr_sem, 11, "??"},
    };
    for (const auto &c : cases) {
        char buf[TRACE_ERRSTR_SIZE];
        // Filling the buffer with non-zero bytes means a function that writes nothing, or leaves
        // out the closing NUL, cannot pass by luck.
        std::memset(buf, 'z', sizeof buf);
        c.fn(c.value, buf);
        EXPECT_STREQ(buf, c.name) << c.value;
    }
    // The API client table: 29 client, 17 server and 27 controller names.
    int named = 0;
    // Tries 256 codes from each base, so a name added or lost anywhere in these ranges changes the
    // total.
    for (int base : {0x1000000, 0x2000000, 0x8000000})
        for (int v = base; v < base + 0x100; ++v) {
            char buf[TRACE_ERRSTR_SIZE];
            makeerrstr_apicl(v, buf);
            if (std::string(buf) != "??") ++named;
        }
    // 29 + 17 + 27 = 73.
    EXPECT_EQ(named, 73);

    EXPECT_STREQ(makestr_svstat(65538), "VTQ_STATUS_OFFLINE_PENDING");
    EXPECT_STREQ(makestr_svstat(10), "??");
    char *first = makestr_svstat(0);
    // Compares addresses, not text: both calls must answer the same pointer.
    EXPECT_EQ(first, makestr_svstat(1)) << "one static buffer";
    // The pointer was handed out for status 0 but now reads as the name of status 1, because the
    // second call rewrote the buffer. Callers must use or copy the text before calling again.
    EXPECT_STREQ(first, "VTQ_STATUS_ONLINE");
}

}  // namespace
