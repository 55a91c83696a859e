// Single-process behaviour of the tables: results, lookups, layouts.
#include <arpa/inet.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <time.h>

#include <chrono>
#include <thread>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <vector>

#include "ipc_fixture.h"

using vtqipc_test::Tables;

namespace {

// Uses the steady clock, so a change of the system time during a test does not distort the
// measured wait.
double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Copies the bytes out, since the offset into a char buffer gives no promise of alignment for a
// uint32_t. The caller must make sure that off + 4 lies within the buffer.
uint32_t u32_at(const std::vector<char> &b, size_t off) {
    uint32_t v;
    memcpy(&v, b.data() + off, 4);
    return v;
}

}  // namespace

// ------------------------------------------------------------ not there

TEST(IpcAbsent, AttachAnswersAbsentCodeAndCallsAnswerNotInit) {
    // This is a plain TEST without the Tables fixture, so the tree exists but nothing has created
    // tables in it.
    vtq::test::InstallTree tree;
    // Pairs each attach function with its own code for a missing table; the codes differ by table,
    // and osm uses a differently named one.
    struct Case {
        const char *what;
        int (*attach)();
        int absent;
    } cases[] = {
        {"cm", shmcm_attach, SHMCM_ERR_SHMGET}, {"nm", shmnm_attach, SHMNM_ERR_SHMGET},
        {"rm", shmrm_attach, SHMRM_ERR_SHMGET}, {"evt", shmevt_attach, SHMEVT_ERR_SHMGET},
        {"osm", shmosm_attach, SHMOSM_ERR_SHMNOENT}, {"sem", sem_attach, SEM_ERR_SEMGET},
    };
    for (const auto &c : cases) EXPECT_EQ(c.attach(), c.absent) << c.what;

    // Calls on tables that are not attached: NOTINIT, never not-found.
    int v = 0;
    char buf[256];
    unsigned int cnt;
    // The arguments from here on are valid, so NOTINIT can come only from the missing attachment.
    // A not-found answer would mislead a caller into thinking that the table had been searched.
    EXPECT_EQ(shmcm_getratio(&v, &v), SHMCM_ERR_NOTINIT);
    EXPECT_EQ(shmnm_getnodestat("s1", &v), SHMNM_ERR_NOTINIT);
    EXPECT_EQ(shmnm_getrscsvstat(nullptr, "hb1", 0, &v), SHMNM_ERR_NOTINIT);
    EXPECT_EQ(shmrm_getgrpstat("g1", &v), SHMRM_ERR_NOTINIT);
    EXPECT_EQ(shmrm_getmonstat(nullptr, "m1", &v), SHMRM_ERR_NOTINIT);
    EXPECT_EQ(shmrm_getgrpsv("g1", buf), SHMRM_ERR_NOTINIT);
    EXPECT_EQ(shmevt_getcurevtcnt(&cnt), SHMEVT_ERR_NOTINIT);
    int len = 0;
    // A null buffer with length 0 is the usual question for the size, which succeeds on an
    // attached table; here it must fail like the other calls.
    EXPECT_EQ(shmosm_dump(nullptr, &len), SHMOSM_ERR_NOTINIT);
    EXPECT_EQ(sem_wait_ibnotice(0), SEM_ERR_NOTINIT);
    EXPECT_EQ(sem_set_statchange(1), SEM_ERR_NOTINIT);
    // The log-capture list has no attach function in the list above, yet its lock reports the same
    // condition.
    EXPECT_EQ(shmecap_lock(0), SHMECAP_ERR_NOTINIT);

    // Detaching what is not attached is harmless.
    EXPECT_EQ(shmcm_detach(), 0);
    EXPECT_EQ(shmnm_detach(), 0);
    EXPECT_EQ(shmrm_detach(), 0);
    EXPECT_EQ(shmevt_detach(), 0);
    EXPECT_EQ(shmosm_detach(), 0);
    EXPECT_EQ(sem_detach(), 0);
}

TEST_F(Tables, OneRemovedTableIsAbsentTheOthersStay) {
    // Lets go of the fixture's attachments first, so that the attach calls below have to look the
    // tables up again and see which ones are gone.
    vtqipc_detach_all();
    ASSERT_EQ(vtqipc_remove_table(VTQIPC_TBL_EVT), 0);
    EXPECT_EQ(shmevt_attach(), SHMEVT_ERR_SHMGET);
    EXPECT_EQ(shmnm_attach(), 0);
    // A second removal has nothing left to remove and says so, where detaching twice would be
    // accepted.
    EXPECT_EQ(vtqipc_remove_table(VTQIPC_TBL_EVT), VTQIPC_ERR_NOTFOUND);
    EXPECT_EQ(vtqipc_create_all(nullptr), VTQIPC_ERR_EXIST);  // the others are still there
}

TEST_F(Tables, CreatingTwiceAnswersExist) {
    // The fixture has made the full set already. Null limits are allowed, so EXIST is about the
    // tables and not about the arguments.
    EXPECT_EQ(vtqipc_create_all(nullptr), VTQIPC_ERR_EXIST);
    EXPECT_EQ(vtqipc_create_table(VTQIPC_TBL_NM, nullptr), VTQIPC_ERR_EXIST);
    EXPECT_EQ(vtqipc_create_table(VTQIPC_TBL_SEM, nullptr), VTQIPC_ERR_EXIST);
}

TEST_F(Tables, KeyFilesLiveInTheTreesIpcFolder) {
    // One file for each table, plus one for the log-capture list and one for the semaphores. Empty
    // content counts as a failure too, as the comparison is with the empty text.
    for (const char *f : {"shmcm.key", "shmnm.key", "shmrm.key", "shmevt.key", "shmosm.key", "shmecap.key", "sem.key"})
        EXPECT_NE(tree_.read_file(std::string("work/ipc/") + f), "") << f;
}

// ------------------------------------------------------------ unknown objects

TEST_F(Tables, UnknownObjectsAnswerNotFound) {
    // One object of each sort is present, so the answers below come from a search that had records
    // to compare and not from an empty table.
    ASSERT_EQ(vtqipc_nm_add_server("s1", 0), 0);
    ASSERT_EQ(vtqipc_nm_add_hbrsc("lankhb", "hb1", 0), 0);
    ASSERT_EQ(vtqipc_nm_add_nprsc("pingnp", "np1"), 0);
    ASSERT_EQ(vtqipc_rm_add_group("g1"), 0);
    ASSERT_EQ(vtqipc_rm_add_rsc("g1", "fip", "fip1"), 0);
    ASSERT_EQ(vtqipc_rm_add_mon("psw", "m1"), 0);
    int v = 0;
    char buf[256];
    pid_t pid;
    clock_t clk;
    // The calls run in the order written while the array is being filled; the loop below just
    // compares stored results. Server ids 32 and -1 count as not found here, not as invalid. The
    // description call gives no group, so it searches the monitors and misses the resource fip1.
    struct Case {
        const char *what;
        int rc;
        int want;
    } cases[] = {
        {"nodestat", shmnm_getnodestat("s9", &v), SHMNM_ERR_NOTFOUND},
        {"nodepri", shmnm_getnodepri("s9", &v), SHMNM_ERR_NOTFOUND},
        {"nodename", shmnm_getnodename(buf, 5), SHMNM_ERR_NOTFOUND},
        {"rscsvstat rsc", shmnm_getrscsvstat(nullptr, "hb9", 0, &v), SHMNM_ERR_NOTFOUND},
        {"rscsvstat svid", shmnm_getrscsvstat(nullptr, "hb1", 32, &v), SHMNM_ERR_NOTFOUND},
        {"rscsvstat negative", shmnm_getrscsvstat(nullptr, "hb1", -1, &v), SHMNM_ERR_NOTFOUND},
        {"hbrscstat", shmnm_gethbrscstat("witnesshb", "hb9", &v), SHMNM_ERR_NOTFOUND},
        {"nprscsvstat", shmnm_getnprscsvstat(nullptr, "np9", 0, &v), SHMNM_ERR_NOTFOUND},
        {"downnotify", shmnm_setdownnotifystat("s9", 1), SHMNM_ERR_NOTFOUND},
        {"nm health", shmnm_gethealthcheck("pm", &clk), SHMNM_ERR_NOTFOUND},
        {"grpstat", shmrm_getgrpstat("g9", &v), SHMRM_ERR_NOTFOUND},
        {"grpsv", shmrm_getgrpsv("g9", buf), SHMRM_ERR_NOTFOUND},
        {"rscstat", shmrm_getrscstat(nullptr, nullptr, "fip9", &v), SHMRM_ERR_NOTFOUND},
        {"rscstat other group", shmrm_getrscstat("g9", nullptr, "fip1", &v), SHMRM_ERR_NOTFOUND},
        {"monstat", shmrm_getmonstat(nullptr, "m9", &v), SHMRM_ERR_NOTFOUND},
        {"monpid", shmrm_getmonpid("psw", "m9", &pid), SHMRM_ERR_NOTFOUND},
        {"descript of a resource named as a monitor", shmrm_setdescript(nullptr, "fip", "fip1", "x", 128),
         SHMRM_ERR_NOTFOUND},
        {"cm health", shmcm_gethealthcheck("xx", &clk), SHMCM_ERR_NOTFOUND},
    };
    for (const auto &c : cases) EXPECT_EQ(c.rc, c.want) << c.what;
}

TEST_F(Tables, BadNamesAnswerInvalidParam) {
    // Each text is one character too long for its field: 32 characters need 33 bytes with the NUL,
    // 256 need 257.
    std::string long32(32, 'x'), long256(256, 's');
    int v;
    EXPECT_EQ(shmnm_getnodestat(long256.c_str(), &v), SHMNM_ERR_INVALIDPARAM);
    // A server name is required, so empty and null are both refused. An optional type is
    // different: null is fine there, as the calls below show.
    EXPECT_EQ(shmnm_getnodestat("", &v), SHMNM_ERR_INVALIDPARAM);
    EXPECT_EQ(shmnm_getnodestat(nullptr, &v), SHMNM_ERR_INVALIDPARAM);
    EXPECT_EQ(shmrm_getmonstat(nullptr, long32.c_str(), &v), SHMRM_ERR_INVALIDPARAM);
    // A type may be left out, but one that is given has to fit its field even though the name is
    // good.
    EXPECT_EQ(shmrm_getmonstat(long32.c_str(), "m1", &v), SHMRM_ERR_INVALIDPARAM);
    // Seeding applies the same limit, so no record can get a name that the lookups would refuse.
    EXPECT_EQ(vtqipc_rm_add_mon("psw", long32.c_str()), SHMRM_ERR_INVALIDPARAM);
    EXPECT_EQ(shmcm_setaction(1, long32.c_str(), nullptr), SHMCM_ERR_INVALIDPARAM);
}

// A name that fills its whole field without a NUL is refused, and no byte
// after the field is read (the buffers end exactly there; the sanitizer
// reports a read past them).
TEST_F(Tables, NamesFillingTheirWholeFieldAreRefusedWithoutReadingPast) {
    // Server s1 and group g1 exist, so the call that sets the group's server can fail for the
    // server text alone.
    ASSERT_EQ(vtqipc_nm_add_server("s1", 0), 0);
    ASSERT_EQ(vtqipc_rm_add_group("g1"), 0);
    // Gives a heap array of exactly n bytes without any NUL. A std::string would not do, since its
    // data is followed by a NUL and a read one byte too far would go unnoticed.
    auto unterminated = [](size_t n) {
        auto p = std::make_unique<char[]>(n);
        memset(p.get(), 'n', n);
        return p;
    };
    // The three widths are those of the fields tested: 16 for the health types and the edition, 32
    // for object names and types, 256 for servers.
    auto n16 = unterminated(16), n32 = unterminated(32), n256 = unterminated(256);
    int v = 0;
    clock_t clk;
    pid_t pid;
    time_t start;
    // The array holds results of finished calls. The owners n16, n32 and n256 live until the end
    // of the test, so the raw pointers taken from them stay valid meanwhile.
    struct Case {
        const char *what;
        int rc, want;
    } cases[] = {
        {"nodestat server", shmnm_getnodestat(n256.get(), &v), SHMNM_ERR_INVALIDPARAM},
        {"rscsvstat type", shmnm_getrscsvstat(n32.get(), "hb1", 0, &v), SHMNM_ERR_INVALIDPARAM},
        {"rscsvstat name", shmnm_getrscsvstat(nullptr, n32.get(), 0, &v), SHMNM_ERR_INVALIDPARAM},
        {"fstrscpid target", shmnm_getfstrscpid(n256.get(), 0, &pid, &start), SHMNM_ERR_INVALIDPARAM},
        {"nm health type", shmnm_gethealthcheck(n16.get(), &clk), SHMNM_ERR_INVALIDPARAM},
        {"grpstat group", shmrm_getgrpstat(n32.get(), &v), SHMRM_ERR_INVALIDPARAM},
        {"rscstat group", shmrm_getrscstat(n32.get(), nullptr, "r1", &v), SHMRM_ERR_INVALIDPARAM},
        {"monstat type", shmrm_getmonstat(n32.get(), "m1", &v), SHMRM_ERR_INVALIDPARAM},
        {"monstat name", shmrm_getmonstat(nullptr, n32.get(), &v), SHMRM_ERR_INVALIDPARAM},
        {"set group server", vtqipc_rm_set_grpsv("g1", n256.get()), SHMRM_ERR_INVALIDPARAM},
        {"action type", shmcm_setaction(1, n32.get(), nullptr), SHMCM_ERR_INVALIDPARAM},
        {"action name", shmcm_setaction(1, "all", n32.get()), SHMCM_ERR_INVALIDPARAM},
        {"cm health type", shmcm_gethealthcheck(n16.get(), &clk), SHMCM_ERR_INVALIDPARAM},
        {"edition", vtqipc_cm_set_edition(n16.get()), SHMCM_ERR_INVALIDPARAM},
    };
    for (const auto &c : cases) EXPECT_EQ(c.rc, c.want) << c.what;
    // one byte shorter, with its NUL, is the longest name
    std::string longest(255, 's');
    // 255 characters and a NUL fill the 256 bytes exactly. Id 1 is used because s1 already has id
    // 0.
    ASSERT_EQ(vtqipc_nm_add_server(longest.c_str(), 1), 0);
    EXPECT_EQ(shmnm_getnodestat(longest.c_str(), &v), 0);
}

// ------------------------------------------------------------ lookups

TEST_F(Tables, MonitorIsFoundByNameAndByTheTypeWhenOneIsGiven) {
    // The monitor's type is genw; the calls with another type further down must all miss it.
    ASSERT_EQ(vtqipc_rm_add_mon("genw", "m1"), 0);
    ASSERT_EQ(shmrm_setmonret("genw", "m1", 191), 0);
    // untyped (NULL or empty type): the name alone finds it
    int v = 0;
    EXPECT_EQ(shmrm_getmonret(nullptr, "m1", &v), 0);
    EXPECT_EQ(v, 191);
    // Written with an empty type and read back with the full one, which shows that both reach the
    // same record and that empty means the same as null.
    ASSERT_EQ(shmrm_setmonpid("", "m1", 4242), 0);
    pid_t pid = 0;
    EXPECT_EQ(shmrm_getmonpid("genw", "m1", &pid), 0);
    EXPECT_EQ(pid, 4242);
    ASSERT_EQ(shmrm_setdescript(nullptr, "", "m1", "text", 128), 0);
    char buf[128];
    // Size is both input and output: after reading "text" it is 5, the length with the NUL. It has
    // to be set again before the buffer is reused, or the next read would be cut to the old
    // length.
    int size = sizeof(buf);
    EXPECT_EQ(shmrm_getdescript(nullptr, "genw", "m1", buf, &size), 0);
    EXPECT_STREQ(buf, "text");
    // another type: not found, for readers and writers alike, and nothing changes
    struct {
        const char *what;
        int rc;
    } other[] = {
        {"setmonret", shmrm_setmonret("psw", "m1", 7)},
        {"getmonret", shmrm_getmonret("psw", "m1", &v)},
        {"setmonpid", shmrm_setmonpid("psw", "m1", 1)},
        {"setmonprogress", shmrm_setmonprogress("psw", "m1", 3)},
        {"setdescript", shmrm_setdescript(nullptr, "volmgrw", "m1", "other", 128)},
        {"getdescript", (size = sizeof(buf), shmrm_getdescript(nullptr, "volmgrw", "m1", buf, &size))},
        {"settargetpid", shmrm_settargetpid("psw", "m1", 99)},
    };
    // The calls were made while the array was filled, in the order written. The reads below then
    // look for the refused values 7, 1, "other" and 99, none of which may have reached the record.
    for (const auto &c : other) EXPECT_EQ(c.rc, SHMRM_ERR_NOTFOUND) << c.what;
    EXPECT_EQ(shmrm_getmonret(nullptr, "m1", &v), 0);
    EXPECT_EQ(v, 191);
    EXPECT_EQ(shmrm_getmonpid(nullptr, "m1", &pid), 0);
    EXPECT_EQ(pid, 4242);
    size = sizeof(buf);
    EXPECT_EQ(shmrm_getdescript(nullptr, nullptr, "m1", buf, &size), 0);
    EXPECT_STREQ(buf, "text");
    // The target pid was not set successfully in this test, so 0 shows that the refused 99 left no
    // trace.
    EXPECT_EQ(vtqipc_rm_get_targetpid(nullptr, "m1", &pid), 0);
    EXPECT_EQ(pid, 0);
    char type[32];
    // Looks up by name and returns the type, which must still be the one given at seeding.
    EXPECT_EQ(shmrm_getmoninfo(type, "m1"), 0);
    EXPECT_STREQ(type, "genw");
}

TEST_F(Tables, ResourceIsFoundByNameAndByTheTypeWhenOneIsGiven) {
    // Two groups with one resource each, of different types, so a lookup that ignored the group or
    // the type could land on the wrong record.
    ASSERT_EQ(vtqipc_rm_add_group("g1"), 0);
    ASSERT_EQ(vtqipc_rm_add_group("g2"), 0);
    ASSERT_EQ(vtqipc_rm_add_rsc("g1", "fip", "r1"), 0);
    ASSERT_EQ(vtqipc_rm_add_rsc("g2", "exec", "r2"), 0);
    // Group and name are enough for a writer; the type is left out.
    ASSERT_EQ(vtqipc_rm_set_rscstat("g2", nullptr, "r2", 1), 0);
    int v = 0;
    EXPECT_EQ(shmrm_getrscstat(nullptr, "exec", "r2", &v), 0);
    EXPECT_EQ(v, 1);
    // Empty texts narrow the search no more than null ones do.
    EXPECT_EQ(shmrm_getrscstat("", "", "r2", &v), 0);
    EXPECT_EQ(v, 1);
    // another type: not found, and the record keeps its values
    unsigned char data[4] = {1, 2, 3, 4};
    char buf[128];
    int size = sizeof(buf);
    struct {
        const char *what;
        int rc;
    } other[] = {
        {"getrscstat", shmrm_getrscstat(nullptr, "fip", "r2", &v)},
        {"getrscstat with group", shmrm_getrscstat("g2", "fip", "r2", &v)},
        {"setrscfree", shmrm_setrscfree("g2", "fip", "r2", data, sizeof(data))},
        {"setdescript", shmrm_setdescript("g2", "fip", "r2", "other", 128)},
        {"getdescript", shmrm_getdescript("g2", "fip", "r2", buf, &size)},
        {"settargetpid", shmrm_settargetpid("fip", "r2", 99)},
        {"set rscstat", vtqipc_rm_set_rscstat("g2", "fip", "r2", 4)},
    };
    // Type fip does exist in the table, but on r1. A search that matched type and name separately
    // could be fooled by that; here both must hold for the same record.
    for (const auto &c : other) EXPECT_EQ(c.rc, SHMRM_ERR_NOTFOUND) << c.what;
    EXPECT_EQ(shmrm_getrscstat(nullptr, nullptr, "r2", &v), 0);
    EXPECT_EQ(v, 1);
    size = sizeof(buf);
    // The group is needed here: without one the description call would search the monitors. The
    // empty text shows that the refused "other" was not stored.
    EXPECT_EQ(shmrm_getdescript("g2", nullptr, "r2", buf, &size), 0);
    EXPECT_STREQ(buf, "");
    // Starts at -1 so that the expected 0 is seen to come from the call and not from the variable.
    pid_t pid = -1;
    EXPECT_EQ(vtqipc_rm_get_targetpid(nullptr, "r2", &pid), 0);
    EXPECT_EQ(pid, 0);
    char grp[32], type[32];
    EXPECT_EQ(shmrm_getrscinfo(grp, type, "r2"), 0);
    EXPECT_STREQ(grp, "g2");
    EXPECT_STREQ(type, "exec");
    // The type narrows the search and the group is the answer; with the wrong type there is no
    // answer, and without a type the name is enough.
    EXPECT_EQ(shmrm_getrscgrp("fip", "r1", grp), 0);
    EXPECT_STREQ(grp, "g1");
    EXPECT_EQ(shmrm_getrscgrp("lbpp", "r1", grp), SHMRM_ERR_NOTFOUND);
    EXPECT_EQ(shmrm_getrscgrp(nullptr, "r1", grp), 0);
}

// A monitor and a resource of one name: the typed lookups of settargetpid
// each find their own object.
TEST_F(Tables, TargetPidGoesToTheObjectOfTheTypeGiven) {
    // Both objects are called x, so the type is all that tells them apart in the calls below.
    ASSERT_EQ(vtqipc_rm_add_group("g1"), 0);
    ASSERT_EQ(vtqipc_rm_add_rsc("g1", "exec", "x"), 0);
    ASSERT_EQ(vtqipc_rm_add_mon("genw", "x"), 0);
    ASSERT_EQ(shmrm_settargetpid("exec", "x", 111), 0);  // no monitor of type exec: the resource
    // The monitor has this type and monitors are searched first, so the pid goes there and the 111
    // stored in the resource stays.
    ASSERT_EQ(shmrm_settargetpid("genw", "x", 222), 0);
    pid_t pid = 0;
    // The getter follows the same search order as the setter, so it reads each value from the
    // object that got it.
    ASSERT_EQ(vtqipc_rm_get_targetpid("exec", "x", &pid), 0);
    EXPECT_EQ(pid, 111);
    ASSERT_EQ(vtqipc_rm_get_targetpid("genw", "x", &pid), 0);
    EXPECT_EQ(pid, 222);
}

TEST_F(Tables, ResourceAndMonitorTextsAreSeparate) {
    // The resource and the monitor share the name x, but each record has its own text field.
    ASSERT_EQ(vtqipc_rm_add_group("g1"), 0);
    ASSERT_EQ(vtqipc_rm_add_rsc("g1", "exec", "x"), 0);
    ASSERT_EQ(vtqipc_rm_add_mon("genw", "x"), 0);
    ASSERT_EQ(shmrm_setdescript("g1", "exec", "x", "rsc text", 128), 0);
    ASSERT_EQ(shmrm_setdescript(nullptr, "genw", "x", "mon text", 128), 0);
    char buf[128];
    int size = sizeof(buf);
    // No type is given in either read, so the group alone decides: with "g1" the resource's text
    // comes back, without a group the monitor's.
    ASSERT_EQ(shmrm_getdescript("g1", nullptr, "x", buf, &size), 0);
    EXPECT_STREQ(buf, "rsc text");
    size = sizeof(buf);
    ASSERT_EQ(shmrm_getdescript(nullptr, nullptr, "x", buf, &size), 0);
    EXPECT_STREQ(buf, "mon text");
}

// ------------------------------------------------------------ node table

TEST_F(Tables, HeartbeatFamiliesShareOneStatusPerResourceAndServer) {
    // Two servers are needed to show that a status is stored per resource and server, and that
    // writing one leaves the other as it was.
    ASSERT_EQ(vtqipc_nm_add_server("s1", 0), 0);
    ASSERT_EQ(vtqipc_nm_add_server("s2", 1), 0);
    // Priority -1 leaves the number to the table, which counts on from the resources already
    // there; lan1 comes second and gets 1, as the last check shows.
    ASSERT_EQ(vtqipc_nm_add_hbrsc("witnesshb", "wit1", -1), 0);
    ASSERT_EQ(vtqipc_nm_add_hbrsc("lankhb", "lan1", -1), 0);
    int v = -1;
    // witness/object-storage writers, node-table readers of the daemon
    ASSERT_EQ(shmnm_sethbrscsvstat("witnesshb", "wit1", 1, 1), 0);
    ASSERT_EQ(shmnm_sethbrscstat("witnesshb", "wit1", 3), 0);
    EXPECT_EQ(shmnm_getrscsvstat(nullptr, "wit1", 1, &v), 0);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(shmnm_getrscsvstat("witnesshb", "wit1", 0, &v), 0);
    EXPECT_EQ(v, 2);  // the other server untouched
    EXPECT_EQ(shmnm_getrscstat(nullptr, "wit1", &v), 0);
    EXPECT_EQ(v, 3);
    // LAN writer, witness-family reader
    ASSERT_EQ(shmnm_setrscsvstat("lankhb", "lan1", 0, 1), 0);
    // The _nw status is a value of its own: 4 is stored here while the plain status of the same
    // server stays 1.
    ASSERT_EQ(shmnm_setrscsvstat_nw("lankhb", "lan1", 0, 4), 0);
    ASSERT_EQ(shmnm_setrscstat("lankhb", "lan1", 1), 0);
    EXPECT_EQ(shmnm_gethbrscsvstat("lankhb", "lan1", 0, &v), 0);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(shmnm_getrscsvstat_nw(nullptr, "lan1", 0, &v), 0);
    EXPECT_EQ(v, 4);
    EXPECT_EQ(shmnm_gethbrscstat(nullptr, "lan1", &v), 0);
    EXPECT_EQ(v, 1);
    // the two resources do not share storage
    EXPECT_EQ(shmnm_getrscsvstat(nullptr, "wit1", 0, &v), 0);
    EXPECT_EQ(v, 2);
    // Checks the priority that was chosen by the table when -1 was given above.
    EXPECT_EQ(shmnm_getrscpri("lankhb", "lan1", &v), 0);
    EXPECT_EQ(v, 1);
}

TEST_F(Tables, ServersEnumerateInIdOrderAsDoubleNulList) {
    int size = -1;
    // A null buffer asks for the size needed. An empty list still takes two bytes, both NUL.
    ASSERT_EQ(shmnm_enumnode(nullptr, &size), 0);
    EXPECT_EQ(size, 2);  // empty list
    // Seeded in the reverse order of the ids, so the list can come out as alpha, beta only if it
    // is ordered by id and not by time of adding.
    ASSERT_EQ(vtqipc_nm_add_server("beta", 1), 0);
    ASSERT_EQ(vtqipc_nm_add_server("alpha", 0), 0);
    ASSERT_EQ(shmnm_enumnode(nullptr, &size), 0);
    // "alpha" and its NUL take 6 bytes, "beta" and its NUL 5, and the NUL that ends the list 1.
    ASSERT_EQ(size, 12);
    char small[4];
    int smallsize = sizeof(small);
    // A buffer that is too small gives an error and the size needed, so that the caller can
    // allocate and ask again.
    EXPECT_EQ(shmnm_enumnode(small, &smallsize), SHMNM_ERR_NOTENOUGH);
    EXPECT_EQ(smallsize, 12);
    std::vector<char> buf(size);
    ASSERT_EQ(shmnm_enumnode(buf.data(), &size), 0);
    // Compared with explicit lengths, because a comparison of C strings would stop at the NUL
    // after "alpha" and miss the rest.
    EXPECT_EQ(std::string(buf.data(), buf.size()), std::string("alpha\0beta\0\0", 12));

    // A witnesshb resource sits between the two lankhb ones, so the list must skip it: "l1" and
    // "l2" take 3 bytes each and the final NUL one more, 7 in all.
    ASSERT_EQ(vtqipc_nm_add_hbrsc("lankhb", "l1", -1), 0);
    ASSERT_EQ(vtqipc_nm_add_hbrsc("witnesshb", "w1", -1), 0);
    ASSERT_EQ(vtqipc_nm_add_hbrsc("lankhb", "l2", -1), 0);
    ASSERT_EQ(shmnm_enumrsc("lankhb", nullptr, &size), 0);
    // Filled with x so that a byte the call leaves unwritten shows up in the comparison.
    buf.assign(size, 'x');
    ASSERT_EQ(shmnm_enumrsc("lankhb", buf.data(), &size), 0);
    EXPECT_EQ(std::string(buf.data(), buf.size()), std::string("l1\0l2\0\0", 7));
    ASSERT_EQ(vtqipc_nm_add_hbrsc("lankhb", "l1", -1), 0);  // seeded again: keeps priority 0
    int pri = -1;
    EXPECT_EQ(shmnm_getrscpri(nullptr, "l1", &pri), 0);
    EXPECT_EQ(pri, 0);
    // Priorities are counted across types: l1 has 0, w1 has 1, so l2 has 2 although it is the
    // second of its own type.
    EXPECT_EQ(shmnm_getrscpri(nullptr, "l2", &pri), 0);
    EXPECT_EQ(pri, 2);
    int id = -1;
    // For a server the priority is its id, the number given when it was added.
    EXPECT_EQ(shmnm_getnodepri("beta", &id), 0);
    EXPECT_EQ(id, 1);
    char name[256];
    EXPECT_EQ(shmnm_getnodename(name, 0), 0);
    EXPECT_STREQ(name, "alpha");
}

TEST_F(Tables, ServerIdsAreUniqueAndLimited) {
    ASSERT_EQ(vtqipc_nm_add_server("s1", 0), 0);
    EXPECT_EQ(vtqipc_nm_add_server("s2", 0), SHMNM_ERR_INVALIDPARAM);
    EXPECT_EQ(vtqipc_nm_add_server("s2", 32), SHMNM_ERR_INVALIDPARAM);
    EXPECT_EQ(vtqipc_nm_add_server("s1", 5), 0);  // moves s1
    int id = -1;
    // Adding a known name with a free id changes the record in place, so the name now answers with
    // the new id.
    EXPECT_EQ(shmnm_getnodepri("s1", &id), 0);
    EXPECT_EQ(id, 5);
}

TEST_F(Tables, NetworkPartitionSimulationFlags) {
    // One flag per server, by id: these are for servers 0 to 3.
    int flags[4] = {1, 0, 1, 1};
    ASSERT_EQ(shmnm_setnpsimu(1, flags, 4), 0);
    int flag = -1, out[40];
    // A pattern other than 0 or 1, so that an entry the call does not write can't pass for a
    // cleared flag.
    memset(out, 0x55, sizeof(out));
    // Asks for 40 entries, more than the table has servers. The surplus must be filled with 0, so
    // that the caller does not read leftovers.
    ASSERT_EQ(shmnm_getnpsimu(&flag, out, 40), 0);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[2], 1);
    EXPECT_EQ(out[3], 1);
    EXPECT_EQ(out[4], 0);
    EXPECT_EQ(out[39], 0);  // beyond the table's 32 servers
    // Switching the simulation off with no flags given must clear the stored ones. Entries 0, 2
    // and 3 were 1 before, so their sum shows whether that happened.
    ASSERT_EQ(shmnm_setnpsimu(0, nullptr, 0), 0);
    ASSERT_EQ(shmnm_getnpsimu(&flag, out, 4), 0);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(out[0] + out[2] + out[3], 0);
}

TEST_F(Tables, ForcedStopRecords) {
    int st = -1;
    // The status can be read before any forced-stop resource is added, and a value of its own
    // stands for that case.
    ASSERT_EQ(shmnm_getfstrscstat(&st), 0);
    EXPECT_EQ(st, 15);  // no forced-stop resource
    ASSERT_EQ(vtqipc_nm_add_fstrsc("fstbmc", "fst1"), 0);
    ASSERT_EQ(vtqipc_nm_set_fstrscstat(1), 0);
    ASSERT_EQ(shmnm_getfstrscstat(&st), 0);
    EXPECT_EQ(st, 1);

    // Both start at 7, so the zeros below must have been written. A target without a record is a
    // success with pid 0 and start 0, not a not-found error.
    pid_t pid = 7;
    time_t start = 7;
    ASSERT_EQ(shmnm_getfstrscpid("srv1", 0, &pid, &start), 0);
    EXPECT_EQ(pid, 0);
    EXPECT_EQ(start, 0);
    ASSERT_EQ(shmnm_setfstrscpid("srv1", 0, 1234, 99887766), 0);
    // The same server with another second argument gets its own record, so one target can hold
    // several pids at once.
    ASSERT_EQ(shmnm_setfstrscpid("srv1", 2, 1235, 5), 0);
    ASSERT_EQ(shmnm_getfstrscpid("srv1", 0, &pid, &start), 0);
    EXPECT_EQ(pid, 1234);
    EXPECT_EQ(start, 99887766);
    // Pid 0 empties the record for srv1 and 0. The record for srv1 and 2 must keep its 1235, which
    // the last read of this part checks.
    ASSERT_EQ(shmnm_setfstrscpid("srv1", 0, 0, 0), 0);
    ASSERT_EQ(shmnm_getfstrscpid("srv1", 0, &pid, &start), 0);
    EXPECT_EQ(pid, 0);
    ASSERT_EQ(shmnm_getfstrscpid("srv1", 2, &pid, &start), 0);
    EXPECT_EQ(pid, 1235);

    // the description holds 64 bytes whatever size the writer gives
    std::string text(100, 'd');
    // What is kept is the smaller of size and 64, less one byte for the NUL: 10 gives 9, while 64,
    // 128 and 200 all give 63.
    struct {
        int size;
        size_t kept;
    } sizes[] = {{64, 63}, {128, 63}, {200, 63}, {10, 9}};
    for (const auto &s : sizes) {
        ASSERT_EQ(shmnm_setfstdescript(text.c_str(), s.size), 0);
        char buf[256];
        ASSERT_EQ(vtqipc_nm_get_fstdescript(buf, sizeof(buf)), 0);
        EXPECT_EQ(std::string(buf), std::string(s.kept, 'd')) << s.size;
    }
}

TEST_F(Tables, NodeGlobals) {
    // Seeds one server and then sets each global before any is read, so values that shared a place
    // would overwrite one another and show up in the checks.
    ASSERT_EQ(vtqipc_nm_add_server("s1", 3), 0);
    ASSERT_EQ(vtqipc_nm_set_waitstat(1), 0);
    ASSERT_EQ(shmnm_setbwflag(1), 0);
    ASSERT_EQ(vtqipc_nm_set_clstat(2), 0);
    ASSERT_EQ(vtqipc_nm_set_nppid(321), 0);
    ASSERT_EQ(vtqipc_nm_set_healthcheck("nm", 777), 0);
    // Belongs to the server s1 and not to the whole table, and is read back by name at the end.
    ASSERT_EQ(shmnm_setdownnotifystat("s1", 2), 0);
    int v = 0;
    clock_t c = 0;
    EXPECT_EQ(shmnm_getwaitstat(&v), 0);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(shmnm_getbwflag(&v), 0);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(shmnm_getclstat(&v), 0);
    EXPECT_EQ(v, 2);
    EXPECT_EQ(shmnm_getnppid(&v), 0);
    EXPECT_EQ(v, 321);
    EXPECT_EQ(shmnm_gethealthcheck("nm", &c), 0);
    EXPECT_EQ(c, 777);
    EXPECT_EQ(vtqipc_nm_get_downnotifystat("s1", &v), 0);
    EXPECT_EQ(v, 2);
}

// ------------------------------------------------------------ common table

TEST_F(Tables, CommonTableValues) {
    // Starting values differ from the ones expected, so a call that succeeds without writing its
    // output is noticed.
    int act = -1, ratio = 0, period = -1, st = -1;
    char type[32], name[32];
    ASSERT_EQ(shmcm_getaction(&act, type, name), 0);
    EXPECT_EQ(act, 0);
    ASSERT_EQ(shmcm_getratio(&ratio, &period), 0);
    EXPECT_EQ(ratio, 1);  // a fresh table multiplies by 1
    ASSERT_EQ(shmcm_setaction(0x2000004, "all", "rc"), 0);
    // The name output may be null when the caller does not want it; action and type are still
    // filled in.
    ASSERT_EQ(shmcm_getaction(&act, type, nullptr), 0);
    EXPECT_EQ(act, 0x2000004);
    EXPECT_STREQ(type, "all");
    ASSERT_EQ(vtqipc_cm_set_actstat(4), 0);
    ASSERT_EQ(shmcm_getactstat(&st), 0);
    EXPECT_EQ(st, 4);
    // The third value has no reader here, so only the first two are checked below.
    ASSERT_EQ(vtqipc_cm_set_ratio(3, 60, 10), 0);
    ASSERT_EQ(shmcm_getratio(&ratio, &period), 0);
    EXPECT_EQ(ratio, 3);
    EXPECT_EQ(period, 60);
    ASSERT_EQ(vtqipc_cm_set_edition("X"), 0);
    ASSERT_EQ(vtqipc_cm_set_version("5.1.0-1"), 0);
    EXPECT_EQ(vtqipc_cm_set_version("0123456789abcdef"), SHMCM_ERR_INVALIDPARAM);  // 16 > 15
    char ed[16], ver[16];
    ASSERT_EQ(shmcm_getedition(ed), 0);
    ASSERT_EQ(shmcm_getversion(ver), 0);
    EXPECT_STREQ(ed, "X");
    EXPECT_STREQ(ver, "5.1.0-1");
    // These four types are present in a fresh table with tick 0; an unknown one such as "xx" gives
    // not found instead.
    for (const char *d : {"pm", "rc", "rm", "nm"}) {
        clock_t c = -1;
        EXPECT_EQ(shmcm_gethealthcheck(d, &c), 0) << d;
        EXPECT_EQ(c, 0) << d;
    }
    // The tick is above the 32-bit range, so it comes back whole only if it is stored and returned
    // in 64 bits.
    ASSERT_EQ(vtqipc_cm_set_healthcheck("rm", 123456789012LL), 0);
    clock_t c = 0;
    ASSERT_EQ(shmcm_gethealthcheck("rm", &c), 0);
    EXPECT_EQ(c, 123456789012LL);
}

// ------------------------------------------------------------ resource table

TEST_F(Tables, StatusTextIsCutToItsFieldAndSize) {
    ASSERT_EQ(vtqipc_rm_add_mon("psw", "m1"), 0);
    std::string text(300, 'a');
    // 300 characters against a field of 128 bytes: 127 are kept, and the size read back is 128 as
    // it counts the NUL.
    ASSERT_EQ(shmrm_setdescript(nullptr, "psw", "m1", text.c_str(), 128), 0);
    char buf[200];
    int size = sizeof(buf);
    ASSERT_EQ(shmrm_getdescript(nullptr, "psw", "m1", buf, &size), 0);
    EXPECT_EQ(std::string(buf), std::string(127, 'a'));
    EXPECT_EQ(size, 128);
    ASSERT_EQ(shmrm_setdescript(nullptr, "psw", "m1", "Success.", 128), 0);  // a shorter text clears the rest
    // Five bytes hold four characters and the NUL. The call succeeds although the text was cut,
    // and the stored text stays whole, as the next read shows.
    size = 5;
    ASSERT_EQ(shmrm_getdescript(nullptr, "psw", "m1", buf, &size), 0);
    EXPECT_STREQ(buf, "Succ");
    size = sizeof(buf);
    ASSERT_EQ(shmrm_getdescript(nullptr, "psw", "m1", buf, &size), 0);
    EXPECT_STREQ(buf, "Success.");
    // The writer's size can cut below the field's length: 10 bytes leave 9 characters.
    ASSERT_EQ(shmrm_setdescript(nullptr, "psw", "m1", text.c_str(), 10), 0);
    size = sizeof(buf);
    ASSERT_EQ(shmrm_getdescript(nullptr, "psw", "m1", buf, &size), 0);
    EXPECT_EQ(std::string(buf), std::string(9, 'a'));
}

TEST_F(Tables, FreeAreaKeepsWhatAShorterWriteDoesNotCover) {
    ASSERT_EQ(vtqipc_rm_add_group("g1"), 0);
    ASSERT_EQ(vtqipc_rm_add_rsc("g1", "lbpp", "lb1"), 0);
    unsigned char rec[16];
    // Sixteen different bytes, none of them 0, so every position that is lost, moved or cleared
    // can be told from the rest.
    for (int i = 0; i < 16; ++i) rec[i] = static_cast<unsigned char>(0xa0 + i);
    ASSERT_EQ(shmrm_setrscfree(nullptr, "lbpp", "lb1", rec, 16), 0);
    // Stored in network byte order, because the area holds raw bytes and the table does not
    // interpret them. The 4-byte write that follows covers bytes 0 to 3 alone.
    uint32_t pid_be = htonl(4321);
    ASSERT_EQ(shmrm_setrscfree(nullptr, "lbpp", "lb1", &pid_be, 4), 0);
    unsigned char out[128];
    int size = sizeof(out);
    ASSERT_EQ(shmrm_getrscfree(nullptr, nullptr, "lb1", out, &size), 0);
    // The size reported is that of the whole area or of the caller's buffer, not the number of
    // bytes last written, which the table does not return.
    EXPECT_EQ(size, 128);
    EXPECT_EQ(memcmp(out, &pid_be, 4), 0);
    EXPECT_EQ(memcmp(out + 4, rec + 4, 12), 0);
    // The first byte after the 16 written; a fresh record's area is zero there.
    EXPECT_EQ(out[16], 0);
    size = 16;
    ASSERT_EQ(shmrm_getrscfree(nullptr, "lbpp", "lb1", out, &size), 0);
    EXPECT_EQ(size, 16);
    // One byte more than the area holds. rec has just 16 bytes, so the call must refuse before it
    // reads any data.
    EXPECT_EQ(shmrm_setrscfree(nullptr, "lbpp", "lb1", rec, 129), SHMRM_ERR_INVALIDPARAM);
}

TEST_F(Tables, MonitorValuesRoundTrip) {
    ASSERT_EQ(vtqipc_rm_add_mon("psw", "m1"), 0);
    // The value needs 33 bits, so a field or cast of 32 bits would lose its top bit.
    ASSERT_EQ(shmrm_setmonalive("psw", "m1", static_cast<clock_t>(0x123456789LL)), 0);
    ASSERT_EQ(shmrm_setmonprogress("psw", "m1", 256), 0);
    ASSERT_EQ(shmrm_setmonerrinfocnt("psw", "m1", 3), 0);
    ASSERT_EQ(shmrm_settargetpid("psw", "m1", 555), 0);
    // These setters give no type and find the monitor by name alone, as do the readers below.
    ASSERT_EQ(vtqipc_rm_set_monstat(nullptr, "m1", 0x100001), 0);
    ASSERT_EQ(vtqipc_rm_set_monsimuflag(nullptr, "m1", 1), 0);
    ASSERT_EQ(vtqipc_rm_set_monfo(nullptr, "m1", 2), 0);
    clock_t alive = 0;
    int v = 0;
    pid_t pid = 0;
    EXPECT_EQ(shmrm_getmonalive(nullptr, "m1", &alive), 0);
    EXPECT_EQ(alive, static_cast<clock_t>(0x123456789LL));
    EXPECT_EQ(vtqipc_rm_get_monprogress(nullptr, "m1", &v), 0);
    EXPECT_EQ(v, 256);
    EXPECT_EQ(shmrm_getmonerrinfocnt(nullptr, "m1", &v), 0);
    EXPECT_EQ(v, 3);
    EXPECT_EQ(vtqipc_rm_get_targetpid(nullptr, "m1", &pid), 0);
    EXPECT_EQ(pid, 555);
    EXPECT_EQ(shmrm_getmonstat(nullptr, "m1", &v), 0);
    EXPECT_EQ(v, 0x100001);
    EXPECT_EQ(shmrm_getmonsimuflag(nullptr, "m1", &v), 0);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(shmrm_getmonfo(nullptr, "m1", &v), 0);
    EXPECT_EQ(v, 2);
}

TEST_F(Tables, GroupAndResourceValues) {
    ASSERT_EQ(vtqipc_rm_add_group("g1"), 0);
    ASSERT_EQ(vtqipc_rm_add_rsc("g1", "fip", "fip1"), 0);
    // The group has to exist before a resource can join it; g9 was not added, so no record is
    // made.
    EXPECT_EQ(vtqipc_rm_add_rsc("g9", "fip", "fip2"), SHMRM_ERR_NOTFOUND);
    // Starts with text in it, so the empty result shows that the call wrote the field and did not
    // just succeed.
    char srv[256] = "junk";
    ASSERT_EQ(shmrm_getgrpsv("g1", srv), 0);
    EXPECT_STREQ(srv, "");
    int v = 0;
    ASSERT_EQ(shmrm_getrscsv("g1", "fip", "fip1", &v), 0);
    EXPECT_EQ(v, -1);  // no current server
    ASSERT_EQ(vtqipc_rm_set_grpsv("g1", "server1"), 0);
    ASSERT_EQ(vtqipc_rm_set_grpstat("g1", 1), 0);
    ASSERT_EQ(vtqipc_rm_set_grpflag("g1", 8), 0);
    // The resource is reached by group and name here and by name alone in the next line; both must
    // change the record read back below.
    ASSERT_EQ(vtqipc_rm_set_rscsv("g1", nullptr, "fip1", 1), 0);
    ASSERT_EQ(vtqipc_rm_set_rscfocnt(nullptr, nullptr, "fip1", 4), 0);
    ASSERT_EQ(shmrm_getgrpsv("g1", srv), 0);
    EXPECT_STREQ(srv, "server1");
    ASSERT_EQ(shmrm_getgrpstat("g1", &v), 0);
    EXPECT_EQ(v, 1);
    ASSERT_EQ(shmrm_getgrpflag("g1", &v), 0);
    EXPECT_EQ(v, 8);
    ASSERT_EQ(shmrm_getrscsv(nullptr, nullptr, "fip1", &v), 0);
    EXPECT_EQ(v, 1);
    ASSERT_EQ(shmrm_getrscfocnt(nullptr, nullptr, "fip1", &v), 0);
    EXPECT_EQ(v, 4);
}

// Same set-up as Tables, but with room for two servers and for one group, one resource and one
// monitor, so that a second add already meets the limit. SetUp calls the virtual limits() after
// construction, which is why this override takes effect before the tables are created.
class SmallTables : public Tables {
protected:
    vtqipc_limits limits() const override {
        // Starts from the fixture's limits, so the fields not named below keep usable values.
        vtqipc_limits l = vtqipc_test::small_limits();
        l.server = 2;
        l.hbr = 1;
        l.bmchbr = 0;
        l.group = 1;
        l.resource = 1;
        l.monitor = 1;
        return l;
    }
};

TEST_F(SmallTables, FullTablesAnswerTheirLimitCodes) {
    ASSERT_EQ(vtqipc_nm_add_server("a", 0), 0);
    ASSERT_EQ(vtqipc_nm_add_server("b", 1), 0);
    // Id 1 already belongs to b and two servers leave no third id, so the answer is an invalid
    // parameter and not a limit code.
    EXPECT_EQ(vtqipc_nm_add_server("c", 1), SHMNM_ERR_INVALIDPARAM);
    ASSERT_EQ(vtqipc_nm_add_hbrsc("lankhb", "h1", 0), 0);
    // One resource fills the table, so a new name is refused. The pairs below follow the same
    // pattern: the first add succeeds, the second answers the code of its own array.
    EXPECT_EQ(vtqipc_nm_add_hbrsc("lankhb", "h2", 1), SHMNM_ERR_MAXRSC);
    ASSERT_EQ(vtqipc_rm_add_group("g1"), 0);
    EXPECT_EQ(vtqipc_rm_add_group("g2"), SHMRM_ERR_MAXGRP);
    ASSERT_EQ(vtqipc_rm_add_rsc("g1", "exec", "r1"), 0);
    EXPECT_EQ(vtqipc_rm_add_rsc("g1", "exec", "r2"), SHMRM_ERR_MAXRSC);
    ASSERT_EQ(vtqipc_rm_add_mon("psw", "m1"), 0);
    EXPECT_EQ(vtqipc_rm_add_mon("psw", "m2"), SHMRM_ERR_MAXMON);
    int v = 0;
    EXPECT_EQ(shmnm_getrscsvstat(nullptr, "h1", 2, &v), SHMNM_ERR_NOTFOUND);  // id beyond 2 servers
}

// ------------------------------------------------------------ event table

TEST_F(Tables, EventRingKeepsTheNewestAndTheCount) {
    // The fixture's limits set the ring to 8 events; the numbers below depend on that.
    unsigned int cap = 0;
    ASSERT_EQ(vtqipc_evt_capacity(&cap), 0);
    ASSERT_EQ(cap, 8u);
    // 20 events in a ring of 8 overwrite the first 12, so numbers 12 to 19 remain. The name and
    // the event id carry i, which shows later which event a slot really holds.
    for (int i = 0; i < 20; ++i) {
        shm_evt_info e{};
        e.eventid = 0x10000 + i;
        snprintf(e.srcname, sizeof(e.srcname), "e%d", i);
        snprintf(e.srcsrv, sizeof(e.srcsrv), "s%d", i % 3);
        ASSERT_EQ(vtqipc_evt_append(&e, nullptr), 0);
    }
    unsigned int count = 0;
    ASSERT_EQ(shmevt_getcurevtcnt(&count), 0);
    // The count is that of all events appended, not of those still kept, so it is also the number
    // that the next event will get.
    EXPECT_EQ(count, 20u);

    shm_evt_info e;
    int size = sizeof(e);
    unsigned int n = 0;  // overwritten: moved to the oldest kept, number 12
    ASSERT_EQ(shmevt_getevtinfo(&n, &e, &size), 0);
    EXPECT_EQ(n, 12u);
    EXPECT_STREQ(e.srcname, "e12");
    EXPECT_EQ(e.eventid, 0x10000u + 12);
    EXPECT_EQ(e.seqno, 12u);
    EXPECT_EQ(e.size, 792);
    // The size comes back as the length of one record, and the record carries the same length in
    // its own size field.
    EXPECT_EQ(size, 792);
    n = 19;
    ASSERT_EQ(shmevt_getevtinfo(&n, &e, &size), 0);
    EXPECT_EQ(n, 19u);
    EXPECT_STREQ(e.srcname, "e19");
    // 19 % 3 is 1, so the newest event came from s1.
    EXPECT_STREQ(e.srcsrv, "s1");
    // 20 is the next number to be given. A number ahead of the newest is not found and is not
    // moved, unlike one that has been overwritten.
    n = 20;
    EXPECT_EQ(shmevt_getevtinfo(&n, &e, &size), SHMEVT_ERR_NOTFOUND);
    // Too little room gives an error and the size needed, as with the list calls.
    size = 100;
    n = 19;
    EXPECT_EQ(shmevt_getevtinfo(&n, &e, &size), SHMEVT_ERR_NOTENOUGH);
    EXPECT_EQ(size, 792);
}

TEST_F(Tables, EventCountWrapsAroundUnsigned) {
    // Puts the counter two steps before its wrap, so that three appends cross it.
    ASSERT_EQ(vtqipc_evt_set_count(0xfffffffeu), 0);
    for (int i = 0; i < 3; ++i) {
        shm_evt_info e{};
        snprintf(e.srcname, sizeof(e.srcname), "w%d", i);
        unsigned int num = 0;
        ASSERT_EQ(vtqipc_evt_append(&e, &num), 0);
        // The unsigned sum wraps just as the counter does: the events get 0xfffffffe, 0xffffffff
        // and 0.
        EXPECT_EQ(num, 0xfffffffeu + i);
    }
    unsigned int count = 0;
    ASSERT_EQ(shmevt_getcurevtcnt(&count), 0);
    // 0xfffffffe plus 3 wraps to 1. The count is now smaller than the numbers of two kept events,
    // so a plain comparison of number and count would judge them wrongly.
    EXPECT_EQ(count, 1u);
    shm_evt_info e;
    int size = sizeof(e);
    // The last number before the wrap belongs to the second event, and 0 after it to the third.
    unsigned int n = 0xffffffffu;
    ASSERT_EQ(shmevt_getevtinfo(&n, &e, &size), 0);
    EXPECT_STREQ(e.srcname, "w1");
    n = 0;
    ASSERT_EQ(shmevt_getevtinfo(&n, &e, &size), 0);
    EXPECT_STREQ(e.srcname, "w2");
    // Equal to the count, so this number has not been given yet, although it is far below the two
    // numbers before the wrap.
    n = 1;
    EXPECT_EQ(shmevt_getevtinfo(&n, &e, &size), SHMEVT_ERR_NOTFOUND);
}

TEST_F(Tables, EventTableSurvivesDetachAndAttachEveryPass) {
    shm_evt_info e{};
    strcpy(e.srcname, "g1");
    ASSERT_EQ(vtqipc_evt_append(&e, nullptr), 0);
    // Detaching must not empty or remove the table: a System V segment stays until it is removed,
    // also with no process attached, and each attach must find that same one.
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(shmevt_detach(), 0);
        ASSERT_EQ(shmevt_attach(), 0);
    }
    unsigned int count = 0;
    ASSERT_EQ(shmevt_getcurevtcnt(&count), 0);
    EXPECT_EQ(count, 1u);
}

// ------------------------------------------------------------ dumps

TEST_F(Tables, DumpsAreRawCopiesWithTheirSize) {
    // One record with a known name and id, to be looked for in the raw bytes of the node table.
    ASSERT_EQ(vtqipc_nm_add_server("dumped-server", 4), 0);
    struct Case {
        const char *what;
        int (*dump)(void *, int *);
        int small;
        uint32_t kind;
    } cases[] = {
        {"cm", shmcm_dump, SHMCM_ERR_NOTENOUGH, 1},   {"nm", shmnm_dump, SHMNM_ERR_NOTENOUGH, 2},
        {"rm", shmrm_dump, SHMRM_ERR_NOTENOUGH, 3},   {"evt", shmevt_dump, SHMEVT_ERR_NOTENOUGH, 4},
        {"osm", shmosm_dump, SHMOSM_ERR_NOTENOUGH, 5},
    };
    for (const auto &c : cases) {
        int len = 0;
        // A null buffer asks for the length. The answer must exceed 224, the offset at which the
        // body starts behind the header.
        ASSERT_EQ(c.dump(nullptr, &len), 0) << c.what;
        ASSERT_GT(len, 224) << c.what;
        // One byte short is enough to be refused, and the length needed comes back in its place.
        int small = len - 1;
        std::vector<char> buf(len);
        EXPECT_EQ(c.dump(buf.data(), &small), c.small) << c.what;
        EXPECT_EQ(small, len) << c.what;
        ASSERT_EQ(c.dump(buf.data(), &len), 0) << c.what;
        // The first 16 bytes have a fixed layout that other readers of a dump rely on: a mark of 4
        // characters, then the version, the kind and the total length as 32-bit numbers.
        EXPECT_EQ(std::string(buf.data(), 4), "VTQI") << c.what;   // magic at 0
        EXPECT_EQ(u32_at(buf, 4), 2u) << c.what;                     // layout version
        EXPECT_EQ(u32_at(buf, 8), c.kind) << c.what;                 // table kind
        EXPECT_EQ(u32_at(buf, 12), static_cast<uint32_t>(len)) << c.what;
        if (c.kind == 2) {
            // node table: server array offset at body + 180; first record's name
            uint32_t off_server = u32_at(buf, 224 + 180);
            // The offset counts from the start of the segment and so works unchanged in the copy,
            // which lies at another address. The record begins with the name, so its text can be
            // read directly there.
            EXPECT_STREQ(buf.data() + off_server, "dumped-server");
            EXPECT_EQ(u32_at(buf, off_server + 260), 4u);  // priority
        }
    }
}

// ------------------------------------------------------------ trees

TEST(IpcTrees, TwoInstallTreesKeepSeparateTables) {
    vtq::test::InstallTree a(false), b(false);
    // Calls find their tables through VTQ_INSTALL_DIR, so setting it chooses the tree that the
    // following calls work on.
    auto use = [](const vtq::test::InstallTree &t) { setenv("VTQ_INSTALL_DIR", t.dir().c_str(), 1); };
    // Both trees' tables go whatever way the test ends.
    struct Cleanup {
        // Runs from a destructor because a failed ASSERT returns from the test at once, and System
        // V objects would then outlive the process.
        std::function<void()> f;
        ~Cleanup() { f(); }
    } cleanup{[&] {
        // Lets go of the tables before the trees are switched, then removes those of each tree in
        // turn; removing what is already gone does no harm here, so its result is not checked.
        vtqipc_detach_all();
        for (auto *t : {&a, &b}) {
            use(*t);
            vtqipc_remove_all();
        }
        unsetenv("VTQ_INSTALL_DIR");
    }};
    vtqipc_limits l = vtqipc_test::small_limits();
    use(a);
    ASSERT_EQ(vtqipc_create_all(&l), 0);
    use(b);
    ASSERT_EQ(vtqipc_create_all(&l), 0);  // no clash with tree a
    // The same server name gets a different state in each tree: 1 in a, 4 in b.
    for (auto *t : {&a, &b}) {
        use(*t);
        ASSERT_EQ(shmnm_attach(), 0);
        ASSERT_EQ(vtqipc_nm_add_server("s1", 0), 0);
        ASSERT_EQ(vtqipc_nm_set_nodestat("s1", t == &a ? 1 : 4), 0);
        // Detaches before the next tree is chosen, so that the next attach looks up that tree's
        // own table.
        ASSERT_EQ(shmnm_detach(), 0);
    }
    // A second loop, because the values can be compared only after both trees were written: with
    // shared storage, a would now show the 4 meant for b.
    for (auto *t : {&a, &b}) {
        use(*t);
        ASSERT_EQ(shmnm_attach(), 0);
        int st = -1;
        ASSERT_EQ(shmnm_getnodestat("s1", &st), 0);
        EXPECT_EQ(st, t == &a ? 1 : 4);
        ASSERT_EQ(shmnm_detach(), 0);
    }
    // Removes a's tables while b's exist; the two attaches that follow show that a's is gone and
    // b's is still there.
    use(a);
    EXPECT_EQ(vtqipc_remove_all(), 0);
    EXPECT_EQ(shmnm_attach(), SHMNM_ERR_SHMGET);
    use(b);
    EXPECT_EQ(shmnm_attach(), 0);  // b untouched by removing a
    shmnm_detach();
    EXPECT_EQ(vtqipc_remove_all(), 0);
    unsetenv("VTQ_INSTALL_DIR");
}

TEST(IpcTrees, AKeyClashWithAForeignSegmentIsAvoided) {
    // The key computed below must be free but for this test's own segment.
    if (!vtqipc_test::own_ipc_namespace().empty()) GTEST_SKIP() << vtqipc_test::own_ipc_namespace();
    vtq::test::InstallTree tree;
    // Occupy the key the first project id would give, as another tree would.
    std::string dir = tree.path("work/ipc");
    std::string key = dir + "/shmnm.key";
    // ftok needs an existing file, so the key file is made before the table is. Its content does
    // not affect the key.
    tree.write_file("work/ipc/shmnm.key", "placeholder");
    key_t k = ftok(key.c_str(), 1);
    ASSERT_NE(k, -1);
    // IPC_EXCL makes the call fail if the key is already in use, so the segment held here is
    // certainly a new one and not a table.
    int foreign = shmget(k, 4096, IPC_CREAT | IPC_EXCL | 0600);
    ASSERT_GE(foreign, 0);
    struct Cleanup {  // the foreign segment and the table go whatever way the test ends
        int id;
        ~Cleanup() {
            // Detach, then remove, then delete the foreign segment, which belongs to the test and
            // is not removed with the tables.
            shmnm_detach();
            vtqipc_remove_all();
            shmctl(id, IPC_RMID, nullptr);
        }
    } cleanup{foreign};
    EXPECT_EQ(shmnm_attach(), SHMNM_ERR_SHMGET);  // the foreign segment is not our table
    // The first key is taken by the foreign segment, so creating succeeds only if another key is
    // tried; the attach below must then find the table under that key.
    EXPECT_EQ(vtqipc_create_table(VTQIPC_TBL_NM, nullptr), 0);
    EXPECT_EQ(shmnm_attach(), 0);
    EXPECT_EQ(vtqipc_nm_add_server("s1", 0), 0);
    shmnm_detach();
    EXPECT_EQ(vtqipc_remove_table(VTQIPC_TBL_NM), 0);
    struct shmid_ds ds;
    // IPC_STAT succeeds only while the segment exists, so this shows that removing the table
    // removed its own segment and not the one under the first key.
    EXPECT_EQ(shmctl(foreign, IPC_STAT, &ds), 0);  // left alone
}

// ------------------------------------------------------------ semaphores

TEST_F(Tables, NoticeIsTakenOnceAndItsAbsenceTimesOut) {
    // A wait of 0 seconds does not block: it takes a notice that is there or times out at once.
    EXPECT_EQ(sem_wait_ibnotice(0), SEM_ERR_TIMEOUT);
    ASSERT_EQ(sem_set_pmnotice(), 0);
    EXPECT_EQ(sem_wait_ibnotice(0), 0);
    EXPECT_EQ(sem_wait_ibnotice(0), SEM_ERR_TIMEOUT);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(sem_set_pmnotice(), 0);  // piled up: one wake
    EXPECT_EQ(sem_wait_ibnotice(0), 0);
    EXPECT_EQ(sem_wait_ibnotice(0), SEM_ERR_TIMEOUT);
    auto t0 = std::chrono::steady_clock::now();
    // Waits a full second with no notice. The lower bound leaves a little for rounding, and the
    // upper one is wide so that a busy machine does not fail the test.
    EXPECT_EQ(sem_wait_ibnotice(1), SEM_ERR_TIMEOUT);
    double s = seconds_since(t0);
    EXPECT_GE(s, 0.9);
    EXPECT_LT(s, 10.0);
    // A negative time is refused; it does not mean to wait for ever.
    EXPECT_EQ(sem_wait_ibnotice(-1), SEM_ERR_INVALIDARG);
}

TEST_F(Tables, EachNoticeHasItsOwnSemaphore) {
    // Three different notices are set before any is waited for, so a shared semaphore would show
    // as a wake of the wrong waiter.
    ASSERT_EQ(sem_set_statchange(1), 0);
    ASSERT_EQ(sem_set_nmnotice(), 0);
    ASSERT_EQ(sem_set_tinfochange(7), 0);
    EXPECT_EQ(sem_wait_ibnotice(0), SEM_ERR_TIMEOUT);  // none of them wakes the daemon
    int v = -1;
    // The option is read as a value and not taken, and the value given to sem_set_tinfochange is
    // what is stored. The change itself is a separate notice, waited for below.
    ASSERT_EQ(vtqipc_sem_getval(VTQIPC_SEM_TINFOOPT, &v), 0);
    EXPECT_EQ(v, 7);
    EXPECT_EQ(vtqipc_sem_wait(VTQIPC_SEM_STATCHANGE, 0), 0);
    EXPECT_EQ(vtqipc_sem_wait(VTQIPC_SEM_NMNOTICE, 0), 0);
    EXPECT_EQ(vtqipc_sem_wait(VTQIPC_SEM_TINFOCHANGE, 0), 0);
    // The first wait has taken the notice, so a second one finds nothing.
    EXPECT_EQ(vtqipc_sem_wait(VTQIPC_SEM_NMNOTICE, 0), SEM_ERR_TIMEOUT);
    // A System V semaphore holds at most 32767 on Linux, so a larger option can't be stored and is
    // refused.
    EXPECT_EQ(sem_set_tinfochange(40000), SEM_ERR_INVALIDARG);
}

TEST_F(Tables, DownNotifyIsALevelThatWaitsDoNotTake) {
    EXPECT_EQ(sem_wait_downnotify(0), SEM_ERR_TIMEOUT);
    // Stays set until it is cleared: three waits in a row succeed, with and without a time given,
    // where a notice would satisfy just the first.
    ASSERT_EQ(vtqipc_set_downnotify(1), 0);
    EXPECT_EQ(sem_wait_downnotify(0), 0);
    EXPECT_EQ(sem_wait_downnotify(0), 0);
    EXPECT_EQ(sem_wait_downnotify(1), 0);
    ASSERT_EQ(vtqipc_set_downnotify(0), 0);
    EXPECT_EQ(sem_wait_downnotify(0), SEM_ERR_TIMEOUT);
}

// A wait during which the set is made anew goes on on the new set, and still
// ends after the given time in all.
TEST_F(Tables, AWaitAcrossASetMadeAnewEndsInTime) {
    std::string key = tree_.path("work/ipc/sem.key");
    std::string old = key + ".old";
    // Replaces the set from a second thread while the main one is waiting, about 1.2 seconds into
    // its 2.
    std::thread remake([&] {
        usleep(1200 * 1000);
        // the new set is made first, then the old one goes
        int oldid = -1;
        // Takes the id of the present set from the key file, skipping the proj number; it is
        // needed later, when the file no longer names that set.
        sscanf(tree_.read_file("work/ipc/sem.key").c_str(), "vtqipc proj=%*d id=%d", &oldid);
        // Moves the key file away, because creating would answer EXIST as long as the old set can
        // be found through it.
        rename(key.c_str(), old.c_str());
        EXPECT_EQ(vtqipc_create_table(VTQIPC_TBL_SEM, nullptr), 0);
        // Removing the old set wakes the waiter with an error. The new one exists by now, so the
        // waiter has a set to go on with.
        EXPECT_EQ(semctl(oldid, 0, IPC_RMID), 0);
        unlink(old.c_str());
    });
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(sem_wait_ibnotice(2), SEM_ERR_TIMEOUT);
    double s = seconds_since(t0);
    // Joins before the checks, so the new set is complete and the thread's own expectations have
    // run.
    remake.join();
    EXPECT_GE(s, 1.9);
    EXPECT_LT(s, 2.8);  // not 1.2 + 2 seconds
    // Without a new attach, both calls must use the new set, which shows that the process has
    // dropped the old id.
    ASSERT_EQ(sem_set_pmnotice(), 0);  // on the new set
    EXPECT_EQ(sem_wait_ibnotice(0), 0);
}

TEST_F(Tables, SemaphoresMadeAnewAreFoundAgain) {
    ASSERT_EQ(vtqipc_remove_table(VTQIPC_TBL_SEM), 0);
    // The process still counts as attached, so the answer is a failed operation and not NOTINIT;
    // the search for a newer set finds none.
    EXPECT_EQ(sem_set_pmnotice(), SEM_ERR_SEMOP);  // gone, nothing to find
    ASSERT_EQ(vtqipc_create_table(VTQIPC_TBL_SEM, nullptr), 0);
    EXPECT_EQ(sem_set_pmnotice(), 0);  // looked up again
    EXPECT_EQ(sem_wait_ibnotice(0), 0);
}

// ------------------------------------------------------------ osm and log capture

TEST_F(Tables, OsmRecordsReplaceTheirKey) {
    // Zeroed first, so the fields that are not set below hold defined values when the record is
    // copied into the table.
    shm_osm_info o{};
    strcpy(o.grpname, "g1");
    o.svid = 1;
    o.mid = 2;
    strcpy(o.pubdata, "first");
    ASSERT_EQ(vtqipc_osm_set(&o), 0);
    strcpy(o.pubdata, "second");
    // Group, svid and mid are unchanged, so this replaces the first record. Another svid below
    // makes a second one, hence the count of 2.
    ASSERT_EQ(vtqipc_osm_set(&o), 0);
    o.svid = 2;
    ASSERT_EQ(vtqipc_osm_set(&o), 0);
    int n = 0;
    ASSERT_EQ(vtqipc_osm_count(&n), 0);
    EXPECT_EQ(n, 2);
    shm_osm_info out;
    // The replaced record kept its slot and is therefore still the first.
    ASSERT_EQ(vtqipc_osm_get(0, &out), 0);
    EXPECT_STREQ(out.pubdata, "second");
    EXPECT_EQ(vtqipc_osm_get(2, &out), SHMOSM_ERR_NOTFOUND);
}

TEST_F(Tables, LogCaptureListUnderItsLock) {
    // Releasing a lock that this process does not hold is an error, not a silent success.
    EXPECT_EQ(shmecap_unlock(), SHMECAP_ERR_NOTLOCKED);
    ASSERT_EQ(shmecap_lock(10), 0);
    EXPECT_EQ(shmecap_lock(0), SHMECAP_ERR_LOCK);  // not recursive
    shm_ecap_info info{};
    strcpy(info.server_time, "20240102030405678");
    strcpy(info.mod_type, "rm");
    strcpy(info.event_id, "12");
    // Above the 32-bit range, to show that file sizes are stored in 64 bits.
    info.size = 1LL << 33;
    info.valid = 1;
    // Added between lock and unlock, as the list is shared between processes; the count and the
    // entry are read after the release.
    ASSERT_EQ(shmecap_addfileinfo(&info), 0);
    ASSERT_EQ(shmecap_unlock(), 0);
    unsigned int count = 0;
    ASSERT_EQ(vtqipc_ecap_count(&count), 0);
    EXPECT_EQ(count, 1u);
    // The number is passed by pointer; 0 is the first entry added.
    unsigned int num = 0;
    shm_ecap_info out;
    ASSERT_EQ(vtqipc_ecap_get(&num, &out), 0);
    EXPECT_STREQ(out.mod_type, "rm");
    EXPECT_EQ(out.size, 1LL << 33);
}

// ------------------------------------------------------------ printing

TEST_F(Tables, PrintShowsObjectsAndEscapesTexts) {
    ASSERT_EQ(vtqipc_nm_add_server("s1", 0), 0);
    ASSERT_EQ(vtqipc_nm_set_nodestat("s1", 1), 0);
    ASSERT_EQ(vtqipc_rm_add_mon("psw", "m1"), 0);
    // A newline, quotes and a format directive in one text: the characters that could break a
    // line, end the quoted text early or be taken for a format.
    ASSERT_EQ(shmrm_setdescript(nullptr, "psw", "m1", "bad\nline \"%s\"", 128), 0);
    char *out = nullptr;
    size_t len = 0;
    FILE *fp = open_memstream(&out, &len);
    ASSERT_NE(fp, nullptr);
    // Relies on the table numbers being consecutive from CM to SEM; a failure names the number.
    for (int t = VTQIPC_TBL_CM; t <= VTQIPC_TBL_SEM; ++t) EXPECT_EQ(vtqipc_print(t, fp), 0) << t;
    // Must come before out and len are read: a memory stream sets them on flush or close. The
    // buffer then belongs to the caller, hence the free below.
    fclose(fp);
    std::string text(out, len);
    free(out);
    EXPECT_NE(text.find("[0] \"s1\" state 1(online)"), std::string::npos) << text;
    // In the output the newline is \x0a and the quotes carry a backslash, while %s comes through
    // unchanged, so the text was printed as data.
    EXPECT_NE(text.find("descript \"bad\\x0aline \\\"%s\\\"\""), std::string::npos) << text;
    EXPECT_NE(text.find("== semaphores"), std::string::npos);
    EXPECT_NE(text.find("== log-capture list"), std::string::npos);
}

// ------------------------------------------------------------ limits

TEST(IpcLimits, DefaultsAreThoseOfPolicyAll) {
    // These are the values used when no policy is read. They exist both in the code and in the
    // shipped policy, so the test compares both with the same numbers and a change in one place
    // alone fails.
    vtqipc_limits l;
    vtqipc_default_limits(&l);
    EXPECT_EQ(l.server, 32);
    EXPECT_EQ(l.hbr, 128);
    EXPECT_EQ(l.bmchbr, 1);
    EXPECT_EQ(l.npr, 64);
    EXPECT_EQ(l.fstr, 1);
    EXPECT_EQ(l.resource, 512);
    EXPECT_EQ(l.group, 128);
    EXPECT_EQ(l.monitor, 512);
    // the shipped policy holds the same values
    std::ifstream in(std::string(VTQ_SOURCE_DIR) + "/etc/policy/all.xml");
    // Reads the whole file. If it can't be opened the text is empty, and each search below fails
    // with the element it looked for.
    std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const char *kv : {"<server>32</server>", "<hbr>128</hbr>", "<bmchbr>1</bmchbr>", "<npr>64</npr>",
                           "<fstr>1</fstr>", "<resource>512</resource>", "<group>128</group>", "<monitor>512</monitor>"})
        EXPECT_NE(xml.find(kv), std::string::npos) << kv;
}

#ifdef VTQIPC_HAVE_XML
#include "vtqxml.h"

// Built only with XML support, since the limits are read from the policy through that library.
TEST(IpcLimits, LimitsComeFromPolicyAll) {
    vtq::test::InstallTree tree;
    // Names two of the limits and leaves out the rest, to test both the values read and the
    // defaults in one load.
    tree.write_policy("all", "<all><num><server>4</server><monitor>9</monitor></num></all>");
    // The library must be started before the limits are loaded and is ended right after, as the
    // struct holds plain values by then.
    ASSERT_EQ(xmllib_init("vtqshm"), 0);
    vtqipc_limits l;
    ASSERT_EQ(vtqipc_load_limits(&l), 0);
    xmllib_term();
    EXPECT_EQ(l.server, 4);
    EXPECT_EQ(l.monitor, 9);
    EXPECT_EQ(l.group, 128);  // not in the policy: default
}
#endif

// mon_notifyHealth writes the monotonic tick, the clock every reader of the
// alive tick compares with, and fails like the table call it makes.
TEST_F(Tables, NotifyHealthWritesTheCurrentTick) {
    ASSERT_EQ(vtqipc_rm_add_mon("jraw", "j1"), 0);
    // Works out the tick on its own, in the unit that the call should write: seconds times ticks
    // per second, plus the share of the nanoseconds. With 100 ticks per second, 2.5 seconds give
    // 200 + 50 = 250. The product comes before the division, or the nanosecond part would be cut
    // to 0.
    auto ticks = [] {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        long tck = sysconf(_SC_CLK_TCK);
        return static_cast<int64_t>(ts.tv_sec) * tck + static_cast<int64_t>(ts.tv_nsec) * tck / 1000000000;
    };
    // One reading before and one after the call enclose the stored tick, so the test needs no
    // tolerance and fails if another clock or unit is used.
    int64_t before = ticks();
    ASSERT_EQ(mon_notifyHealth("jraw", "j1"), 0);
    int64_t after = ticks();
    clock_t alive = 0;
    ASSERT_EQ(shmrm_getmonalive(nullptr, "j1", &alive), 0);
    EXPECT_GE(static_cast<int64_t>(alive), before);
    EXPECT_LE(static_cast<int64_t>(alive), after);
    // An unknown monitor is reported and not added, and after the detach the table's own NOTINIT
    // comes through unchanged.
    EXPECT_EQ(mon_notifyHealth("jraw", "nosuch"), SHMRM_ERR_NOTFOUND);
    ASSERT_EQ(shmrm_detach(), 0);
    EXPECT_EQ(mon_notifyHealth("jraw", "j1"), SHMRM_ERR_NOTINIT);
    ASSERT_EQ(shmrm_attach(), 0);
}
