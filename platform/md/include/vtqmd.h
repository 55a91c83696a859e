// Mirror-disk libraries, as the mirror-disk command family calls them:
// libvtqmdfunc (agent and driver access: Pyx*, Dm*, ic_api_*) and
// libvtqmdadmn (administration and statistics: Morlen*, NmpPerf*,
// perf_signal_handler). Both libraries answer from one state file, so that a
// test (or the lab) can put the mirror world into any state:
//
//   <install>/work/md/state      lines "key=value"; '#' begins a comment.
//
// Keys (missing keys take the default in brackets):
//   fail.<Function>=<code>     that call answers FALSE with <code> as its error
//                              (any call below; ic_api_init answers <code>)
//   agent.pid=<pid> [0]        DmIsProcessRun: FALSE when 0
//   agent.module=<type> [1]    DmIsProcessRun: the module type of that process
//   alias.mdnw.<monitor>=<alias>, alias.hdnw.<monitor>=<alias>
//                              MorlenGetNMPAliasFromMDNW / ...HDNW; none:
//                              FALSE with MD_ERR_NOTFOUND
//   disk.<alias>.defined [1]   PyxNmpLocalDefined
//   disk.<alias>.okstatus [1]  MorlenGetShmTraceNmpOkStatusByAlias
//   disk.<alias>.current [0]   DmNormalConfirmCurrent: 0 this server is the
//                              current server (TRUE); else FALSE with that code
//   disk.<alias>.servers=<a>,<b>  the server names DmNormalConfirmCurrent gives
//   disk.<alias>.connect [0]   DmConnectInfo: the connection state
//   driver.path [/lib/modules/vtqmd/vtqmd.o]   MorlenGetDriverConf
//   driver.abnormal [0]        the abnormal-action value of that record
//   driver.loaded [1]          MorlenIsDriverExist
//   core.flag [0]              MorlenGetVTQCoreConf (the path is <install>)
//   perf.initerr [0x200000]    NmpPerfInitialize answers TRUE with this code
//                              (0x240223: nothing to collect)
//   perf.interval_ms [1000]    the statistics thread's sampling interval
//   cp.sectorsize [512]        MorlenGetSectorSize for a cluster partition
//                              that is a plain file (a block device answers
//                              its own logical sector size)
//
// Files written:
//   <install>/log/mdmonitor.log    PyxMonitorLogWirte appends one line per call
//   <install>/work/md/perfpid      MorlenSetShmPerfPid: the published pid
//   <install>/perf/md/nmpperf.cur  the statistics thread: one line per sample
//   <install>/work/md/calls        one line per DmStart / DmStop ("DmStart 7")
//
// Cluster partition (a block device, or a plain file in tests): its flag
// record PG_CP_FLAG_INFO lies in its first bytes (MorlenGetFlagFromCP);
// PyxGetDevSize answers its size in KiB.
//
// Results: every call but ic_api_init answers TRUE (1) or FALSE (0) and puts
// its error code into the out-parameter named `err`/`lpErrCode`:
// MD_ERR_SUCCESS (0x200000) on success. ic_api_init answers 0 on success.
// A state file that is missing reads as all defaults; an install tree that
// cannot be found makes every call fail with MD_ERR_INTERNAL.
#pragma once

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define MD_ERR_SUCCESS 0x200000
#define MD_ERR_INTERNAL 0x200001
#define MD_ERR_NOTFOUND 0x210005
#define MD_ERR_DRVCONF_SIZE 0x31000D   // MorlenGetDriverConf size query
#define MD_ERR_PERF_NOTARGET 0x240223  // NmpPerfInitialize: nothing to collect
#define MD_ERR_NOT_CURRENT 0x400000    // DmNormalConfirmCurrent: not the current server
#define MD_ERR_CURRENT_CHANGING 0x400005
#define MD_ERR_CP_ACCESS 0x310010      // the cluster partition cannot be opened or read

// Module numbers of DmStart.
#define MD_MODULE_MDNW 7
#define MD_MODULE_HDNW 14
#define MD_MODULE_PERF 21

// The driver configuration record of MorlenGetDriverConf: the first member
// points to the driver's file path (held in the same buffer after the
// record), the abnormal-action value follows the first 32 bytes.
typedef struct _PG_DRIVER_CONF {
    char *drvpath;
    char reserved[32 - sizeof(char *)];
    int abnormal_action;
    int reserved2;
} PG_DRIVER_CONF;

// Two server names (DmNormalConfirmCurrent).
typedef struct _PG_SERVERS_NAMES {
    char svname[2][256];
} PG_SERVERS_NAMES;

// The flag record at the start of the cluster partition (256 bytes read).
typedef struct _PG_CP_FLAG_INFO {
    char magicWord[65];
    char reserved[256 - 65];
} PG_CP_FLAG_INFO;

// Process id and state of the mirror agent, as the commands record them.
typedef struct _PG_AGENT_PID_STATUS {
    int agent_pid;
    int agent_status;
} PG_AGENT_PID_STATUS;

// ---------------------------------------------------------------- libvtqmdfunc
void PyxSetLang(void);
int DmStart(int module, int *err);
int DmStop(int *err);
int DmIsProcessRun(pid_t *pid, int *moduleType);
int DmNormalConfirmCurrent(int flag, const char *alias, PG_SERVERS_NAMES *names, int *err);
int DmConnectInfo(const char *alias, int *state, int *err);
int PyxNmpLocalDefined(const char *alias, int *defined, int *err);
int PyxMonitorLogWirte(const char *text);
int ic_api_init(int mode);
void ic_api_term(void);
// Size of the device or file at path in KiB (rounded down).
int PyxGetDevSize(const char *path, unsigned long long *kib, int *err);

// ---------------------------------------------------------------- libvtqmdadmn
// *path is allocated (free it).
int MorlenGetVTQCoreConf(char **path, int *flag, int *err);
int MorlenGetNMPAliasFromMDNW(const char *monitor, char *alias, int *err);  // alias[1024]
int MorlenGetNMPAliasFromHDNW(const char *monitor, char *alias, int *err);  // alias[1024]
int MorlenGetShmTraceNmpOkStatusByAlias(const char *alias, int *status, int *err);
// buf NULL: *size = bytes of the record and its path, FALSE with
// MD_ERR_DRVCONF_SIZE. Else fills buf (at least *size bytes).
int MorlenGetDriverConf(void *buf, int *size, int *err);
int MorlenIsDriverExist(const char *name);
// Reads the first `size` bytes (at most sizeof(PG_CP_FLAG_INFO)) of the
// cluster partition cppath into info; FALSE with MD_ERR_CP_ACCESS when it
// cannot be opened or is shorter.
int MorlenGetFlagFromCP(const char *cppath, int size, PG_CP_FLAG_INFO *info, int *err);
// Logical sector size of the open cluster partition fd (bytes).
int MorlenGetSectorSize(int fd, int *sectorsize, int *err);
int MorlenSetShmPerfPid(pid_t pid, int *err);
// Statistics: initialise for "all" disks, start the sampling thread, block
// until perf_signal_handler was called (SIGUSR1) and the thread has ended.
int NmpPerfInitialize(const char *target, int *err);
int NmpPerfCreateThreads(int *err);
int NmpPerfWatchThread(void);  // MD_ERR_SUCCESS, or the thread's error
void perf_signal_handler(int sig);

#ifdef __cplusplus
}
#endif
