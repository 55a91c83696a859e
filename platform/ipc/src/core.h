// Inner working shared by the table modules: key files, segments, the
// process-local attachments and the table locks.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <cstring>
#include <functional>
#include <shared_mutex>
#include <string>

#include "layout.h"
#include "vtqipc.h"

namespace vtqipc {

// Result codes of one table family.
struct Codes {
    int notinit;
    int invalid;
    int notfound;
    int notenough;
    int absent;  // attach: no such table
    int ftok;
    int shmat;
    int lock;  // the table lock could not be taken
};

struct TableDesc {
    Kind kind;
    const char *name;     // "shmcm", used in messages
    const char *keyfile;  // file in <install>/work/ipc
    Codes codes;
};

const TableDesc &desc(Kind k);

// Process-local attachment of one table: calls hold `m` shared, attach and
// detach hold it exclusively, so no call runs on a segment being detached.
struct Attachment {
    std::shared_mutex m;
    char *base = nullptr;
};
Attachment &attachment(Kind k);

int attach(Kind k);  // table codes
int detach(Kind k);  // 0 also when not attached

// Takes a robust process-shared mutex; recovers it when its holder died.
int lock_mutex(pthread_mutex_t *m);
int init_mutex(pthread_mutex_t *m);

class MutexGuard {
public:
    explicit MutexGuard(pthread_mutex_t *m) : m_(m), ok_(lock_mutex(m) == 0) {}
    ~MutexGuard() {
        if (ok_) pthread_mutex_unlock(m_);
    }
    MutexGuard(const MutexGuard &) = delete;
    MutexGuard &operator=(const MutexGuard &) = delete;
    bool ok() const { return ok_; }

private:
    pthread_mutex_t *m_;
    bool ok_;
};

inline Head *head(char *base) { return reinterpret_cast<Head *>(base); }
template <class T>
T *body(char *base) {
    return reinterpret_cast<T *>(base + kBodyOff);
}
template <class T>
T *at(char *base, uint32_t off) {
    return reinterpret_cast<T *>(base + off);
}

// Undo of a call that dies half-way (its process killed while it holds the
// table lock): before a call changes bytes of the table it keeps their old
// content with keep(); when the call ends the kept bytes are dropped. The next
// call that finds kept bytes puts them back, so a change is made whole or not
// at all. A single aligned int needs no keep (it is written in one store).
void keep(const void *p, size_t len);
template <class T>
void keep(const T &obj) {
    keep(&obj, sizeof obj);
}
void undo_pending(char *base);  // puts back what a dead call kept
void undo_drop(char *base);     // the call ended whole

// The table the running call holds (for keep), set for the call's time.
class CallScope {
public:
    explicit CallScope(char *base);
    ~CallScope();
    CallScope(const CallScope &) = delete;
    CallScope &operator=(const CallScope &) = delete;
    void done() { done_ = true; }

private:
    char *base_;
    char *prev_;
    bool done_ = false;
};

// Runs f(base) on the attached table under its lock; answers f's result, or
// the table's NOTINIT / lock code. A call that throws (out of memory) is
// undone and answers the lock code.
template <class F>
int with_table(Kind k, F &&f) {
    const Codes &c = desc(k).codes;
    Attachment &a = attachment(k);
    std::shared_lock<std::shared_mutex> sl(a.m);
    if (a.base == nullptr) return c.notinit;
    MutexGuard g(&head(a.base)->lock.m);
    if (!g.ok()) return c.lock;
    undo_pending(a.base);
    CallScope scope(a.base);
    try {
        int rc = f(a.base);
        scope.done();
        return rc;
    } catch (...) {
        return c.lock;
    }
}

// Raw copy of an attached table (the *_dump calls).
int dump(Kind k, void *buf, int *len);

// Names: valid when not NULL, not empty and shorter than the field.
inline bool valid_name(const char *s, size_t field) {
    return s != nullptr && s[0] != '\0' && strnlen(s, field) < field;
}
// Optional names (NULL or empty = not given).
inline bool given(const char *s) { return s != nullptr && s[0] != '\0'; }
inline bool valid_opt_name(const char *s, size_t field) { return !given(s) || strnlen(s, field) < field; }

template <size_t N>
void set_text(char (&dst)[N], const char *src) {
    size_t n = src ? strnlen(src, N - 1) : 0;
    memcpy(dst, src ? src : "", n);
    memset(dst + n, 0, N - n);
}
template <size_t N>
bool name_eq(const char (&field)[N], const char *s) {
    return strncmp(field, s, N) == 0;
}

// The record in use named `name` among rec[0..n), else the first free one
// made new (kept, zeroed, named, state 2, in use; *added set); nullptr when
// none is free. For the seeding calls, under the table lock.
template <class T>
T *find_or_add(T *rec, uint32_t n, const char *name, bool *added = nullptr) {
    if (added != nullptr) *added = false;
    for (uint32_t i = 0; i < n; ++i)
        if (rec[i].used && name_eq(rec[i].name, name)) return &rec[i];
    for (uint32_t i = 0; i < n; ++i) {
        T &r = rec[i];
        if (r.used) continue;
        keep(r);
        memset(&r, 0, sizeof(r));
        set_text(r.name, name);
        r.state = 2;
        r.used = 1;
        if (added != nullptr) *added = true;
        return &r;
    }
    return nullptr;
}

// Creation and removal of segments (VTQIPC_ERR_*).
int create_segment(Kind k, const vtqipc_limits &limits);
int remove_segment(Kind k);
bool segment_exists(Kind k);
int create_semset();
int remove_semset();
bool semset_exists();

// Key files.
std::string key_path(const char *file);
struct KeyRecord {
    int proj = 0;
    int id = -1;
};
bool read_key(const std::string &path, KeyRecord &rec);
// Makes a System V object under a free key of the key file `path`: ftok()
// keeps only a few bits of the inode, so two trees may meet on one key, and
// the first project id (1..255) whose key is free is taken. make(key) is the
// shmget/semget call with IPC_CREAT | IPC_EXCL. Answers 0 with *id and *proj
// set; on failure removes the key file and answers VTQIPC_ERR_KEYFILE or
// VTQIPC_ERR_SYSTEM (errno kept; EEXIST when every key was taken).
int make_keyed(const std::string &path, const std::function<int(key_t)> &make, int *id, int *proj);

// Normalised limits (defaults for values <= 0, event rounded to a power of 2).
vtqipc_limits normalise(const vtqipc_limits *in);

// The semaphore set id of this process, -1 when not attached.
int semset_id();
int sem_attach_impl();

}  // namespace vtqipc
