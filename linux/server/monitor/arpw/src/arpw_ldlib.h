// Run-time binding of the ARP agent's platform libraries: the log, IPC and
// configuration libraries opened with dlopen from <install>/lib and their
// calls resolved by name. The agent links the three libraries instead and
// never calls these; they are kept for a build that ships the libraries as
// shared objects.
//
// Library files: "<parent of the working directory>/lib/libvtq<name>.so"
// for each name of garpwldlib ("log", "ipc", "xml"), the agent's working
// directory being <install>/bin ("../bin/.." when it cannot be read).
// Messages go to standard error (no log is open at that point).
#pragma once

#include "vtqipc.h"
#include "vtqlog.h"
#include "vtqxml.h"

#define ARPW_LDLIB_NUM 3

typedef struct _ARPW_LDLIB {
    const char *name;  // "log", "ipc", "xml"
    void *handle;      // dlopen handle, NULL while not loaded
} ARPW_LDLIB;

// The calls resolved by arpw_set_libsymbol, NULL until then.
typedef struct _ARPW_LIBSYMBOL {
    decltype(&::log_init) log_init;
    decltype(&::log_term) log_term;
    decltype(&::log_write) log_write;
    decltype(&::xmllib_init) xmllib_init;
    decltype(&::xmllib_term) xmllib_term;
    decltype(&::xmllib_load_policy) xmllib_load_policy;
    decltype(&::xmllib_unload_policy) xmllib_unload_policy;
    decltype(&::xmllib_load_config) xmllib_load_config;
    decltype(&::xmllib_unload_config) xmllib_unload_config;
    decltype(&::xmllib_get_value) xmllib_get_value;
    decltype(&::xmllib_get_srvsep_value) xmllib_get_srvsep_value;
    decltype(&::xmllib_enum_value) xmllib_enum_value;
    decltype(&::shmcm_attach) shmcm_attach;
    decltype(&::shmcm_detach) shmcm_detach;
    decltype(&::shmcm_getratio) shmcm_getratio;
    decltype(&::shmrm_attach) shmrm_attach;
    decltype(&::shmrm_detach) shmrm_detach;
    decltype(&::shmrm_getdescript) shmrm_getdescript;
    decltype(&::shmrm_setdescript) shmrm_setdescript;
    decltype(&::shmrm_getmonret) shmrm_getmonret;
    decltype(&::shmrm_setmonret) shmrm_setmonret;
} ARPW_LIBSYMBOL;

extern ARPW_LDLIB garpwldlib[ARPW_LDLIB_NUM];
extern ARPW_LIBSYMBOL garpwlibsym;

// Opens the three libraries in table order. 0; 98 when one cannot be opened
// ("dlopen() failed. (err=%s path=%s)"), the ones opened before being
// closed again.
int arpw_load_lib(void);
// Resolves every call of ARPW_LIBSYMBOL in its library (log_* in "log",
// xmllib_* in "xml", shm* in "ipc"). 0; 1 at the first name that is not
// found ("dlsym(<name>) failed. (err=%s)"), every pointer then cleared.
int arpw_set_libsymbol(void);
// Closes the libraries that are open and clears the pointers. 0; 98 when a
// close fails ("dlclose() failed. (err=%s)"; the others are closed all the
// same).
int arpw_unload_lib(void);
