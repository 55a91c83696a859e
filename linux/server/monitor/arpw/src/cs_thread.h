// Thread registry of the ARP agent: a process-wide list of at most
// CS_THREAD_MAX records, one per worker thread, through which a thread is
// cancelled at points of its own choosing, runs its clean-up and waits for
// an event. The agent links it and never calls it.
//
// A record is named by its handle (from CS_THREAD_CTRL_ADD, never 0, never
// given twice); a removed record's handle answers CS_RET_FAIL_NOTFOUND, also
// to a thread that still runs. A worker:
//
//   cs_thread_enter(h);             // the record now names this thread
//   cs_thread_cleanup_push(h, release, buf);
//   for (;;) {
//       int canceled = 0;
//       cs_thread_testcancel(h, &canceled);  // runs release() once
//       if (canceled) break;
//       ... work, or cs_thread_waitevent(h, 500000) ...
//   }
//   cs_thread_exit(h);              // a synchronous cancel returns now
//
// Nothing is unwound: a cancel takes effect only where the thread tests for
// it, and the thread then returns by itself.
//
// Waits (a synchronous cancel, an event) look at their condition at least
// every CS_THREAD_POLL_USEC and end with CS_RET_FAIL_TIMEOUT once the time-out
// (microseconds, on the monotonic clock) has passed; 0 waits for ever, and
// so does a time-out too large for the clock to hold (such as 2^62 or
// (unsigned long)-1). No wait holds the registry's lock, and a clean-up
// function runs with no lock held, so it may call the registry.
#pragma once

#include <pthread.h>

#include "cs_ret.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CS_THREAD_MAX 1024
#define CS_THREAD_POLL_USEC 10000

// Controls of cs_thread_ctrl.
#define CS_THREAD_CTRL_ADD 1        // a new record; its handle in *handle
#define CS_THREAD_CTRL_REMOVEAT 2   // the record *handle; BUSY while a cancel is pending
#define CS_THREAD_CTRL_GETAT 3      // a copy of the record *handle into *info
#define CS_THREAD_CTRL_GETALL 4     // copies of all records, in the order added
#define CS_THREAD_CTRL_REMOVEALL 5  // every record without a pending cancel

// Cancel status of a record: whether a cancel test acts on a request.
#define CS_THREAD_CANCEL_ENABLE 0
#define CS_THREAD_CANCEL_DISABLE 1

typedef unsigned long CS_THREAD_HANDLE;
typedef void (*CS_THREAD_CLEANUP_FUNC)(void *arg);

// A copy of one record as cs_thread_ctrl hands it out.
typedef struct _CS_THREAD_INFO {
    CS_THREAD_HANDLE handle;
    int entered;        // 1 between cs_thread_enter and cs_thread_exit
    pthread_t tid;      // the entered thread (meaningful while entered)
    int event;          // the event flag
    int cancelreq;      // a cancel is pending: asked for and not yet completed
                        // by the thread's exit or by a synchronous cancel
    int cancelstate;    // CS_THREAD_CANCEL_*
    CS_THREAD_CLEANUP_FUNC cleanup;  // the pushed clean-up, NULL when none
    void *cleanuparg;
} CS_THREAD_INFO;

// ADD: handle (out) required; FAIL_BUSY with CS_THREAD_MAX records.
// REMOVEAT, GETAT: *handle names the record (NOTFOUND); GETAT needs info.
// GETALL: info is an array of *count entries; *count becomes the number
//   copied; FAIL_BUSY when the array could not hold every record (the first
//   *count are copied).
// REMOVEALL: FAIL_BUSY when records with a pending cancel were kept.
// A cancel stays pending while an entered thread has not exited, or after
// an asynchronous cancel of a record no thread is in until one enters and
// exits or a synchronous cancel completes it.
// Missing arguments: FAIL_PARM; an unknown control or no memory: FAIL_UNKOWN.
int cs_thread_ctrl(int ctrl, CS_THREAD_HANDLE *handle, CS_THREAD_INFO *info, int *count);

// The calling thread takes the record (FAIL_BUSY when another thread has it).
int cs_thread_enter(CS_THREAD_HANDLE handle);
// Clears the record's thread and its cancel request and wakes a
// synchronous canceller.
int cs_thread_exit(CS_THREAD_HANDLE handle);

// Asks the record's thread to stop. Without sync the request stands until
// the thread exits (a request made before any thread has entered is there
// for the thread that enters). With sync != 0 the call waits until the
// thread has exited, whose exit clears the request; when no thread is in
// the record it answers at once and clears any request, so a record whose
// synchronous cancel succeeded can be removed. On FAIL_TIMEOUT the request
// stands. The record's own thread cannot wait for itself (FAIL_PARM).
int cs_thread_cancel(CS_THREAD_HANDLE handle, int sync, unsigned long timeout_usec);
// state: CS_THREAD_CANCEL_*; the previous one in *oldstate when given.
int cs_thread_setcancelstate(CS_THREAD_HANDLE handle, int state, int *oldstate);
// The one clean-up of the record (a second push replaces the first).
int cs_thread_cleanup_push(CS_THREAD_HANDLE handle, CS_THREAD_CLEANUP_FUNC func, void *arg);
// Takes the clean-up off the record and runs it when execute != 0.
int cs_thread_cleanup_pop(CS_THREAD_HANDLE handle, int execute);
// When a cancel is asked for and the status is ENABLE: takes the clean-up
// off the record, runs it (so it runs once) and sets *canceled to 1;
// otherwise *canceled is 0. The caller then leaves through cs_thread_exit.
int cs_thread_testcancel(CS_THREAD_HANDLE handle, int *canceled);

int cs_thread_setevent(CS_THREAD_HANDLE handle);
int cs_thread_resetevent(CS_THREAD_HANDLE handle);
// Until the event flag is set (the flag stays set).
int cs_thread_waitevent(CS_THREAD_HANDLE handle, unsigned long timeout_usec);

#ifdef __cplusplus
}
#endif
