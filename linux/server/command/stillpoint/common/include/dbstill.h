// The database quiesce commands' frame: a suspending run (-s) quiesces a
// database and waits; a resuming run (-r) for the same database asks it,
// through two FIFOs in <install>/tmp, to resume, and gets the result back.
// The frame does the start-up, the settings lookups, the rendezvous, the
// prompt and the exit code; a back end (Oracle or MySQL) supplies the
// operations declared at the end.
#pragma once

#include <cstdint>

struct DBSTILL_PARAM {
    int isStill;  // FLAG_*
    char dbname[256];
    char instance[256];  // stays empty; used only in the FIFO names
    char username[256];
    char password[256];
    char vdiuser[256];
};

enum { FLAG_UNKNOWN = -1, FLAG_RESUME = 0, FLAG_SUSPEND = 1 };

// Exit codes; each has its prompt text.
enum {
    DBSTILL_SUCCESS = 0,
    DBSTILL_ERR_PARM = 2,
    DBSTILL_ERR_CONN = 3,
    DBSTILL_ERR_USER = 4,
    DBSTILL_ERR_SUSPEND = 5,
    DBSTILL_ERR_RESUME = 6,
    DBSTILL_ERR_TIMEOUT = 7,
    DBSTILL_ERR_INTERNAL = 99,
};

// The one message on the FIFOs: 8 bytes, host byte order.
struct EVENT_PACK {
    int32_t event;
    int32_t retcode;
};
enum { EVENT_RESUME = 1001, EVENT_RESUME_END = 2001, EVENT_ACK = 100 };
enum { IDX_PIPE_SUSPEND = 0, IDX_PIPE_RESUME = 1 };
enum { IDX_NOT_EXIST = 0, IDX_EXISTS = 1, IDX_EXISTS_NOT_PIPE = 2 };

extern DBSTILL_PARAM gparam;

// Log levels of the frame and the back ends.
enum { STILL_ERR = 1, STILL_WARN = 2, STILL_INFO = 4, STILL_DETAIL = 8, STILL_FINE = 32 };

// Formats into 1024 bytes (longer text is cut) and writes one trace record;
// nothing while no log is open.
void Log(int level, const char *file, int line, const char *func, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
#define STILL_LOG(lv, ...) Log((lv), __FILE__, __LINE__, __func__, __VA_ARGS__)

// Settings file lookups ("<install>/etc/stillpoint.conf", "key:value:" lines).
// GetPassword: 0 found (copied into `password`, 256 bytes), 4 no line for the
// user (or a value that does not fit), 99 no working folder or no usable file.
int GetPassword(const char *user, char *password);
// 0 and the value (256 bytes) when found and all digits; else 99.
int GetTimeoutVal(const char *key, char *value);
// 0 and the driver name (256 bytes) when found; else 99.
int GetODBCDriver(const char *key, char *driver);

// Whether both FIFO names for this database name fit their 256 bytes.
bool StillNameFits(const char *dbname);

// A run-time loaded library's function table: each entry's address is
// stored through `func`; the table ends with an entry whose name is NULL or
// empty. Answers the index of the first symbol that did not resolve (its
// loader text in *err), or -1 when all did. `ok` is called for each one that
// resolved.
struct DLLFUNC {
    void **func;
    const char *name;
};
int dll_resolve(void *lib, const DLLFUNC *table, const char **err, void (*ok)(const char *name));

// ---- supplied by the back end
extern const char *const kStillModule;  // "orclstill" or "mysqlstill"
int Prepare(int argc, char **argv);
int Suspend();
int Resume();
int Finish();
void usage();
