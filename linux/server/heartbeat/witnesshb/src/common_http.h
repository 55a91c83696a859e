// HTTP client of the witness heartbeat agent: the handle records that the
// settings fill, the result codes, and the module's start and end.
// The client itself (connections, requests, responses, the HTTP thread)
// builds on these records.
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
