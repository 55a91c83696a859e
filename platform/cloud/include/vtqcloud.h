// libvtqcloud: cloud calls of the cluster's programs. This build holds the
// object-storage heartbeat calls (vtqcloud_init_ex with
// VTQCLOUD_INIT_FLAG_OBJHB and vtqcloud_objhb_*); later calls join them here.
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

#ifdef __cplusplus
}
#endif
