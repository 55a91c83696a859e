// The operation worker as the daemon runs it: its thread, the accept check
// the dispatcher calls, and the daemon's environment for both (API client
// set-up, a cluster map gathered over a connection of the worker's own, its
// lookups, and the API client library's operation calls).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "rstd_map.h"
#include "rstd_ope.h"
#include "trace.h"

namespace {

// One gathered map; each worker (and each accept check) has its own.
struct OpeCtx {
    CMD_CLS_MAP map;
    bool gathered;
};

OpeCtx *ctx_of(void *c) { return static_cast<OpeCtx *>(c); }

int real_api_init(void *) { return rstd_api_init(); }

int real_gather(void *c, int reqcode) {
    OpeCtx *x = ctx_of(c);
    if (x->gathered) freecls(&x->map);
    std::memset(&x->map, 0, sizeof x->map);
    x->gathered = true;
    // The operation worker never uses the query worker's shared connection.
    return rstd_get_cls_all_info(&x->map, reqcode, RSTD_CONN_OWN);
}

void real_release(void *c) {
    OpeCtx *x = ctx_of(c);
    if (!x->gathered) return;
    freecls(&x->map);
    x->gathered = false;
}

std::vector<RstdOpeServer> real_servers(void *c) {
    std::vector<RstdOpeServer> out;
    const CMD_SRV_MAP &m = ctx_of(c)->map.srvmap;
    if (m.pall == nullptr) return out;
    for (int i = 0; i < m.num; ++i) {
        const VTQ_SRV_STAT_EX &s = m.pall->stat[i];
        RstdOpeServer srv;
        srv.name.assign(s.name, strnlen(s.name, sizeof s.name));
        srv.stat2 = s.stat2;
        out.push_back(std::move(srv));
    }
    return out;
}

int real_current_grpsrv(void *c, const char *grp, char srv[256]) {
    return rstd_get_current_grpsrv(&ctx_of(c)->map, grp, srv);
}

int real_current_rscsrv(void *c, const char *rsc, char srv[256]) {
    return rstd_get_current_rscsrv(&ctx_of(c)->map, rsc, srv);
}

int real_rsc_info(void *c, const char *rsc, char type[32], char grp[32]) {
    // The lookup writes "-" over the name it was given when it finds
    // nothing: hand it a copy.
    char name[256];
    std::snprintf(name, sizeof name, "%s", rsc);
    return rstd_get_rsc_info(&ctx_of(c)->map, name, type, grp);
}

}  // namespace

void *rstd_ope_real_ctx_new(void) {
    auto *x = static_cast<OpeCtx *>(std::calloc(1, sizeof(OpeCtx)));
    return x;
}

void rstd_ope_real_ctx_free(void *c) {
    if (c == nullptr) return;
    real_release(c);
    std::free(c);
}

RSTD_OPE_ENV rstd_ope_real_env(void *ctx) {
    RSTD_OPE_ENV e{};
    e.api_init = real_api_init;
    e.gather = real_gather;
    e.servers = real_servers;
    e.current_grpsrv = real_current_grpsrv;
    e.current_rscsrv = real_current_rscsrv;
    e.rsc_info = real_rsc_info;
    e.release = real_release;
    e.allsrv_start = apiclw_allsrv_start;
    e.allsrv_stop = apiclw_allsrv_stop;
    e.allto_extend = apiclw_allto_extend;
    e.srv_start = apiclw_srv_start;
    e.srv_stop = apiclw_srv_stop;
    e.obj_ctrl = apiclw_obj_ctrl;
    e.npsimu_ctrl = apiclw_npsimu_ctrl;
    e.grp_start_async = apiclw_grp_start_async;
    e.grp_stop_async = apiclw_grp_stop_async;
    e.grp_move_async = apiclw_grp_move_async;
    e.rsc_start_async = apiclw_rsc_start_async;
    e.rsc_stop_async = apiclw_rsc_stop_async;
    e.mon_ctrl = apiclw_mon_ctrl;
    e.ctx = ctx;
    return e;
}

extern "C" {

void *rstd_ope_cls_thread(void *pdata) {
    // Raised by the dispatcher already; raised again so that the flag is up
    // for the whole life of the worker whoever started it.
    api_ope_run_flg = 1;
    auto *in = static_cast<VTQRSTD_API_IN *>(pdata);
    int ret = RSTD_ERROR_BAD_REQUEST;
    if (in != nullptr) {
        in->name[sizeof in->name - 1] = '\0';
        RSTD_TRACE2(16, "reqcode : %d", in->reqcode);
        RSTD_TRACE2(16, "name : %s", in->name);
        VTQRSTD_INFO *info = rstd_getinfo();
        void *ctx = rstd_ope_real_ctx_new();
        if (ctx == nullptr || info == nullptr) {
            RSTD_TRACE2(1, "calloc() failed(%d).", errno);
            ret = RSTD_ERROR_ALLOC;
        } else {
            try {
                ret = rstd_ope_run(in->reqcode, in->name, info->myname, info->maxratio, info->maxtime,
                                   rstd_ope_real_env(ctx));
            } catch (const std::bad_alloc &) {
                RSTD_TRACE2(1, "calloc() failed(%d).", ENOMEM);
                ret = RSTD_ERROR_ALLOC;
            }
        }
        rstd_ope_real_ctx_free(ctx);
        RSTD_TRACE2(16, "free(param) success.");
        RSTD_TRACE2(4, "cluster operation(%d) end(%d).", in->reqcode, ret);
        std::free(in);
        RSTD_TRACE2(16, "free(pindata) success.");
    }
    api_ope_cls_flg = 0;
    api_ope_run_flg = 0;
    return nullptr;
}

int rstd_ope_cls_check(const VTQRSTD_API_IN *in) {
    if (in == nullptr) return RSTD_ERROR_BAD_REQUEST;
    void *ctx = rstd_ope_real_ctx_new();
    if (ctx == nullptr) {
        RSTD_TRACE2(1, "calloc() failed(%d).", errno);
        return RSTD_ERROR_ALLOC;
    }
    char data[sizeof in->name + 1];
    std::memcpy(data, in->name, sizeof in->name);
    data[sizeof in->name] = '\0';
    int ret;
    try {
        ret = rstd_ope_check(in->reqcode, data, rstd_ope_real_env(ctx));
    } catch (const std::bad_alloc &) {
        ret = RSTD_ERROR_ALLOC;
    }
    rstd_ope_real_ctx_free(ctx);
    if (ret != 0) RSTD_TRACE2(1, "cluster operation(%d) refused(%d).", in->reqcode, ret);
    return ret;
}

}  // extern "C"
