// The CS_RET_* values as each header alone defines them (one translation
// unit per header, so that neither sees the other's definition).
#pragma once

#include <vector>

std::vector<int> cs_ret_values_of_cs_dir_h();
std::vector<int> cs_ret_values_of_cs_hostname_h();

// Lists the fifteen results in the order of their values 0 to 14.
#define CS_RET_VALUE_LIST                                                                            \
    {CS_RET_SUCCESS,       CS_RET_FAIL_PARM,    CS_RET_FAIL_EXIST,   CS_RET_FAIL_GETADDRINFO,     \
     CS_RET_FAIL_SOCKET,   CS_RET_FAIL_IOCTL,   CS_RET_FAIL_UNKOWN,  CS_RET_FAIL_INITED,          \
     CS_RET_FAIL_NOTINIT,  CS_RET_FAIL_CONNECT, CS_RET_FAIL_BIND,    CS_RET_FAIL_BUSY,            \
     CS_RET_FAIL_NOTFOUND, CS_RET_FAIL_DUPLICATE, CS_RET_FAIL_TIMEOUT}
