// Behaviour between processes: values written by one process are read by
// another, concurrent writers never tear a record, notices wake waiters,
// and a process that dies inside a call does not block the others.
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "ipc_fixture.h"
#include "vtq_testsignal.h"

using vtqipc_test::Tables;

namespace {

// Runs `body` in a child process that attaches the tables itself; answers
// the child's pid. The child's exit code is body's result.
pid_t spawn(const std::function<int()> &body) {
    pid_t pid = fork();
    if (pid == 0) {
        vtqipc_detach_all();  // no inherited attachment: attach like a program
        int rc = vtqipc_attach_all();
        if (rc == 0) rc = body();
        _exit(rc);
    }
    return pid;
}

int wait_exit(pid_t pid) {
    int st = 0;
    if (waitpid(pid, &st, 0) != pid) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

bool uniform(const char *s, size_t n) {
    for (size_t i = 1; i < n; ++i)
        if (s[i] != s[0]) return false;
    return true;
}

}  // namespace

TEST_F(Tables, ValuesWrittenByOneProcessAreReadByAnother) {
    ASSERT_EQ(vtqipc_rm_add_mon("psw", "m1"), 0);
    ASSERT_EQ(vtqipc_nm_add_server("s1", 0), 0);
    ASSERT_EQ(vtqipc_nm_add_hbrsc("witnesshb", "hb1", 0), 0);
    pid_t child = spawn([] {
        if (shmrm_setmonret("psw", "m1", 190) != 0) return 1;
        if (shmrm_setdescript(nullptr, "psw", "m1", "Initialize error.", 128) != 0) return 2;
        if (shmrm_setmonpid("psw", "m1", getpid()) != 0) return 3;
        if (shmnm_sethbrscsvstat("witnesshb", "hb1", 0, 1) != 0) return 4;
        if (sem_set_statchange(1) != 0) return 5;
        return 0;
    });
    ASSERT_EQ(wait_exit(child), 0);
    int v = 0;
    pid_t pid = 0;
    char buf[128];
    int size = sizeof(buf);
    EXPECT_EQ(shmrm_getmonret(nullptr, "m1", &v), 0);
    EXPECT_EQ(v, 190);
    EXPECT_EQ(shmrm_getmonpid(nullptr, "m1", &pid), 0);
    EXPECT_EQ(pid, child);
    EXPECT_EQ(shmrm_getdescript(nullptr, "psw", "m1", buf, &size), 0);
    EXPECT_STREQ(buf, "Initialize error.");
    EXPECT_EQ(shmnm_getrscsvstat(nullptr, "hb1", 0, &v), 0);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(vtqipc_sem_wait(VTQIPC_SEM_STATCHANGE, 0), 0);
}

TEST_F(Tables, ConcurrentWritersNeverTearARecord) {
    ASSERT_EQ(vtqipc_rm_add_mon("psw", "m1"), 0);
    ASSERT_EQ(vtqipc_rm_add_group("g1"), 0);
    ASSERT_EQ(vtqipc_rm_add_rsc("g1", "lbpp", "r1"), 0);
    constexpr int kWriters = 4, kReaders = 2, kRounds = 30000;
    std::vector<pid_t> kids;
    for (int w = 0; w < kWriters; ++w) {
        kids.push_back(spawn([w] {
            std::string text(127, static_cast<char>('A' + w));
            std::string area(128, static_cast<char>('a' + w));
            for (int i = 0; i < kRounds; ++i) {
                if (shmrm_setdescript(nullptr, "psw", "m1", text.c_str(), 128) != 0) return 1;
                if (shmrm_setrscfree(nullptr, nullptr, "r1", area.data(), 128) != 0) return 2;
            }
            return 0;
        }));
    }
    for (int r = 0; r < kReaders; ++r) {
        kids.push_back(spawn([] {
            char buf[128], area[128];
            for (int i = 0; i < kRounds; ++i) {
                int size = sizeof(buf);
                if (shmrm_getdescript(nullptr, nullptr, "m1", buf, &size) != 0) return 1;
                size_t n = strlen(buf);
                if (n != 0 && (n != 127 || !uniform(buf, n))) return 3;  // torn text
                size = sizeof(area);
                if (shmrm_getrscfree(nullptr, nullptr, "r1", area, &size) != 0 || size != 128) return 1;
                if (!uniform(area, sizeof(area))) return 4;  // torn free area
            }
            return 0;
        }));
    }
    for (pid_t k : kids) EXPECT_EQ(wait_exit(k), 0);
}

TEST_F(Tables, ANoticeFromAnotherProcessWakesTheWaiter) {
    auto t0 = std::chrono::steady_clock::now();
    pid_t child = spawn([] {
        usleep(300 * 1000);
        return sem_set_pmnotice();
    });
    EXPECT_EQ(sem_wait_ibnotice(20), 0);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(s, 15.0);  // woken, not timed out
    EXPECT_EQ(wait_exit(child), 0);
}

TEST_F(Tables, AProcessKilledInsideCallsDoesNotBlockTheTable) {
    ASSERT_EQ(vtqipc_rm_add_mon("psw", "m1"), 0);
    for (int round = 0; round < 5; ++round) {
        pid_t child = spawn([] {
            std::string text(127, 'k');
            for (;;) shmrm_setdescript(nullptr, "psw", "m1", text.c_str(), 128);
            return 0;
        });
        ASSERT_GT(child, 0);
        usleep(30 * 1000);
        EXPECT_TRUE(vtq::test::signal_child(child, SIGKILL));
        EXPECT_EQ(wait_exit(child), 128 + SIGKILL);
    }
    // A read still completes (the lock is recovered if the child died holding it).
    auto done = std::make_shared<std::promise<int>>();
    auto fut = done->get_future();
    std::thread([done] {
        int v = 0;
        done->set_value(shmrm_getmonret(nullptr, "m1", &v));
    }).detach();
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(fut.get(), 0);
}

// A writer killed inside a call leaves no half-written record: the next call
// puts back what the dead call had begun to change.
TEST_F(Tables, AWriterKilledInsideACallLeavesNoHalfWrittenRecord) {
    ASSERT_EQ(vtqipc_rm_add_mon("psw", "m1"), 0);
    const std::string longtext(127, 'A');
    std::mt19937 rng(std::random_device{}());
    int torn = 0;
    for (int round = 0; round < 100; ++round) {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t child = spawn([&] {
            bool told = false;
            for (;;) {
                shmcm_setaction(0x1000001, "typeA", "nameA");
                shmrm_setdescript(nullptr, "psw", "m1", longtext.c_str(), 128);
                shmcm_setaction(0x2000002, "typeBB", "nameBB");
                shmrm_setdescript(nullptr, "psw", "m1", "B", 128);
                if (!told) told = write(ready[1], "x", 1) == 1;
            }
            return 0;
        });
        ASSERT_GT(child, 0);
        close(ready[1]);
        char c = 0;
        ASSERT_EQ(read(ready[0], &c, 1), 1);
        close(ready[0]);
        usleep(rng() % 2000);  // somewhere inside the writes
        ASSERT_TRUE(vtq::test::signal_child(child, SIGKILL));
        ASSERT_EQ(wait_exit(child), 128 + SIGKILL);

        int act = -1;
        char type[32], name[32], text[128];
        ASSERT_EQ(shmcm_getaction(&act, type, name), 0);
        std::string t(type), n(name);
        bool action_whole = (act == 0x1000001 && t == "typeA" && n == "nameA") ||
                            (act == 0x2000002 && t == "typeBB" && n == "nameBB");
        int size = sizeof(text);
        ASSERT_EQ(shmrm_getdescript(nullptr, nullptr, "m1", text, &size), 0);
        std::string d(text);
        bool text_whole = d == longtext || d == "B";
        if (!action_whole || !text_whole) {
            ++torn;
            ADD_FAILURE() << "round " << round << ": action 0x" << std::hex << act << " \"" << t << "\" \"" << n
                          << "\", text \"" << d << "\"";
            if (torn > 3) break;
        }
    }
    EXPECT_EQ(torn, 0);
}

TEST_F(Tables, LogCaptureLockIsHeldAcrossProcesses) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        int rc = shmecap_lock(5);
        char c = rc == 0 ? 'y' : 'n';
        if (write(ready[1], &c, 1) != 1) _exit(9);
        sleep(30);  // dies holding the lock when killed
        _exit(rc);
    }
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    ASSERT_EQ(c, 'y');
    EXPECT_EQ(shmecap_lock(1), SHMECAP_ERR_TIMEOUT);
    EXPECT_TRUE(vtq::test::signal_child(child, SIGKILL));
    wait_exit(child);
    EXPECT_EQ(shmecap_lock(5), 0);  // the dead holder's lock is recovered
    EXPECT_EQ(shmecap_unlock(), 0);
}

// Processes that create one tree's tables at the same time: one makes them,
// the others find them made, and removing them leaves no segment or
// semaphore set of the tree behind.
TEST(IpcCreate, ConcurrentCreatorsMakeOneSetOfTables) {
    // Sets are counted by the keys the tree's key file can give: only this
    // test's own may be there.
    if (!vtqipc_test::own_ipc_namespace().empty()) GTEST_SKIP() << vtqipc_test::own_ipc_namespace();
    vtq::test::InstallTree tree;
    time_t started = time(nullptr);
    constexpr int kCreators = 8;
    for (int round = 0; round < 10 && !HasFailure(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int go[2];
        ASSERT_EQ(pipe(go), 0);
        std::vector<pid_t> kids;
        for (int i = 0; i < kCreators; ++i) {
            pid_t pid = fork();
            if (pid == 0) {
                close(go[1]);
                char c;
                if (read(go[0], &c, 1) != 0) _exit(100);  // starts when the pipe closes
                vtqipc_limits l = vtqipc_test::small_limits();
                _exit(vtqipc_create_all(&l));
            }
            kids.push_back(pid);
        }
        close(go[0]);
        close(go[1]);
        int made = 0, exist = 0;
        for (pid_t k : kids) {
            int rc = wait_exit(k);
            if (rc == 0) ++made;
            else if (rc == VTQIPC_ERR_EXIST) ++exist;
            else ADD_FAILURE() << "vtqipc_create_all answered " << rc;
        }
        EXPECT_EQ(made, 1);
        EXPECT_EQ(exist, kCreators - 1);

        // The segments the creators made (by creator pid), and the semaphore
        // sets under a key that the tree's key file can give.
        auto segments_of = [&kids] {
            std::vector<int> ids;
            std::ifstream in("/proc/sysvipc/shm");
            std::string line;
            std::getline(in, line);
            while (std::getline(in, line)) {
                std::istringstream f(line);
                long key, id, perms, size, cpid;
                if (f >> key >> id >> perms >> size >> cpid &&
                    std::find(kids.begin(), kids.end(), static_cast<pid_t>(cpid)) != kids.end())
                    ids.push_back(static_cast<int>(id));
            }
            return ids;
        };
        std::vector<int> sets;
        std::string semkey = tree.path("work/ipc/sem.key");
        for (int proj = 1; proj <= 2 * kCreators; ++proj) {
            struct semid_ds ds;
            union {
                int val;
                struct semid_ds *buf;
            } arg;
            arg.buf = &ds;
            int id = semget(ftok(semkey.c_str(), proj), 0, 0);
            if (id >= 0 && semctl(id, 0, IPC_STAT, arg) == 0 && ds.sem_ctime >= started) sets.push_back(id);
        }
        EXPECT_EQ(segments_of().size(), 6u);  // one per table
        EXPECT_EQ(sets.size(), 1u);
        EXPECT_EQ(vtqipc_remove_all(), 0);
        for (int id : segments_of()) {
            ADD_FAILURE() << "segment " << id << " left behind";
            shmctl(id, IPC_RMID, nullptr);
        }
        for (int id : sets) {
            if (semctl(id, 0, GETVAL) >= 0) {
                ADD_FAILURE() << "semaphore set " << id << " left behind";
                semctl(id, 0, IPC_RMID);
            }
        }
    }
}
