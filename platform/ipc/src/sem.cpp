// Notification semaphores: one System V semaphore set per install tree.
#include <errno.h>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include "core.h"
#include "vtq_base.h"

namespace vtqipc {

namespace {

constexpr const char *kSemKey = "sem.key";
std::atomic<int> g_semid{-1};
std::mutex g_semattach;

union semun {
    int val;
    struct semid_ds *buf;
    unsigned short *array;
};

bool valid_sem(int sem) { return sem >= 0 && sem < VTQIPC_SEM_COUNT; }

int find_semset(const std::string &path) {
    KeyRecord rec;
    if (!read_key(path, rec)) return -1;
    key_t key = ftok(path.c_str(), rec.proj);
    if (key == -1) return -1;
    int id = semget(key, 0, 0);
    return id >= 0 && id == rec.id ? id : -1;
}

// The set this process uses was removed (a tree's tables made anew): look
// its key up again. Answers the id to use, -1 when there is none.
int reresolve(int oldid) {
    std::lock_guard<std::mutex> lk(g_semattach);
    int cur = g_semid.load();
    if (cur != oldid) return cur;
    int id = find_semset(key_path(kSemKey));
    if (id >= 0 && id != oldid) {
        g_semid.store(id);
        return id;
    }
    return -1;
}

bool gone(int e) { return e == EIDRM || e == EINVAL; }

// Runs semtimedop until it succeeds, times out or fails; an interrupting
// signal does not shorten the wait. `end` (CLOCK_MONOTONIC) is when the wait
// ends; NULL: only look. -1: the set is gone.
int timed_op(int id, struct sembuf *ops, size_t n, const struct timespec *end) {
    if (end == nullptr) {
        for (size_t i = 0; i < n; ++i) ops[i].sem_flg |= IPC_NOWAIT;
        while (true) {
            if (semop(id, ops, n) == 0) return 0;
            if (errno == EAGAIN) return SEM_ERR_TIMEOUT;
            if (errno != EINTR) return gone(errno) ? -1 : SEM_ERR_SEMOP;
        }
    }
    while (true) {
        struct timespec now, left;
        clock_gettime(CLOCK_MONOTONIC, &now);
        left.tv_sec = end->tv_sec - now.tv_sec;
        left.tv_nsec = end->tv_nsec - now.tv_nsec;
        if (left.tv_nsec < 0) {
            left.tv_nsec += 1000000000L;
            left.tv_sec -= 1;
        }
        if (left.tv_sec < 0) return SEM_ERR_TIMEOUT;
        if (semtimedop(id, ops, n, &left) == 0) return 0;
        if (errno == EAGAIN) return SEM_ERR_TIMEOUT;
        if (errno != EINTR) return gone(errno) ? -1 : SEM_ERR_SEMOP;
    }
}

// One timed operation on the set, looked up again once when it is gone; the
// whole wait, the second try included, ends after `seconds`.
int run_op(struct sembuf *ops, size_t n, int seconds) {
    int id = g_semid.load();
    if (id < 0) return SEM_ERR_NOTINIT;
    if (seconds < 0) return SEM_ERR_INVALIDARG;
    struct timespec end;
    clock_gettime(CLOCK_MONOTONIC, &end);
    end.tv_sec += seconds;
    const struct timespec *until = seconds == 0 ? nullptr : &end;
    struct sembuf copy[2];
    for (size_t i = 0; i < n; ++i) copy[i] = ops[i];
    int rc = timed_op(id, ops, n, until);
    if (rc == -1) {
        int nid = reresolve(id);
        rc = nid < 0 ? SEM_ERR_SEMOP : timed_op(nid, copy, n, until);
        if (rc == -1) rc = SEM_ERR_SEMOP;
    }
    return rc;
}

int post_once(int id, int sem) {
    struct sembuf op = {static_cast<unsigned short>(sem), 1, 0};
    while (semop(id, &op, 1) != 0) {
        if (errno == ERANGE) return 0;  // at its maximum: a notice is pending anyway
        if (errno == EINTR) continue;
        return gone(errno) ? -1 : SEM_ERR_SEMOP;
    }
    return 0;
}

int post(int sem) {
    int id = g_semid.load();
    if (id < 0) return SEM_ERR_NOTINIT;
    int rc = post_once(id, sem);
    if (rc == -1) {
        int nid = reresolve(id);
        rc = nid < 0 ? SEM_ERR_SEMOP : post_once(nid, sem);
        if (rc == -1) rc = SEM_ERR_SEMOP;
    }
    return rc;
}

// semctl SETVAL / GETVAL on the set, looked up again once when it is gone.
int ctl(int sem, int cmd, int val, int *out) {
    int id = g_semid.load();
    if (id < 0) return SEM_ERR_NOTINIT;
    for (int attempt = 0; attempt < 2; ++attempt) {
        union semun arg;
        arg.val = val;
        int r = semctl(id, sem, cmd, arg);
        if (r >= 0) {
            if (out) *out = r;
            return 0;
        }
        if (attempt == 1 || !gone(errno)) break;
        id = reresolve(id);
        if (id < 0) break;
    }
    return cmd == SETVAL ? SEM_ERR_SEMSET : SEM_ERR_SEMCTL;
}

// Waits for a notice and takes every notice raised so far: the waiter reads
// the current state after waking, so notices that piled up while nobody
// waited need no wake of their own.
int take(int sem, int seconds) {
    struct sembuf op = {static_cast<unsigned short>(sem), -1, 0};
    int rc = run_op(&op, 1, seconds);
    if (rc == 0) {
        int id = g_semid.load();
        int more = id < 0 ? -1 : semctl(id, sem, GETVAL);
        if (more > 0) {
            struct sembuf drain = {static_cast<unsigned short>(sem), static_cast<short>(-more), IPC_NOWAIT};
            semop(id, &drain, 1);  // another waiter may have taken some: then nothing is drained
        }
    }
    return rc;
}

}  // namespace

int semset_id() { return g_semid.load(); }

int sem_attach_impl() {
    std::lock_guard<std::mutex> lk(g_semattach);
    if (g_semid.load() >= 0) return 0;
    std::string path = key_path(kSemKey);
    if (path.empty()) return SEM_ERR_FTOK;
    KeyRecord rec;
    if (!read_key(path, rec)) return SEM_ERR_SEMGET;
    key_t key = ftok(path.c_str(), rec.proj);
    if (key == -1) return errno == ENOENT ? SEM_ERR_SEMGET : SEM_ERR_FTOK;
    int id = semget(key, 0, 0);
    if (id < 0) return errno == ENOENT ? SEM_ERR_SEMGET : SEM_ERR_SEMCTL;
    if (id != rec.id) return SEM_ERR_SEMGET;
    struct semid_ds ds;
    union semun arg;
    arg.buf = &ds;
    if (semctl(id, 0, IPC_STAT, arg) != 0 || ds.sem_nsems != VTQIPC_SEM_COUNT) return SEM_ERR_SEMGET;
    g_semid.store(id);
    return 0;
}

bool semset_exists() {
    std::string path = key_path(kSemKey);
    return !path.empty() && find_semset(path) >= 0;
}

int create_semset() {
    if (vtq::install_dir().empty()) return VTQIPC_ERR_INSTALL;
    std::string path = key_path(kSemKey);
    if (find_semset(path) >= 0) return VTQIPC_ERR_EXIST;
    std::string work = vtq::install_path("work");
    mkdir(work.c_str(), 0755);
    mkdir(vtq::install_path("work/ipc").c_str(), 0700);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return VTQIPC_ERR_KEYFILE;
    close(fd);
    int id = -1, proj = 0;
    int rc = make_keyed(
        path, [](key_t key) { return semget(key, VTQIPC_SEM_COUNT, IPC_CREAT | IPC_EXCL | 0600); }, &id, &proj);
    if (rc != 0) return rc;
    unsigned short zero[VTQIPC_SEM_COUNT] = {};
    union semun arg;
    arg.array = zero;
    semctl(id, 0, SETALL, arg);
    FILE *fp = fopen(path.c_str(), "we");
    bool ok = fp != nullptr && fprintf(fp, "vtqipc proj=%d id=%d\n", proj, id) > 0;
    if (fp != nullptr && fclose(fp) != 0) ok = false;
    if (!ok) {
        semctl(id, 0, IPC_RMID);
        unlink(path.c_str());
        return VTQIPC_ERR_KEYFILE;
    }
    return 0;
}

int remove_semset() {
    std::string path = key_path(kSemKey);
    if (path.empty()) return VTQIPC_ERR_INSTALL;
    int id = find_semset(path);
    int rc = VTQIPC_ERR_NOTFOUND;
    if (id >= 0) rc = semctl(id, 0, IPC_RMID) == 0 ? 0 : VTQIPC_ERR_SYSTEM;
    unlink(path.c_str());
    return rc;
}

}  // namespace vtqipc

using namespace vtqipc;

extern "C" {

int sem_attach(void) { return sem_attach_impl(); }

int sem_detach(void) {
    g_semid.store(-1);
    return 0;
}

int sem_wait_ibnotice(int seconds) { return take(VTQIPC_SEM_PMNOTICE, seconds); }
int sem_set_pmnotice(void) { return post(VTQIPC_SEM_PMNOTICE); }

int sem_set_statchange(int stat) {
    if (stat < 0) return SEM_ERR_INVALIDARG;
    return post(VTQIPC_SEM_STATCHANGE);
}

int sem_set_nmnotice(void) { return post(VTQIPC_SEM_NMNOTICE); }

int sem_set_tinfochange(int opt) {
    if (g_semid.load() < 0) return SEM_ERR_NOTINIT;
    if (opt < 0 || opt > 32767) return SEM_ERR_INVALIDARG;
    int rc = ctl(VTQIPC_SEM_TINFOOPT, SETVAL, opt, nullptr);
    return rc != 0 ? rc : post(VTQIPC_SEM_TINFOCHANGE);
}

int sem_wait_downnotify(int seconds) {
    int id = g_semid.load();
    if (id < 0) return SEM_ERR_NOTINIT;
    // Waits for the level without taking it: down by one and up again in one
    // atomic operation.
    struct sembuf ops[2] = {{VTQIPC_SEM_DOWNNOTIFY, -1, 0}, {VTQIPC_SEM_DOWNNOTIFY, 1, 0}};
    return run_op(ops, 2, seconds);
}

int vtqipc_sem_post(int sem) {
    if (!valid_sem(sem) || sem == VTQIPC_SEM_DOWNNOTIFY || sem == VTQIPC_SEM_TINFOOPT) return SEM_ERR_INVALIDARG;
    return post(sem);
}

int vtqipc_sem_wait(int sem, int seconds) {
    if (!valid_sem(sem) || sem == VTQIPC_SEM_DOWNNOTIFY || sem == VTQIPC_SEM_TINFOOPT) return SEM_ERR_INVALIDARG;
    return take(sem, seconds);
}

int vtqipc_sem_getval(int sem, int *value) {
    if (g_semid.load() < 0) return SEM_ERR_NOTINIT;
    if (!valid_sem(sem) || value == nullptr) return SEM_ERR_INVALIDARG;
    return ctl(sem, GETVAL, 0, value);
}

int vtqipc_set_downnotify(int on) { return ctl(VTQIPC_SEM_DOWNNOTIFY, SETVAL, on ? 1 : 0, nullptr); }

}  // extern "C"
