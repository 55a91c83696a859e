// Log lines of the shared utilities (library cmnutil) and of the
// information base server's common module that builds on them: every line
// goes to the one sink the program sets with rc_common_set_log (none by
// default), so the library needs no log library of its own.
//
// level: 1 error, 2 warning, 4 information, 8 detail; the text reaches the
// sink as plain data. errno is kept across a log call. The sink may be
// called from any thread; setting it is atomic.
#pragma once

#include <errno.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*rc_common_logfn)(int level, int line, const char *func, const char *text);
void rc_common_set_log(rc_common_logfn fn);

#ifdef __cplusplus
}
#endif

// Internal to the modules that write: formats with the module's own
// constant formats (never text from outside) and hands the line to the sink.
void rc_common_log(int level, int line, const char *func, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

#define RC_COMMON_LOG(level, ...) rc_common_log((level), __LINE__, __func__, __VA_ARGS__)
