// Results of the cs_* helpers (the monitor agents' cs_gethostname, the log
// bridge's cs_mkdir and cs_rmdir): one enum, which both headers include, so
// that one program may include both.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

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

#ifdef __cplusplus
}
#endif
