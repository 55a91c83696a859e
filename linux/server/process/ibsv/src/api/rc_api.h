// Request entry, dispatch table and the handlers served so far.
#pragma once

#include "rc_api_dat.h"

// The dispatch table, indexed by request code; fixed at build time.
extern const rc_ctl_callback rc_api_ctl_callbacks[RC_API_CODE_MAX];

// The entry's work on a given table of RC_API_CODE_MAX rows
// (rc_api_callback passes rc_api_ctl_callbacks).
int rc_api_dispatch(const rc_ctl_callback *table, int code, void *idata, int idatasize, void **odata,
                    int *odatasize);

// Request 9: a time-out extension of this server alone is refused.
int rc_api_to_extend(void *idata, int idatasize, void **odata, int *odatasize);
