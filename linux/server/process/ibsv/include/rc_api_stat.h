// Information-API records of the group, resource, monitor, heartbeat,
// network-partition, forced-stop and elapsed-time status requests (codes
// 24-28, 45, 61, 63-65, 74, 81, 83, 86, 87, 90, 91). Host byte order, ints 4
// bytes, no padding; per-server items are indexed by the server's priority
// id. Replies are zero-filled wherever nothing is written.
#pragma once

#include "rc_api_dat.h"

#ifdef __cplusplus
extern "C" {
#endif

// Per-server item of the state lists: server name record and a state.
typedef struct _RC_DAT_SRVITEM {
    VTQ_NAME srvname;
    unsigned int stat;
} RC_DAT_SRVITEM;

// Code 26: the layout of RC_DAT_GET_GRPSTAT_OUT.
typedef RC_DAT_GET_GRPSTAT_OUT RC_DAT_GET_MONSTAT_OUT;

// Code 65: 572 + 568 * num.
typedef struct _RC_DAT_GET_MONSTAT_EX_OUT {
    VTQ_NAME name;
    unsigned int num;
    unsigned int norecovery;  // /root/rm/errordetect/norecovery
    RC_DAT_SRVITEM stats[];
} RC_DAT_GET_MONSTAT_EX_OUT;

// Code 61: 4 + 264 * num.
typedef struct _VTQ_RESULT {
    char name[256];  // server
    int result;      // last result of the monitor there; 256 when not learned
    int status;      // node state in this server's node table (9: unreadable)
} VTQ_RESULT;

typedef struct _RC_DAT_GET_MONRET_OUT {
    unsigned int num;
    VTQ_RESULT stats[];
} RC_DAT_GET_MONRET_OUT;

// Code 74: the monitor's last result on this server.
typedef struct _RC_DAT_GET_MONRET_MON_OUT {
    int result;
} RC_DAT_GET_MONRET_MON_OUT;

// Code 91.
typedef struct _RC_DAT_GET_GRP_CURSRV_IN {
    char name[32];  // group; empty: every group
} RC_DAT_GET_GRP_CURSRV_IN;

typedef struct _VTQ_GRP_CURSRV_ENUM {
    char name[32];
    char cursrv[256];  // empty when the group is current nowhere
    char reserve[16];
} VTQ_GRP_CURSRV_ENUM;

typedef struct _RC_DAT_GET_GRP_CURSRV_OUT {
    unsigned int num;
    VTQ_GRP_CURSRV_ENUM info[];
} RC_DAT_GET_GRP_CURSRV_OUT;

// Codes 86 and 87: the resource and the observing server.
typedef struct _RC_DAT_GET_ICSTAT_EX_IN {
    char name[256];
    char srvname[256];
} RC_DAT_GET_ICSTAT_EX_IN, RC_DAT_GET_NPSTAT_EX_IN;

// Codes 45, 87, 64: 580 + 568 * num.
typedef struct _RC_DAT_GET_NPSTAT_OUT {
    int ver;   // 0
    int size;  // 0
    VTQ_NAME name;
    unsigned int color;
    unsigned int num;
    RC_DAT_SRVITEM stats[];
} RC_DAT_GET_NPSTAT_OUT;

// Code 90: the layout of RC_DAT_GET_ICSTAT_OUT.
typedef RC_DAT_GET_ICSTAT_OUT RC_DAT_GET_FSTSTAT_OUT;

// Code 28.
typedef struct _RC_DAT_GET_BOOTWAIT_STAT_OUT {
    unsigned int stat;  // 0 start-up waits, 1 cluster active
} RC_DAT_GET_BOOTWAIT_STAT_OUT;

// Code 83.
typedef struct _RC_DAT_GET_GRP_ELAPSEDTIME_INFO_IN {
    char srvname[256];  // empty: every server
    char grpname[256];  // empty: every group
} RC_DAT_GET_GRP_ELAPSEDTIME_INFO_IN;

// Overall states (colours) of heartbeat, network-partition and forced-stop replies.
#define RC_COLOR_NORMAL 0
#define RC_COLOR_OFFLINE 2
#define RC_COLOR_CAUTION 3
#define RC_COLOR_ERROR 4
#define RC_COLOR_UNKNOWN 9
#define RC_COLOR_UNUSED 15

#ifdef __cplusplus
}

static_assert(sizeof(RC_DAT_SRVITEM) == 568 && offsetof(RC_DAT_SRVITEM, stat) == 564);
static_assert(offsetof(RC_DAT_GET_MONSTAT_EX_OUT, num) == 564);
static_assert(offsetof(RC_DAT_GET_MONSTAT_EX_OUT, norecovery) == 568);
static_assert(offsetof(RC_DAT_GET_MONSTAT_EX_OUT, stats) == 572);
static_assert(sizeof(VTQ_RESULT) == 264 && offsetof(VTQ_RESULT, result) == 256 && offsetof(VTQ_RESULT, status) == 260);
static_assert(offsetof(RC_DAT_GET_MONRET_OUT, stats) == 4);
static_assert(sizeof(RC_DAT_GET_GRP_CURSRV_IN) == 32);
static_assert(sizeof(VTQ_GRP_CURSRV_ENUM) == 304 && offsetof(VTQ_GRP_CURSRV_ENUM, cursrv) == 32 &&
              offsetof(VTQ_GRP_CURSRV_ENUM, reserve) == 288);
static_assert(offsetof(RC_DAT_GET_GRP_CURSRV_OUT, info) == 4);
static_assert(sizeof(RC_DAT_GET_ICSTAT_EX_IN) == 512 && offsetof(RC_DAT_GET_ICSTAT_EX_IN, srvname) == 256);
static_assert(offsetof(RC_DAT_GET_NPSTAT_OUT, name) == 8 && offsetof(RC_DAT_GET_NPSTAT_OUT, color) == 572 &&
              offsetof(RC_DAT_GET_NPSTAT_OUT, num) == 576 && offsetof(RC_DAT_GET_NPSTAT_OUT, stats) == 580);
static_assert(sizeof(RC_DAT_GET_GRP_ELAPSEDTIME_INFO_IN) == 512);
#endif
