// Internal: log lines of the common module, handed to the sink that the
// program set with rc_common_set_log.
#pragma once

#include <errno.h>

void rc_common_log(int level, int line, const char *func, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

#define RC_COMMON_LOG(level, ...) rc_common_log((level), __LINE__, __func__, __VA_ARGS__)
