// The log-settings table (library shmlogtbl): the outside event service's
// per-module log level and log size, one System V shared-memory segment
// that the log settings command attaches directly. The layout is shared
// with the event service byte for byte (host byte order):
//
//   shm_log (11272 bytes)
//     0  maxtype  int32   entries in loginfo, 256 (set by the creating side)
//     4  curtype  int32   the event service's own; not touched here
//     8  loginfo  256 x shm_log_info
//   shm_log_info (44 bytes)
//     0  type     char[32] module type, NUL-terminated, at most 31
//                          characters; empty = free entry
//    32  level    int32    log level, -1 or more
//    36  size     int32    log size
//    40  logtype  int32    kind of log, the event service's choice
//
// Key: ftok(<install>/work/ipc/event.key, 101), as the event service
// computes it; the key folder (0755) and the key file (0644) are made when
// missing. The segment is made with mode 0600: only root attaches it.
//
// The table is written by other processes without a lock between
// processes, so it is read defensively: a type field that fills its 32
// bytes without a NUL is read as its first 31 characters, and maxtype is
// taken between 0 and 256 whatever the table holds, so no walk runs past the
// segment. Names given by callers are taken by their first 31 characters
// both when stored and when looked up, so a long name finds the entry it
// made.
//
// Process state: one attachment with a count; attach and detach are
// serialised between threads by one process mutex (shmlog_lock/unlock).
// Every operation traces through the log handle given to attach or create
// (none: no trace); texts from the table are traced as data.
//
// Results: 0 success, and the SHMLOG_ERR_* codes below.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SHMLOG_TYPE_LEN 32
#define SHMLOG_MAXTYPE 256
#define SHMLOG_PROJ_ID 101
#define SHMLOG_KEYFILE "event.key"
#define SHMLOG_PATH_LEN 1024

typedef struct _shm_log_info {
    char type[SHMLOG_TYPE_LEN];
    int32_t level;
    int32_t size;
    int32_t logtype;
} shm_log_info;

typedef struct _shm_log {
    int32_t maxtype;
    int32_t curtype;
    shm_log_info loginfo[SHMLOG_MAXTYPE];
} shm_log;

enum {
    SHMLOG_ERR_NOTINIT = 1,    // table not attached
    SHMLOG_ERR_PARAM = 2,      // invalid parameter
    SHMLOG_ERR_NOSPACE = 3,    // no free entry
    SHMLOG_ERR_NOTFOUND = 4,   // module type not in the table
    SHMLOG_ERR_FTOK = 5,       // the key could not be made
    SHMLOG_ERR_SHMGET = 6,     // the segment could not be created or found
    SHMLOG_ERR_SHMAT = 7,      // the segment could not be attached
    SHMLOG_ERR_BUFSIZE = 9,    // the caller's buffer is too small
    SHMLOG_ERR_MUTEX = 10,     // the process mutex could not be taken
    SHMLOG_ERR_KEYFILE = 11,   // the key file could not be prepared
    SHMLOG_ERR_MKDIR = 12,     // the key folder could not be made
    SHMLOG_ERR_OPEN = 13,      // the key file could not be made
};

// <instpath>/work/ipc made when missing, then <that>/<fname> made (empty)
// when missing; keypath (SHMLOG_PATH_LEN bytes) gets the file's path.
// 0, 12 (also: the folder path does not fit) or 13.
int shmlog_createkeyf(const char *instpath, const char *fname, char *keypath);
// Attaches the existing table; a second attach only counts. evtpath is not
// used. 0, 5, 6, 7 or 11.
int shmlog_attach(void *hlog, const char *instpath, const char *evtpath);
// Ends one attachment (the segment is detached when the count reaches 0).
// 0, or 1 when not attached.
int shmlog_detach(void);
// Creates the table (mode 0600) or takes the existing one, and attaches it;
// maxtype is set to 256 and the count to 0 (the table stays attached until
// shmlog_detach or shmlog_delete). A new table is zeroed. evtpath is not
// used. 0, 5, 6, 7 or 11.
int shmlog_create(void *hlog, const char *instpath, const char *evtpath);
// Detaches and removes the segment. 0, or 1 when not attached.
int shmlog_delete(void);
// Level, size and logtype of the entry named type (case counts).
// 0, 1, 2 (a NULL argument) or 4.
int shmlog_getloginfo(const char *type, int *level, int *size, int *logtype);
// Writes the entry named type, taking the first free entry when it is not
// there yet. level, size and logtype are each written only when not 0.
// 0, 1, 2 (no or empty type, level below -1, size below 0) or 3.
int shmlog_setloginfo(const char *type, int level, int size, int logtype);
// The used names in entry order, each followed by a NUL, then one more NUL.
// buf NULL: *size gets the bytes needed (2 for an empty table). Else *size
// is the buffer's bytes (more than 1, else 9) and gets the bytes written; 9
// when the list does not fit. 0, 1, 2 (size NULL) or 9.
int shmlog_enumtype(char *buf, int *size);
// The process mutex; 10 when it cannot be taken (or released).
int shmlog_lock(void);
int shmlog_unlock(void);
// The module's trace line (at most 1023 characters) through the handle of
// attach or create; nothing without one. fmt is the caller's own format.
void shmlog(int level, const char *src, int line, const char *func, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));

#ifdef __cplusplus
}
#endif
