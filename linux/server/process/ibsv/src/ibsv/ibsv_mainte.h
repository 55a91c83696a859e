// The maintenance of the status cache: the maintenance thread, cluster
// events and notices, the configuration rebuild and the cluster-state
// notice (see docs/ibsv-maintenance.md).
#pragma once

#include "rc_talk.h"

// ---- events and peer notices (src/ibsv/ibsv_notice.cpp) -------------------------
// Applies one cluster event to the own cache under the cache lock: the first
// event bit set decides the level dropped (server 0x10000 for srcname;
// heartbeat 0x100000, network partition 0x200000, forced stop 0x400000,
// resource 0x40000, monitor 0x80000 for srcsrv; group 0x20000 for srcsrv and
// dstsrv, each when not empty). An event about the local server also tells
// every other server (talk 51). Always 0.
// (declared with the talk server's routines in rc_gmint_talk.h)
// int ibsv_cache_status_change(const RC_TALKDAT_EVT_INFO *evt);

// Talk 50 with the event to every loaded server, the local one included;
// talk 49 to every loaded server. Both hold the cache lock over the loop; a
// failed talk drops what is cached about that server (the session probe also
// closes its connection). Both answer 0.
int ibsv_event_notice(const RC_TALKDAT_EVT_INFO *evt);
int ibsv_check_ibsession(void);

// ---- the maintenance thread (src/ibsv/ibsv_cache.cpp) ----------------------------
// Event-check state kept by the maintenance thread.
typedef struct _ibsv_evt_checkinfo {
    int evtcntreset;              // 1: forget both counts at the next pass
    int attached;                 // 1 while the event table is attached
    int detached;                 // 1 after a detach no attach has followed
    int firstloop;                // 1 until the first count was taken
    unsigned int shmevtcnt_cur;   // the table's running count as last read
    unsigned int shmevtcnt_last;  // events handled up to this count
} ibsv_evt_checkinfo;

// Settings of the thread (read once when it starts).
typedef struct _ibsv_mainte_settings {
    int chksession;  // seconds between session checks (/root/ibsv/chksession/interval, 3600)
    int chkcache;    // seconds between full refreshes (/root/ibsv/chkcache/interval, 1800)
    int startshift;  // 0: no start delay (/root/ibsv/maintenance/startshift, 1)
    int priority;    // local priority; delay 10 s per unit (/root/server@<local>/priority, 32)
} ibsv_mainte_settings;

void ibsv_mainte_read_settings(ibsv_mainte_settings *s);
// One wait of at most a second on the process manager's notice.
void ibsv_sem_wait_ibnotice(void);
// The local server's values dropped (and the peers told) after a notice: 0.
int ibsv_chgclsstat_notice(void);
// 0, 5 when the event count cannot be read, or the failure of ibsv_evt_get.
int ibsv_evt_check(ibsv_evt_checkinfo *pevtchkinfo);
// Forwards and applies events lastcnt .. latestcnt-1: 0, or 1 (no memory).
int ibsv_evt_get(unsigned int lastcnt, unsigned int latestcnt);
// The full refresh: every value of the cache asked again, under the lock,
// with the peer time-out lowered to /root/ibsv/maintenance/apito.
void ibsv_cache_update(void);
