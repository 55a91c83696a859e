// The throw-away install tree has the folders the programs work in, and
// takes the shared-memory tables and semaphore set made for it along at its
// end, and nothing else.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "vtq_testtree.h"

namespace fs = std::filesystem;

namespace {

TEST(InstallTree, HasTheFoldersOfAnInstallTreeAndIsRemovedAtTheEnd) {
    std::string dir;
    {
        vtq::test::InstallTree tree;
        dir = tree.dir();
        // tmp/: the working folder of the database quiesce commands
        for (const char *sub : {"bin", "etc/policy", "log", "work/ipc", "perf", "scripts", "tmp"})
            EXPECT_TRUE(fs::is_directory(tree.path(sub))) << sub;
        const char *env = getenv("VTQ_INSTALL_DIR");
        ASSERT_NE(env, nullptr);
        EXPECT_EQ(std::string(env), dir);
    }
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_EQ(getenv("VTQ_INSTALL_DIR"), nullptr);
}

// A key file as the IPC library writes it, and the object under its key.
int make_keyed(const vtq::test::InstallTree &tree, const std::string &file, bool sem, int proj = 1) {
    std::string path = tree.path("work/ipc/" + file);
    std::ofstream(path) << "";
    key_t key = ftok(path.c_str(), proj);
    int id = sem ? semget(key, 6, IPC_CREAT | IPC_EXCL | 0600) : shmget(key, 4096, IPC_CREAT | IPC_EXCL | 0600);
    if (id >= 0) std::ofstream(path) << "vtqipc proj=" << proj << " id=" << id << "\n";
    return id;
}

bool shm_there(int id) {
    shmid_ds ds;
    return shmctl(id, IPC_STAT, &ds) == 0;
}
bool sem_there(int id) { return semctl(id, 0, GETVAL) >= 0; }

// Objects of the test's own that no tree may take: removed at the end.
struct Decoys {
    int shm = -1, sem = -1, keyed = -1;
    ~Decoys() {
        if (shm >= 0) shmctl(shm, IPC_RMID, nullptr);
        if (keyed >= 0) shmctl(keyed, IPC_RMID, nullptr);
        if (sem >= 0) semctl(sem, 0, IPC_RMID);
    }
};

TEST(InstallTree, RemovesTheTablesItsKeyFilesNameAndNothingElse) {
    Decoys other;
    other.shm = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
    other.sem = semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
    ASSERT_GE(other.shm, 0);
    ASSERT_GE(other.sem, 0);
    int shm = -1, sem = -1, shm2 = -1;
    {
        vtq::test::InstallTree tree;
        shm = make_keyed(tree, "shmcm.key", false);
        shm2 = make_keyed(tree, "shmnm.key", false, 7);  // a later proj, taken when the first was busy
        sem = make_keyed(tree, "sem.key", true);
        ASSERT_GE(shm, 0);
        ASSERT_GE(shm2, 0);
        ASSERT_GE(sem, 0);
        // key files that name someone else's objects: the recorded id is
        // not the one under the file's key (here a segment is under it, there
        // none is)
        other.keyed = make_keyed(tree, "shmrm.key", false, 3);
        ASSERT_GE(other.keyed, 0);
        tree.write_file("work/ipc/shmrm.key", "vtqipc proj=3 id=" + std::to_string(other.shm) + "\n", 0600);
        tree.write_file("work/ipc/shmevt.key", "vtqipc proj=1 id=" + std::to_string(other.sem) + "\n", 0600);
        tree.write_file("work/ipc/event.key", std::to_string(other.shm) + "\n", 0600);  // another shape
        EXPECT_TRUE(shm_there(shm) && shm_there(shm2) && sem_there(sem));
    }
    EXPECT_FALSE(shm_there(shm));
    EXPECT_FALSE(shm_there(shm2));
    EXPECT_FALSE(sem_there(sem));
    EXPECT_TRUE(shm_there(other.shm));
    EXPECT_TRUE(sem_there(other.sem));
    EXPECT_TRUE(shm_there(other.keyed));
}

TEST(InstallTree, RemovesItsTablesWhenAskedAndAForkedChildsExitLeavesThem) {
    vtq::test::InstallTree tree;
    int shm = make_keyed(tree, "shmcm.key", false);
    ASSERT_GE(shm, 0);
    // a forked child that ends through exit() and destroys a tree object
    // made by its parent (as a static one would be) keeps the parent's tables
    const std::string key = tree.path("work/ipc/shmcm.key");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        tree.~InstallTree();  // the child's copy of the parent's object
        _exit(!shm_there(shm) ? 1 : !fs::exists(key) ? 2 : 0);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the forked child removed the parent's table (1) or tree (2)";
    EXPECT_TRUE(shm_there(shm));
    EXPECT_EQ(tree.remove_ipc(), 1);
    EXPECT_FALSE(shm_there(shm));
    EXPECT_EQ(tree.remove_ipc(), 0);  // the key file stays; nothing is under it any more
}

}  // namespace
