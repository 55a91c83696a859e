// Peer talks: what one information base server asks another. A talk is
// information-API request code 0; its record starts with a 4-byte talk code.
//
// Wire form. Every integer of a talk record travels big-endian, every double
// with its eight bytes reversed, except the few "raw" fields marked below,
// which travel in the sender's byte order. Text fields are NUL-padded to
// their width; a receiver never reads past a field's width. The only place
// that converts is rc_api_convert_rctalk_idata/_odata (rc_talk_conv.cpp).
//
// Sizes. rc_api_talkctl_callbacks[code] gives the smallest request (code word
// included) and the size of the reply record the talk server allocates
// (0: the talk has no reply; for list replies the head only). List replies
// are a head with a count and `count` items back to back; the reply of
// RC_TALKCTL_GET_ALLGRP_SRV has no count (items = (size - 256) / 288).
#pragma once

#include <stddef.h>

#include "rc_api_dat.h"

#ifdef __cplusplus
extern "C" {
#endif

enum rc_talkctl_code {
    RC_TALKCTL_GET_VER = 0,
    RC_TALKCTL_GET_SHM = 1,
    RC_TALKCTL_GET_GRP_STAT = 2,
    RC_TALKCTL_GET_RSC_STAT = 3,
    RC_TALKCTL_GET_MON_STAT = 4,
    RC_TALKCTL_GET_RSC_FOCNT = 5,
    RC_TALKCTL_GET_MON_FOCNT = 6,
    RC_TALKCTL_GET_RSC_FREE = 7,
    RC_TALKCTL_GET_GRP_SRV = 8,
    RC_TALKCTL_SET_GRP_SRV = 9,
    RC_TALKCTL_SRV_STOP = 10,
    RC_TALKCTL_GRP_START = 11,
    RC_TALKCTL_GRP_STOP = 12,
    RC_TALKCTL_GRP_MOVE = 13,
    RC_TALKCTL_TO_EXTEND = 14,
    RC_TALKCTL_GET_GRP_END = 15,
    RC_TALKCTL_GET_SHM2 = 16,
    RC_TALKCTL_GET_GRP_FLG = 17,
    RC_TALKCTL_SET_GRP_FLG = 18,
    RC_TALKCTL_GET_VER_EX = 19,
    RC_TALKCTL_GET_RSC_SRV = 20,
    RC_TALKCTL_SET_RSC_SRV = 21,
    RC_TALKCTL_RSC_START = 22,
    RC_TALKCTL_RSC_STOP = 23,
    RC_TALKCTL_SETEVT_ONE = 24,
    RC_TALKCTL_GET_SRV_FLG = 25,
    RC_TALKCTL_GET_NPRSCSVSTAT = 26,
    RC_TALKCTL_GET_SHM3 = 27,
    RC_TALKCTL_SET_FSTOP_FLG = 28,
    RC_TALKCTL_GET_CPUFREQ = 29,
    RC_TALKCTL_GET_MON_RET = 30,
    RC_TALKCTL_GET_MON_STAT_EX = 31,
    RC_TALKCTL_GET_LOCALTIME = 32,
    RC_TALKCTL_GET_RSC_DATA = 33,
    RC_TALKCTL_GET_TIMEINFO_SRV = 34,
    RC_TALKCTL_GET_TIMEINFO_GRP = 35,
    RC_TALKCTL_GET_TIMEINFO_MON = 36,
    RC_TALKCTL_CLEAR_TIMEINFO = 37,
    RC_TALKCTL_DELIVER_TIMEINFO = 38,
    RC_TALKCTL_GET_BW_FLG = 39,
    RC_TALKCTL_GET_SHMOSM = 40,
    RC_TALKCTL_SET_OCWMINFO = 41,
    RC_TALKCTL_CHK_RSCSTAT = 42,
    RC_TALKCTL_GET_ALLGRP_STAT = 43,
    RC_TALKCTL_GET_ALLGRP_SRV = 44,
    RC_TALKCTL_START_FODELAY = 45,
    RC_TALKCTL_STOP_FODELAY = 46,
    RC_TALKCTL_GET_FODELAY = 47,
    RC_TALKCTL_GET_ELAPSEDTIME_GRP = 48,
    RC_TALKCTL_IBSV_CHK_SESSION = 49,
    RC_TALKCTL_IBSV_EVENT_NOTICE = 50,
    RC_TALKCTL_IBSV_SET_CACHE_INVALID = 51,
    RC_TALKCTL_GET_SRV_STAT = 52,
    RC_TALKCTL_GET_FSTRSCSTAT = 53,
    RC_TALKCTL_GET_ICRSCSVSTAT = 54,
    RC_TALKCTL_MAX = 56,  // codes 0 to 55
};

// One row of the size table.
typedef struct _rc_talkctl_callback {
    int idatasize;  // smallest request, code word included
    int odatasize;  // reply record (list head) the server allocates; 0 = no reply
} rc_talkctl_callback;
extern const rc_talkctl_callback rc_api_talkctl_callbacks[RC_TALKCTL_MAX];

// ---- request records ---------------------------------------------------------
typedef struct _RC_TALKDAT {
    int code;  // be32
} RC_TALKDAT;

typedef struct _RC_TALKDAT_NAME_IN {  // codes 2 to 8, 17, 30
    RC_TALKDAT cmn;
    char name[32];
} RC_TALKDAT_NAME_IN, RC_TALKDAT_GET_GRP_STAT_IN, RC_TALKDAT_GET_RSC_STAT_IN, RC_TALKDAT_GET_MON_STAT_IN,
    RC_TALKDAT_GET_RSC_FOCNT_IN, RC_TALKDAT_GET_MON_FOCNT_IN, RC_TALKDAT_GET_RSC_FREE_IN, RC_TALKDAT_GET_GRP_SRV_IN,
    RC_TALKDAT_GET_GRP_FLG_IN, RC_TALKDAT_GET_MON_RET_IN;

typedef struct _RC_TALKDAT_GET_RSC_SRV_IN {  // 20
    RC_TALKDAT cmn;
    char grpname[32];
    char type[32];
    char name[32];
} RC_TALKDAT_GET_RSC_SRV_IN;

typedef struct _RC_TALKDAT_TO_EXTEND_IN {  // 14
    RC_TALKDAT cmn;
    int ratio;
    int time;
} RC_TALKDAT_TO_EXTEND_IN;

typedef struct _RC_TALKDAT_GET_NPRSCSVSTAT_IN {  // 26 (54 has the same shape)
    RC_TALKDAT cmn;
    char npname[256];
    int svid;
} RC_TALKDAT_GET_NPRSCSVSTAT_IN, RC_TALKDAT_GET_ICRSCSVSTAT_IN;

typedef struct _RC_TALKDAT_GET_MON_STAT_EX_IN {  // 31
    RC_TALKDAT cmn;
    char name[32];
    char type[32];
} RC_TALKDAT_GET_MON_STAT_EX_IN;

typedef struct _RC_TALKDAT_GET_TIMEINFO_SRV_IN {  // 34
    RC_TALKDAT cmn;
    int type;
} RC_TALKDAT_GET_TIMEINFO_SRV_IN;

typedef struct _RC_TALKDAT_GET_TIMEINFO_GRP_IN {  // 35, 36
    RC_TALKDAT cmn;
    int type;
    int num;
    char name[32];
} RC_TALKDAT_GET_TIMEINFO_GRP_IN, RC_TALKDAT_GET_TIMEINFO_MON_IN;

typedef struct _RC_TALKDAT_CLEAR_TIMEINFO_IN {  // 37
    RC_TALKDAT cmn;
    int opt;
    char name[256];
} RC_TALKDAT_CLEAR_TIMEINFO_IN;

typedef struct _RC_TALKDAT_OPT_IN {  // 38, 53 (svid)
    RC_TALKDAT cmn;
    int opt;
} RC_TALKDAT_OPT_IN, RC_TALKDAT_DELIVER_TIMEINFO_IN, RC_TALKDAT_GET_FSTRSCSTAT_IN;


typedef struct _RC_TALKDAT_SET_OCWMINFO_IN {  // 41
    RC_TALKDAT cmn;
    VTQ_OCW_MINFO ocwminfo;
} RC_TALKDAT_SET_OCWMINFO_IN;

// The event record of the event table, forwarded in talk 50.
typedef struct _RC_TALKDAT_EVT_INFO {
    int ver;
    int size;
    unsigned int eventid;
    unsigned int seqno;
    char srcname[256];
    char srcsrv[256];
    char dstsrv[256];
    int reserved;  // raw
    int reserve1;  // raw
} RC_TALKDAT_EVT_INFO;

typedef struct _RC_TALKDAT_IBSV_EVENT_NOTICE_IN {  // 50
    RC_TALKDAT cmn;
    RC_TALKDAT_EVT_INFO shmevtinfo;
} RC_TALKDAT_IBSV_EVENT_NOTICE_IN;

typedef struct _RC_TALKDAT_IBSV_SET_CACHE_INVALID_IN {  // 51
    RC_TALKDAT cmn;
    char srvname[256];
} RC_TALKDAT_IBSV_SET_CACHE_INVALID_IN;

typedef struct _RC_TALKDAT_GET_ELAPSEDTIME_IN {  // 48
    RC_TALKDAT cmn;
    char grpname[256];
} RC_TALKDAT_GET_ELAPSEDTIME_IN;

// ---- reply records -------------------------------------------------------------
typedef struct _RC_TALKDAT_STAT_OUT {  // single-word replies (2 to 6, 15, 17, 26, 30, 31, 52, 53)
    int stat;
} RC_TALKDAT_STAT_OUT;

typedef struct _RC_TALKDAT_GET_VER_OUT {  // 0
    char version[16];
    char edition[16];
} RC_TALKDAT_GET_VER_OUT;

typedef struct _RC_TALKDAT_GET_VER_EX_OUT {  // 19
    char product[256];
    char version[16];
    char edition[16];
    char ostype[256];
    char instpath[1024];
} RC_TALKDAT_GET_VER_EX_OUT;

typedef struct _RC_TALKDAT_GET_SRV_FLG_OUT {  // 25
    int cmn;  // raw, 0
    int bootwait;
    int isolated;
    int holdstat;
} RC_TALKDAT_GET_SRV_FLG_OUT;

typedef struct _RC_TALKDAT_GET_CPUFREQ_OUT {  // 29
    int cmn;  // raw, 0
    char cpufreqstat[32];
} RC_TALKDAT_GET_CPUFREQ_OUT;

typedef struct _RC_TALKDAT_GET_LOCALTIME_OUT {  // 32
    char datestr[64];
} RC_TALKDAT_GET_LOCALTIME_OUT;

typedef struct _RC_TALKDAT_GET_RSC_DATA_OUT {  // 33
    int use;
    int pad;
    double cpu_resource_data_average;
    double memory_resource_data_average;
    double cpu_predict_data_average;
    double memory_predict_data_average;
} RC_TALKDAT_GET_RSC_DATA_OUT;

typedef struct _RC_TALKDAT_GET_TIMEINFO_SRV_OUT {  // 34
    char starttime[64];
    char stoptime[64];
} RC_TALKDAT_GET_TIMEINFO_SRV_OUT;

typedef struct _RC_TALKDAT_GET_BW_FLG_OUT {  // 39
    int cmn;  // raw, 0
    int bootwait;
} RC_TALKDAT_GET_BW_FLG_OUT;

typedef struct _VTQ_GRP_STAT {
    char name[256];
    char comment[256];
    char reserve[16];
    unsigned int stat;
} VTQ_GRP_STAT;

typedef struct _RC_TALKDAT_GET_ALLGRP_STAT_OUT {  // 43
    unsigned int num;
    char srvname[256];
    VTQ_GRP_STAT stat[];
} RC_TALKDAT_GET_ALLGRP_STAT_OUT;

typedef struct _RC_TALKDAT_GRPSRV {
    char grpname[32];
    char cursrvname[256];
} RC_TALKDAT_GRPSRV;

typedef struct _RC_TALKDAT_GET_ALLGRP_SRV_OUT {  // 44
    char srvname[256];
    RC_TALKDAT_GRPSRV grpsrvs[];
} RC_TALKDAT_GET_ALLGRP_SRV_OUT;

typedef struct _RC_TALKDAT_ICINFO {
    char srvname[256];
    unsigned int stat;
} RC_TALKDAT_ICINFO;

typedef struct _RC_TALKDAT_GET_ICRSCSVSTAT_OUT {  // 54
    unsigned int srvnum;
    RC_TALKDAT_ICINFO icinfo[];
} RC_TALKDAT_GET_ICRSCSVSTAT_OUT;

// ---- conversion -----------------------------------------------------------------
// Converts the fields of talk `code`'s request record (code word excluded)
// in place: hton 1 host to network order, 0 back. `size` is the record's
// size; fields beyond it are left alone. A code outside 0 to 55 converts
// nothing (a line is logged).
void rc_api_convert_rctalk_idata(int code, void *data, int size, int hton);
// Converts talk `code`'s reply of `size` bytes in place. Towards the network
// the items are converted first (counted while the count is in host order),
// the count last; from the network the count first, then the items. From the
// network the reply is checked against its size first: a fixed reply must be
// exactly its record's size, a list reply exactly head + count * item (no
// count, as code 44: head + a whole number of items). Answers 0, or -1 for a
// reply that does not match (nothing converted) or a code outside 0 to 55.
int rc_api_convert_rctalk_odata(int code, void *data, int size, int hton);
// The same double with its eight bytes in reverse order.
double rc_api_convert_double(double value);

// ---- talk server and client --------------------------------------------------------
// The talk server (request code 0 of the information API; the client also
// calls it for talks to the local server). idata: the record with its code
// word big-endian. On success *odata is a malloc'd reply of *odatasize bytes
// in network order (or NULL, 0); on failure none and a RC_ERROR_* result.
int rc_api_rctalk_callback(void *idata, int idatasize, void **odata, int *odatasize);

// One talk to server `host` (the local one by its own name): `in` the
// record in host order (converted in place, not restored), `out` the reply
// buffer with capacity *osize (NULL for talks without a reply). On success
// `out` holds the reply in host order and *osize its size. Results: 0;
// RC_ERROR_API (gate closed, server not configured, no connection for a
// reason other than the server being down); AC_ERROR_DOWN (server down, or a
// simulated network partition at either end); AC_ERROR_BUFFER (reply larger
// than *osize); AC_ERROR_RANGE (a reply that does not match its record);
// the RC_ERROR_* answer of the talk server; another library result.
int rc_apiclw_rc_talk(const char *host, void *in, int isize, void *out, int *osize);

// Time-outs of the talks, passed on to the API client library and kept by
// the talk client, which bounds its own waits with them: the talk (request)
// time-out in seconds (apicl_settout; its result) and the connect time-out.
int rc_apiclw_settout(int seconds);
int rc_apiclw_set_connto(int seconds);
// The back-off window after a lost exchange with a peer, in milliseconds
// (0: none), and the interval of the failed-talk lines per peer.
void rc_apiclw_set_backoff(int ms);
void rc_apiclw_set_fail_line_interval(int ms);
// Forgets the failures and windows of every peer (new configuration).
void rc_apiclw_reset_peers(void);
// Callers now waiting for a talk to `host` that another caller leads.
int rc_apiclw_waiters(const char *host);
// Whether a line about a failed talk to `host` may be written now: the first
// after a success, then one per interval. When it may and lines were held
// back since the last one, writes a line with their count (label `func`).
int rc_apiclw_fail_line(const char *host, const char *func);

#ifdef __cplusplus
}

static_assert(sizeof(RC_TALKDAT) == 4);
static_assert(sizeof(RC_TALKDAT_NAME_IN) == 36);
static_assert(sizeof(RC_TALKDAT_GET_RSC_SRV_IN) == 100 && offsetof(RC_TALKDAT_GET_RSC_SRV_IN, name) == 68);
static_assert(sizeof(RC_TALKDAT_TO_EXTEND_IN) == 12 && offsetof(RC_TALKDAT_TO_EXTEND_IN, time) == 8);
static_assert(sizeof(RC_TALKDAT_GET_NPRSCSVSTAT_IN) == 264 && offsetof(RC_TALKDAT_GET_NPRSCSVSTAT_IN, svid) == 260);
static_assert(sizeof(RC_TALKDAT_GET_MON_STAT_EX_IN) == 68 && offsetof(RC_TALKDAT_GET_MON_STAT_EX_IN, type) == 36);
static_assert(sizeof(RC_TALKDAT_GET_TIMEINFO_SRV_IN) == 8);
static_assert(sizeof(RC_TALKDAT_GET_TIMEINFO_GRP_IN) == 44 && offsetof(RC_TALKDAT_GET_TIMEINFO_GRP_IN, name) == 12);
static_assert(sizeof(RC_TALKDAT_CLEAR_TIMEINFO_IN) == 264 && offsetof(RC_TALKDAT_CLEAR_TIMEINFO_IN, name) == 8);
static_assert(sizeof(RC_TALKDAT_OPT_IN) == 8);
static_assert(sizeof(RC_TALKDAT_SET_OCWMINFO_IN) == 436);
static_assert(sizeof(RC_TALKDAT_EVT_INFO) == 792 && offsetof(RC_TALKDAT_EVT_INFO, srcname) == 16 &&
              offsetof(RC_TALKDAT_EVT_INFO, reserved) == 784);
static_assert(sizeof(RC_TALKDAT_IBSV_EVENT_NOTICE_IN) == 796);
static_assert(sizeof(RC_TALKDAT_IBSV_SET_CACHE_INVALID_IN) == 260);
static_assert(sizeof(RC_TALKDAT_GET_ELAPSEDTIME_IN) == 260);
static_assert(sizeof(RC_TALKDAT_GET_VER_OUT) == 32);
static_assert(sizeof(RC_TALKDAT_GET_VER_EX_OUT) == 1568 && offsetof(RC_TALKDAT_GET_VER_EX_OUT, ostype) == 288 &&
              offsetof(RC_TALKDAT_GET_VER_EX_OUT, instpath) == 544);
static_assert(sizeof(RC_TALKDAT_GET_SRV_FLG_OUT) == 16);
static_assert(sizeof(RC_TALKDAT_GET_CPUFREQ_OUT) == 36);
static_assert(sizeof(RC_TALKDAT_GET_LOCALTIME_OUT) == 64);
static_assert(sizeof(RC_TALKDAT_GET_RSC_DATA_OUT) == 40 &&
              offsetof(RC_TALKDAT_GET_RSC_DATA_OUT, cpu_resource_data_average) == 8);
static_assert(sizeof(RC_TALKDAT_GET_TIMEINFO_SRV_OUT) == 128);
static_assert(sizeof(RC_TALKDAT_GET_BW_FLG_OUT) == 8);
static_assert(sizeof(VTQ_GRP_STAT) == 532 && offsetof(VTQ_GRP_STAT, stat) == 528);
static_assert(offsetof(RC_TALKDAT_GET_ALLGRP_STAT_OUT, stat) == 260);
static_assert(sizeof(RC_TALKDAT_GRPSRV) == 288);
static_assert(offsetof(RC_TALKDAT_GET_ALLGRP_SRV_OUT, grpsrvs) == 256);
static_assert(sizeof(RC_TALKDAT_ICINFO) == 260);
static_assert(offsetof(RC_TALKDAT_GET_ICRSCSVSTAT_OUT, icinfo) == 4);
#endif

// ---- entries of the time-information answers (talks 35 and 36) ---------------------
#ifdef __cplusplus
extern "C" {
#endif
typedef struct _RC_TALKDAT_TIMEINFO_GRP {  // 35: one group or resource time
    int timetype;
    int type;  // 1 group, 2 resource
    char name[32];
    char time[64];
} RC_TALKDAT_TIMEINFO_GRP;

typedef struct _RC_TALKDAT_TIMEINFO_MON {  // 36: one monitor time
    int timetype;
    char name[32];
    char time[64];
} RC_TALKDAT_TIMEINFO_MON;
#ifdef __cplusplus
}
static_assert(sizeof(RC_TALKDAT_TIMEINFO_GRP) == 104 && offsetof(RC_TALKDAT_TIMEINFO_GRP, time) == 40);
static_assert(sizeof(RC_TALKDAT_TIMEINFO_MON) == 100 && offsetof(RC_TALKDAT_TIMEINFO_MON, time) == 36);
#endif
