// API server library: serves the requests of local clients and of the other
// servers' processes to one request entry.
//
// apisv_init(callback, mode) listens on
//   - the Unix stream socket <install>/work/ibsv.sock (CONN_MODE_IB),
//     <install>/work/dbridge.sock (CONN_MODE_DBRIDGE) or
//     <install>/work/rcsv.sock (CONN_MODE_RC), mode 0600; a local client is
//     served only when its peer credentials show uid 0 or this process's uid;
//   - in CONN_MODE_IB and CONN_MODE_DBRIDGE also TCP on the interconnect
//     address of the local server (host name cut at the first '.') and the
//     port /root/cluster/api/ibport (bridge: ibport + 1), when the
//     configuration is loaded and names one. A TCP connection is served only
//     when it comes from the interconnect address of a configured server, and
//     only for request code 0 (peer talk); another code is answered
//     AS_ERROR_PARAM and the connection closed. Before any request is read,
//     the peer and this server prove to each other that they hold the
//     cluster key (see apisv_peer_key_state); a peer that fails is closed
//     and logged.
// Frames longer than VTQ_API_MAX_PAYLOAD are answered AS_ERROR_RANGE and the
// connection closed, without reading or allocating the payload. A begun
// request must arrive whole within 60 s (one deadline for header and
// payload), else the connection is closed unanswered.
//
// From apisv_init on, every request reaches `callback` on the library's
// threads (one per connection; several at once). A request without data
// arrives as idata NULL, idatasize 0; idata is writable and freed by the
// library after the call. On result 0 the reply *odata (malloc'd by the
// handler, *odatasize bytes) is sent and then freed by the library; on a
// non-zero result only the result is sent and *odata is not touched (the
// handler releases its own reply on failure).
//
// apisv_term stops accepting, shuts every connection, waits for running
// callbacks and joins the threads; apisv_init may be called again afterwards.
// Server-side log: module "apisv" (/root/apisv/log/level, /root/apisv/log/size).
#pragma once

#include "vtqapi_mode.h"

#ifdef __cplusplus
extern "C" {
#endif

#define AS_ERROR_OTHER 0x2000001
#define AS_ERROR_PARAM 0x2000002
#define AS_ERROR_ALLOC 0x2000003
#define AS_ERROR_LOCK 0x2000004
#define AS_ERROR_HANDLE 0x2000005
#define AS_ERROR_BUFFER 0x2000006
#define AS_ERROR_NOTFOUND 0x2000007
#define AS_ERROR_NOTINIT 0x2000008
#define AS_ERROR_NOTCONN 0x2000009
#define AS_ERROR_SELECT 0x200000a
#define AS_ERROR_RANGE 0x200000b
#define AS_ERROR_SOCK 0x200000c
#define AS_ERROR_TIMEOUT 0x200000d
#define AS_ERROR_BUSY 0x200000e
#define AS_ERROR_DISCON 0x200000f
#define AS_ERROR_XML 0x2000010
#define AS_ERROR_DOWN 0x2000011

// The request entry: request code, request data, reply data, reply size.
typedef int (*APISV_CALLBACK)(int code, void *idata, int idatasize, void **odata, int *odatasize);

// 0, AS_ERROR_PARAM (NULL callback, unknown mode), AS_ERROR_BUSY (already
// started in this process, or another process serves the socket),
// AS_ERROR_NOTFOUND (no install directory), AS_ERROR_RANGE (socket path too
// long), AS_ERROR_XML (unusable port value), AS_ERROR_SOCK (socket, bind or
// listen failed), AS_ERROR_OTHER (thread start failed).
int apisv_init(APISV_CALLBACK callback, int mode);
// 0, AS_ERROR_NOTINIT when not started, or AS_ERROR_BUSY when called from a
// request handler (the library waits for its handlers).
int apisv_term(void);

// Peer authentication (docs/api.md): a TCP peer is served only after both
// ends have proved that they hold the cluster key, <install>/etc/cluster.key
// (root-only, read for every connection). Whether the running server's key
// can be used, for the program's own start-up log: 0 when it can;
// AS_ERROR_NOTFOUND when there is no key file, AS_ERROR_OTHER when it cannot
// be used (owner, mode, size, not readable), every peer then being refused;
// AS_ERROR_NOTINIT when no server runs. `why` (size bytes, may be NULL)
// receives the reason as text; the key itself is never given out.
int apisv_peer_key_state(char *why, int size);

#ifdef __cplusplus
}
#endif
