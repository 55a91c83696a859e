// HTTP/1.1 client of the witness heartbeat agent.
//
// One handle (COMMON_HTTP_T, filled by the settings) per heartbeat resource,
// one connection slot per handle (taken by common_http_handle_init) and one
// HTTP thread (common_http_thread) that cycles open, request, response,
// request, response ... until a step fails, then closes and opens again.
// A connection is made directly, through an HTTP proxy (absolute-form
// request targets), or over TLS (through a CONNECT tunnel when a proxy is
// set). Every socket is non-blocking; each operation (open, request,
// response, close) computes one deadline of `timeout` seconds at its start
// and every wait inside it uses the remainder, so no operation takes longer.
//
// Requests: request line, "Host: <host>:<port>", "Content-Length: <N>"
// (always), the caller's header lines, an empty line, the body.
// Responses are parsed incrementally in the slot's 2048-byte buffer: status
// line ("HTTP/d.d ddd " at least; 13 characters or more), header lines (only
// Content-Length and Transfer-Encoding are looked at; a second
// Content-Length, a value out of the range 0..INT_MAX, or any
// Transfer-Encoding fail the response), and a body sized by Content-Length
// (none without it, none for HEAD). Header lines are copied into the
// caller's header buffer when one is given (result 3 when the next line does
// not fit), body bytes into the caller's body buffer (result 4 when it is
// full and body bytes remain); the caller calls again with an emptied buffer
// and parsing resumes where it stopped. Bytes from the peer are never
// trusted: a status line longer than 2046 bytes fails ("buffer full"),
// longer header lines are skipped in pieces.
//
// Every operation answers a COMMON_HTTP_* result and logs its failure once.
#pragma once

#include <stdint.h>

// Results of every HTTP operation.
enum {
    COMMON_HTTP_SUCCESS = 0,
    COMMON_HTTP_FAILURE = 1,
    COMMON_HTTP_TIMEOUT = 2,
    COMMON_HTTP_PENDING_HEAD = 3,
    COMMON_HTTP_PENDING_BODY = 4,
    COMMON_HTTP_CONNECTION_FAILURE = 5,
    COMMON_HTTP_TLSLIBRARY_FAILURE = 6,
};

enum {
    COMMON_PROXY_SCHEME_NONE = 0,
    COMMON_PROXY_SCHEME_HTTP = 1,
};

typedef struct _COMMON_HTTP_AUTH_T {
    int type;  // 0 none
    char user[256];
    char password[256];  // never logged
} COMMON_HTTP_AUTH_T;

typedef struct _COMMON_HTTP_SSL_T {
    int certtype;  // carried; the server certificate is always verified
    int sni;       // 1: send the host as server name indication
} COMMON_HTTP_SSL_T;

typedef struct _COMMON_HTTP_PROXY_T {
    int scheme;  // COMMON_PROXY_SCHEME_*
    char host[256];
    char port[256];
} COMMON_HTTP_PROXY_T;

typedef struct _COMMON_HTTP_T {
    char host[256];  // witness server (also the name its certificate must prove)
    char port[256];  // number or service name
    char uri[1024];  // path and query, sent verbatim
    int timeout;     // seconds per operation
    COMMON_HTTP_AUTH_T *auth;    // NULL: none
    COMMON_HTTP_SSL_T *ssl;      // NULL: plain HTTP
    COMMON_HTTP_PROXY_T *proxy;  // NULL: direct
    void *internal;              // connection slot while set up
} COMMON_HTTP_T;

// Callbacks and argument of a resource's HTTP thread.
typedef struct _COMMON_HTTP_FUNC_T {
    int (*open)(void *arg);
    int (*close)(void *arg);
    int (*request)(void *arg);
    int (*response)(void *arg);
} COMMON_HTTP_FUNC_T;

typedef struct _COMMON_HTTP_THREAD_T {
    uint64_t interval;  // ms
    void *thread;       // thread handle running the HTTP thread
    void *arg;
    COMMON_HTTP_FUNC_T *func;
} COMMON_HTTP_THREAD_T;

// Methods.
enum {
    COMMON_HTTPMETHOD_HEAD = 0,
    COMMON_HTTPMETHOD_GET = 1,
    COMMON_HTTPMETHOD_POST = 2,
    COMMON_HTTPMETHOD_CONNECT = 3,
};

// Slot status.
enum {
    COMMON_HTTPSOCK_STAT_UNUSED = 0,
    COMMON_HTTPSOCK_STAT_DIRECT = 1,
    COMMON_HTTPSOCK_STAT_PROXY = 2,  // requests go to a proxy in absolute form
};

// Parser states; an odd state means: receive more, then the even state below.
enum {
    COMMON_HTTPSOCK_PARS_STATLINE = 0,
    COMMON_HTTPSOCK_RECV_STATLINE = 1,
    COMMON_HTTPSOCK_PARS_HEADFILD = 2,
    COMMON_HTTPSOCK_RECV_HEADFILD = 3,
    COMMON_HTTPSOCK_PARS_MESGBODY = 4,
    COMMON_HTTPSOCK_RECV_MESGBODY = 5,
    COMMON_HTTPSOCK_PARS_MESGCUNK = 6,
    COMMON_HTTPSOCK_RECV_MESGCUNK = 7,
    COMMON_HTTPSOCK_PARS_HEADNEXT = 8,
    COMMON_HTTPSOCK_RECV_HEADNEXT = 9,
};

// HTTP thread states.
enum {
    COMMON_HTTPSTAT_OPEN = 0,
    COMMON_HTTPSTAT_CLOSE = 1,
    COMMON_HTTPSTAT_REQUEST = 2,
    COMMON_HTTPSTAT_RESPONSE = 3,
};

#define COMMON_HTTP_PENDINGBUF_SIZE 2048

// Request (read only): extra header lines (each ending in CRLF, without the
// closing empty line; NULL = none) and body (NULL = none).
typedef struct _COMMON_HTTP_REQUEST_T {
    int method;  // COMMON_HTTPMETHOD_*
    int headbuflen;
    int bodybuflen;
    const char *headbuf;
    const char *bodybuf;
} COMMON_HTTP_REQUEST_T;

// Response: `code` out; the buffers in (NULL = discard). The number of bytes
// stored is not reported: a caller reading text zero-fills its buffer first.
typedef struct _COMMON_HTTP_RESPONSE_T {
    int code;
    int headbuflen;
    char *headbuf;
    int bodybuflen;
    char *bodybuf;
} COMMON_HTTP_RESPONSE_T;

// Connection slot.
typedef struct _COMMON_SOCK_T {
    int socket;    // -1 when closed
    int status;    // COMMON_HTTPSOCK_STAT_*
    int prevcode;  // status code of the last response
    int method;    // method of the last request sent
    int bodylen;   // body bytes still expected; -1 = no Content-Length seen
    int chunked;   // "chunked" codings seen in this response
    int pending;   // parser state COMMON_HTTPSOCK_*
    void *ssl;     // TLS handle while encrypted
    char *pending_ptr;   // first unconsumed byte
    char *pending_eptr;  // end of received data; always a NUL there
    char pendingbuf[COMMON_HTTP_PENDINGBUF_SIZE];
} COMMON_SOCK_T;

// Handle slots and connections. A handle is set up (a slot taken) before
// its first open and given back by common_http_handle_term, which also
// closes an open connection. 0 or 1.
int common_http_handle_init(COMMON_HTTP_T *info);
int common_http_handle_term(COMMON_HTTP_T *info);
// Connects to the witness (or the proxy) trying every address of the name
// in turn within one deadline, opens the CONNECT tunnel and the TLS session
// when the handle uses TLS. 0, 1, 2 (deadline), 5 (no address connected).
// A failed open leaves the socket closed.
int common_http_open(COMMON_HTTP_T *info);
// Ends TLS (if up) and closes the socket; 0 also when nothing was open.
int common_http_close(COMMON_HTTP_T *info);
// Sends one request: 0, 1, 2, 5 (peer closed while sending).
int common_http_request_send(COMMON_HTTP_T *info, const COMMON_HTTP_REQUEST_T *req);
// Reads (the rest of) one response: 0 (complete), 1, 2, 3, 4.
int common_http_response_recv(COMMON_HTTP_T *info, COMMON_HTTP_RESPONSE_T *res);
// Thread body of a resource's HTTP thread (start it with common_thread_start
// and a COMMON_HTTP_THREAD_T); ends when its thread handle is stopped.
void *common_http_thread(void *thinfo);

// For tests and the fuzz target: an already connected stream socket taken
// into the handle's slot as if common_http_open had connected it (plain,
// parser reset); and the largest number of bytes a single receive takes
// (0 = as many as fit), so that answers can be fed byte by byte.
int common_http_attach_socket(COMMON_HTTP_T *info, int fd);
void common_http_set_recv_max(int bytes);

// TLS library settings, read by common_http_init before the binding starts.
typedef struct _COMMON_SSL_SETTINGS_T {
    char sslpath[1024];     // "" when neither key could be read
    char cryptopath[1024];  // "": no crypto library is loaded first
    int disable;            // protocol flag word, 1 when not set
} COMMON_SSL_SETTINGS_T;
extern COMMON_SSL_SETTINGS_T g_ssl;

// Sets up the module for rscnum resources and reads the TLS library settings
// of the agent's subtree substr ("heartbeat/witnesshb"); failed reads are
// only logged. 0, or 1 when memory is short.
int common_http_init(int rscnum, const char *substr);
int common_http_term(void);
// Starts the TLS binding from g_ssl with the protocol floor of g_ssl.disable:
// COMMON_HTTP_SUCCESS or COMMON_HTTP_TLSLIBRARY_FAILURE (binding undone).
int common_http_ssl_init(void);
int common_http_ssl_term(void);
// Version value (COMMON_SSL_*_VERSION) named by the highest of the five
// protocol bits of a disable word.
int common_http_ssl_version(int disable);
