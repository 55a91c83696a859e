// Log bridge daemon vtqdbridge: start-up and take-down, the state machine
// and the talk between the servers' bridges, the user-log watch and
// recording, the collect thread, the bridge-script runner and the transfer
// client wrappers. Every function answers an AW_ERR_* value unless said
// otherwise. The context is gContext (aw_common.h).
//
// Locks: g_m (aw_thread.h) guards the state word, rectime and leaderpri. A
// state change (aw_set_state) is one step for every reader of those under
// g_m; state changes are serialised among themselves by a lock of their own,
// and the collect thread is stopped and joined while g_m is NOT held (the
// collect thread takes g_m itself, and its talk to its own bridge is served
// on another thread that takes g_m), then g_m is taken again for the change.
// The event ring is guarded by the event thread handle's mutex; the script
// table by the collect thread handle's mutex.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "aw_common.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- states, events ------------------------------------------------------------
typedef enum {
    AW_STATE_INITIALIZING = 0,
    AW_STATE_MONITORING = 1,
    AW_STATE_RECORDING = 2,
    AW_STATE_COLLECTING_AND_MON = 3,
    AW_STATE_COLLECTING_AND_REC = 4,
    AW_STATE_NUM = 5
} AW_STATE;

typedef enum {
    AW_EVENT_NOP = 0,
    AW_EVENT_ERRMESSAGE = 1,
    AW_EVENT_MSGTIMEOUT = 2,
    AW_EVENT_REGCOMPLETE = 3,
    AW_EVENT_NUM = 4
} AW_EVENT;

typedef int AW_STATE_MAP;
// [event][state]: the state the cluster is told to take, -1 nothing.
extern const AW_STATE_MAP state_map[AW_EVENT_NUM][AW_STATE_NUM];

// ---- talk records (wire: 32-bit integers, big-endian; srvpri is sent in the
// sender's own byte order and read by no one) ----------------------------------
typedef enum {
    AW_TALKCTL_SET_STATE = 0,
    AW_TALKCTL_GET_STATE = 1,
    AW_TALKCTL_GET_LOCALTIME = 2,
    AW_TALKCTL_CHECK_SRVLOG = 3,
    AW_TALKCTL_GET_LEADER = 4,
    AW_TALKCTL_GET_MSGTO_REMAIN = 5,
    AW_TALKCTL_NUM = 6
} AW_TALKCTL;

typedef struct {
    int32_t code;
    int32_t srvpri;
} AW_TALKDAT;
typedef struct {
    AW_TALKDAT cmn;
    int32_t state;
} _AW_TALKDAT_SET_STATE_IN;
typedef struct {
    int32_t state;
} AW_TALKDAT_GET_STATE_OUT;
typedef struct {
    char datestr[24];
} AW_TALKDAT_GET_LOCALTIME_OUT;
typedef struct {
    int32_t result;
} AW_TALKDAT_CHECK_SRVLOG_OUT;
typedef struct {
    int32_t leaderpri;
} AW_TALKDAT_GET_LEADER_OUT;
typedef struct {
    uint32_t remain;
} AW_TALKDAT_GET_MSGTO_REMAIN_OUT;

typedef struct {
    int idatasize;  // least request size
    int odatasize;  // reply size
} AW_TALK_PARAM;
extern const AW_TALK_PARAM aw_talk_params[AW_TALKCTL_NUM];

typedef struct {
    char (*srvnames)[AW_NAME_SIZE];
    int srvnum;
    void *idata;
    int idatasize;
    void *odatalist;  // one reply slot per server; NULL when the reply size is 0
    int odatasize;    // all slots together
    int *resultlist;  // srvnum results
    int resultsize;   // bytes of resultlist
} AW_APICL_ALLSRV_DATA;

typedef int (*PRCCTLCALLBACK)(void *idata, int idatasize, void **odata, int *odatasize);
typedef struct {
    int idatasize;
    PRCCTLCALLBACK callback;
} AW_API_CALLBACK;
#define AW_API_CALLBACK_NUM 12
extern const AW_API_CALLBACK aw_api_callbacks[AW_API_CALLBACK_NUM];

// Server list of API request 11.
typedef struct {
    char name[256];
    char comment[256];
    int priority;
    char reserve[16];
    char type[32];
} VTQ_NAME;
typedef struct {
    uint32_t num;  // native byte order
    VTQ_NAME names[1];
} RC_DAT_ENUM_SRV_OUT;

// ---- frame ---------------------------------------------------------------------------
int awl_checkmonp(void);
int aw_init(void);
int awl_waitusr1(void);
int aw_term(void);
int aw_check_dummyconf(void);
int aw_get_inspath(char *buffer, int *size);
int aw_get_srvnum(int *count);
int aw_get_srvnames(char (*slots)[AW_NAME_SIZE], int size);
char *aw_find_selfname(char (*slots)[AW_NAME_SIZE], int count);
int aw_get_nodepri(const char *name);
int aw_get_clusterid(char *buffer, int size);
int aw_get_userid(char *buffer, int size);
int aw_get_msgtimeout(int *seconds);
int aw_get_reginfo(AW_REGFILE_INFO *reginfo);

// ---- state machine ------------------------------------------------------------------
int aw_set_state(int state);
int aw_get_state(int *state);
int aw_get_state_and_rectime(int *state, uint64_t *rectime);
int aw_set_rectime(uint64_t ms);
int aw_get_rectime(uint64_t *ms);
int aw_update_rectime(void);
int aw_get_msgto_remain(uint64_t *ms);
int aw_set_leaderpri(int priority);
int aw_get_leaderpri(int *priority);
int aw_push_event(int event);
int aw_push_event_nolock(int event);
void *aw_event_thread(void *arg);
int aw_event_action(int event);
int aw_sync_state(void);
int aw_allsrv_get_msgto_remain(void);
int aw_open_state_file(void);
int aw_close_state_file(void);
int aw_flush_state_file(void);
int aw_create_recdir(void);
int aw_remove_recdir(void);
int aw_rename_recdir_to_collectdir(void);
int aw_remove_collectdir(void);
int aw_create_mergedir(void);
// The merged state of a bridge's answer (rows) into the states so far.
int aw_merge_state(int merged, int answer);

// ---- talk ----------------------------------------------------------------------------
int aw_alloc_apicl_allsrv(int code, AW_APICL_ALLSRV_DATA *data);
void aw_hton_talk_idata(int code, void *request);
void aw_ntoh_talk_idata(int code, void *request);
void aw_hton_talk_odata(int code, void *reply);
void aw_ntoh_talk_odata(int code, void *reply);
int aw_exec_apicl_allsrv(AW_APICL_ALLSRV_DATA *data);
void aw_free_apicl_allsrv(AW_APICL_ALLSRV_DATA *data);
int aw_apisv_init(void);
int aw_apisv_term(void);
int aw_api_callback(int code, void *idata, int idatasize, void **odata, int *odatasize);
int aw_talk(void *idata, int idatasize, void **odata, int *odatasize);
int aw_api_enum_srv(void *idata, int idatasize, void **odata, int *odatasize);

// ---- user-log watch ------------------------------------------------------------------
int aw_open_userlog(void);
int awl_open_userlog(void);
int awl_seek_end_userlog(void);
int aw_close_userlog(void);
int awl_add_watch_userlog(void);
void *aw_watch_thread(void *arg);
int awl_check_file_notify(const char *buffer, int length);
int awl_userlog_added(void);
int awl_userlog_modified(void);
int awl_elog_added(const char *name);
int aw_check_userlog_line(const char *line);
int aw_check_error_message(const char *line, int state);
int aw_record_message(const char *line);

// ---- collection ----------------------------------------------------------------------
enum {
    AW_COLLECT_STEP_SELFSRVLOG = 0,
    AW_COLLECT_STEP_LEADERCHECK,
    AW_COLLECT_STEP_SRVLOGCHECK,
    AW_COLLECT_STEP_TRNCLCONNECT,
    AW_COLLECT_STEP_GETSIZESTART,
    AW_COLLECT_STEP_GETSIZECHECK,
    AW_COLLECT_STEP_COLLECTSTART,
    AW_COLLECT_STEP_COLLECTCHECK,
    AW_COLLECT_STEP_MERGEDIR,
    AW_COLLECT_STEP_EXPANDSTART,
    AW_COLLECT_STEP_EXPANDCHECK,
    AW_COLLECT_STEP_USERLOGMERGE,
    AW_COLLECT_STEP_MASKSRVLOGS,
    AW_COLLECT_STEP_COMPRESSSTART,
    AW_COLLECT_STEP_COMPRESSCHECK,
    AW_COLLECT_STEP_REGISTER,
    AW_COLLECT_STEP_COMPLETE
};

typedef enum { AWL_SCRIPT_STATE_INITIAL = 0, AWL_SCRIPT_STATE_RUNNING = 1, AWL_SCRIPT_STATE_FINISHED = 2 } AWL_SCRIPT_STATE;
typedef struct {
    pid_t pid;
    AWL_SCRIPT_STATE state;
    int exitcode;
} AWL_SCRIPT_DATA;
typedef struct {
    AWL_SCRIPT_DATA srvlog_script;
    AWL_SCRIPT_DATA expand_script;
    AWL_SCRIPT_DATA compress_script;
} _AWL_SCRIPT_HANDLE;

void *aw_collect_thread(void *arg);
int aw_check_leader(void);
int aw_check_srvlog(void);
int aw_trncl_init(void);
int aw_trncl_term(void);
int aw_trncl_connect(void);
int aw_trncl_disconnect(void);
int aw_trncl_cancel(void);
int aw_start_getsize_srvlogs(void);
int aw_start_collect_srvlogs(void);
int aw_check_trncl_progress(void);
int aw_register_regfile(void);
int aw_notify_cloudagent(const char *path);
// The bridge script <install>/bin/vtqdbridge_script.sh with the option
// "srvlog", "expand-srvlogs" or "compress-regfile". It runs in a process
// group of its own, so that aw_kill_script ends the script and every process
// it started.
int aw_start_script(const char *option);
int aw_check_script(const char *option);
int aw_kill_script(void);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(sizeof(AW_TALKDAT) == 8);
static_assert(sizeof(_AW_TALKDAT_SET_STATE_IN) == 12);
static_assert(offsetof(_AW_TALKDAT_SET_STATE_IN, state) == 8);
static_assert(sizeof(AW_TALKDAT_GET_LOCALTIME_OUT) == 24);
static_assert(sizeof(VTQ_NAME) == 564);
static_assert(offsetof(RC_DAT_ENUM_SRV_OUT, names) == 4);
#endif
