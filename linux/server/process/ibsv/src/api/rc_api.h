// Request entry, dispatch table and the handlers served so far.
#pragma once

#include "rc_api_dat.h"

// The dispatch table, indexed by request code; fixed at build time.
extern const rc_ctl_callback rc_api_ctl_callbacks[RC_API_CODE_MAX];

// The entry's work on a given table of RC_API_CODE_MAX rows
// (rc_api_callback passes rc_api_ctl_callbacks).
int rc_api_dispatch(const rc_ctl_callback *table, int code, void *idata, int idatasize, void **odata,
                    int *odatasize);

// Request 9: a time-out extension of this server alone is refused.
int rc_api_to_extend(void *idata, int idatasize, void **odata, int *odatasize);

// ---- server requests (codes 10, 23, 44, 76, 78) ---------------------------------
// 23 and 44 hold the cache lock for their whole run and store what they
// learn; a server that cannot be asked shows as 2 (offline in the local node
// table) or 9. 76: each server's clock by talk, "-" for an offline or silent
// server. 10 and 78 pass a talk on to every server not offline in the local
// node table; 10 answers RC_ERROR_SOMEERROR when any server failed, 78 when
// no server took the record (RC_ERROR_SHM when the node table cannot be read).
int rc_api_allto_extend(void *idata, int idatasize, void **odata, int *odatasize);
int rc_api_get_srv_stat(void *idata, int idatasize, void **odata, int *odatasize);
int rc_api_get_srv_stat_ex(void *idata, int idatasize, void **odata, int *odatasize);
int rc_api_get_srvtime_info(void *idata, int idatasize, void **odata, int *odatasize);
int rc_api_set_ocwminfo(void *idata, int idatasize, void **odata, int *odatasize);

// ---- enumerations (codes 11 to 15) ----------------------------------------------
// Lists of VTQ_NAME records ({num, names[]}, 4 + 564 * num bytes) built from
// the configuration as currently loaded: servers in priority-id order (record
// i is the server with priority id i), groups, monitors, heartbeats and
// resources of a type sorted by name, the resources of one group in
// dependency order (sorted by name when that order cannot be made, or with a
// type filter). Nothing configured: the empty 4-byte list. A text field of the
// input without its NUL: RC_ERROR_OTHER. On success the reply is malloc'd and
// belongs to the caller; on failure there is none. No lock is taken.
// Direct callers pass the same records (NULL and 0 for servers).
int rc_api_enum_srv(void *idata, int idatasize, void **odata, int *odatasize);
int rc_api_enum_grp(void *idata, int idatasize, void **odata, int *odatasize);
int rc_api_enum_rsc(void *idata, int idatasize, void **odata, int *odatasize);
int rc_api_enum_mon(void *idata, int idatasize, void **odata, int *odatasize);
int rc_api_enum_ic(void *idata, int idatasize, void **odata, int *odatasize);
// The two halves of code 13 (input RC_DAT_ENUM_RSC_IN), without a trace block.
int rc_api_enum_rsc_bygrpname(void *idata, int idatasize, void **odata, int *odatasize);
int rc_api_enum_rsc_byrsctype(void *idata, int idatasize, void **odata, int *odatasize);

// ---- cache dump (code 88) ------------------------------------------------------------
// Writes the status cache to <install>/log/dmp.ibsv, then marks the whole
// cache not cached; always answers 0 (a failed dump is logged).
int rc_api_dump_ibsv_cache(void *idata, int idatasize, void **odata, int *odatasize);

// ---- group, resource, monitor, heartbeat, partition, forced-stop and elapsed-time states ----
// Codes 24, 25, 26, 65, 91, 86, 87, 90 and 83 hold the cache lock for their
// whole run and store what they resolve (a 9 is stored but not marked
// cached); 61, 74, 27, 63, 45, 64, 28 and 81 with a name read afresh and take
// no lock; 81 without input answers from and fills the local group slots.
// Records: rc_api_stat.h. Observers and servers named by 83, 86, 87 and 90
// must be configured (RC_ERROR_NAME otherwise).
int rc_api_get_grp_stat(void *idata, int idatasize, void **odata, int *odatasize);
int rc_api_get_rsc_stat(void *idata, int idatasize, void **odata, int *odatasize);
int rc_api_get_mon_stat(void *idata, int idatasize, void **odata, int *odatasize);
int rc_api_get_mon_stat_ex(void *idata, int idatasize, void **odata, int *odatasize);
int rc_api_get_mon_ret(void *idata, int idatasize, void **odata, int *odatasize);
int rc_api_get_mon_ret_ex(void *idata, int idatasize, void **odata, int *odatasize);
int rc_api_get_grp_stat_local(void *idata, int idatasize, void **odata, int *odatasize);
int rc_api_get_grp_cursrv(void *idata, int idatasize, void **odata, int *odatasize);
int rc_api_get_ic_stat(void *idata, int idatasize, void **odata, int *odatasize);
int rc_api_get_ic_stat_ex(void *idata, int idatasize, void **odata, int *odatasize);
int rc_api_get_ic_stat_old(void *idata, int idatasize, void **odata, int *odatasize);
int rc_api_get_np_stat(void *idata, int idatasize, void **odata, int *odatasize);
int rc_api_get_np_stat_ex(void *idata, int idatasize, void **odata, int *odatasize);
int rc_api_get_np_stat_old(void *idata, int idatasize, void **odata, int *odatasize);
int rc_api_get_fst_stat(void *idata, int idatasize, void **odata, int *odatasize);
int rc_api_get_bootwait_stat(void *idata, int idatasize, void **odata, int *odatasize);
int rc_api_get_elapsedtime_grp(void *idata, int idatasize, void **odata, int *odatasize);

// ---- start and stop time information (codes 69 to 73) ------------------------------
// 69 (type 1, 2, 8), 70 (1 to 4, 6 to 8) and 71 (5) ask every server (or the
// one named) by talk 34, 35 or 36 and merge the answers, grouped by server,
// into {num, VTQ_TIME_INFO[]}; a server that does not answer gives records
// with time "-". A group or monitor name of 32 characters or more answers
// RC_ERROR_PARAM (the talks carry 32-byte names). 72 sends talk 37 to every
// server (or the one named), then runs 73 with opt 0; 73 sends talk 38 to
// every server not down. A node state that cannot be read fails the request
// with RC_ERROR_SHM.
int rc_api_get_timeinfo_srv(void *idata, int idatasize, void **odata, int *odatasize);
int rc_api_get_timeinfo_grp(void *idata, int idatasize, void **odata, int *odatasize);
int rc_api_get_timeinfo_mon(void *idata, int idatasize, void **odata, int *odatasize);
int rc_api_clear_timeinfo(void *idata, int idatasize, void **odata, int *odatasize);
int rc_api_delivery_timeinfo(void *idata, int idatasize, void **odata, int *odatasize);

// ---- configuration change and cluster-state notice (codes 84, 85) ---------------------
// 84 starts the rebuild (reload the configuration and the category type
// policies, rebuild the cache, reconnect the peers) in a detached thread and
// answers 0 at once; rebuilds never run side by side: a request while one
// runs is merged into one more rebuild after it. A configuration that no
// longer loads sets the stop flag. RC_ERROR_PTHREAD when no thread starts.
int rc_api_chgconf_notice(void *idata, int idatasize, void **odata, int *odatasize);
// 85 drops the local server's values (and tells the peers) in a detached
// thread for the actions 0x1000000, 0x2000000, 0x1000001, 0x2000001 (the
// first two re-attach the tables first); other actions are only logged.
int rc_api_chgclsstat_notice(void *idata, int idatasize, void **odata, int *odatasize);
// Waits until no rebuild runs and drops a merged one not yet begun (stop).
void rc_api_chgconf_wait(void);
