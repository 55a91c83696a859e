// traceopen: opens the process's trace log, the one handle (g_hlog) that the
// trace module's trace, tracehandle and traceclose write through.
//
// Linking with the trace module (linux/server/process/rstd, rstdtrace): that
// module has a four-argument traceopen of its own and the strong definition
// of g_hlog. A program that uses this traceopen with its tracers links
// montraceopen ahead of rstdtrace (this traceopen is then the one defined,
// and rstdtrace's own traceopen object is never pulled in) and includes this
// header before trace.h (VTQ_MONITOR_TRACEOPEN keeps trace.h from declaring
// the other one). Both then use the one handle g_hlog.
#pragma once

#define VTQ_MONITOR_TRACEOPEN 1

#ifdef __cplusplus
extern "C" {
#endif

// The process's trace log handle (NULL while none is open). Defined here as a
// weak symbol so that the trace module, when linked, owns the one definition.
extern void *g_hlog;

// Opens the trace log of module `type`: log level and size from
// /root/<type>/log/level and size of the policy <type> (4 and 1000000 when the
// library cannot start, the policy cannot be loaded or a key cannot be read;
// no configuration is loaded for it, and the configuration library is ended
// again before the log is opened: a caller that needs it starts it anew).
// 0 when the trace log is open afterwards (a second call keeps the first
// log); 1 for a NULL or empty type or a failed log_init.
int traceopen(char *type);

#ifdef __cplusplus
}
#endif
