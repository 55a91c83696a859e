// Group elapsed-time statistics: the start and stop times of each group on
// this server, read from the group performance log
// <install>/perf/cluster/group/group.pre and group.cur (read, never written).
//
// A line counts for group G and kind K ("Start" or "Stop") when, split at
// its commas, field 2 equals "\"G\"", field 3 equals "\"K\"" and field 4
// equals "\"Success\"" (whole fields, quotes included; a field that only
// begins with the name does not count), and a field follows field 4. Its
// sample is the text between the first and the last double quote of the
// last field: a decimal integer of fewer than 32 characters, the empty text
// being 0. Lines that do not parse are skipped.
//
// Samples: the last /root/ibsv/perf/num (100 when unreadable or below 1)
// of each group and kind, the previous file read before the current one; a
// negative sample ends the series. Statistics of n samples: maximum,
// minimum, median (the middle sample, or the mean of the two middle ones
// rounded down) and average (rounded down); sums are 64-bit. No sample: 0.
#pragma once

#include <stdint.h>

#include "rc_talk.h"

#ifdef __cplusplus
extern "C" {
#endif

// The eight values of one group.
typedef struct _PERF_INFO_GRP {
    uint32_t startmaxelpsd;
    uint32_t startmdlelpsd;
    uint32_t startminelpsd;
    uint32_t startavgelpsd;
    uint32_t stopmaxelpsd;
    uint32_t stopmdlelpsd;
    uint32_t stopminelpsd;
    uint32_t stopavgelpsd;
} PERF_INFO_GRP;

// Talk 48 reply: grpnum items (network order on the wire, see rc_talk_conv).
typedef struct _RC_TALKDAT_ELAPSEDTIME_GRP {
    char grpname[256];
    PERF_INFO_GRP perf;
} RC_TALKDAT_ELAPSEDTIME_GRP;

typedef struct _RC_TALKDAT_GET_ELAPSEDTIME_OUT {
    uint32_t grpnum;
    RC_TALKDAT_ELAPSEDTIME_GRP items[];
} RC_TALKDAT_GET_ELAPSEDTIME_OUT;

#define RC_PERF_STAT_START 1
#define RC_PERF_STAT_STOP 2

// One group's values from this server's files: 0 (neither file present:
// all 0), RC_ERROR_OTHER (a present file cannot be opened), RC_ERROR_XML
// (no install directory), RC_ERROR_ALLOC.
int rc_gmint_calc_elapsedtime_grp(const char *grpname, PERF_INFO_GRP *perfinfo_grp);
// 0 when the line is of `target` (the group name within double quotes) with
// kind `type` and, when `result` is not NULL, that result; else RC_ERROR_PARAM.
int rc_gmint_check_elapsedtime_grp(const char *linebuf, const char *target, const char *type,
                                   const char *result);
// The elapsed time of one line: 0, or RC_ERROR_OTHER when it does not parse.
int rc_gmint_get_perfinfo_grp(const char *linebuf, int *grptime);
// Sorts the first perfnum entries of datainfo (up to the first negative)
// and stores their statistics as the start (1) or stop (2) values.
void rc_gmint_sort_elapsedtime_grp(int *datainfo, int perf_stat_type, int perfnum, PERF_INFO_GRP *perfinfo_grp);

#ifdef __cplusplus
}

#include <cstddef>
static_assert(sizeof(PERF_INFO_GRP) == 32);
static_assert(sizeof(RC_TALKDAT_ELAPSEDTIME_GRP) == 288 && offsetof(RC_TALKDAT_ELAPSEDTIME_GRP, perf) == 256);
static_assert(offsetof(RC_TALKDAT_GET_ELAPSEDTIME_OUT, items) == 4);
#endif
