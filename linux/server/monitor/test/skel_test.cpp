// The agent skeleton over the real configuration, log and IPC libraries in a
// throw-away install tree.
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "cs_hostname.h"
#include "mon_skel.h"
#include "traceopen.h"
#include "vtq_testtree.h"
#include "vtqipc.h"
#include "vtqlog.h"
#include "vtqxml.h"

namespace {

using vtq::test::InstallTree;

// Texts of the records of <install>/log/<module>.log (after "<func>: ").
std::vector<std::string> log_texts(const InstallTree &tree, const std::string &module) {
    // The cut is made in two steps, first to "] " and then to the next ": ", so a colon inside the
    // leading part of the record does not end the search early. Lines lacking either mark are
    // dropped, and a log that cannot be opened gives an empty list.
    std::ifstream in(tree.path("log/" + module + ".log"));
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) {
        size_t p = l.find("] ");
        if (p == std::string::npos) continue;
        p = l.find(": ", p);
        if (p == std::string::npos) continue;
        out.push_back(l.substr(p + 2));
    }
    return out;
}

bool has(const std::vector<std::string> &v, const std::string &t) {
    for (auto &x : v)
        if (x == t) return true;
    return false;
}

// The 9 and 10 are the codes the failed-start test expects back, from a failed configuration load
// and a failed policy load.
const MON_SPEC kSpec = {"tst", 8, 9, 10, LOG_LEVEL_WARN, 0};

class Skel : public ::testing::Test {
protected:
    void SetUp() override {
        tree_.write_policy("tst", "<tst><log><level>32</level><size>100000</size></log></tst>");
        tree_.write_config("<all><path>" + tree_.dir() + "</path></all>");
        // Zeroed flags mean that no start step has been done, so TearDown can call all the undo
        // functions even for a test that opened nothing.
        memset(&st_, 0, sizeof(st_));
        st_.spec = &kSpec;
    }
    // The log is closed after the other undo steps because they write records to it, and the
    // shared memory is removed once both tables are detached.
    void TearDown() override {
        mon_shmcm_detach(&st_);
        mon_shmrm_detach(&st_);
        mon_xml_term(&st_);
        mon_log_term(&st_);
        vtqipc_remove_all();
    }
    // An ASSERT_ macro returns from this helper only, so the calling test goes on after a failure
    // here, already marked as failed.
    void open_log() {
        ASSERT_EQ(mon_xml_init(&st_), 0);
        ASSERT_EQ(mon_log_init(&st_), 0);
        ASSERT_NE(st_.ploghandle, nullptr);
    }
    std::vector<std::string> texts() { return log_texts(tree_, "tst"); }

    InstallTree tree_;
    MON_STATE st_;
};

// The rows fix the rules of the scan: case does not matter, the last -n wins, stray words are
// logged without failing, 31 characters pass and 32 fail, and a slash is refused. MON_OPT_SPACED
// shows as a blank before the word in the log text, and MON_OPT_NAME_OPTIONAL lets a command line
// without -n succeed with an empty name.
TEST_F(Skel, OptionScan) {
    // An empty line skips the log check, and name is compared just for the rows that expect 0.
    struct Case {
        std::vector<std::string> args;
        int flags;
        int ret;
        std::string name;  // expected name on success
        std::string line;  // a log text expected
    } cases[] = {
        {{"--monitor", "-n", "m1"}, 0, 0, "m1", ""},
        {{"--MONITOR", "-N", "m1"}, 0, 0, "m1", ""},
        {{"--monitor", "-n", "m1", "-n", "m2"}, 0, 0, "m2", ""},
        {{"--monitor", "stray", "-n", "m1", "late"}, 0, 0, "m1", "Invalid option. (argv[i]:late)"},
        {{"--monitor", "stray", "-n", "m1"}, MON_OPT_SPACED, 0, "m1", "Invalid option. (argv[i]: stray)"},
        {{"--monitor", "-n"}, 0, -1, "", "Invalid option. (argc=3)"},
        {{"--watch", "-n", "m1"}, 0, -1, "", "Invalid option. (argv[1]:--watch)"},
        {{"--watch", "-n", "m1"}, MON_OPT_SPACED, -1, "", "Invalid option. (argv[1]: --watch)"},
        {{"--monitor", "x", "-n"}, 0, -1, "", "Invalid option. (-n ?)"},
        {{"--monitor", "-n", "-x"}, 0, -1, "", "Invalid option. (-n ?)"},
        {{"--monitor", "a", "b"}, 0, -1, "", "Invalid option."},
        {{"--monitor", "a", "b"}, MON_OPT_NAME_OPTIONAL, 0, "", ""},
        {{"--monitor", "-n", std::string(31, 'a')}, 0, 0, std::string(31, 'a'), ""},
        {{"--monitor", "-n", std::string(32, 'a')}, 0, -1, "",
         "Invalid option. (-n " + std::string(32, 'a') + ": longer than 31 characters)"},
        {{"--monitor", "-n", "a/b"}, 0, -1, "", "Invalid option. (-n a/b: not a monitor name)"},
        {{"--monitor", "-n", "%s%n"}, 0, 0, "%s%n", ""},
    };
    open_log();
    for (auto &c : cases) {
        std::vector<std::string> words{"agent"};
        words.insert(words.end(), c.args.begin(), c.args.end());
        // The pointers refer to the strings held in words, so words must not change while argv is
        // in use. The closing null is not counted in the argc passed on.
        std::vector<char *> argv;
        for (auto &w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        char name[MON_RSCNAME_SIZE];
        // With this fill, an empty name in the result must have been written by the scan and
        // cannot be left-over memory.
        memset(name, 'x', sizeof(name));
        int ret = mon_scan_options(&st_, static_cast<int>(words.size()), argv.data(), name, c.flags);
        std::string what = c.args.empty() ? "" : c.args.back();
        EXPECT_EQ(ret, c.ret) << what;
        if (c.ret == 0) {
            EXPECT_EQ(std::string(name), c.name) << what;
        }
        // The whole log is read again for each such row, records of earlier rows included, so a
        // record has to be in the file by the time the scan returns.
        if (!c.line.empty()) {
            EXPECT_TRUE(has(texts(), c.line)) << c.line;
        }
    }
}

// The log stays open across both mon_xml_term calls so that their records can be read back. The
// first finds both flags at 1 and undoes both steps, the second finds them at 0.
TEST_F(Skel, StartStepsAreUndoneOnceAndTheLogUsesThePolicy) {
    open_log();
    EXPECT_EQ(st_.xmliniflag, 1);
    EXPECT_EQ(st_.xmlconflag, 1);
    MON_LOG(&st_, LOG_LEVEL_FINE, "fine %s", "record");  // level 32 from the policy
    EXPECT_EQ(mon_xml_term(&st_), 0);
    EXPECT_EQ(st_.xmliniflag, 0);
    EXPECT_EQ(st_.xmlconflag, 0);
    EXPECT_EQ(mon_xml_term(&st_), 0);  // only logs
    auto t = texts();
    EXPECT_TRUE(has(t, "fine record"));
    EXPECT_TRUE(has(t, "xmllib_unload_config() succeeded."));
    EXPECT_TRUE(has(t, "xmllib_term() succeeded."));
    EXPECT_TRUE(has(t, "Not executed xmllib_load_config()"));
    EXPECT_TRUE(has(t, "Not executed xmllib_init()"));
    // the library really is ended: a read answers NOT_INIT
    int v = 0, size = 4;
    EXPECT_EQ(xmllib_get_value("/root/all/path", VTQ_XMLTYPE_INT, &v, &size), VTQ_XMLERR_NOT_INIT);
}

TEST_F(Skel, FailedStartStepsAnswerTheAgentsCodeWithTheText) {
    // no configuration file: the load fails with code 9
    unlink(tree_.path("etc/vtq.conf").c_str());
    EXPECT_EQ(mon_xml_init(&st_), 9);
    EXPECT_STREQ(st_.shmbuf, "Internal error. (status=9)");
    // The library was started although the load failed, so TearDown has to end it but has no
    // configuration to unload.
    EXPECT_EQ(st_.xmliniflag, 1);
    EXPECT_EQ(st_.xmlconflag, 0);
    // no policy: code 10, no log
    unlink(tree_.path("etc/policy/tst.xml").c_str());
    EXPECT_EQ(mon_log_init(&st_), 10);
    EXPECT_STREQ(st_.shmbuf, "Internal error. (status=10)");
    EXPECT_EQ(st_.ploghandle, nullptr);
}

TEST_F(Skel, TableWritesOnlyWhenAttached) {
    open_log();
    ASSERT_EQ(vtqipc_create_all(nullptr), 0);
    // not attached yet: nothing is written, nothing fails
    mon_set_text(&st_, "%s", "early");
    EXPECT_EQ(mon_shmrm_setdescript(&st_, "m1"), 0);
    // The library is attached directly here, to add m1 and read its text, while shmrmflag stays 0.
    // It is detached again before the skeleton makes its own attach.
    ASSERT_EQ(shmrm_attach(), 0);
    ASSERT_EQ(vtqipc_rm_add_mon("tst", "m1"), 0);
    char buf[128];
    int size = sizeof(buf);
    ASSERT_EQ(shmrm_getdescript(nullptr, nullptr, "m1", buf, &size), 0);
    EXPECT_STREQ(buf, "");
    ASSERT_EQ(shmrm_detach(), 0);

    mon_shmrm_attach(&st_);
    EXPECT_EQ(st_.shmrmflag, 1);
    // An empty text is reported as "Success."; without this line the "early" from above would be
    // written.
    st_.shmbuf[0] = '\0';
    mon_shmrm_setdescript(&st_, "m1");
    mon_shmrm_setmonprogress(&st_, "m1", 3);
    mon_shmrm_setmonret(&st_, "m1", 31);
    size = sizeof(buf);
    ASSERT_EQ(shmrm_getdescript(nullptr, "tst", "m1", buf, &size), 0);
    EXPECT_STREQ(buf, "Success.");
    int v = 0;
    ASSERT_EQ(vtqipc_rm_get_monprogress("tst", "m1", &v), 0);
    EXPECT_EQ(v, 3);
    ASSERT_EQ(shmrm_getmonret("tst", "m1", &v), 0);
    EXPECT_EQ(v, 31);
    // a long text is cut to 127 characters
    mon_set_text(&st_, "%s", std::string(200, 'z').c_str());
    mon_shmrm_setdescript(&st_, "m1");
    size = sizeof(buf);
    ASSERT_EQ(shmrm_getdescript(nullptr, "tst", "m1", buf, &size), 0);
    // 127 characters and the terminator just fill the 128 bytes of buf.
    EXPECT_EQ(std::string(buf), std::string(127, 'z'));
    // a monitor that is not in the table: logged, never a crash
    mon_shmrm_setmonret(&st_, "absent", 1);
    EXPECT_TRUE(has(texts(), "shmrm_setmonret(1) failed. (ret=4)"));
    mon_shmrm_detach(&st_);
    EXPECT_EQ(st_.shmrmflag, 0);
    // A second detach must be harmless, since TearDown detaches once more.
    mon_shmrm_detach(&st_);
    EXPECT_EQ(st_.shmrmflag, 0);
}

// Ratios below 1 count as 1: 0 and -3 both come back as 1, while 2 and 7 pass unchanged. A table
// that is not attached gives 1 as well.
TEST_F(Skel, RatioFromTheCommonTable) {
    open_log();
    int ratio = 0, period = 0;
    mon_shmcm_getratio(&st_, &ratio, &period);  // table not attached
    EXPECT_EQ(ratio, 1);
    ASSERT_EQ(vtqipc_create_all(nullptr), 0);
    mon_shmcm_attach(&st_);
    ASSERT_EQ(st_.shmcmflag, 1);
    struct {
        int set, want;
    } cases[] = {{0, 1}, {-3, 1}, {1, 1}, {2, 2}, {7, 7}};
    for (auto &c : cases) {
        ASSERT_EQ(vtqipc_cm_set_ratio(c.set, 5, 0), 0);
        // Cleared so that the values of the row before cannot satisfy the checks.
        ratio = period = 0;
        mon_shmcm_getratio(&st_, &ratio, &period);
        EXPECT_EQ(ratio, c.want) << c.set;
        EXPECT_EQ(period, 5);
    }
}

// The limit is (timeout - margin) * ratio with a ratio of 0 taken as 1, so 10, 1, 2 gives 18 and
// 5, 1, 0 gives 4. Zero and negative results are passed on, while 2000000000 * 4 is held at the
// largest int.
TEST(MonTimeLimit, Cases) {
    struct {
        int timeout, margin, ratio, want;
    } cases[] = {{10, 1, 1, 9}, {10, 1, 2, 18}, {5, 1, 0, 4}, {5, 5, 3, 0}, {5, 7, 2, -4},
                 {2000000000, 0, 4, 2147483647}};
    for (auto &c : cases) EXPECT_EQ(mon_time_limit(c.timeout, c.margin, c.ratio), c.want);
}

TEST(TraceOpen, OpensOnceWithThePolicyOrTheDefaults) {
    InstallTree tree;
    char empty[] = "";
    EXPECT_EQ(traceopen(nullptr), 1);
    EXPECT_EQ(traceopen(empty), 1);
    EXPECT_EQ(g_hlog, nullptr);
    // no policy "trc": level 4 and the default size
    char type[] = "trc";
    ASSERT_EQ(traceopen(type), 0);
    void *first = g_hlog;
    ASSERT_NE(first, nullptr);
    // Written first so that its absence below is shown by a log that does hold the later "info"
    // record.
    log_write(g_hlog, LOG_LEVEL_DETAIL, 0, "f", 1, "fn", "%s", "detail");
    log_write(g_hlog, LOG_LEVEL_INFO, 0, "f", 1, "fn", "%s", "info");
    // the library is ended again
    EXPECT_EQ(xmllib_load_policy("trc"), VTQ_XMLERR_NOT_INIT);
    char other[] = "other";
    EXPECT_EQ(traceopen(other), 0);
    EXPECT_EQ(g_hlog, first);
    auto t = log_texts(tree, "trc");
    EXPECT_TRUE(has(t, "info"));
    EXPECT_FALSE(has(t, "detail"));
    // traceopen returns early while g_hlog is set, so the handle has to be closed and cleared
    // before the new policy can take effect.
    log_term(g_hlog);
    g_hlog = nullptr;

    tree.write_policy("trc", "<trc><log><level>8</level></log></trc>");
    ASSERT_EQ(traceopen(type), 0);
    log_write(g_hlog, LOG_LEVEL_DETAIL, 0, "f", 1, "fn", "%s", "detail2");
    EXPECT_TRUE(has(log_texts(tree, "trc"), "detail2"));
    log_term(g_hlog);
    g_hlog = nullptr;
}

// Runs fn in a child with its own UTS namespace and host name; the child's
// exit code is fn's answer.
int in_uts(const char *hostname, int (*fn)()) {
    // 99 reports a failed set-up in the child and 98 a child that did not exit normally, which
    // keeps both apart from the 0, 1 and 2 of the callers' functions. The child leaves through
    // _exit so that it does not run the exit handlers of the test program.
    pid_t pid = fork();
    if (pid == 0) {
        if (unshare(CLONE_NEWUTS) != 0 || sethostname(hostname, strlen(hostname)) != 0) _exit(99);
        _exit(fn());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 98;
}

// A dot in first place does not cut, so ".lead" stays whole, and with the suffix flag off the full
// name is returned.
TEST(CsGethostname, CutsAtTheFirstDot) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a UTS namespace";
    struct {
        const char *host;
        int suffix;
        const char *want;
    } cases[] = {{"alpha.example.org", CS_FLAG_ON, "alpha"},
                 {"alpha.example.org", CS_FLAG_OFF, "alpha.example.org"},
                 {"node", CS_FLAG_ON, "node"},
                 {".lead", CS_FLAG_ON, ".lead"}};
    for (auto &c : cases) {
        // in_uts takes a plain function pointer, so the lambda cannot capture anything. Statics
        // are reachable without a capture, and the forked child sees the values set just before.
        static const char *want;
        static int suffix;
        want = c.want;
        suffix = c.suffix;
        int rc = in_uts(c.host, [] {
            char buf[64];
            if (cs_gethostname(buf, sizeof(buf), suffix, nullptr) != CS_RET_SUCCESS) return 1;
            return strcmp(buf, want) == 0 ? 0 : 2;
        });
        EXPECT_EQ(rc, 0) << c.host << " " << c.suffix;
    }
}

TEST(CsGethostname, BadArgumentsFailWithSixAndLeaveTheBuffer) {
    char buf[16];
    // The fill shows that a bad flag or a size of 0 leaves the buffer as it was.
    memset(buf, 'q', sizeof(buf));
    EXPECT_EQ(cs_gethostname(buf, sizeof(buf), 2, nullptr), CS_RET_FAIL_UNKOWN);
    EXPECT_EQ(buf[0], 'q');
    EXPECT_EQ(cs_gethostname(buf, 0, CS_FLAG_ON, nullptr), CS_RET_FAIL_UNKOWN);
    EXPECT_EQ(buf[0], 'q');
    EXPECT_EQ(cs_gethostname(nullptr, 16, CS_FLAG_ON, nullptr), CS_RET_FAIL_UNKOWN);
    // a buffer too small for the name: failure, buffer zeroed
    if (geteuid() == 0) {
        int rc = in_uts("averyveryverylonghostname", [] {
            // The host name has 25 characters, far more than 4 bytes can hold. Looking at the
            // first and the last byte shows that the clearing covers the buffer from end to end.
            char small[4] = {'q', 'q', 'q', 'q'};
            int r = cs_gethostname(small, sizeof(small), CS_FLAG_ON, nullptr);
            return r == CS_RET_FAIL_UNKOWN && small[0] == 0 && small[3] == 0 ? 0 : 1;
        });
        EXPECT_EQ(rc, 0);
    }
}

}  // namespace
