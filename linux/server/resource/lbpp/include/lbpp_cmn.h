// Probe-port resource: the settings record and its reader, the 16-byte
// record that the agent vtqlbpp, the listener vtqlbppp and the monitor
// vtqlbppw share in the resource's free area of the resource table, and the
// helpers all three need (library lbpp_cmn).
//
// Contract:
// - lbpp_xml_get_config reads the five settings of a resource with policy
//   "lbpp" (backlog defaults to 20; the others are required): 0, or 99 with
//   the status text "Internal error. (status=99)" (rsccmn.h).
// - The shared record is always read and written whole (16 bytes) with no
//   group, the type "lbpp" and the resource's name. Its layout is fixed:
//   offset 0 the tick (8 bytes, xmllib_times), 8 the listener's pid (0 = no
//   listener), 12 the flag (1: no probe came within `timeout`), all in the
//   machine's byte order.
// - lbpp_take_name accepts a command-line value as a resource, group or
//   monitor name only when it is present, does not begin with '-', fits the
//   32-byte field whole and may stand in a key path (xmllib_check_name): a
//   cut name could name another resource's record.
// - lbpp_read_names: the "-r"/"-g" options of the agent and the listener.
// - lbpp_listener_cmdline: the listener's command line as /proc shows it,
//   "<install>/bin/vtqlbppp -r <resource> -g <group>" (single blanks).
#pragma once

#include <stddef.h>
#include <sys/types.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LBPP_NAME_SIZE 32
#define LBPP_TYPE "lbpp"
#define LBPP_LISTENER "vtqlbppp"

typedef struct _LBPP_INFO {
    char rscname[LBPP_NAME_SIZE];
    char grpname[LBPP_NAME_SIZE];
    int act_timeout;
    int deact_timeout;
    char port[LBPP_NAME_SIZE];
    int timeout;
    int backlog;
} LBPP_INFO;

typedef struct _LBPP_SHM_INFO {
    clock_t last_modified;  // listener's tick at its last write
    pid_t pid;              // listener daemon; 0 = none
    int listen_timeout;     // 1: no probe within `timeout`
} LBPP_SHM_INFO;

#ifdef __cplusplus
static_assert(sizeof(clock_t) == 8, "the tick is 8 bytes");
static_assert(sizeof(LBPP_SHM_INFO) == 16, "the shared record is 16 bytes");
static_assert(offsetof(LBPP_SHM_INFO, last_modified) == 0, "tick at 0");
static_assert(offsetof(LBPP_SHM_INFO, pid) == 8, "pid at 8");
static_assert(offsetof(LBPP_SHM_INFO, listen_timeout) == 12, "flag at 12");
#endif

int lbpp_xml_get_config(LBPP_INFO *plbppinfo, const char *rscname);

// The record of resource `rscname`: shmrm_getrscfree / shmrm_setrscfree's
// result (0 success).
int lbpp_shm_read(const char *rscname, LBPP_SHM_INFO *rec);
int lbpp_shm_write(const char *rscname, clock_t tick, pid_t pid, int listen_timeout);

// 1 and the name copied into dest (32 bytes) when value is usable, else 0.
int lbpp_take_name(const char *value, char *dest);

// Reads "-r <resource>" and "-g <group>" (any case, any order) from
// argv[first] on into info->rscname and info->grpname; other words are
// traced and skipped. 0 when both names are set, else 1 (traced).
int lbpp_read_names(int argc, char **argv, int first, LBPP_INFO *info);

// Writes the listener's command line into buf (size bytes).
void lbpp_listener_cmdline(const char *installpath, const char *rscname, const char *grpname, char *buf,
                           size_t size);

#ifdef __cplusplus
}
#endif
