/*
 * Creates, finds, attaches, dumps and removes the shared-memory tables, and keeps a half-made
 * change from staying in one. A segment is reached through its key file: ftok on that file with
 * the stored project number gives the key, and the stored id and the file's device and inode must
 * match what is found. create_segment lays a table out with plan, fills it and sets the magic
 * number last, and attach takes no segment without that number. Attachments are per process, one
 * slot per kind, behind a shared mutex. During a call, CallScope names the table being changed,
 * keep saves old bytes before they are overwritten, and the scope's end either drops them or puts
 * them back.
 */
#include "core.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "vtq_base.h"

namespace vtqipc {

namespace {

// The rows must stand in the order of the Kind values, because desc takes row k - 1. Each row maps
// the shared result meanings to that table's own codes, and some codes double up: the log-capture
// list has no "buffer too small" code and answers INVALIDPARAM, and its absent code is the same as
// its NOTINIT.
const TableDesc kDescs[] = {
    {KIND_CM, "shmcm", "shmcm.key",
     {SHMCM_ERR_NOTINIT, SHMCM_ERR_INVALIDPARAM, SHMCM_ERR_NOTFOUND, SHMCM_ERR_NOTENOUGH, SHMCM_ERR_SHMGET,
      SHMCM_ERR_FTOK, SHMCM_ERR_SHMAT, SHMCM_ERR_SHMCTL}},
    {KIND_NM, "shmnm", "shmnm.key",
     {SHMNM_ERR_NOTINIT, SHMNM_ERR_INVALIDPARAM, SHMNM_ERR_NOTFOUND, SHMNM_ERR_NOTENOUGH, SHMNM_ERR_SHMGET,
      SHMNM_ERR_FTOK, SHMNM_ERR_SHMAT, SHMNM_ERR_SHMCTL}},
    {KIND_RM, "shmrm", "shmrm.key",
     {SHMRM_ERR_NOTINIT, SHMRM_ERR_INVALIDPARAM, SHMRM_ERR_NOTFOUND, SHMRM_ERR_NOTENOUGH, SHMRM_ERR_SHMGET,
      SHMRM_ERR_FTOK, SHMRM_ERR_SHMAT, SHMRM_ERR_SHMCTL}},
    {KIND_EVT, "shmevt", "shmevt.key",
     {SHMEVT_ERR_NOTINIT, SHMEVT_ERR_INVALIDPARAM, SHMEVT_ERR_NOTFOUND, SHMEVT_ERR_NOTENOUGH, SHMEVT_ERR_SHMGET,
      SHMEVT_ERR_FTOK, SHMEVT_ERR_SHMAT, SHMEVT_ERR_LOCK}},
    {KIND_OSM, "shmosm", "shmosm.key",
     {SHMOSM_ERR_NOTINIT, SHMOSM_ERR_INVALIDPARAM, SHMOSM_ERR_NOTFOUND, SHMOSM_ERR_NOTENOUGH, SHMOSM_ERR_SHMNOENT,
      SHMOSM_ERR_FTOK, SHMOSM_ERR_SHMAT, SHMOSM_ERR_LOCK}},
    {KIND_ECAP, "shmecap", "shmecap.key",
     {SHMECAP_ERR_NOTINIT, SHMECAP_ERR_INVALIDPARAM, SHMECAP_ERR_NOTFOUND, SHMECAP_ERR_INVALIDPARAM,
      SHMECAP_ERR_NOTINIT, SHMECAP_ERR_FTOK, SHMECAP_ERR_SHMAT, SHMECAP_ERR_LOCK}},
};

// Indexed by the Kind value itself, unlike kDescs, so slot 0 stays unused.
Attachment g_attachments[7];

// Rounds up to the next multiple of 8, so 13 becomes 16 and 16 stays 16. The result is 32 bits
// wide, as the stored offsets are, so a table has to stay below 4 GiB; the caps in normalise bound
// the counts that go in.
constexpr uint32_t align8(size_t v) { return static_cast<uint32_t>((v + 7) & ~size_t(7)); }

// Doubles from 1 until v is reached, so 500 gives 512 and 512 stays 512; it stops at 1 << 20. A
// power of two divides 2^32, so a 32-bit running count taken modulo the capacity goes on without a
// jump when the count wraps.
int round_pow2(int v) {
    int p = 1;
    while (p < v && p < (1 << 20)) p <<= 1;
    return p;
}

// Offsets of every array of a table for the given limits, and its total size.
struct Plan {
    size_t size = 0;
    uint32_t undo_off = 0;
    uint32_t undo_size = 0;
    // Just the body of the planned kind is filled in; the others stay zero. init_body later takes
    // the offsets and counts from here into the segment.
    NmBody nm{};
    RmBody rm{};
    EvtBody evt{};
    OsmBody osm{};
    EcapBody ecap{};
};

// Walks one running offset from the end of the head through each array, noting where each starts,
// and puts the undo area last. The limits must have been through normalise. A change to the layout
// here has to be matched in body_valid, which checks the same arrays at attach time.
Plan plan(Kind k, const vtqipc_limits &l) {
    Plan p;
    size_t off = kBodyOff;
    switch (k) {
        case KIND_CM:
            off += sizeof(CmBody);
            break;
        case KIND_NM: {
            NmBody &b = p.nm;
            b.n_server = l.server;
            // Both heartbeat limits share one array: the defaults 128 and 1 give 129 entries.
            b.n_hb = l.hbr + l.bmchbr;
            b.n_np = l.npr;
            b.n_fst = l.fstr;
            // Four script records per server, but at least 64: 32 servers give 128, while 10
            // servers would give 40 and get 64.
            b.n_fstpid = std::max(64, l.server * 4);
            off = align8(off + sizeof(NmBody));
            b.off_server = off;
            off = align8(off + sizeof(NmServer) * b.n_server);
            b.off_hb = off;
            off = align8(off + sizeof(NmRsc) * b.n_hb);
            b.off_hbsv = off;
            // One status per pair of resource and server: 129 resources and 32 servers make 4128
            // entries. The network-partition statuses below are sized the same way.
            off = align8(off + sizeof(NmSvStat) * b.n_hb * b.n_server);
            b.off_np = off;
            off = align8(off + sizeof(NmRsc) * b.n_np);
            b.off_npsv = off;
            off = align8(off + sizeof(int32_t) * b.n_np * b.n_server);
            b.off_fst = off;
            off = align8(off + sizeof(NmFst) * b.n_fst);
            b.off_fstpid = off;
            off = align8(off + sizeof(NmFstPid) * b.n_fstpid);
            b.off_npsimu = off;
            off = align8(off + sizeof(int32_t) * b.n_server);
            break;
        }
        case KIND_RM: {
            RmBody &b = p.rm;
            b.n_grp = l.group;
            b.n_rsc = l.resource;
            b.n_mon = l.monitor;
            off = align8(off + sizeof(RmBody));
            b.off_grp = off;
            off = align8(off + sizeof(RmGroup) * b.n_grp);
            b.off_rsc = off;
            off = align8(off + sizeof(RmRsc) * b.n_rsc);
            b.off_mon = off;
            off = align8(off + sizeof(RmMon) * b.n_mon);
            break;
        }
        case KIND_EVT:
            p.evt.capacity = l.event;
            off = align8(off + sizeof(EvtBody));
            p.evt.off_rec = off;
            // With the default capacity of 512 the ring takes 512 * 792 = 405504 bytes.
            off = align8(off + sizeof(shm_evt_info) * p.evt.capacity);
            break;
        case KIND_OSM:
            p.osm.capacity = kOsmCapacity;
            off = align8(off + sizeof(OsmBody));
            p.osm.off_rec = off;
            off = align8(off + sizeof(OsmEntry) * p.osm.capacity);
            break;
        case KIND_ECAP:
            p.ecap.capacity = kEcapCapacity;
            off = align8(off + sizeof(EcapBody));
            p.ecap.off_rec = off;
            off = align8(off + sizeof(shm_ecap_info) * p.ecap.capacity);
            break;
    }
    // The undo area: big enough for the largest change one call makes (a
    // whole event record, or the node table's per-server simulation flags).
    p.undo_size = kUndoData + (k == KIND_NM ? 4 * p.nm.n_server : 0);
    p.undo_off = static_cast<uint32_t>(off);
    // The area is a fixed array of kUndoEntries entries followed by the saved bytes. keep and
    // undo_pending find the bytes by stepping over that array, so the two parts must stay in this
    // order.
    off = align8(off + sizeof(UndoEntry) * kUndoEntries + p.undo_size);
    p.size = off;
    return p;
}

// off <= size is tested before the subtraction, which would otherwise wrap to a huge value and let
// a bad offset through. Comparing with size - off also avoids an overflow in off + bytes.
bool in_bounds(uint32_t off, size_t bytes, size_t size) { return off >= kBodyOff && off <= size && bytes <= size - off; }

// The undo area lies inside the segment, after everything else.
bool undo_valid(const Head *h) {
    // The upper bound follows from plan: the node table adds 4 bytes per server and normalise
    // allows at most 4096 servers. Raising that cap means raising this bound too, or attach will
    // refuse the larger tables.
    return h->undo_size >= kUndoData && h->undo_size <= kUndoData + 4 * 4096 && h->undo_count <= kUndoEntries &&
           in_bounds(h->undo_off, sizeof(UndoEntry) * kUndoEntries + h->undo_size, h->size);
}

// Base of the table this thread is changing, set by CallScope and read by keep; null outside a
// scope. Being per thread, it lets two threads work on different tables without mixing up their
// saved bytes.
thread_local char *t_table = nullptr;

// Checks that every array a table's fixed part names lies inside the segment.
bool body_valid(Kind k, char *base, size_t size) {
    // Each case first checks that the fixed part fits, then limits the counts, and only then
    // multiplies them, so the products stay within 64 bits. The caps must not be lower than what
    // normalise and plan can produce: 4096 servers, for example, give 16384 script records, within
    // the 65536 allowed.
    switch (k) {
        case KIND_CM:
            return size >= kBodyOff + sizeof(CmBody);
        case KIND_NM: {
            if (size < kBodyOff + sizeof(NmBody)) return false;
            const NmBody *b = body<NmBody>(base);
            size_t s = b->n_server, h = b->n_hb, n = b->n_np;
            if (s == 0 || s > 4096 || h > 65536 || n > 65536 || b->n_fst > 4096 || b->n_fstpid > 65536) return false;
            return in_bounds(b->off_server, sizeof(NmServer) * s, size) &&
                   in_bounds(b->off_hb, sizeof(NmRsc) * h, size) &&
                   in_bounds(b->off_hbsv, sizeof(NmSvStat) * h * s, size) &&
                   in_bounds(b->off_np, sizeof(NmRsc) * n, size) &&
                   in_bounds(b->off_npsv, sizeof(int32_t) * n * s, size) &&
                   in_bounds(b->off_fst, sizeof(NmFst) * b->n_fst, size) &&
                   in_bounds(b->off_fstpid, sizeof(NmFstPid) * b->n_fstpid, size) &&
                   in_bounds(b->off_npsimu, sizeof(int32_t) * s, size);
        }
        case KIND_RM: {
            if (size < kBodyOff + sizeof(RmBody)) return false;
            const RmBody *b = body<RmBody>(base);
            if (b->n_grp > 65536 || b->n_rsc > 65536 || b->n_mon > 65536) return false;
            return in_bounds(b->off_grp, sizeof(RmGroup) * b->n_grp, size) &&
                   in_bounds(b->off_rsc, sizeof(RmRsc) * b->n_rsc, size) &&
                   in_bounds(b->off_mon, sizeof(RmMon) * b->n_mon, size);
        }
        case KIND_EVT: {
            if (size < kBodyOff + sizeof(EvtBody)) return false;
            const EvtBody *b = body<EvtBody>(base);
            uint32_t c = b->capacity;
            // c & (c - 1) is zero just for powers of two once 0 is ruled out: 512 & 511 is 0, but
            // 500 & 499 is 496, so a ring of 500 is refused.
            if (c == 0 || (c & (c - 1)) != 0 || c > (1u << 20)) return false;
            return in_bounds(b->off_rec, sizeof(shm_evt_info) * c, size);
        }
        case KIND_OSM: {
            if (size < kBodyOff + sizeof(OsmBody)) return false;
            const OsmBody *b = body<OsmBody>(base);
            if (b->capacity > 65536) return false;
            return in_bounds(b->off_rec, sizeof(OsmEntry) * b->capacity, size);
        }
        case KIND_ECAP: {
            if (size < kBodyOff + sizeof(EcapBody)) return false;
            const EcapBody *b = body<EcapBody>(base);
            uint32_t c = b->capacity;
            if (c == 0 || (c & (c - 1)) != 0 || c > 65536) return false;
            return in_bounds(b->off_rec, sizeof(shm_ecap_info) * c, size);
        }
    }
    return false;
}

// Expects a zeroed segment: it sets the layout and those starting values that are not zero, and
// leaves the other arrays as they are.
void init_body(Kind k, char *base, const Plan &p) {
    switch (k) {
        case KIND_CM: {
            CmBody *b = body<CmBody>(base);
            b->ratio = 1;
            const char *types[] = {"pm", "rc", "rm", "nm"};
            for (int i = 0; i < 4; ++i) set_text(b->health[i].type, types[i]);
            break;
        }
        case KIND_NM: {
            NmBody *b = body<NmBody>(base);
            *b = p.nm;
            NmSvStat *sv = at<NmSvStat>(base, b->off_hbsv);
            // Statuses start at 2 (offline), since the zero already in memory would read as normal
            // before anything had been reported.
            for (size_t i = 0; i < size_t(b->n_hb) * b->n_server; ++i) sv[i] = {2, 2};
            int32_t *np = at<int32_t>(base, b->off_npsv);
            for (size_t i = 0; i < size_t(b->n_np) * b->n_server; ++i) np[i] = 2;
            break;
        }
        case KIND_RM:
            *body<RmBody>(base) = p.rm;
            break;
        case KIND_EVT:
            *body<EvtBody>(base) = p.evt;
            break;
        case KIND_OSM:
            *body<OsmBody>(base) = p.osm;
            break;
        case KIND_ECAP: {
            // Set field by field, not copied whole from the plan, because this body also holds a
            // live mutex. That list lock is separate from the lock in the head and needs its own
            // initialisation.
            EcapBody *b = body<EcapBody>(base);
            b->count = 0;
            b->capacity = p.ecap.capacity;
            b->off_rec = p.ecap.off_rec;
            init_mutex(&b->listlock.m);
            break;
        }
    }
}

// Rewrites the file in place, which keeps its inode. The inode is part of the ftok key and is
// recorded in the segment's head, so replacing the file by a rename would cut it off from its
// segment. The result of close counts too, as a write error may show up only there.
bool write_key(const std::string &path, const KeyRecord &rec) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    char buf[64];
    int n = snprintf(buf, sizeof(buf), "vtqipc proj=%d id=%d\n", rec.proj, rec.id);
    bool ok = write(fd, buf, n) == n;
    return close(fd) == 0 && ok;
}

bool make_ipc_dir() {
    std::string dir = vtq::install_path("work/ipc");
    if (dir.empty()) return false;
    std::string work = vtq::install_path("work");
    // The result is not looked at: the folder usually exists, and if it could not be made the next
    // mkdir fails and reports it.
    mkdir(work.c_str(), 0755);
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st;
    // EEXIST also comes back when a plain file has that name, so the type is checked here.
    return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Finds the segment the key file names; -1 when there is none (or it is
// another tree's). On success *size is the segment size.
int find_segment(Kind k, const std::string &path, size_t *size) {
    KeyRecord rec;
    if (!read_key(path, rec)) return -1;
    key_t key = ftok(path.c_str(), rec.proj);
    if (key == -1) return -1;
    int id = shmget(key, 0, 0);
    // ftok uses only some bits of the inode and device, so two files can yield the same key. The
    // id in the key file tells this tree's segment from another one under that key.
    if (id < 0 || id != rec.id) return -1;
    struct shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) != 0) return -1;
    if (size) *size = ds.shm_segsz;
    return id;
}

}  // namespace

const TableDesc &desc(Kind k) { return kDescs[k - 1]; }
Attachment &attachment(Kind k) { return g_attachments[k]; }

// Process-shared because the mutex lies in memory that several processes map, and robust so that a
// holder's death is reported to the next locker instead of blocking it for good. Answers 0 or the
// pthread error number.
int init_mutex(pthread_mutex_t *m) {
    pthread_mutexattr_t a;
    int rc = pthread_mutexattr_init(&a);
    if (rc != 0) return rc;
    pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
    rc = pthread_mutex_init(m, &a);
    pthread_mutexattr_destroy(&a);
    return rc;
}

// A holder's death is reported as plain success, so callers cannot learn of it from the result.
// Nothing is rolled back here; the saved bytes wait in the segment until undo_pending runs.
int lock_mutex(pthread_mutex_t *m) {
    int rc = pthread_mutex_lock(m);
    if (rc == EOWNERDEAD) {
        // The holder died inside a call; the fields it wrote are single
        // records, so the table stays usable.
        pthread_mutex_consistent(m);
        rc = 0;
    }
    return rc;
}

// Must be called before the bytes at p change, with p inside the table of the current CallScope.
// Outside a scope, or for a length of 0, it does nothing.
void keep(const void *p, size_t len) {
    char *base = t_table;
    if (base == nullptr || len == 0) return;
    Head *h = head(base);
    UndoEntry *e = at<UndoEntry>(base, h->undo_off);
    char *data = reinterpret_cast<char *>(e + kUndoEntries);
    uint32_t n = h->undo_count;
    // Saved ranges are packed end to end: after ranges of 4 and 792 bytes the next one starts at
    // 796.
    uint32_t pos = n == 0 ? 0 : e[n - 1].pos + e[n - 1].len;
    size_t off = static_cast<const char *>(p) - base;
    // Every call keeps at most a few records; the area is sized for them.
    if (n >= kUndoEntries || len > h->undo_size - pos || off < kBodyOff || off + len > h->undo_off) abort();
    memcpy(data + pos, p, len);
    e[n] = UndoEntry{static_cast<uint32_t>(off), static_cast<uint32_t>(len), pos, 0};
    // The kept range counts only once it is complete, and before any byte
    // of it changes.
    __atomic_store_n(&h->undo_count, n + 1, __ATOMIC_SEQ_CST);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

// Puts back what a call saved but did not complete; with a count of 0 there is nothing to do. The
// entries come from shared memory, so their number is capped and their ranges are checked before
// copying.
void undo_pending(char *base) {
    Head *h = head(base);
    uint32_t n = __atomic_load_n(&h->undo_count, __ATOMIC_ACQUIRE);
    if (n == 0) return;
    const UndoEntry *e = at<UndoEntry>(base, h->undo_off);
    const char *data = reinterpret_cast<const char *>(e + kUndoEntries);
    // Runs from the newest entry to the oldest, so a range saved twice ends with its first
    // contents. If a field went from A to B to C with a keep before each change, B is restored
    // first and then A.
    for (uint32_t i = std::min(n, kUndoEntries); i-- > 0;) {
        const UndoEntry &u = e[i];
        if (u.off >= kBodyOff && u.len <= h->undo_off - u.off && u.pos <= h->undo_size &&
            u.len <= h->undo_size - u.pos)
            memcpy(base + u.off, data + u.pos, u.len);
    }
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    // The count is cleared after the copying. If the process dies in between, the next run repeats
    // the same copies with the same result.
    __atomic_store_n(&h->undo_count, 0, __ATOMIC_SEQ_CST);
}

// Clearing the count is what makes a change final: from here undo_pending has nothing to restore.
// The fence keeps the changed bytes from being ordered after the clearing.
void undo_drop(char *base) {
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    __atomic_store_n(&head(base)->undo_count, 0, __ATOMIC_SEQ_CST);
}

// Remembers the table of an outer scope so that the destructor can restore it and scopes can nest.
CallScope::CallScope(char *base) : base_(base), prev_(t_table) { t_table = base; }

// A scope left without done_ set, by an early error return for instance, rolls its saved ranges
// back.
CallScope::~CallScope() {
    if (done_)
        undo_drop(base_);
    else
        undo_pending(base_);
    t_table = prev_;
}

// Answers an empty string when there is no install directory; read_key refuses an empty path, so
// find_segment then reports no segment.
std::string key_path(const char *file) {
    std::string dir = vtq::install_path("work/ipc");
    if (dir.empty()) return {};
    return dir + "/" + file;
}

// rec is written only after both numbers were read and are in range, so it stays untouched on
// failure. The range 1 to 255 is the one make_keyed tries.
bool read_key(const std::string &path, KeyRecord &rec) {
    if (path.empty()) return false;
    FILE *fp = fopen(path.c_str(), "re");
    if (fp == nullptr) return false;
    int proj = 0, id = -1;
    int n = fscanf(fp, "vtqipc proj=%d id=%d", &proj, &id);
    fclose(fp);
    if (n != 2 || proj < 1 || proj > 255 || id < 0) return false;
    rec.proj = proj;
    rec.id = id;
    return true;
}

// Tries the project numbers 1 to 255 on one key file until make succeeds; ftok uses just the low 8
// bits of the number, and 0 is not portable. make must answer an id, or a negative value with
// errno set. On failure the key file is removed, and after a failed make errno is kept for the
// caller.
int make_keyed(const std::string &path, const std::function<int(key_t)> &make, int *id, int *proj) {
    for (int p = 1; p <= 255; ++p) {
        key_t key = ftok(path.c_str(), p);
        if (key == -1) {
            unlink(path.c_str());
            return VTQIPC_ERR_KEYFILE;
        }
        int made = make(key);
        if (made >= 0) {
            *id = made;
            *proj = p;
            return 0;
        }
        // EEXIST means the key is taken by something else, so the next number is tried. Other
        // errors would not go away with another key and end the search.
        if (errno != EEXIST) {
            int e = errno;
            unlink(path.c_str());
            errno = e;
            return VTQIPC_ERR_SYSTEM;
        }
    }
    unlink(path.c_str());
    errno = EEXIST;
    return VTQIPC_ERR_SYSTEM;
}

// Brings limits into the ranges that plan and body_valid rely on: 5000 servers become 4096, and an
// event capacity of 500 becomes 512. Null answers the defaults as they are, without rounding, so
// the default event capacity must itself be a power of two.
vtqipc_limits normalise(const vtqipc_limits *in) {
    vtqipc_limits d;
    vtqipc_default_limits(&d);
    if (in == nullptr) return d;
    vtqipc_limits l = *in;
    auto fix = [](int &v, int def, int max) {
        if (v <= 0) v = def;
        if (v > max) v = max;
    };
    fix(l.server, d.server, 4096);
    fix(l.hbr, d.hbr, 4096);
    // bmchbr and fstr may be 0, meaning no such entries, so here only a negative value falls back
    // to the default. For the other limits 0 does so as well.
    if (l.bmchbr < 0) l.bmchbr = d.bmchbr;
    if (l.bmchbr > 4096) l.bmchbr = 4096;
    fix(l.npr, d.npr, 4096);
    if (l.fstr < 0) l.fstr = d.fstr;
    if (l.fstr > 4096) l.fstr = 4096;
    fix(l.resource, d.resource, 65536);
    fix(l.group, d.group, 65536);
    fix(l.monitor, d.monitor, 65536);
    fix(l.event, d.event, 1 << 20);
    l.event = round_pow2(l.event);
    return l;
}

// Maps the table into this process, or answers 0 at once when it is mapped already. The exclusive
// lock keeps two threads from both mapping it. A segment that is missing, unfinished or does not
// match the key file gets the absent code.
int attach(Kind k) {
    const TableDesc &d = desc(k);
    Attachment &a = attachment(k);
    std::unique_lock<std::shared_mutex> lk(a.m);
    if (a.base != nullptr) return 0;
    std::string path = key_path(d.keyfile);
    if (path.empty()) return d.codes.ftok;
    struct stat kst;
    if (stat(path.c_str(), &kst) != 0) return d.codes.absent;
    KeyRecord rec;
    if (!read_key(path, rec)) return d.codes.absent;
    key_t key = ftok(path.c_str(), rec.proj);
    if (key == -1) return d.codes.ftok;
    int id = shmget(key, 0, 0);
    if (id < 0) return errno == ENOENT ? d.codes.absent : d.codes.shmat;
    if (id != rec.id) return d.codes.absent;  // another tree's segment under the same key
    struct shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) != 0) return d.codes.shmat;
    void *p = shmat(id, nullptr, 0);
    if (p == reinterpret_cast<void *>(-1)) return d.codes.shmat;
    char *base = static_cast<char *>(p);
    Head *h = head(base);
    // The order of the tests matters: the real segment size comes first so that the head can be
    // read, then the magic number, and h->size is held against the real size before undo_valid and
    // body_valid rely on it. The acquire load pairs with the release store in create_segment, so a
    // set magic number means the rest of the head is visible.
    bool ok = ds.shm_segsz >= sizeof(Head) &&
              __atomic_load_n(&h->magic, __ATOMIC_ACQUIRE) == kMagic && h->version == kLayoutVersion &&
              h->kind == static_cast<uint32_t>(k) && h->size <= ds.shm_segsz && h->keydev == kst.st_dev &&
              h->keyino == kst.st_ino && undo_valid(h) && body_valid(k, base, h->size);
    if (!ok) {
        shmdt(p);
        return d.codes.absent;
    }
    a.base = base;
    return 0;
}

// Attachments are not counted: one detach ends the mapping for the whole process, however often
// attach was called. The exclusive lock waits until no thread holds the slot's shared lock.
int detach(Kind k) {
    Attachment &a = attachment(k);
    std::unique_lock<std::shared_mutex> lk(a.m);
    if (a.base == nullptr) return 0;
    shmdt(a.base);
    a.base = nullptr;
    return 0;
}

// Callers usually ask twice: with a null buf to learn the size, then with a buffer of that size. A
// negative *len is caught before the cast, which would turn it into a huge capacity.
int dump(Kind k, void *buf, int *len) {
    const Codes &c = desc(k).codes;
    if (len == nullptr) return c.invalid;
    return with_table(k, [&](char *base) -> int {
        uint32_t size = head(base)->size;
        if (buf == nullptr) {
            *len = static_cast<int>(size);
            return 0;
        }
        if (*len < 0 || static_cast<uint32_t>(*len) < size) {
            *len = static_cast<int>(size);
            return c.notenough;
        }
        memcpy(buf, base, size);
        *len = static_cast<int>(size);
        return 0;
    });
}

bool segment_exists(Kind k) {
    std::string path = key_path(desc(k).keyfile);
    return !path.empty() && find_segment(k, path, nullptr) >= 0;
}

// Expects limits already passed through normalise; an event capacity that is not a power of two
// would give a segment that attach refuses. The order is placeholder key file, free key, contents,
// real id in the key file, magic number. A failure once the segment exists removes both it and the
// key file.
int create_segment(Kind k, const vtqipc_limits &limits) {
    if (vtq::install_dir().empty()) return VTQIPC_ERR_INSTALL;
    if (!make_ipc_dir()) return VTQIPC_ERR_KEYFILE;
    std::string path = key_path(desc(k).keyfile);
    if (find_segment(k, path, nullptr) >= 0) return VTQIPC_ERR_EXIST;
    // A placeholder key file first: its inode is part of every key tried.
    KeyRecord rec;
    rec.proj = 1;
    rec.id = 0;
    if (!write_key(path, rec)) return VTQIPC_ERR_KEYFILE;
    struct stat kst;
    if (stat(path.c_str(), &kst) != 0) return VTQIPC_ERR_KEYFILE;

    Plan p = plan(k, limits);
    int id = -1;
    // IPC_EXCL makes shmget fail with EEXIST instead of handing back a foreign segment, and that
    // error sends make_keyed on to the next number.
    int rc = make_keyed(
        path, [&](key_t key) { return shmget(key, p.size, IPC_CREAT | IPC_EXCL | 0600); }, &id, &rec.proj);
    if (rc != 0) return rc;
    void *mem = shmat(id, nullptr, 0);
    if (mem == reinterpret_cast<void *>(-1)) {
        int e = errno;
        shmctl(id, IPC_RMID, nullptr);
        unlink(path.c_str());
        errno = e;
        return VTQIPC_ERR_SYSTEM;
    }
    char *base = static_cast<char *>(mem);
    memset(base, 0, p.size);
    Head *h = head(base);
    h->version = kLayoutVersion;
    h->kind = k;
    h->size = static_cast<uint32_t>(p.size);
    h->keydev = kst.st_dev;
    h->keyino = kst.st_ino;
    h->limits = limits;
    h->undo_off = p.undo_off;
    h->undo_size = p.undo_size;
    init_mutex(&h->lock.m);
    init_body(k, base, p);
    rec.id = id;
    bool ok = write_key(path, rec);
    // Stored last and with release order, so a process that sees the magic number also sees the
    // filled head and body. Until then attach answers absent.
    if (ok) __atomic_store_n(&h->magic, kMagic, __ATOMIC_RELEASE);
    // The creator gives up its own mapping and leaves the attachment slot alone; the segment lives
    // on, and attach is still needed before the table can be used.
    shmdt(mem);
    if (!ok) {
        shmctl(id, IPC_RMID, nullptr);
        unlink(path.c_str());
        return VTQIPC_ERR_KEYFILE;
    }
    return 0;
}

// The answer stays NOTFOUND when the key file leads to no segment, or when the head names another
// key file or kind. IPC_RMID only marks the segment: it disappears once the last process has
// detached.
int remove_segment(Kind k) {
    std::string path = key_path(desc(k).keyfile);
    if (path.empty()) return VTQIPC_ERR_INSTALL;
    int id = find_segment(k, path, nullptr);
    int rc = VTQIPC_ERR_NOTFOUND;
    if (id >= 0) {
        // Only a segment this tree's key file made (checked through its head).
        void *mem = shmat(id, nullptr, SHM_RDONLY);
        struct stat kst;
        bool mine = false;
        if (mem != reinterpret_cast<void *>(-1)) {
            const Head *h = static_cast<const Head *>(mem);
            mine = stat(path.c_str(), &kst) == 0 && h->keydev == kst.st_dev && h->keyino == kst.st_ino &&
                   h->kind == static_cast<uint32_t>(k);
            shmdt(mem);
        }
        if (mine) rc = shmctl(id, IPC_RMID, nullptr) == 0 ? 0 : VTQIPC_ERR_SYSTEM;
    }
    // Done even when no segment was found, so that a leftover or placeholder key file does not
    // stay behind.
    unlink(path.c_str());
    return rc;
}

}  // namespace vtqipc
