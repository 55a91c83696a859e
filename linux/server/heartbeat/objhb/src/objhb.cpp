// Object-storage heartbeat agent: start-up and end, the settings tables,
// going online and offline, the cloud library's callback, the status thread
// with its decision table, the status writers and the suppression list.
#include "objhb.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "common_xmlget.h"
#include "objhb_thread.h"
#include "vtqipc.h"
#include "vtqlog.h"
#include "vtqxml.h"

// Shared by three parties: the callers of the public functions, the cloud library's callback and
// the status thread. The table layout and the names stay fixed from objhb_xml_load until
// objhb_undo, so lookups take no lock; the statuses, times and update_stat fields change under the
// status mutex once the thread runs.
OBJHB_CTX g_objhb_ctx;
// A reference to the common log pointer itself, so a handle set later through either name is seen
// by both.
void *&g_loghandle = g_common_loghandle;

namespace {

OBJHB_CTX &ctx = g_objhb_ctx;
// Set by the status thread and polled by objhb_init without the mutex, hence atomic.
std::atomic<bool> g_first_pass{false};  // the status thread's first pass is done
// Lets objhb_undo call vtqcloud_term only after a vtqcloud_init_ex that succeeded.
bool g_cloud = false;                   // the cloud library is started

#define LOG(level, ...) common_log((level), __VA_ARGS__)

int get_int(const char *key, int *v) {
    int size = sizeof(int);
    return xmllib_get_value(key, VTQ_XMLTYPE_INT, v, &size);
}

// Cuts src to what fits and terminates it: an 8-byte dst keeps at most 7 characters. size must be
// at least 1, since size - 1 would wrap at 0. strnlen stops at the limit, so src need not be
// terminated within it.
void copy(char *dst, size_t size, const char *src) {
    size_t n = strnlen(src, size - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// ---------------------------------------------------------------- configuration, log, IPC

int objhb_xml_init() {
    // The three flags go in by address, and objhb_xml_term hands over the same three, so the pair
    // of calls shares one record of what was started.
    return common_unix_xml_init("objhb", &ctx.init_flag.xml, &ctx.init_flag.pol, &ctx.init_flag.conf,
                                xmllib_load_config, "xmllib_load_config");
}

void objhb_xml_term() { common_unix_xml_term("objhb", &ctx.init_flag.xml, &ctx.init_flag.pol, &ctx.init_flag.conf); }

int objhb_ipc_init() { return common_unix_ipc_init(&ctx.init_flag.sem, &ctx.init_flag.shmcm, &ctx.init_flag.shmnm); }

void objhb_ipc_term() { common_unix_ipc_term(&ctx.init_flag.sem, &ctx.init_flag.shmcm, &ctx.init_flag.shmnm); }

// ---------------------------------------------------------------- tables

void objhb_xml_unload() {
    // Pairs point into srvhead and resources into rscsrvhead, so the three blocks are released
    // together. Free accepts null, which makes this usable after a partly failed allocation and on
    // a second call; the zero counts keep every loop over the tables from touching them.
    free(ctx.srvhead);
    free(ctx.rschead);
    free(ctx.rscsrvhead);
    ctx.srvhead = nullptr;
    ctx.rschead = nullptr;
    ctx.rscsrvhead = nullptr;
    ctx.srvnum = ctx.rscnum = ctx.rscsrvnum = 0;
}

template <typename T>
T *alloc_table(size_t n) {
    // At least one element is requested, so an empty table still gets a pointer and null means
    // only that memory ran out. The zeroed memory matters too: a new resource has a null handle
    // and an empty suppression list, and a new pair has no object times.
    size_t bytes = sizeof(T) * (n == 0 ? 1 : n);
    auto *p = static_cast<T *>(calloc(1, bytes));
    if (p == nullptr) LOG(LOG_LEVEL_ERR, "malloc(%d) failed (errno=%d)", static_cast<int>(bytes), errno);
    return p;
}

// Both settings are required: hbto is the base of the time-out, before objhb_scaled_timeout
// multiplies it, and hbdelay is the percentage of it at which in_delay_band starts. A failed read
// ends the whole load.
int objhb_xml_load_cls() {
    const char *k = "/root/cluster/heartbeat/timeout";
    int r = get_int(k, &ctx.hbto);
    if (r != 0) {
        LOG(LOG_LEVEL_ERR, "xmllib_get_value(%s) failed (ret=%d)", k, r);
        return NM_ERR_GETVALUE;
    }
    k = "/root/cluster/delaywarn/heartbeat";
    if ((r = get_int(k, &ctx.hbdelay)) != 0) {
        LOG(LOG_LEVEL_ERR, "xmllib_get_value(%s) failed (ret=%d)", k, r);
        return NM_ERR_GETVALUE;
    }
    LOG(LOG_LEVEL_INFO, "hbto=%d, hbdelay=%d", ctx.hbto, ctx.hbdelay);
    return 0;
}

// Whether the resource's device is used on the server (device info not 0).
bool objhb_xml_load_dev(const char *rsc, const char *srv) {
    int info = 0;
    // A device setting that cannot be read counts as not used, so the caller needs no separate
    // error path.
    if (common_xmlget_devinfo(&info, OBJHB_SUBSTR, rsc, srv) != 0) return false;
    return info != 0;
}

// 15 for a server of a resource, forced (used for resources or servers that
// are not watched).
void write_unused_srv(const char *rsc, const OBJHB_SRV &srv) {
    // Works on a throwaway pair, because the status setter wants a pair with a server behind it
    // and these servers get no entry in rscsrvhead.
    OBJHB_SRV s = srv;
    OBJHB_RSCSRV pair{};
    pair.srv = &s;
    objhb_ipc_set_hbrscsvstat(rsc, &pair, VTQ_STATUS_UNUSED, 1);
}

// Loads in two phases. The first collects servers and used resources in vectors while the counts
// are still unknown; the second allocates arrays of exact size and links them by pointer. Pointers
// are taken only into the final arrays, which do not move. Resources and servers that are not
// watched get their unused status on the way and no table entry.
int objhb_xml_load() {
    char *srvlist = nullptr, *rsclist = nullptr;
    int srvsize = 0, rscsize = 0;
    int r = common_xmlget_malloc_enum_server(&srvlist, &srvsize);
    if (r != 0) return r;
    // The local server's name decides below whether a resource is watched by this agent at all.
    COMMON_SRV_T self{};
    if ((r = common_xmlget_hostname(&self)) != 0) {
        free(srvlist);
        return r;
    }
    if ((r = common_xmlget_malloc_enum_resource(&rsclist, &rscsize, OBJHB_SUBSTR)) != 0) {
        free(srvlist);
        return r;
    }
    // From here on both name lists are owned, and every exit has to go through done to release
    // them; the returns above free by hand what they hold so far.
    auto done = [&](int code) {
        free(srvlist);
        free(rsclist);
        return code;
    };
    // The lists are arrays of fixed-width slots, not packed strings: name i starts at i *
    // COMMON_NAME_SLOT, and the byte size divided by the slot width gives the count.
    const int nsrv = srvsize / COMMON_NAME_SLOT;
    const int nrsc = rscsize / COMMON_NAME_SLOT;
    if ((r = objhb_xml_load_cls()) != 0) return done(r);

    std::vector<OBJHB_SRV> servers;
    for (int i = 0; i < nsrv; ++i) {
        const char *n = srvlist + i * COMMON_NAME_SLOT;
        COMMON_SRV_T s{};
        if ((r = common_xmlget_srvinfo(&s, n)) != 0) {
            LOG(LOG_LEVEL_ERR, "objhb_xml_load_srv(%s) failed (ret=%d)", n, r);
            // A server whose details cannot be read is left out of the table, and the load goes on
            // with the others.
            continue;
        }
        OBJHB_SRV o{};
        copy(o.name, sizeof o.name, s.name);
        o.priority = s.priority;
        servers.push_back(o);
    }

    // Holds indexes instead of pointers because srvhead does not exist yet. The servers are copied
    // there in the same order, so index s stays valid for it.
    struct Kept {
        OBJHB_RSC rsc;
        std::vector<size_t> srvs;  // indexes into servers
    };
    std::vector<Kept> kept;
    size_t npairs = 0;
    for (int i = 0; i < nrsc; ++i) {
        const char *name = rsclist + i * COMMON_NAME_SLOT;
        Kept k{};
        // Skipped, not shortened: the name is the key by which find_rsc matches callbacks, and a
        // cut name would no longer match or could equal another one. The >= keeps room for the
        // terminator.
        if (strlen(name) >= sizeof k.rsc.name) {
            LOG(LOG_LEVEL_ERR, "%s: too long resource name", name);
            continue;
        }
        copy(k.rsc.name, sizeof k.rsc.name, name);
        bool used = objhb_xml_load_dev(name, self.name);
        if (used) {
            std::string key = std::string("/root/heartbeat/objhb@") + name + "/platform";
            // Carries the size of the buffer into the call, which bounds the string that is read.
            int size = sizeof k.rsc.platform;
            if ((r = xmllib_get_value(key.c_str(), VTQ_XMLTYPE_STRING, k.rsc.platform, &size)) != 0) {
                LOG(LOG_LEVEL_ERR, "%s: xmllib_get_value(%s) failed (ret=%d)", name, key.c_str(), r);
                // Without a platform no cloud handle can be created for the resource, so it is
                // treated like one whose device is not used here.
                used = false;
            }
        }
        if (!used) {
            // Not used on this server means not watched from here, so the status is unused for
            // every server, whatever their own device settings say.
            for (auto &s : servers) write_unused_srv(name, s);
            OBJHB_RSC tmp{};
            copy(tmp.name, sizeof tmp.name, name);
            objhb_ipc_set_hbrscstat(&tmp, VTQ_STATUS_UNUSED, 1);
            LOG(LOG_LEVEL_INFO, "%s: (unused)", name);
            continue;
        }
        for (size_t s = 0; s < servers.size(); ++s) {
            if (objhb_xml_load_dev(name, servers[s].name)) {
                LOG(LOG_LEVEL_INFO, "%s: (used on %s, svid=%d)", name, servers[s].name, servers[s].priority);
                k.srvs.push_back(s);
            } else {
                write_unused_srv(name, servers[s]);
                LOG(LOG_LEVEL_INFO, "%s: (unused on %s)", name, servers[s].name);
            }
        }
        if (k.srvs.empty()) {
            LOG(LOG_LEVEL_INFO, "%s: (unused on all servers)", name);
            continue;
        }
        k.rsc.srvnum = static_cast<int>(k.srvs.size());
        // Summed up to size the one array that holds the pairs of all resources.
        npairs += k.srvs.size();
        kept.push_back(k);
    }

    // the tables, each of its final size
    ctx.srvhead = alloc_table<OBJHB_SRV>(servers.size());
    ctx.rschead = alloc_table<OBJHB_RSC>(kept.size());
    ctx.rscsrvhead = alloc_table<OBJHB_RSCSRV>(npairs);
    // One failed allocation gives up all three; objhb_xml_unload copes with those that are null.
    if (!ctx.srvhead || !ctx.rschead || !ctx.rscsrvhead) {
        objhb_xml_unload();
        return done(NM_ERR_MEMALLOC_FAILED);
    }
    for (size_t s = 0; s < servers.size(); ++s) ctx.srvhead[s] = servers[s];
    // p runs on across resources, so each one gets a consecutive run of rscsrvhead. With two
    // resources used on 3 and 2 servers, npairs is 5, the first run starts at 0 and the second at
    // 3. srvnum, set above, bounds each run.
    size_t p = 0;
    for (size_t i = 0; i < kept.size(); ++i) {
        OBJHB_RSC &rsc = ctx.rschead[i];
        rsc = kept[i].rsc;
        rsc.rscsrv = ctx.rscsrvhead + p;
        for (size_t s : kept[i].srvs) ctx.rscsrvhead[p++].srv = &ctx.srvhead[s];
    }
    // The counts are set only once the tables are complete, so they never cover an entry that has
    // not been filled.
    ctx.srvnum = static_cast<int>(servers.size());
    ctx.rscnum = static_cast<int>(kept.size());
    ctx.rscsrvnum = static_cast<int>(npairs);
    return done(0);
}

// ---------------------------------------------------------------- helpers

OBJHB_RSC *find_rsc(const char *name) {
    // A null name from the callback gives not found instead of reaching strcmp. The caller reports
    // it.
    if (name == nullptr) return nullptr;
    for (int i = 0; i < ctx.rscnum; ++i)
        if (strcmp(ctx.rschead[i].name, name) == 0) return &ctx.rschead[i];
    return nullptr;
}

// Searches only the resource's own run of pairs, so a server that exists but is not used for this
// resource is not found. rsc must not be null.
OBJHB_RSCSRV *find_pair(OBJHB_RSC *rsc, const char *host) {
    if (host == nullptr) return nullptr;
    for (int i = 0; i < rsc->srvnum; ++i)
        if (strcmp(rsc->rscsrv[i].srv->name, host) == 0) return &rsc->rscsrv[i];
    return nullptr;
}

// The delay band: hbdelay% of T <= v < T.
bool in_delay_band(uint64_t v, uint64_t t) {
    // Multiplies before dividing to keep the precision: with hbdelay 80 and t 90000 the threshold
    // is 72000, so 72000 to 89999 is late and 90000 is already a time-out. A negative percentage
    // counts as 0, which puts every value below t in the band. With t 0 nothing is.
    uint64_t threshold = static_cast<uint64_t>(ctx.hbdelay < 0 ? 0 : ctx.hbdelay) * t / 100;
    return threshold <= v && v < t;
}

// The variadic arguments have to fit the message behind id, so ms is passed only for messages that
// take it; command time-outs are reported without it.
void event(int id, const char *rsc, const char *what, unsigned ms, bool with_ms) {
    if (with_ms)
        log_write(g_loghandle, LOG_LEVEL_EVENT, id, __FILE__, __LINE__, __func__, nullptr, rsc, what, ms);
    else
        log_write(g_loghandle, LOG_LEVEL_EVENT, id, __FILE__, __LINE__, __func__, nullptr, rsc, what);
}

// The mutex belongs to the status thread's handle, so these two need ctx.status_thread to be set.
int lock_status() { return objhb_thread_mutex_lock(ctx.status_thread); }
void unlock_status() { objhb_thread_mutex_unlock(ctx.status_thread); }

// ---------------------------------------------------------------- callback

int objhb_callback_object_update(VTQCLOUD_OBJHB_INFO *info) {
    OBJHB_RSC *rsc = find_rsc(info->rscname);
    if (rsc == nullptr) {
        LOG(LOG_LEVEL_ERR, "%s: not found info", info->rscname ? info->rscname : "(null)");
        return NM_ERR_OTHERS;
    }
    OBJHB_RSCSRV *pair = find_pair(rsc, info->hostname);
    if (pair == nullptr) {
        LOG(LOG_LEVEL_ERR, "%s %s: not found info", rsc->name, info->hostname ? info->hostname : "(null)");
        return NM_ERR_OTHERS;
    }
    lock_status();
    int ret = 0;
    bool changed = false;
    // Read with the mutex held, so no other thread can store a later lastupdtime in between; the
    // unsigned difference below would wrap to a huge value if it did.
    uint64_t now = objhb_os_abstime();
    // The pair is offline. Refusing the update keeps a late callback from bringing it back into
    // the decisions after objhb_offline.
    if (pair->update_stat == OBJHB_UPDATE_STAT_NONE) {
        LOG(LOG_LEVEL_ERR, "%s %s: update_stat is OBJHB_UPDATE_STAT_NONE", rsc->name, pair->srv->name);
        ret = NM_ERR_OTHERS;
    } else if (info->type == VTQCLOUD_OBJHB_INFOTYPE_HEARTBEAT) {
        // Compares for inequality, not for a later time: any different value proves that the
        // object was written again. An unchanged time is no sign of life and leaves lastupdtime
        // alone.
        if (info->lastmodify != pair->heartbeat) {
            int ratio = 1;
            uint64_t t = objhb_scaled_timeout(&ratio);
            uint64_t delay = now - pair->lastupdtime;
            // late only against an earlier change of its objects; the
            // going-online time that seeds the last-change time is none
            const bool seen = pair->heartbeat != 0 || pair->downnotify != 0;
            if (seen && in_delay_band(delay, t)) {
                event(OBJHB_EVTID_HB_DELAY, rsc->name, pair->srv->name, static_cast<unsigned>(delay), true);
                LOG(LOG_LEVEL_WARN, "%s %s: hb object update delay (delay=%d, hbto=%d ratio=%d, hbdelay=%d)", rsc->name,
                    pair->srv->name, static_cast<int>(delay), ctx.hbto, ratio, ctx.hbdelay);
            }
            pair->heartbeat = info->lastmodify;
            pair->lastupdtime = now;
            changed = true;
        }
    } else if (info->type == VTQCLOUD_OBJHB_INFOTYPE_DOWNNOTIFY) {
        if (info->lastmodify != pair->downnotify) {
            pair->downnotify = info->lastmodify;
            // A down notice refreshes the change time as well, so what tells it from a heartbeat
            // in the pass is the comparison of the two object times, not the deadline.
            pair->lastupdtime = now;
            changed = true;
        }
    } else {
        LOG(LOG_LEVEL_ERR, "%s %s: unknown type (%d)", rsc->name, pair->srv->name, static_cast<int>(info->type));
        ret = NM_ERR_OTHERS;
    }
    if (changed) {
        // The first change after going online may be an object left from earlier, so it moves the
        // pair to FIRST, where the pass keeps its status. Only a further change shows that the
        // object is being renewed and makes pair and resource dirty. Both marks are needed: the
        // pair's selects the decision, the resource's triggers the wake-up.
        if (pair->update_stat == OBJHB_UPDATE_STAT_INIT) {
            pair->update_stat = OBJHB_UPDATE_STAT_FIRST;
        } else {
            pair->update_stat = OBJHB_UPDATE_STAT_DIRTY;
            rsc->update_stat = OBJHB_UPDATE_STAT_DIRTY;
        }
    }
    unlock_status();
    return ret;
}

int objhb_callback_command_result(VTQCLOUD_OBJHB_INFO *info) {
    OBJHB_RSC *rsc = find_rsc(info->rscname);
    if (rsc == nullptr) {
        LOG(LOG_LEVEL_ERR, "resource not found (%s)", info->rscname ? info->rscname : "(null)");
        return NM_ERR_OTHERS;
    }
    // An empty name stands in for null, because the suppression functions refuse null and the log
    // formats print it as a string.
    const char *cmd = info->cmdname != nullptr ? info->cmdname : "";
    const int elapsed = static_cast<int>(info->elapsedtime);
    lock_status();
    switch (info->type) {
    case VTQCLOUD_OBJHB_INFOTYPE_LIST_SUCCESS:
    case VTQCLOUD_OBJHB_INFOTYPE_PUT_SUCCESS:
    case VTQCLOUD_OBJHB_INFOTYPE_DELETE_SUCCESS: {
        int ratio = 1;
        uint64_t t = objhb_scaled_timeout(&ratio);
        // A slow success is still a success: it is reported as a delay, and the suppressed alerts
        // of the command are cleared all the same.
        if (in_delay_band(info->elapsedtime, t)) {
            event(OBJHB_EVTID_CMD_DELAY, rsc->name, cmd, info->elapsedtime, true);
            LOG(LOG_LEVEL_WARN, "%s: command execution delay (cmd=%s, elapsed=%d, hbto=%d ratio=%d, hbdelay=%d)",
                rsc->name, cmd, elapsed, ctx.hbto, ratio, ctx.hbdelay);
        } else {
            LOG(LOG_LEVEL_DETAIL, "%s: command execution success (cmd=%s, elapsed=%d)", rsc->name, cmd, elapsed);
        }
        // Ends the suppression for this command, so that its next failure or time-out raises an
        // alert again.
        objhb_clear_suppalert(rsc, cmd);
        break;
    }
    case VTQCLOUD_OBJHB_INFOTYPE_LIST_FAILURE:
    case VTQCLOUD_OBJHB_INFOTYPE_PUT_FAILURE:
    case VTQCLOUD_OBJHB_INFOTYPE_DELETE_FAILURE:
    case VTQCLOUD_OBJHB_INFOTYPE_LIST_TIMEOUT:
    case VTQCLOUD_OBJHB_INFOTYPE_PUT_TIMEOUT:
    case VTQCLOUD_OBJHB_INFOTYPE_DELETE_TIMEOUT: {
        bool failure = info->type == VTQCLOUD_OBJHB_INFOTYPE_LIST_FAILURE ||
                       info->type == VTQCLOUD_OBJHB_INFOTYPE_PUT_FAILURE ||
                       info->type == VTQCLOUD_OBJHB_INFOTYPE_DELETE_FAILURE;
        int id = failure ? OBJHB_EVTID_CMD_FAILURE : OBJHB_EVTID_CMD_TIMEOUT;
        const char *fmt = failure ? "%s: command execution failure (cmd=%s, elapsed=%d)"
                                  : "%s: command execution timeout (cmd=%s, elapsed=%d)";
        // The same command and kind of error alerts once until the command succeeds; repeats go to
        // the detail log only. Failure and time-out have different ids, so a failure followed by a
        // time-out gives two alerts.
        if (objhb_find_suppalert(rsc, cmd, id) != nullptr) {
            common_log(LOG_LEVEL_DETAIL, fmt, rsc->name, cmd, elapsed);
        } else {
            event(id, rsc->name, cmd, info->elapsedtime, !failure);
            common_log(LOG_LEVEL_ERR, fmt, rsc->name, cmd, elapsed);
            objhb_add_suppalert(rsc, cmd, id);
        }
        break;
    }
    default:
        break;
    }
    // Object updates only leave the dirty mark, and the end of a command wakes the thread. Changes
    // that came in before it are thus decided in one pass, which resets the mark.
    if (rsc->update_stat == OBJHB_UPDATE_STAT_DIRTY) objhb_thread_cond_signal(ctx.status_thread);
    unlock_status();
    return 0;
}

// ---------------------------------------------------------------- status thread

// Folds one server status into the resource status.
int fold(int r, int s) {
    // The first normal or error status replaces unknown, a later opposite one turns the result
    // into caution, and caution stays. Normal, error, normal gives normal, caution, caution. A
    // status that is neither of the two leaves the result as it is.
    if (r == VTQ_STATUS_UNKNOWN) return s == NM_STATUS_NORMAL ? VTQ_STATUS_NORMAL : s == NM_STATUS_ERROR ? VTQ_STATUS_ERROR : r;
    if (r == VTQ_STATUS_NORMAL && s == NM_STATUS_ERROR) return VTQ_STATUS_CAUTION;
    if (r == VTQ_STATUS_ERROR && s == NM_STATUS_NORMAL) return VTQ_STATUS_CAUTION;
    return r;
}

// One pass over every resource (status mutex held). Answers the next
// wake-up (OBJHB_THREAD_INFINITE for none) and whether anything was written.
uint64_t status_pass(bool &written) {
    int ratio = 1;
    // Time-out and clock are read once, so all servers in a pass are judged against the same
    // values.
    const uint64_t t = objhb_scaled_timeout(&ratio);
    const uint64_t now = objhb_os_abstime();
    uint64_t wakeup = OBJHB_THREAD_INFINITE;
    // Keeps the earliest deadline. With t 90000 and last changes at 10000 and 25000 the candidates
    // are 100000 and 115000, and the thread wakes at 100000.
    auto candidate = [&](uint64_t at) {
        if (at < wakeup) wakeup = at;
    };
    written = false;
    for (int i = 0; i < ctx.rscnum; ++i) {
        OBJHB_RSC &rsc = ctx.rschead[i];
        if (rsc.handle == nullptr) {
            LOG(LOG_LEVEL_ERR, "%s: rscinfo->handle is NULL", rsc.name);
            continue;
        }
        // an offline resource (or one not yet online) is not decided on:
        // its published statuses stay as they are
        if (rsc.update_stat == OBJHB_UPDATE_STAT_NONE) continue;
        // The two thread states are only logged. A stopped list thread shows up in the decisions
        // by itself, since no object changes arrive and the deadlines run out.
        int r = vtqcloud_objhb_list_status(rsc.handle);
        if (r != 1) LOG(LOG_LEVEL_WARN, "%s: list thread is not running (ret=%d)", rsc.name, r);
        r = vtqcloud_objhb_put_status(rsc.handle);
        if (r != 1) LOG(LOG_LEVEL_WARN, "%s: put thread is not running (ret=%d)", rsc.name, r);
        int R = VTQ_STATUS_UNKNOWN;
        for (int j = 0; j < rsc.srvnum; ++j) {
            OBJHB_RSCSRV &p = rsc.rscsrv[j];
            if (p.stat == VTQ_STATUS_UNUSED) {
                LOG(LOG_LEVEL_ERR, "%s: %s: UNUSED", rsc.name, p.srv->name);
                continue;
            }
            int S;
            switch (p.update_stat) {
            // The continue leaves the switch for the next server: nothing is folded or written for
            // an offline pair.
            case OBJHB_UPDATE_STAT_NONE:
                continue;
            case OBJHB_UPDATE_STAT_INIT:
                // No change seen since going online, so the time runs from uptime. With uptime
                // 5000 and t 90000 the status is kept up to 94999 and the server is down from
                // 95000, exactly the wake-up asked for here.
                if (now - rsc.uptime < t) {
                    S = p.stat;
                    candidate(rsc.uptime + t);
                } else {
                    S = NM_STATUS_ERROR;
                }
                break;
            case OBJHB_UPDATE_STAT_FIRST:
            case OBJHB_UPDATE_STAT_NORMAL:
                // Nothing new to decide: the status stands until the last change is one time-out
                // old. A server taken down by a notice therefore stays down here, because its stat
                // is already error.
                if (now - p.lastupdtime < t) {
                    S = p.stat;
                    candidate(p.lastupdtime + t);
                } else {
                    S = NM_STATUS_ERROR;
                }
                break;
            case OBJHB_UPDATE_STAT_DIRTY:
                // The only case that can raise a server to normal. The heartbeat has to be
                // strictly newer than the down notice: heartbeat 700 with notice 710, or two equal
                // times, is down, and a later heartbeat of 720 brings the server back.
                if (now - p.lastupdtime < t && p.downnotify < p.heartbeat) {
                    S = NM_STATUS_NORMAL;
                    candidate(p.lastupdtime + t);
                } else {
                    S = NM_STATUS_ERROR;
                }
                break;
            default:
                LOG(LOG_LEVEL_ERR, "%s: %s: unknown update_stat (%d)", rsc.name, p.srv->name,
                    static_cast<int>(p.update_stat));
                continue;
            }
            // Folds the status just decided, not the stored one, so the resource status does not
            // depend on whether the write below succeeds.
            R = fold(R, S);
            if (objhb_ipc_set_hbrscsvstat(rsc.name, &p, S, 0) == 0) written = true;
            // Marks the pair as decided. From now on it is judged by its last change alone, until
            // the callback makes it dirty again.
            p.update_stat = OBJHB_UPDATE_STAT_NORMAL;
        }
        if (objhb_ipc_set_hbrscstat(&rsc, R, 0) == 0) written = true;
        rsc.update_stat = OBJHB_UPDATE_STAT_NORMAL;
    }
    return wakeup;
}

// Runs a pass, publishes, and waits for the earliest deadline or a signal. It relies on objhb_init
// having set init_flag.mod and status_thread before the start.
void *objhb_status_thread_main(void *) {
    if (!ctx.init_flag.mod) {
        LOG(LOG_LEVEL_ERR, "objhb is not initialized");
        // Set on the early exits too: objhb_init polls this flag without a limit and would
        // otherwise wait forever.
        g_first_pass = true;
        objhb_thread_exit(reinterpret_cast<void *>(static_cast<intptr_t>(NM_ERR_DLL_NOT_INITIALIZED)));
        return nullptr;
    }
    void *h = ctx.status_thread;
    if (h == nullptr) {
        LOG(LOG_LEVEL_ERR, "thread handle is NULL");
        g_first_pass = true;
        objhb_thread_exit(reinterpret_cast<void *>(static_cast<intptr_t>(NM_ERR_OTHERS)));
        return nullptr;
    }
    LOG(LOG_LEVEL_INFO, "status thread start");
    // Taken once before the loop, since status_pass expects the mutex to be held and the wait
    // works on the same handle.
    objhb_thread_mutex_lock(h);
    while (objhb_thread_stat(h) == OBJHB_THREAD_START) {
        bool written = false;
        uint64_t wakeup = status_pass(written);
        g_first_pass = true;
        // The notification is sent once per pass, however many statuses were written, and not at
        // all when none was.
        if (written) {
            int r = objhb_os_notifystat(1);
            if (r != 0) LOG(LOG_LEVEL_ERR, "objhb_os_notifystat() failed (ret=%d)", r);
        }
        LOG(LOG_LEVEL_DETAIL, "objhb_thread_cond_wait() start (nowtime=%lu)",
            static_cast<unsigned long>(objhb_os_abstime()));
        int r = objhb_thread_cond_wait(h, wakeup);
        // A signal and a reached deadline both lead to another pass. Any other answer ends the
        // thread, because looping on a failing wait would spin.
        if (r != OBJHB_THREAD_SUCCESS && r != OBJHB_THREAD_TIMEOUT) {
            LOG(LOG_LEVEL_ERR, "objhb_thread_cond_wait() failed (ret=%d)", r);
            break;
        }
    }
    objhb_thread_mutex_unlock(h);
    LOG(LOG_LEVEL_INFO, "status thread stop");
    objhb_thread_exit(nullptr);
    return nullptr;
}

// ---------------------------------------------------------------- undo

void objhb_undo() {
    int r;
    if (ctx.status_thread != nullptr) {
        // A thread that has already ended is not stopped again, but its handle still has to be
        // released.
        if (objhb_thread_stat(ctx.status_thread) == OBJHB_THREAD_START &&
            (r = objhb_thread_stop(ctx.status_thread)) != 0)
            LOG(LOG_LEVEL_ERR, "objhb_thread_stop() failed (ret=%d)", r);
        if ((r = objhb_thread_handle_term(ctx.status_thread)) != 0)
            LOG(LOG_LEVEL_ERR, "objhb_thread_handle_term() failed (ret=%d)", r);
        ctx.status_thread = nullptr;
    }
    for (int i = 0; i < ctx.rscnum; ++i) {
        OBJHB_RSC &rsc = ctx.rschead[i];
        // Covers a start that broke off halfway: if the third handle could not be created, the
        // first two are removed and the rest are still null from the zeroed table.
        if (rsc.handle == nullptr) continue;
        if ((r = vtqcloud_objhb_remove_handle(rsc.handle)) != 0)
            LOG(LOG_LEVEL_ERR, "%s: vtqcloud_objhb_remove_handle() failed (ret=%d)", rsc.name, r);
        rsc.handle = nullptr;
    }
    if (g_cloud) {
        if ((r = vtqcloud_term()) != 0) LOG(LOG_LEVEL_ERR, "vtqcloud_term() failed (ret=%d)", r);
        g_cloud = false;
    }
    objhb_xml_unload();
    objhb_ipc_term();
    objhb_os_term();
    objhb_xml_term();
    objhb_os_log_term();
    g_first_pass = false;
}

}  // namespace

// ---------------------------------------------------------------- public

uint64_t objhb_scaled_timeout(int *ratio_out) {
    int ratio = 1, period = 0;
    int r = shmcm_getratio(&ratio, &period);
    if (r != 0) {
        LOG(LOG_LEVEL_ERR, "shmcm_getratio() failed (ret:%d)", r);
        ratio = 1;
    }
    if (ratio < 1) ratio = 1;
    if (ratio_out) *ratio_out = ratio;
    uint64_t hbto = ctx.hbto > 0 ? static_cast<uint64_t>(ctx.hbto) : 0;
    return hbto * static_cast<uint64_t>(ratio);
}

// The server is identified by its priority, not its name. The pair's own stat goes in by address
// next to the new status; the status pass reads that field as the status to keep.
int objhb_ipc_set_hbrscsvstat(const char *rscname, OBJHB_RSCSRV *rscsrv, int stat, int force) {
    return common_unix_set_hbrscsvstat(OBJHB_KIND, rscname, rscsrv->srv->priority, &rscsrv->stat, stat, force);
}

int objhb_ipc_set_hbrscstat(OBJHB_RSC *rscinfo, int stat, int force) {
    return common_unix_set_hbrscstat(OBJHB_KIND, rscinfo->name, &rscinfo->stat, stat, force);
}

// The list is packed from the front and a msgid of 0 marks its end, so the search can stop there.
// This holds because entries are added at the first free place and objhb_clear_suppalert closes
// the gaps.
OBJHB_RSC_SUPPALRT *objhb_find_suppalert(OBJHB_RSC *rscinfo, const char *cmdname, int msgid) {
    if (rscinfo == nullptr || cmdname == nullptr) return nullptr;
    for (auto &s : rscinfo->suppalert) {
        if (s.msgid == 0) break;
        if (s.msgid == msgid && strcmp(s.cmdname, cmdname) == 0) return &s;
    }
    return nullptr;
}

// Does not look for an equal entry, so the caller checks with objhb_find_suppalert first. When the
// list is full the alert is simply not remembered and will be raised again at the next error.
int objhb_add_suppalert(OBJHB_RSC *rscinfo, const char *cmdname, int msgid) {
    if (rscinfo == nullptr) {
        LOG(LOG_LEVEL_ERR, "rscinfo is NULL");
        return NM_ERR_OTHERS;
    }
    if (cmdname == nullptr) {
        LOG(LOG_LEVEL_ERR, "cmdname is NULL");
        return NM_ERR_OTHERS;
    }
    // Refused instead of cut, because the search compares whole names and would not find a
    // shortened one.
    if (strlen(cmdname) >= sizeof rscinfo->suppalert[0].cmdname) {
        LOG(LOG_LEVEL_ERR, "Command name too long (rsc=%s, cmd=%s, msgid=%d)", rscinfo->name, cmdname, msgid);
        return NM_ERR_OTHERS;
    }
    for (auto &s : rscinfo->suppalert) {
        if (s.msgid != 0) continue;
        copy(s.cmdname, sizeof s.cmdname, cmdname);
        s.msgid = msgid;
        LOG(LOG_LEVEL_DETAIL, "Suppressed alert added (rsc=%s, cmd=%s, msgid=%d)", rscinfo->name, cmdname, msgid);
        return 0;
    }
    LOG(LOG_LEVEL_ERR, "Failed to add suppressed alert (rsc=%s, cmd=%s, msgid=%d): No space left", rscinfo->name,
        cmdname, msgid);
    return NM_ERR_OTHERS;
}

int objhb_clear_suppalert(OBJHB_RSC *rscinfo, const char *cmdname) {
    if (rscinfo == nullptr) {
        LOG(LOG_LEVEL_ERR, "rscinfo is NULL");
        return NM_ERR_OTHERS;
    }
    if (cmdname == nullptr) {
        LOG(LOG_LEVEL_ERR, "cmdname is NULL");
        return NM_ERR_OTHERS;
    }
    // The remaining entries are gathered here without gaps, and the zeroed rest becomes the end
    // mark. Clearing LIST from LIST/failure, PUT/failure, LIST/time-out leaves PUT/failure in
    // first place. Both kinds of error go, since only the command name is compared.
    OBJHB_RSC_SUPPALRT keep[OBJHB_SUPPALERT_MAX] = {};
    int n = 0;
    bool removed = false;
    for (auto &s : rscinfo->suppalert) {
        if (s.msgid == 0) break;
        if (strcmp(s.cmdname, cmdname) == 0)
            removed = true;
        else
            keep[n++] = s;
    }
    if (removed) {
        memcpy(rscinfo->suppalert, keep, sizeof keep);
        LOG(LOG_LEVEL_DETAIL, "Suppressed alerts cleared (rsc=%s, cmd=%s)", rscinfo->name, cmdname);
    }
    return 0;
}

// Entry point for the cloud library: object changes go to one handler, and all other types are
// taken as command results. Both handlers take the status mutex themselves.
int objhb_callback(VTQCLOUD_OBJHB_INFO *objhb_info) {
    if (objhb_info == nullptr) return NM_ERR_OTHERS;
    if (objhb_info->type == VTQCLOUD_OBJHB_INFOTYPE_HEARTBEAT || objhb_info->type == VTQCLOUD_OBJHB_INFOTYPE_DOWNNOTIFY)
        return objhb_callback_object_update(objhb_info);
    return objhb_callback_command_result(objhb_info);
}

int objhb_init(void) {
    if (ctx.init_flag.mod) {
        LOG(LOG_LEVEL_ERR, "objhb is already initialized");
        return NM_ERR_OTHERS;
    }
    objhb_thread_use_agent_level();
    objhb_xml_init();  // the log settings come from the configuration
    objhb_os_log_init();
    int r = objhb_xml_init();
    if (r != 0) {
        LOG(LOG_LEVEL_ERR, "objhb_xml_init() failed (ret=%d)", r);
        objhb_undo();
        return NM_ERR_OTHERS;
    }
    // The one step whose failure is only logged; the start goes on without it.
    if ((r = objhb_os_init()) != 0) LOG(LOG_LEVEL_ERR, "objhb_os_init() failed (ret=%d)", r);
    if ((r = objhb_ipc_init()) != 0) {
        LOG(LOG_LEVEL_ERR, "objhb_ipc_init() failed (ret=%d)", r);
        objhb_undo();
        return NM_ERR_OTHERS;
    }
    // The tables have to exist before the cloud handles, which are created per resource and stored
    // in them.
    if ((r = objhb_xml_load()) != 0) {
        LOG(LOG_LEVEL_ERR, "objhb_xml_load() failed (ret=%d)", r);
        objhb_undo();
        return NM_ERR_OTHERS;
    }
    if ((r = vtqcloud_init_ex(VTQCLOUD_INIT_FLAG_OBJHB)) != 0) {
        LOG(LOG_LEVEL_ERR, "vtqcloud_init_ex() failed (ret=%d)", r);
        objhb_undo();
        return NM_ERR_OTHERS;
    }
    g_cloud = true;
    for (int i = 0; i < ctx.rscnum; ++i) {
        OBJHB_RSC &rsc = ctx.rschead[i];
        // The address of the table entry is handed to the library, which is one more reason why
        // the tables must not move or be freed while the handle exists.
        rsc.handle = vtqcloud_objhb_create_handle(rsc.name, rsc.platform, objhb_callback, &rsc);
        if (rsc.handle == nullptr) {
            LOG(LOG_LEVEL_ERR, "%s: vtqcloud_objhb_create_handle(%s) failed", rsc.name, rsc.platform);
            objhb_undo();
            return NM_ERR_OTHERS;
        }
    }
    void *h = nullptr;
    if ((r = objhb_thread_handle_init(&h)) != 0) {
        LOG(LOG_LEVEL_ERR, "objhb_thread_handle_init() failed (ret=%d)", r);
        objhb_undo();
        return NM_ERR_OTHERS;
    }
    ctx.status_thread = h;
    // Set before the thread starts, because the thread checks it first and gives up when it is 0.
    ctx.init_flag.mod = 1;
    g_first_pass = false;
    if ((r = objhb_thread_start(h, objhb_status_thread_main, nullptr)) != 0) {
        LOG(LOG_LEVEL_ERR, "objhb_thread_start() failed (ret=%d)", r);
        ctx.init_flag.mod = 0;
        objhb_undo();
        return NM_ERR_OTHERS;
    }
    // the first pass (nothing watched yet) is over before any resource goes online
    while (!g_first_pass.load()) usleep(1000);
    return 0;
}

int objhb_term(void) {
    if (!ctx.init_flag.mod) {
        LOG(LOG_LEVEL_ERR, "objhb is not initialized");
        return NM_ERR_DLL_NOT_INITIALIZED;
    }
    objhb_undo();
    ctx.init_flag.mod = 0;
    return 0;
}

// Brings one resource online in an order that matters: starting statuses, removal of the down
// notice, start time and states, and only then the listing. With resume the statuses come from the
// node table; otherwise the servers start as down and the resource as unknown, so no deadline has
// to be armed and the thread is not signalled.
int objhb_online(OBJHB_RSC *rscinfo) {
    if (rscinfo == nullptr || rscinfo->handle == nullptr) {
        LOG(LOG_LEVEL_ERR, "rscinfo or rscinfo->handle is NULL");
        return NM_ERR_OTHERS;
    }
    LOG(LOG_LEVEL_INFO, "%s: online start", rscinfo->name);
    int r;
    const bool resume = common_unix_resume_mode(rscinfo->name);
    LOG(LOG_LEVEL_INFO, resume ? "%s: RESUME mode" : "%s: NORMAL mode", rscinfo->name);
    lock_status();
    for (int i = 0; i < rscinfo->srvnum; ++i) {
        OBJHB_RSCSRV &p = rscinfo->rscsrv[i];
        if (resume) {
            p.stat = common_unix_get_hbrscsvstat(OBJHB_KIND, rscinfo->name, p.srv->priority);
        } else if (objhb_ipc_set_hbrscsvstat(rscinfo->name, &p, NM_STATUS_ERROR, 1) < 0) {
            p.stat = NM_STATUS_ERROR;
        }
        p.update_stat = OBJHB_UPDATE_STAT_INIT;
    }
    if (resume) {
        rscinfo->stat = common_unix_get_hbrscstat(OBJHB_KIND, rscinfo->name);
    } else if (objhb_ipc_set_hbrscstat(rscinfo, VTQ_STATUS_UNKNOWN, 1) < 0) {
        rscinfo->stat = VTQ_STATUS_UNKNOWN;
    }
    unlock_status();
    // Called without the mutex, so a slow cloud request does not hold up the status thread. A
    // failure does not stop the resource from going online.
    if ((r = vtqcloud_objhb_delete_downnotify(rscinfo->handle)) != 0)
        LOG(LOG_LEVEL_ERR, "%s: vtqcloud_objhb_delete_downnotify() failed (ret=%d), ignore", rscinfo->name, r);
    lock_status();
    // Set together with the resource's state under the mutex: a pass skips the resource while its
    // state is NONE, so it cannot judge a resource coming from offline by an outdated start time.
    rscinfo->uptime = objhb_os_abstime();
    rscinfo->update_stat = OBJHB_UPDATE_STAT_INIT;
    // a pair settled by a pass before its server's first object change is
    // judged by its last change: going online is that moment, so the server
    // keeps its status until one time-out after it instead of falling at once
    for (int i = 0; i < rscinfo->srvnum; ++i) rscinfo->rscsrv[i].lastupdtime = rscinfo->uptime;
    // statuses taken over from the node table fall to down at their deadline
    // even when no object change ever arrives: the pass sets that deadline
    if (resume) objhb_thread_cond_signal(ctx.status_thread);
    unlock_status();
    int ret = 0;
    // Comes after the states are set, because the callback rejects object updates for pairs that
    // are still NONE.
    if ((r = vtqcloud_objhb_list_start(rscinfo->handle, 1)) != 0) {
        LOG(LOG_LEVEL_ERR, "%s: vtqcloud_objhb_list_start() failed (ret=%d)", rscinfo->name, r);
        lock_status();
        // Back to offline, so that the pass does not go on deciding about a resource whose objects
        // nobody lists.
        rscinfo->update_stat = OBJHB_UPDATE_STAT_NONE;
        for (int i = 0; i < rscinfo->srvnum; ++i) rscinfo->rscsrv[i].update_stat = OBJHB_UPDATE_STAT_NONE;
        unlock_status();
        ret = NM_ERR_ONLINE_FAILED;
    }
    LOG(LOG_LEVEL_INFO, "%s: online end (ret=%d)", rscinfo->name, ret);
    return ret;
}

int objhb_offline(OBJHB_RSC *rscinfo) {
    if (rscinfo == nullptr || rscinfo->handle == nullptr) {
        LOG(LOG_LEVEL_ERR, "rscinfo or rscinfo->handle is NULL");
        return NM_ERR_OTHERS;
    }
    int r;
    // The put side is stopped only if its state is not 0, so a resource that was listed but not
    // sending goes offline without an error. Failures here are logged, and the function still goes
    // on and returns 0.
    if (vtqcloud_objhb_put_status(rscinfo->handle) != 0 && (r = vtqcloud_objhb_put_stop(rscinfo->handle)) != 0)
        LOG(LOG_LEVEL_ERR, "%s: vtqcloud_objhb_put_stop() failed (ret=%d)", rscinfo->name, r);
    if ((r = vtqcloud_objhb_list_stop(rscinfo->handle)) != 0)
        LOG(LOG_LEVEL_ERR, "%s: vtqcloud_objhb_list_stop() failed (ret=%d)", rscinfo->name, r);
    // going offline ends the decisions on this resource's servers too: no
    // status is written for them any more
    lock_status();
    // Resource and pairs are reset in one locked step: the resource's state stops the passes, and
    // the pairs' states make the callback refuse late updates.
    rscinfo->update_stat = OBJHB_UPDATE_STAT_NONE;
    for (int i = 0; i < rscinfo->srvnum; ++i) rscinfo->rscsrv[i].update_stat = OBJHB_UPDATE_STAT_NONE;
    unlock_status();
    return 0;
}

// Starts the sending of this server's own heartbeat, separately from objhb_online, which only
// starts the listing. It is ended by objhb_offline or objhb_downnotify.
int objhb_send_start(OBJHB_RSC *rscinfo) {
    if (rscinfo == nullptr || rscinfo->handle == nullptr) {
        LOG(LOG_LEVEL_ERR, "rscinfo or rscinfo->handle is NULL");
        return NM_ERR_OTHERS;
    }
    int r = vtqcloud_objhb_put_start(rscinfo->handle);
    if (r != 0) {
        LOG(LOG_LEVEL_ERR, "%s: vtqcloud_objhb_put_start() failed (ret=%d)", rscinfo->name, r);
        return NM_ERR_OTHERS;
    }
    return 0;
}

int objhb_downnotify(OBJHB_RSC *rscinfo) {
    if (rscinfo == nullptr || rscinfo->handle == nullptr) {
        LOG(LOG_LEVEL_ERR, "rscinfo or rscinfo->handle is NULL");
        return NM_ERR_OTHERS;
    }
    int r;
    // Sending stops before the notice is written. A heartbeat put after it would be the newer
    // object, and status_pass would take the server as normal again. If the stop fails, the notice
    // is written all the same.
    if (vtqcloud_objhb_put_status(rscinfo->handle) != 0 && (r = vtqcloud_objhb_put_stop(rscinfo->handle)) != 0)
        LOG(LOG_LEVEL_ERR, "%s: vtqcloud_objhb_put_stop() failed (ret=%d), ignore", rscinfo->name, r);
    if ((r = vtqcloud_objhb_put_downnotify(rscinfo->handle)) != 0) {
        LOG(LOG_LEVEL_ERR, "%s: vtqcloud_objhb_put_downnotify() failed (ret=%d)", rscinfo->name, r);
        return NM_ERR_OTHERS;
    }
    return 0;
}
