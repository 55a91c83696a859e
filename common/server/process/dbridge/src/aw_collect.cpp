// Log bridge: the collect thread, the bridge-script runner, the transfer
// client wrappers and the registration.
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "aw_bridge.h"
#include "aw_mask.h"
#include "aw_merge.h"
#include "aw_thread.h"
#include "vtqlog.h"
#include "vtq_proc.h"
#include "vtqtrncl.h"

namespace {

// The position of a name here is also its slot in g_script_child, so the two must keep the same
// order and length. aw_kill_script walks this list and uses what script_record returns without a
// null check, so a name added here needs a branch there too.
const char *const kScriptOptions[3] = {"srvlog", "expand-srvlogs", "compress-regfile"};

// Turns an option word into its record inside the script table t. An unknown word gives nullptr,
// which aw_start_script and aw_check_script answer with AW_ERR_INVALIDARG.
AWL_SCRIPT_DATA *script_record(_AWL_SCRIPT_HANDLE *t, const char *option) {
    if (strcmp(option, "srvlog") == 0) return &t->srvlog_script;
    if (strcmp(option, "expand-srvlogs") == 0) return &t->expand_script;
    if (strcmp(option, "compress-regfile") == 0) return &t->compress_script;
    return nullptr;
}

namespace proc = vtq::proc;

// The running or last run of each script option (kScriptOptions order); the
// record's pid is the handle's. Used under the collect handle's mutex only.
proc::Child g_script_child[3];

// The result is used unchecked by the callers, which is sound only because script_record has
// accepted the same option before. A new option therefore has to be known in both places, and the
// loop bound of 3 has to grow with the list.
proc::Child *script_child(const char *option) {
    for (int i = 0; i < 3; ++i)
        if (strcmp(option, kScriptOptions[i]) == 0) return &g_script_child[i];
    return nullptr;
}

// One row of the collect thread's step table. The result of op decides what follows: 0 moves to
// the next row, AW_ERR_AGAIN with a wait above 0 repeats the same row after that pause, and
// anything else ends the run.
struct Step {
    int (*op)(void);
    const char *name;
    uint64_t wait;  // ms; 0: AW_ERR_AGAIN is a fault
};

// Starts this server's own log script. It takes the collect mutex itself because the script
// records may only be touched under it, and aw_collect_thread has let go of the mutex before
// calling a step. No later row polls this run directly: aw_check_srvlog asks the servers for their
// state instead.
int step_srvlog(void) {
    AW_THREAD_T *h = gContext.collect_thread_handle;
    aw_thread_mutex_lock(h);
    int r = aw_start_script("srvlog");
    aw_thread_mutex_unlock(h);
    return r;
}
// Common body of the expand and compress steps: start true launches the script, false polls it
// once. Waiting for the script is left to the step table, so the mutex is held only briefly and a
// stop request can get in between polls.
int step_script_locked(const char *option, bool start) {
    AW_THREAD_T *h = gContext.collect_thread_handle;
    aw_thread_mutex_lock(h);
    int r = start ? aw_start_script(option) : aw_check_script(option);
    aw_thread_mutex_unlock(h);
    return r;
}
int step_expand_start(void) { return step_script_locked("expand-srvlogs", true); }
int step_expand_check(void) { return step_script_locked("expand-srvlogs", false); }
int step_compress_start(void) { return step_script_locked("compress-regfile", true); }
int step_compress_check(void) { return step_script_locked("compress-regfile", false); }

// The row index is the step number, so rows must follow the AW_COLLECT_STEP_ values. Order matters
// beyond the numbering: the merge looks for folders under the server names, so it has to run
// before aw_mask_srvlogdirs renames them, and compression comes after both so that it packs the
// masked result.
const Step kSteps[AW_COLLECT_STEP_COMPLETE] = {
    {step_srvlog, "aw_start_srvlog", 0},
    {aw_check_leader, "aw_check_leader", 10000},
    {aw_check_srvlog, "aw_check_srvlog", 1000},
    {aw_trncl_connect, "aw_trncl_connect", 0},
    {aw_start_getsize_srvlogs, "aw_start_getsize_srvlogs", 0},
    {aw_check_trncl_progress, "aw_check_getsize_srvlogs", 2000},
    {aw_start_collect_srvlogs, "aw_start_collect_srvlogs", 0},
    {aw_check_trncl_progress, "aw_check_collect_srvlogs", 2000},
    {aw_create_mergedir, "aw_create_mergedir", 0},
    {step_expand_start, "aw_start_expand_srvlogs", 0},
    {step_expand_check, "aw_check_expand_srvlogs", 1000},
    {aw_merge_userlog, "aw_merge_userlog", 0},
    {aw_mask_srvlogdirs, "aw_mask_srvlogdirs", 0},
    {step_compress_start, "aw_start_compress", 0},
    {step_compress_check, "aw_check_compress", 1000},
    {aw_register_regfile, "aw_register_regfile", 0},
};

// Reports the per-node status that the preceding connect or disconnect left in the node list.
// Statuses up to and including TRANS_RES_STAT_SUCCESS_NOTDATA count as normal. It only logs; no
// caller's result depends on it.
void log_nodes(void) {
    for (auto *n = static_cast<TRNCL_NODE_INFO *>(gContext.ptrnode); n != nullptr; n = n->next) {
        if (n->nstatus > TRANS_RES_STAT_SUCCESS_NOTDATA)
            AW_LOG(AW_LOG_ERR, "  %s: nstatus is abnormal(%#x).", n->szhost, n->nstatus);
        else
            AW_LOG(AW_LOG_DETAIL, "  %s: nstatus is normal(%#x).", n->szhost, n->nstatus);
    }
}

// Sends one request per connection, for the archive size or for the archive itself, and does not
// wait for completion; aw_check_trncl_progress follows it up. The result starts as AW_ERR_OTHER
// and becomes 0 as soon as one connection ends with a normal status. With three servers of which
// two fail, the step still succeeds and the collection goes on with the third.
int srvlog_request(bool collect) {
    if (gContext.ptrcon == nullptr) {
        AW_LOG(AW_LOG_ERR, "ptrcon is NULL.");
        return AW_ERR_OTHER;
    }
    char cdir[AW_PATH_SIZE];
    int r = aw_create_collectdir_path(cdir, sizeof cdir);
    if (r != 0) {
        AW_LOG(AW_LOG_ERR, "aw_create_collectdir_path() failed(ret:%d)", r);
        return r;
    }
    const char *call = collect ? "trncl_collectfile()" : "trncl_getcollectsize()";
    int result = AW_ERR_OTHER;
    for (auto *c = static_cast<TRNCL_CONNECTION_INFO *>(gContext.ptrcon); c != nullptr; c = c->next) {
        // The 8 extra bytes leave room for the extension after a host name of full length.
        char arname[AW_NAME_SIZE + 8];
        if ((r = aw_join_archive_extension(arname, sizeof arname, c->cnhost)) != 0) {
            AW_LOG(AW_LOG_ERR, "  %s: aw_join_archive_extension() failed(ret:%d).", c->cnhost, r);
            continue;
        }
        // The size request has used the same connections earlier, so its fields are wiped before
        // the collect request fills in its own.
        memset(&c->datainfo, 0, sizeof c->datainfo);
        if (collect) {
            TRNCL_COLLECT_INFO &ci = c->datainfo.collect;
            snprintf(ci.req.id, sizeof ci.req.id, "%s", "dbridge");
            r = aw_join_path(ci.fpath, sizeof ci.fpath, cdir, arname, nullptr);
            ci.unzipflg = 0;
        } else {
            TRNCL_ARSIZE_INFO &ai = c->datainfo.arsize;
            ai.logcflg = 0;
            snprintf(ai.dpath, sizeof ai.dpath, "%s", cdir);
            snprintf(ai.req.scrid, sizeof ai.req.scrid, "%s", "dbridge");
            r = aw_join_path(ai.req.vardir, sizeof ai.req.vardir, cdir, arname, nullptr);
        }
        if (r != 0) {
            AW_LOG(AW_LOG_ERR, "  %s: aw_join_path() failed(ret:%d).", c->cnhost, r);
            continue;
        }
        r = collect ? trncl_collectfile(c) : trncl_getcollectsize(c);
        // TRNCL_RET_FAIL_SERVER is let through because the call itself worked; the verdict on this
        // server is then taken from c->status below.
        if (r != TRNCL_RET_SUCCESS && r != TRNCL_RET_FAIL_SERVER) {
            AW_LOG(AW_LOG_ERR, "  %s: %s failed(%#x). (ip:%s)", c->cnhost, call, r, c->connstr);
            continue;
        }
        AW_LOG(AW_LOG_INFO, "  %s: %s success(%#x). (ip:%s)", c->cnhost, call, r, c->connstr);
        if (c->status > TRANS_RES_STAT_SUCCESS_NOTDATA) {
            if (collect)
                AW_LOG(AW_LOG_ERR, "  %s: trncl_collectfile() status is abnormal(%#x).", c->cnhost, c->status);
            else
                AW_LOG(AW_LOG_ERR, "  %s: status is abnormal(%#x).", c->cnhost, c->status);
        } else {
            if (collect)
                AW_LOG(AW_LOG_DETAIL, "  %s: trncl_collectfile() status is normal(%#x).", c->cnhost, c->status);
            else
                AW_LOG(AW_LOG_DETAIL, "  %s: status is normal(%#x).", c->cnhost, c->status);
            result = 0;
        }
    }
    return result;
}

}  // namespace

extern "C" {

// Runs the step table from the first row. The mutex is held at the top of each round and when the
// loop ends, and released while a step works. For example, aw_check_leader answering AW_ERR_AGAIN
// sets a deadline 10000 ms ahead, the thread sleeps on the condition variable, and the same row
// runs again. After the loop, the value of step tells which resources still need cleaning up.
void *aw_collect_thread(void *arg) {
    (void)arg;
    AW_THREAD_T *h = gContext.collect_thread_handle;
    AW_LOG(AW_LOG_INFO, "thread enter.");
    int r = aw_thread_mutex_lock(h);
    if (r != 0) AW_LOG(AW_LOG_ERR, "aw_thread_mutex_lock(collect) failed(ret:%d)", r);
    int step = AW_COLLECT_STEP_SELFSRVLOG, result = 0;
    while (step < AW_COLLECT_STEP_COMPLETE && result == 0) {
        // Read under the mutex, so a stop that arrives between two steps is seen here. Leaving
        // this way keeps result at 0, so a return value of 0 does not by itself mean that all
        // steps were done.
        if (aw_thread_stat(h) == AW_THREAD_STOP) {
            AW_LOG(AW_LOG_INFO, "detect stop event");
            break;
        }
        // The script steps lock this mutex themselves, and aw_thread_stop needs it to set the run
        // flag. A stop that comes during a step takes effect once that step has returned.
        aw_thread_mutex_unlock(h);
        const Step &s = kSteps[step];
        r = s.op();
        // Zero means no pause: after a success the next row starts at once, and after a fault the
        // loop condition ends the run.
        uint64_t deadline = 0;
        if (r == 0) {
            AW_LOG(AW_LOG_INFO, "%s() succeeded(step:%d)", s.name, step);
            ++step;
        } else if (r == AW_ERR_AGAIN && s.wait > 0) {
            AW_LOG(AW_LOG_DETAIL, "%s() again(step:%d)", s.name, step);
            deadline = aw_abstime() + s.wait;
        } else if (r == AW_ERR_AGAIN) {
            AW_LOG(AW_LOG_ERR, "%s() unexpected AW_ERR_AGAIN(step:%d)", s.name, step);
            result = AW_ERR_OTHER;
        } else {
            AW_LOG(AW_LOG_ERR, "%s() failed(step:%d, ret:%d)", s.name, step, r);
            result = r;
        }
        aw_thread_mutex_lock(h);
        if (deadline != 0) {
            // The flag is checked again because a stop may have come while the step ran without
            // the mutex. Its signal found no waiter then, so without this check the thread would
            // sleep out the full pause, up to 10 seconds, before noticing.
            if (aw_thread_stat(h) == AW_THREAD_STOP) {
                AW_LOG(AW_LOG_INFO, "detect stop event");
                break;
            }
            // Waking up and timing out are treated alike: the loop goes back to the flag check
            // and, when there is no stop, repeats the same step. A spurious wake-up thus costs
            // only one early poll.
            int w = aw_thread_cond_wait(h, deadline);
            if (w == 0)
                AW_LOG(AW_LOG_DETAIL, "aw_thread_cond_wait(collect) signaled");
            else if (w == AW_THREAD_TIMEOUT)
                AW_LOG(AW_LOG_DETAIL, "aw_thread_cond_wait(collect) timeout");
            else {
                AW_LOG(AW_LOG_ERR, "aw_thread_cond_wait(collect) failed(ret:%d)", w);
                // A wait that fails returns without a pause, so going on would poll the step in a
                // tight loop.
                result = AW_ERR_OTHER;
            }
        }
    }
    aw_thread_mutex_unlock(h);
    // Standing at one of the two progress checks means that a request was started and has not been
    // seen to finish. The cancel must come before the disconnect, which clears the connection list
    // it works on.
    if (step == AW_COLLECT_STEP_GETSIZECHECK || step == AW_COLLECT_STEP_COLLECTCHECK) {
        if ((r = aw_trncl_cancel()) != 0) AW_LOG(AW_LOG_ERR, "aw_trncl_cancel() failed(ret:%d)", r);
    }
    // The step moves past TRNCLCONNECT only when the connect succeeded, so this covers a completed
    // run as well as one that broke off later.
    if (step > AW_COLLECT_STEP_TRNCLCONNECT) {
        if ((r = aw_trncl_disconnect()) != 0) AW_LOG(AW_LOG_ERR, "aw_trncl_disconnect() failed(ret:%d)", r);
    }
    // A stop or a fault may leave scripts running, so they are killed here. The mutex is taken
    // again because aw_kill_script works on the script table and g_script_child.
    if (step < AW_COLLECT_STEP_COMPLETE) {
        aw_thread_mutex_lock(h);
        if ((r = aw_kill_script()) != 0) AW_LOG(AW_LOG_ERR, "aw_kill_script() failed(ret:%d)", r);
        aw_thread_mutex_unlock(h);
    }
    // The event is sent on each way out of the thread, after a stop or a fault as well as after
    // success, so it announces the end of the run and not its outcome.
    if ((r = aw_push_event(AW_EVENT_REGCOMPLETE)) != 0)
        AW_LOG(AW_LOG_ERR, "aw_push_event(AW_EVENT_REGCOMPLETE) failed(ret:%d)", r);
    AW_LOG(AW_LOG_INFO, "thread leave(%d).", result);
    return reinterpret_cast<void *>(static_cast<intptr_t>(result));
}

// Asks the servers who they see as leader and compares each answer with the local view. It gives 0
// only when no answer differs and this server is that leader; a disagreement or another leader
// gives AW_ERR_AGAIN. On a server that is not the leader, the collect thread therefore stays at
// this step, asking every 10 seconds, until it becomes leader or is stopped.
int aw_check_leader(void) {
    AW_APICL_ALLSRV_DATA data{};
    int r = aw_alloc_apicl_allsrv(AW_TALKCTL_GET_LEADER, &data);
    if (r != 0) {
        AW_LOG(AW_LOG_ERR, "aw_alloc_apicl_allsrv(GET_LEADER) failed(%d).", r);
        return r;
    }
    // The request goes out in network byte order, and each answer has to be converted back before
    // its fields are read.
    aw_hton_talk_idata(AW_TALKCTL_GET_LEADER, data.idata);
    if ((r = aw_exec_apicl_allsrv(&data)) != 0) {
        AW_LOG(AW_LOG_ERR, "aw_exec_apicl_allsrv(GET_LEADER) failed(%d).", r);
        aw_free_apicl_allsrv(&data);
        return r;
    }
    int leader = -1;
    if ((r = aw_get_leaderpri(&leader)) != 0) {
        AW_LOG(AW_LOG_ERR, "aw_get_leaderpri() failed(%d).", r);
        aw_free_apicl_allsrv(&data);
        return r;
    }
    bool mismatch = false;
    auto *out = static_cast<AW_TALKDAT_GET_LEADER_OUT *>(data.odatalist);
    for (int i = 0; i < data.srvnum; ++i) {
        if (data.resultlist[i] != 0) {
            AW_LOG(AW_LOG_DETAIL, "  srvname: %s, result: %#08x", data.srvnames[i], data.resultlist[i]);
            // A server that gave no valid answer does not count as a disagreement, so a server
            // that is down cannot hold up the collection.
            continue;
        }
        aw_ntoh_talk_odata(AW_TALKCTL_GET_LEADER, &out[i]);
        AW_LOG(AW_LOG_DETAIL, "  srvname: %s, result: %#08x(leaderpri: %d)", data.srvnames[i], 0, out[i].leaderpri);
        if (out[i].leaderpri != leader) mismatch = true;
    }
    aw_free_apicl_allsrv(&data);
    if (mismatch) {
        AW_LOG(AW_LOG_DETAIL, "leaderpri mismatch detected. (leaderpri: %d).", leader);
        return AW_ERR_AGAIN;
    }
    // selfname has to point at the start of an entry inside srvnames, whose entries lie
    // AW_NAME_SIZE bytes apart. The distance divided by that size is the server index: a selfname
    // two entries in gives 2, which is then compared with the leader's number.
    int self = static_cast<int>((gContext.selfname - gContext.srvnames[0]) / AW_NAME_SIZE);
    if (self == leader) {
        AW_LOG(AW_LOG_INFO, "self is leader(serverpri: %d, leaderpri: %d).", self, leader);
        return 0;
    }
    AW_LOG(AW_LOG_DETAIL, "self is not leader(serverpri: %d, leaderpri: %d).", self, leader);
    return AW_ERR_AGAIN;
}

// Holds the collection back until no answering server reports its log script as still running.
// Other answers do not block: results of 0, AW_ERR_AGAIN and AW_ERR_OTHER give AW_ERR_AGAIN, while
// 0, AW_ERR_OTHER and a server without an answer give 0. Failed servers are left for the transfer
// steps to deal with.
int aw_check_srvlog(void) {
    AW_APICL_ALLSRV_DATA data{};
    int r = aw_alloc_apicl_allsrv(AW_TALKCTL_CHECK_SRVLOG, &data);
    if (r != 0) {
        AW_LOG(AW_LOG_ERR, "aw_alloc_apicl_allsrv(CHECK_SRVLOG) failed(%d).", r);
        return r;
    }
    aw_hton_talk_idata(AW_TALKCTL_CHECK_SRVLOG, data.idata);
    if ((r = aw_exec_apicl_allsrv(&data)) != 0) {
        AW_LOG(AW_LOG_ERR, "aw_exec_apicl_allsrv(CHECK_SRVLOG) failed(%d).", r);
        aw_free_apicl_allsrv(&data);
        return r;
    }
    int result = 0;
    auto *out = static_cast<AW_TALKDAT_CHECK_SRVLOG_OUT *>(data.odatalist);
    for (int i = 0; i < data.srvnum; ++i) {
        if (data.resultlist[i] != 0) {
            AW_LOG(AW_LOG_DETAIL, "  srvname: %s, result: %#08x", data.srvnames[i], data.resultlist[i]);
            continue;
        }
        aw_ntoh_talk_odata(AW_TALKCTL_CHECK_SRVLOG, &out[i]);
        AW_LOG(AW_LOG_DETAIL, "  srvname: %s, result: %#08x, srvlog: %d", data.srvnames[i], 0, out[i].result);
        if (out[i].result == AW_ERR_AGAIN) result = AW_ERR_AGAIN;
    }
    aw_free_apicl_allsrv(&data);
    return result;
}

// ---- transfer client -------------------------------------------------------------------
int aw_trncl_init(void) {
    // Sets up the transfer library and fetches the node list in two calls: the first, without a
    // buffer, yields the size, and the second fills the buffer. Each failure after this call
    // terminates the library again, so after an error the caller has nothing to undo.
    int r = trncl_initialize();
    if (r != 0) {
        AW_LOG(AW_LOG_ERR, "trncl_initialize() failed(%#x).", r);
        return AW_ERR_OTHER;
    }
    AW_LOG(AW_LOG_INFO, "trncl_initialize() success.");
    int count = 0, size = 0;
    r = trncl_getlocalnodelist(0, nullptr, &count, &size);
    if (r != TRNCL_RET_SUCCESS && r != TRNCL_RET_FAIL_SERVER) {
        AW_LOG(AW_LOG_ERR, "trncl_getlocalnodelist() failed(%#x).", r);
        trncl_terminate();
        return AW_ERR_OTHER;
    }
    AW_LOG(AW_LOG_INFO, "trncl_getlocalnodelist() success(%#x).", r);
    // This also keeps a negative size away from the cast below, where it would turn into a huge
    // allocation.
    if (size <= 0) {
        AW_LOG(AW_LOG_ERR, "size is invalid(%d).", size);
        trncl_terminate();
        return AW_ERR_OTHER;
    }
    void *buf = calloc(1, static_cast<size_t>(size));
    if (buf == nullptr) {
        AW_LOG(AW_LOG_ERR, "aw_global_alloc_wrap() failed.");
        trncl_terminate();
        return AW_ERR_ALLOC;
    }
    r = trncl_getlocalnodelist(0, buf, &count, &size);
    if (r != 0) {
        AW_LOG(AW_LOG_ERR, "trncl_getlocalnodelist() failed(%#x).", r);
        free(buf);
        trncl_terminate();
        return AW_ERR_OTHER;
    }
    AW_LOG(AW_LOG_INFO, "trncl_getlocalnodelist() success(%#x).", r);
    // From here on gContext owns the buffer, and aw_trncl_term frees it.
    gContext.ptrnode = buf;
    return 0;
}

// The node list is freed even when the library reports an error; the error is only passed on.
// Connections must be closed before this call, because aw_trncl_disconnect needs the node list and
// refuses to work without it.
int aw_trncl_term(void) {
    int result = 0;
    int r = trncl_terminate();
    if (r != 0) {
        AW_LOG(AW_LOG_ERR, "trncl_terminate() failed(%#x).", r);
        result = AW_ERR_OTHER;
    } else {
        AW_LOG(AW_LOG_INFO, "trncl_terminate() success.");
    }
    free(gContext.ptrnode);
    gContext.ptrnode = nullptr;
    return result;
}

// Needs the node list from aw_trncl_init. Single unreachable servers do not fail the step; their
// state shows in the lines of log_nodes. The resulting list goes into gContext.ptrcon, and the
// request and progress steps fail when that is null.
int aw_trncl_connect(void) {
    if (gContext.ptrnode == nullptr) {
        AW_LOG(AW_LOG_ERR, "ptrnode is NULL.");
        return AW_ERR_OTHER;
    }
    TRNCL_CONNECTION_INFO *list = nullptr;
    int r = trncl_connect_nwalive(static_cast<TRNCL_NODE_INFO *>(gContext.ptrnode), 0, &list);
    if (r != TRNCL_RET_SUCCESS && r != TRNCL_RET_FAIL_SERVER) {
        AW_LOG(AW_LOG_ERR, "trncl_connect_nwalive() failed(%#x).", r);
        return AW_ERR_OTHER;
    }
    AW_LOG(AW_LOG_INFO, "trncl_connect_nwalive() success(%#x).", r);
    log_nodes();
    gContext.ptrcon = list;
    return 0;
}

// A null connection list counts as already disconnected and gives 0, so the call may be repeated.
// When the library refuses, ptrcon is kept.
int aw_trncl_disconnect(void) {
    if (gContext.ptrnode == nullptr) {
        AW_LOG(AW_LOG_ERR, "ptrnode is NULL.");
        return AW_ERR_OTHER;
    }
    if (gContext.ptrcon == nullptr) {
        AW_LOG(AW_LOG_INFO, "ptrcon is NULL.");
        return 0;
    }
    int r = trncl_disconnect(static_cast<TRNCL_CONNECTION_INFO *>(gContext.ptrcon), static_cast<TRNCL_NODE_INFO *>(gContext.ptrnode));
    if (r != TRNCL_RET_SUCCESS && r != TRNCL_RET_FAIL_SERVER) {
        AW_LOG(AW_LOG_ERR, "trncl_disconnect() failed(%#x).", r);
        return AW_ERR_OTHER;
    }
    AW_LOG(AW_LOG_INFO, "trncl_disconnect() success(%#x).", r);
    log_nodes();
    // Cleared so that a repeated call takes the early return above and no step walks the old list.
    gContext.ptrcon = nullptr;
    return 0;
}

// Cancels the requests of all connections with a single library call. The per-connection statuses
// are only logged and do not change the result, and ptrcon stays in place for the disconnect that
// follows.
int aw_trncl_cancel(void) {
    auto *list = static_cast<TRNCL_CONNECTION_INFO *>(gContext.ptrcon);
    if (list == nullptr) {
        AW_LOG(AW_LOG_ERR, "ptrcon is NULL.");
        return AW_ERR_OTHER;
    }
    int r = trncl_multi_cancel(list);
    int result = 0;
    if (r != TRNCL_RET_SUCCESS && r != TRNCL_RET_FAIL_SERVER) {
        AW_LOG(AW_LOG_ERR, "trncl_multi_cancel() failed(%#x).", r);
        result = AW_ERR_OTHER;
    } else {
        AW_LOG(AW_LOG_INFO, "trncl_multi_cancel() success(%#x).", r);
    }
    for (auto *c = list; c != nullptr; c = c->next) {
        if (c->status > TRANS_RES_STAT_SUCCESS_NOTDATA)
            AW_LOG(AW_LOG_ERR, "  %s: status is abnormal(%#x).", c->cnhost, c->status);
        else
            AW_LOG(AW_LOG_DETAIL, "  %s: status is normal(%#x).", c->cnhost, c->status);
    }
    return result;
}

int aw_start_getsize_srvlogs(void) { return srvlog_request(false); }
int aw_start_collect_srvlogs(void) { return srvlog_request(true); }

// Polls the running size or collect request once; both progress rows of the step table use it. One
// unfinished connection makes the result AW_ERR_AGAIN, and a finished one cannot lower it again.
// Progress of 100 and 40 gives AW_ERR_AGAIN, 100 and a failed connection gives 0, and failures
// alone give AW_ERR_OTHER. A server that breaks down thus drops out instead of blocking the rest.
int aw_check_trncl_progress(void) {
    if (gContext.ptrcon == nullptr) {
        AW_LOG(AW_LOG_ERR, "ptrcon is NULL.");
        return AW_ERR_OTHER;
    }
    int result = AW_ERR_OTHER;
    for (auto *c = static_cast<TRNCL_CONNECTION_INFO *>(gContext.ptrcon); c != nullptr; c = c->next) {
        // Preset to a value that is no percentage, so that a call which succeeds without filling
        // it in is noticed below.
        double progress = -1;
        int r = trncl_getprogress(c, &progress);
        if (r != TRNCL_RET_SUCCESS && r != TRNCL_RET_FAIL_SERVER) {
            AW_LOG(AW_LOG_ERR, "  %s: trncl_getprogress() failed(%#x). (ip:%s)", c->cnhost, r, c->connstr);
            continue;
        }
        AW_LOG(AW_LOG_INFO, "  %s: trncl_getprogress() success(%#x). (ip:%s)", c->cnhost, r, c->connstr);
        if (c->status > TRANS_RES_STAT_SUCCESS_NOTDATA) {
            AW_LOG(AW_LOG_ERR, "  %s: status is abnormal(%#x).", c->cnhost, c->status);
            continue;
        }
        AW_LOG(AW_LOG_DETAIL, "  %s: status is normal(%#x).", c->cnhost, c->status);
        if (progress == -1) {
            AW_LOG(AW_LOG_ERR, "  %s: progress is invalid(%.2f).", c->cnhost, progress);
            continue;
        }
        AW_LOG(AW_LOG_INFO, "  %s: progress is %.2f %%.", c->cnhost, progress);
        if (progress != 100)
            result = AW_ERR_AGAIN;
        else if (result != AW_ERR_AGAIN)
            result = 0;
    }
    return result;
}

// ---- registration ---------------------------------------------------------------------
int aw_notify_cloudagent(const char *path) {
    if (path == nullptr) {
        AW_LOG(AW_LOG_ERR, "path is NULL.");
        return AW_ERR_OTHER;
    }
    char ts[32];
    int r = aw_get_timestr(ts, sizeof ts, AW_TIMESTR_FMTID1);
    if (r != 0) {
        AW_LOG(AW_LOG_ERR, "aw_get_timestr() failed(ret:%d).", r);
        return r;
    }
    char line[1079];
    int n = snprintf(line, sizeof line, "%s %s=%s", ts, "ZUNKAFT_UPLOAD_READY:file_path", path);
    // snprintf returns the length it would have needed, so a value of at least the buffer size
    // means that the line was cut. A cut path would announce a file that does not exist, so it is
    // refused.
    if (n < 0 || n >= static_cast<int>(sizeof line)) {
        AW_LOG(AW_LOG_ERR, "snprintf() failed(ret:%d).", n);
        return AW_ERR_OTHER;
    }
    char file[AW_PATH_SIZE];
    // The notice file lies in the registration directory, next to the archive it announces.
    if (aw_join_path(file, sizeof file, gContext.reginfo.path, "notice.txt", nullptr) != 0) {
        AW_LOG(AW_LOG_ERR, "aw_join_path() failed.");
        return AW_ERR_OTHER;
    }
    if ((r = aw_append_file(file, line)) != 0) {
        AW_LOG(AW_LOG_ERR, "aw_append_file(%s) failed(ret:%d).", file, r);
        return r;
    }
    AW_LOG(AW_LOG_INFO, "cloudagent notified.");
    return 0;
}

// Last step: copies the finished archive into the registration directory under its own file name.
// The source is the merge directory's path with the archive extension, so the compress step has to
// have completed before.
int aw_register_regfile(void) {
    char archive[AW_NAME_SIZE];
    int r = aw_join_archive_extension(archive, sizeof archive, gContext.mergedir);
    if (r != 0) {
        AW_LOG(AW_LOG_ERR, "aw_join_archive_extension() failed(ret:%d).", r);
        return r;
    }
    const char *name = aw_find_filename(archive);
    // With an empty name the target path would no longer name a file of its own.
    if (name == nullptr || name[0] == '\0') {
        AW_LOG(AW_LOG_ERR, "aw_find_filename() failed.");
        return AW_ERR_OTHER;
    }
    char target[AW_PATH_SIZE];
    if ((r = aw_join_path(target, sizeof target, gContext.reginfo.path, name, nullptr)) != 0) {
        AW_LOG(AW_LOG_ERR, "aw_join_path() failed(ret:%d).", r);
        return r;
    }
    if ((r = aw_cpfile_wrap(archive, target)) != 0) {
        AW_LOG(AW_LOG_ERR, "aw_cpfile_wrap failed(ret:%d).", r);
        AW_LOG(AW_LOG_ERR, "  src: %s", archive);
        AW_LOG(AW_LOG_ERR, "  dst: %s", target);
        return r;
    }
    AW_LOG(AW_LOG_INFO, "regfile registered: %s", target);
    // The notice is written only after the copy has succeeded, so it never points to a file still
    // to come. If the notice fails, the step fails, but the copied archive stays where it is.
    if (gContext.reginfo.type == AW_REGTYPE_CLOUDAGENT && (r = aw_notify_cloudagent(target)) != 0) {
        AW_LOG(AW_LOG_ERR, "aw_notify_cloudagent(%s) failed(ret:%d).", target, r);
        return r;
    }
    if (gContext.loghandle != nullptr) log_write(gContext.loghandle, LOG_LEVEL_EVENT, 1, __FILE__, __LINE__, __func__, "");
    return 0;
}

// ---- bridge script ---------------------------------------------------------------------
int aw_start_script(const char *option) {
    // Launches the script for one option and returns without waiting for it to end;
    // aw_check_script follows it up. The caller holds the collect handle's mutex. The script table
    // is created by the first start and then shared by the three options.
    if (option == nullptr) {
        AW_LOG(AW_LOG_ERR, "option is NULL.");
        return AW_ERR_INVALIDARG;
    }
    bool made = false;
    if (gContext.script_handle == nullptr) {
        gContext.script_handle = calloc(1, sizeof(_AWL_SCRIPT_HANDLE));
        if (gContext.script_handle == nullptr) {
            AW_LOG(AW_LOG_ERR, "aw_global_alloc_wrap() failed.");
            return AW_ERR_OTHER;
        }
        made = true;
    }
    // Undoes the table only if this very call created it. An older table may hold the records of
    // other scripts that are still running, and freeing it would lose them.
    auto release = [&](int r) {
        if (made) {
            free(gContext.script_handle);
            gContext.script_handle = nullptr;
        }
        return r;
    };
    AWL_SCRIPT_DATA *rec = script_record(static_cast<_AWL_SCRIPT_HANDLE *>(gContext.script_handle), option);
    if (rec == nullptr) {
        AW_LOG(AW_LOG_ERR, "invalid script option(%s).", option);
        return release(AW_ERR_INVALIDARG);
    }
    // A record leaves this state only through aw_check_script or aw_kill_script. A script that has
    // ended but was not polled since still counts as running and blocks a new start.
    if (rec->state == AWL_SCRIPT_STATE_RUNNING) {
        AW_LOG(AW_LOG_WARN, "script(%s) is already running.", option);
        return release(AW_ERR_OTHER);
    }
    // Wipes the exit code of an earlier run, which aw_check_script would otherwise be able to
    // report for this one.
    memset(rec, 0, sizeof *rec);
    // The line is interpreted by bash, so the installation path is quoted against blanks and
    // special characters. The option needs no quoting, since script_record has matched it to one
    // of three fixed words.
    std::string cmd = proc::shell_quote(gContext.inspath) + "/bin/vtqdbridge_script.sh " + option;
    if (cmd.size() >= 1024) {
        AW_LOG(AW_LOG_ERR, "snprintf() failed.");
        return release(AW_ERR_OTHER);
    }
    AW_LOG(AW_LOG_INFO, "script start(option:%s).", option);
    AW_LOG(AW_LOG_DETAIL, "cmdline: %s", cmd.c_str());
    // A group of its own, so that a kill reaches what the script starts;
    // the bridge's blocked and ignored signals are not the script's.
    proc::Spec spec;
    spec.argv = {"/bin/bash", "-c", cmd};
    spec.group = proc::Group::own;
    spec.exec_fail_code = 1;
    proc::Child *child = script_child(option);
    *child = proc::Child();
    int rc = proc::start(spec, child);
    // Only a negative pid means that no process came into being. When just the exec failed, the
    // code goes on and records the run as running, so that the normal check reaps the child and
    // reports its failure.
    if (rc != 0 && child->pid() < 0) {
        AW_LOG(AW_LOG_ERR, "fork() failed (errno=%d).", rc);
        return release(AW_ERR_OTHER);
    }
    // The child has ended with 1: the check finds that exit code.
    if (rc != 0) AW_LOG(AW_LOG_ERR, "execv() failed (errno=%d).", rc);
    pid_t pid = child->pid();
    AW_LOG(AW_LOG_INFO, "script started(pid:%d).", static_cast<int>(pid));
    rec->pid = pid;
    rec->state = AWL_SCRIPT_STATE_RUNNING;
    return 0;
}

// Polls one script without blocking: AW_ERR_AGAIN while it runs, 0 after exit code 0, AW_ERR_OTHER
// after any other end. The first poll after the end collects the status and stores it in the
// record; later calls answer from the stored exit code. The caller holds the collect handle's
// mutex.
int aw_check_script(const char *option) {
    if (option == nullptr) {
        AW_LOG(AW_LOG_ERR, "option is NULL.");
        return AW_ERR_INVALIDARG;
    }
    auto *t = static_cast<_AWL_SCRIPT_HANDLE *>(gContext.script_handle);
    if (t == nullptr) {
        AW_LOG(AW_LOG_ERR, "script_handle is NULL.");
        return AW_ERR_OTHER;
    }
    AWL_SCRIPT_DATA *rec = script_record(t, option);
    if (rec == nullptr) {
        AW_LOG(AW_LOG_ERR, "invalid script option(%s).", option);
        return AW_ERR_INVALIDARG;
    }
    if (rec->state == AWL_SCRIPT_STATE_RUNNING) {
        if (rec->pid <= 0) {
            AW_LOG(AW_LOG_ERR, "invalid script pid(option:%s).", option);
            return AW_ERR_OTHER;
        }
        proc::Child *child = script_child(option);
        if (child->pid() != rec->pid) {  // not a run of this process
            AW_LOG(AW_LOG_ERR, "waitpid() failed (errno=%d).", ECHILD);
            return AW_ERR_OTHER;
        }
        // A deadline of now makes this a plain poll. A longer wait would keep the mutex and with
        // it hold up a stop of the collect thread.
        if (child->wait(proc::Clock::now()) != proc::Wait::ended) {
            AW_LOG(AW_LOG_FINE, "script process running. (pid:%d, option:%s).", static_cast<int>(rec->pid), option);
            return AW_ERR_AGAIN;
        }
        int st = child->status();
        if (st < 0) {
            AW_LOG(AW_LOG_ERR, "waitpid() failed (errno=%d).", ECHILD);
            return AW_ERR_OTHER;
        }
        AW_LOG(AW_LOG_INFO, "script process exited. (pid:%d, option:%s).", static_cast<int>(rec->pid), option);
        int result;
        // Exit code 3 is stored as 3 and gives AW_ERR_OTHER. An end by signal has no exit code, so
        // 1 is stored in its place and later calls report a failure too.
        if (WIFEXITED(st)) {
            rec->exitcode = WEXITSTATUS(st);
            if (rec->exitcode == 0) {
                AW_LOG(AW_LOG_INFO, "script exitcode is normal(%d).", rec->exitcode);
                result = 0;
            } else {
                AW_LOG(AW_LOG_ERR, "script exitcode is abnormal(%d).", rec->exitcode);
                result = AW_ERR_OTHER;
            }
        } else if (WIFSIGNALED(st)) {
            rec->exitcode = 1;
            AW_LOG(AW_LOG_ERR, "script killed by signal %d.", WTERMSIG(st));
            result = AW_ERR_OTHER;
        } else {
            rec->exitcode = 1;
            AW_LOG(AW_LOG_ERR, "script exited abnormally.");
            result = AW_ERR_OTHER;
        }
        // Once the child is reaped the system may give its number to another process, so the
        // record drops it.
        rec->pid = 0;
        rec->state = AWL_SCRIPT_STATE_FINISHED;
        return result;
    }
    if (rec->exitcode != 0) {
        AW_LOG(AW_LOG_ERR, "script already finished abnormally(option:%s, exitcode:%d).", option, rec->exitcode);
        return AW_ERR_OTHER;
    }
    AW_LOG(AW_LOG_DETAIL, "script already finished(option:%s).", option);
    return 0;
}

// Ends whatever scripts are still running and discards the script table. Problems with single
// scripts are logged and skipped, and the result is 0 in any case. The caller holds the collect
// handle's mutex, as for starting and checking.
int aw_kill_script(void) {
    auto *t = static_cast<_AWL_SCRIPT_HANDLE *>(gContext.script_handle);
    if (t == nullptr) {
        AW_LOG(AW_LOG_INFO, "script_handle is NULL.");
        return 0;
    }
    for (const char *option : kScriptOptions) {
        AWL_SCRIPT_DATA *rec = script_record(t, option);
        if (rec->state != AWL_SCRIPT_STATE_RUNNING) {
            AW_LOG(AW_LOG_INFO, "script not running(option:%s, state:%d).", option, rec->state);
            continue;
        }
        // Polling first reaps a script that has just ended and logs its real exit code, so only
        // one that is still running gets the signal.
        int r = aw_check_script(option);
        if (r != AW_ERR_AGAIN) {
            // aw_check_script answers AW_ERR_OTHER both for a script that ended badly and for a
            // check that failed. The record's state tells them apart, as it becomes finished only
            // when a status was obtained.
            if (r == 0 || rec->state == AWL_SCRIPT_STATE_FINISHED)
                AW_LOG(AW_LOG_INFO, "script already finished(option:%s).", option);
            else
                AW_LOG(AW_LOG_ERR, "aw_check_script(%s) failed (ret=%d).", option, r);
            continue;
        }
        pid_t pid = rec->pid;
        if (pid <= 0) {
            AW_LOG(AW_LOG_ERR, "invalid script pid(option:%s).", option);
            continue;
        }
        // the whole group: the shell and whatever the script started
        proc::Stop stop;
        stop.first_signal = SIGKILL;
        stop.group = true;
        stop.kill_wait = proc::Ms(10000);  // SIGKILL is not held off; a failed send is not waited for long
        proc::Stopped st = script_child(option)->terminate(stop);
        if (st.step == 2 && !st.kill_sent) {
            AW_LOG(AW_LOG_ERR, "kill() failed (errno=%d). (option:%s, pid:%d)", st.kill_errno, option,
                   static_cast<int>(pid));
            continue;
        }
        AW_LOG(AW_LOG_INFO, "script killed(option:%s, pid:%d).", option, static_cast<int>(pid));
        if (!st.reaped || st.status < 0) AW_LOG(AW_LOG_ERR, "waitpid() failed (errno=%d).", ECHILD);
        rec->pid = 0;
        rec->state = AWL_SCRIPT_STATE_FINISHED;
        rec->exitcode = 1;
    }
    free(t);
    // With the pointer cleared, a second kill returns early and the next aw_start_script makes a
    // fresh table.
    gContext.script_handle = nullptr;
    // Nothing is tracked without the table: a run that could not be killed
    // is left to itself, as the record was.
    for (auto &c : g_script_child) {
        c.release();
        c = proc::Child();
    }
    return 0;
}

}  // extern "C"
