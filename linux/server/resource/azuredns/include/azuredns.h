// Azure DNS resource settings and the runner of the Azure command-line tool
// (library azurednscfg: modules azurednsconfig and azurecli). Linked by the
// resource agent vtqazuredns and, for the settings reader only, by the
// monitor agent vtqazurednsw. Traces through the resource trace module.
//
// Contract:
// - Every call given a NULL record answers 1.
// - azuredns_xml_get_config: 0; 1 NULL record; 2 a setting not read; 99 no
//   host name. Reads the twelve settings of info->rscname (policy
//   "azuredns"); `ip` is the value of the local server (host name cut at its
//   first dot).
// - select_azure_cli: 0 and the table chosen; 43 when cli_path does not
//   exist or its last component is not exactly "az" (table cleared).
// - The tool runs from an argument vector, never through a shell: every
//   sub-command of the table is split into its words and each configured
//   value is one argument whatever it holds. cli_make_cmdline builds the
//   text shown in the log ("<cli_path> <sub-command>"); cli_make_argv the
//   vector that is run. A text that does not fit (a sub-command over 4095
//   characters, a line over size - 2) is refused with 1, never cut.
// - cli_execute runs argv[0] with HOME=<home> added to the environment, in a
//   process group of its own, and reads standard output and standard error
//   while it runs, logging each line ("msg:%s", at level 4 and 2). With an
//   output buffer, whole lines are kept while they fit in size - 1 bytes;
//   the first line that does not fit ends the keeping. At `timeout` seconds
//   (at once for 0 or less) the group is killed and reaped: 41. The child
//   ended by a signal: 99; could not be started (pipe, fork): 99. A program
//   that cannot be executed counts as an exit status of 127. Otherwise 0
//   and *exitcode its exit status; with an error-code buffer and a non-zero
//   status, the buffer gets the first "ERROR: (<code>)" code of standard
//   error, or "Internal error" when there is none.
// - cli_execute_azure_cli: 0; 1; 41; 42 non-zero exit status; 99.
// - cli_login runs the certificate login, then the -p form; cli_retry_execute
//   and cli_getDNSServer try retry + 1 times, 100 ms apart.
// One thread; at most one tool child at a time.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define AZUREDNS_TYPE "azuredns"
#define AZUREDNS_NAME_SIZE 32
#define AZUREDNS_PATH_SIZE 1024
#define AZUREDNS_ERRCODE_SIZE 64
#define AZUREDNS_DNSSERVERS_SIZE 2048
#define AZUREDNS_DNSSERVERS_FILE "dnsServers.txt"
#define AZUREDNS_HOME_DIR "work/azuredns"
#define AZUREDNS_INTERNAL_ERROR "Internal error"

// Results.
#define AZUREDNS_RET_SUCCESS 0
#define AZUREDNS_RET_PARAM 1
#define AZUREDNS_RET_CONFIG 2
#define AZUREDNS_RET_TIMEOUT 41
#define AZUREDNS_RET_CLIFAIL 42
#define AZUREDNS_RET_NOCLI 43
#define AZUREDNS_RET_INTERNAL 99

typedef struct _AZUREDNS_INFO {
    char rscname[32];
    char grpname[32];
    char azureHomePath[1024];
    char recordSet[254];
    char dnsZone[254];
    char ipAddress[46];
    unsigned int ttl;
    char resourceGroup[181];
    char userUri[2084];
    char tenantId[37];
    char certFile[1024];
    char cli_path[1024];
    unsigned int deleteRecordSet;
    unsigned int cliTimeOut;
    unsigned int retry;
    unsigned int denyUpdateAzErrCode;
    char azErrCodeStr[64];
    const char *const *cli_option;
} AZUREDNS_INFO;

typedef enum _AZURE_CLI_CMD_TYPE {
    CLI_CMD_LOGIN_1 = 0,
    CLI_CMD_LOGIN_2 = 1,
    CLI_CMD_GET_DNS_SERVER = 2,
    CLI_CMD_DELETE_RECORD = 3,
    CLI_CMD_CREATE_RECORD = 4,
    CLI_CMD_ADD_RECORD = 5,
    CLI_CMD_LOGOUT = 6,
    CLI_CMD_NUM = 7,
} AZURE_CLI_CMD_TYPE;

int azuredns_xml_get_config(AZUREDNS_INFO *info);

int select_azure_cli(AZUREDNS_INFO *info);
int cli_make_cmdline(unsigned cmdtype, AZUREDNS_INFO *info, char *cmdline, int size);
int cli_execute_azure_cli(int cmdtype, AZUREDNS_INFO *info, char *stdoutStr, size_t stdoutStrSize);
// argv: NULL-terminated; argv[0] the program's path.
int cli_execute(const char *const *argv, const char *home, int timeout, int *exitcode, char *stdoutStr,
                size_t stdoutStrSize, char *azErrCodeStr);
int cli_extractErrorCode(const char *stderrStr, char *azErrCodeStr);
int cli_login(AZUREDNS_INFO *info);
int cli_logout(AZUREDNS_INFO *info);
int cli_deleteRecord(AZUREDNS_INFO *info);
int cli_getDNSServer(AZUREDNS_INFO *info, char *dnsServers, int dnsServersSize);
int cli_retry_execute(AZUREDNS_INFO *info, int cmdtype);

#ifdef __cplusplus
}

#include <string>
#include <vector>

// The argument vector of one sub-command (argv[0] is cli_path): 0, or 1 for
// a NULL record, no table, a type outside 0..6 or a value too long.
int cli_make_argv(unsigned cmdtype, const AZUREDNS_INFO *info, std::vector<std::string> *argv);
#endif
