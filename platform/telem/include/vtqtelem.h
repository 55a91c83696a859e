// Telemetry library: a module of a program announces that it takes part in
// the cluster's telemetry (telem_init) and withdraws (telem_term). The
// metric readers come with the programs that need them.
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
};

// 0, or TELEM_ERR_PARAM / TELEM_ERR_INSTALL / TELEM_ERR_IO (nothing counted).
int telem_init(const char *module);
// 0, or TELEM_ERR_PARAM / TELEM_ERR_NOTINIT. A pid file that cannot be
// removed is left behind; the call still ends the module's part (0).
int telem_term(const char *module);

#ifdef __cplusplus
}
#endif
