// The forced-stop command vtqforcestop: its settings record, the modes, and
// the calls of its modules (forcestop: frame and method settings;
// forcestop_cmn: start-up and shut-down; forcestop_cmd: the script runner).
#pragma once

#include <sys/types.h>
#include <time.h>

#include "tracersc.h"
#include "vtqcloud.h"

#ifdef __cplusplus
extern "C" {
#endif

// Modes; each has the mode word the scripts receive as their argument.
enum {
    FORCESTOP_MODE_MONITOR = 0,
    FORCESTOP_MODE_STOP = 1,
    FORCESTOP_MODE_WAIT = 2,
};
#define FORCESTOP_MODEWORD_MONITOR "monitor"
#define FORCESTOP_MODEWORD_STOP "stop"
#define FORCESTOP_MODEWORD_WAIT "check-stop"

// Exit codes of the command.
enum {
    FORCESTOP_RET_SUCCESS = 0,
    FORCESTOP_RET_TELEMDIR = 1,
    FORCESTOP_RET_SETTINGS = 2,
    FORCESTOP_RET_ENVBLOCK = 5,
    FORCESTOP_RET_OPTION = 7,
    FORCESTOP_RET_RUNNING = 8,
    FORCESTOP_RET_MONITOR = 11,
    FORCESTOP_RET_TIMEOUT = 12,
    FORCESTOP_RET_CLOUD = 22,
    FORCESTOP_RET_REDFISH = 23,
    FORCESTOP_RET_STARTUP = 99,
};

// Events of the module "forcestop" (the type's name is spelt so).
typedef enum {
    FORCESTOP_MSG_REQUEST = 1,
    FORCESTOP_MSG_COMPLETE = 2,
    FORCESTOP_MSG_FORCESTOP_RUNNING = 3,
    FORCESTOP_MSG_FAIL_REQUEST = 4,
    FORCESTOP_MSG_STOP_CHECK_RUNNING = 5,
    FORCESTOP_MSG_FAIL_STOP = 6,
} FOCESTOP_EVENT_ID;
#define FORCESTOP_EVENT_LEVEL 0x8000

typedef struct {
    char scriptpath[1024];
    char actopt[32];
    int scheme;  // 0 script, 1 Redfish
    char ip[82];
    char user[256];
    char password[257];
} FORCESTOP_BMC_INFO;

typedef struct {
    char method[32];  // "vcli" or "restapi"
    char scriptpath[1024];
    char actopt[32];
    char host[256];
    char user[256];
    char password[257];
    char cmdpath[1024];
    char vmname[81];
    char datacenter[81];
    int ignorecert;
} FORCESTOP_VCENTER_INFO;

typedef struct {
    int mode;  // cloud mode word
    char insid[32];
    char region[32];
    int force;
} FORCESTOP_AWS_INFO;

typedef struct {
    int mode;
    VTQCLOUD_AZURE_INFO az_info;
} FORCESTOP_AZURE_INFO;

typedef struct {
    int mode;
    char insid[256];
    char region[32];
} FORCESTOP_OCI_INFO;

typedef struct {
    char scriptpath[1024];
} FORCESTOP_CUSTOM_INFO;

// The settings of one run: zeroed at start, filled by the readers, copied
// whole into each callee. Passwords are plain text here: the record lives
// for one run only and is wiped at its end.
typedef struct {
    char modeopt[32];
    char type[32];
    char action[32];
    char telemlogrscname[32];
    char telemlogdir[1024];
    int timeout;
    FORCESTOP_BMC_INFO bmc;
    FORCESTOP_VCENTER_INFO vcenter;
    FORCESTOP_AWS_INFO aws;
    FORCESTOP_AZURE_INFO azure;
    FORCESTOP_OCI_INFO oci;
    FORCESTOP_CUSTOM_INFO custom;
} FORCESTOP_INFO, *PFORCESTOP_INFO;

// ---------------------------------------------------------------- forcestop_cmn
typedef struct {
    const char *type;
    const char *xmlpath_loglevel;
    const char *xmlpath_logsize;
} FORCESTOPCMN_OPT;

int forcestopcmn_init(FORCESTOPCMN_OPT const *opt);  // 0, 2 not root, 99
void forcestopcmn_term(void);
int forcestopcmn_xml_init(void);
void forcestopcmn_xml_term(void);
void forcestopcmn_log_init(void);
void forcestopcmn_log_term(void);
int forcestopcmn_shmnm_attach(void);
int forcestopcmn_shmnm_detach(void);
const char *forcestopcmn_get_installpath(void);

// ---------------------------------------------------------------- forcestop_cmd
// Fork retry settings (set from the configuration before any script runs).
extern int forcestop_nomem_retry;
extern int forcestop_nomem_interval;
void forcestop_set_nomem(int retry, int interval_ms);

// Lines of a script's standard error kept for the log: the first and the
// last this many; the lines between are counted and dropped.
#define FORCESTOP_ERRLINES_KEEP 64
// Seconds the standard error is still read after the script ended.
#define FORCESTOP_ERR_GRACE_MS 2000

int forcestop_exec_cmd(const char *args, int mode, const char *target, const char *envs);
void forcestop_exec_log(int fd, int level);
int forcestop_exec_check_proc_run(int mode, const char *target, pid_t *pid);
int forcestop_exec_check_proc(pid_t pid, time_t starttime);
time_t get_proc_start_time(pid_t index);

// ---------------------------------------------------------------- settings
// Set by forcestop_get_defprop: the standard-error lines after a failed
// stop or wait are written unless it is 0 (1 until read).
extern int forcestop_ecap_use;
int forcestop_get_defprop(PFORCESTOP_INFO pinfo);
int get_prop_forcestop(int mode, const char *srvname, const char *hostname, PFORCESTOP_INFO pinfo);
int forcestop_get_prop_bmc(int mode, const char *srvname, PFORCESTOP_INFO pinfo);
int forcestop_get_prop_vcenter(int mode, const char *srvname, const char *hostname, PFORCESTOP_INFO pinfo);
int forcestop_get_prop_aws(int mode, const char *srvname, PFORCESTOP_INFO pinfo);
int forcestop_get_prop_azure(int mode, const char *srvname, PFORCESTOP_INFO pinfo);
int forcestop_get_prop_oci(int mode, const char *srvname, PFORCESTOP_INFO pinfo);
int forcestop_get_prop_custom(int mode, PFORCESTOP_INFO pinfo);
int forcestop_get_prop_timeout(int mode, PFORCESTOP_INFO pinfo);
int forcestop_get_cloud_mode(int mode, const char *action, int forceflg, int *cldmode);
int convert_redfish_request(const char *action, char *request, int size);
int forcestop_exec_redfish(int mode, PFORCESTOP_INFO pinfo);
// The scripts' environment block (a double-NUL list); freed (and wiped, it
// holds the passwords) with forcestop_free_envblk.
int forcestop_alloc_envblk_fsttype(PFORCESTOP_INFO info, char **newenv);
void forcestop_free_envblk(char *envs);
int forcestop_telem_set_filepath(int mode, PFORCESTOP_INFO pinfo);

#ifdef __cplusplus
}
#endif

// Trace helpers of the command (the module log of tracersc.h).
#define FST_TRACE(level, ...) trace((level), __FILE__, __LINE__, __func__, __VA_ARGS__)
