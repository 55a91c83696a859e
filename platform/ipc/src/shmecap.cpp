// Log-capture list: registered log archives, newest kept, with a list lock
// that one thread of all processes holds between shmecap_lock and
// shmecap_unlock. The list attaches itself for the time the lock is held
// (or for one call).
#include <errno.h>
#include <time.h>

#include <mutex>

#include "core.h"

using namespace vtqipc;

namespace {

thread_local bool t_held = false;

// Users of the list in this process (lock holders and single calls): the
// list is attached while there is one.
std::mutex g_users_m;
int g_users = 0;

int acquire() {
    std::lock_guard<std::mutex> lk(g_users_m);
    if (g_users == 0) {
        int rc = attach(KIND_ECAP);
        if (rc != 0) return rc;
    }
    ++g_users;
    return 0;
}

void release() {
    std::lock_guard<std::mutex> lk(g_users_m);
    if (g_users > 0 && --g_users == 0) detach(KIND_ECAP);
}

template <class F>
int ecap(F &&f) {
    return with_table(KIND_ECAP, [&](char *base) -> int {
        EcapBody *b = body<EcapBody>(base);
        return f(b, at<shm_ecap_info>(base, b->off_rec));
    });
}

// Runs f on the list, attached for the call.
template <class F>
int with_list(F &&f) {
    int rc = acquire();
    if (rc != 0) return rc;
    rc = ecap(f);
    release();
    return rc;
}

}  // namespace

extern "C" {

int shmecap_lock(int seconds) {
    if (seconds < 0) return SHMECAP_ERR_INVALIDPARAM;
    if (t_held) return SHMECAP_ERR_LOCK;  // not recursive
    int rc = acquire();
    if (rc != 0) return rc;
    Attachment &a = attachment(KIND_ECAP);
    pthread_mutex_t *m;
    {
        std::shared_lock<std::shared_mutex> sl(a.m);
        if (a.base == nullptr) {
            release();
            return SHMECAP_ERR_NOTINIT;
        }
        m = &body<EcapBody>(a.base)->listlock.m;
    }
    if (seconds == 0) {
        rc = pthread_mutex_trylock(m);
        if (rc == EBUSY) rc = ETIMEDOUT;
    } else {
        struct timespec until;
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_sec += seconds;
        rc = pthread_mutex_timedlock(m, &until);
    }
    if (rc == EOWNERDEAD) {
        pthread_mutex_consistent(m);
        rc = 0;
    }
    if (rc != 0) {
        release();
        return rc == ETIMEDOUT ? SHMECAP_ERR_TIMEOUT : SHMECAP_ERR_LOCK;
    }
    t_held = true;
    return 0;
}

int shmecap_unlock(void) {
    if (!t_held) return SHMECAP_ERR_NOTLOCKED;
    Attachment &a = attachment(KIND_ECAP);
    {
        std::shared_lock<std::shared_mutex> sl(a.m);
        if (a.base != nullptr) pthread_mutex_unlock(&body<EcapBody>(a.base)->listlock.m);
    }
    t_held = false;
    release();
    return 0;
}

int shmecap_addfileinfo(const shm_ecap_info *info) {
    if (info == nullptr) return SHMECAP_ERR_INVALIDPARAM;
    return with_list([&](EcapBody *b, shm_ecap_info *rec) -> int {
        uint32_t n = b->count;
        shm_ecap_info &r = rec[n & (b->capacity - 1)];
        keep(r);
        keep(b->count);
        r = *info;
        r.server_time[sizeof(r.server_time) - 1] = '\0';
        r.mod_type[sizeof(r.mod_type) - 1] = '\0';
        r.event_id[sizeof(r.event_id) - 1] = '\0';
        b->count = n + 1;
        return 0;
    });
}

int vtqipc_ecap_count(unsigned int *count) {
    if (count == nullptr) return SHMECAP_ERR_INVALIDPARAM;
    return with_list([&](EcapBody *b, shm_ecap_info *) -> int {
        *count = b->count;
        return 0;
    });
}

int vtqipc_ecap_get(unsigned int *number, shm_ecap_info *info) {
    if (number == nullptr || info == nullptr) return SHMECAP_ERR_INVALIDPARAM;
    return with_list([&](EcapBody *b, shm_ecap_info *rec) -> int {
        uint32_t n = *number;
        uint32_t age = b->count - n;
        if (age == 0 || age > 0x80000000u) return SHMECAP_ERR_NOTFOUND;
        if (age > b->capacity) n = b->count - b->capacity;
        *info = rec[n & (b->capacity - 1)];
        *number = n;
        return 0;
    });
}

}  // extern "C"
