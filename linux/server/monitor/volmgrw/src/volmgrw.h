// vtqvolmgrw, the volume-manager agent: its run record and the routines the
// program and its unit test share (volmgrw.cpp). The program's entry is
// volmgrw_main.
#pragma once

#include "mon_skel.h"

#define VOLMGRW_STR 1024
#define VOLMGRW_DEVNAME 10256
#define VOLMGRW_OUTBUF 15000

typedef struct _VOLMGRW_INFO {
    char rscname[MON_RSCNAME_SIZE];
    char type[VOLMGRW_STR];
    char devname[VOLMGRW_DEVNAME];
    int timeout;
    int margin;
    char vxprint_path[VOLMGRW_STR];
    int vxprint_errval;
    char vxctl_path[VOLMGRW_STR];
} VOLMGRW_INFO;

// One run of the agent (command line, check, report); its exit code.
int volmgrw_main(int argc, char **argv);
// The agent's module state (log handle, status text `shmbuf`, install path).
MON_STATE *volmgrw_state(void);

// Timed checks: each runs its worker on a thread under info->timeout
// seconds and answers the worker's result, or 7 (time-out; the command is
// killed), 13, 14, 15, 17 (thread failures).
int volmgrw_lvm(VOLMGRW_INFO *info);
int volmgrw_vxvm(VOLMGRW_INFO *info);
// ZFS pool check, which nothing in the agent calls: runs `zpool list -H -o
// health <pool>`, <pool> the last path element of devname, found on PATH.
// Its first output line decides, without regard to case: "online" 0,
// "degraded" 191 (status text "ZFS pool <devname> is DEGRADED !"), anything
// else 23. No output: 20; the command not started: 2; ended by a signal: 6.
int volmgrw_zfspool(VOLMGRW_INFO *info);
void *volmgrw_exec_lvm(void *arg);
void *volmgrw_exec_vxprint(void *arg);
void *volmgrw_exec_vxctl(void *arg);
void *volmgrw_exec_zfspool(void *arg);
// Waits up to timeout seconds for the worker's done mark; the whole seconds
// waited, or timeout.
int volmgrw_wait_tout(int timeout);
