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
// Empties a directory, nested ones included (its entries go, the directory
// stays). Walks with descriptors (openat/fstatat/unlinkat, O_NOFOLLOW): a
// link inside is removed, its target untouched, and no link is ever
// followed out of the tree, also when one is swapped in during the walk.
// 0 (also when the directory cannot be listed: a warning is logged);
// RC_ERROR_PARAM when the path does not exist or is not a directory (a link
// to one counts as not a directory); RC_ERROR_OTHER when an entry cannot be
// removed (what was removed stays removed). An entry that vanishes during
// the walk counts as removed.
int rc_gmint_emptydir(const char *path);
// Frees a directory listing of `num` entries and the listing; 0.
struct dirent;
int rc_free_scandir(struct dirent **list, int num);

// ---- answers that belong to other modules ----------------------------------------
// Group elapsed times (talk 48), served by rc_gmint_elapsed.cpp.
int rc_gmint_get_grp_elapsedtime(const char *grpname, void **odata, int *odatasize);

// ---- start and stop time information (talks 34 to 36, src/gmint/rc_gmint_timeinfo.cpp)
// The local server's recorded times through reg_get_localtime. 34: type 1
// the start, 2 the stop, 8 both into `out` (other types: 0, nothing filled).
// 35: the group (empty: every group) and resource times of request type
// `type` (1 to 4, 6 to 8); 36: the monitor (empty: every monitor) times,
// type 5. Both grow *odata with realloc to {num, entries} and set
// *odatasize; with no object at all they answer 0 and leave the buffer as
// given. Results: 0; RC_ERROR_XML (a time file name unreadable);
// RC_ERROR_PARAM (bad type); RC_ERROR_ALLOC; RC_ERROR_REGTIME (a time
// unreadable, among them an object name the registry refuses); the result
// of a failed listing.
int rc_gmint_getevttime_srv(int type, RC_TALKDAT_GET_TIMEINFO_SRV_OUT *out);
int rc_gmint_getevttime_grp(int type, const char *grpname, void **odata, int *odatasize);
int rc_gmint_getevttime_mon(int type, const char *monname, void **odata, int *odatasize);

// ---- events (src/ibsv/ibsv_notice.cpp) ---------------------------------------------
// Applies a cluster event to the own cache (see ibsv_mainte.h); 0.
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
