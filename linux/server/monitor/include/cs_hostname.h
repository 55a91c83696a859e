// cs_gethostname: the local host name, optionally cut at the first dot.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Results of the cs_* helpers (cs_gethostname answers CS_RET_SUCCESS or
// CS_RET_FAIL_UNKOWN). The same enum stands in cs_dir.h (the log bridge's
// folder helpers), under the same guard, so that one program may include
// both headers in either order; keep the two identical.
#ifndef CS_RET_VALUES_DEFINED
#define CS_RET_VALUES_DEFINED
enum __cs_ret_values__ {
    CS_RET_SUCCESS = 0,
    CS_RET_FAIL_PARM = 1,
    CS_RET_FAIL_EXIST = 2,
    CS_RET_FAIL_GETADDRINFO = 3,
    CS_RET_FAIL_SOCKET = 4,
    CS_RET_FAIL_IOCTL = 5,
    CS_RET_FAIL_UNKOWN = 6,
    CS_RET_FAIL_INITED = 7,
    CS_RET_FAIL_NOTINIT = 8,
    CS_RET_FAIL_CONNECT = 9,
    CS_RET_FAIL_BIND = 10,
    CS_RET_FAIL_BUSY = 11,
    CS_RET_FAIL_NOTFOUND = 12,
    CS_RET_FAIL_DUPLICATE = 13,
    CS_RET_FAIL_TIMEOUT = 14,
};
#endif

#define CS_FLAG_OFF 0  // the whole host name
#define CS_FLAG_ON 1   // the name up to its first dot

// Fills the `len` bytes of `host` with zeros and puts the host name there
// (gethostname: a name longer than len - 1 bytes may be cut without its NUL
// from the system, so the caller gives room). With CS_FLAG_ON the name is cut
// at its first dot; a name that begins with a dot stays whole.
// Traces "start - ..." and "end - ..." at level 16 through `loghandle`
// (may be NULL).
// CS_RET_SUCCESS, or CS_RET_FAIL_UNKOWN for a NULL host, len <= 0, a suffix
// other than 0 or 1 (host untouched) or a failed gethostname (host zeroed).
int cs_gethostname(char *host, int len, int suffix, void *loghandle);

#ifdef __cplusplus
}
#endif
