// vtqlankhb frame: start-up, settings, the heartbeat list, signals, thread
// start and stop, exit codes and the trace-log wrapper.
#include "lankhb.h"

#include <errno.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "vtqipc.h"
#include "vtqlog.h"
#include "vtqxml.h"

// Replaced by sysconf(_SC_CLK_TCK) in lankhb_main, and set back to 100 there when that call gives
// -1.
long tckconf = 100;
unsigned long kernel_hz = 100;
// Set from the mlock setting by setsched and cleared again if mlockall fails. Past that point a 1
// means memory really is locked, and the exit paths use it to decide on munlockall.
int bmlock = 0;
// Set by lankhb_main before loadinfo runs. A non-zero value makes loadinfo keep the stored server
// statuses instead of starting from offline.
int brestart = 0;
int bwatchth = 0;
// Stack size in bytes for the worker threads. 0 leaves the pthread default alone; other values
// have been raised to at least 131072 by lankhb_clamp_stacksize.
int thstacksz = 0;
// Percentage kept within 0 to 100 by lankhb_read_nm.
int warnrate = 80;
// Last cluster status that usr2_recv acted on. It is compared with the shared-memory value so that
// a repeated SIGUSR2 with no change does nothing more.
std::atomic<int> clstat{0};
int oldratio = 0;
// Becomes 1 on the first SIGUSR2 and is not cleared in this source; until then heartbeat sending
// is held back.
std::atomic<int> bhbsend{0};
// Stop flag, set by usr1_recv. If it is set before the threads exist, wait_signal skips its loop
// and goes straight to cancelling them.
std::atomic<int> bsigrecv{0};
pthread_t recvpth, sendpth, watchpth, perfpth;
// A thread handle above holds a value only while its flag here is true. usr1_recv and join_thread
// test the flag first, so a thread that failed to start is neither cancelled nor joined.
bool recvpth_made = false, sendpth_made = false, watchpth_made = false, perfpth_made = false;
// Paired with rcond for the start-up hand-over between lankhb_main and the receive thread.
pthread_mutex_t rmutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t rcond = PTHREAD_COND_INITIALIZER;
char cmduname[LANKHB_PATHLEN], cmdrmmod[LANKHB_PATHLEN], cmdmknod[LANKHB_PATHLEN], cmdinsmod[LANKHB_PATHLEN];
// A null handle means the log is closed, and lankhblog then drops messages without a word.
void *phlankhblog = nullptr;
// After a successful loadinfo this is an absolute path with no trailing slash (except "/" itself),
// which absolute() relies on when it joins paths.
std::string g_lankhb_installpath;
pthread_mutex_t g_statmutex = PTHREAD_MUTEX_INITIALIZER;
// Held by loadexit for the whole reload, so that another holder cannot see the configuration half
// replaced.
pthread_mutex_t g_confmutex = PTHREAD_MUTEX_INITIALIZER;

namespace {
pthread_attr_t recvattr, sendattr, watchattr, perfattr;
// Tracks which attribute objects were initialised, separately from whether the thread was created,
// because an attribute must be destroyed even when pthread_create failed.
bool recvattr_ok = false, sendattr_ok = false, watchattr_ok = false, perfattr_ok = false;

// Cuts the text to size - 1 characters and terminates it, so an overlong setting is shortened
// rather than written past the field.
void copy_text(char *dst, size_t size, const std::string &src) {
    std::snprintf(dst, size, "%s", src.c_str());
}
}  // namespace

// ------------------------------------------------------------ heartbeat list
size_t lankhb_list_size(int currsc, int curnode) {
    // The list is one flat block: the head, then for each resource its record followed directly by
    // curnode node records. With 2 resources and 3 nodes that is 1 head, 2 resource records and 6
    // node records.
    return sizeof(lankhb_list_head) +
           static_cast<size_t>(currsc) * (sizeof(lankhb_list_rsc) + static_cast<size_t>(curnode) * sizeof(lankhb_list_node));
}

// Finds resource i by stepping over i whole blocks. The step depends on plist->curnode, so that
// field must be set before the first call and must not change afterwards. With curnode 3, resource
// 2 lies behind the head and two blocks of one resource record plus three node records. The index
// is not checked; callers keep it below currsc.
lankhb_list_rsc *lankhb_rsc(lankhb_list_head *plist, int i) {
    char *base = reinterpret_cast<char *>(plist) + sizeof(lankhb_list_head);
    size_t block = sizeof(lankhb_list_rsc) + static_cast<size_t>(plist->curnode) * sizeof(lankhb_list_node);
    return reinterpret_cast<lankhb_list_rsc *>(base + static_cast<size_t>(i) * block);
}

// Node j sits j records past the end of its resource's own record. The index is not checked
// either, so callers keep j below curnode.
lankhb_list_node *lankhb_node(lankhb_list_head *plist, int i, int j) {
    char *r = reinterpret_cast<char *>(lankhb_rsc(plist, i)) + sizeof(lankhb_list_rsc);
    return reinterpret_cast<lankhb_list_node *>(r + static_cast<size_t>(j) * sizeof(lankhb_list_node));
}

// ------------------------------------------------------------ log
void lankhblog(int level, const char *file, int line, const char *func, const char *fmt, ...) {
    if (phlankhblog == nullptr || fmt == nullptr) return;
    // The log library formats the agent's own format (cutting at 4095 bytes).
    va_list ap;
    va_start(ap, fmt);
    // The va_list goes on to the library as it is, so the format string and its arguments must
    // match just as for printf.
    log_vwrite(phlankhblog, level, 0, file, line, func, fmt, ap);
    va_end(ap);
}

// Calling this again while a log is open changes nothing. Level and size keep their built-in
// values when the policy cannot be loaded or a value is missing, so logging does not depend on a
// complete configuration.
int lankhb_loginit(void) {
    if (phlankhblog != nullptr) return 0;
    int level = 4, size = 1000000;
    if (xmllib_load_policy("lankhb") == 0) {
        int v, sz = 4;
        if (xmllib_get_value("/root/lankhb/log/level", VTQ_XMLTYPE_INT, &v, &sz) == 0) level = v;
        // The size goes in by pointer and the first call may have changed it, so it is set again
        // before the second.
        sz = 4;
        if (xmllib_get_value("/root/lankhb/log/size", VTQ_XMLTYPE_INT, &v, &sz) == 0) size = v;
        xmllib_unload_policy("lankhb");
    }
    void *h = nullptr;
    log_init("lankhb", &h, level, size, nullptr);
    phlankhblog = h;
    return 0;
}

int lankhb_logterm(void) {
    if (phlankhblog != nullptr) {
        void *h = phlankhblog;
        // The global is cleared before the handle is closed, so a later lankhblog call stops at
        // its null check instead of using a closed handle.
        phlankhblog = nullptr;
        log_term(h);
    }
    return 0;
}

// ------------------------------------------------------------ settings
int lankhb_get_int(const char *path, int def) {
    int v = 0, size = 4;
    int ret = xmllib_get_value(path, VTQ_XMLTYPE_INT, &v, &size);
    if (ret != 0) {
        LKLOG(LOG_LEVEL_ERR, "xmllib_get_value(%s) failed(ret:%d)", path, ret);
        return def;
    }
    return v;
}

// The buffer starts zeroed and size is its full capacity, terminator included. The result ends at
// the first NUL. A null def is accepted and gives an empty string on failure.
std::string lankhb_get_str(const char *path, int size, const char *def) {
    std::vector<char> buf(static_cast<size_t>(size), '\0');
    int sz = size;
    int ret = xmllib_get_value(path, VTQ_XMLTYPE_STRING, buf.data(), &sz);
    if (ret != 0) {
        LKLOG(LOG_LEVEL_ERR, "xmllib_get_value(%s) failed(ret:%d)", path, ret);
        return def == nullptr ? std::string() : std::string(def);
    }
    return std::string(buf.data());
}

// Shared by the start-up path and by loadexit, so both apply the same limits. Zero is accepted for
// both values; only negative ones are replaced, by 0 for the interval and 5 for the retry count.
void lankhb_read_downpacket(int *dpint, int *dpretry) {
    int v = lankhb_get_int("/root/cluster/downpacket/interval", 0);
    if (v < 0) {
        LKLOG(LOG_LEVEL_ERR, "invalid DPINT(%d). set to %d msec.", v, 0);
        v = 0;
    }
    *dpint = v;
    v = lankhb_get_int("/root/cluster/downpacket/retry", 5);
    if (v < 0) {
        LKLOG(LOG_LEVEL_ERR, "invalid DPRETRY(%d). set to %d.", v, 5);
        v = 5;
    }
    *dpretry = v;
}

// Fills every field with either a usable configured value or a default, so callers need no checks
// of their own. It reads the settings loaded with the nm policy, which is why loadinfo calls it
// between loading and unloading that policy.
void lankhb_read_nm(lankhb_nm_settings *s) {
    lankhb_get_int("/root/cluster/heartbeat/mismatch", 0);  // read and discarded: always 0
    int v = lankhb_get_int("/root/cluster/heartbeat/timeout", 90000);
    if (v < 1) {
        LKLOG(LOG_LEVEL_ERR, "invalid HBTO(%d). set to %d msec.", v, 90000);
        v = 90000;
    }
    s->hbto = v;
    v = lankhb_get_int("/root/cluster/heartbeat/interval", 3000);
    if (v < 0) {
        LKLOG(LOG_LEVEL_ERR, "invalid HBINT(%d). set to %d msec.", v, 3000);
        v = 3000;
    } else if (v == 0) {
        // Zero is treated differently from a negative value: 0 becomes the short interval of 100
        // msec, while -1 is taken as invalid and becomes 3000.
        LKLOG(LOG_LEVEL_ERR, "HBINT(%d). set to %d msec.", v, 100);
        v = 100;
    }
    s->hbint = v;
    v = lankhb_get_int("/root/cluster/heartbeat/khbport/recv", 29006);
    if (v < 1 || v > 65535) v = 29006;
    s->hbrport = v;
    // The send port defaults to the receive port, which has already been checked, so a bad or
    // missing send port still ends up within 1 to 65535. With recv 29006 and send 70000, both
    // become 29006.
    v = lankhb_get_int("/root/cluster/heartbeat/khbport/send", s->hbrport);
    if (v < 1 || v > 65535) v = s->hbrport;
    s->hbsport = v;
    v = lankhb_get_int("/root/cluster/delaywarn/heartbeat", 80);
    // The rate is limited to 0 to 100: -5 becomes 0, 80 stays, 150 becomes 100.
    if (v < 1) v = 0;
    if (v > 99) v = 100;
    s->warnrate = v;
    lankhb_read_downpacket(&s->dpint, &s->dpretry);
    s->perfuse = lankhb_get_int("/root/cluster/perf/log/heartbeat/use", 1);
    s->perfsize = lankhb_get_int("/root/cluster/perf/log/heartbeat/size", 50);
    s->perfrotate = lankhb_get_int("/root/cluster/perf/log/heartbeat/rotate", 2);
    v = lankhb_get_int("/root/cluster/perf/log/heartbeat/interval", 60000);
    if (v < 0) {
        LKLOG(LOG_LEVEL_ERR, "invalid PERFINT(%d). set to %d msec.", v, 60000);
        v = 60000;
    } else if (v == 0) {
        LKLOG(LOG_LEVEL_ERR, "PERFINT(%d). set to %d msec.", v, 1000);
        // As with the heartbeat interval, 0 means a short interval (1000 msec) and a negative
        // value means the default of 60000.
        v = 1000;
    }
    s->perfint = v;
}

// 0 passes through as "use the pthread default". A negative size becomes 0, and a positive one
// below 131072 is raised to it, so 65536 gives 131072 while 262144 is kept.
int lankhb_clamp_stacksize(int stack) {
    if (stack < 0) {
        LKLOG(LOG_LEVEL_ERR, "invalid STACKSIZE(%d). set to 0.", stack);
        return 0;
    }
    if (stack > 0 && stack < 131072) {
        LKLOG(LOG_LEVEL_ERR, "under minimum STACKSIZE(%d). set to %d.", stack, 131072);
        return 131072;
    }
    return stack;
}

// A priority outside 1 to 99 becomes 1, not the nearest limit: 150 gives 1, and so does the
// default of 0 that setsched reads.
int lankhb_clamp_schedpri(int prio) { return prio < 1 || prio > 99 ? 1 : prio; }

// Only "yes", in any letter case, turns locking on; an empty string or any other word gives 0.
int lankhb_mlock_word(const char *word) { return strcasecmp(word, "yes") == 0 ? 1 : 0; }

// Must run before the worker threads start: on Linux the nice value and scheduling policy set here
// belong to the calling thread, and new threads inherit them. The only error returned is a failed
// policy load, and bmlock and bwatchth then keep their initial 0. lankhb_main logs that and goes
// on.
int setsched(void) {
    int ret = xmllib_load_policy("lankhb");
    if (ret != 0) {
        LKLOG(LOG_LEVEL_ERR, "xmllib_load_policy(lankhb) failed(ret:%d)", ret);
        return LANKHB_ERR_POLICY;
    }
    int nice = lankhb_get_int("/root/lankhb/nice", -20);
    std::string mlock = lankhb_get_str("/root/lankhb/mlock", 16, "");
    int policy = lankhb_get_int("/root/lankhb/sched/schedule", 0);
    int prio = lankhb_get_int("/root/lankhb/sched/priority", 0);
    prio = lankhb_clamp_schedpri(prio);
    bwatchth = lankhb_get_int("/root/lankhb/watchth", 0) != 0 ? 1 : 0;
    ret = xmllib_unload_policy("lankhb");
    if (ret != 0) LKLOG(LOG_LEVEL_ERR, "xmllib_unload_policy(lankhb) failed(ret:%d)", ret);
    if (setpriority(PRIO_PROCESS, 0, nice) != 0) LKLOG(LOG_LEVEL_WARN, "setpriority(%d) failed(errno:%d)", nice, errno);
    bmlock = lankhb_mlock_word(mlock.c_str());
    // Policy 0 is the normal Linux scheduler, which takes no real-time priority, so nothing has to
    // be switched.
    if (policy != 0) {
        sched_param sp{};
        sp.sched_priority = prio;
        sched_setscheduler(0, policy, &sp);
        LKLOG(LOG_LEVEL_WARN, "sched_setscheduler(sched:%d,pri:%d)", policy, prio);
    }
    return 0;
}

// ------------------------------------------------------------ IPC
int attachipc(void) {
    int ret = sem_attach();
    if (ret != 0) {
        LKLOG(LOG_LEVEL_ERR, "sem_attach() failed(ret:%d)", ret);
        return LANKHB_ERR_ATTACH_SEM;
    }
    ret = shmcm_attach();
    if (ret != 0) {
        LKLOG(LOG_LEVEL_ERR, "shmcm_attach() failed(ret:%d)", ret);
        sem_detach();
        return LANKHB_ERR_ATTACH_CM;
    }
    ret = shmnm_attach();
    if (ret != 0) {
        LKLOG(LOG_LEVEL_ERR, "shmnm_attach() failed(ret:%d)", ret);
        shmcm_detach();
        sem_detach();
        return LANKHB_ERR_ATTACH_NM;
    }
    return 0;
}

// Undoes attachipc in reverse order; call it only after attachipc returned 0.
int detachipc(void) {
    shmnm_detach();
    shmcm_detach();
    sem_detach();
    return 0;
}

// ------------------------------------------------------------ loadinfo
namespace {

// Gives the short host name: "node1.example" becomes "node1", and a name without a dot is returned
// whole. This is the form compared with the node names in the list.
std::string own_hostname(bool *ok) {
    // The zeroed buffer and the one byte held back keep the name terminated even if gethostname
    // cuts it.
    char host[256] = {0};
    if (gethostname(host, sizeof host - 1) != 0) {
        *ok = false;
        return "";
    }
    *ok = true;
    std::string h(host);
    size_t dot = h.find('.');
    if (dot != std::string::npos) h.resize(dot);
    return h;
}

// A double-NUL list from an enumeration call (size query, then the list).
template <typename F>
int enum_list(F call, std::vector<char> *buf) {
    int size = 0;
    int ret = call(nullptr, &size);
    if (ret != 0 || size <= 0) return ret != 0 ? ret : -1;
    // Two extra zero bytes guarantee the double NUL that ends the walk, even if the call fills the
    // whole of the size it reported.
    buf->assign(static_cast<size_t>(size) + 2, '\0');
    int size2 = size;
    ret = call(buf->data(), &size2);
    if (ret != 0) return ret;
    return 0;
}

// Leaves an absolute path alone and puts the install path before a relative one:
// "drivers/khb/vtqkhb.o" under "/opt/x" becomes "/opt/x/drivers/khb/vtqkhb.o". It must not be
// called before loadinfo has checked the install path.
std::string absolute(const std::string &p) {
    if (!p.empty() && p[0] == '/') return p;
    return g_lankhb_installpath + "/" + p;
}

}  // namespace

// Decides the first stat and stat_nw for every server of one resource. A server without an address
// is unused, and if the own server has none the whole resource is unused. Otherwise a fresh start
// sets offline, while a resume keeps the stored status. The result is true only on a resume that
// had to change a stored status; on a fresh start it is false.
bool lankhb_initial_status(lankhb_list_head *plist, int i, const char *ownname, bool resume) {
    lankhb_list_rsc *r = lankhb_rsc(plist, i);
    bool changed = false;
    // does the own server have an address on this resource?
    bool own_has_ip = false;
    for (int j = 0; j < plist->curnode; ++j) {
        lankhb_list_node *n = lankhb_node(plist, i, j);
        if (std::strcmp(n->name, ownname) == 0 && n->ip[0] != '\0') own_has_ip = true;
    }
    for (int j = 0; j < plist->curnode; ++j) {
        lankhb_list_node *n = lankhb_node(plist, i, j);
        if (resume) {
            int st = VTQ_STATUS_UNKNOWN, stnw = VTQ_STATUS_UNKNOWN;
            int ret = shmnm_getrscsvstat("lankhb", r->name, n->priority, &st);
            if (ret != 0) {
                LKLOG(LOG_LEVEL_ERR, "shmnm_getrscsvstat(rsc:%s,nodeid:%d) failed(ret:%d)", r->name, n->priority, ret);
                // Set again after a failure because the call may already have written to the
                // variable. Unknown differs from unused, so a server that has an address stays
                // unknown here until something else updates it.
                st = VTQ_STATUS_UNKNOWN;
            }
            ret = shmnm_getrscsvstat_nw("lankhb", r->name, n->priority, &stnw);
            if (ret != 0) {
                LKLOG(LOG_LEVEL_ERR, "shmnm_getrscsvstat_nw(rsc:%s,nodeid:%d) failed(ret:%d)", r->name, n->priority,
                      ret);
                stnw = VTQ_STATUS_UNKNOWN;
            }
            n->stat = st;
            n->stat_nw = stnw;
            // both times start now: a server kept online gets a whole time-out
            // to be heard before the time-out check may turn it offline
            n->lastrecv = n->lastonline = xmllib_times(nullptr);
            LKLOG(LOG_LEVEL_ERR, "rsc(%s)/node(%s(%d)) prev stat:0x%08x stat_nw:0x%08x", r->name, n->name,
                  n->priority, static_cast<unsigned>(st), static_cast<unsigned>(stnw));
        }
        bool is_own = std::strcmp(n->name, ownname) == 0;
        if (n->ip[0] == '\0') {
            LKLOG(LOG_LEVEL_ERR, "rsc(%s)/node(%s(%d)) unused", r->name, n->name, n->priority);
            if (resume && n->stat != VTQ_STATUS_UNUSED) {
                LKLOG(LOG_LEVEL_ERR, "->rsc(%s)/node(%s(%d)) change to unused", r->name, n->name, n->priority);
                changed = true;
            }
            n->stat = n->stat_nw = VTQ_STATUS_UNUSED;
            if (is_own) {
                for (int k = 0; k < plist->curnode; ++k) {
                    lankhb_list_node *o = lankhb_node(plist, i, k);
                    if (resume && o->stat != VTQ_STATUS_UNUSED) changed = true;
                    o->stat = o->stat_nw = VTQ_STATUS_UNUSED;
                }
            }
        } else if (!own_has_ip) {
            // On a resume, a server already stored as unused is not reported as a change, which
            // avoids a needless notification.
            if (!resume || n->stat != VTQ_STATUS_UNUSED) {
                LKLOG(LOG_LEVEL_ERR, "rsc(%s)/node(own:%s) unused", r->name, ownname);
                LKLOG(LOG_LEVEL_ERR, "->rsc(%s)/node(%s(%d)) change to unused", r->name, n->name, n->priority);
                if (resume) changed = true;
            }
            n->stat = n->stat_nw = VTQ_STATUS_UNUSED;
        } else if (!resume) {
            n->stat = n->stat_nw = VTQ_STATUS_OFFLINE;
        } else {
            // A server stored as unused now has an address on both sides. It starts as offline
            // because nothing has been heard from it yet.
            if (n->stat == VTQ_STATUS_UNUSED) {
                LKLOG(LOG_LEVEL_ERR, "rsc(%s)/node(%s(%d)) used", r->name, n->name, n->priority);
                LKLOG(LOG_LEVEL_ERR, "->rsc(%s)/node(%s(%d)) change to offline", r->name, n->name, n->priority);
                n->stat = VTQ_STATUS_OFFLINE;
                changed = true;
            }
            // stat_nw is corrected in the same way but does not count as a change; only stat does.
            if (n->stat_nw == VTQ_STATUS_UNUSED) n->stat_nw = VTQ_STATUS_OFFLINE;
        }
    }
    return changed;
}

// Reads the settings policy by policy, counts resources and nodes, allocates the flat list for
// those counts, fills it and publishes the first statuses. It also sets globals such as warnrate,
// thstacksz, the command strings and the install path. *pplist is written only on success; the
// caller then owns the block and releases it with free().
int loadinfo(lankhb_list_head **pplist) {
    char edi[16] = "unknown", ver[16] = "unknown";
    int ret = shmcm_getedition(edi);
    if (ret != 0) {
        LKLOG(LOG_LEVEL_WARN, "shmcm_getedition() failed(ret:%d)", ret);
        // Restored because a failed call may have left part of a text in the buffer.
        std::strcpy(edi, "unknown");
    }
    ret = shmcm_getversion(ver);
    if (ret != 0) {
        LKLOG(LOG_LEVEL_WARN, "shmcm_getversion() failed(ret:%d)", ret);
        std::strcpy(ver, "unknown");
    }
    // Ends both texts even if a call filled all 16 bytes.
    edi[15] = ver[15] = '\0';

    // policy all
    ret = xmllib_load_policy("all");
    if (ret != 0) {
        LKLOG(LOG_LEVEL_ERR, "xmllib_load_policy(all) failed(ret:%d)", ret);
        return LANKHB_ERR_POLICY;
    }
    // Kept until after the unload so that a missing path is rejected only once the policy has been
    // released.
    int pathret = 0;
    {
        std::vector<char> buf(LANKHB_PATHLEN, '\0');
        int sz = LANKHB_PATHLEN;
        pathret = xmllib_get_value("/root/all/path", VTQ_XMLTYPE_STRING, buf.data(), &sz);
        if (pathret != 0)
            LKLOG(LOG_LEVEL_ERR, "xmllib_get_value(%s) failed(ret:%d)", "/root/all/path", pathret);
        else
            g_lankhb_installpath = buf.data();
    }
    int maxnode = lankhb_get_int("/root/all/num/server", 32);
    int maxrsc = lankhb_get_int("/root/all/num/hbr", 16);
    ret = xmllib_unload_policy("all");
    if (ret != 0) LKLOG(LOG_LEVEL_ERR, "xmllib_unload_policy(all) failed(ret:%d)", ret);
    // No built-in install path: relative module paths must not land in a
    // folder anyone may write to.
    if (pathret != 0 || g_lankhb_installpath.empty() || g_lankhb_installpath[0] != '/') {
        LKLOG(LOG_LEVEL_ERR, "install path (/root/all/path) is not configured as an absolute path");
        return LANKHB_ERR_INSTALLPATH;
    }
    while (g_lankhb_installpath.size() > 1 && g_lankhb_installpath.back() == '/') g_lankhb_installpath.pop_back();

    // policy nm
    ret = xmllib_load_policy("nm");
    if (ret != 0) {
        LKLOG(LOG_LEVEL_ERR, "xmllib_load_policy(nm) failed(ret:%d)", ret);
        return LANKHB_ERR_POLICY;
    }
    lankhb_nm_settings nm{};
    lankhb_read_nm(&nm);
    warnrate = nm.warnrate;
    ret = xmllib_unload_policy("nm");
    if (ret != 0) LKLOG(LOG_LEVEL_ERR, "xmllib_unload_policy(nm) failed(ret:%d)", ret);

    // policy lankhb
    ret = xmllib_load_policy("lankhb");
    if (ret != 0) {
        LKLOG(LOG_LEVEL_ERR, "xmllib_load_policy(lankhb) failed(ret:%d)", ret);
        return LANKHB_ERR_POLICY;
    }
    // These land in globals, unlike the device and module paths below, which stay local until the
    // list that holds them has been allocated.
    copy_text(cmdmknod, sizeof cmdmknod, lankhb_get_str("/root/lankhb/mknod", LANKHB_PATHLEN, "mknod"));
    copy_text(cmdinsmod, sizeof cmdinsmod, lankhb_get_str("/root/lankhb/insmod", LANKHB_PATHLEN, "insmod"));
    copy_text(cmdrmmod, sizeof cmdrmmod, lankhb_get_str("/root/lankhb/rmmod", LANKHB_PATHLEN, "rmmod"));
    copy_text(cmduname, sizeof cmduname, lankhb_get_str("/root/lankhb/uname", LANKHB_PATHLEN, "uname -r"));
    std::string khbdev = lankhb_get_str("/root/lankhb/khb/device", LANKHB_PATHLEN, "/dev/vtqkhb");
    int major = lankhb_get_int("/root/lankhb/khb/major", 10);
    int minor = lankhb_get_int("/root/lankhb/khb/minor", 253);
    std::string opath = lankhb_get_str("/root/lankhb/khb/opath", LANKHB_PATHLEN,
                                       "drivers/khb/distribution/current/vtqkhb-%s.o");
    std::string kopath = lankhb_get_str("/root/lankhb/khb/kopath", LANKHB_PATHLEN,
                                        "drivers/khb/distribution/current/vtqkhb-%s.ko");
    std::string olink = lankhb_get_str("/root/lankhb/khb/olink", LANKHB_PATHLEN, "drivers/khb/vtqkhb.o");
    std::string kolink = lankhb_get_str("/root/lankhb/khb/kolink", LANKHB_PATHLEN, "drivers/khb/vtqkhb.ko");
    thstacksz = lankhb_clamp_stacksize(lankhb_get_int("/root/lankhb/thread/stacksize", 0));
    ret = xmllib_unload_policy("lankhb");
    if (ret != 0) LKLOG(LOG_LEVEL_ERR, "xmllib_unload_policy(lankhb) failed(ret:%d)", ret);

    // kernel release
    std::string kver;
    {
        std::string out;
        int r = cmdexec_output(khb_argv_uname(), &out);
        // Only a command that could not be started gives "unknown"; with any other result the text
        // it printed is still used.
        if (r == KHB_ERR_CMDSTART) {
            kver = "unknown";
        } else {
            size_t nl = out.find('\n');
            // Keeps the first line: "abc\n" gives "abc". Without a newline, find returns npos and
            // substr takes the whole text.
            kver = out.substr(0, nl);
            if (kver.size() > 1023) kver.resize(1023);
        }
    }

    // count pass
    std::vector<char> rscbuf, nodebuf;
    // This first pass only counts, because the block has to be sized before anything can be stored
    // in it.
    ret = enum_list([](char *b, int *s) { return shmnm_enumrsc("lankhb", b, s); }, &rscbuf);
    if (ret != 0) {
        LKLOG(LOG_LEVEL_ERR, "shmnm_enumrsc() failed(ret:%d)", ret);
        return LANKHB_ERR_ENUMRSC;
    }
    int currsc = 0;
    for (const char *p = mszfirst(rscbuf.data()); p != nullptr; p = msznext(p)) ++currsc;
    ret = enum_list([](char *b, int *s) { return shmnm_enumnode(b, s); }, &nodebuf);
    if (ret != 0) {
        LKLOG(LOG_LEVEL_ERR, "shmnm_enumnode() failed(ret:%d)", ret);
        return LANKHB_ERR_ENUMNODE;
    }
    int curnode = 0;
    for (const char *p = mszfirst(nodebuf.data()); p != nullptr; p = msznext(p)) ++curnode;
    // A list can be fetched without error and still hold no names. Rejecting that here means
    // currsc and curnode are at least 1 from now on.
    if (currsc <= 0) return LANKHB_ERR_ENUMRSC;
    if (curnode <= 0) return LANKHB_ERR_ENUMNODE;

    size_t total = lankhb_list_size(currsc, curnode);
    // The zeroed memory matters: names and addresses that are not filled in later read as empty
    // strings, and an empty address means unused.
    auto *plist = static_cast<lankhb_list_head *>(std::calloc(1, total));
    if (plist == nullptr) {
        LKLOG(LOG_LEVEL_ERR, "malloc() failed(errno:%d)", errno);
        return LANKHB_ERR_NOMEM;
    }
    LKLOG(LOG_LEVEL_ERR, "plist(0x%08lx):TOTAL(%d)=H(%d)+R(%d*%d)+N(%d*%d*%d)",
          static_cast<unsigned long>(reinterpret_cast<uintptr_t>(plist)), static_cast<int>(total),
          static_cast<int>(sizeof(lankhb_list_head)), static_cast<int>(sizeof(lankhb_list_rsc)), currsc,
          static_cast<int>(sizeof(lankhb_list_node)), curnode, currsc);
    // From here on each error return must go through this helper, since the list is allocated but
    // not yet handed to the caller.
    auto fail = [&](int code) {
        std::free(plist);
        return code;
    };

    bool hostok = false;
    std::string myname = own_hostname(&hostok);
    if (!hostok) {
        LKLOG(LOG_LEVEL_ERR, "gethostname() failed(errno:%d)", errno);
        return fail(LANKHB_ERR_HOSTNAME);
    }
    // The own server's priority serves as its node id; the address pass compares it with each node
    // to fill myip and myname.
    int mypri = -1;
    ret = shmnm_getnodepri(myname.c_str(), &mypri);
    if (ret != 0) {
        LKLOG(LOG_LEVEL_ERR, "shmnm_getnodepri() failed(ret:%d)", ret);
        return fail(LANKHB_ERR_MYPRI);
    }

    plist->maxnode = maxnode;
    plist->maxrsc = maxrsc;
    // Must be set before the first use of lankhb_rsc or lankhb_node, which work out their offsets
    // from it.
    plist->curnode = curnode;
    plist->currsc = currsc;
    // lankhb_read_nm has limited both ports to 1 to 65535, so the narrowing loses nothing.
    plist->hbrport = static_cast<uint16_t>(nm.hbrport);
    plist->hbsport = static_cast<uint16_t>(nm.hbsport);
    plist->mismatch = 0;
    plist->hbto = nm.hbto;
    plist->hbint = nm.hbint;
    plist->dpint = nm.dpint;
    plist->dpretry = nm.dpretry;
    plist->mypri = mypri;
    plist->perfint = nm.perfint;
    // Marks the device as not open. The 0 left by calloc would be a valid descriptor.
    plist->khbfd = -1;
    copy_text(plist->edi, sizeof plist->edi, edi);
    copy_text(plist->ver, sizeof plist->ver, ver);
    copy_text(plist->khbdev, sizeof plist->khbdev, khbdev);
    plist->major = major;
    plist->minor = minor;
    copy_text(plist->opath, sizeof plist->opath, absolute(opath));
    copy_text(plist->kopath, sizeof plist->kopath, absolute(kopath));
    copy_text(plist->olink, sizeof plist->olink, absolute(olink));
    copy_text(plist->kolink, sizeof plist->kolink, absolute(kolink));
    copy_text(plist->kver, sizeof plist->kver, kver);
    LKLOG(LOG_LEVEL_ERR, "KERNEL:%s", plist->kver);

    // Has to follow the copying of the module paths and kver into the list. loadpath and
    // unloadpath, which this function does not assign itself, are logged only after it.
    khb_choose_module(plist);

    // Both notify settings are read here just for the log lines below.
    int downnotify = lankhb_get_int("/root/cluster/downnotify", 1);
    int dyingnotify = lankhb_get_int("/root/cluster/dyingnotify/use", 0);
    LKLOG(LOG_LEVEL_ERR, "maxnode:%d,maxrsc:%d,port(recv:%d,send:%d)", maxnode, maxrsc, plist->hbrport,
          plist->hbsport);
    LKLOG(LOG_LEVEL_ERR, "currsc:%d,curnode:%d", currsc, curnode);
    LKLOG(LOG_LEVEL_ERR, "hbto:%d(msec),hbint:%d(msec),mismatch:%d,warnrate:%d", plist->hbto, plist->hbint,
          plist->mismatch, warnrate);
    LKLOG(LOG_LEVEL_ERR, "dpint:%d(msec),dpretry:%d", plist->dpint, plist->dpretry);
    LKLOG(LOG_LEVEL_ERR, "edition:%s,version:%s", plist->edi, plist->ver);
    LKLOG(LOG_LEVEL_ERR, "thstacksz:%d", thstacksz);
    LKLOG(LOG_LEVEL_ERR, "perfuse:%d,perfsize:%d(mbyte),perfrotate:%d,perfint:%d(msec)", nm.perfuse, nm.perfsize,
          nm.perfrotate, plist->perfint);
    LKLOG(LOG_LEVEL_ERR, "dev:%s,maj:%d,min:%d", plist->khbdev, plist->major, plist->minor);
    LKLOG(LOG_LEVEL_ERR, "loadpath:%s", plist->loadpath);
    LKLOG(LOG_LEVEL_ERR, "unloadpath:%s", plist->unloadpath);
    LKLOG(LOG_LEVEL_ERR, "kver:%s", plist->kver);
    LKLOG(LOG_LEVEL_ERR, "downnotify:%d,dyingnotify:%d", downnotify, dyingnotify);

    // fill pass: resources
    ret = enum_list([](char *b, int *s) { return shmnm_enumrsc("lankhb", b, s); }, &rscbuf);
    if (ret != 0) {
        LKLOG(LOG_LEVEL_ERR, "shmnm_enumrsc() failed(ret:%d)", ret);
        return fail(LANKHB_ERR_ENUMRSC);
    }
    int i = 0;
    for (const char *p = mszfirst(rscbuf.data()); p != nullptr && i < currsc; p = msznext(p), ++i) {
        lankhb_list_rsc *r = lankhb_rsc(plist, i);
        std::snprintf(r->name, sizeof r->name, "%s", p);
        int pri = -1;
        ret = shmnm_getrscpri("lankhb", r->name, &pri);
        if (ret != 0) {
            LKLOG(LOG_LEVEL_ERR, "shmnm_getrscpri(%s) failed(ret:%d)", r->name, ret);
            // A priority that cannot be read becomes -1 and the load goes on; one bad resource
            // does not stop the start.
            pri = -1;
        }
        r->priority = pri;
        LKLOG(LOG_LEVEL_DETAIL, "rsc:%s,pri:%d", r->name, r->priority);
    }
    // One node list is used for all resources, so index j means the same server in each of them.
    // The limit j < curnode again guards against a list that has grown since the count.
    ret = enum_list([](char *b, int *s) { return shmnm_enumnode(b, s); }, &nodebuf);
    if (ret != 0) {
        LKLOG(LOG_LEVEL_ERR, "shmnm_enumnode() failed(ret:%d)", ret);
        return fail(LANKHB_ERR_ENUMNODE);
    }
    for (i = 0; i < currsc; ++i) {
        lankhb_list_rsc *r = lankhb_rsc(plist, i);
        int j = 0;
        for (const char *p = mszfirst(nodebuf.data()); p != nullptr && j < curnode; p = msznext(p), ++j) {
            lankhb_list_node *n = lankhb_node(plist, i, j);
            std::snprintf(n->name, sizeof n->name, "%s", p);
            int pri = -1;
            ret = shmnm_getnodepri(n->name, &pri);
            if (ret != 0) {
                LKLOG(LOG_LEVEL_ERR, "shmnm_getnodepri(%s) failed(ret:%d)", n->name, ret);
                pri = -1;
            }
            n->priority = pri;
            LKLOG(LOG_LEVEL_ERR, "rsc:%s(pri:%d),node:%s(pri:%d)", r->name, r->priority, n->name, n->priority);
        }
    }
    // device numbers
    for (i = 0; i < currsc; ++i) {
        lankhb_list_rsc *r = lankhb_rsc(plist, i);
        // Set before the name check so that a skipped resource is left with an invalid device id.
        // The address and status passes then pass over it.
        r->devid = -1;
        // The name becomes part of a settings path, so it is checked before being joined: "hb1"
        // gives "/root/heartbeat/lankhb@hb1/device".
        if (xmllib_check_name(r->name) != 0) continue;
        std::string path = std::string("/root/heartbeat/lankhb@") + r->name + "/device";
        r->devid = lankhb_get_int(path.c_str(), -1);
    }
    // resume mode
    int action = 0;
    char acttype[32] = {0}, actname[32] = {0};
    ret = shmcm_getaction(&action, acttype, actname);
    if (ret != 0) {
        LKLOG(LOG_LEVEL_ERR, "shmcm_getaction() failed(ret:%d)", ret);
        // This value matches none of the resume actions below, so after a failed read only
        // brestart can still turn resume on.
        action = 0x2000000;
    }
    // Resume applies for four action codes, or when lankhb_main set brestart. It decides whether
    // the statuses in shared memory are kept or overwritten with offline.
    bool resume = action == 0x1000005 || action == 0x2000005 || action == 0x1000004 || action == 0x2000004 ||
                  brestart != 0;
    if (resume) LKLOG(LOG_LEVEL_ERR, "change mode to resume(act:0x%08x)", static_cast<unsigned>(action));
    // addresses
    for (i = 0; i < currsc; ++i) {
        lankhb_list_rsc *r = lankhb_rsc(plist, i);
        if (r->devid < 0) {
            LKLOG(LOG_LEVEL_WARN, "device id(%d) is invalid", r->devid);
            continue;
        }
        for (int j = 0; j < curnode; ++j) {
            lankhb_list_node *n = lankhb_node(plist, i, j);
            // Stays empty when the name is refused or the setting is missing, and
            // lankhb_initial_status then treats the server as unused.
            std::string ip;
            if (xmllib_check_name(n->name) == 0) {
                std::string path = std::string("/root/server@") + n->name + "/device@" + std::to_string(r->devid) +
                                   "/info";
                ip = lankhb_get_str(path.c_str(), 46, "");
            }
            // Drops a prefix length: "a.b.c.d/24" becomes "a.b.c.d".
            size_t slash = ip.find('/');
            if (slash != std::string::npos) ip.resize(slash);
            std::snprintf(n->ip, sizeof n->ip, "%s", ip.c_str());
            // The own server's entry is also copied to the resource, so its address can be read
            // there without searching the nodes.
            if (n->priority == mypri) {
                std::snprintf(r->myip, sizeof r->myip, "%s", n->ip);
                std::snprintf(r->myname, sizeof r->myname, "%s", n->name);
                LKLOG(LOG_LEVEL_ERR, "rsc=%s,ownnode=%s(pri=%d,ip=%s)", r->name, n->name, n->priority, n->ip);
            }
            LKLOG(LOG_LEVEL_ERR, "rsc:%s,node:%s(IP=%s)", r->name, n->name, n->ip);
        }
    }
    // initial status, written to the node table
    bool changed = false;
    for (i = 0; i < currsc; ++i) {
        lankhb_list_rsc *r = lankhb_rsc(plist, i);
        if (r->devid < 0) {
            LKLOG(LOG_LEVEL_WARN, "device id(%d) is invalid", r->devid);
        } else {
            // One changed resource is enough to set the flag for the whole list; later resources
            // do not clear it.
            if (lankhb_initial_status(plist, i, myname.c_str(), resume)) changed = true;
            for (int j = 0; j < curnode; ++j) {
                lankhb_list_node *n = lankhb_node(plist, i, j);
                // Written back for every server, even one whose status was kept. A failed write is
                // logged and the loop goes on, so the others are still published.
                ret = shmnm_setrscsvstat("lankhb", r->name, n->priority, n->stat);
                if (ret != 0)
                    LKLOG(LOG_LEVEL_ERR, "shmnm_setrscsvstat(rsc:%s,nodeid:%d) failed(ret:%d)", r->name, n->priority,
                          ret);
                ret = shmnm_setrscsvstat_nw("lankhb", r->name, n->priority, n->stat_nw);
                if (ret != 0)
                    LKLOG(LOG_LEVEL_ERR, "shmnm_setrscsvstat_nw(rsc:%s,nodeid:%d) failed(ret:%d)", r->name,
                          n->priority, ret);
            }
        }
    }
    // Runs in a second loop, after the server statuses of all resources have been written.
    // Resources with an invalid device id are included.
    for (i = 0; i < currsc; ++i) setrscstat(plist, lankhb_rsc(plist, i));
    // A fresh start raises no change notice; only a resume that altered a stored status does.
    if (resume && changed) {
        ret = sem_set_statchange(1);
        if (ret != 0) LKLOG(LOG_LEVEL_ERR, "sem_set_statchange() failed(ret:%d)", ret);
    }
    *pplist = plist;
    return 0;
}

// Reads the down-packet settings again just before down packets are sent, so edits made since the
// start take effect. The list is updated only after the reload and policy load succeed; on an
// error the old values stay in use, and usr2_recv ignores the failure. A null list is accepted and
// returns 0.
int loadexit(lankhb_list_head *plist) {
    if (plist == nullptr) {
        LKLOG(LOG_LEVEL_ERR, "IGNORE: plist is NULL");
        return 0;
    }
    // One lock covers reload, load, read and unload, since they all work on the same
    // configuration. Each way out releases it before logging.
    pthread_mutex_lock(&g_confmutex);
    int ret = xmllib_reload_config();
    if (ret != 0) {
        pthread_mutex_unlock(&g_confmutex);
        LKLOG(LOG_LEVEL_ERR, "xmllib_reload_config() failed(ret:%d)", ret);
        return LANKHB_ERR_RELOAD;
    }
    ret = xmllib_load_policy("nm");
    if (ret != 0) {
        pthread_mutex_unlock(&g_confmutex);
        LKLOG(LOG_LEVEL_ERR, "xmllib_load_policy(nm) failed(ret:%d)", ret);
        return LANKHB_ERR_POLICY;
    }
    int dpint = 0, dpretry = 5;
    lankhb_read_downpacket(&dpint, &dpretry);
    ret = xmllib_unload_policy("nm");
    pthread_mutex_unlock(&g_confmutex);
    if (ret != 0) LKLOG(LOG_LEVEL_ERR, "xmllib_unload_policy(nm) failed(ret:%d)", ret);
    plist->dpint = dpint;
    plist->dpretry = dpretry;
    LKLOG(LOG_LEVEL_ERR, "dpint:%d(msec),dpretry:%d", dpint, dpretry);
    return 0;
}

// ------------------------------------------------------------ threads
int setstacksz(pthread_attr_t *attr) {
    size_t sz = 0;
    int ret = pthread_attr_getstacksize(attr, &sz);
    if (ret != 0)
        LKLOG(LOG_LEVEL_ERR, "pthread_attr_getstacksize() failed(ret:%d,errno:%d)", ret, errno);
    else
        LKLOG(LOG_LEVEL_DETAIL, "pthread_attr_getstacksize(%d)", static_cast<int>(sz));
    if (thstacksz != 0) {
        ret = pthread_attr_setstacksize(attr, static_cast<size_t>(thstacksz));
        if (ret != 0)
            LKLOG(LOG_LEVEL_ERR, "pthread_attr_setstacksize(%d) failed(ret:%d,errno:%d)", thstacksz, ret, errno);
        else
            LKLOG(LOG_LEVEL_DETAIL, "pthread_attr_setstacksize(%d)", thstacksz);
    }
    return 0;
}

namespace {

// Sets *attr_ok and *made separately as each step succeeds, so that join_thread can clean up after
// a start that got only halfway. plist is handed to the thread as a bare pointer and must stay
// allocated until the thread is joined.
bool start_thread(const char *what, pthread_attr_t *attr, bool *attr_ok, pthread_t *th, bool *made,
                  void *(*fn)(void *), lankhb_list_head *plist) {
    int ret = pthread_attr_init(attr);
    if (ret != 0) {
        LKLOG(LOG_LEVEL_ERR, "pthread_attr_init(%s) failed(ret:%d,errno:%d)", what, ret, errno);
        return false;
    }
    *attr_ok = true;
    setstacksz(attr);
    ret = pthread_create(th, attr, fn, plist);
    if (ret != 0) {
        LKLOG(LOG_LEVEL_ERR, "pthread_create(%s) failed(ret:%d,errno:%d)", what, ret, errno);
        return false;
    }
    *made = true;
    return true;
}

// Can be called for a thread that was never created: the join is skipped and only the attribute is
// destroyed. Clearing *attr_ok prevents a second destroy. It blocks until the thread ends, so a
// thread that runs until told to stop must be cancelled first.
void join_thread(const char *what, pthread_t th, bool made, pthread_attr_t *attr, bool *attr_ok) {
    if (made) {
        void *res = nullptr;
        int ret = pthread_join(th, &res);
        if (ret != 0)
            LKLOG(LOG_LEVEL_ERR, "pthread_join(%s) failed(ret:%d,errno:%d)", what, ret, errno);
        else if (res == PTHREAD_CANCELED)
            LKLOG(LOG_LEVEL_INFO, "pthread_join(%s) success(ret:%d,canceled)", what, ret);
        else
            LKLOG(LOG_LEVEL_INFO, "pthread_join(%s) success(ret:%d,thret:%s)", what, ret,
                  res != nullptr ? static_cast<const char *>(res) : "(null)");
    }
    if (*attr_ok) {
        pthread_attr_destroy(attr);
        *attr_ok = false;
    }
}

}  // namespace

// ------------------------------------------------------------ signals
int set_signal_mask(void) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGUSR2);
    return pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Asks each running thread to stop but does not wait; the joins follow in lankhb_main. Each cancel
// is attempted whether or not an earlier one failed. It may run twice in one life of the process,
// once from check_signal and once from wait_signal.
int usr1_recv(void) {
    LKLOG(LOG_LEVEL_DETAIL, "stop threads");
    int ret;
    if (perfpth_made && (ret = lankhb_cancel(LANKHB_TH_PERF)) != 0)
        LKLOG(LOG_LEVEL_ERR, "pthread_cancel(perfpth) failed(ret:%d,errno%d)", ret, errno);
    if (bwatchth && watchpth_made && (ret = lankhb_cancel(LANKHB_TH_WATCH)) != 0)
        LKLOG(LOG_LEVEL_ERR, "pthread_cancel(watchpth) failed(ret:%d,errno%d)", ret, errno);
    if (recvpth_made && (ret = lankhb_cancel(LANKHB_TH_RECV)) != 0)
        LKLOG(LOG_LEVEL_ERR, "pthread_cancel(recvpth) failed(ret:%d,errno%d)", ret, errno);
    if (sendpth_made && (ret = lankhb_cancel(LANKHB_TH_SEND)) != 0)
        LKLOG(LOG_LEVEL_ERR, "pthread_cancel(sendpth) failed(ret:%d,errno%d)", ret, errno);
    bsigrecv = 1;
    return 0;
}

// Handles a status notice. Standard signals do not queue, so several notices may arrive as one;
// the current status is therefore read from shared memory rather than worked out from the number
// of signals.
int usr2_recv(lankhb_list_head *plist) {
    int cs = 0;
    int ret = shmnm_getclstat(&cs);
    if (ret != 0) {
        LKLOG(LOG_LEVEL_ERR, "shmnm_getclstat() failed(ret:%d)", ret);
    } else if (cs == clstat) {
        LKLOG(LOG_LEVEL_DETAIL, "no change clstat(%d)", cs);
    } else {
        LKLOG(LOG_LEVEL_ERR, "change clstat(%d->%d)", clstat.load(), cs);
        // Stored before the driver is told, so a failed SET_CLSTAT is not repeated by a later
        // signal with the same status.
        clstat = cs;
        KHB_CLSTAT rec{};
        rec.clstat = cs;
        if (khb_ioctl(plist, KHB_REQ_SET_CLSTAT, &rec) != 0)
            LKLOG(LOG_LEVEL_DETAIL, "SET_CLSTAT:failed(ret:%d,errno:%d)", -1, errno);
        else
            LKLOG(LOG_LEVEL_DETAIL, "SET_CLSTAT:success");
        // Down packets go out only on a change to status 2, and only if sem_wait_downnotify(0)
        // returns 0. Any other result means no packet.
        if (cs == 2) {
            if (sem_wait_downnotify(0) != 0) {
                LKLOG(LOG_LEVEL_ERR, "send downpacket : NO");
            } else {
                LKLOG(LOG_LEVEL_ERR, "send downpacket : YES");
                ret = loadexit(plist);
                if (ret != 0)
                    LKLOG(LOG_LEVEL_ERR, "IGNORE: loadexit(0x%08lx) failed(ret:%d)",
                          static_cast<unsigned long>(reinterpret_cast<uintptr_t>(plist)), ret);
                pthread_attr_t dpattr;
                bool dpattr_ok = false, dp_made = false;
                pthread_t dpth;
                start_thread("dpsend", &dpattr, &dpattr_ok, &dpth, &dp_made, dpsend, plist);
                // Joined at once, so signal handling pauses until dpsend has finished, and a
                // SIGUSR1 that arrives meanwhile stays pending. The wait also keeps dpattr and the
                // other locals valid for as long as they are needed.
                join_thread("dpsend", dpth, dp_made, &dpattr, &dpattr_ok);
            }
        }
    }
    // Reached even when the status could not be read or had not changed, so the first SIGUSR2
    // releases heartbeat sending in every case.
    if (!bhbsend) {
        bhbsend = 1;
        LKLOG(LOG_LEVEL_DETAIL, "start hbsend");
    }
    return 0;
}

// Collects the signals that piled up during start-up without blocking. It loops until none is
// left, or stops at SIGUSR1. That stop does not end lankhb_main: the start goes on, and
// wait_signal sees bsigrecv and cancels whatever was started in between.
int check_signal(lankhb_list_head *plist) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGUSR2);
    for (;;) {
        // A zero timeout makes sigtimedwait a plain poll; EAGAIN then simply means that nothing is
        // pending.
        timespec zero{0, 0};
        siginfo_t si;
        int sig = sigtimedwait(&set, &si, &zero);
        if (sig < 0) {
            if (errno == EAGAIN) {
                LKLOG(LOG_LEVEL_DETAIL, "no signal");
            } else {
                LKLOG(LOG_LEVEL_ERR, "sigtimedwait() failed (errno=%d)", errno);
            }
            return 0;
        }
        if (sig == SIGUSR2) {
            LKLOG(LOG_LEVEL_DETAIL, "recv SIGUSR2");
            usr2_recv(plist);
        } else if (sig == SIGUSR1) {
            LKLOG(LOG_LEVEL_DETAIL, "recv SIGUSR1");
            usr1_recv();
            return 0;
        } else {
            LKLOG(LOG_LEVEL_WARN, "recv invalid signal(%d), ignore", sig);
        }
    }
}

// Blocks the main thread for the working life of the process. SIGUSR2 is handled and the wait
// resumes; SIGUSR1 or a lasting sigwaitinfo error ends it.
int wait_signal(lankhb_list_head *plist) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGUSR2);
    while (!bsigrecv) {
        siginfo_t si;
        int sig = sigwaitinfo(&set, &si);
        if (sig < 0) {
            if (errno == EINTR) {
                LKLOG(LOG_LEVEL_DETAIL, "sigwaitinfo() interrupted, retry");
                continue;
            }
            LKLOG(LOG_LEVEL_ERR, "sigwaitinfo() failed (errno=%d)", errno);
            break;
        }
        if (sig == SIGUSR1) {
            LKLOG(LOG_LEVEL_DETAIL, "recv SIGUSR1");
            break;
        }
        if (sig == SIGUSR2) {
            LKLOG(LOG_LEVEL_DETAIL, "recv SIGUSR2");
            usr2_recv(plist);
        } else {
            LKLOG(LOG_LEVEL_WARN, "recv invalid signal(%d), ignore", sig);
        }
    }
    // Runs on every way out of the loop, including an early stop seen by check_signal. Without it
    // the threads would not be cancelled and the joins in lankhb_main could block for good.
    usr1_recv();
    return 0;
}

// ------------------------------------------------------------ main
int lankhb_main(void) {
    // 1. signals
    for (int sig = 1; sig <= 30; ++sig) {
        // The system does not allow the action of these two to be changed.
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        // Signal 17 is SIGCHLD on common Linux platforms. It keeps its default action because
        // ignoring it would make the kernel discard the exit status of child processes, and
        // waiting for them would fail.
        bool dfl = sig == 4 || sig == 6 || sig == 8 || sig == 11 || sig == 15 || sig == 17;
        // SIGUSR1 and SIGUSR2 are ignored at first too, so one that arrives before the mask is set
        // is dropped instead of ending the process. On Linux, once blocked, they stay pending even
        // though they are ignored.
        signal(sig, dfl ? SIG_DFL : SIG_IGN);
    }
    // The result is kept because the log is not open yet; it is reported after lankhb_loginit.
    int mret = set_signal_mask();
    // 2-3. configuration
    if (xmllib_init("lankhb") != 0) return LANKHB_EXIT_XMLINIT;
    // A failure up to this point can be seen only from the exit code.
    if (xmllib_load_config() != 0) {
        xmllib_term();
        return LANKHB_EXIT_CONFIG;
    }
    // 4. log
    lankhb_loginit();
    if (mret != 0) LKLOG(LOG_LEVEL_ERR, "pthread_sigmask() failed (ret=%d)", mret);
    LKLOG(LOG_LEVEL_INFO, "lankhb starting");
    LKLOG(LOG_LEVEL_ERR, "%s %s", "lankhb.cpp", "1.0");
    LKLOG(LOG_LEVEL_ERR, "MAKE: %s %s", __DATE__, __TIME__);
    // 5. tell the starter (never init, nor 0: a parent outside our pid
    // namespace, where kill() would hit our whole process group)
    if (pid_t parent = getppid(); parent > 1) kill(parent, SIGUSR2);
    // 6. clock
    tckconf = sysconf(_SC_CLK_TCK);
    if (tckconf == -1) {
        LKLOG(LOG_LEVEL_ERR, "sysconf(_SC_CLK_TCK) failed(errno:%d) -> use %d", errno, 100);
        tckconf = 100;
    }
    LKLOG(LOG_LEVEL_INFO, "clock:%d per sec", static_cast<int>(tckconf));
    // 7. scheduling
    int ret = setsched();
    // Not fatal: the process goes on with normal scheduling and without locked memory.
    if (ret != 0) LKLOG(LOG_LEVEL_ERR, "setsched() failed(ret:%d)", ret);
    // MCL_FUTURE also covers memory mapped later, such as the list and the thread stacks.
    if (bmlock && mlockall(MCL_CURRENT | MCL_FUTURE) != 0) {
        LKLOG(LOG_LEVEL_WARN, "mlockall() failed(errno:%d)", errno);
        bmlock = 0;
    }
    // Shared exit for failures before the threads start. IPC goes first and the log closes before
    // the configuration library does, so the shutdown is still recorded. The ipc argument says
    // whether attachipc succeeded.
    auto unwind = [&](int code, bool ipc) {
        if (ipc) detachipc();
        LKLOG(LOG_LEVEL_INFO, "lankhb shutting down");
        lankhb_logterm();
        xmllib_unload_config();
        xmllib_term();
        if (bmlock) munlockall();
        return code;
    };
    // 8. IPC
    ret = attachipc();
    if (ret != 0) {
        LKLOG(LOG_LEVEL_ERR, "attachipc() failed(ret:%d)", ret);
        // false, because attachipc has already released whatever it had attached.
        return unwind(LANKHB_EXIT_IPC, false);
    }
    // 9. start-up wait state
    int wait = 1;
    ret = shmnm_getwaitstat(&wait);
    if (ret != 0) {
        LKLOG(LOG_LEVEL_ERR, "shmnm_getwaitstat() failed(ret:%d)", ret);
        // An unreadable wait state counts as 1 and so leads to a resume, which keeps the stored
        // statuses rather than resetting them to offline.
        wait = 1;
    }
    if (wait == 1) brestart = 1;
    // 10. settings and list
    lankhb_list_head *plist = nullptr;
    ret = loadinfo(&plist);
    if (ret != 0) {
        LKLOG(LOG_LEVEL_ERR, "loadinfo() failed(ret:%d)", ret);
        return unwind(LANKHB_EXIT_LOADINFO, true);
    }
    // 11. module
    ret = khb_init(plist);
    // A module failure does not end the process; start-up carries on after the clean-up. khb_term
    // is called again at shutdown, so it has to cope with a second call on the same list.
    if (ret != 0) {
        LKLOG(LOG_LEVEL_ERR, "khb_init() failed(ret:%d)", ret);
        khb_term(plist);
    }
    // 12.
    check_signal(plist);
    // 13. receive thread with the start-up hand-over
    ret = pthread_mutex_lock(&rmutex);
    if (ret != 0) LKLOG(LOG_LEVEL_ERR, "pthread_mutex_lock() failed(ret:%d,errno:%d)", ret, errno);
    // rmutex is already held here and is released only inside pthread_cond_timedwait. A signal the
    // thread sends while holding rmutex therefore cannot come before this thread is waiting for
    // it.
    if (start_thread("recv", &recvattr, &recvattr_ok, &recvpth, &recvpth_made, hbrecv, plist)) {
        // Waits at most three times one second, then goes on whether or not the receive thread has
        // reported.
        for (int k = 0; k < 3; ++k) {
            timespec ts{};
            clock_gettime(CLOCK_REALTIME, &ts);
            // pthread_cond_timedwait takes an absolute time, so the deadline is worked out afresh
            // in each round; reusing the old one would time out at once.
            ts.tv_sec += 1;
            int w = pthread_cond_timedwait(&rcond, &rmutex, &ts);
            if (w == 0) {
                LKLOG(LOG_LEVEL_ERR, "recv thread initialized");
                break;
            }
            LKLOG(LOG_LEVEL_ERR, "waiting recv thread initialize");
        }
    }
    ret = pthread_mutex_unlock(&rmutex);
    if (ret != 0) LKLOG(LOG_LEVEL_ERR, "pthread_mutex_unlock() failed(ret:%d,errno:%d)", ret, errno);
    // 14-17.
    check_signal(plist);
    // Start results are not tested from here on. A failed start is logged, its made flag stays
    // false, and the cancel and join steps pass over it.
    start_thread("send", &sendattr, &sendattr_ok, &sendpth, &sendpth_made, hbsend, plist);
    LKLOG(LOG_LEVEL_ERR, "bwatchth: %d", bwatchth);
    if (bwatchth) start_thread("watch", &watchattr, &watchattr_ok, &watchpth, &watchpth_made, hbwatch, plist);
    start_thread("perf", &perfattr, &perfattr_ok, &perfpth, &perfpth_made, hbperf, plist);
    // 18.
    wait_signal(plist);
    // 19.
    join_thread("perf", perfpth, perfpth_made, &perfattr, &perfattr_ok);
    if (bwatchth) join_thread("watch", watchpth, watchpth_made, &watchattr, &watchattr_ok);
    join_thread("send", sendpth, sendpth_made, &sendattr, &sendattr_ok);
    // After this last join no worker thread can still use plist, which is why the driver, the IPC
    // areas and the list itself are released only below.
    join_thread("recv", recvpth, recvpth_made, &recvattr, &recvattr_ok);
    // 20.
    khb_term(plist);
    detachipc();
    LKLOG(LOG_LEVEL_INFO, "lankhb shutting down");
    // The log closes after the last message and before the configuration library is shut down, the
    // reverse of the start-up order.
    lankhb_logterm();
    xmllib_unload_config();
    xmllib_term();
    std::free(plist);
    if (bmlock) munlockall();
    return LANKHB_EXIT_OK;
}
