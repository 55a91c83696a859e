// Settings readers of the witness heartbeat agent and the proxy rules of its
// environment. substr is the agent's configuration subtree
// ("heartbeat/witnesshb"): every per-resource key is
// /root/<substr>@<resource>/... Results are NM_ERR_* (0 success).
#pragma once

#include "common_http.h"

typedef struct _COMMON_CLUSTER_T {
    char name[37];  // identity on the wire: the UUID when configured, else the name
    int hbto;       // heartbeat time-out, ms, > 0
    int hbi;        // heartbeat interval, ms, > 0
    int hbdelay;    // delay-warning threshold, percent of the time-out, >= 0
} COMMON_CLUSTER_T;

typedef struct _COMMON_SRV_T {
    char name[256];
    int priority;  // server id in the node table
} COMMON_SRV_T;

#define COMMON_NAME_SLOT 256

int common_xmlget_clsinfo(COMMON_CLUSTER_T *cls);
// Local server: the configured server equal to the host name cut at its
// first '.' (exact, case-sensitive); 52 when none.
int common_xmlget_hostname(COMMON_SRV_T *srv);
int common_xmlget_srvinfo(COMMON_SRV_T *srvinfo, const char *srvname);
// Device info of the resource on a server into *devinfo; not 0 = used there.
int common_xmlget_devinfo(int *devinfo, const char *substr, const char *rscname, const char *srvname);
int common_xmlget_http(COMMON_HTTP_T *phttp, const char *substr, const char *name);
// Both answer 999 without a log line when the feature is switched off (0).
int common_xmlget_auth(COMMON_HTTP_AUTH_T *pauth, const char *substr, const char *name);
int common_xmlget_ssl(COMMON_HTTP_SSL_T *pssl, const char *substr, const char *name);
int common_xmlget_libssl(char path[1024], const char *substr);
int common_xmlget_libcrypto(char path[1024]);
// 1 when the key cannot be read; always 0.
int common_xmlget_ssl_disable(int *disable, const char *substr);

// Proxy of one resource from the environment: 0 with pproxy->scheme set
// (COMMON_PROXY_SCHEME_HTTP: use pproxy->host/port; NONE: direct), or 999.
int common_envget_proxy(const COMMON_HTTP_T *phttp, COMMON_HTTP_PROXY_T *pproxy);
// One no_proxy entry against a host and port: 0 when it matches.
int common_compare_no_proxy(const char *envstr, const char *host, const char *port);
// Splits value in place: "[v6]" / "[v6]:port" / "host" / "host:port"
// (several ':' without brackets: a bare IPv6 address, no port). *port NULL
// when there is none. 0 or 999.
int common_split_host_and_port(char *value, char **host, char **port);

// Name lists in 256-byte slots; *size is bytes (count = size / 256); the
// caller frees *buf. 28 when the size query is not answered, 4 for none.
int common_xmlget_malloc_enum_path(char **buf, int *size, const char *path);
int common_xmlget_malloc_enum_server(char **buf, int *size);
int common_xmlget_malloc_enum_resource(char **buf, int *size, const char *substr);
