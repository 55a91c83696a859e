// Cluster-map module: the services it offers a cluster status display
// command. vtqrstd links them with the module; the daemon itself calls none
// of them (it uses only getinfo, getenc and the gatherers).
//
//  - Display words: one-character map symbols and the words of status and
//    configuration values. Every operation answers its own static buffer
//    (symbols 8 bytes, words 128 bytes), overwritten by its next call, so
//    callers serialise them and copy a result they keep. An unknown
//    configuration value answers "??" after a level-1 trace record naming
//    the operation; unknown status values answer "-" / "Unknown" silently.
//  - Working frame: the configuration library in five counted steps
//    (xmlinit/xmlend), the trace log under `type` (tracestart), the
//    shared-memory tables (shmattach/shmdetach) and the dump of every
//    attached table, byte for byte as the IPC library's *_dump call hands it
//    out, into "<dir>/<_dumpname>.cm|.nm|.rm|.evt|.osm" (shmdump).
//  - Name tables: one pass over the configuration fills a _CONF_NAME_INFO
//    with servers, heartbeat and network-partition resources, forced-stop
//    settings, groups with their resources and monitors; no table is ever
//    written past the configured maximum it was allocated for (more names
//    than that answer 255, "ERR_INTERNAL", before anything is written).
//  - Status strings: the cluster state word ("Start", "Suspend", "Stop") and
//    the status word of an object read straight from the local tables; "-"
//    for a stopped cluster or a failed read.
//  - Text width and conversion: display columns under _charset, UTF-8 to
//    _charset or EUC-JP through glibc iconv; a too-small output buffer gives
//    a shortened, NUL-terminated result that never ends in a split character.
//  - Network-partition and forced-stop gatherers: complete every server node
//    of a CMD_CLS_MAP (clsmap.h) whose server list is gathered, over the
//    connection _apihandle that the caller provides; released by freecls.
//
// Results are command codes (0 success, 6 "ERR_PARAM", 7 "ERR_PATH",
// 64 "ERR_SV_EXIST", 67 "ERR_RSC_EXIST", 255 "ERR_INTERNAL") or a
// configuration-library result with 0x3000000 or-ed in.
// None of the operations is safe for concurrent callers.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "clsmap.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- display words ----------------------------------------------------------
char *mksvmapstat(uint32_t stat);
char *mkicmapstat(uint32_t svstat, uint32_t icstat);
char *mknpmapstat(uint32_t svstat, uint32_t stat);
char *mkfstmapstat(uint32_t svstat, uint32_t stat);
char *mkgrpmapstat(uint32_t stat);
char *mkstat(uint32_t stat);
char *mksimulatestat(uint32_t stat);

char *mkstr_onoff(int val);
char *mkcts_onoff(unsigned char val);
char *mkstr_xcltype(const char *pval);
char *mkstr_grpstartup(int val);
char *mkstr_rscstartup(int val);
char *mkstr_grpfoe(int val);
char *mkstr_grpfb(int val);
char *mkstr_grpfo(int val);
char *mkstr_procrecoveryact(int val);
char *mkstr_harecoveryact(int val);
char *mkstr_rscrecoveryact(int val);
char *mkstr_npact(int val);
char *mkstr_rscactfinal(int val);
char *mkstr_rscdeactfinal(int val);
char *mkstr_monfinal(int val);
char *mkstr_monreltype(const char *pval);
char *mkstr_montiming(int val);
char *mkstr_monctlcmd(int val);
char *mkstr_fothreshold(int val);
char *mkstr_logmethod(int val);
char *mkstr_timeoutoccurrenceact(int action);

// ---- working frame and shared-memory dump -------------------------------------
// Option record of the status display command; the dump reads dirpath only.
typedef struct _VTQ_STAT_OPTION {
    int option;
    int bitopt;
    int detail;
    int longstat;
    int pidNoCheck;
    int localstat;
    int forceengflg;
    int oldconnflg;
    uint16_t port;
    char dirpath[1024];  // dump directory; empty: _ipath + _dumppath
    char desthost[256];
    char srvgrpname[32];
    char datesrvname[256];
    char srvname[256];
    char grpname[32];
    char rscname[32];
    char monname[32];
    char icname[32];
    char npname[32];
    char xclname[32];
    char fncname[32];
} VTQ_STAT_OPTION, *PVTQ_STAT_OPTION;

// Module word of the host program (names its policy and log keys).
extern char type[32];
// Configuration-library steps done (0..5): 1 init, 2 policy "all",
// 3 policy <type>, 4 policy "forcestop", 5 configuration.
extern int _xmlstep;
// Per table: raised at each successful attach; non-zero = attached.
extern int _initshmcm, _initshmnm, _initshmrm, _initshmevt, _initshmosm;

int xmlinit(void);
int xmlend(void);
int tracestart(void);
int shmattach(void);
void shmdetach(void);
// 0 when every attached table was written whole; a write or close that
// fails (a full disk) answers 255 rather than leaving a cut file unnoticed.
int shmdump(PVTQ_STAT_OPTION pstatopt);
int shmcmdump(FILE *fp, char **pcmbuf);
int shmnmdump(FILE *fp, char **pnmbuf);
int shmrmdump(FILE *fp, char **prmbuf);
int shmevtdump(FILE *fp, char **pevtbuf);
int shmosmdump(FILE *fp, char **posmbuf);

// ---- configuration name tables ----------------------------------------------------
typedef struct _SERVER_MAP_INFO {
    char sername[256];
    char comment[128];
    int priority;
} SERVER_MAP_INFO, *PSERVER_MAP_INFO;
typedef struct _SERVER_INFO {
    PSERVER_MAP_INFO pservermap;
    int num;
} SERVER_INFO;

typedef struct _LANHB_MAP_INFO {
    char lanhbname[256];
    char comment[128];
    int priority;
} LANHB_MAP_INFO, *PLANHB_MAP_INFO;
typedef struct _LANHB_INFO {
    PLANHB_MAP_INFO planhbmap;
    int num;
} LANHB_INFO;

typedef struct _NP_MAP_INFO {
    char nphbname[256];
    char comment[128];
    int priority;
} NP_MAP_INFO, *PNP_MAP_INFO;
typedef struct _NP_INFO {
    PNP_MAP_INFO pnpmap;
    int num;
} NP_INFO;

typedef struct _FST_MAP_INFO {
    char fstname[256];
    char comment[128];
    char env[32];
} FST_MAP_INFO;

typedef struct _MONITOR_MAP_INFO {
    char monitorname[256];
    char comment[128];
} MONITOR_MAP_INFO, *PMONITOR_MAP_INFO;
typedef struct _MONITOR_INFO {
    PMONITOR_MAP_INFO pmonitormap;
    int num;
} MONITOR_INFO, *PMONITOR_INFO;

typedef struct _RES_MAP_INFO {
    char resname[256];
    char comment[128];
} RES_MAP_INFO, *PRES_MAP_INFO;
typedef struct _RESOURCE_INFO {
    PRES_MAP_INFO presmap;
    int resnum;
} RESOURCE_INFO;

typedef struct _GROUP_MAP_INFO {
    char grpname[256];
    char comment[128];
    RESOURCE_INFO resinfo;
} GROUP_MAP_INFO, *PGROUP_MAP_INFO;
typedef struct _GROUPS_INFO {
    PGROUP_MAP_INFO pgrpmap;
    int groupnum;
} GROUPS_INFO;

typedef struct _CONF_NAME_INFO {
    SERVER_INFO srverinfo;
    LANHB_INFO hbinfo;
    NP_INFO npinfo;
    FST_MAP_INFO fstinfo;
    MONITOR_INFO monitorinfo;
    GROUPS_INFO grpinfo;
    int norecovery;
} CONF_NAME_INFO, *PCONF_NAME_INFO;

// Kinds of makeConfDatafromPath.
enum { CONF_KIND_SERVER = 1, CONF_KIND_HB = 2, CONF_KIND_NP = 3, CONF_KIND_MONITOR = 4 };

int mallocConfInfo(PCONF_NAME_INFO pconfname);
int getConfInfo(PCONF_NAME_INFO pconfname);
void qsortconfname(PCONF_NAME_INFO pconfname);
void freeConfInfo(PCONF_NAME_INFO pconfname);
int makeConfDatafromPath(const char *path, PCONF_NAME_INFO pconfinfo, int getflag, const char *type);
int getGrpResinfo(PCONF_NAME_INFO pconfinfo, const char *grpname, const char *path, const char *grpcommen);
// Names under path in 256-byte slots; the caller frees *resultValue.
int getXMLenumvalue(const char *path, char (**resultValue)[256], int *num);
void setComment(const char *path, char *comment);
void getHbNpcomment(const char *type, char *comment);
int is_monitor_simulate(PMONITOR_INFO pmonitorinfo);

int sortvtqSername(const void *pcomp1, const void *pcomp2);
int sortvtqhbprior(const void *pcomp1, const void *pcomp2);
int sortvtqNpname(const void *pcomp1, const void *pcomp2);
int sortgrpname(const void *pcomp1, const void *pcomp2);
int sortresname(const void *pcomp1, const void *pcomp2);
int sortvtqmonitor(const void *pcomp1, const void *pcomp2);
int sortvtqname(const void *pcomp1, const void *pcomp2);

// ---- status strings -------------------------------------------------------------
// Cluster state word: "Start", "Suspend" or "Stop"; empty until makeClsStatus.
extern char g_clsstatus[32];
void makeClsStatus(void);
void getwaitstatvtq(char *state);
void getwaitstatsuspend(char *state);
char *makeserstate(const char *sername);
char *makehbstate(const char *hbname);
char *makenpstatus(const char *hostname, const char *npname);
char *makefststatus(const char *hostname, const char *npname);
char *makegrpstatus(const char *grpname);
char *makeresstatus(const char *grpname, const char *resname);
char *makemonitorstatus(const char *monitorname);
int getGroupCurrent(char *currnet, const char *grpname);

// ---- text width and character-set conversion ----------------------------------------
int columnlen(const char *str);
int utf8len(const char *str);
char *conv(char *istr);
char *conv_eucjp(char *istr);
int convcode(const char *orgbuf, int orgsize, char *convbuf, int convsize, const char *fromcode);
int iconvcode(const char *orgbuf, int orgsize, char *convbuf, int convsize, const char *fromcode,
              const char *tocode);

// ---- network-partition and forced-stop gatherers ---------------------------------------
// The connection both gatherers use; none of this module sets it.
extern APICL_HANDLE _apihandle;
// For every server node (from the tail of the server list): npmap.num = num,
// the num VTQ_NP_INFO records of the names in pname and the detail record of
// every "pingnp" / "httpnp" one; the server's VTQ_FST_INFO and, unless its
// env is "disabled", fstactname from
// /root/forcestop/<env>/parameters/actionitem/<action without blanks>/name.
// 0, a client-library result, 255, or a configuration result | 0x3000000.
int getfncinfo(VTQ_NAME *pname, CMD_CLS_MAP *pclsmap, int num);
// After getfncinfo: the VTQ_NP_STAT list of every node (one per resource,
// seen for that server) and, unless forced stop is disabled, its
// VTQ_FST_STAT. 0, a client-library result, or 255.
int getfncstat(CMD_CLS_MAP *pclsmap);

#ifdef __cplusplus
}
#endif
