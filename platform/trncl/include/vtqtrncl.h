// Transfer client libvtqtrncl: fetches the archive that each server of the
// cluster has prepared for a request id, from that server, over the
// interconnect.
//
// Each server runs the transfer server vtqtrnsv (platform/trncl). It serves,
// for a request id of 1 to 31 characters of [A-Za-z0-9_-], the file
// <install>/work/trnsv/<id>.tar.gz of its own tree (a regular file, not a
// link). Both ends use the cluster's peer rules (docs/api.md): the server
// listens on its interconnect address, admits only the interconnect
// addresses of configured servers, and both ends prove that they hold the
// cluster key (<install>/etc/cluster.key) before a request is read. The
// client connects from the local server's own interconnect address and a
// privileged port, as the API client does; when it has to take another
// port, its line goes where apicl_set_logfn (vtqapicl.h) sends that
// client's lines (standard error until a program sets it).
// Port: /root/trncl/port, else /root/cluster/api/ibport + 2 (29011 with the
// default ibport). The configuration must be loaded by the caller
// (xmllib_init and xmllib_load_config); the library only reads it.
//
// Results TRNCL_RET_*: 0 success; 7 (TRNCL_RET_FAIL_SERVER) when the call was
// made but at least one server failed, which the node's nstatus or the
// connection's status then tells; other values are failures of the call.
// Statuses (TRANS_RES_STAT_*): 0 and 1 are normal, anything greater abnormal.
//
// Threads: one collection at a time per connection list. trncl_collectfile
// receives the archive on a thread of its own per connection;
// trncl_getprogress may be called meanwhile from the calling thread;
// trncl_multi_cancel and trncl_disconnect end those threads.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TRNCL_RET_SUCCESS 0
#define TRNCL_RET_FAIL_PARAM 1     // NULL or malformed argument
#define TRNCL_RET_FAIL_NOTINIT 2   // trncl_initialize not called
#define TRNCL_RET_FAIL_ALLOC 3     // memory ran out
#define TRNCL_RET_FAIL_CONFIG 4    // the configuration cannot be read
#define TRNCL_RET_FAIL_BUFFER 5    // the caller's buffer is too small (*size: needed)
#define TRNCL_RET_FAIL_BUSY 6      // a request runs on the connection
#define TRNCL_RET_FAIL_SERVER 7    // made, but a server failed (see its status)
#define TRNCL_RET_FAIL_OTHER 99

#define TRANS_RES_STAT_SUCCESS 0          // done
#define TRANS_RES_STAT_SUCCESS_NOTDATA 1  // done, nothing to send
#define TRANS_RES_STAT_FAIL 2             // the server refused or the transfer broke
#define TRANS_RES_STAT_NOTFOUND 3         // no archive prepared for the id
#define TRANS_RES_STAT_UNREACHABLE 4      // not reachable, or the peer check failed
#define TRANS_RES_STAT_CANCELED 5         // cancelled by trncl_multi_cancel

#define TRNCL_ID_SIZE 32
#define TRNCL_ADDR_SIZE 64

typedef struct {
    char szip[TRNCL_ADDR_SIZE];
} TRNCL_IPADDR;

// One configured server. In a node list the records, their address arrays
// and the next pointers all lie inside the caller's buffer.
typedef struct _TRNCL_NODE_INFO {
    char szhost[256];  // server name
    int npriority;     // its priority
    int nstatus;       // TRANS_RES_STAT_* of the last connect / disconnect
    int ncninx;        // index in plan of the address connected to, -1 none
    int nipnum;        // addresses in plan
    TRNCL_IPADDR *plan;
    struct _TRNCL_NODE_INFO *next;
} TRNCL_NODE_INFO;

typedef struct {
    uint32_t arsize;   // bytes of the prepared archive
    char arname[255];  // its file name on the server
} TRANS_RES_ARSIZE_INFO;

typedef struct {
    char scrid[TRNCL_ID_SIZE];  // request id
    char coltype[32];
    int syslogrotatenum;
    char vardir[256];           // where the caller will store the archive (not sent)
} TRANS_REQ_ARSIZE_INFO;

typedef struct {
    int logcflg;
    char dpath[1024];
    TRANS_REQ_ARSIZE_INFO req;
    TRANS_RES_ARSIZE_INFO res;
} TRNCL_ARSIZE_INFO;

typedef struct {
    char id[TRNCL_ID_SIZE];  // request id
} TRANS_REQ_COLLECT_INFO;

typedef struct {
    TRANS_REQ_COLLECT_INFO req;
    char fpath[1024];  // where the received archive is stored (made 0600, replaced)
    int unzipflg;      // must be 0: the archive is stored as it came
} TRNCL_COLLECT_INFO;

typedef union {
    TRNCL_ARSIZE_INFO arsize;
    TRNCL_COLLECT_INFO collect;
} TRNCL_DATA_INFO;

typedef struct {
    double progress;  // per cent of the running request; -1 none
    void *priv;       // the library's own record of the connection's transfer
} TRNCL_THREAD_INFO;

typedef struct _TRNCL_CONNECTION_INFO {
    char connstr[256];  // peer address text
    char cnhost[256];   // peer server name
    int sock;
    int port;
    int status;         // TRANS_RES_STAT_* of the last request
    TRNCL_THREAD_INFO tdinfo;
    TRNCL_NODE_INFO nodeinfo;  // copy of the node record (next and plan cleared)
    TRNCL_DATA_INFO datainfo;  // the request of the current operation
    struct _TRNCL_CONNECTION_INFO *next;
} TRNCL_CONNECTION_INFO;

int trncl_initialize(void);
int trncl_terminate(void);
// Node list of the configured servers in priority order. buf NULL: size
// query (*size bytes needed, *count nodes, result 0). Otherwise buf must
// hold *size bytes (zeroed by the caller): TRNCL_RET_FAIL_BUFFER with the
// needed size when it is too small. opt must be 0.
int trncl_getlocalnodelist(int opt, void *buf, int *count, int *size);
// Connects to every node (its addresses in order, 3 s each, with the peer
// check); *list: the connections made (NULL when none). nstatus of each node:
// 0 connected, 4 not. 0 when all were reached, 7 when some were not.
int trncl_connect_nwalive(TRNCL_NODE_INFO *nodes, int opt, TRNCL_CONNECTION_INFO **list);
// Asks the server for the size of the archive of datainfo.arsize.req.scrid.
// Waits for the answer (30 s); status 0 and res filled, 3 no archive, 2 or 4
// failure. 0, or 7 when the connection broke.
int trncl_getcollectsize(TRNCL_CONNECTION_INFO *con);
// Starts the transfer of datainfo.collect.req.id into datainfo.collect.fpath:
// the request is sent and the server's answer taken here; the bytes then
// arrive on a thread of the library. 0 started (status 0), 7 refused or
// broken (status says why).
int trncl_collectfile(TRNCL_CONNECTION_INFO *con);
// Progress of the connection's request in per cent (-1 none yet), and its
// status updated. 0, or 1 for NULL arguments.
int trncl_getprogress(TRNCL_CONNECTION_INFO *con, double *progress);
// Cancels running transfers (status 5; a partial file is removed).
int trncl_multi_cancel(TRNCL_CONNECTION_INFO *list);
// Ends the transfers, closes and frees every connection of the list, sets
// the nodes' statuses back to 0.
int trncl_disconnect(TRNCL_CONNECTION_INFO *list, TRNCL_NODE_INFO *nodes);

#ifdef __cplusplus
}
#endif
