// API client library: connections of a process to the information base
// server of its own server or of another server, and the bridge talk.
//
// Transport (docs/api.md):
//   - the local server ("localhost" or the local host name, i.e. the host
//     name cut at its first '.') is reached over the Unix stream socket
//     <install>/work/ibsv.sock (bridge: <install>/work/dbridge.sock);
//   - another server over TCP at the address of its interconnect device
//     (/root/server@<s>/device@<id> with type "lan", the first in list order)
//     and the port /root/cluster/api/ibport (bridge: ibport + 1). The
//     connection is made from the local server's own interconnect address so
//     that the peer can check it.
// Connect time-out: apicl_set_ibconnto (3 s until set). Request time-out:
// apicl_settout (180 s until set); both are process-wide. A refused,
// unreachable, timed-out or broken connection answers AC_ERROR_DOWN and the
// handle is then dead (AC_ERROR_NOTCONN on later use; close and reconnect).
//
// Handles are opaque tokens, not pointers: a closed or unknown handle answers
// AC_ERROR_NOTCONN, also when another thread closes it during a request
// (the running request then ends at once with AC_ERROR_NOTCONN).
// One request at a time runs per handle (others wait on its mutex).
// All calls return 0 on success or an AC_ERROR_* code; a non-zero result of
// the server's request handler is passed up unchanged, with no reply data.
#pragma once

#include "vtqapi_mode.h"

#ifdef __cplusplus
extern "C" {
#endif

#define AC_ERROR_OTHER 0x1000001
#define AC_ERROR_PARAM 0x1000002
#define AC_ERROR_ALLOC 0x1000003
#define AC_ERROR_LOCK 0x1000004
#define AC_ERROR_HANDLE 0x1000005
#define AC_ERROR_BUFFER 0x1000006
#define AC_ERROR_NOTFOUND 0x1000007
#define AC_ERROR_NOTINIT 0x1000008
#define AC_ERROR_NOTCONN 0x1000009
#define AC_ERROR_SELECT 0x100000a
#define AC_ERROR_RANGE 0x100000b
#define AC_ERROR_SOCK 0x100000c
#define AC_ERROR_TIMEOUT 0x100000d
#define AC_ERROR_BUSY 0x100000e
#define AC_ERROR_DISCON 0x100000f
#define AC_ERROR_XML 0x1000010
#define AC_ERROR_DOWN 0x1000011
#define AC_ERROR_NOTEVT 0x1000012
#define AC_ERROR_QUEUE 0x1000013
#define AC_ERROR_EVTWATCH 0x1000014
#define AC_ERROR_PROC 0x1000016
#define AC_ERROR_GETEXITCODE 0x1000017
#define AC_ERROR_EXECCMD 0x1000018
#define AC_ERROR_TRNCL 0x1000019
#define AC_ERROR_SEMINIT 0x100001a
#define AC_ERROR_WAITPID 0x100001b
#define AC_ERROR_PTHATTRINIT 0x100001c
#define AC_ERROR_PTHCREATE 0x100001d
#define AC_ERROR_PTHCANCEL 0x100001e

// Default time-outs in seconds.
#define APICL_DEFAULT_CONNTO 3
#define APICL_DEFAULT_TOUT 180

// A connection; NULL = not connected.
typedef void *APICL_HANDLE;

// Start and end the library for one client name ("ibsv", "rstd", ...).
// Calls nest; the last apicl_term closes every handle still open.
// apicl_term without a matching apicl_init: AC_ERROR_NOTINIT.
int apicl_init(const char *name);
int apicl_term(const char *name);

// Process-wide time-outs in seconds (> 0, else AC_ERROR_PARAM).
int apicl_set_ibconnto(int seconds);
int apicl_settout(int seconds);

// Opens a connection to the information base server of `server`.
// AC_ERROR_NOTINIT before apicl_init; AC_ERROR_PARAM for a NULL or malformed
// name; AC_ERROR_NOTFOUND when the server or its interconnect address is not
// configured; AC_ERROR_XML when the configuration cannot be read;
// AC_ERROR_DOWN when it cannot be reached in the connect time-out.
int apicl_connect_ib(const char *server, APICL_HANDLE *handle);
// Closes *handle (when not NULL) and connects again; on failure *handle is
// NULL and the result is that of apicl_connect_ib.
int apicl_connect_ib_refresh(const char *server, APICL_HANDLE *handle);
// Closes a handle (AC_ERROR_NOTCONN when it is NULL or already closed).
int apicl_close(APICL_HANDLE handle);

// One request: `code` with `isize` input bytes; the reply is copied into
// `out`, whose capacity is *osize on entry (out NULL or osize NULL: capacity
// 0); on success *osize is the reply size. A reply larger than the capacity:
// AC_ERROR_BUFFER with the needed size in *osize, nothing copied, and the
// connection stays usable. A server result other than 0 is returned as it is
// with *osize 0.
int apicl_request(APICL_HANDLE handle, int code, const void *in, int isize, void *out, int *osize);
// A peer talk: request code 0.
int apicl_rc_talk(APICL_HANDLE handle, const void *in, int isize, void *out, int *osize);

// One talk to the log-collection bridge of `server` (the own one included),
// where it arrives as request 0; connects, sends, copies the reply as
// apicl_request does, and closes.
int apiclw_dbridge_talk(const char *server, const void *req, int size, void *reply, int *replysize);

#ifdef __cplusplus
}
#endif
