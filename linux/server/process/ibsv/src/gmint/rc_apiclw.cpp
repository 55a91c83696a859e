// The talk client: every talk of the daemon to a server, its own included.
#include <pthread.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "ibsv.h"
#include "ibsv_cachectrl.h"
#include "rc_gmint.h"
#include "rc_peer.h"
#include "rc_talk.h"
#include "rc_trace.h"
#include "vtqapicl.h"
#include "vtqxml.h"

namespace {

constexpr const char *kFunc = "rc_apiclw_rc_talk";
#define CL_TRACE(level, ...) rc_trace((level), 0, RC_GMINT_FILE, __LINE__, kFunc, __VA_ARGS__)

// Results of the talk server (RC_ERROR_*) lie above this.
constexpr int kLibraryMax = 0x7FFFFFF;

// Whether a simulated network partition cuts this server or `host` off.
bool partition_simulated(const char *host) {
    int localid = -1, hostid = -1;
    int ret = rc_gmint_chgsrvid(rc_localsrvname, &localid);
    if (ret != 0) {
        CL_TRACE(1, "rc_gmint_chgsrvid(%s) failed(ret:%d).", rc_localsrvname, ret);
        localid = -1;
    }
    ret = rc_gmint_chgsrvid(host, &hostid);
    if (ret != 0) {
        CL_TRACE(1, "rc_gmint_chgsrvid(%s) failed(ret:%d).", host, ret);
        hostid = -1;
    }
    if (localid < 0 || hostid < 0) return false;
    int size = 0;
    int count = 0;
    ret = xmllib_enum_value("/root/server", nullptr, &size);
    if (ret == VTQ_XMLERR_NOTENOUGH_SIZE) {
        count = size / VTQ_XML_ENUM_SLOT;
    } else {
        CL_TRACE(1, "xmllib_enum_value(%s) failed(%#x).", "/root/server", ret);
        count = 0;
    }
    if (count <= 0) return false;
    std::vector<int> flags(static_cast<size_t>(count), 0);
    int mode = 0;
    ret = ibsv_shmnm_getnpsimu(&mode, flags.data(), count);
    if (ret != 0) {
        CL_TRACE(1, "ibsv_shmnm_getnpsimu() failed(%d).", ret);
        mode = 0;
    }
    const int lf = localid < count ? flags[static_cast<size_t>(localid)] : 0;
    const int hf = hostid < count ? flags[static_cast<size_t>(hostid)] : 0;
    if (mode == 1 && (lf == 1 || hf == 1)) {
        CL_TRACE(8, "npsimu enabled, return AC_ERROR_DOWN.(npsim:%d,mode[%d]:%d,mode[%d]:%d)", mode, localid, lf,
                 hostid, hf);
        return true;
    }
    return false;
}

void invalidate(const std::string &host) {
    pthread_mutex_lock(&ibsv_cachectl_mutex);
    ibsv_set_invalid_cachestat(host.c_str(), IBSV_CACHE_SRV, 2);
    pthread_mutex_unlock(&ibsv_cachectl_mutex);
}

std::atomic<int> g_tout{APICL_DEFAULT_TOUT};
std::atomic<int> g_connto{APICL_DEFAULT_CONNTO};

// Never destroyed: a talk may still be ending while the process exits.
rcpeer::PeerTalks &peers() {
    static auto *p = new rcpeer::PeerTalks;
    return *p;
}

// Converts a peer's reply to host order; a reply that does not match its
// record is refused and what is cached about the peer is marked stale.
int take_reply(int code, const char *host, void *out, const int *osize) {
    if (out == nullptr || *osize == 0) return 0;
    if (rc_api_convert_rctalk_odata(code, out, *osize, 0) == 0) return 0;
    CL_TRACE(1, "reply of %s to talk %d refused (size %d).", host, code, *osize);
    return AC_ERROR_RANGE;
}

// A failed exchange's line, through the per-peer limit. A lost connection
// is said once the exchange is lost (a stale connection to a restarted peer
// that a reconnect mends is no outage).
void exchange_failed(const std::string &host, int code, int e) {
    if (e == AC_ERROR_NOTCONN || e == AC_ERROR_DOWN) return;
    if (rc_apiclw_fail_line(host.c_str(), kFunc)) CL_TRACE(1, "apicl_rc_talk(%s,%d) failed(%#x).", host.c_str(), code, e);
}

rcpeer::Outcome lost(int result) {
    rcpeer::Outcome o;
    o.result = result;
    o.lost = true;
    return o;
}

// A connection to `host` in place of `failed` (none: NULL), made without the
// cache lock. The result as rc_apiclw_rc_talk answers a failed connect.
int reconnect(const std::string &host, void *failed, void **h, bool *down) {
    int r = ibsv_peer_reconnect(host.c_str(), failed, h);
    if (r == 0) return 0;
    CL_TRACE(8, "ibsv_reconnect_targethost(%s) failed(%d).", host.c_str(), r);
    *down = r == 16;
    return r == 16 ? AC_ERROR_DOWN : RC_ERROR_API;
}

// The exchange of one talk with another server, the cache lock released:
// connect when there is no connection, send, and once more after a
// reconnect when the first attempt failed quickly. An attempt that ran out
// the talk time-out is not repeated: the peer did not answer in time, and a
// second try would only double the wait of every caller.
rcpeer::Outcome exchange(const std::string &host, int code, const void *in, int isize, int cap) {
    rcpeer::Outcome o;
    void *h = nullptr;
    {
        pthread_mutex_lock(&ibsv_cachectl_mutex);
        int r = ibsv_get_api_handle(host.c_str(), &h);
        pthread_mutex_unlock(&ibsv_cachectl_mutex);
        if (r != 0) {
            o.result = RC_ERROR_API;
            return o;
        }
    }
    bool down = false;
    if (h == nullptr) {
        int r = reconnect(host, nullptr, &h, &down);
        if (r != 0) {
            invalidate(host);
            o = down ? lost(r) : o;
            o.result = r;
            return o;
        }
    }
    std::vector<unsigned char> buf(static_cast<size_t>(cap > 0 ? cap : 0));
    void *out = cap > 0 ? buf.data() : nullptr;
    const auto t0 = std::chrono::steady_clock::now();
    int size = cap;
    int e = apicl_rc_talk(h, in, isize, out, &size);
    if (e == 0) {
        buf.resize(static_cast<size_t>(size));
        o.reply = std::move(buf);
        return o;
    }
    if (e > kLibraryMax) {  // the peer answered: refused, not lost
        o.result = e;
        return o;
    }
    exchange_failed(host, code, e);
    invalidate(host);
    if (e == AC_ERROR_BUFFER) {
        CL_TRACE(32, "Do not retry apicl_rc_talk(%s, %d).", host.c_str(), code);
        o.result = e;
        return o;
    }
    const auto spent = std::chrono::steady_clock::now() - t0;
    if (spent >= std::chrono::seconds(g_tout.load()) - std::chrono::milliseconds(250)) {
        CL_TRACE(8, "apicl_rc_talk(%s,%d) ran out its time; not repeated.", host.c_str(), code);
        return lost(e == AC_ERROR_NOTCONN ? AC_ERROR_DOWN : e);
    }
    int r = reconnect(host, h, &h, &down);
    if (r != 0) {
        o = down ? lost(r) : o;
        o.result = r;
        return o;
    }
    size = cap;
    e = apicl_rc_talk(h, in, isize, out, &size);
    if (e != 0) {
        exchange_failed(host, code, e);
        if (e > kLibraryMax || e == AC_ERROR_BUFFER) {
            o.result = e;
            return o;
        }
        return lost(e);
    }
    buf.resize(static_cast<size_t>(size));
    o.reply = std::move(buf);
    return o;
}

// A talk to another server. The cache lock, which the caller may hold at
// any depth, is released for the whole wait on the peer; concurrent callers
// asking the same of the same server share one exchange; a peer whose
// exchange was lost is answered at once for the back-off window.
int talk_remote(const std::string &host, int code, void *in, int isize, void *out, int *osize, int cap) {
    {
        pthread_mutex_lock(&ibsv_cachectl_mutex);
        void *h = nullptr;
        const bool known = ibsv_get_api_handle(host.c_str(), &h) == 0;
        const bool cut = known && partition_simulated(host.c_str());
        pthread_mutex_unlock(&ibsv_cachectl_mutex);
        if (!known) return RC_ERROR_API;  // not configured: nothing sent, nothing invalidated
        if (cut) return AC_ERROR_DOWN;
    }
    IbsvCacheRelease released;
    const std::string key(static_cast<const char *>(in), static_cast<size_t>(isize));
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(2 * (g_connto.load() + g_tout.load()) + 1);
    rcpeer::Outcome o = peers().run(host, key, limit, [&] { return exchange(host, code, in, isize, cap); });
    if (o.refused) {
        CL_TRACE(32, "%s is in its back-off window; talk %d not sent.", host.c_str(), code);
        invalidate(host);
        return o.result;
    }
    // The start of an outage (down, cut off, silent for the time-out) is an
    // error line: the first failed talk since the last success is written,
    // the next ones go through the per-peer limit.
    if (o.lost && rc_apiclw_fail_line(host.c_str(), kFunc))
        CL_TRACE(1, "rc_apiclw_rc_talk(%s,%d) failed(%#x): the server cannot be reached.", host.c_str(), code,
                 static_cast<unsigned>(o.result));
    if (!o.lost && o.result == 0) {
        int held = peers().recovered(host);
        if (held >= 0) CL_TRACE(4, "talks to %s go through again (%d failed-talk lines held back).", host.c_str(), held);
    }
    if (o.result != 0) return o.result;
    if (o.reply.size() > static_cast<size_t>(cap)) {
        *osize = static_cast<int>(o.reply.size());
        return AC_ERROR_BUFFER;
    }
    if (!o.reply.empty()) std::memcpy(out, o.reply.data(), o.reply.size());
    *osize = static_cast<int>(o.reply.size());
    int r = take_reply(code, host.c_str(), out, osize);
    if (r != 0) invalidate(host);
    return r;
}

}  // namespace

int rc_apiclw_rc_talk(const char *host, void *in, int isize, void *out, int *osize) {
    if (host == nullptr || in == nullptr || isize < 4) return RC_ERROR_OTHER;
    int zero = 0;
    if (osize == nullptr) osize = &zero;
    const int cap = out != nullptr ? *osize : 0;
    int code = 0;
    std::memcpy(&code, in, 4);
    const bool local = std::strcmp(host, rc_localsrvname) == 0;

    if (!local) {
        pthread_mutex_lock(&rc_grpint_api_cl_mutex);
        if (rc_grpint_apiclflg == 0) {
            pthread_mutex_unlock(&rc_grpint_api_cl_mutex);
            return RC_ERROR_API;
        }
    }
    const uint32_t word = htonl(static_cast<uint32_t>(code));
    std::memcpy(in, &word, 4);
    rc_api_convert_rctalk_idata(code, in, isize, 1);

    int ret;
    if (local) {
        void *reply = nullptr;
        int rsize = 0;
        ret = rc_api_rctalk_callback(in, isize, out != nullptr ? &reply : nullptr, &rsize);
        if (ret == 0 && reply != nullptr) {
            if (cap < rsize) {
                CL_TRACE(1, "buffer is too small. (%d<%d)", cap, rsize);
                ret = AC_ERROR_BUFFER;
            } else {
                std::memcpy(out, reply, static_cast<size_t>(rsize));
                *osize = rsize;
            }
        } else if (ret == 0) {
            *osize = 0;
        }
        std::free(reply);
        if (ret == 0 && out != nullptr && *osize != 0 && rc_api_convert_rctalk_odata(code, out, *osize, 0) != 0)
            ret = AC_ERROR_RANGE;
        return ret;
    }

    ++rc_grpint_apiclcnt;
    pthread_mutex_unlock(&rc_grpint_api_cl_mutex);
    // The name is copied: the caller's text may be a cache field, which a
    // rebuild may rewrite while the cache lock is released.
    ret = talk_remote(std::string(host), code, in, isize, out, osize, cap);
    pthread_mutex_lock(&rc_grpint_api_cl_mutex);
    --rc_grpint_apiclcnt;
    pthread_mutex_unlock(&rc_grpint_api_cl_mutex);
    return ret;
}

int rc_apiclw_settout(int seconds) {
    int ret = apicl_settout(seconds);
    if (ret == 0) g_tout.store(seconds);
    return ret;
}

int rc_apiclw_set_connto(int seconds) {
    int ret = apicl_set_ibconnto(seconds);
    if (ret == 0) g_connto.store(seconds);
    return ret;
}

void rc_apiclw_set_backoff(int ms) { peers().set_backoff(std::chrono::milliseconds(ms < 0 ? 0 : ms)); }

void rc_apiclw_set_fail_line_interval(int ms) { peers().set_line_interval(std::chrono::milliseconds(ms)); }

void rc_apiclw_reset_peers(void) { peers().reset(); }

int rc_apiclw_waiters(const char *host) { return host != nullptr ? peers().waiters(host) : 0; }

int rc_apiclw_fail_line(const char *host, const char *func) {
    if (host == nullptr) return 1;
    int held = 0;
    if (!peers().fail_line_due(host, &held)) return 0;
    if (held > 0)
        rc_trace(1, 0, RC_GMINT_FILE, __LINE__, func != nullptr ? func : kFunc,
                 "%d more failed talks to %s since the last line.", held, host);
    return 1;
}
