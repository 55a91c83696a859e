// Answering routines of the talk server that build lists or reach other
// modules. Each grows the reply the talk server allocated (realloc) and sets
// its new size; on failure the reply stays the caller's to free.
#pragma once

#include "rc_talk.h"

#ifdef __cplusplus
extern "C" {
#endif

// Talk 43: every group with its state on this server, read from the
// resource table (never from the status cache: the talk server must not
// wait on the cache lock, see docs/ibsv-peer-talk.md).
int rc_gmint_getallgrp_stat(void **odata, int *odatasize);
// Talk 44: every group with the server where it is active.
int rc_gmint_getallgrp_srv(void **odata, int *odatasize);
// Talk 54: the state of heartbeat `icname` as seen for every server, item
// i for the server of priority id i.
int rc_gmint_get_icrscsvstat(const char *icname, void **odata, int *odatasize);
// Talk 29: the CPU frequency level (32 bytes); "-" while the CPU frequency
// control is not initialised, which it never is in this daemon.
int rc_gmint_get_cpufreq(char *plevel);
// Empties a directory (its entries go, the directory stays; links are
// removed, never followed): 0, or 1 when it cannot be read or an entry
// cannot be removed.
int rc_gmint_emptydir(const char *path);

// ---- answers that belong to other modules ----------------------------------------
// Start and stop time information (talks 34 to 36) and the application of
// a forwarded event to the cache (talk 50). Group elapsed times (talk 48):
// rc_gmint_elapsed.h.
// Until those modules exist they answer RC_ERROR_OTHER; the event notice
// marks the whole cache not cached (never an answer from a stale cache).
int rc_gmint_getevttime_srv(int type, RC_TALKDAT_GET_TIMEINFO_SRV_OUT *out);
int rc_gmint_getevttime_grp(int type, const char *grpname, void **odata, int *odatasize);
int rc_gmint_getevttime_mon(int type, const char *monname, void **odata, int *odatasize);
int rc_gmint_get_grp_elapsedtime(const char *grpname, void **odata, int *odatasize);
int ibsv_cache_status_change(const RC_TALKDAT_EVT_INFO *evt);

// Work the talk server handed on because the cache lock was busy (talks 50
// and 51): run by the daemon's main loop, which takes the lock itself.
void rc_api_rctalk_deferred_run(void);
// Number of handed-on jobs not yet run (tests).
int rc_api_rctalk_deferred_count(void);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
extern "C" {
#endif
// Flags of server `srvname` (request 44): the local server's from its node
// table (isolated 0, hold 0, wait state; RC_ERROR_SHM when it cannot be
// read), another server's by the talk "get server flags" (a failed talk
// gives isolated 0, wait state -1, hold 0 and still succeeds; a server the
// node table does not know answers 5). Each out pointer may be NULL.
int rc_gmint_getsrvflg(const char *srvname, int unused, int *isolated, int *waitstat, int *holdstat);
#ifdef __cplusplus
}
#endif
