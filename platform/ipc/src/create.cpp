// Creation, removal and the table limits.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core.h"
#include "vtq_base.h"

#ifdef VTQIPC_HAVE_XML
#include "vtqxml.h"
#endif

using namespace vtqipc;

namespace {

// Creates and removes the shared tables and the semaphore set of one install tree, fills in the
// table limits and turns result codes into names. The creating and removing calls first take a
// TreeLock, which lives until the call returns, and only then hand over to the segment and
// semaphore set functions of core.h. Limits pass through normalise() before a segment is built.
// The calls for all tables walk this array, whose order is also the order in which a failed
// creation is rolled back; the semaphore set is not a Kind, so it is handled separately after the
// array. Attaching, detaching and naming codes take no tree lock.
const Kind kTables[] = {KIND_CM, KIND_NM, KIND_RM, KIND_EVT, KIND_OSM, KIND_ECAP};

// Relies on the table numbers being contiguous, with CM the lowest and SEM the highest; a number
// added outside that range would be refused.
bool valid_table(int t) { return t >= VTQIPC_TBL_CM && t <= VTQIPC_TBL_SEM; }

// Creation and removal in one tree run one at a time, across processes:
// two creators at once would both make a segment and one would be left
// behind, unnamed by any key file.
class TreeLock {
public:
    // make: create <install>/work/ipc when missing (creation); otherwise a
    // missing folder means there is nothing to remove and no lock is needed.
    int lock(bool make) {
        // Without an install directory there is no tree whose folder could hold the lock file, so
        // this is refused before any path is built.
        if (vtq::install_dir().empty()) return VTQIPC_ERR_INSTALL;
        std::string dir = vtq::install_path("work/ipc");
        if (make) {
            // The result is ignored because the folder usually exists already; if it is really
            // missing, the next mkdir fails and reports it.
            mkdir(vtq::install_path("work").c_str(), 0755);
            // EEXIST is the normal case after the first creation. Mode 0700 keeps the folder to
            // its owner.
            if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return VTQIPC_ERR_KEYFILE;
        }
        // O_CLOEXEC matters because a flock belongs to the open file, not to the process: a
        // program started by exec with this descriptor would keep the tree locked after the call
        // ended. O_NOFOLLOW makes the open fail when create.lock is a symbolic link.
        fd_ = open((dir + "/create.lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        // O_CREAT makes a missing file, so ENOENT here means the folder itself is missing. On
        // removal that gives 0 with fd_ still -1, and the caller goes on without a lock; on
        // creation every open failure is an error.
        if (fd_ < 0) return make || errno != ENOENT ? VTQIPC_ERR_KEYFILE : 0;
        // Blocks until the other holder is done. A signal can interrupt the wait with EINTR, which
        // is retried; other errors end the call, and the destructor still closes fd_.
        while (flock(fd_, LOCK_EX) != 0)
            if (errno != EINTR) return VTQIPC_ERR_KEYFILE;
        return 0;
    }
    ~TreeLock() {
        if (fd_ >= 0) close(fd_);  // releases the lock
    }

private:
    // -1 means nothing was opened, so the destructor has nothing to close.
    int fd_ = -1;
};

}  // namespace

extern "C" {

void vtqipc_default_limits(vtqipc_limits *l) {
    if (l == nullptr) return;
    l->server = 32;
    l->hbr = 128;
    l->bmchbr = 1;
    l->npr = 64;
    l->fstr = 1;
    l->resource = 512;
    l->group = 128;
    l->monitor = 512;
    l->event = 512;
}

// Starts from the defaults and replaces only what the policy gives, so the caller has a full set
// of limits even when loading the policy fails. Without VTQIPC_HAVE_XML the defaults are the whole
// result.
int vtqipc_load_limits(vtqipc_limits *l) {
    if (l == nullptr) return VTQIPC_ERR_PARAM;
    vtqipc_default_limits(l);
#ifdef VTQIPC_HAVE_XML
    int rc = xmllib_load_policy("all");
    if (rc != VTQ_XMLERR_SUCCESS) return rc;
    // Pairs each policy path with the field it fills. The event limit has no entry here and keeps
    // its default of 512.
    struct {
        const char *path;
        int *value;
    } keys[] = {
        {"/root/all/num/server", &l->server},     {"/root/all/num/hbr", &l->hbr},
        {"/root/all/num/bmchbr", &l->bmchbr},     {"/root/all/num/npr", &l->npr},
        {"/root/all/num/fstr", &l->fstr},         {"/root/all/num/resource", &l->resource},
        {"/root/all/num/group", &l->group},       {"/root/all/num/monitor", &l->monitor},
    };
    for (auto &k : keys) {
        int v = 0, size = sizeof(v);
        // A missing, unreadable or non-positive value leaves the default in place: a server value
        // of 0 keeps 32, a value of 40 replaces it.
        if (xmllib_get_value(k.path, VTQ_XMLTYPE_INT, &v, &size) == VTQ_XMLERR_SUCCESS && v > 0) *k.value = v;
    }
    xmllib_unload_policy("all");
#endif
    return 0;
}

int vtqipc_create_table(int table, const vtqipc_limits *limits) {
    if (!valid_table(table)) return VTQIPC_ERR_PARAM;
    TreeLock lk;
    if (int rc = lk.lock(true)) return rc;
    if (table == VTQIPC_TBL_SEM) return create_semset();
    // The cast needs the table numbers other than SEM to equal the Kind values, which is why SEM
    // is sorted out first.
    return create_segment(static_cast<Kind>(table), normalise(limits));
}

int vtqipc_remove_table(int table) {
    if (!valid_table(table)) return VTQIPC_ERR_PARAM;
    TreeLock lk;
    if (int rc = lk.lock(false)) return rc;
    if (table == VTQIPC_TBL_SEM) return remove_semset();
    return remove_segment(static_cast<Kind>(table));
}

// All or nothing: either every table and the semaphore set are made, or the ones made by this call
// are removed again.
int vtqipc_create_all(const vtqipc_limits *limits) {
    TreeLock lk;
    if (int rc = lk.lock(true)) return rc;
    // Checked before anything is made, so an existing table stops the call with nothing changed,
    // and the rollback below can only meet segments this call created. The tree lock keeps the
    // answer valid against other creators.
    for (Kind k : kTables)
        if (segment_exists(k)) return VTQIPC_ERR_EXIST;
    if (semset_exists()) return VTQIPC_ERR_EXIST;
    vtqipc_limits l = normalise(limits);
    int made = 0;
    int rc = 0;
    for (Kind k : kTables) {
        // Calls create_segment() directly, since vtqipc_create_table() would open the lock file a
        // second time and its flock would wait forever for the one held here.
        rc = create_segment(k, l);
        if (rc != 0) break;
        ++made;
    }
    if (rc == 0) rc = create_semset();
    if (rc != 0) {
        // made counts the finished entries from the front of kTables. If the fourth, KIND_EVT,
        // fails, made is 3 and CM, NM and RM are removed; the result stays that of the failed
        // step, not of the removal.
        for (int i = 0; i < made; ++i) remove_segment(kTables[i]);
        return rc;
    }
    return 0;
}

// Goes on after a failure so that one stuck table does not keep the others from being removed. The
// first real error is returned; a table that was not there is no error, so calling this twice in a
// row is fine.
int vtqipc_remove_all(void) {
    TreeLock lk;
    if (int r = lk.lock(false)) return r;
    int rc = 0;
    for (Kind k : kTables) {
        int r = remove_segment(k);
        if (r != 0 && r != VTQIPC_ERR_NOTFOUND && rc == 0) rc = r;
    }
    int r = remove_semset();
    if (r != 0 && r != VTQIPC_ERR_NOTFOUND && rc == 0) rc = r;
    return rc;
}

// Stops at the first failure and returns that table's own code. Tables attached before it stay
// attached; vtqipc_detach_all() releases them.
int vtqipc_attach_all(void) {
    int rc;
    if ((rc = shmcm_attach()) != 0) return rc;
    if ((rc = shmnm_attach()) != 0) return rc;
    if ((rc = shmrm_attach()) != 0) return rc;
    if ((rc = shmevt_attach()) != 0) return rc;
    if ((rc = shmosm_attach()) != 0) return rc;
    return sem_attach();
}

// Can follow a partly failed vtqipc_attach_all(), because detaching a table that is not attached
// also answers 0.
void vtqipc_detach_all(void) {
    shmcm_detach();
    shmnm_detach();
    shmrm_detach();
    shmevt_detach();
    shmosm_detach();
    sem_detach();
}

// The position in each array is the result code, so entries must keep their places and nullptr
// holds a gap. The families number differently: 1 is NOTINIT for CM, while for RM it is a gap and
// 2 is NOTINIT. The strings are static and must not be freed.
const char *vtqipc_errname(int table, int result) {
    static const char *const cm[] = {nullptr,           "SHMCM_ERR_NOTINIT", "SHMCM_ERR_INVALIDPARAM",
                                     "SHMCM_ERR_NOSPACE", "SHMCM_ERR_NOTFOUND", "SHMCM_ERR_XMLINIT",
                                     "SHMCM_ERR_FTOK",  "SHMCM_ERR_SHMGET", "SHMCM_ERR_SHMAT",
                                     "SHMCM_ERR_SHMCTL", nullptr,          nullptr,
                                     "SHMCM_ERR_NOTENOUGH"};
    static const char *const nm[] = {nullptr,
                                     "SHMNM_ERR_NOTINIT",
                                     "SHMNM_ERR_INVALIDPARAM",
                                     "SHMNM_ERR_NOTFOUND",
                                     "SHMNM_ERR_NOTENOUGH",
                                     "SHMNM_ERR_XMLINIT",
                                     "SHMNM_ERR_FTOK",
                                     "SHMNM_ERR_SHMGET",
                                     "SHMNM_ERR_SHMAT",
                                     "SHMNM_ERR_SHMCTL",
                                     "SHMNM_ERR_MAXNODE",
                                     "SHMNM_ERR_MAXRSC",
                                     "SHMNM_ERR_LOADINFO",
                                     "SHMNM_ERR_LOADCONF"};
    static const char *const rm[] = {nullptr,
                                     nullptr,
                                     "SHMRM_ERR_NOTINIT",
                                     "SHMRM_ERR_INVALIDPARAM",
                                     "SHMRM_ERR_NOTFOUND",
                                     "SHMRM_ERR_NOTENOUGH",
                                     "SHMRM_ERR_XMLINIT",
                                     "SHMRM_ERR_FTOK",
                                     "SHMRM_ERR_SHMGET",
                                     "SHMRM_ERR_SHMAT",
                                     "SHMRM_ERR_SHMCTL",
                                     "SHMRM_ERR_MAXGRP",
                                     "SHMRM_ERR_MAXRSC",
                                     "SHMRM_ERR_MAXMON",
                                     "SHMRM_ERR_LOADINFO",
                                     "SHMRM_ERR_LOADCONF"};
    static const char *const evt[] = {nullptr,
                                      nullptr,
                                      "SHMEVT_ERR_NOTINIT",
                                      "SHMEVT_ERR_INVALIDPARAM",
                                      "SHMEVT_ERR_NOTFOUND",
                                      "SHMEVT_ERR_NOTENOUGH",
                                      "SHMEVT_ERR_XMLINIT",
                                      "SHMEVT_ERR_FTOK",
                                      "SHMEVT_ERR_SHMGET",
                                      "SHMEVT_ERR_SHMAT",
                                      "SHMEVT_ERR_SHMCTL",
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      "SHMEVT_ERR_LOADINFO",
                                      "SHMEVT_ERR_LOADCONF",
                                      "SHMEVT_ERR_LOCK",
                                      "SHMEVT_ERR_CREKEY",
                                      "SHMEVT_ERR_MKDIR",
                                      "SHMEVT_ERR_OPEN",
                                      "SHMEVT_ERR_LOADPOL",
                                      "SHMEVT_ERR_GETIPATH",
                                      "SHMEVT_ERR_BUSY",
                                      "SHMEVT_ERR_NOTCORRESPONDING"};
    static const char *const osm[] = {nullptr,
                                      "SHMOSM_ERR_NOTINIT",
                                      "SHMOSM_ERR_INVALIDPARAM",
                                      "SHMOSM_ERR_NOTFOUND",
                                      "SHMOSM_ERR_NOTENOUGH",
                                      "SHMOSM_ERR_XMLINIT",
                                      "SHMOSM_ERR_FTOK",
                                      "SHMOSM_ERR_SHMGET",
                                      "SHMOSM_ERR_SHMAT",
                                      "SHMOSM_ERR_SHMCTL",
                                      "SHMOSM_ERR_MAXMEM",
                                      "SHMOSM_ERR_MAXGRP",
                                      "SHMOSM_ERR_LOADINFO",
                                      "SHMOSM_ERR_LOADCONF",
                                      "SHMOSM_ERR_EXIST",
                                      "SHMOSM_ERR_ADDGRP",
                                      "SHMOSM_ERR_RMGRP",
                                      "SHMOSM_ERR_INVALIDID",
                                      "SHMOSM_ERR_LOCK",
                                      "SHMOSM_ERR_CREKEY",
                                      "SHMOSM_ERR_MKDIR",
                                      "SHMOSM_ERR_OPEN",
                                      "SHMOSM_ERR_LOADPOL",
                                      "SHMOSM_ERR_GETIPATH",
                                      "SHMOSM_ERR_XMLENUM",
                                      "SHMOSM_ERR_NOSPACE",
                                      "SHMOSM_ERR_ALLOC",
                                      "SHMOSM_ERR_SHMNOENT"};
    static const char *const ecap[] = {nullptr,
                                       "SHMECAP_ERR_NOTINIT",
                                       "SHMECAP_ERR_INVALIDPARAM",
                                       "SHMECAP_ERR_TIMEOUT",
                                       "SHMECAP_ERR_NOTLOCKED",
                                       "SHMECAP_ERR_FTOK",
                                       "SHMECAP_ERR_SHMAT",
                                       "SHMECAP_ERR_LOCK",
                                       "SHMECAP_ERR_NOTFOUND"};
    static const char *const sem[] = {nullptr,           "SEM_ERR_NOTINIT", "SEM_ERR_INVALIDARG", "SEM_ERR_XMLINIT",
                                      "SEM_ERR_INVALIDID", "SEM_ERR_FTOK",  "SEM_ERR_SEMGET",     "SEM_ERR_SEMCTL",
                                      "SEM_ERR_SEMOP",   "SEM_ERR_SEMSET",  "SEM_ERR_TIMEOUT"};
    // Tested before the table, so 0 is success even for an unknown table number.
    if (result == 0) return "success";
    auto pick = [result](const char *const *names, size_t n) -> const char * {
        if (result < 0 || static_cast<size_t>(result) >= n || names[result] == nullptr) return "??";
        return names[result];
    };
    switch (table) {
        // The length is taken here because inside pick the array is only a pointer and sizeof
        // would give the pointer's size.
        case VTQIPC_TBL_CM: return pick(cm, sizeof(cm) / sizeof(cm[0]));
        case VTQIPC_TBL_NM: return pick(nm, sizeof(nm) / sizeof(nm[0]));
        case VTQIPC_TBL_RM: return pick(rm, sizeof(rm) / sizeof(rm[0]));
        case VTQIPC_TBL_EVT: return pick(evt, sizeof(evt) / sizeof(evt[0]));
        case VTQIPC_TBL_OSM: return pick(osm, sizeof(osm) / sizeof(osm[0]));
        case VTQIPC_TBL_ECAP: return pick(ecap, sizeof(ecap) / sizeof(ecap[0]));
        case VTQIPC_TBL_SEM: return pick(sem, sizeof(sem) / sizeof(sem[0]));
    }
    return "??";
}

}  // extern "C"
