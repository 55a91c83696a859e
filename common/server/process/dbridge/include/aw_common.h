// Log bridge: results, the process-wide context, the platform data, the
// trace log and the small utilities every bridge module calls.
//
// Results: every bridge function answers an AW_ERR_* value (0 success); the
// daemon also exits with one. Utilities log each failure once, at level 1,
// through the bridge's trace log (nothing is written while no log is open),
// and change nothing they were not asked to change.
//
// Threads: gContext is written during start-up and take-down; the fields a
// running thread changes are guarded as their modules say (the global mutex
// of aw_thread.h, or one thread alone).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    AW_ERR_SUCCESS = 0,
    AW_ERR_INVALIDARG = 1,
    AW_ERR_WAITEVENT = 2,
    AW_ERR_XMLINIT = 3,
    AW_ERR_LOADPOL = 4,
    AW_ERR_LOADCONF = 5,
    AW_ERR_GETVALUE = 6,
    AW_ERR_MONPCHILD = 7,
    AW_ERR_DUMMYCONF = 8,
    AW_ERR_APICL = 9,
    AW_ERR_APIINIT = 10,
    AW_ERR_APITERM = 11,
    AW_ERR_CREATEEVENT = 12,
    AW_ERR_ALLOC = 13,
    AW_ERR_NOTFOUND = 14,
    AW_ERR_NOTENOUGHBUF = 15,
    AW_ERR_AGAIN = 16,
    AW_ERR_OTHER = 999,
};

// Sizes of the context's fixed fields.
#define AW_PATH_SIZE 1024
#define AW_NAME_SIZE 256
#define AW_CLUSTERID_SIZE 37

// Time-string formats of aw_get_timestr.
#define AW_TIMESTR_FMTID0 0  // "%04d%02d%02d%02d%02d%02d" (14 characters)
#define AW_TIMESTR_FMTID1 1  // "%04d/%02d/%02d %02d:%02d:%02d.%03d" (23 characters)

typedef enum { AW_REGTYPE_NONE = 0, AW_REGTYPE_CLOUDAGENT = 1, AW_REGTYPE_LOCAL = 2 } AW_REGTYPE;

typedef struct {
    char path[AW_PATH_SIZE];  // /root/dbridge/registration/location
    AW_REGTYPE type;
} AW_REGFILE_INFO;

// Reading position in the user log (the watch thread).
typedef struct {
    int fd;     // -1 while not open
    off_t pos;  // just after the last complete line examined
} AWL_USERLOG_DATA;

// The mapped state file (the state machine).
typedef struct {
    int fd;
    int *pmap;
} AWL_STATE_FILE;

// Descriptors of this platform; every descriptor is -1 while unset.
typedef struct {
    int stop_efd;  // eventfd written by the stop callback (close-on-exec, non-blocking)
    int inotify_fd;
    int logdir_wd;
    int userlog_wd;
    AWL_USERLOG_DATA userlog_data;
    AWL_STATE_FILE state_file;
} AWL_CONTEXT_DATA;

struct _AW_THREAD_T;
struct _AW_MASK_DATA;
struct _AW_MERGESRC_DATA;
struct _AW_MERGEDST_DATA;

// Event ring of the state machine: 16 slots, empty when head equals tail,
// full when (tail + 1) % 16 equals head. Guarded by the event thread
// handle's mutex.
#define AW_EVENT_QUEUE_SIZE 16
typedef struct {
    int events[AW_EVENT_QUEUE_SIZE];
    int head;  // next to take
    int tail;  // next free
} AW_EVENT_VECQUE;

// Process-wide context, one instance, zero at process start. Fields of the
// modules still to come (the event ring, the transfer client) are added by
// those modules.
typedef struct {
    void *loghandle;  // the trace log; NULL while none is open
    struct _AW_THREAD_T *event_thread_handle;
    struct _AW_THREAD_T *watch_thread_handle;
    struct _AW_THREAD_T *collect_thread_handle;
    void *script_handle;
    AWL_CONTEXT_DATA *internal_data;
    char inspath[AW_PATH_SIZE];     // install directory
    char (*srvnames)[AW_NAME_SIZE];  // srvnum slots, index = the server's priority
    char *selfname;                  // this server's slot
    char userid[AW_NAME_SIZE];
    char clusterid[AW_CLUSTERID_SIZE];
    char mergedir[AW_PATH_SIZE];  // the current merge directory; empty when none
    int srvnum;
    int masknum;     // mask types held in maskdata
    int srvmasktype; // the mask type that holds the server names
    int selfpri;
    int leaderpri;   // -1 until the first talk to all servers
    int msgtimeout;  // recording time-out, seconds
    uint64_t rectime;
    int *state_map;
    void *ptrnode;
    void *ptrcon;
    struct _AW_MERGEDST_DATA *mergedst;
    struct _AW_MERGESRC_DATA *mergesrc_head;     // srvnum sources, server-index order
    struct _AW_MERGESRC_DATA **mergesrc_sorted;  // srvnum slots, ascending by time
    AW_REGFILE_INFO reginfo;
    struct _AW_MASK_DATA *maskdata;  // masknum types
    // state machine
    AW_EVENT_VECQUE event_queue;
} AW_CONTEXT;

extern AW_CONTEXT gContext;

// ---- trace log -------------------------------------------------------------
// aw_loginit: opens the trace log unless one is open, with the level and size
// of /root/dbridge/log/level and /root/dbridge/log/size (4 and 1000000 when
// they cannot be read, as before the configuration is loaded).
int aw_loginit(void);
// aw_loginit_wrap: log_init ("dbridge", &gContext.loghandle, level, size,
// NULL) unless a log is open. aw_logterm: closes it and clears the handle.
int aw_loginit_wrap(int level, int size);
void aw_logterm(void);
// Does nothing while no log is open; otherwise hands the format (always a
// literal of the bridge) and its arguments to log_vwrite, which cuts the text
// at 4095 bytes. errno is left unchanged.
void aw_logwrite(int level, const char *file, int line, const char *func, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
#define AW_LOG(level, ...) aw_logwrite((level), __FILE__, __LINE__, __func__, __VA_ARGS__)
#define AW_LOG_ERR 0x01
#define AW_LOG_WARN 0x02
#define AW_LOG_INFO 0x04
#define AW_LOG_DETAIL 0x08
#define AW_LOG_TRACE 0x10
#define AW_LOG_FINE 0x20

// ---- platform data ----------------------------------------------------------
// Allocates and zeroes the platform data, makes stop_efd, sets every other
// descriptor to -1 and stores it in gContext.internal_data. 13 when memory is
// short, 999 when the eventfd cannot be made.
int aw_alloc_internal_data(void);
// Closes stop_efd, frees the record, clears the field. 0 also when none.
int aw_free_internal_data(void);

// ---- utilities ---------------------------------------------------------------
// Writes base, then "/" and each further part up to the NULL that ends the
// list. 1 for a NULL output, size <= 0 or a NULL base; 999 when the result
// with its NUL does not fit size bytes (out then holds "").
int aw_join_path(char *out, int size, const char *base, ...) __attribute__((sentinel));
// path + ".tar.gz": 999 for a bad argument or when it does not fit.
int aw_join_archive_extension(char *out, int size, const char *path);
// path unchanged: 1 for a bad argument, 999 when it does not fit.
int aw_join_text_extension(char *out, int size, const char *path);
// <install>/work/dbridge/rec, <install>/work/dbridge/collect,
// <install>/work/dbridge/rec/userlog.txt: results as aw_join_path.
int aw_create_recdir_path(char *out, int size);
int aw_create_collectdir_path(char *out, int size);
int aw_create_recfile_path(char *out, int size);
// <install>/work/dbridge/collect/<userid>_<clusterid>_<time>_proactanaly with
// the time now in format 0; the name must fit 1024 bytes. 999 on overflow;
// the time string's failure.
int aw_create_mergedir_path(char *out, int size);
// Local time now in format 0 or 1 (milliseconds: microseconds / 1000). 1 for
// a NULL buffer, size <= 0 or another format; 999 when the clock, the
// conversion fails or the text does not fit.
int aw_get_timestr(char *buffer, int size, int format);
// Monotonic clock in milliseconds; 0 when it cannot be read.
uint64_t aw_abstime(void);
void awl_msec2ts(uint64_t ms, struct timespec *ts);
void awl_ts2msec(const struct timespec *ts, uint64_t *ms);
// Host name cut at the first ".". 999 when it cannot be had (or buffer is
// NULL / length <= 0).
int aw_gethostname_wrap(char *buffer, int length);
// Exact, case-sensitive; 0 when equal (NULLs are never equal).
int aw_cmphostname_wrap(const char *a, const char *b);
// cs_mkdir with the bridge's log: 0 when made or when it is a folder
// already; 999 otherwise (also when something else than a folder is there).
int aw_mkdir_wrap(const char *path);
// rename: 14 when the source does not exist (not logged), else 999.
int aw_mvdir_wrap(const char *source, const char *target);
// cs_rmdir with the bridge's log: 0 or 999.
int aw_rmdir_wrap(const char *path);
// Copies a file in 4096-byte blocks, the target created or truncated. 999.
int aw_cpfile_wrap(const char *source, const char *target);
// Appends the line and a newline (the file made when missing). 999.
int aw_append_file(const char *path, const char *line);
// The part after the last "/", or the whole path.
const char *aw_find_filename(const char *path);
void *aw_global_alloc_wrap(size_t size);
void aw_global_free_wrap(void *p);
uint32_t aw_ntohl_wrap(uint32_t v);
uint32_t aw_htonl_wrap(uint32_t v);
// The names below a configuration path in 256-byte slots, in a zeroed buffer
// the caller frees with aw_global_free_wrap (*size: its bytes; a list
// without names gives a 256-byte buffer of zeros and *size 0). 14 when the
// path is not configured, 6 when the size query fails otherwise, 13 when
// memory is short, 999 when the read fails.
int aw_alloc_xmlenumvalue(const char *path, char **buffer, int *size);
// 0 for "0"-"9", "A"-"Z", "a"-"z"; 14 for any other byte.
int aw_check_alnum(int c);

#ifdef __cplusplus
}
#endif
