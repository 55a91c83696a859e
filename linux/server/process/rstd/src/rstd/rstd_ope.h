// Cluster operations of vtqrstd: the operation worker's parts, declared for
// the worker itself and for its tests.
//
// The worker (rstd_ope_cls_thread) reads its parameters from the request's
// data, looks up in a freshly gathered cluster map what the operation needs
// (a group's or resource's current server, a resource's type and group, the
// servers in network-partition simulation), makes its operation calls of the
// API client library (apiclw_*, each connecting by itself) and ends; the
// outcome goes to the trace log only, since the front end was answered when
// the operation was accepted.
//
// What the worker reaches outside goes through RSTD_OPE_ENV, so that the
// argument building can be tested with a recording environment and a small
// cluster map of the test's own; rstd_ope_real_env() is the daemon's.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "rstd.h"

// The parameters of one operation request, as read from its data.
struct RstdOpeParam {
    std::string target;       // object: server, group, resource or monitor
    bool has_target = false;  // false: not given ("none")
    std::string server;       // the server to act on
    bool has_server = false;  // false: not given ("none" or missing)
    uint32_t ratio = 0;       // 1009, 1010
    uint32_t seconds = 0;     // 1009, 1010
};

// Reads the request's data for reqcode: 0, or RSTD_ERROR_BAD_REQUEST (17)
// with the reason traced. maxratio and maxtime (seconds) bound 1009.
// Fields are split at commas, a run of commas being one separator; the field
// "none" stands for a field not given.
int rstd_ope_parse(int reqcode, const char *data, uint32_t maxratio, uint32_t maxtime, RstdOpeParam *param);

// True when reqcode names its object in the first field of its data.
bool rstd_ope_needs_object(int reqcode);

// Maps a failed operation call's library result: the lost-connection
// results give RSTD_ERROR_API_CONNECT (23), every other one
// RSTD_ERROR_API_EXEC (24).
int rstd_ope_call_result(int ret);

// One server of the gathered map, in the map's server order.
struct RstdOpeServer {
    std::string name;
    uint32_t stat2 = 0;  // server status value; 0x100000 = in simulation
};

// Everything the worker reaches outside itself. Each function returns 0 or
// the result named with it.
struct RSTD_OPE_ENV {
    // API client set-up (rstd_api_init): 0 or 22.
    int (*api_init)(void *ctx);
    // Gathers a fresh cluster map for reqcode over a connection of the
    // worker's own: 0, 22, 23 or 24. The map is kept by the environment
    // until release.
    int (*gather)(void *ctx, int reqcode);
    // Lookups in the gathered map.
    std::vector<RstdOpeServer> (*servers)(void *ctx);
    int (*current_grpsrv)(void *ctx, const char *grp, char srv[256]);          // 0 or 29
    int (*current_rscsrv)(void *ctx, const char *rsc, char srv[256]);          // 0 or 30
    int (*rsc_info)(void *ctx, const char *rsc, char type[32], char grp[32]);  // 0 or 30
    void (*release)(void *ctx);                                                // frees the gathered map (if any)

    // Operation calls of the API client library, with their arguments.
    int (*allsrv_start)(const char *myname, int action);
    int (*allsrv_stop)(const char *myname, int action);
    int (*allto_extend)(const char *myname, uint32_t ratio, uint32_t seconds);
    int (*srv_start)(const char *myname, const char *server, int flag);
    int (*srv_stop)(const char *server, int action);
    int (*obj_ctrl)(const char *myname, const char *server, int objtype, int action);
    int (*npsimu_ctrl)(const char *myname, int action, char **names, int count);
    int (*grp_start_async)(const char *server, const char *group, int flag);
    int (*grp_stop_async)(const char *server, const char *group, int flag);
    int (*grp_move_async)(const char *from, const char *to, const char *group, int flag);
    int (*rsc_start_async)(const char *server, const char *rsc, const char *type, const char *group, int flag);
    int (*rsc_stop_async)(const char *server, const char *rsc, const char *type, const char *group, int flag);
    int (*mon_ctrl)(const char *server, const char *type, const char *mon, int action, int flag);

    void *ctx;
};

// The daemon's environment: rstd_api_init, rstd_get_cls_all_info in mode 1
// with the lookups of the cluster map, and the library's apiclw_* calls.
// ctx must point to a fresh context from rstd_ope_real_ctx_new (one per
// worker), freed with rstd_ope_real_ctx_free.
RSTD_OPE_ENV rstd_ope_real_env(void *ctx);
void *rstd_ope_real_ctx_new(void);
void rstd_ope_real_ctx_free(void *ctx);

// One operation from its request code and data, with the local server's
// name and the time-out limits: the result the trace log shows (0 when the
// library accepted every call made).
int rstd_ope_run(int reqcode, const char *data, const char *myname, uint32_t maxratio, uint32_t maxtime,
                 const RSTD_OPE_ENV &env);

// The check made before an operation is accepted: for a group stop without a
// server, a group move and a resource stop, the object's current server is
// looked up in a fresh map; 0 = accept, else the result to answer with
// (RSTD_ERROR_BAD_REQUEST when the group or resource runs nowhere or the
// resource name starts with "-", 29 / 30 when the map does not know it, the
// gather's result when the map could not be gathered).
int rstd_ope_check(int reqcode, const char *data, const RSTD_OPE_ENV &env);
