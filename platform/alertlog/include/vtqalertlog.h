// Alert-log library: the cluster's alert records.
//
// Where records are kept: in the one alert store of the log library,
// <install>/log/alert.log and its previous generation alert.log.1 (vtqlog.h,
// "the alert log"), which log_cmdwrite's "alert" destination also writes. A
// record written here and a command message sent to "alert" therefore read
// back alike. The store is appended under the log library's lock and rotated
// by it at 1000000 bytes; the records of both generations are read.
//
// Ids and write times: alert_log_lib_write gives each record the next id
// (one more than the newest record's id, 1 for an empty store), taken under
// the store's lock so that writers of several processes never share one, and
// the write time now ("YYYY/MM/DD hh:mm:ss.mmm", local time); the caller's
// alert_id and szWriteTime are replaced (and written back into its record).
//
// What check_alert_record_info refuses: a NULL record, a text field that is
// not NUL-terminated within its width, a level other than "", "1", "2" or
// "3". Everything else (an unknown server, a time that is not a timestamp,
// an empty message) is kept: the readers deal with such records.
//
// Pages: get_alert_by_count reads newest first. Page p of a page size n holds
// the records p*n .. p*n+n-1 counted from the newest (0 the newest); a page
// past the last is answered with the last page that holds records (page 0
// for an empty store).
//
// Results: 0 or more for success, negative for failure (ALT_ERR_*).
// The calls are thread-safe as far as the log library's are; init and term
// are meant for the program's start and end.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _ALERT_RECORD_INFO {
    unsigned int alert_id;
    char szEventID[8];
    char szLevel[8];  // "1" error, "2" warning, "3" information
    char szServer[65];
    char szModType[32];
    char szWriteTime[24];
    char szServerTime[24];  // "YYYY/MM/DD hh:mm:ss.mmm"
    char szAlertMessage[512];
} ALERT_RECORD_INFO;

#ifdef __cplusplus
static_assert(sizeof(ALERT_RECORD_INFO) == 680, "ALERT_RECORD_INFO size");
static_assert(offsetof(ALERT_RECORD_INFO, szEventID) == 4, "ALERT_RECORD_INFO layout");
static_assert(offsetof(ALERT_RECORD_INFO, szLevel) == 12, "ALERT_RECORD_INFO layout");
static_assert(offsetof(ALERT_RECORD_INFO, szServer) == 20, "ALERT_RECORD_INFO layout");
static_assert(offsetof(ALERT_RECORD_INFO, szModType) == 85, "ALERT_RECORD_INFO layout");
static_assert(offsetof(ALERT_RECORD_INFO, szWriteTime) == 117, "ALERT_RECORD_INFO layout");
static_assert(offsetof(ALERT_RECORD_INFO, szServerTime) == 141, "ALERT_RECORD_INFO layout");
static_assert(offsetof(ALERT_RECORD_INFO, szAlertMessage) == 165, "ALERT_RECORD_INFO layout");
#endif

#define ALT_ERR_NOTINIT (-1)  // alert_log_lib_init has not succeeded
#define ALT_ERR_PARAM (-2)    // bad argument or record
#define ALT_ERR_STORE (-3)    // the store cannot be read or written
#define ALT_ERR_INSTALL (-4)  // the install directory is not known

// 1: a program using the library lifts its core-file limit (the library
// leaves it 0: no such request).
extern int alt_rlimit_core;
// The library's log: the handle given to alert_log_lib_init, or, given NULL,
// the library's own trace log "alertlog" (NULL when that cannot be opened;
// the log library then ignores writes).
extern void *alt_log_handle;
// Event id the library's log lines are written under (0: plain lines).
extern int eid;

// Starts the library. loghandle: a log_init handle to log into (borrowed), or
// NULL to open the library's own log. 0; ALT_ERR_INSTALL when the install
// directory is not known or is no folder (the store cannot be found; nothing
// is made).
int alert_log_lib_init(void *loghandle);
// Ends the library (closes its own log). 0; ALT_ERR_NOTINIT before init.
int alert_log_lib_term(void);
// Reads page *page of *perpage records (newest first, see above) into
// records, which has room for `count`; at most min(count, *perpage) are
// copied. On success *perpage = records copied, *page = the page delivered
// and the result is the number of records in the store (0 or more).
// Negative: ALT_ERR_NOTINIT, ALT_ERR_PARAM (NULL pointer, count or *perpage
// below 1, *page below 0), ALT_ERR_STORE.
int get_alert_by_count(int count, int *perpage, int *page, ALERT_RECORD_INFO *records);
// 0 when the record can be written, ALT_ERR_PARAM otherwise (see above).
int check_alert_record_info(const ALERT_RECORD_INFO *record);
// Checks and appends one record (id and write time set, see above).
// 0; ALT_ERR_NOTINIT, ALT_ERR_PARAM, ALT_ERR_STORE.
int alert_log_lib_write(ALERT_RECORD_INFO *record);

#ifdef __cplusplus
}
#endif
