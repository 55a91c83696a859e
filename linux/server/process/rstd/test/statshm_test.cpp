// Working frame of the status display over real tables and a real
// configuration: counted configuration steps, the trace log, attaching the
// tables and dumping them byte for byte; the status strings read from the
// tables.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "clsinfo.h"
#include "vtq_testlog.h"
#include "statdisp.h"
#include "trace.h"
#include "vtq_testtree.h"
#include "vtqipc.h"
#include "vtqxml.h"

namespace {

using vtq::test::log_texts;
using vtq::test::InstallTree;

// Uses lstat, so a symbolic link counts as existing by itself, whatever its target. A failure
// other than absence also gives false.
bool exists(const std::string &p) {
    struct stat st {};
    return lstat(p.c_str(), &st) == 0;
}

// A file that cannot be opened reads as an empty string. Callers must therefore check the size or
// content, as the dump test does.
std::string read_all(const std::string &p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The bytes of a table's segment, found through the id its key file records
// ("vtqipc proj=<p> id=<shmid>").
std::string segment_bytes(const InstallTree &tree, const std::string &keyfile) {
    std::string text = tree.read_file("work/ipc/" + keyfile);
    size_t p = text.find("id=");
    // Both failures give an empty string, which the caller has to reject before it compares
    // anything. std::stoi below stops at the first character after the digits, so the closing text
    // of the key file does no harm.
    if (p == std::string::npos) return {};
    int id = std::stoi(text.substr(p + 3));
    void *addr = shmat(id, nullptr, SHM_RDONLY);
    if (addr == reinterpret_cast<void *>(-1)) return {};
    uint32_t size = 0;
    std::memcpy(&size, static_cast<char *>(addr) + 12, 4);  // head: segment size at 12
    // The bytes are copied out before shmdt, because the mapping is gone afterwards. The length
    // comes from the segment's own head, not from the kernel's size for the segment.
    std::string bytes(static_cast<char *>(addr), size);
    shmdt(addr);
    return bytes;
}

// The module keeps its state in globals that outlive a test, so they are cleared both before and
// after one. This only zeroes flags and strings and detaches nothing: call shmdetach first if
// tables are attached.
void reset_module() {
    _initshmcm = _initshmnm = _initshmrm = _initshmevt = _initshmosm = 0;
    _xmlstep = 0;
    g_clsstatus[0] = '\0';
    _dumppath[0] = '\0';
    _dumpname[0] = '\0';
    _ipath[0] = '\0';
}

// GoogleTest builds a new fixture object for each test, so tree_ exists before SetUp creates the
// tables in it and is destroyed only after TearDown has removed them.
class Frame : public ::testing::Test {
protected:
    void SetUp() override {
        reset_module();
        // The trace name, the configuration section and the program's own policy in the tests
        // below all use this same word, so they have to change together.
        std::snprintf(type, sizeof type, "stattest");
        traceopen("stattest", 32, 0, nullptr);
        vtqipc_limits l;
        vtqipc_default_limits(&l);
        // Must stand between the two calls: taking the defaults would overwrite it, and the tables
        // are created from these limits.
        l.event = 8;
        ASSERT_EQ(vtqipc_create_all(&l), 0);
    }
    void TearDown() override {
        // Detaching comes before vtqipc_remove_all, since a removed System V segment lives on
        // until its last user detaches. The loop after it relies on xmlend lowering _xmlstep even
        // when an undo step fails. The flags are reset last, when nothing depends on them any
        // more.
        shmdetach();
        while (_xmlstep > 0) xmlend();
        traceclose();
        vtqipc_remove_all();
        reset_module();
    }
    bool logged(const std::string &t) const {
        // The whole record text must be equal, a part is not enough: "loglevel: 16" would not
        // match a record that goes on after the 16.
        for (const auto &x : log_texts(tree_, "stattest"))
            if (x == t) return true;
        return false;
    }
    InstallTree tree_;
};

// The code of a failed start carries the step number in its top byte: step 3 gives 3 << 24 =
// 0x3000000, joined with the library's own error by OR.
TEST_F(Frame, ConfigurationStepsResumeAndUndo) {
    tree_.write_config("<stattest><log><level>16</level></log></stattest>");
    // Step 3 (the host program's own policy) is missing.
    EXPECT_EQ(xmlinit(), 0x3000000 | VTQ_XMLERR_OTHER);
    // _xmlstep counts the steps that are done, not the one that failed. It stays at 2, so the next
    // xmlinit goes on with step 3 instead of repeating the first two.
    EXPECT_EQ(_xmlstep, 2);
    tree_.write_policy("stattest", "");
    tree_.write_policy("forcestop", "");
    EXPECT_EQ(xmlinit(), 0) << "resumes with the own policy";
    EXPECT_EQ(_xmlstep, 5);
    EXPECT_EQ(xmlinit(), 0) << "all done: nothing more";
    int level = 0, size = 4;
    EXPECT_EQ(xmllib_get_value("/root/stattest/log/level", VTQ_XMLTYPE_INT, &level, &size), 0);
    EXPECT_EQ(xmlend(), 0);
    EXPECT_EQ(_xmlstep, 0);
    // The same read that worked before xmlend is refused now, which shows that the library itself
    // was ended and not just the counter set to 0.
    EXPECT_EQ(xmllib_get_value("/root/stattest/log/level", VTQ_XMLTYPE_INT, &level, &size), VTQ_XMLERR_NOT_INIT)
        << "the library is ended";
    EXPECT_EQ(xmlend(), 0) << "nothing to undo";
}

TEST_F(Frame, UndoAfterAFailedStepEndsTheLibrary) {
    tree_.write_config("");
    EXPECT_EQ(xmlinit(), 0x3000000 | VTQ_XMLERR_OTHER);
    ASSERT_EQ(_xmlstep, 2);
    EXPECT_EQ(xmlend(), 0) << "unloads \"all\" and ends the library";
    EXPECT_EQ(_xmlstep, 0);
    // A direct call finds nothing left to end, so xmlend had already ended the library after only
    // two completed steps.
    EXPECT_EQ(xmllib_term(), VTQ_XMLERR_NOT_INIT);
}

TEST_F(Frame, UndoReportsTheFailureNearestTheLibraryEnd) {
    _xmlstep = 5;  // nothing was started: every undo step fails
    EXPECT_EQ(xmlend(), 0x3000000 | VTQ_XMLERR_NOT_INIT);
    // The counter reaches 0 although the undo steps fail, so failures do not stop the undo
    // halfway. The loop in TearDown would never finish otherwise.
    EXPECT_EQ(_xmlstep, 0);
}

TEST_F(Frame, TraceStartReadsTheHostProgramsLogSettings) {
    // Closes the log that SetUp opened with level 32, so that tracestart opens it again with the
    // configured settings.
    traceclose();
    tree_.write_config("<stattest><log><level>16</level></log></stattest>");
    tree_.write_policy("stattest", "");
    tree_.write_policy("forcestop", "");
    // The configuration has to be loaded before tracestart, which takes the level and size from
    // it.
    ASSERT_EQ(xmlinit(), 0);
    EXPECT_EQ(tracestart(), 0);
    EXPECT_TRUE(logged("loglevel: 16"));
    EXPECT_TRUE(logged("logsize : 1000000")) << "missing size: 1000000";
    // 32 lies above the configured level 16, so this record must be dropped.
    RSTD_TRACE(32, "beyond the level");
    EXPECT_FALSE(logged("beyond the level"));
}

TEST_F(Frame, DumpIsTheTableByteForByte) {
    ASSERT_EQ(shmattach(), 0);
    // The edition and the server name are written after the attach as marks that are looked for in
    // the dumped files at the end of the test.
    ASSERT_EQ(vtqipc_cm_set_edition("X9"), 0);
    EXPECT_EQ(_initshmevt, 1);
    EXPECT_EQ(_initshmosm, 1);
    ASSERT_EQ(vtqipc_nm_add_server("dumpsrv", 0), 0);
    std::snprintf(_dumpname, sizeof _dumpname, "shm");

    VTQ_STAT_OPTION opt{};
    const std::string dir = tree_.path("out/a/b");  // two missing levels
    std::snprintf(opt.dirpath, sizeof opt.dirpath, "%s/", dir.c_str());
    ASSERT_EQ(shmdump(&opt), 0);

    const struct {
        const char *ext;
        const char *keyfile;
        uint32_t table;
    } tables[] = {{".cm", "shmcm.key", 1},
                  {".nm", "shmnm.key", 2},
                  {".rm", "shmrm.key", 3},
                  {".evt", "shmevt.key", 4},
                  {".osm", "shmosm.key", 5}};
    for (const auto &t : tables) {
        const std::string file = read_all(dir + "/shm" + t.ext);
        const std::string seg = segment_bytes(tree_, t.keyfile);
        ASSERT_FALSE(seg.empty()) << t.ext;
        // A dump file that is missing reads as empty and stops the test here, before the offsets
        // below are used on it.
        ASSERT_EQ(file.size(), seg.size()) << t.ext;
        EXPECT_EQ(file.compare(0, 4, "VTQI"), 0) << t.ext;
        uint32_t table = 0;
        // The table number is at byte 8 of the head. memcpy is used because the string's data is
        // read as raw bytes, not as an aligned integer.
        std::memcpy(&table, file.data() + 8, 4);
        EXPECT_EQ(table, t.table) << t.ext;
        // Equal but for the table lock (160..223), which the copy was made under.
        EXPECT_EQ(file.substr(0, 160), seg.substr(0, 160)) << t.ext;
        EXPECT_EQ(file.substr(224), seg.substr(224)) << t.ext;
    }
    // The edition is at 224 + 88 = 312 in the file. The explicit length 3 keeps the terminating
    // zero in the expected string, so a longer edition such as "X9a" would not pass.
    EXPECT_EQ(read_all(dir + "/shm.cm").substr(224 + 88, 3), std::string("X9\0", 3)) << "edition at +88";
    EXPECT_NE(read_all(dir + "/shm.nm").find("dumpsrv"), std::string::npos);
    EXPECT_TRUE(logged("free(cmbuf) success."));
}

TEST_F(Frame, OptionalTablesThatAreAbsentGetNoFile) {
    ASSERT_EQ(vtqipc_remove_table(VTQIPC_TBL_EVT), 0);
    ASSERT_EQ(shmattach(), 0) << "an absent event table is no failure";
    EXPECT_EQ(_initshmevt, 0);
    EXPECT_EQ(_initshmosm, 1);
    std::snprintf(_dumpname, sizeof _dumpname, "d");
    VTQ_STAT_OPTION opt{};
    std::snprintf(opt.dirpath, sizeof opt.dirpath, "%s", tree_.path("dump").c_str());
    ASSERT_EQ(shmdump(&opt), 0);
    for (const char *ext : {".cm", ".nm", ".rm", ".osm"}) EXPECT_TRUE(exists(tree_.path("dump/d") + ext)) << ext;
    EXPECT_FALSE(exists(tree_.path("dump/d.evt")));

    // Detach before the reset, which would otherwise clear the flags of tables still attached. The
    // second attach then runs with both optional tables absent.
    shmdetach();
    reset_module();
    ASSERT_EQ(vtqipc_remove_table(VTQIPC_TBL_OSM), 0);
    ASSERT_EQ(shmattach(), 0);
    EXPECT_EQ(_initshmosm, 0);
}

TEST_F(Frame, RequiredTableAbsentFailsTheAttach) {
    ASSERT_EQ(vtqipc_remove_table(VTQIPC_TBL_RM), 0);
    // The required table is missing, so the attach fails as a whole, but it does not roll back.
    // TearDown therefore calls shmdetach on a partly attached set.
    EXPECT_EQ(shmattach(), 255);
    EXPECT_EQ(_initshmcm, 1) << "tables attached before stay attached";
    EXPECT_EQ(_initshmrm, 0);
}

TEST_F(Frame, DumpDirectoryRules) {
    ASSERT_EQ(shmattach(), 0);
    std::snprintf(_dumpname, sizeof _dumpname, "x");

    VTQ_STAT_OPTION rel{};
    std::snprintf(rel.dirpath, sizeof rel.dirpath, "relative/dir");
    const std::string cwd_dir = "relative";
    // A relative path has its own code, 7, apart from the 255 of a failed dump, and is refused
    // before a directory is made.
    EXPECT_EQ(shmdump(&rel), 7);
    EXPECT_FALSE(exists(cwd_dir));
    EXPECT_TRUE(logged("dirpath=relative/dir is invalid."));

    // Empty: the install directory joined with the default folder, as it is.
    tree_.write_file("var/dump/.keep", "");
    // The two parts are joined without a separator being needed, because the default folder begins
    // with a slash.
    std::snprintf(_ipath, sizeof _ipath, "%s", tree_.dir().c_str());
    std::snprintf(_dumppath, sizeof _dumppath, "/var/dump");
    VTQ_STAT_OPTION def{};
    EXPECT_EQ(shmdump(&def), 0);
    EXPECT_TRUE(exists(tree_.path("var/dump/x.cm")));
    std::snprintf(_dumppath, sizeof _dumppath, "/var/none");
    EXPECT_EQ(shmdump(&def), 255) << "the default folder is not created";

    // A directory that cannot be made.
    tree_.write_file("plainfile", "");
    // The parent is a plain file, so making "sub" below it fails even for root, which a test based
    // on permissions would not ensure.
    VTQ_STAT_OPTION bad{};
    std::snprintf(bad.dirpath, sizeof bad.dirpath, "%s/sub", tree_.path("plainfile").c_str());
    EXPECT_EQ(shmdump(&bad), 255);
}

TEST_F(Frame, AWriteThatFailsFailsTheDump) {
    ASSERT_EQ(shmattach(), 0);
    std::snprintf(_dumpname, sizeof _dumpname, "full");
    tree_.write_file("dfull/.keep", "");
    // Opening /dev/full works but writing to it fails for lack of space. The link stands in the
    // place of the second file, so one table is written before the failure and the later ones are
    // not reached.
    ASSERT_EQ(symlink("/dev/full", tree_.path("dfull/full.nm").c_str()), 0);
    VTQ_STAT_OPTION opt{};
    std::snprintf(opt.dirpath, sizeof opt.dirpath, "%s", tree_.path("dfull").c_str());
    EXPECT_EQ(shmdump(&opt), 255) << "a device without room takes no dump";
    EXPECT_TRUE(exists(tree_.path("dfull/full.cm"))) << "files written before stay";
    EXPECT_FALSE(exists(tree_.path("dfull/full.rm"))) << "the first failing table ends the dump";
}

// ---- status strings -------------------------------------------------------------

class StatusStrings : public Frame {
protected:
    void SetUp() override {
        // The base must run first, since it creates the tables that are attached and filled here.
        // Server s1 has priority 0 and s2 priority 1; the np status below is stored under priority
        // 1 and so belongs to s2.
        Frame::SetUp();
        ASSERT_EQ(shmattach(), 0);
        ASSERT_EQ(vtqipc_nm_add_server("s1", 0), 0);
        ASSERT_EQ(vtqipc_nm_add_server("s2", 1), 0);
        ASSERT_EQ(vtqipc_nm_set_nodestat("s1", 1), 0);
        ASSERT_EQ(vtqipc_nm_set_nodestat("s2", 2), 0);
        ASSERT_EQ(vtqipc_nm_add_hbrsc("lankhb", "lankhb1", -1), 0);
        ASSERT_EQ(shmnm_sethbrscstat("lankhb", "lankhb1", 3), 0);
        ASSERT_EQ(vtqipc_nm_add_nprsc("pingnp", "np1"), 0);
        ASSERT_EQ(vtqipc_nm_set_nprscsvstat("pingnp", "np1", 1, 4), 0);
        ASSERT_EQ(vtqipc_nm_add_fstrsc("forcestop", "fst"), 0);
        ASSERT_EQ(vtqipc_nm_set_fstrscstat(1), 0);
        ASSERT_EQ(vtqipc_rm_add_group("g1"), 0);
        ASSERT_EQ(vtqipc_rm_set_grpstat("g1", 0x10001), 0);
        ASSERT_EQ(vtqipc_rm_set_grpsv("g1", "s1"), 0);
        ASSERT_EQ(vtqipc_rm_add_group("g2"), 0);
        ASSERT_EQ(vtqipc_rm_set_grpsv("g2", "???"), 0);
        ASSERT_EQ(vtqipc_rm_add_rsc("g1", "fip", "fip1"), 0);
        ASSERT_EQ(vtqipc_rm_set_rscstat("g1", "fip", "fip1", 258), 0);
        ASSERT_EQ(vtqipc_rm_add_mon("ipw", "ipw1"), 0);
        ASSERT_EQ(vtqipc_rm_set_monstat("ipw", "ipw1", 4), 0);
        ASSERT_EQ(vtqipc_rm_add_mon("ipw", "ipw2"), 0);
        ASSERT_EQ(vtqipc_rm_set_monstat("ipw", "ipw2", 1), 0);
    }
    // ASSERT only leaves this helper, not the test that calls it. The cluster word does not follow
    // by itself: call makeClsStatus afterwards.
    void set_state(int action, int wait) {
        ASSERT_EQ(shmcm_setaction(action, "", ""), 0);
        ASSERT_EQ(vtqipc_nm_set_waitstat(wait), 0);
    }
};

TEST_F(StatusStrings, ClusterStateWord) {
    // With action 0, 0x1000000 or 0x2000000 the wait status decides: 0, 1 and 2 give Start, while
    // -1, 3 and 5 give Stop. A low part of 4 gives Suspend for both high parts. With 5 the high
    // part decides: 0x1000005 is Suspend, 0x2000005 is Start. Low parts 1 and 3 give Stop although
    // the wait status 1 alone would mean Start.
    const struct {
        int action;
        int wait;
        const char *word;
    } cases[] = {
        {0, 2, "Start"},          {0, 0, "Start"},          {0, 3, "Stop"},
        {0, -1, "Stop"},          {0x1000000, 1, "Start"},  {0x2000000, 5, "Stop"},
        {0x1000004, 1, "Suspend"}, {0x2000004, 0, "Suspend"}, {0x1000005, 0, "Suspend"},
        {0x2000005, 1, "Start"},  {0x1000001, 1, "Stop"},   {0x2000003, 1, "Stop"},
    };
    for (const auto &c : cases) {
        set_state(c.action, c.wait);
        makeClsStatus();
        EXPECT_STREQ(g_clsstatus, c.word) << std::hex << c.action << " wait " << std::dec << c.wait;
    }
    shmcm_detach();
    makeClsStatus();
    EXPECT_STREQ(g_clsstatus, "Stop") << "an unreadable action";
}

TEST_F(StatusStrings, ObjectWordsWhileRunning) {
    set_state(0, 1);
    makeClsStatus();
    // Stops the test if it fails, since the object words are read from the tables only while the
    // cluster word allows it.
    ASSERT_STREQ(g_clsstatus, "Start");
    EXPECT_STREQ(makeserstate("s1"), "Online");
    EXPECT_STREQ(makeserstate("s2"), "Offline");
    EXPECT_STREQ(makeserstate("nosuch"), "-");
    EXPECT_STREQ(makehbstate("lankhb1"), "Caution");
    EXPECT_STREQ(makenpstatus("s2", "np1"), "Error") << "np status on the server's priority";
    EXPECT_STREQ(makenpstatus("nosuch", "np1"), "-");
    EXPECT_STREQ(makefststatus("ignored", "ignored"), "Online");
    EXPECT_STREQ(makegrpstatus("g1"), "Online Pending");
    EXPECT_STREQ(makeresstatus("g1", "fip1"), "Offline Failure");
    EXPECT_STREQ(makeresstatus("g2", "fip1"), "-") << "a resource of another group";
    EXPECT_STREQ(makemonitorstatus("ipw1"), "Error");
    ASSERT_EQ(vtqipc_rm_set_monsimuflag("ipw", "ipw1", 1), 0);
    EXPECT_STREQ(makemonitorstatus("ipw1"), "Error(Dummy Failure)");

    char cur[256];
    EXPECT_EQ(getGroupCurrent(cur, "g1"), 0);
    EXPECT_STREQ(cur, "s1");
    EXPECT_EQ(getGroupCurrent(cur, "g2"), 0) << "\"???\" is no server";
    EXPECT_STREQ(cur, "-");
    // The text is "-" in both cases; only the return code tells an unknown group from a group that
    // runs on no server.
    EXPECT_EQ(getGroupCurrent(cur, "nosuch"), SHMRM_ERR_NOTFOUND);
    EXPECT_STREQ(cur, "-");
}

TEST_F(StatusStrings, StoppedClusterReadsNothing) {
    set_state(0x1000001, 1);
    makeClsStatus();
    ASSERT_STREQ(g_clsstatus, "Stop");
    shmrm_detach();  // a read would now fail; the words must not depend on it
    EXPECT_STREQ(makegrpstatus("g1"), "-");
    EXPECT_STREQ(makeserstate("s1"), "-");
    EXPECT_STREQ(makemonitorstatus("ipw1"), "-");
    char cur[256];
    // Success with the table detached shows that the stopped state is answered before the table is
    // read.
    EXPECT_EQ(getGroupCurrent(cur, "g1"), 0);
    EXPECT_STREQ(cur, "-");
}

TEST_F(StatusStrings, MonitorSimulationOverTheTable) {
    MONITOR_MAP_INFO mons[3] = {};
    std::snprintf(mons[0].monitorname, sizeof mons[0].monitorname, "gone");
    std::snprintf(mons[1].monitorname, sizeof mons[1].monitorname, "ipw1");
    std::snprintf(mons[2].monitorname, sizeof mons[2].monitorname, "ipw2");
    MONITOR_INFO info{mons, 3};
    EXPECT_EQ(is_monitor_simulate(nullptr), 0);
    EXPECT_EQ(is_monitor_simulate(&info), 0);
    // Only the last entry is flagged, so the result 1 needs the walk to pass both the unknown
    // "gone" and the unflagged ipw1.
    ASSERT_EQ(vtqipc_rm_set_monsimuflag("ipw", "ipw2", 1), 0);
    EXPECT_EQ(is_monitor_simulate(&info), 1) << "a failed read of the first goes on";
    EXPECT_TRUE(logged("shmrm_getmonsimuflag() failed(4)."));
}

}  // namespace
