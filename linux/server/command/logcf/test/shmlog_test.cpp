// The log-settings table in an IPC namespace of the test's own: layout read
// back from the documented offsets, lookups, enumeration, attach counting.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "shmlog.h"
#include "vtq_testtree.h"

namespace {

using vtq::test::InstallTree;

// Calls the table library in the test's own process and checks its results against the shared
// memory itself, seen through a second, raw attachment. The segment starts with an entry count at
// offset 0; entries of 44 bytes follow from offset 8, each with a 32-byte name and then level,
// size and log type as 4-byte integers. Tests call create() first, change entries through the
// library or directly through the raw pointer, and read them back the other way. The library keeps
// its attachment state per process, so TearDown has to undo it before the next test begins.
class ShmLog : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Every test program is its own process: the namespace holds only
        // this program's table.
        if (unshare(CLONE_NEWIPC) != 0) skip_why_ = std::string("no IPC namespace: ") + strerror(errno);
    }
    void SetUp() override {
        if (!skip_why_.empty()) GTEST_SKIP() << skip_why_;
    }
    void TearDown() override {
        // Each successful detach drops one count, so the loop ends when nothing is attached. Only
        // then does the attach below start from a known state; it is needed because delete refuses
        // to work unattached. If that attach fails, there is no table to remove.
        while (shmlog_detach() == 0) {
        }
        if (raw_ != nullptr) shmdt(raw_);
        raw_ = nullptr;
        // Remove whatever the test made.
        if (shmlog_attach(nullptr, tree_.dir().c_str(), nullptr) == 0) shmlog_delete();
    }
    // The segment as the event service sees it, attached by key.
    unsigned char *raw() {
        if (raw_ == nullptr) {
            // ftok derives the key from the file's identity and the number 101, so the key file
            // must exist: create or attach has to run before the first raw access.
            key_t key = ftok(tree_.path("work/ipc/event.key").c_str(), 101);
            // Size 0 without flags only looks up an existing segment and never makes one.
            int id = shmget(key, 0, 0);
            EXPECT_GE(id, 0);
            void *p = shmat(id, nullptr, 0);
            // shmat reports failure as the pointer value -1, not as null.
            EXPECT_NE(p, reinterpret_cast<void *>(-1));
            raw_ = static_cast<unsigned char *>(p);
        }
        return raw_;
    }
    // Returns a reference, so tests can damage a field as well as read it. The offset must be a
    // multiple of 4 and lie within the segment.
    int32_t &i32(size_t off) { return *reinterpret_cast<int32_t *>(raw() + off); }
    // Entry 2, for example, begins at 8 + 44 * 2 = 96, with its level at 128, its size at 132 and
    // its log type at 136.
    char *name_at(int entry) { return reinterpret_cast<char *>(raw() + 8 + 44 * entry); }
    int32_t &level_at(int entry) { return i32(8 + 44 * entry + 32); }
    int32_t &size_at(int entry) { return i32(8 + 44 * entry + 36); }
    int32_t &logtype_at(int entry) { return i32(8 + 44 * entry + 40); }
    void create() { ASSERT_EQ(shmlog_create(nullptr, tree_.dir().c_str(), nullptr), 0); }
    // Asks twice, as a caller of the library would: a null buffer yields the needed size, the
    // second call fills a buffer of exactly that size. The buffer starts as x characters so that a
    // missing NUL shows. A failure comes back as "rc" and the code, which makes the comparison in
    // the test fail with the reason visible.
    std::string enumerate(int *rc = nullptr) {
        int size = 0;
        int r = shmlog_enumtype(nullptr, &size);
        if (rc != nullptr) *rc = r;
        if (r != 0) return "rc" + std::to_string(r);
        std::string buf(size, 'x');
        int got = size;
        r = shmlog_enumtype(buf.data(), &got);
        if (rc != nullptr) *rc = r;
        if (r != 0) return "rc" + std::to_string(r);
        EXPECT_EQ(got, size);
        return buf.substr(0, got);
    }

    static std::string skip_why_;
    InstallTree tree_;
    unsigned char *raw_ = nullptr;
};
std::string ShmLog::skip_why_;

TEST_F(ShmLog, CreateMakesKeyFileAndPrivateZeroedSegment) {
    // No segment exists yet, so attach fails, but by then it has already made the key file that
    // the next check looks for.
    EXPECT_EQ(shmlog_attach(nullptr, tree_.dir().c_str(), nullptr), SHMLOG_ERR_SHMGET);
    struct stat st;
    ASSERT_EQ(stat(tree_.path("work/ipc/event.key").c_str(), &st), 0);  // made by attach too
    create();
    key_t key = ftok(tree_.path("work/ipc/event.key").c_str(), 101);
    struct shmid_ds ds;
    int id = shmget(key, 0, 0);
    ASSERT_GE(id, 0);
    ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0600u);
    // The 8 bytes ahead of the entries plus 256 * 44 for the entries.
    EXPECT_EQ(ds.shm_segsz, 11272u);
    EXPECT_EQ(i32(0), 256);
    for (int e = 0; e < 256; ++e) EXPECT_EQ(name_at(e)[0], '\0');
    // An empty list is two NULs, not one.
    EXPECT_EQ(enumerate(), std::string("\0\0", 2));
}

TEST_F(ShmLog, KeyFolderMadeWhenMissing) {
    InstallTree other(false);
    std::string ipc = other.path("work/ipc");
    // rmdir works only on an empty folder that exists, so this proves the key folder was there and
    // is now gone.
    ASSERT_EQ(rmdir(ipc.c_str()), 0);
    char keypath[SHMLOG_PATH_LEN];
    ASSERT_EQ(shmlog_createkeyf(other.dir().c_str(), "event.key", keypath), 0);
    EXPECT_EQ(std::string(keypath), ipc + "/event.key");
    EXPECT_EQ(shmlog_createkeyf(other.dir().c_str(), "event.key", keypath), 0);  // existing: no error
    // A missing install root is an error and is not made on the way.
    EXPECT_EQ(shmlog_createkeyf("/nonexistent-dir-xyz", "event.key", keypath), SHMLOG_ERR_MKDIR);
}

TEST_F(ShmLog, EnumerationOfOneAndTwoLetterNames) {
    create();
    // Names go straight into entries 0 and 5, leaving empty entries between them that the
    // enumeration must skip.
    strcpy(name_at(0), "a");
    strcpy(name_at(5), "bb");
    int size = 0;
    ASSERT_EQ(shmlog_enumtype(nullptr, &size), 0);
    // "a" and its NUL take 2 bytes, "bb" and its NUL take 3, and the closing NUL makes 6.
    EXPECT_EQ(size, 6);
    EXPECT_EQ(enumerate(), std::string("a\0bb\0\0", 6));
    // One byte short of the 6 needed; further down, 1 byte is less than even an empty list takes.
    char small[5];
    int n = sizeof small;
    EXPECT_EQ(shmlog_enumtype(small, &n), SHMLOG_ERR_BUFSIZE);
    n = 1;
    EXPECT_EQ(shmlog_enumtype(small, &n), SHMLOG_ERR_BUFSIZE);
    EXPECT_EQ(shmlog_enumtype(small, nullptr), SHMLOG_ERR_PARAM);
}

TEST_F(ShmLog, LongNamesAreCutTo31) {
    create();
    std::string forty(40, 'n');
    ASSERT_EQ(shmlog_setloginfo(forty.c_str(), 3, 100, 1), 0);
    // The name field has 32 bytes, and the last one is kept for the NUL.
    EXPECT_EQ(std::string(name_at(0)), forty.substr(0, 31));
    // The same long name finds the entry it made, never a second one.
    ASSERT_EQ(shmlog_setloginfo(forty.c_str(), 4, 0, 0), 0);
    EXPECT_EQ(name_at(1)[0], '\0');
    EXPECT_EQ(level_at(0), 4);
    // A name that fills its 32 bytes without a NUL (written by another
    // process) reads as its first 31 characters.
    memset(name_at(2), 'z', 32);
    level_at(2) = 7;
    EXPECT_EQ(enumerate(), forty.substr(0, 31) + '\0' + std::string(31, 'z') + '\0' + '\0');
    int l, s, t;
    ASSERT_EQ(shmlog_getloginfo(std::string(31, 'z').c_str(), &l, &s, &t), 0);
    EXPECT_EQ(l, 7);
}

TEST_F(ShmLog, LookupIsCaseSensitiveAndZeroLeavesValues) {
    create();
    ASSERT_EQ(shmlog_setloginfo("Rm", 8, 2000, 1), 0);
    int l = 0, s = 0, t = 0;
    EXPECT_EQ(shmlog_getloginfo("rm", &l, &s, &t), SHMLOG_ERR_NOTFOUND);
    ASSERT_EQ(shmlog_getloginfo("Rm", &l, &s, &t), 0);
    EXPECT_EQ((std::vector<int>{l, s, t}), (std::vector<int>{8, 2000, 1}));
    // Level 0 and size 0 mean unchanged, while log type 3 is stored.
    ASSERT_EQ(shmlog_setloginfo("Rm", 0, 0, 3), 0);
    ASSERT_EQ(shmlog_getloginfo("Rm", &l, &s, &t), 0);
    EXPECT_EQ((std::vector<int>{l, s, t}), (std::vector<int>{8, 2000, 3}));
    // -1 is a real level and replaces 8, whereas size 0 and log type 0 leave 2000 and 3 in place.
    ASSERT_EQ(shmlog_setloginfo("Rm", -1, 0, 0), 0);
    EXPECT_EQ(level_at(0), -1);
    EXPECT_EQ(size_at(0), 2000);
    EXPECT_EQ(logtype_at(0), 3);
    // Besides a missing name, the smallest refused values are tried: level -2, just below the
    // allowed -1, and size -1.
    struct Bad {
        const char *type;
        int level, size;
    } bad[] = {{nullptr, 1, 1}, {"", 1, 1}, {"x", -2, 1}, {"x", 1, -1}};
    for (const Bad &b : bad) EXPECT_EQ(shmlog_setloginfo(b.type, b.level, b.size, 0), SHMLOG_ERR_PARAM) << b.level;
    EXPECT_EQ(shmlog_getloginfo(nullptr, &l, &s, &t), SHMLOG_ERR_PARAM);
}

TEST_F(ShmLog, FullTableAndBrokenCount) {
    create();
    // Takes all 256 entries, so a new name finds no room.
    for (int i = 0; i < 256; ++i) ASSERT_EQ(shmlog_setloginfo(("t" + std::to_string(i)).c_str(), 1, 1, 0), 0);
    EXPECT_EQ(shmlog_setloginfo("new", 1, 1, 0), SHMLOG_ERR_NOSPACE);
    EXPECT_EQ(shmlog_setloginfo("t255", 2, 0, 0), 0);  // existing entries still change
    // A count beyond the table never walks past the segment.
    i32(0) = 100000;
    int size = 0;
    ASSERT_EQ(shmlog_enumtype(nullptr, &size), 0);
    EXPECT_EQ(static_cast<size_t>(size), enumerate().size());
    int l, s, t;
    EXPECT_EQ(shmlog_getloginfo("absent", &l, &s, &t), SHMLOG_ERR_NOTFOUND);
    // A negative count reads as an empty table, although the entries are still in memory.
    i32(0) = -5;
    EXPECT_EQ(enumerate(), std::string("\0\0", 2));
}

TEST_F(ShmLog, AttachCounting) {
    int l, s, t;
    // Before any attach, each call must report that state instead of touching memory.
    EXPECT_EQ(shmlog_detach(), SHMLOG_ERR_NOTINIT);
    EXPECT_EQ(shmlog_getloginfo("x", &l, &s, &t), SHMLOG_ERR_NOTINIT);
    EXPECT_EQ(shmlog_setloginfo("x", 1, 1, 1), SHMLOG_ERR_NOTINIT);
    int size;
    EXPECT_EQ(shmlog_enumtype(nullptr, &size), SHMLOG_ERR_NOTINIT);
    EXPECT_EQ(shmlog_delete(), SHMLOG_ERR_NOTINIT);
    create();
    ASSERT_EQ(shmlog_setloginfo("x", 5, 10, 0), 0);
    EXPECT_EQ(shmlog_detach(), 0);  // create leaves the count at 0: detached now
    EXPECT_EQ(shmlog_getloginfo("x", &l, &s, &t), SHMLOG_ERR_NOTINIT);
    // Two attaches need two detaches: after the first detach the table can still be read, after
    // the second it cannot. The value 5 outlives the detached period because a System V segment
    // stays until it is removed.
    ASSERT_EQ(shmlog_attach(nullptr, tree_.dir().c_str(), nullptr), 0);
    ASSERT_EQ(shmlog_attach(nullptr, tree_.dir().c_str(), nullptr), 0);
    EXPECT_EQ(shmlog_detach(), 0);
    ASSERT_EQ(shmlog_getloginfo("x", &l, &s, &t), 0);  // still attached
    EXPECT_EQ(l, 5);
    EXPECT_EQ(shmlog_detach(), 0);
    EXPECT_EQ(shmlog_getloginfo("x", &l, &s, &t), SHMLOG_ERR_NOTINIT);
    // Create over an existing table keeps its entries.
    create();
    ASSERT_EQ(shmlog_getloginfo("x", &l, &s, &t), 0);
    EXPECT_EQ(shmlog_delete(), 0);
    // The segment is gone, so attach fails again as it did before any table was made.
    EXPECT_EQ(shmlog_attach(nullptr, tree_.dir().c_str(), nullptr), SHMLOG_ERR_SHMGET);
}

}  // namespace
