// The suppression list and the callback's bookkeeping of object changes,
// on a hand-made agent context (no threads, no storage).
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "objhb.h"
#include "objhb_thread.h"
#include "vtq_testtree.h"
#include "vtqlog.h"

namespace {

// Drives objhb_callback() directly from the test thread, with one resource, o1, shared by servers
// s1 and s2. The thread handle is real because the bookkeeping runs under its mutex, but no thread
// is started on it.
class ObjhbCallback : public ::testing::Test {
protected:
    void SetUp() override {
        // Must come before the handle is made further down, as clearing the context later would
        // lose the pointer to it.
        memset(&g_objhb_ctx, 0, sizeof g_objhb_ctx);
        strcpy(srv_[0].name, "s1");
        strcpy(srv_[1].name, "s2");
        srv_[1].priority = 1;
        strcpy(rsc_.name, "o1");
        rsc_.srvnum = 2;
        rsc_.rscsrv = pairs_;
        pairs_[0].srv = &srv_[0];
        pairs_[1].srv = &srv_[1];
        rsc_.handle = &rsc_;  // never used by the callback
        g_objhb_ctx.rschead = &rsc_;
        g_objhb_ctx.rscnum = 1;
        // With a ratio of 1, 80 percent of 10000 ms puts the delay limit at 8000 ms, well above
        // the zero elapsed time that result() reports.
        g_objhb_ctx.hbto = 10000;
        g_objhb_ctx.hbdelay = 80;
        ASSERT_EQ(objhb_thread_handle_init(&g_objhb_ctx.status_thread), 0);
    }
    void TearDown() override {
        // The handle goes first, because the memset wipes the only pointer to it.
        objhb_thread_handle_term(g_objhb_ctx.status_thread);
        memset(&g_objhb_ctx, 0, sizeof g_objhb_ctx);
    }
    // Reports one object of o1 as the cloud library would. The type is a plain int so that a test
    // can also pass values outside the enum, such as 42.
    int object(int type, const char *host, time_t t) {
        VTQCLOUD_OBJHB_INFO i{};
        i.type = static_cast<VTQCLOUD_OBJHB_INFOTYPE>(type);
        i.rscname = const_cast<char *>("o1");
        i.hostname = const_cast<char *>(host);
        i.lastmodify = t;
        return objhb_callback(&i);
    }
    // Reports one finished command of o1; the host name stays null and the elapsed time 0.
    int result(int type, const char *cmd) {
        VTQCLOUD_OBJHB_INFO i{};
        i.type = static_cast<VTQCLOUD_OBJHB_INFOTYPE>(type);
        i.rscname = const_cast<char *>("o1");
        i.cmdname = const_cast<char *>(cmd);
        return objhb_callback(&i);
    }
    // Prints free slots too, as ":0", so a gap in the used prefix or a stale name left behind
    // would show in the comparison.
    std::string slots() {
        std::string s;
        for (auto &a : rsc_.suppalert) s += std::string(a.cmdname) + ":" + std::to_string(a.msgid) + " ";
        return s;
    }
    OBJHB_SRV srv_[2] = {};
    OBJHB_RSCSRV pairs_[2] = {};
    OBJHB_RSC rsc_ = {};
};

TEST_F(ObjhbCallback, SuppressionListKeepsAPrefixAndClearsByName) {
    EXPECT_EQ(objhb_add_suppalert(&rsc_, "list", 1), 0);
    EXPECT_EQ(objhb_add_suppalert(&rsc_, "put", 1), 0);
    EXPECT_EQ(objhb_add_suppalert(&rsc_, "list", 2), 0);
    EXPECT_NE(objhb_find_suppalert(&rsc_, "list", 2), nullptr);
    EXPECT_EQ(objhb_find_suppalert(&rsc_, "delete", 1), nullptr);
    EXPECT_EQ(objhb_clear_suppalert(&rsc_, "list"), 0);
    // Clearing by name drops both list entries, failure and time-out, and put moves from the
    // second slot to the first.
    EXPECT_EQ(slots(), "put:1 :0 :0 :0 :0 :0 :0 :0 ");
    // eight slots; a ninth entry and a name of 32 characters are refused
    for (int i = 0; i < 7; ++i) EXPECT_EQ(objhb_add_suppalert(&rsc_, ("c" + std::to_string(i)).c_str(), 1), 0);
    // put and c0 to c6 fill the eight slots, so c7 is the ninth.
    EXPECT_EQ(objhb_add_suppalert(&rsc_, "c7", 1), NM_ERR_OTHERS);
    EXPECT_EQ(objhb_add_suppalert(nullptr, "x", 1), NM_ERR_OTHERS);
    EXPECT_EQ(objhb_clear_suppalert(&rsc_, nullptr), NM_ERR_OTHERS);
    // Frees a slot, so the refusal that follows is due to the name's length and not to a full
    // list. A 32-byte field holds 31 characters and the terminator.
    EXPECT_EQ(objhb_clear_suppalert(&rsc_, "c3"), 0);
    EXPECT_EQ(objhb_add_suppalert(&rsc_, std::string(32, 'x').c_str(), 1), NM_ERR_OTHERS);
    EXPECT_EQ(objhb_add_suppalert(&rsc_, std::string(31, 'x').c_str(), 1), 0);
    // Twelve characters cover "put:1 ", "c0:1 " and the next "c": removing c3 from the middle
    // leaves the front in order.
    EXPECT_EQ(slots().substr(0, 12), "put:1 c0:1 c");
}

TEST_F(ObjhbCallback, CommandResultsSuppressRepeatsUntilASuccess) {
    // failure (1) and time-out (2) are separate entries of one command
    struct {
        int type;
        const char *cmd;
        const char *want;
    } steps[] = {
        {VTQCLOUD_OBJHB_INFOTYPE_LIST_FAILURE, "list", "list:1 "},
        {VTQCLOUD_OBJHB_INFOTYPE_LIST_FAILURE, "list", "list:1 "},
        {VTQCLOUD_OBJHB_INFOTYPE_LIST_TIMEOUT, "list", "list:1 list:2 "},
        {VTQCLOUD_OBJHB_INFOTYPE_PUT_FAILURE, "put", "list:1 list:2 put:1 "},
        {VTQCLOUD_OBJHB_INFOTYPE_LIST_SUCCESS, "list", "put:1 "},
        {VTQCLOUD_OBJHB_INFOTYPE_DELETE_SUCCESS, "delete", "put:1 "},
        {11, "put", "put:1 "},  // a type the agent does not know changes nothing
        {VTQCLOUD_OBJHB_INFOTYPE_PUT_SUCCESS, "put", ""},
    };
    // The steps build on each other: each starts from the list the previous one left, so their
    // order matters.
    for (auto &s : steps) {
        EXPECT_EQ(result(s.type, s.cmd), 0);
        std::string got;
        // Skips free slots, unlike slots(), so the expected text names only the live entries.
        for (auto &a : rsc_.suppalert)
            if (a.msgid) got += std::string(a.cmdname) + ":" + std::to_string(a.msgid) + " ";
        EXPECT_EQ(got, s.want) << s.type;
    }
    VTQCLOUD_OBJHB_INFO i{};
    i.type = VTQCLOUD_OBJHB_INFOTYPE_LIST_FAILURE;
    // An unknown resource is refused, whereas an unknown type for a known resource was accepted
    // above.
    i.rscname = const_cast<char *>("nope");
    EXPECT_EQ(objhb_callback(&i), NM_ERR_OTHERS);
}

TEST_F(ObjhbCallback, ObjectChangesMoveThePairsState) {
    // not watched: refused
    EXPECT_EQ(object(VTQCLOUD_OBJHB_INFOTYPE_HEARTBEAT, "s1", 100), NM_ERR_OTHERS);
    // A refused report must not leave its time behind, or the same time seen after going online
    // would not count as a change.
    EXPECT_EQ(pairs_[0].heartbeat, 0);
    // Stands in for going online, which sets no state here as objhb_online() is not called.
    rsc_.update_stat = OBJHB_UPDATE_STAT_INIT;
    pairs_[0].update_stat = pairs_[1].update_stat = OBJHB_UPDATE_STAT_INIT;
    EXPECT_EQ(object(VTQCLOUD_OBJHB_INFOTYPE_HEARTBEAT, "s9", 100), NM_ERR_OTHERS);  // no such server
    EXPECT_EQ(object(VTQCLOUD_OBJHB_INFOTYPE_HEARTBEAT, "s1", 100), 0);
    EXPECT_EQ(pairs_[0].update_stat, OBJHB_UPDATE_STAT_FIRST);
    // The first change moves only the pair; the resource stays at INIT until a pair becomes dirty.
    EXPECT_EQ(rsc_.update_stat, OBJHB_UPDATE_STAT_INIT);
    EXPECT_EQ(pairs_[0].heartbeat, 100);
    uint64_t first = pairs_[0].lastupdtime;
    EXPECT_GT(first, 0u);
    // the same time again is no change
    EXPECT_EQ(object(VTQCLOUD_OBJHB_INFOTYPE_HEARTBEAT, "s1", 100), 0);
    EXPECT_EQ(pairs_[0].update_stat, OBJHB_UPDATE_STAT_FIRST);
    // the next change makes the pair and its resource dirty
    EXPECT_EQ(object(VTQCLOUD_OBJHB_INFOTYPE_DOWNNOTIFY, "s1", 90), 0);
    EXPECT_EQ(pairs_[0].update_stat, OBJHB_UPDATE_STAT_DIRTY);
    EXPECT_EQ(rsc_.update_stat, OBJHB_UPDATE_STAT_DIRTY);
    EXPECT_EQ(pairs_[0].downnotify, 90);
    // The dirty state reaches the resource but not the other server's pair.
    EXPECT_EQ(pairs_[1].update_stat, OBJHB_UPDATE_STAT_INIT);
    // a type above the known ones goes to the command results: no change
    EXPECT_EQ(object(42, "s1", 5), 0);
    EXPECT_EQ(pairs_[0].downnotify, 90);
    EXPECT_EQ(pairs_[0].heartbeat, 100);
}

TEST_F(ObjhbCallback, LateHeartbeatObjectAndSlowCommandRaiseDelayAlerts) {
    vtq::test::InstallTree tree;
    // The log is opened after the install tree exists, since the alerts are read back from files
    // in that tree.
    ASSERT_EQ(log_init("objhb", &g_loghandle, 8, 0, nullptr), 0);
    g_objhb_ctx.hbto = 60000;
    g_objhb_ctx.hbdelay = 0;  // every gap below the time-out is in the delay band
    rsc_.update_stat = OBJHB_UPDATE_STAT_INIT;
    pairs_[0].update_stat = OBJHB_UPDATE_STAT_INIT;
    // going online starts the last-change time; the first sighting is not
    // late against it, as there was no earlier change of the objects
    pairs_[0].lastupdtime = objhb_os_abstime();
    EXPECT_EQ(object(VTQCLOUD_OBJHB_INFOTYPE_HEARTBEAT, "s1", 100), 0);  // first change ever: no earlier one
    // The time moves from 100 to 101, and with a limit of 0 even a gap of almost nothing since the
    // first sighting counts as late.
    EXPECT_EQ(object(VTQCLOUD_OBJHB_INFOTYPE_HEARTBEAT, "s1", 101), 0);
    VTQCLOUD_OBJHB_INFO i{};
    i.type = VTQCLOUD_OBJHB_INFOTYPE_PUT_SUCCESS;
    i.rscname = const_cast<char *>("o1");
    i.cmdname = const_cast<char *>("put");
    // Lies between the limit of 0 and the time-out of 60000 ms, so it is reported as slow.
    i.elapsedtime = 1234;
    EXPECT_EQ(objhb_callback(&i), 0);
    i.elapsedtime = 60000;  // at the time-out: no longer "slow"
    EXPECT_EQ(objhb_callback(&i), 0);
    void *h = g_loghandle;
    // The shared handle is cleared before the log is closed, so nothing can write through a closed
    // one; closing comes before the files are read.
    g_loghandle = nullptr;
    log_term(h);
    std::string ev = tree.read_file("log/event.log");
    size_t late = 0, slow = 0;
    // Counts events by id, 4 for a late heartbeat and 3 for a slow command; searching on from p +
    // 1 steps past the match just counted.
    for (size_t p = ev.find("objhb 4: "); p != std::string::npos; p = ev.find("objhb 4: ", p + 1)) ++late;
    for (size_t p = ev.find("objhb 3: "); p != std::string::npos; p = ev.find("objhb 3: ", p + 1)) ++slow;
    // One each: of the two heartbeats only the second is late, and of the two puts only the one of
    // 1234 ms is slow.
    EXPECT_EQ(late, 1u) << ev;
    EXPECT_EQ(slow, 1u) << ev;
    EXPECT_NE(ev.find("heartbeat of server s1 is late"), std::string::npos) << ev;
    EXPECT_NE(ev.find("command put was slow (1234 ms)"), std::string::npos) << ev;
    std::string tr = tree.read_file("log/objhb.log");
    EXPECT_NE(tr.find("o1 s1: hb object update delay (delay="), std::string::npos);
    EXPECT_NE(tr.find("o1: command execution delay (cmd=put, elapsed=1234, hbto=60000 ratio=1, hbdelay=0)"),
              std::string::npos);
}

}  // namespace
