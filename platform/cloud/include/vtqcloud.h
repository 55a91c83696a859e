// libvtqcloud: cloud calls of the cluster's programs. This build holds the
// object-storage heartbeat calls (vtqcloud_init_ex with
// VTQCLOUD_INIT_FLAG_OBJHB and vtqcloud_objhb_*) and the forced-stop calls
// (vtqcloud_init, vtqcloud_*_forcestop; described further below); later
// calls join them here.
//
// Object storage is a folder that every server of the cluster can reach
// (a shared file system; in the lab, one folder of the machine):
//
//   <folder>/objects/<resource>/<server>.heartbeat     heartbeat object of a server
//   <folder>/objects/<resource>/<server>.downnotify    its down-notification object
//   <folder>/switches/<server>.<command>               test switches (below)
//
// One object per server and kind; an object is replaced as a whole (written
// beside it and renamed over it), so a listing never sees half an object. The
// last-modified time reported for an object is its modification time in
// whole seconds (time_t); two writes of one object less than a second apart
// can therefore carry the same time, which is why the writing period has a
// floor of one second. <server> is this host's name cut at its first '.'.
//
// Settings of a resource, read from the loaded configuration when its handle
// is made (the caller has the configuration library started and loaded):
//
//   /root/heartbeat/objhb@<resource>/storage/folder    absolute path, required
//   /root/heartbeat/objhb@<resource>/storage/interval  ms between two listings
//                                                      and two writes (default
//                                                      5000, at least 1000)
//   /root/heartbeat/objhb@<resource>/storage/timeout   ms a command may take
//                                                      (default 10000, >= 1)
//
// The folders below <folder> are made when missing (mode 0700).
//
// Threads and the callback. Every handle owns a listing thread
// (vtqcloud_objhb_list_start .. _list_stop) and a writing thread
// (_put_start .. _put_stop). A listing pass reports every heartbeat and
// down-notification object of the resource (VTQCLOUD_OBJHB_INFOTYPE_HEARTBEAT
// / _DOWNNOTIFY with rscname, hostname and lastmodify; objects in name
// order), then the command's result (LIST_SUCCESS, or LIST_FAILURE /
// LIST_TIMEOUT with no object reported); a writing pass writes this server's
// heartbeat object and reports PUT_*. vtqcloud_objhb_put_downnotify and
// vtqcloud_objhb_delete_downnotify run on the caller's thread and report
// PUT_* / DELETE_* there before they return. Command results carry cmdname
// ("list", "put", "delete") and elapsedtime, the command's run time in ms.
// The strings of a record are valid only during the call. The callback is
// called by one thread of a handle at a time per kind (listing and writing
// may call it at the same time); its result is not looked at. Stopping a
// thread joins it: after _list_stop / _put_stop return, that thread makes no
// more calls, so a caller must not hold a lock the callback takes while it
// stops a thread.
//
// Commands and time-outs. A command whose run time reaches the time-out is
// reported as a time-out (also when it completed). Test switches make
// commands of one server misbehave while the programs run: the file
// <folder>/switches/<server>.<command> (command "list", "put" or "delete")
// holding
//   fail        the command fails at once (FAILURE)
//   timeout     the command waits the time-out, then reports TIMEOUT
//   slow <ms>   the command waits <ms> first, then runs (SUCCESS when it
//               stays below the time-out, else TIMEOUT)
// A missing or unreadable switch file, or any other text, means normal work.
// The switches are read before every command.
//
// Results: 0 success; VTQCLOUD_ERR_* otherwise. Names given to the library
// (resource names, this host's name) must be usable as one path component:
// 1 to 63 characters of letters, digits, '-', '_' and '.', not starting
// with '.'; others are refused.
#pragma once

#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VTQCLOUD_INIT_FLAG_OBJHB 4

enum {
    VTQCLOUD_SUCCESS = 0,
    VTQCLOUD_ERR_PARAM = 1,       // bad argument, NULL or unknown handle
    VTQCLOUD_ERR_NOT_INIT = 2,    // vtqcloud_init_ex with the flag not called
    VTQCLOUD_ERR_CONFIG = 3,      // a required setting missing or not usable
    VTQCLOUD_ERR_STORAGE = 4,     // the command failed
    VTQCLOUD_ERR_TIMEOUT = 5,     // the command timed out
    VTQCLOUD_ERR_THREAD = 6,      // a thread could not be started
    VTQCLOUD_ERR_STATE = 7,       // already running / handles still open
    VTQCLOUD_ERR_CONNECT = 8,     // the cloud service could not be reached
    VTQCLOUD_ERR_TLS = 9,         // TLS failed or the service's certificate was refused
    VTQCLOUD_ERR_REFUSED = 10,    // the service answered with an error status
    VTQCLOUD_ERR_ANSWER = 11,     // an answer that cannot be understood
    VTQCLOUD_ERR_NOT_CONFIRMED = 12,  // wait mode: the instance is not in the awaited state
    VTQCLOUD_ERR_NOMEM = 13,      // out of memory
};

typedef enum {
    VTQCLOUD_OBJHB_INFOTYPE_HEARTBEAT = 0,
    VTQCLOUD_OBJHB_INFOTYPE_DOWNNOTIFY = 1,
    VTQCLOUD_OBJHB_INFOTYPE_LIST_SUCCESS = 2,
    VTQCLOUD_OBJHB_INFOTYPE_LIST_FAILURE = 3,
    VTQCLOUD_OBJHB_INFOTYPE_LIST_TIMEOUT = 4,
    VTQCLOUD_OBJHB_INFOTYPE_PUT_SUCCESS = 5,
    VTQCLOUD_OBJHB_INFOTYPE_PUT_FAILURE = 6,
    VTQCLOUD_OBJHB_INFOTYPE_PUT_TIMEOUT = 7,
    VTQCLOUD_OBJHB_INFOTYPE_DELETE_SUCCESS = 8,
    VTQCLOUD_OBJHB_INFOTYPE_DELETE_FAILURE = 9,
    VTQCLOUD_OBJHB_INFOTYPE_DELETE_TIMEOUT = 10,
    // keeps the type as wide as an int: a later library may report more types
    VTQCLOUD_OBJHB_INFOTYPE_LIMIT_ = 0x7fffffff,
} VTQCLOUD_OBJHB_INFOTYPE;

typedef struct _VTQCLOUD_OBJHB_INFO {
    VTQCLOUD_OBJHB_INFOTYPE type;
    char *rscname;             // resource of the handle
    char *hostname;            // object types: server whose object was listed; else NULL
    char *cmdname;             // command results: "list", "put", "delete"; else NULL
    time_t lastmodify;         // object types: last-modified time of the object
    unsigned int elapsedtime;  // command results: run time in ms
} VTQCLOUD_OBJHB_INFO;

typedef int (*VTQCLOUD_OBJHB_CALLBACK)(VTQCLOUD_OBJHB_INFO *info);
typedef void *VTQCLOUD_OBJHB_HANDLE;

// Starts the library for the given uses (VTQCLOUD_INIT_FLAG_OBJHB). Calling
// it again adds flags. 0 or VTQCLOUD_ERR_PARAM (no known flag).
int vtqcloud_init_ex(int flags);
// Ends the library; VTQCLOUD_ERR_STATE while handles are still open.
int vtqcloud_term(void);

// A handle for one heartbeat resource; NULL on failure (library not started,
// bad name, missing settings, folders that cannot be made). `platform` is
// the resource's platform word, kept for the caller's information (this
// build has the one folder-backed storage). `arg` is the caller's, untouched.
VTQCLOUD_OBJHB_HANDLE vtqcloud_objhb_create_handle(const char *rscname, const char *platform,
                                                   VTQCLOUD_OBJHB_CALLBACK callback, void *arg);
// Stops the handle's threads (when running) and frees it.
int vtqcloud_objhb_remove_handle(VTQCLOUD_OBJHB_HANDLE handle);

// Starts the listing thread; first_now non-zero lists at once, 0 after one
// period. VTQCLOUD_ERR_STATE when it runs already.
int vtqcloud_objhb_list_start(VTQCLOUD_OBJHB_HANDLE handle, int first_now);
// 1 while the listing thread runs, 0 when not, -1 for a bad handle.
int vtqcloud_objhb_list_status(VTQCLOUD_OBJHB_HANDLE handle);
// Stops and joins the listing thread; 0 also when it did not run.
int vtqcloud_objhb_list_stop(VTQCLOUD_OBJHB_HANDLE handle);

// Starts the writing thread (first write at once); 0 also when it runs
// already (the start signal may come more than once).
int vtqcloud_objhb_put_start(VTQCLOUD_OBJHB_HANDLE handle);
int vtqcloud_objhb_put_status(VTQCLOUD_OBJHB_HANDLE handle);
int vtqcloud_objhb_put_stop(VTQCLOUD_OBJHB_HANDLE handle);

// Writes this server's down-notification object now: 0 written,
// VTQCLOUD_ERR_STORAGE / _TIMEOUT otherwise.
int vtqcloud_objhb_put_downnotify(VTQCLOUD_OBJHB_HANDLE handle);
// Removes this server's down-notification object; 0 also when there was none.
int vtqcloud_objhb_delete_downnotify(VTQCLOUD_OBJHB_HANDLE handle);

// ---------------------------------------------------------------------------
// Forced-stop calls.
//
// The cloud service. Behind these calls the library speaks HTTP or HTTPS to
// one cloud service whose address is a setting of the cluster configuration
// (read at every call from the loaded configuration):
//
//   /root/cluster/cloud/service/url      "http://host:port" or
//                                        "https://host:port" (a path prefix
//                                        may follow); required: without it
//                                        every call fails with ERR_CONFIG,
//                                        and no default address exists
//   /root/cluster/cloud/service/timeout  ms one request may take (default
//                                        10000, 1 to 600000)
//   /root/cluster/cloud/service/cafile   PEM CA file for https; empty or
//                                        absent: the system's trust store
//
// HTTPS verifies the certificate chain and the host name of the URL; there
// is no switch to skip that.
//
// Requests: POST <url>/<cloud>/<verb> with a JSON body, <cloud> "aws",
// "azure" or "oci", <verb> "describe" (the instance's state) or "action"
// (a power action). The body names the instance:
//   aws, oci  {"instance_id":..,"region":..}
//   azure     {"user_uri":..,"tenant_id":..,"cert_file":..,
//              "resource_group":..,"vm_name":..}  (the certificate file is
//             named, not read or sent)
// and an "action" request adds "action" ("stop", "forcestop", "reboot",
// "deallocate", "poweroff") and "dryrun" (true/false). A 2xx answer carries
// {"state":"<state>"}, the instance's state after the request: "pending",
// "running", "stopping", "stopped" or "deallocated". Any other status is
// ERR_REFUSED; a 2xx answer without a known state is ERR_ANSWER.
//
// The mode word (last argument) is a base by mode ORed with one action bit:
//   0x10000 monitor  describe the instance; success when the service knows
//                    it and reports a known state (any state)
//   0x20000 stop     send the action of the action bit:
//                      0x02 reboot, 0x04 forcestop (stop, forced),
//                      0x01 stop, 0x08 deallocate (stop and deallocate),
//                      0x10 poweroff (stop only, kept allocated)
//                    (the first bit set in that order wins); success when
//                    the service accepted it; no action bit: ERR_PARAM
//   0x40000 wait     describe the instance; success only when it reached
//                    the state the action leads to: "running" after a
//                    reboot (0x02), else "stopped" or "deallocated"
//                    (ERR_NOT_CONFIRMED while it has not)
// A word with no base or more than one base is ERR_PARAM.
//
// The two int arguments before the mode word:
//   dryrun    0 acts; 1 asks the service only to check that the action
//             would be allowed (stop mode; nothing changes); other: PARAM
//   attempts  how many times one call sends its request when the service
//             cannot be reached or answers 5xx (1 to 10); all of them end
//             within attempts x the time-out setting
// The forced-stop command passes 0 and 1: act, one attempt.
//
// Results: 0 success; VTQCLOUD_ERR_NOT_INIT before vtqcloud_init;
// VTQCLOUD_ERR_PARAM for a NULL or empty id (an empty region is allowed and
// sent empty), a text longer than its field (AWS instance id and every
// region: 31 characters; OCI instance id: 255; the Azure fields: their
// array sizes less one), a bad mode word; ERR_CONFIG,
// ERR_CONNECT, ERR_TLS, ERR_TIMEOUT, ERR_REFUSED, ERR_ANSWER,
// ERR_NOT_CONFIRMED as above. The calls may run on several threads.

// Azure virtual machine: the fields are NUL-terminated texts.
typedef struct _VTQCLOUD_AZURE_INFO {
    char user_uri[2048];
    char tenant_id[64];
    char cert_file[1024];
    char rsc_grp[128];
    char vm_name[128];
} VTQCLOUD_AZURE_INFO;

#define VTQCLOUD_MODE_MONITOR 0x10000
#define VTQCLOUD_MODE_STOP 0x20000
#define VTQCLOUD_MODE_WAIT 0x40000
#define VTQCLOUD_ACTION_STOP 0x01
#define VTQCLOUD_ACTION_REBOOT 0x02
#define VTQCLOUD_ACTION_FORCESTOP 0x04
#define VTQCLOUD_ACTION_DEALLOCATE 0x08
#define VTQCLOUD_ACTION_POWEROFF 0x10

// Starts the library for the calls that need no flags (the forced-stop
// calls). 0 started. Does not read the service settings (every call does).
// Calling it when started already is 0; vtqcloud_term ends it.
int vtqcloud_init(void);

int vtqcloud_aws_forcestop(const char *insid, const char *region, int dryrun, int attempts, int mode);
int vtqcloud_azure_forcestop(const VTQCLOUD_AZURE_INFO *info, int dryrun, int attempts, int mode);
int vtqcloud_oci_forcestop(const char *insid, const char *region, int dryrun, int attempts, int mode);

// ---------------------------------------------------------------------------
// Statistics, publish and information calls (vtqperfc, vtqpubsub,
// vtqcollectcloudinfo). They speak to the same configured cloud service as
// the forced-stop calls (settings above), after vtqcloud_init, and may run on
// several threads. Requests (POST, JSON body, answers 2xx unless said):
//
//   <url>/aws/put-metric-data  {"namespace":..,"metric":..,"unit":..,
//                               "entries":[<entry text>, ...]}
//   <url>/aws/publish          {"topic_arn":..,"message":..,"region":..}
//   <url>/platform/describe    {}  answers {"platform":"aws"|"azure"|"gcp"|
//                               "oci"|"unknown"}
//   <url>/platform/collect     {"pftype":<n>,"timeout":<seconds>}  answers
//                               {"files":[{"name":..,"content":..}, ...]}
//
// Results: 0 success; VTQCLOUD_ERR_* as above (ERR_PARAM for NULL or
// unusable arguments, ERR_CONFIG without the service address, ERR_CONNECT,
// ERR_TLS, ERR_TIMEOUT, ERR_REFUSED, ERR_ANSWER), with these exceptions:
// - vtqcloud_aws_put_metric_data answers VTQCLOUD_METRICS_REJECTED (2) when
//   the service refused the batch itself (a 4xx answer: an entry it does not
//   take, too many entries, throttling); 5xx answers and transport failures
//   keep their own codes. Before vtqcloud_init it answers ERR_STATE (7), not
//   ERR_NOT_INIT, whose value 2 it gives the refused batch.
// - vtqcloud_get_pftype answers a VTQCLOUD_PFTYPE_* value.

#define VTQCLOUD_METRICS_REJECTED 2

// Platform types (vtqcloud_get_pftype).
#define VTQCLOUD_PFTYPE_UNKNOWN 0
#define VTQCLOUD_PFTYPE_AWS 1
#define VTQCLOUD_PFTYPE_AZURE 2
#define VTQCLOUD_PFTYPE_GCP 3
#define VTQCLOUD_PFTYPE_OCI 4

// One monitor of a metrics run (vtqperfc).
typedef struct _PERFC_METRICS_MONINFO {
    char type[32];
    char name[32];
    long responsetime;
    char responsedate[32];  // YYYY/MM/DDThh:mm:ss
    int result;             // 0 send, 1 skip
} PERFC_METRICS_MONINFO;

// What a metrics run sends; the library reads namespace, metricsname and
// unit (the entry texts carry the rest).
typedef struct _PERFC_METRICS_INFO {
    char namespace_[256];   // metric namespace ("namespace" is a C++ word)
    char metricsname[256];
    char unit[32];          // "Milliseconds"
    char utcoffset[8];      // e.g. "+0900"
    char instanceid[32];
    char clustername[32];
    char *servername;
    int monnum;
    PERFC_METRICS_MONINFO *moninfo;
} PERFC_METRICS_INFO;

// Sends one batch of 1 to 20 metric entry texts (each at most 1023
// characters) under info's namespace. 0 accepted; VTQCLOUD_METRICS_REJECTED
// when the service refused the batch; other non-zero values as above.
int vtqcloud_aws_put_metric_data(const PERFC_METRICS_INFO *info, char **entries, int count);
// Publishes `message` (at most 1023 characters, sent unchanged) to the topic
// `arn` in `region` (NULL or "" is sent empty: the service's default).
int vtqcloud_aws_publish_topic(const char *arn, const char *message, const char *region);
// Asks the service on which platform this server runs and keeps the answer
// for vtqcloud_get_pftype. 0 when the service answered.
int vtqcloud_update_info(void);
// The platform type of the last successful vtqcloud_update_info;
// VTQCLOUD_PFTYPE_UNKNOWN before one, or when the service does not know it.
int vtqcloud_get_pftype(void);
// Has the service collect the platform's information (within `timeout`
// seconds, the request's own deadline; 1 to 3600) and writes the files it
// answers into the folder `path` (an existing folder, absolute). Each file is
// written beside its final name and renamed over it, so it is replaced
// whole; a name is one path component of letters, digits, '-', '_' and '.'
// (not starting with '.'), and neither the folder's last component nor the
// file is followed when it is a symbolic link (O_NOFOLLOW); an answer naming
// another file is ERR_ANSWER and nothing of it is written.
int vtqcloud_collect_cloud_info(int pftype, const char *path, int timeout);

#ifdef __cplusplus
}
#endif
