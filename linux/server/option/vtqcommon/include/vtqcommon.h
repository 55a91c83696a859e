// One-shot agent frame: the common code of the application monitor agents
// that run once per check (<agent> --monitor -n <monitor>). The frame starts
// the configuration library and the agent log (vtqagentlog.h), checks the
// command line and the user, reads the install path, loads the agent's
// policy and the cluster configuration, calls the agent's ReadConfig and
// SetEnv hooks, and at the end writes the status text gshmbuf as the
// monitor's description in the resource table. The exit code is the result.
//
// An agent supplies main, its check, and the two hooks:
//   int ReadConfig(void)  0; 103 when the monitor is not configured (the frame
//                         then empties gmonname and answers 190); any other
//                         value is answered unchanged
//   int SetEnv(void)      0, or a value the frame answers unchanged
// main: InitFunc(word, argc, argv); SetProgressShmrm(3); check;
// SetProgressShmrm(4); on success gshmbuf = "Success. "; FrameExit(result).
//
// SIGTERM: the handler only records the signal (gsignalflag) and wakes the
// frame's waits through a pipe. Every wait of the frame (ResWait,
// ReceiveData, ConnectWait, ToolProc reads, the alert pause) and InitFunc
// between its steps look at it and then run the end on the main flow:
// the log line "accept SIGTERM signal(15)", the text
// "Accept SIGTERM signal (15). ", the agent's cleanup (gsigcleanup, for
// example ending a running tool), ExitFunc, exit 189. Later SIGTERMs are
// ignored. SIGUSR1 and SIGPIPE are ignored.
//
// Replies from servers are read with bounds: ReceiveData takes at most
// VTQ_REPLY_MAX bytes for one reply and ends the whole reply within
// gwaittime seconds (each piece waits only what is left of that time).
#pragma once

#include <stddef.h>
#include <signal.h>
#include <sys/socket.h>

#include "base64.h"
#include "vtqagentlog.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum _cmdflag {
    CMDFLAG_MON = 0,
    CMDFLAG_CRTTBL = 1,
    CMDFLAG_DELTBL = 2,
    CMDFLAG_COLLECT = 3,
} _cmdflag;

typedef enum _LOADLIB_FLAG {
    FLAG_LOAD_LIBRARY = 0,
    FLAG_NOT_LOAD_LIBRARY = 1,
} _LOADLIB_FLAG;

// Results.
#define VTQ_RET_SUCCESS 0
#define VTQ_RET_CONNECT 5      // connection to the server failed
#define VTQ_RET_ANSWER 9       // the server answered wrongly, or closed without an answer
#define VTQ_RET_PARAM 103      // invalid command line
#define VTQ_RET_FUNC 104       // a system call failed
#define VTQ_RET_AUTH 106       // authentication refused
#define VTQ_RET_INSTPATH 112   // the application's install path cannot be used
#define VTQ_RET_INTERNAL 189   // select failed; SIGTERM
#define VTQ_RET_INIT 190       // start-up or configuration failure
#define VTQ_RET_TIMEOUT 200    // no reply within gwaittime seconds

#define VTQ_REPLY_MAX 65536    // longest reply ReceiveData takes

// Status texts (each ends with one blank).
#define MSG_INVALID_PARAM "Invalid parameter. "
#define MSG_INTERNAL_ERROR "Internal error. (status=%d) "
#define MSG_GET_CONFIG_ERROR "Get config information error. [ret=%d] "
#define MSG_NOT_SUPERUSER "User was not superuser. "
#define MSG_TIMEOUT "Detected timeout error. "
#define MSG_FUNC_EXCEPTION "Detected function exception. [%s, ret=%d] "
#define MSG_SIGTERM "Accept SIGTERM signal (%d). "
#define MSG_SUCCESS "Success. "
#define MSG_CONNECT_FAILED "Failed to connect to %s server. [ret=%d] "
#define MSG_DETECTED_ERROR "Detected error in %s. "
#define MSG_AUTH_ERROR "Detected authority error. "
#define MSG_NO_INSTPATH "Can not found install path. (install path=%s) "

#define SHMBUF_SIZE 128

extern char gmonname[32];
extern char gvtqmodtype[32];
extern char gshmbuf[SHMBUF_SIZE];
extern char ginstallpath[1024];
extern char glibpath[1024];
extern char glogdir[1024];
extern char gmonpid[64];
extern int gcommandflag;
extern int gwaittime;
extern const char *gendmark;
extern volatile sig_atomic_t gsignalflag;
extern int gxmlinitflag;
extern int gloadlibflag;
extern void *gplib;
// Run by the SIGTERM end before ExitFunc (NULL: nothing).
extern void (*gsigcleanup)(void);

// Hooks the agent defines.
int ReadConfig(void);
int SetEnv(void);

int InitFunc(const char *module, int argc, char **argv);
int ExitFunc(void);
// Runs the SIGTERM end when one is pending, then ExitFunc, and exits with
// result (does not return).
void FrameExit(int result) __attribute__((noreturn));

int CheckArg(int argc, char **argv);
int IsvalidRscname(const char *name);
int CheckUser(void);
int GetInstallPath(void);
int GetCfgValue(const char *pattern, int type, void *value, int *size);
int GetParamUser(const char *type, const char *monitor, char *user, int usersize, char *password, int passwordsize);
// After a password was read from the cluster configuration: a warning in the
// trace log when group or others can read that file (or another user owns
// it). The agent goes on.
void WarnOpenConfig(void);
int GetParamLibpath(const char *type, const char *monitor);
int IsMonExist(const char *type, const char *monitor);
int WriteShmrm(void);
int SetProgressShmrm(int progress);
int SetSignal(void);
int ResWait(int sock);
int ReceiveData(int sock, char **buf, int *size);
int IsOldError(const char *type, const char *monitor, const char *message);
int DelTempFile(const char *type, const char *monitor);
int InitLib(void);
int TermLib(void);

// Sets gshmbuf from a format (bounded to 128 bytes with its NUL).
void SetShmbuf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// ---- our own additions, used by the agents --------------------------------
// Read end of the SIGTERM wake-up pipe (-1 before SetSignal).
int SigtermFd(void);
// Runs the SIGTERM end when a SIGTERM was recorded; returns otherwise.
void CheckSigterm(void);
// Monotonic milliseconds.
long long NowMs(void);
// ReceiveData with the end of the whole reply given as a NowMs() time.
int ReceiveDataUntil(int sock, char **buf, int *size, long long deadline_ms);
// ResWait up to a NowMs() time: 0 readable, 200 time-out, 189 poll failure.
int ResWaitUntil(int sock, long long deadline_ms);
// Connects a blocking socket without a time limit of its own; a SIGTERM
// ends the wait. 0, or -1 with errno.
int ConnectWait(int sock, const struct sockaddr *addr, unsigned int addrlen);

#ifdef __cplusplus
}
#endif
