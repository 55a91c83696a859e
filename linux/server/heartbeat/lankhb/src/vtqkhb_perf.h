// Heartbeat performance log: one CSV line per resource, server and interval
// into <install>/perf/cluster/heartbeat/<kind>.cur (the log library's
// performance log of kind LOG_PERF_KIND_HEARTBEAT), written only by the
// performance thread and closed by its exit handler.
//
// Line (after the library's "<time>", field): 14 quoted fields
//   "rsc","kind","own server","server","recv count","recv errors","recv min",
//   "recv max","recv avg","send count","send errors","send min","send max","send avg"
// A minimum and an average are 0 when the count is 0; the average is
// total / count in integer arithmetic. A NULL name is "unknown".
#pragma once

#include <string>

#include "vtqhbdev.h"

extern void *g_vtqhbperf_loghandle;

int vtqhbperf_init(const char *kind);
int vtqhbperf_write(const char *kind, const char *rsc, const char *myname, const char *sv, vtqhbperf_data *recv,
                    vtqhbperf_data *send);
int vtqhbperf_term(void);
// total / count; with count 0 it sets min_value to 0 and gives 0.
unsigned int vtqhbperf_check_and_get_average(vtqhbperf_data *data);
// The 14 fields as vtqhbperf_write hands them to the log (averages computed,
// the counters' minimums set to 0 where the count is 0).
std::string vtqhbperf_line(const char *kind, const char *rsc, const char *myname, const char *sv,
                           vtqhbperf_data *recv, vtqhbperf_data *send);
