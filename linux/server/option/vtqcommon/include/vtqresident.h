// Resident agent frame: the common code of the resident database monitor
// agents (vtq_sqlserverw, vtq_odbcw). It is a variant of the one-shot frame
// (vtqcommon.h) with the same names, built as the library vtqresident; an
// agent links either vtqcommon or vtqresident, never both. What differs:
//
// - InitFunc answers 0 or 190 (a refused command line too). For
//   "--monitor" with way/start 1 it attaches the resource and common tables
//   for the life of the process (inherited by the monitor process it forks)
//   and opens the performance log of the module word. A start-up failure
//   after the attachment writes result 190 and the status text at once.
// - ExitFunc is the end of the calling process (once): the monitor process
//   ends the performance log and detaches; the first process of a resident
//   monitor leaves the trace log open for its child.
// - SIGTERM and SIGUSR1 only set gsigterm_flg and the status text (the first
//   of the two signals is handled, later ones ignored); the agent's loops
//   poll the flag.
// - The result is written by the agent while it runs (WriteShmrmRes):
//   0 gives "Success. ", 200 "Detected timeout error. ", 100..189 are
//   written as 190.
// - InitLib loads the ODBC driver manager at glibpath with dlopen and
//   resolves the agent's DllFunc table.
// - LogTrace without an open trace log writes nothing and answers 189;
//   its lines reach the detail log only once the check thread runs
//   (gmut_start 1). LogTraceEvent writes the module's event 171 (four
//   values), 181, 182, 183.
// - Last-error file <install>/log/vtq_<type>.<monitor>.err: one line
//   "<last alerted error>|<second field>" ("0" for a new file).
// - ResWait and ReceiveData (and their ...Until forms) are the one-shot
//   frame's, with its bounds, texts and results, except that a failed
//   receive or buffer growth (or a call without a buffer) answers 190
//   instead of 104. A stop signal does not cut a wait short: the agent's
//   loop sees gsigterm_flg once the wait ended within its own time
//   (gwaittime). ConnectWait, CheckSigterm and FrameExit belong to the
//   one-shot frame only.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include "vtqcommon.h"
#include "vtqlog.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CMDFLAG_CHECKPOINT 4

typedef struct _DATABASE_MON_CFG {
    int iwaittime;
    int monmethod;
    int docreatedrop;   // monitor level
    int port;
    int rate;
    int timeout;        // seconds of one check (times the ratio)
    int delaywarn;      // percent of the time-out
    int interval;       // seconds between checks
    int waystart;       // 1 resident, 0 single run, -1 not read
    int reconfirmation;
    int infocollect;
    int infocollect_time;
    int gennum;
    int errinfotiming;
    int priority;
    int ignoretimeout;
    int ignoreuse;
    int notreconfirm_set;
    int notreconfirm_use;
    char strdbname[256];
    char strusrname[256];
    char strpasswd[256];
    char strauthority[256];
    char strtable[256];
    char strcharset[256];
    char strsrccode[256];
    char strdstcode[256];
    char stroraclehome[1024];
    char stripaddress[81];
    char strinstance[1024];
    char strengine[256];
    char strdbservername[256];
    char strhostname[256];
    char strappname[256];
    char strignoreerrorcode[513];
    char strserverinst[256];
    char strodbcdriver[256];
    char strdatasource[256];
} DATABASE_MON_CFG, _DATABASE_MON_CFG;

typedef struct _DLLFUNC {
    void **func;     // the function-pointer variable to fill
    char name[256];  // exported symbol; "" ends the table
} DLLFUNC, _DLLFUNC;

// Provided by the agent (the ODBC layer): the rows InitLib resolves.
extern DLLFUNC DllFunc[];

extern DATABASE_MON_CFG gconfig;
extern volatile int gmonstatus;
extern int gratio;
extern volatile sig_atomic_t gsigterm_flg;
extern int gshmattachflg;
extern pid_t gparentpid;
extern void *ghPerfLog;
extern LOG_PERF_INFO gPerfInfo;
extern pthread_mutex_t gmut_log;
extern volatile int gmut_start;

#define VTQ_RET_WARN_MIN 100
#define VTQ_RET_WARN_MAX 189
#define MSG_CANNOT_OPEN_LIBRARY "Can not open library. (path=%s, msg=%s)"
#define MSG_SIGUSR1 "Accept SIGUSR1 signal (%d). "

int WriteShmrmRes(void);
int notice_rm(int result);
int set_monret(int result);
int set_descript(const char *text);
int get_descript(char *buf);  // 128 bytes
int set_monpid(const char *type);
int set_err_cnt(int count);
int get_err_cnt(int *count);
int GetRatio(int *ratio);
double get_time(void);
void PrcKill(const char *name, pid_t pid);
int dba_pidw(pid_t pid);
int check_pid(const char *name, pid_t pid);
const char *GetMsg(int result);
int LogPerformInit(const char *module);
int LogPerformStart(void);
int LogPerformEnd(const char *monitor, int result);
int LogPerformTerm(void);
int checkStatus(int result);  // 0 success, 1 warning, 2 failure
int memlog_count(LogQueue *queue);

// Kept with the frame, called by no agent of this system:
// Traces the settings record (gconfig), one line per setting at level 8;
// never the password. 0.
int write_cfg_info(void);
// Error-information folders <install>/work/rm/<monitor>/errinfo.cur (newest)
// and errinfo.1 .. errinfo.<gennum - 1>: work/rm and the monitor's folder
// are made (0755) when missing; each generation moves up one, the oldest
// kept one (gennum - 1) is emptied and removed (errinfo.cur only emptied
// when gennum is 1), and a fresh errinfo.cur is made. Its path goes to
// eidirpath (DBA_EIDIR_SIZE bytes). 0, or 189 at the first failure (a path
// that would not fit eidirpath included); with gennum 0 or less no
// errinfo.cur is made and the answer is 189. A monitor name that is empty,
// ".", ".." or holds '/' is refused (189).
#define DBA_EIDIR_SIZE 1024
int dba_rotate(const char *monitor, char *eidirpath);
// Removes everything inside `dir` (sub-folders emptied and removed; links
// are removed, never followed). 0, or 189 (dir missing or no folder, or an
// entry that cannot be removed).
int dba_emptydir(const char *dir);

// LogTrace at level 0x8000: event eid of the module with its values
// (171: monitor name, time-out ms (unsigned 64-bit), elapsed ms (unsigned
// 64-bit), percentage (int); 181 and 183: two strings; 182: one string).
// Another id writes nothing and answers 0; no trace log answers 189.
int LogTraceEvent(const char *file, int line, const char *func, int eid, ...);

// Sleeps up to `seconds` in steps of one second, or less when the stop flag
// is set; answers 1 when it was set.
int SleepUnlessStopped(int seconds);

// pthread_create for every thread of the monitor process but its main
// thread: the new thread has SIGTERM and SIGUSR1 blocked (and so has every
// thread it starts), so both stop signals are taken by the main thread only,
// one after the other, and the first one handled is the one that counts.
// Answers pthread_create's result.
int CreateThreadWithoutStopSignals(pthread_t *thread, const pthread_attr_t *attr, void *(*fn)(void *), void *arg);

#ifdef __cplusplus
}
#endif
