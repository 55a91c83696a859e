// The talk server: answers the peer talks of the other servers (request
// code 0) and the talks the daemon sends to itself.
#include <arpa/inet.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>

#include "ibsv.h"
#include "ibsv_cachectrl.h"
#include "rc_gmint.h"
#include "rc_gmint_talk.h"
#include "rc_talk.h"
#include "rc_trace.h"
#include "vtqipc.h"
#include "vtqxml.h"

namespace {

constexpr const char *kFile = "src/api";
constexpr const char *kFunc = "rctalk_callback";
#define TK_TRACE(level, ...) rc_trace((level), 0, kFile, __LINE__, kFunc, __VA_ARGS__)

// A text field of a peer's record: never read past its width.
std::string field(const char *p, size_t width) { return std::string(p, strnlen(p, width)); }

// Reads one XML value into `buf`; `size` must be at least 1. The library gets its own copy of the
// size because it takes it by pointer, so the terminator below still lands on the buffer's real
// last byte whatever `sz` holds afterwards.
int get_string(const char *path, char *buf, int size) {
    int sz = size;
    int ret = xmllib_get_value(path, VTQ_XMLTYPE_STRING, buf, &sz);
    if (ret != VTQ_XMLERR_SUCCESS) {
        TK_TRACE(1, "xmllib_get_value(%s) failed(%#x).", path, ret);
        return RC_ERROR_XML;
    }
    buf[size - 1] = '\0';
    return 0;
}

// Stores the value in host byte order. The callback runs the finished reply through
// rc_api_convert_rctalk_odata, so converting here as well would swap it twice. `reply` must be
// non-null with room for 4 bytes, and memcpy avoids any need for alignment.
void put32(void *reply, int value) { std::memcpy(reply, &value, 4); }

// Monitor state (talks 4 and 31).
int mon_stat(const char *type, const char *name, int *monstat) {
    int issuspend = 0;
    int ret = ibsv_check_srvstat_suspend(&issuspend);
    if (ret != 0) {
        TK_TRACE(1, "ib_check_srvstat_suspend() failed(%d).", ret);
        // A failed suspend check counts as "not suspended", so the monitor's own state is still
        // reported.
        issuspend = 0;
    }
    int nodestat = 0;
    ret = ibsv_shmnm_getnodestat(rc_localsrvname, &nodestat);
    // Without a node state the monitor is reported as 9 and the call still succeeds; the monitor
    // tables are not read at all in that case.
    if (ret != 0) {
        TK_TRACE(1, "shmnm_getnodestat() failed(%#x).", ret);
        *monstat = 9;
    } else {
        ret = ibsv_shmrm_getmonstat(nullptr, name, monstat);
        if (ret != 0) {
            TK_TRACE(1, "shmrm_getmonstat(%s) failed(%#x).", name, ret);
            return RC_ERROR_SHM;
        }
        int simu = 0;
        ret = ibsv_shmrm_getmonsimuflag(type, name, &simu);
        if (ret != 0) {
            TK_TRACE(1, "shmrm_getmonsimuflag(%s) failed(%#x).", name, ret);
            return RC_ERROR_SHM;
        }
        // The simulation flag is merged before the comparison below, which tests the whole value.
        // A plain 0x10002 on a suspended or offline server becomes 2, while the same state with
        // the flag set is 0x110002 and stays as it is.
        if (simu != 0) *monstat |= 0x100000;
        if ((issuspend == 1 || nodestat == 2) && *monstat == 0x10002) *monstat = 2;
    }
    TK_TRACE(8, "mon(%s) status(%#x).", name, static_cast<unsigned>(*monstat));
    return 0;
}

// Offline-aware states (talks 26 and 53): the reader has filled *stat.
void offline_aware(int code, int *stat) {
    int nodestat = 0;
    // The substitute 9 can never equal 2, so an unreadable node state leaves `*stat` alone unless
    // the suspend check below reports 1.
    if (ibsv_shmnm_getnodestat(rc_localsrvname, &nodestat) != 0) {
        TK_TRACE(1, "shmnm_getnodestat() failed(%#x).", 5);
        nodestat = 9;
    }
    int issuspend = 0;
    int ret = ibsv_check_srvstat_suspend(&issuspend);
    if (ret != 0) {
        TK_TRACE(1, "ib_check_srvstat_suspend() failed(%d).", ret);
        // Talk 53 answers 9 when the suspend check fails, even if the node state read above was 2.
        // The other caller goes on as if not suspended and keeps its value unless the node state
        // is 2.
        if (code == RC_TALKCTL_GET_FSTRSCSTAT) {
            *stat = 9;
            return;
        }
        issuspend = 0;
    }
    if (nodestat == 2 || issuspend == 1) *stat = 2;
}

// Clearing of the recorded start and stop times (talk 37).
int clear_timeinfo(int opt) {
    // Builds each directory as path/dir/name from two configuration values. With path "/a" and dir
    // "b", option 2 empties /a/b/group and then /a/b/resource. Both values are read before the
    // option is looked at, so an XML failure is returned ahead of a bad option.
    char inst[1024] = "", regdir[1024] = "";
    int ret = get_string("/root/all/path", inst, sizeof inst);
    if (ret == 0) ret = get_string("/root/reg/dir", regdir, sizeof regdir);
    if (ret != 0) return ret;
    // Unused entries stay null and end the loop below, so the names must be filled from index 0
    // without gaps.
    const char *dirs[4] = {};
    switch (opt) {
        case 0: dirs[0] = "server", dirs[1] = "group", dirs[2] = "resource", dirs[3] = "monitor"; break;
        case 1: dirs[0] = "server"; break;
        case 2: dirs[0] = "group", dirs[1] = "resource"; break;
        case 3: dirs[0] = "monitor"; break;
        default: TK_TRACE(1, "Invalid param(%d).", opt); return RC_ERROR_PARAM;
    }
    for (const char *d : dirs) {
        if (d == nullptr) break;
        std::string path = std::string(inst) + "/" + regdir + "/" + d;
        // The first failure ends the run; directories emptied before it stay empty, so an error
        // can mean a partial clearing.
        ret = rc_gmint_emptydir(path.c_str());
        if (ret != 0) {
            TK_TRACE(1, "rc_gmint_emptydir() failed(%d).", ret);
            return ret;
        }
    }
    return 0;
}

// ---- work handed on while the cache lock is busy -----------------------------------
// At most this many jobs wait; beyond, they collapse into one "whole
// cache" invalidation (code 0), so a flood of notices cannot grow memory.
constexpr size_t kDeferredMax = 1024;

// One postponed cache change. `code` decides which of the other fields counts; the unused ones are
// left empty or zeroed.
struct Deferred {
    int code;  // 50, 51, or 0: every value not cached
    std::string srvname;     // 51
    RC_TALKDAT_EVT_INFO evt;  // 50
};
// Guards g_deferred only. It is released before the cache lock is waited for, and the functions
// here never take one of the two locks while holding the other, so no lock order between them has
// to be kept.
std::mutex g_deferred_mu;
std::deque<Deferred> g_deferred;

// The caller must hold ibsv_cachectl_mutex, as both callers here do. Any code other than 0 and the
// invalidate talk is treated as an event, so a new kind of job needs its own branch.
void apply(const Deferred &d) {
    if (d.code == 0)
        ibsv_set_invalid_cachestat_all();
    else if (d.code == RC_TALKCTL_IBSV_SET_CACHE_INVALID)
        ibsv_set_invalid_cachestat(d.srvname.c_str(), IBSV_CACHE_SRV, 1);
    else
        ibsv_cache_status_change(&d.evt);
}

// Runs `d` now when the cache lock is free (or already this thread's),
// else hands it to the main loop: the talk server never waits on the lock,
// since the sender of this talk may hold its own lock while waiting for us
// and we may be waiting for it the same way.
void apply_or_defer(Deferred d) {
    // Any nonzero result, not just a busy lock, leads to the queue, so the job is kept rather than
    // lost.
    if (pthread_mutex_trylock(&ibsv_cachectl_mutex) == 0) {
        apply(d);
        pthread_mutex_unlock(&ibsv_cachectl_mutex);
        return;
    }
    TK_TRACE(8, "cache busy, talk(%d) handed on.", d.code);
    std::lock_guard<std::mutex> lk(g_deferred_mu);
    // A queued whole-cache job covers whatever comes later, and a queued invalidation covers a
    // second one for the same server. Event jobs are not compared with each other, because each
    // carries its own record; two equal notices both stay queued.
    for (const auto &q : g_deferred)
        if (q.code == 0 || (d.code == RC_TALKCTL_IBSV_SET_CACHE_INVALID && q.code == d.code && q.srvname == d.srvname))
            return;  // already covered
    // With 1024 jobs waiting, the next uncovered one empties the queue and takes their place as a
    // single code 0 job. Until the main loop removes that job, the check above drops every further
    // one, so the queue stays at length 1.
    if (g_deferred.size() >= kDeferredMax) {
        g_deferred.clear();
        d = Deferred{0, {}, {}};
    }
    g_deferred.push_back(std::move(d));
}

// Answers one served code into the zeroed reply.
int answer(int code, char *in, int insize, void **odata, int *odatasize) {
    // Null when the caller gave no `odata` or when the code's table row asks for no fixed reply.
    // Cases that write through `reply` therefore depend on their row having a large enough
    // odatasize.
    void *reply = odata != nullptr ? *odata : nullptr;
    // Offsets count from the start of the talk, whose first 4 bytes are the code. Fields of 32
    // bytes thus start at 4, 36 and 68. Nothing here checks the offsets against the input length;
    // the callback's test against the row's idatasize has to cover them.
    auto name32 = [&](int off) { return field(in + off, 32); };
    int ret = 0;
    int v = 0;
    switch (code) {
        case RC_TALKCTL_GET_VER: {
            auto *o = static_cast<RC_TALKDAT_GET_VER_OUT *>(reply);
            ret = get_string("/root/all/version", o->version, sizeof o->version);
            if (ret == 0) ret = get_string("/root/all/edition", o->edition, sizeof o->edition);
            return ret;
        }
        case RC_TALKCTL_GET_GRP_STAT: {
            std::string n = name32(4);
            if (ibsv_shmrm_getgrpstat(n.c_str(), &v) != 0) {
                TK_TRACE(1, "shmrm_getgrpstat(%s) failed(%#x).", n.c_str(), 5);
                return RC_ERROR_SHM;
            }
            put32(reply, v);
            return 0;
        }
        case RC_TALKCTL_GET_RSC_STAT: {
            std::string n = name32(4);
            if (ibsv_shmrm_getrscstat(nullptr, nullptr, n.c_str(), &v) != 0) {
                TK_TRACE(1, "shmrm_getrscstat(%s) failed(%#x).", n.c_str(), 5);
                return RC_ERROR_SHM;
            }
            put32(reply, v);
            return 0;
        }
        case RC_TALKCTL_GET_MON_STAT:
        case RC_TALKCTL_GET_MON_STAT_EX: {
            std::string n = name32(4);
            // Only the extended talk carries a monitor type, at offset 36; for the plain one
            // mon_stat gets a null type.
            std::string t = code == RC_TALKCTL_GET_MON_STAT_EX ? name32(36) : std::string();
            ret = mon_stat(code == RC_TALKCTL_GET_MON_STAT_EX ? t.c_str() : nullptr, n.c_str(), &v);
            if (ret == 0) put32(reply, v);
            return ret;
        }
        case RC_TALKCTL_GET_RSC_FOCNT:
        case RC_TALKCTL_GET_MON_FOCNT:
        case RC_TALKCTL_GET_GRP_FLG:
        case RC_TALKCTL_GET_MON_RET: {
            std::string n = name32(4);
            // The four talks differ only in the reader they call; `call` keeps its name so that
            // one trace line can serve them all.
            const char *call;
            if (code == RC_TALKCTL_GET_RSC_FOCNT) {
                call = "shmrm_getrscfocnt";
                ret = shmrm_getrscfocnt(nullptr, nullptr, n.c_str(), &v);
            } else if (code == RC_TALKCTL_GET_MON_FOCNT) {
                call = "shmrm_getmonfo";
                ret = shmrm_getmonfo(nullptr, n.c_str(), &v);
            } else if (code == RC_TALKCTL_GET_GRP_FLG) {
                call = "shmrm_getgrpflag";
                ret = shmrm_getgrpflag(n.c_str(), &v);
            } else {
                call = "shmrm_getmonret";
                ret = shmrm_getmonret(nullptr, n.c_str(), &v);
            }
            if (ret != 0) {
                TK_TRACE(1, "%s(%s) failed(%#x).", call, n.c_str(), ret);
                return RC_ERROR_SHM;
            }
            put32(reply, v);
            return 0;
        }
        case RC_TALKCTL_GET_RSC_FREE: {
            std::string n = name32(4);
            // The capacity announced to shmrm_getrscfree, which writes straight into the reply.
            // The table row for this code must allocate at least this much.
            int size = 128;
            ret = shmrm_getrscfree(nullptr, nullptr, n.c_str(), reply, &size);
            if (ret != 0) {
                TK_TRACE(1, "shmrm_getrscfree(%s) failed(%#x).", n.c_str(), ret);
                return RC_ERROR_SHM;
            }
            return 0;
        }
        case RC_TALKCTL_GET_GRP_SRV: {
            std::string n = name32(4);
            char srv[256] = "";
            ret = shmrm_getgrpsv(n.c_str(), srv);
            if (ret != 0) {
                TK_TRACE(1, "shmrm_getgrpsv(%s) failed(%#x).", n.c_str(), ret);
                return RC_ERROR_SHM;
            }
            // Copies 255 of the 256 bytes. The reply was zeroed on allocation, so a 256-byte reply
            // keeps its last byte as the terminator.
            std::memcpy(reply, srv, 255);
            return 0;
        }
        case RC_TALKCTL_SET_GRP_SRV: TK_TRACE(1, "SET_GRP_SRV: shm not syncd"); return 0;
        case RC_TALKCTL_GET_GRP_END: put32(reply, 1); return 0;
        case RC_TALKCTL_SET_GRP_FLG: TK_TRACE(1, "SET_GRP_FLG: shm not syncd"); return 0;
        case RC_TALKCTL_GET_VER_EX: {
            auto *o = static_cast<RC_TALKDAT_GET_VER_EX_OUT *>(reply);
            ret = get_string("/root/all/version", o->version, sizeof o->version);
            if (ret == 0) ret = get_string("/root/all/product", o->product, sizeof o->product);
            if (ret == 0) ret = get_string("/root/all/edition", o->edition, sizeof o->edition);
            if (ret == 0) {
                // strncpy adds no terminator when the text fills the limit; the last byte stays
                // zero because the reply starts zeroed.
                std::strncpy(o->ostype, lsbrel, sizeof o->ostype - 1);
                ret = get_string("/root/all/path", o->instpath, sizeof o->instpath);
            }
            return ret;
        }
        case RC_TALKCTL_GET_RSC_SRV: {
            std::string g = name32(4), t = name32(36), n = name32(68);
            int svpri = -1;
            ret = shmrm_getrscsv(g.c_str(), t.c_str(), n.c_str(), &svpri);
            if (ret != 0) {
                TK_TRACE(1, "shmrm_getrscsv(%s) failed(%#x).", n.c_str(), ret);
                return RC_ERROR_SHM;
            }
            char *srv = static_cast<char *>(reply);
            if (svpri == -1) return 0;
            if (svpri == -2) {
                std::strcpy(srv, "???");
                return 0;
            }
            char name[256] = "";
            ret = rc_gmint_chgsrvname(svpri, name);
            if (ret != 0) {
                TK_TRACE(1, "rc_gmint_chgsrvname(%d) failed(%#x).", svpri, ret);
                return RC_ERROR_SHM;
            }
            std::memcpy(srv, name, 255);
            return 0;
        }
        case RC_TALKCTL_SET_RSC_SRV: TK_TRACE(1, "SET_RSC_SRV: shm not syncd"); return 0;
        case RC_TALKCTL_GET_SRV_FLG: {
            auto *o = static_cast<RC_TALKDAT_GET_SRV_FLG_OUT *>(reply);
            ret = ibsv_shmnm_getwaitstat(&o->bootwait);
            if (ret != 0) {
                TK_TRACE(1, "shmnm_getwaitstat() failed(%#x).", ret);
                return RC_ERROR_SHM;
            }
            return 0;
        }
        case RC_TALKCTL_GET_NPRSCSVSTAT: {
            std::string np = field(in + 4, 256);
            int svid = 0;
            // The id follows the 256-byte name, at 4 + 256 = 260. It is copied out because the
            // input is a plain byte buffer with no promised alignment.
            std::memcpy(&svid, in + 260, 4);
            // The state is read first, then offline_aware may replace it with 2 when this server
            // is offline or suspended.
            if (ibsv_shmnm_getnprscsvstat(nullptr, np.c_str(), svid, &v) != 0) return RC_ERROR_SHM;
            offline_aware(code, &v);
            put32(reply, v);
            return 0;
        }
        case RC_TALKCTL_SET_FSTOP_FLG: return 0;
        case RC_TALKCTL_GET_CPUFREQ: {
            auto *o = static_cast<RC_TALKDAT_GET_CPUFREQ_OUT *>(reply);
            return rc_gmint_get_cpufreq(o->cpufreqstat);
        }
        case RC_TALKCTL_GET_LOCALTIME: {
            struct timeval tv{};
            gettimeofday(&tv, nullptr);
            struct tm tm{};
            time_t sec = tv.tv_sec;
            // The reentrant form keeps the broken-down time in a local, so other threads that
            // convert times cannot change it.
            localtime_r(&sec, &tm);
            auto *o = static_cast<RC_TALKDAT_GET_LOCALTIME_OUT *>(reply);
            // tm_year counts from 1900 and tm_mon from 0, hence the additions. Microseconds are
            // cut, not rounded, to milliseconds: 123999 prints as .123. A text too long for the
            // field is shortened and still terminated.
            std::snprintf(o->datestr, sizeof o->datestr, "%04d/%02d/%02d %02d:%02d:%02d.%03d (%s)",
                          tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                          static_cast<int>(tv.tv_usec / 1000), tm.tm_zone != nullptr ? tm.tm_zone : "");
            return 0;
        }
        case RC_TALKCTL_GET_RSC_DATA: return 0;  // no resource-usage data: all zero
        case RC_TALKCTL_GET_TIMEINFO_SRV: {
            int type = 0;
            std::memcpy(&type, in + 4, 4);
            ret = rc_gmint_getevttime_srv(type, static_cast<RC_TALKDAT_GET_TIMEINFO_SRV_OUT *>(reply));
            if (ret != 0) TK_TRACE(1, "rc_gmint_getevttime_srv() failed(%#x).", ret);
            return ret;
        }
        case RC_TALKCTL_GET_TIMEINFO_GRP:
        case RC_TALKCTL_GET_TIMEINFO_MON: {
            int type = 0, num = 0;
            std::memcpy(&type, in + 4, 4);
            std::memcpy(&num, in + 8, 4);
            std::string n = name32(12);
            bool grp = code == RC_TALKCTL_GET_TIMEINFO_GRP;
            // `odata` and `odatasize` themselves are handed on, so the function can supply a reply
            // whose length depends on what it finds. The callback releases a failed reply with
            // std::free, so the buffer must come from malloc or calloc.
            ret = grp ? rc_gmint_getevttime_grp(type, n.c_str(), odata, odatasize)
                      : rc_gmint_getevttime_mon(type, n.c_str(), odata, odatasize);
            if (ret != 0) {
                TK_TRACE(1, grp ? "rc_gmint_getevttime_grp() failed(%#x)." : "rc_gmint_getevttime_mon() failed(%#x).",
                         ret);
                return ret;
            }
            unsigned int got = 0;
            // The reply begins with its item count. It has to equal the count the requester asked
            // for, otherwise the talk fails and the callback frees the buffer. The comparison
            // relies on host byte order, so it must come before the reply is converted.
            std::memcpy(&got, *odata, 4);
            if (static_cast<int>(got) != num) return RC_ERROR_PARAM;
            return 0;
        }
        case RC_TALKCTL_CLEAR_TIMEINFO: {
            int opt = 0;
            std::memcpy(&opt, in + 4, 4);
            return clear_timeinfo(opt);
        }
        case RC_TALKCTL_DELIVER_TIMEINFO: {
            int opt = 0;
            std::memcpy(&opt, in + 4, 4);
            ret = sem_set_tinfochange(opt);
            if (ret != 0) {
                TK_TRACE(1, "sem_set_tinfochange() failed(%#x).", ret);
                return RC_ERROR_SEM;
            }
            return 0;
        }
        case RC_TALKCTL_GET_BW_FLG: return 0;  // bootwait 0
        case RC_TALKCTL_GET_ALLGRP_STAT:
            ret = rc_gmint_getallgrp_stat(odata, odatasize);
            if (ret != 0) TK_TRACE(1, "rc_gmint_getallgrp_stat() failed(%#x).", ret);
            return ret;
        case RC_TALKCTL_GET_ALLGRP_SRV:
            ret = rc_gmint_getallgrp_srv(odata, odatasize);
            if (ret != 0) TK_TRACE(1, "rc_gmint_getallgrp_srv() failed(%#x).", ret);
            return ret;
        case RC_TALKCTL_GET_ELAPSEDTIME_GRP: {
            std::string g = field(in + 4, 256);
            ret = rc_gmint_get_grp_elapsedtime(g.c_str(), odata, odatasize);
            if (ret != 0) TK_TRACE(1, "rc_gmint_get_grp_elapsedtime() failed(%#x).", ret);
            return ret;
        }
        case RC_TALKCTL_IBSV_CHK_SESSION: return 0;
        case RC_TALKCTL_IBSV_EVENT_NOTICE: {
            int nodestat = 0;
            // If this server's own state cannot be read, the notice is dropped but still answered
            // with success, so the sender sees no failure.
            if (ibsv_shmnm_getnodestat(rc_localsrvname, &nodestat) != 0) {
                TK_TRACE(1, "shmnm_getnodestat() failed(%#x).", 5);
                return 0;
            }
            // Notices change the cache only while this server's own state is 2; in other states
            // they are acknowledged and ignored.
            if (nodestat != 2) return 0;
            Deferred d{code, {}, {}};
            // The event record follows the code word directly, so the row for this talk must
            // demand at least 4 + sizeof d.evt bytes of input.
            std::memcpy(&d.evt, in + 4, sizeof d.evt);
            // text fields end within their width whatever the peer sent
            d.evt.srcname[sizeof d.evt.srcname - 1] = '\0';
            d.evt.srcsrv[sizeof d.evt.srcsrv - 1] = '\0';
            d.evt.dstsrv[sizeof d.evt.dstsrv - 1] = '\0';
            apply_or_defer(std::move(d));
            return 0;
        }
        case RC_TALKCTL_IBSV_SET_CACHE_INVALID:
            // Success means the job was applied, queued or already covered; the sender cannot tell
            // which.
            apply_or_defer(Deferred{code, field(in + 4, 256), {}});
            return 0;
        case RC_TALKCTL_GET_SRV_STAT:
            // An unreadable state is answered as 9 instead of an error, so the asking server's
            // peer_state gets a usable value and not a failed talk.
            if (ibsv_shmnm_getnodestat(rc_localsrvname, &v) != 0) {
                TK_TRACE(1, "shmnm_getnodestat() failed(%#x).", 5);
                v = 9;
            }
            put32(reply, v);
            return 0;
        case RC_TALKCTL_GET_FSTRSCSTAT:
            if (ibsv_shmnm_getfstrscstat(&v) != 0) return RC_ERROR_SHM;
            offline_aware(code, &v);
            put32(reply, v);
            return 0;
        case RC_TALKCTL_GET_ICRSCSVSTAT: {
            std::string ic = field(in + 4, 256);
            ret = rc_gmint_get_icrscsvstat(ic.c_str(), odata, odatasize);
            if (ret != 0) TK_TRACE(1, "rc_gmint_geticrscsvstat(%s) failed(%#x).", ic.c_str(), ret);
            return ret;
        }
        default:
            (void)insize;
            // Reached by codes below RC_TALKCTL_MAX that have no case above; the callback has
            // already refused the codes beyond it.
            TK_TRACE(1, "code failed(c:%d).", code);
            return RC_ERROR_OTHER;
    }
}

}  // namespace

// Checks a talk against its table row, prepares the reply buffer, converts the input to host
// order, lets answer() do the work and converts the reply back. On success the caller owns
// `*odata` and must free it. The input buffer is handed to the converter and may be changed.
int rc_api_rctalk_callback(void *idata, int idatasize, void **odata, int *odatasize) {
    // Cleared before the first check, so each early error return leaves the caller with no buffer
    // and size 0.
    if (odata != nullptr) *odata = nullptr;
    if (odatasize != nullptr) *odatasize = 0;
    if (idatasize < 4 || idata == nullptr) {
        TK_TRACE(1, "idatasize(%d) failed.", idatasize);
        return RC_ERROR_OTHER;
    }
    char *in = static_cast<char *>(idata);
    uint32_t word = 0;
    std::memcpy(&word, in, 4);
    // The code arrives in network byte order: the bytes 00 00 00 33 give 51. It is decoded here by
    // hand because the table row and the converter both need it.
    const int code = static_cast<int>(ntohl(word));
    TK_TRACE(16, ">>[i] code: %d, [i] idatasize: %d", code, idatasize);
    // The unsigned cast lets one comparison refuse negative codes too, since -1 becomes
    // 4294967295. It must stand before the table lookup, which uses the code as an index.
    if (static_cast<unsigned>(code) >= RC_TALKCTL_MAX) {
        TK_TRACE(1, "code failed(c:%d).", code);
        return RC_ERROR_OTHER;
    }
    const rc_talkctl_callback &row = rc_api_talkctl_callbacks[code];
    // Longer input is accepted and shorter input refused. This is the check that makes the fixed
    // offsets in answer() valid.
    if (idatasize < row.idatasize) {
        TK_TRACE(1, "idatasize(%d) failed(c:%d).", idatasize, code);
        return RC_ERROR_OTHER;
    }
    int size = row.odatasize;
    int ret = 0;
    // Rows with size 0 get no buffer, so talks without a reply may be called with null output
    // pointers.
    if (size > 0) {
        if (odata == nullptr || odatasize == nullptr) {
            TK_TRACE(1, "odata failed.");
            return RC_ERROR_OTHER;
        }
        *odata = std::calloc(1, static_cast<size_t>(size));
        if (*odata == nullptr) {
            TK_TRACE(1, "malloc(%d) failed(%d).", size, errno);
            return RC_ERROR_ALLOC;
        }
        *odatasize = size;
    }
    // `in` points to the same memory, so answer() sees the converted integers. It has to run after
    // the size check and before answer().
    rc_api_convert_rctalk_idata(code, idata, idatasize, 0);
    ret = answer(code, in, idatasize, odata, odatasize);
    // Only a successful, non-empty reply is converted. If it does not fit its record, the talk
    // becomes an error and the buffer is released below.
    if (ret == 0 && odatasize != nullptr && *odatasize != 0 &&
        rc_api_convert_rctalk_odata(code, *odata, *odatasize, 1) != 0) {
        TK_TRACE(1, "reply of code %d does not match its record.", code);
        ret = RC_ERROR_OTHER;
    }
    TK_TRACE(16, "<<[o] retcode: %#x (icode: %d), [o] odatasize: %d", static_cast<unsigned>(ret), code,
             odatasize != nullptr ? *odatasize : 0);
    // A failed talk never hands out a buffer, whether it was allocated above or by a function
    // called from answer(); freeing null is harmless.
    if (ret != 0 && odata != nullptr) {
        std::free(*odata);
        *odata = nullptr;
        if (odatasize != nullptr) *odatasize = 0;
    }
    return ret;
}

// Applies the waiting jobs in order of arrival until the queue is empty, including those added
// meanwhile. It waits for the cache lock, which apply_or_defer avoids on purpose, so it must not
// be called from the talk path.
void rc_api_rctalk_deferred_run(void) {
    for (;;) {
        Deferred d;
        {
            // The inner scope ends the queue lock before the cache lock is waited for; otherwise a
            // talk that wants to queue a job would be stuck until the cache is free.
            std::lock_guard<std::mutex> lk(g_deferred_mu);
            if (g_deferred.empty()) return;
            d = std::move(g_deferred.front());
            g_deferred.pop_front();
        }
        pthread_mutex_lock(&ibsv_cachectl_mutex);
        apply(d);
        pthread_mutex_unlock(&ibsv_cachectl_mutex);
    }
}

// A snapshot: jobs may be added or taken as soon as the lock is released. A job already popped but
// not yet applied is no longer counted.
int rc_api_rctalk_deferred_count(void) {
    std::lock_guard<std::mutex> lk(g_deferred_mu);
    return static_cast<int>(g_deferred.size());
}
