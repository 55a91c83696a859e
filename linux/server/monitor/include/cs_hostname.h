// cs_gethostname: the local host name, optionally cut at the first dot.
#pragma once

#include "cs_ret.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CS_FLAG_OFF 0  // the whole host name
#define CS_FLAG_ON 1   // the name up to its first dot

// Fills the `len` bytes of `host` with zeros and puts the host name there
// (gethostname: a name longer than len - 1 bytes may be cut without its NUL
// from the system, so the caller gives room). With CS_FLAG_ON the name is cut
// at its first dot; a name that begins with a dot stays whole.
// Traces "start - ..." and "end - ..." at level 16 through `loghandle`
// (may be NULL).
// CS_RET_SUCCESS, or CS_RET_FAIL_UNKOWN for a NULL host, len <= 0, a suffix
// other than 0 or 1 (host untouched) or a failed gethostname (host zeroed).
int cs_gethostname(char *host, int len, int suffix, void *loghandle);

#ifdef __cplusplus
}
#endif
