// Event table: a ring of event records with a running count; event n lives
// in slot n mod capacity, so the newest `capacity` events are kept.
#include "core.h"

using namespace vtqipc;

namespace {

template <class F>
int evt(F &&f) {
    // Passes f the body together with the record array, which is found through the offset stored
    // in the body.
    return with_table(KIND_EVT, [&](char *base) -> int {
        EvtBody *b = body<EvtBody>(base);
        return f(b, at<shm_evt_info>(base, b->off_rec));
    });
}

}  // namespace

extern "C" {

int shmevt_attach(void) { return attach(KIND_EVT); }
int shmevt_detach(void) { return detach(KIND_EVT); }

int shmevt_getcurevtcnt(unsigned int *count) {
    if (count == nullptr) return SHMEVT_ERR_INVALIDPARAM;
    return evt([&](EvtBody *b, shm_evt_info *) -> int {
        *count = b->count;
        return 0;
    });
}

// On success *index holds the number of the record really copied, which may be later than the one
// asked for, so a reader goes on from *index + 1. A *size below the record size is answered with
// the needed size before the table is touched.
int shmevt_getevtinfo(unsigned int *index, shm_evt_info *info, int *size) {
    if (index == nullptr || info == nullptr || size == nullptr) return SHMEVT_ERR_INVALIDPARAM;
    if (*size < static_cast<int>(sizeof(shm_evt_info))) {
        *size = sizeof(shm_evt_info);
        return SHMEVT_ERR_NOTENOUGH;
    }
    return evt([&](EvtBody *b, shm_evt_info *rec) -> int {
        uint32_t n = *index;
        uint32_t age = b->count - n;  // modulo 2^32, like the count itself
        // Age 0 is the event not yet written, and an age above half the range is an index ahead of
        // the count: with count 5, index 7 gives 0xFFFFFFFE.
        if (age == 0 || age > 0x80000000u) return SHMEVT_ERR_NOTFOUND;
        if (age > b->capacity) n = b->count - b->capacity;  // overwritten: oldest kept
        // The mask equals a modulo only if capacity is a power of two. With capacity 4 and count
        // 10, index 2 has age 8, becomes 6 and is read from slot 2.
        memcpy(info, &rec[n & (b->capacity - 1)], sizeof(shm_evt_info));
        *index = n;
        *size = sizeof(shm_evt_info);
        return 0;
    });
}

int shmevt_dump(void *buf, int *len) { return dump(KIND_EVT, buf, len); }

int vtqipc_evt_append(const shm_evt_info *info, unsigned int *number) {
    if (info == nullptr) return SHMEVT_ERR_INVALIDPARAM;
    return evt([&](EvtBody *b, shm_evt_info *rec) -> int {
        uint32_t n = b->count;
        shm_evt_info &r = rec[n & (b->capacity - 1)];
        keep(r);
        // The caller's record is taken whole, then its texts are terminated and its size and seqno
        // replaced, so values passed in for those two are ignored.
        memcpy(&r, info, sizeof(r));
        r.srcname[sizeof(r.srcname) - 1] = '\0';
        r.srcsrv[sizeof(r.srcsrv) - 1] = '\0';
        r.dstsrv[sizeof(r.dstsrv) - 1] = '\0';
        if (r.ver == 0) r.ver = 1;
        r.size = sizeof(shm_evt_info);
        r.seqno = n;
        // The record is complete before the count names it.
        keep(b->count);
        __atomic_store_n(&b->count, n + 1, __ATOMIC_RELEASE);
        if (number != nullptr) *number = n;
        return 0;
    });
}

// Moves the numbering without touching the records. From 0xFFFFFFFF the next append gets that
// number and the count wraps to 0; a reader still finds the event, since 0 - 0xFFFFFFFF is age 1.
int vtqipc_evt_set_count(unsigned int count) {
    return evt([&](EvtBody *b, shm_evt_info *) -> int {
        b->count = count;
        return 0;
    });
}

int vtqipc_evt_capacity(unsigned int *capacity) {
    if (capacity == nullptr) return SHMEVT_ERR_INVALIDPARAM;
    return evt([&](EvtBody *b, shm_evt_info *) -> int {
        *capacity = b->capacity;
        return 0;
    });
}

}  // extern "C"
