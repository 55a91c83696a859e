// The talk client: every talk of the daemon to a server, its own included.
#include <pthread.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ibsv.h"
#include "ibsv_cachectrl.h"
#include "rc_gmint.h"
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

void invalidate(const char *host) { ibsv_set_invalid_cachestat(host, IBSV_CACHE_SRV, 2); }

// Converts a peer's reply to host order; a reply that does not match its
// record is refused and what is cached about the peer is marked stale.
int take_reply(int code, const char *host, void *out, const int *osize) {
    if (out == nullptr || *osize == 0) return 0;
    if (rc_api_convert_rctalk_odata(code, out, *osize, 0) == 0) return 0;
    CL_TRACE(1, "reply of %s to talk %d refused (size %d).", host, code, *osize);
    return AC_ERROR_RANGE;
}

// Steps of a talk to another server, under the cache lock.
int talk_remote(const char *host, int code, void *in, int isize, void *out, int *osize, int cap) {
    void *h = nullptr;
    if (ibsv_get_api_handle(host, &h) != 0) return RC_ERROR_API;  // not configured: nothing sent, nothing invalidated
    if (partition_simulated(host)) return AC_ERROR_DOWN;
    if (h == nullptr) {
        int r = ibsv_reconnect_targethost(host, &h);
        if (r != 0) {
            CL_TRACE(8, "ibsv_reconnect_targethost(%s) failed(%d).", host, r);
            invalidate(host);
            return r == 16 ? AC_ERROR_DOWN : RC_ERROR_API;
        }
    }
    int size = cap;
    int e = apicl_rc_talk(h, in, isize, out, &size);
    if (e == 0) {
        *osize = size;
        int r = take_reply(code, host, out, osize);
        if (r != 0) invalidate(host);
        return r;
    }
    if (e > kLibraryMax) return e;  // the peer answered: refused, not lost
    if (e != AC_ERROR_NOTCONN && e != AC_ERROR_DOWN) CL_TRACE(1, "apicl_rc_talk(%s,%d) failed(%#x).", host, code, e);
    invalidate(host);
    if (e == AC_ERROR_BUFFER) {
        CL_TRACE(32, "Do not retry apicl_rc_talk(%s, %d).", host, code);
        return e;
    }
    int r = ibsv_reconnect_targethost(host, &h);
    if (r != 0) {
        CL_TRACE(8, "ibsv_reconnect_targethost(%s) failed(%d).", host, r);
        return r == 16 ? AC_ERROR_DOWN : RC_ERROR_API;
    }
    size = cap;
    e = apicl_rc_talk(h, in, isize, out, &size);
    if (e != 0) {
        CL_TRACE(1, "apicl_rc_talk(%s,%d) failed(%#x).", host, code, e);
        return e;
    }
    *osize = size;
    r = take_reply(code, host, out, osize);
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
    pthread_mutex_lock(&ibsv_cachectl_mutex);
    ret = talk_remote(host, code, in, isize, out, osize, cap);
    pthread_mutex_unlock(&ibsv_cachectl_mutex);
    pthread_mutex_lock(&rc_grpint_api_cl_mutex);
    --rc_grpint_apiclcnt;
    pthread_mutex_unlock(&rc_grpint_api_cl_mutex);
    return ret;
}
