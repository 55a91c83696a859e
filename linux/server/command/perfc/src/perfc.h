// vtqperfc: cluster statistics (group start and stop times, a monitor's
// average response time) and the CloudWatch metrics run. Internal header of
// the program's modules.
#pragma once

#include <atomic>
#include <string>

#include "perfc_mon.h"

#define PERFC_LOG(lv, ...) log_write(g_perfc.hlog, (lv), 0, __FILE__, __LINE__, __func__, __VA_ARGS__)

// Infotype of PERFC_INFO.
enum { PERFC_INFO_START = 0, PERFC_INFO_STOP = 1, PERFC_INFO_TABLE = 2, PERFC_INFO_MONITOR = 3 };

typedef struct _PERFC_INFO {
    char targettype[32];
    char targetname[32];
    char filepath_cur[1024];
    char filepath_pre[1024];
    char id[32];
    int timeout;
    int infotype;
} PERFC_INFO;

// Module state.
struct PerfcState {
    char insdir[1024] = "";
    char hostname[256] = "";
    void *hlog = nullptr;
    bool xmlinit = false, pol_all = false, pol_perfc = false, config = false;
    bool help = false;
    int metrics = 0;  // options of the metrics run seen
    char ns[256] = "";
    char instanceid[32] = "";
    std::atomic<int> flag{PERFC_FLAG_RUNNING};
};
extern PerfcState g_perfc;

int perfc_get_mypolicy(PERFC_INFO *info);
int perfc_get_moninfo(PERFC_INFO *info, PERFC_MON_STATISTICS *stat);
int perfc_get_hostname(char *buf, size_t size);
int perfc_metrics_send(PERFC_INFO *info);
// The table of perfc_make_msg for (name, start, stop) rows.
std::string perfc_table(const std::string *names, const unsigned *start, const unsigned *stop, size_t n);
