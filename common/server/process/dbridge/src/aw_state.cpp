// Log bridge: the state machine, the event ring and thread, the state file
// and the talk between the servers' bridges.
#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "aw_bridge.h"
#include "aw_thread.h"
#include "vtqapicl.h"
#include "vtqapisv.h"

// Rows are events and columns are the current state; the entry is the state that aw_event_action()
// sends to the servers, and -1 means the event is ignored in that state. The second row, for
// example, turns monitoring into recording, and collecting while monitoring into collecting while
// recording. The order of rows and columns must follow the numeric values of the constants.
const AW_STATE_MAP state_map[AW_EVENT_NUM][AW_STATE_NUM] = {
    {-1, -1, -1, -1, -1},
    {-1, AW_STATE_RECORDING, AW_STATE_RECORDING, AW_STATE_COLLECTING_AND_REC, AW_STATE_COLLECTING_AND_REC},
    {-1, -1, AW_STATE_COLLECTING_AND_MON, -1, -1},
    {-1, -1, -1, AW_STATE_MONITORING, AW_STATE_RECORDING},
};

// Indexed by talk code: the least request size, then the exact reply size for one server, both in
// bytes. aw_talk() copies and allocates by these numbers and aw_alloc_apicl_allsrv() sizes its
// reply slots from them, so they must agree with the talk records.
const AW_TALK_PARAM aw_talk_params[AW_TALKCTL_NUM] = {
    {12, 0}, {8, 4}, {8, 24}, {8, 4}, {8, 4}, {8, 4},
};

// Indexed by API code: the least request size and the handler. A null handler makes
// aw_api_callback() refuse the code. The minimum for aw_talk is 0 because it checks the size
// itself, by talk code.
const AW_API_CALLBACK aw_api_callbacks[AW_API_CALLBACK_NUM] = {
    {0, aw_talk}, {0, nullptr}, {0, nullptr}, {0, nullptr}, {0, nullptr}, {0, nullptr},
    {0, nullptr}, {0, nullptr}, {0, nullptr}, {0, nullptr}, {0, nullptr}, {0, aw_api_enum_srv},
};

namespace {

// Serialises state changes; never taken by the collect thread.
std::mutex g_change;

// Holds the global mutex for a scope, but lets aw_set_state() give it up early and take it again.
// The held flag keeps the destructor from unlocking a second time after an explicit unlock().
struct GlobalLock {
    bool held = false;
    GlobalLock() { lock(); }
    ~GlobalLock() {
        if (held) unlock();
    }
    void lock() {
        if (aw_thread_global_mutex_lock() != 0) AW_LOG(AW_LOG_ERR, "aw_thread_global_mutex_lock() failed.");
        held = true;
    }
    void unlock() {
        held = false;
        if (aw_thread_global_mutex_unlock() != 0) AW_LOG(AW_LOG_ERR, "aw_thread_global_mutex_unlock() failed.");
    }
};

// The nullptr ends the list of path parts; a non-zero result means that out must not be used.
int workdir_path(char *out, int size) { return aw_join_path(out, size, gContext.inspath, "work", "dbridge", nullptr); }

}  // namespace

extern "C" {

// Combines two servers' states into the one that covers both. Recording (2) and collecting while
// monitoring (3) give 4, collecting while recording; otherwise the higher number wins. The table
// is symmetric, so the order in which servers answer makes no difference.
int aw_merge_state(int merged, int answer) {
    static const int table[AW_STATE_NUM][AW_STATE_NUM] = {
        {0, 1, 2, 3, 4}, {1, 1, 2, 3, 4}, {2, 2, 2, 4, 4}, {3, 3, 4, 3, 4}, {4, 4, 4, 4, 4},
    };
    // A value outside the table leaves the merged state as it was, so an unknown state from
    // another server cannot index past the array.
    if (answer < 0 || answer >= AW_STATE_NUM || merged < 0 || merged >= AW_STATE_NUM) return merged;
    return table[answer][merged];
}

// ---- directories -------------------------------------------------------------------
int aw_create_recdir(void) {
    char path[AW_PATH_SIZE];
    int r = aw_create_recdir_path(path, sizeof path);
    if (r != 0) return r;
    r = aw_mkdir_wrap(path);
    if (r == 0) AW_LOG(AW_LOG_INFO, "recdir created: %s", path);
    return r;
}

int aw_remove_recdir(void) {
    char path[AW_PATH_SIZE];
    int r = aw_create_recdir_path(path, sizeof path);
    if (r != 0) return r;
    r = aw_rmdir_wrap(path);
    if (r == 0) AW_LOG(AW_LOG_INFO, "recdir removed: %s", path);
    return r;
}

// Hands the finished recording over to collection. aw_set_state() calls it before starting the
// collect thread, so that the thread does not begin while the files still lie under the old name.
int aw_rename_recdir_to_collectdir(void) {
    char src[AW_PATH_SIZE], dst[AW_PATH_SIZE];
    int r = aw_create_recdir_path(src, sizeof src);
    // The second path is built only if the first succeeded, so r holds the first error and neither
    // buffer is used half filled.
    if (r == 0) r = aw_create_collectdir_path(dst, sizeof dst);
    if (r != 0) return r;
    r = aw_mvdir_wrap(src, dst);
    if (r == 0) {
        AW_LOG(AW_LOG_INFO, "recdir renamed to collectdir:");
        AW_LOG(AW_LOG_INFO, "  src: %s", src);
        AW_LOG(AW_LOG_INFO, "  dst: %s", dst);
    }
    return r;
}

int aw_remove_collectdir(void) {
    char path[AW_PATH_SIZE];
    int r = aw_create_collectdir_path(path, sizeof path);
    if (r != 0) return r;
    r = aw_rmdir_wrap(path);
    if (r == 0) {
        AW_LOG(AW_LOG_INFO, "collectdir removed: %s", path);
        // The stored path is emptied only once the removal has succeeded; after a failure it keeps
        // its old value.
        gContext.mergedir[0] = '\0';
    }
    return r;
}

int aw_create_mergedir(void) {
    char path[AW_PATH_SIZE];
    int r = aw_create_mergedir_path(path, sizeof path);
    if (r != 0) {
        AW_LOG(AW_LOG_ERR, "aw_create_mergedir_path() failed(%d).", r);
        return r;
    }
    r = aw_mkdir_wrap(path);
    if (r != 0) {
        AW_LOG(AW_LOG_ERR, "aw_mkdir_wrap(%s) failed(%d).", path, r);
        return r;
    }
    // Stored last, so that gContext.mergedir does not name a directory whose creation failed.
    snprintf(gContext.mergedir, sizeof gContext.mergedir, "%s", path);
    AW_LOG(AW_LOG_INFO, "mergedir created: %s", path);
    return 0;
}

// ---- state file ------------------------------------------------------------------------
int aw_open_state_file(void) {
    AWL_CONTEXT_DATA *d = gContext.internal_data;
    if (d == nullptr) {
        AW_LOG(AW_LOG_ERR, "internal_data is NULL.");
        return AW_ERR_OTHER;
    }
    if (gContext.state_map != nullptr) {
        AW_LOG(AW_LOG_ERR, "state_map already initialized.");
        return AW_ERR_OTHER;
    }
    char dir[AW_PATH_SIZE], path[AW_PATH_SIZE];
    if (workdir_path(dir, sizeof dir) != 0) {
        AW_LOG(AW_LOG_ERR, "snprintf() failed.");
        return AW_ERR_OTHER;
    }
    if (aw_join_path(path, sizeof path, dir, "state.dat", nullptr) != 0) {
        AW_LOG(AW_LOG_ERR, "state file path too long.");
        return AW_ERR_OTHER;
    }
    int r = aw_mkdir_wrap(dir);
    if (r != 0) return r;
    // Without O_TRUNC a state left by an earlier run is kept. O_NOFOLLOW makes the open fail if
    // state.dat is a symbolic link, and the mode limits a new file to its owner.
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        AW_LOG(AW_LOG_ERR, "open(%s) failed (errno=%d)", path, errno);
        return AW_ERR_OTHER;
    }
    // Gives a new file its full length, since touching a mapped page that lies wholly beyond the
    // end of the file raises SIGBUS. The added bytes read as 0; a file that already has this size
    // is unchanged.
    if (ftruncate(fd, sizeof(int)) != 0) {
        AW_LOG(AW_LOG_ERR, "ftruncate(%s) failed (errno=%d)", path, errno);
        close(fd);
        return AW_ERR_OTHER;
    }
    // MAP_SHARED is what carries writes to the word into the file; a private mapping would lose
    // them.
    void *m = mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED) {
        AW_LOG(AW_LOG_ERR, "mmap(%s) failed (errno=%d)", path, errno);
        close(fd);
        return AW_ERR_OTHER;
    }
    d->state_file.fd = fd;
    d->state_file.pmap = static_cast<int *>(m);
    // Must be set before the repair below, because aw_set_state() returns an error while state_map
    // is null.
    gContext.state_map = d->state_file.pmap;
    int st = *gContext.state_map;
    if (st < 0 || st >= AW_STATE_NUM) {
        AW_LOG(AW_LOG_WARN, "state file(%s) has invalid state(%d).", path, st);
        // an unknown word: start over from the initial state
        *gContext.state_map = AW_STATE_MONITORING;
        // The word was first set to MONITORING so that this call sees a real change. With
        // INITIALIZING already in place aw_set_state() would return early and skip removing the
        // old directories and flushing the file.
        int sr = aw_set_state(AW_STATE_INITIALIZING);
        if (sr != 0) AW_LOG(AW_LOG_WARN, "aw_set_state() failed(%d).", sr);
    }
    AW_LOG(AW_LOG_INFO, "state file(%s/%s) opened. (state: %d)", dir, "state.dat", *gContext.state_map);
    return 0;
}

// state_map and pmap point to the same mapping, so it is unmapped once and both are cleared. With
// the pointers null and fd at -1, a second call does nothing.
int aw_close_state_file(void) {
    AWL_CONTEXT_DATA *d = gContext.internal_data;
    if (gContext.state_map != nullptr) munmap(gContext.state_map, sizeof(int));
    gContext.state_map = nullptr;
    if (d != nullptr) {
        d->state_file.pmap = nullptr;
        if (d->state_file.fd >= 0) close(d->state_file.fd);
        d->state_file.fd = -1;
    }
    return 0;
}

int aw_flush_state_file(void) {
    if (gContext.state_map == nullptr) {
        AW_LOG(AW_LOG_ERR, "state_map is NULL.");
        return AW_ERR_OTHER;
    }
    // MS_SYNC waits until the word has been written out, so a state reported as flushed does not
    // depend on a later write-back.
    if (msync(gContext.state_map, sizeof(int), MS_SYNC) != 0) {
        AW_LOG(AW_LOG_ERR, "msync() failed (errno=%d)", errno);
        return AW_ERR_OTHER;
    }
    return 0;
}

// ---- state, rectime, leader ---------------------------------------------------------
int aw_set_state(int state) {
    if (gContext.state_map == nullptr) {
        AW_LOG(AW_LOG_ERR, "state_map is NULL.");
        return AW_ERR_OTHER;
    }
    // Declared before the global lock and so released after it. It also covers the gap in which
    // the global lock is dropped, which keeps the value of old valid to the end.
    std::lock_guard<std::mutex> change(g_change);
    GlobalLock g;
    int old = *gContext.state_map;
    // Repeating the current state has no side effects. A further event during recording, whose
    // target is again RECORDING, therefore does not restart rectime or push back the timeout.
    if (state == old) {
        AW_LOG(AW_LOG_DETAIL, "state not changed(%d).", state);
        return 0;
    }
    AW_THREAD_T *ch = gContext.collect_thread_handle;
    // The comparison relies on the numeric order of the states: those up to RECORDING have no
    // collection under way, those from COLLECTING_AND_MON on do.
    if (state <= AW_STATE_RECORDING) {
        if (ch != nullptr && aw_thread_stat(ch) == AW_THREAD_START) {
            // The collect thread takes g_m, and its talk to this bridge is
            // served on another thread that takes it: join it unlocked. No
            // other change can come in between (g_change).
            g.unlock();
            int r = aw_thread_stop(ch);
            if (r != 0) AW_LOG(AW_LOG_ERR, "aw_thread_stop(collect) failed(ret:%d).", r);
            g.lock();
        } else {
            AW_LOG(AW_LOG_DETAIL, "collect_thread not running.");
        }
    }
    // Start of the recording period in milliseconds, with 0 for states that do not record. Going
    // from COLLECTING_AND_REC to RECORDING sets it anew, so the message timeout then runs its full
    // length from that moment.
    gContext.rectime = (state == AW_STATE_RECORDING || state == AW_STATE_COLLECTING_AND_REC) ? aw_abstime() : 0;
    int r;
    if (state == AW_STATE_RECORDING || state == AW_STATE_COLLECTING_AND_REC) {
        if ((r = aw_create_recdir()) != 0) AW_LOG(AW_LOG_ERR, "aw_create_recdir() failed(ret:%d)", r);
    }
    // Only a change straight out of RECORDING has a recording to hand over. When aw_sync_state()
    // moves a starting server into this state from INITIALIZING, nothing is renamed.
    if (state == AW_STATE_COLLECTING_AND_MON && old == AW_STATE_RECORDING) {
        if ((r = aw_rename_recdir_to_collectdir()) != 0)
            AW_LOG(AW_LOG_ERR, "aw_rename_recdir_to_collectdir() failed(ret:%d)", r);
    }
    if (state >= AW_STATE_COLLECTING_AND_MON) {
        // Normal when COLLECTING_AND_MON turns into COLLECTING_AND_REC: the running collection
        // goes on and just the recording side is added.
        if (ch != nullptr && aw_thread_stat(ch) == AW_THREAD_START) {
            AW_LOG(AW_LOG_WARN, "collect_thread already running.");
        } else if ((r = ch == nullptr ? 1 : aw_thread_start(ch, aw_collect_thread, nullptr)) != 0) {
            AW_LOG(AW_LOG_ERR, "aw_thread_start(collect) failed(ret:%d).", r);
            return AW_ERR_OTHER;
        }
    }
    if (state == AW_STATE_INITIALIZING) {
        if ((r = aw_remove_recdir()) != 0) AW_LOG(AW_LOG_ERR, "aw_remove_recdir() failed(ret:%d)", r);
    }
    // These are the changes that end a collection, plus the full reset. Leaving COLLECTING_AND_REC
    // for RECORDING deletes the collect directory but keeps the recording directory, which is
    // still in use. The collect thread has been told to stop further up, before its directory
    // goes.
    if (state == AW_STATE_INITIALIZING || (state == AW_STATE_MONITORING && old == AW_STATE_COLLECTING_AND_MON) ||
        (state == AW_STATE_RECORDING && old == AW_STATE_COLLECTING_AND_REC)) {
        if ((r = aw_remove_collectdir()) != 0) AW_LOG(AW_LOG_ERR, "aw_remove_collectdir() failed(ret:%d)", r);
    }
    *gContext.state_map = state;
    // A failed flush is logged and the change stands: the readers here use the mapped word, which
    // already holds the new state.
    if ((r = aw_flush_state_file()) != 0) AW_LOG(AW_LOG_ERR, "aw_flush_state_file() failed(%d).", r);
    AW_LOG(AW_LOG_INFO, "state changed to %d(rectime:%llu).", state, (unsigned long long)gContext.rectime);
    // Released before the push, which takes the event mutex. The event thread takes the global
    // mutex while holding the event mutex, so keeping this one here would reverse the order and
    // could deadlock.
    g.unlock();
    // In the old states named here the event thread waits without a deadline. The pushed event
    // wakes it so that it reads the new rectime and sets a timeout; without it the recording could
    // run on unnoticed.
    if (state == AW_STATE_RECORDING && (old == AW_STATE_MONITORING || old == AW_STATE_COLLECTING_AND_REC)) {
        r = aw_push_event(AW_EVENT_NOP);
        if (r != 0) AW_LOG(AW_LOG_WARN, "aw_push_event(AW_EVENT_NOP) failed(ret:%d).", r);
    }
    return 0;
}

int aw_get_state(int *state) {
    if (gContext.state_map == nullptr || state == nullptr) {
        AW_LOG(AW_LOG_ERR, "state_map is NULL.");
        return AW_ERR_OTHER;
    }
    GlobalLock g;
    *state = *gContext.state_map;
    return 0;
}

// Reads both values under one lock, so they belong to the same change. Two separate calls could
// pair an old state with a new rectime, and the event thread would work out a wrong deadline.
int aw_get_state_and_rectime(int *state, uint64_t *rectime) {
    if (gContext.state_map == nullptr || state == nullptr || rectime == nullptr) {
        AW_LOG(AW_LOG_ERR, "state_map is NULL.");
        return AW_ERR_OTHER;
    }
    GlobalLock g;
    *state = *gContext.state_map;
    *rectime = gContext.rectime;
    return 0;
}

// Besides marking a start, this is how aw_allsrv_get_msgto_remain() moves the local deadline. The
// value 0 is reserved for "not set".
int aw_set_rectime(uint64_t ms) {
    GlobalLock g;
    gContext.rectime = ms;
    return 0;
}

int aw_get_rectime(uint64_t *ms) {
    if (ms == nullptr) return AW_ERR_OTHER;
    GlobalLock g;
    *ms = gContext.rectime;
    return 0;
}

int aw_update_rectime(void) { return aw_set_rectime(aw_abstime()); }

// Gives the milliseconds left until the message timeout. With a msgtimeout of 60, a rectime of
// 100000 and a current time of 130000, the expiry is 160000 and 30000 remain.
int aw_get_msgto_remain(uint64_t *ms) {
    if (ms == nullptr) return AW_ERR_OTHER;
    uint64_t rt = 0;
    aw_get_rectime(&rt);
    // A server that is not recording answers 0 with success, so it does not prolong the wait of
    // the others.
    if (rt == 0) {
        AW_LOG(AW_LOG_WARN, "msgto remain: 0 (rectime not set)");
        *ms = 0;
        return 0;
    }
    // The cast comes before the multiplication, so the product is formed in 64 bits and cannot
    // overflow an int.
    uint64_t expiry = rt + static_cast<uint64_t>(gContext.msgtimeout) * 1000;
    uint64_t now = aw_abstime();
    *ms = now < expiry ? expiry - now : 0;
    AW_LOG(AW_LOG_DETAIL, "msgto remain: %llu", (unsigned long long)*ms);
    return 0;
}

// The value is a position in the server list; aw_exec_apicl_allsrv() sets it to the first server
// that answered.
int aw_set_leaderpri(int priority) {
    GlobalLock g;
    gContext.leaderpri = priority;
    return 0;
}

int aw_get_leaderpri(int *priority) {
    if (priority == nullptr) {
        AW_LOG(AW_LOG_ERR, "pleaderpri is NULL.");
        return AW_ERR_OTHER;
    }
    GlobalLock g;
    *priority = gContext.leaderpri;
    return 0;
}

// ---- event ring and thread -----------------------------------------------------------
int aw_push_event_nolock(int event) {
    AW_EVENT_VECQUE &q = gContext.event_queue;
    // One slot stays empty, since head equal to tail means an empty ring. With a size of 4, head 0
    // and tail 3, (3 + 1) % 4 is 0, so the ring is full with three events. The new event is
    // refused and no older one is overwritten.
    if ((q.tail + 1) % AW_EVENT_QUEUE_SIZE == q.head) {
        AW_LOG(AW_LOG_ERR, "event queue full.");
        return AW_ERR_OTHER;
    }
    q.events[q.tail] = event;
    q.tail = (q.tail + 1) % AW_EVENT_QUEUE_SIZE;
    AW_LOG(AW_LOG_INFO, "event pushed(%d).", event);
    // If the signal fails, the error is returned although the event is already in the ring, where
    // the next pass of the event thread finds it.
    int r = aw_thread_cond_signal(gContext.event_thread_handle);
    if (r != 0) {
        AW_LOG(AW_LOG_ERR, "aw_thread_cond_signal(event) failed(ret:%d)", r);
        return AW_ERR_OTHER;
    }
    return 0;
}

// Takes the event mutex itself, so code that already holds it must use the nolock form.
int aw_push_event(int event) {
    AW_THREAD_T *h = gContext.event_thread_handle;
    if (h == nullptr) {
        AW_LOG(AW_LOG_ERR, "event_thread_handle is NULL.");
        return AW_ERR_OTHER;
    }
    if (aw_thread_mutex_lock(h) != 0) return AW_ERR_OTHER;
    int r = aw_push_event_nolock(event);
    aw_thread_mutex_unlock(h);
    return r;
}

// Runs in two phases: first it agrees on a state with the other servers, then it loops over the
// ring and the recording timeout. The event mutex is held throughout except during waits and
// talks. The return value is 0 after a stop request, otherwise the error that ended the thread.
void *aw_event_thread(void *arg) {
    (void)arg;
    AW_LOG(AW_LOG_INFO, "thread enter.");
    AW_THREAD_T *h = gContext.event_thread_handle;
    uint64_t timeout = static_cast<uint64_t>(gContext.msgtimeout) * 1000;
    intptr_t result = 0;
    if (gContext.internal_data == nullptr || h == nullptr) {
        AW_LOG(AW_LOG_ERR, "internal_data is NULL.");
        return reinterpret_cast<void *>(static_cast<intptr_t>(AW_ERR_OTHER));
    }
    // start-up synchronisation; the mutex is released while it talks
    aw_thread_mutex_lock(h);
    AW_LOG(AW_LOG_INFO, "aw_sync_state() start");
    bool stopped = false;
    for (int retry = 0;;) {
        // The mutex has to be free here: aw_sync_state() may change the state to RECORDING, and
        // aw_set_state() then pushes an event from this same thread, which takes the mutex.
        aw_thread_mutex_unlock(h);
        int r = aw_sync_state();
        if (r == 0) {
            AW_LOG(AW_LOG_DETAIL, "aw_sync_state() succeeded");
            aw_thread_mutex_lock(h);
            break;
        }
        if (r != AW_ERR_AGAIN) {
            AW_LOG(AW_LOG_ERR, "aw_sync_state() failed(ret:%d)", r);
            result = r;
            aw_thread_mutex_lock(h);
            break;
        }
        // The first attempt is followed by up to ten retries, so the eleventh failure ends the
        // loop. The result stays 0: a server that reaches no other one carries on alone with its
        // own state.
        if (retry >= 10) {
            AW_LOG(AW_LOG_WARN, "aw_sync_state() retry over");
            aw_thread_mutex_lock(h);
            break;
        }
        ++retry;
        AW_LOG(AW_LOG_INFO, "aw_sync_state() wait retry(%d/%d)", retry, 10);
        aw_thread_mutex_lock(h);
        bool again = false;
        while (!again) {
            // Checked before each wait, so a stop requested while aw_sync_state() was talking ends
            // the thread without another second's delay.
            if (aw_thread_stat(h) == AW_THREAD_STOP) {
                AW_LOG(AW_LOG_DETAIL, "detect stop event during sync_state");
                stopped = true;
                break;
            }
            // The wait takes an absolute time, hence the current time plus 1000 ms.
            int w = aw_thread_cond_wait(h, aw_abstime() + 1000);
            if (w == AW_THREAD_TIMEOUT) {
                AW_LOG(AW_LOG_DETAIL, "aw_thread_cond_wait(event) timeout");
                again = true;
            } else if (w != 0) {
                AW_LOG(AW_LOG_ERR, "aw_thread_cond_wait(event) failed(ret:%d)", w);
                result = AW_ERR_OTHER;
                break;
            } else {
                AW_LOG(AW_LOG_DETAIL, "aw_thread_cond_wait(event) signaled");
                // events pushed meanwhile stay in the ring; only a stop ends the wait early
                if (aw_thread_stat(h) == AW_THREAD_STOP) continue;
                // A signal without a stop request also ends this wait, so the next attempt follows
                // at once and counts as one of the ten.
                again = true;
            }
        }
        if (stopped || result != 0) break;
    }
    if (!stopped && result == 0) {
        int st = 0;
        int r = aw_get_state(&st);
        if (r != 0) {
            AW_LOG(AW_LOG_ERR, "aw_get_state() failed(ret:%d)", r);
            result = r;
        } else if (st == AW_STATE_INITIALIZING && (r = aw_set_state(AW_STATE_MONITORING)) != 0) {
            AW_LOG(AW_LOG_ERR, "aw_set_state(MONITORING) failed(ret:%d)", r);
            result = r;
        }
    }
    AW_EVENT_VECQUE &q = gContext.event_queue;
    while (!stopped && result == 0) {
        // Tested before the ring, so a stop takes effect even when events are waiting; those are
        // not carried out.
        if (aw_thread_stat(h) == AW_THREAD_STOP) {
            AW_LOG(AW_LOG_INFO, "detect stop event");
            break;
        }
        if (q.head != q.tail) {
            // The event is copied and its slot released while the mutex is held, because other
            // threads may push as soon as it is unlocked.
            int ev = q.events[q.head];
            q.head = (q.head + 1) % AW_EVENT_QUEUE_SIZE;
            // The action sends the new state to the listed servers and waits for their answers.
            // This bridge can be among them, and its own aw_set_state() may push an event on a
            // serving thread; holding the mutex here would block that thread and with it the
            // answer.
            aw_thread_mutex_unlock(h);
            int r = aw_event_action(ev);
            if (r != 0) AW_LOG(AW_LOG_ERR, "aw_event_action(%d) failed(ret:%d)", ev, r);
            aw_thread_mutex_lock(h);
            continue;
        }
        int st = 0;
        uint64_t rt = 0;
        // Read afresh on each pass, since both values can change while the mutex is released.
        int r = aw_get_state_and_rectime(&st, &rt);
        if (r != 0) {
            AW_LOG(AW_LOG_WARN, "aw_get_state_and_rectime() failed(ret:%d)", r);
            result = r;
            break;
        }
        uint64_t deadline = AW_THREAD_INFINITE;
        if (st == AW_STATE_RECORDING) {
            uint64_t now = aw_abstime();
            // The first test keeps the unsigned subtraction from wrapping when rectime lies in the
            // future. That happens when another server reports more time than the local timeout:
            // with 90000 ms left against a timeout of 60000, rectime becomes now plus 30000.
            if (rt <= now && now - rt >= timeout) {
                r = aw_push_event_nolock(AW_EVENT_MSGTIMEOUT);
                if (r != 0) {
                    AW_LOG(AW_LOG_ERR, "aw_push_event_nolock(AW_EVENT_MSGTIMEOUT) failed(ret:%d)", r);
                    result = r;
                    break;
                }
                // The next pass takes the event from the ring like any other, which is where the
                // mutex is released for the action.
                continue;
            }
            // An absolute time, as the wait expects. Moving rectime therefore moves the deadline
            // on the next pass.
            deadline = rt + timeout;
            AW_LOG(AW_LOG_DETAIL, "set waittime(%llu ms)", (unsigned long long)(deadline > now ? deadline - now : 0));
        } else {
            AW_LOG(AW_LOG_DETAIL, "set waittime(INFINITE)");
        }
        int w = aw_thread_cond_wait(h, deadline);
        // Nothing is done here on a timeout; the next pass finds the period expired and pushes the
        // event.
        if (w == AW_THREAD_TIMEOUT) {
            AW_LOG(AW_LOG_DETAIL, "aw_thread_cond_wait(event) timeout");
        } else if (w != 0) {
            AW_LOG(AW_LOG_ERR, "aw_thread_cond_wait(event) failed(ret:%d)", w);
            result = AW_ERR_OTHER;
        } else {
            AW_LOG(AW_LOG_DETAIL, "aw_thread_cond_wait(event) signaled");
        }
    }
    aw_thread_mutex_unlock(h);
    AW_LOG(AW_LOG_INFO, "thread leave(%d).", static_cast<int>(result));
    return reinterpret_cast<void *>(result);
}

// Turns an event into a new state for the whole group. It does not set the local state itself:
// this bridge changes through the same SET_STATE request as the other listed servers. It must be
// called without the event mutex.
int aw_event_action(int event) {
    if (event < 0 || event >= AW_EVENT_NUM) {
        AW_LOG(AW_LOG_ERR, "invalid event(%d).", event);
        return AW_ERR_OTHER;
    }
    AW_LOG(AW_LOG_INFO, "event action start(event:%d).", event);
    int st = 0;
    int r = aw_get_state(&st);
    if (r != 0) {
        AW_LOG(AW_LOG_ERR, "aw_get_state() failed(%d).", r);
        return r;
    }
    if (st < 0 || st >= AW_STATE_NUM) {
        AW_LOG(AW_LOG_ERR, "invalid state(%d).", st);
        return AW_ERR_OTHER;
    }
    int target = state_map[event][st];
    if (target < 0) {
        AW_LOG(AW_LOG_INFO, "event action nothing(event:%d, state:%d).", event, st);
        return 0;
    }
    // Messages may have reached another server later than this one, so recording ends only when no
    // answering server has time left.
    if (event == AW_EVENT_MSGTIMEOUT) {
        r = aw_allsrv_get_msgto_remain();
        // Not an error: rectime has been moved, and the event thread computes a later deadline
        // from it on its next pass.
        if (r == AW_ERR_AGAIN) {
            AW_LOG(AW_LOG_DETAIL, "aw_allsrv_get_msgto_remain() again.");
            AW_LOG(AW_LOG_INFO, "event action wait(event:%d, state:%d).", event, st);
            return 0;
        }
        if (r != 0) {
            AW_LOG(AW_LOG_ERR, "aw_allsrv_get_msgto_remain() failed(%d).", r);
            return r;
        }
        AW_LOG(AW_LOG_DETAIL, "aw_allsrv_get_msgto_remain() succeeded.");
    }
    AW_APICL_ALLSRV_DATA data{};
    r = aw_alloc_apicl_allsrv(AW_TALKCTL_SET_STATE, &data);
    if (r != 0) {
        AW_LOG(AW_LOG_ERR, "aw_alloc_apicl_allsrv(SET_STATE) failed(%d).", r);
        return r;
    }
    // The state is filled in first and the record converted afterwards; in the other order it
    // would go out in host byte order.
    static_cast<_AW_TALKDAT_SET_STATE_IN *>(data.idata)->state = target;
    aw_hton_talk_idata(AW_TALKCTL_SET_STATE, data.idata);
    AW_LOG(AW_LOG_INFO, "aw_exec_apicl_allsrv(SET_STATE, state:%d)", target);
    r = aw_exec_apicl_allsrv(&data);
    // Zero means that the round was carried out, not that each server accepted the state; the
    // single outcomes are in resultlist.
    if (r != 0) {
        AW_LOG(AW_LOG_ERR, "aw_exec_apicl_allsrv(SET_STATE) failed(%d).", r);
    } else {
        AW_LOG(AW_LOG_INFO, "aw_exec_apicl_allsrv(SET_STATE) succeeded.");
        for (int i = 0; i < data.srvnum; ++i)
            AW_LOG(AW_LOG_INFO, "  srvname: %s, result: %#08x", data.srvnames[i], data.resultlist[i]);
        AW_LOG(AW_LOG_INFO, "event action complete(event:%d).", event);
    }
    aw_free_apicl_allsrv(&data);
    return r;
}

// Adopts the combined state of the other servers. It returns AW_ERR_AGAIN when none of them
// answered, which the event thread takes as a reason to retry, and 0 once a state has been set.
int aw_sync_state(void) {
    if (gContext.state_map == nullptr) return AW_ERR_OTHER;
    AW_APICL_ALLSRV_DATA data{};
    int r = aw_alloc_apicl_allsrv(AW_TALKCTL_GET_STATE, &data);
    if (r != 0) {
        AW_LOG(AW_LOG_ERR, "aw_alloc_apicl_allsrv(GET_STATE) failed(%d).", r);
        return r;
    }
    aw_hton_talk_idata(AW_TALKCTL_GET_STATE, data.idata);
    AW_LOG(AW_LOG_INFO, "aw_exec_apicl_allsrv(GET_STATE)");
    r = aw_exec_apicl_allsrv(&data);
    if (r != 0) {
        AW_LOG(AW_LOG_ERR, "aw_exec_apicl_allsrv(GET_STATE) failed(%d).", r);
        aw_free_apicl_allsrv(&data);
        return r;
    }
    int result = AW_ERR_AGAIN, merged = AW_STATE_INITIALIZING;
    auto *out = static_cast<AW_TALKDAT_GET_STATE_OUT *>(data.odatalist);
    for (int i = 0; i < data.srvnum; ++i) {
        if (data.resultlist[i] != 0) {
            AW_LOG(AW_LOG_WARN, "  srvname: %s, result: %#08x", data.srvnames[i], data.resultlist[i]);
            continue;
        }
        aw_ntoh_talk_odata(AW_TALKCTL_GET_STATE, &out[i]);
        // This server's own answer is left out: it is the state to be replaced, and counting it
        // would make a lone server look as if it had found a partner.
        if (aw_cmphostname_wrap(data.srvnames[i], gContext.selfname) == 0) {
            AW_LOG(AW_LOG_INFO, "  srvname: %s, result: %#08x, state: %d (self)", data.srvnames[i], 0, out[i].state);
            continue;
        }
        AW_LOG(AW_LOG_INFO, "  srvname: %s, result: %#08x, state: %d", data.srvnames[i], 0, out[i].state);
        // If one server answers 2 and another 3, merged goes from the initial state to 2 and then
        // to 4.
        merged = aw_merge_state(merged, out[i].state);
        result = 0;
    }
    aw_free_apicl_allsrv(&data);
    if (result == AW_ERR_AGAIN) {
        AW_LOG(AW_LOG_DETAIL, "no server state obtained.");
        return AW_ERR_AGAIN;
    }
    // Servers that are all still initializing have nothing to pass on, so the group starts out
    // monitoring.
    if (merged == AW_STATE_INITIALIZING) merged = AW_STATE_MONITORING;
    r = aw_set_state(merged);
    if (r != 0) {
        AW_LOG(AW_LOG_ERR, "aw_set_state() failed(%d).", r);
        return r;
    }
    return 0;
}

// Returns 0 when no answering server has message time left, and AW_ERR_AGAIN after moving the
// local rectime to match the longest time reported.
int aw_allsrv_get_msgto_remain(void) {
    AW_APICL_ALLSRV_DATA data{};
    int r = aw_alloc_apicl_allsrv(AW_TALKCTL_GET_MSGTO_REMAIN, &data);
    if (r != 0) {
        AW_LOG(AW_LOG_ERR, "aw_alloc_apicl_allsrv(GET_MSGTO_REMAIN) failed(%d).", r);
        return r;
    }
    aw_hton_talk_idata(AW_TALKCTL_GET_MSGTO_REMAIN, data.idata);
    r = aw_exec_apicl_allsrv(&data);
    if (r != 0) {
        AW_LOG(AW_LOG_ERR, "aw_exec_apicl_allsrv(GET_MSGTO_REMAIN) failed(%d).", r);
        aw_free_apicl_allsrv(&data);
        return r;
    }
    uint32_t largest = 0;
    auto *out = static_cast<AW_TALKDAT_GET_MSGTO_REMAIN_OUT *>(data.odatalist);
    for (int i = 0; i < data.srvnum; ++i) {
        // A server that gives no answer is passed over, so it cannot hold up the end of recording.
        if (data.resultlist[i] != 0) {
            AW_LOG(AW_LOG_WARN, "  srvname: %s, result: %#08x", data.srvnames[i], data.resultlist[i]);
            continue;
        }
        aw_ntoh_talk_odata(AW_TALKCTL_GET_MSGTO_REMAIN, &out[i]);
        AW_LOG(AW_LOG_INFO, "  srvname: %s, result: %#08x, remain: %u", data.srvnames[i], 0, out[i].remain);
        if (out[i].remain > largest) largest = out[i].remain;
    }
    aw_free_apicl_allsrv(&data);
    if (largest == 0) return 0;
    uint64_t t = aw_abstime() + largest;
    uint64_t to = static_cast<uint64_t>(gContext.msgtimeout) * 1000;
    // Dates rectime back so that rectime plus timeout falls on the wanted moment. At 1000000 with
    // 20000 ms left and a timeout of 60000, t is 1020000 and rectime becomes 960000, which expires
    // at 1020000. The fallback is 1 because 0 would mean "not set".
    r = aw_set_rectime(t > to ? t - to : 1);
    if (r != 0) {
        AW_LOG(AW_LOG_ERR, "aw_set_rectime() failed(%d).", r);
        return r;
    }
    return AW_ERR_AGAIN;
}

// ---- talk, client side ---------------------------------------------------------------
int aw_alloc_apicl_allsrv(int code, AW_APICL_ALLSRV_DATA *data) {
    if (data == nullptr) {
        AW_LOG(AW_LOG_ERR, "pdata is NULL.");
        return AW_ERR_OTHER;
    }
    if (gContext.srvnames == nullptr) {
        AW_LOG(AW_LOG_ERR, "srvnames is NULL.");
        return AW_ERR_OTHER;
    }
    if (code < 0 || code >= AW_TALKCTL_NUM) {
        AW_LOG(AW_LOG_ERR, "unknown code(%d).", code);
        return AW_ERR_OTHER;
    }
    // Clears the pointers, so that the free function can deal with a partly built record. Buffers
    // still attached from an earlier use would be lost here.
    std::memset(data, 0, sizeof *data);
    // Borrowed from gContext, not copied; aw_free_apicl_allsrv() leaves the list alone.
    data->srvnames = gContext.srvnames;
    data->srvnum = gContext.srvnum;
    data->idatasize = code == AW_TALKCTL_SET_STATE ? 12 : 8;
    data->odatasize = aw_talk_params[code].odatasize * data->srvnum;
    data->idata = calloc(1, static_cast<size_t>(data->idatasize));
    // At least one element is requested, because calloc() may return null for a size of 0 and that
    // would look like a lack of memory.
    data->resultlist = static_cast<int *>(calloc(static_cast<size_t>(data->srvnum > 0 ? data->srvnum : 1), sizeof(int)));
    data->resultsize = static_cast<int>(sizeof(int)) * data->srvnum;
    // A code without reply data keeps odatalist null, which the check below does not count as a
    // failure.
    if (data->odatasize > 0) data->odatalist = calloc(1, static_cast<size_t>(data->odatasize));
    if (data->idata == nullptr || data->resultlist == nullptr || (data->odatasize > 0 && data->odatalist == nullptr)) {
        aw_free_apicl_allsrv(data);
        return AW_ERR_ALLOC;
    }
    auto *hdr = static_cast<AW_TALKDAT *>(data->idata);
    // Still in host order at this point; aw_hton_talk_idata() turns it just before sending.
    hdr->code = code;
    hdr->srvpri = gContext.selfpri;
    return 0;
}

// The one place where talk records change byte order.
void aw_hton_talk_idata(int code, void *request) {
    auto *hdr = static_cast<AW_TALKDAT *>(request);
    if (code < 0 || code >= AW_TALKCTL_NUM) AW_LOG(AW_LOG_ERR, "unknown code(%d).", code);
    hdr->code = static_cast<int32_t>(aw_htonl_wrap(static_cast<uint32_t>(hdr->code)));
    if (code == AW_TALKCTL_SET_STATE) {
        auto *in = static_cast<_AW_TALKDAT_SET_STATE_IN *>(request);
        in->state = static_cast<int32_t>(aw_htonl_wrap(static_cast<uint32_t>(in->state)));
    }
}

// Works in place; aw_talk() therefore passes its own copy and not the buffer it received.
void aw_ntoh_talk_idata(int code, void *request) {
    auto *hdr = static_cast<AW_TALKDAT *>(request);
    if (code < 0 || code >= AW_TALKCTL_NUM) AW_LOG(AW_LOG_ERR, "unknown code(%d).", code);
    hdr->code = static_cast<int32_t>(aw_ntohl_wrap(static_cast<uint32_t>(hdr->code)));
    if (code == AW_TALKCTL_SET_STATE) {
        auto *in = static_cast<_AW_TALKDAT_SET_STATE_IN *>(request);
        in->state = static_cast<int32_t>(aw_ntohl_wrap(static_cast<uint32_t>(in->state)));
    }
}

// Converts the reply of one server in the direction given by f. Replies that are a single 32-bit
// number are turned; the time text and the empty SET_STATE reply stay as they are. Copying through
// v means the buffer needs no particular alignment.
static void turn_odata(int code, void *reply, uint32_t (*f)(uint32_t)) {
    switch (code) {
    case AW_TALKCTL_GET_STATE:
    case AW_TALKCTL_CHECK_SRVLOG:
    case AW_TALKCTL_GET_LEADER:
    case AW_TALKCTL_GET_MSGTO_REMAIN: {
        uint32_t v;
        std::memcpy(&v, reply, 4);
        v = f(v);
        std::memcpy(reply, &v, 4);
        break;
    }
    case AW_TALKCTL_SET_STATE:
    case AW_TALKCTL_GET_LOCALTIME:
        break;
    default:
        AW_LOG(AW_LOG_ERR, "unknown code(%d).", code);
    }
}

void aw_hton_talk_odata(int code, void *reply) { turn_odata(code, reply, aw_htonl_wrap); }
void aw_ntoh_talk_odata(int code, void *reply) { turn_odata(code, reply, aw_ntohl_wrap); }

// Asks the servers one after another and puts each outcome into resultlist. A server that fails
// does not stop the round, so 0 merely says that the arguments were usable and callers must look
// at each result.
int aw_exec_apicl_allsrv(AW_APICL_ALLSRV_DATA *data) {
    if (data == nullptr) {
        AW_LOG(AW_LOG_ERR, "pdata is NULL.");
        return AW_ERR_OTHER;
    }
    if (data->resultlist == nullptr) {
        AW_LOG(AW_LOG_ERR, "resultlist is NULL.");
        return AW_ERR_OTHER;
    }
    if (data->idata == nullptr) {
        AW_LOG(AW_LOG_ERR, "idata is NULL.");
        return AW_ERR_OTHER;
    }
    if (data->resultsize < static_cast<int>(sizeof(int)) * data->srvnum) {
        AW_LOG(AW_LOG_ERR, "resultsize is too small.");
        return AW_ERR_OTHER;
    }
    int slot = data->srvnum > 0 ? data->odatasize / data->srvnum : 0;
    int leader = -1;
    for (int i = 0; i < data->srvnum; ++i) {
        // Each server has a fixed slot: with three servers and 12 reply bytes a slot is 4 bytes,
        // and the third server's reply starts at offset 8.
        char *reply = slot > 0 && data->odatalist ? static_cast<char *>(data->odatalist) + static_cast<size_t>(i) * slot : nullptr;
        // Set again for each server, because the call receives its address and the value is
        // compared with the slot size afterwards.
        int size = slot;
        if (data->srvnames[i][0] == '\0') {
            data->resultlist[i] = AC_ERROR_NOTFOUND;  // a priority no server holds
        } else {
            data->resultlist[i] = apiclw_dbridge_talk(data->srvnames[i], data->idata, data->idatasize, reply, &size);
        }
        if (data->resultlist[i] == 0 && size != slot && slot > 0) {
            // a reply of another size than the code's is no answer
            AW_LOG(AW_LOG_WARN, "  srvname: %s, reply size %d", data->srvnames[i], size);
            data->resultlist[i] = AC_ERROR_RANGE;
        }
        // Remembers the first server that answered, which is the lowest position in the list.
        if (data->resultlist[i] == 0 && leader < 0) leader = i;
    }
    // When nobody answered, the previous leader stays in place.
    if (leader >= 0) {
        int r = aw_set_leaderpri(leader);
        if (r != 0)
            AW_LOG(AW_LOG_WARN, "aw_set_leaderpri() failed(ret:%d).", r);
        else
            AW_LOG(AW_LOG_DETAIL, "leaderpri set to %d.", leader);
    }
    return 0;
}

// Also serves half-built records, as free() accepts null. The pointers are cleared so that a
// repeated call does no harm.
void aw_free_apicl_allsrv(AW_APICL_ALLSRV_DATA *data) {
    if (data == nullptr) return;
    free(data->resultlist);
    data->resultlist = nullptr;
    free(data->odatalist);
    data->odatalist = nullptr;
    free(data->idata);
    data->idata = nullptr;
}

// ---- talk, server side ---------------------------------------------------------------
int aw_apisv_init(void) {
    AW_LOG(AW_LOG_INFO, "libapisv is comming...");
    int r = apisv_init(aw_api_callback, CONN_MODE_DBRIDGE);
    if (r != 0) {
        AW_LOG(AW_LOG_ERR, "apisv_init() failed(%#x).", r);
        return AW_ERR_APIINIT;
    }
    char why[256] = {};
    // A key problem does not stop the start: the reason is logged and the function still returns
    // 0.
    if (apisv_peer_key_state(why, sizeof why) != 0) AW_LOG(AW_LOG_ERR, "every peer connection will be refused: %s.", why);
    AW_LOG(AW_LOG_INFO, "libapisv is done");
    return 0;
}

int aw_apisv_term(void) {
    AW_LOG(AW_LOG_INFO, "libapisv is stopping...");
    int r = apisv_term();
    if (r != 0) {
        AW_LOG(AW_LOG_ERR, "apisv_term() failed(%#x).", r);
        return AW_ERR_APITERM;
    }
    return 0;
}

// Entry point for API requests, given to apisv_init(). It checks the code and the size against
// aw_api_callbacks before it calls the handler.
int aw_api_callback(int code, void *idata, int idatasize, void **odata, int *odatasize) {
    AW_LOG(AW_LOG_DETAIL, ">>[i] code: %d, [i] idatasize: %d", code, idatasize);
    int r;
    if (code < 0 || code >= AW_API_CALLBACK_NUM || aw_api_callbacks[code].callback == nullptr) {
        AW_LOG(AW_LOG_ERR, "code failed(%d).", code);
        r = AW_ERR_OTHER;
    } else if (idatasize < aw_api_callbacks[code].idatasize) {
        AW_LOG(AW_LOG_ERR, "idatasize failed(code:%d sz:%d isz:%d).", code, idatasize, aw_api_callbacks[code].idatasize);
        r = AW_ERR_OTHER;
    } else {
        // The outputs are cleared before the handler runs and again after a failure, so the caller
        // does not find an old pointer beside an error code. A handler that fails must therefore
        // free its own buffer.
        if (odata) *odata = nullptr;
        if (odatasize) *odatasize = 0;
        r = aw_api_callbacks[code].callback(idata, idatasize, odata, odatasize);
    }
    if (r != 0) {
        if (odata) *odata = nullptr;
        if (odatasize) *odatasize = 0;
    }
    AW_LOG(AW_LOG_DETAIL, "<<[o] retcode: %#x (icode: %d), [o] odatasize: %d", r, code, odatasize ? *odatasize : 0);
    return r;
}

// Serves one request from a bridge. The checks build on each other: the header must be complete
// before the code is read, the code must be in range before it indexes aw_talk_params, and the
// size must fit the code before the copy. A successful reply buffer passes to the caller through
// odata.
int aw_talk(void *idata, int idatasize, void **odata, int *odatasize) {
    if (odata) *odata = nullptr;
    if (odatasize) *odatasize = 0;
    if (idata == nullptr || idatasize < static_cast<int>(sizeof(AW_TALKDAT))) {
        AW_LOG(AW_LOG_ERR, "idatasize failed(%d).", idatasize);
        return AW_ERR_OTHER;
    }
    uint32_t wire;
    // Copied out rather than read through a cast, since the buffer need not be aligned for an
    // integer.
    std::memcpy(&wire, idata, 4);
    int code = static_cast<int>(aw_ntohl_wrap(wire));
    if (code < 0 || code >= AW_TALKCTL_NUM) {
        AW_LOG(AW_LOG_ERR, "code failed(%d).", code);
        return AW_ERR_OTHER;
    }
    if (idatasize < aw_talk_params[code].idatasize) {
        AW_LOG(AW_LOG_ERR, "idatasize failed(%d).", idatasize);
        return AW_ERR_OTHER;
    }
    AW_LOG(AW_LOG_DETAIL, ">>[i] code: %d, [i] idatasize: %d", code, idatasize);
    int osize = aw_talk_params[code].odatasize;
    char *reply = nullptr;
    if (osize > 0) {
        if (odata == nullptr || odatasize == nullptr) {
            AW_LOG(AW_LOG_ERR, "odata failed.");
            return AW_ERR_OTHER;
        }
        // Zeroed, so bytes that a handler does not set go out as 0. The buffer exists exactly when
        // the code has a reply, which the cases below rely on when they write through it.
        reply = static_cast<char *>(calloc(1, static_cast<size_t>(osize)));
        if (reply == nullptr) {
            AW_LOG(AW_LOG_ERR, "aw_global_alloc_wrap(%d) failed.", osize);
            return AW_ERR_ALLOC;
        }
    }
    // a private copy: the request stays as it came
    _AW_TALKDAT_SET_STATE_IN in{};
    // Copies the size from the table, not the size received, so a longer request cannot overrun
    // the local record. For codes without a state the field stays 0.
    std::memcpy(&in, idata, static_cast<size_t>(aw_talk_params[code].idatasize));
    aw_ntoh_talk_idata(code, &in);
    int r = 0;
    switch (code) {
    case AW_TALKCTL_SET_STATE:
        // The number comes from another server and would become the stored state, which
        // aw_event_action() uses as a column of state_map.
        if (in.state < 0 || in.state >= AW_STATE_NUM) {
            AW_LOG(AW_LOG_ERR, "invalid state(%d).", in.state);
            r = AW_ERR_OTHER;
        } else if ((r = aw_set_state(in.state)) != 0) {
            AW_LOG(AW_LOG_ERR, "aw_set_state() failed(%d).", r);
        }
        break;
    case AW_TALKCTL_GET_STATE: {
        int st = 0;
        if ((r = aw_get_state(&st)) != 0)
            AW_LOG(AW_LOG_ERR, "aw_get_state() failed(%d).", r);
        else
            reinterpret_cast<AW_TALKDAT_GET_STATE_OUT *>(reply)->state = st;
        break;
    }
    case AW_TALKCTL_GET_LOCALTIME:
        if ((r = aw_get_timestr(reply, osize, AW_TIMESTR_FMTID1)) != 0) AW_LOG(AW_LOG_ERR, "aw_get_timestr() failed(%d).", r);
        break;
    case AW_TALKCTL_CHECK_SRVLOG: {
        AW_THREAD_T *ch = gContext.collect_thread_handle;
        if (ch == nullptr) {
            AW_LOG(AW_LOG_ERR, "collect_thread_handle is NULL.");
            r = AW_ERR_OTHER;
            break;
        }
        // Keeps the check from running alongside code that holds the collect thread's mutex. If
        // locking fails, the check is still made and the unlock is skipped.
        int lr = aw_thread_mutex_lock(ch);
        if (lr != 0) AW_LOG(AW_LOG_ERR, "aw_thread_mutex_lock(collect) failed(ret:%d).", lr);
        // The outcome of the check travels in the reply while r stays 0, so the asking server can
        // tell a negative answer from a failed request.
        reinterpret_cast<AW_TALKDAT_CHECK_SRVLOG_OUT *>(reply)->result = aw_check_script("srvlog");
        if (lr == 0 && (lr = aw_thread_mutex_unlock(ch)) != 0)
            AW_LOG(AW_LOG_ERR, "aw_thread_mutex_unlock(collect) failed(ret:%d).", lr);
        break;
    }
    case AW_TALKCTL_GET_LEADER: {
        int lp = 0;
        if ((r = aw_get_leaderpri(&lp)) != 0)
            AW_LOG(AW_LOG_ERR, "aw_get_leaderpri() failed(%d).", r);
        else
            reinterpret_cast<AW_TALKDAT_GET_LEADER_OUT *>(reply)->leaderpri = lp;
        break;
    }
    case AW_TALKCTL_GET_MSGTO_REMAIN: {
        uint64_t ms = 0;
        if ((r = aw_get_msgto_remain(&ms)) != 0) {
            AW_LOG(AW_LOG_ERR, "aw_get_msgto_remain() failed(%d).", r);
        } else {
            // The reply field has 32 bits. A longer time is capped at 4294967295 ms, about 49
            // days, instead of being cut to its low bits, which could look like a short wait.
            if (ms > UINT_MAX) {
                AW_LOG(AW_LOG_WARN, "remain value overflow(%llu). set to UINT_MAX.", (unsigned long long)ms);
                ms = UINT_MAX;
            }
            reinterpret_cast<AW_TALKDAT_GET_MSGTO_REMAIN_OUT *>(reply)->remain = static_cast<uint32_t>(ms);
        }
        break;
    }
    }
    if (r == 0) {
        // A size of 4 marks the replies that are a single number; the longer time text needs no
        // conversion.
        if (osize == 4) aw_hton_talk_odata(code, reply);
        if (odata) *odata = reply;
        if (odatasize) *odatasize = osize;
    } else {
        // odata was cleared at the start and is not set on this path, so the buffer has to be
        // released here.
        free(reply);
    }
    AW_LOG(AW_LOG_DETAIL, "<<[o] retcode: %#x (icode: %d), [o] odatasize: %d", r, code, r == 0 ? osize : 0);
    return r;
}

// Returns the server list as a 4-byte count followed by one VTQ_NAME record for each position. The
// buffer passes to the caller through odata.
int aw_api_enum_srv(void *idata, int idatasize, void **odata, int *odatasize) {
    (void)idata;
    (void)idatasize;
    if (odata == nullptr || odatasize == nullptr) return AW_ERR_OTHER;
    int size = 4 + static_cast<int>(sizeof(VTQ_NAME)) * gContext.srvnum;
    auto *out = static_cast<char *>(calloc(1, static_cast<size_t>(size)));
    if (out == nullptr) {
        AW_LOG(AW_LOG_ERR, "aw_global_alloc_wrap(%d) failed.", size);
        return AW_ERR_ALLOC;
    }
    uint32_t num = static_cast<uint32_t>(gContext.srvnum);
    std::memcpy(out, &num, 4);
    for (int i = 0; i < gContext.srvnum; ++i) {
        auto *rec = reinterpret_cast<VTQ_NAME *>(out + 4 + static_cast<size_t>(i) * sizeof(VTQ_NAME));
        // A longer name is cut to fit and still terminated. The fields not set here stay zero from
        // calloc(), and an empty position keeps its record, so record numbers match positions in
        // the server list.
        snprintf(rec->name, sizeof rec->name, "%s", gContext.srvnames[i]);
        AW_LOG(AW_LOG_TRACE, "name: %s, comment: %s, priority: %d, type: %s", rec->name, rec->comment, rec->priority, rec->type);
    }
    *odata = out;
    *odatasize = size;
    AW_LOG(AW_LOG_DETAIL, "<<[o] retcode: %#x, [o] odatasize: %d", 0, size);
    return 0;
}

}  // extern "C"
