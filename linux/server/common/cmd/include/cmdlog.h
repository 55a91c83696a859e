// The own trace log of an operator command (library cmncmd), one family for
// every command that keeps its log this way, with the module word (the
// command's policy and log name, such as "logcf" or "regctrl") as parameter.
//
// Contract:
// - cmd_loginit(module): with the configuration library started by the
//   caller, loads the policy <module>, reads /root/<module>/log/level
//   (default 4) and /root/<module>/log/size (default 1000000), unloads the
//   policy again (both defaults when it does not load) and opens the trace
//   log <install>/log/<module>.log (log_init). 0, or the log library's
//   result (the log then stays closed and cmdlog writes nothing). A second
//   cmd_loginit while the log is open answers 0 and changes nothing.
// - cmdlog(level, src, line, func, fmt, ...): the text formatted by fmt (a
//   format of the caller's own, never outside text) into at most 4095
//   characters, written as data through log_write with event id 0.
//   Nothing when the log is not open or fmt is NULL.
// - cmd_logterm(): closes the log and forgets its handle; nothing when it is
//   not open.
// - cmd_loghandle(): the open handle, NULL when none.
// One log per process; the calls are meant for the command's main thread.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

int cmd_loginit(const char *module);
void cmdlog(int level, const char *src, int line, const char *func, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
void cmd_logterm(void);
void *cmd_loghandle(void);

#ifdef __cplusplus
}
#endif

// The caller's place, for cmdlog(level, CMDLOG_AT, "...").
#define CMDLOG_AT __FILE_NAME__, __LINE__, __func__
