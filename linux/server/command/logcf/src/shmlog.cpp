// The log-settings table (shmlog.h).
#include "shmlog.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "vtqlog.h"

// The layout is a contract with another process, so a changed field or padding has to stop the
// build. The total follows from the parts: 8 bytes of header plus 256 entries of 44 bytes make
// 11272.
static_assert(sizeof(shm_log_info) == 44, "shm_log_info is 44 bytes");
static_assert(offsetof(shm_log_info, level) == 32);
static_assert(offsetof(shm_log_info, size) == 36);
static_assert(offsetof(shm_log_info, logtype) == 40);
static_assert(sizeof(shm_log) == 11272, "shm_log is 11272 bytes");
static_assert(offsetof(shm_log, curtype) == 4);
static_assert(offsetof(shm_log, loginfo) == 8);

namespace {

constexpr int kShmMode = 0600;
// Each try that meets a segment under removal waits one second, so shmlog_create gives up after
// about five seconds.
constexpr int kCreateTries = 5;

// plog, shmid and shmlogref change together. A null plog is the test for "not attached"
// throughout, and shmid is then -1.
shm_log *plog = nullptr;
int shmid = -1;
int shmlogref = 0;
// Set by attach and create and not cleared by detach or delete, so the closing trace line of those
// two still goes out.
void *phshmlog = nullptr;
pthread_mutex_t shmlog_mutex = PTHREAD_MUTEX_INITIALIZER;

#define SHMLOG_AT __FILE_NAME__, __LINE__, __func__

// Traces the end of an operation and answers its result.
int leave(const char *func, int ret) {
    shmlog(LOG_LEVEL_DETAIL, __FILE_NAME__, __LINE__, func, "<<< EXIT >>> : 0x%08lx", static_cast<unsigned long>(ret));
    return ret;
}

// Entries the table claims, kept within the segment.
int entries() {
    // Reads through plog, so the caller must have checked that it is not null. maxtype is read
    // once into a local, so the value tested is the value returned even if another process changes
    // it.
    int n = plog->maxtype;
    if (n < 0) return 0;
    return n > SHMLOG_MAXTYPE ? SHMLOG_MAXTYPE : n;
}

// An entry's name as stored: at most 31 characters even without a NUL.
std::string_view entry_name(const shm_log_info &e) {
    // The bound of 31 keeps the scan inside the field when there is no NUL. The view points into
    // shared memory and holds no copy, so it must not be used after a detach.
    return std::string_view(e.type, strnlen(e.type, SHMLOG_TYPE_LEN - 1));
}

// A caller's name as it is stored and looked up: its first 31 characters.
std::string_view key_name(const char *type) {
    return std::string_view(type, strnlen(type, SHMLOG_TYPE_LEN - 1));
}

// Returns the index of the entry with this name, or -1. Free entries are skipped, so an empty name
// finds nothing. The whole name has to match, case included: "app" does not find "apps".
int find(std::string_view name) {
    int n = entries();
    for (int i = 0; i < n; ++i)
        if (!entry_name(plog->loginfo[i]).empty() && entry_name(plog->loginfo[i]) == name) return i;
    return -1;
}

// Key file and key; 0, 5 or 11.
int make_key(const char *instpath, key_t *key) {
    char keypath[SHMLOG_PATH_LEN] = {0};
    // The file must exist before ftok runs, since ftok derives the key from the file's identity
    // (inode and device) and not from its text. A key file that is deleted and made again can
    // therefore lead to another key and another segment.
    int ret = shmlog_createkeyf(instpath, SHMLOG_KEYFILE, keypath);
    if (ret != 0) {
        shmlog(LOG_LEVEL_ERR, SHMLOG_AT, "shmlog_createkeyf(%s,%s) failed(ret:%d)", instpath, SHMLOG_KEYFILE, ret);
        return SHMLOG_ERR_KEYFILE;
    }
    shmlog(LOG_LEVEL_DETAIL, SHMLOG_AT, "key : %s", keypath);
    *key = ftok(keypath, SHMLOG_PROJ_ID);
    // ftok reports failure as -1, which has to be caught here because shmget would take it as an
    // ordinary key.
    if (*key == static_cast<key_t>(-1)) {
        shmlog(LOG_LEVEL_ERR, SHMLOG_AT, "ftok() failed(errno:%d)", errno);
        return SHMLOG_ERR_FTOK;
    }
    return 0;
}

// Runs `body` under the lock when the table is attached, else answers
// SHMLOG_ERR_NOTINIT; traced under the caller's name.
template <typename F>
int on_attached(const char *func, F body) {
    // The mutex is not recursive, so body must not call anything that takes it again, such as
    // shmlog_attach or shmlog_detach. The flag makes sure that only a mutex really taken is
    // released.
    bool locked = shmlog_lock() == 0;
    shmlog(LOG_LEVEL_DETAIL, __FILE_NAME__, __LINE__, func, "<<< ENTER >>>");
    int ret = 0;
    // Tested under the lock, so that another thread's detach can't clear plog between this test
    // and body.
    if (plog == nullptr) {
        shmlog(LOG_LEVEL_ERR, __FILE_NAME__, __LINE__, func, "not initialize");
        ret = SHMLOG_ERR_NOTINIT;
    } else {
        body();
    }
    if (locked) shmlog_unlock();
    return leave(func, ret);
}

}  // namespace

extern "C" void shmlog(int level, const char *src, int line, const char *func, const char *fmt, ...) {
    // Takes no lock itself, which is why it can be called while the process mutex is held.
    if (phshmlog == nullptr || fmt == nullptr) return;
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    // The finished text goes through "%s", so a percent sign in a module name or path is not read
    // as a format a second time.
    log_write(phshmlog, level, 0, src, line, func, "%s", text);
}

extern "C" int shmlog_lock(void) { return pthread_mutex_lock(&shmlog_mutex) == 0 ? 0 : SHMLOG_ERR_MUTEX; }

extern "C" int shmlog_unlock(void) { return pthread_mutex_unlock(&shmlog_mutex) == 0 ? 0 : SHMLOG_ERR_MUTEX; }

extern "C" int shmlog_createkeyf(const char *instpath, const char *fname, char *keypath) {
    shmlog(LOG_LEVEL_DETAIL, SHMLOG_AT, "<<< ENTER >>>");
    if (instpath == nullptr || fname == nullptr || keypath == nullptr) return leave(__func__, SHMLOG_ERR_PARAM);
    char dir[SHMLOG_PATH_LEN];
    int n = snprintf(dir, sizeof dir, "%s/work/ipc", instpath);
    // snprintf answers the length it wanted to write, so a result of 1024 or more means the path
    // was cut.
    if (n < 0 || n >= static_cast<int>(sizeof dir)) return leave(__func__, SHMLOG_ERR_MKDIR);
    struct stat st;
    if (stat(dir, &st) != 0) {
        // Makes the last folder only; <install>/work has to exist already. EEXIST counts as
        // success, because another process may have made the folder since the stat above.
        if (mkdir(dir, 0755) != 0 && errno != EEXIST) {
            shmlog(LOG_LEVEL_ERR, SHMLOG_AT, "mkdir(%s) failed(errno:%d)", dir, errno);
            return leave(__func__, SHMLOG_ERR_MKDIR);
        }
        shmlog(LOG_LEVEL_DETAIL, SHMLOG_AT, "key dir(%s) is created", dir);
    } else {
        shmlog(LOG_LEVEL_DETAIL, SHMLOG_AT, "key dir(%s) is exist", dir);
    }
    n = snprintf(keypath, SHMLOG_PATH_LEN, "%s/%s", dir, fname);
    if (n < 0 || n >= SHMLOG_PATH_LEN) {
        shmlog(LOG_LEVEL_ERR, SHMLOG_AT, "open(%s) failed(errno:%d)", keypath, ENAMETOOLONG);
        return leave(__func__, SHMLOG_ERR_OPEN);
    }
    // O_EXCL lets the call itself decide who makes the file, with no gap between a test and the
    // creation. A file that is already there, or a symbolic link in its place, answers EEXIST and
    // is left as it is.
    int fd = open(keypath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0) {
        // Only the file's existence matters for the key, so nothing is written to it.
        close(fd);
        shmlog(LOG_LEVEL_DETAIL, SHMLOG_AT, "key file(%s) is created", keypath);
    } else if (errno == EEXIST) {
        shmlog(LOG_LEVEL_DETAIL, SHMLOG_AT, "key file(%s) is exist", keypath);
    } else {
        shmlog(LOG_LEVEL_ERR, SHMLOG_AT, "open(%s) failed(errno:%d)", keypath, errno);
        return leave(__func__, SHMLOG_ERR_OPEN);
    }
    return leave(__func__, 0);
}

extern "C" int shmlog_attach(void *hlog, const char *instpath, const char * /*evtpath*/) {
    bool locked = shmlog_lock() == 0;
    // Set before the first trace line so that the whole attach is traced, and set again on a
    // repeated attach, whose handle then replaces the earlier one.
    phshmlog = hlog;
    shmlog(LOG_LEVEL_DETAIL, SHMLOG_AT, "<<< ENTER >>>");
    int ret = 0;
    key_t key;
    if (plog != nullptr) {
        // The segment is already mapped, so only the count grows. Each successful attach needs its
        // own shmlog_detach before the mapping goes away.
        ++shmlogref;
        shmlog(LOG_LEVEL_WARN, SHMLOG_AT, "already initialize");
    } else if (instpath == nullptr) {
        ret = SHMLOG_ERR_PARAM;
    } else if ((ret = make_key(instpath, &key)) == 0) {
        // Without IPC_CREAT a missing table is an error here. shmget also refuses an existing
        // segment smaller than the size asked for, so the walks over 256 entries stay inside the
        // mapping.
        int id = shmget(key, sizeof(shm_log), kShmMode);
        if (id < 0) {
            shmlog(LOG_LEVEL_ERR, SHMLOG_AT, "shmget(use) failed(errno:%d)", errno);
            ret = SHMLOG_ERR_SHMGET;
        } else {
            void *p = shmat(id, nullptr, 0);
            // shmat reports failure as the address -1, not as a null pointer.
            if (p == reinterpret_cast<void *>(-1)) {
                shmlog(LOG_LEVEL_ERR, SHMLOG_AT, "shmat() failed(errno:%d)", errno);
                ret = SHMLOG_ERR_SHMAT;
            } else {
                // The shared state is filled in only after both calls succeeded, so a failed
                // attach leaves the table marked as not attached.
                plog = static_cast<shm_log *>(p);
                shmid = id;
                shmlogref = 1;
                shmlog(LOG_LEVEL_INFO, SHMLOG_AT, "shared memory id : %d", shmid);
            }
        }
    }
    if (locked) shmlog_unlock();
    return leave(__func__, ret);
}

extern "C" int shmlog_detach(void) {
    return on_attached(__func__, [] {
        // The count is already 0 after shmlog_create, so it must not drop below that. Create
        // followed by one detach ends the mapping; two attaches need two detaches, going 2, 1, 0.
        if (shmlogref > 0) --shmlogref;
        if (shmlogref == 0) {
            shmdt(plog);
            plog = nullptr;
            shmid = -1;
        }
    });
}

extern "C" int shmlog_create(void *hlog, const char *instpath, const char * /*evtpath*/) {
    bool locked = shmlog_lock() == 0;
    phshmlog = hlog;
    shmlog(LOG_LEVEL_DETAIL, SHMLOG_AT, "<<< ENTER >>>");
    int ret = 0;
    key_t key;
    if (plog != nullptr) {
        // Answers 0 with the table and its count left as they are; only the trace handle has
        // changed.
        shmlog(LOG_LEVEL_WARN, SHMLOG_AT, "already initialize");
    } else if (instpath == nullptr) {
        ret = SHMLOG_ERR_PARAM;
    } else if ((ret = make_key(instpath, &key)) == 0) {
        shmlog(LOG_LEVEL_DETAIL, SHMLOG_AT, "shmsize = %d", static_cast<int>(sizeof(shm_log)));
        // The result if all tries are used up on a segment that is being removed. Each other way
        // out of the loop sets its own.
        ret = SHMLOG_ERR_SHMAT;
        for (int i = 0; i < kCreateTries; ++i) {
            bool created = true;
            // IPC_EXCL tells a new segment from an existing one. The memset further down depends
            // on that answer: clearing an existing table would wipe the settings the event service
            // keeps in it.
            int id = shmget(key, sizeof(shm_log), IPC_CREAT | IPC_EXCL | kShmMode);
            if (id < 0) {
                if (errno != EEXIST) {
                    shmlog(LOG_LEVEL_ERR, SHMLOG_AT, "shmget(create) failed(errno:%d)", errno);
                    ret = SHMLOG_ERR_SHMGET;
                    break;
                }
                shmlog(LOG_LEVEL_WARN, SHMLOG_AT, "shmget(create) failed(errno:%d)", errno);
                created = false;
                // The segment exists, so it is opened without the create flags. It can still
                // vanish between the two calls, which the errno test below handles.
                id = shmget(key, sizeof(shm_log), kShmMode);
                if (id < 0) {
                    if (errno == EIDRM || errno == ENOENT) {
                        // Being removed (or gone meanwhile): try again.
                        shmlog(LOG_LEVEL_WARN, SHMLOG_AT, "shmget(use) failed(errno:%d)", errno);
                        sleep(1);
                        continue;
                    }
                    shmlog(LOG_LEVEL_ERR, SHMLOG_AT, "shmget(use) failed(errno:%d)", errno);
                    ret = SHMLOG_ERR_SHMGET;
                    break;
                }
            }
            void *p = shmat(id, nullptr, 0);
            if (p == reinterpret_cast<void *>(-1)) {
                shmlog(LOG_LEVEL_ERR, SHMLOG_AT, "shmat() failed(errno:%d)", errno);
                // Removes only a segment made by this call, since otherwise it would stay in the
                // system unused. One that was there before belongs to others and stays.
                if (created && shmctl(id, IPC_RMID, nullptr) != 0)
                    shmlog(LOG_LEVEL_ERR, SHMLOG_AT, "shmctl(delete) failed(errno:%d)", errno);
                ret = SHMLOG_ERR_SHMAT;
                break;
            }
            plog = static_cast<shm_log *>(p);
            shmid = id;
            if (created) memset(plog, 0, sizeof(shm_log));
            // Written for an existing table too. There, the entries and curtype keep their values.
            plog->maxtype = SHMLOG_MAXTYPE;
            shmlogref = 0;
            shmlog(LOG_LEVEL_INFO, SHMLOG_AT, "shared memory id : %d", shmid);
            ret = 0;
            break;
        }
    }
    if (locked) shmlog_unlock();
    return leave(__func__, ret);
}

extern "C" int shmlog_delete(void) {
    // Kept in a variable for the lambda, where __func__ would name the lambda's own call operator.
    const char *func = __func__;
    return on_attached(func, [func] {
        // Ignores the count: the mapping ends however many attaches were made. The kernel frees a
        // removed segment once its last attachment is gone, so processes still attached keep their
        // mapping until then.
        shmdt(plog);
        if (shmctl(shmid, IPC_RMID, nullptr) != 0)
            shmlog(LOG_LEVEL_ERR, __FILE_NAME__, __LINE__, func, "shmctl(delete) failed(errno:%d)", errno);
        plog = nullptr;
        shmid = -1;
        shmlogref = 0;
    });
}

extern "C" int shmlog_getloginfo(const char *type, int *level, int *size, int *logtype) {
    shmlog(LOG_LEVEL_DETAIL, SHMLOG_AT, "<<< ENTER >>>");
    if (plog == nullptr) {
        shmlog(LOG_LEVEL_ERR, SHMLOG_AT, "not initialize");
        return leave(__func__, SHMLOG_ERR_NOTINIT);
    }
    if (type == nullptr || level == nullptr || size == nullptr || logtype == nullptr) {
        shmlog(LOG_LEVEL_ERR, SHMLOG_AT, "invalid parameter");
        return leave(__func__, SHMLOG_ERR_PARAM);
    }
    // The name is cut to 31 characters before the search, just as shmlog_setloginfo cuts it when
    // storing.
    int i = find(key_name(type));
    if (i < 0) {
        shmlog(LOG_LEVEL_ERR, SHMLOG_AT, "not found(type:%s)", type);
        return leave(__func__, SHMLOG_ERR_NOTFOUND);
    }
    *level = plog->loginfo[i].level;
    *size = plog->loginfo[i].size;
    *logtype = plog->loginfo[i].logtype;
    return leave(__func__, 0);
}

extern "C" int shmlog_setloginfo(const char *type, int level, int size, int logtype) {
    shmlog(LOG_LEVEL_DETAIL, SHMLOG_AT, "<<< ENTER >>>");
    if (plog == nullptr) {
        shmlog(LOG_LEVEL_ERR, SHMLOG_AT, "not initialize");
        return leave(__func__, SHMLOG_ERR_NOTINIT);
    }
    if (type == nullptr || type[0] == '\0' || level < -1 || size < 0) {
        shmlog(LOG_LEVEL_ERR, SHMLOG_AT, "invalid parameter");
        return leave(__func__, SHMLOG_ERR_PARAM);
    }
    std::string_view name = key_name(type);
    int i = find(name);
    if (i < 0) {
        int n = entries();
        // Takes the lowest free index. The search for the name ran over the whole table first, so
        // a free entry ahead of an existing one can't lead to a duplicate.
        for (int j = 0; j < n && i < 0; ++j)
            if (entry_name(plog->loginfo[j]).empty()) i = j;
        if (i < 0) {
            shmlog(LOG_LEVEL_ERR, SHMLOG_AT, "no space");
            return leave(__func__, SHMLOG_ERR_NOSPACE);
        }
        // A free entry is known by an empty name only and may hold old bytes behind its first NUL.
        // They are cleared because the copy brings no NUL of its own; with at most 31 characters
        // copied, the last byte stays NUL.
        memset(plog->loginfo[i].type, 0, SHMLOG_TYPE_LEN);
        memcpy(plog->loginfo[i].type, name.data(), name.size());
    }
    // With level 3, size 0 and logtype 0, only the level changes. A stored value can therefore not
    // be set back to 0 through this function.
    if (level != 0) plog->loginfo[i].level = level;
    if (size != 0) plog->loginfo[i].size = size;
    if (logtype != 0) plog->loginfo[i].logtype = logtype;
    return leave(__func__, 0);
}

extern "C" int shmlog_enumtype(char *buf, int *size) {
    shmlog(LOG_LEVEL_DETAIL, SHMLOG_AT, "<<< ENTER >>>");
    if (plog == nullptr) {
        shmlog(LOG_LEVEL_ERR, SHMLOG_AT, "not initialize");
        return leave(__func__, SHMLOG_ERR_NOTINIT);
    }
    if (size == nullptr) {
        shmlog(LOG_LEVEL_ERR, SHMLOG_AT, "invalid parameter");
        return leave(__func__, SHMLOG_ERR_PARAM);
    }
    int n = entries();
    if (buf == nullptr) {
        // Starts at 1 for the list's final NUL. The names "app" and "event" add 4 and 6, which
        // makes 11.
        int need = 1;
        for (int i = 0; i < n; ++i) {
            size_t len = entry_name(plog->loginfo[i]).size();
            if (len > 0) need += static_cast<int>(len) + 1;
        }
        *size = need < 2 ? 2 : need;
        return leave(__func__, 0);
    }
    // Even an empty list takes two bytes, so this test covers the two closing NULs written at the
    // end.
    if (*size <= 1) {
        shmlog(LOG_LEVEL_ERR, SHMLOG_AT, "buffer too small(size:%d)", *size);
        return leave(__func__, SHMLOG_ERR_BUFSIZE);
    }
    int pos = 0;
    for (int i = 0; i < n; ++i) {
        std::string_view name = entry_name(plog->loginfo[i]);
        if (name.empty()) continue;
        int len = static_cast<int>(name.size());
        // The name, its NUL and the list's final NUL must fit.
        if (pos + len + 2 > *size) {
            shmlog(LOG_LEVEL_ERR, SHMLOG_AT, "buffer too small(size:%d)", *size);
            // *size keeps the caller's value here, while buf may already hold the names that did
            // fit.
            return leave(__func__, SHMLOG_ERR_BUFSIZE);
        }
        memcpy(buf + pos, name.data(), name.size());
        pos += len;
        buf[pos++] = '\0';
    }
    // The test in the loop has kept a byte for this NUL. With "app" and "event" in an 11-byte
    // buffer, the last test is 4 + 5 + 2 = 11, pos reaches 10, and this NUL brings it to 11, the
    // size announced before.
    buf[pos++] = '\0';
    if (pos == 1) buf[pos++] = '\0';  // empty list: two NULs
    *size = pos;
    return leave(__func__, 0);
}
