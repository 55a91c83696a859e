// Log library: per-module trace logs, event messages, command messages,
// rotating plain logs and performance logs, all under <install>/log.
// Every call is thread-safe; a NULL handle makes writes harmless no-ops.
#pragma once

#include <stdarg.h>
#include <sys/time.h>

#ifdef __cplusplus
extern "C" {
#endif

// Trace levels (a bit mask); LOG_LEVEL_EVENT writes an event message.
#define LOG_LEVEL_ERR 0x0001
#define LOG_LEVEL_WARN 0x0002
#define LOG_LEVEL_INFO 0x0004
#define LOG_LEVEL_DETAIL 0x0008
#define LOG_LEVEL_TRACE 0x0010
#define LOG_LEVEL_FINE 0x0020
#define LOG_LEVEL_EVENT 0x8000

// Destination slots of log_cmdwrite: nine names of 24 bytes, the list ends at
// the first empty slot.
#define LOG_CMD_DESTNUM 9
#define LOG_CMD_DESTLEN 24

// Start record of one timing of a performance log.
typedef struct _LOG_PERF_INFO {
    struct timeval start;
    int flag;
    int reserve;
} LOG_PERF_INFO, log_perf_info;

int log_init(const char *module, void **handle, int level, int size, const char *path);
// Trace record: level, event id, source file, line, function, printf text.
// At LOG_LEVEL_EVENT: event id of the module's catalogue and its parameters
// (fmt may be NULL or a type list such as "%s%d").
int log_write(void *handle, int level, int eid, const char *file, int line, const char *func,
              const char *fmt, ...);
int log_term(void *handle);

int log_cmdwrite(void *handle, char dest[LOG_CMD_DESTNUM][LOG_CMD_DESTLEN], const char *level, int eid,
                 const char *msg);
int log_chg_param(const char *type, int level, int size, int option);
int log_get_lastevttime(void *handle, char *buf);

int log_util_init(const char *name, void **handle, int kind, int level, int size, int gennum, int option,
                  void *reserve, const char *path);
int log_util_write(void *handle, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int log_util_term(void *handle);

int log_util_perf_init(void **handle, const char *type, int kind);
int log_util_perf_start(LOG_PERF_INFO *info, int option, void *reserve);
int log_util_perf_end(void *handle, LOG_PERF_INFO *info, const char *name, const char *instruction,
                      const char *result_text, int result, int option, void *reserve);
int log_util_perf_term(void *handle);

#ifdef __cplusplus
}
#endif
