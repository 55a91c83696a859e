// Cluster map: one request's picture of the cluster (its information and
// status, its servers, groups with their resources, and monitors, each with
// its settings, per-server values and status as seen from every server),
// gathered through the API client library, read by the JSON answers and the
// operation worker, and released by freecls.
//
// Ownership: every block reachable from a CMD_CLS_MAP belongs to the map and
// is freed only by freecls; the embedded records need no release. A map is
// zeroed before its gather, released exactly once, and never reused.
//
// Lists: every list is doubly linked and built by inserting at the head, so
// the head (pihead/pshead) is the object fetched last and the tail
// (pitail/pstail) the object fetched first; the head's prev and the tail's
// next are NULL. Readers walk from the tail through prev, which is the order
// of the enumeration answer. Lists of one kind run in parallel: the k-th
// CMD_GRP_INFO and the k-th CMD_GRP_STAT from their tails describe the same
// group; likewise rscmap.pinfo[k], the k-th CMD_RSC_STAT and rscmap.pname[k],
// and monmap.pinfo[k], the k-th CMD_MON_STAT and monmap.pname[k].
//
// Per-server arrays (stat[], srvsep[]): index i is the i-th server of
// srvmap.pall and of the server list walked from its tail.
//
// Gatherers end with 0, the first failing client-library result, or 255
// (GATHER_ERR_INTERNAL) when an allocation fails or a size query answers 0
// bytes. Every block they allocate is zeroed and exactly as large as the
// data received (a record's fixed part plus 4 bytes per server where it
// carries per-server entries); a size is never carried over from one call to
// the next. After a failure the map keeps what was gathered for the release.
//
// Status words (mkobjstat*): a status value as the word the answers show,
// written into a buffer of at least MKOBJSTAT_BUFSIZE bytes; the result is
// the value's class (the word's table row).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "rc_api_conf_dat.h"
#include "rc_api_conf2_dat.h"
#include "rc_api_dat.h"
#include "vtqapicl.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- map parts not filled by this system (released when present) ---------------
typedef struct _CMD_IC_INFO {
    VTQ_IC_INFO *pinfo;
    struct _CMD_IC_INFO *next;
    struct _CMD_IC_INFO *prev;
} CMD_IC_INFO;

typedef struct _CMD_IC_STAT {
    void *pstat;
    struct _CMD_IC_STAT *next;
    struct _CMD_IC_STAT *prev;
} CMD_IC_STAT;

typedef struct _CMD_IC_MAP {
    int num;
    CMD_IC_INFO *pihead;
    CMD_IC_INFO *pitail;
    CMD_IC_STAT *pshead;
    CMD_IC_STAT *pstail;
} CMD_IC_MAP;

// ---- network partition and forced stop of a server node ---------------------------
// One detail pointer per network-partition resource: ppinginfo for a "pingnp"
// resource, phttpinfo for an "httpnp" one, NULL for any other type.
typedef union __DETINFO {
    VTQ_NP_PING_INFO *ppinginfo;
    VTQ_NP_HTTP_INFO *phttpinfo;
} _DETINFO;

typedef struct _CMD_NP_STAT {
    VTQ_NP_STAT *pstat;
    struct _CMD_NP_STAT *next;
    struct _CMD_NP_STAT *prev;
} CMD_NP_STAT;

typedef struct _CMD_NP_MAP {
    int num;
    VTQ_NP_INFO *pinfo;  // num records
    _DETINFO *pdinfo;    // num detail pointers
    CMD_NP_STAT *pshead;
    CMD_NP_STAT *pstail;
} CMD_NP_MAP;

typedef struct _CMD_FST_MAP {
    VTQ_FST_STAT *pstat;
    VTQ_FST_INFO *pinfo;
    char fstactname[32];
} CMD_FST_MAP;

// ---- servers ----------------------------------------------------------------------
typedef struct _CMD_SRV_INFO {
    int devnum;                  // VTQ_DEV_INFO records after *pinfo
    VTQ_SRVTIME_INFO *psrvtime;  // not filled
    VTQ_SRV_INFO_EX *pinfo;      // with its devices
    VTQ_SRVADD_INFO *padd;       // kept whole
    struct _CMD_SRV_INFO *next;
    struct _CMD_SRV_INFO *prev;
    CMD_IC_MAP icmap;  // not filled
    CMD_NP_MAP npmap;
    CMD_FST_MAP fstmap;
} CMD_SRV_INFO;

typedef struct _CMD_SRV_MAP {
    int num;
    VTQ_ALLSRV_STAT_EX *pall;  // num server records
    CMD_SRV_INFO *pihead;
    CMD_SRV_INFO *pitail;
} CMD_SRV_MAP;

// ---- resources ----------------------------------------------------------------------
typedef struct _CMD_RSC_VALUE {
    char srvname[256];  // "" for the common set, else the server's name
    VTQ_VALUE *pval;    // the value list as received
} CMD_RSC_VALUE;

typedef struct _CMD_RSC_INFO {
    VTQ_RSC_COMMON *pcmn;  // with its srvsep[] entries
    CMD_RSC_VALUE *pinfo;  // sepnum value sets
    int sepnum;            // 1 + servers with values of their own; 0 without parameters
} CMD_RSC_INFO;

typedef struct _CMD_RSC_STAT {
    char srvname[256];  // current server, or "None"
    VTQ_RSCSRV_STAT *pstat;
    struct _CMD_RSC_STAT *next;
    struct _CMD_RSC_STAT *prev;
} CMD_RSC_STAT;

typedef struct _CMD_RSC_MAP {
    int num;
    VTQ_NAME *pname;      // num names (with types)
    CMD_RSC_INFO *pinfo;  // num entries, same order
    CMD_RSC_STAT *pshead;
    CMD_RSC_STAT *pstail;
} CMD_RSC_MAP;

// ---- groups -------------------------------------------------------------------------
typedef struct _CMD_GRP_INFO {
    int fopnum;           // policy entries after *pinfo
    VTQ_GRP_INFO *pinfo;  // with its policy entries
    struct _CMD_GRP_INFO *next;
    struct _CMD_GRP_INFO *prev;
    CMD_RSC_MAP rscmap;
} CMD_GRP_INFO;

typedef struct _CMD_GRP_STAT {
    char srvname[256];  // current server, or "None"
    VTQ_GRPSRV_STAT *pstat;
    struct _CMD_GRP_STAT *next;
    struct _CMD_GRP_STAT *prev;
} CMD_GRP_STAT;

typedef struct _CMD_GRP_MAP {
    int num;
    void *pall;  // all-group status: not filled
    CMD_GRP_INFO *pihead;
    CMD_GRP_INFO *pitail;
    CMD_GRP_STAT *pshead;
    CMD_GRP_STAT *pstail;
} CMD_GRP_MAP;

// ---- monitors -----------------------------------------------------------------------
typedef struct _CMD_MON_VALUE {
    char srvname[256];
    VTQ_VALUE *pval;
} CMD_MON_VALUE;

typedef struct _CMD_MON_INFO {
    VTQ_MON_COMMON_EX *pcmn;
    CMD_MON_VALUE *pinfo;
    int sepnum;
} CMD_MON_INFO;

typedef struct _CMD_MON_STAT {
    VTQ_MONSRV_STAT *pstat;
    struct _CMD_MON_STAT *next;
    struct _CMD_MON_STAT *prev;
} CMD_MON_STAT;

typedef struct _CMD_MON_MAP {
    int num;
    VTQ_NAME *pname;
    CMD_MON_INFO *pinfo;
    void *pall;  // all-monitor status: not filled
    CMD_MON_STAT *pshead;
    CMD_MON_STAT *pstail;
} CMD_MON_MAP;

// ---- server groups and exclusion rules (not filled; released when present) ---------
typedef struct _CMD_SRVGRP_INFO {
    int svgsrvnum;
    VTQ_NAME svgname;
    VTQ_NAME *psrvs;
} CMD_SRVGRP_INFO;

typedef struct _CMD_SRVGRP_MAP {
    int svgnum;
    CMD_SRVGRP_INFO *psvginfo;
} CMD_SRVGRP_MAP;

typedef struct _CMD_XCL_INFO {
    int xclgrpnum;
    VTQ_NAME xclname;
    VTQ_NAME *pgrps;
} CMD_XCL_INFO;

typedef struct _CMD_XCL_MAP {
    int xclnum;
    CMD_XCL_INFO *pxclinfo;
} CMD_XCL_MAP;

// ---- the whole map --------------------------------------------------------------------
typedef struct _CMD_CLS_MAP {
    VTQ_CLSJRA_INFO clsjvm;       // not filled
    VTQ_CLS_INFO_EX info;         // cluster information
    VTQ_CLSADD_INFO_EX infoadd;   // not filled
    VTQ_MDAGENT_INFO mda;         // not filled
    VTQ_MDAGENTADD_INFO mdaadd;   // not filled
    CMD_SRVGRP_MAP svgmap;        // not filled
    CMD_SRV_MAP srvmap;
    CMD_GRP_MAP grpmap;
    CMD_MON_MAP monmap;
    CMD_XCL_MAP xclmap;  // not filled
    int paramnum;        // not set
    int clsstat;         // the cluster status value
} CMD_CLS_MAP;

// Record sizes the gatherers count with.
#define CMD_NAME_SIZE 564
#define CMD_CLS_INFO_SIZE 2236
#define CMD_SRV_INFO_SIZE 3140
#define CMD_DEV_INFO_SIZE 2100
#define CMD_GRP_INFO_SIZE 1600
#define CMD_RSC_COMMON_SIZE 2096
#define CMD_MON_COMMON_SIZE 1508

// Result of a gatherer for an allocation failure or a size query that
// answered 0 bytes.
#define GATHER_ERR_INTERNAL 255

// Module limits, set once at start-up (getinfo): they size the enumeration
// buffers (limit x 564 bytes).
extern int srvmaxnum, grpmaxnum, rscmaxnum, monmaxnum;

// ---- gatherers (see the contract above) ----------------------------------------------
int getclsinfo(CMD_CLS_MAP *pclsmap, APICL_HANDLE handle);
int getclsstat(CMD_CLS_MAP *pclsmap, APICL_HANDLE handle);
int getsrvname(VTQ_NAME **pname, CMD_SRV_MAP *psrvmap, APICL_HANDLE handle);
int getsrvinfo(VTQ_NAME *pname, CMD_SRV_MAP *psrvmap, APICL_HANDLE handle);
int getsrvstat(CMD_SRV_MAP *psrvmap, APICL_HANDLE handle);
int getgrpname(VTQ_NAME **pname, CMD_GRP_MAP *pgrpmap, APICL_HANDLE handle);
int getgrpinfo(VTQ_NAME *pname, CMD_GRP_MAP *pgrpmap, int srvnum, APICL_HANDLE handle);
int getgrpstat(VTQ_NAME *pname, CMD_GRP_MAP *pgrpmap, int srvnum, APICL_HANDLE handle);
int getrscname(CMD_CLS_MAP *pclsmap, APICL_HANDLE handle);
int getrscinfo(CMD_CLS_MAP *pclsmap, APICL_HANDLE handle);
int getrscvals(CMD_SRV_MAP *psrvmap, const char *grpname, CMD_RSC_INFO *prscinfo, APICL_HANDLE handle);
int getrscstat(CMD_CLS_MAP *pclsmap, APICL_HANDLE handle);
int getmonname(CMD_MON_MAP *pmonmap, APICL_HANDLE handle);
int getmoninfo(CMD_CLS_MAP *pclsmap, APICL_HANDLE handle);
int getmonvals(CMD_SRV_MAP *psrvmap, CMD_MON_INFO *pmoninfo, APICL_HANDLE handle);
int getmonstat(CMD_MON_MAP *pmonmap, int srvnum, APICL_HANDLE handle);
// Current servers: the first server i whose stat[i] is an online value
// (groups: 1, 4, 0x10001, 0x10002; resources: 1, 257, 258, 0x10001,
// 0x10002), else "None". Always 0.
int getcurrentsv(CMD_CLS_MAP *pclsmap);
int getcurrentsv_rsc(CMD_CLS_MAP *pclsmap);

// Frees everything the map owns (each block only when present) and leaves
// every pointer NULL.
void freecls(CMD_CLS_MAP *pclsmap);
// Frees one name array and sets *pname to NULL.
void freepname(VTQ_NAME **pname);

// ---- status words ----------------------------------------------------------------------
#define MKOBJSTAT_BUFSIZE 128
// The dummy-failure flag of a monitor whose failure is being simulated.
#define VTQ_STATUS_DUMMY_FLAG 0x100000
int mkobjstat(int stat, char *buf);
int mkobjstat_sim_dum(int stat, char *buf);     // + " (Dummy Failure)"
int mkobjstat_sim(int stat, char *buf);         // + " (Failure Verification)"
int mkobjstat_norec(int stat, char *buf);       // + "(Recovery Action Disabled)"
int mkobjstat_sim_norec(int stat, char *buf);   // + "(Failure Verification/Recovery Action Disabled)"

#ifdef __cplusplus
}
#endif
