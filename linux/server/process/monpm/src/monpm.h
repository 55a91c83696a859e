// vtqmonpm, the process watchdog: records, results and operations.
//
// A cluster daemon starts `vtqmonpm [--<type>]` as its own child. The
// watchdog checks that its parent runs the daemon executable of <type>
// (/root/<type>/path), polls it once a second, and when it is gone writes an
// event, runs the error-log collector on a detached thread and carries out
// the configured recovery (/root/monpm/recover): none, restart (within the
// budget /root/monpm/retry), cluster stop (policy "cl"), server halt or
// reboot (policy "down"). SIGUSR1 ends it. See README.md in this folder.
#pragma once

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MONPM_TYPE_SIZE 32
#define MONPM_PATH_SIZE 1024
#define MONPM_OPT_PARAM_LEN 256
#define MONPM_ARGV_MAX 32

// Exit codes.
enum {
    MONPM_RET_SUCCESS = 0,
    MONPM_RET_FAIL_INIT = 1,
    MONPM_RET_FAIL_PARAM = 2,
    MONPM_RET_FAIL_TIMEOUT = 3,
    MONPM_RET_FAIL_UNKNOWN = 4,
};

// Event ids (module "monpm").
enum {
    MONPM_EVTID_FAIL_MON = 1,
    MONPM_EVTID_ACT_RESTART = 2,
    MONPM_EVTID_ACT_STOP_DAEMON = 3,
    MONPM_EVTID_FAIL_STOP_DAEMON = 4,
    MONPM_EVTID_ACT_HALT_SYSTEM = 5,
    MONPM_EVTID_FAIL_HALT_SYSTEM = 6,
    MONPM_EVTID_ACT_REBOOT_SYSTEM = 7,
    MONPM_EVTID_FAIL_REBOOT_SYSTEM = 8,
};

// Recovery actions (/root/monpm/recover).
enum {
    MONPM_ACT_NONE = 1,
    MONPM_ACT_RESTART = 2,
    MONPM_ACT_STOP_CLSDAEMON = 3,
    MONPM_ACT_OS_HALT = 4,
    MONPM_ACT_OS_REBOOT = 5,
};

#define MONPM_ELOG_PATTERN_LOG 1
#define MONPM_ELOG_PATTERN_MDMP 2
#define MONPM_DEF_LOGSZ 5000000
#define MONPM_DEF_ELOG_ROTATE 5
#define MONPM_DEF_ELOG_PATTERN 1
#define MONPM_DEF_RECOVER MONPM_ACT_RESTART
#define MONPM_DEF_RETRY 0
#define MONPM_TRUE (-1)
#define MONPM_FALSE 0

#define CS_RET_SUCCESS 0
#define CS_RET_FAIL_UNKOWN 6

typedef struct _MONPM_ELOG_INFO {
    char scr[MONPM_PATH_SIZE];  // collector, relative to the install directory
    char arc[MONPM_PATH_SIZE];  // archive folder, relative to the install directory
    int rotate;
    int pattern;
} MONPM_ELOG_INFO;

typedef struct _MONPM_MYPOLICY_INFO {
    char type[MONPM_TYPE_SIZE];  // the watchdog's own type word
    char path[MONPM_PATH_SIZE];  // read, not used further
    int loglevel;
    int logsize;
    MONPM_ELOG_INFO elog;
    int recover;
    int retry;
} MONPM_MYPOLICY_INFO;

typedef struct _MONPM_CPROCPOLICY_INFO {
    char type[MONPM_TYPE_SIZE];
    char path[MONPM_PATH_SIZE];
} MONPM_CPROCPOLICY_INFO;

typedef struct _MONPM_RECOVER_ITEMS {
    int action;
    int (*pfunc)(void);
} MONPM_RECOVER_ITEMS;

int monpm_main(int argc, char **argv);
int monpm_getopt(int argc, char **argv);
int monpm_getconfig(void);
int monpm_pcheck(pid_t pid, const char *path);
int monpm_create_process(const char *path, char *const argv[], pid_t *pid, int *stat);
int monpm_checkexec(pid_t pid);
int monpm_stop_cluster(void);
int monpm_os_halt(void);
int monpm_os_reboot(void);
void *monpm_elog_collect(void *arg);
int monpm_xml_getcprocpolicy(const char *name, MONPM_CPROCPOLICY_INFO *info);
int monpm_parse_param(const char *text, char **argv, int max, int *num);
int cs_itoasc(int num, int len, char *buf, void *loghandle);
// Offered to the watchdog's callers, not used on its own path:
// Waits until no process holds pid, probing once a second: 0, or
// MONPM_RET_FAIL_TIMEOUT (3) after `timeout` seconds when timeout > 0 (0 or
// less waits for ever). A zombie still counts as there.
int monpm_waitprocterm(pid_t pid, int timeout);
// Closes the calling process's descriptors that /proc/<pid>/fd lists (pid is
// meant to be the caller's own), but not those of directories or FIFOs, and
// not 0 to 2 unless flag is non-zero. Lines go to loghandle (may be NULL).
// CS_RET_SUCCESS, or CS_RET_FAIL_UNKOWN at the first failure of opendir,
// stat or close.
int cs_clspfd(pid_t pid, int flag, void *loghandle);

#ifdef __cplusplus
}
#endif
