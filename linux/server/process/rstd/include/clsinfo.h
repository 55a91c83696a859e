// Cluster-map module: its module-wide settings, read once at start by
// getinfo (install path, character set, the configured maxima of the name
// tables, the dump folder and name), the locale's codeset (getenc), and the
// trace shorthands of the module's sources. Shared by the daemon vtqrstd
// and by the status display services (statdisp.h), which need nothing else
// of the daemon.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

int getinfo(void);
const char *getenc(void);
extern int dummyconf;
extern char _ipath[1024];
extern char _charset[32];
extern int _ch;
extern int srvmaxnum, svgmaxnum, grpmaxnum, rscmaxnum, monmaxnum, hbrmaxnum, nprmaxnum;
extern char _dumppath[1024];
extern char _dumpname[1024];

#ifdef __cplusplus
}
#endif

// Trace shorthands: the calling place and a level (trace.h).
#define RSTD_TRACE(level, ...) trace((level), __FILE_NAME__, __LINE__, __func__, __VA_ARGS__)
#define RSTD_TRACE2(level, ...) trace2((level), __FILE_NAME__, __LINE__, __func__, __VA_ARGS__)
