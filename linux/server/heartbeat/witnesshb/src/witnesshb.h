// Witness heartbeat agent: its settings tables (built once at start-up by
// witnesshb_getconf_init, read-only afterwards except the status fields),
// the per-resource online/offline steps, the status writers and the frame.
#pragma once

#include <stdint.h>

#include "common_http.h"
#include "common_xmlget.h"

#define WITNESSHB_KIND "witnesshb"
#define WITNESSHB_SUBSTR "heartbeat/witnesshb"

// Alert reasons; the value is also the event id written.
enum {
    WITNESSHB_EVTID_NONE = 0,
    WITNESSHB_EVTID_CONNECTION_FAILURE = 1,
    WITNESSHB_EVTID_TIMEOUT = 2,
    WITNESSHB_EVTID_INVALID_CODE = 3,
    WITNESSHB_EVTID_INVALID_DATA = 4,
    WITNESSHB_EVTID_TLSLIBRARY_FAILURE = 5,
    WITNESSHB_EVTID_DELAY_WARNING = 71,
};

typedef struct _WITNESSHB_SRV_T {
    char name[256];
    int priority;  // server id in the node table
    int stat;      // last written or read status
    int down_notify;
    uint64_t recv_time;  // the witness's last reception time of this server
} WITNESSHB_SRV_T;

typedef struct _WITNESSHB_RSC_T {
    char name[32];
    int priority;  // not filled (0)
    int stat;      // last written or read resource status
    int srvnum;
    int msgid;
    int rescode;
    uint64_t recv_time;
    void *rsc_thread;   // thread handles, NULL while offline
    void *http_thread;
    WITNESSHB_SRV_T *srv_tbl;  // srvnum entries in g_rscsrv_tbl
    COMMON_HTTP_T http;
    COMMON_HTTP_THREAD_T http_thread_arg;
} WITNESSHB_RSC_T;

extern COMMON_CLUSTER_T g_cls;
extern COMMON_SRV_T g_srv;
extern WITNESSHB_RSC_T *g_rsc_tbl;
extern int g_rscnum;
extern int g_send;         // under the global mutex
extern int g_down_notify;  // set by the main thread while no HTTP thread runs

// Settings (start-up, main thread). NM_ERR_* results.
int witnesshb_getconf_init(void);
int witnesshb_getconf_term(void);
// Whether at least one resource uses TLS.
int witnesshb_use_ssl(void);

// Per resource (main thread).
int witnesshb_online(WITNESSHB_RSC_T *rscinfo);
int witnesshb_offline(WITNESSHB_RSC_T *rscinfo);
int witnesshb_down_notify(WITNESSHB_RSC_T *rscinfo);
int witnesshb_send_start(void);
int witnesshb_send_check(void);
// The going-online rule: RESUME reads the stored statuses, NORMAL writes 2
// for every server and 9 for the resource, forced. 0 for NORMAL, 1 for RESUME.
int witnesshb_online_rule(WITNESSHB_RSC_T *rscinfo);

// Status writes: 0 written, 1 not needed (same as stored, not forced), -1 failed.
int witnesshb_sethbrscsvstat(const char *rscname, WITNESSHB_SRV_T *srvinfo, int stat, int force);
int witnesshb_sethbrscstat(WITNESSHB_RSC_T *rscinfo, int stat, int force);

// Frame (witnesshb_unix).
int witnesshb_os_notifystat(int stat);
int witnesshb_os_delaywarn(const char *rscname, const char *srvname, int timeout, int elapse, int delay);
// hbto x ratio in ms, clamped to INT_MAX; a ratio below 1 counts as 1.
int witnesshb_timeout_ms(int hbto, int ratio);
int witnesshb_main(void);
