// vtqrstd: the REST back end. Declarations shared by its source files:
// the settings record, exit and result codes, the request-code table, the
// request and reply records, and the operations of the frame (start-up,
// front end, loopback protocol, JSON answers).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "clsinfo.h"

#ifdef __cplusplus
#include <atomic>
extern "C" {
#endif

// ---- settings (rstd_in) ------------------------------------------------------
typedef struct _VTQRSTD_INFO {
    char myname[256];
    char edition[16];
    char version[16];
    int loglevel;
    int logsize;
    uint16_t usedflg;
    uint16_t http_port;
    uint16_t rstd_port;
    int method;
    int authretry;
    int authrefusetime;
    int authto;
    int authinterval;
    int httpretry;
    int httpinterval;
    char crtfile[1024];
    char keyfile[1024];
    char instpath[1024];
    char jsloglevel[1024];
    int sockmode;
    int srvmaxnum;
    int grpmaxnum;
    int rscmaxnum;
    int monmaxnum;
    uint32_t maxratio;
    uint32_t maxtime;
    int rwtststo;
    int backupto;
    int logopeuse;
    char logopepath[1024];
    int logopesize;
    char logopename[256];
    int logoperotate;
} VTQRSTD_INFO;

// Exit codes of the daemon.
enum {
    RSTD_EXIT_SUCCESS = 0,
    RSTD_EXIT_LOAD_XML = 1,
    RSTD_EXIT_READ_CONF = 2,
    RSTD_EXIT_LISTEN_SOCK = 3,
    RSTD_EXIT_EXEC_HTTP = 4,
    RSTD_EXIT_ERROR_TREM = 5,
    RSTD_EXIT_ERROR_ACCEPT_SOCK = 6,
};

// Result codes of every step and the "code" of every JSON reply.
enum {
    RSTD_ERROR_SUCCESS = 0,
    RSTD_ERROR_XML = 1,
    RSTD_ERROR_READ_PROP = 2,
    RSTD_ERROR_ALLOC = 3,
    RSTD_ERROR_TRACE_OPEN = 4,
    RSTD_ERROR_NOT_INITIALIZE = 5,
    RSTD_ERROR_SOCK = 6,
    RSTD_ERROR_SOCK_SELECT_TO = 7,
    RSTD_ERROR_HTTP_EXEC = 8,
    RSTD_ERROR_PROC_MON = 9,
    RSTD_ERROR_HTTP_EXITED = 10,
    RSTD_ERROR_GET_PROCLIST = 11,
    RSTD_ERROR_RCV_DATA = 12,
    RSTD_ERROR_SND_DATA = 13,
    RSTD_ERROR_SOCK_DISCONN = 14,
    RSTD_ERROR_RCV_DATA_OVER = 15,
    RSTD_ERROR_SND_DATA_LACK = 16,
    RSTD_ERROR_BAD_REQUEST = 17,
    RSTD_ERROR_THREAD_ATTRINIT = 18,
    RSTD_ERROR_THREAD_SETATTR = 19,
    RSTD_ERROR_THREAD_CREATE = 20,
    RSTD_ERROR_THREAD_JOIN = 21,
    RSTD_ERROR_API_INIT = 22,
    RSTD_ERROR_API_CONNECT = 23,
    RSTD_ERROR_API_EXEC = 24,
    RSTD_ERROR_MK_JSON = 25,
    RSTD_ERROR_PARAM = 26,
    RSTD_ERROR_SHMRM_GET_CURSRV = 27,
    RSTD_ERROR_BUSY = 28,
    RSTD_ERROR_NOT_EXIST_GRP = 29,
    RSTD_ERROR_NOT_EXIST_RSC = 30,
    RSTD_ERROR_ILLEGAL_DATA = 31,
    RSTD_ERROR_HTTP_MON_SKIP = 32,
    RSTD_ERROR_PROC = 33,
    RSTD_ERROR_TIMEOUT = 34,
    RSTD_ERROR_NOTCREATEDCLUSTER = 35,
};

// Request codes of the loopback protocol.
typedef enum _RSTAPI_REQCODE {
    REQ_RSTAPI_PID_GET = 1000,
    REQ_RSTAPI_CLS_GET_STS = 1001,
    REQ_RSTAPI_CLS_ACT_START = 1002,
    REQ_RSTAPI_CLS_ACT_STOP = 1003,
    REQ_RSTAPI_CLS_ACT_REBOOT = 1004,
    REQ_RSTAPI_CLS_ACT_SHUTDOWN = 1005,
    REQ_RSTAPI_CLS_ACT_SUSPEND = 1006,
    REQ_RSTAPI_CLS_ACT_RESUME = 1007,
    REQ_RSTAPI_CLS_GET_RATIO = 1008,
    REQ_RSTAPI_CLS_ACT_RATIO_SET = 1009,
    REQ_RSTAPI_CLS_ACT_RATIO_RESET = 1010,
    REQ_RSTAPI_SVR_GET_STS = 1101,
    REQ_RSTAPI_SVR_GET_ENUM = 1102,
    REQ_RSTAPI_SVR_ACT_START = 1103,
    REQ_RSTAPI_SVR_ACT_STOP = 1104,
    REQ_RSTAPI_SVR_ACT_REBOOT = 1105,
    REQ_RSTAPI_SVR_ACT_SHUTDOWN = 1106,
    REQ_RSTAPI_SVR_ACT_DFSTART = 1107,
    REQ_RSTAPI_SVR_ACT_DFSTOP = 1108,
    REQ_RSTAPI_GRP_GET_STS = 1201,
    REQ_RSTAPI_GRP_GET_ENUM = 1202,
    REQ_RSTAPI_GRP_ACT_START = 1203,
    REQ_RSTAPI_GRP_ACT_STOP = 1204,
    REQ_RSTAPI_GRP_ACT_MOVE = 1205,
    REQ_RSTAPI_GRP_GET_RSCENUM = 1206,
    REQ_RSTAPI_RES_GET_STS = 1301,
    REQ_RSTAPI_RES_GET_ENUM = 1302,
    REQ_RSTAPI_RES_ACT_START = 1303,
    REQ_RSTAPI_RES_ACT_STOP = 1304,
    REQ_RSTAPI_MON_GET_STS = 1401,
    REQ_RSTAPI_MON_GET_ENUM = 1402,
    REQ_RSTAPI_MON_ACT_SUSPEND = 1403,
    REQ_RSTAPI_MON_ACT_RESUME = 1404,
    REQ_RSTAPI_MON_ACT_DFSTART = 1405,
    REQ_RSTAPI_MON_ACT_DFSTOP = 1406,
    REQ_RSTAPI_SC_ACT_EXEC = 1501,
    REQ_RSTAPI_MD_GET_RWTSTS = 1601,
    REQ_RSTAPI_HD_GET_RWTSTS = 1701,
    REQ_RSTAPI_MD_ACT_BACKUP = 3001,
    REQ_RSTAPI_MD_ACT_RESTORE = 3002,
    REQ_RSTAPI_MD_GET_BACKUP = 3003,
    REQ_RSTAPI_MD_GET_RESTORE = 3004,
    REQ_RSTAPI_MTRC_GET_GRP_UPTIME = 5001,
    REQ_RSTAPI_MTRC_GET_CF_LASTAPPLIED = 5101,
} RSTAPI_REQCODE;

// Request record handed to a worker (which owns it from a successful start).
typedef struct _VTQRSTD_API_IN {
    int32_t reqcode;
    char name[256];
} VTQRSTD_API_IN;

// Reply of one request.
typedef struct _VTQRSTD_API_OUT {
    int32_t retcode;
    char *json_str;
} VTQRSTD_API_OUT;

// Loopback request header.
#define RSTD_HEADER_SIZE 24
#define RSTD_HEADER_MAGIC "RSTAPIID"
#define RSTD_DATA_MAX 255
// A connection's first header must be in within this many seconds of its
// accept, a later request's header and data within this many seconds of its
// first byte; a peer that stalls is dropped.
#define RSTD_REQUEST_DEADLINE_SEC 5

// ---- rstd (main, signals, shutdown) -------------------------------------------
int rstd_stop_requested(void);  // 1 once SIGUSR1 or SIGUSR2 has arrived
void usr1_recv(int sig);
void usr2_recv(int sig);
int rstd_term(void);

// ---- rstd_in (configuration, settings) ------------------------------------------
int rstd_load_xml(void);
int rstd_unload_xml(void);
int rstd_readconf(void);
VTQRSTD_INFO *rstd_getinfo(void);

// ---- rstd_util ------------------------------------------------------------------
int rstd_get_hostname(char *name);
int rstd_chk_digit(const char *str, int *value);
// A name from a request that is passed on to a command as one argument (the
// script, target and log folder of 1501, the disk resource of 1601 and 1701):
// 0 when it may be, RSTD_ERROR_BAD_REQUEST when it is empty, holds "/", "..",
// a control character (below 0x20, or 0x7f), or begins with "-" (it would
// name a path outside the command's own folders, or be read as an option).
int rstd_chk_cmd_name(const char *name);
void rstd_make_errstr(int code, char *text);  // at most 63 characters + NUL

// A request header as read from the wire; rstd_parse_header checks the
// fields in wire order and tells which check failed.
typedef struct _RSTD_HEADER {
    char head_id[9];
    char req_code[5];
    char res_type[3];
    char data_size[11];
    int code;
    int type;
    int size;
} RSTD_HEADER;
enum {
    RSTD_HDR_OK = 0,
    RSTD_HDR_BAD_MAGIC = 1,
    RSTD_HDR_BAD_DIGIT = 2,  // a field is not all digits (or over 2147483647)
    RSTD_HDR_BAD_SIZE = 3,   // data length above RSTD_DATA_MAX
};
int rstd_parse_header(const char *buf, RSTD_HEADER *hdr);
// The data of a pid report: a non-empty run of digits, 1..2147483647.
// 0 and *pid set, or RSTD_ERROR_ILLEGAL_DATA.
int rstd_parse_pid(const char *data, size_t len, int *pid);

// ---- rstd_sock (listener, connections, requests) ---------------------------------
int rstd_create_lstnsocket(void);
int rstd_remake_ipv4_lstnsocket(void);
int rstd_conn_accept(void);
int rstd_recv_request(void);
void rstd_analyze_header(VTQRSTD_API_OUT *out);
int rstd_recv_data(int sock, char *buf, int size);
int rstd_send_response(int sock, VTQRSTD_API_OUT *out);
void rstd_close_sock(void);

extern int _lstnsock;
extern int _finet;
extern int _workersock;
extern int _res_send_flg;
extern int _head_invalid_flg;
extern int _http_pid;
extern int _fix_pid_flg;

// Workers of the request kinds; a worker that is not part of the program
// yet is NULL, and its requests are answered as unsupported (17).
typedef void *(*rstd_worker_fn)(void *);
typedef struct _RSTD_WORKERS {
    rstd_worker_fn get_clsinfo;   // queries of the cluster map and metrics
    rstd_worker_fn get_cmdinfo;   // backup/restore status queries
    rstd_worker_fn ope_cls;       // cluster operations (detached)
    rstd_worker_fn ope_cmd;       // backup/restore (detached)
    rstd_worker_fn ope_cls_exec;  // script and disk-status commands
} RSTD_WORKERS;
extern RSTD_WORKERS rstd_workers;

// How a request code is served.
typedef enum _RSTD_REQKIND {
    RSTD_REQ_UNSUPPORTED = 0,
    RSTD_REQ_QUERY_CLS,
    RSTD_REQ_QUERY_CMD,
    RSTD_REQ_OPE_CLS,
    RSTD_REQ_OPE_CMD,
    RSTD_REQ_EXEC,
} RSTD_REQKIND;
RSTD_REQKIND rstd_reqkind(int code);

// Busy flag of the operation worker.
int rstd_get_ope_cls_thread_sts(void);

// Peer checks (rstd_peer): the owner uid and socket inode of the process at
// the other end of a loopback TCP connection; whether a process holds a
// socket inode. 0 / -1.
int rstd_peer_lookup(int sock, uid_t *uid, unsigned long *inode);
// The same through one way only (RSTD_PEER_BY_ANY: netlink, then /proc).
enum { RSTD_PEER_BY_ANY = 0, RSTD_PEER_BY_NETLINK = 1, RSTD_PEER_BY_PROC = 2 };
int rstd_peer_lookup_by(int sock, int way, uid_t *uid, unsigned long *inode);
int rstd_pid_holds_socket(int pid, unsigned long inode);

// ---- rstd_http (front end) --------------------------------------------------------
int rstd_http_health_chk(void);
int rstd_exec_http_server(void);
int rstd_http_server_monitor(void);
int rstd_http_server_term(void);  // SIGTERM to the front end (shutdown)
void rstd_http_set_skip(int skip);

// ---- JSON answers -------------------------------------------------------------------
char *rstd_mk_json_str(int req, int rtn_code, void *pclsmap, int s_flg, const char *s_name);
char *rstd_mk_json_str_grp(int req, int rtn_code, const void *pmtrc_uptime_info, int mtrc_num);
char *rstd_mk_json_str_config(int req, int rtn_code, const char *pmtrc_config);
char *rstd_mk_json_str_md(int req, int rtn_code, const char *rsc_name, int err_flg);
char *rstd_mk_json_str_cmdinfo(int req, int rtn_code);
int rstd_get_err_json_flg(void);

// ---- set-ups of the later modules ---------------------------------------------------
int rstd_api_init(void);
void rstd_api_term(void);
int rstd_cmdinfo_init(void);
void rstd_cmdinfo_term(void);

// ---- cluster operations (rstd_ope) -------------------------------------------------
// The operation worker: takes a malloc'd VTQRSTD_API_IN (and frees it), runs
// one cluster operation, traces its outcome and lowers the busy flag; it
// builds no answer.
void *rstd_ope_cls_thread(void *pdata);
// The check before a cluster operation is accepted: 0 = start the worker,
// else the result to answer with (see rstd_ope.h).
int rstd_ope_cls_check(const VTQRSTD_API_IN *in);
// The dispatcher calls this check (when set) for the cluster-operation codes
// after the busy test and before it starts the worker.
typedef int (*rstd_check_fn)(const VTQRSTD_API_IN *);
extern rstd_check_fn rstd_ope_cls_accept_check;

// ---- cluster-map settings (stat): clsinfo.h --------------------------------------

// ---- command runners and backup/restore status (cmd) -------------------------------
// States of the backup/restore status record.
typedef enum _CMDINFO_STS {
    CMDINFO_STS_UNKNOWN = 0,
    CMDINFO_STS_READY = 1,
    CMDINFO_STS_STARTED = 2,
    CMDINFO_STS_RUNNING = 3,
    CMDINFO_STS_EXITED = 4,
    CMDINFO_STS_TIMEOUT = 5,
    CMDINFO_STS_ERROR = 6,
    CMDINFO_STS_INVALID = 7,
    CMDINFO_STS_SIZE = 8,
} CMDINFO_STS;
#define RSTD_CMDINFO_MSG_SIZE 1024
// Status words of the backup/restore answer, by state.
extern const char *const cmdinfo_sts_msg[CMDINFO_STS_SIZE];
// A backup or restore still running this many seconds after SIGTERM at its
// time limit is killed; either way it is reaped before the busy flag drops.
#define RSTD_CMD_TERM_GRACE_SEC 5
// Seconds the backup/restore runner still reads output after the command
// ended (a process it left in the background may hold the pipe).
#define RSTD_CMD_DRAIN_SEC 2

// Workers: scripts and disk status (1501, 1601, 1701; joined), backup and
// restore (3001, 3002; detached), their status queries (3003, 3004; joined).
void *rstd_ope_cls_exec_thread(void *pdata);
void *rstd_ope_cmd_thread(void *pdata);
void *rstd_get_cmdinfo_thread(void *pdata);
// Runs cmdopt (cmdpath looked up on PATH, standard streams on /dev/null) and
// waits for it: 0 with *exitcode set; 33 when it cannot be started or ends
// by a signal; 34 when it still runs timeout + 10 s after the start, and it
// is then killed with SIGKILL and reaped. wait is 1 in every use.
int rstd_exec_cmd(const char *cmdpath, char *const cmdopt[], int wait, int timeout, int *exitcode);
// Runs cmd_argv (argv[0] the program's path) for a backup or restore with
// its standard output and error read while it runs, and records the outcome
// in the status record (RUNNING, then EXITED with the exit code and the last
// non-empty output line, TIMEOUT or ERROR).
void rstd_exe_cmd_with_info(char *const cmd_argv[], int timeout, int reqcode);
// The disk wait-status word of a status command's exit code (16 bytes do).
void rstd_make_mirror_rwtsts(int sts, char *stsstr);
// The status record (every accessor does nothing while it is not set up).
void rstd_clr_cmdinfo_status(void);
int rstd_cmdinfo_ready(void);  // 1 while the record is set up
void rstd_set_cmdinfo_status(int reqcode, int status, int exit_code, const char *buf);
// Called on a backup/restore worker's thread right after it raised the busy
// flag: the final state it sets then drops the flag in the same locked step.
void rstd_cmdinfo_hold_busy(void);
// End of such a worker: drops the flag if no final state did.
void rstd_cmdinfo_release_busy(void);
void rstd_get_cmdinfo_status(int *p_reqcode, int *p_status, int *p_exit_code, char *buf, int size_of_buf);
void rstd_clr_cmdinfo_status_after_get(void);
// Resets the record only while it still holds `shown`, a final state that
// an answer showed: a state reached after the answer was made stays.
void rstd_clr_cmdinfo_status_after_show(int shown);
int rstd_chk_cmdinfo_request(int req, int rtn_code);
// rstd_mk_json_str_cmdinfo that also tells which state it showed (-1: none).
char *rstd_mk_json_str_cmdinfo_shown(int req, int rtn_code, int *pshown);

#ifdef __cplusplus
}
#include <string>
#include <vector>
// The data of a script request (1501), "script,target,timeout,logdir" (a run
// of commas is one separator): 0 with the four fields and the timeout, or
// RSTD_ERROR_BAD_REQUEST (fewer fields, a name that must not reach a
// command) or the result of rstd_chk_digit for the timeout.
int rstd_script_fields(const char *data, std::vector<std::string> *fields, int *timeout);
// A listening TCP socket of this network namespace (rstd_peer).
struct RSTD_LISTENER {
    int family;      // AF_INET or AF_INET6
    char addr[46];   // its local address as text
    uid_t uid;       // the socket's owner
    unsigned long inode;
};
// Every listening socket on `port` (any local address, IPv4 and IPv6), from
// /proc/net/tcp and tcp6: 0, or -1 when neither table can be read.
int rstd_port_listeners(int port, std::vector<RSTD_LISTENER> *out);
// A process that holds the socket (the first found in /proc, those of
// `uid`, the socket's owner, first; this process only when no other holds
// it); 0 when none is found (gone, or in a pid namespace this one cannot
// see). It reads every descriptor of every process: seconds on a machine
// with thousands of them, so callers keep what it found.
int rstd_socket_holder(unsigned long inode, uid_t uid);
// 1 when pid is root or one of its descendants (by the parents in /proc).
int rstd_pid_in_tree(int pid, int root);
// Busy flag: raised by the dispatcher before an operation worker starts,
// lowered by the worker when it ends.
extern std::atomic<int> api_ope_run_flg;
// 1 while a cluster operation worker runs (raised by the dispatcher before it
// starts, lowered by the worker when it ends); a stop leaves what it uses.
extern std::atomic<int> api_ope_cls_flg;
#endif

