// Information-API records of the information base server: result codes,
// the name record, counted lists, and the request entry's handler type.
// Records of codes 1 to 93 travel in the host's byte order, ints 4 bytes,
// no padding between fields; clients decode them from these layouts.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- result codes -----------------------------------------------------------
#define RC_ERROR_OTHER 0x8000010             // unknown/unserved code, short input, other failures
#define RC_ERROR_PARAM 0x8000011             // parameter out of range or not found
#define RC_ERROR_BUSY 0x8000012
#define RC_ERROR_CANCEL 0x8000013
#define RC_ERROR_SOMEERROR 0x8000014         // a cluster-wide request failed on some server
#define RC_ERROR_BOOTWAIT 0x8000015
#define RC_ERROR_NOTCORRESPONDING 0x8000016  // the setting does not apply
#define RC_ERROR_ALLOC 0x8000020             // memory could not be allocated
#define RC_ERROR_PTHREAD 0x8000021           // a thread could not be started
#define RC_ERROR_XML 0x8000030               // a configuration read failed
#define RC_ERROR_SHM 0x8000031               // a shared-memory read failed
#define RC_ERROR_API 0x8000032               // an API library call failed; peer talks refused at stop
#define RC_ERROR_SEM 0x8000033               // a semaphore operation failed
#define RC_ERROR_REGTIME 0x8000034           // a recorded start/stop time could not be read
#define RC_ERROR_NAME 0x8000040              // unknown object name
#define RC_ERROR_ONLINELOCALNOW 0x8000041
#define RC_ERROR_ONLINEOTHERNOW 0x8000042
#define RC_ERROR_OFFLINENOW 0x8000043
#define RC_ERROR_DEST 0x8000044              // a message destination failed
#define RC_ERROR_ONLINE 0x8000051
#define RC_ERROR_OFFLINE 0x8000052
#define RC_ERROR_HALTLIMIT 0x8000060
#define RC_ERROR_ISOLATED 0x8000061
#define RC_ERROR_STATUS 0x8000062
#define RC_ERROR_DPDRSCONLINENOW 0x8000063
#define RC_ERROR_DPRSCOFFLINENOW 0x8000064
#define RC_ERROR_TERM 0x8000065
#define RC_ERROR_DISKPOW_WAITING 0x8000067

// ---- request entry ------------------------------------------------------------
// Number of request codes (0 to 93).
#define RC_API_CODE_MAX 94

// A request handler: request record and size in, reply address and size out.
typedef int (*PRCCTLCALLBACK)(void *idata, int idatasize, void **odata, int *odatasize);

// One row of the dispatch table.
typedef struct _rc_ctl_callback {
    int idatasize;            // smallest input accepted, in bytes
    PRCCTLCALLBACK callback;  // the handler, or NULL (code not served)
} rc_ctl_callback;

// The request entry the API server library calls (information-base mode).
int rc_api_callback(int code, void *idata, int idatasize, void **odata, int *odatasize);

// ---- shared record shapes --------------------------------------------------------
#define VTQ_NAME_LEN 256
#define VTQ_COMMENT_LEN 256
#define VTQ_TYPE_LEN 32
#define VTQ_OBJNAME_LEN 32

// Name record: every text field NUL-terminated, the rest zero-filled.
typedef struct _VTQ_NAME {
    char name[VTQ_NAME_LEN];        // object name
    char comment[VTQ_COMMENT_LEN];  // the object's comment in the configuration
    int priority;                   // order of an exclusion rule; 0 otherwise
    char reserve[16];               // zero
    char type[VTQ_TYPE_LEN];        // type word; empty for servers and server groups
} VTQ_NAME;

// Counted list head: `num` items follow back to back from offset 4; the
// record's size is 4 + num * item size; the empty list is the 4-byte head.
typedef struct _RC_DAT_LIST_HEAD {
    unsigned int num;
} RC_DAT_LIST_HEAD;

// Lists of names (server, group, ... enumerations).
typedef struct _RC_DAT_ENUM_SRV_OUT {
    unsigned int num;
    VTQ_NAME names[];
} RC_DAT_ENUM_SRV_OUT;

typedef struct _RC_DAT_ENUM_GRP_OUT {
    unsigned int num;
    VTQ_NAME names[];
} RC_DAT_ENUM_GRP_OUT;

// One server's state in a state list.
typedef struct _RC_DAT_SRVSTAT {
    VTQ_NAME srvname;
    unsigned int srvstat;
} RC_DAT_SRVSTAT;

typedef struct _RC_DAT_GET_SRVSTAT_OUT {
    unsigned int num;
    RC_DAT_SRVSTAT stats[];
} RC_DAT_GET_SRVSTAT_OUT;


// ---- enumerations (codes 11 to 15) ---------------------------------------------
// Inputs: each text field ends with a NUL inside its field; empty = no filter.
typedef struct _RC_DAT_ENUM_GRP_IN {
    char type[VTQ_TYPE_LEN];  // group type to list
} RC_DAT_ENUM_GRP_IN;

typedef struct _RC_DAT_ENUM_RSC_IN {
    char type[VTQ_TYPE_LEN];     // resource type filter
    char grpname[VTQ_NAME_LEN];  // group to list; empty: list by type
} RC_DAT_ENUM_RSC_IN;

typedef struct _RC_DAT_ENUM_MON_IN {
    char type[VTQ_TYPE_LEN];
} RC_DAT_ENUM_MON_IN;

typedef struct _RC_DAT_ENUM_IC_IN {
    char type[VTQ_TYPE_LEN];
} RC_DAT_ENUM_IC_IN;

// Replies of codes 13 to 15: the layout of RC_DAT_ENUM_SRV_OUT.
typedef RC_DAT_ENUM_SRV_OUT RC_DAT_ENUM_RSC_OUT;
typedef RC_DAT_ENUM_SRV_OUT RC_DAT_ENUM_MON_OUT;
typedef RC_DAT_ENUM_SRV_OUT RC_DAT_ENUM_IC_OUT;

// ---- status replies the status cache writes into ----------------------------------
// Codes 24, 25 (and 26): the object, the number of servers, one item per
// server indexed by priority id; size 568 * (num + 1).
typedef struct _RC_DAT_GET_GRPSTAT_OUT {
    VTQ_NAME name;
    unsigned int num;
    struct {
        VTQ_NAME srvname;
        unsigned int grpstat;
    } stats[];
} RC_DAT_GET_GRPSTAT_OUT;

typedef struct _RC_DAT_GET_RSCSTAT_OUT {
    VTQ_NAME name;
    unsigned int num;
    struct {
        VTQ_NAME srvname;
        unsigned int rscstat;
    } stats[];
} RC_DAT_GET_RSCSTAT_OUT;

// Codes 27, 86, 63: the heartbeat, its overall colour, one cell per server;
// size 572 + 568 * num.
typedef struct _RC_DAT_GET_ICSTAT_OUT {
    VTQ_NAME name;
    unsigned int color;
    unsigned int num;
    struct {
        VTQ_NAME srvname;
        unsigned int icstat;
    } stats[];
} RC_DAT_GET_ICSTAT_OUT;

// Code 83: elapsed-time statistics of one group on one server.
typedef struct _VTQ_GRP_ELAPSEDTIME_INFO {
    char srvname[VTQ_NAME_LEN];
    char grpname[VTQ_NAME_LEN];
    unsigned int startmaxelpsd;
    unsigned int startmdlelpsd;
    unsigned int startminelpsd;
    unsigned int startavgelpsd;
    unsigned int stopmaxelpsd;
    unsigned int stopmdlelpsd;
    unsigned int stopminelpsd;
    unsigned int stopavgelpsd;
    char reserve[1024];
} VTQ_GRP_ELAPSEDTIME_INFO;

typedef struct _RC_DAT_GET_GRP_ELAPSEDTIME_INFO_OUT {
    unsigned int num;
    VTQ_GRP_ELAPSEDTIME_INFO info[];
} RC_DAT_GET_GRP_ELAPSEDTIME_INFO_OUT;


// ---- server requests (codes 9, 10, 23, 44, 76, 78) ------------------------------
// Code 44: both states of every server (or of the one named); 4 + 572 * num.
typedef struct _RC_DAT_SRVSTAT_EX {
    VTQ_NAME srvname;
    unsigned int srvstat;   // 1 online, 2 offline, 3 caution, 9 unknown, 10 cluster suspended
    unsigned int srvstat2;  // as srvstat, or 0x10001 / 0x10002 (pending); + 0x100000 when cut off by a
                            // simulated network partition
} RC_DAT_SRVSTAT_EX;

typedef struct _RC_DAT_GET_SRVSTAT_EX_OUT {
    unsigned int num;
    RC_DAT_SRVSTAT_EX stats[];
} RC_DAT_GET_SRVSTAT_EX_OUT;

// Code 76: each server's clock as text, "YYYY/MM/DD hh:mm:ss.mmm (TZ)" or "-".
typedef struct _VTQ_SRVTIME_INFO {
    char srvname[256];
    char datestr[256];
    char reserve[16];
} VTQ_SRVTIME_INFO;

typedef struct _RC_DAT_GET_SRVTIME_INFO_OUT {
    unsigned int num;
    VTQ_SRVTIME_INFO info[];
} RC_DAT_GET_SRVTIME_INFO_OUT;

// Input of codes 9 and 10.
typedef struct _RC_DAT_ALLTO_EXTEND_IN {
    unsigned int ratio;
    unsigned int time;
} RC_DAT_ALLTO_EXTEND_IN;

// Input of code 78, passed on unchanged to every server (peer talk 41).
typedef struct _VTQ_OCW_MINFO {
    char grpname[32];
    int svid;
    int mid;
    int pubsize;
    char pubdata[256];
    char reserve1[16];
    int prisize;
    char pridata[96];
    char reserve2[16];
} VTQ_OCW_MINFO;

typedef struct _RC_DAT_SET_OCWMINFO_IN {
    VTQ_OCW_MINFO ocwminfo;
} RC_DAT_SET_OCWMINFO_IN;

#ifdef __cplusplus
}

// Size in bytes of a counted list of `num` items of `item` bytes.
constexpr size_t rc_dat_list_size(size_t num, size_t item) { return sizeof(RC_DAT_LIST_HEAD) + num * item; }

static_assert(sizeof(VTQ_NAME) == 564);
static_assert(offsetof(VTQ_NAME, name) == 0);
static_assert(offsetof(VTQ_NAME, comment) == 256);
static_assert(offsetof(VTQ_NAME, priority) == 512);
static_assert(offsetof(VTQ_NAME, reserve) == 516);
static_assert(offsetof(VTQ_NAME, type) == 532);
static_assert(sizeof(RC_DAT_LIST_HEAD) == 4);
static_assert(offsetof(RC_DAT_ENUM_SRV_OUT, names) == 4);
static_assert(offsetof(RC_DAT_ENUM_GRP_OUT, names) == 4);
static_assert(sizeof(RC_DAT_SRVSTAT) == 568);
static_assert(offsetof(RC_DAT_SRVSTAT, srvstat) == 564);
static_assert(offsetof(RC_DAT_GET_SRVSTAT_OUT, stats) == 4);
static_assert(rc_dat_list_size(2, sizeof(VTQ_NAME)) == 1132);

static_assert(sizeof(RC_DAT_ENUM_GRP_IN) == 32);
static_assert(sizeof(RC_DAT_ENUM_RSC_IN) == 288);
static_assert(offsetof(RC_DAT_ENUM_RSC_IN, grpname) == 32);
static_assert(sizeof(RC_DAT_ENUM_MON_IN) == 32 && sizeof(RC_DAT_ENUM_IC_IN) == 32);
static_assert(offsetof(RC_DAT_GET_GRPSTAT_OUT, num) == 564);
static_assert(offsetof(RC_DAT_GET_GRPSTAT_OUT, stats) == 568);
static_assert(sizeof(RC_DAT_GET_GRPSTAT_OUT::stats[0]) == 568);
static_assert(offsetof(RC_DAT_GET_RSCSTAT_OUT, stats) == 568);
static_assert(sizeof(RC_DAT_GET_RSCSTAT_OUT::stats[0]) == 568);
static_assert(offsetof(RC_DAT_GET_ICSTAT_OUT, color) == 564);
static_assert(offsetof(RC_DAT_GET_ICSTAT_OUT, num) == 568);
static_assert(offsetof(RC_DAT_GET_ICSTAT_OUT, stats) == 572);
static_assert(sizeof(RC_DAT_GET_ICSTAT_OUT::stats[0]) == 568);
static_assert(sizeof(VTQ_GRP_ELAPSEDTIME_INFO) == 1568);
static_assert(offsetof(VTQ_GRP_ELAPSEDTIME_INFO, startmaxelpsd) == 512);
static_assert(offsetof(VTQ_GRP_ELAPSEDTIME_INFO, stopavgelpsd) == 540);
static_assert(offsetof(RC_DAT_GET_GRP_ELAPSEDTIME_INFO_OUT, info) == 4);
static_assert(sizeof(RC_DAT_SRVSTAT_EX) == 572 && offsetof(RC_DAT_SRVSTAT_EX, srvstat2) == 568);
static_assert(offsetof(RC_DAT_GET_SRVSTAT_EX_OUT, stats) == 4);
static_assert(sizeof(VTQ_SRVTIME_INFO) == 528 && offsetof(VTQ_SRVTIME_INFO, datestr) == 256);
static_assert(offsetof(RC_DAT_GET_SRVTIME_INFO_OUT, info) == 4);
static_assert(sizeof(RC_DAT_ALLTO_EXTEND_IN) == 8);
static_assert(sizeof(VTQ_OCW_MINFO) == 432 && offsetof(VTQ_OCW_MINFO, svid) == 32 &&
              offsetof(VTQ_OCW_MINFO, pubdata) == 44 && offsetof(VTQ_OCW_MINFO, prisize) == 316 &&
              offsetof(VTQ_OCW_MINFO, reserve2) == 416);
static_assert(sizeof(RC_DAT_SET_OCWMINFO_IN) == 432);
#else
_Static_assert(sizeof(VTQ_NAME) == 564, "VTQ_NAME is 564 bytes");
_Static_assert(sizeof(RC_DAT_SRVSTAT) == 568, "server state item is 568 bytes");
#endif

// ---- start and stop time information (codes 69 to 73) ---------------------------
#ifdef __cplusplus
extern "C" {
#endif
// One recorded time: timetype 1/2 start/stop of a server or group, 3/4 of a
// resource, 5 a monitor's event; type 0 server, 1 group, 2 resource, 3 monitor.
typedef struct _VTQ_TIME_INFO {
    char srvname[256];
    char target[256];
    char time[256];  // the recorded local time, "-" when the server did not answer
    int timetype;
    int type;
} VTQ_TIME_INFO;

typedef struct _RC_DAT_GET_TIMEINFO_OUT {  // replies of 69, 70, 71
    unsigned int num;
    VTQ_TIME_INFO info[];
} RC_DAT_GET_TIMEINFO_OUT, RC_DAT_GET_TIMEINFO_SRV_OUT, RC_DAT_GET_TIMEINFO_GRP_OUT, RC_DAT_GET_TIMEINFO_MON_OUT;

typedef struct _RC_DAT_GET_TIMEINFO_SRV_IN {  // 69
    int type;
    char srvname[256];  // empty: every server
} RC_DAT_GET_TIMEINFO_SRV_IN;

typedef struct _RC_DAT_GET_TIMEINFO_GRP_IN {  // 70, 71
    int type;
    char srvname[256];  // empty: every server
    char name[256];     // a group or monitor; empty: every one
} RC_DAT_GET_TIMEINFO_GRP_IN, RC_DAT_GET_TIMEINFO_MON_IN;

typedef struct _RC_DAT_TIMEINFO_CLEAR_IN {  // 72
    unsigned int opt;
    char name[256];    // a server; empty: every server
    char target[256];  // not read
} RC_DAT_TIMEINFO_CLEAR_IN;

typedef struct _RC_DAT_TIMEINFO_DELIVER_IN {  // 73
    unsigned int opt;
} RC_DAT_TIMEINFO_DELIVER_IN;

typedef struct _RC_DAT_CHGCLSSTAT_NOTICE_IN {  // 85
    unsigned int action;
} RC_DAT_CHGCLSSTAT_NOTICE_IN;
#ifdef __cplusplus
}
static_assert(sizeof(VTQ_TIME_INFO) == 776 && offsetof(VTQ_TIME_INFO, time) == 512 &&
              offsetof(VTQ_TIME_INFO, timetype) == 768 && offsetof(VTQ_TIME_INFO, type) == 772);
static_assert(offsetof(RC_DAT_GET_TIMEINFO_OUT, info) == 4);
static_assert(sizeof(RC_DAT_GET_TIMEINFO_SRV_IN) == 260);
static_assert(sizeof(RC_DAT_GET_TIMEINFO_GRP_IN) == 516 && offsetof(RC_DAT_GET_TIMEINFO_GRP_IN, name) == 260);
static_assert(sizeof(RC_DAT_TIMEINFO_CLEAR_IN) == 516 && offsetof(RC_DAT_TIMEINFO_CLEAR_IN, target) == 260);
static_assert(sizeof(RC_DAT_TIMEINFO_DELIVER_IN) == 4 && sizeof(RC_DAT_CHGCLSSTAT_NOTICE_IN) == 4);
#endif
