// Telemetry library: a module of a program announces that it takes part in
// the cluster's telemetry (telem_init) and withdraws (telem_term), and
// reads the metrics the cluster's metric collection keeps.
//
// Storage, below <install> (vtq_get_installdir):
//   <install>/work/telem/                the telemetry folder (made when missing)
//   <install>/work/telem/<module>.pid    "<pid>\n" of the process whose module
//                                        took part; replaced atomically
//                                        (temporary file + rename)
//
// Calls are counted per module word and process: each telem_init needs its
// telem_term; the first init writes the module's pid file, the last term
// removes it (only when it still names this process). Thread-safe.
//
// Metrics, read from files in the telemetry folder that the cluster's
// metric collection writes (formats in docs/telemetry.md):
//   <install>/work/telem/grp_uptime   one line per group:
//                                     "<group>\t<server>\t<seconds>\n"
//                                     (names escaped: \\ \t \n \r)
//   <install>/work/telem/applytime    "<time of the last applied configuration>\n"
//
// Event capture of a failed action (telem_ecap_*): a program names the
// capture once (telem_ecap_init), hands over the folders whose files belong
// to it (telem_ecap_collect_directory) and ends it (telem_ecap_term). The
// files land in
//   <install>/work/telem/ecap/<name>/    (made when missing, mode 0700)
// where the cluster's metric collection picks them up. One capture is open
// per process at a time.
//
// A module word is a plain word: 1 to 63 characters of [A-Za-z0-9_-], so it
// never names a file outside the telemetry folder.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

enum {
    TELEM_SUCCESS = 0,
    TELEM_ERR_PARAM = 1,    // NULL or malformed module word
    TELEM_ERR_INSTALL = 2,  // the install directory is not known
    TELEM_ERR_IO = 3,       // the folder or the pid file could not be made
    TELEM_ERR_NOTINIT = 4,  // telem_term without a matching telem_init
    // metric readers
    TELEM_ERR_BUFFER = 5,    // the records do not fit; *size holds the size needed
    TELEM_ERR_NOTFOUND = 6,  // the named group has no record, or no applied time is recorded
    TELEM_ERR_FORMAT = 7,    // a metric file does not hold together (nothing is returned)
    // event capture
    TELEM_ERR_BUSY = 8,  // telem_ecap_init while a capture is open
};

// 0, or TELEM_ERR_PARAM / TELEM_ERR_INSTALL / TELEM_ERR_IO (nothing counted).
int telem_init(const char *module);
// 0, or TELEM_ERR_PARAM / TELEM_ERR_NOTINIT. A pid file that cannot be
// removed is left behind; the call still ends the module's part (0).
int telem_term(const char *module);

// A group's up-time as the metric collection last saw it (516 bytes).
typedef struct _TELEM_MTRC_UPTIME_INFO {
    char grpname[256];
    char srvname[256];  // the group's current server
    int uptime;         // seconds
} TELEM_MTRC_UPTIME_INFO;

// Up-time records. `name` "" (or NULL): every group, in file order; else the
// one named group. `buf` NULL with *size 0 asks the size (0, *size =
// records x 516). With a buffer, *size is its capacity in bytes: records
// that do not fit give TELEM_ERR_BUFFER with the size needed and nothing
// written; else 0 and *size = bytes written. No file: no records (size 0;
// a named group then gives TELEM_ERR_NOTFOUND). Also TELEM_ERR_PARAM (NULL
// size, a buffer with a negative size, a name of 256 bytes or more),
// TELEM_ERR_INSTALL, TELEM_ERR_IO (also: not a regular file),
// TELEM_ERR_FORMAT (also: a file above 16 MiB).
int telem_mtrc_get_grp_uptime(const char *name, TELEM_MTRC_UPTIME_INFO *buf, int *size);

// The time of the last applied configuration as text of at most 25
// characters, NUL-terminated, into `text` (room for 26 bytes). 0, or
// TELEM_ERR_PARAM (NULL), TELEM_ERR_INSTALL, TELEM_ERR_NOTFOUND (no file or
// an empty one), TELEM_ERR_FORMAT (longer than 25 characters or holding a
// control character), TELEM_ERR_IO (also: not a regular file); on failure
// `text` is "".
int telem_mtrc_get_applytime(char *text);

// Opens the capture `name` (a module word as above) and makes its folder
// <install>/work/telem/ecap/<name>/. 0, or TELEM_ERR_PARAM, TELEM_ERR_BUSY
// (another capture is open), TELEM_ERR_INSTALL, TELEM_ERR_IO (the folder
// cannot be made, or something not a folder stands there); on failure no
// capture is open.
int telem_ecap_init(const char *name);
// Copies the regular files directly inside folder `dir` into the open
// capture's folder under their own names (a file of the same name is
// replaced as a whole). Sub-folders and everything else are skipped;
// symbolic links are never followed: neither `dir` itself nor an entry that
// is a link is read, so a link cannot pull a file from elsewhere into the
// capture. 0 every regular file copied (also none); TELEM_ERR_PARAM (NULL or
// empty dir), TELEM_ERR_NOTINIT (no capture open), TELEM_ERR_IO (dir cannot
// be opened as a folder, or a file could not be copied: the others still
// are).
int telem_ecap_collect_directory(const char *dir);
// Ends the open capture; its files stay. 0, or TELEM_ERR_NOTINIT.
int telem_ecap_term(void);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <cstddef>
static_assert(sizeof(TELEM_MTRC_UPTIME_INFO) == 516 && offsetof(TELEM_MTRC_UPTIME_INFO, srvname) == 256 &&
              offsetof(TELEM_MTRC_UPTIME_INFO, uptime) == 512);
#endif
