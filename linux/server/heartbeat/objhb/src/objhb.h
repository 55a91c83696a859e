// Object-storage heartbeat agent vtqobjhb: the agent context, its tables and
// the per-resource steps (objhb), the frame (objhb_linux) and the thread
// handle under the agent's names (objhb_thread).
//
// The storage work is done by libvtqcloud (vtqcloud.h): per resource it lists
// every server's heartbeat and down-notification objects and writes this
// server's heartbeat object, and reports each object and each finished
// command through objhb_callback from its own threads. One status thread
// decides, per resource, which servers are alive and writes the node table.
//
// Locking: one mutex, the status thread handle's. The status thread holds it
// for a whole pass; every change of a pair's times or update state, of a
// resource's update state, uptime or suppression list is made under it.
#pragma once

#include <stdint.h>
#include <time.h>

#include "common_unix.h"
#include "vtqcloud.h"

#define OBJHB_KIND "objhb"
#define OBJHB_SUBSTR "heartbeat/objhb"
#define OBJHB_SUPPALERT_MAX 8

// Server statuses of a resource.
#define NM_STATUS_NORMAL VTQ_STATUS_ONLINE
#define NM_STATUS_ERROR VTQ_STATUS_OFFLINE

// Result of going online when the listing cannot be started.
#define NM_ERR_ONLINE_FAILED 44

// Event ids of the module's catalogue.
enum {
    OBJHB_EVTID_CMD_FAILURE = 1,  // resource, command
    OBJHB_EVTID_CMD_TIMEOUT = 2,  // resource, command, elapsed ms
    OBJHB_EVTID_CMD_DELAY = 3,    // resource, command, elapsed ms
    OBJHB_EVTID_HB_DELAY = 4,     // resource, server, delay ms
};

typedef enum {
    OBJHB_UPDATE_STAT_NONE = 0,    // not watched
    OBJHB_UPDATE_STAT_INIT = 1,    // just gone online, no object change seen
    OBJHB_UPDATE_STAT_FIRST = 2,   // first change seen since going online
    OBJHB_UPDATE_STAT_DIRTY = 3,   // changed since the last decision
    OBJHB_UPDATE_STAT_NORMAL = 4,  // decided, no change since
} OBJHB_UPDATE_STAT;

typedef struct _OBJHB_INIT_FLAG {
    int xml, sem, shmcm, shmnm, pol, conf, mod;  // 1 while done; mod: agent initialised
} OBJHB_INIT_FLAG;

typedef struct _OBJHB_SRV {
    char name[256];
    int priority;  // server id
} OBJHB_SRV;

typedef struct _OBJHB_RSC_SUPPALRT {
    char cmdname[32];
    int msgid;  // 1 failure, 2 time-out; 0 free (used slots form a prefix)
} OBJHB_RSC_SUPPALRT;

typedef struct _OBJHB_RSCSRV {
    OBJHB_SRV *srv;
    int stat;             // server status last written for this resource
    time_t heartbeat;     // last-modified time of its heartbeat object, last seen
    time_t downnotify;    // same for its down-notification object
    uint64_t lastupdtime; // monotonic ms when either time last changed
    OBJHB_UPDATE_STAT update_stat;
} OBJHB_RSCSRV;

typedef struct _OBJHB_RSC {
    char name[32];
    char platform[32];
    int stat;  // resource status last written
    int srvnum;
    OBJHB_RSCSRV *rscsrv;  // first of its srvnum pair entries
    VTQCLOUD_OBJHB_HANDLE handle;
    OBJHB_UPDATE_STAT update_stat;
    uint64_t uptime;  // monotonic ms when it went online
    OBJHB_RSC_SUPPALRT suppalert[OBJHB_SUPPALERT_MAX];
} OBJHB_RSC;

typedef struct _OBJHB_CTX {
    OBJHB_INIT_FLAG init_flag;
    int hbto;     // ms
    int hbdelay;  // percent of the time-out
    int srvnum, rscnum, rscsrvnum;
    void *status_thread;
    OBJHB_SRV *srvhead;
    OBJHB_RSC *rschead;
    OBJHB_RSCSRV *rscsrvhead;
} OBJHB_CTX;

extern OBJHB_CTX g_objhb_ctx;
// The agent's trace log (the shared frame's handle).
extern void *&g_loghandle;

// Start-up and end (main thread). NM_ERR_* results.
int objhb_init(void);
int objhb_term(void);

// Per resource (main thread).
int objhb_online(OBJHB_RSC *rscinfo);
int objhb_offline(OBJHB_RSC *rscinfo);
int objhb_send_start(OBJHB_RSC *rscinfo);
int objhb_downnotify(OBJHB_RSC *rscinfo);

// Called by the cloud library on its threads: 0 handled, 999 not.
int objhb_callback(VTQCLOUD_OBJHB_INFO *objhb_info);

// Status writes: 0 written, 1 not needed (same as stored, not forced), -1 failed.
int objhb_ipc_set_hbrscsvstat(const char *rscname, OBJHB_RSCSRV *rscsrv, int stat, int force);
int objhb_ipc_set_hbrscstat(OBJHB_RSC *rscinfo, int stat, int force);

// Suppression list of a resource (caller holds the status mutex).
OBJHB_RSC_SUPPALRT *objhb_find_suppalert(OBJHB_RSC *rscinfo, const char *cmdname, int msgid);
int objhb_add_suppalert(OBJHB_RSC *rscinfo, const char *cmdname, int msgid);
int objhb_clear_suppalert(OBJHB_RSC *rscinfo, const char *cmdname);

// hbto x the cluster's time-out ratio (1 when it cannot be read or is below 1).
uint64_t objhb_scaled_timeout(int *ratio_out);

// Frame (objhb_linux).
int objhb_os_init(void);
int objhb_os_term(void);
int objhb_os_notifystat(int stat);
uint64_t objhb_os_abstime(void);
int objhb_os_log_init(void);
int objhb_os_log_term(void);
int objhb_main(void);
