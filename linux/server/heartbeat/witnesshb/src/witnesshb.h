// Witness heartbeat agent: its settings tables (built once at start-up by
// witnesshb_getconf_init, read-only afterwards except the status fields),
// the per-resource online/offline steps, the status writers and the frame.
#pragma once

#include <stdint.h>

#include <string>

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

// The witness exchange (witnesshb_http.cpp).
//
// Request body: "cluster=<id>&name=<server>&send_time=<monotonic ms>&
// down_notify=true|false&available_time=<2 x (hbto + hbi)>"; the cluster
// identity and the server name are percent-encoded where they hold bytes
// outside the unreserved set (A-Z a-z 0-9 - . _ ~), so ordinary names are
// sent unchanged. Extra header "Cache-Control: no-store, no-cache", and
// over TLS with authentication set, HTTP Basic credentials.
// Answer: status 200 and lines "server<N>.<param> <value>" (CRLF), N 0..31
// ascending in steps of one, params name / recv_time / down_notify (and
// cluster, send_time, available_time, ignored).
#define WITNESSHB_MAX_SERVER 32
#define WITNESSHB_LINE_SIZE 1024
#define WITNESSHB_MAX_CONTENT 52224

typedef struct _WITNESSHB_ANSWER_SRV_T {
    char name[256];
    int down_notify;
    uint64_t recv_time;
} WITNESSHB_ANSWER_SRV_T;

// Parsed answer (the HTTP thread's own storage).
typedef struct _WITNESSHB_ANSWER_T {
    WITNESSHB_ANSWER_SRV_T srv[WITNESSHB_MAX_SERVER];
    int cur;  // current server index
} WITNESSHB_ANSWER_T;

// Percent-encodes bytes outside the unreserved set.
std::string witnesshb_pct_encode(const char *text);
// Encodes the cluster identity and the local server name for the body
// (after the settings are read).
void witnesshb_encode_names(void);
// Builds the request body into buf (size bytes); its length, or -1 when it
// does not fit.
int witnesshb_make_body(char *buf, size_t size, uint64_t now);
// Parses one answer line (without CRLF) into the answer: 0, or 1 (logged)
// when the line makes the answer unusable.
int witnesshb_answer_line(WITNESSHB_ANSWER_T *ans, const char *line, size_t len);
// Reads one whole answer from the handle's connection: 0 with the status
// code and the parsed lines, or 1 with *msgid set to the reason
// (WITNESSHB_EVTID_*; *code is the status code for reason 3).
int witnesshb_read_answer(COMMON_HTTP_T *http, const char *rscname, WITNESSHB_ANSWER_T *ans, int *code,
                          int *msgid);
// Reason for an HTTP result: 5 -> 1, 6 -> 5, 2 -> 2, otherwise 0.
int witnesshb_map_msgid(WITNESSHB_RSC_T *rscinfo, int retcode);
void witnesshb_set_msgid(WITNESSHB_RSC_T *rscinfo, int msgid, int *arg);
void witnesshb_write_alert(WITNESSHB_RSC_T *rscinfo);
WITNESSHB_RSC_T *witnesshb_get_rscinfo(const char *rscname);
// One pass of the liveness decision at nowtime (the resource thread holds
// its mutex); answers the wake-up time (COMMON_THREAD_INFINITE for none).
uint64_t witnesshb_evaluate(WITNESSHB_RSC_T *rscinfo, uint64_t nowtime);
// Stores a parsed answer taken at nowtime (the HTTP thread); answers 1 when
// the resource thread is to be woken.
int witnesshb_take_answer(WITNESSHB_RSC_T *rscinfo, const WITNESSHB_ANSWER_T *ans, int code, uint64_t nowtime);

// Frame (witnesshb_unix).
int witnesshb_os_notifystat(int stat);
int witnesshb_os_delaywarn(const char *rscname, const char *srvname, int timeout, int elapse, int delay);
// hbto x ratio in ms, clamped to INT_MAX; a ratio below 1 counts as 1.
int witnesshb_timeout_ms(int hbto, int ratio);
int witnesshb_main(void);
